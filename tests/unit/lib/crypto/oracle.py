#!/usr/bin/env python3
"""Reference outputs for the crypto library's tests, from Python's own
implementations. Reads requests from the file named on the command line, one
per line, and prints one hex result per line:

  blake2s OUTLEN KEYHEX DATAHEX   -> hashlib.blake2s digest ("-" for no key
                                     or no data)
  chacha20 KEYHEX NONCEHEX COUNTER NBLOCKS
                                  -> the keystream of NBLOCKS blocks from the
                                     32-bit block counter COUNTER (the
                                     cryptography package's ChaCha20, whose
                                     16-byte nonce is the counter in little-
                                     endian order and the 12-byte nonce)
  aes-enc KEYHEX DATAHEX          -> AES-ECB encryption of whole blocks
  aes-dec KEYHEX DATAHEX          -> AES-ECB decryption of whole blocks
  arc4 KEYHEX DATAHEX             -> ARC4 of the data under the key
  gf128 ORDER AHEX BHEX           -> the product of two GF(2^128) elements
                                     stored in ORDER (lle, bbe or ble), by a
                                     plain polynomial multiply and reduction
  sha1 DATAHEX                    -> hashlib.sha1 digest
"""
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


POLY = (1 << 128) | 0x87


def gf_mul(x, y):
    """x * y modulo x^128 + x^7 + x^2 + x + 1, bit i the coefficient of x^i."""
    r = 0
    for i in range(128):
        if (y >> i) & 1:
            r ^= x << i
    for i in range(254, 127, -1):
        if (r >> i) & 1:
            r ^= POLY << (i - 128)
    return r


def reflect128(v):
    return int(format(v, "0128b")[::-1], 2)


def gf_load(order, b):
    if order == "bbe":
        return int.from_bytes(b, "big")
    if order == "ble":
        return int.from_bytes(b, "little")
    if order == "lle":
        return reflect128(int.from_bytes(b, "big"))
    raise SystemExit("unknown order " + order)


def gf_store(order, v):
    if order == "bbe":
        return v.to_bytes(16, "big")
    if order == "ble":
        return v.to_bytes(16, "little")
    return reflect128(v).to_bytes(16, "big")


def ecb(key, data, decrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def main():
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "blake2s":
                h = hashlib.blake2s(unhex(w[3]), digest_size=int(w[1]), key=unhex(w[2]))
                out.append(h.hexdigest())
            elif w[0] == "chacha20":
                key, nonce = unhex(w[1]), unhex(w[2])
                counter, nblocks = int(w[3]), int(w[4])
                full = counter.to_bytes(4, "little") + nonce
                enc = Cipher(algorithms.ChaCha20(key, full), mode=None).encryptor()
                out.append(enc.update(bytes(64 * nblocks)).hex())
            elif w[0] in ("aes-enc", "aes-dec"):
                out.append(ecb(unhex(w[1]), unhex(w[2]), w[0] == "aes-dec").hex())
            elif w[0] == "arc4":
                enc = Cipher(algorithms.ARC4(unhex(w[1])), mode=None).encryptor()
                out.append(enc.update(unhex(w[2])).hex())
            elif w[0] == "gf128":
                order = w[1]
                v = gf_mul(gf_load(order, unhex(w[2])), gf_load(order, unhex(w[3])))
                out.append(gf_store(order, v).hex())
            elif w[0] == "sha1":
                out.append(hashlib.sha1(unhex(w[1])).hexdigest())
            else:
                raise SystemExit("unknown request " + w[0])
    print("\n".join(out))


main()
