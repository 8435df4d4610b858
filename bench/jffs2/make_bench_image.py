#!/usr/bin/env python3
"""An 8 MiB JFFS2 image for the mount benchmark: a tree of about 7 MiB of
incompressible files in a few directories, made by mkfs.jffs2 (64 KiB erase
blocks, no compression) and summarised by sumtool, padded to 8 MiB."""
import os
import random
import subprocess
import sys

out = sys.argv[1]
tree = os.path.join(out, "tree")
subprocess.run(["rm", "-rf", out], check=True)
os.makedirs(tree)
rnd = random.Random(8)
total = 0
d = 0
while total < 7 * 1024 * 1024:
    sub = os.path.join(tree, "d%02d" % (d % 12))
    os.makedirs(sub, exist_ok=True)
    n = rnd.randrange(500, 60000)
    with open(os.path.join(sub, "f%04d" % d), "wb") as f:
        f.write(rnd.randbytes(n))
    total += n
    d += 1
plain = os.path.join(out, "plain.img")
subprocess.run(["mkfs.jffs2", "-b", "-e", "64KiB", "-m", "none", "-d", tree, "-o", plain], check=True)
summed = os.path.join(out, "sum.img.tmp")
subprocess.run(["sumtool", "-b", "-e", "64KiB", "-p", "-i", plain, "-o", summed], check=True)
with open(summed, "rb") as f:
    data = f.read()
size = 8 * 1024 * 1024
if len(data) > size:
    sys.exit("the summarised image is larger than 8 MiB")
with open(os.path.join(out, "sum.img"), "wb") as f:
    f.write(data + b"\xff" * (size - len(data)))
os.remove(summed)
subprocess.run(["rm", "-rf", tree], check=True)
