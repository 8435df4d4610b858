// Model of the QUICC Engine's register space (1 MiB from its base), with the
// multi-user RAM inside it at a device-tree-chosen offset:
//
// - the command register (0x100) logs every write with the command data
//   register's value; the busy flag clears on the write, or never while the
//   model is stuck; reads of it are counted;
// - the instruction RAM: a write to the address register (0x000) with the
//   auto-increment bit sets the word address (offset / 4); each data write
//   (0x004) stores a word and, with auto-increment, steps the address; the
//   ready register (0x00c) keeps its last value;
// - every other register (CERCR, CMX, BRGs, SDMA, traps, ECCRs, the UCC
//   blocks, the interrupt controller and the parallel I/O ports) is
//   big-endian byte storage that keeps what was written, whatever the
//   access width; all writes are counted;
// - the MURAM is plain byte storage;
// - the interrupt controller (QEIC), once connected: each of its two
//   outputs (low and high priority) shows its pending source in CIVEC or
//   CHIVEC (bits 31-26) and drives an MPIC line while that source is
//   unmasked in CIMR or CRIMR; mask writes take effect at once.
#pragma once

#include <orvek/host/platform.h>
#include <orvek/types.h>


namespace orvek {

constexpr u32 HOST_QE_SIZE = 0x100000;
constexpr u32 HOST_QE_IRAM_WORDS = 0x4000;
constexpr u32 HOST_QE_MURAM_MAX = 0x10000;
constexpr unsigned HOST_QE_COMMAND_LOG = 64;

struct host_qe_command {
    u32 cecr;   // what was written to the command register
    u32 cecdr;  // the command data register at that moment
};

struct host_mpic;

struct host_qe_ic {
    u32 offset;               // the controller's registers in the QE space
    host_mpic* mpic;          // null: not connected
    unsigned line[2];         // MPIC sources of the low and high outputs
    unsigned pending[2];      // source pending on each output, 0 none
    bool asserted[2];
};

struct host_qe_uec;
// Frames leaving a UCC (without FCS).
using host_qe_uec_tx_fn = void (*)(void* ctx, const u8* frame, size_t len);

struct host_qe {
    phys_addr_t base;
    u32 muram_offset, muram_size;
    u8 muram[HOST_QE_MURAM_MAX];
    u8 regs[HOST_QE_SIZE];  // register storage by offset
    u32 iram[HOST_QE_IRAM_WORDS];
    u32 iram_addr;     // word address
    bool iram_autoinc;
    bool stuck;        // the command register's busy flag never clears
    u32 cecr;
    unsigned long cecr_reads;
    unsigned long writes;  // every register write outside the MURAM
    host_qe_command commands[HOST_QE_COMMAND_LOG];  // the first ones
    unsigned ncommands;
    host_qe_ic ic;
    host_qe_uec* uec;  // a UCC running the Ethernet microcode, or null
};

// A UCC running the Ethernet microcode: the QE commands of its sub-block
// act on it (0 reads the init record at the command data's MURAM offset
// and checks its fixed bytes; 5 and 26 stop transmit and receive
// gracefully and acknowledge it, in the event register's GRA bit and the
// receive globals' byte 0x23, unless gra_stuck; 6 and 27 restart; 8 takes
// the temporary address as a group address). Transmit walks the send
// queue's ring from where it stopped and sends each frame of READY BDs
// (clearing READY, raising TXB0 for a BD with INTERRUPT); receive writes a
// frame and its FCS into EMPTY BDs of the receive ring in buffers of the
// receive globals' largest buffer length (FIRST, LAST, the frame's length
// on the last), raising RXF0, or raises BSY when the ring has too few.
// The event register clears where 1s are written; while events and mask
// meet, the UCC's MPIC line is asserted, or its source is pending on the
// QE interrupt controller's low output.
struct host_qe_uec {
    host_qe* qe;
    unsigned ucc;
    host_mpic* mpic;
    unsigned line;
    unsigned qeic_source;  // non-zero: the events reach the QEIC's low output as this source
    bool asserted;
    host_qe_uec_tx_fn tx;
    void* tx_ctx;
    // What the init record said.
    bool initialised;
    unsigned inits, bad_inits;
    u32 rx_glbl, tx_glbl;  // MURAM offsets
    unsigned rx_thread_code, tx_thread_code;
    unsigned rx_entries, tx_entries;  // thread entries with an SNUM
    // Ring positions (BD indexes) and direction states.
    unsigned tx_pos, rx_pos;
    bool tx_stopped, rx_stopped;
    // Knobs.
    bool gra_stuck;        // graceful stops are never acknowledged
    u32 rx_extra_status;   // ORed into the next frame's last BD, then cleared
    int rx_length;         // >= 0: written as the next frame's length instead, then -1
    // What it saw.
    unsigned tx_frames, rx_frames, rx_busy, rx_refused;
    unsigned group_addresses;
    u8 last_group[6];
    unsigned commands[32];  // by opcode
    unsigned ownership_faults;
};

// Runs the microcode personality on UCC ucc (0-7) of qe, its interrupt on
// MPIC source line (mpic may be null), frames sent to tx.
void host_qe_uec_attach(host_qe* qe, host_qe_uec* uec, unsigned ucc, host_mpic* mpic, unsigned line,
                        host_qe_uec_tx_fn tx, void* ctx);
void host_qe_uec_detach(host_qe* qe);
// The UCC's events go to the QEIC (connected by host_qe_ic_connect) as
// source instead of an MPIC line.
void host_qe_uec_via_qeic(host_qe_uec* uec, unsigned source);
// Sends every frame that is ready.
void host_qe_uec_run_tx(host_qe_uec* uec);
// Raises events in the UCC's event register (a transmit error, say).
void host_qe_uec_raise(host_qe_uec* uec, u32 events);
// A frame from the wire (without FCS): 0, -EBUSY when the ring had too
// few EMPTY BDs, -ENODEV when receive is off.
int host_qe_uec_receive(host_qe_uec* uec, const u8* frame, size_t len);

// Registers the model at base with MURAM at [base + muram_offset, + size)
// (size at most HOST_QE_MURAM_MAX); the model starts cleared, the MURAM
// filled with 0xa5 so that clearing shows.
int host_qe_attach(host_qe* qe, phys_addr_t base, u32 muram_offset, u32 muram_size);
void host_qe_detach(host_qe* qe);
// A 32-bit register's value as last written (0 when never written).
u32 host_qe_reg(const host_qe* qe, u32 offset);
// size bytes (1, 2 or 4) of register storage, big-endian, without the
// side effects of a device access.
u32 host_qe_read(const host_qe* qe, u32 offset, unsigned size);
void host_qe_write(host_qe* qe, u32 offset, unsigned size, u32 value);

// Connects the QEIC at offset to MPIC sources low and high (equal: both
// outputs on one line, asserted while either is).
void host_qe_ic_connect(host_qe* qe, u32 offset, host_mpic* mpic, unsigned low, unsigned high);
// Makes source pending on the high (or low) output, 0 clearing it.
void host_qe_ic_raise(host_qe* qe, bool high, unsigned source);

}  // namespace orvek

namespace orvek {

// The register-space model's calls into the personality: a command, and a
// register write it handles itself (true) or leaves to the storage.
void host_qe_uec_command(host_qe_uec* uec, u32 cecr, u32 cecdr);
bool host_qe_uec_register_write(host_qe_uec* uec, u32 off, unsigned size, u32 value);

}  // namespace orvek
