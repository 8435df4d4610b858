// The auxiliary bus: device and driver names, matching by the name up to
// the last dot, the uevent's modalias, and the refusals.
#include <gtest/gtest.h>

#include <orvek/auxiliary_bus.h>
#include <orvek/errno.h>
#include <orvek/sysfs.h>

#include <string>
#include <vector>

#include "lib/test_support.h"
#include "system_support.h"

namespace {

using system_test::exists;
using system_test::noop_release;
using system_test::read_sys;

// Registers auxiliary drivers and devices on the live bus and checks names, binding and refusals.
// The probe and remove callbacks append text to this shared vector, so the tests compare strings
// to learn what was called and with which id table entry. The fixture empties the vector and adds
// a parent device before a test body runs, and unregisters the parent afterwards, so auxiliary
// devices must be gone by the end of the body.
std::vector<std::string> aux_events;

int aux_probe(orvek::auxiliary_device* auxdev, const orvek::auxiliary_id_entry* id)
{
    // The matched entry's name and driver_data go into the text, so a wrong match shows up as a
    // different string, not merely as an extra probe.
    aux_events.push_back(std::string("probe ") + orvek::dev_name(&auxdev->dev) + " " + id->name + " " +
                         std::to_string(id->driver_data));
    return 0;
}

void aux_remove(orvek::auxiliary_device* auxdev)
{
    aux_events.push_back(std::string("remove ") + orvek::dev_name(&auxdev->dev));
}

const orvek::auxiliary_id_entry foo_ids[] = {
    {"foo.ba", 1},  // a prefix of the device name does not match
    {"foo.bar", 2},
    {"", 0},
};

class Auxiliary : public ::testing::Test {
protected:
    void SetUp() override
    {
        aux_events.clear();
        orvek::device_initialize(&parent);
        // The device is a fixture member, so dropping its last reference must not free any memory.
        parent.release = noop_release;
        ASSERT_EQ(orvek::dev_set_name(&parent, "auxparent"), 0);
        ASSERT_EQ(orvek::device_add(&parent), 0);
    }
    void TearDown() override { orvek::device_unregister(&parent); }

    orvek::device parent{};
    libtest::log_capture log;
};

TEST_F(Auxiliary, DeviceAndDriverNamesAndMatching)
{
    orvek::auxiliary_driver drv{};
    drv.probe = aux_probe;
    drv.remove = aux_remove;
    drv.name = "bar";
    drv.id_table = foo_ids;
    ASSERT_EQ(orvek::__auxiliary_driver_register(&drv, nullptr, "foo"), 0);
    EXPECT_STREQ(drv.driver.name, "foo.bar");
    EXPECT_TRUE(exists("/sys/bus/auxiliary/drivers/foo.bar"));

    orvek::auxiliary_device adev{};
    adev.name = "bar";
    adev.id = 3;
    adev.dev.parent = &parent;
    adev.dev.release = noop_release;
    ASSERT_EQ(orvek::auxiliary_device_init(&adev), 0);
    ASSERT_EQ(orvek::__auxiliary_device_add(&adev, "foo"), 0);
    // Probing may still be running after the add returns. The events are read once it has settled.
    orvek::wait_for_device_probe();
    EXPECT_STREQ(orvek::dev_name(&adev.dev), "foo.bar.3");
    EXPECT_EQ(aux_events, std::vector<std::string>{"probe foo.bar.3 foo.bar 2"});
    EXPECT_NE(read_sys("/sys/bus/auxiliary/devices/foo.bar.3/uevent").find("MODALIAS=auxiliary:foo.bar\n"),
              std::string::npos);
    // The lookup hands back a counted reference, which the put below returns. Without that put the
    // device on the stack would still be referenced when it goes out of scope.
    EXPECT_EQ(orvek::auxiliary_find_device(nullptr, "foo.bar.3", orvek::device_match_name), &adev.dev);
    orvek::put_device(&adev.dev);

    // Deleting the device unbinds the driver, which records the remove event. The put that follows
    // drops the reference held since auxiliary_device_init.
    orvek::device_del(&adev.dev);
    orvek::put_device(&adev.dev);
    EXPECT_EQ(aux_events.back(), "remove foo.bar.3");
    orvek::auxiliary_driver_unregister(&drv);
    EXPECT_FALSE(exists("/sys/bus/auxiliary/drivers/foo.bar"));
}

TEST_F(Auxiliary, DriverWithoutNameIsNamedAfterItsModule)
{
    orvek::auxiliary_driver drv{};
    drv.probe = aux_probe;
    drv.id_table = foo_ids;
    ASSERT_EQ(orvek::__auxiliary_driver_register(&drv, nullptr, "foo"), 0);
    // With a name the result is module, dot, name, as in foo.bar. Without one the module name
    // stands alone, with no trailing dot.
    EXPECT_STREQ(drv.driver.name, "foo");
    orvek::auxiliary_driver_unregister(&drv);
}

TEST_F(Auxiliary, OtherModuleOrNameDoesNotMatch)
{
    orvek::auxiliary_driver drv{};
    drv.probe = aux_probe;
    drv.name = "bar";
    drv.id_table = foo_ids;
    ASSERT_EQ(orvek::__auxiliary_driver_register(&drv, nullptr, "foo"), 0);
    // With id 0 the devices become fooo.bar.0, foo.barx.0 and foo.ba.r.0. The last one is cut to
    // foo.ba.r; cutting one dot earlier would give foo.ba, which is in the table.
    struct {
        const char* mod;
        const char* name;
    } const rows[] = {{"fooo", "bar"}, {"foo", "barx"}, {"foo", "ba.r"}};
    for (const auto& r : rows) {
        orvek::auxiliary_device adev{};
        adev.name = r.name;
        adev.dev.parent = &parent;
        adev.dev.release = noop_release;
        ASSERT_EQ(orvek::auxiliary_device_init(&adev), 0);
        ASSERT_EQ(orvek::__auxiliary_device_add(&adev, r.mod), 0);
        // Without this wait, an unbound device could simply mean that probing had not run yet.
        orvek::wait_for_device_probe();
        EXPECT_FALSE(orvek::device_is_bound(&adev.dev)) << orvek::dev_name(&adev.dev);
        orvek::device_unregister(&adev.dev);
    }
    EXPECT_TRUE(aux_events.empty());
    orvek::auxiliary_driver_unregister(&drv);
}

TEST_F(Auxiliary, Refusals)
{
    orvek::auxiliary_device orphan{};
    orphan.name = "bar";
    EXPECT_EQ(orvek::auxiliary_device_init(&orphan), -EINVAL);
    EXPECT_NE(log.text().find("auxiliary:auxiliary_device_init: auxiliary_device has a NULL dev->parent\n"),
              std::string::npos);
    // The parent is set here so that the missing name is the sole reason left for a refusal.
    orvek::auxiliary_device nameless{};
    nameless.dev.parent = &parent;
    EXPECT_EQ(orvek::auxiliary_device_init(&nameless), -EINVAL);
    EXPECT_NE(log.text().find("auxiliary:auxiliary_device_init: auxiliary_device has a NULL name\n"),
              std::string::npos);

    orvek::auxiliary_device adev{};
    adev.name = "bar";
    adev.dev.parent = &parent;
    adev.dev.release = noop_release;
    ASSERT_EQ(orvek::auxiliary_device_init(&adev), 0);
    // Initialisation has already succeeded, so a refused add leaves the reference with the caller,
    // who gives it up with put_device.
    EXPECT_EQ(orvek::__auxiliary_device_add(&adev, nullptr), -EINVAL);
    EXPECT_NE(log.text().find("auxiliary device modname is NULL\n"), std::string::npos);
    orvek::put_device(&adev.dev);

    orvek::auxiliary_driver no_table{};
    no_table.probe = aux_probe;
    EXPECT_EQ(orvek::__auxiliary_driver_register(&no_table, nullptr, "foo"), -EINVAL);
    orvek::auxiliary_driver no_probe{};
    no_probe.id_table = foo_ids;
    EXPECT_EQ(orvek::__auxiliary_driver_register(&no_probe, nullptr, "foo"), -EINVAL);
}

}  // namespace
