// Random bytes as neighbour-discovery messages (solicitations,
// advertisements, router messages and redirects with their options and
// redirected headers) into ICMPv6 receive on an Ethernet device with IPv6
// state and a proxy entry, under changing ND settings. Nothing may read
// outside the packet or keep it; what the host sends leaves through a
// driver that frees it.
//
// Input: a settings byte (bit 0 forwarding with proxy ND, bits 1-2
// accept_ra, bit 3 drop_unsolicited_na, bits 4-5 accept_untracked_na, bits
// 6-7 the link-layer packet type: host, multicast, other host, host), a
// type byte (mod 5: types 133 to 137), then the IPv6 header and the ICMPv6
// message, whose type byte is replaced. The checksum is taken as verified.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/icmpv6.h>
#include <orvek/inet_sock.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6_sock.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/transp_v6.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

net_device* dev;
inet6_dev* idev;
in6_addr proxied;

int drop_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops fuzz_ops = {
    .ndo_start_xmit = drop_xmit,
};

void add_proxy()
{
    rtnl_lock();
    if (!pneigh_lookup(&nd_tbl, &init_net, &proxied, dev, 1))
        std::abort();
    rtnl_unlock();
}

void setup(void*)
{
    // Boot started ICMPv6 and neighbour discovery with the route set-up their host routes use.
    if (!init_net.ipv6.nd_control_socket || !init_net.ipv6.ip6_dst_ops)
        std::abort();
    init_net.ipv6.sysctl_icmpv6_echo_ignore_all = 1;

    dev = alloc_etherdev(0);
    if (!dev)
        std::abort();
    dev->netdev_ops = &fuzz_ops;
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x0a};
    rtnl_lock();
    eth_hw_addr_set(dev, mac);
    if (register_netdevice(dev) || dev_open(dev, nullptr))
        std::abort();
    rtnl_unlock();
    idev = static_cast<inet6_dev*>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    if (!idev)
        std::abort();
    idev->dev = dev;
    refcount_set(&idev->refcnt, 1);
    rwlock_init(&idev->lock);
    INIT_LIST_HEAD(&idev->addresses);
    idev->conf.hop_limit = 64;
    idev->conf.mtu = 1500;
    idev->conf.accept_ra_defrtr = 1;
    idev->conf.accept_ra_pinfo = 1;
    idev->conf.accept_ra_mtu = 1;
    idev->conf.accept_ra_min_hop_limit = 1;
    idev->nd_params = neigh_parms_alloc(dev, &nd_tbl);
    if (!idev->nd_params)
        std::abort();
    // The device's MLD state: proxy entries join and leave groups.
    ipv6_mc_init_dev(idev);
    WRITE_ONCE(dev->ip6_ptr, idev);
    in6_pton("2001:db8::77", -1, proxied.s6_addr, -1, nullptr);
    add_proxy();
}

const u8 PKT_TYPES[4] = {PACKET_HOST, PACKET_MULTICAST, PACKET_OTHERHOST, PACKET_HOST};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    u8 set = in->p[0], type = in->p[1];
    const u8* b = in->p + 2;
    size_t len = in->n - 2;
    idev->conf.forwarding = set & 1;
    idev->conf.proxy_ndp = set & 1;
    idev->conf.accept_ra = (set >> 1) & 3;
    idev->conf.drop_unsolicited_na = (set >> 3) & 1;
    idev->conf.accept_untracked_na = (set >> 4) & 3;
    sk_buff* skb = alloc_skb(unsigned(len + 64), GFP_ATOMIC);
    if (skb) {
        skb_reserve(skb, 32);
        u8* p = static_cast<u8*>(skb_put(skb, unsigned(len)));
        std::memcpy(p, b, len);
        p[40] = u8(133 + type % 5);
        skb_reset_mac_header(skb);
        skb_reset_network_header(skb);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(0x86DD);
        skb->pkt_type = PKT_TYPES[set >> 6];
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        IP6CB(skb)->iif = dev->ifindex;
        skb_pull(skb, 40);
        skb_reset_transport_header(skb);
        local_bh_disable();
        rcu_read_lock();
        icmpv6_rcv(skb);
        rcu_read_unlock();
        local_bh_enable();
    }
    // Nothing learned outlives the input: the routes advertisements and
    // redirects left (default routers, prefixes, route information,
    // exceptions), the entries and the delayed proxy answers go, the proxy
    // entry comes back. Routes of infinite lifetime would otherwise pile up
    // over a run, as they would on a host that heard every advertisement.
    rtnl_lock();
    rt6_disable_ip(dev, NETDEV_DOWN);
    rtnl_unlock();
    add_proxy();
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
    if (size < 2 + 40 + 8 || size > 1600)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
