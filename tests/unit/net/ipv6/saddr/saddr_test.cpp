// Source address selection over address records on test NICs: random
// candidate sets against saddr_model.py, and the cases that show each rule.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/errno.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

#include "net/testnic/test_nic.h"
#include "saddr_support.h"

namespace {

using namespace orvek;
using saddrtest::a6;
using saddrtest::a6_text;

// One device's IPv6 state as selection reads it, with its addresses.
struct fake_idev {
    inet6_dev idev{};
    std::vector<std::unique_ptr<inet6_ifaddr>> addrs;
};

class SaddrTest : public ::testing::Test {
protected:
    std::vector<net_device*> nics;
    std::vector<std::unique_ptr<fake_idev>> idevs;
    // Devices outside the test whose IPv6 state is hidden meanwhile.
    std::vector<std::pair<net_device*, void*>> hidden;

    void SetUp() override
    {
        saddrtest::ensure_label_table();
        for (int i = 0; i < 3; i++) {
            net_device* d = test_nic::alloc({.name = "snic%d"});
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(register_netdev(d), 0);
            nics.push_back(d);
        }
        rtnl_lock();
        for_each_netdev(&init_net, d)
        {
            if (d->ip6_ptr) {
                hidden.push_back({d, d->ip6_ptr});
                WRITE_ONCE(d->ip6_ptr, nullptr);
            }
        }
        rtnl_unlock();
    }
    void TearDown() override
    {
        clear();
        rtnl_lock();
        for (auto& [d, p] : hidden)
            WRITE_ONCE(d->ip6_ptr, p);
        rtnl_unlock();
        for (net_device* d : nics)
            unregister_netdev(d);
        for (net_device* d : nics)
            free_netdev(d);
    }
    void clear()
    {
        for (net_device* d : nics)
            WRITE_ONCE(d->ip6_ptr, nullptr);
        synchronize_rcu();
        idevs.clear();
    }
    // Device n (1-3) gets IPv6 state with these settings.
    void dev(int n, int use_tempaddr, int oif_only)
    {
        auto f = std::make_unique<fake_idev>();
        f->idev.dev = nics[size_t(n - 1)];
        INIT_LIST_HEAD(&f->idev.addresses);
        f->idev.conf.use_tempaddr = use_tempaddr;
        f->idev.conf.use_oif_addrs_only = oif_only;
        WRITE_ONCE(nics[size_t(n - 1)]->ip6_ptr, &f->idev);
        idevs.push_back(std::move(f));
    }
    fake_idev* of(int n)
    {
        for (auto& f : idevs)
            if (f->idev.dev == nics[size_t(n - 1)])
                return f.get();
        return nullptr;
    }
    void addr(int n, const std::string& text, int plen, u32 flags)
    {
        fake_idev* f = of(n);
        ASSERT_NE(f, nullptr);
        auto ifa = std::make_unique<inet6_ifaddr>();
        ifa->addr = a6(text);
        ifa->prefix_len = u32(plen);
        ifa->flags = flags;
        ifa->idev = &f->idev;
        list_add_tail(&ifa->dev_node, &f->idev.addresses);
        f->addrs.push_back(std::move(ifa));
    }
    // The chosen source, or "none".
    std::string select(const std::string& dst, int oif, unsigned prefs)
    {
        in6_addr d = a6(dst), s{};
        rcu_read_lock();
        int err = ipv6_dev_get_saddr(&init_net, oif ? nics[size_t(oif - 1)] : nullptr, &d, prefs, &s);
        rcu_read_unlock();
        if (err) {
            EXPECT_EQ(err, -EADDRNOTAVAIL);
            return "none";
        }
        return a6_text(s);
    }
    // Runs cases written as saddr_model.py writes them; the failures, each
    // with its case.
    std::vector<std::string> run_cases(const std::string& text)
    {
        std::vector<std::string> failures;
        std::istringstream in(text);
        std::string line, dst, desc;
        int oif = 0;
        unsigned prefs = 0;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string kind;
            l >> kind;
            if (kind.empty())
                continue;
            desc += line + "\n";
            if (kind == "case") {
                l >> dst >> oif >> prefs;
            } else if (kind == "dev") {
                int n, tmp, only;
                l >> n >> tmp >> only;
                dev(n, tmp, only);
            } else if (kind == "addr") {
                int n, plen;
                u32 flags;
                std::string a;
                l >> n >> a >> plen >> flags;
                addr(n, a, plen, flags);
            } else if (kind == "expect") {
                std::string want;
                l >> want;
                std::string got = select(dst, oif, prefs);
                if (want != "none")
                    want = a6_text(a6(want));
                if (got != want)
                    failures.push_back(desc + "got " + got);
            } else if (kind == "end") {
                clear();
                desc.clear();
            }
        }
        return failures;
    }
};

TEST_F(SaddrTest, RandomCandidateSetsMatchTheModel)
{
    std::string cmd = std::string(ORVEK_PYTHON3) + " " + ORVEK_SADDR_MODEL + " 183 1500";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        text.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    ASSERT_GT(text.size(), 1000u);
    auto failures = run_cases(text);
    EXPECT_TRUE(failures.empty()) << failures.size() << " cases differ; the first:\n" << failures[0];
}

// The cases that show each rule at work, in the model's format.
TEST_F(SaddrTest, EachRuleDecides)
{
    const char* cases[] = {
        // A link-local destination takes the outgoing device's own
        // addresses only, link-local before global by scope.
        "case fe80::1 1 0\ndev 1 0 0\ndev 2 0 0\naddr 2 fe80::2 64 0\naddr 1 2001:db8::1 64 0\n"
        "addr 1 fe80::1:1 64 0\nexpect fe80::1:1\nend\n",
        // Only another device has a link-local address: none on the
        // outgoing one but its global.
        "case fe80::1 1 0\ndev 1 0 0\ndev 2 0 0\naddr 2 fe80::2 64 0\naddr 1 2001:db8::1 64 0\n"
        "expect 2001:db8::1\nend\n",
        // Preferred before deprecated, ahead of a longer common prefix.
        "case 2001:db8::1 0 0\ndev 1 0 0\naddr 1 2001:db8::2 64 32\naddr 1 2001:db9::2 64 0\n"
        "expect 2001:db9::2\nend\n",
        // Rule 1: the destination itself.
        "case 2001:db8::5 0 0\ndev 1 0 0\naddr 1 2001:db8::4 64 0\naddr 1 2001:db8::5 64 32\n"
        "expect 2001:db8::5\nend\n",
        // Temporary wins with use_tempaddr 2, public with the preference.
        "case 2001:db8::99 0 0\ndev 1 2 0\naddr 1 2001:db8::1 64 0\naddr 1 2001:db8::2 64 1\n"
        "expect 2001:db8::2\nend\n",
        "case 2001:db8::99 0 2\ndev 1 2 0\naddr 1 2001:db8::1 64 0\naddr 1 2001:db8::2 64 1\n"
        "expect 2001:db8::1\nend\n",
        "case 2001:db8::99 0 1\ndev 1 0 0\naddr 1 2001:db8::1 64 0\naddr 1 2001:db8::2 64 1\n"
        "expect 2001:db8::2\nend\n",
        // Equal candidates: the first met, by device order.
        "case 2400::1 0 0\ndev 1 0 0\ndev 2 0 0\naddr 2 2001:db8::1 64 0\naddr 1 2001:db8::2 64 0\n"
        "expect 2001:db8::2\nend\n",
        // Rule 6: the 6to4 source for a 6to4 destination.
        "case 2002::1 0 0\ndev 1 0 0\naddr 1 2001:db8::1 64 0\naddr 1 2002:c000:201::1 48 0\n"
        "expect 2002:c000:201::1\nend\n",
        // Rule 5: the outgoing device's address for a global destination.
        "case 2400::1 2 0\ndev 1 0 0\ndev 2 0 0\naddr 1 2001:db8::1 64 0\naddr 2 2001:db8::2 64 0\n"
        "expect 2001:db8::2\nend\n",
        // use_oif_addrs_only keeps to the outgoing device.
        "case 2001:db8::9 2 0\ndev 1 0 0\ndev 2 0 1\naddr 1 2001:db8::1 64 0\naddr 2 fec0::2 64 0\n"
        "expect fec0::2\nend\n",
        // Tentative addresses are skipped unless optimistic, and the
        // optimistic one loses to a preferred one by rule 3.
        "case 2001:db8::9 0 0\ndev 1 0 0\naddr 1 2001:db8::1 64 64\nexpect none\nend\n",
        "case 2001:db8::9 0 0\ndev 1 0 0\naddr 1 2001:db8::1 64 68\nexpect 2001:db8::1\nend\n",
        "case 2001:db8::9 0 0\ndev 1 0 0\naddr 1 2001:db8::1 64 68\naddr 1 2001:db9::1 64 0\n"
        "expect 2001:db9::1\nend\n",
        // The common prefix counts only up to the prefix length.
        "case 2001:db8::9 0 0\ndev 1 0 0\naddr 1 2001:db8::1 16 0\naddr 1 2001:db8::2 64 0\n"
        "expect 2001:db8::2\nend\n",
        // No addresses at all.
        "case 2001:db8::9 0 0\ndev 1 0 0\nexpect none\nend\n",
    };
    for (const char* c : cases) {
        auto failures = run_cases(c);
        EXPECT_TRUE(failures.empty()) << failures[0];
    }
}

// A multicast destination without an outgoing device looks everywhere;
// with one, only there.
TEST_F(SaddrTest, MulticastDestinations)
{
    dev(1, 0, 0);
    dev(2, 0, 0);
    addr(1, "2001:db8::1", 64, 0);
    addr(2, "fe80::2", 64, 0);
    EXPECT_EQ(select("ff02::1", 0, 0), a6_text(a6("fe80::2")));
    EXPECT_EQ(select("ff02::1", 1, 0), a6_text(a6("2001:db8::1")));
    EXPECT_EQ(select("ff0e::1", 2, 0), a6_text(a6("fe80::2")));
    EXPECT_EQ(select("ff0e::1", 0, 0), a6_text(a6("2001:db8::1")));
}

}  // namespace

namespace {

// Inside an L3 domain the source comes from the domain's devices only;
// without an outgoing device, from the devices outside every domain.
TEST_F(SaddrTest, L3DomainsKeepTheirAddresses)
{
    net_device* master = nics[0];
    net_device* slave = nics[1];
    rtnl_lock();
    master->priv_flags |= IFF_L3MDEV_MASTER;
    ASSERT_EQ(netdev_master_upper_dev_link(slave, master, nullptr, nullptr, nullptr), 0);
    slave->priv_flags |= IFF_L3MDEV_SLAVE;
    rtnl_unlock();

    dev(1, 0, 0);
    dev(2, 0, 0);
    dev(3, 0, 0);
    addr(2, "2001:db8:2::1", 64, 0);
    addr(3, "2001:db8::1", 64, 0);  // the longer match, outside the domain
    EXPECT_EQ(select("2001:db8::9", 2, 0), a6_text(a6("2001:db8:2::1")));
    EXPECT_EQ(select("2001:db8::9", 0, 0), a6_text(a6("2001:db8::1")));
    // The master's longer match loses to the outgoing device's own address
    // (rule 5); with the master as outgoing device it wins.
    addr(1, "2001:db8::2", 64, 0);
    EXPECT_EQ(select("2001:db8::9", 2, 0), a6_text(a6("2001:db8:2::1")));
    EXPECT_EQ(select("2001:db8::9", 1, 0), a6_text(a6("2001:db8::2")));
    EXPECT_EQ(select("2001:db8::9", 3, 0), a6_text(a6("2001:db8::1")));

    // The outgoing device's only address is link-local: its scope is too
    // small for the destination, and another device of the domain gives one.
    clear();
    net_device* other = nics[2];
    rtnl_lock();
    ASSERT_EQ(netdev_master_upper_dev_link(other, master, nullptr, nullptr, nullptr), 0);
    other->priv_flags |= IFF_L3MDEV_SLAVE;
    rtnl_unlock();
    dev(1, 0, 0);
    dev(2, 0, 0);
    dev(3, 0, 0);
    addr(2, "fe80::1", 64, 0);
    addr(3, "2001:db8:3::2", 64, 0);
    EXPECT_EQ(select("2001:db8::9", 2, 0), a6_text(a6("2001:db8:3::2")));
    rtnl_lock();
    other->priv_flags &= ~IFF_L3MDEV_SLAVE;
    netdev_upper_dev_unlink(other, master);
    rtnl_unlock();

    clear();
    rtnl_lock();
    slave->priv_flags &= ~IFF_L3MDEV_SLAVE;
    netdev_upper_dev_unlink(slave, master);
    master->priv_flags &= ~IFF_L3MDEV_MASTER;
    rtnl_unlock();
}

}  // namespace
