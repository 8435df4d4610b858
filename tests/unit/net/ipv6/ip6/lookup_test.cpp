// Output route lookup: the route lookups asked for (with the strict
// interface flag after an error route), the source taken from the route's
// preferred source or chosen on the next-hop device, the IPv4-mapped check,
// the final-destination swap, no route left behind on any error, and the
// socket route cache kept or replaced by the flow's addresses and
// interface. The route lookup, source selection and the socket's route
// store are answered here.
#include <deque>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/rcuref.h>

#include "ip6_support.h"

namespace ip6test {
namespace {

// Drives the IPv6 output lookup functions against scripted answers and checks both their results
// and their reference counting. A test queues routes in the shared lookup_state, calls a lookup
// function, releases what it got and then reads the logged calls. The route and source wrappers
// answer from that state only while it is active and otherwise call the real functions; the store
// wrapper stands in at all times. The fixture's four routes start with one reference each, and
// TearDown expects exactly that again, so a leak on any path fails the test that took it.
struct lookup_call {
    in6_addr daddr, saddr;
    int flags;
};

struct lookup_state {
    bool active = false;
    // Entries are plain pointers without a reference of their own, so leftovers can be overwritten
    // by the next case.
    std::deque<dst_entry*> answers;  // handed out in order (each with a new reference); none: null
    std::vector<lookup_call> lookups;
    std::vector<const net_device*> saddr_devs;
    std::vector<unsigned> saddr_prefs;
    int saddr_err = 0;
    in6_addr chosen{};
    std::vector<dst_entry*> stored;
};

// The wrappers are free functions with fixed signatures and can't reach the fixture, so they share
// this one static object with the tests.
lookup_state& ls()
{
    static lookup_state s;
    return s;
}

}  // namespace
}  // namespace ip6test

using namespace orvek;
using namespace ip6test;

// The linker's --wrap option sends calls of a symbol to __wrap_ plus its name and keeps the
// original reachable as __real_ plus its name. The names here are that prefix and the full C++
// symbol, declared extern "C" so they aren't mangled again; a changed parameter type in the
// wrapped function needs a new name here.
extern "C" dst_entry* __real__ZN5orvek22ip6_route_output_flagsEPNS_3netEPKNS_4sockEPNS_6flowi6Ei(struct net*,
                                                                                               const struct sock*,
                                                                                               flowi6*, int);
extern "C" dst_entry* __wrap__ZN5orvek22ip6_route_output_flagsEPNS_3netEPKNS_4sockEPNS_6flowi6Ei(
    struct net* net, const struct sock* sk, flowi6* fl6, int flags)
{
    if (!ls().active)
        return __real__ZN5orvek22ip6_route_output_flagsEPNS_3netEPKNS_4sockEPNS_6flowi6Ei(net, sk, fl6, flags);
    // Copied at call time, because the caller later writes the chosen source or the final
    // destination into the same flow.
    ls().lookups.push_back({fl6->daddr, fl6->saddr, flags});
    if (ls().answers.empty())
        return nullptr;
    dst_entry* dst = ls().answers.front();
    ls().answers.pop_front();
    // The caller owns this reference: a fixture route goes from 1 to 2 here and back to 1 when the
    // caller releases it.
    dst_hold(dst);
    return dst;
}

extern "C" int __real__ZN5orvek18ipv6_dev_get_saddrEPNS_3netEPKNS_10net_deviceEPKNS_8in6_addrEjPS5_(
    struct net*, const net_device*, const in6_addr*, unsigned, in6_addr*);
extern "C" int __wrap__ZN5orvek18ipv6_dev_get_saddrEPNS_3netEPKNS_10net_deviceEPKNS_8in6_addrEjPS5_(
    struct net* net, const net_device* dev, const in6_addr* daddr, unsigned prefs, in6_addr* saddr)
{
    if (!ls().active)
        return __real__ZN5orvek18ipv6_dev_get_saddrEPNS_3netEPKNS_10net_deviceEPKNS_8in6_addrEjPS5_(net, dev, daddr,
                                                                                                  prefs, saddr);
    ls().saddr_devs.push_back(dev);
    ls().saddr_prefs.push_back(prefs);
    // Returns before the source is written, which is why the failing case still finds "::" in the
    // flow.
    if (ls().saddr_err)
        return ls().saddr_err;
    *saddr = ls().chosen;
    return 0;
}

extern "C" void __wrap__ZN5orvek21ip6_sk_dst_store_flowEPNS_4sockEPNS_9dst_entryEPKNS_6flowi6E(struct sock* sk,
                                                                                             dst_entry* dst,
                                                                                             const flowi6*)
{
    ls().stored.push_back(dst);
    // The socket takes over the reference the caller passed in, so none is added here. The flow's
    // addresses are not recorded.
    sk_dst_set(sk, dst);
}

namespace ip6test {
namespace {

class Ip6LookupTest : public Ip6Test {
protected:
    dst_ops ops{};
    rt6_info good{}, unreach{}, prohibit{}, second{};
    // The next hops are an array at the end of fib6_info, so a plain object would have no room for
    // fib6_nh[0]; these aligned bytes hold the structure and one next hop.
    alignas(fib6_info) unsigned char from_storage[sizeof(fib6_info) + sizeof(fib6_nh)]{};
    fib6_info* from = nullptr;

    void SetUp() override
    {
        Ip6Test::SetUp();
        ls() = {};
        ls().active = true;
        ls().chosen = addr6("2001:db8::a");
        ops.family = 10;
        from = new (from_storage) fib6_info{};
        // The next hop is on wire B while the routes themselves are on wire A, so the recorded
        // device shows which of the two was used for source selection.
        from->fib6_nh[0].nh_common.nhc_dev = b.dev;
        for (rt6_info* rt : {&good, &unreach, &prohibit, &second}) {
            // Each route starts with 1 reference and takes one on wire A's device, which TearDown
            // gives back.
            dst_init(&rt->dst, &ops, a.dev, 1, DST_VALID, DST_FLAG_NOCOUNT);
            rt->dst.output_fn = ip6_output;
        }
        good.from = from;
        second.from = from;
        // The two error routes have no fib entry behind them, only a negative error.
        unreach.dst.route_error = -ENETUNREACH;
        prohibit.dst.route_error = -EACCES;
    }
    void TearDown() override
    {
        // Switched off first, so lookups during the base teardown reach the real functions.
        ls().active = false;
        for (rt6_info* rt : {&good, &unreach, &prohibit, &second}) {
            EXPECT_EQ(rcuref_read(&rt->dst.refs), 1u) << "a route reference was left behind";
            // The routes are fixture members and are not destroyed through their counts, so the
            // device reference is dropped by hand; otherwise unregistering wire A would wait for
            // it.
            dev_put(rt->dst.device);
        }
        Ip6Test::TearDown();
    }
    static flowi6 flow(const char* daddr, const char* saddr = "::", int oif = 0)
    {
        flowi6 fl6{};
        fl6.daddr = addr6(daddr);
        fl6.saddr = addr6(saddr);
        fl6.flowi6_oif = oif;
        return fl6;
    }
};

TEST_F(Ip6LookupTest, SourceFromThePreferredSourceOrTheNextHopDevice)
{
    struct {
        const char* name;
        bool prefsrc;
        int saddr_err;
        int want;
        const char* want_saddr;
    } cases[] = {
        {"preferred source", true, 0, 0, "2001:db8::99"},
        {"chosen on the next-hop device", false, 0, 0, "2001:db8::a"},
        {"no usable address", false, -EADDRNOTAVAIL, -EADDRNOTAVAIL, "::"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ls().lookups.clear();
        ls().saddr_devs.clear();
        ls().saddr_err = c.saddr_err;
        from->prefsrc = {};
        // The cleared value has prefix length 0 and counts as no preferred source; length 128
        // makes the address usable.
        if (c.prefsrc)
            from->prefsrc = {addr6("2001:db8::99"), 128};
        ls().answers = {&good.dst};
        test_sock ts;
        // The socket keeps the preferences shifted inside its option flags, and the check below
        // expects them to reach source selection shifted back.
        ts.np.opt_flags = u16(IPV6_SRC_PREF_PUBLIC << IPV6_OPT_SRC_PREFS_SHIFT);
        flowi6 fl6 = flow("2001:db8:5::1");
        // A junk non-null value, so that finding null after an error proves the lookup cleared it.
        dst_entry* dst = reinterpret_cast<dst_entry*>(1);
        EXPECT_EQ(ip6_dst_lookup(&init_net, ts.sk(), &dst, &fl6), c.want);
        if (c.want) {
            EXPECT_EQ(dst, nullptr);
        } else {
            EXPECT_EQ(dst, &good.dst);
            dst_release(dst);
        }
        EXPECT_TRUE(same(fl6.saddr, c.want_saddr));
        ASSERT_EQ(ls().lookups.size(), 1u);
        EXPECT_EQ(ls().lookups[0].flags, 0);
        if (!c.prefsrc) {
            ASSERT_EQ(ls().saddr_devs.size(), 1u);
            EXPECT_EQ(ls().saddr_devs[0], b.dev);
            EXPECT_EQ(ls().saddr_prefs[0], IPV6_SRC_PREF_PUBLIC);
        } else {
            EXPECT_TRUE(ls().saddr_devs.empty());
        }
    }
}

TEST_F(Ip6LookupTest, ErrorRoutesAndTheMappedSourceCheck)
{
    // want_flags has one entry for each expected lookup. For the named interface: the first answer
    // is unreachable and given up, a source is chosen, the second lookup carries flag 1 and its
    // route is returned with 0.
    struct {
        const char* name;
        const char* daddr;
        const char* saddr;
        int oif;
        std::vector<dst_entry*> answers;
        int want;
        std::vector<int> want_flags;
    } cases[] = {
        // With no source the error route counts as no route: the source is
        // chosen without a device and the lookup runs again, strict to the
        // flow's interface when it names one.
        {"error route, any interface", "2001:db8:5::1", "::", 0, {&unreach.dst, &prohibit.dst}, -EACCES, {0, 0}},
        {"error route, named interface", "2001:db8:5::1", "::", 7, {&unreach.dst, &second.dst}, 0, {0, 1}},
        {"error route with a source", "2001:db8:5::1", "2001:db8::a", 0, {&prohibit.dst}, -EACCES, {0}},
        {"no route at all", "2001:db8:5::1", "2001:db8::a", 0, {}, -ENETUNREACH, {0}},
        {"mapped source, native destination", "2001:db8:5::1", "::ffff:192.0.2.1", 0, {&good.dst}, -EAFNOSUPPORT,
         {0}},
        {"mapped source, mapped destination", "::ffff:192.0.2.9", "::ffff:192.0.2.1", 0, {&good.dst}, 0, {0}},
        {"mapped source, unspecified destination", "::", "::ffff:192.0.2.1", 0, {&good.dst}, 0, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ls().lookups.clear();
        ls().saddr_devs.clear();
        ls().answers.assign(c.answers.begin(), c.answers.end());
        flowi6 fl6 = flow(c.daddr, c.saddr, c.oif);
        dst_entry* dst = nullptr;
        EXPECT_EQ(ip6_dst_lookup(&init_net, nullptr, &dst, &fl6), c.want);
        // For the refused mapped source a good route had already been handed out, so the lookup
        // has to release it itself; TearDown would find 2 references otherwise.
        EXPECT_EQ(dst != nullptr, c.want == 0);
        dst_release(dst);
        std::vector<int> flags;
        for (const lookup_call& l : ls().lookups)
            flags.push_back(l.flags);
        EXPECT_EQ(flags, c.want_flags);
        if (c.want_flags.size() == 2) {
            ASSERT_EQ(ls().saddr_devs.size(), 1u);
            EXPECT_EQ(ls().saddr_devs[0], nullptr);
            // The second lookup has the chosen source (a source-specific
            // table can answer it).
            EXPECT_TRUE(same(ls().lookups[1].saddr, "2001:db8::a"));
        }
        // An answer still queued would mean the lookup stopped earlier than the case expects.
        EXPECT_TRUE(ls().answers.empty());
    }
}

TEST_F(Ip6LookupTest, FlowLookupSwapsInTheFinalDestinationAfterTheLookup)
{
    ls().answers = {&good.dst};
    // The flow first names the address to route towards, 2001:db8:7::1; the log must show that
    // one, and only afterwards does the flow hold 2001:db8:9::9.
    flowi6 fl6 = flow("2001:db8:7::1", "2001:db8::a");
    const in6_addr final_dst = addr6("2001:db8:9::9");
    dst_entry* dst = ip6_dst_lookup_flow(&init_net, nullptr, &fl6, &final_dst);
    ASSERT_FALSE(IS_ERR(dst));
    EXPECT_EQ(dst, &good.dst);
    dst_release(dst);
    ASSERT_EQ(ls().lookups.size(), 1u);
    EXPECT_TRUE(same(ls().lookups[0].daddr, "2001:db8:7::1"));
    EXPECT_TRUE(ipv6_addr_equal(&fl6.daddr, &final_dst));

    // With an error route the swap must not happen, so the flow keeps the address it was looked up
    // with. The result is an error pointer, which must not be released.
    ls().answers = {&unreach.dst};
    fl6 = flow("2001:db8:7::1", "2001:db8::a");
    dst = ip6_dst_lookup_flow(&init_net, nullptr, &fl6, &final_dst);
    EXPECT_EQ(PTR_ERR(dst), -ENETUNREACH);
    EXPECT_TRUE(same(fl6.daddr, "2001:db8:7::1"));
}

TEST_F(Ip6LookupTest, SocketCacheKeptOnlyForTheFlowItWasMadeFor)
{
    const in6_addr cached_d = addr6("2001:db8:5::1"), cached_s = addr6("2001:db8::a");
    // An oif of 0 names no interface, -1 is replaced by wire A's index, and 99 is meant to differ
    // from it.
    struct {
        const char* name;
        const char* daddr;
        int dst_plen;  // the cached route's destination key: the flow's destination at this length
        bool by_cache;  // the socket last used the route for the flow's addresses
        int oif;
        bool kept;
    } cases[] = {
        {"host route for the destination", "2001:db8:5::1", 128, false, 0, true},
        {"last destination and source", "2001:db8:5::1", 64, true, 0, true},
        {"network route, no record", "2001:db8:5::1", 64, false, 0, false},
        {"other destination", "2001:db8:5::2", 64, true, 0, false},
        {"the route's interface", "2001:db8:5::1", 128, false, -1, true},
        {"another interface", "2001:db8:5::1", 128, false, 99, false},
    };
    for (const auto& c : cases) {
        for (bool connected : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (connected ? ", connected" : ""));
            ls().lookups.clear();
            ls().stored.clear();
            test_sock ts;
            good.dst_key = {cached_d, c.dst_plen};
            // With a record both keys are 64 long, so only the remembered addresses can keep the
            // route. Without one the source key is a full 128-bit match, leaving the destination
            // key to decide.
            good.src_key = {cached_s, c.by_cache ? 64 : 128};
            if (c.by_cache) {
                ts.np.cached_daddr = &cached_d;
                ts.np.cached_saddr = &cached_s;
            }
            // This reference goes to the socket, raising the count to 2; the one returned by the
            // lookup is separate and released on its own.
            dst_hold(&good.dst);
            sk_dst_set(ts.sk(), &good.dst);
            // Queued even when the cached route should be kept, so a needless lookup would return
            // the wrong route instead of null.
            ls().answers = {&second.dst};
            flowi6 fl6 = flow(c.daddr, "2001:db8::a", c.oif < 0 ? a.dev->ifindex : c.oif);
            dst_entry* dst = ip6_sk_dst_lookup_flow(ts.sk(), &fl6, nullptr, connected);
            ASSERT_FALSE(IS_ERR(dst));
            EXPECT_EQ(dst, c.kept ? &good.dst : &second.dst);
            EXPECT_EQ(ls().lookups.size(), c.kept ? 0u : 1u);
            // A replacement is stored only for a connected socket; an unconnected one just gets it
            // returned.
            EXPECT_EQ(ls().stored.size(), (!c.kept && connected) ? 1u : 0u);
            dst_release(dst);
            // test_sock has no destructor to drop the socket's reference, so it is cleared here,
            // whichever route it holds by now.
            sk_dst_set(ts.sk(), nullptr);
        }
    }
}

TEST_F(Ip6LookupTest, SocketCacheOfAnotherFamilyIsReplaced)
{
    dst_ops v4ops{};
    v4ops.family = 2;
    // Only the family in its ops marks this route as foreign; being a local, it is not covered by
    // TearDown and needs its own count check and device release.
    rt6_info v4{};
    dst_init(&v4.dst, &v4ops, a.dev, 1, DST_VALID, DST_FLAG_NOCOUNT);
    test_sock ts;
    dst_hold(&v4.dst);
    sk_dst_set(ts.sk(), &v4.dst);
    ls().answers = {&second.dst};
    flowi6 fl6 = flow("2001:db8:5::1", "2001:db8::a");
    dst_entry* dst = ip6_sk_dst_lookup_flow(ts.sk(), &fl6, nullptr, false);
    EXPECT_EQ(dst, &second.dst);
    dst_release(dst);
    // The unconnected lookup stored nothing, so the socket gives up its reference here and the
    // count can be checked only afterwards.
    sk_dst_set(ts.sk(), nullptr);
    EXPECT_EQ(rcuref_read(&v4.dst.refs), 1u);
    dev_put(v4.dst.device);
}

}  // namespace
}  // namespace ip6test
