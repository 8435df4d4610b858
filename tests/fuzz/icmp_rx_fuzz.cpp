// Bytes as ICMP messages received on a device with an address, through the
// IPv4 layer into icmp_rcv, with a raw ICMP socket (one with a type
// filter), a ping socket that has sent an echo request, and UDP sockets
// (one connected and asking for errors, their extension structures too)
// open: echo requests and replies, errors quoting UDP, ping and other
// datagrams, timestamps, extended echo requests with their probe objects
// and extensions. Every socket is read empty after each message, its error
// queue too. Nothing may read outside the message, keep it or leak its
// memory.
//
// Input: a flags byte (bit 0: sent to the subnet broadcast address, bit 1:
// to a group, bit 2: keep the ICMP checksum as given, else it is made
// right; then the namespace's settings, zero the defaults: bit 3: extended
// echo answered, bit 4: echoes to a broadcast answered, bits 5-6:
// ip_no_pmtu_disc, bit 7: errors about broadcasts refused), then the ICMP
// message.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/icmp.h>
#include <orvek/igmp.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/raw.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>
#include <orvek/start.h>
#include <orvek/udp.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

net_device* dev;
constexpr int NSOCKS = 5;
socket* socks[NSOCKS];

int drop_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops fuzz_ops = {
    .ndo_start_xmit = drop_xmit,
};

sockaddr_in sin_of(const char* a, unsigned p)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = cpu_to_be16(u16(p));
    s.sin_addr.s_addr = in_aton(a);
    return s;
}

void set_int(socket* s, int level, int name, int v)
{
    (void)do_sock_setsockopt(s, false, level, name, KERNEL_SOCKPTR(&v), sizeof(v));
}

void setup_device()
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
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        std::abort();
    in_ifaddr* ifa = inet_alloc_ifa();
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = ifa->ifa_address = in_aton("10.0.0.1");
    ifa->ifa_prefixlen = 24;
    ifa->ifa_mask = inet_make_mask(24);
    ifa->ifa_broadcast = in_aton("10.0.0.255");
    std::memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    if (inet_insert_ifa(ifa))
        std::abort();
    rtnl_unlock();
}

void setup(void*)
{
    setup_device();
    // Ping sockets for the group of the running task.
    init_net.ipv4.ping_group_range[0] = 0;
    init_net.ipv4.ping_group_range[1] = 0;
    struct kind {
        int type, protocol;
    };
    const kind kinds[NSOCKS] = {{SOCK_RAW, IPPROTO_ICMP},
                                {SOCK_RAW, IPPROTO_ICMP},
                                {SOCK_DGRAM, IPPROTO_ICMP},
                                {SOCK_DGRAM, IPPROTO_UDP},
                                {SOCK_DGRAM, IPPROTO_UDP}};
    for (int i = 0; i < NSOCKS; i++)
        if (sock_create_kern(&init_net, AF_INET, kinds[i].type, kinds[i].protocol, &socks[i]))
            std::abort();
    // The second raw socket sees only echo replies and errors.
    u32 filter = ~((1u << 0) | (1u << 3) | (1u << 11));
    (void)do_sock_setsockopt(socks[1], false, SOL_RAW, ICMP_FILTER, KERNEL_SOCKPTR(&filter), sizeof(filter));
    set_int(socks[0], IPPROTO_IP, IP_RECVERR, 1);
    // The ping socket, its identifier 4242, asking for errors; it sends one
    // echo request so that replies and errors can find it.
    sockaddr_in ping_local = sin_of("10.0.0.1", 4242), peer = sin_of("10.0.0.2", 0);
    (void)kernel_bind(socks[2], reinterpret_cast<sockaddr*>(&ping_local), sizeof(ping_local));
    set_int(socks[2], IPPROTO_IP, IP_RECVERR, 1);
    u8 echo[8] = {8, 0, 0, 0, 0, 0, 0, 1};
    msghdr m{};
    m.msg_name = &peer;
    m.msg_namelen = sizeof(peer);
    kvec v = {echo, sizeof(echo)};
    (void)kernel_sendmsg(socks[2], &m, &v, 1, sizeof(echo));
    // UDP: one connected to 10.0.0.2:4000 from port 5000 asking for errors,
    // one bound to any address on port 5001.
    sockaddr_in local = sin_of("10.0.0.1", 5000), udp_peer = sin_of("10.0.0.2", 4000), any = sin_of("0.0.0.0", 5001);
    (void)kernel_bind(socks[3], reinterpret_cast<sockaddr*>(&local), sizeof(local));
    (void)kernel_connect(socks[3], reinterpret_cast<sockaddr*>(&udp_peer), sizeof(udp_peer), 0);
    set_int(socks[3], IPPROTO_IP, IP_RECVERR, 1);
    // Its errors are queued with the extension structure behind the
    // quoted datagram parsed.
    set_int(socks[3], IPPROTO_IP, IP_RECVERR_RFC4884, 1);
    (void)kernel_bind(socks[4], reinterpret_cast<sockaddr*>(&any), sizeof(any));
    mc_request r{in_aton("239.1.1.1"), be32{}, dev->ifindex};
    (void)do_sock_setsockopt(socks[4], false, IPPROTO_IP, IP_ADD_MEMBERSHIP, KERNEL_SOCKPTR(&r), sizeof(r));
}

void drain(socket* s)
{
    char buf[256];
    for (int i = 0; i < 64; i++) {
        msghdr m{};
        kvec v = {buf, (i & 1) ? sizeof(buf) : 9};
        int r = kernel_recvmsg(s, &m, &v, 1, v.iov_len, MSG_DONTWAIT | ((i & 3) == 2 ? MSG_PEEK : 0));
        if (r == -EAGAIN)
            break;
    }
    for (int i = 0; i < 8; i++) {
        msghdr m{};
        kvec v = {buf, sizeof(buf)};
        if (kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT | MSG_ERRQUEUE) < 0)
            break;
    }
}

unsigned fold(unsigned long s)
{
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return unsigned(s);
}
unsigned long sum16(const u8* p, size_t n)
{
    unsigned long s = 0;
    for (size_t i = 0; i < n; i += 2)
        s += unsigned(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
    return s;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    u8 flags = in->p[0];
    const u8* msg = in->p + 1;
    size_t len = in->n - 1;
    init_net.ipv4.sysctl_icmp_echo_enable_probe = (flags >> 3) & 1;
    init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = !((flags >> 4) & 1);
    init_net.ipv4.sysctl_ip_no_pmtu_disc = (flags >> 5) & 3;
    init_net.ipv4.sysctl_icmp_ignore_bogus_error_responses = !((flags >> 7) & 1);
    std::vector<u8> pkt(20 + len);
    pkt[0] = 0x45;
    pkt[2] = u8(pkt.size() >> 8);
    pkt[3] = u8(pkt.size());
    pkt[8] = 64;
    pkt[9] = 1;
    const u8 src[4] = {10, 0, 0, 2};
    const u8 host[4] = {10, 0, 0, 1}, bcast[4] = {10, 0, 0, 255}, group[4] = {239, 1, 1, 1};
    std::memcpy(&pkt[12], src, 4);
    std::memcpy(&pkt[16], (flags & 1) ? bcast : (flags & 2) ? group : host, 4);
    unsigned c = ~fold(sum16(pkt.data(), 20)) & 0xffff;
    pkt[10] = u8(c >> 8);
    pkt[11] = u8(c);
    std::memcpy(&pkt[20], msg, len);
    if (!(flags & 4) && len >= 4) {
        pkt[22] = pkt[23] = 0;
        unsigned ic = ~fold(sum16(&pkt[20], len)) & 0xffff;
        pkt[22] = u8(ic >> 8);
        pkt[23] = u8(ic);
    }
    sk_buff* skb = alloc_skb(unsigned(pkt.size() + 64), GFP_ATOMIC);
    if (skb) {
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb->pkt_type = (flags & 1) ? PACKET_BROADCAST : (flags & 2) ? PACKET_MULTICAST : PACKET_HOST;
        skb_reset_network_header(skb);
        skb_reset_mac_header(skb);
        local_bh_disable();
        rcu_read_lock();
        (void)netif_receive_skb(skb);
        rcu_read_unlock();
        local_bh_enable();
    }
    for (socket* s : socks)
        drain(s);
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
    if (size < 1 || size > 1480)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
