# Writes the hand-built seeds of the fuzz targets: python3 fuzz/makeSeeds.py fuzz/corpus
# (the storage seeds come from tests/fuzz/storageSeedWriter_test.cpp).
import os, struct, sys
root = sys.argv[1]
def w(target, name, data):
    d = os.path.join(root, target); os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), 'wb').write(bytes(data))
def chunk(b): b = bytes(b); return struct.pack('<H', len(b)) + b
def st(s=0): return struct.pack('<H', s)
le16 = lambda v: struct.pack('<H', v); le32 = lambda v: struct.pack('<I', v)

# ---- orbinReplies: [op][arg][transport][state0][state1] chunks
def version(product=b'A', prov=0, flags22=0x05):
    d = bytearray(36)
    d[0:4] = le32(0x5FE1C5A0); d[4:8] = le32(3235317); d[8] = 10; d[9] = 1; d[11] = product[0]
    d[14] = 4; d[16:22] = b'VS0001'; d[22] = flags22; d[23] = 0x20; d[35] = prov
    return st() + bytes(d)
def iota(total, data): return st() + le32(total) + bytes(data)
cfg = le16(16) + le16(9) + le32(7) + le32(8) + le16(9) + bytes(6)
ipl = le16(4) + le16(26) + b'IPL!'
startinfo = st() + bytes([1, 2]) + le32(0) + le32(0) + le32(0) + bytes(52)
framedim = st() + bytes(12) + b''.join(le16(100 + i) for i in range(9))
H = lambda op, arg=0, tr=1, s0=0, s1=0: bytes([op, arg, tr, s0, s1])
w('orbinReplies', 'init', H(0) + chunk(version()) + chunk(iota(len(cfg), cfg)) + chunk(iota(len(ipl), ipl)) + chunk(startinfo) + chunk(framedim))
w('orbinReplies', 'initBootLoader', H(0) + chunk(version(b'B')))
w('orbinReplies', 'initSpi', H(0, 0, 2) + chunk(version()) + chunk(st()) + chunk(iota(len(cfg), cfg)) + chunk(iota(0, b'')) + chunk(startinfo) + chunk(framedim))
w('orbinReplies', 'version', H(1) + chunk(version()) + chunk(version()) + chunk(iota(len(cfg), cfg)) + chunk(iota(len(ipl), ipl)))
w('orbinReplies', 'versionShort', H(1) + chunk(version()[:20]))
w('orbinReplies', 'startInfo', H(2) + chunk(startinfo))
two = le16(4) + le16(9) + b'abcd' + le16(6) + le16(9) + b'efghij'
w('orbinReplies', 'iotaChunks', H(3, 9) + chunk(iota(len(two), two[:8])) + chunk(iota(0, two[8:])) + chunk(iota(len(cfg), cfg)) + chunk(iota(len(two), two)))
w('orbinReplies', 'iotaHuge', H(3, 9) + chunk(iota(0x7FFFFFFF, b'x')))
w('orbinReplies', 'frameState', H(4) + chunk(framedim + b'\0\0') + chunk(st() + bytes(12) + bytes(range(64))))
ev = le16(2) + le16(3) + bytes([1, 0, 0, 0]) + le32(5) + le32(6) + bytes([8, 0, 0, 0]) + le32(7) + le32(8)
w('orbinReplies', 'eventRead', H(5, 4) + chunk(st() + ev) + chunk(st() + ev))
w('orbinReplies', 'eventReadFallback', H(5, 4) + chunk(st(0x405)) + chunk(st() + ev) + chunk(st() + ev))
w('orbinReplies', 'eventReadLegacy', H(6, 40) + chunk(st() + le16(40) + le16(0) + bytes(12) * 3))
w('orbinReplies', 'frameRead', H(7, 16) + chunk(st() + le16(1) + le16(0) + le16(3) + le16(0) + bytes(range(64))))
w('orbinReplies', 'frameStream', H(8, 8) + chunk(st() + le32(0) + le32(0) + le16(3) + le16(9) + bytes(range(32))))
pe = bytes([1, 0]) + le16(0) + le32(0x1000) + le32(256)
w('orbinReplies', 'partition', H(9, 15) + chunk(st() + le32(16) + le16(0) + bytes(range(16))) + chunk(st() + le32(16)) + chunk(st() + le16(1) * 6 + le16(2) + pe + pe))
w('orbinReplies', 'partitionOverlong', H(9, 3) + chunk(st() + le32(0xFFFFFFFF) + le16(0) + bytes(range(30))))
w('orbinReplies', 'statusWords', H(10, 1) + chunk(st() + le32(0xAABBCCDD)) + chunk(st()) + chunk(st(0x404)) + chunk(st(0x412)) + chunk(st(0x401)) + chunk(st()) + chunk(st()) + chunk(st()) + chunk(st(0x6EA)) + chunk(st(0x6EA)) + chunk(st()) + chunk(st()))
w('orbinReplies', 'sendAny', H(11, 40) + chunk(version()) + chunk(version()))
w('orbinReplies', 'sendAnyShort', H(11, 1) + chunk(b'\x00') + chunk(b''))
w('orbinReplies', 'capture', H(12, 0x10, 1, 2, 0) + chunk(st() + bytes(64)) + chunk(st()) + chunk(st() + bytes(64)) + chunk(st()) + chunk(st()))
evcfg = st() + bytes(64)
w('orbinReplies', 'events', H(13, 0) + chunk(evcfg) + chunk(st() + ev) + chunk(st() + le16(0) + le16(0)))
w('orbinReplies', 'opInfo', H(14, 20) + chunk(st() + bytes(range(10))))
w('orbinReplies', 'eventConfig', H(15, 3) + chunk(evcfg))

# ---- orbinPairing: [flags] chunks (edits when bit 1 is set)
edit = lambda kind, off, data=b'': chunk(bytes([kind]) + le16(off) + bytes(data))
w('orbinPairing', 'basicValid', b'\x02')
w('orbinPairing', 'advancedValid', b'\x03')
w('orbinPairing', 'basicWrappedLength', b'\x02' + edit(0, 2 + 832, b'\x01'))
w('orbinPairing', 'basicTrailer', b'\x02' + edit(0, 2 + 836 + 64 + 28 + 4, b'\x80'))
w('orbinPairing', 'basicCut', b'\x02' + edit(1, 900))
w('orbinPairing', 'advancedSignatureLength', b'\x03' + edit(0, 2 + 400 + 142, b'\xF0'))
w('orbinPairing', 'advancedShort', b'\x01' + chunk(st() + bytes(400)))
w('orbinPairing', 'failedStatus', b'\x00' + chunk(st(0x404)))

# ---- tlsClient: [mode][settings] chunks
rnd = bytes(range(32)); sid = bytes(range(0x51, 0x58))
def hs(t, body): return bytes([t]) + struct.pack('>I', len(body))[1:] + body
def rec(t, body): return bytes([t, 3, 3]) + struct.pack('>H', len(body)) + body
sh = lambda suite, minor=0x83, ident=sid: hs(2, bytes([3, minor]) + rnd + bytes([len(ident)]) + ident + struct.pack('>H', suite) + b'\0')
certreq = hs(13, bytes([1, 64, 0, 0])); done = hs(14, b'')
w('tlsClient', 'scriptedPsk', b'\x00\x00' + chunk(rec(22, sh(0x8D) + done)) + chunk(rec(20, b'\x01') + rec(22, bytes(64))))
w('tlsClient', 'scriptedEcc', b'\x00\x01' + chunk(rec(22, sh(0xC005) + certreq + done)) + chunk(rec(20, b'\x01') + rec(22, bytes(64))))
w('tlsClient', 'scriptedResumed', b'\x00\x20' + chunk(rec(22, sh(0x8D)) + rec(20, b'\x01') + rec(22, bytes(64))))
w('tlsClient', 'scriptedAlert', b'\x00\x00' + chunk(rec(21, b'\x02\x28')))
w('tlsClient', 'serverPsk', b'\x01\x10')
w('tlsClient', 'serverEccGcm', b'\x01\x13' + chunk(b'') + chunk(bytes([0]) + le16(20) + b'\x01'))
w('tlsClient', 'serverPskCut', b'\x01\x02' + chunk(bytes([1]) + le16(30)))
w('tlsClient', 'sessionPskCbc', b'\x02\x10' + chunk(b'\x01hello') + chunk(b'\x03\x01\x02\x03') + chunk(b'\x02' + le16(7) + b'\x01abc') + chunk(b'\x00' + rec(23, bytes(64))) + chunk(b'\x04' + rec(21, b'\x01\x00')) + chunk(b'\x05'))
w('tlsClient', 'sessionPskGcm', b'\x02\x02' + chunk(b'\x01hello') + chunk(b'\x02' + le16(3) + b'\x10abc') + chunk(b'\x04' + rec(23, bytes(40))))
w('tlsClient', 'sessionEccCbc', b'\x02\x01' + chunk(b'\x01' + bytes(100)) + chunk(b'\x03\x01\x02'))
w('tlsClient', 'sessionEccGcm', b'\x02\x13' + chunk(b'\x01\x00\x00') + chunk(b'\x05'))

# ---- tlsServer: [settings] chunks {kind; bytes}
ch = rec(22, hs(1, bytes([3, 3]) + rnd + bytes([7]) + sid + struct.pack('>H', 12) + b''.join(struct.pack('>H', s) for s in (0xC005, 0xC02E, 0x3D, 0x8D, 0xA8, 0xA9)) + b'\0'))
w('tlsServer', 'clientHelloPsk', b'\x00' + chunk(b'\x00' + b'\x44\0\0\0' + ch) + chunk(b'\x00' + b'\x44\0\0\0' + rec(22, bytes(40))))
w('tlsServer', 'sessionPsk', b'\x10' + chunk(b'\x03') + chunk(b'\x04cmd') + chunk(b'\x02reply') + chunk(b'\x06' + le16(9) + b'\x01cmd') + chunk(b'\x03') + chunk(b'\x01' + rec(23, bytes(48))) + chunk(b'\x05'))
w('tlsServer', 'sessionEcc', b'\x03' + chunk(b'\x03') + chunk(b'\x04abc') + chunk(b'\x01' + rec(21, b'\x01\x00')))
w('tlsServer', 'resumeGcm', b'\x0A' + chunk(b'\x03') + chunk(b'\x03') + chunk(b'\x04x'))
w('tlsServer', 'notInSession', b'\x20' + chunk(b'\x01' + rec(23, b'abc')) + chunk(b'\x02abc'))

# ---- matcherReplies: [which][nonce size][secure nonce size] [tuids chunk] replies
stats = bytearray(60); stats[2] = 100
w('matcherReplies', 'enrol', b'\x01\x04\x00' + chunk(st() + le32(1) + b'NNNN') + chunk(st() + bytes(16) + le32(60) + bytes(60)) + chunk(st() + bytes([7]) * 16 + le32(60) + bytes(stats)) + chunk(st()))
w('matcherReplies', 'enrolRejected', b'\x01\x00\x00' + chunk(st() + le32(0)) + chunk(st(0x509)) + chunk(st() + bytes(16) + le32(52) + bytes(60)) + chunk(st(0x401)))
tv = lambda tag, v: le16(tag) + le32(len(v)) + bytes(v)
tuid = bytes([7]) * 16
payload = tv(0, tuid) + tv(1, b'alice\0') + tv(2, le32(1)) + tv(3, b'extra')
mstats = le32(55) + bytes(32)
w('matcherReplies', 'identifyAll', b'\x02\x00\x08' + chunk(st() + tuid + le32(36) + le32(3) + le32(len(payload)) + mstats + b'XYZ' + payload))
w('matcherReplies', 'identifyList', b'\x04\x00\x00' + chunk(tuid + bytes([8]) * 16) + chunk(st() + tuid + le32(36) + le32(0) + le32(len(payload)) + mstats + payload))
w('matcherReplies', 'identifyNoMatch', b'\x06\x00\x00' + chunk(tuid) + chunk(st() + bytes(16) + le32(36) + le32(0) + le32(0) + bytes(36)) + chunk(st(0x509)))

# ---- flashStore: [mode] body (mode 1: digest appended)
def sec(name, data): return le16(len(name)) + name + le32(len(data)) + bytes(data)
body = b'ZVSFLASH' + le32(1) + le32(2) + sec(b'state', bytes(16)) + sec(b'version', bytes(36))
w('flashStore', 'twoSections', b'\x01' + body)
w('flashStore', 'empty', b'\x01' + b'ZVSFLASH' + le32(1) + le32(0))
iotas = le16(4) + le16(9) + b'abcd'
part = bytes([1, 1]) + le16(1) + le32(0) + le32(8) + bytes(8)
w('flashStore', 'state', b'\x01' + b'ZVSFLASH' + le32(1) + le32(4) + sec(b'iota', iotas) + sec(b'key.psk', bytes(64)) + sec(b'partition.1', part) + sec(b'state', bytes([3, 1]) + bytes(14)))
w('flashStore', 'badDigest', b'\x00' + body + bytes(32))

# ---- scenarioScript: text
w('scenarioScript', 'everyStep', b'''# every step once
wait acquire
wait command 0x93
delay 20
touch finger=2 quality=60 hold=10
lift
gesture swipe-left
status 130 0x5B6 count=2
delay-reply any 5
truncate 1 10 layer=wire
corrupt 0x87 offset=4 xor=0x10 count=1 layer=plain
hold 128 until=release
release
clear-faults
reset
unplug
plug
product B
boot-loader on
legacy-events off
iota-chunk 64
''')
w('scenarioScript', 'badLine', b'touch finger=\nstatus x y\n')
