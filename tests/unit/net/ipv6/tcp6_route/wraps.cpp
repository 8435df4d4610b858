// The tests' routes and the wrapped IPv6 services: the address
// classification by prefix, the routing-header step, route lookups that
// record their flows and hand out the tests' routes, and a transmit that
// records what it was given and frees the packet.
#include <orvek/err.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "route_support.h"
#include "support/ipv6_addr_type.h"

namespace tcp6route {

// The number each new route is stamped with; raising it makes the routes handed out before fail
// test_check.
int valid_sernum = 1;
std::vector<u32> pmtu_updates;
wrapped w;

namespace {

dst_entry* test_check(dst_entry* dst, u32 cookie)
{
    // Both must match: after a rise from 1 to 2, a route stamped 1 fails, and so does a cookie of
    // 1 with a newer route.
    return dst_rt6_info(dst)->sernum == valid_sernum && cookie == u32(valid_sernum) ? dst : nullptr;
}

void test_update_pmtu(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu, bool confirm)
{
    EXPECT_TRUE(confirm);
    EXPECT_EQ(skb, nullptr);
    pmtu_updates.push_back(mtu);
    valid_sernum++;  // the update replaces the route
}

unsigned test_mtu(const dst_entry*) { return 1280; }

dst_ops test_route_ops = [] {
    dst_ops o{};
    o.family = AF_INET6;
    o.check = test_check;
    o.mtu = test_mtu;
    o.update_pmtu = test_update_pmtu;
    return o;
}();

}  // namespace

dst_entry* new_route(u32 flags)
{
    if (!test_route_ops.cache)
        test_route_ops.cache = kmem_cache_create("test_rt6", sizeof(rt6_info), 0, 0, nullptr);
    // The forced-check state keeps a cached route from being reused without a call to test_check.
    // The one reference goes to the caller.
    auto* rt = static_cast<rt6_info*>(dst_alloc(&test_route_ops, init_net.loopback_dev, 1, DST_OBSOLETE_FORCE_CHK, 0));
    EXPECT_NE(rt, nullptr);
    // Only the part behind the dst_entry is cleared, since dst_alloc has filled that in; this
    // relies on dst being the first member.
    std::memset(reinterpret_cast<u8*>(rt) + sizeof(dst_entry), 0, sizeof(rt6_info) - sizeof(dst_entry));
    rt->sernum = valid_sernum;
    rt->flags = flags;
    return &rt->dst;
}

}  // namespace tcp6route

using namespace tcp6route;

// The linker's wrap option redirects calls by mangled name, so these names must change with the
// wrapped functions' signatures.
extern "C" unsigned int __wrap__ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE(const in6_addr* a)
{
    return testsupport::ipv6_addr_type_by_prefix(a);
}

extern "C" in6_addr* __wrap__ZN5orvek14fl6_update_dstEPNS_6flowi6EPKNS_14ipv6_txoptionsEPNS_8in6_addrE(
    flowi6* fl6, const ipv6_txoptions* opt, in6_addr* orig)
{
    if (!w.routing_header)
        return nullptr;
    *orig = fl6->daddr;
    fl6->daddr = w.first_hop;
    return orig;
}

extern "C" dst_entry* __wrap__ZN5orvek19ip6_dst_lookup_flowEPNS_3netEPKNS_4sockEPNS_6flowi6EPKNS_8in6_addrE(
    net* n, const sock* sk, flowi6* fl6, const in6_addr* final_dst)
{
    // Recorded before the error check, so failed lookups count too; the flow is copied because the
    // caller may change it afterwards.
    w.lookups.push_back({*fl6, final_dst != nullptr, final_dst ? *final_dst : in6_addr{}, sk});
    if (w.lookup_error)
        return ERR_PTR<dst_entry>(w.lookup_error);
    return new_route();
}

extern "C" int __wrap__ZN5orvek8ip6_xmitEPKNS_4sockEPNS_7sk_buffEPNS_6flowi6EjPNS_14ipv6_txoptionsEij(
    const sock* sk, sk_buff* skb, flowi6* fl6, u32 mark, ipv6_txoptions* opt, int tclass, u32 priority)
{
    xmit_seen x{*fl6, fl6->daddr, mark, priority, tclass, skb_dst(skb), sk, {}, skb->hash, bool(skb->l4_hash)};
    if (skb->len) {
        x.segment.resize(skb->len);
        EXPECT_EQ(skb_copy_bits(skb, 0, x.segment.data(), int(skb->len)), 0);
        if (skb->ip_summed == CHECKSUM_PARTIAL) {
            // As a device would: the sum from the checksum start on.
            unsigned start = unsigned(skb->csum_start - (skb->data - skb->head));
            // csum_start counts from the buffer's head but the copied segment begins at its data,
            // so the headroom is taken off.
            u32 sum = 0;
            // An odd last byte is padded with zero: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402.
            for (size_t i = start; i < x.segment.size(); i += 2)
                sum += u32(x.segment[i] << 8 | (i + 1 < x.segment.size() ? x.segment[i + 1] : 0));
            // Carries are folded back in: 0x12345 becomes 0x2346, whose complement 0xdcb9 is
            // stored.
            while (sum >> 16)
                sum = (sum & 0xffff) + (sum >> 16);
            u16 check = u16(~sum);
            x.segment[start + skb->csum_offset] = u8(check >> 8);
            x.segment[start + skb->csum_offset + 1] = u8(check);
        }
    }
    w.xmits.push_back(x);
    kfree_skb(skb);
    return 0;
}
