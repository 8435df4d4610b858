// Interface addresses: the checks of a new address, the hash and device
// lists, the lookups, what a deletion does to the prefix route, the events
// and /proc/net/if_inet6.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/if_addr_abi.h>
#include <orvek/jiffies.h>
#include <orvek/netlink.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>

#include "addrconf_fixture.h"
#include "addrconf_internal.h"
#include "lib/seq_read_support.h"

using namespace orvek;
using namespace actest;

namespace {

using strings = std::vector<std::string>;

class Addr : public AddrconfTest {
protected:
    void SetUp() override
    {
        AddrconfTest::SetUp();
        nic = std::make_unique<nic6>();
        rtnl_lock();
        idev = ipv6_add_dev(nic->dev);
        rtnl_unlock();
        ASSERT_FALSE(IS_ERR(idev));
        wld().calls.clear();
    }
    void TearDown() override
    {
        // Every address still configured goes as tear-down deletes them.
        rtnl_lock();
        while (!list_empty(&idev->addresses)) {
            inet6_ifaddr* ifp = owner_of<&inet6_ifaddr::dev_node>(idev->addresses.next);
            in6_ifa_hold(ifp);
            ipv6_del_addr(ifp);
        }
        rtnl_unlock();
        rcu_barrier();
        EXPECT_EQ(refcount_read(&idev->refcnt), 1u);
        nic.reset();
        rcu_barrier();
        EXPECT_EQ(wld().live_routes, 0);
        AddrconfTest::TearDown();
    }
    inet6_ifaddr* add(const char* text, unsigned plen = 64, u32 flags = IFA_F_PERMANENT | IFA_F_NODAD,
                      u32 valid = INFINITY_LIFE_TIME, inet6_dev* on = nullptr, netlink_ext_ack* extack = nullptr,
                      const char* peer = nullptr)
    {
        in6_addr a = a6(text), p = peer ? a6(peer) : in6_addr{};
        ifa6_config cfg = {.pfx = &a,
                           .plen = plen,
                           .ifa_proto = 0,
                           .peer_pfx = peer ? &p : nullptr,
                           .rt_priority = 0,
                           .ifa_flags = flags,
                           .preferred_lft = valid,
                           .valid_lft = valid,
                           .scope = u16(ipv6_addr_scope(&a))};
        rtnl_lock();
        inet6_ifaddr* ifp = ipv6_add_addr(on ? on : idev, &cfg, true, extack);
        rtnl_unlock();
        if (!IS_ERR(ifp))
            in6_ifa_put(ifp);  // the list keeps it
        return ifp;
    }
    void del(inet6_ifaddr* ifp)
    {
        in6_ifa_hold(ifp);
        rtnl_lock();
        ipv6_del_addr(ifp);
        rtnl_unlock();
    }
    strings order()
    {
        strings s;
        inet6_ifaddr* ifp;
        list_for_each_entry(ifp, &idev->addresses, dev_node) s.push_back(addr_str(ifp->addr));
        return s;
    }
    strings calls_with(const char* prefix)
    {
        strings s;
        for (const std::string& c : wld().calls)
            if (c.rfind(prefix, 0) == 0)
                s.push_back(c);
        return s;
    }
    bool chk(const char* text, const net_device* dev, int strict = 0)
    {
        in6_addr a = a6(text);
        return ipv6_chk_addr(&init_net, &a, dev, strict);
    }
    std::unique_ptr<nic6> nic;
    inet6_dev* idev = nullptr;
};

TEST_F(Addr, refused_addresses_leave_nothing_behind)
{
    struct row {
        const char* addr;
        u32 flags;
        bool dead, disabled;
        int validator_err, f6i_err;
        int err;
        const char* msg;
    } rows[] = {
        {"::", 0, false, false, 0, 0, -EADDRNOTAVAIL, "ipv6: Invalid address"},
        {"ff02::5", 0, false, false, 0, 0, -EADDRNOTAVAIL,
         "ipv6: Cannot assign multicast address without \"IFA_F_MCAUTOJOIN\" flag"},
        {"::1", 0, false, false, 0, 0, -EADDRNOTAVAIL, "ipv6: Cannot assign loopback address on this device"},
        {"2001:db8::1", 0, true, false, 0, 0, -ENODEV, "ipv6: device is going away"},
        {"2001:db8::1", 0, false, true, 0, 0, -EACCES, "ipv6: IPv6 is disabled on this device"},
        {"2001:db8::1", 0, false, false, -EADDRINUSE, 0, -EADDRINUSE, nullptr},
        {"2001:db8::1", 0, false, false, 0, -ENOMEM, -ENOMEM, nullptr},
    };
    for (const row& r : rows) {
        idev->dead = r.dead;
        idev->conf.disable_ipv6 = r.disabled;
        wld().validator_err = r.validator_err;
        wld().f6i_err = r.f6i_err;
        netlink_ext_ack extack{};
        inet6_ifaddr* ifp = add(r.addr, 64, r.flags, INFINITY_LIFE_TIME, nullptr, &extack);
        ASSERT_TRUE(IS_ERR(ifp)) << r.addr;
        EXPECT_EQ(PTR_ERR(ifp), r.err) << r.addr;
        if (r.msg) {
            ASSERT_NE(extack._msg, nullptr) << r.addr;
            EXPECT_STREQ(extack._msg, r.msg);
        }
        EXPECT_TRUE(list_empty(&idev->addresses));
        EXPECT_EQ(refcount_read(&idev->refcnt), 1u);
        EXPECT_FALSE(chk(r.addr, nullptr));
        idev->dead = 0;
        idev->conf.disable_ipv6 = 0;
        wld().validator_err = wld().f6i_err = 0;
    }
    // A joined multicast address is accepted.
    EXPECT_FALSE(IS_ERR(add("ff02::5", 128, IFA_F_MCAUTOJOIN | IFA_F_NODAD)));
}

TEST_F(Addr, one_address_once_per_device_but_on_several_devices)
{
    nic6 other;
    rtnl_lock();
    inet6_dev* oidev = ipv6_add_dev(other.dev);
    rtnl_unlock();
    ASSERT_FALSE(IS_ERR(oidev));
    ASSERT_FALSE(IS_ERR(add("2001:db8::1")));
    EXPECT_EQ(PTR_ERR(add("2001:db8::1")), -EEXIST);
    inet6_ifaddr* on_other = add("2001:db8::1", 64, IFA_F_PERMANENT | IFA_F_NODAD, INFINITY_LIFE_TIME, oidev);
    ASSERT_FALSE(IS_ERR(on_other));
    in6_addr a = a6("2001:db8::1");
    EXPECT_EQ(ipv6_dev_find(&init_net, &a, other.dev), other.dev);
    EXPECT_EQ(ipv6_dev_find(&init_net, &a, nic->dev), nic->dev);
    del(on_other);
    EXPECT_EQ(ipv6_dev_find(&init_net, &a, other.dev), nullptr);
    EXPECT_EQ(refcount_read(&oidev->refcnt), 1u);
}

TEST_F(Addr, tentative_addresses_are_invisible_unless_optimistic)
{
    inet6_ifaddr* plain = add("fe80::1", 64, IFA_F_PERMANENT);
    inet6_ifaddr* nodad = add("fe80::2", 64, IFA_F_PERMANENT | IFA_F_NODAD);
    inet6_ifaddr* opt = add("fe80::3", 64, IFA_F_OPTIMISTIC);
    ASSERT_FALSE(IS_ERR(plain));
    ASSERT_FALSE(IS_ERR(nodad));
    ASSERT_FALSE(IS_ERR(opt));
    EXPECT_TRUE(plain->flags & IFA_F_TENTATIVE);
    EXPECT_FALSE(nodad->flags & IFA_F_TENTATIVE);
    EXPECT_EQ(plain->state, ADDR_STATE_PREDAD);
    EXPECT_FALSE(chk("fe80::1", nic->dev));
    EXPECT_TRUE(chk("fe80::2", nic->dev));
    EXPECT_TRUE(chk("fe80::3", nic->dev));
    in6_addr a = a6("fe80::3");
    EXPECT_FALSE(ipv6_chk_addr_and_flags(&init_net, &a, nic->dev, false, 0, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC));
    // The link-local address a router solicitation would use.
    in6_addr ll{};
    ASSERT_EQ(ipv6_get_lladdr(nic->dev, &ll, IFA_F_TENTATIVE), 0);
    EXPECT_EQ(addr_str(ll), "fe80:0:0:0:0:0:0:2");
    EXPECT_EQ(ipv6_get_lladdr(nic->dev, &ll, IFA_F_TENTATIVE | IFA_F_PERMANENT), -EADDRNOTAVAIL);
}

TEST_F(Addr, the_device_list_keeps_the_widest_scope_first)
{
    add("fe80::1");
    add("2001:db8::1");
    add("fec0::1");
    add("2001:db8::2");
    add("fe80::2");
    EXPECT_EQ(order(), (strings{"2001:db8:0:0:0:0:0:2", "2001:db8:0:0:0:0:0:1", "fec0:0:0:0:0:0:0:1",
                                "fe80:0:0:0:0:0:0:2", "fe80:0:0:0:0:0:0:1"}));
    // The link-local search stops at the site-local address.
    in6_addr ll{};
    ASSERT_EQ(ipv6_get_lladdr(nic->dev, &ll, 0), 0);
    EXPECT_EQ(addr_str(ll), "fe80:0:0:0:0:0:0:1");
}

TEST_F(Addr, another_devices_address_matches_only_if_global_and_not_strict)
{
    nic6 other;
    add("2001:db8::1");
    add("fe80::1");
    struct row {
        const char* addr;
        net_device* dev;
        int strict;
        bool found;
    } rows[] = {
        {"2001:db8::1", nullptr, 0, true},      {"fe80::1", nullptr, 0, true},
        {"2001:db8::1", nic->dev, 1, true},     {"fe80::1", nic->dev, 1, true},
        {"2001:db8::1", other.dev, 0, true},    {"2001:db8::1", other.dev, 1, false},
        {"fe80::1", other.dev, 0, false},       {"2001:db8::2", nullptr, 0, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(chk(r.addr, r.dev, r.strict), r.found) << r.addr << " strict " << r.strict;
        in6_addr a = a6(r.addr);
        inet6_ifaddr* ifp = ipv6_get_ifaddr(&init_net, &a, r.dev, r.strict);
        EXPECT_EQ(ifp != nullptr, r.found) << r.addr;
        if (ifp) {
            EXPECT_EQ(addr_str(ifp->addr), addr_str(a));
            in6_ifa_put(ifp);
        }
    }
}

TEST_F(Addr, prefix_checks_use_each_addresses_own_length_or_the_given_one)
{
    add("2001:db8:1::1", 48);
    in6_addr in = a6("2001:db8:1:ffff::9"), out = a6("2001:db8:2::9");
    EXPECT_TRUE(ipv6_chk_prefix(&in, nic->dev));
    EXPECT_FALSE(ipv6_chk_prefix(&out, nic->dev));
    EXPECT_TRUE(ipv6_chk_custom_prefix(&out, 32, nic->dev));
    EXPECT_FALSE(ipv6_chk_custom_prefix(&in, 64, nic->dev));
}

TEST_F(Addr, deleting_a_permanent_address_decides_its_prefix_route)
{
    const unsigned long hz = HZ;
    struct other {
        const char* addr;
        unsigned plen;
        u32 flags;
        u32 valid;
    };
    struct row {
        const char* what;
        std::vector<other> others;
        u32 flags;  // of the address deleted
        std::string expect;  // "" no decision carried out
    } rows[] = {
        {"alone", {}, IFA_F_PERMANENT, "prefix del"},
        {"another permanent", {{"2001:db8::2", 64, IFA_F_PERMANENT, INFINITY_LIFE_TIME}}, IFA_F_PERMANENT, ""},
        {"a route-less one", {{"2001:db8::2", 64, IFA_F_NOPREFIXROUTE, 300}}, IFA_F_PERMANENT, ""},
        {"other prefix length", {{"2001:db8::2", 56, IFA_F_PERMANENT, INFINITY_LIFE_TIME}}, IFA_F_PERMANENT,
         "prefix del"},
        {"autoconfigured", {{"2001:db8::2", 64, 0, 300}, {"2001:db8::3", 64, 0, 100}}, IFA_F_PERMANENT,
         "expire +300"},
        {"autoconfigured forever", {{"2001:db8::2", 64, 0, 100}, {"2001:db8::3", 64, 0, INFINITY_LIFE_TIME}},
         IFA_F_PERMANENT, "prefix expire 0"},
        {"beyond the tick range", {{"2001:db8::2", 64, 0, 0xfffffffe}}, IFA_F_PERMANENT, "expire +21474836"},
        {"the deleted one is not permanent", {}, 0, ""},
        {"the deleted one has no route", {}, IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE, ""},
    };
    for (const row& r : rows) {
        std::vector<inet6_ifaddr*> others;
        for (const other& o : r.others)
            others.push_back(add(o.addr, o.plen, o.flags | IFA_F_NODAD, o.valid));
        inet6_ifaddr* ifp = add("2001:db8::1", 64, r.flags | IFA_F_NODAD);
        ASSERT_FALSE(IS_ERR(ifp)) << r.what;
        unsigned long updated = others.empty() ? 0 : others[0]->updated;
        wld().calls.clear();
        del(ifp);
        strings got = calls_with("prefix ");
        std::string expect = r.expect;
        if (expect.rfind("expire +", 0) == 0)
            expect = "prefix expire " + std::to_string(updated + std::stoul(expect.substr(8)) * hz);
        EXPECT_EQ(got, expect.empty() ? strings{} : strings{expect}) << r.what;
        for (inet6_ifaddr* o : others)
            del(o);
    }
}

TEST_F(Addr, a_deletion_undoes_the_address_in_order_and_returns_its_references)
{
    idev->conf.forwarding = 1;
    inet6_ifaddr* ifp = add("2001:db8:5::1", 64, IFA_F_PERMANENT, INFINITY_LIFE_TIME, nullptr, nullptr, "2001:db8:9::1");
    ASSERT_FALSE(IS_ERR(ifp));
    rtnl_lock();
    __ipv6_ifa_notify(RTM_NEWADDR, ifp);
    rtnl_unlock();
    EXPECT_EQ(wld().calls, (strings{"msg new 2001:db8:5:0:0:0:0:1", "ins_rt", "ac_inc 2001:db8:5:0:0:0:0:0",
                                    "prefix add 2001:db8:9:0:0:0:0:1/128 metric 0"}));
    int gen = atomic_read(&init_net.ipv6.dev_addr_genid);
    wld().calls.clear();
    del(ifp);
    EXPECT_EQ(wld().calls,
              (strings{"msg del 2001:db8:5:0:0:0:0:1", "ac_dec 2001:db8:5:0:0:0:0:0", "leave ff02:0:0:0:0:1:ff00:1",
                       "prefix get 2001:db8:9:0:0:0:0:1/128", "del_rt", "prefix del", "prefsrc 2001:db8:5:0:0:0:0:1"}));
    EXPECT_EQ(atomic_read(&init_net.ipv6.dev_addr_genid), gen + 1);
    EXPECT_FALSE(chk("2001:db8:5::1", nullptr));
    EXPECT_TRUE(list_empty(&idev->addresses));
    rcu_barrier();
    EXPECT_EQ(wld().live_routes, 0);
    EXPECT_EQ(refcount_read(&idev->refcnt), 1u);
}

TEST_F(Addr, fixed_addresses_are_usable_and_announced_at_once)
{
    in6_addr a = a6("2001:db8:7::7");
    rtnl_lock();
    add_addr(idev, &a, 64, 0, IFAPROT_KERNEL_LO);
    rtnl_unlock();
    EXPECT_TRUE(chk("2001:db8:7::7", nic->dev));
    inet6_ifaddr* ifp = ipv6_get_ifaddr(&init_net, &a, nic->dev, 1);
    ASSERT_NE(ifp, nullptr);
    EXPECT_EQ(ifp->flags, IFA_F_PERMANENT);
    EXPECT_EQ(ifp->valid_lft, INFINITY_LIFE_TIME);
    EXPECT_EQ(ifp->ifa_proto, IFAPROT_KERNEL_LO);
    in6_ifa_put(ifp);
    EXPECT_EQ(calls_with("msg "), strings{"msg new 2001:db8:7:0:0:0:0:7"});
}

TEST_F(Addr, solicited_node_groups_skip_loopback_and_noarp_devices)
{
    in6_addr a = a6("2001:db8::12:3456");
    addrconf_join_solict(nic->dev, &a);
    addrconf_leave_solict(idev, &a);
    nic->dev->flags |= IFF_NOARP;
    addrconf_join_solict(nic->dev, &a);
    addrconf_leave_solict(idev, &a);
    nic->dev->flags &= ~IFF_NOARP;
    std::string n = nic->dev->name;
    EXPECT_EQ(wld().calls, (strings{"join ff02:0:0:0:0:1:ff12:3456 " + n, "leave ff02:0:0:0:0:1:ff12:3456"}));
}

TEST_F(Addr, the_subnet_router_anycast_address_needs_a_real_prefix)
{
    struct row {
        const char* addr;
        unsigned plen;
        strings calls;
    } rows[] = {
        {"2001:db8:1:2::99", 64, {"ac_inc 2001:db8:1:2:0:0:0:0", "ac_dec 2001:db8:1:2:0:0:0:0"}},
        {"2001:db8::1", 127, {}},
        {"2001:db8::1", 128, {}},
        {"::5", 64, {}},
    };
    for (const row& r : rows) {
        inet6_ifaddr ifa{};
        ifa.addr = a6(r.addr);
        ifa.prefix_len = r.plen;
        ifa.idev = idev;
        wld().calls.clear();
        addrconf_join_anycast(&ifa);
        addrconf_leave_anycast(&ifa);
        EXPECT_EQ(wld().calls, r.calls) << r.addr << "/" << r.plen;
    }
}

TEST_F(Addr, a_source_route_loops_when_it_leaves_and_returns)
{
    add("2001:db8::a");
    add("2001:db8::b");
    const char* L1 = "2001:db8::a";
    const char* L2 = "2001:db8::b";
    const char* R = "2001:db8::99";
    struct row {
        std::vector<const char*> segs;
        int loop;
    } rows[] = {
        {{L1, L2, R, L1}, 1}, {{L1, R, L2}, 1}, {{L1, R, L1}, 1}, {{L1, L2}, 0},
        {{R, L1, R}, 0},      {{R, R, L1}, 0},  {{L1}, 0},        {{}, 0},
    };
    for (const row& r : rows) {
        std::vector<in6_addr> segs;
        std::string what;
        for (const char* s : r.segs) {
            segs.push_back(a6(s));
            what += std::string(s == R ? "R" : "L") + " ";
        }
        EXPECT_EQ(ipv6_chk_rpl_srh_loop(&init_net, segs.data(), u8(segs.size())), r.loop) << what;
    }
}

TEST_F(Addr, if_inet6_lists_each_address_once_across_restarted_reads)
{
    std::set<std::string> expect;
    char line[128];
    for (int i = 1; i <= 120; i++) {
        char text[64];
        std::snprintf(text, sizeof(text), "2001:db8::%x", i);
        ASSERT_FALSE(IS_ERR(add(text, 64, IFA_F_PERMANENT | IFA_F_NODAD)));
        std::snprintf(line, sizeof(line), "20010db8%024x %02x 40 00 82 %8s", i, unsigned(nic->dev->ifindex),
                      nic->dev->name);
        expect.insert(line);
    }
    struct {
        struct net* net;
        unsigned int bucket;
        int offset;
    } state{&init_net, 0, 0};
    std::vector<char> buf(64 * 1024);
    long n = seq_read_support::read_all(if6_proc_seq_ops(), &state, buf.data(), buf.size());
    ASSERT_GT(n, 4096);  // more than one page: the reader stopped and resumed
    std::set<std::string> got;
    std::string text(buf.data(), size_t(n));
    size_t lines = 0;
    for (size_t p = 0; p < text.size();) {
        size_t e = text.find('\n', p);
        got.insert(text.substr(p, e - p));
        lines++;
        p = e + 1;
    }
    EXPECT_EQ(lines, expect.size());
    EXPECT_EQ(got, expect);
}

TEST_F(Addr, if_inet6_shows_the_loopback_address)
{
    net_device* lo = init_net.loopback_dev;
    ASSERT_NE(lo, nullptr);
    rtnl_lock();
    inet6_dev* lidev = __in6_dev_get(lo) ? __in6_dev_get(lo) : ipv6_add_dev(lo);
    ASSERT_FALSE(IS_ERR(lidev));
    add_addr(lidev, &in6addr_loopback, 128, int(ADDR_TYPE_LOOPBACK), IFAPROT_KERNEL_LO);
    rtnl_unlock();
    struct {
        struct net* net;
        unsigned int bucket;
        int offset;
    } state{&init_net, 0, 0};
    char buf[4096];
    ASSERT_GT(seq_read_support::read_all(if6_proc_seq_ops(), &state, buf, sizeof(buf)), 0);
    EXPECT_NE(std::string(buf).find("00000000000000000000000000000001 01 80 10 80       lo\n"), std::string::npos)
        << buf;
    in6_addr one = in6addr_loopback;
    inet6_ifaddr* ifp = ipv6_get_ifaddr(&init_net, &one, lo, 1);
    ASSERT_NE(ifp, nullptr);
    rtnl_lock();
    ipv6_del_addr(ifp);
    rtnl_unlock();
    release_idev(lo);
}

}  // namespace
