// The recorded calls and the one-time set-up of the route tests.
#include "route_fixture.h"

namespace rt6test {

// Stands in for the calls the route code makes into its neighbours, using the linker's symbol
// wrapping: a call to a wrapped function lands in __wrap_ and can go on to __real_. The wraps note
// what they were given in st(), or answer from what a test put into st() and nd(). Some follow the
// recording flag, the route requests follow answer_requests, and others act at all times. The
// symbols are mangled names, so changing a wrapped function's parameters changes its symbol, and
// the wrap here must be renamed to match.
std::map<in6_addr, nd_entry, addr_less>& nd()
{
    static std::map<in6_addr, nd_entry, addr_less> m;
    return m;
}

// One neighbour record per address, in static storage (the tests hold many references).
neighbour* test_neighbour(const in6_addr& a)
{
    // Raw storage for a neighbour plus the 16 address bytes copied to its key, rounded up to a
    // multiple of 16. A neighbour of 200 bytes would take (200 + 31) / 16 * 16 = 224.
    struct alignas(16) record {
        u8 bytes[(sizeof(neighbour) + 16 + 15) / 16 * 16];
    };
    static record pool[64];
    static std::map<in6_addr, unsigned, addr_less> slots;
    auto it = slots.find(a);
    // A new address takes the next free number, which is the map's size. Slots are not given back,
    // so the pool allows 64 different addresses for the whole program. The same address gives the
    // same pointer each time.
    unsigned i = it != slots.end() ? it->second : unsigned(slots.size());
    EXPECT_LT(i, 64u);
    slots[a] = i;
    auto* n = reinterpret_cast<neighbour*>(pool[i].bytes);
    std::memcpy(n->key, &a, 16);
    // Set again on every call, so the releases made by the code under test do not bring the count
    // of a static record down to zero.
    refcount_set(&n->refs, 1000);
    return n;
}

// One object for the whole program. Rt6Test::SetUp() assigns a fresh state to it, which drops all
// records and sets every answer back to its default, so a test sets its answers after that.
state& st()
{
    static state s;
    return s;
}

void start_once()
{
    static bool started;
    if (started)
        return;
    // Set before the checks below, so a failed set-up is reported once and not tried again by
    // later tests.
    started = true;
    // Boot made the namespace's entry operations, special entries and tables; the loopback device
    // gets the IPv6 state address configuration would give it, and the special entries take it.
    ASSERT_NE(init_net.ipv6.ip6_dst_ops, nullptr);
    ASSERT_NE(init_net.ipv6.ip6_null_entry, nullptr);
    // Static because the loopback device keeps pointing to it after this function returns.
    static inet6_dev lo_idev{};
    lo_idev.dev = init_net.loopback_dev;
    refcount_set(&lo_idev.refcnt, 1);
    lo_idev.conf.mtu = 65536;
    // Published after its fields are filled in, and before the special entries are set up, since
    // they take the device state from here.
    WRITE_ONCE(init_net.loopback_dev->ip6_ptr, &lo_idev);
    rtnl_lock();
    ip6_route_init_special_entries();
    rtnl_unlock();
}

}  // namespace rt6test

using namespace orvek;
using namespace rt6test;

extern "C" void __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff*, skb_drop_reason);
extern "C" void __wrap__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                        skb_drop_reason reason)
{
    // Ordinary consumption and null buffers are left out of the record. The real function runs in
    // every case, so the buffer's reference is still dropped.
    if (st().recording && skb && reason != SKB_CONSUMED)
        st().drops.push_back(int(reason));
    __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(skb, reason);
}

// No ICMPv6 error is sent, whether or not a test is recording. The type and code are all that is
// kept.
extern "C" void __wrap__ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE(
    sk_buff*, u8 type, u8 code, u32, const in6_addr*, const inet6_skb_parm*)
{
    if (st().recording)
        st().icmp.push_back({type, code});
}

extern "C" neighbour* __real__ZN5orvek12neigh_lookupEPNS_11neigh_tableEPKvPNS_10net_deviceE(neigh_table*, const void*,
                                                                                          net_device*);
extern "C" neighbour* __wrap__ZN5orvek12neigh_lookupEPNS_11neigh_tableEPKvPNS_10net_deviceE(neigh_table* tbl,
                                                                                          const void* key,
                                                                                          net_device* dev)
{
    // Only the ND table is answered from nd(); lookups in other tables go to the real function.
    if (tbl != &nd_tbl)
        return __real__ZN5orvek12neigh_lookupEPNS_11neigh_tableEPKvPNS_10net_deviceE(tbl, key, dev);
    in6_addr a;
    std::memcpy(&a, key, 16);
    // The device plays no part, so an address has the same entry on every device. An address
    // without an entry gives null, as an unknown neighbour does.
    auto it = nd().find(a);
    if (it == nd().end())
        return nullptr;
    neighbour* n = test_neighbour(a);
    // Copied from nd() at each lookup, so a later set_nd() shows at the next lookup, also through
    // pointers handed out earlier.
    n->state = it->second.state;
    n->ntf_flags = it->second.ntf_flags;
    return n;
}

extern "C" neighbour* __wrap__ZN5orvek14__neigh_createEPNS_11neigh_tableEPKvPNS_10net_deviceEb(neigh_table*,
                                                                                             const void* key,
                                                                                             net_device*, bool)
{
    in6_addr a;
    std::memcpy(&a, key, 16);
    // The creation is noted, but nothing is added to nd(), so a later lookup of the address still
    // finds only what the test put there. The shared record goes back to state 0.
    st().neigh_created.push_back(a);
    neighbour* n = test_neighbour(a);
    n->state = 0;
    n->ntf_flags = 0;
    return n;
}

extern "C" nd_option_table* __wrap__ZN5orvek19ndisc_parse_optionsEPKNS_10net_deviceEPhiPNS_15nd_option_tableE(
    const net_device*, u8* opt, int opt_len, nd_option_table* ndopts)
{
    std::memset(ndopts, 0, sizeof(*ndopts));
    while (opt_len > 0) {
        auto* h = reinterpret_cast<nd_opt_hdr*>(opt);
        // Option lengths count units of 8 bytes, header included: a length of 1 is 8 bytes, and 16
        // bytes of such options take two passes.
        int l = h->nd_opt_len * 8;
        // A zero length would keep the loop on the same option forever, and one longer than what
        // is left would run past the end. Either makes the whole parse fail with null.
        if (opt_len < 2 || !l || l > opt_len)
            return nullptr;
        // The first option of a type wins. Repeats and types beyond the array are stepped over
        // without an error.
        if (h->nd_opt_type < __ND_OPT_ARRAY_MAX && !ndopts->nd_opt_array[h->nd_opt_type])
            ndopts->nd_opt_array[h->nd_opt_type] = h;
        opt += l;
        opt_len -= l;
    }
    return ndopts;
}

// Records the request and leaves the neighbour as it was. The address is read back from the
// neighbour's key, which test_neighbour() fills in.
extern "C" void __wrap__ZN5orvek12ndisc_updateEPKNS_10net_deviceEPNS_9neighbourEPKhhjhPNS_15nd_option_tableE(
    const net_device*, neighbour* n, const u8* lladdr, u8 new_state, u32 flags, u8 icmp6_type, nd_option_table*)
{
    nd_update u{};
    std::memcpy(&u.addr, n->key, 16);
    u.has_lladdr = lladdr != nullptr;
    // Without a link-layer address the six bytes stay zero, so has_lladdr is what tells the two
    // cases apart.
    if (lladdr)
        std::memcpy(u.lladdr, lladdr, 6);
    u.state = new_state;
    u.flags = flags;
    u.type = icmp6_type;
    st().nd_updates.push_back(u);
}

// A reduced classification without scope bits: fe80::1 is unicast and link-local, while ::1 comes
// out as plain unicast.
extern "C" unsigned int __wrap__ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE(const in6_addr* a)
{
    if (a->s6_addr[0] == 0xff)
        return ADDR_TYPE_MULTICAST;
    if (ipv6_addr_any(a))
        return ADDR_TYPE_ANY;
    if (ipv6_addr_linklocal(a))
        return ADDR_TYPE_UNICAST | ADDR_TYPE_LINKLOCAL;
    return ADDR_TYPE_UNICAST;
}

extern "C" bool __real__ZN5orvek13ipv6_chk_addrEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEi(struct net*, const in6_addr*,
                                                                                           const net_device*, int);
extern "C" bool __wrap__ZN5orvek13ipv6_chk_addrEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEi(struct net* net,
                                                                                           const in6_addr* addr,
                                                                                           const net_device* dev,
                                                                                           int strict)
{
    if (!st().recording)
        return __real__ZN5orvek13ipv6_chk_addrEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEi(net, addr, dev, strict);
    // A null device matches an address configured on any device. The strict argument is ignored
    // here.
    for (auto& [a, d] : st().configured)
        if (ipv6_addr_equal(&a, addr) && (!dev || d == dev))
            return true;
    return false;
}

extern "C" int __real__ZN5orvek13ip6_route_addEPNS_11fib6_configENS_5gfp_tEPNS_15netlink_ext_ackE(fib6_config*, gfp_t,
                                                                                                 netlink_ext_ack*);
extern "C" int __wrap__ZN5orvek13ip6_route_addEPNS_11fib6_configENS_5gfp_tEPNS_15netlink_ext_ackE(fib6_config* cfg,
                                                                                                 gfp_t gfp,
                                                                                                 netlink_ext_ack* extack)
{
    if (!st().answer_requests)
        return __real__ZN5orvek13ip6_route_addEPNS_11fib6_configENS_5gfp_tEPNS_15netlink_ext_ackE(cfg, gfp, extack);
    // The request is copied because the test looks at it after the call. No route is made, and the
    // request is recorded even when add_result is an error.
    st().adds.push_back(*cfg);
    return st().add_result;
}

extern "C" int __real__ZN5orvek13ip6_route_delEPNS_11fib6_configEPNS_15netlink_ext_ackE(fib6_config*, netlink_ext_ack*);
extern "C" int __wrap__ZN5orvek13ip6_route_delEPNS_11fib6_configEPNS_15netlink_ext_ackE(fib6_config* cfg,
                                                                                       netlink_ext_ack* extack)
{
    if (!st().answer_requests)
        return __real__ZN5orvek13ip6_route_delEPNS_11fib6_configEPNS_15netlink_ext_ackE(cfg, extack);
    st().dels.push_back(*cfg);
    return st().del_result;
}

// A known route's deletion: out of its table, the caller's reference consumed.
extern "C" int __real__ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb(struct net*, fib6_info*, bool);
extern "C" int __wrap__ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb(struct net* net, fib6_info* rt, bool skip_notify)
{
    if (!st().answer_requests)
        return __real__ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb(net, rt, skip_notify);
    // Recorded before the reference is dropped below. The pointer is good for comparing, but
    // reading through it needs a reference of the test's own.
    st().deleted.push_back(rt);
    int err = st().del_result;
    // With an error set in del_result the route stays in its table. Otherwise fib6_del() runs
    // under the table's lock, so the route must have its table set.
    if (!err) {
        nl_info info{};
        info.nl_net = net;
        spin_lock_bh(&rt->table->lock);
        err = fib6_del(rt, &info);
        spin_unlock_bh(&rt->table->lock);
    }
    // The caller's reference goes on success and on failure alike.
    fib6_info_release(rt);
    return err;
}

extern "C" void __real__ZN5orvek11fib6_run_gcEmPNS_3netEb(unsigned long, struct net*, bool);
extern "C" void __wrap__ZN5orvek11fib6_run_gcEmPNS_3netEb(unsigned long expires, struct net* net, bool force)
{
    // Recorded and then run for real, so the collection still has its effect on the tables.
    if (st().recording)
        st().gc_runs.push_back({expires, force});
    __real__ZN5orvek11fib6_run_gcEmPNS_3netEb(expires, net, force);
}

extern "C" void* __real__ZN5orvek9dst_allocEPNS_7dst_opsEPNS_10net_deviceEiit(dst_ops*, net_device*, int, int, u16);
extern "C" void* __wrap__ZN5orvek9dst_allocEPNS_7dst_opsEPNS_10net_deviceEiit(dst_ops* ops, net_device* dev, int ref,
                                                                             int obsolete, u16 flags)
{
    // Counts down whether or not a test is recording: with 2 set, the next two allocations fail
    // and the third is real.
    if (st().dst_alloc_failures > 0) {
        st().dst_alloc_failures--;
        return nullptr;
    }
    return __real__ZN5orvek9dst_allocEPNS_7dst_opsEPNS_10net_deviceEiit(ops, dev, ref, obsolete, flags);
}
