// Answers of the kernel's state machine on the wire: a SYN-ACK that
// acknowledges what was never sent gets a reset and the SYN goes again
// 20 ms later, and data reaching a connection the kernel has closed gets a
// reset.
#include "tcp_wire.h"

namespace tcpwire {
namespace {

using States = TcpWire;

TEST_F(States, ABadSynAckIsResetAndTheSynSentAgain20msLater)
{
    static_arp_entry();
    scripted_peer peer{wire.get(), nic->r.ndev->dev_addr, {}, {}};
    wire->attach(1, scripted_peer::rx, &peer);
    const u16 pport = fresh_port();
    const u32 peer_isn = 0x0bad0000;
    ktcp k;
    ASSERT_EQ(k.connect(peer_ip(), pport), -EINPROGRESS);
    ASSERT_TRUE(run_until([&] { return peer.find(F_SYN, F_ACK) != nullptr; }, 1000));
    const tcp_segment_view syn = *peer.find(F_SYN, F_ACK);
    const u32 isn = syn.seq;
    // A SYN-ACK acknowledging one byte more than the SYN.
    peer.segment(pport, syn.sport, peer_isn, isn + 2, F_SYN | F_ACK);
    ASSERT_TRUE(run_until([&] { return peer.got.size() >= 3; }, 1000)) << peer.got.size() << " segments";
    ASSERT_EQ(peer.got[1].flags, F_RST) << "a bare reset";
    EXPECT_EQ(peer.got[1].seq, isn + 2) << "numbered by the bad acknowledgement";
    EXPECT_EQ(k.state(), TCP_SYN_SENT);
    ASSERT_EQ(peer.got[2].flags & (F_SYN | F_ACK), F_SYN);
    EXPECT_EQ(peer.got[2].seq, isn);
    const uint64_t gap = peer.when[2] - peer.when[1];
    EXPECT_GE(gap, 15000000u) << gap << " ns";
    EXPECT_LE(gap, 40000000u) << gap << " ns";
    // A right answer completes the handshake.
    peer.segment(pport, syn.sport, peer_isn, isn + 1, F_SYN | F_ACK);
    ASSERT_TRUE(run_until([&] { return k.state() == TCP_ESTABLISHED; }, 1000)) << "state " << k.state();
    ASSERT_TRUE(run_until([&] { return peer.got.size() >= 4; }, 1000));
    EXPECT_EQ(peer.got[3].flags, F_ACK);
    EXPECT_EQ(peer.got[3].ack, peer_isn + 1);
    int ling[2] = {1, 0};
    ASSERT_EQ(k.setopt(SOL_SOCKET, SO_LINGER, ling, sizeof ling), 0);
    // The analyser on the kernel's frames: the SYN sent again is its only
    // finding (the peer's own bad SYN-ACK and the repeated one are the
    // test's doing).
    wire_check_result r = check();
    const std::string from_peer = "(tcp " + peer_addr() + ":";
    wire_check_result kernels;
    for (const std::string& p : r.problems)
        if (p.find(from_peer) == std::string::npos)
            kernels.problems.push_back(p);
    expect_clean_but_repeated_syns(kernels, {isn});
    EXPECT_EQ(kernels.problems.size(), 1u) << r.report();
    wire->attach(1, nullptr, nullptr);
}

TEST_F(States, DataAfterTheKernelClosedIsReset)
{
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    x.k_out = pattern(20000, 61);
    x.l_out = pattern(10000, 62);
    ASSERT_TRUE(x.run(10000));
    x.expect_intact();
    // The kernel closes; its FIN is acknowledged.
    x.k.reset();
    ASSERT_TRUE(run_until([&] { return x.ls().eof; }, 3000));
    run_ms(50);
    EXPECT_EQ(count_to(1, F_RST), 0u);
    // lwIP, half-open, still sends: the kernel resets the connection.
    const u8 late[] = {'l', 'a', 't', 'e'};
    ASSERT_EQ(lw().tcp_write(x.l, late, sizeof late), long(sizeof late));
    ASSERT_TRUE(run_until([&] { return x.ls().state == LWPEER_TCP_CLOSED; }, 3000)) << "lwIP state " << x.ls().state;
    EXPECT_EQ(x.ls().error, LWPEER_TCP_RESET);
    u32 fin_end = 0;
    for (const tcp_segment_view& s : segments_to(1))
        if (s.flags & F_FIN)
            fin_end = s.seq + u32(s.payload) + 1;
    std::vector<tcp_segment_view> resets;
    for (const tcp_segment_view& s : segments_to(1))
        if (s.flags & F_RST)
            resets.push_back(s);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].seq, fin_end) << "the reset follows the FIN";
    EXPECT_EQ(count_to(1, F_FIN), 1u);
    expect_clean_capture();
}

}  // namespace
}  // namespace tcpwire
