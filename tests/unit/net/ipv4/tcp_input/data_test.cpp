// Data reception: in-order data and the out-of-order tree, SACK and D-SACK
// blocks, duplicates and the zero window, a random-order model of the whole
// byte stream, and the receive-side estimators (the scaling ratio, window
// growth, buffer tuning).
#include <algorithm>
#include <map>
#include <random>

#include <orvek/uio.h>

#include "input_fixture.h"

namespace inputtest {
namespace {

// The byte a test stream holds at sequence number s.
u8 stream_byte(u32 s) { return u8(s * 7 + 3); }

class DataTest : public InputTest {
protected:
    // Queues [seq, seq + len) (with FIN after it when fin) as received.
    void deliver(u32 seq, unsigned len, u8 flags = TCPHDR_ACK)
    {
        seg s;
        s.flags = flags;
        s.seq = seq;
        s.ack = tp->snd_una;
        s.payload = len;
        sk_buff* skb = make_seg(s);
        u8* data = skb_transport_header(skb) + tcp_hdrlen(skb);
        for (unsigned i = 0; i < len; ++i)
            data[i] = stream_byte(seq + i);
        tcp_data_queue(sk, skb);
    }
    // The bytes of the receive queue as a reader takes them: buffers may
    // overlap, each is read from where the one before it ended.
    std::string queued()
    {
        std::string out;
        sk_buff_head* q = &sk->sk_receive_queue;
        u32 cursor = 0;
        bool first = true;
        for (sk_buff* skb = skb_peek(q); skb; skb = skb_queue_is_last(q, skb) ? nullptr : skb->next) {
            u32 seq = TCP_SKB_CB(skb)->seq;
            if (first)
                cursor = seq;
            first = false;
            EXPECT_FALSE(after(seq, cursor)) << "a gap at " << cursor;
            u32 off = cursor - seq;
            if (off >= skb->len)
                continue;
            std::string part(skb->len - off, '\0');
            EXPECT_EQ(skb_copy_bits(skb, int(off), part.data(), int(part.size())), 0);
            out += part;
            cursor = seq + skb->len;
        }
        return out;
    }
    std::string expected(u32 from, u32 to)
    {
        std::string out;
        for (u32 s = from; s != to; ++s)
            out.push_back(char(stream_byte(s)));
        return out;
    }
    // The out-of-order tree as [seq, end) ranges in order.
    std::vector<std::pair<u32, u32>> tree()
    {
        std::vector<std::pair<u32, u32>> out;
        for (sk_buff* skb = skb_rb_first(&tp->out_of_order_queue); skb; skb = skb_rb_next(skb))
            out.push_back({TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq});
        return out;
    }
    std::vector<std::pair<u32, u32>> sacks()
    {
        std::vector<std::pair<u32, u32>> out;
        for (int i = 0; i < tp->rx_opt.num_sacks; ++i)
            out.push_back({tp->selective_acks[i].start_seq, tp->selective_acks[i].end_seq});
        return out;
    }
    using ranges = std::vector<std::pair<u32, u32>>;
};

TEST_F(DataTest, HoleFilledMovesEverythingInOrder)
{
    deliver(3000, 1000);
    deliver(2000, 1000);
    EXPECT_EQ(sacks(), (ranges{{2000, 4000}}));
    EXPECT_EQ(tp->rcv_nxt, 1000u);
    EXPECT_FALSE(inet_csk(sk)->ack.pending & ICSK_ACK_NOW);
    EXPECT_EQ(tp->pred_flags, be32(0));
    deliver(1000, 1000);
    EXPECT_EQ(tp->rcv_nxt, 4000u);
    EXPECT_TRUE(RB_EMPTY_ROOT(&tp->out_of_order_queue));
    EXPECT_TRUE(inet_csk(sk)->ack.pending & ICSK_ACK_NOW);
    EXPECT_EQ(tp->rx_opt.num_sacks, 0);
    EXPECT_TRUE(queued() == expected(1000, 4000));
    EXPECT_EQ(tp->bytes_received, 3000u);
}

TEST_F(DataTest, OverlapsInTheTree)
{
    struct step {
        u32 seq;
        unsigned len;
        ranges tree;    // held afterwards
        int dsack;      // a D-SACK pending
        u32 ds, de;     // its block
    };
    struct row {
        const char* name;
        std::vector<step> steps;
    } rows[] = {
        {"same start covering replaces", {{2000, 500, {{2000, 2500}}, 0, 0, 0}, {2000, 1000, {{2000, 3000}}, 1, 2000, 2500}}},
        {"already held is dropped", {{2000, 1000, {{2000, 3000}}, 0, 0, 0}, {2200, 300, {{2000, 3000}}, 1, 2200, 2500}}},
        {"partial overlap at the front",
         {{3000, 1000, {{3000, 4000}}, 0, 0, 0}, {2000, 1500, {{2000, 3500}, {3000, 4000}}, 1, 3000, 3500}}},
        {"covers two followers",
         {{3000, 100, {{3000, 3100}}, 0, 0, 0},
          {3200, 100, {{3000, 3100}, {3200, 3300}}, 0, 0, 0},
          {2900, 500, {{2900, 3400}}, 1, 3000, 3100}}},
        {"appends merge", {{2000, 100, {{2000, 2100}}, 0, 0, 0}, {2100, 100, {{2000, 2200}}, 0, 0, 0}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        skb_rbtree_purge(&tp->out_of_order_queue);
        establish(sk);
        tp->rx_opt.num_sacks = 0;
        for (const auto& st : r.steps) {
            deliver(st.seq, st.len);
            EXPECT_EQ(tree(), st.tree);
            EXPECT_EQ(tp->rx_opt.dsack, st.dsack);
            if (st.dsack) {
                EXPECT_EQ(tp->duplicate_sack[0].start_seq, st.ds);
                EXPECT_EQ(tp->duplicate_sack[0].end_seq, st.de);
            }
        }
        // Whatever the overlaps were, the stream comes out whole.
        u32 end = r.steps.back().tree.back().second;
        deliver(1000, r.steps.front().tree.front().first - 1000 + 1);
        EXPECT_EQ(tp->rcv_nxt, end);
        EXPECT_TRUE(queued() == expected(1000, end));
        skb_queue_purge(&sk->sk_receive_queue);
    }
}

TEST_F(DataTest, SackBlocksMostRecentFirstAtMostFour)
{
    for (u32 s : {2000u, 4000u, 6000u, 8000u})
        deliver(s, 100);
    EXPECT_EQ(sacks(), (ranges{{8000, 8100}, {6000, 6100}, {4000, 4100}, {2000, 2100}}));
    deliver(10000, 100);
    EXPECT_EQ(sacks(), (ranges{{10000, 10100}, {8000, 8100}, {6000, 6100}, {4000, 4100}}));
    // Extending an older block brings it to the front; one bridging two
    // merges them.
    deliver(6100, 100);
    EXPECT_EQ(sacks(), (ranges{{6000, 6200}, {10000, 10100}, {8000, 8100}, {4000, 4100}}));
    deliver(6200, 1800);
    EXPECT_EQ(sacks(), (ranges{{6000, 8100}, {10000, 10100}, {4000, 4100}}));
    // Blocks rcv_nxt has passed go.
    deliver(1000, 3200);
    EXPECT_EQ(sacks(), (ranges{{6000, 8100}, {10000, 10100}}));
}

TEST_F(DataTest, DuplicatesAndTheWindow)
{
    deliver(1000, 1000);
    int drops0 = atomic_read(&sk->sk_drops);
    inet_csk(sk)->ack.quick = 0;
    // All of it old: a D-SACK of it, quick ACKs, and it goes.
    deliver(1200, 300);
    EXPECT_EQ(tp->rx_opt.dsack, 1);
    EXPECT_EQ(tp->duplicate_sack[0].start_seq, 1200u);
    EXPECT_EQ(tp->duplicate_sack[0].end_seq, 1500u);
    EXPECT_GT(inet_csk(sk)->ack.quick, 0);
    EXPECT_TRUE(inet_csk_ack_scheduled(sk));
    EXPECT_EQ(atomic_read(&sk->sk_drops), drops0 + 1);
    // Partly old: the old part is D-SACKed, the new one queued.
    deliver(1800, 400);
    EXPECT_EQ(tp->duplicate_sack[0].start_seq, 1800u);
    EXPECT_EQ(tp->duplicate_sack[0].end_seq, 2000u);
    EXPECT_EQ(tp->rcv_nxt, 2200u);
    EXPECT_TRUE(queued() == expected(1000, 2200));
    // Beyond the window.
    deliver(tp->rcv_nxt + tp->rcv_wnd, 10);
    EXPECT_EQ(atomic_read(&sk->sk_drops), drops0 + 2);
    EXPECT_TRUE(RB_EMPTY_ROOT(&tp->out_of_order_queue));
    // A FIN at rcv_nxt with the window shut is not taken.
    tp->rcv_wup = tp->rcv_nxt;
    tp->rcv_wnd = 0;
    deliver(tp->rcv_nxt, 0, TCPHDR_ACK | TCPHDR_FIN);
    EXPECT_EQ(tp->rcv_nxt, 2200u);
    EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(atomic_read(&sk->sk_drops), drops0 + 3);
    // With it open the FIN ends the stream.
    tp->rcv_wnd = 1000;
    deliver(tp->rcv_nxt, 0, TCPHDR_ACK | TCPHDR_FIN);
    EXPECT_EQ(tp->rcv_nxt, 2201u);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE_WAIT);
}

// Segments of an 8000-byte stream in random order, with duplicates and
// overlaps: after every one the tree is ordered by start (neighbours may
// overlap: a segment merged into a node is not trimmed against the next)
// and beyond rcv_nxt, the SACK blocks are held data, and in the end every byte is in
// the receive queue once, in order.
TEST_F(DataTest, RandomOrderMatchesTheStream)
{
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        skb_queue_purge(&sk->sk_receive_queue);
        skb_rbtree_purge(&tp->out_of_order_queue);
        establish(sk);
        tp->rx_opt.num_sacks = 0;
        std::mt19937 rng(seed);
        const u32 base = 1000, total = 8000;
        std::vector<bool> held(total, false);
        u32 last_seq = 0, last_end = 0;
        bool last_ofo = false;
        for (int n = 0; n < 150; ++n) {
            u32 off = rng() % total;
            unsigned len = 1 + rng() % 600;
            if (off + len > total)
                len = total - off;
            last_ofo = after(base + off, tp->rcv_nxt);
            last_seq = base + off;
            last_end = base + off + len;
            deliver(base + off, len);
            for (unsigned i = 0; i < len; ++i)
                held[off + i] = true;
            // The tree.
            u32 prev_seq = tp->rcv_nxt;
            for (auto [s, e] : tree()) {
                EXPECT_TRUE(after(s, prev_seq)) << s;
                prev_seq = s;
                for (u32 q = s; q != e; ++q)
                    ASSERT_TRUE(held[q - base]) << q;
            }
            // rcv_nxt is the first hole.
            u32 hole = 0;
            while (hole < total && held[hole])
                ++hole;
            ASSERT_EQ(tp->rcv_nxt, base + hole);
            // The SACK blocks.
            ASSERT_LE(tp->rx_opt.num_sacks, TCP_NUM_SACKS);
            for (auto [s, e] : sacks()) {
                EXPECT_TRUE(after(s, tp->rcv_nxt));
                for (u32 q = s; q != e; ++q)
                    ASSERT_TRUE(held[q - base]) << "sack " << s << "-" << e;
            }
            if (last_ofo && after(last_end, tp->rcv_nxt) && tp->rx_opt.num_sacks) {
                auto b0 = sacks().front();
                EXPECT_FALSE(after(b0.first, last_seq));
                EXPECT_FALSE(before(b0.second, last_end));
            }
        }
        for (u32 off = 0; off < total; off += 1000)
            deliver(base + off, 1000);
        EXPECT_EQ(tp->rcv_nxt, base + total);
        EXPECT_TRUE(RB_EMPTY_ROOT(&tp->out_of_order_queue));
        EXPECT_EQ(tp->rx_opt.num_sacks, 0);
        EXPECT_TRUE(queued() == expected(base, base + total));
    }
}

TEST_F(DataTest, ScalingRatioNeverWrapsToZero)
{
    struct row {
        unsigned len, truesize;
        u8 ratio;
    } rows[] = {{1000, 1000, 255}, {1000, 900, 255}, {1000, 2000, 128}, {10, 4000, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.truesize);
        tp->scaling_ratio = 100;
        inet_csk(sk)->ack.rcv_mss = 5;
        seg s;
        s.payload = r.len;
        sk_buff* skb = make_seg(s);
        skb_pull(skb, tcp_hdrlen(skb));
        skb->truesize = r.truesize;
        tcp_measure_rcv_mss(sk, skb);
        EXPECT_EQ(tp->scaling_ratio, r.ratio);
        EXPECT_EQ(tp->window_clamp, u32(tcp_win_from_space(sk, sk->sk_rcvbuf)));
        EXPECT_GT(tp->window_clamp, 0u);
        skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
        kfree_skb(skb);
    }
}

TEST_F(DataTest, WindowGrowth)
{
    tp->scaling_ratio = 128;
    tp->window_clamp = 1 << 20;
    tp->advmss = 1460;
    inet_csk(sk)->ack.rcv_mss = 1448;
    struct row {
        const char* name;
        int rmem_max;
        u32 ssthresh;
        u32 grown;
    } rows[] = {
        {"halving loop grants two segments", 6 << 20, 10000, 10000 + 2896},
        {"past the limit nothing grows", 8192, 10000, 10000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ns->ipv4.sysctl_tcp_rmem[2] = r.rmem_max;
        tp->rcv_ssthresh = r.ssthresh;
        inet_csk(sk)->ack.quick = 0;
        seg s;
        s.payload = 1448;
        sk_buff* skb = make_seg(s);
        skb_pull(skb, tcp_hdrlen(skb));
        unsigned real = skb->truesize;
        skb->truesize = 4096;
        tcp_grow_window(sk, skb, false);
        EXPECT_EQ(tp->rcv_ssthresh, r.grown);
        EXPECT_EQ(inet_csk(sk)->ack.quick, r.grown != r.ssthresh ? 1 : 0);
        skb->truesize = real;
        kfree_skb(skb);
    }
}

// The receiver's estimate is eight times the RTT: a lower sample replaces
// it, a timestamp sample is smoothed in, and one too long for eight times it
// to fit (an old echoed timestamp) neither wraps to a small estimate.
TEST_F(DataTest, TheReceiverRttEstimateTakesLowerSamplesAndNeverWraps)
{
    const struct {
        u32 rtt, sample;
        bool win_dep;
        u32 want;
    } rows[] = {
        {0, 1000, true, 8000},
        {800000, 50000, true, 400000},
        {800000, 200000, true, 800000},
        {800000, 200000, false, 800000 - 100000 + 200000},
        {800000, 600000000, true, 800000},
        {800000, 600000000, false, 800000 - 100000 + 600000000},
        {0, 600000000, true, U32_MAX},
    };
    for (const auto& r : rows) {
        tp->rcv_rtt_est.rtt_us = r.rtt;
        tcp_rcv_rtt_update(tp, r.sample, r.win_dep);
        EXPECT_EQ(tp->rcv_rtt_est.rtt_us, r.want) << r.rtt << " " << r.sample << " " << r.win_dep;
    }
    tp->rcv_rtt_est.rtt_us = 0;
}

TEST_F(DataTest, ReceiveBufferFollowsTheReader)
{
    tp->scaling_ratio = 128;
    tp->advmss = 1460;
    sk->sk_rcvbuf = 131072;
    ns->ipv4.sysctl_tcp_rmem[2] = 6 << 20;
    tp->rcv_rtt_est.rtt_us = 8 * 1000;  // 1 ms
    tp->tcp_mstamp = 5'000'000;
    tp->rcvq_space.time = tp->tcp_mstamp - 2000;
    tp->rcvq_space.space = 50000;
    tp->rcvq_space.seq = tp->copied_seq - 100000;
    tcp_rcv_space_adjust(sk);
    u32 rcvwin = (2 * 100000 + 16 * 1460) * 3;
    EXPECT_EQ(sk->sk_rcvbuf, int(rcvwin * 2));
    EXPECT_EQ(tp->window_clamp, rcvwin);
    EXPECT_EQ(tp->rcvq_space.space, 100000u);
    EXPECT_EQ(tp->rcvq_space.seq, tp->copied_seq);
    // Within one RTT of the last measurement nothing changes.
    tp->rcvq_space.seq = tp->copied_seq - 500000;
    tcp_rcv_space_adjust(sk);
    EXPECT_EQ(tp->rcvq_space.space, 100000u);
    // The maximum holds.
    ns->ipv4.sysctl_tcp_rmem[2] = 1 << 20;
    tp->rcvq_space.time = tp->tcp_mstamp - 2000;
    tcp_rcv_space_adjust(sk);
    EXPECT_EQ(sk->sk_rcvbuf, int(rcvwin * 2));  // never shrinks
    EXPECT_EQ(tp->rcvq_space.space, 500000u);
    // A reader fast enough for a window past the clamp gets the maximum:
    // the buffer for it is more than an int holds.
    ns->ipv4.sysctl_tcp_rmem[2] = 6 << 20;
    tp->rcvq_space.space = 14600;
    tp->rcvq_space.seq = tp->copied_seq - 4000000;
    tp->rcvq_space.time = tp->tcp_mstamp - 2000;
    tcp_rcv_space_adjust(sk);
    EXPECT_EQ(sk->sk_rcvbuf, 6 << 20);
}

}  // namespace
}  // namespace inputtest

namespace inputtest {
namespace {

class RepairQueueTest : public DataTest {};

// A repair-mode write into the receive queue takes whole pages and the
// rest of the last one; the caller writes what is left later.
TEST_F(RepairQueueTest, WritesWholePagesAndATail)
{
    struct row {
        size_t size, queued;
    } rows[] = {{0, 0}, {100, 100}, {4096, 4096}, {10000, 10000}, {100000, 71328}};
    std::vector<u8> src(100000);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = u8(i * 31);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        skb_queue_purge(&sk->sk_receive_queue);
        establish(sk);
        kvec vec = {src.data(), r.size};
        msghdr msg{};
        iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &vec, 1, r.size);
        EXPECT_EQ(tcp_send_rcvq(sk, &msg, r.size), int(r.queued));
        EXPECT_EQ(tp->rcv_nxt, 1000u + u32(r.queued));
        std::string got = queued();
        ASSERT_EQ(got.size(), r.queued);
        EXPECT_EQ(std::memcmp(got.data(), src.data(), r.queued), 0);
    }
}

}  // namespace
}  // namespace inputtest

namespace inputtest {
namespace {

class TinyBufferTest : public DataTest {
protected:
    std::string read;  // what the reader took, in order
    // The reader takes everything queued.
    void drain()
    {
        while (sk_buff* skb = skb_peek(&sk->sk_receive_queue)) {
            u32 seq = TCP_SKB_CB(skb)->seq;
            u32 off = tp->copied_seq - seq;
            if (off < skb->len) {
                std::string part(skb->len - off, '\0');
                EXPECT_EQ(skb_copy_bits(skb, int(off), part.data(), int(part.size())), 0);
                read += part;
                tp->copied_seq = seq + skb->len;
            }
            __skb_unlink(skb, &sk->sk_receive_queue);
            kfree_skb(skb);
        }
    }
};

// A receive buffer of a few kilobytes against many small segments out of
// order: the queues are collapsed and the tree pruned, yet once the sender
// has resent what was dropped every byte arrives once, in order, and the
// memory charged never runs far past the buffer.
TEST_F(TinyBufferTest, CollapseAndPruneLoseNothing)
{
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        skb_queue_purge(&sk->sk_receive_queue);
        skb_rbtree_purge(&tp->out_of_order_queue);
        establish(sk);
        read.clear();
        tp->rx_opt.num_sacks = 0;
        sk->sk_rcvbuf = 6000;
        tp->rcv_wnd = 65535;
        std::mt19937 rng(seed);
        const u32 base = 1000, total = 20000, seg = 100;
        int max_rmem = 0;
        for (int n = 0; n < 400; ++n) {
            u32 off = (rng() % (total / seg)) * seg;
            deliver(base + off, seg);
            int rmem = atomic_read(&sk->sk_backlog.rmem_alloc);
            max_rmem = rmem > max_rmem ? rmem : max_rmem;
            if (rng() % 8 == 0)
                drain();
        }
        // The sender resends until everything is acknowledged.
        for (int round = 0; round < 50 && tp->rcv_nxt != base + total; ++round) {
            for (u32 off = tp->rcv_nxt - base; off < total; off += seg) {
                deliver(base + off, seg);
                drain();
            }
        }
        drain();
        EXPECT_EQ(tp->rcv_nxt, base + total);
        EXPECT_TRUE(read == expected(base, base + total));
        EXPECT_LT(max_rmem, 2 * sk->sk_rcvbuf);
    }
}

}  // namespace
}  // namespace inputtest

namespace inputtest {
namespace {

std::vector<int> ecn_events;
void record_event(struct sock*, enum tcp_ca_event ev) { ecn_events.push_back(int(ev)); }
tcp_congestion_ops ecn_ca = {.cwnd_event = record_event, .flags = TCP_CONG_NEEDS_ECN};

class EcnTest : public DataTest {};

// The ECN marks of received data: CE asks the sender to reduce (echoed
// until its CWR) with quick ACKs; a mark missing after marks were seen
// also gets quick ACKs.
TEST_F(EcnTest, CongestionExperienced)
{
    inet_csk(sk)->ca_ops = &ecn_ca;
    struct row {
        const char* name;
        u8 before, ecn;
        u8 after;
        bool quick;
        std::vector<int> events;
    } rows[] = {
        {"CE", TCP_ECN_OK, INET_ECN_CE, TCP_ECN_OK | TCP_ECN_DEMAND_CWR | TCP_ECN_SEEN, true, {CA_EVENT_ECN_IS_CE}},
        {"CE while echoing", TCP_ECN_OK | TCP_ECN_DEMAND_CWR | TCP_ECN_SEEN, INET_ECN_CE,
         TCP_ECN_OK | TCP_ECN_DEMAND_CWR | TCP_ECN_SEEN, false, {CA_EVENT_ECN_IS_CE}},
        {"ECT", TCP_ECN_OK, INET_ECN_ECT_0, TCP_ECN_OK | TCP_ECN_SEEN, false, {CA_EVENT_ECN_NO_CE}},
        {"not ECT after marks", TCP_ECN_OK | TCP_ECN_SEEN, INET_ECN_NOT_ECT, TCP_ECN_OK | TCP_ECN_SEEN, true, {}},
        {"not ECT before any", TCP_ECN_OK, INET_ECN_NOT_ECT, TCP_ECN_OK, false, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ecn_events.clear();
        tp->ecn_flags = r.before;
        inet_csk(sk)->ack.quick = 0;
        seg s;
        s.payload = 10;
        sk_buff* skb = make_seg(s);
        TCP_SKB_CB(skb)->ip_dsfield = r.ecn;
        __tcp_ecn_check_ce(sk, skb);
        EXPECT_EQ(tp->ecn_flags, r.after);
        EXPECT_EQ(inet_csk(sk)->ack.quick > 0, r.quick);
        EXPECT_EQ(ecn_events, r.events);
        kfree_skb(skb);
    }
    inet_csk(sk)->ca_ops = nullptr;
}

}  // namespace
}  // namespace inputtest
