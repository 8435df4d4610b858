#!/usr/bin/env python3
"""Reference points for the elliptic-curve tests, from the cryptography
package (and hashlib for Ed25519 seeds). Reads requests from the file named
on the command line, prints one line per request, numbers in hexadecimal:

  x25519 KEYHEX [PEERHEX]  -> SCALAR U: the clamped scalar of the 32-byte
                              private key and the u-coordinate of its public
                              key (or of the exchange with the peer's public
                              key, whose u is printed first)
  x448 KEYHEX [PEERHEX]    -> the same for X448 (56-byte keys)
  p256 K, p384 K           -> X Y of K times the base point
  ed25519 SEEDHEX          -> SCALAR PUBHEX: the clamped scalar from the
                              seed's SHA-512 and the package's public key
"""
import hashlib
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, x448, x25519

RAW = serialization.Encoding.Raw
RAWPUB = serialization.PublicFormat.Raw


def le(b):
    return int.from_bytes(b, "little")


def main():
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            op = w[0]
            if op in ("x25519", "x448"):
                mod = x25519 if op == "x25519" else x448
                cls = mod.X25519PrivateKey if op == "x25519" else mod.X448PrivateKey
                pub_cls = mod.X25519PublicKey if op == "x25519" else mod.X448PublicKey
                k = bytearray(bytes.fromhex(w[1]))
                key = cls.from_private_bytes(bytes(k))
                if op == "x25519":
                    k[0] &= 248
                    k[31] &= 127
                    k[31] |= 64
                else:
                    k[0] &= 252
                    k[55] |= 128
                if len(w) > 2:
                    peer = bytes.fromhex(w[2])
                    u = le(peer)
                    if op == "x25519":
                        u &= (1 << 255) - 1
                    shared = key.exchange(pub_cls.from_public_bytes(peer))
                    out.append("%x %x %x" % (le(k), u, le(shared)))
                else:
                    pub = key.public_key().public_bytes(RAW, RAWPUB)
                    out.append("%x %x" % (le(k), le(pub)))
            elif op in ("p256", "p384"):
                curve = ec.SECP256R1() if op == "p256" else ec.SECP384R1()
                n = ec.derive_private_key(int(w[1], 16), curve).public_key().public_numbers()
                out.append("%x %x" % (n.x, n.y))
            elif op == "ed25519":
                seed = bytes.fromhex(w[1])
                h = bytearray(hashlib.sha512(seed).digest()[:32])
                h[0] &= 248
                h[31] &= 127
                h[31] |= 64
                pub = ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(RAW, RAWPUB)
                out.append("%x %s" % (le(h), pub.hex()))
            elif op == "ed448":
                seed = bytes.fromhex(w[1])
                h = bytearray(hashlib.shake_256(seed).digest(114)[:57])
                h[0] &= 252
                h[55] |= 128
                h[56] = 0
                pub = ed448.Ed448PrivateKey.from_private_bytes(seed).public_key().public_bytes(RAW, RAWPUB)
                out.append("%x %s" % (le(h), pub.hex()))
            else:
                raise SystemExit("unknown request " + op)
    print("\n".join(out))


main()
