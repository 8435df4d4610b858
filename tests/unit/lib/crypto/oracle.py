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
  gcm KEY NONCE AAD PT TAGLEN     -> AESGCM ciphertext and the first TAGLEN
                                     bytes of the tag
  ccm KEY NONCE AAD PT TAGLEN     -> AESCCM ciphertext and tag
  ctr KEY IV DATA                 -> AES-CTR from the 16-byte counter IV
  cbcmac KEY DATA                 -> CBC-MAC over AES-ECB: a last partial
                                     block zero-padded, no data the zero block
  ghash H DATA                    -> GHASH of the data (zero-padded to whole
                                     blocks) under H, by the GF(2^128)
                                     multiply of SP 800-38D
  authenc AUTHKEY ENCKEY IV AAD PT
                                  -> ctr(aes) ciphertext and the cbcmac(aes)
                                     tag over AAD | ciphertext
  authencesn AUTHKEY ENCKEY IV AAD PT
                                  -> the same with the tag over SPI (AAD
                                     bytes 0-3) | AAD bytes 8 on |
                                     ciphertext | AAD bytes 4-7
"""
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM, AESGCM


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


def aes_ctr(key, iv, data):
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def cbcmac(key, data):
    x = bytes(16)
    for at in range(0, len(data), 16):
        block = data[at:at + 16].ljust(16, b"\0")
        x = ecb(key, bytes(a ^ b for a, b in zip(x, block)), False)
    return x


def ghash(h, data):
    hv = gf_load("lle", h)
    y = 0
    for at in range(0, len(data), 16):
        y = gf_mul(y ^ gf_load("lle", data[at:at + 16].ljust(16, b"\0")), hv)
    return gf_store("lle", y)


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
            elif w[0] == "gcm":
                key, nonce, aad, pt = (unhex(x) for x in w[1:5])
                ct = AESGCM(key).encrypt(nonce, pt, aad)
                out.append((ct[:len(pt)] + ct[len(pt):len(pt) + int(w[5])]).hex())
            elif w[0] == "ccm":
                key, nonce, aad, pt = (unhex(x) for x in w[1:5])
                out.append(AESCCM(key, tag_length=int(w[5])).encrypt(nonce, pt, aad).hex())
            elif w[0] == "ctr":
                out.append(aes_ctr(unhex(w[1]), unhex(w[2]), unhex(w[3])).hex())
            elif w[0] == "cbcmac":
                out.append(cbcmac(unhex(w[1]), unhex(w[2])).hex())
            elif w[0] == "ghash":
                out.append(ghash(unhex(w[1]), unhex(w[2])).hex())
            elif w[0] in ("authenc", "authencesn"):
                akey, ekey, iv, aad, pt = (unhex(x) for x in w[1:6])
                ct = aes_ctr(ekey, iv, pt)
                if w[0] == "authenc":
                    mac = cbcmac(akey, aad + ct)
                else:
                    mac = cbcmac(akey, aad[0:4] + aad[8:] + ct + aad[4:8])
                out.append((ct + mac).hex())
            elif w[0] == "sha1":
                out.append(hashlib.sha1(unhex(w[1])).hexdigest())
            else:
                raise SystemExit("unknown request " + w[0])
    print("\n".join(out))


if __name__ == "__main__":
    main()
