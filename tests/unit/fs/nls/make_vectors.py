#!/usr/bin/env python3
"""Strings of random code points, encoded by Python's own codecs.

One line per string: the UTF-8 bytes, the UTF-16 little-endian bytes and
the UTF-16 big-endian bytes, each in hex, separated by spaces. The code
points cover every UTF-8 length and the supplementary planes (surrogate
pairs), never a surrogate itself or U+0000.
"""
import random
import sys

rng = random.Random(20261229)
ranges = [(0x1, 0x7F), (0x80, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF), (0x10000, 0x10FFFF)]
lines = []
for n in range(400):
    length = rng.randint(1, 24)
    cps = []
    for _ in range(length):
        lo, hi = rng.choice(ranges)
        cps.append(rng.randint(lo, hi))
    s = "".join(map(chr, cps))
    lines.append(" ".join([s.encode("utf-8").hex(), s.encode("utf-16-le").hex(), s.encode("utf-16-be").hex()]))
sys.stdout.write("\n".join(lines) + "\n")
