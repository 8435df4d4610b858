// RT mutexes on real tasks: priority inheritance along owner chains, waiter
// order, stealing from a handed-over lock, and the proxy operations with
// deadlock detection and the chain-length limit.
#include <cerrno>
#include <string>
#include <vector>

#include <orvek/arch/atomic.h>
#include <orvek/rtmutex.h>
#include <orvek/sched/core.h>

#include "lib/test_support.h"
#include "../sched/sleep_support.h"
#include "support/own_process.h"

namespace {

using sleep_test::SleepTest;

constexpr int SCHED_FIFO_POLICY = 1;

// Makes the task SCHED_FIFO with the given effective priority.
void make_fifo(orvek::task_struct* t, int effective_prio)
{
    // The scheduler counts effective priorities downwards from 99, so 10 is requested as
    // sched_priority 89. A lower effective number is stronger, and the normal tasks here have 120.
    // SCHED_FIFO accepts 1 to 99, so effective_prio must lie between 0 and 98.
    orvek::sched_param sp = {.sched_priority = 99 - effective_prio};
    ASSERT_EQ(orvek::sched_setscheduler_nocheck(t, SCHED_FIFO_POLICY, &sp), 0);
}

// The cases build owners and waiters on up to three locks, let them block with run_until_idle, and
// read the owners' prio to see which waiter's priority they have inherited.
class RtMutexTest : public SleepTest {
protected:
    void SetUp() override
    {
        SleepTest::SetUp();
        orvek::rt_mutex_init(&l1);
        orvek::rt_mutex_init(&l2);
        orvek::rt_mutex_init(&l3);
    }
    // Sleeps until the flag is set and the thread woken.
    static void wait_for(const bool& flag)
    {
        // A wake alone does not end the wait: the flag is read again each time, so it must be set
        // before the wake.
        while (!flag)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
    }
    void release(bool& flag, orvek::task_struct* t)
    {
        // The flag comes before the wake, and the run lets the thread go on until it blocks or
        // ends, so callers can check results as soon as this returns.
        flag = true;
        orvek::wake_up_process(t);
        run_until_idle();
    }
    // This is the raw word with the waiters bit still in it, so comparing it with a bare task
    // pointer also proves that the bit is clear.
    static unsigned long owner_word(const orvek::rt_mutex& m) { return m.base.owner; }
    orvek::rt_mutex l1, l2, l3;
};

TEST_F(RtMutexTest, UncontendedLockAndUnlockAreOneExchangeEach)
{
    spawn([&] {
        orvek::rt_mutex_lock(&l1);
        EXPECT_EQ(owner_word(l1), reinterpret_cast<unsigned long>(static_cast<orvek::task_struct*>(orvek::current)));
        // The owner's own attempt fails too: the lock is not recursive.
        EXPECT_EQ(orvek::rt_mutex_trylock(&l1), 0);
        orvek::rt_mutex_unlock(&l1);
        EXPECT_EQ(owner_word(l1), 0u);
        EXPECT_EQ(orvek::rt_mutex_trylock(&l1), 1);
        orvek::rt_mutex_unlock(&l1);
    });
    run_until_idle();
}

// A normal waiter leaves the owner at 120, and a real-time waiter at 10 lifts it to 10. The unlock
// must take the boost back before the waiter can run.
TEST_F(RtMutexTest, RealTimeWaiterBoostsOwnerAndUnlockDeboostsBeforeTheWake)
{
    bool go_normal = false, go_rt = false;
    int prio_with_normal_waiter = 0, prio_with_rt_waiter = 0, owner_prio_when_waiter_ran = 0;
    int owner_prio_after_unlock = 0;
    orvek::task_struct* owner = nullptr;
    owner = spawn([&] {
        orvek::rt_mutex_lock(&l1);
        wait_for(go_normal);
        // This is read after go_normal is released, by which time the real-time waiter is queued
        // as well, so 10 is expected here.
        prio_with_normal_waiter = orvek::current->prio;
        wait_for(go_rt);
        prio_with_rt_waiter = orvek::current->prio;
        orvek::rt_mutex_unlock(&l1);
        owner_prio_after_unlock = orvek::current->prio;
    });
    run_until_idle();
    spawn([&] {
        orvek::rt_mutex_lock(&l1);  // a normal waiter: no boost
        orvek::rt_mutex_unlock(&l1);
    });
    run_until_idle();
    EXPECT_EQ(owner->prio, 120);
    // The task is created without being started, so that it has its real-time priority before it
    // first asks for the lock.
    orvek::task_struct* rt = create([&] {
        orvek::rt_mutex_lock(&l1);
        owner_prio_when_waiter_ran = owner->prio;
        orvek::rt_mutex_unlock(&l1);
    });
    make_fifo(rt, 10);
    orvek::wake_up_new_task(rt);
    run_until_idle();
    EXPECT_EQ(owner->prio, 10);
    release(go_normal, owner);
    EXPECT_EQ(prio_with_normal_waiter, 10);
    release(go_rt, owner);
    EXPECT_EQ(prio_with_rt_waiter, 10);
    EXPECT_EQ(owner_prio_after_unlock, 120);
    // The waiter reads this as soon as it has the lock. If the wake came before the owner's
    // priority was restored, the stronger waiter could preempt the owner and still see 10.
    EXPECT_EQ(owner_prio_when_waiter_ran, 120);
    EXPECT_EQ(owner_word(l1), 0u);
}

TEST_F(RtMutexTest, EqualRealTimePrioritiesGetTheLockInArrivalOrder)
{
    bool go = false;
    std::vector<int> order;
    orvek::task_struct* owner = spawn([&] {
        orvek::rt_mutex_lock(&l1);
        wait_for(go);
        orvek::rt_mutex_unlock(&l1);
    });
    run_until_idle();
    for (int id = 1; id <= 3; ++id) {
        // The id is captured by value, since the loop variable has changed or gone by the time the
        // thread records it.
        orvek::task_struct* t = create([&, id] {
            orvek::rt_mutex_lock(&l1);
            order.push_back(id);
            orvek::rt_mutex_unlock(&l1);
        });
        make_fifo(t, 20);
        orvek::wake_up_new_task(t);
        // Running until idle after each start puts this task in the queue before the next one
        // exists, which fixes the arrival order 1, 2, 3.
        run_until_idle();
    }
    // A higher priority arriving last goes first.
    orvek::task_struct* high = create([&] {
        orvek::rt_mutex_lock(&l1);
        order.push_back(0);
        orvek::rt_mutex_unlock(&l1);
    });
    make_fifo(high, 5);
    orvek::wake_up_new_task(high);
    run_until_idle();
    // The owner has the priority of the strongest waiter, 5, not the 20 of those that came
    // earlier.
    EXPECT_EQ(owner->prio, 5);
    release(go, owner);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(RtMutexTest, HigherPriorityStealsAHandedOverLockAndNormalTrylockDoesNot)
{
    bool go = false;
    std::vector<std::string> order;
    int trylock_in_handover = -1;
    unsigned long word_in_handover = 0;
    // This task stays unstarted until the owner has unlocked, so that it arrives while the lock is
    // promised to the waiter but not yet taken.
    orvek::task_struct* high = create([&] {
        orvek::rt_mutex_lock(&l1);  // the lock is handed over to the waiter, not yet taken
        order.push_back("high");
        orvek::rt_mutex_unlock(&l1);
    });
    make_fifo(high, 10);
    orvek::task_struct* owner = spawn([&] {
        orvek::rt_mutex_lock(&l1);
        wait_for(go);
        orvek::rt_mutex_unlock(&l1);
        // After the unlock the word has no owner and just the waiters bit, because the woken
        // waiter has not run yet and is still queued.
        word_in_handover = owner_word(l1);
        // The caller has the same normal priority as the queued waiter, which is not enough to go
        // ahead of it.
        trylock_in_handover = orvek::rt_mutex_trylock(&l1);
        // The start comes after both readings, because a task at 10 could preempt this one and
        // change the lock word. It then takes the lock ahead of the waiter at 120.
        orvek::wake_up_new_task(high);
    });
    run_until_idle();
    spawn([&] {
        orvek::rt_mutex_lock(&l1);
        order.push_back("waiter");
        orvek::rt_mutex_unlock(&l1);
    });
    run_until_idle();
    release(go, owner);
    EXPECT_EQ(word_in_handover, orvek::RT_MUTEX_HAS_WAITERS);
    EXPECT_EQ(trylock_in_handover, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"high", "waiter"}));
    EXPECT_EQ(owner_word(l1), 0u);
}

// The tasks are started from the end of the chain, so that each lock already has its owner when
// the next task blocks on it. Raising the task at the head must reach both owners, not just the
// nearest.
TEST_F(RtMutexTest, RaisingTheFirstWaiterOfAChainBoostsEveryOwner)
{
    bool go_b = false, go_d = false;
    orvek::task_struct* d = spawn([&] {
        orvek::rt_mutex_lock(&l2);
        wait_for(go_d);
        orvek::rt_mutex_unlock(&l2);
    });
    run_until_idle();
    orvek::task_struct* b = spawn([&] {
        orvek::rt_mutex_lock(&l1);
        orvek::rt_mutex_lock(&l2);
        wait_for(go_b);
        orvek::rt_mutex_unlock(&l2);
        orvek::rt_mutex_unlock(&l1);
    });
    run_until_idle();
    orvek::task_struct* a = spawn([&] {
        orvek::rt_mutex_lock(&l1);
        orvek::rt_mutex_unlock(&l1);
    });
    run_until_idle();
    EXPECT_EQ(b->prio, 120);
    EXPECT_EQ(d->prio, 120);
    make_fifo(a, 10);  // the change runs down the chain A -> L1 -> B -> L2 -> D
    EXPECT_EQ(b->prio, 10);
    EXPECT_EQ(d->prio, 10);
    // No wake goes with this flag: b sleeps on l2, not in wait_for. Once d releases l2, b finds
    // the flag set and passes straight through.
    go_b = true;
    release(go_d, d);
    EXPECT_EQ(b->prio, 120);
    EXPECT_EQ(d->prio, 120);
    EXPECT_EQ(owner_word(l1), 0u);
    EXPECT_EQ(owner_word(l2), 0u);
}

// The waiter first in a task's tree of PI waiters (the one it is boosted by).
orvek::rt_mutex_waiter* leftmost_pi_waiter(orvek::task_struct* t)
{
    orvek::rb_node* n = rb_first_cached(&t->pi_waiters);
    // An empty tree gives null, so callers must check before they read the waiter.
    return n ? container_of(n, orvek::rt_mutex_waiter, pi_node.entry) : nullptr;
}

// Task b goes from 50 to 20 while a, at 10, stays first on l1, so no owner's boost changes at that
// moment. When a takes l1, b must enter a's tree at 20, ahead of the waiter at 30 on l2; with the
// old 50 it would come second.
TEST_F(RtMutexTest, ANewOwnerQueuesTheNextWaiterWithItsCurrentPriority)
{
    bool go_o = false, go_a = false;
    orvek::task_struct* first_pi = nullptr;
    int first_pi_prio = 0;
    orvek::task_struct* o = spawn([&] {
        orvek::rt_mutex_lock(&l1);
        wait_for(go_o);
        orvek::rt_mutex_unlock(&l1);
    });
    run_until_idle();
    orvek::task_struct* a = create([&] {
        orvek::rt_mutex_lock(&l2);
        orvek::rt_mutex_lock(&l1);
        // By now a owns both locks, so its tree holds the first waiter of each, and the leftmost
        // is the stronger of the two.
        orvek::rt_mutex_waiter* w = leftmost_pi_waiter(orvek::current);
        first_pi = w ? w->task : nullptr;
        first_pi_prio = w ? w->pi_node.prio : 0;
        wait_for(go_a);
        orvek::rt_mutex_unlock(&l1);
        orvek::rt_mutex_unlock(&l2);
    });
    make_fifo(a, 10);
    orvek::wake_up_new_task(a);
    run_until_idle();
    auto locker = [this](orvek::rt_mutex* m, int prio) {
        // The lock pointer is captured by value because the thread outlives this call and its
        // parameters.
        orvek::task_struct* t = create([m] {
            orvek::rt_mutex_lock(m);
            orvek::rt_mutex_unlock(m);
        });
        make_fifo(t, prio);
        orvek::wake_up_new_task(t);
        run_until_idle();
        return t;
    };
    locker(&l2, 30);                      // waits for a on l2
    orvek::task_struct* b = locker(&l1, 50);  // waits behind a on l1
    // b gets stronger while neither first nor first after the change.
    make_fifo(b, 20);
    release(go_o, o);  // a takes l1; b is its next waiter there
    EXPECT_EQ(first_pi, b);
    EXPECT_EQ(first_pi_prio, 20);
    release(go_a, a);
    EXPECT_EQ(owner_word(l1), 0u);
    EXPECT_EQ(owner_word(l2), 0u);
}

// Proxy operations on tasks that only sleep: the chain is built from locks
// owned by proxy and waiters started for other tasks.
class RtMutexProxyTest : public RtMutexTest {
protected:
    void SetUp() override
    {
        RtMutexTest::SetUp();
        for (auto*& t : tasks)
            t = spawn([this] { wait_for(done); });
        // All four tasks must be asleep before a case gives them locks or queues waiters in their
        // name.
        run_until_idle();
        for (auto* w : {&w1, &w2, &w3})
            orvek::rt_mutex_init_waiter(w);
    }
    void TearDown() override
    {
        // The flag lets the sleeping tasks leave wait_for once woken, and they finish before the
        // base class is torn down.
        done = true;
        for (auto* t : tasks)
            orvek::wake_up_process(t);
        run_until_idle();
        RtMutexTest::TearDown();
    }
    // Removes a proxy waiter (the test's task owns none of the locks).
    static void remove(orvek::rt_mutex& m, orvek::rt_mutex_waiter& w)
    {
        EXPECT_TRUE(orvek::rt_mutex_cleanup_proxy_lock(&m.base, &w));
    }
    bool done = false;
    orvek::task_struct* tasks[4] = {};
    orvek::rt_mutex_waiter w1, w2, w3;
};

TEST_F(RtMutexProxyTest, CycleFoundByTheFullWalkIsEdeadlkAndLeavesNoWaiter)
{
    // A structured binding must name all four elements of the array, so the unused ones are cast
    // to void.
    auto [t1, t2, t3, t4] = tasks;
    (void)t3;
    (void)t4;
    orvek::rt_mutex_init_proxy_locked(&l1.base, t1);
    orvek::rt_mutex_init_proxy_locked(&l2.base, t2);
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l2.base, &w1, t1), 0);  // t1 waits for t2
    // The walk from t2 goes over l1 to its owner t1, then over l2 back to t2, so waiting would
    // never end. The failed call must also undo its own queueing, which the next two checks
    // confirm.
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l1.base, &w2, t2), -EDEADLK);
    EXPECT_EQ(orvek::rt_mutex_top_waiter(&l1.base), nullptr);
    EXPECT_EQ(t2->pi_blocked_on, nullptr);
    // A free lock is simply taken for the task.
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l3.base, &w3, t2), 1);
    EXPECT_EQ(orvek::rt_mutex_owner(&l3.base), t2);
    remove(l2, w1);
    EXPECT_EQ(t1->pi_blocked_on, nullptr);
}

// The warning is given once in a boot: the case has a process of its own.
TEST_F(RtMutexProxyTest, ChainLongerThanMaxLockDepthWarnsOnceAndIsEdeadlk)
{
    // When this returns true the case has already run in the other process, and nothing is left to
    // do here.
    if (test_support::ran_in_own_process())
        return;
    auto [a, b, c, t] = tasks;
    orvek::rt_mutex_init_proxy_locked(&l1.base, a);
    orvek::rt_mutex_init_proxy_locked(&l2.base, b);
    orvek::rt_mutex_init_proxy_locked(&l3.base, c);
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l2.base, &w1, a), 0);  // a waits for b
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l3.base, &w2, b), 0);  // b waits for c
    int saved = orvek::max_lock_depth;
    // The chain behind l1 runs from a over l2 to b and over l3 to c, which is longer than the
    // single step now allowed. There is no cycle, so the -EDEADLK comes from the limit alone.
    orvek::max_lock_depth = 1;
    libtest::log_capture log;
    orvek::rt_mutex_waiter w;
    orvek::rt_mutex_init_waiter(&w);
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l1.base, &w, t), -EDEADLK);
    std::string expected = std::string("Maximum lock depth 1 reached task: ") + t->comm + " (" +
                           std::to_string(t->pid) + ")";
    EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
    EXPECT_EQ(orvek::rt_mutex_top_waiter(&l1.base), nullptr);
    log.clear();
    // The waiter is prepared afresh for the second attempt, which must fail in the same way but
    // without a second message.
    orvek::rt_mutex_init_waiter(&w);
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l1.base, &w, t), -EDEADLK);
    EXPECT_EQ(log.text().find("Maximum lock depth"), std::string::npos);
    // The limit is restored before the waiters are removed, so the removals run under the usual
    // setting.
    orvek::max_lock_depth = saved;
    remove(l3, w2);
    remove(l2, w1);
}

TEST_F(RtMutexProxyTest, RemovingTheTopWaiterDeboostsTheOwner)
{
    auto [owner, low, high, t4] = tasks;
    (void)t4;
    make_fifo(high, 30);
    orvek::rt_mutex_init_proxy_locked(&l1.base, owner);
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l1.base, &w1, low), 0);
    EXPECT_EQ(owner->prio, 120);
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l1.base, &w2, high), 0);
    EXPECT_EQ(owner->prio, 30);
    EXPECT_EQ(orvek::rt_mutex_top_waiter(&l1.base), &w2);
    // With the waiter at 30 gone, the one left has 120, so the owner falls back to its own
    // priority.
    remove(l1, w2);
    EXPECT_EQ(owner->prio, 120);
    EXPECT_EQ(orvek::rt_mutex_top_waiter(&l1.base), &w1);
    remove(l1, w1);
    // The proxy owner keeps the lock, and the bare pointer shows that the waiters bit went with
    // the last waiter.
    EXPECT_EQ(owner_word(l1), reinterpret_cast<unsigned long>(owner));
}

// The owner is boosted by the first waiter of each lock it holds: a at 10 on l1 and c at 30 on l2.
// Once a is removed, b takes its place at 20 and beats c; its old 50 would have left the owner at
// 30.
TEST_F(RtMutexProxyTest, RemovingTheTopWaiterBoostsTheOwnerByTheNextOneAtItsCurrentPriority)
{
    auto [owner, a, b, c] = tasks;
    make_fifo(a, 10);
    make_fifo(b, 50);
    make_fifo(c, 30);
    orvek::rt_mutex_init_proxy_locked(&l1.base, owner);
    orvek::rt_mutex_init_proxy_locked(&l2.base, owner);
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l1.base, &w1, a), 0);
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l1.base, &w2, b), 0);
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l2.base, &w3, c), 0);
    EXPECT_EQ(owner->prio, 10);
    make_fifo(b, 20);  // neither first on l1 before nor after
    remove(l1, w1);
    EXPECT_EQ(owner->prio, 20) << "b, not c on the other lock";
    remove(l1, w2);
    EXPECT_EQ(owner->prio, 30);
    remove(l2, w3);
    EXPECT_EQ(owner->prio, 120);
}

TEST_F(RtMutexProxyTest, AFailedFutexTrylockLeavesNoWaitersMark)
{
    orvek::rt_mutex_init_proxy_locked(&l1.base, tasks[0]);
    int taken;
    {
        // Interrupts are off for this call alone; the scope ends before the checks.
        orvek::irq_save_guard guard;
        taken = orvek::__rt_mutex_futex_trylock(&l1.base);
    }
    EXPECT_EQ(taken, 0);
    // A waiters bit left behind by the attempt would make the word differ from the bare pointer.
    EXPECT_EQ(owner_word(l1), reinterpret_cast<unsigned long>(tasks[0]));
}

// The second waiter is initialised but never started on the lock. Its removal must leave both the
// queued w1 and its task's link to it untouched.
TEST_F(RtMutexProxyTest, RemovingAWaiterThatNeverQueuedChangesNothing)
{
    orvek::rt_mutex_init_proxy_locked(&l1.base, tasks[0]);
    EXPECT_EQ(orvek::rt_mutex_start_proxy_lock(&l1.base, &w1, tasks[1]), 0);
    orvek::rt_mutex_waiter never;
    orvek::rt_mutex_init_waiter(&never);
    remove(l1, never);
    EXPECT_EQ(orvek::rt_mutex_top_waiter(&l1.base), &w1);
    EXPECT_EQ(tasks[1]->pi_blocked_on, &w1);
    remove(l1, w1);
}

TEST_F(RtMutexTest, UnlockWithOnlyTheWaitersBitLeftFreesTheLock)
{
    spawn([&] {
        orvek::rt_mutex_lock(&l1);
        // Setting the bit by hand keeps the word from being the bare pointer although nobody is
        // queued. The unlock must then notice the empty queue and store 0 instead of leaving the
        // lock marked for a waiter.
        orvek::fetch_or(&l1.base.owner, orvek::RT_MUTEX_HAS_WAITERS);
        orvek::rt_mutex_unlock(&l1);
    });
    run_until_idle();
    EXPECT_EQ(owner_word(l1), 0u);
}

TEST_F(RtMutexTest, SignalEndsAnInterruptibleLock)
{
    bool go = false;
    int result = 1;
    orvek::task_struct* owner = spawn([&] {
        orvek::rt_mutex_lock(&l1);
        wait_for(go);
        orvek::rt_mutex_unlock(&l1);
    });
    run_until_idle();
    orvek::task_struct* w = spawn([&] {
        // On -EINTR the lock is not held, so no unlock follows, and the waiter must be out of the
        // queue before the owner releases the lock.
        result = orvek::rt_mutex_lock_interruptible(&l1);
        clear_signal(orvek::current);
    });
    run_until_idle();
    send_signal(w);
    run_until_idle();
    EXPECT_EQ(result, -EINTR);
    EXPECT_EQ(orvek::rt_mutex_top_waiter(&l1.base), nullptr);
    release(go, owner);
    EXPECT_EQ(owner_word(l1), 0u);
}

}  // namespace
