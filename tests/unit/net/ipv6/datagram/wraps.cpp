// The calls the datagram support tests answer themselves: the address
// classification by prefix, the host's unicast and anycast addresses from
// the test's lists, and output route lookups that give the test's route
// (or its error) and store it in the socket as the route layer does.
#include <orvek/err.h>

#include "dgram6_fixture.h"

namespace dgram6test {

world& wld()
{
    static world w;
    return w;
}

int t6_rehashes = 0;

namespace {

void t6_rehash(struct sock*) { t6_rehashes++; }

proto make_t6_proto()
{
    proto p{};
    p.rehash = t6_rehash;
    p.obj_size = sizeof(t6_sock);
    alignas(t6_sock) static unsigned char probe[sizeof(t6_sock)];
    auto* t = reinterpret_cast<t6_sock*>(probe);
    p.inet6_info_offset = unsigned(reinterpret_cast<unsigned char*>(&t->inet6) - probe);
    std::strncpy(p.name, "T6UDP", sizeof(p.name) - 1);
    return p;
}

bool listed(const std::vector<world::local_addr>& list, const in6_addr* addr, const net_device* dev, bool any_dev)
{
    for (const world::local_addr& l : list)
        if (ipv6_addr_equal(&l.addr, addr) && (any_dev || !dev || !l.ifindex || l.ifindex == dev->ifindex))
            return true;
    return false;
}

}  // namespace

proto t6_proto = make_t6_proto();

}  // namespace dgram6test

using namespace orvek;
using dgram6test::wld;

// The classification of addresses by their prefixes (type bits only).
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

extern "C" bool __wrap__ZN5orvek23ipv6_chk_addr_and_flagsEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEbij(
    struct net*, const in6_addr* addr, const net_device* dev, bool skip_dev_check, int, u32)
{
    return dgram6test::listed(wld().addrs, addr, dev, skip_dev_check);
}

extern "C" bool __wrap__ZN5orvek23ipv6_chk_acast_addr_srcEPNS_3netEPNS_10net_deviceEPKNS_8in6_addrE(
    struct net*, net_device* dev, const in6_addr* addr)
{
    return dgram6test::listed(wld().anycast, addr, dev, false);
}

extern "C" dst_entry* __wrap__ZN5orvek19ip6_dst_lookup_flowEPNS_3netEPKNS_4sockEPNS_6flowi6EPKNS_8in6_addrE(
    struct net*, const struct sock*, flowi6* fl6, const in6_addr*)
{
    wld().lookups++;
    wld().last_flow = *fl6;
    if (wld().lookup_error)
        return static_cast<dst_entry*>(ERR_PTR(wld().lookup_error));
    if (ipv6_addr_any(&fl6->saddr))
        fl6->saddr = wld().chosen_saddr;
    dst_hold(&wld().route->dst);
    return &wld().route->dst;
}

extern "C" void __wrap__ZN5orvek21ip6_sk_dst_store_flowEPNS_4sockEPNS_9dst_entryEPKNS_6flowi6E(
    struct sock* sk, dst_entry* dst, const flowi6*)
{
    wld().stores++;
    sk_dst_set(sk, dst);
}
