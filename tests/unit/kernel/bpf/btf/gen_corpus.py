#!/usr/bin/python3
"""Makes the BTF corpus header of the loader's tests from a clang object.

The object's .BTF section is taken out and its data sections are given
their sizes and their variables' offsets from the ELF section and symbol
tables, as a loader does before BPF_BTF_LOAD (the compiler leaves them 0 in
a relocatable object). llvm-dwarfdump's view of the same object gives the
sizes the loaded types must report.

usage: gen_corpus.py OUT.h NAME OBJECT [NAME OBJECT ...]
       gen_corpus.py --seeds DIR OBJECT   (the fuzz target's seed: the blob alone)
"""
import re
import struct
import subprocess
import sys

DUMP = "llvm-dwarfdump-19"


def elf_sections(data):
    order = "<" if data[5] == 1 else ">"
    shoff, = struct.unpack_from(order + "Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 0x3A)
    secs = []
    for i in range(shnum):
        name, typ, _flags, _addr, off, size, link, _info, _align, entsize = struct.unpack_from(
            order + "IIQQQQIIQQ", data, shoff + i * shentsize)
        secs.append(dict(name=name, type=typ, off=off, size=size, link=link, entsize=entsize))
    strtab = secs[shstrndx]
    for s in secs:
        raw = data[strtab["off"] + s["name"]:]
        s["name"] = raw[:raw.index(b"\0")].decode()
    return order, secs


def elf_symbols(data, order, secs):
    syms = {}
    for s in secs:
        if s["type"] != 2:  # SHT_SYMTAB
            continue
        strs = secs[s["link"]]
        for i in range(s["size"] // 24):
            name, _info, _other, shndx, value, size = struct.unpack_from(order + "IBBHQQ", data, s["off"] + i * 24)
            raw = data[strs["off"] + name:]
            syms[raw[:raw.index(b"\0")].decode()] = (shndx, value, size)
    return syms


def fix_datasecs(blob, order, secs, syms):
    blob = bytearray(blob)
    _magic, _ver, _flags, hdr_len, type_off, type_len, str_off, _str_len = struct.unpack_from(order + "HBBIIIII", blob, 0)
    strings = hdr_len + str_off
    def name(off):
        raw = blob[strings + off:]
        return raw[:raw.index(0)].decode()
    pos = hdr_len + type_off
    end = pos + type_len
    records = []
    while pos < end:
        name_off, info, size = struct.unpack_from(order + "III", blob, pos)
        kind, vlen = (info >> 24) & 0x1F, info & 0xFFFF
        records.append((pos, name_off, kind, vlen))
        extra = {1: 4, 3: 12, 4: 12 * vlen, 5: 12 * vlen, 6: 8 * vlen, 13: 8 * vlen, 14: 4, 15: 12 * vlen,
                 17: 4, 19: 12 * vlen}.get(kind, 0)
        pos += 12 + extra
    by_name = {s["name"]: s for s in secs}
    for pos, name_off, kind, vlen in records:
        if kind != 15:
            continue
        sec = by_name[name(name_off)]
        struct.pack_into(order + "I", blob, pos + 8, sec["size"])
        for i in range(vlen):
            at = pos + 12 + 12 * i
            var_id, = struct.unpack_from(order + "I", blob, at)
            var_name = name(records[var_id - 1][1])
            struct.pack_into(order + "I", blob, at + 4, syms[var_name][1])
    return bytes(blob)


def dwarf_types(obj):
    """(name, tag, byte size) of every named struct, union, enum and base type."""
    out = subprocess.run([DUMP, "--debug-info", obj], check=True, capture_output=True, text=True).stdout
    types = []
    for block in re.split(r"\n\s*\n", out):
        m = re.search(r"DW_TAG_(structure_type|union_type|enumeration_type|base_type)", block)
        n = re.search(r'DW_AT_name\s+\("([^"]+)"\)', block)
        s = re.search(r"DW_AT_byte_size\s+\((0x[0-9a-f]+)\)", block)
        if m and n and s and "DW_AT_declaration" not in block:
            types.append((n.group(1), m.group(1), int(s.group(1), 16)))
    return sorted(set(types))


def dwarf_members(obj):
    """(struct, member, bit offset) of every named member of a named struct or union."""
    out = subprocess.run([DUMP, "--debug-info", obj], check=True, capture_output=True, text=True).stdout
    # The entries are indented by their depth: a member is one level below
    # its struct, which ends at the NULL entry of that level.
    members, owner, depth = [], None, 0
    for block in re.split(r"\n\s*\n", out):
        head = re.match(r"\s*0x[0-9a-f]+:(\s+)(\S+)", block)
        if not head:
            continue
        level, tag = len(head.group(1)), head.group(2)
        n = re.search(r'DW_AT_name\s+\("([^"]+)"\)', block)
        if tag in ("DW_TAG_structure_type", "DW_TAG_union_type"):
            owner, depth = (n.group(1) if n else None), level
        elif tag == "DW_TAG_member" and owner and n and level == depth + 2:
            loc = re.search(r"DW_AT_data_member_location\s+\((0x[0-9a-f]+)\)", block)
            bit = re.search(r"DW_AT_data_bit_offset\s+\((0x[0-9a-f]+)\)", block)
            off = int(bit.group(1), 16) if bit else int(loc.group(1), 16) * 8 if loc else 0
            members.append((owner, n.group(1), off))
        elif tag == "NULL" and owner and level == depth + 2:
            owner = None
    return members


KIND = {"structure_type": "4", "union_type": "5", "enumeration_type": "6",  # BTF kind numbers
        "base_type": "0"}


def load_ready_blob(obj):
    data = open(obj, "rb").read()
    order, secs = elf_sections(data)
    btf = next(s for s in secs if s["name"] == ".BTF")
    return fix_datasecs(data[btf["off"]:btf["off"] + btf["size"]], order, secs, elf_symbols(data, order, secs))


def main():
    if sys.argv[1] == "--seeds":
        import os
        os.makedirs(sys.argv[2], exist_ok=True)
        open(os.path.join(sys.argv[2], "corpus.btf"), "wb").write(load_ready_blob(sys.argv[3]))
        return
    out_path, pairs = sys.argv[1], sys.argv[2:]
    lines = ["// Made by gen_corpus.py from clang objects; do not edit.", "#pragma once", "#include <cstdint>", ""]
    for name, obj in zip(pairs[::2], pairs[1::2]):
        blob = load_ready_blob(obj)
        body = ",".join(str(b) for b in blob)
        lines.append(f"alignas(4) inline const unsigned char {name}[] = {{{body}}};")
        lines.append(f"struct {name}_dwarf_type {{ const char* name; unsigned kind; unsigned size; }};")
        rows = ",\n".join(f'    {{"{n}", {KIND[t]}, {s}}}' for n, t, s in dwarf_types(obj))
        lines.append(f"inline const {name}_dwarf_type {name}_dwarf[] = {{\n{rows}\n}};")
        lines.append(f"struct {name}_dwarf_member {{ const char* owner; const char* name; unsigned bits_offset; }};")
        rows = ",\n".join(f'    {{"{o}", "{n}", {b}}}' for o, n, b in dwarf_members(obj))
        lines.append(f"inline const {name}_dwarf_member {name}_members[] = {{\n{rows}\n}};")
        lines.append("")
    open(out_path, "w").write("\n".join(lines))


if __name__ == "__main__":
    main()
