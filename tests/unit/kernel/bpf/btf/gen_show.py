#!/usr/bin/python3
"""Makes the value printer's fixture: random bytes for each type of a clang
object's BTF and what the printer must write for them.

This is a printer of its own, written from the printing rules: type-name
prefixes, value lines and zero suppression, dry runs of nested aggregates,
bit-fields, character arrays, enums read at their declared size and data
sections. Pointers are written as "\\x01HEX\\x02": the test puts the
kernel's hashed form of the value there.

usage: gen_show.py OUT.h OBJECT
"""
import random
import struct
import sys

sys.path.insert(0, __import__("os").path.dirname(__file__))
from gen_corpus import load_ready_blob  # noqa: E402

INT, PTR, ARRAY, STRUCT, UNION, ENUM, FWD, TYPEDEF, VOLATILE, CONST, RESTRICT = range(1, 12)
FUNC, FUNC_PROTO, VAR, DATASEC, FLOAT, DECL_TAG, TYPE_TAG, ENUM64 = range(12, 20)
MODIFIERS = (TYPEDEF, VOLATILE, CONST, RESTRICT, TYPE_TAG)
COMPACT, NONAME, PTR_RAW, ZERO, UNSAFE = 1, 2, 4, 8, 16


class Btf:
    def __init__(self, blob):
        self.o = "<"
        _m, _v, _f, hdr_len, type_off, type_len, str_off, _sl = struct.unpack_from("<HBBIIIII", blob, 0)
        self.strs = blob[hdr_len + str_off:]
        self.types = [dict(kind=0, name_off=0, size=0, type=0, kflag=0, vlen=0)]
        pos, end = hdr_len + type_off, hdr_len + type_off + type_len
        while pos < end:
            name_off, info, st = struct.unpack_from("<III", blob, pos)
            kind, vlen, kflag = (info >> 24) & 0x1F, info & 0xFFFF, info >> 31
            t = dict(kind=kind, name_off=name_off, size=st, type=st, kflag=kflag, vlen=vlen)
            pos += 12
            if kind == INT:
                t["int"], = struct.unpack_from("<I", blob, pos)
                pos += 4
            elif kind == ARRAY:
                t["elem"], _idx, t["nelems"] = struct.unpack_from("<III", blob, pos)
                pos += 12
            elif kind in (STRUCT, UNION):
                t["members"] = [struct.unpack_from("<III", blob, pos + 12 * i) for i in range(vlen)]
                pos += 12 * vlen
            elif kind == ENUM:
                t["enums"] = [struct.unpack_from("<Ii", blob, pos + 8 * i) for i in range(vlen)]
                pos += 8 * vlen
            elif kind == ENUM64:
                t["enums"] = [(n, lo | hi << 32) for n, lo, hi in
                              (struct.unpack_from("<III", blob, pos + 12 * i) for i in range(vlen))]
                pos += 12 * vlen
            elif kind == FUNC_PROTO:
                pos += 8 * vlen
            elif kind in (VAR, DECL_TAG):
                pos += 4
            elif kind == DATASEC:
                t["vars"] = [struct.unpack_from("<III", blob, pos + 12 * i) for i in range(vlen)]
                pos += 12 * vlen
            self.types.append(t)

    def name(self, off):
        return self.strs[off:self.strs.index(b"\0", off)].decode()

    def resolved(self, tid):
        t = self.types[tid]
        if t["kind"] == VAR:
            return t["type"]
        while self.types[tid]["kind"] in MODIFIERS:
            tid = self.types[tid]["type"]
        return tid

    def skip_modifiers(self, tid):
        while self.types[tid]["kind"] in MODIFIERS:
            tid = self.types[tid]["type"]
        return tid

    def size(self, tid):
        t = self.types[tid]
        k = t["kind"]
        if k in MODIFIERS or k == VAR:
            return self.size(t["type"])
        if k == PTR:
            return 4
        if k == ARRAY:
            return t["nelems"] * self.size(t["elem"])
        if k in (INT, STRUCT, UNION, ENUM, ENUM64, FLOAT, DATASEC):
            return t["size"]
        return None


class Show:
    def __init__(self, btf, flags, data):
        self.btf, self.flags, self.data = btf, flags, data
        self.out = []
        self.depth = self.depth_to_show = self.depth_check = 0
        self.array_member = self.array_terminated = 0
        self.array_encoding = 0
        self.type = None
        self.type_id = 0
        self.member = None
        self.status = 0

    def emit(self, text):
        if not self.depth_check:
            self.out.append(text)

    def indent(self):
        return "" if self.flags & COMPACT else " " * min(self.depth, 32)

    def newline(self):
        return "" if self.flags & COMPACT else "\n"

    def delim(self):
        if self.depth == 0:
            return ""
        if self.flags & COMPACT and self.type is not None and self.type["kind"] == UNION:
            return "|"
        return ","

    def tname(self):
        b = self.btf
        if self.array_member:
            return ""
        tid = self.member[1] if self.member else self.type_id
        member = b.name(self.member[0]) if self.member and self.member[0] else ""
        t = b.types[tid]
        tdname = None
        arrays = ptrs = 0
        crossed_array = crossed_ptr = crossed_typedef = False
        opening = ""
        steps = 0
        while steps < 10:
            while t["kind"] in (VOLATILE, CONST, RESTRICT, TYPE_TAG):
                t = b.types[t["type"]]
            k = t["kind"]
            if k == TYPEDEF:
                if tdname is None:
                    tdname = b.name(t["name_off"])
                crossed_typedef = True
                t = b.types[t["type"]]
            elif k == ARRAY:
                arrays = min(arrays + 1, 10)
                crossed_array = True
                opening = "["
                t = b.types[t["elem"]]
            elif k == PTR:
                ptrs = min(ptrs + 1, 10)
                crossed_ptr = True
                t = b.types[t["type"]]
            else:
                break
            steps += 1
        if steps == 10:
            return ""
        while t["kind"] in (VOLATILE, CONST, RESTRICT, TYPE_TAG):
            t = b.types[t["type"]]
        name = tdname if tdname is not None else b.name(t["name_off"])
        word = ""
        if t["kind"] in (STRUCT, UNION):
            word = "struct" if t["kind"] == STRUCT else "union"
            if not crossed_array:
                opening = "{"
        elif t["kind"] in (ENUM, ENUM64):
            word = "enum"
        if crossed_ptr:
            opening = ""
        if crossed_typedef:
            word = ""
        if self.flags & NONAME:
            return opening
        s = "%s%s%s(%s%s%s%s%s%s)%s" % ("." if member else "", member, " = " if member else "", word,
                                        " " if word and name else "", name, " " if ptrs else "", "*" * ptrs,
                                        "[]" * arrays, opening)
        return s[:79]

    def raise_depth(self):
        self.depth_to_show = max(self.depth_to_show, self.depth)

    def value(self, text, v):
        if v != 0 or self.flags & ZERO or self.depth == 0:
            self.emit(self.indent() + self.tname() + text + self.delim() + self.newline())
            self.raise_depth()

    def values(self, text):
        self.emit(self.indent() + self.tname() + text + self.delim() + self.newline())
        self.raise_depth()

    def start_type(self, t, tid):
        self.type, self.type_id = t, tid

    def end_type(self):
        self.type, self.type_id = None, 0

    def start_aggr(self, t, tid):
        self.start_type(t, tid)
        self.emit(self.indent() + self.tname() + self.newline())
        self.depth += 1

    def end_aggr(self, t, tid, suffix):
        self.depth -= 1
        self.type, self.type_id = t, tid
        self.emit(self.indent() + suffix + self.delim() + self.newline())
        self.end_type()

    def int128(self, hi, lo):
        if hi == 0:
            self.value("0x%x" % lo, lo)
        else:
            self.values("0x%x%016x" % (hi, lo))

    def bitfield(self, at, bit_off, nbits):
        nbytes = min((bit_off + nbits + 7) // 8, 16)
        v = int.from_bytes(self.data[at:at + nbytes], "little") >> bit_off
        v &= (1 << nbits) - 1
        self.int128(v >> 64, v & ((1 << 64) - 1))

    def show(self, tid, at, bits):
        b = self.btf
        t = b.types[tid]
        k = t["kind"]
        d = self.data
        if k == INT:
            enc, off, nb = (t["int"] >> 24) & 0xF, (t["int"] >> 16) & 0xFF, t["int"] & 0xFF
            sign = enc & 1
            self.start_type(t, tid)
            if bits or off or nb % 8:
                total = bits + off
                self.bitfield(at + total // 8, total % 8, nb)
            elif nb in (16, 32, 64):
                v = int.from_bytes(d[at:at + nb // 8], "little", signed=bool(sign))
                self.value(str(v), v)
            elif nb == 128:
                v = int.from_bytes(d[at:at + 16], "little")
                self.int128(v >> 64, v & ((1 << 64) - 1))
            elif nb == 8:
                c = d[at]
                done = False
                if self.array_encoding == 2:
                    if self.array_terminated:
                        done = True
                    elif c == 0:
                        self.array_terminated = 1
                        done = True
                    elif 0x20 <= c < 0x7F or c >= 0xA0:  # the print class, Latin-1 included
                        self.value("'%c'" % c, c)
                        done = True
                if not done:
                    v = c - 256 if sign and c >= 128 else c
                    self.value(str(v), v)
            else:
                self.bitfield(at, 0, nb)
            self.end_type()
        elif k == PTR:
            self.start_type(t, tid)
            v = int.from_bytes(d[at:at + 4], "little")
            self.value("0x\x01%x\x02" % v, v)
            self.end_type()
        elif k in (ENUM, ENUM64):
            self.start_type(t, tid)
            size = t["size"]
            v = int.from_bytes(d[at:at + size], "little", signed=bool(t["kflag"]))
            if k == ENUM:
                v &= 0xFFFFFFFF
                match = [n for n, ev in t["enums"] if ev & 0xFFFFFFFF == v]
                num = str(v - (1 << 32) if t["kflag"] and v >= 1 << 31 else v)
            else:
                v &= (1 << 64) - 1
                match = [n for n, ev in t["enums"] if ev == v]
                num = str(v - (1 << 64) if t["kflag"] and v >= 1 << 63 else v)
            if match:
                self.values(b.name(match[0]))
            else:
                self.value(num, v)
            self.end_type()
        elif k in (STRUCT, UNION, ARRAY):
            fn = self.struct_body if k != ARRAY else self.array_body
            if self.depth > 0 and not self.flags & ZERO:
                member = self.member
                if not self.depth_check:
                    self.depth_check = self.depth + 1
                    self.depth_to_show = 0
                fn(t, tid, at, bits)
                self.member = member
                if self.depth_check != self.depth + 1:
                    return
                self.depth_check = 0
                if self.depth_to_show <= self.depth:
                    return
            fn(t, tid, at, bits)
        elif k in MODIFIERS:
            r = b.resolved(tid)
            self.show(r, at, bits)
        elif k == VAR:
            self.show(b.resolved(tid), at, bits)
        elif k == DATASEC:
            self.start_type(t, tid)
            if not self.flags & UNSAFE:
                # A section has no size the size query accepts: its safe
                # copy cannot be made, so nothing is shown.
                self.status = -22
                self.end_type()
                return
            self.values('section ("%s") = {' % b.name(t["name_off"]))
            for i, (vt, off, _sz) in enumerate(t["vars"]):
                if i:
                    self.emit(",")
                self.show(vt, at + off, 0)
            self.emit("}")
            self.end_type()
        else:
            self.emit("<unsupported kind:%u>" % k)

    def struct_body(self, t, tid, at, bits):
        b = self.btf
        self.start_aggr(t, tid)
        for m in t["members"]:
            self.member = m
            off = m[2] & 0xFFFFFF if t["kflag"] else m[2]
            bsz = m[2] >> 24 if t["kflag"] else 0
            if bsz:
                self.start_type(b.types[m[1]], m[1])
                self.bitfield(at + off // 8, off % 8, bsz)
                self.end_type()
            else:
                self.show(m[1], at + off // 8, off % 8)
            self.member = None
        self.end_aggr(t, tid, "}")

    def array_body(self, t, tid, at, bits):
        b = self.btf
        eid = b.skip_modifiers(t["elem"])
        et = b.types[eid]
        esize = b.size(eid)
        enc = 0
        if et["kind"] == INT:
            enc = 2 if esize == 1 else (et["int"] >> 24) & 0xF
        self.array_encoding = enc
        self.array_terminated = 0
        self.start_aggr(t, tid)
        for _ in range(t["nelems"]):
            self.array_member = 1
            self.member = None
            self.show(eid, at, bits)
            at += esize
            self.array_member = 0
            if self.array_terminated:
                break
        self.array_encoding = 0
        self.array_terminated = 0
        self.end_aggr(t, tid, "]")


def cstr(s):
    out = []
    for ch in s.encode("latin-1"):
        if ch in (0x22, 0x5C):
            out.append("\\" + chr(ch))
        elif 0x20 <= ch < 0x7F and ch != 0x3F:
            out.append(chr(ch))
        else:
            out.append("\\%03o" % ch)
    return '"' + "".join(out) + '"'


def random_bytes(rng, n, mode):
    if mode == 0:
        return bytes(n)
    if mode == 1:
        return bytes(rng.getrandbits(8) for _ in range(n))
    pool = [0] * 6 + [1, 2, 0x41, 0x7A, 0x80, 0xFF]
    return bytes(rng.choice(pool) if rng.random() < 0.8 else rng.getrandbits(8) for _ in range(n))


def main():
    out, obj = sys.argv[1], sys.argv[2]
    btf = Btf(load_ready_blob(obj))
    rng = random.Random(20270101)
    rows = []
    for tid, t in enumerate(btf.types):
        if t["kind"] not in (INT, PTR, ARRAY, STRUCT, UNION, ENUM, ENUM64, DATASEC) + MODIFIERS:
            continue
        if t["kind"] in MODIFIERS and btf.types[btf.resolved(tid)]["kind"] not in (
                INT, PTR, ARRAY, STRUCT, UNION, ENUM, ENUM64):
            continue
        size = btf.size(tid)
        if not size:
            continue
        for mode in (0, 1, 2, 2, 2):
            data = random_bytes(rng, size, mode)
            texts = []
            for flags in (27, 0):
                s = Show(btf, flags, data)
                s.show(tid, 0, 0)
                texts.append("".join(s.out))
            rows.append((tid, data, texts, s.status))
    with open(out, "w") as f:
        f.write("// Generated by gen_show.py from a clang object's BTF.\n#pragma once\n\n")
        f.write("struct show_case {\n    unsigned type_id;\n    unsigned size;\n    const unsigned char* data;\n")
        f.write("    const char* flags27;\n    const char* flags0;\n    int status0;\n};\n\n")
        for i, (tid, data, _t, _s) in enumerate(rows):
            f.write("static const unsigned char show_data_%d[] = {%s};\n" % (i, ",".join(str(x) for x in data)))
        f.write("\nstatic const show_case show_cases[] = {\n")
        for i, (tid, data, texts, status) in enumerate(rows):
            f.write("    {%d, %d, show_data_%d, %s, %s, %d},\n" % (tid, len(data), i, cstr(texts[0]), cstr(texts[1]),
                                                            status))
        f.write("};\n")


main()
