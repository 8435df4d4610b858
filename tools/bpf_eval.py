"""A reference evaluator of eBPF instruction arrays, for checking the
kernel's execution engines.

Written from the published instruction set (RFC 9669) with this kernel's
edge rules: register shift counts are masked, a zero divisor gives 0 (DIV)
or keeps the dividend (MOD), an END or a DIV/MOD/MOVSX with an unknown
width or variant leaves the destination alone, probe loads read 0, and
only taken tail calls count (33 at most). The byte order of the machine is
a parameter: it decides how memory holds multi-byte values and which END
conversion swaps.

Memory is a set of named regions at fixed fake addresses; programs get
their addresses only through R1 (the context) and R10 (the stack).
"""

import struct

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1


def s64(v):
    v &= M64
    return v - (1 << 64) if v >> 63 else v


def s32(v):
    v &= M32
    return v - (1 << 32) if v >> 31 else v


def sext(v, bits):
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


class Insn:
    __slots__ = ("code", "dst", "src", "off", "imm")

    def __init__(self, code, dst=0, src=0, off=0, imm=0):
        self.code, self.dst, self.src, self.off, self.imm = code, dst, src, off, imm

    def encode(self, order):
        """The 8 bytes of the instruction in the byte order ('<' or '>')."""
        regs = (self.dst << 4 | self.src) if order == ">" else (self.src << 4 | self.dst)
        return struct.pack(order + "BBhi", self.code, regs, self.off, self.imm)

    @staticmethod
    def decode(raw, order):
        code, regs, off, imm = struct.unpack(order + "BBhi", raw)
        if order == ">":
            return Insn(code, regs >> 4, regs & 15, off, imm)
        return Insn(code, regs & 15, regs >> 4, off, imm)


class Fault(Exception):
    pass


class Region:
    def __init__(self, base, data):
        self.base, self.data = base, bytearray(data)


class Machine:
    CTX_BASE = 0x10000000
    STACK_BASE = 0x20000000
    MAX_TAIL_CALLS = 33

    def __init__(self, order="<", helpers=None, prog_arrays=None):
        self.order = order
        self.helpers = helpers or {}
        # A program array: address -> list of programs (instruction lists or None).
        self.prog_arrays = prog_arrays or {}

    # ---- memory
    def _find(self, addr, size):
        for r in self.regions:
            if r.base <= addr and addr + size <= r.base + len(r.data):
                return r, addr - r.base
        raise Fault("access of %d bytes at %#x" % (size, addr))

    def load(self, addr, size):
        r, o = self._find(addr, size)
        return int.from_bytes(r.data[o:o + size], "big" if self.order == ">" else "little")

    def store(self, addr, size, value):
        r, o = self._find(addr, size)
        r.data[o:o + size] = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "big" if self.order == ">" else "little")

    # ---- running
    def run(self, prog, ctx, stack_size=512):
        """Runs prog (list of Insn) with ctx (bytes); returns (R0, ctx bytes)."""
        self.regions = [Region(self.CTX_BASE, ctx), Region(self.STACK_BASE, bytes(stack_size))]
        regs = [0] * 12
        regs[1] = self.CTX_BASE
        regs[10] = self.STACK_BASE + stack_size
        r0 = self._loop(prog, regs)
        return r0 & M64, bytes(self.regions[0].data)

    def _loop(self, prog, regs):
        pc = 0
        tail_calls = 0
        sizes = {0x00: 4, 0x08: 2, 0x10: 1, 0x18: 8}
        # Instructions executed (a 64-bit immediate load is one), in steps.
        self.steps = 0
        while True:
            i = prog[pc]
            self.steps += 1
            code = i.code
            cls = code & 7
            if cls in (4, 7):
                op, x = code & 0xF0, code & 8
                wide = cls == 7
                mask = M64 if wide else M32
                bits = 64 if wide else 32
                a = regs[i.dst] & mask
                if x:
                    b = regs[i.src] & mask
                else:
                    b = (i.imm & M64) if wide else (i.imm & M32)
                if op == 0xD0:
                    width = i.imm
                    if width in (16, 32, 64):
                        v = regs[i.dst] & ((1 << width) - 1)
                        swap = wide or (x == 0) == (self.order == ">")
                        if swap:
                            v = int.from_bytes(v.to_bytes(width // 8, "little"), "big")
                        regs[i.dst] = v
                    pc += 1
                    continue
                r = None
                if op == 0x00:
                    r = a + b
                elif op == 0x10:
                    r = a - b
                elif op == 0x20:
                    r = a * b
                elif op == 0x40:
                    r = a | b
                elif op == 0x50:
                    r = a & b
                elif op == 0xA0:
                    r = a ^ b
                elif op == 0x80:
                    r = -a
                elif op == 0x60:
                    r = a << (b & (bits - 1))
                elif op == 0x70:
                    r = a >> (b & (bits - 1))
                elif op == 0xC0:
                    r = sext(a, bits) >> (b & (bits - 1))
                elif op == 0xB0:
                    if not x:
                        r = b
                    elif i.off == 0:
                        r = regs[i.src]
                    elif i.off in (8, 16) or (wide and i.off == 32):
                        r = sext(regs[i.src], i.off)
                elif op in (0x30, 0x90):
                    if i.off == 0:
                        if b == 0:
                            r = 0 if op == 0x30 else a
                        else:
                            r = a // b if op == 0x30 else a % b
                    elif i.off == 1:
                        sa, sb = sext(a, bits), sext(b, bits)
                        if sb == 0:
                            r = 0 if op == 0x30 else a
                        else:
                            q = abs(sa) // abs(sb)
                            if (sa < 0) != (sb < 0):
                                q = -q
                            r = q if op == 0x30 else sa - q * sb
                else:
                    raise Fault("opcode %#x" % code)
                if r is not None:
                    regs[i.dst] = r & mask
                pc += 1
                continue
            if cls in (5, 6):
                op, x = code & 0xF0, code & 8
                if code == 0x95:
                    return regs[0]
                if code == 0x85:
                    fn = self.helpers[i.imm]
                    regs[0] = fn(*[regs[k] & M64 for k in range(1, 6)]) & M64
                    pc += 1
                    continue
                if code == 0xF5:
                    array = self.prog_arrays[regs[2] & M64]
                    idx = regs[3] & M32
                    if idx < len(array) and tail_calls < self.MAX_TAIL_CALLS and array[idx] is not None:
                        tail_calls += 1
                        prog = array[idx]
                        pc = 0
                    else:
                        pc += 1
                    continue
                if op == 0x00:
                    pc += (i.imm if cls == 6 else i.off) + 1
                    continue
                wide = cls == 5
                mask = M64 if wide else M32
                bits = 64 if wide else 32
                a = regs[i.dst] & mask
                b = (regs[i.src] & mask) if x else ((i.imm & M64) if wide else (i.imm & M32))
                sa, sb = sext(a, bits), sext(b, bits)
                cond = {
                    0x10: a == b, 0x50: a != b, 0x20: a > b, 0x30: a >= b, 0xA0: a < b, 0xB0: a <= b,
                    0x40: (a & b) != 0, 0x60: sa > sb, 0x70: sa >= sb, 0xC0: sa < sb, 0xD0: sa <= sb,
                }
                if op not in cond:
                    raise Fault("opcode %#x" % code)
                pc += (i.off + 1) if cond[op] else 1
                continue
            if code == 0x18:
                regs[i.dst] = (i.imm & M32) | ((prog[pc + 1].imm & M32) << 32)
                pc += 2
                continue
            mode, size = code & 0xE0, sizes[code & 0x18]
            if cls == 1:
                if mode in (0x20, 0x40):
                    regs[i.dst] = 0
                else:
                    v = self.load((regs[i.src] + i.off) & M64, size)
                    regs[i.dst] = (sext(v, size * 8) & M64) if mode == 0x80 else v
            elif cls == 2:
                if mode == 0xC0:
                    pass
                else:
                    self.store((regs[i.dst] + i.off) & M64, size, i.imm & M64)
            elif cls == 3 and mode == 0x60:
                self.store((regs[i.dst] + i.off) & M64, size, regs[i.src])
            elif cls == 3 and mode == 0xC0:
                addr = (regs[i.dst] + i.off) & M64
                m = (1 << (8 * size)) - 1
                old = self.load(addr, size)
                s = regs[i.src] & m
                op = i.imm
                if op == 0xF1:
                    if old == regs[0] & m:
                        self.store(addr, size, s)
                    regs[0] = old
                elif op == 0xE1:
                    self.store(addr, size, s)
                    regs[i.src] = old
                else:
                    f = {0x00: lambda p, q: p + q, 0x40: lambda p, q: p | q, 0x50: lambda p, q: p & q,
                         0xA0: lambda p, q: p ^ q}[op & ~1]
                    self.store(addr, size, f(old, s))
                    if op & 1:
                        regs[i.src] = old
            else:
                raise Fault("opcode %#x" % code)
            pc += 1
