// Reference counts: saturation reports and the value left behind, the RCU-safe
// counter's zones, lock-guarded counts and 64-bit atomics.
#include <string>

#include <gtest/gtest.h>

#include <orvek/atomic64.h>
#include <orvek/console.h>
#include <orvek/irqflags.h>
#include <orvek/lockref.h>
#include <orvek/mutex.h>
#include <orvek/rcuref.h>
#include <orvek/refcount.h>

namespace {

// Checks reference counters, the lock-guarded count and 64-bit atomics by comparing both what each
// call returns and what it leaves behind. Console output goes through capture into log_text, where
// the fixture counts report texts. The console is registered once for the suite and the log is
// cleared before each test, so a test sees the reports made during its own run. The atomic tests
// read no log and use no fixture.
std::string log_text;
void capture(orvek::console*, const char* text, unsigned len) { log_text.append(text, len); }

class Refcount : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Static storage keeps the console alive after this function returns, as nothing here
        // unregisters it and later tests still rely on its output.
        static orvek::console con = {"capture", capture, 0, 0, nullptr};
        orvek::register_console(&con);
    }
    void SetUp() override { log_text.clear(); }
    static int reports(const std::string& text)
    {
        int n = 0;
        for (size_t p = log_text.find(text); p != std::string::npos; p = log_text.find(text, p + 1))
            n++;
        return n;
    }
    static int value(const orvek::refcount_t& r) { return static_cast<int>(orvek::refcount_read(&r)); }
};

// As an int this is -1073741824, halfway between the most negative value and 0, so 2^30 further
// changes in one direction are needed to leave the negative range.
constexpr int SATURATED = static_cast<int>(0xc0000000u);
const std::string SATURATED_TEXT = "refcount_t: saturated; leaking memory.\n";
const std::string ADD_ON_ZERO_TEXT = "refcount_t: addition on 0; use-after-free.\n";
const std::string UNDERFLOW_TEXT = "refcount_t: underflow; use-after-free.\n";
const std::string DEC_LEAK_TEXT = "refcount_t: decrement hit 0; leaking memory.\n";

TEST_F(Refcount, NormalUseReachesZeroOnceWithoutReports)
{
    orvek::refcount_t r = REFCOUNT_INIT(1);
    orvek::refcount_inc(&r);
    EXPECT_TRUE(orvek::refcount_inc_not_zero(&r));
    EXPECT_EQ(value(r), 3);
    orvek::refcount_dec(&r);
    EXPECT_FALSE(orvek::refcount_dec_and_test(&r));
    EXPECT_TRUE(orvek::refcount_dec_and_test(&r));
    EXPECT_FALSE(orvek::refcount_inc_not_zero(&r));
    EXPECT_EQ(value(r), 0);
    EXPECT_EQ(log_text, "");
}

// The once-only flags are process-wide, so the reports are checked in one
// sequence: each kind reports the first time only.
TEST_F(Refcount, EachMisuseSaturatesAndReportsOncePerKind)
{
    // The first report of each kind has to fall inside this test. If something earlier in the same
    // process had triggered one, its count here would be 0.
    orvek::refcount_t r = REFCOUNT_INIT(0);
    orvek::refcount_inc(&r);
    EXPECT_EQ(value(r), SATURATED);
    EXPECT_EQ(reports(ADD_ON_ZERO_TEXT), 1);
    orvek::refcount_t other = REFCOUNT_INIT(0);
    orvek::refcount_inc(&other);
    EXPECT_EQ(value(other), SATURATED);
    EXPECT_EQ(reports(ADD_ON_ZERO_TEXT), 1) << "a second addition on 0 reports nothing";

    orvek::refcount_t big = REFCOUNT_INIT(0x7fffffff);
    orvek::refcount_inc(&big);
    EXPECT_EQ(value(big), SATURATED);
    EXPECT_EQ(reports(SATURATED_TEXT), 1);

    // Decrements of a saturated count never reach 0.
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(orvek::refcount_dec_and_test(&big));
    EXPECT_EQ(value(big), SATURATED);
    EXPECT_EQ(reports(UNDERFLOW_TEXT), 1);

    orvek::refcount_t one = REFCOUNT_INIT(1);
    // A plain decrement returns nothing that could tell the caller the count reached 0, so it
    // saturates and reports instead of leaving 0.
    orvek::refcount_dec(&one);
    EXPECT_EQ(value(one), SATURATED);
    EXPECT_EQ(reports(DEC_LEAK_TEXT), 1);

    // The not-zero increment has its own flag, separate from the overflow one.
    orvek::refcount_t top = REFCOUNT_INIT(0x7fffffff);
    EXPECT_TRUE(orvek::refcount_inc_not_zero(&top));
    EXPECT_EQ(value(top), SATURATED);
    // The log is not cleared within a test, so this total includes the report from big above.
    EXPECT_EQ(reports(SATURATED_TEXT), 2);
    EXPECT_NE(log_text.find("WARNING:"), std::string::npos);
}

TEST_F(Refcount, DecNotOneAndDecIfOne)
{
    orvek::refcount_t r = REFCOUNT_INIT(1);
    EXPECT_FALSE(orvek::refcount_dec_not_one(&r));
    EXPECT_EQ(value(r), 1);
    orvek::refcount_set(&r, SATURATED);
    // A saturated count gives true but does not move, so repeated calls cannot bring it down to 1.
    EXPECT_TRUE(orvek::refcount_dec_not_one(&r));
    EXPECT_EQ(value(r), SATURATED);
    orvek::refcount_set(&r, 5);
    EXPECT_TRUE(orvek::refcount_dec_not_one(&r));
    EXPECT_EQ(value(r), 4);
    EXPECT_FALSE(orvek::refcount_dec_if_one(&r));
    orvek::refcount_set(&r, 1);
    EXPECT_TRUE(orvek::refcount_dec_if_one(&r));
    EXPECT_EQ(value(r), 0);
}

TEST_F(Refcount, DecAndMutexLockHoldsTheLockOnlyAtZero)
{
    orvek::mutex m;
    orvek::mutex_init(&m);
    orvek::refcount_t r = REFCOUNT_INIT(2);
    // Going from 2 to 1 returns false without the mutex. Going from 1 to 0 returns true with it
    // held, and the caller must unlock it.
    EXPECT_FALSE(orvek::refcount_dec_and_mutex_lock(&r, &m));
    EXPECT_FALSE(orvek::mutex_is_locked(&m));
    EXPECT_EQ(value(r), 1);
    EXPECT_TRUE(orvek::refcount_dec_and_mutex_lock(&r, &m));
    EXPECT_TRUE(orvek::mutex_is_locked(&m));
    EXPECT_EQ(value(r), 0);
    orvek::mutex_unlock(&m);

    orvek::spinlock_t lock;
    unsigned long flags = 0;
    orvek::refcount_set(&r, 1);
    EXPECT_TRUE(orvek::refcount_dec_and_lock_irqsave(&r, &lock, &flags));
    orvek::spin_unlock_irqrestore(&lock, flags);
}

TEST_F(Refcount, RcurefLastPutKillsAndLaterGetsFail)
{
    orvek::rcuref_t ref;
    orvek::rcuref_init(&ref, 1);
    EXPECT_TRUE(orvek::rcuref_get(&ref));
    EXPECT_FALSE(orvek::rcuref_put(&ref));
    EXPECT_TRUE(orvek::rcuref_put(&ref));
    EXPECT_EQ(static_cast<unsigned>(orvek::atomic_read(&ref.refcnt)), orvek::RCUREF_DEAD);
    EXPECT_FALSE(orvek::rcuref_get(&ref));
    EXPECT_EQ(static_cast<unsigned>(orvek::atomic_read(&ref.refcnt)), orvek::RCUREF_DEAD);

    // Stored in the counter, -1 has the bit pattern 0xFFFFFFFF, so the count handed to the slow
    // path matches what the counter holds, and the call reports the last reference.
    orvek::atomic_set(&ref.refcnt, -1);
    EXPECT_TRUE(orvek::rcuref_put_slowpath(&ref, 0xFFFFFFFFu));
    EXPECT_EQ(static_cast<unsigned>(orvek::atomic_read(&ref.refcnt)), 0xE0000000u);

    // An overflowed counter is pinned at the saturation mark; gets still succeed.
    orvek::atomic_set(&ref.refcnt, 0x7fffffff);
    EXPECT_TRUE(orvek::rcuref_get(&ref));
    EXPECT_EQ(static_cast<unsigned>(orvek::atomic_read(&ref.refcnt)), orvek::RCUREF_SATURATED);
    EXPECT_NE(log_text.find("rcuref saturated - leaking memory"), std::string::npos);
}

TEST_F(Refcount, LockrefRules)
{
    orvek::lockref l{{}, 1};
    orvek::lockref_get(&l);
    EXPECT_EQ(l.count, 2);
    EXPECT_TRUE(orvek::lockref_put_not_zero(&l));
    EXPECT_FALSE(orvek::lockref_put_not_zero(&l));
    EXPECT_EQ(l.count, 1);
    EXPECT_FALSE(orvek::lockref_put_or_lock(&l));  // returns with the lock taken
    orvek::spin_unlock(&l.lock);
    EXPECT_EQ(orvek::lockref_put_return(&l), -1);
    orvek::lockref_mark_dead(&l);
    // The dead mark is negative, and both conditional gets refuse it: being different from zero is
    // not enough for lockref_get_not_zero.
    EXPECT_EQ(l.count, -128);
    EXPECT_FALSE(orvek::lockref_get_not_dead(&l));
    EXPECT_FALSE(orvek::lockref_get_not_zero(&l));
}

TEST(Atomic64, WholeValueOperations)
{
    orvek::atomic64_t v = ATOMIC64_INIT(0);
    // The result is the old value minus one even when nothing is stored: 0 gives -1 and stays 0,
    // while the 7 further down gives 6 and becomes 6.
    EXPECT_EQ(orvek::generic_atomic64_dec_if_positive(&v), -1);
    EXPECT_EQ(orvek::atomic64_read(&v), 0);
    orvek::atomic64_set(&v, 0xffffffffll);
    EXPECT_EQ(orvek::atomic64_inc_return(&v), 0x100000000ll) << "carry into the high word";
    // The comparison covers both words.
    EXPECT_EQ(orvek::generic_atomic64_cmpxchg(&v, 0, 5), 0x100000000ll);
    EXPECT_EQ(orvek::atomic64_read(&v), 0x100000000ll);
    EXPECT_EQ(orvek::generic_atomic64_cmpxchg(&v, 0x100000000ll, 5), 0x100000000ll);
    EXPECT_EQ(orvek::atomic64_read(&v), 5);
    EXPECT_EQ(orvek::generic_atomic64_fetch_add_unless(&v, 3, 5), 5);
    EXPECT_EQ(orvek::atomic64_read(&v), 5);
    EXPECT_EQ(orvek::generic_atomic64_fetch_add_unless(&v, 3, 0), 5);
    // The fetch forms return the value before the change: 8 becomes 0xf8, the and leaves 0x18, the
    // xor leaves 0, and the subtraction, which returns the new value, gives -1.
    EXPECT_EQ(orvek::generic_atomic64_fetch_or(0xf0, &v), 8);
    EXPECT_EQ(orvek::generic_atomic64_fetch_and(0x18, &v), 0xf8);
    EXPECT_EQ(orvek::generic_atomic64_fetch_xor(0x18, &v), 0x18);
    EXPECT_EQ(orvek::generic_atomic64_sub_return(1, &v), -1);
    EXPECT_EQ(orvek::generic_atomic64_xchg(&v, 7), -1);
    EXPECT_EQ(orvek::generic_atomic64_dec_if_positive(&v), 6);
    EXPECT_EQ(orvek::atomic64_read(&v), 6);
}

// The inline add and subtract give the generic forms' results: carries and
// borrows between the words, wrapping at both ends, interrupts as they were.
TEST(Atomic64, InlineAddSubMatchGeneric)
{
    struct step {
        orvek::s64 start;
        orvek::s64 delta;
    };
    constexpr orvek::s64 max = 0x7fffffffffffffffll;
    // The last row combines a carry with a high-word addend: the low words sum to 0x1edcba986, so
    // the high word becomes 0x12345678 + 1 + 1 = 0x1234567a.
    const step steps[] = {
        {0, 1},
        {0xffffffffll, 1},            // carry into the high word
        {0x100000000ll, -1},          // borrow from it
        {-1, 1},                      // to zero
        {max, 1},                     // wraps to the most negative
        {-max - 1, -1},               // and back
        {0x12345678ffffffffll, 0x00000001edcba987ll},
    };
    for (const step& s : steps) {
        orvek::atomic64_t inl = ATOMIC64_INIT(s.start), gen = ATOMIC64_INIT(s.start);
        orvek::atomic64_add(s.delta, &inl);
        orvek::generic_atomic64_add(s.delta, &gen);
        // The two forms are compared with each other, since a plain s.start + s.delta would be
        // signed overflow, which is undefined, in the rows that wrap.
        EXPECT_EQ(inl.counter, gen.counter) << "add " << s.delta << " to " << s.start;
        orvek::atomic64_sub(s.delta, &inl);
        orvek::generic_atomic64_sub(s.delta, &gen);
        EXPECT_EQ(inl.counter, s.start) << "sub " << s.delta;
        EXPECT_EQ(gen.counter, s.start);
    }
    orvek::atomic64_t v = ATOMIC64_INIT(0);
    // The saved flags are restored at the end, so the forced enable in between does not change the
    // interrupt state the test was entered with.
    unsigned long flags = orvek::local_irq_save();
    orvek::atomic64_inc(&v);
    EXPECT_TRUE(orvek::irqs_disabled()) << "interrupts stay off when they were off";
    orvek::local_irq_enable();
    orvek::atomic64_dec(&v);
    EXPECT_FALSE(orvek::irqs_disabled()) << "and on when they were on";
    orvek::local_irq_restore(flags);
    EXPECT_EQ(orvek::atomic64_read(&v), 0);
}

}  // namespace
