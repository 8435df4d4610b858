// Random bytes as IPv4 packets received on a device with an address, into
// UDP through the IPv4 layer, with UDP sockets bound there (one connected,
// one asking for ICMP errors, one UDP-Lite, one a member of a group), and
// as ICMP errors quoting a datagram, into UDP's error handler. Each socket
// is then read empty, so that every checksum is verified and every byte of
// receive memory returned. Nothing may read outside the packet, keep it or
// leak its memory.
//
// Input: a flags byte (bit 0: received as broadcast, bit 1: as multicast,
// bit 2: the rest is an ICMP error message for the error handler, else an
// IPv4 packet for the device), then the bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/igmp.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/net.h>
#include <orvek/netdevice.h>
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
socket* socks[5];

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

    const int protos[5] = {IPPROTO_UDP, IPPROTO_UDP, IPPROTO_UDP, IPPROTO_UDPLITE, IPPROTO_UDP};
    for (int i = 0; i < 5; i++) {
        if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, protos[i], &socks[i]))
            std::abort();
        set_int(socks[i], SOL_SOCKET, SO_REUSEADDR, 1);
    }
    // Any address, the device's address connected to 10.0.0.2:4000, one
    // asking for errors, UDP-Lite, and a group member: all on port 5000.
    sockaddr_in any = sin_of("0.0.0.0", 5000), local = sin_of("10.0.0.1", 5000), peer = sin_of("10.0.0.2", 4000);
    (void)kernel_bind(socks[0], reinterpret_cast<sockaddr*>(&any), sizeof(any));
    (void)kernel_bind(socks[1], reinterpret_cast<sockaddr*>(&local), sizeof(local));
    (void)kernel_connect(socks[1], reinterpret_cast<sockaddr*>(&peer), sizeof(peer), 0);
    (void)kernel_bind(socks[2], reinterpret_cast<sockaddr*>(&local), sizeof(local));
    set_int(socks[2], IPPROTO_IP, IP_RECVERR, 1);
    (void)kernel_bind(socks[3], reinterpret_cast<sockaddr*>(&any), sizeof(any));
    set_int(socks[3], SOL_UDPLITE, UDPLITE_RECV_CSCOV, 20);
    (void)kernel_bind(socks[4], reinterpret_cast<sockaddr*>(&any), sizeof(any));
    mc_request r{in_aton("239.1.1.1"), be32{}, dev->ifindex};
    (void)do_sock_setsockopt(socks[4], false, IPPROTO_IP, IP_ADD_MEMBERSHIP, KERNEL_SOCKPTR(&r), sizeof(r));
}

void drain(socket* s)
{
    char buf[128];
    for (int i = 0; i < 64; i++) {
        msghdr m{};
        kvec v = {buf, (i & 1) ? sizeof(buf) : 7};
        int r = kernel_recvmsg(s, &m, &v, 1, v.iov_len, MSG_DONTWAIT | ((i & 3) == 2 ? MSG_PEEK : 0));
        if (r < 0 && r != -EAGAIN)
            continue;  // a reported error is cleared by the read
        if (r == -EAGAIN)
            break;
    }
    msghdr m{};
    kvec v = {buf, sizeof(buf)};
    (void)kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT | MSG_ERRQUEUE);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    u8 flags = in->p[0];
    const u8* b = in->p + 1;
    size_t len = in->n - 1;
    sk_buff* skb = alloc_skb(unsigned(len + 64), GFP_ATOMIC);
    if (skb) {
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(len)), b, len);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        skb->pkt_type = (flags & 1) ? PACKET_BROADCAST : (flags & 2) ? PACKET_MULTICAST : PACKET_HOST;
        local_bh_disable();
        rcu_read_lock();
        if (flags & 4) {
            // An ICMP header, then the quoted IPv4 header and at least the
            // 8 bytes behind it, as the ICMP layer checks before calling.
            skb_reset_transport_header(skb);
            bool ok = len >= 8 + 20 && pskb_pull(skb, 8);
            if (ok) {
                unsigned ihl = (skb->data[0] & 0x0f) * 4u;
                ok = ihl >= 20 && skb->len >= ihl + 8;
            }
            if (ok) {
                skb_reset_network_header(skb);
                (void)udp_err(skb, 1200);
            }
            kfree_skb(skb);
        } else {
            skb_reset_network_header(skb);
            skb_reset_mac_header(skb);
            (void)netif_receive_skb(skb);
        }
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
    if (size < 2 || size > 1600)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
