// The per-device IPv6 configuration as an administrator sees it: every
// entry of "net/ipv6/conf/{all,default,<device>}" with its default, mode
// and bounds, and the special handlers' rules.
#include <orvek/addrconf.h>
#include <orvek/ip6_fib.h>
#include <orvek/mld.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/net_sysctl.h>
#include <orvek/nsproxy.h>
#include <orvek/sched/signal.h>

#include "../../rtnl/rtnl_fixture.h"
#include "conf_support.h"
#include "fs/procfs_read.h"

namespace {

using namespace rtnltest;

using conf6test::sysctl_mode;
using conf6test::sysctl_read;
using conf6test::sysctl_write;

// Reads and writes the IPv6 configuration entries through a proc mount, then compares what comes
// back with the kernel's records, address lists, host routes and recorded route-layer calls. The
// fixture names an entry by directory ("all", "default" or a device) and file, and its tests share
// init_net's two records, which are copied before a case and put back after it. A table drives the
// entries that behave alike; the other tests take those whose writes reach devices, addresses,
// multicast groups or new namespaces.
class Conf6Test : public RtnlTest {
protected:
    vfsmount* m = nullptr;
    ipv6_devconf saved_all{}, saved_dflt{};
    void SetUp() override
    {
        RtnlTest::SetUp();
        m = procfs_read::mount();
        ASSERT_NE(m, nullptr);
        ASSERT_NE(init_net.ipv6.devconf_all, nullptr);
        saved_all = *init_net.ipv6.devconf_all;
        saved_dflt = *init_net.ipv6.devconf_dflt;
    }
    void TearDown() override
    {
        // The records go back as the case found them (their directories
        // stay registered).
        saved_all.sysctl_header = init_net.ipv6.devconf_all->sysctl_header;
        // The live header pointers go into the saved copies first, so that assigning the whole
        // struct back restores the settings without replacing the pointer to the registered
        // directory.
        saved_dflt.sysctl_header = init_net.ipv6.devconf_dflt->sysctl_header;
        *init_net.ipv6.devconf_all = saved_all;
        *init_net.ipv6.devconf_dflt = saved_dflt;
        // Undone in the reverse order of SetUp: the mount goes before the base fixture is torn
        // down.
        kern_unmount(m);
        RtnlTest::TearDown();
    }
    // A failed open or read comes back as text, so tests compare it like a value: a missing entry
    // gives "error -2" (ENOENT).
    std::string conf(const std::string& dir, const std::string& name)
    {
        return sysctl_read(m, "net/ipv6/conf/" + dir + "/" + name);
    }
    // Returns the bytes taken, a trailing newline included, or a negative errno: "7" gives 1 and
    // "7\n" gives 2.
    long set(const std::string& dir, const std::string& name, const std::string& v)
    {
        return sysctl_write(m, "net/ipv6/conf/" + dir + "/" + name, v);
    }
};

// One entry: its default in "all" and "default" (a device copies
// "default"), a value it takes and one it refuses ("" when every integer
// is taken).
struct entry_case {
    const char* name;
    const char* all;
    // Differs from "all" in one row, accept_dad, which is 0 in "all" and 1 in "default".
    const char* dflt;
    // Written to all three directories, so it has to be valid in each: the mtu row's 1400 must
    // also fit under the NIC's own MTU.
    const char* good;
    // Where given, it lies just outside the range, such as 1279 for mtu, whose floor is 1280, or
    // 256 for hop_limit, whose top is 255.
    const char* bad;
};

// Two rows avoid side conditions. addr_gen_mode writes 3 because 2 is refused without a secret,
// and disable_ipv6 writes its default 0 so that the walk does not take addresses off the device.
// Both have tests of their own below.
const entry_case entries[] = {
    {"forwarding", "0", "0", "1", ""},
    {"hop_limit", "64", "64", "255", "256"},
    {"mtu", "1280", "1280", "1400", "1279"},
    {"accept_ra", "1", "1", "2", ""},
    {"accept_redirects", "1", "1", "0", ""},
    {"autoconf", "1", "1", "0", ""},
    {"dad_transmits", "1", "1", "3", ""},
    {"router_solicitations", "-1", "-1", "3", "-2"},
    {"router_solicitation_interval", "4", "4", "7", ""},
    {"router_solicitation_max_interval", "3600", "3600", "100", ""},
    {"router_solicitation_delay", "1", "1", "2", ""},
    {"force_mld_version", "0", "0", "2", ""},
    {"mldv1_unsolicited_report_interval", "10000", "10000", "2000", ""},
    {"mldv2_unsolicited_report_interval", "1000", "1000", "500", ""},
    {"use_tempaddr", "0", "0", "2", ""},
    {"temp_valid_lft", "604800", "604800", "3600", ""},
    {"temp_prefered_lft", "86400", "86400", "1800", ""},
    {"regen_max_retry", "3", "3", "5", ""},
    {"max_desync_factor", "600", "600", "300", ""},
    {"max_addresses", "16", "16", "0", ""},
    {"accept_ra_defrtr", "1", "1", "0", ""},
    {"ra_defrtr_metric", "1024", "1024", "1", "0"},
    {"accept_ra_min_hop_limit", "1", "1", "10", ""},
    {"accept_ra_min_lft", "0", "0", "60", ""},
    {"accept_ra_pinfo", "1", "1", "0", ""},
    {"proxy_ndp", "0", "0", "1", ""},
    {"accept_source_route", "0", "0", "1", ""},
    {"disable_ipv6", "0", "0", "0", ""},
    {"accept_dad", "0", "1", "2", ""},
    {"force_tllao", "0", "0", "1", ""},
    {"ndisc_notify", "0", "0", "1", ""},
    {"suppress_frag_ndisc", "1", "1", "0", ""},
    {"accept_ra_from_local", "0", "0", "1", ""},
    {"accept_ra_mtu", "1", "1", "0", ""},
    {"use_oif_addrs_only", "0", "0", "1", ""},
    {"ignore_routes_with_linkdown", "0", "0", "1", ""},
    {"drop_unicast_in_l2_multicast", "0", "0", "1", ""},
    {"drop_unsolicited_na", "0", "0", "1", ""},
    {"keep_addr_on_down", "0", "0", "1", ""},
    {"seg6_enabled", "0", "0", "1", ""},
    {"enhanced_dad", "1", "1", "0", ""},
    {"addr_gen_mode", "0", "0", "3", "4"},
    {"disable_policy", "0", "0", "1", ""},
    {"ndisc_tclass", "0", "0", "255", "256"},
    {"rpl_seg_enabled", "0", "0", "1", "2"},
    {"ioam6_enabled", "0", "0", "1", "2"},
    {"ioam6_id", "65535", "65535", "7", "65536"},
    {"ioam6_id_wide", "4294967295", "4294967295", "9", ""},
    {"ndisc_evict_nocarrier", "1", "1", "0", "2"},
    {"accept_untracked_na", "0", "0", "2", "3"},
};

TEST_F(Conf6Test, EveryEntryReadsWritesAndKeepsItsBounds)
{
    net_device* dev = add_nic();
    ASSERT_NE(__in6_dev_get(dev), nullptr) << "registration made the device's IPv6 state";
    // The table has 50 rows. A row added or dropped fails here until the number is changed with
    // it.
    EXPECT_EQ(std::size(entries) + 1, 51u) << "the table plus stable_secret";
    // "all" last: its writes reach "default" and the devices.
    for (const char* dir : {"dev", "default", "all"}) {
        // "dev" stands for the NIC, whose name is known only once it is registered.
        std::string d = std::string(dir) == "dev" ? std::string(dev->name) : dir;
        for (const auto& e : entries) {
            SCOPED_TRACE(d + "/" + e.name);
            std::string want = std::string(d == "all" ? e.all : e.dflt) + "\n";
            // A device's record starts from the device's own MTU, not from the 1280 in "default".
            if (d == dev->name && std::string(e.name) == "mtu")
                want = std::to_string(dev->mtu) + "\n";
            // Read before this directory's first write, so it also shows that writes to the
            // directories earlier in the loop did not leak into this one.
            EXPECT_EQ(conf(d, e.name), want);
            EXPECT_EQ(sysctl_mode(m, "net/ipv6/conf/" + d + "/" + e.name), 0644);
            std::string good = e.good;
            EXPECT_EQ(set(d, e.name, good + "\n"), long(good.size() + 1));
            EXPECT_EQ(conf(d, e.name), good + "\n");
            if (*e.bad) {
                EXPECT_EQ(set(d, e.name, e.bad), -EINVAL);
                EXPECT_EQ(conf(d, e.name), good + "\n") << "a refused write changes nothing";
            }
        }
    }
    // The secret is for its owner alone, unlike the 0644 entries. The mode check only opens the
    // file, so it works although reading an unset secret fails.
    EXPECT_EQ(sysctl_mode(m, "net/ipv6/conf/default/stable_secret"), 0600);
}

TEST_F(Conf6Test, JiffiesEntriesStoreTicks)
{
    net_device* dev = add_nic();
    ASSERT_EQ(set(dev->name, "router_solicitation_interval", "7"), 1);
    ASSERT_EQ(set(dev->name, "mldv1_unsolicited_report_interval", "2500"), 4);
    inet6_dev* idev = __in6_dev_get(dev);
    // Written in seconds and stored in ticks.
    EXPECT_EQ(idev->conf.router_solicitation_interval, 7 * HZ);
    // Written in milliseconds: 2500 ms is 250 ticks of 10 ms, so this number holds for HZ = 100,
    // while the check above follows HZ.
    EXPECT_EQ(idev->conf.mldv1_unsolicited_report_interval, 250);
}

TEST_F(Conf6Test, DeviceMtuIsBoundedByTheDevice)
{
    net_device* dev = add_nic();
    // Between the floor of 1280 and the NIC's MTU, so it is taken; 1600 below is over the NIC's
    // MTU.
    EXPECT_EQ(set(dev->name, "mtu", "1299"), 4);
    EXPECT_EQ(conf(dev->name, "mtu"), "1299\n");
    EXPECT_EQ(set(dev->name, "mtu", "1600"), -EINVAL);
    EXPECT_EQ(set("all", "mtu", "9000"), 4) << "only the lower bound outside a device";
}

TEST_F(Conf6Test, StableSecret)
{
    net_device* dev = add_nic();
    // -5 is EIO: a secret that was never set is a failed read, not an empty value.
    EXPECT_EQ(conf(dev->name, "stable_secret"), "error -5");
    EXPECT_EQ(conf("all", "stable_secret"), "error -5");
    // The address is well formed; it is "all" that takes no secret.
    EXPECT_EQ(set("all", "stable_secret", "2001:db8::1"), -EIO);
    EXPECT_EQ(set(dev->name, "stable_secret", "not an address"), -EIO);
    EXPECT_EQ(set(dev->name, "stable_secret", "2001:db8::1 trailing"), -EIO);
    EXPECT_EQ(set(dev->name, "stable_secret", "2001:db8::2\n"), 12) << "as echo writes it";
    // A second write replaces the first secret, so the read below must end in 1 and not 2. It
    // comes back with all eight groups written out in full.
    EXPECT_EQ(set(dev->name, "stable_secret", "2001:db8::1"), 11);
    EXPECT_EQ(conf(dev->name, "stable_secret"), "2001:0db8:0000:0000:0000:0000:0000:0001\n");
    EXPECT_EQ(conf(dev->name, "addr_gen_mode"), "2\n") << "a secret switches the device to stable addresses";

    // A secret in "default" moves every device to mode 2.
    net_device* other = add_nic();
    // The other NIC was registered before this write and has no secret of its own, so its mode 2
    // comes from the write and not from copying "default" at registration.
    EXPECT_EQ(set("default", "stable_secret", "fe80::77"), 8);
    EXPECT_EQ(conf(other->name, "addr_gen_mode"), "2\n");
}

TEST_F(Conf6Test, AddrGenModeNeedsASecret)
{
    net_device* dev = add_nic();
    // 2 is inside the range 0 to 3 and is refused only for want of a secret; 4 is refused by the
    // range itself.
    EXPECT_EQ(set(dev->name, "addr_gen_mode", "2"), -EINVAL);
    EXPECT_EQ(set(dev->name, "addr_gen_mode", "4"), -EINVAL);
    EXPECT_EQ(set(dev->name, "addr_gen_mode", "1"), 1);
    EXPECT_EQ(conf(dev->name, "addr_gen_mode"), "1\n");
    // "all" reaches "default" and every device.
    EXPECT_EQ(set("all", "addr_gen_mode", "3"), 1);
    EXPECT_EQ(conf("default", "addr_gen_mode"), "3\n");
    EXPECT_EQ(conf(dev->name, "addr_gen_mode"), "3\n");
}

TEST_F(Conf6Test, ForwardingFromAllReachesEveryDeviceAndJoinsTheRouterGroups)
{
    net_device* a = add_nic();
    net_device* b = add_nic();
    rtnl_lock();
    // Set before forwarding is switched on, so that both NICs count as multicast capable when the
    // router groups are joined.
    a->flags |= IFF_MULTICAST;
    b->flags |= IFF_MULTICAST;
    rtnl_unlock();
    // Cleared after the NICs are made, because the next check compares the whole list and calls
    // from registration would spoil it.
    conf6test::routes().calls.clear();
    ASSERT_EQ(set("all", "forwarding", "1"), 1);
    // Exactly one entry: the purge runs once for the write, not once for each device.
    EXPECT_EQ(conf6test::routes().calls, std::vector<std::string>{"purge_dflt_routers"})
        << "learned default routers go once forwarding is on";
    EXPECT_EQ(conf("default", "forwarding"), "1\n");
    EXPECT_EQ(conf(a->name, "forwarding"), "1\n");
    EXPECT_EQ(conf(b->name, "forwarding"), "1\n");
    in6_addr allrouters = in6addr_linklocal_allrouters;
    EXPECT_TRUE(ipv6_chk_mcast_addr(a, &allrouters, nullptr));
    EXPECT_TRUE(ipv6_chk_mcast_addr(b, &allrouters, nullptr));
    // A device's own entry acts on that device alone: a leaves the group while b stays in it.
    ASSERT_EQ(set(a->name, "forwarding", "0"), 1);
    EXPECT_FALSE(ipv6_chk_mcast_addr(a, &allrouters, nullptr));
    EXPECT_TRUE(ipv6_chk_mcast_addr(b, &allrouters, nullptr));
    ASSERT_EQ(set("all", "forwarding", "0"), 1);
    EXPECT_FALSE(ipv6_chk_mcast_addr(b, &allrouters, nullptr));
}

// The no-policy mark follows "disable_policy" on every address's host
// route, from the device's record or from "all".
TEST_F(Conf6Test, DisablePolicyMarksTheHostRoutes)
{
    net_device* dev = add_nic();
    in6_addr a{};
    // Builds 2001::9 in network byte order.
    a.s6_addr[0] = 0x20;
    a.s6_addr[1] = 0x01;
    a.s6_addr[15] = 9;
    rtnl_lock();
    add_addr(__in6_dev_get(dev), &a, 64, 0, 0);
    rtnl_unlock();
    inet6_dev* idev = __in6_dev_get(dev);
    ASSERT_FALSE(list_empty(&idev->addresses));
    // Steps from the embedded list link back to its address. The list must hold something, since
    // an empty list's next pointer leads to the head, which lies in no address; hence the
    // assertion before.
    inet6_ifaddr* ifa = owner_of<&inet6_ifaddr::dev_node>(idev->addresses.next);
    ASSERT_NE(ifa->host_route, nullptr);
    EXPECT_EQ(ifa->host_route->dst_nopolicy, 0);
    ASSERT_EQ(set(dev->name, "disable_policy", "1"), 1);
    EXPECT_EQ(ifa->host_route->dst_nopolicy, 1);
    // A write to "all" overrides the 1 the device was given above, so the mark is cleared again.
    ASSERT_EQ(set("all", "disable_policy", "0"), 1);
    EXPECT_EQ(ifa->host_route->dst_nopolicy, 0);
    ASSERT_EQ(set("default", "disable_policy", "1"), 1);
    EXPECT_EQ(ifa->host_route->dst_nopolicy, 0) << "default reaches no existing device";
}

TEST_F(Conf6Test, IgnoreRoutesWithLinkdownReportsTheWholeWrite)
{
    net_device* dev = add_nic();
    // Both bytes must be counted. A writer told 1 would take the newline as unwritten and send it
    // again.
    EXPECT_EQ(set("all", "ignore_routes_with_linkdown", "1\n"), 2);
    EXPECT_EQ(conf(dev->name, "ignore_routes_with_linkdown"), "1\n");
    EXPECT_EQ(conf("default", "ignore_routes_with_linkdown"), "1\n");
    // After a write to "all" a device can still be set apart from it.
    EXPECT_EQ(set(dev->name, "ignore_routes_with_linkdown", "0\n"), 2);
    EXPECT_EQ(conf(dev->name, "ignore_routes_with_linkdown"), "0\n");
}

// A busy RTNL sends the write back to be made again, the file position
// where it was.
TEST_F(Conf6Test, BusyRtnlRestartsTheWrite)
{
    net_device* dev = add_nic();
    path root = {m, m->mnt_root};
    // Opened by hand rather than through set(), because the test has to keep the file and its
    // position across two writes.
    file* f = file_open_root(&root, (std::string("sys/net/ipv6/conf/") + dev->name + "/forwarding").c_str(),
                             O_WRONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    // The test holds the lock on the same thread that writes, so a handler that waited for it
    // would never return; it has to try the lock and give up.
    rtnl_lock();
    loff_t pos = 0;
    ssize_t n = kernel_write(f, "1", 1, &pos);
    rtnl_unlock();
    EXPECT_EQ(n, -ERESTARTNOINTR);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(conf(dev->name, "forwarding"), "0\n");
    // The restart is taken as the system call exit would take it.
    current->ti.flags &= ~TIF_SIGPENDING;
    // Same file and a position still at 0, so the repeated write delivers the value from its
    // start, now with RTNL free.
    n = kernel_write(f, "1", 1, &pos);
    EXPECT_EQ(n, 1);
    fput(f);
    EXPECT_EQ(conf(dev->name, "forwarding"), "1\n");
}

TEST_F(Conf6Test, DisableIpv6TakesTheDeviceDownAndBack)
{
    net_device* dev = add_nic();
    in6_addr a{};
    a.s6_addr[0] = 0x20;
    a.s6_addr[1] = 0x01;
    a.s6_addr[15] = 5;
    rtnl_lock();
    add_addr(__in6_dev_get(dev), &a, 64, 0, 0);
    rtnl_unlock();
    inet6_dev* idev = __in6_dev_get(dev);
    ASSERT_NE(idev, nullptr);
    ASSERT_FALSE(list_empty(&idev->addresses));
    ASSERT_EQ(set(dev->name, "disable_ipv6", "1"), 1);
    // The same object, not a fresh one, which also keeps the idev pointer valid for the check
    // below.
    ASSERT_EQ(__in6_dev_get(dev), idev) << "the state stays, without addresses";
    EXPECT_TRUE(list_empty(&idev->addresses));
    ASSERT_EQ(set(dev->name, "disable_ipv6", "0"), 1);
    EXPECT_EQ(conf(dev->name, "disable_ipv6"), "0\n");
}

TEST_F(Conf6Test, RenamingMovesTheDirectory)
{
    net_device* dev = add_nic();
    // Copied because the rename changes the name inside the device, and the old one is needed for
    // the last check.
    std::string old = dev->name;
    rtnl_lock();
    ASSERT_EQ(dev_change_name(dev, "v6renamed"), 0);
    rtnl_unlock();
    EXPECT_EQ(conf("v6renamed", "hop_limit"), "64\n");
    EXPECT_EQ(conf(old, "hop_limit"), "error -2");
}

// Their IPv6 state cannot be made, and that stops their registration.
TEST_F(Conf6Test, DevicesNamedAllOrDefaultAreRefused)
{
    for (const char* name : {"all", "default"}) {
        test_nic::options o;
        o.name = name;
        // Allocated without add_nic, since the registration itself is under test and must fail.
        net_device* d = test_nic::alloc(o);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(register_netdev(d), -EINVAL) << name;
        // A refused device was never registered, so it is freed directly with no unregistration.
        free_netdev(d);
    }
}

}  // namespace

namespace {

// A new namespace's records: the built-in ones, the initial namespace's
// (1) or the creating task's namespace's (3).
TEST_F(Conf6Test, NewNamespacesInheritAsTheDeviceCoreSays)
{
    // The fixture restores only the two records, so this global is saved and put back here.
    const int saved_mode = sysctl_devconf_inherit_init_net;
    // The records get different hop limits, 99 and 98 here and 77 and 76 in the creator, so each
    // result tells which record it was copied from; 64 means the built-in one.
    init_net.ipv6.devconf_dflt->hop_limit = 99;
    init_net.ipv6.devconf_all->hop_limit = 98;
    // With mode 0 the creator starts from the built-in 64 although init_net now says 99.
    sysctl_devconf_inherit_init_net = 0;
    struct net* creator = copy_net_ns(CLONE_NEWNET, init_net.user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(creator));
    EXPECT_EQ(creator->ipv6.devconf_dflt->hop_limit, 64);
    creator->ipv6.devconf_dflt->hop_limit = 77;
    creator->ipv6.devconf_all->hop_limit = 76;

    // Modes 0 and 2 both give the built-in records. Mode 1 must give 99 and 98 even though the
    // creating task sits in a namespace that says 77 and 76.
    struct {
        int mode;
        int dflt, all;
    } cases[] = {{0, 64, 64}, {1, 99, 98}, {2, 64, 64}, {3, 77, 76}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        sysctl_devconf_inherit_init_net = c.mode;
        struct net* n;
        {
            // Mode 3 copies from the current task's namespace, so the task enters the creator for
            // the copy and leaves it at the end of the block, before the checks.
            in_netns in(creator);
            n = copy_net_ns(CLONE_NEWNET, init_net.user_ns, creator);
        }
        ASSERT_FALSE(IS_ERR(n));
        EXPECT_EQ(n->ipv6.devconf_dflt->hop_limit, c.dflt);
        EXPECT_EQ(n->ipv6.devconf_all->hop_limit, c.all);
        // A copy, not a shared record: otherwise a later write in one namespace would show in the
        // other.
        EXPECT_NE(n->ipv6.devconf_dflt, creator->ipv6.devconf_dflt);
        EXPECT_FALSE(n->ipv6.devconf_dflt->stable_secret.initialized);
        EXPECT_NE(n->ipv6.devconf_dflt->sysctl_header, nullptr) << "its own directory";
        put_net(n);
    }
    sysctl_devconf_inherit_init_net = saved_mode;
    // Released last, because every round of the loop enters it and mode 3 copies its records.
    put_net(creator);
}

}  // namespace
