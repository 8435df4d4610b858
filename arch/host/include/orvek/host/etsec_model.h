// Register-level model of the eTSEC's MII management block: the six
// management registers (configuration with its reset bit, command, address,
// control, status, indicators) and the TBI PHY address register, at offsets
// chosen per layout, driving the PHY models on an MDIO bus (host_mdio_bus)
// and the controller's own TBI PHY, which answers at the address TBIPA holds
// instead of any external PHY there.
//
// A read cycle starts when the command register's read bit goes from 0 to
// 1, a write cycle when the control register is written; the result is
// ready at once, but the indicators show busy (and, for reads, not valid)
// for busy_reads reads of the indicator register. Faults on demand: busy or
// not-valid stuck on, and a reset that does not finish.
#pragma once

#include <orvek/host/phy_model.h>
#include <orvek/types.h>

namespace orvek {

struct host_etsec_mii {
    phys_addr_t base;
    u32 size;          // bytes answered from base
    u32 mii_offset;    // the management registers
    u32 tbipa_offset;  // the TBI address register
    u32 miimcfg, miimcom, miimadd, miimcon, miimstat, miimind;
    u32 tbipa;
    host_mdio_bus* bus;  // the external PHYs (may be null: nothing answers)
    host_phy* tbi;       // the TBI PHY (may be null)
    // Timing and faults.
    unsigned busy_reads;   // indicator reads that show a cycle in progress
    unsigned busy_left;
    bool stuck_busy, stuck_notvalid, reset_stuck;
    // What the driver did.
    unsigned read_cycles, write_cycles, resets, tbipa_writes;
    unsigned ind_reads;
    u32 other[64];  // registers of the block outside those above, kept as written
};

// Resets the model and puts it on the bus at base (size bytes). 0 or the
// bus error.
int host_etsec_mii_init(host_etsec_mii* m, phys_addr_t base, u32 size, u32 mii_offset, u32 tbipa_offset,
                        host_mdio_bus* bus, host_phy* tbi);
void host_etsec_mii_remove(host_etsec_mii* m);

}  // namespace orvek

namespace orvek {

struct host_mpic;

// Register-level model of an eTSEC controller (without its MII block, see
// above): up to two interrupt groups, each a 4 KB register block of its own
// with its IEVENT and IMASK and its three MPIC lines (transmit, receive,
// error; a single-line controller drives everything on the transmit line);
// every other register is the controller's and reads the same from either
// block. Queue n belongs to group n % groups.
//
// Transmit: when a queue is enabled (TQUEUE), not halted (TSTAT), the
// transmitter on (MACCFG1) and no graceful stop requested, the controller
// walks its ring from where it stopped and sends each frame whose
// descriptors are all READY, clearing READY in each (nothing else in the
// descriptor is written, and a descriptor without READY is never read past).
// A first buffer with TOE starts with the transmit control block: the
// TCP/UDP checksum is computed, the VLAN tag inserted, and a time stamp
// written into the time-stamp area when asked. Frames are padded to 60
// bytes, their FCS computed and counted, and handed to the wire without it.
// A descriptor with INTERRUPT raises the transmit-frame event through the
// transmit coalescing (TXIC, or TXICn when written).
//
// Receive: a frame from the wire passes the address filter (station
// address, exact-match entries 1-15, the 256- or 512-bit hash, broadcast,
// promiscuous), gets its receive control block (VLAN extraction, IPv4 and
// TCP/UDP checksum checks) and pad when RCTRL asks for them and its FCS,
// and is written into EMPTY descriptors of the lowest enabled queue (or
// the queue the filer picks, below) in
// buffers of at most MRBLR bytes (FIRST on the first, LAST and the frame's
// length on the last). Without enough EMPTY descriptors the frame is
// dropped, RDRP counted and the busy event raised.
//
// With the filer on (RCTRL 0x1000) the filer table, kept as written (see
// filer_ctrl), picks a received frame's queue or rejects it (see
// filer_verdict in the model for how the model reads the table where the
// hardware decides); a frame rejected, or sent to a queue not enabled, is
// counted in rx_filer_rejected.
//
// Graceful stops complete at once unless `stop_stuck` holds them; MACCFG1's
// soft reset clears the ring positions. The RMON counters at 0x680 count
// frames and bytes each way; CAR1 bit 0 carries RDRP.
constexpr unsigned HOST_ETSEC_QUEUES = 8;
constexpr u32 HOST_ETSEC_BLOCK = 0x1000;

struct host_etsec;
// Frames leaving the controller (without FCS).
using host_etsec_tx_fn = void (*)(void* ctx, const u8* frame, size_t len);

struct host_etsec_coal {
    host_event ev;
    host_etsec* m;
    unsigned group;
    bool tx;
    unsigned pending;  // frames waiting for the threshold or the timer
};

struct host_etsec {
    phys_addr_t base[2];
    unsigned groups;
    host_mpic* mpic;
    unsigned lines[2][3];  // MPIC sources per group: transmit, receive, error
    bool single_line;
    u32 regs[HOST_ETSEC_BLOCK / 4];
    u32 ievent[2], imask[2];
    // Ring positions (descriptor index) per queue.
    unsigned tx_cur[HOST_ETSEC_QUEUES], rx_cur[HOST_ETSEC_QUEUES];
    host_etsec_coal coal[2][2];  // [group][0 receive, 1 transmit]
    host_etsec_tx_fn tx;
    void* tx_ctx;
    // Knobs.
    bool tx_hold;        // frames wait until host_etsec_run_tx
    // A line slower than the MAC: with tx_paced, a frame leaves only while
    // tx_credit (bytes) is above zero, and takes its length on the line
    // (preamble, FCS and gap included: 24 bytes more) off it; the rest
    // waits in the ring until the credit is topped up and
    // host_etsec_run_tx is called.
    bool tx_paced;
    long tx_credit;
    bool stop_stuck;     // graceful stops never complete
    bool d1c_equal;      // the internal status register's halves compare equal
    u32 rx_extra_status; // ORed into the next received frame's last descriptor
    u64 tx_timestamp;    // written into a time-stamped frame's area
    u64 rx_timestamp;    // written into the pad of received frames
    // What the controller saw.
    unsigned tx_frames, rx_frames, rx_filtered, rx_no_buffer;
    unsigned ownership_faults;  // descriptors touched without being owned
    unsigned graceful_stops;
    // The receive filer's 256 entries as written through RQFAR (index),
    // RQFCR (control) and RQFPR (property), and the index writes that did
    // not fit the 8-bit index field.
    u32 filer_ctrl[256], filer_prop[256];
    // The entries the filer has to read: all but those that never hold,
    // join nothing and follow an entry that joins nothing (they decide
    // nothing and leave the comparison as it was). Kept by the model.
    u32 filer_live[256 / 32];
    unsigned filer_index_faults;
    unsigned rx_filer_rejected;
};

// Resets the model, puts group 0's block at base and (groups == 2) group
// 1's at base + HOST_ETSEC_BLOCK, with its lines on mpic (may be null).
int host_etsec_init(host_etsec* m, phys_addr_t base, unsigned groups, host_mpic* mpic,
                    const unsigned lines[][3], bool single_line, host_etsec_tx_fn tx, void* ctx);
void host_etsec_remove(host_etsec* m);
// One frame from the wire (without FCS; short frames are padded to 60).
void host_etsec_receive(host_etsec* m, const u8* frame, size_t len);
// Bytes written into the receive ring as they are (a test's own control
// block, pad and FCS), with extra status bits on the last descriptor.
void host_etsec_receive_raw(host_etsec* m, const u8* data, size_t len, u32 status);
// Runs the transmitter (after tx_hold is cleared, or to send what waits).
void host_etsec_run_tx(host_etsec* m);
// Counter word i of the RMON block (0x680 + 4 * i).
u32 host_etsec_rmon(const host_etsec* m, unsigned i);
u32 host_etsec_reg(const host_etsec* m, u32 off);
// Raises events (error bits, say) in a group.
void host_etsec_raise(host_etsec* m, unsigned group, u32 events);

}  // namespace orvek
