// The alignment fix-up: a misaligned access that the core refused is
// performed in software, through the instruction emulator for the integer
// forms and here for the SPE vector loads and stores.
#include <orvek/arch/processor.h>
#include <orvek/arch/sstep.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/page_layout.h>
#include <orvek/sched.h>
#include <orvek/traps.h>

namespace orvek {

namespace {

// Fetches the instruction at nip, works out what access it was making and carries that access out
// in software. fix_alignment sorts the instruction: primary opcode 4 goes to emulate_spe, other
// loads and stores and dcbz go to the instruction emulator, and the rest is refused with an error.
// emulate_spe finds length and direction in spe_aligninfo and moves the data through a small
// buffer byte by byte, so alignment no longer matters. A result of 1 means done, 0 not attempted,
// negative an error.
constexpr u8 SPE_ST = 0x1;
constexpr u8 SPE_SE = 0x2;

// A len of 0 marks an encoding with no entry, which emulate_spe refuses with -EINVAL.
struct spe_access {
    u8 len;
    u8 flags;
};

// By (instruction >> 1) & 0x1f; each entry also covers the indexed form.
constexpr spe_access spe_aligninfo[32] = {
    {8, 0},      // evldd
    {8, 0},      // evldw
    {8, 0},      // evldh
    {0, 0},
    {2, 0},      // evlhhesplat
    {0, 0},
    {2, 0},      // evlhhousplat
    {2, SPE_SE}, // evlhhossplat
    {4, 0},      // evlwhe
    {0, 0},
    {4, 0},      // evlwhou
    {4, SPE_SE}, // evlwhos
    {4, 0},      // evlwwsplat
    {0, 0},
    {4, 0},      // evlwhsplat
    {0, 0},
    {8, SPE_ST}, // evstdd
    {8, SPE_ST}, // evstdw
    {8, SPE_ST}, // evstdh
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {0, 0},
    {4, SPE_ST}, // evstwhe
    {0, 0},
    {4, SPE_ST}, // evstwho
    {0, 0},
    {4, SPE_ST}, // evstwwe
    {0, 0},
    {4, SPE_ST}, // evstwwo
    {0, 0},
};

enum : unsigned {
    EVLDD = 0, EVLDW = 1, EVLDH = 2, EVLHHESPLAT = 4, EVLHHOUSPLAT = 6, EVLHHOSSPLAT = 7,
    EVLWHE = 8, EVLWHOU = 10, EVLWHOS = 11, EVLWWSPLAT = 12, EVLWHSPLAT = 14,
    EVSTDD = 16, EVSTDW = 17, EVSTDH = 18, EVSTWHE = 24, EVSTWHO = 26, EVSTWWE = 28, EVSTWWO = 30,
};

// Copies bit 15 into the upper half: 0x8001 becomes 0xffff8001, while 0x7fff stays 0x00007fff.
u32 sext16(u32 v) { return u32(s32(s16(v))); }

// Byte by byte, big-endian: 0 or -EFAULT.
int spe_read(u8* buf, unsigned long ea, unsigned len)
{
    for (unsigned i = 0; i < len; ++i) {
        unsigned long v;
        if (sstep_load(ea + i, 1, &v))
            return -EFAULT;
        buf[i] = u8(v);
    }
    return 0;
}

// Bytes stored before a faulting one stay stored.
int spe_write(const u8* buf, unsigned long ea, unsigned len)
{
    for (unsigned i = 0; i < len; ++i)
        if (sstep_store(ea + i, 1, buf[i]))
            return -EFAULT;
    return 0;
}

// The 64-bit register is split: its upper half lives in thread.spe_high, its lower half in the
// frame's gpr. Kernel-mode accesses return 0 untouched, and nip is left unchanged.
int emulate_spe(pt_regs* regs, unsigned reg, u32 instr)
{
    if (!user_mode(regs))
        return 0;
    // Must come before spe_high is used below, since the current upper halves may still be only in
    // the CPU's registers.
    flush_spe_to_thread(current);
    unsigned long ea = regs->dar;
    unsigned idx = (instr >> 1) & 0x1f;
    spe_access info = spe_aligninfo[idx];
    if (!info.len)
        return -EINVAL;
    // Subtracting on the constant side keeps the test from wrapping, as ea + len could near the
    // top of the address space. For 8 bytes the last address accepted is TASK_SIZE - 8.
    if (ea > TASK_SIZE - info.len)
        return -EFAULT;

    unsigned long* upper = &current->thread.spe_high[reg];
    unsigned long* lower = &regs->gpr[reg];
    u8 buf[8] = {};

    if (info.flags & SPE_ST) {
        u32 up = u32(*upper), lo = u32(*lower);
        switch (idx) {
        case EVSTDD: case EVSTDW: case EVSTDH: put_unaligned_be32(up, buf); put_unaligned_be32(lo, buf + 4); break;
        // Even halfwords of both halves: up 0x11112222 and lo 0x33334444 store 0x11113333. The
        // evstwho case below stores the odd ones, 0x22224444.
        case EVSTWHE: put_unaligned_be32((up >> 16) << 16 | lo >> 16, buf); break;
        case EVSTWHO: put_unaligned_be32((up & 0xffff) << 16 | (lo & 0xffff), buf); break;
        case EVSTWWE: put_unaligned_be32(up, buf); break;
        default: put_unaligned_be32(lo, buf); break;  // evstwwo
        }
        return spe_write(buf, ea, info.len) ? -EFAULT : 1;
    }

    // The whole operand is read before either half is written, so a fault leaves the register
    // unchanged.
    if (spe_read(buf, ea, info.len))
        return -EFAULT;
    u32 h = u32(buf[0]) << 8 | buf[1];
    // For 2-byte forms the last two bytes of buf are still the zeros it was initialised with;
    // those forms use h instead.
    u32 w = get_unaligned_be32(buf), hi = w >> 16, lo = w & 0xffff;
    u32 up, low;
    switch (idx) {
    case EVLDD: case EVLDW: case EVLDH: up = w; low = get_unaligned_be32(buf + 4); break;
    case EVLHHESPLAT: up = low = h << 16; break;
    case EVLHHOUSPLAT: up = low = h; break;
    case EVLHHOSSPLAT: up = low = sext16(h); break;
    case EVLWHE: up = hi << 16; low = lo << 16; break;
    case EVLWHOU: up = hi; low = lo; break;
    case EVLWHOS: up = sext16(hi); low = sext16(lo); break;
    case EVLWWSPLAT: up = low = w; break;
    // Each halfword is doubled within its own half: 0x12345678 gives up 0x12341234 and low
    // 0x56785678.
    default: up = hi << 16 | hi; low = lo << 16 | lo; break;  // evlwhsplat
    }
    *upper = up;
    *lower = low;
    return 1;
}

}  // namespace

int fix_alignment(pt_regs* regs)
{
    unsigned long w;
    if (sstep_load(regs->nip, 4, &w))
        return -EFAULT;
    u32 instr = u32(w);
    if (regs->msr & MSR_LE)
        instr = __builtin_bswap32(instr);

    if ((instr >> 26) == 4)
        return emulate_spe(regs, (instr >> 21) & 0x1f, instr);
    // dcbz-class forms the core cannot emulate in pieces.
    if ((instr & 0xfc0006fe) == 0x7c00060c)
        return -EIO;

    decoded_op op;
    if (analyse_instr(&op, regs, instr) < 0)
        return -EINVAL;
    u32 type = GETTYPE(op.type);
    if (type >= LOAD && type <= STCX) {
        // Load-reserve and store-conditional depend on a reservation that piecewise accesses
        // cannot reproduce.
        if (type == LARX || type == STCX)
            return -EIO;
        int r = emulate_loadstore(regs, &op);
        // The emulator's 0 for success becomes 1 here; other results pass through.
        return r ? r : 1;
    }
    if (op.type == (CACHEOP | DCBZ)) {
        WARN_ON(!user_mode(regs));
        int r = emulate_dcbz(op.ea, regs);
        return r ? r : 1;
    }
    return -EINVAL;
}

}  // namespace orvek
