// Configuration access: alignment, the failure value, the device and user
// accessors, the PCIe capability registers by port type, the generic ops'
// narrow writes and the access block of resets.
#include "pci_support.h"

#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/io.h>
#include <orvek/sched.h>
#include <orvek/wait.h>

#include "lib/workqueue_boot.h"

using namespace orvek;
using namespace pci_test;

namespace {

// Exercises configuration access against a modelled PCI host, through the bus, device and user
// accessors, the PCIe capability helpers and the generic 32-bit operations. SetUp ties the host
// context to the model's root and makes a root bus on it. A test adds functions to the model,
// scans a slot when it needs a device record, and then compares return codes and values with what
// the model holds. Changed failure codes, error states and bus operations are put back before
// TearDown removes the bus.
class PciAccess : public ::testing::Test {
protected:
    topology t;
    host_ctx ctx;
    pci_bus* bus = nullptr;

    void SetUp() override
    {
        // The context must know the model's root before the bus is made on it.
        ctx.root = t.root;
        bus = make_root(&ctx);
        ASSERT_NE(bus, nullptr);
    }
    void TearDown() override { remove_root(bus); }

    // A device record for devfn on the root bus, not scanned.
    pci_dev* scan(unsigned devfn)
    {
        // Scanning makes the record and pci_get_slot takes a reference to it, so the caller ends
        // with pci_dev_put. The result is null when no function was found.
        pci_scan_slot(bus, int(devfn));
        return pci_get_slot(bus, devfn);
    }
};

TEST_F(PciAccess, MisalignedAccessesFailWithoutTouchingTheValue)
{
    t.function(t.root, 0, 0x1234, 0x5678, 0x02000001);
    u16 w = 0xabcd;
    u32 d = 0x11223344;
    // A word needs an even offset and a dword a multiple of 4, so 0x03 and 0x02 are refused. The
    // caller's value stays as it was, unlike a read that reaches the bus and fails, which yields
    // all ones.
    EXPECT_EQ(PCIBIOS_BAD_REGISTER_NUMBER, pci_bus_read_config_word(bus, 0, 0x03, &w));
    EXPECT_EQ(0xabcd, w);
    EXPECT_EQ(PCIBIOS_BAD_REGISTER_NUMBER, pci_bus_read_config_dword(bus, 0, 0x02, &d));
    EXPECT_EQ(0x11223344u, d);
    EXPECT_EQ(PCIBIOS_BAD_REGISTER_NUMBER, pci_bus_write_config_word(bus, 0, 0x01, 0));
    EXPECT_EQ(PCIBIOS_SUCCESSFUL, pci_bus_read_config_word(bus, 0, 0x02, &w));
    EXPECT_EQ(0x5678, w);
}

TEST_F(PciAccess, FailedReadsYieldAllOnesOfTheirWidth)
{
    // Nothing answers at devfn 8: the model's master abort is 0x86.
    u8 b;
    u16 w;
    u32 d;
    // The three variables start unset, so the all-ones values checked here can only come from the
    // accessors.
    EXPECT_EQ(PCIBIOS_DEVICE_NOT_FOUND, pci_bus_read_config_byte(bus, 8, 0, &b));
    EXPECT_EQ(0xff, b);
    EXPECT_EQ(PCIBIOS_DEVICE_NOT_FOUND, pci_bus_read_config_word(bus, 8, 0, &w));
    EXPECT_EQ(0xffff, w);
    EXPECT_EQ(PCIBIOS_DEVICE_NOT_FOUND, pci_bus_read_config_dword(bus, 8, 0, &d));
    EXPECT_EQ(0xffffffffu, d);
}

TEST_F(PciAccess, PcibiosCodesBecomeErrorNumbers)
{
    // Zero and negative values pass through unchanged, as they are already error numbers. A
    // positive code without an entry of its own, such as 0x8a, becomes -ERANGE.
    const struct {
        int code, err;
    } table[] = {
        {0, 0}, {-5, -5}, {0x81, -ENOENT}, {0x82, -ERANGE}, {0x83, -ENOTTY}, {0x84, -ERANGE}, {0x85, -ERANGE},
        {0x86, -ENODEV}, {0x87, -EFAULT}, {0x88, -EIO}, {0x89, -ENOSPC}, {0x8a, -ERANGE},
    };
    for (const auto& e : table)
        EXPECT_EQ(e.err, pcibios_err_to_errno(e.code)) << std::hex << e.code;
}

TEST_F(PciAccess, APermanentlyFailedDeviceReadsAllOnesButUserAccessStillReachesIt)
{
    t.function(t.root, 0, 0x1234, 0x5678, 0x02000001);
    pci_dev* dev = scan(0);
    ASSERT_NE(dev, nullptr);
    // Only the record is marked as failed; the model still answers. The device accessors look at
    // this state before they go to the bus, while the user accessors reach the function all the
    // same.
    dev->error_state = pci_channel_io_perm_failure;
    u16 w = 0;
    EXPECT_EQ(PCIBIOS_DEVICE_NOT_FOUND, pci_read_config_word(dev, PCI_VENDOR_ID, &w));
    EXPECT_EQ(0xffff, w);
    EXPECT_EQ(PCIBIOS_DEVICE_NOT_FOUND, pci_write_config_word(dev, PCI_COMMAND, 2));
    EXPECT_EQ(0, pci_user_read_config_word(dev, PCI_VENDOR_ID, &w));
    EXPECT_EQ(0x1234, w);
    dev->error_state = pci_channel_io_normal;

    // The user accessors turn the bus's failure into an error number.
    ctx.fail_with = PCIBIOS_DEVICE_NOT_FOUND;
    EXPECT_EQ(-ENODEV, pci_user_read_config_word(dev, PCI_VENDOR_ID, &w));
    EXPECT_EQ(0xffff, w);
    // The bus is still set to fail with "device not found", so -EINVAL shows that the alignment is
    // checked before the bus is asked.
    EXPECT_EQ(-EINVAL, pci_user_read_config_dword(dev, 2, reinterpret_cast<u32*>(&w)));
    ctx.fail_with = 0;
    pci_dev_put(dev);
}

TEST_F(PciAccess, PcieRegistersExistByPortType)
{
    host_pci_function* rp = t.bridge(t.root, 0, 0x1957, 0x0001);
    host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0x1, false, 0);
    // devfn holds the device number above three function bits, so 8 is device 1, function 0.
    host_pci_function* ep = t.function(t.root, 8, 0x1957, 0x0002, 0x02000000);
    host_pci_add_pcie_cap(ep, PCI_EXP_TYPE_ENDPOINT, 0x1, false, 0);
    pci_dev* root_port = scan(0);
    pci_dev* endpoint = scan(8);
    ASSERT_NE(root_port, nullptr);
    ASSERT_NE(endpoint, nullptr);

    u16 v = 0x1234;
    // A misaligned capability read sets the value to 0, where the plain configuration accessors
    // leave it alone.
    EXPECT_EQ(PCIBIOS_BAD_REGISTER_NUMBER, pcie_capability_read_word(endpoint, 0x13, &v));
    EXPECT_EQ(0, v);
    // A downstream port without a slot reads "presence detected".
    EXPECT_EQ(0, pcie_capability_read_word(root_port, PCI_EXP_SLTSTA, &v));
    EXPECT_EQ(0x0040, v);
    // A register that the port type does not have reads as 0 and still counts as success.
    EXPECT_EQ(0, pcie_capability_read_word(endpoint, PCI_EXP_SLTSTA, &v));
    EXPECT_EQ(0, v);
    EXPECT_TRUE(pcie_cap_has_rtctl(root_port));
    EXPECT_FALSE(pcie_cap_has_rtctl(endpoint));
    // Root control of an endpoint is not there: writes do nothing.
    EXPECT_EQ(0, pcie_capability_write_word(endpoint, PCI_EXP_RTCTL, 0x1f));
    // Clears no bits and sets one; the read that follows shows that the root port, unlike the
    // endpoint, really has the register.
    EXPECT_EQ(0, pcie_capability_clear_and_set_word_locked(root_port, PCI_EXP_RTCTL, 0, PCI_EXP_RTCTL_CRSSVE));
    EXPECT_EQ(0, pcie_capability_read_word(root_port, PCI_EXP_RTCTL, &v));
    EXPECT_EQ(PCI_EXP_RTCTL_CRSSVE, v);
    EXPECT_TRUE(pcie_cap_has_lnkctl2(endpoint));
    pci_dev_put(root_port);
    pci_dev_put(endpoint);
}

// A memory-mapped configuration window over the model, for the generic ops.
struct ecam {
    host_ctx* ctx;
    // The width of the last write that reached the window, which lets a test see that a byte write
    // was widened to 4.
    u32 last_write_size = 0;
};
ecam the_ecam;
constexpr phys_addr_t ECAM_BASE = 0xe0100000;

// Splits the offset into bus (bits 20 and up), devfn (bits 12 to 19) and register (the low 12
// bits): 0x8004 is devfn 8, register 4.
u32 ecam_read(void* dev, u32 offset, unsigned size)
{
    auto* e = static_cast<ecam*>(dev);
    u32 v = 0xffffffff;
    host_pci_cfg_read(e->ctx->root, 0, u8(offset >> 20), u8(offset >> 12), offset & 0xfff, size, &v);
    // Values cross the window with their bytes reversed for their width, so 0x12345678 becomes
    // 0x78563412; a single byte needs no swap. ecam_write reverses them again, so a value read and
    // written back is unchanged.
    return size == 4 ? __builtin_bswap32(v) : size == 2 ? __builtin_bswap16(u16(v)) : v;
}

void ecam_write(void* dev, u32 offset, unsigned size, u32 v)
{
    auto* e = static_cast<ecam*>(dev);
    e->last_write_size = size;
    v = size == 4 ? __builtin_bswap32(v) : size == 2 ? __builtin_bswap16(u16(v)) : v;
    host_pci_cfg_write(e->ctx->root, 0, u8(offset >> 20), u8(offset >> 12), offset & 0xfff, size, v);
}

constexpr host_mmio_ops ecam_ops = {ecam_read, ecam_write};
void __iomem* ecam_virt;

// The inverse of the split in ecam_read: devfn 8, register 4 on bus 0 maps to offset 0x8004. Null
// tells the generic operations that there is no such device.
void __iomem* ecam_map(pci_bus* bus, unsigned devfn, int where)
{
    if (devfn >= 0x20)
        return nullptr;
    return static_cast<u8*>(ecam_virt) + (u32(bus->number) << 20) + (devfn << 12) + u32(where);
}

// Only the address mapping is special to this window; the generic functions do aligned 4-byte
// accesses on the address it returns.
pci_config_ops generic_ops = {nullptr, nullptr, ecam_map, pci_generic_config_read32, pci_generic_config_write32};

TEST_F(PciAccess, NarrowWritesOfThe32BitOpsAreReadModifyWritesAndWarnOnce)
{
    host_pci_function* f = t.function(t.root, 0, 0x1234, 0x5678, 0x02000001);
    the_ecam.ctx = &ctx;
    // One bus needs 256 devfns of 4096 bytes, 0x100000 in all. The region is registered before
    // ioremap so that the mapping has something behind it.
    ASSERT_EQ(0, host_mmio_register(ECAM_BASE, 0x100000, &ecam_ops, &the_ecam));
    ecam_virt = ioremap(ECAM_BASE, 0x100000);
    ASSERT_NE(ecam_virt, nullptr);
    pci_config_ops* old = pci_bus_set_ops(bus, &generic_ops);

    host_pci_put(f, PCI_STATUS, 2, 0x8000);  // a status bit that a written one clears
    console_capture log;
    // Command and status share the dword at offset 4. Writing one command byte reads all four
    // bytes, replaces one and writes them all back, so the set status bit is written as 1 and
    // thereby cleared.
    EXPECT_EQ(0, pci_bus_write_config_byte(bus, 0, PCI_COMMAND, 0x06));
    EXPECT_EQ(4u, the_ecam.last_write_size);
    EXPECT_EQ(0x06u, host_pci_get(f, PCI_COMMAND, 2));
    EXPECT_EQ(0u, host_pci_get(f, PCI_STATUS, 2)) << "the read-modify-write wrote the status back";
    EXPECT_EQ(0, pci_bus_write_config_byte(bus, 0, PCI_CACHE_LINE_SIZE, 0x08));
    // Two narrow writes were made, but only the first one warns.
    EXPECT_EQ(1u, log.count("may corrupt adjacent RW1C bits")) << log_text;
    EXPECT_TRUE(log.has("1-byte config write to 0000:00:00.0 offset 0x4 may corrupt adjacent RW1C bits"));
    u8 b;
    EXPECT_EQ(0, pci_bus_read_config_byte(bus, 0, PCI_CACHE_LINE_SIZE, &b));
    EXPECT_EQ(0x08, b);
    u16 w;
    // ecam_map refuses devfn 0x20, and the generic read turns the null address into "device not
    // found".
    EXPECT_EQ(PCIBIOS_DEVICE_NOT_FOUND, pci_bus_read_config_word(bus, 0x20, 0, &w));

    // The old operations go back first: the generic ones would reach through a mapping that the
    // next line removes, and TearDown still uses the bus.
    pci_bus_set_ops(bus, old);
    iounmap(ecam_virt);
    host_mmio_unregister(ECAM_BASE);
}

TEST_F(PciAccess, UserAccessWaitsWhileADeviceIsBlocked)
{
    t.function(t.root, 0, 0x1234, 0x5678, 0x02000001);
    pci_dev* dev = scan(0);
    ASSERT_NE(dev, nullptr);
    pci_cfg_access_lock(dev);
    EXPECT_FALSE(pci_cfg_access_trylock(dev));
    // Kernel accessors go through.
    u16 w;
    EXPECT_EQ(0, pci_read_config_word(dev, PCI_VENDOR_ID, &w));

    bool done = false;
    // The lambda holds references to this function's locals, so the reader must have finished
    // before the test returns.
    task_struct* reader = wq_boot::spawn([&] {
        u16 v;
        EXPECT_EQ(0, pci_user_read_config_word(dev, PCI_DEVICE_ID, &v));
        EXPECT_EQ(0x5678, v);
        done = true;
    });
    ASSERT_NE(reader, nullptr);
    // Lets the reader run until it waits for the lock. The unlock below allows it to go on, but
    // done is set only once the tasks are run again.
    host_run_tasks();
    EXPECT_FALSE(done) << "the reader waits for the unblock";
    pci_cfg_access_unlock(dev);
    host_run_tasks();
    EXPECT_TRUE(done);

    // Unlocking a device that is not blocked warns and goes on.
    console_capture log;
    pci_cfg_access_unlock(dev);
    EXPECT_TRUE(log.has("------------[ cut here ]------------"));
    // The surplus unlock must not upset the state: the device can still be locked once and
    // released as usual.
    EXPECT_TRUE(pci_cfg_access_trylock(dev));
    pci_cfg_access_unlock(dev);
    pci_dev_put(dev);
}

}  // namespace
