// Configuration-space access: the bus, device and user-space accessors, the
// access block of resets, the generic ops of memory-mapped controllers and
// the PCIe capability accessors.
//
// Locking: every call of a bus's read or write op runs under the
// configuration lock, which on this single-processor build is local
// interrupts off; `block_cfg_access` is read and written only under it. The
// PCIe capability lock guards the read-modify-write of link and root
// control. Only the user-space accessors honour the block; they and
// pci_cfg_access_lock may sleep, nothing else here does.
#include "pci.h"

#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/io.h>
#include <orvek/irqflags.h>
#include <orvek/sched.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Carries configuration reads and writes from callers down to a bus's ops. A device accessor first
// turns away a disconnected device, then calls the bus accessor, which goes through bus_read or
// bus_write; the PCIe capability accessors sit on top and add dev->pcie_cap to a register offset.
// The user-space accessors call the ops directly, since waiting out a block and making the access
// must share one locked stretch, and they return negative errnos where the others return PCIBIOS
// codes. The generic ops are the lower end and find the address with the bus's map_bus.
DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait);

// All ones in the given width, used both as the value of a failed read and as the mask for good
// data: 1 gives 0xff, 2 gives 0xffff. Size 4 is split off because shifting a 32-bit value by 32 is
// undefined.
constexpr u32 failure_value(int size) { return size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1; }

bool misaligned(int where, int size) { return (size == 2 && (where & 1)) || (size == 4 && (where & 3)); }

// A misaligned access returns before *val is written, so the caller must not use the value then.
// Once the op has run, *val holds either the data cut to size or all ones.
int bus_read(pci_bus* bus, unsigned devfn, int where, int size, u32* val)
{
    if (misaligned(where, size))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    u32 data = 0;
    int res;
    {
        irq_save_guard lock;
        res = bus->ops->read(bus, devfn, where, size, &data);
    }
    *val = res ? failure_value(size) : data & failure_value(size);
    return res;
}

int bus_write(pci_bus* bus, unsigned devfn, int where, int size, u32 value)
{
    if (misaligned(where, size))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    irq_save_guard lock;
    return bus->ops->write(bus, devfn, where, size, value);
}

// Waits, with the configuration lock held on entry and exit, until the
// device's access is no longer blocked.
void pci_wait_cfg(pci_dev* dev, unsigned long* flags)
{
    // Interrupts have to be back on for the sleep, so the block can be set again between the
    // wake-up and local_irq_save; the loop therefore tests it anew with interrupts off. The newly
    // saved state goes back through flags for the caller to restore.
    while (dev->block_cfg_access) {
        local_irq_restore(*flags);
        wait_event(pci_cfg_wait, !READ_ONCE(dev->block_cfg_access));
        *flags = local_irq_save();
    }
}

int user_read(pci_dev* dev, int where, int size, u32* val)
{
    if (misaligned(where, size))
        return -EINVAL;
    u32 data = 0;
    unsigned long flags = local_irq_save();
    // The wait ends with interrupts off and the op runs before they come back on, so no new block
    // can slip in between.
    pci_wait_cfg(dev, &flags);
    int ret = dev->bus->ops->read(dev->bus, dev->devfn, where, size, &data);
    local_irq_restore(flags);
    *val = ret ? failure_value(size) : data & failure_value(size);
    return pcibios_err_to_errno(ret);
}

int user_write(pci_dev* dev, int where, int size, u32 value)
{
    if (misaligned(where, size))
        return -EINVAL;
    unsigned long flags = local_irq_save();
    pci_wait_cfg(dev, &flags);
    int ret = dev->bus->ops->write(dev->bus, dev->devfn, where, size, value);
    local_irq_restore(flags);
    return pcibios_err_to_errno(ret);
}

}  // namespace

int pci_bus_read_config_byte(pci_bus* bus, unsigned devfn, int where, u8* val)
{
    // A single byte is never misaligned, so bus_read sets v in every case.
    u32 v;
    int res = bus_read(bus, devfn, where, 1, &v);
    *val = u8(v);
    return res;
}

int pci_bus_read_config_word(pci_bus* bus, unsigned devfn, int where, u16* val)
{
    // Tested here as well as in bus_read, which would return with v unset and the copy below would
    // then read it. For an odd offset *val stays as it was.
    if (misaligned(where, 2))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    u32 v;
    int res = bus_read(bus, devfn, where, 2, &v);
    *val = u16(v);
    return res;
}

int pci_bus_read_config_dword(pci_bus* bus, unsigned devfn, int where, u32* val)
{
    if (misaligned(where, 4))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    return bus_read(bus, devfn, where, 4, val);
}

int pci_bus_write_config_byte(pci_bus* bus, unsigned devfn, int where, u8 val)
{
    return bus_write(bus, devfn, where, 1, val);
}
int pci_bus_write_config_word(pci_bus* bus, unsigned devfn, int where, u16 val)
{
    return bus_write(bus, devfn, where, 2, val);
}
int pci_bus_write_config_dword(pci_bus* bus, unsigned devfn, int where, u32 val)
{
    return bus_write(bus, devfn, where, 4, val);
}

// Swaps the ops under the configuration lock, so no access is half-way through the old ones. The
// old pointer is returned so that a caller can put it back later.
pci_config_ops* pci_bus_set_ops(pci_bus* bus, pci_config_ops* ops)
{
    irq_save_guard lock;
    pci_config_ops* old = bus->ops;
    bus->ops = ops;
    return old;
}

int pci_read_config_byte(const pci_dev* dev, int where, u8* val)
{
    // A disconnected device is not touched: the value is all ones, the same as after a failed op.
    if (pci_dev_is_disconnected(dev)) {
        *val = 0xff;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_read_config_word(const pci_dev* dev, int where, u16* val)
{
    if (pci_dev_is_disconnected(dev)) {
        *val = 0xffff;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}

int pci_read_config_dword(const pci_dev* dev, int where, u32* val)
{
    if (pci_dev_is_disconnected(dev)) {
        *val = 0xffffffffu;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}

int pci_write_config_byte(const pci_dev* dev, int where, u8 val)
{
    // The write is dropped for a disconnected device, and only the return code tells the caller.
    if (pci_dev_is_disconnected(dev))
        return PCIBIOS_DEVICE_NOT_FOUND;
    return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}

int pci_write_config_word(const pci_dev* dev, int where, u16 val)
{
    if (pci_dev_is_disconnected(dev))
        return PCIBIOS_DEVICE_NOT_FOUND;
    return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}

int pci_write_config_dword(const pci_dev* dev, int where, u32 val)
{
    if (pci_dev_is_disconnected(dev))
        return PCIBIOS_DEVICE_NOT_FOUND;
    return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

int pcibios_err_to_errno(int err)
{
    // Zero and negative values pass through, so an op may also return an errno. Only positive
    // PCIBIOS codes are translated, and an unknown one becomes -ERANGE.
    if (err <= PCIBIOS_SUCCESSFUL)
        return err;
    switch (err) {
    case PCIBIOS_FUNC_NOT_SUPPORTED:
        return -ENOENT;
    case PCIBIOS_BAD_VENDOR_ID:
        return -ENOTTY;
    case PCIBIOS_DEVICE_NOT_FOUND:
        return -ENODEV;
    case PCIBIOS_BAD_REGISTER_NUMBER:
        return -EFAULT;
    case PCIBIOS_SET_FAILED:
        return -EIO;
    case PCIBIOS_BUFFER_TOO_SMALL:
        return -ENOSPC;
    default:
        return -ERANGE;
    }
}

int pci_user_read_config_byte(pci_dev* dev, int where, u8* val)
{
    u32 v;
    int ret = user_read(dev, where, 1, &v);
    *val = u8(v);
    return ret;
}

int pci_user_read_config_word(pci_dev* dev, int where, u16* val)
{
    // user_read would return with v unset for an odd offset, so the test comes first and *val is
    // left alone.
    if (misaligned(where, 2))
        return -EINVAL;
    u32 v;
    int ret = user_read(dev, where, 2, &v);
    *val = u16(v);
    return ret;
}

// Needs no temporary: *val stays unwritten for a misaligned offset and is all ones when the op
// fails.
int pci_user_read_config_dword(pci_dev* dev, int where, u32* val) { return user_read(dev, where, 4, val); }
int pci_user_write_config_byte(pci_dev* dev, int where, u8 val) { return user_write(dev, where, 1, val); }
int pci_user_write_config_word(pci_dev* dev, int where, u16 val) { return user_write(dev, where, 2, val); }
int pci_user_write_config_dword(pci_dev* dev, int where, u32 val) { return user_write(dev, where, 4, val); }

// Blocks user-space access to the device, after waiting for an earlier holder to finish. Setting
// the flag in the same interrupts-off stretch as the last test keeps two callers from both getting
// the block. Kernel accessors still go through, and pci_cfg_access_unlock has to follow.
void pci_cfg_access_lock(pci_dev* dev)
{
    unsigned long flags = local_irq_save();
    pci_wait_cfg(dev, &flags);
    dev->block_cfg_access = true;
    local_irq_restore(flags);
}

// For callers that can't sleep. False means the block is already held, and the caller must not
// unlock it then.
bool pci_cfg_access_trylock(pci_dev* dev)
{
    irq_save_guard lock;
    if (dev->block_cfg_access)
        return false;
    dev->block_cfg_access = true;
    return true;
}

void pci_cfg_access_unlock(pci_dev* dev)
{
    {
        irq_save_guard lock;
        WARN_ON(!dev->block_cfg_access);
        dev->block_cfg_access = false;
    }
    // One queue serves all devices, so every sleeper is woken and tests its own device's flag
    // again. The flag is cleared before the wake-up, or a sleeper could find it still set and go
    // back to sleep.
    wake_up_all(&pci_cfg_wait);
}

// A read op for controllers whose mapped space takes accesses of each width. When map_bus returns
// null, *val is not written; bus_read and user_read put in all ones because of the error code.
int pci_generic_config_read(pci_bus* bus, unsigned devfn, int where, int size, u32* val)
{
    void __iomem* addr = bus->ops->map_bus(bus, devfn, where);
    if (!addr)
        return PCIBIOS_DEVICE_NOT_FOUND;
    // The little-endian accessors match PCI's byte order whatever the CPU's own. Sizes other than
    // 1 and 2 take the 32-bit path.
    if (size == 1)
        *val = in_8(static_cast<volatile u8*>(addr));
    else if (size == 2)
        *val = in_le16(static_cast<volatile u16*>(addr));
    else
        *val = in_le32(static_cast<volatile u32*>(addr));
    return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write(pci_bus* bus, unsigned devfn, int where, int size, u32 val)
{
    void __iomem* addr = bus->ops->map_bus(bus, devfn, where);
    if (!addr)
        return PCIBIOS_DEVICE_NOT_FOUND;
    if (size == 1)
        out_8(static_cast<volatile u8*>(addr), u8(val));
    else if (size == 2)
        out_le16(static_cast<volatile u16*>(addr), u16(val));
    else
        out_le32(static_cast<volatile u32*>(addr), val);
    return PCIBIOS_SUCCESSFUL;
}

// For controllers that take only 32-bit accesses: reads the aligned register and cuts out the
// wanted part. Two bytes at 0x0e read the register at 0x0c, shift it right by 16 and keep 0xffff.
int pci_generic_config_read32(pci_bus* bus, unsigned devfn, int where, int size, u32* val)
{
    void __iomem* addr = bus->ops->map_bus(bus, devfn, where & ~3);
    if (!addr)
        return PCIBIOS_DEVICE_NOT_FOUND;
    *val = in_le32(static_cast<volatile u32*>(addr));
    if (size <= 2)
        *val = (*val >> (8 * (where & 3))) & ((1u << (size * 8)) - 1);
    return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write32(pci_bus* bus, unsigned devfn, int where, int size, u32 val)
{
    void __iomem* addr = bus->ops->map_bus(bus, devfn, where & ~3);
    if (!addr)
        return PCIBIOS_DEVICE_NOT_FOUND;
    auto* reg = static_cast<volatile u32*>(addr);
    if (size == 4) {
        out_le32(reg, val);
        return PCIBIOS_SUCCESSFUL;
    }
    // A narrow write is a read-modify-write of the whole register, which
    // writes back whatever status bits were set as ones and so clears them.
    if (!bus->unsafe_warn) {
        dev_warn(&bus->dev, "%d-byte config write to %04x:%02x:%02x.%d offset %#x may corrupt adjacent RW1C bits\n",
                 size, pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), unsigned(where));
        // Limits the warning to the first narrow write on each bus.
        bus->unsafe_warn = true;
    }
    // The mask has zeros just where the new bytes go: one byte at 0x3d works on the register at
    // 0x3c, shifts by 8 and has the mask 0xffff00ff, so the other three bytes are written back as
    // read.
    u32 mask = ~(((1u << (size * 8)) - 1) << ((where & 3) * 8));
    u32 tmp = in_le32(reg) & mask;
    tmp |= val << ((where & 3) * 8);
    out_le32(reg, tmp);
    return PCIBIOS_SUCCESSFUL;
}

// ---- PCIe capability registers --------------------------------------------

bool pcie_cap_has_lnkctl2(const pci_dev* dev)
{
    // The second link control register needs a function with a link and a capability version above
    // 1. The range test relies on consecutive type codes and takes in the switch ports between
    // root port and PCIe bridge; endpoints integrated in the root complex fall outside.
    int type = pci_pcie_type(dev);
    bool lnk = type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END ||
               (type >= PCI_EXP_TYPE_ROOT_PORT && type <= PCI_EXP_TYPE_PCIE_BRIDGE);
    return lnk && pcie_cap_version(dev) > 1;
}

bool pcie_cap_has_rtctl(const pci_dev* dev)
{
    int type = pci_pcie_type(dev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
}

namespace {

bool pcie_cap_has_lnkctl(const pci_dev* dev)
{
    int type = pci_pcie_type(dev);
    return type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END ||
           (type >= PCI_EXP_TYPE_ROOT_PORT && type <= PCI_EXP_TYPE_PCIE_BRIDGE);
}

// Being a downstream port is not enough: without the slot flag in the capability the slot
// registers count as missing.
bool pcie_cap_has_sltctl(const pci_dev* dev)
{
    return pcie_downstream_port(dev) && (dev->pcie_flags_reg & PCI_EXP_FLAGS_SLOT);
}

// Decides by device type and capability version whether a register exists; an offset not listed
// counts as missing. The accessors ask here first because a shorter capability ends before the
// later registers, and the space after it can belong to something else.
bool pcie_capability_reg_implemented(const pci_dev* dev, int pos)
{
    if (!pci_is_pcie(dev))
        return false;
    switch (pos) {
    case PCI_EXP_FLAGS:
    case PCI_EXP_DEVCAP:
    case PCI_EXP_DEVCTL:
    case PCI_EXP_DEVSTA:
        return true;
    case PCI_EXP_LNKCAP:
    case PCI_EXP_LNKCTL:
    case PCI_EXP_LNKSTA:
        return pcie_cap_has_lnkctl(dev);
    case PCI_EXP_SLTCAP:
    case PCI_EXP_SLTCTL:
    case PCI_EXP_SLTSTA:
        return pcie_cap_has_sltctl(dev);
    case PCI_EXP_RTCTL:
    case PCI_EXP_RTCAP:
    case PCI_EXP_RTSTA:
        return pcie_cap_has_rtctl(dev);
    case PCI_EXP_DEVCAP2:
    case PCI_EXP_DEVCTL2:
        return pcie_cap_version(dev) > 1;
    case PCI_EXP_LNKCAP2:
    case PCI_EXP_LNKCTL2:
    case PCI_EXP_LNKSTA2:
        return pcie_cap_has_lnkctl2(dev);
    default:
        return false;
    }
}

// The capability lock: the same form as the configuration lock.
template <typename Fn>
int with_pcie_cap_lock(Fn fn)
{
    // The accessors inside turn interrupts off once more. Each guard restores the state it found,
    // so they nest and interrupts stay off from the read to the write.
    irq_save_guard lock;
    return fn();
}

}  // namespace

// A missing register reads as 0 with success, so callers need not test the device type first. *val
// is set on every path, errors included.
int pcie_capability_read_word(pci_dev* dev, int pos, u16* val)
{
    *val = 0;
    if (pos & 1)
        return PCIBIOS_BAD_REGISTER_NUMBER;
    if (pcie_capability_reg_implemented(dev, pos)) {
        int ret = pci_read_config_word(dev, dev->pcie_cap + pos, val);
        // The device accessor leaves all ones on failure; 0 keeps a caller who ignores the result
        // from seeing every flag set.
        if (ret)
            *val = 0;
        return ret;
    }
    // An unimplemented slot status of a downstream port reads as "presence
    // detected", as if a device were always present.
    if (pci_is_pcie(dev) && pcie_downstream_port(dev) && pos == PCI_EXP_SLTSTA)
        *val = PCI_EXP_SLTSTA_PDS;
    return PCIBIOS_SUCCESSFUL;
}

// pos must be a multiple of 4, so a pair such as device control and device status is read through
// the offset of the first.
int pcie_capability_read_dword(pci_dev* dev, int pos, u32* val)
{
    *val = 0;
    if (pos & 3)
        return PCIBIOS_BAD_REGISTER_NUMBER;
    if (pcie_capability_reg_implemented(dev, pos)) {
        int ret = pci_read_config_dword(dev, dev->pcie_cap + pos, val);
        if (ret)
            *val = 0;
        return ret;
    }
    if (pci_is_pcie(dev) && pcie_downstream_port(dev) && pos == PCI_EXP_SLTSTA)
        *val = PCI_EXP_SLTSTA_PDS;
    return PCIBIOS_SUCCESSFUL;
}

int pcie_capability_write_word(pci_dev* dev, int pos, u16 val)
{
    if (pos & 1)
        return PCIBIOS_BAD_REGISTER_NUMBER;
    // A write to a missing register is dropped and counts as success, the counterpart of reading
    // it as 0.
    if (!pcie_capability_reg_implemented(dev, pos))
        return PCIBIOS_SUCCESSFUL;
    return pci_write_config_word(dev, dev->pcie_cap + pos, val);
}

int pcie_capability_write_dword(pci_dev* dev, int pos, u32 val)
{
    if (pos & 3)
        return PCIBIOS_BAD_REGISTER_NUMBER;
    if (!pcie_capability_reg_implemented(dev, pos))
        return PCIBIOS_SUCCESSFUL;
    return pci_write_config_dword(dev, dev->pcie_cap + pos, val);
}

// Clears first and sets afterwards, so a bit in both arguments ends up set: 0x43 with clear 0x03
// and set 0x42 gives 0x42. A failed read returns before anything is written. The caller has to
// keep other writers of the register out.
int pcie_capability_clear_and_set_word_unlocked(pci_dev* dev, int pos, u16 clear, u16 set)
{
    u16 val;
    int ret = pcie_capability_read_word(dev, pos, &val);
    if (ret)
        return ret;
    return pcie_capability_write_word(dev, pos, u16((val & ~clear) | set));
}

// Keeps the read and the write in one interrupts-off stretch, so a change made by an interrupt
// handler can't fall between them and be lost.
int pcie_capability_clear_and_set_word_locked(pci_dev* dev, int pos, u16 clear, u16 set)
{
    return with_pcie_cap_lock([&] { return pcie_capability_clear_and_set_word_unlocked(dev, pos, clear, set); });
}

// Takes no lock itself; where others may change the same register, the caller has to keep them
// out.
int pcie_capability_clear_and_set_dword(pci_dev* dev, int pos, u32 clear, u32 set)
{
    u32 val;
    int ret = pcie_capability_read_dword(dev, pos, &val);
    if (ret)
        return ret;
    return pcie_capability_write_dword(dev, pos, (val & ~clear) | set);
}

// The user-space accessors and pcibios_err_to_errno are not in this list, so loadable modules
// can't link to them. The _GPL form limits a symbol to modules with a GPL-compatible licence.
EXPORT_SYMBOL(pci_bus_read_config_byte);
EXPORT_SYMBOL(pci_bus_read_config_word);
EXPORT_SYMBOL(pci_bus_read_config_dword);
EXPORT_SYMBOL(pci_bus_write_config_byte);
EXPORT_SYMBOL(pci_bus_write_config_word);
EXPORT_SYMBOL(pci_bus_write_config_dword);
EXPORT_SYMBOL(pci_bus_set_ops);
EXPORT_SYMBOL(pci_read_config_byte);
EXPORT_SYMBOL(pci_read_config_word);
EXPORT_SYMBOL(pci_read_config_dword);
EXPORT_SYMBOL(pci_write_config_byte);
EXPORT_SYMBOL(pci_write_config_word);
EXPORT_SYMBOL(pci_write_config_dword);
EXPORT_SYMBOL_GPL(pci_cfg_access_lock);
EXPORT_SYMBOL_GPL(pci_cfg_access_trylock);
EXPORT_SYMBOL_GPL(pci_cfg_access_unlock);
EXPORT_SYMBOL_GPL(pci_generic_config_read);
EXPORT_SYMBOL_GPL(pci_generic_config_write);
EXPORT_SYMBOL_GPL(pci_generic_config_read32);
EXPORT_SYMBOL_GPL(pci_generic_config_write32);
EXPORT_SYMBOL(pcie_capability_read_word);
EXPORT_SYMBOL(pcie_capability_read_dword);
EXPORT_SYMBOL(pcie_capability_write_word);
EXPORT_SYMBOL(pcie_capability_write_dword);
EXPORT_SYMBOL(pcie_capability_clear_and_set_word_unlocked);
EXPORT_SYMBOL(pcie_capability_clear_and_set_word_locked);
EXPORT_SYMBOL(pcie_capability_clear_and_set_dword);
EXPORT_SYMBOL(pcie_cap_has_lnkctl2);
EXPORT_SYMBOL(pcie_cap_has_rtctl);

}  // namespace orvek
