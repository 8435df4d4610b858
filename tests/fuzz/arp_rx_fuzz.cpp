// Random bytes as ARP packets into the ARP receive handler on an Ethernet
// device with an address, a permanent entry and a proxy entry, under
// changing device types and settings. Nothing may read outside the packet
// or keep it; replies leave through a driver that frees them.
//
// Input: a device-type byte (mod 5: Ethernet, IEEE 802, FDDI, AX.25,
// IEEE 1394), a settings byte (bits 0-1 arp_ignore 0/1/2/8, bits 2-3
// arp_accept, bit 4 forwarding with proxy ARP, bit 5 arp_filter, bit 6
// addressed to this host, bit 7 a shared packet), then the ARP packet.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/arp.h>
#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/start.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

net_device* dev;

int drop_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops fuzz_ops = {
    .ndo_start_xmit = drop_xmit,
};

void add_address(be32 local, int prefix)
{
    in_device* in_dev = __in_dev_get_rtnl(dev);
    in_ifaddr* ifa = inet_alloc_ifa();
    if (!in_dev || !ifa)
        std::abort();
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = ifa->ifa_address = local;
    ifa->ifa_prefixlen = u8(prefix);
    ifa->ifa_mask = inet_make_mask(prefix);
    std::strcpy(ifa->ifa_label, dev->name);
    set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    if (inet_insert_ifa(ifa))
        std::abort();
}

void setup(void*)
{
    dev = alloc_etherdev(0);
    if (!dev)
        std::abort();
    dev->netdev_ops = &fuzz_ops;
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    rtnl_lock();
    eth_hw_addr_set(dev, mac);
    if (register_netdevice(dev) || dev_open(dev, nullptr))
        std::abort();
    add_address(in_aton("10.0.0.1"), 24);
    be32 perm = in_aton("10.0.0.2");
    neighbour* n = __neigh_create(&arp_tbl, &perm, dev, true);
    if (IS_ERR(n))
        std::abort();
    const u8 ha[6] = {0x02, 0, 0, 0, 0, 0x02};
    neigh_update(n, ha, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    neigh_release(n);
    be32 proxied = in_aton("10.0.0.3");
    if (!pneigh_lookup(&arp_tbl, &init_net, &proxied, dev, 1))
        std::abort();
    rtnl_unlock();
}

const unsigned short TYPES[] = {ARPHRD_ETHER, ARPHRD_IEEE802, ARPHRD_FDDI, ARPHRD_AX25, ARPHRD_IEEE1394};
const int IGNORES[] = {0, 1, 2, 8};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    u8 type = in->p[0], set = in->p[1];
    const u8* b = in->p + 2;
    size_t len = in->n - 2;
    in_device* in_dev = __in_dev_get_rtnl(dev);
    dev->type = TYPES[type % 5];
    IN_DEV_CONF_SET(in_dev, ARP_IGNORE, IGNORES[set & 3]);
    IN_DEV_CONF_SET(in_dev, ARP_ACCEPT, (set >> 2) & 3);
    IN_DEV_CONF_SET(in_dev, FORWARDING, (set >> 4) & 1);
    IN_DEV_CONF_SET(in_dev, PROXY_ARP, (set >> 4) & 1);
    IN_DEV_CONF_SET(in_dev, ARPFILTER, (set >> 5) & 1);
    sk_buff* skb = alloc_skb(unsigned(len + 64), GFP_ATOMIC);
    if (skb) {
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(len)), b, len);
        skb_reset_network_header(skb);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_ARP);
        skb->pkt_type = (set & 0x40) ? PACKET_HOST : PACKET_BROADCAST;
        sk_buff* extra = nullptr;
        if (set & 0x80) {
            refcount_inc(&skb->users);
            extra = skb;
        }
        local_bh_disable();
        rcu_read_lock();
        arp_rcv(skb, dev, nullptr, dev);
        rcu_read_unlock();
        local_bh_enable();
        if (extra)
            kfree_skb(extra);
    }
    dev->type = ARPHRD_ETHER;
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 1600)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
