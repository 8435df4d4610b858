#!/usr/bin/env python3
"""The benchmark's images: OUTDIR/b128k.sqfs and OUTDIR/b1m.sqfs, made by
mksquashfs with xz from one tree: 32 files of 512 KiB under files/ and a
64 MiB file "big", of text-like bytes that compress about as a root file
system does. OUTDIR/files.txt lists every file with its size.
"""
import os
import random
import shutil
import subprocess
import sys

MKSQUASHFS = shutil.which("mksquashfs") or "/usr/bin/mksquashfs"


def text(n, seed):
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(2000)]
    base = " ".join(rng.choice(words) for _ in range(200000)).encode()[: 1 << 20]
    out = bytearray()
    k = 0
    while len(out) < n:
        # Every MiB its own byte mapping: the same compressibility, other bytes.
        table = bytes((b + 37 * k) & 0xFF for b in range(256))
        out += base.translate(table)
        k += 1
    return bytes(out[:n])


def main():
    outdir = sys.argv[1]
    tree = os.path.join(outdir, "tree")
    shutil.rmtree(outdir, ignore_errors=True)
    os.makedirs(os.path.join(tree, "files"))
    listing = []
    data = text(16 << 20, 1)
    for i in range(32):
        name = "files/f%02d" % i
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data[i << 19:(i + 1) << 19])
        listing.append((name, 1 << 19))
    with open(os.path.join(tree, "big"), "wb") as f:
        f.write(text(64 << 20, 2))
    listing.append(("big", 64 << 20))
    for name, block in (("b128k", "128K"), ("b1m", "1M")):
        subprocess.run([MKSQUASHFS, tree, os.path.join(outdir, name + ".sqfs"), "-comp", "xz", "-b", block,
                        "-noappend", "-quiet", "-no-progress", "-no-xattrs"], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)
    with open(os.path.join(outdir, "files.txt"), "w") as f:
        f.write("".join("%s %d\n" % e for e in listing))


if __name__ == "__main__":
    main()
