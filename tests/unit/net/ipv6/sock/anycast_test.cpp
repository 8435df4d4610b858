// Anycast addresses: socket joins and leaves, the device's shared entries
// with their local routes, the lookups and /proc/net/anycast6.
#include <sstream>

#include <orvek/rtnetlink.h>

#include "ipv6_fixture.h"

namespace ip6test {
namespace {

using test_support::as_caller;

class Ip6Anycast : public Ip6Test {
protected:
    void SetUp() override
    {
        Ip6Test::SetUp();
        // Routes an earlier test let go are freed before this one records.
        rcu_barrier();
        rcu_barrier();
        wld().routes.calls.clear();
    }
    int join(int fd, const char* addr, int ifindex, bool leave = false)
    {
        ipv6_mreq m{};
        m.ipv6mr_multiaddr = a6(addr);
        m.ipv6mr_ifindex = ifindex;
        return setopt(fd, SOL_IPV6, leave ? IPV6_LEAVE_ANYCAST : IPV6_JOIN_ANYCAST, &m, sizeof(m));
    }
    // The users count of the listing's line for this device and address, or
    // -1 when there is none.
    int listed_users(const link6& link, const char* addr)
    {
        in6_addr a = a6(addr);
        char hex[33];
        for (int i = 0; i < 16; i++)
            std::snprintf(hex + 2 * i, 3, "%02x", a.s6_addr[i]);
        std::istringstream in(read_proc("/proc/net/anycast6"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            int index, users;
            std::string name, text;
            f >> index >> name >> text >> users;
            if (index == link.ifindex() && name == link.dev->name && text == hex)
                return users;
        }
        return -1;
    }
    bool has(link6& link, const char* addr)
    {
        in6_addr a = a6(addr);
        return ipv6_chk_acast_addr(&init_net, link.dev, &a);
    }
};

TEST_F(Ip6Anycast, joins_are_checked)
{
    link6 host;
    host.give_idev(false);
    wld().addrs = {{a6("2001:db8:1::1"), 0, 0}};
    wld().prefixes[host.ifindex()] = {{a6("2001:db8:1::"), 64}};
    int fd = socket6();
    EXPECT_EQ(join(fd, "ff02::1", host.ifindex()), -EINVAL);
    EXPECT_EQ(join(fd, "2001:db8:1::1", host.ifindex()), -EINVAL);
    EXPECT_EQ(join(fd, "2001:db8:2::5", host.ifindex()), -EADDRNOTAVAIL);
    EXPECT_EQ(join(fd, "2001:db8:1::5", 9999), -ENODEV);
    {
        as_caller nobody(65534, 65534, 0);
        EXPECT_EQ(join(fd, "2001:db8:1::5", host.ifindex()), -EPERM);
    }
    ipv6_mreq m{};
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_JOIN_ANYCAST, &m, sizeof(m) - 1), -EINVAL);
    EXPECT_EQ(wld().routes.calls, std::vector<std::string>{});
    EXPECT_EQ(join(fd, "2001:db8:1::5", host.ifindex()), 0);
    EXPECT_TRUE(has(host, "2001:db8:1::5"));
    EXPECT_EQ(wld().routes.calls, (std::vector<std::string>{"alloc", "ins", "join"}));
    // A device without IPv6 state.
    link6 bare;
    EXPECT_EQ(join(fd, "2001:db8:1::5", bare.ifindex()), -ENODEV);
    close(fd);
    EXPECT_FALSE(has(host, "2001:db8:1::5"));
}

TEST_F(Ip6Anycast, a_router_answers_for_any_address)
{
    link6 router;
    router.give_idev(true);
    int fd = socket6();
    EXPECT_EQ(join(fd, "2001:db8:77::1", router.ifindex()), 0);
    EXPECT_EQ(listed_users(router, "2001:db8:77::1"), 1);
    in6_addr a = a6("2001:db8:77::1");
    // The system-wide hash finds it without a device.
    EXPECT_TRUE(ipv6_chk_acast_addr(&init_net, nullptr, &a));
    close(fd);
    EXPECT_FALSE(ipv6_chk_acast_addr(&init_net, nullptr, &a));
}

TEST_F(Ip6Anycast, two_joins_share_one_entry_that_goes_with_the_last_leave)
{
    link6 router;
    router.give_idev(true);
    int a = socket6(), b = socket6();
    ASSERT_EQ(join(a, "2001:db8::a", router.ifindex()), 0);
    ASSERT_EQ(join(b, "2001:db8::a", router.ifindex()), 0);
    EXPECT_EQ(listed_users(router, "2001:db8::a"), 2);
    EXPECT_EQ(wld().routes.calls, (std::vector<std::string>{"alloc", "ins", "join"}));
    // Leaving what was never joined.
    EXPECT_EQ(join(a, "2001:db8::b", router.ifindex(), true), -ENOENT);
    EXPECT_EQ(join(a, "2001:db8::a", router.ifindex(), true), 0);
    EXPECT_EQ(listed_users(router, "2001:db8::a"), 1);
    EXPECT_EQ(join(a, "2001:db8::a", router.ifindex(), true), -ENOENT);
    // Index 0 leaves the join on whichever device it is.
    EXPECT_EQ(join(b, "2001:db8::a", 0, true), 0);
    EXPECT_EQ(listed_users(router, "2001:db8::a"), -1);
    EXPECT_FALSE(has(router, "2001:db8::a"));
    // The last leave deletes the route; the entry goes after a grace period
    // and drops the route's last reference, whose free waits for another.
    const std::vector<std::string> deleted{"alloc", "ins", "join", "leave", "del"};
    std::vector<std::string> freed = deleted;
    freed.push_back("free");
    // One barrier has run the entry's callback, queued before it; the free
    // that callback queued came after the barrier's own and may or may not
    // have run yet.
    rcu_barrier();
    EXPECT_TRUE(wld().routes.calls == deleted || wld().routes.calls == freed)
        << testing::PrintToString(wld().routes.calls);
    // A second barrier is queued after that free, if it is still waiting.
    rcu_barrier();
    EXPECT_EQ(wld().routes.calls, freed);
}

TEST_F(Ip6Anycast, closing_a_socket_leaves_all_its_joins)
{
    link6 r1, r2;
    r1.give_idev(true);
    r2.give_idev(true);
    int fd = socket6();
    ASSERT_EQ(join(fd, "2001:db8::1:1", r1.ifindex()), 0);
    ASSERT_EQ(join(fd, "2001:db8::1:2", r1.ifindex()), 0);
    ASSERT_EQ(join(fd, "2001:db8::1:1", r2.ifindex()), 0);
    EXPECT_EQ(listed_users(r1, "2001:db8::1:2"), 1);
    EXPECT_EQ(listed_users(r2, "2001:db8::1:1"), 1);
    close(fd);
    EXPECT_EQ(listed_users(r1, "2001:db8::1:1"), -1);
    EXPECT_EQ(listed_users(r1, "2001:db8::1:2"), -1);
    EXPECT_EQ(listed_users(r2, "2001:db8::1:1"), -1);
}

TEST_F(Ip6Anycast, address_configuration_joins_count_with_the_sockets)
{
    link6 host;
    inet6_dev* idev = host.give_idev(false);
    in6_addr a = a6("2001:db8:5::");
    rtnl_lock();
    EXPECT_EQ(__ipv6_dev_ac_inc(idev, &a), 0);
    EXPECT_EQ(__ipv6_dev_ac_inc(idev, &a), 0);
    rtnl_unlock();
    EXPECT_EQ(listed_users(host, "2001:db8:5::"), 2);
    rtnl_lock();
    EXPECT_EQ(__ipv6_dev_ac_dec(idev, &a), 0);
    rtnl_unlock();
    EXPECT_EQ(listed_users(host, "2001:db8:5::"), 1);
    // A device going away drops what is left.
    rtnl_lock();
    ipv6_ac_destroy_dev(idev);
    EXPECT_EQ(__ipv6_dev_ac_dec(idev, &a), -ENOENT);
    rtnl_unlock();
    EXPECT_EQ(listed_users(host, "2001:db8:5::"), -1);
    // A dead device takes no new entry.
    idev->dead = 1;
    rtnl_lock();
    EXPECT_EQ(__ipv6_dev_ac_inc(idev, &a), -ENODEV);
    rtnl_unlock();
}

}  // namespace
}  // namespace ip6test
