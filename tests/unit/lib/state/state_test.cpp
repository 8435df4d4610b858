// Run-once guards, error sequences, rate limits and the small state helpers.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <orvek/dec_and_lock.h>
#include <orvek/errseq.h>
#include <orvek/group_cpus.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/once.h>
#include <orvek/ratelimit.h>
#include <orvek/slab.h>
#include <orvek/string_helpers.h>
#include <orvek/workqueue.h>

#include "../workqueue_boot.h"
#include "support/own_process.h"

#include "../test_support.h"

namespace {

// Takes each helper through its states by hand: a case builds the state, calls the helper, and
// compares the return value and often what is left in the state afterwards. Time passes only when
// the rate-limit case moves the global jiffies itself, and log output is read back through a
// capture object. The once case counts its runs in the file-wide once_runs, which nothing resets.
// Arrays handed back by a helper belong to the case, which releases them with kfree.
TEST(Errseq, SetCheckAdvance)
{
    orvek::errseq_t e = 0;
    EXPECT_EQ(orvek::errseq_sample(&e), 0u);
    orvek::errseq_t since = orvek::errseq_sample(&e);
    orvek::errseq_set(&e, -EIO);
    orvek::errseq_set(&e, -ENOSPC);
    EXPECT_EQ(e, orvek::errseq_t(ENOSPC));  // counter unchanged, second errno kept
    // The sample was taken at 0, before both errors, so the change shows up as the latest errno. A
    // plain check marks nothing as seen; the advancing check below sets ERRSEQ_SEEN and moves
    // since forward, which is why the same error is reported only once.
    EXPECT_EQ(orvek::errseq_check(&e, since), -ENOSPC);
    EXPECT_EQ(orvek::errseq_check_and_advance(&e, &since), -ENOSPC);
    EXPECT_EQ(e, orvek::errseq_t(ENOSPC) | orvek::ERRSEQ_SEEN);
    EXPECT_EQ(orvek::errseq_check_and_advance(&e, &since), 0);
    EXPECT_EQ(orvek::errseq_check(&e, since), 0);

    orvek::errseq_set(&e, -EIO);  // after a check: a new sequence number
    // Because the previous value had been seen, the counter steps by one ERRSEQ_CTR_INC and the
    // seen bit is cleared; without the step, a repeat of the same errno could look like no change.
    EXPECT_EQ(e, orvek::ERRSEQ_CTR_INC | orvek::errseq_t(EIO));
    EXPECT_EQ(orvek::errseq_check_and_advance(&e, &since), -EIO);

    orvek::errseq_t sampled = orvek::errseq_sample(&e);
    EXPECT_EQ(sampled, e);
}

TEST(Errseq, RejectsOutOfRangeErrors)
{
    libtest::log_capture log;
    orvek::errseq_t e = 5;
    // A refused error returns the current value and leaves it alone, so 5 survives both calls.
    // Zero is no error, and -5000 lies beyond the accepted errno range.
    EXPECT_EQ(orvek::errseq_set(&e, 0), 5u);
    EXPECT_EQ(orvek::errseq_set(&e, -5000), 5u);
    EXPECT_EQ(e, 5u);
    EXPECT_NE(log.text().find("err = 0\n"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("err = -5000\n"), std::string::npos);
}

TEST(Ratelimit, IntervalBurstAndReport)
{
    libtest::log_capture log;
    orvek::jiffies = 1000;
    // An interval of 0 switches limiting off, so even a burst of 0 lets calls pass. With a real
    // interval, as in the next state, a burst of 0 refuses calls and counts them in missed.
    orvek::ratelimit off = {.interval = 0, .burst = 0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(orvek::___ratelimit(&off, "f"), 1);

    orvek::ratelimit none = {.interval = 500, .burst = 0};
    EXPECT_EQ(orvek::___ratelimit(&none, "f"), 0);
    EXPECT_EQ(orvek::___ratelimit(&none, "f"), 0);
    EXPECT_EQ(none.missed, 2);

    orvek::ratelimit rs = {.interval = 500, .burst = 10};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(orvek::___ratelimit(&rs, "my_func"), 1) << i;
    EXPECT_EQ(orvek::___ratelimit(&rs, "my_func"), 0);
    EXPECT_EQ(orvek::___ratelimit(&rs, "my_func"), 0);
    // Suppressed calls print nothing while their window lasts; the count comes out only when a
    // later call opens a new window. The window began at 1000 with length 500, so 1501 is past its
    // end.
    EXPECT_EQ(log.text(), "");
    // The suppressed count is printed deferred: not from a caller that has
    // interrupts masked, but once they are taken again.
    orvek::setup_log_buf(0);
    orvek::jiffies = 1000 + 501;
    unsigned long flags = orvek::local_irq_save();
    EXPECT_EQ(orvek::___ratelimit(&rs, "my_func"), 1);
    EXPECT_EQ(log.text(), "");
    orvek::local_irq_enable();
    orvek::local_irq_restore(flags);
    EXPECT_EQ(log.text(), "my_func: 2 callbacks suppressed\n");

    orvek::ratelimit quiet = {.interval = 10, .burst = 1, .flags = orvek::ratelimit_report_at_exit};
    orvek::___ratelimit(&quiet, "q");
    orvek::___ratelimit(&quiet, "q");
    orvek::jiffies_64 += 100;
    orvek::___ratelimit(&quiet, "q");
    // The third call comes 100 ticks later, well past the interval of 10, where the count would
    // otherwise be printed and reset. The flag keeps it in missed for the owner to report.
    EXPECT_EQ(quiet.missed, 1);
    EXPECT_EQ(log.text().find("q:"), std::string::npos);
}

// The two sites add different amounts, so the total tells which of them ran: 2 after the first, 2
// + 10 = 12 after both.
int once_runs;
void init_once(int add) { once_runs += add; }
bool once_site() { return DO_ONCE(init_once, 2); }
bool once_sleepable_site() { return DO_ONCE_SLEEPABLE(init_once, 10); }

// The sites run once in a boot, and the case boots the board to the
// workqueues, which the task-list cases of this program would then disturb:
// it runs in a process of its own.
TEST(Once, RunsExactlyOnce)
{
    if (test_support::ran_in_own_process())
        return;
    wq_boot::boot_to_workqueues();
    EXPECT_TRUE(once_site());
    // This call comes before the queued work has run, so the done flag has to stop it; the call
    // after run_queued_work meets the switched key instead.
    EXPECT_FALSE(once_site());
    wq_boot::run_queued_work();  // the key is switched off
    EXPECT_FALSE(once_site());
    EXPECT_EQ(once_runs, 2);
    EXPECT_TRUE(once_sleepable_site());
    EXPECT_FALSE(once_sleepable_site());
    wq_boot::run_queued_work();
    EXPECT_EQ(once_runs, 12);

    bool done = true;
    unsigned long flags;
    EXPECT_FALSE(orvek::__do_once_start(&done, &flags));  // the done flag alone guards
}

TEST(DecAndLock, OnlyTheLastReference)
{
    orvek::spinlock_t lock;
    orvek::atomic_t c = {3};
    // The lock is taken only when the count reaches zero. Here 3 drops to 2, the result is false
    // and there is nothing to unlock; a true result leaves the caller holding the lock.
    EXPECT_FALSE(orvek::_atomic_dec_and_lock(&c, &lock));
    EXPECT_EQ(orvek::atomic_read(&c), 2);
    orvek::atomic_t one = {1};
    EXPECT_TRUE(orvek::_atomic_dec_and_lock(&one, &lock));
    EXPECT_EQ(orvek::atomic_read(&one), 0);
    orvek::spin_unlock(&lock);

    // The count starts at 1, whatever the variable is called, so this decrement also reaches zero
    // and returns with the lock held and interrupts off.
    orvek::atomic_t two = {1};
    unsigned long flags;
    EXPECT_TRUE(orvek::_atomic_dec_and_lock_irqsave(&two, &lock, &flags));
    EXPECT_TRUE(orvek::irqs_disabled());
    orvek::spin_unlock_irqrestore(&lock, flags);
}

TEST(Memcat, Arrays)
{
    void* empty[] = {nullptr};
    void** r = orvek::__memcat_p(empty, empty);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], nullptr);
    orvek::kfree(r);
    int x, y, z;
    void* a[] = {&x, &y, nullptr};
    void* b[] = {&z, nullptr};
    // The inputs end at their null pointers, and the result is a new array of 2 + 1 entries plus
    // one terminator. Freeing it leaves the pointed-to objects alone.
    r = orvek::__memcat_p(a, b);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], &x);
    EXPECT_EQ(r[1], &y);
    EXPECT_EQ(r[2], &z);
    EXPECT_EQ(r[3], nullptr);
    orvek::kfree(r);
}

TEST(GroupCpus, OneCpu)
{
    EXPECT_EQ(orvek::group_cpus_evenly(0), nullptr);
    orvek::cpumask* m = orvek::group_cpus_evenly(3);
    ASSERT_NE(m, nullptr);
    // One CPU cannot fill three groups: the first mask gets CPU 0 (bit 0, value 1) and the others
    // stay empty, but three masks are still returned.
    EXPECT_EQ(m[0].bits[0], 1ul);
    EXPECT_EQ(m[1].bits[0], 0ul);
    EXPECT_EQ(m[2].bits[0], 0ul);
    orvek::kfree(m);
    // With 4-byte masks this count needs 0x40000000 * 4 = 2^32 bytes, which wraps to 0 in a 32-bit
    // size, so the call has to fail rather than return a short array.
    EXPECT_EQ(orvek::group_cpus_evenly(0x40000000u), nullptr);
}

}  // namespace
