// The host platform's test NIC: a network device with any number of queues
// whose carrier the test sets, whose every driver operation is recorded, and
// each of whose operations the test can make fail.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <orvek/netdevice.h>

namespace test_nic {

// The driver operations the test NIC fills, as recorded and as made to fail.
enum class op { init, uninit, open, stop, change_rx_flags, set_rx_mode, set_mac_address, validate_addr,
                change_mtu, change_carrier };

const char* op_name(op o);

// The driver's private state of one test NIC.
struct nic {
    // Every operation called, in order, with its argument where it has one
    // ("change_mtu 1400", "change_rx_flags 0x100").
    std::vector<std::string> calls;
    // The error an operation returns instead of doing its work (0: works).
    std::map<op, int> fail;
    // Counted calls of the destructor hook.
    int destructed = 0;
    struct data_path* data = nullptr;  // with options::data
};

// How a received frame is laid out in its buffer.
enum class layout { linear, frag0, frags };

// One received frame waiting in a receive ring.
struct rx_slot {
    std::vector<uint8_t> bytes;
    layout how = layout::linear;
    uint32_t hash = 0;  // the receive-side-scaling hash the NIC stamps (0: none)
};

// One receive ring: its frames, its NAPI context and its interrupt.
struct rx_ring {
    orvek::napi_struct napi{};
    std::deque<rx_slot> frames;
    unsigned index = 0;
    unsigned source = 0;      // MPIC source of its interrupt
    unsigned virq = 0;
    bool irq_masked = false;  // the NIC's own mask: set by the handler, cleared on completion
    int interrupts = 0;       // handler runs
    int polls = 0;
    std::vector<int> poll_work;  // what each poll returned
    // Called after each frame the poll takes (frame number within the
    // poll), so a test can inject interrupts at chosen points.
    void (*after_frame)(rx_ring* r, int n, void* arg) = nullptr;
    void* after_frame_arg = nullptr;
};

// The data side of a test NIC: receive rings with NAPI and interrupts,
// transmit rings with byte queue limits and completion, and the wire.
struct data_path {
    orvek::net_device* dev = nullptr;
    std::vector<std::unique_ptr<rx_ring>> rx;
    unsigned rx_ring_size = 256;
    unsigned tx_ring_size = 256;
    bool use_gro = true;        // napi_gro_receive / napi_gro_frags; else netif_receive_skb
    bool use_frags_api = false; // build frag layouts in the spare frame and call napi_gro_frags
    // Frames sent, in order, as their bytes on the wire, and the queue of each.
    std::vector<std::vector<uint8_t>> wire;
    std::vector<unsigned> wire_queue;
    std::vector<bool> more_hint;
    // Frames the driver holds per transmit queue until completion.
    std::vector<std::deque<orvek::sk_buff*>> tx_ring;
    // Transmit calls (counted from 1) that answer busy.
    std::set<int> busy_at;
    int xmit_calls = 0;
    // Frames with an out-of-band tag the driver saw (it inserts the tag
    // itself only with the hardware-insert feature).
    int xmit_with_tag = 0;
    // Called with each frame as it goes on the wire (a peer that answers at
    // once, say).
    void (*on_wire)(const std::vector<uint8_t>& bytes, void* arg) = nullptr;
    void* on_wire_arg = nullptr;
    // XDP frame transmit (data_options::xdp): each call's frame count and
    // flags, and how many frames a call takes at most (the rest it leaves
    // to the caller; negative: all). Frames taken go on the wire.
    std::vector<std::pair<int, uint32_t>> xdp_xmit_calls;
    int xdp_xmit_accept = -1;
    std::vector<const void*> xdp_frames;  // each frame taken, as its record's address
};

struct data_options {
    unsigned rx_ring_size = 256;
    unsigned tx_ring_size = 256;
    int weight = 64;
    bool use_gro = true;
    // Frame transmit for XDP redirects (with fragments), as a redirect
    // target offers it.
    bool xdp = false;
};

struct options {
    const char* name = "tnic%d";
    unsigned int txqs = 1;
    unsigned int rxqs = 1;
    unsigned int tx_queue_len = 0;  // 0: what the core gives (1000 with a data path)
    bool with_ops = true;           // fill the operation table
    bool unicast_filter = false;    // IFF_UNICAST_FLT
    bool with_destructor = false;
    bool data = false;              // a data path: rings, NAPI, interrupts, transmit
    data_options data_opts = {};
};

// A new, unregistered test NIC (Ethernet-like: type 1, 6-byte address,
// MTU 1500 within 68..9000), or null when allocation failed.
orvek::net_device* alloc(const options& o = {});
nic& state(orvek::net_device* dev);
// The calls recorded since the last take, cleared.
std::vector<std::string> take_calls(orvek::net_device* dev);
// Sets the carrier as a PHY would.
void set_carrier(orvek::net_device* dev, bool on);

// Its operation table, for tests that compare against it.
extern const orvek::net_device_ops ops;
extern const orvek::net_device_ops data_ops;
extern const orvek::net_device_ops xdp_data_ops;  // data_ops with XDP frame transmit

// ---- Data path (options::data) ----

data_path& data(orvek::net_device* dev);
// Sets up the data side of a NIC being allocated (its setup hook calls it).
void data_setup(orvek::net_device* dev, nic* n, const data_options& o);
// Puts a frame in receive ring q as the NIC's DMA would, and raises the
// ring's interrupt unless the NIC masked it. False when the ring is full.
bool receive(orvek::net_device* dev, unsigned q, std::vector<uint8_t> bytes, layout how = layout::linear,
             uint32_t hash = 0);
// Completes up to n transmitted frames of queue q (all when negative) as
// the NIC's transmit-done interrupt would: frees them, reports them to the
// byte queue limits and wakes the queue.
int complete_tx(orvek::net_device* dev, unsigned q, int n = -1);
// Lets pending interrupts and softirqs run (interrupts on, then off again
// as they were).
void run_pending();

}  // namespace test_nic
