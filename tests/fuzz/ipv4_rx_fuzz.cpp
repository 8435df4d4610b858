// Sequences of random frames into the IPv4 receive path of a host with two
// Ethernet devices (10.0.0.1/24 and 10.1.0.1/24), a gateway route to
// 10.2.0.0/16 through the second device's neighbour, forwarding on, a test
// transport of protocol 253 and a router-alert socket. Frames go through
// the device receive core, so reassembly, options, local delivery,
// forwarding and the ICMP errors all run on real routes. Every frame the
// host sends must be well-formed IPv4 (version, header length, total
// length inside the frame, a good header checksum); once each input's
// fragment queues have expired and the socket's queue is read, nothing may
// be left.
//
// Input: a settings byte (bit 0 forwarding off, bit 1 source routes
// accepted, bit 2 strict reverse-path filter, bit 3 no router-alert
// socket), then frames, each a head byte (bit 0 the device, bits 1-2 the
// packet type: to the host, broadcast, multicast, another host), a
// two-byte big-endian length (cut at what is left) and the IPv4 packet.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/arp.h>
#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/host/platform.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/neighbour.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/start.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

net_device* devs[2];
socket* ra_sock;

u16 fold(const u8* p, size_t n)
{
    u32 s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += u32(p[i] << 8 | p[i + 1]);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return u16(s);
}

// What leaves: IPv4 frames are checked, everything is freed.
int check_xmit(sk_buff* skb, net_device*)
{
    std::vector<u8> b(skb->len);
    if (skb_copy_bits(skb, 0, b.data(), int(b.size())))
        std::abort();
    if (b.size() >= ETH_HLEN && b[12] == 0x08 && b[13] == 0x00) {
        const u8* ip = b.data() + ETH_HLEN;
        size_t len = b.size() - ETH_HLEN;
        if (len < 20 || (ip[0] >> 4) != 4)
            std::abort();
        size_t ihl = size_t(ip[0] & 15) * 4;
        size_t tot = size_t(ip[2] << 8 | ip[3]);
        if (ihl < 20 || ihl > len || tot < ihl || tot > len)
            std::abort();
        if (fold(ip, ihl) != 0xffff)
            std::abort();
    }
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops fuzz_ops = {
    .ndo_start_xmit = check_xmit,
};

int test_rcv(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

const net_protocol test_proto = {
    .handler = test_rcv,
};

void add_address(net_device* dev, be32 local, int prefix)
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

void permanent_neighbour(net_device* dev, const char* addr, u8 last)
{
    be32 key = in_aton(addr);
    neighbour* n = __neigh_create(&arp_tbl, &key, dev, true);
    if (IS_ERR(n))
        std::abort();
    const u8 ha[6] = {0x02, 0, 0, 0, 0x10, last};
    neigh_update(n, ha, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    neigh_release(n);
}

void setup(void*)
{
    // Time passes for the reassembly timers: jiffies tick.
    rtnl_lock();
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
    }
    add_address(devs[0], in_aton("10.0.0.1"), 24);
    add_address(devs[1], in_aton("10.1.0.1"), 24);
    permanent_neighbour(devs[0], "10.0.0.2", 2);
    permanent_neighbour(devs[1], "10.1.0.2", 3);
    rtnl_unlock();
    rtentry gw{};
    gw.rt_dst.family = AF_INET;
    gw.rt_dst.addr = u32(in_aton("10.2.0.0"));
    gw.rt_genmask.family = AF_INET;
    gw.rt_genmask.addr = u32(inet_make_mask(16));
    gw.rt_gateway.family = AF_INET;
    gw.rt_gateway.addr = u32(in_aton("10.1.0.2"));
    gw.rt_flags = RTF_UP | RTF_GATEWAY;
    if (ip_rt_ioctl(&init_net, SIOCADDRT, &gw))
        std::abort();
    if (inet_add_protocol(&test_proto, 253))
        std::abort();
    // The router-alert socket is made when the build has raw sockets.
    if (sock_create_kern(&init_net, AF_INET, SOCK_RAW, 253, &ra_sock) == 0) {
        lock_sock(ra_sock->sk);
        int err = ip_ra_control(ra_sock->sk, 1, nullptr);
        release_sock(ra_sock->sk);
        if (err) {
            sock_release(ra_sock);
            ra_sock = nullptr;
        }
    }
}

void set_conf(u8 set)
{
    for (net_device* dev : devs) {
        in_device* in_dev = __in_dev_get_rtnl(dev);
        IN_DEV_CONF_SET(in_dev, FORWARDING, !(set & 1));
        IN_DEV_CONF_SET(in_dev, ACCEPT_SOURCE_ROUTE, (set >> 1) & 1);
        IN_DEV_CONF_SET(in_dev, RP_FILTER, (set >> 2) & 1);
    }
    IPV4_DEVCONF_ALL(&init_net, FORWARDING) = !(set & 1);
}

const u8 PKT_TYPES[] = {PACKET_HOST, PACKET_BROADCAST, PACKET_MULTICAST, PACKET_OTHERHOST};

void receive(net_device* dev, u8 type, const u8* b, size_t len)
{
    sk_buff* skb = alloc_skb(unsigned(len + ETH_HLEN + 64 + NET_IP_ALIGN), GFP_ATOMIC);
    if (!skb)
        return;
    // As a driver does: the IPv4 header on a 4-byte boundary.
    skb_reserve(skb, 32 + NET_IP_ALIGN + ETH_HLEN);
    std::memcpy(skb_put(skb, unsigned(len)), b, len);
    skb_push(skb, ETH_HLEN);
    skb_reset_mac_header(skb);
    u8* eth = skb->data;
    std::memcpy(eth, dev->dev_addr, 6);
    const u8 src[6] = {0x02, 0, 0, 0, 0x10, 2};
    std::memcpy(eth + 6, src, 6);
    eth[12] = 0x08;
    eth[13] = 0x00;
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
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
    rtnl_lock();
    set_conf(set);
    rtnl_unlock();
    bool ra = ra_sock && !(set & 8);
    if (ra_sock && !ra) {
        lock_sock(ra_sock->sk);
        ip_ra_control(ra_sock->sk, 0, nullptr);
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
    // Queues of fragments that never completed expire (30 s), and what the
    // socket received is read.
    host_time_advance_ns(31ull * 1000 * 1000 * 1000);
    fuzz::settle();
    if (ra_sock) {
        skb_queue_purge(&ra_sock->sk->sk_receive_queue);
        if (!ra) {
            lock_sock(ra_sock->sk);
            ip_ra_control(ra_sock->sk, 1, nullptr);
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
