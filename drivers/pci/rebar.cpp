// Resizable BARs: the sizes a BAR offers through its Resizable BAR
// capability entry, its current size code, changing it (with the BAR and
// the windows above it placed again), and the sizes put back after the
// function's state is restored. Size code n means 2^(n + 20) bytes.
#include "pci.h"

#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kstrtox.h>
#include <orvek/printk.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

constexpr int REBAR_MIN_SHIFT = 20;
constexpr u16 VENDOR_ATI = 0x1002;

// The capability entry naming bar: its configuration offset, -ENOTSUPP
// without the capability, -ENOENT when no entry names the BAR.
int pci_rebar_find_pos(pci_dev* pdev, int bar)
{
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_REBAR);
    if (!pos)
        return -ENOTSUPP;
    u32 ctrl;
    pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
    unsigned nbars = (ctrl & PCI_REBAR_CTRL_NBAR_MASK) >> PCI_REBAR_CTRL_NBAR_SHIFT;
    for (unsigned i = 0; i < nbars; i++, pos += 8) {
        pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
        if (int(ctrl & PCI_REBAR_CTRL_BAR_IDX) == bar)
            return pos;
    }
    return -ENOENT;
}

// The code whose size holds len bytes (never below 1 MiB).
u32 rebar_bytes_to_size(u64 len)
{
    int order = 0;
    while (order < 63 && (u64(1) << order) < len)
        order++;
    return u32((order > REBAR_MIN_SHIFT ? order : REBAR_MIN_SHIFT) - REBAR_MIN_SHIFT);
}

}  // namespace

u32 pci_rebar_get_possible_sizes(pci_dev* pdev, int bar)
{
    int pos = pci_rebar_find_pos(pdev, bar);
    if (pos < 0)
        return 0;
    u32 cap;
    pci_read_config_dword(pdev, pos + PCI_REBAR_CAP, &cap);
    cap = (cap & PCI_REBAR_CAP_SIZES) >> 4;
    // This GPU offers 256 MiB to 1 GiB on BAR 0 but works with more.
    if (pdev->vendor == VENDOR_ATI && pdev->device == 0x731f && bar == 0 && cap == 0x700)
        return 0x3f00;
    return cap;
}
EXPORT_SYMBOL(pci_rebar_get_possible_sizes);

int pci_rebar_get_current_size(pci_dev* pdev, int bar)
{
    int pos = pci_rebar_find_pos(pdev, bar);
    if (pos < 0)
        return pos;
    u32 ctrl;
    pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
    return int((ctrl & PCI_REBAR_CTRL_BAR_SIZE) >> PCI_REBAR_CTRL_BAR_SHIFT);
}

int pci_rebar_set_size(pci_dev* pdev, int bar, int size)
{
    int pos = pci_rebar_find_pos(pdev, bar);
    if (pos < 0)
        return pos;
    u32 ctrl;
    pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
    ctrl &= ~PCI_REBAR_CTRL_BAR_SIZE;
    ctrl |= (u32(size) << PCI_REBAR_CTRL_BAR_SHIFT) & PCI_REBAR_CTRL_BAR_SIZE;
    pci_write_config_dword(pdev, pos + PCI_REBAR_CTRL, ctrl);
    return 0;
}

int pci_resize_resource(pci_dev* dev, int resno, int size, int exclude_mask)
{
    pci_host_bridge* host = pci_find_host_bridge(dev->bus);
    if (host->preserve_config)
        return -ENOTSUPP;
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_MEMORY)
        return -EBUSY;
    u32 sizes = pci_rebar_get_possible_sizes(dev, resno);
    if (!sizes)
        return -ENOTSUPP;
    if (size < 0 || size > 31 || !(sizes & (1u << size)))
        return -EINVAL;
    // A size the resource cannot hold would leave an empty BAR while the
    // device decodes the whole of it.
    if (size + REBAR_MIN_SHIFT >= int(8 * sizeof(resource_size_t)))
        return -EINVAL;
    int old = pci_rebar_get_current_size(dev, resno);
    if (old < 0)
        return old;
    int ret = pci_rebar_set_size(dev, resno, size);
    if (ret)
        return ret;
    ret = pci_do_resource_release_and_resize(dev, resno, size, exclude_mask);
    if (ret)
        pci_rebar_set_size(dev, resno, old);
    return ret;
}
EXPORT_SYMBOL(pci_resize_resource);

void pci_restore_rebar_state(pci_dev* pdev)
{
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_REBAR);
    if (!pos)
        return;
    u32 ctrl;
    pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
    if (ctrl == ~0u)
        return;
    unsigned nbars = (ctrl & PCI_REBAR_CTRL_NBAR_MASK) >> PCI_REBAR_CTRL_NBAR_SHIFT;
    for (unsigned i = 0; i < nbars; i++, pos += 8) {
        pci_read_config_dword(pdev, pos + PCI_REBAR_CTRL, &ctrl);
        if (ctrl == ~0u)
            return;
        int bar = int(ctrl & PCI_REBAR_CTRL_BAR_IDX);
        u32 code = rebar_bytes_to_size(u64(resource_size(&pdev->resource[bar])));
        ctrl &= ~PCI_REBAR_CTRL_BAR_SIZE;
        ctrl |= (code << PCI_REBAR_CTRL_BAR_SHIFT) & PCI_REBAR_CTRL_BAR_SIZE;
        pci_write_config_dword(pdev, pos + PCI_REBAR_CTRL, ctrl);
    }
}

// ---- The "resource%d_resize" files ----

namespace {

template <int N>
ssize_t resize_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%016llx\n", (unsigned long long)pci_rebar_get_possible_sizes(to_pci_dev(dev), N));
}

// The BAR is placed again with memory decoding off and without its files,
// which name its old size.
template <int N>
ssize_t resize_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    pci_dev* pdev = to_pci_dev(dev);
    unsigned long size;
    if (kstrtoul(buf, 0, &size) < 0)
        return -EINVAL;
    int ret;
    device_lock(dev);
    if (dev->driver) {
        ret = -EBUSY;
    } else {
        pci_config_pm_runtime_get(pdev);
        u16 cmd;
        pci_read_config_word(pdev, PCI_COMMAND, &cmd);
        pci_write_config_word(pdev, PCI_COMMAND, u16(cmd & ~PCI_COMMAND_MEMORY));
        pci_remove_sysfs_dev_files(pdev);
        ret = pci_resize_resource(pdev, N, size > 31 ? -1 : int(size), 0);
        pci_assign_unassigned_bus_resources(pdev->bus);
        if (pci_create_sysfs_dev_files(pdev))
            pci_warn(pdev, "Failed to recreate resource files after BAR resizing\n");
        pci_write_config_word(pdev, PCI_COMMAND, cmd);
        pci_config_pm_runtime_put(pdev);
    }
    device_unlock(dev);
    return ret ? ret : ssize_t(count);
}

device_attribute dev_attr_resource0_resize = {{"resource0_resize", 0644}, resize_show<0>, resize_store<0>};
device_attribute dev_attr_resource1_resize = {{"resource1_resize", 0644}, resize_show<1>, resize_store<1>};
device_attribute dev_attr_resource2_resize = {{"resource2_resize", 0644}, resize_show<2>, resize_store<2>};
device_attribute dev_attr_resource3_resize = {{"resource3_resize", 0644}, resize_show<3>, resize_store<3>};
device_attribute dev_attr_resource4_resize = {{"resource4_resize", 0644}, resize_show<4>, resize_store<4>};
device_attribute dev_attr_resource5_resize = {{"resource5_resize", 0644}, resize_show<5>, resize_store<5>};

attribute* resize_attrs[] = {
    &dev_attr_resource0_resize.attr, &dev_attr_resource1_resize.attr, &dev_attr_resource2_resize.attr,
    &dev_attr_resource3_resize.attr, &dev_attr_resource4_resize.attr, &dev_attr_resource5_resize.attr,
    nullptr,
};

// Only the BARs the capability has an entry for.
umode_t resize_attr_is_visible(kobject* kobj, attribute* a, int n)
{
    return pci_rebar_get_current_size(to_pci_dev(kobj_to_dev(kobj)), n) < 0 ? 0 : a->mode;
}

}  // namespace

const attribute_group pci_dev_resize_attr_group = {nullptr, resize_attr_is_visible, nullptr, resize_attrs, nullptr};

}  // namespace orvek
