// Simultaneous open on the wire: both ends send their SYN before either
// has seen the other's, the SYNs cross on a slow wire and the kernel goes
// from SYN_SENT through SYN_RECV to ESTABLISHED.
//
// Against lwIP only the kernel's side crosses: lwIP drops a bare SYN that
// reaches it in SYN_SENT and completes on the kernel's SYN-ACK as on any
// answer to its SYN. The connection then moves data both ways and closes
// with FINs crossed too. A peer the test scripts itself crosses both
// ways: its own SYN-ACK meets the kernel's, which the kernel in SYN_RECV
// takes as the acknowledgement of its SYN.
#include <algorithm>

#include "tcp_wire.h"

namespace tcpwire {
namespace {

using SimultaneousOpen = TcpWire;

// The kernel's states, each time it changes, while the test polls.
struct state_trail {
    std::vector<int> seen;
    void note(int s)
    {
        if (seen.empty() || seen.back() != s)
            seen.push_back(s);
    }
    bool passed(int s) const { return std::find(seen.begin(), seen.end(), s) != seen.end(); }
};

TEST_F(SimultaneousOpen, CrossedSynsWithLwipConnectMoveDataAndCloseCrossed)
{
    // 10 ms each way: both SYNs are on the wire at once.
    wire->impair(0).delay_ns = wire->impair(1).delay_ns = 10000000;
    const u16 kport = fresh_port(), lport = fresh_port();
    conn x(this, lw());
    x.k = std::make_unique<ktcp>();
    x.k->slow_acker_rto_min();
    ASSERT_EQ(x.k->bind(kernel_ip(), kport), 0);
    ASSERT_EQ(x.k->connect(peer_ip(), lport), -EINPROGRESS);
    x.l = lw().tcp_connect(host->peer, lport, kernel_addr().c_str(), kport);
    ASSERT_NE(x.l, nullptr);
    state_trail trail;
    ASSERT_TRUE(x.run_until(
        [&] {
            trail.note(x.k->state());
            return x.k->state() == TCP_ESTABLISHED && x.ls().established;
        },
        5000))
        << "kernel state " << x.k->state();
    EXPECT_TRUE(trail.passed(TCP_SYN_RECV));
    // One SYN each way; the kernel's answer to lwIP's SYN is a SYN-ACK
    // repeating its own SYN, and nothing was reset or retransmitted.
    EXPECT_EQ(count_to(1, F_SYN, F_ACK), 1u);
    EXPECT_EQ(count_to(0, F_SYN, F_ACK), 1u);
    EXPECT_EQ(count_to(1, F_SYN | F_ACK), 1u);
    u32 kernel_isn = 0;
    for (const tcp_segment_view& s : segments_to(1))
        if (s.flags & F_SYN) {
            if (!(s.flags & F_ACK))
                kernel_isn = s.seq;
            else
                EXPECT_EQ(s.seq, kernel_isn) << "the SYN-ACK carries the kernel's first sequence number";
        }
    EXPECT_EQ(x.k->info().tcpi_total_retrans, 0u);

    x.k_out = pattern(40000, 41);
    x.l_out = pattern(30000, 42);
    ASSERT_TRUE(x.run(20000));
    x.expect_intact();

    // Both FINs on the wire at once: the kernel passes CLOSING.
    ASSERT_EQ(x.k->shutdown(SHUT_WR), 0);
    EXPECT_EQ(lw().tcp_close(x.l), 0);
    trail.seen.clear();
    ASSERT_TRUE(x.run_until(
        [&] {
            trail.note(x.k->state());
            int ls = x.ls().state;
            return x.k_eof && x.k->state() == TCP_CLOSE && (ls == LWPEER_TCP_CLOSED || ls == LWPEER_TCP_TIME_WAIT);
        },
        5000))
        << "kernel state " << x.k->state() << ", lwIP state " << x.ls().state;
    EXPECT_TRUE(trail.passed(TCP_CLOSING));
    EXPECT_EQ(x.ls().error, LWPEER_TCP_OK);
    EXPECT_EQ(count_to(1, F_FIN), 1u);
    EXPECT_EQ(count_to(0, F_FIN), 1u);
    EXPECT_EQ(count_to(1, F_RST) + count_to(0, F_RST), 0u);
    expect_clean_but_repeated_syns(check(), {kernel_isn});
}

TEST_F(SimultaneousOpen, CrossedSynAcksBothWaysWithAScriptedPeer)
{
    wire->impair(0).delay_ns = wire->impair(1).delay_ns = 10000000;
    static_arp_entry();
    scripted_peer peer{wire.get(), nic->r.ndev->dev_addr, {}, {}};
    wire->attach(1, scripted_peer::rx, &peer);
    const u16 kport = fresh_port(), pport = fresh_port();
    const u32 peer_isn = 0x5eed0000;

    ktcp k;
    ASSERT_EQ(k.bind(kernel_ip(), kport), 0);
    ASSERT_EQ(k.connect(peer_ip(), pport), -EINPROGRESS);
    // The peer's SYN leaves before the kernel's reaches it.
    peer.segment(pport, kport, peer_isn, 0, F_SYN);
    state_trail trail;
    ASSERT_TRUE(run_until(
        [&] {
            trail.note(k.state());
            return peer.find(F_SYN, F_ACK) != nullptr;
        },
        1000));
    const u32 kernel_isn = peer.find(F_SYN, F_ACK)->seq;
    // The peer in SYN_RECV answers the kernel's SYN with its SYN-ACK, which
    // crosses the kernel's SYN-ACK on the wire.
    peer.segment(pport, kport, peer_isn, kernel_isn + 1, F_SYN | F_ACK);
    ASSERT_TRUE(run_until(
        [&] {
            trail.note(k.state());
            return k.state() == TCP_ESTABLISHED && peer.find(F_SYN | F_ACK);
        },
        1000))
        << "kernel state " << k.state();
    EXPECT_TRUE(trail.passed(TCP_SYN_RECV));
    const tcp_segment_view synack = *peer.find(F_SYN | F_ACK);
    EXPECT_EQ(synack.seq, kernel_isn);
    EXPECT_EQ(synack.ack, peer_isn + 1);
    const tcp_sock* tp = tcp_sk(k.sk());
    EXPECT_EQ(tp->rcv_nxt, peer_isn + 1);
    EXPECT_EQ(tp->snd_una, kernel_isn + 1);

    // Data both ways on the numbers both SYNs set.
    const bytes hello = {'h', 'e', 'l', 'l', 'o'};
    peer.segment(pport, kport, peer_isn + 1, kernel_isn + 1, F_ACK | F_PSH, hello);
    bytes in;
    ASSERT_TRUE(run_until([&] { return k.recv(&in) > 0; }, 1000));
    EXPECT_EQ(in, hello);
    const u8 reply[] = {'w', 'o', 'r', 'l', 'd', '!'};
    ASSERT_EQ(k.send(reply, sizeof reply), long(sizeof reply));
    const tcp_segment_view* data = nullptr;
    ASSERT_TRUE(run_until(
        [&] {
            for (const tcp_segment_view& s : peer.got)
                if (s.payload)
                    data = &s;
            return data != nullptr;
        },
        1000));
    EXPECT_EQ(data->seq, kernel_isn + 1);
    EXPECT_EQ(data->ack, peer_isn + 1 + u32(hello.size()));
    EXPECT_EQ(data->payload, sizeof reply);
    // Nothing was refused, challenged or sent twice.
    EXPECT_EQ(peer.find(F_RST), nullptr);
    unsigned syns = 0;
    for (const tcp_segment_view& s : peer.got)
        if (s.flags & F_SYN)
            syns++;
    EXPECT_EQ(syns, 2u) << "one SYN and one SYN-ACK";
    EXPECT_EQ(k.state(), TCP_ESTABLISHED);

    // The end: the kernel's reset, sent as the socket goes.
    int ling[2] = {1, 0};
    ASSERT_EQ(k.setopt(SOL_SOCKET, SO_LINGER, ling, sizeof ling), 0);
    expect_clean_but_repeated_syns(check(), {kernel_isn, peer_isn});
    wire->attach(1, nullptr, nullptr);
}

}  // namespace
}  // namespace tcpwire
