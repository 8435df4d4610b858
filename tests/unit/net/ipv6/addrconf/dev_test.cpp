// The per-device IPv6 state: what a new record holds, which groups it
// joins, the devices that get none, the error paths and the final release.
#include <cstring>
#include <string>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/arp.h>
#include <orvek/etherdevice.h>
#include <orvek/err.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/percpu_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>

#include "addrconf_fixture.h"
#include "lib/test_support.h"

using namespace orvek;
using namespace actest;

namespace {

using strings = std::vector<std::string>;

// Builds devices, makes their IPv6 records and checks the outcome three ways: the fields of the
// record, the change in the device's reference count, and the ordered call log in wld(). This
// helper takes the RTNL around ipv6_add_dev, so a test can concentrate on the result, which may be
// an error pointer. A new record copies dflt at creation, so a test sets its defaults and device
// flags first. Reference counts are compared with a value read earlier, and rcu_barrier comes
// before the comparison where the release may still be pending.
inet6_dev* add_dev(net_device* dev)
{
    rtnl_lock();
    inet6_dev* idev = ipv6_add_dev(dev);
    rtnl_unlock();
    return idev;
}

class Idev : public AddrconfTest {};

TEST_F(Idev, a_new_record_copies_the_default_record_and_holds_one_device_reference)
{
    nic6 l;
    dflt.hop_limit = 33;
    dflt.mtu = 9999;
    // The count is read before the record exists, so the checks below measure only what the record
    // adds and later gives back.
    int refs = netdev_refcnt_read(l.dev);
    unsigned long before = jiffies;
    inet6_dev* idev = add_dev(l.dev);
    ASSERT_FALSE(IS_ERR(idev));
    EXPECT_EQ(__in6_dev_get(l.dev), idev);
    EXPECT_EQ(idev->dev, l.dev);
    EXPECT_EQ(idev->conf.hop_limit, 33);
    EXPECT_EQ(idev->conf.mtu, 1500);  // the device's, not the default's
    EXPECT_EQ(idev->conf.accept_dad, 1);
    EXPECT_EQ(idev->conf.use_tempaddr, 0);
    EXPECT_EQ(idev->conf.addr_gen_mode, IN6_ADDR_GEN_MODE_EUI64);
    EXPECT_EQ(refcount_read(&idev->refcnt), 1u);
    EXPECT_EQ(idev->desync_factor, 0xffffffffu);
    EXPECT_EQ(idev->ra_mtu, 0u);
    EXPECT_EQ(idev->dead, 0);
    EXPECT_TRUE(list_empty(&idev->addresses));
    EXPECT_TRUE(list_empty(&idev->temp_addrs));
    EXPECT_TRUE(ipv6_addr_any(&idev->token));
    EXPECT_NE(idev->nd_params, nullptr);
    EXPECT_NE(idev->ip_stats, nullptr);
    EXPECT_NE(idev->icmp_stats, nullptr);
    EXPECT_NE(idev->icmp_msg_stats, nullptr);
    EXPECT_FALSE(timer_pending(&idev->rs_timer));
    // Only a lower bound holds, because jiffies can advance between the reading above and the
    // creation of the record.
    EXPECT_GE(idev->updated, before);
    // The record's own reference and the neighbour parameters' one.
    EXPECT_EQ(netdev_refcnt_read(l.dev), refs + 2);
    std::string n = l.dev->name;
    // The whole log is compared, so order counts and any extra call fails the test. With
    // forwarding left at its default, the two all-nodes groups are joined and the all-routers
    // group is not.
    EXPECT_EQ(wld().calls, (strings{"snmp " + n, "mc_init " + n, "sysctl " + n, "join ff01:0:0:0:0:0:0:1 " + n,
                                    "join ff02:0:0:0:0:0:0:1 " + n}));
    release_idev(l.dev);
    EXPECT_EQ(netdev_refcnt_read(l.dev), refs);
}

TEST_F(Idev, the_link_is_ready_only_on_a_running_device)
{
    // The constructor argument decides whether the device is running. Both records are made the
    // same way, so IDEV_READY can differ only because of the device.
    nic6 up(true), down(false);
    inet6_dev* a = add_dev(up.dev);
    inet6_dev* b = add_dev(down.dev);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_TRUE(a->flags & IDEV_READY);
    EXPECT_FALSE(b->flags & IDEV_READY);
}

TEST_F(Idev, a_set_stable_secret_selects_stable_privacy_addresses)
{
    nic6 l;
    // The initialized flag accompanies the secret, and the test checks both effects: the
    // generation mode changes, and the secret's first byte reaches the new record.
    dflt.stable_secret.initialized = true;
    dflt.stable_secret.secret.s6_addr[0] = 0x20;
    inet6_dev* idev = add_dev(l.dev);
    ASSERT_FALSE(IS_ERR(idev));
    EXPECT_EQ(idev->conf.addr_gen_mode, IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
    EXPECT_EQ(idev->conf.stable_secret.secret.s6_addr[0], 0x20);
}

// The all-routers group ff02::2 needs both forwarding and IFF_MULTICAST. The third row forwards
// without the flag and still joins the two all-nodes groups, so the flag holds back only the
// router group.
TEST_F(Idev, groups_joined_follow_forwarding_and_multicast)
{
    struct row {
        int forwarding;
        bool multicast;
        strings joins;
    } rows[] = {
        {0, true, {"ff01:0:0:0:0:0:0:1", "ff02:0:0:0:0:0:0:1"}},
        {1, true, {"ff01:0:0:0:0:0:0:1", "ff02:0:0:0:0:0:0:1", "ff02:0:0:0:0:0:0:2"}},
        {1, false, {"ff01:0:0:0:0:0:0:1", "ff02:0:0:0:0:0:0:1"}},
    };
    for (const row& r : rows) {
        nic6 l;
        // The flag is set or cleared explicitly, so no row depends on the flags a new test device
        // starts with.
        if (!r.multicast)
            l.dev->flags &= ~IFF_MULTICAST;
        else
            l.dev->flags |= IFF_MULTICAST;
        dflt.forwarding = r.forwarding;
        // The log accumulates across rounds; without this, a row would also see the joins of the
        // rows before it.
        wld().calls.clear();
        ASSERT_FALSE(IS_ERR(add_dev(l.dev)));
        strings joins;
        // Keeps just the group: the five characters of "join " are skipped and the text up to the
        // next space is taken, so "join ff02:0:0:0:0:0:0:2 tnic0" gives "ff02:0:0:0:0:0:0:2".
        for (const std::string& c : wld().calls)
            if (c.rfind("join ", 0) == 0)
                joins.push_back(c.substr(5, c.find(' ', 5) - 5));
        EXPECT_EQ(joins, r.joins) << "forwarding " << r.forwarding << " multicast " << r.multicast;
    }
}

// Each row changes one device property and lists the settings expected in the record. Loopback
// turns off both DAD and temporary addresses, NOARP only DAD, and the tunnel types only temporary
// addresses. GRE keeps the ethernet values, and ISATAP is the one row that also loses router
// solicitations.
TEST_F(Idev, device_kinds_switch_off_dad_temporary_addresses_and_solicitations)
{
    struct row {
        const char* what;
        u16 type;
        unsigned flags;
        bool isatap;
        int accept_dad, use_tempaddr, router_solicitations;
        bool logged;
    } rows[] = {
        {"ethernet", ARPHRD_ETHER, 0, false, 1, 0, -1, false},
        {"loopback", ARPHRD_ETHER, IFF_LOOPBACK, false, -1, -1, -1, false},
        {"noarp", ARPHRD_ETHER, IFF_NOARP, false, -1, 0, -1, false},
        {"ipip", ARPHRD_TUNNEL, 0, false, 1, -1, -1, false},
        {"ip6tnl", ARPHRD_TUNNEL6, 0, false, 1, -1, -1, false},
        {"sit", ARPHRD_SIT, 0, false, 1, -1, -1, false},
        {"isatap", ARPHRD_SIT, 0, true, 1, -1, 0, true},
        {"none", ARPHRD_NONE, 0, false, 1, -1, -1, false},
        {"gre", ARPHRD_IPGRE, 0, false, 1, 0, -1, false},
    };
    for (const row& r : rows) {
        nic6 l(false);
        // The type and flags must be in place before add_dev, since the expected settings are
        // chosen while the record is made.
        l.dev->type = r.type;
        l.dev->flags |= r.flags;
        if (r.isatap)
            l.dev->priv_flags |= IFF_ISATAP;
        libtest::log_capture log;
        inet6_dev* idev = add_dev(l.dev);
        ASSERT_FALSE(IS_ERR(idev)) << r.what;
        EXPECT_EQ(idev->conf.accept_dad, r.accept_dad) << r.what;
        EXPECT_EQ(idev->conf.use_tempaddr, r.use_tempaddr) << r.what;
        EXPECT_EQ(idev->conf.router_solicitations, r.router_solicitations) << r.what;
        std::string line = std::string("IPv6: ") + l.dev->name + ": Disabled Multicast RS";
        // An equality rather than a plain search: the message must appear for ISATAP and must be
        // absent for every other row.
        EXPECT_EQ(log.text().find(line) != std::string::npos, r.logged) << r.what << ": " << log.text();
        // The device gets its ordinary type and flags back before it goes out of scope at the end
        // of the round.
        l.dev->flags &= ~r.flags;
        l.dev->type = ARPHRD_ETHER;
        l.dev->priv_flags &= ~IFF_ISATAP;
    }
}

// Every row must give its exact error, leave the device without a record and return the reference
// count to its starting value. The MTU of 1279 is one below the IPv6 minimum of 1280, which the
// last step of the test accepts.
TEST_F(Idev, refused_devices_keep_no_state_and_no_references)
{
    struct row {
        const char* what;
        const char* name;
        unsigned mtu;
        int sysctl_err, snmp_err;
        bool percpu_fails;
        int err;
    } rows[] = {
        {"mtu 1279", "tnic%d", 1279, 0, 0, false, -EINVAL},
        {"named all", "all", 1500, 0, 0, false, -EINVAL},
        {"named default", "default", 1500, 0, 0, false, -EINVAL},
        {"sysctl table full", "tnic%d", 1500, -ENOBUFS, 0, false, -ENOBUFS},
        {"statistics file", "tnic%d", 1500, 0, -ENOMEM, false, -ENOMEM},
        {"no counters", "tnic%d", 1500, 0, 0, true, -ENOMEM},
    };
    for (const row& r : rows) {
        nic6 l;
        // The names of the two records are given only to what address
        // configuration sees: the device keeps its own for the core.
        char own[IFNAMSIZ];
        std::strcpy(own, l.dev->name);
        // In this table "tnic%d" means that the device keeps the name it was given; any other name
        // is written over it.
        if (std::string(r.name) != "tnic%d")
            std::strcpy(l.dev->name, r.name);
        l.dev->mtu = r.mtu;
        wld().sysctl_err = r.sysctl_err;
        wld().snmp_err = r.snmp_err;
        wld().percpu_fails = r.percpu_fails;
        wld().calls.clear();
        int refs = netdev_refcnt_read(l.dev);
        inet6_dev* idev = add_dev(l.dev);
        ASSERT_TRUE(IS_ERR(idev)) << r.what;
        EXPECT_EQ(PTR_ERR(idev), r.err) << r.what;
        EXPECT_EQ(__in6_dev_get(l.dev), nullptr) << r.what;
        // References may be dropped from RCU callbacks, so these must finish before the count is
        // compared.
        rcu_barrier();
        EXPECT_EQ(netdev_refcnt_read(l.dev), refs) << r.what;
        // A refused registration undoes MLD and the statistics file.
        bool sysctl_refused = r.sysctl_err || std::string(r.name) != "tnic%d";
        std::string n = l.dev->name;
        // The exact log is checked only when registration is the step that fails. Set-up runs
        // statistics, MLD, sysctl, and the undo runs backwards: MLD first, then the statistics
        // file. The reserved names take this path too, although no sysctl error is injected for
        // them.
        if (sysctl_refused) {
            EXPECT_EQ(wld().calls, (strings{"snmp " + n, "mc_init " + n, "sysctl " + n, "mc_destroy " + n,
                                            "snmp_del " + n}))
                << r.what;
        }
        // Clears the injected errors as well as the log, so the next row and the final device
        // start without them.
        wld() = world{};
        std::strcpy(l.dev->name, own);
    }
    // Raising the MTU to the minimum makes the device acceptable.
    nic6 l;
    l.dev->mtu = 1280;
    EXPECT_FALSE(IS_ERR(add_dev(l.dev)));
}

TEST_F(Idev, find_returns_the_record_it_has_or_makes_one_and_restarts_mld_on_an_up_device)
{
    nic6 up(true), down(false);
    // ipv6_find_idev is called directly here, so the test holds the RTNL itself across all three
    // calls.
    rtnl_lock();
    inet6_dev* a = ipv6_find_idev(up.dev);
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(ipv6_find_idev(up.dev), a);
    inet6_dev* b = ipv6_find_idev(down.dev);
    rtnl_unlock();
    ASSERT_FALSE(IS_ERR(b));
    int ups = 0, downs = 0;
    for (const std::string& c : wld().calls) {
        ups += c == std::string("mc_up ") + up.dev->name;
        downs += c == std::string("mc_up ") + down.dev->name;
    }
    // One mc_up for each of the two lookups: the second finds an existing record and still
    // restarts MLD. The device that is down gets none.
    EXPECT_EQ(ups, 2);
    EXPECT_EQ(downs, 0);
    // Two lookups leave the count at one, so the caller receives no reference that it would have
    // to put.
    EXPECT_EQ(refcount_read(&a->refcnt), 1u);
}

TEST_F(Idev, add_dev_refuses_disabled_devices_and_adds_the_multicast_route)
{
    nic6 l, off, lo;
    lo.dev->flags |= IFF_LOOPBACK;
    dflt.disable_ipv6 = 0;
    rtnl_lock();
    inet6_dev* idev = addrconf_add_dev(l.dev);
    ASSERT_FALSE(IS_ERR(idev));
    inet6_dev* lidev = addrconf_add_dev(lo.dev);
    ASSERT_FALSE(IS_ERR(lidev));
    // Switched only now because the setting is copied at creation: the first two records are made
    // with IPv6 enabled, the third with it disabled.
    dflt.disable_ipv6 = 1;
    inet6_dev* oidev = addrconf_add_dev(off.dev);
    rtnl_unlock();
    EXPECT_EQ(PTR_ERR(oidev), -EACCES);
    // The record stays: only addresses are refused.
    EXPECT_NE(__in6_dev_get(off.dev), nullptr);
    strings routes;
    for (const std::string& c : wld().calls)
        if (c.rfind("route ", 0) == 0)
            routes.push_back(c);
    // Comparing the full list also proves that neither the loopback device nor the refused one got
    // a multicast route.
    EXPECT_EQ(routes, strings{"route ff00:0:0:0:0:0:0:0/8 table 255 metric 256 if " + std::to_string(l.dev->ifindex) +
                              " flags 0x1 type 5 proto 2"});
    lo.dev->flags &= ~IFF_LOOPBACK;
}

TEST_F(Idev, the_rtnl_assertion_warns_and_goes_on)
{
    nic6 l;
    // The warning is given once per call site in the program's life.
    static bool first_run = true;
    libtest::log_capture log;
    // Called without the RTNL on purpose, bypassing the add_dev helper, to set off the assertion.
    inet6_dev* idev = ipv6_add_dev(l.dev);
    EXPECT_FALSE(IS_ERR(idev));
    // When the test is repeated in one process, the static flag is false and the warning must be
    // absent, while the record is still made.
    EXPECT_EQ(log.text().find("RTNL: assertion failed at") != std::string::npos, first_run) << log.text();
    first_run = false;
}

TEST_F(Idev, releasing_a_live_record_logs_and_keeps_it)
{
    nic6 l;
    inet6_dev* idev = add_dev(l.dev);
    ASSERT_FALSE(IS_ERR(idev));
    int refs = netdev_refcnt_read(l.dev);
    // The tear-down is done by hand and never marks the record dead. The device must stop pointing
    // at it, because the test frees the memory itself below.
    WRITE_ONCE(l.dev->ip6_ptr, nullptr);
    neigh_parms_release(&nd_tbl, idev->nd_params);
    {
        libtest::log_capture log;
        in6_dev_put(idev);
        rcu_barrier();
        EXPECT_NE(log.text().find("Freeing alive inet6 device"), std::string::npos) << log.text();
    }
    // The device reference went; the record itself is still readable.
    EXPECT_EQ(netdev_refcnt_read(l.dev), refs - 2);
    EXPECT_EQ(idev->dev, l.dev);
    EXPECT_EQ(idev->dead, 0);
    // The test frees what the kernel leaked on purpose.
    kfree(idev->icmp_msg_stats);
    kfree(idev->icmp_stats);
    free_percpu(idev->ip_stats);
    // The record goes last, since the pointers to its statistics are read from it.
    kfree(idev);
}

TEST_F(Idev, a_held_record_outlives_its_tear_down_until_the_last_put)
{
    nic6 l;
    inet6_dev* idev = add_dev(l.dev);
    ASSERT_FALSE(IS_ERR(idev));
    // Read after creation, so this count already includes the two device references taken for the
    // record.
    int refs = netdev_refcnt_read(l.dev);
    inet6_dev* held = in6_dev_get(l.dev);
    ASSERT_EQ(held, idev);
    release_idev(l.dev);
    // The holder's reference keeps the record and the device reference.
    EXPECT_EQ(held->dev, l.dev);
    // Only the neighbour parameters' reference has gone; the record's own stays until the last
    // put, which brings the count to refs - 2.
    EXPECT_EQ(netdev_refcnt_read(l.dev), refs - 1);
    in6_dev_put(held);
    rcu_barrier();
    EXPECT_EQ(netdev_refcnt_read(l.dev), refs - 2);
}

}  // namespace
