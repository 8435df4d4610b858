// Instructions that user programs built for other PowerPC cores use and the
// e500 lacks, emulated on a program check: mfspr of PVR, dcba, mcrxr, the
// string loads and stores, popcntb, isel and the sync forms.
#include <orvek/arch/sstep.h>
#include <orvek/errno.h>
#include <orvek/page_layout.h>
#include <orvek/traps.h>

namespace orvek {

namespace {


// Moves the string one byte at a time, most significant byte of each register first. A fault part
// way returns -EFAULT and leaves the registers or memory already written as they are.
int emulate_string_inst(pt_regs* regs, u32 instr)
{
    unsigned rt = rd_field(instr), ra = ra_field(instr), rb = rb_field(instr);
    u32 form = instr & 0xfc0007fe;
    unsigned long ea = ra ? regs->gpr[ra] : 0;
    unsigned num_bytes;

    switch (form) {
    case 0x7c00042a:  // lswx
        if (rt == ra || rt == rb)
            return -EINVAL;
        [[fallthrough]];
    case 0x7c00052a:  // stswx
        ea += regs->gpr[rb];
        // The count is the low seven bits of XER, 0 to 127; with 0 nothing is moved and the call
        // succeeds.
        num_bytes = regs->xer & 0x7f;
        break;
    case 0x7c0004aa:  // lswi
    case 0x7c0005aa:  // stswi
        // Here the rb field is the byte count itself, and 0 stands for 32.
        num_bytes = rb ? rb : 32;
        break;
    default:
        return -EINVAL;
    }

    bool load = form == 0x7c00042a || form == 0x7c0004aa;
    unsigned pos = 0;
    for (unsigned i = 0; i < num_bytes; ++i, ++ea) {
        unsigned shift = 24 - 8 * pos;
        if (ea >= TASK_SIZE)
            return -EFAULT;
        if (load) {
            unsigned long v;
            if (sstep_load(ea, 1, &v))
                return -EFAULT;
            // The first byte assigns the whole register, so the unfilled low bytes of a short last
            // word become zero.
            if (pos == 0)
                regs->gpr[rt] = v << 24;
            else
                regs->gpr[rt] |= v << shift;
        } else {
            if (sstep_store(ea, 1, (regs->gpr[rt] >> shift) & 0xff))
                return -EFAULT;
        }
        if (++pos == 4) {
            pos = 0;
            // Register numbers wrap: loading 6 bytes from rt 31 fills r31, then the upper half of
            // r0.
            rt = (rt + 1) & 31;
        }
    }
    return 0;
}

}  // namespace

// Returns 0 when the instruction was carried out, -EINVAL when it is not one of these or came from
// kernel mode, and -EFAULT on a bad address. regs->nip is not advanced here.
int emulate_instruction(pt_regs* regs)
{
    if (!user_mode(regs))
        return -EINVAL;
    unsigned long word;
    if (regs->nip > TASK_SIZE - 4 || sstep_load(regs->nip, 4, &word))
        return -EFAULT;
    u32 instr = u32(word);
    unsigned rd = rd_field(instr);

    if ((instr & ~(0x1fu << 21) & ~1u) == 0x7c1f42a6) {  // mfspr rD, PVR
        regs->gpr[rd] = sstep_read_pvr();
        return 0;
    }
    u32 x = instr & 0xfc0007fe;
    if (x == 0x7c0005ec)  // dcba
        return 0;
    if (x == 0x7c000400) {  // mcrxr
        // The top three bits of the rd field name the CR field: for field 2 the shift is 8 and the
        // mask 0x00f00000. The four XER bits are cleared once copied.
        unsigned shift = (rd >> 2) * 4;
        regs->ccr &= ~(0xf0000000ul >> shift);
        regs->ccr |= (regs->xer & 0xf0000000ul) >> shift;
        regs->xer &= ~0xf0000000ul;
        return 0;
    }
    // The mask ignores bits 0x180, so this one test accepts all four string forms;
    // emulate_string_inst tells them apart.
    if ((instr & 0xfc00067e) == 0x7c00042a)
        return emulate_string_inst(regs, instr);
    if (x == 0x7c0000f4) {  // popcntb
        // The destination is the ra field and the source is the field decoded as rd.
        regs->gpr[ra_field(instr)] = popcount_bytes(u32(regs->gpr[rd]));
        return 0;
    }
    if ((instr & 0xfc00003e) == 0x7c00001e) {  // isel
        unsigned ra = ra_field(instr), bc = (instr >> 6) & 0x1f;
        // CR bits count from the most significant end, so bc 2 is shifted down by 29.
        bool bit = (regs->ccr >> (31 - bc)) & 1;
        // An ra field of 0 means the value zero, but an rb field of 0 means r0.
        regs->gpr[rd] = bit ? (ra ? regs->gpr[ra] : 0) : regs->gpr[rb_field(instr)];
        return 0;
    }
    // The mask drops the field that selects lighter sync forms, so those get the full barrier too.
    if (x == 0x7c0004ac) {  // sync
        sstep_barrier(BARRIER_SYNC);
        return 0;
    }
    return -EINVAL;
}

}  // namespace orvek
