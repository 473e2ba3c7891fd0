// The flash partitions as the storage commands show them: the partition table,
// and raw read, write and format of the partitions open to the host.
#include "../sensorFirmware.h"
#include "kroBytes.h"

namespace vsensor {
namespace {

constexpr size_t kPartitionRequest = 12;  // id, 0, 0xFFFF, offset, length
constexpr uint32_t kMaxTransfer = 65536;  // bytes per read or write
constexpr size_t kMaxEntries = 16;
constexpr uint16_t kFlashSizeKiB = 512;
constexpr uint16_t kSectorSize = 4096;

// STORAGE_INFO_GET: seven u16 {layout version 1; sector size; flash size in KiB; 0;
// 0; 0; entry count}, then per partition {u8 id; u8 type; u16 flags; u32 offset;
// u32 size} (at most 16).
Reply storageInfo(FirmwareContext& ctx, const Request&) {
    const std::vector<Partition>& partitions = ctx.flash().partitions;
    const size_t count = std::min(partitions.size(), kMaxEntries);
    Bytes data;
    putLe16(data, 1);
    putLe16(data, kSectorSize);
    putLe16(data, kFlashSizeKiB);
    putLe16(data, 0);
    putLe16(data, 0);
    putLe16(data, 0);
    putLe16(data, static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const Partition& p = partitions[i];
        data.push_back(p.id);
        data.push_back(p.type);
        putLe16(data, p.flags);
        putLe32(data, p.offset);
        putLe32(data, p.size);
    }
    return Reply::ok(std::move(data));
}

// The partition a request names, or the status that refuses it.
uint16_t openPartition(FirmwareContext& ctx, uint8_t id, Partition** partition) {
    *partition = ctx.flash().partition(id);
    if (*partition == nullptr) return fw::kStatusBadValue;
    if (((*partition)->flags & kPartitionHostAccess) == 0 || (*partition)->data.size() != (*partition)->size)
        return fw::kStatusDenied;
    return fw::kStatusOk;
}

// STORAGE_PART_FORMAT: u8 partition id. Every byte becomes 0xFF.
Reply partitionFormat(FirmwareContext& ctx, const Request& request) {
    Partition* partition = nullptr;
    const uint16_t status = openPartition(ctx, request.payload[0], &partition);
    if (status != fw::kStatusOk) return Reply::error(status);
    std::fill(partition->data.begin(), partition->data.end(), 0xFF);
    ctx.flashChanged();
    return Reply::ok();
}

struct PartitionRequest {
    uint8_t id = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// {u8 id; u8 0; u16 0xFFFF; u32 offset; u32 length}
bool parseRequest(const Request& request, PartitionRequest* out) {
    kro::ByteReader reader(request.payload, static_cast<u32>(request.length));
    u8 zero = 0;
    u16 marker = 0;
    reader.u8At(&out->id);
    reader.u8At(&zero);
    reader.le16(&marker);
    reader.le32(&out->offset);
    reader.le32(&out->length);
    return zero == 0 && marker == 0xFFFF;
}

// STORAGE_PART_READ: data u32 length read; u16 0; the bytes. A read past the end of
// the partition stops there; one starting past it is refused.
Reply partitionRead(FirmwareContext& ctx, const Request& request) {
    PartitionRequest r;
    if (!parseRequest(request, &r) || r.length == 0) return Reply::error(fw::kStatusBadValue);
    Partition* partition = nullptr;
    const uint16_t status = openPartition(ctx, r.id, &partition);
    if (status != fw::kStatusOk) return Reply::error(status);
    if (r.offset >= partition->size) return Reply::error(fw::kStatusBadValue);
    const uint32_t count = std::min({r.length, partition->size - r.offset, kMaxTransfer});
    Bytes data;
    putLe32(data, count);
    putLe16(data, 0);
    data.insert(data.end(), partition->data.begin() + r.offset, partition->data.begin() + r.offset + count);
    return Reply::ok(std::move(data));
}

// STORAGE_PART_WRITE: the request header, then exactly `length` bytes, all inside the
// partition. Data: u32 length written.
Reply partitionWrite(FirmwareContext& ctx, const Request& request) {
    PartitionRequest r;
    if (!parseRequest(request, &r)) return Reply::error(fw::kStatusBadValue);
    if (r.length != request.length - kPartitionRequest) return Reply::error(fw::kStatusBadLength);
    if (r.length == 0) return Reply::error(fw::kStatusBadValue);
    Partition* partition = nullptr;
    const uint16_t status = openPartition(ctx, r.id, &partition);
    if (status != fw::kStatusOk) return Reply::error(status);
    if (r.offset > partition->size || r.length > partition->size - r.offset) return Reply::error(fw::kStatusBadValue);
    std::copy(request.payload + kPartitionRequest, request.payload + request.length,
              partition->data.begin() + r.offset);
    ctx.flashChanged();
    Bytes data;
    putLe32(data, r.length);
    return Reply::ok(std::move(data));
}

class StorageModule : public FirmwareModule {
public:
    const char* name() const override { return "storage"; }
    void registerCommands(CommandRegistry& registry) override {
        registry.add({fw::kCmdStorageInfoGet, "STORAGE_INFO_GET", PayloadRule::none(), kInFirmware, storageInfo});
        registry.add({fw::kCmdStoragePartFormat, "STORAGE_PART_FORMAT", PayloadRule::exactly(1), kInFirmware,
                      partitionFormat});
        registry.add({fw::kCmdStoragePartRead, "STORAGE_PART_READ", PayloadRule::exactly(kPartitionRequest),
                      kInFirmware, partitionRead});
        registry.add({fw::kCmdStoragePartWrite, "STORAGE_PART_WRITE",
                      PayloadRule::between(kPartitionRequest, kPartitionRequest + kMaxTransfer), kInFirmware,
                      partitionWrite});
    }
};

}  // namespace

std::unique_ptr<FirmwareModule> makeStorageModule() { return std::unique_ptr<FirmwareModule>(new StorageModule); }

}  // namespace vsensor
