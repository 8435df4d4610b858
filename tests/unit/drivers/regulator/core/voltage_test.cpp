// Voltage requests: aggregation of the consumers' ranges, clipping by the
// constraints, the coupled balancing walk with its spread checked on every
// rail write, step limits, supply headroom, selector steps, settling times,
// and the selector helpers.
#include "reg_support.h"

namespace {

using namespace reg_test;

using RegulatorVoltage = pmic_fixture;

TEST_F(RegulatorVoltage, LowestVoltageOfAllRequestsAndConstraints)
{
    test_reg& r = make(0, "shared");
    r.c().min_uV = 800000;
    r.c().max_uV = 1500000;
    ASSERT_EQ(r.add(parent), 0);
    regulator* h1 = get("shared");
    regulator* h2 = get("shared");
    // h1 alone gets the bottom of its range, 1000000 uV, which is selector 32.
    ASSERT_EQ(regulator_set_voltage(h1, 1000000, 1300000), 0);
    EXPECT_EQ(regulator_get_voltage(h1), 1000000);
    // The two ranges intersect to 1105000 to 1300000 uV. (1105000 - 600000) / 12500 is 40.4,
    // rounded up to selector 41, or 1112500 uV.
    ASSERT_EQ(regulator_set_voltage(h2, 1105000, 1500000), 0);
    EXPECT_EQ(regulator_get_voltage(h1), 1112500);  // the first selector >= 1.105 V
    EXPECT_EQ(r.hw_sel(), 41u);
    // The same request again touches nothing.
    size_t writes = pmic.writes.size();
    ASSERT_EQ(regulator_set_voltage(h2, 1105000, 1500000), 0);
    EXPECT_EQ(pmic.writes.size(), writes);
    // A request beyond the constraints is clipped.
    ASSERT_EQ(regulator_set_voltage(h2, 1200000, 1900000), 0);
    // The handle stores the clipped maximum, not the 1900000 uV that was asked for.
    EXPECT_EQ(h2->voltage[PM_SUSPEND_ON].max_uV, 1500000);
    EXPECT_EQ(regulator_get_voltage(h1), 1200000);
    // Requests that cannot all be met fail and leave the old one.
    {
        // Each failing request has its own capture scope, so a message is matched against the call
        // that printed it.
        console_capture cap;
        // The range fits the constraints, but h1 still caps the rail at 1300000 uV, so the merged
        // minimum of 1400000 lies above the merged maximum.
        EXPECT_EQ(regulator_set_voltage(h2, 1400000, 1500000), -EINVAL);
        EXPECT_TRUE(cap.has("shared: Restricting voltage, 1400000-1300000uV\n"));
    }
    // A failed call must put back the handle's earlier range. If 1400000 stayed stored, later
    // requests on the shared rail would be merged with it.
    EXPECT_EQ(h2->voltage[PM_SUSPEND_ON].min_uV, 1200000);
    {
        console_capture cap;
        // This one fails at the constraints, before other consumers matter: clipping the maximum
        // to 1500000 leaves it below the minimum of 1600000.
        EXPECT_EQ(regulator_set_voltage(h2, 1600000, 1700000), -EINVAL);
        EXPECT_TRUE(cap.has("shared: unsupportable voltage range: 1600000-1500000uV\n"));
    }
    EXPECT_EQ(h2->voltage[PM_SUSPEND_ON].min_uV, 1200000);
    // Upside down: refused, nothing changed.
    EXPECT_EQ(regulator_set_voltage(h2, 1300000, 1250000), -EINVAL);
    EXPECT_EQ(h2->voltage[PM_SUSPEND_ON].min_uV, 1200000);
    EXPECT_EQ(regulator_get_voltage(h1), 1200000);
    // Without the permission only the voltage already set is accepted.
    r.rdev->constraints->valid_ops_mask &= ~REGULATOR_CHANGE_VOLTAGE;
    // The rail sits at 1200000 uV, which this range includes, so the call succeeds without
    // changing anything. The next range excludes it and is refused with -EPERM.
    EXPECT_EQ(regulator_set_voltage(h1, 1100000, 1250000), 0);
    EXPECT_EQ(regulator_set_voltage(h1, 900000, 950000), -EPERM);
}

TEST_F(RegulatorVoltage, NotifiersAnnounceAndConfirmTheChange)
{
    test_reg& r = make(0, "announced");
    r.c().min_uV = 600000;
    r.c().max_uV = 1500000;
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("announced");
    event_log log;
    ASSERT_EQ(regulator_register_notifier(h, &log.nb), 0);
    ASSERT_EQ(regulator_set_voltage(h, 1000000, 1000000), 0);
    // The pre-change event comes before the write and the change event after it. Here both carry
    // the 1000000 uV target.
    EXPECT_EQ(log.events, (std::vector<unsigned long>{REGULATOR_EVENT_PRE_VOLTAGE_CHANGE,
                                                      REGULATOR_EVENT_VOLTAGE_CHANGE}));
    EXPECT_EQ(log.data, (std::vector<unsigned long>{1000000, 1000000}));
    log.events.clear();
    // A listener that objects to the pre-change event stops the change: the rail keeps 1000000 uV
    // and the handle's stored request is rolled back.
    log.veto = REGULATOR_EVENT_PRE_VOLTAGE_CHANGE;
    EXPECT_EQ(regulator_set_voltage(h, 1100000, 1100000), -EINVAL);
    EXPECT_EQ(regulator_get_voltage(h), 1000000);
    EXPECT_EQ(h->voltage[PM_SUSPEND_ON].min_uV, 1000000);
    log.veto = 0;
    log.events.clear();
    // Now the listener agrees but the write to the selector register fails. Listeners already told
    // of the change must get an abort event, which carries the old 1000000 uV.
    pmic.fail_reg = 0;
    EXPECT_EQ(regulator_set_voltage(h, 1100000, 1100000), -EIO);
    pmic.fail_reg = -1;
    EXPECT_EQ(log.events.back(), REGULATOR_EVENT_ABORT_VOLTAGE_CHANGE);
    EXPECT_EQ(log.data.back(), 1000000u);
    // log is a local, so it must leave the notifier chain before it is destroyed, or the chain
    // would point to dead stack memory.
    regulator_unregister_notifier(h, &log.nb);
}

TEST_F(RegulatorVoltage, CoupledPairWalksWithinItsSpread)
{
    // Static because the constraints keep a pointer to the array, not its contents.
    static u32 spread[] = {100000};
    test_reg& a = make(0, "walk-a");
    test_reg& b = make(1, "walk-b");
    for (test_reg* r : {&a, &b}) {
        r->c().always_on = 1;
        r->c().max_spread = spread;
        r->c().min_uV = 1000000;
        r->c().max_uV = 1300000;
    }
    // The device tree nodes are what couples the two regulators; nothing else in this test links
    // them.
    a.config.of_node = node("/regulator-tests/coupled-a");
    b.config.of_node = node("/regulator-tests/coupled-b");
    pmic.regs[0] = pmic.regs[2] = 32;  // both at 1.0 V
    ASSERT_EQ(a.add(parent), 0);
    ASSERT_EQ(b.add(parent), 0);
    regulator* h = get("walk-a");
    std::vector<std::string> steps;
    int max_seen = 0;
    // Runs on every register write, so a gap that is too wide for just one step is caught even if
    // the final voltages are fine.
    pmic.checkers.push_back([&] {
        auto& w = pmic.writes.back();
        int uV = 600000 + int(w.val) * 12500;
        steps.push_back((w.reg == 0 ? "A " : "B ") + std::to_string(uV));
        // The gap is taken from the registers of both rails after the write. Selectors 40 and 32,
        // for example, are 8 * 12500 = 100000 uV apart, exactly the limit.
        int spread_now = std::abs(int(pmic.regs[0]) - int(pmic.regs[2])) * 12500;
        max_seen = std::max(max_seen, spread_now);
    });
    ASSERT_EQ(regulator_set_voltage(h, 1300000, 1300000), 0);
    // The partner has to lead, since A may rise only 100000 uV above it. They take turns, and B
    // stops at 1200000 because that is close enough to A's final 1300000.
    EXPECT_EQ(steps, (std::vector<std::string>{"B 1100000", "A 1200000", "B 1200000", "A 1300000"}));
    EXPECT_LE(max_seen, 100000);
    // And back down, again never apart by more than the spread.
    steps.clear();
    ASSERT_EQ(regulator_set_voltage(h, 1000000, 1300000), 0);
    EXPECT_EQ(regulator_get_voltage(h), 1000000);
    EXPECT_EQ(regulator_get_voltage_rdev(b.rdev), 1000000);
    // max_seen is not reset between the moves, so this covers the climb as well as the descent.
    EXPECT_LE(max_seen, 100000);
    // An exact request the partner cannot follow in one step fails.
    EXPECT_EQ(regulator_set_voltage(h, 1300000, 1300000), 0);
    EXPECT_EQ(regulator_set_voltage(h, 1000000, 1000000), -EINVAL);
    // The refused request leaves the earlier 1300000 uV minimum in the handle, and the check below
    // shows that the attempt never broke the spread.
    EXPECT_EQ(h->voltage[PM_SUSPEND_ON].min_uV, 1300000);
    EXPECT_LE(max_seen, 100000);
}

TEST_F(RegulatorVoltage, StepLimitMovesInStepsOfMaxUVStep)
{
    test_reg& r = make(0, "stepped");
    r.c().always_on = 1;
    r.c().max_uV_step = 100000;
    r.c().min_uV = 600000;
    r.c().max_uV = 1500000;
    pmic.regs[0] = 32;
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("stepped");
    ASSERT_EQ(regulator_set_voltage(h, 1250000, 1300000), 0);
    // One step of 100000 uV is 8 selectors: from 32 the rail goes to 40 and 48, and the last,
    // shorter move ends at 52, which is 1250000 uV.
    EXPECT_EQ(pmic.writes_to(0), (std::vector<unsigned>{40, 48, 52}));
}

TEST_F(RegulatorVoltage, SupplyIsRaisedFirstForTheDropout)
{
    test_reg& vin = make(0, "vin-drop");
    test_reg& rail = make(1, "ldo-drop");
    // The steps and limits must be in place before the regulators are added. 600000 + 59 * 50000
    // gives the top voltage of 3550000 uV.
    for (test_reg* r : {&vin, &rail}) {
        r->desc.uV_step = 50000;
        r->desc.n_voltages = 60;  // 0.6 .. 3.55 V
        r->c().min_uV = 600000;
        r->c().max_uV = 3550000;
        r->c().always_on = 1;
    }
    rail.desc.supply_name = "vin-drop";
    rail.desc.min_dropout_uV = 200000;
    pmic.regs[0] = 40;  // vin at 2.6 V
    // The supply goes first, so that it can be found by name when the rail is added.
    ASSERT_EQ(vin.add(parent), 0);
    ASSERT_EQ(rail.add(parent), 0);
    regulator* h = get("ldo-drop");
    std::vector<unsigned> order;
    pmic.checkers.push_back([&] {
        order.push_back(pmic.writes.back().reg);
        // The input stays at least the dropout above the output.
        int in = 600000 + int(pmic.regs[0]) * 50000, out = 600000 + int(pmic.regs[2]) * 50000;
        // Checked after each single write, not just at the end: with the output at 3.0 V, lowering
        // the input first would fail here.
        EXPECT_GE(in - out, 200000);
    });
    // 3000000 uV out needs 3200000 uV in, but vin stands at 2600000, so register 0 has to be
    // written before register 2.
    ASSERT_EQ(regulator_set_voltage(h, 3000000, 3000000), 0);
    EXPECT_EQ(order, (std::vector<unsigned>{0, 2}));
    EXPECT_EQ(regulator_get_voltage_rdev(vin.rdev), 3200000);
    EXPECT_EQ(regulator_get_voltage(h), 3000000);
    // Lowering drops the supply after the output.
    order.clear();
    ASSERT_EQ(regulator_set_voltage(h, 1000000, 1000000), 0);
    EXPECT_EQ(order, (std::vector<unsigned>{2, 0}));
    EXPECT_EQ(regulator_get_voltage_rdev(vin.rdev), 1200000);
}

TEST_F(RegulatorVoltage, SelectorStepsWriteIntermediatesSilently)
{
    test_reg& r = make(0, "vstep");
    r.desc.vsel_step = 4;
    r.c().always_on = 1;
    r.c().min_uV = 600000;
    r.c().max_uV = 1587500;
    pmic.regs[0] = 10;
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("vstep");
    event_log log;
    ASSERT_EQ(regulator_register_notifier(h, &log.nb), 0);
    // Drops whatever registration wrote, so the list below holds the writes of this one change.
    pmic.writes.clear();
    ASSERT_EQ(regulator_set_voltage(h, 600000 + 22 * 12500, 600000 + 22 * 12500), 0);
    // From 10 to 22 in steps of at most 4 takes three writes, yet listeners see a single
    // pre-change and change pair for the whole move.
    EXPECT_EQ(pmic.writes_to(0), (std::vector<unsigned>{14, 18, 22}));
    EXPECT_EQ(log.events, (std::vector<unsigned long>{REGULATOR_EVENT_PRE_VOLTAGE_CHANGE,
                                                      REGULATOR_EVENT_VOLTAGE_CHANGE}));
    pmic.writes.clear();
    ASSERT_EQ(regulator_set_voltage(h, 600000 + 13 * 12500, 600000 + 13 * 12500), 0);
    // Going down, the last step is shorter: 22 to 18, 14 and then 13, without passing the target.
    EXPECT_EQ(pmic.writes_to(0), (std::vector<unsigned>{18, 14, 13}));
    regulator_unregister_notifier(h, &log.nb);
}

TEST_F(RegulatorVoltage, SettlingTimeFollowsTheRampOrTheFixedTimes)
{
    // A ramp gives a time that depends on the distance, rounded up: 25000 / 10000 is 2.5, so 3 us.
    // The fixed times ignore the distance, and the up and down values are chosen by direction.
    // With nothing set the time is 0.
    struct {
        unsigned ramp, settle, up, down;
        int from_sel, to_sel;
        unsigned want_us;
    } cases[] = {
        {10000, 0, 0, 0, 32, 34, 3},      // 25000 uV at 10000 uV/us
        {0, 70, 0, 0, 32, 20, 70},
        {0, 0, 40, 90, 32, 40, 40},
        {0, 0, 40, 90, 40, 32, 90},
        {0, 0, 0, 0, 32, 40, 0},
    };
    for (auto& tc : cases) {
        test_reg& r = make(0, "settled");
        r.c().always_on = 1;
        r.c().min_uV = 600000;
        r.c().max_uV = 1587500;
        r.c().ramp_delay = tc.ramp;
        r.c().settling_time = tc.settle;
        r.c().settling_time_up = tc.up;
        r.c().settling_time_down = tc.down;
        // Set before the regulator is added, so it is registered already standing at the starting
        // selector.
        pmic.regs[0] = unsigned(tc.from_sel);
        ASSERT_EQ(r.add(parent), 0);
        // First the computed time is checked without moving the rail; the real change below must
        // then wait at least that long.
        EXPECT_EQ(_regulator_set_voltage_time(r.rdev, 600000 + tc.from_sel * 12500, 600000 + tc.to_sel * 12500),
                  int(tc.want_us));
        // Taken directly and not through the fixture's get, because the handle has to be released
        // within the iteration, before its regulator is unregistered.
        regulator* h = regulator_get(dev, "settled");
        int uV = 600000 + tc.to_sel * 12500;
        u64 t0 = now_us();
        ASSERT_EQ(regulator_set_voltage(h, uV, uV), 0);
        u64 waited = now_us() - t0;
        EXPECT_GE(waited, tc.want_us);
        // Waits below 10 us may overrun by 1 us. Longer ones get 100 us plus one tick of slack, so
        // 70 us may take up to 170 us plus a tick.
        EXPECT_LE(waited, tc.want_us < 10 ? tc.want_us + 1 : tc.want_us + 100 + TICK_US);
        regulator_put(h);
        // The next case registers the same name again, so this one has to be gone first.
        r.unregister();
    }
}

TEST_F(RegulatorVoltage, SuspendVoltagesAreStoredForTheirState)
{
    test_reg& r = make(0, "suspended");
    r.c().min_uV = 600000;
    r.c().max_uV = 1500000;
    // The mem state has its own limits, 800000 to 1000000 uV, narrower than those of the running
    // rail.
    r.c().state_mem = {0, 800000, 1000000, 0, 0, true};
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("suspended");
    size_t writes = pmic.writes.size();
    ASSERT_EQ(regulator_set_suspend_voltage(h, 905000, 1200000, PM_SUSPEND_MEM), 0);
    // The request is clipped to 905000 to 1000000 uV. (905000 - 600000) / 12500 is 24.4, rounded
    // up to selector 25, or 912500 uV.
    EXPECT_EQ(r.rdev->constraints->state_mem.uV, 912500);
    // Storing a suspend voltage must not touch the running rail, so no register write may be
    // added.
    EXPECT_EQ(pmic.writes.size(), writes);
    // The running state and suspend-to-idle take no stored voltage, so both are refused even with
    // a range that was valid for mem.
    EXPECT_EQ(regulator_set_suspend_voltage(h, 905000, 1200000, PM_SUSPEND_ON), -EINVAL);
    EXPECT_EQ(regulator_set_suspend_voltage(h, 905000, 1200000, PM_SUSPEND_TO_IDLE), -EINVAL);
}

TEST_F(RegulatorVoltage, SupportedVoltagesAndCurrentLimits)
{
    test_reg& r = make(0, "limits", vkind::table);
    static const unsigned currents[] = {100000, 200000, 500000, 1000000};
    r.desc.curr_table = currents;
    r.desc.n_current_limits = 4;
    r.desc.csel_reg = 40;
    // The selector is a two-bit field starting at bit 4, so an index into the four-entry table is
    // stored shifted left by 4.
    r.desc.csel_mask = 0x30;
    r.ops.set_current_limit = regulator_set_current_limit_regmap;
    r.ops.get_current_limit = regulator_get_current_limit_regmap;
    r.c().min_uV = 1200000;
    r.c().max_uV = 2500000;
    r.c().min_uA = 100000;
    r.c().max_uA = 600000;
    r.c().valid_ops_mask |= REGULATOR_CHANGE_CURRENT;
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("limits");
    struct {
        int min_uV, max_uV, want;
    } supported[] = {
        {1800000, 1800000, 1}, {1300000, 1700000, 0}, {3300000, 3300000, 0}, {2400000, 2600000, 1},
    };
    for (auto& tc : supported)
        EXPECT_EQ(regulator_is_supported_voltage(h, tc.min_uV, tc.max_uV), tc.want) << tc.min_uV;
    // Two kinds of bad selector are told apart: 3 exists but its voltage is not allowed, giving 0,
    // while 4 is past the end of the table and gives -EINVAL.
    EXPECT_EQ(regulator_list_voltage(h, 3), 0);  // outside the constraints
    EXPECT_EQ(regulator_list_voltage(h, 4), -EINVAL);

    // The maximum is clipped to 600000 uA. Both 200000 and 500000 then fit, and unlike a voltage
    // request this one takes the larger: index 2, stored as 0x20.
    ASSERT_EQ(regulator_set_current_limit(h, 150000, 2000000), 0);
    EXPECT_EQ(regulator_get_current_limit(h), 500000);  // the highest in range
    EXPECT_EQ(pmic.regs[40], 0x20u);
    {
        console_capture cap;
        EXPECT_EQ(regulator_set_current_limit(h, 700000, 900000), -EINVAL);
        EXPECT_TRUE(cap.has("limits: unsupportable current range: 700000-600000uA\n"));
    }
    EXPECT_EQ(regulator_set_current_limit(h, 300000, 200000), -EINVAL);
    r.rdev->constraints->valid_ops_mask &= ~REGULATOR_CHANGE_CURRENT;
    // Fails for the missing permission alone, since 200000 uA is in the table and within the
    // constraints.
    EXPECT_EQ(regulator_set_current_limit(h, 150000, 200000), -EPERM);
}

TEST(RegulatorHelpers, RegistrationRefusesHelpersWithoutTheirTables)
{
    pmic_model pmic;
    test_device parent("pmic-helpers");
    struct {
        vkind kind;
        std::function<void(test_reg&)> spoil;
    } cases[] = {
        {vkind::linear, [](test_reg& r) { r.desc.uV_step = 0; }},
        {vkind::ranges, [](test_reg& r) { r.desc.linear_ranges = nullptr; }},
        {vkind::ranges, [](test_reg& r) { r.desc.n_linear_ranges = 0; }},
        {vkind::pickable, [](test_reg& r) { r.desc.n_linear_ranges = 0; }},
        {vkind::table, [](test_reg& r) { r.desc.volt_table = nullptr; }},
    };
    for (auto& tc : cases) {
        test_reg r(pmic, 0, "no-table", tc.kind);
        // Each case damages one field of a complete description before it is added, so the refusal
        // can be traced to that field.
        tc.spoil(r);
        EXPECT_EQ(r.add(parent), -EINVAL);
    }
    // One voltage needs no step.
    test_reg one(pmic, 0, "one-step", vkind::linear);
    one.desc.uV_step = 0;
    one.desc.n_voltages = 1;
    EXPECT_EQ(one.add(parent), 0);
    // The sole voltage is 600000 uV, at selector 0. The first range includes it and the second
    // starts above it.
    EXPECT_EQ(regulator_map_voltage_linear(one.rdev, 500000, 700000), 0);
    EXPECT_EQ(regulator_map_voltage_linear(one.rdev, 700000, 800000), -EINVAL);
}

TEST(RegulatorHelpers, SelectorMapsOfEveryKind)
{
    pmic_model pmic;
    test_device parent("pmic-maps2");
    test_reg lin(pmic, 0, "lin"), rng(pmic, 1, "rng", vkind::ranges), pick(pmic, 2, "pick", vkind::pickable),
        tab(pmic, 3, "tab", vkind::table);
    // The first two selectors stand for no voltage, which shifts the whole scale: 600000 uV is now
    // selector 2 and not 0.
    lin.desc.linear_min_sel = 2;
    for (test_reg* r : {&lin, &rng, &pick, &tab})
        ASSERT_EQ(r->add(parent), 0);
    struct {
        test_reg* r;
        int min_uV, max_uV;
        int want_sel;
        int want_uV;
    } cases[] = {
        {&lin, 1000000, 1000000, 34, 1000000},  // (1.0 - 0.6) / 0.0125 + 2
        {&lin, 590000, 610000, 2, 600000},
        {&lin, 1001000, 1010000, -EINVAL, 0},
        {&rng, 1000000, 1100000, 8, 1000000},
        {&rng, 1360000, 1450000, 16, 1400000},
        {&rng, 1360000, 1390000, -EINVAL, 0},
        {&pick, 1150000, 1200000, 7, 1200000},
        {&pick, 2100000, 2400000, 9, 2200000},
        {&pick, 1300000, 1900000, -EINVAL, 0},
        {&tab, 1500000, 2600000, 1, 1800000},
        {&tab, 2600000, 3000000, -EINVAL, 0},
    };
    for (auto& tc : cases) {
        // The cases that must fail lie in gaps between selectable voltages. For lin, the step
        // above 1000000 is 1012500, already past the 1010000 uV maximum.
        int sel = regulator_map_voltage(tc.r->rdev, tc.min_uV, tc.max_uV);
        EXPECT_EQ(sel, tc.want_sel) << tc.r->name << " " << tc.min_uV;
        if (sel >= 0) {
            // Listing the found selector must give the expected voltage back, so the mapping and
            // listing helpers are checked against each other.
            EXPECT_EQ(tc.r->desc.ops->list_voltage(tc.r->rdev, unsigned(sel)), tc.want_uV);
        }
    }
    // A selector below the first usable one is valid but has no voltage, hence 0; one past the end
    // is an error.
    EXPECT_EQ(regulator_list_voltage_linear(lin.rdev, 1), 0);
    EXPECT_EQ(regulator_list_voltage_linear(lin.rdev, 80), -EINVAL);
    EXPECT_EQ(regulator_list_voltage_pickable_linear_range(pick.rdev, 16), -EINVAL);
    // The ascending and iterating searches are called directly here, since the cases above go
    // through the mapping that each kind uses by default.
    EXPECT_EQ(regulator_map_voltage_ascend(tab.rdev, 1500000, 2600000), 1);
    EXPECT_EQ(regulator_map_voltage_ascend(tab.rdev, 2600000, 3000000), -EINVAL);
    EXPECT_EQ(regulator_map_voltage_iterate(tab.rdev, 1000000, 4000000), 0);
}

TEST(RegulatorHelpers, PickableRangesWriteRangeAndSelector)
{
    pmic_model pmic;
    test_device parent("pmic-pick");
    test_reg r(pmic, 2, "picked", vkind::pickable);
    r.ops.set_voltage_sel = regulator_set_voltage_sel_pickable_regmap;
    r.ops.get_voltage_sel = regulator_get_voltage_sel_pickable_regmap;
    r.desc.range_applied_by_vsel = true;
    r.c().min_uV = 500000;
    r.c().max_uV = 3400000;
    ASSERT_EQ(r.add(parent), 0);
    ASSERT_EQ(regulator_set_voltage_sel_pickable_regmap(r.rdev, 11), 0);  // range 1, offset 3
    // Selectors count through the ranges in order, 8 to each: 11 is 8 + 3. The range value goes to
    // register 34 and the offset of 3 to register 4.
    EXPECT_EQ(pmic.regs[34], 0x40u);
    EXPECT_EQ(pmic.regs[4], 3u);
    EXPECT_EQ(regulator_get_voltage_sel_pickable_regmap(r.rdev), 11);
    EXPECT_EQ(regulator_get_voltage_rdev(r.rdev), 2600000);
    // The range changed: the selector is written even though its value
    // stays the same.
    pmic.writes.clear();
    // Selector 3 is offset 3 in range 0, so register 4 already holds the right value. With
    // range_applied_by_vsel, skipping that write would leave the new range without effect.
    ASSERT_EQ(regulator_set_voltage_sel_pickable_regmap(r.rdev, 3), 0);
    EXPECT_EQ(pmic.writes_to(4), std::vector<unsigned>{3});
    EXPECT_EQ(regulator_set_voltage_sel_pickable_regmap(r.rdev, 16), -EINVAL);
    pmic.regs[34] = 0xc0;  // a range value no range has
    EXPECT_EQ(regulator_get_voltage_sel_pickable_regmap(r.rdev), -EINVAL);
}

TEST(RegulatorHelpers, RegisterFieldHelpers)
{
    pmic_model pmic;
    test_device parent("pmic-fields");
    test_reg r(pmic, 0, "fields");
    r.desc.bypass_reg = 41;
    r.desc.bypass_mask = 0x6;
    r.desc.bypass_val_on = 0x4;
    r.desc.bypass_val_off = 0x2;
    r.desc.soft_start_reg = 42;
    r.desc.soft_start_mask = 0x8;
    r.desc.pull_down_reg = 42;
    r.desc.pull_down_mask = 0x30;
    r.desc.pull_down_val_on = 0x10;
    r.desc.active_discharge_reg = 43;
    r.desc.active_discharge_mask = 0x3;
    r.desc.active_discharge_on = 0x1;
    r.desc.active_discharge_off = 0x2;
    static const unsigned ramps[] = {1250, 5000, 2500, 10000};
    r.desc.ramp_delay_table = ramps;
    r.desc.n_ramp_values = 4;
    r.desc.ramp_reg = 44;
    r.desc.ramp_mask = 0xc;
    ASSERT_EQ(r.add(parent), 0);
    // Starts out true, so the check for false shows that the helper really wrote its result.
    bool on = true;
    ASSERT_EQ(regulator_set_bypass_regmap(r.rdev, false), 0);
    ASSERT_EQ(regulator_get_bypass_regmap(r.rdev, &on), 0);
    EXPECT_FALSE(on);
    ASSERT_EQ(regulator_set_bypass_regmap(r.rdev, true), 0);
    EXPECT_EQ(pmic.regs[41], 0x4u);
    ASSERT_EQ(regulator_get_bypass_regmap(r.rdev, &on), 0);
    EXPECT_TRUE(on);
    ASSERT_EQ(regulator_set_soft_start_regmap(r.rdev), 0);
    ASSERT_EQ(regulator_set_pull_down_regmap(r.rdev), 0);
    // Soft start and pull-down share register 42: 0x8 | 0x10 is 0x18, so the second write kept the
    // bit set by the first.
    EXPECT_EQ(pmic.regs[42], 0x18u);
    ASSERT_EQ(regulator_set_active_discharge_regmap(r.rdev, false), 0);
    EXPECT_EQ(pmic.regs[43], 0x2u);
    struct {
        int rate;
        unsigned want_field;
    } ramp_cases[] = {{2000, 2}, {2500, 2}, {5001, 3}, {1, 0}, {20000, 3}};
    for (auto& tc : ramp_cases) {
        ASSERT_EQ(regulator_set_ramp_delay_regmap(r.rdev, tc.rate), 0);
        EXPECT_EQ((pmic.regs[44] & 0xc) >> 2, tc.want_field) << tc.rate;
    }
    unsigned sel;
    static const unsigned ties[] = {300, 100, 300};
    // 300 stands at both 0 and 2, and the first one wins. For 400 no entry is large enough: the
    // call fails, and sel reads the index of the first largest entry.
    EXPECT_EQ(regulator_find_closest_bigger(200, ties, 3, &sel), 0);
    EXPECT_EQ(sel, 0u);
    EXPECT_EQ(regulator_find_closest_bigger(400, ties, 3, &sel), -EINVAL);
    EXPECT_EQ(sel, 0u);
    // Inverted switches: the off value is what switches on.
    test_reg inv(pmic, 1, "inverted");
    inv.desc.enable_is_inverted = true;
    inv.desc.enable_mask = 0x3;
    inv.desc.enable_val = 0x1;
    inv.desc.disable_val = 0x2;
    ASSERT_EQ(inv.add(parent), 0);
    ASSERT_EQ(regulator_enable_regmap(inv.rdev), 0);
    // Register 3 gets disable_val on enable, and the status helper must apply the same inversion
    // to report 1.
    EXPECT_EQ(pmic.regs[3], 0x2u);
    EXPECT_EQ(regulator_is_enabled_regmap(inv.rdev), 1);
    ASSERT_EQ(regulator_disable_regmap(inv.rdev), 0);
    EXPECT_EQ(regulator_is_enabled_regmap(inv.rdev), 0);
}

}  // namespace

namespace {

using namespace reg_test;

TEST(RegulatorOffset, OffsetsBeyondTheOutputAreRefusedNotReadAsErrors)
{
    pmic_model pmic;
    test_device parent("pmic-offset");
    // The offset is taken off the 600000 uV of selector 0. 700000 would leave -100000, which could
    // pass for an error code, and -2147483000 would give 2148083000, above the int maximum of
    // 2147483647.
    struct {
        int offset;
        bool apply;
        int want_register;
        int want_read;
    } cases[] = {
        {12500, false, 0, 587500},
        {700000, false, 0, -EINVAL},            // below zero: no voltage
        {-2147483000, false, 0, -EINVAL},      // beyond what an int holds
        {40000000, true, -EINVAL, 0},          // the constraint cannot be applied
    };
    for (auto& tc : cases) {
        test_reg r(pmic, 0, "offset");
        r.c().uV_offset = tc.offset;
        // Only the last case forces a voltage at registration. With its offset, 800000 uV would
        // need 40800000 uV before the subtraction, far above what the regulator can select.
        if (tc.apply) {
            r.c().min_uV = 800000;
            r.c().max_uV = 900000;
            r.c().apply_uV = 1;
        }
        console_capture cap;
        ASSERT_EQ(r.add(parent), tc.want_register) << tc.offset;
        // A failed registration leaves no regulator to read a voltage from.
        if (tc.want_register)
            continue;
        EXPECT_EQ(regulator_get_voltage_rdev(r.rdev), tc.want_read) << tc.offset;
    }
}

}  // namespace

namespace {

using namespace reg_test;

using RegulatorVoltageQueries = pmic_fixture;

TEST_F(RegulatorVoltageQueries, SyncReappliesTheRequestAndTimesComeFromTheSelectors)
{
    test_reg& r = make(0, "synced");
    r.c().min_uV = 600000;
    r.c().max_uV = 1587500;
    r.c().ramp_delay = 12500;
    ASSERT_EQ(r.add(parent), 0);
    regulator* h = get("synced");
    // Nothing asked for yet: nothing to re-apply.
    EXPECT_EQ(regulator_sync_voltage(h), -EINVAL);
    ASSERT_EQ(regulator_set_voltage(h, 1000000, 1100000), 0);
    pmic.regs[0] = 0;  // the chip lost its setting
    ASSERT_EQ(regulator_sync_voltage(h), 0);
    // The register was cleared behind the core's back, so selector 32 shows that the stored
    // request was written again, not compared with a remembered value and skipped.
    EXPECT_EQ(r.hw_sel(), 32u);
    // Without the permission there is nothing to do.
    r.rdev->constraints->valid_ops_mask &= ~REGULATOR_CHANGE_VOLTAGE;
    pmic.regs[0] = 0;
    EXPECT_EQ(regulator_sync_voltage(h), 0);
    // The call reports success but leaves the cleared register alone, so its return value does not
    // prove that the voltage was restored.
    EXPECT_EQ(r.hw_sel(), 0u);
    r.rdev->constraints->valid_ops_mask |= REGULATOR_CHANGE_VOLTAGE;

    // 125000 uV at 12500 uV/us.
    EXPECT_EQ(regulator_set_voltage_time(h, 1000000, 1125000), 10);
    // Selectors 32 and 42 are the same two voltages as above, so both queries must agree.
    EXPECT_EQ(regulator_set_voltage_time_sel(r.rdev, 32, 42), 10);
    // With a selector-time operation, both voltages must be selectable.
    r.ops.set_voltage_time_sel = [](regulator_dev*, unsigned from, unsigned to) { return int(to - from); };
    EXPECT_EQ(regulator_set_voltage_time(h, 1000000, 1125000), 10);
    // 1130000 uV falls between selectors 42 and 43 and so has no selector to hand to the
    // operation.
    EXPECT_EQ(regulator_set_voltage_time(h, 1000000, 1130000), -EINVAL);
    r.ops.set_voltage_time_sel = nullptr;
}

}  // namespace
