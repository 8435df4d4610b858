// Binding drivers on the "pci" bus type: id tables, overrides, dynamic ids,
// probe results, and lookups by class and IDs.
#include "pci_support.h"

#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>

using namespace orvek;
using namespace pci_test;

namespace {

// Kept at file scope because probe is a plain function pointer and cannot reach the fixture. Names
// are appended in probe order; result is handed back to the core by the next probe, so a test sets
// it before registering.
struct probe_log {
    std::vector<std::string> bound;
    int result = 0;
};
probe_log plog;

// Logs before returning, so a probe that fails is still counted in bound.
int record_probe(pci_dev* dev, const pci_id_entry*)
{
    plog.bound.push_back(pci_name(dev));
    return plog.result;
}

class PciDriver : public ::testing::Test {
protected:
    topology t;
    host_ctx ctx;
    pci_bus* bus = nullptr;
    pci_dev* a = nullptr;  // 1111:0001, network controller
    pci_dev* b = nullptr;  // 2222:0002, serial bus controller

    void SetUp() override
    {
        // The log outlives each test, so names and a result left by the previous one are cleared
        // here.
        plog = {};
        ctx.root = t.root;
        // The low byte of the class value is the revision: 0x02000000 is looked up as class
        // 0x020000, and 0x0c033000 on the next line as 0x0c0330.
        t.function(t.root, PCI_DEVFN(1, 0), 0x1111, 0x0001, 0x02000000);
        t.function(t.root, PCI_DEVFN(2, 0), 0x2222, 0x0002, 0x0c033000);
        bus = make_root(&ctx);
        ASSERT_NE(bus, nullptr);
        // The functions must be in the topology before this scan, and the devices found are open
        // to driver binding only once added to the bus.
        pci_scan_child_bus(bus);
        pci_bus_add_devices(bus);
        a = pci_get_slot(bus, PCI_DEVFN(1, 0));
        b = pci_get_slot(bus, PCI_DEVFN(2, 0));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
    }
    // Gives back the two references pci_get_slot took before the bus goes away.
    void TearDown() override
    {
        pci_dev_put(a);
        pci_dev_put(b);
        remove_root(bus);
    }
};

TEST_F(PciDriver, AnIdTableEntryBindsTheDevicesItMatches)
{
    // The class mask of 0 leaves the class out of the match, and the empty entry ends the table.
    static const pci_id_entry ids[] = {{0x1111, 0x0001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 7, 0}, {}};
    pci_driver drv = {};
    drv.name = "table";
    drv.id_table = ids;
    drv.probe = record_probe;
    ASSERT_EQ(0, pci_register_driver(&drv));
    ASSERT_EQ(1u, plog.bound.size());
    EXPECT_EQ("0000:00:01.0", plog.bound[0]);
    EXPECT_EQ(&drv, a->driver);
    EXPECT_EQ(&drv, pci_dev_driver(a));
    EXPECT_EQ(nullptr, b->driver);
    // The result is the address of the matching entry in the table itself, so a probe can read its
    // driver data.
    EXPECT_EQ(&ids[0], pci_match_id(ids, a));
    EXPECT_EQ(nullptr, pci_match_id(ids, b));
    pci_unregister_driver(&drv);
    EXPECT_EQ(nullptr, a->driver);
}

TEST_F(PciDriver, AnOverrideBindsOnlyTheDriverItNames)
{
    // This table matches neither device, so "named" can get b through the override alone.
    static const pci_id_entry none[] = {{0x9999, 0x9999, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0, 0}, {}};
    // Matches b by its ids, but the final 1 marks the entry as usable only with an override.
    static const pci_id_entry only[] = {{0x2222, 0x0002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0, 1}, {}};
    b->driver_override = static_cast<char*>(kstrdup("named", GFP_KERNEL));
    pci_driver other = {};
    other.name = "other";
    other.id_table = only;
    other.probe = record_probe;
    pci_driver named = {};
    named.name = "named";
    named.id_table = none;
    named.probe = record_probe;
    ASSERT_EQ(0, pci_register_driver(&other));
    EXPECT_TRUE(plog.bound.empty()) << "the override names another driver";
    ASSERT_EQ(0, pci_register_driver(&named));
    ASSERT_EQ(1u, plog.bound.size());
    EXPECT_EQ(&named, b->driver);
    // Unbinds b, while "other" stays registered and can be picked up by the attach below.
    pci_unregister_driver(&named);
    // An override-only entry matches a device whose override names it.
    kfree(b->driver_override);
    b->driver_override = static_cast<char*>(kstrdup("other", GFP_KERNEL));
    // Accepts any result that is not negative, including "no driver matched"; the next check
    // decides whether b was bound.
    ASSERT_EQ(0, device_attach(&b->dev) >= 0 ? 0 : 1);
    EXPECT_EQ(&other, b->driver);
    pci_unregister_driver(&other);
    kfree(b->driver_override);
    // b outlives this test body, so it must not keep a pointer to freed text.
    b->driver_override = nullptr;
    // Without an override, the override-only entry is skipped.
    ASSERT_EQ(0, pci_register_driver(&other));
    EXPECT_EQ(nullptr, b->driver);
    pci_unregister_driver(&other);
}

TEST_F(PciDriver, DynamicIdsAreAddedAndRemovedByText)
{
    // Driver data 5 is the value a dynamic id must repeat: below, the text ending in 6 is refused
    // and the one ending in 5 accepted.
    static const pci_id_entry ids[] = {{0x1111, 0x0001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 5, 0}, {}};
    pci_driver drv = {};
    drv.name = "dyn";
    drv.id_table = ids;
    drv.probe = record_probe;
    ASSERT_EQ(0, pci_register_driver(&drv));
    EXPECT_EQ(1u, plog.bound.size());
    const char exists[] = "1111 0001";
    // The length leaves out the terminating NUL. A successful store returns this same count.
    EXPECT_EQ(-EEXIST, pci_new_id_store(&drv.driver, exists, sizeof exists - 1));
    // Vendor and device are the least an id needs.
    EXPECT_EQ(-EINVAL, pci_new_id_store(&drv.driver, "1111", 4));
    const char wrong_data[] = "2222 0002 ffffffff ffffffff 0 0 6";
    EXPECT_EQ(-EINVAL, pci_new_id_store(&drv.driver, wrong_data, sizeof wrong_data - 1));
    const char add[] = "2222 0002 ffffffff ffffffff 0 0 5";
    EXPECT_EQ(ssize_t(sizeof add - 1), pci_new_id_store(&drv.driver, add, sizeof add - 1));
    EXPECT_EQ(&drv, b->driver) << "unbound devices are tried at once";
    const char never[] = "3333 0003";
    // Only ids added at run time can be removed, and this one was never added.
    EXPECT_EQ(-ENODEV, pci_remove_id_store(&drv.driver, never, sizeof never - 1));
    const char remove[] = "2222 0002";
    EXPECT_EQ(ssize_t(sizeof remove - 1), pci_remove_id_store(&drv.driver, remove, sizeof remove - 1));
    EXPECT_EQ(&drv, b->driver) << "a device bound through the id stays bound";
    pci_unregister_driver(&drv);
}

TEST_F(PciDriver, ProbeResultsAndADriverWithoutProbe)
{
    static const pci_id_entry ids[] = {{0x1111, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0, 0}, {}};
    pci_driver drv = {};
    drv.name = "positive";
    drv.id_table = ids;
    drv.probe = record_probe;
    // A positive result is neither success nor an error code: the core warns but keeps the
    // binding.
    plog.result = 1;
    // Must exist before registration, since the probe and its warning happen inside
    // pci_register_driver.
    console_capture log;
    ASSERT_EQ(0, pci_register_driver(&drv));
    EXPECT_EQ(&drv, a->driver);
    EXPECT_TRUE(log.has("Driver probe function unexpectedly returned 1")) << log_text;
    pci_unregister_driver(&drv);

    // A failed probe leaves the device unbound, yet registering the driver still returns 0.
    plog.result = -ENODEV;
    ASSERT_EQ(0, pci_register_driver(&drv));
    EXPECT_EQ(nullptr, a->driver);
    pci_unregister_driver(&drv);

    pci_driver bare = {};
    bare.name = "bare";
    bare.id_table = ids;
    ASSERT_EQ(0, pci_register_driver(&bare));
    EXPECT_EQ(&bare.driver, a->dev.driver) << "bound by the bus match alone";
    pci_unregister_driver(&bare);
}

TEST_F(PciDriver, LookupsByIdsAndClassTakeReferences)
{
    pci_dev* d = pci_get_device(0x2222, PCI_ANY_ID, nullptr);
    EXPECT_EQ(b, d);
    // Passing d hands its reference over, so no put follows even though the result is null.
    EXPECT_EQ(nullptr, pci_get_device(0x2222, PCI_ANY_ID, d)) << "the reference on `from` is dropped";
    d = pci_get_class(0x020000, nullptr);
    EXPECT_EQ(a, d);
    pci_dev_put(d);
    // Compares only the top byte of the class, 0x0c out of 0x0c0330.
    d = pci_get_base_class(0x0c, nullptr);
    EXPECT_EQ(b, d);
    pci_dev_put(d);
    // The first entry matches nothing; the second ignores all ids and compares the full 24-bit
    // class with b's, so one match anywhere in the table is enough.
    static const pci_id_entry present[] = {{0x9999, 1, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0, 0},
                                            {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x0c0330, 0xffffff, 0, 0},
                                            {}};
    EXPECT_TRUE(pci_dev_present(present));
    static const pci_id_entry absent[] = {{0x9999, 1, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0, 0}, {}};
    EXPECT_FALSE(pci_dev_present(absent));
    unsigned n = 0;
    // Each call drops the reference on the device passed in, and the final null leaves none held.
    // A break out of this loop would have to put d.
    for (d = nullptr; (d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d));)
        n++;
    EXPECT_EQ(2u, n);
}

}  // namespace
