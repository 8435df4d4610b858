#!/usr/bin/env python3
"""The bytes each stat call copies out for a set of file attributes, built
with python's struct module from the field tables of the four user-space
layouts (old stat, new stat, stat64, statx), with their overflow rules.

Usage: gen_stat_layouts.py

Output, one block per case:
  case NAME dev rdev ino mode nlink uid gid size blkbits blocks
       asec ansec msec mnsec csec cnsec
  LAYOUT.ORDER HEX        (LAYOUT: old new stat64 statx; ORDER: big little)
  LAYOUT.ORDER -75        (the layout cannot hold the attributes)
Devices are in the kernel's form (major in bits 20 to 31, minor in 0 to 19).
The statx block has 0 where the mount id goes, and the mask and attribute
mask a tmpfs file answers with when asked for the basic fields.
"""
import struct

EOVERFLOW = -75
M32 = 0xFFFFFFFF

S_IFREG = 0o100000

STATX_BASIC_STATS = 0x7FF
STATX_MNT_ID = 0x1000
STATX_ATTR_IMMUTABLE = 0x10
STATX_ATTR_APPEND = 0x20
STATX_ATTR_NODUMP = 0x40
STATX_ATTR_AUTOMOUNT = 0x1000
STATX_ATTR_MOUNT_ROOT = 0x2000
STATX_ATTR_DAX = 0x200000


def mkdev(major, minor):
    return (major << 20) | minor


def major(dev):
    return dev >> 20


def minor(dev):
    return dev & 0xFFFFF


def old_dev(dev):
    return ((major(dev) << 8) | minor(dev)) & 0xFFFF


def new_dev(dev):
    mi = minor(dev)
    return (mi & 0xFF) | (major(dev) << 8) | ((mi & ~0xFF) << 12)


def old_stat(a, order):
    if a["ino"] > 0xFFFF or a["nlink"] >= 65536 or a["size"] > 0x7FFFFFFF:
        return None
    return struct.pack(order + "HHHHHHHHIIII",
                       old_dev(a["dev"]), a["ino"], a["mode"], a["nlink"],
                       a["uid"] & 0xFFFF, a["gid"] & 0xFFFF, old_dev(a["rdev"]), 0,
                       a["size"], a["asec"] & M32, a["msec"] & M32, a["csec"] & M32)


def new_stat(a, order):
    if a["size"] > 0x7FFFFFFF or a["ino"] > M32 or a["nlink"] > 65535:
        return None
    return struct.pack(order + "IIIHHIIIIIIIIIIII8x",
                       new_dev(a["dev"]), a["ino"], a["mode"], a["nlink"], 0,
                       a["uid"], a["gid"], new_dev(a["rdev"]), a["size"],
                       1 << a["blkbits"], a["blocks"] & M32,
                       a["asec"] & M32, a["ansec"], a["msec"] & M32, a["mnsec"],
                       a["csec"] & M32, a["cnsec"])


def stat64(a, order):
    return struct.pack(order + "QQIIIIQ8xqI4xQIIIIII8x",
                       new_dev(a["dev"]), a["ino"], a["mode"], a["nlink"],
                       a["uid"], a["gid"], new_dev(a["rdev"]), a["size"],
                       1 << a["blkbits"], a["blocks"],
                       a["asec"] & M32, a["ansec"], a["msec"] & M32, a["mnsec"],
                       a["csec"] & M32, a["cnsec"])


def statx(a, order):
    mask = STATX_BASIC_STATS | STATX_MNT_ID
    attributes_mask = (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_NODUMP |
                       STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX | STATX_ATTR_MOUNT_ROOT)
    head = struct.pack(order + "IIQIIIHHQQQQ",
                       mask, 1 << a["blkbits"], 0, a["nlink"], a["uid"], a["gid"],
                       a["mode"], 0, a["ino"], a["size"], a["blocks"], attributes_mask)
    ts = b"".join(struct.pack(order + "qIi", s, ns, 0)
                  for s, ns in ((a["asec"], a["ansec"]), (0, 0),
                                (a["csec"], a["cnsec"]), (a["msec"], a["mnsec"])))
    tail = struct.pack(order + "IIIIQII96x",
                       major(a["rdev"]), minor(a["rdev"]), major(a["dev"]), minor(a["dev"]),
                       0, 0, 0)
    return head + ts + tail


BASE = dict(dev=mkdev(8, 0x21), rdev=mkdev(0x123, 0x45678), ino=4660,
            mode=S_IFREG | 0o640, nlink=3, uid=1000, gid=2000, size=123456,
            blkbits=12, blocks=248, asec=0x100000005, ansec=7,
            msec=1700000000, mnsec=999999999, csec=1700000001, cnsec=1)

CASES = [
    ("plain", {}),
    ("three_gb", dict(size=3 << 30, blocks=(3 << 30) // 512)),
    ("links_70000", dict(nlink=70000)),
    ("ino_past_16_bits", dict(ino=65536)),
    ("largest_narrow", dict(ino=65535, nlink=65535, size=0x7FFFFFFF)),
    ("wide_ids", dict(uid=70000, gid=65541, dev=mkdev(0xFFF, 0xFFFFF), rdev=0)),
    ("blocks_past_32_bits", dict(blocks=(1 << 32) + 9)),
]

LAYOUTS = [("old", old_stat), ("new", new_stat), ("stat64", stat64), ("statx", statx)]


def main():
    keys = ["dev", "rdev", "ino", "mode", "nlink", "uid", "gid", "size", "blkbits",
            "blocks", "asec", "ansec", "msec", "mnsec", "csec", "cnsec"]
    for name, change in CASES:
        a = dict(BASE)
        a.update(change)
        print("case", name, " ".join(str(a[k]) for k in keys))
        for layout, fn in LAYOUTS:
            for order_name, order in (("big", ">"), ("little", "<")):
                out = fn(a, order)
                print("%s.%s %s" % (layout, order_name, out.hex() if out is not None else EOVERFLOW))


if __name__ == "__main__":
    main()
