// /proc/net/dev and /proc/net/dev_mcast: one line per device, and one per
// multicast address of each device, of the reading task's namespace.
//
// The walk runs under the RCU read side from start to stop. The position
// names a bucket of the interface-index hash (bits 23 and up) and a 1-based
// place in its chain (the low 23 bits), so a read that stops in the middle
// of a chain goes on at the same place; devices that come or go between
// reads may be skipped or shown twice.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/proc_fs.h>
#include <orvek/rculist.h>
#include <orvek/seq_file.h>

#include "dev_internal.h"

namespace orvek {

namespace {

constexpr unsigned BUCKET_SPACE = 32 - NETDEV_HASHBITS - 1;

constexpr loff_t get_bucket(loff_t pos) { return pos >> BUCKET_SPACE; }
constexpr loff_t get_offset(loff_t pos) { return pos & ((loff_t(1) << BUCKET_SPACE) - 1); }
constexpr loff_t set_bucket_offset(loff_t bucket, loff_t offset) { return (bucket << BUCKET_SPACE) | offset; }

// The device at *pos within its bucket, or null when the bucket has fewer.
net_device* dev_from_same_bucket(seq_file* seq, loff_t* pos)
{
    struct net* net = seq_net(seq);
    hlist_head* h = &net->dev_index_head[get_bucket(*pos)];
    loff_t count = 0;
    net_device* dev;
    hlist_for_each_entry_rcu(dev, h, index_hlist) {
        if (++count == get_offset(*pos))
            return dev;
    }
    return nullptr;
}

// The device at *pos, moving on to offset 1 of the following buckets while
// a bucket is exhausted; null at the end of the hash.
net_device* dev_from_bucket(seq_file* seq, loff_t* pos)
{
    while (get_bucket(*pos) < NETDEV_HASHENTRIES) {
        net_device* dev = dev_from_same_bucket(seq, pos);
        if (dev)
            return dev;
        loff_t bucket = get_bucket(*pos) + 1;
        *pos = set_bucket_offset(bucket, 1);
    }
    return nullptr;
}

void* dev_seq_start(seq_file* seq, loff_t* pos)
{
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    if (get_bucket(*pos) >= NETDEV_HASHENTRIES)
        return nullptr;
    return dev_from_bucket(seq, pos);
}

void* dev_seq_next(seq_file* seq, void*, loff_t* pos)
{
    ++*pos;
    return dev_from_bucket(seq, pos);
}

void dev_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

void dev_seq_printf_stats(seq_file* seq, net_device* dev)
{
    rtnl_link_stats64 temp;
    const rtnl_link_stats64* stats = dev_get_stats(dev, &temp);
    seq_printf(seq,
               "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu "
               "%8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
               dev->name, stats->rx_bytes, stats->rx_packets, stats->rx_errors,
               stats->rx_dropped + stats->rx_missed_errors, stats->rx_fifo_errors,
               stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors + stats->rx_frame_errors,
               stats->rx_compressed, stats->multicast, stats->tx_bytes, stats->tx_packets, stats->tx_errors,
               stats->tx_dropped, stats->tx_fifo_errors, stats->collisions,
               stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
                   stats->tx_heartbeat_errors,
               stats->tx_compressed);
}

int dev_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN)
        seq_puts(seq,
                 "Inter-|   Receive                                                |  Transmit\n"
                 " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
                 "colls carrier compressed\n");
    else
        dev_seq_printf_stats(seq, static_cast<net_device*>(v));
    return 0;
}

// The multicast list changes with bottom halves disabled; disabling them
// here keeps it still while it is printed.
int dev_mc_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN)
        return 0;
    auto* dev = static_cast<net_device*>(v);
    local_bh_disable();
    for (netdev_hw_addr& ha : list_entries<&netdev_hw_addr::list>(&dev->mc_list.list))
        seq_printf(seq, "%-4d %-15s %-5d %-5d %*phN\n", dev->ifindex, dev->name, ha.refcount, ha.global_ref,
                   int(dev->addr_len), ha.addr);
    local_bh_enable();
    return 0;
}

const seq_operations dev_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_seq_show,
};

const seq_operations dev_mc_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_mc_seq_show,
};

int dev_proc_net_init(struct net* net)
{
    if (!proc_create_net_data("dev", 0444, net->proc_net, &dev_seq_ops, sizeof(struct net*), nullptr))
        return -ENOMEM;
    return 0;
}

void dev_proc_net_exit(struct net* net) { remove_proc_entry("dev", net->proc_net); }

int dev_mc_net_init(struct net* net)
{
    if (!proc_create_net_data("dev_mcast", 0, net->proc_net, &dev_mc_seq_ops, sizeof(struct net*), nullptr))
        return -ENOMEM;
    return 0;
}

void dev_mc_net_exit(struct net* net) { remove_proc_entry("dev_mcast", net->proc_net); }

constinit pernet_operations dev_proc_ops = {
    .list = {},
    .init = dev_proc_net_init,
    .exit = dev_proc_net_exit,
    .size = 0,
};

constinit pernet_operations dev_mc_net_ops = {
    .list = {},
    .init = dev_mc_net_init,
    .exit = dev_mc_net_exit,
    .size = 0,
};

}  // namespace

int dev_proc_init()
{
    int rc = register_pernet_subsys(&dev_proc_ops);
    if (rc)
        return rc;
    return register_pernet_subsys(&dev_mc_net_ops);
}

}  // namespace orvek
