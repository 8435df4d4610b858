// Enabling and disabling PCI functions for drivers, bus mastering, INTx
// control, Memory-Write-and-Invalidate, the managed ("pcim") enable undone
// at unbind, kernel mappings of BARs and VGA routing.
//
// A function is enabled while its enable count is above zero; the hardware
// is touched only when the count goes from 0 to 1 and back. Enabling a
// function first enables, and makes bus masters of, the bridges above it, so
// a bridge shared by several functions is counted once per function below.
#include "pci.h"

#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>

namespace orvek {

// ---- Managed state -------------------------------------------------------------

pci_managed_state* find_pci_managed_state(pci_dev* dev)
{
    return static_cast<pci_managed_state*>(devres_find(&dev->dev, pcim_release, nullptr, nullptr));
}

void pcim_release(device* gendev, void* res)
{
    pci_dev* dev = to_pci_dev(gendev);
    auto* state = static_cast<pci_managed_state*>(res);
    // The record goes with the release; regions released from here on are
    // not the driver's.
    dev->managed_state = nullptr;
    for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++)
        if (state->region_mask & (1u << i))
            pci_release_region(dev, i);
    if (state->mwi)
        pci_clear_mwi(dev);
    if (state->restore_intx)
        pci_intx(dev, state->orig_intx);
    if (state->enabled && !state->pinned)
        pci_disable_device(dev);
}

namespace {

pci_managed_state* get_pci_managed_state(pci_dev* dev)
{
    if (pci_managed_state* state = find_pci_managed_state(dev))
        return state;
    void* fresh = __devres_alloc_node(pcim_release, sizeof(pci_managed_state), GFP_KERNEL, -1, "pcim_release");
    if (!fresh)
        return nullptr;
    auto* state = static_cast<pci_managed_state*>(devres_get(&dev->dev, fresh, nullptr, nullptr));
    dev->managed_state = state;
    return state;
}

// ---- The enable sequence ------------------------------------------------------

void pci_refresh_power_state(pci_dev* dev)
{
    if (!dev->pm_cap)
        return;
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    dev->current_state = pmcsr == 0xffff ? PCI_D3cold : pmcsr & PCI_PM_CTRL_STATE_MASK;
}

int do_pci_enable_device(pci_dev* dev, int bars)
{
    int err = pci_set_power_state(dev, PCI_D0);
    if (err < 0 && err != -EIO)
        return err;
    if (pci_dev* bridge = pci_upstream_bridge(dev))
        pcie_aspm_powersave_config_link(bridge);
    err = pcibios_enable_device(dev, bars);
    if (err < 0)
        return err;
    pci_fixup_device(pci_fixup_enable, dev);
    if (dev->msi_enabled || dev->msix_enabled)
        return 0;
    u8 pin;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    if (pin) {
        u16 cmd;
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        if (cmd & PCI_COMMAND_INTX_DISABLE)
            pci_write_config_word(dev, PCI_COMMAND, u16(cmd & ~PCI_COMMAND_INTX_DISABLE));
    }
    return 0;
}

int pci_enable_device_flags(pci_dev* dev, unsigned long flags);

void pci_enable_bridge(pci_dev* dev)
{
    if (pci_dev* bridge = pci_upstream_bridge(dev))
        pci_enable_bridge(bridge);
    if (pci_is_enabled(dev)) {
        if (!dev->is_busmaster)
            pci_set_master(dev);
        return;
    }
    int retval = pci_enable_device_flags(dev, IORESOURCE_IO | IORESOURCE_MEM);
    if (retval)
        pci_err(dev, "Error enabling bridge (%d), continuing\n", retval);
    pci_set_master(dev);
}

int pci_enable_device_flags(pci_dev* dev, unsigned long flags)
{
    pci_refresh_power_state(dev);
    if (atomic_inc_return(&dev->enable_cnt) > 1)
        return 0;
    if (pci_dev* bridge = pci_upstream_bridge(dev))
        pci_enable_bridge(bridge);
    int bars = 0;
    for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++)
        if (dev->resource[i].flags & flags)
            bars |= 1 << i;
    int err = do_pci_enable_device(dev, bars);
    if (err < 0)
        atomic_dec(&dev->enable_cnt);
    return err;
}

void do_pci_disable_device(pci_dev* dev)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_MASTER)
        pci_write_config_word(dev, PCI_COMMAND, u16(cmd & ~PCI_COMMAND_MASTER));
    pcibios_disable_device(dev);
}

}  // namespace

int pci_enable_device(pci_dev* dev) { return pci_enable_device_flags(dev, IORESOURCE_IO | IORESOURCE_MEM); }
int pci_enable_device_io(pci_dev* dev) { return pci_enable_device_flags(dev, IORESOURCE_IO); }
int pci_enable_device_mem(pci_dev* dev) { return pci_enable_device_flags(dev, IORESOURCE_MEM); }

int pci_reenable_device(pci_dev* dev)
{
    if (pci_is_enabled(dev))
        return do_pci_enable_device(dev, (1 << DEVICE_COUNT_RESOURCE) - 1);
    return 0;
}

void pci_disable_device(pci_dev* dev)
{
    pci_managed_state* state = dev->is_managed ? find_pci_managed_state(dev) : nullptr;
    if (state)
        state->enabled = false;
    // A disable without an enable is the caller's fault: it is reported,
    // and the count stays at zero so that the next enable and disable still
    // pair up and switch the hardware.
    if (WARN_ONCE(atomic_read(&dev->enable_cnt) <= 0, "%s %s: disabling already-disabled device",
                  dev_driver_string(&dev->dev), pci_name(dev)))
        return;
    if (atomic_dec_return(&dev->enable_cnt) != 0)
        return;
    do_pci_disable_device(dev);
    dev->is_busmaster = false;
}

int pcim_enable_device(pci_dev* dev)
{
    pci_managed_state* state = get_pci_managed_state(dev);
    if (!state)
        return -ENOMEM;
    if (state->enabled)
        return 0;
    int rc = pci_enable_device(dev);
    if (!rc) {
        dev->is_managed = true;
        state->enabled = true;
    }
    return rc;
}

void pcim_pin_device(pci_dev* dev)
{
    pci_managed_state* state = find_pci_managed_state(dev);
    WARN_ON(!state || !state->enabled);
    if (state)
        state->pinned = true;
}

void pcibios_release_device(pci_dev*) {}

// ---- Command bits ---------------------------------------------------------------

void pci_set_master(pci_dev* dev)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (!(cmd & PCI_COMMAND_MASTER))
        pci_write_config_word(dev, PCI_COMMAND, u16(cmd | PCI_COMMAND_MASTER));
    dev->is_busmaster = true;
    pcibios_set_master(dev);
}

void pci_clear_master(pci_dev* dev)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_MASTER)
        pci_write_config_word(dev, PCI_COMMAND, u16(cmd & ~PCI_COMMAND_MASTER));
    dev->is_busmaster = false;
}

void pci_intx(pci_dev* dev, int enable)
{
    u16 old, cmd;
    pci_read_config_word(dev, PCI_COMMAND, &old);
    cmd = enable ? u16(old & ~PCI_COMMAND_INTX_DISABLE) : u16(old | PCI_COMMAND_INTX_DISABLE);
    if (cmd == old)
        return;
    pci_write_config_word(dev, PCI_COMMAND, cmd);
    if (pci_managed_state* state = find_pci_managed_state(dev)) {
        if (!state->restore_intx) {
            state->restore_intx = true;
            state->orig_intx = !enable;
        }
    }
}

namespace {

// Command and Status read as one dword through the bus's own operation, so
// that an interrupt handler can call it; the interrupt state decides.
bool pci_check_and_set_intx_mask(pci_dev* dev, bool mask)
{
    pci_bus* bus = dev->bus;
    irq_save_guard guard;
    u32 cmd_status_dword;
    bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status_dword);
    bool irq_pending = (cmd_status_dword >> 16) & PCI_STATUS_INTERRUPT;
    // A pending interrupt is masked; one that is no longer pending lets the
    // line be unmasked.
    if (mask != irq_pending)
        return false;
    u16 origcmd = u16(cmd_status_dword);
    u16 newcmd = mask ? u16(origcmd | PCI_COMMAND_INTX_DISABLE) : u16(origcmd & ~PCI_COMMAND_INTX_DISABLE);
    if (newcmd != origcmd)
        bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, newcmd);
    return true;
}

}  // namespace

bool pci_check_and_mask_intx(pci_dev* dev) { return pci_check_and_set_intx_mask(dev, true); }
bool pci_check_and_unmask_intx(pci_dev* dev) { return pci_check_and_set_intx_mask(dev, false); }

int pci_set_cacheline_size(pci_dev* dev)
{
    if (!pci_cache_line_size)
        return -EINVAL;
    u8 cacheline_size;
    pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
    if (cacheline_size >= pci_cache_line_size && cacheline_size % pci_cache_line_size == 0)
        return 0;
    pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
    pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
    if (cacheline_size == pci_cache_line_size)
        return 0;
    pci_dbg(dev, "cache line size of %d is not supported\n", pci_cache_line_size << 2);
    return -EINVAL;
}

int pci_set_mwi(pci_dev* dev)
{
    int rc = pci_set_cacheline_size(dev);
    if (rc)
        return rc;
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (!(cmd & PCI_COMMAND_INVALIDATE))
        pci_write_config_word(dev, PCI_COMMAND, u16(cmd | PCI_COMMAND_INVALIDATE));
    return 0;
}

int pci_try_set_mwi(pci_dev* dev) { return pci_set_mwi(dev); }

int pcim_set_mwi(pci_dev* dev)
{
    pci_managed_state* state = find_pci_managed_state(dev);
    if (!state || !dev->is_managed)
        return -ENOMEM;
    state->mwi = true;
    return pci_set_mwi(dev);
}

void pci_clear_mwi(pci_dev* dev)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_INVALIDATE)
        pci_write_config_word(dev, PCI_COMMAND, u16(cmd & ~PCI_COMMAND_INVALIDATE));
}

int pci_set_vga_state(pci_dev* dev, bool decode, unsigned int command_bits, u32 flags)
{
    WARN_ON((flags & PCI_VGA_STATE_CHANGE_DECODES) && (command_bits & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
    if (arch_set_vga_state) {
        int rc = arch_set_vga_state(dev, decode, command_bits, flags);
        if (rc)
            return rc;
    }
    if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
        u16 cmd;
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        cmd = decode ? u16(cmd | command_bits) : u16(cmd & ~command_bits);
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGE))
        return 0;
    for (pci_bus* bus = dev->bus; bus; bus = bus->parent) {
        pci_dev* bridge = bus->self;
        if (!bridge)
            continue;
        u16 ctl;
        pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
        ctl = decode ? u16(ctl | PCI_BRIDGE_CTL_VGA) : u16(ctl & ~PCI_BRIDGE_CTL_VGA);
        pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, ctl);
    }
    return 0;
}

// ---- Resources and mappings -------------------------------------------------------

int pci_select_bars(pci_dev* dev, unsigned long flags)
{
    int bars = 0;
    for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++)
        if (pci_resource_flags(dev, i) & flags)
            bars |= 1 << i;
    return bars;
}

resource* pci_find_resource(pci_dev* dev, resource* res)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        resource* r = &dev->resource[i];
        if (r->start && resource_contains(r, res))
            return r;
    }
    return nullptr;
}

namespace {

void __iomem* __pci_ioremap_resource(pci_dev* pdev, int bar, bool write_combine)
{
    resource* res = &pdev->resource[bar];
    unsigned long flags = pci_resource_flags(pdev, bar);
    if (!(flags & IORESOURCE_MEM) || (flags & IORESOURCE_UNSET)) {
        pci_err(pdev, "can't ioremap BAR %d: %pR\n", bar, res);
        return nullptr;
    }
    size_t size = size_t(pci_resource_len(pdev, bar));
    if (write_combine)
        return ioremap_wc(res->start, size);
    return ioremap(res->start, size);
}

}  // namespace

void __iomem* pci_ioremap_bar(pci_dev* pdev, int bar) { return __pci_ioremap_resource(pdev, bar, false); }
void __iomem* pci_ioremap_wc_bar(pci_dev* pdev, int bar) { return __pci_ioremap_resource(pdev, bar, true); }

void __iomem* devm_pci_remap_cfgspace(device* dev, resource_size_t offset, resource_size_t size)
{
    return devm_ioremap(dev, offset, size);
}

void __iomem* devm_pci_remap_cfg_resource(device* dev, resource* res)
{
    BUG_ON(!dev);
    if (!res || resource_type(res) != IORESOURCE_MEM) {
        dev_err(dev, "invalid resource\n");
        return static_cast<void __iomem*>(ERR_PTR(-EINVAL));
    }
    resource_size_t size = resource_size(res);
    const char* name = res->name ? devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name)
                                 : dev_name(dev);
    if (!name)
        return static_cast<void __iomem*>(ERR_PTR(-ENOMEM));
    if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        return static_cast<void __iomem*>(ERR_PTR(-EBUSY));
    }
    void __iomem* base = devm_pci_remap_cfgspace(dev, res->start, size);
    if (!base) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        __devm_release_region(dev, &iomem_resource, res->start, size);
        return static_cast<void __iomem*>(ERR_PTR(-ENOMEM));
    }
    return base;
}

EXPORT_SYMBOL(pci_enable_device);
EXPORT_SYMBOL(pci_enable_device_io);
EXPORT_SYMBOL(pci_enable_device_mem);
EXPORT_SYMBOL(pci_reenable_device);
EXPORT_SYMBOL(pci_disable_device);
EXPORT_SYMBOL(pcim_enable_device);
EXPORT_SYMBOL(pcim_pin_device);
EXPORT_SYMBOL(pci_set_master);
EXPORT_SYMBOL(pci_clear_master);
EXPORT_SYMBOL_GPL(pci_intx);
EXPORT_SYMBOL_GPL(pci_check_and_mask_intx);
EXPORT_SYMBOL_GPL(pci_check_and_unmask_intx);
EXPORT_SYMBOL_GPL(pci_set_cacheline_size);
EXPORT_SYMBOL(pci_set_mwi);
EXPORT_SYMBOL(pci_try_set_mwi);
EXPORT_SYMBOL(pcim_set_mwi);
EXPORT_SYMBOL(pci_clear_mwi);
EXPORT_SYMBOL(pci_select_bars);
EXPORT_SYMBOL(pci_find_resource);
EXPORT_SYMBOL_GPL(pci_ioremap_bar);
EXPORT_SYMBOL_GPL(pci_ioremap_wc_bar);
EXPORT_SYMBOL(devm_pci_remap_cfgspace);
EXPORT_SYMBOL(devm_pci_remap_cfg_resource);

}  // namespace orvek
