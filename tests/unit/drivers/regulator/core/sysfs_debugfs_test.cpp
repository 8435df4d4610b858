// The class devices' attributes and which of them each set of operations
// shows, the debugfs supply map and summary, and the per-regulator and
// per-handle entries.
#include "lib/debugfs_files.h"
#include "reg_support.h"

#include <algorithm>
#include <map>

#include <orvek/seq_file.h>

namespace {

using namespace reg_test;

// The attributes the regulator shows, with their text ("error N" when the
// read fails).
static std::map<std::string, std::string> attributes(regulator_dev* rdev)
{
    std::map<std::string, std::string> out;
    // Only the first attribute group is walked. Its list ends at a null pointer, and i is also the
    // index handed to is_visible.
    const attribute_group* grp = regulator_dev_groups[0];
    for (int i = 0; grp->attrs[i]; ++i) {
        attribute* a = grp->attrs[i];
        // A zero mode from is_visible hides the attribute. A hidden attribute leaves no key in the
        // map, so comparing whole maps checks visibility and text together.
        if (!grp->is_visible(&rdev->dev.kobj, a, i))
            continue;
        // The group lists bare attributes, but the show callback sits in the device_attribute
        // around each one, so the outer object has to be recovered first.
        auto* da = container_of(a, device_attribute, attr);
        // Sysfs hands a show callback one page-aligned page, and this buffer imitates that. Being
        // static, it keeps the text of the previous read, hence the fill below.
        alignas(4096) static char buf[4096];
        std::fill(buf, buf + sizeof buf, 0);
        ssize_t n = da->show(&rdev->dev, da, buf);
        // The text is cut by the returned length and not at a null byte, so a show callback that
        // miscounts its output fails the comparison.
        out[a->name] = n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    return out;
}

static std::string debugfs_text(const char* path) { return debugfs_files::read_text(path); }

TEST(RegulatorSysfs, TheDummyShowsOnlyWhatItCanAnswer)
{
    // The map must match exactly: a microvolts, state or status entry appearing for the dummy
    // would fail the test just as a wrong text would.
    auto a = attributes(dummy_regulator_rdev);
    std::map<std::string, std::string> want = {
        {"name", "regulator-dummy\n"},
        {"num_users", "1\n"},
        {"type", "voltage\n"},
        {"requested_microamps", "0\n"},
        {"suspend_standby_state", "disabled\n"},
        {"suspend_mem_state", "disabled\n"},
        {"suspend_disk_state", "disabled\n"},
    };
    EXPECT_EQ(a, want);
}

// Static storage lets the captureless get_status lambda read this, so the test can change the
// reported status between two reads of the same regulator.
static unsigned status_answer;
TEST(RegulatorSysfs, EveryAttributeOfAFullOperationSet)
{
    pmic_model pmic;
    test_device parent("pmic-sysfs");
    test_reg r(pmic, 0, "full");
    // A negative limit is printed as a plain number: microamps reads "-5" and not "error -5",
    // unlike microvolts, whose read fails.
    r.ops.get_current_limit = [](regulator_dev*) { return -5; };
    r.ops.set_current_limit = [](regulator_dev*, int, int) { return 0; };
    r.ops.get_mode = [](regulator_dev*) { return REGULATOR_MODE_IDLE; };
    r.ops.get_status = [](regulator_dev*) { return int(status_answer); };
    // The one failing operation shows up in two ways: the bypass attribute turns it into
    // "unknown", while microvolts passes on -EIO, which is -5.
    r.ops.get_bypass = [](regulator_dev*, bool*) { return -EIO; };
    // One flag is a plain error and one a warning, so exactly over_current and over_temp_warn read
    // 1 and the other flag attributes read 0.
    r.ops.get_error_flags = [](regulator_dev*, unsigned* f) {
        *f = REGULATOR_ERROR_OVER_CURRENT | REGULATOR_ERROR_OVER_TEMP_WARN;
        return 0;
    };
    r.ops.set_suspend_voltage = [](regulator_dev*, int) { return 0; };
    r.ops.set_suspend_mode = [](regulator_dev*, unsigned) { return 0; };
    r.c().min_uV = 700000;
    r.c().max_uV = 1300000;
    r.c().min_uA = 1000;
    r.c().max_uA = 2000;
    // Of the three suspend states, mem alone gets a voltage and a mode. Standby is left untouched
    // and disk is explicitly disabled, yet both read "disabled", 0 and "unknown".
    r.c().state_mem = {900000, 0, 0, REGULATOR_MODE_STANDBY, ENABLE_IN_SUSPEND, false};
    r.c().state_disk.enabled = DISABLE_IN_SUSPEND;
    // Selector 16 is 600000 + 16 * 12500 = 800000 uV, inside the 700000 to 1300000 uV constraints.
    pmic.regs[0] = 16;
    ASSERT_EQ(r.add(parent), 0);
    test_device dev("sysfs-user");
    regulator* h1 = regulator_get(dev, "full");
    regulator* h2 = regulator_get(dev, "full");
    regulator_set_load(h1, 300);
    // h2 asks for 4000 uA but is never enabled, so requested_microamps stays at the 300 uA of h1
    // and does not become 4300.
    regulator_set_load(h2, 4000);
    ASSERT_EQ(regulator_enable(h1), 0);
    status_answer = REGULATOR_STATUS_BYPASS;
    auto a = attributes(r.rdev);
    std::map<std::string, std::string> want = {
        {"name", "full\n"},
        {"num_users", "1\n"},
        {"type", "voltage\n"},
        {"microvolts", "error -5"},  // the failing bypass read comes first
        {"microamps", "-5\n"},
        {"opmode", "idle\n"},
        {"state", "enabled\n"},
        {"status", "bypass\n"},
        {"bypass", "unknown\n"},
        {"requested_microamps", "300\n"},
        {"min_microvolts", "700000\n"},
        {"max_microvolts", "1300000\n"},
        {"min_microamps", "1000\n"},
        {"max_microamps", "2000\n"},
        {"under_voltage", "0\n"},
        {"over_current", "1\n"},
        {"regulation_out", "0\n"},
        {"fail", "0\n"},
        {"over_temp", "0\n"},
        {"under_voltage_warn", "0\n"},
        {"over_current_warn", "0\n"},
        {"over_voltage_warn", "0\n"},
        {"over_temp_warn", "1\n"},
        {"suspend_standby_state", "disabled\n"},
        {"suspend_mem_state", "enabled\n"},
        {"suspend_disk_state", "disabled\n"},
        {"suspend_standby_microvolts", "0\n"},
        {"suspend_mem_microvolts", "900000\n"},
        {"suspend_disk_microvolts", "0\n"},
        {"suspend_standby_mode", "unknown\n"},
        {"suspend_mem_mode", "standby\n"},
        {"suspend_disk_mode", "unknown\n"},
    };
    EXPECT_EQ(a, want);
    // 9 is no status the attribute has a word for, so the read fails with -34 (ERANGE) and prints
    // no made-up text.
    status_answer = 9;
    EXPECT_EQ(attributes(r.rdev)["status"], "error -34");
    regulator_disable(h1);
    regulator_put(h1);
    regulator_put(h2);
}

TEST(RegulatorSysfs, VisibilityFollowsTheOperations)
{
    pmic_model pmic;
    test_device parent("pmic-visible");
    struct {
        const char* what;
        vkind v;
        ekind e;
        // Names must be listed alphabetically: they are collected by walking a sorted map and
        // compared as a vector, where order counts.
        std::vector<std::string> want_extra;  // beyond the always-shown ones
    } cases[] = {
        {"switch with register", vkind::none, ekind::reg, {"state"}},
        {"fixed without switch", vkind::fixed, ekind::none, {"microvolts"}},
        {"linear", vkind::linear, ekind::reg, {"max_microvolts", "microvolts", "min_microvolts", "state"}},
        {"table without switch", vkind::table, ekind::none, {"max_microvolts", "microvolts", "min_microvolts"}},
    };
    for (auto& tc : cases) {
        test_reg r(pmic, 0, "visible", tc.v, tc.e);
        ASSERT_EQ(r.add(parent), 0) << tc.what;
        std::vector<std::string> extra;
        for (auto& [name, value] : attributes(r.rdev)) {
            // The suffix test drops the three suspend states only. Plain "state" has no underscore
            // before it, so it stays and shows whether the regulator has a switch.
            if (name == "name" || name == "num_users" || name == "type" || name == "requested_microamps" ||
                name.ends_with("_state"))
                continue;
            extra.push_back(name);
        }
        // The fixed regulator shows microvolts without the min and max attributes, while the
        // linear and table kinds show all three.
        EXPECT_EQ(extra, tc.want_extra) << tc.what;
    }
}

TEST(RegulatorDebugfs, SupplyMapListsNewestFirst)
{
    // Without a debugfs root the file reads below could not mean anything, so the test stops here
    // and prints the pointer or error value.
    ASSERT_FALSE(IS_ERR_OR_NULL(debugfs_root)) << (void*)debugfs_root;
    pmic_model pmic;
    test_device parent("pmic-map");
    regulator_consumer_supply maps[] = {{"eth0", "vio"}, {"cpu0", "vdd"}};
    test_reg r(pmic, 0, "mapper");
    r.init.consumer_supplies = maps;
    r.init.num_consumer_supplies = 2;
    ASSERT_EQ(r.add(parent), 0);
    std::string text = debugfs_text("regulator/supply_map");
    // Both lines are searched for as one string, so their order is checked while entries of other
    // regulators may stand around them.
    EXPECT_NE(text.find("mapper -> cpu0.vdd\nmapper -> eth0.vio\n"), std::string::npos) << text;
}

TEST(RegulatorDebugfs, SummaryOfAThreeLevelTree)
{
    pmic_model pmic;
    test_device parent("pmic-tree");
    test_reg top(pmic, 0, "tree-top"), mid(pmic, 1, "tree-mid"), leaf(pmic, 2, "tree-leaf");
    top.c().name = "tree-top";
    top.c().min_uV = 600000;
    // The summary prints whole millivolts and drops the rest, so 1587500 uV appears as 1587mV.
    top.c().max_uV = 1587500;
    mid.desc.supply_name = "tree-top";
    mid.c().min_uV = 800000;
    mid.c().max_uV = 1200000;
    leaf.desc.supply_name = "tree-mid";
    leaf.c().name = "tree-leaf";
    // The selector registers lie two apart, at 0, 2 and 4. Selectors 40, 20 and 0 give 1100, 850
    // and 600 mV in the voltage column.
    pmic.regs[0] = 40;
    pmic.regs[2] = 20;
    pmic.regs[4] = 0;
    // Registered from the root down, so each supply named above already exists when the regulator
    // fed by it is added.
    for (test_reg* r : {&top, &mid, &leaf})
        ASSERT_EQ(r->add(parent), 0);
    test_device dev("tree-user");
    regulator* h = regulator_get(dev, "tree-leaf");
    ASSERT_EQ(regulator_enable(h), 0);
    regulator_set_load(h, 2000);
    // With no device the handle is found by the regulator's own name. It is never enabled, so its
    // row has use 0 and its 5 mA is starred. It also makes tree-mid's open count 2, next to the
    // leaf's supply handle.
    regulator* idle = regulator_get(nullptr, "tree-mid");
    regulator_set_load(idle, 5000);

    std::string text = debugfs_text("regulator/regulator_summary");
    std::string header = " regulator                      use open bypass  opmode voltage current     min     max\n" +
                         std::string(87, '-') + "\n";
    EXPECT_EQ(text.substr(0, header.size()), header);
    // The top regulator's line, then its tree: the middle one at level 1
    // with its deviceless handle (loaded but off: '*'), the leaf at level 2
    // with its consumer; the leaf has no voltage limits of its own.
    std::string expect =
        " tree-top                         1    1      0 unknown  1100mV     0mA   600mV  1587mV \n"
        "    tree-mid                      1    2      0 unknown   850mV     0mA   800mV  1200mV \n"
        "       tree-mid                   0                                 5mA*    0mV     0mV\n"
        "       tree-leaf                  1    1      0 unknown   600mV     0mA     0mV     0mV \n"
        "          tree-user-tree-leaf     1                                 2mA     0mV     0mV\n";
    // The spaces around the name make the match start at the beginning of the row, so the
    // comparison below covers the column layout too.
    size_t at = text.find(" tree-top ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at, expect.size()), expect) << text;
    // The dummy is a root of its own.
    EXPECT_NE(text.find(" regulator-dummy                  1    "), std::string::npos) << text;
    regulator_put(idle);
    regulator_disable(h);
    regulator_put(h);
}

TEST(RegulatorDebugfs, PerRegulatorAndPerHandleEntries)
{
    pmic_model pmic;
    test_device parent("pmic-dfs");
    test_reg r(pmic, 0, "counted-dfs");
    // Just these two flags are set, so constraint_flags must show 1 for them and 0 for the other
    // five.
    r.c().boot_on = 1;
    r.c().pull_down = 1;
    ASSERT_EQ(r.add(parent), 0);
    test_device dev("dfs-user");
    regulator* h = regulator_get(dev, "counted-dfs");
    ASSERT_EQ(regulator_enable(h), 0);
    regulator_set_load(h, 1234);
    // The count of 1 is h's own enable: boot_on does not add a user. The directory joins the
    // parent's name and the regulator's, and the handle's directory below it joins the consumer's
    // name and the supply.
    EXPECT_EQ(debugfs_text("regulator/pmic-dfs-counted-dfs/use_count"), "1\n");
    EXPECT_EQ(debugfs_text("regulator/pmic-dfs-counted-dfs/open_count"), "1\n");
    EXPECT_EQ(debugfs_text("regulator/pmic-dfs-counted-dfs/dfs-user-counted-dfs/uA_load"), "1234\n");
    EXPECT_EQ(debugfs_text("regulator/pmic-dfs-counted-dfs/dfs-user-counted-dfs/constraint_flags"),
              "always_on: 0\nboot_on: 1\napply_uV: 0\nramp_disable: 0\nsoft_start: 0\npull_down: 1\n"
              "over_current_protection: 0\n");
    regulator_disable(h);
    regulator_put(h);
    // Releasing the handle removes its directory, so the read that gave 1234 before now fails.
    EXPECT_EQ(debugfs_text("regulator/pmic-dfs-counted-dfs/dfs-user-counted-dfs/uA_load").substr(0, 5), "error");
    // A board name names the directory by itself.
    test_reg named(pmic, 1, "plain");
    named.c().name = "vdd-board-dfs";
    ASSERT_EQ(named.add(parent), 0);
    EXPECT_EQ(debugfs_text("regulator/vdd-board-dfs/use_count"), "0\n");
}

}  // namespace
