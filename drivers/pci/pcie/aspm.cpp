// Active State Power Management of PCIe links.
//
// One record per link, made when the devices below a downstream port are
// found: the states both ends support, those the firmware left on, those
// the endpoints' acceptable exit latencies allow (capable), and those
// drivers or the administrator turned off. The policy asks for a state;
// what is enabled is that state within capable minus disabled. Records are
// changed under the ASPM mutex, taken after the PCI bus semaphore.
#include "portdrv.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kernfs.h>
#include <orvek/kstrtox.h>
#include <orvek/moduleparam.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/sysfs.h>

namespace orvek {

// Decides which power saving states each PCIe link uses and writes them to both ends.
// pcie_aspm_init_link_state makes a record, the cap_init functions fill it from the registers, and
// later policy writes, driver calls, sysfs writes, power state changes and removals all end in
// pcie_config_aspm_link. Records are reached from the port's link_state or through link_list, and
// point upwards by parent, so that latency checks and configuration can walk towards the root.
// aspm_enabled and clkpm_enabled cache what was last applied and decide whether registers are
// written at all, so other writes to those bits would go unnoticed.
int aspm_policy;
// While set, driver requests and policy changes fail with -EPERM and the "link" attributes are
// hidden.
bool aspm_disabled;
// Lets devices without Role-Based Error Reporting pass pcie_aspm_sanity_check.
bool aspm_force;
// While false, pcie_aspm_init_link_state makes no records, which leaves the rest of the code here
// nothing to act on.
bool aspm_support_enabled = true;

namespace {

// Newest record first, since list_add inserts at the head.
LIST_HEAD(link_list);
DEFINE_MUTEX(aspm_lock);

// Bits used inside the records. They are separate from the flags drivers pass in, which
// __pci_disable_link_state and __pci_enable_link_state translate. L0s has one bit per direction
// because each direction of a link enters it on its own; the L1 states involve both ends.
constexpr u32 PCIE_LINK_STATE_L0S_UP = 0x01, PCIE_LINK_STATE_L0S_DW = 0x02, PCIE_LINK_STATE_L0S_BITS = 0x03,
              PCIE_LINK_STATE_L1_BIT = 0x04, PCIE_LINK_STATE_L1_1_BIT = 0x08, PCIE_LINK_STATE_L1_2_BIT = 0x10,
              PCIE_LINK_STATE_L1_1_PCIPM_BIT = 0x20, PCIE_LINK_STATE_L1_2_PCIPM_BIT = 0x40,
              PCIE_LINK_STATE_L1SS = 0x78, PCIE_LINK_STATE_L1_2_MASK = 0x50, PCIE_LINK_STATE_PCIPM = 0x60,
              PCIE_LINK_STATE_ALL = 0x7f;

// The L1 PM Substates capability.
constexpr int PCI_L1SS_CAP = 0x04;
// These bits sit at the same positions as the enables in PCI_L1SS_CTL1, and l1ss_to_state relies
// on that to decode either register.
constexpr u32 PCI_L1SS_CAP_PCIPM_L1_2 = 0x01, PCI_L1SS_CAP_PCIPM_L1_1 = 0x02, PCI_L1SS_CAP_ASPM_L1_2 = 0x04,
              PCI_L1SS_CAP_ASPM_L1_1 = 0x08, PCI_L1SS_CAP_L1_PM_SS = 0x10;
constexpr int PCI_L1SS_CTL1 = 0x08;
constexpr u32 PCI_L1SS_CTL1_PCIPM_L1_2 = 0x01, PCI_L1SS_CTL1_PCIPM_L1_1 = 0x02, PCI_L1SS_CTL1_ASPM_L1_2 = 0x04,
              PCI_L1SS_CTL1_ASPM_L1_1 = 0x08, PCI_L1SS_CTL1_L1SS_MASK = 0x0f, PCI_L1SS_CTL1_L1_2_MASK = 0x05,
              PCI_L1SS_CTL1_CM_RESTORE_TIME = 0x0000ff00, PCI_L1SS_CTL1_LTR_L12_TH_VALUE = 0x03ff0000,
              PCI_L1SS_CTL1_LTR_L12_TH_SCALE = 0xe0000000;
constexpr int PCI_L1SS_CTL2 = 0x0c;

// The values index policy_str, and pcie_aspm_set_policy stores the index of the matched string as
// the policy, so both lists must keep the same order.
enum { POLICY_DEFAULT = 0, POLICY_PERFORMANCE, POLICY_POWERSAVE, POLICY_POWER_SUPERSAVE };
const char* const policy_str[] = {"default", "performance", "powersave", "powersupersave"};

// Gives the wish of the policy before the limits of the link. Asking for all states on a link that
// has only L1 is fine, because pcie_config_aspm_link trims the request.
int policy_to_aspm_state(aspm_link* link)
{
    switch (aspm_policy) {
    case POLICY_PERFORMANCE:
        return 0;
    case POLICY_POWERSAVE:
        return PCIE_LINK_STATE_L0S_BITS | PCIE_LINK_STATE_L1_BIT;
    case POLICY_POWER_SUPERSAVE:
        return PCIE_LINK_STATE_ALL;
    default:
        return link->aspm_default;
    }
}

bool policy_to_clkpm_state(aspm_link* link)
{
    switch (aspm_policy) {
    case POLICY_PERFORMANCE:
        return false;
    case POLICY_POWERSAVE:
    case POLICY_POWER_SUPERSAVE:
        return true;
    default:
        return link->clkpm_default;
    }
}

// ---- Clock PM ------------------------------------------------------------------------

void pcie_set_clkpm_nocheck(aspm_link* link, bool enable)
{
    // The enable bit is written in the functions below the port, not in the port itself.
    for (pci_dev& child : list_entries<&pci_dev::bus_list>(&link->pdev->subordinate->devices))
        pcie_capability_clear_and_set_word_locked(&child, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CLKREQ_EN,
                                                  enable ? PCI_EXP_LNKCTL_CLKREQ_EN : 0);
    link->clkpm_enabled = enable;
}

// Applies capability and disable itself, so callers pass the policy's wish unchanged. A request
// equal to the cached state writes no register.
void pcie_set_clkpm(aspm_link* link, bool enable)
{
    if (!link->clkpm_capable || link->clkpm_disable)
        enable = false;
    if (link->clkpm_enabled == enable)
        return;
    pcie_set_clkpm_nocheck(link, enable);
}

void pcie_clkpm_cap_init(aspm_link* link, bool blacklist)
{
    // Clock PM holds for the link as a whole: one function without the capability rules it out,
    // and one with the enable off makes it count as off. Two capable functions reading on and off
    // give capable true and enabled false.
    bool capable = true, enabled = true;
    for (pci_dev& child : list_entries<&pci_dev::bus_list>(&link->pdev->subordinate->devices)) {
        u32 reg32;
        pcie_capability_read_dword(&child, PCI_EXP_LNKCAP, &reg32);
        if (!(reg32 & PCI_EXP_LNKCAP_CLKPM)) {
            capable = false;
            enabled = false;
            break;
        }
        u16 reg16;
        pcie_capability_read_word(&child, PCI_EXP_LNKCTL, &reg16);
        if (!(reg16 & PCI_EXP_LNKCTL_CLKREQ_EN))
            enabled = false;
    }
    link->clkpm_enabled = enabled;
    // The setting found here is what the default policy goes back to.
    link->clkpm_default = enabled;
    link->clkpm_capable = capable;
    // On a blacklisted link this makes the next pcie_set_clkpm turn clock PM off if it was on.
    link->clkpm_disable = blacklist;
}

// ---- Common clock ----------------------------------------------------------------------

void pcie_aspm_configure_common_clock(aspm_link* link)
{
    // Brings the common clock bit at both ends into line with the clocking reported in Link
    // Status. A changed bit takes effect only when the link is retrained, so the retrain has to
    // follow the writes to all functions and the port.
    pci_dev* parent = link->pdev;
    pci_bus* linkbus = parent->subordinate;
    pci_dev* child = list_first_entry(&linkbus->devices, pci_dev, bus_list);
    u16 reg16;
    pcie_capability_read_word(child, PCI_EXP_LNKSTA, &reg16);
    // The clock is common only if both ends report using the slot's reference clock. The first
    // function on the bus speaks for the lower end.
    bool same_clock = reg16 & PCI_EXP_LNKSTA_SLC;
    pcie_capability_read_word(parent, PCI_EXP_LNKSTA, &reg16);
    if (!(reg16 & PCI_EXP_LNKSTA_SLC))
        same_clock = false;
    u16 parent_reg;
    pcie_capability_read_word(parent, PCI_EXP_LNKCTL, &parent_reg);
    // The costly retrain is avoided only if the port and every function already have the bit set.
    // If the clocks differ, the code goes on to clear the bit and retrain.
    if (same_clock && (parent_reg & PCI_EXP_LNKCTL_CCC)) {
        bool consistent = true;
        for (pci_dev& c : list_entries<&pci_dev::bus_list>(&linkbus->devices)) {
            pcie_capability_read_word(&c, PCI_EXP_LNKCTL, &reg16);
            if (!(reg16 & PCI_EXP_LNKCTL_CCC)) {
                consistent = false;
                break;
            }
        }
        if (consistent)
            return;
        pci_info(parent, "ASPM: current common clock configuration is inconsistent, reconfiguring\n");
    }
    u16 ccc = same_clock ? PCI_EXP_LNKCTL_CCC : 0;
    // One slot for each function number 0 to 7, kept for the rollback below.
    u16 child_reg[8] = {};
    for (pci_dev& c : list_entries<&pci_dev::bus_list>(&linkbus->devices)) {
        pcie_capability_read_word(&c, PCI_EXP_LNKCTL, &reg16);
        child_reg[PCI_FUNC(c.devfn)] = reg16;
        pcie_capability_clear_and_set_word_locked(&c, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC, ccc);
    }
    pcie_capability_clear_and_set_word_locked(parent, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC, ccc);
    if (pcie_retrain_link(link->pdev, true)) {
        // The link did not come back with the new setting: the old one.
        for (pci_dev& c : list_entries<&pci_dev::bus_list>(&linkbus->devices))
            pcie_capability_clear_and_set_word_locked(&c, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC,
                                                      u16(child_reg[PCI_FUNC(c.devfn)] & PCI_EXP_LNKCTL_CCC));
        // Only the common clock bit is put back; the other Link Control bits keep the values they
        // have now.
        pcie_capability_clear_and_set_word_locked(parent, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC,
                                                  u16(parent_reg & PCI_EXP_LNKCTL_CCC));
        pci_err(parent, "ASPM: Could not configure common clock\n");
    }
}

// ---- Latencies -------------------------------------------------------------------------

u32 calc_l0s_latency(u32 lnkcap)
{
    // The field is a power of two of 64 ns, taken at the upper end of its range: code 3 gives 64
    // << 3 = 512 ns. Code 7 has no upper end and counts as 5 us.
    u32 encoding = (lnkcap & PCI_EXP_LNKCAP_L0SEL) >> 12;
    return encoding == 7 ? 5000 : 64u << encoding;
}

// Code 7 means that the endpoint sets no limit, and no latency compares greater than ~0u.
u32 calc_l0s_acceptable(u32 encoding) { return encoding == 7 ? ~0u : 64u << encoding; }

// Same scheme in steps of 1 us: code 2 gives 4000 ns, and the open-ended code 7 counts as 65 us.
u32 calc_l1_latency(u32 lnkcap)
{
    u32 encoding = (lnkcap & PCI_EXP_LNKCAP_L1EL) >> 15;
    return encoding == 7 ? 65000 : 1000u << encoding;
}

u32 calc_l1_acceptable(u32 encoding) { return encoding == 7 ? ~0u : 1000u << encoding; }

void pcie_aspm_check_latency(pci_dev* endpoint)
{
    // A device in a low-power state cannot be asked for its latencies.
    if (endpoint->current_state != PCI_D0 && endpoint->current_state != PCI_UNKNOWN)
        return;
    // Walks from the endpoint's own link up to the root and strikes out states that take too long
    // to leave. It only clears bits, so several endpoints can be checked in any order and the
    // strictest wins. Getting a state back takes a reset of aspm_capable from aspm_support first,
    // as pcie_update_aspm_capable does.
    aspm_link* link = endpoint->bus->self->link_state;
    u32 acceptable_l0s = calc_l0s_acceptable((endpoint->devcap & PCI_EXP_DEVCAP_L0S) >> 6);
    u32 acceptable_l1 = calc_l1_acceptable((endpoint->devcap & PCI_EXP_DEVCAP_L1) >> 9);
    u32 l1_switch_latency = 0;
    while (link) {
        pci_dev* dev = link->downstream;
        pci_dev* parent = link->pdev;
        u32 lnkcap_up, lnkcap_dw;
        pcie_capability_read_dword(parent, PCI_EXP_LNKCAP, &lnkcap_up);
        pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap_dw);
        // L0s is judged for each direction by itself and without the switch delay that is added
        // for L1.
        if ((link->aspm_capable & PCIE_LINK_STATE_L0S_UP) && calc_l0s_latency(lnkcap_up) > acceptable_l0s)
            link->aspm_capable &= ~PCIE_LINK_STATE_L0S_UP;
        if ((link->aspm_capable & PCIE_LINK_STATE_L0S_DW) && calc_l0s_latency(lnkcap_dw) > acceptable_l0s)
            link->aspm_capable &= ~PCIE_LINK_STATE_L0S_DW;
        // Both ends have to leave L1, so the slower one counts. With 8000 ns acceptable, a first
        // link of 4000 ns passes, while a second of 8000 ns comes to 9000 with one switch and
        // loses L1.
        u32 latency = max(calc_l1_latency(lnkcap_up), calc_l1_latency(lnkcap_dw));
        // Every switch on the way adds 1 us to the exit of the links above.
        if ((link->aspm_capable & PCIE_LINK_STATE_L1_BIT) && latency + l1_switch_latency > acceptable_l1)
            link->aspm_capable &= ~PCIE_LINK_STATE_L1_BIT;
        l1_switch_latency += 1000;
        link = link->parent;
    }
}

// ---- L1 substates -----------------------------------------------------------------------

u32 calc_l12_pwron(pci_dev* pdev, u32 scale, u32 val)
{
    // The result is in microseconds: value 5 at scale 1 is 50 us. An invalid scale counts as 0, so
    // it cannot outweigh a valid time from the other end.
    switch (scale) {
    case 0:
        return val * 2;
    case 1:
        return val * 10;
    case 2:
        return val * 100;
    }
    pci_err(pdev, "%s: Invalid T_PwrOn scale: %u\n", __func__, scale);
    return 0;
}

// Encodes a threshold in ns as a 10-bit value and a scale.
void encode_l12_threshold(u32 threshold_us, u32* scale, u32* value)
{
    // Takes the finest unit whose rounded-up value fits in 10 bits. For 106 us, 106000 ns is 3313
    // units of 32 ns, which is too many, but 104 units of 1024 ns, giving scale 2 and value 104.
    // Rounding up keeps the threshold from dropping below the time asked for. The last unit is
    // accepted whatever the value, clamped, so both outputs are set on every call.
    u64 threshold_ns = u64(threshold_us) * 1000;
    static constexpr u64 units[] = {1, 32, 1024, 32768};
    for (u32 s = 0; s < 4; s++) {
        u64 v = (threshold_ns + units[s] - 1) / units[s];
        if (v <= 0x3ff || s == 3) {
            *scale = s;
            *value = u32(v > 0x3ff ? 0x3ff : v);
            return;
        }
    }
}

// Works out one set of L1.2 timings for the link, the slower end deciding each time, and programs
// it. Both ends must have an l1ss offset, which aspm_l1ss_init has checked.
void aspm_calc_l12_info(aspm_link* link, u32 parent_l1ss_cap, u32 child_l1ss_cap)
{
    pci_dev* child = link->downstream;
    pci_dev* parent = link->pdev;
    // Bits 8 to 15 hold the common-mode restore time in microseconds; the power-on time is a scale
    // in bits 16 and 17 and a value in bits 19 to 23.
    u32 val1 = (parent_l1ss_cap >> 8) & 0xff, val2 = (child_l1ss_cap >> 8) & 0xff;
    u32 t_common_mode = max(val1, val2);
    val1 = (parent_l1ss_cap >> 19) & 0x1f;
    u32 scale1 = (parent_l1ss_cap >> 16) & 0x3;
    val2 = (child_l1ss_cap >> 19) & 0x1f;
    u32 scale2 = (child_l1ss_cap >> 16) & 0x3;
    u32 t_power_on, ctl2;
    // The encoded fields do not compare directly: value 10 at scale 0 is 20 us, but value 3 at
    // scale 1 is 30 us. The times are compared, and the encoding of the longer one is used for
    // both ends.
    if (calc_l12_pwron(parent, scale1, val1) > calc_l12_pwron(child, scale2, val2)) {
        ctl2 = scale1 | (val1 << 3);
        t_power_on = calc_l12_pwron(parent, scale1, val1);
    } else {
        ctl2 = scale2 | (val2 << 3);
        t_power_on = calc_l12_pwron(child, scale2, val2);
    }
    // Exit time of L1.2 plus the common-mode and power-on times.
    u32 l1_2_threshold = 2 + 4 + t_common_mode + t_power_on;
    u32 scale, value;
    encode_l12_threshold(l1_2_threshold, &scale, &value);
    u32 ctl1 = (t_common_mode << 8) | (value << 16) | (scale << 29);

    u32 pctl1, pctl2, cctl1, cctl2;
    pci_read_config_dword(parent, parent->l1ss + PCI_L1SS_CTL1, &pctl1);
    pci_read_config_dword(parent, parent->l1ss + PCI_L1SS_CTL2, &pctl2);
    pci_read_config_dword(child, child->l1ss + PCI_L1SS_CTL1, &cctl1);
    pci_read_config_dword(child, child->l1ss + PCI_L1SS_CTL2, &cctl2);
    // The rest of the register, the enables included, is no part of the timing and is left out of
    // the comparison.
    constexpr u32 ctl1_fields =
        PCI_L1SS_CTL1_CM_RESTORE_TIME | PCI_L1SS_CTL1_LTR_L12_TH_VALUE | PCI_L1SS_CTL1_LTR_L12_TH_SCALE;
    if (ctl1 == (pctl1 & ctl1_fields) && ctl2 == pctl2 && ctl1 == (cctl1 & ctl1_fields) && ctl2 == cctl2)
        return;
    // The timing may only change while L1.2 is off.
    u32 pl1_2_enables = pctl1 & PCI_L1SS_CTL1_L1_2_MASK;
    u32 cl1_2_enables = cctl1 & PCI_L1SS_CTL1_L1_2_MASK;
    auto clear_and_set = [](pci_dev* d, int where, u32 clear, u32 set) {
        u32 v;
        pci_read_config_dword(d, where, &v);
        pci_write_config_dword(d, where, (v & ~clear) | set);
    };
    if (pl1_2_enables || cl1_2_enables) {
        // The enables go off at the child first and come back at the parent first, so the child is
        // not left enabled against a parent this code has just turned off.
        clear_and_set(child, child->l1ss + PCI_L1SS_CTL1, PCI_L1SS_CTL1_L1_2_MASK, 0);
        clear_and_set(parent, parent->l1ss + PCI_L1SS_CTL1, PCI_L1SS_CTL1_L1_2_MASK, 0);
    }
    pci_write_config_dword(parent, parent->l1ss + PCI_L1SS_CTL2, ctl2);
    pci_write_config_dword(child, child->l1ss + PCI_L1SS_CTL2, ctl2);
    clear_and_set(parent, parent->l1ss + PCI_L1SS_CTL1, PCI_L1SS_CTL1_CM_RESTORE_TIME, ctl1 & PCI_L1SS_CTL1_CM_RESTORE_TIME);
    constexpr u32 th = PCI_L1SS_CTL1_LTR_L12_TH_VALUE | PCI_L1SS_CTL1_LTR_L12_TH_SCALE;
    clear_and_set(parent, parent->l1ss + PCI_L1SS_CTL1, th, ctl1 & th);
    clear_and_set(child, child->l1ss + PCI_L1SS_CTL1, th, ctl1 & th);
    if (pl1_2_enables || cl1_2_enables) {
        // Each end gets back the L1.2 enables it had before, so this function changes timing but
        // not which substates are on.
        clear_and_set(parent, parent->l1ss + PCI_L1SS_CTL1, 0, pl1_2_enables);
        clear_and_set(child, child->l1ss + PCI_L1SS_CTL1, 0, cl1_2_enables);
    }
}

// Substate bits of the capability or control register as state bits.
u32 l1ss_to_state(u32 reg)
{
    // For example 0x0c, the two ASPM bits, becomes 0x08 | 0x10 = 0x18.
    u32 state = 0;
    if (reg & PCI_L1SS_CAP_ASPM_L1_1)
        state |= PCIE_LINK_STATE_L1_1_BIT;
    if (reg & PCI_L1SS_CAP_ASPM_L1_2)
        state |= PCIE_LINK_STATE_L1_2_BIT;
    if (reg & PCI_L1SS_CAP_PCIPM_L1_1)
        state |= PCIE_LINK_STATE_L1_1_PCIPM_BIT;
    if (reg & PCI_L1SS_CAP_PCIPM_L1_2)
        state |= PCIE_LINK_STATE_L1_2_PCIPM_BIT;
    return state;
}

void aspm_l1ss_init(aspm_link* link)
{
    pci_dev* child = link->downstream;
    pci_dev* parent = link->pdev;
    if (!parent->l1ss || !child->l1ss)
        return;
    u32 parent_l1ss_cap, child_l1ss_cap;
    pci_read_config_dword(parent, parent->l1ss + PCI_L1SS_CAP, &parent_l1ss_cap);
    pci_read_config_dword(child, child->l1ss + PCI_L1SS_CAP, &child_l1ss_cap);
    // An end that does not announce L1 PM Substates offers none, whatever its other bits say. Its
    // word becomes 0, and its control register is then not read.
    if (!(parent_l1ss_cap & PCI_L1SS_CAP_L1_PM_SS))
        parent_l1ss_cap = 0;
    if (!(child_l1ss_cap & PCI_L1SS_CAP_L1_PM_SS))
        child_l1ss_cap = 0;
    // L1.2 needs LTR all the way up.
    if (!child->ltr_path)
        child_l1ss_cap &= ~PCI_L1SS_CAP_ASPM_L1_2;
    link->aspm_support |= l1ss_to_state(parent_l1ss_cap & child_l1ss_cap);
    u32 parent_l1ss_ctl1 = 0, child_l1ss_ctl1 = 0;
    if (parent_l1ss_cap)
        pci_read_config_dword(parent, parent->l1ss + PCI_L1SS_CTL1, &parent_l1ss_ctl1);
    if (child_l1ss_cap)
        pci_read_config_dword(child, child->l1ss + PCI_L1SS_CTL1, &child_l1ss_ctl1);
    // A substate counts as on only if both ends have it enabled.
    link->aspm_enabled |= l1ss_to_state(parent_l1ss_ctl1 & child_l1ss_ctl1);
    if (link->aspm_support & PCIE_LINK_STATE_L1_2_MASK)
        aspm_calc_l12_info(link, parent_l1ss_cap, child_l1ss_cap);
}

void pcie_aspm_cap_init(aspm_link* link, bool blacklist)
{
    pci_dev* child = link->downstream;
    pci_dev* parent = link->pdev;
    pci_bus* linkbus = parent->subordinate;
    if (blacklist) {
        // Everything counts as on and disabled, so that the first
        // configuration turns it all off.
        link->aspm_enabled = PCIE_LINK_STATE_ALL;
        link->aspm_disable = PCIE_LINK_STATE_ALL;
        return;
    }
    // Ends with no ASPM state in common return early. The record keeps the zeros from kzalloc, so
    // a later configuration finds nothing to change.
    u32 parent_lnkcap, child_lnkcap;
    pcie_capability_read_dword(parent, PCI_EXP_LNKCAP, &parent_lnkcap);
    pcie_capability_read_dword(child, PCI_EXP_LNKCAP, &child_lnkcap);
    if (!(parent_lnkcap & child_lnkcap & PCI_EXP_LNKCAP_ASPMS))
        return;
    // This may retrain the link, so it comes before the values that end up in the record are read.
    pcie_aspm_configure_common_clock(link);
    // The exit latencies depend on the clock configuration.
    pcie_capability_read_dword(parent, PCI_EXP_LNKCAP, &parent_lnkcap);
    pcie_capability_read_dword(child, PCI_EXP_LNKCAP, &child_lnkcap);
    u16 parent_lnkctl, child_lnkctl;
    pcie_capability_read_word(parent, PCI_EXP_LNKCTL, &parent_lnkctl);
    pcie_capability_read_word(child, PCI_EXP_LNKCTL, &child_lnkctl);
    if (parent_lnkcap & child_lnkcap & 0x400)
        link->aspm_support |= PCIE_LINK_STATE_L0S_BITS;
    // The child's control bit governs what it sends up the link, hence L0S_UP, and the port's bit
    // governs L0S_DW. L1 below counts as on only with both ends set.
    if (child_lnkctl & PCI_EXP_LNKCTL_ASPM_L0S)
        link->aspm_enabled |= PCIE_LINK_STATE_L0S_UP;
    if (parent_lnkctl & PCI_EXP_LNKCTL_ASPM_L0S)
        link->aspm_enabled |= PCIE_LINK_STATE_L0S_DW;
    if (parent_lnkcap & child_lnkcap & 0x800)
        link->aspm_support |= PCIE_LINK_STATE_L1_BIT;
    if (parent_lnkctl & child_lnkctl & PCI_EXP_LNKCTL_ASPM_L1)
        link->aspm_enabled |= PCIE_LINK_STATE_L1_BIT;
    aspm_l1ss_init(link);
    // Must follow aspm_l1ss_init, or the substates would be missing from both copies. The default
    // is what the firmware left on; capable starts as everything supported, and the latency checks
    // below cut it down.
    link->aspm_default = link->aspm_enabled;
    link->aspm_capable = link->aspm_support;
    for (pci_dev& c : list_entries<&pci_dev::bus_list>(&linkbus->devices)) {
        if (pci_pcie_type(&c) != PCI_EXP_TYPE_ENDPOINT && pci_pcie_type(&c) != PCI_EXP_TYPE_LEG_END)
            continue;
        pcie_aspm_check_latency(&c);
    }
}

// ---- Applying a state ---------------------------------------------------------------------

void pcie_config_aspm_dev(pci_dev* pdev, u16 val)
{
    pcie_capability_clear_and_set_word_locked(pdev, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPMC, val);
}

void clear_and_set_ctl1(pci_dev* d, u32 clear, u32 set)
{
    u32 v;
    pci_read_config_dword(d, d->l1ss + PCI_L1SS_CTL1, &v);
    pci_write_config_dword(d, d->l1ss + PCI_L1SS_CTL1, (v & ~clear) | set);
}

void pcie_config_aspm_l1ss(aspm_link* link, u32 state)
{
    // Makes the substate enables at both ends exactly those in state. pcie_config_aspm_link calls
    // this only when aspm_capable holds a substate, which implies that both l1ss offsets are
    // valid.
    pci_dev* child = link->downstream;
    pci_dev* parent = link->pdev;
    u32 val = 0;
    if (state & PCIE_LINK_STATE_L1_1_BIT)
        val |= PCI_L1SS_CTL1_ASPM_L1_1;
    if (state & PCIE_LINK_STATE_L1_2_BIT)
        val |= PCI_L1SS_CTL1_ASPM_L1_2;
    if (state & PCIE_LINK_STATE_L1_1_PCIPM_BIT)
        val |= PCI_L1SS_CTL1_PCIPM_L1_1;
    if (state & PCIE_LINK_STATE_L1_2_PCIPM_BIT)
        val |= PCI_L1SS_CTL1_PCIPM_L1_2;
    // The enables are cleared on both ends before any is set.
    clear_and_set_ctl1(child, PCI_L1SS_CTL1_L1SS_MASK, 0);
    clear_and_set_ctl1(parent, PCI_L1SS_CTL1_L1SS_MASK, 0);
    // L1 itself is taken down before an ASPM substate is newly enabled. Nothing here turns it on
    // again: the caller rewrites the ASPM control of both ends right after, and a new caller would
    // have to do the same.
    if ((state & (PCIE_LINK_STATE_L1_1_BIT | PCIE_LINK_STATE_L1_2_BIT)) & ~link->aspm_enabled) {
        pcie_capability_clear_and_set_word_locked(child, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPM_L1, 0);
        pcie_capability_clear_and_set_word_locked(parent, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPM_L1, 0);
    }
    // Upper end first when enabling, the reverse of the clearing above.
    clear_and_set_ctl1(parent, PCI_L1SS_CTL1_L1SS_MASK, val);
    clear_and_set_ctl1(child, PCI_L1SS_CTL1_L1SS_MASK, val);
}

void pcie_config_aspm_link(aspm_link* link, u32 state)
{
    // Turns a request into register writes; the caller holds aspm_lock. A request of 0x7f with
    // aspm_capable 0x07 and aspm_disable 0x03 comes down to 0x04, so only L1 goes on.
    pci_dev* parent = link->pdev;
    pci_bus* linkbus = parent->subordinate;
    state &= link->aspm_capable & ~link->aspm_disable;
    // Substates are forms of L1 and go with it.
    if (!(state & PCIE_LINK_STATE_L1_BIT))
        state &= ~PCIE_LINK_STATE_L1SS;
    // PCI-PM substates cannot change while an end is not in D0. Those kept
    // are only those the link supports: a blacklisted link counts every
    // state as on, and the firmware may have set enables the capabilities
    // do not offer; neither is a state the link is in.
    if (parent->current_state != PCI_D0 || link->downstream->current_state != PCI_D0) {
        state &= ~PCIE_LINK_STATE_PCIPM;
        state |= link->aspm_enabled & link->aspm_support & PCIE_LINK_STATE_PCIPM;
    }
    if (link->aspm_enabled == state)
        return;
    u16 upstream = 0, dwstream = 0;
    // Upstream traffic is sent by the lower end, so L0S_UP is set in the children and L0S_DW in
    // the port.
    if (state & PCIE_LINK_STATE_L0S_UP)
        dwstream |= PCI_EXP_LNKCTL_ASPM_L0S;
    if (state & PCIE_LINK_STATE_L0S_DW)
        upstream |= PCI_EXP_LNKCTL_ASPM_L0S;
    if (state & PCIE_LINK_STATE_L1_BIT) {
        upstream |= PCI_EXP_LNKCTL_ASPM_L1;
        dwstream |= PCI_EXP_LNKCTL_ASPM_L1;
    }
    // Has to come before the writes below, which restore L1 if this call took it down. The test is
    // on what the link can do, not on state, so that a request without substates still clears
    // their enables.
    if (link->aspm_capable & PCIE_LINK_STATE_L1SS)
        pcie_config_aspm_l1ss(link, state);
    // L1 goes on upstream first and off downstream first.
    if (state & PCIE_LINK_STATE_L1_BIT)
        pcie_config_aspm_dev(parent, upstream);
    for (pci_dev& child : list_entries<&pci_dev::bus_list>(&linkbus->devices))
        pcie_config_aspm_dev(&child, dwstream);
    if (!(state & PCIE_LINK_STATE_L1_BIT))
        pcie_config_aspm_dev(parent, upstream);
    link->aspm_enabled = state;
}

// Goes on to the root because a change at one device can alter what the links above it may use.
void pcie_config_aspm_path(aspm_link* link)
{
    while (link) {
        pcie_config_aspm_link(link, u32(policy_to_aspm_state(link)));
        link = link->parent;
    }
}

// Rebuilds aspm_capable for all links under one root. The reset must be complete before the first
// latency check: a check also strikes states from links further up, and resetting those afterwards
// would bring the states back.
void pcie_update_aspm_capable(aspm_link* root)
{
    BUG_ON(root->parent);
    for (aspm_link& link : list_entries<&aspm_link::sibling>(&link_list)) {
        if (link.root != root)
            continue;
        link.aspm_capable = link.aspm_support;
    }
    for (aspm_link& link : list_entries<&aspm_link::sibling>(&link_list)) {
        if (link.root != root)
            continue;
        for (pci_dev& child : list_entries<&pci_dev::bus_list>(&link.pdev->subordinate->devices)) {
            if (pci_pcie_type(&child) != PCI_EXP_TYPE_ENDPOINT && pci_pcie_type(&child) != PCI_EXP_TYPE_LEG_END)
                continue;
            pcie_aspm_check_latency(&child);
        }
    }
}

// ---- Records -------------------------------------------------------------------------------

bool pcie_aspm_sanity_check(pci_dev* pdev)
{
    // False makes the caller blacklist the link. One unfit function is enough, because all
    // functions share the link. With aspm_disabled set, only the test for PCIe remains.
    for (pci_dev& child : list_entries<&pci_dev::bus_list>(&pdev->subordinate->devices)) {
        if (!pci_is_pcie(&child))
            return false;
        // Devices older than PCI Express 1.1 are not trusted with ASPM;
        // Role-Based Error Reporting came with 1.1.
        if (aspm_disabled)
            continue;
        if (!(child.devcap & PCI_EXP_DEVCAP_RBER) && !aspm_force) {
            pci_info(&child, "disabling ASPM on pre-1.1 PCIe device.  You can enable it with 'pcie_aspm=force'\n");
            return false;
        }
    }
    return true;
}

// Devices already in sysfs see their "link" attributes again.
void pcie_aspm_update_sysfs_visibility(pci_dev* dev)
{
    kobject* kobj = &dev->dev.kobj;
    if (!kobj->dir_node)
        return;
    // The lookup only tells whether the group's directory exists, so the reference is dropped at
    // once. sysfs_update_group then runs aspm_ctrl_attrs_are_visible again with the new record in
    // place.
    kernfs_node* kn = kernfs_find_and_get_ns(kobj->dir_node, aspm_ctrl_attr_group.name, nullptr);
    if (!kn)
        return;
    kernfs_put(kn);
    sysfs_update_group(kobj, &aspm_ctrl_attr_group);
}

aspm_link* alloc_pcie_link_state(pci_dev* pdev)
{
    // Zeroed memory matters: a root record keeps a null parent, and all state fields start empty.
    auto* link = static_cast<aspm_link*>(kzalloc(sizeof(aspm_link), GFP_KERNEL));
    if (!link)
        return nullptr;
    INIT_LIST_HEAD(&link->sibling);
    link->pdev = pdev;
    link->downstream = nullptr;
    for (pci_dev& child : list_entries<&pci_dev::bus_list>(&pdev->subordinate->devices)) {
        // Function 0 stands for the lower end in register reads, and pcie_aspm_exit_link_state
        // drops the record when that function goes. Without one there is no record.
        if (PCI_FUNC(child.devfn) == 0) {
            link->downstream = &child;
            break;
        }
    }
    if (!link->downstream) {
        kfree(link);
        return nullptr;
    }
    // The link above is the one leading to this port's switch: that of the
    // downstream port two buses up.
    int type = pci_pcie_type(pdev);
    pci_dev* up = pdev->bus->parent ? pdev->bus->parent->self : nullptr;
    // These start a hierarchy of their own, so the record is its own root and walks by parent stop
    // here.
    if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_PCIE_BRIDGE || !up) {
        link->root = link;
    } else {
        aspm_link* parent = up->link_state;
        // Without a record for the link above, the walk to the root would have a gap, so this link
        // gets none either.
        if (!parent) {
            kfree(link);
            return nullptr;
        }
        link->parent = parent;
        link->root = parent->root;
    }
    // The record becomes reachable only after the last failure exit, so the kfree calls above need
    // no unlinking.
    list_add(&link->sibling, &link_list);
    pdev->link_state = link;
    return link;
}

}  // namespace

void pcie_aspm_init_link_state(pci_dev* pdev)
{
    if (!pdev->subordinate)
        return;
    // A failed check does not prevent a record: a blacklisted link needs one so that its states
    // can be turned off.
    bool blacklist = !pcie_aspm_sanity_check(pdev);
    if (!aspm_support_enabled || pdev->link_state || !pci_is_pcie(pdev) || !pcie_downstream_port(pdev))
        return;
    // A root port below a bridge is a bridge's own business.
    if (pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT && pci_upstream_bridge(pdev))
        return;
    rwsem_read_guard buses(&pci_bus_sem);
    if (list_empty(&pdev->subordinate->devices))
        return;
    mutex_guard guard(&aspm_lock);
    aspm_link* link = alloc_pcie_link_state(pdev);
    if (link) {
        pcie_aspm_cap_init(link, blacklist);
        pcie_clkpm_cap_init(link, blacklist);
        // With the saving policies the states go on when a device below is
        // enabled.
        if (aspm_policy != POLICY_POWERSAVE && aspm_policy != POLICY_POWER_SUPERSAVE) {
            // The whole path is configured, not just this link, because a new endpoint's latency
            // limits may have struck states from the links above.
            pcie_config_aspm_path(link);
            pcie_set_clkpm(link, policy_to_clkpm_state(link));
        }
        for (pci_dev& child : list_entries<&pci_dev::bus_list>(&pdev->subordinate->devices))
            pcie_aspm_update_sysfs_visibility(&child);
    }
}

void pcie_aspm_exit_link_state(pci_dev* pdev)
{
    pci_dev* parent = pdev->bus->self;
    if (!parent || !parent->link_state)
        return;
    aspm_link* link = parent->link_state;
    // Removing any other function leaves the record in place, since function 0 still represents
    // the link.
    if (link->downstream != pdev)
        return;
    rwsem_read_guard buses(&pci_bus_sem);
    mutex_guard guard(&aspm_lock);
    // Both pointers are read before the record is freed. If the link is its own root, parent_link
    // is null and root is not used again.
    aspm_link* root = link->root;
    aspm_link* parent_link = link->parent;
    // The link's states go off with its function 0.
    pcie_config_aspm_link(link, 0);
    list_del(&link->sibling);
    parent->link_state = nullptr;
    kfree(link);
    if (parent_link) {
        // The limits of the removed device no longer count, so the links above may regain states.
        pcie_update_aspm_capable(root);
        pcie_config_aspm_path(parent_link);
    }
}

// locked says that the caller already holds pci_bus_sem. The states are worked out anew because
// the latency check passes over endpoints in low power, and PCI-PM substates change only with both
// ends in D0.
void pcie_aspm_pm_state_change(pci_dev* pdev, bool locked)
{
    aspm_link* link = pdev->link_state;
    if (aspm_disabled || !link)
        return;
    if (!locked)
        down_read(&pci_bus_sem);
    {
        mutex_guard guard(&aspm_lock);
        pcie_update_aspm_capable(link->root);
        pcie_config_aspm_path(link);
    }
    if (!locked)
        up_read(&pci_bus_sem);
}

// Carries out the configuration that pcie_aspm_init_link_state postpones under the two saving
// policies; under the others there is nothing to catch up on.
void pcie_aspm_powersave_config_link(pci_dev* pdev)
{
    aspm_link* link = pdev->link_state;
    if (aspm_disabled || !link)
        return;
    if (aspm_policy != POLICY_POWERSAVE && aspm_policy != POLICY_POWER_SUPERSAVE)
        return;
    rwsem_read_guard buses(&pci_bus_sem);
    mutex_guard guard(&aspm_lock);
    pcie_config_aspm_path(link);
    pcie_set_clkpm(link, policy_to_clkpm_state(link));
}

namespace {

// The link above a PCIe function; a conventional function has none of its
// own, even below a port that has a record.
aspm_link* pcie_aspm_get_link(pci_dev* pdev)
{
    if (!pci_is_pcie(pdev))
        return nullptr;
    pci_dev* bridge = pci_upstream_bridge(pdev);
    if (!bridge || !pci_is_pcie(bridge))
        return nullptr;
    return bridge->link_state;
}

// Requests add up in aspm_disable, and of the code here only a write to the "link" attributes
// takes bits out again. Disabling L1 takes all substates along, 0x04 | 0x78 = 0x7c, while a single
// substate can go by itself. The policy is then applied again, so the change takes effect at once.
int __pci_disable_link_state(pci_dev* pdev, int state, bool locked)
{
    aspm_link* link = pcie_aspm_get_link(pdev);
    if (!link)
        return -EINVAL;
    if (aspm_disabled) {
        pci_warn(pdev, "can't disable ASPM; OS doesn't have ASPM control\n");
        return -EPERM;
    }
    if (!locked)
        down_read(&pci_bus_sem);
    {
        mutex_guard guard(&aspm_lock);
        if (state & PCIE_LINK_STATE_L0S)
            link->aspm_disable |= PCIE_LINK_STATE_L0S_BITS;
        if (state & PCIE_LINK_STATE_L1)
            link->aspm_disable |= PCIE_LINK_STATE_L1_BIT | PCIE_LINK_STATE_L1SS;
        if (state & PCIE_LINK_STATE_L1_1)
            link->aspm_disable |= PCIE_LINK_STATE_L1_1_BIT;
        if (state & PCIE_LINK_STATE_L1_2)
            link->aspm_disable |= PCIE_LINK_STATE_L1_2_BIT;
        if (state & PCIE_LINK_STATE_L1_1_PCIPM)
            link->aspm_disable |= PCIE_LINK_STATE_L1_1_PCIPM_BIT;
        if (state & PCIE_LINK_STATE_L1_2_PCIPM)
            link->aspm_disable |= PCIE_LINK_STATE_L1_2_PCIPM_BIT;
        pcie_config_aspm_link(link, u32(policy_to_aspm_state(link)));
        if (state & PCIE_LINK_STATE_CLKPM)
            link->clkpm_disable = 1;
        pcie_set_clkpm(link, policy_to_clkpm_state(link));
    }
    if (!locked)
        up_read(&pci_bus_sem);
    return 0;
}

// Replaces aspm_default instead of adding to it, so states not named go off under the default
// policy, and under other policies the new default waits. aspm_disable is not touched: a state
// disabled earlier stays off. A substate brings L1 with it, so L1.2 alone gives 0x10 | 0x04 =
// 0x14.
int __pci_enable_link_state(pci_dev* pdev, int state, bool locked)
{
    aspm_link* link = pcie_aspm_get_link(pdev);
    if (!link)
        return -EINVAL;
    if (aspm_disabled) {
        pci_warn(pdev, "can't override BIOS ASPM; OS doesn't have ASPM control\n");
        return -EPERM;
    }
    if (!locked)
        down_read(&pci_bus_sem);
    {
        mutex_guard guard(&aspm_lock);
        u32 def = 0;
        if (state & PCIE_LINK_STATE_L0S)
            def |= PCIE_LINK_STATE_L0S_BITS;
        if (state & PCIE_LINK_STATE_L1)
            def |= PCIE_LINK_STATE_L1_BIT;
        if (state & PCIE_LINK_STATE_L1_1)
            def |= PCIE_LINK_STATE_L1_1_BIT | PCIE_LINK_STATE_L1_BIT;
        if (state & PCIE_LINK_STATE_L1_2)
            def |= PCIE_LINK_STATE_L1_2_BIT | PCIE_LINK_STATE_L1_BIT;
        if (state & PCIE_LINK_STATE_L1_1_PCIPM)
            def |= PCIE_LINK_STATE_L1_1_PCIPM_BIT | PCIE_LINK_STATE_L1_BIT;
        if (state & PCIE_LINK_STATE_L1_2_PCIPM)
            def |= PCIE_LINK_STATE_L1_2_PCIPM_BIT | PCIE_LINK_STATE_L1_BIT;
        link->aspm_default = def;
        pcie_config_aspm_link(link, u32(policy_to_aspm_state(link)));
        link->clkpm_default = (state & PCIE_LINK_STATE_CLKPM) ? 1 : 0;
        pcie_set_clkpm(link, policy_to_clkpm_state(link));
    }
    if (!locked)
        up_read(&pci_bus_sem);
    return 0;
}

}  // namespace

int pci_disable_link_state(pci_dev* pdev, int state) { return __pci_disable_link_state(pdev, state, false); }
// For callers that already hold pci_bus_sem; the ASPM mutex is taken inside in both variants.
int pci_disable_link_state_locked(pci_dev* pdev, int state) { return __pci_disable_link_state(pdev, state, true); }
int pci_enable_link_state(pci_dev* pdev, int state) { return __pci_enable_link_state(pdev, state, false); }
int pci_enable_link_state_locked(pci_dev* pdev, int state) { return __pci_enable_link_state(pdev, state, true); }

// One state in one direction is enough. No lock is taken, so the answer may be out of date as soon
// as it is returned.
bool pcie_aspm_enabled(pci_dev* pdev)
{
    aspm_link* link = pcie_aspm_get_link(pdev);
    return link && link->aspm_enabled;
}

// ---- The policy parameter and option ----------------------------------------------------------

int pcie_aspm_set_policy(const char* val, const kernel_param*)
{
    if (aspm_disabled)
        return -EPERM;
    // The position of the match is the policy value; an unknown name gives a negative error and
    // changes nothing. The match tolerates the trailing newline of a sysfs write.
    int i = __sysfs_match_string(policy_str, ARRAY_SIZE(policy_str), val);
    if (i < 0)
        return i;
    if (i == aspm_policy)
        return 0;
    rwsem_read_guard buses(&pci_bus_sem);
    mutex_guard guard(&aspm_lock);
    // Changed under the mutex, so that configuration running under it sees one policy throughout.
    // The loop covers all records, which is why it needs no walk up the parents.
    aspm_policy = i;
    for (aspm_link& link : list_entries<&aspm_link::sibling>(&link_list)) {
        pcie_config_aspm_link(&link, u32(policy_to_aspm_state(&link)));
        pcie_set_clkpm(&link, policy_to_clkpm_state(&link));
    }
    return 0;
}

// Puts the current policy in brackets: with policy 2 the text reads "default performance
// [powersave] powersupersave ". cnt serves both as the write position and to reduce the space
// left.
int pcie_aspm_get_policy(char* buffer, const kernel_param*)
{
    int cnt = 0;
    for (int i = 0; i < int(ARRAY_SIZE(policy_str)); i++)
        cnt += snprintf(buffer + cnt, size_t(PARAM_GET_BUF - unsigned(cnt)), i == aspm_policy ? "[%s] " : "%s ",
                        policy_str[i]);
    cnt += snprintf(buffer + cnt, size_t(PARAM_GET_BUF - unsigned(cnt)), "\n");
    return cnt;
}

namespace {

const kernel_param_ops pcie_aspm_policy_ops = {0, pcie_aspm_set_policy, pcie_aspm_get_policy, nullptr};
// The mode lets root change the policy at run time through sysfs, besides the command line.
__module_param_call("pcie_aspm.", policy, &pcie_aspm_policy_ops, nullptr, 0644, -1, 0);

// Takes "off" and "force"; another value is ignored without a message. Returning 1 marks the
// option as handled.
int pcie_aspm_disable(char* str)
{
    if (!strcmp(str, "off")) {
        aspm_policy = POLICY_DEFAULT;
        // Without support no records are made, so the code here leaves the link settings of the
        // firmware as they are.
        aspm_disabled = true;
        aspm_support_enabled = false;
        pr_info("PCIe ASPM is disabled\n");
    } else if (!strcmp(str, "force")) {
        aspm_force = true;
        pr_info("PCIe ASPM is forcibly enabled\n");
    }
    return 1;
}
__setup("pcie_aspm=", pcie_aspm_disable);

// ---- The "link" attributes ---------------------------------------------------------------------

aspm_link* pcie_aspm_get_link_of(device* dev) { return pcie_aspm_get_link(to_pci_dev(dev)); }

ssize_t aspm_attr_show_common(device* dev, char* buf, u32 state)
{
    // Used without a null test because aspm_ctrl_attrs_are_visible hides the files of a device
    // without a record. L0s on in just one direction already shows as 1.
    aspm_link* link = pcie_aspm_get_link_of(dev);
    return sysfs_emit(buf, "%d\n", (link->aspm_enabled & state) ? 1 : 0);
}

ssize_t aspm_attr_store_common(device* dev, const char* buf, size_t len, u32 state)
{
    pci_dev* pdev = to_pci_dev(dev);
    aspm_link* link = pcie_aspm_get_link(pdev);
    bool state_enable;
    if (kstrtobool(buf, &state_enable) < 0)
        return -EINVAL;
    {
        rwsem_read_guard guard(&pci_bus_sem);
        mutex_guard aspm_guard(&aspm_lock);
        // Writing 0 to l1_aspm on a link with nothing disabled sets 0x7c. Writing 1 to l1_2_aspm
        // then clears 0x10 and 0x04 and leaves 0x68, while writing 1 to l1_aspm would clear only
        // 0x04, so the substates would stay off.
        if (state_enable) {
            link->aspm_disable &= ~state;
            // Substates need L1.
            if (state & PCIE_LINK_STATE_L1SS)
                link->aspm_disable &= ~PCIE_LINK_STATE_L1_BIT;
        } else {
            link->aspm_disable |= state;
            if (state & PCIE_LINK_STATE_L1_BIT)
                link->aspm_disable |= PCIE_LINK_STATE_L1SS;
        }
        // Writing 1 permits a state but does not force it: the policy must ask for it and
        // aspm_capable must contain it.
        pcie_config_aspm_link(link, u32(policy_to_aspm_state(link)));
    }
    return ssize_t(len);
}

// Makes the show function, the store function and the attribute for one state mask. The name also
// becomes the file name, so renaming an entry changes what user space sees.
#define ASPM_ATTR(name, state)                                                                     \
    ssize_t name##_show(device* dev, device_attribute*, char* buf)                                 \
    {                                                                                              \
        return aspm_attr_show_common(dev, buf, state);                                             \
    }                                                                                              \
    ssize_t name##_store(device* dev, device_attribute*, const char* buf, size_t len)              \
    {                                                                                              \
        return aspm_attr_store_common(dev, buf, len, state);                                       \
    }                                                                                              \
    device_attribute dev_attr_##name = {{#name, 0644}, name##_show, name##_store}

ASPM_ATTR(l0s_aspm, PCIE_LINK_STATE_L0S_BITS);
ASPM_ATTR(l1_aspm, PCIE_LINK_STATE_L1_BIT);
ASPM_ATTR(l1_1_aspm, PCIE_LINK_STATE_L1_1_BIT);
ASPM_ATTR(l1_2_aspm, PCIE_LINK_STATE_L1_2_BIT);
ASPM_ATTR(l1_1_pcipm, PCIE_LINK_STATE_L1_1_PCIPM_BIT);
ASPM_ATTR(l1_2_pcipm, PCIE_LINK_STATE_L1_2_PCIPM_BIT);

ssize_t clkpm_show(device* dev, device_attribute*, char* buf)
{
    aspm_link* link = pcie_aspm_get_link_of(dev);
    return sysfs_emit(buf, "%d\n", link->clkpm_enabled ? 1 : 0);
}

ssize_t clkpm_store(device* dev, device_attribute*, const char* buf, size_t len)
{
    aspm_link* link = pcie_aspm_get_link_of(dev);
    bool state_enable;
    if (kstrtobool(buf, &state_enable) < 0)
        return -EINVAL;
    {
        rwsem_read_guard guard(&pci_bus_sem);
        mutex_guard aspm_guard(&aspm_lock);
        // Overwrites the flag, so writing 1 also lifts a disable set by a driver or by
        // blacklisting.
        link->clkpm_disable = !state_enable;
        pcie_set_clkpm(link, policy_to_clkpm_state(link));
    }
    return ssize_t(len);
}

device_attribute dev_attr_clkpm = {{"clkpm", 0644}, clkpm_show, clkpm_store};

// The position is passed to aspm_ctrl_attrs_are_visible as n. clkpm has to stay first and the
// others in the order of aspm_state_map.
attribute* aspm_ctrl_attrs[] = {
    &dev_attr_clkpm.attr,      &dev_attr_l0s_aspm.attr,   &dev_attr_l1_aspm.attr,  &dev_attr_l1_1_aspm.attr,
    &dev_attr_l1_2_aspm.attr,  &dev_attr_l1_1_pcipm.attr, &dev_attr_l1_2_pcipm.attr, nullptr,
};

umode_t aspm_ctrl_attrs_are_visible(kobject* kobj, attribute* a, int n)
{
    aspm_link* link = pcie_aspm_get_link(to_pci_dev(kobj_to_dev(kobj)));
    static constexpr u32 aspm_state_map[] = {
        PCIE_LINK_STATE_L0S_BITS,      PCIE_LINK_STATE_L1_BIT,        PCIE_LINK_STATE_L1_1_BIT,
        PCIE_LINK_STATE_L1_2_BIT,      PCIE_LINK_STATE_L1_1_PCIPM_BIT, PCIE_LINK_STATE_L1_2_PCIPM_BIT,
    };
    if (aspm_disabled || !link)
        return 0;
    if (n == 0)
        return link->clkpm_capable ? a->mode : 0;
    // Index 0 was clkpm, hence the shift by one: l1_1_aspm has n = 3 and uses entry 2. As
    // aspm_capable may change with latency limits, the answer holds only until the group is
    // updated again.
    return (link->aspm_capable & aspm_state_map[n - 1]) ? a->mode : 0;
}

}  // namespace

// The name makes a "link" directory below the device, and pcie_aspm_update_sysfs_visibility looks
// the group up by it.
const attribute_group aspm_ctrl_attr_group = {"link", aspm_ctrl_attrs_are_visible, nullptr, aspm_ctrl_attrs,
                                              nullptr};

EXPORT_SYMBOL(pci_disable_link_state);
EXPORT_SYMBOL(pci_disable_link_state_locked);
EXPORT_SYMBOL(pci_enable_link_state);
EXPORT_SYMBOL(pci_enable_link_state_locked);
EXPORT_SYMBOL_GPL(pcie_aspm_enabled);

}  // namespace orvek
