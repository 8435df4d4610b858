#!/usr/bin/env python3
"""The bytes the statfs calls copy out for a set of file-system answers,
built with python's struct module from the field tables of the two 32-bit
user layouts (statfs: 64 bytes; statfs64: 88 bytes), with the overflow rule
of the narrow one, and the 20-byte ustat record.

Usage: gen_statfs_layouts.py

Output, one block per case:
  case NAME type bsize blocks bfree bavail files ffree fsid0 fsid1 namelen
       frsize spare0 spare1 spare2 spare3
  LAYOUT.ORDER HEX        (LAYOUT: statfs statfs64 ustat; ORDER: big little)
  LAYOUT.ORDER -75        (the layout cannot hold the answer)
Numbers are what the file system answers (signed fields may be negative).
The flags word is the one a plain mount reports (valid and relatime), and a
frsize of 0 is reported as the block size.
"""
import struct

EOVERFLOW = -75
M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF
FLAGS = 0x0020 | 0x1000  # ST_VALID | ST_RELATIME

CASES = [
    # name, type, bsize, blocks, bfree, bavail, files, ffree, fsid, namelen,
    # frsize, spare
    ("small", 0x01021994, 4096, 16, 10, 9, 100, 42, (0x12345678, -2), 255, 4096, (0, 0, 0, 0)),
    ("frsize_zero", 0x73717368, 1024, 7, 0, 0, 3, 0, (1, 2), 256, 0, (0, 0, 0, 0)),
    ("files_unknown", 0x858458F6, 512, 1, 1, 1, M64, M64, (0, 0), 255, 512, (0, 0, 0, 0)),
    ("blocks_2_32", 0x01021994, 4096, 1 << 32, 5, 5, 10, 9, (0, 0), 255, 4096, (0, 0, 0, 0)),
    ("bfree_2_32", 0x01021994, 4096, 1 << 33, 1 << 32, 1, 10, 9, (0, 0), 255, 4096, (0, 0, 0, 0)),
    ("bavail_high", 0x01021994, 4096, 9, 9, (1 << 40) + 3, 10, 9, (0, 0), 255, 4096, (0, 0, 0, 0)),
    ("files_2_32", 0x01021994, 4096, 9, 9, 9, 1 << 32, 9, (0, 0), 255, 4096, (0, 0, 0, 0)),
    ("ffree_high", 0x01021994, 4096, 9, 9, 9, M64, (1 << 32) + 5, (0, 0), 255, 4096, (0, 0, 0, 0)),
    ("negative_bsize", 0x01021994, -4096, 9, 9, 9, 10, 9, (0, 0), 255, 4096, (0, 0, 0, 0)),
    ("negative_frsize", 0x01021994, 4096, 9, 9, 9, 10, 9, (0, 0), 255, -1, (0, 0, 0, 0)),
    ("all_32_ones", M32, 0x7FFFFFFF, M32, M32, M32, M32, M32, (-1, -1), 0x7FFFFFFF, 0x7FFFFFFF, (0, 0, 0, 0)),
    ("spare_words", 0x01021994, 4096, 9, 9, 9, 10, 9, (7, 8), 255, 4096, (1, -2, 3, -4)),
]


def statfs32(c, order):
    name, ftype, bsize, blocks, bfree, bavail, files, ffree, fsid, namelen, frsize, spare = c
    if frsize == 0:
        frsize = bsize
    sizes = blocks | bfree | bavail | (bsize & M64) | (frsize & M64)
    if sizes >> 32:
        return None
    if files != M64 and files >> 32:
        return None
    if ffree != M64 and ffree >> 32:
        return None
    # The narrow record has no room for the spare words' values: zero.
    return struct.pack(order + "7I2i3I4I", ftype, bsize & M32, blocks, bfree, bavail, files & M32, ffree & M32,
                       fsid[0], fsid[1], namelen & M32, frsize & M32, FLAGS, 0, 0, 0, 0)


def statfs64(c, order):
    name, ftype, bsize, blocks, bfree, bavail, files, ffree, fsid, namelen, frsize, spare = c
    if frsize == 0:
        frsize = bsize
    out = struct.pack(order + "Ii5Q2iiiI4iI", ftype, bsize, blocks, bfree, bavail, files, ffree, fsid[0],
                      fsid[1], namelen, frsize, FLAGS, *spare, 0)
    assert len(out) == 88
    return out


def ustat(c, order):
    name, ftype, bsize, blocks, bfree, bavail, files, ffree, fsid, namelen, frsize, spare = c
    out = struct.pack(order + "iI6s6s", struct.unpack("i", struct.pack("I", bfree & M32))[0], ffree & M32,
                      b"", b"")
    assert len(out) == 20
    return out


def main():
    for c in CASES:
        name, ftype, bsize, blocks, bfree, bavail, files, ffree, fsid, namelen, frsize, spare = c
        print("case", name, ftype, bsize, blocks, bfree, bavail, files, ffree, fsid[0], fsid[1], namelen, frsize,
              *spare)
        for order, tag in ((">", "big"), ("<", "little")):
            for layout, fn in (("statfs", statfs32), ("statfs64", statfs64), ("ustat", ustat)):
                data = fn(c, order)
                print("%s.%s %s" % (layout, tag, EOVERFLOW if data is None else data.hex()))


if __name__ == "__main__":
    main()
