// Power states of PCI functions through the PM capability, the waits after
// power-up and reset, PME (wake-up) signalling with its poll, bridge D3, and
// saving and restoring a function's configuration state.
//
// Nothing here is done by the system on its own: drivers and the reset code
// ask for state changes. There is no platform power control, so D3cold
// requests end in D3hot.
#include "pci.h"

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/mutex.h>
#include <orvek/pm_wakeup.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/workqueue.h>

namespace orvek {

// With D0 as state 0, the name of a state sits at index state + 1, which leaves slot 0 for the
// error state below D0.
const char* const pci_power_names[7] = {"error", "D0", "D1", "D2", "D3hot", "D3cold", "unknown"};

// A floor in milliseconds under the D3hot delay of every function; pci_d3hot_delay takes the
// larger of the two, so 0 leaves the per-device value in force.
unsigned int pci_pm_d3hot_delay;
bool pci_bridge_d3_disable;
bool pci_bridge_d3_force;

namespace {

// Only the exact words count and other values are ignored. Should both flags get set by repeated
// options, the disable flag wins, because pci_bridge_d3_possible tests it first. Returning 1 marks
// the option as handled.
int pcie_port_pm_setup(char* str)
{
    if (!strcmp(str, "off"))
        pci_bridge_d3_disable = true;
    else if (!strcmp(str, "force"))
        pci_bridge_d3_force = true;
    return 1;
}
__setup("pcie_port_pm=", pcie_port_pm_setup);

#define pci_info_ratelimited(pdev, fmt, ...) \
    printk_ratelimited(KERN_INFO "%s %s: " fmt, dev_driver_string(&(pdev)->dev), pci_name(pdev), ##__VA_ARGS__)

// D1 and D2 are ruled out by the function's own flag or by that of the bridge directly above it;
// bridges further up are not consulted.
bool pci_no_d1d2(pci_dev* dev)
{
    bool parent_dstates = false;
    if (pci_dev* bridge = pci_upstream_bridge(dev))
        parent_dstates = bridge->no_d1d2;
    return dev->no_d1d2 || parent_dstates;
}

void pci_d3hot_delay(pci_dev* dev)
{
    unsigned int delay = max(dev->d3hot_delay, pci_pm_d3hot_delay);
    if (!delay)
        return;
    // Gives the timer about 20 percent of slack, with at least 1 ms. A delay of 10 yields (10 + 2)
    // / 5 = 2 and sleeps 10 to 12 ms; a delay of 1 yields 0, raised to 1, and sleeps 1 to 2 ms.
    unsigned int extra = max((delay + 2) / 5, 1u);
    usleep_range(delay * 1000ul, (delay + extra) * 1000ul);
}

// ---- The PME poll ------------------------------------------------------------

struct pci_pme_device {
    list_head list;
    // A plain pointer with no reference taken here, so the entry has to leave the list before the
    // device record is freed; pci_pme_list_remove does that.
    pci_dev* dev;
};

LIST_HEAD(pci_pme_list);
// Guards the list, its entries and pci_pme_work_ready. The poll work holds it for its whole pass.
DEFINE_MUTEX(pci_pme_list_mutex);
void pci_pme_list_scan(work_struct* work);
delayed_work pci_pme_work;  // set up when the first device is polled
bool pci_pme_work_ready;
constexpr unsigned long PME_TIMEOUT_MS = 1000;

// Drops the entries whose device is no longer polled, then queues itself again. It stops once the
// list is empty, and pci_pme_active starts it again with the next first entry.
void pci_pme_list_scan(work_struct*)
{
    mutex_guard guard(&pci_pme_list_mutex);
    pci_pme_device *pme, *n;
    list_for_each_entry_safe(pme, n, &pci_pme_list, list) {
        // Devices are never runtime-suspended here, so there is no wake-up
        // to look for; an entry only lives while its device is polled.
        if (!pme->dev->pme_poll) {
            list_del(&pme->list);
            kfree(pme);
        }
    }
    if (!list_empty(&pci_pme_list))
        queue_delayed_work(system_freezable_wq, &pci_pme_work, msecs_to_jiffies(PME_TIMEOUT_MS));
}

// Relies on pme_support being nonzero only when pm_cap is set, which pci_pm_init ensures;
// otherwise the register offset would be meaningless.
void __pci_pme_active(pci_dev* dev, bool enable)
{
    if (!dev->pme_support)
        return;
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    // Writing PME Status clears a pending event.
    pmcsr |= PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE;
    // The status bit stays set in the value, so disabling also clears an event that is still
    // pending.
    if (!enable)
        pmcsr &= u16(~PCI_PM_CTRL_PME_ENABLE);
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
}

}  // namespace

// Programs the register first and then, for a polled device, adds or removes its entry on the poll
// list. An enable does not look for an existing entry; __pci_enable_wake keeps enables and
// disables paired through wakeup_prepared.
void pci_pme_active(pci_dev* dev, bool enable)
{
    __pci_pme_active(dev, enable);
    if (!dev->pme_poll)
        return;
    if (enable) {
        auto* pme_dev = static_cast<pci_pme_device*>(kmalloc(sizeof(pci_pme_device), GFP_KERNEL));
        if (!pme_dev) {
            pci_warn(dev, "can't enable PME#\n");
            return;
        }
        pme_dev->dev = dev;
        mutex_guard guard(&pci_pme_list_mutex);
        // Set up once, under the mutex, so two first callers cannot both initialise work that may
        // already be queued.
        if (!pci_pme_work_ready) {
            INIT_DELAYED_WORK(&pci_pme_work, pci_pme_list_scan);
            pci_pme_work_ready = true;
        }
        list_add(&pme_dev->list, &pci_pme_list);
        // A single entry means the list was empty before, so the poll may have stopped and needs
        // starting. With more entries the work is already under way, and queueing work that is
        // still pending does nothing.
        if (list_is_singular(&pci_pme_list))
            queue_delayed_work(system_freezable_wq, &pci_pme_work, msecs_to_jiffies(PME_TIMEOUT_MS));
    } else {
        mutex_guard guard(&pci_pme_list_mutex);
        for (pci_pme_device& pme : list_entries<&pci_pme_device::list>(&pci_pme_list)) {
            if (pme.dev == dev) {
                list_del(&pme.list);
                kfree(&pme);
                // Leaving at once matters: this walk is not the safe kind, and going on would read
                // the link of the entry just freed.
                break;
            }
        }
    }
}

// Unlike the disable path of pci_pme_active, this removes every entry of the device and leaves the
// PME register alone.
void pci_pme_list_remove(pci_dev* dev)
{
    // A record freed while still polled would be read by the poll work.
    mutex_guard guard(&pci_pme_list_mutex);
    pci_pme_device *pme, *n;
    list_for_each_entry_safe(pme, n, &pci_pme_list, list) {
        if (pme->dev == dev) {
            list_del(&pme->list);
            kfree(pme);
        }
    }
}

// Reports whether the device has an entry on the poll list, whatever its pme_poll flag says.
bool pci_pme_polled(const pci_dev* dev)
{
    mutex_guard guard(&pci_pme_list_mutex);
    bool found = false;
    for (pci_pme_device& pme : list_entries<&pci_pme_device::list>(&pci_pme_list))
        found |= pme.dev == dev;
    return found;
}

// ---- Set-up --------------------------------------------------------------------

bool pci_bridge_d3_possible(pci_dev* bridge)
{
    // Only PCI Express root, upstream and downstream ports qualify. Among those, the disable flag
    // beats the force flag, and with neither set just Thunderbolt ports are allowed D3.
    if (!pci_is_pcie(bridge))
        return false;
    switch (pci_pcie_type(bridge)) {
    case PCI_EXP_TYPE_ROOT_PORT:
    case PCI_EXP_TYPE_UPSTREAM:
    case PCI_EXP_TYPE_DOWNSTREAM:
        if (pci_bridge_d3_disable)
            return false;
        return pci_bridge_d3_force || bridge->is_thunderbolt;
    default:
        return false;
    }
}

// Reads the PM capability and fills in the fields the rest of the power code tests. pm_cap and
// pme_support start at 0, so each early return leaves a function that the state-changing and PME
// code treats as having no power management.
void pci_pm_init(pci_dev* dev)
{
    device_enable_async_suspend(&dev->dev);
    dev->wakeup_prepared = false;
    dev->pm_cap = 0;
    dev->pme_support = 0;
    // The delays hold for every function: the secondary-bus wait after a
    // reset uses them for functions without the capability too.
    dev->d3hot_delay = 10;
    dev->d3cold_delay = 100;
    u8 pm = pci_find_capability(dev, PCI_CAP_ID_PM);
    if (!pm)
        return;
    u16 pmc;
    pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
    // An unknown register layout is handled like a missing capability: pm_cap stays 0.
    if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
        pci_err(dev, "unsupported PM cap regs version (%u)\n", unsigned(pmc & PCI_PM_CAP_VER_MASK));
        return;
    }
    dev->pm_cap = pm;
    dev->d3hot_delay = 10;
    dev->d3cold_delay = 100;
    dev->bridge_d3 = pci_bridge_d3_possible(dev);
    dev->d3cold_allowed = true;
    dev->d1_support = false;
    dev->d2_support = false;
    // A D1 or D2 bit in the capability counts only if neither the function nor its upstream bridge
    // rules these states out. pci_set_low_power_state later refuses a state whose flag is false.
    if (!pci_no_d1d2(dev)) {
        if (pmc & PCI_PM_CAP_D1)
            dev->d1_support = true;
        if (pmc & PCI_PM_CAP_D2)
            dev->d2_support = true;
        if (dev->d1_support || dev->d2_support)
            pci_info(dev, "supports%s%s\n", dev->d1_support ? " D1" : "", dev->d2_support ? " D2" : "");
    }
    pmc &= PCI_PM_CAP_PME_MASK;
    if (pmc) {
        // Turns the PME field into a map in which bit n stands for state n. A value of 0x19 has
        // bits 0, 3 and 4 set and means D0, D3hot and D3cold; pci_pme_capable and pci_target_state
        // test the same bits.
        unsigned bits = pmc >> PCI_PM_CAP_PME_SHIFT;
        pci_info(dev, "PME# supported from%s%s%s%s%s\n", (bits & 1) ? " D0" : "", (bits & 2) ? " D1" : "",
                 (bits & 4) ? " D2" : "", (bits & 8) ? " D3hot" : "", (bits & 16) ? " D3cold" : "");
        dev->pme_support = u8(bits);
        dev->pme_poll = true;
        device_set_wakeup_capable(&dev->dev, true);
        // Begins with PME disabled and old status cleared. This has to follow the pme_support
        // assignment, since __pci_pme_active does nothing while that field is 0.
        pci_pme_active(dev, false);
    }
    u16 status;
    pci_read_config_word(dev, PCI_STATUS, &status);
    // Reached only by functions with a usable PM capability; for others imm_ready is left as it
    // was.
    if (status & PCI_STATUS_IMM_READY)
        dev->imm_ready = true;
}

// ---- Save buffers ----------------------------------------------------------------

namespace {

// Matches on both the number and the kind, because standard and extended capabilities number their
// IDs separately and the same value can occur in each. Returns null when no buffer was added.
pci_cap_buffer* _pci_find_saved_cap(pci_dev* dev, u16 cap, bool extended)
{
    for (hlist_node* n = dev->saved_cap_space.first; n; n = n->next) {
        auto* tmp = container_of(n, pci_cap_buffer, next);
        if (tmp->cap.cap_extended == extended && tmp->cap.cap_nr == cap)
            return tmp;
    }
    return nullptr;
}

int _pci_add_cap_save_buffer(pci_dev* dev, u16 cap, bool extend, unsigned int size)
{
    // A function without the capability gets no buffer and still returns 0, so an error here means
    // that memory ran out.
    int pos = extend ? pci_find_ext_capability(dev, cap) : pci_find_capability(dev, cap);
    if (!pos)
        return 0;
    // Header and data share one zeroed block; size counts the data bytes alone. The list owns it
    // until pci_free_cap_save_buffers.
    auto* save_state = static_cast<pci_cap_buffer*>(kzalloc(sizeof(pci_cap_buffer) + size, GFP_KERNEL));
    if (!save_state)
        return -ENOMEM;
    save_state->cap.cap_nr = cap;
    save_state->cap.cap_extended = extend;
    save_state->cap.size = size;
    hlist_add_head(&save_state->next, &dev->saved_cap_space);
    return 0;
}

}  // namespace

// The cast to u8 stops sign extension: where char is signed, an ID of 0x80 would otherwise widen
// to 0xff80 and match nothing.
pci_cap_buffer* pci_find_saved_cap(pci_dev* dev, char cap) { return _pci_find_saved_cap(dev, u8(cap), false); }
pci_cap_buffer* pci_find_saved_ext_cap(pci_dev* dev, u16 cap) { return _pci_find_saved_cap(dev, cap, true); }

int pci_add_cap_save_buffer(pci_dev* dev, char cap, unsigned int size)
{
    return _pci_add_cap_save_buffer(dev, u8(cap), false, size);
}

int pci_add_ext_cap_save_buffer(pci_dev* dev, u16 cap, unsigned int size)
{
    return _pci_add_cap_save_buffer(dev, cap, true, size);
}

// The number of 16-bit registers in pcie_save_regs. It sizes the save buffer as well, 7 * 2 = 14
// bytes, so the save and restore copies fit exactly.
constexpr unsigned PCI_EXP_SAVE_REGS = 7;

// Buffers are allocated ahead so that saving needs no memory of its own. A failure is only logged
// here; for PCI Express and PCI-X it shows up again as -ENOMEM from pci_save_state.
void pci_allocate_cap_save_buffers(pci_dev* dev)
{
    if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, PCI_EXP_SAVE_REGS * sizeof(u16)))
        pci_err(dev, "unable to preallocate PCI Express save buffer\n");
    if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, sizeof(u16)))
        pci_err(dev, "unable to preallocate PCI-X save buffer\n");
    if (pci_add_ext_cap_save_buffer(dev, PCI_EXT_CAP_ID_LTR, 2 * sizeof(u16)))
        pci_err(dev, "unable to allocate suspend buffer for LTR\n");
    pci_allocate_vc_save_buffers(dev);
}

void pci_free_cap_save_buffers(pci_dev* dev)
{
    hlist_node* n = dev->saved_cap_space.first;
    while (n) {
        // The link lives inside the block being freed, so it is read first.
        hlist_node* next = n->next;
        kfree(container_of(n, pci_cap_buffer, next));
        n = next;
    }
    dev->saved_cap_space.first = nullptr;
}

// ---- Power-state changes -----------------------------------------------------------

namespace {

// Returns 0 even when the device refuses the change, so callers that care must look at
// current_state, which holds what the register reported afterwards.
int pci_set_low_power_state(pci_dev* dev, int state, bool locked)
{
    (void)locked;
    if (!dev->pm_cap)
        return -EIO;
    // Only D0 may be entered from a low-power state.
    if (dev->current_state <= PCI_D3cold && dev->current_state > state) {
        pci_dbg(dev, "Invalid power transition (from %s to %s)\n", pci_power_name(dev->current_state),
                pci_power_name(state));
        return -EINVAL;
    }
    if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support))
        return -EIO;
    if (dev->current_state == state)
        return 0;
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    // All ones is what a config read returns when nothing answers. The function is recorded as
    // D3cold, so later code does not take it for reachable.
    if (pmcsr == 0xffff) {
        pci_err(dev, "Unable to change power state from %s to %s, device inaccessible\n",
                pci_power_name(dev->current_state), pci_power_name(state));
        dev->current_state = PCI_D3cold;
        return -EIO;
    }
    // Changes the state field alone and writes the other bits back as read, which keeps PME Enable
    // as __pci_enable_wake left it.
    pmcsr = u16((pmcsr & ~PCI_PM_CTRL_STATE_MASK) | unsigned(state));
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);
    // The device must not be accessed until the transition settles: milliseconds for D3hot, 200
    // microseconds for D2, nothing for D1. The read-back below depends on this wait.
    if (state == PCI_D3hot)
        pci_d3hot_delay(dev);
    else if (state == PCI_D2)
        udelay(200);
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
    if (dev->current_state != state)
        pci_info_ratelimited(dev, "Refused to change power state from %s to %s\n",
                             pci_power_name(dev->current_state), pci_power_name(state));
    return 0;
}

}  // namespace

// Returns a negative error, 0 when the function is in D0 with its configuration intact, or 1 when
// the configuration may be lost and the caller has to write the BARs back. Without a PM capability
// it records D0 yet returns -EIO, which __pci_set_power_state turns into success.
int pci_power_up(pci_dev* dev)
{
    if (!dev->pm_cap) {
        dev->current_state = PCI_D0;
        return -EIO;
    }
    if (pci_dev_is_disconnected(dev)) {
        dev->current_state = PCI_D3cold;
        return -EIO;
    }
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    if (pmcsr == 0xffff) {
        pci_err(dev, "Unable to change power state from %s to D0, device inaccessible\n",
                pci_power_name(dev->current_state));
        dev->current_state = PCI_D3cold;
        return -EIO;
    }
    int state = pmcsr & PCI_PM_CTRL_STATE_MASK;
    // A function without No Soft Reset loses its configuration on the way from D3hot to D0. The
    // recorded state is checked too: if the register already reads D0 while current_state is
    // D3hot, D3cold or unknown, the function may have been reset unnoticed, so 1 is returned.
    bool need_restore = (state == PCI_D3hot || dev->current_state >= PCI_D3hot) && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET);
    if (state == PCI_D0)
        goto end;
    // Writing the whole register leaves PME Status alone and clears PME
    // Enable.
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, 0);
    if (state == PCI_D3hot) {
        pci_d3hot_delay(dev);
        // Only a function that resets itself on leaving D3hot can stay silent for a while, so only
        // then is it polled, for up to about a minute. If it does not come back it is recorded as
        // D3cold.
        if (!(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET) && pci_dev_wait(dev, "power up D3hot->D0uninitialized", 60000)) {
            dev->current_state = PCI_D3cold;
            return -EIO;
        }
        dev->current_state = PCI_D0;
        return (pmcsr & PCI_PM_CTRL_NO_SOFT_RESET) ? 0 : 1;
    }
    if (state == PCI_D2)
        udelay(200);
// Reached from D0 with nothing written, and from D1 and D2 after the write; D3hot has returned
// above.
end:
    dev->current_state = PCI_D0;
    return need_restore ? 1 : 0;
}

namespace {

// Sends D0 requests through pci_power_up and the others through pci_set_low_power_state. The
// locked flag has an effect only in the ASPM call.
int __pci_set_power_state(pci_dev* dev, int state, bool locked)
{
    // Out-of-range requests are clamped: an unknown state becomes D3cold and a negative one
    // becomes D0.
    if (state > PCI_D3cold)
        state = PCI_D3cold;
    else if (state < PCI_D0)
        state = PCI_D0;
    if (state == PCI_D0) {
        if (dev->current_state == PCI_D0)
            return 0;
        int ret = pci_power_up(dev);
        // A function without power management is recorded as D0 and counts as powered up; other
        // failures are passed on.
        if (ret < 0)
            return dev->current_state == PCI_D0 ? 0 : ret;
        u16 pmcsr;
        // The register decides what gets recorded, not the request. A device that refused D0 is
        // logged, and the call still returns 0.
        pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
        dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
        if (dev->current_state != PCI_D0) {
            pci_info_ratelimited(dev, "Refused to change power state from %s to D0\n",
                                 pci_power_name(dev->current_state));
        } else if (ret > 0) {
            // The function lost its BARs in D3hot.
            for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
                if (dev->resource[i].flags)
                    pci_update_resource(dev, i);
        }
        if (pci_dev* bridge = pci_upstream_bridge(dev))
            pcie_aspm_pm_state_change(bridge, locked);
        return 0;
    }
    // A D1 or D2 request that the function or its bridge rules out is dropped with 0 and no state
    // change, so success does not prove that the function sleeps.
    if ((state == PCI_D1 || state == PCI_D2) && (pci_no_d1d2(dev) || dev->current_state == state))
        return 0;
    if ((state == PCI_D3hot || state == PCI_D3cold) &&
        (dev->current_state == state || (dev->dev_flags & PCI_DEV_FLAGS_NO_D3)))
        return 0;
    // Without platform power control a D3cold request ends in D3hot.
    int target = state == PCI_D3cold ? PCI_D3hot : state;
    // A D3cold request for a function already in D3hot gets past the check above, since the two
    // states differ, and ends in the same-state return of this call.
    int error = pci_set_low_power_state(dev, target, locked);
    if (!dev->pm_cap)
        dev->current_state = PCI_D0;
    return error;
}

}  // namespace

int pci_set_power_state(pci_dev* dev, int state) { return __pci_set_power_state(dev, state, false); }
int pci_set_power_state_locked(pci_dev* dev, int state) { return __pci_set_power_state(dev, state, true); }

// There is no platform method to call, so the result is -ENODEV; the one effect is to record D0
// for a function without power management.
int pci_platform_power_transition(pci_dev* dev, int)
{
    if (!dev->pm_cap)
        dev->current_state = PCI_D0;
    return -ENODEV;
}

// Picks a state without changing it. A function recorded as D3cold keeps that state on suspend,
// even without a PM capability, because that test comes first.
int pci_choose_state(pci_dev* dev, bool resume)
{
    if (resume)
        return PCI_D0;
    if (dev->current_state == PCI_D3cold)
        return PCI_D3cold;
    if (!dev->pm_cap)
        return PCI_D0;
    return PCI_D3hot;
}

bool pci_pme_capable(pci_dev* dev, int state)
{
    if (!dev->pm_cap)
        return false;
    // Bit n of pme_support stands for state n, so D3cold is bit 4.
    return (dev->pme_support >> state) & 1;
}

namespace {

int pci_target_state(pci_dev* dev, bool wakeup)
{
    if (dev->current_state == PCI_D3cold)
        return PCI_D3cold;
    if (!dev->pm_cap)
        return PCI_D0;
    // The deepest of D3hot, D2 and D1 that signals PME, else D0 when that
    // does; a device that signals it only from D3cold sleeps in D3hot.
    if (wakeup && dev->pme_support) {
        int state = PCI_D3hot;
        // Steps down from D3hot. With pme_support 0x03 (D0 and D1) it passes D3hot and D2 and
        // stops at D1. With 0x10 it reaches 0, the D0 test fails, and the result is D3hot.
        while (state && !(dev->pme_support & (1 << state)))
            state--;
        if (state)
            return state;
        if (dev->pme_support & (1 << PCI_D0))
            return PCI_D0;
    }
    return PCI_D3hot;
}

// A bridge that may not enter D3 reports success with nothing armed. wakeup_prepared makes
// repeated calls harmless and keeps the poll list to one entry per device for callers that come
// through here.
int __pci_enable_wake(pci_dev* dev, int state, bool enable)
{
    if (dev->subordinate && !dev->bridge_d3)
        return 0;
    if (enable == dev->wakeup_prepared)
        return 0;
    if (enable) {
        // PME from D3cold is accepted for any requested state. On -ENODEV wakeup_prepared stays
        // false, so there is nothing to undo.
        if (!pci_pme_capable(dev, state) && !pci_pme_capable(dev, PCI_D3cold))
            return -ENODEV;
        pci_pme_active(dev, true);
        dev->wakeup_prepared = true;
        return 0;
    }
    pci_pme_active(dev, false);
    dev->wakeup_prepared = false;
    return 0;
}

}  // namespace

// True when the function can signal PME from the state it would sleep in and something on its path
// may wake the system: the function, a bridge above it, or the host bridge device.
bool pci_dev_run_wake(pci_dev* dev)
{
    if (!dev->pme_support)
        return false;
    if (!pci_pme_capable(dev, pci_target_state(dev, true)))
        return false;
    if (device_may_wakeup(&dev->dev))
        return true;
    pci_bus* bus = dev->bus;
    for (; !pci_is_root_bus(bus); bus = bus->parent)
        if (device_may_wakeup(&bus->self->dev))
            return true;
    return bus->bridge && device_may_wakeup(bus->bridge);
}

int pci_enable_wake(pci_dev* dev, int state, bool enable)
{
    // Only enabling needs permission, so wake-up can still be disarmed after the device has lost
    // its right to wake the system.
    if (enable && !device_may_wakeup(&dev->dev))
        return -EINVAL;
    return __pci_enable_wake(dev, state, enable);
}

int pci_wake_from_d3(pci_dev* dev, bool enable)
{
    return pci_pme_capable(dev, PCI_D3cold) ? pci_enable_wake(dev, PCI_D3cold, enable)
                                            : pci_enable_wake(dev, PCI_D3hot, enable);
}

// Arms PME before the state change, so that an event arriving right after the transition is not
// missed. The result of arming is ignored: a device that cannot signal still goes to sleep. If the
// state change fails, wake-up is disarmed again.
int pci_prepare_to_sleep(pci_dev* dev)
{
    bool wakeup = device_may_wakeup(&dev->dev);
    int target_state = pci_target_state(dev, wakeup);
    __pci_enable_wake(dev, target_state, wakeup);
    int error = pci_set_power_state(dev, target_state);
    if (error && dev->wakeup_prepared)
        __pci_enable_wake(dev, target_state, false);
    return error;
}

// Undoes pci_prepare_to_sleep in reverse order: power first, then PME. If power-up fails, wake-up
// stays armed.
int pci_back_from_sleep(pci_dev* dev)
{
    int ret = pci_set_power_state(dev, PCI_D0);
    if (ret)
        return ret;
    __pci_enable_wake(dev, PCI_D0, false);
    return 0;
}

// ---- Bridge D3 ----------------------------------------------------------------------

namespace {

// Called directly and as a bus-walk callback. One veto is enough, and the nonzero return then ends
// the walk. A device vetoes when D3cold is barred for it, when it may wake the system but cannot
// signal from D3cold, or when it is a bridge that may not enter D3 itself.
int pci_dev_check_d3cold(pci_dev* dev, void* data)
{
    bool* d3cold_ok = static_cast<bool*>(data);
    if (dev->no_d3cold || !dev->d3cold_allowed ||
        (device_may_wakeup(&dev->dev) && !pci_pme_capable(dev, PCI_D3cold)) ||
        (dev->subordinate && !dev->bridge_d3))
        *d3cold_ok = false;
    return !*d3cold_ok;
}

}  // namespace

// Recomputes whether the bridge above may enter D3 after dev was added, removed or changed. An
// unregistered device counts as being removed.
void pci_bridge_d3_update(pci_dev* dev)
{
    bool remove = !device_is_registered(&dev->dev);
    pci_dev* bridge = pci_upstream_bridge(dev);
    if (!bridge || !pci_bridge_d3_possible(bridge))
        return;
    // A departing device can lift a veto but not add one, so a bridge that is already allowed D3
    // needs no work.
    if (remove && bridge->bridge_d3)
        return;
    bool d3cold_ok = true;
    if (!remove)
        pci_dev_check_d3cold(dev, &d3cold_ok);
    // If dev agrees but the bridge was barred, another device below may still object, so the whole
    // bus is asked. If the bridge was allowed already, or dev has just vetoed, the answer is known
    // without a walk.
    if (d3cold_ok && !bridge->bridge_d3)
        pci_walk_bus(bridge->subordinate, pci_dev_check_d3cold, &d3cold_ok);
    if (bridge->bridge_d3 != d3cold_ok) {
        bridge->bridge_d3 = d3cold_ok;
        // A changed bridge can change the answer for the bridge above it, so the update climbs
        // until a level stays the same or no eligible bridge is left.
        pci_bridge_d3_update(bridge);
    }
}

// Acts only on a real change of the flag, which spares the bridges above a needless recalculation.
void pci_d3cold_enable(pci_dev* dev)
{
    if (dev->no_d3cold) {
        dev->no_d3cold = false;
        pci_bridge_d3_update(dev);
    }
}

void pci_d3cold_disable(pci_dev* dev)
{
    if (!dev->no_d3cold) {
        dev->no_d3cold = true;
        pci_bridge_d3_update(dev);
    }
}

void pci_config_pm_runtime_get(pci_dev*) {}
void pci_config_pm_runtime_put(pci_dev*) {}

// ---- Waiting for a function ------------------------------------------------------------

int pci_dev_wait(pci_dev* dev, const char* reset_type, int timeout)
{
    // Only a PCI Express function with a bridge above it has a link to retrain, and it gets one
    // attempt per call.
    bool retrain = pci_is_pcie(dev) && pci_upstream_bridge(dev);
    int delay = 1;
    for (;;) {
        if (pci_dev_is_disconnected(dev)) {
            pci_dbg(dev, "disconnected; not waiting\n");
            return -ENOTTY;
        }
        u32 id;
        pci_read_config_dword(dev, PCI_COMMAND, &id);
        if (id != 0xffffffffu) {
            // The sleeps double from 1 ms, so delay - 1 is the total slept so far: after 1 + 2 + 4
            // = 7 ms, delay is 8. With a timeout of 60000 the loop gives up when delay reaches
            // 65536, after 65535 ms.
            if (delay > 1000)
                pci_info(dev, "ready %dms after %s\n", delay - 1, reset_type);
            return 0;
        }
        if (delay > timeout) {
            pci_warn(dev, "not ready %dms after %s; giving up\n", delay - 1, reset_type);
            return -ENOTTY;
        }
        if (delay > 1000) {
            if (retrain) {
                retrain = false;
                // Tried once the wait has passed a second. Success starts the wait over from 1 ms,
                // so the total time can exceed the timeout; the cleared flag prevents a second
                // restart.
                if (pcie_failed_link_retrain(pci_upstream_bridge(dev)) == 0) {
                    delay = 1;
                    continue;
                }
            }
            pci_info(dev, "not ready %dms after %s; waiting\n", delay - 1, reset_type);
        }
        msleep(unsigned(delay));
        delay *= 2;
    }
}

// Returns 1 once the masked bits are clear and 0 on timeout, not an error code. The four reads
// come after sleeps of 0, 100, 200 and 400 ms, so it waits 700 ms at most.
int pci_wait_for_pending(pci_dev* dev, int pos, u16 mask)
{
    for (int i = 0; i < 4; i++) {
        if (i)
            msleep(unsigned((1 << (i - 1)) * 100));
        u16 status;
        pci_read_config_word(dev, pos, &status);
        if (!(status & mask))
            return 1;
    }
    return 0;
}

// ---- Saving and restoring the configuration --------------------------------------------

namespace {

// The PCI Express registers saved, in the order they are written back.
constexpr int pcie_save_regs[PCI_EXP_SAVE_REGS] = {PCI_EXP_DEVCTL,  PCI_EXP_LNKCTL,  PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
                                                   PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2};

int pci_save_pcie_state(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return 0;
    pci_cap_buffer* save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
    if (!save_state) {
        pci_err(dev, "buffer not found in %s\n", __func__);
        return -ENOMEM;
    }
    u16 cap[PCI_EXP_SAVE_REGS];
    for (unsigned i = 0; i < PCI_EXP_SAVE_REGS; i++)
        pcie_capability_read_word(dev, pcie_save_regs[i], &cap[i]);
    // The buffer's data is made of 32-bit words, so the 16-bit registers are copied through a
    // local array rather than a cast pointer.
    memcpy(save_state->cap.data, cap, sizeof cap);
    return 0;
}

void pci_restore_pcie_state(pci_dev* dev)
{
    // A missing buffer means nothing was saved, either for want of the capability or of memory, so
    // there is nothing to write.
    pci_cap_buffer* save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
    if (!save_state)
        return;
    // LTR has to be enabled on the bridges above before it is on this
    // function.
    pci_bridge_reconfigure_ltr(dev);
    u16 cap[PCI_EXP_SAVE_REGS];
    memcpy(cap, save_state->cap.data, sizeof cap);
    for (unsigned i = 0; i < PCI_EXP_SAVE_REGS; i++)
        pcie_capability_write_word(dev, pcie_save_regs[i], cap[i]);
}

int pci_save_pcix_state(pci_dev* dev)
{
    // The capability is looked up before the buffer, so a missing buffer below means its
    // allocation failed and not that the device lacks PCI-X.
    int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!pos)
        return 0;
    pci_cap_buffer* save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
    if (!save_state) {
        pci_err(dev, "buffer not found in %s\n", __func__);
        return -ENOMEM;
    }
    u16 cmd;
    pci_read_config_word(dev, pos + PCI_X_CMD, &cmd);
    memcpy(save_state->cap.data, &cmd, sizeof cmd);
    return 0;
}

void pci_restore_pcix_state(pci_dev* dev)
{
    pci_cap_buffer* save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
    int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!save_state || !pos)
        return;
    u16 cmd;
    memcpy(&cmd, save_state->cap.data, sizeof cmd);
    pci_write_config_word(dev, pos + PCI_X_CMD, cmd);
}

void pci_save_ltr_state(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return;
    int ltr = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_LTR);
    if (!ltr)
        return;
    pci_cap_buffer* save_state = pci_find_saved_ext_cap(dev, PCI_EXT_CAP_ID_LTR);
    if (!save_state) {
        pci_err(dev, "no suspend buffer for LTR; ASPM issues possible after resume\n");
        return;
    }
    // The snoop and no-snoop latency registers are adjacent 16-bit words, so one 32-bit read fills
    // the 4-byte buffer.
    pci_read_config_dword(dev, ltr + PCI_LTR_MAX_SNOOP_LAT, save_state->cap.data);
}

void pci_restore_ltr_state(pci_dev* dev)
{
    pci_cap_buffer* save_state = pci_find_saved_ext_cap(dev, PCI_EXT_CAP_ID_LTR);
    int ltr = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_LTR);
    if (!save_state || !ltr)
        return;
    pci_write_config_dword(dev, ltr + PCI_LTR_MAX_SNOOP_LAT, save_state->cap.data[0]);
}

// Writes a dword only if it differs, or regardless when force is set. It writes at most retry + 1
// times: with retry 0 there is one write and no check, with 10 up to eleven writes, each but the
// last read back and followed by a 1 ms pause on a mismatch.
void pci_restore_config_dword(pci_dev* pdev, int offset, u32 saved_val, int retry, bool force)
{
    u32 val;
    pci_read_config_dword(pdev, offset, &val);
    if (!force && val == saved_val)
        return;
    for (;;) {
        pci_dbg(pdev, "restore config %#04x: %#010x -> %#010x\n", offset, val, saved_val);
        pci_write_config_dword(pdev, offset, saved_val);
        if (retry-- <= 0)
            return;
        pci_read_config_dword(pdev, offset, &val);
        if (val == saved_val)
            return;
        mdelay(1);
    }
}

void pci_restore_config_space_range(pci_dev* pdev, int start, int end, int retry, bool force)
{
    // Runs from the highest dword down, so within a range that includes dword 1 the Command
    // register is written after the dwords above it.
    for (int index = end; index >= start; index--)
        pci_restore_config_dword(pdev, 4 * index, pdev->saved_config_space[index], retry, force);
}

void pci_restore_config_space(pci_dev* pdev)
{
    if (pdev->hdr_type == PCI_HEADER_TYPE_NORMAL) {
        // Indices count dwords, so 10 to 15 are offsets 0x28 to 0x3c and 4 to 9 are the BARs at
        // 0x10 to 0x24. The BARs get up to ten retries because decoding at a wrong address would
        // follow if they did not hold.
        pci_restore_config_space_range(pdev, 10, 15, 0, false);
        // The BARs before the Command register, which turns decoding on.
        pci_restore_config_space_range(pdev, 4, 9, 10, false);
        pci_restore_config_space_range(pdev, 0, 3, 0, false);
    } else if (pdev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
        pci_restore_config_space_range(pdev, 12, 15, 0, false);
        // The windows' upper halves and the I/O window are rewritten as a
        // set, so that no half-programmed window ever decodes.
        pci_restore_config_space_range(pdev, 9, 11, 0, true);
        pci_restore_config_space_range(pdev, 0, 8, 0, false);
    } else {
        pci_restore_config_space_range(pdev, 0, 15, 0, false);
    }
}

}  // namespace

int pci_save_state(pci_dev* dev)
{
    for (int i = 0; i < 16; i++) {
        pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
        pci_dbg(dev, "save config %#04x: %#010x\n", i * 4, dev->saved_config_space[i]);
    }
    // Set before the capability saves, so an error return from those still leaves the header
    // marked as saved and pci_restore_state will act on it.
    dev->state_saved = true;
    int i = pci_save_pcie_state(dev);
    if (i != 0)
        return i;
    i = pci_save_pcix_state(dev);
    if (i != 0)
        return i;
    // LTR and AER saving report no result; only the PCI Express, PCI-X and VC saves can make this
    // function fail.
    pci_save_ltr_state(dev);
    pci_save_aer_state(dev);
    return pci_save_vc_state(dev);
}

void pci_restore_state(pci_dev* dev)
{
    // Without a completed save or load the buffers hold zeros or old values, which must not reach
    // the device.
    if (!dev->state_saved)
        return;
    pci_restore_ltr_state(dev);
    pci_restore_pcie_state(dev);
    pci_restore_vc_state(dev);
    pci_restore_rebar_state(dev);
    // Old error status is cleared before the saved AER settings go back.
    pci_aer_clear_status(dev);
    pci_restore_aer_state(dev);
    pci_restore_config_space(dev);
    pci_restore_pcix_state(dev);
    pci_disable_acs_redir(dev);
    // A saved state is used once; a second restore does nothing until the state is saved or loaded
    // again.
    dev->state_saved = false;
}

// A stored copy: the header words, then each save buffer's header and data
// (padded to a whole word), ended by a header of size 0.
struct pci_state_copy {
    u32 config_space[16];
    // Records vary in length, so cap[1] is not the second record. Step through them with
    // next_saved_record.
    pci_cap_saved_data cap[];
};

namespace {

size_t saved_record_size(const pci_cap_saved_data* cap)
{
    // Data is padded to 4 bytes so that the next header is aligned: the 14 bytes of PCI Express
    // state take 16, the 4 bytes of LTR stay 4.
    return sizeof(pci_cap_saved_data) + ALIGN(size_t(cap->size), sizeof(u32));
}

pci_cap_saved_data* next_saved_record(pci_cap_saved_data* cap)
{
    return reinterpret_cast<pci_cap_saved_data*>(reinterpret_cast<u8*>(cap) + saved_record_size(cap));
}

}  // namespace

// Returns a heap copy that the caller owns, or null when nothing is saved or memory runs out. The
// device's own saved state stays valid.
pci_state_copy* pci_store_saved_state(pci_dev* dev)
{
    if (!dev->state_saved)
        return nullptr;
    // The extra header is the terminator; the flexible array itself adds nothing to the size of
    // pci_state_copy.
    size_t size = sizeof(pci_state_copy) + sizeof(pci_cap_saved_data);
    for (hlist_node* n = dev->saved_cap_space.first; n; n = n->next)
        size += saved_record_size(&container_of(n, pci_cap_buffer, next)->cap);
    auto* state = static_cast<pci_state_copy*>(kzalloc(size, GFP_KERNEL));
    if (!state)
        return nullptr;
    memcpy(state->config_space, dev->saved_config_space, sizeof(state->config_space));
    auto* cap = state->cap;
    for (hlist_node* n = dev->saved_cap_space.first; n; n = n->next) {
        const pci_cap_saved_data& src = container_of(n, pci_cap_buffer, next)->cap;
        // Copies the unpadded size, since the source buffer holds no more than that. The padding
        // keeps its zeros from kzalloc.
        memcpy(cap, &src, sizeof(pci_cap_saved_data) + src.size);
        cap = next_saved_record(cap);
    }
    // The zeroed header that ends the copy is already there.
    return state;
}

int pci_load_saved_state(pci_dev* dev, pci_state_copy* state)
{
    // Cleared first and set again only after every record has loaded, so a failed load cannot be
    // restored to the device. A null state simply discards what was saved and returns 0.
    dev->state_saved = false;
    if (!state)
        return 0;
    memcpy(dev->saved_config_space, state->config_space, sizeof(state->config_space));
    pci_cap_saved_data* cap = state->cap;
    // Size 0 marks the end, so a save buffer must not have size 0, or the records after it would
    // be lost.
    while (cap->size) {
        pci_cap_buffer* tmp = _pci_find_saved_cap(dev, cap->cap_nr, cap->cap_extended);
        // Each record needs a buffer of the same ID, kind and size on this device. On a mismatch
        // the header words and earlier buffers are already overwritten, but state_saved stays
        // false.
        if (!tmp || tmp->cap.size != cap->size)
            return -EINVAL;
        memcpy(tmp->cap.data, cap->data, tmp->cap.size);
        cap = next_saved_record(cap);
    }
    dev->state_saved = true;
    return 0;
}

int pci_load_and_free_saved_state(pci_dev* dev, pci_state_copy** state)
{
    int ret = pci_load_saved_state(dev, *state);
    // The copy is freed whether or not it loaded, and the caller's pointer is cleared so it cannot
    // be used again.
    kfree(*state);
    *state = nullptr;
    return ret;
}

EXPORT_SYMBOL(pci_set_power_state);
EXPORT_SYMBOL(pci_set_power_state_locked);
EXPORT_SYMBOL(pci_choose_state);
EXPORT_SYMBOL(pci_pme_capable);
EXPORT_SYMBOL(pci_pme_active);
EXPORT_SYMBOL_GPL(pci_dev_run_wake);
EXPORT_SYMBOL(pci_prepare_to_sleep);
EXPORT_SYMBOL(pci_back_from_sleep);
EXPORT_SYMBOL(pci_enable_wake);
EXPORT_SYMBOL(pci_wake_from_d3);
EXPORT_SYMBOL_GPL(pci_d3cold_enable);
EXPORT_SYMBOL_GPL(pci_d3cold_disable);
EXPORT_SYMBOL(pci_save_state);
EXPORT_SYMBOL(pci_restore_state);
EXPORT_SYMBOL_GPL(pci_store_saved_state);
EXPORT_SYMBOL_GPL(pci_load_saved_state);
EXPORT_SYMBOL_GPL(pci_load_and_free_saved_state);

}  // namespace orvek
