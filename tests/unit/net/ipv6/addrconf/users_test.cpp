// What other layers ask of the configured addresses: netpoll's local IPv6
// address and an Extended Echo probe that names an IPv6 address.
#include <cstring>
#include <string>

#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/icmp.h>
#include <orvek/net_namespace.h>
#include <orvek/netpoll.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "addrconf_fixture.h"
#include "lib/test_support.h"

using namespace orvek;
using namespace actest;

namespace {

class Users : public AddrconfTest {
protected:
    void SetUp() override
    {
        AddrconfTest::SetUp();
        nic = std::make_unique<nic6>();
        test_nic::set_carrier(nic->dev, true);
        rtnl_lock();
        idev = ipv6_add_dev(nic->dev);
        rtnl_unlock();
        ASSERT_FALSE(IS_ERR(idev));
    }
    void TearDown() override
    {
        clear();
        nic.reset();
        AddrconfTest::TearDown();
    }
    void clear()
    {
        rtnl_lock();
        while (!list_empty(&idev->addresses)) {
            inet6_ifaddr* ifp = owner_of<&inet6_ifaddr::dev_node>(idev->addresses.next);
            in6_ifa_hold(ifp);
            ipv6_del_addr(ifp);
        }
        rtnl_unlock();
    }
    void add(const char* text)
    {
        in6_addr a = a6(text);
        rtnl_lock();
        add_addr(idev, &a, 64, ipv6_addr_scope(&a), 0);
        rtnl_unlock();
    }
    std::unique_ptr<nic6> nic;
    inet6_dev* idev = nullptr;
};

TEST_F(Users, netpoll_takes_a_local_address_of_the_remotes_kind)
{
    struct row {
        const char* remote;
        bool with_addresses;
        int err;
        const char* local;
    } rows[] = {
        {"fe80::99", true, 0, "fe80:0:0:0:0:0:0:1"},
        {"2001:db8::99", true, 0, "2001:db8:0:0:0:0:0:1"},
        {"2001:db8::99", false, -EDESTADDRREQ, "0:0:0:0:0:0:0:0"},
    };
    for (const row& r : rows) {
        clear();
        if (r.with_addresses) {
            add("fe80::1");
            add("2001:db8::1");
        }
        netpoll np{};
        np.name = "test";
        np.ipv6 = true;
        np.local_port = 1111;
        np.remote_port = 2222;
        std::strcpy(np.dev_name, nic->dev->name);
        in6_addr remote = a6(r.remote);
        std::memcpy(np.remote_ip.all, &remote, 16);
        libtest::log_capture log;
        EXPECT_EQ(netpoll_setup(&np), r.err) << r.remote;
        in6_addr local;
        std::memcpy(&local, np.local_ip.all, 16);
        EXPECT_EQ(addr_str(local), r.local) << r.remote;
        if (r.err) {
            EXPECT_NE(log.text().find(std::string("no IPv6 address for ") + nic->dev->name), std::string::npos);
        } else {
            EXPECT_NE(log.text().find("netpoll: test: local IPv6 "), std::string::npos) << log.text();
            netpoll_cleanup(&np);
        }
    }
}

// An Extended Echo request's payload naming an IPv6 address, answered as
// the probe builder answers it: the reply's code and status bits.
TEST_F(Users, a_probe_by_ipv6_address_finds_the_device_that_has_it)
{
    add("2001:db8::1");
    u8 saved = init_net.ipv4.sysctl_icmp_echo_enable_probe;
    init_net.ipv4.sysctl_icmp_echo_enable_probe = 1;
    struct row {
        const char* addr;
        u8 addrlen;
        u8 code;
        u16 status;
    } rows[] = {
        {"2001:db8::1", 16, 0, ICMP_EXT_ECHOREPLY_ACTIVE | ICMP_EXT_ECHOREPLY_IPV6},
        {"2001:db8::2", 16, ICMP_EXT_CODE_NO_IF, 0},
        {"2001:db8::1", 4, ICMP_EXT_CODE_MAL_QUERY, 0},
    };
    for (const row& r : rows) {
        u8 payload[28] = {0x20, 0, 0, 0};
        payload[4] = 0;
        payload[5] = u8(8 + r.addrlen);  // object length
        payload[6] = 3;                  // interface identification object
        payload[7] = ICMP_EXT_ECHO_CTYPE_ADDR;
        payload[8] = 0;
        payload[9] = u8(ICMP_AFI_IP6);
        payload[10] = r.addrlen;
        in6_addr a = a6(r.addr);
        std::memcpy(payload + 12, &a, 16);
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        std::memcpy(skb_put(skb, 12u + r.addrlen), payload, 12u + r.addrlen);
        skb->dev = nic->dev;
        icmphdr h{};
        h.type = ICMP_EXT_ECHO;
        h.un.echo.sequence = cpu_to_be16(0x0101);
        EXPECT_TRUE(icmp_build_probe(skb, &h)) << r.addr;
        EXPECT_EQ(h.code, r.code) << r.addr;
        EXPECT_EQ(be16_to_cpu(h.un.echo.sequence), 0x0100 | r.status) << r.addr;
        kfree_skb(skb);
    }
    init_net.ipv4.sysctl_icmp_echo_enable_probe = saved;
}

}  // namespace
