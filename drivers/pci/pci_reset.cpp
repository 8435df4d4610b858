// Resetting PCI functions, buses and slots.
//
// A function lists the reset methods it supports at set-up, in the order
// they are tried; a reset saves the function's state, stops its decoding,
// runs the first method that applies and restores the state. A bus reset
// pulses the Secondary Bus Reset of the bridge above and waits for the
// devices below to answer again, after a delay that depends on the link.
// A slot that a hot-plug driver claims is reset through that driver instead,
// when every device in it allows a bus reset. Resets lock the devices
// involved (their driver-model mutex and their configuration access) from
// the top down and release them bottom-up.
#include "pci.h"

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/module.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

constexpr int PCIE_RESET_READY_POLL_MS = 60000;
constexpr int PCI_RESET_WAIT = 1000;  // ms
constexpr int PCI_AF_CAP = 3;
constexpr u8 PCI_AF_CAP_TP = 0x01;
constexpr u8 PCI_AF_CAP_FLR = 0x02;
constexpr int PCI_AF_CTRL = 4;
constexpr u8 PCI_AF_CTRL_FLR = 0x01;
constexpr int PCI_AF_STATUS = 5;
constexpr u16 PCI_AF_STATUS_TP = 0x01;
constexpr int PCI_CAP_ID_AF = 0x13;

int pci_dev_acpi_reset(pci_dev*, bool) { return -ENOTTY; }

struct pci_reset_fn_method {
    int (*reset_fn)(pci_dev* pdev, bool probe);
    const char* name;
};

const pci_reset_fn_method pci_reset_fn_methods[PCI_NUM_RESET_METHODS] = {
    {nullptr, nullptr},
    {pci_dev_specific_reset, "device_specific"},
    {pci_dev_acpi_reset, "acpi"},
    {pcie_reset_flr, "flr"},
    {pci_af_flr, "af_flr"},
    {pci_pm_reset, "pm"},
    {pci_reset_bus_function, "bus"},
};

}  // namespace

// ---- Methods -------------------------------------------------------------------------

int pci_wait_for_pending_transaction(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return 1;
    return pci_wait_for_pending(dev, dev->pcie_cap + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}

int pcie_flr(pci_dev* dev)
{
    if (!pci_wait_for_pending_transaction(dev))
        pci_err(dev, "timed out waiting for pending transaction; performing function level reset anyway\n");
    pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_BCR_FLR);
    if (dev->imm_ready)
        return 0;
    // Completions may still arrive for 100 ms after the reset.
    msleep(100);
    return pci_dev_wait(dev, "FLR", PCIE_RESET_READY_POLL_MS);
}

int pcie_reset_flr(pci_dev* dev, bool probe)
{
    if (dev->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET)
        return -ENOTTY;
    if (!(dev->devcap & PCI_EXP_DEVCAP_FLR))
        return -ENOTTY;
    if (probe)
        return 0;
    return pcie_flr(dev);
}

int pci_af_flr(pci_dev* dev, bool probe)
{
    int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
    if (!pos)
        return -ENOTTY;
    if (dev->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET)
        return -ENOTTY;
    u8 cap;
    pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
    if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
        return -ENOTTY;
    if (probe)
        return 0;
    // The status bit is read through the control word, as some functions
    // answer the status byte on its own wrongly.
    static_assert(PCI_AF_STATUS == PCI_AF_CTRL + 1, "the status byte is the control word's upper half");
    if (!pci_wait_for_pending(dev, pos + PCI_AF_CTRL, PCI_AF_STATUS_TP << 8))
        pci_err(dev, "timed out waiting for pending transaction; performing AF function level reset anyway\n");
    pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
    if (dev->imm_ready)
        return 0;
    msleep(100);
    return pci_dev_wait(dev, "AF_FLR", PCIE_RESET_READY_POLL_MS);
}

namespace {

void pm_reset_delay(pci_dev* dev)
{
    unsigned int delay = max(dev->d3hot_delay, pci_pm_d3hot_delay);
    if (delay)
        usleep_range(delay * 1000ul, (delay + max((delay + 2) / 5, 1u)) * 1000ul);
}

}  // namespace

int pci_pm_reset(pci_dev* dev, bool probe)
{
    if (!dev->pm_cap || (dev->dev_flags & PCI_DEV_FLAGS_NO_PM_RESET))
        return -ENOTTY;
    u16 csr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
    if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
        return -ENOTTY;
    if (probe)
        return 0;
    if (dev->current_state != PCI_D0)
        return -EINVAL;
    csr = u16((csr & ~PCI_PM_CTRL_STATE_MASK) | PCI_D3hot);
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
    pm_reset_delay(dev);
    csr = u16(csr & ~PCI_PM_CTRL_STATE_MASK);
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
    pm_reset_delay(dev);
    return pci_dev_wait(dev, "PM D3hot->D0", PCIE_RESET_READY_POLL_MS);
}

// ---- Bus resets ---------------------------------------------------------------------

void pci_reset_secondary_bus(pci_dev* dev)
{
    u16 ctrl;
    pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctrl);
    ctrl |= PCI_BRIDGE_CTL_BUS_RESET;
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
    // The reset is held for at least 1 ms.
    msleep(2);
    ctrl &= u16(~PCI_BRIDGE_CTL_BUS_RESET);
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
}

namespace {

bool pcie_wait_for_link_active(pci_dev* pdev)
{
    unsigned long end = jiffies + msecs_to_jiffies(1000);
    for (;;) {
        u16 lnk_status;
        pcie_capability_read_word(pdev, PCI_EXP_LNKSTA, &lnk_status);
        if (lnk_status & PCI_EXP_LNKSTA_DLLLA)
            return true;
        if (time_after(jiffies, end))
            return false;
        msleep(1);
    }
}

}  // namespace

int pci_bridge_wait_for_secondary_bus(pci_dev* dev, const char* reset_type)
{
    if (pci_dev_is_disconnected(dev) || !pci_is_bridge(dev))
        return 0;
    down_read(&pci_bus_sem);
    if (!dev->subordinate || list_empty(&dev->subordinate->devices)) {
        up_read(&pci_bus_sem);
        return 0;
    }
    // The devices below need the longest of their own delays, but not
    // less than 100 ms unless all of them say less.
    unsigned int min_delay = 100, max_delay = 0;
    for (pci_dev& pdev : list_entries<&pci_dev::bus_list>(&dev->subordinate->devices)) {
        min_delay = min(min_delay, pdev.d3cold_delay);
        max_delay = max(max_delay, pdev.d3cold_delay);
    }
    int delay = int(max(min_delay, max_delay));
    if (!delay) {
        up_read(&pci_bus_sem);
        return 0;
    }
    pci_dev* child = pci_dev_get(list_first_entry(&dev->subordinate->devices, pci_dev, bus_list));
    up_read(&pci_bus_sem);

    int ret = 0;
    if (!pci_is_pcie(dev)) {
        pci_dbg(dev, "waiting %d ms for secondary bus\n", 1000 + delay);
        msleep(unsigned(1000 + delay));
    } else if (!pcie_downstream_port(dev)) {
        // Only the port above a link waits for it.
    } else if (pcie_get_speed_cap(dev) <= PCIE_SPEED_5_0GT) {
        pci_dbg(dev, "waiting %d ms for downstream link\n", delay);
        msleep(unsigned(delay));
        if (!pci_dev_wait(child, reset_type, PCI_RESET_WAIT - delay)) {
            ret = 0;
        } else {
            // A link that came up gives its device the rest of the full
            // wait; one that did not is given up.
            u16 status = 0;
            pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &status);
            if (!dev->link_active_reporting || !(status & PCI_EXP_LNKSTA_DLLLA))
                ret = -ENOTTY;
            else
                ret = pci_dev_wait(child, reset_type, PCIE_RESET_READY_POLL_MS - PCI_RESET_WAIT);
        }
    } else {
        pci_dbg(dev, "waiting %d ms for downstream link, after activation\n", delay);
        if (!dev->link_active_reporting) {
            msleep(unsigned(1000 + delay));
        } else {
            msleep(20);
            if (!pcie_wait_for_link_active(dev) && pcie_failed_link_retrain(dev)) {
                pci_info(dev, "Data Link Layer Link Active not set in %d msec\n", delay);
                pci_dev_put(child);
                return -ENOTTY;
            }
            msleep(unsigned(delay));
        }
        ret = pci_dev_wait(child, reset_type, PCIE_RESET_READY_POLL_MS - delay);
    }
    pci_dev_put(child);
    return ret;
}

int pci_bridge_secondary_bus_reset(pci_dev* dev)
{
    pcibios_reset_secondary_bus(dev);
    return pci_bridge_wait_for_secondary_bus(dev, "bus reset");
}

namespace {

// Whether a bus reset may reach the devices of bus (those of slot only,
// unless slot is null) and everything below them: neither their bridge nor
// any of them carries the no-bus-reset quirk.
bool pci_devices_resettable(pci_bus* bus, const pci_slot* slot)
{
    if (bus->self && (bus->self->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
        return false;
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        if (slot && dev.slot != slot)
            continue;
        if ((dev.dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET) ||
            (dev.subordinate && !pci_devices_resettable(dev.subordinate, nullptr)))
            return false;
    }
    return true;
}

bool pci_bus_resettable(pci_bus* bus) { return pci_devices_resettable(bus, nullptr); }

// The reset of a slot by the hot-plug driver that claims it, with the
// driver's module held for the call.
int pci_reset_hotplug_slot(hotplug_slot* hotplug, bool probe)
{
    if (!hotplug || !try_module_get(hotplug->owner))
        return -ENOTTY;
    int rc = -ENOTTY;
    if (hotplug->ops && hotplug->ops->reset_slot)
        rc = hotplug->ops->reset_slot(hotplug, probe);
    module_put(hotplug->owner);
    return rc;
}

// A function alone in its slot is reset with the slot: not one of several
// functions, not a bridge, and not one a bus reset must not reach.
int pci_reset_slot_of(pci_dev* dev, bool probe)
{
    if (dev->multifunction || dev->subordinate || !dev->slot || (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
        return -ENOTTY;
    return pci_reset_hotplug_slot(dev->slot->hotplug, probe);
}

// A function alone on a bus below a bridge is reset by a secondary bus
// reset of that bridge.
int pci_reset_parent_bus(pci_dev* dev, bool probe)
{
    if (pci_is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self ||
        (dev->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET))
        return -ENOTTY;
    for (pci_dev& pdev : list_entries<&pci_dev::bus_list>(&dev->bus->devices))
        if (&pdev != dev)
            return -ENOTTY;
    if (probe)
        return 0;
    return pci_bridge_secondary_bus_reset(dev->bus->self);
}

}  // namespace

int pci_probe_reset_slot(pci_slot* slot)
{
    if (!slot || !pci_devices_resettable(slot->bus, slot))
        return -ENOTTY;
    return pci_reset_hotplug_slot(slot->hotplug, PCI_RESET_PROBE);
}

int pci_probe_reset_bus(pci_bus* bus)
{
    if (!bus->self || !pci_bus_resettable(bus))
        return -ENOTTY;
    return 0;
}

int pci_reset_bus_function(pci_dev* dev, bool probe)
{
    int rc = pci_reset_slot_of(dev, probe);
    if (rc != -ENOTTY)
        return rc;
    return pci_reset_parent_bus(dev, probe);
}

// ---- Locks ------------------------------------------------------------------------------

void pci_dev_lock(pci_dev* dev)
{
    // The device lock keeps drivers from binding; the access lock holds off
    // user-space configuration access.
    device_lock(&dev->dev);
    pci_cfg_access_lock(dev);
}

int pci_dev_trylock(pci_dev* dev)
{
    if (mutex_trylock(&dev->dev.mutex)) {
        if (pci_cfg_access_trylock(dev))
            return 1;
        device_unlock(&dev->dev);
    }
    return 0;
}

void pci_dev_unlock(pci_dev* dev)
{
    pci_cfg_access_unlock(dev);
    device_unlock(&dev->dev);
}

namespace {

int pci_trylock_devices(pci_bus* bus, const pci_slot* slot);
void pci_unlock_before(pci_bus* bus, list_head* pos, const pci_slot* slot);

// A device with everything below it: a bridge takes its whole bus.
int pci_dev_tree_trylock(pci_dev* dev)
{
    return dev->subordinate ? pci_trylock_devices(dev->subordinate, nullptr) : pci_dev_trylock(dev);
}

void pci_dev_tree_unlock(pci_dev* dev)
{
    if (dev->subordinate)
        pci_unlock_before(dev->subordinate, &dev->subordinate->devices, nullptr);
    else
        pci_dev_unlock(dev);
}

// Releases, bottom-up, the devices of bus that lie before pos on its list
// (those of slot only, unless slot is null) and then the bus's bridge.
void pci_unlock_before(pci_bus* bus, list_head* pos, const pci_slot* slot)
{
    for (pos = pos->prev; pos != &bus->devices; pos = pos->prev) {
        pci_dev* dev = list_entry(pos, pci_dev, bus_list);
        if (!slot || dev->slot == slot)
            pci_dev_tree_unlock(dev);
    }
    if (bus->self)
        pci_dev_unlock(bus->self);
}

// Takes bus's bridge, then its devices (those of slot only, unless slot is
// null) with everything below them, top-down; on failure releases what it
// took, bottom-up.
int pci_trylock_devices(pci_bus* bus, const pci_slot* slot)
{
    if (bus->self && !pci_dev_trylock(bus->self))
        return 0;
    list_head* pos;
    list_for_each(pos, &bus->devices) {
        pci_dev* dev = list_entry(pos, pci_dev, bus_list);
        if ((!slot || dev->slot == slot) && !pci_dev_tree_trylock(dev)) {
            pci_unlock_before(bus, pos, slot);
            return 0;
        }
    }
    return 1;
}

int pci_bus_trylock(pci_bus* bus) { return pci_trylock_devices(bus, nullptr); }
void pci_bus_unlock(pci_bus* bus) { pci_unlock_before(bus, &bus->devices, nullptr); }
int pci_slot_trylock(pci_slot* slot) { return pci_trylock_devices(slot->bus, slot); }
void pci_slot_unlock(pci_slot* slot) { pci_unlock_before(slot->bus, &slot->bus->devices, slot); }

// ---- The frame around a reset --------------------------------------------------------------

void pci_dev_save_and_disable(pci_dev* dev)
{
    const pci_error_ops* err_handler = dev->driver ? dev->driver->err_handler : nullptr;
    if (err_handler && err_handler->reset_prepare)
        err_handler->reset_prepare(dev);
    // A function in a low-power state would lose what is saved now.
    pci_set_power_state(dev, PCI_D0);
    pci_save_state(dev);
    // Decoding, bus mastering and legacy interrupts stop; so does every
    // cycle the function might start while it resets.
    pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

void pci_dev_restore(pci_dev* dev)
{
    const pci_error_ops* err_handler = dev->driver ? dev->driver->err_handler : nullptr;
    pci_restore_state(dev);
    if (err_handler && err_handler->reset_done)
        err_handler->reset_done(dev);
}

// Saves and stops the devices of bus (those of slot only, unless slot is
// null) and everything below them.
void pci_devices_save_and_disable_locked(pci_bus* bus, const pci_slot* slot)
{
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        if (slot && dev.slot != slot)
            continue;
        pci_dev_save_and_disable(&dev);
        if (dev.subordinate)
            pci_devices_save_and_disable_locked(dev.subordinate, nullptr);
    }
}

// Puts the state of those devices back; below each bridge among them once
// its secondary bus answers again after a reset of reset_type.
void pci_devices_restore_locked(pci_bus* bus, const pci_slot* slot, const char* reset_type)
{
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        if (slot && dev.slot != slot)
            continue;
        pci_dev_restore(&dev);
        if (dev.subordinate) {
            pci_bridge_wait_for_secondary_bus(&dev, reset_type);
            pci_devices_restore_locked(dev.subordinate, nullptr, "bus reset");
        }
    }
}

int __pci_reset_slot(pci_slot* slot)
{
    int rc = pci_probe_reset_slot(slot);
    if (rc)
        return rc;
    if (!pci_slot_trylock(slot))
        return -EAGAIN;
    pci_devices_save_and_disable_locked(slot->bus, slot);
    rc = pci_reset_hotplug_slot(slot->hotplug, PCI_RESET_DO_RESET);
    pci_devices_restore_locked(slot->bus, slot, "slot reset");
    pci_slot_unlock(slot);
    return rc;
}

int __pci_reset_bus(pci_bus* bus)
{
    int rc = pci_probe_reset_bus(bus);
    if (rc)
        return rc;
    if (!pci_bus_trylock(bus))
        return -EAGAIN;
    pci_devices_save_and_disable_locked(bus, nullptr);
    rc = pci_bridge_secondary_bus_reset(bus->self);
    pci_devices_restore_locked(bus, nullptr, "bus reset");
    pci_bus_unlock(bus);
    return rc;
}

}  // namespace

int pci_reset_bus(pci_dev* pdev)
{
    // A slot that a hot-plug driver can reset is reset as a whole; else
    // the bus the device is on.
    if (!pci_probe_reset_slot(pdev->slot))
        return __pci_reset_slot(pdev->slot);
    return __pci_reset_bus(pdev->bus);
}

// ---- Function resets -------------------------------------------------------------------

void pci_init_reset_methods(pci_dev* dev)
{
    static_assert(PCI_NUM_RESET_METHODS <= sizeof(dev->reset_methods), "a slot per method");
    int i = 0;
    for (int m = 1; m < PCI_NUM_RESET_METHODS; m++) {
        int rc = pci_reset_fn_methods[m].reset_fn(dev, PCI_RESET_PROBE);
        if (!rc)
            dev->reset_methods[i++] = u8(m);
        else if (rc != -ENOTTY)
            break;
    }
    for (; i < PCI_NUM_RESET_METHODS; i++)
        dev->reset_methods[i] = 0;
}

bool pci_reset_supported(pci_dev* dev) { return dev->reset_methods[0] != 0; }

int __pci_reset_function_locked(pci_dev* dev)
{
    for (int i = 0; i < PCI_NUM_RESET_METHODS; i++) {
        int m = dev->reset_methods[i];
        if (!m)
            return -ENOTTY;
        int rc = pci_reset_fn_methods[m].reset_fn(dev, PCI_RESET_DO_RESET);
        if (!rc)
            return 0;
        if (rc != -ENOTTY)
            return rc;
    }
    return -ENOTTY;
}

namespace {

// A function reset with the device locked by the caller: the state saved
// and the function stopped, reset, then restored.
int pci_reset_function_frame(pci_dev* dev)
{
    pci_dev_save_and_disable(dev);
    int rc = __pci_reset_function_locked(dev);
    pci_dev_restore(dev);
    return rc;
}

}  // namespace

int pci_reset_function(pci_dev* dev)
{
    if (!pci_reset_supported(dev))
        return -ENOTTY;
    pci_dev_lock(dev);
    int rc = pci_reset_function_frame(dev);
    pci_dev_unlock(dev);
    return rc;
}

int pci_reset_function_locked(pci_dev* dev)
{
    if (!pci_reset_supported(dev))
        return -ENOTTY;
    return pci_reset_function_frame(dev);
}

int pci_try_reset_function(pci_dev* dev)
{
    if (!pci_reset_supported(dev))
        return -ENOTTY;
    if (!pci_dev_trylock(dev))
        return -EAGAIN;
    int rc = pci_reset_function_frame(dev);
    pci_dev_unlock(dev);
    return rc;
}

int pci_set_pcie_reset_state(pci_dev* dev, int state) { return pcibios_set_pcie_reset_state(dev, state); }

// ---- "reset_method" --------------------------------------------------------------------------

namespace {

ssize_t reset_method_show(device* dev, device_attribute*, char* buf)
{
    pci_dev* pdev = to_pci_dev(dev);
    ssize_t len = 0;
    for (int i = 0; i < PCI_NUM_RESET_METHODS; i++) {
        int m = pdev->reset_methods[i];
        if (!m)
            break;
        len += sysfs_emit_at(buf, int(len), "%s%s", len ? " " : "", pci_reset_fn_methods[m].name);
    }
    if (len)
        len += sysfs_emit_at(buf, int(len), "\n");
    return len;
}

int reset_method_lookup(const char* name)
{
    for (int m = 1; m < PCI_NUM_RESET_METHODS; m++)
        if (sysfs_streq(name, pci_reset_fn_methods[m].name))
            return m;
    return 0;
}

ssize_t reset_method_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    pci_dev* pdev = to_pci_dev(dev);
    char* options = kstrndup(buf, count, GFP_KERNEL);
    if (!options)
        return -ENOMEM;
    char* text = strim(options);
    u8 reset_methods[PCI_NUM_RESET_METHODS] = {};
    ssize_t ret = ssize_t(count);
    int n = 0;
    if (!*text) {
        pci_warn(pdev, "All device reset methods disabled by user");
        goto set;
    }
    if (sysfs_streq(text, "default")) {
        pci_init_reset_methods(pdev);
        goto out;
    }
    for (char* p = text; *p;) {
        char* word = p;
        while (*p && *p != ' ')
            p++;
        if (*p)
            *p++ = 0;
        word = strim(word);
        if (!*word)
            continue;
        int m = reset_method_lookup(word);
        if (!m) {
            pci_err(pdev, "Invalid reset method '%s'", word);
            ret = -EINVAL;
            goto out;
        }
        if (pci_reset_fn_methods[m].reset_fn(pdev, PCI_RESET_PROBE)) {
            pci_err(pdev, "Unsupported reset method '%s'", word);
            ret = -EINVAL;
            goto out;
        }
        if (n == PCI_NUM_RESET_METHODS - 1) {
            pci_err(pdev, "Too many reset methods\n");
            ret = -EINVAL;
            goto out;
        }
        reset_methods[n++] = u8(m);
    }
    if (!pci_reset_fn_methods[PCI_RESET_DEV_SPECIFIC].reset_fn(pdev, PCI_RESET_PROBE) &&
        reset_methods[0] != PCI_RESET_DEV_SPECIFIC)
        pci_warn(pdev, "Device-specific reset disabled/de-prioritized by user");
set:
    memcpy(pdev->reset_methods, reset_methods, sizeof(reset_methods));
out:
    kfree(options);
    return ret;
}

device_attribute dev_attr_reset_method = {{"reset_method", 0644}, reset_method_show, reset_method_store};

attribute* pci_dev_reset_method_attrs[] = {&dev_attr_reset_method.attr, nullptr};

umode_t pci_dev_reset_method_attr_is_visible(kobject* kobj, attribute* a, int)
{
    pci_dev* pdev = to_pci_dev(kobj_to_dev(kobj));
    if (!pci_reset_supported(pdev))
        return 0;
    return a->mode;
}

}  // namespace

const attribute_group pci_dev_reset_method_attr_group = {
    nullptr, pci_dev_reset_method_attr_is_visible, nullptr, pci_dev_reset_method_attrs, nullptr};

EXPORT_SYMBOL_GPL(pci_reset_function);
EXPORT_SYMBOL_GPL(pci_reset_function_locked);
EXPORT_SYMBOL_GPL(pci_try_reset_function);
EXPORT_SYMBOL(pcie_flr);
EXPORT_SYMBOL_GPL(pcie_reset_flr);
EXPORT_SYMBOL_GPL(pci_probe_reset_slot);
EXPORT_SYMBOL_GPL(pci_probe_reset_bus);
EXPORT_SYMBOL_GPL(pci_reset_bus);
EXPORT_SYMBOL_GPL(pci_bridge_secondary_bus_reset);
EXPORT_SYMBOL_GPL(pci_dev_lock);
EXPORT_SYMBOL_GPL(pci_dev_trylock);
EXPORT_SYMBOL_GPL(pci_dev_unlock);
EXPORT_SYMBOL_GPL(pci_set_pcie_reset_state);
EXPORT_SYMBOL(pci_wait_for_pending_transaction);

}  // namespace orvek
