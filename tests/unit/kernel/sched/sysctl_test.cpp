// The scheduler's settings under "kernel": defaults, bounds, refusals that
// keep the old values, and what a change does to the bandwidth limits.
#include <orvek/sysctl.h>

#include <string>

#include "../sysctl_support.h"
#include "sched.h"
#include "sched_support.h"

namespace {

using sched_test::SchedTest;

// The value that rt_runtime and dl_bw.bw take when the runtime is written as -1, meaning no limit.
constexpr orvek::u64 ALL_ONES = ~0ull;

using sysctl_test::read_entry;
using sysctl_test::write_entry;

// The settings and the run queue are global and outlive a test, so each test finds the defaults
// only because TearDown() writes them back.
class SchedSysctl : public SchedTest {
protected:
    void SetUp() override
    {
        SchedTest::SetUp();
        // Start-up registers the tables once in a system.
        static bool registered = [] {
            // The initialiser of a local static runs once in a process, so the tables are
            // registered in the first SetUp() only.
            orvek::sched_core_sysctl_init();
            orvek::sched_fair_sysctl_init();
            orvek::sched_rt_sysctl_init();
            orvek::sched_dl_sysctl_init();
            return true;
        }();
        (void)registered;
    }
    void TearDown() override
    {
        // Every test leaves the defaults behind.
        for (auto [name, text] : defaults)
            EXPECT_EQ(write_entry(entry(name), text), 0) << name;
        // One test sets this sum by hand with no task behind it. Clearing it after the loop is
        // early enough: the restored 950000 allows 996147, above the 600000 that test leaves.
        orvek::this_rq()->dl.dl_bw.total_bw = 0;
        SchedTest::TearDown();
    }

    // ASSERT macros need a void function, so a missing entry is only recorded here and null goes
    // back to the caller.
    static orvek::ctl_table* entry(const char* name)
    {
        orvek::ctl_table* t = orvek::find_sysctl_entry("kernel", name);
        EXPECT_NE(t, nullptr) << name;
        return t;
    }

    // Both the expected values and the list TearDown() writes, top to bottom. The period comes
    // before the runtime, since a runtime of 950000 is refused under a shorter period. That order
    // in turn needs tests to leave a runtime of at most 1000000.
    static constexpr std::pair<const char*, const char*> defaults[] = {
        {"sched_child_runs_first", "0"},
        {"sched_rt_period_us", "1000000"},
        {"sched_rt_runtime_us", "950000"},
        {"sched_rr_timeslice_ms", "100"},
        {"sched_deadline_period_max_us", "4194304"},
        {"sched_deadline_period_min_us", "100"},
    };
};

TEST_F(SchedSysctl, EveryEntryIsRegisteredWithItsDefault)
{
    for (auto [name, text] : defaults) {
        orvek::ctl_table* t = entry(name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->mode, 0644) << name;
        EXPECT_EQ(read_entry(t), std::string(text) + "\n") << name;
    }
    // Start-up's limits from the defaults: 95 % of each second.
    const orvek::rq* rq = orvek::this_rq();
    EXPECT_EQ(rq->rt.rt_runtime, 950000000ull);
    // Bandwidths are fractions of 1 << 20, rounded down: 0.95 * 1048576 = 996147.2.
    EXPECT_EQ(rq->dl.dl_bw.bw, 996147ull);
    EXPECT_EQ(rq->dl.max_bw, 996147ull);
    EXPECT_EQ(rq->dl.extra_bw, 996147ull);
    // Period over runtime with 8 fraction bits: 1000000 * 256 / 950000 = 269.47, cut to 269.
    EXPECT_EQ(rq->dl.bw_ratio, 269ull);
}

TEST_F(SchedSysctl, ChildRunsFirstIsAPlainInteger)
{
    EXPECT_EQ(write_entry(entry("sched_child_runs_first"), "1"), 0);
    EXPECT_EQ(orvek::sysctl_sched_child_runs_first, 1);
    EXPECT_EQ(write_entry(entry("sched_child_runs_first"), "x"), -EINVAL);
    EXPECT_EQ(orvek::sysctl_sched_child_runs_first, 1);
}

TEST_F(SchedSysctl, UnlimitedRealTimeRuntimeLiftsTheLimits)
{
    ASSERT_EQ(write_entry(entry("sched_rt_runtime_us"), "-1"), 0);
    const orvek::rq* rq = orvek::this_rq();
    EXPECT_EQ(rq->rt.rt_runtime, ALL_ONES);
    EXPECT_EQ(rq->dl.dl_bw.bw, ALL_ONES);
    // Unlike dl_bw.bw, these two stop at one whole CPU, 1 << 20, and the ratio at 1.0, which is
    // 256.
    EXPECT_EQ(rq->dl.max_bw, 1ull << 20);
    EXPECT_EQ(rq->dl.extra_bw, 1ull << 20);
    EXPECT_EQ(rq->dl.bw_ratio, 256ull);

    // Leaving the unlimited state must recompute the limits: half of 1 << 20 is 524288, and a
    // ratio of 2.0 is 512.
    ASSERT_EQ(write_entry(entry("sched_rt_runtime_us"), "500000"), 0);
    EXPECT_EQ(rq->rt.rt_runtime, 500000000ull);
    EXPECT_EQ(rq->dl.dl_bw.bw, 524288ull);
    EXPECT_EQ(rq->dl.bw_ratio, 512ull);
}

TEST_F(SchedSysctl, RealTimeRefusalsKeepTheOldValues)
{
    // Each row is refused, so the next one starts from the defaults too. 2147483648 is one more
    // than an int holds.
    struct Case {
        const char* name;
        const char* text;
        int err;
    } cases[] = {
        {"sched_rt_runtime_us", "1000001", -EINVAL},  // above the period
        {"sched_rt_runtime_us", "-2", -EINVAL},       // below the lower bound
        {"sched_rt_runtime_us", "2147483648", -EINVAL},
        {"sched_rt_period_us", "0", -EINVAL},
        {"sched_rt_period_us", "900000", -EINVAL},  // now below the runtime
        {"sched_rt_period_us", "1e6", -EINVAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(write_entry(entry(c.name), c.text), c.err) << c.name << " " << c.text;
        EXPECT_EQ(orvek::sysctl_sched_rt_period, 1000000) << c.name << " " << c.text;
        EXPECT_EQ(orvek::sysctl_sched_rt_runtime, 950000) << c.name << " " << c.text;
        EXPECT_EQ(orvek::this_rq()->rt.rt_runtime, 950000000ull);
    }
    // A longer period with the runtime kept is a valid change.
    EXPECT_EQ(write_entry(entry("sched_rt_period_us"), "2000000"), 0);
    // 950000 / 2000000 * 1048576 = 498073.6, rounded down.
    EXPECT_EQ(orvek::this_rq()->dl.dl_bw.bw, 498073ull);
}

TEST_F(SchedSysctl, RuntimeBelowTheAdmittedDeadlineBandwidthIsBusy)
{
    orvek::this_rq()->dl.dl_bw.total_bw = 600000;  // held by admitted deadline tasks
    // 500000 would allow only 524288, less than the 600000 in use; 600000 allows 629145 and
    // passes.
    EXPECT_EQ(write_entry(entry("sched_rt_runtime_us"), "500000"), -EBUSY);
    EXPECT_EQ(orvek::sysctl_sched_rt_runtime, 950000);
    EXPECT_EQ(orvek::this_rq()->dl.dl_bw.bw, 996147ull);
    EXPECT_EQ(write_entry(entry("sched_rt_runtime_us"), "600000"), 0);
}

TEST_F(SchedSysctl, RoundRobinSliceRoundsUpToTicksAndResetsWhenNotPositive)
{
    // A tick is 10 ms, so 25 ms is 2.5 ticks and becomes 3. Reading still gives the 25 as written;
    // zero and negative values are accepted but read back as the default.
    struct Case {
        const char* text;
        const char* reads;
        unsigned ticks;
    } cases[] = {
        {"25", "25\n", 3}, {"1000", "1000\n", 100}, {"1", "1\n", 1}, {"0", "100\n", 10}, {"-5", "100\n", 10},
    };
    orvek::ctl_table* t = entry("sched_rr_timeslice_ms");
    for (const Case& c : cases) {
        ASSERT_EQ(write_entry(t, c.text), 0) << c.text;
        EXPECT_EQ(read_entry(t), c.reads) << c.text;
        EXPECT_EQ(orvek::sched_rr_timeslice, c.ticks) << c.text;
    }
    EXPECT_EQ(write_entry(t, "ten"), -EINVAL);
    EXPECT_EQ(orvek::sched_rr_timeslice, 10u);
}

TEST_F(SchedSysctl, DeadlinePeriodLimitsBoundEachOther)
{
    orvek::ctl_table* max = entry("sched_deadline_period_max_us");
    orvek::ctl_table* min = entry("sched_deadline_period_min_us");
    // Each limit is checked against the other's current value, 100 and 4194304. 4294967296 does
    // not fit in 32 bits, while 4294967295 further down does.
    EXPECT_EQ(write_entry(max, "99"), -EINVAL);
    EXPECT_EQ(write_entry(min, "4194305"), -EINVAL);
    EXPECT_EQ(write_entry(min, "-1"), -EINVAL);
    EXPECT_EQ(write_entry(max, "4294967296"), -EINVAL);
    EXPECT_EQ(orvek::sysctl_sched_dl_period_max, 4194304u);
    EXPECT_EQ(orvek::sysctl_sched_dl_period_min, 100u);

    EXPECT_EQ(write_entry(max, "4294967295"), 0);
    EXPECT_EQ(write_entry(min, "1000"), 0);
    EXPECT_EQ(write_entry(max, "1000"), 0);  // equal to the minimum
    EXPECT_EQ(read_entry(max), "1000\n");
    // Both limits now allow exactly one period, 1 ms, for a deadline task.
    orvek::task_struct* t = create([] {});
    orvek::sched_attributes attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = sched_test::POLICY_DEADLINE;
    attr.sched_runtime = 100000;
    // No period is given, so the limits are held against the deadline: 2 ms is refused, 1 ms
    // accepted. These fields are in nanoseconds, the settings in microseconds.
    attr.sched_deadline = 2000000;
    EXPECT_EQ(orvek::sched_setattr_nocheck(t, &attr), -EINVAL);
    attr.sched_deadline = 1000000;
    EXPECT_EQ(orvek::sched_setattr_nocheck(t, &attr), 0);
    EXPECT_EQ(t->policy, sched_test::POLICY_DEADLINE);
    attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = sched_test::POLICY_NORMAL;
    EXPECT_EQ(orvek::sched_setattr_nocheck(t, &attr), 0);
    // The task has not been started until now; it runs its empty body as a normal task and ends
    // before TearDown().
    orvek::wake_up_new_task(t);
    run_until_idle();
}

}  // namespace
