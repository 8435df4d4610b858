// Spurious retransmissions against lwIP and their undo. lwIP sends no
// D-SACK, so the wire makes the retransmission needless and lwIP's
// timestamp echo proves it: a data segment held back until after its fast
// retransmission has left, the retransmissions lost, and lwIP's ACKs of a
// flight held back past the retransmission timeout (and past the loss
// probe before it). Either way lwIP echoes the timestamp of a segment sent
// before the first retransmission of the episode: the window reduction is
// undone, the slow-start threshold is back at its unset value and the
// window where it was (after a timeout with SACK, F-RTO finds it first:
// data sent once and acknowledged). The same segment lost, or the same flight lost, is
// a real loss and keeps its reduction. The connections use Reno, whose
// slow start ends only on loss, so that the threshold shows the undo.
#include "tcp_wire.h"

namespace tcpwire {
namespace {

enum class impair_kind {
    hold_segment,  // one data segment held back past its fast retransmission, whose copies are lost
    drop_segment,  // that segment lost, its retransmissions not
    hold_acks,     // lwIP's ACKs of a flight held back past the timeout
    drop_flight,   // that flight lost
};

struct undo_case {
    const char* name;
    impair_kind kind;
    bool undone;
};

const undo_case UNDO_CASES[] = {
    {"HeldSegment", impair_kind::hold_segment, true},
    {"LostSegment", impair_kind::drop_segment, false},
    {"HeldAcks", impair_kind::hold_acks, true},
    {"LostFlight", impair_kind::drop_flight, false},
};

struct undo_param {
    undo_case c;
    bool copy_b;
};

std::vector<undo_param> undo_params()
{
    std::vector<undo_param> v;
    for (const undo_case& c : UNDO_CASES)
        for (bool b : {false, true})
            v.push_back({c, b});
    return v;
}

class Undo : public TcpWire, public ::testing::WithParamInterface<undo_param> {
protected:
    const lwip_copy& copy() const override { return GetParam().copy_b ? lwip_copy_b() : lwip_copy_a(); }

    static Undo*& active()
    {
        static Undo* a = nullptr;
        return a;
    }
    // The kernel's data segments to lwIP: the target-th new one is held
    // back and its resends are lost, or it is lost and its resends pass.
    unsigned target = 0;
    bool drop_target = false;
    u16 lwip_port = 0;
    u32 highest = 0, target_seq = 0;
    bool started = false, target_seen = false;
    unsigned new_segments = 0, resends = 0;
    static constexpr uint64_t HOLD_NS = 30000000;

    static void tx(gfartest::rig* rig, const u8* f, size_t len)
    {
        Undo* t = active();
        uint64_t hold = 0;
        bool drop = false;
        tcp_segment_view s = read_tcp_segment(f, len);
        if (t && t->target && s.tcp && s.payload && s.dport == t->lwip_port) {
            if (!t->started) {
                t->started = true;
                t->highest = s.seq;
            }
            if (!seq_before(s.seq, t->highest)) {
                t->highest = s.seq + u32(s.payload);
                if (++t->new_segments == t->target) {
                    t->target_seq = s.seq;
                    t->target_seen = true;
                    drop = t->drop_target;
                    hold = drop ? 0 : HOLD_NS;
                }
            } else if (t->target_seen && s.seq == t->target_seq) {
                t->resends++;
                drop = !t->drop_target;
            }
        }
        if (hold || drop) {
            wire_impairment& imp = t->wire->impair(0);
            wire_impairment saved = imp;
            if (drop)
                imp.loss = 1;
            else {
                imp.reorder = 1;
                imp.reorder_ns = hold;
            }
            impaired_wire::etsec_tx(rig->peer_ctx, f, len);
            imp = saved;
            return;
        }
        impaired_wire::etsec_tx(rig->peer_ctx, f, len);
    }

    void SetUp() override
    {
        TcpWire::SetUp();
        active() = this;
        // 5 ms each way on a 100 Mbit/s link with a queue.
        for (int d = 0; d < 2; d++) {
            wire->impair(d).rate_bps = 100000000;
            wire->impair(d).queue_frames = 200;
            wire->impair(d).delay_ns = 5000000;
        }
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
};

TEST_P(Undo, ASpuriousRetransmissionIsUndoneAndARealLossIsNot)
{
    const undo_case& c = GetParam().c;
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer, 20000, [](ktcp& k) {
        ASSERT_EQ(k.setopt(IPPROTO_TCP, TCP_CONGESTION, "reno", 4), 0);
        // The whole flight leaves at once, its last piece too.
        ASSERT_EQ(k.setint(IPPROTO_TCP, TCP_NODELAY, 1), 0);
    }));
    tcp_info ki = x.k->info();
    ASSERT_TRUE(ki.tcpi_options & TCPI_OPT_TIMESTAMPS);
    EXPECT_EQ(bool(ki.tcpi_options & TCPI_OPT_SACK), !GetParam().copy_b);
    lwip_port = be16_to_cpu(x.k->sk()->sk_dport);
    x.k_out = pattern(400 * 1024, 51);
    const tcp_sock* tp = tcp_sk(x.k->sk());

    u32 cwnd_before = 0;
    switch (c.kind) {
    case impair_kind::hold_segment:
    case impair_kind::drop_segment:
        // A segment well inside the transfer, with a full flight behind it.
        target = 60;
        drop_target = c.kind == impair_kind::drop_segment;
        nic->r.on_tx = tx;
        ASSERT_TRUE(x.run_until([&] { return target_seen; }, 10000));
        cwnd_before = tcp_snd_cwnd(tp);
        break;
    case impair_kind::hold_acks:
    case impair_kind::drop_flight: {
        // A first transfer opens the window; the second's flight is cut
        // off from its ACKs (or lost) for 100 ms, the loss probe 20 ms
        // after it included.
        x.k_out.resize(100 * 1024);
        ASSERT_TRUE(x.run(20000));
        cwnd_before = tcp_snd_cwnd(tp);
        bytes more = pattern(30 * 1024, 52);
        x.k_out.insert(x.k_out.end(), more.begin(), more.end());
        if (c.kind == impair_kind::hold_acks)
            wire->impair(1).delay_ns = 1500000000;
        else
            wire->impair(0).loss = 1;
        x.run_until([] { return false; }, 100);
        EXPECT_EQ(tp->snd_nxt, tp->write_seq) << "the whole flight left in the cut";
        wire->impair(1).delay_ns = 5000000;
        wire->impair(0).loss = 0;
        break;
    }
    }
    ASSERT_TRUE(x.run(60000)) << x.l_in.size() << " of " << x.k_out.size();
    // More data past the episode's end: without SACK the state is held
    // until data above it is acknowledged.
    bytes tail = pattern(20 * 1024, 53);
    x.k_out.insert(x.k_out.end(), tail.begin(), tail.end());
    ASSERT_TRUE(x.run(20000));
    x.expect_intact();
    ki = x.k->info();
    const bool timeout = c.kind == impair_kind::hold_acks || c.kind == impair_kind::drop_flight;
    if (timeout) {
        EXPECT_GE(ki.tcpi_total_rto, 1u);
    } else {
        EXPECT_EQ(ki.tcpi_total_rto, 0u);
        EXPECT_GE(resends, 1u);
        EXPECT_EQ(ki.tcpi_total_retrans, resends) << "only the target segment was sent again";
    }
    EXPECT_EQ(ki.tcpi_ca_state, TCP_CA_Open);
    if (c.undone) {
        // Back where it was before the episode: no threshold set, the
        // window not reduced.
        EXPECT_EQ(ki.tcpi_snd_ssthresh, TCP_INFINITE_SSTHRESH);
        EXPECT_GE(ki.tcpi_snd_cwnd, cwnd_before);
    } else {
        EXPECT_LT(ki.tcpi_snd_ssthresh, TCP_INFINITE_SSTHRESH);
    }
    expect_clean_capture();
}

INSTANTIATE_TEST_SUITE_P(Episodes, Undo, ::testing::ValuesIn(undo_params()),
                         [](const ::testing::TestParamInfo<undo_param>& p) {
                             return std::string(p.param.c.name) + (p.param.copy_b ? "_CopyB" : "_CopyA");
                         });

}  // namespace
}  // namespace tcpwire
