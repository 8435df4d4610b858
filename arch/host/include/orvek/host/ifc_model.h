// Model of the SoC's Integrated Flash Controller: the revision, the
// chip-select properties and options of the banks (as a boot loader leaves
// them), the address-decode error event with its attributes and enables,
// the NAND part of the runtime block, and the two interrupt lines (common
// and NAND) on the MPIC model.
//
// NAND: a sequence of up to ten opcodes loaded in the instruction registers
// runs, when started, on the raw NAND chip model attached to the selected
// bank, moving data between the chip and the controller's buffer memory
// (seen through each NAND bank's chip-select window; page p uses slot
// p AND (slots - 1), each slot twice the page size). Waits for the chip's
// ready line pass in virtual time; the sequence ends with the operation-
// complete event, or flash time-out when the chip stays busy too long.
//
// ECC, when the bank's options enable it (4 or 8 bits per 512 bytes): a
// whole-page program puts a check code of each sector into the OOB (8 or 16
// bytes per sector from byte 8); a whole-page read compares what the chip
// returned with the cells' contents and corrects up to the strength,
// reporting each sector's count in the ECC status registers (15 for an
// uncorrectable sector, for a sector with no valid code, and for an erased
// one, as the controller's code never matches erased cells).
#pragma once

#include <orvek/host/platform.h>
#include <orvek/types.h>

namespace orvek {

struct host_mpic;
struct host_nand;

constexpr u32 HOST_IFC_SRAM_SIZE = 0x10000;

struct host_ifc {
    phys_addr_t base;
    u32 revision;
    u32 runtime_offset;  // 0x1000 below version 2.0, 0x10000 from it
    u32 cspr[8];
    u32 evter_stat, evter_en, evter_intr_en, erattr0, eraddr;
    u32 nand_evter_stat;
    host_mpic* mpic;
    unsigned source, nand_source;  // nand_source 0: NAND events on the common line
    unsigned writes;  // register writes seen

    // Chip-select options and extended options per bank.
    u32 csor[8], csor_ext[8];
    // NAND registers of the runtime block.
    u32 ncfgr, fcr0, row0, col0, row3, fbcr, fir0, fir1, csel, fsr;
    u32 nand_evter_en, nand_evter_intr_en;
    u32 eccstat[8];
    // Chips and chip-select windows per bank.
    host_nand* chips[8];
    phys_addr_t window[8];
    u8 sram[HOST_IFC_SRAM_SIZE];

    // The running sequence.
    bool running;
    unsigned pc;          // next opcode
    unsigned bank;        // bank of the running sequence
    u32 offset;           // buffer-memory offset of the next data byte
    u64 wait_start_ns;    // start of the current ready wait
    bool wp_hit, chip_wp;  // a program or erase met the write-protect line
    host_event seq_event;
    host_event sram_event;

    // Test knobs.
    bool hang;             // a started sequence never completes
    bool timeout_next;     // the next ready wait ends in a flash time-out
    bool write_protect;    // the write-protect line: program and erase fail with its error
    bool sram_stuck;       // the buffer-memory initialisation never ends
    u64 flash_timeout_ns;  // longest ready wait (default 100 ms)
    // Counters the tests read.
    unsigned sequences;    // sequences started
    unsigned sram_inits;   // buffer-memory initialisations requested
};

// Registers the model at base with the given revision register. 0 or the
// bus's error.
int host_ifc_init(host_ifc* ifc, phys_addr_t base, u32 revision, host_mpic* mpic, unsigned source,
                  unsigned nand_source);
void host_ifc_release(host_ifc* ifc);
// A transaction no bank decodes (read or write, at addr).
void host_ifc_decode_error(host_ifc* ifc, bool read, u32 addr, u8 axi_id, u8 src_id);
// NAND events (bits of the NAND event status).
void host_ifc_nand_event(host_ifc* ifc, u32 bits);
// Wires a NAND chip model to bank, its chip-select window (size bytes,
// seeing the buffer memory) at window. 0 or the bus's error.
int host_ifc_attach_nand(host_ifc* ifc, unsigned bank, host_nand* chip, phys_addr_t window, u32 size);

}  // namespace orvek
