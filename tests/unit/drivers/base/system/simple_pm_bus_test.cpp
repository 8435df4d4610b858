// The simple power-managed bus driver's probe on the bus nodes of the tree:
// a "simple-pm-bus" node gets its bus state, a transparent bus is accepted
// only as its node's first compatible, and an override needs no work.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>

#include "simple-pm-bus.h"
#include "system_support.h"

namespace {

using system_test::noop_release;

// Referenced so that the driver (and its device-level init function) is
// linked into the test.
[[gnu::used]] int (*const linked_init)() = orvek::simple_pm_bus_driver_init;

orvek::platform_driver* simple_pm_bus_driver()
{
    orvek::device_driver* drv = orvek::driver_find("simple-pm-bus", &orvek::platform_bus_type);
    return drv ? orvek::to_platform_driver(drv) : nullptr;
}

struct bus_device {
    orvek::platform_device pdev{};
    explicit bus_device(const char* path)
    {
        orvek::device_initialize(&pdev.dev);
        pdev.dev.release = noop_release;
        pdev.dev.of_node = orvek::of_find_node_by_path(path);
        EXPECT_NE(pdev.dev.of_node, nullptr) << path;
    }
    ~bus_device()
    {
        orvek::devres_release_all(&pdev.dev);
        orvek::put_device(&pdev.dev);
    }
};

TEST(SimplePmBus, RegisteredAtTheDeviceLevel)
{
    orvek::platform_driver* drv = simple_pm_bus_driver();
    ASSERT_NE(drv, nullptr);
    EXPECT_NE(drv->probe, nullptr);
    EXPECT_NE(drv->remove, nullptr);
    EXPECT_EQ(drv->shutdown, nullptr);
}

TEST(SimplePmBus, ProbeByNode)
{
    orvek::platform_driver* drv = simple_pm_bus_driver();
    ASSERT_NE(drv, nullptr);
    struct {
        const char* path;
        int result;
        bool state;  // the bus state became the driver data
    } const rows[] = {
        {"/pm-bus", 0, true},
        {"/plain-bus", 0, false},
        {"/specific-bus", -ENODEV, false},
    };
    for (const auto& r : rows) {
        bus_device bus(r.path);
        EXPECT_EQ(drv->probe(&bus.pdev), r.result) << r.path;
        EXPECT_EQ(orvek::dev_get_drvdata(&bus.pdev.dev) != nullptr, r.state) << r.path;
        EXPECT_EQ(drv->remove(&bus.pdev), 0);
    }
}

TEST(SimplePmBus, OverriddenDeviceIsAcceptedWithoutWork)
{
    orvek::platform_driver* drv = simple_pm_bus_driver();
    ASSERT_NE(drv, nullptr);
    bus_device bus("/specific-bus");
    bus.pdev.dev.driver_override = "simple-pm-bus";
    EXPECT_EQ(drv->probe(&bus.pdev), 0);
    EXPECT_EQ(orvek::dev_get_drvdata(&bus.pdev.dev), nullptr);
    bus.pdev.dev.driver_override = nullptr;
}

}  // namespace
