// The clock discipline through adjtimex, over virtual time: the checks of a
// request, the clamps, the adjtime slew, a leap second at midnight and the
// switch from PLL to FLL.
#include <orvek/timex.h>
#include <string>

#include <orvek/init.h>
#include <orvek/radix-tree.h>
#include <orvek/cdev.h>
#include <orvek/err.h>
#include <orvek/rtc.h>
#include <orvek/workqueue.h>

#include "../system/time_support.h"
#include "rtc_core.h"

#include "support/host_macros.h"
#include "support/own_process.h"

namespace {

bool privileged;

}  // namespace

// Link-time wrapper (see test.cmake) of orvek::capable(int).
extern "C" bool __wrap__ZN5orvek7capableEi(int) { return privileged; }

namespace {

class Ntp : public time_test::TimeCore {
protected:
    void SetUp() override
    {
        TimeCore::SetUp();
        // A synchronised clock queues its copy to the RTC.
        if (!orvek::system_freezable_power_efficient_wq) {
            orvek::radix_tree_init();
            orvek::workqueue_init_early();
        }
        privileged = true;
        // A known state: unsynchronised, no PLL, no correction.
        orvek::timex tx{};
        tx.modes = orvek::ADJ_STATUS | orvek::ADJ_FREQUENCY | orvek::ADJ_TIMECONST | orvek::ADJ_MICRO;
        tx.status = orvek::STA_UNSYNC;
        tx.freq = 0;
        tx.constant = 0;
        ASSERT_GE(orvek::do_adjtimex(&tx), 0);
        orvek::ntp_clear();
        privileged = false;
    }
    void TearDown() override { privileged = false; }

    static int adj(orvek::timex* tx) { return orvek::do_adjtimex(tx); }

    static orvek::timex read_state()
    {
        orvek::timex tx{};
        EXPECT_GE(orvek::do_adjtimex(&tx), 0);
        return tx;
    }

    // Monotonic minus raw time: what the discipline has moved the clock by.
    static orvek::s64 slewed() { return orvek::ktime_get() - orvek::ktime_get_raw(); }
};

TEST_F(Ntp, AReadOnlyRequestReportsAnUnsynchronisedClock)
{
    orvek::timex tx{};
    EXPECT_EQ(adj(&tx), orvek::TIME_ERROR);
    EXPECT_TRUE(tx.status & orvek::STA_UNSYNC);
    EXPECT_EQ(tx.tolerance, 32768000);
    EXPECT_EQ(tx.tick, 10000);
    EXPECT_EQ(tx.precision, 1);
    EXPECT_EQ(tx.maxerror, 16000000);
    orvek::timespec64 now;
    orvek::ktime_get_real_ts64(&now);
    EXPECT_EQ(tx.time.tv_sec, now.tv_sec);
    EXPECT_LT(tx.time.tv_usec, 1000000);
}

TEST_F(Ntp, RequestsAreCheckedBeforeTheyChangeAnything)
{
    struct {
        bool privileged;
        orvek::u32 modes;
        orvek::s64 tick;
        orvek::s64 usec;
        int expect;
    } cases[] = {
        {false, orvek::ADJ_FREQUENCY, 10000, 0, -EPERM},
        {false, orvek::ADJ_OFFSET_SINGLESHOT, 10000, 0, -EPERM},
        {false, orvek::ADJ_OFFSET_SS_READ, 10000, 0, orvek::TIME_ERROR},
        {true, orvek::ADJ_ADJTIME, 10000, 0, -EINVAL},  // adjtime without the offset bit
        {true, orvek::ADJ_TICK, 8999, 0, -EINVAL},
        {true, orvek::ADJ_TICK, 11001, 0, -EINVAL},
        {true, orvek::ADJ_SETOFFSET, 10000, 1000000, -EINVAL},
        {true, orvek::ADJ_SETOFFSET | orvek::ADJ_NANO, 10000, -1, -EINVAL},
        {false, orvek::ADJ_SETOFFSET | orvek::ADJ_OFFSET_SS_READ, 10000, 0, -EPERM},
    };
    for (const auto& c : cases) {
        privileged = c.privileged;
        orvek::timex tx{};
        tx.modes = c.modes;
        tx.tick = c.tick;
        tx.time.tv_usec = c.usec;
        EXPECT_EQ(adj(&tx), c.expect) << std::hex << c.modes;
    }
    privileged = false;
    EXPECT_EQ(read_state().tick, 10000);
}

TEST_F(Ntp, AStatusRequestSetsOnlyTheLowEightBits)
{
    struct {
        int request;
        int kept;  // the status bits that stay, beside the read-only ones
    } cases[] = {
        {0x10000 | orvek::STA_UNSYNC, orvek::STA_UNSYNC},
        {int(0x80000000u) | orvek::STA_UNSYNC | orvek::STA_FREQHOLD, orvek::STA_UNSYNC | orvek::STA_FREQHOLD},
        {0x7f00 | orvek::STA_UNSYNC, orvek::STA_UNSYNC},  // read-only bits are not set by a request
    };
    for (const auto& c : cases) {
        int read_only = read_state().status & 0xFF00;
        privileged = true;
        orvek::timex tx{};
        tx.modes = orvek::ADJ_STATUS;
        tx.status = c.request;
        EXPECT_GE(adj(&tx), 0);
        privileged = false;
        int status = read_state().status;
        EXPECT_EQ(status & ~0xFF00, c.kept) << std::hex << c.request;
        EXPECT_EQ(status & 0xFF00, read_only) << std::hex << c.request;
    }
}

TEST_F(Ntp, FrequencyIsClampedTo500PpmAndTheErrorsToTheirLimit)
{
    privileged = true;
    orvek::timex tx{};
    tx.modes = orvek::ADJ_FREQUENCY | orvek::ADJ_MAXERROR | orvek::ADJ_ESTERROR;
    tx.freq = 600ll << 16;
    tx.maxerror = 20000000;
    tx.esterror = -5;
    adj(&tx);
    EXPECT_EQ(tx.freq, 500ll << 16);
    EXPECT_EQ(tx.tolerance, 32768000);
    EXPECT_EQ(tx.maxerror, 16000000);
    EXPECT_EQ(tx.esterror, 0);
    tx = {};
    tx.modes = orvek::ADJ_FREQUENCY;
    tx.freq = -(700ll << 16);
    adj(&tx);
    EXPECT_EQ(tx.freq, -(500ll << 16));
    // Requests far beyond the range (the 64-bit record allows them) are
    // clamped with their sign.
    for (orvek::s64 huge : {1ll << 40, -(1ll << 40), 1ll << 62}) {
        tx = {};
        tx.modes = orvek::ADJ_FREQUENCY;
        tx.freq = huge;
        adj(&tx);
        EXPECT_EQ(tx.freq, huge < 0 ? -(500ll << 16) : 500ll << 16) << huge;
    }
    // A frequency of +100 ppm makes the clock gain 100 µs per second.
    tx = {};
    tx.modes = orvek::ADJ_FREQUENCY;
    tx.freq = 100ll << 16;
    adj(&tx);
    orvek::s64 before = slewed();
    orvek::host_time_advance_ns(2 * orvek::NSEC_PER_SEC);
    EXPECT_NEAR(double(slewed() - before), 200000.0, 2000.0);
    tx = {};
    tx.modes = orvek::ADJ_FREQUENCY;
    adj(&tx);
}

TEST_F(Ntp, AdjtimeSlewsAtMost500MicrosecondsPerSecond)
{
    privileged = true;
    orvek::timex tx{};
    tx.modes = orvek::ADJ_OFFSET_SINGLESHOT;
    tx.offset = 1000;
    adj(&tx);
    EXPECT_EQ(tx.offset, 0) << "no slew was pending";
    orvek::s64 start = slewed();
    // The slew starts at the next second; each of the two seconds after it
    // takes 500 µs.
    orvek::host_time_advance_ns(orvek::NSEC_PER_SEC + orvek::NSEC_PER_SEC / 2);
    tx = {};
    tx.modes = orvek::ADJ_OFFSET_SS_READ;
    adj(&tx);
    EXPECT_EQ(tx.offset, 500) << "half is left after the first second";
    orvek::s64 mid = slewed() - start;
    EXPECT_GT(mid, 200000);
    EXPECT_LT(mid, 760000);
    orvek::host_time_advance_ns(2 * orvek::NSEC_PER_SEC);
    tx = {};
    tx.modes = orvek::ADJ_OFFSET_SS_READ;
    adj(&tx);
    EXPECT_EQ(tx.offset, 0);
    EXPECT_NEAR(double(slewed() - start), 1000000.0, 20000.0);
    // Nothing more moves.
    orvek::s64 done = slewed();
    orvek::host_time_advance_ns(orvek::NSEC_PER_SEC);
    EXPECT_NEAR(double(slewed() - done), 0.0, 20000.0);
}

TEST_F(Ntp, ALeapSecondAtMidnightRepeats235959AndRaisesTai)
{
    privileged = true;
    // 2026-12-31 23:59:58.5 UTC.
    orvek::s64 midnight = orvek::mktime64(2027, 1, 1, 0, 0, 0);
    orvek::timespec64 ts = {midnight - 2, 500000000};
    ASSERT_EQ(orvek::do_settimeofday64(&ts), 0);
    orvek::timex tx{};
    tx.modes = orvek::ADJ_STATUS | orvek::ADJ_MAXERROR | orvek::ADJ_TAI;
    tx.status = orvek::STA_INS;
    tx.maxerror = 0;
    tx.constant = 37;
    adj(&tx);
    privileged = false;

    struct {
        int state;
        orvek::s64 sec;
        int tai;
    } seen[3];
    for (auto& s : seen) {
        orvek::host_time_advance_ns(orvek::NSEC_PER_SEC);
        orvek::timex r{};
        s.state = adj(&r);
        s.sec = r.time.tv_sec;
        s.tai = r.tai;
    }
    EXPECT_EQ(seen[0].state, orvek::TIME_INS);
    EXPECT_EQ(seen[0].sec, midnight - 1);
    EXPECT_EQ(seen[0].tai, 37);
    EXPECT_EQ(seen[1].state, orvek::TIME_OOP) << "in the leap second";
    EXPECT_EQ(seen[1].sec, midnight - 1) << "23:59:59 once more";
    EXPECT_EQ(seen[1].tai, 38);
    EXPECT_EQ(seen[2].state, orvek::TIME_WAIT);
    EXPECT_EQ(seen[2].sec, midnight);
    EXPECT_EQ(seen[2].tai, 38);
    orvek::timespec64 tai_now = orvek::ktime_to_timespec64(orvek::ktime_get_clocktai());
    orvek::timespec64 real_now;
    orvek::ktime_get_real_ts64(&real_now);
    EXPECT_EQ(tai_now.tv_sec - real_now.tv_sec, 38);

    privileged = true;
    tx = {};
    tx.modes = orvek::ADJ_STATUS;
    tx.status = orvek::STA_UNSYNC;
    adj(&tx);
    orvek::host_time_advance_ns(orvek::NSEC_PER_SEC);
    tx = {};
    EXPECT_EQ(adj(&tx), orvek::TIME_ERROR);
    EXPECT_EQ(tx.status & orvek::STA_INS, 0);
}

TEST_F(Ntp, OffsetUpdatesUseThePllAtFirstAndTheFllAfterALongGap)
{
    privileged = true;
    orvek::timex tx{};
    tx.modes = orvek::ADJ_STATUS | orvek::ADJ_MAXERROR;
    tx.status = orvek::STA_PLL;
    tx.maxerror = 0;
    adj(&tx);
    orvek::host_time_advance_ns(10 * orvek::NSEC_PER_SEC);
    tx = {};
    tx.modes = orvek::ADJ_OFFSET;
    tx.offset = 1000;  // µs
    adj(&tx);
    EXPECT_EQ(tx.status & orvek::STA_MODE, 0) << "10 s after the last update: PLL";
    EXPECT_EQ(tx.offset, 1000) << "the whole phase correction is still to come";
    EXPECT_GT(tx.freq, 0);
    orvek::s64 pll_freq = tx.freq;

    orvek::host_time_advance_ns(3000 * orvek::NSEC_PER_SEC);
    tx = {};
    tx.modes = orvek::ADJ_OFFSET | orvek::ADJ_MAXERROR;
    tx.offset = 1000;
    tx.maxerror = 0;
    adj(&tx);
    EXPECT_TRUE(tx.status & orvek::STA_MODE) << "3000 s later: FLL";
    EXPECT_GT(tx.freq, pll_freq);

    tx = {};
    tx.modes = orvek::ADJ_STATUS | orvek::ADJ_FREQUENCY;
    tx.status = orvek::STA_UNSYNC;
    adj(&tx);
}

// ---- Copying the time to the RTC -------------------------------------------

struct sync_rtc {
    orvek::rtc_device* rtc = nullptr;
    int sets = 0;
    orvek::rtc_time last{};
};
sync_rtc the_rtc;

int sync_rtc_set(orvek::device*, orvek::rtc_time* tm)
{
    the_rtc.sets++;
    the_rtc.last = *tm;
    return 0;
}

const orvek::rtc_class_ops sync_rtc_ops = {.set_time = sync_rtc_set};

// Sets the real time to `sec` plus `nsec` and makes the clock synchronised.
// The jump runs the copy's timer if it was due, so that the next copy is
// not held back by it.
void synchronised_at(orvek::s64 sec, long nsec)
{
    privileged = true;
    orvek::timespec64 ts = {sec, nsec};
    ASSERT_EQ(orvek::do_settimeofday64(&ts), 0);
    orvek::host_time_advance_ns(20 * orvek::NSEC_PER_MSEC);
    orvek::timex tx{};
    tx.modes = orvek::ADJ_STATUS | orvek::ADJ_MAXERROR;
    tx.status = 0;
    tx.maxerror = 0;
    ASSERT_EQ(orvek::do_adjtimex(&tx), orvek::TIME_OK);
    privileged = false;
}

// The RTC the case adds stays for the boot: the case has a process of its
// own.
TEST_F(Ntp, TheSynchronisedTimeIsWrittenToTheRtcOnTheSecond)
{
    if (test_support::ran_in_own_process())
        return;
    constexpr orvek::s64 T0 = 1800000000;
    // The clock registers with the class as "rtc0", on a device of its own.
    orvek::devices_init();
    orvek::buses_init();
    orvek::classes_init();
    orvek::chrdev_init();
    ASSERT_EQ(orvek::rtc_core_init(), 0);
    orvek::device parent{};
    parent.initial_name = "sync-clock";
    parent.release = [](orvek::device*) {};
    ASSERT_EQ(orvek::device_register(&parent), 0);
    the_rtc.rtc = orvek::devm_rtc_allocate_device(&parent);
    ASSERT_FALSE(orvek::IS_ERR(the_rtc.rtc));
    the_rtc.rtc->ops = &sync_rtc_ops;
    the_rtc.rtc->set_offset_nsec = 500000000;
    ASSERT_EQ(orvek::__devm_rtc_register_device(nullptr, the_rtc.rtc), 0);
    ASSERT_STREQ(orvek::dev_name(&the_rtc.rtc->dev), "rtc0");
    // Half a second before a full second is the moment: the RTC gets the
    // second that begins then.
    synchronised_at(T0, 510000000);
    orvek::sync_hw_clock(nullptr);
    ASSERT_EQ(the_rtc.sets, 1);
    orvek::tm expect;
    orvek::time64_to_tm(T0, 0, &expect);
    EXPECT_EQ(the_rtc.last.tm_year, int(expect.tm_year));
    EXPECT_EQ(the_rtc.last.tm_mday, expect.tm_mday);
    EXPECT_EQ(the_rtc.last.tm_hour, expect.tm_hour);
    EXPECT_EQ(the_rtc.last.tm_min, expect.tm_min);
    EXPECT_EQ(the_rtc.last.tm_sec, expect.tm_sec);
    // While the next copy is scheduled, nothing is written.
    orvek::sync_hw_clock(nullptr);
    EXPECT_EQ(the_rtc.sets, 1);
    // Far from the moment: nothing is written now; a retry follows.
    synchronised_at(T0 + 1000, 0);
    orvek::sync_hw_clock(nullptr);
    EXPECT_EQ(the_rtc.sets, 1);
    // An RTC that wants its own offset: it is taken over, and the write
    // waits for the next try, which then uses it.
    the_rtc.rtc->set_offset_nsec = 0;
    synchronised_at(T0 + 2000, 510000000);
    orvek::sync_hw_clock(nullptr);
    EXPECT_EQ(the_rtc.sets, 1);
    synchronised_at(T0 + 3000, 10000000);
    orvek::sync_hw_clock(nullptr);
    ASSERT_EQ(the_rtc.sets, 2);
    orvek::time64_to_tm(T0 + 2999, 0, &expect);
    EXPECT_EQ(the_rtc.last.tm_min, expect.tm_min);
    EXPECT_EQ(the_rtc.last.tm_sec, expect.tm_sec);
    // Unsynchronised: nothing.
    synchronised_at(T0 + 4000, 10000000);
    privileged = true;
    orvek::timex tx{};
    tx.modes = orvek::ADJ_STATUS;
    tx.status = orvek::STA_UNSYNC;
    orvek::do_adjtimex(&tx);
    privileged = false;
    orvek::sync_hw_clock(nullptr);
    EXPECT_EQ(the_rtc.sets, 2);
    // The parent's unbinding takes the clock's operations away: no more
    // writes.
    orvek::devres_release_all(&parent);
    synchronised_at(T0 + 5000, 510000000);
    orvek::sync_hw_clock(nullptr);
    EXPECT_EQ(the_rtc.sets, 2);
    orvek::device_unregister(&parent);
}

}  // namespace

extern "C" const orvek::obs_kernel_param __start_orvek_setup[], __stop_orvek_setup[];

namespace {

// Runs the boot option `name` with its value as the command-line parser
// does: the handler's result, or -1 when no such option is registered.
int run_boot_option(const std::string& name, std::string value)
{
    for (const orvek::obs_kernel_param* p = __start_orvek_setup; p < __stop_orvek_setup; ++p)
        if (name == p->str && !p->early)
            return p->setup_func(value.data());
    return -1;
}

TEST_F(Ntp, TheBootTickAdjustmentLengthensEveryTick)
{
    constexpr orvek::u64 nominal = (10000000ull * 100) << 32;
    EXPECT_EQ(orvek::ntp_tick_length(), nominal / 100);
    EXPECT_EQ(run_boot_option("ntp_tick_adj=", "100000"), 1);
    orvek::ntp_clear();
    EXPECT_EQ(orvek::ntp_tick_length(), (nominal + (100000ull << 32)) / 100) << "100 µs more per second";
    EXPECT_EQ(run_boot_option("ntp_tick_adj=", "-0x10"), 1) << "the base is detected";
    orvek::ntp_clear();
    EXPECT_EQ(orvek::ntp_tick_length(), (nominal - (16ull << 32)) / 100);
    EXPECT_EQ(run_boot_option("ntp_tick_adj=", "ten"), -EINVAL);
    EXPECT_EQ(run_boot_option("ntp_tick_adj=", "0"), 1);
    orvek::ntp_clear();
    EXPECT_EQ(orvek::ntp_tick_length(), nominal / 100);
}

}  // namespace
