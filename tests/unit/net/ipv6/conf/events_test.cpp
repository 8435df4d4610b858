// Address configuration following device events on test NICs: IPv6 state
// on registration, the link-local address once the link is ready, the
// tear-down on a down and its keep_addr_on_down exception, the MTU floor,
// carrier flaps, and the references unregistration returns.
#include <algorithm>
#include <random>
#include <string>

#include <orvek/addrconf.h>
#include <orvek/if_addr_abi.h>
#include <orvek/inet.h>
#include <orvek/ip6_fib.h>
#include <orvek/net_namespace.h>
#include <orvek/rtnetlink.h>
#include <orvek/workqueue.h>

#include "../../rtnl/rtnl_fixture.h"
#include "conf_support.h"
#include "fs/procfs_read.h"
#include "net_namespace_internal.h"

namespace {

using namespace rtnltest;
using conf6test::routes;

in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// The device's addresses: "<first group>... flags" in list order, e.g.
// "fe80 tentative".
std::vector<std::string> addrs(net_device* dev)
{
    std::vector<std::string> out;
    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev)
        return out;
    inet6_ifaddr* ifa;
    read_lock_bh(&idev->lock);
    list_for_each_entry(ifa, &idev->addresses, dev_node)
    {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%x:%x%s%s", unsigned(ifa->addr.s6_addr[0] << 8 | ifa->addr.s6_addr[1]),
                      unsigned(ifa->addr.s6_addr[14] << 8 | ifa->addr.s6_addr[15]),
                      (ifa->flags & IFA_F_TENTATIVE) ? " tentative" : "", ifa->host_route ? " route" : "");
        out.push_back(buf);
    }
    read_unlock_bh(&idev->lock);
    return out;
}

class Events6Test : public RtnlTest {
protected:
    ipv6_devconf saved_all{}, saved_dflt{};
    int baseline = 0;
    void SetUp() override
    {
        RtnlTest::SetUp();
        // Host routes of addresses older than the test (the loopback
        // device's) stay counted.
        const int live = routes().live;
        routes() = conf6test::route_world{};
        routes().live = baseline = live;
        saved_all = *init_net.ipv6.devconf_all;
        saved_dflt = *init_net.ipv6.devconf_dflt;
        // No DAD probes: addresses stay tentative until a test says.
        init_net.ipv6.devconf_dflt->accept_dad = 0;
    }
    void TearDown() override
    {
        RtnlTest::TearDown();
        rcu_barrier();
        EXPECT_EQ(routes().live, baseline) << "every host route freed";
        saved_all.sysctl_header = init_net.ipv6.devconf_all->sysctl_header;
        saved_dflt.sysctl_header = init_net.ipv6.devconf_dflt->sysctl_header;
        *init_net.ipv6.devconf_all = saved_all;
        *init_net.ipv6.devconf_dflt = saved_dflt;
    }
    void up(net_device* dev, bool on = true)
    {
        rtnl_lock();
        EXPECT_EQ(dev_change_flags(dev, on ? (dev->flags | IFF_UP) : (dev->flags & ~IFF_UP), nullptr), 0);
        rtnl_unlock();
    }
    void carrier(net_device* dev, bool on)
    {
        test_nic::set_carrier(dev, on);
        // The link watcher's event, at once.
        rtnl_lock();
        linkwatch_run_queue();
        rtnl_unlock();
    }
    void mtu(net_device* dev, int m)
    {
        rtnl_lock();
        EXPECT_EQ(dev_set_mtu(dev, m), 0);
        rtnl_unlock();
    }
    void add_global(net_device* dev, const char* text)
    {
        in6_addr a = a6(text);
        rtnl_lock();
        add_addr(__in6_dev_get(dev), &a, 64, 0, 0);
        rtnl_unlock();
    }
};

TEST_F(Events6Test, LinkLocalWaitsForTheCarrier)
{
    net_device* dev = add_nic();
    inet6_dev* idev = __in6_dev_get(dev);
    ASSERT_NE(idev, nullptr) << "registration makes the state";
    EXPECT_FALSE(idev->flags & IDEV_READY);
    carrier(dev, false);
    up(dev);
    EXPECT_TRUE(addrs(dev).empty()) << "no link yet";
    EXPECT_FALSE(idev->flags & IDEV_READY);
    carrier(dev, true);
    EXPECT_TRUE(idev->flags & IDEV_READY);
    ASSERT_EQ(addrs(dev).size(), 1u);
    EXPECT_EQ(addrs(dev)[0].substr(0, 4), "fe80");
    auto& c = routes().calls;
    EXPECT_NE(std::find(c.begin(), c.end(), std::string("sync_up ") + dev->name + " 1"), c.end());
}

// A device that takes no address configuration gets no address when it
// comes up; MLD is restarted on it all the same.
TEST_F(Events6Test, NoAddrconfDeviceComesUpWithoutAddresses)
{
    net_device* dev = add_nic();
    inet6_dev* idev = __in6_dev_get(dev);
    ASSERT_NE(idev, nullptr);
    dev->priv_flags |= IFF_NO_ADDRCONF;
    carrier(dev, true);
    int mc = routes().mc_up;
    up(dev);
    EXPECT_TRUE(addrs(dev).empty());
    EXPECT_FALSE(idev->flags & IDEV_READY);
    EXPECT_GT(routes().mc_up, mc) << "MLD restarted";
    carrier(dev, false);
    carrier(dev, true);
    EXPECT_TRUE(addrs(dev).empty()) << "nor when the link comes back";
    dev->priv_flags &= ~IFF_NO_ADDRCONF;
}

TEST_F(Events6Test, DownRemovesAddressesUnlessKept)
{
    net_device* dev = add_nic();
    carrier(dev, true);
    up(dev);
    add_global(dev, "2001:db8::1");
    ASSERT_EQ(addrs(dev).size(), 2u);

    // A plain down takes everything.
    up(dev, false);
    EXPECT_TRUE(addrs(dev).empty());
    EXPECT_FALSE(__in6_dev_get(dev)->flags & IDEV_READY);

    // With keep_addr_on_down the global permanent one stays, tentative and
    // without its host route; the link-local one goes.
    up(dev);
    add_global(dev, "2001:db8::1");
    init_net.ipv6.devconf_all->keep_addr_on_down = 1;
    up(dev, false);
    std::vector<std::string> kept = addrs(dev);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], "2001:1 tentative");
    // Up again: a new host route and its prefix route.
    int allocs = routes().f6i_allocs;
    routes().calls.clear();
    up(dev);
    EXPECT_GT(routes().f6i_allocs, allocs);
    auto& c = routes().calls;
    EXPECT_NE(std::find(c.begin(), c.end(), std::string("prefix ") + dev->name + " /64"), c.end());
    bool has_global = false;
    for (const auto& a : addrs(dev))
        has_global |= a.rfind("2001:1", 0) == 0 && a.find("route") != std::string::npos;
    EXPECT_TRUE(has_global);
}

TEST_F(Events6Test, MtuBelowTheFloorRemovesTheState)
{
    net_device* dev = add_nic();
    carrier(dev, true);
    up(dev);
    ASSERT_FALSE(addrs(dev).empty());
    mtu(dev, 1200);
    EXPECT_EQ(__in6_dev_get(dev), nullptr);
    mtu(dev, 1500);
    inet6_dev* idev = __in6_dev_get(dev);
    ASSERT_NE(idev, nullptr);
    EXPECT_EQ(idev->conf.mtu, 1500);
    EXPECT_EQ(addrs(dev).size(), 1u) << "the link is ready: its link-local address again";
    mtu(dev, 1400);
    EXPECT_EQ(idev->conf.mtu, 1400);
    auto& c = routes().calls;
    EXPECT_NE(std::find(c.begin(), c.end(), std::string("mtu ") + dev->name + " 1400"), c.end());
}

TEST_F(Events6Test, CarrierFlapRestartsMldNotDad)
{
    net_device* dev = add_nic();
    carrier(dev, true);
    up(dev);
    int mc = routes().mc_up;
    carrier(dev, false);
    auto& c = routes().calls;
    EXPECT_NE(std::find(c.begin(), c.end(), std::string("sync_down ") + dev->name + " 4"), c.end());
    carrier(dev, true);
    EXPECT_GT(routes().mc_up, mc) << "reports sent again";
    EXPECT_NE(std::find(c.begin(), c.end(), std::string("sync_up ") + dev->name + " 16"), c.end());
}

TEST_F(Events6Test, DisableIpv6ThenEnableBringsAddressesBack)
{
    net_device* dev = add_nic();
    carrier(dev, true);
    up(dev);
    ASSERT_FALSE(addrs(dev).empty());
    rtnl_lock();
    inet6_dev* idev = __in6_dev_get(dev);
    idev->conf.disable_ipv6 = 1;
    addrconf_ifdown(dev, false);
    rtnl_unlock();
    EXPECT_TRUE(addrs(dev).empty());
    rtnl_lock();
    idev->conf.disable_ipv6 = 0;
    netdev_notifier_info info = {.dev = dev, .extack = nullptr};
    addrconf_notify(nullptr, NETDEV_UP, &info);
    rtnl_unlock();
    EXPECT_FALSE(addrs(dev).empty());
}

// A change of IFF_NOARP on a ready device runs DAD again on its
// addresses; a plain carrier flap does not.
TEST_F(Events6Test, NoarpChangeRerunsDad)
{
    net_device* dev = add_nic();
    carrier(dev, true);
    up(dev);
    auto& c = routes().calls;
    const std::string rerun = std::string("dad_run ") + dev->name + " restart";
    EXPECT_NE(std::find(c.begin(), c.end(), std::string("dad_run ") + dev->name), c.end()) << "DAD on becoming ready";
    c.clear();
    carrier(dev, false);
    carrier(dev, true);
    EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const std::string& x) { return x.rfind("dad_run", 0) == 0; }), 0)
        << "no DAD after a carrier flap";
    rtnl_lock();
    EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_NOARP, nullptr), 0);
    rtnl_unlock();
    EXPECT_NE(std::find(c.begin(), c.end(), rerun), c.end());
}

// The loopback device keeps its IPv6 state below the MTU floor; only its
// addresses go.
TEST_F(Events6Test, LoopbackKeepsItsStateBelowTheFloor)
{
    net_device* lo = init_net.loopback_dev;
    ASSERT_NE(lo, nullptr);
    inet6_dev* idev = __in6_dev_get(lo);
    ASSERT_NE(idev, nullptr);
    up(lo);
    ASSERT_FALSE(addrs(lo).empty()) << "::1 on an up loopback device";
    rcu_barrier();
    baseline = routes().live;  // its host route stays after the test
    const int saved = int(lo->mtu);
    mtu(lo, 1200);
    EXPECT_EQ(__in6_dev_get(lo), idev);
    EXPECT_TRUE(addrs(lo).empty());
    mtu(lo, saved);
    up(lo, false);
    up(lo);
    EXPECT_FALSE(addrs(lo).empty()) << "::1 again";
}

// Unregistration gives back the device's references (the wait for them
// would not end otherwise) and every host route.
TEST_F(Events6Test, UnregistrationReturnsEverything)
{
    net_device* dev = add_nic();
    carrier(dev, true);
    up(dev);
    add_global(dev, "2001:db8::7");
    ASSERT_EQ(addrs(dev).size(), 2u);
    nics.clear();
    unregister_netdev(dev);
    EXPECT_EQ(dev->ip6_ptr, nullptr);
    free_netdev(dev);
    rcu_barrier();
    EXPECT_EQ(routes().live, baseline);
}

// An RTM_NEWADDR of 2001:db8::1/64 on the device of the index.
msg_builder newaddr_req(int ifindex)
{
    msg_builder m(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 1);
    ifaddrmsg h{};
    h.ifa_family = AF_INET6;
    h.ifa_prefixlen = 64;
    h.ifa_index = unsigned(ifindex);
    m.raw(&h, sizeof(h));
    in6_addr a = a6("2001:db8::1");
    m.attr(IFA_LOCAL, &a, 16);
    return m;
}

// Address requests on devices that have no IPv6 state of their own yet:
// a fresh namespace's loopback device (its registration gives it the
// state, so the request only adds the address) and a device below the
// IPv6 MTU (refused, and left without state). Either way the request is
// answered, the device's references come back, and the namespace goes.
TEST_F(Events6Test, AddressRequestsOnFreshDevicesCompleteAndReturnTheirReferences)
{
    struct net* n = copy_net_ns(CLONE_NEWNET, init_net.user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(n));
    net_device* lo = n->loopback_dev;
    ASSERT_NE(lo, nullptr);
    EXPECT_NE(__in6_dev_get(lo), nullptr) << "registration made the state";
    {
        in_netns in(n);
        int fd = route_socket();
        const int before = netdev_refcnt_read(lo);
        auto m = newaddr_req(lo->ifindex);
        ack a = ask(fd, m);
        EXPECT_EQ(a.error, 0) << a.msg;
        auto now = addrs(lo);
        EXPECT_TRUE(std::any_of(now.begin(), now.end(), [](const std::string& x) { return x.rfind("2001:1", 0) == 0; }))
            << testing::PrintToString(now);
        EXPECT_EQ(netdev_refcnt_read(lo), before) << "the address holds no device reference of its own";

        // A device whose MTU allows no IPv6 gets no state from a request.
        net_device* small = add_nic();
        mtu(small, 1200);
        EXPECT_EQ(__in6_dev_get(small), nullptr);
        const int small_before = netdev_refcnt_read(small);
        m = newaddr_req(small->ifindex);
        a = ask(fd, m);
        EXPECT_EQ(a.error, -EINVAL);
        EXPECT_EQ(__in6_dev_get(small), nullptr);
        EXPECT_EQ(netdev_refcnt_read(small), small_before);
        close(fd);
        nics.erase(std::find(nics.begin(), nics.end(), small));
        unregister_netdev(small);
        free_netdev(small);
    }
    // The namespace's devices go with it: the loopback device's
    // unregistration waits for nothing.
    put_net(n);
    flush_workqueue(netns_workqueue);
    rcu_barrier();
    flush_workqueue(netns_workqueue);
}

// A namespace made later: its loopback device gets its IPv6 state when it
// registers, before the special route entries take the device and a
// reference to that state; the references go with the namespace.
TEST_F(Events6Test, ANewNamespacesSpecialEntriesHoldItsLoopbacksState)
{
    struct net* n = copy_net_ns(CLONE_NEWNET, init_net.user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(n));
    inet6_dev* lo_idev = __in6_dev_get(n->loopback_dev);
    ASSERT_NE(lo_idev, nullptr);
    const netns_ipv6& v6 = n->ipv6;
    for (rt6_info* rt : {v6.ip6_null_entry, v6.ip6_prohibit_entry, v6.ip6_policy_failed_entry, v6.ip6_blackhole_entry}) {
        ASSERT_NE(rt, nullptr);
        EXPECT_EQ(rt->dst.device, n->loopback_dev);
        EXPECT_EQ(rt->idev, lo_idev);
    }
    EXPECT_GE(refcount_read(&lo_idev->refcnt), 5) << "the device's reference and the four entries'";
    put_net(n);
    flush_workqueue(netns_workqueue);
    rcu_barrier();
    flush_workqueue(netns_workqueue);
}

// What a device's IPv6 state should be after each event, by the rules of
// address configuration.
struct dev_model {
    bool up = false, carrier = false, idev = true, ready = false, disable = false;
    bool ll = false, global = false;
    int mtu = 1500;
};

enum class ev { up, down, carrier_on, carrier_off, mtu_low, mtu_high, disable, enable, add_global, keep_on, keep_off };
const char* ev_name(ev e)
{
    static const char* n[] = {"up",      "down",   "carrier on", "carrier off", "mtu 1200", "mtu 1500",
                              "disable", "enable", "add global", "keep on",     "keep off"};
    return n[int(e)];
}

void model_up_handling(dev_model& d)
{
    // The permanent addresses come back whatever the link; the automatic
    // ones with a ready link.
    if (d.up && d.carrier) {
        d.ready = true;
        d.ll = true;
    }
}

void model_step(dev_model& d, bool& keep, ev e)
{
    switch (e) {
    case ev::up:
        if (d.up)
            return;
        d.up = true;
        if (d.idev && !d.disable)
            model_up_handling(d);
        return;
    case ev::down:
        if (!d.up)
            return;
        d.up = false;
        if (d.idev) {
            d.ll = false;
            if (!(keep && !d.disable))
                d.global = false;
            d.ready = false;
        }
        return;
    case ev::carrier_on:
        if (d.carrier)
            return;
        d.carrier = true;
        if (d.up && d.idev && !d.disable && !d.ready)
            model_up_handling(d);
        return;
    case ev::carrier_off:
        d.carrier = false;
        return;
    case ev::mtu_low:
        d.mtu = 1200;
        d.idev = d.ready = d.ll = d.global = d.disable = false;
        return;
    case ev::mtu_high:
        d.mtu = 1500;
        if (!d.idev) {
            d.idev = true;
            model_up_handling(d);
        }
        return;
    case ev::disable:
        if (d.idev && !d.disable) {
            d.disable = true;
            d.ll = d.global = d.ready = false;
        }
        return;
    case ev::enable:
        if (d.idev && d.disable) {
            d.disable = false;
            model_up_handling(d);
        }
        return;
    case ev::add_global:
        if (d.idev && !d.disable)
            d.global = true;
        return;
    case ev::keep_on:
        keep = true;
        return;
    case ev::keep_off:
        keep = false;
        return;
    }
}

class Events6Random : public Events6Test {
protected:
    vfsmount* m = nullptr;
    void SetUp() override
    {
        Events6Test::SetUp();
        m = procfs_read::mount();
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override
    {
        kern_unmount(m);
        Events6Test::TearDown();
    }
    void apply(net_device* dev, ev e, int n)
    {
        switch (e) {
        case ev::up:
            up(dev);
            break;
        case ev::down:
            up(dev, false);
            break;
        case ev::carrier_on:
            carrier(dev, true);
            break;
        case ev::carrier_off:
            carrier(dev, false);
            break;
        case ev::mtu_low:
            mtu(dev, 1200);
            break;
        case ev::mtu_high:
            mtu(dev, 1500);
            break;
        case ev::disable:
        case ev::enable:
            if (__in6_dev_get(dev)) {
                EXPECT_EQ(conf6test::sysctl_write(m, std::string("net/ipv6/conf/") + dev->name + "/disable_ipv6",
                                                  e == ev::disable ? "1" : "0"),
                          1);
            }
            break;
        case ev::add_global:
            if (inet6_dev* idev = __in6_dev_get(dev); idev && !idev->conf.disable_ipv6) {
                bool have = false;
                for (const auto& a : addrs(dev))
                    have |= a.rfind("2001:", 0) == 0;
                if (!have) {
                    char text[40];
                    std::snprintf(text, sizeof(text), "2001:db8::%x", n + 1);
                    add_global(dev, text);
                }
            }
            break;
        case ev::keep_on:
        case ev::keep_off:
            EXPECT_EQ(conf6test::sysctl_write(m, "net/ipv6/conf/all/keep_addr_on_down", e == ev::keep_on ? "1" : "0"),
                      1);
            break;
        }
    }
    // The device as the model sees it.
    static std::string seen(net_device* dev)
    {
        inet6_dev* idev = __in6_dev_get(dev);
        if (!idev)
            return "no state";
        bool ll = false, global = false;
        for (const auto& a : addrs(dev)) {
            ll |= a.rfind("fe80:", 0) == 0;
            global |= a.rfind("2001:", 0) == 0;
        }
        return std::string(idev->flags & IDEV_READY ? "ready" : "not ready") + (ll ? " link-local" : "") +
               (global ? " global" : "");
    }
    static std::string expected(const dev_model& d)
    {
        if (!d.idev)
            return "no state";
        return std::string(d.ready ? "ready" : "not ready") + (d.ll ? " link-local" : "") +
               (d.global ? " global" : "");
    }
};

TEST_F(Events6Random, SequencesFollowTheModel)
{
    std::mt19937 rng(183);
    // Weighted towards the events that bring a device up, so that the
    // others meet devices with addresses.
    const ev weighted[] = {ev::up,         ev::up,       ev::up,       ev::down,       ev::carrier_on,
                           ev::carrier_on, ev::carrier_on, ev::carrier_off, ev::mtu_low, ev::mtu_high,
                           ev::mtu_high,   ev::disable,  ev::enable,   ev::enable,     ev::add_global,
                           ev::add_global, ev::keep_on,  ev::keep_off};
    for (int round = 0; round < 10; round++) {
        net_device* devs[2] = {add_nic(), add_nic()};
        for (net_device* d : devs)
            carrier(d, false);
        dev_model model[2];
        bool keep = false;
        conf6test::sysctl_write(m, "net/ipv6/conf/all/keep_addr_on_down", "0");
        std::string trail;
        for (int step = 0; step < 60; step++) {
            int which = int(rng() % 2);
            ev e = weighted[rng() % std::size(weighted)];
            trail += std::string(devs[which]->name) + " " + ev_name(e) + "; ";
            apply(devs[which], e, step);
            model_step(model[which], keep, e);
            for (int i = 0; i < 2; i++)
                ASSERT_EQ(seen(devs[i]), expected(model[i])) << devs[i]->name << " after: " << trail;
        }
        // Unregistration gives back every reference and host route.
        for (net_device* d : devs)
            unregister_netdev(d);
        for (net_device* d : devs)
            free_netdev(d);
        nics.clear();
        rcu_barrier();
        EXPECT_EQ(routes().live, baseline) << trail;
    }
}

}  // namespace
