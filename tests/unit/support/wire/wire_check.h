// The protocol analyser's reading of an impaired wire's capture, held
// against the wire's log. The check fails a capture that has:
// - a frame the analyser finds malformed, or an error-level finding of its
//   (a bad IPv4, TCP, UDP, ICMP or ICMPv6 checksum among them: every
//   checksum is verified);
// - a TCP segment acknowledging data that never crossed the wire (read
//   from the frames themselves: every sequence number of the other
//   direction up to the acknowledgement arrived before it);
// - a lost-segment, retransmission, out-of-order or duplicate-ACK flag on a
//   TCP connection that nothing in the log explains: a lost (or held-back)
//   segment of that direction before it for lost-segment and out-of-order
//   flags (duplication too for out-of-order), any logged impairment of the
//   connection, either way, before it for retransmissions and duplicate
//   ACKs.
// Payloads on every TCP and UDP port of the capture are read as plain data
// (no guessing of protocols on random bytes) unless the test decodes them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/wire/impaired_wire.h"

namespace testsupport {

struct wire_check_options {
    // The analyser's "-d" rules; with any given, payloads are decoded by
    // port as the analyser would, these rules aside.
    std::vector<std::string> decode_as;
    // false: only what the analyser says of each frame's form (malformed
    // frames, checksums, errors), not the sequence checks: for captures
    // where fragments hide segments from them, or where a hop beyond the
    // wire drops segments.
    bool sequence_checks = true;
};

struct wire_check_result {
    size_t frames = 0;
    std::vector<std::string> problems;
    // The analyser's flags, by name ("retransmission", "duplicate_ack",
    // "zero_window", ...): how many frames carry each.
    std::map<std::string, unsigned> flags;
    bool ok() const { return problems.empty(); }
    unsigned flagged(const std::string& name) const
    {
        auto it = flags.find(name);
        return it == flags.end() ? 0 : it->second;
    }
    // The problems, one a line (the first 40).
    std::string report() const;
};

// Checks the capture file at pcap against the log of the wire that wrote it.
wire_check_result wire_check(const std::string& pcap, const std::vector<wire_event>& log,
                             const wire_check_options& options = {});
// Checks a wire's capture so far.
wire_check_result wire_check(impaired_wire& wire, const wire_check_options& options = {});

// A capture file's frames (classic pcap, microsecond or nanosecond stamps);
// empty when the file cannot be read.
struct captured_frame {
    uint64_t time_ns;
    std::vector<uint8_t> data;
};
std::vector<captured_frame> read_capture(const std::string& path);
// Writes frames as a capture with nanosecond stamps (Ethernet).
bool write_capture(const std::string& path, const std::vector<captured_frame>& frames);

}  // namespace testsupport
