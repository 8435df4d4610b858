// Devices the core cannot handle by the standard means: resets of their
// own, ACS isolation on root ports that lack (or misplace) the ACS
// registers, the retraining of a downstream link that never came up, and
// the probe sequence behind an IDT switch port.
#include "pci.h"

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/jiffies.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

constexpr u16 ANY_ID = 0xffff;  // a row's vendor or device that matches any
constexpr u32 PCI_CLASS_STORAGE_EXPRESS = 0x010802;  // NVM Express, with its interface

// ---- Device-specific resets ------------------------------------------------

// The 82599's SFP+ virtual function resets by FLR without advertising it.
int reset_intel_82599_sfp_virtfn(pci_dev* dev, bool probe)
{
    if (!probe)
        pcie_flr(dev);
    return 0;
}

constexpr u32 MSG_CTL = 0x45010;
constexpr u32 NSDE_PWR_STATE = 0xd0100;
constexpr u32 IGD_OPERATION_TIMEOUT_MS = 10000;

// Ivy Bridge graphics: the display engine is quiesced through BAR 0 before
// its power well is reset.
int reset_ivb_igd(pci_dev* dev, bool probe)
{
    if (probe)
        return 0;
    void __iomem* mmio_base = pci_iomap(dev, 0, 0);
    if (!mmio_base)
        return -ENOMEM;
    auto reg = [&](u32 off) { return reg32(mmio_base, off); };
    out_le32(reg(MSG_CTL), 0x00000002);
    // Clobbers the south display engine's interrupts.
    out_le32(reg(0xc2004), 0x00000005);
    out_le32(reg(0xc7204), in_le32(reg(0xc7204)) & ~1u);
    unsigned long timeout = jiffies + msecs_to_jiffies(IGD_OPERATION_TIMEOUT_MS);
    for (;;) {
        if (!(in_le32(reg(0xc7200)) & 0xb0000000u))
            break;
        if (time_after(jiffies, timeout)) {
            pci_warn(dev, "timeout during reset\n");
            break;
        }
        msleep(10);
    }
    out_le32(reg(NSDE_PWR_STATE), 0x00000002);
    pci_iounmap(dev, mmio_base);
    return 0;
}

// NVMe registers the Samsung controller's reset needs.
constexpr u32 NVME_REG_CAP = 0x00;
constexpr u32 NVME_REG_CC = 0x14;
constexpr u32 NVME_REG_CSTS = 0x1c;
constexpr u32 NVME_CC_ENABLE = 1u << 0;
constexpr u32 NVME_CC_SHN_MASK = 3u << 14;
constexpr u32 NVME_CSTS_RDY = 1u << 0;

// The Samsung controller may be left unusable by an FLR while enabled: it
// is disabled (and seen not ready) first.
int nvme_disable_and_flr(pci_dev* dev, bool probe)
{
    if (dev->class_ != PCI_CLASS_STORAGE_EXPRESS || pcie_reset_flr(dev, true) || !pci_resource_start(dev, 0))
        return -ENOTTY;
    if (probe)
        return 0;
    void __iomem* bar = pci_iomap(dev, 0, NVME_REG_CSTS + sizeof(u32));
    if (!bar)
        return -ENOTTY;
    auto reg = [&](u32 off) { return reg32(bar, off); };
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY);
    u32 cfg = in_le32(reg(NVME_REG_CC));
    if (cfg & NVME_CC_ENABLE) {
        u32 cap = in_le32(reg(NVME_REG_CAP));
        out_le32(reg(NVME_REG_CC), cfg & ~(NVME_CC_ENABLE | NVME_CC_SHN_MASK));
        // The capability's timeout field counts half seconds, less one.
        unsigned long timeout = ((cap >> 24) + 1) * HZ / 2 + jiffies;
        for (;;) {
            u32 status = in_le32(reg(NVME_REG_CSTS));
            if (!(status & NVME_CSTS_RDY))
                break;
            msleep(100);
            if (time_after(jiffies, timeout)) {
                pci_warn(dev, "Timeout waiting for NVMe ready status to clear after disable\n");
                break;
            }
        }
    }
    pci_iounmap(dev, bar);
    pcie_flr(dev);
    return 0;
}

// Intel and Solidigm NVMe controllers need a quarter second after FLR.
int delay_250ms_after_flr(pci_dev* dev, bool probe)
{
    if (probe)
        return pcie_reset_flr(dev, true);
    pcie_reset_flr(dev, false);
    msleep(250);
    return 0;
}

// Chelsio adapters: FLR with bus mastering on and MSI-X enabled (masked),
// or the firmware hangs.
int reset_chelsio_generic_dev(pci_dev* dev, bool probe)
{
    if ((dev->device & 0xf000) != 0x4000)
        return -ENOTTY;
    if (probe)
        return 0;
    u16 old_command;
    pci_read_config_word(dev, PCI_COMMAND, &old_command);
    pci_write_config_word(dev, PCI_COMMAND, old_command | PCI_COMMAND_MASTER);
    pci_save_state(dev);
    if (dev->msix_cap) {
        u16 msix_flags;
        pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &msix_flags);
        if (!(msix_flags & PCI_MSIX_FLAGS_ENABLE))
            pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS,
                                  msix_flags | PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
    }
    pcie_flr(dev);
    pci_restore_state(dev);
    pci_write_config_word(dev, PCI_COMMAND, old_command);
    return 0;
}

// The Huawei NIC's virtual function: its firmware is told of the FLR and
// acknowledges it (big-endian registers).
constexpr u32 HINIC_VF_FLR_TYPE = 0x1000;
constexpr u32 HINIC_VF_FLR_CAP_BIT = 1u << 30;
constexpr u32 HINIC_VF_OP = 0xe80;
constexpr u32 HINIC_VF_FLR_PROC_BIT = 1u << 18;
constexpr u32 HINIC_OPERATION_TIMEOUT_MS = 15000;

int reset_hinic_vf_dev(pci_dev* pdev, bool probe)
{
    if (probe)
        return 0;
    void __iomem* bar = pci_iomap(pdev, 0, 0);
    if (!bar)
        return -ENOTTY;
    auto reg = [&](u32 off) { return reg32(bar, off); };
    // Without the firmware's FLR support the function is left alone.
    if (!(in_be32(reg(HINIC_VF_FLR_TYPE)) & HINIC_VF_FLR_CAP_BIT)) {
        pci_iounmap(pdev, bar);
        return -ENOTTY;
    }
    out_be32(reg(HINIC_VF_OP), in_be32(reg(HINIC_VF_OP)) | HINIC_VF_FLR_PROC_BIT);
    pcie_flr(pdev);
    // The function learns its bus and device numbers from a configuration
    // write, which the firmware needs before it acknowledges.
    pci_write_config_word(pdev, PCI_VENDOR_ID, 0);
    unsigned long timeout = jiffies + msecs_to_jiffies(HINIC_OPERATION_TIMEOUT_MS);
    do {
        if (!(in_be32(reg(HINIC_VF_OP)) & HINIC_VF_FLR_PROC_BIT))
            goto out;
        msleep(20);
    } while (time_before(jiffies, timeout));
    if (u32 val = in_be32(reg(HINIC_VF_OP)); val & HINIC_VF_FLR_PROC_BIT)
        pci_warn(pdev, "Reset dev timeout, FLR ack reg: %#010x\n", val);
out:
    pci_iounmap(pdev, bar);
    return 0;
}

struct pci_reset_quirk {
    u16 vendor, device;
    int (*reset)(pci_dev* dev, bool probe);
};

constexpr pci_reset_quirk pci_dev_reset_methods[] = {
    {PCI_VENDOR_ID_INTEL, 0x10ed, reset_intel_82599_sfp_virtfn},
    {PCI_VENDOR_ID_INTEL, 0x0156, reset_ivb_igd},
    {PCI_VENDOR_ID_INTEL, 0x0166, reset_ivb_igd},
    {0x144d, 0xa804, nvme_disable_and_flr},
    {PCI_VENDOR_ID_INTEL, 0x0953, delay_250ms_after_flr},
    {PCI_VENDOR_ID_INTEL, 0x0a54, delay_250ms_after_flr},
    {0x025e, 0xf1ac, delay_250ms_after_flr},
    {0x1425, ANY_ID, reset_chelsio_generic_dev},
    {0x19e5, 0x375e, reset_hinic_vf_dev},
    {0, 0, nullptr},
};

bool ids_match(u16 vendor, u16 device, const pci_dev* dev)
{
    return (vendor == dev->vendor || vendor == ANY_ID) && (device == dev->device || device == ANY_ID);
}

// ---- ACS on Intel root ports ------------------------------------------------

// PCH root ports without an ACS capability.
constexpr u16 pci_quirk_intel_pch_acs_ids[] = {
    // Ibex Peak
    0x3b42, 0x3b43, 0x3b44, 0x3b45, 0x3b46, 0x3b47, 0x3b48, 0x3b49, 0x3b4a, 0x3b4b, 0x3b4c, 0x3b4d, 0x3b4e,
    0x3b4f, 0x3b50, 0x3b51,
    // Cougar Point
    0x1c10, 0x1c11, 0x1c12, 0x1c13, 0x1c14, 0x1c15, 0x1c16, 0x1c17, 0x1c18, 0x1c19, 0x1c1a, 0x1c1b, 0x1c1c,
    0x1c1d, 0x1c1e, 0x1c1f,
    // Panther Point
    0x1e10, 0x1e11, 0x1e12, 0x1e13, 0x1e14, 0x1e15, 0x1e16, 0x1e17, 0x1e18, 0x1e19, 0x1e1a, 0x1e1b, 0x1e1c,
    0x1e1d, 0x1e1e, 0x1e1f,
    // Lynx Point
    0x8c10, 0x8c11, 0x8c12, 0x8c13, 0x8c14, 0x8c15, 0x8c16, 0x8c17, 0x8c18, 0x8c19, 0x8c1a, 0x8c1b, 0x8c1c,
    0x8c1d, 0x8c1e, 0x8c1f,
    // Lynx Point-LP
    0x9c10, 0x9c11, 0x9c12, 0x9c13, 0x9c14, 0x9c15, 0x9c16, 0x9c17, 0x9c18, 0x9c19, 0x9c1a, 0x9c1b,
    // Wildcat Point
    0x9c90, 0x9c91, 0x9c92, 0x9c93, 0x9c94, 0x9c95, 0x9c96, 0x9c97, 0x9c98, 0x9c99, 0x9c9a, 0x9c9b,
    // Patsburg
    0x1d10, 0x1d12, 0x1d14, 0x1d16, 0x1d18, 0x1d1a, 0x1d1c, 0x1d1e,
    // Wellsburg
    0x8d10, 0x8d11, 0x8d12, 0x8d13, 0x8d14, 0x8d15, 0x8d16, 0x8d17, 0x8d18, 0x8d19, 0x8d1a, 0x8d1b, 0x8d1c,
    0x8d1d, 0x8d1e,
    // Lynx Point (9 series)
    0x8c90, 0x8c92, 0x8c94, 0x8c96, 0x8c98, 0x8c9a, 0x8c9c, 0x8c9e,
};

bool pci_quirk_intel_pch_acs_match(const pci_dev* dev)
{
    if (!pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
        return false;
    for (u16 id : pci_quirk_intel_pch_acs_ids)
        if (id == dev->device)
            return true;
    return false;
}

constexpr u32 INTEL_LPC_RCBA_REG = 0xf0;
constexpr u32 INTEL_LPC_RCBA_MASK = 0xffffc000u;
constexpr u32 INTEL_LPC_RCBA_ENABLE = 1u << 0;
constexpr u32 INTEL_RCBA_MAP_SIZE = 8 * 1024;
constexpr u32 INTEL_BSPR_REG = 0x1104;
constexpr u32 INTEL_BSPR_REG_BPNPD = 1u << 8;
constexpr u32 INTEL_BSPR_REG_BPPD = 1u << 9;
constexpr u32 INTEL_UPDCR_REG = 0x1014;
constexpr u32 INTEL_UPDCR_REG_MASK = 0x3f;
constexpr u32 INTEL_MPC_REG = 0xd8;
constexpr u32 INTEL_MPC_REG_IRBNCE = 1u << 26;

// Peer decodes are turned off in the chipset (through the LPC bridge's
// root complex register block) and the root port forced to send peer
// requests upstream.
int pci_quirk_enable_intel_pch_acs(pci_dev* dev)
{
    if (!pci_quirk_intel_pch_acs_match(dev))
        return -ENOTTY;
    // The LPC bridge is read by number: it is found after the root ports.
    u32 rcba = 0;
    pci_bus_read_config_dword(dev->bus, PCI_DEVFN(31, 0), INTEL_LPC_RCBA_REG, &rcba);
    void __iomem* rcba_mem = nullptr;
    if (rcba & INTEL_LPC_RCBA_ENABLE)
        rcba_mem = ioremap(rcba & INTEL_LPC_RCBA_MASK, INTEL_RCBA_MAP_SIZE);
    if (!rcba_mem) {
        pci_warn(dev, "Failed to enable Intel PCH ACS quirk\n");
        return 0;
    }
    auto reg = [&](u32 off) { return reg32(rcba_mem, off); };
    u32 bspr = in_le32(reg(INTEL_BSPR_REG));
    if ((bspr & (INTEL_BSPR_REG_BPNPD | INTEL_BSPR_REG_BPPD)) != (INTEL_BSPR_REG_BPNPD | INTEL_BSPR_REG_BPPD)) {
        u32 updcr = in_le32(reg(INTEL_UPDCR_REG));
        if (updcr & INTEL_UPDCR_REG_MASK) {
            pci_info(dev, "Disabling UPDCR peer decodes\n");
            out_le32(reg(INTEL_UPDCR_REG), updcr & ~INTEL_UPDCR_REG_MASK);
        }
    }
    iounmap(rcba_mem);

    u32 mpc;
    pci_read_config_dword(dev, INTEL_MPC_REG, &mpc);
    if (!(mpc & INTEL_MPC_REG_IRBNCE)) {
        pci_info(dev, "Enabling MPC IRBNCE\n");
        pci_write_config_dword(dev, INTEL_MPC_REG, mpc | INTEL_MPC_REG_IRBNCE);
    }
    dev->dev_flags |= PCI_DEV_FLAGS_ACS_ENABLED_QUIRK;
    pci_info(dev, "Intel PCH root port ACS workaround enabled\n");
    return 0;
}

// Root ports whose ACS Capability and Control registers are 32 bits wide,
// the control register at capability + 8.
constexpr struct {
    u16 first, last;
} pci_quirk_intel_spt_pch_acs_ids[] = {
    {0x9d10, 0x9d1b}, {0xa110, 0xa11f}, {0xa167, 0xa16a}, {0xa290, 0xa29f}, {0xa2e7, 0xa2ee},
};

constexpr int INTEL_SPT_ACS_CTRL = PCI_ACS_CAP + 4;

bool pci_quirk_intel_spt_pch_acs_match(const pci_dev* dev)
{
    if (!pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
        return false;
    for (auto r : pci_quirk_intel_spt_pch_acs_ids)
        if (dev->device >= r.first && dev->device <= r.last)
            return true;
    return false;
}

int pci_quirk_enable_intel_spt_pch_acs(pci_dev* dev)
{
    if (!pci_quirk_intel_spt_pch_acs_match(dev))
        return -ENOTTY;
    int pos = dev->acs_cap;
    if (!pos)
        return -ENOTTY;
    u32 cap, ctrl;
    pci_read_config_dword(dev, pos + PCI_ACS_CAP, &cap);
    pci_read_config_dword(dev, pos + INTEL_SPT_ACS_CTRL, &ctrl);
    ctrl |= cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF);
    // Translated requests are blocked where the device is not trusted or
    // nothing translates.
    if (pci_ats_disabled() || dev->external_facing || dev->untrusted)
        ctrl |= cap & PCI_ACS_TB;
    pci_write_config_dword(dev, pos + INTEL_SPT_ACS_CTRL, ctrl);
    pci_info(dev, "Intel SPT PCH root port ACS workaround enabled\n");
    return 0;
}

int pci_quirk_disable_intel_spt_pch_acs_redir(pci_dev* dev)
{
    if (!pci_quirk_intel_spt_pch_acs_match(dev))
        return -ENOTTY;
    int pos = dev->acs_cap;
    if (!pos)
        return -ENOTTY;
    u32 cap, ctrl;
    pci_read_config_dword(dev, pos + PCI_ACS_CAP, &cap);
    pci_read_config_dword(dev, pos + INTEL_SPT_ACS_CTRL, &ctrl);
    ctrl &= ~u32(PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC);
    pci_write_config_dword(dev, pos + INTEL_SPT_ACS_CTRL, ctrl);
    pci_info(dev, "Intel SPT PCH root port workaround: disabled ACS redirect\n");
    return 0;
}

struct pci_acs_quirk {
    u16 vendor, device;
    int (*enable_acs)(pci_dev* dev);
    int (*disable_acs_redir)(pci_dev* dev);
};

constexpr pci_acs_quirk pci_dev_acs_ops[] = {
    {PCI_VENDOR_ID_INTEL, ANY_ID, pci_quirk_enable_intel_pch_acs, nullptr},
    {PCI_VENDOR_ID_INTEL, ANY_ID, pci_quirk_enable_intel_spt_pch_acs, pci_quirk_disable_intel_spt_pch_acs_redir},
};

// The first row whose function takes the device (a result of 0 or more);
// a refusal passes the device on to the next row.
template <typename Pick>
int pci_dev_acs_walk(pci_dev* dev, Pick pick)
{
    for (const pci_acs_quirk& q : pci_dev_acs_ops) {
        int (*fn)(pci_dev*) = pick(q);
        if (ids_match(q.vendor, q.device, dev) && fn) {
            int ret = fn(dev);
            if (ret >= 0)
                return ret;
        }
    }
    return -ENOTTY;
}

// Limits or restores the Target Link Speed and retrains, waiting for the
// link to come up; a failed retraining puts back the value found at the
// start and waits for the training to end.
int retrain_to(pci_dev* dev, u16 lnkctl2, u16 oldlnkctl2)
{
    pcie_capability_write_word(dev, PCI_EXP_LNKCTL2, lnkctl2);
    int ret = pcie_retrain_link(dev, false);
    if (ret) {
        pci_info(dev, "retraining failed\n");
        pcie_capability_write_word(dev, PCI_EXP_LNKCTL2, oldlnkctl2);
        pcie_retrain_link(dev, true);
    }
    return ret;
}

}  // namespace

int pci_dev_specific_reset(pci_dev* dev, bool probe)
{
    for (const pci_reset_quirk* i = pci_dev_reset_methods; i->reset; i++)
        if (ids_match(i->vendor, i->device, dev))
            return i->reset(dev, probe);
    return -ENOTTY;
}

int pci_dev_specific_enable_acs(pci_dev* dev)
{
    return pci_dev_acs_walk(dev, [](const pci_acs_quirk& q) { return q.enable_acs; });
}

int pci_dev_specific_disable_acs_redir(pci_dev* dev)
{
    return pci_dev_acs_walk(dev, [](const pci_acs_quirk& q) { return q.disable_acs_redir; });
}

// Some switches bring a downstream link up only at 2.5 GT/s: a link that
// keeps failing to train (Link Bandwidth Management Status set, the link
// not active) is retrained at that speed, and a link found limited to it
// (by this code at an earlier enumeration, or by firmware) is given its
// full speed back.
int pcie_failed_link_retrain(pci_dev* dev)
{
    if (!pci_is_pcie(dev) || !pcie_downstream_port(dev) || !pcie_cap_has_lnkctl2(dev) ||
        !dev->link_active_reporting)
        return -ENOTTY;
    u16 lnksta, lnkctl2, oldlnkctl2;
    pcie_capability_read_word(dev, PCI_EXP_LNKCTL2, &lnkctl2);
    pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
    oldlnkctl2 = lnkctl2;
    int ret = -ENOTTY;
    if ((lnksta & (PCI_EXP_LNKSTA_LBMS | PCI_EXP_LNKSTA_DLLLA)) == PCI_EXP_LNKSTA_LBMS) {
        pci_info(dev, "broken device, retraining non-functional downstream link at 2.5GT/s\n");
        lnkctl2 = u16((lnkctl2 & ~PCI_EXP_LNKCTL2_TLS) | PCI_EXP_LNKCTL2_TLS_2_5GT);
        ret = retrain_to(dev, lnkctl2, oldlnkctl2);
        if (ret)
            return ret;
    }
    u32 lnkcap;
    pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap);
    if ((lnkctl2 & PCI_EXP_LNKCTL2_TLS) == PCI_EXP_LNKCTL2_TLS_2_5GT &&
        (lnkcap & PCI_EXP_LNKCAP_SLS) != PCI_EXP_LNKCAP_SLS_2_5GB) {
        pci_info(dev, "removing 2.5GT/s downstream link speed restriction\n");
        lnkctl2 = u16((lnkctl2 & ~PCI_EXP_LNKCTL2_TLS) | (lnkcap & PCI_EXP_LNKCAP_SLS));
        return retrain_to(dev, lnkctl2, oldlnkctl2);
    }
    return ret;
}

// Behind an IDT switch port a function answers its first configuration
// read correctly only with the port's ACS Source Validation off, and then
// needs a configuration write to latch its bus and device numbers.
int pci_idt_bus_quirk(pci_bus* bus, int devfn, u32* l, int timeout)
{
    pci_dev* bridge = bus->self;
    int pos = bridge ? bridge->acs_cap : 0;
    u16 ctrl = 0;
    bool found;
    if (pos) {
        pci_read_config_word(bridge, pos + PCI_ACS_CTRL, &ctrl);
        if (ctrl & PCI_ACS_SV)
            pci_write_config_word(bridge, pos + PCI_ACS_CTRL, ctrl & u16(~PCI_ACS_SV));
    }
    found = pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
    if (found)
        pci_bus_write_config_word(bus, unsigned(devfn), PCI_VENDOR_ID, 0);
    if (ctrl & PCI_ACS_SV)
        pci_write_config_word(bridge, pos + PCI_ACS_CTRL, ctrl);
    return found;
}

}  // namespace orvek
