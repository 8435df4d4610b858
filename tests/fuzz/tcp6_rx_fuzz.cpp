// Records of TCP segments into TCP over IPv6 (tcp_v6_rcv) on a host with
// a dual-stack listener on port 80: the checksum set-up, the lookups, the
// listener path with its request and SYN-cookie checks (cookie_v6_check
// for every ACK when cookies are always on), the option parsing of SYNs and
// the replies built without a socket. Each segment arrives from one of
// four sources (global, IPv4-mapped, link-local, loopback) by a local route
// or, with a bit of the record, one that is not for this host. Nothing may
// read outside the segment or keep it; once each input's timers have run
// out, nothing may be left.
//
// Input: a settings byte (bit 0 SYN cookies always, bit 1 checksums taken
// as verified), then records: a control byte (bits 0-1 the source, bit 2
// a route not for this host, bits 3-7 the hop limit / 8), a length byte,
// then that many bytes of TCP segment (header, options, data).
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/dst.h>
#include <orvek/inet.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr u16 LISTEN_PORT = 80;

struct fuzz_input {
    const u8* p;
    size_t n;
};

socket* listener;
in6_addr sources[4];
in6_addr host_addr;

dst_entry* rx_check(dst_entry* dst, u32) { return dst; }
unsigned rx_mtu(const dst_entry*) { return 1500; }
unsigned rx_advmss(const dst_entry*) { return 1440; }

dst_ops rx_route_ops = [] {
    dst_ops o{};
    o.family = AF_INET6;
    o.check = rx_check;
    o.mtu = rx_mtu;
    o.default_advmss = rx_advmss;
    return o;
}();

// The route a segment arrived by: local to this host, or not.
dst_entry* rx_route(bool local)
{
    auto* rt = static_cast<rt6_info*>(dst_alloc(&rx_route_ops, init_net.loopback_dev, 1, DST_OBSOLETE_FORCE_CHK, 0));
    if (!rt)
        return nullptr;
    std::memset(reinterpret_cast<u8*>(rt) + sizeof(dst_entry), 0, sizeof(rt6_info) - sizeof(dst_entry));
    rt->sernum = 1;
    rt->flags = local ? RTF_LOCAL : 0;
    return &rt->dst;
}

in6_addr text6(const char* s)
{
    in6_addr a{};
    if (in6_pton(s, -1, a.s6_addr, -1, nullptr) != 1)
        std::abort();
    return a;
}

void setup(void*)
{
    rx_route_ops.cache = kmem_cache_create("fuzz_rt6", sizeof(rt6_info), 0, 0, nullptr);
    if (!rx_route_ops.cache || !init_net.ipv6.tcp_sk)
        std::abort();
    sources[0] = text6("2001:db8::2");
    sources[1] = text6("::ffff:10.0.0.2");
    sources[2] = text6("fe80::2");
    sources[3] = text6("::1");
    host_addr = text6("2001:db8::1");
    if (sock_create_kern(&init_net, AF_INET6, SOCK_STREAM, IPPROTO_TCP, &listener))
        std::abort();
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = cpu_to_be16(LISTEN_PORT);
    if (kernel_bind(listener, reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6)) || kernel_listen(listener, 8))
        std::abort();
}

void deliver(const u8* seg, size_t len, u8 ctl, bool trusted)
{
    sk_buff* skb = alloc_skb(unsigned(len + sizeof(ipv6hdr)) + 64, GFP_KERNEL);
    if (!skb)
        return;
    skb_reserve(skb, 32);
    auto* hdr = static_cast<ipv6hdr*>(skb_put(skb, sizeof(ipv6hdr)));
    std::memset(hdr, 0, sizeof(*hdr));
    hdr->version_prio = 0x60;
    hdr->payload_len = cpu_to_be16(u16(len));
    hdr->nexthdr = IPPROTO_TCP;
    hdr->hop_limit = u8((ctl >> 3) * 8);
    hdr->saddr = sources[ctl & 3];
    hdr->daddr = (ctl & 3) == 3 ? sources[3] : host_addr;
    std::memcpy(skb_put(skb, unsigned(len)), seg, len);
    net_device* lo = init_net.loopback_dev;
    skb->dev = lo;
    skb->iif = lo->ifindex;
    skb->protocol = cpu_to_be16(0x86DD);
    skb->pkt_type = PACKET_HOST;
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, int(sizeof(ipv6hdr)));
    std::memset(IP6CB(skb), 0, sizeof(inet6_skb_parm));
    IP6CB(skb)->iif = lo->ifindex;
    IP6CB(skb)->nhoff = 6;
    if (trusted)
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    local_bh_disable();
    rcu_read_lock();
    tcp_v6_early_demux(skb);
    if (!skb_dst(skb)) {
        dst_entry* dst = rx_route(!(ctl & 4));
        if (!dst) {
            rcu_read_unlock();
            local_bh_enable();
            kfree_skb(skb);
            return;
        }
        skb_dst_set(skb, dst);
    }
    skb_pull(skb, sizeof(ipv6hdr));
    tcp_v6_rcv(skb);
    rcu_read_unlock();
    local_bh_enable();
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (!in->n)
        return;
    u8 settings = in->p[0];
    in->p++;
    in->n--;
    u8 saved = init_net.ipv4.sysctl_tcp_syncookies;
    if (settings & 1)
        init_net.ipv4.sysctl_tcp_syncookies = 2;
    while (in->n >= 2) {
        u8 ctl = in->p[0];
        size_t len = in->p[1];
        in->p += 2;
        in->n -= 2;
        if (len > in->n)
            len = in->n;
        deliver(in->p, len, ctl, settings & 2);
        in->p += len;
        in->n -= len;
    }
    init_net.ipv4.sysctl_tcp_syncookies = saved;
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
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
