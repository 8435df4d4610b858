// Futex wait and wake on real tasks: the queues against a model, the
// wake-with-operation table, waiting on many words, time-outs, restarts and
// the keys that name one word for every task that maps it.
#include <cerrno>
#include <algorithm>
#include <climits>
#include <random>
#include <set>

#include "futex_support.h"
#include "lib/test_support.h"

namespace {

using futex_test::FutexTest;
using futex_test::UBASE;
using futex_test::uword;
using futex_test::worker;

// Checks waiting, waking and requeueing by running futex calls in worker tasks and comparing
// return values, words and the set of workers that came back. A random run is held against a model
// of the queues, and table tests cover wake-with-operation, the system call rules and waiting on
// several words. Time passes only through run_ticks(), so a deadline takes effect at a tick. The
// last tests compute keys directly, switching the current task between two address spaces. A wake
// only makes a worker runnable; run_until_idle() must follow before its result is read.
constexpr long ETIMEDOUT_ = -ETIMEDOUT;

// The flags are 0, so the key is private to the address space. abs is an absolute deadline that
// must outlive the wait, and null means to wait without one.
long wait_call(unsigned long addr, orvek::u32 val, orvek::u32 bitset = orvek::FUTEX_BITSET_MATCH_ANY,
               orvek::ktime_t* abs = nullptr)
{
    return orvek::futex_wait(uword(addr), 0, val, abs, bitset);
}

// ---- the bucket queues against a model ------------------------------------

// The model: per word, the waiters in the order a wake visits them (real-time
// waiters by priority, everybody else at 100, first come first served).
struct model_waiter {
    int id;
    int prio;
    orvek::u32 bitset;
};

class FutexModel : public FutexTest {
protected:
    static void insert(std::vector<model_waiter>& q, model_waiter w)
    {
        // The search stops at the first strictly larger priority, so equals stay in arrival order.
        // Inserting 40 into 20, 40, 100 gives 20, 40, 40, 100 with the new one third.
        auto pos = std::find_if(q.begin(), q.end(), [&](const model_waiter& o) { return o.prio > w.prio; });
        q.insert(pos, w);
    }
    // The words are chosen to lie in different hash buckets, so a requeue
    // moves a waiter behind the waiters of its priority on the target.
    std::vector<unsigned long> distinct_bucket_words(unsigned n)
    {
        std::vector<unsigned long> words;
        std::set<orvek::futex_hash_bucket*> used;
        for (unsigned long a = UBASE; words.size() < n; a += 4) {
            orvek::futex_key key = {};
            EXPECT_EQ(orvek::get_futex_key(uword(a), false, &key, 0), 0);
            // The set refuses a bucket it already holds, and the address is then skipped. The keys
            // are built as private ones, as in the waits of the test, so the buckets are the ones
            // used later.
            if (used.insert(orvek::futex_hash(&key)).second)
                words.push_back(a);
        }
        return words;
    }
};

TEST_F(FutexModel, RandomWaitWakeBitsetAndRequeueMatchTheModel)
{
    constexpr unsigned NWORDS = 3, NTASKS = 8;
    const std::vector<unsigned long> words = distinct_bucket_words(NWORDS);
    // The index in this table is also the worker's index and its id in the model; -1 makes an
    // ordinary task. Two workers share priority 40 so that ties occur among real-time waiters too.
    const int rt_prios[NTASKS] = {-1, -1, -1, -1, 40, 40, 20, 60};
    std::vector<worker*> ws;
    for (int p : rt_prios)
        ws.push_back(add_worker(p));
    std::vector<std::vector<model_waiter>> model(NWORDS);
    std::vector<bool> waiting(NTASKS, false);
    const orvek::u32 bitsets[] = {0x1, 0x2, 0x3, orvek::FUTEX_BITSET_MATCH_ANY};

    // The fixed seed repeats the same steps in every run, so the step number in a failure message
    // is enough to find it again.
    std::mt19937 rng(20261227);
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };
    for (int step = 0; step < 400; ++step) {
        // Kinds 0 and 1 both wait, which makes half the draws waits and keeps the queues filled; 2
        // wakes and 3 requeues.
        unsigned kind = pick(4);
        if (kind <= 1) {
            // An idle task waits on a word.
            std::vector<unsigned> idle;
            for (unsigned i = 0; i < NTASKS; ++i)
                if (!waiting[i])
                    idle.push_back(i);
            if (idle.empty())
                continue;
            unsigned t = idle[pick(unsigned(idle.size()))];
            unsigned w = pick(NWORDS);
            orvek::u32 bs = bitsets[pick(4)];
            unsigned long addr = words[w];
            // The test never writes the words, so the expected value 0 matches and the task has to
            // block.
            order(ws[t], [addr, bs] { return wait_call(addr, 0, bs); });
            ASSERT_TRUE(ws[t]->busy) << "step " << step;
            waiting[t] = true;
            // Ordinary tasks are all counted as 100: normal_prio 120 becomes 100, while a
            // real-time 40 stays 40. Niceness therefore gives no advantage in the queue.
            insert(model[w], {int(t), std::min(ws[t]->task->normal_prio, 100), bs});
            continue;
        }
        // A worker that came back is recognised by its call counter, which is noted here before
        // the wake.
        std::vector<int> done_before(NTASKS);
        for (unsigned i = 0; i < NTASKS; ++i)
            done_before[i] = ws[i]->calls_done;
        std::set<int> expect_woken;
        long expect_ret = 0, ret;
        if (kind == 2) {
            unsigned w = pick(NWORDS);
            int nr = int(pick(4));  // 0 still wakes one
            orvek::u32 bs = bitsets[pick(4)];
            auto& q = model[w];
            for (auto it = q.begin(); it != q.end();) {
                // A waiter whose bitset shares no bit with the wake is passed over, keeps its
                // place and does not count towards nr.
                if (!(it->bitset & bs)) {
                    ++it;
                    continue;
                }
                expect_woken.insert(it->id);
                it = q.erase(it);
                // The limit is tested after a waiter is taken. With nr 0 the first match gives 1
                // >= 0 and ends the loop, so one is woken; nr 2 stops after the second.
                if (++expect_ret >= nr)
                    break;
            }
            ret = orvek::futex_wake(uword(words[w]), 0, nr, bs);
        } else {
            // Adding 1 or 2 modulo 3 never gives w1 again, so source and target differ. With w1 =
            // 2 and a draw of 1, w2 = (2 + 1 + 1) % 3 = 1.
            unsigned w1 = pick(NWORDS), w2 = (w1 + 1 + pick(NWORDS - 1)) % NWORDS;
            int nr_wake = int(pick(3)), nr_requeue = int(pick(4));
            auto& q1 = model[w1];
            int handled = 0;
            std::vector<model_waiter> moved;
            // The limit is tested before each waiter. With nr_wake 1 and nr_requeue 2 the loop
            // runs while handled - 1 < 2, so it handles three: the first is woken and two move.
            // With 0 and 0 it handles nobody. Bitsets play no part here.
            for (auto it = q1.begin(); it != q1.end() && handled - nr_wake < nr_requeue;) {
                if (++handled <= nr_wake)
                    expect_woken.insert(it->id);
                else
                    moved.push_back(*it);
                it = q1.erase(it);
            }
            // Moved waiters keep their priority and bitset and line up behind their equals on the
            // target, in the order they left the source.
            for (auto& m : moved)
                insert(model[w2], m);
            // The call returns the woken and the moved waiters together.
            expect_ret = handled;
            ret = orvek::futex_requeue(uword(words[w1]), 0, uword(words[w2]), nr_wake, nr_requeue, nullptr, 0);
        }
        ASSERT_EQ(ret, expect_ret) << "step " << step << " kind " << kind;
        run_until_idle();
        std::set<int> woken;
        for (unsigned i = 0; i < NTASKS; ++i) {
            if (ws[i]->calls_done != done_before[i]) {
                woken.insert(int(i));
                EXPECT_EQ(ws[i]->result, 0);
                waiting[i] = false;
            }
        }
        // Comparing whole sets catches a worker woken by mistake as well as one that was missed.
        ASSERT_EQ(woken, expect_woken) << "step " << step << " kind " << kind;
    }
    // Requeues may have left sleepers on any of the words, so every word is woken before
    // tear-down.
    for (unsigned long a : words)
        orvek::futex_wake(uword(a), 0, INT_MAX, orvek::FUTEX_BITSET_MATCH_ANY);
    run_until_idle();
}

TEST_F(FutexTest, PlainRequeueLimitsAreTestedBeforeEachWaiter)
{
    worker* a = add_worker();
    worker* b = add_worker();
    order(a, [] { return wait_call(UBASE, 0); });
    order(b, [] { return wait_call(UBASE, 0); });
    // Nothing to wake and nothing to move: nobody is handled.
    EXPECT_EQ(orvek::futex_requeue(uword(UBASE), 0, uword(UBASE + 64), 0, 0, nullptr, 0), 0);
    // One to wake, none to move: a wake of one, in arrival order.
    EXPECT_EQ(orvek::futex_requeue(uword(UBASE), 0, uword(UBASE + 64), 1, 0, nullptr, 0), 1);
    run_until_idle();
    EXPECT_FALSE(a->busy);
    EXPECT_TRUE(b->busy);
    // The compare value guards the requeue.
    orvek::u32 cmp = 7;
    // The word holds 0 and not 7, so the call fails before it touches a waiter and b stays where
    // it was.
    EXPECT_EQ(orvek::futex_requeue(uword(UBASE), 0, uword(UBASE + 64), 0, 1, &cmp, 0), -EAGAIN);
    cmp = 0;
    EXPECT_EQ(orvek::futex_requeue(uword(UBASE), 0, uword(UBASE + 64), 0, 1, &cmp, 0), 1);
    // Waiter b has moved, so its old word finds nobody. The wake on the target then reaches it,
    // even with a count of 0.
    EXPECT_EQ(orvek::futex_wake(uword(UBASE), 0, 1, orvek::FUTEX_BITSET_MATCH_ANY), 0);
    EXPECT_EQ(orvek::futex_wake(uword(UBASE + 64), 0, 0, orvek::FUTEX_BITSET_MATCH_ANY), 1);
    run_until_idle();
    EXPECT_FALSE(b->busy);
    EXPECT_EQ(orvek::futex_requeue(uword(UBASE), 0, uword(UBASE + 64), -1, 0, nullptr, 0), -EINVAL);
}

TEST_F(FutexTest, WaitChecksTheWordAndTheBitset)
{
    worker* w = add_worker();
    set_word(UBASE, 5);
    order(w, [] { return wait_call(UBASE, 4); });
    EXPECT_EQ(w->result, -EAGAIN);
    order(w, [] { return wait_call(UBASE, 5, 0); });
    // An empty bitset could match no wake, so both the wait and the wake refuse it.
    EXPECT_EQ(w->result, -EINVAL);
    EXPECT_EQ(orvek::futex_wake(uword(UBASE), 0, 1, 0), -EINVAL);
    // The test task can make these two calls itself, because they fail on the address before
    // anything could sleep. The first address is not a multiple of 4 and the second is no user
    // address.
    EXPECT_EQ(wait_call(UBASE + 2, 5), -EINVAL);
    EXPECT_EQ(wait_call(0xc0000000, 5), -EFAULT);
    // Nothing is mapped at this address, the last word below 0xc0000000. A private key is built
    // from the address alone, without touching the page, so the wake finds nobody instead of
    // faulting.
    EXPECT_EQ(orvek::futex_wake(uword(0xbffffffc), 0, 1, orvek::FUTEX_BITSET_MATCH_ANY), 0);
}

// ---- wake with an operation ---------------------------------------------------

constexpr orvek::u32 encode_op(unsigned op, unsigned cmp, int oparg, int cmparg, bool shift = false)
{
    // Bit 31 marks a shift operand, bits 28 to 30 hold the operation, 24 to 27 the comparison, 12
    // to 23 the operand and 0 to 11 the comparison value. Both arguments are 12-bit signed fields:
    // encode_op(1, 5, -1, 0) gives 0x15fff000, and the field 0xfff is read back as -1.
    return (shift ? 0x80000000u : 0) | (op & 7) << 28 | (cmp & 15) << 24 | (orvek::u32(oparg) & 0xfff) << 12 |
           (orvek::u32(cmparg) & 0xfff);
}

TEST_F(FutexTest, WakeOpOperationsAndComparisons)
{
    // The comparison looks at the value before the operation. In the second row 3 + 2 stores 5,
    // but the test is old != 3, which fails, so only the first word's waiter is woken.
    struct wake_op_case {
        orvek::u32 op;
        orvek::u32 old;
        orvek::u32 newv;
        long result;  // the waiter on word 1 always, the one on word 2 when the comparison holds
    } cases[] = {
        {encode_op(0, 0, 5, 3), 3, 5, 2},                   // set, old == 3
        {encode_op(1, 1, 2, 3), 3, 5, 1},                   // add, old != 3 fails
        {encode_op(2, 2, 4, 4), 3, 7, 2},                   // or, old < 4
        {encode_op(3, 3, 1, 2), 3, 2, 1},                   // and-not, old <= 2 fails
        {encode_op(4, 4, 1, 2), 3, 2, 2},                   // xor, old > 2
        {encode_op(1, 5, -1, 0), 0, 0xffffffff, 2},         // add -1, old >= 0
        {encode_op(0, 2, 0, 0), 0xfffffffe, 0, 2},          // signed: -2 < 0
        {encode_op(0, 0, 3, 0, true), 0, 8, 2},             // operand as a shift count
        {encode_op(5, 0, 1, 0), 3, 3, -ENOSYS},      // unknown operation: word untouched
        {encode_op(7, 0, 1, 0), 3, 3, -ENOSYS},
        {encode_op(0, 6, 9, 0), 3, 9, -ENOSYS},      // unknown comparison after the change
        {encode_op(0, 15, 9, 0), 3, 9, -ENOSYS},
    };
    const unsigned long w1 = UBASE, w2 = UBASE + 64;
    worker* a = add_worker();
    worker* b = add_worker();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "op " << c.op);
        set_word(w1, 0);
        set_word(w2, c.old);
        orvek::u32 old = c.old;
        order(a, [w1] { return wait_call(w1, 0); });
        // The expected value is the case's old value, just stored in the word, so b blocks
        // whatever the case starts with.
        order(b, [w2, old] { return wait_call(w2, old); });
        // The operation on the second word comes first, then up to one waiter is woken on the
        // first word and, if the comparison holds, up to one on the second.
        EXPECT_EQ(orvek::futex_wake_op(uword(w1), 0, uword(w2), 1, 1, int(c.op)), c.result);
        EXPECT_EQ(word(w2), c.newv);
        run_until_idle();
        // An error wakes nobody, not even when the operation has already changed the word, as in
        // the rows with an unknown comparison.
        EXPECT_EQ(a->busy, c.result < 0);
        EXPECT_EQ(b->busy, c.result != 2);
        // Frees whoever the case left asleep, so that both workers are idle for the next row;
        // where nobody is left the wakes do nothing.
        orvek::futex_wake(uword(w1), 0, 1, orvek::FUTEX_BITSET_MATCH_ANY);
        orvek::futex_wake(uword(w2), 0, 1, orvek::FUTEX_BITSET_MATCH_ANY);
        run_until_idle();
    }
}

TEST_F(FutexTest, WakeOpShiftBeyond31IsMaskedWithAMessage)
{
    libtest::log_capture log;
    set_word(UBASE + 64, 0);
    // The shift count keeps only its low five bits: 40 & 31 = 8, so the word is set to 1 << 8.
    // Nobody waits on either word, hence the result 0.
    EXPECT_EQ(orvek::futex_wake_op(uword(UBASE), 0, uword(UBASE + 64), 1, 1, int(encode_op(0, 0, 40, 0, true))),
              0);
    EXPECT_EQ(word(UBASE + 64), 1u << 8);
    std::string expected =
        std::string("futex_wake_op: ") + orvek::current->comm + " tries to shift op by 40; fix this program";
    EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
    // The second word has to be read and written, so an address that cannot be accessed fails the
    // whole call.
    EXPECT_EQ(orvek::futex_wake_op(uword(UBASE), 0, uword(0xc0000000), 1, 1, int(encode_op(0, 0, 1, 0))),
              -EFAULT);
}

// ---- time-outs and restarts ----------------------------------------------------------

TEST_F(FutexTest, PastAbsoluteTimeoutIsEtimedoutAndAFutureOneExpires)
{
    worker* w = add_worker();
    orvek::ktime_t past = now();
    order(w, [&past] { return wait_call(UBASE, 0, orvek::FUTEX_BITSET_MATCH_ANY, &past); });
    run_ticks(1);  // the timer runs at the next tick
    EXPECT_FALSE(w->busy);
    EXPECT_EQ(w->result, ETIMEDOUT_);
    // Two ticks do not reach this deadline and five do, so the worker must still sleep at the
    // first check and be back at the second.
    orvek::ktime_t soon = now() + 30 * orvek::NSEC_PER_MSEC;
    order(w, [&soon] { return wait_call(UBASE, 0, orvek::FUTEX_BITSET_MATCH_ANY, &soon); });
    EXPECT_TRUE(w->busy);
    run_ticks(2);
    EXPECT_TRUE(w->busy);
    run_ticks(3);
    EXPECT_FALSE(w->busy);
    EXPECT_EQ(w->result, ETIMEDOUT_);
    // The wait may end late, at the tick that follows the deadline, but not before it.
    EXPECT_GE(now(), soon);
}

TEST_F(FutexTest, SignalRestartsATimedWaitOnceWithTheSameDeadline)
{
    worker* w = add_worker();
    orvek::ktime_t deadline = now() + 50 * orvek::NSEC_PER_MSEC;
    // The block belongs to the worker's task, so the test can look into it while the worker
    // sleeps.
    orvek::restart_block* rb = &w->task->restart_block;
    order(w, [&] { return wait_call(UBASE, 0, orvek::FUTEX_BITSET_MATCH_ANY, &deadline); });
    send_signal(w->task);
    run_until_idle();
    ASSERT_EQ(w->result, -orvek::ERESTART_RESTARTBLOCK);
    EXPECT_EQ(rb->fn, orvek::futex_wait_restart);
    // The saved time is the absolute deadline and not a remaining span, so a restart does not
    // lengthen the wait.
    EXPECT_EQ(orvek::ktime_t(rb->futex.time), deadline);
    EXPECT_EQ(rb->futex.flags & orvek::FLAGS_HAS_TIMEOUT, orvek::FLAGS_HAS_TIMEOUT);
    // The restarted call ends at the first deadline.
    order(w, [rb] {
        // The signal is cleared first, because a pending one would end the restarted wait at once.
        // Calling the saved function then plays the part of the restart system call.
        clear_signal(orvek::current);
        return rb->fn(rb);
    });
    EXPECT_TRUE(w->busy);
    // The restart function disarms the block before it waits again, which shows here while the
    // worker is still asleep.
    EXPECT_EQ(rb->fn, orvek::do_no_restart_syscall);
    send_signal(w->task);
    run_until_idle();
    // A second interruption leaves nothing to restart with.
    EXPECT_EQ(w->result, -orvek::ERESTART_RESTARTBLOCK);
    EXPECT_EQ(rb->fn, orvek::do_no_restart_syscall);
    order(w, [rb] {
        clear_signal(orvek::current);
        return rb->fn(rb);
    });
    // The disarmed function only reports -EINTR.
    EXPECT_EQ(w->result, -EINTR);

    // Without a time-out a signal gives -ERESTARTSYS.
    order(w, [] { return wait_call(UBASE, 0); });
    send_signal(w->task);
    run_until_idle();
    // A wait without a deadline has nothing to save, so it can simply be repeated with its
    // original arguments.
    EXPECT_EQ(w->result, -orvek::ERESTARTSYS);
    order(w, [] {
        clear_signal(orvek::current);
        return 0L;
    });
}

TEST_F(FutexTest, RestartedWaitTimesOutAtTheFirstDeadline)
{
    worker* w = add_worker();
    orvek::ktime_t deadline = now() + 50 * orvek::NSEC_PER_MSEC;
    orvek::restart_block* rb = &w->task->restart_block;
    order(w, [&] { return wait_call(UBASE, 0, orvek::FUTEX_BITSET_MATCH_ANY, &deadline); });
    // Part of the time passes before the signal. The two ticks after the restart still fall short
    // of the original deadline, and the three that follow go past it.
    run_ticks(2);
    send_signal(w->task);
    run_until_idle();
    ASSERT_EQ(w->result, -orvek::ERESTART_RESTARTBLOCK);
    order(w, [rb] {
        clear_signal(orvek::current);
        return rb->fn(rb);
    });
    run_ticks(2);
    EXPECT_TRUE(w->busy);
    run_ticks(3);
    EXPECT_FALSE(w->busy);
    EXPECT_EQ(w->result, ETIMEDOUT_);
    EXPECT_GE(now(), deadline);
}

// ---- the system calls ----------------------------------------------------------

constexpr unsigned long NR_futex_time32 = 221, NR_futex = 422, NR_futex_waitv = 449;

// The time layout of system call 422, two 64-bit fields; call 221 reads two 32-bit ones instead.
struct user_ts64 {
    orvek::s64 sec;
    orvek::s64 nsec;
};

TEST_F(FutexTest, CommandTableAndTimeoutRules)
{
    // The time value lies in the same page as the futex word but well away from it, so writing one
    // leaves the other alone.
    const unsigned long ts = UBASE + 0x800;
    worker* w = add_worker();
    auto call = [&](unsigned long nr, int op, orvek::u32 val, unsigned long utime, unsigned long uaddr2 = 0,
                    orvek::u32 val3 = 0) {
        // Makes the call on the word at UBASE and returns its result. The arguments are captured
        // by value, since they belong to this helper's frame while the call runs in the worker.
        order(w, [=] { return orvek::host_syscall(nr, UBASE, unsigned(op), val, utime, uaddr2, val3); });
        // A call that blocks gets a single tick, so a case used here must either fail at once or
        // carry a deadline that has already passed.
        if (w->busy)
            run_ticks(1);  // a time-out runs at the next tick
        EXPECT_FALSE(w->busy);
        return w->result;
    };
    constexpr int PRIV = orvek::FUTEX_PRIVATE_FLAG, RT = orvek::FUTEX_CLOCK_REALTIME;
    EXPECT_EQ(call(NR_futex, 2, 0, 0), -ENOSYS);
    EXPECT_EQ(call(NR_futex, 14, 0, 0), -ENOSYS);
    // The real-time flag is accepted with certain commands only. These two refuse it, while
    // FUTEX_WAIT_BITSET below takes it.
    EXPECT_EQ(call(NR_futex, orvek::FUTEX_LOCK_PI | RT, 0, 0), -ENOSYS);
    EXPECT_EQ(call(NR_futex, orvek::FUTEX_WAIT | RT, 0, 0), -ENOSYS);
    // A relative time-out of 0 has passed at once.
    ASSERT_EQ(orvek::copy_to_user(uword(ts), &(const user_ts64&)user_ts64{0, 0}, sizeof(user_ts64)), 0u);
    EXPECT_EQ(call(NR_futex, orvek::FUTEX_WAIT | PRIV, 0, ts), ETIMEDOUT_);
    // An absolute time of 0 has passed on both clocks.
    EXPECT_EQ(call(NR_futex, orvek::FUTEX_WAIT_BITSET | PRIV | RT, 0, ts, 0, ~0u), ETIMEDOUT_);
    EXPECT_EQ(call(NR_futex, orvek::FUTEX_WAIT_BITSET | PRIV, 0, ts, 0, ~0u), ETIMEDOUT_);
    // The nanoseconds must stay below one full second, so 1000000000 is the smallest value
    // refused; negative seconds are refused as well.
    ASSERT_EQ(orvek::copy_to_user(uword(ts), &(const user_ts64&)user_ts64{0, 1000000000}, sizeof(user_ts64)), 0u);
    EXPECT_EQ(call(NR_futex, orvek::FUTEX_WAIT | PRIV, 0, ts), -EINVAL);
    ASSERT_EQ(orvek::copy_to_user(uword(ts), &(const user_ts64&)user_ts64{-1, 0}, sizeof(user_ts64)), 0u);
    EXPECT_EQ(call(NR_futex, orvek::FUTEX_WAIT | PRIV, 0, ts), -EINVAL);
    EXPECT_EQ(call(NR_futex, orvek::FUTEX_WAIT | PRIV, 0, 0xc0000000), -EFAULT);
    // The 32-bit layout: two 32-bit words.
    orvek::s32 ts32[2] = {0, 0};
    ASSERT_EQ(orvek::copy_to_user(uword(ts), ts32, sizeof ts32), 0u);
    EXPECT_EQ(call(NR_futex_time32, orvek::FUTEX_WAIT | PRIV, 0, ts), ETIMEDOUT_);
    // For other commands the pointer is a count: a wake needs none, and
    // the word differs for a wait.
    EXPECT_EQ(call(NR_futex, orvek::FUTEX_WAKE | PRIV, 1, 0xc0000000), 0);
    set_word(UBASE, 3);
    EXPECT_EQ(call(NR_futex, orvek::FUTEX_WAIT | PRIV, 2, 0), -EAGAIN);
    set_word(UBASE, 0);
}

// One element of the waitv array as the kernel reads it: 8 + 8 + 4 + 4 = 24 bytes, with no
// padding.
struct waitv_entry {
    orvek::u64 val;
    orvek::u64 uaddr;
    orvek::u32 flags;
    orvek::u32 reserved;
};

TEST_F(FutexTest, WaitvArgumentChecksAndWokenIndex)
{
    // The array and the time value have pages of their own, apart from the words at UBASE.
    const unsigned long vec = UBASE + 0x1000, ts = UBASE + 0x2000;
    constexpr orvek::u32 U32 = orvek::FUTEX2_SIZE_U32, PRIV = orvek::FUTEX2_PRIVATE;
    auto put_vec = [&](std::vector<waitv_entry> v) {
        // The system call reads the array from user memory, so it has to be copied there before
        // each call that needs a different one.
        ASSERT_EQ(orvek::copy_to_user(uword(vec), v.data(), v.size() * sizeof(waitv_entry)), 0u);
    };
    worker* w = add_worker();
    auto waitv = [&](unsigned long entries, unsigned nr, unsigned flags, unsigned long timeout, int clock) {
        order(w, [=] { return orvek::host_syscall(NR_futex_waitv, entries, nr, flags, timeout, unsigned(clock)); });
        if (w->busy)
            run_ticks(1);
        EXPECT_FALSE(w->busy);
        return w->result;
    };
    const waitv_entry good[3] = {{0, UBASE, U32 | PRIV, 0}, {0, UBASE + 8, U32 | PRIV, 0}, {0, UBASE + 16, U32 | PRIV, 0}};
    put_vec({good[0], good[1], good[2]});
    // Each row breaks one rule: a flags argument other than 0, no entries, 129 entries where 128
    // is the most, a null array, and a clock number that is neither 0 (real time) nor 1
    // (monotonic).
    struct {
        unsigned long entries;
        unsigned nr;
        unsigned flags;
        unsigned long timeout;
        int clock;
    } bad_calls[] = {
        {vec, 3, 1, 0, 0}, {vec, 0, 0, 0, 0}, {vec, 129, 0, 0, 0}, {0, 3, 0, 0, 0}, {vec, 3, 0, ts, 2},
    };
    for (const auto& c : bad_calls)
        EXPECT_EQ(waitv(c.entries, c.nr, c.flags, c.timeout, c.clock), -EINVAL);
    EXPECT_EQ(waitv(vec, 3, 0, 0xc0000000, 1), -EFAULT);
    const waitv_entry bad_entries[] = {
        {0, UBASE, PRIV, 0},          // lacks the 32-bit size
        {0, UBASE, U32 | 0x1, 0},     // unknown flag
        {0, UBASE, U32 | PRIV, 1},    // reserved word set
    };
    for (const auto& e : bad_entries) {
        // The bad entry comes second, behind a good one, which shows that the check goes on past
        // the first element.
        put_vec({good[0], e});
        EXPECT_EQ(waitv(vec, 2, 0, 0, 0), -EINVAL);
    }
    // Only 16 bytes are left below 0xc0000000, so even the first 24-byte entry crosses the end of
    // user memory.
    EXPECT_EQ(waitv(0xbffffff0, 3, 0, 0, 0), -EFAULT);

    put_vec({good[0], good[1], good[2]});
    // One word differs: -EAGAIN, nothing stays queued.
    set_word(UBASE + 16, 1);
    // The third word no longer holds the expected 0, so the call must also take back its entries
    // for the first two words.
    EXPECT_EQ(waitv(vec, 3, 0, 0, 0), -EAGAIN);
    set_word(UBASE + 16, 0);
    // A past time-out on either clock.
    ASSERT_EQ(orvek::copy_to_user(uword(ts), &(const user_ts64&)user_ts64{0, 0}, sizeof(user_ts64)), 0u);
    EXPECT_EQ(waitv(vec, 3, 0, ts, 0), ETIMEDOUT_);
    EXPECT_EQ(waitv(vec, 3, 0, ts, 1), ETIMEDOUT_);
    // All equal and one woken: its index.
    order(w, [=] { return orvek::host_syscall(NR_futex_waitv, vec, 3, 0, 0, 0); });
    EXPECT_TRUE(w->busy);
    EXPECT_EQ(orvek::futex_wake(uword(UBASE + 8), 0, 1, orvek::FUTEX_BITSET_MATCH_ANY), 1);
    run_until_idle();
    EXPECT_FALSE(w->busy);
    // The result is the position in the array: UBASE + 8 is entry 1.
    EXPECT_EQ(w->result, 1);
    // The woken call has removed its other entries too, so a wake on the first word finds nobody.
    EXPECT_EQ(orvek::futex_wake(uword(UBASE), 0, 1, orvek::FUTEX_BITSET_MATCH_ANY), 0);
}

// ---- keys ------------------------------------------------------------------------

class FutexKeys : public FutexTest {
protected:
    // Prepares two bare address spaces, a second page directory, and a zeroed inode with its
    // mapping. A zero i_sequence means that the inode has no number yet, which the first shared
    // key changes.
    void SetUp() override
    {
        FutexTest::SetUp();
        mm_a = {};
        mm_b = {};
        orvek::init_rwsem(&mm_a.mmap_lock);
        orvek::init_rwsem(&mm_b.mmap_lock);
        pgdir_b = orvek::host_pgdir_alloc();
        ino = static_cast<orvek::inode*>(std::calloc(1, sizeof(orvek::inode)));
        mapping = static_cast<orvek::address_space*>(std::calloc(1, sizeof(orvek::address_space)));
        mapping->host = ino;
    }
    void TearDown() override
    {
        // The page records outlive the test, so they must drop their pointers before the mapping
        // is freed.
        for (orvek::page* p : touched)
            p->mapping = nullptr;
        std::free(mapping);
        std::free(ino);
        FutexTest::TearDown();
    }
    // Runs the key lookup as a task of address space mm with page directory dir.
    int key(orvek::mm_struct* mm, unsigned long dir, unsigned long addr, bool shared, int rw, orvek::futex_key* k)
    {
        *k = {};
        orvek::mm_struct* saved = orvek::current->mm;
        // The lockless page lookup walks mm->pgd, while ordinary user access goes through the
        // thread's page directory, so both are set to dir.
        mm->pgd = reinterpret_cast<orvek::pgd_t*>(dir);
        orvek::current->mm = mm;
        orvek::current->thread.page_dir = dir;
        int r = orvek::get_futex_key(uword(addr), shared, k, rw);
        // The test's own address space is restored before returning, whether or not the lookup
        // succeeded.
        orvek::current->mm = saved;
        orvek::current->thread.page_dir = pgdir_;
        return r;
    }
    void set_mapping(unsigned long addr, void* m)
    {
        orvek::page* p = page_at(addr);
        p->mapping = m;
        // Remembers the page so that TearDown() can clear its mapping again.
        touched.push_back(p);
    }
    // Maps the test space's page at addr also at addr_b of the second space.
    void share_page(unsigned long addr, unsigned long addr_b, orvek::pte_t prot)
    {
        // This mapping builds the page-table entry with the wanted protection. The entry is then
        // pointed at the first space's page: the frame bits come from pte_a and the low 12 bits
        // from pte_b, so 0x12345067 and 0x00abc025 combine to 0x12345025.
        ASSERT_EQ(orvek::host_user_map(pgdir_b, addr_b, orvek::PAGE_SIZE, prot), 0);
        orvek::pte_t* pte_b = orvek::host_user_pte(pgdir_b, addr_b);
        orvek::pte_t* pte_a = orvek::host_user_pte(pgdir_, addr);
        *pte_b = (*pte_a & ~orvek::pte_t(0xfff)) | (*pte_b & 0xfff);
        // A cached translation could still lead to the page that addr_b had before.
        orvek::local_flush_tlb_all();
    }
    orvek::mm_struct mm_a, mm_b;
    unsigned long pgdir_b = 0;
    orvek::inode* ino = nullptr;
    orvek::address_space* mapping = nullptr;
    std::vector<orvek::page*> touched;
};

TEST_F(FutexKeys, OneSharedFilePageGivesOneKeyInEveryProcess)
{
    // The two processes see the page at different addresses; only the offset 0x40 inside it is the
    // same, as it must be for one shared word.
    const unsigned long a = UBASE + orvek::PAGE_SIZE + 0x40, b = 0x20000000 + 0x40;
    // The page's index in its file becomes the page offset in a shared key.
    page_at(a)->index = 7;
    set_mapping(a, mapping);
    share_page(a & orvek::PAGE_MASK, b & orvek::PAGE_MASK, libtest::USER_RW);
    orvek::futex_key ka, kb;
    ASSERT_EQ(key(&mm_a, pgdir_, a, true, 0, &ka), 0);
    ASSERT_EQ(key(&mm_b, pgdir_b, b, true, 0, &kb), 0);
    EXPECT_TRUE(orvek::match_futex(&ka, &kb));
    // Futex words are 4-aligned, so the low bits of the offset are free to carry the kind of key:
    // 0x40 plus the inode mark here, and no mark in the private key below.
    EXPECT_EQ(ka.both.w[3], 0x40u | orvek::FUT_OFF_INODE);
    EXPECT_EQ(ka.shared.pgoff, 7u);
    EXPECT_NE(ino->i_sequence, 0u);
    // The inode's number is drawn once.
    orvek::u64 seq = ino->i_sequence;
    ASSERT_EQ(key(&mm_b, pgdir_b, b, true, 1, &kb), 0);
    // A newly drawn number would change the key, and tasks already waiting under the old one could
    // no longer be found.
    EXPECT_EQ(ino->i_sequence, seq);
    // Private keys of the same word differ between processes.
    ASSERT_EQ(key(&mm_a, pgdir_, a, false, 0, &ka), 0);
    ASSERT_EQ(key(&mm_b, pgdir_b, b, false, 0, &kb), 0);
    EXPECT_FALSE(orvek::match_futex(&ka, &kb));
    // A private key is the address space plus the page address, so it doesn't depend on the page
    // behind it.
    EXPECT_EQ(ka.priv.mm, &mm_a);
    EXPECT_EQ(ka.priv.address, a & orvek::PAGE_MASK);
    EXPECT_EQ(ka.both.w[3], 0x40u);
}

TEST_F(FutexKeys, AnonymousPagesKeyByAddressSpaceAndMustBeWritable)
{
    const unsigned long a = UBASE + 2 * orvek::PAGE_SIZE, b = 0x20000000;
    auto* anon_a = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(&mm_a) | orvek::PAGE_MAPPING_ANON);
    set_mapping(a, anon_a);
    share_page(a, b, libtest::USER_RW);
    orvek::futex_key ka, kb;
    ASSERT_EQ(key(&mm_a, pgdir_, a, true, 0, &ka), 0);
    ASSERT_EQ(key(&mm_b, pgdir_b, b, true, 0, &kb), 0);
    // Both addresses lead to the same page, yet the keys differ: for anonymous memory the key
    // names the address space and the virtual address, not the page.
    EXPECT_FALSE(orvek::match_futex(&ka, &kb));
    EXPECT_EQ(ka.both.w[3], orvek::FUT_OFF_MMSHARED);
    // A read-only anonymous page cannot be waited on.
    const unsigned long ro = 0x30000000;
    // The entry lacks write permission, so the lookup's first attempt, which asks for a writable
    // page, fails.
    ASSERT_EQ(orvek::host_user_map(pgdir_b, ro, orvek::PAGE_SIZE, orvek::_PAGE_USER | orvek::_PAGE_ACCESSED), 0);
    orvek::current->thread.page_dir = pgdir_b;
    orvek::page* rop = orvek::pfn_to_page(orvek::pte_pfn(*orvek::host_user_pte(pgdir_b, ro)));
    orvek::current->thread.page_dir = pgdir_;
    rop->mapping = anon_a;
    touched.push_back(rop);
    // A read-only anonymous page will not change under a waiter, so a wait on it is refused even
    // though the caller asked only for read access.
    EXPECT_EQ(key(&mm_b, pgdir_b, ro, true, 0, &kb), -EFAULT);
    // A read-only file page can: the lookup falls back to a read-only pin.
    rop->mapping = mapping;
    // Another process may still write a file page through its own mapping, so waiting on a
    // read-only view makes sense. With rw set to 1 the caller means to write the word, and the
    // fallback is not allowed.
    EXPECT_EQ(key(&mm_b, pgdir_b, ro, true, 0, &kb), 0);
    EXPECT_EQ(key(&mm_b, pgdir_b, ro, true, 1, &kb), -EFAULT);
    // A page without a mapping has no shared key.
    EXPECT_EQ(key(&mm_a, pgdir_, UBASE, true, 0, &ka), -EFAULT);
    // Nothing is mapped here, and mm_a has no VMAs that could supply a page, so the lookup fails
    // in the fault.
    EXPECT_EQ(key(&mm_a, pgdir_, 0x50000000, true, 0, &ka), -EFAULT);
}

}  // namespace
