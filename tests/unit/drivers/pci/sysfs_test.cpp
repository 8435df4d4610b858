// The sysfs view of PCI functions and buses read and written by path as a
// user would: the identification and state attributes, which groups each
// kind of function shows, "config" as root and as an unprivileged opener,
// and the control files.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "bin_file.h"
#include "pci_support.h"

#include "lib/sysfs_text.h"
#include "support/as_caller.h"

#include <orvek/capability_abi.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/mm_types.h>
#include <orvek/page_layout.h>
#include <orvek/ioport.h>
#include <orvek/kernfs.h>
#include <orvek/panic.h>
#include <orvek/pci_regs.h>

#include "pci.h"

using namespace orvek;
using namespace pci_test;
using test_support::as_caller;
using test_support::CAP;

namespace {

const std::string NIC = "/sys/bus/pci/devices/0000:00:02.0/";
const std::string PORT = "/sys/bus/pci/devices/0000:00:01.0/";
const std::string VGA = "/sys/bus/pci/devices/0000:00:03.0/";

// Root port 00:01.0 (PCI Express, with bus 1 behind it), a network function
// at 00:02.0 with a memory and an I/O BAR and its subsystem IDs, and a VGA
// function at 00:03.0.
class PciSysfs : public assigned_bus_test {
protected:
    // These are the model's side of the functions. Tests look up the kernel's pci_dev with dev()
    // and compare it or its files with these.
    host_pci_function* port = nullptr;
    host_pci_function* nic = nullptr;
    host_pci_function* vga = nullptr;

    void SetUp() override
    {
        // The base fixture supplies the topology, so it runs first, and scan() runs last because
        // it finds just the functions present at that moment. A function added later by a test
        // needs its own rescan.
        assigned_bus_test::SetUp();
        port = t.bridge(t.root, PCI_DEVFN(1, 0));
        host_pci_set_bridge_windows(port, HOST_PCI_WIN_32, HOST_PCI_WIN_NONE);
        host_pci_add_pcie_cap(port, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
        nic = t.function(t.root, PCI_DEVFN(2, 0), 0x8086, 0x100e, 0x02000003);
        host_pci_set_bar(nic, 0, 128 * KB, 0);
        host_pci_set_bar(nic, 1, 64, PCI_BASE_ADDRESS_SPACE_IO);
        host_pci_set_bar(nic, 2, 1024 * KB, PCI_BASE_ADDRESS_MEM_PREFETCH);
        // One dword fills both subsystem IDs: the low half, 0x3344, is the vendor and the high
        // half, 0x1122, the device.
        host_pci_put(nic, PCI_SUBSYSTEM_VENDOR_ID, 4, 0x11223344);
        host_pci_put(nic, PCI_INTERRUPT_LINE, 1, 0);
        // The write mask opens all eight bits of the interrupt line, so a value written through
        // "config" can be read back from the model.
        nic->wmask[PCI_INTERRUPT_LINE] = 0xff;
        vga = t.function(t.root, PCI_DEVFN(3, 0), 0x1234, 0x1111, 0x03000002);
        scan();
    }
};

TEST_F(PciSysfs, TheIdentificationAndStateAttributesReadAsTheFunctionIs)
{
    // The texts follow from the values in SetUp. Class and revision 0x02000003 split into
    // "0x020000" and "0x03", and the same class appears in the modalias as bc02sc00i00. "enable"
    // and "power_state" show a function that nobody has enabled yet.
    struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"vendor", "0x8086\n"},
        {"device", "0x100e\n"},
        {"subsystem_vendor", "0x3344\n"},
        {"subsystem_device", "0x1122\n"},
        {"revision", "0x03\n"},
        {"class", "0x020000\n"},
        {"modalias", "pci:v00008086d0000100Esv00003344sd00001122bc02sc00i00\n"},
        {"local_cpus", "1\n"},
        {"local_cpulist", "0\n"},
        {"dma_mask_bits", "32\n"},
        {"consistent_dma_mask_bits", "32\n"},
        {"enable", "0\n"},
        {"power_state", "unknown\n"},
        {"broken_parity_status", "0\n"},
        {"msi_bus", "1\n"},
        {"driver_override", "(null)\n"},
        {"ari_enabled", "0\n"},
        {"devspec", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, sysfs_text::read(NIC + c.name)) << c.name;
    // The interrupt number is taken from the pci_dev because it is assigned by the kernel and not
    // fixed by this fixture.
    EXPECT_EQ(std::to_string(dev(0, PCI_DEVFN(2, 0))->irq) + "\n", sysfs_text::read(NIC + "irq"));
}

TEST_F(PciSysfs, ResourceListsTheBarsAndTheRomOrABridgesWindowsToo)
{
    pci_dev* d = dev(0, PCI_DEVFN(2, 0));
    std::string text = sysfs_text::read(NIC + "resource");
    // Six BARs and the ROM give seven lines. The bridge below has four more for its windows, hence
    // eleven.
    EXPECT_EQ(7, std::count(text.begin(), text.end(), '\n'));
    char line[80];
    for (int bar : {0, 1}) {
        // A formatted line has 57 characters: three numbers of 18 ("0x" and 16 digits), two spaces
        // and the newline. The check of the last line relies on that length when it cuts the tail
        // off the text.
        std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)d->resource[bar].start,
                      (unsigned long long)d->resource[bar].end, (unsigned long long)d->resource[bar].flags);
        EXPECT_NE(std::string::npos, text.find(line)) << text;
    }
    // The BAR's address is chosen at assignment, so just its top hex digit is checked: it must lie
    // between 0x80000000 and 0x8fffffff.
    EXPECT_EQ(0x80000000u, d->resource[0].start & 0xf0000000u);
    // No ROM: the last line is empty.
    EXPECT_EQ("0x0000000000000000 0x0000000000000000 0x0000000000000000\n", text.substr(text.size() - 57));
    std::string bridge = sysfs_text::read(PORT + "resource");
    EXPECT_EQ(11, std::count(bridge.begin(), bridge.end(), '\n'));
}

TEST_F(PciSysfs, EachKindOfFunctionShowsItsOwnGroups)
{
    // Each group is tried on a function that has it and, for boot_vga, the bus numbers and the
    // link attributes, on the NIC that lacks it. A group shown everywhere would therefore fail as
    // surely as one never shown.
    struct {
        std::string path;
        bool shown;
    } cases[] = {
        {VGA + "boot_vga", true},
        {NIC + "boot_vga", false},
        {PORT + "secondary_bus_number", true},
        {PORT + "subordinate_bus_number", true},
        {PORT + "reset_subordinate", true},
        {NIC + "secondary_bus_number", false},
        {PORT + "current_link_speed", true},
        {PORT + "max_link_width", true},
        {NIC + "current_link_speed", false},
        {NIC + "remove", true},
        {NIC + "rescan", true},
        {NIC + "config", true},
        // No reset method on a conventional function without PM or FLR.
        {NIC + "reset", false},
        {NIC + "reset_method", false},
        {"/sys/bus/pci/rescan", true},
        {"/sys/class/pci_bus/0000:00/rescan", true},
        {"/sys/class/pci_bus/0000:00/cpuaffinity", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.shown, sysfs_text::exists(c.path)) << c.path;
    EXPECT_EQ(0644, sysfs_path_mode((NIC + "config").c_str()));
    EXPECT_EQ(0220, sysfs_path_mode((NIC + "remove").c_str()));
    // Both numbers are 1 because the port leads to bus 1 and no further bridge lies behind it.
    EXPECT_EQ("1\n", sysfs_text::read(PORT + "secondary_bus_number"));
    EXPECT_EQ("1\n", sysfs_text::read(PORT + "subordinate_bus_number"));
    EXPECT_EQ("0\n", sysfs_text::read(VGA + "boot_vga"));
    // The same CPU set is printed in two forms: as a mask, CPU 0 is bit 0 and reads "1", while as
    // a list it reads "0".
    EXPECT_EQ("1\n", sysfs_text::read("/sys/class/pci_bus/0000:00/cpuaffinity"));
    EXPECT_EQ("0\n", sysfs_text::read("/sys/class/pci_bus/0000:00/cpulistaffinity"));
}

TEST_F(PciSysfs, ConfigReadsTheHeaderToAnyoneAndAllOfItToRoot)
{
    pci_dev* d = dev(0, PCI_DEVFN(2, 0));
    // The expected bytes are read from the model one at a time, so the comparison does not depend
    // on how the file groups its accesses.
    std::vector<u8> space(256);
    for (unsigned i = 0; i < 256; i++)
        space[i] = u8(host_pci_get(nic, i, 1));
    // The privileged credentials are taken before as_caller switches the caller. The loop then
    // runs unprivileged throughout, and what a row may read follows from the opener handed to
    // bin_file.
    const cred* root = current_cred();
    as_caller nobody(kuid_t(65534), kgid_t(65534), 0);
    // A read is cut at the opener's limit, 256 bytes for root and 64 for the other. Root asking
    // for 300 gets 256, and the unprivileged opener at 60 asking for 64 gets 64 - 60 = 4. Starting
    // at the limit gives 0, not an error. The reads at 1 and 2 cover unaligned starts.
    struct {
        const cred* opener;
        loff_t pos;
        size_t count;
        ssize_t got;
    } cases[] = {
        {root, 0, 256, 256}, {root, 0, 300, 256}, {root, 256, 4, 0},  {root, 1, 3, 3},
        {root, 2, 7, 7},     {nobody.c, 0, 256, 64}, {nobody.c, 60, 64, 4}, {nobody.c, 64, 4, 0},
    };
    for (const auto& c : cases) {
        bin_file config(d, "config", c.opener);
        ASSERT_NE(nullptr, config.kn);
        u8 buf[512];
        // The filler keeps a byte that the read counted but did not store from matching by way of
        // leftover stack contents.
        std::memset(buf, 0xa5, sizeof buf);
        ssize_t n = config.read(buf, c.count, c.pos);
        ASSERT_EQ(c.got, n) << "at " << c.pos << " for " << c.count;
        for (ssize_t i = 0; i < n; i++)
            EXPECT_EQ(space[size_t(c.pos + i)], buf[i]) << "byte " << c.pos + i;
    }
}

TEST_F(PciSysfs, LspciDecodesTheConfigDumpsOfRootAndOfAnyoneAlike)
{
    pci_dev* d = dev(0, PCI_DEVFN(2, 0));
    u8 full[256], header[256];
    {
        bin_file config(d, "config", current_cred());
        ASSERT_EQ(256, config.read(full, 256, 0));
    }
    {
        // The inner scope ends the switch of caller, so the decoding below runs with the original
        // credentials again.
        as_caller nobody(kuid_t(65534), kgid_t(65534), 0);
        bin_file config(d, "config", nobody.c);
        ASSERT_EQ(64, config.read(header, 256, 0));
    }
    std::string root = lspci_decode(full, 256);
    std::string anyone = lspci_decode(header, 64);
    for (const char* want : {"00:02.0 ", "[0200]", "[8086:100e]", "(rev 03)"})
        EXPECT_NE(std::string::npos, root.find(want)) << want << " in " << root;
    // The address, class, IDs and revision are all in the first 64 bytes or known from outside, so
    // the short dump must decode to the same text as the full one.
    EXPECT_EQ(root, anyone);
}

TEST_F(PciSysfs, ConfigWritesGoToTheFunctionLittleEndianAndStopAtItsEnd)
{
    pci_dev* d = dev(0, PCI_DEVFN(2, 0));
    bin_file config(d, "config", current_cred());
    const u8 line[] = {0x5a};
    EXPECT_EQ(1, config.write(line, 1, PCI_INTERRUPT_LINE));
    EXPECT_EQ(0x5au, host_pci_get(nic, PCI_INTERRUPT_LINE, 1));
    // Command register as one word in configuration-space order.
    u16 cmd = u16(host_pci_get(nic, PCI_COMMAND, 2) | PCI_COMMAND_MEMORY);
    // The low byte is placed first by hand, so 0x0002 goes out as 02 00 whatever the host's byte
    // order is.
    const u8 word[] = {u8(cmd), u8(cmd >> 8)};
    EXPECT_EQ(2, config.write(word, 2, PCI_COMMAND));
    EXPECT_EQ(cmd, host_pci_get(nic, PCI_COMMAND, 2));
    // Past the end the file refuses before the function is reached.
    unsigned writes = nic->writes;
    // Offset 256 is the first one past the space. The model's write counter shows that the refusal
    // happened before any access, which the return value alone would not.
    EXPECT_EQ(-EFBIG, config.write(word, 2, 256));
    EXPECT_EQ(writes, nic->writes);
}

TEST_F(PciSysfs, AWriteToKernelExclusiveConfigWarnsOnceAndTaints)
{
    pci_dev* d = dev(0, PCI_DEVFN(2, 0));
    // The markers of once-only messages are cleared first. Without this, an earlier test in the
    // same process that had raised the warning would keep it from appearing here.
    std::memset(__start_data_once, 0, size_t(__stop_data_once - __start_data_once));
    // The strictness setting is global, so its old value is kept and put back at the end for the
    // tests that follow.
    int strict = strict_iomem_checks;
    strict_iomem_checks = 1;
    // The claim covers 0x40 to 0x47. A 4-byte write at 0x44 falls inside it, and one at 0x48
    // begins at the first byte outside.
    resource* r = __request_region(&d->driver_exclusive_resource, 0x40, 8, "test driver", int(IORESOURCE_EXCLUSIVE));
    ASSERT_NE(nullptr, r);
    bin_file config(d, "config", current_cred());
    const u8 bytes[4] = {};
    const std::string warning = "Unexpected write to kernel-exclusive config offset 44";
    {
        console_capture log;
        EXPECT_EQ(4, config.write(bytes, 4, 0x44));
        EXPECT_EQ(4, config.write(bytes, 4, 0x44));
        // Searching from the front and from the back must find the same position, which means that
        // the text occurs exactly once after two writes. Both writes still return 4: the warning
        // does not block them.
        size_t at = log_text.find(warning);
        EXPECT_NE(std::string::npos, at) << log_text;
        EXPECT_EQ(at, log_text.rfind(warning)) << "warned twice: " << log_text;
    }
    EXPECT_TRUE(test_taint(TAINT_USER));
    {
        console_capture log;
        EXPECT_EQ(4, config.write(bytes, 4, 0x48));
        EXPECT_EQ(std::string::npos, log_text.find("kernel-exclusive")) << "outside the claimed range";
    }
    __release_region(&d->driver_exclusive_resource, 0x40, 8);
    strict_iomem_checks = strict;
}

TEST_F(PciSysfs, EnableCountsAndRefusesWhatItCannotDo)
{
    pci_dev* d = dev(0, PCI_DEVFN(2, 0));
    // The function starts disabled, so there is no enable to take back and the answer is -EIO.
    // Text that is not a number is told apart by -EINVAL.
    EXPECT_EQ(-EIO, sysfs_text::write(NIC + "enable", "0"));
    EXPECT_EQ(-EINVAL, sysfs_text::write(NIC + "enable", "on"));
    {
        // This caller keeps the root user ID but has no capabilities, so the refusal shows that
        // the capability decides and not the ID.
        as_caller plain(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
        EXPECT_EQ(-EPERM, sysfs_text::write(NIC + "enable", "1"));
    }
    // The count returned includes the newline, so a shell's echo sees its whole write accepted.
    // Enabling also brings the power state from "unknown" to "D0".
    EXPECT_EQ(2, sysfs_text::write(NIC + "enable", "1\n"));
    EXPECT_EQ("1\n", sysfs_text::read(NIC + "enable"));
    EXPECT_EQ("D0\n", sysfs_text::read(NIC + "power_state"));
    EXPECT_TRUE(pci_is_enabled(d));
    EXPECT_EQ(1, sysfs_text::write(NIC + "enable", "0"));
    EXPECT_FALSE(pci_is_enabled(d));
}

TEST_F(PciSysfs, ResetTakesOnlyTheNumberOne)
{
    // A PCI Express function with FLR below the port.
    host_pci_function* f = t.function(port->secondary, PCI_DEVFN(0, 0), 0x1af4, 0x1041, 0x01080000);
    host_pci_add_pcie_cap(f, PCI_EXP_TYPE_ENDPOINT, PCI_EXP_DEVCAP_FLR, false, 0);
    host_pci_snapshot_reset_state(f);
    // scan() ran before this function was added, so a rescan is needed to create its pci_dev and
    // its files. The rescan must run under the rescan and remove lock.
    pci_lock_rescan_remove();
    pci_rescan_bus(bus);
    pci_unlock_rescan_remove();
    // The address has bus 01 because the function was put on the port's secondary bus.
    const std::string ep = "/sys/bus/pci/devices/0000:01:00.0/";
    ASSERT_TRUE(sysfs_text::exists(ep + "reset"));
    EXPECT_EQ(0200, sysfs_path_mode((ep + "reset").c_str()));
    unsigned before = f->resets;
    // "2", "0" and "-1" are numbers and are still refused, so parsing alone is not enough. The
    // reset counter confirms that no attempt reached the function.
    for (const char* text : {"2", "0", "yes", "-1"})
        EXPECT_EQ(-EINVAL, sysfs_text::write(ep + "reset", text)) << text;
    EXPECT_EQ(before, f->resets);
    EXPECT_EQ(1, sysfs_text::write(ep + "reset", "1"));
    EXPECT_EQ(before + 1, f->resets);
}

TEST_F(PciSysfs, TheFlagFilesParseNumbersAndLog)
{
    pci_dev* d = dev(0, PCI_DEVFN(2, 0));
    // Hexadecimal is accepted and the stored state is a flag: 0x10 reads back as "1". The result,
    // 4, is the length of the text and not the value.
    EXPECT_EQ(4, sysfs_text::write(NIC + "broken_parity_status", "0x10"));
    EXPECT_EQ("1\n", sysfs_text::read(NIC + "broken_parity_status"));
    EXPECT_EQ(-EINVAL, sysfs_text::write(NIC + "broken_parity_status", "maybe"));
    EXPECT_EQ(1, sysfs_text::write(NIC + "broken_parity_status", "0"));
    EXPECT_FALSE(d->broken_parity_status);
    {
        console_capture log;
        // On a function without a bus behind it the write sets no_msi on the device. On the port
        // it sets a flag on the subordinate bus instead, and the two log lines differ accordingly.
        EXPECT_EQ(1, sysfs_text::write(NIC + "msi_bus", "0"));
        EXPECT_NE(std::string::npos, log_text.find("MSI/MSI-X disallowed for future drivers\n")) << log_text;
        EXPECT_EQ("0\n", sysfs_text::read(NIC + "msi_bus"));
        EXPECT_EQ(1, sysfs_text::write(PORT + "msi_bus", "0"));
        EXPECT_NE(std::string::npos,
                  log_text.find("MSI/MSI-X disallowed for future drivers of devices on this bus\n"))
            << log_text;
    }
    EXPECT_TRUE(d->no_msi);
    EXPECT_TRUE(dev(0, PCI_DEVFN(1, 0))->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI);
    EXPECT_EQ("0\n", sysfs_text::read(PORT + "msi_bus"));
    EXPECT_EQ(1, sysfs_text::write(PORT + "msi_bus", "1"));
    EXPECT_EQ("1\n", sysfs_text::read(PORT + "msi_bus"));
    {
        // Root's ID without capabilities is refused here too, both for the flag on the function
        // and for the reset through the port.
        as_caller plain(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
        EXPECT_EQ(-EPERM, sysfs_text::write(NIC + "msi_bus", "1"));
        EXPECT_EQ(-EPERM, sysfs_text::write(PORT + "reset_subordinate", "1"));
    }
}

TEST_F(PciSysfs, DriverOverrideKeepsTheFirstLineAndClears)
{
    // The rows run in order and build on each other. "vfio\nmore" is accepted whole, 9 bytes, but
    // shown as "vfio"; a lone newline clears the override to "(null)"; and the last two rows must
    // still show "rtl8139" from the row before them.
    struct {
        std::string text;
        ssize_t result;
        const char* shown;
    } cases[] = {
        {"e1000\n", 6, "e1000\n"},
        {"vfio\nmore", 9, "vfio\n"},
        {"\n", 1, "(null)\n"},
        {"rtl8139", 7, "rtl8139\n"},
        // An empty write never reaches the attribute.
        {"", 0, "rtl8139\n"},
        {std::string(4095, 'x'), -EINVAL, "rtl8139\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, sysfs_text::write(NIC + "driver_override", c.text)) << c.text;
        EXPECT_EQ(c.shown, sysfs_text::read(NIC + "driver_override")) << c.text;
    }
}

TEST_F(PciSysfs, RemoveTakesTheFunctionAwayAndARescanBringsItBack)
{
    EXPECT_EQ(-EINVAL, sysfs_text::write(NIC + "remove", "x"));
    // Zero is a valid number, so the write succeeds, but the function stays. Only the nonzero
    // write below removes it.
    EXPECT_EQ(1, sysfs_text::write(NIC + "remove", "0"));
    ASSERT_NE(nullptr, dev(0, PCI_DEVFN(2, 0)));
    EXPECT_EQ(1, sysfs_text::write(NIC + "remove", "1"));
    EXPECT_EQ(nullptr, dev(0, PCI_DEVFN(2, 0)));
    EXPECT_FALSE(sysfs_text::exists(NIC + "vendor"));
    EXPECT_EQ(-EINVAL, sysfs_text::write("/sys/bus/pci/rescan", "now"));
    // Removal dropped the kernel's device and its files while the model stayed in the topology, so
    // a rescan finds the function again at the same address.
    EXPECT_EQ(1, sysfs_text::write("/sys/bus/pci/rescan", "1"));
    ASSERT_NE(nullptr, dev(0, PCI_DEVFN(2, 0)));
    EXPECT_EQ("0x100e\n", sysfs_text::read(NIC + "device"));
    // Once more, through the bus device's file.
    EXPECT_EQ(1, sysfs_text::write(NIC + "remove", "1"));
    EXPECT_EQ(1, sysfs_text::write("/sys/class/pci_bus/0000:00/rescan", "1"));
    EXPECT_EQ("0x8086\n", sysfs_text::read(NIC + "vendor"));
}

// The board's port space as a test's byte array: every port answers.
u8 port_bytes[0x10000];
// Returning false means that no device answers at this port, which here happens just past the 64
// KB space. The array is global because the port operations are plain functions with no context
// argument.
bool port_bytes_read(unsigned long port, u8* val)
{
    if (port >= sizeof port_bytes)
        return false;
    *val = port_bytes[port];
    return true;
}
bool port_bytes_write(unsigned long port, u8 val)
{
    if (port >= sizeof port_bytes)
        return false;
    port_bytes[port] = val;
    return true;
}
// A test installs these by pointing host_port_space at them and sets it back to null when done.
const host_port_ops test_ports = {port_bytes_read, port_bytes_write};

TEST_F(PciSysfs, EachBarWithALengthHasItsFileAndAPrefetchableOneAWriteCombiningOneToo)
{
    pci_dev* d = dev(0, PCI_DEVFN(2, 0));
    // Only BAR 2 was declared prefetchable, so it alone gets a "_wc" twin, of the same size. For
    // rows not shown the size is unused, since the loop moves on before opening the file.
    struct {
        const char* name;
        bool shown;
        size_t size;
    } cases[] = {
        {"resource0", true, 128 * KB}, {"resource0_wc", false, 0}, {"resource1", true, 64},
        {"resource1_wc", false, 0},    {"resource2", true, 1024 * KB}, {"resource2_wc", true, 1024 * KB},
        {"resource3", false, 0},       {"resource5", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.shown, sysfs_text::exists(NIC + c.name)) << c.name;
        if (!c.shown)
            continue;
        EXPECT_EQ(0600, sysfs_path_mode((NIC + c.name).c_str())) << c.name;
        bin_file f(d, c.name, current_cred());
        ASSERT_NE(nullptr, f.kn);
        EXPECT_EQ(loff_t(c.size), f.kn->attr.size) << c.name;
    }
    // Removed with the device, back with it.
    EXPECT_EQ(1, sysfs_text::write(NIC + "remove", "1"));
    // The files go with the device and must be created again by the rescan, so the "_wc" file is
    // looked up once more.
    EXPECT_EQ(1, sysfs_text::write("/sys/bus/pci/rescan", "1"));
    EXPECT_TRUE(sysfs_text::exists(NIC + "resource2_wc"));
}

TEST_F(PciSysfs, AnIoBarFileIsOnePortAccessOfTheReadsWidthInsideTheBar)
{
    pci_dev* d = dev(0, PCI_DEVFN(2, 0));
    ASSERT_TRUE(pci_resource_flags(d, 1) & IORESOURCE_IO);
    // The BAR's base is known only after assignment, so the pattern is laid down relative to it.
    // The byte at offset n is 0x10 + n: offsets 4 to 7 hold 0x14 to 0x17 and read as 0x17161514.
    unsigned long base = static_cast<unsigned long>(pci_resource_start(d, 1));
    for (unsigned i = 0; i < 64; i++)
        port_bytes[base + i] = u8(0x10 + i);
    host_port_space = &test_ports;
    bin_file io(d, "resource1", current_cred());
    // The count is first cut to what is left of the 64 ports and then must be 1, 2 or 4. Four
    // bytes at 62 become two and succeed, three at 8 stay three and give -EINVAL, and a read at 64
    // has nothing left and returns 0.
    struct {
        loff_t pos;
        size_t count;
        ssize_t got;
        u32 value;
    } cases[] = {
        {0, 1, 1, 0x10},          {0, 2, 2, 0x1110},     {4, 4, 4, 0x17161514}, {63, 1, 1, 0x4f},
        // The file's size cuts a 2-byte read at the last port to one byte.
        {63, 2, 1, 0x4f},         {8, 3, -EINVAL, 0},    {62, 4, 2, 0x4f4e},    {64, 1, 0, 0},
    };
    for (const auto& c : cases) {
        u8 buf[4] = {};
        ssize_t n = io.read(buf, c.count, c.pos);
        ASSERT_EQ(c.got, n) << "at " << c.pos << " for " << c.count;
        // The buffer holds one value in host byte order, not a string of bytes, so it is loaded at
        // the width the read returned. A result of 0 or an error leaves v at 0, as those rows
        // expect.
        u32 v = 0;
        if (n == 1)
            v = buf[0];
        else if (n == 2)
            v = *reinterpret_cast<u16*>(buf);
        else if (n == 4)
            v = *reinterpret_cast<u32*>(buf);
        EXPECT_EQ(c.value, v) << "at " << c.pos;
    }
    // The value is again passed in host order, and its low byte, 0xef, must land on the lower
    // port.
    u16 word = 0xbeef;
    EXPECT_EQ(2, io.write(reinterpret_cast<u8*>(&word), 2, 10));
    EXPECT_EQ(0xef, port_bytes[base + 10]);
    EXPECT_EQ(0xbe, port_bytes[base + 11]);
    // Without a port space a read faults and gives all ones.
    host_port_space = nullptr;
    u8 buf[4] = {};
    EXPECT_EQ(4, io.read(buf, 4, 0));
    EXPECT_EQ(0xffffffffu, *reinterpret_cast<u32*>(buf));
    // A memory BAR's file maps only.
    bin_file mem(d, "resource0", current_cred());
    EXPECT_EQ(-EIO, mem.read(buf, 4, 0));
}

TEST_F(PciSysfs, EveryBusHasItsLegacyPortAndMemoryFiles)
{
    for (const char* b : {"0000:00", "0000:01"}) {
        std::string dir = std::string("/sys/class/pci_bus/") + b + "/";
        EXPECT_EQ(0600, sysfs_path_mode((dir + "legacy_io").c_str())) << b;
        EXPECT_EQ(0600, sysfs_path_mode((dir + "legacy_mem").c_str())) << b;
    }
    // These files hang on the bus device and not on a function, so bin_file is given the bus's
    // kobject.
    bin_file io(&bus->dev.kobj, "legacy_io", current_cred());
    ASSERT_NE(nullptr, io.kn);
    EXPECT_EQ(0xffff, io.kn->attr.size);
    bin_file mem(&bus->dev.kobj, "legacy_mem", current_cred());
    ASSERT_NE(nullptr, mem.kn);
    EXPECT_EQ(1024 * 1024, mem.kn->attr.size);
    // Eight ports get values counting up from 0xa0, so a result shows which port it came from:
    // 0x3f9 gives 0xa1, and four bytes from 0x3f8 give 0xa3a2a1a0.
    for (unsigned i = 0; i < 8; i++)
        port_bytes[0x3f8 + i] = u8(0xa0 + i);
    host_port_space = &test_ports;
    u8 buf[4] = {};
    EXPECT_EQ(1, io.read(buf, 1, 0x3f9));
    EXPECT_EQ(0xa1, buf[0]);
    EXPECT_EQ(4, io.read(buf, 4, 0x3f8));
    EXPECT_EQ(0xa3a2a1a0u, *reinterpret_cast<u32*>(buf));
    EXPECT_EQ(-EINVAL, io.read(buf, 3, 0x3f8));
    u16 word = 0x1234;
    EXPECT_EQ(2, io.write(reinterpret_cast<u8*>(&word), 2, 0x3fc));
    EXPECT_EQ(0x34, port_bytes[0x3fc]);
    EXPECT_EQ(0x12, port_bytes[0x3fd]);
    EXPECT_EQ(-EIO, mem.read(buf, 1, 0)) << "legacy memory maps only";
    // The port space is withdrawn so that code run after this test does not reach the test's
    // array.
    host_port_space = nullptr;
}

TEST_F(PciSysfs, AMappingFitsWhenItsPagesLieInsideTheBar)
{
    pci_dev* d = dev(0, PCI_DEVFN(2, 0));
    // The two interfaces count page offsets differently: sysfs from the start of the BAR, procfs
    // from address zero. The BAR's own page number is therefore the first valid offset in the
    // procfs rows.
    unsigned long bar_page = static_cast<unsigned long>(pci_resource_start(d, 0) >> PAGE_SHIFT);
    // 128 KB: 32 pages.
    struct {
        pci_mmap_api api;
        unsigned long pgoff;
        unsigned long pages;
        int fits;
    } cases[] = {
        {PCI_MMAP_SYSFS, 0, 32, 1},
        {PCI_MMAP_SYSFS, 31, 1, 1},
        {PCI_MMAP_SYSFS, 31, 2, 0},
        {PCI_MMAP_SYSFS, 32, 1, 0},
        {PCI_MMAP_PROCFS, bar_page, 32, 1},
        {PCI_MMAP_PROCFS, bar_page - 1, 1, 0},
        {PCI_MMAP_PROCFS, bar_page + 16, 17, 0},
    };
    for (const auto& c : cases) {
        vm_area_struct vma = {};
        vma.vm_start = 0x10000000;
        vma.vm_end = vma.vm_start + c.pages * PAGE_SIZE;
        vma.vm_pgoff = c.pgoff;
        EXPECT_EQ(c.fits, pci_mmap_fits(d, 0, &vma, c.api)) << c.pgoff << "+" << c.pages;
    }
    // The request is a single page at offset 0, the smallest there is, so it can fail only for the
    // BAR's missing length.
    vm_area_struct vma = {};
    vma.vm_end = PAGE_SIZE;
    EXPECT_EQ(0, pci_mmap_fits(d, 3, &vma, PCI_MMAP_SYSFS)) << "a BAR without length";
}

}  // namespace
