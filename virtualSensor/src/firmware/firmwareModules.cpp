// The modules of the virtual sensor's firmware. A new concern (TLS server, pairing,
// boot loader, secure-bio, database, match-in-sensor) is one source file under
// modules/ with its make function, and one line here.
#include "firmwareCore.h"

namespace vsensor {

std::vector<std::unique_ptr<FirmwareModule>> createFirmwareModules() {
    std::vector<std::unique_ptr<FirmwareModule>> modules;
    modules.push_back(makeInfoModule());     // GET_VERSION, GET_STARTINFO, IOTA_FIND, OPINFO_GET
    modules.push_back(makeSystemModule());   // RESET, PEEK, POKE, PROVISION, LED_EX2, TIDLE, mode words, DFT
    modules.push_back(makeStorageModule());  // storage info, partition read, write and format
    modules.push_back(makeCaptureModule());  // FRAME_ACQ, FRAME_FINISH, FRAME_STATE_GET, FRAME_READ, FRAME_STREAM
    modules.push_back(makeEventModule());    // EVENT_CONFIG, EVENT_READ
    modules.push_back(makeDatabaseModule()); // DB2 object database: 158-165
    modules.push_back(makeMatcherModule());  // match-in-sensor: 150 (enrol, commit), 153 (identify)
    modules.push_back(makePairingModule());  // PAIR (0x93), factory signing keys
    modules.push_back(makeTlsTransportModule());  // TLS server: 0x44 flights, protected records, vendor 0x14
    modules.push_back(makeBootLoaderModule());  // BOOTLDR_PATCH, the downloaded image at the next boot
    modules.push_back(makeSecureBioModule());   // SECURE_BIO_CONNECT (0xA6), SBL mode
    return modules;
}

}  // namespace vsensor
