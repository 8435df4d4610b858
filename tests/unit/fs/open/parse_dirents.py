#!/usr/bin/env python3
"""Reads what one getdents64 or getdents call wrote and prints its records,
one line each: name, type, inode number, next position, record length.
Exits non-zero on a record that breaks the layout (bad length, padding
or terminator).

Usage: parse_dirents.py 64|32 little|big FILE
"""
import struct
import sys

def main():
    layout, order, path = sys.argv[1], sys.argv[2], sys.argv[3]
    e = "<" if order == "little" else ">"
    data = open(path, "rb").read()
    at = 0
    while at < len(data):
        if layout == "64":
            ino, off, reclen, typ = struct.unpack_from(e + "QqHB", data, at)
            name_at, align, tail = at + 19, 8, 0
        else:
            ino, off, reclen = struct.unpack_from(e + "IIH", data, at)
            name_at, align, tail = at + 10, 4, 1
        end = data.index(b"\0", name_at)
        name = data[name_at:end].decode()
        want = (end + 1 + tail - at + align - 1) // align * align
        if reclen != want or at + reclen > len(data):
            sys.exit("bad record length %d for %r (want %d)" % (reclen, name, want))
        if layout == "32":
            typ = data[at + reclen - 1]
        print(name, typ, ino, off, reclen)
        at += reclen

main()
