// Register-level model of a QCA8327/QCA8337 switch, built from its register
// tables and its management-frame format.
//
// MDIO: the switch answers at addresses 0x10-0x18 of a test MDIO bus. Address
// 0x18 register 0 is the page register; a 32-bit register r lives at address
// 0x10 | (r >> 6 & 7), low half at MDIO register (r >> 1) & 0x1e, high half one
// above, in page (r >> 9) & 0x3ff. A low-half write is held until the high half
// arrives (so a 32-bit register changes once); a lone high-half write merges
// with the register's current low half. Each MDIO transfer takes 25.6 us of
// virtual time.
//
// Registers: identity (0x0000), the internal MDIO master (0x003c) on the PHY
// models of ports 1-5 (internal addresses 0-4; busy clears at once unless
// stuck), the address-table engine (0x0600-0x060c: flush, load with a full
// flag, purge, flush a port, walk, search), the VLAN engine (0x0610/0x0614:
// load with a full flag, purge, read), the counter engine (0x0034: flush,
// autocast of one frame per port), and plain storage for the rest. Choices
// where the hardware is not described: the address table holds
// HOST_QCA8K_FDB_SIZE entries, the VLAN table HOST_QCA8K_VLAN_SIZE; a walk
// orders entries by insertion.
//
// Management frames: host_qca8k_receive takes a frame sent to the CPU port;
// a register read/write request (QCA header type 1) is executed and
// acknowledged through the send hook.
//
// Data path: a tagged frame from the CPU (header type 0 with the from-CPU
// bit) leaves, header removed, on the ports of its port bits. A frame that
// enters a front port (host_qca8k_port_receive) with its receive MAC on
// goes by the port's lookup control: link-local frames (01:80:c2:00:00:0x)
// go to the CPU ports in every state; otherwise the state decides (below
// learning: dropped; learning: learnt only; forwarding: learnt and
// forwarded), and only front ports in the forwarding state send what the
// switch forwards (a frame from the CPU leaves on its port bits in any
// state). With 802.1Q mode 3 the frame's VLAN (its tag or the port's
// default VLAN) must list the port, and the frame leaves only on the
// ports that VLAN lists. Learning (bit 20) records the source
// as a learnt entry (status 7) unless a static entry has it. A known
// destination goes to its entry's ports, any other to every port; an IGMP
// or MLD message (membership queries, reports and leaves) goes to the
// IGMP ports of 0x0624 (bits 30:24) as well, so that the CPU hears every
// report even of a group the table already holds; all within the port's
// member ports. A CPU port (header mode set in
// 0x009c + 4p) gets the frame with a QCA header (type 0, source port)
// through the send hook, any other port through port_out when its
// transmit MAC is on. Mirroring: a frame entering a port with ingress
// mirroring (lookup bit 25) is copied to the monitor port (0x0620 bits
// 7:4) before the lookup; one leaving a port with egress mirroring
// (0x0974 + 8p bit 16) is copied there too. Egress tagging in 802.1Q
// mode 3: a frame leaving a front port takes the VLAN entry's egress mode
// for that port (untagged: tag removed and padded to 60 bytes, tagged: a
// tag of the VLAN added); the CPU port gets it as it entered (the choice
// here). Ageing: a learnt
// entry not seen for the ageing time (0x0618 bits 15:0 in 7 s steps of
// virtual time, 0 never) is dropped at the next frame or table command, or
// when host_qca8k_age is called.
// Counters count traffic: every frame entering a front port with its
// receive MAC on, and every frame leaving a port, by kind (broadcast,
// multicast, unicast), size class and bytes, with the 4 bytes of the frame
// check sequence; management frames are not counted. Faults:
// acknowledgements lost, with a stale sequence number, or cut short; a busy
// bit stuck; MDIO errors.
#pragma once

#include <orvek/host/phy_model.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned HOST_QCA8K_REGS = 0x1700 / 4;
constexpr unsigned HOST_QCA8K_FDB_SIZE = 64;
constexpr unsigned HOST_QCA8K_VLAN_SIZE = 16;
constexpr unsigned HOST_QCA8K_LOG_SIZE = 1024;

struct host_qca8k_fdb {
    u8 mac[6];
    u16 vid;
    u8 ports;
    u8 status;  // 0: free, 15 static, other: learnt
    u64 seen_ns;  // virtual time the entry was loaded or its source last seen
};

struct host_qca8k_vlan {
    u16 vid;
    u32 data;  // the 0x0610 image; valid bit set when used
};

// One MDIO transfer as the switch saw it.
struct host_qca8k_mdio_access {
    bool write;
    u8 addr;
    u8 reg;
    u16 val;
};

enum host_qca8k_ack_fault : u8 {
    HOST_QCA8K_ACK_OK,
    HOST_QCA8K_ACK_LOST,   // no acknowledgement
    HOST_QCA8K_ACK_STALE,  // the previous sequence number
    HOST_QCA8K_ACK_SHORT,  // only the 14-byte header arrives
};

struct host_qca8k {
    u8 chip_id, revision;
    u32 regs[HOST_QCA8K_REGS];
    u16 page;
    u16 held_lo[8][16];  // low halves awaiting their high half, per address and pair
    bool held[8][16];
    host_phy* phy[5];    // internal PHYs of ports 1-5
    host_qca8k_fdb fdb[HOST_QCA8K_FDB_SIZE];
    // The virtual time and ageing time of the last walk of the table for
    // entries past their age: until either moves, no other entry can be.
    u64 aged_at, aged_for;
    host_qca8k_vlan vlan[HOST_QCA8K_VLAN_SIZE];
    // Faults.
    int mdio_read_error;   // non-zero: every MDIO read answers it
    int mdio_write_error;  // non-zero: every MDIO write answers it (and is dropped)
    int mdio_write_error_reg;  // with mdio_write_error: only this MDIO register (-1: all)
    bool mdio_busy_stuck;  // 0x003c bit 31 never clears
    bool fdb_busy_stuck, vlan_busy_stuck, mib_busy_stuck;
    host_qca8k_ack_fault ack_fault;
    unsigned ack_fault_count;  // how many acknowledgements the fault hits (0: all)
    // Frames the switch sends to the CPU port.
    void (*send)(void* ctx, const u8* frame, unsigned len);
    void* send_ctx;
    // Frames that leave on front port port (1-5, or a MAC port not in
    // header mode).
    void (*port_out)(void* ctx, int port, const u8* frame, unsigned len);
    void* port_out_ctx;
    // Log and counts.
    host_qca8k_mdio_access log[HOST_QCA8K_LOG_SIZE];
    unsigned nlog;
    unsigned page_writes;
    unsigned mgmt_frames;  // requests received
    u32 last_seq;
};

// A switch with that chip id and revision, registers at reset values, the
// internal PHY models (may be null) behind its MDIO master.
void host_qca8k_init(host_qca8k* sw, u8 chip_id, u8 revision);
// Puts the switch at addresses 0x10-0x18 of the test bus.
void host_qca8k_attach(host_qca8k* sw, host_mdio_bus* hb);
// Direct register access (as the switch logic sees it; side effects run).
u32 host_qca8k_reg(const host_qca8k* sw, u32 reg);
void host_qca8k_reg_write(host_qca8k* sw, u32 reg, u32 val);
// A frame from the conduit to the CPU port (Ethernet header included).
void host_qca8k_receive(host_qca8k* sw, const u8* frame, unsigned len);
// A frame entering front port port.
void host_qca8k_port_receive(host_qca8k* sw, int port, const u8* frame, unsigned len);
// Removes the learnt entries that have reached the ageing time, as the
// switch's ageing timer does, at the current virtual time.
void host_qca8k_age(host_qca8k* sw);
// The counter block of a port, as the counter table lays it out.
void host_qca8k_set_counter(host_qca8k* sw, int port, unsigned offset, u32 val);

}  // namespace orvek
