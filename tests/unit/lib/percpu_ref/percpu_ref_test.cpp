// Per-CPU reference counts: start counts, the kill with its grace period,
// the switch between modes, re-initialisation and exit.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/percpu-refcount.h>

namespace {

// Collects everything printed through the console that the fixture registers, so tests can search
// it for warnings. SetUp clears it, which keeps one test's output out of the next.
std::string log_text;
void capture(orvek::console*, const char* text, unsigned len) { log_text.append(text, len); }

// The callbacks receive nothing but the reference, so they report through file-level counters,
// which SetUp resets.
int released;
void on_release(orvek::percpu_ref*) { released++; }
int confirmed;
void on_confirm(orvek::percpu_ref*) { confirmed++; }

// Reads the shared atomic count alone. In per-CPU mode gets and puts do not show up in it, and
// after percpu_ref_exit data is null, so it must not be called then.
unsigned count_of(const orvek::percpu_ref& r) { return static_cast<unsigned>(orvek::atomic_read(&r.data->count)); }

class PercpuRef : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Static because the console stays registered after this function returns and is used by
        // the tests that follow. Registering once per suite also keeps each message from being
        // captured several times.
        static orvek::console con = {"capture", capture, 0, 0, nullptr};
        orvek::register_console(&con);
    }
    void SetUp() override
    {
        released = 0;
        confirmed = 0;
        log_text.clear();
    }
    // Waits for RCU callbacks that are still queued, so a late release or confirmation cannot be
    // counted in the next test.
    void TearDown() override { orvek::rcu_barrier(); }
};

TEST_F(PercpuRef, StartCounts)
{
    struct {
        // 0x80000001 is one initial reference plus the bias 0x80000000. The bias keeps the atomic
        // count away from zero while the real balance is spread over the per-CPU counters.
        unsigned flags, count;
        bool percpu;
    } const cases[] = {
        {0, 0x80000001u, true},
        {orvek::PERCPU_REF_INIT_ATOMIC, 1, false},
        {orvek::PERCPU_REF_INIT_DEAD, 0, false},
    };
    for (const auto& c : cases) {
        orvek::percpu_ref r;
        ASSERT_EQ(orvek::percpu_ref_init(&r, on_release, c.flags, orvek::GFP_KERNEL), 0);
        EXPECT_EQ(count_of(r), c.count) << "flags " << c.flags;
        unsigned long* pc;
        EXPECT_EQ(orvek::__ref_is_percpu(&r, &pc), c.percpu);
        EXPECT_EQ(r.data->allow_reinit, !c.percpu) << "atomic or dead starts may be re-initialised";
        orvek::percpu_ref_exit(&r);
    }
}

TEST_F(PercpuRef, KillReleasesOnceAfterTheGracePeriod)
{
    orvek::percpu_ref r;
    ASSERT_EQ(orvek::percpu_ref_init(&r, on_release, 0, orvek::GFP_KERNEL), 0);
    // The balance is 1 initial + 2 gets - 1 put = 2. The kill drops the initial reference, which
    // leaves the 1 expected after the grace period.
    orvek::percpu_ref_get(&r);
    orvek::percpu_ref_get(&r);
    orvek::percpu_ref_put(&r);
    EXPECT_FALSE(orvek::percpu_ref_is_zero(&r)) << "per-CPU mode is never zero";
    orvek::percpu_ref_kill_and_confirm(&r, on_confirm);
    EXPECT_TRUE(orvek::percpu_ref_is_dying(&r));
    // New live references are refused as soon as the kill returns, before the grace period has
    // ended and the counters are folded.
    EXPECT_FALSE(orvek::percpu_ref_tryget_live(&r));
    EXPECT_EQ(confirmed, 0) << "confirmed after the grace period";
    orvek::rcu_barrier();
    EXPECT_EQ(confirmed, 1);
    EXPECT_EQ(count_of(r), 1u) << "the get that is still held";
    EXPECT_EQ(released, 0);
    orvek::percpu_ref_put(&r);
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(orvek::percpu_ref_is_zero(&r));
    EXPECT_FALSE(orvek::percpu_ref_tryget(&r));
    orvek::percpu_ref_exit(&r);
    EXPECT_EQ(r.data, nullptr);
    EXPECT_TRUE(orvek::percpu_ref_is_zero(&r)) << "answered from the folded count";
    EXPECT_EQ(released, 1);
    EXPECT_EQ(log_text.find("WARNING"), std::string::npos);
}

TEST_F(PercpuRef, KillWithNoOtherUsersReachesZero)
{
    orvek::percpu_ref r;
    ASSERT_EQ(orvek::percpu_ref_init(&r, on_release, 0, orvek::GFP_KERNEL), 0);
    // The initial reference is the only one, so the kill takes the count to 0 and release runs
    // without a further put, once the per-CPU counts are folded in.
    orvek::percpu_ref_kill(&r);
    orvek::rcu_barrier();
    EXPECT_EQ(count_of(r), 0u);
    EXPECT_EQ(released, 1);
    orvek::percpu_ref_exit(&r);
}

TEST_F(PercpuRef, SecondKillWarnsOnce)
{
    orvek::percpu_ref r;
    ASSERT_EQ(orvek::percpu_ref_init(&r, on_release, 0, orvek::GFP_KERNEL), 0);
    // The two gets leave room for the surplus kills. After the first kill the count is 2; each
    // later kill still drops one reference although the warning appears once, so the third reaches
    // 0 and releases.
    orvek::percpu_ref_get(&r);
    orvek::percpu_ref_get(&r);
    orvek::percpu_ref_kill(&r);
    orvek::rcu_barrier();
    orvek::percpu_ref_kill(&r);
    orvek::percpu_ref_kill(&r);
    const std::string text = "percpu_ref_kill_and_confirm called more than once on ";
    auto first = log_text.find(text);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log_text.find(text, first + text.size()), std::string::npos) << "once only";
    EXPECT_EQ(released, 1);
    orvek::percpu_ref_exit(&r);
}

TEST_F(PercpuRef, SwitchingModesKeepsTheBalance)
{
    orvek::percpu_ref r;
    // ALLOW_REINIT keeps the per-CPU counter across the switch to atomic mode, which the switch
    // back and the re-initialisation below depend on.
    ASSERT_EQ(orvek::percpu_ref_init(&r, on_release, orvek::PERCPU_REF_ALLOW_REINIT, orvek::GFP_KERNEL), 0);
    for (int i = 0; i < 5; i++)
        orvek::percpu_ref_get(&r);
    // The sync form returns when the switch has finished: 1 initial + 5 gets = 6 with the bias
    // gone, and no confirmation is pending.
    orvek::percpu_ref_switch_to_atomic_sync(&r);
    EXPECT_EQ(count_of(r), 6u);
    EXPECT_EQ(r.data->confirm_switch, nullptr);
    // From 6, two puts in atomic mode leave 4, three in per-CPU mode leave 1, and the kill takes
    // the last one. An update lost in either switch would prevent the release or make it come
    // early.
    orvek::percpu_ref_put_many(&r, 2);
    orvek::percpu_ref_switch_to_percpu(&r);
    unsigned long* pc;
    EXPECT_TRUE(orvek::__ref_is_percpu(&r, &pc)) << "force_atomic is cleared";
    for (int i = 0; i < 3; i++)
        orvek::percpu_ref_put(&r);
    orvek::percpu_ref_kill(&r);
    orvek::rcu_barrier();
    EXPECT_EQ(released, 1);
    EXPECT_TRUE(orvek::percpu_ref_is_zero(&r));

    // Re-initialised: alive again in per-CPU mode with one reference.
    orvek::percpu_ref_reinit(&r);
    // Reinit is called at zero, after the release, and starts a second life; killing it releases
    // again, hence a total of 2.
    EXPECT_FALSE(orvek::percpu_ref_is_dying(&r));
    EXPECT_TRUE(orvek::__ref_is_percpu(&r, &pc));
    EXPECT_EQ(count_of(r), 0x80000001u);
    orvek::percpu_ref_kill(&r);
    orvek::rcu_barrier();
    EXPECT_EQ(released, 2);
    orvek::percpu_ref_exit(&r);
    EXPECT_EQ(log_text.find("WARNING"), std::string::npos);
}

TEST_F(PercpuRef, WithoutReinitTheCounterGoesAtTheSwitch)
{
    orvek::percpu_ref r;
    ASSERT_EQ(orvek::percpu_ref_init(&r, on_release, 0, orvek::GFP_KERNEL), 0);
    orvek::percpu_ref_get(&r);
    orvek::percpu_ref_kill(&r);
    orvek::rcu_barrier();
    // The pointer holds nothing but the mode flags now, no counter address. The get taken before
    // the kill is still counted, in the atomic count, and its put triggers the release.
    EXPECT_EQ(r.percpu_count_ptr, orvek::__PERCPU_REF_ATOMIC_DEAD) << "per-CPU counter freed";
    orvek::percpu_ref_put(&r);
    EXPECT_EQ(released, 1);
    orvek::percpu_ref_exit(&r);
}

TEST_F(PercpuRef, UnderflowAfterTheSwitchIsReported)
{
    orvek::percpu_ref r;
    ASSERT_EQ(orvek::percpu_ref_init(&r, on_release, 0, orvek::GFP_KERNEL), 0);
    orvek::percpu_ref_put(&r);  // an extra put, hidden by the bias
    orvek::percpu_ref_put(&r);
    orvek::percpu_ref_kill(&r);
    orvek::rcu_barrier();
    // One initial reference minus two puts is below zero already, but the puts touched per-CPU
    // counters, where no zero check happens. The error surfaces when the kill folds them into the
    // atomic count.
    EXPECT_NE(log_text.find("after switching to atomic"), std::string::npos);
    EXPECT_NE(log_text.find("percpu_ref_switch_to_atomic_rcu: percpu_ref_switch_to_atomic_rcu(): percpu_ref underflow "
                            "slab kmalloc-"),
              std::string::npos)
        << "the line ends with what the data record's memory is";
    EXPECT_NE(log_text.find(" pointer offset 0 size "), std::string::npos) << "the data record is a kmalloc object";
    orvek::percpu_ref_exit(&r);
}

}  // namespace
