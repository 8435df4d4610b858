// The ND table's pieces on their own: the option parser's table, the
// multicast mapping by device type, the key hash, link-layer options with
// InfiniBand padding, entry construction by device kind, the creation
// check, device events and the deprecated timer settings' warning.
#include <orvek/arp.h>
#include <orvek/ip.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_fib.h>
#include <orvek/route.h>
#include <orvek/netlink.h>
#include <orvek/sched.h>
#include <orvek/sysctl.h>

#include "../../../net/ipv6/ndisc_internal.h"
#include "nd_support.h"
#include "support/console_capture.h"

namespace ndtest {
namespace {

using NdTableTest = NdTest;

// Builds one option of len units of 8 bytes. The fill byte covers everything after the two header
// bytes, so opt(1, 1, 0xa1) gives 01 01 and six times a1. len must be at least 1: with 0 the
// vector would be empty and there would be no b[0] to write.
bytes opt(u8 type, u8 len, u8 fill = 0)
{
    bytes b(size_t(len) * 8, fill);
    b[0] = type;
    b[1] = len;
    return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The options lie at offsets 0, 8, 40, 48, 72, 104, 120, 128, 160, 168 and 184 of a 200-byte
// block. The sums below spell these offsets out by adding the sizes of the preceding options, so
// inserting or resizing an option means redoing each sum after it.
TEST_F(NdTableTest, TheParserKeepsFirstsAndThePrefixRun)
{
    bytes b = cat({opt(1, 1, 0xa1), opt(3, 4, 0x31), opt(1, 1, 0xa2), opt(25, 3), opt(3, 4, 0x32), opt(9, 2),
                   opt(5, 1), opt(3, 4, 0x33), opt(14, 1), opt(4, 2), opt(31, 2)});
    nd_option_table t;
    ASSERT_EQ(ndisc_parse_options(dev, b.data(), int(b.size()), &t), &t);
    auto at = [&](size_t off) { return reinterpret_cast<nd_opt_hdr*>(b.data() + off); };
    EXPECT_EQ(t.nd_opt_array[ND_OPT_SOURCE_LL_ADDR], at(0)) << "the first of two";
    EXPECT_EQ(t.nd_opt_array[ND_OPT_PREFIX_INFO], at(8)) << "the first prefix";
    // Slot 0 doubles as the end marker of the prefix run. The first prefix is at 8, the second at
    // 72 and the third at 128, so the slot must have moved on twice while the ND_OPT_PREFIX_INFO
    // slot stayed put.
    EXPECT_EQ(t.nd_opt_array[0], at(8 + 32 + 8 + 24 + 32 + 16 + 8)) << "the last prefix";
    EXPECT_EQ(t.nd_opt_array[ND_OPT_MTU], at(8 + 32 + 8 + 24 + 32 + 16));
    EXPECT_EQ(t.nd_opt_array[ND_OPT_NONCE], at(8 + 32 + 8 + 24 + 32 + 16 + 8 + 32));
    EXPECT_EQ(t.nd_opt_array[ND_OPT_REDIRECT_HDR], at(8 + 32 + 8 + 24 + 32 + 16 + 8 + 32 + 8));
    EXPECT_EQ(t.nd_opt_array[ND_OPT_TARGET_LL_ADDR], nullptr);
    EXPECT_EQ(t.nd_useropts, at(8)) << "prefixes are user options";
    // The last option is two units long, so it starts 16 bytes before the end, at 184. The pair
    // nd_useropts and nd_useropts_end points at the first and the last user option, not past the
    // last one.
    EXPECT_EQ(t.nd_useropts_end, at(b.size() - 16)) << "the DNSSL option";

    // Each row tells a malformed block from a well-formed one by the return value alone; the table
    // is reused between rows and its contents are not looked at.
    struct row {
        bytes opts;
        bool ok;
    } rows[] = {
        {{}, true},
        {cat({opt(1, 1), bytes{1}}), false},  // one byte left
        {cat({opt(1, 1), bytes{1, 0, 0, 0, 0, 0, 0, 0}}), false},  // length 0
        {cat({opt(1, 2)}), true},
        {bytes{1, 2, 0, 0, 0, 0, 0, 0}, false},  // longer than what is left
    };
    for (const row& r : rows) {
        bytes o = r.opts;
        o.push_back(0xee);  // a byte past the options: the pointer is never null
        // The length passed leaves out the extra byte. For the empty row that is 0 with a valid
        // pointer, so a null result can only mean that the parser refused the block.
        EXPECT_EQ(ndisc_parse_options(dev, o.data(), int(o.size()) - 1, &t) != nullptr, r.ok) << o.size();
    }
    EXPECT_EQ(ndisc_parse_options(dev, b.data(), -1, &t), nullptr);
}

TEST_F(NdTableTest, MulticastAddressesMapByDeviceType)
{
    in6_addr grp = addr6("ff02::1:ff12:3456");
    in6_addr mapped = addr6("::ffff:192.0.2.9");
    // One row per mapping rule. broadcast may be shorter than the device's array, dir is passed
    // straight through as the last argument, and want is left empty where an error is expected
    // because the buffer is then not compared.
    struct row {
        unsigned short type;
        unsigned char addr_len;
        bytes broadcast;
        const in6_addr* a;
        int dir;
        int ret;
        bytes want;
    } rows[] = {
        {1, 6, {}, &grp, 0, 0, {0x33, 0x33, 0xff, 0x12, 0x34, 0x56}},
        {ARPHRD_IEEE802, 6, {}, &grp, 0, 0, {0x33, 0x33, 0xff, 0x12, 0x34, 0x56}},
        {ARPHRD_FDDI, 6, {}, &grp, 0, 0, {0x33, 0x33, 0xff, 0x12, 0x34, 0x56}},
        {7, 1, {}, &grp, 0, 0, {0x00}},
        {ARPHRD_INFINIBAND, 20, bytes{0, 0xff, 0xff, 0xff, 0xff, 0x12, 0x40, 0x1b, 0xab, 0xcd},
         &grp, 0, 0,
         {0x00, 0xff, 0xff, 0xff, 0xff, 0x12, 0x60, 0x1b, 0xab, 0xcd, 0, 0, 0, 0, 0, 1, 0xff, 0x12, 0x34, 0x56}},
        {ARPHRD_IPGRE, 4, bytes{10, 0, 0, 1}, &grp, 0, 0, {10, 0, 0, 1}},
        {ARPHRD_IPGRE, 4, bytes{0, 0, 0, 0}, &mapped, 0, 0, {192, 0, 2, 9}},
        {ARPHRD_IPGRE, 4, bytes{0, 0, 0, 0}, &grp, 0, -EINVAL, {}},
        {512, 3, bytes{7, 8, 9}, &grp, 1, 0, {7, 8, 9}},
        {512, 3, bytes{7, 8, 9}, &grp, 0, -EINVAL, {}},
    };
    // A zeroed device is enough, since the rows set the type, the address length and the broadcast
    // address that the mapping is tested on.
    net_device fake{};
    for (const row& r : rows) {
        fake.type = r.type;
        fake.addr_len = r.addr_len;
        // Rows give broadcast addresses of different lengths, so the whole array is wiped first.
        // Otherwise the tail of the ten-byte InfiniBand one would still be there in the four-byte
        // rows that follow.
        std::memset(fake.broadcast, 0, sizeof(fake.broadcast));
        std::copy(r.broadcast.begin(), r.broadcast.end(), fake.broadcast);
        char buf[32] = {};
        EXPECT_EQ(ndisc_mc_map(r.a, buf, &fake, r.dir), r.ret) << r.type;
        if (r.ret == 0) {
            // Only as many bytes as the row lists are compared. For Ethernet these are 33:33 and
            // the group's last four bytes: ff02::1:ff12:3456 becomes 33:33:ff:12:34:56.
            EXPECT_EQ(bytes(buf, buf + r.want.size()), r.want) << r.type;
        }
    }
}

// Recomputes the hash independently for 200 keys from a fixed generator, so a failure repeats
// exactly. All arithmetic is in u32 and wraps modulo 2^32, which the function under test has to
// match.
TEST(NdHash, TheHashFollowsItsFormula)
{
    const u32 seeds[4] = {0x9e3779b1, 0x85ebca77, 0xc2b2ae3d, 0x27d4eb2f};
    u32 x = 12345;
    for (int i = 0; i < 200; i++) {
        u32 k[4];
        for (u32& w : k) {
            x = x * 1103515245 + 12345;
            w = x;
        }
        // The device pointer is a made-up number with its low six bits clear, like an aligned
        // object's address. It must never be dereferenced; the hash may use its value only.
        auto* dev = reinterpret_cast<const net_device*>(orvek::uintptr_t(x & ~63u));
        u32 want = (k[0] ^ u32(orvek::uintptr_t(dev))) * seeds[0] + k[1] * seeds[1] + k[2] * seeds[2] + k[3] * seeds[3];
        EXPECT_EQ(ndisc_hash(k, dev, seeds), want);
    }
    in6_addr a = addr6("ff02::1"), b = addr6("2001:db8::1");
    EXPECT_TRUE(ndisc_is_multicast(&a));
    EXPECT_FALSE(ndisc_is_multicast(&b));
}

// An InfiniBand address is 20 bytes behind two bytes of padding: three
// units in all; only exactly that length is accepted back.
TEST_F(NdTableTest, InfinibandOptionsArePadded)
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    u8 ib[20];
    for (int i = 0; i < 20; i++)
        ib[i] = u8(0x40 + i);
    // Two header bytes, two of padding and twenty of address make 24 bytes, hence the length field
    // of 3 checked below.
    __ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, ib, 20, ndisc_addr_option_pad(ARPHRD_INFINIBAND));
    ASSERT_EQ(skb->len, 24u);
    bytes got(skb->data, skb->data + skb->len);
    bytes want = {1, 3, 0, 0};
    want.insert(want.end(), ib, ib + 20);
    EXPECT_EQ(got, want);

    net_device fake{};
    fake.type = ARPHRD_INFINIBAND;
    fake.addr_len = 20;
    auto* o = reinterpret_cast<nd_opt_hdr*>(skb->data);
    // The address begins at offset 4, behind the header and the padding.
    EXPECT_EQ(ndisc_opt_addr_data(o, &fake), skb->data + 4);
    fake.type = 1;
    fake.addr_len = 6;
    // The same 24 bytes are now read for a six-byte address. Header and address would take 8
    // bytes, one unit, but the option claims three, so no address is returned.
    EXPECT_EQ(ndisc_opt_addr_data(o, &fake), nullptr) << "an Ethernet device expects one unit";
    kfree_skb(skb);

    // Ethernet: six bytes, one unit, no padding.
    skb = alloc_skb(64, GFP_KERNEL);
    __ndisc_fill_addr_option(skb, ND_OPT_TARGET_LL_ADDR, dev->dev_addr, 6, 0);
    EXPECT_EQ(bytes(skb->data, skb->data + skb->len), (bytes{2, 1, 2, 0, 0, 0, 0, 0x0a}));
    kfree_skb(skb);
}

// Entries by key and device: multicast keys are computed, the rest
// resolve through the header cache when the device has one.
TEST_F(NdTableTest, EntriesAreConstructedByKeyAndDevice)
{
    in6_addr grp = addr6("ff02::1:ff00:2"), peer = addr6("2001:db8::2");
    // The last argument asks for a reference for the caller, which is why m and u are released
    // further down.
    neighbour* m = __neigh_create(&nd_tbl, &grp, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(m));
    EXPECT_EQ(m->state, NUD_NO_RESOLVE);
    EXPECT_EQ(bytes(m->ha, m->ha + 6), (bytes{0x33, 0x33, 0xff, 0, 0, 2}));
    EXPECT_EQ(m->addr_type, RTN_MULTICAST);
    EXPECT_EQ(m->params, idev->nd_params) << "the device's parameters";
    neighbour* u = __neigh_create(&nd_tbl, &peer, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(u));
    EXPECT_EQ(u->state, NUD_UNSET);
    EXPECT_EQ(u->addr_type, RTN_UNICAST);
    EXPECT_EQ(u->output_fn, neigh_resolve_output) << "unresolved: the resolving output";
    ASSERT_NE(u->family_ops, nullptr);
    EXPECT_NE(u->family_ops->solicit, nullptr);
    neigh_release(m);
    neigh_release(u);

    // A device without IPv6 state gets no entries; one without link
    // headers sends directly.
    WRITE_ONCE(dev->ip6_ptr, nullptr);
    // The peer already has an entry from above, yet creation fails, because the missing IPv6 state
    // is noticed while the new entry is being set up. idev still holds the pointer for putting it
    // back.
    neighbour* none = __neigh_create(&nd_tbl, &peer, dev, true);
    EXPECT_TRUE(IS_ERR(none));
    WRITE_ONCE(dev->ip6_ptr, idev);
    // Clears out the entries built while the device had header_ops, so that the next creation for
    // the same peer is decided by the changed device alone.
    neigh_ifdown(&nd_tbl, dev);
    const header_ops* saved = dev->header_ops;
    dev->header_ops = nullptr;
    neighbour* d = __neigh_create(&nd_tbl, &peer, dev, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    EXPECT_EQ(d->state, NUD_NO_RESOLVE);
    EXPECT_EQ(d->output_fn, neigh_direct_output);
    neigh_release(d);
    // The entry that sends directly has to go before header_ops is restored, or it would stay in
    // the table with an output function that no longer fits the device.
    neigh_ifdown(&nd_tbl, dev);
    dev->header_ops = saved;

    netlink_ext_ack ack{};
    EXPECT_TRUE(ndisc_allow_add(dev, &ack));
    idev->conf.disable_ipv6 = 1;
    EXPECT_FALSE(ndisc_allow_add(dev, &ack));
    ASSERT_NE(ack._msg, nullptr);
    EXPECT_STREQ(ack._msg, "IPv6 is disabled on this device");
    idev->conf.disable_ipv6 = 0;
}

// Notify-peers and a device set to announce itself send unsolicited
// advertisements for every address past DAD; going down empties the
// device's entries.
TEST_F(NdTableTest, DeviceEvents)
{
    add_addr("2001:db8::1");
    add_addr("2001:db8::3", IFA_F_TENTATIVE);
    add_addr("2001:db8::4", IFA_F_TENTATIVE | IFA_F_OPTIMISTIC);
    netdev_notifier_info info{};
    info.dev = dev;
    // Of the three addresses the one that is merely tentative is skipped, while tentative together
    // with optimistic counts as usable. That leaves 2001:db8::1 and 2001:db8::4, announced in the
    // order they were added.
    ndisc_netdev_event(nullptr, NETDEV_NOTIFY_PEERS, &info);
    auto m = analyse(sent());
    ASSERT_EQ(m.size(), 2u);
    for (auto& r : m) {
        EXPECT_EQ(r.dst, "ff02::1");
        EXPECT_EQ(r.s, "0");
        EXPECT_EQ(r.linkaddr, "02:00:00:00:00:0a");
    }
    EXPECT_EQ(m[0].o, "1");
    EXPECT_EQ(m[1].o, "0") << "an optimistic address never overrides";
    ndisc_netdev_event(nullptr, NETDEV_UP, &info);
    EXPECT_TRUE(sent().empty()) << "ndisc_notify is off";
    idev->conf.ndisc_notify = 1;
    idev->conf.forwarding = 1;
    ndisc_netdev_event(nullptr, NETDEV_UP, &info);
    m = analyse(sent());
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].r, "1") << "a forwarding device says it is a router";

    in6_addr peer = addr6("2001:db8::2");
    // Passing false takes no reference for the caller, so there is nothing to release, and n must
    // not be used once the down event has removed the entry.
    neighbour* n = __neigh_create(&nd_tbl, &peer, dev, false);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    ASSERT_NE(entry("2001:db8::2"), nullptr);
    ndisc_netdev_event(nullptr, NETDEV_DOWN, &info);
    EXPECT_EQ(entry("2001:db8::2"), nullptr);
    // The count began at zero in SetUp, so one run in total also shows that the notify-peers and
    // up events did not start a collection.
    EXPECT_EQ(st().fib6_gc_runs, 1);
}

// The deprecated tick-valued settings warn, at most five times, each time
// another process writes them.
TEST_F(NdTableTest, DeprecatedSettingsWarnFiveTimes)
{
    int value = 100;
    ctl_table t{};
    t.procname = "retrans_time";
    t.data = &value;
    t.maxlen = sizeof(int);
    t.mode = 0644;
    t.extra1 = nullptr;
    // The loop renames the running task, and the old name is put back afterwards so that later
    // tests do not run under proc5.
    char saved[sizeof(current->comm)];
    std::memcpy(saved, current->comm, sizeof(saved));
    test_support::console_capture cap;
    for (int i = 0; i < 6; i++) {
        // A new name on each round makes every call look like another process. Six names, proc0 to
        // proc5, against a limit of five give exactly five warnings.
        snprintf(current->comm, sizeof(current->comm), "proc%d", i);
        char buf[8] = "100\n";
        size_t len = 4;
        loff_t pos = 0;
        ndisc_ifinfo_sysctl_change(&t, 0, buf, &len, &pos);
    }
    std::memcpy(current->comm, saved, sizeof(saved));
    EXPECT_EQ(cap.count("is using deprecated sysctl"), 5u) << test_support::console_text;
    EXPECT_TRUE(cap.has("ICMPv6: process `proc0' is using deprecated sysctl (syscall) net.ipv6.neigh.default.retrans_time "
                        "- use net.ipv6.neigh.default.retrans_time_ms instead"))
        << test_support::console_text;
    t.procname = "ucast_solicit";
    size_t len = 4;
    loff_t pos = 0;
    char buf[8] = "1\n";
    EXPECT_EQ(ndisc_ifinfo_sysctl_change(&t, 0, buf, &len, &pos), -1) << "an entry it does not handle";
}

}  // namespace
}  // namespace ndtest

namespace ndtest {
namespace {

// The route code's lookup hands back an entry it made with the caller's
// reference, as it does one it found.
TEST_F(NdTableTest, RouteNeighbourLookupsReturnAReference)
{
    // No entry exists for this address yet, so the first lookup takes the creating path and the
    // second the finding path. Both must add exactly one reference: a count of 3 would mean a
    // leak, and 1 that the caller holds none.
    in6_addr gw = addr6("fe80::9");
    neighbour* n = ip6_neigh_lookup(&gw, dev, nullptr, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(refcount_read(&n->refs), 2u) << "the table's and ours";
    // This drops our reference alone. The table's keeps the entry alive, so comparing the pointer
    // with the second result is meaningful.
    neigh_release(n);
    neighbour* again = ip6_neigh_lookup(&gw, dev, nullptr, nullptr);
    EXPECT_EQ(again, n) << "still in the table";
    EXPECT_EQ(refcount_read(&again->refs), 2u);
    neigh_release(again);
}

// An IPv4 packet routed through an IPv6 gateway waits on the gateway's ND
// entry, which solicits it, and leaves to the advertised address.
TEST_F(NdTableTest, AnIpv4RouteThroughAnIpv6GatewayResolvesInNd)
{
    add_addr("fe80::1");
    rtable* rt = rt_dst_alloc(dev, 0, RTN_UNICAST, true);
    ASSERT_NE(rt, nullptr);
    rt->rt_gw_family = AF_INET6;
    rt->rt_uses_gateway = 1;
    rt->rt_gw6 = addr6("2001:db8::2");
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    // Headroom for the Ethernet header that is pushed in front of the packet on output.
    skb_reserve(skb, 64);
    u8* ip = static_cast<u8*>(skb_put(skb, 28));
    std::memset(ip, 0, 28);
    ip[0] = 0x45, ip[3] = 28, ip[8] = 64, ip[9] = 253;
    ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[17] = 9, ip[19] = 9;
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(0x0800);
    skb->dev = dev;
    // The packet takes over the route's reference here, so the test does not release rt itself.
    skb_dst_set(skb, &rt->dst);
    // The output path expects bottom halves off and an RCU read section, as it would have when
    // called from the stack.
    local_bh_disable();
    rcu_read_lock();
    ip_finish_output2(&init_net, nullptr, skb);
    rcu_read_unlock();
    local_bh_enable();
    auto m = analyse(sent());
    // One frame only: the solicitation (type 135) for the gateway, not for 10.9.0.9. The IPv4
    // packet itself is held back on the entry.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].type, "135");
    EXPECT_EQ(m[0].target, "2001:db8::2");
    neighbour* n = entry("2001:db8::2");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->state, NUD_RESOLVING);
    // The advertisement completes the entry, which releases the waiting packet. Its Ethernet
    // destination is then the gateway's address, while the type field at bytes 12 and 13 stays
    // 0x0800.
    receive(frame("na_sol"));
    std::vector<bytes> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(bytes(out[0].begin(), out[0].begin() + 6), (bytes{2, 0, 0, 0, 0, 0x0b}));
    EXPECT_EQ(out[0][12], 0x08) << "an IPv4 frame";
    EXPECT_EQ(out[0][13], 0x00);
}

}  // namespace
}  // namespace ndtest
