// Device statistics: one record of 64-bit interface counters per device,
// filled from the driver's 64-bit operation, its legacy operation, or the
// core's own counters, with the core's drop counters added on top.
#include <orvek/atomic.h>
#include <orvek/irqflags.h>
#include <orvek/netdevice.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

void netdev_stats_to_stats64(rtnl_link_stats64* stats64, const net_device_stats* netdev_stats)
{
    // The legacy record is the first 23 counters as machine words.
    constexpr size_t n = sizeof(net_device_stats) / sizeof(unsigned long);
    static_assert(n == 23);
    const unsigned long* src = reinterpret_cast<const unsigned long*>(netdev_stats);
    u64* dst = reinterpret_cast<u64*>(stats64);
    for (size_t i = 0; i < n; i++)
        dst[i] = READ_ONCE(src[i]);
    stats64->rx_nohandler = 0;
    stats64->rx_otherhost_dropped = 0;
}

void dev_fetch_sw_netstats(rtnl_link_stats64* s, const pcpu_sw_netstats* netstats)
{
    // One processor: one record, read between two equal even counts.
    const pcpu_sw_netstats* stats = netstats;
    u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
    unsigned int start;
    do {
        start = read_seqcount_begin(&stats->syncp);
        rx_packets = READ_ONCE(stats->rx_packets);
        rx_bytes = READ_ONCE(stats->rx_bytes);
        tx_packets = READ_ONCE(stats->tx_packets);
        tx_bytes = READ_ONCE(stats->tx_bytes);
    } while (read_seqcount_retry(&stats->syncp, start));
    s->rx_packets += rx_packets;
    s->rx_bytes += rx_bytes;
    s->tx_packets += tx_packets;
    s->tx_bytes += tx_bytes;
}

void dev_get_tstats64(net_device* dev, rtnl_link_stats64* s)
{
    netdev_stats_to_stats64(s, &dev->stats);
    dev_fetch_sw_netstats(s, static_cast<const pcpu_sw_netstats*>(dev->pcpu_stats));
}

rtnl_link_stats64* dev_get_stats(net_device* dev, rtnl_link_stats64* storage)
{
    const net_device_ops* ops = dev->netdev_ops;
    if (ops && ops->ndo_get_stats64) {
        memset(storage, 0, sizeof(*storage));
        ops->ndo_get_stats64(dev, storage);
    } else if (ops && ops->ndo_get_stats) {
        netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
    } else if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_TSTATS && dev->pcpu_stats) {
        dev_get_tstats64(dev, storage);
    } else {
        netdev_stats_to_stats64(storage, &dev->stats);
    }

    const netdev_core_stats* core = static_cast<const netdev_core_stats*>(READ_ONCE(dev->core_stats));
    if (core) {
        storage->rx_dropped += READ_ONCE(core->rx_dropped);
        storage->tx_dropped += READ_ONCE(core->tx_dropped);
        storage->rx_nohandler += READ_ONCE(core->rx_nohandler);
        storage->rx_otherhost_dropped += READ_ONCE(core->rx_otherhost_dropped);
    }
    return storage;
}

netdev_core_stats* netdev_core_stats_alloc(net_device* dev)
{
    void* fresh = kzalloc(sizeof(netdev_core_stats), GFP_ATOMIC | __GFP_NOWARN);
    if (!fresh)
        return static_cast<netdev_core_stats*>(READ_ONCE(dev->core_stats));
    // Two first users may race here: only one installs its record.
    void* old = cmpxchg(&dev->core_stats, static_cast<void*>(nullptr), fresh);
    if (old)
        kfree(fresh);
    return static_cast<netdev_core_stats*>(READ_ONCE(dev->core_stats));
}

void dev_core_stats_rx_otherhost_dropped_inc(net_device* dev)
{
    unsigned long flags = local_irq_save();
    netdev_core_stats* core = static_cast<netdev_core_stats*>(READ_ONCE(dev->core_stats));
    if (!core)
        core = netdev_core_stats_alloc(dev);
    if (core)
        WRITE_ONCE(core->rx_otherhost_dropped, core->rx_otherhost_dropped + 1);
    local_irq_restore(flags);
}

}  // namespace orvek
