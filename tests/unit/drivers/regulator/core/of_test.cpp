// Constraints from the device tree: every constraint property, the suspend
// state nodes, finding a registering regulator's node, matching many nodes,
// and the checks of coupled nodes.
#include "reg_support.h"

namespace {

using namespace reg_test;

// The board's mode numbers: 1 normal, 2 idle; anything else is invalid.
static unsigned map_mode(unsigned mode)
{
    // Through this mapping a 2 in the tree reads as IDLE, while the 7 found in buck-full becomes
    // REGULATOR_MODE_INVALID and leads to the messages the first test looks for.
    switch (mode) {
    case 1:
        return REGULATOR_MODE_NORMAL;
    case 2:
        return REGULATOR_MODE_IDLE;
    default:
        return REGULATOR_MODE_INVALID;
    }
}

// One parse of the buck-full node is compared field by field. Faulty properties do not make the
// parse fail; they show only as a console message and a field left unset, so the capture has to
// start before the call.
TEST(RegulatorOf, EveryConstraintPropertyIsRead)
{
    test_device dev("of-parse");
    regulator_desc desc{};
    desc.of_map_mode = map_mode;
    console_capture cap;
    regulator_init_data* init =
        of_get_regulator_init_data(dev, node("/regulator-tests/pmic-of/regulators/buck-full"), &desc);
    ASSERT_NE(init, nullptr);
    regulation_constraints& c = init->constraints;
    EXPECT_STREQ(c.name, "vdd-full");
    EXPECT_EQ(c.min_uV, 800000);
    EXPECT_EQ(c.max_uV, 1200000);
    EXPECT_TRUE(c.apply_uV);
    EXPECT_EQ(c.uV_offset, 12500);
    EXPECT_EQ(c.min_uA, 100000);
    EXPECT_EQ(c.max_uA, 500000);
    EXPECT_EQ(c.ilim_uA, 900000);
    EXPECT_EQ(c.valid_ops_mask, REGULATOR_CHANGE_VOLTAGE | REGULATOR_CHANGE_CURRENT | REGULATOR_CHANGE_STATUS |
                                    REGULATOR_CHANGE_BYPASS | REGULATOR_CHANGE_DRMS | REGULATOR_CHANGE_MODE);
    EXPECT_TRUE(c.boot_on);
    EXPECT_FALSE(c.always_on);
    EXPECT_TRUE(c.pull_down);
    EXPECT_EQ(c.ramp_delay, 5000u);
    EXPECT_FALSE(c.ramp_disable);
    EXPECT_EQ(c.settling_time, 20u);
    // The general settling time excludes the one for rising voltage: the 20 us are kept, and the
    // up field stays 0 with a message.
    EXPECT_EQ(c.settling_time_up, 0u);
    EXPECT_TRUE(cap.has("buck-full: ambiguous configuration for settling time, ignoring "
                        "'regulator-settling-time-up-us'\n"));
    EXPECT_EQ(c.enable_time, 150u);
    EXPECT_TRUE(c.soft_start);
    EXPECT_EQ(c.active_discharge, unsigned(REGULATOR_ACTIVE_DISCHARGE_DISABLE));
    EXPECT_EQ(c.initial_mode, REGULATOR_MODE_IDLE);
    // Only the invalid element 7 is dropped; the valid modes still reach the mask.
    EXPECT_EQ(c.valid_modes_mask, REGULATOR_MODE_NORMAL | REGULATOR_MODE_IDLE);
    EXPECT_TRUE(cap.has("buck-full: invalid regulator-allowed-modes element 7\n"));
    EXPECT_EQ(c.system_load, 1000);
    EXPECT_EQ(c.max_uV_step, 50000);
    EXPECT_TRUE(c.over_current_protection);
    // A limit field holds either a level or a marker: here protection is marked disabled, error is
    // marked enabled, and the warning is a level of 2000000 uA.
    EXPECT_EQ(c.over_curr_limits.prot, REGULATOR_NOTIF_LIMIT_DISABLE);
    EXPECT_EQ(c.over_curr_limits.err, REGULATOR_NOTIF_LIMIT_ENABLE);
    EXPECT_EQ(c.over_curr_limits.warn, 2000000);
    EXPECT_TRUE(c.over_current_detection);
    EXPECT_EQ(c.over_voltage_limits.warn, 1300000);
    // A protection limit of 0 does not keep over_voltage_detection from being set.
    EXPECT_EQ(c.over_voltage_limits.prot, 0);
    EXPECT_TRUE(c.over_voltage_detection);
    EXPECT_EQ(c.temp_limits.err, 400);
    EXPECT_TRUE(c.over_temp_detection);
    EXPECT_EQ(c.under_voltage_limits.prot, 700000);
    EXPECT_TRUE(c.under_voltage_detection);
    EXPECT_EQ(c.max_spread, nullptr);

    // The state nodes.
    EXPECT_EQ(c.initial_state, unsigned(PM_SUSPEND_MEM));
    EXPECT_EQ(c.state_standby.enabled, DISABLE_IN_SUSPEND);
    // The standby state has a suspend voltage of its own, 750000, which is used instead of its
    // minimum of 700000.
    EXPECT_EQ(c.state_standby.uV, 750000);
    EXPECT_EQ(c.state_standby.min_uV, 700000);
    EXPECT_FALSE(c.state_standby.changeable);
    EXPECT_EQ(c.state_mem.enabled, ENABLE_IN_SUSPEND);
    EXPECT_EQ(c.state_mem.mode, REGULATOR_MODE_NORMAL);
    EXPECT_EQ(c.state_mem.uV, 700000);  // no suspend voltage: its minimum
    EXPECT_EQ(c.state_mem.max_uV, 900000);
    EXPECT_TRUE(c.state_mem.changeable);
    EXPECT_EQ(c.state_disk.mode, 0u);
    EXPECT_EQ(c.state_disk.enabled, DO_NOTHING_IN_SUSPEND);
    EXPECT_TRUE(cap.has("buck-full: invalid mode 7\n"));
}

// Parsing without a descriptor still reads voltages, flags, times and limits; only the modes
// depend on the driver.
TEST(RegulatorOf, FixedAlwaysOnNodeAndModesWithoutAMapping)
{
    test_device dev("of-plain");
    console_capture cap;
    regulator_init_data* init = of_get_regulator_init_data(dev, node("/regulator-tests/pmic-of/regulators/ldo-plain"),
                                                           nullptr);
    ASSERT_NE(init, nullptr);
    regulation_constraints& c = init->constraints;
    EXPECT_TRUE(c.apply_uV);
    EXPECT_TRUE(c.always_on);
    EXPECT_EQ(c.valid_ops_mask, 0u);  // one voltage, always on
    // A disabled ramp has its own flag, because a ramp_delay of 0 alone would not tell it from a
    // delay that was not given.
    EXPECT_TRUE(c.ramp_disable);
    EXPECT_EQ(c.ramp_delay, 0u);
    EXPECT_EQ(c.settling_time_down, 40u);
    EXPECT_EQ(c.over_curr_limits.warn, REGULATOR_NOTIF_LIMIT_ENABLE);
    EXPECT_TRUE(c.over_current_detection);
    EXPECT_FALSE(c.over_voltage_detection);
    EXPECT_EQ(c.initial_state, 0u);
    // Modes need the driver's mapping.
    init = of_get_regulator_init_data(dev, node("/regulator-tests/pmic-of/regulators/buck-full"), nullptr);
    // This is the node whose mode 2 the first test reads as IDLE. Without a mapping the parse
    // still succeeds, but the modes are left out and reported.
    ASSERT_NE(init, nullptr);
    EXPECT_TRUE(cap.has("buck-full: mapping for mode 2 not defined\n"));
    EXPECT_TRUE(cap.has("buck-full: mode mapping not defined\n"));
    EXPECT_EQ(init->constraints.valid_modes_mask, 0u);
    EXPECT_EQ(of_get_regulator_init_data(dev, nullptr, nullptr), nullptr);
}

// Each row registers one regulator on the same parent. The name it ends up with tells whether the
// constraints came from the matched node or from the test's own init data.
TEST(RegulatorOf, RegistrationFindsItsNodeByNameOrCompatible)
{
    pmic_model pmic;
    test_device parent("pmic-of", node("/regulator-tests/pmic-of"));
    // Static so that the parse callback, a lambda without captures, can return the row's result.
    static int parse_cb_result;
    struct {
        const char* of_match;
        const char* regulators_node;
        bool full_name;
        int cb_result;
        const char* want_name;  // null: the descriptor's own constraints
        int want;
    } cases[] = {
        {"buck-full", "regulators", false, 0, "vdd-full", 0},
        {"ldo-3v3", "regulators", false, 0, "ldo-plain-reg", 0},   // by regulator-compatible
        {"ldo-off", "regulators", false, 0, nullptr, 0},           // disabled: not searched
        {"buck-full", nullptr, false, 0, nullptr, 0},               // not a direct child
        {"buck-full", "missing", false, 0, nullptr, 0},
        {"buck-full", "regulators", false, -EPROBE_DEFER, nullptr, -EPROBE_DEFER},
        {"buck-full", "regulators", false, -EIO, nullptr, 0},
    };
    for (auto& tc : cases) {
        console_capture cap;
        // The rows share one PMIC, so the selector left by an earlier row is cleared; buck-full's
        // 0.8 V leaves (800000 - 600000) / 12500 = 16. The linear kind ends at 600000 + 79 * 12500
        // = 1587500 uV, too low for the ldo-3v3 row.
        pmic.regs[0] = 0;
        // The 3.3 V node needs a regulator that has 3.3 V.
        test_reg r(pmic, 0, "of-found", strcmp(tc.of_match, "ldo-3v3") == 0 ? vkind::table : vkind::linear);
        r.desc.of_match = tc.of_match;
        r.desc.regulators_node = tc.regulators_node;
        r.desc.of_match_full_name = tc.full_name;
        r.desc.of_map_mode = map_mode;
        r.ops.set_mode = [](regulator_dev*, unsigned) { return 0; };
        parse_cb_result = tc.cb_result;
        if (tc.cb_result)
            r.desc.of_parse_cb = [](device_node*, const regulator_desc*, regulator_config*) { return parse_cb_result; };
        // This name marks the fallback: seeing it after registration means no node's constraints
        // were used. It is cleared for the ldo-3v3 row, where want_name serves only as a tag and
        // the name expected is the descriptor's "of-found".
        r.c().name = "ldo-plain-reg";
        if (tc.want_name && strcmp(tc.want_name, "ldo-plain-reg") == 0)
            r.c().name = nullptr;
        ASSERT_EQ(r.add(parent), tc.want) << tc.of_match << " " << (tc.regulators_node ? tc.regulators_node : "");
        // After a failed registration r.rdev is still null, so the checks below must be skipped.
        if (tc.want)
            continue;
        if (tc.want_name && strcmp(tc.want_name, "vdd-full") == 0) {
            EXPECT_STREQ(rdev_get_name(r.rdev), "vdd-full");
            EXPECT_EQ(r.rdev->dev.of_node, node("/regulator-tests/pmic-of/regulators/buck-full"));
            // The node's constraints were applied: 0.8 V brought in.
            EXPECT_EQ(regulator_get_voltage_rdev(r.rdev), 800000);
        } else if (tc.want_name) {
            EXPECT_STREQ(rdev_get_name(r.rdev), "of-found");
            // The test's own constraints do not set always_on, so it can only come from the node.
            EXPECT_TRUE(r.rdev->constraints->always_on);
        } else {
            EXPECT_STREQ(rdev_get_name(r.rdev), "ldo-plain-reg");
        }
        // Unlike -EPROBE_DEFER, which ends the registration, -EIO from the callback is only logged
        // and the regulator registers with its own constraints.
        if (tc.cb_result == -EIO) {
            EXPECT_TRUE(cap.has("driver callback failed to parse DT for regulator buck-full\n"));
        }
    }
}

TEST(RegulatorOf, MatchFillsTheEntriesThatHaveANode)
{
    test_device dev("of-match");
    regulator_desc desc{};
    desc.of_map_mode = map_mode;
    // The ldo-3v3 entry does without a descriptor, while buck-full needs one for the mode mapping
    // behind the initial_mode check below.
    struct of_regulator_match matches[] = {
        {"ldo-3v3", nullptr, nullptr, nullptr, nullptr},
        {"buck-full", nullptr, nullptr, nullptr, &desc},
        {"absent", nullptr, nullptr, nullptr, nullptr},
    };
    // The address 1 must never be dereferenced; it stands for a stale pointer that the call has to
    // reset even when no node matches.
    matches[2].init_data = reinterpret_cast<regulator_init_data*>(1);  // cleared first
    device_node* np = node("/regulator-tests/pmic-of/regulators");
    // The result counts the entries that were filled, 2 of 3; an entry without a node is not an
    // error.
    EXPECT_EQ(of_regulator_match(dev, np, matches, 3), 2);
    EXPECT_EQ(matches[0].of_node, node("/regulator-tests/pmic-of/regulators/ldo-plain"));
    EXPECT_TRUE(matches[0].init_data->constraints.always_on);
    EXPECT_EQ(matches[1].init_data->constraints.initial_mode, REGULATOR_MODE_IDLE);
    EXPECT_EQ(matches[2].init_data, nullptr);
    EXPECT_EQ(matches[2].of_node, nullptr);
    EXPECT_EQ(of_regulator_match(nullptr, np, matches, 3), -EINVAL);
    EXPECT_EQ(of_regulator_match(dev, nullptr, matches, 3), -EINVAL);
}

// Each row tries to register one side of a pair while the partner is not registered, so the fault
// has to be found from the tree alone.
TEST(RegulatorOf, InconsistentCouplingsAreRefused)
{
    pmic_model pmic;
    test_device parent("pmic-of-couple", node("/regulator-tests/pmic-of"));
    struct {
        const char* of_match;
        const char* message;
    } cases[] = {
        {"cpl-zero-a", "max_spread value invalid\n"},
        {"cpl-count-a", "number of coupled reg phandles mismatch\n"},
        {"cpl-oneway-a", "missing 2-way linking for coupled regulators\n"},
        {"cpl-spread-a", "coupled regulators max_spread mismatch\n"},
        {"cpl-spread-b", "coupled regulators max_spread mismatch\n"},
    };
    for (auto& tc : cases) {
        console_capture cap;
        test_reg r(pmic, 0, "coupling");
        r.desc.of_match = tc.of_match;
        r.desc.regulators_node = "couplings";
        size_t before = regulator_count();
        EXPECT_EQ(r.add(parent), -EPERM) << tc.of_match;
        // Every row fails with the same -EPERM, so only the message tells which check refused it.
        EXPECT_TRUE(cap.has(tc.message)) << tc.of_match << "\n" << log_text;
        // A refused registration must leave no device in the regulator class. Since rdev stays
        // null, the destructor of r has nothing to unregister.
        EXPECT_EQ(regulator_count(), before);
    }
}

}  // namespace
