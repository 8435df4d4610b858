// The configuration-register calls (198, 199) on the model from a user
// buffer: widths, privilege, missing devices and the all-ones answer, and a
// write read back.
#include <cstring>

#include "pci_support.h"

#include "user_bus.h"
#include "support/as_caller.h"

#include <orvek/capability_abi.h>
#include <orvek/errno.h>
#include <orvek/pci_regs.h>
#include <orvek/syscalls.h>

using namespace orvek;
using namespace pci_test;
using test_support::as_caller;

namespace {

// A function at 00:02.0 behind the root bus, the user's page at BASE.
class PciConfigCalls : public user_bus_test {
protected:
    void SetUp() override
    {
        // The base fixture comes first because add() builds on the bus it sets up. A fatal failure
        // inside it only returns from that call, so it is tested here before f is filled.
        user_bus_test::SetUp();
        if (!HasFatalFailure())
            f = add(PCI_DEVFN(2, 0), 0x10ec, 0x8139, 0x02000020);
    }
};

TEST_F(PciConfigCalls, ReadsTheRegisterInTheWidthAsked)
{
    // The expected values are slices of what SetUp gave to add(). Vendor 0x10ec is the low half
    // and device 0x8139 the high half of 0x813910ec, and 0x02000020 ends in revision 0x20 and
    // begins with class 0x0200.
    struct {
        unsigned long off, len;
        u32 value;
    } cases[] = {
        {PCI_VENDOR_ID, 2, 0x10ec}, {PCI_DEVICE_ID, 2, 0x8139}, {PCI_VENDOR_ID, 4, 0x813910ec},
        {PCI_CLASS_REVISION, 1, 0x20}, {PCI_CLASS_DEVICE, 2, 0x0200},
    };
    for (const auto& c : cases) {
        put(BASE, std::string(4, '\x55'));
        ASSERT_EQ(0, ksys_pciconfig_read(0, PCI_DEVFN(2, 0), c.off, c.len, uptr(BASE))) << c.off;
        EXPECT_EQ(c.value, word_at(BASE, c.len)) << c.off;
        // Nothing past the width is touched.
        EXPECT_EQ(std::string(4 - c.len, '\x55'), get(BASE + c.len, 4 - c.len));
    }
}

TEST_F(PciConfigCalls, FailuresAnswerAllOnesOfTheWidthExceptForABadLength)
{
    // The capability is granted so that the errors below come from the device lookup, the length
    // or the buffer and not from the privilege check.
    as_caller admin(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, test_support::CAP(CAP_SYS_ADMIN));
    struct {
        unsigned long devfn, len;
        long result;
        // The buffer starts as 0x55 bytes, so this shows how many became ones. For the absent 9.0,
        // length 3 still gives -ENODEV, so the missing device outranks the bad length, but no ones
        // are stored for it.
        std::string stored;
    } cases[] = {
        {PCI_DEVFN(9, 0), 2, -ENODEV, "\xff\xff\x55\x55"},
        {PCI_DEVFN(9, 0), 1, -ENODEV, "\xff\x55\x55\x55"},
        {PCI_DEVFN(9, 0), 4, -ENODEV, "\xff\xff\xff\xff"},
        {PCI_DEVFN(9, 0), 3, -ENODEV, "\x55\x55\x55\x55"},
        {PCI_DEVFN(2, 0), 3, -EINVAL, "\x55\x55\x55\x55"},
        {PCI_DEVFN(2, 0), 8, -EINVAL, "\x55\x55\x55\x55"},
    };
    for (const auto& c : cases) {
        put(BASE, std::string(4, '\x55'));
        EXPECT_EQ(c.result, ksys_pciconfig_read(0, c.devfn, 0, c.len, uptr(BASE))) << c.devfn << "/" << c.len;
        EXPECT_EQ(c.stored, get(BASE, 4)) << c.devfn << "/" << c.len;
    }
    // A 4-byte answer at END - 2 has two bytes past the end of the user's memory, so the store
    // faults although the device exists.
    EXPECT_EQ(-EFAULT, ksys_pciconfig_read(0, PCI_DEVFN(2, 0), 0, 4, uptr(END - 2)));
    EXPECT_EQ(-ENODEV, ksys_pciconfig_read(7, PCI_DEVFN(2, 0), 0, 4, uptr(BASE))) << "no bus 7";
}

TEST_F(PciConfigCalls, OnlyAnAdministratorReadsOrWrites)
{
    as_caller plain(kuid_t(1000), kgid_t(1000), 0);
    put(BASE, std::string(4, '\x55'));
    EXPECT_EQ(-EPERM, ksys_pciconfig_read(0, PCI_DEVFN(2, 0), 0, 2, uptr(BASE)));
    // The refusal still answers in ones of the width asked: two bytes change and the other two
    // keep the filler.
    EXPECT_EQ("\xff\xff\x55\x55", get(BASE, 4));
    u32 before = host_pci_get(f, PCI_INTERRUPT_LINE, 1);
    put(BASE, "\x2a");
    EXPECT_EQ(-EPERM, ksys_pciconfig_write(0, PCI_DEVFN(2, 0), PCI_INTERRUPT_LINE, 1, uptr(BASE)));
    EXPECT_EQ(before, host_pci_get(f, PCI_INTERRUPT_LINE, 1));
}

TEST_F(PciConfigCalls, AWriteReadsBack)
{
    put(BASE, "\x2a");
    ASSERT_EQ(0, ksys_pciconfig_write(0, PCI_DEVFN(2, 0), PCI_INTERRUPT_LINE, 1, uptr(BASE)));
    EXPECT_EQ(0x2au, host_pci_get(f, PCI_INTERRUPT_LINE, 1));
    // The buffer still holds the 0x2a just written, so it is cleared or the read could appear to
    // work without storing anything.
    put(BASE, std::string(4, '\0'));
    ASSERT_EQ(0, ksys_pciconfig_read(0, PCI_DEVFN(2, 0), PCI_INTERRUPT_LINE, 1, uptr(BASE)));
    EXPECT_EQ(0x2au, word_at(BASE, 1));
    EXPECT_EQ(-EINVAL, ksys_pciconfig_write(0, PCI_DEVFN(2, 0), PCI_INTERRUPT_LINE, 3, uptr(BASE)));
    EXPECT_EQ(-ENODEV, ksys_pciconfig_write(0, PCI_DEVFN(9, 0), PCI_INTERRUPT_LINE, 1, uptr(BASE)));
    EXPECT_EQ(-EFAULT, ksys_pciconfig_write(0, PCI_DEVFN(2, 0), PCI_INTERRUPT_LINE, 4, uptr(END - 1)));
    // The three refused writes, for length, device and buffer, must have left the register alone.
    EXPECT_EQ(0x2au, host_pci_get(f, PCI_INTERRUPT_LINE, 1));
}

}  // namespace
