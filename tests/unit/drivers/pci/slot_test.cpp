// Physical slots on the model: unique names, the slot attributes, the
// functions linked to their slot, and a hot-plug driver's claim.
#include "pci_support.h"

#include "lib/sysfs_text.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/pci_regs.h>

#include "pci.h"

using namespace orvek;
using namespace pci_test;

namespace {

// Two functions in slot 2 of bus 0 and one in slot 4, a bridge at 00:01.0.
class PciSlot : public assigned_bus_test {
protected:
    // Holds one entry per successful create call, not per distinct slot: a slot handed out twice
    // is listed twice, so TearDown drops as many references as were taken.
    std::vector<pci_slot*> made;
    void SetUp() override
    {
        assigned_bus_test::SetUp();
        t.bridge(t.root, PCI_DEVFN(1, 0));
        t.function(t.root, PCI_DEVFN(2, 0), 0x8086, 0x100e, 0x02000000, 0x80);
        t.function(t.root, PCI_DEVFN(2, 1), 0x8086, 0x100e, 0x02000000);
        t.function(t.root, PCI_DEVFN(4, 0), 0x10ec, 0x8139, 0x02000000);
        scan();
    }
    void TearDown() override
    {
        // Slots go newest first, and before the base fixture's own teardown runs.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            pci_destroy_slot(*it);
        assigned_bus_test::TearDown();
    }
    pci_slot* create(pci_bus* b, int nr, const char* name, hotplug_slot* hp = nullptr)
    {
        pci_slot* s = pci_create_slot(b, nr, name, hp);
        // A refused create returns an error pointer, which must stay off the list because TearDown
        // passes every entry to pci_destroy_slot.
        if (!IS_ERR(s))
            made.push_back(s);
        return s;
    }
};

TEST_F(PciSlot, NamesTakenGetTheFirstFreeNumberedForm)
{
    pci_bus* b1 = dev(0, PCI_DEVFN(1, 0))->subordinate;
    ASSERT_NE(nullptr, b1);
    pci_slot* first = create(bus, 2, "1");
    ASSERT_FALSE(IS_ERR(first));
    EXPECT_STREQ("1", pci_slot_name(first));
    // The other bus shows that names are unique across buses: "1" is taken on bus 0, so this slot
    // becomes "1-1".
    pci_slot* other_bus = create(b1, 0, "1");
    ASSERT_FALSE(IS_ERR(other_bus));
    EXPECT_STREQ("1-1", pci_slot_name(other_bus));
    const char* want[] = {"1-2", "1-3", "1-4", "1-5", "1-6", "1-7", "1-8", "1-9", "1-10"};
    for (int i = 0; i < 9; i++) {
        // Numbers run from 10 to 18, so each pass makes a new slot instead of finding an old one,
        // and only the name collides.
        pci_slot* s = create(bus, 10 + i, "1");
        ASSERT_FALSE(IS_ERR(s));
        EXPECT_STREQ(want[i], pci_slot_name(s));
    }
    EXPECT_TRUE(sysfs_text::exists("/sys/bus/pci/slots/1-10/address"));
    // The address is in hex: the last pass, i = 8, made slot 18, which reads as 12 and bears the
    // name "1-10".
    EXPECT_EQ("0000:00:12\n", sysfs_text::read("/sys/bus/pci/slots/1-10/address"));
    EXPECT_EQ("0000:01:00\n", sysfs_text::read("/sys/bus/pci/slots/1-1/address"));
}

TEST_F(PciSlot, TheFunctionsOfASlotAreLinkedToItUntilItGoes)
{
    pci_slot* s = create(bus, 2, "slot2");
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_EQ(s, dev(0, PCI_DEVFN(2, 0))->slot);
    EXPECT_EQ(s, dev(0, PCI_DEVFN(2, 1))->slot);
    EXPECT_EQ(nullptr, dev(0, PCI_DEVFN(4, 0))->slot);
    EXPECT_EQ("0000:00:02\n", sysfs_text::read("/sys/bus/pci/slots/slot2/address"));
    EXPECT_EQ(std::string(pci_speed_string(bus->max_bus_speed)) + "\n",
              sysfs_text::read("/sys/bus/pci/slots/slot2/max_bus_speed"));
    EXPECT_EQ(std::string(pci_speed_string(bus->cur_bus_speed)) + "\n",
              sysfs_text::read("/sys/bus/pci/slots/slot2/cur_bus_speed"));
    // A function found later in that slot is linked as it is set up.
    t.function(t.root, PCI_DEVFN(2, 2), 0x8086, 0x100e, 0x02000000);
    // The rescan runs under the rescan/remove lock, which the caller has to take.
    pci_lock_rescan_remove();
    pci_rescan_bus(bus);
    pci_unlock_rescan_remove();
    ASSERT_NE(nullptr, dev(0, PCI_DEVFN(2, 2)));
    EXPECT_EQ(s, dev(0, PCI_DEVFN(2, 2))->slot);
    // The same number again is the same slot, with one more reference.
    pci_slot* again = create(bus, 2, "other");
    EXPECT_EQ(s, again);
    EXPECT_STREQ("slot2", pci_slot_name(again)) << "renamed only for a hot-plug driver";
    // This drops only the second reference. The list held s twice, so one entry is popped to keep
    // TearDown from dropping it again.
    pci_destroy_slot(again);
    made.pop_back();
    EXPECT_EQ(s, dev(0, PCI_DEVFN(2, 0))->slot);
    // The last reference goes here, which unlinks the functions and removes the sysfs directory.
    pci_destroy_slot(s);
    made.clear();
    EXPECT_EQ(nullptr, dev(0, PCI_DEVFN(2, 0))->slot);
    EXPECT_FALSE(sysfs_text::exists("/sys/bus/pci/slots/slot2"));
}

TEST_F(PciSlot, APlaceholderHasNoNumberAndAClaimedSlotRefusesASecondDriver)
{
    pci_slot* ph = create(bus, -1, "ph");
    ASSERT_FALSE(IS_ERR(ph));
    // The -1 passed in reads back as 0xff, and the address then stops at the bus, with no device
    // part.
    EXPECT_EQ(0xff, ph->number);
    EXPECT_EQ("0000:00\n", sysfs_text::read("/sys/bus/pci/slots/ph/address"));
    EXPECT_EQ(nullptr, dev(0, PCI_DEVFN(2, 0))->slot);
    // A second placeholder is a slot of its own.
    pci_slot* ph2 = create(bus, -1, "ph");
    ASSERT_FALSE(IS_ERR(ph2));
    EXPECT_NE(ph, ph2);
    EXPECT_STREQ("ph-1", pci_slot_name(ph2));

    auto* hp = reinterpret_cast<hotplug_slot*>(&made);  // any record
    pci_slot* s = create(bus, 4, "4");
    ASSERT_FALSE(IS_ERR(s));
    pci_slot* claimed = create(bus, 4, "hp4", hp);
    ASSERT_EQ(s, claimed);
    EXPECT_STREQ("hp4", pci_slot_name(s)) << "a hot-plug driver's name";
    // The claim is set by hand; with it in place the next request that brings a driver gets
    // -EBUSY.
    s->hotplug = hp;
    EXPECT_EQ(ERR_PTR<pci_slot>(-EBUSY), pci_create_slot(bus, 4, "again", hp));
    // The claim is cleared before TearDown destroys the slot, since hp points at the fixture's
    // list and not at a real hotplug_slot.
    s->hotplug = nullptr;
}

}  // namespace
