// The kernel's reads of what lwIP sends over an impaired wire: a peek and
// the read after it see the same bytes, a blocking MSG_WAITALL read
// returns all it asked for, a blocking read under SO_RCVLOWAT returns at
// least the low-water mark (capped at half a fixed receive buffer), and
// what arrives equals what was sent.
#include "tcp_wire.h"

namespace tcpwire {
namespace {

const impairment_case READ_WIRES[] = {
    {"Loss", imp(0.03, 0, 0, 1000000)},
    {"Reorder", imp(0, 0.1, 0, 1000000)},
    {"Duplicate", imp(0, 0, 0.1, 1000000)},
    {"Delay", imp(0, 0, 0, 20000000)},
};

class Reads : public TcpWire, public ::testing::WithParamInterface<impairment_case> {};

TEST_P(Reads, PeekWaitallAndLowWaterMarkReadWhatLwipSent)
{
    impair_both(GetParam().imp);
    conn x(this, lw());
    // A small receive buffer, fixed before the window is offered: the
    // reads below wait for lwIP's segments.
    ASSERT_TRUE(connect_to_lwip(x, host->peer, 20000,
                                [](ktcp& k) { EXPECT_EQ(k.setint(SOL_SOCKET, SO_RCVBUF, 16384), 0); }));
    // A blocking read that outlives the data fails instead of hanging.
    x.k->sk()->sk_rcvtimeo = 30 * HZ;
    x.k_reading = false;
    x.l_out = pattern(wire_bytes(200 * 1024), 51);
    // lwIP takes it all (sent, or queued in its send buffer as the
    // kernel's window allows).
    ASSERT_TRUE(x.run_until([&] { return x.l_sent == x.l_out.size() || x.l_sent >= 120 * 1024; }, 30000));
    ASSERT_TRUE(run_until([&] { return tcp_sk(x.k->sk())->rcv_nxt - tcp_sk(x.k->sk())->copied_seq >= 1000; }, 30000));
    bytes got;
    // A peek shows the bytes the next read takes.
    bytes peeked;
    ASSERT_EQ(x.k->recv(&peeked, 1000, MSG_PEEK), 1000);
    ASSERT_EQ(x.k->recv(&got, 1000), 1000);
    EXPECT_TRUE(peeked == got);
    // MSG_WAITALL waits for all 60000 bytes while lwIP keeps sending: more
    // than have arrived yet.
    EXPECT_LT(tcp_sk(x.k->sk())->rcv_nxt - tcp_sk(x.k->sk())->copied_seq, 60000u);
    bytes buf(60000);
    msghdr m{};
    kvec v = {buf.data(), buf.size()};
    ASSERT_EQ(kernel_recvmsg(x.k->s, &m, &v, 1, buf.size(), MSG_WAITALL), 60000);
    got.insert(got.end(), buf.begin(), buf.end());
    // With a low-water mark a blocking read returns no less. With the
    // buffer size fixed, the mark is capped at half the buffer (which
    // could never hold more for the reader).
    ASSERT_EQ(x.k->setint(SOL_SOCKET, SO_RCVLOWAT, 20000), 0);
    const int lowat = std::min(20000, x.k->sk()->sk_rcvbuf / 2);
    EXPECT_EQ(x.k->sk()->sk_rcvlowat, lowat);
    bytes big(65536);
    kvec v2 = {big.data(), big.size()};
    msghdr m2{};
    long n = kernel_recvmsg(x.k->s, &m2, &v2, 1, big.size(), 0);
    ASSERT_GE(n, lowat);
    got.insert(got.end(), big.begin(), big.begin() + n);
    ASSERT_EQ(x.k->setint(SOL_SOCKET, SO_RCVLOWAT, 1), 0);
    // The rest as it comes.
    x.k_in = got;
    x.k_reading = true;
    ASSERT_TRUE(x.run_until([&] { return x.k_in.size() == x.l_out.size(); }, 60000))
        << x.k_in.size() << " of " << x.l_out.size();
    x.expect_intact();
    expect_clean_capture();
}

INSTANTIATE_TEST_SUITE_P(Wires, Reads, ::testing::ValuesIn(READ_WIRES),
                         [](const ::testing::TestParamInfo<impairment_case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tcpwire
