// IPv6 reassembly: scapy's fragments in every order, with duplicates and
// with a checksum-complete sum, overlaps that kill the queue, the RFC 8200
// checks on first fragments, atomic fragments, the parameter problems and
// their pointers, per-interface queues for link-local destinations, ECN,
// the 60-second expiry in virtual time and the thresholds.
#include "reasm_support.h"

namespace reasmtest {
namespace {

// Every order of the three fragments, every fragment sent twice in some of
// them, the sum checked when the fragments carry a complete checksum.
TEST_F(Reasm, ScapyFragmentsInEveryOrderMakeTheDatagram)
{
    const std::vector<bytes> frags = fragments("big");
    ASSERT_EQ(frags.size(), 3u);
    const bytes& whole = frame("big.whole");
    std::vector<int> order = {0, 1, 2};
    int round = 0;
    do {
        for (int dup = -1; dup < 3; dup++) {
            SCOPED_TRACE("order " + std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]) +
                         " duplicate " + std::to_string(dup));
            bool csum = (round++ & 1) != 0;
            sk_buff* out = nullptr;
            for (size_t i = 0; i < order.size(); i++) {
                int idx = order[i];
                bool last = i + 1 == order.size();
                if (idx == dup && !last) {
                    EXPECT_EQ(rcv(frags[idx], nullptr, nullptr, csum), -EINPROGRESS);
                    // The same fragment again lies inside what is held.
                    EXPECT_EQ(rcv(frags[idx], nullptr, nullptr, csum), -EINVAL);
                    continue;
                }
                int r = rcv(frags[idx], nullptr, &out, csum);
                EXPECT_EQ(r, last ? 1 : -EINPROGRESS);
            }
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(packet_bytes(out), whole);
            EXPECT_EQ(IP6CB(out)->nhoff, 6);
            EXPECT_TRUE(IP6CB(out)->flags & IP6SKB_FRAGMENTED);
            EXPECT_EQ(IP6CB(out)->frag_max_size, 1280);
            EXPECT_EQ(skb_transport_offset(out) - skb_network_offset(out), 40);
            if (csum) {
                EXPECT_EQ(out->ip_summed, CHECKSUM_COMPLETE);
                bytes b = packet_bytes(out);
                EXPECT_EQ(csum_fold(out->csum), csum_fold(csum_partial(b.data(), int(b.size()), 0)));
            }
            EXPECT_EQ(queue_count(), 0u);
            EXPECT_TRUE(icmps.empty());
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(Reasm, HeadersInFrontOfTheFragmentHeaderCloseTheGap)
{
    const std::vector<bytes> frags = fragments("hbh");
    ASSERT_EQ(frags.size(), 3u);
    sk_buff* out = nullptr;
    EXPECT_EQ(rcv(frags[2]), -EINPROGRESS);
    EXPECT_EQ(rcv(frags[0]), -EINPROGRESS);
    EXPECT_EQ(rcv(frags[1], nullptr, &out), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(packet_bytes(out), frame("hbh.whole"));
    EXPECT_EQ(IP6CB(out)->nhoff, 40);  // the hop-by-hop header's next-header byte
    EXPECT_EQ(skb_transport_offset(out) - skb_network_offset(out), 48);
}

TEST_F(Reasm, RepeatAfterCompletionIsNotDeliveredTwice)
{
    const std::vector<bytes> frags = fragments("big");
    for (const bytes& f : frags)
        rcv(f);
    ASSERT_EQ(delivered.size(), 1u);
    // The finished queue is gone: a repeat starts a new one that never
    // completes, and its expiry sends nothing without the first fragment.
    EXPECT_EQ(rcv(frags[1]), -EINPROGRESS);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(Reasm, OverlapKillsTheQueue)
{
    const std::vector<bytes> frags = fragments("overlap");
    EXPECT_EQ(rcv(frags[0]), -EINPROGRESS);
    EXPECT_EQ(rcv(frags[1]), -EINVAL);
    EXPECT_EQ(queue_count(), 0u);
    EXPECT_EQ(fqdir_frag_mem(dir), 0);
    // What follows starts afresh and cannot complete.
    EXPECT_EQ(rcv(frags[2]), -EINPROGRESS);
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(icmps.empty());
}

TEST_F(Reasm, AtomicFragmentIsNeverQueued)
{
    const bytes& b = frame("atomic.0");
    sk_buff* out = nullptr;
    ASSERT_EQ(rcv(b, nullptr, &out), 1);
    EXPECT_EQ(queue_count(), 0u);
    EXPECT_EQ(IP6CB(out)->nhoff, 40);
    EXPECT_EQ(IP6CB(out)->frag_max_size, b.size());
    EXPECT_TRUE(IP6CB(out)->flags & IP6SKB_FRAGMENTED);
    EXPECT_EQ(skb_transport_offset(out) - skb_network_offset(out), 48);
    // The packet is as it came.
    EXPECT_EQ(packet_bytes(out), b);
    // Marked fragmented, the same packet is refused with a pointer at the
    // fragment header.
    sk_buff* again = to_skb(b, lo);
    IP6CB(again)->flags |= IP6SKB_FRAGMENTED;
    local_bh_disable();
    EXPECT_EQ(ipv6_frag_rcv(again), -1);
    local_bh_enable();
    ASSERT_EQ(icmps.size(), 1u);
    EXPECT_EQ(icmps[0].type, ICMPV6_PARAMPROB);
    EXPECT_EQ(icmps[0].code, ICMPV6_HDR_FIELD);
    EXPECT_EQ(icmps[0].info, 40u);
}

TEST_F(Reasm, ParameterProblems)
{
    struct Case {
        const char* name;
        const char* frame;
        u8 code;
        u32 pointer;
    };
    const Case cases[] = {
        {"end past 65535", "toobig.0", ICMPV6_HDR_FIELD, 42},
        {"non-final fragment of 1001 bytes", "odd.0", ICMPV6_HDR_FIELD, 4},
        {"first fragment without the whole TCP header", "tcp_tiny.0", ICMPV6_HDR_INCOMP, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        icmps.clear();
        EXPECT_EQ(rcv(frame(c.frame)), -1);
        ASSERT_EQ(icmps.size(), 1u);
        EXPECT_EQ(icmps[0].type, ICMPV6_PARAMPROB);
        EXPECT_EQ(icmps[0].code, c.code);
        EXPECT_EQ(icmps[0].info, c.pointer);
        // The error quotes the offending packet.
        EXPECT_TRUE(std::equal(icmps[0].quoted.begin(), icmps[0].quoted.end(), frame(c.frame).begin()));
    }
    // With the whole TCP header the first fragment is queued.
    icmps.clear();
    EXPECT_EQ(rcv(frame("tcp_full.0")), -EINPROGRESS);
    EXPECT_TRUE(icmps.empty());
    // A jumbo payload length (0) is refused.
    bytes jumbo = frame("big.0");
    jumbo[4] = jumbo[5] = 0;
    EXPECT_EQ(rcv(jumbo), -1);
    ASSERT_EQ(icmps.size(), 1u);
    EXPECT_EQ(icmps[0].code, ICMPV6_HDR_FIELD);
    EXPECT_EQ(icmps[0].info, 40u);
}

TEST_F(Reasm, LinkLocalDestinationsQueuePerInterface)
{
    test_nic::options o;
    o.name = "rsm%d";
    net_device* nic = test_nic::alloc(o);
    ASSERT_NE(nic, nullptr);
    rtnl_lock();
    ASSERT_EQ(register_netdevice(nic), 0);
    rtnl_unlock();
    struct Case {
        const char* name;
        bool per_interface;
    };
    for (const Case& c : {Case{"ll", true}, Case{"big", false}}) {
        SCOPED_TRACE(c.name);
        const std::vector<bytes> frags = fragments(c.name);
        delivered.clear();
        EXPECT_EQ(rcv(frags[0], lo), -EINPROGRESS);
        EXPECT_EQ(rcv(frags[1], nic), -EINPROGRESS);
        EXPECT_EQ(queue_count(), c.per_interface ? 2u : 1u);
        sk_buff* out = nullptr;
        EXPECT_EQ(rcv(frags[2], nic, &out), c.per_interface ? -EINPROGRESS : 1);
        if (!c.per_interface) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->dev, nic);  // the last fragment's device
            EXPECT_EQ(packet_bytes(out), frame("big.whole"));
        }
        drain();
    }
    rtnl_lock();
    unregister_netdevice_queue(nic, nullptr);
    rtnl_unlock();
}

TEST_F(Reasm, EcnOfTheFragments)
{
    const std::vector<bytes> notect = fragments("ce_notect");
    EXPECT_EQ(rcv(notect[0]), -EINPROGRESS);
    // CE together with Not-ECT is not joined.
    EXPECT_EQ(rcv(notect[1]), -1);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(queue_count(), 0u);
    const std::vector<bytes> ect = fragments("ce_ect");
    sk_buff* out = nullptr;
    EXPECT_EQ(rcv(ect[1]), -EINPROGRESS);
    EXPECT_EQ(rcv(ect[0], nullptr, &out), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(packet_bytes(out), frame("ce_ect.whole"));
}

TEST_F(Reasm, SixtySecondExpiryReportsOnlyWithTheFirstFragment)
{
    EXPECT_EQ(dir->timeout, 60 * HZ);
    const std::vector<bytes> frags = fragments("big");
    EXPECT_EQ(rcv(frags[0]), -EINPROGRESS);
    EXPECT_EQ(rcv(frags[2]), -EINPROGRESS);
    unsigned long start = jiffies;
    // Short sleeps: a long one may itself end late on the timer wheel.
    while (long(jiffies - start) < long(59 * HZ))
        msleep(200);
    EXPECT_EQ(queue_count(), 1u);
    EXPECT_TRUE(icmps.empty());
    // The timer wheel may fire a long timer a little late, never early.
    for (int i = 0; i < 20 && queue_count(); i++)
        msleep(1000);
    EXPECT_GE(long(jiffies - start), 60L * HZ);
    EXPECT_EQ(queue_count(), 0u);
    EXPECT_EQ(fqdir_frag_mem(dir), 0);
    ASSERT_EQ(icmps.size(), 1u);
    EXPECT_EQ(icmps[0].type, ICMPV6_TIME_EXCEED);
    EXPECT_EQ(icmps[0].code, ICMPV6_EXC_FRAGTIME);
    // The quoted header is the first fragment's.
    EXPECT_TRUE(std::equal(icmps[0].quoted.begin(), icmps[0].quoted.end(), frags[0].begin()));
    icmps.clear();
    // Without the first fragment the queue expires silently.
    EXPECT_EQ(rcv(frags[1]), -EINPROGRESS);
    msleep(70000);
    EXPECT_EQ(queue_count(), 0u);
    EXPECT_TRUE(icmps.empty());
}

ctl_table* frag_sysctl(const char* name)
{
    const ctl_table* t = init_net.ipv6.sysctl_frags_hdr->ctl_table_arg;
    for (int i = 0; i < 3; i++)
        if (std::strcmp(t[i].procname, name) == 0)
            return const_cast<ctl_table*>(&t[i]);
    return nullptr;
}

int write_sysctl(const char* name, const char* text)
{
    ctl_table* t = frag_sysctl(name);
    EXPECT_NE(t, nullptr) << name;
    if (!t)
        return -ENOENT;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%s", text);
    size_t len = std::strlen(buf);
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

TEST_F(Reasm, SysctlsAndThresholds)
{
    EXPECT_EQ(dir->mem_high, 4194304);
    EXPECT_EQ(dir->mem_low, 3145728);
    struct Case {
        const char* name;
        const char* value;
        bool ok;
    };
    const Case cases[] = {
        {"ip6frag_high_thresh", "3000000", false},  // below the low threshold
        {"ip6frag_low_thresh", "5000000", false},   // above the high threshold
        {"ip6frag_high_thresh", "3145728", true},
        {"ip6frag_low_thresh", "1000", true},
        {"ip6frag_time", "30", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        long high = dir->mem_high, low = dir->mem_low;
        int r = write_sysctl(c.name, c.value);
        if (c.ok) {
            EXPECT_EQ(r, 0);
        } else {
            EXPECT_EQ(r, -EINVAL);
            EXPECT_EQ(dir->mem_high, high);
            EXPECT_EQ(dir->mem_low, low);
        }
    }
    EXPECT_EQ(dir->timeout, 30 * HZ);
    // Both thresholds at 0: every fragment is lost, no queue is made.
    EXPECT_EQ(write_sysctl("ip6frag_low_thresh", "0"), 0);
    EXPECT_EQ(write_sysctl("ip6frag_high_thresh", "0"), 0);
    for (const bytes& f : fragments("big"))
        EXPECT_EQ(rcv(f), -1);
    EXPECT_EQ(queue_count(), 0u);
    EXPECT_TRUE(delivered.empty());
    // The first fragment's memory fills a small limit: later datagrams are
    // refused until the queue expires.
    dir->mem_high = 2000;
    const std::vector<bytes> frags = fragments("big");
    EXPECT_EQ(rcv(frags[0]), -EINPROGRESS);
    EXPECT_GT(fqdir_frag_mem(dir), 2000);
    EXPECT_EQ(rcv(fragments("hbh")[0]), -1);
}

TEST_F(Reasm, ProtocolRecord)
{
    const inet6_protocol* p = inet6_protos[NEXTHDR_FRAGMENT];
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->handler, ipv6_frag_rcv);
    EXPECT_EQ(p->err_handler, nullptr);
    EXPECT_EQ(p->flags, INET6_PROTO_NOPOLICY);
}

}  // namespace
}  // namespace reasmtest
