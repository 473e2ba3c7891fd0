// The sensor database commands (158-165) and the enrolment commit (150/3): each
// builds its frame, sends it through the sensor module's io-control 3 and parses the
// reply. Every reply field is read only after the reply was found long enough to
// hold it; the sensor decides how many bytes come back, not the capacity we asked.
#include <algorithm>
#include <cstring>

#include "kroBytes.h"
#include "vykOrbinPriv.h"

namespace vyk {
namespace {

// Ids an object list can carry: its reply, {u16 status; u16 count; ids}, within the
// 65536 bytes of one TLS record's plaintext.
constexpr u32 kMaxListedIds = (65536 - 4) / VYK_OBJECT_ID_SIZE;

// Frame and reply of one exchange; both are tracked buffers freed on every path.
struct Exchange {
    BlobData frame = {0, nullptr};
    BlobData reply = {0, nullptr};
    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
        if (reply.pData != nullptr) PAL_MEM_FREE(reply.pData);
        if (frame.pData != nullptr) PAL_MEM_FREE(frame.pData);
    }
};

u32 _orbinCmdAlloc(u16 commandId, u32 payloadLength, BlobData* pFrame) {
    u8* pBytes = static_cast<u8*>(PAL_MEM_ALLOC(payloadLength + 1));
    if (pBytes == nullptr) {
        VYK_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    memset(pBytes, 0, payloadLength + 1);
    pBytes[0] = static_cast<u8>(commandId);
    pFrame->length = payloadLength + 1;
    pFrame->pData = pBytes;
    return KRO_RESULT_OK;
}

// Sends the request through io-control 3 with an empty reply blob of the given
// capacity. The sensor module may place a buffer in the reply blob whatever the
// result; the Exchange frees it. *pHandedOver (when given) tells whether the frame
// went to the sensor module, which may have sent it whatever it answers.
u32 _orbinCmdExecute(OrbinStorageContext* pContext, Exchange* pExchange, u32 replyCapacity,
                     bool* pHandedOver = nullptr) {
    if (pHandedOver != nullptr) *pHandedOver = false;
    const VobModuleInterface* pSensor = pContext->pSensorInterface;
    if (pSensor == nullptr || pSensor->pfnIoctl == nullptr || pContext->hSensor == nullptr) {
        // Closed storage: no sensor to send to.
        VYK_LOG_ERROR("Storage is not bound to a sensor.");
        return KRO_RESULT_GEN_NULL_POINTER;
    }
    if (pHandedOver != nullptr) *pHandedOver = true;
    ActionInfo action = {0, 0};
    BlobData request = pExchange->frame;
    pExchange->reply.length = replyCapacity;
    pExchange->reply.pData = nullptr;
    u32 result = pSensor->pfnIoctl(pContext->hSensor, &action, VOB_IOCTL_CODE_SEND_ANY_COMMAND, &request,
                                   &pExchange->reply);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_ERROR("Firmware command execution failed.");
        // "No such object" for a template the cache holds: another host removed it.
        const u8 command = request.pData[0];
        if (result == KRO_RESULT_GEN_BAD_PARAM && request.length >= 5 + VYK_OBJECT_ID_SIZE &&
            command >= KROFW_CMD_DB2_GET_OBJECT_LIST && command <= KROFW_CMD_DB2_DELETE_OBJECT &&
            command != KROFW_CMD_DB2_WRITE_OBJECT)
            cacheDropIfHeld(pContext, request.pData + 5);
    }
    return result;
}

// A command that adds or removes objects (write, delete, format, enrolment commit),
// sent and its reply read by `parse`. The cached counts are stale from the moment it
// goes out (the caller tells the cache what a success changed). When it fails once its
// frame may have reached the sensor (a lost or cut reply, a refusing status, a reply
// that cannot be read), what the sensor now holds is unknown: the enrolment cache is
// dropped and *pUnsure set, so that the caller reads back what the sensor holds before
// it answers.
template <typename Parse>
u32 _orbinCmdChange(OrbinStorageContext* pContext, Exchange* pExchange, u32 replyCapacity, bool* pUnsure,
                    Parse parse) {
    if (pUnsure != nullptr) *pUnsure = false;
    countsStale(pContext);
    bool handedOver = false;
    u32 result = _orbinCmdExecute(pContext, pExchange, replyCapacity, &handedOver);
    if (result == KRO_RESULT_OK) result = parse();
    if (result != KRO_RESULT_OK && handedOver) {
        VYK_LOG_WARNING("Database change failed (%d): the enrollment cache is dropped.", static_cast<int>(result));
        enrollmentCacheListFree(pContext);
        if (pUnsure != nullptr) *pUnsure = true;
    }
    return result;
}

// A reply that cannot hold the fields its layout puts in it is malformed.
u32 _replyAtLeast(const Exchange& exchange, u64 needed) {
    if (exchange.reply.pData == nullptr || exchange.reply.length < needed) {
        VYK_LOG_ERROR("Malformed reply: %u bytes received, %llu expected.", exchange.reply.length,
                      static_cast<unsigned long long>(needed));
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    return KRO_RESULT_OK;
}

bool _replyHas(const Exchange& exchange, u32 needed) {
    return exchange.reply.pData != nullptr && exchange.reply.length >= needed;
}

// [command][type][0][0][0][16-byte id]: the 21-byte request of list, info, data, delete.
u32 _buildObjectRequest(u8 commandId, u8 type, const u8* pId, Exchange* pExchange) {
    u32 result = _orbinCmdAlloc(commandId, 20, &pExchange->frame);
    if (result != KRO_RESULT_OK) return result;
    pExchange->frame.pData[1] = type;
    memcpy(pExchange->frame.pData + 5, pId, VYK_OBJECT_ID_SIZE);
    return KRO_RESULT_OK;
}

void _logDbInfo(const OrbinDbInfo& info) {
    // Written whenever the log context exists, whatever its mask and level.
    if (g_logCtx == nullptr) return;
    const struct {
        const char* name;
        u32 value;
    } fields[] = {
        {"dummy", info.dummy},
        {"version_major", info.version_major},
        {"version_minor", info.version_minor},
        {"pversion", info.pversion},
        {"UOP_len", info.UOP_len},
        {"TOP_len", info.TOP_len},
        {"POP_len", info.POP_len},
        {"Template_obj_slot_size", info.Template_obj_slot_size},
        {"Payload_obj_slot_size", info.Payload_obj_slot_size},
        {"NumCurrentUsers", info.NumCurrentUsers},
        {"NumDeletedUsers", info.NumDeletedUsers},
        {"NumAvailableUserSlots", info.NumAvailableUserSlots},
        {"NumCurrentTemplates", info.NumCurrentTemplates},
        {"NumDeletedTemplates", info.NumDeletedTemplates},
        {"NumAvailableTemplateSlots", info.NumAvailableTemplateSlots},
        {"NumCurrentPayloads", info.NumCurrentPayloads},
        {"NumDeletedPayloads", info.NumDeletedPayloads},
        {"NumAvailablePayloadSlots", info.NumAvailablePayloadSlots},
    };
    for (const auto& field : fields) {
        palDebugLogPrint(g_logCtx, PAL_LOG_LEVEL_VERBOSE, PAL_TAG, palMessageId("|> %s = %d"), "|> %s = %d",
                         field.name, static_cast<int>(field.value));
    }
}

// The 38-byte record that follows the status word.
bool _parseDbInfo(const u8* pRecord, OrbinDbInfo* pInfo) {
    kro::ByteReader reader(pRecord, 38);
    return reader.le16(&pInfo->dummy) && reader.le16(&pInfo->version_major) &&
           reader.le16(&pInfo->version_minor) && reader.le32(&pInfo->pversion) && reader.le16(&pInfo->UOP_len) &&
           reader.le16(&pInfo->TOP_len) && reader.le16(&pInfo->POP_len) &&
           reader.le16(&pInfo->Template_obj_slot_size) && reader.le16(&pInfo->Payload_obj_slot_size) &&
           reader.le16(&pInfo->NumCurrentUsers) && reader.le16(&pInfo->NumDeletedUsers) &&
           reader.le16(&pInfo->NumAvailableUserSlots) && reader.le16(&pInfo->NumCurrentTemplates) &&
           reader.le16(&pInfo->NumDeletedTemplates) && reader.le16(&pInfo->NumAvailableTemplateSlots) &&
           reader.le16(&pInfo->NumCurrentPayloads) && reader.le16(&pInfo->NumDeletedPayloads) &&
           reader.le16(&pInfo->NumAvailablePayloadSlots);
}

u32 _orbinCmdDbFormat(OrbinStorageContext* pContext, bool* pUnsure) {
    Exchange exchange;
    u32 result = _orbinCmdAlloc(KROFW_CMD_DB2_FORMAT, 12, &exchange.frame);
    if (result != KRO_RESULT_OK) return result;
    exchange.frame.pData[1] = 1;
    // A reply without the new partition version (a refusal is the status word alone)
    // is no success, whatever its status says: the caller reads back what the sensor holds.
    return _orbinCmdChange(pContext, &exchange, 8, pUnsure, [&exchange]() {
        if (!_replyHas(exchange, 8)) {
            VYK_LOG_WARNING("Short reply to the format command: %u bytes.", exchange.reply.length);
            return static_cast<u32>(KRO_RESULT_SENSOR_MALFUNCTIONED);
        }
        VYK_LOG_STATUS("Database formated. New partition version %d.",
                       static_cast<int>(kro::loadLe32(exchange.reply.pData + 4)));
        return static_cast<u32>(KRO_RESULT_OK);
    });
}

}  // namespace

// ---- 158: DB info ----------------------------------------------------------------
//   request [158][1]; reply [u16 status][OrbinDbInfo, 38 bytes]
u32 orbinCmdGetDbInfo(OrbinStorageContext* pContext, u32 update) {
    if (pContext == nullptr) {
        VYK_LOG_ERROR("pContext is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    OrbinDbInfo info = {};
    {
        Exchange exchange;
        u32 result = _orbinCmdAlloc(KROFW_CMD_DB2_GET_DB_INFO, 1, &exchange.frame);
        if (result != KRO_RESULT_OK) return result;
        exchange.frame.pData[1] = 1;
        result = _orbinCmdExecute(pContext, &exchange, 40);
        if (result != KRO_RESULT_OK) return result;
        result = _replyAtLeast(exchange, 40);
        if (result != KRO_RESULT_OK) return result;
        _parseDbInfo(exchange.reply.pData + 2, &info);
    }
    if (update == 1) {
        cacheCheckDbCounts(pContext, info);
        pContext->NumCurrentUsers = info.NumCurrentUsers;
        pContext->NumCurrentTemplates = info.NumCurrentTemplates;
        pContext->NumCurrentPayloads = info.NumCurrentPayloads;
        pContext->UserSlots = info.UOP_len;
        pContext->TemplateSlots = info.TOP_len;
        pContext->PayloadSlots = info.POP_len;
        pContext->TemplateSlotSize = info.Template_obj_slot_size;
        pContext->PayloadSlotSize = info.Payload_obj_slot_size;
        pContext->countsFresh = 1;
    }
    _logDbInfo(info);
    if (info.NumDeletedUsers != 0 && info.NumAvailableUserSlots == 0) {
        u16 erased = 0;
        u32 version = 0;
        bool answered = false;
        if (orbinCmdCleanup(pContext, 1, &erased, &version, &answered) != KRO_RESULT_OK) {
            VYK_LOG_WARNING("Call of orbinCmdCleanup() failed.");
            // It may have been carried out: what the cache agrees with is not known.
            pContext->cacheDbKnown = 0;
        } else if (update == 1) {
            cacheOwnCleanup(pContext, info, answered, erased, version);
        } else {
            // The record was not compared with the cache: its cleanup cannot be followed.
            pContext->cacheDbKnown = 0;
        }
    }
    return KRO_RESULT_OK;
}

// ---- 159: object list --------------------------------------------------------------
//   request [159][type][0 0 0][parent id 16]; reply [u16 status][u16 n][n x 16-byte id]
u32 orbinCmdGetObjectList(OrbinStorageContext* pContext, u8 type, const u8* pParentId, u8** ppList) {
    if (pContext == nullptr) {
        VYK_LOG_ERROR("pContext is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (ppList == nullptr) {
        VYK_LOG_ERROR("ppIdList is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    *ppList = nullptr;
    // The DB-info record of the operation sizes the reply. Counts that are not known
    // to be the sensor's are refreshed first; fresh ones serve every list of the
    // operation until its next change (a cache build asks once for all its lists).
    u32 result = KRO_RESULT_OK;
    if (pContext->countsFresh != 1) {
        result = orbinCmdGetDbInfo(pContext, 1);
        if (result != KRO_RESULT_OK) {
            VYK_LOG_WARNING("Call of orbinCmdGetDbInfo() failed.");
            return result;
        }
    }
    // Room for every object of the type the sensor can hold (and at least the current
    // count): the database may have grown since the counts were read, when another
    // process's sensor shares it, and a reply cut short by the read would cost the
    // secure session. One TLS record carries at most 4095 ids.
    u32 count = 0;
    if (type == DB2_OBJ_USER) count = std::max<u32>(pContext->NumCurrentUsers, pContext->UserSlots);
    if (type == DB2_OBJ_TEMPLATE) count = std::max<u32>(pContext->NumCurrentTemplates, pContext->TemplateSlots);
    if (type == DB2_OBJ_PAYLOAD) count = std::max<u32>(pContext->NumCurrentPayloads, pContext->PayloadSlots);
    count = std::min<u32>(count, kMaxListedIds);

    Exchange exchange;
    result = _buildObjectRequest(KROFW_CMD_DB2_GET_OBJECT_LIST, type, pParentId, &exchange);
    if (result != KRO_RESULT_OK) return result;
    result = _orbinCmdExecute(pContext, &exchange, 4 + VYK_OBJECT_ID_SIZE * count);
    if (result != KRO_RESULT_OK) return result;
    result = _replyAtLeast(exchange, 4);
    if (result != KRO_RESULT_OK) return result;
    u32 listed = kro::loadLe16(exchange.reply.pData + 2);
    result = _replyAtLeast(exchange, 4 + static_cast<u64>(VYK_OBJECT_ID_SIZE) * listed);
    if (result != KRO_RESULT_OK) return result;

    u32 size = 2 + VYK_OBJECT_ID_SIZE * listed;
    u8* pList = static_cast<u8*>(PAL_MEM_ALLOC(size));
    if (pList == nullptr) {
        VYK_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    memcpy(pList, exchange.reply.pData + 2, size);
    *ppList = pList;
    return KRO_RESULT_OK;
}

// ---- 160: object info ----------------------------------------------------------------
//   request [160][type][0 0 0][id 16]; reply [u16 status][info record: 10 or 50 bytes]
u32 orbinCmdGetObjectInfo(OrbinStorageContext* pContext, u8 type, const u8* pObjectId, BlobData* pOutput) {
    if (pContext == nullptr) {
        VYK_LOG_ERROR("pContext is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pOutput == nullptr) {
        VYK_LOG_ERROR("pOutput is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 recordSize = 0;
    if (type == DB2_OBJ_USER) recordSize = VYK_INFO_USER_SIZE;
    if (type == DB2_OBJ_TEMPLATE || type == DB2_OBJ_PAYLOAD) recordSize = VYK_INFO_OBJECT_SIZE;

    Exchange exchange;
    u32 result = _buildObjectRequest(KROFW_CMD_DB2_GET_OBJECT_INFO, type, pObjectId, &exchange);
    if (result != KRO_RESULT_OK) return result;
    result = _orbinCmdExecute(pContext, &exchange, 2 + recordSize);
    if (result != KRO_RESULT_OK) return result;
    result = _replyAtLeast(exchange, 2 + recordSize);
    if (result != KRO_RESULT_OK) return result;

    blobFree(pOutput);
    if (recordSize == 0) return KRO_RESULT_OK;
    u8* pRecord = static_cast<u8*>(PAL_MEM_ALLOC(recordSize));
    if (pRecord == nullptr) {
        VYK_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    memcpy(pRecord, exchange.reply.pData + 2, recordSize);
    pOutput->length = recordSize;
    pOutput->pData = pRecord;
    return KRO_RESULT_OK;
}

// ---- 161: object data -----------------------------------------------------------------
//   request [161][type][0 0 0][id 16]; reply [u16 status][2 bytes][u32 length][data]
u32 orbinCmdGetObjectData(OrbinStorageContext* pContext, u8 type, const u8* pObjectId, BlobData* pObjectData,
                          ObjectInfoSeen* pSeen) {
    ObjectInfoSeen seen;
    if (pSeen == nullptr) pSeen = &seen;
    *pSeen = ObjectInfoSeen();
    if (pContext == nullptr) {
        VYK_LOG_ERROR("pContext is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pObjectData == nullptr) {
        VYK_LOG_ERROR("pObjectData is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    BlobData info = {0, nullptr};
    u32 result = orbinCmdGetObjectInfo(pContext, type, pObjectId, &info);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("Call of orbinCmdGetObjectInfo() failed.");
        blobFree(&info);
        return result;
    }
    u32 dataSize = 0;
    if ((type == DB2_OBJ_TEMPLATE || type == DB2_OBJ_PAYLOAD) && info.length == VYK_INFO_OBJECT_SIZE) {
        dataSize = kro::loadLe32(info.pData + VYK_INFO_DATA_SIZE_OFFSET);
        memcpy(pSeen->parent, info.pData + VYK_INFO_PARENT_OFFSET, VYK_OBJECT_ID_SIZE);
        pSeen->hasParent = true;
    }
    blobFree(&info);
    if (dataSize > VYK_MAX_OBJECT_DATA) {
        VYK_LOG_ERROR("Object data size %u out of range.", dataSize);
        pSeen->oversize = dataSize;
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    // Room for the largest object of a slot too: an info reply whose size reads smaller
    // than the data must not cut the data reply short.
    u32 room = dataSize;
    if (type == DB2_OBJ_TEMPLATE) room = std::max<u32>(room, pContext->TemplateSlotSize);
    if (type == DB2_OBJ_PAYLOAD) room = std::max<u32>(room, pContext->PayloadSlotSize);

    Exchange exchange;
    result = _buildObjectRequest(KROFW_CMD_DB2_GET_OBJECT_DATA, type, pObjectId, &exchange);
    if (result != KRO_RESULT_OK) return result;
    result = _orbinCmdExecute(pContext, &exchange, 8 + room);
    if (result != KRO_RESULT_OK) return result;
    result = _replyAtLeast(exchange, 8);
    if (result != KRO_RESULT_OK) return result;
    u32 length = kro::loadLe32(exchange.reply.pData + 4);
    result = _replyAtLeast(exchange, 8 + static_cast<u64>(length));
    if (result != KRO_RESULT_OK) return result;

    blobFree(pObjectData);
    if (length == 0) return KRO_RESULT_OK;
    u8* pData = static_cast<u8*>(PAL_MEM_ALLOC(length));
    if (pData == nullptr) {
        VYK_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    memcpy(pData, exchange.reply.pData + 8, length);
    pObjectData->length = length;
    pObjectData->pData = pData;
    return KRO_RESULT_OK;
}

// ---- 162: write object -------------------------------------------------------------------
//   request (37 + data length bytes) [162][type][1][0 0]
//     type 1:    [5-8 user data word]
//     types 2/3: [5-20 parent id][21-28 zero][29-32 u32 data length][33.. data]
//   reply [u16 status][2 bytes][new id 16]
u32 orbinCmdWriteObject(OrbinStorageContext* pContext, u8 type, const u8* pParentId, const BlobData* pObject,
                        u8* pNewId, bool* pUnsure) {
    if (pContext == nullptr) {
        VYK_LOG_ERROR("pContext is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pObject == nullptr || (pObject->length != 0 && pObject->pData == nullptr)) {
        VYK_LOG_ERROR("pObject is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pObject->length > VYK_MAX_OBJECT_DATA) {
        VYK_LOG_ERROR("Object data size %u out of range.", pObject->length);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    Exchange exchange;
    u32 result = _orbinCmdAlloc(KROFW_CMD_DB2_WRITE_OBJECT, 36 + pObject->length, &exchange.frame);
    if (result != KRO_RESULT_OK) return result;
    u8* pFrame = exchange.frame.pData;
    pFrame[1] = type;
    pFrame[2] = 1;
    if (type == DB2_OBJ_USER) {
        memcpy(pFrame + 5, pObject->pData, pObject->length < 4 ? pObject->length : 4);
    } else {
        memcpy(pFrame + 5, pParentId, VYK_OBJECT_ID_SIZE);
        kro::storeLe32(pFrame + 29, pObject->length);
        if (pObject->length != 0) memcpy(pFrame + 33, pObject->pData, pObject->length);
    }
    // A reply without the new object's id is no success, whatever its status says (a
    // refusal is the status word alone): the caller reads back what the sensor holds.
    return _orbinCmdChange(pContext, &exchange, 20, pUnsure, [&exchange, pNewId]() {
        u32 parsed = _replyAtLeast(exchange, 20);
        if (parsed == KRO_RESULT_OK && pNewId != nullptr)
            memcpy(pNewId, exchange.reply.pData + 4, VYK_OBJECT_ID_SIZE);
        return parsed;
    });
}

// ---- 163: delete object --------------------------------------------------------------------
//   request [163][type][0 0 0][id 16]; reply [u16 status][u16 number deleted]
u32 orbinCmdDeleteObject(OrbinStorageContext* pContext, u8 type, const u8* pObjectId, bool* pUnsure) {
    if (pContext == nullptr) {
        VYK_LOG_ERROR("pContext is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    Exchange exchange;
    u32 result = _buildObjectRequest(KROFW_CMD_DB2_DELETE_OBJECT, type, pObjectId, &exchange);
    if (result != KRO_RESULT_OK) return result;
    // A done delete counts at least the object itself. A reply without the count (a
    // refusal is the status word alone) or with a count of 0 is no success, whatever
    // its status says: the caller reads back what the sensor holds.
    return _orbinCmdChange(pContext, &exchange, 4, pUnsure, [&exchange]() {
        if (!_replyHas(exchange, 4)) {
            VYK_LOG_WARNING("Short reply to the delete command: %u bytes.", exchange.reply.length);
            return static_cast<u32>(KRO_RESULT_SENSOR_MALFUNCTIONED);
        }
        const u16 deleted = kro::loadLe16(exchange.reply.pData + 2);
        VYK_LOG_STATUS("Number of deleted objects: %d", static_cast<int>(deleted));
        return static_cast<u32>(deleted != 0 ? KRO_RESULT_OK : KRO_RESULT_SENSOR_MALFUNCTIONED);
    });
}

// ---- 164: cleanup ------------------------------------------------------------------------------
//   request [164][mode]; reply [u16 status][u16 slots erased][u32 partition version]
u32 orbinCmdCleanup(OrbinStorageContext* pContext, u8 mode, u16* pErased, u32* pVersion, bool* pAnswered) {
    if (pAnswered != nullptr) *pAnswered = false;
    if (pContext == nullptr) {
        VYK_LOG_ERROR("pContext is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    Exchange exchange;
    u32 result = _orbinCmdAlloc(KROFW_CMD_DB2_CLEANUP, 1, &exchange.frame);
    if (result != KRO_RESULT_OK) return result;
    exchange.frame.pData[1] = mode;
    result = _orbinCmdExecute(pContext, &exchange, 8);
    if (result != KRO_RESULT_OK) return result;
    if (_replyHas(exchange, 8)) {
        const u16 erased = kro::loadLe16(exchange.reply.pData + 2);
        const u32 version = kro::loadLe32(exchange.reply.pData + 4);
        VYK_LOG_STATUS("Number of erased slots: %d.\nNew partition version: %d.", static_cast<int>(erased),
                       static_cast<int>(version));
        if (pErased != nullptr) *pErased = erased;
        if (pVersion != nullptr) *pVersion = version;
        if (pAnswered != nullptr) *pAnswered = true;
    } else {
        VYK_LOG_WARNING("Short reply to the cleanup command: %u bytes.", exchange.reply.length);
    }
    return KRO_RESULT_OK;
}

// ---- 165: format ---------------------------------------------------------------------------------
//   request [165][1][11 zero bytes]; reply [u16 status][2 bytes][u32 partition version]
u32 orbinCmdFormat(OrbinStorageContext* pContext, bool* pUnsure) {
    if (pContext == nullptr) {
        VYK_LOG_ERROR("pContext is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    return _orbinCmdDbFormat(pContext, pUnsure);
}

// ---- 150/3: enrolment commit -----------------------------------------------------------------------
//   request [150][u32 3][u32 0][u32 payload length][payload]; reply [u16 status]
u32 orbinCmdMisEnrollCommit(OrbinStorageContext* pContext, const BlobData* pPayload, bool* pUnsure) {
    if (pContext == nullptr) {
        VYK_LOG_ERROR("Invalid storage context");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u32 length = pPayload != nullptr && pPayload->pData != nullptr ? pPayload->length : 0;
    if (length > VYK_MAX_OBJECT_DATA) {
        VYK_LOG_ERROR("Object data size %u out of range.", length);
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    Exchange exchange;
    u32 result = _orbinCmdAlloc(KROFW_CMD_MIS_ENROLL, 12 + length, &exchange.frame);
    if (result != KRO_RESULT_OK) return result;
    u8* pFrame = exchange.frame.pData;
    kro::storeLe32(pFrame + 1, 3);
    kro::storeLe32(pFrame + 9, length);
    if (length != 0) memcpy(pFrame + 13, pPayload->pData, length);
    return _orbinCmdChange(pContext, &exchange, 2, pUnsure, []() { return static_cast<u32>(KRO_RESULT_OK); });
}

// An ordinary user container (user data word 0): the first one listed, or a new one.
u32 orbinCmdCreateUserObject(OrbinStorageContext* pContext, u8* pObjId) {
    if (pContext == nullptr) {
        VYK_LOG_ERROR("pContext is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    if (pObjId == nullptr) {
        VYK_LOG_ERROR("pObjId is NULL.");
        return KRO_RESULT_GEN_BAD_PARAM;
    }
    u8 word[4] = {0, 0, 0, 0};
    const BlobData userData = {sizeof(word), word};
    if (pContext->NumCurrentUsers == 0) return orbinCmdWriteObject(pContext, DB2_OBJ_USER, kZeroParent, &userData, pObjId);

    u8* pList = nullptr;
    u32 result = orbinCmdGetObjectList(pContext, DB2_OBJ_USER, kZeroParent, &pList);
    if (result != KRO_RESULT_OK) {
        VYK_LOG_WARNING("Call of orbinCmdGetObjectList() failed.");
        return result;
    }
    u32 count = objectListCount(pList);
    for (u32 i = 0; i < count; ++i) {
        u32 wordValue = 0;
        result = userContainerWord(pContext, objectListId(pList, i), &wordValue);
        if (result != KRO_RESULT_OK) {
            PAL_MEM_FREE(pList);
            return result;
        }
        if (wordValue == 0) {
            memcpy(pObjId, objectListId(pList, i), VYK_OBJECT_ID_SIZE);
            PAL_MEM_FREE(pList);
            return KRO_RESULT_OK;
        }
    }
    PAL_MEM_FREE(pList);
    result = orbinCmdWriteObject(pContext, DB2_OBJ_USER, kZeroParent, &userData, pObjId);
    if (result != KRO_RESULT_OK) VYK_LOG_WARNING("Call of orbinCmdWriteObject() failed.");
    return result;
}

u32 userContainerWord(OrbinStorageContext* pContext, const u8* pObjectId, u32* pWord, u16* pTemplates) {
    BlobData info = {0, nullptr};
    u32 result = orbinCmdGetObjectInfo(pContext, DB2_OBJ_USER, pObjectId, &info);
    if (result == KRO_RESULT_OK) *pWord = kro::loadLe32(info.pData + VYK_INFO_USER_DATA_OFFSET);
    if (result == KRO_RESULT_OK && pTemplates != nullptr)
        *pTemplates = kro::loadLe16(info.pData + VYK_INFO_USER_TEMPLATES_OFFSET);
    blobFree(&info);
    return result;
}

u32 objectListed(OrbinStorageContext* pContext, u8 type, const u8* pParentId, const u8* pObjectId, bool* pListed) {
    *pListed = false;
    u8* pList = nullptr;
    u32 result = orbinCmdGetObjectList(pContext, type, pParentId, &pList);
    if (result != KRO_RESULT_OK) return result;
    const u32 count = objectListCount(pList);
    for (u32 i = 0; i < count && !*pListed; ++i)
        *pListed = memcmp(objectListId(pList, i), pObjectId, VYK_OBJECT_ID_SIZE) == 0;
    PAL_MEM_FREE(pList);
    return KRO_RESULT_OK;
}

}  // namespace vyk
