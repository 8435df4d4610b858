// The base of the transmit-side tests: one bare TCP sock in ESTABLISHED
// with both sequence spaces at 1000, write-queue buffers whose payload sits
// in page fragments as the send path leaves it, and a record of the
// segments the send loop transmitted and of the connections ended
// (wraps.cpp).
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include <orvek/mm.h>
#include <orvek/skbuff.h>

#include "net/ipv4/tcp_bare_sock.h"

namespace outtest {

using namespace orvek;

struct sent_segment {
    u32 seq, end_seq;
    unsigned pcount;
    u8 flags;
};
std::vector<sent_segment>& transmitted();
// The result the recorded transmission gives (0: sent).
int& transmit_result();
// The errors of the connections ended (the socket is closed).
std::vector<int>& aborts();
// The real transmission of a queued buffer (the loop's are recorded).
int real_transmit(struct sock* sk, sk_buff* skb, int clone_it, u32 rcv_nxt);
// The delays the keepalive timer was armed for.
std::vector<unsigned long>& keepalive_arms();

// A rebuild_header hook for which the route is always there.
inline int no_rebuild(struct sock*) { return 0; }

class OutTest : public ::testing::Test {
protected:
    static constexpr u32 ISN = 1000;
    static constexpr u32 MSS = 1000;

    void SetUp() override
    {
        transmitted().clear();
        transmit_result() = 0;
        aborts().clear();
        keepalive_arms().clear();
        init_net.ipv4.sysctl_tcp_limit_output_bytes = 1 << 20;
        init_net.ipv4.sysctl_tcp_min_tso_segs = 2;
        sk = tcp_bare::new_sock();
        ASSERT_NE(sk, nullptr);
        tp = tcp_sk(sk);
        sk->sk_state = TCP_ESTABLISHED;
        tp->snd_una = tp->snd_nxt = tp->write_seq = tp->pushed_seq = ISN;
        tp->snd_sml = tp->snd_up = ISN;
        tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = ISN;
        tp->snd_wnd = tp->max_window = 65535;
        tp->mss_cache = MSS;
        tp->tcp_header_len = sizeof(tcphdr);
        tcp_snd_cwnd_set(tp, 10);
        tp->snd_ssthresh = ~0u >> 1;
        sk->sk_gso_max_size = 65536;
        sk->sk_gso_max_segs = 64;
        sk->sk_pacing_status = SK_PACING_NONE;
    }
    void TearDown() override
    {
        tcp_bare::free_sock(sk);
        init_net.ipv4.sysctl_tcp_limit_output_bytes = 0;
        init_net.ipv4.sysctl_tcp_min_tso_segs = 0;
    }

    // Queues len bytes (and a FIN after them when fin) at write_seq.
    sk_buff* queue(u32 len, bool fin = false)
    {
        sk_buff* skb = tcp_stream_alloc_skb(sk, GFP_KERNEL, true);
        EXPECT_NE(skb, nullptr);
        tcp_skb_entail(sk, skb);
        for (int i = 0; len; i++) {
            u32 n = len < PAGE_SIZE ? len : u32(PAGE_SIZE);
            page* p = alloc_page(GFP_KERNEL);
            EXPECT_NE(p, nullptr);
            skb_fill_page_desc(skb, i, p, 0, n);
            skb->len += n;
            skb->data_len += n;
            skb->truesize += n;
            sk_wmem_queued_add(sk, int(n));
            sk_mem_charge(sk, int(n));
            TCP_SKB_CB(skb)->end_seq += n;
            tp->write_seq += n;
            len -= n;
        }
        if (fin) {
            TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_FIN;
            TCP_SKB_CB(skb)->end_seq++;
            tp->write_seq++;
        }
        return skb;
    }

    // Pretends segs segments are in flight, sent before the queue's data.
    void in_flight(u32 segs) { tp->packets_out = segs; }

    struct sock* sk = nullptr;
    tcp_sock* tp = nullptr;
};

}  // namespace outtest
