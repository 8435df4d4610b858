// The pcitest module on the host: loaded and unloaded as the loader does,
// binding by its id table, by run-time ids written to "new_id" (an id that
// already matches -EEXIST, driver data of no entry -EINVAL), by a device's
// override (also an override-only entry), with a probe answering 1; and the
// uevents a device manager sees for the devices and their binding.
#define ORVEK_MODULE 1
#include "pcitest.cpp"

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "drivers/pci/pci_support.h"
#include "support/uevent_listener.h"

namespace orvek {
extern "C" {
module __this_module = {.state = 0, .list = {}, .name = "pcitest", .init = init_module, .exit = cleanup_module};
}
}  // namespace orvek

using namespace orvek;
using namespace pci_test;

namespace {

// The event of that action and path, or "".
std::string event(const std::vector<std::string>& events, const std::string& head)
{
    for (const std::string& e : events)
        if (e.rfind(head, 0) == 0)
            return e;
    return "";
}

// Whether the message (a header and variables, each ended by a NUL) carries
// that variable whole.
bool has_var(const std::string& e, const std::string& var)
{
    std::string whole = std::string(1, '\0') + var;
    size_t at = e.find(whole);
    while (at != std::string::npos) {
        size_t end = at + whole.size();
        if (end == e.size() || e[end] == '\0')
            return true;
        at = e.find(whole, at + 1);
    }
    return false;
}

class PciTestModule : public ::testing::Test {
protected:
    topology t;
    host_ctx ctx;
    pci_bus* bus = nullptr;
    test_support::uevent_listener listener;

    void SetUp() override
    {
        ctx.root = t.root;
        host_pci_function* e1000 = t.function(t.root, PCI_DEVFN(1, 0), 0x8086, 0x100e, 0x02000000);
        host_pci_put(e1000, PCI_SUBSYSTEM_VENDOR_ID, 2, 0x1af4);
        host_pci_put(e1000, PCI_SUBSYSTEM_ID, 2, 0x1100);
        t.function(t.root, PCI_DEVFN(2, 0), 0x10ec, 0x8139, 0x02000000);
        t.function(t.root, PCI_DEVFN(3, 0), 0x1b36, 0x0010, 0x01080200);
        t.function(t.root, PCI_DEVFN(4, 0), 0x1234, 0x5678, 0x00ff0000);
        ASSERT_TRUE(listener.ok());
        bus = make_root(&ctx);
        ASSERT_NE(bus, nullptr);
        pci_scan_child_bus(bus);
        pci_bus_add_devices(bus);
    }
    void TearDown() override { remove_root(bus); }
    pci_dev* dev(unsigned slot) { return pci_get_slot(bus, PCI_DEVFN(slot, 0)); }
};

TEST_F(PciTestModule, AddEventsCarryTheDevicesIds)
{
    std::vector<std::string> events = listener.take();
    std::string add = event(events, "add@/devices/pci0000:00/0000:00:01.0");
    ASSERT_NE("", add);
    for (const char* var : {"PCI_CLASS=20000", "PCI_ID=8086:100E", "PCI_SUBSYS_ID=1AF4:1100",
                            "PCI_SLOT_NAME=0000:00:01.0", "MODALIAS=pci:v00008086d0000100Esv00001AF4sd00001100bc02sc00i00"})
        EXPECT_TRUE(has_var(add, var)) << var;
}

TEST_F(PciTestModule, BindsByTableRunTimeIdsAndOverrides)
{
    listener.take();
    console_capture log;
    ASSERT_EQ(0, init_module());
    pci_dev* e1000 = dev(1);
    pci_dev* rtl = dev(2);
    pci_dev* nvme = dev(3);
    pci_dev* other = dev(4);
    EXPECT_EQ(&pcitest_driver, e1000->driver) << "by its id table";
    EXPECT_TRUE(log.has("pcitest: bound 0000:00:01.0 [8086:100e] data 1")) << log_text;
    EXPECT_EQ(nullptr, nvme->driver) << "an override-only entry";
    EXPECT_EQ(&pcitest_driver, other->driver) << "bound though its probe answered 1";
    EXPECT_TRUE(log.has("pcitest 0000:00:04.0: Driver probe function unexpectedly returned 1")) << log_text;
    std::vector<std::string> events = listener.take();
    std::string bind = event(events, "bind@/devices/pci0000:00/0000:00:01.0");
    ASSERT_NE("", bind);
    EXPECT_TRUE(has_var(bind, "DRIVER=pcitest"));
    EXPECT_TRUE(has_var(bind, "MODALIAS=pci:v00008086d0000100Esv00001AF4sd00001100bc02sc00i00"));

    // Run-time ids through the driver's "new_id" and "remove_id".
    const char* new_id = "/sys/bus/pci/drivers/pcitest/new_id";
    EXPECT_EQ(-EEXIST, sysfs_write_file(new_id, "8086 100e", 9)) << "matched already";
    EXPECT_EQ(-EINVAL, sysfs_write_file(new_id, "10ec 8139 ffffffff ffffffff 0 0 9", 33)) << "no entry has data 9";
    EXPECT_EQ(-EINVAL, sysfs_write_file(new_id, "10ec", 4));
    EXPECT_EQ(-EINVAL, sysfs_write_file(new_id, "10ec 8139", 9)) << "driver data 0 is in no entry";
    EXPECT_EQ(33, sysfs_write_file(new_id, "10ec 8139 ffffffff ffffffff 0 0 3", 33));
    EXPECT_EQ(&pcitest_driver, rtl->driver) << "tried at once";
    EXPECT_TRUE(log.has("pcitest: bound 0000:00:02.0 [10ec:8139] data 3")) << log_text;
    EXPECT_EQ(-ENODEV, sysfs_write_file("/sys/bus/pci/drivers/pcitest/remove_id", "10ec 9999", 9));
    EXPECT_EQ(9, sysfs_write_file("/sys/bus/pci/drivers/pcitest/remove_id", "10ec 8139", 9));
    EXPECT_EQ(&pcitest_driver, rtl->driver) << "stays bound";

    // An override that names the driver uses its override-only entry.
    nvme->driver_override = kstrdup("pcitest", GFP_KERNEL);
    EXPECT_GE(device_attach(&nvme->dev), 0);
    EXPECT_EQ(&pcitest_driver, nvme->driver);
    EXPECT_TRUE(log.has("pcitest: bound 0000:00:03.0 [1b36:0010] data 2")) << log_text;

    cleanup_module();
    EXPECT_EQ(nullptr, e1000->driver);
    EXPECT_EQ(nullptr, nvme->driver);
    EXPECT_TRUE(log.has("pcitest: unbound 0000:00:03.0")) << log_text;
    events = listener.take();
    EXPECT_NE("", event(events, "unbind@/devices/pci0000:00/0000:00:01.0"));
    for (pci_dev* d : {e1000, rtl, nvme, other})
        pci_dev_put(d);
}

}  // namespace
