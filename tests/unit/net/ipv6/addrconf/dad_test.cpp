// Duplicate address detection and router solicitation in virtual time: the
// solicitations sent and when, what a duplicate does to each kind of
// address, and the router solicitation back-off.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/jiffies.h>
#include <orvek/neighbour.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/timer.h>

#include "addrconf_fixture.h"
#include "lib/test_support.h"

using namespace orvek;
using namespace actest;

namespace {

using strings = std::vector<std::string>;

class Dad : public AddrconfTest {
protected:
    void SetUp() override
    {
        AddrconfTest::SetUp();
        dflt.accept_ra = 1;
        dflt.router_solicitations = -1;
        nic = std::make_unique<nic6>();
        test_nic::set_carrier(nic->dev, true);
        rtnl_lock();
        idev = ipv6_add_dev(nic->dev);
        rtnl_unlock();
        ASSERT_FALSE(IS_ERR(idev));
        ASSERT_TRUE(idev->flags & IDEV_READY);
        neigh_var_set(idev->nd_params, NEIGH_VAR_RETRANS_TIME, HZ);
        wld().calls.clear();
    }
    void TearDown() override
    {
        if (timer_delete_sync(&idev->rs_timer))
            in6_dev_put(idev);
        rtnl_lock();
        while (!list_empty(&idev->addresses)) {
            inet6_ifaddr* ifp = owner_of<&inet6_ifaddr::dev_node>(idev->addresses.next);
            in6_ifa_hold(ifp);
            ipv6_del_addr(ifp);
        }
        rtnl_unlock();
        flush_workqueue(addrconf_wq);
        rcu_barrier();
        EXPECT_EQ(refcount_read(&idev->refcnt), 1u);
        nic.reset();
        AddrconfTest::TearDown();
    }
    // A tentative address, its DAD started at t0.
    inet6_ifaddr* start(const char* text, u32 flags = IFA_F_PERMANENT, u32 valid = INFINITY_LIFE_TIME)
    {
        in6_addr a = a6(text);
        ifa6_config cfg = {.pfx = &a,
                           .plen = 64,
                           .ifa_proto = 0,
                           .peer_pfx = nullptr,
                           .rt_priority = 0,
                           .ifa_flags = flags,
                           .preferred_lft = valid,
                           .valid_lft = valid,
                           .scope = u16(ipv6_addr_scope(&a))};
        rtnl_lock();
        inet6_ifaddr* ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
        rtnl_unlock();
        EXPECT_FALSE(IS_ERR(ifp));
        if (IS_ERR(ifp))
            return nullptr;
        t0 = jiffies;
        addrconf_dad_start(ifp);
        in6_ifa_put(ifp);
        return ifp;
    }
    strings nd_kinds(const char* prefix)
    {
        strings s;
        for (auto& [m, t] : wld().nd)
            if (m.rfind(prefix, 0) == 0)
                s.push_back(m);
        return s;
    }
    std::vector<unsigned long> nd_times(const char* prefix)
    {
        std::vector<unsigned long> v;
        for (auto& [m, t] : wld().nd)
            if (m.rfind(prefix, 0) == 0)
                v.push_back(t - t0);
        return v;
    }
    // The duplicate a received solicitation or advertisement reports.
    void duplicate(const char* text)
    {
        in6_addr a = a6(text);
        inet6_ifaddr* ifp = ipv6_get_ifaddr(&init_net, &a, nic->dev, 1);
        ASSERT_NE(ifp, nullptr) << text;
        addrconf_dad_failure(nullptr, ifp);
    }
    inet6_ifaddr* find(const char* text)
    {
        in6_addr a = a6(text);
        inet6_ifaddr* ifp = ipv6_get_ifaddr(&init_net, &a, nic->dev, 1);
        if (ifp)
            in6_ifa_put(ifp);
        return ifp;
    }
    std::unique_ptr<nic6> nic;
    inet6_dev* idev = nullptr;
    unsigned long t0 = 0;
};

TEST_F(Dad, each_transmit_is_one_solicitation_a_retransmit_time_apart)
{
    for (int transmits : {0, 1, 3}) {
        wld().nd.clear();
        idev->conf.dad_transmits = transmits;
        inet6_ifaddr* ifp = start("2001:db8::1");
        ASSERT_NE(ifp, nullptr);
        EXPECT_TRUE(ifp->flags & IFA_F_TENTATIVE);
        sleep_jiffies(HZ + transmits * HZ + 10);
        std::vector<unsigned long> t = nd_times("ns ");
        ASSERT_EQ(t.size(), size_t(transmits)) << transmits;
        for (size_t i = 0; i < t.size(); i++) {
            // The start delay is below HZ; the timer wheel may round it up
            // by one slot of its second level (8 ticks).
            EXPECT_LT(t[0], unsigned(HZ + 8)) << "the first within the start delay";
            // The retransmit time, rounded up by the timer wheel.
            if (i) {
                EXPECT_GE(t[i] - t[i - 1], unsigned(HZ)) << transmits;
                EXPECT_LE(t[i] - t[i - 1], unsigned(HZ + HZ / 8)) << transmits;
            }
        }
        EXPECT_FALSE(ifp->flags & IFA_F_TENTATIVE) << transmits;
        EXPECT_EQ(ifp->state, ADDR_STATE_POSTDAD);
        in6_addr a = ifp->addr;
        EXPECT_TRUE(ipv6_chk_addr(&init_net, &a, nic->dev, 1));
        rtnl_lock();
        in6_ifa_hold(ifp);
        ipv6_del_addr(ifp);
        rtnl_unlock();
    }
}

TEST_F(Dad, no_solicitation_without_accept_dad_and_the_address_is_announced)
{
    idev->conf.accept_dad = 0;
    idev->conf.dad_transmits = 3;
    inet6_ifaddr* ifp = start("2001:db8::2");
    sleep_jiffies(HZ + 1);
    EXPECT_EQ(nd_kinds("ns "), strings{});
    EXPECT_FALSE(ifp->flags & IFA_F_TENTATIVE);
    int news = 0;
    for (const std::string& c : wld().calls)
        news += c == "msg new 2001:db8:0:0:0:0:0:2";
    EXPECT_EQ(news, 1);
}

// A restarted run begins DAD again even for an address still probing: on a
// device that no longer resolves addresses the address passes at once.
TEST_F(Dad, a_restarted_run_begins_dad_again_for_an_address_still_probing)
{
    idev->conf.dad_transmits = 3;
    inet6_ifaddr* ifp = start("2001:db8::7");
    ASSERT_NE(ifp, nullptr);
    sleep_jiffies(HZ + 10);
    ASSERT_EQ(ifp->state, ADDR_STATE_DAD);
    size_t sent = nd_kinds("ns ").size();
    ASSERT_GE(sent, 1u);
    nic->dev->flags |= IFF_NOARP;
    rtnl_lock();
    addrconf_dad_run(idev, true);
    rtnl_unlock();
    EXPECT_EQ(ifp->state, ADDR_STATE_PREDAD);
    sleep_jiffies(4 * HZ);
    EXPECT_EQ(nd_kinds("ns ").size(), sent) << "no probe on a device without address resolution";
    EXPECT_FALSE(ifp->flags & IFA_F_TENTATIVE);
    nic->dev->flags &= ~IFF_NOARP;
}

TEST_F(Dad, enhanced_dad_sends_a_nonce)
{
    idev->conf.enhanced_dad = 1;
    start("2001:db8::3");
    sleep_jiffies(3 * HZ);
    EXPECT_EQ(nd_kinds("ns "), strings{"ns 2001:db8:0:0:0:0:0:3 nonce"});
    EXPECT_NE(find("2001:db8::3")->dad_nonce, 0u);
}

TEST_F(Dad, a_duplicate_fails_permanent_addresses_and_deletes_autoconfigured_ones)
{
    idev->conf.dad_transmits = 3;
    inet6_ifaddr* perm = start("2001:db8::10");
    start("2001:db8::11", 0, 600);
    sleep_jiffies(HZ + 10);  // DAD runs, the first solicitations are out
    ASSERT_EQ(perm->state, ADDR_STATE_DAD);
    libtest::log_capture log;
    duplicate("2001:db8::10");
    duplicate("2001:db8::11");
    sleep_jiffies(5);
    EXPECT_NE(log.text().find("IPv6: " + std::string(nic->dev->name) + ": IPv6 duplicate address 2001:db8::10 used by"),
              std::string::npos)
        << log.text();
    inet6_ifaddr* p = find("2001:db8::10");
    ASSERT_EQ(p, perm);
    EXPECT_EQ(p->flags & (IFA_F_DADFAILED | IFA_F_TENTATIVE), IFA_F_DADFAILED | IFA_F_TENTATIVE);
    EXPECT_EQ(p->state, ADDR_STATE_POSTDAD);
    EXPECT_EQ(find("2001:db8::11"), nullptr);
    // A late report changes nothing.
    wld().calls.clear();
    duplicate("2001:db8::10");
    sleep_jiffies(5);
    EXPECT_EQ(wld().calls, strings{});
    // No more solicitations for either.
    size_t sent = nd_kinds("ns ").size();
    sleep_jiffies(4 * HZ);
    EXPECT_EQ(nd_kinds("ns ").size(), sent);
}

TEST_F(Dad, a_stable_address_is_regenerated_at_most_idgen_retries_times_a_second_apart)
{
    libtest::log_capture log;
    idev->conf.dad_transmits = 3;  // DAD outlasts each round
    start("2001:db8::1:0", IFA_F_STABLE_PRIVACY, 3600);
    std::vector<std::string> tried = {"2001:db8:0:0:0:0:1:0"};
    std::vector<unsigned long> failed_at;
    for (int round = 0; round < 5; round++) {
        sleep_jiffies(HZ + HZ / 2);
        // The newest address of the prefix is in DAD: report it.
        inet6_ifaddr* cur = nullptr;
        inet6_ifaddr* ifp;
        list_for_each_entry(ifp, &idev->addresses, dev_node) if (ifp->state == ADDR_STATE_DAD) cur = ifp;
        if (!cur)
            break;
        in6_ifa_hold(cur);
        failed_at.push_back((unsigned long)jiffies);
        addrconf_dad_failure(nullptr, cur);
        sleep_jiffies(2);
        inet6_ifaddr* next = nullptr;
        list_for_each_entry(ifp, &idev->addresses, dev_node) if (ifp->state == ADDR_STATE_PREDAD) next = ifp;
        if (next)
            tried.push_back(addr_str(next->addr));
    }
    sleep_jiffies(3 * HZ);
    EXPECT_EQ(tried, (strings{"2001:db8:0:0:0:0:1:0", "2001:db8:0:0:0:0:1:11", "2001:db8:0:0:0:0:1:12",
                              "2001:db8:0:0:0:0:1:13"}));
    EXPECT_NE(log.text().find("privacy stable address generation failed because of DAD conflicts!"),
              std::string::npos);
    // The failed autoconfigured ones are gone; the last is gone too.
    EXPECT_TRUE(list_empty(&idev->addresses));
    // Each new identifier waited idgen_delay after the conflict before it
    // probed.
    ASSERT_EQ(failed_at.size(), 4u);
    for (auto& [m, when] : wld().nd) {
        for (size_t i = 1; i < tried.size(); i++) {
            if (m == "ns " + tried[i]) {
                EXPECT_GE(when, failed_at[i - 1] + HZ) << m;
            }
        }
    }
}

TEST_F(Dad, accept_dad_2_disables_ipv6_when_the_mac_based_link_local_is_taken)
{
    idev->conf.accept_dad = 2;
    // Probing lasts past the duplicate's arrival whatever the random start
    // delay drew.
    idev->conf.dad_transmits = 3;
    in6_addr ll{};
    ll.s6_addr[0] = 0xfe;
    ll.s6_addr[1] = 0x80;
    const u8* m = nic->dev->dev_addr;
    const u8 id[8] = {u8(m[0] ^ 2), m[1], m[2], 0xff, 0xfe, m[3], m[4], m[5]};
    std::memcpy(ll.s6_addr + 8, id, 8);
    std::string text = addr_str(ll);
    start(text.c_str());
    // Until the solicitation is out: DAD then runs a retransmit time longer
    // (a fixed sleep could outlast a short random start delay).
    for (unsigned i = 0; i < 2 * HZ && nd_times("ns ").empty(); i++)
        sleep_jiffies(1);
    sleep_jiffies(10);
    libtest::log_capture log;
    duplicate(text.c_str());
    sleep_jiffies(5);
    EXPECT_EQ(idev->conf.disable_ipv6, 1);
    EXPECT_NE(log.text().find("IPv6: " + std::string(nic->dev->name) + ": IPv6 being disabled!"), std::string::npos);
    int downs = 0;
    for (const std::string& c : wld().calls)
        downs += c == std::string("ifdown ") + nic->dev->name;
    EXPECT_EQ(downs, 1);
    idev->conf.disable_ipv6 = 0;
}

TEST_F(Dad, router_solicitations_3_sends_three_then_stays_silent)
{
    idev->conf.router_solicitations = 3;
    start("fe80::1");
    sleep_jiffies(60 * HZ);
    std::vector<unsigned long> t = nd_times("rs ");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(nd_kinds("rs "), strings(3, "rs fe80:0:0:0:0:0:0:1"));
    // After the first: 4 s +-10 %, then twice that +-5 %. Both timers are
    // rounded up by the wheel: by up to one 64-tick slot at the third level,
    // where a second interval of 7-9 s lies.
    long long d1 = (long long)(t[1] - t[0]), d2 = (long long)(t[2] - t[1]);
    EXPECT_GE(d1, 360);
    EXPECT_LE(d1, 440 + 8);
    EXPECT_GE(d2 * 1000000, d1 * 1900000 - 64000000);
    EXPECT_LE(d2 * 1000000, d1 * 2100000 + 64000000);
    EXPECT_FALSE(timer_pending(&idev->rs_timer));
    EXPECT_TRUE(idev->flags & IDEV_RS_SENT);
}

TEST_F(Dad, a_team_port_solicits_no_routers)
{
    nic->dev->priv_flags |= IFF_TEAM_PORT;
    start("fe80::1");
    sleep_jiffies(10 * HZ);
    EXPECT_FALSE(nd_kinds("ns ").empty()) << "DAD runs as on any device";
    EXPECT_TRUE(nd_kinds("rs ").empty());
    EXPECT_FALSE(idev->flags & IDEV_RS_SENT);
    EXPECT_FALSE(timer_pending(&idev->rs_timer));
    nic->dev->priv_flags &= ~IFF_TEAM_PORT;
}

TEST_F(Dad, solicitations_back_off_to_about_an_hour_until_an_advertisement)
{
    start("fe80::1");
    sleep_jiffies(3 * HZ);
    ASSERT_EQ(nd_kinds("rs ").size(), 1u);
    // Long enough for the interval to reach its maximum a few times.
    for (int i = 0; i < 16 && nd_kinds("rs ").size() < 14; i++)
        sleep_jiffies(3600 * HZ);
    std::vector<unsigned long> t = nd_times("rs ");
    ASSERT_GE(t.size(), 14u);
    // Measured gaps include the timer wheel's rounding (under 1/8).
    long long prev = 0;
    bool capped = false;
    for (size_t i = 1; i < t.size(); i++) {
        long long d = (long long)(t[i] - t[i - 1]);
        if (i == 1) {
            EXPECT_GE(d, 360);
            EXPECT_LE(d, 440 + 440 / 8);
        } else if (d < 3240LL * HZ) {
            EXPECT_FALSE(capped) << i;
            EXPECT_GE(d * 8, prev * 8 * 19 / 10 * 8 / 9) << i;
            EXPECT_LE(d * 8, prev * 8 * 21 / 10 * 9 / 8) << i;
        } else {
            EXPECT_LE(d, 3960LL * HZ * 9 / 8) << i;
            capped = true;
        }
        prev = d;
    }
    EXPECT_GE(idev->rs_interval, 3240 * HZ);
    EXPECT_LE(idev->rs_interval, 3960 * HZ);
    EXPECT_TRUE(capped);
    // An advertisement arrives: nothing more is sent.
    idev->flags |= IDEV_RA_RCVD;
    size_t sent = t.size();
    sleep_jiffies(8000 * HZ);
    EXPECT_EQ(nd_kinds("rs ").size(), sent);
    EXPECT_FALSE(timer_pending(&idev->rs_timer));
}

}  // namespace
