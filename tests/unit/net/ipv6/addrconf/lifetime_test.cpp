// Address lifetimes and temporary addresses in virtual time: deprecation and
// deletion by the pass, successors requested ahead of deprecation, the
// lifetimes and desynchronisation of new temporary addresses, the giving up
// after repeated failures, and finite lifetimes beyond a tick deadline.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/if_addr_abi.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/rtnetlink.h>
#include <orvek/timer.h>
#include <orvek/workqueue.h>

#include "addrconf_fixture.h"
#include "auto_fixture.h"

using namespace orvek;
using namespace actest;

namespace {

const char* const PUB = "2001:db8:1:0:211:22ff:fe33:4455";

class Lifetime : public AutoconfTest {
protected:
    void SetUp() override
    {
        AutoconfTest::SetUp();
        idev->conf.use_tempaddr = 2;
    }
    std::vector<inet6_ifaddr*> temps()
    {
        std::vector<inet6_ifaddr*> v;
        inet6_ifaddr* ifp;
        list_for_each_entry(ifp, &idev->temp_addrs, temp_node) v.push_back(ifp);
        return v;
    }
    inet6_ifaddr* add(const char* text, u32 flags, u32 valid, u32 preferred)
    {
        in6_addr a = a6(text);
        ifa6_config cfg = {.pfx = &a,
                           .plen = 64,
                           .ifa_proto = 0,
                           .peer_pfx = nullptr,
                           .rt_priority = 0,
                           .ifa_flags = flags | IFA_F_NODAD,
                           .preferred_lft = preferred,
                           .valid_lft = valid,
                           .scope = 0};
        rtnl_lock();
        inet6_ifaddr* ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
        rtnl_unlock();
        EXPECT_FALSE(IS_ERR_OR_NULL(ifp));
        if (IS_ERR_OR_NULL(ifp))
            return nullptr;
        in6_ifa_put(ifp);
        return ifp;
    }
    static void verify()
    {
        rtnl_lock();
        addrconf_verify_rtnl(&init_net);
        rtnl_unlock();
    }
};

TEST_F(Lifetime, TemporaryAddressFromALongPrefix)
{
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 30 * 86400, 30 * 86400);
    inet6_ifaddr* pub = find(PUB);
    ASSERT_NE(pub, nullptr);
    auto t = temps();
    ASSERT_EQ(t.size(), 1u);
    inet6_ifaddr* tmp = t[0];
    EXPECT_TRUE(tmp->flags & IFA_F_TEMPORARY);
    EXPECT_EQ(tmp->public_addr, pub);
    EXPECT_EQ(std::memcmp(tmp->addr.s6_addr, pub->addr.s6_addr, 8), 0);
    EXPECT_NE(std::memcmp(tmp->addr.s6_addr + 8, pub->addr.s6_addr + 8, 8), 0);
    EXPECT_EQ(tmp->prefix_len, 64u);
    EXPECT_EQ(tmp->valid_lft, 604800u);
    EXPECT_LT(idev->desync_factor, 600u);
    EXPECT_EQ(tmp->prefered_lft, 86400u - idev->desync_factor);
    EXPECT_EQ(tmp->updated, pub->updated);
    EXPECT_TRUE(tmp->flags & IFA_F_TENTATIVE) << "a new temporary address runs DAD";
}

// Only the reserved identifiers are drawn again: one just above the
// subnet-anycast range (FDFF:FFFF:FFFF:FF80 to FDFF:FFFF:FFFF:FFFF) is taken.
TEST_F(Lifetime, TemporaryIdentifiersAvoidOnlyTheReservedRanges)
{
    wld().random8 = {{0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80},
                     {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x12, 0x34, 0x56},
                     {0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 30 * 86400, 30 * 86400);
    auto t = temps();
    ASSERT_EQ(t.size(), 1u);
    const u8 want[8] = {0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(t[0]->addr.s6_addr + 8, want, 8), 0) << addr_str(t[0]->addr);
    EXPECT_TRUE(wld().random8.empty());
    wld().random8.clear();
}

TEST_F(Lifetime, NoDesyncGivesTheFullPreferredLifetime)
{
    idev->conf.max_desync_factor = 0;
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 30 * 86400, 30 * 86400);
    EXPECT_EQ(idev->desync_factor, 0u);
    auto t = temps();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->prefered_lft, 86400u);
}

TEST_F(Lifetime, ShortPublicLifetimeMakesNoTemporary)
{
    // The regeneration advance is 3 x 1 x 1 s: a public address preferred for
    // no more than that gets none.
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 3600, 3);
    EXPECT_NE(find(PUB), nullptr);
    EXPECT_TRUE(temps().empty());
    prefix_rcv("2001:db8:2::", 64, PREFIX_INFO_AUTOCONF, 3600, 4);
    EXPECT_EQ(temps().size(), 1u);
}

TEST_F(Lifetime, SuccessorBeforeDeprecationThenDeletion)
{
    idev->conf.max_desync_factor = 0;
    idev->conf.temp_prefered_lft = 20;
    idev->conf.temp_valid_lft = 60;
    const unsigned long t0 = jiffies;
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 3600, 1800);
    auto t = temps();
    ASSERT_EQ(t.size(), 1u);
    inet6_ifaddr* first = t[0];
    in6_ifa_hold(first);
    EXPECT_EQ(first->prefered_lft, 20u);
    EXPECT_EQ(first->valid_lft, 60u);

    auto until = [&](unsigned long at) {
        long d = long(at - jiffies);
        if (d > 0)
            sleep_jiffies(d);
    };
    until(t0 + 16 * HZ);
    EXPECT_EQ(temps().size(), 1u) << "successor is due 3 s before deprecation";
    EXPECT_FALSE(first->flags & (IFA_F_TENTATIVE | IFA_F_DEPRECATED));
    until(t0 + 18 * HZ);
    ASSERT_EQ(temps().size(), 2u);
    EXPECT_EQ(temps()[0]->public_addr, find(PUB)) << "the newest first";
    EXPECT_EQ(first->regen_tries, 1);
    EXPECT_FALSE(first->flags & IFA_F_DEPRECATED);
    until(t0 + 21 * HZ);
    EXPECT_TRUE(first->flags & IFA_F_DEPRECATED);
    EXPECT_NE(first->state, ADDR_STATE_DEAD);
    until(t0 + 61 * HZ);
    EXPECT_EQ(first->state, ADDR_STATE_DEAD);
    EXPECT_EQ(find(addr_str(first->addr).c_str()), nullptr);
    in6_ifa_put(first);
}

TEST_F(Lifetime, PreferredZeroDeprecatesTemporariesAtOnce)
{
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 86400, 86400);
    auto t = temps();
    ASSERT_EQ(t.size(), 1u);
    t[0]->flags &= ~IFA_F_TENTATIVE;
    t[0]->regen_tries = 1;
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 86400, 0);
    EXPECT_EQ(t[0]->prefered_lft, 0u);
    EXPECT_EQ(t[0]->regen_tries, 1) << "a preferred lifetime of 0 keeps the successor mark";
    sleep_jiffies(2);  // the pass, queued at once
    EXPECT_TRUE(t[0]->flags & IFA_F_DEPRECATED);
    EXPECT_TRUE(find(PUB)->flags & IFA_F_DEPRECATED);
}

// A temporary address that has outlived its own maximum preferred lifetime
// still lets a renewed public address ask for its successor: the caller's
// preferred lifetime decides, not the one cut to that address's maximum.
TEST_F(Lifetime, RenewalOfAnOutlivedTemporaryRequestsASuccessor)
{
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 30 * 86400, 30 * 86400);
    auto t = temps();
    ASSERT_EQ(t.size(), 1u);
    inet6_ifaddr* old = t[0];
    old->flags &= ~IFA_F_TENTATIVE;
    old->regen_tries = 1;  // its successor was asked for and refused
    old->created = jiffies - 2 * 86400 * HZ;
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 30 * 86400, 30 * 86400);
    EXPECT_EQ(old->prefered_lft, 0u);
    sleep_jiffies(2);  // the pass, queued at once
    t = temps();
    ASSERT_EQ(t.size(), 2u) << "the pass asked for a successor";
    EXPECT_NE(t[0], old);
    EXPECT_EQ(t[0]->public_addr, find(PUB));
    EXPECT_EQ(old->regen_tries, 1);
}

TEST_F(Lifetime, PermanentAddressIsDeprecatedNeverDeleted)
{
    inet6_ifaddr* perm = add("2001:db8:5::1", IFA_F_PERMANENT, INFINITY_LIFE_TIME, 5);
    inet6_ifaddr* finite = add("2001:db8:6::1", 0, 10, 5);
    ASSERT_TRUE(perm && finite);
    verify();
    sleep_jiffies(6 * HZ);
    EXPECT_TRUE(perm->flags & IFA_F_DEPRECATED);
    EXPECT_TRUE(finite->flags & IFA_F_DEPRECATED);
    sleep_jiffies(5 * HZ);
    EXPECT_EQ(find("2001:db8:6::1"), nullptr) << "valid lifetime over";
    sleep_jiffies(400 * HZ);
    EXPECT_EQ(find("2001:db8:5::1"), perm);
}

TEST_F(Lifetime, RepeatedFailuresTurnTemporaryAddressesOff)
{
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 86400, 86400);
    inet6_ifaddr* pub = find(PUB);
    ASSERT_NE(pub, nullptr);
    remove_temps();
    ASSERT_TRUE(temps().empty());
    // No address can be made any more.
    wld().f6i_err = -ENOMEM;
    pub->regen_tries = 0;
    ipv6_create_tempaddr(pub, true);
    EXPECT_EQ(idev->conf.use_tempaddr, -1);
    EXPECT_EQ(pub->regen_tries, 4) << "regen_max_retry attempts, then the one that gives up";
    EXPECT_TRUE(temps().empty());
    wld().f6i_err = 0;
    ipv6_create_tempaddr(pub, true);
    EXPECT_TRUE(temps().empty()) << "off until configured again";
}

TEST_F(Lifetime, DeleteTemporariesOfOnePublicAddress)
{
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 86400, 86400);
    prefix_rcv("2001:db8:2::", 64, PREFIX_INFO_AUTOCONF, 86400, 86400);
    inet6_ifaddr* pub1 = find(PUB);
    ASSERT_NE(pub1, nullptr);
    pub1->regen_tries = 0;
    rtnl_lock();
    ipv6_create_tempaddr(pub1, true);
    rtnl_unlock();
    ASSERT_EQ(temps().size(), 3u);
    rtnl_lock();
    delete_tempaddrs(idev, pub1);
    rtnl_unlock();
    auto t = temps();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->public_addr, find("2001:db8:2:0:211:22ff:fe33:4455"));
}

TEST_F(Lifetime, DuplicateTemporaryIsReplaced)
{
    // A temporary address another node holds is deleted and a new one made
    // from its public address, until regen_max_retry runs out.
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 86400, 86400);
    inet6_ifaddr* pub = find(PUB);
    ASSERT_NE(pub, nullptr);
    for (int round = 0; round < 4; round++) {
        auto t = temps();
        ASSERT_EQ(t.size(), 1u) << round;
        inet6_ifaddr* tmp = t[0];
        // Until its solicitation is out, DAD waits a random start delay.
        for (unsigned i = 0; i < 2 * HZ && tmp->state != ADDR_STATE_DAD; i++)
            sleep_jiffies(1);
        ASSERT_EQ(tmp->state, ADDR_STATE_DAD);
        in6_addr was = tmp->addr;
        in6_ifa_hold(tmp);
        addrconf_dad_failure(nullptr, tmp);
        sleep_jiffies(2);
        EXPECT_EQ(find(addr_str(was).c_str()), nullptr) << round;
        if (round < 2) {
            EXPECT_EQ(temps().size(), 1u) << round;
            continue;
        }
        // The third failed replacement has used the retries up.
        EXPECT_TRUE(temps().empty());
        EXPECT_EQ(idev->conf.use_tempaddr, -1);
        break;
    }
}

TEST_F(Lifetime, LifetimesBeyondATickDeadlineAreCapped)
{
    // 0xFFFFFFFE s is finite, yet updated + lifetime x HZ wraps a 32-bit
    // tick count: kept at 21474836 s, the next pass is two minutes away.
    idev->conf.use_tempaddr = 0;
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 0xFFFFFFFEu, 0xFFFFFFFEu);
    inet6_ifaddr* pub = find(PUB);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub->valid_lft, 21474836u);
    EXPECT_EQ(pub->prefered_lft, 21474836u);
    add("2001:db8:7::1", 0, 0xFFFFFFFEu, 0xFFFFFFF0u);
    verify();
    unsigned long due = init_net.ipv6.addr_chk_work.timer.expires;
    EXPECT_GE(long(due - jiffies), long(119 * HZ));
    EXPECT_LE(long(due - jiffies), long(121 * HZ));
    EXPECT_EQ(find("2001:db8:7::1")->flags & IFA_F_DEPRECATED, 0u);
}

}  // namespace

namespace {

// The public address of one prefix under random advertisements, against
// RFC 4862 section 5.5.3 as this stack refines it (lifetimes counted in
// whole seconds from the last update; a shorter valid lifetime is taken
// only down to two hours or what was left). Every check and advertisement
// stays 3 s away from a deadline, the most the pass may run late.
TEST_F(Lifetime, RandomAdvertisementsAgainstTheModel)
{
    idev->conf.use_tempaddr = 0;
    u32 seed = 12345;
    auto rnd = [&](u32 n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    // Times in ticks since the start; lifetimes in seconds.
    const unsigned long t0 = jiffies;
    // A year of ticks passes LONG_MAX: times are unsigned, compared by
    // their (short) differences.
    using ticks = unsigned long;
    auto at = [&]() { return ticks(jiffies - t0); };
    auto diff = [](ticks a, ticks b) { return long(a - b); };
    // Long sleeps are rounded up by the timer wheel by up to an eighth:
    // approach the target in steps that cannot pass it.
    auto sleep_to = [&](ticks target) {
        for (long d = diff(target, at()); d > 0; d = diff(target, at()))
            sleep_jiffies(d > 64 ? d * 7 / 8 - 8 : d);
    };
    bool exists = false;
    ticks updated = 0, valid_end = 0, pref_end = 0;
    u32 valid_lft = 0;
    auto near = [&](ticks t) {
        return exists && (std::labs(diff(t, valid_end)) < 3 * HZ || std::labs(diff(t, pref_end)) < 3 * HZ);
    };
    auto check = [&](ticks t) {
        inet6_ifaddr* ifp = find(PUB);
        bool alive = exists && diff(t, valid_end) < 0;
        ASSERT_EQ(ifp != nullptr, alive) << "at " << t << ", valid to " << valid_end;
        if (!alive) {
            exists = false;
            return;
        }
        EXPECT_EQ(ifp->updated, t0 + updated) << t;
        EXPECT_EQ(ifp->valid_lft, valid_lft) << t;
        EXPECT_EQ(ticks(ifp->prefered_lft) * HZ, pref_end - updated) << t;
        EXPECT_EQ(bool(ifp->flags & IFA_F_DEPRECATED), diff(t, pref_end) >= 0) << t << " preferred to " << pref_end;
    };
    // Five days: the pass runs at least every two minutes, so each
    // simulated day costs real time.
    const ticks horizon = 5ul * 86400 * HZ;
    int events = 0, deletions = 0, shortened = 0;
    while (at() < horizon) {
        ticks next = at() + HZ + ticks(rnd(4)) * rnd(3000) * HZ + rnd(HZ);
        while (near(next))
            next += 5 * HZ;
        sleep_to(next);
        ticks now = at();
        ASSERT_FALSE(near(now));
        bool was = exists;
        check(now);
        if (HasFatalFailure())
            return;
        deletions += was && !exists;
        u32 valid = rnd(8) == 0 ? 0 : rnd(2) == 0 ? rnd(3 * 7200) : rnd(2 * 86400);
        u32 preferred = valid ? rnd(valid + 1) : 0;
        prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, valid, preferred);
        events++;
        bool refresh = false;
        if (!exists) {
            refresh = valid != 0;
        } else {
            long remaining = long(valid_lft) - long((now - updated) / HZ);
            if (remaining > 0) {
                shortened += long(valid) < remaining;
                valid = u32(std::max(long(valid), std::min(remaining, 7200L)));
                refresh = true;
            }
        }
        if (refresh) {
            exists = true;
            updated = now;
            valid_lft = valid;
            valid_end = now + ticks(valid) * HZ;
            pref_end = now + ticks(preferred) * HZ;
        }
        // The pass runs at once after each advertisement.
        sleep_jiffies(1);
        if (!near(at()))
            check(at());
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(events, 100);
    EXPECT_GE(deletions, 3);
    EXPECT_GE(shortened, 3);
}

}  // namespace
