// Segments parked on the backlog of an owned socket: merging into the
// tail (and every rule that forbids it), the byte limit, which merging
// ignores, and the checksum check made before parking.
#include <orvek/slab.h>
#include <orvek/xfrm.h>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

// Offers hand-built segments straight to tcp_add_backlog() on a bare, zeroed tcp_sock and reads
// the result off the backlog list, its byte count and the control blocks. make() fills a buffer
// the way the receive path would leave it, and add() passes it on and settles who frees it. No
// code here drains the backlog, so what one call parks is the tail that the next call may merge
// into, and the order of the calls matters. TearDown() frees whatever is still parked.
class Backlog : public Tcp4Test {
protected:
    struct sock* sk = nullptr;
    void SetUp() override
    {
        Tcp4Test::SetUp();
        sk = tcp_to_sk(static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL)));
        ASSERT_NE(sk, nullptr);
        sk->sk_net = &init_net;
        // Both sizes enter the limit worked out in TheLimitDropsOnlyWhatWouldNeedANewBuffer,
        // 204800 bytes; change them together.
        sk->sk_rcvbuf = 65536;
        sk->sk_sndbuf = 16384;
    }
    void TearDown() override
    {
        for (sk_buff* skb = sk->sk_backlog.head; skb;) {
            sk_buff* next = skb->next;
            kfree_skb(skb);
            skb = next;
        }
        kfree(tcp_sk(sk));
        Tcp4Test::TearDown();
    }
    // Counts buffers, not segments: a merged pair counts as one.
    int queued()
    {
        int n = 0;
        for (sk_buff* skb = sk->sk_backlog.head; skb; skb = skb->next)
            n++;
        return n;
    }

    // The defaults cover 1000 to 1099, so a second segment continues them exactly when its seq is
    // 1100.
    struct seg {
        u32 seq = 1000;
        u32 len = 100;
        u8 flags = TCPHDR_ACK;
        u32 ack = 5000;
        u16 window = 1000;
        u8 tos = 0;
        u32 tsval = 77;  // in the timestamp option
        bool csum_ok = true;
    };
    // The segment as the receive path hands it over: data at the TCP
    // header, the control block filled.
    static sk_buff* make(const seg& s)
    {
        // The spare room matters to merging: the merge test reads 32 + 200 bytes directly from the
        // tail's linear data.
        sk_buff* skb = alloc_skb(4096, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        u8* p = static_cast<u8*>(skb_put(skb, 32 + s.len));
        std::memset(p, 0, 32 + s.len);
        auto* th = reinterpret_cast<tcphdr*>(p);
        th->source = cpu_to_be16(4000);
        th->dest = cpu_to_be16(5000);
        th->seq = cpu_to_be32(s.seq);
        th->ack_seq = cpu_to_be32(s.ack);
        th->doff_res = 8 << 4;
        th->flags = s.flags;
        th->window = cpu_to_be16(s.window);
        // Two NOPs, then the timestamp option (kind 8, length 10) with tsval in network order and
        // an echo of 9. Changing tsval alone makes the option bytes differ.
        const u8 opts[12] = {1, 1, 8, 10, u8(s.tsval >> 24), u8(s.tsval >> 16), u8(s.tsval >> 8), u8(s.tsval), 0, 0, 0, 9};
        std::memcpy(p + 20, opts, 12);
        // Each payload byte is the low eight bits of its own sequence number, so misplaced data
        // shows after a merge.
        for (u32 i = 0; i < s.len; i++)
            p[32 + i] = u8(s.seq + i);
        skb_reset_transport_header(skb);
        skb->ip_summed = s.csum_ok ? CHECKSUM_UNNECESSARY : CHECKSUM_NONE;
        skb->csum = 0x1234;  // a pseudo-header sum no segment here matches
        tcp_skb_cb* tcb = TCP_SKB_CB(skb);
        tcb->seq = s.seq;
        // SYN and FIN each take one sequence number: 100 bytes at 1100 with FIN end at 1201.
        tcb->end_seq = s.seq + s.len + ((s.flags & (TCPHDR_SYN)) ? 1 : 0) + ((s.flags & TCPHDR_FIN) ? 1 : 0);
        tcb->ack_seq = s.ack;
        tcb->tcp_flags = s.flags;
        tcb->ip_dsfield = s.tos;
        return skb;
    }
    // Returns true for a drop, in which case the buffer is still the caller's and is freed here.
    // On false the backlog has taken it, possibly into the tail, so the pointer is not used again.
    bool add(const seg& s, skb_drop_reason* reason)
    {
        sk_buff* skb = make(s);
        bool dropped = tcp_add_backlog(sk, skb, reason);
        if (dropped)
            kfree_skb_reason(skb, *reason);
        return dropped;
    }
};

struct merge_case {
    const char* name;
    u32 seq;
    u8 flags;
    u8 tos;
    u32 tsval;
    bool merged;
};

TEST_F(Backlog, ASegmentMergesIntoTheTailOnlyWhenNothingTellsThemApart)
{
    // Each row describes the second segment; the first is always seg{}. Every row marked false
    // changes one field of the "contiguous" row.
    const merge_case cases[] = {
        {"contiguous", 1100, TCPHDR_ACK, 0, 77, true},
        {"contiguous with PSH", 1100, TCPHDR_ACK | TCPHDR_PSH, 0, 77, true},
        {"a gap", 1200, TCPHDR_ACK, 0, 77, false},
        {"overlapping", 1050, TCPHDR_ACK, 0, 77, false},
        {"RST", 1100, TCPHDR_ACK | TCPHDR_RST, 0, 77, false},
        {"URG", 1100, TCPHDR_ACK | TCPHDR_URG, 0, 77, false},
        {"SYN", 1100, TCPHDR_ACK | TCPHDR_SYN, 0, 77, false},
        {"no ACK", 1100, 0, 0, 77, false},
        {"ECE", 1100, TCPHDR_ACK | TCPHDR_ECE, 0, 77, false},
        {"CWR", 1100, TCPHDR_ACK | TCPHDR_CWR, 0, 77, false},
        {"another TOS", 1100, TCPHDR_ACK, 0x10, 77, false},
        {"other option bytes", 1100, TCPHDR_ACK, 0, 78, false},
    };
    for (const merge_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sock per row, or the segments left by the row before would be the tail. The
        // extra pair keeps SetUp() and TearDown() balanced with the framework's own calls.
        TearDown();
        SetUp();
        skb_drop_reason reason = SKB_NOT_DROPPED_YET;
        ASSERT_FALSE(add(seg{}, &reason));
        seg second;
        second.seq = c.seq;
        second.flags = c.flags;
        second.tos = c.tos;
        second.tsval = c.tsval;
        ASSERT_FALSE(add(second, &reason));
        EXPECT_EQ(queued(), c.merged ? 1 : 2);
        if (c.merged) {
            sk_buff* tail = sk->sk_backlog.head;
            EXPECT_EQ(TCP_SKB_CB(tail)->end_seq, 1200u);
            EXPECT_EQ(tail->len, 32u + 200u);
            EXPECT_EQ(skb_shinfo(tail)->gso_segs, 2);
            EXPECT_EQ(skb_shinfo(tail)->gso_size, 100);
            // The first segment had only ACK, so the PSH row shows that the second one's flag is
            // carried over.
            EXPECT_EQ(TCP_SKB_CB(tail)->tcp_flags, c.flags);
            // The data follows on in order.
            for (u32 i = 0; i < 200; i++)
                ASSERT_EQ(tail->data[32 + i], u8(1000 + i)) << i;
            // The byte count must follow the tail's truesize through the merge, or the limit would
            // be checked against a wrong sum.
            EXPECT_EQ(int(sk->sk_backlog.len), int(tail->truesize));
        }
    }
}

TEST_F(Backlog, TheMergedTailTakesTheNewerAckWindowAndFin)
{
    skb_drop_reason reason = SKB_NOT_DROPPED_YET;
    ASSERT_FALSE(add(seg{}, &reason));
    seg newer;
    newer.seq = 1100;
    newer.ack = 6000;
    newer.window = 2000;
    newer.flags = TCPHDR_ACK | TCPHDR_FIN;
    ASSERT_FALSE(add(newer, &reason));
    seg older;
    older.seq = 1201;  // after the FIN
    older.ack = 5500;  // before the tail's: neither it nor its window is taken
    older.window = 3;
    ASSERT_FALSE(add(older, &reason));
    ASSERT_EQ(queued(), 1);
    sk_buff* tail = sk->sk_backlog.head;
    const auto* th = reinterpret_cast<const tcphdr*>(tail->data);
    EXPECT_EQ(TCP_SKB_CB(tail)->ack_seq, 6000u);
    EXPECT_EQ(be16_to_cpu(th->window), 2000);
    EXPECT_TRUE(th->flags & TCPHDR_FIN);
    EXPECT_TRUE(TCP_SKB_CB(tail)->tcp_flags & TCPHDR_FIN);
    // The FIN moved the end to 1201, and the third segment's 100 bytes bring it to 1301, although
    // its older ACK was ignored.
    EXPECT_EQ(TCP_SKB_CB(tail)->end_seq, 1301u);
}

TEST_F(Backlog, TheLimitDropsOnlyWhatWouldNeedANewBuffer)
{
    // 2 x 65536 + 16384 / 2 + 65536 bytes.
    const int limit = 2 * 65536 + 8192 + 65536;
    skb_drop_reason reason = SKB_NOT_DROPPED_YET;
    ASSERT_FALSE(add(seg{}, &reason));
    // Receive memory plus backlog now stand one byte over the limit. The gap segment cannot join
    // the tail, which ends at 1100, so it is refused; the one at 1100 can, and is taken.
    atomic_set(&sk->sk_backlog.rmem_alloc, limit - sk->sk_backlog.len + 1);
    seg gap;
    gap.seq = 5000;
    EXPECT_TRUE(add(gap, &reason));
    EXPECT_EQ(reason, SKB_DROP_REASON_SOCKET_BACKLOG);
    seg next;
    next.seq = 1100;
    reason = SKB_NOT_DROPPED_YET;
    EXPECT_FALSE(add(next, &reason));
    EXPECT_EQ(queued(), 1);
    // Exactly at the limit there is still room.
    atomic_set(&sk->sk_backlog.rmem_alloc, limit - sk->sk_backlog.len);
    // The limit is compared with what is already held, not with the newcomer's size added: a sum
    // equal to it still admits one more buffer.
    EXPECT_FALSE(add(gap, &reason));
    EXPECT_EQ(queued(), 2);
    atomic_set(&sk->sk_backlog.rmem_alloc, 0);
}

TEST_F(Backlog, ABadChecksumIsDroppedBeforeParking)
{
    seg bad;
    bad.csum_ok = false;
    skb_drop_reason reason = SKB_NOT_DROPPED_YET;
    EXPECT_TRUE(add(bad, &reason));
    EXPECT_EQ(reason, SKB_DROP_REASON_TCP_CSUM);
    EXPECT_EQ(queued(), 0);
}

TEST_F(Backlog, AParkedSegmentKeepsNoSecurityPath)
{
    // The policy check is done; the path's memory is not held while the
    // segment waits for the owner.
    sk_buff* skb = make(seg{});
    // Without a path attached first, the final check would pass for nothing. The buffer can still
    // be read after the call because an empty backlog has no tail to merge it into.
    ASSERT_NE(secpath_set(skb), nullptr);
    skb_drop_reason reason = SKB_NOT_DROPPED_YET;
    ASSERT_FALSE(tcp_add_backlog(sk, skb, &reason));
    EXPECT_EQ(skb_sec_path(skb), nullptr);
}

}  // namespace
}  // namespace tcp4test
