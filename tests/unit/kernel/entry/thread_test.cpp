// The per-task CPU controls: a new program's registers, the debug reset at
// exec and the process-control modes.
#include <algorithm>

#include <gtest/gtest.h>

#include <orvek/mm.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>
#include <orvek/thread_state.h>

namespace {

// A task whose user frame is the regs member beside it. The constructor stores that member's
// address, so a copy would still point at the frame of the original.
struct task_with_frame {
    orvek::task_struct task{};
    orvek::pt_regs regs{};
    task_with_frame() { task.thread.user_frame = reinterpret_cast<unsigned long>(&regs); }
};

TEST(FpExcMode, SoftwareEnableKeepsTheSpeEnables)
{
    task_with_frame t;
    EXPECT_EQ(orvek::set_fpexc_mode(&t.task, 0x80 | 0x00010000), 0);
    EXPECT_EQ(t.task.thread.fp_exc_mode, 0x80u | 0x00010000u);
    // 0x100 is not kept beside 0x80, and the mode is replaced rather than added to, so 0x00010000
    // from the first call is gone as well.
    EXPECT_EQ(orvek::set_fpexc_mode(&t.task, 0x80 | 0x100), 0);
    EXPECT_EQ(t.task.thread.fp_exc_mode, 0x80u);
}

TEST(FpExcMode, PlainModesMapToFe0AndFe1)
{
    // The two low bits of the value select the two mode bits on their own: 1 gives 0x100, 2 gives
    // 0x800, and 3 gives both, 0x900.
    struct {
        unsigned val;
        unsigned long mode;
    } cases[] = {{0, 0}, {1, 0x100}, {2, 0x800}, {3, 0x900}};
    for (auto c : cases) {
        task_with_frame t;
        // The frame starts with 0x100 set, so the values 0 and 2 show that an old mode bit is
        // cleared and not merely joined by the new one. MSR_FP is set because the frame is left
        // alone without it.
        t.regs.msr = orvek::MSR_USER | orvek::MSR_FP | 0x100;
        EXPECT_EQ(orvek::set_fpexc_mode(&t.task, c.val), 0);
        EXPECT_EQ(t.task.thread.fp_exc_mode, c.mode) << c.val;
        EXPECT_EQ(t.regs.msr & 0x900, c.mode) << c.val;
    }
    task_with_frame t;
    EXPECT_EQ(orvek::set_fpexc_mode(&t.task, 4), -EINVAL);
    // Without MSR[FP] the frame keeps its bits.
    t.regs.msr = orvek::MSR_USER;
    EXPECT_EQ(orvek::set_fpexc_mode(&t.task, 3), 0);
    EXPECT_EQ(t.regs.msr, orvek::MSR_USER);
}

TEST(FpExcMode, ReportToAnAddressOutOfUserRangeFails)
{
    task_with_frame t;
    // The start is still a user address, but a four-byte value from 0xbffffffd reaches 0xc0000000,
    // so the length has to count in the check.
    EXPECT_EQ(orvek::get_fpexc_mode(&t.task, 0xbffffffd), -EFAULT);
    EXPECT_EQ(orvek::get_unalign_ctl(&t.task, 0xc0000000), -EFAULT);
}

TEST(Endian, OnlyBigEndianForTasksWithAFrame)
{
    task_with_frame t;
    // The lowest MSR bit selects little-endian mode; the accepted call below has to clear it and
    // leave the rest of the MSR as it was.
    t.regs.msr = orvek::MSR_USER | 1;
    EXPECT_EQ(orvek::set_endian(&t.task, 1), -EINVAL);
    EXPECT_EQ(orvek::set_endian(&t.task, 0), 0);
    EXPECT_EQ(t.regs.msr, orvek::MSR_USER);
    EXPECT_EQ(orvek::get_endian(&t.task, 0x1000), -EINVAL);
    // This task has no user frame, so even the big-endian setting that was accepted above is
    // refused.
    orvek::task_struct kthread{};
    EXPECT_EQ(orvek::set_endian(&kthread, 0), -EINVAL);
}

TEST(Unalign, StoresThePolicy)
{
    orvek::task_struct t{};
    EXPECT_EQ(orvek::set_unalign_ctl(&t, 2), 0);
    EXPECT_EQ(t.thread.unaligned_ctl, 2u);
}

TEST(StartThread, UserRegistersOfANewProgram)
{
    orvek::pt_regs r{};
    // Fills the registers with leftovers, so that a zero afterwards proves a register was cleared.
    for (auto& g : r.gpr)
        g = 0x55;
    r.ctr = r.link = r.xer = r.ccr = 7;
    // start_thread is given no task: it resets the SPE state of the current one, which is why the
    // leftovers go there.
    orvek::arch_thread_state& ts = orvek::current->thread;
    ts.spe_used = 1;
    ts.spefscr = 9;
    ts.spe_high[5] = 3;
    orvek::arch_write_spefscr(9);  // the old program's rounding and enables
    orvek::start_thread(&r, 0x10000000, 0x7fff0000);
    // r0 keeps its old value and r1 takes the new stack pointer, so the check for zero starts at
    // r2.
    EXPECT_EQ(r.gpr[0], 0x55u);
    EXPECT_EQ(r.gpr[1], 0x7fff0000u);
    for (int i = 2; i < 32; ++i)
        EXPECT_EQ(r.gpr[i], 0u) << i;
    EXPECT_EQ(r.nip, 0x10000000u);
    // 0x0002d002 is CE (0x20000), EE (0x8000), PR (0x4000), ME (0x1000) and RI (0x2). FP (0x2000)
    // is off.
    EXPECT_EQ(r.msr, 0x0002d002u);
    EXPECT_EQ(r.ctr | r.link | r.xer | r.ccr | r.mq, 0u);
    EXPECT_EQ(ts.spe_used | ts.spefscr | ts.spe_high[5], 0u);
    EXPECT_EQ(orvek::arch_read_spefscr(), 0u) << "the new program runs with a clear SPEFSCR";
}

TEST(FlushThread, ResetsTheDebugSettings)
{
    auto& d = orvek::current->thread.debug_state;
    d.dbcr0 = 0x40000000;
    d.iac1 = 5;
    orvek::flush_thread();
    EXPECT_EQ(d.dbcr0, 0u);
    // dbcr1 and dbcr2 go back to fixed non-zero patterns, unlike the other debug registers checked
    // here.
    EXPECT_EQ(d.dbcr1, 0xcc00cc00u);
    EXPECT_EQ(d.dbcr2, 0xcc000000u);
    EXPECT_EQ(d.iac1 | d.iac2 | d.dac1 | d.dac2, 0u);
}

}  // namespace

namespace {

// One combination of the two switches, and whether the stack pointer is expected to vary under it.
struct align_stack_setting {
    unsigned int personality;
    int level;
    bool random;
};

TEST(AlignStack, RandomDropBelowAPageUnlessTurnedOff)
{
    const align_stack_setting settings[] = {
        {0, 2, true}, {0, 1, true}, {orvek::ADDR_NO_RANDOMIZE, 2, false}, {0, 0, false}};
    orvek::task_struct* t = orvek::current;
    // Both settings outlive this test, so they are saved here and put back at the end.
    unsigned int saved_personality = t->personality;
    int saved_level = orvek::randomize_va_space;
    // Not a multiple of 16, so the rounding is visible: without a random drop the result is
    // 0xbfff3ff0.
    const unsigned long sp = 0xbfff3ffb;
    for (const auto& s : settings) {
        t->personality = s.personality;
        orvek::randomize_va_space = s.level;
        unsigned long lowest = sp, highest = 0;
        for (int i = 0; i < 400; ++i) {
            unsigned long r = orvek::arch_align_stack(sp);
            ASSERT_EQ(r % 16, 0u);
            ASSERT_LE(r, sp);
            // The largest drop is 4095 bytes and the rounding takes at most 15 more, 4110
            // together, which stays within this bound of 4112.
            ASSERT_GT(r, sp - 4096 - 16);
            lowest = std::min(lowest, r);
            highest = std::max(highest, r);
        }
        if (s.random) {
            // With drops spread evenly over a page, the chance that none of 400 passes 3000 bytes,
            // or that none stays below 1000, is negligible.
            EXPECT_LT(lowest, sp - 3000) << s.personality << " " << s.level;
            EXPECT_GT(highest, sp - 1000) << s.personality << " " << s.level;
        } else {
            // Lowest and highest being equal means that the 400 results were the same.
            EXPECT_EQ(lowest, sp & ~0xful);
            EXPECT_EQ(highest, sp & ~0xful);
        }
    }
    t->personality = saved_personality;
    orvek::randomize_va_space = saved_level;
}

}  // namespace
