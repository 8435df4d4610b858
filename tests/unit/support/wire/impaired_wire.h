// An impaired Ethernet wire between two ends (an eTSEC model, an lwIP peer,
// or a test's own code), in the simulated board's virtual time.
//
// A frame an end sends (send, or the transmit functions below) meets, in
// this order and separately for each direction: the MTU black hole (a frame
// whose payload beyond the Ethernet header and one VLAN tag is longer than
// the limit is silently dropped), loss, the rate limit with its queue (the
// link sends one frame at a time at rate_bps, counting 24 bytes of preamble,
// FCS and gap per frame; a frame that finds queue_frames frames already
// waiting is dropped), the one-way delay, reordering (the frame is held
// back reorder_ns longer, so that later frames overtake it) and duplication
// (a second copy arrives duplicate_gap_ns after the first). Each frame
// draws its three random numbers (loss, reorder, duplicate) from its
// direction's generator, seeded from the wire's seed, whatever the
// impairments in force: one seed gives one sequence of decisions.
//
// Frames arrive through a device-model event (host_event) at their virtual
// time: they move while virtual time does (host_time_advance, or a kernel
// task's sleep). Every frame is written, with its arrival time, to the
// wire's capture file (a pcap with nanosecond stamps) as it reaches its end;
// what the wire drops, holds back, duplicates or queues is recorded in its
// log instead, with the frame's TCP stream where it has one. wire_check.h
// reads both.
//
// The seed comes from wire_seed (ORVEK_TCP_WIRE_SEED repeats a run) and is
// printed with the capture's path when the wire is made. The capture is
// removed when the wire goes, unless the running test has failed, the test
// asked to keep it, or ORVEK_TCP_WIRE_CAPTURE_DIR names where captures are
// kept (then the log is written beside it, as <capture>.log).
//
// Single-threaded, as the simulated board is; an end's receive function is
// called from the wire's event (interrupts disabled), and may send at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <orvek/host/platform.h>

namespace testsupport {

// ---- Run settings from the environment ---------------------------------

// The seed for a wire named name: ORVEK_TCP_WIRE_SEED (a number, or
// "random" for a fresh one), else a fixed value made from the name, so that
// a test's default run is the same every time.
uint64_t wire_seed(const std::string& name);
// How many bytes a transfer test moves: ORVEK_TCP_WIRE_BYTES, else
// short_default (the short run CI makes).
size_t wire_bytes(size_t short_default);

// ---- Frames ------------------------------------------------------------

// A TCP segment's place in its connection, read from an Ethernet frame
// (IPv4 or IPv6, one VLAN tag at most, IPv6 extension headers before TCP;
// a fragment other than the first has no TCP header to read).
struct tcp_segment_view {
    bool tcp = false;
    bool v6 = false;
    std::string src, dst;  // address texts
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    size_t payload = 0;
    // "src:sport>dst:dport", the direction's key, and the connection's key,
    // the same for both directions.
    std::string flow() const;
    std::string stream() const;
};
tcp_segment_view read_tcp_segment(const uint8_t* frame, size_t len);

// ---- Impairments and the log -------------------------------------------

struct wire_impairment {
    double loss = 0;       // probability that a frame is dropped
    double reorder = 0;    // probability that a frame is held back
    uint64_t reorder_ns = 2000000;
    double duplicate = 0;  // probability that a frame arrives twice
    uint64_t duplicate_gap_ns = 10000;
    uint64_t delay_ns = 0;  // one-way delay
    uint64_t rate_bps = 0;  // 0: no limit
    unsigned queue_frames = 64;  // frames that may wait for the limited link
    size_t mtu_blackhole = 0;    // 0: none; else the largest payload that passes
};

enum class wire_event_kind {
    loss,        // dropped by the loss probability
    queue_drop,  // dropped: the rate limit's queue was full
    blackhole,   // dropped: longer than the MTU black hole lets through
    queued,      // waited extra_ns for the rate-limited link
    reorder,     // held back extra_ns
    duplicate,   // a second copy sent extra_ns after the first
};
const char* wire_event_name(wire_event_kind kind);

struct wire_event {
    uint64_t time_ns;  // when the end sent the frame
    int dir;           // 0: from end 0 to end 1; 1: the other way
    wire_event_kind kind;
    size_t len;
    uint64_t extra_ns;
    tcp_segment_view seg;  // the frame's TCP segment, if it carried one
};
std::string wire_event_text(const wire_event& e);

// ---- The wire ----------------------------------------------------------

class impaired_wire {
public:
    using rx_fn = void (*)(void* ctx, const uint8_t* frame, size_t len);

    // name: the test's name for the wire (its default seed and the file
    // name of its capture); seed: usually wire_seed(name).
    impaired_wire(const std::string& name, uint64_t seed);
    ~impaired_wire();
    impaired_wire(const impaired_wire&) = delete;
    impaired_wire& operator=(const impaired_wire&) = delete;

    // The impairments of frames sent from end `from` (0 or 1); change them
    // at any time, they apply to frames sent from then on.
    wire_impairment& impair(int from) { return dir_[from & 1].imp; }

    // What receives the frames arriving at end `side`; null: they are
    // captured and go nowhere.
    void attach(int side, rx_fn rx, void* ctx);
    // A frame end `side` sends (without FCS); the wire copies it.
    void send(int side, const uint8_t* frame, size_t len);
    // Transmit functions with the shape lwpeer_new and host_etsec_init take,
    // with port(side) as their context.
    void* port(int side) { return &ports_[side & 1]; }
    static void lwip_tx(void* port, const void* frame, size_t len);
    static void etsec_tx(void* port, const uint8_t* frame, size_t len);

    uint64_t seed() const { return seed_; }
    const std::string& capture_path() const { return path_; }
    const std::vector<wire_event>& log() const { return log_; }
    // Writes out what the capture file has buffered (wire_check does).
    void flush();
    void keep_capture() { keep_ = true; }
    // Frames sent by end `from`, and of those the ones dropped; frames that
    // arrived at end `to` (duplicates counted).
    unsigned long sent(int from) const { return dir_[from & 1].sent; }
    unsigned long dropped(int from) const { return dir_[from & 1].dropped; }
    unsigned long arrived(int to) const { return arrived_[to & 1]; }
    // Frames on their way.
    size_t in_flight() const { return pending_.size(); }

private:
    struct direction {
        wire_impairment imp;
        uint64_t rng[4];
        uint64_t link_free = 0;             // tick the link finishes its last frame
        std::vector<uint64_t> link_starts;  // ticks queued frames start on the link
        unsigned long sent = 0, dropped = 0;
    };
    struct wire_port {
        impaired_wire* wire;
        int side;
    };
    struct wire_tick {
        orvek::host_event ev;
        impaired_wire* wire;
    };
    struct end {
        rx_fn rx = nullptr;
        void* ctx = nullptr;
    };

    double draw(direction& d);
    void note(uint64_t now, int dir, wire_event_kind kind, const uint8_t* f, size_t len, uint64_t extra);
    void queue_frame(uint64_t when, int to, const uint8_t* f, size_t len);
    void arm();
    void deliver_due();
    void capture(uint64_t when, const uint8_t* f, size_t len);
    static void fire(orvek::host_event* ev);

    std::string name_;
    uint64_t seed_;
    std::string path_;
    std::FILE* file_ = nullptr;
    bool keep_ = false;
    direction dir_[2];
    end ends_[2];
    wire_port ports_[2];
    wire_tick tick_;
    // Frames on their way, by arrival tick and then in the order sent.
    std::map<std::pair<uint64_t, uint64_t>, std::pair<int, std::vector<uint8_t>>> pending_;
    uint64_t order_ = 0;
    bool delivering_ = false;
    unsigned long arrived_[2] = {0, 0};
    std::vector<wire_event> log_;
};

// The simulated board's virtual time in nanoseconds, and the first
// timebase tick at or after a time in nanoseconds.
uint64_t wire_now_ns();
uint64_t wire_ticks(uint64_t ns);

}  // namespace testsupport
