#!/usr/bin/env python3
"""Independent model of the handshake digest, for known-answer vectors.

It shares no code with the library: RFC 1321 MD5 with big-endian message
words, a length field that counts message + pad bytes (stored little-endian,
then byte-reversed with its word), and big-endian output words. It checks
itself against the published worked examples, then prints the responses
(digest of challenge XOR key) pasted into tests/transport/handshake_test.cpp
and tests/netpath/mover.h. Run: python3 tests/protocol/digest_model.py
"""
import math, struct, sys

S = [7,12,17,22]*4 + [5,9,14,20]*4 + [4,11,16,23]*4 + [6,10,15,21]*4
K = [int(abs(math.sin(i+1)) * 2**32) & 0xffffffff for i in range(64)]
def rotl(x, c): return ((x << c) | (x >> (32-c))) & 0xffffffff

def transform(state, block):
    M = list(struct.unpack('>16I', block))        # big-endian words
    a, b, c, d = state
    for i in range(64):
        if i < 16: f = (b & c) | (~b & d); g = i
        elif i < 32: f = (d & b) | (~d & c); g = (5*i+1) % 16
        elif i < 48: f = b ^ c ^ d; g = (3*i+5) % 16
        else: f = c ^ (b | (~d & 0xffffffff)); g = (7*i) % 16
        f &= 0xffffffff
        a, d, c, b = d, c, b, (b + rotl((a + f + K[i] + M[g]) & 0xffffffff, S[i])) & 0xffffffff
    return [(x+y) & 0xffffffff for x, y in zip(state, [a,b,c,d])]

def digest(msg):
    state = [0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476]
    data = bytes(msg) + b'\x80'
    while len(data) % 64 != 56: data += b'\x00'
    L = len(data) * 8                               # message + pad bytes
    data += struct.pack('<Q', L)
    for off in range(0, len(data), 64):
        state = transform(state, data[off:off+64])
    return struct.pack('>4I', *state)

KEY = bytes.fromhex('3D9A0F62C4E1578BA2D06E39F1C4B75E')
def response(ch): return digest(bytes(c ^ k for c, k in zip(ch, KEY)))

checks = {b'': 'b629e188df691e1a031f1a5e63d8a99c', b'abc': '69416e23bd22834e6a69d514bd82fdcb',
          bytes(16): '28e01705cabea137279a5a3a5978f861', bytes(range(16)): '4e9d84322ae3e91ccc2bc65882816e74',
          b'a'*55: 'e224862c24782be6be33b29b5965f306', b'a'*56: '3574e036582f3cb4fc6185b31b6a0259',
          b'a'*64: 'd33c7039f6e4859a41599c67ff5b5af1'}
for m, want in checks.items():
    assert digest(m).hex() == want, (m, digest(m).hex(), want)
print("worked examples ok")
def c_array(b): return '{' + ', '.join(f'0x{x:02x}' for x in b) + '}'
for c in range(4):
    ch = bytes((c*31 + i*17 + 5) & 0xff for i in range(16))
    print('mover', c, c_array(ch), c_array(response(ch)))
for name, ch in [('zero', bytes(16)), ('ff', bytes([0xff]*16)), ('seq', bytes(range(16))), ('key', KEY)]:
    print(name, c_array(ch), c_array(response(ch)))
