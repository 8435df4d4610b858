// The SPE floating-point instructions finished in software: the data
// exception (operands or results the unit does not handle: denormals,
// infinities, NaNs, enabled exceptions) redoes the instruction with IEEE 754
// semantics; the round exception corrects a result the unit rounded toward
// zero or to nearest under a directed rounding mode.
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/thread_state.h>
#include <orvek/uaccess.h>

#include <orvek/arch/math_emu.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/setup.h>

#include "ieee754.h"

namespace orvek {

// Two exception entry points fetch the word at NIP, classify its function code through a table
// built at compile time, and split that code into a family (vector, single, double) and an
// operation. do_spe_mathemu recomputes the result from the source registers and folds the raised
// flags into SPEFSCR, while speround_handler starts from the result already in rd and moves it by
// at most one unit. Both work on the task's saved SPEFSCR and upper register halves. The flag
// below is set at boot and decides whether an unsupported instruction is stepped back to or
// refused.
bool e500_a005_erratum;

namespace {

using namespace ieee754;

// The SPEFSCR bits this code reads and writes.
constexpr u32 SPEFSCR_FGH = 0x20000000, SPEFSCR_FXH = 0x10000000;
constexpr u32 SPEFSCR_FINXS = 0x00200000, SPEFSCR_FINVS = 0x00100000, SPEFSCR_FDBZS = 0x00080000,
              SPEFSCR_FUNFS = 0x00040000, SPEFSCR_FOVFS = 0x00020000;
constexpr u32 SPEFSCR_FG = 0x00002000, SPEFSCR_FX = 0x00001000;
constexpr u32 SPEFSCR_STICKY = 0x003e0000;
constexpr u32 SPEFSCR_FRMC = 0x3;

// The exception-mode word of the process-control interface.
constexpr unsigned long FPEXC_SW_ENABLE = 0x80, FPEXC_DIV = 0x10000, FPEXC_OVF = 0x20000, FPEXC_UND = 0x40000,
                        FPEXC_RES = 0x80000, FPEXC_INV = 0x100000;

// Operand patterns by function code - 0x280.
enum : u8 { NOTSPE = 0, AB = 2, AO = 3, XB = 4, XCR = 5 };

// Function codes.
enum : u16 {
    EVFSADD = 0x280, EVFSSUB = 0x281, EVFSABS = 0x284, EVFSNABS = 0x285, EVFSNEG = 0x286, EVFSMUL = 0x288,
    EVFSDIV = 0x289, EVFSCMPGT = 0x28c, EVFSCMPLT = 0x28d, EVFSCMPEQ = 0x28e, EVFSCTUI = 0x294, EVFSCTSI = 0x295,
    EVFSCTUF = 0x296, EVFSCTSF = 0x297, EVFSCTUIZ = 0x298, EVFSCTSIZ = 0x29a,
    EFSADD = 0x2c0, EFSSUB = 0x2c1, EFSABS = 0x2c4, EFSNABS = 0x2c5, EFSNEG = 0x2c6, EFSMUL = 0x2c8, EFSDIV = 0x2c9,
    EFSCMPGT = 0x2cc, EFSCMPLT = 0x2cd, EFSCMPEQ = 0x2ce, EFSCFD = 0x2cf, EFSCFSI = 0x2d1, EFSCTUI = 0x2d4,
    EFSCTSI = 0x2d5, EFSCTUF = 0x2d6, EFSCTSF = 0x2d7, EFSCTUIZ = 0x2d8, EFSCTSIZ = 0x2da,
    EFDADD = 0x2e0, EFDSUB = 0x2e1, EFDABS = 0x2e4, EFDNABS = 0x2e5, EFDNEG = 0x2e6, EFDMUL = 0x2e8, EFDDIV = 0x2e9,
    EFDCTUIDZ = 0x2ea, EFDCTSIDZ = 0x2eb, EFDCMPGT = 0x2ec, EFDCMPLT = 0x2ed, EFDCMPEQ = 0x2ee, EFDCFS = 0x2ef,
    EFDCTUI = 0x2f4, EFDCTSI = 0x2f5, EFDCTUF = 0x2f6, EFDCTSF = 0x2f7, EFDCTUIZ = 0x2f8, EFDCTSIZ = 0x2fa,
};

// The table runs from 0x280 to the last code, EFDCTSIZ at 0x2fa: 0x2fa - 0x280 + 1 = 123. A higher
// code needs a larger count.
constexpr unsigned SPE_FUNC_BASE = 0x280, SPE_FUNC_COUNT = 123;

// The handlers test for NOTSPE and XCR alone, so AB, AO and XB just mark a code as known. Entries
// not set here stay zero, which is NOTSPE.
constexpr auto make_patterns()
{
    struct table {
        u8 v[SPE_FUNC_COUNT] = {};
    } t;
    auto set = [&t](unsigned code, u8 p) { t.v[code - SPE_FUNC_BASE] = p; };
    constexpr unsigned family_bases[] = {0x280, 0x2c0, 0x2e0};
    for (unsigned base : family_bases) {
        set(base + 0x0, AB);  // add
        set(base + 0x1, AB);  // sub
        set(base + 0x4, AO);  // abs
        set(base + 0x5, AO);  // nabs
        set(base + 0x6, AO);  // neg
        set(base + 0x8, AB);  // mul
        set(base + 0x9, AB);  // div
        set(base + 0xc, XCR);  // cmpgt
        set(base + 0xd, XCR);  // cmplt
        set(base + 0xe, XCR);  // cmpeq
    }
    constexpr u16 rb_only[] = {EVFSCTUI, EVFSCTSI,  EVFSCTUF,  EVFSCTSF,  EVFSCTUIZ, EVFSCTSIZ, EFSCFD,   EFSCFSI,
                               EFSCTUI,  EFSCTSI,   EFSCTUF,   EFSCTSF,   EFSCTUIZ,  EFSCTSIZ,  EFDCTUIDZ, EFDCTSIDZ,
                               EFDCFS,   EFDCTUI,   EFDCTSI,   EFDCTUF,   EFDCTSF,   EFDCTUIZ,  EFDCTSIZ};
    for (unsigned c : rb_only)
        set(c, XB);
    return t;
}
constexpr auto spe_patterns = make_patterns();

u8 pattern_of(unsigned func)
{
    if (func < SPE_FUNC_BASE || func >= SPE_FUNC_BASE + SPE_FUNC_COUNT)
        return NOTSPE;
    return spe_patterns.v[func - SPE_FUNC_BASE];
}

// The three bits above the five operation bits: 0x280 >> 5 is 0x14, whose low three bits give 4;
// 0x2c0 gives 6 and 0x2e0 gives 7.
enum : unsigned { FAMILY_VECTOR = 4, FAMILY_SINGLE = 6, FAMILY_DOUBLE = 7 };

// The instruction at NIP, which must be a user address.
int fetch(pt_regs* regs, u32* inst)
{
    // 0xbffffffc is the last aligned word below 0xc0000000; anything above it is refused before
    // the read.
    if (regs->nip > 0xbffffffcul)
        return -EFAULT;
    if (get_user(*inst, reinterpret_cast<const u32 __user*>(regs->nip)))
        return -EFAULT;
    return 0;
}

// The 64-bit SPE view of register n: the frame's word low, the task's
// saved upper half high.
u64 spe_reg(const pt_regs* regs, unsigned n) { return u64(current->thread.spe_high[n]) << 32 | u32(regs->gpr[n]); }
// Writes both halves, so a caller that changes the low word alone must pack the old upper half
// back in.
void set_spe_reg(pt_regs* regs, unsigned n, u64 v)
{
    regs->gpr[n] = u32(v);
    current->thread.spe_high[n] = u32(v >> 32);
}
u32 lo(u64 v) { return u32(v); }
u32 hi(u64 v) { return u32(v >> 32); }
u64 pack(u32 h, u32 l) { return u64(h) << 32 | l; }

// The sign-bit operations of both formats never raise anything.
template <class W>
W sign_op(W w, unsigned op)
{
    constexpr W sign = W(1) << (sizeof(W) * 8 - 1);
    switch (op) {
    case 0x4:
        return w & ~sign;
    case 0x5:
        return w | sign;
    default:
        return w ^ sign;
    }
}

// The conversions to a 32-bit integer, by the function code's low five
// bits: unsigned or signed, the fraction forms' scale, the truncating forms.
struct int_conversion {
    bool is_signed;
    int scale;
    bool truncate;
};
// Returns false and leaves *c untouched for other codes. A scale of 32 turns the unsigned fraction
// 0.5 into 0x80000000, while 31 leaves room for the sign and gives 0x40000000.
bool int_conversion_of(unsigned op, int_conversion* c)
{
    switch (op) {
    case 0x14:  // ctui
        *c = {false, 0, false};
        return true;
    case 0x15:  // ctsi
        *c = {true, 0, false};
        return true;
    case 0x16:  // ctuf
        *c = {false, 32, false};
        return true;
    case 0x17:  // ctsf
        *c = {true, 31, false};
        return true;
    case 0x18:  // ctuiz
        *c = {false, 0, true};
        return true;
    case 0x1a:  // ctsiz
        *c = {true, 0, true};
        return true;
    default:
        return false;
    }
}

// One binary32 operation of the add/sub/abs/nabs/neg/mul/div/conversion
// group (op is the function code's low five bits); false when the code is
// not emulated.
bool single_op(unsigned op, u32 a, u32 b, unsigned mode, unsigned* flags, u32* out)
{
    switch (op) {
    case 0x0:
        *out = add<binary32>(a, b, false, mode, flags);
        return true;
    case 0x1:
        *out = add<binary32>(a, b, true, mode, flags);
        return true;
    case 0x4:
    case 0x5:
    case 0x6:
        *out = sign_op(a, op);
        return true;
    case 0x8:
        *out = mul<binary32>(a, b, mode, flags);
        return true;
    case 0x9:
        *out = div<binary32>(a, b, mode, flags);
        return true;
    default: {
        // The integer conversions read b and ignore a. On a false return *out is not written, so
        // the caller must not use it.
        int_conversion c;
        if (!int_conversion_of(op, &c))
            return false;
        *out = u32(to_int<binary32>(b, 32, c.is_signed, c.scale, c.truncate ? unsigned(ROUND_ZERO) : mode, flags));
        return true;
    }
    }
}

bool compare_op(unsigned op, bool dbl, u64 a, u64 b, unsigned* flags)
{
    cmp c = op == 0xc ? cmp::gt : op == 0xd ? cmp::lt : cmp::eq;
    return dbl ? compare<binary64>(a, b, c, flags) : compare<binary32>(u32(a), u32(b), c, flags);
}

void set_cr_field(pt_regs* regs, unsigned field, unsigned bits)
{
    // CR field 0 is the most significant nibble, so field 0 shifts by 28 and field 7 by 0. Bits 4
    // in field 1 become 0x04000000.
    unsigned shift = 4 * (7 - field);
    regs->ccr = (regs->ccr & ~(0xful << shift)) | (static_cast<unsigned long>(bits & 0xf) << shift);
}

u32 sticky_bits(unsigned flags)
{
    u32 s = 0;
    if (flags & FLAG_INEXACT)
        s |= SPEFSCR_FINXS;
    if (flags & FLAG_INVALID)
        s |= SPEFSCR_FINVS;
    if (flags & FLAG_DIVZERO)
        s |= SPEFSCR_FDBZS;
    if (flags & FLAG_UNDERFLOW)
        s |= SPEFSCR_FUNFS;
    if (flags & FLAG_OVERFLOW)
        s |= SPEFSCR_FOVFS;
    return s;
}

int unsupported(pt_regs* regs, u32 inst)
{
    // With the flag set, NIP moves back one instruction and 0 reports no error, so nothing is
    // logged.
    if (e500_a005_erratum) {
        regs->nip -= 4;  // re-issued by the core
        return 0;
    }
    pr_err("\nOoops! IEEE-754 compliance handler encountered un-supported instruction.\ninst code: %08lx\n",
           static_cast<unsigned long>(inst));
    return -ENOSYS;
}

}  // namespace

// Returns 0 when done, 1 when a raised exception is enabled in the task's exception-mode word, or
// a negative error. The error paths leave before the SPEFSCR register or the destination is
// written.
int do_spe_mathemu(pt_regs* regs)
{
    u32 inst;
    if (fetch(regs, &inst))
        return -EFAULT;
    if (inst >> 26 != 4)
        return -EINVAL;
    unsigned func = inst & 0x7ff;
    u8 pat = pattern_of(func);
    if (pat == NOTSPE)
        return unsupported(regs, inst);
    unsigned rd = (inst >> 21) & 31, ra = (inst >> 16) & 31, rb = (inst >> 11) & 31;
    arch_thread_state& t = current->thread;
    // rd is read as well as written, because the 32-bit results keep its upper half.
    u64 vd = spe_reg(regs, rd), va = spe_reg(regs, ra), vb = spe_reg(regs, rb);
    u32 fscr = u32(arch_read_spefscr());
    t.spefscr = fscr;
    unsigned mode = fscr & SPEFSCR_FRMC;
    unsigned flags = 0;
    unsigned op = func & 0x1f;
    unsigned family = (func >> 5) & 7;
    u64 result = vd;
    bool to_cr = pat == XCR;
    unsigned cr_bits = 0;

    switch (family) {
    case FAMILY_VECTOR: {
        if (to_cr) {
            // Both halves are compared before the results are combined, so neither half's flags
            // are skipped. From the left the bits mean high, low, either, both: high true and low
            // false gives 8 | 2 = 0xa.
            bool h = compare_op(op, false, hi(va), hi(vb), &flags);
            bool l = compare_op(op, false, lo(va), lo(vb), &flags);
            cr_bits = (h ? 8 : 0) | (l ? 4 : 0) | (h || l ? 2 : 0) | (h && l ? 1 : 0);
            break;
        }
        u32 rh, rl;
        if (!single_op(op, hi(va), hi(vb), mode, &flags, &rh) || !single_op(op, lo(va), lo(vb), mode, &flags, &rl))
            return unsupported(regs, inst);
        result = pack(rh, rl);
        break;
    }
    case FAMILY_SINGLE: {
        if (to_cr) {
            cr_bits = compare_op(op, false, lo(va), lo(vb), &flags) ? 4 : 0;
            break;
        }
        u32 r;
        // This conversion has a 64-bit source, so it takes all of vb and bypasses single_op.
        if (func == EFSCFD)
            r = convert<binary64, binary32>(vb, mode, &flags);
        else if (func == EFSCFSI || !single_op(op, lo(va), lo(vb), mode, &flags, &r))
            return unsupported(regs, inst);
        result = pack(hi(vd), r);
        break;
    }
    case FAMILY_DOUBLE: {
        if (to_cr) {
            cr_bits = compare_op(op, true, va, vb, &flags) ? 4 : 0;
            break;
        }
        switch (func) {
        case EFDADD:
            result = add<binary64>(va, vb, false, mode, &flags);
            break;
        case EFDSUB:
            result = add<binary64>(va, vb, true, mode, &flags);
            break;
        case EFDABS:
        case EFDNABS:
        case EFDNEG:
            result = sign_op(va, op);
            break;
        case EFDMUL:
            result = mul<binary64>(va, vb, mode, &flags);
            break;
        case EFDDIV:
            result = div<binary64>(va, vb, mode, &flags);
            break;
        // The 64-bit conversions fill the whole of rd and truncate whatever the current mode. They
        // must be matched here, as int_conversion_of rejects their op values 0xa and 0xb.
        case EFDCTUIDZ:
            result = to_int<binary64>(vb, 64, false, 0, ROUND_ZERO, &flags);
            break;
        case EFDCTSIDZ:
            result = to_int<binary64>(vb, 64, true, 0, ROUND_ZERO, &flags);
            break;
        case EFDCFS:
            result = convert<binary32, binary64>(lo(vb), mode, &flags);
            break;
        default: {
            int_conversion c;
            if (!int_conversion_of(op, &c))
                return unsupported(regs, inst);
            u64 v = to_int<binary64>(vb, 32, c.is_signed, c.scale, c.truncate ? unsigned(ROUND_ZERO) : mode, &flags);
            result = pack(hi(vd), u32(v));
            break;
        }
        }
        break;
    }
    default:
        return unsupported(regs, inst);
    }

    // The invalid and underflow sticky bits the unit set while trapping are
    // dropped unless the last emulation left them set; the others stay.
    u32 raised = sticky_bits(flags) & SPEFSCR_STICKY;
    // The constant clears 0x00140000, which is FINVS | FUNFS. If FINVS is set now but was clear in
    // spefscr_at_trap, it is dropped, and comes back only if this emulation raised it.
    u32 nfscr = (fscr & (0xffebffffu | u32(t.spefscr_at_trap))) | raised;
    arch_write_spefscr(nfscr);
    t.spefscr = nfscr;
    // This value becomes the baseline for the next trap's mask, so it must match what was written
    // to the register.
    t.spefscr_at_trap = nfscr;
    if (to_cr)
        set_cr_field(regs, (inst >> 23) & 7, cr_bits);
    else
        set_spe_reg(regs, rd, result);

    // Checked after the results are stored, so a return of 1 leaves the destination and SPEFSCR
    // already updated.
    unsigned long m = t.fp_exc_mode;
    if (!(m & FPEXC_SW_ENABLE))
        return 0;
    if (((flags & FLAG_DIVZERO) && (m & FPEXC_DIV)) || ((flags & FLAG_OVERFLOW) && (m & FPEXC_OVF)) ||
        ((flags & FLAG_UNDERFLOW) && (m & FPEXC_UND)) || ((flags & FLAG_INEXACT) && (m & FPEXC_RES)) ||
        ((flags & FLAG_INVALID) && (m & FPEXC_INV)))
        return 1;
    return 0;
}

// Takes the unit's result from rd, works out the sign of the exact value, and steps the result by
// one unit when the directed mode requires it. Returns 0, 1 when the inexact exception is enabled
// for the task, or a negative error.
int speround_handler(pt_regs* regs)
{
    u32 inst;
    if (fetch(regs, &inst))
        return -EFAULT;
    if (inst >> 26 != 4)
        return -EINVAL;
    unsigned func = inst & 0x7ff;
    if (pattern_of(func) == XCR)
        return -ENOSYS;
    arch_thread_state& t = current->thread;
    u32 fscr = u32(arch_read_spefscr());
    t.spefscr = fscr;
    unsigned family = (func >> 5) & 7;
    // If both bits of a pair are clear, that result was exact and must not move. The high-word
    // pair counts for the vector family alone.
    bool lo_inexact = fscr & (SPEFSCR_FG | SPEFSCR_FX);
    bool hi_inexact = fscr & (SPEFSCR_FGH | SPEFSCR_FXH);
    if (!lo_inexact && !(hi_inexact && family == FAMILY_VECTOR))
        return 0;

    unsigned rd = (inst >> 21) & 31, rb = (inst >> 11) & 31;
    u64 vd = spe_reg(regs, rd);
    u64 vb = spe_reg(regs, rb);
    // A floating-point result carries the sign of the exact value in its top bit; the integer
    // conversions below override this.
    bool s_lo = lo(vd) >> 31, s_hi = hi(vd) >> 31;
    unsigned op = func & 0x1f;
    bool integer = false;
    switch (op) {
    case 0x18:  // ctuiz
    case 0x1a:  // ctsiz
        return 0;
    case 0xa:  // efdctuidz, efdctsidz
    case 0xb:
        if (family == FAMILY_DOUBLE)
            return 0;
        break;
    // The top bit of an unsigned result is magnitude, not sign: 0x80000000 means 2^31.
    case 0x14:  // ctui
    case 0x16:  // ctuf
        integer = true;
        s_lo = s_hi = false;
        break;
    // A zero result has lost the source's sign: -0.4 truncates to 0, yet rounding down must reach
    // -1. The sign is therefore taken from rb when the result is zero.
    case 0x15:  // ctsi
    case 0x17:  // ctsf
        integer = true;
        if (family == FAMILY_DOUBLE) {
            // The integer sits in the low word, but the double source has its sign in the high
            // word of rb. The outcome goes into s_hi, which the double case below reads for both
            // kinds of result.
            s_hi = lo(vd) == 0 ? hi(vb) >> 31 : s_lo;
        } else {
            if (lo(vd) == 0)
                s_lo = lo(vb) >> 31;
            if (family == FAMILY_VECTOR && hi(vd) == 0)
                s_hi = hi(vb) >> 31;
        }
        break;
    default:
        break;
    }

    bool up = (fscr & SPEFSCR_FRMC) == ROUND_UP;
    // The correction of one value: one unit up for a positive value toward
    // +infinity, one unit of magnitude up (or an integer one down) for a
    // negative value toward -infinity.
    auto fix = [up, integer](u64 v, bool negative) -> u64 {
        // Adding 1 to floating-point bits steps to the next larger magnitude, carrying into the
        // exponent if needed: 0x3f800000 becomes 0x3f800001, and 0x7f7fffff becomes 0x7f800000,
        // infinity. A negative value cut toward zero already lies on the upper side.
        if (up)
            return negative ? v : v + 1;
        if (!negative)
            return v;
        // Floats move away from zero by +1 (0xbf800000 to 0xbf800001), two's complement integers
        // by -1 (-3 to -4, 0 to 0xffffffff).
        return integer ? v - 1 : v + 1;
    };
    u64 result;
    switch (family) {
    case FAMILY_SINGLE:
        result = pack(hi(vd), u32(fix(lo(vd), s_lo)));
        break;
    case FAMILY_DOUBLE:
        if (integer)
            result = pack(hi(vd), u32(fix(lo(vd), s_hi)));
        else
            result = fix(vd, s_hi);
        break;
    case FAMILY_VECTOR: {
        u32 l = lo(vd), h = hi(vd);
        // An exact half stays as it is while its neighbour is corrected, and the cast to u32 keeps
        // a carry from crossing between them.
        if (lo_inexact)
            l = u32(fix(l, s_lo));
        if (hi_inexact)
            h = u32(fix(h, s_hi));
        result = pack(h, l);
        break;
    }
    default:
        return -EINVAL;
    }
    set_spe_reg(regs, rd, result);
    unsigned long m = t.fp_exc_mode;
    return (m & FPEXC_SW_ENABLE) && (m & FPEXC_RES) ? 1 : 0;
}

// Core revisions of the e500v1/v2 whose unsupported SPE instructions are
// re-issued (and must be let through) rather than refused.
int spe_mathemu_init()
{
    u32 pvr = ppc_read_pvr();
    u32 version = pvr >> 16;
    if (version != 0x8020 && version != 0x8021)
        return 0;
    // PVR 0x80210030 gives version 0x8021, major 3, minor 0 and sets the flag; 0x80210031 does
    // not.
    unsigned major = (pvr >> 4) & 0xf, minor = pvr & 0xf;
    switch (major) {
    case 1:
        e500_a005_erratum = minor == 0;
        break;
    case 2:
        e500_a005_erratum = minor <= 2;
        break;
    case 3:
    case 4:
    case 5:
        e500_a005_erratum = minor == 0;
        break;
    default:
        break;
    }
    return 0;
}
// Until this has run the flag is false, so unsupported instructions are refused.
device_initcall(spe_mathemu_init);

}  // namespace orvek
