// The dummy network device, a loadable module only: an Ethernet-like device
// that never receives and drops every frame handed to it for transmission
// after counting it. Loading registers the link kind "dummy" (so that users
// create and delete such devices by kind) and creates numdummies devices
// named "dummy%d"; unloading deletes every device of the kind in every
// namespace and removes the kind. Each device's state is the device record
// of the core; the module keeps nothing but its parameter.
//
// Locking: load and unload hold pernet_ops_rwsem for writing and then the
// RTNL; the kind callbacks and the device's init, uninit and change-carrier
// operations run under the RTNL held by the core. Transmission is lockless
// ("tx-lockless"): it touches only the running CPU's counter record, whose
// sequence count lets readers see whole 64-bit values.
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/module.h>
#include <orvek/moduleparam.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nlattr.h>
#include <orvek/percpu.h>
#include <orvek/percpu_alloc.h>
#include <orvek/pkt_sched.h>
#include <orvek/random.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/rwsem.h>
#include <orvek/sched/core.h>
#include <orvek/seqlock.h>
#include <orvek/skbuff.h>

namespace orvek {

namespace {

// Read only while loading.
int numdummies = 1;
module_param(numdummies, int, 0);

// One counter record per CPU: 32 bytes aligned to 16, so that a record
// never straddles two cache lines.
constexpr size_t DUMMY_STATS_SIZE = 32;
constexpr size_t DUMMY_STATS_ALIGN = 16;
static_assert(sizeof(pcpu_lstats) <= DUMMY_STATS_SIZE);

// Everything a dummy device can offload, since it sends nothing anywhere:
// scatter-gather, any checksum, high memory, fragment lists, lockless
// transmission and every segmentation the core can do in software.
constexpr netdev_features_t DUMMY_FEATURES = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
                                             NETIF_F_LLTX | NETIF_F_TSO | NETIF_F_TSO_ECN |
                                             NETIF_F_TSO_MANGLEID | NETIF_F_TSO6 | NETIF_F_GSO_ENCAP_ALL |
                                             NETIF_F_GSO_SCTP | NETIF_F_GSO_UDP_L4 | NETIF_F_GSO_FRAGLIST;
static_assert(DUMMY_FEATURES == 0x6'4fdd1069ull);

pcpu_lstats* dummy_stats(const net_device* dev) { return static_cast<pcpu_lstats*>(dev->pcpu_stats); }

}  // namespace

ORVEK_C_BEGIN

int dummy_stats_alloc(net_device* dev)
{
    void* stats = __alloc_percpu_gfp(DUMMY_STATS_SIZE, DUMMY_STATS_ALIGN, GFP_KERNEL);
    if (!stats)
        return -ENOMEM;
    dev->pcpu_stats = stats;
    return 0;
}

void dummy_stats_free(net_device* dev) { free_percpu(dev->pcpu_stats); }

int dummy_transmit_drop(sk_buff* skb, net_device* dev)
{
    pcpu_lstats* st = this_cpu_ptr(dummy_stats(dev));
    write_seqcount_begin(&st->syncp);
    st->bytes += skb->len;
    st->packets += 1;
    write_seqcount_end(&st->syncp);
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return NETDEV_TX_OK;
}

// Present so that the core accepts changes of the address lists (among
// them the multicast add and delete requests) although nothing filters.
void dummy_rx_mode_noop(net_device*) {}

void dummy_stats_fetch(net_device* dev, rtnl_link_stats64* stats)
{
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

int dummy_carrier_set(net_device* dev, bool new_carrier)
{
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

ORVEK_C_END

namespace {

constinit const net_device_ops dummy_device_ops = {
    .ndo_init = dummy_stats_alloc,
    .ndo_uninit = dummy_stats_free,
    .ndo_start_xmit = dummy_transmit_drop,
    .ndo_set_rx_mode = dummy_rx_mode_noop,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_stats_fetch,
    .ndo_change_carrier = dummy_carrier_set,
};

constinit const ethtool_ops dummy_ethtool_table = {
    .get_ts_info = ethtool_op_get_ts_info,
};

}  // namespace

ORVEK_C_BEGIN

void dummy_link_configure(net_device* dev)
{
    ether_setup(dev);
    dev->netdev_ops = &dummy_device_ops;
    dev->ethtool_ops = &dummy_ethtool_table;
    dev->needs_free_netdev = true;
    // Nothing answers on a dummy link, so nothing resolves addresses on it.
    dev->flags &= ~IFF_MULTICAST;
    dev->flags |= IFF_NOARP;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    dev->features |= DUMMY_FEATURES;
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;

    u8 addr[ETH_ALEN];
    get_random_bytes(addr, sizeof addr);
    addr[0] &= 0xfe;  // an individual address
    addr[0] |= 0x02;  // locally administered
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_RANDOM;

    // No bounds: any MTU that is not negative will do.
    dev->min_mtu = 0;
    dev->max_mtu = 0;
}

int dummy_link_check_addr(nlattr* tb[], nlattr*[], netlink_ext_ack*)
{
    const nlattr* addr = tb[IFLA_ADDRESS];
    if (!addr)
        return 0;
    if (int(addr->nla_len) != NLA_HDRLEN + int(ETH_ALEN))
        return -EINVAL;
    if (!is_valid_ether_addr(static_cast<const u8*>(nla_data(addr))))
        return -EADDRNOTAVAIL;
    return 0;
}

ORVEK_C_END

namespace {

// Writable: registration links it into the list of kinds and fills in the
// default delete operation.
constinit rtnl_link_ops dummy_kind_ops = {
    .list = {},
    .kind_name = "dummy",
    .private_size = 0,
    .setup_link_dev = dummy_link_configure,
    .refund_on_exit = false,
    .max_attr = 0,
    .check_attrs = dummy_link_check_addr,
};

// Allocates and registers one device; the caller holds the RTNL.
int dummy_create_one()
{
    net_device* dev = alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_link_configure, 1, 1);
    if (!dev)
        return -ENOMEM;
    dev->rtnl_link_ops = &dummy_kind_ops;
    int err = register_netdevice(dev);
    if (err < 0)
        free_netdev(dev);
    return err;
}

int dummy_module_load()
{
    rwsem_write_guard guard(&pernet_ops_rwsem);
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_kind_ops);
    if (err < 0) {
        rtnl_unlock();
        return err;
    }
    // A failed load leaves neither devices nor the kind behind: removing
    // the kind deletes the devices already made.
    for (int i = 0; i < numdummies && !err; i++) {
        err = dummy_create_one();
        __cond_resched();
    }
    if (err < 0)
        __rtnl_link_unregister(&dummy_kind_ops);
    rtnl_unlock();
    return err;
}

void dummy_module_unload() { rtnl_link_unregister(&dummy_kind_ops); }

}  // namespace

module_init(dummy_module_load)
module_exit(dummy_module_unload)

// The build notes: the link-time optimisation word (0) and the build salt
// (empty).
asm(".section .note.Orvek,\"a\",@note\n.balign 4\n"
    ".long 6, 4, 0x101\n.asciz \"Orvek\"\n.balign 4\n.long 0\n"
    ".long 6, 1, 0x100\n.asciz \"Orvek\"\n.balign 4\n.byte 0\n.balign 4\n.previous");

}  // namespace orvek
