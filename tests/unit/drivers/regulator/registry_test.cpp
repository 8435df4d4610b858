// The registries registration fills (supply aliases, consumer-supply maps,
// shared enable GPIOs), the protection-limit calls and the generic coupler.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/slab.h>

#include "internal.h"

namespace {

using namespace orvek;

// A device with nothing but a name set; the alias tests also tell devices apart by address.
struct named_device {
    device dev{};
    explicit named_device(const char* name) { dev.initial_name = name; }
};

TEST(RegulatorSupplyAlias, RedirectsOnceAndRefusesASecondAlias)
{
    named_device a("cpu0"), b("pmic"), c("other");
    ASSERT_EQ(regulator_register_supply_alias(&a.dev, "vdd", &b.dev, "buck1"), 0);
    // The device and supply name alone make the key, so a different target is refused too, and the
    // lookup below still finds the first one.
    EXPECT_EQ(regulator_register_supply_alias(&a.dev, "vdd", &c.dev, "ldo"), -EEXIST);
    // The alias's target has an alias too: a lookup applies only the first.
    ASSERT_EQ(regulator_register_supply_alias(&b.dev, "buck1", &c.dev, "ldo"), 0);
    device* dev = &a.dev;
    const char* supply = "vdd";
    mutex_lock(&regulator_list_mutex);
    // Both arguments are rewritten in place. Following the chain to its end would give c and
    // "ldo"; a single step gives b and "buck1".
    regulator_apply_supply_alias(&dev, &supply);
    mutex_unlock(&regulator_list_mutex);
    EXPECT_EQ(dev, &b.dev);
    EXPECT_STREQ(supply, "buck1");
    // Another supply of the same device has none.
    dev = &a.dev;
    supply = "vio";
    regulator_apply_supply_alias(&dev, &supply);
    EXPECT_EQ(dev, &a.dev);
    // The alias list is global and the next test counts its entries from zero, so each alias made
    // here is removed.
    regulator_unregister_supply_alias(&a.dev, "vdd");
    regulator_unregister_supply_alias(&b.dev, "buck1");
    regulator_unregister_supply_alias(&b.dev, "buck1");  // no alias: nothing
    EXPECT_TRUE(list_empty(&regulator_supply_alias_list));
}

TEST(RegulatorSupplyAlias, BulkRegistrationIsAllOrNothing)
{
    named_device a("cpu0"), b("pmic");
    // "vc" is the third of the four names below, so a registration in order gets past "va" and
    // "vb" before it fails and has to take those two back.
    ASSERT_EQ(regulator_register_supply_alias(&a.dev, "vc", &b.dev, "x"), 0);
    const char* ids[] = {"va", "vb", "vc", "vd"};
    const char* alias_ids[] = {"a", "b", "c", "d"};
    EXPECT_EQ(regulator_bulk_register_supply_alias(&a.dev, ids, &b.dev, alias_ids, 4), -EEXIST);
    // Only the alias made before remains.
    EXPECT_EQ(list_count_nodes(&regulator_supply_alias_list), 1u);
    regulator_unregister_supply_alias(&a.dev, "vc");
    // With "vc" free again the same arrays succeed, which shows the failed call left no "va" or
    // "vb" behind to clash with.
    EXPECT_EQ(regulator_bulk_register_supply_alias(&a.dev, ids, &b.dev, alias_ids, 4), 0);
    EXPECT_EQ(list_count_nodes(&regulator_supply_alias_list), 4u);
    regulator_bulk_unregister_supply_alias(&a.dev, ids, 4);
    EXPECT_TRUE(list_empty(&regulator_supply_alias_list));
}

TEST(RegulatorMaps, SameSupplyForTheSameDeviceNameIsBusy)
{
    regulator_dev r1{}, r2{};
    static char vdd_copy[] = "vdd";  // another string of the same name
    struct {
        regulator_dev* rdev;
        const char* dev_name;
        const char* supply;
        int want;
    } cases[] = {
        {&r1, "cpu0", "vdd", 0},
        {&r2, "cpu0", "vdd", -EBUSY},        // same device name
        {&r2, "cpu1", "vdd", 0},             // another device
        {&r1, nullptr, "vdd", 0},            // any device
        {&r2, nullptr, "vdd", -EBUSY},       // both without a device name
        {&r2, nullptr, vdd_copy, -EBUSY},  // compared by content
        {&r2, "cpu0", "vio", 0},
        {&r1, "cpu0", nullptr, -EINVAL},     // no supply name
    };
    // The cases build on each other through the global list, so their order matters. Four of them
    // succeed, which gives the count below; a map for any device does not clash with the ones
    // naming "cpu0" or "cpu1".
    for (auto& c : cases)
        EXPECT_EQ(set_consumer_device_supply(c.rdev, c.dev_name, c.supply), c.want)
            << (c.dev_name ? c.dev_name : "(any)") << " " << (c.supply ? c.supply : "(none)");
    EXPECT_EQ(list_count_nodes(&regulator_map_list), 4u);
    mutex_lock(&regulator_list_mutex);
    // Drops both of r1's maps, the one for "cpu0" and the one for any device, and leaves the two
    // of r2.
    unset_regulator_supplies(&r1);
    mutex_unlock(&regulator_list_mutex);
    // Only r2's maps remain; r1's supply is free for another regulator now.
    regulator_map* m;
    list_for_each_entry(m, &regulator_map_list, list)
        EXPECT_EQ(m->regulator, &r2);
    // This pair was refused to r2 in the second case while r1 held it.
    EXPECT_EQ(set_consumer_device_supply(&r2, "cpu0", "vdd"), 0);
    mutex_lock(&regulator_list_mutex);
    // The maps point to r1 and r2, which are locals, so none may outlive the test.
    unset_regulator_supplies(&r2);
    mutex_unlock(&regulator_list_mutex);
    EXPECT_TRUE(list_empty(&regulator_map_list));
}

TEST(RegulatorEnableGpio, RegulatorsNamingOneGpioShareOneRecord)
{
    regulator_dev r1{}, r2{}, r3{};
    // Only the descriptor's identity matters here; no record is dropped to
    // zero holds, so none is released.
    auto* g1 = reinterpret_cast<gpio_desc*>(0x1000);
    auto* g2 = reinterpret_cast<gpio_desc*>(0x2000);
    regulator_config c1{}, c2{};
    c1.ena_gpiod = g1;
    c2.ena_gpiod = g2;
    // r1 and r2 are given the same configuration and so the same GPIO: two holds on one record,
    // against one hold on r3's.
    ASSERT_EQ(regulator_ena_gpio_request(&r1, &c1), 0);
    ASSERT_EQ(regulator_ena_gpio_request(&r2, &c1), 0);
    ASSERT_EQ(regulator_ena_gpio_request(&r3, &c2), 0);
    EXPECT_EQ(r1.ena_pin, r2.ena_pin);
    EXPECT_NE(r1.ena_pin, r3.ena_pin);
    EXPECT_EQ(r1.ena_pin->request_count, 2u);
    EXPECT_EQ(r3.ena_pin->request_count, 1u);
    EXPECT_EQ(list_count_nodes(&regulator_ena_gpio_list), 2u);
    // Kept aside because freeing clears r1's own pointer to the record.
    regulator_enable_gpio* shared = r1.ena_pin;
    mutex_lock(&regulator_list_mutex);
    // The first call takes the count from 2 to 1. If the second one counted as well, it would drop
    // r2's hold and release the made-up descriptor.
    regulator_ena_gpio_free(&r1);
    regulator_ena_gpio_free(&r1);  // no record any more: nothing
    mutex_unlock(&regulator_list_mutex);
    EXPECT_EQ(r1.ena_pin, nullptr);
    // The other regulator keeps the GPIO requested.
    EXPECT_EQ(shared->request_count, 1u);
    EXPECT_EQ(shared->gpiod, g1);
    EXPECT_EQ(list_count_nodes(&regulator_ena_gpio_list), 2u);
    // Unlinked and freed by hand, since giving up the last hold would release a descriptor that
    // does not exist. r2 and r3 hold different records, so each is freed once.
    for (regulator_dev* r : {&r2, &r3}) {
        list_del(&r->ena_pin->list);
        kfree(r->ena_pin);
    }
}

// The log is global because the callback is a plain function that receives no context of the
// test's own.
std::vector<std::string> limit_calls;
// The number of the call that fails, counted from 1; -1 matches no call.
int limit_result_at = -1;
int record_limit(regulator_dev*, int lim, int severity, bool enable)
{
    limit_calls.push_back(std::to_string(lim) + "/" + std::to_string(severity) + "/" + (enable ? "on" : "off"));
    // The size is taken after the push, so the first call is number 1.
    return int(limit_calls.size()) == limit_result_at ? -EIO : 0;
}

TEST(RegulatorLimits, EachSetSeverityInOrderUntilTheFirstError)
{
    regulator_dev r{};
    struct {
        // The position is the severity, 0 to 2. As the cases show, 0 makes no call, a positive
        // limit is passed on as it is, -1 becomes limit 0 switched off and -2 limit 0 switched on.
        notification_limit limits;
        int fail_at;
        int want;
        std::vector<std::string> calls;
    } cases[] = {
        {{0, 0, 0}, -1, 0, {}},
        {{1500000, -1, -2}, -1, 0, {"1500000/0/on", "0/1/off", "0/2/on"}},
        {{0, 800, 0}, -1, 0, {"800/1/on"}},
        {{-2, 900, 700}, 2, -EIO, {"0/0/on", "900/1/on"}},
    };
    for (auto& c : cases) {
        // Clearing the log also restarts the call numbers that limit_result_at refers to. In the
        // last case call 2 fails, so the third limit, 700, is never passed.
        limit_calls.clear();
        limit_result_at = c.fail_at;
        EXPECT_EQ(handle_notify_limits(&r, record_limit, &c.limits), c.want);
        EXPECT_EQ(limit_calls, c.calls);
    }
    notification_limit any{1, 2, 3};
    EXPECT_EQ(handle_notify_limits(&r, nullptr, &any), -EOPNOTSUPP);
}

TEST(RegulatorCoupler, GenericCouplerTakesOnlyAlwaysOnPairs)
{
    regulator_desc desc{};
    desc.name = "vdd-arm";
    regulation_constraints constraints{};
    regulator_dev r{};
    r.desc = &desc;
    r.constraints = &constraints;
    struct {
        int n_coupled;
        bool always_on;
        int want;
    } cases[] = {{2, true, 0}, {1, true, 0}, {3, true, -EPERM}, {2, false, -ENOTSUPP}, {3, false, -EPERM}};
    regulator_coupler* c = &generic_regulator_coupler;
    for (auto& k : cases) {
        // The count includes the regulator itself, so 2 means a pair. Three are refused with
        // -EPERM whether always on or not; a pair that is not always on gets -ENOTSUPP.
        r.coupling_desc.n_coupled = k.n_coupled;
        constraints.always_on = k.always_on;
        EXPECT_EQ(c->attach_regulator(c, &r), k.want) << k.n_coupled << " " << k.always_on;
    }
    // The generic coupler leaves both hooks null, so a caller has to test them before use.
    EXPECT_EQ(c->detach_regulator, nullptr);
    EXPECT_EQ(c->balance_voltage, nullptr);
}

}  // namespace
