// Conduit hooks: while a tree is set up its conduits carry tagged frames
// (MTU with the tag's overhead, promiscuous), hand every frame to the
// receive hook (the DSA pointer), show the CPU port's ethtool statistics
// beside their own and offer the "tagging" attribute.
//
// Set-up and teardown run under RTNL. The DSA pointer is published after a
// write barrier and cleared before a full barrier: the receive path reads
// it without locks.
#include <orvek/device.h>
#include <orvek/dsa.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/if.h>
#include <orvek/net_tstamp.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/phy.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "dsa_priv.h"
#include "master_link.h"

namespace orvek {

namespace {

// Puts a network device into service as a conduit for a switch's CPU port and takes it out again.
// Set-up stores the CPU port in the device's DSA pointer. The ethtool wrappers, the promiscuity
// helper and the sysfs handlers find the switch and tagger through that pointer, so they work only
// between set-up and teardown. Each wrapper writes the conduit's own part first and the switch's
// part behind it, and the counts and data must agree on that split. For a LAG, set-up happens once
// and is shared by its CPU ports.
constexpr unsigned int DSA_MASTER_MTU = 1500;

// Null before set-up and after teardown. The callers here use the result unchecked, so they must
// run while the pointer is published.
dsa_port* dsa_master_cpu_dp(const net_device* dev) { return static_cast<dsa_port*>(dev->dsa_ptr); }

// The conduit's own ethtool table; none counts as a table of empty hooks.
const ethtool_ops* dsa_master_own_ops(const dsa_port* cpu_dp)
{
    // Static, so the returned address outlives the call; callers then test single hooks and never
    // the table itself.
    static constexpr ethtool_ops none{};
    return cpu_dp->orig_ethtool_ops ? cpu_dp->orig_ethtool_ops : &none;
}

// The PHY library answers the PHY statistics of a conduit whose own table
// has no hook for them.
phy_device* dsa_master_phy_stats_phy(const net_device* dev, const ethtool_ops* ops)
{
    // Non-null only when the device has a PHY and no hook of its own. Count, strings and values
    // must all choose by this one test, or names and numbers would not line up.
    return dev->phydev && !ops->get_ethtool_phy_stats ? static_cast<phy_device*>(dev->phydev) : nullptr;
}

// Returns the size of the buffer that dsa_master_get_regs fills: the conduit's dump, two headers,
// then the switch's dump. With 256 and 64 bytes of dumps the result is 320 plus both headers. A
// negative length from either side is returned as the error.
int dsa_master_get_regs_len(net_device* dev)
{
    dsa_port* cpu_dp = dsa_master_cpu_dp(dev);
    const ethtool_ops* ops = dsa_master_own_ops(cpu_dp);
    dsa_switch* ds = cpu_dp->ds;
    int len = 0;
    if (ops->get_regs_len) {
        len = ops->get_regs_len(dev);
        if (len < 0)
            return len;
    }
    // The switch's part: a driver record and a dump header, then its dump.
    len += int(sizeof(ethtool_drvinfo) + sizeof(ethtool_regs));
    if (ds->ops->get_regs_len) {
        int sw = ds->ops->get_regs_len(ds, int(cpu_dp->index));
        if (sw < 0)
            return sw;
        len += sw;
    }
    return len;
}

// Writes the parts in the order dsa_master_get_regs_len adds them up, moving out past each one.
// The two headers are written even when the switch has no dump, since their size is counted
// regardless.
void dsa_master_get_regs(net_device* dev, ethtool_regs* regs, void* data)
{
    dsa_port* cpu_dp = dsa_master_cpu_dp(dev);
    const ethtool_ops* ops = dsa_master_own_ops(cpu_dp);
    dsa_switch* ds = cpu_dp->ds;
    auto* out = static_cast<u8*>(data);
    if (ops->get_regs_len && ops->get_regs) {
        int len = ops->get_regs_len(dev);
        if (len < 0)
            return;
        // The conduit's hook sees the length of its own dump here, not the combined total.
        regs->len = unsigned(len);
        ops->get_regs(dev, regs, out);
        out += len;
    }
    auto* drvinfo = reinterpret_cast<ethtool_drvinfo*>(out);
    memset(drvinfo, 0, sizeof(*drvinfo));
    strscpy(drvinfo->driver, "dsa", sizeof(drvinfo->driver));
    out += sizeof(*drvinfo);
    auto* sw_regs = reinterpret_cast<ethtool_regs*>(out);
    memset(sw_regs, 0, sizeof(*sw_regs));
    out += sizeof(*sw_regs);
    if (ds->ops->get_regs_len && ds->ops->get_regs) {
        int len = ds->ops->get_regs_len(ds, int(cpu_dp->index));
        if (len < 0)
            return;
        // The switch's length goes into the inner header, which is how a reader finds the extent
        // of the second dump.
        sw_regs->len = unsigned(len);
        ds->ops->get_regs(ds, int(cpu_dp->index), sw_regs, out);
    }
}

// Adds the switch's count to the conduit's for the same string set: 10 and 30 give 40. For PHY
// statistics the PHY library may answer in place of the conduit's hook.
int dsa_master_get_sset_count(net_device* dev, int sset)
{
    dsa_port* cpu_dp = dsa_master_cpu_dp(dev);
    const ethtool_ops* ops = dsa_master_own_ops(cpu_dp);
    dsa_switch* ds = cpu_dp->ds;
    int count = 0;
    if (phy_device* phy = sset == ETH_SS_PHY_STATS ? dsa_master_phy_stats_phy(dev, ops) : nullptr)
        count = phy_ethtool_get_sset_count(phy);
    else if (ops->get_sset_count)
        count = ops->get_sset_count(dev, sset);
    // An error from the conduit counts as no entries, so the switch's statistics still show.
    if (count < 0)
        count = 0;
    if (ds->ops->get_sset_count)
        count += ds->ops->get_sset_count(ds, int(cpu_dp->index), sset);
    return count;
}

void dsa_master_get_ethtool_stats(net_device* dev, ethtool_stats* stats, u64* data)
{
    dsa_port* cpu_dp = dsa_master_cpu_dp(dev);
    const ethtool_ops* ops = dsa_master_own_ops(cpu_dp);
    dsa_switch* ds = cpu_dp->ds;
    int count = 0;
    if (ops->get_sset_count && ops->get_ethtool_stats) {
        count = ops->get_sset_count(dev, ETH_SS_STATS);
        if (count < 0)
            count = 0;
        ops->get_ethtool_stats(dev, stats, data);
    }
    // The switch's values start right behind the conduit's: after 10 own counters, at data[10].
    if (ds->ops->get_ethtool_stats)
        ds->ops->get_ethtool_stats(ds, int(cpu_dp->index), data + count);
}

// Takes the source in the same order as dsa_master_get_sset_count: PHY library first, then the
// conduit's hook. On a negative count nothing is written for the conduit and the switch's values
// start at data[0].
void dsa_master_get_ethtool_phy_stats(net_device* dev, ethtool_stats* stats, u64* data)
{
    dsa_port* cpu_dp = dsa_master_cpu_dp(dev);
    const ethtool_ops* ops = dsa_master_own_ops(cpu_dp);
    dsa_switch* ds = cpu_dp->ds;
    int count = 0;
    if (phy_device* phy = dsa_master_phy_stats_phy(dev, ops)) {
        count = phy_ethtool_get_sset_count(phy);
        if (count >= 0)
            phy_ethtool_get_stats(phy, stats, data);
    } else if (ops->get_sset_count && ops->get_ethtool_phy_stats) {
        count = ops->get_sset_count(dev, ETH_SS_PHY_STATS);
        if (count >= 0)
            ops->get_ethtool_phy_stats(dev, stats, data);
    }
    if (count < 0)
        count = 0;
    if (ds->ops->get_ethtool_phy_stats)
        ds->ops->get_ethtool_phy_stats(ds, int(cpu_dp->index), data + count);
}

void dsa_master_get_strings(net_device* dev, u32 stringset, u8* data)
{
    dsa_port* cpu_dp = dsa_master_cpu_dp(dev);
    const ethtool_ops* ops = dsa_master_own_ops(cpu_dp);
    dsa_switch* ds = cpu_dp->ds;
    constexpr int len = ETH_GSTRING_LEN;
    // "p05_" for port 5: the index, then an underscore in place of the
    // formatted string's end.
    char pfx[4];
    // The modulo keeps the index to two digits, so the text and its terminator fill the four bytes
    // exactly. Port 12 gives "p12", and so does port 112.
    snprintf(pfx, sizeof(pfx), "p%.2d", int(cpu_dp->index) % 100);
    pfx[3] = '_';
    int mcount = 0;
    phy_device* phy = stringset == ETH_SS_PHY_STATS ? dsa_master_phy_stats_phy(dev, ops) : nullptr;
    if (phy) {
        mcount = phy_ethtool_get_sset_count(phy);
        if (mcount < 0)
            mcount = 0;
        else
            phy_ethtool_get_strings(phy, data);
    } else if (ops->get_sset_count && ops->get_strings) {
        mcount = ops->get_sset_count(dev, int(stringset));
        if (mcount < 0)
            mcount = 0;
        ops->get_strings(dev, stringset, data);
    }
    if (!ds->ops->get_strings)
        return;
    // Each string takes a fixed ETH_GSTRING_LEN slot of 32 bytes, so 10 conduit strings put the
    // switch's first one at byte 320.
    u8* ndata = data + mcount * len;
    // The switch writes its strings, which then move right to make room
    // for the prefix; their last four bytes are lost.
    ds->ops->get_strings(ds, int(cpu_dp->index), stringset, ndata);
    int count = ds->ops->get_sset_count(ds, int(cpu_dp->index), int(stringset));
    if (count < 0)
        return;
    for (int i = 0; i < count; i++) {
        // Source and target overlap, hence memmove: 28 of the 32 bytes shift right by four. On
        // port 5, "rx_bytes" becomes "p05_rx_bytes".
        memmove(ndata + i * len + sizeof(pfx), ndata + i * len, len - sizeof(pfx));
        memcpy(ndata + i * len, pfx, sizeof(pfx));
    }
}

// Swaps in a copy of the conduit's table with six hooks replaced, so its other ethtool operations
// keep working. The copy belongs to the switch's device and is freed with it; teardown must have
// put the old table back by then.
int dsa_master_ethtool_setup(net_device* dev)
{
    dsa_port* cpu_dp = dsa_master_cpu_dp(dev);
    dsa_switch* ds = cpu_dp->ds;
    auto* ops = static_cast<ethtool_ops*>(devm_kzalloc(ds->dev, sizeof(ethtool_ops), GFP_KERNEL));
    if (!ops)
        return -ENOMEM;
    // Saved before the new table goes live, because the wrappers call the conduit's own hooks
    // through this field. It may be null; the copy then starts out zeroed.
    cpu_dp->orig_ethtool_ops = dev->ethtool_ops;
    if (cpu_dp->orig_ethtool_ops)
        memcpy(ops, cpu_dp->orig_ethtool_ops, sizeof(*ops));
    ops->get_regs_len = dsa_master_get_regs_len;
    ops->get_regs = dsa_master_get_regs;
    ops->get_sset_count = dsa_master_get_sset_count;
    ops->get_ethtool_stats = dsa_master_get_ethtool_stats;
    ops->get_strings = dsa_master_get_strings;
    ops->get_ethtool_phy_stats = dsa_master_get_ethtool_phy_stats;
    dev->ethtool_ops = ops;
    return 0;
}

void dsa_master_ethtool_teardown(net_device* dev)
{
    dsa_port* cpu_dp = dsa_master_cpu_dp(dev);
    dev->ethtool_ops = cpu_dp->orig_ethtool_ops;
    cpu_dp->orig_ethtool_ops = nullptr;
}

// A conduit with a unicast filter need not be promiscuous unless its
// tagger says so.
void dsa_master_set_promiscuity(net_device* dev, int inc)
{
    // The tagger is read through the DSA pointer, so call this after the pointer is set and before
    // it is cleared. The +1 and the later -1 balance only if this test gives the same answer both
    // times.
    const dsa_device_ops* ops = dsa_master_cpu_dp(dev)->tag_ops;
    if ((dev->priv_flags & IFF_UNICAST_FLT) && !ops->promisc_on_master)
        return;
    ASSERT_RTNL();
    dev_set_promiscuity(dev, inc);
}

// ---- "tagging" ----------------------------------------------------------------------------------

ssize_t tagging_show(device* d, device_attribute*, char* buf)
{
    net_device* dev = to_net_dev(d);
    return sysfs_emit(buf, "%s\n", dsa_tag_protocol_to_str(dsa_master_cpu_dp(dev)->tag_ops));
}

// Changes the tagger of the whole tree, not just of this conduit. The name ends at a newline or
// null byte, so "edsa" followed by a newline has count 5 and len 4. An empty name gives
// -ENOPROTOOPT.
ssize_t tagging_store(device* d, device_attribute*, const char* buf, size_t count)
{
    net_device* dev = to_net_dev(d);
    dsa_port* cpu_dp = dsa_master_cpu_dp(dev);
    // Kept from before the change, since its reference is dropped only once the change has
    // succeeded.
    const dsa_device_ops* old_tag_ops = cpu_dp->tag_ops;
    size_t len = 0;
    while (len < count && buf[len] && buf[len] != '\n')
        len++;
    if (!len)
        return -ENOPROTOOPT;
    char* name = kstrndup(buf, len, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    // A successful look-up takes a reference, which each path below must either drop or leave with
    // the tree.
    const dsa_device_ops* new_tag_ops = dsa_tag_driver_get_by_name(name);
    kfree(name);
    if (IS_ERR(new_tag_ops))
        return PTR_ERR(new_tag_ops);
    if (new_tag_ops == old_tag_ops) {
        // Nothing to change: only the look-up's reference goes.
        dsa_tag_driver_put(new_tag_ops);
        return ssize_t(count);
    }
    int err = dsa_tree_change_tag_proto(cpu_dp->ds->dst, new_tag_ops, old_tag_ops);
    if (err) {
        dsa_tag_driver_put(new_tag_ops);
        return err;
    }
    // The tree holds the new tagger now.
    dsa_tag_driver_put(old_tag_ops);
    return ssize_t(count);
}

device_attribute dev_attr_tagging = {{"tagging", 0644}, tagging_show, tagging_store};
attribute* dsa_slave_attrs[] = {&dev_attr_tagging.attr, nullptr};
// The group's name becomes a directory, so the attribute appears as dsa/tagging under the device.
const attribute_group dsa_group = {.name = "dsa", .attrs = dsa_slave_attrs};

}  // namespace

// ---- Set-up and teardown ------------------------------------------------------------------------

int dsa_master_setup(net_device* dev, dsa_port* cpu_dp)
{
    const dsa_device_ops* tag_ops = cpu_dp->tag_ops;
    dsa_switch* ds = cpu_dp->ds;
    // A LAG gets neither the device link nor the ethtool wrappers; teardown and the error path
    // repeat this test to match.
    bool lag = dsa_master_is_lag(dev);
    // The switch unbinds before its MAC does.
    if (!lag && !dsa_master_link_switch(ds->dev, dev->dev.parent))
        netdev_err(dev, "Failed to create a device link to DSA switch %s\n", dev_name(ds->dev));

    // A tagger with 4 bytes of overhead gives 1504, leaving 1500 for the payload. A device that
    // refuses the size only causes a warning and set-up goes on.
    int mtu = int(DSA_MASTER_MTU + dsa_tag_protocol_overhead(tag_ops));
    if (int err = dev_set_mtu(dev, mtu))
        netdev_warn(dev, "error %d setting MTU to %d to include DSA overhead\n", err, mtu);

    // Makes earlier writes to the CPU port visible before the pointer, so a lockless reader that
    // sees the pointer does not find a half-filled port.
    smp_wmb();
    dev->dsa_ptr = cpu_dp;
    // Needs the pointer set just above, as do the ethtool steps below.
    dsa_master_set_promiscuity(dev, 1);

    int err = 0;
    if (!lag) {
        err = dsa_master_ethtool_setup(dev);
        if (err)
            goto out_err_reset_promisc;
    }
    err = sysfs_create_group(&dev->dev.kobj, &dsa_group);
    if (err)
        goto out_err_ethtool_teardown;
    return 0;

out_err_ethtool_teardown:
    if (!lag)
        dsa_master_ethtool_teardown(dev);
out_err_reset_promisc:
    // Undone in reverse, with promiscuity dropped while the tagger can still be reached through
    // the pointer.
    dsa_master_set_promiscuity(dev, -1);
    dev->dsa_ptr = nullptr;
    smp_mb();
    dev_set_mtu(dev, int(DSA_MASTER_MTU));
    return err;
}

void dsa_master_teardown(net_device* dev)
{
    // The attribute goes first because its handlers follow the DSA pointer, which is cleared
    // below.
    sysfs_remove_group(&dev->dev.kobj, &dsa_group);
    if (!dsa_master_is_lag(dev))
        dsa_master_ethtool_teardown(dev);
    // Goes back to the fixed 1500, not to whatever MTU the device had before set-up.
    dev_set_mtu(dev, int(DSA_MASTER_MTU));
    dsa_master_set_promiscuity(dev, -1);
    dev->dsa_ptr = nullptr;
    // Frames received from now on take the plain path, untagged.
    smp_mb();
}

// A conduit's state as DSA tracks it: up unless every transmit queue has
// the no-op discipline; operational when up or unknown.
bool dsa_master_admin_up(const net_device* master)
{
    if (!(master->flags & IFF_UP))
        return false;
    // One queue with a real discipline is enough. A device flagged up whose four queues all still
    // hold noop_qdisc counts as down. READ_ONCE allows for the discipline being replaced
    // meanwhile.
    for (unsigned int i = 0; i < master->num_tx_queues; i++)
        if (READ_ONCE(netdev_get_tx_queue(master, i)->qdisc) != &noop_qdisc)
            return true;
    return false;
}

// ---- LAGs of conduits ---------------------------------------------------------------------------

int dsa_master_lag_setup(net_device* lag_dev, dsa_port* cpu_dp, netdev_lag_upper_info* uinfo,
                         netlink_ext_ack* extack)
{
    // True only if this call set the LAG up. The first CPU port does so and later ones just join,
    // so a failed join must not tear down what an earlier port still uses.
    bool master_setup = false;
    if (!netdev_uses_dsa(lag_dev)) {
        if (int err = dsa_master_setup(lag_dev, cpu_dp))
            return err;
        master_setup = true;
    }
    int err = dsa_port_lag_join(cpu_dp, lag_dev, uinfo, extack);
    if (err) {
        // A more specific message already set during the join is kept.
        if (!extack || !extack->_msg)
            nl_set_err_msg(extack, "dsa_core: CPU port failed to join LAG");
        if (master_setup)
            dsa_master_teardown(lag_dev);
        return err;
    }
    return 0;
}

void dsa_master_lag_teardown(net_device* lag_dev, dsa_port* cpu_dp)
{
    dsa_port_lag_leave(cpu_dp, lag_dev);
    // Another conduit of the LAG may still carry user devices.
    bool has_slave = false;
    // RCU protects the walk over the upper devices. The teardown waits until after the unlock,
    // because removing sysfs files may sleep.
    rcu_read_lock();
    list_head* iter = &lag_dev->adj_upper;
    while (net_device* upper = netdev_upper_get_next_dev_rcu(lag_dev, &iter))
        if (dsa_slave_dev_check(upper))
            has_slave = true;
    rcu_read_unlock();
    if (!has_slave)
        dsa_master_teardown(lag_dev);
}

// Both hooks must exist, and a trial read on a zeroed request must not return -EOPNOTSUPP. Another
// error still counts as support; the data read is discarded.
bool dsa_port_supports_hwtstamp(dsa_port* dp)
{
    dsa_switch* ds = dp->ds;
    if (!ds->ops->port_hwtstamp_get || !ds->ops->port_hwtstamp_set)
        return false;
    ifreq ifr{};
    return ds->ops->port_hwtstamp_get(ds, int(dp->index), &ifr) != -EOPNOTSUPP;
}

// Checks the ports of the entire tree, not just those of the CPU port's switch, and a single
// capable port is enough for -EBUSY. The requested config plays no part; 0 means the conduit may
// timestamp.
int __dsa_master_hwtstamp_validate(net_device* dev, const kernel_hwtstamp_config* config, netlink_ext_ack* extack)
{
    dsa_port* cpu_dp = dsa_master_cpu_dp(dev);
    for (auto& dp : list_entries<&dsa_port::list>(&cpu_dp->ds->dst->ports)) {
        if (dsa_port_supports_hwtstamp(&dp)) {
            nl_set_err_msg(extack, "HW timestamping not allowed on DSA master when switch supports the operation");
            return -EBUSY;
        }
    }
    return 0;
}

}  // namespace orvek
