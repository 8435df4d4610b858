// IPv4 route entries and lookups on test devices: output lookups fill in
// what a flow leaves open and cache their entries in the next hops; input
// lookups refuse martians, deliver, forward or attach unreachable entries;
// path MTU reports and redirects become exceptions; route queries describe
// the entries a lookup would give. Route messages (the routing-netlink
// fixture) and the packets the tests hand to the layer are read back by the
// protocol analyser.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "../rtnl/rtnl_fixture.h"
#include "ifaddr_helper.h"
#include "route_internal.h"
#include "support/run_in_task.h"
#include "support/tshark.h"
#include "test_nic.h"

#include <orvek/byteorder.h>
#include <orvek/if_addr_abi.h>
#include <orvek/inetdevice.h>
#include <orvek/inetpeer.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/ip_options.h>
#include <orvek/jiffies.h>
#include <orvek/neighbour.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sysctl.h>
#include <orvek/timer.h>
#include <orvek/wait.h>
#include "support/icmp_send_recorder.h"

ORVEK_RECORD_ICMP_SEND()

namespace {
using testsupport::icmp_record;
using testsupport::icmp_record_take;
using testsupport::ICMP_RECORD_SLOTS;

using namespace orvek;
using namespace rtnltest;

// Puts the four octets together in host order and then swaps to network order, so ip4(10, 1, 0, 2)
// is the big-endian form of 0x0A010002. The octets are not masked: a value above 255 would spill
// into the octet to its left.
be32 ip4(u32 a, u32 b, u32 c, u32 d) { return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d); }

// Every packet a test hands to the route layer, as its bytes from the IPv4
// header on.
std::vector<testsupport::frame_bytes>& sent_packets()
{
    // Shared by rx_packet, which appends, and the fixture's TearDown, which checks and empties it.
    // Packets built without rx_packet, such as the bare headers of pmtu_report, do not get here
    // and so need no valid checksum or length.
    static std::vector<testsupport::frame_bytes> frames;
    return frames;
}

class Route : public RtnlTest {
protected:
    net_device* nic = nullptr;
    net_device* nic2 = nullptr;

    void SetUp() override
    {
        RtnlTest::SetUp();
        // Empties the ICMP record before the case starts, so that the counts a case takes later
        // are about its own packets.
        icmp_record_take(nullptr, 0);
        // Loopback up gives it 127.0.0.1/8 and its local routes.
        rtnl_lock();
        net_device* lo = init_net.loopback_dev;
        // The loopback device belongs to init_net and outlives a case, so an earlier case may have
        // brought it up already; its flags are changed just when it is down.
        if (!(lo->flags & IFF_UP)) {
            EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
        }
        rtnl_unlock();
        nic = up_nic(ip4(10, 1, 0, 2), 24);
        nic2 = up_nic(ip4(10, 2, 0, 2), 24);
    }
    void TearDown() override
    {
        delete_deviceless_routes();
        rtnl_lock();
        IPV4_DEVCONF_ALL(&init_net, FORWARDING) = 0;
        rtnl_unlock();
        // The packets of the test, read back by the protocol analyser with
        // header checksum validation on: none malformed, every header
        // checksum right.
        auto& frames = sent_packets();
        auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {"ip.check_checksum:TRUE"},
                                               {"_ws.malformed", "ip.checksum.status", "ip.len"});
        // The rows are matched to the packets by position, so a differing count would make the
        // comparisons below meaningless.
        EXPECT_EQ(rows.size(), frames.size()) << "the analyser ran over every packet";
        for (size_t i = 0; i < rows.size(); i++) {
            SCOPED_TRACE(testing::Message() << "packet " << i);
            EXPECT_EQ(rows[i][0], "");
            EXPECT_EQ(rows[i][1], "1") << "header checksum status";
            // The total length in the header must equal the number of bytes recorded. An ICMP
            // error with 36 bytes after a 20-byte header, for instance, has to read 56.
            EXPECT_EQ(rows[i][2], std::to_string(frames[i].size()));
        }
        // The list is a static that outlives the fixture; left filled, the next case would have
        // these packets checked again as its own.
        frames.clear();
        RtnlTest::TearDown();
    }
    // Without lifetimes, as an address added with none: it must not
    // expire while a test lets time pass.
    net_device* up_nic(be32 addr, int plen) { return fibtest::up_with_addr(add_nic(), addr, plen, true); }
    // A main-table route (gateway 0: directly connected).
    int add_route(be32 dst, int plen, u8 type, net_device* dev, be32 gw = be32{}, u32 table = RT_TABLE_MAIN,
                  u32 prio = 0)
    {
        fib_config cfg = {};
        cfg.fc_dst = dst;
        cfg.fc_dst_len = u8(plen);
        cfg.fc_type = type;
        cfg.fc_table = table;
        cfg.fc_protocol = RTPROT_STATIC;
        cfg.fc_priority = prio;
        // A route by a gateway has universe scope. Without a gateway, a unicast route reaches its
        // destinations directly and gets link scope, while the other types, which send nothing
        // out, get universe scope again.
        cfg.fc_scope = gw != be32{} ? RT_SCOPE_UNIVERSE : (type == RTN_UNICAST ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
        cfg.fc_oif = dev ? dev->ifindex : 0;
        if (gw != be32{}) {
            cfg.fc_gw_family = 2;
            cfg.fc_gw4 = gw;
        }
        // Append lets a second route for the same prefix and priority stand beside the first
        // instead of being refused for the prefix alone; the gateway choice case relies on that
        // for its three default routes.
        cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
        cfg.fc_nlinfo.nl_net = &init_net;
        rtnl_lock();
        // The insert asks for the table with the creating call because tables 100 and 101 of the
        // rule case are not set up anywhere else; no table at all is reported as -ENOMEM.
        fib_table* tb = fib_new_table(&init_net, table);
        int err = tb ? fib_table_insert(&init_net, tb, &cfg, nullptr) : -ENOMEM;
        rtnl_unlock();
        // The whole configuration is kept, not just the prefix, so that the later delete names the
        // same type, priority, scope and table as the insert did. A failed insert leaves nothing
        // to delete and is not noted.
        if (!err && !dev)
            deviceless.push_back(cfg);
        return err;
    }
    // Routes bound to no device outlive the case's devices: TearDown
    // deletes those the case has not deleted itself.
    std::vector<fib_config> deviceless;
    void delete_deviceless_routes()
    {
        rtnl_lock();
        for (fib_config& cfg : deviceless) {
            fib_table* tb = fib_get_table(&init_net, cfg.fc_table);
            EXPECT_NE(tb, nullptr);
            int err = tb ? fib_table_delete(&init_net, tb, &cfg, nullptr) : 0;
            // -ESRCH is a normal outcome here: the random cases delete their routes themselves
            // between sets, and the notes about them remain in the list.
            EXPECT_TRUE(err == 0 || err == -ESRCH) << err;
        }
        rtnl_unlock();
        deviceless.clear();
    }
    // Changes the setting of one device, under the rtnl lock as configuration changes need. It
    // decides about packets received on d, so a case turns it on for the device its packets arrive
    // on.
    static void set_forwarding(net_device* d, int on)
    {
        rtnl_lock();
        IN_DEV_CONF_SET(__in_dev_get_rtnl(d), FORWARDING, on);
        rtnl_unlock();
    }
};

// The flow is both input and output: the lookup writes the chosen source, and for an empty flow
// the destination, back into it. A repeated lookup therefore starts from a fresh flow. The result
// is an entry with a reference the caller gives back with ip_rt_put, or an error pointer, which
// must not be put.
rtable* out(ipv4_flow* fl4) { return ip_route_output_key_hash(&init_net, fl4, nullptr); }

// A received IPv4 packet on dev (header only, then payload bytes).
sk_buff* rx_packet(net_device* dev, be32 saddr, be32 daddr, u8 proto = 17, std::vector<u8> payload = {})
{
    // The total length passed in already counts the payload, though the payload bytes are added to
    // the buffer afterwards: 36 payload bytes give a length of 56.
    sk_buff* skb = fibtest::ipv4_packet(saddr, daddr, proto, u16(20 + payload.size()));
    auto* iph = ip_hdr(skb);
    if (!payload.empty())
        std::memcpy(skb_put(skb, unsigned(payload.size())), payload.data(), payload.size());
    // The checksum comes last because it covers the finished header; the analyser run in TearDown
    // fails the case if it does not match.
    ip_send_check(iph);
    skb->dev = dev;
    // The bytes are copied, so the record stays good after the packet has been freed or consumed
    // by a handler.
    sent_packets().emplace_back(skb->data, skb->data + skb->len);
    return skb;
}

// ---- Output lookups ----

TEST_F(Route, AnEmptyFlowIsALocalRouteTo127001OnLoopback)
{
    ipv4_flow fl4 = {};
    rtable* rt = out(&fl4);
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(fl4.daddr, ip4(127, 0, 0, 1));
    EXPECT_EQ(fl4.saddr, ip4(127, 0, 0, 1));
    EXPECT_EQ(rt->dst.device, init_net.loopback_dev);
    EXPECT_EQ(rt->rt_type, RTN_LOCAL);
    EXPECT_TRUE(rt->rt_flags & ROUTE_LOCAL);
    ip_rt_put(rt);
}

TEST_F(Route, OutputLookupsFillTheFlowAndPickTheDevice)
{
    ASSERT_EQ(add_route(be32{}, 0, RTN_UNICAST, nic, ip4(10, 1, 0, 1)), 0);
    struct lookup_case {
        const char* what;
        int oif;
        be32 saddr, daddr;
        int err;
        net_device* dev;
        u16 type;
        be32 want_saddr;
        bool gateway;
    };
    const lookup_case cases[] = {
        {"link-scope multicast on a bound device takes its address", nic2->ifindex, be32{}, ip4(224, 0, 0, 251), 0,
         nic2, RTN_MULTICAST, ip4(10, 2, 0, 2), false},
        {"no route with a device named: on link", nic2->ifindex, be32{}, ip4(192, 0, 2, 99), 0, nic2, RTN_UNICAST,
         ip4(10, 2, 0, 2), false},
        {"limited broadcast from a local source uses its device", 0, ip4(10, 2, 0, 2), ip4(255, 255, 255, 255), 0,
         nic2, RTN_BROADCAST, ip4(10, 2, 0, 2), false},
        {"multicast under the default route has no gateway", 0, be32{}, ip4(239, 1, 1, 1), 0, nic, RTN_MULTICAST,
         ip4(10, 1, 0, 2), false},
        {"unicast by the default route goes to its gateway", 0, be32{}, ip4(198, 51, 100, 7), 0, nic, RTN_UNICAST,
         ip4(10, 1, 0, 2), true},
        {"a connected destination needs no gateway", 0, be32{}, ip4(10, 2, 0, 9), 0, nic2, RTN_UNICAST,
         ip4(10, 2, 0, 2), false},
        {"multicast source", 0, ip4(224, 1, 1, 1), ip4(10, 1, 0, 9), -EINVAL, nullptr, 0, be32{}, false},
        {"a source that is not ours", 0, ip4(10, 9, 9, 9), ip4(10, 1, 0, 9), -ENETUNREACH, nullptr, 0, be32{}, false},
        {"an interface that does not exist", 999, be32{}, ip4(10, 1, 0, 9), -ENODEV, nullptr, 0, be32{}, false},
        {"a loopback source on an Ethernet device", nic->ifindex, ip4(127, 0, 0, 1), ip4(10, 1, 0, 9), -EINVAL,
         nullptr, 0, be32{}, false},
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.what);
        ipv4_flow fl4 = {};
        fl4.flowi4_oif = c.oif;
        fl4.saddr = c.saddr;
        fl4.daddr = c.daddr;
        rtable* rt = out(&fl4);
        // An expected failure comes back as an error pointer, so there is no entry to inspect or
        // to release.
        if (c.err) {
            ASSERT_TRUE(IS_ERR(rt));
            EXPECT_EQ(PTR_ERR(rt), c.err);
            continue;
        }
        ASSERT_FALSE(IS_ERR(rt)) << PTR_ERR(rt);
        EXPECT_EQ(rt->dst.device, c.dev);
        EXPECT_EQ(rt->rt_type, c.type);
        EXPECT_EQ(fl4.saddr, c.want_saddr);
        EXPECT_EQ(bool(rt->rt_uses_gateway), c.gateway);
        if (c.gateway) {
            EXPECT_EQ(rt->rt_gw4, ip4(10, 1, 0, 1));
        }
        ip_rt_put(rt);
    }
}

TEST_F(Route, OutputEntriesAreCachedInTheNextHopUnlessTheFlowForbidsIt)
{
    // Each lookup gets its own copy of the flow, since the first one would otherwise hand its
    // filled-in source to the second. If both return the same pointer, the entry came from the
    // next hop's cache; two pointers mean two separate entries. Either way there are two
    // references to give back.
    auto lookup_twice = [](ipv4_flow proto, rtable** a, rtable** b) {
        ipv4_flow f1 = proto, f2 = proto;
        *a = out(&f1);
        *b = out(&f2);
        ASSERT_FALSE(IS_ERR(*a));
        ASSERT_FALSE(IS_ERR(*b));
    };
    struct cache_case {
        const char* what;
        be32 daddr;
        int oif;
        u8 flags;
        bool cached;
    };
    const cache_case cases[] = {
        {"a connected destination", ip4(10, 1, 0, 9), 0, 0, true},
        {"known next hop over a next hop without gateway", ip4(10, 1, 0, 9), 0, FLOWI_FLAG_KNOWN_NH, false},
        {"a loopback address", ip4(127, 0, 0, 1), 0, 0, true},
        {"a local address on another device than loopback", ip4(10, 1, 0, 2), 0, 0, false},
    };
    for (const cache_case& c : cases) {
        SCOPED_TRACE(c.what);
        ipv4_flow fl4 = {};
        fl4.daddr = c.daddr;
        fl4.flowi4_oif = c.oif;
        fl4.flowi4_flags = c.flags;
        rtable *a = nullptr, *b = nullptr;
        lookup_twice(fl4, &a, &b);
        // An ASSERT inside the lambda returns from the lambda only, so the loop has to check for
        // itself that both entries exist before comparing and releasing them.
        if (IS_ERR_OR_NULL(a) || IS_ERR_OR_NULL(b))
            continue;
        EXPECT_EQ(a == b, c.cached);
        ip_rt_put(a);
        ip_rt_put(b);
    }
}

TEST_F(Route, AFlushRetiresCachedEntriesAndTheNextLookupBuildsANewOne)
{
    ipv4_flow fl4 = {};
    fl4.daddr = ip4(10, 1, 0, 9);
    rtable* rt = out(&fl4);
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(dst_check(&rt->dst, 0), &rt->dst);
    // The flush does not free the entry, as this case still holds a reference. It only makes the
    // entry fail its validity check, which is how a holder learns that it must look up again.
    rt_cache_flush(&init_net);
    EXPECT_EQ(dst_check(&rt->dst, 0), nullptr) << "a socket holding it must look up again";
    ipv4_flow again = {};
    again.daddr = ip4(10, 1, 0, 9);
    rtable* fresh = out(&again);
    ASSERT_FALSE(IS_ERR(fresh));
    // The comparison means something because the old entry is still held: its memory cannot have
    // been reused for the new one.
    EXPECT_NE(fresh, rt);
    EXPECT_EQ(dst_check(&fresh->dst, 0), &fresh->dst);
    ip_rt_put(fresh);
    ip_rt_put(rt);
}

TEST_F(Route, RemovingADeviceMovesItsUncachedEntriesOntoTheBlackholeDevice)
{
    net_device* d = up_nic(ip4(10, 3, 0, 2), 24);
    ipv4_flow fl4 = {};
    fl4.daddr = ip4(10, 3, 0, 9);
    fl4.flowi4_flags = FLOWI_FLAG_KNOWN_NH;  // never cached: on the uncached list
    rtable* rt = out(&fl4);
    ASSERT_FALSE(IS_ERR(rt));
    ASSERT_EQ(rt->dst.device, d);
    ASSERT_FALSE(list_empty(&rt->dst.uncached_node));
    // The case unregisters and frees this device itself, so it comes off the fixture's list first;
    // left there, the list would keep a pointer to a freed device.
    nics.erase(std::find(nics.begin(), nics.end(), d));
    // The entry is still held while its device goes away. Unregistering has to find it by the
    // uncached list and point it at another device, or it would refer to freed memory after the
    // free_netdev below.
    unregister_netdev(d);
    EXPECT_EQ(rt->dst.device, blackhole_netdev);
    ip_rt_put(rt);
    free_netdev(d);
}

TEST_F(Route, AReplacedSlotEntryGoesToTheUncachedList)
{
    ipv4_flow fl4 = {};
    fl4.daddr = ip4(10, 1, 0, 9);
    fib_result res = {};
    rcu_read_lock();
    // The result is taken without a reference. It is used after the read section because nothing
    // in this case removes the connected route of nic that owns the next hop.
    ASSERT_EQ(fib_lookup(&init_net, &fl4, &res, LOOKUP_F_NOREF), 0);
    rcu_read_unlock();
    rtable* first = rt_dst_alloc(nic, 0, RTN_UNICAST, false);
    rtable* second = rt_dst_alloc(nic, 0, RTN_UNICAST, false);
    // Puts the entry straight into the output slot of the next hop, without a lookup, so that the
    // case knows exactly which entry sits there. An entry in the slot is on no list; the second
    // call pushes it out, and it has to move to the uncached list.
    ASSERT_TRUE(rt_cache_route(res.nhc, first));
    EXPECT_TRUE(list_empty(&first->dst.uncached_node));
    ASSERT_TRUE(rt_cache_route(res.nhc, second));
    EXPECT_FALSE(list_empty(&first->dst.uncached_node)) << "the old occupant is still findable by its device";
    EXPECT_EQ(*res.nhc->nhc_pcpu_rth_output, second);
    // These are the references from the allocation. The slot keeps one of its own for the entry it
    // holds, so the second entry lives on after its put.
    ip_rt_put(first);
    ip_rt_put(second);
}

// Two kernel threads keep looking up one destination while one of them now
// and then flushes the routes and the other publishes entries of its own
// into the next hop's output slot, so both keep finding the slot stale or
// replaced under them. Whatever the order: every entry a thread got that is
// not the slot's is on the uncached list (findable by its device), the slot
// ends holding one valid entry, and once the threads have let go of theirs
// no entry is left over.
TEST_F(Route, TwoThreadsRacingForOneSlotLeaveOneValidWinnerAndNoLeak)
{
    ipv4_flow probe = {};
    probe.daddr = ip4(10, 1, 0, 9);
    rtable* first = out(&probe);
    ASSERT_FALSE(IS_ERR(first));
    // The slot keeps the entry alive with its own reference. From here on the pointer serves only
    // for comparison with the slot.
    ip_rt_put(first);
    fib_result res = {};
    rcu_read_lock();
    ASSERT_EQ(fib_lookup(&init_net, &probe, &res, LOOKUP_F_NOREF), 0);
    rcu_read_unlock();
    fib_nh_common* nhc = res.nhc;
    rtable** slot = nhc->nhc_pcpu_rth_output;
    ASSERT_EQ(*slot, first);
    // Taken while the slot holds one entry and this case none, so that the same count at the end
    // proves that the racing threads released everything else.
    const s64 live_before = ipv4_route_dst_ops.counter;

    constexpr int ROUNDS = 150;
    std::atomic<int> finished{0};
    std::atomic<int> strays{0};  // entries in no slot and not on the uncached list
    std::atomic<int> losers{0};  // entries handed out that were not the slot's
    // Both threads run this body and differ by number. Thread 0 flushes in every third round,
    // which makes the slot's entry stale; thread 1 pushes an entry of its own in every fourth. The
    // lookups in between find the slot stale or changed and have to replace or accept what is
    // there.
    auto racer = [&](int who) {
        rtable* held = nullptr;
        for (int i = 0; i < ROUNDS; i++) {
            ipv4_flow fl4 = {};
            fl4.daddr = ip4(10, 1, 0, 9);
            rtable* rt = out(&fl4);
            if (IS_ERR(rt)) {
                ADD_FAILURE() << "lookup error " << PTR_ERR(rt);
                continue;
            }
            if (who == 0 && i % 3 == 0)
                rt_cache_flush(&init_net);
            if (who == 1 && i % 4 == 0) {
                // A competing entry for the same next hop, as another
                // lookup would make it, pushed into the slot.
                rtable* mine = rt_dst_alloc(nic, 0, RTN_UNICAST, false);
                if (!mine) {
                    ADD_FAILURE() << "no entry";
                } else {
                    rcu_read_lock();
                    // With caching asked for by the last argument, this fills in the next hop's
                    // data and tries to publish the entry in the slot. The put that follows drops
                    // the allocation's reference, so the entry survives only where something else
                    // holds it.
                    rt_set_nexthop(mine, fl4.daddr, &res, nullptr, res.fi, RTN_UNICAST, 0, true);
                    rcu_read_unlock();
                    ip_rt_put(mine);
                }
            }
            // Keep one entry across the other thread's turn, as a socket would.
            ip_rt_put(held);
            held = rt;
            // The sleeps alternate between one and two jiffies in opposite phase: thread 0 sleeps
            // 1, 2, 1, 2 and thread 1 sleeps 2, 1, 2, 1. This keeps shifting who wakes first, so
            // the threads meet on the slot in varying order.
            schedule_timeout_uninterruptible(1 + (i + who) % 2);
            // Back from the other thread's turn: an entry pushed out of the
            // slot meanwhile lost it.
            if (held != READ_ONCE(*slot)) {
                // Losing the slot is expected and merely counted; being in neither the slot nor
                // the uncached list is the error, because such an entry could not be found when
                // its device goes away.
                losers++;
                if (list_empty(&held->dst.uncached_node))
                    strays++;
            }
        }
        ip_rt_put(held);
        finished++;
    };
    task_struct* a = test_support::spawn_kthread([&]() { racer(0); }, "slot-racer-0", true);
    task_struct* b = test_support::spawn_kthread([&]() { racer(1); }, "slot-racer-1", true);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The racers run a fixed number of rounds and do not look for a stop request, so the case
    // waits until both are done. They also use its local variables by reference, which must stay
    // in place until then.
    while (finished.load() < 2)
        schedule_timeout_uninterruptible(1);
    kthread_stop(a);
    kthread_stop(b);

    EXPECT_EQ(strays.load(), 0) << "a loser must stay findable by its device";
    EXPECT_GT(losers.load(), 0) << "the threads never met on the slot";
    rtable* winner = READ_ONCE(*slot);
    ASSERT_NE(winner, nullptr);
    EXPECT_TRUE(list_empty(&winner->dst.uncached_node)) << "the slot's entry is in no list";
    // Whether or not a flush came last, a fresh lookup leaves one valid entry
    // in the slot, and it is the one handed out.
    ipv4_flow again = {};
    again.daddr = ip4(10, 1, 0, 9);
    rtable* now = out(&again);
    ASSERT_FALSE(IS_ERR(now));
    EXPECT_EQ(now, READ_ONCE(*slot));
    EXPECT_EQ(dst_check(&now->dst, 0), &now->dst);
    // One more reference than these two would be a leak from the race, and one fewer would let the
    // entry be freed while the slot still points at it.
    EXPECT_EQ(rcuref_read(&now->dst.refs), 2u) << "the slot's reference and ours";
    ip_rt_put(now);
    // Every entry beyond the one in the slot has been released: the slot
    // held one before and holds one now.
    EXPECT_EQ(ipv4_route_dst_ops.counter, live_before);
}

// ---- Entry rules ----

TEST_F(Route, EntryMtuAndAdvertisedMssFollowLocksGatewaysAndExpiry)
{
    struct mtu_case {
        const char* what;
        unsigned dev_mtu;
        u32 pmtu;
        bool locked;
        bool gateway;
        long expires_in;  // 0: never set
        unsigned mtu;
        unsigned advmss;
    };
    // The advertised MSS is the MTU less 20 bytes of IP and 20 bytes of TCP header: 1500 gives
    // 1460, 1400 gives 1360 and 576 gives 536. A device MTU of 200 would give 160, which is raised
    // to the minimum of 256. Once a learned value has expired, the device MTU counts again.
    const mtu_case cases[] = {
        {"device MTU", 1500, 0, false, false, 0, 1500, 1460},
        {"locked PMTU via a gateway, nothing learned", 1500, 0, true, true, 0, 576, 536},
        {"learned PMTU still valid", 1500, 1400, false, false, 100, 1400, 1360},
        {"learned PMTU expired", 1500, 1400, false, false, -1, 1500, 1460},
        {"small device MTU: the minimum advertised MSS", 200, 0, false, false, 0, 200, 256},
    };
    for (const mtu_case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned old_mtu = nic->mtu;
        // The same device serves all rows, so its MTU is changed for one row and put back at the
        // end of the row.
        nic->mtu = c.dev_mtu;
        rtable* rt = rt_dst_alloc(nic, 0, RTN_UNICAST, false);
        ASSERT_NE(rt, nullptr);
        rt->rt_pmtu = c.pmtu & 0x7FFFFFFF;
        rt->rt_mtu_locked = c.locked;
        rt->rt_uses_gateway = c.gateway;
        // The row with -1 sets an expiry one jiffy in the past, which makes the learned MTU count
        // as expired without waiting. With 0 the field keeps what the allocation gave it.
        if (c.expires_in)
            rt->dst.expiry = jiffies + c.expires_in;
        // Called through the entry's operations, the way other code asks an entry for its MTU and
        // MSS, so the case also covers that the table is wired to the right functions.
        EXPECT_EQ(rt->dst.family_ops->mtu(&rt->dst), c.mtu);
        EXPECT_EQ(rt->dst.family_ops->default_advmss(&rt->dst), c.advmss);
        nic->mtu = old_mtu;
        ip_rt_put(rt);
    }
}

// ---- Input lookups ----

TEST_F(Route, InputLookupsRefuseMartiansAndDeliverLocally)
{
    struct input_case {
        const char* what;
        be32 saddr, daddr;
        bool localnet;
        int err;
        u16 type;
        u32 flags;
    };
    const input_case cases[] = {
        {"a DHCP request", be32{}, ip4(255, 255, 255, 255), false, 0, RTN_BROADCAST, ROUTE_BROADCAST | ROUTE_LOCAL},
        {"zero source to a unicast address", be32{}, ip4(10, 1, 0, 2), false, -EINVAL, 0, 0},
        {"destination 0.0.0.0", ip4(10, 1, 0, 1), be32{}, false, -EINVAL, 0, 0},
        {"multicast source", ip4(224, 0, 0, 1), ip4(10, 1, 0, 2), false, -EINVAL, 0, 0},
        {"loopback source on an Ethernet device", ip4(127, 0, 0, 1), ip4(10, 1, 0, 2), false, -EINVAL, 0, 0},
        {"loopback source with route_localnet (and local sources accepted)", ip4(127, 0, 0, 1), ip4(10, 1, 0, 2), true, 0, RTN_LOCAL,
         ROUTE_LOCAL},
        {"loopback destination", ip4(10, 1, 0, 1), ip4(127, 0, 0, 1), false, -EINVAL, 0, 0},
        {"a neighbour to our address", ip4(10, 1, 0, 1), ip4(10, 1, 0, 2), false, 0, RTN_LOCAL, ROUTE_LOCAL},
        {"a neighbour to the subnet broadcast", ip4(10, 1, 0, 1), ip4(10, 1, 0, 255), false, 0, RTN_BROADCAST,
         ROUTE_BROADCAST | ROUTE_LOCAL},
    };
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.what);
        rtnl_lock();
        IN_DEV_CONF_SET(__in_dev_get_rtnl(nic), ROUTE_LOCALNET, c.localnet);
        IN_DEV_CONF_SET(__in_dev_get_rtnl(nic), ACCEPT_LOCAL, c.localnet);
        rtnl_unlock();
        sk_buff* skb = rx_packet(nic, c.saddr, c.daddr);
        // A refused packet gets a negative error and has no entry to look at. It still belongs to
        // the case, which frees it in both outcomes.
        int err = ip_route_input_noref(skb, c.daddr, c.saddr, 0, nic);
        EXPECT_EQ(err, c.err);
        if (!err) {
            rcu_read_lock();
            rtable* rt = skb_rtable(skb);
            ASSERT_NE(rt, nullptr);
            EXPECT_EQ(rt->rt_type, c.type);
            EXPECT_EQ(rt->rt_flags & (ROUTE_LOCAL | ROUTE_BROADCAST | ROUTE_MULTICAST), c.flags);
            EXPECT_TRUE(rt->rt_is_input);
            EXPECT_EQ(rt->dst.input_fn, ip_local_deliver);
            rcu_read_unlock();
        }
        kfree_skb(skb);
    }
    rtnl_lock();
    IN_DEV_CONF_SET(__in_dev_get_rtnl(nic), ROUTE_LOCALNET, 0);
    IN_DEV_CONF_SET(__in_dev_get_rtnl(nic), ACCEPT_LOCAL, 0);
    rtnl_unlock();
}

TEST_F(Route, WithForwardingOffAPacketForAnotherHostIsDroppedWithoutIcmp)
{
    sk_buff* skb = rx_packet(nic, ip4(10, 1, 0, 1), ip4(10, 2, 0, 9));
    // The lookup itself succeeds. The refusal lies in the attached entry: its type, its error and
    // its input handler, which does the dropping when it is called.
    ASSERT_EQ(ip_route_input_noref(skb, ip4(10, 2, 0, 9), ip4(10, 1, 0, 1), 0, nic), 0);
    rtable* rt = skb_rtable(skb);
    EXPECT_EQ(rt->rt_type, RTN_UNREACHABLE);
    EXPECT_EQ(rt->dst.route_error, EHOSTUNREACH);
    EXPECT_EQ(rt->dst.input_fn, ip_error);
    // The input lookup may attach the entry without a reference. It is turned into a counted one
    // before the handler runs, as the case is outside any read section of its own here.
    skb_dst_force(skb);
    // The handler consumes the packet, so there is no kfree_skb in this case.
    EXPECT_EQ(rt->dst.input_fn(skb), 0);
    icmp_record r[4];
    EXPECT_EQ(icmp_record_take(r, 4), 0u);
}

// A loose source route through this host: the next hop's route replaces
// the local one, held with its own reference.
TEST_F(Route, ASourceRoutedPacketTakesItsNextHopsRouteCounted)
{
    set_forwarding(nic, 1);
    set_forwarding(nic2, 1);
    // A packet forwarded before leaves the next hop's route cached, to be
    // lent without a reference.
    sk_buff* skb = fibtest::ipv4_packet(ip4(10, 1, 0, 1), ip4(10, 2, 0, 9), 17, 20);
    ASSERT_EQ(ip_route_input_noref(skb, ip4(10, 2, 0, 9), ip4(10, 1, 0, 1), 0, nic), 0);
    kfree_skb(skb);
    skb = fibtest::ipv4_packet(ip4(10, 1, 0, 1), ip4(10, 1, 0, 2), 17, 28);
    // A loose source route option: type 131, length 7, pointer 4, then the address 10.2.0.9.
    // Pointer 4 is the first address slot, so that address is the next hop. The closing zero ends
    // the options and pads them to 8 bytes, as the header length counts in units of four.
    const u8 lsrr[8] = {131, 7, 4, 10, 2, 0, 9, 0};
    std::memcpy(skb_put(skb, sizeof(lsrr)), lsrr, sizeof(lsrr));
    skb_set_transport_header(skb, int(skb->len));
    // Version 4 and a header of 7 words: 20 fixed bytes plus 8 bytes of options are 28, the total
    // length the packet was made with.
    ip_hdr(skb)->version_ihl = 0x47;
    skb->dev = nic;
    skb->pkt_type = PACKET_HOST;
    ip_opts* opt = &IPCB(skb)->opt;
    opt->opt_len = sizeof(lsrr);
    // The option must be parsed before the source route can be followed: the parser finds the
    // route in the header and notes it in the control block, where ip_options_rcv_srr reads it.
    ASSERT_EQ(__ip_options_compile(&init_net, opt, skb, nullptr), 0);
    ASSERT_EQ(ip_route_input_noref(skb, ip4(10, 1, 0, 2), ip4(10, 1, 0, 1), 0, nic), 0);
    ASSERT_EQ(skb_rtable(skb)->rt_type, RTN_LOCAL);
    EXPECT_EQ(ip_options_rcv_srr(skb, nic), 0);
    ASSERT_NE(skb_rtable(skb), nullptr);
    EXPECT_EQ(skb_rtable(skb)->rt_type, RTN_UNICAST);
    EXPECT_FALSE(skb->dst_ref & SKB_DST_NOREF);
    EXPECT_TRUE(opt->opt_flags & IPOPT_F_SRR_HIT);
    EXPECT_EQ(opt->next_hop, ip4(10, 2, 0, 9));
    kfree_skb(skb);
}

TEST_F(Route, NetUnreachablesToOneSourceAreLimitedToABurstThenOneASecond)
{
    set_forwarding(nic, 1);
    const be32 src = ip4(10, 1, 0, 77);
    auto send_one = [&]() {
        sk_buff* skb = rx_packet(nic, src, ip4(203, 0, 113, 5));
        EXPECT_EQ(ip_route_input_noref(skb, ip4(203, 0, 113, 5), src, 0, nic), 0);
        skb_dst_force(skb);
        EXPECT_EQ(skb_rtable(skb)->dst.route_error, ENETUNREACH);
        skb_dst(skb)->input_fn(skb);
    };
    icmp_record r[16];
    for (int i = 0; i < 8; i++)
        send_one();
    // Eight packets were sent and the record has room for sixteen, so five is what the rate limit
    // let through and not the size of the array.
    unsigned n = icmp_record_take(r, 16);
    EXPECT_EQ(n, 5u) << "the burst allowance";
    for (unsigned i = 0; i < n; i++) {
        EXPECT_EQ(r[i].type, 3);
        EXPECT_EQ(r[i].code, 0);
    }
    jiffies_64 += 50;
    send_one();
    EXPECT_EQ(icmp_record_take(r, 16), 0u) << "half a second is not enough";
    // Together with the 50 jiffies before, a full second has passed. That earns one more error, so
    // of the next two packets one is answered. The attempt at half a second must not have
    // restarted the wait.
    jiffies_64 += 50;
    send_one();
    send_one();
    EXPECT_EQ(icmp_record_take(r, 16), 1u) << "one a second";
    set_forwarding(nic, 0);
}

TEST_F(Route, AForwardedPacketLeavingByItsInputLinkIsMarkedForARedirect)
{
    set_forwarding(nic, 1);
    ASSERT_EQ(add_route(ip4(198, 51, 100, 0), 24, RTN_UNICAST, nic, ip4(10, 1, 0, 1)), 0);
    ASSERT_EQ(add_route(ip4(203, 0, 113, 0), 24, RTN_UNICAST, nic2, ip4(10, 2, 0, 1)), 0);
    struct fwd_case {
        const char* what;
        be32 daddr;
        bool redirect;
    };
    const fwd_case cases[] = {
        {"back out of the input link", ip4(198, 51, 100, 7), true},
        {"out of another link", ip4(203, 0, 113, 7), false},
    };
    for (const fwd_case& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = rx_packet(nic, ip4(10, 1, 0, 50), c.daddr);
        ASSERT_EQ(ip_route_input_noref(skb, c.daddr, ip4(10, 1, 0, 50), 0, nic), 0);
        // The lookup only sets a mark in the packet's control block; sending a redirect is a
        // separate step. Both packets are given to ip_forward whether marked or not.
        EXPECT_EQ(bool(IPCB(skb)->cb_flags & IP4CB_DOREDIRECT), c.redirect);
        EXPECT_EQ(skb_rtable(skb)->dst.input_fn, ip_forward);
        kfree_skb(skb);
    }
    set_forwarding(nic, 0);
}

TEST_F(Route, RedirectsToOneHostAreSpacedAndCapped)
{
    set_forwarding(nic, 1);
    ASSERT_EQ(add_route(ip4(198, 51, 100, 0), 24, RTN_UNICAST, nic, ip4(10, 1, 0, 1)), 0);
    const be32 host = ip4(10, 1, 0, 60);
    auto forward_one = [&]() {
        sk_buff* skb = rx_packet(nic, host, ip4(198, 51, 100, 7));
        EXPECT_EQ(ip_route_input_noref(skb, ip4(198, 51, 100, 7), host, 0, nic), 0);
        skb_dst_force(skb);
        // Called directly instead of going through forwarding, so the packet is left with this
        // case and is freed afterwards.
        ip_rt_send_redirect(skb);
        kfree_skb(skb);
    };
    icmp_record r[16];
    std::vector<unsigned long> sent_at;
    // Traffic every jiffy for 1100 jiffies: redirects at once, then spaced
    // 4, 8, ... jiffies apart, nine in all.
    for (int t = 0; t < 1100; t++) {
        forward_one();
        if (icmp_record_take(r, 16)) {
            EXPECT_EQ(r[0].type, 5);
            EXPECT_EQ(r[0].code, 1);
            EXPECT_EQ(r[0].info, ip4(10, 1, 0, 1)) << "the better gateway";
            sent_at.push_back((unsigned long)jiffies);
        }
        jiffies_64 += 1;
    }
    ASSERT_EQ(sent_at.size(), 9u);
    // Gap i must exceed 2 << i jiffies: more than 4 before the second redirect, more than 8 before
    // the third, up to more than 512 before the ninth. At the earliest the gaps are 5, 9, 17 and
    // so on to 513, 1028 in all, so nine redirects fit into the 1100 jiffies.
    for (size_t i = 1; i < sent_at.size(); i++)
        EXPECT_GT(sent_at[i] - sent_at[i - 1], 2ul << i) << "redirect " << i;
    // After 2048 jiffies of silence the sequence starts again.
    jiffies_64 += 2100;
    forward_one();
    EXPECT_EQ(icmp_record_take(r, 16), 1u);
    set_forwarding(nic, 0);
}

// ---- Exceptions and path MTU ----

// The embedded header of a fragmentation-needed report about a packet we
// sent from src to dst.
sk_buff* pmtu_report(be32 src, be32 dst)
{
    // The data starts at the quoted header, without an outer IP or ICMP header, because the path
    // MTU update takes the flow from there. The length and checksum stay zero; these buffers are
    // not shown to the analyser. The caller frees the result.
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    auto* iph = static_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
    std::memset(iph, 0, sizeof(*iph));
    iph->version_ihl = 0x45;
    iph->protocol = 17;
    iph->saddr = src;
    iph->daddr = dst;
    return skb;
}

TEST_F(Route, FragmentationNeededReportsBecomeExceptions)
{
    ASSERT_EQ(add_route(ip4(198, 51, 100, 0), 24, RTN_UNICAST, nic, ip4(10, 1, 0, 1)), 0);
    const be32 dst = ip4(198, 51, 100, 7);
    // Looks the destination up anew each time, since what a report taught shows in the entry of
    // the next lookup and not in one obtained earlier.
    auto route_mtu = [&](bool* locked) {
        ipv4_flow fl4 = {};
        fl4.daddr = dst;
        rtable* rt = out(&fl4);
        EXPECT_FALSE(IS_ERR(rt));
        unsigned mtu = rt->dst.family_ops->mtu(&rt->dst);
        if (locked)
            *locked = rt->rt_mtu_locked;
        ip_rt_put(rt);
        return mtu;
    };
    auto report = [&](u32 mtu) {
        sk_buff* skb = pmtu_report(ip4(10, 1, 0, 2), dst);
        ipv4_update_pmtu(skb, &init_net, mtu, 0, 17);
        kfree_skb(skb);
    };
    EXPECT_EQ(route_mtu(nullptr), 1500u);
    report(1600);
    EXPECT_EQ(route_mtu(nullptr), 1500u) << "a larger MTU is ignored";
    report(500);
    bool locked = false;
    // The reported 500 lies below the minimum of 552, so 552 is stored and locked. The later
    // report of 400 then changes nothing.
    EXPECT_EQ(route_mtu(&locked), 552u) << "raised to the minimum and locked";
    EXPECT_TRUE(locked);
    report(400);
    EXPECT_EQ(route_mtu(nullptr), 552u) << "a locked MTU is not lowered";
    // Another destination behind the same next hop is not affected.
    ipv4_flow other = {};
    other.daddr = ip4(198, 51, 100, 8);
    rtable* rt = out(&other);
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(rt->dst.family_ops->mtu(&rt->dst), 1500u);
    ip_rt_put(rt);
}

TEST_F(Route, AReportOfTheSameMtuRefreshesOnlyAfterHalfTheExpiry)
{
    ASSERT_EQ(add_route(ip4(198, 51, 100, 0), 24, RTN_UNICAST, nic, ip4(10, 1, 0, 1)), 0);
    const be32 dst = ip4(198, 51, 100, 9);
    auto report = [&](u32 mtu) {
        sk_buff* skb = pmtu_report(ip4(10, 1, 0, 2), dst);
        ipv4_update_pmtu(skb, &init_net, mtu, 0, 17);
        kfree_skb(skb);
    };
    auto expiry = [&]() {
        ipv4_flow fl4 = {};
        fl4.daddr = dst;
        rtable* rt = out(&fl4);
        unsigned long e = rt->dst.expiry;
        ip_rt_put(rt);
        return e;
    };
    report(1400);
    unsigned long first = expiry();
    // 60000 jiffies are ten minutes at the 100 jiffies a second these cases count with.
    EXPECT_EQ(first - jiffies, 60000ul);
    jiffies_64 += 100;
    report(1400);
    // After 100 jiffies 59900 of 60000 remain, well over half, so the same report leaves the
    // expiry alone.
    EXPECT_EQ(expiry(), first) << "still fresh";
    jiffies_64 += 30000;
    report(1400);
    // Now 30100 jiffies have passed and 29900 remain, just under half of 60000, so the report
    // starts a full period again.
    EXPECT_EQ(expiry(), jiffies + 60000) << "refreshed";
}

TEST_F(Route, ABucketNeverHoldsMoreThanTenExceptions)
{
    ASSERT_EQ(add_route(ip4(198, 51, 0, 0), 16, RTN_UNICAST, nic, ip4(10, 1, 0, 1)), 0);
    ipv4_flow fl4 = {};
    fl4.daddr = ip4(198, 51, 0, 1);
    fib_result res = {};
    rcu_read_lock();
    ASSERT_EQ(fib_lookup(&init_net, &fl4, &res, LOOKUP_F_NOREF), 0);
    rcu_read_unlock();
    // Destinations that share one bucket.
    std::vector<be32> same;
    // The next hop keeps its exceptions in hashed buckets, each a chain. The limit is per chain,
    // so the case needs many addresses with one hash value.
    u32 want = fnhe_hashfun(ip4(198, 51, 0, 1));
    for (u32 i = 1; same.size() < 40 && i < 65536; i++) {
        be32 d = be32(cpu_to_be32(0xC6330000u | i));
        if (fnhe_hashfun(d) == want)
            same.push_back(d);
    }
    ASSERT_GE(same.size(), 20u);
    for (be32 d : same) {
        update_or_create_fnhe(res.nhc, d, be32{}, 1400, false, jiffies + 1000);
        // Moving the clock gives each exception its own age, which makes the one to evict
        // unambiguous. With at least 20 insertions and room for ten, the first must be gone at the
        // end.
        jiffies_64 += 1;
        unsigned depth = 0;
        for (fib_nh_exception* f = res.nhc->nhc_exceptions[want].chain; f; f = f->fnhe_next)
            depth++;
        EXPECT_LE(depth, 10u);
    }
    // The newest is there, the oldest were evicted.
    EXPECT_NE(find_exception(res.nhc, same.back()), nullptr);
    EXPECT_EQ(find_exception(res.nhc, same.front()), nullptr);
}

TEST_F(Route, IdentificationsRunConsecutivelyWithinAJiffyAndJumpAfterAPause)
{
    iphdr iph = {};
    iph.saddr = ip4(10, 1, 0, 2);
    iph.daddr = ip4(198, 51, 100, 7);
    iph.protocol = 17;
    __ip_select_ident(&init_net, &iph, 1);
    u16 a = be16_to_cpu(iph.id);
    __ip_select_ident(&init_net, &iph, 1);
    u16 b = be16_to_cpu(iph.id);
    __ip_select_ident(&init_net, &iph, 3);
    u16 c = be16_to_cpu(iph.id);
    __ip_select_ident(&init_net, &iph, 1);
    u16 d = be16_to_cpu(iph.id);
    // The differences are cut to 16 bits because the identification wraps: from 65535 to 0 is
    // still a step of one.
    EXPECT_EQ(u16(b - a), 1);
    EXPECT_EQ(u16(c - b), 1);
    // The call for three segments returns the first of its three values, so it lies one after the
    // previous call, and the next call starts three later.
    EXPECT_EQ(u16(d - c), 3) << "three values reserved for three segments";
    jiffies_64 += 1000;
    __ip_select_ident(&init_net, &iph, 1);
    u16 e = be16_to_cpu(iph.id);
    EXPECT_GE(u16(e - d), 1);
    // The pause adds a random amount below its length, so at most 999, on top of the usual step of
    // one; hence the range from 1 to 1000.
    EXPECT_LE(u16(e - d), 1000) << "a random jump below the pause";
}

// ---- Route queries ----

msg_builder getroute(u8 dst_len, u32 flags, u32 seq = 1)
{
    msg_builder m(RTM_GETROUTE, u16(NLM_F_REQUEST), seq);
    rtmsg r{};
    r.rtm_family = 2;
    r.rtm_dst_len = dst_len;
    r.rtm_flags = flags;
    m.raw(&r, sizeof(r));
    return m;
}

// What came back for one query. An error of 0 together with a filled header means a route was
// described; an error message sets the error and its text and leaves the header zeroed.
struct route_reply {
    int error = 0;
    std::string msg;
    rtmsg hdr{};
    std::vector<attr_view> attrs;
};

TEST_F(Route, StrictRouteQueriesAreCheckedAndLocalQueriesAnswered)
{
    int fd = route_socket();
    // Strict checking is what turns a wrong prefix length or an unknown attribute into an error
    // with a text; the first two queries rely on it.
    ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
    auto ask_route = [&](msg_builder& m) {
        route_reply r;
        for (nl_msg& x : request(fd, m)) {
            if (x.h.nlmsg_type == NLMSG_ERROR) {
                ack a = read_ack(x);
                r.error = a.error;
                r.msg = a.msg;
            } else if (x.h.nlmsg_type == RTM_NEWROUTE) {
                std::memcpy(&r.hdr, x.payload.data(), sizeof(r.hdr));
                r.attrs = attrs(x.payload.data() + sizeof(rtmsg), x.payload.size() - sizeof(rtmsg));
            }
        }
        return r;
    };
    {
        msg_builder m = getroute(24, 0);
        // A query is for one address, so its prefix length has to be 32; the 24 in the header is
        // what gets refused.
        m.u32a(RTA_DST, u32(ip4(10, 1, 0, 2)));
        route_reply r = ask_route(m);
        EXPECT_EQ(r.error, -EINVAL);
        EXPECT_EQ(r.msg, "ipv4: Invalid values in header for route get request");
    }
    {
        msg_builder m = getroute(32, 0);
        m.u32a(RTA_DST, u32(ip4(10, 1, 0, 2)));
        m.u32a(RTA_GATEWAY, u32(ip4(10, 1, 0, 1)));
        route_reply r = ask_route(m);
        EXPECT_EQ(r.error, -EINVAL);
        EXPECT_EQ(r.msg, "ipv4: Unsupported attribute in route get request");
    }
    {
        msg_builder m = getroute(32, 0);
        m.u32a(RTA_DST, u32(ip4(10, 1, 0, 2)));
        route_reply r = ask_route(m);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.hdr.rtm_type, RTN_LOCAL);
        EXPECT_EQ(r.hdr.rtm_flags, 0x80000000u | 0x200u);
        const attr_view* oif = find_attr(r.attrs, RTA_OIF);
        ASSERT_NE(oif, nullptr);
        EXPECT_EQ(int(oif->u32v()), init_net.loopback_dev->ifindex);
    }
    {
        // Forwarding is off: a remote destination received on nic.
        msg_builder m2 = getroute(32, 0);
        // The route header sits directly behind the netlink header in the builder's buffer and is
        // changed in place. This has to happen before the attributes are appended, because the
        // buffer may move as it grows and leave the pointer stale.
        rtmsg* h = reinterpret_cast<rtmsg*>(m2.b.data() + sizeof(nlmsghdr));
        h->rtm_src_len = 32;
        m2.u32a(RTA_DST, u32(ip4(10, 2, 0, 9)));
        m2.u32a(RTA_SRC, u32(ip4(10, 1, 0, 1)));
        m2.u32a(RTA_IIF, u32(nic->ifindex));
        route_reply r = ask_route(m2);
        // The input lookup for such a packet returns 0 and carries the error in its entry; the
        // query has to pick the error up from there and send it as the answer.
        EXPECT_EQ(r.error, -EHOSTUNREACH);
    }
}

TEST_F(Route, AFibMatchQueryOfAnUnreachableRouteReturnsItsError)
{
    ASSERT_EQ(add_route(ip4(192, 0, 2, 0), 24, RTN_UNREACHABLE, nullptr), 0);
    ASSERT_EQ(add_route(ip4(198, 18, 0, 0), 15, RTN_PROHIBIT, nullptr), 0);
    int fd = route_socket();
    struct match_case {
        be32 dst;
        int err;
    };
    const match_case cases[] = {{ip4(192, 0, 2, 1), -EHOSTUNREACH}, {ip4(198, 19, 0, 1), -EACCES}};
    for (const match_case& c : cases) {
        msg_builder m = getroute(32, RTM_F_FIB_MATCH);
        m.u32a(RTA_DST, u32(c.dst));
        ack a = ask(fd, m);
        EXPECT_EQ(a.error, c.err);
    }
}

TEST_F(Route, ALearnedPathMtuIsReportedByARouteQuery)
{
    ASSERT_EQ(add_route(ip4(198, 51, 100, 0), 24, RTN_UNICAST, nic, ip4(10, 1, 0, 1)), 0);
    const be32 dst = ip4(198, 51, 100, 7);
    sk_buff* rep = pmtu_report(ip4(10, 1, 0, 2), dst);
    ipv4_update_pmtu(rep, &init_net, 1400, 0, 17);
    kfree_skb(rep);
    int fd = route_socket();
    msg_builder m = getroute(32, 0);
    m.u32a(RTA_DST, u32(dst));
    u32 mtu = 0;
    s32 expires = 0;
    be32 gw{};
    for (nl_msg& x : request(fd, m)) {
        if (x.h.nlmsg_type != RTM_NEWROUTE)
            continue;
        auto v = attrs(x.payload.data() + sizeof(rtmsg), x.payload.size() - sizeof(rtmsg));
        if (const attr_view* g = find_attr(v, RTA_GATEWAY))
            gw = be32(g->u32v());
        // The metrics are a nested attribute: its data is again a row of attributes, and the MTU
        // is one of them.
        if (const attr_view* mx = find_attr(v, RTA_METRICS)) {
            auto inner = attrs(mx->data.data(), mx->data.size());
            if (const attr_view* a = find_attr(inner, RTAX_MTU))
                mtu = a->u32v();
        }
        if (const attr_view* ci = find_attr(v, RTA_CACHEINFO)) {
            // The size is checked first because the next step reads from the middle of the data:
            // the remaining lifetime is the 32-bit field at byte 8, after two others.
            ASSERT_EQ(ci->data.size(), 32u);
            std::memcpy(&expires, ci->data.data() + 8, 4);
        }
    }
    EXPECT_EQ(mtu, 1400u);
    EXPECT_GT(expires, 0);
    EXPECT_EQ(gw, ip4(10, 1, 0, 1));
}

TEST_F(Route, WritingTheFlushSysctlRetiresRoutesAndReadingItFails)
{
    netns_route* nr = net_route(&init_net);
    // The case depends on the flush entry being the first of the table, so it checks the name
    // before calling the handler.
    ctl_table* flush = &nr->route_table[0];
    ASSERT_STREQ(flush->procname, "flush");
    EXPECT_EQ(flush->mode, 0200);
    ipv4_flow fl4 = {};
    fl4.daddr = ip4(10, 1, 0, 9);
    rtable* rt = out(&fl4);
    ASSERT_FALSE(IS_ERR(rt));
    char buf[8] = "1\n";
    size_t len = 2;
    loff_t pos = 0;
    // The refused read comes first and must leave the routes valid. Buffer, length and position
    // then go on to the write, so the read must not have used them up either.
    EXPECT_EQ(flush->proc_handler(flush, 0, buf, &len, &pos), -EINVAL);
    EXPECT_EQ(dst_check(&rt->dst, 0), &rt->dst);
    int fnhe_gen = atomic_read(&nr->fnhe_genid);
    EXPECT_EQ(flush->proc_handler(flush, 1, buf, &len, &pos), 0);
    EXPECT_EQ(dst_check(&rt->dst, 0), nullptr);
    // A flush also moves the generation of the learned exceptions by one step, which retires them
    // along with the cached entries.
    EXPECT_EQ(atomic_read(&nr->fnhe_genid), fnhe_gen + 1);
    ip_rt_put(rt);
}

}  // namespace

namespace {

TEST_F(Route, ALoopbackAddressPriorityMovesItsLocalPrefixRoute)
{
    // The loopback prefix route is of type local, in the local table: the
    // new priority replaces it there and nothing lands in main.
    auto local_priority = [&]() {
        ipv4_flow fl4 = {};
        fl4.daddr = ip4(127, 0, 0, 9);
        fib_result res = {};
        // The guard lasts until the lambda returns, so the priority is read from the route
        // information while it is still protected. Without a result the lambda gives ~0u, which
        // matches none of the expected priorities.
        rcu_read_guard rcu;
        EXPECT_EQ(fib_table_lookup(fib_get_table(&init_net, RT_TABLE_LOCAL), &fl4, &res, LOOKUP_F_NOREF), 0);
        EXPECT_EQ(res.type, RTN_LOCAL);
        return res.fi ? res.fi->fib_priority : ~0u;
    };
    rtnl_lock();
    in_ifaddr* ifa = __in_dev_get_rtnl(init_net.loopback_dev)->ifa_list;
    ASSERT_NE(ifa, nullptr);
    u32 old = ifa->ifa_rt_priority;
    // The address still holds the old priority during the call, which identifies the route to be
    // replaced; the field follows afterwards. Both happen under one hold of the lock, so nobody
    // else under it sees address and route disagree.
    fib_modify_prefix_metric(ifa, 300);
    ifa->ifa_rt_priority = 300;
    rtnl_unlock();
    EXPECT_EQ(local_priority(), 300u);
    fib_config cfg = {};
    cfg.fc_dst = ip4(127, 0, 0, 0);
    cfg.fc_dst_len = 8;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_priority = 300;
    cfg.fc_scope = RT_SCOPE_NOWHERE;
    cfg.fc_nlinfo.nl_net = &init_net;
    rtnl_lock();
    // -ESRCH shows that no loopback prefix route with the new priority was put into the main table
    // by mistake.
    EXPECT_EQ(fib_table_delete(&init_net, fib_get_table(&init_net, RT_TABLE_MAIN), &cfg, nullptr), -ESRCH);
    // Unlike the test devices, the loopback device stays for later cases, so its priority is put
    // back.
    fib_modify_prefix_metric(ifa, old);
    ifa->ifa_rt_priority = old;
    rtnl_unlock();
    EXPECT_EQ(local_priority(), old);
}

TEST_F(Route, ANewAddressPriorityMovesItsPrefixRoute)
{
    auto prefix_priority = [&]() {
        ipv4_flow fl4 = {};
        fl4.daddr = ip4(10, 1, 0, 9);
        fib_result res = {};
        rcu_read_guard rcu;
        EXPECT_EQ(fib_lookup(&init_net, &fl4, &res, LOOKUP_F_NOREF), 0);
        return res.fi ? res.fi->fib_priority : ~0u;
    };
    EXPECT_EQ(prefix_priority(), 0u);
    rtnl_lock();
    in_ifaddr* ifa = __in_dev_get_rtnl(nic)->ifa_list;
    ASSERT_NE(ifa, nullptr);
    fib_modify_prefix_metric(ifa, 300);
    ifa->ifa_rt_priority = 300;
    rtnl_unlock();
    EXPECT_EQ(prefix_priority(), 300u);
    // Exactly one prefix route is left: deleting it leaves the prefix unrouted.
    fib_config cfg = {};
    cfg.fc_dst = ip4(10, 1, 0, 0);
    cfg.fc_dst_len = 24;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_priority = 300;
    cfg.fc_scope = RT_SCOPE_NOWHERE;  // any scope
    cfg.fc_nlinfo.nl_net = &init_net;
    rtnl_lock();
    EXPECT_EQ(fib_table_delete(&init_net, fib_get_table(&init_net, RT_TABLE_MAIN), &cfg, nullptr), 0);
    rtnl_unlock();
    ipv4_flow fl4 = {};
    fl4.daddr = ip4(10, 1, 0, 9);
    fib_result res = {};
    rcu_read_guard rcu;
    // The connected route was the only one covering this address. Had the change of priority left
    // the old route behind, the lookup would still succeed.
    EXPECT_EQ(fib_lookup(&init_net, &fl4, &res, LOOKUP_F_NOREF), -ENETUNREACH);
}

}  // namespace

namespace {

TEST_F(Route, ARouteDumpOfCachedEntriesListsTheExceptions)
{
    ASSERT_EQ(add_route(ip4(198, 51, 100, 0), 24, RTN_UNICAST, nic, ip4(10, 1, 0, 1)), 0);
    const be32 dsts[] = {ip4(198, 51, 100, 7), ip4(198, 51, 100, 8)};
    for (be32 dst : dsts) {
        sk_buff* rep = pmtu_report(ip4(10, 1, 0, 2), dst);
        ipv4_update_pmtu(rep, &init_net, 1300, 0, 17);
        kfree_skb(rep);
        // An output lookup binds the exception and caches its entry there.
        ipv4_flow fl4 = {};
        fl4.daddr = dst;
        rtable* rt = out(&fl4);
        ASSERT_FALSE(IS_ERR(rt));
        ip_rt_put(rt);
    }
    int fd = route_socket();
    // Strict: the cached-entry flag asks for the exceptions alone.
    ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
    msg_builder m(RTM_GETROUTE, u16(NLM_F_REQUEST | NLM_F_DUMP), 3);
    rtmsg r{};
    r.rtm_family = 2;
    r.rtm_flags = RTM_F_CLONED;
    m.raw(&r, sizeof(r));
    std::vector<be32> listed;
    for (nl_msg& x : request(fd, m)) {
        if (x.h.nlmsg_type != RTM_NEWROUTE)
            continue;
        rtmsg h;
        std::memcpy(&h, x.payload.data(), sizeof(h));
        EXPECT_TRUE(h.rtm_flags & RTM_F_CLONED);
        EXPECT_EQ(h.rtm_dst_len, 32);
        auto v = attrs(x.payload.data() + sizeof(rtmsg), x.payload.size() - sizeof(rtmsg));
        if (const attr_view* d = find_attr(v, RTA_DST))
            listed.push_back(be32(d->u32v()));
    }
    // The dump follows the hash buckets, so its order is not fixed. Sorting by the raw value is
    // enough here: the two addresses differ in the last octet alone, so 7 comes before 8 in either
    // byte order.
    std::sort(listed.begin(), listed.end(), [](be32 a, be32 b) { return u32(a) < u32(b); });
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], dsts[0]);
    EXPECT_EQ(listed[1], dsts[1]);
}

}  // namespace

namespace {

// A main-table route over two gateways, one on each test device.
int add_two_path_route(Route* t, be32 dst, int plen, net_device* a, be32 gwa, net_device* b, be32 gwb,
                       std::vector<u8>* mp)
{
    // Appends one hop as the netlink message carries it: an 8-byte hop header, a 4-byte attribute
    // header and the 4-byte gateway in network order. The hop's length covers all 16 bytes,
    // because the reader steps by it to the next hop.
    auto hop = [&](net_device* d, be32 gw) {
        rtnexthop h{};
        h.rtnh_len = u16(sizeof(rtnexthop) + 8);
        h.rtnh_ifindex = d->ifindex;
        const u8* p = reinterpret_cast<const u8*>(&h);
        mp->insert(mp->end(), p, p + sizeof(h));
        u16 ah[2] = {8, u16(RTA_GATEWAY)};
        p = reinterpret_cast<const u8*>(ah);
        mp->insert(mp->end(), p, p + 4);
        p = reinterpret_cast<const u8*>(&gw);
        mp->insert(mp->end(), p, p + 4);
    };
    hop(a, gwa);
    hop(b, gwb);
    fib_config cfg = {};
    cfg.fc_dst = dst;
    cfg.fc_dst_len = u8(plen);
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_protocol = RTPROT_STATIC;
    // The configuration points into the caller's buffer, so the address is taken after both hops
    // are in; appending could move the data.
    cfg.fc_mp = reinterpret_cast<const rtnexthop*>(mp->data());
    cfg.fc_mp_len = int(mp->size());
    cfg.fc_nlflags = NLM_F_CREATE;
    cfg.fc_nlinfo.nl_net = &init_net;
    (void)t;
    rtnl_lock();
    int err = fib_table_insert(&init_net, fib_new_table(&init_net, RT_TABLE_MAIN), &cfg, nullptr);
    rtnl_unlock();
    return err;
}

TEST_F(Route, AFlowKeepsOnePathAndItsIcmpErrorsFollowIt)
{
    set_forwarding(nic, 1);
    std::vector<u8> mp;
    ASSERT_EQ(add_two_path_route(this, ip4(203, 0, 113, 0), 24, nic, ip4(10, 1, 0, 1), nic2, ip4(10, 2, 0, 1), &mp), 0);
    // Runs one packet through the input lookup and returns the device its route leads to. It frees
    // the packet, so the callers pass a fresh one each time; the device belongs to the fixture and
    // stays.
    auto path_of = [&](sk_buff* skb, be32 src, be32 dst) {
        EXPECT_EQ(ip_route_input_noref(skb, dst, src, 0, nic), 0);
        skb_dst_force(skb);
        net_device* d = skb_dst(skb) ? skb_dst(skb)->device : nullptr;
        kfree_skb(skb);
        return d;
    };
    int seen[2] = {0, 0};
    for (u32 host = 1; host <= 64; host++) {
        be32 src = ip4(10, 1, 0, 100), dst = ip4(203, 0, 113, host);
        net_device* first = path_of(rx_packet(nic, src, dst), src, dst);
        net_device* again = path_of(rx_packet(nic, src, dst), src, dst);
        EXPECT_EQ(first, again) << "host " << host;
        seen[first == nic ? 0 : 1]++;
        // An error about that flow, from some router on the way: its
        // embedded header is the flow's, its outer source another host.
        std::vector<u8> icmp(8 + 20 + 8, 0);
        icmp[0] = 3;  // destination unreachable
        icmp[1] = 1;
        iphdr inner{};
        inner.version_ihl = 0x45;
        inner.protocol = 17;
        inner.ttl = 64;
        inner.tot_len = cpu_to_be16(20 + 8);
        // The error is sent to dst, so it quotes a packet that dst had sent: the addresses are
        // those of the flow turned round. The hash must take the quoted header instead of the
        // router's address, and come out the same for both directions.
        inner.saddr = dst;
        inner.daddr = src;
        ip_send_check(&inner);
        std::memcpy(&icmp[8], &inner, sizeof(inner));
        const u8 quoted_udp[8] = {0x30, 0x39, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00};
        std::memcpy(&icmp[28], quoted_udp, sizeof(quoted_udp));
        // The Internet checksum: add the 16-bit words in network order, fold the carries back in
        // and store the complement. The checksum bytes are still zero while the sum is taken, and
        // the even length of 36 leaves no odd byte over.
        u32 sum = 0;
        for (size_t i = 0; i < icmp.size(); i += 2)
            sum += u32(icmp[i]) << 8 | icmp[i + 1];
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        icmp[2] = u8(~sum >> 8);
        icmp[3] = u8(~sum);
        be32 router = ip4(10, 1, 0, 200);
        sk_buff* err = rx_packet(nic, router, dst, 1, icmp);
        sk_buff* flow = rx_packet(nic, src, dst);
        // The hash only reads the packets, so both are freed here. Equal hashes mean that the
        // error and the flow choose the same next hop.
        EXPECT_EQ(fib_multipath_hash(&init_net, nullptr, err, nullptr),
                  fib_multipath_hash(&init_net, nullptr, flow, nullptr))
            << "host " << host;
        kfree_skb(err);
        kfree_skb(flow);
    }
    // With 64 destinations about half should go each way. More than 8 on each path is a loose
    // bound that still fails if one path gets nearly everything.
    EXPECT_GT(seen[0], 8);
    EXPECT_GT(seen[1], 8);
    set_forwarding(nic, 0);
}

TEST_F(Route, ReversePathFilteringFollowsTheDeviceSetting)
{
    // 10.2.0.50 lives behind nic2: arriving on nic, it fails a strict check.
    struct rpf_case {
        int mode;
        be32 src;
        int err;
    };
    const rpf_case cases[] = {
        {0, ip4(10, 2, 0, 50), 0},
        {1, ip4(10, 2, 0, 50), -EXDEV},
        {1, ip4(10, 1, 0, 50), 0},
        {2, ip4(10, 2, 0, 50), 0},
        {2, ip4(192, 0, 2, 1), -EXDEV},
    };
    for (const rpf_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rp_filter " << c.mode << " source " << std::hex << u32(c.src));
        rtnl_lock();
        IN_DEV_CONF_SET(__in_dev_get_rtnl(nic), RP_FILTER, c.mode);
        rtnl_unlock();
        sk_buff* skb = rx_packet(nic, c.src, ip4(10, 1, 0, 2));
        EXPECT_EQ(ip_route_input_noref(skb, ip4(10, 1, 0, 2), c.src, 0, nic), c.err);
        kfree_skb(skb);
    }
    rtnl_lock();
    IN_DEV_CONF_SET(__in_dev_get_rtnl(nic), RP_FILTER, 0);
    rtnl_unlock();
}

TEST_F(Route, TheDefaultGatewayIsChosenByItsArpState)
{
    const be32 gws[] = {ip4(10, 1, 0, 1), ip4(10, 1, 0, 3), ip4(10, 1, 0, 4)};
    // Three default routes with the same priority, in this order, so that nothing but the state of
    // their gateways can tell them apart.
    for (be32 gw : gws)
        ASSERT_EQ(add_route(be32{}, 0, RTN_UNICAST, nic, gw), 0);
    neigh_table* arp = neigh_tables[NEIGH_TBL_ARP];
    ASSERT_NE(arp, nullptr);
    const u8 mac[6] = {2, 0, 0, 0, 0, 1};
    neighbour* dead = neigh_create(arp, &gws[0], nic);
    neighbour* alive = neigh_create(arp, &gws[1], nic);
    ASSERT_FALSE(IS_ERR_OR_NULL(dead));
    ASSERT_FALSE(IS_ERR_OR_NULL(alive));
    // The states are set before the lookup, as the gateway is chosen during it. The first gateway
    // is marked failed, the second gets an address and is confirmed, and the third has no ARP
    // entry made for it here.
    ASSERT_EQ(neigh_update(dead, nullptr, NUD_UNREACHABLE, NEIGH_UPD_ADMIN, 0), 0);
    ASSERT_EQ(neigh_update(alive, mac, NUD_CONFIRMED, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0), 0);
    ipv4_flow fl4 = {};
    fl4.daddr = ip4(198, 51, 100, 7);
    rtable* rt = out(&fl4);
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(rt->rt_gw4, gws[1]) << "the first gateway failed, the second answers";
    ip_rt_put(rt);
    // Each neigh_create handed out a reference, which has to be returned before the devices go
    // away.
    neigh_release(dead);
    neigh_release(alive);
}

}  // namespace

namespace {

// Routes come and go while a kernel thread keeps looking up and holding
// entries of destinations they cover: every answer is a route or an error,
// and the sanitizers see no use of a freed entry, fib_info or exception.
TEST_F(Route, LookupsRunSafelyWhileRoutesAreAddedAndDeleted)
{
    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0};
    task_struct* reader = test_support::spawn_kthread(
        [&]() {
            u32 n = 0;
            rtable* held = nullptr;
            while (!stop.load()) {
                ipv4_flow fl4 = {};
                fl4.daddr = ip4(198, 51, 100 + (n % 4), 1 + (n % 200));
                rtable* rt = out(&fl4);
                if (!IS_ERR(rt)) {
                    // Keep one entry across the next changes, as a socket would.
                    if (held && !dst_check(&held->dst, 0)) {
                        ip_rt_put(held);
                        held = nullptr;
                    }
                    if (!held) {
                        held = rt;
                    } else {
                        ip_rt_put(rt);
                    }
                } else if (PTR_ERR(rt) != -ENETUNREACH) {
                    ADD_FAILURE() << "lookup error " << PTR_ERR(rt);
                }
                // Every sixteenth turn also learns a path MTU. As 16 is a multiple of 4, these
                // reports all concern 198.51.100.x; the values from 1300 to 1399 lie below the
                // device MTU and so are taken up.
                if (n % 16 == 0) {
                    sk_buff* rep = pmtu_report(ip4(10, 1, 0, 2), fl4.daddr);
                    ipv4_update_pmtu(rep, &init_net, 1300 + n % 100, 0, 17);
                    kfree_skb(rep);
                }
                n++;
                lookups++;
                if (n % 4 == 0)
                    schedule_timeout_uninterruptible(1);
            }
            ip_rt_put(held);
        },
        "route-reader", true);
    ASSERT_NE(reader, nullptr);
    for (int round = 0; round < 120; round++) {
        be32 dst = ip4(198, 51, 100 + round % 4, 0);
        net_device* dev = round % 2 ? nic : nic2;
        be32 gw = round % 2 ? ip4(10, 1, 0, 1) : ip4(10, 2, 0, 1);
        add_route(dst, 24, RTN_UNICAST, dev, gw);
        schedule_timeout_uninterruptible(1);
        if (round % 3 == 0) {
            fib_config cfg = {};
            cfg.fc_dst = dst;
            cfg.fc_dst_len = 24;
            cfg.fc_table = RT_TABLE_MAIN;
            cfg.fc_scope = RT_SCOPE_NOWHERE;
            cfg.fc_nlinfo.nl_net = &init_net;
            rtnl_lock();
            fib_table_delete(&init_net, fib_get_table(&init_net, RT_TABLE_MAIN), &cfg, nullptr);
            rtnl_unlock();
        }
        if (round % 40 == 0)
            rt_cache_flush(&init_net);
        schedule_timeout_uninterruptible(1);
    }
    // The reader watches this flag and not the stop request of the thread, so the flag has to be
    // set before kthread_stop waits for it to end.
    stop = true;
    kthread_stop(reader);
    EXPECT_GT(lookups.load(), 120);
}

}  // namespace

namespace {

// Random route sets against a linear model: for random destinations, the
// route query's answer (error, output device, gateway) is the longest
// covering prefix's.
TEST_F(Route, RouteQueriesOfRandomDestinationsMatchALinearModel)
{
    struct model_route {
        u32 dst;
        int len;
        u8 type;
        int path;  // 0: via 10.1.0.1 on nic, 1: via 10.2.0.1 on nic2
    };
    // A fixed seed makes each run use the same routes and destinations, so a failure can be
    // repeated.
    std::mt19937 rng(11);
    auto pick = [&](u32 n) { return u32(rng() % n); };
    int fd = route_socket();
    for (int set = 0; set < 3; set++) {
        SCOPED_TRACE(testing::Message() << "set " << set);
        std::vector<model_route> routes;
        const u8 types[] = {RTN_UNICAST, RTN_UNICAST, RTN_UNICAST, RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT};
        for (int i = 0; i < 40; i++) {
            model_route r{};
            r.len = 12 + int(pick(19));
            r.dst = (0xAC100000u | (pick(1u << 20))) & ~((1u << (32 - r.len)) - 1);
            // A second route for the same prefix is skipped; the model could not say which of the
            // two should answer.
            bool dup = false;
            for (const model_route& o : routes)
                dup |= o.dst == r.dst && o.len == r.len;
            if (dup)
                continue;
            r.type = types[pick(6)];
            r.path = int(pick(2));
            if (r.type == RTN_UNICAST)
                ASSERT_EQ(add_route(cpu_to_be32(r.dst), r.len, r.type, r.path ? nic2 : nic,
                                    r.path ? ip4(10, 2, 0, 1) : ip4(10, 1, 0, 1)),
                          0);
            else
                ASSERT_EQ(add_route(cpu_to_be32(r.dst), r.len, r.type, nullptr), 0);
            routes.push_back(r);
        }
        for (int q = 0; q < 200; q++) {
            u32 d;
            // Half of the destinations are drawn from within a known route, so that long prefixes
            // are hit too; purely random addresses would rarely fall into a /30. The list is not
            // empty, since the first route of a set cannot be a duplicate.
            if (q % 2) {
                const model_route& r = routes[pick(u32(routes.size()))];
                d = r.dst | (pick(1u << (32 - r.len)));
            } else {
                d = 0xAC100000u | pick(1u << 20);
            }
            const model_route* best = nullptr;
            for (const model_route& r : routes) {
                u32 mask = r.len ? ~((1u << (32 - r.len)) - 1) : 0;
                if ((d & mask) == r.dst && (!best || r.len > best->len))
                    best = &r;
            }
            // Without a covering route the answer is -ENETUNREACH. Otherwise the type of the
            // longest one decides: unicast succeeds, and the other types give the error listed for
            // them in fib_props.
            int want_err = -ENETUNREACH;
            if (best)
                want_err = best->type == RTN_UNICAST ? 0 : fib_props[best->type].error;
            msg_builder m = getroute(32, 0, u32(q + 2));
            m.u32a(RTA_DST, u32(cpu_to_be32(d)));
            int err = 0;
            int oif = 0;
            u32 gw = 0;
            for (nl_msg& x : request(fd, m)) {
                if (x.h.nlmsg_type == NLMSG_ERROR) {
                    err = read_ack(x).error;
                } else if (x.h.nlmsg_type == RTM_NEWROUTE) {
                    auto v = attrs(x.payload.data() + sizeof(rtmsg), x.payload.size() - sizeof(rtmsg));
                    if (const attr_view* o = find_attr(v, RTA_OIF))
                        oif = int(o->u32v());
                    if (const attr_view* g = find_attr(v, RTA_GATEWAY))
                        gw = g->u32v();
                }
            }
            SCOPED_TRACE(testing::Message() << "destination " << std::hex << d);
            ASSERT_EQ(err, want_err);
            if (!err) {
                // Success is expected only when the model found a unicast route, so best is set
                // here.
                EXPECT_EQ(oif, (best->path ? nic2 : nic)->ifindex);
                EXPECT_EQ(gw, u32(best->path ? ip4(10, 2, 0, 1) : ip4(10, 1, 0, 1)));
            }
        }
        // The next set starts from an empty model, so the tables have to be emptied as well. The
        // delete names no type or gateway, which is enough because each prefix was added once.
        rtnl_lock();
        for (const model_route& r : routes) {
            fib_config cfg = {};
            cfg.fc_dst = cpu_to_be32(r.dst);
            cfg.fc_dst_len = u8(r.len);
            cfg.fc_table = RT_TABLE_MAIN;
            cfg.fc_scope = RT_SCOPE_NOWHERE;
            cfg.fc_nlinfo.nl_net = &init_net;
            EXPECT_EQ(fib_table_delete(&init_net, fib_get_table(&init_net, RT_TABLE_MAIN), &cfg, nullptr), 0);
        }
        rtnl_unlock();
    }
}

// Random rule, route and address sets against a model: rules are tried by
// priority after the local table (which holds this host's addresses), a
// rule's table answers with its longest covering prefix or passes the
// lookup on when it has none, and a rule's own action ends the lookup with
// its error. Addresses are /32 so that they add local routes only.
TEST_F(Route, RouteQueriesUnderRandomRulesAndAddressesMatchAModel)
{
    struct model_route {
        u32 dst;
        int len;
        u8 type;
        u32 table;
        int path;  // 0: via 10.1.0.1 on nic, 1: via 10.2.0.1 on nic2
    };
    struct model_rule {
        u32 pref;
        u32 dst;
        int len;
        u8 action;
        u32 table;
    };
    struct model_addr {
        u32 addr;
        net_device* dev;
    };
    std::mt19937 rng(29);
    auto pick = [&](u32 n) { return u32(rng() % n); };
    // Length 0 is handled apart because a shift by 32 bits is undefined. The test in covers works
    // only for a dst whose host bits are already cleared, which holds for all routes and rules
    // made below.
    auto prefix_of = [](u32 a, int len) { return len ? a & ~((1u << (32 - len)) - 1) : 0u; };
    auto covers = [&](u32 dst, int len, u32 d) { return prefix_of(d, len) == dst; };
    int fd = route_socket();
    // Adds or deletes one address and returns the error of the acknowledgement. The local address
    // and the prefix address are the same, as for any address that is not point-to-point.
    auto addr_req = [&](u16 type, const model_addr& a) {
        msg_builder m(type, u16(NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWADDR ? NLM_F_CREATE : 0)));
        ifaddrmsg h{};
        h.ifa_family = 2;
        h.ifa_prefixlen = 32;
        h.ifa_index = unsigned(a.dev->ifindex);
        m.raw(&h, sizeof(h));
        m.u32a(IFA_LOCAL, u32(cpu_to_be32(a.addr)));
        m.u32a(IFA_ADDRESS, u32(cpu_to_be32(a.addr)));
        return ask(fd, m).error;
    };
    // The table is sent only for rules that look one up, and the destination only when there is a
    // prefix. The delete sends the same attributes as the add, so it finds exactly this rule.
    auto rule_req = [&](u16 type, const model_rule& r) {
        msg_builder m(type, u16(NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWRULE ? NLM_F_CREATE : 0)));
        fib_rule_msghdr h{};
        h.family = 2;
        h.dst_len = u8(r.len);
        h.action = r.action;
        m.raw(&h, sizeof(h));
        m.u32a(FRA_PRIORITY, r.pref);
        if (r.action == RULE_ACT_LOOKUP)
            m.u32a(FRA_TABLE, r.table);
        if (r.len)
            m.u32a(FRA_DST, u32(cpu_to_be32(r.dst)));
        return ask(fd, m).error;
    };
    const u32 tables[] = {RT_TABLE_MAIN, 100, 101};
    for (int set = 0; set < 3; set++) {
        SCOPED_TRACE(testing::Message() << "set " << set);
        std::vector<model_route> routes;
        std::vector<model_rule> rules;
        std::vector<model_addr> addrs;
        const u8 types[] = {RTN_UNICAST, RTN_UNICAST, RTN_UNICAST, RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT};
        for (int i = 0; i < 45; i++) {
            model_route r{};
            r.len = 12 + int(pick(19));
            r.dst = prefix_of(0xAC100000u | pick(1u << 20), r.len);
            r.table = tables[pick(3)];
            bool dup = false;
            for (const model_route& o : routes)
                dup |= o.dst == r.dst && o.len == r.len && o.table == r.table;
            if (dup)
                continue;
            r.type = types[pick(6)];
            r.path = int(pick(2));
            if (r.type == RTN_UNICAST)
                ASSERT_EQ(add_route(cpu_to_be32(r.dst), r.len, r.type, r.path ? nic2 : nic,
                                    r.path ? ip4(10, 2, 0, 1) : ip4(10, 1, 0, 1), r.table),
                          0);
            else
                ASSERT_EQ(add_route(cpu_to_be32(r.dst), r.len, r.type, nullptr, be32{}, r.table), 0);
            routes.push_back(r);
        }
        const u8 actions[] = {RULE_ACT_LOOKUP, RULE_ACT_LOOKUP, RULE_ACT_LOOKUP, RULE_ACT_UNREACH, RULE_ACT_DENY,
                              RULE_ACT_DISCARD};
        int nrules = 2 + int(pick(4));
        for (int i = 0; i < nrules; i++) {
            model_rule r{};
            // Priorities 1000, 1010 and so on up to at most 1040 put the random rules between the
            // local table and main at 32766. They rise with the order of insertion, so the model
            // may walk its list without sorting.
            r.pref = 1000 + u32(i) * 10;
            // About a quarter of the rules apply to every destination; the rest have lengths from
            // 12 to 20.
            r.len = pick(4) ? 12 + int(pick(9)) : 0;
            r.dst = prefix_of(0xAC100000u | pick(1u << 20), r.len);
            r.action = actions[pick(6)];
            // Never main, so that main is reached through its own rule alone, after all the random
            // ones. For a rule that does not look up a table the choice has no effect.
            r.table = tables[1 + pick(2)];
            ASSERT_EQ(rule_req(RTM_NEWRULE, r), 0);
            rules.push_back(r);
        }
        int naddrs = 2 + int(pick(4));
        for (int i = 0; i < naddrs; i++) {
            model_addr a{0xAC100000u | pick(1u << 20), pick(2) ? nic2 : nic};
            bool dup = false;
            for (const model_addr& o : addrs)
                dup |= o.addr == a.addr;
            if (dup)
                continue;
            ASSERT_EQ(addr_req(RTM_NEWADDR, a), 0);
            addrs.push_back(a);
        }
        // The rule list in priority order: this host's addresses first, the
        // random rules, then main and default.
        auto model = [&](u32 d, const model_route** best) -> int {
            *best = nullptr;
            // A local destination is reported as 1, which cannot be mistaken for success without
            // an error (0) or for a negative errno.
            for (const model_addr& a : addrs)
                if (a.addr == d)
                    return 1;  // local
            std::vector<model_rule> order = rules;
            order.push_back({32766, 0, 0, RULE_ACT_LOOKUP, RT_TABLE_MAIN});
            for (const model_rule& rule : order) {
                if (!covers(rule.dst, rule.len, d))
                    continue;
                if (rule.action == RULE_ACT_UNREACH)
                    return -ENETUNREACH;
                if (rule.action == RULE_ACT_DENY)
                    return -EACCES;
                if (rule.action == RULE_ACT_DISCARD)
                    return -EINVAL;
                // The candidate is still null when a new rule is tried, because a table with a
                // match ends the search below. Lengths are thus compared within one table only,
                // and a longer prefix in a later table does not win.
                for (const model_route& r : routes)
                    if (r.table == rule.table && covers(r.dst, r.len, d) && (!*best || r.len > (*best)->len))
                        *best = &r;
                // A blackhole or unreachable route ends the lookup with its error; only a table
                // without a covering route lets the next rule have a turn.
                if (*best)
                    return (*best)->type == RTN_UNICAST ? 0 : fib_props[(*best)->type].error;
            }
            return -ENETUNREACH;  // the default table is empty
        };
        for (int q = 0; q < 250; q++) {
            u32 d;
            switch (q % 4) {
            case 0:
                d = 0xAC100000u | pick(1u << 20);
                break;
            case 1: {
                const model_route& r = routes[pick(u32(routes.size()))];
                d = r.dst | pick(1u << (32 - r.len));
                break;
            }
            case 2: {
                const model_rule& r = rules[pick(u32(rules.size()))];
                d = r.dst | (0xAC100000u & ~prefix_of(0xFFFFFFFFu, r.len)) | pick(1u << (32 - std::max(r.len, 12)));
                break;
            }
            default:
                d = addrs[pick(u32(addrs.size()))].addr;
                break;
            }
            const model_route* best = nullptr;
            int want = model(d, &best);
            msg_builder m = getroute(32, 0, u32(q + 2));
            m.u32a(RTA_DST, u32(cpu_to_be32(d)));
            int err = 0;
            int oif = 0;
            u32 gw = 0;
            u8 type = 0;
            for (nl_msg& x : request(fd, m)) {
                if (x.h.nlmsg_type == NLMSG_ERROR) {
                    err = read_ack(x).error;
                } else if (x.h.nlmsg_type == RTM_NEWROUTE) {
                    rtmsg r;
                    std::memcpy(&r, x.payload.data(), sizeof(r));
                    type = r.rtm_type;
                    auto v = attrs(x.payload.data() + sizeof(rtmsg), x.payload.size() - sizeof(rtmsg));
                    if (const attr_view* o = find_attr(v, RTA_OIF))
                        oif = int(o->u32v());
                    if (const attr_view* g = find_attr(v, RTA_GATEWAY))
                        gw = g->u32v();
                }
            }
            SCOPED_TRACE(testing::Message() << "destination " << std::hex << d);
            // Addresses on either device are delivered locally, so the reported device is the
            // loopback one. There is no route of the model to compare with.
            if (want == 1) {
                ASSERT_EQ(err, 0);
                EXPECT_EQ(type, RTN_LOCAL);
                EXPECT_EQ(oif, init_net.loopback_dev->ifindex);
                continue;
            }
            ASSERT_EQ(err, want);
            if (!err) {
                EXPECT_EQ(type, RTN_UNICAST);
                EXPECT_EQ(oif, (best->path ? nic2 : nic)->ifindex);
                EXPECT_EQ(gw, u32(best->path ? ip4(10, 2, 0, 1) : ip4(10, 1, 0, 1)));
            }
        }
        // Addresses, rules and routes are removed so that the next set meets the same empty state
        // as its model. Each delete must succeed, which also shows that everything added was still
        // in place.
        for (const model_addr& a : addrs)
            EXPECT_EQ(addr_req(RTM_DELADDR, a), 0);
        for (const model_rule& r : rules)
            EXPECT_EQ(rule_req(RTM_DELRULE, r), 0);
        rtnl_lock();
        for (const model_route& r : routes) {
            fib_config cfg = {};
            cfg.fc_dst = cpu_to_be32(r.dst);
            cfg.fc_dst_len = u8(r.len);
            cfg.fc_table = r.table;
            cfg.fc_scope = RT_SCOPE_NOWHERE;
            cfg.fc_nlinfo.nl_net = &init_net;
            EXPECT_EQ(fib_table_delete(&init_net, fib_get_table(&init_net, r.table), &cfg, nullptr), 0);
        }
        rtnl_unlock();
    }
}

}  // namespace

namespace {

TEST_F(Route, RoutesOfAnUpdatedFibInfoAreAnnouncedAgainAsReplacements)
{
    ASSERT_EQ(add_route(ip4(198, 51, 100, 0), 24, RTN_UNICAST, nic, ip4(10, 1, 0, 1)), 0);
    ASSERT_EQ(add_route(ip4(203, 0, 113, 0), 24, RTN_UNICAST, nic2, ip4(10, 2, 0, 1)), 0);
    // Opened after the two routes were added, so their own announcements are not in its queue.
    // Group numbers count from 1, while the mask starts at bit 0, hence the shift by one less.
    int listener = route_socket(1u << (RTNLGRP_IPV4_ROUTE - 1));
    ipv4_flow fl4 = {};
    fl4.daddr = ip4(198, 51, 100, 1);
    fib_result res = {};
    rcu_read_lock();
    ASSERT_EQ(fib_lookup(&init_net, &fl4, &res, LOOKUP_F_NOREF), 0);
    rcu_read_unlock();
    fib_config cfg = {};
    cfg.fc_nlinfo.nl_net = &init_net;
    rtnl_lock();
    // The mark picks the routes to announce. The two routes differ in gateway and device and so do
    // not share their route information; marking the first must leave the second unannounced. The
    // mark is cleared again under the same hold of the lock.
    res.fi->nh_updated = true;
    fib_info_notify_update(&init_net, &cfg.fc_nlinfo);
    res.fi->nh_updated = false;
    rtnl_unlock();
    std::vector<u32> announced;
    for (nl_msg& x : drain(listener)) {
        if (x.h.nlmsg_type != RTM_NEWROUTE)
            continue;
        // The replace flag tells listeners that this is a new state of a route they know already
        // and not an additional one.
        EXPECT_TRUE(x.h.nlmsg_flags & NLM_F_REPLACE);
        auto v = attrs(x.payload.data() + sizeof(rtmsg), x.payload.size() - sizeof(rtmsg));
        if (const attr_view* d = find_attr(v, RTA_DST))
            announced.push_back(d->u32v());
    }
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], u32(ip4(198, 51, 100, 0)));
}

}  // namespace
