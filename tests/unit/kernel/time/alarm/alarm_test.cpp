// Alarm timers over virtual time: the kernel interface before any RTC,
// moving an alarm on by whole intervals, the choice of the RTC that wakes
// the system, the alarm clocks once it is there, and the suspend hook that
// programs it, with the "alarmtimer" platform device and driver. The tests
// run in order: the RTC, once chosen, stays.
#include <orvek/alarmtimer.h>
#include <orvek/platform_device.h>
#include <orvek/rtc.h>
#include <orvek/string.h>

#include <vector>

#include "alarmtimer_internal.h"
#include "rtc_core.h"
#include "../posix/posix_support.h"
#include "support/own_process.h"

// Link-time wrapper (see test.cmake) of orvek::capable(int).
extern "C" bool __wrap__ZN5orvek7capableEi(int) { return posix_test::privileged; }

namespace {

using namespace posix_test;
using orvek::s64;

constexpr unsigned long EVENT = UBASE;
constexpr unsigned long TIMER_ID = UBASE + 64;
constexpr unsigned long SETTING = UBASE + 128;
constexpr unsigned long TIMESPEC = UBASE + 256;
constexpr s64 MS = orvek::NSEC_PER_MSEC;

// A battery clock whose time the test keeps, with a wake-up alarm, on a
// platform device of its own, registered with the RTC class.
struct fake_rtc {
    orvek::platform_device* parent = nullptr;
    orvek::rtc_device* rtc = nullptr;
    orvek::ktime_t alarm_at = 0;
    int alarm_sets = 0;
    bool wakeup = false;
};
fake_rtc rtc_a, rtc_b, rtc_c, rtc_plain;

fake_rtc* rtc_of(const orvek::device* parent) { return static_cast<fake_rtc*>(orvek::dev_get_drvdata(parent)); }

}  // namespace

// Link-time wrapper (see test.cmake): the fake clocks decide whether their
// device may wake the system.
extern "C" bool __wrap__ZN5orvek17device_may_wakeupEPKNS_6deviceE(const orvek::device* dev)
{
    fake_rtc* f = dev ? rtc_of(dev) : nullptr;
    return f && f->wakeup;
}

namespace {

int rtc_read(orvek::device*, orvek::rtc_time* tm)
{
    orvek::rtc_time64_to_tm(1800000000, tm);
    return 0;
}

int rtc_set_alarm(orvek::device* parent, orvek::rtc_wkalrm* alarm)
{
    rtc_of(parent)->alarm_at = orvek::rtc_tm_to_ktime(alarm->time);
    rtc_of(parent)->alarm_sets++;
    return 0;
}

const orvek::rtc_class_ops rtc_ops = {.read_time = rtc_read, .set_alarm = rtc_set_alarm};
const orvek::rtc_class_ops rtc_ops_no_alarm = {.read_time = rtc_read};

// The clock on a new platform device, not registered yet.
void alloc_rtc(fake_rtc* f, const char* name, bool alarm)
{
    f->parent = orvek::platform_device_register_simple(name, orvek::PLATFORM_ID_NONE, nullptr, 0);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(f->parent)) << name;
    orvek::dev_set_drvdata(&f->parent->dev, f);
    orvek::rtc_device* rtc = orvek::devm_rtc_allocate_device(&f->parent->dev);
    ASSERT_FALSE(orvek::IS_ERR(rtc)) << name;
    rtc->ops = alarm ? &rtc_ops : &rtc_ops_no_alarm;
    f->rtc = rtc;
}

// Registers the clock once, through the class, which offers it to the
// alarm timers' interface; later calls only change whether it may wake.
void make_rtc(fake_rtc* f, const char* name, bool alarm, bool wakeup)
{
    f->wakeup = wakeup;
    if (f->rtc)
        return;
    alloc_rtc(f, name, alarm);
    ASSERT_EQ(orvek::__devm_rtc_register_device(nullptr, f->rtc), 0) << name;
}

struct counted_alarm {
    orvek::alarm a;
    int fired = 0;
    orvek::ktime_t interval = 0;
};

orvek::alarmtimer_restart count_fire(orvek::alarm* a, orvek::ktime_t now)
{
    auto* c = reinterpret_cast<counted_alarm*>(a);
    c->fired++;
    if (!c->interval)
        return orvek::ALARMTIMER_NORESTART;
    orvek::alarm_forward(a, now, c->interval);
    return orvek::ALARMTIMER_RESTART;
}

// A driver that binds no "alarmtimer" device; while the device of the RTC
// `outer` is added, its probe offers `inner` as though that RTC had been
// added at the same moment.
orvek::rtc_device* race_outer;
orvek::rtc_device* race_inner;
int race_result = 1;

int race_probe(orvek::platform_device* pdev)
{
    if (race_inner && pdev->dev.parent == &race_outer->dev) {
        orvek::rtc_device* inner = race_inner;
        race_inner = nullptr;
        race_result = orvek::alarmtimer_rtc_add_device(inner);
    }
    return -ENODEV;
}

const orvek::platform_id_entry race_ids[] = {{"alarmtimer", 0}, {"", 0}};
orvek::platform_driver race_driver = {
    .probe = race_probe,
    .remove = nullptr,
    .remove_void = nullptr,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "alarm-race"},
    .id_table = race_ids,
    .no_probe_deferral = false,
};

int count_alarm_device(orvek::device* dev, void* data)
{
    if (strncmp(orvek::dev_name(dev), "alarmtimer.", 11) == 0)
        static_cast<std::vector<orvek::device*>*>(data)->push_back(dev);
    return 0;
}

// The "alarmtimer" devices on the platform bus.
std::vector<orvek::device*> alarm_devices()
{
    std::vector<orvek::device*> found;
    orvek::bus_for_each_dev(&orvek::platform_bus_type, nullptr, &found, count_alarm_device);
    return found;
}

class Alarms : public PosixTest {
protected:
    void SetUp() override
    {
        PosixTest::SetUp();
        static bool started;
        if (!started) {
            started = true;
            // The device set and the platform bus (the device links' start-up
            // needs a booted board and fails; the set itself exists).
            orvek::devices_init();
            orvek::buses_init();
            orvek::classes_init();
            ASSERT_EQ(orvek::platform_bus_init(), 0);
            ASSERT_EQ(orvek::platform_driver_register(&race_driver), 0);
            ASSERT_EQ(orvek::rtc_core_init(), 0);
            ASSERT_EQ(orvek::alarmtimer_init(), 0);
        }
    }
    // The alarm RTC the boot chose (B, which can wake the system), for
    // the cases that need one; the choice holds for the boot.
    static void rtc_chosen()
    {
        if (orvek::alarmtimer_get_rtcdev())
            return;
        bool registered = rtc_b.rtc;
        make_rtc(&rtc_b, "clock-b", true, true);
        if (registered) {
            ASSERT_EQ(orvek::alarmtimer_rtc_add_device(rtc_b.rtc), 0);
        }
        ASSERT_EQ(orvek::alarmtimer_get_rtcdev(), rtc_b.rtc);
    }
};

TEST_F(Alarms, MovingOnByWholeIntervals)
{
    orvek::alarm a;
    orvek::alarm_init(&a, orvek::ALARM_BOOTTIME, nullptr);
    struct {
        s64 expiry, now, interval;
        orvek::u64 added;
        s64 after;
    } cases[] = {
        {1000, 900, 100, 0, 1000},    // not expired yet
        {1000, 1100, 100, 2, 1200},   // exactly one interval before now
        {1000, 1050, 100, 1, 1100},
        {1000, 1350, 100, 4, 1400},
        {1000, 5000, 0, 0, 1000},     // an empty interval changes nothing
    };
    for (const auto& c : cases) {
        a.node.expires = c.expiry;
        EXPECT_EQ(orvek::alarm_forward(&a, c.now, c.interval), c.added) << c.now << " " << c.interval;
        EXPECT_EQ(a.node.expires, c.after);
    }
}

// Before an RTC is chosen, which holds for the rest of the boot: the case
// has a process of its own.
TEST_F(Alarms, WithoutAnRtcTheClocksAreUnavailableButKernelAlarmsRun)
{
    if (test_support::ran_in_own_process())
        return;
    ASSERT_EQ(orvek::alarmtimer_get_rtcdev(), nullptr);
    run_process([] {
        EXPECT_EQ(call(orvek::sys_clock_gettime, orvek::CLOCK_REALTIME_ALARM, TIMESPEC), -EINVAL);
        EXPECT_EQ(call(orvek::sys_clock_getres, orvek::CLOCK_BOOTTIME_ALARM, TIMESPEC), -EINVAL);
        EXPECT_EQ(call(orvek::sys_timer_create, orvek::CLOCK_BOOTTIME_ALARM, 0, TIMER_ID), -EOPNOTSUPP);
        put(TIMESPEC, orvek::user_timespec64{0, 0});
        EXPECT_EQ(call(orvek::sys_clock_nanosleep, orvek::CLOCK_REALTIME_ALARM, 0, TIMESPEC, 0), -EOPNOTSUPP);
    });
    counted_alarm c;
    c.interval = 4 * MS;
    orvek::alarm_init(&c.a, orvek::ALARM_REALTIME, count_fire);
    orvek::alarm_start_relative(&c.a, 10 * MS);
    EXPECT_EQ(orvek::alarm_expires_remaining(&c.a), 10 * MS);
    orvek::host_time_advance_ns(9 * MS);
    EXPECT_EQ(c.fired, 0);
    orvek::host_time_advance_ns(2 * MS);
    EXPECT_EQ(c.fired, 1);
    orvek::host_time_advance_ns(8 * MS);
    EXPECT_EQ(c.fired, 3) << "restarted every 4 ms";
    EXPECT_EQ(orvek::alarm_try_to_cancel(&c.a), 1);
    EXPECT_EQ(orvek::alarm_try_to_cancel(&c.a), 0);
    orvek::host_time_advance_ns(10 * MS);
    EXPECT_EQ(c.fired, 3);
    EXPECT_EQ(orvek::alarmtimer_suspend(), 0) << "no RTC: nothing to program";
}

// The boot's choice, in a process of its own.
TEST_F(Alarms, TheFirstRtcThatCanWakeTheSystemIsChosen)
{
    if (test_support::ran_in_own_process())
        return;
    // Registered through the class, each is offered to the interface and
    // refused; so is each when offered again.
    make_rtc(&rtc_plain, "clock-plain", false, true);
    make_rtc(&rtc_a, "clock-a", true, false);
    make_rtc(&rtc_b, "clock-b", true, false);
    EXPECT_EQ(orvek::alarmtimer_get_rtcdev(), nullptr);
    EXPECT_EQ(orvek::alarmtimer_rtc_add_device(rtc_plain.rtc), -EPERM) << "no alarm";
    EXPECT_EQ(orvek::alarmtimer_rtc_add_device(rtc_a.rtc), -EPERM) << "cannot wake";
    EXPECT_TRUE(alarm_devices().empty()) << "a refused RTC gets no platform device";
    // Through the class: the interface is offered C. While its platform
    // device is being added, B (now able to wake the system) comes too and
    // is chosen first; C's device goes again.
    rtc_b.wakeup = true;
    rtc_c.wakeup = true;
    alloc_rtc(&rtc_c, "clock-c", true);
    race_outer = rtc_c.rtc;
    race_inner = rtc_b.rtc;
    EXPECT_EQ(orvek::__devm_rtc_register_device(nullptr, rtc_c.rtc), 0);
    EXPECT_EQ(race_inner, nullptr) << "the race did not happen";
    EXPECT_EQ(race_result, 0);
    EXPECT_EQ(orvek::alarmtimer_get_rtcdev(), rtc_b.rtc);
    std::vector<orvek::device*> devs = alarm_devices();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_STREQ(orvek::dev_name(devs[0]), "alarmtimer.1.auto") << "number 0 went to C's device";
    EXPECT_EQ(devs[0]->parent, &rtc_b.rtc->dev);
    ASSERT_NE(devs[0]->driver, nullptr);
    EXPECT_STREQ(devs[0]->driver->name, "alarmtimer") << "bound to the alarm timer's driver";
    rtc_a.wakeup = true;
    EXPECT_EQ(orvek::alarmtimer_rtc_add_device(rtc_a.rtc), -EBUSY);
    EXPECT_EQ(orvek::alarmtimer_get_rtcdev(), rtc_b.rtc);
    EXPECT_EQ(alarm_devices(), devs) << "a second RTC keeps no platform device";
}

TEST_F(Alarms, AlarmClocksAndTimersOnceAnRtcIsThere)
{
    rtc_chosen();
    ASSERT_NE(orvek::alarmtimer_get_rtcdev(), nullptr);
    run_process([] {
        EXPECT_EQ(call(orvek::sys_clock_getres, orvek::CLOCK_REALTIME_ALARM, TIMESPEC), 0);
        EXPECT_EQ(ns_of(get<orvek::user_timespec64>(TIMESPEC)), 1);
        EXPECT_EQ(call(orvek::sys_clock_gettime, orvek::CLOCK_BOOTTIME_ALARM, TIMESPEC), 0);
        EXPECT_EQ(ns_of(get<orvek::user_timespec64>(TIMESPEC)), orvek::ktime_get_boottime());
        EXPECT_EQ(call(orvek::sys_timer_create, orvek::CLOCK_BOOTTIME_ALARM, 0, TIMER_ID), -EPERM);
        privileged = true;
        orvek::sigevent ev{};
        ev.sigev_signo = 40;
        ev.sigev_notify = orvek::SIGEV_SIGNAL;
        put(EVENT, ev);
        set_disposition(40, HANDLED);
        ASSERT_EQ(call(orvek::sys_timer_create, orvek::CLOCK_BOOTTIME_ALARM, EVENT, TIMER_ID), 0);
        int id = get<int>(TIMER_ID);
        put(SETTING, uits(5 * MS, 5 * MS));
        ASSERT_EQ(call(orvek::sys_timer_settime, unsigned(id), 0, SETTING, 0), 0);
        advance_ns(6 * MS);
        orvek::kernel_siginfo info;
        ASSERT_EQ(take_signal(&info), 40);
        advance_ns(12 * MS);
        ASSERT_EQ(take_signal(&info), 40);
        EXPECT_EQ(info.f.timer.overrun, 1) << "the period at 15 ms passed while the signal waited";
        EXPECT_EQ(call(orvek::sys_timer_delete, unsigned(id)), 0);

        put(TIMESPEC, orvek::user_timespec64{0, 0});
        EXPECT_EQ(call(orvek::sys_clock_nanosleep, orvek::CLOCK_BOOTTIME_ALARM, 0, TIMESPEC, 0), 0)
            << "a sleep of nothing ends at once";
        EXPECT_EQ(call(orvek::sys_clock_nanosleep, orvek::CLOCK_BOOTTIME_ALARM, 2, TIMESPEC, 0), -EINVAL);
        privileged = false;
        EXPECT_EQ(call(orvek::sys_clock_nanosleep, orvek::CLOCK_BOOTTIME_ALARM, 0, TIMESPEC, 0), -EPERM);
    });
}

TEST_F(Alarms, AnAlarmSleepWakesAtItsTime)
{
    rtc_chosen();
    bool done;
    long ret = -1;
    s64 start = 0, end = 0;
    spawn([&] {
        unsigned long dir = orvek::host_pgdir_alloc();
        ASSERT_EQ(orvek::host_user_map(dir, UBASE, orvek::PAGE_SIZE, USER_RW), 0);
        orvek::current->thread.page_dir = dir;
        privileged = true;
        put(TIMESPEC, orvek::user_timespec64{0, 30 * MS});
        start = orvek::ktime_get();
        ret = call(orvek::sys_clock_nanosleep, orvek::CLOCK_REALTIME_ALARM, 0, TIMESPEC, 0);
        end = orvek::ktime_get();
        privileged = false;
        orvek::current->thread.page_dir = 0;
    }, &done);
    idle_until(&done);
    EXPECT_EQ(ret, 0);
    EXPECT_GE(end - start, 30 * MS);
    EXPECT_LE(end - start, 30 * MS + 10);
}

TEST_F(Alarms, SuspendProgramsTheRtcForTheNextAlarmOrRefusesWhenItIsNear)
{
    rtc_chosen();
    counted_alarm near, far;
    orvek::alarm_init(&near.a, orvek::ALARM_BOOTTIME, count_fire);
    orvek::alarm_init(&far.a, orvek::ALARM_REALTIME, count_fire);
    orvek::alarm_start_relative(&far.a, 10 * orvek::NSEC_PER_SEC);
    orvek::alarm_start_relative(&near.a, 1500 * MS);
    EXPECT_EQ(orvek::alarmtimer_suspend(), -EBUSY) << "an alarm 1.5 s away";
    EXPECT_EQ(orvek::alarm_cancel(&near.a), 1);
    int sets = rtc_b.alarm_sets;
    EXPECT_EQ(orvek::alarmtimer_suspend(), 0);
    EXPECT_EQ(rtc_b.alarm_sets, sets + 1);
    EXPECT_EQ(rtc_b.alarm_at, orvek::ktime_set(1800000000 + 10, 0)) << "the RTC's time plus 10 s";
    EXPECT_EQ(orvek::alarmtimer_resume(), 0);
    // An alarm due this very nanosecond is the nearest of all, not none.
    counted_alarm now;
    orvek::alarm_init(&now.a, orvek::ALARM_REALTIME, count_fire);
    orvek::alarm_start(&now.a, orvek::ktime_get_real());
    EXPECT_EQ(orvek::alarmtimer_suspend(), -EBUSY) << "an alarm due now, the other one 10 s away";
    EXPECT_EQ(orvek::alarm_cancel(&far.a), 1);
    EXPECT_EQ(orvek::alarmtimer_suspend(), -EBUSY) << "an alarm due now alone";
    EXPECT_EQ(orvek::alarm_cancel(&now.a), 1);
}

}  // namespace
