#!/usr/bin/env python3
"""The data of the UBIFS benchmark and mkfs.ubifs's images of it: a 4 MiB
file of text-like lines (numbers and words from a seeded generator, which
LZO shrinks to about half), and an image of a tree holding only that file
for each of the compressors none and lzo, made for the NAND model's volume
(2048-byte pages, LEBs of 126976 bytes, at most 96 LEBs).

Usage: make_bench_image.py OUTDIR"""
import os
import random
import subprocess
import sys

out = sys.argv[1]
tree = os.path.join(out, "tree")
os.makedirs(tree, exist_ok=True)
SIZE = 4 * 1024 * 1024
rnd = random.Random(17)
words = ["flash", "erase", "block", "node", "index", "journal", "commit", "budget", "orvek", "page", "leaf", "tree"]
parts = []
total = 0
while total < SIZE:
    line = "%08x %s %d %s\n" % (rnd.getrandbits(32), rnd.choice(words), rnd.randrange(100000), rnd.choice(words))
    parts.append(line)
    total += len(line)
data = "".join(parts).encode()[:SIZE]
with open(os.path.join(tree, "data.bin"), "wb") as f:
    f.write(data)
for compr in ("none", "lzo"):
    subprocess.run(["mkfs.ubifs", "-y", "-r", tree, "-m", "2048", "-e", "126976", "-c", "96", "-x", compr,
                    "-o", os.path.join(out, compr + ".img")], check=True, stdout=subprocess.DEVNULL)
