// IPv4 addresses on a device as routing and sockets rely on them: primary
// and secondary order, the refusals, removal with and without promotion
// (with the order of notifications), lifetimes in virtual time, the
// loopback address, the MTU floor, relabelling on rename, and source
// selection; plus random sequences checked against a list model.
#include <algorithm>
#include <random>

#include <orvek/flow.h>
#include <orvek/ip_fib.h>
#include <orvek/jiffies.h>
#include <orvek/sched.h>
#include <orvek/timer.h>

#include "ipv4_support.h"

namespace {

using namespace ipv4test;

// Gives each test a new device in dev. Tests hold rtnl_lock around their direct calls into the
// device layer and release it before calling add_addr, del_addr or addr_list, as the loopback and
// MTU tests show.
class AddrTest : public RtnlTest {
protected:
    net_device* dev = nullptr;
    void SetUp() override
    {
        RtnlTest::SetUp();
        dev = add_nic();
        ASSERT_NE(__in_dev_get_rtnl(dev), nullptr) << "a registered device has IPv4 state";
    }
    // Sets the device's own switch; PromotionFollowsTheAllBlockToo sets the namespace-wide one
    // instead and leaves this one alone.
    void promote(net_device* d, bool on)
    {
        rtnl_lock();
        IN_DEV_CONF_SET(__in_dev_get_rtnl(d), PROMOTE_SECONDARIES, on ? 1 : 0);
        rtnl_unlock();
    }
};

// One row: the additions are made in order on a device of its own, then the whole list is
// compared. The strings in list read "local/prefixlen", with " sec" after a secondary.
struct insert_case {
    const char* name;
    std::vector<std::pair<addr_request, int>> adds;  // each with its result
    std::vector<std::string> list;
};

TEST_F(AddrTest, InsertionOrdersPrimariesBySecondariesAndRefusesClashes)
{
    const insert_case cases[] = {
        {"a second address of a subnet is secondary; the same again exists",
         {{{"10.0.0.1", 24}, 0}, {{"10.0.0.2", 24}, 0}, {{"10.0.0.1", 24}, -EEXIST}},
         {"10.0.0.1/24", "10.0.0.2/24 sec"}},
        {"a scope other than the subnet's is refused",
         {{{"10.0.0.1", 24, 0}, 0}, {{"10.0.0.2", 24, 253}, -EINVAL}},
         {"10.0.0.1/24"}},
        {"a link-scope primary goes before universe primaries, a later universe one after them all",
         {{{"10.0.0.1", 24}, 0},
          {{"10.0.0.9", 24}, 0},
          {{"192.168.1.1", 24}, 0},
          {{"172.16.0.1", 16, 253}, 0},
          {{"10.1.0.1", 16}, 0}},
         {"172.16.0.1/16", "10.0.0.1/24", "192.168.1.1/24", "10.1.0.1/16", "10.0.0.9/24 sec"}},
        {"the same local address in another prefix length is a primary of its own",
         {{{"10.0.0.1", 24}, 0}, {{"10.0.0.1", 16}, 0}},
         {"10.0.0.1/24", "10.0.0.1/16"}},
        {"a zero local address is discarded without error", {{{"0.0.0.0", 8}, 0}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net_device* d = add_nic();
        // EXPECT rather than ASSERT, so a wrong result for one address still lets the rest of the
        // row and its final list be checked.
        for (const auto& [addr, rc] : c.adds)
            EXPECT_EQ(add_addr(d, addr), rc) << addr.local << "/" << addr.prefixlen;
        EXPECT_EQ(addr_list(d), c.list);
    }
}

// What one deletion should produce with the switch off or on: netlink messages in notes, notifier
// events in chain, and the addresses left in list. Both event sequences are compared in order.
struct promote_case {
    bool promote;
    std::vector<std::string> notes;  // after deleting 10.0.0.1
    std::vector<std::string> chain;
    std::vector<std::string> list;
};

TEST_F(AddrTest, RemovingAPrimaryRemovesOrPromotesItsSecondaries)
{
    const promote_case cases[] = {
        {false,
         {"del 10.0.0.2", "del 10.0.0.3", "del 10.0.0.1"},
         {"down 10.0.0.2", "down 10.0.0.3", "down 10.0.0.1"},
         {"192.168.0.1/24"}},
        // The promoted address moves behind the last primary of its scope;
        // the rest of its subnet stays secondary to it.
        {true,
         {"del 10.0.0.1", "new 10.0.0.2"},
         {"down 10.0.0.1", "up 10.0.0.2"},
         {"192.168.0.1/24", "10.0.0.2/24", "10.0.0.3/24 sec"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.promote ? "promotion on" : "promotion off");
        net_device* d = add_nic();
        promote(d, c.promote);
        for (const char* a : {"10.0.0.1", "192.168.0.1", "10.0.0.2", "10.0.0.3"})
            ASSERT_EQ(add_addr(d, {a, 24}), 0);
        // The socket and the log are opened after the additions, so that the expected sequences
        // hold nothing but the deletion's events.
        int fd = route_socket(RTMGRP_IPV4_IFADDR);
        chain_log log;
        ASSERT_TRUE(del_addr(d, "10.0.0.1"));
        auto notes = addr_notes(drain(fd));
        EXPECT_EQ(note_text(notes), c.notes);
        EXPECT_EQ(chain_log::events(), c.chain);
        EXPECT_EQ(addr_list(d), c.list);
        // The compared text carries just the event and the address, so the secondary flag of the
        // new message needs a check of its own.
        for (const auto& n : notes) {
            if (n.type == RTM_NEWADDR) {
                EXPECT_FALSE(n.flags & IFA_F_SECONDARY) << "the promoted address is announced as primary";
            }
        }
    }
}

TEST_F(AddrTest, PromotionFollowsTheAllBlockToo)
{
    struct net* net = dev_net(dev);
    IPV4_DEVCONF_ALL(net, PROMOTE_SECONDARIES) = 1;
    ASSERT_EQ(add_addr(dev, {"10.0.0.1", 24}), 0);
    ASSERT_EQ(add_addr(dev, {"10.0.0.2", 24}), 0);
    ASSERT_TRUE(del_addr(dev, "10.0.0.1"));
    // The setting belongs to the namespace and not to dev, so left at 1 it would also turn on
    // promotion for other devices there.
    IPV4_DEVCONF_ALL(net, PROMOTE_SECONDARIES) = 0;
    EXPECT_EQ(addr_list(dev), std::vector<std::string>{"10.0.0.2/24"});
}

// A validator refusing one subnet: its error aborts the addition.
int refuse_66(notifier_block*, unsigned long event, void* ptr)
{
    auto* ivi = static_cast<in_validator_info*>(ptr);
    if (event == NETDEV_ADDR_UP && (be32_to_cpu(ivi->ivi_addr) >> 16) == 0x0a42)
        return notifier_from_errno(-EADDRNOTAVAIL);
    return NOTIFY_DONE;
}

TEST_F(AddrTest, AValidatorMayRefuseAnAddressBeforeAnyoneSeesIt)
{
    notifier_block nb{};
    nb.notifier_call = refuse_66;
    ASSERT_EQ(register_inetaddr_validator_notifier(&nb), 0);
    int fd = route_socket(RTMGRP_IPV4_IFADDR);
    chain_log log;
    EXPECT_EQ(add_addr(dev, {"10.66.0.1", 24}), -EADDRNOTAVAIL);
    EXPECT_EQ(add_addr(dev, {"10.67.0.1", 24}), 0);
    EXPECT_EQ(note_text(addr_notes(drain(fd))), std::vector<std::string>{"new 10.67.0.1"});
    EXPECT_EQ(chain_log::events(), std::vector<std::string>{"up 10.67.0.1"});
    EXPECT_EQ(addr_list(dev), std::vector<std::string>{"10.67.0.1/24"});
    // nb lives on this stack frame, so it has to leave the chain before the function returns. The
    // checks since its registration are EXPECTs, which do not return early, so this line is
    // reached even when one fails.
    unregister_inetaddr_validator_notifier(&nb);
}

// Asks for 10 s preferred and 30 s valid, then watches the messages for the deprecation and the
// removal. The request goes through ctl and the notifications arrive on fd, which keeps the
// acknowledgement out of the drained messages.
TEST_F(AddrTest, LifetimesDeprecateAndExpireTheAddressInTime)
{
    int fd = route_socket(RTMGRP_IPV4_IFADDR);
    int ctl = route_socket();
    auto m = addr_req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, dev->ifindex, "10.9.0.1", 24);
    ifa_cacheinfo ci{.ifa_prefered = 10, .ifa_valid = 30, .cstamp = 0, .tstamp = 0};
    m.attr(IFA_CACHEINFO, &ci, sizeof(ci));
    m.fix();
    ASSERT_EQ(ask(ctl, m).error, 0);
    unsigned long t0 = jiffies;
    auto first = addr_notes(drain(fd));
    ASSERT_EQ(note_text(first), std::vector<std::string>{"new 10.9.0.1"});
    EXPECT_EQ(first[0].ci.ifa_valid, 30u);
    EXPECT_EQ(first[0].ci.ifa_prefered, 10u);
    // Stamps count hundredths of a second since boot, whose tick count
    // starts 300 s below zero.
    u32 since_boot = u32((t0 - static_cast<unsigned long>(INITIAL_JIFFIES)) * (100 / HZ));
    // t0 is read after the request was answered, so the stamp may lie slightly behind it, by at
    // most two hundredths. The subtraction is unsigned: a stamp ahead of t0 would wrap to a huge
    // value and fail too.
    EXPECT_LE(since_boot - first[0].ci.cstamp, 2u);
    EXPECT_EQ(first[0].ci.cstamp, first[0].ci.tstamp);

    // -1 means not seen yet. An event that never comes leaves its variable at -1, which fails the
    // lower bound below.
    long deprecated_at = -1, removed_at = -1;
    // Ends at the removal, or after 40 s, 10 s past the valid lifetime, so a missing removal
    // becomes a failed check and not an endless wait. The signed difference stays right when
    // jiffies wraps.
    while (long(jiffies - t0) < long(40 * HZ) && removed_at < 0) {
        schedule_timeout_uninterruptible(5);
        for (const auto& n : addr_notes(drain(fd))) {
            // Keeps the time of the first deprecated message; a later one does not overwrite it.
            if (n.type == RTM_NEWADDR && (n.flags & IFA_F_DEPRECATED) && deprecated_at < 0)
                deprecated_at = long(jiffies - t0);
            if (n.type == RTM_DELADDR)
                removed_at = long(jiffies - t0);
        }
    }
    // Within the work's slack: a run at the expiry rounded to the second.
    EXPECT_GE(deprecated_at, long(10 * HZ));
    // At 100 ticks a second this allows 1000 to 1150 ticks, and the removal 3000 to 3150. The
    // slack also covers the polling step of 5 ticks.
    EXPECT_LE(deprecated_at, long(10 * HZ + 3 * HZ / 2));
    EXPECT_GE(removed_at, long(30 * HZ));
    EXPECT_LE(removed_at, long(30 * HZ + 3 * HZ / 2));
    EXPECT_TRUE(addr_list(dev).empty());
}

// 21474836 s is the largest count of whole seconds whose hundredths, 2147483600, stay below 2^31.
// Both 30000000 and 25000000 exceed it, so both lifetimes are cut to the same value.
TEST_F(AddrTest, LifetimesAreCappedAndInfinityMeansPermanent)
{
    // This address is never put on a device, so the test owns it throughout and frees it itself.
    in_ifaddr* ifa = inet_alloc_ifa();
    set_ifa_lifetime(ifa, 30000000, 25000000);
    EXPECT_EQ(ifa->ifa_valid_lft, 21474836u);
    EXPECT_EQ(ifa->ifa_preferred_lft, 21474836u);
    EXPECT_FALSE(ifa->ifa_flags & IFA_F_PERMANENT);
    // A second call on the same address must replace the outcome of the first: the permanent flag,
    // clear a moment ago, is now set. Permanent and deprecated can hold together, as the two
    // lifetimes act separately.
    set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, 0);
    EXPECT_TRUE(ifa->ifa_flags & IFA_F_PERMANENT);
    EXPECT_TRUE(ifa->ifa_flags & IFA_F_DEPRECATED) << "a preferred lifetime of 0 deprecates at once";
    EXPECT_NE(ifa->ifa_cstamp, 0ul);
    inet_free_ifa(ifa);
}

// Loopback is shared by the namespace, so the test notes whether it was up, closes it, removes its
// address, opens it again to see the address return, and finally restores the earlier state.
TEST_F(AddrTest, LoopbackComingUpGetsItsHostAddress)
{
    net_device* lo = init_net.loopback_dev;
    ASSERT_NE(lo, nullptr);
    rtnl_lock();
    bool was_up = lo->flags & IFF_UP;
    if (was_up)
        dev_close(lo);
    rtnl_unlock();
    // The result is ignored on purpose: if loopback has not been up before, there may be no
    // address to delete. The check on the next line is what matters.
    del_addr(lo, "127.0.0.1");
    EXPECT_TRUE(addr_list(lo).empty());
    rtnl_lock();
    ASSERT_EQ(dev_open(lo, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(addr_list(lo), std::vector<std::string>{"127.0.0.1/8"});
    rtnl_lock();
    // The list was just seen to hold one address, so its head is 127.0.0.1. The lock is held while
    // the record is read directly.
    in_ifaddr* ifa = __in_dev_get_rtnl(lo)->ifa_list;
    EXPECT_EQ(ifa->ifa_scope, RT_SCOPE_HOST);
    EXPECT_STREQ(ifa->ifa_label, lo->name);
    EXPECT_TRUE(ifa->ifa_flags & IFA_F_PERMANENT);
    EXPECT_EQ(IN_DEV_CONF_GET(__in_dev_get_rtnl(lo), NOXFRM), 1);
    EXPECT_EQ(IN_DEV_CONF_GET(__in_dev_get_rtnl(lo), NOPOLICY), 1);
    if (!was_up)
        dev_close(lo);
    rtnl_unlock();
}

TEST_F(AddrTest, AnMtuBelow68TakesTheIPv4StateAwayAnd68BringsItBackEmpty)
{
    ASSERT_EQ(add_addr(dev, {"10.0.0.1", 24}), 0);
    ASSERT_EQ(add_addr(dev, {"10.0.0.2", 24}), 0);
    // The device layer checks a new MTU against min_mtu first; with 0 there, 67 passes that check
    // and reaches the IPv4 code under test.
    dev->min_mtu = 0;
    int fd = route_socket(RTMGRP_IPV4_IFADDR);
    rtnl_lock();
    EXPECT_EQ(dev_set_mtu(dev, 67), 0);
    EXPECT_EQ(__in_dev_get_rtnl(dev), nullptr);
    rtnl_unlock();
    // A dying record removes its addresses in list order, promoting none.
    EXPECT_EQ(note_text(addr_notes(drain(fd))), (std::vector<std::string>{"del 10.0.0.1", "del 10.0.0.2"}));
    // Without IPv4 state the device cannot take an address. Raising the MTU to 68 creates new
    // state, and the two earlier addresses do not come back with it.
    EXPECT_EQ(add_addr(dev, {"10.0.0.3", 24}), -ENODEV);
    rtnl_lock();
    EXPECT_EQ(dev_set_mtu(dev, 68), 0);
    EXPECT_NE(__in_dev_get_rtnl(dev), nullptr);
    rtnl_unlock();
    EXPECT_TRUE(addr_list(dev).empty());
}

// The first address takes the bare device name, and the others keep what follows the colon in
// their label. "other" has no colon, so it gets its position in the list as a suffix: fourth,
// hence "wan0:4".
TEST_F(AddrTest, RenamingRelabelsEveryAddressAndAnnouncesIt)
{
    std::string n = dev->name;
    ASSERT_EQ(add_addr(dev, {"10.0.0.1", 24, 0, n.c_str()}), 0);
    ASSERT_EQ(add_addr(dev, {"10.0.1.1", 24, 0, (n + ":1").c_str()}), 0);
    ASSERT_EQ(add_addr(dev, {"10.0.2.1", 24, 0, (n + ":web").c_str()}), 0);
    ASSERT_EQ(add_addr(dev, {"10.0.3.1", 24, 0, "other"}), 0);
    int fd = route_socket(RTMGRP_IPV4_IFADDR);
    rtnl_lock();
    ASSERT_EQ(dev_change_name(dev, "wan0"), 0);
    rtnl_unlock();
    EXPECT_EQ(label_list(dev), (std::vector<std::string>{"wan0", "wan0:1", "wan0:web", "wan0:4"}));
    auto notes = addr_notes(drain(fd));
    // ASSERT, because notes[3] is read next and would be out of bounds in a shorter vector.
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[3].label, "wan0:4");

    // A long name keeps the suffix whole: the suffix overwrites its end.
    rtnl_lock();
    ASSERT_EQ(dev_change_name(dev, "abcdefghijklmno"), 0);
    rtnl_unlock();
    // A label holds 15 characters. ":1" leaves room for 13 of the name, ":web" for 11. The ":4"
    // given by the first rename is by now an ordinary suffix and is kept.
    EXPECT_EQ(label_list(dev), (std::vector<std::string>{"abcdefghijklmno", "abcdefghijklm:1", "abcdefghijk:web",
                                                         "abcdefghijklm:4"}));
}

TEST_F(AddrTest, SourceSelectionPrefersTheDeviceThenAnyDeviceWithinScope)
{
    net_device* other = add_nic();
    ASSERT_EQ(add_addr(dev, {"10.0.0.1", 24, RT_SCOPE_HOST}), 0);
    ASSERT_EQ(add_addr(other, {"192.168.5.1", 24, 0}), 0);
    ASSERT_EQ(add_addr(other, {"192.168.6.1", 24, 0}), 0);
    EXPECT_EQ(ip_text(inet_select_addr(dev, be32{}, RT_SCOPE_LINK)), "192.168.5.1")
        << "a host-scope address is not eligible for a link-scope limit";
    EXPECT_EQ(ip_text(inet_select_addr(dev, be32{}, RT_SCOPE_HOST)), "10.0.0.1");
    EXPECT_EQ(ip_text(inet_select_addr(other, ip("192.168.6.77"), RT_SCOPE_UNIVERSE)), "192.168.6.1")
        << "the address whose prefix holds the destination wins";
    EXPECT_EQ(ip_text(inet_select_addr(other, ip("8.8.8.8"), RT_SCOPE_UNIVERSE)), "192.168.5.1");
    EXPECT_EQ(__ip_dev_find(&init_net, ip("192.168.6.1"), false), other);
    EXPECT_EQ(__ip_dev_find(&init_net, ip("192.168.7.1"), false), nullptr);
    rcu_read_lock();
    EXPECT_NE(inet_lookup_ifaddr_rcu(&init_net, ip("10.0.0.1")), nullptr);
    rcu_read_unlock();
    // The null device means any device and the zero local address means any local one, so the
    // destination's subnet decides the answer.
    EXPECT_EQ(ip_text(inet_confirm_addr(&init_net, nullptr, ip("192.168.6.9"), be32{}, RT_SCOPE_LINK)),
              "192.168.6.1");
}

// ---- Random sequences against a list model ----

struct model_addr {
    std::string local;
    int prefixlen;
    // add() works this out itself and ignores what the caller put here.
    bool secondary;
};

bool same_subnet(const model_addr& a, const model_addr& b)
{
    if (a.prefixlen != b.prefixlen)
        return false;
    u32 mask = be32_to_cpu(inet_make_mask(a.prefixlen));
    return ((be32_to_cpu(ip(a.local.c_str())) ^ be32_to_cpu(ip(b.local.c_str()))) & mask) == 0;
}

// The address list as the rules give it (all addresses of one scope).
struct list_model {
    // Two rules hold after every add and del: primaries stand ahead of all secondaries, and each
    // subnet present has exactly one primary.
    std::vector<model_addr> v;
    // Returns what the device should return, 0 or -EEXIST, and leaves v unchanged on a duplicate.
    // The scan continues after the first match in the subnet, since the duplicate may come later
    // in the list.
    int add(model_addr a)
    {
        a.secondary = false;
        for (const auto& e : v) {
            if (same_subnet(e, a)) {
                if (e.local == a.local)
                    return -EEXIST;
                a.secondary = true;
            }
        }
        if (a.secondary) {
            v.push_back(a);
        } else {
            size_t pos = 0;
            for (size_t i = 0; i < v.size(); i++)
                if (!v[i].secondary)
                    pos = i + 1;
            v.insert(v.begin() + long(pos), a);
        }
        return 0;
    }
    // i must be a valid index. Removing a secondary touches nothing else. Removing a primary drops
    // its secondaries, or with promote turns the first of them into the new primary while the
    // others stay secondary to it.
    void del(size_t i, bool promote)
    {
        model_addr gone = v[i];
        if (gone.secondary) {
            v.erase(v.begin() + long(i));
            return;
        }
        // Behind the last primary after the removed one, else in its place.
        long last_prim = -1, prev = -1, chosen = -1;
        std::vector<size_t> drop;
        for (size_t j = i + 1; j < v.size(); j++) {
            if (!v[j].secondary)
                last_prim = long(j);
            if (!v[j].secondary || !same_subnet(gone, v[j])) {
                // prev stays -1 when the chosen secondary directly follows the removed primary,
                // which is the case where it needs no move.
                prev = long(j);
                continue;
            }
            if (promote) {
                chosen = long(j);
                break;
            }
            drop.push_back(j);
        }
        std::vector<model_addr> out;
        for (size_t j = 0; j < v.size(); j++) {
            if (j == i || std::find(drop.begin(), drop.end(), j) != drop.end())
                continue;
            out.push_back(v[j]);
        }
        // A choice is made only with promote set, and then drop is empty. So out lacks just entry
        // i, which is why a shift by one is enough for the indices past i.
        if (chosen >= 0) {
            // Indices in out are shifted by one past i.
            auto idx = [&](long j) { return j - 1; };
            model_addr p = v[size_t(chosen)];
            p.secondary = false;
            if (prev >= 0) {
                out.erase(out.begin() + idx(chosen));
                // With A, B, A2 sec, A3 sec and i = 0, last_prim is 1 and chosen is 2. out is B,
                // A2, A3; erasing index 1 leaves B, A3, and inserting at 0 + 1 gives B, A2, A3
                // sec. The erased entry lies behind last_prim, so that index stays valid.
                long at = last_prim >= 0 ? idx(last_prim) + 1 : long(i);
                out.insert(out.begin() + at, p);
            } else {
                out[size_t(idx(chosen))] = p;
            }
        }
        v = out;
    }
    std::vector<std::string> text() const
    {
        std::vector<std::string> t;
        for (const auto& a : v)
            t.push_back(a.local + "/" + std::to_string(a.prefixlen) + (a.secondary ? " sec" : ""));
        return t;
    }
};

// The address routes the FIB derives: every address is local, and each
// subnet's prefix route has its subnet's primary as preferred source.
void check_routes(net_device* d, const list_model& model)
{
    for (const auto& a : model.v)
        EXPECT_EQ(inet_addr_type(dev_net(d), ip(a.local.c_str())), unsigned(RTN_LOCAL)) << a.local;
    rtnl_lock();
    fib_table* main = fib_get_table(dev_net(d), RT_TABLE_MAIN);
    for (const auto& a : model.v) {
        if (a.secondary)
            continue;
        u32 mask = be32_to_cpu(inet_make_mask(a.prefixlen));
        u32 inside = (be32_to_cpu(ip(a.local.c_str())) & mask) | 0xfe;
        ipv4_flow fl4{};
        fl4.daddr = cpu_to_be32(inside);
        fl4.flowi4_oif = d->ifindex;
        fib_result res{};
        ASSERT_NE(main, nullptr);
        rcu_read_lock();
        int err = fib_table_lookup(main, &fl4, &res, LOOKUP_F_NOREF);
        // LOOKUP_F_NOREF takes no reference on the route info, so res.fi may be followed only
        // inside this read section. The source is copied out for the checks after it.
        be32 prefsrc = (!err && res.fi) ? res.fi->fib_prefsrc : be32{};
        rcu_read_unlock();
        EXPECT_EQ(err, 0) << a.local << "/" << a.prefixlen;
        // The longest prefix of the device's subnets answers; the check
        // holds for the primary of that prefix.
        if (!err && res.prefixlen == a.prefixlen) {
            EXPECT_EQ(ip_text(prefsrc), a.local) << a.local << "/" << a.prefixlen;
        }
    }
    // A secondary's local route names its subnet's primary as source (an
    // address whose local address another one shares may find that one's).
    fib_table* local = fib_get_table(dev_net(d), RT_TABLE_LOCAL);
    for (const auto& a : model.v) {
        if (!a.secondary)
            continue;
        if (std::count_if(model.v.begin(), model.v.end(), [&](const model_addr& o) { return o.local == a.local; }) > 1)
            continue;
        const model_addr* prim = nullptr;
        for (const auto& p : model.v)
            if (!p.secondary && same_subnet(p, a))
                prim = &p;
        ASSERT_NE(prim, nullptr);
        ipv4_flow fl4{};
        fl4.daddr = ip(a.local.c_str());
        fib_result res{};
        rcu_read_lock();
        int err = fib_table_lookup(local, &fl4, &res, LOOKUP_F_NOREF);
        be32 prefsrc = (!err && res.fi) ? res.fi->fib_prefsrc : be32{};
        rcu_read_unlock();
        EXPECT_EQ(err, 0) << a.local;
        EXPECT_EQ(ip_text(prefsrc), prim->local) << "the local route of " << a.local;
    }
    rtnl_unlock();
}

// Applies each step to the model and to the device, then compares the result, the list order and
// the routes. Even rounds run without promotion, odd rounds with it, and the setting stays fixed
// within a round.
TEST_F(AddrTest, RandomAddDeleteAndPromoteSequencesMatchTheListModel)
{
    // A fixed seed makes the same sequence on every run, so the round and step in a failure
    // message can be reached again.
    std::mt19937 rng(20261229);
    for (int round = 0; round < 12; round++) {
        net_device* d = add_nic();
        rtnl_lock();
        ASSERT_EQ(dev_open(d, nullptr), 0);  // prefix routes need the device up
        rtnl_unlock();
        bool on = round % 2;
        promote(d, on);
        list_model model;
        for (int step = 0; step < 60; step++) {
            // About two steps in three are additions, so lists grow. The ranges below allow just
            // 30 local addresses and two prefix lengths, which makes duplicates and shared subnets
            // frequent.
            bool do_add = model.v.empty() || rng() % 3 != 0;
            if (do_add) {
                int net = int(rng() % 3);
                int prefixlen = (rng() % 2) ? 24 : 16;
                std::string local = "10." + std::to_string(net) + "." + std::to_string(rng() % 2) + "." +
                                    std::to_string(1 + rng() % 5);
                int want = model.add({local, prefixlen, false});
                ASSERT_EQ(add_addr(d, {local.c_str(), prefixlen}), want) << local << "/" << prefixlen;
            } else {
                size_t i = rng() % model.v.size();
                // A copy, because model.del rebuilds the vector and a reference into it would
                // dangle by the time del_addr uses the string.
                std::string local = model.v[i].local;
                // The first address with that local address is the one removed.
                for (size_t k = 0; k < model.v.size(); k++)
                    if (model.v[k].local == local) {
                        // The same local address may be listed under /16 and /24. del_addr is
                        // given no prefix length, so the model has to delete the earlier of the
                        // two as well.
                        i = k;
                        break;
                    }
                model.del(i, on);
                ASSERT_TRUE(del_addr(d, local.c_str()));
            }
            // ASSERT stops at the first difference; after it, model and device would start each
            // later step from different lists.
            ASSERT_EQ(addr_list(d), model.text()) << "round " << round << " step " << step;
            check_routes(d, model);
        }
        // The local table is the namespace's: a round leaves no address
        // behind for the next one to find.
        while (!model.v.empty()) {
            std::string local = model.v.front().local;
            // The front is a primary whenever the list is not empty, so with promotion on, this
            // loop also tests promotion down to the last address. Each pass removes at least one
            // entry, so it ends.
            model.del(0, on);
            ASSERT_TRUE(del_addr(d, local.c_str()));
            ASSERT_EQ(addr_list(d), model.text());
        }
    }
}

}  // namespace
