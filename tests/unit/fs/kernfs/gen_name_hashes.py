#!/usr/bin/env python3
"""Names and namespace tags with the hash kernfs gives each: the hash starts
at the tag's 32-bit value; every byte c of the name makes it
(h + (c << 4) + (c >> 4)) * 11 modulo 2**32; the result is multiplied by
0x61C88647 modulo 2**32, bit 31 is cleared, 2 is added to 0 and 1, and
0x7fffffff becomes 0x7ffffffe.

Usage: gen_name_hashes.py SEED COUNT. One line per name: tag, hash (both
hex) and the name's bytes in hex ("-" for the empty name)."""
import random
import sys


def name_hash(name: bytes, ns: int) -> int:
    h = ns & 0xFFFFFFFF
    for c in name:
        h = ((h + (c << 4) + (c >> 4)) * 11) & 0xFFFFFFFF
    h = (h * 0x61C88647) & 0xFFFFFFFF
    h &= 0x7FFFFFFF
    if h < 2:
        h += 2
    if h >= 0x7FFFFFFF:
        h = 0x7FFFFFFE
    return h


def main() -> None:
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    cases = [(b"", 0), (b"a", 0), (b"uevent", 0)]
    while len(cases) < count:
        length = rng.choice([rng.randint(1, 8), rng.randint(9, 64), rng.randint(65, 255)])
        name = bytes(rng.randint(1, 255) for _ in range(length))
        ns = rng.choice([0, rng.getrandbits(32)])
        cases.append((name, ns))
    for name, ns in cases:
        print(f"{ns:08x} {name_hash(name, ns):08x} {name.hex() or '-'}")


if __name__ == "__main__":
    main()
