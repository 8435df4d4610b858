// Registration: the dummy regulator, the descriptor checks, the shared
// enable GPIOs, the constraints applied to the hardware, the consumer maps,
// coupling, and the unwinding of every failure.
#include "reg_support.h"

namespace {

using namespace reg_test;

// This test registers nothing: it reads the regulator the core has already set up. The use count
// of 1 goes with always_on, since the regulator holds one use of its own and no handle stands
// behind it.
TEST(RegulatorDummy, IsRegulatorZeroAlwaysOnAndInUse)
{
    ASSERT_NE(dummy_regulator_rdev, nullptr);
    EXPECT_STREQ(rdev_get_name(dummy_regulator_rdev), "regulator-dummy");
    EXPECT_STREQ(dev_name(&dummy_regulator_rdev->dev), "regulator.0");
    EXPECT_TRUE(dummy_regulator_rdev->constraints->always_on);
    EXPECT_EQ(dummy_regulator_rdev->use_count, 1u);
    EXPECT_TRUE(dummy_regulator_rdev->is_switch);
    EXPECT_STREQ(dev_name(dummy_regulator_rdev->dev.parent), "reg-dummy");
}

// Each case takes a fresh regulator on rail 0 and spoils one aspect of it, so the -EINVAL can be
// traced to that change. The class count at the end shows that no refused description stayed
// behind.
TEST(RegulatorRegister, RefusesBadDescriptions)
{
    pmic_model pmic;
    test_device parent("pmic-desc");
    struct {
        const char* what;
        std::function<void(test_reg&)> spoil;
    } cases[] = {
        {"no name", [](test_reg& r) { r.desc.name = nullptr; }},
        {"no ops", [](test_reg& r) { r.desc.ops = nullptr; }},
        {"type 2", [](test_reg& r) { r.desc.type = 2; }},
        {"set_voltage_sel without list_voltage", [](test_reg& r) {
             // The other selector operation is removed as well. With both left in place, the
             // refusal would not show which of them is the one that needs list_voltage.
             r.ops.list_voltage = nullptr;
             r.ops.get_voltage_sel = nullptr;
         }},
        {"get_voltage_sel without list_voltage", [](test_reg& r) {
             r.ops.list_voltage = nullptr;
             r.ops.set_voltage_sel = nullptr;
         }},
    };
    size_t before = regulator_count();
    for (auto& tc : cases) {
        test_reg r(pmic, 0, "bad");
        tc.spoil(r);
        EXPECT_EQ(r.add(parent), -EINVAL) << tc.what;
    }
    regulator_config config{};
    // A null descriptor and a null configuration are tried one at a time, each with the other
    // argument filled in, so one check cannot hide the other. The failure comes back as an error
    // pointer, hence err_of.
    EXPECT_EQ(err_of(regulator_register(parent, nullptr, &config)), -EINVAL);
    test_reg r(pmic, 0, "good");
    EXPECT_EQ(err_of(regulator_register(parent, &r.desc, nullptr)), -EINVAL);
    EXPECT_EQ(regulator_count(), before);
}

TEST(RegulatorRegister, NamesRunOnAndNewRegulatorIsInTheClass)
{
    pmic_model pmic;
    test_device parent("pmic-names");
    test_reg a(pmic, 0, "buck-a"), b(pmic, 1, "buck-b");
    ASSERT_EQ(a.add(parent), 0);
    ASSERT_EQ(b.add(parent), 0);
    // The numbers run on across registrations in the same program, so a fixed value would depend
    // on which tests ran earlier. Only the step from one regulator to the next is compared.
    unsigned long na, nb;
    ASSERT_EQ(sscanf(dev_name(&a.rdev->dev), "regulator.%lu", &na), 1);
    ASSERT_EQ(sscanf(dev_name(&b.rdev->dev), "regulator.%lu", &nb), 1);
    EXPECT_EQ(nb, na + 1);
    EXPECT_EQ(a.rdev->dev.parent, &parent.dev);
    // The driver data is the test_reg object itself. Operations such as unreadable_get_sel rely on
    // this to get from the regulator_dev back to the test's own state.
    EXPECT_EQ(rdev_get_drvdata(a.rdev), &a);
    EXPECT_EQ(rdev_get_regmap(a.rdev), pmic.map);
    EXPECT_EQ(rdev_get_id(b.rdev), 1);
    EXPECT_FALSE(a.rdev->is_switch);
    // A regulator without partners counts itself, so it is 1 of 1 resolved and need not wait. The
    // coupling tests below start from 1 of 2 instead.
    EXPECT_EQ(a.rdev->coupling_desc.n_coupled, 1);
    EXPECT_EQ(a.rdev->coupling_desc.n_resolved, 1);
    // The constraints' name replaces the descriptor's.
    test_reg c(pmic, 2, "ldo-c");
    c.c().name = "vdd-board";
    ASSERT_EQ(c.add(parent), 0);
    EXPECT_STREQ(rdev_get_name(c.rdev), "vdd-board");
    EXPECT_EQ(regulator_dev_lookup(nullptr, "vdd-board"), c.rdev);
    // A successful lookup returns the regulator with a device reference taken. It has to be given
    // back here, or the record would outlive its unregistration.
    put_device(&c.rdev->dev);
}

// With no range from the board, the limits are opened to 1..2147483647 (the largest int) and then
// cut down to the voltages the selectors can give. One selector at 1800000 leaves 1800000 as both
// minimum and maximum. A continuous range skips the cut, so the second regulator keeps the open
// limits.
TEST(RegulatorRegister, SingleVoltageWithoutRangeTakesItsOneVoltage)
{
    pmic_model pmic;
    test_device parent("pmic-single");
    test_reg r(pmic, 0, "single");
    r.desc.n_voltages = 1;
    r.desc.min_uV = 1800000;
    ASSERT_EQ(r.add(parent), 0);
    // Any range is allowed, and then narrowed to what the selector gives.
    EXPECT_EQ(r.rdev->constraints->min_uV, 1800000);
    EXPECT_EQ(r.rdev->constraints->max_uV, 1800000);
    // A continuous regulator keeps the whole range.
    test_reg c(pmic, 1, "single-continuous");
    c.desc.n_voltages = 1;
    c.desc.min_uV = 1800000;
    c.desc.continuous_voltage_range = 1;
    ASSERT_EQ(c.add(parent), 0);
    EXPECT_EQ(c.rdev->constraints->min_uV, 1);
    EXPECT_EQ(c.rdev->constraints->max_uV, 2147483647);
}

// The rail offers 600000 + 12500 * selector, up to 1587500 at selector 79. A minimum of 1005000
// falls at step 32.4 and moves up to step 33, 1012500. A maximum of 1095000 falls at step 39.6 and
// moves down to step 39, 1087500. The narrowed range therefore never allows more than the board
// did.
TEST(RegulatorRegister, ConstraintRangeNarrowsToTheSelectableVoltages)
{
    pmic_model pmic;
    test_device parent("pmic-narrow");
    struct {
        int min_uV, max_uV;
        int want, want_min, want_max;
    } cases[] = {
        {1005000, 1095000, 0, 1012500, 1087500},  // between steps: inwards
        {500000, 3000000, 0, 600000, 1587500},      // beyond the selectors
        {1600000, 1700000, -EINVAL, 0, 0},          // no selector inside
        {1100000, 1000000, -EINVAL, 0, 0},          // upside down
    };
    for (auto& tc : cases) {
        test_reg r(pmic, 0, "narrow");
        r.c().min_uV = tc.min_uV;
        r.c().max_uV = tc.max_uV;
        ASSERT_EQ(r.add(parent), tc.want) << tc.min_uV;
        // A refused registration leaves no regulator_dev whose constraints could be read, so the
        // failing rows stop here.
        if (tc.want)
            continue;
        EXPECT_EQ(r.rdev->constraints->min_uV, tc.want_min);
        EXPECT_EQ(r.rdev->constraints->max_uV, tc.want_max);
    }
}

// A regulator whose output cannot be read until it has been set once.
static int unreadable_get_sel(regulator_dev* rdev)
{
    auto* r = static_cast<test_reg*>(rdev_get_drvdata(rdev));
    if (r->pmic->writes_to(r->desc.vsel_reg).empty())
        return -ENOTRECOVERABLE;
    return regulator_get_voltage_sel_regmap(rdev);
}

// Three starting points for apply_uV: an output that cannot be read, one below the range and one
// inside it. Each block uses its own rail, so the selector left by one does not become the
// starting point of the next.
TEST(RegulatorRegister, ApplyUVSetsTheRangeAndBringsTheOutputIntoIt)
{
    pmic_model pmic;
    test_device parent("pmic-apply");
    {
        console_capture cap;
        test_reg r(pmic, 0, "unreadable");
        r.ops.get_voltage_sel = unreadable_get_sel;
        r.c().min_uV = 1100000;
        r.c().max_uV = 1200000;
        r.c().apply_uV = 1;
        ASSERT_EQ(r.add(parent), 0);
        EXPECT_TRUE(cap.has("unreadable: Setting 1100000-1200000uV\n"));
        // Comparing the whole list also shows that the selector was written just once: after that
        // write the output reads as 1100000, which is in range, and needs no second correction.
        EXPECT_EQ(pmic.writes_to(0), std::vector<unsigned>{40});  // (1100000 - 600000) / 12500
    }
    {
        // Read as 0.9 V, below the range: raised to exactly its minimum.
        console_capture cap;
        // Selector 24 gives 600000 + 24 * 12500 = 900000. Register 2 is the selector of rail 1, as
        // each rail has its selector at twice its number and its enable register right after it.
        pmic.regs[2] = 24;
        test_reg r(pmic, 1, "low");
        r.c().min_uV = 1000000;
        r.c().max_uV = 1300000;
        r.c().apply_uV = 1;
        ASSERT_EQ(r.add(parent), 0);
        EXPECT_TRUE(cap.has("low: Bringing 900000uV into 1000000-1000000uV\n"));
        // Selector 32 is 1000000. The message names 1000000 as both ends because the output is
        // moved to the nearest limit only, and the upper limit of 1300000 plays no part when the
        // output was too low.
        EXPECT_EQ(pmic.regs[2], 32u);
    }
    {
        // Inside the range: nothing is written.
        pmic.regs[4] = 36;
        test_reg r(pmic, 2, "inside");
        r.c().min_uV = 1000000;
        r.c().max_uV = 1300000;
        r.c().apply_uV = 1;
        // Selector 36 is 1050000, already within 1000000-1300000. The count is taken just before
        // registration, so that writes by the two earlier blocks do not matter.
        size_t writes = pmic.writes.size();
        ASSERT_EQ(r.add(parent), 0);
        EXPECT_EQ(pmic.writes.size(), writes);
    }
}

// Both flags switch the output on during registration, but only always_on counts as a use of the
// regulator. A boot_on rail is on with a use count of 0, so that a consumer can later enable it
// and switch it off again.
TEST(RegulatorRegister, AlwaysOnAndBootOnSwitchOnWithTheirSupply)
{
    pmic_model pmic;
    test_device parent("pmic-boot");
    test_reg supply(pmic, 0, "vin");
    ASSERT_EQ(supply.add(parent), 0);
    EXPECT_FALSE(supply.hw_on());
    struct {
        bool always_on;
        unsigned want_use;
    } cases[] = {{true, 1}, {false, 0}};
    for (auto& tc : cases) {
        test_reg r(pmic, 1, "rail");
        r.desc.supply_name = "vin";
        if (tc.always_on)
            r.c().always_on = 1;
        else
            r.c().boot_on = 1;
        ASSERT_EQ(r.add(parent), 0);
        EXPECT_TRUE(r.hw_on());
        EXPECT_EQ(r.rdev->use_count, tc.want_use);
        ASSERT_NE(r.rdev->supply, nullptr);
        EXPECT_EQ(r.rdev->supply->rdev, supply.rdev);
        // The supply handle is named after the rail's device name, not its regulator name, with
        // "-SUPPLY" added, for example "regulator.7-SUPPLY".
        EXPECT_STREQ(r.rdev->supply->supply_name, (std::string(dev_name(&r.rdev->dev)) + "-SUPPLY").c_str());
        EXPECT_TRUE(supply.hw_on());
        EXPECT_EQ(supply.rdev->use_count, 1u);
        EXPECT_EQ(supply.rdev->open_count, 1u);
        r.unregister();
        // Unregistering gives the supply back what the rail held.
        EXPECT_EQ(supply.rdev->open_count, 0u);
        // The always-on rail has one use, so unregistering it disables the supply once and the
        // count falls from 1 to 0. The boot-on rail has no use to give back: its handle is closed,
        // but the supply stays counted at 1.
        EXPECT_EQ(supply.rdev->use_count, tc.always_on ? 0u : 1u);
        if (!tc.always_on) {
            // A boot-on rail's supply enable belongs to no handle count.
            EXPECT_TRUE(supply.hw_on());
            // No handle is left through which this count could be lowered, so the count and the
            // enable register of rail 0 are both set back by hand.
            supply.rdev->use_count = 0;
            pmic.regs[1] = 0;
        }
    }
}

// A rail that switched its supply on at registration and then fails gives
// the supply back its enable with the handle: nothing stays counted.
TEST(RegulatorRegister, AFailedRegistrationGivesTheSupplyBackItsEnable)
{
    pmic_model pmic;
    test_device parent("pmic-wash");
    test_reg supply(pmic, 0, "vin");
    ASSERT_EQ(supply.add(parent), 0);
    // Regulator a takes the name cpu0/vdd first. The rail below asks for the same name and is
    // refused only after its constraints have switched the supply on, which is the state this test
    // needs to unwind.
    regulator_consumer_supply first[] = {{"cpu0", "vdd"}};
    test_reg a(pmic, 2, "a");
    a.init.consumer_supplies = first;
    a.init.num_consumer_supplies = 1;
    ASSERT_EQ(a.add(parent), 0);
    {
        console_capture cap;
        test_reg r(pmic, 1, "rail");
        r.desc.supply_name = "vin";
        r.c().always_on = 1;
        regulator_consumer_supply again[] = {{"cpu0", "vdd"}};
        r.init.consumer_supplies = again;
        r.init.num_consumer_supplies = 1;
        EXPECT_EQ(r.add(parent), -EBUSY);
        // Putting a handle that still has enables raises a warning. Its absence shows that the
        // enable was taken back before the handle was released, and not merely lost along with it.
        EXPECT_FALSE(cap.has("WARNING: ")) << "the handle went without enables";
    }
    EXPECT_EQ(supply.rdev->use_count, 0u);
    EXPECT_EQ(supply.rdev->open_count, 0u);
    pmic.regs[1] = 0;
    a.unregister();
}

// The parent's node describes a supply that no registered regulator provides yet. That is answered
// with -EPROBE_DEFER, so the driver can try again later, and the class must not keep the half-made
// regulator.
TEST(RegulatorRegister, DescribedButMissingSupplyDefers)
{
    pmic_model pmic;
    test_device parent("pmic-defer", node("/regulator-tests/consumer-missing"));
    test_reg r(pmic, 0, "waits");
    r.desc.supply_name = "vcc";
    r.c().always_on = 1;
    size_t before = regulator_count();
    EXPECT_EQ(r.add(parent), -EPROBE_DEFER);
    EXPECT_EQ(regulator_count(), before);
}

// A map is identified by device name and supply name together, and two maps without a device name
// also collide. In each case the first supply, cpu1/vdd, is acceptable and the second fails, so
// there is a map already made that has to be removed again.
TEST(RegulatorRegister, ConsumerMapForAMappedSupplyIsBusyAndLeavesNothing)
{
    pmic_model pmic;
    test_device parent("pmic-maps");
    regulator_consumer_supply first[] = {{"cpu0", "vdd"}, {nullptr, "vio"}};
    test_reg a(pmic, 0, "a");
    a.init.consumer_supplies = first;
    a.init.num_consumer_supplies = 2;
    ASSERT_EQ(a.add(parent), 0);
    // Taken after a has been registered, so the number includes its two maps. That is why the list
    // must be back at this number after each failure, and at two less once a is gone.
    size_t maps = list_count_nodes(&regulator_map_list);
    size_t before = regulator_count();
    struct {
        regulator_consumer_supply supplies[2];
        int want;
    } cases[] = {
        {{{"cpu1", "vdd"}, {"cpu0", "vdd"}}, -EBUSY},  // same device name
        {{{"cpu1", "vdd"}, {nullptr, "vio"}}, -EBUSY},  // both without one
        {{{"cpu1", "vdd"}, {"cpu0", nullptr}}, -EINVAL},
    };
    for (auto& tc : cases) {
        console_capture cap;
        test_reg b(pmic, 1, "b");
        b.init.consumer_supplies = tc.supplies;
        b.init.num_consumer_supplies = 2;
        EXPECT_EQ(b.add(parent), tc.want);
        EXPECT_TRUE(cap.has("Failed to set supply "));
        // The first map it made is gone again.
        EXPECT_EQ(list_count_nodes(&regulator_map_list), maps);
        EXPECT_EQ(regulator_count(), before);
    }
    // The device is called cpu0, so the lookup matches the map and leads to a. A refused regulator
    // b must not have taken the name over.
    test_device cpu0("cpu0");
    regulator* h = regulator_get(cpu0, "vdd");
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(h->rdev, a.rdev);
    regulator_put(h);
    a.unregister();
    EXPECT_EQ(list_count_nodes(&regulator_map_list), maps - 2);
}

// The hook is a plain function pointer and cannot capture anything, so its result and the pointer
// it receives pass through these statics.
static int init_hook_result;
static void* init_hook_data;
static int init_hook(void* data)
{
    init_hook_data = data;
    return init_hook_result;
}

// The cases fail at different points of the registration, after the enable line has been handed
// over. Whichever point it is, the core must release the line, since the caller passed it in with
// the configuration and does not free it.
TEST(RegulatorRegister, FailuresReleaseTheEnableGpioAndEverythingElse)
{
    pmic_model pmic;
    test_device parent("pmic-unwind");
    enable_gpios gpios("pmic-unwind");
    struct {
        const char* what;
        std::function<void(test_reg&)> spoil;
        int want;
    } cases[] = {
        {"init hook", [](test_reg& r) {
             init_hook_result = -EIO;
             r.init.regulator_init = init_hook;
         }, -EIO},
        {"initial mode without set_mode", [](test_reg& r) { r.c().initial_mode = REGULATOR_MODE_IDLE; }, -EINVAL},
        {"current range upside down", [](test_reg& r) {
             r.c().min_uA = 20;
             r.c().max_uA = 10;
         }, -EINVAL},
        {"output never comes up", [](test_reg& r) {
             // always_on makes the registration switch the output on and wait for it. The status
             // stays off, so the wait uses up its 1000 us in steps of 100, ten polls, and ends in
             // -ETIMEDOUT.
             r.c().always_on = 1;
             r.desc.enable_time = 1000;
             r.desc.poll_enabled_time = 100;
             r.ops.get_status = [](regulator_dev*) { return int(REGULATOR_STATUS_OFF); };
         }, -ETIMEDOUT},
    };
    for (auto& tc : cases) {
        console_capture cap;
        test_reg r(pmic, 0, "unwind", vkind::linear, ekind::none);
        // The line is requested anew in each round, because the failed registration of the round
        // before has released it. The check that follows makes sure there is something to release.
        r.config.ena_gpiod = gpios.get(parent, 0);
        ASSERT_TRUE(gpios.requested(0));
        tc.spoil(r);
        size_t before = regulator_count();
        EXPECT_EQ(r.add(parent), tc.want) << tc.what;
        EXPECT_FALSE(gpios.requested(0)) << tc.what;
        EXPECT_TRUE(list_empty(&regulator_ena_gpio_list)) << tc.what;
        EXPECT_EQ(regulator_count(), before) << tc.what;
    }
    init_hook_result = 0;
    test_reg r(pmic, 0, "hooked");
    r.init.regulator_init = init_hook;
    ASSERT_EQ(r.add(parent), 0);
    // The hook receives the driver data from the configuration, the same pointer that
    // rdev_get_drvdata returns.
    EXPECT_EQ(init_hook_data, &r);
}

TEST(RegulatorRegister, RegulatorsNamingOneEnableGpioShareItsRecord)
{
    pmic_model pmic;
    test_device parent("pmic-share");
    enable_gpios gpios("pmic-share");
    gpio_desc* line = gpios.get(parent, 1);
    test_reg a(pmic, 0, "a", vkind::linear, ekind::gpio), b(pmic, 1, "b", vkind::linear, ekind::gpio);
    a.config.ena_gpiod = line;
    b.config.ena_gpiod = line;
    ASSERT_EQ(a.add(parent), 0);
    ASSERT_EQ(b.add(parent), 0);
    // Both regulators name the same descriptor, so the second registration finds the record of the
    // first and raises its request count instead of claiming the line again.
    ASSERT_EQ(a.rdev->ena_pin, b.rdev->ena_pin);
    EXPECT_EQ(a.rdev->ena_pin->request_count, 2u);

    // The line is driven while either regulator is on.
    test_device dev("share-consumer");
    regulator* ha = regulator_get(dev, "a");
    regulator* hb = regulator_get(dev, "b");
    ASSERT_EQ(regulator_enable(ha), 0);
    ASSERT_EQ(regulator_enable(hb), 0);
    EXPECT_EQ(gpios.level(1), 1);
    EXPECT_EQ(a.rdev->ena_pin->enable_count, 2u);
    ASSERT_EQ(regulator_disable(ha), 0);
    EXPECT_EQ(gpios.level(1), 1);
    // The line is still high for b, yet a reports off. The answer comes from what each regulator
    // asked for, not from the level of the shared line.
    EXPECT_EQ(regulator_is_enabled(ha), 0);
    EXPECT_EQ(regulator_is_enabled(hb), 1);
    ASSERT_EQ(regulator_disable(hb), 0);
    EXPECT_EQ(gpios.level(1), 0);
    regulator_put(ha);
    regulator_put(hb);

    // The record counts its users: the first unregistration lowers the count from 2 to 1 and keeps
    // the line, and only the second one releases it and empties the list.
    a.unregister();
    EXPECT_TRUE(gpios.requested(1));
    EXPECT_EQ(b.rdev->ena_pin->request_count, 1u);
    b.unregister();
    EXPECT_FALSE(gpios.requested(1));
    EXPECT_TRUE(list_empty(&regulator_ena_gpio_list));
}

TEST(RegulatorRegister, SuspendStateAndProtectionSettingsReachTheDriver)
{
    pmic_model pmic;
    test_device parent("pmic-settings");
    // The operations are plain function pointers, so the lambdas cannot capture a local. A static
    // vector can be reached without capture, but it keeps its content between runs and has to be
    // cleared first.
    static std::vector<std::string> calls;
    calls.clear();
    test_reg r(pmic, 0, "settings");
    r.ops.set_suspend_enable = [](regulator_dev*) {
        calls.push_back("suspend-enable");
        return 0;
    };
    r.ops.set_suspend_voltage = [](regulator_dev*, int uV) {
        calls.push_back("suspend-uV " + std::to_string(uV));
        return 0;
    };
    r.ops.set_over_voltage_protection = [](regulator_dev*, int lim, int sev, bool en) {
        calls.push_back("ovp " + std::to_string(lim) + " " + std::to_string(sev) + " " + std::to_string(en));
        return 0;
    };
    r.ops.set_ramp_delay = [](regulator_dev*, int ramp) {
        calls.push_back("ramp " + std::to_string(ramp));
        return 0;
    };
    r.c().initial_state = PM_SUSPEND_MEM;
    r.c().state_mem.enabled = ENABLE_IN_SUSPEND;
    r.c().state_mem.uV = 900000;
    r.c().over_voltage_detection = 1;
    // The fields are protection, error and warning limits, passed on with severity 0, 1 and 2. The
    // enable marker reaches the driver as limit 0 with the flag set, the zero error limit makes no
    // call, and the warning arrives as 1500000 with severity 2.
    r.c().over_voltage_limits = {REGULATOR_NOTIF_LIMIT_ENABLE, 0, 1500000};
    r.c().ramp_disable = 1;
    ASSERT_EQ(r.add(parent), 0);
    // ramp_disable arrives as a ramp delay of 0. The comparison fixes the order as well: suspend
    // state first, then ramp, then protection.
    std::vector<std::string> want = {"suspend-enable", "suspend-uV 900000", "ramp 0", "ovp 0 0 1", "ovp 1500000 2 1"};
    EXPECT_EQ(calls, want);
}

TEST(RegulatorCoupling, PartnersResolveWhenBothAreRegistered)
{
    pmic_model pmic;
    test_device parent("pmic-couple");
    static u32 spread[] = {100000};
    test_reg a(pmic, 0, "couple-a"), b(pmic, 1, "couple-b");
    // Both need always_on and a spread limit before they can be coupled. The generic coupler turns
    // down a regulator that may be switched off, as the next test shows.
    for (test_reg* r : {&a, &b}) {
        r->c().always_on = 1;
        r->c().max_spread = spread;
    }
    a.config.of_node = node("/regulator-tests/coupled-a");
    b.config.of_node = node("/regulator-tests/coupled-b");
    ASSERT_EQ(a.add(parent), 0);
    // The count includes the regulator itself, so one partner makes 2, of which only its own entry
    // is resolved so far. Slot 0 is the regulator and slot 1 the partner.
    EXPECT_EQ(a.rdev->coupling_desc.n_coupled, 2);
    EXPECT_EQ(a.rdev->coupling_desc.n_resolved, 1);
    EXPECT_EQ(a.rdev->coupling_desc.coupler, &generic_regulator_coupler);
    // A partner is missing: handles wait for it.
    test_device dev("couple-consumer");
    EXPECT_EQ(err_of(regulator_get(dev, "couple-a")), -EPROBE_DEFER);

    ASSERT_EQ(b.add(parent), 0);
    EXPECT_EQ(a.rdev->coupling_desc.n_resolved, 2);
    EXPECT_EQ(b.rdev->coupling_desc.n_resolved, 2);
    EXPECT_EQ(a.rdev->coupling_desc.coupled_rdevs[1], b.rdev);
    EXPECT_EQ(b.rdev->coupling_desc.coupled_rdevs[1], a.rdev);
    regulator* h = regulator_get(dev, "couple-a");
    ASSERT_FALSE(IS_ERR(h));
    regulator_put(h);

    b.unregister();
    // The remaining regulator loses its pointer to the partner and returns to 1 of 2. Keeping the
    // pointer would leave it referring to a released record.
    EXPECT_EQ(a.rdev->coupling_desc.n_resolved, 1);
    EXPECT_EQ(a.rdev->coupling_desc.coupled_rdevs[1], nullptr);
}

// Both refusals come from choosing the coupler, not from a partner that is missing: the earlier
// test shows that a missing partner alone does not stop a registration. The registration returns
// the coupler's own error and takes the regulator out of the class again.
TEST(RegulatorCoupling, GenericCouplerRefusesWhatItCannotBalance)
{
    pmic_model pmic;
    test_device parent("pmic-couple-bad");
    static u32 spread[] = {100000, 100000};
    struct {
        const char* node;
        bool always_on;
        int want;
        const char* message;
    } cases[] = {
        {"/regulator-tests/coupled-a", false, -ENOTSUPP, "Coupling of a non always-on regulator is unimplemented\n"},
        {"/regulator-tests/tri-a", true, -EPERM,
         "Voltage balancing for multiple regulator couples is unimplemented\n"},
    };
    for (auto& tc : cases) {
        console_capture cap;
        test_reg r(pmic, 0, "bad-couple");
        r.c().always_on = tc.always_on;
        r.c().max_spread = spread;
        r.config.of_node = node(tc.node);
        size_t before = regulator_count();
        EXPECT_EQ(r.add(parent), tc.want) << tc.node;
        EXPECT_TRUE(cap.has(tc.message)) << log_text;
        EXPECT_TRUE(cap.has("bad-couple: failed to get coupler: "));
        EXPECT_EQ(regulator_count(), before);
    }
}

TEST(RegulatorUnregister, NullIsIgnoredAndHandlesStillOpenWarn)
{
    regulator_unregister(nullptr);
    pmic_model pmic;
    test_device parent("pmic-unreg");
    test_reg r(pmic, 0, "held");
    ASSERT_EQ(r.add(parent), 0);
    test_device dev("unreg-consumer");
    regulator* h = regulator_get(dev, "held");
    ASSERT_FALSE(IS_ERR(h));
    {
        console_capture cap;
        // Called directly, so that the one warning for the open handle falls inside the capture.
        // The name disappears from lookups at once, while the memory lives on through the
        // reference the handle holds.
        regulator_unregister(r.rdev);
        EXPECT_EQ(cap.warnings(), 1u);
    }
    // The handle keeps the record until it is released.
    EXPECT_EQ(regulator_dev_lookup(nullptr, "held"), ERR_PTR<regulator_dev>(-ENODEV));
    regulator_put(h);
    // The put above may have released the record, so the helper must not keep a pointer to it or
    // unregister it a second time.
    r.rdev = nullptr;
}

}  // namespace
