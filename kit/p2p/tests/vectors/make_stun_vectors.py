#!/usr/bin/python3
"""Known-answer STUN messages for stun_message_test.cc, built independently of the C++ code
with Python's hmac/hashlib/zlib. Prints C++ initializers; paste into stun_vectors.inc.
With a folder named (tests/fuzz/corpus/stun_message_fuzzer), also writes the messages there as
fuzz seeds, with two at the 16-bit length's limit."""
import hashlib
import hmac
import ipaddress
import os
import struct
import sys
import zlib

COOKIE = 0x2112A442
TXID = bytes(range(1, 13))


def attr(t, v):
    pad = (4 - len(v) % 4) % 4
    return struct.pack('!HH', t, len(v)) + v + b'\0' * pad


def xor_addr(ip, port):
    addr = ipaddress.ip_address(ip)
    raw = addr.packed
    pad = struct.pack('!I', COOKIE) + TXID
    x = bytes(a ^ b for a, b in zip(raw, pad))
    fam = 1 if addr.version == 4 else 2
    return struct.pack('!BBH', 0, fam, port ^ (COOKIE >> 16)) + x


def message(mtype, attrs, key=None, fingerprint=True):
    body = b''.join(attrs)
    if key is not None:
        head = struct.pack('!HHI', mtype, len(body) + 24, COOKIE) + TXID
        mac = hmac.new(key, head + body, hashlib.sha1).digest()
        body += attr(0x0008, mac)
    if fingerprint:
        head = struct.pack('!HHI', mtype, len(body) + 8, COOKIE) + TXID
        crc = (zlib.crc32(head + body) & 0xFFFFFFFF) ^ 0x5354554E
        body += attr(0x8028, struct.pack('!I', crc))
    return struct.pack('!HHI', mtype, len(body), COOKIE) + TXID + body


def emit(name, data):
    print('const std::vector<uint8_t> %s = {' % name)
    for i in range(0, len(data), 12):
        print('    ' + ', '.join('0x%02x' % b for b in data[i:i + 12]) + ',')
    print('};')


# An ICE check: short-term key is the remote password.
check = message(0x0001, [
    attr(0x0006, b'rmt1:loc1'),
    attr(0x0024, struct.pack('!I', 0x6E7F1EFF)),
    attr(0x802A, struct.pack('!Q', 0x0102030405060708)),
    attr(0x0025, b''),
    attr(0xC001, struct.pack('!I', 7)),
], key=b'abcdefghijklmnopqrstuvwx')
emit('kIceCheck', check)

# A success response with an IPv6 XOR-MAPPED-ADDRESS.
resp = message(0x0101, [attr(0x0020, xor_addr('2001:db8::1234', 50000))],
               key=b'abcdefghijklmnopqrstuvwx')
emit('kIceResponseV6', resp)

# A TURN Allocate with the long-term key MD5("user:realm:pass").
lt_key = hashlib.md5(b'alice:sonorix.test:s3cret').digest()
alloc = message(0x0003, [
    attr(0x0019, bytes([17, 0, 0, 0])),
    attr(0x0006, b'alice'),
    attr(0x0014, b'sonorix.test'),
    attr(0x0015, b'nonce-0123'),
], key=lt_key)
emit('kAllocate', alloc)
print('// MD5("alice:sonorix.test:s3cret") = %s' % lt_key.hex())

# A 487 error response.
err = message(0x0111, [attr(0x0009, bytes([0, 0, 4, 87]) + b'Role Conflict')],
              key=b'abcdefghijklmnopqrstuvwx')
emit('kRoleConflict', err)

if len(sys.argv) > 1:
    seeds = {'kIceCheck': check, 'kIceResponseV6': resp, 'kAllocate': alloc, 'kRoleConflict': err}
    # A Send indication whose 65504-byte body, written again with integrity and fingerprint,
    # would pass 65535; and a signed request of the largest body the length carries.
    peer = attr(0x0012, xor_addr('192.0.2.1', 3478))
    seeds['send_indication_body_65504'] = message(
        0x0016, [peer, attr(0x0013, bytes(65504 - len(peer) - 4))], fingerprint=False)
    seeds['binding_request_body_65532'] = message(
        0x0001, [attr(0x0013, bytes(65532 - 4 - 24 - 8))], key=b'password')
    for name, data in seeds.items():
        with open(os.path.join(sys.argv[1], name), 'wb') as f:
            f.write(data)
