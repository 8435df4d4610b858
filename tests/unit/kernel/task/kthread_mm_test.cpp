// A kernel thread working in a user address space: the references it takes
// and drops, the MMU switch, the membarrier state, what the scheduler does
// with the space while the thread sleeps, and the warnings for misuse; and
// what an exiting task does with its own.
#include <gtest/gtest.h>

#include <orvek/kthread.h>
#include <orvek/mm_types.h>
#include <orvek/panic.h>
#include <orvek/sched/core.h>

#include "sched.h"
#include "task_support.h"

namespace {

// Page directories the MMU switch records; never walked.
alignas(4096) orvek::u32 pgd_a[1024];
alignas(4096) orvek::u32 pgd_b[1024];

class KthreadMmTest : public task_test::TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        saved_active = orvek::init_task.active_mm;
    }
    void TearDown() override
    {
        TaskTest::TearDown();
        // The address spaces live on the test's stack: the idle task goes
        // back to the kernel's own.
        orvek::init_task.active_mm = saved_active;
    }

    static orvek::mm_struct new_mm(orvek::u32* pgd)
    {
        orvek::mm_struct mm = {};
        orvek::atomic_set(&mm.refs, 1);
        orvek::atomic_set(&mm.users, 1);
        mm.pgd = pgd;
        return mm;
    }

    // A thread with its own address space, not yet woken.
    orvek::task_struct* create_user(std::function<void()> fn, orvek::mm_struct* mm)
    {
        orvek::task_struct* t = create(std::move(fn));
        t->mm = t->active_mm = mm;
        orvek::atomic_inc(&mm->users);
        return t;
    }

    // The warnings fn gives.
    static unsigned warnings_of(const std::function<void()>& fn)
    {
        unsigned before = orvek::warn_count_read();
        fn();
        return orvek::warn_count_read() - before;
    }

    orvek::mm_struct* saved_active = nullptr;
};

TEST_F(KthreadMmTest, UseTakesAReferenceAndDropsTheBorrowedOneUnuseKeepsTheSpaceLazily)
{
    orvek::mm_struct a = new_mm(pgd_a);
    orvek::atomic_set(&a.membarrier_state, 0x3);
    int membarrier_during = -1, membarrier_after = -1;
    orvek::mm_struct* borrowed = nullptr;
    int borrowed_before = 0, borrowed_after = 0;
    int during = 0, after_unuse = 0;
    orvek::mm_struct *mm_during = nullptr, *active_during = nullptr;
    orvek::mm_struct *mm_after = &a, *active_after = nullptr;
    unsigned long page_dir_during = 0;
    unsigned warnings = ~0u;
    run_in_thread([&] {
        orvek::task_struct* self = orvek::current;
        borrowed = self->active_mm;
        ASSERT_NE(borrowed, nullptr);
        ASSERT_NE(borrowed, &a);
        borrowed_before = orvek::atomic_read(&borrowed->refs);
        warnings = warnings_of([&] { orvek::kthread_use_mm(&a); });
        during = orvek::atomic_read(&a.refs);
        borrowed_after = orvek::atomic_read(&borrowed->refs);
        mm_during = self->mm;
        active_during = self->active_mm;
        page_dir_during = self->thread.page_dir;
        membarrier_during = orvek::this_rq()->membarrier_state;
        orvek::kthread_unuse_mm(&a);
        membarrier_after = orvek::this_rq()->membarrier_state;
        after_unuse = orvek::atomic_read(&a.refs);
        mm_after = self->mm;
        active_after = self->active_mm;
    });
    EXPECT_EQ(warnings, 0u);
    EXPECT_EQ(mm_during, &a);
    EXPECT_EQ(active_during, &a);
    EXPECT_EQ(page_dir_during, reinterpret_cast<unsigned long>(pgd_a)) << "the MMU was loaded with the space";
    EXPECT_EQ(during, 2);  // the owner's and the thread's
    EXPECT_EQ(membarrier_during, 0x3);
    EXPECT_EQ(membarrier_after, 0);
    EXPECT_EQ(borrowed_after, borrowed_before - 1) << "the borrowed context's lazy reference went";
    EXPECT_EQ(mm_after, nullptr);
    EXPECT_EQ(active_after, &a) << "the space stays loaded as the borrowed context";
    EXPECT_EQ(after_unuse, 2);  // now a lazy reference
    // The thread exited: its lazy reference passed on to the idle task.
    EXPECT_EQ(orvek::init_task.active_mm, &a);
    EXPECT_EQ(orvek::atomic_read(&a.refs), 2);
}

TEST_F(KthreadMmTest, UsingTheSpaceAlreadyBorrowedKeepsOneReference)
{
    // The thread borrows a from the user task that ran before it; adopting it
    // takes a reference and drops the lazy one, which is the same space.
    orvek::mm_struct a = new_mm(pgd_a);
    int lazy = 0, during = 0, after_unuse = 0;
    orvek::mm_struct* borrowed = nullptr;
    orvek::task_struct* k = spawn([&] {
        sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        borrowed = orvek::current->active_mm;
        lazy = orvek::atomic_read(&a.refs);
        orvek::kthread_use_mm(&a);
        during = orvek::atomic_read(&a.refs);
        orvek::kthread_unuse_mm(&a);
        after_unuse = orvek::atomic_read(&a.refs);
    });
    run_until_idle();  // k sleeps
    orvek::task_struct* u = create_user(
        [&] {
            orvek::wake_up_process(k);
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        },
        &a);
    orvek::wake_up_new_task(u);
    run_until_idle();  // u wakes k and sleeps; k runs and exits
    EXPECT_EQ(borrowed, &a);
    EXPECT_EQ(lazy, 2);
    EXPECT_EQ(during, 2);
    EXPECT_EQ(after_unuse, 2);
    orvek::wake_up_process(u);
    run_until_idle();
    EXPECT_EQ(orvek::atomic_read(&a.refs), 2) << "u's exit left the space lent to the idle task";
}

TEST_F(KthreadMmTest, ThreadInASpaceSwitchesAwayAndBack)
{
    orvek::mm_struct a = new_mm(pgd_a), b = new_mm(pgd_b);
    unsigned long page_dir_in_u = 0, page_dir_back = 0;
    orvek::mm_struct *mm_back = nullptr, *active_back = nullptr;
    int a_in_u = 0, a_back = 0, a_after_unuse = 0;
    orvek::task_struct* k = spawn([&] {
        orvek::kthread_use_mm(&a);
        sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        orvek::task_struct* self = orvek::current;
        mm_back = self->mm;
        active_back = self->active_mm;
        page_dir_back = self->thread.page_dir;
        a_back = orvek::atomic_read(&a.refs);
        orvek::kthread_unuse_mm(&a);
        a_after_unuse = orvek::atomic_read(&a.refs);
    });
    run_until_idle();  // k adopts a and sleeps; the idle task borrows a
    EXPECT_EQ(k->mm, &a);
    EXPECT_EQ(orvek::init_task.active_mm, &a);
    EXPECT_EQ(orvek::atomic_read(&a.refs), 3);  // owner, k, and the idle task's lazy one

    orvek::task_struct* u = create_user(
        [&] {
            page_dir_in_u = orvek::current->thread.page_dir;
            a_in_u = orvek::atomic_read(&a.refs);
            orvek::wake_up_process(k);
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
        },
        &b);
    orvek::wake_up_new_task(u);
    run_until_idle();  // u runs in b, wakes k; k runs in a again and exits
    EXPECT_EQ(page_dir_in_u, reinterpret_cast<unsigned long>(pgd_b));
    EXPECT_EQ(a_in_u, 2) << "the idle task's lazy reference went when b was loaded";
    EXPECT_EQ(mm_back, &a);
    EXPECT_EQ(active_back, &a);
    EXPECT_EQ(page_dir_back, reinterpret_cast<unsigned long>(pgd_a)) << "switching back loads a";
    EXPECT_EQ(a_back, 2);
    EXPECT_EQ(a_after_unuse, 2);
    EXPECT_EQ(orvek::init_task.active_mm, &a) << "k's lazy reference passed on to the idle task";
    EXPECT_EQ(orvek::atomic_read(&a.refs), 2);
    EXPECT_EQ(orvek::atomic_read(&b.refs), 1);

    orvek::wake_up_process(u);
    run_until_idle();
    EXPECT_EQ(orvek::atomic_read(&a.refs), 1) << "back to the owner's reference";
}

TEST_F(KthreadMmTest, MisuseWarnsAndCarriesOn)
{
    // A task that is no kernel thread and has an address space of its own:
    // both checks of each call warn.
    orvek::mm_struct own = new_mm(pgd_a), other = new_mm(pgd_b);
    unsigned use_warnings = 0, unuse_warnings = 0;
    int own_after = 0, other_during = 0, other_after = 0;
    orvek::mm_struct* mm_after_use = nullptr;
    run_in_thread([&] {
        orvek::task_struct* self = orvek::current;
        orvek::mm_struct* borrowed = self->active_mm;
        unsigned saved_flags = self->flags;
        self->flags &= ~orvek::PF_KTHREAD;
        self->mm = self->active_mm = &own;
        orvek::mmgrab(&own);
        use_warnings = warnings_of([&] { orvek::kthread_use_mm(&other); });
        mm_after_use = self->mm;
        own_after = orvek::atomic_read(&own.refs);
        other_during = orvek::atomic_read(&other.refs);
        self->mm = nullptr;
        unuse_warnings = warnings_of([&] { orvek::kthread_unuse_mm(&other); });
        other_after = orvek::atomic_read(&other.refs);
        // Back to a kernel thread on the space it had borrowed.
        self->flags = saved_flags;
        self->active_mm = borrowed;
        orvek::mmdrop(&other);
    });
    EXPECT_EQ(use_warnings, 2u);
    EXPECT_EQ(unuse_warnings, 2u);
    EXPECT_EQ(mm_after_use, &other) << "the call carries on";
    EXPECT_EQ(own_after, 1);
    EXPECT_EQ(other_during, 2);
    EXPECT_EQ(other_after, 2) << "unuse keeps the space's reference as the lazy one";
}

TEST_F(KthreadMmTest, ExitingTaskGivesUpItsSpaceAndItsMembarrierState)
{
    orvek::mm_struct a = new_mm(pgd_a);
    orvek::atomic_set(&a.membarrier_state, 0x3);
    int membarrier_before_exit = -1;
    orvek::task_struct* u =
        create_user([&] { membarrier_before_exit = orvek::this_rq()->membarrier_state; }, &a);
    orvek::get_task_struct(u);
    orvek::wake_up_new_task(u);
    run_until_idle();
    EXPECT_EQ(membarrier_before_exit, 0x3);
    EXPECT_EQ(orvek::this_rq()->membarrier_state, 0) << "the space left with the task";
    EXPECT_EQ(u->mm, nullptr);
    EXPECT_EQ(orvek::atomic_read(&a.users), 1);  // the test's own
    EXPECT_EQ(orvek::atomic_read(&a.refs), 2) << "lent to the idle task that ran next";
    orvek::put_task_struct(u);
}

}  // namespace
