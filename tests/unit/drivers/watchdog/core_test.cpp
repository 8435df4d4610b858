// The watchdog core with drivers of the tests: registration checks and
// numbers, single open, magic close and no-way-out, the ioctls and their
// errors, a driver gone under an open file, and the worker that feeds
// running hardware (open_timeout, hardware heartbeats, deferred pings), all
// in virtual time.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/moduleparam.h>
#include <orvek/notifier.h>
#include <orvek/reboot.h>
#include <orvek/timekeeping.h>
#include <orvek/watchdog.h>

#include "support/console_capture.h"
#include "wdt_support.h"

namespace {

using namespace orvek;
using wdt_test::wdt_file;

// A driver that records its calls with their times (milliseconds of
// monotonic time).
struct test_wdt {
    // The constructor points wdd at info, ops and this object, so a test_wdt must stay at one
    // address while it is registered. A copy would still point into the original.
    watchdog_device wdd{};
    watchdog_info info{};
    watchdog_ops ops{};
    int starts = 0, stops = 0;
    std::vector<long long> pings;  // times of pings (and of starts standing in for them)
    // The results that stop and start hand to the core. A case sets one to an error code to see
    // how the core passes a driver failure on.
    int stop_result = 0;
    int start_result = 0;
    bool driver_ioctl_claims = false;

    // Finds the test driver again from the device the core passes to its callbacks, through the
    // driver data set in the constructor.
    static test_wdt* of(watchdog_device* w) { return static_cast<test_wdt*>(watchdog_get_drvdata(w)); }
    // ktime_get counts nanoseconds, and the division truncates: 1999999 ns gives 1 ms.
    static long long now_ms() { return ktime_get() / 1000000; }
    // Counts the call even when it returns an error. It leaves no entry in pings, so a case can
    // tell a start from a ping of the hardware.
    static int start(watchdog_device* w)
    {
        of(w)->starts++;
        return of(w)->start_result;
    }
    static int stop(watchdog_device* w)
    {
        of(w)->stops++;
        return of(w)->stop_result;
    }
    static int ping(watchdog_device* w)
    {
        of(w)->pings.push_back(now_ms());
        return 0;
    }
    // A fixed answer that WDIOC_GETTIMELEFT must bring back unchanged.
    static unsigned timeleft(watchdog_device*) { return 17; }
    static long ioctl(watchdog_device* w, unsigned cmd, unsigned long)
    {
        // -ENOIOCTLCMD means the driver does not handle the command and leaves it to the core.
        // With the flag set, 4242 replaces the core's own answer to WDIOC_GETTIMEOUT.
        return of(w)->driver_ioctl_claims && cmd == WDIOC_GETTIMEOUT ? 4242 : -ENOIOCTLCMD;
    }

    // Builds a device that the core accepts. With with_stop false the stop operation stays null,
    // and registration then also needs max_hw_heartbeat_ms.
    explicit test_wdt(u32 options, bool with_stop = true, bool with_ping = true)
    {
        info.options = options;
        info.firmware_version = 7;
        std::strcpy(reinterpret_cast<char*>(info.identity), "test watchdog");
        ops.start = start;
        ops.stop = with_stop ? stop : nullptr;
        ops.ping = with_ping ? ping : nullptr;
        ops.get_timeleft = timeleft;
        ops.ioctl = ioctl;
        wdd.info = &info;
        wdd.ops = &ops;
        // The default of 30 s lies within the limits of 1 to 600 s, which the timeout cases below
        // test at their edges.
        wdd.timeout = 30;
        wdd.min_timeout = 1;
        wdd.max_timeout = 600;
        watchdog_set_drvdata(&wdd, this);
    }
    // Unregistered when it goes (after the files opened on it, which are
    // declared later).
    ~test_wdt()
    {
        // False after remove() or a refused registration, so the device is not unregistered twice
        // or without having been registered.
        if (registered)
            watchdog_unregister_device(&wdd);
    }
    bool registered = false;
};

// Magic close is among the options, so a case with these options writes "V" before the close that
// should stop the watchdog.
constexpr u32 OPTS = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE;

class WatchdogCore : public wdt_test::wdt_user {
protected:
    // A board's clock has run since boot when a driver registers; the
    // simulated one stands at 0 when a case runs first. The core takes the
    // last hardware ping as one nanosecond before registration, which at 0
    // is a negative time: the earliest next ping, added to it with
    // saturation, would then be never.
    void SetUp() override
    {
        wdt_test::wdt_user::SetUp();
        if (ktime_get() == 0)
            msleep(10);
    }
    // A failed assertion returns from here before registered is set, so the destructor leaves the
    // device alone. It ends only this helper, not the calling case.
    static void add(test_wdt& t)
    {
        ASSERT_EQ(watchdog_register_device(&t.wdd), 0);
        t.registered = true;
    }
    // Clears the flag along with the registration, or the destructor would unregister the device
    // again.
    static void remove(test_wdt& t)
    {
        watchdog_unregister_device(&t.wdd);
        t.registered = false;
    }
};

TEST_F(WatchdogCore, RegistrationRefusesIncompleteDevices)
{
    struct bad_case {
        const char* what;
        // Breaks one thing in an otherwise complete device, so that a refusal can only come from
        // that one. The lambdas capture nothing and so convert to plain function pointers.
        void (*spoil)(test_wdt&);
    };
    const bad_case cases[] = {
        {"no info", [](test_wdt& t) { t.wdd.info = nullptr; }},
        {"no ops", [](test_wdt& t) { t.wdd.ops = nullptr; }},
        {"no start", [](test_wdt& t) { t.ops.start = nullptr; }},
        {"no stop and no heartbeat limit", [](test_wdt& t) { t.ops.stop = nullptr; }},
    };
    for (const bad_case& c : cases) {
        // A new device for each row keeps the damage of one row out of the next. Its registered
        // flag stays false because add() is not used.
        test_wdt t(OPTS);
        c.spoil(t);
        test_support::console_capture cap;
        EXPECT_EQ(watchdog_register_device(&t.wdd), -EINVAL) << c.what;
        // -22 is -EINVAL. Without info there is no identity to print, so the message without the
        // name is accepted too.
        EXPECT_TRUE(cap.has("watchdog: test watchdog: failed to register watchdog device (err = -22)") ||
                    cap.has("failed to register watchdog device (err = -22)"))
            << c.what;
    }
    // Without a stop, a heartbeat limit is enough: the core keeps feeding.
    test_wdt t(OPTS, false);
    t.wdd.max_hw_heartbeat_ms = 1000;
    add(t);
}

TEST_F(WatchdogCore, MinAboveMaxTimeoutIsReset)
{
    test_wdt t(OPTS);
    t.wdd.min_timeout = 100;
    t.wdd.max_timeout = 10;
    test_support::console_capture cap;
    // The inverted range, 100 above 10, does not refuse the registration: add() still expects 0,
    // and both limits are cleared afterwards.
    add(t);
    EXPECT_TRUE(cap.has("watchdog: Invalid min and max timeout values, resetting to 0!"));
    EXPECT_EQ(t.wdd.min_timeout, 0u);
    EXPECT_EQ(t.wdd.max_timeout, 0u);
}

TEST_F(WatchdogCore, NumbersAreTheLowestFreeAndNodesNamedAfterThem)
{
    // The Book-E watchdog holds number 0 and the misc device.
    test_wdt a(OPTS), b(OPTS);
    add(a);
    add(b);
    EXPECT_EQ(a.wdd.id, 1);
    EXPECT_EQ(b.wdd.id, 2);
    EXPECT_STREQ(dev_name(&b.wdd.wd_data->dev), "watchdog2");
    // Frees number 1 while 2 stays in use, so the next device must fill the gap with 1 and not go
    // on to 3.
    remove(a);
    test_wdt c(OPTS);
    add(c);
    EXPECT_EQ(c.wdd.id, 1);
}

TEST_F(WatchdogCore, SingleOpenStartsAndMagicCloseStops)
{
    test_wdt t(OPTS);
    add(t);
    {
        wdt_file f(wdt_test::node_of(&t.wdd));
        ASSERT_EQ(f.open_result, 0);
        EXPECT_EQ(t.starts, 1);
        EXPECT_TRUE(watchdog_active(&t.wdd));
        // The refused open leaves this file's open flag false, so its destructor releases nothing
        // and f remains the one open file.
        wdt_file second(wdt_test::node_of(&t.wdd));
        EXPECT_EQ(second.open_result, -EBUSY);
        // The 'V' counts after other characters in the same write, and the result is the whole
        // length of 3.
        EXPECT_EQ(write_text(f, "xxV"), 3);
        // Closed by hand to check the result. The destructor's close at the end of the block finds
        // the flag cleared and does nothing.
        EXPECT_EQ(f.close(), 0);
        EXPECT_EQ(t.stops, 1);
        EXPECT_FALSE(watchdog_active(&t.wdd));
    }
    // A later write without 'V' takes the permission back.
    wdt_file f(wdt_test::node_of(&t.wdd));
    ASSERT_EQ(f.open_result, 0);
    EXPECT_EQ(write_text(f, "V"), 1);
    EXPECT_EQ(write_text(f, "x"), 1);
    test_support::console_capture cap;
    // Taken just before the close, because a close that may not stop the watchdog pings it once
    // more. The check below expects exactly that one ping.
    size_t pings = t.pings.size();
    EXPECT_EQ(f.close(), 0);
    EXPECT_TRUE(cap.has("watchdog: watchdog1: watchdog did not stop!"));
    // Still the one stop of the first block: this close did not reach the driver's stop.
    EXPECT_EQ(t.stops, 1);
    EXPECT_EQ(t.pings.size(), pings + 1);
    EXPECT_TRUE(watchdog_active(&t.wdd));
    // It can be opened, told and closed again.
    wdt_file again(wdt_test::node_of(&t.wdd));
    ASSERT_EQ(again.open_result, 0);
    EXPECT_EQ(write_text(again, "V"), 1);
    again.close();
    EXPECT_FALSE(watchdog_active(&t.wdd));
}

TEST_F(WatchdogCore, AFailedStartFailsTheOpenAndLeavesItClosed)
{
    test_wdt t(OPTS);
    add(t);
    // Set after registration, so the failure shows up in the open, which calls start.
    t.start_result = -EIO;
    {
        wdt_file f(wdt_test::node_of(&t.wdd));
        EXPECT_EQ(f.open_result, -EIO);
        EXPECT_FALSE(watchdog_active(&t.wdd));
    }
    t.start_result = 0;
    wdt_file f(wdt_test::node_of(&t.wdd));
    // Success here, and not -EBUSY, shows that the failed open gave back its claim on the single
    // open.
    EXPECT_EQ(f.open_result, 0);
    // Lets the close in the destructor of f stop the watchdog before t is unregistered.
    EXPECT_EQ(write_text(f, "V"), 1);
}

TEST_F(WatchdogCore, WithoutMagicCloseAPlainCloseStopsUnlessNoWayOut)
{
    // Without WDIOF_MAGICCLOSE a plain close is enough to stop it, so the first block writes no
    // 'V'.
    test_wdt t(WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING);
    add(t);
    {
        wdt_file f(wdt_test::node_of(&t.wdd));
        ASSERT_EQ(f.open_result, 0);
    }
    EXPECT_EQ(t.stops, 1);
    EXPECT_FALSE(watchdog_active(&t.wdd));

    watchdog_set_nowayout(&t.wdd, true);
    test_support::console_capture cap;
    {
        wdt_file f(wdt_test::node_of(&t.wdd));
        ASSERT_EQ(f.open_result, 0);
        int v = 0;
        // No-way-out also blocks the ioctl that would stop the watchdog, not just the close.
        EXPECT_EQ(ioctl_int(f, WDIOC_SETOPTIONS, WDIOS_DISABLECARD, &v), -EBUSY);
        // The write is accepted and returns its length, but under no-way-out the 'V' gives no
        // permission to stop.
        EXPECT_EQ(write_text(f, "V"), 1);
    }
    EXPECT_TRUE(cap.has("watchdog: watchdog1: nowayout prevents watchdog being stopped!"));
    EXPECT_TRUE(cap.has("watchdog: watchdog1: watchdog did not stop!"));
    EXPECT_EQ(t.stops, 1);
    EXPECT_TRUE(watchdog_active(&t.wdd));
    // Clears the bit by hand. The open that follows is there for its close: f goes before t, so
    // the watchdog is stopped before it is unregistered.
    t.wdd.status &= ~(1ul << WDOG_NO_WAY_OUT);
    wdt_file f(wdt_test::node_of(&t.wdd));
    ASSERT_EQ(f.open_result, 0);
}

TEST_F(WatchdogCore, Ioctls)
{
    test_wdt t(OPTS);
    // The bit 0x100 comes back from WDIOC_GETBOOTSTATUS but not from WDIOC_GETSTATUS, which passes
    // on only part of the boot status.
    t.wdd.bootstatus = WDIOF_CARDRESET | 0x100;
    add(t);
    wdt_file f(wdt_test::node_of(&t.wdd));
    ASSERT_EQ(f.open_result, 0);

    ASSERT_EQ(f.ioctl(WDIOC_GETSUPPORT, ARG), 0);
    std::string info = get(ARG, sizeof(watchdog_info));
    EXPECT_EQ(std::memcmp(info.data(), &t.info, sizeof(watchdog_info)), 0);

    int v = 0;
    // Opening started it: a keep-alive is reported once.
    EXPECT_EQ(ioctl_int(f, WDIOC_GETSTATUS, 0, &v), 0);
    EXPECT_EQ(v, int(WDIOF_CARDRESET | WDIOF_KEEPALIVEPING));
    EXPECT_EQ(ioctl_int(f, WDIOC_GETSTATUS, 0, &v), 0);
    EXPECT_EQ(v, int(WDIOF_CARDRESET));
    EXPECT_EQ(write_text(f, "V"), 1);
    EXPECT_EQ(ioctl_int(f, WDIOC_GETSTATUS, 0, &v), 0);
    // The write counts as a keep-alive, so that bit is back after the read above cleared it, and
    // the pending 'V' shows as WDIOF_MAGICCLOSE.
    EXPECT_EQ(v, int(WDIOF_CARDRESET | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING));
    EXPECT_EQ(ioctl_int(f, WDIOC_GETBOOTSTATUS, 0, &v), 0);
    EXPECT_EQ(v, int(WDIOF_CARDRESET | 0x100));

    size_t pings = t.pings.size();
    EXPECT_EQ(f.ioctl(WDIOC_KEEPALIVE, 0), 0);
    EXPECT_EQ(t.pings.size(), pings + 1);

    struct timeout_case {
        int value;
        long result;
    };
    // The limits are 1 and 600, so 600 passes while 601 and 0 fail. 4294968 s is 4294968000 ms,
    // just over the 4294967295 that 32 bits hold, and -1 becomes 4294967295 as unsigned. Both of
    // these are above 600 as well.
    const timeout_case timeouts[] = {
        {45, 0}, {600, 0}, {601, -EINVAL}, {0, -EINVAL}, {4294968, -EINVAL}, {-1, -EINVAL},
    };
    for (const timeout_case& c : timeouts) {
        // Read again for each row, since an accepted timeout adds a ping.
        pings = t.pings.size();
        EXPECT_EQ(ioctl_int(f, WDIOC_SETTIMEOUT, c.value, &v), c.result) << c.value;
        if (c.result == 0) {
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(t.wdd.timeout, unsigned(c.value));
            EXPECT_EQ(t.pings.size(), pings + 1) << "a new timeout pings";
        }
    }
    EXPECT_EQ(ioctl_int(f, WDIOC_GETTIMEOUT, 0, &v), 0);
    // The last accepted value: the four refused ones after it changed nothing.
    EXPECT_EQ(v, 600);
    EXPECT_EQ(ioctl_int(f, WDIOC_GETTIMELEFT, 0, &v), 0);
    EXPECT_EQ(v, 17);
    // No pretimeout option.
    EXPECT_EQ(ioctl_int(f, WDIOC_SETPRETIMEOUT, 5), -EOPNOTSUPP);
    // Reading the pretimeout works without the option and gives 0, although setting it is refused.
    EXPECT_EQ(ioctl_int(f, WDIOC_GETPRETIMEOUT, 0, &v), 0);
    EXPECT_EQ(v, 0);
    // Neither option bit: the unknown-command code the system call turns
    // into -ENOTTY.
    EXPECT_EQ(ioctl_int(f, WDIOC_SETOPTIONS, 0), -ENOIOCTLCMD);
    EXPECT_EQ(ioctl_int(f, WDIOC_SETOPTIONS, WDIOS_DISABLECARD), 0);
    EXPECT_FALSE(watchdog_active(&t.wdd));
    // The same open file can start the watchdog again after stopping it. It is running from here
    // on, so the case ends with a 'V'.
    EXPECT_EQ(ioctl_int(f, WDIOC_SETOPTIONS, WDIOS_ENABLECARD), 0);
    EXPECT_TRUE(watchdog_active(&t.wdd));
    // A command that neither the driver nor the core knows already gives -ENOTTY here, unlike the
    // empty option set above.
    EXPECT_EQ(f.ioctl(0x40045799, ARG), -ENOTTY);

    // Bad user pointers.
    for (unsigned cmd : {WDIOC_GETSUPPORT, WDIOC_GETSTATUS, WDIOC_GETBOOTSTATUS, WDIOC_SETOPTIONS, WDIOC_SETTIMEOUT,
                         WDIOC_GETTIMEOUT, WDIOC_GETTIMELEFT, WDIOC_GETPRETIMEOUT})
        EXPECT_EQ(f.ioctl(cmd, BAD), -EFAULT) << std::hex << cmd;
    // The first byte is readable and the second lies on the missing page, so the fault comes in
    // the middle of the write. The empty write below touches no memory and returns 0 even at a bad
    // address.
    EXPECT_EQ(f.write(BAD - 1, 2), -EFAULT);
    EXPECT_EQ(f.write(BAD, 0), 0);

    // The driver's own ioctl is asked first.
    t.driver_ioctl_claims = true;
    // The driver's value is the result of the call itself and is not stored at ARG, so this goes
    // through f.ioctl directly.
    EXPECT_EQ(f.ioctl(WDIOC_GETTIMEOUT, ARG), 4242);
    t.driver_ioctl_claims = false;
    EXPECT_EQ(write_text(f, "V"), 1);
}

TEST_F(WatchdogCore, OptionalOperationsAndPretimeout)
{
    // Neither WDIOF_SETTIMEOUT nor WDIOF_KEEPALIVEPING is set. The driver still has a ping
    // operation, so the refused keep-alive below shows that the option bit decides.
    test_wdt t(WDIOF_PRETIMEOUT);
    t.ops.get_timeleft = nullptr;
    // A timeout of 0 counts as none, and WDIOC_GETTIMEOUT answers -EOPNOTSUPP.
    t.wdd.timeout = 0;
    add(t);
    wdt_file f(wdt_test::node_of(&t.wdd));
    ASSERT_EQ(f.open_result, 0);
    int v = 0;
    EXPECT_EQ(f.ioctl(WDIOC_KEEPALIVE, 0), -EOPNOTSUPP);
    EXPECT_EQ(ioctl_int(f, WDIOC_SETTIMEOUT, 10), -EOPNOTSUPP);
    EXPECT_EQ(ioctl_int(f, WDIOC_GETTIMEOUT, 0), -EOPNOTSUPP);
    EXPECT_EQ(ioctl_int(f, WDIOC_GETTIMELEFT, 0), -EOPNOTSUPP);
    // Written directly, because this device refuses WDIOC_SETTIMEOUT. A pretimeout must be shorter
    // than the timeout: 10 of 10 is refused and 9 is taken.
    t.wdd.timeout = 10;
    EXPECT_EQ(ioctl_int(f, WDIOC_SETPRETIMEOUT, 10), -EINVAL);
    EXPECT_EQ(ioctl_int(f, WDIOC_SETPRETIMEOUT, 9), 0);
    EXPECT_EQ(ioctl_int(f, WDIOC_GETPRETIMEOUT, 0, &v), 0);
    EXPECT_EQ(v, 9);
}

TEST_F(WatchdogCore, DriverGoneUnderAnOpenFile)
{
    test_wdt t(OPTS);
    add(t);
    wdt_file f(wdt_test::node_of(&t.wdd));
    ASSERT_EQ(f.open_result, 0);
    // The file stays open past the driver. Later calls on it must answer -ENODEV without reaching
    // the driver, and its close must still succeed.
    remove(t);
    int v;
    EXPECT_EQ(ioctl_int(f, WDIOC_GETTIMEOUT, 0, &v), -ENODEV);
    EXPECT_EQ(write_text(f, "V"), -ENODEV);
    EXPECT_EQ(f.close(), 0);
}

TEST_F(WatchdogCore, StopOnUnregister)
{
    test_wdt t(OPTS);
    watchdog_stop_on_unregister(&t.wdd);
    add(t);
    {
        wdt_file f(wdt_test::node_of(&t.wdd));
        ASSERT_EQ(f.open_result, 0);
        // Unregistered while the file is open and without a 'V', so the one stop comes from the
        // unregistration. The close at the end of the block adds none.
        remove(t);
    }
    EXPECT_EQ(t.stops, 1);
}

// Hardware running at registration is fed at half its heartbeat until the
// open deadline; opening hands the feeding to user space.
TEST_F(WatchdogCore, WorkerFeedsRunningHardware)
{
    test_wdt t(OPTS);
    t.wdd.timeout = 2;  // heartbeat 2000 ms: a ping every second
    // Set before add(), because the core looks at registration whether the hardware already runs.
    t.wdd.status |= 1ul << WDOG_HW_RUNNING;
    add(t);
    long long t0 = test_wdt::now_ms();
    msleep(5500);
    // Pings fall at about 0, 1000, 2000, 3000, 4000 and 5000 ms, which makes six. One more is
    // allowed for.
    ASSERT_GE(t.pings.size(), 6u);
    EXPECT_LE(t.pings.size(), 7u);
    EXPECT_LE(t.pings[0] - t0, 10);
    for (size_t i = 1; i < t.pings.size(); i++)
        EXPECT_NEAR(double(t.pings[i] - t.pings[i - 1]), 1000.0, 20.0) << i;
    EXPECT_EQ(t.starts, 0);
    {
        wdt_file f(wdt_test::node_of(&t.wdd));
        ASSERT_EQ(f.open_result, 0);
        EXPECT_EQ(t.starts, 0) << "running hardware is pinged, not started";
        EXPECT_TRUE(watchdog_active(&t.wdd));
        size_t n = t.pings.size();
        // Longer than the timeout of 2 s: the worker stays quiet even when user space lets the
        // time run out.
        msleep(5000);
        EXPECT_EQ(t.pings.size(), n) << "no kernel pings while user space has it";
        EXPECT_EQ(write_text(f, "V"), 1);
    }
    EXPECT_EQ(t.stops, 1);
    // The stop also ends the running state. Otherwise the worker would take up feeding again after
    // the close, and the wait below would see pings.
    EXPECT_FALSE(watchdog_hw_running(&t.wdd));
    size_t n = t.pings.size();
    msleep(3000);
    EXPECT_EQ(t.pings.size(), n);
}

TEST_F(WatchdogCore, OpenTimeoutEndsKernelFeeding)
{
    const kernel_param* kp = nullptr;
    // The parameters lie one after another between these two section symbols, so a plain walk
    // finds one by its full name.
    for (const kernel_param* p = __start___param; p != __stop___param; p++)
        if (std::strcmp(p->name, "watchdog.open_timeout") == 0)
            kp = p;
    ASSERT_NE(kp, nullptr);
    // An open deadline of 3 s, set through the parameter's own parser. The value is global and
    // outlasts the device.
    ASSERT_EQ(kp->ops->set("3", kp), 0);
    test_wdt t(OPTS);
    t.wdd.timeout = 2;
    t.wdd.status |= 1ul << WDOG_HW_RUNNING;
    add(t);
    long long t0 = test_wdt::now_ms();
    // Runs well past the deadline, so a worker that kept on feeding would show in the last ping.
    msleep(8000);
    // Put back before the checks on the pings, so that a failed one cannot leave the deadline to
    // later cases.
    ASSERT_EQ(kp->ops->set("0", kp), 0);
    ASSERT_FALSE(t.pings.empty());
    // The last ping lands one heartbeat before the deadline, so that the
    // hardware expires at it.
    EXPECT_LE(t.pings.back() - t0, 3000 - 2000 + 20);
    // With a deadline of 3000 ms and a heartbeat of 2000 ms the last ping belongs at 1000 ms, so
    // 980 to 1020 is accepted.
    EXPECT_GE(t.pings.back() - t0, 1000 - 20);
}

// A heartbeat limit shorter than the timeout: the worker feeds the hardware
// until the timeout has passed since the last user ping, then stops.
TEST_F(WatchdogCore, HardwareHeartbeatCarriesALongTimeout)
{
    test_wdt t(OPTS);
    t.wdd.timeout = 10;
    // Half of this limit sets the worker's pace, one ping a second, while the timeout of 10 s sets
    // how long it goes on.
    t.wdd.max_hw_heartbeat_ms = 2000;
    add(t);
    wdt_file f(wdt_test::node_of(&t.wdd));
    ASSERT_EQ(f.open_result, 0);
    long long t0 = test_wdt::now_ms();
    // No user ping follows the open, so the user deadline passes at 10 s and the rest of the wait
    // shows that the feeding has ended.
    msleep(15000);
    ASSERT_GE(t.pings.size(), 4u);
    // Pinged each second; the last at the deadline less one heartbeat.
    EXPECT_LE(t.pings.back() - t0, 10000 - 2000 + 20);
    // The last ping is due at 10000 - 2000 = 8000 ms. One step of 1000 ms less is allowed, so 6980
    // to 8020 is accepted.
    EXPECT_GE(t.pings.back() - t0, 8000 - 1000 - 20);
    EXPECT_EQ(write_text(f, "V"), 1);
}

// Hardware that ran before the open and survives only a heartbeat shorter
// than the timeout: the open's ping starts the user deadline, and the worker
// goes on feeding the hardware up to it.
TEST_F(WatchdogCore, OpenOfRunningHardwareKeepsTheHeartbeat)
{
    test_wdt t(OPTS);
    t.wdd.timeout = 10;
    t.wdd.max_hw_heartbeat_ms = 2000;
    t.wdd.status |= 1ul << WDOG_HW_RUNNING;
    add(t);
    // The worker feeds alone for 3.5 s, so the open falls between two of its pings.
    msleep(3500);
    wdt_file f(wdt_test::node_of(&t.wdd));
    ASSERT_EQ(f.open_result, 0);
    long long t0 = test_wdt::now_ms();
    ASSERT_FALSE(t.pings.empty());
    // Exact equality holds because no virtual time passes between the open and the reading of t0.
    EXPECT_EQ(t.pings.back(), t0) << "opening pings";
    msleep(15000);
    EXPECT_GE(t.pings.size(), 8u);
    EXPECT_LE(t.pings.back() - t0, 10000 - 2000 + 20);
    EXPECT_GE(t.pings.back() - t0, 8000 - 1000 - 20);
    // The gaps are checked across the open too, so the change from the worker's own feeding to the
    // user deadline may not leave out a ping.
    for (size_t i = 1; i < t.pings.size(); i++)
        EXPECT_LE(t.pings[i] - t.pings[i - 1], 1000 + 20) << i;
    EXPECT_EQ(write_text(f, "V"), 1);
}

TEST_F(WatchdogCore, PingsCloserThanTheMinimumSpacingAreDeferred)
{
    test_wdt t(OPTS);
    t.wdd.min_hw_heartbeat_ms = 500;
    add(t);
    wdt_file f(wdt_test::node_of(&t.wdd));
    ASSERT_EQ(f.open_result, 0);
    // The start at the open counts as the last contact with the hardware, so the spacing of 500 ms
    // runs from here.
    long long t0 = test_wdt::now_ms();
    EXPECT_EQ(t.starts, 1);
    // A deferred ping still returns 0 to user space. Both requests fall within the spacing and end
    // up as the single ping checked below.
    EXPECT_EQ(f.ioctl(WDIOC_KEEPALIVE, 0), 0);
    EXPECT_EQ(f.ioctl(WDIOC_KEEPALIVE, 0), 0);
    EXPECT_TRUE(t.pings.empty()) << "deferred";
    msleep(700);
    ASSERT_EQ(t.pings.size(), 1u);
    EXPECT_NEAR(double(t.pings[0] - t0), 500.0, 20.0);
    EXPECT_EQ(write_text(f, "V"), 1);
}

// Gives null for an unknown name, so a caller checks the result before it uses the parameter's
// operations.
const kernel_param* find_param(const char* name)
{
    for (const kernel_param* p = __start___param; p != __stop___param; p++)
        if (std::strcmp(p->name, name) == 0)
            return p;
    return nullptr;
}

// Shared by the calls of the hook below, so it is set to 0 before use.
int restarts;
// The old count decides: the first call sees 0 and succeeds, the second sees 1 and fails with
// -EIO.
int test_restart(watchdog_device*, unsigned long, void*) { return restarts++ ? -EIO : 0; }

TEST_F(WatchdogCore, RebootAndRestartHooks)
{
    test_wdt t(OPTS);
    // The driver's choices are made before add(). Registration fills in the notifiers, which the
    // case then calls directly in place of a real reboot.
    watchdog_stop_on_reboot(&t.wdd);
    t.ops.restart = test_restart;
    watchdog_set_restart_priority(&t.wdd, 150);
    add(t);
    EXPECT_EQ(t.wdd.restart_nb.priority, 150);
    ASSERT_NE(t.wdd.reboot_nb.notifier_call, nullptr);
    // Going down stops running hardware; a restart code does nothing else.
    EXPECT_EQ(t.wdd.reboot_nb.notifier_call(&t.wdd.reboot_nb, SYS_HALT, nullptr), NOTIFY_DONE);
    EXPECT_EQ(t.stops, 0) << "not running";
    // Set by hand and left set by the calls, so each of the three codes below stops the hardware
    // once, which makes 3.
    t.wdd.status |= 1ul << WDOG_HW_RUNNING;
    for (unsigned long code : {SYS_DOWN, SYS_HALT, SYS_POWER_OFF})
        EXPECT_EQ(t.wdd.reboot_nb.notifier_call(&t.wdd.reboot_nb, code, nullptr), NOTIFY_DONE);
    EXPECT_EQ(t.stops, 3);
    EXPECT_EQ(t.wdd.reboot_nb.notifier_call(&t.wdd.reboot_nb, 0, nullptr), NOTIFY_DONE);
    EXPECT_EQ(t.stops, 3);
    t.stop_result = -EIO;
    // A stop that fails is reported as NOTIFY_BAD, the notifier result that ends the chain.
    EXPECT_EQ(t.wdd.reboot_nb.notifier_call(&t.wdd.reboot_nb, SYS_HALT, nullptr), NOTIFY_BAD);
    t.stop_result = 0;
    t.wdd.status &= ~(1ul << WDOG_HW_RUNNING);
    ASSERT_NE(t.wdd.restart_nb.notifier_call, nullptr);
    restarts = 0;
    EXPECT_EQ(t.wdd.restart_nb.notifier_call(&t.wdd.restart_nb, 0, nullptr), NOTIFY_DONE);
    EXPECT_EQ(t.wdd.restart_nb.notifier_call(&t.wdd.restart_nb, 0, nullptr), NOTIFY_BAD);

    // The parameter overrides the driver's choice at registration.
    const kernel_param* kp = find_param("watchdog.stop_on_reboot");
    ASSERT_NE(kp, nullptr);
    // The driver asks for the stop below, but the parameter at 0 wins and the status bit stays
    // clear.
    ASSERT_EQ(kp->ops->set("0", kp), 0);
    test_wdt off(OPTS);
    watchdog_stop_on_reboot(&off.wdd);
    add(off);
    EXPECT_FALSE(off.wdd.status & (1ul << WDOG_STOP_ON_REBOOT));
    ASSERT_EQ(kp->ops->set("1", kp), 0);
    // Now the parameter forces the stop on a driver that has none. The registration still
    // succeeds, and the core only logs that it cannot do this.
    test_wdt no_stop(OPTS, false);
    no_stop.wdd.max_hw_heartbeat_ms = 1000;
    test_support::console_capture cap;
    add(no_stop);
    EXPECT_TRUE(cap.has("stop_on_reboot not supported"));
    // Neither forced value may reach later cases, since the parameter is global.
    ASSERT_EQ(kp->ops->set("-1", kp), 0);
}

TEST_F(WatchdogCore, LastHardwareKeepaliveAndInitTimeout)
{
    // A null device is refused with an error and not followed.
    EXPECT_EQ(watchdog_set_last_hw_keepalive(nullptr, 0), -EINVAL);
    test_wdt t(OPTS);
    t.wdd.min_hw_heartbeat_ms = 1000;
    add(t);
    // Not running: recorded only.
    EXPECT_EQ(watchdog_set_last_hw_keepalive(&t.wdd, 100), 0);
    EXPECT_TRUE(t.pings.empty());

    struct init_case {
        unsigned parm;
        int result;
        unsigned timeout;
        const char* log;
    };
    // The rows run in order on one device. The first sets 20; the 0 of the second means no value
    // was given and keeps that 20; 700 is above the limit of 600; 4294968 s is too many
    // milliseconds for 32 bits. A refused value leaves 20 in place.
    const init_case cases[] = {
        {20, 0, 20, nullptr},
        {0, 0, 20, nullptr},
        {700, -EINVAL, 20, "driver supplied timeout (700) out of range"},
        {4294968, -EINVAL, 20, "falling back to default timeout (20)"},
    };
    for (const init_case& c : cases) {
        // A new capture for each row, so that a message from an earlier row cannot satisfy the
        // check.
        test_support::console_capture cap;
        EXPECT_EQ(watchdog_init_timeout(&t.wdd, c.parm, nullptr), c.result) << c.parm;
        EXPECT_EQ(t.wdd.timeout, c.timeout) << c.parm;
        if (c.log) {
            EXPECT_TRUE(cap.has(c.log)) << c.parm;
        }
    }
}

}  // namespace
