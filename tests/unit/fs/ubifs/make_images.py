#!/usr/bin/python3
"""Builds the UBIFS test images: a generated tree, file systems made of it
by mkfs.ubifs with different options, each ubinized for the NAND model
(2048-byte pages, 128 KiB blocks) into a single dynamic volume, and a second
set for the CFI NOR model (listed in nor_index), with empty volumes. The index
lists per image the options given, one line each:
name vol_lebs max_leb_cnt compr fanout log_lebs orph_lebs jrn_bytes rp_bytes fixup keyhash
with -1 for an option left at the tool's default."""
import os
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
tree = os.path.join(out, "tree")
LEB = 128 * 1024 - 4096


def pattern(n, seed):
    x = (seed * 2654435761 + 1) & 0xFFFFFFFF
    b = bytearray(n)
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        b[i] = x & 0xFF
    return bytes(b)


def make_tree():
    if os.path.isdir(tree):
        subprocess.run(["rm", "-rf", tree], check=True)
    os.makedirs(os.path.join(tree, "etc", "conf.d"))
    os.makedirs(os.path.join(tree, "var", "empty"))
    os.makedirs(os.path.join(tree, "data"))
    with open(os.path.join(tree, "etc", "motd"), "w") as f:
        f.write("welcome\n" * 300)
    for i in range(40):
        with open(os.path.join(tree, "etc", "conf.d", "item%02d" % i), "w") as f:
            f.write("option%d=%d\n" % (i, i * i) * (i + 1))
    with open(os.path.join(tree, "data", "random.bin"), "wb") as f:
        f.write(pattern(150000, 7))
    with open(os.path.join(tree, "data", "zeros.bin"), "wb") as f:
        f.write(bytes(70000))
    open(os.path.join(tree, "data", "empty"), "w").close()
    os.symlink("../etc/motd", os.path.join(tree, "data", "link"))


make_tree()

images = [
    # name, vol LEBs, max LEBs, compressor, fanout, log, orphans, journal, reserved, fixup, key hash
    ("default", 100, 100, None, None, None, None, None, None, False, None),
    ("none_f3", 120, 200, "none", 3, 4, 2, 5 * LEB, 65536, False, None),
    ("zlib_f8_fixup", 100, 150, "zlib", 8, None, None, None, None, True, None),
    ("zstd_f5", 90, 90, "zstd", 5, 3, 3, 4 * LEB, None, False, "test"),
    ("lzo_f7_fixup", 60, 60, "lzo", 7, 2, 1, 3 * LEB, 131072, True, None),
    ("zlib_f4", 70, 80, "zlib", 4, None, 2, None, None, False, "r5"),
    ("none_f6", 50, 50, "none", 6, 3, None, None, None, False, "test"),
    # A maximum LEB count this large makes the tool choose the big LPT model.
    ("big_lpt", 100, 40000, None, None, None, None, None, None, False, None),
]

index = []
for name, vol_lebs, max_lebs, compr, fanout, log, orph, jrn, rp, fixup, keyhash in images:
    args = ["mkfs.ubifs", "-y", "-r", tree, "-m", "2048", "-e", str(LEB), "-c", str(max_lebs),
            "-o", name + ".ubifs"]
    if compr:
        args += ["-x", compr]
    if fanout:
        args += ["-f", str(fanout)]
    if log:
        args += ["-l", str(log)]
    if orph:
        args += ["-p", str(orph)]
    if jrn:
        args += ["-j", str(jrn)]
    if rp:
        args += ["-R", str(rp)]
    if fixup:
        args += ["-F"]
    if keyhash:
        args += ["-k", keyhash]
    subprocess.run(args, cwd=out, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(out, name + ".ini"), "w") as f:
        f.write("""[fs]
mode=ubi
image=%s.ubifs
vol_id=0
vol_size=%d
vol_type=dynamic
vol_name=rootfs
""" % (name, vol_lebs * LEB))
    subprocess.run(["ubinize", "-o", name + ".img", "-p", "128KiB", "-m", "2048", "-s", "2048", "-O", "2048",
                    "-Q", "1234", name + ".ini"], cwd=out, check=True, stdout=subprocess.DEVNULL)
    cmap = {None: -1, "none": 0, "lzo": 1, "zlib": 2, "zstd": 3}
    index.append("%s %d %d %d %d %d %d %d %d %d %d" % (
        name, vol_lebs, max_lebs, cmap[compr], fanout or -1, log or -1, orph or -1, jrn or -1, rp or -1,
        1 if fixup else 0, {None: -1, "r5": 0, "test": 1}[keyhash]))

# Images outside the index: the compression tests read every data node back.
# favor_lzo picks zlib for a block only where it compresses much better.
subprocess.run(["mkfs.ubifs", "-y", "-r", tree, "-m", "2048", "-e", str(LEB), "-c", "100", "-x", "favor_lzo",
                "-X", "5", "-o", "favor_lzo.ubifs"], cwd=out, check=True, stdout=subprocess.DEVNULL)
with open(os.path.join(out, "favor_lzo.ini"), "w") as f:
    f.write("""[fs]
mode=ubi
image=favor_lzo.ubifs
vol_id=0
vol_size=%d
vol_type=dynamic
vol_name=rootfs
""" % (100 * LEB))
subprocess.run(["ubinize", "-o", "favor_lzo.img", "-p", "128KiB", "-m", "2048", "-s", "2048", "-O", "2048",
                "-Q", "4321", "favor_lzo.ini"], cwd=out, check=True, stdout=subprocess.DEVNULL)

# An empty volume for the tests that write.
with open(os.path.join(out, "empty.ini"), "w") as f:
    f.write("""[fs]
mode=ubi
vol_id=0
vol_size=%d
vol_type=dynamic
vol_name=scratch
""" % (40 * LEB))
subprocess.run(["ubinize", "-o", "empty.img", "-p", "128KiB", "-m", "2048", "-s", "2048", "-O", "2048",
                "-Q", "99", "empty.ini"], cwd=out, check=True, stdout=subprocess.DEVNULL)
# A larger one, of 100 LEBs.
with open(os.path.join(out, "empty100.ini"), "w") as f:
    f.write("[fs]\nmode=ubi\nvol_id=0\nvol_size=%d\nvol_type=dynamic\nvol_name=scratch\n" % (100 * LEB))
subprocess.run(["ubinize", "-o", "empty100.img", "-p", "128KiB", "-m", "2048", "-s", "2048", "-O", "2048",
                "-Q", "97", "empty100.ini"], cwd=out, check=True, stdout=subprocess.DEVNULL)

with open(os.path.join(out, "index"), "w") as f:
    f.write("\n".join(index) + "\n")

# The same tree for the CFI NOR model (64 KiB blocks, 1-byte writes, so
# LEBs of 65408 bytes, and an 8-byte minimal I/O unit for UBIFS), listed in
# nor_index in the index's format.
NOR_LEB = 64 * 1024 - 128
nor_images = [
    ("nor_default", 60, 60, None, None, None, None, None, None, False, None),
    ("nor_none_f3_fixup", 50, 80, "none", 3, 3, 2, 4 * NOR_LEB, 65536, True, "test"),
    ("nor_zlib_f8", 40, 40, "zlib", 8, 2, 1, None, None, False, "r5"),
    ("nor_zstd_f5", 70, 100, "zstd", 5, 4, None, 5 * NOR_LEB, 131072, True, None),
    ("nor_lzo_f6", 45, 45, "lzo", 6, None, 3, 3 * NOR_LEB, None, False, None),
    ("nor_zstd_f4", 55, 55, "zstd", 4, None, None, None, None, False, "test"),
    ("nor_lzo_f7", 35, 50, "lzo", 7, 2, None, None, None, True, None),
]
nor_index = []
for name, vol_lebs, max_lebs, compr, fanout, log, orph, jrn, rp, fixup, keyhash in nor_images:
    args = ["mkfs.ubifs", "-y", "-r", tree, "-m", "8", "-e", str(NOR_LEB), "-c", str(max_lebs),
            "-o", name + ".ubifs"]
    for opt, value in (("-x", compr), ("-f", fanout), ("-l", log), ("-p", orph), ("-j", jrn), ("-R", rp),
                       ("-k", keyhash)):
        if value:
            args += [opt, str(value)]
    if fixup:
        args += ["-F"]
    subprocess.run(args, cwd=out, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(out, name + ".ini"), "w") as f:
        f.write("[fs]\nmode=ubi\nimage=%s.ubifs\nvol_id=0\nvol_size=%d\nvol_type=dynamic\nvol_name=rootfs\n"
                % (name, vol_lebs * NOR_LEB))
    subprocess.run(["ubinize", "-o", name + ".img", "-p", "64KiB", "-m", "1", "-Q", "5678", name + ".ini"],
                   cwd=out, check=True, stdout=subprocess.DEVNULL)
    cmap = {None: -1, "none": 0, "lzo": 1, "zlib": 2, "zstd": 3}
    nor_index.append("%s %d %d %d %d %d %d %d %d %d %d" % (
        name, vol_lebs, max_lebs, cmap[compr], fanout or -1, log or -1, orph or -1, jrn or -1, rp or -1,
        1 if fixup else 0, {None: -1, "r5": 0, "test": 1}[keyhash]))
with open(os.path.join(out, "nor_index"), "w") as f:
    f.write("\n".join(nor_index) + "\n")

# An empty volume on the NOR model for the tests that write.
with open(os.path.join(out, "nor_empty.ini"), "w") as f:
    f.write("[fs]\nmode=ubi\nvol_id=0\nvol_size=%d\nvol_type=dynamic\nvol_name=scratch\n" % (40 * NOR_LEB))
subprocess.run(["ubinize", "-o", "nor_empty.img", "-p", "64KiB", "-m", "1", "-Q", "98", "nor_empty.ini"],
               cwd=out, check=True, stdout=subprocess.DEVNULL)
