// Pairing and pairing data of the sensor context. This build pairs nothing: the
// pairing and unpairing io-controls answer 113 until the pairing exchange is added
// here; the pairing data a caller hands in (parameter blob 2) is kept and reported.
#include "orbinSensor.h"

u32 orbinSecurityDoPair(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pIn, BlobData* pOut) {
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

u32 orbinSecurityDoUnPair(OrbinSensorContext* hSensor, ActionInfo* pAction, BlobData* pIn, BlobData* pOut) {
    return KRO_RESULT_GEN_NOT_IMPLEMENTED;
}

u32 orbinSecurityIsPairingDataPresent(OrbinSensorContext* hSensor) {
    if (hSensor != nullptr && hSensor->pairingData.pData != nullptr) return 1;
    ORBIN_LOG_WARNING("Pairing data is not present. Need to perform pairing");
    return 0;
}
