// The thermal core with test sensors and cooling devices: zone registration
// and its refusals, delays in ticks, hot and critical trips, step_wise
// against a model of its table over random series, shared cooling devices,
// bindings, the trip window, the sysfs files, and zones from the device tree
// with their cooling maps.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/of.h>
#include <orvek/thermal.h>
#include <orvek/timer.h>

#include "thermal_core.h"
#include "lib/sysfs_text.h"
#include "support/console_capture.h"

// The hardware-protection shutdown a critical trip requests is recorded,
// not carried out.
namespace {
// Each entry is the reason, a slash and the delay, such as "Temperature too high/0". The list is
// global and outlives a single test, so a test clears it before it provokes a shutdown.
std::vector<std::string> shutdown_requests;
}
// The name is the linker's __wrap_ prefix followed by the mangled name of
// orvek::hw_protection_shutdown(const char*, int). extern "C" keeps the compiler from mangling it
// a second time. The mangled part encodes the namespace and the parameter types, so a change to
// either must be repeated here, or calls no longer land in this recorder.
extern "C" void __wrap__ZN5orvek22hw_protection_shutdownEPKci(const char* reason, int ms_until_forced)
{
    shutdown_requests.push_back(std::string(reason) + "/" + std::to_string(ms_until_forced));
}

namespace {

using namespace orvek;

// A sensor whose temperature the test sets; it records the windows it is
// given and the hot and critical calls.
struct sensor {
    // Held per sensor rather than shared, because the constructor chooses the callbacks and
    // registration can fill in a missing one, as the default critical operation shows.
    thermal_zone_device_ops ops{};
    int temp = 25000;
    int read_error = 0;
    std::vector<std::pair<int, int>> windows;
    int hot_calls = 0, critical_calls = 0;
    thermal_zone_device* tz = nullptr;

    // Recovers the sensor from the zone's private data. This holds because registration is given
    // the sensor's own address as that data, both in reg() and in the device-tree tests.
    static sensor* of(thermal_zone_device* tz) { return static_cast<sensor*>(thermal_zone_device_priv(tz)); }
    // with_window adds the set_trips callback. own_critical set to false leaves ops.critical null,
    // so that registration supplies the default operation that requests a shutdown.
    sensor(bool with_window = false, bool own_critical = true)
    {
        ops.get_temp = [](thermal_zone_device* tz, int* t) {
            sensor* s = of(tz);
            // A nonzero read_error is returned before *t is written, so the caller gets no
            // temperature from a failed read.
            if (s->read_error)
                return s->read_error;
            *t = s->temp;
            return 0;
        };
        if (with_window)
            ops.set_trips = [](thermal_zone_device* tz, int low, int high) {
                of(tz)->windows.push_back({low, high});
                return 0;
            };
        ops.hot = [](thermal_zone_device* tz) { of(tz)->hot_calls++; };
        if (own_critical)
            ops.critical = [](thermal_zone_device* tz) { of(tz)->critical_calls++; };
    }
    ~sensor()
    {
        // tz is null when nothing was registered through reg() and an error pointer when
        // registration was refused; neither may be unregistered. Code that ends the zone some
        // other way must leave tz null.
        if (!IS_ERR_OR_NULL(tz))
            thermal_zone_device_unregister(tz);
    }
    // Keeps the result in tz even when it is an error pointer, so callers check it before using
    // the zone. The trips array is used in place: a hysteresis written through sysfs shows up in
    // the caller's array.
    thermal_zone_device* reg(const char* type, thermal_trip* trips, int n, int mask = 0,
                             const thermal_zone_params* tzp = nullptr, int passive = 0, int polling = 0)
    {
        tz = thermal_zone_device_register_with_trips(type, trips, n, mask, this, &ops, tzp, passive, polling);
        return tz;
    }
    void read(int t)
    {
        // The value must be in place before the update, which calls back into get_temp. The
        // effects are there when read() returns, so the tests check targets and call counts right
        // after it.
        temp = t;
        thermal_zone_device_update(tz, THERMAL_EVENT_UNSPECIFIED);
    }
    std::string path() const { return std::string("/sys/class/thermal/") + dev_name(&tz->dev); }
};

// A cooling device with states 0..max that records the states set.
struct fan {
    // The callbacks find the fan through devdata, which is the this pointer given at registration.
    thermal_cooling_device_ops ops{};
    unsigned long max = 3, cur = 0;
    std::vector<unsigned long> sets;
    thermal_cooling_device* cdev = nullptr;
    static fan* of(thermal_cooling_device* c) { return static_cast<fan*>(c->devdata); }
    // max is set in the initialiser list, ahead of the registration in the body, so get_max_state
    // gives the right limit from its first call.
    explicit fan(unsigned long max_state = 3, const char* type = "fan", device_node* np = nullptr) : max(max_state)
    {
        ops.get_max_state = [](thermal_cooling_device* c, unsigned long* s) {
            *s = of(c)->max;
            return 0;
        };
        ops.get_cur_state = [](thermal_cooling_device* c, unsigned long* s) {
            *s = of(c)->cur;
            return 0;
        };
        ops.set_cur_state = [](thermal_cooling_device* c, unsigned long s) {
            of(c)->cur = s;
            of(c)->sets.push_back(s);
            return 0;
        };
        // With a node the device is registered against it, which lets the cooling maps of
        // device-tree zones refer to it. Without one, tests bind it by hand.
        cdev = np ? thermal_of_cooling_device_register(np, type, this, &ops)
                  : thermal_cooling_device_register(type, this, &ops);
    }
    ~fan()
    {
        // Unregistering also removes the device's bindings from the zones. A fan declared after
        // its sensor is destroyed first, while the zone still exists.
        if (!IS_ERR_OR_NULL(cdev))
            thermal_cooling_device_unregister(cdev);
    }
    std::string path() const { return std::string("/sys/class/thermal/") + dev_name(&cdev->dev); }
};

// Returns null when the device is not bound to that trip. The instance carries the limits, weight
// and current target the tests look at.
thermal_instance* instance_of(thermal_zone_device* tz, thermal_cooling_device* cdev, int trip)
{
    return get_thermal_instance(tz, cdev, trip);
}

TEST(Thermal, TheGovernorAndClassAreThereAtBoot)
{
    EXPECT_TRUE(sysfs_text::exists("/sys/class/thermal"));
    // The list builder is given no size, so it gets a full aligned page, like the buffer of a
    // sysfs show method.
    alignas(4096) static char buf[4096];
    EXPECT_EQ(std::string(buf, size_t(thermal_build_list_of_policies(buf))), "step_wise \n");
    // Boot has already registered this governor, so a second attempt must be refused instead of
    // linking it twice.
    EXPECT_EQ(thermal_register_governor(&thermal_gov_step_wise), -EBUSY);
    EXPECT_EQ(thermal_register_governor(nullptr), -EINVAL);
}

TEST(Thermal, ZoneRegistrationRefusals)
{
    // 32 entries, so that even the row with the largest count describes an array that really
    // exists.
    thermal_trip trips[32] = {};
    struct row {
        const char* type;
        int ntrips;
        int mask;
        bool ops;
        // The text the refusal must log; null marks a row that must be accepted.
        const char* message;
    };
    // The mask has one bit per trip: 0x4 names trip 2, which a zone with two trips (0 and 1) does
    // not have. The 19-character name is the longest that fits in 20 bytes with its terminator.
    const row rows[] = {
        {"", 0, 0, true, "No thermal zone type defined"},
        {nullptr, 0, 0, true, "No thermal zone type defined"},
        {"twenty-characters-x", 0, 0, true, nullptr},  // 19: accepted
        {"twenty-characters-xy", 0, 0, true, "Thermal zone name (twenty-characters-xy) too long, should be under 20"},
        {"many", 32, 0, true, "Incorrect number of thermal trips"},
        {"masked", 2, 0x4, true, "Incorrect number of thermal trips"},
        {"negative", -1, 0, true, "Incorrect number of thermal trips"},
        {"no-ops", 0, 0, false, "Thermal zone device ops not defined"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.type ? r.type : "(null)");
        sensor s;
        test_support::console_capture log;
        // The result stays in a local and s.tz stays null, so the sensor's destructor does nothing
        // here. The accepted row therefore unregisters its zone itself.
        thermal_zone_device* tz = thermal_zone_device_register_with_trips(r.type, trips, r.ntrips, r.mask, &s,
                                                                          r.ops ? &s.ops : nullptr, nullptr, 0, 0);
        if (!r.message) {
            ASSERT_FALSE(IS_ERR(tz));
            EXPECT_STREQ(thermal_zone_device_type(tz), r.type);
            thermal_zone_device_unregister(tz);
            continue;
        }
        EXPECT_EQ(PTR_ERR(tz), -EINVAL);
        EXPECT_TRUE(log.has(r.message)) << test_support::console_text;
    }
    sensor s;
    // A count of 2 with no array is refused, while a null array with a count of 0 is fine, as
    // other tests here use it.
    EXPECT_EQ(PTR_ERR(thermal_zone_device_register_with_trips("no-trips", nullptr, 2, 0, &s, &s.ops, nullptr, 0, 0)),
              -EINVAL);
}

// At 100 Hz a tick is 10 ms: 250 ms is 25 ticks and 1000 ms is 100. A delay of 1 ms becomes one
// tick, since 0 would mean no polling at all.
TEST(Thermal, DelaysBecomeTicksAndLongOnesAreRounded)
{
    sensor a, b;
    ASSERT_FALSE(IS_ERR(a.reg("delay-a", nullptr, 0, 0, nullptr, 250, 1000)));
    EXPECT_EQ(a.tz->passive_delay_jiffies, 25u);
    EXPECT_EQ(a.tz->polling_delay_jiffies, 100u);
    ASSERT_FALSE(IS_ERR(b.reg("delay-b", nullptr, 0, 0, nullptr, 1, 1500)));
    EXPECT_EQ(b.tz->passive_delay_jiffies, 1u) << "rounded up";
    // 1500 ms is 150 ticks, past one second, so it is rounded to line up with other timers. The
    // expected value comes from round_jiffies itself and not from a fixed number.
    EXPECT_EQ(b.tz->polling_delay_jiffies, round_jiffies(150));
}

TEST(Thermal, HotAndCriticalTripsActOnlyAboveZeroAndAtTheirTemperature)
{
    thermal_trip trips[] = {
        {0, 0, THERMAL_TRIP_CRITICAL, nullptr},       // 0: disabled, never acts
        {90000, 0, THERMAL_TRIP_HOT, nullptr},
        {100000, 0, THERMAL_TRIP_CRITICAL, nullptr},
        {-5000, 0, THERMAL_TRIP_CRITICAL, nullptr},   // below 0: never acts
    };
    sensor s;
    ASSERT_FALSE(IS_ERR(s.reg("hotcrit", trips, 4)));
    // Bit 0 stands for trip 0, whose temperature is 0. The trip at -5000 does not get a bit, yet
    // it must not act either.
    EXPECT_EQ(s.tz->trips_disabled, 0x1u);
    // Enabling reads the sensor at its initial 25000, which is already above both 0 and -5000. The
    // count of zero critical calls further down shows that neither trip fired.
    ASSERT_EQ(thermal_zone_device_enable(s.tz), 0);
    s.read(89999);
    EXPECT_EQ(s.hot_calls, 0);
    s.read(90000);
    EXPECT_EQ(s.hot_calls, 1);
    EXPECT_EQ(s.critical_calls, 0);
    s.read(100000);
    EXPECT_EQ(s.critical_calls, 1) << "the trip at 100000 acts as soon as the zone reaches it";
    // The lookup takes the first trip of critical type in index order, even a disabled one, so it
    // gives 0 and not 100000.
    int crit = 0;
    EXPECT_EQ(thermal_zone_get_crit_temp(s.tz, &crit), 0);
    EXPECT_EQ(crit, 0) << "the first critical trip";

    // The default critical operation requests the protection shutdown.
    sensor d(false, false);
    thermal_trip t[] = {{50000, 0, THERMAL_TRIP_CRITICAL, nullptr}};
    ASSERT_FALSE(IS_ERR(d.reg("crit-default", t, 1)));
    // The sensor left this callback null; registration wrote the default into the caller's own
    // ops.
    EXPECT_EQ(d.ops.critical, thermal_zone_device_critical);
    ASSERT_EQ(thermal_zone_device_enable(d.tz), 0);
    shutdown_requests.clear();
    test_support::console_capture log;
    d.read(50000);
    EXPECT_EQ(shutdown_requests, (std::vector<std::string>{"Temperature too high/0"}));
    EXPECT_TRUE(log.has("crit-default: critical temperature reached, shutting down"));
}

TEST(Thermal, AReadFailureKeepsTheTemperature)
{
    sensor s;
    ASSERT_FALSE(IS_ERR(s.reg("readfail", nullptr, 0)));
    ASSERT_EQ(thermal_zone_device_enable(s.tz), 0);
    s.read(40000);
    EXPECT_EQ(s.tz->temperature, 40000);
    // The next read offers 50000 together with an error, so a temperature still at 40000 shows
    // that the failed read changed nothing.
    s.read_error = -EIO;
    {
        test_support::console_capture log;
        s.read(50000);
        EXPECT_EQ(s.tz->temperature, 40000);
        EXPECT_TRUE(log.has("failed to read out thermal zone (-5)"));
    }
    s.read_error = -EAGAIN;
    {
        test_support::console_capture log;
        s.read(50000);
        EXPECT_FALSE(log.has("failed to read out")) << "a retry is not reported";
    }
    // read_error is still -EAGAIN. The file reports -61 (ENODATA) rather than the last good 40000
    // or the sensor's own error.
    EXPECT_EQ(sysfs_text::read(s.path() + "/temp"), "error -61");
}

// The step_wise table of targets, written from its description.
struct step_model {
    // False until the first evaluation, which follows a different rule from the later ones.
    bool initialized = false;
    unsigned long target = THERMAL_NO_TARGET;
    // hi is tested first: with limits 0 and 3, a request for 4 gives 3. With limits 2 and 3, a
    // request for 1 is lifted to 2.
    static unsigned long clamp(unsigned long x, unsigned long lo, unsigned long hi) { return x >= hi ? hi : (x > lo ? x : lo); }
    // cur is the state the cooling device is in, not this instance's last target. The model is not
    // changed here: the caller stores the result in target and sets initialized.
    unsigned long next(unsigned long cur, bool throttle, int trend, unsigned long lo, unsigned long hi) const
    {
        // On the first evaluation the trend is ignored: at or above the trip the state goes up one
        // step, below it there is no target.
        if (!initialized)
            return throttle ? clamp(cur + 1, lo, hi) : THERMAL_NO_TARGET;
        // Above the trip a rising temperature adds one step, and a stable or falling one holds the
        // target. At the upper limit a step changes nothing: cur 3 with hi 3 stays 3.
        if (throttle)
            return trend == THERMAL_TREND_RAISING ? clamp(cur + 1, lo, hi) : target;
        // Below the trip a falling temperature takes one step down, and from the lower limit it
        // drops the target altogether. cur - 1 cannot wrap, because cur is above lo, hence at
        // least 1, by then.
        if (trend == THERMAL_TREND_DROPPING)
            return cur <= lo ? THERMAL_NO_TARGET : clamp(cur - 1, lo, hi);
        return target;
    }
};

TEST(Thermal, StepWiseFollowsTheEdgeSequenceAndPollsAtThePassiveDelay)
{
    thermal_trip trips[] = {{80000, 0, THERMAL_TRIP_PASSIVE, nullptr}};
    sensor s;
    ASSERT_FALSE(IS_ERR(s.reg("stepwise", trips, 1, 0, nullptr, 100, 2000)));
    fan f;
    ASSERT_FALSE(IS_ERR(f.cdev));
    // Without limits the binding spans the whole range, here 0 to 3.
    ASSERT_EQ(thermal_zone_bind_cooling_device(s.tz, 0, f.cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 0), 0);
    // The first reading, 25000, is below the trip, so the instance starts with no target and the
    // fan at 0.
    ASSERT_EQ(thermal_zone_device_enable(s.tz), 0);
    thermal_instance* ti = instance_of(s.tz, f.cdev, 0);
    ASSERT_NE(ti, nullptr);

    s.read(81000);
    EXPECT_EQ(ti->target, 1u);
    // passive counts the passive trips that hold a target; while it is nonzero the zone polls at
    // the shorter delay.
    EXPECT_EQ(s.tz->passive, 1);
    EXPECT_EQ(f.cur, 1u);
    // Throttling: the next poll comes after the passive delay.
    EXPECT_TRUE(s.tz->poll_queue.timer.pprev != nullptr);
    // The passive delay of 100 ms is 10 ticks, against a polling delay of two seconds.
    EXPECT_EQ(s.tz->poll_queue.timer.expires, jiffies + s.tz->passive_delay_jiffies);
    s.read(82000);
    EXPECT_EQ(ti->target, 2u);
    s.read(82000);
    EXPECT_EQ(ti->target, 2u) << "stable";
    // Below the trip and falling, each reading takes one step: 2 to 1, then 1 to 0. At 0, the
    // lower limit, the next fall at 77000 gives up the target, and that ends passive polling.
    s.read(79000);
    EXPECT_EQ(ti->target, 1u);
    s.read(78000);
    EXPECT_EQ(ti->target, 0u);
    EXPECT_EQ(s.tz->passive, 1) << "a target of 0 is still a target";
    s.read(77000);
    EXPECT_EQ(ti->target, THERMAL_NO_TARGET);
    EXPECT_EQ(s.tz->passive, 0);
    EXPECT_EQ(f.cur, 0u);
    EXPECT_EQ(s.tz->poll_queue.timer.expires, jiffies + s.tz->polling_delay_jiffies)
        << "back to the polling delay";
}

TEST(Thermal, StepWiseMatchesItsTableOverRandomSeries)
{
    // The fixed seed gives the same series on each run, so a failing series and step can be
    // reproduced.
    std::mt19937 rng(20270101);
    for (int series = 0; series < 20; series++) {
        SCOPED_TRACE(series);
        thermal_trip trips[] = {{60000, 0, THERMAL_TRIP_ACTIVE, nullptr}};
        sensor s;
        ASSERT_FALSE(IS_ERR(s.reg("random", trips, 1)));
        unsigned long max = 1 + rng() % 6;
        fan f(max);
        // lower lies in 0..max and upper in lower..max, so the binding is valid for any draw. With
        // max 4 and lower 2, upper is 2, 3 or 4.
        unsigned long lower = rng() % (max + 1), upper = lower + rng() % (max - lower + 1);
        // The upper limit comes before the lower one in the argument list.
        ASSERT_EQ(thermal_zone_bind_cooling_device(s.tz, 0, f.cdev, upper, lower, 0), 0);
        ASSERT_EQ(thermal_zone_device_enable(s.tz), 0);
        thermal_instance* ti = instance_of(s.tz, f.cdev, 0);
        // Enabling read the sensor once already.
        step_model m;
        // The model takes over the instance's state, so that both start the series from the same
        // point.
        m.initialized = ti->initialized;
        m.target = ti->target;
        int last = s.tz->temperature;
        for (int step = 0; step < 60; step++) {
            // Temperatures run from 55000 to 64000 in steps of 1000, five below the trip and five
            // at or above it. Repeats are frequent enough to exercise the stable trend.
            int t = 55000 + int(rng() % 10) * 1000;
            // The state and the expected target must be taken before s.read(), which moves the
            // fan.
            unsigned long cur = f.cur;
            int trend = t > last ? THERMAL_TREND_RAISING : t < last ? THERMAL_TREND_DROPPING : THERMAL_TREND_STABLE;
            unsigned long want = m.next(cur, t >= 60000, trend, lower, upper);
            m.initialized = true;
            m.target = want;
            s.read(t);
            last = t;
            ASSERT_EQ(ti->target, want) << "step " << step << " at " << t;
            // No target means state 0 even when the lower limit is higher. With limits 2 and 3, a
            // fall at state 2 stops the fan, and the next rise above the trip brings it back to 2.
            ASSERT_EQ(f.cur, want == THERMAL_NO_TARGET ? 0 : want);
        }
    }
}

TEST(Thermal, ASharedCoolingDeviceTakesTheHighestTarget)
{
    thermal_trip ta[] = {{50000, 0, THERMAL_TRIP_ACTIVE, nullptr}};
    thermal_trip tb[] = {{50000, 0, THERMAL_TRIP_ACTIVE, nullptr}};
    sensor a, b;
    ASSERT_FALSE(IS_ERR(a.reg("shared-a", ta, 1)));
    ASSERT_FALSE(IS_ERR(b.reg("shared-b", tb, 1)));
    fan f(5);
    // Equal limits pin each zone's request to one value, 1 for zone a and 3 for zone b, so the
    // fan's state tells which zone prevails.
    ASSERT_EQ(thermal_zone_bind_cooling_device(a.tz, 0, f.cdev, 1, 1, 0), 0);
    ASSERT_EQ(thermal_zone_bind_cooling_device(b.tz, 0, f.cdev, 3, 3, 0), 0);
    ASSERT_EQ(thermal_zone_device_enable(a.tz), 0);
    ASSERT_EQ(thermal_zone_device_enable(b.tz), 0);
    a.read(51000);
    b.read(51000);
    EXPECT_EQ(f.cur, 3u);
    b.read(40000);  // falling at the lower limit: no target
    EXPECT_EQ(instance_of(b.tz, f.cdev, 0)->target, THERMAL_NO_TARGET);
    // Zone b no longer asks for anything, so the fan falls to the 1 that zone a still wants, not
    // to 0.
    EXPECT_EQ(f.cur, 1u);
}

TEST(Thermal, BindingLimitsAndDuplicates)
{
    thermal_trip trips[] = {{50000, 0, THERMAL_TRIP_ACTIVE, nullptr}};
    sensor s;
    ASSERT_FALSE(IS_ERR(s.reg("binding", trips, 1)));
    fan f(3);
    // The three refusals are a trip the zone does not have, a lower limit above the upper one, and
    // an upper limit of 4 on a device whose maximum is 3.
    EXPECT_EQ(thermal_zone_bind_cooling_device(s.tz, 1, f.cdev, 1, 0, 0), -EINVAL);
    EXPECT_EQ(thermal_zone_bind_cooling_device(s.tz, 0, f.cdev, 1, 2, 0), -EINVAL);
    EXPECT_EQ(thermal_zone_bind_cooling_device(s.tz, 0, f.cdev, 4, 0, 0), -EINVAL);
    ASSERT_EQ(thermal_zone_bind_cooling_device(s.tz, 0, f.cdev, THERMAL_NO_LIMIT, THERMAL_NO_LIMIT, 7), 0);
    EXPECT_EQ(thermal_zone_bind_cooling_device(s.tz, 0, f.cdev, 2, 0, 0), -EEXIST);
    int instances = 0;
    // The list is circular and its head is not an instance, so the walk ends on returning to the
    // head. The count shows that the refused duplicate left nothing behind.
    for (list_head* p = s.tz->thermal_instances.next; p != &s.tz->thermal_instances; p = p->next)
        instances++;
    EXPECT_EQ(instances, 1);
    thermal_instance* ti = instance_of(s.tz, f.cdev, 0);
    EXPECT_EQ(ti->upper, 3u);
    EXPECT_EQ(ti->lower, 0u);

    // The binding's files.
    std::string link = s.path() + "/cdev" + std::to_string(ti->id);
    EXPECT_EQ(sysfs_text::read(link + "_trip_point"), "0\n");
    EXPECT_EQ(sysfs_text::read(link + "_weight"), "7\n");
    // The write returns the bytes consumed, and the 0x prefix is understood, so 0x10 is stored as
    // 16.
    EXPECT_EQ(sysfs_text::write(link + "_weight", "0x10"), 4);
    EXPECT_EQ(ti->weight, 16u);
    EXPECT_LT(sysfs_text::write(link + "_weight", "heavy"), 0);

    // A larger maximum raises an upper limit bound without a limit.
    f.max = 5;
    thermal_cooling_device_update(f.cdev);
    EXPECT_EQ(ti->upper, 5u);
    f.max = 2;
    // Puts the target above the coming maximum of 2, to show that the update pulls down a current
    // target as well as the limit.
    ti->target = 4;
    thermal_cooling_device_update(f.cdev);
    EXPECT_EQ(ti->upper, 2u);
    EXPECT_EQ(ti->target, 2u);

    EXPECT_EQ(thermal_zone_unbind_cooling_device(s.tz, 0, f.cdev), 0);
    EXPECT_EQ(thermal_zone_unbind_cooling_device(s.tz, 0, f.cdev), -ENODEV);
    EXPECT_FALSE(sysfs_text::exists(link + "_weight"));
}

TEST(Thermal, CoolingDeviceRegistrationAndFiles)
{
    // The members are the maximum, the current state and the setter in that order; a device
    // without a setter cannot be driven and is refused.
    thermal_cooling_device_ops no_set = {
        [](thermal_cooling_device*, unsigned long* s) { *s = 1; return 0; },
        [](thermal_cooling_device*, unsigned long* s) { *s = 0; return 0; },
        nullptr,
    };
    EXPECT_EQ(PTR_ERR(thermal_cooling_device_register("broken", nullptr, &no_set)), -EINVAL);
    // A null type is allowed, and the type file then holds just the newline.
    fan f(3, nullptr);
    ASSERT_FALSE(IS_ERR(f.cdev));
    EXPECT_EQ(sysfs_text::read(f.path() + "/type"), "\n");
    EXPECT_EQ(sysfs_text::read(f.path() + "/max_state"), "3\n");
    EXPECT_EQ(sysfs_text::write(f.path() + "/cur_state", "2\n"), 2);
    EXPECT_EQ(sysfs_text::read(f.path() + "/cur_state"), "2\n");
    // One above the maximum of 3; the limit itself would still be valid.
    EXPECT_EQ(sysfs_text::write(f.path() + "/cur_state", "4"), -EINVAL);
    EXPECT_EQ(sysfs_text::write(f.path() + "/cur_state", "-1"), -EINVAL);
    EXPECT_EQ(sysfs_text::write(f.path() + "/cur_state", "x"), -EINVAL);
}

TEST(Thermal, ZoneFilesAndPolicies)
{
    thermal_trip trips[] = {
        {70000, 1000, THERMAL_TRIP_ACTIVE, nullptr},
        {80000, 2000, THERMAL_TRIP_PASSIVE, nullptr},
        {90000, 0, THERMAL_TRIP_HOT, nullptr},
    };
    sensor s;
    // The callback accepts the value but stores nothing, so the 3000 found in trips[1] further
    // down was written by the core.
    s.ops.set_trip_hyst = [](thermal_zone_device*, int, int) { return 0; };
    thermal_zone_params tzp = {};
    tzp.sustainable_power = 1200;
    tzp.slope = 2;
    ASSERT_FALSE(IS_ERR(s.reg("files", trips, 3, 0, &tzp)));
    std::string p = s.path();

    // The trip group: every type, then every temperature, then every hysteresis.
    std::vector<std::string> names;
    // The attribute array ends with a null pointer.
    for (attribute** a = s.tz->trips_attribute_group.attrs; *a; a++)
        names.push_back((*a)->name);
    std::vector<std::string> want;
    for (const char* kind : {"type", "temp", "hyst"})
        for (int i = 0; i < 3; i++)
            want.push_back("trip_point_" + std::to_string(i) + "_" + kind);
    EXPECT_EQ(names, want);
    for (const std::string& name : want)
        EXPECT_TRUE(sysfs_text::exists(p + "/" + name)) << name;
    EXPECT_EQ(sysfs_text::read(p + "/trip_point_1_type"), "passive\n");
    EXPECT_EQ(sysfs_text::read(p + "/trip_point_2_temp"), "90000\n");
    EXPECT_EQ(sysfs_text::write(p + "/trip_point_1_hyst", "3000\n"), 5);
    EXPECT_EQ(trips[1].hysteresis, 3000);
    EXPECT_LT(sysfs_text::write(p + "/trip_point_1_temp", "1"), 0) << "temperatures are read-only";

    EXPECT_EQ(sysfs_text::read(p + "/type"), "files\n");
    EXPECT_EQ(sysfs_text::read(p + "/policy"), "step_wise\n");
    EXPECT_EQ(sysfs_text::read(p + "/available_policies"), "step_wise \n");
    // Surrounding blanks and letter case do not matter in a policy name, and a blank line is
    // accepted too.
    for (const char* ok : {"step_wise\n", "  STEP_WISE  ", "\n"})
        EXPECT_GT(sysfs_text::write(p + "/policy", ok), 0) << ok;
    EXPECT_EQ(sysfs_text::write(p + "/policy", "fair_share"), -EINVAL);
    EXPECT_EQ(sysfs_text::read(p + "/sustainable_power"), "1200\n");
    EXPECT_EQ(sysfs_text::read(p + "/slope"), "2\n");
    EXPECT_EQ(sysfs_text::write(p + "/k_po", "-12"), 3);
    EXPECT_EQ(sysfs_text::read(p + "/k_po"), "-12\n");
    EXPECT_EQ(sysfs_text::write(p + "/k_po", "x"), -EINVAL);

    EXPECT_EQ(sysfs_text::read(p + "/mode"), "disabled\n");
    // Just the beginning of the word is compared, so trailing characters pass, and all 10 bytes
    // count as consumed.
    EXPECT_EQ(sysfs_text::write(p + "/mode", "enabledXYZ"), 10);
    EXPECT_EQ(sysfs_text::read(p + "/mode"), "enabled\n");
    EXPECT_EQ(sysfs_text::write(p + "/mode", "off"), -EINVAL);
    // No update follows this change, so the 42000 in the file shows that reading it asks the
    // sensor anew.
    s.temp = 42000;
    EXPECT_EQ(sysfs_text::read(p + "/temp"), "42000\n");

    // Without parameters the parameter files report an I/O error.
    sensor bare;
    ASSERT_FALSE(IS_ERR(bare.reg("bare", nullptr, 0)));
    EXPECT_EQ(sysfs_text::read(bare.path() + "/offset"), "error -5");
    EXPECT_FALSE(sysfs_text::exists(bare.path() + "/trip_point_0_type"));
}

TEST(Thermal, ZonesByName)
{
    sensor a, b, c;
    EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name(nullptr)), -EINVAL);
    EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name("cpu")), -ENODEV);
    ASSERT_FALSE(IS_ERR(a.reg("cpu", nullptr, 0)));
    EXPECT_EQ(thermal_zone_get_zone_by_name("CPU"), a.tz);
    // Two zones may share a type. Registration succeeds, but the lookup can no longer pick one and
    // reports -EEXIST.
    ASSERT_FALSE(IS_ERR(b.reg("cpu", nullptr, 0)));
    EXPECT_EQ(PTR_ERR(thermal_zone_get_zone_by_name("CPU")), -EEXIST);
}

TEST(Thermal, TheTripWindowFollowsTheTemperature)
{
    thermal_trip trips[] = {
        {50000, 2000, THERMAL_TRIP_ACTIVE, nullptr},
        {70000, 5000, THERMAL_TRIP_ACTIVE, nullptr},
    };
    sensor s(true);
    ASSERT_FALSE(IS_ERR(s.reg("window", trips, 2)));
    ASSERT_EQ(thermal_zone_device_enable(s.tz), 0);
    // Below the lowest trip there is no lower bound, so the window is open downwards.
    EXPECT_EQ(s.windows, (std::vector<std::pair<int, int>>{{-INT_MAX, 50000}})) << "set when enabled, at 25000";
    s.windows.clear();
    s.read(40000);
    s.read(41000);  // the same window: not set again
    s.read(60000);
    s.read(80000);
    // The lower edge is the last trip passed less its hysteresis, the upper edge the next trip. At
    // 60000 that is 50000 - 2000 and 70000; at 80000 it is 70000 - 5000 with no trip above.
    std::vector<std::pair<int, int>> want = {{48000, 70000}, {65000, INT_MAX}};
    EXPECT_EQ(s.windows, want);
}

// ---- Zones from the device tree ----------------------------------------------

struct of_sensor {
    device dev{};
    sensor s;
    explicit of_sensor(const char* node)
    {
        device_initialize(&dev);
        // The device is a member and not allocated by itself, so dropping the last reference must
        // free nothing.
        dev.release = [](device*) {};
        dev.initial_name = node;
        dev.of_node = of_find_node_by_path(node);
    }
    ~of_sensor()
    {
        // Releasing the managed resources unregisters a zone registered for this device. It has to
        // happen while s still exists, because the zone's callbacks use it; s is destroyed after
        // this body.
        devres_release_all(&dev);
        s.tz = nullptr;
        put_device(&dev);
    }
};

TEST(Thermal, DeviceTreeZoneWithTripsParametersAndCoolingMap)
{
    device_node* fan0_np = of_find_node_by_path("/fan-0");
    device_node* fan1_np = of_find_node_by_path("/fan-1");
    ASSERT_TRUE(fan0_np && fan1_np);
    // Registered before the zone, whereas fan0 comes after it, so both orders of arrival are
    // covered.
    fan f1(3, "fan1", fan1_np);
    of_sensor sa("/sensor-a");
    EXPECT_EQ(PTR_ERR(devm_thermal_of_zone_register(&sa.dev, 0, &sa.s, &sa.s.ops)), -ENODEV) << "index 0 is no zone";

    test_support::console_capture log;
    // The index must match the one the tree gives for this sensor; index 0 of the same device has
    // just been refused.
    thermal_zone_device* tz = devm_thermal_of_zone_register(&sa.dev, 1, &sa.s, &sa.s.ops);
    ASSERT_FALSE(IS_ERR(tz)) << test_support::console_text;
    EXPECT_STREQ(tz->type, "cpu-thermal");
    EXPECT_EQ(tz->mode, THERMAL_DEVICE_ENABLED);
    ASSERT_EQ(tz->num_trips, 2);
    EXPECT_EQ(tz->trips[0].temperature, 80000);
    EXPECT_EQ(tz->trips[0].hysteresis, 2000);
    EXPECT_EQ(tz->trips[0].type, THERMAL_TRIP_PASSIVE);
    EXPECT_EQ(tz->trips[1].type, THERMAL_TRIP_CRITICAL) << "the type compares without case";
    EXPECT_EQ(tz->passive_delay_jiffies, 25u);
    EXPECT_EQ(tz->polling_delay_jiffies, 100u);
    ASSERT_NE(tz->tzp, nullptr);
    EXPECT_TRUE(tz->tzp->no_hwmon);
    EXPECT_EQ(tz->tzp->sustainable_power, 2500u);
    EXPECT_EQ(thermal_zone_get_slope(tz), 3);
    EXPECT_EQ(thermal_zone_get_offset(tz), -7);

    // The cooling device registered after the zone is bound by the map: the
    // entry without limits is refused and the next one still tried.
    {
        test_support::console_capture bind_log;
        fan f0(4, "fan0", fan0_np);
        ASSERT_FALSE(IS_ERR(f0.cdev));
        EXPECT_TRUE(bind_log.has("wrong reference to cooling device, missing limits")) << test_support::console_text;
        thermal_instance* ti = instance_of(tz, f0.cdev, 0);
        ASSERT_NE(ti, nullptr);
        // The fan's own maximum of 4, so this entry's limits leave the range open, while the
        // weight of 64 comes from the map.
        EXPECT_EQ(ti->upper, 4u);
        EXPECT_EQ(ti->lower, 0u);
        EXPECT_EQ(ti->weight, 64u);
        EXPECT_EQ(instance_of(tz, f1.cdev, 0), nullptr);
    }
    EXPECT_TRUE(list_empty(&tz->thermal_instances)) << "unregistering the device unbinds it";
}

TEST(Thermal, DeviceTreeZonesThatFailOrHaveNoTrips)
{
    {
        of_sensor sb("/sensor-b");
        test_support::console_capture log;
        // The fan is there before the zone, so registering the zone tries the binding at once. The
        // log is opened earlier still, to catch that message.
        fan f0(2, "fan0", of_find_node_by_path("/fan-0"));
        thermal_zone_device* tz = devm_thermal_of_zone_register(&sb.dev, 0, &sb.s, &sb.s.ops);
        ASSERT_FALSE(IS_ERR(tz));
        EXPECT_EQ(tz->num_trips, 0);
        EXPECT_TRUE(log.has("No trip points found for sensor-b id=0")) << test_support::console_text;
        EXPECT_EQ(tz->polling_delay_jiffies, 0u) << "only updated on request";
        // The map points into another zone's trips: the walk stops there.
        EXPECT_TRUE(log.has("binding zone board-thermal with cdev fan0 failed:-6"));
        // The sensor sets no bind callback; the device-tree registration supplies it. Calling it
        // directly gives -ENXIO, the -6 in the message.
        EXPECT_EQ(tz->ops->bind(tz, f0.cdev), -ENXIO);
        // Ends the zone while the fan is still registered, ahead of the destructors.
        devm_thermal_of_zone_unregister(&sb.dev, tz);
    }
    {
        of_sensor sc("/sensor-c");
        test_support::console_capture log;
        // One bad trip type fails the whole zone, unlike a zone without trips, which registers.
        EXPECT_EQ(PTR_ERR(devm_thermal_of_zone_register(&sc.dev, 0, &sc.s, &sc.s.ops)), -ENODEV);
        EXPECT_TRUE(log.has("wrong trip type property"));
        EXPECT_TRUE(log.has("Failed to parse trip points for sensor-c id=0"));
    }
    {
        // Neither a disabled zone nor a sensor no zone names gives a zone.
        for (const char* node : {"/sensor-e", "/sensor-d"}) {
            of_sensor sd(node);
            test_support::console_capture log;
            EXPECT_EQ(PTR_ERR(devm_thermal_of_zone_register(&sd.dev, 0, &sd.s, &sd.s.ops)), -ENODEV);
            EXPECT_FALSE(log.has("Failed to find thermal zone")) << "silent for optional sensors";
        }
    }
}

}  // namespace
