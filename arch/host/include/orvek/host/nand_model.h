// A raw NAND flash chip on the simulated board, at the level of its bus
// cycles: command and address latches, data cycles on an 8- or 16-bit bus,
// the ready/busy line and the status byte. A controller model (or a test
// acting as one) drives it.
//
// It behaves like flash: programming only clears bits and is counted per
// page (partial programs), erase sets a block to 0xff, program and erase of
// chosen blocks fail with the status FAIL bit, bit flips are injected per
// page (held until the block is erased, or only below a read-retry level
// the page needs), every array operation keeps the chip busy for its time in
// virtual time, write protect refuses program and erase, and a power cut
// stops the chip in the middle of a chosen program or erase, leaving that
// page or block half done.
//
// Data on a 16-bit bus: page data moves two bytes per cycle, the byte of the
// lower column in the upper half of the 16-bit value (as the board's
// big-endian accessors lay it in memory); ID, status, parameter and feature
// bytes come on the low 8 lines. Column addresses then count 16-bit words.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct host_nand_geometry {
    u32 pagesize = 2048;
    u32 oobsize = 64;
    u32 pages_per_block = 64;
    u32 blocks = 64;
    u32 row_cycles = 2;
    bool bus16 = false;
    u8 id[8] = {0xec, 0xda, 0x10, 0x95, 0x44, 0, 0, 0};
    // Busy times in nanoseconds.
    u64 t_read_ns = 25000;
    u64 t_prog_ns = 200000;
    u64 t_erase_ns = 2000000;
    u64 t_reset_ns = 5000;
    u64 t_feat_ns = 1000;
    // READ ID at addresses 0x20 and 0x40 (the ONFI and JEDEC signatures).
    u8 id_onfi[8] = {};
    u8 id_jedec[8] = {};
    // What READ PARAMETER PAGE streams (every copy back to back), not owned;
    // column changes move inside it. Bytes past its end read 0.
    const u8* param = nullptr;
    u32 param_len = 0;
    // Read-retry table in the OTP area, served at page 0x21f after the
    // vendor sequence that ends with command 0x19 (until a RESET); not owned.
    const u8* otp = nullptr;
    u32 otp_len = 0;
    // ECC inside the chip: 0 none, 1 optional (feature 0x90, P1 bit 3),
    // 2 always on; it corrects up to ondie_strength bits per 512-byte step.
    // While on, READ ID shows bit 7 in byte 4 and the status byte reports
    // the correction (bit 0x08 corrected, 0x01 uncorrectable; with 8-bit
    // strength 0x10, 0x08, 0x18 for up to 3, 6, 8 bits).
    u8 ondie_ecc = 0;
    u8 ondie_strength = 8;
    // Per-step correction counts by command 0x7a (one byte per 512 bytes:
    // bits corrected, 0x0f uncorrectable), with on-die ECC always on.
    bool ecc_status_cmd = false;
    // A 30-page OTP area at pages 2-31 while feature 0x90 has P1 = 1.
    bool otp_area = false;
};

constexpr u8 HOST_NAND_FEATURE_READ_RETRY = 0x89;
constexpr unsigned HOST_NAND_MAX_FLIPS = 256;

struct host_nand_flip {
    u32 page;
    u32 byte;         // inside page + OOB
    u8 mask;          // bits flipped
    u32 below_level;  // seen while the read-retry level is below this
};

struct host_nand {
    host_nand_geometry g;
    u8* array;              // blocks * pages_per_block * (pagesize + oobsize)
    u32* programs;          // program operations per page since its erase
    u8* block_fail;         // per block: 1 program fails, 2 erase fails
    u8* page_reg;           // pagesize + oobsize
    u8* data_reg;           // what data-out cycles read
    host_nand_flip flips[HOST_NAND_MAX_FLIPS];
    unsigned nflips;

    // Bus state.
    int cmd;                 // last command latched
    u8 addr[8];
    unsigned naddr;
    u32 col;                 // byte column in page + OOB
    u32 area;                // small-page pointer: 0, 256 or pagesize
    u32 row;
    u32 loaded_page;         // page in the page register (cache reads)
    bool status_mode;
    bool id_mode;
    u8 id_buf[8];
    unsigned id_len;
    bool feature_out;
    u8 feature_buf[4];
    unsigned feature_pos;
    u8 features[256][4];
    bool param_mode;
    bool param_col;          // a column change inside the parameter data
    bool otp_mode;           // the read-retry OTP page is served
    u8 ecc_status;           // correction bits of the last page load
    u8 step_status[32];      // per-step counts for command 0x7a
    bool step_status_out;
    unsigned step_pos;
    u8* otp_pages;           // the OTP area (otp_area)
    bool prog_fail;          // FAIL of the last program or erase
    bool write_protect;
    bool selected;
    u64 busy_until_ns;

    // Power cut: the program or erase that brings cut_countdown to 0 is left
    // half done and the chip then ignores the bus until host_nand_power_on.
    int cut_countdown;       // -1: none
    bool powered;

    // Counters the tests read.
    unsigned reads, programs_done, erases;
    unsigned busy_violations;  // data cycles or commands sent while busy
    u64 last_busy_ns;          // length of the last busy period
};

// Sets the chip up with every byte erased (0xff). 0 or -ENOMEM.
int host_nand_init(host_nand* m, const host_nand_geometry& g);
void host_nand_release(host_nand* m);

// Bus cycles.
void host_nand_cmd(host_nand* m, u8 cmd);
void host_nand_addr(host_nand* m, u8 addr);
u16 host_nand_read_data(host_nand* m, bool force_8bit);
void host_nand_write_data(host_nand* m, u16 v, bool force_8bit);
// A data instruction's bytes at once, as its cycles one by one would move them.
void host_nand_read_buf(host_nand* m, u8* buf, u32 len, bool force_8bit);
void host_nand_write_buf(host_nand* m, const u8* buf, u32 len, bool force_8bit);
bool host_nand_ready(const host_nand* m);

// Direct access for tests.
u8* host_nand_page(host_nand* m, u32 page);  // page + OOB bytes of page
void host_nand_inject_flip(host_nand* m, u32 page, u32 byte, u8 mask, u32 below_level = ~0u);
void host_nand_power_on(host_nand* m);
inline u32 host_nand_page_bytes(const host_nand* m) { return m->g.pagesize + m->g.oobsize; }

}  // namespace orvek
