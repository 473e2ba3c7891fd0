// Build-time generator of the sensor firmware image that the sensor module carries
// (orbinInbuiltImage.cpp in the build tree). Usage: orbinImageGen <output.cpp>
//
// The image: a tag-value container (records [u16 tag][u32 length][bytes],
// little-endian) followed by a 256-byte trailer.
//   tag 1: meta record (24 bytes): u32 product id 0x41; u32 image format 1; u32 0;
//          u32 firmware build; u8 major; u8 minor; 6 zero bytes.
//   tag 2: main firmware patches, {u32 length; patch bytes} back to back.
// The trailer stands where a signature of the container would be; nobody reads it.
//
// Every patch is one boot-loader patch command's payload, in the form the virtual
// sensor's boot loader applies (all little-endian):
//   0   4  magic "ZVPT"
//   4   1  patch index (0, 1, ...)      5  1  patch count
//   6   1  product id 'A'               7  1  0
//   8   4  firmware build number        12 1  major    13 1  minor    14 2  0
//   16  4  body length L
//   20  L  body (the firmware bytes of this patch)
//   20+L 32 SHA-256 of bytes 0 .. 20+L-1
// The generated source also holds the SHA-256 of the whole image, which the module
// checks before it sends anything.
//
// The output is the same on every run: the bodies are a SHA-256 counter stream.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kProductId = 0x41;
constexpr uint32_t kImageFormat = 1;
constexpr uint32_t kBuild = 3235317;
constexpr uint8_t kMajor = 10;
constexpr uint8_t kMinor = 1;
constexpr uint16_t kTagMeta = 1;
constexpr uint16_t kTagMfw = 2;
constexpr size_t kTrailerSize = 256;
const size_t kPatchBodies[] = {6144, 2500};

void put8(Bytes& b, uint8_t v) { b.push_back(v); }
void put16(Bytes& b, uint16_t v) {
    put8(b, static_cast<uint8_t>(v));
    put8(b, static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

bool sha256(const Bytes& data, Bytes* out) {
    out->assign(32, 0);
    unsigned int length = 0;
    return EVP_Digest(data.data(), data.size(), out->data(), &length, EVP_sha256(), nullptr) == 1 && length == 32;
}

// n bytes of SHA-256(label || u32 counter) blocks.
bool stream(const std::string& label, size_t n, Bytes* out) {
    out->clear();
    for (uint32_t counter = 0; out->size() < n; ++counter) {
        Bytes seed(label.begin(), label.end());
        put32(seed, counter);
        Bytes block;
        if (!sha256(seed, &block)) return false;
        out->insert(out->end(), block.begin(), block.end());
    }
    out->resize(n);
    return true;
}

bool patch(uint8_t index, uint8_t count, size_t bodyLength, Bytes* out) {
    Bytes body;
    if (!stream("orbin firmware 10.1.3235317 patch " + std::to_string(index), bodyLength, &body)) return false;
    Bytes p = {'Z', 'V', 'P', 'T'};
    put8(p, index);
    put8(p, count);
    put8(p, static_cast<uint8_t>(kProductId));
    put8(p, 0);
    put32(p, kBuild);
    put8(p, kMajor);
    put8(p, kMinor);
    put16(p, 0);
    put32(p, static_cast<uint32_t>(body.size()));
    append(p, body);
    Bytes digest;
    if (!sha256(p, &digest)) return false;
    append(p, digest);
    *out = p;
    return true;
}

void record(Bytes& container, uint16_t tag, const Bytes& data) {
    put16(container, tag);
    put32(container, static_cast<uint32_t>(data.size()));
    append(container, data);
}

bool image(Bytes* out, Bytes* digest) {
    Bytes meta;
    put32(meta, kProductId);
    put32(meta, kImageFormat);
    put32(meta, 0);
    put32(meta, kBuild);
    put8(meta, kMajor);
    put8(meta, kMinor);
    meta.resize(24, 0);

    const uint8_t count = static_cast<uint8_t>(sizeof(kPatchBodies) / sizeof(kPatchBodies[0]));
    Bytes mfw;
    for (uint8_t i = 0; i < count; ++i) {
        Bytes p;
        if (!patch(i, count, kPatchBodies[i], &p)) return false;
        put32(mfw, static_cast<uint32_t>(p.size()));
        append(mfw, p);
    }

    Bytes container;
    record(container, kTagMeta, meta);
    record(container, kTagMfw, mfw);
    Bytes trailer;
    if (!stream("orbin firmware image trailer", kTrailerSize, &trailer)) return false;
    *out = container;
    append(*out, trailer);
    return sha256(*out, digest);
}

void writeArray(FILE* f, const char* declaration, const Bytes& bytes) {
    std::fprintf(f, "%s = {", declaration);
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::fprintf(f, "%s0x%02x,", i % 16 == 0 ? "\n   " : " ", bytes[i]);
    }
    std::fprintf(f, "\n};\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
        return 2;
    }
    Bytes data, digest;
    if (!image(&data, &digest)) {
        std::fprintf(stderr, "orbinImageGen: SHA-256 failed\n");
        return 1;
    }
    const std::string temporary = std::string(argv[1]) + ".tmp";
    FILE* f = std::fopen(temporary.c_str(), "w");
    if (f == nullptr) {
        std::perror(temporary.c_str());
        return 1;
    }
    std::fprintf(f,
                 "// Generated by orbinImageGen at build time: the sensor firmware image built into\n"
                 "// the sensor module (firmware 10.1, build %u, two main firmware patches).\n"
                 "#include \"orbinSensor.h\"\n\n",
                 kBuild);
    writeArray(f, ("const u8 g_orbinInbuiltMfwData[" + std::to_string(data.size()) + "]").c_str(), data);
    std::fprintf(f, "const u64 g_orbinInbuiltMfwSize = %zu;\n", data.size());
    writeArray(f, "const u8 g_orbinInbuiltMfwDigest[32]", digest);
    const bool written = std::ferror(f) == 0;
    if (std::fclose(f) != 0 || !written || std::rename(temporary.c_str(), argv[1]) != 0) {
        std::perror(argv[1]);
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
