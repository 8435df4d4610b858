// A sock's cached output route: the checks that drop a route its family no
// longer accepts (with and without a reference for the caller), and the
// offload capabilities a sock takes from the device of the route it caches.
#include <orvek/dst.h>
#include <orvek/in_abi.h>
#include <orvek/netdevice.h>

#include "sock_fixture.h"
#include "net/testnic/test_nic.h"

namespace socktest {
namespace {

// A route on a test NIC whose family check accepts it while `valid` holds.
struct test_route {
    // Static, like check, so one flag answers for all routes at once; a test that clears it
    // affects routes made later too, until it is set again.
    static inline bool valid = true;
    static dst_entry* check(dst_entry* dst, u32 cookie) { return valid && cookie == 0 ? dst : nullptr; }
    dst_ops ops = {};
    dst_entry dst = {};
    net_device* dev;
    // The default validity makes a sock ask ops.check before it reuses the route; DST_VALID lets
    // it skip that question.
    explicit test_route(net_device* d, s16 validity = DST_OBSOLETE_FORCE_CHK) : dev(d)
    {
        ops.family = 2;
        ops.check = check;
        // The test keeps one reference, so the entry is never freed.
        dst_init(&dst, &ops, dev, 1, validity, DST_FLAG_NOCOUNT);
    }
    // Runs as the route leaves scope in the test body, so the device reference is back before
    // TearDown unregisters the NIC.
    ~test_route() { dev_put(dev); }
    // Adds a reference for the receiver: sk_dst_set and sk_setup_caps take it over, and dropping
    // the route from the sock gives it back.
    dst_entry* give()
    {
        dst_hold(&dst);
        return &dst;
    }
    unsigned refs() { return rcuref_read(&dst.refs); }
};

class RouteCache : public SockTest {
protected:
    net_device* nic = nullptr;
    struct sock* sk = nullptr;
    void SetUp() override
    {
        SockTest::SetUp();
        nic = test_nic::alloc();
        ASSERT_NE(nic, nullptr);
        ASSERT_EQ(register_netdev(nic), 0);
        sk = sk_alloc(netns(), TDGRAM_FAMILY, GFP_KERNEL, &tdgram_proto, 0);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        // The flag outlives a test, and the first test ends with it false, so it has to be reset
        // here.
        test_route::valid = true;
    }
    // Takes things down in reverse: the sock lets go of its route and is released before the NIC
    // is unregistered, and the NIC is freed only after that.
    void TearDown() override
    {
        sk_dst_reset(sk);
        sk_common_release(sk);
        unregister_netdev(nic);
        free_netdev(nic);
        SockTest::TearDown();
    }
    // Recasts the one sock as another kind by rewriting the fields that sk_setup_caps goes by;
    // underneath it stays a TDGRAM sock.
    void as(u16 family, u16 type, u16 protocol, unsigned gso_type = 0)
    {
        sk->sk_family = family;
        sk->sk_type = type;
        sk->sk_protocol = protocol;
        sk->sk_gso_type = int(gso_type);
    }
};

TEST_F(RouteCache, ARouteTheFamilyStillAcceptsStaysCached)
{
    test_route r(nic);
    sk_dst_set(sk, r.give());
    // Set after the route is cached, so finding 3 again at the end shows that neither check
    // touched the queue choice.
    sk->sk_tx_queue_mapping = 3;
    EXPECT_EQ(__sk_dst_check(sk, 0), &r.dst);
    // Read after __sk_dst_check, which hands back the route without a reference; sk_dst_check then
    // has to add exactly one.
    unsigned before = r.refs();
    dst_entry* held = sk_dst_check(sk, 0);
    EXPECT_EQ(held, &r.dst);
    EXPECT_EQ(r.refs(), before + 1);
    dst_release(held);
    EXPECT_EQ(sk->sk_tx_queue_mapping, 3);
    // A route that needs no check is never asked.
    test_route::valid = false;
    // With the flag false, ops.check would refuse this route, so getting it back proves that the
    // check was skipped.
    test_route plain(nic, DST_VALID);
    sk_dst_set(sk, plain.give());
    EXPECT_EQ(__sk_dst_check(sk, 0), &plain.dst);
    // The entry lives inside a local object, so the sock must forget it before the test returns.
    sk_dst_reset(sk);
}

TEST_F(RouteCache, AStaleRouteIsDroppedAndItsReferenceReleased)
{
    for (bool with_ref : {false, true}) {
        SCOPED_TRACE(with_ref ? "sk_dst_check" : "__sk_dst_check");
        test_route r(nic);
        sk_dst_set(sk, r.give());
        sk->sk_tx_queue_mapping = 3;
        sk->sk_dst_pending_confirm = 1;
        // Counts the test's own reference and the sock's, so 2 here and 1 after the drop.
        unsigned before = r.refs();
        test_route::valid = false;
        EXPECT_EQ(with_ref ? sk_dst_check(sk, 0) : __sk_dst_check(sk, 0), nullptr);
        EXPECT_EQ(sk->sk_dst_cache, nullptr);
        // Holds for both variants: a null result carries no reference for the caller, so only the
        // sock's is gone.
        EXPECT_EQ(r.refs(), before - 1);
        EXPECT_EQ(sk->sk_tx_queue_mapping, NO_QUEUE_MAPPING);
        EXPECT_EQ(sk->sk_dst_pending_confirm, 0u);
        // With the flag true again, the null result after the loop can only come from the empty
        // cache.
        test_route::valid = true;
    }
    EXPECT_EQ(sk_dst_check(sk, 0), nullptr);  // nothing cached
}

// What sk_setup_caps derives for socks of each kind from a device.
TEST_F(RouteCache, CapabilitiesComeFromTheRoutesDevice)
{
    constexpr netdev_features_t OFFLOADS = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO;
    struct caps_case {
        const char* name;
        u16 family, type, protocol;
        // Matched against the device's features: the same UDP sock gets offloads from a device
        // with OFFLOADS and none from one without. Type 0 demands nothing, so even a featureless
        // device passes.
        unsigned gso_type;
        netdev_features_t dev_features;
        unsigned dev_v4_max, dev_v6_max;
        bool gso_disabled = false;
        u16 head_room = 0;
        bool v4mapped = false;
        netdev_features_t want_set;    // all present
        netdev_features_t want_clear;  // all absent
        // The device's size less 321. A UDP sock on a 66536-byte device is first capped to 65536,
        // giving 65215, while TCP keeps the whole size and gets 66215.
        u32 want_max = 0;              // 0: not checked
        u16 want_segs = 1;
    } cases[] = {
        {"TCP segments and sums in software on a device without offloads", AF_INET, SOCK_STREAM, IPPROTO_TCP,
         SKB_GSO_TCPV4, 0, 65536, 65536, false, 0, false,
         NETIF_F_GSO | NETIF_F_GSO_SOFTWARE | NETIF_F_SG | NETIF_F_HW_CSUM, 0, 65536 - 321, 65535},
        {"a device's own segmentation and checksum offloads", AF_INET, SOCK_DGRAM, IPPROTO_UDP, SKB_GSO_TCPV4,
         OFFLOADS, 65536, 65536, false, 0, false, OFFLOADS, NETIF_F_GSO | NETIF_F_GSO_UDP_L4, 65536 - 321, 65535},
        {"none from a device that cannot segment the sock's packets", AF_INET, SOCK_DGRAM, IPPROTO_UDP,
         SKB_GSO_TCPV4, 0, 65536, 65536, false, 0, false, 0, ~netdev_features_t(0), 0, 1},
        {"a non-TCP sock is capped at 64 KiB", AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0, 0, 65536 + 1000, 65536,
         false, 0, false, NETIF_F_SG | NETIF_F_HW_CSUM, 0, 65215, 65535},
        {"TCP takes the device's whole IPv4 size", AF_INET, SOCK_STREAM, IPPROTO_TCP, SKB_GSO_TCPV4, 0,
         65536 + 1000, 65536, false, 0, false, NETIF_F_GSO, 0, 65536 + 1000 - 321, 65535},
        {"an IPv6 sock takes the IPv6 size", AF_INET6, SOCK_STREAM, IPPROTO_TCP, SKB_GSO_TCPV6, 0, 60000, 40000,
         false, 0, false, NETIF_F_TSO6, 0, 40000 - 321, 65535},
        {"an IPv4-mapped IPv6 sock takes the IPv4 size", AF_INET6, SOCK_STREAM, IPPROTO_TCP, SKB_GSO_TCPV4, 0,
         60000, 40000, false, 0, true, NETIF_F_TSO, 0, 60000 - 321, 65535},
        {"segmentation switched off for the sock", AF_INET, SOCK_STREAM, IPPROTO_TCP, SKB_GSO_TCPV4, OFFLOADS,
         65536, 65536, true, 0, false, NETIF_F_SG | NETIF_F_HW_CSUM, NETIF_F_GSO_MASK, 0, 1},
        {"an IPsec route cannot be segmented by the device", AF_INET, SOCK_STREAM, IPPROTO_TCP, SKB_GSO_TCPV4,
         OFFLOADS, 65536, 65536, false, 8, false, NETIF_F_SG | NETIF_F_HW_CSUM, NETIF_F_GSO_MASK, 0, 1},
    };
    for (const caps_case& c : cases) {
        SCOPED_TRACE(c.name);
        as(c.family, c.type, c.protocol, c.gso_type);
        sk->sk_gso_disabled = c.gso_disabled;
        // Starts from ::1, which is not IPv4-mapped. The mapped case adds ff ff at bytes 10 and 11
        // and 10 at byte 12, which makes ::ffff:10.0.0.1.
        std::memset(sk->sk_v6_rcv_saddr, 0, 16);
        sk->sk_v6_rcv_saddr[15] = 1;
        if (c.v4mapped) {
            sk->sk_v6_rcv_saddr[10] = sk->sk_v6_rcv_saddr[11] = 0xff;
            sk->sk_v6_rcv_saddr[12] = 10;
        }
        // Cleared so that a size left by the previous row cannot satisfy this one.
        sk->sk_gso_max_size = 0;
        nic->features = c.dev_features;
        nic->gso_ipv4_max_size = c.dev_v4_max;
        nic->gso_max_size = c.dev_v6_max;
        test_route r(nic);
        r.dst.head_room = c.head_room;
        sk->sk_tx_queue_mapping = 3;
        sk_setup_caps(sk, r.give());
        EXPECT_EQ(sk->sk_route_caps & c.want_set, c.want_set);
        EXPECT_EQ(sk->sk_route_caps & c.want_clear, 0u);
        if (c.want_max) {
            EXPECT_EQ(sk->sk_gso_max_size, c.want_max);
        }
        EXPECT_EQ(sk->sk_gso_max_segs, c.want_segs);
        // The route is cached with the sock's queue choice forgotten.
        EXPECT_EQ(sk->sk_dst_cache, static_cast<void*>(&r.dst));
        EXPECT_EQ(sk->sk_tx_queue_mapping, NO_QUEUE_MAPPING);
        // The route dies at the end of this pass, so the sock must not keep pointing to it.
        sk_dst_reset(sk);
    }
    // Gives the sock its real kind back before TearDown releases it.
    sk->sk_gso_disabled = 0;
    as(TDGRAM_FAMILY, SOCK_DGRAM, 0);
}

}  // namespace
}  // namespace socktest
