// The base of the receive-side tests: a synchronised connection of the
// socket-call fixture with the namespace's TCP switches on, received
// segments built byte by byte (header, options, payload, control block),
// and what input asked of the transmit engine.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/net_namespace.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>

#include "tcp_fixture.h"
#include "tcp_internal.h"

namespace inputtest {

using namespace orvek;

int& delayed_acks();
// The MSS the last SYN-ACK handed to the Fast Open cache (-1: none).
int& fastopen_cached_mss();

// A segment to build: flags, sequence numbers, window and options (raw
// bytes, padded to a word with NOPs by the builder), payload length.
struct seg {
    u8 flags = TCPHDR_ACK;
    u32 seq = 0;
    u32 ack = 0;
    u16 window = 65535;
    u16 urg_ptr = 0;
    std::vector<u8> opts;
    unsigned payload = 0;
    u8 fill = 'x';
};

// The aligned timestamp option: NOP, NOP, kind 8, length 10, TSval, TSecr.
inline std::vector<u8> ts_opt(u32 tsval, u32 tsecr)
{
    return {1, 1, 8, 10, u8(tsval >> 24), u8(tsval >> 16), u8(tsval >> 8), u8(tsval),
            u8(tsecr >> 24), u8(tsecr >> 16), u8(tsecr >> 8), u8(tsecr)};
}

// A received buffer holding s: the data pointer at the TCP header, the
// control block filled as the IPv4 receive fills it.
inline sk_buff* make_seg(const seg& s)
{
    std::vector<u8> opts = s.opts;
    while (opts.size() % 4)
        opts.push_back(TCPOPT_NOP);
    unsigned hdrlen = unsigned(sizeof(tcphdr) + opts.size());
    sk_buff* skb = alloc_skb(hdrlen + s.payload + 128, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    skb_reserve(skb, 64);
    u8* p = static_cast<u8*>(skb_put(skb, hdrlen + s.payload));
    skb_reset_transport_header(skb);
    std::memset(p, 0, hdrlen);
    auto th = reinterpret_cast<tcphdr*>(p);
    th->source = cpu_to_be16(80);
    th->dest = cpu_to_be16(4000);
    th->seq = cpu_to_be32(s.seq);
    th->ack_seq = cpu_to_be32(s.ack);
    th->doff_res = u8((hdrlen / 4) << 4);
    th->flags = s.flags;
    th->window = cpu_to_be16(s.window);
    th->urg_ptr = cpu_to_be16(s.urg_ptr);
    if (!opts.empty())
        std::memcpy(p + sizeof(tcphdr), opts.data(), opts.size());
    std::memset(p + hdrlen, s.fill, s.payload);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    tcb->seq = s.seq;
    tcb->end_seq = s.seq + s.payload + ((s.flags & TCPHDR_SYN) ? 1 : 0) + ((s.flags & TCPHDR_FIN) ? 1 : 0);
    tcb->ack_seq = s.ack;
    tcb->tcp_flags = s.flags;
    tcb->sacked = 0;
    return skb;
}

// Puts [snd_nxt, snd_nxt + len) on the retransmit queue as one segment sent
// at t (µs), as output leaves it.
inline sk_buff* queue_sent(struct sock* sk, unsigned len, u64 t, u8 sacked = 0)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb = alloc_skb(len + 64, GFP_KERNEL);
    skb_put(skb, len);
    tcp_skb_cb* tcb = TCP_SKB_CB(skb);
    tcb->seq = tp->snd_nxt;
    tcb->end_seq = tp->snd_nxt + len;
    tcb->tcp_flags = TCPHDR_ACK;
    tcb->sacked = sacked;
    tcp_skb_pcount_set(skb, 1);
    skb->tstamp = ktime_t(t * 1000);
    list_add_tail(&skb->tsorted_anchor, &tp->tsorted_sent_queue);
    tcp_rbtree_insert(&tp->tcp_rtx_queue, skb);
    tp->snd_nxt = tp->write_seq = tcb->end_seq;
    tp->packets_out++;
    if (sacked & TCPCB_SACKED_RETRANS)
        tp->retrans_out++;
    return skb;
}

// Empties the retransmit queue.
inline void purge_sent(struct sock* sk)
{
    while (sk_buff* skb = tcp_rtx_queue_head(sk))
        tcp_rtx_queue_unlink_and_free(skb, sk);
    tcp_sock* tp = tcp_sk(sk);
    tp->packets_out = 0;
    tp->highest_sack = nullptr;
    tcp_clear_all_retrans_hints(tp);
}

// A congestion control's ssthresh hook that halves the window (at least 2).
inline u32 half_ssthresh(struct sock* sk) { return tcp_snd_cwnd(tcp_sk(sk)) / 2 ?: 2; }

class InputTest : public tcptest::TcpConnTest {
protected:
    net* ns = &init_net;
    tcp_sock* tp = nullptr;

    void SetUp() override
    {
        TcpConnTest::SetUp();
        tp = tcp_sk(sk);
        auto& v4 = ns->ipv4;
        saved = v4;
        v4.sysctl_tcp_sack = 1;
        v4.sysctl_tcp_window_scaling = 1;
        v4.sysctl_tcp_timestamps = 1;
        v4.sysctl_tcp_dsack = 1;
        v4.sysctl_tcp_stdurg = 0;
        v4.sysctl_tcp_invalid_ratelimit = HZ / 2;
        v4.sysctl_tcp_challenge_ack_limit = 1000;
        v4.sysctl_tcp_comp_sack_nr = 44;
        v4.sysctl_tcp_comp_sack_delay_ns = 1000000;
        v4.sysctl_tcp_comp_sack_slack_ns = 100000;
        v4.sysctl_tcp_backlog_ack_defer = 0;
        v4.sysctl_tcp_moderate_rcvbuf = 1;
        v4.tcp_challenge_timestamp = 0;
        v4.tcp_challenge_count = 0;
        delayed_acks() = 0;
        fastopen_cached_mss() = -1;
        tp->rx_opt.sack_ok = 1;
        tp->advmss = 1460;
        tp->snd_nxt = tp->snd_una + 10000;
        sk->sk_rcvbuf = 1 << 20;
    }
    void TearDown() override
    {
        skb_rbtree_purge(&tp->out_of_order_queue);
        ns->ipv4 = saved;
        TcpConnTest::TearDown();
    }
    int acks() const { return tcptest::engine().acks; }

private:
    decltype(init_net.ipv4) saved;
};

}  // namespace inputtest
