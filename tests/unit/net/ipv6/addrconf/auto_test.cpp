// Stateless autoconfiguration: interface identifiers by device type, stable
// identifiers against stable_id_model.py, addresses and prefix routes from
// prefix options (each refusal, the two-hour rule, the token, the modes),
// link-local and IPv4-derived addresses, and RTM_NEWPREFIX.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/ndisc.h>
#include <orvek/sprintf.h>
#include <orvek/arp.h>
#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/if_addr_abi.h>
#include <orvek/ip6_fib.h>
#include <orvek/jiffies.h>
#include <orvek/neighbour.h>
#include <orvek/netlink.h>
#include <orvek/rcupdate.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/workqueue.h>

#include "addrconf_fixture.h"
#include "auto_fixture.h"

using namespace orvek;
using namespace actest;

// The generators themselves (the other tests see wraps.cpp's stand-ins).
extern "C" int __real__ZN5orvek19ipv6_generate_eui64EPhPNS_10net_deviceE(u8* eui, net_device* dev);
extern "C" int __real__ZN5orvek28ipv6_generate_stable_addressEPNS_8in6_addrEhPKNS_9inet6_devE(in6_addr* addr,
                                                                                          u8 dad_count,
                                                                                          const inet6_dev*);

// The second argument is the expiry in jiffies, the third asks for the route to be deleted; the
// tests leave the last one false.
extern "C" void __real__ZN5orvek20cleanup_prefix_routeEPNS_12inet6_ifaddrEmbb(inet6_ifaddr*, unsigned long, bool,
                                                                             bool);

namespace {

const char* const PUB_ADDR = "2001:db8:1:0:211:22ff:fe33:4455";

std::string hex8(const u8* b)
{
    char buf[20];
    for (int i = 0; i < 8; i++)
        std::snprintf(buf + 2 * i, 3, "%02x", b[i]);
    return buf;
}

// Routes the prefix handling asked for ("route ..." lines of wraps.cpp).
std::vector<std::string> routes()
{
    std::vector<std::string> r;
    // rfind() from position 0 can match at the start alone, so a line such as "del_rt" is left out
    // while the order of the calls stays.
    for (const auto& c : wld().calls)
        if (c.rfind("route ", 0) == 0)
            r.push_back(c);
    return r;
}

// Has to agree with the recorded line character for character. The prefix goes through addr_str(),
// which writes zero groups out: "2001:db8:1::" with 64 gives "route 2001:db8:1:0:0:0:0:0/64 table
// 254 metric 256 ...".
std::string route_line(const char* pfx, int plen, int ifindex, u32 flags, u32 metric = 256)
{
    char buf[160];
    std::snprintf(buf, sizeof(buf), "route %s/%d table 254 metric %u if %d flags %#x type 1 proto 2",
                  addr_str(a6(pfx)).c_str(), plen, metric, ifindex, flags);
    return buf;
}

TEST(AutoconfEui64, IdentifiersByDeviceType)
{
    struct row {
        const char* what;
        u16 type;
        u8 addr_len;
        std::vector<u8> addr;
        u16 dev_id;
        u64 priv;
        const char* want;  // null: none can be made
    };
    const std::vector<row> rows = {
        {"Ethernet", ARPHRD_ETHER, 6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0, 0, "021122fffe334455"},
        {"Ethernet with a device id", ARPHRD_ETHER, 6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x1234, 0,
         "0011221234334455"},
        {"Ethernet, short address", ARPHRD_ETHER, 4, {1, 2, 3, 4}, 0, 0, nullptr},
        {"FDDI", ARPHRD_FDDI, 6, {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}, 0, 0, "00aabbfffeccddee"},
        {"ARCnet", 7, 1, {0x5a}, 0, 0, "000000000000005a"},
        {"IEEE 1394", ARPHRD_IEEE1394, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, 0,
         "0201020304050607"},
        {"InfiniBand", ARPHRD_INFINIBAND, 20,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}, 0, 0,
         "1211121314151617"},
        {"sit, not ISATAP", ARPHRD_SIT, 4, {192, 0, 2, 1}, 0, 0, nullptr},
        {"ISATAP, documentation address", ARPHRD_SIT, 4, {192, 0, 2, 1}, 0, IFF_ISATAP, "00005efec0000201"},
        {"IPv4 tunnel, global address", ARPHRD_TUNNEL, 4, {8, 8, 8, 8}, 0, 0, "02005efe08080808"},
        {"IPv4 tunnel, private address", ARPHRD_TUNNEL, 4, {172, 20, 0, 1}, 0, 0, "00005efeac140001"},
        {"GRE, broadcast address", ARPHRD_IPGRE, 4, {255, 255, 255, 255}, 0, 0, "00005efeffffffff"},
        {"IPv4 tunnel, no address", ARPHRD_TUNNEL, 4, {0, 0, 0, 0}, 0, 0, nullptr},
        {"6LoWPAN, 6 bytes", 825, 6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0, 0, "001122fffe334455"},
        {"6LoWPAN, 8 bytes", 825, 8, {0, 1, 2, 3, 4, 5, 6, 7}, 0, 0, "0201020304050607"},
        {"other type", ARPHRD_NONE, 0, {}, 0, 0, nullptr},
    };
    nic6 nic(false);
    net_device* dev = nic.dev;
    const u16 type = dev->type;
    const u8 len = dev->addr_len;
    std::vector<u8> saved(dev->dev_addr, dev->dev_addr + MAX_ADDR_LEN);
    for (const row& r : rows) {
        dev->type = r.type;
        dev->addr_len = r.addr_len;
        dev->dev_id = r.dev_id;
        // IFF_ISATAP is cleared first so that the ISATAP row's flag does not carry over to the
        // tunnel rows after it.
        dev->priv_flags = (dev->priv_flags & ~IFF_ISATAP) | r.priv;
        // Zero-filled to the full length, so that no byte of a longer address from the row before
        // remains. An empty row skips the copy, as its data() may be null.
        u8 hw[MAX_ADDR_LEN] = {};
        if (!r.addr.empty())
            std::memcpy(hw, r.addr.data(), r.addr.size());
        dev_addr_mod(dev, 0, hw, MAX_ADDR_LEN);
        u8 eui[8] = {};
        int err = __real__ZN5orvek19ipv6_generate_eui64EPhPNS_10net_deviceE(eui, dev);
        if (!r.want)
            EXPECT_EQ(err, -1) << r.what;
        else {
            EXPECT_EQ(err, 0) << r.what;
            EXPECT_EQ(hex8(eui), r.want) << r.what;
        }
    }
    // Devices without a link-layer address take the permanent one.
    for (u16 t : {u16(519), ARPHRD_TUNNEL6, u16(823)}) {
        dev->type = t;
        const u8 perm[6] = {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
        // The last row left the current address all zero, so the expected bytes can come from
        // perm_addr alone: 00 flipped to 02, then 0a 0b, ff fe, 0c 0d 0e.
        std::memcpy(dev->perm_addr, perm, 6);
        u8 eui[8] = {};
        EXPECT_EQ(__real__ZN5orvek19ipv6_generate_eui64EPhPNS_10net_deviceE(eui, dev), 0) << t;
        EXPECT_EQ(hex8(eui), "020a0bfffe0c0d0e") << t;
    }
    dev->type = type;
    dev->addr_len = len;
    dev->dev_id = 0;
    dev->priv_flags &= ~IFF_ISATAP;
    dev_addr_mod(dev, 0, saved.data(), MAX_ADDR_LEN);
}

class Autoconf : public AutoconfTest {};

// The secret, the prefix, the MAC and the count decide the identifier. The last two rows differ in
// the count alone and still get unrelated identifiers.
TEST_F(Autoconf, StableIdentifiersMatchTheModel)
{
    // Rows printed by stable_id_model.py: secret 10..1f, MAC 00:11:22:33:44:55.
    struct row {
        const char* prefix;
        u8 count;
        const char* want;
    };
    const row rows[] = {
        {"fe80::", 0, "10aea3ad394f919f"},
        {"2001:db8:1::", 0, "719757902202180d"},
        {"2001:db8:1::", 1, "d80fb9e16b72b5d3"},
    };
    in6_addr a = a6("fe80::");
    EXPECT_EQ(__real__ZN5orvek28ipv6_generate_stable_addressEPNS_8in6_addrEhPKNS_9inet6_devE(&a, 0, idev), -1)
        << "no secret, no identifier";
    set_secret(idev);
    for (const row& r : rows) {
        in6_addr addr = a6(r.prefix);
        addr.s6_addr[15] = 0x77;  // the identifier half is replaced
        ASSERT_EQ(__real__ZN5orvek28ipv6_generate_stable_addressEPNS_8in6_addrEhPKNS_9inet6_devE(&addr, r.count,
                                                                                              idev),
                  0);
        EXPECT_EQ(hex8(addr.s6_addr + 8), r.want) << r.prefix << " " << int(r.count);
        EXPECT_EQ(std::memcmp(addr.s6_addr, a6(r.prefix).s6_addr, 8), 0);
    }
    // The namespace's "default" secret stands in for a device without one.
    idev->conf.stable_secret.initialized = false;
    // Works after SetUp() because the generator reads the default record when it is called, not
    // the copy made with the device. With the same 16 bytes the result must equal the first row's.
    dflt.stable_secret.initialized = true;
    dflt.stable_secret.secret = idev->conf.stable_secret.secret;
    in6_addr addr = a6("fe80::");
    ASSERT_EQ(__real__ZN5orvek28ipv6_generate_stable_addressEPNS_8in6_addrEhPKNS_9inet6_devE(&addr, 0, idev), 0);
    EXPECT_EQ(hex8(addr.s6_addr + 8), "10aea3ad394f919f");
}

// The on-link flag brings the route and the autoconf flag the address. An option handled to its
// end sends one RTM_NEWPREFIX message, which the rtnl_notify() wrapper has caught.
TEST_F(Autoconf, PrefixOptionMakesAddressRouteAndMessage)
{
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF, 2592000, 604800);
    inet6_ifaddr* ifp = find("2001:db8:1:0:211:22ff:fe33:4455");
    ASSERT_NE(ifp, nullptr);
    EXPECT_EQ(ifp->valid_lft, 2592000u);
    EXPECT_EQ(ifp->prefered_lft, 604800u);
    EXPECT_EQ(ifp->prefix_len, 64u);
    EXPECT_EQ(ifp->ifa_proto, IFAPROT_KERNEL_RA);
    EXPECT_EQ(ifp->scope, 0u);
    EXPECT_TRUE(ifp->flags & IFA_F_MANAGETEMPADDR);
    EXPECT_TRUE(ifp->flags & IFA_F_TENTATIVE);
    EXPECT_FALSE(ifp->from_token);
    // RTF_EXPIRES is there because 2592000 is a finite lifetime. The flags are compared as a
    // whole, so one too many fails as well.
    EXPECT_EQ(routes(), (std::vector<std::string>{route_line("2001:db8:1::", 64, nic->dev->ifindex,
                                                             RTF_UP | RTF_ADDRCONF | RTF_PREFIX_RT | RTF_EXPIRES)}));
    ASSERT_EQ(prefixes().size(), 1u);
    const prefix_msg& m = prefixes()[0];
    EXPECT_EQ(m.family, 10);
    EXPECT_EQ(m.ifindex, nic->dev->ifindex);
    EXPECT_EQ(m.type, 3);
    EXPECT_EQ(m.plen, 64);
    EXPECT_EQ(m.flags, PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF);
    EXPECT_EQ(addr_str(m.prefix), "2001:db8:1:0:0:0:0:0");
    EXPECT_EQ(m.preferred, 604800u);
    EXPECT_EQ(m.valid, 2592000u);

    // An infinite lifetime makes a route that does not expire.
    wld().calls.clear();
    prefix_rcv("2001:db8:2::", 64, PREFIX_INFO_ONLINK, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    EXPECT_EQ(routes(), (std::vector<std::string>{route_line("2001:db8:2::", 64, nic->dev->ifindex,
                                                             RTF_UP | RTF_ADDRCONF | RTF_PREFIX_RT)}));
    EXPECT_EQ(find("2001:db8:2:0:211:22ff:fe33:4455"), nullptr) << "no A flag, no address";
}

// The route and message columns show how far an option gets: one refused outright gives neither,
// the /48 stops after its route, and a zero lifetime goes through to the message with nothing
// made.
TEST_F(Autoconf, RefusedOptions)
{
    struct row {
        const char* what;
        const char* prefix;
        int plen;
        u8 flags;
        u32 valid, preferred;
        int len;
        bool route, message;
    };
    const u8 LA = PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF;
    // Two limits are missed by one: 31 bytes against 32, and 1799 against a minimum of 1800. A /48
    // leaves 80 bits where the identifier fills 64, so no address is formed. Valid 0 is below the
    // minimum too, yet gets past it, since 0 asks for removal.
    const row rows[] = {
        {"short option", "2001:db8:1::", 64, LA, 7200, 3600, 31, false, false},
        {"link-local prefix", "fe80::", 64, LA, 7200, 3600, 32, false, false},
        {"multicast prefix", "ff02::", 64, LA, 7200, 3600, 32, false, false},
        {"preferred above valid", "2001:db8:1::", 64, LA, 3600, 7200, 32, false, false},
        {"valid below accept_ra_min_lft", "2001:db8:1::", 64, LA, 1799, 0, 32, false, false},
        {"a /48 makes its route only", "2001:db8:1::", 48, LA, 7200, 3600, 32, true, false},
        {"valid 0 with nothing to remove", "2001:db8:1::", 64, LA, 0, 0, 32, false, true},
    };
    idev->conf.accept_ra_min_lft = 1800;
    for (const row& r : rows) {
        wld().calls.clear();
        prefixes().clear();
        prefix_rcv(r.prefix, r.plen, r.flags, r.valid, r.preferred, r.len);
        EXPECT_EQ(addresses(), std::vector<std::string>{}) << r.what;
        EXPECT_EQ(routes().size(), r.route ? 1u : 0u) << r.what;
        EXPECT_EQ(prefixes().size(), r.message ? 1u : 0u) << r.what;
    }
    // Without "autoconf" the route is made but no address.
    idev->conf.autoconf = 0;
    wld().calls.clear();
    prefix_rcv("2001:db8:1::", 64, LA, 7200, 3600);
    EXPECT_EQ(addresses(), std::vector<std::string>{});
    EXPECT_EQ(routes().size(), 1u);
}

// The new lifetime is the larger of the one received and the smaller of what is left and 7200 s.
// Row one: max(600, min(5000, 7200)) = 5000; row two: max(600, min(9000, 7200)) = 7200. A short
// advertisement therefore cannot end an address early.
TEST_F(Autoconf, RefreshKeepsTwoHoursAgainstShortLifetimes)
{
    struct row {
        u32 remaining;  // what the address has left
        u32 received;
        u32 want;
    };
    const row rows[] = {
        {5000, 600, 5000},    // below two hours: what is left stays
        {9000, 600, 7200},    // above: cut to two hours, no less
        {9000, 10000, 10000}, // longer: taken as is
        {100, 0, 100},        // valid 0 cannot end it at once
    };
    for (const row& r : rows) {
        prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 20000, 0);
        inet6_ifaddr* ifp = find("2001:db8:1:0:211:22ff:fe33:4455");
        ASSERT_NE(ifp, nullptr);
        // Backdated by 50 s, so that what is left is r.remaining: 5000 is stored as 5050, given 50
        // s ago.
        ifp->valid_lft = r.remaining + 50;
        ifp->updated = jiffies - 50 * HZ;
        prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, r.received, 0);
        // valid_lft counts from updated, so both are checked. In the first row 5050 from 50 s ago
        // turns into 5000 from now, which is the same moment.
        EXPECT_EQ(ifp->valid_lft, r.want) << r.remaining << " " << r.received;
        EXPECT_EQ(ifp->updated, jiffies);
        remove_all();
    }
}

// Under a prefix the token comes first, then the stable identifier if the mode asks for it, then
// the EUI-64. The address is removed before another source is tried, so find() cannot return an
// old one.
TEST_F(Autoconf, IdentifierSources)
{
    // The token wins, even in stable-privacy mode.
    set_secret(idev);
    idev->conf.addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
    // The low 64 bits go behind the prefix: ::1:2:3:4 gives 2001:db8:1:0:1:2:3:4.
    idev->token = a6("::1:2:3:4");
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 7200, 3600);
    inet6_ifaddr* ifp = find("2001:db8:1:0:1:2:3:4");
    ASSERT_NE(ifp, nullptr);
    EXPECT_TRUE(ifp->from_token);
    EXPECT_FALSE(ifp->flags & IFA_F_STABLE_PRIVACY);
    remove_all();

    // Stable privacy without a token: the model's identifier.
    idev->token = in6_addr{};
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 7200, 3600);
    ifp = find("2001:db8:1:0:7197:5790:2202:180d");
    ASSERT_NE(ifp, nullptr);
    EXPECT_TRUE(ifp->flags & IFA_F_STABLE_PRIVACY);
    remove_all();

    // Mode NONE: no link-local address, yet SLAAC uses the EUI-64 identifier.
    idev->conf.addr_gen_mode = IN6_ADDR_GEN_MODE_NONE;
    rtnl_lock();
    addrconf_addr_gen(idev, true);
    rtnl_unlock();
    EXPECT_EQ(addresses(), std::vector<std::string>{});
    // The secret is still set, so it is the mode and not a missing secret that leads to the EUI-64
    // here.
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 7200, 3600);
    EXPECT_NE(find("2001:db8:1:0:211:22ff:fe33:4455"), nullptr);
}

// What a device's prefix hook heard.
struct prefix_hook_call {
    std::string addr;
    bool tokenized, dev_addr_generated;
    u32 valid, preferred;
};
// At file scope because the hook is a plain function with no argument to carry a test's own data;
// the test that uses it clears it first.
std::vector<prefix_hook_call> prefix_hook_calls;

void record_prefix_address(struct net*, net_device*, const prefix_info*, inet6_dev*, const in6_addr* addr, int, u32,
                           bool, bool tokenized, u32 valid_lft, u32 prefered_lft, bool dev_addr_generated)
{
    // Formatted with orvek::snprintf, as %pI6c is no format of the C library's. It leaves a lone
    // zero group as 0, hence "2001:db8:1:0:211:..." in the expected text.
    char text[64];
    orvek::snprintf(text, sizeof text, "%pI6c", addr);
    prefix_hook_calls.push_back({text, tokenized, dev_addr_generated, valid_lft, prefered_lft});
}

TEST_F(Autoconf, ADevicesPrefixHookHearsOfEachAddressAndItsIdentifiersSource)
{
    static const nd_device_hooks hooks = {.prefix_add_address = record_prefix_address};
    nic->dev->nd_hooks = &hooks;
    prefix_hook_calls.clear();
    // From the device's EUI-64, then from the token.
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 7200, 3600);
    idev->token = a6("::1:2:3:4");
    prefix_rcv("2001:db8:2::", 64, PREFIX_INFO_AUTOCONF, 7200, 3600);
    idev->token = in6_addr{};
    // A prefix that makes no address tells the hook nothing.
    prefix_rcv("2001:db8:3::", 48, PREFIX_INFO_AUTOCONF, 7200, 3600);
    // Unhooked before the ASSERT, which leaves the function on failure and would otherwise keep
    // the hook in place during TearDown().
    nic->dev->nd_hooks = nullptr;
    ASSERT_EQ(prefix_hook_calls.size(), 2u);
    EXPECT_EQ(prefix_hook_calls[0].addr, "2001:db8:1:0:211:22ff:fe33:4455");
    EXPECT_TRUE(prefix_hook_calls[0].dev_addr_generated);
    EXPECT_FALSE(prefix_hook_calls[0].tokenized);
    EXPECT_EQ(prefix_hook_calls[0].valid, 7200u);
    EXPECT_EQ(prefix_hook_calls[0].preferred, 3600u);
    EXPECT_EQ(prefix_hook_calls[1].addr, "2001:db8:2:0:1:2:3:4");
    EXPECT_FALSE(prefix_hook_calls[1].dev_addr_generated);
    EXPECT_TRUE(prefix_hook_calls[1].tokenized);
}

TEST_F(Autoconf, IdentifierInheritedFromLinkLocal)
{
    // A device type without an EUI-64 takes its link-local address's
    // identifier, once that has passed DAD.
    rtnl_lock();
    // The cast binds the temporary from a6() to a const reference so that its address can be
    // taken; it lives until the call has returned.
    addrconf_add_linklocal(idev, &(const in6_addr&)a6("fe80::abcd:1"), 0);
    rtnl_unlock();
    // The type changes once the link-local address exists. From here the device has no EUI-64 of
    // its own, and the option has to fall back on the identifier abcd:1.
    nic->dev->type = ARPHRD_NONE;
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 7200, 3600);
    EXPECT_EQ(find("2001:db8:1::abcd:1"), nullptr) << "the link-local address is still tentative";
    inet6_ifaddr* ll = find("fe80::abcd:1");
    ASSERT_NE(ll, nullptr);
    // Ends DAD by hand instead of waiting for it; the second, equal option then succeeds.
    ll->flags &= ~IFA_F_TENTATIVE;
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 7200, 3600);
    EXPECT_NE(find("2001:db8:1::abcd:1"), nullptr);
    nic->dev->type = ARPHRD_ETHER;
}

// Takes one device through the EUI-64, stable-privacy and random modes, removing the address in
// between. The second argument of addrconf_addr_gen() asks for the fe80::/64 route where no
// address brings one along.
TEST_F(Autoconf, LinkLocalByMode)
{
    rtnl_lock();
    addrconf_addr_gen(idev, false);
    rtnl_unlock();
    inet6_ifaddr* ifp = find("fe80::211:22ff:fe33:4455");
    ASSERT_NE(ifp, nullptr);
    EXPECT_TRUE(ifp->flags & IFA_F_PERMANENT);
    EXPECT_EQ(ifp->valid_lft, INFINITY_LIFE_TIME);
    EXPECT_EQ(ifp->ifa_proto, IFAPROT_KERNEL_LL);
    EXPECT_EQ(ifp->scope, ADDR_TYPE_LINKLOCAL);
    // The route layer keeps the prefix of the address it is given.
    EXPECT_EQ(routes(), (std::vector<std::string>{
                            route_line("fe80::211:22ff:fe33:4455", 64, nic->dev->ifindex, RTF_UP)}));
    remove_all();

    set_secret(idev);
    idev->conf.addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
    rtnl_lock();
    addrconf_addr_gen(idev, false);
    rtnl_unlock();
    ifp = find("fe80::10ae:a3ad:394f:919f");
    ASSERT_NE(ifp, nullptr);
    EXPECT_TRUE(ifp->flags & IFA_F_STABLE_PRIVACY);
    remove_all();

    // No identifier: only the fe80::/64 route, when asked.
    idev->conf.stable_secret.initialized = false;
    wld().calls.clear();
    rtnl_lock();
    // The mode is still stable privacy and the defaults have no secret either, so no address can
    // be derived.
    addrconf_addr_gen(idev, true);
    rtnl_unlock();
    EXPECT_EQ(addresses(), std::vector<std::string>{});
    EXPECT_EQ(routes(), (std::vector<std::string>{route_line("fe80::", 64, nic->dev->ifindex, RTF_UP)}));

    // Random mode draws the device's secret once and keeps it.
    idev->conf.addr_gen_mode = IN6_ADDR_GEN_MODE_RANDOM;
    rtnl_lock();
    addrconf_addr_gen(idev, false);
    rtnl_unlock();
    EXPECT_TRUE(idev->conf.stable_secret.initialized);
    ASSERT_EQ(addresses().size(), 1u);
    // Kept as text, since the address itself goes with remove_all(). An equal string from the
    // second run shows that the secret was not drawn again.
    std::string first = addresses()[0];
    remove_all();
    rtnl_lock();
    addrconf_addr_gen(idev, false);
    rtnl_unlock();
    EXPECT_EQ(addresses(), std::vector<std::string>{first});
    remove_all();

    // A device that takes no address configuration gets neither the
    // address nor the route.
    nic->dev->priv_flags |= IFF_NO_ADDRCONF;
    // In this mode the device would get an address, so an empty list can only be due to
    // IFF_NO_ADDRCONF.
    idev->conf.addr_gen_mode = IN6_ADDR_GEN_MODE_EUI64;
    wld().calls.clear();
    rtnl_lock();
    addrconf_addr_gen(idev, true);
    rtnl_unlock();
    nic->dev->priv_flags &= ~IFF_NO_ADDRCONF;
    EXPECT_EQ(addresses(), std::vector<std::string>{});
    EXPECT_EQ(routes(), std::vector<std::string>{});
}

TEST_F(Autoconf, SitGetsIpv4CompatibleAddress)
{
    net_device* dev = nic->dev;
    dev->type = ARPHRD_SIT;
    dev->addr_len = 4;
    const u8 v4[4] = {192, 0, 2, 1};
    dev_addr_mod(dev, 0, v4, 4);
    rtnl_lock();
    add_v4_addrs(idev);
    rtnl_unlock();
    inet6_ifaddr* ifp = find("::192.0.2.1");
    ASSERT_NE(ifp, nullptr);
    EXPECT_EQ(ifp->prefix_len, 96u);
    EXPECT_EQ(ifp->scope, ADDR_TYPE_COMPATv4);
    EXPECT_EQ(routes(), (std::vector<std::string>{route_line("::c000:201", 96, dev->ifindex, RTF_UP | RTF_NONEXTHOP)}));
    remove_all();

    // Point to point: the link-local form; its route needs no neighbour
    // discovery either.
    wld().calls.clear();
    dev->flags |= IFF_POINTOPOINT;
    rtnl_lock();
    add_v4_addrs(idev);
    rtnl_unlock();
    ifp = find("fe80::c000:201");
    ASSERT_NE(ifp, nullptr);
    EXPECT_EQ(ifp->prefix_len, 64u);
    EXPECT_EQ(routes(), (std::vector<std::string>{route_line("fe80::c000:201", 64, dev->ifindex, RTF_UP | RTF_NONEXTHOP)}));
    dev->flags &= ~IFF_POINTOPOINT;
    restore_ether();
}

// One route is followed through its life: refreshed, capped, made permanent, passed over because
// of a gateway, then deleted. The options carry the on-link flag alone, so no address gets in the
// way.
TEST_F(Autoconf, AdvertisedPrefixRouteRefreshedMadeForeverAndDeleted)
{
    const u32 ours = RTF_UP | RTF_ADDRCONF | RTF_PREFIX_RT;
    fib6_info* rt = make_fake_route(nic->dev, "2001:db8:1::", 64, ours);
    wld().calls.clear();

    // A finite lifetime: an expiry and a place on the GC list, no new route.
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_ONLINK, 600, 300);
    EXPECT_EQ(routes(), std::vector<std::string>{});
    EXPECT_TRUE(rt->flags & RTF_EXPIRES);
    EXPECT_EQ(rt->expires, jiffies + 600 * HZ);
    EXPECT_FALSE(hlist_unhashed(&rt->gc_link));

    // Lifetimes beyond a tick deadline are capped there.
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_ONLINK, 0xFFFFFFFEu, 0);
    EXPECT_EQ(rt->expires, jiffies + 21474836ul * HZ);

    // Infinite: no expiry, and off the GC list once its exceptions are aged.
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_ONLINK, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    EXPECT_FALSE(rt->flags & RTF_EXPIRES);
    EXPECT_EQ(rt->expires, 0ul);
    EXPECT_TRUE(hlist_unhashed(&rt->gc_link));

    // A route with a gateway, or one of another device, is not the prefix's.
    rt->fib6_nh[0].nh_common.nhc_gw_family = AF_INET6;
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_ONLINK, 600, 300);
    EXPECT_FALSE(rt->flags & RTF_EXPIRES);
    // The calls were cleared before the first option, so 1 also shows that no refresh above added
    // a route.
    EXPECT_EQ(routes().size(), 1u) << "a route of our own is added beside it";
    rt->fib6_nh[0].nh_common.nhc_gw_family = 0;

    // Valid lifetime 0 deletes it.
    wld().calls.clear();
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_ONLINK, 0, 0);
    EXPECT_EQ(std::count(wld().calls.begin(), wld().calls.end(), "del_rt"), 1);
    // A null node is the sign of a deleted route, on which drop_fake_route() relies so as not to
    // release it twice.
    EXPECT_EQ(rt->node, nullptr);
}

TEST_F(Autoconf, NonAutoconfiguredRouteIsLeftAlone)
{
    // A route added by hand (no RTF_ADDRCONF) or a default route is not
    // refreshed or deleted by advertisements.
    for (u32 flags : {u32(RTF_UP | RTF_PREFIX_RT), u32(RTF_UP | RTF_ADDRCONF | RTF_PREFIX_RT | RTF_DEFAULT)}) {
        fib6_info* rt = make_fake_route(nic->dev, "2001:db8:1::", 64, flags);
        wld().calls.clear();
        // Valid 0 neither deletes this route nor adds one. The finite option then adds a route
        // beside it, so the count is 1 after both.
        prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_ONLINK, 0, 0);
        EXPECT_EQ(std::count(wld().calls.begin(), wld().calls.end(), "del_rt"), 0) << flags;
        prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_ONLINK, 600, 0);
        EXPECT_FALSE(rt->flags & RTF_EXPIRES) << flags;
        EXPECT_EQ(routes().size(), 1u) << flags;
        drop_fake_route();
    }
}

// cleanup_prefix_route() takes a moment in jiffies, modify_prefix_route() a span from now: jiffies
// + 50 for the one, 100 * HZ for the other. In both, 0 means no expiry.
TEST_F(Autoconf, CleanupAndModifyOfAnAddressPrefixRoute)
{
    // With the autoconf flag alone the address is made but no on-link route, so the route set up
    // below is the one found.
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 7200, 3600);
    inet6_ifaddr* ifp = find(PUB_ADDR);
    ASSERT_NE(ifp, nullptr);
    fib6_info* rt = make_fake_route(nic->dev, "2001:db8:1::", 64, RTF_UP);
    // An address of the prefix that never expires keeps the route without
    // an expiry (0 is no moment of the clock).
    __real__ZN5orvek20cleanup_prefix_routeEPNS_12inet6_ifaddrEmbb(ifp, 0, false, false);
    EXPECT_FALSE(rt->flags & RTF_EXPIRES);
    // Without an expiry the route gets the one given; one it has stays.
    __real__ZN5orvek20cleanup_prefix_routeEPNS_12inet6_ifaddrEmbb(ifp, jiffies + 50, false, false);
    EXPECT_TRUE(rt->flags & RTF_EXPIRES);
    EXPECT_EQ(rt->expires, jiffies + 50);
    __real__ZN5orvek20cleanup_prefix_routeEPNS_12inet6_ifaddrEmbb(ifp, jiffies + 80, false, false);
    EXPECT_EQ(rt->expires, jiffies + 50);
    // Same metric: the expiry changes in place, or goes.
    rtnl_lock();
    EXPECT_EQ(modify_prefix_route(&init_net, ifp, 100 * HZ, 0, false), 0);
    EXPECT_EQ(rt->expires, jiffies + 100 * HZ);
    EXPECT_EQ(modify_prefix_route(&init_net, ifp, 0, 0, false), 0);
    EXPECT_FALSE(rt->flags & RTF_EXPIRES);
    // A new metric makes a new route in place of the old.
    ifp->rt_priority = 1024;
    // The route's metric is 256 and rt_priority now asks for 1024, so a change in place will not
    // do: the old route is deleted and one with the new metric added, as the records show.
    wld().calls.clear();
    EXPECT_EQ(modify_prefix_route(&init_net, ifp, 0, 0, false), 0);
    rtnl_unlock();
    EXPECT_EQ(routes(),
              (std::vector<std::string>{route_line("2001:db8:1::", 64, nic->dev->ifindex, RTF_UP, 1024)}));
    EXPECT_EQ(std::count(wld().calls.begin(), wld().calls.end(), "del_rt"), 1);
    // Until this call the lookup wrappers still answer from the fake table. With it gone the
    // search goes to the real one and finds nothing.
    drop_fake_route();
    rtnl_lock();
    EXPECT_EQ(modify_prefix_route(&init_net, ifp, 0, 0, false), -ENOENT);
    rtnl_unlock();
    // The delete flag deletes.
    rt = make_fake_route(nic->dev, "2001:db8:1::", 64, RTF_UP);
    wld().calls.clear();
    __real__ZN5orvek20cleanup_prefix_routeEPNS_12inet6_ifaddrEmbb(ifp, 0, true, false);
    EXPECT_EQ(std::count(wld().calls.begin(), wld().calls.end(), "del_rt"), 1);
}

// The limit is changed on the device because the defaults were already copied in SetUp(). The
// first address uses up the 1 allowed, and the second prefix is given up before its message.
TEST_F(Autoconf, MaxAddressesLimitsCreation)
{
    idev->conf.max_addresses = 1;
    prefix_rcv("2001:db8:1::", 64, PREFIX_INFO_AUTOCONF, 7200, 3600);
    prefix_rcv("2001:db8:2::", 64, PREFIX_INFO_AUTOCONF, 7200, 3600);
    EXPECT_EQ(addresses(), std::vector<std::string>{"2001:db8:1:0:211:22ff:fe33:4455"});
    EXPECT_EQ(prefixes().size(), 1u) << "a refused address sends no RTM_NEWPREFIX";
}

}  // namespace

namespace {

class AutoAddrs : public AutoconfTest {};

// State carries over between the parts: the random mode and secret from the second are still set
// in the third, so the missing address there is due to the type and not to a lack of an
// identifier.
TEST_F(AutoAddrs, ByDeviceType)
{
    // Ethernet: the EUI-64 link-local.
    rtnl_lock();
    addrconf_init_auto_addrs(nic->dev);
    rtnl_unlock();
    EXPECT_EQ(addresses(), std::vector<std::string>{"fe80:0:0:0:211:22ff:fe33:4455"});
    remove_all();

    // No link-layer header: EUI-64 mode turns to random, a stable identifier.
    nic->dev->type = ARPHRD_NONE;
    rtnl_lock();
    addrconf_init_auto_addrs(nic->dev);
    rtnl_unlock();
    // The change is stored in the device's own setting, and random mode then draws a secret, as
    // LinkLocalByMode shows.
    EXPECT_EQ(idev->conf.addr_gen_mode, int(IN6_ADDR_GEN_MODE_RANDOM));
    EXPECT_TRUE(idev->conf.stable_secret.initialized);
    ASSERT_EQ(addresses().size(), 1u);
    EXPECT_TRUE(find(addresses()[0].c_str())->flags & IFA_F_STABLE_PRIVACY);
    remove_all();

    // A type address configuration does not know: no address.
    nic->dev->type = 0x1234;
    rtnl_lock();
    addrconf_init_auto_addrs(nic->dev);
    rtnl_unlock();
    EXPECT_EQ(addresses(), std::vector<std::string>{});
    restore_ether();
}

}  // namespace
