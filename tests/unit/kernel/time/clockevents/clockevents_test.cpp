// Clock event devices before timekeeping runs (the time reads as 0): the
// ns-to-ticks conversion, programming with the minimum-delta retry, state
// switching, and the tick's choice among registered devices.
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/clockchips.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>

#include "time_internal.h"
#include "support/own_process.h"

namespace {

struct fake_device {
    orvek::clockevent_device dev;
    std::vector<unsigned long> programmed;
    int failures = 0;  // set_next_event fails this many more times
};

int fake_set_next(unsigned long ticks, orvek::clockevent_device* dev)
{
    auto* f = reinterpret_cast<fake_device*>(dev);
    f->programmed.push_back(ticks);
    if (f->failures > 0) {
        --f->failures;
        return -ETIME;
    }
    return 0;
}

void make_device(fake_device* f, const char* name, int rating, unsigned features)
{
    f->dev = {};
    f->dev.set_next_event = fake_set_next;
    f->dev.features = features;
    f->dev.name = name;
    f->dev.rating = rating;
    f->dev.irq = -1;
}

// A 125 MHz one-shot device: 8 ns per tick, deltas of 2 to 0x7fffffff ticks.
void configure(fake_device* f)
{
    make_device(f, "dec", 200, orvek::CE_FEAT_ONESHOT);
    f->dev.min_delta_ns = 1000;
    f->dev.max_delta_ns = 17179869176ull;
    f->dev.mult = 0x20000000;  // ticks = ns / 8
    f->dev.shift = 32;
    f->dev.state = orvek::CE_STATE_ONESHOT;
}

TEST(ClockEvents, ProgrammingThePastFailsUnlessForced)
{
    ASSERT_EQ(orvek::ktime_get(), 0);
    fake_device f;
    configure(&f);
    EXPECT_EQ(orvek::clockevents_program_event(&f.dev, 0, false), -ETIME);
    EXPECT_EQ(f.dev.next_event, 0);
    EXPECT_TRUE(f.programmed.empty());
    // Forced: now + min delta, then 2x, 3x ... until the device takes it.
    f.failures = 2;
    EXPECT_EQ(orvek::clockevents_program_event(&f.dev, 0, true), 0);
    EXPECT_EQ(f.programmed, (std::vector<unsigned long>{125, 250, 375}));
    EXPECT_EQ(f.dev.next_event, 3000);
    EXPECT_EQ(f.dev.retries, 3u);
    f.failures = 100;
    f.programmed.clear();
    EXPECT_EQ(orvek::clockevents_program_event(&f.dev, 0, true), -ETIME);
    EXPECT_EQ(f.programmed.size(), 10u);
}

TEST(ClockEvents, DeltasAreClampedToTheDeviceRange)
{
    fake_device f;
    configure(&f);
    EXPECT_EQ(orvek::clockevents_program_event(&f.dev, 100, false), 0);
    EXPECT_EQ(orvek::clockevents_program_event(&f.dev, 1000000, false), 0);
    EXPECT_EQ(orvek::clockevents_program_event(&f.dev, 100000000000ll, false), 0);
    ASSERT_EQ(f.programmed.size(), 3u);
    EXPECT_EQ(f.programmed[0], 125u);  // raised to the minimum
    EXPECT_EQ(f.programmed[1], 125000u);
    EXPECT_EQ(f.programmed[2], 0x7fffffffu);  // cut to the maximum
}

TEST(ClockEvents, ShutDownDeviceTakesNoProgramming)
{
    fake_device f;
    configure(&f);
    orvek::clockevents_shutdown(&f.dev);
    EXPECT_EQ(f.dev.next_event, orvek::KTIME_MAX);
    EXPECT_EQ(orvek::clockevents_program_event(&f.dev, 5000, false), 0);
    EXPECT_EQ(f.dev.next_event, 5000);
    EXPECT_TRUE(f.programmed.empty());
}

TEST(ClockEvents, StateChangesFollowTheFeatures)
{
    fake_device f;
    make_device(&f, "oneshot", 100, orvek::CE_FEAT_ONESHOT);
    f.dev.mult = 1;
    orvek::clockevents_switch_state(&f.dev, orvek::CE_STATE_PERIODIC);
    EXPECT_EQ(f.dev.state, orvek::CE_STATE_DETACHED);  // no periodic mode
    orvek::clockevents_switch_state(&f.dev, orvek::CE_STATE_ONESHOT_STOPPED);
    EXPECT_EQ(f.dev.state, orvek::CE_STATE_DETACHED);  // only from one-shot
    orvek::clockevents_switch_state(&f.dev, orvek::CE_STATE_ONESHOT);
    EXPECT_EQ(f.dev.state, orvek::CE_STATE_ONESHOT);
    orvek::clockevents_switch_state(&f.dev, orvek::CE_STATE_ONESHOT_STOPPED);
    EXPECT_EQ(f.dev.state, orvek::CE_STATE_ONESHOT);  // no stop hook
}

TEST(ClockEvents, ConversionRoundsTheMinimumUpAndIsAtLeastAMicrosecond)
{
    fake_device f;
    configure(&f);
    EXPECT_EQ(orvek::clockevent_delta2ns(1, &f.dev), 1000u);
    EXPECT_EQ(orvek::clockevent_delta2ns(1000, &f.dev), 8000u);
    EXPECT_EQ(orvek::clockevent_delta2ns(1001, &f.dev), 8008u);
}

// Registration offers each device to the tick, which keeps the best rated
// one-shot device and hands the old one back.
fake_device first, better, worse;

// Registration is for the boot: a registered device stays on the device list
// and the last one stays the tick's, so the case runs in a process of its own.
TEST(ClockEvents, RegistrationConfiguresAndTheTickKeepsTheBestDevice)
{
    if (test_support::ran_in_own_process())
        return;
    make_device(&first, "decrementer", 200, orvek::CE_FEAT_ONESHOT | orvek::CE_FEAT_STOPS_IN_IDLE);
    orvek::clockevents_config_and_register(&first.dev, 125000000, 2, 0x7fffffff);
    // 8 ns per tick: one second is 125,000,000 ticks.
    EXPECT_EQ((1000000000ull * first.dev.mult) >> first.dev.shift, 125000000u);
    EXPECT_GE(first.dev.min_delta_ns, 1000u);
    EXPECT_NEAR(double(first.dev.max_delta_ns), 0x7fffffff * 8.0, 16.0);
    orvek::tick_device* td = orvek::tick_get_device(0);
    EXPECT_EQ(td->event_device, &first.dev);
    EXPECT_EQ(first.dev.state, orvek::CE_STATE_ONESHOT);  // periodic mode emulated
    EXPECT_EQ(first.dev.event_handler, orvek::tick_handle_periodic);
    EXPECT_FALSE(first.programmed.empty());

    make_device(&worse, "worse", 100, orvek::CE_FEAT_ONESHOT);
    orvek::clockevents_config_and_register(&worse.dev, 1000000, 1, 0xffff);
    EXPECT_EQ(td->event_device, &first.dev);
    EXPECT_EQ(worse.dev.state, orvek::CE_STATE_DETACHED);

    make_device(&better, "better", 300, orvek::CE_FEAT_ONESHOT);
    orvek::clockevents_config_and_register(&better.dev, 1000000, 1, 0xffff);
    EXPECT_EQ(td->event_device, &better.dev);
    EXPECT_EQ(first.dev.state, orvek::CE_STATE_DETACHED);
    EXPECT_EQ(first.dev.event_handler, orvek::clockevents_handle_noop);

    // The tick device is replaced by the best detached one when unbound.
    EXPECT_EQ(orvek::clockevents_unbind_device(&better.dev, 0), 0);
    EXPECT_EQ(td->event_device, &first.dev);
    EXPECT_EQ(orvek::clockevents_unbind_device(&worse.dev, 0), 0);  // detached: just removed
    EXPECT_EQ(orvek::clockevents_unbind_device(&worse.dev, 0), -ENODEV);
    EXPECT_EQ(orvek::clockevents_unbind_device(&first.dev, 0), -EBUSY);  // nothing to replace it
    // The same through the written names of the sysfs file.
    EXPECT_EQ(orvek::clockevents_unbind_by_name("decrementer\n", 12), -EBUSY);
    EXPECT_EQ(orvek::clockevents_unbind_by_name("nosuch", 6), -ENODEV);
    EXPECT_EQ(orvek::clockevents_unbind_by_name("0123456789012345678901234567890123", 32), -EINVAL);
    char buf[32];
    EXPECT_EQ(orvek::clockevents_show_current_device(buf, sizeof(buf)), 12);
    EXPECT_STREQ(buf, "decrementer\n");
    EXPECT_EQ(orvek::tick_broadcast_oneshot_control(1), -EBUSY);
}

// The tick holds the module of the device it uses: a device whose module is
// going away is not taken, and a replaced device's module is let go.
fake_device builtin, leaving, modular, best;

TEST(ClockEvents, TheTickHoldsTheModuleOfItsDevice)
{
    if (test_support::ran_in_own_process())
        return;
    static orvek::module live_mod, going_mod;
    live_mod.state = orvek::MODSTATE_LIVE;
    orvek::atomic_set(&live_mod.refcnt, 1);
    going_mod.state = orvek::MODSTATE_GOING;
    orvek::atomic_set(&going_mod.refcnt, 1);
    orvek::tick_device* td = orvek::tick_get_device(0);

    make_device(&builtin, "builtin", 200, orvek::CE_FEAT_ONESHOT);
    orvek::clockevents_config_and_register(&builtin.dev, 1000000, 1, 0xffff);
    make_device(&leaving, "leaving", 300, orvek::CE_FEAT_ONESHOT);
    leaving.dev.owner = &going_mod;
    orvek::clockevents_config_and_register(&leaving.dev, 1000000, 1, 0xffff);
    EXPECT_EQ(td->event_device, &builtin.dev);
    EXPECT_EQ(orvek::module_refcount(&going_mod), 0u);

    make_device(&modular, "modular", 300, orvek::CE_FEAT_ONESHOT);
    modular.dev.owner = &live_mod;
    orvek::clockevents_config_and_register(&modular.dev, 1000000, 1, 0xffff);
    EXPECT_EQ(td->event_device, &modular.dev);
    EXPECT_EQ(orvek::module_refcount(&live_mod), 1u);

    make_device(&best, "best", 400, orvek::CE_FEAT_ONESHOT);
    orvek::clockevents_config_and_register(&best.dev, 1000000, 1, 0xffff);
    EXPECT_EQ(td->event_device, &best.dev);
    EXPECT_EQ(orvek::module_refcount(&live_mod), 0u);

    // Unbinding picks the best replacement it can hold: not the device of
    // the module that is going away.
    EXPECT_EQ(orvek::clockevents_unbind_device(&best.dev, 0), 0);
    EXPECT_EQ(td->event_device, &modular.dev);
    EXPECT_EQ(orvek::module_refcount(&live_mod), 1u);
    EXPECT_EQ(orvek::module_refcount(&going_mod), 0u);
}

// Unbinding the tick's device lets its module go, and so does the choice of
// a replacement for every candidate a better one displaces: only the
// installed replacement's module stays held.
fake_device unbound, displacing, lesser;

TEST(ClockEvents, UnbindingHoldsOnlyTheReplacementsModule)
{
    if (test_support::ran_in_own_process())
        return;
    static orvek::module unbound_mod, displacing_mod, lesser_mod;
    for (orvek::module* m : {&unbound_mod, &displacing_mod, &lesser_mod}) {
        m->state = orvek::MODSTATE_LIVE;
        orvek::atomic_set(&m->refcnt, 1);
    }
    orvek::tick_device* td = orvek::tick_get_device(0);
    make_device(&unbound, "unbound", 500, orvek::CE_FEAT_ONESHOT);
    unbound.dev.owner = &unbound_mod;
    orvek::clockevents_config_and_register(&unbound.dev, 1000000, 1, 0xffff);
    ASSERT_EQ(td->event_device, &unbound.dev);
    // Devices registered later come first on the list: the lesser one is
    // the first candidate, the better one displaces it.
    make_device(&displacing, "displacing", 450, orvek::CE_FEAT_ONESHOT);
    displacing.dev.owner = &displacing_mod;
    orvek::clockevents_config_and_register(&displacing.dev, 1000000, 1, 0xffff);
    make_device(&lesser, "lesser", 420, orvek::CE_FEAT_ONESHOT);
    lesser.dev.owner = &lesser_mod;
    orvek::clockevents_config_and_register(&lesser.dev, 1000000, 1, 0xffff);
    ASSERT_EQ(td->event_device, &unbound.dev);
    EXPECT_EQ(orvek::module_refcount(&unbound_mod), 1u);

    EXPECT_EQ(orvek::clockevents_unbind_device(&unbound.dev, 0), 0);
    EXPECT_EQ(td->event_device, &displacing.dev);
    EXPECT_EQ(orvek::module_refcount(&displacing_mod), 1u) << "held by the tick";
    EXPECT_EQ(orvek::module_refcount(&lesser_mod), 0u) << "the displaced candidate's";
    EXPECT_EQ(orvek::module_refcount(&unbound_mod), 0u) << "the unbound device's";
}

}  // namespace
