// The calls the UDPv6 tests answer themselves: output routes on loopback,
// the send at the IPv6 output (the packet kept with its payload length
// written as the local output does and its checksum completed as a device
// would), recorded ICMPv6 errors and the multicast source filter.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/mld.h>

#include "support/hex_frames.h"
#include "udp6_fixture.h"

namespace udp6test {

state& st()
{
    static state s;
    return s;
}

bytes frame(const char* name)
{
    static auto frames = testsupport::load_hex_frames(ORVEK_UDP6_FRAMES);
    auto it = frames.find(name);
    EXPECT_NE(it, frames.end()) << name;
    return it == frames.end() ? bytes{} : bytes(it->second.begin(), it->second.end());
}

namespace {

unsigned int route_mtu(const dst_entry*) { return 1500; }

// One route on loopback for every destination; the test keeps a reference.
rt6_info* test_route()
{
    static dst_ops ops = [] {
        dst_ops o{};
        o.family = 10;
        o.mtu = route_mtu;
        return o;
    }();
    static metrics_block metrics{};
    static rt6_info* rt = [] {
        auto* r = new rt6_info{};
        dst_init(&r->dst, &ops, init_net.loopback_dev, 1, DST_VALID, DST_FLAG_NOCOUNT);
        // The route's hop limit: 64.
        metrics.metrics[RTAX_HOPLIMIT - 1] = 64;
        r->dst.metrics_word = reinterpret_cast<unsigned long>(&metrics);
        return r;
    }();
    return rt;
}

}  // namespace

}  // namespace udp6test

using namespace orvek;
using udp6test::st;

extern "C" dst_entry* __wrap__ZN5orvek22ip6_sk_dst_lookup_flowEPNS_4sockEPNS_6flowi6EPKNS_8in6_addrEb(
    struct sock*, flowi6* fl6, const in6_addr* final_dst, bool)
{
    if (ipv6_addr_any(&fl6->saddr))
        fl6->saddr = udp6test::a6("2001:db8::1");
    st().lookups.push_back(*fl6);
    if (st().lookup_error)
        return static_cast<dst_entry*>(ERR_PTR(st().lookup_error));
    // As the real lookup: routed to the first hop, the flow leaves with the
    // final destination.
    if (final_dst)
        fl6->daddr = *final_dst;
    rt6_info* rt = udp6test::test_route();
    dst_hold(&rt->dst);
    return &rt->dst;
}

extern "C" int __wrap__ZN5orvek12ip6_send_skbEPNS_7sk_buffE(sk_buff* skb)
{
    // The payload length, as the local output writes it.
    unsigned plen = skb->len + unsigned(skb->data - skb_network_header(skb)) - 40;
    ipv6_hdr(skb)->payload_len = cpu_to_be16(u16(plen <= 65535 ? plen : 0));
    // A device completes the sum of one datagram; a GSO packet is cut first.
    if (skb->ip_summed == CHECKSUM_PARTIAL && !skb_is_gso(skb))
        skb_checksum_help(skb);
    udp6test::bytes b(skb->len + unsigned(skb->data - skb_network_header(skb)));
    skb_copy_bits(skb, skb_network_offset(skb), b.data(), int(b.size()));
    st().sent.push_back(b);
    consume_skb(skb);
    return 0;
}

extern "C" void __wrap__ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE(
    sk_buff*, u8 type, u8 code, u32, const in6_addr*, const inet6_skb_parm*)
{
    st().icmp.push_back({type, code});
}

extern "C" bool __wrap__ZN5orvek14inet6_mc_checkEPKNS_4sockEPKNS_8in6_addrES5_(const struct sock*,
                                                                              const in6_addr*, const in6_addr*)
{
    return st().mc_allowed;
}

// Connected sockets look their route up here.
extern "C" dst_entry* __wrap__ZN5orvek19ip6_dst_lookup_flowEPNS_3netEPKNS_4sockEPNS_6flowi6EPKNS_8in6_addrE(
    struct net*, const struct sock* sk, flowi6* fl6, const in6_addr* final_dst)
{
    return __wrap__ZN5orvek22ip6_sk_dst_lookup_flowEPNS_4sockEPNS_6flowi6EPKNS_8in6_addrEb(
        const_cast<struct sock*>(sk), fl6, final_dst, true);
}

// The conversion of ICMPv6 errors to error numbers, as the ICMPv6 layer
// gives it: destination unreachable codes 0-6, Packet Too Big, Time
// Exceeded and Parameter Problem.
extern "C" int __wrap__ZN5orvek18icmpv6_err_convertEhhPi(u8 type, u8 code, int* err)
{
    static const int unreach[] = {ENETUNREACH, EACCES, EHOSTUNREACH, EHOSTUNREACH, ECONNREFUSED, EACCES, EACCES};
    switch (type) {
    case 1:
        *err = code < 7 ? unreach[code] : EPROTO;
        return true;
    case 2:
        *err = EMSGSIZE;
        return false;
    case 4:
        *err = EPROTO;
        return true;
    default:
        *err = EHOSTUNREACH;
        return false;
    }
}

// A ping socket's corked request: what the push would send, recorded.
extern "C" int __wrap__ZN5orvek26icmpv6_push_pending_framesEPNS_4sockEPNS_6flowi6EPNS_8icmp6hdrEi(
    struct sock* sk, flowi6* fl6, icmp6hdr* thdr, int len)
{
    udp6test::pushed_request r{};
    r.fl6 = *fl6;
    r.hdr = *thdr;
    r.len = len;
    r.hop_limit = inet6_sk_part(sk)->cork_state.hop_limit;
    r.has_opt = inet6_sk_part(sk)->cork_state.opt != nullptr;
    st().pushed.push_back(r);
    ip6_flush_pending_frames(sk);
    return 0;
}

// The classification of addresses by their prefixes (type bits only), as
// address configuration gives it.
extern "C" unsigned int __wrap__ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE(const in6_addr* a)
{
    const u8* b = a->s6_addr;
    if (b[0] == 0xff) {
        unsigned t = ADDR_TYPE_MULTICAST;
        switch (b[1] & 0x0f) {
        case 1:
            return t | ADDR_TYPE_LOOPBACK;
        case 2:
            return t | ADDR_TYPE_LINKLOCAL;
        default:
            return t;
        }
    }
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return ADDR_TYPE_LINKLOCAL | ADDR_TYPE_UNICAST;
    if (ipv6_addr_any(a))
        return ADDR_TYPE_ANY;
    if (ipv6_addr_loopback(a))
        return ADDR_TYPE_LOOPBACK | ADDR_TYPE_UNICAST;
    if (ipv6_addr_v4mapped(a))
        return ADDR_TYPE_MAPPED;
    return ADDR_TYPE_UNICAST;
}
