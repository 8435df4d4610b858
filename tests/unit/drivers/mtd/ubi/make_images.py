#!/usr/bin/python3
"""Builds the UBI test images with ubinize: volume data files, the ini
files and the images for the NAND model (2048-byte pages, 128 KiB blocks,
no sub-pages) and the NOR model (64 KiB blocks, 1-byte writes)."""
import os
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def pattern(n, seed):
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    b = bytearray(n)
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        b[i] = x & 0xFF
    return bytes(b)


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


NAND_LEB = 128 * 1024 - 4096
NOR_LEB = 64 * 1024 - 128
write("nand_dyn.bin", pattern(2 * NAND_LEB + 1000, 1))
write("nand_static.bin", pattern(NAND_LEB + 5000, 2))
write("nor_dyn.bin", pattern(NOR_LEB * 3 + 17, 3))
write("nor_static.bin", pattern(777, 4))

with open(os.path.join(out, "nand.ini"), "w") as f:
    f.write("""[dyn]
mode=ubi
image=nand_dyn.bin
vol_id=0
vol_size=1MiB
vol_type=dynamic
vol_name=data

[st]
mode=ubi
image=nand_static.bin
vol_id=1
vol_type=static
vol_name=static

[auto]
mode=ubi
vol_id=2
vol_size=2MiB
vol_type=dynamic
vol_name=grow
vol_flags=autoresize
""")
with open(os.path.join(out, "nor.ini"), "w") as f:
    f.write("""[dyn]
mode=ubi
image=nor_dyn.bin
vol_id=0
vol_size=512KiB
vol_type=dynamic
vol_name=rootfs_data

[st]
mode=ubi
image=nor_static.bin
vol_id=3
vol_type=static
vol_name=tiny
""")
subprocess.run(["ubinize", "-o", "nand.img", "-p", "128KiB", "-m", "2048", "-s", "2048", "-O", "2048",
                "-Q", "77", "nand.ini"], cwd=out, check=True, stdout=subprocess.DEVNULL)
with open(os.path.join(out, "nand_small.ini"), "w") as f:
    f.write("""[one]
mode=ubi
vol_id=0
vol_size=126976
vol_type=dynamic
vol_name=one
""")
subprocess.run(["ubinize", "-o", "nand_small.img", "-p", "128KiB", "-m", "2048", "-s", "2048", "-O", "2048",
                "-Q", "77", "nand_small.ini"], cwd=out, check=True, stdout=subprocess.DEVNULL)
subprocess.run(["ubinize", "-o", "nor.img", "-p", "64KiB", "-m", "1", "-Q", "78", "nor.ini"], cwd=out,
               check=True, stdout=subprocess.DEVNULL)
open(os.path.join(out, "index"), "w").write("nand.img nor.img\n")
