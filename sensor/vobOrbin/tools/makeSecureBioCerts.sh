#!/bin/sh
# Makes the stand-in device CA certificates that the secure-bio connect hands out
# (a model CA certificate of 1023 bytes for production parts, one of 1025 bytes for
# the others, and their intermediate CA certificate of 1114 bytes, all DER) and
# writes them as C++ data to sensor/vobOrbin/src/orbinSecureBioCerts.cpp.
#
# Run once, offline, with the openssl command; the result is committed. The chain is
# root (not kept) -> intermediate -> model CA; the keys are thrown away. Each
# certificate reaches its exact size through the length of a comment extension.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../src/orbinSecureBioCerts.cpp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# ext SECTION COMMENT: the extensions of one certificate.
ext() {
    if [ "$1" = ca ]; then
        echo "basicConstraints = critical, CA:TRUE"
    else
        echo "basicConstraints = critical, CA:TRUE, pathlen:0"
    fi
    echo "keyUsage = critical, keyCertSign, cRLSign"
    echo "subjectKeyIdentifier = hash"
    echo "authorityKeyIdentifier = keyid"
    echo "nsComment = \"$2\""
}

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out root.key 2>/dev/null
openssl req -x509 -new -key root.key -sha256 -days 7300 -subj "/O=zelEngTest/CN=Stand-in Secure Devices Root" \
    -out root.pem 2>/dev/null

# cert NAME ISSUER_KEY ISSUER_CERT KEY_ALG SECTION SUBJECT SIZE
cert() {
    name=$1 ikey=$2 icert=$3 alg=$4 section=$5 subject=$6 size=$7
    if [ "$alg" = rsa ]; then
        openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$name.key" 2>/dev/null
    else
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$name.key" 2>/dev/null
    fi
    openssl req -new -key "$name.key" -subj "/O=zelEngTest/CN=$subject" -out "$name.csr" 2>/dev/null
    # A serial whose top bit is clear keeps its DER length fixed.
    serial=1$(openssl rand -hex 7)
    pad=0
    while [ $pad -lt 400 ]; do
        ext "$section" "stand-in certificate for tests $(printf '%*s' $pad '' | tr ' ' '.')" > ext.cnf
        openssl x509 -req -in "$name.csr" -CA "$icert" -CAkey "$ikey" -set_serial 0x$serial \
            -sha256 -days 7300 -extfile ext.cnf -outform DER -out "$name.der" 2>/dev/null
        if [ "$(wc -c < "$name.der")" -eq "$size" ]; then
            openssl x509 -inform DER -in "$name.der" -out "$name.pem"
            return 0
        fi
        pad=$((pad + 1))
    done
    echo "no padding gives $size bytes for $name" >&2
    exit 1
}

cert pca root.key root.pem rsa ca "Stand-in Secure Devices PCA" 1114
cert modelProd pca.key pca.pem ec model "Stand-in Sensor Model CA" 1023
cert modelTest pca.key pca.pem ec model "Stand-in Sensor Model CA (pre-production)" 1025
openssl verify -CAfile root.pem -untrusted pca.pem modelProd.pem modelTest.pem >/dev/null

array() {
    echo "const u8 $1[$(wc -c < "$2")] = {"
    od -An -v -tx1 "$2" | sed 's/ \([0-9a-f][0-9a-f]\)/0x\1, /g; s/^/   /; s/, *$/,/'
    echo "};"
}

{
    echo "// Stand-in device CA certificates of the secure-bio connect (DER), made by"
    echo "// tools/makeSecureBioCerts.sh: a test authority's intermediate CA and the two"
    echo "// model CA certificates it signed. Public data only; the keys were not kept."
    echo "#include \"orbinSensor.h\""
    echo
    array g_orbinModelCaCertProduction modelProd.der
    echo
    array g_orbinModelCaCertPreProduction modelTest.der
    echo
    array g_orbinIntermediateCaCert pca.der
} > "$out"
echo "wrote $out"
