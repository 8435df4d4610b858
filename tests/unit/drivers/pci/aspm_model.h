// The ASPM model both the random host test and the fuzz target check a
// link against: what is enabled is what the policy asks within capable
// minus disabled (L1 substates only with L1; PCI-PM substates frozen while
// an end is out of D0), never beyond what both ends
// support, and the Link Control registers of the two ends hold exactly
// that; Clock PM is on only where capable and not disabled, and the
// endpoint's Enable Clock PM bit says whether it is.
#pragma once

#include <orvek/host/pci_model.h>
#include <orvek/pci.h>

#include "pcie/portdrv.h"

namespace pci_test {

// The states the current policy asks for on a link.
inline orvek::u32 aspm_model_wanted(const orvek::aspm_link* link)
{
    orvek::u32 want;
    switch (orvek::aspm_policy) {
    case 1: want = 0; break;
    case 2: want = 0x07; break;
    case 3: want = 0x7f; break;
    default: want = link->aspm_default; break;
    }
    want &= link->aspm_capable & ~link->aspm_disable;
    if (!(want & 0x04))
        want &= ~0x78u;
    return want;
}

// The first rule the link between the port `up` and the endpoint `down`
// breaks, or null when it keeps them all. `kept_pcipm`: the PCI-PM
// substates may still be those of a time an end was out of D0 (no
// configuration has run since both ends came back).
inline const char* aspm_model_violation(const orvek::aspm_link* link, const orvek::host_pci_function* up,
                                        const orvek::host_pci_function* down, bool kept_pcipm = false)
{
    using orvek::host_pci_get;
    orvek::u32 want = aspm_model_wanted(link);
    // PCI-PM substates change only while both ends are in D0; otherwise
    // those already on stay on.
    orvek::u32 frozen = kept_pcipm ? 0x60 : 0;
    if (link->pdev->current_state != orvek::PCI_D0 || link->downstream->current_state != orvek::PCI_D0)
        frozen = 0x60;
    if ((want & ~frozen) != (link->aspm_enabled & ~frozen))
        return "the enabled states are not the policy's within capable minus disabled";
    if (link->aspm_enabled & ~link->aspm_support)
        return "a state is enabled that the link does not support";
    auto ctl = [](const orvek::host_pci_function* f) { return orvek::u16(host_pci_get(f, f->pcie_cap + orvek::PCI_EXP_LNKCTL, 2)); };
    orvek::u16 down_ctl = ctl(down), up_ctl = ctl(up);
    if ((((want & 0x01) ? 1 : 0) | ((want & 0x04) ? 2 : 0)) != (down_ctl & 3))
        return "the endpoint's Link Control ASPM field is not the enabled states";
    if ((((want & 0x02) ? 1 : 0) | ((want & 0x04) ? 2 : 0)) != (up_ctl & 3))
        return "the port's Link Control ASPM field is not the enabled states";
    if (bool(link->clkpm_enabled) != bool(down_ctl & orvek::PCI_EXP_LNKCTL_CLKREQ_EN))
        return "the endpoint's Enable Clock PM bit is not the recorded Clock PM state";
    if (link->clkpm_enabled && (!link->clkpm_capable || link->clkpm_disable))
        return "Clock PM is on where it is not capable or is disabled";
    return nullptr;
}

}  // namespace pci_test
