// The system-call snapshot of a task.
#include <cerrno>

#include <gtest/gtest.h>

#include <orvek/atomic.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>
#include <orvek/task_syscall.h>

namespace {

// Builds a sleeping task whose saved user registers lie in the same object, so the snapshot code
// can be pointed at known values. The constructor links state, stack, stack reference count and
// register frame; the cases then alter one of these or the registers and read the snapshot. The
// task points into its own object, so it must not be copied or moved.
struct blocked_task {
    alignas(8) unsigned char stack[64];
    orvek::pt_regs regs{};
    orvek::task_struct task{};

    blocked_task()
    {
        task.state = 1;  // sleeping
        task.stack = stack;
        orvek::refcount_set(&task.stack_refcount, 1);
        task.thread.user_frame = reinterpret_cast<unsigned long>(&regs);
    }
};

TEST(SyscallSnapshot, BlockedInRead)
{
    blocked_task t;
    t.regs.trap = 0xc01;  // system call, low flag bit set
    t.regs.gpr[0] = 3;
    t.regs.orig_r3 = 5;
    t.regs.gpr[3] = 0xfffffe00;  // r3 overwritten by the result
    t.regs.gpr[4] = 0x10000;
    t.regs.gpr[5] = 100;
    t.regs.gpr[8] = 8;
    t.regs.gpr[1] = 0x7fff0000;
    t.regs.nip = 0x100004;
    orvek::syscall_snapshot info{};
    info.arch = 0x14;
    ASSERT_EQ(orvek::task_current_syscall(&t.task, &info), 0);
    EXPECT_EQ(info.nr, 3);
    // The first argument comes from orig_r3, since gpr[3] already holds the result; the others
    // follow in order from gpr[4], so args[5] is gpr[8].
    EXPECT_EQ(info.args[0], 5u);
    EXPECT_EQ(info.args[1], 0x10000u);
    EXPECT_EQ(info.args[2], 100u);
    EXPECT_EQ(info.args[5], 8u);
    EXPECT_EQ(info.sp, 0x7fff0000u);
    EXPECT_EQ(info.instruction_pointer, 0x100004u);
    // The snapshot leaves arch as the caller set it, and the stack reference is back at 1
    // afterwards.
    EXPECT_EQ(info.arch, 0x14u);
    EXPECT_EQ(orvek::refcount_read(&t.task.stack_refcount), 1u);
}

TEST(SyscallSnapshot, NotInASystemCall)
{
    blocked_task t;
    // A trap other than a system call gives -1, and the 3 in gpr[0] must not be taken for a call
    // number.
    t.regs.trap = 0x900;
    t.regs.gpr[0] = 3;
    orvek::syscall_snapshot info{};
    ASSERT_EQ(orvek::collect_syscall(&t.task, &info), 0);
    EXPECT_EQ(info.nr, -1);
    EXPECT_EQ(info.args[0], 0u);
}

TEST(SyscallSnapshot, RunningTasksAndMissingFrames)
{
    blocked_task t;
    orvek::syscall_snapshot info{};
    t.task.state = 0;
    EXPECT_EQ(orvek::task_current_syscall(&t.task, &info), -EAGAIN);
    t.task.state = 1;
    t.task.thread.user_frame = 0;
    EXPECT_EQ(orvek::task_current_syscall(&t.task, &info), -EAGAIN);
    // A failed snapshot must not keep its stack reference either.
    EXPECT_EQ(orvek::refcount_read(&t.task.stack_refcount), 1u);

    orvek::refcount_set(&t.task.stack_refcount, 0);  // the stack is gone: in no system call
    // The old 7 shows that -1 is really written, not merely left over.
    info.nr = 7;
    EXPECT_EQ(orvek::collect_syscall(&t.task, &info), 0);
    EXPECT_EQ(info.nr, -1);
    EXPECT_EQ(info.sp, 0u);

    // The calling task, running in its own system call, always succeeds.
    orvek::task_struct* self = orvek::current;
    orvek::pt_regs frame{};
    frame.trap = 0xc00;
    frame.gpr[0] = 20;
    unsigned long saved = self->thread.user_frame;
    self->thread.user_frame = reinterpret_cast<unsigned long>(&frame);
    EXPECT_EQ(self->state, 0);
    EXPECT_EQ(orvek::task_current_syscall(self, &info), 0);
    EXPECT_EQ(info.nr, 20);
    // The frame lives on this function's stack, so the pointer to it has to go before the function
    // returns.
    self->thread.user_frame = saved;
}

}  // namespace
