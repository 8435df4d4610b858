// Trace filling: pre-allocated trace options built by scapy, filled as a
// transit node on test NICs (one hop, then a second one), and read back by
// the protocol analyser: the ids, the namespace data, the queue depth, the
// time stamp and the opaque snapshot; the fields that are unavailable; an
// exactly fitting node; and the overflow flag, after which nothing is
// written.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/ioam6.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "ioam6_client.h"
#include "support/tshark.h"
#include "test_nic.h"

using namespace orvek;

namespace {

using ioam6test::bytes;

struct trace_frame {
    bytes pkt;
    size_t trace_off = 0;
};

const std::map<std::string, trace_frame>& frames()
{
    static const std::map<std::string, trace_frame> m = [] {
        std::map<std::string, trace_frame> out;
        std::ifstream in(ORVEK_IOAM6_FRAMES);
        std::string name, hex;
        size_t off;
        while (in >> name >> hex >> off) {
            trace_frame f;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                f.pkt.push_back(u8(std::stoi(hex.substr(i, 2), nullptr, 16)));
            f.trace_off = off;
            out[name] = f;
        }
        return out;
    }();
    return m;
}

// Two test NICs with IPv6 state, made once: traffic comes in on the first
// and is routed out of the second.
net_device* make_nic(const char* name, u32 id, u32 id_wide)
{
    test_nic::options o;
    o.name = name;
    o.data = true;
    net_device* dev = test_nic::alloc(o);
    EXPECT_NE(dev, nullptr);
    rtnl_lock();
    EXPECT_EQ(register_netdevice(dev), 0);
    EXPECT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    test_nic::set_carrier(dev, true);
    // The device's IPv6 state: only its ids are read.
    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev) {
        static inet6_dev store[2];
        static int used = 0;
        idev = &store[used++];
        idev->dev = dev;
        refcount_set(&idev->refcnt, 1);
        WRITE_ONCE(dev->ip6_ptr, idev);
    }
    idev->conf.ioam6_id = id;
    idev->conf.ioam6_id_wide = id_wide;
    return dev;
}

class Ioam6Trace : public ioam6test::Ioam6Genl {
protected:
    static net_device* in_dev;
    static net_device* out_dev;
    u32 saved_id = 0;
    u64 saved_id_wide = 0;
    dst_entry route{};
    Qdisc* qdisc = nullptr;
    u32 saved_backlog = 0;

    void SetUp() override
    {
        Ioam6Genl::SetUp();
        if (!in_dev) {
            // Only the low 16 bits of the short ids are carried.
            in_dev = make_nic("iin%d", 0x77771111, 0xaaaa0001);
            out_dev = make_nic("iout%d", 0x2222, 0xbbbb0002);
        }
        ASSERT_NE(in_dev, nullptr);
        ASSERT_NE(out_dev, nullptr);
        saved_id = init_net.ipv6.sysctl_ioam6_id;
        saved_id_wide = init_net.ipv6.sysctl_ioam6_id_wide;
        init_net.ipv6.sysctl_ioam6_id = 0x123456;
        init_net.ipv6.sysctl_ioam6_id_wide = 0x00aabbccddeeff11ull;
        // 1234 bytes queued at the egress queue's discipline.
        qdisc = rcu_dereference(netdev_get_tx_queue(out_dev, 0)->qdisc);
        ASSERT_NE(qdisc, nullptr);
        saved_backlog = qdisc->qstats.backlog;
        qdisc->qstats.backlog += 1234 - qdisc_backlog(qdisc);
    }
    void TearDown() override
    {
        qdisc->qstats.backlog = saved_backlog;
        init_net.ipv6.sysctl_ioam6_id = saved_id;
        init_net.ipv6.sysctl_ioam6_id_wide = saved_id_wide;
        Ioam6Genl::TearDown();
    }

    // The packet as received on dev (null: none) and routed out of via.
    sk_buff* packet(const trace_frame& f, net_device* dev, net_device* via)
    {
        sk_buff* skb = alloc_skb(unsigned(f.pkt.size()) + 64, GFP_KERNEL);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(f.pkt.size())), f.pkt.data(), f.pkt.size());
        skb_reset_network_header(skb);
        skb->protocol = cpu_to_be16(0x86DD);
        skb->dev = dev;
        route = {};
        route.device = via;
        skb_dst_set_noref(skb, &route);
        return skb;
    }
    void fill(sk_buff* skb, const trace_frame& f, bool is_input)
    {
        auto* trace = reinterpret_cast<ioam6_trace_hdr*>(skb->data + f.trace_off);
        rcu_read_lock();
        struct ioam6_namespace* ns = ::orvek::ioam6_namespace(&init_net, trace->namespace_id);
        ASSERT_NE(ns, nullptr);
        ioam6_fill_trace_data(skb, ns, trace, is_input);
        rcu_read_unlock();
    }
    static bytes contents(sk_buff* skb) { return bytes(skb->data, skb->data + skb->len); }
    static void release(sk_buff* skb)
    {
        skb->dst_ref = 0;
        kfree_skb(skb);
    }
};

net_device* Ioam6Trace::in_dev = nullptr;
net_device* Ioam6Trace::out_dev = nullptr;

const std::vector<std::string> trace_fields = {
    "ns", "nodelen", "remlen", "flag.o", "node.hlim", "node.id", "node.iif", "node.eif", "node.tss", "node.tsf",
    "node.trdelay", "node.nsdata", "node.qdepth", "node.csum", "node.id_wide", "node.iif_wide", "node.eif_wide",
    "node.nsdata_wide", "node.bufoccup", "node.undefined", "node.oss.len", "node.oss.scid", "node.oss.data",
};

// The analyser's reading of the packet's trace, by field name.
std::map<std::string, std::string> read_trace(const bytes& pkt)
{
    std::vector<std::string> fields;
    for (const auto& f : trace_fields)
        fields.push_back("ipv6.opt.ioam.trace." + f);
    auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, {pkt}, {}, fields, {}, true);
    std::map<std::string, std::string> out;
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() == 1)
        for (size_t i = 0; i < trace_fields.size(); i++)
            out[trace_fields[i]] = rows[0][i];
    return out;
}

TEST(Ioam6NodeLen, CountsEachBitsUnits)
{
    EXPECT_EQ(ioam6_trace_compute_nodelen(0), 0);
    EXPECT_EQ(ioam6_trace_compute_nodelen(0x80000000u), 1);   // bit 0
    EXPECT_EQ(ioam6_trace_compute_nodelen(0x00800000u), 2);   // bit 8
    EXPECT_EQ(ioam6_trace_compute_nodelen(0x00e00000u), 6);   // bits 8-10
    EXPECT_EQ(ioam6_trace_compute_nodelen(0xfff00000u), 15);  // bits 0-11
    // The snapshot (bit 22) and the reserved bit 23 are not node data.
    EXPECT_EQ(ioam6_trace_compute_nodelen(0x00000300u), 0);
    EXPECT_EQ(ioam6_trace_compute_nodelen(0x000ffc00u), 10);  // bits 12-21
    EXPECT_EQ(ioam6_trace_compute_nodelen(0xffffffffu), 25);
}

TEST_F(Ioam6Trace, TwoTransitNodesWithSchema)
{
    ASSERT_EQ(addns(7, 0xdeadbeef, 0x0102030405060708ull), 0);
    ASSERT_EQ(addsc(0x00abcdef, {'h', 'e', 'l', 'l', 'o'}), 0);
    ASSERT_EQ(set_schema(7, 0x00abcdef), 0);

    const trace_frame& f = frames().at("full");
    sk_buff* skb = packet(f, in_dev, out_dev);
    // Received at 1700000000.123456789 (real time).
    skb->tstamp = 1700000000ll * 1000000000ll + 123456789;
    skb->mono_tstamp = 0;
    fill(skb, f, true);
    // The next hop: hop limit 10 on arrival, another node id.
    ipv6_hdr(skb)->hop_limit = 10;
    init_net.ipv6.sysctl_ioam6_id = 0x654321;
    fill(skb, f, true);
    auto t = read_trace(contents(skb));
    release(skb);

    EXPECT_EQ(t["ns"], "7");
    EXPECT_EQ(t["nodelen"], "15");
    // 40 units less two nodes of 15 and a snapshot of 3 (header and 8 bytes).
    EXPECT_EQ(t["remlen"], "4");
    EXPECT_EQ(t["flag.o"], "0");
    // The newest node first; the hop limit is in the short and wide ids.
    EXPECT_EQ(t["node.hlim"], "9,9,63,63");
    EXPECT_EQ(t["node.id"], "0x654321,0x123456");
    EXPECT_EQ(t["node.iif"], "0x1111,0x1111");
    EXPECT_EQ(t["node.eif"], "0x2222,0x2222");
    EXPECT_EQ(t["node.tss"], "0x6553f100,0x6553f100");
    EXPECT_EQ(t["node.tsf"], "0x0001e240,0x0001e240");
    EXPECT_EQ(t["node.trdelay"], "0xffffffff,0xffffffff");
    EXPECT_EQ(t["node.nsdata"], "0xdeadbeef,0xdeadbeef");
    EXPECT_EQ(t["node.qdepth"], "0x000004d2,0x000004d2");
    EXPECT_EQ(t["node.csum"], "0xffffffff,0xffffffff");
    EXPECT_EQ(t["node.id_wide"], "0x00aabbccddeeff11,0x00aabbccddeeff11");
    EXPECT_EQ(t["node.iif_wide"], "0xaaaa0001,0xaaaa0001");
    EXPECT_EQ(t["node.eif_wide"], "0xbbbb0002,0xbbbb0002");
    EXPECT_EQ(t["node.nsdata_wide"], "0x0102030405060708,0x0102030405060708");
    EXPECT_EQ(t["node.bufoccup"], "0xffffffff,0xffffffff");
    EXPECT_EQ(t["node.oss.len"], "2,2");
    EXPECT_EQ(t["node.oss.scid"], "0xabcdef,0xabcdef");
    EXPECT_EQ(t["node.oss.data"], "68656c6c6f000000,68656c6c6f000000");
}

TEST_F(Ioam6Trace, UnavailableFieldsReadAllOnes)
{
    // No data, no schema; sent by this host (no receiving device, not
    // input) over loopback.
    ASSERT_EQ(addns(8), 0);
    const trace_frame& f = frames().at("plain");
    sk_buff* skb = packet(f, nullptr, init_net.loopback_dev);
    fill(skb, f, false);
    auto t = read_trace(contents(skb));
    release(skb);

    EXPECT_EQ(t["ns"], "8");
    EXPECT_EQ(t["remlen"], "11");  // 20 less 8 units and the empty snapshot
    EXPECT_EQ(t["node.hlim"], "64");
    EXPECT_EQ(t["node.id"], "0x123456");
    EXPECT_EQ(t["node.iif"], "0xffff");
    EXPECT_EQ(t["node.eif"], "0xffff");
    EXPECT_EQ(t["node.tss"], "0xffffffff");
    EXPECT_EQ(t["node.tsf"], "0xffffffff");
    EXPECT_EQ(t["node.nsdata"], "0xffffffff");
    EXPECT_EQ(t["node.qdepth"], "0xffffffff");
    EXPECT_EQ(t["node.nsdata_wide"], "0xffffffffffffffff");
    EXPECT_EQ(t["node.oss.len"], "0");
    EXPECT_EQ(t["node.oss.scid"], "0xffffff");
}

TEST_F(Ioam6Trace, TimeOfDayWithoutAReceiveStamp)
{
    ASSERT_EQ(addns(8), 0);
    const trace_frame& f = frames().at("plain");
    sk_buff* skb = packet(f, in_dev, out_dev);
    timespec64 before;
    ktime_get_real_ts64(&before);
    fill(skb, f, true);
    timespec64 after;
    ktime_get_real_ts64(&after);
    auto t = read_trace(contents(skb));
    release(skb);
    u64 secs = std::stoull(t["node.tss"], nullptr, 16);
    EXPECT_GE(secs, u64(before.tv_sec));
    EXPECT_LE(secs, u64(after.tv_sec));
    EXPECT_LT(std::stoull(t["node.tsf"], nullptr, 16), 1000000u);
    EXPECT_EQ(t["node.iif"], "0x1111");
    EXPECT_EQ(t["node.eif"], "0x2222");
    EXPECT_EQ(t["node.qdepth"], "0x000004d2");
}

TEST_F(Ioam6Trace, ExactFitLeavesNoRoom)
{
    ASSERT_EQ(addns(7), 0);
    const trace_frame& f = frames().at("undef");
    sk_buff* skb = packet(f, in_dev, out_dev);
    fill(skb, f, true);
    bytes after_one = contents(skb);
    auto t = read_trace(after_one);
    // A second node finds no room: the overflow flag, nothing else.
    fill(skb, f, true);
    bytes after_two = contents(skb);
    auto t2 = read_trace(after_two);
    release(skb);

    EXPECT_EQ(t["remlen"], "0");
    EXPECT_EQ(t["flag.o"], "0");
    EXPECT_EQ(t["node.hlim"], "63");
    // The ten undefined bits: all ones each.
    bytes ones(40, 0xff);
    EXPECT_EQ(bytes(after_one.begin() + long(f.trace_off) + 12, after_one.begin() + long(f.trace_off) + 52), ones);
    EXPECT_EQ(t2["flag.o"], "1");
    after_one[f.trace_off + 2] |= 0x04;
    EXPECT_EQ(after_two, after_one);
}

TEST_F(Ioam6Trace, OverflowWritesNothing)
{
    ASSERT_EQ(addns(7), 0);
    const trace_frame& f = frames().at("tight");
    sk_buff* skb = packet(f, in_dev, out_dev);
    fill(skb, f, true);
    bytes once = contents(skb);
    fill(skb, f, true);
    bytes twice = contents(skb);
    auto t = read_trace(twice);
    release(skb);

    bytes want = f.pkt;
    want[f.trace_off + 2] |= 0x04;
    EXPECT_EQ(once, want);
    EXPECT_EQ(twice, want);
    EXPECT_EQ(t["flag.o"], "1");
    EXPECT_EQ(t["remlen"], "1");
}

}  // namespace
