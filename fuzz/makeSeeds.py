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

# ---- scenarioScript: [0] text, or [1][u16 script length][script] then the host's frames as chunks
everyStep = b'''# every step once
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
'''
w('scenarioScript', 'everyStep', b'\x00' + everyStep)
w('scenarioScript', 'badLine', b'\x00touch finger=\nstatus x y\n')
def run(script, *frames): return b'\x01' + le16(len(script)) + script + b''.join(chunk(f) for f in frames)
acq = bytes.fromhex('80' '11000000' '00000000' '01000008' '00010000')
w('scenarioScript', 'runCapture', run(b'wait acquire\ntouch finger=2 quality=70\nwait command 0x81\nlift\n', b'\x01', acq, b'\x7f' + bytes(8), b'\x81'))
w('scenarioScript', 'runFaults', run(b'status 1 0x0404\ntruncate 1 3\ncorrupt 1 offset=40 value=0x44\nhold 1 until=release\nrelease\ndelay-reply any 100 skip=1\n', b'\x01', b'\x01', b'\x01', b'\x01'))
w('scenarioScript', 'runDevice', run(b'product B\nboot-loader on\nreset\ndelay 1\nunplug\nplug\ngesture tap\niota-chunk 4\nenrol-touches 1\n', b'\x01', b'\x05\x01'))
w('scenarioScript', 'runBadScript', run(b'touch quality=101\n', b'\x01'))

# ---- tagVal: the blob (hand-made seeds beside these)
w('tagVal', 'duplicateTags.bin', tv(5, b'\x01\x02') + tv(9, b'') + tv(5, b'\x03\x04\x05\x06\x07') + tv(7, le32(258)))

# ---- registryHive: [control] text (bit 0 the file loader, bit 1 beyond the size cap, bits 2-7 padding)
sample = (b'; zelEngTest registry hive 1\n[SOFTWARE]\n[SOFTWARE\\Brel]\nuseWbf=dword:01000000\n'
          b'[SOFTWARE\\Brel\\Security]\nPairingData=binary:00010203ff\n@=sz:6100\n')
escaped = b'; zelEngTest registry hive 1\n[Odd%5Dname]\nval%3Dx=binary:\n'
w('registryHive', 'sample.hive', b'\x00' + sample)
w('registryHive', 'escaped.hive', b'\x00' + escaped)
w('registryHive', 'loadSample.hive', b'\x01' + sample)
w('registryHive', 'loadPadded.hive', bytes([1 | 5 << 2]) + sample.replace(b'\n', b'\r\n'))
w('registryHive', 'loadOversize.hive', b'\x03' + sample)
w('registryHive', 'loadDamaged.hive', b'\x01' + sample + b'[SOFTWARE]\n')
w('registryHive', 'loadProbeKey.hive', b'\x01' + escaped + b'[zelfuzz]\n[ZELFUZZ\\Probe]\nMark=dword:00000000\n')

# ---- secureData: [which] bytes; which 4: [4][clear part][changed byte] payload
w('secureData', 'unprotect.bin', b'\x03' + b'zdp\x01' + bytes(12) + b'abc' + bytes(16))
w('secureData', 'roundTrip.bin', b'\x04\x03\x11' + b'pairing data payload')
w('secureData', 'roundTripClear.bin', b'\x04\x20\x00' + bytes(range(32)))

# ---- flashStore file load: [mode] as above, bit 1 through a file, bit 2 beyond the size cap
w('flashStore', 'fileState', b'\x03' + b'ZVSFLASH' + le32(1) + le32(4) + sec(b'iota', iotas) + sec(b'key.psk', bytes(64)) + sec(b'partition.1', part) + sec(b'state', bytes([3, 1]) + bytes(14)))
w('flashStore', 'fileBadDigest', b'\x02' + body + bytes(32))
w('flashStore', 'fileOversize', b'\x07' + body)

# ---- storedSensorData: [flags: bit 0 certificates; bits 1-3 form] rest
w('storedSensorData', 'pskPairing', b'\x02')
w('storedSensorData', 'eccPairing', b'\x03')
w('storedSensorData', 'pskIdentityLong', b'\x02' + edit(2, 10, bytes(300)))
w('storedSensorData', 'eccKeyShort', b'\x03' + edit(1, 6 + 31))
w('storedSensorData', 'eccParamsBits', b'\x03' + edit(0, 6 + 32 + 6 + 400 + 6 + 4, b'\x01'))
w('storedSensorData', 'pskDuplicateTag', b'\x02' + edit(2, 0, tv(5, bytes(63))))
w('storedSensorData', 'keptAsIs', b'\x00' + bytes([1, 0, 0, 0]) + le32(0) + le32(2) + le32(48) + bytes(80))
w('storedSensorData', 'containerWrapped', b'\x04' + tv(5, bytes(64)) + tv(6, bytes(32)))
w('storedSensorData', 'calibrationKept', b'\x06' + bytes([1, 0, 0, 0]) + bytes(40))
w('storedSensorData', 'calibrationWrapped', b'\x08' + b'calibration')

# ---- automationFile: [n][n reads: mod 6 key, menu key, number, line (size by / 6), user name, payload] file
def auto(reads, text): return bytes([len(reads)]) + bytes(reads) + text
w('automationFile', 'menus', auto([1, 1, 2, 4, 5, 0], b'1\n\n\n2\n42\n  alice  \nsome payload\nab\n'))
w('automationFile', 'crlf', auto([0, 2, 3 + 6 * 3, 4], b'1\r\n100\r\nline\r\n\t\r\n'))
w('automationFile', 'limits', auto([4, 4, 2, 2, 5, 3 + 6 * 1], b'x' * 19 + b'\n' + b'y' * 20 + b'\n1000\n-5\n' + b'p' * 1100 + b'\nzz'))
w('automationFile', 'noNewline', auto([2, 1], b'7'))
