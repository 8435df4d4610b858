// Timekeeping across system suspend over virtual time, with a persistent
// clock the test sets, and device cross-timestamps against the timebase.
#include <orvek/radix-tree.h>
#include <orvek/timekeeping.h>
#include <orvek/workqueue.h>

#include "../system/time_support.h"

namespace {

orvek::timespec64 persistent;

}  // namespace

// Link-time wrapper (see test.cmake) of the board's persistent clock.
extern "C" void __wrap__ZN5orvek23read_persistent_clock64EPNS_10timespec64E(orvek::timespec64* ts) { *ts = persistent; }

namespace {

using orvek::s64;
constexpr s64 SEC = orvek::NSEC_PER_SEC;
constexpr s64 MS = orvek::NSEC_PER_MSEC;

class Suspend : public time_test::TimeCore {
protected:
    void SetUp() override
    {
        TimeCore::SetUp();
        static bool registered;
        if (!registered) {
            registered = true;
            ASSERT_EQ(orvek::timekeeping_init_ops(), 0);
            // Resume tells the timer files through a work item on the
            // system workqueue; no worker runs it here.
            orvek::radix_tree_init();
            orvek::workqueue_init_early();
        }
    }

    struct clocks {
        s64 mono, boot, real;
    };
    static clocks read()
    {
        return {orvek::ktime_get(), orvek::ktime_get_boottime(), orvek::ktime_get_real()};
    }

    // A system sleep of `ns` of virtual time, through timekeeping's own hooks,
    // with the persistent clock moving by `persistent_ns`.
    static void sleep_system(s64 ns, s64 persistent_ns)
    {
        orvek::local_irq_disable();
        ASSERT_EQ(orvek::timekeeping_suspend(), 0);
        orvek::host_time_advance_ns(orvek::u64(ns));
        persistent = orvek::ns_to_timespec64(orvek::timespec64_to_ns(&persistent) + persistent_ns);
        orvek::timekeeping_resume();
        orvek::local_irq_enable();
    }
};

TEST_F(Suspend, WithoutAPersistentClockNothingIsInjected)
{
    persistent = {0, 0};
    clocks before = read();
    sleep_system(5 * SEC, 0);
    clocks after = read();
    EXPECT_LT(after.real - before.real, MS) << "real time resumes where it stopped";
    EXPECT_LT(after.boot - before.boot, MS);
    EXPECT_LT(after.mono - before.mono, MS);
}

TEST_F(Suspend, ThePersistentClockGivesTheSleepToRealAndBootTimeOnly)
{
    persistent = {1000, 0};
    clocks before = read();
    sleep_system(7 * SEC, 7 * SEC);
    clocks after = read();
    EXPECT_NEAR(double(after.boot - before.boot), double(7 * SEC), double(MS));
    EXPECT_NEAR(double(after.real - before.real), double(7 * SEC), double(MS));
    EXPECT_LT(after.mono - before.mono, MS) << "monotonic time stood still";
    // The clocks run on afterwards.
    orvek::host_time_advance_ns(50 * MS);
    EXPECT_NEAR(double(orvek::ktime_get_boottime() - after.boot), double(50 * MS), double(MS));
}

TEST_F(Suspend, SmallDriftsOfThePersistentClockAreFoldedIntoTheSuspendTime)
{
    // A jump of the persistent clock: its difference to real time is saved.
    persistent = {5000, 0};
    clocks before = read();
    sleep_system(3 * SEC, 3 * SEC);
    clocks after = read();
    EXPECT_NEAR(double(after.boot - before.boot), double(3 * SEC), double(MS));
    // It then falls 0.5 s behind: less than 2 s, so the drift is taken off
    // the recorded suspend time and only 2.5 s of the 3 s count.
    persistent = orvek::ns_to_timespec64(orvek::timespec64_to_ns(&persistent) - SEC / 2);
    before = read();
    sleep_system(3 * SEC, 3 * SEC);
    after = read();
    EXPECT_NEAR(double(after.boot - before.boot), double(3 * SEC - SEC / 2), double(MS));
    // A jump of 2 s or more replaces the saved difference instead.
    persistent = orvek::ns_to_timespec64(orvek::timespec64_to_ns(&persistent) + 10 * SEC);
    before = read();
    sleep_system(3 * SEC, 3 * SEC);
    after = read();
    EXPECT_NEAR(double(after.boot - before.boot), double(3 * SEC), double(MS));
}

TEST_F(Suspend, APersistentClockThatWentBackInjectsNothing)
{
    clocks before = read();
    sleep_system(2 * SEC, -5 * SEC);
    clocks after = read();
    EXPECT_LT(after.boot - before.boot, MS);
}

// ---- Cross-timestamps ---------------------------------------------------------

struct device_clock {
    orvek::u64 cycles;            // the counter value the device reports
    orvek::clocksource* cs;
    int error;
    int calls;
};

int read_device(orvek::ktime_t* device_time, orvek::counter_sample* sample, void* ctx)
{
    auto* d = static_cast<device_clock*>(ctx);
    d->calls++;
    if (d->error)
        return d->error;
    *device_time = 123456;
    sample->cycles = d->cycles;
    sample->cs = d->cs;
    return 0;
}

TEST_F(Suspend, ACrossTimestampInTheCurrentIntervalNeedsNoHistory)
{
    orvek::time_snapshot snap;
    orvek::ktime_get_snapshot(&snap);
    EXPECT_EQ(snap.cycles, orvek::get_tb());
    EXPECT_EQ(snap.real, orvek::ktime_get_real());
    EXPECT_EQ(snap.raw, orvek::ktime_get_raw());
    device_clock d{orvek::get_tb(), &time_test::timebase, 0, 0};
    orvek::device_crosstime xt{};
    ASSERT_EQ(orvek::get_device_system_crosststamp(read_device, &d, nullptr, &xt), 0);
    EXPECT_EQ(xt.device, 123456);
    EXPECT_EQ(xt.sys_realtime, orvek::ktime_get_real());
    EXPECT_EQ(xt.sys_monoraw, orvek::ktime_get_raw());
}

TEST_F(Suspend, AnOlderCrossTimestampIsInterpolatedFromAHistorySnapshot)
{
    orvek::time_snapshot history;
    orvek::ktime_get_snapshot(&history);
    orvek::u64 between = history.cycles + orvek::HOST_TB_FREQ / 20;  // 50 ms later
    orvek::host_time_advance_ns(50 * MS);
    orvek::time_snapshot mid;
    orvek::ktime_get_snapshot(&mid);
    ASSERT_EQ(mid.cycles, between);
    orvek::host_time_advance_ns(50 * MS);  // the sample now lies before the current tick
    device_clock d{between, &time_test::timebase, 0, 0};
    orvek::device_crosstime xt{};
    EXPECT_EQ(orvek::get_device_system_crosststamp(read_device, &d, nullptr, &xt), -EINVAL)
        << "no history";
    ASSERT_EQ(orvek::get_device_system_crosststamp(read_device, &d, &history, &xt), 0);
    EXPECT_NEAR(double(xt.sys_realtime), double(mid.real), 2.0);
    EXPECT_NEAR(double(xt.sys_monoraw), double(mid.raw), 2.0);
    // A history after the sample does not fit.
    orvek::time_snapshot late;
    orvek::ktime_get_snapshot(&late);
    EXPECT_EQ(orvek::get_device_system_crosststamp(read_device, &d, &late, &xt), -EINVAL);
}

TEST_F(Suspend, CrossTimestampErrors)
{
    orvek::clocksource other = {};
    device_clock d{orvek::get_tb(), &other, 0, 0};
    orvek::device_crosstime xt{};
    EXPECT_EQ(orvek::get_device_system_crosststamp(read_device, &d, nullptr, &xt), -ENODEV);
    d.cs = &time_test::timebase;
    d.error = -EIO;
    EXPECT_EQ(orvek::get_device_system_crosststamp(read_device, &d, nullptr, &xt), -EIO);
}

}  // namespace
