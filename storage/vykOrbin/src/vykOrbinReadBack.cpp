// How the module decides from what it reads back. A change that failed once its frame
// went to the sensor may have been carried out: readBackChange reads the sensor until
// two readings in a row agree (the rule of every such change), and templateReading is the
// reading of the changes that add or remove an enrolment. The reading of each other
// change sits at its call; the second read before a payload is deleted as a
// property's value is _valueReadAgain (vykOrbinPayload.cpp).
#include <cstring>

#include "vykOrbinPriv.h"

namespace vyk {

u32 readBackChange(OrbinStorageContext* pContext, const char* change, u32 failure, const ReadBackReading& reading,
                   u8* pAgreed, bool* pShownNotDone, ReadBackCause cause) {
    if (pShownNotDone != nullptr) *pShownNotDone = false;
    if (cause == ReadBackCause::Unconfirmed) {
        VYK_LOG_WARNING("%s answered success, but no reading confirmed it: reading back what the sensor holds.",
                        change);
    } else {
        VYK_LOG_WARNING("%s failed (%d) after it went to the sensor: reading back what the sensor holds.", change,
                        static_cast<int>(failure));
    }
    u8 agreed[VYK_OBJECT_ID_SIZE] = {};
    bool seenDone = false;
    u32 telling = 0;
    // A reading that cannot tell (another host changed the templates between its DB-info
    // request and its list, or a reply was damaged) never decides, so it uses up none of
    // the three readings that may; the read-back as a whole is bounded all the same.
    for (u32 made = 0; telling < VYK_READ_BACK_TELLING && made < VYK_READ_BACK_READINGS; ++made) {
        Seen seen = Seen::Unclear;
        u8 witness[VYK_OBJECT_ID_SIZE] = {};
        u32 result = reading(&seen, witness);
        if (result != KRO_RESULT_OK) {
            enrollmentCacheListFree(pContext);
            VYK_LOG_WARNING("%s: the read-back failed (%d); the enrollment cache stays unbuilt.", change,
                            static_cast<int>(result));
            return failure;
        }
        if (seen == Seen::Unclear) continue;
        telling++;
        if (seen == Seen::NotDone) {
            if (pShownNotDone != nullptr) *pShownNotDone = true;
            VYK_LOG_WARNING("%s: the sensor does not hold the change; it failed.", change);
            return failure;
        }
        if (seenDone && memcmp(agreed, witness, VYK_OBJECT_ID_SIZE) == 0) {
            VYK_LOG_WARNING("%s: the sensor holds the change; it succeeded.", change);
            if (pAgreed != nullptr) memcpy(pAgreed, agreed, VYK_OBJECT_ID_SIZE);
            return KRO_RESULT_OK;
        }
        if (seenDone) VYK_LOG_WARNING("%s: two readings name different objects for the change.", change);
        memcpy(agreed, witness, VYK_OBJECT_ID_SIZE);
        seenDone = true;
    }
    if (telling < VYK_READ_BACK_TELLING) {
        VYK_LOG_WARNING("%s: %u readings did not tell whether the sensor holds the change; it failed.", change,
                        static_cast<unsigned>(VYK_READ_BACK_READINGS - telling));
    } else {
        VYK_LOG_WARNING("%s: no two readings agree that the sensor holds the change; it failed.", change);
    }
    return failure;
}

bool listNamesAnIdTwice(const u8* pList) {
    const u32 count = objectListCount(pList);
    for (u32 i = 0; i < count; ++i)
        for (u32 j = 0; j < i; ++j)
            if (memcmp(objectListId(pList, i), objectListId(pList, j), VYK_OBJECT_ID_SIZE) == 0) return true;
    return false;
}

u32 templateReading(OrbinStorageContext* pContext, const u8* pTemplateId, TemplateChange change, Seen* pSeen) {
    *pSeen = Seen::Unclear;
    // The counts of this reading's own DB-info request: a list checked against the
    // counts of an earlier one could add up by chance after another host's change.
    u32 result = orbinCmdGetDbInfo(pContext, 1);
    if (result != KRO_RESULT_OK) return result;
    const u16 counted = pContext->NumCurrentTemplates;
    u8* pList = nullptr;
    result = orbinCmdGetObjectList(pContext, DB2_OBJ_TEMPLATE, pContext->rootId, &pList);
    if (result != KRO_RESULT_OK) return result;
    const u32 count = objectListCount(pList);
    if (count != counted || listNamesAnIdTwice(pList)) {
        VYK_LOG_WARNING("The template list names %u templates where the sensor counts %d, or one twice: it tells "
                        "nothing.",
                        count, static_cast<int>(counted));
    } else {
        bool listed = false;
        for (u32 i = 0; i < count && !listed; ++i)
            listed = memcmp(objectListId(pList, i), pTemplateId, VYK_OBJECT_ID_SIZE) == 0;
        // An enrolment added is done when its template is listed, one removed when not.
        *pSeen = listed == (change == TemplateChange::Added) ? Seen::Done : Seen::NotDone;
    }
    PAL_MEM_FREE(pList);
    return KRO_RESULT_OK;
}

}  // namespace vyk
