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
"""
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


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
            else:
                raise SystemExit("unknown request " + w[0])
    print("\n".join(out))


main()
