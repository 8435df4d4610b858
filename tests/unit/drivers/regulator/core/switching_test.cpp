// Switching through handles: counts, supplies, always-on regulators, the
// notifier chain and its vetoes, the ramp-up and off-on waits, polling,
// the delay rule, deferred and forced disables, the bulk forms, modes,
// loads, bypass, error flags and the suspend-state setters.
#include "reg_support.h"

namespace {

using namespace reg_test;

using RegulatorSwitching = pmic_fixture;

// The handle counts its own enables and the regulator counts handles that are on, so two enables
// through h1 make 2 on the handle but only 1 on the regulator. The output goes off when the last
// handle's count reaches zero.
TEST_F(RegulatorSwitching, CountsPerHandleAndPerRegulator)
{
    test_reg& r = make(0, "counted");
    ASSERT_EQ(r.add(parent), 0);
    regulator* h1 = get("counted");
    regulator* h2 = get("counted");
    ASSERT_EQ(regulator_enable(h1), 0);
    ASSERT_EQ(regulator_enable(h1), 0);
    EXPECT_EQ(r.rdev->use_count, 1u);
    EXPECT_EQ(h1->enable_count, 2u);
    ASSERT_EQ(regulator_disable(h1), 0);
    EXPECT_TRUE(r.hw_on());
    ASSERT_EQ(regulator_enable(h2), 0);
    EXPECT_EQ(r.rdev->use_count, 2u);
    ASSERT_EQ(regulator_disable(h1), 0);
    EXPECT_TRUE(r.hw_on());
    // h1 has no enable left, yet the answer is 1: the question is about the regulator's output,
    // which h2 still keeps on.
    EXPECT_EQ(regulator_is_enabled(h1), 1);
    ASSERT_EQ(regulator_disable(h2), 0);
    EXPECT_FALSE(r.hw_on());
    EXPECT_EQ(r.rdev->use_count, 0u);
    EXPECT_EQ(regulator_is_enabled(h2), 0);
    {
        console_capture cap;
        // A disable without a matching enable is refused on the handle, before it can take away a
        // use that belongs to somebody else.
        EXPECT_EQ(regulator_disable(h2), -EIO);
        EXPECT_TRUE(cap.has("unbalanced disables for counted\n"));
    }
    // Nobody may switch it: enabling an off regulator is refused.
    r.rdev->constraints->valid_ops_mask &= ~REGULATOR_CHANGE_STATUS;
    // Status changes are no longer among the permitted operations and the output is off, so the
    // enable would have to switch it. The refusal must leave the handle's count at 0, or a later
    // disable would appear balanced.
    EXPECT_EQ(regulator_enable(h1), -EPERM);
    EXPECT_EQ(h1->enable_count, 0u);
}

TEST_F(RegulatorSwitching, SupplyComesOnFirstAndGoesOffLast)
{
    test_reg& vin = make(0, "vin-sw");
    test_reg& rail = make(1, "rail-sw");
    rail.desc.supply_name = "vin-sw";
    ASSERT_EQ(vin.add(parent), 0);
    ASSERT_EQ(rail.add(parent), 0);
    regulator* h = get("rail-sw");
    // Registration may write registers of its own. Clearing the list here leaves only the writes
    // of the enable and the disable.
    pmic.writes.clear();
    ASSERT_EQ(regulator_enable(h), 0);
    ASSERT_EQ(regulator_disable(h), 0);
    std::vector<unsigned> regs;
    for (auto& w : pmic.writes)
        regs.push_back(w.reg * 10 + w.val);
    // Each write is packed as register * 10 + value. Register 1 enables vin-sw and register 3
    // enables rail-sw, so 11, 31, 30, 10 reads: supply on, rail on, rail off, supply off.
    EXPECT_EQ(regs, (std::vector<unsigned>{11, 31, 30, 10}));
    EXPECT_EQ(vin.rdev->use_count, 0u);
}

// The regulator's own use keeps the count from falling below 1, so a consumer's disable never
// becomes the last one. The second round shows that the first left the counts as it found them.
TEST_F(RegulatorSwitching, AlwaysOnNeverSwitchesOff)
{
    test_reg& r = make(0, "steady");
    r.c().always_on = 1;
    ASSERT_EQ(r.add(parent), 0);
    EXPECT_TRUE(r.hw_on());
    regulator* h = get("steady");
    EXPECT_EQ(r.rdev->use_count, 1u);
    for (int i = 0; i < 2; ++i) {
        // The handle counts on top of the regulator's own use.
        ASSERT_EQ(regulator_enable(h), 0);
        EXPECT_EQ(r.rdev->use_count, 2u);
        ASSERT_EQ(regulator_disable(h), 0);
        EXPECT_EQ(r.rdev->use_count, 1u);
        EXPECT_TRUE(r.hw_on());
    }
}

TEST_F(RegulatorSwitching, NotifiersHearEveryStepAndMayVetoTheDisable)
{
    test_reg& r = make(0, "told");
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("told");
    event_log log;
    ASSERT_EQ(regulator_register_notifier(h, &log.nb), 0);
    ASSERT_EQ(regulator_enable(h), 0);
    // A listener that objects to the announcement stops the disable before the hardware is
    // touched. The caller gets -EINVAL and still owns its enable, so it has to disable again
    // later.
    log.veto = REGULATOR_EVENT_PRE_DISABLE;
    EXPECT_EQ(regulator_disable(h), -EINVAL);
    EXPECT_TRUE(r.hw_on());
    EXPECT_EQ(h->enable_count, 1u);
    log.veto = 0;
    ASSERT_EQ(regulator_disable(h), 0);
    // The vetoed attempt has its announcement in the log too, which is why PRE_DISABLE appears
    // twice but DISABLE once.
    EXPECT_EQ(log.events, (std::vector<unsigned long>{REGULATOR_EVENT_ENABLE, REGULATOR_EVENT_PRE_DISABLE,
                                                      REGULATOR_EVENT_PRE_DISABLE, REGULATOR_EVENT_DISABLE}));
    // A failing switch-off is reported as aborted.
    ASSERT_EQ(regulator_enable(h), 0);
    log.events.clear();
    // Register 1 is the enable register of rail 0. The announcement is already out when the write
    // fails, so listeners need ABORT_DISABLE to learn that the output stayed on.
    pmic.fail_reg = 1;
    {
        console_capture cap;
        EXPECT_EQ(regulator_disable(h), -EIO);
        EXPECT_TRUE(cap.has("told: failed to disable: -EIO\n"));
    }
    pmic.fail_reg = -1;
    EXPECT_EQ(log.events, (std::vector<unsigned long>{REGULATOR_EVENT_PRE_DISABLE, REGULATOR_EVENT_ABORT_DISABLE}));
    ASSERT_EQ(regulator_unregister_notifier(h, &log.nb), 0);
}

// The ramp-up time has three sources, and the first one that is set wins: the board's constraint,
// then the driver's operation, then the descriptor. With 120, 250 and 400 given the wait is 120,
// and without the constraint it is 250.
TEST_F(RegulatorSwitching, EnableWaitsUntilTheRailHasRampedUp)
{
    struct {
        unsigned constraint_time, op_time, desc_time;
        unsigned want_us;
    } cases[] = {
        {0, 0, 400, 400},
        {0, 250, 400, 250},
        {120, 250, 400, 120},
    };
    for (auto& tc : cases) {
        test_reg& r = make(0, "ramped");
        r.startup_us = tc.want_us;
        r.desc.enable_time = tc.desc_time;
        static unsigned op_time;
        // Assigned separately, because a static's initializer would run only in the first round.
        // It is static so that the operation, a lambda without captures, can read it.
        op_time = tc.op_time;
        if (tc.op_time)
            r.ops.enable_time = [](regulator_dev*) { return int(op_time); };
        r.c().enable_time = tc.constraint_time;
        pmic.regs[0] = 40;  // 1.1 V
        ASSERT_EQ(r.add(parent), 0);
        // Taken and put within the round, since the regulator is unregistered at its end and the
        // next round registers the same name on the same rail.
        regulator* h = regulator_get(dev, "ramped");
        u64 t0 = now_us();
        ASSERT_EQ(regulator_enable(h), 0);
        u64 waited = now_us() - t0;
        EXPECT_GE(waited, tc.want_us);
        EXPECT_LE(waited, tc.want_us + TICK_US + 100);
        // The rail is up when the enable returns.
        EXPECT_EQ(r.output_uV(now_us()), 1100000);
        regulator_disable(h);
        regulator_put(h);
        r.unregister();
    }
}

// The wait covers only what is left of the delay since the switch-off. After 1000 us of the 5000
// have passed by themselves, the enable has to wait about 4000 more.
TEST_F(RegulatorSwitching, OffOnDelayKeepsTheRailOffLongEnough)
{
    test_reg& r = make(0, "rested");
    r.desc.off_on_delay = 5000;
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("rested");
    ASSERT_EQ(regulator_enable(h), 0);
    ASSERT_EQ(regulator_disable(h), 0);
    u64 off = now_us();
    udelay(1000);
    ASSERT_EQ(regulator_enable(h), 0);
    // The last write is the one that switched the rail on, and its time stamp is taken at the
    // hardware. The return of regulator_enable would be a later moment and could hide a rail that
    // came on too early.
    u64 on = pmic.writes.back().t_us;
    EXPECT_GE(on - off, 5000u);
    EXPECT_LE(on - off, 5000u + 2 * TICK_US);
    // Long after, nothing is waited.
    ASSERT_EQ(regulator_disable(h), 0);
    // 30 ms is well past the 5 ms delay, so the enable may not wait at all; 20 us leaves room for
    // the call itself.
    msleep(30);
    u64 t0 = now_us();
    ASSERT_EQ(regulator_enable(h), 0);
    EXPECT_LE(now_us() - t0, 20u);
}

TEST_F(RegulatorSwitching, PolledEnableStopsWhenOnAndTimesOutWhenNever)
{
    static int polls_until_on;
    test_reg& r = make(0, "polled");
    r.desc.enable_time = 1000;
    r.desc.poll_enabled_time = 100;
    r.ops.get_status = [](regulator_dev*) {
        // Each status read takes one off the counter, and the read that brings it to zero reports
        // the output as on. Starting at 3, the answers are off, off, normal.
        return --polls_until_on <= 0 ? int(REGULATOR_STATUS_NORMAL) : int(REGULATOR_STATUS_OFF);
    };
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("polled");
    // Set after the registration, so that only the polls of the enable below count it down.
    polls_until_on = 3;
    u64 t0 = now_us();
    ASSERT_EQ(regulator_enable(h), 0);
    // Three polls: well before the whole ramp-up time.
    EXPECT_GE(now_us() - t0, 300u);
    // Each of the three waits may end up to a tick late, so the allowance is made per poll. The
    // counter at exactly 0 afterwards shows that polling stopped with the first good answer.
    EXPECT_LT(now_us() - t0, 3 * (100 + TICK_US));
    EXPECT_EQ(polls_until_on, 0);
    ASSERT_EQ(regulator_disable(h), 0);
    // Far more than the ten polls of 100 us that fit into the 1000 us ramp-up time, so the output
    // cannot come on before the time runs out.
    polls_until_on = 1000;
    {
        console_capture cap;
        t0 = now_us();
        EXPECT_EQ(regulator_enable(h), -ETIMEDOUT);
        EXPECT_GE(now_us() - t0, 1000u);
        EXPECT_TRUE(cap.has("polled: Enabled check timed out\n"));
    }
    // The failed enable leaves no trace in either count, so the caller must not follow it with a
    // disable.
    EXPECT_EQ(h->enable_count, 0u);
    EXPECT_EQ(r.rdev->use_count, 0u);
}

TEST(RegulatorDelay, SleepsLongWaitsAndBusyWaitsShortOnes)
{
    // Sleeps end on the board's ticks: they may overrun, never fall short.
    struct {
        unsigned us;
        // The limit depends on how the wait is made. 25500 is split into 25000 and 500, and its
        // limit is the sum of both: 25000 plus 3 ticks for the long sleep, and 500 plus 100 of
        // slack and one tick for the rest.
        u64 max_us;
    } cases[] = {
        {5, 5},  // a busy wait is exact
        {9, 9},
        {15000, 15100 + TICK_US},
        {25000, 25000 + 3 * TICK_US},
        {25500, 25600 + 4 * TICK_US},
        {999, 1099 + TICK_US},
    };
    for (auto& tc : cases) {
        u64 t0 = now_us();
        _regulator_delay_helper(tc.us);
        u64 waited = now_us() - t0;
        EXPECT_GE(waited, tc.us) << tc.us;
        EXPECT_LE(waited, tc.max_us) << tc.us;
    }
}

// Requests are counted on the handle but share one timer. The second request moves it from 20 ms
// to 100 ms, so nothing has happened after 50 ms. When it fires, it carries out both disables and
// so balances both enables.
TEST_F(RegulatorSwitching, DeferredDisableRunsLaterForEveryRequest)
{
    test_reg& r = make(0, "later");
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("later");
    ASSERT_EQ(regulator_enable(h), 0);
    ASSERT_EQ(regulator_enable(h), 0);
    ASSERT_EQ(regulator_disable_deferred(h, 20), 0);
    ASSERT_EQ(regulator_disable_deferred(h, 100), 0);  // moves the first
    msleep(50);
    EXPECT_TRUE(r.hw_on());
    EXPECT_EQ(h->deferred_disables, 2u);
    msleep(100);
    EXPECT_FALSE(r.hw_on());
    EXPECT_EQ(h->enable_count, 0u);
    EXPECT_EQ(h->deferred_disables, 0u);
    ASSERT_EQ(regulator_enable(h), 0);
    // Without a delay the disable is done inside the call, so the output can be checked right
    // after it, with no sleep.
    ASSERT_EQ(regulator_disable_deferred(h, 0), 0);  // at once
    EXPECT_FALSE(r.hw_on());
}

TEST_F(RegulatorSwitching, ForcedDisableSwitchesOffAndKeepsTheCounts)
{
    test_reg& vin = make(1, "vin-force");
    test_reg& r = make(0, "forced");
    r.desc.supply_name = "vin-force";
    ASSERT_EQ(vin.add(parent), 0);
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("forced");
    event_log log;
    ASSERT_EQ(regulator_register_notifier(h, &log.nb), 0);
    ASSERT_EQ(regulator_enable(h), 0);
    log.events.clear();
    // The forced form announces itself to the listeners first, and an objection still stops it:
    // the call returns -EINVAL and the output stays on.
    log.veto = REGULATOR_EVENT_FORCE_DISABLE | REGULATOR_EVENT_PRE_DISABLE;
    EXPECT_EQ(regulator_force_disable(h), -EINVAL);
    EXPECT_TRUE(r.hw_on());
    log.veto = 0;
    ASSERT_EQ(regulator_force_disable(h), 0);
    EXPECT_FALSE(r.hw_on());
    EXPECT_FALSE(vin.hw_on());
    // A forced disable acts on the hardware and the supply but takes no enable away from the
    // consumer. Both counts stay at 1 although the output is off.
    EXPECT_EQ(r.rdev->use_count, 1u);
    EXPECT_EQ(h->enable_count, 1u);
    EXPECT_EQ(log.events.back(), REGULATOR_EVENT_FORCE_DISABLE | REGULATOR_EVENT_DISABLE);
    regulator_unregister_notifier(h, &log.nb);
    // The counts are cleared by hand, because the enable was never balanced and the handle would
    // otherwise be put with an enable still counted.
    h->enable_count = 0;
    r.rdev->use_count = 0;
}

static int fail_disable_on(regulator_dev* rdev)
{
    auto* r = static_cast<test_reg*>(rdev_get_drvdata(rdev));
    // The bulk test has three rails, and only the middle one may fail. A failure halfway leaves
    // one rail already switched off and one not yet reached.
    if (r->rail == 1)
        return -EIO;
    return regulator_disable_regmap(rdev);
}

// The bulk disable works from the last entry to the first. Here bulk2 goes off, bulk1 fails, and
// bulk2 is enabled again, while bulk0 was never touched. The caller sees either a complete disable
// or the state it had before.
TEST_F(RegulatorSwitching, BulkDisableReenablesWhatItDisabledOnFailure)
{
    test_reg& r0 = make(0, "bulk0");
    test_reg& r1 = make(1, "bulk1");
    test_reg& r2 = make(2, "bulk2");
    for (test_reg* r : {&r0, &r1, &r2})
        ASSERT_EQ(r->add(parent), 0);
    regulator_bulk_data bulk[3] = {{"bulk0", 0, nullptr, 0}, {"bulk1", 0, nullptr, 0}, {"bulk2", 0, nullptr, 0}};
    ASSERT_EQ(regulator_bulk_get(dev, 3, bulk), 0);
    ASSERT_EQ(regulator_bulk_enable(3, bulk), 0);
    EXPECT_TRUE(r0.hw_on() && r1.hw_on() && r2.hw_on());
    r1.ops.disable = fail_disable_on;
    {
        console_capture cap;
        EXPECT_EQ(regulator_bulk_disable(3, bulk), -EIO);
        EXPECT_TRUE(cap.has("Failed to disable bulk1: -EIO\n"));
    }
    EXPECT_TRUE(r0.hw_on() && r1.hw_on() && r2.hw_on());
    // The undo goes through the handle, so bulk2 is back at one enable and not merely on in
    // hardware. That lets the later bulk disable balance it.
    EXPECT_EQ(bulk[2].consumer->enable_count, 1u);
    r1.ops.disable = regulator_disable_regmap;
    ASSERT_EQ(regulator_bulk_disable(3, bulk), 0);

    // A failing enable: the others are switched off again.
    pmic.fail_reg = 3;
    {
        console_capture cap;
        EXPECT_EQ(regulator_bulk_enable(3, bulk), -EIO);
        EXPECT_TRUE(cap.has("Failed to enable bulk1: -EIO\n"));
    }
    pmic.fail_reg = -1;
    EXPECT_FALSE(r0.hw_on() || r1.hw_on() || r2.hw_on());
    for (auto& e : bulk)
        EXPECT_EQ(e.consumer->enable_count, 0u);
    // With the outputs already off, the forced bulk form has nothing to do and reports success.
    EXPECT_EQ(regulator_bulk_force_disable(3, bulk), 0);
    regulator_bulk_free(3, bulk);
}

// Stands in for the mode register. The operations are lambdas without captures, so it lives at
// file level, and the load test further down uses it as well.
static unsigned hw_mode;
// Modes are bits: fast 1, normal 2, idle 4, standby 8. A mode the board does not allow is halved
// until an allowed one turns up, so standby goes 8, 4, 2 and ends at normal. Fast halves to 0 and
// is refused. The value 16 is no mode and is refused at once.
TEST_F(RegulatorSwitching, ModesFallBackToWhatTheBoardAllows)
{
    test_reg& r = make(0, "moded");
    r.ops.set_mode = [](regulator_dev*, unsigned mode) {
        hw_mode = mode;
        return 0;
    };
    r.ops.get_mode = [](regulator_dev*) { return hw_mode; };
    r.c().valid_ops_mask |= REGULATOR_CHANGE_MODE;
    r.c().valid_modes_mask = REGULATOR_MODE_NORMAL;
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("moded");
    struct {
        unsigned mode;
        int want;
        // The mode expected in hardware carries over from row to row: a refused request leaves
        // what the last accepted one has set.
        unsigned want_hw;
    } cases[] = {
        {16, -EINVAL, 0},
        {REGULATOR_MODE_IDLE, 0, REGULATOR_MODE_NORMAL},
        {0, -EINVAL, REGULATOR_MODE_NORMAL},
        {REGULATOR_MODE_STANDBY, 0, REGULATOR_MODE_NORMAL},
        {REGULATOR_MODE_FAST, -EINVAL, REGULATOR_MODE_NORMAL},
    };
    hw_mode = 0;
    for (auto& tc : cases) {
        EXPECT_EQ(regulator_set_mode(h, tc.mode), tc.want) << tc.mode;
        EXPECT_EQ(hw_mode, tc.want_hw) << tc.mode;
    }
    EXPECT_EQ(regulator_get_mode(h), REGULATOR_MODE_NORMAL);
    r.rdev->constraints->valid_ops_mask &= ~REGULATOR_CHANGE_MODE;
    // Idle was accepted above by falling back to normal. Without permission to change modes the
    // same request fails before a fallback is looked for.
    EXPECT_EQ(regulator_set_mode(h, REGULATOR_MODE_IDLE), -EPERM);
}

static int total_load;
TEST_F(RegulatorSwitching, LoadsOfEnabledHandlesAddUp)
{
    test_reg& r = make(0, "loaded");
    r.ops.set_load = [](regulator_dev*, int uA) {
        total_load = uA;
        return 0;
    };
    r.c().valid_ops_mask |= REGULATOR_CHANGE_DRMS;
    r.c().system_load = 100;
    // A value no load sum can have, so that the 100 seen after registration must come from a call
    // made during it.
    total_load = -1;
    ASSERT_EQ(r.add(parent), 0);
    EXPECT_EQ(total_load, 100);  // the board's own load, from the start
    regulator* h1 = get("loaded");
    regulator* h2 = get("loaded");
    ASSERT_EQ(regulator_set_load(h1, 1000), 0);
    ASSERT_EQ(regulator_set_load(h2, 20000), 0);
    // Both handles are still off, so their requests are only remembered. They enter the sum when
    // the handle is enabled: 100 + 1000 = 1100, then 1100 + 20000 = 21100.
    EXPECT_EQ(total_load, 100);
    ASSERT_EQ(regulator_enable(h1), 0);
    EXPECT_EQ(total_load, 1100);
    ASSERT_EQ(regulator_enable(h2), 0);
    EXPECT_EQ(total_load, 21100);
    ASSERT_EQ(regulator_set_load(h2, 5000), 0);
    // A changed request replaces the handle's old share and is not added to it: 100 + 1000 + 5000
    // = 6100. Disabling h1 takes its 1000 out again, which leaves 5100.
    EXPECT_EQ(total_load, 6100);
    ASSERT_EQ(regulator_disable(h1), 0);
    EXPECT_EQ(total_load, 5100);
}

static unsigned optimum_calls;
// With no set_load operation, the load is turned into a mode: the driver is asked for the best
// mode for the input voltage, output voltage and load, and the answer passes through the same
// fallback as a consumer's request.
TEST_F(RegulatorSwitching, LoadChoosesTheModeWithoutASetLoadOperation)
{
    test_reg& vin = make(1, "vin-drms");
    test_reg& r = make(0, "drms");
    vin.c().always_on = 1;
    pmic.regs[2] = 80 - 1;  // vin at 1.5875 V
    r.desc.supply_name = "vin-drms";
    r.ops.set_mode = [](regulator_dev*, unsigned mode) {
        hw_mode = mode;
        return 0;
    };
    r.ops.get_optimum_mode = [](regulator_dev*, int in_uV, int out_uV, int uA) -> unsigned {
        optimum_calls++;
        // The input is the voltage of the supply, 600000 + 79 * 12500 = 1587500. The output is
        // that of rail 0 at selector 0, which is 600000.
        EXPECT_EQ(in_uV, 1587500);
        EXPECT_EQ(out_uV, 600000);
        return uA > 10000 ? REGULATOR_MODE_NORMAL : REGULATOR_MODE_STANDBY;
    };
    r.c().valid_ops_mask |= REGULATOR_CHANGE_DRMS | REGULATOR_CHANGE_MODE;
    r.c().valid_modes_mask = REGULATOR_MODE_NORMAL | REGULATOR_MODE_IDLE;
    optimum_calls = 0;
    ASSERT_EQ(vin.add(parent), 0);
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("drms");
    ASSERT_EQ(regulator_set_load(h, 50000), 0);
    ASSERT_EQ(regulator_enable(h), 0);
    EXPECT_EQ(hw_mode, REGULATOR_MODE_NORMAL);
    // Standby is not allowed: the mode falls back to idle.
    ASSERT_EQ(regulator_set_load(h, 10), 0);
    EXPECT_EQ(hw_mode, REGULATOR_MODE_IDLE);
    // One call came from the enable and one from the load change while on. Setting 50000 with the
    // handle still off asked for no mode.
    EXPECT_EQ(optimum_calls, 2u);
    // Nothing allowed at or above the chosen mode: refused, load kept.
    r.rdev->constraints->valid_modes_mask = REGULATOR_MODE_IDLE;
    // A load of 50000 asks for normal, 2. Only idle, 4, is allowed now, and halving leads away
    // from it: 2, 1, 0. The request fails and the handle returns to its previous load of 10.
    EXPECT_EQ(regulator_set_load(h, 50000), -EINVAL);
    EXPECT_EQ(h->uA_load, 10);
}

static std::vector<bool> bypass_calls;
TEST_F(RegulatorSwitching, BypassOnlyWhenEveryHandleAllowsIt)
{
    test_reg& r = make(0, "bypassed");
    r.ops.set_bypass = [](regulator_dev*, bool on) {
        bypass_calls.push_back(on);
        return 0;
    };
    r.c().valid_ops_mask |= REGULATOR_CHANGE_BYPASS;
    ASSERT_EQ(r.add(parent), 0);
    regulator* h1 = get("bypassed");
    regulator* h2 = get("bypassed");
    bypass_calls.clear();
    ASSERT_EQ(regulator_allow_bypass(h1, true), 0);
    EXPECT_TRUE(bypass_calls.empty());
    // Repeating the request must not count twice. Otherwise h1 alone would reach 2, the number of
    // open handles, and bypass would start without the consent of h2.
    ASSERT_EQ(regulator_allow_bypass(h1, true), 0);  // no change
    ASSERT_EQ(regulator_allow_bypass(h2, true), 0);
    EXPECT_EQ(bypass_calls, std::vector<bool>{true});
    ASSERT_EQ(regulator_allow_bypass(h1, false), 0);
    EXPECT_EQ(bypass_calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(r.rdev->bypass_count, 1u);
    // Replacing the operation after registration works because the core calls it through the ops
    // structure of the test object.
    r.ops.set_bypass = [](regulator_dev*, bool) { return -EIO; };
    EXPECT_EQ(regulator_allow_bypass(h1, true), -EIO);
    // The consent is counted before the driver is called, so a failure has to take it back. Both
    // the count and the flag on h1 end as they were.
    EXPECT_EQ(r.rdev->bypass_count, 1u);
    EXPECT_FALSE(h1->bypass);
}

TEST_F(RegulatorSwitching, ErrorFlagsIncludeTheCachedOnes)
{
    test_reg& r = make(0, "faulty");
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("faulty");
    unsigned flags = 0;
    // There is neither an operation to ask nor a cached value in use, so the flags cannot be known
    // and the call fails instead of reporting no errors.
    EXPECT_EQ(regulator_get_error_flags(h, &flags), -EINVAL);
    r.rdev->use_cached_err = true;
    r.rdev->cached_err = int(REGULATOR_ERROR_OVER_TEMP);
    EXPECT_EQ(regulator_get_error_flags(h, &flags), 0);
    EXPECT_EQ(flags, REGULATOR_ERROR_OVER_TEMP);
    r.ops.get_error_flags = [](regulator_dev*, unsigned* f) {
        *f = REGULATOR_ERROR_FAIL;
        return 0;
    };
    EXPECT_EQ(regulator_get_error_flags(h, &flags), 0);
    // The driver's answer and the cached bits are combined, so a fault remembered by the core is
    // not hidden by what the driver reports now.
    EXPECT_EQ(flags, REGULATOR_ERROR_FAIL | REGULATOR_ERROR_OVER_TEMP);
    EXPECT_EQ(regulator_get_current_limit(h), -EINVAL);
}

// Two different refusals: -EPERM for a state that has settings but is not marked changeable, and
// -EINVAL where there are no settings to change, as for the running state, suspend-to-idle or a
// number out of range.
TEST_F(RegulatorSwitching, SuspendSettersNeedChangeableStates)
{
    test_reg& r = make(0, "sleepy");
    r.c().state_mem.changeable = true;
    ASSERT_EQ(r.add(parent), 0);
    struct {
        int state;
        bool enable;
        int want;
    } cases[] = {
        {PM_SUSPEND_MEM, true, 0},
        {PM_SUSPEND_DISK, true, -EPERM},
        {PM_SUSPEND_ON, true, -EINVAL},
        {PM_SUSPEND_TO_IDLE, false, -EINVAL},
        {7, false, -EINVAL},
    };
    for (auto& tc : cases) {
        int ret = tc.enable ? regulator_suspend_enable(r.rdev, tc.state) : regulator_suspend_disable(r.rdev, tc.state);
        EXPECT_EQ(ret, tc.want) << tc.state;
    }
    EXPECT_EQ(r.rdev->constraints->state_mem.enabled, ENABLE_IN_SUSPEND);
    // A consumer's voltage request for the state keeps it enabled.
    regulator* h = get("sleepy");
    h->voltage[PM_SUSPEND_MEM] = {900000, 1000000};
    // Success here does not mean that the state was disabled. The request is passed over while a
    // handle asks for a voltage in that state, so the field itself has to be checked.
    EXPECT_EQ(regulator_suspend_disable(r.rdev, PM_SUSPEND_MEM), 0);
    EXPECT_EQ(r.rdev->constraints->state_mem.enabled, ENABLE_IN_SUSPEND);
    // A range of zero to zero means that the handle has no request for this state, and the same
    // call now takes effect.
    h->voltage[PM_SUSPEND_MEM] = {0, 0};
    EXPECT_EQ(regulator_suspend_disable(r.rdev, PM_SUSPEND_MEM), 0);
    EXPECT_EQ(r.rdev->constraints->state_mem.enabled, DISABLE_IN_SUSPEND);
}

}  // namespace

namespace {

using namespace reg_test;

// The disable is due in 200 ms, but the regulator is unregistered at once. Unregistering has to
// carry out the pending work first, since it could not run later on a record that is gone.
TEST(RegulatorUnregisterDeferred, AnArmedDeferredDisableRunsBeforeTheRecordGoes)
{
    pmic_model pmic;
    test_device parent("pmic-deferred-unreg");
    test_device dev("deferred-unreg-user");
    auto r = std::make_unique<test_reg>(pmic, 0, "going");
    ASSERT_EQ(r->add(parent), 0);
    regulator* h = regulator_get(dev, "going");
    ASSERT_EQ(regulator_enable(h), 0);
    ASSERT_EQ(regulator_disable_deferred(h, 200), 0);
    {
        console_capture cap;  // the handle is still open: warned
        r->unregister();
    }
    // The disable the consumer asked for has been done, not left armed.
    EXPECT_FALSE(pmic.regs[1] & 1);
    // Read before the handle is put, because the put releases it. With both counts at 0, the
    // enable has been balanced by the pending disable and the handle closes without enables.
    EXPECT_EQ(h->enable_count, 0u);
    EXPECT_EQ(h->deferred_disables, 0u);
    regulator_put(h);
    // Longer than the 200 ms of the request, so a timer left armed would go off within this test,
    // after the record was released.
    msleep(300);  // nothing fires on the released record
}

}  // namespace
