// The SPE data and round exceptions' emulation at the instruction level:
// operands from the frame and the task's upper halves, results back to
// them or to a CR field, the status-register rule, the signal decision, the
// fetch checks, unsupported codes with and without the re-issue erratum,
// and the round handler's corrections.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/arch/math_emu.h>
#include <orvek/arch/ptrace.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/thread_state.h>
#include <orvek/traps.h>

#include "lib/test_support.h"
#include "lib/user_memory.h"

namespace orvek {
u32 pvr_for_test;
u32 ppc_read_pvr() { return pvr_for_test; }
}  // namespace orvek

namespace {

using namespace orvek;

constexpr u32 F_ONE = 0x3f800000, F_TWO = 0x40000000, F_MAX = 0x7f7fffff, F_INF = 0x7f800000, F_QNAN = 0x7fc00000,
              F_SNAN = 0x7f800001;
constexpr u32 FINXS = 0x00200000, FINVS = 0x00100000, FDBZS = 0x00080000, FUNFS = 0x00040000, FOVFS = 0x00020000;

u32 spe(unsigned func, unsigned rd, unsigned ra, unsigned rb) { return 4u << 26 | rd << 21 | ra << 16 | rb << 11 | func; }
u32 spe_cmp(unsigned func, unsigned crf, unsigned ra, unsigned rb) { return spe(func, crf << 2, ra, rb); }

class Spe : public libtest::user_memory {
protected:
    pt_regs regs{};
    arch_thread_state saved{};

    void SetUp() override
    {
        user_memory::SetUp();
        saved = current->thread;
        current->thread.fp_exc_mode = 0;
        current->thread.spefscr_at_trap = 0;
        e500_a005_erratum = false;
        arch_write_spefscr(0);
        regs.nip = BASE;
    }
    void TearDown() override
    {
        current->thread = saved;
        arch_write_spefscr(0);
        user_memory::TearDown();
    }
    void code(u32 inst)
    {
        u32 be = inst;  // the simulated board's memory holds words in host order
        put(BASE, std::string(reinterpret_cast<const char*>(&be), 4));
    }
    void set(unsigned r, u64 v)
    {
        regs.gpr[r] = u32(v);
        current->thread.spe_high[r] = u32(v >> 32);
    }
    u64 get(unsigned r) { return u64(current->thread.spe_high[r]) << 32 | u32(regs.gpr[r]); }
    unsigned cr_field(unsigned f) { return (regs.ccr >> (4 * (7 - f))) & 0xf; }
};

TEST_F(Spe, ScalarAddOfTheLargestFiniteOverflowsToInfinityKeepingTheHighWord)
{
    set(4, u64(0xdeadbeef) << 32 | F_MAX);
    set(5, F_MAX);
    set(3, u64(0x12345678) << 32);
    code(spe(0x2c0, 3, 4, 5));  // efsadd r3, r4, r5
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(u32(get(3)), F_INF);
    EXPECT_EQ(u32(get(3) >> 32), 0x12345678u);
    EXPECT_EQ(arch_read_spefscr() & 0x003e0000u, FOVFS | FINXS);
    EXPECT_EQ(current->thread.spefscr, arch_read_spefscr());
    EXPECT_EQ(current->thread.spefscr_at_trap, arch_read_spefscr());
}

TEST_F(Spe, DivideByZeroSignalsOnlyWhenItsModeBitIsEnabled)
{
    set(4, F_ONE);
    set(5, 0);
    code(spe(0x2c9, 3, 4, 5));  // efsdiv
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(u32(get(3)), F_INF);
    EXPECT_EQ(arch_read_spefscr() & FDBZS, FDBZS);

    current->thread.fp_exc_mode = 0x80 | 0x10000;
    EXPECT_EQ(do_spe_mathemu(&regs), 1);
    current->thread.fp_exc_mode = 0x10000;  // software exceptions off
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    current->thread.fp_exc_mode = 0x80 | 0x20000;  // a different exception
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
}

TEST_F(Spe, StickyBitsTheUnitSetWhileTrappingAreDroppedUnlessLeftByTheLastEmulation)
{
    set(4, F_ONE);
    set(5, F_TWO);
    code(spe(0x2c0, 3, 4, 5));  // exact: raises nothing
    arch_write_spefscr(FINVS | FUNFS | FOVFS | 0x2);
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(arch_read_spefscr(), FOVFS | 0x2u);

    current->thread.spefscr_at_trap = FINVS;
    arch_write_spefscr(FINVS | FUNFS);
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(arch_read_spefscr(), FINVS);
}

TEST_F(Spe, EmulatedInstructionOfASingleSteppingTaskReportsTheStep)
{
    constexpr unsigned long DBCR0_IDM = 0x40000000, DBCR0_IC = 0x08000000;
    set(4, F_ONE);
    set(5, F_TWO);
    code(spe(0x2c0, 3, 4, 5));  // efsadd, exact
    regs.msr = MSR_USER;
    current->thread.last_fault_code = 0;
    current->thread.debug_state.dbcr0 = DBCR0_IDM | DBCR0_IC;
    SPEFloatingPointException(&regs);
    // Stepped past, and the step stops the task there (SIGTRAP, code 2)
    // instead of one instruction later.
    EXPECT_EQ(regs.nip, BASE + 4);
    EXPECT_EQ(current->thread.last_fault_code, 2u);
    EXPECT_EQ(current->thread.debug_state.dbcr0 & DBCR0_IC, 0u);

    // Without single-stepping nothing is reported.
    regs.nip = BASE;
    current->thread.last_fault_code = 0;
    current->thread.debug_state.dbcr0 = 0;
    SPEFloatingPointException(&regs);
    EXPECT_EQ(regs.nip, BASE + 4);
    EXPECT_EQ(current->thread.last_fault_code, 0u);
}

TEST_F(Spe, RoundingModeComesFromTheStatusRegister)
{
    // 1 + 2^-30 rounds to 1 to nearest, and up to the next value toward +inf.
    set(4, F_ONE);
    set(5, 0x30800000);  // 2^-30
    code(spe(0x2c0, 3, 4, 5));
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(u32(get(3)), F_ONE);
    arch_write_spefscr(2);
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(u32(get(3)), F_ONE + 1);
    EXPECT_EQ(arch_read_spefscr() & 3u, 2u);
}

TEST_F(Spe, ComparesWriteTheNamedCrFieldAndOnlySignallingNaNsRaiseInvalid)
{
    regs.ccr = 0xffffffff;
    set(4, F_QNAN);
    set(5, F_QNAN);
    code(spe_cmp(0x2ce, 2, 4, 5));  // efscmpeq cr2
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(cr_field(2), 0u);
    EXPECT_EQ(regs.ccr | 0x00f00000ul, 0xfffffffful) << "other fields untouched";
    EXPECT_EQ(arch_read_spefscr() & 0x003e0000u, 0u);

    set(4, F_SNAN);
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(arch_read_spefscr() & FINVS, FINVS);

    set(4, F_TWO);
    set(5, F_TWO);
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(cr_field(2), 4u);
}

TEST_F(Spe, VectorOperationsWorkOnBothHalves)
{
    set(4, u64(F_ONE) << 32 | F_TWO);
    set(5, u64(F_ONE) << 32 | F_ONE);
    code(spe(0x280, 3, 4, 5));  // evfsadd
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(get(3), u64(F_TWO) << 32 | 0x40400000u);

    // evfscmpgt: high 1 > 1 false, low 2 > 1 true.
    code(spe_cmp(0x28c, 7, 4, 5));
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(cr_field(7), 0x4u | 0x2u);
}

TEST_F(Spe, SignOperationsTouchOnlyTheSignBit)
{
    set(4, u64(0x7fc12345) << 32 | 0x7fc12345);
    code(spe(0x2c6, 3, 4, 0));  // efsneg of a NaN
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(u32(get(3)), 0xffc12345u);
    EXPECT_EQ(arch_read_spefscr() & 0x003e0000u, 0u);
    set(4, 0xfff0000000000001ull);
    code(spe(0x2e4, 3, 4, 0));  // efdabs of a signalling NaN: no exception
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(get(3), 0x7ff0000000000001ull);
    EXPECT_EQ(arch_read_spefscr() & 0x003e0000u, 0u);
}

TEST_F(Spe, ConversionsOfNaNGiveZeroAndInvalidAndDoubleWordResultsFillBothWords)
{
    set(5, F_QNAN);
    set(3, 0xffffffffffffffffull);
    code(spe(0x2d5, 3, 0, 5));  // efsctsi
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(u32(get(3)), 0u);
    EXPECT_EQ(arch_read_spefscr() & FINVS, FINVS);

    set(5, 0x43e0000000000000ull);  // 2^63
    code(spe(0x2ea, 3, 0, 5));      // efdctuidz
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(get(3), 0x8000000000000000ull);
    code(spe(0x2eb, 3, 0, 5));  // efdctsidz saturates
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(get(3), 0x7fffffffffffffffull);

    set(5, 0x3ff0000000000000ull);  // 1.0 as binary64
    code(spe(0x2cf, 3, 0, 5));      // efscfd
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(u32(get(3)), F_ONE);
    set(5, F_TWO);
    code(spe(0x2ef, 3, 0, 5));  // efdcfs
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(get(3), 0x4000000000000000ull);
}

TEST_F(Spe, FetchAndClassificationErrors)
{
    regs.nip = 0xc0000000;
    EXPECT_EQ(do_spe_mathemu(&regs), -EFAULT);
    EXPECT_EQ(speround_handler(&regs), -EFAULT);
    regs.nip = END;  // not mapped
    EXPECT_EQ(do_spe_mathemu(&regs), -EFAULT);
    regs.nip = BASE;
    code(31u << 26);
    EXPECT_EQ(do_spe_mathemu(&regs), -EINVAL);
    EXPECT_EQ(speround_handler(&regs), -EINVAL);
    code(spe_cmp(0x2cc, 0, 1, 2));
    EXPECT_EQ(speround_handler(&regs), -ENOSYS);
}

TEST_F(Spe, UnsupportedCodesAreRefusedWithTheMessageOrReissuedUnderTheErratum)
{
    for (unsigned func : {0x2d1u /* efscfsi */, 0x290u /* not in the table */, 0x300u}) {
        libtest::log_capture log;
        code(spe(func, 3, 4, 5));
        regs.nip = BASE;
        EXPECT_EQ(do_spe_mathemu(&regs), -ENOSYS) << std::hex << func;
        EXPECT_NE(log.text().find("\nOoops! IEEE-754 compliance handler encountered un-supported instruction.\n"), std::string::npos);
        char word[32];
        std::snprintf(word, sizeof word, "inst code: %08x", spe(func, 3, 4, 5));
        EXPECT_NE(log.text().find(word), std::string::npos) << log.text();
        EXPECT_EQ(regs.nip, BASE);
    }
    e500_a005_erratum = true;
    EXPECT_EQ(do_spe_mathemu(&regs), 0);
    EXPECT_EQ(regs.nip, BASE - 4);
}

TEST_F(Spe, ErratumIsSetForTheListedCoreRevisions)
{
    struct row {
        u32 pvr;
        bool set;
    };
    const row rows[] = {
        {0x80200010, true},  {0x80200011, false}, {0x80210020, true}, {0x80210022, true}, {0x80210023, false},
        {0x80210030, true},  {0x80210051, false}, {0x80210050, true}, {0x80210060, false}, {0x80230010, false},
    };
    for (const row& r : rows) {
        e500_a005_erratum = false;
        pvr_for_test = r.pvr;
        EXPECT_EQ(spe_mathemu_init(), 0);
        EXPECT_EQ(e500_a005_erratum, r.set) << std::hex << r.pvr;
    }
}

TEST_F(Spe, RoundHandlerCorrectsTowardTheDirectedMode)
{
    // An inexact positive efsmul result toward +infinity is one unit up; a
    // negative one stays as truncated.
    code(spe(0x2c8, 3, 4, 5));
    set(3, 0x3faaaaaa);
    arch_write_spefscr(0x2 | 0x1000);  // toward +inf, low sticky
    EXPECT_EQ(speround_handler(&regs), 0);
    EXPECT_EQ(u32(get(3)), 0x3faaaaabu);
    EXPECT_EQ(current->thread.spefscr, 0x1002ul);
    set(3, 0xbfaaaaaa);
    EXPECT_EQ(speround_handler(&regs), 0);
    EXPECT_EQ(u32(get(3)), 0xbfaaaaaau);
    // Toward -infinity the negative one grows in magnitude.
    arch_write_spefscr(0x3 | 0x2000);
    EXPECT_EQ(speround_handler(&regs), 0);
    EXPECT_EQ(u32(get(3)), 0xbfaaaaabu);
    // Nothing inexact: nothing to do.
    arch_write_spefscr(0x3);
    EXPECT_EQ(speround_handler(&regs), 0);
    EXPECT_EQ(u32(get(3)), 0xbfaaaaabu);
    // With inexact enabled in the exception mode the handler asks for a signal.
    current->thread.fp_exc_mode = 0x80 | 0x80000;
    arch_write_spefscr(0x2 | 0x1000);
    set(3, 0x3faaaaaa);
    EXPECT_EQ(speround_handler(&regs), 1);
}

TEST_F(Spe, RoundHandlerIntegerConversionsAndVectorHalves)
{
    // efsctsi toward -infinity: a negative integer result goes one down; a
    // zero result takes the source's sign.
    code(spe(0x2d5, 3, 0, 5));
    arch_write_spefscr(0x3 | 0x1000);
    set(3, u32(-2));
    set(5, 0xc0200000);  // -2.5
    EXPECT_EQ(speround_handler(&regs), 0);
    EXPECT_EQ(u32(get(3)), u32(-3));
    set(3, 0);
    set(5, 0xbf000000);  // -0.5
    EXPECT_EQ(speround_handler(&regs), 0);
    EXPECT_EQ(u32(get(3)), u32(-1));
    // Truncating forms need nothing.
    code(spe(0x2da, 3, 0, 5));
    set(3, 7);
    EXPECT_EQ(speround_handler(&regs), 0);
    EXPECT_EQ(u32(get(3)), 7u);
    // Unsigned conversions toward +infinity go one up.
    code(spe(0x2d4, 3, 0, 5));
    arch_write_spefscr(0x2 | 0x1000);
    set(3, 7);
    EXPECT_EQ(speround_handler(&regs), 0);
    EXPECT_EQ(u32(get(3)), 8u);
    // Vector: only the inexact half is corrected.
    code(spe(0x288, 3, 4, 5));  // evfsmul
    arch_write_spefscr(0x2 | 0x10000000);
    set(3, u64(0x3faaaaaa) << 32 | 0x3faaaaaa);
    EXPECT_EQ(speround_handler(&regs), 0);
    EXPECT_EQ(get(3), u64(0x3faaaaab) << 32 | 0x3faaaaaa);
    // Binary64: the whole value, by the high word's sign.
    code(spe(0x2e8, 3, 4, 5));  // efdmul
    arch_write_spefscr(0x2 | 0x1000);
    set(3, 0x3ff00000ffffffffull);
    EXPECT_EQ(speround_handler(&regs), 0);
    EXPECT_EQ(get(3), 0x3ff0000100000000ull);
}

}  // namespace
