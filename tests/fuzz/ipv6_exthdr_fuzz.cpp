// Random extension-header chains into the IPv6 receive path of a host with
// one Ethernet device whose IPv6 state has segment routing, RPL and IOAM on
// (each can be turned off by the settings byte, for the device or for all
// devices), the host's addresses 2001:db8::1 and 2001:db8::3 as local
// routes, its /64 connected with a permanent neighbour 2001:db8::2, a
// gateway route to 2001:db8:2::/48 through it, forwarding on and a test
// transport of next header 253. Frames go through the device receive core:
// hop-by-hop and destination options, routing headers processed locally
// (hop limits, segments that name the host again), forwarded to their next
// segment or decapsulated and received anew, and the ICMPv6 errors about
// them. Every frame the host sends must be well-formed IPv6; after each
// input time passes and the queues settle (the leak checker and the
// board's free memory). Each frame is also walked, in a copy whose bytes
// after the fixed header sit in a page fragment, by the header walkers,
// which must stay inside the packet.
//
// Input: a settings byte (bit 0 forwarding off, bit 1 segment routing off
// on the device, bit 2 for all devices, bit 3 RPL off on the device, bit 4
// for all, bit 5 IOAM off, bits 6-7 the hop-by-hop option count limit: 8,
// 1, -8, 0), then frames, each a two-byte big-endian length (cut at what is
// left) and the IPv6 packet.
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
#include <orvek/mm.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/page_alloc.h>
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

net_device* wire_dev;
inet6_dev* idevs[2];  // the device's and the loopback's
inet6_ifaddr ifaddrs[2];
ipv6_devconf all_conf;

using namespace ipv6_fuzz_host;

// Device IPv6 state with segment routing, RPL and IOAM on.
inet6_dev* give_idev_all_on(net_device* dev, int mtu)
{
    inet6_dev* idev = give_idev(dev, mtu);
    idev->conf.seg6_enabled = 1;
    idev->conf.rpl_seg_enabled = 1;
    idev->conf.ioam6_enabled = 1;
    return idev;
}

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
        idevs[1] = give_idev_all_on(lo, 65536);
    ip6_route_init_special_entries();
    net_device* dev = alloc_etherdev(0);
    if (!dev)
        std::abort();
    dev->netdev_ops = &fuzz_ops;
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
    eth_hw_addr_set(dev, mac);
    if (register_netdevice(dev) || dev_open(dev, nullptr))
        std::abort();
    wire_dev = dev;
    idevs[0] = give_idev_all_on(dev, 1500);
    add_local(idevs[0], &ifaddrs[0], "2001:db8::1");
    add_local(idevs[0], &ifaddrs[1], "2001:db8::3");
    add_route("2001:db8::", 64, dev, nullptr);
    add_route("2001:db8:2::", 48, dev, "2001:db8::2");
    permanent_neighbour(dev, "2001:db8::2", 2);
    rtnl_unlock();
    if (inet6_add_protocol(&test_proto, 253))
        std::abort();
}

void set_conf(u8 set)
{
    static const int hbh_limits[4] = {8, 1, -8, 0};
    ipv6_devconf* all = init_net.ipv6.devconf_all;
    inet6_dev* idev = __in6_dev_get(wire_dev);
    WRITE_ONCE(all->forwarding, !(set & 1));
    WRITE_ONCE(idev->conf.forwarding, !(set & 1));
    WRITE_ONCE(idev->conf.seg6_enabled, !(set & 2));
    WRITE_ONCE(all->seg6_enabled, !(set & 4));
    WRITE_ONCE(idev->conf.rpl_seg_enabled, !(set & 8));
    WRITE_ONCE(all->rpl_seg_enabled, !(set & 16));
    WRITE_ONCE(idev->conf.ioam6_enabled, u8(!(set & 32)));
    WRITE_ONCE(init_net.ipv6.sysctl_max_hbh_opts_cnt, hbh_limits[set >> 6]);
}

// The walkers over the packet with everything behind the fixed header in a
// page fragment: every header they report was read inside the packet.
void walk(const u8* b, size_t len)
{
    if (len < 40 || len > 4096 + 40)
        return;
    sk_buff* skb = alloc_skb(40 + 64, GFP_ATOMIC);
    if (!skb)
        return;
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, 40), b, 40);
    skb_reset_network_header(skb);
    if (len > 40) {
        page* pg = alloc_page(GFP_ATOMIC);
        if (!pg) {
            kfree_skb(skb);
            return;
        }
        std::memcpy(static_cast<u8*>(page_address(pg)), b + 40, len - 40);
        skb_add_rx_frag(skb, 0, pg, 0, int(len - 40), 4096);
    }
    u8 nh = b[6];
    be16 frag_off;
    int off = ipv6_skip_exthdr(skb, 40, &nh, &frag_off);
    if (off > 0 && ipv6_ext_hdr(nh) && nh != NEXTHDR_FRAGMENT)
        std::abort();
    unsigned offset = 0;
    int flags = IP6_FH_F_SKIP_RH;
    unsigned short fragoff;
    // The upper layer's offset may lie past the end (a header's length
    // said so): only the headers read must have been there.
    ipv6_find_hdr(skb, &offset, -1, &fragoff, &flags);
    offset = 0;
    int r = ipv6_find_hdr(skb, &offset, NEXTHDR_DEST, nullptr, nullptr);
    // A found header's first two bytes were read.
    if (r == NEXTHDR_DEST && offset + 2 > len)
        std::abort();
    kfree_skb(skb);
    // The option search reads the linear part only.
    skb = alloc_skb(unsigned(len) + 64, GFP_ATOMIC);
    if (!skb)
        return;
    std::memcpy(skb_put(skb, unsigned(len)), b, len);
    skb_reset_network_header(skb);
    int t = ipv6_find_tlv(skb, 40, b[len - 1]);
    if (t >= 0 && size_t(t) >= len)
        std::abort();
    kfree_skb(skb);
}

void receive(net_device* dev, const u8* b, size_t len)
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
    skb->pkt_type = PACKET_HOST;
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
    while (end - p >= 2) {
        size_t len = size_t(p[0] << 8 | p[1]);
        p += 2;
        if (len > size_t(end - p))
            len = size_t(end - p);
        walk(p, len);
        receive(wire_dev, p, len);
        p += len;
    }
    // Neighbours and queued packets settle as time passes.
    host_time_advance_ns(31ull * 1000 * 1000 * 1000);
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
