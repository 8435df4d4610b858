// The loopback device "lo", one per network namespace and always interface
// index 1, which hands every transmitted frame back to the receive path;
// and the blackhole device, one for the whole system and never registered,
// which drops everything sent to it so that routes and neighbour entries
// of a vanished device have somewhere harmless to point.
#include <orvek/dst.h>
#include <orvek/export.h>
#include <orvek/neighbour.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/inet.h>
#include <orvek/init.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/panic.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/seqlock.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>

namespace orvek {

// Both devices get their common settings from gen_lo_setup and differ in the operations and MTU
// passed to it. A frame sent on "lo" goes through loopback_xmit, which sheds the sender's state,
// queues the frame for receive and updates one pair of counters; dev_lstats_read takes a
// consistent copy of that pair for the statistics. The counters are allocated by the ndo_init hook
// and released by the destructor, which also clears the namespace's pointer. The blackhole device
// is built once by an initcall that does by hand what opening a registered device would do.
net_device* blackhole_netdev;

namespace {

pcpu_lstats* lstats(const net_device* dev) { return static_cast<pcpu_lstats*>(dev->pcpu_stats); }

}  // namespace

// ---- Loopback ---------------------------------------------------------------------

namespace {

int loopback_xmit(sk_buff* skb, net_device* dev)
{
    skb_tx_timestamp(skb);
    // The receive path would take a stamp left over from sending for an arrival time. A monotonic
    // delivery time is marked as such and is kept.
    if (!skb->mono_tstamp)
        skb->tstamp = 0;
    // Detaches the frame from the sending socket and gives back its send-buffer charge, so that a
    // slow receiver does not hold up the sender's accounting.
    skb_orphan(skb);
    // The route may be borrowed under the sender's RCU section; the
    // receive side runs later. A frame holding one goes the slow way
    // through receive offload, which then compares and releases it.
    skb_dst_force(skb);
    if (skb_dst(skb))
        skb->gro_slow_path = 1;
    // Pulls the 14-byte Ethernet header, so the length taken next leaves it out: a 114-byte frame
    // counts as 100 bytes.
    skb->protocol = eth_type_trans(skb, dev);
    unsigned int len = skb->len;
    // The frame is consumed whether or not it is accepted, so skb must not be touched from here
    // on; that is why len was saved. A refused frame is left out of the counters, yet the result
    // is still NETDEV_TX_OK, as there is nothing left to send again.
    if (__netif_rx(skb) == NET_RX_SUCCESS) {
        pcpu_lstats* st = lstats(dev);
        // The sequence count makes the two additions one update to a reader, which retries if it
        // overlaps them.
        write_seqcount_begin(&st->syncp);
        st->packets += 1;
        st->bytes += len;
        write_seqcount_end(&st->syncp);
    }
    return NETDEV_TX_OK;
}

}  // namespace

void dev_lstats_read(net_device* dev, u64* packets, u64* bytes)
{
    *packets = 0;
    *bytes = 0;
    // One record per processor; this system has one.
    const pcpu_lstats* st = lstats(dev);
    // The copies stay local until the loop ends, so a pass that has to be repeated leaves nothing
    // in the caller's totals.
    u64 p, b;
    unsigned int start;
    do {
        start = read_seqcount_begin(&st->syncp);
        p = st->packets;
        b = st->bytes;
    } while (read_seqcount_retry(&st->syncp, start));
    *packets += p;
    *bytes += b;
}

namespace {

void loopback_get_stats64(net_device* dev, rtnl_link_stats64* stats)
{
    u64 packets, bytes;
    dev_lstats_read(dev, &packets, &bytes);
    // A counted frame was both sent and received, so one pair of numbers serves both directions.
    stats->rx_packets = packets;
    stats->tx_packets = packets;
    stats->rx_bytes = bytes;
    stats->tx_bytes = bytes;
}

// Called by register_netdev as ndo_init, before the device can carry traffic; an error here makes
// the registration fail.
int loopback_dev_init(net_device* dev)
{
    dev->pcpu_stats = kzalloc(sizeof(pcpu_lstats), GFP_KERNEL);
    return dev->pcpu_stats ? 0 : -ENOMEM;
}

// Runs as the device's priv_destructor, so the namespace stops pointing at the device before its
// memory goes.
void loopback_dev_free(net_device* dev)
{
    dev_net(dev)->loopback_dev = nullptr;
    kfree(dev->pcpu_stats);
    dev->pcpu_stats = nullptr;
}

constinit const net_device_ops loopback_ops = {
    .ndo_init = loopback_dev_init,
    .ndo_start_xmit = loopback_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_get_stats64 = loopback_get_stats64,
};

// The loopback link is always up.
u32 always_on(net_device*) { return 1; }

constinit const ethtool_ops loopback_ethtool_ops = {
    .get_link = always_on,
    .get_ts_info = ethtool_op_get_ts_info,
};

// Frames stay in memory, so large unsegmented packets without finished checksums can be passed
// across as they are. NETIF_F_LLTX means that transmit runs without the queue lock, and
// NETIF_F_NETNS_LOCAL keeps the device in its namespace.
constexpr netdev_features_t loopback_features =
    NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED | NETIF_F_LLTX |
    NETIF_F_NETNS_LOCAL | NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6 | NETIF_F_GSO_SCTP |
    NETIF_F_GSO_UDP_L4 | NETIF_F_SCTP_CRC | NETIF_F_RXCSUM | NETIF_F_LOOPBACK;
// The features a user may toggle through ethtool. Scatter-gather and the checksum bits are absent,
// so they stay as set in loopback_features.
constexpr netdev_features_t loopback_hw_features = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID |
                                                   NETIF_F_TSO6 | NETIF_F_GSO_SCTP | NETIF_F_GSO_UDP_L4 |
                                                   NETIF_F_GSO_FRAGLIST;

// The settings the loopback and blackhole devices share.
void gen_lo_setup(net_device* dev, unsigned int mtu, const ethtool_ops* eth_ops, const header_ops* hdr_ops,
                  const net_device_ops* dev_ops, void (*dev_destructor)(net_device* dev))
{
    dev->mtu = mtu;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->type = ARPHRD_LOOPBACK;
    dev->flags = IFF_LOOPBACK;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    // alloc_netdev sets these flags, which let the core drop a frame's route before transmit.
    // Cleared, the route is still there when loopback_xmit calls skb_dst_force.
    dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
    netif_set_tso_max_size(dev, 524280);
    dev->hw_features = loopback_hw_features;
    dev->features = loopback_features;
    dev->ethtool_ops = eth_ops;
    dev->header_ops = hdr_ops;
    dev->netdev_ops = dev_ops;
    dev->needs_free_netdev = true;
    dev->priv_destructor = dev_destructor;
}

}  // namespace

void loopback_setup(net_device* dev)
{
    gen_lo_setup(dev, 65536, &loopback_ethtool_ops, &eth_header_ops, &loopback_ops, loopback_dev_free);
}

namespace {

int loopback_net_init(struct net* net)
{
    int err = -ENOMEM;
    net_device* dev = alloc_netdev(0, "lo", NET_NAME_PREDICTABLE, loopback_setup);
    if (dev) {
        dev_net_set(dev, net);
        err = register_netdev(dev);
        if (err) {
            free_netdev(dev);
        } else {
            // The index is 1 only if "lo" is the first device registered in its namespace, so
            // nothing may be registered there earlier.
            BUG_ON(dev->ifindex != LOOPBACK_IFINDEX);
            net->loopback_dev = dev;
            return 0;
        }
    }
    // The initial namespace cannot do without "lo", so failure there stops the system; for another
    // namespace the error goes back to the caller. err is still -ENOMEM if the allocation failed.
    if (net == &init_net)
        panic("loopback: Failed to register netdevice: %d\n", err);
    return err;
}

}  // namespace

constinit pernet_operations loopback_net_ops = {
    .init = loopback_net_init,
};

// ---- Blackhole --------------------------------------------------------------------

namespace {

// Entries on the blackhole device send nowhere.
int blackhole_neigh_output(neighbour*, sk_buff* skb)
{
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;
}

// Sets the output function as the entry is created, so frames sent through it are dropped there
// without reaching the device's transmit hook.
int blackhole_neigh_construct(net_device*, neighbour* n)
{
    n->output_fn = blackhole_neigh_output;
    return 0;
}

int blackhole_netdev_xmit(sk_buff* skb, net_device*)
{
    // The frame is gone after this, so the function has to report NETDEV_TX_OK; a busy result
    // would make the stack send a freed buffer again.
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    if (net_ratelimit())
        pr_warn("%s(): Dropping skb.\n", "blackhole_netdev_xmit");
    return NETDEV_TX_OK;
}

constinit const net_device_ops blackhole_netdev_ops = {
    .ndo_start_xmit = blackhole_netdev_xmit,
    .ndo_neigh_construct = blackhole_neigh_construct,
};

void blackhole_netdev_setup(net_device* dev)
{
    gen_lo_setup(dev, ETH_MIN_MTU, nullptr, nullptr, &blackhole_netdev_ops, nullptr);
}

int blackhole_netdev_init()
{
    blackhole_netdev = alloc_netdev(0, "blackhole_dev", NET_NAME_UNKNOWN, blackhole_netdev_setup);
    if (!blackhole_netdev)
        return -ENOMEM;
    // dev_activate expects the RTNL lock to be held.
    rtnl_lock();
    dev_init_scheduler(blackhole_netdev);
    dev_activate(blackhole_netdev);
    rtnl_unlock();
    // Opening a device normally sets these flags. This one is never registered or opened, so they
    // are set here for code that tests whether a device is up.
    blackhole_netdev->flags |= IFF_UP | IFF_RUNNING;
    dev_net_set(blackhole_netdev, &init_net);
    return 0;
}

}  // namespace

device_initcall(blackhole_netdev_init);

EXPORT_SYMBOL(dev_lstats_read);
EXPORT_SYMBOL(blackhole_netdev);

}  // namespace orvek
