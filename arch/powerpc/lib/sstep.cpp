// Decoding and emulation of the 32-bit integer instructions of the e500.
// The analysis reads the frame only; the emulation changes the frame and
// reaches memory and the processor through the sstep_* services, so the same
// code runs against an in-memory model in the host tests.
#include <orvek/arch/sstep.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/page_layout.h>

namespace orvek {

namespace {

// Emulates one instruction in two stages joined by a decoded_op. analyse_instr computes results,
// flags or an effective address from the frame and says whether registers alone finish the job; if
// so emulate_update_regs commits them, otherwise emulate_step carries out the memory, cache or MSR
// access itself. The nip moves only once an instruction has succeeded, so a failed one leaves it
// pointing at the same instruction. Failed memory accesses record an address in regs->dar, while a
// misaligned reservation access is refused without one.
constexpr u32 CR0_MASK = 0xf0000000;
constexpr unsigned long MFMSR_MASK = 0x87c0ffff;

// Kernel-mode accesses pass unchecked. For user mode the size is subtracted from the limit rather
// than added to ea, because ea + nb could wrap round to a small address and pass.
bool address_ok(const pt_regs* regs, unsigned long ea, unsigned long nb)
{
    if (!user_mode(regs))
        return true;
    return nb <= TASK_SIZE && ea <= TASK_SIZE - nb;
}

// Register number 0 in the RA field means the constant zero here, not the content of r0.
unsigned long ra_or_zero(const pt_regs* regs, unsigned ra) { return ra ? regs->gpr[ra] : 0; }

// D-form address: RA|0 + displacement; the update forms always use RA.
unsigned long dform_ea(u32 w, const pt_regs* regs, bool update)
{
    unsigned ra = ra_field(w);
    unsigned long d = static_cast<unsigned long>(static_cast<s16>(w & 0xffff));
    return (update ? regs->gpr[ra] : ra_or_zero(regs, ra)) + d;
}

unsigned long xform_ea(u32 w, const pt_regs* regs, bool update)
{
    unsigned ra = ra_field(w);
    return (update ? regs->gpr[ra] : ra_or_zero(regs, ra)) + regs->gpr[rb_field(w)];
}

// Bits are numbered from the most significant, as in the instruction set. With mb <= me the mask
// is one run: (24, 31) gives 0x000000ff. Otherwise it wraps round the ends: (28, 3) gives
// 0x0000000f | 0xf0000000 = 0xf000000f.
u32 mask32(unsigned mb, unsigned me)
{
    u32 lo = 0xffffffffu >> mb;
    u32 hi = 0xffffffffu << (31 - me);
    return mb <= me ? (lo & hi) : (lo | hi);
}

u32 rotl32(u32 v, unsigned n)
{
    n &= 31;
    // A count of 0 is kept apart because v >> 32 would be undefined.
    return n ? (v << n) | (v >> (32 - n)) : v;
}

// Field 0 is the top four bits of CR, so it has shift 28, and field 7 has shift 0. bits must fit
// in four bits, and new_cr must already hold the CR to be modified.
void set_cr_field(decoded_op* op, unsigned field, u32 bits)
{
    unsigned shift = (7 - field) * 4;
    op->new_cr = (op->new_cr & ~(0xfu << shift)) | (bits << shift);
}

u32 so_bit(const pt_regs* regs) { return (regs->xer & XER_SO) ? 1 : 0; }

// CR0 of a record form from the result, keeping the other fields of CR.
void set_cr0(const pt_regs* regs, decoded_op* op)
{
    // This adds to the type and reads op->value, so it must come after set_result or
    // add_with_carry, which assign the whole type and would drop SETCC again.
    op->type |= SETCC;
    op->new_cr = u32(regs->ccr);
    s32 v = static_cast<s32>(op->value);
    u32 bits = so_bit(regs) | (v < 0 ? 8 : v > 0 ? 4 : 2);
    set_cr_field(op, 0, bits);
}

// The four bits of a field are lt 8, gt 4, eq 2 and a copy of XER[SO] 1. Callers pass rd >> 2 as
// the field, since the field number is the upper three bits of the RD position.
void do_cmp(const pt_regs* regs, decoded_op* op, unsigned field, bool is_signed, unsigned long a, unsigned long b)
{
    op->type = COMPUTE | SETCC;
    op->new_cr = u32(regs->ccr);
    bool lt = is_signed ? s32(a) < s32(b) : a < b;
    bool gt = is_signed ? s32(a) > s32(b) : a > b;
    set_cr_field(op, field, so_bit(regs) | (lt ? 8 : gt ? 4 : 2));
}

// Assigns the type outright, so further flags have to be added afterwards.
void set_result(decoded_op* op, int reg, unsigned long v)
{
    op->type = COMPUTE | SETREG;
    op->reg = reg;
    op->value = v;
}

// The trap condition of tw/twi: TO bits lt, gt, eq, logical lt, logical gt.
bool trap_taken(unsigned to, unsigned long a, unsigned long b)
{
    // Signed and logical order can disagree: a = 0xffffffff against b = 1 is signed less (0x10)
    // and logically greater (0x01), giving 0x11. Some bit is set for every pair of operands, so a
    // TO field of 31 traps unconditionally.
    unsigned cond = 0;
    if (s32(a) < s32(b))
        cond |= 0x10;
    if (s32(a) > s32(b))
        cond |= 0x08;
    if (a == b)
        cond |= 0x04;
    if (a < b)
        cond |= 0x02;
    if (a > b)
        cond |= 0x01;
    return to & cond;
}

void do_trap(decoded_op* op, u32 w, unsigned long a, unsigned long b)
{
    if (trap_taken(rd_field(w), a, b)) {
        // An interrupt outcome is only described here, with its SRR1 reason in value. emulate_step
        // returns 0 for it and leaves the frame alone.
        op->type = INTERRUPT | 0x700;
        op->value = SRR1_PROGTRAP;
    } else {
        // A trap not taken is a COMPUTE without any SET flag: emulate_update_regs then just steps
        // over it.
        op->type = COMPUTE;
    }
}

void privileged(decoded_op* op)
{
    op->type = INTERRUPT | 0x700;
    op->value = SRR1_PROGPRIV;
}

// The BO/BI test of a conditional branch; records the CTR decrement.
bool branch_taken(u32 w, const pt_regs* regs, decoded_op* op)
{
    unsigned bo = rd_field(w), bi = ra_field(w);
    if (!(bo & 4)) {
        // The flag goes in before either test can fail, because CTR is decremented even when the
        // branch is not taken. The frame's own CTR stays as it is until emulate_update_regs.
        op->type |= DECCTR;
        unsigned long ctr = regs->ctr - 1;
        // BO bit 2 chooses whether CTR must reach zero. With BO = 16 (branch while non-zero), a
        // CTR of 2 becomes 1 and passes, while a CTR of 1 becomes 0 and the branch falls through.
        if (((bo >> 1) & 1) ^ (ctr == 0))
            return false;
    }
    // BO bit 0x10 means that the condition is ignored. Otherwise the CR bit must equal BO bit 8:
    // BO = 12 branches when it is set, BO = 4 when it is clear.
    if (!(bo & 0x10)) {
        unsigned long bit = (regs->ccr >> (31 - bi)) & 1;
        if (bit != ((bo >> 3) & 1))
            return false;
    }
    return true;
}

void branch(u32 w, const pt_regs* regs, decoded_op* op, unsigned long target, bool conditional)
{
    op->type = BRANCH;
    op->value = target;
    // The link flag does not depend on the branch being taken: LR is written either way.
    if (w & 1)
        op->type |= SETLK;
    if (!conditional || branch_taken(w, regs, op))
        op->type |= BRTAKEN;
}

// Records the access without performing it. ra is stored for every form but is written back only
// when flags has UPDATE.
void memop(decoded_op* op, u32 cls, unsigned size, u32 flags, unsigned reg, unsigned ra, unsigned long ea)
{
    op->type = cls | flags | INSTR_SIZE(size);
    op->reg = int(reg);
    op->update_reg = int(ra);
    op->ea = ea;
}

// One row per opcode, found by position, so rows cannot be reordered or left out.
struct dform_mem {
    u32 cls;
    unsigned size;
    u32 flags;
};

// Primary opcodes 32-45, in order.
constexpr dform_mem dform_table[] = {
    {LOAD, 4, 0},  {LOAD, 4, UPDATE},  {LOAD, 1, 0},  {LOAD, 1, UPDATE},  {STORE, 4, 0}, {STORE, 4, UPDATE},
    {STORE, 1, 0}, {STORE, 1, UPDATE}, {LOAD, 2, 0},  {LOAD, 2, UPDATE},  {LOAD, 2, SIGNEXT},
    {LOAD, 2, SIGNEXT | UPDATE},       {STORE, 2, 0}, {STORE, 2, UPDATE},
};

// The same description for opcode 31, where the extended opcodes are sparse and a row is found by
// searching for xo.
struct xform_mem {
    u16 xo;
    u32 cls;
    unsigned size;
    u32 flags;
};

constexpr xform_mem xform_table[] = {
    {20, LARX, 4, 0},        {150, STCX, 4, 0},        {23, LOAD, 4, 0},          {55, LOAD, 4, UPDATE},
    {87, LOAD, 1, 0},        {119, LOAD, 1, UPDATE},   {151, STORE, 4, 0},        {183, STORE, 4, UPDATE},
    {215, STORE, 1, 0},      {247, STORE, 1, UPDATE},  {279, LOAD, 2, 0},         {311, LOAD, 2, UPDATE},
    {343, LOAD, 2, SIGNEXT}, {375, LOAD, 2, SIGNEXT | UPDATE},                    {407, STORE, 2, 0},
    {439, STORE, 2, UPDATE}, {534, LOAD, 4, BYTEREV},  {662, STORE, 4, BYTEREV},  {790, LOAD, 2, BYTEREV},
    {918, STORE, 2, BYTEREV},
};

struct xform_cache {
    u16 xo;
    u32 code;
};

// 246 and 278 are both cache-touch hints and share one code, for which emulate_step performs no
// cache operation.
constexpr xform_cache cache_table[] = {
    {54, DCBST}, {86, DCBF}, {246, DCBTST}, {278, DCBTST}, {982, ICBI}, {1014, DCBZ},
};

// These three live in the frame, so moves to and from them need no processor access. The list must
// match the SPR cases of emulate_update_regs, which warns on any other.
bool spr_is_simple(int spr) { return spr == SPR_LR || spr == SPR_CTR || spr == SPR_XER; }

// Opcode 31 instructions that compute into a register or CR; false when
// the extended opcode is none of them.
bool analyse_x31_compute(decoded_op* op, const pt_regs* regs, u32 w, unsigned xo)
{
    // The target depends on the group: arithmetic writes rd from a and b, while shifts and logical
    // operations read s from the rd position and write ra.
    unsigned rd = rd_field(w), ra = ra_field(w), rb = rb_field(w);
    unsigned long a = regs->gpr[ra], b = regs->gpr[rb], s = regs->gpr[rd];
    unsigned long ca = (regs->xer & XER_CA) ? 1 : 0;
    // Cases that break go on to the record-bit test at the end; those that return true have no CR0
    // result to add. xo includes the overflow-enable bit, so such an add, 266 + 512 = 778, matches
    // no case.
    switch (xo) {
    case 0: do_cmp(regs, op, rd >> 2, true, a, b); return true;
    case 32: do_cmp(regs, op, rd >> 2, false, a, b); return true;
    case 4: do_trap(op, w, a, b); return true;
    // Subtraction is b + ~a + 1, so that the carry comes out as "no borrow": a = 3, b = 5 gives 2
    // with CA set, while a = 5, b = 3 gives 0xfffffffe with CA clear.
    case 8: add_with_carry(regs, op, int(rd), ~a, b, 1); break;
    case 10: add_with_carry(regs, op, int(rd), a, b, 0); break;
    case 40: set_result(op, int(rd), b - a); break;
    case 104: set_result(op, int(rd), 0 - a); break;
    case 136: add_with_carry(regs, op, int(rd), ~a, b, ca); break;
    case 138: add_with_carry(regs, op, int(rd), a, b, ca); break;
    case 200: add_with_carry(regs, op, int(rd), ~a, 0, ca); break;
    case 202: add_with_carry(regs, op, int(rd), a, 0, ca); break;
    // Adds minus one together with the carry, so the result is ~a when CA is set and ~a - 1 when
    // it is clear.
    case 232: add_with_carry(regs, op, int(rd), ~a, ~0ul, ca); break;
    case 234: add_with_carry(regs, op, int(rd), a, ~0ul, ca); break;
    case 266: set_result(op, int(rd), a + b); break;
    case 11: set_result(op, int(rd), static_cast<unsigned long>((u64(a) * u64(b)) >> 32)); break;
    case 75: set_result(op, int(rd), static_cast<unsigned long>(u64(s64(s32(a)) * s64(s32(b))) >> 32)); break;
    // The low 32 bits of a product are the same for signed and unsigned operands, so no sign
    // extension is needed.
    case 235: set_result(op, int(rd), u32(a * b)); break;
    // A quotient the architecture leaves undefined reads as 0.
    case 459: set_result(op, int(rd), b ? a / b : 0); break;
    case 491:
        // Both excluded cases, a zero divisor and 0x80000000 / -1, are undefined in C++ too and
        // must not reach the division.
        set_result(op, int(rd), (b == 0 || (a == 0x80000000ul && b == ~0ul)) ? 0
                                                                             : static_cast<unsigned long>(s32(a) / s32(b)));
        break;
    // Six bits of the count matter. A count of 32 has bit 0x20 set and gives 0, whereas 65 has it
    // clear and shifts by 1.
    case 24: set_result(op, int(ra), (b & 0x20) ? 0 : u32(s << (b & 0x1f))); break;
    case 536: set_result(op, int(ra), (b & 0x20) ? 0 : u32(s >> (b & 0x1f))); break;
    case 792:
    case 824: {
        // The immediate form has its count in the RB field itself, the other in the low six bits
        // of the RB register.
        unsigned sh = xo == 824 ? rb : unsigned(b & 0x3f);
        s32 v = s32(s);
        op->type = COMPUTE | SETREG | SETXER;
        op->reg = int(ra);
        op->new_xer = u32(regs->xer & ~XER_CA);
        bool lost;
        if (sh < 32) {
            op->value = static_cast<unsigned long>(v >> sh);
            // The mask picks out the bits shifted away; sh is below 32 here, which keeps the shift
            // defined.
            lost = sh && (s & ((1ul << sh) - 1));
        } else {
            op->value = static_cast<unsigned long>(v >> 31);
            lost = s != 0;
        }
        // CA says that a negative value was rounded down: -1 shifted by 1 stays -1 and loses a
        // one, so CA is set; -4 shifted by 1 is exactly -2 and leaves it clear.
        if (v < 0 && lost)
            op->new_xer |= u32(XER_CA);
        break;
    }
    // __builtin_clz is undefined for 0, for which the instruction gives 32.
    case 26: set_result(op, int(ra), s ? unsigned(__builtin_clz(u32(s))) : 32); break;
    case 122: set_result(op, int(ra), popcount_bytes(u32(s))); break;
    case 378: set_result(op, int(ra), unsigned(__builtin_popcount(u32(s)))); break;
    case 154:
    // The parity of the lowest bit of each byte, not of the whole word: 0x01000100 has two such
    // bits set and gives 0.
    case 186: set_result(op, int(ra), (s ^ (s >> 8) ^ (s >> 16) ^ (s >> 24)) & 1); break;
    case 508: {
        u32 r = 0;
        // Each byte that is equal in s and b becomes 0xff in the result and each that differs
        // becomes 0.
        for (int i = 0; i < 4; ++i)
            if (((s ^ b) >> (8 * i) & 0xff) == 0)
                r |= 0xffu << (8 * i);
        set_result(op, int(ra), r);
        break;
    }
    case 28: set_result(op, int(ra), s & b); break;
    case 60: set_result(op, int(ra), s & ~b); break;
    case 124: set_result(op, int(ra), ~(s | b)); break;
    case 284: set_result(op, int(ra), ~(s ^ b)); break;
    case 316: set_result(op, int(ra), s ^ b); break;
    case 412: set_result(op, int(ra), s | ~b); break;
    case 444: set_result(op, int(ra), s | b); break;
    case 476: set_result(op, int(ra), ~(s & b)); break;
    case 922: set_result(op, int(ra), static_cast<unsigned long>(s32(s16(s)))); break;
    case 954: set_result(op, int(ra), static_cast<unsigned long>(s32(s8(s)))); break;
    case 19: {
        unsigned long v = regs->ccr;
        // With this bit set only the fields selected by the mask are read and the others come out
        // as zero; without it the whole CR is copied.
        if (w & 0x00100000) {
            unsigned fxm = (w >> 12) & 0xff;
            v = 0;
            for (unsigned i = 0; i < 8; ++i)
                if (fxm & (0x80u >> i))
                    v |= regs->ccr & (0xf0000000ul >> (4 * i));
        }
        set_result(op, int(rd), v);
        return true;
    }
    case 144: {
        unsigned fxm = (w >> 12) & 0xff;
        op->type = COMPUTE | SETCC;
        op->new_cr = u32(regs->ccr);
        // The mask's top bit stands for field 0, which is also the top nibble of s. Fields not
        // selected keep their present value.
        for (unsigned i = 0; i < 8; ++i)
            if (fxm & (0x80u >> i))
                set_cr_field(op, i, (s >> (28 - 4 * i)) & 0xf);
        return true;
    }
    default: return false;
    }
    if (w & 1)
        set_cr0(regs, op);
    return true;
}

int analyse_x31(decoded_op* op, const pt_regs* regs, u32 w)
{
    unsigned rd = rd_field(w), ra = ra_field(w), xo = (w >> 1) & 0x3ff;

    // This must be tested before the full ten-bit opcode: the upper five bits hold the number of
    // the CR bit here, so xo varies with the operand.
    if (((w >> 1) & 0x1f) == 15) {  // isel
        unsigned bc = (w >> 6) & 0x1f;
        bool bit = (regs->ccr >> (31 - bc)) & 1;
        set_result(op, int(rd), bit ? ra_or_zero(regs, ra) : regs->gpr[rb_field(w)]);
        return 1;
    }
    if (analyse_x31_compute(op, regs, w, xo))
        return GETTYPE(op->type) == COMPUTE ? 1 : 0;

    for (const xform_mem& m : xform_table)
        if (m.xo == xo) {
            memop(op, m.cls, m.size, m.flags, rd, ra, xform_ea(w, regs, m.flags & UPDATE));
            return 0;
        }
    for (const xform_cache& c : cache_table)
        if (c.xo == xo) {
            op->type = CACHEOP | c.code;
            op->ea = xform_ea(w, regs, false);
            return 0;
        }

    switch (xo) {
    case 83:  // mfmsr
        if (user_mode(regs)) {
            privileged(op);
            return 0;
        }
        op->type = MFMSR;
        op->reg = int(rd);
        return 0;
    case 146:  // mtmsr: everything but ME and LE may change
        if (user_mode(regs)) {
            privileged(op);
            return 0;
        }
        op->type = MTMSR;
        op->reg = int(rd);
        // For MTMSR, value is not the new MSR but the mask of bits that may change; emulate_step
        // takes the new bits from the register.
        op->value = ~static_cast<unsigned long>(MSR_ME | MSR_LE);
        return 0;
    case 339:
    case 467: {
        // The two five-bit halves of the SPR number are stored swapped, low half first: SPR 256
        // has 0 in the RA position and 8 in the RB position, and 8 << 5 = 256.
        op->spr = int(ra_field(w) | ((w >> 6) & 0x3e0));
        op->type = xo == 339 ? MFSPR : MTSPR;
        op->reg = int(rd);
        // Any other SPR returns 0, and emulate_step then declines the instruction instead of
        // reaching the warning in emulate_update_regs.
        return spr_is_simple(op->spr) ? 1 : 0;
    }
    case 533:  // lswx
    case 661:  // stswx
        // The byte count comes from the low seven bits of XER and may be 0, in which case nothing
        // is moved and the instruction still succeeds.
        memop(op, xo == 533 ? LOAD_MULTI : STORE_MULTI, unsigned(regs->xer & 0x7f), 0, rd, ra,
              xform_ea(w, regs, false));
        return 0;
    case 597:  // lswi
    case 725: {  // stswi
        // The RB position holds the byte count here, with 0 standing for 32, so the address is
        // RA|0 alone.
        unsigned nb = rb_field(w);
        memop(op, xo == 597 ? LOAD_MULTI : STORE_MULTI, nb ? nb : 32, 0, rd, ra, ra_or_zero(regs, ra));
        return 0;
    }
    case 598:
        op->type = BARRIER | BARRIER_SYNC;
        return 1;
    case 854:
        op->type = BARRIER | BARRIER_EIEIO;
        return 1;
    default:
        // Later architecture levels (setb, moduw, cnttzw, darn, modsw) and
        // the overflow-enable forms are not part of this core.
        op->type = UNKNOWN;
        return 0;
    }
}

int analyse_x19(decoded_op* op, const pt_regs* regs, u32 w)
{
    unsigned xo = (w >> 1) & 0x3ff;
    switch (xo) {
    case 0: {  // mcrf
        unsigned dst = (w >> 23) & 7, src = (w >> 18) & 7;
        op->type = COMPUTE | SETCC;
        op->new_cr = u32(regs->ccr);
        // Source field 0 is at shift 28. The value is taken from the frame's CR, so copying a
        // field onto itself changes nothing.
        set_cr_field(op, dst, (regs->ccr >> (28 - 4 * src)) & 0xf);
        return 1;
    }
    // The target is read from LR during analysis, so a linking form can overwrite LR later without
    // losing it. The low two bits are dropped to keep the target word-aligned.
    case 16: branch(w, regs, op, regs->link & ~3ul, true); return 1;
    case 528: branch(w, regs, op, regs->ctr & ~3ul, true); return 1;
    // The return-from-interrupt class: 18, and this core's own rfi (50),
    // rfci (51), rfmci (38) and rfdi (39).
    case 18: case 38: case 39: case 50: case 51:
        if (user_mode(regs))
            privileged(op);
        else
            op->type = RFI;
        return 0;
    case 150: op->type = BARRIER | BARRIER_ISYNC; return 1;
    case 33: case 129: case 193: case 225: case 257: case 289: case 417: case 449: {
        // The extended opcode is the truth table: the result for source
        // bits a, b is instruction bit 6 + 2a + b.
        unsigned bt = rd_field(w), ba = ra_field(w), bb = rb_field(w);
        unsigned a = (regs->ccr >> (31 - ba)) & 1, b = (regs->ccr >> (31 - bb)) & 1;
        // For the AND operation, extended opcode 257, instruction bits 9 and 1 are set. a = b = 1
        // selects bit 9 and gives 1; the other pairs select bits 6 to 8 and give 0.
        u32 bit = (w >> (6 + 2 * a + b)) & 1;
        op->type = COMPUTE | SETCC;
        op->new_cr = (u32(regs->ccr) & ~(1u << (31 - bt))) | (bit << (31 - bt));
        return 1;
    }
    default:  // includes addpcis, of a later architecture level
        op->type = UNKNOWN;
        return 0;
    }
}

}  // namespace

// Computes val1 + val2 + carry_in into register rd and sets CA in new_xer from the carry out,
// keeping the other XER bits. The carry is found by the sum wrapping round, so it is the 32-bit
// carry only where unsigned long has 32 bits.
void add_with_carry(const pt_regs* regs, decoded_op* op, int rd, unsigned long val1, unsigned long val2,
                    unsigned long carry_in)
{
    unsigned long v = val1 + val2;
    if (carry_in)
        ++v;
    op->type = COMPUTE | SETREG | SETXER;
    op->reg = rd;
    op->value = v;
    op->new_xer = u32(regs->xer & ~XER_CA);
    // A wrapped sum is smaller than val1, except when val2 is all ones and a carry comes in: 5 +
    // 0xffffffff + 1 is 5 again, which the second test catches.
    if (v < val1 || (carry_in && v == val1))
        op->new_xer |= u32(XER_CA);
}

// Returns 1 when emulate_update_regs can finish the instruction, and 0 when it needs memory or the
// processor, raises an interrupt or is not known. The word is taken to sit at regs->nip, from
// which relative branch targets are computed.
int analyse_instr(decoded_op* op, const pt_regs* regs, u32 w)
{
    *op = decoded_op{};
    unsigned opcode = w >> 26;
    unsigned rd = rd_field(w), ra = ra_field(w), rb = rb_field(w);
    unsigned long a = regs->gpr[ra], s = regs->gpr[rd];
    // Arithmetic immediates are sign-extended, while logical ones and the unsigned compare use the
    // zero-extended value.
    unsigned long simm = static_cast<unsigned long>(static_cast<s16>(w & 0xffff));
    unsigned long uimm = w & 0xffff;

    switch (opcode) {
    case 3: do_trap(op, w, a, simm); return GETTYPE(op->type) == COMPUTE ? 1 : 0;
    case 7: set_result(op, int(rd), u32(a * simm)); return 1;
    case 8: add_with_carry(regs, op, int(rd), ~a, simm, 1); return 1;
    case 10: do_cmp(regs, op, rd >> 2, false, a, uimm); return 1;
    case 11: do_cmp(regs, op, rd >> 2, true, a, simm); return 1;
    case 12: add_with_carry(regs, op, int(rd), a, simm, 0); return 1;
    case 13:
        add_with_carry(regs, op, int(rd), a, simm, 0);
        // This opcode is a record form by itself and has no record bit to test.
        set_cr0(regs, op);
        return 1;
    case 14: set_result(op, int(rd), ra_or_zero(regs, ra) + simm); return 1;
    case 15: set_result(op, int(rd), ra_or_zero(regs, ra) + (simm << 16)); return 1;
    case 16: {
        // Masking the low two bits first removes the absolute and link flags: a field of 0xfffd
        // (-4 with link) becomes 0xfffc, which sign-extends to -4.
        unsigned long target = static_cast<unsigned long>(static_cast<s16>(w & 0xfffc));
        if (!(w & 2))
            target += regs->nip;
        branch(w, regs, op, target, true);
        return 1;
    }
    case 17:
        op->type = (w & 0xfe2) == 2 ? SYSCALL : UNKNOWN;
        return 0;
    case 18: {
        unsigned long target = w & 0x03fffffc;
        if (target & 0x02000000)
            target |= 0xfc000000;
        if (!(w & 2))
            target += regs->nip;
        branch(w, regs, op, target, false);
        return 1;
    }
    case 19: return analyse_x19(op, regs, w);
    case 20:
    case 21:
    case 23: {
        // Only opcode 23 rotates by a register; for the other two the RB position is the count
        // itself.
        unsigned sh = opcode == 23 ? unsigned(regs->gpr[rb] & 31) : rb;
        u32 mask = mask32((w >> 6) & 31, (w >> 1) & 31);
        u32 v = rotl32(u32(s), sh) & mask;
        // The insert form keeps RA outside the mask. Rotating 0xab left by 8 under mask 0xff00
        // into 0x11223344 gives 0x1122ab44.
        if (opcode == 20)
            v |= u32(a) & ~mask;
        set_result(op, int(ra), v);
        if (w & 1)
            set_cr0(regs, op);
        return 1;
    }
    case 24: set_result(op, int(ra), s | uimm); return 1;
    case 25: set_result(op, int(ra), s | (uimm << 16)); return 1;
    case 26: set_result(op, int(ra), s ^ uimm); return 1;
    case 27: set_result(op, int(ra), s ^ (uimm << 16)); return 1;
    case 28:
    case 29:
        set_result(op, int(ra), s & (opcode == 28 ? uimm : uimm << 16));
        set_cr0(regs, op);
        return 1;
    case 31: return analyse_x31(op, regs, w);
    case 46:
    case 47:
        // These move every register from rd to r31: rd = 29 makes 4 * 3 = 12 bytes.
        memop(op, opcode == 46 ? LOAD_MULTI : STORE_MULTI, 4 * (32 - rd), 0, rd, ra, dform_ea(w, regs, false));
        return 0;
    default:
        break;
    }
    if (opcode >= 32 && opcode <= 45) {
        const dform_mem& m = dform_table[opcode - 32];
        memop(op, m.cls, m.size, m.flags, rd, ra, dform_ea(w, regs, m.flags & UPDATE));
        return 0;
    }
    op->type = UNKNOWN;
    return 0;
}

// Commits an instruction for which analyse_instr returned 1 and moves nip on. Other types, and
// SPRs that are not in the frame, warn and leave the frame untouched, nip included.
void emulate_update_regs(pt_regs* regs, decoded_op* op)
{
    unsigned long next = regs->nip + GETLENGTH(op->type);
    switch (GETTYPE(op->type)) {
    case COMPUTE:
        if (op->type & SETREG)
            regs->gpr[op->reg] = op->value;
        if (op->type & SETCC)
            regs->ccr = op->new_cr;
        if (op->type & SETXER)
            regs->xer = op->new_xer;
        break;
    case BRANCH:
        // LR must get the following address before next is replaced by the branch target.
        if (op->type & SETLK)
            regs->link = next;
        if (op->type & BRTAKEN)
            next = op->value;
        if (op->type & DECCTR)
            --regs->ctr;
        break;
    case BARRIER:
        sstep_barrier(op->type & BARRIER_MASK);
        break;
    case MFSPR:
        switch (op->spr) {
        case SPR_XER: regs->gpr[op->reg] = regs->xer; break;
        case SPR_LR: regs->gpr[op->reg] = regs->link; break;
        case SPR_CTR: regs->gpr[op->reg] = regs->ctr; break;
        default: WARN_ON_ONCE(1); return;
        }
        break;
    case MTSPR:
        switch (op->spr) {
        case SPR_XER: regs->xer = regs->gpr[op->reg]; break;
        case SPR_LR: regs->link = regs->gpr[op->reg]; break;
        case SPR_CTR: regs->ctr = regs->gpr[op->reg]; break;
        default: WARN_ON_ONCE(1); return;
        }
        break;
    default:
        WARN_ON_ONCE(1);
        return;
    }
    regs->nip = next;
}

// Moves between a buffer and memory: the largest naturally aligned piece of
// 4, 2 or 1 bytes at each step, the buffer holding the bytes in memory order.
int copy_mem_in(u8* dest, unsigned long ea, int nb, pt_regs* regs)
{
    // Four bytes at 0x1001 go as one byte, then two at 0x1002, then one at 0x1004. No range check
    // is made here, so the caller has to have made it.
    while (nb > 0) {
        unsigned c = (!(ea & 3) && nb >= 4) ? 4 : (!(ea & 1) && nb >= 2) ? 2 : 1;
        unsigned long v;
        if (sstep_load(ea, c, &v)) {
            // dar names the piece that failed, not the start of the operand. Pieces read before it
            // are already in dest.
            regs->dar = ea;
            return -EFAULT;
        }
        for (unsigned i = 0; i < c; ++i)
            dest[i] = u8(v >> (8 * (c - 1 - i)));
        dest += c;
        ea += c;
        nb -= int(c);
    }
    return 0;
}

int copy_mem_out(const u8* src, unsigned long ea, int nb, pt_regs* regs)
{
    // On a failure the earlier pieces are already in memory; the store is not undone.
    while (nb > 0) {
        unsigned c = (!(ea & 3) && nb >= 4) ? 4 : (!(ea & 1) && nb >= 2) ? 2 : 1;
        unsigned long v = 0;
        for (unsigned i = 0; i < c; ++i)
            v = (v << 8) | src[i];
        if (sstep_store(ea, c, v)) {
            regs->dar = ea;
            return -EFAULT;
        }
        src += c;
        ea += c;
        nb -= int(c);
    }
    return 0;
}

namespace {

// A big-endian value of 1 to 4 bytes: directly when naturally aligned,
// otherwise assembled from the pieces.
int read_mem(unsigned long* val, unsigned long ea, unsigned nb, pt_regs* regs)
{
    // A three-byte tail from do_multiple goes through the buffer even when it is aligned. The
    // buffer sets the limit: nb must not exceed 4.
    if ((nb == 1 || nb == 2 || nb == 4) && !(ea & (nb - 1))) {
        if (sstep_load(ea, nb, val)) {
            regs->dar = ea;
            return -EFAULT;
        }
        return 0;
    }
    u8 buf[4];
    int err = copy_mem_in(buf, ea, int(nb), regs);
    if (err)
        return err;
    unsigned long v = 0;
    for (unsigned i = 0; i < nb; ++i)
        v = (v << 8) | buf[i];
    *val = v;
    return 0;
}

int write_mem(unsigned long val, unsigned long ea, unsigned nb, pt_regs* regs)
{
    if ((nb == 1 || nb == 2 || nb == 4) && !(ea & (nb - 1))) {
        if (sstep_store(ea, nb, val)) {
            regs->dar = ea;
            return -EFAULT;
        }
        return 0;
    }
    u8 buf[4];
    // The most significant of the nb low bytes goes first, and bits of val above them are dropped.
    for (unsigned i = 0; i < nb; ++i)
        buf[i] = u8(val >> (8 * (nb - 1 - i)));
    return copy_mem_out(buf, ea, int(nb), regs);
}

unsigned long byterev(unsigned long v, unsigned size)
{
    return size == 2 ? __builtin_bswap16(u16(v)) : size == 4 ? __builtin_bswap32(u32(v)) : v;
}

unsigned long sign_extend(unsigned long v, unsigned size)
{
    return size == 1 ? static_cast<unsigned long>(s32(s8(v)))
         : size == 2 ? static_cast<unsigned long>(s32(s16(v)))
                     : v;
}

// Registers from op->reg upward (wrapping after r31), four bytes each; a
// final partial word is left-justified.
int do_multiple(pt_regs* regs, const decoded_op* op, bool load)
{
    unsigned nb = GETSIZE(op->type);
    unsigned long ea = op->ea;
    unsigned rd = unsigned(op->reg);
    while (nb) {
        unsigned n = nb < 4 ? nb : 4;
        // Loading five bytes from r5 fills r5 and puts the last byte in the top of r6 with zeros
        // below it. A store takes its last bytes from the top in the same way.
        unsigned shift = 8 * (4 - n);
        int err;
        if (load) {
            unsigned long v = 0;
            err = read_mem(&v, ea, n, regs);
            if (!err)
                regs->gpr[rd] = u32(v << shift);
        } else {
            err = write_mem(regs->gpr[rd] >> shift, ea, n, regs);
        }
        // Registers loaded before the fault keep their new values, and nip does not move.
        if (err)
            return err;
        ea += 4;
        nb -= n;
        rd = (rd + 1) & 31;
    }
    return 0;
}

}  // namespace

// Performs the access and any address write-back, and leaves nip to the caller. Returns 0, or a
// negative error: -EINVAL for a type it does not handle, -EACCES for a misaligned reservation
// access, -EFAULT for a bad address.
int emulate_loadstore(pt_regs* regs, decoded_op* op)
{
    unsigned size = GETSIZE(op->type);
    unsigned long ea = op->ea;
    u32 type = GETTYPE(op->type);

    switch (type) {
    case LOAD: case LOAD_MULTI: case STORE: case STORE_MULTI: case LARX: case STCX: break;
    default: return -EINVAL;
    }
    // The whole range is checked before the first byte moves, since the copy helpers do not look
    // at the limit themselves.
    if (!address_ok(regs, ea, size)) {
        regs->dar = ea;
        return -EFAULT;
    }

    int err = 0;
    switch (type) {
    case LARX:
    case STCX: {
        if (ea & (size - 1))
            return -EACCES;
        if (type == LARX) {
            unsigned long v;
            err = sstep_larx(ea, &v);
            if (!err)
                regs->gpr[op->reg] = v;
        } else {
            int stored = 0;
            err = sstep_stcx(ea, regs->gpr[op->reg], &stored);
            // A lost reservation is not an error: it shows as a clear EQ bit in CR0. XER[SO] is
            // shifted by 3 into the SO bit, and LT and GT become 0.
            if (!err)
                regs->ccr = (regs->ccr & ~static_cast<unsigned long>(CR0_MASK)) | (stored ? 0x20000000ul : 0) |
                            ((regs->xer & XER_SO) >> 3);
        }
        if (err) {
            regs->dar = ea;
            return -EFAULT;
        }
        return 0;
    }
    case LOAD: {
        unsigned long v = 0;
        err = read_mem(&v, ea, size, regs);
        if (err)
            return err;
        if (op->type & BYTEREV)
            v = byterev(v, size);
        if (op->type & SIGNEXT)
            v = sign_extend(v, size);
        // Reached only after a successful read, so a fault leaves the target register as it was.
        regs->gpr[op->reg] = v;
        break;
    }
    case STORE: {
        unsigned long v = regs->gpr[op->reg];
        if (op->type & BYTEREV)
            v = byterev(v, size);
        err = write_mem(v, ea, size, regs);
        if (err)
            return err;
        break;
    }
    case LOAD_MULTI:
    case STORE_MULTI:
        return do_multiple(regs, op, type == LOAD_MULTI);
    }
    // Write-back comes last, so a fault leaves the base register intact and a store whose source
    // is also its base stores the old value, as when a stack frame is pushed with r1 as both.
    if (op->type & UPDATE)
        regs->gpr[op->update_reg] = ea;
    return 0;
}

int emulate_dcbz(unsigned long ea, pt_regs* regs)
{
    constexpr unsigned LINE = 32;
    // The whole line holding ea is cleared, not the bytes from ea on: 0x1234 rounds down to
    // 0x1220.
    unsigned long line = ea & ~static_cast<unsigned long>(LINE - 1);
    if (user_mode(regs) || line < TASK_SIZE) {
        if (line > TASK_SIZE - LINE) {
            regs->dar = (line < 0xbfffffff) ? 0xbfffffff : line;
            return -EFAULT;
        }
    }
    // Eight word stores stand in for the instruction; if one fails, the words before it stay
    // zeroed.
    for (unsigned off = 0; off < LINE; off += 4)
        if (sstep_store(line + off, 4, 0)) {
            regs->dar = line;
            return -EFAULT;
        }
    return 0;
}

// Returns 1 when the instruction was carried out and nip moved, 0 when it was not, and -1 for
// system calls, returns from interrupt and an MSR write without RI. With 0 or -1 nip is unchanged.
int emulate_step(pt_regs* regs, u32 instr)
{
    decoded_op op;
    int r = analyse_instr(&op, regs, instr);
    if (r < 0)
        return r;
    if (r > 0) {
        emulate_update_regs(regs, &op);
        return 1;
    }

    u32 type = GETTYPE(op.type);
    switch (type) {
    case LOAD: case LOAD_MULTI: case LOAD_FP: case LOAD_VMX: case LOAD_VSX:
    case STORE: case STORE_MULTI: case STORE_FP: case STORE_VMX: case STORE_VSX:
    case LARX: case STCX:
        // The floating-point and vector types are refused by emulate_loadstore with -EINVAL, so
        // they end as 0.
        if (emulate_loadstore(regs, &op))
            return 0;
        break;
    case CACHEOP: {
        unsigned long ea = op.ea;
        if (!address_ok(regs, ea, 8)) {
            regs->dar = ea;
            return 0;
        }
        u32 code = op.type & CACHEOP_MASK;
        if (code == DCBZ) {
            if (emulate_dcbz(ea, regs))
                return 0;
        } else if (code != DCBTST) {
            if (sstep_cache_op(code, ea)) {
                regs->dar = ea;
                return 0;
            }
        }
        break;
    }
    case MFMSR:
        regs->gpr[op.reg] = regs->msr & MFMSR_MASK;
        break;
    case MTMSR: {
        unsigned long v = regs->gpr[op.reg];
        // An MSR value without RI would mark the state as unrecoverable for an interrupt, so it is
        // refused before the frame's MSR is touched.
        if (!(v & MSR_RI))
            return -1;
        // Bits outside the mask, ME and LE, keep their value from the frame whatever the register
        // holds.
        regs->msr = (regs->msr & ~op.value) | (v & op.value);
        break;
    }
    case SYSCALL:
    case SYSCALL_VECTORED_0:
    case RFI:
        return -1;
    default:
        return 0;
    }
    // Only the memory, cache and MSR cases arrive here; register-only instructions had nip moved
    // by emulate_update_regs.
    regs->nip += GETLENGTH(op.type);
    return 1;
}

}  // namespace orvek
