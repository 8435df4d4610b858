#!/usr/bin/env python3
"""RSA keys and answers made by the cryptography package and Python's own
integers, for the "rsa" and "pkcs1pad" tests. One case per line, all
values in hexadecimal:

  key BITS PUBLIC-DER PRIVATE-DER        PKCS#1 encodings of a key
  raw BITS M C                           C = M^e mod n of that key
  eme BITS MESSAGE CIPHERTEXT            the package's PKCS#1 v1.5 encryption
  sig BITS HASH DIGEST SIGNATURE         the package's PKCS#1 v1.5 signature
                                         (HASH "-": a bare digest value)

With the argument "decrypt" it reads lines "PRIVATE-DER CIPHERTEXT" and
prints for each the message the package decrypts (or "-" when empty).
"""
import hashlib
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib", "asn1"))

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils  # noqa: E402

import rsa_keys  # noqa: E402


def der(tag, body):
    n = len(body)
    length = bytes([n]) if n < 0x80 else bytes([0x81, n])
    return bytes([tag]) + length + body


def oid(arcs):
    out = bytes([40 * arcs[0] + arcs[1]])
    for a in arcs[2:]:
        enc = [a & 0x7F]
        a >>= 7
        while a:
            enc.insert(0, 0x80 | (a & 0x7F))
            a >>= 7
        out += bytes(enc)
    return out


def decrypt():
    for line in sys.stdin:
        priv, ct = line.split()
        try:
            key = serialization.load_der_private_key(bytes.fromhex(priv), password=None,
                                                     unsafe_skip_rsa_key_validation=True)
        except TypeError:  # releases without the keyword check the key anyway
            key = serialization.load_der_private_key(bytes.fromhex(priv), password=None)
        msg = key.decrypt(bytes.fromhex(ct), padding.PKCS1v15())
        print(msg.hex() or "-")


def main():
    rng = random.Random(41128)
    for bits in (512, 1024, 2048):
        key = rsa.generate_private_key(public_exponent=65537, key_size=bits) if bits >= 1024 \
            else rsa_keys.small_key(bits, rng)
        pn = key.private_numbers()
        n, e = pn.public_numbers.n, pn.public_numbers.e
        pub = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
        priv = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                                 serialization.NoEncryption())
        print("key", bits, pub.hex(), priv.hex())
        k = (n.bit_length() + 7) // 8
        for m in (0, 1, 2, n - 1, rng.randrange(n), rng.randrange(n), rng.randrange(1 << (bits // 2))):
            print("raw", bits, "%x" % m, "%x" % pow(m, e, n))
        for size in (0, 1, 17, k - 11):
            msg = bytes(rng.randrange(256) for _ in range(size))
            ct = key.public_key().encrypt(msg, padding.PKCS1v15())
            print("eme", bits, msg.hex() or "-", ct.hex())
        table = (("sha256", hashes.SHA256()), ("sha1", hashes.SHA1()))
        if bits == 2048:
            table += (("md5", hashes.MD5()), ("sha384", hashes.SHA384()), ("sha512", hashes.SHA512()),
                      ("sha224", hashes.SHA224()))
        for name, algo in table:
            digest = hashlib.new(name, bytes([bits & 0xff]) * 3).digest()
            sig = key.sign(digest, padding.PKCS1v15(), utils.Prehashed(algo))
            print("sig", bits, name, digest.hex(), sig.hex())
        if bits == 2048:
            # RIPEMD-160, which the package does not sign with: the
            # DigestInfo DER-encoded here from its object identifier.
            digest = bytes(range(20))
            info = der(0x30, der(0x30, der(0x06, oid((1, 3, 36, 3, 2, 1))) + der(0x05, b"")) + der(0x04, digest))
            block = b"\x00\x01" + b"\xff" * (k - 3 - len(info)) + b"\x00" + info
            print("sig", bits, "rmd160", digest.hex(), "%0*x" % (2 * k, pow(int.from_bytes(block, "big"), pn.d, n)))
        # A bare value without a DigestInfo: the signature is m^d of the
        # EMSA block the test's own table computes.
        value = bytes(rng.randrange(256) for _ in range(20))
        block = b"\x00\x01" + b"\xff" * (k - 3 - len(value)) + b"\x00" + value
        print("sig", bits, "-", value.hex(), "%0*x" % (2 * k, pow(int.from_bytes(block, "big"), pn.d, n)))


if sys.argv[1:] == ["decrypt"]:
    decrypt()
else:
    main()
