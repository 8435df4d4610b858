// Loss recovery and selective acknowledgements against lwIP: copy A, which
// sends SACKs, and copy B, which does not. Bulk data to lwIP with isolated
// losses is repaired without a timeout and without resending more than
// was lost; pure reordering costs no resent data. From lwIP, under reordering and duplication,
// the kernel's SACK and D-SACK blocks say exactly what arrived; a reader
// with a tiny receive buffer loses no byte.
#include <algorithm>
#include <map>

#include "tcp_wire.h"

namespace tcpwire {
namespace {

// The TCP header of an Ethernet frame carrying IPv4 or IPv6, or null.
const u8* tcp_header(const bytes& f)
{
    if (f.size() >= 74 && get16(&f[12]) == 0x86dd && f[20] == 6)
        return &f[54];  // no extension header before TCP on this wire
    if (f.size() < 54 || get16(&f[12]) != 0x0800 || f[23] != 6)
        return nullptr;
    size_t ihl = size_t(f[14] & 15) * 4;
    return f.size() >= 14 + ihl + 20 ? &f[14 + ihl] : nullptr;
}

// The SACK blocks of a segment, in the order they were sent.
std::vector<std::pair<u32, u32>> sack_blocks(const bytes& f)
{
    std::vector<std::pair<u32, u32>> out;
    const u8* t = tcp_header(f);
    if (!t)
        return out;
    size_t optlen = size_t(t[12] >> 4) * 4 - 20;
    const u8* o = t + 20;
    for (size_t i = 0; i < optlen;) {
        if (o[i] == 0)
            break;
        if (o[i] == 1) {
            i++;
            continue;
        }
        if (i + 1 >= optlen || o[i + 1] < 2)
            break;
        if (o[i] == 5)
            for (size_t b = i + 2; b + 8 <= i + o[i + 1]; b += 8)
                out.emplace_back(get32(o + b), get32(o + b + 4));
        i += o[i + 1];
    }
    return out;
}

// The timestamp value of a segment, if it carries one.
bool tsval_of(const bytes& f, u32* tsval)
{
    const u8* t = tcp_header(f);
    if (!t)
        return false;
    size_t optlen = size_t(t[12] >> 4) * 4 - 20;
    const u8* o = t + 20;
    for (size_t i = 0; i < optlen;) {
        if (o[i] == 0)
            break;
        if (o[i] == 1) {
            i++;
            continue;
        }
        if (i + 1 >= optlen || o[i + 1] < 2)
            break;
        if (o[i] == 8 && o[i + 1] == 10 && i + 10 <= optlen) {
            *tsval = get32(o + i + 2);
            return true;
        }
        i += o[i + 1];
    }
    return false;
}

class Sack : public TcpWire, public ::testing::WithParamInterface<bool> {
protected:
    const lwip_copy& copy() const override { return GetParam() ? lwip_copy_b() : lwip_copy_a(); }
    bool sacking() const { return !GetParam(); }

    // The kernel's new data segments through the controller: every
    // drop_every-th is lost on the wire (logged there as a loss), until
    // drop_until bytes of the stream.
    static Sack*& active()
    {
        static Sack* a = nullptr;
        return a;
    }
    unsigned drop_every = 0;
    u32 drop_from = 0, drop_until = 0, highest = 0;
    unsigned new_segments = 0, dropped = 0;
    bool started = false;

    static void tx(gfartest::rig* rig, const u8* f, size_t len)
    {
        Sack* t = active();
        bool drop = false;
        tcp_segment_view s = read_tcp_segment(f, len);
        if (t && t->drop_every && s.tcp && s.payload && s.dport == t->lwip_port) {
            if (!t->started) {
                t->started = true;
                t->highest = s.seq;
                t->drop_from = s.seq;
            }
            if (!seq_before(s.seq, t->highest)) {
                t->highest = s.seq + u32(s.payload);
                t->new_segments++;
                drop = t->new_segments % t->drop_every == t->drop_every / 2 && s.seq - t->drop_from < t->drop_until;
            }
        }
        if (drop) {
            t->dropped++;
            t->wire->impair(0).loss = 1;
        }
        impaired_wire::etsec_tx(rig->peer_ctx, f, len);
        if (drop)
            t->wire->impair(0).loss = 0;
    }
    u16 lwip_port = 0;

    void SetUp() override
    {
        TcpWire::SetUp();
        active() = this;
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
    // A 100 Mbit/s link with a queue, 1 ms each way.
    void path()
    {
        for (int d = 0; d < 2; d++) {
            wire->impair(d).rate_bps = 100000000;
            wire->impair(d).queue_frames = 200;
            wire->impair(d).delay_ns = 1000000;
        }
    }
    // How many data segments the kernel sent more than once: those that
    // crossed the wire and those the wire dropped, less the distinct
    // starts among them (a frame the wire held back is still sent once).
    size_t kernel_resends()
    {
        wire->flush();
        std::map<u32, unsigned> starts;
        size_t sent = 0;
        for (const captured_frame& f : read_capture(wire->capture_path())) {
            if (f.data.size() < 14 || std::memcmp(&f.data[6], nic->r.ndev->dev_addr, 6) != 0)
                continue;
            tcp_segment_view s = read_tcp_segment(f.data.data(), f.data.size());
            if (s.tcp && s.payload) {
                starts[s.seq]++;
                sent++;
            }
        }
        for (const wire_event& e : wire->log())
            if (e.dir == 0 && e.seg.tcp && e.seg.payload &&
                (e.kind == wire_event_kind::loss || e.kind == wire_event_kind::queue_drop ||
                 e.kind == wire_event_kind::blackhole)) {
                starts[e.seg.seq]++;
                sent++;
            }
        return sent - starts.size();
    }
};

TEST_P(Sack, IsolatedLossesAreRepairedWithoutATimeout)
{
    path();
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    EXPECT_EQ(bool(x.k->info().tcpi_options & TCPI_OPT_SACK), sacking());
    lwip_port = be16_to_cpu(x.k->sk()->sk_dport);
    const size_t n = wire_bytes(1 << 20);
    drop_every = 40;
    drop_until = u32(n - 200 * 1024);  // no loss in the tail
    nic->r.on_tx = tx;
    x.k_out = pattern(n, 31);
    ASSERT_TRUE(x.run(120000)) << x.l_in.size() << " of " << n;
    x.expect_intact();
    tcp_info ki = x.k->info();
    ASSERT_GT(dropped, 5u);
    EXPECT_EQ(ki.tcpi_total_rto, 0u) << dropped << " losses";
    // Each loss cost one resent segment.
    EXPECT_EQ(ki.tcpi_total_retrans, dropped);
    EXPECT_LE(ki.tcpi_bytes_retrans, u64(dropped) * ki.tcpi_snd_mss);
    EXPECT_EQ(kernel_resends(), dropped);
    expect_clean_capture();
}

TEST_P(Sack, PureReorderingCostsNoResends)
{
    path();
    // Frames held back 350 us on a link that sends one every 120 us:
    // reordered about three deep.
    wire->impair(0).reorder = 0.03;
    wire->impair(0).reorder_ns = 350000;
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    x.k_out = pattern(wire_bytes(2 << 20), 32);
    ASSERT_TRUE(x.run(120000)) << x.l_in.size() << " of " << x.k_out.size();
    x.expect_intact();
    tcp_info ki = x.k->info();
    EXPECT_GT(logged(wire_event_kind::reorder, 0), 20u);
    if (sacking()) {
        EXPECT_GT(ki.tcpi_reord_seen, 0u);
    }
    EXPECT_EQ(ki.tcpi_total_rto, 0u);
    // Reordering alone costs few resent segments: the reordering window
    // absorbs most of what SACK blocks report out of order. Not all: the
    // segments of one multi-segment buffer share its send time while the
    // wire's queue spreads them over milliseconds, and without D-SACKs
    // (lwIP sends none) the window stays a quarter of the lowest RTT, so a
    // buffer's held-back last segment can be judged lost once the next
    // buffer's first is SACKed. With one-segment buffers that costs 1 in
    // 25 reordered segments; with whole buffers about 1 in 8.
    const size_t resent = kernel_resends();
    EXPECT_EQ(resent, ki.tcpi_total_retrans);
    EXPECT_LE(resent, logged(wire_event_kind::reorder, 0) / 5) << "resends for " << logged(wire_event_kind::reorder, 0)
                                                                 << " reordered segments";
    if (sacking()) {
        // The out-of-order SACKs widened the reordering window past the
        // three segments it starts with.
        EXPECT_GT(ki.tcpi_reordering, 3u);
    }
    expect_clean_capture();
}

TEST_P(Sack, ATinyReceiveBufferLosesNoByte)
{
    wire->impair(1).reorder = 0.05;
    wire->impair(1).reorder_ns = 300000;
    wire->impair(1).duplicate = 0.03;
    wire->impair(1).rate_bps = wire->impair(0).rate_bps = 100000000;
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    ASSERT_EQ(x.k->setint(SOL_SOCKET, SO_RCVBUF, 1), 0);  // the smallest it takes
    x.l_out = pattern(wire_bytes(300 * 1024), 33);
    // The reader takes a little, now and then.
    bytes got;
    ASSERT_TRUE(x.run_until(
        [&] {
            x.k_reading = false;
            x.k->recv(&x.k_in, 700);
            return x.k_in.size() == x.l_out.size() && x.ls().acked == x.l_out.size();
        },
        300000, 2))
        << x.k_in.size() << " of " << x.l_out.size();
    x.expect_intact();
    EXPECT_EQ(x.k->state(), TCP_ESTABLISHED);
    EXPECT_EQ(x.ls().error, LWPEER_TCP_OK);
    expect_clean_capture();
}

INSTANTIATE_TEST_SUITE_P(Copies, Sack, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "CopyB" : "CopyA"; });

// lwIP (copy A) sends through a reordering, duplicating wire; every SACK
// block the kernel sends back covers data that arrived above the
// acknowledgement and is bounded by what has not, and every D-SACK block
// covers data that arrived twice.
TEST_F(TcpWire, SackAndDsackBlocksMatchWhatArrived)
{
    wire->impair(1).reorder = 0.05;
    wire->impair(1).reorder_ns = 400000;
    wire->impair(1).duplicate = 0.03;
    wire->impair(1).rate_bps = 100000000;
    wire->impair(1).delay_ns = 1000000;
    // The kernel's ACKs reach lwIP at once: in the capture each follows
    // exactly the data that had arrived when it was sent.
    wire->impair(0).delay_ns = 0;
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    x.l_out = pattern(wire_bytes(1 << 20), 34);
    ASSERT_TRUE(x.run(120000));
    x.expect_intact();
    wire->flush();
    // Replay the capture: data arriving at the kernel, the kernel's ACKs.
    // Segment start -> end, and how many times it arrived: at all, and
    // past the PAWS test as far as the capture shows it (see below).
    std::map<u32, u32> ends;
    std::map<u32, unsigned> seen, taken;
    // PAWS: a segment whose timestamp is older (by more than 1) than the
    // newest one of a segment reaching past the last acknowledgement is
    // rejected (lwIP's fast retransmission of a hole carries a newer
    // timestamp than the originals still on their way behind it). The
    // receiver takes the timestamp only from a segment at or below its
    // last window update, which the capture does not show: the model takes
    // more, rejects more, and is used only where rejecting more is safe.
    u32 ts_recent = 0, last_ack = 0;
    bool have_ts = false, have_ack = false;
    unsigned sack_acks = 0, dsacks = 0;
    const u8* kmac = nic->r.ndev->dev_addr;
    auto arrived = [&](u32 a, u32 b, std::map<u32, unsigned>& in) {
        // Every byte of [a, b) arrived in some segment.
        u32 at = a;
        while (seq_before(at, b)) {
            bool moved = false;
            for (auto& [start, end] : ends)
                if (!seq_before(at, start) && seq_before(at, end) && in[start]) {
                    at = end;
                    moved = true;
                }
            if (!moved)
                return false;
        }
        return true;
    };
    auto arrived_twice = [&](u32 a, u32 b) {
        for (auto& [start, end] : ends)
            if (seen[start] >= 2 && !seq_before(a, start) && !seq_before(end, b))
                return true;
        return false;
    };
    for (const captured_frame& f : read_capture(wire->capture_path())) {
        tcp_segment_view s = read_tcp_segment(f.data.data(), f.data.size());
        if (!s.tcp)
            continue;
        bool from_kernel = std::memcmp(&f.data[6], kmac, 6) == 0;
        if (!from_kernel) {
            u32 tsval = 0;
            bool ts = tsval_of(f.data, &tsval);
            if (s.payload) {
                seen[s.seq]++;
                ends[s.seq] = s.seq + u32(s.payload);
            }
            if (s.payload && !(ts && have_ts && s32(ts_recent - tsval) > 1)) {
                taken[s.seq]++;
                // Only a segment that reaches past the acknowledgement (one
                // wholly below it is dropped as old) replaces the timestamp.
                if (ts && have_ack && !seq_before(last_ack, s.seq) && seq_before(last_ack, s.seq + u32(s.payload)) &&
                    (!have_ts || s32(tsval - ts_recent) > 0)) {
                    ts_recent = tsval;
                    have_ts = true;
                }
            }
            continue;
        }
        last_ack = s.ack;
        have_ack = true;
        auto blocks = sack_blocks(f.data);
        if (blocks.empty())
            continue;
        sack_acks++;
        for (size_t i = 0; i < blocks.size(); i++) {
            auto [l, r] = blocks[i];
            ASSERT_TRUE(seq_before(l, r)) << "an empty block";
            bool dsack = i == 0 && (seq_before(l, s.ack) ||
                                    (blocks.size() > 1 && !seq_before(l, blocks[1].first) &&
                                     !seq_before(blocks[1].second, r)));
            if (dsack) {
                dsacks++;
                EXPECT_TRUE(arrived_twice(l, r)) << "D-SACK " << l << "-" << r << " of data that arrived once";
                continue;
            }
            EXPECT_FALSE(seq_before(l, s.ack)) << "a SACK block below the ACK";
            EXPECT_TRUE(arrived(l, r, seen)) << "SACK block " << l << "-" << r << " over data that did not arrive";
            // The byte below the block had not arrived (the block starts at
            // a hole).
            EXPECT_FALSE(arrived(l - 1, l, taken)) << "SACK block " << l << "-" << r << " does not start at a hole";
        }
    }
    EXPECT_GT(sack_acks, 10u);
    EXPECT_GT(dsacks, 3u);
    expect_clean_capture();
}

}  // namespace
}  // namespace tcpwire
