// The sysfs view of PCI devices and buses: identification and state of each
// function, its configuration space as a binary file, one binary file per
// BAR, and the files that enable, reset, remove and rescan devices and
// buses. The groups of resets, error statistics and ASPM are placed here
// but built by their owners.
#include "pci.h"

#include <orvek/bitmap.h>
#include <orvek/capability.h>
#include <orvek/cpumask.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/ioport.h>
#include <orvek/kstrtox.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/user_namespace.h>

namespace orvek {

namespace {

// Set at the late init level; devices found before get their BAR files then.
bool sysfs_initialized = false;

// Base class and subclass of a VGA-compatible display controller.
constexpr u32 PCI_CLASS_DISPLAY_VGA = 0x0300;

// The show and store callbacks of device attributes receive the generic device; this leads back to
// the PCI device that contains it.
pci_dev* attr_pdev(device* dev) { return to_pci_dev(dev); }

// The top set bit of a mask counted from 1; 0 for an empty mask.
int mask_bits(u64 mask) { return mask ? 64 - __builtin_clzll(mask) : 0; }

// Text attributes parse the unsigned forms of the number parser.
int parse_ulong(const char* buf, unsigned long* val) { return kstrtoul(buf, 0, val); }

// Builds a show function and its read-only attribute from one field name. PCI_ID_SHOW(vendor, ...)
// yields vendor_show and dev_attr_vendor, and the stringised name becomes the file name, so a
// field of pci_dev and its file are always called the same.
#define PCI_ID_SHOW(field, fmt)                                                         \
    ssize_t field##_show(device* dev, device_attribute*, char* buf)                     \
    {                                                                                   \
        return sysfs_emit(buf, fmt, attr_pdev(dev)->field);                             \
    }                                                                                   \
    device_attribute dev_attr_##field = {{#field, 0444}, field##_show, nullptr};

PCI_ID_SHOW(vendor, "0x%04x\n")
PCI_ID_SHOW(device, "0x%04x\n")
PCI_ID_SHOW(subsystem_vendor, "0x%04x\n")
PCI_ID_SHOW(subsystem_device, "0x%04x\n")
PCI_ID_SHOW(revision, "0x%02x\n")
PCI_ID_SHOW(irq, "%u\n")

#undef PCI_ID_SHOW

ssize_t class_show(device* dev, device_attribute*, char* buf)
{
    // The class is three bytes: base class, subclass and programming interface. The mask keeps the
    // output at six digits.
    return sysfs_emit(buf, "0x%06x\n", attr_pdev(dev)->class_ & 0xffffffu);
}
device_attribute dev_attr_class = {{"class", 0444}, class_show, nullptr};

ssize_t power_state_show(device* dev, device_attribute*, char* buf)
{
    static const char* const names[] = {"error", "D0", "D1", "D2", "D3hot", "D3cold", "unknown"};
    // The shift by one makes room for -1, which prints "error"; 0 then prints "D0" and 4 prints
    // "D3cold". Values outside the table are turned into its last entry, "unknown", so the index
    // stays in bounds.
    int state = attr_pdev(dev)->current_state + 1;
    if (state < 0 || state >= int(sizeof names / sizeof names[0]))
        state = int(sizeof names / sizeof names[0]) - 1;
    return sysfs_emit(buf, "%s\n", names[state]);
}
device_attribute dev_attr_power_state = {{"power_state", 0444}, power_state_show, nullptr};

ssize_t resource_show(device* dev, device_attribute*, char* buf)
{
    pci_dev* pdev = attr_pdev(dev);
    // The entries from PCI_BRIDGE_RESOURCES on are printed only for a device with a bus behind it,
    // so the number of lines in the file depends on the device.
    int max = pdev->subordinate ? DEVICE_COUNT_RESOURCE : PCI_BRIDGE_RESOURCES;
    int len = 0;
    for (int i = 0; i < max; i++) {
        resource* res = &pdev->resource[i];
        resource_size_t start = 0, end = 0;
        pci_resource_to_user(pdev, i, res, &start, &end);
        // len is both the write offset and the running total, so each line starts where the one
        // before ended. The addresses are those pci_resource_to_user gives, while the flags are
        // the kernel's own.
        len += sysfs_emit_at(buf, len, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)start,
                             (unsigned long long)end, (unsigned long long)res->flags);
    }
    return len;
}
device_attribute dev_attr_resource = {{"resource", 0444}, resource_show, nullptr};

// Serves the CPU files of both devices and buses. The device is not consulted: the answer is the
// set of possible CPUs, as a hex mask or, with list set, as ranges such as 0-7.
ssize_t cpus_show(bool list, char* buf)
{
    return bitmap_print_to_pagebuf(list, buf, cpu_possible_mask->bits, int(NR_CPUS));
}
ssize_t local_cpus_show(device*, device_attribute*, char* buf) { return cpus_show(false, buf); }
ssize_t local_cpulist_show(device*, device_attribute*, char* buf) { return cpus_show(true, buf); }
device_attribute dev_attr_local_cpus = {{"local_cpus", 0444}, local_cpus_show, nullptr};
device_attribute dev_attr_local_cpulist = {{"local_cpulist", 0444}, local_cpulist_show, nullptr};

ssize_t modalias_show(device* dev, device_attribute*, char* buf)
{
    pci_dev* pdev = attr_pdev(dev);
    // The casts to u8 cut the class into its three bytes: 0x030000 ends the string with
    // bc03sc00i00. User space matches this string against module aliases, so its layout must not
    // change.
    return sysfs_emit(buf, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", pdev->vendor, pdev->device,
                      pdev->subsystem_vendor, pdev->subsystem_device, u8(pdev->class_ >> 16), u8(pdev->class_ >> 8),
                      u8(pdev->class_));
}
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

ssize_t dma_mask_bits_show(device* dev, device_attribute*, char* buf)
{
    // dma_mask is a pointer and may be null, which prints 0. A mask of 0xffffffff prints 32. The
    // coherent mask below is a plain value and needs no such test.
    return sysfs_emit(buf, "%d\n", mask_bits(dev->dma_mask ? *dev->dma_mask : 0));
}
ssize_t consistent_dma_mask_bits_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", mask_bits(dev->coherent_dma_mask));
}
device_attribute dev_attr_dma_mask_bits = {{"dma_mask_bits", 0444}, dma_mask_bits_show, nullptr};
device_attribute dev_attr_consistent_dma_mask_bits = {
    {"consistent_dma_mask_bits", 0444}, consistent_dma_mask_bits_show, nullptr};

ssize_t enable_show(device* dev, device_attribute*, char* buf)
{
    // This is a use count, not a flag, so it can be greater than 1.
    return sysfs_emit(buf, "%u\n", unsigned(atomic_read(&attr_pdev(dev)->enable_cnt)));
}
ssize_t enable_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    pci_dev* pdev = attr_pdev(dev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long val;
    if (parse_ulong(buf, &val) < 0)
        return -EINVAL;
    ssize_t result = 0;
    // The lock covers the test of dev->driver and the action after it, so that no driver binds in
    // between. A bound driver gives -EBUSY, and disabling a device that is not enabled gives -EIO.
    device_lock(dev);
    if (dev->driver)
        result = -EBUSY;
    else if (val)
        result = pci_enable_device(pdev);
    else if (pci_is_enabled(pdev))
        pci_disable_device(pdev);
    else
        result = -EIO;
    device_unlock(dev);
    return result < 0 ? result : ssize_t(count);
}
device_attribute dev_attr_enable = {{"enable", 0644}, enable_show, enable_store};

ssize_t broken_parity_status_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(attr_pdev(dev)->broken_parity_status));
}
ssize_t broken_parity_status_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned long val;
    if (parse_ulong(buf, &val) < 0)
        return -EINVAL;
    // Any nonzero number is stored as true, so reading the file back gives 0 or 1.
    attr_pdev(dev)->broken_parity_status = val != 0;
    return ssize_t(count);
}
device_attribute dev_attr_broken_parity_status = {
    {"broken_parity_status", 0644}, broken_parity_status_show, broken_parity_status_store};

ssize_t msi_bus_show(device* dev, device_attribute*, char* buf)
{
    pci_dev* pdev = attr_pdev(dev);
    pci_bus* sub = pdev->subordinate;
    // For a bridge the file speaks of the bus behind it, for any other device of the device
    // itself. Both flags say "no MSI", so they are negated to make 1 mean allowed.
    return sysfs_emit(buf, "%u\n", sub ? !(sub->bus_flags & PCI_BUS_FLAGS_NO_MSI) : !pdev->no_msi);
}
ssize_t msi_bus_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    pci_dev* pdev = attr_pdev(dev);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long val;
    if (parse_ulong(buf, &val) < 0)
        return -EINVAL;
    pci_bus* sub = pdev->subordinate;
    // Without a bus behind it, the setting goes to the device's own no_msi, and the bus flags stay
    // untouched. The choice has to match the one in msi_bus_show, or a value written could not be
    // read back.
    if (!sub) {
        pdev->no_msi = !val;
        pci_info(pdev, "MSI/MSI-X %s for future drivers\n", val ? "allowed" : "disallowed");
        return ssize_t(count);
    }
    // Clears or sets the one bit and keeps the other bus flags. The cast brings the inverted
    // constant back to 16 bits.
    if (val)
        sub->bus_flags &= u16(~PCI_BUS_FLAGS_NO_MSI);
    else
        sub->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
    dev_info(&sub->dev, "MSI/MSI-X %s for future drivers of devices on this bus\n", val ? "allowed" : "disallowed");
    return ssize_t(count);
}
device_attribute dev_attr_msi_bus = {{"msi_bus", 0644}, msi_bus_show, msi_bus_store};

ssize_t devspec_show(device* dev, device_attribute*, char* buf)
{
    device_node* np = dev->of_node;
    // A device without a firmware node gives an empty file, not an error.
    if (!np)
        return 0;
    return sysfs_emit(buf, "%pOF\n", np);
}
device_attribute dev_attr_devspec = {{"devspec", 0444}, devspec_show, nullptr};

ssize_t driver_override_show(device* dev, device_attribute*, char* buf)
{
    // The string is formatted under the device lock, so that no holder of that lock can replace or
    // free it halfway.
    device_lock(dev);
    ssize_t len = sysfs_emit(buf, "%s\n", attr_pdev(dev)->driver_override);
    device_unlock(dev);
    return len;
}
ssize_t driver_override_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    const char** override = const_cast<const char**>(&attr_pdev(dev)->driver_override);
    int ret = driver_set_override(dev, override, buf, count);
    return ret ? ret : ssize_t(count);
}
device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show, driver_override_store};

ssize_t ari_enabled_show(device* dev, device_attribute*, char* buf)
{
    // ARI is a property of the bus, so all functions on one bus report the same value.
    return sysfs_emit(buf, "%u\n", unsigned(pci_ari_enabled(attr_pdev(dev)->bus)));
}
device_attribute dev_attr_ari_enabled = {{"ari_enabled", 0444}, ari_enabled_show, nullptr};

// Shown for each PCI device, as the group below has no visibility callback. The null entry at the
// end is what stops sysfs, so new attributes go before it.
attribute* pci_dev_attrs[] = {
    &dev_attr_power_state.attr,
    &dev_attr_resource.attr,
    &dev_attr_vendor.attr,
    &dev_attr_device.attr,
    &dev_attr_subsystem_vendor.attr,
    &dev_attr_subsystem_device.attr,
    &dev_attr_revision.attr,
    &dev_attr_class.attr,
    &dev_attr_irq.attr,
    &dev_attr_local_cpus.attr,
    &dev_attr_local_cpulist.attr,
    &dev_attr_modalias.attr,
    &dev_attr_dma_mask_bits.attr,
    &dev_attr_consistent_dma_mask_bits.attr,
    &dev_attr_enable.attr,
    &dev_attr_broken_parity_status.attr,
    &dev_attr_msi_bus.attr,
    &dev_attr_devspec.attr,
    &dev_attr_driver_override.attr,
    &dev_attr_ari_enabled.attr,
    nullptr,
};

const attribute_group pci_dev_group = {nullptr, nullptr, nullptr, pci_dev_attrs, nullptr};

// ---- Configuration space ----

// What the opener may read: everything with CAP_SYS_ADMIN, else the
// standard header (and a CardBus bridge's longer one).
unsigned int config_readable(file* filp, pci_dev* dev)
{
    // With an open file the opener's credentials count, not just those of the task now reading;
    // without one, the current task is asked.
    if (filp ? file_ns_capable(filp, &init_user_ns, CAP_SYS_ADMIN) : capable(CAP_SYS_ADMIN))
        return unsigned(dev->cfg_size);
    return dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? 128u : 64u;
}

}  // namespace

// Splits a range into naturally aligned accesses: a byte and a word to reach a multiple of 4, then
// 32-bit reads, then a word and a byte for the rest. For pos 1 and count 10 these are a byte at 1,
// a word at 2, a dword at 4, a word at 8 and a byte at 10. The range is not checked here, so the
// caller must have cut it to the configuration space. The result is count.
size_t pci_user_config_read(pci_dev* dev, u8* data, loff_t pos, size_t count)
{
    unsigned int off = unsigned(pos);
    size_t size = count;
    // Pairs with the put at the end, so that the device stays accessible for the whole transfer
    // and not just for one access.
    pci_config_pm_runtime_get(dev);
    if ((off & 1) && size) {
        u8 val;
        pci_user_read_config_byte(dev, int(off), &val);
        data[off - unsigned(pos)] = val;
        off++;
        size--;
    }
    // Exactly two bytes left are handled by the word after the loop. If off is still not a
    // multiple of 4 past this step, at most two bytes remain, so the loop below only starts
    // aligned.
    if ((off & 3) && size > 2) {
        u16 val;
        pci_user_read_config_word(dev, int(off), &val);
        data[off - unsigned(pos)] = u8(val);
        data[off - unsigned(pos) + 1] = u8(val >> 8);
        off += 2;
        size -= 2;
    }
    while (size > 3) {
        u32 val;
        pci_user_read_config_dword(dev, int(off), &val);
        // Bytes are stored lowest first, whatever the CPU's byte order: 0x12345678 becomes 78 56
        // 34 12. off minus pos is the index into data.
        for (int i = 0; i < 4; i++)
            data[off - unsigned(pos) + unsigned(i)] = u8(val >> (8 * i));
        off += 4;
        size -= 4;
        // A full 4096-byte space takes 1024 of these accesses, so the loop gives other tasks a
        // chance to run in between.
        cond_resched();
    }
    if (size >= 2) {
        u16 val;
        pci_user_read_config_word(dev, int(off), &val);
        data[off - unsigned(pos)] = u8(val);
        data[off - unsigned(pos) + 1] = u8(val >> 8);
        off += 2;
        size -= 2;
    }
    if (size > 0) {
        u8 val;
        pci_user_read_config_byte(dev, int(off), &val);
        data[off - unsigned(pos)] = val;
    }
    pci_config_pm_runtime_put(dev);
    return count;
}

size_t pci_user_config_write(pci_dev* dev, const u8* data, loff_t pos, size_t count)
{
    unsigned int off = unsigned(pos);
    size_t size = count;
    // Captures off by reference, so at(0) is always the byte for the current register offset. The
    // widening to u32 matters for the shift by 24, which on a promoted int could reach the sign
    // bit.
    auto at = [&](unsigned i) { return u32(data[off - unsigned(pos) + i]); };
    pci_config_pm_runtime_get(dev);
    // Uses the same split as pci_user_config_read, so writing 4 bytes at offset 6 makes two word
    // accesses, at 6 and 8, and no dword that crosses a boundary.
    if ((off & 1) && size) {
        pci_user_write_config_byte(dev, int(off), u8(at(0)));
        off++;
        size--;
    }
    if ((off & 3) && size > 2) {
        pci_user_write_config_word(dev, int(off), u16(at(0) | at(1) << 8));
        off += 2;
        size -= 2;
    }
    while (size > 3) {
        // Puts the value together lowest byte first, the mirror of the read, so data read from the
        // file can be written back unchanged.
        pci_user_write_config_dword(dev, int(off), at(0) | at(1) << 8 | at(2) << 16 | at(3) << 24);
        off += 4;
        size -= 4;
    }
    if (size >= 2) {
        pci_user_write_config_word(dev, int(off), u16(at(0) | at(1) << 8));
        off += 2;
        size -= 2;
    }
    if (size)
        pci_user_write_config_byte(dev, int(off), u8(at(0)));
    pci_config_pm_runtime_put(dev);
    return count;
}

bool pci_config_write_is_exclusive(pci_dev* dev, loff_t pos, size_t count)
{
    return resource_is_exclusive(&dev->driver_exclusive_resource, u64(pos), resource_size_t(count));
}

namespace {

ssize_t pci_read_config(file* filp, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_dev* dev = to_pci_dev(kobj_to_dev(kobj));
    unsigned int size = config_readable(filp, dev);
    // Reading at or past the end returns 0, which is end of file. Negative offsets are sorted out
    // before the cast, which would make them huge.
    if (off < 0 || u64(off) >= size)
        return 0;
    // For a reader limited to 64 bytes, off 60 with count 16 becomes a read of 4 bytes.
    if (u64(off) + count > size)
        count = size_t(size - u64(off));
    return ssize_t(pci_user_config_read(dev, reinterpret_cast<u8*>(buf), off, count));
}

ssize_t pci_write_config(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_dev* dev = to_pci_dev(kobj_to_dev(kobj));
    ORVEK_DATA_ONCE static bool warned;
    // A write into a range that a driver has claimed is reported but still carried out. The
    // message appears once, for whichever device comes first, because warned is shared by all of
    // them; the taint is added on each such write.
    if (pci_config_write_is_exclusive(dev, off, count)) {
        if (!warned) {
            warned = true;
            pci_warn(dev, "%s: Unexpected write to kernel-exclusive config offset %llx", current->comm,
                     (unsigned long long)off);
        }
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    }
    if (off < 0 || off >= dev->cfg_size)
        return 0;
    // The write is cut at the end of the space, and the shorter count is what the caller gets
    // back.
    if (u64(off) + count > u64(dev->cfg_size))
        count = size_t(u64(dev->cfg_size) - u64(off));
    return ssize_t(pci_user_config_write(dev, reinterpret_cast<const u8*>(buf), off, count));
}

// The size of 0 is a placeholder that pci_dev_config_attr_is_visible overwrites when the file is
// set up.
bin_attribute bin_attr_config = {{"config", 0644}, 0, nullptr, nullptr, pci_read_config, pci_write_config, nullptr};
bin_attribute* pci_dev_config_attrs[] = {&bin_attr_config, nullptr};

// Yields one of two sizes, even for a cfg_size that lies between them. The handlers above still
// cut each access at the real cfg_size.
size_t pci_dev_config_attr_bin_size(pci_dev* pdev) { return pdev->cfg_size > PCI_CFG_SPACE_SIZE ? 4096 : 256; }

umode_t pci_dev_config_attr_is_visible(kobject* kobj, bin_attribute* a, int)
{
    // The file's size follows the device's configuration space size.
    a->size = pci_dev_config_attr_bin_size(to_pci_dev(kobj_to_dev(kobj)));
    return a->attr.mode;
}

const attribute_group pci_dev_config_attr_group = {nullptr, nullptr, pci_dev_config_attr_is_visible, nullptr,
                                                   pci_dev_config_attrs};

// ---- Control files ----

ssize_t reset_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned long val;
    // Only 1 triggers the reset. Unlike in the remove and rescan files, 0 is an error here and not
    // a request to do nothing.
    if (parse_ulong(buf, &val) < 0 || val != 1)
        return -EINVAL;
    int ret = pci_reset_function(attr_pdev(dev));
    return ret < 0 ? ret : ssize_t(count);
}
device_attribute dev_attr_reset = {{"reset", 0200}, nullptr, reset_store};
attribute* pci_dev_reset_attrs[] = {&dev_attr_reset.attr, nullptr};

// Returning 0 hides the file, so it exists only on devices for which some reset is supported. The
// other visibility callbacks below work the same way.
umode_t pci_dev_reset_attr_is_visible(kobject* kobj, attribute* a, int)
{
    return pci_reset_supported(to_pci_dev(kobj_to_dev(kobj))) ? a->mode : 0;
}

const attribute_group pci_dev_reset_attr_group = {nullptr, pci_dev_reset_attr_is_visible, nullptr,
                                                  pci_dev_reset_attrs, nullptr};

ssize_t boot_vga_show(device* dev, device_attribute*, char* buf)
{
    // The flag marks a ROM whose contents are a shadow copy in memory. The double negation turns
    // the flag bit into 1 or 0.
    return sysfs_emit(buf, "%u\n",
                      unsigned(!!(attr_pdev(dev)->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW)));
}
device_attribute dev_attr_boot_vga = {{"boot_vga", 0444}, boot_vga_show, nullptr};
attribute* pci_dev_vga_attrs[] = {&dev_attr_boot_vga.attr, nullptr};

umode_t pci_dev_vga_attr_is_visible(kobject* kobj, attribute* a, int)
{
    // The shift drops the programming interface byte: 0x030000 becomes 0x0300 and matches.
    return (to_pci_dev(kobj_to_dev(kobj))->class_ >> 8) == PCI_CLASS_DISPLAY_VGA ? a->mode : 0;
}

const attribute_group pci_dev_vga_attr_group = {nullptr, pci_dev_vga_attr_is_visible, nullptr, pci_dev_vga_attrs,
                                                nullptr};

ssize_t remove_store(device* dev, device_attribute* attr, const char* buf, size_t count)
{
    unsigned long val;
    if (parse_ulong(buf, &val) < 0)
        return -EINVAL;
    // The file has to take itself out first. Removing the device removes its files and waits for
    // running callbacks, so this write would otherwise wait for itself. The call returns true for
    // just one of several writers, so the device is removed once. Nothing after this line may
    // touch dev.
    if (val && sysfs_remove_file_self(&dev->kobj, &attr->attr))
        pci_stop_and_remove_bus_device_locked(attr_pdev(dev));
    return ssize_t(count);
}
device_attribute dev_attr_remove = {{"remove", 0220}, nullptr, remove_store};

ssize_t dev_rescan_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned long val;
    if (parse_ulong(buf, &val) < 0)
        return -EINVAL;
    if (val) {
        // Keeps other rescans and removals out while the tree changes. The scan covers the whole
        // bus the device sits on, not just this device.
        pci_lock_rescan_remove();
        pci_rescan_bus(attr_pdev(dev)->bus);
        pci_unlock_rescan_remove();
    }
    return ssize_t(count);
}
device_attribute dev_attr_dev_rescan = {{"rescan", 0200}, nullptr, dev_rescan_store};

attribute* pci_dev_hp_attrs[] = {&dev_attr_remove.attr, &dev_attr_dev_rescan.attr, nullptr};

umode_t pci_dev_hp_attr_is_visible(kobject* kobj, attribute* a, int)
{
    // Virtual functions get neither remove nor rescan.
    return to_pci_dev(kobj_to_dev(kobj))->is_virtfn ? 0 : a->mode;
}

const attribute_group pci_dev_hp_attr_group = {nullptr, pci_dev_hp_attr_is_visible, nullptr, pci_dev_hp_attrs,
                                               nullptr};

// Reads the bridge's register on each call instead of a stored bus number, so the file shows what
// the hardware holds now. where selects the register, and a failed read becomes -EINVAL.
ssize_t bus_number_show(device* dev, int where, char* buf)
{
    u8 val;
    if (pci_read_config_byte(attr_pdev(dev), where, &val))
        return -EINVAL;
    return sysfs_emit(buf, "%u\n", unsigned(val));
}
ssize_t subordinate_bus_number_show(device* dev, device_attribute*, char* buf)
{
    return bus_number_show(dev, PCI_SUBORDINATE_BUS, buf);
}
ssize_t secondary_bus_number_show(device* dev, device_attribute*, char* buf)
{
    return bus_number_show(dev, PCI_SECONDARY_BUS, buf);
}
device_attribute dev_attr_subordinate_bus_number = {
    {"subordinate_bus_number", 0444}, subordinate_bus_number_show, nullptr};
device_attribute dev_attr_secondary_bus_number = {{"secondary_bus_number", 0444}, secondary_bus_number_show, nullptr};

ssize_t reset_subordinate_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned long val;
    if (parse_ulong(buf, &val) < 0)
        return -EINVAL;
    // 0 is accepted and does nothing. A failed reset returns its own error code in place of count.
    if (val) {
        int ret = pci_bridge_secondary_bus_reset(attr_pdev(dev));
        if (ret)
            return ret;
    }
    return ssize_t(count);
}
device_attribute dev_attr_reset_subordinate = {{"reset_subordinate", 0200}, nullptr, reset_subordinate_store};

attribute* pci_bridge_attrs[] = {
    &dev_attr_subordinate_bus_number.attr,
    &dev_attr_secondary_bus_number.attr,
    &dev_attr_reset_subordinate.attr,
    nullptr,
};

umode_t pci_bridge_attr_is_visible(kobject* kobj, attribute* a, int)
{
    // The bus number registers and the secondary reset exist only in a bridge, so other devices do
    // not show these files.
    return pci_is_bridge(to_pci_dev(kobj_to_dev(kobj))) ? a->mode : 0;
}

const attribute_group pci_bridge_attr_group = {nullptr, pci_bridge_attr_is_visible, nullptr, pci_bridge_attrs,
                                               nullptr};

ssize_t current_link_speed_show(device* dev, device_attribute*, char* buf)
{
    u16 linkstat;
    if (pcie_capability_read_word(attr_pdev(dev), PCI_EXP_LNKSTA, &linkstat))
        return -EINVAL;
    // The low bits of the link status are a speed code that indexes pcie_link_speed. The mask also
    // bounds the index.
    return sysfs_emit(buf, "%s\n", pci_speed_string(pcie_link_speed[linkstat & PCI_EXP_LNKSTA_CLS]));
}
ssize_t current_link_width_show(device* dev, device_attribute*, char* buf)
{
    u16 linkstat;
    if (pcie_capability_read_word(attr_pdev(dev), PCI_EXP_LNKSTA, &linkstat))
        return -EINVAL;
    // The width field starts at bit 4: a link status of 0x0083 has speed code 3 and width 0x80 >>
    // 4, which is 8 lanes.
    return sysfs_emit(buf, "%u\n", unsigned((linkstat & PCI_EXP_LNKSTA_NLW) >> 4));
}
ssize_t max_link_width_show(device* dev, device_attribute*, char* buf)
{
    // Comes from the link capabilities, so it can be higher than the current width when fewer
    // lanes were trained.
    return sysfs_emit(buf, "%u\n", unsigned(pcie_get_width_cap(attr_pdev(dev))));
}
ssize_t max_link_speed_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%s\n", pci_speed_string(pcie_get_speed_cap(attr_pdev(dev))));
}
device_attribute dev_attr_current_link_speed = {{"current_link_speed", 0444}, current_link_speed_show, nullptr};
device_attribute dev_attr_current_link_width = {{"current_link_width", 0444}, current_link_width_show, nullptr};
device_attribute dev_attr_max_link_width = {{"max_link_width", 0444}, max_link_width_show, nullptr};
device_attribute dev_attr_max_link_speed = {{"max_link_speed", 0444}, max_link_speed_show, nullptr};

attribute* pcie_dev_attrs[] = {
    &dev_attr_current_link_speed.attr,
    &dev_attr_current_link_width.attr,
    &dev_attr_max_link_width.attr,
    &dev_attr_max_link_speed.attr,
    nullptr,
};

umode_t pcie_dev_attr_is_visible(kobject* kobj, attribute* a, int)
{
    // The link registers belong to the PCI Express capability, so conventional devices do not show
    // these files.
    return pci_is_pcie(to_pci_dev(kobj_to_dev(kobj))) ? a->mode : 0;
}

const attribute_group pcie_dev_attr_group = {nullptr, pcie_dev_attr_is_visible, nullptr, pcie_dev_attrs, nullptr};

// ---- Bus devices and the bus type ----

ssize_t bus_rescan_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned long val;
    if (parse_ulong(buf, &val) < 0)
        return -EINVAL;
    if (val) {
        pci_bus* bus = to_pci_bus(dev);
        pci_lock_rescan_remove();
        // An empty bus behind a bridge is rescanned through that bridge, so that its windows can
        // be resized for what turns up. A root bus has no bridge above it, so it is tested first
        // and takes the plain scan even when empty.
        if (!pci_is_root_bus(bus) && list_empty(&bus->devices))
            pci_rescan_bus_bridge_resize(bus->self);
        else
            pci_rescan_bus(bus);
        pci_unlock_rescan_remove();
    }
    return ssize_t(count);
}
device_attribute dev_attr_bus_rescan = {{"rescan", 0200}, nullptr, bus_rescan_store};

ssize_t cpuaffinity_show(device*, device_attribute*, char* buf) { return cpus_show(false, buf); }
ssize_t cpulistaffinity_show(device*, device_attribute*, char* buf) { return cpus_show(true, buf); }
device_attribute dev_attr_cpuaffinity = {{"cpuaffinity", 0444}, cpuaffinity_show, nullptr};
device_attribute dev_attr_cpulistaffinity = {{"cpulistaffinity", 0444}, cpulistaffinity_show, nullptr};

attribute* pcibus_attrs[] = {
    &dev_attr_bus_rescan.attr,
    &dev_attr_cpuaffinity.attr,
    &dev_attr_cpulistaffinity.attr,
    nullptr,
};

const attribute_group pcibus_group = {nullptr, nullptr, nullptr, pcibus_attrs, nullptr};

ssize_t rescan_store(const bus_type*, const char* buf, size_t count)
{
    unsigned long val;
    if (parse_ulong(buf, &val) < 0)
        return -EINVAL;
    if (val) {
        pci_lock_rescan_remove();
        // Null starts the walk, and null from pci_find_next_bus ends it. The lock is held over the
        // whole walk, not per bus, so that no removal can take away the bus the next step starts
        // from.
        pci_bus* b = nullptr;
        while ((b = pci_find_next_bus(b)) != nullptr)
            pci_rescan_bus(b);
        pci_unlock_rescan_remove();
    }
    return ssize_t(count);
}
bus_attribute bus_attr_rescan = {{"rescan", 0200}, nullptr, rescan_store};

attribute* pci_bus_attrs[] = {&bus_attr_rescan.attr, nullptr};
const attribute_group pci_bus_group = {nullptr, nullptr, nullptr, pci_bus_attrs, nullptr};

// ---- BAR files ----

int attr_bar(const bin_attribute* attr) { return int(reinterpret_cast<uintptr_t>(attr->private_)); }

int pci_mmap_resource(kobject* kobj, bin_attribute* attr, vm_area_struct* vma, bool write_combine)
{
    pci_dev* pdev = to_pci_dev(kobj_to_dev(kobj));
    int bar = attr_bar(attr);
    resource* res = &pdev->resource[bar];
    // Memory that a driver holds exclusively may not be mapped. The test applies to memory BARs
    // only, as an I/O BAR's start is a port number and not a memory address.
    if ((res->flags & IORESOURCE_MEM) && iomem_is_exclusive(res->start))
        return -EINVAL;
    // Keeps the mapping inside the BAR; PCI_MMAP_SYSFS says that the file offset counts from the
    // start of the BAR.
    if (!pci_mmap_fits(pdev, bar, vma, PCI_MMAP_SYSFS))
        return -EINVAL;
    pci_mmap_state kind = (res->flags & IORESOURCE_MEM) ? pci_mmap_mem : pci_mmap_io;
    return pci_mmap_resource_range(pdev, bar, vma, kind, write_combine);
}

int pci_mmap_resource_uc(file*, kobject* kobj, bin_attribute* attr, vm_area_struct* vma)
{
    return pci_mmap_resource(kobj, attr, vma, false);
}

int pci_mmap_resource_wc(file*, kobject* kobj, bin_attribute* attr, vm_area_struct* vma)
{
    return pci_mmap_resource(kobj, attr, vma, true);
}

// One port access of the width of T between the port and buf; a read that
// faults gives all ones.
template <typename T, bool (*read)(unsigned long, T*), bool (*write_port)(unsigned long, T)>
ssize_t port_access(unsigned long port, char* buf, bool write)
{
    T v;
    if (write) {
        // Copied with memcpy because buf need not be aligned for T.
        memcpy(&v, buf, sizeof v);
        write_port(port, v);
    } else {
        // For the narrow types ~T(0) is computed as int, and the outer cast cuts it back, so u8
        // gives 0xff. The access still counts as complete and returns its width.
        if (!read(port, &v))
            v = T(~T(0));
        memcpy(buf, &v, sizeof v);
    }
    return ssize_t(sizeof v);
}

// One port access of count bytes at the BAR's start plus off; a read that
// faults gives all ones.
ssize_t pci_resource_io(kobject* kobj, bin_attribute* attr, char* buf, loff_t off, size_t count, bool write)
{
    pci_dev* pdev = to_pci_dev(kobj_to_dev(kobj));
    int bar = attr_bar(attr);
    if (off < 0)
        return -EINVAL;
    // Added in 64 bits and compared with the last port, which is inclusive. For ports 0x1000 to
    // 0x101f, off 0x20 is past the end and returns 0, while 4 bytes at off 0x1e would run to
    // 0x1021 and give -EINVAL.
    u64 port = u64(pci_resource_start(pdev, bar)) + u64(off);
    u64 end = u64(pci_resource_end(pdev, bar));
    if (port > end)
        return 0;
    if (count == 0 || port + count - 1 > end)
        return -EINVAL;
    auto p = static_cast<unsigned long>(port);
    // The count chooses the access width, so a request is never split into several port accesses.
    // Any other length is refused.
    switch (count) {
    case 1:
        return port_access<u8, arch_port_read8, arch_port_write8>(p, buf, write);
    case 2:
        return port_access<u16, arch_port_read16, arch_port_write16>(p, buf, write);
    case 4:
        return port_access<u32, arch_port_read32, arch_port_write32>(p, buf, write);
    default:
        return -EINVAL;
    }
}

ssize_t pci_read_resource_io(file*, kobject* kobj, bin_attribute* attr, char* buf, loff_t off, size_t count)
{
    return pci_resource_io(kobj, attr, buf, off, count, false);
}

ssize_t pci_write_resource_io(file*, kobject* kobj, bin_attribute* attr, char* buf, loff_t off, size_t count)
{
    return pci_resource_io(kobj, attr, buf, off, count, true);
}

// Also serves as the rollback of pci_create_resource_files, so it accepts a device with only some
// files. Each file leaves sysfs before its record is freed, since the record holds the name and
// callbacks in use. Cleared pointers make a second call harmless.
void pci_remove_resource_files(pci_dev* pdev)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        bin_attribute** slots[] = {&pdev->res_attr[i], &pdev->res_attr_wc[i]};
        for (bin_attribute** slot : slots) {
            if (*slot) {
                sysfs_remove_bin_file(&pdev->dev.kobj, *slot);
                kfree(*slot);
                *slot = nullptr;
            }
        }
    }
}

int pci_create_attr(pci_dev* pdev, int num, bool write_combine)
{
    // The record and its name in one allocation: "resource%d_wc".
    constexpr size_t name_len = sizeof "resource0_wc";
    auto* res_attr = static_cast<bin_attribute*>(kzalloc(sizeof(bin_attribute) + name_len, GFP_ATOMIC));
    if (!res_attr)
        return -ENOMEM;
    // The name starts right behind the record, so a single kfree of the record releases both.
    char* name = reinterpret_cast<char*>(res_attr + 1);
    if (write_combine) {
        snprintf(name, name_len, "resource%d_wc", num);
        res_attr->mmap = pci_mmap_resource_wc;
    } else {
        snprintf(name, name_len, "resource%d", num);
        // Only an I/O BAR can be read and written through its file; a memory BAR offers mmap
        // alone.
        if (pci_resource_flags(pdev, num) & IORESOURCE_IO) {
            res_attr->read = pci_read_resource_io;
            res_attr->write = pci_write_resource_io;
        }
        res_attr->mmap = pci_mmap_resource_uc;
    }
    if (pci_resource_flags(pdev, num) & IORESOURCE_MEM)
        res_attr->f_mapping = iomem_get_mapping;
    res_attr->attr.name = name;
    res_attr->attr.mode = 0600;
    res_attr->size = size_t(pci_resource_len(pdev, num));
    res_attr->private_ = reinterpret_cast<void*>(uintptr_t(num));
    int retval = sysfs_create_bin_file(&pdev->dev.kobj, res_attr);
    // The record is stored in pdev only once its file exists, so pci_remove_resource_files never
    // sees one that failed. That is why it is freed here.
    if (retval) {
        kfree(res_attr);
        return retval;
    }
    (write_combine ? pdev->res_attr_wc : pdev->res_attr)[num] = res_attr;
    return 0;
}

int pci_create_resource_files(pci_dev* pdev)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        // An unused BAR has length 0 and gets no file, so the numbers in the file names can have
        // gaps.
        if (!pci_resource_len(pdev, i))
            continue;
        int retval = pci_create_attr(pdev, i, false);
        // A prefetchable BAR gets a second, write-combining file, for instance resource2_wc beside
        // resource2. If either file fails, the files of all BARs are taken down again.
        if (!retval && (pci_resource_flags(pdev, i) & IORESOURCE_PREFETCH))
            retval = pci_create_attr(pdev, i, true);
        if (retval) {
            pci_remove_resource_files(pdev);
            return retval;
        }
    }
    return 0;
}

// ---- Legacy files of a bus ----

ssize_t pci_read_legacy_io(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_bus* bus = to_pci_bus(kobj_to_dev(kobj));
    // Legacy ports are accessed as a byte, word or dword, and the count also decides how many
    // bytes of val are copied below.
    if (count != 1 && count != 2 && count != 4)
        return -EINVAL;
    u32 val = 0;
    int ret = pci_legacy_read(bus, off, &val, count);
    if (ret < 0)
        return ret;
    // Narrowing to a variable of the right width before the copy picks the low bytes on either
    // byte order.
    if (count == 1) {
        u8 v = u8(val);
        memcpy(buf, &v, 1);
    } else if (count == 2) {
        u16 v = u16(val);
        memcpy(buf, &v, 2);
    } else {
        memcpy(buf, &val, 4);
    }
    return ret;
}

ssize_t pci_write_legacy_io(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_bus* bus = to_pci_bus(kobj_to_dev(kobj));
    if (count != 1 && count != 2 && count != 4)
        return -EINVAL;
    // Starts at zero because a short write fills only count of its four bytes.
    u32 val = 0;
    memcpy(&val, buf, count);
    return pci_legacy_write(bus, off, val, count);
}

int pci_mmap_legacy_io(file*, kobject* kobj, bin_attribute*, vm_area_struct* vma)
{
    // The last argument tells port space (0) from legacy memory (1); it is the one difference
    // between the two mmap handlers.
    return pci_mmap_legacy_page_range(to_pci_bus(kobj_to_dev(kobj)), vma, 0);
}

int pci_mmap_legacy_mem(file*, kobject* kobj, bin_attribute*, vm_area_struct* vma)
{
    return pci_mmap_legacy_page_range(to_pci_bus(kobj_to_dev(kobj)), vma, 1);
}

}  // namespace

void pci_create_legacy_files(pci_bus* b)
{
    // Buses found before the late init level are skipped here; pci_sysfs_init comes back for them.
    if (!sysfs_initialized)
        return;
    // Both records are in one array with legacy_io at its start, so freeing legacy_io frees
    // legacy_mem too.
    auto* attrs = static_cast<bin_attribute*>(kcalloc(2, sizeof(bin_attribute), GFP_ATOMIC));
    if (attrs) {
        b->legacy_io = &attrs[0];
        b->legacy_io->attr = {"legacy_io", 0600};
        b->legacy_io->size = 0xffff;
        b->legacy_io->read = pci_read_legacy_io;
        b->legacy_io->write = pci_write_legacy_io;
        b->legacy_io->mmap = pci_mmap_legacy_io;
        b->legacy_mem = &attrs[1];
        b->legacy_mem->attr = {"legacy_mem", 0600};
        b->legacy_mem->size = 1024 * 1024;
        b->legacy_mem->mmap = pci_mmap_legacy_mem;
        // It is both files or neither: if the second cannot be made, the first is removed. The
        // records are then freed and the pointers cleared, which tells pci_remove_legacy_files
        // that there is nothing to do.
        if (!sysfs_create_bin_file(&b->dev.kobj, b->legacy_io)) {
            if (!sysfs_create_bin_file(&b->dev.kobj, b->legacy_mem))
                return;
            sysfs_remove_bin_file(&b->dev.kobj, b->legacy_io);
        }
        kfree(attrs);
        b->legacy_io = b->legacy_mem = nullptr;
    }
    dev_warn(&b->dev, "could not create legacy I/O port and ISA memory resources in sysfs\n");
}

void pci_remove_legacy_files(pci_bus* b)
{
    if (!b->legacy_io)
        return;
    sysfs_remove_bin_file(&b->dev.kobj, b->legacy_io);
    sysfs_remove_bin_file(&b->dev.kobj, b->legacy_mem);
    // Releases the array that holds both records, so both files have to be gone by now and
    // legacy_mem must not be freed by itself.
    kfree(b->legacy_io);
    b->legacy_io = b->legacy_mem = nullptr;
}

int pci_mmap_fits(pci_dev* pdev, int resno, vm_area_struct* vma, pci_mmap_api mmap_api)
{
    resource_size_t len = pci_resource_len(pdev, resno);
    if (!len)
        return 0;
    u64 nr = vma_pages(vma);
    u64 start = 0;
    // In procfs the file offset is the user-visible address of the BAR, so the permitted window
    // starts at that page; in sysfs it starts at 0.
    if (mmap_api == PCI_MMAP_PROCFS) {
        resource_size_t ustart, uend;
        pci_resource_to_user(pdev, resno, &pdev->resource[resno], &ustart, &uend);
        start = u64(ustart) >> PAGE_SHIFT;
    }
    // Rounds up to whole pages: with 4 KiB pages a BAR of 0x1800 bytes counts as 2. Taking 1 off
    // before the shift keeps an exact multiple from gaining a page, and it is why a length of 0
    // had to leave earlier.
    u64 size = ((u64(len) - 1) >> PAGE_SHIFT) + 1;
    u64 first = vma->vm_pgoff;
    // For a two-page BAR in sysfs, one page at offset 1 fits, since 1 + 1 <= 2, and two pages at
    // offset 1 do not.
    return first >= start && first + nr <= start + size;
}

int pci_create_sysfs_dev_files(pci_dev* pdev)
{
    // Not a final failure: pci_sysfs_init makes the files of such a device later.
    if (!sysfs_initialized)
        return -EACCES;
    return pci_create_resource_files(pdev);
}

void pci_remove_sysfs_dev_files(pci_dev* pdev)
{
    if (!sysfs_initialized)
        return;
    pci_remove_resource_files(pdev);
}

// A device made visible gets its sysfs files and its /proc/bus/pci file;
// neither is made before its view is ready, which makes them for every
// device found so far.
void pci_device_added_files(pci_dev* dev)
{
    // The result is dropped, so a device whose BAR files cannot be made still gets its proc file.
    pci_create_sysfs_dev_files(dev);
    pci_proc_attach_device(dev);
}

void pci_device_removed_files(pci_dev* dev)
{
    // Undoes pci_device_added_files in reverse order.
    pci_proc_detach_device(dev);
    pci_remove_sysfs_dev_files(dev);
}

namespace {

// Goes down the whole tree, one level of recursion per bridge. The caller holds pci_bus_sem, which
// keeps the lists of child buses steady.
void create_legacy_files_below(pci_bus* bus)
{
    pci_create_legacy_files(bus);
    for (pci_bus& child : list_entries<&pci_bus::node>(&bus->children))
        create_legacy_files_below(&child);
}

int pci_sysfs_init()
{
    // Has to be set first, since the helpers called below return at once while it is false.
    sysfs_initialized = true;
    pci_dev* pdev = nullptr;
    // Each call drops the reference to the device passed in and takes one on the next, so a
    // finished loop holds none. Leaving early has to put the current device by hand.
    while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr) {
        int retval = pci_create_sysfs_dev_files(pdev);
        if (retval) {
            pci_dev_put(pdev);
            return retval;
        }
    }
    // Every bus found so far, the buses behind bridges too.
    rwsem_read_guard guard(&pci_bus_sem);
    for (pci_bus& root : list_entries<&pci_bus::node>(&pci_root_buses))
        create_legacy_files_below(&root);
    return 0;
}
late_initcall(pci_sysfs_init);

}  // namespace

// These arrays are outside the unnamed namespace so that other files can refer to them. This one
// belongs to the bus type and the next to each bus device.
const attribute_group* pci_bus_groups[] = {&pci_bus_group, nullptr};
const attribute_group* pcibus_groups[] = {&pcibus_group, nullptr};

// Ends with null, as the array is walked without a count. A group's own visibility callback
// decides what a given device shows, so listing a group here does not mean that all devices have
// its files.
const attribute_group* pci_dev_groups[] = {
    &pci_dev_group,
    &pci_dev_config_attr_group,
    &pci_dev_rom_attr_group,
    &pci_dev_reset_attr_group,
    &pci_dev_reset_method_attr_group,
    &pci_dev_vpd_attr_group,
    &pci_dev_resize_attr_group,
    nullptr,
};

const attribute_group* pci_dev_attr_groups[] = {
    &pci_dev_vga_attr_group,
    &pci_dev_hp_attr_group,
    &pci_bridge_attr_group,
    &pcie_dev_attr_group,
    &aer_stats_attr_group,
    &aspm_ctrl_attr_group,
    nullptr,
};

}  // namespace orvek
