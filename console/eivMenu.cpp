// The EIV menu: enrol a finger under a user name, identify whoever touches the
// sensor (once, in a loop, or against cached templates), verify a named user, and the
// enrolled-finger and template-property entries.
#include "engTest.h"
#include "kroBytes.h"

namespace {

// Number of bytes reportProgress copies out of a ZelEnrollStatus into the progress event, so the
// callback sees only this leading part of the status record.
const u32 kEnrollStatusEventSize = 36;

// Frees the three blobs of a match result.
void freeMatchResult(ZelMatchResult* pResult) {
    // All three blobs are emptied, including those with no data, so a result zeroed with palMemSet
    // and never filled frees nothing, and a second call frees nothing again.
    BlobData* blobs[3] = {&pResult->subId, &pResult->tuid, &pResult->userId};
    for (BlobData* pBlob : blobs) {
        if (pBlob->pData != nullptr) PAL_MEM_FREE(pBlob->pData);
        pBlob->pData = nullptr;
        pBlob->length = 0;
    }
}

// Leaves the blob empty. Calling it twice, or on a blob never filled, frees nothing; enrollUser
// relies on this to free tuid before each zelUtilEnrollAddImage and again at done.
void freeBlob(BlobData* pBlob) {
    if (pBlob->pData != nullptr) PAL_MEM_FREE(pBlob->pData);
    pBlob->pData = nullptr;
    pBlob->length = 0;
}

// The sub-id of a blob as its u32 (0 when the blob is shorter than one).
u32 subIdValue(const BlobData* pSubId) {
    // Only the first four bytes are read, however long the blob is: a 3-byte sub-id gives 0, and a
    // 6-byte one gives the value of its first four bytes.
    if (pSubId->pData == nullptr || pSubId->length < 4) return 0;
    return kro::loadLe32(pSubId->pData);
}

// "Template UID: " or "Template ID: " and the TUID's bytes, as many as it holds.
void printTuid(const char* pTitle, const BlobData* pTuid, const char* pEnd) {
    CON_PRINT("%s", pTitle);
    // Each byte prints as two hex digits and a space; the callers print only a TUID whose pData is
    // set and whose length is not zero.
    for (u32 i = 0; i < pTuid->length; ++i) CON_PRINT("0x%02X ", pTuid->pData[i]);
    CON_PRINT("%s", pEnd);
}

// Hands the enrolment's progress to the capture callback as event 202 with the first
// 36 bytes of the enrolment status. 0; 602.
u32 reportProgress(AppContext* ctx, const ZelEnrollStatus* pStatus) {
    // The callback gets a heap copy, not pStatus itself, and the copy is freed as soon as
    // captureEventCallback returns, so the callback cannot keep event's data pointer.
    u8* data = static_cast<u8*>(PAL_MEM_ALLOC(kEnrollStatusEventSize));
    if (data == nullptr) {
        ZET_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    palMemCpy(data, pStatus, kEnrollStatusEventSize);
    ZelUtilEvent event = {EVT_EIV_STATUS_ENROLL_PROGRESS, 0, kEnrollStatusEventSize, data};
    captureEventCallback(&event, ctx);
    PAL_MEM_FREE(data);
    return KRO_RESULT_OK;
}

}  // namespace

u32 enrollUser(AppContext* ctx) {
    // The parameters live on the heap until done, which frees them on every path after this
    // allocation.
    ZelEnrollParams* pParams = static_cast<ZelEnrollParams*>(PAL_MEM_ALLOC(sizeof(ZelEnrollParams)));
    if (pParams == nullptr) {
        ZET_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    *pParams = {0, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET,
                0, 0, ZEL_ENROLL_PARAM_UNSET};
    CON_PRINT("*****  Enroll User.  *****\n");
    BlobData userId = {0, nullptr};
    BlobData tuid = {0, nullptr};
    u8 finger[4] = {0, 0, 0, 0};
    // subId points at the local finger array, not at heap memory, so it is never given to
    // freeBlob; the number read below is stored into these four bytes with storeLe32.
    BlobData subId = {sizeof(finger), finger};
    // Records that zelUtilEnrollPrep succeeded, so zelUtilEnrollUnprep runs at done only in that
    // case.
    bool prepared = false;
    // Polling is not set now, so the name and finger number are read before any polling starts;
    // the guard resets polling on every return.
    InputPollGuard poll(ctx, false);

    u32 status = readUserNameFromConsole(&userId);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("readUserNameFromConsole failed with error %d\n", status);
        // Leaving before prep: only the parameters and the blobs are freed at done.
        goto done;
    }
    // With hidden menus the list is not shown, but the finger number is still read.
    if (!ctx->bHideMenus) {
        CON_PRINT("\nChoose finger index, please:\n");
        CON_PRINT("[ 1 ]  Left Thumb\n[ 2 ]  Left Index\n[ 3 ]  Left Middle\n[ 4 ]  Left Ring\n[ 5 ]  Left Little\n"
                  "[ 6 ]  Right Thumb\n[ 7 ]  Right Index\n[ 8 ]  Right Middle\n[ 9 ]  Right Ring\n"
                  "[ 10 ] Right Little\n");
    }
    {
        u32 number = 0;
        status = readNumber(&number, inputStream);
        if (status != KRO_RESULT_OK) {
            CON_PRINT("Invalid input\n");
            goto done;
        }
        // The number is not range-checked here: 0 or 11 is stored just as 7 is.
        kro::storeLe32(finger, number);
    }
    inputPollSet(ctx);
    status = zelUtilEnrollPrep(ctx->hZelSession, pParams);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("zelUtilEnrollPrep is failed with error %d\n", status);
        goto done;
    }
    prepared = true;
    ctx->captureImageFlags = ZEL_UTIL_CAPTURE_MODE_7;
    {
        ZelEnrollStatus enrollStatus;
        // Zeroing makes state 0 on the first pass, so the save check below does not fire before
        // any image is added.
        palMemSet(&enrollStatus, 0, sizeof(enrollStatus));
        for (;;) {
            // Once zelUtilEnrollAddImage leaves one of these two states, the template is saved and
            // the loop ends whether or not the save succeeds. status then carries the save's
            // result, and polling is reset early only on success.
            if (enrollStatus.state == 2 || enrollStatus.state == 0xFFFFFFFFu) {
                status = zelUtilEnrollSaveTemplate(ctx->hZelSession, &userId, &subId);
                if (status != KRO_RESULT_OK) {
                    CON_PRINT("zelUtilEnrollSaveTemplate failed (%d)\n", status);
                } else {
                    inputPollReset(ctx);
                    enrollStatus.state = 0;
                }
                break;
            }
            status = _zelEngCheckFingerState(ctx, 0);
            if (status != KRO_RESULT_OK) {
                ZET_LOG_ERROR("_zelEngCheckFingerState failed (%d)", status);
                CON_PRINT("_zelEngCheckFingerState failed (%d)\n", status);
                break;
            }
            // Polling is set before every capture, not only once before prep.
            inputPollSet(ctx);
            status = captureImage(ctx, ZEL_UTIL_CAPTURE_MODE_7 | ZEL_UTIL_CAPTURE_FLAG_8, nullptr, nullptr, 0,
                                  captureEventCallback, ctx);
            if (status != KRO_RESULT_OK) {
                CON_PRINT("captureImage failed (%d)\n", status);
                break;
            }
            // zelUtilEnrollAddImage fills tuid afresh on each pass; without this free, the
            // previous pass's data would be overwritten while still allocated.
            freeBlob(&tuid);
            const u32 addStatus = zelUtilEnrollAddImage(ctx->hZelSession, &enrollStatus, &tuid);
            // Progress is reported before addStatus is checked, so the callback sees rejected
            // images too. A failed report ends the loop with that report's status.
            status = reportProgress(ctx, &enrollStatus);
            if (status != KRO_RESULT_OK) break;
            // A rejected image does not end enrolment: its flags are printed and the next capture
            // begins, with status still OK from reportProgress.
            if (addStatus == KRO_RESULT_MATCHER_ADD_IMAGE_FAILED) {
                CON_PRINT("Add image failed(%d)\nisRejected - %d\nisRedundant - %d\nisFeatureExFailed - %d\n"
                          "isBadImage - %d\nisPartialImage - %d\nisFixPatrnImage - %d\n",
                          addStatus, enrollStatus.isRejected, enrollStatus.isRedundant, enrollStatus.isFeatureExFailed,
                          enrollStatus.isBadImage, enrollStatus.isPartialImage, enrollStatus.isFixPatrnImage);
                continue;
            }
            // Any other add failure ends enrolment, and that status is returned after unprep.
            if (addStatus != KRO_RESULT_OK) {
                CON_PRINT("zelUtilEnrollImage is failed with error %d \n ", addStatus);
                CON_PRINT("zelUtilEnrollImage status %d \n ", enrollStatus.state);
                status = addStatus;
                break;
            }
        }
    }

done:
    if (prepared) {
        // An unprep failure is printed only; the returned status stays the one from the flow
        // above.
        const u32 unprepStatus = zelUtilEnrollUnprep(ctx->hZelSession);
        if (unprepStatus != KRO_RESULT_OK) CON_PRINT("zelUtilEnrollUnprep failed (%d)\n", unprepStatus);
    }
    PAL_MEM_FREE(pParams);
    freeBlob(&tuid);
    freeBlob(&userId);
    return status;
}

u32 identifyUser(AppContext* ctx) {
    CON_PRINT("*****  Identify User  *****\n");
    // Filled by zelUtilCacheTemplates only when the template cache is on; otherwise it goes to
    // zelUtilAuthImage empty.
    BlobData tuidList = {0, nullptr};
    ZelMatchResult result;
    // Zeroed so freeMatchResult at cleanup frees nothing when zelUtilAuthImage never ran.
    palMemSet(&result, 0, sizeof(result));
    InputPollGuard poll(ctx, false);

    u32 status = _zelEngCheckFingerState(ctx, 0);
    if (status != KRO_RESULT_OK) {
        // Printed as every failure is: in the identify loop it is the only word on why
        // the next identification begins.
        ZET_LOG_ERROR("_zelEngCheckFingerState failed (%d)", status);
        CON_PRINT("_zelEngCheckFingerState failed (%d)\n", status);
        goto cleanup;
    }
    inputPollSet(ctx);
    status = zelUtilAuthPrep(ctx->hZelSession);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("zelUtilAuthPrep is failed with error %d\n\n", status);
        goto cleanup;
    }
    ctx->captureImageFlags = ZEL_UTIL_CAPTURE_MODE_7;
    // bUseTemplateCache is 1 only while eivHandler's entry 'h' runs this function.
    if (ctx->bUseTemplateCache) {
        status = zelUtilCacheTemplates(ctx->hZelSession, nullptr, &tuidList, 0, nullptr);
        if (status != KRO_RESULT_OK) {
            CON_PRINT("zelUtilCacheTemplates is failed with error %d\n\n", status);
            goto cleanup;
        }
    }
    status = captureImage(ctx, ctx->captureImageFlags, nullptr, nullptr, 0, captureEventCallback, ctx);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("captureImage failed (%d)\n\n", status);
        goto cleanup;
    }
    // No user id is passed here, unlike verifyEntry, which passes the name read from the console.
    status = zelUtilAuthImage(ctx->hZelSession, 0, nullptr, &tuidList, 0, nullptr, nullptr, &result);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("zelUtilAuthImage is failed with error %d \n\n", status);
        // Latency is shown for a no-match as well as for a success; other failures show none.
        if (status == KRO_RESULT_GEN_NO_MATCH) showLatencyProfiling(ctx, 2);
        goto cleanup;
    }
    CON_PRINT(ZET_TEXT_SUCCEEDED);
    // The user id comes from the sensor's database: printed within its length.
    CON_PRINT("Identified user is %.*s\n", static_cast<int>(result.userId.pData != nullptr ? result.userId.length : 0),
              result.userId.pData != nullptr ? reinterpret_cast<const char*>(result.userId.pData) : "");
    CON_PRINT("Matching score is %d\n", result.matchScore);
    // The template id is the sub-id's first four bytes, or 0 when the sub-id is shorter.
    CON_PRINT("Template ID is %d\n", subIdValue(&result.subId));
    showLatencyProfiling(ctx, 2);
    {
        // Failing to save the updated template is printed only; the identification's OK status is
        // kept.
        const u32 saveStatus = zelUtilAuthSaveUpdatedTemplate(ctx->hZelSession);
        if (saveStatus != KRO_RESULT_OK) CON_PRINT("zelUtilAuthUpdateTemplate failed (%d)\n\n", saveStatus);
    }
    if (result.tuid.pData != nullptr && result.tuid.length != 0) printTuid("Template UID: \n", &result.tuid, "\n\n");

cleanup:
    // With the cache flag on, the cache is cleared on every path through cleanup, including when
    // caching itself failed.
    if (ctx->bUseTemplateCache) {
        const u32 clearStatus = zelUtilClearCacheTemplates(ctx->hZelSession);
        if (clearStatus != KRO_RESULT_OK) CON_PRINT("zelUtilClearCacheTemplates is failed with error %d\n\n", clearStatus);
    }
    {
        // A failure here is printed only, and status keeps the first failure or OK.
        const u32 unprepStatus = zelUtilAuthUnPrep(ctx->hZelSession, 4);
        if (unprepStatus != KRO_RESULT_OK) CON_PRINT("zelUtilAuthUnprep failed - %d \n", unprepStatus);
    }
    freeMatchResult(&result);
    freeBlob(&tuidList);
    return status;
}

// Verify: *pLeaveMenu is set when the flow leaves the EIV menu.
static u32 verifyEntry(AppContext* ctx, bool* pLeaveMenu) {
    CON_PRINT("*****  Verify User  *****\n");
    BlobData userId = {0, nullptr};
    // The name is read before the guard below sets polling, so it is typed while polling is off.
    u32 status = readUserNameFromConsole(&userId);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("readUserNameFromConsole failed: %d\n", status);
        *pLeaveMenu = true;
        return status;
    }
    InputPollGuard poll(ctx);
    CON_PRINT("*****  Verify User  *****\n");
    status = zelUtilAuthPrep(ctx->hZelSession);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("zelUtilAuthPrep is failed with error %d\n", status);
        // There is no cleanup label here, so each early return frees userId itself.
        freeBlob(&userId);
        *pLeaveMenu = true;
        return status;
    }
    ZelMatchResult result;
    // Zeroed so freeMatchResult frees nothing when the capture failed before any match.
    palMemSet(&result, 0, sizeof(result));
    BlobData tuidList = {0, nullptr};
    ctx->captureImageFlags = ZEL_UTIL_CAPTURE_MODE_7;
    status = captureImage(ctx, ZEL_UTIL_CAPTURE_MODE_7, nullptr, nullptr, 0, captureEventCallback, ctx);
    if (status != KRO_RESULT_OK) {
        CON_PRINT("captureImage failed (%d)\n", status);
    } else {
        // Passing userId confines the match to the name entered above.
        status = zelUtilAuthImage(ctx->hZelSession, 0, &userId, &tuidList, 0, nullptr, nullptr, &result);
        if (status != KRO_RESULT_OK) {
            CON_PRINT("zelUtilAuthImage is failed with error %d \n", status);
            if (status == KRO_RESULT_GEN_NO_MATCH) showLatencyProfiling(ctx, 2);
        } else {
            CON_PRINT(ZET_TEXT_SUCCEEDED);
            showLatencyProfiling(ctx, 2);
            const u32 saveStatus = zelUtilAuthSaveUpdatedTemplate(ctx->hZelSession);
            if (saveStatus != KRO_RESULT_OK) CON_PRINT("zelUtilAuthGetUpdatedTemplate failed (%d)\n", saveStatus);
            if (result.tuid.pData != nullptr && result.tuid.length != 0) printTuid("Template ID: \n", &result.tuid, "\n");
        }
    }
    freeMatchResult(&result);
    // Any capture or match failure, a no-match included, leaves the EIV menu.
    if (status != KRO_RESULT_OK) *pLeaveMenu = true;
    const u32 unprepStatus = zelUtilAuthUnPrep(ctx->hZelSession, 4);
    if (unprepStatus != KRO_RESULT_OK) {
        CON_PRINT("zelUtilAuthUnprep is failed %d \n", unprepStatus);
        *pLeaveMenu = true;
        // An unprep failure replaces status only when the verify succeeded. If captureImage
        // returned 5 and unprep 7, 5 is returned.
        if (status == KRO_RESULT_OK) status = unprepStatus;
    }
    freeBlob(&userId);
    return status;
}

u32 verifyUser(AppContext* ctx) {
    bool leave = false;
    // The leave flag is dropped: direct callers see only the status.
    return verifyEntry(ctx, &leave);
}

u32 eivHandler(AppContext* ctx) {
    u32 status = KRO_RESULT_OK;
    for (;;) {
        u32 key = 0;
        // A refused key answers false, and the menu is shown again without running any entry.
        if (!chooseFromMenu(ctx,
                            "[ a ]  Enroll User \n[ b ]  Identify User \n[ c ]  Identify User In Loop \n[ d ]  Verify User \n"
                            "[ e ]  Remove Enrolled Finger \n[ f ]  Get Enrolled Users List \n[ g ]  Get Enrolled Fingers List\n"
                            "[ h ]  Identify Against Cached Templates\n[ i ]  Set Template property\n"
                            "[ j ]  Get Template property\n[ k ]  Delete Template property\n[ 0 ]  Exit\n",
                            &key))
            continue;
        bool leave = false;
        switch (key) {
            case '0':
                // Returns OK whatever the last entry's status was.
                return KRO_RESULT_OK;
            case 'a':
                status = enrollUser(ctx);
                break;
            case 'b':
                status = identifyUser(ctx);
                break;
            case 'c':
                // Identification repeats after a no-match or any other failure; only a cancel, a
                // denial or an unavailable sensor ends the loop.
                for (;;) {
                    status = identifyUser(ctx);
                    if (status == KRO_RESULT_GEN_OPERATION_CANCELED || status == KRO_RESULT_GEN_OPERATION_DENIED ||
                        status == KRO_RESULT_SENSOR_UNAVAILABLE)
                        break;
                    // Without a keyboard no cancel can come: once the next answer is
                    // there (or the input has ended) the loop ends as a cancel would,
                    // after at least one identification, and the answer goes to the menu.
                    if (answerReadyWithoutKeyboard()) {
                        // Reported as a cancel, so the menu treats it like a cancel key.
                        status = KRO_RESULT_GEN_OPERATION_CANCELED;
                        break;
                    }
                }
                break;
            case 'd':
                status = verifyEntry(ctx, &leave);
                break;
            case 'e':
                status = removeEnrolledFinger(ctx, &leave);
                break;
            case 'f':
                status = listEnrolledUsers(ctx, &leave);
                break;
            case 'g':
                status = listEnrolledFingers(ctx, &leave);
                break;
            case 'h':
                // The flag is cleared right after the call, so entries 'b' and 'c' never identify
                // against the cache.
                ctx->bUseTemplateCache = 1;
                status = identifyUser(ctx);
                ctx->bUseTemplateCache = 0;
                break;
            case 'i':
            case 'j':
            case 'k':
                status = templatePropertyEntry(ctx, key, &leave);
                break;
            default:
                CON_PRINT("Invalid mode.\n");
                break;
        }
        // leave is set only by the entries that take the flag (d to g, i to k). The statuses of a,
        // b, c and h are overwritten by the next entry, and only a leaving entry's status is
        // returned, after polling is reset.
        if (leave) {
            inputPollReset(ctx);
            return status;
        }
    }
}
