// The certificate of the host and of the sensor: a P-256 public key signed with
// ECDSA, 400 bytes, numbers little-endian. The TLS client reads it (the sensor's
// public key, the host certificate sent in the handshake) and pairing writes it.
#pragma once

#include "kroTypes.h"

#define VOB_ECC_CERT_MAGIC 0x5F3Fu        // bytes 3F 5F
#define VOB_ECC_CERT_LEN 400u
#define VOB_ECC_CERT_FIELD_LEN 68u        // coordinates, zero-extended
#define VOB_ECC_CERT_SIGNED_LEN 142u      // bytes 0-141 are hashed and signed
#define VOB_ECC_CERT_SIGNATURE_MAX 256u   // room for the DER signature

// Offsets of the fields (new form, with the magic).
#define VOB_ECC_CERT_X_OFFSET 4u
#define VOB_ECC_CERT_Y_OFFSET 72u
#define VOB_ECC_CERT_SIG_LEN_OFFSET 142u
#define VOB_ECC_CERT_SIG_OFFSET 144u

// The older form without the magic, still read: X at 8, Y at 76, the signed part is
// bytes 0-143, a u32 signature length at 144 and the signature from 148. Such a
// certificate is sent with a length of 184 bytes.
#define VOB_ECC_CERT_OLD_X_OFFSET 8u
#define VOB_ECC_CERT_OLD_Y_OFFSET 76u
#define VOB_ECC_CERT_OLD_SIGNED_LEN 144u
#define VOB_ECC_CERT_OLD_SIG_LEN_OFFSET 144u
#define VOB_ECC_CERT_OLD_SIG_OFFSET 148u
#define VOB_ECC_CERT_OLD_LEN 184u

#pragma pack(push, 1)
typedef struct EccCert {
    u16 magic;                               // VOB_ECC_CERT_MAGIC
    u16 curveId;                             // 23: P-256
    u8 x[VOB_ECC_CERT_FIELD_LEN];            // public key X, little-endian
    u8 y[VOB_ECC_CERT_FIELD_LEN];            // public key Y, little-endian
    u16 reserved;                            // zero
    u16 signatureLength;                     // length of the DER signature
    u8 signature[VOB_ECC_CERT_SIGNATURE_MAX];  // DER ECDSA over SHA-256 of bytes 0-141, zero filled
} EccCert;
#pragma pack(pop)

static_assert(sizeof(EccCert) == VOB_ECC_CERT_LEN, "EccCert is 400 bytes");
static_assert(offsetof(EccCert, x) == VOB_ECC_CERT_X_OFFSET, "EccCert X at byte 4");
static_assert(offsetof(EccCert, y) == VOB_ECC_CERT_Y_OFFSET, "EccCert Y at byte 72");
static_assert(offsetof(EccCert, signatureLength) == VOB_ECC_CERT_SIG_LEN_OFFSET, "signature length at byte 142");
static_assert(offsetof(EccCert, signature) == VOB_ECC_CERT_SIG_OFFSET, "signature at byte 144");
