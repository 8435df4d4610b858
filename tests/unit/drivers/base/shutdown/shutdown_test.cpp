// System shutdown: every device is shut down newest first, so children
// before their parents, with the class's step before the bus's or the
// driver's; afterwards the device list is empty and probing stays blocked.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/slab.h>
#include <orvek/start.h>

#include <string>

#include "lib/test_support.h"
#include "support/own_process.h"

namespace {

std::string trace;

void note(const char* what, orvek::device* dev)
{
    // Both locks are held: the parent's and the device's own.
    EXPECT_TRUE(orvek::mutex_is_locked(&dev->mutex)) << orvek::dev_name(dev);
    if (dev->parent) {
        EXPECT_TRUE(orvek::mutex_is_locked(&dev->parent->mutex)) << orvek::dev_name(dev);
    }
    trace += std::string(what) + ":" + orvek::dev_name(dev) + " ";
}

void bus_shutdown(orvek::device* dev) { note("bus", dev); }
void drv_shutdown(orvek::device* dev) { note("drv", dev); }
int class_shutdown_pre(orvek::device* dev)
{
    note("pre", dev);
    return 0;
}
int probes;
int drv_probe(orvek::device*)
{
    ++probes;
    return 0;
}

const orvek::bus_type sbus = {.name = "sbus", .shutdown = bus_shutdown};
const orvek::bus_type dbus = {.name = "dbus"};
orvek::device_driver ddrv = {.name = "ddrv", .bus = &dbus, .probe = drv_probe, .shutdown = drv_shutdown};
const orvek::device_class sclass = {.name = "sclass", .shutdown_pre = class_shutdown_pre};

void free_dev(orvek::device* dev) { orvek::kfree(dev); }

orvek::device* add(const char* name, const orvek::bus_type* bus, orvek::device* parent,
                   const orvek::device_class* cls = nullptr)
{
    auto* dev = static_cast<orvek::device*>(orvek::kzalloc(sizeof(orvek::device), orvek::GFP_KERNEL));
    orvek::device_initialize(dev);
    dev->release = free_dev;
    dev->bus = bus;
    dev->parent = parent;
    dev->cls = cls;
    orvek::dev_set_name(dev, "%s", name);
    EXPECT_EQ(orvek::device_add(dev), 0) << name;
    return dev;
}

// The system's shutdown, which leaves probing blocked for good: a process of
// its own.
TEST(Shutdown, ChildrenFirstAndProbingBlockedAfter)
{
    if (test_support::ran_in_own_process())
        return;
    ASSERT_EQ(orvek::bus_register(&sbus), 0);
    ASSERT_EQ(orvek::bus_register(&dbus), 0);
    ASSERT_EQ(orvek::class_register(&sclass), 0);
    ASSERT_EQ(orvek::driver_register(&ddrv), 0);

    orvek::device* early = add("early", &sbus, nullptr);
    orvek::device* top = add("top", &sbus, nullptr);
    orvek::device* mid = add("mid", &dbus, top);
    add("leaf", &sbus, mid);
    add("cls", nullptr, top, &sclass);
    ASSERT_EQ(probes, 1) << "mid is bound to ddrv";
    // The device registered first, moved to the end of the list, goes down
    // first.
    ASSERT_EQ(orvek::device_move(early, nullptr, orvek::DPM_ORDER_DEV_LAST), 0);

    orvek::initcall_debug = true;
    libtest::log_capture log;
    orvek::device_shutdown();
    orvek::initcall_debug = false;

    EXPECT_EQ(trace, "bus:early pre:cls bus:leaf drv:mid bus:top ")
        << "newest first, each child before its parent; the class device has no bus or driver step";
    EXPECT_NE(log.text().find("sbus early: shutdown\n"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("sclass cls: shutdown_pre\n"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("ddrv mid: shutdown\n"), std::string::npos) << log.text();
    EXPECT_TRUE(list_empty(&orvek::devices_root_kset->list)) << "every device left the list";

    // Probing stays blocked: a new device on dbus is not bound.
    orvek::device* late = add("late", &dbus, nullptr);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(late->driver, nullptr);
}

}  // namespace
