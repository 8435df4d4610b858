// Routes on device events: down, carrier loss and unregistration against single, multipath and
// local routes; up clearing the nexthop flags; MTU changes of routes and their cached exceptions;
// a deleted preferred source; a router that became a host; entries moved off a vanishing device.
#include "route_fixture.h"

#include <cstdio>
#include <random>
#include <string>

#include <orvek/ip_fib.h>
#include <orvek/rcupdate.h>

using namespace orvek;
using namespace rt6test;

namespace {

// Events are raised by calling the route layer's handlers directly, so a test decides which event
// arrives and what carrier and MTU the device shows at that moment. The helpers read the route
// entries themselves, also after a deletion.
class Rt6DevTest : public Rt6TableTest {
protected:
    wire c{"r6c%d", true};

    void SetUp() override
    {
        Rt6TableTest::SetUp();
        all.forwarding = 1;
        // Learned path MTUs get a lifetime of 600 seconds, so exceptions do not run out while a
        // test still compares them.
        net->ipv6.ip6_rt_mtu_expires = 600 * HZ;
    }
    // Reads the first nexthop only. Multipath groups here are sibling routes with one nexthop
    // each, so every member carries its own flags.
    static u8 nh_flags(fib6_info* rt) { return rt->fib6_nh[0].nh_common.nhc_flags; }
    // A route's node pointer is null once the route has been deleted, so the entry itself must
    // still be allocated when this is asked.
    static bool in_tree(fib6_info* rt) { return rcu_dereference_raw(rt->node) != nullptr; }
    // RTAX numbers start at 1 and the array at 0: RTAX_MTU is 2, its slot is 1. A slot of 0 means
    // no MTU was set.
    static u32 mtu_metric(fib6_info* rt) { return rt->metrics->metrics[RTAX_MTU - 1]; }
    // Takes the RTNL lock itself, so the caller must not hold it.
    void down(net_device* dev, unsigned long event)
    {
        rtnl_lock();
        rt6_sync_down_dev(dev, event);
        rtnl_unlock();
    }
    // A cached clone of rt for d carrying a learned path MTU.
    rt6_info* exception(fib6_info* rt, const char* d, u32 mtu)
    {
        flowi6 fl6{};
        fl6.daddr = addr6(d);
        // With the NOREF flag the lookup takes no reference, which is why nothing is released
        // here. The result has to be the route's per-CPU copy, from which the update below makes
        // the clone.
        rt6_info* pcpu = ip6_pol_route(net, tb, 0, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF);
        EXPECT_TRUE(pcpu->flags & RTF_PCPU);
        // The header names d as its destination, the same address the cache is searched for below.
        ipv6hdr h = header(addr6("2001:db8:1::1"), fl6.daddr);
        __ip6_rt_update_pmtu(&pcpu->dst, nullptr, &h, mtu, false);
        fib6_result res = result(rt);
        rcu_read_guard r;
        rt6_info* e = rt6_find_cached_rt(&res, &fl6.daddr, nullptr);
        EXPECT_NE(e, nullptr) << d;
        return e;
    }
};

TEST_F(Rt6DevTest, AMultipathMemberGoesDeadAndTheLastDeviceDeletesTheGroup)
{
    fib6_info* m1 = add("2001:db8:e::", 48, a.dev, "fe80::1");
    fib6_info* m2 = add("2001:db8:e::", 48, c.dev, "fe80::2");
    // The count leaves out the route itself: two routes to one prefix through different gateways
    // show 1 each.
    ASSERT_EQ(m1->sibling_count, 1u);
    ASSERT_EQ(m2->sibling_count, 1u);
    fib6_info* single_a = add("2001:db8:a::", 48, a.dev);
    fib6_info* single_c = add("2001:db8:c::", 48, c.dev);
    // Taken before the event, so that a changed number can only come from the flag change on a
    // route that stays in the tree.
    int sernum = m1->node->sernum;

    down(a.dev, NETDEV_DOWN);
    EXPECT_EQ(nh_flags(m1), RTNH_F_DEAD | RTNH_F_LINKDOWN);
    EXPECT_EQ(nh_flags(m2), 0);
    EXPECT_TRUE(in_tree(m1)) << "a group with a live member stays";
    EXPECT_TRUE(in_tree(m2));
    EXPECT_NE(m1->node->sernum, sernum) << "cached lookups through the group are redone";
    EXPECT_FALSE(in_tree(single_a));
    EXPECT_TRUE(in_tree(single_c));

    // m1 is already dead, so losing c leaves no live member (2 of 2 dead) and the whole group
    // goes, including the member on the other device.
    down(c.dev, NETDEV_DOWN);
    EXPECT_FALSE(in_tree(m1));
    EXPECT_FALSE(in_tree(m2));
    EXPECT_FALSE(in_tree(single_c));
}

TEST_F(Rt6DevTest, DeviceUpClearsTheFlagsAndLinkDownOnlyWithCarrier)
{
    fib6_info* m1 = add("2001:db8:e::", 48, a.dev, "fe80::1");
    fib6_info* m2 = add("2001:db8:e::", 48, c.dev, "fe80::2");
    down(a.dev, NETDEV_DOWN);
    ASSERT_EQ(nh_flags(m1), RTNH_F_DEAD | RTNH_F_LINKDOWN);
    // Read after the down event, so the difference checked below is due to the up event alone.
    int sernum = m1->node->sernum;

    // Without carrier the link stays down.
    test_nic::set_carrier(a.dev, false);
    rtnl_lock();
    rt6_sync_up(a.dev, RTNH_F_DEAD);
    rtnl_unlock();
    // Only the flag passed in is cleared: DEAD (1) and LINKDOWN (16) make 17 before the call and
    // 16 after it.
    EXPECT_EQ(nh_flags(m1), RTNH_F_LINKDOWN);
    EXPECT_NE(m1->node->sernum, sernum);

    test_nic::set_carrier(a.dev, true);
    // Both flags are put back by hand, so that one up event with carrier has to clear the two
    // together, 17 to 0.
    m1->fib6_nh[0].nh_common.nhc_flags = u8(RTNH_F_DEAD | RTNH_F_LINKDOWN);
    rtnl_lock();
    rt6_sync_up(a.dev, RTNH_F_DEAD);
    rtnl_unlock();
    EXPECT_EQ(nh_flags(m1), 0);
    EXPECT_EQ(nh_flags(m2), 0);
}

TEST_F(Rt6DevTest, CarrierLossMarksLinkDownExceptOnLocalAndAnycastRoutes)
{
    fib6_info* uni = add("2001:db8:a::", 48, a.dev);
    fib6_info* local = add("2001:db8:a::1", 128, a.dev, nullptr, RTF_LOCAL);
    fib6_info* any = add("2001:db8:a::", 128, a.dev, nullptr, RTF_ANYCAST);
    fib6_info* other = add("2001:db8:c::", 48, c.dev);
    // Carrier loss arrives as NETDEV_CHANGE. It sets LINKDOWN without DEAD, unlike NETDEV_DOWN,
    // which sets both on a surviving multipath member.
    down(a.dev, NETDEV_CHANGE);
    EXPECT_EQ(nh_flags(uni), RTNH_F_LINKDOWN);
    EXPECT_EQ(nh_flags(local), 0);
    EXPECT_EQ(nh_flags(any), 0);
    EXPECT_EQ(nh_flags(other), 0);
    for (fib6_info* rt : {uni, local, any, other})
        EXPECT_TRUE(in_tree(rt)) << "carrier loss deletes nothing";
}

TEST_F(Rt6DevTest, UnregistrationDeletesEveryRouteOverTheDeviceOnly)
{
    fib6_info* m1 = add("2001:db8:e::", 48, a.dev, "fe80::1");
    fib6_info* m2 = add("2001:db8:e::", 48, c.dev, "fe80::2");
    fib6_info* local = add("2001:db8:a::1", 128, a.dev, nullptr, RTF_LOCAL);
    fib6_info* other = add("2001:db8:c::", 48, c.dev);
    down(a.dev, NETDEV_UNREGISTER);
    // Unlike a down event, unregistration removes a member even while its sibling lives; m2 stays
    // behind as a single route.
    EXPECT_FALSE(in_tree(m1));
    EXPECT_TRUE(in_tree(m2));
    EXPECT_FALSE(in_tree(local));
    EXPECT_TRUE(in_tree(other));
    // Other events change nothing.
    down(c.dev, NETDEV_REGISTER);
    EXPECT_TRUE(in_tree(m2));
    EXPECT_EQ(nh_flags(other), 0);
}

TEST_F(Rt6DevTest, MtuChangesFollowRoutesAndExceptionsThatFollowedTheDevice)
{
    // The device's IPv6 MTU is what the route layer compares with to tell whether a route followed
    // the device, so it must hold the old value when the change is announced.
    a.idev->conf.mtu = 1500;
    fib6_info* rt = add("2001:db8:a::", 48, a.dev);
    fib6_metric_set(rt, RTAX_MTU, 1500);
    fib6_info* locked = add("2001:db8:b::", 48, a.dev);
    fib6_metric_set(locked, RTAX_MTU, 1500);
    // The lock metric is a bit mask indexed by metric number: 1 << 2 locks the MTU.
    fib6_metric_set(locked, RTAX_LOCK, 1u << RTAX_MTU);
    fib6_info* other = add("2001:db8:c::", 48, c.dev);
    fib6_metric_set(other, RTAX_MTU, 1500);
    rt6_info* e1450 = exception(rt, "2001:db8:a::1", 1450);
    rt6_info* e1280 = exception(rt, "2001:db8:a::2", 1280);
    ASSERT_TRUE(e1450 && e1280);
    ASSERT_EQ(dst_mtu(&e1450->dst), 1450u);

    rtnl_lock();
    rt6_mtu_change(a.dev, 1400);
    rtnl_unlock();
    // Lowering to 1400 pulls down whatever is at or above it: 1500 and 1450 become 1400, while
    // 1280 is already smaller and stays.
    EXPECT_EQ(mtu_metric(rt), 1400u);
    EXPECT_EQ(dst_mtu(&e1450->dst), 1400u);
    EXPECT_EQ(dst_mtu(&e1280->dst), 1280u);
    EXPECT_EQ(mtu_metric(locked), 1500u) << "a locked MTU stays";
    EXPECT_EQ(mtu_metric(other), 1500u) << "other devices' routes stay";

    // Raised back while the device's IPv6 MTU still holds 1400: what followed the device follows
    // it up again; a smaller learned path MTU stays.
    a.idev->conf.mtu = 1400;
    rtnl_lock();
    rt6_mtu_change(a.dev, 1500);
    rtnl_unlock();
    EXPECT_EQ(mtu_metric(rt), 1500u);
    EXPECT_EQ(dst_mtu(&e1450->dst), 1500u);
    EXPECT_EQ(dst_mtu(&e1280->dst), 1280u);
    a.idev->conf.mtu = 1500;
}

TEST_F(Rt6DevTest, ADeletedPreferredSourceGoesUnlessConfiguredOnTheRoutesDevice)
{
    const in6_addr src = addr6("2001:db8:a::1");
    fib6_info* on_a = add("2001:db8:1::", 48, a.dev);
    fib6_info* on_c = add("2001:db8:2::", 48, c.dev);
    fib6_info* other_src = add("2001:db8:3::", 48, a.dev);
    for (fib6_info* rt : {on_a, on_c}) {
        rt->prefsrc.addr = src;
        // A prefix length of 128 marks the preferred source as set, and 0 as absent; the checks
        // below rely on this.
        rt->prefsrc.plen = 128;
    }
    other_src->prefsrc.addr = addr6("2001:db8:a::2");
    other_src->prefsrc.plen = 128;
    // The address stays configured on c.
    st().configured = {{src, c.dev}};
    inet6_ifaddr ifa{};
    ifa.addr = src;
    ifa.idev = a.idev;
    rtnl_lock();
    rt6_remove_prefsrc(&ifa);
    rtnl_unlock();
    // Cleared because the address is no longer configured on a; on_c keeps it through the entry
    // listed above, and other_src names a different address.
    EXPECT_EQ(on_a->prefsrc.plen, 0u);
    EXPECT_EQ(on_c->prefsrc.plen, 128u);
    EXPECT_EQ(other_src->prefsrc.plen, 128u);
}

TEST_F(Rt6DevTest, ARouterThatBecameAHostLosesItsLearnedRoutesAndGatewayClones)
{
    in6_addr gw = addr6("fe80::1");
    // Both flags together mark a default route learned from a router advertisement. The manual
    // route has the same gateway without them, which separates the two rules tested here.
    fib6_info* learned = add("::", 0, a.dev, "fe80::1", RTF_ADDRCONF | RTF_DEFAULT);
    fib6_info* other_router = add("::", 0, c.dev, "fe80::2", RTF_ADDRCONF | RTF_DEFAULT);
    fib6_info* manual = add("2001:db8:9::", 48, a.dev, "fe80::1");
    fib6_info* other_gw = add("2001:db8:8::", 48, a.dev, "fe80::2");
    // The clones must exist beforehand, or finding none afterwards would prove nothing.
    ASSERT_NE(exception(manual, "2001:db8:9::1", 1400), nullptr);
    ASSERT_NE(exception(other_gw, "2001:db8:8::1", 1400), nullptr);
    // The result is only compared with null and not dereferenced, since the RCU read section ends
    // on return.
    auto cached = [&](fib6_info* rt, const char* d) {
        fib6_result res = result(rt);
        in6_addr da = addr6(d);
        rcu_read_guard r;
        return rt6_find_cached_rt(&res, &da, nullptr);
    };
    rtnl_lock();
    rt6_clean_tohost(net, &gw);
    rtnl_unlock();
    EXPECT_FALSE(in_tree(learned));
    EXPECT_TRUE(in_tree(other_router));
    EXPECT_TRUE(in_tree(manual)) << "only routes the router taught go";
    EXPECT_EQ(cached(manual, "2001:db8:9::1"), nullptr) << "clones through the former router go";
    EXPECT_NE(cached(other_gw, "2001:db8:8::1"), nullptr);
}

TEST_F(Rt6DevTest, StoppingIpv6MovesUncachedEntriesToTheBlackholeDevice)
{
    flowi6 fl6{};
    fl6.daddr = addr6("ff02::1");
    // This entry belongs to no route in the tree, so deleting the device's routes does not reach
    // it. The test's own reference keeps it valid until the release at the end.
    dst_entry* d = icmp6_dst_alloc(a.dev, &fl6);
    ASSERT_FALSE(IS_ERR(d));
    dst_entry* kept = icmp6_dst_alloc(c.dev, &fl6);
    ASSERT_FALSE(IS_ERR(kept));
    fib6_info* rt = add("2001:db8:a::", 48, a.dev);
    // The device's neighbour entries are flushed from the real ND table.
    nd_tbl.hash_set = saved_hash;
    rtnl_lock();
    rt6_disable_ip(a.dev, NETDEV_DOWN);
    rtnl_unlock();
    // The fixture's table goes back in before any check, so a failing check cannot leave the real
    // one in place.
    nd_tbl.hash_set = &stand_in_hash;
    EXPECT_FALSE(in_tree(rt));
    EXPECT_EQ(d->device, blackhole_netdev);
    EXPECT_EQ(kept->device, c.dev);
    // The entry no longer holds the device's state when the blackhole device has its own.
    if (__in6_dev_get(blackhole_netdev)) {
        EXPECT_NE(dst_rt6_info(d)->idev, a.idev);
    }
    dst_release(d);
    dst_release(kept);
    // Waits for the RCU callbacks already queued, so that frees deferred by the releases above are
    // finished before teardown.
    rcu_barrier();
}

TEST_F(Rt6DevTest, AnEntryLeavingItsDeviceDropsItsRoute)
{
    fib6_info* rt = add("2001:db8:a::", 48, a.dev);
    flowi6 fl6{};
    fl6.daddr = addr6("2001:db8:a::5");
    // Without the NOREF flag the lookup returns a reference, dropped at the end of the test.
    rt6_info* pcpu = ip6_pol_route(net, tb, 0, &fl6, nullptr, 0);
    ASSERT_TRUE(pcpu->flags & RTF_PCPU);
    // Counted after the lookup, so it includes the reference the per-CPU entry holds on its route;
    // exactly that one must go.
    unsigned refs = refcount_read(&rt->refcnt);
    ip6_dst_ifdown(&pcpu->dst, a.dev);
    EXPECT_EQ(rcu_dereference_raw(pcpu->from), nullptr);
    EXPECT_EQ(refcount_read(&rt->refcnt), refs - 1);
    // A second call finds nothing left to drop.
    ip6_dst_ifdown(&pcpu->dst, a.dev);
    EXPECT_EQ(refcount_read(&rt->refcnt), refs - 1);
    dst_release(&pcpu->dst);
}

// Random device events on three devices against a model of what each does to single, multipath,
// local and MTU-carrying routes: after every event the routes left, their nexthop flags and MTUs
// equal the model's.
class Rt6DevModelTest : public Rt6DevTest {
protected:
    wire d{"r6d%d", true};

    // What the model expects of one real route. dev is an index into wires and carrier, and mtu 0
    // means no MTU metric.
    struct mroute {
        fib6_info* rt;
        int dev;
        int group;  // -1: not multipath
        bool present = true;
        u8 flags = 0;
        u32 mtu = 0;
        bool locked = false;
        bool local = false;
    };
    std::vector<mroute> model;
    std::vector<wire*> wires;
    bool carrier[3] = {true, true, true};

    // Adds nine single routes, three groups of two or three members and one local route per
    // device. The prefixes differ between them (100 to 108, 200 to 202, 300::1 to 300::3), so no
    // route joins a group by accident.
    void build(std::mt19937& rng)
    {
        wires = {&a, &c, &d};
        model.clear();
        char dst[64], gw[64];
        for (int i = 0; i < 9; i++) {
            std::snprintf(dst, sizeof(dst), "2001:db8:%x::", 0x100 + i);
            int dev = int(rng() % 3);
            mroute m{add(dst, 48, wires[dev]->dev), dev, -1};
            if (rng() % 2) {
                // Gives 1280 to 1579, on both sides of the device MTU of 1500, so that raising and
                // lowering meet routes that follow and routes that do not.
                m.mtu = 1280 + u32(rng() % 300);
                fib6_metric_set(m.rt, RTAX_MTU, m.mtu);
                if (rng() % 4 == 0) {
                    m.locked = true;
                    fib6_metric_set(m.rt, RTAX_LOCK, 1u << RTAX_MTU);
                }
            }
            model.push_back(m);
        }
        for (int g = 0; g < 3; g++) {
            std::snprintf(dst, sizeof(dst), "2001:db8:%x::", 0x200 + g);
            int members = 2 + int(rng() % 2);
            for (int k = 0; k < members; k++) {
                std::snprintf(gw, sizeof(gw), "fe80::%x:%x", g + 1, k + 1);
                // Puts each member of a group on a different device: group 2 with three members
                // uses devices 2, 0 and 1.
                int dev = (g + k) % 3;
                model.push_back({add(dst, 48, wires[dev]->dev, gw), dev, g});
            }
        }
        for (int i = 0; i < 3; i++) {
            std::snprintf(dst, sizeof(dst), "2001:db8:300::%x", i + 1);
            mroute m{add(dst, 128, wires[i]->dev, nullptr, RTF_LOCAL), i, -1};
            m.local = true;
            model.push_back(m);
        }
        for (wire* w : wires)
            w->idev->conf.mtu = 1500;
    }
    // Counts only members still present, so a group shrinks with unregistrations. The pointers
    // lead into model and hold until it is next resized.
    std::vector<mroute*> group_members(int g)
    {
        std::vector<mroute*> out;
        for (mroute& m : model)
            if (m.group == g && m.present)
                out.push_back(&m);
        return out;
    }
    // Single routes on the device go. A group is judged as a whole: it goes when its last live
    // member dies, and otherwise only the members on the device are marked.
    void model_down(int dev)
    {
        std::vector<bool> group_done(3, false);
        for (mroute& m : model) {
            if (!m.present)
                continue;
            std::vector<mroute*> grp = m.group >= 0 ? group_members(m.group) : std::vector<mroute*>{};
            // A group reduced to one member behaves like a single route and is deleted instead of
            // marked.
            if (grp.size() < 2) {
                if (m.dev == dev)
                    m.present = false;
                continue;
            }
            if (group_done[m.group])
                continue;
            group_done[m.group] = true;
            bool uses = false;
            // Counts members on this device and those dead from earlier events. With members on 0,
            // 1 and 2 and 0 already dead, losing 1 gives 2 of 3 and marks one; losing 2 then gives
            // 3 of 3 and removes them.
            size_t dead = 0;
            for (mroute* x : grp) {
                uses |= x->dev == dev;
                if (x->dev == dev || (x->flags & RTNH_F_DEAD))
                    dead++;
            }
            // Needed even when the remaining members are all dead: with 0 and 1 dead and 2
            // unregistered, a down event on 2 must leave both in place.
            if (!uses)
                continue;
            for (mroute* x : grp) {
                if (dead == grp.size())
                    x->present = false;
                else if (x->dev == dev)
                    x->flags |= u8(RTNH_F_DEAD | RTNH_F_LINKDOWN);
            }
        }
    }
    // Applies one random event to the real routes and to the model under the RTNL lock, and names
    // it in what for the failure trace.
    void apply(std::mt19937& rng, std::string* what)
    {
        int dev = int(rng() % 3);
        net_device* nd = wires[dev]->dev;
        // Down and unregistration empty a device's single routes for good: they are the rarer.
        int r = int(rng() % 20);
        // Of 20 draws, 2 are down, 1 unregistration, 4 carrier loss, 4 up and 9 an MTU change.
        int kind = r < 2 ? 0 : r == 2 ? 3 : r < 7 ? 1 : r < 11 ? 2 : 4;
        rtnl_lock();
        switch (kind) {
        case 0:
            *what = "down " + std::to_string(dev);
            rt6_sync_down_dev(nd, NETDEV_DOWN);
            model_down(dev);
            break;
        case 1:
            *what = "carrier loss " + std::to_string(dev);
            carrier[dev] = false;
            test_nic::set_carrier(nd, false);
            rt6_sync_down_dev(nd, NETDEV_CHANGE);
            for (mroute& m : model)
                if (m.present && m.dev == dev && !m.local)
                    m.flags |= u8(RTNH_F_LINKDOWN);
            break;
        case 2:
            *what = "up " + std::to_string(dev);
            carrier[dev] = rng() % 3 != 0;
            // Carrier is set before the up event, because rt6_sync_up looks at it to decide
            // whether LINKDOWN goes too.
            test_nic::set_carrier(nd, carrier[dev]);
            rt6_sync_up(nd, RTNH_F_DEAD);
            for (mroute& m : model)
                if (m.present && m.dev == dev)
                    m.flags &= u8(~(RTNH_F_DEAD | (carrier[dev] ? RTNH_F_LINKDOWN : 0)));
            break;
        case 3:
            *what = "unregister " + std::to_string(dev);
            rt6_sync_down_dev(nd, NETDEV_UNREGISTER);
            // Group members go one by one here, whatever their siblings' state, so a group may be
            // left with dead members only.
            for (mroute& m : model)
                if (m.dev == dev)
                    m.present = false;
            break;
        default: {
            u32 mtu = 1280 + u32(rng() % 400);
            *what = "mtu " + std::to_string(dev) + " " + std::to_string(mtu);
            inet6_dev* idev = wires[dev]->idev;
            rt6_mtu_change(nd, mtu);
            // With the device at 1500, a change to 1600 lifts a route at 1500 but not one at 1400;
            // a change to 1300 lowers both. A route without an MTU (0) meets neither condition and
            // stays at 0.
            for (mroute& m : model)
                if (m.present && m.dev == dev && !m.locked && (m.mtu >= mtu || m.mtu == u32(idev->conf.mtu)))
                    m.mtu = mtu;
            // Address configuration records the new MTU after the routes followed it.
            idev->conf.mtu = int(mtu);
            break;
        }
        }
        rtnl_unlock();
    }
    void check(const std::string& what)
    {
        for (size_t i = 0; i < model.size(); i++) {
            const mroute& m = model[i];
            SCOPED_TRACE("after " + what + ", route " + std::to_string(i));
            // A mismatch here ends the check, as the flags and MTU of a route wrongly gone or kept
            // say nothing.
            ASSERT_EQ(in_tree(m.rt), m.present);
            if (!m.present)
                continue;
            EXPECT_EQ(nh_flags(m.rt), m.flags);
            EXPECT_EQ(mtu_metric(m.rt), m.mtu);
        }
    }
};

TEST_F(Rt6DevModelTest, RandomEventsFollowTheModel)
{
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        // A fixed seed makes the sequence of routes and events repeatable, so a failure can be
        // replayed from the seed and step.
        std::mt19937 rng(seed);
        // Each seed starts from fresh routes on devices that are up.
        for (fib6_info* rt : live) {
            nl_info info{};
            info.nl_net = net;
            spin_lock_bh(&tb->lock);
            // Routes that events have already deleted have no node and must not be deleted twice.
            // The table lock is held across both the test and the deletion.
            if (rt->node)
                fib6_del(rt, &info);
            spin_unlock_bh(&tb->lock);
        }
        // The previous seed may have ended with carrier lost, so the model's record and, further
        // down, the devices are both reset.
        for (int i = 0; i < 3; i++) {
            carrier[i] = true;
        }
        build(rng);
        for (wire* w : wires)
            test_nic::set_carrier(w->dev, true);
        for (int step = 0; step < 150; step++) {
            std::string what;
            apply(rng, &what);
            check(what);
            // A failed ASSERT returns only from check. Without this the loop would go on comparing
            // a model that no longer matches the tree.
            if (HasFatalFailure())
                return;
        }
    }
}

}  // namespace
