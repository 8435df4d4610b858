// What the switch does with address spaces: a kernel thread borrows the one
// that is loaded under a lazy reference, a user task's own replaces it and
// the borrowed one is released after the switch, and the run queue mirrors
// the membarrier state of the address space that runs.
#include <orvek/mm_types.h>

#include "sched.h"
#include "sched_support.h"

namespace {

using sched_test::SchedTest;

class MmSwitch : public SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        saved_active = orvek::init_task.active_mm;
    }
    void TearDown() override
    {
        SchedTest::TearDown();
        // The test's address spaces live on its stack: the idle task goes back
        // to the kernel's own.
        orvek::init_task.active_mm = saved_active;
    }

    // A thread with its own address space, not yet woken.
    orvek::task_struct* create_user(std::function<void()> fn, orvek::mm_struct* mm)
    {
        orvek::task_struct* t = create(std::move(fn));
        t->mm = t->active_mm = mm;
        orvek::atomic_inc(&mm->users);
        return t;
    }

    // A record on the test's stack; the test holds one user reference of
    // its own, so no exit tears its (absent) mappings down.
    static orvek::mm_struct new_mm(int membarrier_state)
    {
        orvek::mm_struct mm = {};
        orvek::atomic_set(&mm.refs, 1);
        orvek::atomic_set(&mm.users, 1);
        orvek::atomic_set(&mm.membarrier_state, membarrier_state);
        return mm;
    }

    orvek::mm_struct* saved_active = nullptr;
};

TEST_F(MmSwitch, KernelThreadBorrowsTheUserContextAndTheNextUserTaskReleasesIt)
{
    orvek::mm_struct a = new_mm(0);
    orvek::mm_struct* borrowed = nullptr;
    int count_while_borrowed = 0, count_after_release = 0;
    orvek::mm_struct* prev_mm_after_release = &a;

    orvek::task_struct* k = spawn([&] {
        sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        borrowed = orvek::current->active_mm;
        count_while_borrowed = orvek::atomic_read(&a.refs);
    });
    run_until_idle();  // k sleeps
    orvek::task_struct* u = create_user(
        [&] {
            orvek::wake_up_process(k);
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
            count_after_release = orvek::atomic_read(&a.refs);
            prev_mm_after_release = orvek::this_rq()->prev_mm;
        },
        &a);
    orvek::wake_up_new_task(u);
    run_until_idle();  // u wakes k and sleeps; k runs and exits

    EXPECT_EQ(borrowed, &a);
    EXPECT_EQ(count_while_borrowed, 2);  // the user's, and k's lazy reference
    EXPECT_EQ(a.cpu_mask & 1, 1u);
    // k's reference passed on to the idle task, which ran after it.
    EXPECT_EQ(orvek::init_task.active_mm, &a);
    EXPECT_EQ(orvek::atomic_read(&a.refs), 2);

    orvek::wake_up_process(u);
    run_until_idle();
    EXPECT_EQ(count_after_release, 1);  // the idle task's borrowed reference went
    EXPECT_EQ(prev_mm_after_release, nullptr);
}

TEST_F(MmSwitch, KernelThreadAfterAKernelThreadTakesNoNewReference)
{
    orvek::mm_struct* idle_mm = orvek::init_task.active_mm;
    ASSERT_NE(idle_mm, nullptr);  // start-up lends the boot task the kernel's own
    int before = orvek::atomic_read(&idle_mm->refs);
    orvek::mm_struct* seen = nullptr;
    int count_seen = 0;
    spawn([&] {
        seen = orvek::current->active_mm;
        count_seen = orvek::atomic_read(&idle_mm->refs);
    });
    run_until_idle();
    EXPECT_EQ(seen, idle_mm);
    EXPECT_EQ(count_seen, before);
    EXPECT_EQ(orvek::init_task.active_mm, idle_mm);
    EXPECT_EQ(orvek::atomic_read(&idle_mm->refs), before);
}

TEST_F(MmSwitch, RunQueueMirrorsTheMembarrierStateOfTheRunningAddressSpace)
{
    orvek::mm_struct registered = new_mm(0x3), plain = new_mm(0);
    int in_registered = -1, in_kthread = -1, in_plain = -1;
    orvek::task_struct* k = create([&] { in_kthread = orvek::this_rq()->membarrier_state; });
    orvek::task_struct* p = create_user([&] { in_plain = orvek::this_rq()->membarrier_state; }, &plain);
    orvek::task_struct* r = create_user(
        [&] {
            in_registered = orvek::this_rq()->membarrier_state;
            // The kernel thread then the other address space run next.
            orvek::wake_up_new_task(k);
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        },
        &registered);
    orvek::this_rq()->membarrier_state = 0;
    orvek::wake_up_new_task(r);
    run_until_idle();
    EXPECT_EQ(in_registered, 0x3);
    EXPECT_EQ(in_kthread, 0x3);  // a kernel thread keeps what was loaded
    orvek::wake_up_new_task(p);
    run_until_idle();
    EXPECT_EQ(in_plain, 0);
    orvek::wake_up_process(r);
    run_until_idle();
}

TEST_F(MmSwitch, ExitingUserTaskHoldsItsSpaceUntilTheNextUserTaskRuns)
{
    // The exiting task gives up its user but runs on the space until it
    // switches away: the idle task takes over that lazy reference, and the
    // next user task's switch drops it.
    orvek::mm_struct a = new_mm(0), b = new_mm(0);
    int count_in_b = 0;
    orvek::task_struct* u = create_user([] {}, &a);
    orvek::wake_up_new_task(u);
    run_until_idle();  // u exits; the idle task runs next
    EXPECT_EQ(orvek::atomic_read(&a.users), 1);  // the test's own is left
    EXPECT_EQ(orvek::init_task.active_mm, &a);
    EXPECT_EQ(orvek::atomic_read(&a.refs), 2);

    orvek::task_struct* v = create_user([&] { count_in_b = orvek::atomic_read(&a.refs); }, &b);
    orvek::wake_up_new_task(v);
    run_until_idle();
    EXPECT_EQ(count_in_b, 1);  // back to the space's own reference
    EXPECT_EQ(orvek::atomic_read(&b.refs), 2);  // v's exit left it lent to the idle task
}

}  // namespace
