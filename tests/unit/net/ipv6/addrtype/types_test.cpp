// Address classification and the address notifier chains.
#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/errno.h>
#include <orvek/inet.h>
#include <orvek/notifier.h>
#include <orvek/rtnetlink.h>

#include "net/testnic/test_nic.h"

using namespace orvek;

namespace {

in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

struct type_case {
    const char* addr;
    unsigned type;
};

// Each branch of the decision tree, with the boundaries between them.
const type_case type_cases[] = {
    {"::", 0x00000000},
    {"::1", 0x00020011},
    {"::2", 0x000e0081},
    {"::192.0.2.1", 0x000e0081},
    {"::ffff:192.0.2.1", 0x000e1000},
    {"::ffff:0:1", 0x000e1000},
    {"::fffe:0:1", 0x000e0001},
    {"::1:0:0:0", 0x000e0001},
    {"0:0:0:1::", 0x000e0001},
    {"1::", 0x000e0001},
    {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0x000e0001},
    {"2000::", 0x000e0001},
    {"2001:db8::1", 0x000e0001},
    {"dfff:ffff::", 0x000e0001},
    {"e000::", 0x000e0001},
    {"fc00::1", 0x000e0001},
    {"fd00::1", 0x000e0001},
    {"fe7f:ffff::", 0x000e0001},
    {"fe80::1", 0x00020021},
    {"febf:ffff::1", 0x00020021},
    {"fec0::1", 0x00050041},
    {"feff:ffff::1", 0x00050041},
    {"ff00::1", 0x00000002},
    {"ff01::1", 0x00010012},
    {"ff02::1", 0x00020022},
    {"ff12::1:ff00:1", 0x00020022},
    {"ff04::1", 0x00040002},
    {"ff05::2", 0x00050042},
    {"ff08::1", 0x00080002},
    {"ff0e::1", 0x000e0002},
    {"ff3f::1", 0x000f0002},
};

TEST(Ipv6AddrType, ClassifiesEveryBranch)
{
    for (const auto& c : type_cases) {
        in6_addr a = a6(c.addr);
        EXPECT_EQ(__ipv6_addr_type(&a), c.type) << c.addr;
        EXPECT_EQ(ipv6_addr_type(&a), c.type & 0xffff) << c.addr;
    }
}

TEST(Ipv6AddrType, SourceScope)
{
    const std::pair<const char*, int> cases[] = {
        {"::", -1}, {"::1", IPV6_ADDR_SCOPE_LINKLOCAL}, {"fe80::1", IPV6_ADDR_SCOPE_LINKLOCAL},
        {"fec0::1", IPV6_ADDR_SCOPE_SITELOCAL}, {"2001:db8::1", IPV6_ADDR_SCOPE_GLOBAL},
        {"ff01::1", IPV6_ADDR_SCOPE_NODELOCAL}, {"ff08::1", IPV6_ADDR_SCOPE_ORGLOCAL},
    };
    for (const auto& [text, scope] : cases) {
        in6_addr a = a6(text);
        EXPECT_EQ(ipv6_addr_src_scope(int(__ipv6_addr_type(&a))), scope) << text;
    }
}

// One chain callback: records what it saw and answers as asked.
struct listener {
    notifier_block nb{};
    unsigned long last_event = 0;
    void* last_ptr = nullptr;
    int calls = 0;
    int answer = NOTIFY_DONE;
    inet6_dev* seen_idev = nullptr;  // what a validator was asked about
    in6_addr seen_addr{};
};

int listener_call(notifier_block* nb, unsigned long event, void* ptr)
{
    auto* l = owner_of<&listener::nb>(nb);
    l->last_event = event;
    l->last_ptr = ptr;
    l->calls++;
    return l->answer;
}

int validator_call(notifier_block* nb, unsigned long event, void* ptr)
{
    auto* l = owner_of<&listener::nb>(nb);
    auto* info = static_cast<in6_validator_info*>(ptr);
    l->seen_idev = info->i6vi_dev;
    l->seen_addr = info->i6vi_addr;
    return listener_call(nb, event, ptr);
}

TEST(Inet6AddrChain, DeliversUntilUnregistered)
{
    listener l;
    l.nb.notifier_call = listener_call;
    ASSERT_EQ(register_inet6addr_notifier(&l.nb), 0);
    int token = 0;
    inet6addr_notifier_call_chain(NETDEV_DOWN, &token);
    EXPECT_EQ(l.calls, 1);
    EXPECT_EQ(l.last_event, NETDEV_DOWN);
    EXPECT_EQ(l.last_ptr, &token);
    ASSERT_EQ(unregister_inet6addr_notifier(&l.nb), 0);
    inet6addr_notifier_call_chain(NETDEV_UP, &token);
    EXPECT_EQ(l.calls, 1);
    EXPECT_EQ(unregister_inet6addr_notifier(&l.nb), -ENOENT);
}

// A validator's refusal reaches the address addition as its error, before
// anything is allocated.
TEST(Inet6AddrValidator, RefusalFailsTheAddition)
{
    net_device* dev = test_nic::alloc({.name = "vnic%d"});
    ASSERT_NE(dev, nullptr);
    inet6_dev idev{};
    idev.dev = dev;

    listener v;
    v.nb.notifier_call = validator_call;
    v.answer = notifier_from_errno(-EADDRINUSE);
    ASSERT_EQ(register_inet6addr_validator_notifier(&v.nb), 0);

    in6_addr a = a6("2001:db8::5");
    ifa6_config cfg{.pfx = &a, .plen = 64, .valid_lft = INFINITY_LIFE_TIME};
    cfg.preferred_lft = INFINITY_LIFE_TIME;
    rtnl_lock();
    inet6_ifaddr* ifa = ipv6_add_addr(&idev, &cfg, true, nullptr);
    rtnl_unlock();
    EXPECT_EQ(PTR_ERR(ifa), -EADDRINUSE);
    EXPECT_EQ(v.calls, 1);
    EXPECT_EQ(v.last_event, NETDEV_UP);
    EXPECT_EQ(v.seen_idev, &idev);
    EXPECT_TRUE(ipv6_addr_equal(&v.seen_addr, &a));

    ASSERT_EQ(unregister_inet6addr_validator_notifier(&v.nb), 0);
    free_netdev(dev);
}

}  // namespace
