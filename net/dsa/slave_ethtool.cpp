// The ethtool operations of user devices: most go to the switch driver for
// the port, link settings to the port's phylink; driver information and
// the four software counters every user device keeps are DSA's own.
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/net_selftests.h>
#include <orvek/percpu.h>
#include <orvek/seqlock.h>
#include <orvek/phylink.h>
#include <orvek/string.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

// The software counters ahead of the driver's statistics.
constexpr int DSA_SLAVE_SW_STATS = 4;
// The order is fixed: dsa_slave_get_ethtool_stats() writes tx_packets to data[0], tx_bytes to
// data[1], rx_packets to data[2] and rx_bytes to data[3]. A name moved here without its counter
// would label the wrong number.
constexpr const char* dsa_slave_sw_stat_names[DSA_SLAVE_SW_STATS] = {"tx_packets", "tx_bytes", "rx_packets",
                                                                     "rx_bytes"};

// Resolves a user device into what the driver's port operations take: the switch and the port
// index as an int. Members are initialised in declaration order and ds and index are read through
// dp, so dp must stay declared first.
struct port_of {
    dsa_port* dp;
    dsa_switch* ds;
    int index;
    explicit port_of(net_device* dev) : dp(dsa_slave_to_port(dev)), ds(dp->ds), index(int(dp->index)) {}
};

void dsa_slave_get_drvinfo(net_device*, ethtool_drvinfo* drvinfo)
{
    strscpy(drvinfo->driver, "dsa", sizeof(drvinfo->driver));
    strscpy(drvinfo->fw_version, "N/A", sizeof(drvinfo->fw_version));
    strscpy(drvinfo->bus_info, "platform", sizeof(drvinfo->bus_info));
}

int dsa_slave_get_regs_len(net_device* dev)
{
    port_of p(dev);
    // A length cannot be left out silently, so a missing operation is an error here, while
    // dsa_slave_get_regs(), which returns nothing, just leaves the buffer as it came.
    return p.ds->ops->get_regs_len ? p.ds->ops->get_regs_len(p.ds, p.index) : -EOPNOTSUPP;
}

void dsa_slave_get_regs(net_device* dev, ethtool_regs* regs, void* buf)
{
    port_of p(dev);
    if (p.ds->ops->get_regs)
        p.ds->ops->get_regs(p.ds, p.index, regs, buf);
}

void dsa_slave_get_wol(net_device* dev, ethtool_wolinfo* w)
{
    port_of p(dev);
    // phylink fills the structure first and the driver then works on the same one, so where both
    // write a field the driver's value stands.
    phylink_ethtool_get_wol(p.dp->pl, w);
    if (p.ds->ops->get_wol)
        p.ds->ops->get_wol(p.ds, p.index, w);
}

int dsa_slave_set_wol(net_device* dev, ethtool_wolinfo* w)
{
    port_of p(dev);
    phylink_ethtool_set_wol(p.dp->pl, w);
    // The result is the driver's alone; what phylink answered to the request is not passed on.
    return p.ds->ops->set_wol ? p.ds->ops->set_wol(p.ds, p.index, w) : -EOPNOTSUPP;
}

int dsa_slave_nway_reset(net_device* dev) { return phylink_ethtool_nway_reset(dsa_slave_to_port(dev)->pl); }

// The EEPROM belongs to the whole switch, not to a port: the three EEPROM operations pass no port
// index, and each port of a switch reaches the same contents.
int dsa_slave_get_eeprom_len(net_device* dev)
{
    dsa_switch* ds = dsa_slave_to_port(dev)->ds;
    // A non-zero length in the switch's platform data wins over the driver's operation. With
    // neither the length is 0, not an error.
    if (ds->cd && ds->cd->eeprom_len)
        return ds->cd->eeprom_len;
    return ds->ops->get_eeprom_len ? ds->ops->get_eeprom_len(ds) : 0;
}

int dsa_slave_get_eeprom(net_device* dev, ethtool_eeprom* eeprom, u8* data)
{
    dsa_switch* ds = dsa_slave_to_port(dev)->ds;
    return ds->ops->get_eeprom ? ds->ops->get_eeprom(ds, eeprom, data) : -EOPNOTSUPP;
}

int dsa_slave_set_eeprom(net_device* dev, ethtool_eeprom* eeprom, u8* data)
{
    dsa_switch* ds = dsa_slave_to_port(dev)->ds;
    return ds->ops->set_eeprom ? ds->ops->set_eeprom(ds, eeprom, data) : -EOPNOTSUPP;
}

void dsa_slave_get_pause_stats(net_device* dev, ethtool_pause_stats* pause_stats)
{
    port_of p(dev);
    if (p.ds->ops->get_pause_stats)
        p.ds->ops->get_pause_stats(p.ds, p.index, pause_stats);
}

void dsa_slave_get_pauseparam(net_device* dev, ethtool_pauseparam* pause)
{
    phylink_ethtool_get_pauseparam(dsa_slave_to_port(dev)->pl, pause);
}

int dsa_slave_set_pauseparam(net_device* dev, ethtool_pauseparam* pause)
{
    return phylink_ethtool_set_pauseparam(dsa_slave_to_port(dev)->pl, pause);
}

void dsa_slave_net_selftest(net_device* dev, ethtool_test* etest, u64* buf)
{
    port_of p(dev);
    // A driver's own test replaces the generic one; the two are not run one after the other, as
    // both would write their results to the same buf.
    if (p.ds->ops->self_test) {
        p.ds->ops->self_test(p.ds, p.index, etest, buf);
        return;
    }
    net_selftest(dev, etest, buf);
}

// Lays out the names in slots of ETH_GSTRING_LEN bytes: the four software names, then the
// driver's. With 32-byte slots the driver's first name starts at byte 4 * 32 = 128. Count, names
// and values must agree on this layout, as the user pairs them by position alone.
void dsa_slave_get_strings(net_device* dev, u32 stringset, u8* data)
{
    port_of p(dev);
    if (stringset == ETH_SS_STATS) {
        for (int i = 0; i < DSA_SLAVE_SW_STATS; i++) {
            u8* s = data + i * ETH_GSTRING_LEN;
            // strscpy() stops after the terminating NUL, so the slot is cleared first; otherwise
            // the bytes behind a short name would keep whatever the buffer held.
            memset(s, 0, ETH_GSTRING_LEN);
            strscpy(reinterpret_cast<char*>(s), dsa_slave_sw_stat_names[i], ETH_GSTRING_LEN);
        }
        if (p.ds->ops->get_strings)
            p.ds->ops->get_strings(p.ds, p.index, stringset, data + DSA_SLAVE_SW_STATS * ETH_GSTRING_LEN);
    } else if (stringset == ETH_SS_TEST) {
        // The generic test names go with the count that dsa_slave_get_sset_count() gives for
        // ETH_SS_TEST, which comes from the same selftest helpers.
        net_selftest_get_strings(data);
    }
}

void dsa_slave_get_ethtool_stats(net_device* dev, ethtool_stats*, u64* data)
{
    port_of p(dev);
    // The counters are read again while a writer changed them under the
    // reader; they are added to what the array holds.
    auto* s = static_cast<const pcpu_sw_netstats*>(dev->pcpu_stats);
    // Without software counters the first four values stay as the caller set them; the driver's
    // values still start at index 4, so no name shifts.
    if (s) {
        const pcpu_sw_netstats* st = per_cpu_ptr(s, 0);
        u64 tx_packets, tx_bytes, rx_packets, rx_bytes;
        unsigned int start;
        // Each pass only overwrites the locals, and the sums are made after the loop. Adding to
        // data inside it would count a repeated pass twice.
        do {
            start = read_seqcount_begin(&st->syncp);
            tx_packets = st->tx_packets;
            tx_bytes = st->tx_bytes;
            rx_packets = st->rx_packets;
            rx_bytes = st->rx_bytes;
        } while (read_seqcount_retry(&st->syncp, start));
        data[0] += tx_packets;
        data[1] += tx_bytes;
        data[2] += rx_packets;
        data[3] += rx_bytes;
    }
    // The offset is in u64 elements here but in bytes in dsa_slave_get_strings(): value 4 and the
    // name in slot 4 are both the driver's first counter.
    if (p.ds->ops->get_ethtool_stats)
        p.ds->ops->get_ethtool_stats(p.ds, p.index, data + DSA_SLAVE_SW_STATS);
}

// Sizes the arrays that the names and values are written to. A driver reporting 30 counters gives
// 4 + 30 = 34; a driver without the operation gives 4, so its get_strings and get_ethtool_stats
// must then write nothing.
int dsa_slave_get_sset_count(net_device* dev, int sset)
{
    port_of p(dev);
    if (sset == ETH_SS_STATS) {
        int count = DSA_SLAVE_SW_STATS;
        if (p.ds->ops->get_sset_count) {
            int err = p.ds->ops->get_sset_count(p.ds, p.index, sset);
            // An error must leave before the addition: -5 added to the 4 software counters would
            // come out as -1, a different error.
            if (err < 0)
                return err;
            count += err;
        }
        return count;
    }
    if (sset == ETH_SS_TEST)
        return net_selftest_get_count();
    return -EOPNOTSUPP;
}

int dsa_slave_get_rxnfc(net_device* dev, ethtool_rxnfc* nfc, u32* rule_locs)
{
    port_of p(dev);
    return p.ds->ops->get_rxnfc ? p.ds->ops->get_rxnfc(p.ds, p.index, nfc, rule_locs) : -EOPNOTSUPP;
}

int dsa_slave_set_rxnfc(net_device* dev, ethtool_rxnfc* nfc)
{
    port_of p(dev);
    return p.ds->ops->set_rxnfc ? p.ds->ops->set_rxnfc(p.ds, p.index, nfc) : -EOPNOTSUPP;
}

int dsa_slave_get_ts_info(net_device* dev, ethtool_ts_info* ts)
{
    port_of p(dev);
    return p.ds->ops->get_ts_info ? p.ds->ops->get_ts_info(p.ds, p.index, ts) : -EOPNOTSUPP;
}

int dsa_slave_get_eee(net_device* dev, ethtool_eee* e)
{
    port_of p(dev);
    // EEE is negotiated by the PHY and carried out by the MAC, so both an attached PHY and a
    // phylink are needed. This is tested before the driver is looked at, so a port without them
    // reports -ENODEV whatever its driver can do.
    if (!dev->phydev || !p.dp->pl)
        return -ENODEV;
    if (!p.ds->ops->get_mac_eee)
        return -EOPNOTSUPP;
    // The driver fills in the MAC's part first; phylink then completes the same structure, and its
    // result is the one returned.
    if (int ret = p.ds->ops->get_mac_eee(p.ds, p.index, e))
        return ret;
    return phylink_ethtool_get_eee(p.dp->pl, e);
}

int dsa_slave_set_eee(net_device* dev, ethtool_eee* e)
{
    port_of p(dev);
    if (!dev->phydev || !p.dp->pl)
        return -ENODEV;
    if (!p.ds->ops->set_mac_eee)
        return -EOPNOTSUPP;
    // The MAC comes first, so a setting the driver refuses never gets as far as the PHY.
    if (int ret = p.ds->ops->set_mac_eee(p.ds, p.index, e))
        return ret;
    return phylink_ethtool_set_eee(p.dp->pl, e);
}

int dsa_slave_get_link_ksettings(net_device* dev, ethtool_link_ksettings* cmd)
{
    return phylink_ethtool_ksettings_get(dsa_slave_to_port(dev)->pl, cmd);
}

int dsa_slave_set_link_ksettings(net_device* dev, const ethtool_link_ksettings* cmd)
{
    return phylink_ethtool_ksettings_set(dsa_slave_to_port(dev)->pl, cmd);
}

void dsa_slave_get_eth_phy_stats(net_device* dev, ethtool_eth_phy_stats* phy_stats)
{
    // The statistics operations return nothing, so a driver without one cannot report that: the
    // structure goes back exactly as the caller prepared it. The same holds for the MAC, control,
    // RMON, pause and MAC merge counters.
    port_of p(dev);
    if (p.ds->ops->get_eth_phy_stats)
        p.ds->ops->get_eth_phy_stats(p.ds, p.index, phy_stats);
}

void dsa_slave_get_eth_mac_stats(net_device* dev, ethtool_eth_mac_stats* mac_stats)
{
    port_of p(dev);
    if (p.ds->ops->get_eth_mac_stats)
        p.ds->ops->get_eth_mac_stats(p.ds, p.index, mac_stats);
}

void dsa_slave_get_eth_ctrl_stats(net_device* dev, ethtool_eth_ctrl_stats* ctrl_stats)
{
    port_of p(dev);
    if (p.ds->ops->get_eth_ctrl_stats)
        p.ds->ops->get_eth_ctrl_stats(p.ds, p.index, ctrl_stats);
}

void dsa_slave_get_rmon_stats(net_device* dev, ethtool_rmon_stats* rmon_stats,
                              const ethtool_rmon_hist_range** ranges)
{
    port_of p(dev);
    if (p.ds->ops->get_rmon_stats)
        p.ds->ops->get_rmon_stats(p.ds, p.index, rmon_stats, ranges);
}

int dsa_slave_get_mm(net_device* dev, ethtool_mm_state* state)
{
    port_of p(dev);
    return p.ds->ops->get_mm ? p.ds->ops->get_mm(p.ds, p.index, state) : -EOPNOTSUPP;
}

int dsa_slave_set_mm(net_device* dev, ethtool_mm_cfg* cfg, netlink_ext_ack* extack)
{
    port_of p(dev);
    return p.ds->ops->set_mm ? p.ds->ops->set_mm(p.ds, p.index, cfg, extack) : -EOPNOTSUPP;
}

void dsa_slave_get_mm_stats(net_device* dev, ethtool_mm_stats* stats)
{
    port_of p(dev);
    if (p.ds->ops->get_mm_stats)
        p.ds->ops->get_mm_stats(p.ds, p.index, stats);
}

}  // namespace

// Designated initialisers must follow the order in which ethtool_ops declares its members, so a
// new operation goes in at its declared place, not at the end. Operations not named here are null.
// constinit has the table built at compile time, ready before any constructor runs.
constinit const ethtool_ops dsa_slave_ethtool_ops = {
    .get_drvinfo = dsa_slave_get_drvinfo,
    .get_regs_len = dsa_slave_get_regs_len,
    .get_regs = dsa_slave_get_regs,
    .get_wol = dsa_slave_get_wol,
    .set_wol = dsa_slave_set_wol,
    .nway_reset = dsa_slave_nway_reset,
    .get_link = ethtool_op_get_link,
    .get_eeprom_len = dsa_slave_get_eeprom_len,
    .get_eeprom = dsa_slave_get_eeprom,
    .set_eeprom = dsa_slave_set_eeprom,
    .get_pause_stats = dsa_slave_get_pause_stats,
    .get_pauseparam = dsa_slave_get_pauseparam,
    .set_pauseparam = dsa_slave_set_pauseparam,
    .self_test = dsa_slave_net_selftest,
    .get_strings = dsa_slave_get_strings,
    .get_ethtool_stats = dsa_slave_get_ethtool_stats,
    .get_sset_count = dsa_slave_get_sset_count,
    .get_rxnfc = dsa_slave_get_rxnfc,
    .set_rxnfc = dsa_slave_set_rxnfc,
    .get_ts_info = dsa_slave_get_ts_info,
    .get_eee = dsa_slave_get_eee,
    .set_eee = dsa_slave_set_eee,
    .get_link_ksettings = dsa_slave_get_link_ksettings,
    .set_link_ksettings = dsa_slave_set_link_ksettings,
    .get_eth_phy_stats = dsa_slave_get_eth_phy_stats,
    .get_eth_mac_stats = dsa_slave_get_eth_mac_stats,
    .get_eth_ctrl_stats = dsa_slave_get_eth_ctrl_stats,
    .get_rmon_stats = dsa_slave_get_rmon_stats,
    .get_mm = dsa_slave_get_mm,
    .set_mm = dsa_slave_set_mm,
    .get_mm_stats = dsa_slave_get_mm_stats,
};

}  // namespace orvek
