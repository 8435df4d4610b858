// Description checks and the constraints applied at registration, on a test
// driver whose operations record what the framework asks of the hardware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <orvek/errno.h>
#include <orvek/kernel.h>

#include "internal.h"

namespace {

using namespace orvek;

// Log of the recording operations in the order the framework calls them. It is shared by the whole
// file, and building a test_reg empties it, so a test must read it before making another.
std::vector<std::string> calls;
// The default -1 matches no call, because result() runs after a push and the last index is then at
// least 0.
int fail_op = -1;  // index in calls of the call that fails with -EIO
// Voltages by selector for list_voltage. Building a test_reg does not reset this pointer, so a
// test that lists voltages sets it first.
const int* volts = nullptr;

// Compares the index of the newest entry with fail_op. With fail_op at 3, the first three calls
// return 0 and the fourth, at index 3, returns -EIO.
int result() { return int(calls.size()) - 1 == fail_op ? -EIO : 0; }
// Logs before choosing the result, so a failing call also appears in calls and counts toward its
// own index.
int rec(const std::string& s)
{
    calls.push_back(s);
    return result();
}
// There is no bounds check: n_voltages in the description must not exceed the entries that volts
// points to.
int list_voltage(regulator_dev*, unsigned sel) { return volts[sel]; }
int set_current_limit(regulator_dev*, int lo, int hi) { return rec("ilim " + std::to_string(lo) + "-" + std::to_string(hi)); }
int get_current_limit(regulator_dev*) { return 0; }
int set_input_current_limit(regulator_dev*, int v) { return rec("input " + std::to_string(v)); }
// Shared by the three protection operations. The text is limit, severity and switch, so a limit of
// 3000000 at severity 0, enabled, reads "ocp 3000000/0/on".
int prot(const char* what, int lim, int sev, bool en)
{
    return rec(std::string(what) + " " + std::to_string(lim) + "/" + std::to_string(sev) + (en ? "/on" : "/off"));
}
int set_ocp(regulator_dev*, int lim, int sev, bool en) { return prot("ocp", lim, sev, en); }
int set_ovp(regulator_dev*, int lim, int sev, bool en) { return prot("ovp", lim, sev, en); }
int set_uvp(regulator_dev*, int lim, int sev, bool en) { return prot("uvp", lim, sev, en); }
int set_active_discharge(regulator_dev*, bool en) { return rec(en ? "discharge on" : "discharge off"); }
// Does not log. Its presence is what matters: tests clear the pointer to make a regulator that
// cannot be switched.
int enable(regulator_dev*) { return 0; }
int set_mode(regulator_dev*, unsigned m) { return rec("mode " + std::to_string(m)); }
int set_ramp_delay(regulator_dev*, int r) { return rec("ramp " + std::to_string(r)); }
int set_soft_start(regulator_dev*) { return rec("soft start"); }
int set_pull_down(regulator_dev*) { return rec("pull down"); }
int set_suspend_voltage(regulator_dev*, int uV) { return rec("suspend uV " + std::to_string(uV)); }
int set_suspend_enable(regulator_dev*) { return rec("suspend enable"); }
int set_suspend_disable(regulator_dev*) { return rec("suspend disable"); }
int set_suspend_mode(regulator_dev*, unsigned m) { return rec("suspend mode " + std::to_string(m)); }

// Returned by value, so a test can null one operation in its own copy without touching the others.
// No over-temperature operation and no voltage selector operations are filled in.
regulator_ops recording_ops()
{
    regulator_ops ops{};
    ops.list_voltage = list_voltage;
    ops.set_current_limit = set_current_limit;
    ops.get_current_limit = get_current_limit;
    ops.set_input_current_limit = set_input_current_limit;
    ops.set_over_current_protection = set_ocp;
    ops.set_over_voltage_protection = set_ovp;
    ops.set_under_voltage_protection = set_uvp;
    ops.set_active_discharge = set_active_discharge;
    ops.enable = enable;
    ops.set_mode = set_mode;
    ops.set_ramp_delay = set_ramp_delay;
    ops.set_soft_start = set_soft_start;
    ops.set_pull_down = set_pull_down;
    ops.set_suspend_voltage = set_suspend_voltage;
    ops.set_suspend_enable = set_suspend_enable;
    ops.set_suspend_disable = set_suspend_disable;
    ops.set_suspend_mode = set_suspend_mode;
    return ops;
}

// A regulator wired to the recording operations, with zeroed constraints. desc and rdev hold
// pointers into this same object, so a copy of the whole struct would still point at the original;
// copy c alone instead.
struct test_reg {
    regulator_ops ops = recording_ops();
    regulator_desc desc{};
    regulation_constraints c{};
    regulator_dev rdev{};
    test_reg()
    {
        desc.name = "ldo1";
        desc.ops = &ops;
        rdev.desc = &desc;
        rdev.constraints = &c;
        calls.clear();
        // Because construction disarms the failure, fail_op has to be set after the test_reg is
        // built.
        fail_op = -1;
    }
};

int sel_op(regulator_dev*, unsigned) { return 0; }
int get_sel_op(regulator_dev*) { return 0; }

TEST(RegulatorDesc, RefusedDescriptions)
{
    // A selector setter or getter alone is refused, while both together with list_voltage are
    // accepted. An empty table of operations is accepted too.
    regulator_ops none{}, set_sel{}, get_sel{}, listed{};
    set_sel.set_voltage_sel = sel_op;
    get_sel.get_voltage_sel = get_sel_op;
    listed.set_voltage_sel = sel_op;
    listed.get_voltage_sel = get_sel_op;
    listed.list_voltage = list_voltage;
    struct {
        const char* name;
        const regulator_ops* ops;
        int type;
        int want;
    } cases[] = {
        {"r", &none, REGULATOR_VOLTAGE, 0},  {"r", &none, REGULATOR_CURRENT, 0}, {nullptr, &none, 0, -EINVAL},
        {"r", nullptr, 0, -EINVAL},          {"r", &none, 2, -EINVAL},           {"r", &none, -1, -EINVAL},
        {"r", &set_sel, 0, -EINVAL},         {"r", &get_sel, 0, -EINVAL},        {"r", &listed, 0, 0},
    };
    for (auto& c : cases) {
        regulator_desc d{};
        d.name = c.name;
        d.ops = c.ops;
        d.type = c.type;
        EXPECT_EQ(regulator_check_desc(&d), c.want) << (c.name ? c.name : "(none)") << " " << c.type;
    }
    EXPECT_EQ(regulator_check_desc(nullptr), -EINVAL);
}

TEST(RegulatorConstraints, VoltageRangeNarrowedToTheSelectors)
{
    // The entries 0 and -5 never become a limit in the results below. For 950000-1500000 the
    // selectors inside are 1000000 and 1200000, which become the new range. In the refused cases
    // the limits stay as they were given.
    static const int table[] = {0, 900000, 1000000, 1200000, -5, 1800000};
    struct {
        const int* volts;
        unsigned n;
        bool continuous;
        bool apply;
        int min_uV, max_uV;
        int want, want_min, want_max;
    } cases[] = {
        // One voltage and no range: the open range 1..INT_MAX, narrowed to
        // that voltage (or left open where every voltage is reachable).
        {table + 1, 1, false, false, 0, 0, 0, 900000, 900000},
        {table + 1, 1, true, false, 0, 0, 0, 1, INT_MAX},
        // No range and no apply: left alone.
        {table, 6, false, false, 0, 0, 0, 0, 0},
        {table, 6, false, false, 950000, 1500000, 0, 1000000, 1200000},
        {table, 6, false, false, 800000, 2000000, 0, 900000, 1800000},
        {table, 6, false, false, 1300000, 1700000, -EINVAL, 1300000, 1700000},  // no selector inside
        {table, 6, false, false, 1200000, 1000000, -EINVAL, 1200000, 1000000},  // max below min
        {table, 6, false, false, 0, 1000000, -EINVAL, 0, 1000000},
        {table, 6, true, false, 950000, 1500000, 0, 950000, 1500000},  // every voltage reachable
        {table, 6, false, true, 0, 0, 0, 0, 0},  // apply without a range is not apply
    };
    for (auto& k : cases) {
        test_reg r;
        // volts and n_voltages are set as a pair: table + 1 goes with a count of 1, so that
        // selector 0 is 900000.
        volts = k.volts;
        r.desc.n_voltages = k.n;
        r.desc.continuous_voltage_range = k.continuous;
        r.c.apply_uV = k.apply;
        r.c.min_uV = k.min_uV;
        r.c.max_uV = k.max_uV;
        EXPECT_EQ(set_machine_constraints(&r.rdev), k.want) << k.min_uV << "-" << k.max_uV;
        EXPECT_EQ(r.c.min_uV, k.want_min);
        EXPECT_EQ(r.c.max_uV, k.want_max);
    }
}

TEST(RegulatorConstraints, HardwareSettingsInOrder)
{
    test_reg r;
    // n_voltages is 0 here, so no voltage should be listed, and the table of an earlier test is
    // not left in place.
    volts = nullptr;
    r.c.min_uA = 100000;
    r.c.max_uA = 500000;
    // This limit reaches set_input_current_limit, while min_uA and max_uA go to set_current_limit.
    r.c.ilim_uA = 2000000;
    // Selects state_mem as the suspend settings to apply. Its fields then give three calls in this
    // order: disable, voltage, mode.
    r.c.initial_state = PM_SUSPEND_MEM;
    r.c.state_mem = {900000, 0, 0, REGULATOR_MODE_IDLE, DISABLE_IN_SUSPEND, false};
    r.c.initial_mode = REGULATOR_MODE_NORMAL;
    r.c.ramp_delay = 12500;
    r.c.pull_down = 1;
    r.c.soft_start = 1;
    r.c.over_current_protection = 1;
    r.c.over_curr_limits = {3000000, 0, 0};
    r.c.over_voltage_detection = 1;
    // The position in the list gives the severity, 0 to 2. Zero makes no call, -1 switches the
    // protection off with limit 0, and a positive value enables it at that limit. Hence "ovp
    // 0/1/off" and then "ovp 1400000/2/on".
    r.c.over_voltage_limits = {0, -1, 1400000};
    r.c.over_temp_detection = 1;  // no operation: only a warning
    r.c.temp_limits = {-2, 0, 0};
    // An explicit disable is still a call to the hardware; a zero field, as in the other tests,
    // makes none.
    r.c.active_discharge = REGULATOR_ACTIVE_DISCHARGE_DISABLE;
    ASSERT_EQ(set_machine_constraints(&r.rdev), 0);
    // The comparison covers order as well as content, so moving a step in set_machine_constraints
    // changes this list.
    std::vector<std::string> want = {"ilim 100000-500000", "input 2000000", "suspend disable", "suspend uV 900000",
                                     "suspend mode 4", "mode 2", "ramp 12500", "pull down", "soft start",
                                     "ocp 3000000/0/on", "ovp 0/1/off", "ovp 1400000/2/on", "discharge off"};
    EXPECT_EQ(calls, want);
    // Each failing step stops there with its error.
    for (size_t i = 0; i < want.size(); ++i) {
        test_reg again;
        // Only the constraints are carried over, so again keeps its own operations and device.
        again.c = r.c;
        fail_op = int(i);
        EXPECT_EQ(set_machine_constraints(&again.rdev), -EIO) << want[i];
        // With i at 3 the log ends at "suspend uV 900000" and holds four entries: nothing runs
        // after the failure.
        EXPECT_EQ(calls.size(), i + 1);
    }
}

TEST(RegulatorConstraints, RefusalsAndWhatOnlyWarns)
{
    // Each setup changes a fresh test_reg before the call. An empty list of calls means that no
    // recording operation was reached, whether the result is an error or 0.
    struct {
        const char* what;
        void (*setup)(test_reg&);
        int want;
        std::vector<std::string> calls;
    } cases[] = {
        {"current range reversed", [](test_reg& r) { r.c.min_uA = 5; r.c.max_uA = 4; }, -EINVAL, {}},
        {"no current ops", [](test_reg& r) { r.c.max_uA = 4; r.ops.get_current_limit = nullptr; }, 0, {}},
        {"initial mode without set_mode", [](test_reg& r) { r.c.initial_mode = 2; r.ops.set_mode = nullptr; },
         -EINVAL, {}},
        {"suspend state without configuration",
         [](test_reg& r) { r.c.initial_state = PM_SUSPEND_DISK; r.c.state_disk.uV = 1; }, 0, {}},
        {"suspend state of to-idle: nothing",
         [](test_reg& r) { r.c.initial_state = PM_SUSPEND_TO_IDLE; }, 0, {}},
        {"ramp control off", [](test_reg& r) { r.c.ramp_disable = 1; }, 0, {"ramp 0"}},
        {"discharge on", [](test_reg& r) { r.c.active_discharge = 2; }, 0, {"discharge on"}},
        {"unswitchable waits for its supply",
         [](test_reg& r) { r.ops.enable = nullptr; r.rdev.supply_name = "vin"; }, -EPROBE_DEFER, {}},
        {"boot-on waits for its supply",
         [](test_reg& r) { r.c.boot_on = 1; r.rdev.supply_name = "vin"; }, -EPROBE_DEFER, {}},
        {"under-voltage detection without op warns",
         [](test_reg& r) { r.c.under_voltage_detection = 1; r.c.under_voltage_limits = {1, 0, 0};
                           r.ops.set_under_voltage_protection = nullptr; }, 0, {}},
    };
    for (auto& k : cases) {
        test_reg r;
        k.setup(r);
        EXPECT_EQ(set_machine_constraints(&r.rdev), k.want) << k.what;
        EXPECT_EQ(calls, k.calls) << k.what;
    }
}

TEST(RegulatorConstraints, UnswitchableWithoutSupplyIsAlwaysOn)
{
    test_reg r;
    // No enable operation and no supply name: nothing could switch this regulator, so the call
    // itself sets always_on.
    r.ops.enable = nullptr;
    ASSERT_EQ(set_machine_constraints(&r.rdev), 0);
    EXPECT_TRUE(r.c.always_on);
    // With a resolved supply it follows the supply's.
    test_reg s, t;
    regulator h{};
    h.rdev = &s.rdev;
    t.ops.enable = nullptr;
    t.rdev.supply_name = "vin";
    // The pointer is what makes the supply resolved. With the name alone, the same regulator gets
    // -EPROBE_DEFER, as in the table above.
    t.rdev.supply = &h;
    // Starts opposite to the supply's value, so the false expected below has to come from the
    // call.
    t.c.always_on = 1;
    s.c.always_on = 0;
    ASSERT_EQ(set_machine_constraints(&t.rdev), 0);
    EXPECT_FALSE(t.c.always_on);
}

}  // namespace
