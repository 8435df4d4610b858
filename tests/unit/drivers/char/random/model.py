#!/usr/bin/env python3
"""A model of the random generator's output from a known start, for
output_test.cpp. Reads one scenario from the file named on the command line:

  cycles WORD          the cycle counter's value (constant during the run)
  arch WORD...         words the architecture's seed source gives, one per
                       extraction word asked, before the cycle counter
  trust N              whether the boot loader's seed is credited
  seed HEX             add_bootloader_randomness of these bytes
  reseed               crng_reseed
  get N                get_random_bytes of N bytes: prints them in hex

The pool is BLAKE2s-256; extraction hashes a 36-byte block (eight words from
the seed source while it has any, else the cycle counter, and a counter,
little-endian as the host stores them) keyed
with the pool's digest, and re-keys the pool; keys expand by ChaCha20 blocks
with a zero counter and nonce, the first 32 bytes replacing the key.
"""
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms


def keystream(key, n):
    enc = Cipher(algorithms.ChaCha20(key, bytes(16)), mode=None).encryptor()
    return enc.update(bytes(n))


class Generator:
    def __init__(self):
        self.pool = hashlib.blake2s(digest_size=32)
        self.bits = 0
        self.state = "empty"
        self.base = None
        self.generation = 0
        self.cpu = None
        self.cpu_generation = 0xFFFFFFFF
        self.cycles = 0
        self.arch = []
        self.trust = True

    def extract(self):
        words = b"".join((self.arch.pop(0) if self.arch else self.cycles).to_bytes(4, "little") for _ in range(8))
        seed = self.pool.digest()
        next_key = hashlib.blake2s(words + (0).to_bytes(4, "little"), key=seed).digest()
        self.pool = hashlib.blake2s(digest_size=32, key=next_key)
        return hashlib.blake2s(words + (1).to_bytes(4, "little"), key=seed).digest()

    def reseed(self):
        self.base = self.extract()
        self.generation += 1
        self.state = "ready"

    def credit(self, bits):
        if self.state == "ready" or not bits:
            return
        old = self.bits
        self.bits = min(256, old + min(bits, 256))
        if old < 256 <= self.bits:
            self.reseed()
        elif old < 128 <= self.bits and self.state == "empty":
            self.base = self.extract()
            self.state = "early"

    def erase(self, key, n):
        block = keystream(key, 64)
        return block[:32], block[32:32 + n]

    def get(self, n):
        if self.state != "ready":
            if self.state == "empty":
                self.base = self.extract()
            key = self.base
            self.base, _ = self.erase(key, 0)
        else:
            if self.cpu_generation != self.generation:
                self.base, self.cpu = self.erase(self.base, 32)
                self.cpu_generation = self.generation
            key = self.cpu
            self.cpu, _ = self.erase(key, 0)
        return keystream(key, 32 + n)[32:]


def main():
    g = Generator()
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "cycles":
                g.cycles = int(w[1])
            elif w[0] == "arch":
                g.arch = [int(x) for x in w[1:]]
            elif w[0] == "trust":
                g.trust = w[1] == "1"
            elif w[0] == "seed":
                data = bytes.fromhex(w[1])
                g.pool.update(data)
                if g.trust:
                    g.credit(8 * len(data))
            elif w[0] == "reseed":
                g.reseed()
            elif w[0] == "get":
                out.append(g.get(int(w[1])).hex())
    print("\n".join(out))


main()
