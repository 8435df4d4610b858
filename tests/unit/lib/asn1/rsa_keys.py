#!/usr/bin/env python3
"""PKCS#1 keys made by the cryptography package, for the BER decoder tests.
For each modulus size on the command line prints one line:

  BITS PUBLIC-DER PRIVATE-DER N E D P Q DP DQ QINV

all in hexadecimal (the numbers without a prefix). Sizes below the
package's generation limit get primes from a Miller-Rabin search here, and
the package still encodes the key.
"""
import random
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa


def is_probable_prime(n, rng):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for _ in range(40):
        x = pow(rng.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def small_key(bits, rng):
    e = 65537
    while True:
        ps = []
        while len(ps) < 2:
            c = rng.getrandbits(bits // 2) | (3 << (bits // 2 - 2)) | 1
            if is_probable_prime(c, rng) and (c - 1) % e:
                ps.append(c)
        p, q = ps
        n = p * q
        if n.bit_length() == bits and p != q:
            break
    d = pow(e, -1, (p - 1) * (q - 1))
    pub = rsa.RSAPublicNumbers(e, n)
    priv = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p), pub)
    try:
        return priv.private_key(unsafe_skip_rsa_key_validation=True)
    except TypeError:  # releases without the keyword check the key anyway
        return priv.private_key()


def main():
    rng = random.Random(1)
    for arg in sys.argv[1:]:
        bits = int(arg)
        if bits >= 1024:
            key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
        else:
            key = small_key(bits, rng)
        pn = key.private_numbers()
        pub = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
        priv = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                                 serialization.NoEncryption())
        nums = [pn.public_numbers.n, pn.public_numbers.e, pn.d, pn.p, pn.q, pn.dmp1, pn.dmq1, pn.iqmp]
        print(bits, pub.hex(), priv.hex(), " ".join("%x" % v for v in nums))


if __name__ == "__main__":
    main()
