// CUBIC against lwIP behind the wire's rate limit: one loss cuts the
// window to 717/1024 of what it was, with one segment resent and no
// timeout, and the window then grows again.
#include "tcp_wire.h"

namespace tcpwire {
namespace {

class Cubic : public TcpWire {
protected:
    // The next data frame the kernel's controller sends once armed is lost
    // on the wire (and logged there); the others pass.
    static Cubic*& active()
    {
        static Cubic* a = nullptr;
        return a;
    }
    bool drop_armed = false;
    struct sock* watched = nullptr;
    u32 cwnd_at_drop = 0;
    static void tx(gfartest::rig* rig, const u8* f, size_t len)
    {
        Cubic* t = active();
        tcp_segment_view s = read_tcp_segment(f, len);
        bool drop = t && t->drop_armed && s.tcp && s.payload;
        if (drop) {
            t->drop_armed = false;
            t->cwnd_at_drop = t->watched ? tcp_snd_cwnd(tcp_sk(t->watched)) : 0;
            t->wire->impair(0).loss = 1;
        }
        impaired_wire::etsec_tx(rig->peer_ctx, f, len);
        if (drop)
            t->wire->impair(0).loss = 0;
    }
    void SetUp() override
    {
        TcpWire::SetUp();
        active() = this;
        if (nic)
            nic->r.on_tx = tx;
    }
    void TearDown() override
    {
        active() = nullptr;
        if (nic)
            nic->r.on_tx = [](gfartest::rig* rig, const u8* f, size_t len) {
                impaired_wire::etsec_tx(rig->peer_ctx, f, len);
            };
        TcpWire::TearDown();
    }
    // 10 Mbit/s, 10 ms each way (a 20 ms path), a queue deep enough that
    // lwIP's window, not the queue, bounds slow start.
    void path()
    {
        for (int d = 0; d < 2; d++) {
            wire->impair(d).rate_bps = 10000000;
            wire->impair(d).queue_frames = 1000;
            wire->impair(d).delay_ns = 10000000;
        }
    }
    // CUBIC, with a send buffer that lets the window, not the writer,
    // bound what is in flight.
    void cubic(ktcp& k)
    {
        ASSERT_EQ(k.setopt(IPPROTO_TCP, TCP_CONGESTION, "cubic", 5), 0);
        ASSERT_EQ(k.setint(SOL_SOCKET, SO_SNDBUF, 1 << 20), 0);
    }
};

TEST_F(Cubic, ALossCutsTheWindowByBetaAndItGrowsAgain)
{
    path();
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    cubic(*x.k);
    x.k_out = pattern(wire_bytes(3 << 20), 42);
    watched = x.k->sk();
    // A second into the transfer, one segment is lost.
    x.run_until([] { return false; }, 1000);
    ASSERT_EQ(logged(wire_event_kind::loss, 0), 0u);
    drop_armed = true;
    x.run_until([&] { return logged(wire_event_kind::loss, 0) > 0; }, 1000);
    ASSERT_EQ(logged(wire_event_kind::loss, 0), 1u);
    const u32 w_max = cwnd_at_drop;
    ASSERT_GT(w_max, 10u);
    // Recovery ends with the window cut to beta = 717/1024 of it.
    ASSERT_TRUE(x.run_until([&] { return x.k->info().tcpi_ca_state != 0; }, 2000));
    ASSERT_TRUE(x.run_until([&] { return x.k->info().tcpi_ca_state == 0; }, 5000));
    tcp_info after = x.k->info();
    const u32 cut = std::max<u32>(w_max * 717 / 1024, 2);
    EXPECT_NEAR(double(after.tcpi_snd_ssthresh), double(cut), 2.0) << "W_max " << w_max;
    EXPECT_LE(after.tcpi_snd_cwnd, cut + 2);
    // Then the window grows back towards W_max while data flows.
    u32 highest = after.tcpi_snd_cwnd;
    x.run_until(
        [&] {
            highest = std::max(highest, x.k->info().tcpi_snd_cwnd);
            return x.delivered();
        },
        60000, 5);
    EXPECT_GT(highest, cut + 2) << "the window did not grow after the cut";
    EXPECT_EQ(x.k->info().tcpi_total_rto, 0u);
    EXPECT_EQ(x.k->info().tcpi_total_retrans, 1u);
    EXPECT_EQ(logged(wire_event_kind::queue_drop, 0), 0u);
}

}  // namespace
}  // namespace tcpwire
