// Reordering about three deep towards lwIP, with lwIP's acknowledgements
// reporting duplicates as D-SACK blocks. lwIP reports none itself, so its
// frames pass a receiver shim on their way to the kernel: once a data
// segment has reached lwIP a second time, the next acknowledgement lwIP
// sends carries that segment's range as its first SACK block (the report
// of a duplicate segment), ahead of lwIP's own blocks. The kernel's
// spurious resends bring D-SACKs, each round's widening RACK's reordering
// window by a step, so that the resends stay rare: a few in a transfer of
// several thousand segments, one in forty reordered ones at most (the
// kernel's multi-segment buffers share one send time while the wire's
// queue spreads their segments over milliseconds, so even a wide window
// lets the odd one through, and is widened again by its report). Without
// the reports the window stays at one step.
#include <map>
#include <optional>

#include "tcp_wire.h"

#include <orvek/host/etsec_model.h>

namespace tcpwire {
namespace {

// Where a reordered segment's range is reported from: the stream offsets
// (from the first data byte) that reached lwIP, merged.
class coverage {
public:
    // Adds [from, to); whether all of it had arrived before.
    bool add(uint64_t from, uint64_t to)
    {
        auto it = ranges_.upper_bound(from);
        bool covered = it != ranges_.begin() && std::prev(it)->second >= to;
        if (it != ranges_.begin() && std::prev(it)->second >= from)
            --it;
        uint64_t lo = from, hi = to;
        while (it != ranges_.end() && it->first <= hi) {
            lo = std::min(lo, it->first);
            hi = std::max(hi, it->second);
            it = ranges_.erase(it);
        }
        ranges_[lo] = hi;
        return covered;
    }

private:
    std::map<uint64_t, uint64_t> ranges_;
};

// The frame f of lwIP's (Ethernet, IPv4, TCP) with [left, right) as the
// first SACK block; lwIP's own blocks follow as far as the option space
// allows, its other options stay. Frames that carry no TCP acknowledgement
// come back as they are.
bytes with_dsack(const u8* f, size_t len, u32 left, u32 right)
{
    bytes in(f, f + len);
    if (len < 54 || get16(&f[12]) != 0x0800 || f[23] != 6)
        return in;
    const size_t ihl = size_t(f[14] & 15) * 4, t = 14 + ihl;
    const size_t ip_len = get16(&f[16]);
    const size_t doff = size_t(f[t + 12] >> 4) * 4;
    if (!(f[t + 13] & F_ACK) || 14 + ip_len > len || t + doff > 14 + ip_len)
        return in;
    bytes other;
    std::vector<std::pair<u32, u32>> blocks = {{left, right}};
    for (size_t i = t + 20; i < t + doff;) {
        const u8 kind = f[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            other.push_back(1);
            i++;
            continue;
        }
        const size_t olen = i + 1 < t + doff ? f[i + 1] : 0;
        if (olen < 2 || i + olen > t + doff)
            break;
        if (kind == 5) {
            for (size_t b = i + 2; b + 8 <= i + olen; b += 8)
                blocks.emplace_back(get32(&f[b]), get32(&f[b + 4]));
            // The NOPs that aligned the SACK option go with it.
            while (!other.empty() && other.back() == 1)
                other.pop_back();
        } else {
            other.insert(other.end(), &f[i], &f[i + olen]);
        }
        i += olen;
    }
    while (other.size() % 4)
        other.push_back(1);
    const size_t room = (40 - other.size() - 4) / 8;
    if (blocks.size() > room)
        blocks.resize(room);
    bytes opts = other;
    opts.insert(opts.end(), {1, 1, 5, u8(2 + 8 * blocks.size())});
    for (auto [l, r] : blocks) {
        opts.insert(opts.end(), 8, 0);
        put32(&opts[opts.size() - 8], l);
        put32(&opts[opts.size() - 4], r);
    }
    bytes out(f, f + t + 20);
    out.insert(out.end(), opts.begin(), opts.end());
    out.insert(out.end(), f + t + doff, f + 14 + ip_len);
    const size_t new_ip_len = out.size() - 14;
    put16(&out[16], unsigned(new_ip_len));
    put16(&out[24], 0);
    put16(&out[24], inet_sum(&out[14], ihl));
    out[t + 12] = u8(((20 + opts.size()) / 4) << 4 | (out[t + 12] & 15));
    put16(&out[t + 16], 0);
    const u32 src = get32(&out[26]), dst = get32(&out[30]);
    const size_t tcp_len = new_ip_len - ihl;
    u32 sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + 6 + u32(tcp_len);
    put16(&out[t + 16], inet_sum(&out[t], tcp_len, sum));
    if (out.size() < 60)
        out.resize(60, 0);
    return out;
}

class Dsack : public TcpWire {
protected:
    static Dsack*& active()
    {
        static Dsack* a = nullptr;
        return a;
    }
    bool report = false;  // lwIP's acknowledgements report duplicates
    u16 lwip_port = 0;
    std::optional<u32> isn;  // the first data byte's sequence number
    coverage arrived;
    std::optional<std::pair<u32, u32>> pending;  // the duplicate to report
    unsigned reports = 0;
    u64 highest = 0;
    unsigned resends = 0;

    // The kernel's data segments: resends counted.
    static void tx(gfartest::rig* rig, const u8* f, size_t len)
    {
        Dsack* t = active();
        tcp_segment_view s = read_tcp_segment(f, len);
        if (t && s.tcp && s.payload && s.dport == t->lwip_port) {
            if (!t->isn)
                t->isn = s.seq;
            const u64 off = u32(s.seq - *t->isn);
            if (off < t->highest)
                t->resends++;
            t->highest = std::max(t->highest, off + s.payload);
        }
        impaired_wire::etsec_tx(rig->peer_ctx, f, len);
    }
    // Frames reaching lwIP: a data segment all of which arrived before is
    // a duplicate to report.
    static void to_lwip(void* ctx, const u8* f, size_t len)
    {
        Dsack* t = static_cast<Dsack*>(ctx);
        tcp_segment_view s = read_tcp_segment(f, len);
        if (s.tcp && s.payload && s.dport == t->lwip_port && t->isn) {
            const u64 off = u32(s.seq - *t->isn);
            if (t->arrived.add(off, off + s.payload) && t->report)
                t->pending = {s.seq, s.seq + u32(s.payload)};
        }
        t->host->clock.sync();
        t->lw().input(t->host->peer, f, len);
    }
    // Frames reaching the kernel: the first acknowledgement after a
    // duplicate reports it.
    static void to_kernel(void* ctx, const u8* f, size_t len)
    {
        Dsack* t = static_cast<Dsack*>(ctx);
        tcp_segment_view s = read_tcp_segment(f, len);
        if (t->pending && s.tcp && (s.flags & F_ACK) && s.sport == t->lwip_port) {
            bytes g = with_dsack(f, len, t->pending->first, t->pending->second);
            t->pending.reset();
            t->reports++;
            host_etsec_receive(t->nic->r.m.get(), g.data(), g.size());
            return;
        }
        host_etsec_receive(t->nic->r.m.get(), f, len);
    }
    void SetUp() override
    {
        TcpWire::SetUp();
        active() = this;
        if (!nic || !host)
            return;
        nic->r.on_tx = tx;
        wire->attach(0, to_kernel, this);
        wire->attach(1, to_lwip, this);
        // 100 Mbit/s, 1 ms each way; frames held back 350 us on a link that
        // sends one every 120 us: reordered about three deep.
        for (int d = 0; d < 2; d++) {
            wire->impair(d).rate_bps = 100000000;
            wire->impair(d).queue_frames = 200;
            wire->impair(d).delay_ns = 1000000;
        }
        wire->impair(0).reorder = 0.03;
        wire->impair(0).reorder_ns = 350000;
    }
    void TearDown() override
    {
        active() = nullptr;
        if (nic) {
            nic->r.on_tx = [](gfartest::rig* rig, const u8* f, size_t len) {
                impaired_wire::etsec_tx(rig->peer_ctx, f, len);
            };
            wire_attach_etsec(*wire, 0, nic->r.m.get());
        }
        TcpWire::TearDown();
    }
    // Sends n bytes to lwIP on a connection of its own, all of which must
    // arrive intact; keeps the connection's figures at the end.
    void transfer(size_t n, u32 salt)
    {
        conn x(this, lw());
        const u16 port = fresh_port();
        lwip_port = port;
        lwpeer_tcp* listener = lw().tcp_listen(host->peer, port, 8);
        ASSERT_NE(listener, nullptr);
        x.k = std::make_unique<ktcp>();
        x.k->slow_acker_rto_min();
        ASSERT_EQ(x.k->connect(peer_ip(), port), -EINPROGRESS);
        ASSERT_TRUE(x.run_until(
            [&] {
                if (!x.l)
                    x.l = lw().tcp_accept(listener);
                return x.l && x.k->state() == TCP_ESTABLISHED;
            },
            20000));
        lw().tcp_close(listener);
        x.k_out = pattern(n, salt);
        ASSERT_TRUE(x.run(120000)) << x.l_in.size() << " of " << x.k_out.size();
        x.expect_intact();
        info = x.k->info();
        steps = tcp_sk(x.k->sk())->rack.reo_wnd_steps;
    }
    tcp_info info = {};
    unsigned steps = 0;
};

TEST_F(Dsack, ReportedDuplicatesWidenTheReorderingWindowAndKeepResendsRare)
{
    report = true;
    transfer(wire_bytes(8 << 20), 51);
    EXPECT_GT(logged(wire_event_kind::reorder, 0), 100u);
    EXPECT_GT(reports, 0u) << "no spurious resend to report";
    EXPECT_EQ(info.tcpi_dsack_dups, reports);
    // Every resend was spurious and reported; a report widens the window
    // by a step, at most once a round.
    EXPECT_EQ(reports, resends);
    EXPECT_GE(steps, 2u) << "the D-SACKs did not widen the window";
    EXPECT_LE(steps, 1 + reports);
    EXPECT_LE(reports, logged(wire_event_kind::reorder, 0) / 40);
    EXPECT_EQ(info.tcpi_total_rto, 0u);
    expect_clean_capture();
}

TEST_F(Dsack, WithoutReportsTheWindowStaysOneStep)
{
    report = false;
    transfer(wire_bytes(8 << 20), 52);
    EXPECT_GT(logged(wire_event_kind::reorder, 0), 100u);
    EXPECT_EQ(reports, 0u);
    EXPECT_EQ(info.tcpi_dsack_dups, 0u);
    EXPECT_EQ(steps, 1u);
}

}  // namespace
}  // namespace tcpwire
