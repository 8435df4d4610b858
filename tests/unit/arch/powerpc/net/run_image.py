#!/usr/bin/python3
"""Runs JIT images in a 32-bit big-endian PowerPC emulator (unicorn).

The input file lists, one per line:
  map ADDR HEX         bytes placed at ADDR (images, program arrays, records)
  helper ADDR KIND     a helper stub at ADDR: 1 returns R1 + 2 R2 + 3 R3 +
                       4 R4 + 5 R5, 2 returns R1 ^ 0xdeadbeefcafef00d
  case ID ENTRY R3     a run from ENTRY with r3 = R3 (the context) on a
                       fresh stack; the link register holds a stop address
For each case it prints "ID R3 R4" (hex) when the code returned, or
"ID fault TEXT" when the emulator stopped on a fault or the code changed one
of r14-r31, which a called function must keep.
"""
import sys

from unicorn import Uc, UcError, UC_ARCH_PPC, UC_MODE_32, UC_MODE_BIG_ENDIAN, UC_HOOK_CODE
from unicorn.ppc_const import UC_PPC_REG_PC, UC_PPC_REG_LR, UC_PPC_REG_1, UC_PPC_REG_3

PAGE = 0x1000
STOP = 0x00001000
STACK_BASE = 0x00100000
STACK_SIZE = 0x10000
MASK64 = (1 << 64) - 1


def reg(n):
    return UC_PPC_REG_3 + (n - 3)


def main():
    maps, helpers, cases = [], {}, []
    with open(sys.argv[1]) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "map":
                maps.append((int(w[1], 16), bytes.fromhex(w[2]) if len(w) > 2 else b""))
            elif w[0] == "helper":
                helpers[int(w[1], 16)] = int(w[2])
            elif w[0] == "case":
                cases.append((w[1], int(w[2], 16), int(w[3], 16)))

    uc = Uc(UC_ARCH_PPC, UC_MODE_32 | UC_MODE_BIG_ENDIAN)
    pages = {STOP // PAGE}
    for addr, data in maps:
        for p in range(addr // PAGE, (addr + max(len(data), 1) + PAGE - 1) // PAGE):
            pages.add(p)
    for addr in helpers:
        pages.add(addr // PAGE)
    for p in range(STACK_BASE // PAGE, (STACK_BASE + STACK_SIZE) // PAGE):
        pages.add(p)
    for p in sorted(pages):
        uc.mem_map(p * PAGE, PAGE)
    # Everything not written is a trap.
    for p in sorted(pages):
        uc.mem_write(p * PAGE, b"\x7f\xe0\x00\x08" * (PAGE // 4))
    for addr, data in maps:
        uc.mem_write(addr, data)

    def pair(hi, lo):
        return (uc.reg_read(reg(hi)) << 32) | uc.reg_read(reg(lo))

    def on_code(uc, address, size, _):
        kind = helpers.get(address)
        if kind is None:
            return
        r1, r2, r3, r4 = pair(3, 4), pair(5, 6), pair(7, 8), pair(9, 10)
        sp = uc.reg_read(UC_PPC_REG_1)
        w = uc.mem_read(sp + 8, 8)
        r5 = int.from_bytes(bytes(w), "big")
        if kind == 1:
            res = (r1 + 2 * r2 + 3 * r3 + 4 * r4 + 5 * r5) & MASK64
        else:
            res = r1 ^ 0xDEADBEEFCAFEF00D
        uc.reg_write(reg(3), res >> 32)
        uc.reg_write(reg(4), res & 0xFFFFFFFF)
        uc.reg_write(UC_PPC_REG_PC, uc.reg_read(UC_PPC_REG_LR))

    for addr in helpers:
        uc.hook_add(UC_HOOK_CODE, on_code, begin=addr, end=addr)

    for cid, entry, ctx in cases:
        uc.mem_write(STACK_BASE, b"\0" * STACK_SIZE)
        for n in range(3, 32):
            uc.reg_write(reg(n), 0)
        # The registers a called function must keep get marks to check.
        for n in range(14, 32):
            uc.reg_write(reg(n), 0x5A000000 | n)
        uc.reg_write(UC_PPC_REG_1, STACK_BASE + STACK_SIZE - 64)
        uc.reg_write(UC_PPC_REG_3, ctx)
        uc.reg_write(UC_PPC_REG_LR, STOP)
        try:
            uc.emu_start(entry, STOP, count=10_000_000)
        except UcError as e:
            print(cid, "fault", str(e).replace(" ", "_"), hex(uc.reg_read(UC_PPC_REG_PC)))
            continue
        pc = uc.reg_read(UC_PPC_REG_PC)
        if pc != STOP:
            print(cid, "fault", "stopped", hex(pc))
            continue
        changed = [n for n in range(14, 32) if uc.reg_read(reg(n)) != 0x5A000000 | n]
        if changed:
            print(cid, "fault", "changed_r%d" % changed[0], hex(pc))
            continue
        print(cid, "%x" % uc.reg_read(reg(3)), "%x" % uc.reg_read(reg(4)))


if __name__ == "__main__":
    main()
