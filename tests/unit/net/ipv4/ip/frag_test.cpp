// Output fragmentation: the slow path's sizes, offsets and flags, a
// fragment of a fragment, reassembled packets under their largest fragment,
// the MTU floor and the DF rule.
#include <orvek/errno.h>
#include <orvek/net.h>
#include <orvek/sock.h>

#include "ip_support.h"
#include "support/ct_tracker.h"

namespace iptest {
namespace {

std::vector<bytes>* collected;

int collect(struct net*, struct sock*, sk_buff* skb)
{
    collected->push_back(skb_bytes(skb));
    consume_skb(skb);
    return 0;
}

// The true size of each packet sent.
std::vector<unsigned> sent_truesizes;
int collect_truesize(struct net*, struct sock*, sk_buff* skb)
{
    sent_truesizes.push_back(skb->truesize);
    consume_skb(skb);
    return 0;
}

class IpFragTest : public IpTest {
protected:
    std::vector<bytes> out;
    void SetUp() override
    {
        IpTest::SetUp();
        collected = &out;
    }
    void TearDown() override
    {
        rts().fwd_metrics.metrics[RTAX_MTU - 1] = 0;
        IpTest::TearDown();
    }
    sk_buff* routed(const char* name, unsigned route_mtu)
    {
        rts().fwd_metrics.metrics[RTAX_MTU - 1] = route_mtu;
        sk_buff* skb = rx_skb(frame(name), b.dev);
        skb->transport_header = u16(skb->network_header + 20);
        skb_dst_set_noref(skb, &rts().fwd.dst);
        std::memset(IPCB(skb), 0, sizeof(ip4_skb_cb));
        return skb;
    }
    // The packet as a chain of buffers, as reassembly or corking leaves
    // it: the first sizes[0] bytes (the header included), then one chained
    // buffer per further size; routed out of wire B.
    static sk_buff* chained(const bytes& whole, const std::vector<unsigned>& sizes)
    {
        auto piece = [](const u8* data, unsigned n) {
            sk_buff* p = alloc_skb(n + 128, GFP_KERNEL);
            skb_reserve(p, 128);
            std::memcpy(skb_put(p, n), data, n);
            return p;
        };
        sk_buff* head = piece(whole.data(), sizes[0]);
        skb_reset_network_header(head);
        head->transport_header = u16(head->network_header + 20);
        sk_buff** link = &skb_shinfo(head)->frag_list;
        unsigned at = sizes[0];
        for (size_t i = 1; i < sizes.size(); i++) {
            sk_buff* p = piece(whole.data() + at, sizes[i]);
            *link = p;
            link = &p->next;
            at += sizes[i];
            head->len += sizes[i];
            head->data_len += sizes[i];
            head->truesize += p->truesize;
        }
        skb_dst_set_noref(head, &rts().fwd.dst);
        std::memset(IPCB(head), 0, sizeof(ip4_skb_cb));
        return head;
    }
    std::vector<bytes> framed()
    {
        std::vector<bytes> f;
        for (auto& p : out) {
            bytes e(14, 0);
            e[12] = 0x08;
            e.insert(e.end(), p.begin(), p.end());
            f.push_back(e);
        }
        return f;
    }
};

TEST_F(IpFragTest, SlowPathSizesOffsetsAndFlags)
{
    const struct {
        const char* name;
        const char* frame;
        bool first_mf;  // the packet's own MF bit
    } cases[] = {
        {"a whole datagram", "dgram1500", false},
        {"a first fragment keeps MF on every piece", "frag_mf", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        EXPECT_EQ(ip_do_fragment(&init_net, nullptr, routed(c.frame, 576), collect), 0);
        ASSERT_EQ(out.size(), 3u);
        const unsigned sizes[] = {552, 552, 376}, offsets[] = {0, 69 * 8, 138 * 8};
        bytes whole;
        for (size_t i = 0; i < 3; i++) {
            ipv4_view v = view(out[i]);
            EXPECT_EQ(v.payload.size(), sizes[i]) << i;
            EXPECT_EQ(v.offset, offsets[i]) << i;
            EXPECT_EQ(v.mf, i < 2 || c.first_mf) << i;
            EXPECT_FALSE(v.df);
            EXPECT_TRUE(v.csum_ok);
            EXPECT_EQ(v.id, view(frame(c.frame)).id);
            whole.insert(whole.end(), v.payload.begin(), v.payload.end());
        }
        EXPECT_EQ(whole, view(frame(c.frame)).payload);
        EXPECT_EQ(analyse(framed()), (std::vector<std::string>{"ok", "ok", "ok"}));
    }
}

TEST_F(IpFragTest, EveryFragmentHoldsItsOwnConnectionReference)
{
    // The tracked packet's three fragments each take a reference on its
    // entry and drop it when freed: afterwards only the tracker's is left.
    test_support::ct_tracker ct;
    sk_buff* skb = routed("dgram1500", 576);
    skb->ct_ref = ct.packet_ref();
    out.clear();
    EXPECT_EQ(ip_do_fragment(&init_net, nullptr, skb, collect), 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(ct.refs(), 1u);
    EXPECT_EQ(ct.destroyed, 0);
}

TEST_F(IpFragTest, AReassembledPacketKeepsDfAndItsLargestFragment)
{
    sk_buff* skb = routed("dgram1500", 1500);
    IPCB(skb)->cb_flags = IP4CB_FRAG_PMTU;
    IPCB(skb)->max_frag_len = 500;
    EXPECT_EQ(ip_do_fragment(&init_net, nullptr, skb, collect), 0);
    ASSERT_EQ(out.size(), 4u);  // 480 + 480 + 480 + 40 payload bytes
    for (auto& f : out) {
        EXPECT_LE(f.size(), 500u);
        EXPECT_TRUE(view(f).df);
    }
    EXPECT_EQ(analyse(framed()), (std::vector<std::string>(4, "ok")));
}

// The same for a reassembled datagram still in its fragments' buffers,
// which leave in place: every piece keeps DF.
TEST_F(IpFragTest, AReassembledChainKeepsDfInPlace)
{
    const bytes& whole = frame("dgram1500");
    sk_buff* skb = chained(whole, {500, 480, 480, 40});
    IPCB(skb)->cb_flags = IP4CB_FRAG_PMTU;
    IPCB(skb)->max_frag_len = 500;
    EXPECT_EQ(ip_do_fragment(&init_net, nullptr, skb, collect), 0);
    ASSERT_EQ(out.size(), 4u);
    bytes payload;
    for (size_t i = 0; i < out.size(); i++) {
        ipv4_view v = view(out[i]);
        EXPECT_TRUE(v.df) << i;
        EXPECT_EQ(v.mf, i + 1 < out.size()) << i;
        EXPECT_EQ(v.offset, 480 * i) << i;
        EXPECT_TRUE(v.csum_ok) << i;
        payload.insert(payload.end(), v.payload.begin(), v.payload.end());
    }
    EXPECT_EQ(payload, view(whole).payload);
    EXPECT_EQ(analyse(framed()), (std::vector<std::string>(4, "ok")));
}

// Sent in place, the head is charged only for itself: its members leave
// their true sizes with it whether or not a socket owns the packet.
TEST_F(IpFragTest, AChainSentInPlaceChargesEachPieceItsOwnSize)
{
    const bytes& whole = frame("dgram1500");
    sk_buff* skb = chained(whole, {500, 480, 480, 40});
    unsigned own = skb->truesize;
    std::vector<unsigned> members;
    for (sk_buff* f = skb_shinfo(skb)->frag_list; f; f = f->next) {
        members.push_back(f->truesize);
        own -= f->truesize;
    }
    sent_truesizes.clear();
    EXPECT_EQ(ip_do_fragment(&init_net, nullptr, skb, collect_truesize), 0);
    ASSERT_EQ(sent_truesizes.size(), 4u);
    EXPECT_EQ(sent_truesizes[0], own);
    for (size_t i = 0; i < members.size(); i++)
        EXPECT_EQ(sent_truesizes[i + 1], members[i]) << i;
}

TEST_F(IpFragTest, AnMtuBelowHeaderPlusEightFails)
{
    EXPECT_EQ(ip_do_fragment(&init_net, nullptr, routed("dgram1500", 27), collect), -EMSGSIZE);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(st().drops, std::vector<int>{SKB_DROP_REASON_NOT_SPECIFIED});
}

TEST_F(IpFragTest, DfRule)
{
    // DF without ignore-DF: fragmentation needed with the MTU.
    sk_buff* skb = routed("fwd_df1400", 1280);
    EXPECT_EQ(ip_fragment(&init_net, nullptr, skb, 1280, collect), -EMSGSIZE);
    EXPECT_TRUE(out.empty());
    auto errs = icmp();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].type, ICMP_DEST_UNREACH);
    EXPECT_EQ(errs[0].code, ICMP_FRAG_NEEDED);
    EXPECT_EQ(errs[0].info_host, 1280u);

    // DF with ignore-DF: fragmented (the pieces keep DF).
    skb = routed("fwd_df1400", 1280);
    skb->ignore_df = 1;
    EXPECT_EQ(ip_fragment(&init_net, nullptr, skb, 1280, collect), 0);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(icmp().empty());
}

// A chained datagram of a socket whose middle buffer (1001 bytes) is not a
// multiple of 8 cannot be sent in place: the buffers before it are given
// back to the datagram, which is copied into fragments instead.
TEST_F(IpFragTest, AChainThatCannotBeSentInPlaceIsCopied)
{
    socket* sock = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 17, &sock), 0);
    struct sock* sk = sock->sk;
    const bytes& whole = frame("dgram1500");
    // 20 + 368 bytes, then 1001 and 111 bytes: 1500 in all.
    sk_buff* head = chained(whole, {388, 1001, 111});
    skb_set_owner_w(head, sk);
    unsigned charged = head->truesize;
    EXPECT_EQ(sk_wmem_alloc_get(sk), int(charged));

    EXPECT_EQ(ip_do_fragment(&init_net, sk, head, collect), 0);
    // Sent in place it would leave as three pieces; copied at MTU 1500 it is
    // one fragment of 1500 bytes.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(view(out[0]).tot_len, 1500u);
    bytes payload;
    for (auto& f : out) {
        ipv4_view v = view(f);
        EXPECT_TRUE(v.csum_ok);
        payload.insert(payload.end(), v.payload.begin(), v.payload.end());
    }
    EXPECT_EQ(payload, view(whole).payload);
    EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
    sock_release(sock);
}

TEST_F(IpFragTest, TheOutputMtuRules)
{
    const struct {
        const char* name;
        unsigned metric, pmtu;
        bool pmtu_live, locked_flag, lock_metric, gateway, forwarded;
        unsigned want;
    } cases[] = {
        {"the device's MTU", 0, 0, false, false, false, false, false, 1500},
        {"the route's MTU metric", 1400, 0, false, false, false, false, false, 1400},
        {"a learned path MTU before the metric", 1400, 1300, true, false, false, false, false, 1300},
        {"an expired path MTU is ignored", 1400, 1300, false, false, false, false, false, 1400},
        {"forwarding ignores the learned path MTU", 1400, 1300, true, false, false, false, true, 1400},
        {"unless the MTU is locked", 1400, 1300, true, true, false, false, true, 1300},
        {"a locked MTU through a gateway is 576", 0, 0, false, true, false, true, false, 576},
        {"locked by the lock metric", 0, 0, false, false, true, true, false, 576},
        {"an unlocked route through a gateway", 0, 0, false, false, false, true, false, 1500},
    };
    rtable& rt = rts().fwd;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sk_buff* skb = routed("dgram1500", c.metric);
        rts().fwd_metrics.metrics[RTAX_LOCK - 1] = c.lock_metric ? 1u << RTAX_MTU : 0;
        rt.rt_pmtu = c.pmtu;
        rt.dst.expiry = c.pmtu_live ? jiffies + 100 * HZ : jiffies - 1;
        rt.rt_mtu_locked = c.locked_flag;
        rt.rt_uses_gateway = c.gateway;
        if (c.forwarded)
            IPCB(skb)->cb_flags |= IP4CB_FORWARDED;
        EXPECT_EQ(ip_skb_dst_mtu(nullptr, skb), c.want);
        kfree_skb(skb);
    }
    rts().fwd_metrics.metrics[RTAX_LOCK - 1] = 0;
    rt.rt_pmtu = 0;
    rt.dst.expiry = 0;
    rt.rt_mtu_locked = 0;
    rt.rt_uses_gateway = 0;
    st().drops.clear();
}

}  // namespace
}  // namespace iptest
