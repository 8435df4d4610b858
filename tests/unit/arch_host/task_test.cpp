// Kernel stacks, the context switch and the start of a new kernel thread.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/sched/signal.h>

#include <orvek/arch/processor.h>
#include <orvek/bottom_half.h>
#include <orvek/irqflags.h>
#include <orvek/preempt.h>
#include <orvek/sched.h>

namespace {

// Runs two kernel threads on static stacks and switches between them and the test's own task,
// appending each step to a shared trace that is compared at the end. A task gets its stack and
// signals before arch_copy_kernel_thread prepares it, and the switches are made with interrupts
// disabled. The other tests check how the preempt count decides the context, and that a thread
// function which returns ends in a kernel BUG.
alignas(16) unsigned char stack_a[orvek::THREAD_SIZE];
alignas(16) unsigned char stack_b[orvek::THREAD_SIZE];
orvek::task_struct task_a, task_b;
orvek::task_struct* test_task;
std::vector<std::string> trace;

// Comes back only once another task switches to the caller again, so the result is the task that
// ran just before that, not next. Interrupts are enabled afterwards whatever their state was on
// entry.
orvek::task_struct* switch_to(orvek::task_struct* next)
{
    orvek::local_irq_disable();
    orvek::task_struct* last = orvek::__switch_to(orvek::current, next);
    orvek::local_irq_enable();
    return last;
}

int ping(void* arg)
{
    trace.push_back("ping start arg=" + std::to_string(*static_cast<int*>(arg)) +
                    (orvek::irqs_disabled() ? " irqs off" : " irqs on"));
    for (int i = 0; i < 3; ++i) {
        trace.push_back("ping " + std::to_string(i));
        orvek::task_struct* last = switch_to(&task_b);
        if (last != &task_b)
            trace.push_back("ping resumed by the wrong task");
    }
    // A thread function must not return, so this loop has no exit. In this test it is not reached:
    // after "pong 2" the CPU goes to test_task and ping's third switch stays suspended.
    for (;;)
        switch_to(test_task);
}

int pong(void*)
{
    for (int i = 0;; ++i) {
        trace.push_back("pong " + std::to_string(i));
        // Rounds 0 and 1 resume ping; round 2 resumes the test, which therefore sees task_b as the
        // last task.
        switch_to(i < 2 ? &task_a : test_task);
    }
}

TEST(ContextSwitch, TwoKernelThreadsPingPong)
{
    test_task = orvek::current;
    trace.clear();
    task_a.stack = stack_a;
    task_b.stack = stack_b;
    // Their first run looks at their signals.
    task_a.signal = task_b.signal = &orvek::init_signals;
    int arg = 7;
    ASSERT_EQ(orvek::arch_copy_kernel_thread(&task_a, ping, &arg), 0);
    ASSERT_EQ(orvek::arch_copy_kernel_thread(&task_b, pong, nullptr), 0);

    unsigned long flags = orvek::local_irq_save();
    // Called directly because the helper above would enable interrupts before the check that they
    // are still disabled here.
    orvek::task_struct* last = orvek::__switch_to(test_task, &task_a);
    EXPECT_EQ(last, &task_b);  // pong handed the CPU back
    EXPECT_EQ(orvek::current, test_task);
    EXPECT_TRUE(orvek::irqs_disabled());
    orvek::local_irq_restore(flags);

    std::vector<std::string> want = {"ping start arg=7 irqs on", "ping 0", "pong 0", "ping 1", "pong 1",
                                     "ping 2", "pong 2"};
    EXPECT_EQ(trace, want);
    // The first switch-in ran on the thread's own stack, inside its range.
    EXPECT_GE(task_a.thread.kernel_sp, reinterpret_cast<unsigned long>(stack_a));
    EXPECT_LT(task_a.thread.kernel_sp, reinterpret_cast<unsigned long>(stack_a) + orvek::THREAD_SIZE);
}

TEST(PreemptCount, ContextFollowsTheCountWord)
{
    EXPECT_TRUE(orvek::in_task());
    orvek::local_bh_disable();  // disabled soft interrupts are still task context
    EXPECT_TRUE(orvek::in_task());
    EXPECT_TRUE(orvek::in_softirq());
    EXPECT_FALSE(orvek::in_serving_softirq());
    orvek::local_bh_enable();
    orvek::preempt_count_add(orvek::HARDIRQ_OFFSET);
    EXPECT_FALSE(orvek::in_task());
    EXPECT_TRUE(orvek::in_interrupt());
    orvek::preempt_count_sub(orvek::HARDIRQ_OFFSET);
    EXPECT_EQ(orvek::preempt_count(), 0);
    // The count must be the first word of the task, so both addresses are equal.
    EXPECT_EQ(reinterpret_cast<void*>(&orvek::current->ti.preempt_count), static_cast<void*>(orvek::current));
}

int returns_at_once(void*) { return 0; }

TEST(ContextSwitchDeathTest, ReturningFromAKernelThreadIsABug)
{
    // The statement runs in a child process, so never coming back from the switch does not harm
    // the test runner.
    EXPECT_DEATH(
        {
            alignas(16) static unsigned char stack[orvek::THREAD_SIZE];
            static orvek::task_struct t;
            t.stack = stack;
            t.signal = &orvek::init_signals;  // its first run looks at its signals
            orvek::arch_copy_kernel_thread(&t, returns_at_once, nullptr);
            orvek::local_irq_disable();
            orvek::__switch_to(orvek::current, &t);
        },
        "kernel BUG at");
}

}  // namespace
