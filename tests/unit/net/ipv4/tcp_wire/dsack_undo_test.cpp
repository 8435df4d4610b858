// The D-SACK undo on the wire, against a receiver the test scripts (lwIP
// sends no D-SACK): it takes the kernel's bulk data and acknowledges each
// segment with SACK blocks for what it holds above the hole, but the tenth
// new segment it first leaves unseen, as if delayed. The kernel resends
// it; the receiver then acknowledges everything, as when the delayed
// original arrives first, and, in one row, reports the resent copy as a
// duplicate in a D-SACK block. That proves the only retransmission of the
// episode needless: the window reduction is undone. Without the D-SACK
// (and without timestamps, which the receiver does not offer) it stays.
#include <map>
#include <set>

#include "tcp_wire.h"

namespace tcpwire {
namespace {

struct dsack_receiver {
    scripted_peer peer;
    u16 port = 0, kport = 0;
    bool send_dsack = false;
    u32 rcv_nxt = 0, highest = 0, base = 0;
    // What arrived above rcv_nxt, as offsets from the first data byte (a
    // map in stream order): start -> end.
    std::map<u32, u32> above;
    unsigned new_segments = 0;
    u32 hole_seq = 0, hole_end = 0;
    bool hole_left = false;
    unsigned acks = 0;
    static constexpr u32 ISN = 0x00d5ac00;

    static bytes sack_option(const std::vector<std::pair<u32, u32>>& blocks)
    {
        bytes o = {1, 1, 5, u8(2 + 8 * blocks.size())};
        for (auto [l, r] : blocks) {
            u8 b[8];
            put32(b, l);
            put32(b + 4, r);
            o.insert(o.end(), b, b + 8);
        }
        return o;
    }
    void ack(const std::vector<std::pair<u32, u32>>& blocks)
    {
        peer.segment(port, kport, ISN + 1, rcv_nxt, F_ACK, {}, 65535, blocks.empty() ? bytes{} : sack_option(blocks));
        acks++;
    }
    void advance()
    {
        for (auto it = above.begin(); it != above.end() && it->first <= rcv_nxt - base;) {
            if (it->second > rcv_nxt - base)
                rcv_nxt = base + it->second;
            it = above.erase(it);
        }
    }
    static bool seq_after(u32 a, u32 b) { return s32(a - b) > 0; }

    static void rx(void* ctx, const u8* frame, size_t len)
    {
        auto* d = static_cast<dsack_receiver*>(ctx);
        scripted_peer::rx(&d->peer, frame, len);
        tcp_segment_view s = read_tcp_segment(frame, len);
        if (!s.tcp || s.dport != d->port)
            return;
        if ((s.flags & (F_SYN | F_ACK)) == F_SYN) {
            d->kport = s.sport;
            d->rcv_nxt = d->highest = d->base = s.seq + 1;
            // MSS 1460 and SACK permitted; no timestamps.
            const bytes opts = {2, 4, 0x05, 0xb4, 1, 1, 4, 2};
            d->peer.segment(d->port, d->kport, ISN, s.seq + 1, F_SYN | F_ACK, {}, 65535, opts);
            return;
        }
        if (!s.payload)
            return;
        const u32 end = s.seq + u32(s.payload);
        if (!seq_after(d->highest, s.seq)) {
            d->highest = end;
            if (++d->new_segments == 10) {
                d->hole_seq = s.seq;
                d->hole_end = end;
                d->hole_left = true;
                return;  // not seen, for now
            }
        }
        if (d->hole_left && s.seq == d->hole_seq) {
            // The delayed original fills the hole; this copy arrives after it.
            d->hole_left = false;
            d->above[s.seq - d->base] = end - d->base;
            d->advance();
            d->ack({});
            if (d->send_dsack)
                d->ack({{d->hole_seq, d->hole_end}});
            return;
        }
        if (seq_after(end, d->rcv_nxt)) {
            auto it = d->above.find(s.seq - d->base);
            if (it == d->above.end())
                d->above[s.seq - d->base] = end - d->base;
            else if (end - d->base > it->second)
                it->second = end - d->base;
        }
        d->advance();
        // SACK blocks for what waits above the hole, the newest first.
        std::vector<std::pair<u32, u32>> blocks;
        for (auto it = d->above.rbegin(); it != d->above.rend() && blocks.size() < 3; ++it) {
            if (!blocks.empty() && blocks.back().first == d->base + it->second)
                blocks.back().first = d->base + it->first;
            else
                blocks.emplace_back(d->base + it->first, d->base + it->second);
        }
        d->ack(blocks);
    }
};

class DsackUndo : public TcpWire, public ::testing::WithParamInterface<bool> {};

TEST_P(DsackUndo, ADsackOfTheOnlyRetransmissionUndoesTheReduction)
{
    const bool with_dsack = GetParam();
    static_arp_entry();
    dsack_receiver d{{wire.get(), nic->r.ndev->dev_addr, {}, {}}};
    d.port = fresh_port();
    d.send_dsack = with_dsack;
    wire->attach(1, dsack_receiver::rx, &d);
    ktcp k;
    k.slow_acker_rto_min();
    ASSERT_EQ(k.setopt(IPPROTO_TCP, TCP_CONGESTION, "reno", 4), 0);
    ASSERT_EQ(k.setint(IPPROTO_TCP, TCP_NODELAY, 1), 0);
    ASSERT_EQ(k.connect(peer_ip(), d.port), -EINPROGRESS);
    ASSERT_TRUE(run_until([&] { return k.state() == TCP_ESTABLISHED; }, 1000));
    EXPECT_TRUE(k.info().tcpi_options & TCPI_OPT_SACK);
    const bytes data = pattern(100 * 1448, 71);
    size_t sent = 0;
    const tcp_sock* tp = tcp_sk(k.sk());
    ASSERT_TRUE(run_until(
        [&] {
            while (sent < data.size()) {
                long r = k.send(data.data() + sent, data.size() - sent);
                if (r <= 0)
                    break;
                sent += size_t(r);
            }
            return sent == data.size() && tp->snd_una == tp->write_seq;
        },
        10000))
        << "acknowledged " << tp->snd_una - (tp->write_seq - data.size()) << " of " << data.size();
    EXPECT_FALSE(d.hole_left);
    EXPECT_EQ(d.rcv_nxt, tp->write_seq);
    tcp_info ki = k.info();
    EXPECT_EQ(ki.tcpi_total_retrans, 1u);
    EXPECT_EQ(ki.tcpi_total_rto, 0u);
    EXPECT_EQ(ki.tcpi_ca_state, TCP_CA_Open);
    if (with_dsack) {
        EXPECT_EQ(ki.tcpi_snd_ssthresh, TCP_INFINITE_SSTHRESH);
    } else {
        EXPECT_LT(ki.tcpi_snd_ssthresh, TCP_INFINITE_SSTHRESH);
    }
    // The analyser on the kernel's frames: the resent segment is its only
    // finding (the receiver's duplicate ACKs are the script's).
    wire_check_result r = check();
    const std::string from_peer = "(tcp " + peer_addr() + ":";
    std::set<std::string> frames;  // of the kernel's findings
    for (const std::string& p : r.problems) {
        if (p.find(from_peer) != std::string::npos)
            continue;
        frames.insert(p.substr(0, p.find(" (")));
        EXPECT_NE(p.find(" seq " + std::to_string(d.hole_seq) + " "), std::string::npos) << p;
        EXPECT_NE(p.find("retransmission"), std::string::npos) << p;
    }
    EXPECT_LE(frames.size(), 1u) << r.report();
    int ling[2] = {1, 0};
    ASSERT_EQ(k.setopt(SOL_SOCKET, SO_LINGER, ling, sizeof ling), 0);
    wire->attach(1, nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Receivers, DsackUndo, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Dsack" : "NoDsack"; });

}  // namespace
}  // namespace tcpwire
