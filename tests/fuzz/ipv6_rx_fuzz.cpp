// Sequences of random frames into the IPv6 receive path of a host with two
// Ethernet devices, its addresses 2001:db8::1 (first device) and
// 2001:db8:1::1 (second) as local routes, the connected routes of both
// /64s, a gateway route to 2001:db8:2::/48 through the second device's
// neighbour 2001:db8:1::2, a proxied address 2001:db8:2::5 on the first
// device, forwarding on, a test transport of next header 253 and a
// router-alert raw socket. Frames go through the device receive core, so
// the receive checks, the extension-header walk, local delivery,
// forwarding and its ICMPv6 errors all run on real routes. Every frame the
// host sends must be well-formed IPv6 (version 6, the payload length
// inside the frame, a good ICMPv6 checksum of what the host wrote itself);
// after each input time passes, so that neighbours being resolved give up,
// and the socket's queue is read: nothing may be left (the leak checker
// and the board's free memory).
//
// Input: a settings byte (bit 0 forwarding off, bit 1 proxy ND, bit 2 no
// router-alert socket), then frames, each a head byte (bit 0 the device,
// bits 1-2 the packet type: to the host, broadcast, multicast, another
// host), a two-byte big-endian length (cut at what is left) and the IPv6
// packet.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/host/platform.h>
#include <orvek/inet.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>

#include "fuzz_boot.h"
#include "ipv6_fuzz_host.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

net_device* devs[2];
inet6_dev* idevs[3];  // the two devices' and the loopback's
inet6_ifaddr ifaddrs[2];
socket* ra_sock;
ipv6_devconf all_conf;

using namespace ipv6_fuzz_host;

void add_route(const char* dst, int plen, net_device* dev, const char* gw)
{
    fib6_config cfg{};
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_metric = 1024;
    cfg.fc_dst = addr6(dst);
    cfg.fc_dst_len = plen;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_flags = RTF_UP;
    if (gw) {
        cfg.fc_gateway = addr6(gw);
        cfg.fc_flags |= RTF_GATEWAY;
    }
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_nlinfo.nl_net = &init_net;
    if (ip6_route_add(&cfg, GFP_KERNEL, nullptr))
        std::abort();
}

// An address of the device, for source selection of what the host sends,
// and its local route.
void add_local(inet6_dev* idev, inet6_ifaddr* ifa, const char* text)
{
    in6_addr a = addr6(text);
    ifa->addr = a;
    ifa->prefix_len = 64;
    ifa->valid_lft = ifa->prefered_lft = INFINITY_LIFE_TIME;
    ifa->flags = IFA_F_PERMANENT;
    ifa->idev = idev;
    refcount_set(&ifa->refcnt, 1);
    spin_lock_init(&ifa->lock);
    write_lock_bh(&idev->lock);
    list_add_tail(&ifa->dev_node, &idev->addresses);
    write_unlock_bh(&idev->lock);
    fib6_info* f6i = addrconf_f6i_alloc(&init_net, idev, &a, false, GFP_KERNEL, nullptr);
    // The reference stays with the address, as address configuration keeps it.
    if (IS_ERR_OR_NULL(f6i) || ip6_ins_rt(&init_net, f6i))
        std::abort();
}

void permanent_neighbour(net_device* dev, const char* text, u8 last)
{
    in6_addr a = addr6(text);
    neighbour* n = __neigh_create(&nd_tbl, &a, dev, true);
    if (IS_ERR_OR_NULL(n))
        std::abort();
    const u8 ha[6] = {0x02, 0, 0, 0, 0x10, last};
    neigh_update(n, ha, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    neigh_release(n);
}

void setup(void*)
{
    if (!init_net.ipv6.devconf_all)
        init_net.ipv6.devconf_all = &all_conf;
    init_net.ipv6.devconf_all->hop_limit = 64;
    rtnl_lock();
    net_device* lo = init_net.loopback_dev;
    if (!lo || (!(lo->flags & IFF_UP) && dev_open(lo, nullptr)))
        std::abort();
    if (!__in6_dev_get(lo))
        idevs[2] = give_idev(lo, 65536);
    ip6_route_init_special_entries();
    for (int i = 0; i < 2; i++) {
        net_device* dev = alloc_etherdev(0);
        if (!dev)
            std::abort();
        dev->netdev_ops = &fuzz_ops;
        const u8 mac[6] = {0x02, 0, 0, 0, 0, u8(1 + i)};
        eth_hw_addr_set(dev, mac);
        if (register_netdevice(dev) || dev_open(dev, nullptr))
            std::abort();
        devs[i] = dev;
        idevs[i] = give_idev(dev, i ? 1280 : 1500);
    }
    add_local(idevs[0], &ifaddrs[0], "2001:db8::1");
    add_local(idevs[1], &ifaddrs[1], "2001:db8:1::1");
    add_route("2001:db8::", 64, devs[0], nullptr);
    add_route("2001:db8:1::", 64, devs[1], nullptr);
    add_route("2001:db8:2::", 48, devs[1], "2001:db8:1::2");
    permanent_neighbour(devs[0], "2001:db8::2", 2);
    permanent_neighbour(devs[1], "2001:db8:1::2", 3);
    in6_addr proxied = addr6("2001:db8:2::5");
    if (!pneigh_lookup(&nd_tbl, &init_net, &proxied, devs[0], 1))
        std::abort();
    rtnl_unlock();
    if (inet6_add_protocol(&test_proto, 253))
        std::abort();
    // The router-alert socket is made when the build has raw sockets.
    // (the option belongs to raw sockets of protocol 255).
    if (sock_create_kern(&init_net, AF_INET6, SOCK_RAW, 255, &ra_sock) == 0) {
        lock_sock(ra_sock->sk);
        int err = ip6_ra_control(ra_sock->sk, 0);
        release_sock(ra_sock->sk);
        if (err)
            std::abort();
    }
}

void set_conf(u8 set)
{
    WRITE_ONCE(init_net.ipv6.devconf_all->forwarding, !(set & 1));
    WRITE_ONCE(init_net.ipv6.devconf_all->proxy_ndp, (set >> 1) & 1);
    for (net_device* dev : devs)
        WRITE_ONCE(__in6_dev_get(dev)->conf.forwarding, !(set & 1));
}

const u8 PKT_TYPES[] = {PACKET_HOST, PACKET_BROADCAST, PACKET_MULTICAST, PACKET_OTHERHOST};

void receive(net_device* dev, u8 type, const u8* b, size_t len)
{
    sk_buff* skb = alloc_skb(unsigned(len + ETH_HLEN + 64 + NET_IP_ALIGN), GFP_ATOMIC);
    if (!skb)
        return;
    skb_reserve(skb, 32 + NET_IP_ALIGN + ETH_HLEN);
    std::memcpy(skb_put(skb, unsigned(len)), b, len);
    skb_push(skb, ETH_HLEN);
    skb_reset_mac_header(skb);
    u8* eth = skb->data;
    std::memcpy(eth, dev->dev_addr, 6);
    const u8 src[6] = {0x02, 0, 0, 0, 0x10, 2};
    std::memcpy(eth + 6, src, 6);
    eth[12] = 0x86;
    eth[13] = 0xdd;
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x86DD);
    skb->pkt_type = type;
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    const u8* p = in->p;
    const u8* end = in->p + in->n;
    u8 set = *p++;
    set_conf(set);
    bool ra = ra_sock && !(set & 4);
    if (ra_sock && !ra) {
        lock_sock(ra_sock->sk);
        ip6_ra_control(ra_sock->sk, -1);
        release_sock(ra_sock->sk);
    }
    while (end - p >= 3) {
        u8 head = p[0];
        size_t len = size_t(p[1] << 8 | p[2]);
        p += 3;
        if (len > size_t(end - p))
            len = size_t(end - p);
        receive(devs[head & 1], PKT_TYPES[(head >> 1) & 3], p, len);
        p += len;
    }
    // Neighbours being resolved for the packets' destinations give up and
    // free what they hold (and the entries age out) as time passes.
    host_time_advance_ns(31ull * 1000 * 1000 * 1000);
    fuzz::settle();
    if (ra_sock) {
        skb_queue_purge(&ra_sock->sk->sk_receive_queue);
        if (!ra) {
            lock_sock(ra_sock->sk);
            ip6_ra_control(ra_sock->sk, 0);
            release_sock(ra_sock->sk);
        }
    }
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
    if (size < 1 || size > 8192)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
