// System calls entered from tests through the board's dispatch and exit path.
#include <array>

#include <gtest/gtest.h>

#include <orvek/arch/atomic.h>
#include <orvek/host/platform.h>
#include <orvek/arch/time.h>
#include <orvek/irqflags.h>
#include <orvek/randomize_kstack.h>
#include <orvek/sched.h>
#include <orvek/syscalls.h>
#include <orvek/task_work.h>

// The scheduler of this test program (the real one is wrapped at link time,
// see test.cmake): counts the reschedules that the way back to user mode asks
// for and clears the request.
int schedules;
extern "C" void __wrap__ZN5orvek8scheduleEv()
{
    ++schedules;
    orvek::fetch_andnot(&orvek::current_thread_info()->flags, orvek::TIF_NEED_RESCHED);
}

namespace {

std::array<orvek::syscall_fn_t, orvek::NR_syscalls> table{};
int notify_calls;

class Syscall : public ::testing::Test {
protected:
    void SetUp() override
    {
        table.fill(nullptr);
        table[20] = [](orvek::pt_regs*) -> long { return 1234; };
        table[4] = [](orvek::pt_regs* r) -> long {
            return long(r->gpr[3] + r->gpr[4] + r->gpr[5] + r->gpr[6] + r->gpr[7] + r->gpr[8]);
        };
        table[5] = [](orvek::pt_regs* r) -> long { return long(r->gpr[3]); };  // returns its argument
        orvek::host_syscall_table = table.data();
        notify_calls = 0;
    }
    void TearDown() override
    {
        orvek::host_syscall_table = nullptr;
    }
    orvek::pt_regs* frame() { return orvek::host_user_frame(orvek::current); }
};

TEST_F(Syscall, ArgumentsAndResult)
{
    EXPECT_EQ(orvek::host_syscall(20), 1234);
    EXPECT_EQ(orvek::host_syscall(4, 1, 2, 3, 4, 5, 6), 21);
    EXPECT_EQ(frame()->ccr & orvek::CR0_SO, 0u);
    EXPECT_EQ(frame()->trap, 0xc00u);
    EXPECT_EQ(frame()->orig_r3, 1u);
    EXPECT_EQ(orvek::current->thread.user_frame, reinterpret_cast<unsigned long>(frame()));
}

TEST_F(Syscall, ErrorConvention)
{
    EXPECT_EQ(orvek::host_syscall(5, static_cast<unsigned long>(-22)), -22);
    EXPECT_NE(frame()->ccr & orvek::CR0_SO, 0u);
    EXPECT_EQ(frame()->gpr[3], 22u);
    EXPECT_EQ(orvek::host_syscall(5, static_cast<unsigned long>(-4095)), -4095);
    EXPECT_EQ(frame()->gpr[3], 4095u);
    // -4096 is a value, not an error.
    EXPECT_EQ(orvek::host_syscall(5, static_cast<unsigned long>(-4096)), -4096);
    EXPECT_EQ(frame()->ccr & orvek::CR0_SO, 0u);
    EXPECT_EQ(frame()->gpr[3], 0xfffff000u);
}

TEST_F(Syscall, UnknownNumbers)
{
    EXPECT_EQ(orvek::host_syscall(17), -38);  // no handler
    EXPECT_EQ(orvek::host_syscall(453), -38);
    EXPECT_EQ(frame()->gpr[3], 38u);
    // The kernel's own table: the numbers without a call (17, 31, 44, the
    // end of the table and beyond) and the calls of features this build
    // leaves out (51 acct, 444 landlock) answer -ENOSYS as well.
    orvek::host_syscall_table = nullptr;
    for (unsigned long nr : {17ul, 31ul, 44ul, 51ul, 444ul, 453ul, 0xfffffffful})
        EXPECT_EQ(orvek::host_syscall(nr), -38) << nr;
    EXPECT_NE(frame()->ccr & orvek::CR0_SO, 0u);
    // With nothing to restart, the restart call is interrupted.
    EXPECT_EQ(orvek::host_syscall(0), -4);
}

TEST_F(Syscall, NoErrorConversionFlag)
{
    table[6] = [](orvek::pt_regs*) -> long {
        orvek::fetch_or(&orvek::current_thread_info()->flags, orvek::TIF_NOERROR);
        return -5;
    };
    EXPECT_EQ(orvek::host_syscall(6), -5);
    EXPECT_EQ(frame()->ccr & orvek::CR0_SO, 0u);
    EXPECT_EQ(orvek::current_thread_info()->flags & orvek::TIF_NOERROR, 0u);
}

TEST_F(Syscall, ExitWorkRunsBeforeReturn)
{
    // Work queued for the return runs before the call comes back.
    table[7] = [](orvek::pt_regs*) -> long {
        static orvek::callback_head work;
        work.func = [](orvek::callback_head*) { ++notify_calls; };
        EXPECT_EQ(orvek::task_work_add(orvek::current, &work, orvek::TWA_RESUME), 0);
        return 0;
    };
    EXPECT_EQ(orvek::host_syscall(7), 0);
    EXPECT_EQ(notify_calls, 1);
    EXPECT_EQ(orvek::current_thread_info()->flags & orvek::TIF_NOTIFY_RESUME, 0u);
}

TEST_F(Syscall, RescheduleOnTheWayOut)
{
    schedules = 0;
    table[8] = [](orvek::pt_regs*) -> long {
        orvek::fetch_or(&orvek::current_thread_info()->flags, orvek::TIF_NEED_RESCHED);
        return 3;
    };
    EXPECT_EQ(orvek::host_syscall(8), 3);
    EXPECT_EQ(schedules, 1);
}

TEST_F(Syscall, TracedCallsTakeTheNumberFromTheFrame)
{
    orvek::fetch_or(&orvek::current_thread_info()->flags, orvek::TIF_SYSCALL_TRACE);
    EXPECT_EQ(orvek::host_syscall(20), 1234);
    // Out of range under tracing: the call is skipped with -ENOSYS in r3.
    EXPECT_EQ(orvek::host_syscall(500), -38);
    EXPECT_NE(frame()->ccr & orvek::CR0_SO, 0u);
    orvek::fetch_andnot(&orvek::current_thread_info()->flags, orvek::TIF_SYSCALL_TRACE);
}

TEST_F(Syscall, RestoreAllKeepsTheFrameAndClearsTheFlag)
{
    table[10] = [](orvek::pt_regs* r) -> long {
        r->gpr[3] = 77;  // as sigreturn rewrites the frame
        orvek::fetch_or(&orvek::current_thread_info()->flags, orvek::TIF_RESTOREALL);
        return -4;
    };
    EXPECT_EQ(orvek::host_syscall(10), 77);
    EXPECT_EQ(frame()->result, static_cast<unsigned long>(-4));
    EXPECT_EQ(orvek::current_thread_info()->flags & orvek::TIF_RESTOREALL, 0u);
}

TEST(KernelExit, EmulatedStackStoreIsReportedOnce)
{
    orvek::pt_regs r{};
    orvek::fetch_or(&orvek::current_thread_info()->flags, orvek::TIF_EMULATE_STACK_STORE);
    unsigned long irq = orvek::local_irq_save();
    EXPECT_EQ(orvek::interrupt_exit_kernel_prepare(&r), 1u);
    EXPECT_EQ(orvek::interrupt_exit_kernel_prepare(&r), 0u);
    orvek::local_irq_restore(irq);
}

}  // namespace

namespace {

TEST(KstackOffset, OffsetFromTheSeedsLowTenBits)
{
    struct {
        orvek::u32 seed;
        unsigned long bytes;
    } cases[] = {
        {0x0, 16}, {0x8, 16}, {0x9, 32}, {0x3ff, 1040}, {0x3f8, 1024}, {0x3f9, 1040}, {0xfffffc00, 16}, {0x12345678, 0x280},
    };
    for (auto c : cases)
        EXPECT_EQ(orvek::kstack_offset_bytes(c.seed), c.bytes) << std::hex << c.seed;
}

TEST(KstackOffset, SeedRotatesRightByFiveAndTakesTheTimebase)
{
    EXPECT_EQ(orvek::kstack_next_seed(0x1, 0), 0x08000000u);
    EXPECT_EQ(orvek::kstack_next_seed(0x20, 0), 0x1u);
    EXPECT_EQ(orvek::kstack_next_seed(0x12345678, 0), 0xc091a2b3u);
    EXPECT_EQ(orvek::kstack_next_seed(0x12345678, 0xffffffff), ~0xc091a2b3u);
    EXPECT_EQ(orvek::kstack_next_seed(0, 0xabcd), 0xabcdu);
}

unsigned long handler_frame;
long record_frame(orvek::pt_regs*)
{
    handler_frame = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
    return 0;
}

class KstackOffsetEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        table.fill(nullptr);
        table[30] = record_frame;
        orvek::host_syscall_table = table.data();
    }
    void TearDown() override
    {
        orvek::static_key_disable(&orvek::randomize_kstack_offset);
        orvek::host_syscall_table = nullptr;
    }
    // How far below the frame of a call without the offset the handler ran.
    unsigned long depth_with_seed(orvek::u32 seed)
    {
        orvek::static_key_disable(&orvek::randomize_kstack_offset);
        EXPECT_EQ(orvek::host_syscall(30), 0);
        unsigned long plain = handler_frame;
        orvek::static_key_enable(&orvek::randomize_kstack_offset);
        orvek::current->thread.kstack_offset_seed = seed;
        EXPECT_EQ(orvek::host_syscall(30), 0);
        return plain - handler_frame;
    }
};

TEST_F(KstackOffsetEntry, HandlerRunsLowerByTheSeedsOffset)
{
    // The compiler may round the block up (and a sanitizer add guard areas),
    // never make it smaller.
    unsigned long small = depth_with_seed(0x0);
    unsigned long large = depth_with_seed(0x3ff);
    EXPECT_GE(small, 16u);
    EXPECT_LT(small, 16u + 128);
    EXPECT_GE(large, 1040u);
    EXPECT_LT(large, 1040u + 128);
    EXPECT_GE(large - small, 1024u - 64);
}

TEST_F(KstackOffsetEntry, SeedIsStirredAfterEachCallOnlyWhileOn)
{
    orvek::host_time_advance(0x1234567);
    orvek::u32 tb = static_cast<orvek::u32>(orvek::get_tb());
    orvek::current->thread.kstack_offset_seed = 0x12345678;
    EXPECT_EQ(orvek::host_syscall(30), 0);
    EXPECT_EQ(orvek::current->thread.kstack_offset_seed, 0x12345678u);  // off: untouched

    orvek::static_key_enable(&orvek::randomize_kstack_offset);
    EXPECT_EQ(orvek::host_syscall(30), 0);
    EXPECT_EQ(orvek::current->thread.kstack_offset_seed, orvek::kstack_next_seed(0x12345678, tb));
    EXPECT_EQ(orvek::host_syscall(30), 0);
    EXPECT_EQ(orvek::current->thread.kstack_offset_seed,
              orvek::kstack_next_seed(orvek::kstack_next_seed(0x12345678, tb), tb));
}

}  // namespace
