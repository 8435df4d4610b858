// The analyser's check of a wire's capture: one row of fields per frame,
// each flag held against the log's impairments of the frame's connection.
#include "wire_check.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>

namespace testsupport {

namespace {

// The fields read per frame, in this order.
enum field {
    F_NUMBER,
    F_MALFORMED,
    F_IP_SUM,
    F_TCP_SUM,
    F_UDP_SUM,
    F_ICMP_SUM,
    F_ICMP6_SUM,
    F_SEVERITY,
    F_MESSAGE,
    F_PROTOCOLS,
    F_FLAGS  // the analysis flags follow, as in FLAG_FIELDS
};
const char* const FIELDS[] = {"frame.number",          "_ws.malformed",         "ip.checksum.status",
                              "tcp.checksum.status",   "udp.checksum.status",   "icmp.checksum.status",
                              "icmpv6.checksum.status", "_ws.expert.severity",  "_ws.expert.message",
                              "frame.protocols"};
const char* const FLAG_FIELDS[] = {"retransmission",     "fast_retransmission", "spurious_retransmission",
                                   "out_of_order",       "lost_segment",        "duplicate_ack",
                                   "ack_lost_segment",   "zero_window",         "zero_window_probe",
                                   "window_full",        "keep_alive",          "window_update"};
constexpr unsigned N_FLAGS = sizeof FLAG_FIELDS / sizeof FLAG_FIELDS[0];
constexpr unsigned EXPERT_ERROR = 0x00800000;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(s);
    while (std::getline(in, cell, sep))
        out.push_back(cell);
    return out;
}

// The TCP and UDP ports of a frame (IPv4 or IPv6 without extension
// headers are enough to find the ports the capture uses).
void collect_ports(const captured_frame& f, std::set<unsigned>* tcp, std::set<unsigned>* udp)
{
    tcp_segment_view s = read_tcp_segment(f.data.data(), f.data.size());
    if (s.tcp) {
        tcp->insert(s.sport);
        tcp->insert(s.dport);
        return;
    }
    const uint8_t* p = f.data.data();
    size_t len = f.data.size(), off = 14;
    if (len < 14)
        return;
    uint16_t type = get16(p + 12);
    if (type == 0x8100 && len >= 18) {
        type = get16(p + 16);
        off = 18;
    }
    size_t l4 = 0;
    if (type == 0x0800 && len >= off + 20 && p[off + 9] == 17 && (get16(p + off + 6) & 0x1fff) == 0)
        l4 = off + size_t(p[off] & 15) * 4;
    else if (type == 0x86dd && len >= off + 40 && p[off + 6] == 17)
        l4 = off + 40;
    if (l4 && len >= l4 + 4) {
        udp->insert(get16(p + l4));
        udp->insert(get16(p + l4 + 2));
    }
}

// A TCP checksum field of 0xffff where the sum over the segment folds to
// zero: the one's-complement negative zero, which receivers take (the sum
// with the field included still folds to 0xffff), but which the analyser,
// comparing the field with the 0x0000 it computes, calls bad. Frames of
// IPv4 without fragmentation or IPv6 without extension headers.
bool tcp_sum_is_negative_zero(const captured_frame& f)
{
    const uint8_t* p = f.data.data();
    size_t len = f.data.size(), off = 14;
    if (len < 14)
        return false;
    uint16_t type = get16(p + 12);
    if (type == 0x8100 && len >= 18) {
        type = get16(p + 16);
        off = 18;
    }
    uint32_t sum = 0;
    size_t l4 = 0, l4_len = 0;
    if (type == 0x0800 && len >= off + 20 && p[off + 9] == 6 && (get16(p + off + 6) & 0x3fff) == 0) {
        size_t ihl = size_t(p[off] & 15) * 4, total = get16(p + off + 2);
        if (ihl < 20 || total < ihl || off + total > len)
            return false;
        for (size_t i = 12; i < 20; i += 2)
            sum += get16(p + off + i);
        l4 = off + ihl;
        l4_len = total - ihl;
        sum += 6 + uint32_t(l4_len);
    } else if (type == 0x86dd && len >= off + 40 && p[off + 6] == 6) {
        l4_len = get16(p + off + 4);
        if (off + 40 + l4_len > len)
            return false;
        for (size_t i = 8; i < 40; i += 2)
            sum += get16(p + off + i);
        l4 = off + 40;
        sum += 6 + uint32_t(l4_len);
    } else {
        return false;
    }
    if (l4_len < 20 || get16(p + l4 + 16) != 0xffff)
        return false;
    for (size_t i = 0; i + 1 < l4_len; i += 2)
        sum += get16(p + l4 + i);
    if (l4_len & 1)
        sum += uint32_t(p[l4 + l4_len - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

std::string shell_quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::vector<std::string>> analyse(const std::string& pcap, const std::vector<std::string>& decode_as)
{
    std::string cmd = std::string(ORVEK_TSHARK) + " -n -r " + shell_quote(pcap) +
                      " -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE -o ip.check_checksum:TRUE"
                      " -o tcp.analyze_sequence_numbers:TRUE -o tcp.desegment_tcp_streams:FALSE"
                      " -o ip.defragment:TRUE -o ipv6.defragment:TRUE"
                      " -T fields -E separator=/t -E occurrence=a -E aggregator='|'";
    for (const std::string& d : decode_as)
        cmd += " -d " + shell_quote(d);
    for (const char* f : FIELDS)
        cmd += std::string(" -e ") + f;
    for (const char* f : FLAG_FIELDS)
        cmd += std::string(" -e tcp.analysis.") + f;
    cmd += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return rows;
    std::string line;
    char buf[8192];
    while (std::fgets(buf, sizeof buf, p)) {
        line += buf;
        if (line.empty() || line.back() != '\n')
            continue;
        line.pop_back();
        std::vector<std::string> row = split(line, '\t');
        row.resize(F_FLAGS + N_FLAGS);
        rows.push_back(row);
        line.clear();
    }
    pclose(p);
    return rows;
}

// The earliest logged impairment of each kind, per direction of each TCP
// connection: a flag at time t has a cause of a kind when that kind's
// earliest event of the connection (or of the direction) is not after t.
class cause_index {
public:
    explicit cause_index(const std::vector<wire_event>& log)
    {
        for (const wire_event& e : log) {
            if (!e.seg.tcp)
                continue;
            auto [it, fresh] = earliest_.try_emplace({e.seg.flow(), int(e.kind)}, e.time_ns);
            if (!fresh && e.time_ns < it->second)
                it->second = e.time_ns;
        }
    }
    // A cause of one of the kinds (all kinds when empty) at or before time,
    // in the segment's own direction only when same_flow.
    bool explains(const tcp_segment_view& s, uint64_t time, bool same_flow,
                  std::initializer_list<wire_event_kind> kinds) const
    {
        static constexpr wire_event_kind ALL[] = {wire_event_kind::loss,    wire_event_kind::queue_drop,
                                                  wire_event_kind::blackhole, wire_event_kind::queued,
                                                  wire_event_kind::reorder, wire_event_kind::duplicate};
        std::vector<wire_event_kind> ks(kinds);
        if (ks.empty())
            ks.assign(std::begin(ALL), std::end(ALL));
        tcp_segment_view back = s;
        std::swap(back.src, back.dst);
        std::swap(back.sport, back.dport);
        for (const std::string& flow : {s.flow(), back.flow()}) {
            for (wire_event_kind k : ks) {
                auto it = earliest_.find({flow, int(k)});
                if (it != earliest_.end() && it->second <= time)
                    return true;
            }
            if (same_flow)
                break;
        }
        return false;
    }

private:
    std::map<std::pair<std::string, int>, uint64_t> earliest_;
};

// Which sequence numbers of each direction of each TCP connection have
// crossed the wire, from its SYN on: an acknowledgement beyond the first
// byte not yet seen acknowledges data that never crossed. (The analyser's
// own flag for this follows its guesses at segment boundaries, which
// retransmissions cut differently under heavy impairment.)
class ack_coverage {
public:
    // Takes a frame in capture order: false when it acknowledges data of
    // the other direction that has not crossed.
    bool take(const tcp_segment_view& s)
    {
        constexpr uint8_t FIN = 0x01, SYN = 0x02, ACK = 0x10;
        direction& d = dirs_[s.flow()];
        if (s.flags & SYN) {
            d.isn = s.seq;
            d.known = true;
            d.frontier = 0;
            d.ranges.clear();
        }
        if (d.known) {
            uint32_t start = s.seq - d.isn;
            uint32_t len = uint32_t(s.payload) + (s.flags & SYN ? 1 : 0) + (s.flags & FIN ? 1 : 0);
            if (len)
                d.add(start, start + len);
        }
        if (!(s.flags & ACK))
            return true;
        tcp_segment_view back = s;
        std::swap(back.src, back.dst);
        std::swap(back.sport, back.dport);
        auto it = dirs_.find(back.flow());
        if (it == dirs_.end() || !it->second.known)
            return true;
        uint32_t acked = s.ack - it->second.isn;
        // Acknowledgements below the frontier (old ones) pass; so does one
        // within 2^31 behind it, as sequence numbers compare.
        return int32_t(acked - it->second.frontier) <= 0;
    }

private:
    struct direction {
        bool known = false;
        uint32_t isn = 0;
        uint32_t frontier = 0;                // every number below has crossed
        std::map<uint32_t, uint32_t> ranges;  // crossed ranges beyond it
        void add(uint32_t from, uint32_t to)
        {
            if (int32_t(to - frontier) <= 0)
                return;
            auto& end = ranges[from];
            if (int32_t(to - end) > 0)
                end = to;
            while (!ranges.empty()) {
                auto first = ranges.begin();
                if (int32_t(first->first - frontier) > 0)
                    break;
                if (int32_t(first->second - frontier) > 0)
                    frontier = first->second;
                ranges.erase(first);
            }
        }
    };
    std::map<std::string, direction> dirs_;
};

std::string frame_text(const std::string& number, const tcp_segment_view& s)
{
    std::string t = "frame " + number;
    if (s.tcp)
        t += " (tcp " + s.flow() + " seq " + std::to_string(s.seq) + " ack " + std::to_string(s.ack) +
             " payload " + std::to_string(s.payload) + ")";
    return t;
}

}  // namespace

std::string wire_check_result::report() const
{
    std::string s;
    for (size_t i = 0; i < problems.size() && i < 40; i++)
        s += problems[i] + "\n";
    if (problems.size() > 40)
        s += std::to_string(problems.size() - 40) + " more\n";
    return s;
}

std::vector<captured_frame> read_capture(const std::string& path)
{
    std::vector<captured_frame> frames;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return frames;
    uint32_t hdr[6];
    if (std::fread(hdr, 4, 6, f) != 6 || (hdr[0] != 0xa1b2c3d4 && hdr[0] != 0xa1b23c4d)) {
        std::fclose(f);
        return frames;
    }
    uint64_t sub = hdr[0] == 0xa1b23c4d ? 1 : 1000;
    uint32_t rec[4];
    while (std::fread(rec, 4, 4, f) == 4) {
        captured_frame c;
        c.time_ns = uint64_t(rec[0]) * 1000000000ull + uint64_t(rec[1]) * sub;
        c.data.resize(rec[2]);
        if (rec[2] && std::fread(c.data.data(), 1, rec[2], f) != rec[2])
            break;
        frames.push_back(std::move(c));
    }
    std::fclose(f);
    return frames;
}

bool write_capture(const std::string& path, const std::vector<captured_frame>& frames)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const uint32_t hdr[6] = {0xa1b23c4d, 2 | 4u << 16, 0, 0, 262144, 1};
    std::fwrite(hdr, 4, 6, f);
    for (const captured_frame& c : frames) {
        const uint32_t rec[4] = {uint32_t(c.time_ns / 1000000000ull), uint32_t(c.time_ns % 1000000000ull),
                                 uint32_t(c.data.size()), uint32_t(c.data.size())};
        std::fwrite(rec, 4, 4, f);
        std::fwrite(c.data.data(), 1, c.data.size(), f);
    }
    return std::fclose(f) == 0;
}

wire_check_result wire_check(const std::string& pcap, const std::vector<wire_event>& log,
                             const wire_check_options& options)
{
    wire_check_result r;
    std::vector<captured_frame> frames = read_capture(pcap);
    r.frames = frames.size();
    if (frames.empty()) {
        r.problems.push_back("the capture " + pcap + " has no frames");
        return r;
    }
    std::vector<std::string> decode_as = options.decode_as;
    if (decode_as.empty()) {
        std::set<unsigned> tcp, udp;
        for (const captured_frame& f : frames)
            collect_ports(f, &tcp, &udp);
        for (unsigned p : tcp)
            decode_as.push_back("tcp.port==" + std::to_string(p) + ",data");
        for (unsigned p : udp)
            decode_as.push_back("udp.port==" + std::to_string(p) + ",data");
    }
    auto rows = analyse(pcap, decode_as);
    cause_index causes(log);
    ack_coverage coverage;
    if (rows.size() != frames.size()) {
        r.problems.push_back("the analyser read " + std::to_string(rows.size()) + " of the capture's " +
                             std::to_string(frames.size()) + " frames");
        return r;
    }
    for (size_t i = 0; i < rows.size(); i++) {
        const std::vector<std::string>& row = rows[i];
        tcp_segment_view s = read_tcp_segment(frames[i].data.data(), frames[i].data.size());
        std::string where = frame_text(row[F_NUMBER], s);
        if (options.sequence_checks && s.tcp && !coverage.take(s))
            r.problems.push_back(where + ": acknowledges a segment never seen on the wire");
        if (!row[F_MALFORMED].empty())
            r.problems.push_back(where + ": malformed (" + row[F_PROTOCOLS] + ")");
        // The TCP or UDP header inside an ICMP error quotes a packet cut to
        // what fits the message: its checksum cannot be checked.
        const std::string& layers = row[F_PROTOCOLS];
        bool quoted = layers.find(":icmp:") != std::string::npos || layers.find(":icmpv6:") != std::string::npos;
        for (int f : {F_IP_SUM, F_TCP_SUM, F_UDP_SUM, F_ICMP_SUM, F_ICMP6_SUM}) {
            if (quoted && (f == F_TCP_SUM || f == F_UDP_SUM))
                continue;
            for (const std::string& v : split(row[f], '|'))
                if (v == "0" && !(f == F_TCP_SUM && tcp_sum_is_negative_zero(frames[i])))
                    r.problems.push_back(where + ": bad " + FIELDS[f]);
        }
        std::vector<std::string> sev = split(row[F_SEVERITY], '|'), msg = split(row[F_MESSAGE], '|');
        for (size_t k = 0; k < sev.size(); k++) {
            if (unsigned(std::strtoul(sev[k].c_str(), nullptr, 0)) == EXPERT_ERROR &&
                (k >= msg.size() || msg[k].rfind("Bad checksum", 0) != 0))
                r.problems.push_back(where + ": " + (k < msg.size() ? msg[k] : "an error"));
        }
        for (unsigned k = 0; k < N_FLAGS; k++) {
            if (row[F_FLAGS + k].empty() || !options.sequence_checks)
                continue;
            std::string flag = FLAG_FIELDS[k];
            r.flags[flag]++;
            uint64_t t = frames[i].time_ns;
            using K = wire_event_kind;
            bool why = false;
            bool needs_cause = true;
            if (flag == "lost_segment") {
                why = causes.explains(s, t, true, {K::loss, K::queue_drop, K::blackhole, K::reorder});
            } else if (flag == "out_of_order") {
                why = causes.explains(s, t, true, {K::reorder, K::loss, K::queue_drop, K::blackhole, K::duplicate});
            } else if (flag == "retransmission" || flag == "fast_retransmission" ||
                       flag == "spurious_retransmission" || flag == "duplicate_ack") {
                why = causes.explains(s, t, false, {});
            } else {
                needs_cause = false;
            }
            if (needs_cause && !why)
                r.problems.push_back(where + ": " + flag + " with no impairment on the wire to cause it");
        }
    }
    return r;
}

wire_check_result wire_check(impaired_wire& wire, const wire_check_options& options)
{
    wire.flush();
    return wire_check(wire.capture_path(), wire.log(), options);
}

}  // namespace testsupport
