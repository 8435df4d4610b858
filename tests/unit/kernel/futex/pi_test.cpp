// PI futexes and requeue-to-PI on real tasks: the user word's protocol, the
// hand-over to the top waiter, the owner's boost, the errors of the attach
// rules, exiting owners and condition-variable requeueing.
#include <cerrno>
#include <climits>

#include <orvek/mutex.h>

#include "futex_support.h"

namespace {

using futex_test::DIED;
using futex_test::FutexTest;
using futex_test::UBASE;
using futex_test::uword;
using futex_test::WAITERS;
using futex_test::worker;

// Drives the PI commands of do_futex from worker tasks and checks the user word after the steps
// that change it. Each call runs as the worker it is ordered on, so the TID found in the word
// tells which worker owns the lock. Since order() returns once the worker sleeps or finishes, busy
// means blocked in the call and result is the value of a finished one. M is the usual lock word
// and CV the word slept on before a requeue. A lock must be released, and a blocked worker woken,
// before the test ends, because tear-down expects idle workers.
constexpr unsigned long M = UBASE, CV = UBASE + 64;

long lock_pi(unsigned long addr) { return orvek::do_futex(uword(addr), orvek::FUTEX_LOCK_PI | orvek::FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0, 0); }
long trylock_pi(unsigned long addr) { return orvek::do_futex(uword(addr), orvek::FUTEX_TRYLOCK_PI | orvek::FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0, 0); }
long unlock_pi(unsigned long addr) { return orvek::do_futex(uword(addr), orvek::FUTEX_UNLOCK_PI | orvek::FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0, 0); }

class FutexPi : public FutexTest {};

// A word counts as free when its TID bits are zero, whatever DIED says. The bit survives the
// take-over so that the new owner learns that the last one died holding the lock.
TEST_F(FutexPi, FreeWordWithOwnerDiedIsTakenAndKeepsTheBit)
{
    worker* w = add_worker();
    set_word(M, DIED);
    order(w, [] { return lock_pi(M); });
    EXPECT_EQ(w->result, 0);
    EXPECT_EQ(word(M), tid(w->task) | DIED);
    // Taking it again deadlocks; an uncontended unlock frees the word.
    order(w, [] { return lock_pi(M); });
    // The TID bits already name the caller, so waiting would never end; DIED in the same word does
    // not hide the match.
    EXPECT_EQ(w->result, -EDEADLK);
    order(w, [] { return unlock_pi(M); });
    EXPECT_EQ(w->result, 0);
    // The unlock stores a plain zero, which drops DIED together with the TID.
    EXPECT_EQ(word(M), 0u);
}

TEST_F(FutexPi, UnlockByANonOwnerIsEpermAndWrongStatesAreEinval)
{
    worker* a = add_worker();
    worker* b = add_worker();
    order(a, [] { return trylock_pi(M); });
    EXPECT_EQ(a->result, 0);
    order(b, [] { return unlock_pi(M); });
    EXPECT_EQ(b->result, -EPERM);
    order(b, [] { return trylock_pi(M); });
    EXPECT_EQ(b->result, -EAGAIN);
    // The failed trylock leaves WAITERS set although nobody is queued. The owner must then unlock
    // through the kernel, which finds no waiter and stores 0, as the last check of this test
    // shows.
    EXPECT_EQ(word(M), tid(a->task) | WAITERS);
    // A plain waiter on the word mixes plain and PI use.
    set_word(CV, tid(a->task));
    // The word holds a's TID and the expected value is read from the word itself, so the two match
    // and b queues as a plain waiter with no PI state.
    order(b, [] { return orvek::futex_wait(uword(CV), 0, orvek::u32(word(CV)), nullptr, ~0u); });
    EXPECT_TRUE(b->busy);
    worker* c = add_worker();
    order(c, [] { return lock_pi(CV); });
    EXPECT_EQ(c->result, -EINVAL);
    // Without this wake b would still be inside its futex call when tear-down checks the workers.
    orvek::futex_wake(uword(CV), 0, 1, ~0u);
    run_until_idle();
    order(a, [] { return unlock_pi(M); });
    EXPECT_EQ(a->result, 0);
    EXPECT_EQ(word(M), 0u);
}

TEST_F(FutexPi, UnlockHandsTheWordToTheHighestPriorityWaiterAndDeboosts)
{
    worker* owner = add_worker();
    worker* low = add_worker();
    // The argument is the effective priority, where lower is stronger: 10 becomes SCHED_FIFO
    // priority 99 - 10 = 89. The other two workers are ordinary tasks at 120, so high must win
    // although low queued first.
    worker* high = add_worker(10);
    order(owner, [] { return lock_pi(M); });
    ASSERT_EQ(owner->result, 0);
    order(low, [] { return lock_pi(M); });
    order(high, [] { return lock_pi(M); });
    EXPECT_TRUE(low->busy);
    EXPECT_TRUE(high->busy);
    EXPECT_EQ(word(M), tid(owner->task) | WAITERS);
    EXPECT_EQ(owner->task->prio, 10);  // inherited from the real-time waiter
    orvek::u32 word_after = 0;
    order(owner, [&] {
        long r = unlock_pi(M);
        word_after = word(M);
        return r;
    });
    EXPECT_EQ(owner->result, 0);
    // The hand-over writes the next owner's TID straight into the word. It does not pass through
    // zero, so a third task can't take the lock in between.
    EXPECT_EQ(word_after, tid(high->task) | WAITERS);
    EXPECT_FALSE(high->busy);
    EXPECT_EQ(high->result, 0);
    EXPECT_EQ(owner->task->prio, 120);
    order(high, [] { return unlock_pi(M); });
    EXPECT_EQ(high->result, 0);
    EXPECT_FALSE(low->busy);
    EXPECT_EQ(low->result, 0);
    // WAITERS is set at the hand-over even though low was the last one queued. Its own unlock
    // finds the queue empty and clears the word.
    EXPECT_EQ(word(M), tid(low->task) | WAITERS);
    order(low, [] { return unlock_pi(M); });
    EXPECT_EQ(low->result, 0);
    EXPECT_EQ(word(M), 0u);
}

TEST_F(FutexPi, OwnerThatIsNoTaskOrAKernelThreadIsRefused)
{
    worker* w = add_worker();
    // The value fits below the two flag bits, so it is read as a TID, and no task has that number.
    set_word(M, 0x3ffffff0);
    order(w, [] { return lock_pi(M); });
    EXPECT_EQ(w->result, -ESRCH);
    bool done = false;
    // A plain spawn keeps PF_KTHREAD set, which the worker loop clears for its own tasks. The
    // thread has to stay alive during the lock attempt, or the result would be -ESRCH as above.
    orvek::task_struct* k = spawn([&] {
        while (!done)
            sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
    });
    run_until_idle();
    set_word(M, tid(k));
    order(w, [] { return lock_pi(M); });
    EXPECT_EQ(w->result, -EPERM);
    // The flag is set before the wake because the thread tests it again on waking and would
    // otherwise go back to sleep.
    done = true;
    orvek::wake_up_process(k);
    run_until_idle();
    set_word(M, 0);
}

TEST_F(FutexPi, TrylockIgnoresATimeoutPointer)
{
    worker* w = add_worker();
    order(w, [] {
        // The last argument is an address that user access refuses. A command that reads its
        // time-out would fail there with -EFAULT, so the result 0 shows that the pointer is not
        // followed.
        return orvek::host_syscall(422, M, orvek::FUTEX_TRYLOCK_PI | orvek::FUTEX_PRIVATE_FLAG, 0, 0xc0000000);
    });
    EXPECT_EQ(w->result, 0);
    EXPECT_EQ(word(M), tid(w->task));
    order(w, [] { return unlock_pi(M); });
    // A contended lock with a past absolute time-out times out.
    worker* owner = add_worker();
    order(owner, [] { return lock_pi(M); });
    orvek::ktime_t past = now();
    // FUTEX_LOCK_PI2 measures its deadline on the monotonic clock, the one now() reads;
    // FUTEX_LOCK_PI would use the real-time clock.
    order(w, [&past] {
        return orvek::do_futex(uword(M), orvek::FUTEX_LOCK_PI2 | orvek::FUTEX_PRIVATE_FLAG, 0, &past, nullptr, 0, 0);
    });
    run_ticks(1);
    EXPECT_FALSE(w->busy);
    EXPECT_EQ(w->result, -ETIMEDOUT);
    EXPECT_EQ(word(M), tid(owner->task) | WAITERS);
    order(owner, [] { return unlock_pi(M); });
    EXPECT_EQ(word(M), 0u);
}

TEST_F(FutexPi, LockerWaitsForAnExitingOwnerAndThenRetries)
{
    worker* owner = add_worker();
    worker* locker = add_worker();
    order(owner, [] { return lock_pi(M); });
    orvek::task_struct* x = owner->task;
    // The owner's futex clean-up is under way.
    orvek::mutex_lock(&x->futex_exit_mutex);
    // With the mutex held and the state at EXITING, the locker can neither attach to the owner nor
    // call it dead, so it sleeps on the mutex until the clean-up ends.
    x->futex_state = orvek::FUTEX_STATE_EXITING;
    order(locker, [] { return lock_pi(M); });
    EXPECT_TRUE(locker->busy);
    // The clean-up marks the word as its robust walk would and ends.
    set_word(M, (word(M) & WAITERS) | DIED);
    // The state changes before the mutex is released, so the locker, once awake, finds the
    // clean-up finished. Its retry then reads a word without a TID and takes it.
    x->futex_state = orvek::FUTEX_STATE_DEAD;
    orvek::mutex_unlock(&x->futex_exit_mutex);
    run_until_idle();
    EXPECT_FALSE(locker->busy);
    EXPECT_EQ(locker->result, 0);
    EXPECT_EQ(word(M) & ~WAITERS, tid(locker->task) | DIED);
    // The owner task never really exited; its state is put back so that it can end as an ordinary
    // worker.
    x->futex_state = orvek::FUTEX_STATE_OK;
    order(locker, [] { return unlock_pi(M); });
    EXPECT_EQ(locker->result, 0);
}

// ---- requeue to PI ---------------------------------------------------------------

long wait_requeue_pi(unsigned long cv, unsigned long m)
{
    // The 0 after the command is the value expected in cv, so the wait blocks only while that word
    // is 0.
    return orvek::do_futex(uword(cv), orvek::FUTEX_WAIT_REQUEUE_PI | orvek::FUTEX_PRIVATE_FLAG, 0, nullptr,
                           uword(m), 0, 0);
}
long cmp_requeue_pi(unsigned long cv, unsigned long m, int nr_wake, int nr_requeue)
{
    // The requeue count travels in the argument after the second address, and the final 0 is the
    // value cv must still hold.
    return orvek::do_futex(uword(cv), orvek::FUTEX_CMP_REQUEUE_PI | orvek::FUTEX_PRIVATE_FLAG, orvek::u32(nr_wake),
                           nullptr, uword(m), orvek::u32(nr_requeue), 0);
}

TEST_F(FutexPi, RequeueToPiArgumentRules)
{
    // The wake count must be exactly 1, since the woken waiter becomes the owner of the lock and
    // there can be only one. The next two calls break the other rules: the words must differ and
    // the count may not be negative.
    EXPECT_EQ(cmp_requeue_pi(CV, M, 2, 1), -EINVAL);
    EXPECT_EQ(cmp_requeue_pi(CV, CV, 1, 1), -EINVAL);
    EXPECT_EQ(cmp_requeue_pi(CV, M, 1, -1), -EINVAL);
    EXPECT_EQ(cmp_requeue_pi(CV, M, 1, 1), 0);  // nobody waits
    worker* w = add_worker();
    order(w, [] { return wait_requeue_pi(CV, CV); });
    EXPECT_EQ(w->result, -EINVAL);
    // A waiter for another PI futex, and a plain waiter, are refused.
    order(w, [] { return wait_requeue_pi(CV, M + 4); });
    EXPECT_TRUE(w->busy);
    // A waiter names its PI futex when it goes to sleep. This one named M + 4, so moving it to M
    // is refused and it stays queued.
    EXPECT_EQ(cmp_requeue_pi(CV, M, 1, 1), -EINVAL);
    EXPECT_EQ(orvek::futex_wake(uword(CV), 0, 1, ~0u), -EINVAL);
    EXPECT_EQ(orvek::futex_requeue(uword(CV), 0, uword(M), 0, 1, nullptr, 0), -EINVAL);
    // A signal ends the wait before any requeue.
    send_signal(w->task);
    run_until_idle();
    EXPECT_EQ(w->result, -orvek::ERESTARTNOINTR);
    order(w, [] {
        clear_signal(orvek::current);
        return 0L;
    });
}

TEST_F(FutexPi, RequeueOntoAHeldMutexBlocksWaitersOnItsRtMutex)
{
    worker* owner = add_worker();
    worker* w1 = add_worker();
    worker* w2 = add_worker();
    order(owner, [] { return lock_pi(M); });
    order(w1, [] { return wait_requeue_pi(CV, M); });
    order(w2, [] { return wait_requeue_pi(CV, M); });
    // The lock is held, so nobody is woken: both waiters move to the lock, and the result counts
    // the moved ones.
    EXPECT_EQ(cmp_requeue_pi(CV, M, 1, INT_MAX), 2);
    run_until_idle();
    EXPECT_TRUE(w1->busy);
    EXPECT_TRUE(w2->busy);
    EXPECT_EQ(word(M), tid(owner->task) | WAITERS);
    order(owner, [] { return unlock_pi(M); });
    EXPECT_EQ(owner->result, 0);
    EXPECT_FALSE(w1->busy);
    EXPECT_EQ(w1->result, 0);
    // Both waiters have the same priority, so the first to arrive gets the lock first.
    EXPECT_EQ(word(M), tid(w1->task) | WAITERS);
    order(w1, [] { return unlock_pi(M); });
    EXPECT_FALSE(w2->busy);
    EXPECT_EQ(w2->result, 0);
    order(w2, [] { return unlock_pi(M); });
    EXPECT_EQ(word(M), 0u);
}

TEST_F(FutexPi, RequeueOntoAFreeMutexTakesItForTheTopWaiter)
{
    worker* w1 = add_worker();
    worker* w2 = add_worker();
    order(w1, [] { return wait_requeue_pi(CV, M); });
    order(w2, [] { return wait_requeue_pi(CV, M); });
    // The free lock is taken on behalf of w1, which is woken as its owner, and w2 is moved to wait
    // for it: one plus one gives 2.
    EXPECT_EQ(cmp_requeue_pi(CV, M, 1, 1), 2);
    run_until_idle();
    EXPECT_FALSE(w1->busy);
    EXPECT_EQ(w1->result, 0);
    EXPECT_TRUE(w2->busy);
    EXPECT_EQ(word(M), tid(w1->task) | WAITERS);
    order(w1, [] { return unlock_pi(M); });
    EXPECT_EQ(w1->result, 0);
    EXPECT_FALSE(w2->busy);
    EXPECT_EQ(w2->result, 0);
    EXPECT_EQ(word(M), tid(w2->task) | WAITERS);
    order(w2, [] { return unlock_pi(M); });
    EXPECT_EQ(word(M), 0u);
}

}  // namespace
