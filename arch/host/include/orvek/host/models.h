// Register-level device models of the simulated board. Each implements the
// hardware behaviour its driver relies on, and no more.
#pragma once

#include <orvek/host/platform.h>
#include <orvek/types.h>

namespace orvek {

// ---- MPIC: the SoC's OpenPIC-style interrupt controller --------------------
//
// The register map the driver programs: block revision 1 at 0x0, the global
// bank at 0x1000 (feature, global configuration, IPI vector/priority, spurious
// vector), the timer bank at 0x1100 with the group controls at 0x1300 and
// 0x2300 (registers kept, timers not counting),
// source vector/priority and destination at 0x10000 + 0x20 * source, and the
// boot CPU's bank at 0x20000 (current task priority, acknowledge, end of
// interrupt). Sources are driven by logical lines: a level source is pending
// while its line is active, an edge source latches each activation. The
// output to the core is asserted while an unmasked pending source routed to
// CPU 0 has a priority above both the current task priority and the source
// in service.
//
// A block revision of 4.1 or later (brr1, set before the driver starts) adds
// the error-interrupt bank at 0x3900: the summary (write 1 to clear) and the
// mask; an unmasked reported error drives source 16 as a level line.
constexpr unsigned HOST_MPIC_SOURCES = 256;
constexpr unsigned HOST_MPIC_ERROR_SOURCE = 16;
constexpr u32 HOST_MPIC_BRR1_DEFAULT = 0x00400200;  // block revision 2.0
constexpr u32 HOST_MPIC_SIZE = 0x40000;

struct host_mpic {
    phys_addr_t base;
    u32 gcr;
    u32 ipi_vp[4];
    u32 spurious;
    u32 timer[8][4];       // current count, base count, vector/priority, destination
    u32 timer_control[2];  // control of timers 0-3 (0x1300) and 4-7 (0x2300)
    u32 vp[HOST_MPIC_SOURCES];
    u32 dest[HOST_MPIC_SOURCES];
    bool line[HOST_MPIC_SOURCES];
    bool latched[HOST_MPIC_SOURCES];
    u32 ctpr;
    int in_service[16];  // stack of sources being served, innermost last
    unsigned nr_in_service;
    bool output;
    u32 brr1;              // block revision register 1
    u32 eisr, eimr;        // error summary and mask (revision 4.1 and later)
    int frozen_source;     // a source whose vector/priority ignores writes, or -1
    unsigned eoi_count;    // end-of-interrupt writes since reset
    // Kept by the model so that an access looks only at the sources that
    // matter: the sources whose line is active or whose edge is latched
    // (every pending source is among them), and those whose activity bit
    // the model last set.
    u32 raised[HOST_MPIC_SOURCES / 32];
    u32 shown[HOST_MPIC_SOURCES / 32];
};

// Resets the model and puts it on the bus at base. Returns 0 or the bus error.
int host_mpic_init(host_mpic* mpic, phys_addr_t base);
// Drives source `source`'s line (true: the device requests service).
void host_mpic_set_line(host_mpic* mpic, unsigned source, bool active);
// The controller's reset (as its global-configuration reset bit does), with
// the block revision and the frozen source kept.
void host_mpic_reset(host_mpic* mpic);
// Reports errors (bits of the error summary, error 0 the most significant).
void host_mpic_report_errors(host_mpic* mpic, u32 bits);

// ---- 16550 UART ------------------------------------------------------------
//
// Eight byte-wide registers: receive/transmit (divisor latch low with DLAB),
// interrupt enable (divisor latch high), interrupt identification / FIFO
// control, line control, modem control, line status, modem status, scratch.
// By default transmission is instant: every byte written is appended to the
// captured output and the transmitter is always empty. With a byte time set
// (host_uart16550_set_tx_timing) written bytes wait in a transmit FIFO (16
// deep while the FIFO is enabled, else one holding register) behind the
// shift register and leave one per byte time in virtual time; a stalled
// transmitter keeps them. In loopback (modem control bit 0x10) bytes return
// to the receiver and the modem inputs follow the modem outputs, as the port
// probe expects. Received bytes come from the test, optionally with a line
// error (parity, framing, break) that shows in the line status while the
// byte is at the head of the receive FIFO; an injected overrun shows until
// the line status is read. The interrupt line follows the enabled
// conditions: line status, received data, transmitter empty. The
// identification register shows the FIFO bits (0xc0) while the FIFO is
// enabled.
constexpr u32 HOST_UART_SIZE = 0x100;
constexpr unsigned HOST_UART_CAPTURE = 1 << 16;
constexpr unsigned HOST_UART_RX_FIFO = 16;
constexpr unsigned HOST_UART_TX_FIFO = 16;

struct host_uart16550 {
    phys_addr_t base;
    host_mpic* mpic;
    unsigned source;
    u8 ier, lcr, mcr, scr, fcr, dll, dlm;
    bool thre_pending;  // transmitter-empty interrupt not yet acknowledged
    u8 rx[HOST_UART_RX_FIFO];
    u8 rx_err[HOST_UART_RX_FIFO];  // line-status error bits of each received byte
    unsigned rx_head, rx_count;
    bool overrun;  // shown in the line status until it is read
    char out[HOST_UART_CAPTURE + 1];
    unsigned out_len;
    bool out_overflow;
    // Timed transmission: 0 means instant.
    u64 tx_byte_ns;
    bool tx_stalled;
    u8 tx[HOST_UART_TX_FIFO + 1];  // the head is in the shift register
    unsigned tx_head, tx_count;
    unsigned tx_dropped;  // written while the FIFO was full
    host_event tx_event;
};

// Resets the model and puts it on the bus at base; its interrupt goes to
// `source` of the MPIC model (none when mpic is null). A model being reset
// must have no byte in a timed transmitter (stall it first).
int host_uart16550_init(host_uart16550* uart, phys_addr_t base, host_mpic* mpic, unsigned source);
// Everything transmitted since start or the last clear, NUL-terminated.
const char* host_uart16550_output(const host_uart16550* uart);
void host_uart16550_clear_output(host_uart16550* uart);
// Queues received bytes (as many as fit in the receive FIFO); returns how
// many were taken.
unsigned host_uart16550_receive(host_uart16550* uart, const char* bytes, unsigned n);
// Queues one received byte with line-status error bits (0x04 parity, 0x08
// framing, 0x10 break); false when the FIFO is full.
bool host_uart16550_receive_error(host_uart16550* uart, u8 byte, u8 lsr_bits);
// Marks a receiver overrun.
void host_uart16550_inject_overrun(host_uart16550* uart);
// Transmission takes byte_ns nanoseconds of virtual time per byte (0:
// instant, the default).
void host_uart16550_set_tx_timing(host_uart16550* uart, u64 byte_ns);
// Holds (or releases) the bytes waiting in the transmitter.
void host_uart16550_stall_tx(host_uart16550* uart, bool stalled);
// Bytes still in the transmitter (FIFO and shift register).
unsigned host_uart16550_tx_pending(const host_uart16550* uart);

// ---- eSPI: the SoC's enhanced SPI controller --------------------------------
//
// The registers the driver programs: SPMODE (0x00: enable, loop-back,
// FIFO thresholds), SPIE (0x04: bytes in the receive FIFO in bits 29..24,
// free bytes of the transmit FIFO in bits 21..16, transaction done (bit 14,
// cleared by writing it back) and the receive-threshold event (bit 13, while
// the receive FIFO holds more than the threshold)), SPIM (0x08, the events
// that drive the interrupt line), SPCOM (0x0c: chip select, dual receive,
// receive-skip count and length - 1; writing it starts a transaction), the
// transmit FIFO SPITF (0x10) and receive FIFO SPIRF (0x14), written and read
// 8, 16 or 32 bits wide, the first byte on the wire being the most
// significant, and the chip-select mode registers from 0x20. Each FIFO
// holds 32 bytes. Bytes move at once, one transmitted for one received with
// the slave on the transaction's chip select; after the skipped bytes of a
// receive-skip transaction the bytes are clocked without transmit data. A
// byte is clocked only while the receive FIFO has room for it (or it is
// skipped). A stalled controller moves nothing. The interrupt goes to an
// MPIC source while an enabled event is pending.
constexpr u32 HOST_ESPI_SIZE = 0x1000;
constexpr unsigned HOST_ESPI_FIFO = 32;
constexpr unsigned HOST_ESPI_CS = 4;

// A slave on a chip select: exchanges one byte (the byte the slave sends
// back while receiving out); dual tells the byte came in on two lines.
struct host_espi_slave {
    u8 (*exchange)(host_espi_slave* slave, u8 out, bool dual);
    void (*select)(host_espi_slave* slave, bool active);  // optional: transaction start and end
};

struct host_espi {
    phys_addr_t base;
    host_mpic* mpic;
    unsigned source;
    u32 spmode, spim, spcom;
    u32 csmode[HOST_ESPI_CS];
    bool done;  // the transaction-done event
    u8 tx[HOST_ESPI_FIFO], rx[HOST_ESPI_FIFO];
    unsigned tx_head, tx_count, rx_head, rx_count;
    bool active;           // a transaction is running
    unsigned left;         // bytes of it still to clock
    unsigned skip_left;    // skipped bytes still to clock
    bool stalled;
    unsigned transactions;  // started since reset
    u32 last_spcom;         // the command of the latest transaction
    host_espi_slave* slaves[HOST_ESPI_CS];
};

// Resets the model and puts it on the bus at base; its interrupt goes to
// `source` of the MPIC model (none when mpic is null).
int host_espi_init(host_espi* espi, phys_addr_t base, host_mpic* mpic, unsigned source);
// Connects a slave to a chip select (null disconnects it; a byte clocked on
// a chip select without a slave reads 0xff).
void host_espi_attach(host_espi* espi, unsigned cs, host_espi_slave* slave);
// Holds (or releases) the bus: while stalled nothing is clocked.
void host_espi_stall(host_espi* espi, bool stalled);

// ---- I2C controller -----------------------------------------------------------
//
// The SoC's I2C controller as its driver sees it: the frequency divider,
// control, status, data and filter registers, a byte moved on every data
// access (a write sends it, a read in receive mode returns the byte held and
// clocks the next one), START, repeated START and STOP from the control bits,
// the interrupt line, and the faults a real bus shows: lost arbitration, a
// byte that never completes, a status that lags the interrupt and a bus held
// busy by another master.

constexpr u32 HOST_I2C_SIZE = 0x100;

// A device on the bus at its 7-bit address.
struct host_i2c_slave {
    u16 addr;
    // START (or repeated START) with this address: acknowledged or not.
    bool (*start)(host_i2c_slave* slave, bool read);
    // A byte written to the device: acknowledged or not.
    bool (*write)(host_i2c_slave* slave, u8 byte);
    // The next byte the device sends; ack tells whether the controller
    // acknowledges it.
    u8 (*read)(host_i2c_slave* slave, bool ack);
    void (*stop)(host_i2c_slave* slave);  // optional
};

constexpr unsigned HOST_I2C_SLAVES = 8;

struct host_i2c {
    phys_addr_t base;
    host_mpic* mpic;
    unsigned source;
    u8 fdr, cr, sr, dr, dfsrr;
    bool address_next;       // the next byte written is an address
    bool receiving;          // the addressed device sends
    bool rx_pending;         // a received byte is still to be acknowledged
    host_i2c_slave* current;  // the addressed device, or null
    host_i2c_slave* slaves[HOST_I2C_SLAVES];
    // Faults: arbitration is lost on byte lose_at (counted from 1 since the
    // fault was set; 0 never); a stalled bus completes no byte; a lagging
    // status raises the interrupt without the completion flag; a held bus
    // keeps the busy flag set.
    unsigned lose_at;
    bool stalled;
    bool status_lags;
    bool held_busy;
    unsigned bytes;  // moved since the fault counters were set
    // Every control-register write, and the bus events (S, Sr, P, A<addr>,
    // W<byte>, R<byte> with + or - for the acknowledge), as text.
    u8 cr_log[256];
    unsigned cr_log_len;
    char events[1024];
    unsigned events_len;
};

// Resets the model (keeping its devices) and puts it on the bus at base;
// its interrupt goes to `source` of the MPIC model (none when mpic is null).
int host_i2c_init(host_i2c* i2c, phys_addr_t base, host_mpic* mpic, unsigned source);
// Adds a device; false when the bus is full.
bool host_i2c_attach(host_i2c* i2c, host_i2c_slave* slave);
// Forgets the control-register and event logs and the byte count.
void host_i2c_clear_log(host_i2c* i2c);

// ---- SPI NOR flash -----------------------------------------------------------
//
// A serial NOR chip on an eSPI chip select. Commands start when the chip
// select goes active; program, erase and register writes take effect when
// it goes inactive (as the chip latches them) and then keep the chip busy
// (status bit WIP) for a time of the chip's own clock, which advances with
// the virtual timebase and with every byte clocked (one byte at the bus
// clock). Programming only clears bits and wraps at the end of its page;
// erases set bytes to 0xff; both need the write-enable latch (WREN) and
// ignore ranges the block-protect bits cover (reporting it in the flag
// status register or the status error bits where the chip has them). The
// status register's SRWD bit with the WP pin asserted makes status writes
// fail. 3- and 4-byte address modes (EN4B/EX4B, the bank register 0x17 and
// the extended address register 0xc5), SFDP reads (0x5a), the flag status
// register (0x70/0x50), status error clearing (0x30), security registers
// (0x48/0x42/0x44 with lock bits LB1-LB3 of status register 2, which never
// clear), byte-pair programming with auto address increment (0xad) and
// 264/528-byte pages addressed as page << 9 (or << 10) | offset.
enum : u32 {
    HOST_SPINOR_CR = 1u << 0,          // reads status register 2 with 0x35 and writes it as WRSR's second byte
    HOST_SPINOR_FSR = 1u << 1,         // flag status register; errors set its bits 4/5 and 1
    HOST_SPINOR_SPANSION_ERR = 1u << 2,  // errors set status bits 5/6 until 0x30
    HOST_SPINOR_SECR = 1u << 3,        // three 256-byte security registers at 0x1000, 0x2000, 0x3000
    HOST_SPINOR_SST_AAI = 1u << 4,     // 0xad programs byte pairs; 0x02 programs one byte
    HOST_SPINOR_BANK_REG = 1u << 5,    // 0x17 writes the bank register (bit 7: 4-byte mode)
    HOST_SPINOR_EN4B = 1u << 6,        // 0xb7/0xe9 switch the address mode
    HOST_SPINOR_4B_OPCODES = 1u << 7,  // 0x13, 0x0c, 0x12, 0x21, 0xdc with 4 address bytes
    HOST_SPINOR_DATAFLASH = 1u << 8,   // Xilinx: 0xd7 status, 0x82 program, 0x50 block erase
    HOST_SPINOR_POW2_PAGES = 1u << 12,  // with DATAFLASH: power-of-two pages, linear addresses (status bit 0)
    HOST_SPINOR_ANY_REG = 1u << 13,    // 0x65/0x71 reach volatile registers at 0x800000 + 0..6 (STR1V, CFR1V-CFR5V)
    HOST_SPINOR_TB6 = 1u << 9,         // top/bottom bit is status bit 6 (else bit 5 when tb)
    HOST_SPINOR_TB = 1u << 10,         // has a top/bottom bit
    HOST_SPINOR_BP4 = 1u << 11,        // four block-protect bits (BP3 at bit 5)
};

struct host_spinor_type {
    const char* name;
    u8 id[6];
    u64 size;
    u32 page_size;
    u32 sector_size;      // erase unit of 0xd8
    u32 prot_unit;        // bytes the lowest block-protect value covers
    u32 flags;
    const u8* sfdp;       // SFDP bytes, or null (0x5a then reads 0xff)
    u32 sfdp_len;
    u32 program_ticks, erase_ticks, chip_erase_ticks;
};

struct host_spinor {
    host_espi_slave hw;  // first: the eSPI model hands this back
    const host_spinor_type* type;
    u8* mem;             // size bytes, owned by the caller
    u8 sr1, sr2, fsr, bank, ear;
    u8 cfr[6];           // CFR1V..CFR5V at 0x800002.. (index 0 unused); CFR2V bit 7 is the address mode
    bool wp;             // the WP pin is asserted
    bool four_byte;
    bool aai;            // inside a byte-pair sequence
    bool dual_seen;      // a data byte went out on two lines
    u64 clock, busy_until;
    u8 secr[3][256];
    // Current transaction.
    u8 cmd[16];
    unsigned pos;
    u8 prog[1024];
    unsigned prog_len;
    u32 addr;
    // The operation started at the last chip-select release, applied
    // when it completes (or partly, at a power cut).
    struct {
        u8 kind;  // 0 none, 1 program, 2 erase
        u32 addr, len;
        u8 data[1024];
    } op;
    // Counters and a log of the opcodes of every transaction.
    unsigned programs, erases, chip_erases, transactions, ignored;
    u8 log[4096];
    unsigned log_len;
    u32 log_bytes[4096];  // data bytes of each logged transaction
    u32 log_addr[4096];   // its address (as sent), when it has one
};

// Resets the chip (power-up state; the array contents stay) on type.
void host_spinor_init(host_spinor* chip, const host_spinor_type* type, u8* mem);
// Cuts the power: a running program leaves the first half of its bytes
// programmed, a running erase the first half of its range erased; the
// volatile state is lost.
void host_spinor_power_cut(host_spinor* chip);
// Whether the chip is still busy at the current virtual time.
bool host_spinor_busy(host_spinor* chip);
void host_spinor_clear_log(host_spinor* chip);

// ---- CFI NOR flash -----------------------------------------------------------
//
// Parallel NOR chips of the Intel/Sharp extended command set, or of the
// AMD/Fujitsu standard set (below), behind one window: `interleave` chips of `device_width` bytes side by side on a bus of
// interleave x device_width bytes. The contents live in a file (or in
// memory), shared by every chip: programming only clears bits, a block erase
// sets the chip's bytes of the block to 0xff. Program, buffer program, erase
// and lock commands take virtual time; until they finish, reads return the
// status register (ready bit 0x80 clear). An erase can be suspended (0xb0)
// and resumed (0xd0); error bits follow the chip's rules (0x02 locked block,
// 0x10 program, 0x20 erase, 0x30 bad sequence). Blocks can lock at power-up.
// Chips with hardware partitions keep the read mode per partition; the
// status of an operation running in another partition shows bit 0x01. A
// power cut ends whatever runs with the busy block or word garbled and
// starts the chips in read-array mode with their power-up lock state. Every
// command write is logged.
//
// AMD/Fujitsu chips take their commands after the unlock cycles (0xaa at
// 0x555, 0x55 at 0x2aa): 0xa0 word program, 0x25/count/data/0x29 buffer
// program, 0x80 and a second unlock before 0x30 (sector) or 0x10 (chip)
// erase, 0x90 autoselect; 0xf0 resets. While an operation runs every read
// returns a status word whose toggle bit (0x40) changes on each read.
// Chips with protection features also take (after the unlock cycles):
// 0xc0, the protection-bit mode, where 0xa0 then 0x00 at a sector sets its
// bit, 0x80 then 0x30 clears every bit, a read at a sector gives 0 when it is
// protected and 0x90 then 0x00 leaves; 0x88, the secure area (256 bytes read
// and programmed at offset 0 until 0x90 then 0x00 after the unlock cycles);
// 0x40, the lock register (read at any address, 0xa0 then a value programs
// it, bit 0 clear locks the secure area; 0x90 then 0x00 leaves). Atmel parts
// lock a sector with 0x80, the unlock cycles and 0x40 at the sector, and
// unlock it with 0xaa at 0x555 then 0x70 at the sector. A protected or
// locked sector takes no program or erase. Chips with a status register
// answer the read after 0x70 at 0x555 with it (0x80 ready; 0x20 erase and
// 0x10 program failed, 0x02 protected), then read the array again.
constexpr unsigned HOST_CFI_MAX_REGIONS = 4;
constexpr unsigned HOST_CFI_LOG = 4096;

struct host_cfi_chip_type {
    const char* name;
    u16 cmdset;               // 0x0001 Intel/Sharp, 0x0002 AMD/Fujitsu
    u16 mfr_id, chip_id;
    u8 dev_size;              // log2 bytes of one chip
    u8 buf_size;              // log2 bytes of the write buffer (0: none)
    u8 word_typ, buf_typ, erase_typ;  // log2 microseconds (erase: milliseconds)
    u8 word_max, buf_max, erase_max;  // log2 factor over typical
    unsigned nregions;
    struct {
        u32 blocks;
        u32 size;
    } regions[HOST_CFI_MAX_REGIONS];
    u8 ext_minor;             // extended table minor version ('0' to '5')
    u32 features;             // extended table feature bits
    u8 suspend_cmd;
    unsigned partitions;      // hardware partitions (1: none)
    bool powerup_lock;        // every block locked at power-up
    u8 ext_id[2];             // AMD: autoselect words 0x0e and 0x0f
    u8 top_bottom;            // AMD: boot-block location (3: top, regions listed bottom first)
    u8 protection;            // AMD: HOST_CFI_PPB, HOST_CFI_SECURE_AREA, HOST_CFI_ATMEL_LOCK
};

// Protection features of AMD/Fujitsu chip types.
constexpr u8 HOST_CFI_PPB = 0x01;          // persistent protection bits (0xc0)
constexpr u8 HOST_CFI_SECURE_AREA = 0x02;  // 256-byte secure area and lock register
constexpr u8 HOST_CFI_ATMEL_LOCK = 0x04;   // Atmel sector lock and unlock
constexpr u8 HOST_CFI_STATUS_REG = 0x08;   // status register read by 0x70 at 0x555 (table 1.5)

struct host_cfi_log_entry {
    u32 offset;   // bus offset in the window
    u32 value;    // the chip's command value (in chip order)
    u8 chip;      // which chip of the interleave
    bool busy;    // a program or erase was running when it arrived
};

struct host_cfi_chip;

struct host_cfi_flash {
    phys_addr_t base;
    const host_cfi_chip_type* type;
    int interleave, device_width, bankwidth;
    bool little_endian;   // chip words byte-swapped on the bus
    u32 size;             // window bytes (chip sets x chip-set size)
    u8* data;             // the contents (mapped file or memory)
    int fd;               // the backing file, or -1
    host_cfi_chip* chips; // one per chip per chip set
    unsigned nchips;
    bool readonly;        // programs and erases fail with error bits
    bool clear_drops_ready;  // clear-status (0x50) also clears the ready bit, as QEMU's chip does
    host_cfi_log_entry* log;  // HOST_CFI_LOG entries
    unsigned log_len;
    u64 erase_ns_override;  // when set, every block erase takes this long
};

// Puts chips of `type` on the bus at base: `sets` chip sets one after the
// other. The contents come from `file` (created or extended with 0xff to the
// window size) or, when file is null, from memory filled with 0xff.
int host_cfi_flash_init(host_cfi_flash* f, phys_addr_t base, const host_cfi_chip_type* type, int interleave,
                        int device_width, bool little_endian, int sets, const char* file);
void host_cfi_flash_exit(host_cfi_flash* f);
// Cuts the power mid-operation and brings the chips up again.
void host_cfi_flash_power_cut(host_cfi_flash* f);
// Whether the block containing bus offset ofs is locked (in chip 0).
bool host_cfi_flash_locked(host_cfi_flash* f, u32 ofs);
void host_cfi_flash_clear_log(host_cfi_flash* f);
// Replaces byte `addr` (a CFI address) of every chip's query answer.
void host_cfi_flash_patch_query(host_cfi_flash* f, unsigned addr, u8 value);
// The secure area of the chip at bus offset ofs (HOST_CFI_SECURE_AREA
// chips: 256 bytes in chip order) and its lock register.
u8* host_cfi_flash_secure_area(host_cfi_flash* f, u32 ofs);
u8* host_cfi_flash_lock_register(host_cfi_flash* f, u32 ofs);

// Intel/Sharp chip types: QEMU's board flash (0x89/0x18, 64 KiB blocks, 2 KiB buffer),
// the 28F128J3 and the 28F256L18 (16 hardware partitions, power-up locks).
extern const host_cfi_chip_type host_cfi_qemu_board;
extern const host_cfi_chip_type host_cfi_28f128j3;
extern const host_cfi_chip_type host_cfi_28f256l18;
// AMD/Fujitsu chips: the S29GL256P (extended device identifier 0x2201), the
// MX29LV640EB and MX29LV640ET (bottom and top boot blocks) and the M29EW.
extern const host_cfi_chip_type host_cfi_s29gl256p;
extern const host_cfi_chip_type host_cfi_mx29lv640eb;
extern const host_cfi_chip_type host_cfi_mx29lv640et;
extern const host_cfi_chip_type host_cfi_m29ew;

// ---- SoC GPIO block -----------------------------------------------------------
//
// 32 lines, line n at register bit 31 - n: direction (0x00, bit set:
// output), open drain (0x04, kept), data (0x08), interrupt events (0x0c, a
// written 1 clears its bit), interrupt mask (0x10), interrupt control
// (0x14: bit set, falling edges only; clear, both edges) and 0x18 (the
// QorIQ input-buffer enable, kept on the others). A data read gives the
// latch written for an output line (0 on an 8572-style block, whose
// outputs do not read back) and the pin level for an input line (0 on a
// QorIQ-style block until the line's input buffer is enabled). Pin levels
// come from the test; a change of an input pin whose buffer is on latches
// its event bit for a falling edge, and for a rising edge when its control
// bit is clear. The interrupt line (an MPIC source) is active while an
// event is pending under the mask. A "little-endian" block has its
// registers byte-swapped.
constexpr u32 HOST_GPIO_BLOCK_SIZE = 0x100;

enum class host_gpio_block_kind { mpc8xxx, mpc8572, qoriq };

struct host_gpio_block {
    phys_addr_t base;
    host_mpic* mpic;
    unsigned source;
    host_gpio_block_kind kind;
    bool little_endian;
    u32 dir, odr, dat, ier, imr, icr, ibe;
    u32 pins;           // the levels the test drives, bit 31 - n for line n
    unsigned accesses;  // register reads and writes since init
};

// Resets the model (every pin low) and puts it on the bus at base; its
// interrupt goes to `source` of the MPIC model (none when mpic is null).
int host_gpio_block_init(host_gpio_block* g, phys_addr_t base, host_mpic* mpic, unsigned source,
                         host_gpio_block_kind kind, bool little_endian);
// Drives the pin of a line from outside.
void host_gpio_block_set_pin(host_gpio_block* g, unsigned line, bool level);
// The level the block drives on an output line (its latch).
bool host_gpio_block_output(const host_gpio_block* g, unsigned line);

// ---- 74x164 shift-register chain -----------------------------------------------
//
// N serial-in/parallel-out registers on an eSPI chip select: each byte
// clocked in shifts the chain by one register (the first byte of a
// transaction ends in the last register), and chip-select release latches
// the chain onto the outputs, appending the latched state to a log. Output
// k is bit k % 8 of register k / 8.
constexpr unsigned HOST_74X164_MAX_REGISTERS = 16;
constexpr unsigned HOST_74X164_LOG = 64;

struct host_74x164_chain {
    host_espi_slave hw;  // first: the eSPI model hands this back
    unsigned registers;
    u8 shift[HOST_74X164_MAX_REGISTERS];    // register 0 nearest the data input
    u8 outputs[HOST_74X164_MAX_REGISTERS];  // latched
    unsigned clocked;                       // bytes of the current transaction
    u8 log[HOST_74X164_LOG][HOST_74X164_MAX_REGISTERS];
    unsigned log_len;    // latches logged (at most HOST_74X164_LOG kept)
    unsigned latches;    // latches since init
};

// Resets a chain of `registers` registers (at most HOST_74X164_MAX_REGISTERS).
void host_74x164_init(host_74x164_chain* chain, unsigned registers);
bool host_74x164_output(const host_74x164_chain* chain, unsigned line);

// ---- SoC error-detection blocks (DDR, L2 cache, PCI) ---------------------------
//
// The error registers of the DDR controller, the L2 cache controller and
// the PCI/PCIe controller share one behaviour: a write-one-to-clear error
// detect register, an error disable register whose set bits keep those
// errors from latching, an interrupt enable register, and capture
// registers that hold the first error's data. The interrupt line is active
// while a latched detect bit is enabled. Every other register keeps what is
// written, and a test fills the captures before raising an error. A
// register map of size bytes at base; all registers read as the board's
// big-endian accessors see them.
constexpr u32 HOST_EDAC_BLOCK_SIZE = 0x1000;

struct host_edac_block {
    phys_addr_t base;
    u32 size;
    u32 detect_off, disable_off, enable_off;
    host_mpic* mpic;
    unsigned source;
    u32 regs[HOST_EDAC_BLOCK_SIZE / 4];
    unsigned detect_writes;  // writes to the error detect register
};

// Resets the model and puts it on the bus; its interrupt goes to `source`
// of the MPIC model (none when mpic is null). 0 or the bus error.
int host_edac_block_init(host_edac_block* m, phys_addr_t base, u32 size, u32 detect_off, u32 disable_off,
                         u32 enable_off, host_mpic* mpic, unsigned source);
// Latches the error bits the disable register lets through; a second error
// while one is latched also sets the multiple-error bit 0x80000000.
void host_edac_block_raise(host_edac_block* m, u32 bits);
u32 host_edac_block_reg(const host_edac_block* m, u32 offset);
void host_edac_block_set(host_edac_block* m, u32 offset, u32 value);

// ---- The simulated board's devices ------------------------------------------

// Physical addresses as the host board's device tree describes them.
constexpr phys_addr_t HOST_CCSR_BASE = 0xe0000000;
constexpr phys_addr_t HOST_MPIC_BASE = HOST_CCSR_BASE + 0x40000;
constexpr phys_addr_t HOST_UART0_BASE = HOST_CCSR_BASE + 0x4500;
constexpr phys_addr_t HOST_UART1_BASE = HOST_CCSR_BASE + 0x4600;
constexpr unsigned HOST_UART0_IRQ = 42;
constexpr unsigned HOST_UART1_IRQ = 43;

// The board's devices, on the bus once bring-up has run setup_arch.
host_mpic* host_board_mpic();
host_uart16550* host_board_uart(unsigned index);

}  // namespace orvek
