// A PCIe function's link and transfer parameters: the speed and width it
// is capable of and the bandwidth its path to the root leaves it, payload
// and read-request sizes, the PCI-X read byte count, AtomicOps towards the
// root port, link retraining and LTR on the path.
#include "pci.h"

#include <orvek/bitops.h>
#include <orvek/delay.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

// Usable bandwidth per lane in Mb/s: 8b/10b encoding at 2.5 and 5 GT/s,
// 128b/130b above.
u32 pcie_speed2mbs_enc(u8 speed)
{
    switch (speed) {
    case PCIE_SPEED_64_0GT:
        return 64000;
    case PCIE_SPEED_32_0GT:
        return 31507;
    case PCIE_SPEED_16_0GT:
        return 15753;
    case PCIE_SPEED_8_0GT:
        return 7876;
    case PCIE_SPEED_5_0GT:
        return 4000;
    case PCIE_SPEED_2_5GT:
        return 2000;
    default:
        return 0;
    }
}

}  // namespace

u8 pcie_get_speed_cap(pci_dev* dev)
{
    // Link Capabilities 2 lists every supported speed where it exists;
    // before it only 2.5 and 5 GT/s were defined.
    u32 lnkcap2, lnkcap;
    pcie_capability_read_dword(dev, PCI_EXP_LNKCAP2, &lnkcap2);
    if (lnkcap2) {
        for (int bit = 6; bit >= 1; bit--) {
            if (lnkcap2 & (1u << bit))
                return u8(PCIE_SPEED_2_5GT + bit - 1);
        }
        return PCI_SPEED_UNKNOWN;
    }
    pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap);
    switch (lnkcap & PCI_EXP_LNKCAP_SLS) {
    case 2:
        return PCIE_SPEED_5_0GT;
    case 1:
        return PCIE_SPEED_2_5GT;
    default:
        return PCI_SPEED_UNKNOWN;
    }
}

u8 pcie_get_width_cap(pci_dev* dev)
{
    u32 lnkcap;
    pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &lnkcap);
    if (lnkcap)
        return u8((lnkcap & PCI_EXP_LNKCAP_MLW) >> 4);
    return PCIE_LNK_WIDTH_UNKNOWN;
}

u32 pcie_bandwidth_capable(pci_dev* dev, u8* speed, u8* width)
{
    *speed = pcie_get_speed_cap(dev);
    *width = pcie_get_width_cap(dev);
    if (*speed == PCI_SPEED_UNKNOWN || *width == PCIE_LNK_WIDTH_UNKNOWN)
        return 0;
    return *width * pcie_speed2mbs_enc(*speed);
}

u32 pcie_bandwidth_available(pci_dev* dev, pci_dev** limiting_dev, u8* speed, u8* width)
{
    if (speed)
        *speed = PCI_SPEED_UNKNOWN;
    if (width)
        *width = PCIE_LNK_WIDTH_UNKNOWN;
    u32 bw = 0;
    // Among links of equal bandwidth the one nearest the root wins.
    for (; dev; dev = pci_upstream_bridge(dev)) {
        u16 lnksta;
        pcie_capability_read_word(dev, PCI_EXP_LNKSTA, &lnksta);
        u8 next_speed = pcie_link_speed[lnksta & PCI_EXP_LNKSTA_CLS];
        u8 next_width = u8((lnksta & PCI_EXP_LNKSTA_NLW) >> 4);
        u32 next_bw = next_width * pcie_speed2mbs_enc(next_speed);
        if (!bw || next_bw <= bw) {
            bw = next_bw;
            if (limiting_dev)
                *limiting_dev = dev;
            if (speed)
                *speed = next_speed;
            if (width)
                *width = next_width;
        }
    }
    return bw;
}

void __pcie_print_link_status(pci_dev* dev, bool verbose)
{
    u8 width, width_cap, speed, speed_cap;
    pci_dev* limiting_dev = nullptr;
    u32 bw_cap = pcie_bandwidth_capable(dev, &speed_cap, &width_cap);
    u32 bw_avail = pcie_bandwidth_available(dev, &limiting_dev, &speed, &width);
    if (bw_avail >= bw_cap && verbose)
        pci_info(dev, "%u.%03u Gb/s available PCIe bandwidth (%s x%d link)\n", bw_cap / 1000, bw_cap % 1000,
                 pci_speed_string(speed_cap), width_cap);
    else if (bw_avail < bw_cap)
        pci_info(dev,
                 "%u.%03u Gb/s available PCIe bandwidth, limited by %s x%d link at %s (capable of %u.%03u Gb/s with "
                 "%s x%d link)\n",
                 bw_avail / 1000, bw_avail % 1000, pci_speed_string(speed), width,
                 limiting_dev ? pci_name(limiting_dev) : "<unknown>", bw_cap / 1000, bw_cap % 1000,
                 pci_speed_string(speed_cap), width_cap);
}

void pcie_print_link_status(pci_dev* dev) { __pcie_print_link_status(dev, true); }

// ---- Payload and read-request sizes -------------------------------------------------

int pcie_get_mps(pci_dev* dev)
{
    u16 ctl;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

int pcie_set_mps(pci_dev* dev, int mps)
{
    if (mps < 128 || mps > 4096 || (mps & (mps - 1)))
        return -EINVAL;
    int v = ffs(mps) - 8;
    if (v > dev->pcie_mpss)
        return -EINVAL;
    int ret = pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_PAYLOAD, u16(v << 5));
    return pcibios_err_to_errno(ret);
}

int pcie_get_readrq(pci_dev* dev)
{
    u16 ctl;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl);
    return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}

int pcie_set_readrq(pci_dev* dev, int rq)
{
    if (rq < 128 || rq > 4096 || (rq & (rq - 1)))
        return -EINVAL;
    // For performance a read request never exceeds the payload size, so
    // that every completion fits one packet.
    if (mps_policy == PCIE_BUS_PERFORMANCE) {
        int mps = pcie_get_mps(dev);
        if (mps < rq)
            rq = mps;
    }
    int v = ffs(rq) - 8;
    pci_host_bridge* bridge = pci_find_host_bridge(dev->bus);
    if (bridge->no_inc_mrrs) {
        int max_mrrs = pcie_get_readrq(dev);
        if (rq > max_mrrs) {
            pci_info(dev, "can't set Max_Read_Request_Size to %d; max is %d\n", rq, max_mrrs);
            return -EINVAL;
        }
    }
    int ret = pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_READRQ, u16(v << 12));
    return pcibios_err_to_errno(ret);
}

// ---- PCI-X maximum memory read byte count -----------------------------------------

int pcix_get_max_mmrbc(pci_dev* dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    u32 stat;
    if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
        return -EINVAL;
    return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}

int pcix_get_mmrbc(pci_dev* dev)
{
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    u16 cmd;
    if (!cap || pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
        return -EINVAL;
    return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}

int pcix_set_mmrbc(pci_dev* dev, int mmrbc)
{
    if (mmrbc < 512 || mmrbc > 4096 || (mmrbc & (mmrbc - 1)))
        return -EINVAL;
    u32 v = u32(ffs(mmrbc) - 10);
    int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    u32 stat;
    if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
        return -EINVAL;
    if (v > (stat & PCI_X_STATUS_MAX_READ) >> 21)
        return -E2BIG;
    u16 cmd;
    if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd))
        return -EINVAL;
    u32 o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
    if (o != v) {
        // Some chipsets corrupt data when the byte count grows.
        if (v > o && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC))
            return -EIO;
        cmd = u16((cmd & ~PCI_X_CMD_MAX_READ) | (v << 2));
        if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd))
            return -EIO;
    }
    return 0;
}

// ---- AtomicOps, retraining, LTR ---------------------------------------------------

int pci_enable_atomic_ops_to_root(pci_dev* dev, u32 cap_mask)
{
    if (dev->is_virtfn || !pci_is_pcie(dev))
        return -EINVAL;
    // Endpoints request, root ports complete; peer-to-peer is not
    // supported.
    switch (pci_pcie_type(dev)) {
    case PCI_EXP_TYPE_ENDPOINT:
    case PCI_EXP_TYPE_LEG_END:
    case PCI_EXP_TYPE_RC_END:
        break;
    default:
        return -EINVAL;
    }
    for (pci_dev* bridge = pci_upstream_bridge(dev); bridge; bridge = pci_upstream_bridge(bridge)) {
        u32 cap;
        pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
        int type = pci_pcie_type(bridge);
        if (type == PCI_EXP_TYPE_ROOT_PORT) {
            if ((cap & cap_mask) != cap_mask)
                return -EINVAL;
            pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ATOMIC_REQ);
            return 0;
        }
        if (type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM) {
            if (!(cap & PCI_EXP_DEVCAP2_ATOMIC_ROUTE))
                return -EINVAL;
        }
        if (type == PCI_EXP_TYPE_UPSTREAM) {
            u32 ctl2;
            pcie_capability_read_dword(bridge, PCI_EXP_DEVCTL2, &ctl2);
            if (ctl2 & PCI_EXP_DEVCTL2_ATOMIC_EGRESS_BLOCK)
                return -EINVAL;
        }
    }
    return -EINVAL;  // no root port to complete them
}

namespace {

// Polls Link Status every millisecond, up to 1000 ms, until Link Training
// (use_lt) or Data Link Layer Link Active is as wanted.
int pcie_wait_for_link_status(pci_dev* pdev, bool use_lt, bool active)
{
    u16 mask = use_lt ? PCI_EXP_LNKSTA_LT : PCI_EXP_LNKSTA_DLLLA;
    u16 match = active ? mask : 0;
    unsigned long end_jiffies = jiffies + msecs_to_jiffies(PCIE_LINK_RETRAIN_TIMEOUT_MS);
    do {
        u16 lnksta;
        pcie_capability_read_word(pdev, PCI_EXP_LNKSTA, &lnksta);
        if ((lnksta & mask) == match)
            return 0;
        msleep(1);
    } while (time_before(jiffies, end_jiffies));
    return -ETIMEDOUT;
}

}  // namespace

int pcie_retrain_link(pci_dev* pdev, bool use_lt)
{
    // A training already under way may have started with the old link
    // parameters: it must end before the retrain is asked for.
    int rc = pcie_wait_for_link_status(pdev, true, false);
    if (rc)
        return rc;
    pcie_capability_clear_and_set_word_locked(pdev, PCI_EXP_LNKCTL, 0, PCI_EXP_LNKCTL_RL);
    if (pdev->clear_retrain_link)
        pcie_capability_clear_and_set_word_locked(pdev, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_RL, 0);
    rc = pcie_wait_for_link_status(pdev, use_lt, !use_lt);
    // Bandwidth Management Status is cleared, so that it tells next time
    // whether the link stayed broken.
    pcie_capability_write_word(pdev, PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_LBMS);
    return rc;
}

void pci_bridge_reconfigure_ltr(pci_dev* dev)
{
    pci_dev* bridge = pci_upstream_bridge(dev);
    if (bridge && bridge->ltr_path) {
        u16 ctl;
        pcie_capability_read_word(bridge, PCI_EXP_DEVCTL2, &ctl);
        if (!(ctl & PCI_EXP_DEVCTL2_LTR_EN))
            pcie_capability_clear_and_set_word_unlocked(bridge, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_LTR_EN);
    }
}

EXPORT_SYMBOL(pcie_get_speed_cap);
EXPORT_SYMBOL(pcie_get_width_cap);
EXPORT_SYMBOL(pcie_bandwidth_available);
EXPORT_SYMBOL(pcie_print_link_status);
EXPORT_SYMBOL(pcie_get_mps);
EXPORT_SYMBOL(pcie_set_mps);
EXPORT_SYMBOL(pcie_get_readrq);
EXPORT_SYMBOL(pcie_set_readrq);
EXPORT_SYMBOL(pcix_get_max_mmrbc);
EXPORT_SYMBOL(pcix_get_mmrbc);
EXPORT_SYMBOL(pcix_set_mmrbc);
EXPORT_SYMBOL(pci_enable_atomic_ops_to_root);

}  // namespace orvek
