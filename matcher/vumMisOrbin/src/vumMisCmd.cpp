// The match-in-sensor commands: enrol start, add image and finish (command 150,
// sub-commands 1, 2 and 4) and identify match (command 153). Each builds its frame,
// sends it through the sensor module's io-control 3 and parses the reply; a reply
// field is read only after the reply was found long enough to hold it.
#include <cstring>

#include "kroBytes.h"
#include "vumMisPriv.h"

namespace vum {
namespace {

enum : u8 {
    KROFW_CMD_MIS_ENROLL = 150,
    KROFW_CMD_MIS_IDENTIFY = 153,
};

// Sub-command 1 means enrol start under command 150 and identify match under command 153; the
// command byte tells them apart.
enum : u32 {
    MIS_ENROLL_START = 1,
    MIS_ENROLL_ADD_IMAGE = 2,
    MIS_ENROLL_FINISH = 4,
    MIS_IDENTIFY_MATCH = 1,
};

// 82 is the whole add-image reply: 2 status bytes, 16 TUID bytes, the 4-byte statistics size and
// the 60 statistics bytes.
#define MIS_ADD_IMAGE_REPLY_SIZE 82u
// The identify reply may be up to 1602 bytes; after the 66-byte header that leaves room for 1536
// bytes of extra data and payload together.
#define MIS_IDENTIFY_REPLY_CAPACITY 1602u
// 66 = 2 status + 16 TUID + three 4-byte words (stats size, extra length, payload length) + 36
// statistics bytes.
#define MIS_IDENTIFY_HEADER_SIZE 66u
// Largest identify request the module builds (TUID list or nonce included).
#define MIS_MAX_IDENTIFY_FRAME 0x10000u

// Frame and reply of one exchange; the reply is freed before the frame, on every path.
struct Exchange {
    BlobData frame = {0, nullptr};
    BlobData reply = {0, nullptr};
    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    // Every command returns through this destructor, so an early return after _send still releases
    // whatever buffer the io-control left in reply.pData, with PAL_MEM_FREE.
    ~Exchange() {
        if (reply.pData != nullptr) PAL_MEM_FREE(reply.pData);
        if (frame.pData != nullptr) PAL_MEM_FREE(frame.pData);
    }
};

// The frame is zero-filled, so every field a command does not write goes out as zero; byte 0
// carries the low byte of the command id.
u8* _misCmdAlloc(u16 commandId, u32 totalLength) {
    u8* pFrame = static_cast<u8*>(PAL_MEM_ALLOC(totalLength));
    if (pFrame == nullptr) {
        VUM_LOG_ERROR("Memory allocation failed.\n");
        return nullptr;
    }
    memset(pFrame, 0, totalLength);
    pFrame[0] = static_cast<u8>(commandId);
    return pFrame;
}

u32 _invalid(const char* text) {
    VUM_LOG_ERROR("%s", text);
    return KRO_RESULT_GEN_BAD_PARAM;
}

// Each command calls this before building a frame, so _send may call pfnIoctl on hSensor without
// further checks.
u32 _validateModule(const MisModuleContext* hModule) {
    if (hModule == nullptr) return _invalid("Invalid matcher handle");
    if (hModule->pSensorInterface == nullptr || hModule->pSensorInterface->pfnIoctl == nullptr)
        return _invalid("Invalid sensor interface");
    if (hModule->hSensor == nullptr) return _invalid("Invalid sensor handle");
    return KRO_RESULT_OK;
}

u32 _allocFrame(Exchange* pExchange, u8 commandId, u32 totalLength) {
    pExchange->frame.pData = _misCmdAlloc(commandId, totalLength);
    if (pExchange->frame.pData == nullptr) return KRO_RESULT_SYS_OUT_OF_MEMORY;
    pExchange->frame.length = totalLength;
    return KRO_RESULT_OK;
}

// The io-control gets a copy of the frame blob, so exchange.frame keeps the pointer the destructor
// frees. The reply blob starts as {capacity, null}: its length tells the sensor module how many
// bytes it may deliver, and afterwards it holds the count received.
u32 _send(MisModuleContext* hModule, Exchange* pExchange, u32 replyCapacity) {
    ActionInfo action = {0, 0};
    BlobData request = pExchange->frame;
    pExchange->reply.length = replyCapacity;
    pExchange->reply.pData = nullptr;
    u32 result = hModule->pSensorInterface->pfnIoctl(hModule->hSensor, &action, VOB_IOCTL_CODE_SEND_ANY_COMMAND,
                                                     &request, &pExchange->reply);
    if (result != KRO_RESULT_OK) VUM_LOG_ERROR("orbinSendAnyCommand failed. Result = %d", static_cast<int>(result));
    return result;
}

// needed is 64-bit, so sums such as 66 + extra length + payload length cannot wrap before the
// comparison.
u32 _replyAtLeast(const Exchange& exchange, u64 needed) {
    if (exchange.reply.pData == nullptr || exchange.reply.length < needed) {
        VUM_LOG_ERROR("Malformed reply: %u bytes received, %llu expected.", exchange.reply.length,
                      static_cast<unsigned long long>(needed));
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    return KRO_RESULT_OK;
}

// A copy of length reply bytes into *pOut (its old data freed).
u32 _takeBytes(const u8* pSource, u32 length, BlobData* pOut) {
    // The new buffer is allocated before the old one is freed, so on an allocation failure *pOut
    // keeps its previous data.
    u8* pBytes = static_cast<u8*>(PAL_MEM_ALLOC(length));
    if (pBytes == nullptr) {
        VUM_LOG_ERROR("Memory allocation failed.\n");
        return KRO_RESULT_SYS_OUT_OF_MEMORY;
    }
    memcpy(pBytes, pSource, length);
    blobFree(pOut);
    pOut->length = length;
    pOut->pData = pBytes;
    return KRO_RESULT_OK;
}

}  // namespace

// An empty blob is accepted, and the blob is left as {0, null}, so calling this twice does no
// harm.
void blobFree(BlobData* pBlob) {
    if (pBlob->pData != nullptr) PAL_MEM_FREE(pBlob->pData);
    pBlob->pData = nullptr;
    pBlob->length = 0;
}

// ---- 150/1: enrol start ---------------------------------------------------------------
//   request [150][u32 1][u32 nonce wanted][u32 nonce size]
//   reply   [u16 status][u32 nonce indicator][nonce size bytes]
u32 misEnrollStartCmd(MisModuleContext* hModule, BlobData* pNonce) {
    u32 result = _validateModule(hModule);
    if (result != KRO_RESULT_OK) return result;
    // A nonce size of 0 is allowed and asks for no nonce.
    if (pNonce == nullptr || pNonce->length > VUM_MAX_NONCE_SIZE) return _invalid("Invalid nonce buffer");
    u32 nonceSize = pNonce->length;

    Exchange exchange;
    result = _allocFrame(&exchange, KROFW_CMD_MIS_ENROLL, 13);
    if (result != KRO_RESULT_OK) return result;
    u8* pFrame = exchange.frame.pData;
    kro::storeLe32(pFrame + 1, MIS_ENROLL_START);
    // The "nonce wanted" word is 1 only for a non-zero size, e.g. size 32 gives [150][1][1][32] in
    // 13 bytes and a reply capacity of 38.
    kro::storeLe32(pFrame + 5, nonceSize != 0 ? 1 : 0);
    kro::storeLe32(pFrame + 9, nonceSize);
    result = _send(hModule, &exchange, 6 + nonceSize);
    if (result != KRO_RESULT_OK) return result;
    result = _replyAtLeast(exchange, 6);
    if (result != KRO_RESULT_OK) return result;
    // The indicator is only tested against zero; the length is the one asked for.
    if (kro::loadLe32(exchange.reply.pData + 2) == 0 || nonceSize == 0) return KRO_RESULT_OK;
    result = _replyAtLeast(exchange, 6 + static_cast<u64>(nonceSize));
    if (result != KRO_RESULT_OK) return result;
    // pNonce keeps its length, and its old data is replaced by the reply's bytes 6 onward (6..37
    // for size 32).
    result = _takeBytes(exchange.reply.pData + 6, nonceSize, pNonce);
    return result;
}

// ---- 150/2: add image ---------------------------------------------------------------------
//   request [150][u32 2]
//   reply   [u16 status][TUID 16][u32 stats size = 60][MisEnrollStats 60]
u32 misEnrollAddImageCmd(MisModuleContext* hModule, BlobData* pTuid, u8* pEnrollStats) {
    u32 result = _validateModule(hModule);
    if (result != KRO_RESULT_OK) return result;
    if (pTuid == nullptr) return _invalid("Invalid pTuid ");
    if (pEnrollStats == nullptr) return _invalid("Invalid enrollStat buffer handle");

    Exchange exchange;
    result = _allocFrame(&exchange, KROFW_CMD_MIS_ENROLL, 5);
    if (result != KRO_RESULT_OK) return result;
    kro::storeLe32(exchange.frame.pData + 1, MIS_ENROLL_ADD_IMAGE);
    result = _send(hModule, &exchange, MIS_ADD_IMAGE_REPLY_SIZE);
    if (result != KRO_RESULT_OK) return result;
    // 22 bytes cover the status, the TUID and the size word, so reading offset 18 below stays
    // inside the reply.
    result = _replyAtLeast(exchange, 22);
    if (result != KRO_RESULT_OK) return result;
    const u8* pReply = exchange.reply.pData;
    if (kro::loadLe32(pReply + 18) != MIS_ENROLL_STATS_SIZE) {
        // Statistics of another layout cannot be interpreted: the image's fate is unknown.
        VUM_LOG_WARNING("Mismatch of qm struct size on host and MFW.");
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    // The full 82 bytes are required only once the size word has matched, since only then is the
    // statistics layout known.
    result = _replyAtLeast(exchange, MIS_ADD_IMAGE_REPLY_SIZE);
    if (result != KRO_RESULT_OK) return result;
    memcpy(pEnrollStats, pReply + 22, MIS_ENROLL_STATS_SIZE);
    // Below 100 percent the enrolment is still running and *pTuid is left untouched.
    if (pEnrollStats[MIS_ENROLL_STATS_PROGRESS] != 100) return KRO_RESULT_OK;

    // A caller buffer that already holds at least 16 bytes is reused; otherwise a new 16-byte
    // buffer replaces it. Either way the length becomes 16.
    if (pTuid->length < VUM_TUID_SIZE || pTuid->pData == nullptr) {
        u8* pBytes = static_cast<u8*>(PAL_MEM_ALLOC(VUM_TUID_SIZE));
        if (pBytes == nullptr) {
            VUM_LOG_ERROR("Memory allocation failed.\n");
            return KRO_RESULT_SYS_OUT_OF_MEMORY;
        }
        blobFree(pTuid);
        pTuid->pData = pBytes;
    }
    pTuid->length = VUM_TUID_SIZE;
    memcpy(pTuid->pData, pReply + 2, VUM_TUID_SIZE);
    return KRO_RESULT_OK;
}

// ---- 150/4: finish enrolment ----------------------------------------------------------------
//   request [150][u32 4]; reply [u16 status]
u32 misEnrollCommitCmd(MisModuleContext* hModule) {
    u32 result = _validateModule(hModule);
    if (result != KRO_RESULT_OK) return result;
    Exchange exchange;
    result = _allocFrame(&exchange, KROFW_CMD_MIS_ENROLL, 5);
    if (result != KRO_RESULT_OK) return result;
    kro::storeLe32(exchange.frame.pData + 1, MIS_ENROLL_FINISH);
    // The reply capacity covers only the status; the reply is not parsed, and the result is the
    // io-control's.
    return _send(hModule, &exchange, 2);
}

// ---- 153/1: identify match -------------------------------------------------------------------
//   request [153][u32 1][u32 L = list bytes][u32 K = nonce bytes][TUID list or nonce]
//           (always 13 + 16 n + nonce length bytes; the part not written stays zero)
//   reply   [u16 status][matched TUID 16][u32 stats size = 36][u32 extra length]
//           [u32 payload length][MisMatchStats 36][extra][payload]
u32 misIdentifyMatchCmd(MisModuleContext* hModule, const BlobData* pNonce, u32 tuidCount, const u8* pTuidList,
                        u8* pMatchStats, BlobData* pMatchedTuid, BlobData* pPayload, BlobData* pExtra) {
    u32 result = _validateModule(hModule);
    if (result != KRO_RESULT_OK) return result;
    if (pNonce == nullptr) return _invalid("Invalid input blob");
    if (pMatchStats == nullptr) return _invalid("Invalid match stat pointer");
    if (pMatchedTuid == nullptr || pPayload == nullptr || pExtra == nullptr) return _invalid("Invalid input blob");
    u32 nonceLength = pNonce->length;
    if (nonceLength > VUM_MAX_NONCE_SIZE || (nonceLength != 0 && pNonce->pData == nullptr))
        return _invalid("Invalid input blob");
    // The product is computed in 64 bits, so a huge tuidCount cannot wrap. With no nonce the 64
    // KiB limit allows up to 4095 TUIDs; 3 TUIDs give 13 + 48 = 61 bytes.
    u64 frameLength = 13 + static_cast<u64>(VUM_TUID_SIZE) * tuidCount + nonceLength;
    if (frameLength > MIS_MAX_IDENTIFY_FRAME) return _invalid("Invalid input blob");

    Exchange exchange;
    result = _allocFrame(&exchange, KROFW_CMD_MIS_IDENTIFY, static_cast<u32>(frameLength));
    if (result != KRO_RESULT_OK) return result;
    u8* pFrame = exchange.frame.pData;
    kro::storeLe32(pFrame + 1, MIS_IDENTIFY_MATCH);
    // A TUID list takes precedence over the nonce: L goes at offset 5 and K at offset 9, and only
    // one of the two is written.
    if (tuidCount != 0 && pTuidList != nullptr) {
        kro::storeLe32(pFrame + 5, VUM_TUID_SIZE * tuidCount);
        memcpy(pFrame + 13, pTuidList, VUM_TUID_SIZE * tuidCount);
    } else if (nonceLength != 0) {
        kro::storeLe32(pFrame + 9, nonceLength);
        memcpy(pFrame + 13, pNonce->pData, nonceLength);
    }
    result = _send(hModule, &exchange, MIS_IDENTIFY_REPLY_CAPACITY);
    if (result != KRO_RESULT_OK) return result;
    result = _replyAtLeast(exchange, 22);
    if (result != KRO_RESULT_OK) return result;
    const u8* pReply = exchange.reply.pData;
    // The size word sits at offset 18; the 22 bytes checked just before keep this read in bounds.
    if (kro::loadLe32(pReply + 18) != MIS_MATCH_STATS_SIZE) {
        VUM_LOG_WARNING("Mismatch of qm struct size on host and MFW.");
        return KRO_RESULT_SENSOR_MALFUNCTIONED;
    }
    result = _replyAtLeast(exchange, MIS_IDENTIFY_HEADER_SIZE);
    if (result != KRO_RESULT_OK) return result;
    memcpy(pMatchStats, pReply + 30, MIS_MATCH_STATS_SIZE);
    // A score of 0 means no match: the call succeeds, and the TUID, extra and payload blobs are
    // left as they were.
    if (kro::loadLe32(pMatchStats + MIS_MATCH_STATS_SCORE) == 0) return KRO_RESULT_OK;

    u32 extraLength = kro::loadLe32(pReply + 22);
    u32 payloadLength = kro::loadLe32(pReply + 26);
    // Example: extra 8 and payload 20 need 94 bytes; the extra data is at 66..73 and the payload
    // at 74..93.
    result = _replyAtLeast(exchange, static_cast<u64>(MIS_IDENTIFY_HEADER_SIZE) + extraLength + payloadLength);
    if (result != KRO_RESULT_OK) return result;
    // Each copy runs only if the one before succeeded, so a failure can leave the earlier blobs
    // already replaced.
    result = _takeBytes(pReply + 2, VUM_TUID_SIZE, pMatchedTuid);
    if (result == KRO_RESULT_OK && extraLength != 0)
        result = _takeBytes(pReply + MIS_IDENTIFY_HEADER_SIZE, extraLength, pExtra);
    if (result == KRO_RESULT_OK && payloadLength != 0)
        result = _takeBytes(pReply + MIS_IDENTIFY_HEADER_SIZE + extraLength, payloadLength, pPayload);
    return result;
}

}  // namespace vum
