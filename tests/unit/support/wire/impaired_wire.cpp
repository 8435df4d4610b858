// The impaired wire: each direction's impairments applied as a frame is
// sent, the frames on their way kept by arrival time, one device-model
// event armed for the earliest, the capture written as frames arrive.
#include "impaired_wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <random>

#include <orvek/arch/time.h>

namespace testsupport {

namespace {

constexpr uint64_t NS_PER_S = 1000000000ull;

uint64_t ns_from_ticks(uint64_t ticks) { return orvek::tb_to_ns(ticks); }

uint64_t splitmix64(uint64_t* x)
{
    uint64_t z = (*x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// k must lie between 1 and 63, since a shift by 64 is undefined; the generator passes only 7 and
// 45.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// xoshiro256**: a small generator whose sequence is fixed by its seed on
// every machine (the standard library's distributions are not).
uint64_t next_random(uint64_t s[4])
{
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

// The Ethernet payload's offset and type, past one VLAN tag.
bool ether_payload(const uint8_t* f, size_t len, size_t* off, uint16_t* type)
{
    // A shorter frame has no type field to read, and the outputs stay unset, so callers must test
    // the result before using them.
    if (len < 14)
        return false;
    *off = 14;
    *type = get16(f + 12);
    // A tagged frame too short to hold the inner type keeps type 0x8100 and offset 14, which
    // read_tcp_segment then rejects as neither IPv4 nor IPv6.
    if (*type == 0x8100 && len >= 18) {
        *type = get16(f + 16);
        *off = 18;
    }
    return true;
}

std::string address_text(int family, const uint8_t* a)
{
    char s[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, a, s, sizeof s))
        return "?";
    return s;
}

std::string capture_dir()
{
    const char* d = std::getenv("ORVEK_TCP_WIRE_CAPTURE_DIR");
    // An unset variable and an empty one count the same; the constructor then writes under /tmp
    // and does not mark the capture to be kept.
    return d && *d ? d : "";
}

std::string file_safe(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return out;
}

void put32(std::FILE* f, uint32_t v) { std::fwrite(&v, 4, 1, f); }
void put16(std::FILE* f, uint16_t v) { std::fwrite(&v, 2, 1, f); }

}  // namespace

uint64_t wire_now_ns() { return ns_from_ticks(orvek::get_tb()); }

uint64_t wire_ticks(uint64_t ns)
{
    // Whole seconds and the remainder are scaled separately, so that a long time does not overflow
    // in the multiplication. The remainder rounds up: with a 25 MHz timebase, 50 ns would be 1.25
    // ticks and gives 2, so a delay is never cut short.
    return ns / NS_PER_S * orvek::HOST_TB_FREQ + (ns % NS_PER_S * orvek::HOST_TB_FREQ + NS_PER_S - 1) / NS_PER_S;
}

uint64_t wire_seed(const std::string& name)
{
    const char* env = std::getenv("ORVEK_TCP_WIRE_SEED");
    if (env && *env) {
        if (std::strcmp(env, "random") == 0) {
            std::random_device rd;
            return uint64_t(rd()) << 32 | rd();
        }
        // Base 0 lets the seed be written in decimal, in hex with 0x or in octal with a leading 0.
        return std::strtoull(env, nullptr, 0);
    }
    // FNV-1a of the name.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

size_t wire_bytes(size_t short_default)
{
    const char* env = std::getenv("ORVEK_TCP_WIRE_BYTES");
    if (env && *env) {
        unsigned long long n = std::strtoull(env, nullptr, 0);
        // Zero, or text that does not start with a number, falls through to the default, so a
        // transfer is not made empty by the setting.
        if (n)
            return size_t(n);
    }
    return short_default;
}

// ---- Frames ------------------------------------------------------------

std::string tcp_segment_view::flow() const
{
    auto end = [this](const std::string& a, uint16_t p) {
        return (v6 ? "[" + a + "]" : a) + ":" + std::to_string(p);
    };
    return end(src, sport) + ">" + end(dst, dport);
}

std::string tcp_segment_view::stream() const
{
    std::string a = (v6 ? "[" + src + "]" : src) + ":" + std::to_string(sport);
    std::string b = (v6 ? "[" + dst + "]" : dst) + ":" + std::to_string(dport);
    return a < b ? a + "|" + b : b + "|" + a;
}

// Each length is checked before the bytes it covers are read, and a failed check returns early.
// The addresses may be filled in by then, so tcp is the field that tells whether the rest means
// anything.
tcp_segment_view read_tcp_segment(const uint8_t* f, size_t len)
{
    tcp_segment_view v;
    size_t off;
    uint16_t type;
    if (!ether_payload(f, len, &off, &type))
        return v;
    const uint8_t* ip = f + off;
    size_t left = len - off;
    size_t l4, l4len;
    if (type == 0x0800) {
        if (left < 20 || (ip[0] >> 4) != 4 || ip[9] != 6)
            return v;
        size_t hl = size_t(ip[0] & 15) * 4, total = get16(ip + 2);
        // The low 13 bits are the fragment offset; a first fragment has 0 there and is still read.
        // A total longer than the bytes present is refused, as the TCP length is taken from it.
        if ((get16(ip + 6) & 0x1fff) != 0 || hl < 20 || total < hl || total > left)
            return v;
        v.src = address_text(AF_INET, ip + 12);
        v.dst = address_text(AF_INET, ip + 16);
        l4 = off + hl;
        // The length comes from the IP header and not from the frame, so Ethernet padding is not
        // counted as payload: a 60-byte frame with a total of 40 leaves 20 bytes of TCP, which is
        // a bare header and payload 0.
        l4len = total - hl;
    } else if (type == 0x86dd) {
        if (left < 40 || (ip[0] >> 4) != 6)
            return v;
        size_t plen = get16(ip + 4);
        if (plen + 40 > left)
            return v;
        uint8_t next = ip[6];
        size_t at = 40;
        // Walks hop-by-hop (0), routing (43), destination options (60) and fragment (44) headers.
        // The first 8 bytes of each must lie inside the payload before its next-header and length
        // bytes are used.
        while (next == 0 || next == 43 || next == 60 || next == 44) {
            if (at + 8 > 40 + plen)
                return v;
            const uint8_t* h = ip + at;
            if (next == 44) {
                if ((get16(h + 2) & 0xfff8) != 0)
                    return v;
                at += 8;
            } else {
                // The length byte counts 8-byte units after the first 8, so a value of 1 means 16
                // bytes. This may step past the payload; the check at the top of the loop or the
                // one after it catches that.
                at += (size_t(h[1]) + 1) * 8;
            }
            next = h[0];
        }
        if (next != 6 || at > 40 + plen)
            return v;
        v.v6 = true;
        v.src = address_text(AF_INET6, ip + 8);
        v.dst = address_text(AF_INET6, ip + 24);
        l4 = off + at;
        l4len = 40 + plen - at;
    } else {
        return v;
    }
    if (l4len < 20)
        return v;
    const uint8_t* t = f + l4;
    size_t doff = size_t(t[12] >> 4) * 4;
    if (doff < 20 || doff > l4len)
        return v;
    // Set only once the header and its options are known to fit, so the subtraction for payload
    // cannot wrap.
    v.tcp = true;
    v.sport = get16(t);
    v.dport = get16(t + 2);
    v.seq = get32(t + 4);
    v.ack = get32(t + 8);
    v.flags = t[13];
    v.payload = l4len - doff;
    return v;
}

const char* wire_event_name(wire_event_kind kind)
{
    switch (kind) {
    case wire_event_kind::loss:
        return "loss";
    case wire_event_kind::queue_drop:
        return "queue-drop";
    case wire_event_kind::blackhole:
        return "blackhole";
    case wire_event_kind::queued:
        return "queued";
    case wire_event_kind::reorder:
        return "reorder";
    case wire_event_kind::duplicate:
        return "duplicate";
    }
    return "?";
}

std::string wire_event_text(const wire_event& e)
{
    char head[96];
    // The fraction is padded to nine digits, so 1500000000 ns prints as 1.500000000.
    std::snprintf(head, sizeof head, "%" PRIu64 ".%09" PRIu64 " %d>%d %s len %zu", e.time_ns / NS_PER_S,
                  e.time_ns % NS_PER_S, e.dir, 1 - e.dir, wire_event_name(e.kind), e.len);
    std::string s = head;
    if (e.extra_ns)
        s += " +" + std::to_string(e.extra_ns) + "ns";
    if (e.seg.tcp)
        s += " tcp " + e.seg.flow() + " seq " + std::to_string(e.seg.seq) + " ack " + std::to_string(e.seg.ack) +
             " payload " + std::to_string(e.seg.payload);
    return s;
}

// ---- The wire ----------------------------------------------------------

impaired_wire::impaired_wire(const std::string& name, uint64_t seed) : name_(name), seed_(seed)
{
    for (int d = 0; d < 2; d++) {
        // The second direction starts from a different value, so the two ends do not draw the same
        // sequence from one seed. splitmix64 spreads that one value over the four words of the
        // generator's state.
        uint64_t x = seed ^ (d ? 0x5851f42d4c957f2dull : 0);
        for (uint64_t& r : dir_[d].rng)
            r = splitmix64(&x);
        ports_[d] = {this, d};
    }
    tick_.ev = {};
    tick_.ev.fn = fire;
    tick_.wire = this;
    static unsigned serial;
    std::string dir = capture_dir();
    // The process id and the serial number keep paths apart when tests run in parallel, or when
    // two wires have names that file_safe turns into the same text.
    path_ = (dir.empty() ? std::string("/tmp") : dir) + "/orvek-wire-" + file_safe(name) + "-" +
            std::to_string(getpid()) + "-" + std::to_string(serial++) + ".pcap";
    keep_ = !dir.empty();
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_) {
        // A classic capture with nanosecond stamps, Ethernet frames.
        put32(file_, 0xa1b23c4d);
        put16(file_, 2);
        put16(file_, 4);
        put32(file_, 0);
        put32(file_, 0);
        put32(file_, 262144);
        put32(file_, 1);
    } else {
        // The test is marked failed but the wire still carries frames; capture, flush and the
        // destructor all accept a null file.
        ADD_FAILURE() << "cannot write the wire's capture " << path_;
    }
    std::printf("[   wire   ] %s: seed %" PRIu64 " (ORVEK_TCP_WIRE_SEED=%" PRIu64 " repeats it), capture %s\n",
                name.c_str(), seed, seed, path_.c_str());
}

impaired_wire::~impaired_wire()
{
    // The armed event points into this object, so it must not fire after the wire is gone. Frames
    // still pending are discarded without being captured.
    if (tick_.ev.queued)
        orvek::host_event_cancel(&tick_.ev);
    if (!file_)
        return;
    std::fclose(file_);
    if (keep_ || ::testing::Test::HasFailure()) {
        std::string log_path = path_ + ".log";
        if (std::FILE* f = std::fopen(log_path.c_str(), "w")) {
            std::fprintf(f, "seed %" PRIu64 "\n", seed_);
            for (const wire_event& e : log_)
                std::fprintf(f, "%s\n", wire_event_text(e).c_str());
            std::fclose(f);
        }
        std::printf("[   wire   ] %s: capture kept at %s, its log at %s\n", name_.c_str(), path_.c_str(),
                    log_path.c_str());
    } else {
        unlink(path_.c_str());
    }
}

void impaired_wire::attach(int side, rx_fn rx, void* ctx)
{
    // The receiver is looked up when a frame arrives, so frames already on their way go to
    // whatever is attached by then.
    ends_[side & 1] = {rx, ctx};
}

void impaired_wire::lwip_tx(void* port, const void* frame, size_t len)
{
    auto* p = static_cast<wire_port*>(port);
    p->wire->send(p->side, static_cast<const uint8_t*>(frame), len);
}

void impaired_wire::etsec_tx(void* port, const uint8_t* frame, size_t len)
{
    auto* p = static_cast<wire_port*>(port);
    p->wire->send(p->side, frame, len);
}

double impaired_wire::draw(direction& d)
{
    // The top 53 bits are scaled by 2 to the power -53, giving a value from 0 up to but not
    // including 1. With the strict comparisons in send, probability 0 never strikes and 1 always
    // does.
    return double(next_random(d.rng) >> 11) * (1.0 / 9007199254740992.0);
}

void impaired_wire::note(uint64_t now, int dir, wire_event_kind kind, const uint8_t* f, size_t len, uint64_t extra)
{
    log_.push_back({ns_from_ticks(now), dir, kind, len, ns_from_ticks(extra), read_tcp_segment(f, len)});
}

void impaired_wire::send(int side, const uint8_t* f, size_t len)
{
    side &= 1;
    direction& d = dir_[side];
    const wire_impairment& imp = d.imp;
    uint64_t now = orvek::get_tb();
    d.sent++;
    // All three are drawn before any early return, so a dropped frame uses up as many numbers as a
    // delivered one and changing an impairment does not shift later draws.
    double r_loss = draw(d), r_reorder = draw(d), r_dup = draw(d);

    size_t off;
    uint16_t type;
    // With a limit of 1400, an untagged frame of 1414 bytes passes and one of 1415 is dropped; a
    // tagged one passes up to 1418.
    if (imp.mtu_blackhole && ether_payload(f, len, &off, &type) && len - off > imp.mtu_blackhole) {
        d.dropped++;
        note(now, side, wire_event_kind::blackhole, f, len, 0);
        return;
    }
    // Frames dropped here or above never reach the rate limit, so they take no time on the link.
    if (r_loss < imp.loss) {
        d.dropped++;
        note(now, side, wire_event_kind::loss, f, len, 0);
        return;
    }
    uint64_t departs = now;
    if (imp.rate_bps) {
        // Frames still waiting to start on the link.
        std::vector<uint64_t>& q = d.link_starts;
        size_t gone = 0;
        // Start times are pushed in rising order, so those that have passed form a prefix. The
        // frame now being sent is not counted against queue_frames.
        while (gone < q.size() && q[gone] <= now)
            gone++;
        q.erase(q.begin(), q.begin() + long(gone));
        if (q.size() >= imp.queue_frames) {
            d.dropped++;
            note(now, side, wire_event_kind::queue_drop, f, len, 0);
            return;
        }
        uint64_t start = d.link_free > now ? d.link_free : now;
        uint64_t bits = uint64_t(len + 24) * 8;
        // Rounded up to whole ticks. A 1476-byte frame counts as 1500 bytes, or 12000 bits, which
        // takes 120 microseconds at 100 Mbit/s.
        uint64_t ticks = (bits * orvek::HOST_TB_FREQ + imp.rate_bps - 1) / imp.rate_bps;
        d.link_free = start + ticks;
        departs = d.link_free;
        if (start > now) {
            q.push_back(start);
            note(now, side, wire_event_kind::queued, f, len, start - now);
        }
    }
    // The delay and the hold are added after the link time and do not touch link_free, so later
    // frames can leave while this one is still on its way.
    uint64_t arrives = departs + wire_ticks(imp.delay_ns);
    if (r_reorder < imp.reorder) {
        uint64_t hold = wire_ticks(imp.reorder_ns);
        arrives += hold;
        note(now, side, wire_event_kind::reorder, f, len, hold);
    }
    queue_frame(arrives, 1 - side, f, len);
    if (r_dup < imp.duplicate) {
        uint64_t gap = wire_ticks(imp.duplicate_gap_ns);
        note(now, side, wire_event_kind::duplicate, f, len, gap);
        queue_frame(arrives + gap, 1 - side, f, len);
    }
    arm();
}

void impaired_wire::queue_frame(uint64_t when, int to, const uint8_t* f, size_t len)
{
    // The counter makes each key unique and keeps frames with the same arrival tick in the order
    // they were queued. The bytes are copied, so the sender may reuse its buffer.
    pending_.emplace(std::make_pair(when, order_++), std::make_pair(to, std::vector<uint8_t>(f, f + len)));
}

void impaired_wire::arm()
{
    // A receiver may send while deliver_due is running; deliver_due arms the event itself once its
    // loop ends.
    if (delivering_)
        return;
    if (pending_.empty()) {
        if (tick_.ev.queued)
            orvek::host_event_cancel(&tick_.ev);
        return;
    }
    uint64_t when = pending_.begin()->first.first;
    // A newly sent frame may arrive before the one the event was set for, so the event is set
    // again whenever the earliest tick has changed.
    if (!tick_.ev.queued || tick_.ev.when != when)
        orvek::host_event_schedule(&tick_.ev, when);
}

void impaired_wire::fire(orvek::host_event* ev)
{
    // The cast relies on ev being the first member of wire_tick.
    reinterpret_cast<wire_tick*>(ev)->wire->deliver_due();
}

void impaired_wire::deliver_due()
{
    delivering_ = true;
    uint64_t now = orvek::get_tb();
    while (!pending_.empty() && pending_.begin()->first.first <= now) {
        auto it = pending_.begin();
        uint64_t when = it->first.first;
        int to = it->second.first;
        std::vector<uint8_t> frame = std::move(it->second.second);
        // The frame is moved out and its entry erased before the receiver runs, because the
        // receiver may send and so change pending_; in_flight no longer counts it by then.
        pending_.erase(it);
        capture(when, frame.data(), frame.size());
        arrived_[to]++;
        if (ends_[to].rx)
            ends_[to].rx(ends_[to].ctx, frame.data(), frame.size());
    }
    delivering_ = false;
    arm();
}

void impaired_wire::capture(uint64_t when, const uint8_t* f, size_t len)
{
    if (!file_)
        return;
    uint64_t ns = ns_from_ticks(when);
    // Stamped with the tick the frame was due, not the time the event ran, so a late event does
    // not distort the capture's timing.
    put32(file_, uint32_t(ns / NS_PER_S));
    put32(file_, uint32_t(ns % NS_PER_S));
    put32(file_, uint32_t(len));
    put32(file_, uint32_t(len));
    std::fwrite(f, 1, len, file_);
}

void impaired_wire::flush()
{
    if (file_)
        std::fflush(file_);
}

}  // namespace testsupport
