// The LED core, class and triggers with recording drivers (non-blocking,
// blocking, and a hardware blink that adjusts the times): brightness paths,
// blink and one-shot timelines in ticks, names from device-tree nodes and
// collisions, the sysfs files, the "trigger" file with its uevents, default
// triggers, and the timer, heartbeat and default-on triggers.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/leds.h>
#include <orvek/of.h>
#include <orvek/swnode.h>
#include <orvek/err.h>
#include <orvek/sched/core.h>
#include <orvek/workqueue.h>

#include "lib/sysfs_text.h"
#include "lib/test_support.h"
#include "support/console_capture.h"
#include "support/uevent_listener.h"

namespace leds_tests {
namespace {

using namespace orvek;

// The tick is a raw jiffies value, so two recordings compare equal only after since() has made
// their ticks relative to a start. The defaulted equality lets a test compare a whole timeline in
// one assertion.
struct change {
    unsigned long tick;
    unsigned int value;
    bool operator==(const change&) const = default;
};

// An LED whose driver records every brightness it is given, with the tick.
struct test_led {
    // This must stay the first member: of() turns the pointer the LED core passes to a driver
    // operation back into the test_led by a plain cast.
    led_classdev cdev{};
    std::vector<change> log;
    // The times as the core asked for them, on then off in milliseconds, stored before blink()
    // puts its own values in their place.
    std::vector<std::pair<unsigned long, unsigned long>> hw_blinks;
    // While this is false, blink() still records the request but refuses it with -EINVAL.
    bool hw_blink_accepts = false;
    unsigned long hw_on = 0, hw_off = 0;  // what the hardware makes of the times (0: as asked)

    static test_led* of(led_classdev* c) { return reinterpret_cast<test_led*>(c); }
    static void set(led_classdev* c, led_brightness b) { of(c)->log.push_back({jiffies, unsigned(b)}); }
    // Logs exactly as set() does and reports success. What differs is the caller: the core runs a
    // blocking setter from its worker, so the entry appears after settle() unless the synchronous
    // call is used.
    static int set_blocking(led_classdev* c, led_brightness b)
    {
        of(c)->log.push_back({jiffies, unsigned(b)});
        return 0;
    }
    // Stands in for a hardware blink. The request is logged first because on and off are also the
    // outputs: with hw_on at 250 and hw_off at 0, a request for 300 and 700 is logged as such and
    // goes back as 250 and 700.
    static int blink(led_classdev* c, unsigned long* on, unsigned long* off)
    {
        test_led* t = of(c);
        t->hw_blinks.push_back({*on, *off});
        if (!t->hw_blink_accepts)
            return -EINVAL;
        if (t->hw_on)
            *on = t->hw_on;
        if (t->hw_off)
            *off = t->hw_off;
        return 0;
    }
    enum kind { NONBLOCKING, BLOCKING };
    // Installs one of the two setters, which is how the core learns whether it may set the LED
    // directly. A max of 0 is left for registration to fill in. The name is kept as a pointer, so
    // the string must outlive this object.
    explicit test_led(const char* name, kind k = NONBLOCKING, unsigned max = 0)
    {
        cdev.name = name;
        cdev.max_brightness = max;
        if (k == NONBLOCKING)
            cdev.brightness_set = set;
        else
            cdev.brightness_set_blocking = set_blocking;
    }
    // Unregisters on the way out, also when an ASSERT leaves the test early. An LED that was not
    // registered, or whose registration failed, has no device and is skipped.
    ~test_led()
    {
        if (cdev.dev)
            led_classdev_unregister(&cdev);
    }
    // Built from the device's name and not from cdev.name, because a collision or a device-tree
    // node can give the device another one. The LED must be registered when this is called.
    std::string path() const { return std::string("/sys/class/leds/") + dev_name(cdev.dev); }
};
// Guards the cast in test_led::of(): a member placed before cdev would otherwise make the
// recording operations write through a wrong pointer.
static_assert(offsetof(test_led, cdev) == 0);

// Waits until the work already queued on the system workqueue has run. Brightness for blocking
// drivers and the end of a blink are checked after this call.
void settle() { flush_workqueue(system_percpu_wq); }

// Ticks a kernel timer armed for jiffies + n runs after jiffies + n on the
// simulated board's tick: the timelines below expect each change the
// asked number of ticks plus this after the one before.
unsigned long timer_lag()
{
    // All ones means not measured yet. The first call sleeps about 200 ms to measure and later
    // calls return the stored value, so an LED that is blinking during the first call keeps
    // blinking meanwhile.
    static unsigned long lag = ~0ul;
    if (lag != ~0ul)
        return lag;
    // The probe is static so that the callback, which captures nothing and so converts to a plain
    // function pointer, can still reach it.
    struct probe {
        timer t;
        unsigned long fired = 0;
    };
    static probe p;
    timer_setup(&p.t, [](timer*) { p.fired = jiffies; }, 0);
    // A timer due at tick 105 that runs at tick 106 gives a lag of 1. The sleep of 200 ms is 20
    // ticks of 10 ms, well past the 5 asked for.
    unsigned long due = jiffies + 5;
    mod_timer(&p.t, due);
    msleep(200);
    lag = p.fired - due;
    return lag;
}

// A timeline of (ticks asked, value) as it is seen with the timer's lag.
std::vector<struct change> lagged(std::initializer_list<std::pair<unsigned long, unsigned>> steps, bool first_lags = true)
{
    // The steps are relative and the result is cumulative. With a lag of 1, the steps {1, 255},
    // {50, 0}, {50, 255} become ticks 2, 53 and 104, since each timer is armed when the one before
    // it has run.
    std::vector<struct change> out;
    unsigned long t = 0;
    bool first = true;
    for (auto [ticks, value] : steps) {
        // With first_lags false the first step gets no lag, for a change made directly by the call
        // under test and not by a timer. The steps after it still get theirs.
        t += ticks + ((first && !first_lags) ? 0 : timer_lag());
        first = false;
        out.push_back({t, value});
    }
    return out;
}

// A test's local LEDs are destroyed when its body returns, before TearDown, so this flush also
// covers work queued while they were being unregistered. Nothing is then left to run into the next
// test.
class Leds : public ::testing::Test {
protected:
    void TearDown() override { settle(); }
};

TEST_F(Leds, BrightnessIsClampedAndAZeroMaximumBecomes255)
{
    test_led a("t:clamp");
    ASSERT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    EXPECT_EQ(a.cdev.max_brightness, 255u);
    test_led b("t:clamp7", test_led::NONBLOCKING, 7);
    ASSERT_EQ(led_classdev_register(nullptr, &b.cdev), 0);
    // Values up to the maximum of 7 pass unchanged, while 8 and 1000 are both stored as 7. The
    // driver must be given the clamped value too, not just the cached brightness.
    struct set_case {
        unsigned value, stored;
    };
    for (set_case c : {set_case{0, 0}, {3, 3}, {7, 7}, {8, 7}, {1000, 7}}) {
        b.log.clear();
        led_set_brightness(&b.cdev, c.value);
        EXPECT_EQ(b.cdev.brightness, c.stored) << c.value;
        ASSERT_EQ(b.log.size(), 1u) << "applied at once";
        EXPECT_EQ(b.log[0].value, c.stored);
    }
    EXPECT_EQ(sysfs_text::read(b.path() + "/max_brightness"), "7\n");
    // A successful write returns the number of bytes taken, here 1, and a failed one the negative
    // error code. The same convention holds for the sysfs writes in the other tests.
    EXPECT_EQ(sysfs_text::write(b.path() + "/brightness", "5"), 1);
    EXPECT_EQ(sysfs_text::read(b.path() + "/brightness"), "5\n");
    EXPECT_EQ(sysfs_text::write(b.path() + "/brightness", "x"), -EINVAL);
    // Disabling blocks writes from sysfs with -EBUSY. It is undone before the LED is unregistered.
    led_sysfs_disable(&b.cdev);
    EXPECT_EQ(sysfs_text::write(b.path() + "/brightness", "1"), -EBUSY);
    led_sysfs_enable(&b.cdev);
}

TEST_F(Leds, BlockingDriversAreSetFromTheWorkerInOrder)
{
    test_led a("t:blocking", test_led::BLOCKING);
    ASSERT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    led_set_brightness(&a.cdev, 40);
    EXPECT_TRUE(a.log.empty()) << "deferred";
    settle();
    ASSERT_EQ(a.log.size(), 1u);
    EXPECT_EQ(a.log[0].value, 40u);
    // Off then on before the worker runs: both, in that order.
    a.log.clear();
    // Two calls before the worker has run must still reach the driver as two changes. If the
    // pending value were simply overwritten, the log would hold just the 9 and the off would be
    // lost.
    led_set_brightness(&a.cdev, 0);
    led_set_brightness(&a.cdev, 9);
    settle();
    ASSERT_EQ(a.log.size(), 2u);
    EXPECT_EQ(a.log[0].value, 0u);
    EXPECT_EQ(a.log[1].value, 9u);
    // The synchronous path; refused while blinking.
    a.log.clear();
    // The synchronous call reaches the blocking setter before it returns, so the log is checked
    // without settle(). The 300 is clamped to the default maximum of 255.
    EXPECT_EQ(led_set_brightness_sync(&a.cdev, 300), 0);
    ASSERT_EQ(a.log.size(), 1u);
    EXPECT_EQ(a.log[0].value, 255u);
    test_led n("t:nonblocking-sync");
    ASSERT_EQ(led_classdev_register(nullptr, &n.cdev), 0);
    // An LED with just the non-blocking setter has no operation that can report completion, so the
    // synchronous call is refused.
    EXPECT_EQ(led_set_brightness_sync(&n.cdev, 1), -ENOTSUPP);
    unsigned long on = 100, off = 100;
    led_blink_set(&a.cdev, &on, &off);
    EXPECT_EQ(led_set_brightness_sync(&a.cdev, 1), -EBUSY);
    // Setting 0 stops the software blink started above, and the flush lets the worker finish that
    // before the LED goes away.
    led_set_brightness(&a.cdev, 0);
    settle();
}

TEST_F(Leds, HardwareChangedBrightness)
{
    test_led plain("t:hw-changed-none");
    ASSERT_EQ(led_classdev_register(nullptr, &plain.cdev), 0);
    EXPECT_FALSE(sysfs_text::exists(plain.path() + "/brightness_hw_changed"));
    test_led a("t:hw-changed");
    // The flag has to be set before registration, which creates the extra sysfs file for LEDs that
    // carry it.
    a.cdev.flags = LED_BRIGHT_HW_CHANGED;
    ASSERT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    // The read helper returns a failed read as text; 61 is ENODATA, given until the driver reports
    // a first change.
    EXPECT_EQ(sysfs_text::read(a.path() + "/brightness_hw_changed"), "error -61") << "nothing reported yet";
    led_classdev_notify_brightness_hw_changed(&a.cdev, 5);
    EXPECT_EQ(sysfs_text::read(a.path() + "/brightness_hw_changed"), "5\n");
    led_classdev_unregister(&a.cdev);
    EXPECT_FALSE(sysfs_text::exists("/sys/class/leds/t:hw-changed"));
}

TEST_F(Leds, SuspendKeepsTheValueAndResumeRestoresIt)
{
    test_led a("t:suspend");
    ASSERT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    led_set_brightness(&a.cdev, 20);
    a.log.clear();
    led_classdev_suspend(&a.cdev);
    // While suspended, the new value goes into cdev.brightness but not to the driver. The log
    // therefore holds one entry, the 0 from suspending, until resume applies the stored 30.
    led_set_brightness(&a.cdev, 30);
    EXPECT_EQ(a.cdev.brightness, 30u);
    ASSERT_EQ(a.log.size(), 1u);
    EXPECT_EQ(a.log[0].value, 0u) << "suspend switches off; later values are only stored";
    led_classdev_resume(&a.cdev);
    ASSERT_EQ(a.log.size(), 2u);
    EXPECT_EQ(a.log[1].value, 30u);
}

// The changes of a software blink from its start, as (tick offset, value).
std::vector<change> since(const std::vector<change>& log, unsigned long start)
{
    // The subtraction is unsigned, so the offsets stay right even if jiffies wraps between the
    // start and a change.
    std::vector<change> out;
    for (const change& c : log)
        out.push_back({c.tick - start, c.value});
    return out;
}

TEST_F(Leds, SoftwareBlinkTimeline)
{
    test_led a("t:blink");
    ASSERT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    // Zero for both times asks for the default blink, and the times chosen are written back
    // through the pointers. Just one of them being zero means something else, as
    // BlinkEdgeTimesAndHardwareBlink shows.
    unsigned long on = 0, off = 0;
    unsigned long start = jiffies;
    led_blink_set(&a.cdev, &on, &off);
    EXPECT_EQ(on, 500ul);
    EXPECT_EQ(off, 500ul);
    EXPECT_TRUE(a.hw_blinks.empty()) << "no hardware blink operation";
    // This is 210 ticks. With a lag of 1 the five expected changes fall at 2, 53, 104, 155 and 206
    // and the sixth at 257, so the wait ends between the fifth and the sixth. The margin also
    // absorbs the 20 ticks timer_lag() may sleep before the log is compared.
    msleep(2100);
    // On one tick after the start, then every 50 ticks.
    std::vector<change> want = lagged({{1, 255}, {50, 0}, {50, 255}, {50, 0}, {50, 255}});
    EXPECT_EQ(since(a.log, start), want);

    // A new value changes the next lit phase; 0 stops the blink.
    a.log.clear();
    led_set_brightness(&a.cdev, 77);
    // The wait has to reach the next lit phase. With a lag of 1 the LED goes dark at tick 257 and
    // lights again at 308, and 100 more ticks after the 210 above lead to 310.
    msleep(1000);
    ASSERT_FALSE(a.log.empty());
    bool saw_77 = std::any_of(a.log.begin(), a.log.end(), [](const change& c) { return c.value == 77; });
    EXPECT_TRUE(saw_77);
    led_set_brightness(&a.cdev, 0);
    settle();
    EXPECT_FALSE(test_bit(LED_BLINK_SW, &a.cdev.work_flags));
    EXPECT_EQ(a.cdev.blink_delay_on, 0ul);
    EXPECT_EQ(a.log.back().value, 0u);
    a.log.clear();
    // A timer still armed with 500 ms phases would have logged a change within this second, so an
    // empty log shows that the blink has really ended.
    msleep(1000);
    EXPECT_TRUE(a.log.empty());
}

TEST_F(Leds, BlinkEdgeTimesAndHardwareBlink)
{
    test_led a("t:blink-edges");
    ASSERT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    // An on time of 0 with a non-zero off time is a steadily dark LED, not the default blink.
    // Neither edge case leaves a software blink running.
    unsigned long on = 0, off = 100;
    led_blink_set(&a.cdev, &on, &off);
    EXPECT_EQ(a.cdev.brightness, 0u);
    on = 100, off = 0;
    led_blink_set(&a.cdev, &on, &off);
    EXPECT_EQ(a.cdev.brightness, 255u) << "no off time: steadily lit";
    EXPECT_FALSE(test_bit(LED_BLINK_SW, &a.cdev.work_flags));

    test_led h("t:hw-blink");
    h.cdev.blink_set = test_led::blink;
    h.hw_blink_accepts = true;
    // Just the on time is adjusted; hw_off stays 0, so the 700 asked for comes back unchanged.
    h.hw_on = 250;
    ASSERT_EQ(led_classdev_register(nullptr, &h.cdev), 0);
    on = 300, off = 700;
    led_blink_set(&h.cdev, &on, &off);
    EXPECT_EQ(on, 250ul) << "the hardware's times come back";
    EXPECT_EQ(off, 700ul);
    EXPECT_FALSE(test_bit(LED_BLINK_SW, &h.cdev.work_flags));
    // A software blink would make its first change about one tick after the call, so 300 ms is
    // ample to notice one.
    msleep(300);
    EXPECT_TRUE(h.log.empty()) << "no software blink";
}

TEST_F(Leds, OneShotBlinks)
{
    test_led a("t:oneshot");
    // The hardware blink is present and would accept, so an empty hw_blinks means that it was not
    // asked at all, not that it refused.
    a.cdev.blink_set = test_led::blink;
    a.hw_blink_accepts = true;
    ASSERT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    unsigned long on = 100, off = 100;
    unsigned long start = jiffies;
    led_blink_set_oneshot(&a.cdev, &on, &off, 0);
    EXPECT_TRUE(a.hw_blinks.empty()) << "one-shot blinks are never offered to the hardware";
    // Asked again while pending: ignored.
    unsigned long on2 = 1000, off2 = 1000;
    led_blink_set_oneshot(&a.cdev, &on2, &off2, 0);
    // These 60 ticks leave room for further cycles of 10 ticks on and 10 off. A blink that wrongly
    // repeated would add changes beyond the two expected.
    msleep(600);
    std::vector<change> want = lagged({{1, 255}, {10, 0}});
    EXPECT_EQ(since(a.log, start), want);
    EXPECT_FALSE(test_bit(LED_BLINK_SW, &a.cdev.work_flags));

    // Inverted: the resting state is on.
    a.log.clear();
    // Brings the LED to its lit resting state first. The log is cleared again afterwards so that
    // this change does not count as part of the blink.
    led_set_brightness(&a.cdev, 255);
    a.log.clear();
    start = jiffies;
    led_blink_set_oneshot(&a.cdev, &on, &off, 1);
    msleep(600);
    want = lagged({{1, 0}, {10, 255}});
    EXPECT_EQ(since(a.log, start), want);
}

TEST_F(Leds, NamesFromDeviceTreeNodes)
{
    struct name_case {
        const char* node;
        const char* devicename;
        bool mandatory;
        const char* name;
    };
    // The device name goes in front of a label whenever it is given, but in front of a colour and
    // function pair just when it is mandatory, as the two "dev0" rows for "coloured" show. An
    // absent or invalid colour leaves its part empty, as in ":wan", and the last row yields the
    // node's own name.
    const name_case cases[] = {
        {"labelled", nullptr, false, "front"},
        {"labelled", "dev0", false, "dev0:front"},
        {"coloured", nullptr, false, "green:lan-3"},
        {"coloured", "dev0", true, "dev0:green:lan-3"},
        {"coloured", "dev0", false, "green:lan-3"},
        {"function-only", nullptr, false, ":wan"},
        {"bad-colour", nullptr, false, ":status"},
        {"state-on", nullptr, false, "state-on"},
    };
    for (const name_case& c : cases) {
        device_node* np = of_find_node_by_path((std::string("/test-leds/") + c.node).c_str());
        ASSERT_NE(np, nullptr) << c.node;
        // The initialisers are positional: node, default label, device name, and whether the
        // device name is mandatory.
        led_init_data init = {of_fwnode_handle(np), nullptr, c.devicename, c.mandatory};
        char name[LED_MAX_NAME_SIZE] = {};
        EXPECT_EQ(led_compose_name(nullptr, &init, name), 0) << c.node;
        EXPECT_STREQ(name, c.name) << c.node;
    }
    // Without a node the name is made from the device name and the default label, and both are
    // needed: "board" and "status" give "board:status", while the label alone is an error.
    led_init_data legacy = {nullptr, "status", nullptr, false};
    char name[LED_MAX_NAME_SIZE] = {};
    test_support::console_capture cap;
    EXPECT_EQ(led_compose_name(nullptr, &legacy, name), -EINVAL);
    EXPECT_TRUE(cap.has("Legacy LED naming requires devicename segment"));
    legacy.devicename = "board";
    EXPECT_EQ(led_compose_name(nullptr, &legacy, name), 0);
    EXPECT_STREQ(name, "board:status");
    EXPECT_EQ(led_compose_name(nullptr, &legacy, nullptr), -EINVAL);
    led_init_data nothing = {};
    EXPECT_EQ(led_compose_name(nullptr, &nothing, name), -EINVAL);
    // Cut to 63 characters.
    std::string long_label(100, 'x');
    legacy.default_label = long_label.c_str();
    EXPECT_EQ(led_compose_name(nullptr, &legacy, name), 0);
    // The prefix "board:" takes 6 of the 63 characters, which leaves 57 of the label. Cutting the
    // name is not an error, so the call still returns 0.
    EXPECT_EQ(std::string(name), "board:" + long_label.substr(0, 63 - 6));

    struct state_case {
        const char* node;
        led_default_state state;
    };
    for (state_case c : {state_case{"state-on", LEDS_DEFSTATE_ON}, {"state-on-extra", LEDS_DEFSTATE_OFF},
                         {"state-keep", LEDS_DEFSTATE_KEEP}, {"labelled", LEDS_DEFSTATE_OFF}}) {
        device_node* np = of_find_node_by_path((std::string("/test-leds/") + c.node).c_str());
        EXPECT_EQ(led_init_default_state_get(of_fwnode_handle(np)), c.state) << c.node;
    }
}

TEST_F(Leds, RegistrationReadsTheNodeAndResolvesCollisions)
{
    test_support::console_capture cap;
    // This name is replaced by the one composed from the node, since the LED is registered with
    // init data.
    test_led bad("ignored");
    led_init_data init = {of_fwnode_handle(of_find_node_by_path("/test-leds/bad-colour")), nullptr, nullptr, false};
    ASSERT_EQ(led_classdev_register_ext(nullptr, &bad.cdev, &init), 0);
    EXPECT_TRUE(cap.has("LED :status color identifier out of range"));

    test_led keep("ignored");
    init.fwnode = of_fwnode_handle(of_find_node_by_path("/test-leds/state-keep"));
    ASSERT_EQ(led_classdev_register_ext(nullptr, &keep.cdev, &init), 0);
    // The constructor left the maximum and the flags at zero, so both values checked here come
    // from registration reading the node.
    EXPECT_EQ(keep.cdev.max_brightness, 7u);
    EXPECT_TRUE(keep.cdev.flags & LED_RETAIN_AT_SHUTDOWN);

    // The first LED keeps the name and later ones get the next free number as a suffix. The device
    // is what gets renamed, so lookups and sysfs paths must use dev_name().
    test_led a("t:same"), b("t:same"), c("t:same");
    ASSERT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    ASSERT_EQ(led_classdev_register(nullptr, &b.cdev), 0);
    ASSERT_EQ(led_classdev_register(nullptr, &c.cdev), 0);
    EXPECT_STREQ(dev_name(a.cdev.dev), "t:same");
    EXPECT_STREQ(dev_name(b.cdev.dev), "t:same_1");
    EXPECT_STREQ(dev_name(c.cdev.dev), "t:same_2");
    EXPECT_TRUE(cap.has("Led t:same renamed to t:same_2 due to name collision"));
    EXPECT_EQ(led_classdev_find("t:same_1"), &b.cdev);

    // No room for a suffix.
    std::string long_name(63, 'n');
    // The name already fills the 63 characters, so "_1" cannot be added and the second
    // registration fails. Its dev stays null, which keeps the destructor from unregistering it.
    test_led l1(long_name.c_str()), l2(long_name.c_str());
    ASSERT_EQ(led_classdev_register(nullptr, &l1.cdev), 0);
    EXPECT_EQ(led_classdev_register(nullptr, &l2.cdev), -ENOMEM);
    EXPECT_EQ(l2.cdev.dev, nullptr);

    test_led m("t:mandatory");
    led_init_data mandatory = {nullptr, "x", nullptr, true};
    EXPECT_EQ(led_classdev_register_ext(nullptr, &m.cdev, &mandatory), -EINVAL);

    // Unregistering switches off, unless the state is retained.
    a.log.clear();
    // Lights the LED first, so that the 0 found at the end of the log must come from
    // unregistering.
    led_set_brightness(&a.cdev, 3);
    led_classdev_unregister(&a.cdev);
    EXPECT_EQ(a.log.back().value, 0u);
    EXPECT_FALSE(sysfs_text::exists("/sys/class/leds/t:same"));
    // The same steps for an LED that carries LED_RETAIN_AT_SHUTDOWN: the log is cleared after the
    // 3 is set, and unregistering must add nothing.
    led_set_brightness(&keep.cdev, 3);
    keep.log.clear();
    led_classdev_unregister(&keep.cdev);
    EXPECT_TRUE(keep.log.empty());
}

// Both strings must be in the same message, so a change event about something else and another
// kind of event naming the trigger do not add up to a match. The test is for substrings.
bool has_event(const std::vector<std::string>& msgs, const std::string& var)
{
    for (const std::string& m : msgs)
        if (m.find(var) != std::string::npos && m.find("ACTION=change") != std::string::npos)
            return true;
    return false;
}

TEST_F(Leds, TriggerFileListsAttachesAndDetaches)
{
    test_led a("t:trig");
    ASSERT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    std::string listing = sysfs_text::read(a.path() + "/trigger");
    // Searching backwards from position 0 can match just at the start, so this checks how the
    // listing begins. Brackets mark the current trigger.
    EXPECT_EQ(listing.rfind("[none] ", 0), 0u) << listing;
    for (const char* name : {" timer", " heartbeat", " default-on"})
        EXPECT_NE(listing.find(name), std::string::npos) << listing;
    EXPECT_EQ(listing.back(), '\n');

    // The listener is opened before the first trigger write, because events sent earlier would not
    // reach it.
    test_support::uevent_listener events;
    ASSERT_TRUE(events.ok());
    // The count includes the newline, 10 characters plus 1, though the newline is not taken as
    // part of the trigger's name.
    EXPECT_EQ(sysfs_text::write(a.path() + "/trigger", "default-on\n"), 11);
    EXPECT_EQ(a.cdev.brightness, 255u);
    listing = sysfs_text::read(a.path() + "/trigger");
    EXPECT_EQ(listing.rfind("none ", 0), 0u) << listing;
    EXPECT_NE(listing.find(" [default-on]"), std::string::npos) << listing;
    EXPECT_TRUE(has_event(events.take(), "TRIGGER=default-on"));

    // An unknown name is refused and leaves the current trigger attached.
    EXPECT_EQ(sysfs_text::write(a.path() + "/trigger", "no-such-trigger"), -EINVAL);
    EXPECT_EQ(a.cdev.trigger->name, std::string("default-on"));
    EXPECT_EQ(sysfs_text::write(a.path() + "/trigger", "none\n"), 5);
    EXPECT_EQ(a.cdev.trigger, nullptr);
    EXPECT_EQ(a.cdev.brightness, 0u);
    EXPECT_TRUE(has_event(events.take(), "TRIGGER=none"));

    // Writing 0 to "brightness" detaches first.
    EXPECT_EQ(sysfs_text::write(a.path() + "/trigger", "timer"), 5);
    EXPECT_TRUE(sysfs_text::exists(a.path() + "/delay_on"));
    EXPECT_EQ(sysfs_text::write(a.path() + "/brightness", "0"), 1);
    EXPECT_EQ(a.cdev.trigger, nullptr);
    EXPECT_FALSE(sysfs_text::exists(a.path() + "/delay_on")) << "the trigger's files go with it";
    settle();
    EXPECT_FALSE(test_bit(LED_BLINK_SW, &a.cdev.work_flags));
}

TEST_F(Leds, TriggerRegistrationAndDefaults)
{
    led_trigger dup = {};
    dup.name = "timer";
    EXPECT_EQ(led_trigger_register(&dup), -EEXIST);

    // Typed triggers are offered only to LEDs of their type.
    static const int type_token = 0;
    led_trigger typed = {};
    typed.name = "t-typed";
    typed.trigger_type = &type_token;
    ASSERT_EQ(led_trigger_register(&typed), 0);
    test_led plain("t:plain"), typed_led("t:typed");
    typed_led.cdev.trigger_type = &type_token;
    ASSERT_EQ(led_classdev_register(nullptr, &plain.cdev), 0);
    ASSERT_EQ(led_classdev_register(nullptr, &typed_led.cdev), 0);
    EXPECT_EQ(sysfs_text::read(plain.path() + "/trigger").find("t-typed"), std::string::npos);
    EXPECT_NE(sysfs_text::read(typed_led.path() + "/trigger").find("t-typed"), std::string::npos);
    EXPECT_EQ(sysfs_text::write(plain.path() + "/trigger", "t-typed"), -EINVAL);
    // The trigger is a local object, so it must be off the global list before the function
    // returns. The same goes for the later one.
    led_trigger_unregister(&typed);

    // An LED waiting for its default trigger gets it when it registers; one
    // with another trigger is left alone.
    test_led waiting("t:waiting"), busy("t:busy");
    // Naming a default trigger that does not exist yet is no error; the LED registers without one
    // and is matched when the trigger arrives.
    waiting.cdev.default_trigger = "t-later";
    busy.cdev.default_trigger = "t-later";
    ASSERT_EQ(led_classdev_register(nullptr, &waiting.cdev), 0);
    ASSERT_EQ(led_classdev_register(nullptr, &busy.cdev), 0);
    EXPECT_EQ(sysfs_text::write(busy.path() + "/trigger", "default-on"), 10);
    led_trigger later = {};
    later.name = "t-later";
    ASSERT_EQ(led_trigger_register(&later), 0);
    EXPECT_EQ(waiting.cdev.trigger, &later);
    EXPECT_EQ(busy.cdev.trigger->name, std::string("default-on"));

    // Driving the attached LEDs.
    waiting.log.clear();
    led_trigger_event(&later, 42);
    ASSERT_EQ(waiting.log.size(), 1u);
    EXPECT_EQ(waiting.log[0].value, 42u);
    led_trigger_blink(&later, 100, 100);
    EXPECT_TRUE(test_bit(LED_BLINK_SW, &waiting.cdev.work_flags));
    // A null trigger is accepted, so a driver may call this even when its own trigger failed to
    // register.
    led_trigger_event(nullptr, 1);

    led_trigger_unregister(&later);
    EXPECT_EQ(waiting.cdev.trigger, nullptr);
    led_trigger_unregister(&later);  // harmless
    led_trigger never = {};
    led_trigger_unregister(&never);

    led_trigger* simple = nullptr;
    // The simple form reports through the pointer and the log, not by a return value. On the
    // duplicate name, -17 or EEXIST, the pointer stays null.
    led_trigger_register_simple("t-simple", &simple);
    ASSERT_NE(simple, nullptr);
    led_trigger* again = nullptr;
    test_support::console_capture cap;
    led_trigger_register_simple("t-simple", &again);
    EXPECT_EQ(again, nullptr);
    EXPECT_TRUE(cap.has("LED trigger t-simple failed to register (-17)"));
    led_trigger_unregister_simple(simple);
    led_trigger_unregister_simple(nullptr);
}

TEST_F(Leds, TimerTrigger)
{
    test_led a("t:timer");
    ASSERT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    ASSERT_EQ(sysfs_text::write(a.path() + "/trigger", "timer"), 5);
    EXPECT_EQ(sysfs_text::read(a.path() + "/delay_on"), "500\n");
    EXPECT_EQ(sysfs_text::read(a.path() + "/delay_off"), "500\n");
    EXPECT_TRUE(test_bit(LED_BLINK_SW, &a.cdev.work_flags));
    EXPECT_EQ(sysfs_text::write(a.path() + "/delay_on", "200"), 3);
    EXPECT_EQ(sysfs_text::read(a.path() + "/delay_on"), "200\n");
    EXPECT_EQ(sysfs_text::write(a.path() + "/delay_on", "x"), -EINVAL);
    // On time 0 keeps it off; off time 0 keeps it lit.
    EXPECT_EQ(sysfs_text::write(a.path() + "/delay_on", "0"), 1);
    EXPECT_EQ(a.cdev.brightness, 0u);
    EXPECT_FALSE(test_bit(LED_BLINK_SW, &a.cdev.work_flags));
    // The on time is made non-zero before the off time becomes 0, because a blink request with
    // both at zero means the default times.
    EXPECT_EQ(sysfs_text::write(a.path() + "/delay_on", "100"), 3);
    EXPECT_EQ(sysfs_text::write(a.path() + "/delay_off", "0"), 1);
    EXPECT_EQ(a.cdev.brightness, 255u);
    EXPECT_EQ(sysfs_text::write(a.path() + "/trigger", "none"), 4);
    EXPECT_EQ(a.cdev.brightness, 0u);

    // A default "timer" takes its times from a two-value pattern; three
    // values are warned about.
    test_led p2("ignored"), p3("ignored");
    led_init_data init = {of_fwnode_handle(of_find_node_by_path("/test-leds/pattern-two")), nullptr, nullptr, false};
    ASSERT_EQ(led_classdev_register_ext(nullptr, &p2.cdev, &init), 0);
    EXPECT_EQ(p2.cdev.trigger->name, std::string("timer"));
    EXPECT_EQ(p2.cdev.blink_delay_on, 100ul);
    EXPECT_EQ(p2.cdev.blink_delay_off, 300ul);
    // The flag marks a trigger being started as the LED's default, and it must be gone once
    // activation is over.
    EXPECT_FALSE(p2.cdev.flags & LED_INIT_DEFAULT_TRIGGER);
    test_support::console_capture cap;
    init.fwnode = of_fwnode_handle(of_find_node_by_path("/test-leds/pattern-three"));
    // A pattern of the wrong length does not fail the registration: the LED still gets the timer
    // trigger, with the default 500 ms.
    ASSERT_EQ(led_classdev_register_ext(nullptr, &p3.cdev, &init), 0);
    EXPECT_TRUE(cap.has("Expected 2 but got 3 values for delays pattern"));
    EXPECT_EQ(p3.cdev.blink_delay_on, 500ul);
}

// One heartbeat period from attachment: the changes as (tick offset, value).
std::vector<change> heartbeat_at_load(unsigned long load)
{
    // The trigger derives its period from this global load average, so the value is forced for the
    // run and put back before returning.
    unsigned long saved = avenrun[0];
    avenrun[0] = load;
    test_led a("t:heartbeat");
    EXPECT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    unsigned long start = jiffies;
    EXPECT_EQ(sysfs_text::write(a.path() + "/trigger", "heartbeat"), 9);
    // This is 130 ticks, enough for the four changes of the first double beat even at the longest
    // period of 126. A shorter period brings further beats, so the loop below keeps the first
    // four.
    msleep(1300);
    std::vector<change> out;
    for (const change& c : since(a.log, start))
        if (out.size() < 4)
            out.push_back(c);
    EXPECT_EQ(sysfs_text::write(a.path() + "/trigger", "none"), 4);
    avenrun[0] = saved;
    return out;
}

TEST_F(Leds, HeartbeatPeriodFollowsTheLoad)
{
    // The periods fit 300 + 6720 / (5 * load + 7) milliseconds: load 0 gives 1260, load 1 gives
    // 860 and load 5 gives 510, or 126, 86 and 51 ticks.
    struct load_case {
        unsigned long load;
        unsigned period;  // ticks
    };
    // The second beat starts a quarter period after the first, less the 7 ticks already spent lit.
    // For 126 that is 31 - 7 = 24 ticks, so with a lag of 1 the changes come at 0, 8, 33 and 41.
    for (load_case c : {load_case{0, 126}, {FIXED_1, 86}, {5 * FIXED_1, 51}}) {
        // The first beat is lit at once.
        std::vector<change> want =
            lagged({{0, 255}, {7, 0}, {c.period / 4 - 7, 255}, {7, 0}}, false);
        EXPECT_EQ(heartbeat_at_load(c.load), want) << c.load;
    }
}

TEST_F(Leds, HeartbeatInvertAndBrightness)
{
    test_led a("t:heartbeat-invert");
    ASSERT_EQ(led_classdev_register(nullptr, &a.cdev), 0);
    ASSERT_EQ(sysfs_text::write(a.path() + "/trigger", "heartbeat"), 9);
    EXPECT_EQ(sysfs_text::read(a.path() + "/invert"), "0\n");
    // Any non-zero number should be stored as 1, and the "0x0" below shows that hexadecimal is
    // accepted too.
    EXPECT_EQ(sysfs_text::write(a.path() + "/invert", "2"), 1);
    EXPECT_EQ(sysfs_text::read(a.path() + "/invert"), "1\n");
    EXPECT_EQ(sysfs_text::write(a.path() + "/invert", "0x0"), 3);
    EXPECT_EQ(sysfs_text::read(a.path() + "/invert"), "0\n");
    EXPECT_EQ(sysfs_text::write(a.path() + "/invert", "no"), -EINVAL);
    // A brightness written meanwhile sets the lit phases.
    EXPECT_EQ(sysfs_text::write(a.path() + "/brightness", "9"), 1);
    a.log.clear();
    msleep(1300);
    bool lit_9 = std::any_of(a.log.begin(), a.log.end(), [](const change& c) { return c.value == 9; });
    EXPECT_TRUE(lit_9);
    EXPECT_EQ(sysfs_text::write(a.path() + "/trigger", "none"), 4);
    a.log.clear();
    msleep(1300);
    EXPECT_TRUE(a.log.empty()) << "the beat stops with the trigger";
}

// A software node's links to the class device are made when it is added
// and taken down when it goes; the node outlives both.
TEST_F(Leds, RegistrationFromASoftwareNode)
{
    static const char* const label = "sw-front";
    // The property points at the label variable, which itself holds the string's address, hence
    // the length of one pointer. The empty entry ends the list.
    const property_entry props[] = {
        {.name = "label", .length = sizeof(char*), .is_inline = false, .type = DEV_PROP_STRING, .pointer = &label},
        {},
    };
    fwnode_handle* node = fwnode_create_software_node(props, nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(node));
    // The second round shows that the first left nothing behind: a device still holding the name
    // would turn this one into "sw:sw-front_1".
    for (int round = 0; round < 2; round++) {
        test_led a("ignored");
        led_init_data init = {node, nullptr, "sw", false};
        ASSERT_EQ(led_classdev_register_ext(nullptr, &a.cdev, &init), 0);
        EXPECT_STREQ(dev_name(a.cdev.dev), "sw:sw-front");
        EXPECT_TRUE(sysfs_text::exists(a.path() + "/software_node"));
        led_classdev_unregister(&a.cdev);
    }
    fwnode_remove_software_node(node);
}

TEST_F(Leds, ConsumerLookups)
{
    device consumer{};
    libtest::init_device(&consumer, "t-consumer");
    consumer.of_node = of_find_node_by_path("/led-consumer");
    ASSERT_NE(consumer.of_node, nullptr);

    // The entry ties the LED "t:provided" to the device "t-consumer" under the name "status". A
    // matching entry whose LED is missing asks the caller to try again later, while no matching
    // entry is a final -ENOENT.
    led_lookup_data entry = {{}, "t:provided", "t-consumer", "status"};
    led_add_lookup(&entry);
    EXPECT_EQ(PTR_ERR(led_get(&consumer, "status")), -EPROBE_DEFER) << "the LED is not there yet";
    EXPECT_EQ(PTR_ERR(led_get(&consumer, "other")), -ENOENT);
    EXPECT_EQ(PTR_ERR(led_get(&consumer, nullptr)), -ENOENT);
    test_led provided("t:provided");
    ASSERT_EQ(led_classdev_register(nullptr, &provided.cdev), 0);
    led_classdev* got = led_get(&consumer, "status");
    ASSERT_FALSE(IS_ERR(got));
    EXPECT_EQ(got, &provided.cdev);
    led_put(got);
    // The entry is a local object on a global list, so it has to be removed before the test
    // returns.
    led_remove_lookup(&entry);
    EXPECT_EQ(PTR_ERR(led_get(&consumer, "status")), -ENOENT);

    // By phandle: the LED registered from the node the "leds" entry names.
    EXPECT_EQ(PTR_ERR(of_led_get(consumer.of_node, 0)), -EPROBE_DEFER);
    test_led by_node("ignored");
    led_init_data init = {of_fwnode_handle(of_find_node_by_path("/test-leds/labelled")), nullptr, nullptr, false};
    ASSERT_EQ(led_classdev_register_ext(nullptr, &by_node.cdev, &init), 0);
    got = devm_of_led_get(&consumer, 0);
    ASSERT_FALSE(IS_ERR(got));
    EXPECT_EQ(got, &by_node.cdev);
    // The node has no second entry. The plain call reports that as an error and the optional one
    // as a null pointer, so callers can tell an absent LED from a failure.
    EXPECT_EQ(PTR_ERR(devm_of_led_get(&consumer, 1)), -ENOENT);
    EXPECT_EQ(devm_of_led_get_optional(&consumer, 1), nullptr);
    EXPECT_EQ(PTR_ERR(devm_of_led_get(nullptr, 0)), -EINVAL);
    // Releases the managed reference now, while the LED is still registered. Locals are destroyed
    // in reverse order, so by_node would go before the consumer that holds the reference.
    devres_release_all(&consumer);
}

}  // namespace
}  // namespace leds_tests
