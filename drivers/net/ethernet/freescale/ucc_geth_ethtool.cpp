// ethtool operations of the UCC Ethernet controller: driver information,
// the register dump, rings, pause, link settings and the counters of the
// MAC and the microcode.
#include "ucc_geth.h"

#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/io.h>
#include <orvek/printk.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Serves ethtool requests from the driver record that priv_of finds, and hands link settings to
// the PHY library. Ring and pause settings are stored in ug_info; the ring path touches no
// hardware, while the pause path can write to the MAC at once. uec_get_sset_count, uec_get_strings
// and uec_get_ethtool_stats test the same statistics_mode bits in the same order (hardware,
// transmit firmware, receive firmware) and must stay in step, since names and values are paired by
// position. Register and counter reads yield 0 while the mapping they need is null.
const char hw_stat_gstrings[UEC_HW_STATS_LEN][ETH_GSTRING_LEN] = {
    "tx-64-frames",        "tx-65-127-frames",    "tx-128-255-frames",   "rx-64-frames",
    "rx-65-127-frames",    "rx-128-255-frames",   "tx-bytes-ok",         "tx-pause-frames",
    "tx-multicast-frames", "tx-broadcast-frames", "rx-frames",           "rx-bytes-ok",
    "rx-bytes-all",        "rx-multicast-frames", "rx-broadcast-frames", "stats-counter-carry",
    "stats-counter-mask",  "rx-dropped-frames",
};

// Entry i names 32-bit word i of the tx_fw_stats region, so the order here is the order of the
// counters in memory.
const char tx_fw_stat_gstrings[UEC_TX_FW_STATS_LEN][ETH_GSTRING_LEN] = {
    "tx-single-collision", "tx-multiple-collision",      "tx-late-collision", "tx-aborted-frames",
    "tx-lost-frames",      "tx-carrier-sense-errors",    "tx-frames-ok",      "tx-excessive-differ-frames",
    "tx-256-511-frames",   "tx-512-1023-frames",         "tx-1024-1518-frames", "tx-jumbo-frames",
};

// The "reserved" entries hold the places of words 9, 10 and 19. Dropping one would shift each
// later name off its counter, because uec_get_ethtool_stats copies all 24 words without gaps.
const char rx_fw_stat_gstrings[UEC_RX_FW_STATS_LEN][ETH_GSTRING_LEN] = {
    "rx-crc-errors",       "rx-alignment-errors", "rx-in-range-length-errors", "rx-out-of-range-length-errors",
    "rx-too-long-frames",  "rx-runt",             "rx-very-long-event",        "rx-symbol-errors",
    "rx-busy-drop-frames", "reserved",            "reserved",                  "rx-mismatch-drop-frames",
    "rx-small-than-64",    "rx-256-511-frames",   "rx-512-1023-frames",        "rx-1024-1518-frames",
    "rx-jumbo-frames",     "rx-mac-error-loss",   "rx-pause-frames",           "reserved",
    "rx-vlan-removed",     "rx-vlan-replaced",    "rx-vlan-inserted",          "rx-ip-checksum-errors",
};

void uec_get_drvinfo(net_device*, ethtool_drvinfo* info)
{
    strscpy(info->driver, "ucc_geth", sizeof(info->driver));
    strscpy(info->bus_info, "QUICC ENGINE", sizeof(info->bus_info));
}

int uec_get_regs_len(net_device*) { return int(UGETH_REGS_SIZE); }

void uec_get_regs(net_device* dev, ethtool_regs*, void* p)
{
    ucc_geth_priv* ug = priv_of(dev);
    auto* buf = static_cast<u32*>(p);
    // The index counts words, not bytes: i = 64 reads offset 0x100, UGETH_MACCFG1. in_be32 turns
    // the big-endian register into CPU order, and the 128 words fill exactly the length
    // uec_get_regs_len reports.
    for (unsigned i = 0; i < UGETH_REGS_SIZE / 4; ++i)
        buf[i] = ug->ug_regs ? in_be32(reinterpret_cast<u32 __iomem*>(ug->ug_regs) + i) : 0;
}

u32 uec_get_msglevel(net_device* dev) { return priv_of(dev)->msg_enable; }
void uec_set_msglevel(net_device* dev, u32 data) { priv_of(dev)->msg_enable = data; }

void uec_get_ringparam(net_device* dev, ethtool_ringparam* ring, kernel_ethtool_ringparam*, netlink_ext_ack*)
{
    ucc_geth_config* ui = priv_of(dev)->ug_info;
    // 0xffff is the largest length the 16-bit ring fields can hold. There is a single receive
    // length, so the mini and jumbo rings report the same numbers.
    ring->rx_max_pending = ring->rx_mini_max_pending = ring->rx_jumbo_max_pending = ring->tx_max_pending = 0xffff;
    ring->rx_pending = ring->rx_mini_pending = ring->rx_jumbo_pending = ui->bd_ring_len_rx;
    ring->tx_pending = ui->bd_ring_len_tx;
}

int uec_set_ringparam(net_device* dev, ethtool_ringparam* ring, kernel_ethtool_ringparam*, netlink_ext_ack*)
{
    ucc_geth_config* ui = priv_of(dev)->ug_info;
    // All checks come before the first store, so a refused request leaves both lengths as they
    // were. For receive, 8 and 12 pass, 4 is too small and 10 fails the multiple-of-4 test.
    if (ring->rx_pending < 8) {
        pr_info("RxBD ring size must be no smaller than %d\n", 8);
        return -EINVAL;
    }
    if (ring->rx_pending % 4) {
        pr_info("RxBD ring size must be multiple of %d\n", 4);
        return -EINVAL;
    }
    if (ring->tx_pending < 2) {
        pr_info("TxBD ring size must be no smaller than %d\n", 2);
        return -EINVAL;
    }
    // The lengths are 16-bit fields of the configuration.
    if (ring->rx_pending > 0xffff || ring->tx_pending > 0xffff)
        return -EINVAL;
    // The rings of a running device were built with the old lengths. The new ones are therefore
    // taken only while it is down, for the next start to use.
    if (netif_running(dev))
        return -EBUSY;
    ui->bd_ring_len_rx = u16(ring->rx_pending);
    ui->bd_ring_len_tx = u16(ring->tx_pending);
    return 0;
}

void uec_get_pauseparam(net_device* dev, ethtool_pauseparam* pause)
{
    ucc_geth_priv* ug = priv_of(dev);
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    pause->autoneg = phydev ? phydev->autoneg : 0;
    pause->rx_pause = ug->ug_info->receive_flow_control ? 1 : 0;
    pause->tx_pause = ug->ug_info->transmit_flow_control ? 1 : 0;
}

int uec_set_pauseparam(net_device* dev, ethtool_pauseparam* pause)
{
    ucc_geth_priv* ug = priv_of(dev);
    ug->ug_info->receive_flow_control = int(pause->rx_pause);
    ug->ug_info->transmit_flow_control = int(pause->tx_pause);
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    // With autonegotiation on, the MAC is not written here: the new values wait in ug_info, and a
    // running interface has to be reopened.
    if (phydev && phydev->autoneg) {
        if (netif_running(dev))
            pr_info("Please re-open the interface\n");
        return 0;
    }
    // Writing the MAC needs both the register mapping and the fast UCC channel. If either is null
    // the call still succeeds, with the values kept in ug_info.
    if (ug->ug_regs && ug->uccf)
        ucc_geth_init_flow_control(ug);
    return 0;
}

int uec_get_sset_count(net_device* dev, int sset)
{
    if (sset != ETH_SS_STATS)
        return -EOPNOTSUPP;
    // With all three mode bits set the count is 18 + 12 + 24 = 54; with the hardware bit alone it
    // is 18.
    u32 mode = priv_of(dev)->ug_info->statistics_mode;
    int n = 0;
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE)
        n += UEC_HW_STATS_LEN;
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX)
        n += UEC_TX_FW_STATS_LEN;
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX)
        n += UEC_RX_FW_STATS_LEN;
    return n;
}

void uec_get_strings(net_device* dev, u32 stringset, u8* buf)
{
    if (stringset != ETH_SS_STATS)
        return;
    u32 mode = priv_of(dev)->ug_info->statistics_mode;
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE) {
        // Each table is a flat block of ETH_GSTRING_LEN-byte slots, so one copy gives the layout
        // ethtool expects. buf moves on only for an enabled group, which leaves no hole for a
        // disabled one.
        memcpy(buf, hw_stat_gstrings, sizeof(hw_stat_gstrings));
        buf += sizeof(hw_stat_gstrings);
    }
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX) {
        memcpy(buf, tx_fw_stat_gstrings, sizeof(tx_fw_stat_gstrings));
        buf += sizeof(tx_fw_stat_gstrings);
    }
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX)
        memcpy(buf, rx_fw_stat_gstrings, sizeof(rx_fw_stat_gstrings));
}

void uec_get_ethtool_stats(net_device* dev, ethtool_stats*, u64* data)
{
    ucc_geth_priv* ug = priv_of(dev);
    u32 mode = ug->ug_info->statistics_mode;
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE) {
        // The 18 words run from 0x180 up to 0x1c8, inside the register block. With no mapping a
        // zero is still stored per counter, so that data advances and the later groups stay lined
        // up with their names.
        for (unsigned i = 0; i < UEC_HW_STATS_LEN; ++i)
            *data++ = ug->ug_regs
                          ? in_be32(reinterpret_cast<u32 __iomem*>(ug->ug_regs + UGETH_HW_COUNTERS) + i)
                          : 0;
    }
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX) {
        // These counters lie in a MURAM region with its own address, so it is that address, not
        // ug_regs, that decides between reading and storing zeros.
        for (unsigned i = 0; i < UEC_TX_FW_STATS_LEN; ++i)
            *data++ = ug->tx_fw_stats.addr ? in_be32(reinterpret_cast<u32 __iomem*>(ug->tx_fw_stats.addr) + i) : 0;
    }
    if (mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX) {
        for (unsigned i = 0; i < UEC_RX_FW_STATS_LEN; ++i)
            *data++ = ug->rx_fw_stats.addr ? in_be32(reinterpret_cast<u32 __iomem*>(ug->rx_fw_stats.addr) + i) : 0;
    }
}

int uec_get_ksettings(net_device* dev, ethtool_link_ksettings* cmd)
{
    // The PHY library's call works on the attached PHY, so a device without one is turned away
    // first.
    if (!dev->phydev)
        return -ENODEV;
    return phy_ethtool_get_link_ksettings(dev, cmd);
}

int uec_set_ksettings(net_device* dev, const ethtool_link_ksettings* cmd)
{
    if (!dev->phydev)
        return -ENODEV;
    return phy_ethtool_set_link_ksettings(dev, cmd);
}

}  // namespace

// Filled in by a lambda that is called on the spot. The braces in "o{}" zero the table first, so
// an operation not assigned here is null, which the ethtool core takes as not supported.
const ethtool_ops uec_ethtool_ops = [] {
    ethtool_ops o{};
    o.get_drvinfo = uec_get_drvinfo;
    o.get_regs_len = uec_get_regs_len;
    o.get_regs = uec_get_regs;
    o.get_msglevel = uec_get_msglevel;
    o.set_msglevel = uec_set_msglevel;
    o.nway_reset = phy_ethtool_nway_reset;
    o.get_link = ethtool_op_get_link;
    o.get_ringparam = uec_get_ringparam;
    o.set_ringparam = uec_set_ringparam;
    o.get_pauseparam = uec_get_pauseparam;
    o.set_pauseparam = uec_set_pauseparam;
    o.get_strings = uec_get_strings;
    o.get_ethtool_stats = uec_get_ethtool_stats;
    o.get_sset_count = uec_get_sset_count;
    o.get_ts_info = ethtool_op_get_ts_info;
    o.get_link_ksettings = uec_get_ksettings;
    o.set_link_ksettings = uec_set_ksettings;
    return o;
}();

void uec_set_ethtool_ops(net_device* netdev) { netdev->ethtool_ops = &uec_ethtool_ops; }

}  // namespace orvek
