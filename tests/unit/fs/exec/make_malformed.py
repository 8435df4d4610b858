#!/usr/bin/env python3
"""Writes the hand-made ELF files of the loader tests into a directory.

Each file is built field by field; most are big-endian PowerPC programs
with one thing wrong."""
import os
import struct
import sys

ET_REL, ET_EXEC, ET_DYN = 1, 2, 3
PT_LOAD, PT_INTERP, PT_GNU_STACK = 1, 3, 0x6474E551
R, W, X = 4, 2, 1


def elf(phdrs, payload, *, endian=">", machine=20, etype=ET_EXEC, entry=0x10000054,
        phentsize=32, phnum=None, data_byte=None):
    """A file: the 52-byte header, the program headers at 52, then payload
    (laid out by offsets the headers give; the file is padded to fit)."""
    if phnum is None:
        phnum = len(phdrs)
    ident = b"\x7fELF" + bytes([1, data_byte or (2 if endian == ">" else 1), 1]) + bytes(9)
    hdr = ident + struct.pack(endian + "HHIIIIIHHHHHH", etype, machine, 1, entry, 52, 0, 0, 52,
                              phentsize, phnum, 40, 0, 0)
    table = b"".join(struct.pack(endian + "8I", *p) for p in phdrs)
    out = bytearray(hdr + table)
    for off, data in payload:
        if len(out) < off + len(data):
            out.extend(bytes(off + len(data) - len(out)))
        out[off:off + len(data)] = data
    return bytes(out)


def code(n, fill):
    return bytes([fill]) * n


def text_seg(vaddr=0x10000000, filesz=0x1000, memsz=None, flags=R | X, offset=0):
    return (PT_LOAD, offset, vaddr, vaddr, filesz, memsz if memsz is not None else filesz, flags, 0x1000)


STACK_NX = (PT_GNU_STACK, 0, 0, 0, 0, 0, R | W, 16)


def interp_hdr(offset, size):
    return (PT_INTERP, offset, 0, 0, size, size, R, 1)


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    files = {}
    body = [(0x100, code(0xF00, 0x11))]
    good = [text_seg(), STACK_NX]
    files["little_endian"] = elf(good, body, endian="<")
    files["machine_21"] = elf(good, body, machine=21)
    files["phentsize_56"] = elf(good, body, phentsize=56)
    files["phnum_129"] = elf([text_seg()] + [STACK_NX] * 128, [(0x1100, code(0x100, 0x11))])
    # No stack-flags header: the stack is executable and reads imply exec.
    files["no_stack_flags"] = elf([text_seg()], body)

    path = b"/lib/ld-test.so\0"
    files["interp_1_byte"] = elf([interp_hdr(0x200, 1), text_seg(), STACK_NX], body + [(0x200, b"\0")])
    files["interp_4097_bytes"] = elf([interp_hdr(0x2000, 4097), text_seg(), STACK_NX],
                                     body + [(0x2000, b"/" * 4096 + b"\0")])
    files["interp_without_nul"] = elf([interp_hdr(0x200, len(path) - 1), text_seg(), STACK_NX],
                                      body + [(0x200, path[:-1])])
    for name, target in (("interp_not_elf", b"/lib/not-elf\0"), ("interp_machine_21", b"/lib/ppc64.so\0"),
                         ("interp_relocatable", b"/lib/reloc.so\0")):
        files[name] = elf([interp_hdr(0x200, len(target)), text_seg(), STACK_NX], body + [(0x200, target)])
    # The interpreters those name.
    files["lib_not_elf"] = b"#!not an interpreter\n" + bytes(100)
    lib = [text_seg(vaddr=0, flags=R | X), STACK_NX]
    files["lib_ppc64"] = elf(lib, body, machine=21, etype=ET_DYN, entry=0x100)
    files["lib_reloc"] = elf(lib, body, etype=ET_REL, entry=0x100)

    # Broken after the point of no return.
    files["filesz_above_memsz"] = elf([text_seg(filesz=0x1000, memsz=0x800), STACK_NX], body)
    files["segment_at_task_top"] = elf([text_seg(vaddr=0xC0000000), STACK_NX], body)
    files["segment_on_stack"] = elf([text_seg(vaddr=0xBFFE0000), STACK_NX], body, entry=0xBFFE0100)
    # Two segments sharing a page: the later one's bytes win there.
    files["overlapping_segments"] = elf(
        [text_seg(vaddr=0x10000000, filesz=0x2000, flags=R | X),
         (PT_LOAD, 0x2000, 0x10001000, 0x10001000, 0x1000, 0x1000, R | W, 0x1000), STACK_NX],
        [(0x100, code(0x1F00, 0x11)), (0x2000, code(0x1000, 0x22))])
    for name, data in files.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
