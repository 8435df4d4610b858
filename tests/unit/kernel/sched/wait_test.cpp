// Wait queues: queue order, the wake-up walk and its bookmarks, the sleeping
// steps, wait_event with time-outs and signals, and bit and variable waits.
#include <vector>

#include <orvek/arch/atomic.h>
#include "lib/test_support.h"
#include "sleep_support.h"

namespace {

using sleep_test::SleepTest;

// A queue entry whose wake function records its name and returns a fixed
// result.
struct probe {
    // Both probe_wake and order() cast a wait_entry pointer straight to a probe, so this member
    // has to stay first in the struct.
    orvek::wait_entry entry;
    char name;
    // A positive value counts as woken, and uses up budget if the entry is exclusive; 0 means not
    // woken; a negative value ends the walk.
    int result;
    std::vector<char>* log;
};

// The entry is left linked, unlike with a wake function that removes it, so a test can walk the
// same queue twice.
int probe_wake(orvek::wait_entry* e, unsigned, int, void*)
{
    auto* p = reinterpret_cast<probe*>(e);
    p->log->push_back(p->name);
    return p->result;
}

struct probe_queue {
    orvek::waitqueue_head head;
    std::vector<char> log;
    // The queue's links point into the probes, so each probe needs an address that does not move
    // when this vector grows. The vector keeps insertion order, which differs from queue order.
    std::vector<std::unique_ptr<probe>> probes;

    probe_queue() { orvek::init_waitqueue_head(&head); }
    // `how` is the add function under test; it decides both the flags and the place in the queue.
    // The log pointer refers to this object's own member, so a probe_queue must not be copied or
    // moved once it has entries.
    probe* add(char name, int result, void (*how)(orvek::waitqueue_head*, orvek::wait_entry*))
    {
        probes.push_back(std::make_unique<probe>());
        probe* p = probes.back().get();
        orvek::init_waitqueue_func_entry(&p->entry, probe_wake);
        p->name = name;
        p->result = result;
        p->log = &log;
        how(&head, &p->entry);
        return p;
    }
    // Follows the links from the head until it comes round to the head again, so an empty queue
    // gives an empty string. Every link is read as part of a probe, so no bookmark may be linked
    // when this runs.
    std::string order()
    {
        std::string s;
        for (orvek::list_head* l = head.entries.next; l != &head.entries; l = l->next)
            s += reinterpret_cast<probe*>(container_of(l, orvek::wait_entry, link))->name;
        return s;
    }
};

// P priority, A and B non-exclusive, X and Y exclusive, each added in that
// order; `results` gives each wake function's result in queue order.
void fill_mixed(probe_queue& q, const int results[5])
{
    // The index is the final queue position, not the order of adding. A is added first but ends
    // third, behind P and B, so it takes results[2]; a later non-exclusive entry goes in front of
    // earlier ones, but behind the priority entry.
    q.add('A', results[2], orvek::add_wait_queue);
    q.add('X', results[3], orvek::add_wait_queue_exclusive);
    q.add('P', results[0], orvek::add_wait_queue_priority);
    q.add('B', results[1], orvek::add_wait_queue);
    q.add('Y', results[4], orvek::add_wait_queue_exclusive);
}

TEST(WaitQueue, MixedEntriesStandInWakeOrder)
{
    probe_queue q;
    const int ones[5] = {1, 1, 1, 1, 1};
    fill_mixed(q, ones);
    EXPECT_EQ(q.order(), "PBAXY");
    // Index 2 is P, the third entry added. Adding by priority also makes the entry exclusive,
    // which is why P can use up the budget in the next test.
    EXPECT_EQ(q.probes[2]->entry.flags, orvek::WAIT_EXCLUSIVE | orvek::WAIT_PRIORITY);
}

TEST(WaitQueue, WakeUpWalkHonoursTheExclusiveBudget)
{
    struct wake_case {
        int results[5];  // P, B, A, X, Y
        int nr_exclusive;
        const char* called;
        int used;
    } cases[] = {
        {{1, 1, 1, 1, 1}, 1, "P", 1},       // P is exclusive: it uses the budget
        {{0, 1, 1, 1, 1}, 1, "PBAX", 1},    // non-exclusive wake-ups are free
        {{0, 1, 1, 0, 1}, 1, "PBAXY", 1},   // X not woken: Y takes the budget
        {{1, 1, 1, 1, 1}, 0, "PBAXY", 3},   // 0: no limit (the count goes negative)
        {{1, 1, 1, 1, 1}, 2, "PBAX", 2},
        {{0, 1, -1, 1, 1}, 5, "PBA", 0},    // a negative result stops the walk
    };
    for (const wake_case& c : cases) {
        probe_queue q;
        fill_mixed(q, c.results);
        // The return value is the budget used, the starting count less what remains. With a budget
        // of 2, P takes one, B and A are free, X takes the second and Y is never called. With 0,
        // P, X and Y bring the count to -3, so 3 is returned and the stop at exactly zero is never
        // met.
        int used = orvek::__wake_up(&q.head, orvek::TASK_NORMAL, c.nr_exclusive, nullptr);
        EXPECT_EQ(std::string(q.log.begin(), q.log.end()), c.called) << c.called;
        EXPECT_EQ(used, c.used) << c.called;
    }
}

TEST(WaitQueue, LongWalkPausesAtABookmarkEvery65Calls)
{
    probe_queue q;
    for (int i = 0; i < 200; ++i)
        q.add('n', 1, orvek::add_wait_queue);
    orvek::wait_entry bookmark;
    // The bookmark only marks a place in the queue and is never woken, so it needs no wake
    // function.
    orvek::init_waitqueue_func_entry(&bookmark, nullptr);
    std::vector<size_t> pieces;
    int remaining = 0;
    // The first call starts at the head. Each later call resumes where the bookmark was left and
    // takes the previous return value as its remaining budget. WAIT_BOOKMARK stays set while
    // entries are left, so 200 entries need three full pieces and a last one of 5.
    do {
        size_t before = q.log.size();
        remaining = orvek::__wake_up_common(&q.head, orvek::TASK_NORMAL, remaining, 0, nullptr, &bookmark);
        pieces.push_back(q.log.size() - before);
    } while (bookmark.flags & orvek::WAIT_BOOKMARK);
    EXPECT_EQ(pieces, (std::vector<size_t>{65, 65, 65, 5}));
    EXPECT_EQ(q.order().size(), 200u);  // the bookmark is gone again
    // The locking form walks the same pieces and reports the whole walk.
    q.log.clear();
    // All 200 entries are non-exclusive, so the budget used is 0 although every one of them was
    // called.
    EXPECT_EQ(orvek::__wake_up(&q.head, orvek::TASK_NORMAL, 0, nullptr), 0);
    EXPECT_EQ(q.log.size(), 200u);
}

// Removing itself is what lets the caller see an empty queue afterwards, so the walk has to fetch
// the next entry before it calls this one. It returns 1, which for an exclusive entry would use up
// budget if there were a limit.
int unlink_on_pollfree(orvek::wait_entry* e, unsigned mode, int, void* key)
{
    EXPECT_EQ(mode, orvek::TASK_NORMAL);
    EXPECT_EQ(reinterpret_cast<unsigned long>(key), 0x4010u);
    orvek::list_del_init(&e->link);
    return 1;
}

TEST(WaitQueue, PollfreeWakesEveryEntryWithTheQueueFreedKey)
{
    orvek::waitqueue_head head;
    orvek::init_waitqueue_head(&head);
    orvek::wait_entry e[3];
    for (orvek::wait_entry& x : e) {
        orvek::init_waitqueue_func_entry(&x, unlink_on_pollfree);
        // With a budget of 1 the walk would stop after the first entry and leave two linked, and
        // the check for an empty queue would fail.
        orvek::add_wait_queue_exclusive(&head, &x);  // no exclusive limit applies
    }
    orvek::wake_up_pollfree(&head);
    EXPECT_FALSE(orvek::waitqueue_active(&head));
}

TEST(WaitQueue, RemovalPoisonsAndExclusivePrepareReportsTheFirstWaiter)
{
    orvek::waitqueue_head head;
    orvek::init_waitqueue_head(&head);
    orvek::wait_entry a, b;
    orvek::init_wait_entry(&a, 0);
    orvek::init_wait_entry(&b, 0);
    // True is reported only when the entry is added to an empty queue. The second call finds `a`
    // already linked and adds nothing, so it is false even though `a` is still the only waiter.
    EXPECT_TRUE(orvek::prepare_to_wait_exclusive(&head, &a, orvek::TASK_UNINTERRUPTIBLE));
    EXPECT_FALSE(orvek::prepare_to_wait_exclusive(&head, &a, orvek::TASK_UNINTERRUPTIBLE));
    EXPECT_FALSE(orvek::prepare_to_wait_exclusive(&head, &b, orvek::TASK_UNINTERRUPTIBLE));
    EXPECT_EQ(head.entries.next, &a.link);  // not moved
    // finish_wait leaves the entry pointing at itself, so it can be prepared again or tested with
    // list_empty.
    orvek::finish_wait(&head, &a);
    EXPECT_EQ(orvek::current->state, orvek::TASK_RUNNING);
    EXPECT_EQ(a.link.next, &a.link);
    // remove_wait_queue instead leaves poison values in the links, so `b` would need to be
    // initialised again before list_empty could say anything about it.
    orvek::remove_wait_queue(&head, &b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.link.next), 0x100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.link.prev), 0x122u);
    EXPECT_FALSE(orvek::waitqueue_active(&head));
}

TEST(WaitQueue, AWokenEntryIsLeftUnlinkedEvenWhenTheListCheckRefusesTheUnlink)
{
    orvek::waitqueue_head head;
    orvek::init_waitqueue_head(&head);
    orvek::wait_entry e;
    orvek::init_wait_entry(&e, 0);
    orvek::prepare_to_wait(&head, &e, orvek::TASK_UNINTERRUPTIBLE);
    // The entry's successor (the head) no longer points back at it.
    orvek::list_head stray;
    // Unlinking `e` checks that its neighbours point back at it. Its next is the head, whose prev
    // now leads to `stray`, so the check fails and the list is left as it was.
    head.entries.prev = &stray;
    std::string text;
    {
        // The text is copied out before this capture ends, and a second capture is opened below,
        // so that the report from the wake-up cannot be mistaken for one from finish_wait.
        libtest::log_capture log;
        orvek::__wake_up(&head, orvek::TASK_NORMAL, 1, nullptr);
        text = log.text();
    }
    EXPECT_NE(text.find("list_del corruption"), std::string::npos) << text;
    EXPECT_EQ(orvek::current->state, orvek::TASK_RUNNING);
    // finish_wait decides by this test whether there is anything to unlink. If the entry kept its
    // old links, the same corruption would be reported a second time.
    EXPECT_TRUE(orvek::list_empty(&e.link));
    // finish_wait finds nothing to unlink and reports nothing more.
    {
        libtest::log_capture log;
        orvek::finish_wait(&head, &e);
        EXPECT_EQ(log.text().find("corruption"), std::string::npos) << log.text();
    }
    // The refused unlink left the head's own links untouched, so they still lead to `e` and
    // `stray`. The head is made a valid empty list again before those locals go away.
    orvek::INIT_LIST_HEAD(&head.entries);
}

class WaitTest : public SleepTest {};

TEST_F(WaitTest, PrepareToWaitEventChecksSignalsByState)
{
    // These start at 1, a value none of the checks expect, so a body that never ran would fail the
    // test.
    long killable = 1, uninterruptible = 1, interruptible_nonfatal = 1;
    bool unlinked = false;
    spawn([&] {
        orvek::task_struct* self = orvek::current;
        orvek::waitqueue_head head;
        orvek::init_waitqueue_head(&head);
        orvek::wait_entry e;
        orvek::init_wait_entry(&e, 0);
        send_signal(self, true);
        // With a fatal signal pending the call returns the error and leaves the entry off the
        // queue, so the caller can return without sleeping.
        killable = orvek::prepare_to_wait_event(&head, &e, orvek::TASK_KILLABLE);
        // Read at once, because the next call links the entry again and changes the task's state.
        unlinked = !orvek::waitqueue_active(&head) && self->state == orvek::TASK_RUNNING;
        // The same fatal signal is still pending here, but an uninterruptible sleep does not look
        // at signals, so the entry is queued and 0 comes back.
        uninterruptible = orvek::prepare_to_wait_event(&head, &e, orvek::TASK_UNINTERRUPTIBLE);
        orvek::finish_wait(&head, &e);
        clear_signal(self);
        // Only the pending flag is raised, with no fatal signal behind it.
        orvek::fetch_or(&self->ti.flags, orvek::TIF_SIGPENDING);
        interruptible_nonfatal = orvek::prepare_to_wait_event(&head, &e, orvek::TASK_KILLABLE);
        orvek::finish_wait(&head, &e);
        clear_signal(self);
    });
    run_until_idle();
    EXPECT_EQ(killable, -512);
    EXPECT_TRUE(unlinked);
    EXPECT_EQ(uninterruptible, 0);
    EXPECT_EQ(interruptible_nonfatal, 0);  // a killable sleep ignores other signals
}

TEST_F(WaitTest, WaitEventTimeoutReturnsTheTimeLeftOrZero)
{
    orvek::waitqueue_head head;
    orvek::init_waitqueue_head(&head);
    bool cond = false;
    long woken = -1, timed_out = -1;
    unsigned long start = orvek::jiffies, timed_out_at = 0;
    spawn([&] { woken = wait_event_timeout(head, cond, 10); });
    // The condition is constantly false, so only the timer can end this wait. The wake-up at tick
    // 3 merely makes the task check again and go back to sleep for the time it has left.
    spawn([&] {
        timed_out = wait_event_timeout(head, false, 5);
        timed_out_at = orvek::jiffies;
    });
    run_ticks(3);
    cond = true;
    orvek::wake_up(&head);
    run_ticks(5);
    // The waiter had 10 ticks and was woken after 3, so 7 are left.
    EXPECT_EQ(woken, 7);
    EXPECT_EQ(timed_out, 0);
    // The timer wheel runs a timer at the tick after the one it falls due at.
    EXPECT_EQ(timed_out_at - start, 6u);
    // A condition already true returns the whole time-out (1 for 0).
    EXPECT_EQ(wait_event_timeout(head, true, 9), 9);
    // 0 is kept for a time-out with the condition still false, so a condition that holds reports
    // at least 1.
    EXPECT_EQ(wait_event_timeout(head, true, 0), 1);
}

TEST_F(WaitTest, SignalInterruptsWaitEventInterruptible)
{
    orvek::waitqueue_head head;
    orvek::init_waitqueue_head(&head);
    int interrupted = 1, uninterrupted = 1, killed = 1;
    long timed = 1;
    bool cond = false;
    orvek::task_struct* a = spawn([&] {
        interrupted = wait_event_interruptible(head, cond);
        clear_signal(orvek::current);
    });
    orvek::task_struct* b = spawn([&] {
        timed = wait_event_interruptible_timeout(head, cond, 100);
        clear_signal(orvek::current);
    });
    orvek::task_struct* c = spawn([&] {
        uninterrupted = wait_event_killable(head, cond);
        clear_signal(orvek::current);
    });
    // All three tasks must be asleep on the queue before the signals go out; otherwise the test
    // would cover a signal found on entry instead of one that ends a sleep.
    run_until_idle();
    send_signal(a);
    send_signal(b);
    send_signal(c);  // not fatal: the killable sleeper stays
    run_until_idle();
    EXPECT_EQ(interrupted, -512);
    EXPECT_EQ(timed, -512);
    EXPECT_EQ(c->state, orvek::TASK_KILLABLE);
    EXPECT_TRUE(orvek::waitqueue_active(&head));
    send_signal(c, true);
    run_until_idle();
    // `uninterrupted` holds the result of the killable wait and keeps its initial 1 until the
    // fatal signal ends that wait.
    killed = uninterrupted;
    EXPECT_EQ(killed, -512);
    EXPECT_FALSE(orvek::waitqueue_active(&head));
}

TEST_F(WaitTest, ExclusiveWaitersAreWokenOneAtATime)
{
    orvek::waitqueue_head head;
    orvek::init_waitqueue_head(&head);
    int tokens = 0, woken = 0;
    for (int i = 0; i < 3; ++i) {
        spawn([&] {
            // Being exclusive, one waiter uses the whole budget of a plain wake_up. The condition
            // is checked again after each wake-up, so the body runs only while a token is there to
            // take.
            wait_event_interruptible_exclusive(head, tokens > 0);
            --tokens;
            ++woken;
        });
    }
    run_until_idle();
    tokens = 1;
    orvek::wake_up(&head);
    run_until_idle();
    EXPECT_EQ(woken, 1);
    tokens = 2;
    // Two waiters are left and two tokens are ready. A plain wake_up would wake only one of them
    // and leave `woken` at 2.
    orvek::wake_up_all(&head);
    run_until_idle();
    EXPECT_EQ(woken, 3);
}

TEST_F(WaitTest, WaitWokenDoesNotLoseAWakeUpBeforeIt)
{
    orvek::waitqueue_head head;
    orvek::init_waitqueue_head(&head);
    long left = 0;
    spawn([&] {
        orvek::wait_entry e;
        orvek::init_wait_entry(&e, 0);
        // This wake function records the wake-up in the entry's flags as WAIT_WOKEN, so it is not
        // lost when the task is still running. It is set before the entry is queued, because a
        // wake-up may come as soon as the entry is linked.
        e.wake_fn = orvek::woken_wake_function;
        orvek::add_wait_queue(&head, &e);
        orvek::wake_up(&head);  // arrives before the sleep
        // The flag is already set, so the call does not sleep and the full 50 ticks come back. It
        // also clears the flag, ready for the next round of a wait loop.
        left = orvek::wait_woken(&e, orvek::TASK_UNINTERRUPTIBLE, 50);
        EXPECT_FALSE(e.flags & orvek::WAIT_WOKEN);
        orvek::remove_wait_queue(&head, &e);
    });
    run_until_idle();
    EXPECT_EQ(left, 50);
}

TEST_F(WaitTest, LockedWaitSleepsWithTheQueueLockReleased)
{
    orvek::waitqueue_head head;
    orvek::init_waitqueue_head(&head);
    bool cond = false;
    int ret = 1, interrupted = 1, preempt_after = -1;
    spawn([&] {
        orvek::spin_lock_irq(&head.lock);
        // The lock must be held on entry. The wait drops it for each sleep and takes it again
        // before checking the condition or returning, so the caller unlocks exactly once in either
        // outcome.
        ret = wait_event_interruptible_locked_irq(head, cond);
        preempt_after = orvek::preempt_count();
        orvek::spin_unlock_irq(&head.lock);
    });
    orvek::task_struct* s = spawn([&] {
        orvek::spin_lock_irq(&head.lock);
        // With a condition that is constantly false, only the signal can end this wait, and the
        // error return must still leave the lock held for the unlock below.
        interrupted = wait_event_interruptible_exclusive_locked_irq(head, false);
        orvek::spin_unlock_irq(&head.lock);
        clear_signal(orvek::current);
    });
    run_until_idle();
    send_signal(s);
    run_until_idle();
    EXPECT_EQ(interrupted, -512);
    // The lock can be taken here only because the sleeper gave it up. wake_up_locked relies on its
    // caller holding it, and changing `cond` under the same lock keeps the change and the wake-up
    // together.
    orvek::spin_lock_irq(&head.lock);
    cond = true;
    orvek::wake_up_locked(&head);
    orvek::spin_unlock_irq(&head.lock);
    run_until_idle();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(preempt_after, 1) << "the caller's lock is held again";
    EXPECT_FALSE(orvek::waitqueue_active(&head));
}

// ---- Bit and variable waits -------------------------------------------------

TEST_F(WaitTest, BitWaiterWakesWhenItsBitClears)
{
    // The bit number counts across the array. With a 32-bit unsigned long, 35 / 32 = 1 picks the
    // second word and 35 % 32 = 3 picks the bit within it.
    unsigned long words[2] = {0, 1ul << 3};  // bit 35
    int ret = -1;
    spawn([&] { ret = orvek::wait_on_bit(words, 35, orvek::TASK_UNINTERRUPTIBLE); });
    run_until_idle();
    orvek::wake_up_bit(words, 35);  // still set: the waiter stays
    run_until_idle();
    EXPECT_EQ(ret, -1);
    // The bit has to be clear before the wake-up is sent, because a waiter whose bit is still set
    // is left asleep, as the step above shows.
    orvek::fetch_andnot(&words[1], 1ul << 3);
    orvek::wake_up_bit(words, 35);
    run_until_idle();
    EXPECT_EQ(ret, 0);
}

TEST_F(WaitTest, CollidingWordsShareAHeadButNotTheirWakeUps)
{
    // Two words whose bit-0 hashes pick the same head.
    static unsigned long pool[4096];
    unsigned long* a = &pool[0];
    unsigned long* b = nullptr;
    for (unsigned long& w : pool) {
        if (&w != a && orvek::bit_waitqueue(&w, 0) == orvek::bit_waitqueue(a, 0)) {
            b = &w;
            break;
        }
    }
    // Finding a collision depends on how the addresses hash, so the test stops here rather than go
    // on with a null pointer.
    ASSERT_NE(b, nullptr);
    *a = *b = 1;
    bool a_done = false, b_done = false;
    spawn([&] { orvek::wait_on_bit(a, 0, orvek::TASK_UNINTERRUPTIBLE); a_done = true; });
    spawn([&] { orvek::wait_on_bit(b, 0, orvek::TASK_UNINTERRUPTIBLE); b_done = true; });
    run_until_idle();
    *a = *b = 0;
    // Both bits are already clear, so `b` stays asleep only because the wake-up's key names a
    // different word.
    orvek::wake_up_bit(a, 0);
    run_until_idle();
    EXPECT_TRUE(a_done);
    EXPECT_FALSE(b_done);
    orvek::wake_up_bit(b, 0);
    run_until_idle();
    EXPECT_TRUE(b_done);
}

TEST_F(WaitTest, VariableWakeUpDoesNotWakeABitWaiterOnTheSameAddress)
{
    unsigned long word = 1;
    int value = 0;
    bool bit_done = false, var_done = false;
    orvek::waitqueue_head* shared = orvek::__var_waitqueue(&word);
    // A waiter for bit 0 of the variable's address, on the variable's head.
    spawn([&] {
        orvek::bit_wait_entry e;
        // The entry is set up for a variable and then turned into one for bit 0 by replacing its
        // key's bit and its wake function. The address in the key stays that of `word`, so the two
        // waiters differ only in the kind of wait.
        orvek::init_wait_var_entry(&e, &word, 0);
        e.key.bit = 0;
        e.entry.wake_fn = orvek::wake_bit_function;
        // The head is passed in directly, since wait_on_bit would choose one by hashing the word
        // and bit, and that need not be the variable's head.
        orvek::__wait_on_bit(shared, &e, orvek::bit_wait, orvek::TASK_UNINTERRUPTIBLE);
        bit_done = true;
    });
    spawn([&] { wait_var_event(&word, value == 1); var_done = true; });
    run_until_idle();
    // With the bit already clear, nothing but the key keeps the bit waiter asleep through
    // wake_up_var.
    word = 0;
    value = 1;
    orvek::wake_up_var(&word);
    run_until_idle();
    EXPECT_TRUE(var_done);
    EXPECT_FALSE(bit_done);
    orvek::__wake_up_bit(shared, &word, 0);
    run_until_idle();
    EXPECT_TRUE(bit_done);
}

TEST_F(WaitTest, TimedBitWaitGivesUpWithEagain)
{
    // The key holds an absolute deadline in jiffies. It is reached already, so the call fails at
    // once without sleeping.
    orvek::bit_wait_key key = {.word = nullptr, .bit = 0, .timeout = orvek::jiffies};
    EXPECT_EQ(orvek::bit_wait_timeout(&key, orvek::TASK_UNINTERRUPTIBLE), -EAGAIN);
    unsigned long word = 1;
    int ret = 1;
    unsigned long start = orvek::jiffies, end = 0;
    spawn([&] {
        // Here the 4 is relative. The deadline is start + 4, the timer runs at start + 5, and the
        // action then finds the deadline passed and gives up with the bit still set.
        ret = orvek::wait_on_bit_timeout(&word, 0, orvek::TASK_UNINTERRUPTIBLE, 4);
        end = orvek::jiffies;
    });
    run_ticks(6);
    EXPECT_EQ(ret, -EAGAIN);
    EXPECT_EQ(end - start, 5u) << "one sleep to the tick after the time-out, then the check";
}

TEST_F(WaitTest, BitLockIsTakenEvenWhenTheActionFailsAfterTheBitFreed)
{
    unsigned long word = 1;
    int ret = 1;
    // The action frees the bit and then fails.
    auto action = [](orvek::bit_wait_key* key, int) -> int {
        *static_cast<unsigned long*>(key->word) = 0;
        return -EINTR;
    };
    // The bit is set at first, so the locker queues itself and calls the action, which clears the
    // word and returns an error. The locker tries the bit once more before giving up, gets it, and
    // so returns 0 with the word back at 1.
    spawn([&] { ret = orvek::out_of_line_wait_on_bit_lock(&word, 0, action, orvek::TASK_UNINTERRUPTIBLE); });
    run_until_idle();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(word, 1u);
    EXPECT_FALSE(orvek::waitqueue_active(orvek::bit_waitqueue(&word, 0)));
}

TEST_F(WaitTest, BitLockersWaitExclusively)
{
    unsigned long word = 1;
    int owners = 0;
    for (int i = 0; i < 2; ++i)
        spawn([&] {
            // Returning means this task has set the bit itself. Nothing in the body clears it, so
            // the second locker goes on waiting until the test frees the bit again.
            orvek::wait_on_bit_lock(&word, 0, orvek::TASK_UNINTERRUPTIBLE);
            ++owners;
        });
    run_until_idle();
    word = 0;
    orvek::wake_up_bit(&word, 0);
    run_until_idle();
    EXPECT_EQ(owners, 1);
    // The word is 1 again because the first locker took the bit, not because the test's store was
    // lost.
    EXPECT_EQ(word, 1u);
    word = 0;
    orvek::wake_up_bit(&word, 0);
    run_until_idle();
    EXPECT_EQ(owners, 2);
}

}  // namespace
