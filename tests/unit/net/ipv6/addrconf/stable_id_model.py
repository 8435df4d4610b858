#!/usr/bin/python3
# The stable interface identifier (RFC 7217) as address configuration makes
# it: one SHA-1 compression, from the standard initial state, of a 64-byte
# block holding the secret, the /64 prefix, the hardware address and the DAD
# counter; the first two state words are the identifier. Prints the rows of
# auto_test.cpp's stable-identifier table.
import struct

def rol(x, n):
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF

def sha1_compress(block):
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    w = list(struct.unpack(">16I", block))
    for t in range(16, 80):
        w.append(rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1))
    a, b, c, d, e = h
    for t in range(80):
        if t < 20:
            f, k = (b & c) | (~b & d), 0x5A827999
        elif t < 40:
            f, k = b ^ c ^ d, 0x6ED9EBA1
        elif t < 60:
            f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
        else:
            f, k = b ^ c ^ d, 0xCA62C1D6
        a, b, c, d, e = (rol(a, 5) + (f & 0xFFFFFFFF) + e + k + w[t]) & 0xFFFFFFFF, a, rol(b, 30), c, d
    return [(x + y) & 0xFFFFFFFF for x, y in zip(h, [a, b, c, d, e])]

def stable_id(secret, prefix, hwaddr, dad_count):
    block = bytearray(64)
    block[0:16] = secret
    block[16:24] = prefix
    block[24:24 + len(hwaddr)] = hwaddr
    block[56] = dad_count
    s = sha1_compress(bytes(block))
    return "%08x%08x" % (s[0], s[1])

if __name__ == "__main__":
    secret = bytes(range(0x10, 0x20))
    mac = bytes.fromhex("001122334455")
    for prefix, count in [("fe80000000000000", 0), ("20010db800010000", 0), ("20010db800010000", 1)]:
        print(prefix, count, stable_id(secret, bytes.fromhex(prefix), mac, count))
