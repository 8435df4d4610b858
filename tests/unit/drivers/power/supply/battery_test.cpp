// Battery information from the fixture tree (chemistries, design values,
// temperature pairs, 20 and 21 OCV temperatures, missing and empty tables),
// what it answers in files and uevents, and the curve helpers against the
// cases of a python3 model with C's truncation and 64-bit products.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/power_supply.h>
#include <orvek/workqueue.h>

#include "lib/sysfs_text.h"
#include "support/console_capture.h"
#include "support/uevent_listener.h"

namespace {

using namespace orvek;

// The answer ignores which property is asked for. That suffices because status_only lists nothing
// else, so further values in the files and uevents below come from the battery information.
int get_status(power_supply*, power_supply_property, power_supply_propval* val)
{
    val->intval = POWER_SUPPLY_STATUS_DISCHARGING;
    return 0;
}

constexpr power_supply_property status_only[] = {POWER_SUPPLY_PROP_STATUS};

// A battery listing only STATUS, registered on a fixture node.
struct battery {
    // Registration keeps a pointer to this descriptor, so it must outlive psy. The destructor
    // ensures that by unregistering before the members are destroyed.
    power_supply_desc desc{};
    power_supply* psy = nullptr;
    device* parent;
    std::string name;
    battery(const char* n, const char* node) : parent(__root_device_register(n, nullptr)), name(n)
    {
        // The pointer goes into the object's own string, and a short string is stored inside the
        // object itself, so a battery must not be copied or moved once built.
        desc.name = name.c_str();
        desc.type = POWER_SUPPLY_TYPE_BATTERY;
        desc.properties = status_only;
        desc.num_properties = 1;
        desc.get_property = get_status;
        power_supply_config cfg{};
        // A null path leaves the supply without a node, which is the bat-no-node case below.
        cfg.of_node = node ? of_find_node_by_path(node) : nullptr;
        psy = power_supply_register(parent, &desc, &cfg);
    }
    ~battery()
    {
        // A refused registration leaves an error pointer here, which must not be unregistered. The
        // parent goes last because the supply is its child.
        if (!IS_ERR_OR_NULL(psy))
            power_supply_unregister(psy);
        root_device_unregister(parent);
    }
    std::string path() const { return "/sys/class/power_supply/" + name; }
};

TEST(Battery, LithiumIonFromTheTree)
{
    battery b("bat-liion", "/supply-liion");
    ASSERT_FALSE(IS_ERR(b.psy));
    const power_supply_battery_info* info = b.psy->battery_info;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->technology, unsigned(POWER_SUPPLY_TECHNOLOGY_LION));
    EXPECT_EQ(info->charge_full_design_uah, 3000000);
    // A design value the tree does not give is held as -EINVAL, which keeps it apart from a real
    // number. The charging resistance differs: unset, it reads 0.
    EXPECT_EQ(info->energy_full_design_uwh, -EINVAL);
    EXPECT_EQ(info->voltage_min_design_uv, 3200000);
    EXPECT_EQ(info->factory_internal_resistance_uohm, 200000);
    EXPECT_EQ(info->factory_internal_resistance_charging_uohm, 0);
    EXPECT_EQ(info->temp_alert_min, -10);
    EXPECT_EQ(info->temp_alert_max, 55);
    EXPECT_EQ(info->temp_min, -20);
    EXPECT_EQ(info->temp_max, 60);
    // One value of a pair sets neither.
    EXPECT_EQ(info->temp_ambient_alert_min, -2147483647 - 1);
    // The two ends of the int range stand for limits that were not set. The lower one is written
    // as a subtraction because 2147483648 does not fit an int literal.
    EXPECT_EQ(info->temp_ambient_alert_max, 2147483647);
    EXPECT_EQ(info->ocv_temp[0], 0);
    EXPECT_EQ(info->ocv_temp[1], 25);
    // Temperatures 0 and 25 fill two slots. The -EINVAL in the third marks the unused rest, whose
    // table pointer is null.
    EXPECT_EQ(info->ocv_temp[2], -EINVAL);
    // The size is asserted, not just expected, so a shorter table ends the test before an entry
    // beyond it is read.
    ASSERT_EQ(info->ocv_table_size[0], 3);
    EXPECT_EQ(info->ocv_table[0][1].ocv, 3800000);
    EXPECT_EQ(info->ocv_table[0][1].capacity, 50);
    EXPECT_EQ(info->ocv_table[2], nullptr);
    ASSERT_EQ(info->resist_table_size, 3);
    EXPECT_EQ(info->resist_table[2].resistance, 50);
    EXPECT_EQ(info->bti_resistance_ohm, -EINVAL);

    // The battery answers what the driver does not list, read-only.
    EXPECT_EQ(sysfs_text::read(b.path() + "/technology"), "Li-ion\n");
    EXPECT_EQ(sysfs_path_mode((b.path() + "/technology").c_str()), umode_t(0444));
    EXPECT_EQ(sysfs_text::read(b.path() + "/charge_full_design"), "3000000\n");
    EXPECT_EQ(sysfs_text::read(b.path() + "/temp_alert_min"), "-10\n");
    // Both kinds of unset marker hide the file: -EINVAL for the energy and the lowest int for the
    // ambient limit.
    EXPECT_FALSE(sysfs_text::exists(b.path() + "/energy_full_design"));
    EXPECT_FALSE(sysfs_text::exists(b.path() + "/temp_ambient_alert_min"));
    power_supply_propval v{};
    // The driver's list holds STATUS alone, so this answer is the battery's 100000. A value the
    // battery lacks gives -EINVAL instead of a made-up number.
    EXPECT_EQ(power_supply_get_property(b.psy, POWER_SUPPLY_PROP_PRECHARGE_CURRENT, &v), 0);
    EXPECT_EQ(v.intval, 100000);
    EXPECT_EQ(power_supply_get_property(b.psy, POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN, &v), -EINVAL);

    // The first notification after registration goes before listening.
    msleep(30);
    // Flushing does not wait for delayed work whose timer is still running, hence the sleep first.
    // The deferred work then queues the change work on the second queue, so the flushes must keep
    // this order.
    flush_workqueue(system_power_efficient_wq);
    flush_workqueue(system_percpu_wq);
    test_support::uevent_listener events;
    power_supply_changed(b.psy);
    flush_workqueue(system_percpu_wq);
    auto changes = test_support::uevent_changes(events.take(), "power_supply");
    ASSERT_EQ(changes.size(), 1u);
    std::vector<std::string> vars;
    for (const std::string& s : changes[0])
        if (s.rfind("POWER_SUPPLY_", 0) == 0)
            vars.push_back(s);
    // The whole list is compared in order: name and type, then the driver's STATUS, then the
    // battery's values. The energy and ambient limits are absent here just as their files are.
    EXPECT_EQ(vars, (std::vector<std::string>{
                        "POWER_SUPPLY_NAME=bat-liion", "POWER_SUPPLY_TYPE=Battery",
                        "POWER_SUPPLY_STATUS=Discharging", "POWER_SUPPLY_TECHNOLOGY=Li-ion",
                        "POWER_SUPPLY_CHARGE_FULL_DESIGN=3000000", "POWER_SUPPLY_VOLTAGE_MIN_DESIGN=3200000",
                        "POWER_SUPPLY_VOLTAGE_MAX_DESIGN=4200000", "POWER_SUPPLY_PRECHARGE_CURRENT=100000",
                        "POWER_SUPPLY_TEMP_ALERT_MIN=-10", "POWER_SUPPLY_TEMP_ALERT_MAX=55",
                        "POWER_SUPPLY_TEMP_MIN=-20", "POWER_SUPPLY_TEMP_MAX=60"}));

    // The OCV table nearest the temperature, ties to the lower index.
    int len = 0;
    // 12 lies 12 from the table at 0 and 13 from the one at 25, so the first wins; 13 turns that
    // round. A temperature below both, such as -40, still gets the nearest table.
    EXPECT_EQ(power_supply_find_ocv2cap_table(info, 12, &len), info->ocv_table[0]);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(power_supply_find_ocv2cap_table(info, 13, &len), info->ocv_table[1]);
    EXPECT_EQ(power_supply_find_ocv2cap_table(info, -40, &len), info->ocv_table[0]);
    EXPECT_EQ(power_supply_batinfo_ocv2cap(info, 3800000, 0), 50);
    // 30 is 5 away from 25 and 30 away from 0, so this capacity is read from the second table,
    // whereas the check before it used the first.
    EXPECT_EQ(power_supply_batinfo_ocv2cap(info, 3900000, 30), 60);
    EXPECT_EQ(power_supply_temp2resist_simple(info->resist_table, info->resist_table_size, 30), 90);
    EXPECT_EQ(power_supply_temp2resist_simple(info->resist_table, info->resist_table_size, 50), 100);
    EXPECT_EQ(power_supply_temp2resist_simple(info->resist_table, info->resist_table_size, -10), 50);
    // The tree sets no type-indicator resistance.
    EXPECT_FALSE(power_supply_battery_bti_in_range(info, 10000));
    // -EINVAL is also what the record stores for an unset resistance, so a plain comparison of the
    // two would match. The helper has to refuse before comparing.
    EXPECT_FALSE(power_supply_battery_bti_in_range(info, -EINVAL));
    // No voltage-to-resistance curve: the factory value.
    EXPECT_EQ(power_supply_vbat2ri(info, 3700000, false), 200000);
    // The tree gave no charging resistance (0 above), so a charging query falls back to the
    // general factory value.
    EXPECT_EQ(power_supply_vbat2ri(info, 3700000, true), 200000);
}

TEST(Battery, NodesAndTheirResults)
{
    struct {
        const char* name;
        const char* node;
        int result;  // of the registration
        // Compared with the record's technology, whose values start at 0, so -1 cannot be mistaken
        // for one of them.
        int technology;  // -1: no information
        // Text that must appear on the console. A null pointer skips the check; it does not demand
        // silence.
        const char* log;
    } cases[] = {
        {"bat-nimh", "/supply-nimh", 0, POWER_SUPPLY_TECHNOLOGY_NiMH, nullptr},
        {"bat-unknown", "/supply-unknown", 0, POWER_SUPPLY_TECHNOLOGY_UNKNOWN, "lead-acid unknown battery type"},
        {"bat-other", "/supply-other", 0, -1, nullptr},
        {"bat-none", "/supply-none", 0, -1, nullptr},
        {"bat-no-node", nullptr, 0, -1, nullptr},
        {"bat-20", "/supply-20", 0, POWER_SUPPLY_TECHNOLOGY_UNKNOWN, nullptr},
        {"bat-21", "/supply-21", -EINVAL, -1, "Too many temperature values"},
        {"bat-missing", "/supply-missing-table", -EINVAL, -1, "failed to get ocv-capacity-table-1"},
        {"bat-empty", "/supply-empty-table", -EINVAL, -1, "failed to get ocv-capacity-table-0"},
    };
    for (const auto& c : cases) {
        // The capture starts before the battery is built, because the messages are printed during
        // registration. Both go at the end of each pass, so the next case starts with an empty
        // capture.
        test_support::console_capture log;
        battery b(c.name, c.node);
        if (c.result) {
            EXPECT_EQ(PTR_ERR(b.psy), c.result) << c.name;
            EXPECT_FALSE(sysfs_text::exists(b.path())) << c.name;
        } else {
            ASSERT_FALSE(IS_ERR(b.psy)) << c.name << " " << PTR_ERR(b.psy);
            // Finding no usable battery description is not an error: the supply registers and
            // merely has no record.
            if (c.technology < 0) {
                EXPECT_EQ(b.psy->battery_info, nullptr) << c.name;
            } else {
                ASSERT_NE(b.psy->battery_info, nullptr) << c.name;
                EXPECT_EQ(int(b.psy->battery_info->technology), c.technology) << c.name;
            }
        }
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << c.name << ": " << test_support::console_text;
        }
    }

    // The loop's battery on this node is already gone, so the node is registered again to look
    // into its tables.
    battery twenty("bat-20-tables", "/supply-20");
    ASSERT_FALSE(IS_ERR(twenty.psy));
    const power_supply_battery_info* info = twenty.psy->battery_info;
    ASSERT_NE(info, nullptr);
    // Twenty temperatures fill the array completely. No -EINVAL slot is left to mark the end, so
    // code walking it must also stop at POWER_SUPPLY_OCV_TEMP_MAX.
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
        EXPECT_EQ(info->ocv_temp[i], i);
        EXPECT_EQ(info->ocv_table_size[i], 1);
    }
    int len = 0;
    // The temperatures run from 0 to 19, so 100 is nearest to the last slot. This shows that the
    // search reaches the final index.
    EXPECT_EQ(power_supply_find_ocv2cap_table(info, 100, &len), info->ocv_table[19]);
    EXPECT_EQ(power_supply_batinfo_ocv2cap(info, 3000000, 100), 90);
    // This node's technology is UNKNOWN, as the table above expects, and an unknown technology
    // gets no file even though a record exists.
    EXPECT_FALSE(sysfs_text::exists(twenty.path() + "/technology"));
}

// Without a node of its own, the battery is the one the parent's firmware
// node names; without a parent there is none (-ENOENT, accepted).
TEST(Battery, ThroughTheParentsFirmwareNode)
{
    device* parent = __root_device_register("bat-by-parent", nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(parent));
    // The node is attached before the supply registers, since the battery is looked up during
    // registration.
    parent->of_node = of_find_node_by_path("/supply-nimh");
    power_supply_desc desc{};
    desc.name = "bat-by-parent";
    desc.type = POWER_SUPPLY_TYPE_BATTERY;
    desc.properties = status_only;
    desc.num_properties = 1;
    desc.get_property = get_status;
    power_supply* psy = power_supply_register(parent, &desc, nullptr);
    ASSERT_FALSE(IS_ERR(psy));
    ASSERT_NE(psy->battery_info, nullptr);
    EXPECT_EQ(psy->battery_info->technology, unsigned(POWER_SUPPLY_TECHNOLOGY_NiMH));
    // The OCV tables are read only through the supply's own node.
    EXPECT_EQ(psy->battery_info->ocv_table[0], nullptr);
    power_supply_battery_info* again = nullptr;
    EXPECT_EQ(power_supply_get_battery_info(psy, &again), 0);
    ASSERT_NE(again, nullptr);
    // A record obtained by a call belongs to the caller, who hands it back with the put below. The
    // supply's own record is separate and stays until it is unregistered.
    EXPECT_NE(again, psy->battery_info) << "each call makes its own record";
    power_supply_put_battery_info(psy, again);
    power_supply_unregister(psy);
    parent->of_node = nullptr;
    root_device_unregister(parent);

    // The descriptor can be reused under another name because the first supply is already
    // unregistered.
    desc.name = "bat-orphan";
    psy = power_supply_register(nullptr, &desc, nullptr);
    ASSERT_FALSE(IS_ERR(psy));
    EXPECT_EQ(psy->battery_info, nullptr);
    EXPECT_EQ(power_supply_get_battery_info(psy, &again), -ENOENT);
    power_supply_unregister(psy);
}

TEST(Battery, HelpersWithoutTreeData)
{
    // Zeroed fields are not the same as the -EINVAL markers a tree read leaves, so the helpers are
    // also tried here with 0 as the unset value.
    power_supply_battery_info info{};
    info.bti_resistance_ohm = 10000;
    info.bti_resistance_tolerance = 10;
    struct {
        int resistance;
        bool in;
    } ranged[] = {{8999, false}, {9000, true}, {10000, true}, {11000, true}, {11001, false}};
    // The tolerance is a percentage: 10 percent of 10000 is 1000, so 9000 to 11000 are accepted
    // with both ends included.
    for (const auto& r : ranged)
        EXPECT_EQ(power_supply_battery_bti_in_range(&info, r.resistance), r.in) << r.resistance;
    info.bti_resistance_tolerance = 0;
    EXPECT_TRUE(power_supply_battery_bti_in_range(&info, 10000));
    EXPECT_FALSE(power_supply_battery_bti_in_range(&info, 10001));
    // A resistance of 0 means there is nothing to compare with, so even an exact 0 is refused.
    info.bti_resistance_ohm = 0;
    EXPECT_FALSE(power_supply_battery_bti_in_range(&info, 0));

    int len = 0;
    EXPECT_EQ(power_supply_find_ocv2cap_table(&info, 25, &len), nullptr);
    EXPECT_EQ(power_supply_batinfo_ocv2cap(&info, 3700000, 25), -EINVAL);

    power_supply_maintenance_charge_table settings[2] = {{100, 4100000, 60}, {50, 4000000, 30}};
    info.maintenance_charge = settings;
    info.maintenance_charge_size = 2;
    // The result points into the caller's array, so it lives no longer than settings. Indexes
    // outside 0 to 1 give null.
    EXPECT_EQ(power_supply_get_maintenance_charging_setting(&info, 1), &settings[1]);
    EXPECT_EQ(power_supply_get_maintenance_charging_setting(&info, 2), nullptr);
    EXPECT_EQ(power_supply_get_maintenance_charging_setting(&info, -1), nullptr);

    // Charging uses its own curve and factory value when it has them.
    power_supply_vbat_ri_table discharging[] = {{4200000, 100000}, {3600000, 300000}};
    power_supply_vbat_ri_table charging[] = {{4200000, 50000}, {3600000, 60000}};
    info.vbat2ri_discharging = discharging;
    info.vbat2ri_discharging_size = 2;
    info.factory_internal_resistance_uohm = 111;
    info.factory_internal_resistance_charging_uohm = 222;
    // 4300000 lies above the highest point of the curve, 4200000, so the curve does not apply and
    // the factory value for the direction is returned.
    EXPECT_EQ(power_supply_vbat2ri(&info, 4300000, false), 111);
    EXPECT_EQ(power_supply_vbat2ri(&info, 4300000, true), 222);
    // The curve is stepped, not interpolated: 4000000 takes the 300000 of the point below it,
    // where a straight line would give about 166667.
    EXPECT_EQ(power_supply_vbat2ri(&info, 4000000, true), 300000) << "no charging curve: the discharging one";
    info.vbat2ri_charging = charging;
    info.vbat2ri_charging_size = 2;
    EXPECT_EQ(power_supply_vbat2ri(&info, 4000000, true), 60000);
}

namespace curve {
enum kind { OCV, TEMP, VBAT };
}

struct curve_case {
    curve::kind kind;
    // Number of points used in keys and values, at most 8, the size of the tables the test builds.
    int n;
    int keys[8];
    int values[8];
    int x;
    // Read for VBAT rows alone, where it is the answer for voltages the curve does not cover.
    int factory;
    int expected;
};

// The rows come from a header named by a macro, so the build must define it. Their values are
// matched to curve_case by position, so reordering its fields changes what the rows mean.
const curve_case curve_cases[] = {
#include ORVEK_PSY_CURVES
};

TEST(Battery, CurvesMatchTheModel)
{
    int i = 0;
    for (const curve_case& c : curve_cases) {
        int got = 0;
        // The same key and value columns fill three different table types. Each branch must
        // therefore build the type its helper takes, with keys first.
        switch (c.kind) {
        case curve::OCV: {
            power_supply_battery_ocv_table t[8];
            for (int k = 0; k < c.n; k++)
                t[k] = {c.keys[k], c.values[k]};
            got = power_supply_ocv2cap_simple(t, c.n, c.x);
            break;
        }
        case curve::TEMP: {
            power_supply_resistance_temp_table t[8];
            for (int k = 0; k < c.n; k++)
                t[k] = {c.keys[k], c.values[k]};
            got = power_supply_temp2resist_simple(t, c.n, c.x);
            break;
        }
        case curve::VBAT: {
            power_supply_vbat_ri_table t[8];
            for (int k = 0; k < c.n; k++)
                t[k] = {c.keys[k], c.values[k]};
            // No charging curve is set and the query is for discharging, so the rows check one
            // curve and its factory value.
            power_supply_battery_info info{};
            info.vbat2ri_discharging = t;
            info.vbat2ri_discharging_size = c.n;
            info.factory_internal_resistance_uohm = c.factory;
            got = power_supply_vbat2ri(&info, c.x, false);
            break;
        }
        }
        EXPECT_EQ(got, c.expected) << "case " << i << " kind " << int(c.kind) << " x " << c.x;
        i++;
    }
    // A run over no rows would otherwise pass without having checked anything.
    EXPECT_GT(i, 0);
}

}  // namespace
