// The Book-E watchdog on the model of the core's timer registers: the
// period table against python3, the register steps, /dev/watchdog on it,
// and expiry in virtual time (reset after three unfed periods, none when
// pinged every half period).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/booke_timer.h>
#include <orvek/arch/time.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/host/booke_timer_model.h>
#include <orvek/host/platform.h>
#include <orvek/watchdog.h>

#include "booke_wdt.h"
#include "support/console_capture.h"
#include "support/python_oracle.h"
#include "wdt_support.h"

namespace {

using namespace orvek;
using wdt_test::wdt_file;

// Timebase ticks one period of the model lasts (1 << (64 - p)).
u64 period_ticks(unsigned p) { return 1ull << (64 - p); }
u64 ticks_to_ms(u64 ticks) { return ticks / (HOST_TB_FREQ / 1000); }

class BookeWdt : public wdt_test::wdt_user {
protected:
    void SetUp() override
    {
        wdt_test::wdt_user::SetUp();
        wdd = booke_wdt_device();
        ASSERT_EQ(wdd->id, 0);
        saved_timeout = wdd->timeout;
        host_booke_timer_reset();
    }
    // The device outlives the case: the timeout a case set is put back,
    // so that the next one finds the device as registration left it.
    void TearDown() override
    {
        wdd->status &= ~(1ul << WDOG_NO_WAY_OUT);
        wdd->timeout = saved_timeout;
        wdt_test::wdt_user::TearDown();
    }
    watchdog_device* wdd = nullptr;
    unsigned saved_timeout = 0;
};

TEST(BookeWdtPeriods, TableAgainstPython)
{
    std::vector<std::string> req;
    for (unsigned p = 1; p <= 63; p++)
        req.push_back(std::to_string(p) + " " + std::to_string(HOST_TB_FREQ));
    std::vector<std::string> want = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_PERIOD_ORACLE, req);
    for (unsigned p = 1; p <= 63; p++)
        EXPECT_EQ(std::to_string(period_to_sec(p)), want[p - 1]) << p;
    // 2^64 / (125000000 / 5 * 2)
    EXPECT_EQ(period_to_sec(0), 368934881474ull);
    EXPECT_EQ(period_to_sec(64), 0u);
}

TEST(BookeWdtPeriods, SecondsToPeriodRoundsUp)
{
    for (unsigned secs : {1u, 2u, 3u, 5u, 60u, 1000u, 4294967u, 0xffffffffu}) {
        unsigned p = sec_to_period(secs);
        ASSERT_LE(p, 63u);
        if (p == 0) {
            EXPECT_LT(period_to_sec(1), secs);
            continue;
        }
        EXPECT_GE(period_to_sec(p), secs) << secs;
        if (p < 63) {
            EXPECT_LT(period_to_sec(p + 1), secs) << secs;
        }
    }
}

TEST_F(BookeWdt, Registration)
{
    EXPECT_STREQ(reinterpret_cast<const char*>(wdd->info->identity), "PowerPC Book-E Watchdog");
    EXPECT_EQ(wdd->info->options, 0x8080u);
    EXPECT_EQ(wdd->info->firmware_version, host_cpu_pvr);
    EXPECT_EQ(wdd->min_timeout, 1u);
    // Period 1 and the default period 3 last longer than the int ioctls
    // report: both are held at the most they do.
    EXPECT_GT(period_to_sec(1), 0x7fffffffull);
    EXPECT_EQ(wdd->max_timeout, 0x7fffffffu);
    EXPECT_EQ(wdd->timeout, 0x7fffffffu);
    EXPECT_FALSE(watchdog_hw_running(wdd));
}

TEST_F(BookeWdt, OpenEnablesSetTimeoutAndCloseStops)
{
    wdt_file f(wdt_test::legacy_node());
    ASSERT_EQ(f.open_result, 0);
    wdt_file second(wdt_test::node_of(wdd));
    EXPECT_EQ(second.open_result, -EBUSY);

    int v = 0;
    ASSERT_EQ(f.ioctl(WDIOC_GETSUPPORT, ARG), 0);
    std::string info = get(ARG, sizeof(watchdog_info));
    EXPECT_EQ(std::memcmp(info.data(), wdd->info, sizeof(watchdog_info)), 0);

    u32 tcr = booke_tcr_read();
    EXPECT_TRUE(tcr & BOOKE_TCR_WIE);
    EXPECT_EQ(tcr & BOOKE_TCR_WRC, 0x20000000u);
    EXPECT_EQ(booke_tcr_period(tcr), sec_to_period(wdd->timeout));

    struct timeout_case {
        int secs;
        long result;
    };
    for (timeout_case c : {timeout_case{5, 0}, {1, 0}, {3600, 0}, {0, -EINVAL}, {4294968, -EINVAL}}) {
        EXPECT_EQ(ioctl_int(f, WDIOC_SETTIMEOUT, c.secs, &v), c.result) << c.secs;
        if (c.result)
            continue;
        EXPECT_EQ(v, c.secs);
        unsigned p = booke_tcr_period(booke_tcr_read());
        EXPECT_EQ(p, sec_to_period(unsigned(c.secs)));
        EXPECT_GE(period_to_sec(p), u64(c.secs)) << "the period is rounded up";
        EXPECT_TRUE(booke_tcr_read() & BOOKE_TCR_WIE) << "set keeps the interrupt enable";
        EXPECT_EQ(ioctl_int(f, WDIOC_GETTIMEOUT, 0, &v), 0);
        EXPECT_EQ(v, c.secs);
    }
    EXPECT_EQ(ioctl_int(f, WDIOC_GETSTATUS, 0, &v), 0);
    EXPECT_EQ(f.ioctl(WDIOC_KEEPALIVE, 0), 0);
    EXPECT_EQ(ioctl_int(f, WDIOC_GETSTATUS, 0, &v), 0);
    EXPECT_EQ(v, int(WDIOF_KEEPALIVEPING));
    EXPECT_EQ(ioctl_int(f, WDIOC_SETOPTIONS, 0), -ENOIOCTLCMD);
    EXPECT_EQ(ioctl_int(f, WDIOC_GETTIMELEFT, 0), -EOPNOTSUPP);

    // No magic close: a plain close stops it (period 0, no interrupt), and
    // the reset control stays.
    f.close();
    tcr = booke_tcr_read();
    EXPECT_FALSE(tcr & BOOKE_TCR_WIE);
    EXPECT_EQ(booke_tcr_period(tcr), 0u);
    EXPECT_EQ(tcr & BOOKE_TCR_WRC, 0x20000000u);
    EXPECT_FALSE(watchdog_active(wdd));
}

TEST_F(BookeWdt, NowayoutKeepsItRunning)
{
    watchdog_set_nowayout(wdd, true);
    test_support::console_capture cap;
    {
        wdt_file f(wdt_test::legacy_node());
        ASSERT_EQ(f.open_result, 0);
    }
    EXPECT_TRUE(cap.has("watchdog: watchdog0: nowayout prevents watchdog being stopped!"));
    EXPECT_TRUE(booke_tcr_read() & BOOKE_TCR_WIE);
    EXPECT_TRUE(watchdog_active(wdd));
    wdd->status &= ~(1ul << WDOG_NO_WAY_OUT);
    wdt_file f(wdt_test::legacy_node());
    ASSERT_EQ(f.open_result, 0);
    f.close();
    EXPECT_FALSE(watchdog_active(wdd));
}

// The watchdog runs with a period of 2^27 ticks (about 1.07 s of the
// model); the driver's arithmetic calls that 2 s.
constexpr unsigned TEST_PERIOD = 37;

TEST_F(BookeWdt, ModelExpirySequence)
{
    booke_tcr_write(0x20000000 | BOOKE_TCR_WIE | ((TEST_PERIOD & 3) << 30) | ((TEST_PERIOD & 0x3c) << 15));
    u64 ms = ticks_to_ms(period_ticks(TEST_PERIOD));
    const host_booke_timer* m = host_booke_timer_state();
    // Within each period one expiry: ENW, then WIS with an interrupt, then
    // the chip reset.
    msleep(unsigned(ms) + 5);
    host_booke_timer_state();
    EXPECT_EQ(m->tsr & (BOOKE_TSR_ENW | BOOKE_TSR_WIS), BOOKE_TSR_ENW);
    msleep(unsigned(ms));
    host_booke_timer_state();
    EXPECT_EQ(m->tsr & (BOOKE_TSR_ENW | BOOKE_TSR_WIS), BOOKE_TSR_ENW | BOOKE_TSR_WIS);
    EXPECT_EQ(m->interrupts, 1u);
    EXPECT_EQ(m->resets, 0u);
    msleep(unsigned(ms));
    host_booke_timer_state();
    EXPECT_EQ(m->resets, 1u);
    EXPECT_EQ(m->reset_wrc, 2u);
    host_booke_timer_reset();
}

TEST_F(BookeWdt, UnfedResetsAfterThreePeriodsFedNever)
{
    u64 ms = ticks_to_ms(period_ticks(TEST_PERIOD));
    // Enabled at start-up: nothing feeds it.
    booke_wdt_enabled = true;
    unsigned saved_timeout = wdd->timeout;
    wdd->timeout = unsigned(period_to_sec(TEST_PERIOD));
    booke_wdt_start(wdd);
    EXPECT_EQ(booke_tcr_period(booke_tcr_read()), TEST_PERIOD);
    msleep(unsigned(3 * ms) + 5);
    EXPECT_EQ(host_booke_timer_state()->resets, 1u);

    // Pinged every half period it never resets.
    host_booke_timer_reset();
    booke_wdt_start(wdd);
    for (int i = 0; i < 20; i++) {
        msleep(unsigned(ms / 2));
        booke_wdt_ping(wdd);
    }
    EXPECT_EQ(host_booke_timer_state()->resets, 0u);
    EXPECT_EQ(host_booke_timer_state()->interrupts, 0u);
    booke_wdt_stop(wdd);
    booke_wdt_enabled = false;
    wdd->timeout = saved_timeout;
    host_booke_timer_reset();
}

}  // namespace
