// The board's ptrace registers on a stopped task's saved state: user-area
// words, the general register set, stepping through DBCR0, the DAC1 debug
// register, and random hardware-breakpoint sets and deletes checked against
// a model of the IAC/DAC slots.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include <orvek/errno.h>
#include <orvek/ptrace.h>

#include "ptrace-decl.h"

namespace {

using namespace orvek;

// A task record with a user frame of its own.
struct traced_task {
    std::unique_ptr<task_struct> task = std::make_unique<task_struct>();
    // The task stores the address of this member in user_frame, so a traced_task must stay where
    // it was built. A moved one would still point at the old frame.
    pt_regs regs{};

    traced_task()
    {
        regs.msr = MSR_USER;
        task->thread.user_frame = reinterpret_cast<unsigned long>(&regs);
    }
    task_struct* t() { return task.get(); }
};

// Returns a reference, so a test that keeps it sees the registers change after later calls.
auto& debug_of(task_struct* t) { return t->thread.debug_state; }

TEST(ArchPtrace, UserAreaWordsPastTheFrameAreRefused)
{
    traced_task tt;
    unsigned long v = 1;
    EXPECT_EQ(ptrace_get_reg(tt.t(), 43, &v), 0) << "the result word is the last readable one";
    for (unsigned word : {44u, 45u, 47u}) {
        EXPECT_EQ(ptrace_get_reg(tt.t(), word, &v), -EIO) << word;
        // PEEKUSR takes a byte offset and ptrace_get_reg() a word index, hence the factor of four:
        // word 44 is offset 176.
        EXPECT_EQ(arch_ptrace(tt.t(), PTRACE_PEEKUSR, word * 4, 0), -EIO) << word;
    }
    EXPECT_EQ(arch_ptrace(tt.t(), PTRACE_PEEKUSR, 2, 0), -EIO) << "unaligned";
    EXPECT_EQ(arch_ptrace(tt.t(), PTRACE_POKEUSR, 6, 0), -EIO) << "unaligned";
    // Offset 164 is aligned and lies inside the frame, so this refusal comes from which word it
    // is.
    EXPECT_EQ(arch_ptrace(tt.t(), PTRACE_POKEUSR, 41 * 4, 0), -EIO) << "dar is not the debugger's";
    // Floating-point slots read as zero up to the status word.
    v = 1;
    EXPECT_EQ(ptrace_get_fpr(tt.t(), PT_FPSCR_WORD, &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(ptrace_get_fpr(tt.t(), PT_FPSCR_WORD + 1, &v), -EIO);
    EXPECT_EQ(arch_ptrace(tt.t(), PTRACE_POKEUSR, PT_FPSCR_WORD * 4, 7), 0) << "accepted and dropped";
    EXPECT_EQ(arch_ptrace(tt.t(), PTRACE_POKEUSR, (PT_FPSCR_WORD + 1) * 4, 7), -EIO);

    // A task without a user frame has no user area.
    tt.task->thread.user_frame = 0;
    EXPECT_EQ(ptrace_get_reg(tt.t(), 0, &v), -EIO);
    EXPECT_EQ(ptrace_put_reg(tt.t(), 0, 1), -EIO);
    EXPECT_EQ(arch_ptrace(tt.t(), PTRACE_PEEKUSR, 0, 0), -EIO);
}

TEST(ArchPtrace, WritesKeepTheMachineStateAndTheTrapFlags)
{
    traced_task tt;
    tt.regs.trap = TRAP_SYSCALL | TRAP_FLAG_NORESTART;
    tt.task->thread.fp_exc_mode = 0x100;
    unsigned long v;
    // The word read is put together from regs.msr and the thread's fp_exc_mode. The saved MSR
    // itself does not hold the 0x100.
    ASSERT_EQ(ptrace_get_reg(tt.t(), PT_MSR_WORD, &v), 0);
    EXPECT_EQ(v, MSR_USER | 0x100) << "the exception mode shows in the MSR word";

    EXPECT_EQ(ptrace_put_reg(tt.t(), PT_MSR_WORD, 0xffffffff), 0);
    EXPECT_EQ(tt.regs.msr, MSR_USER) << "ignored";
    // The low four bits of the written value are dropped and the no-restart flag is kept from the
    // old trap: 0x7ff is stored as 0x7f0 plus the flag.
    EXPECT_EQ(ptrace_put_reg(tt.t(), PT_TRAP_WORD, 0x7ff), 0);
    EXPECT_EQ(tt.regs.trap, 0x7f0u | TRAP_FLAG_NORESTART);
    EXPECT_EQ(ptrace_put_reg(tt.t(), 5, 0x1234), 0);
    EXPECT_EQ(tt.regs.gpr[5], 0x1234u);
    EXPECT_EQ(ptrace_put_reg(tt.t(), 32, 0x10000100), 0);
    EXPECT_EQ(tt.regs.nip, 0x10000100u);

    // The same rules through the general register set.
    const user_regset_view* view = task_user_regset_view(tt.t());
    ASSERT_STREQ(view->name, "ppc");
    ASSERT_EQ(view->n, 3u);
    const user_regset& gpr = view->regsets[REGSET_GPR];
    EXPECT_EQ(gpr.core_note_type, 1u);
    unsigned long words[48];
    std::memset(words, 0xa5, sizeof(words));
    // Each word carries its own index, so a value stored in the wrong register shows up. Word 38,
    // for example, must arrive in ccr as 0x1026.
    for (unsigned i = 0; i < 48; ++i)
        words[i] = 0x1000 + i;
    words[PT_TRAP_WORD] = 0x905;
    ASSERT_EQ(gpr.set(tt.t(), &gpr, 0, sizeof(words), words, nullptr), 0);
    EXPECT_EQ(tt.regs.gpr[31], 0x1000u + 31);
    EXPECT_EQ(tt.regs.msr, MSR_USER);
    EXPECT_EQ(tt.regs.ccr, 0x1000u + 38);
    EXPECT_EQ(tt.regs.trap, 0x900u | TRAP_FLAG_NORESTART);
    // Word 41 of the buffer held 0x1029, yet dar keeps its zero although the call reported
    // success.
    EXPECT_EQ(tt.regs.dar, 0u) << "past the trap word nothing is written";

    unsigned long back[48];
    // The non-zero fill proves that the padding words are cleared by the read and were not zero
    // beforehand.
    std::memset(back, 0xa5, sizeof(back));
    EXPECT_EQ(regset_get(tt.t(), &gpr, sizeof(back), back), int(sizeof(back)));
    EXPECT_EQ(back[PT_MSR_WORD], MSR_USER | 0x100);
    EXPECT_EQ(back[0], 0x1000u);
    for (unsigned i = 44; i < 48; ++i)
        EXPECT_EQ(back[i], 0u) << "padding word " << i;
}

TEST(ArchPtrace, SpeRegistersRoundTripThroughTheirSet)
{
    traced_task tt;
    const user_regset& spe = task_user_regset_view(tt.t())->regsets[REGSET_SPE];
    EXPECT_EQ(spe.core_note_type, 0x101u);
    EXPECT_EQ(spe.active(tt.t(), &spe), 0) << "not used yet";
    tt.task->thread.spe_used = 1;
    // The set holds 35 words: the 32 high halves come first and spefscr is word 34. Words 32 and
    // 33 are checked by the comparison of the whole buffer below.
    EXPECT_EQ(spe.active(tt.t(), &spe), 35);
    u32 in[35];
    for (unsigned i = 0; i < 35; ++i)
        in[i] = 0x5000 + i;
    ASSERT_EQ(spe.set(tt.t(), &spe, 0, sizeof(in), in, nullptr), 0);
    EXPECT_EQ(tt.task->thread.spe_high[31], 0x5000u + 31);
    EXPECT_EQ(tt.task->thread.spefscr, 0x5000u + 34);
    u32 out[35] = {};
    EXPECT_EQ(regset_get(tt.t(), &spe, sizeof(out), out), int(sizeof(out)));
    EXPECT_EQ(std::memcmp(in, out, sizeof(in)), 0);

    const user_regset& fpr = task_user_regset_view(tt.t())->regsets[REGSET_FPR];
    u64 f[33];
    std::memset(f, 0xff, sizeof(f));
    EXPECT_EQ(regset_get(tt.t(), &fpr, sizeof(f), f), int(sizeof(f)));
    for (u64 x : f)
        EXPECT_EQ(x, 0u);
}

TEST(ArchPtrace, SteppingSetsAndClearsTheDebugMode)
{
    traced_task tt;
    auto& d = debug_of(tt.t());
    // Stepping is recorded in three places that must agree: the DBCR0 bits, the debug enable bit
    // in the saved MSR and the thread flag.
    user_enable_single_step(tt.t());
    EXPECT_EQ(d.dbcr0, DBCR0_INT_DEBUG | DBCR0_ICMP);
    EXPECT_NE(tt.regs.msr & MSR_DEBUG_ENABLE, 0u);
    EXPECT_NE(tt.task->ti.flags & TIF_SINGLESTEP, 0u);

    user_enable_block_step(tt.t());
    EXPECT_EQ(d.dbcr0, DBCR0_INT_DEBUG | DBCR0_BRT) << "branch stepping replaces the rest";
    user_disable_single_step(tt.t());
    EXPECT_EQ(d.dbcr0, 0u);
    EXPECT_EQ(tt.regs.msr & MSR_DEBUG_ENABLE, 0u);
    EXPECT_EQ(tt.task->ti.flags & TIF_SINGLESTEP, 0u);

    // An armed data compare keeps debug mode on after stepping stops.
    EXPECT_EQ(ptrace_set_debugreg(tt.t(), 0, 0x10000002), 0);
    EXPECT_EQ(d.dac1, 0x10000000u);
    EXPECT_EQ(d.dbcr0, DBCR0_INT_DEBUG | DBCR0_DAC1W);
    user_enable_single_step(tt.t());
    user_disable_single_step(tt.t());
    EXPECT_EQ(d.dbcr0, DBCR0_INT_DEBUG | DBCR0_DAC1W);
    EXPECT_NE(tt.regs.msr & MSR_DEBUG_ENABLE, 0u);

    // DAC1 by value: bad index, kernel address, no mode, then off.
    EXPECT_EQ(ptrace_set_debugreg(tt.t(), 1, 0x10000001), -EINVAL);
    EXPECT_EQ(ptrace_set_debugreg(tt.t(), 0, 0xc0000001), -EIO);
    // Here the two low bits are both clear, so the value names an address but no access to watch.
    // The next value, ending in 3, selects reads and writes together.
    EXPECT_EQ(ptrace_set_debugreg(tt.t(), 0, 0x10000004), -EINVAL);
    EXPECT_EQ(ptrace_set_debugreg(tt.t(), 0, 0x10000003), 0);
    EXPECT_EQ(d.dbcr0, DBCR0_INT_DEBUG | DBCR0_DAC1R | DBCR0_DAC1W);
    EXPECT_EQ(ptrace_set_debugreg(tt.t(), 0, 0), 0);
    EXPECT_EQ(d.dbcr0, 0u) << "nothing armed: no debug mode";
    EXPECT_EQ(tt.regs.msr & MSR_DEBUG_ENABLE, 0u);

    // Without a user frame only the thread flag changes.
    tt.task->thread.user_frame = 0;
    user_enable_single_step(tt.t());
    EXPECT_EQ(d.dbcr0, 0u);
    EXPECT_NE(tt.task->ti.flags & TIF_SINGLESTEP, 0u);
    ptrace_disable(tt.t());
    EXPECT_EQ(tt.task->ti.flags & TIF_SINGLESTEP, 0u);
}

TEST(ArchPtrace, DebugInfoDescribesTheSlots)
{
    ppc_debug_info info;
    ppc_gethwdinfo(&info);
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(info.num_instruction_bps, 2u);
    EXPECT_EQ(info.num_data_bps, 2u);
    EXPECT_EQ(info.num_condition_regs, 0u);
    EXPECT_EQ(info.data_bp_alignment, 4u);
    EXPECT_EQ(info.features, 3u);
    EXPECT_EQ(ppc_breakpoint_available(), 1);
}

TEST(ArchPtrace, ARangeTakesBothInstructionSlots)
{
    traced_task tt;
    auto& d = debug_of(tt.t());
    ppc_hw_breakpoint range = {1, PPC_BREAKPOINT_TRIGGER_EXECUTE, PPC_BREAKPOINT_MODE_RANGE_INCLUSIVE, 0,
                               0x10000000, 0x10001000, 0};
    // The whole range is known by slot 1, although its second address occupies IAC2.
    EXPECT_EQ(ppc_set_hwdebug(tt.t(), &range), 1);
    EXPECT_EQ(d.dbcr1, DBCR1_IAC12_INCLUSIVE);
    ppc_hw_breakpoint exact = {1, PPC_BREAKPOINT_TRIGGER_EXECUTE, PPC_BREAKPOINT_MODE_EXACT, 0, 0x10002000, 0, 0};
    EXPECT_EQ(ppc_set_hwdebug(tt.t(), &exact), -ENOSPC) << "a second execute breakpoint after a range";
    // Slot 2 is the range's, whose second address needs no IAC2 enable of
    // its own: there is no IAC2 breakpoint to delete.
    EXPECT_EQ(ppc_del_hwdebug(tt.t(), 2), -ENOENT) << "slot 2 is the range's";
    EXPECT_EQ(ppc_del_hwdebug(tt.t(), 1), 0);
    EXPECT_EQ(d.dbcr1, 0u);
    EXPECT_EQ(d.iac2, 0u);
    EXPECT_EQ(d.dbcr0, 0u);
    range.addr_mode = PPC_BREAKPOINT_MODE_RANGE_EXCLUSIVE;
    // Setting a range again succeeds only because the delete above freed both instruction slots.
    EXPECT_EQ(ppc_set_hwdebug(tt.t(), &range), 1);
    EXPECT_EQ(d.dbcr1, DBCR1_IAC12_EXCLUSIVE);
}

// The slots as the debugger sees them.
struct slot_model {
    bool iac1 = false, iac2 = false;
    // While a range is set, iac1 is true and iac2 stays false, even though iac2_addr holds the
    // second address. The checks in set() and del() keep this so.
    unsigned range = 0;  // 0 none, else the address mode of the range
    // Bit 2 watches reads and bit 4 writes; zero means the slot is free.
    unsigned dac1 = 0, dac2 = 0;  // trigger bits
    u64 iac1_addr = 0, iac2_addr = 0, dac1_addr = 0, dac2_addr = 0;

    // The range needs no test of its own, because it implies iac1.
    bool any() const { return iac1 || iac2 || dac1 || dac2; }

    // Returns the slot number, 1 or 2 for execute and 5 or 6 for data, or a negative error. The
    // order of the checks decides which error a request with several faults gets: a version 2
    // request with trigger 0 gives -ENOTSUPP, not -EINVAL. A refused request leaves the state
    // unchanged.
    long set(const ppc_hw_breakpoint& bp)
    {
        if (bp.version != 1)
            return -ENOTSUPP;
        if (bp.trigger_type == 0 || bp.trigger_type > 7 || bp.addr_mode > 3 || bp.condition_mode)
            return -EINVAL;
        if (bp.trigger_type & 1) {
            // Execute cannot be combined with data access, so trigger 3 is refused here before its
            // address is looked at.
            if (bp.trigger_type != 1)
                return -EINVAL;
            if (bp.addr >= 0xc0000000)
                return -EIO;
            if (bp.addr_mode) {
                if (bp.addr2 >= 0xc0000000)
                    return -EIO;
                // A range needs both slots free, so a lone breakpoint in slot 2, left after slot 1
                // was deleted, also blocks it.
                if (iac1 || iac2 || range)
                    return -ENOSPC;
                iac1 = true;
                range = bp.addr_mode;
                iac1_addr = bp.addr;
                iac2_addr = bp.addr2;
                return 1;
            }
            if (!iac1) {
                iac1 = true;
                iac1_addr = bp.addr;
                return 1;
            }
            // Slot 1 is taken at this point. If a range took it, slot 2 is not free either,
            // although iac2 is false.
            if (!iac2 && !range) {
                iac2 = true;
                iac2_addr = bp.addr;
                return 2;
            }
            return -ENOSPC;
        }
        // Data breakpoints take an exact address only, so a range mode is an error even when both
        // data slots are free.
        if (bp.addr_mode)
            return -EINVAL;
        if (bp.addr >= 0xc0000000)
            return -EIO;
        if (!dac1) {
            dac1 = bp.trigger_type;
            dac1_addr = bp.addr;
            return 5;
        }
        if (!dac2) {
            dac2 = bp.trigger_type;
            dac2_addr = bp.addr;
            return 6;
        }
        return -ENOSPC;
    }

    long del(long slot)
    {
        switch (slot) {
        case 1:
            if (!iac1)
                return -ENOENT;
            // Deleting slot 1 removes the whole range, including the second address. With two
            // exact breakpoints, slot 2 stays armed.
            if (range) {
                range = 0;
                iac2_addr = 0;
            }
            iac1 = false;
            iac1_addr = 0;
            return 0;
        case 2:
            // This also covers a range, which leaves iac2 false: its second half cannot be deleted
            // by itself.
            if (!iac2)
                return -ENOENT;
            if (range)
                return -EINVAL;
            iac2 = false;
            iac2_addr = 0;
            return 0;
        case 5:
            if (!dac1)
                return -ENOENT;
            dac1 = 0;
            dac1_addr = 0;
            return 0;
        case 6:
            if (!dac2)
                return -ENOENT;
            dac2 = 0;
            dac2_addr = 0;
            return 0;
        default:
            return -EINVAL;
        }
    }

    unsigned long dbcr0() const
    {
        // Turns trigger bits into the enable bits of one data slot: trigger 6 gives both r and w,
        // trigger 4 only w.
        auto rw = [](unsigned trig, unsigned long r, unsigned long w) {
            return ((trig & 2) ? r : 0) | ((trig & 4) ? w : 0);
        };
        unsigned long v = (iac1 ? DBCR0_IAC1 : 0) | (iac2 ? DBCR0_IAC2 : 0) |
                          rw(dac1, DBCR0_DAC1R, DBCR0_DAC1W) | rw(dac2, DBCR0_DAC2R, DBCR0_DAC2W);
        // The debug mode bit follows the slots, so it goes away with the last breakpoint.
        return any() ? v | DBCR0_INT_DEBUG : v;
    }
    unsigned long dbcr1() const
    {
        if (!range)
            return 0;
        // Mode 2 is the exclusive range; modes 1 and 3 both give the inclusive setting.
        return range == 2 ? DBCR1_IAC12_EXCLUSIVE : DBCR1_IAC12_INCLUSIVE;
    }
};

ppc_hw_breakpoint random_request(std::mt19937& rng)
{
    // Three of the nine entries are plain execute and three are valid data triggers, so the slots
    // fill up often. The last three, 3, 0 and 8, must be refused.
    static const u32 triggers[] = {1, 1, 1, 2, 4, 6, 3, 0, 8};
    // The first four lie below the 0xc0000000 limit and 0xbffffffc is the last aligned word under
    // it. The final one needs more than 32 bits: cut to 32 it would become 0 and be wrongly
    // accepted.
    static const u64 addrs[] = {0x10000000, 0x10000004, 0x7ffffffc, 0xbffffffc, 0xc0000000, 0x100000000ull};
    ppc_hw_breakpoint bp{};
    bp.version = rng() % 16 ? 1 : 2;
    bp.trigger_type = triggers[rng() % std::size(triggers)];
    unsigned m = rng() % 8;
    // Draws 0 to 4 give an exact address, and 5, 6 and 7 give modes 1, 2 and 3.
    bp.addr_mode = m < 5 ? 0 : m - 4;  // mostly exact, else 1-3
    if (rng() % 20 == 0)
        bp.addr_mode = 4;
    bp.condition_mode = rng() % 20 ? 0 : 1;
    bp.addr = addrs[rng() % std::size(addrs)];
    bp.addr2 = addrs[rng() % std::size(addrs)];
    return bp;
}

TEST(ArchPtrace, RandomBreakpointSetsAndDeletesFollowTheSlotModel)
{
    // The four real slots come first, then three numbers that del() answers with -EINVAL.
    static const long slots[] = {1, 2, 5, 6, 0, 3, 7};
    for (unsigned seed = 1; seed <= 20; ++seed) {
        // A fixed seed gives the same sequence on each run, so the seed and step in a failure
        // message are enough to repeat it. Task and model both start empty for each seed.
        std::mt19937 rng(seed);
        traced_task tt;
        auto& d = debug_of(tt.t());
        slot_model model;
        for (int step = 0; step < 300; ++step) {
            long got, want;
            // Zeroed so that the trace below prints defined values for a delete, which has no
            // request.
            ppc_hw_breakpoint bp{};
            bool is_set = rng() % 2;
            if (is_set) {
                bp = random_request(rng);
                got = ppc_set_hwdebug(tt.t(), &bp);
                want = model.set(bp);
            } else {
                long slot = slots[rng() % std::size(slots)];
                got = ppc_del_hwdebug(tt.t(), slot);
                want = model.del(slot);
            }
            SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << (is_set ? " set" : " del")
                                            << " trigger " << bp.trigger_type << " mode " << bp.addr_mode
                                            << " addr " << std::hex << bp.addr);
            // Comparing after every step, with ASSERT, stops at the first difference. Later steps
            // would otherwise run on states that no longer match.
            ASSERT_EQ(got, want);
            ASSERT_EQ(d.dbcr0, model.dbcr0());
            ASSERT_EQ(d.dbcr1, model.dbcr1());
            ASSERT_EQ((tt.regs.msr & MSR_DEBUG_ENABLE) != 0, model.any());
            // Addresses are compared only for slots in use, so what a free slot's register holds
            // is not checked here.
            if (model.iac1) {
                ASSERT_EQ(d.iac1, model.iac1_addr);
            }
            // A range uses IAC2 for its second address without setting iac2, hence the second
            // condition.
            if (model.iac2 || model.range) {
                ASSERT_EQ(d.iac2, model.iac2_addr);
            }
            if (model.dac1) {
                ASSERT_EQ(d.dac1, model.dac1_addr);
            }
            if (model.dac2) {
                ASSERT_EQ(d.dac2, model.dac2_addr);
            }
        }
    }
}

}  // namespace
