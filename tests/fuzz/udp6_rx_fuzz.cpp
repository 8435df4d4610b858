// Random bytes as IPv6 packets into the UDP and UDP-Lite receive entries
// (as the IPv6 input hands them: the network header at the start, the data
// at the transport header) and as ICMPv6 errors quoting a datagram into
// their error handlers, with sockets bound on port 5000: one on ::, one
// taking zero checksums, one asking for errors and extended receive
// information, a UDP-Lite one requiring coverage 20, one with a
// UDP-encapsulation hook, and one in a reuse-port group. Each socket is
// then read empty, so that every checksum is verified and every byte of
// receive memory returned. Nothing may read outside the packet, keep it or
// leak its memory.
//
// Input: a flags byte (bit 0: UDP-Lite, bit 1: the rest is an ICMPv6
// error for the error handler, bits 2-3: what the encapsulation hook
// answers: consumed, deliver normally, resubmit as 59), then the bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/net.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>
#include <orvek/start.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

constexpr int NSOCKS = 7;
socket* socks[NSOCKS];
int encap_answer;

int encap_rcv(struct sock*, sk_buff* skb)
{
    if (encap_answer == 0) {
        kfree_skb(skb);
        return 0;
    }
    return encap_answer == 1 ? 1 : -59;
}

void set_int(socket* s, int level, int name, int v)
{
    (void)do_sock_setsockopt(s, false, level, name, KERNEL_SOCKPTR(&v), sizeof(v));
}

void setup(void*)
{
    const int protos[NSOCKS] = {IPPROTO_UDP, IPPROTO_UDP, IPPROTO_UDP, IPPROTO_UDPLITE,
                                IPPROTO_UDP, IPPROTO_UDP, IPPROTO_UDP};
    for (int i = 0; i < NSOCKS; i++) {
        if (sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, protos[i], &socks[i]))
            std::abort();
        set_int(socks[i], SOL_SOCKET, SO_REUSEADDR, 1);
    }
    set_int(socks[1], SOL_UDP, UDP_NO_CHECK6_RX, 1);
    set_int(socks[2], SOL_IPV6, IPV6_RECVERR, 1);
    set_int(socks[2], SOL_IPV6, IPV6_RECVPKTINFO, 1);
    set_int(socks[2], SOL_IPV6, IPV6_RECVHOPLIMIT, 1);
    set_int(socks[2], SOL_IPV6, IPV6_RECVRTHDR, 1);
    set_int(socks[2], SOL_IPV6, IPV6_RECVDSTOPTS, 1);
    set_int(socks[2], SOL_IPV6, IPV6_RECVORIGDSTADDR, 1);
    set_int(socks[3], SOL_UDPLITE, UDPLITE_RECV_CSCOV, 20);
    set_int(socks[5], SOL_SOCKET, SO_REUSEPORT, 1);
    set_int(socks[6], SOL_SOCKET, SO_REUSEPORT, 1);
    for (socket* s : socks) {
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = cpu_to_be16(5000);
        (void)kernel_bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any));
    }
    udp_sock* up = udp_sk(socks[4]->sk);
    WRITE_ONCE(up->encap_type, u8(UDP_ENCAP_L2TPINUDP));
    WRITE_ONCE(up->encap_rcv, encap_rcv);
    udpv6_encap_enable();
}

void drain(socket* s)
{
    char buf[128];
    char ctl[256];
    for (int i = 0; i < 64; i++) {
        msghdr m{};
        sockaddr_in6 from{};
        m.msg_name = &from;
        m.msg_control = ctl;
        m.msg_controllen = (i & 1) ? sizeof(ctl) : 16;
        kvec v = {buf, (i & 1) ? sizeof(buf) : 7};
        int r = kernel_recvmsg(s, &m, &v, 1, v.iov_len, MSG_DONTWAIT | ((i & 3) == 2 ? MSG_PEEK : 0));
        if (r == -EAGAIN)
            break;
    }
    for (int i = 0; i < 8; i++) {
        msghdr m{};
        m.msg_control = ctl;
        m.msg_controllen = sizeof(ctl);
        kvec v = {buf, sizeof(buf)};
        if (kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT | MSG_ERRQUEUE) == -EAGAIN)
            break;
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    u8 flags = in->p[0];
    const u8* b = in->p + 1;
    size_t len = in->n - 1;
    encap_answer = (flags >> 2) % 3;
    bool lite = flags & 1;
    net_device* lo = init_net.loopback_dev;
    sk_buff* skb = alloc_skb(unsigned(len + 64), GFP_ATOMIC);
    if (skb) {
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(len)), b, len);
        skb->dev = lo;
        skb->protocol = cpu_to_be16(0x86DD);
        skb->pkt_type = PACKET_HOST;
        IP6CB(skb)->iif = lo->ifindex;
        skb_reset_network_header(skb);
        local_bh_disable();
        rcu_read_lock();
        if (flags & 2) {
            // An ICMPv6 header, then the quoted IPv6 header and the 8 bytes
            // of its transport header, as the ICMPv6 input checks.
            skb_reset_transport_header(skb);
            if (len >= 8 + 40 + 8 && pskb_pull(skb, 8)) {
                inet6_skb_parm opt{};
                u8 type = skb_transport_header(skb)[0], code = skb_transport_header(skb)[1];
                if (lite)
                    (void)udplitev6_err(skb, &opt, type, code, 40, cpu_to_be32(1280));
                else
                    (void)udpv6_err(skb, &opt, type, code, 40, cpu_to_be32(1280));
            }
            kfree_skb(skb);
        } else if (len >= 40 && pskb_pull(skb, 40)) {
            skb_reset_transport_header(skb);
            int ret = lite ? udplitev6_rcv(skb) : udpv6_rcv(skb);
            // A next header to resubmit to: the packet is still the caller's.
            if (ret > 0)
                kfree_skb(skb);
        } else {
            kfree_skb(skb);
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
