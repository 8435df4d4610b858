// The SACK scoreboard: random ACKs of SACK blocks (unsorted, repeated,
// overlapping earlier ones, D-SACKs, blocks below snd_una or past snd_nxt)
// against a per-segment model, and the D-SACK rows (counting for undo, dubious
// ranges, more duplicates than retransmissions).
#include <random>

#include "input_fixture.h"

namespace inputtest {
namespace {

// Feeds hand-built ACKs with SACK options to tcp_sacktag_write_queue and checks the tags and
// counters it leaves on the retransmit queue. The first fixture queues forty equal segments from
// base, so segment i is the i-th buffer and a bool per segment can model it. Its tests replay
// random blocks against that model, then run single D-SACK rows through the returned flags and
// undo_retrans. The second fixture queues page data instead, so that neighbouring SACKed buffers
// can merge, and checks the merged queue byte by byte. Tagging state carries over from one ACK to
// the next, so a test that starts afresh must reset the socket fields along with the queue.
class SackTest : public InputTest {
protected:
    static constexpr unsigned SEG = 1000;
    static constexpr unsigned NSEG = 40;
    u32 base = 0;
    rate_sample rs{};

    void SetUp() override
    {
        InputTest::SetUp();
        tp->rx_opt.sack_ok = 1;
        // All three start equal because nothing is in flight yet; the segments queued below then
        // run from 50000 up to 90000.
        tp->snd_una = tp->snd_nxt = tp->write_seq = 50000;
        tp->max_window = 1 << 20;
        tp->mss_cache = SEG;
        tp->sacked_out = tp->lost_out = tp->retrans_out = 0;
        tp->highest_sack = nullptr;
        tp->lost_skb_hint = tp->retransmit_skb_hint = nullptr;
        std::memset(tp->recv_sack_cache, 0, sizeof(tp->recv_sack_cache));
        base = tp->snd_una;
        for (unsigned i = 0; i < NSEG; ++i)
            queue_sent(sk, SEG, 1000 + i);
    }
    // The queue is emptied and its counters and highest_sack are cleared before the base teardown
    // runs, so that nothing there still refers to purged buffers.
    void TearDown() override
    {
        purge_sent(sk);
        tp->sacked_out = tp->lost_out = tp->retrans_out = 0;
        tp->highest_sack = nullptr;
        InputTest::TearDown();
    }
    // An ACK of snd_una carrying the blocks; returns the tagger's flags.
    int sack(const std::vector<std::pair<u32, u32>>& blocks, u32 ack_seq = 0)
    {
        seg s;
        s.seq = tp->rcv_nxt;
        // Zero stands for the current snd_una, so a real acknowledgment number of 0 cannot be
        // passed.
        s.ack = ack_seq ? ack_seq : tp->snd_una;
        // Two NOPs, then kind 5 and its length: 2 bytes of kind and length plus 8 for each block,
        // so three blocks give 26.
        s.opts = {1, 1, 5, u8(2 + 8 * blocks.size())};
        // Each edge goes out in network order, the highest byte first.
        for (auto [a, b] : blocks)
            for (u32 v : {a, b})
                for (int sh = 24; sh >= 0; sh -= 8)
                    s.opts.push_back(u8(v >> sh));
        sk_buff* skb = make_seg(s);
        // On a received ACK this field holds the offset of the SACK option from the start of the
        // TCP header: 20 bytes of header plus the two NOPs.
        TCP_SKB_CB(skb)->sacked = 22;
        tcp_sacktag_state st{};
        st.rate = &rs;
        int flag = tcp_sacktag_write_queue(sk, skb, tp->snd_una, &st);
        kfree_skb(skb);
        return flag;
    }
    // Walks from the head on every call and returns null past the end. The index names a segment
    // only while no buffers have been merged or split.
    sk_buff* nth(unsigned i)
    {
        sk_buff* skb = tcp_rtx_queue_head(sk);
        while (skb && i--)
            skb = skb_rb_next(skb);
        return skb;
    }
};

TEST_F(SackTest, RandomBlocksMatchAModel)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        purge_sent(sk);
        // Every seed reuses the same sequence range, so the old queue has to go before the numbers
        // are rewound.
        tp->snd_una = tp->snd_nxt = tp->write_seq = base;
        tp->sacked_out = tp->lost_out = tp->retrans_out = 0;
        tp->highest_sack = nullptr;
        // Blocks remembered from the previous seed have the same sequence numbers and could pass
        // for ones already handled.
        std::memset(tp->recv_sack_cache, 0, sizeof(tp->recv_sack_cache));
        for (unsigned i = 0; i < NSEG; ++i)
            queue_sent(sk, SEG, 1000 + i);
        std::mt19937 rng(seed);
        std::vector<bool> sacked(NSEG, false), lost(NSEG, false);
        // Some segments are marked lost first.
        for (unsigned i = 0; i < NSEG; ++i)
            if (rng() % 5 == 0) {
                tcp_mark_skb_lost(sk, nth(i));
                lost[i] = true;
            }
        for (int ack = 0; ack < 30; ++ack) {
            std::vector<std::pair<u32, u32>> blocks;
            unsigned n = 1 + rng() % 4;
            for (unsigned b = 0; b < n; ++b) {
                // Edges on segment boundaries, as a receiver SACKs whole
                // segments; blocks overlapping earlier ones, some below
                // snd_una (D-SACKs) or past snd_nxt.
                s32 lo = s32(SEG) * (s32(rng() % (NSEG + 4)) - 2);
                // The start runs from two segments below base to 41 above it, and the length from
                // one to six. A draw of 0 and a length of 1 give [base - 2000, base - 1000),
                // wholly below snd_una; a start of 38 with a length of 4 ends at base + 42000,
                // past snd_nxt at base + 40000.
                s32 len = s32(SEG) * s32(1 + rng() % 6);
                blocks.push_back({base + u32(lo), base + u32(lo + len)});
            }
            if (rng() % 4 == 0 && !blocks.empty())
                blocks.push_back(blocks.front());  // repeated
            // TCP options have 40 bytes at most: four blocks with the NOPs take 36, a fifth would
            // make 44. When four were drawn, it is the repeated one that is cut.
            if (blocks.size() > 4)
                blocks.resize(4);
            sack(blocks);
            // The model: a segment is SACKed once a valid block covers it.
            for (auto [a, b] : blocks) {
                // A block is taken whole or not at all, never trimmed to the window. The start
                // must lie strictly after snd_una, since a receiver holding the byte at snd_una
                // would have acknowledged it; segment 0 is therefore never SACKed here.
                bool valid = after(b, a) && !after(b, tp->snd_nxt) && before(a, tp->snd_nxt) && after(b, tp->snd_una) &&
                             after(a, tp->snd_una);
                if (!valid)
                    continue;
                for (unsigned i = 0; i < NSEG; ++i) {
                    u32 s = base + i * SEG, e = s + SEG;
                    if (!after(a, s) && !before(b, e))
                        sacked[i] = true;
                }
            }
            u32 nsacked = 0, nlost = 0;
            for (unsigned i = 0; i < NSEG; ++i) {
                u8 tag = TCP_SKB_CB(nth(i))->sacked;
                ASSERT_EQ(bool(tag & TCPCB_SACKED_ACKED), bool(sacked[i])) << "segment " << i << " ack " << ack;
                // SACKing a lost segment takes its lost mark away, so no segment counts in both
                // sacked_out and lost_out. The sum checked below relies on that.
                ASSERT_EQ(bool(tag & TCPCB_LOST), lost[i] && !sacked[i]) << "segment " << i;
                nsacked += sacked[i];
                nlost += lost[i] && !sacked[i];
            }
            ASSERT_EQ(tp->sacked_out, nsacked);
            ASSERT_EQ(tp->lost_out, nlost);
            ASSERT_LE(tp->sacked_out + tp->lost_out, tp->packets_out);
        }
    }
}

TEST_F(SackTest, DsackRows)
{
    // undo_after follows from the block's length in segments of 1000: [0, 3000) is three
    // duplicates, taking undo_retrans from 3 to 0. The D-SACK inside the second block is
    // recognised but lies above the ACK, so the count stays at 3.
    struct row {
        const char* name;
        std::vector<std::pair<u32, u32>> blocks;  // offsets from base
        u32 total_retrans;
        s32 undo_retrans, undo_after;
        bool dsacking;
    } rows[] = {
        {"below the ACK", {{0, 1000}}, 5, 3, 2, true},
        {"inside the second block", {{5000, 6000}, {4000, 8000}}, 5, 3, 3, true},
        {"three segments", {{0, 3000}}, 5, 3, 0, true},
        {"more than ever retransmitted", {{0, 3000}}, 2, 3, 3, false},
        {"empty range", {{1000, 1000}}, 5, 3, 3, false},
        {"a plain SACK", {{5000, 6000}}, 5, 3, 3, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Duplicates add up over ACKs and are compared with total_retrans, so each row starts from
        // none. Three duplicates against two retransmissions then make the D-SACK unbelievable.
        tp->dsack_dups = 0;
        tp->total_retrans = r.total_retrans;
        // Nonzero and below every block, so that the D-SACKs fall within the episode that may be
        // undone.
        tp->undo_marker = base - 10000;
        tp->undo_retrans = r.undo_retrans;
        std::vector<std::pair<u32, u32>> blocks;
        for (auto [a, b] : r.blocks)
            blocks.push_back({base + a, base + b});
        // The ACK (and snd_una) at base + 3000: [base, base + 3000) lies
        // below it.
        tp->snd_una = base + 3000;
        int flag = sack(blocks, base + 3000);
        // The queue still begins at base, so snd_una goes back to match it.
        tp->snd_una = base;
        EXPECT_EQ(bool(flag & ACKF_DSACKING), r.dsacking);
        EXPECT_EQ(tp->undo_retrans, r.undo_after);
    }
}

}  // namespace
}  // namespace inputtest

namespace inputtest {
namespace {

// Newly SACKed page data joins the SACKed buffer before it.
class SackShiftTest : public InputTest {
protected:
    rate_sample rs{};
    u32 base = 0;
    void SetUp() override
    {
        InputTest::SetUp();
        tp->rx_opt.sack_ok = 1;
        tp->snd_una = tp->snd_nxt = tp->write_seq = 70000;
        tp->max_window = 1 << 20;
        tp->mss_cache = 1000;
        tp->sacked_out = tp->lost_out = tp->retrans_out = 0;
        std::memset(tp->recv_sack_cache, 0, sizeof(tp->recv_sack_cache));
        base = tp->snd_una;
        for (int i = 0; i < 6; ++i)
            queue_paged(1000);
    }
    void TearDown() override
    {
        purge_sent(sk);
        tp->sacked_out = 0;
        InputTest::TearDown();
    }
    // One segment of page data, its bytes a function of the sequence.
    void queue_paged(unsigned len)
    {
        // No linear part: all the bytes sit in a page fragment, which can be handed to the
        // neighbouring buffer without copying.
        sk_buff* skb = alloc_skb(0, GFP_KERNEL);
        page* pg = alloc_page(GFP_KERNEL);
        u8* data = static_cast<u8*>(page_address(pg));
        // 13 is odd, so bytes repeat only every 256 sequence numbers, and a shift by one segment
        // of 1000 shows up. The first byte is 176 at 70000 and 120 at 71000.
        for (unsigned i = 0; i < len; ++i)
            data[i] = u8((tp->snd_nxt + i) * 13);
        skb_add_rx_frag(skb, 0, pg, 0, int(len), PAGE_SIZE);
        tcp_skb_cb* tcb = TCP_SKB_CB(skb);
        tcb->seq = tp->snd_nxt;
        tcb->end_seq = tp->snd_nxt + len;
        tcb->tcp_flags = TCPHDR_ACK;
        tcb->sacked = 0;
        tcp_skb_pcount_set(skb, 1);
        // A sent buffer is in two structures, the list ordered by send time and the tree ordered
        // by sequence; merging has to keep both right.
        list_add_tail(&skb->tsorted_anchor, &tp->tsorted_sent_queue);
        tcp_rbtree_insert(&tp->tcp_rtx_queue, skb);
        tp->snd_nxt = tp->write_seq = tcb->end_seq;
        tp->packets_out++;
    }
    void sack(u32 from, u32 to)
    {
        seg s;
        s.ack = tp->snd_una;
        s.opts = {1, 1, 5, 10};
        for (u32 v : {base + from, base + to})
            for (int sh = 24; sh >= 0; sh -= 8)
                s.opts.push_back(u8(v >> sh));
        sk_buff* skb = make_seg(s);
        TCP_SKB_CB(skb)->sacked = 22;
        tcp_sacktag_state st{};
        st.rate = &rs;
        tcp_sacktag_write_queue(sk, skb, tp->snd_una, &st);
        kfree_skb(skb);
    }
    struct piece {
        u32 seq, end;
        unsigned pcount;
        u8 tag;
    };
    // Lists the buffers with offsets from base and checks each one's payload on the way, reporting
    // only the first wrong byte of a buffer.
    std::vector<piece> queue()
    {
        std::vector<piece> out;
        for (sk_buff* skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb)) {
            tcp_skb_cb* tcb = TCP_SKB_CB(skb);
            out.push_back({tcb->seq - base, tcb->end_seq - base, tcp_skb_pcount(skb), u8(tcb->sacked & TCPCB_TAGBITS)});
            // The bytes moved with their sequence numbers.
            std::vector<u8> bytes(skb->len);
            EXPECT_EQ(skb_copy_bits(skb, 0, bytes.data(), int(skb->len)), 0);
            for (unsigned i = 0; i < skb->len; ++i)
                if (bytes[i] != u8((tcb->seq + i) * 13)) {
                    ADD_FAILURE() << "byte " << tcb->seq + i - base;
                    break;
                }
        }
        return out;
    }
};

TEST_F(SackShiftTest, SackedRunsMerge)
{
    // Covers segments 1 to 4, which become one buffer of four packets between the untouched first
    // and last. The packet counters do not shrink with the number of buffers.
    sack(1000, 5000);
    auto q = queue();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].seq, 0u);
    EXPECT_EQ(q[0].tag, 0);
    EXPECT_EQ(q[1].seq, 1000u);
    EXPECT_EQ(q[1].end, 5000u);
    EXPECT_EQ(q[1].pcount, 4u);
    EXPECT_EQ(q[1].tag, TCPCB_SACKED_ACKED);
    EXPECT_EQ(q[2].seq, 5000u);
    EXPECT_EQ(tp->sacked_out, 4u);
    EXPECT_EQ(tp->packets_out, 6u);
    // The run grows by the next segment.
    sack(1000, 6000);
    q = queue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].end, 6000u);
    EXPECT_EQ(q[1].pcount, 5u);
    EXPECT_EQ(tp->sacked_out, 5u);
    // highest_sack points at the buffer after the last SACKed one, and the run now reaches the end
    // of the queue.
    EXPECT_EQ(tp->highest_sack, nullptr);
}

}  // namespace
}  // namespace inputtest
