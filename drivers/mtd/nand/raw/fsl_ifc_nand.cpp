// The IFC NAND driver: a NAND chip on a chip select of the Integrated Flash
// Controller as an MTD device. The controller has no generic operation
// interface, so each legacy command is emulated by loading the controller's
// instruction and command registers, starting the sequence and sleeping
// until an interrupt handler of the controller core captures the event
// status. Page data moves through the controller's buffer memory in the
// chip-select window; the controller computes and checks the ECC itself as
// the boot loader configured the chip select, and the driver turns its
// per-sector status into counts, checking uncorrectable pages for being
// erased.
//
// Locking: the NAND core takes the chip's lock and then the shared
// controller's lock before any hook here runs, so the command fields of the
// shared state have one user at a time. fsl_ifc_nand_mutex guards only the
// creation, lookup, count and release of that state.
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/ioport.h>
#include <orvek/jiffies.h>
#include <orvek/delay.h>
#include <orvek/mtd/mtd.h>
#include <orvek/mtd/partitions.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/wait.h>

#include "fsl_ifc_nand.h"

namespace orvek {

namespace {

// Global block, per bank n at + 12 * n.
constexpr u32 IFC_CSPR_MSEL_MASK = 0x6;
// Bank matching in fsl_ifc_nand_bank demands this value in the select field, so a chip select set
// up for another kind of memory at the same address is skipped.
constexpr u32 IFC_CSPR_MSEL_NAND = 0x2;
constexpr u32 IFC_CSPR_PORT_16 = 0x100;
constexpr u32 IFC_CSOR0 = 0x130;
constexpr u32 IFC_CSOR_EXT0 = 0x134;
constexpr u32 IFC_CSOR_ECC_EN = 1u << 26;
constexpr u32 IFC_CSOR_ECC_MODE_MASK = 3u << 28;
// The page-size field takes bits 20 and 19 of the chip-select options.
constexpr unsigned IFC_CSOR_PGS_SHIFT = 19;

// Runtime block, NAND part.
constexpr u32 IFC_NCFGR = 0x000;
constexpr u32 IFC_NCFGR_SRAM_INIT = 1u << 29;
constexpr u32 IFC_FCR0 = 0x014;
constexpr u32 IFC_ROW0 = 0x03c;
constexpr u32 IFC_COL0 = 0x044;
// Set together with a column to address the spare area, so the column then counts from the start
// of the OOB bytes.
constexpr u32 IFC_COL_OOB = 1u << 31;
constexpr u32 IFC_ROW3 = 0x06c;
// The byte count of a transfer. The full-page read and program paths load zero here; partial
// transfers load the real length.
constexpr u32 IFC_FBCR = 0x108;
constexpr u32 IFC_FIR0 = 0x110;
constexpr u32 IFC_FIR1 = 0x114;
constexpr u32 IFC_CSEL = 0x15c;
constexpr u32 IFC_SEQ_STRT = 0x164;
constexpr u32 IFC_EVTER_EN = 0x180;
constexpr u32 IFC_EVTER_INTR_EN = 0x18c;
constexpr u32 IFC_FSR = 0x1e0;
constexpr u32 IFC_ECCSTAT0 = 0x1e8;

constexpr u32 IFC_SEQ_START = 1u << 31;
constexpr u32 IFC_EVTER_OPC = 1u << 31;
constexpr u32 IFC_EVTER_FTOER = 1u << 27;
constexpr u32 IFC_EVTER_WPER = 1u << 26;
// Probe does not enable this event. decode_ecc_status sets the bit in the captured status by
// software, and fsl_ifc_read_page tests it there.
constexpr u32 IFC_EVTER_ECCER = 1u << 25;

// Instruction opcodes.
constexpr u32 IFC_OP_NOP = 0x00;
constexpr u32 IFC_OP_CA0 = 0x01;
constexpr u32 IFC_OP_RA0 = 0x05;
constexpr u32 IFC_OP_CMD1 = 0x0a;
constexpr u32 IFC_OP_CMD2 = 0x0b;
constexpr u32 IFC_OP_CW0 = 0x11;
constexpr u32 IFC_OP_CW1 = 0x12;
constexpr u32 IFC_OP_CW3 = 0x14;
constexpr u32 IFC_OP_WBCD = 0x19;
constexpr u32 IFC_OP_RBCD = 0x1a;
constexpr u32 IFC_OP_RDSTAT = 0x1c;
constexpr u32 IFC_OP_UA = 0x20;
constexpr u32 IFC_OP_RB = 0x21;

// Packs five six-bit opcodes from the top of the word down, the first executed being the highest.
// The large-page read CW0, CA0, RA0, CMD1, RBCD becomes 0x44114a68. Omitted operations are NOP,
// which is zero.
constexpr u32 fir(u32 op0, u32 op1 = IFC_OP_NOP, u32 op2 = IFC_OP_NOP, u32 op3 = IFC_OP_NOP, u32 op4 = IFC_OP_NOP)
{
    return op0 << 26 | op1 << 20 | op2 << 14 | op3 << 8 | op4 << 2;
}
// Packs the command bytes that the CMDn and CWn opcodes refer to by position, the first in the top
// byte: fcr(0x80, 0x70, 0x10) is 0x80701000.
constexpr u32 fcr(u32 cmd0, u32 cmd1 = 0, u32 cmd2 = 0, u32 cmd3 = 0)
{
    return cmd0 << 24 | cmd1 << 16 | cmd2 << 8 | cmd3;
}

// Every IFC NAND chip's shared state, and the lock of its life.
ifc_nand_state* ifc_nand_ctrl;
DEFINE_MUTEX(fsl_ifc_nand_mutex);

// The bad-block tables: two bits per block, searched from the last block,
// versioned, created when missing and written back.
u8 bbt_pattern[] = {'B', 'b', 't', '0'};
// The reverse spelling and the different digit keep the mirror table from being taken for the main
// one.
u8 mirror_pattern[] = {'1', 't', 'b', 'B'};

// The four pattern bytes take OOB bytes 2-5 and the version byte 6 follows directly. Main and
// mirror tables differ in nothing but the pattern.
constexpr bbt_descr ifc_bbt_descr(u8* pattern)
{
    return {
        .options = BBT_OPT_CREATE | BBT_OPT_WRITE | 2 | BBT_OPT_AT_END | BBT_OPT_VERSIONED,
        .pages = {},
        .pattern_offset = 2,
        .version_offset = 6,
        .version = {},
        .pattern_len = 4,
        .max_blocks = 4,
        .reserved_code = 0,
        .pattern = pattern,
    };
}

// Driver-wide: a small-page chip on an 8-bit bus moves both patterns to
// offset 0 for every chip probed after it.
constinit bbt_descr bbt_main_descr = ifc_bbt_descr(bbt_pattern);
constinit bbt_descr bbt_mirror_descr = ifc_bbt_descr(mirror_pattern);

ifc_nand_chip* to_ifc_chip(nand_chip* chip) { return static_cast<ifc_nand_chip*>(nand_get_controller_data(chip)); }

// The NAND registers are in the runtime block and the chip-select registers in the global one,
// hence two pairs of accessors. An offset from one block must not go through the other's.
u32 nand_in32(const ifc_nand_chip* priv, u32 off) { return ifc_in32(priv->ifc, priv->ifc->runtime_regs, off); }
void nand_out32(const ifc_nand_chip* priv, u32 off, u32 v) { ifc_out32(priv->ifc, priv->ifc->runtime_regs, off, v); }
u32 global_in32(const ifc_nand_chip* priv, u32 off) { return ifc_in32(priv->ifc, priv->ifc->global_regs, off); }
void global_out32(const ifc_nand_chip* priv, u32 off, u32 v)
{
    ifc_out32(priv->ifc, priv->ifc->global_regs, off, v);
}

// 16-bit units of the buffer memory in the controller's byte order.
u16 ifc_in16(const fsl_ifc_ctrl* ctrl, const u8 __iomem* a)
{
    auto* p = reinterpret_cast<const volatile u16*>(a);
    return ctrl->little_endian ? in_le16(p) : in_be16(p);
}
void ifc_out16(const fsl_ifc_ctrl* ctrl, u8 __iomem* a, u16 v)
{
    auto* p = reinterpret_cast<volatile u16*>(a);
    if (ctrl->little_endian)
        out_le16(p, v);
    else
        out_be16(p, v);
}

// ---- OOB layout -----------------------------------------------------------

int fsl_ifc_ooblayout_ecc(mtd_device* mtd, int section, mtd_oob_region* oobregion)
{
    if (section)
        return -ERANGE;
    // The ECC bytes form one run from byte 8. With 2048-byte pages and 8 bytes per 512-byte step
    // the total is 32, which covers bytes 8-39.
    oobregion->offset = 8;
    oobregion->length = u32(mtd_to_nand(mtd)->ecc.total);
    return 0;
}

int fsl_ifc_ooblayout_free(mtd_device* mtd, int section, mtd_oob_region* oobregion)
{
    nand_chip* chip = mtd_to_nand(mtd);
    if (section > 1)
        return -ERANGE;
    // On small 8-bit pages the free bytes are 0-4 and 6-7. Byte 5 is left out, as it holds the
    // bad-block marker on such chips.
    if (mtd->writesize == 512 && !(chip->options & NAND_OPT_BUS16)) {
        oobregion->offset = section ? 6 : 0;
        oobregion->length = section ? 2 : 5;
        return 0;
    }
    u32 total = u32(chip->ecc.total);
    if (!section) {
        oobregion->offset = 2;
        oobregion->length = 6;
    } else {
        // The second region is what remains behind the ECC bytes: for 64 OOB bytes and a total of
        // 32 it starts at 40 and is 24 bytes long.
        oobregion->offset = 8 + total;
        oobregion->length = mtd->oobsize - 8 - total;
    }
    return 0;
}

constexpr mtd_ooblayout_ops fsl_ifc_ooblayout_ops = {.ecc = fsl_ifc_ooblayout_ecc, .free = fsl_ifc_ooblayout_free};

// ---- Commands -------------------------------------------------------------

// Points the shared state at the buffer slot of page (each slot holds twice
// the page size) and loads the page and column registers.
void set_addr(nand_chip* chip, unsigned column, unsigned page, bool oob)
{
    ifc_nand_chip* priv = to_ifc_chip(chip);
    ifc_nand_state* nfc = ifc_nand_ctrl;
    mtd_device* mtd = nand_to_mtd(chip);
    // Remembered because decode_ecc_status later derives the buffer slot, and with it the status
    // registers to read, from this page.
    nfc->page = page;
    nand_out32(priv, IFC_ROW0, page);
    nand_out32(priv, IFC_COL0, (oob ? IFC_COL_OOB : 0) | column);
    // With 2048-byte pages and a mask of 3, page 6 uses slot 2, which begins 8192 bytes into the
    // window.
    nfc->buf = static_cast<u8 __iomem*>(priv->window) + (page & priv->buf_mask) * mtd->writesize * 2;
    // The OOB bytes follow the page data within the slot, so an OOB access starts writesize bytes
    // in. This also overwrites whatever index the caller had, so adjustments to it must come after
    // this call.
    nfc->index = column + (oob ? mtd->writesize : 0);
}

// Adds the controller's per-sector counts of the page's buffer slot to the
// statistics; an uncorrectable sector marks the captured status.
void decode_ecc_status(ifc_nand_chip* priv)
{
    ifc_nand_state* nfc = ifc_nand_ctrl;
    nand_chip* chip = &priv->chip;
    mtd_device* mtd = nand_to_mtd(chip);
    unsigned steps = unsigned(chip->ecc.steps);
    // Status is kept per sector across the slots. With four steps per page and a mask of 3, page 5
    // lies in slot 1 and owns sectors 4-7.
    unsigned first = (nfc->page & priv->buf_mask) * steps;
    u32 reg = 0;
    for (unsigned s = first; s < first + steps; ++s) {
        // Each register covers four sectors. The first pass has to load one as well, because with
        // one step per page the first sector need not be a multiple of four.
        if (s == first || s % 4 == 0)
            reg = nand_in32(priv, IFC_ECCSTAT0 + 4 * (s / 4));
        // The lowest sector is in the top byte: sector 4 is read from bits 27-24 of the second
        // register, sector 7 from bits 3-0.
        unsigned err = (reg >> ((3 - s % 4) * 8)) & 0xf;
        // A count of 15 marks a sector that could not be corrected. It must not enter the
        // corrected total; the remaining sectors are still counted.
        if (err == 15) {
            priv->ifc->nand_stat |= IFC_EVTER_ECCER;
            continue;
        }
        mtd->ecc_stats.corrected += err;
        nfc->max_bitflips = max(nfc->max_bitflips, err);
    }
}

// Starts the loaded sequence on the chip's bank and sleeps until an
// interrupt handler captures its status; the callers read that status.
void fsl_ifc_run_command(nand_chip* chip)
{
    ifc_nand_chip* priv = to_ifc_chip(chip);
    ifc_nand_state* nfc = ifc_nand_ctrl;
    fsl_ifc_ctrl* ctrl = priv->ifc;
    // The bank is selected anew for each command, since chips on other chip selects share the same
    // registers.
    nand_out32(priv, IFC_CSEL, u32(priv->bank) << 26);
    // Must be cleared before the start: a status left from the previous command would end the wait
    // at once, and clearing it afterwards could wipe out the new one.
    ctrl->nand_stat = 0;
    nand_out32(priv, IFC_SEQ_STRT, IFC_SEQ_START);
    // Sleeps for at most one second. After a timeout nand_stat is still zero, and this function
    // returns nothing, so callers have to look at that field to learn of the failure.
    wait_event_timeout(ctrl->nand_wait, ctrl->nand_stat, HZ);
    if (!ctrl->nand_stat)
        dev_err(priv->dev, "Controller is not responding\n");
    if (ctrl->nand_stat & IFC_EVTER_FTOER)
        dev_err(priv->dev, "NAND Flash Timeout Error\n");
    if (ctrl->nand_stat & IFC_EVTER_WPER)
        dev_err(priv->dev, "NAND Flash Write Protect Error\n");
    // Reset per command, so that fsl_ifc_read_page sees the bitflips of its own read.
    nfc->max_bitflips = 0;
    if (nfc->ecc_read) {
        decode_ecc_status(priv);
        // The flag is good for one command. If it stayed set, a later status or ID command would
        // add old sector counts to the statistics.
        nfc->ecc_read = 0;
    }
}

// Loads and runs a page read and leaves the data in the buffer slot, from which the byte and
// buffer readers fetch it. Large pages need a second command byte to start the array read; small
// pages select the OOB area through the command itself.
void fsl_ifc_do_read(nand_chip* chip, bool oob, unsigned column, unsigned page)
{
    ifc_nand_chip* priv = to_ifc_chip(chip);
    mtd_device* mtd = nand_to_mtd(chip);
    if (mtd->writesize > 512) {
        nand_out32(priv, IFC_FIR0, fir(IFC_OP_CW0, IFC_OP_CA0, IFC_OP_RA0, IFC_OP_CMD1, IFC_OP_RBCD));
        nand_out32(priv, IFC_FIR1, 0);
        nand_out32(priv, IFC_FCR0, fcr(NAND_CMD_READ0, NAND_CMD_READSTART));
    } else {
        nand_out32(priv, IFC_FIR0, fir(IFC_OP_CW0, IFC_OP_CA0, IFC_OP_RA0, IFC_OP_RBCD));
        nand_out32(priv, IFC_FIR1, 0);
        nand_out32(priv, IFC_FCR0, fcr(oob ? NAND_CMD_READOOB : NAND_CMD_READ0));
    }
    ifc_nand_state* nfc = ifc_nand_ctrl;
    if (oob) {
        // An OOB read transfers from the column to the end of the spare area, so 64 OOB bytes and
        // column 8 give a count of 56.
        nand_out32(priv, IFC_FBCR, mtd->oobsize - column);
        set_addr(chip, column, page, true);
    } else {
        nand_out32(priv, IFC_FBCR, 0);
        set_addr(chip, 0, page, false);
        // The whole page is loaded from column 0 whatever the caller asked for, because the ECC is
        // checked over complete sectors. The column merely moves the read position, and it is
        // added after set_addr because that call resets the index.
        nfc->index += column;
        if (chip->ecc.engine_type == NAND_ECC_ENGINE_TYPE_ON_HOST)
            nfc->ecc_read = 1;
    }
    // This is a limit counted from the start of the slot, not a length. It therefore includes the
    // page data even for an OOB read, whose index starts at writesize.
    nfc->read_bytes = mtd->writesize + mtd->oobsize;
    fsl_ifc_run_command(chip);
}

// A one-byte-address read (ID or parameter page) of len bytes.
void fsl_ifc_read_ua(nand_chip* chip, u32 first, u32 opcode, unsigned addr, unsigned len)
{
    ifc_nand_chip* priv = to_ifc_chip(chip);
    nand_out32(priv, IFC_FIR0, fir(IFC_OP_CW0, IFC_OP_UA, first));
    nand_out32(priv, IFC_FCR0, fcr(opcode));
    // The single address byte is taken from this register. The row and column registers are zeroed
    // by set_addr, which also selects slot 0 for the reply.
    nand_out32(priv, IFC_ROW3, addr);
    nand_out32(priv, IFC_FBCR, len);
    ifc_nand_ctrl->read_bytes = len;
    set_addr(chip, 0, 0, false);
    fsl_ifc_run_command(chip);
}

// Loads everything for a program but does not start it. The data is written to the slot next, and
// the PAGEPROG command then runs the sequence prepared here, so no other command may come between
// the two.
void fsl_ifc_prog_setup(nand_chip* chip, unsigned column, unsigned page)
{
    ifc_nand_chip* priv = to_ifc_chip(chip);
    ifc_nand_state* nfc = ifc_nand_ctrl;
    mtd_device* mtd = nand_to_mtd(chip);
    if (mtd->writesize > 512) {
        nand_out32(priv, IFC_FIR0, fir(IFC_OP_CW0, IFC_OP_CA0, IFC_OP_RA0, IFC_OP_WBCD, IFC_OP_CMD2));
        nand_out32(priv, IFC_FIR1, fir(IFC_OP_CW1, IFC_OP_RDSTAT));
        nand_out32(priv, IFC_FCR0, fcr(NAND_CMD_SEQIN, NAND_CMD_STATUS, NAND_CMD_PAGEPROG));
    } else {
        // Small pages first get a pointer command that chooses between the main and the spare
        // area, then the program-start command, hence the additional opcode and the longer
        // sequence.
        nand_out32(priv, IFC_FIR0, fir(IFC_OP_CW0, IFC_OP_CMD2, IFC_OP_CA0, IFC_OP_RA0, IFC_OP_WBCD));
        nand_out32(priv, IFC_FIR1, fir(IFC_OP_CMD1, IFC_OP_CW3, IFC_OP_RDSTAT));
        u32 pointer = column >= mtd->writesize ? NAND_CMD_READOOB : NAND_CMD_READ0;
        nand_out32(priv, IFC_FCR0, fcr(pointer, NAND_CMD_PAGEPROG, NAND_CMD_SEQIN, NAND_CMD_STATUS));
    }
    // Kept as passed in, with writesize still included, because PAGEPROG subtracts it from an
    // index that counts from the start of the slot.
    nfc->column = column;
    nfc->oob = 0;
    if (column >= mtd->writesize) {
        column -= mtd->writesize;
        nfc->oob = 1;
    }
    set_addr(chip, column, page, nfc->oob);
}

// The status byte, reported as not write-protected: the controller drives
// the write-protect line itself.
void fsl_ifc_status(nand_chip* chip)
{
    ifc_nand_chip* priv = to_ifc_chip(chip);
    ifc_nand_state* nfc = ifc_nand_ctrl;
    nand_out32(priv, IFC_FIR0, fir(IFC_OP_CW0, IFC_OP_RB));
    nand_out32(priv, IFC_FCR0, fcr(NAND_CMD_STATUS));
    nand_out32(priv, IFC_FBCR, 1);
    set_addr(chip, 0, 0, false);
    nfc->read_bytes = 1;
    fsl_ifc_run_command(chip);
    // The write-protect bit is set in the buffer itself, so the byte reader returns the adjusted
    // value later. On a 16-bit bus the whole unit is rewritten in the controller's byte order, to
    // hit the byte that fsl_ifc_read_byte16 returns.
    if (chip->options & NAND_OPT_BUS16)
        ifc_out16(priv->ifc, nfc->buf, u16(ifc_in16(priv->ifc, nfc->buf) | NAND_STATUS_WP));
    else
        out_8(nfc->buf, u8(in_8(nfc->buf) | NAND_STATUS_WP));
}

// Emulates the legacy command hook. Reads, ID, status and reset run at once, while erase and
// program are split: the first command loads the address or sequence and the second starts it.
void fsl_ifc_cmdfunc(nand_chip* chip, unsigned command, int column, int page_addr)
{
    ifc_nand_chip* priv = to_ifc_chip(chip);
    ifc_nand_state* nfc = ifc_nand_ctrl;
    unsigned page = unsigned(page_addr);
    nfc->read_bytes = 0;
    // PAGEPROG works out its byte count from the index that the preceding writes advanced. With
    // read_bytes zeroed above, reading after a command that returns no data gives the readers'
    // end-of-buffer error.
    if (command != NAND_CMD_PAGEPROG)
        nfc->index = 0;
    switch (command) {
    case NAND_CMD_READ0:
        fsl_ifc_do_read(chip, false, unsigned(column), page);
        return;
    case NAND_CMD_READOOB:
        fsl_ifc_do_read(chip, true, unsigned(column), page);
        return;
    case NAND_CMD_READID:
        fsl_ifc_read_ua(chip, IFC_OP_RB, NAND_CMD_READID, unsigned(column), 8);
        return;
    case NAND_CMD_PARAM:
        // Three 256-byte copies.
        fsl_ifc_read_ua(chip, IFC_OP_RBCD, NAND_CMD_PARAM, unsigned(column), 768);
        return;
    case NAND_CMD_ERASE1:
        // Only the row address is recorded here; ERASE2 sends both command bytes around it, so the
        // address registers must stay untouched until then.
        set_addr(chip, 0, page, false);
        return;
    case NAND_CMD_ERASE2:
        nand_out32(priv, IFC_FIR0, fir(IFC_OP_CW0, IFC_OP_RA0, IFC_OP_CMD1));
        nand_out32(priv, IFC_FCR0, fcr(NAND_CMD_ERASE1, NAND_CMD_ERASE2));
        nand_out32(priv, IFC_FBCR, 0);
        fsl_ifc_run_command(chip);
        return;
    case NAND_CMD_SEQIN:
        fsl_ifc_prog_setup(chip, unsigned(column), page);
        return;
    case NAND_CMD_PAGEPROG:
        // For an OOB program the count is what was written since SEQIN. With 2048-byte pages,
        // column 2048 and 64 bytes written, the index is 2112 and the count 64. A program that
        // began in the page area uses zero, the full page.
        nand_out32(priv, IFC_FBCR, nfc->oob ? nfc->index - nfc->column : 0);
        fsl_ifc_run_command(chip);
        return;
    case NAND_CMD_STATUS:
        fsl_ifc_status(chip);
        return;
    case NAND_CMD_RESET:
        nand_out32(priv, IFC_FIR0, fir(IFC_OP_CW0));
        nand_out32(priv, IFC_FCR0, fcr(NAND_CMD_RESET));
        fsl_ifc_run_command(chip);
        return;
    default:
        dev_err(priv->dev, "%s: error, unsupported command 0x%x.\n", "fsl_ifc_cmdfunc", command);
        return;
    }
}

// Nothing to do, since fsl_ifc_run_command selects the bank for each sequence.
void fsl_ifc_select_chip(nand_chip*, int) {}

// Reads the chip status once through the controller's status register, not through the buffer, and
// returns the byte from its top eight bits.
int fsl_ifc_wait(nand_chip* chip)
{
    ifc_nand_chip* priv = to_ifc_chip(chip);
    nand_out32(priv, IFC_FIR0, fir(IFC_OP_CW0, IFC_OP_RDSTAT));
    nand_out32(priv, IFC_FCR0, fcr(NAND_CMD_STATUS));
    nand_out32(priv, IFC_FBCR, 1);
    set_addr(chip, 0, 0, false);
    ifc_nand_ctrl->read_bytes = 1;
    fsl_ifc_run_command(chip);
    // The controller drives the write-protect line: never report it.
    return int((nand_in32(priv, IFC_FSR) >> 24) | NAND_STATUS_WP);
}

// ---- Byte and buffer access -----------------------------------------------

u8 fsl_ifc_read_byte(nand_chip* chip)
{
    ifc_nand_state* nfc = ifc_nand_ctrl;
    // The limit is tested before the access, so running past the reply gives 0xff and leaves the
    // index where it was.
    if (nfc->index < nfc->read_bytes)
        return in_8(nfc->buf + nfc->index++);
    dev_err(to_ifc_chip(chip)->dev, "%s: beyond end of buffer\n", "fsl_ifc_read_byte");
    return 0xff;
}

// The buffer is read in 16-bit units on such a bus. The low byte is returned and the high one
// dropped, so the index advances by two per call.
u8 fsl_ifc_read_byte16(nand_chip* chip)
{
    ifc_nand_chip* priv = to_ifc_chip(chip);
    ifc_nand_state* nfc = ifc_nand_ctrl;
    if (nfc->index < nfc->read_bytes) {
        u16 data = ifc_in16(priv->ifc, nfc->buf + nfc->index);
        nfc->index += 2;
        return u8(data);
    }
    dev_err(priv->dev, "%s: beyond end of buffer\n", "fsl_ifc_read_byte16");
    return 0xff;
}

void fsl_ifc_read_buf(nand_chip* chip, u8* buf, int len)
{
    ifc_nand_state* nfc = ifc_nand_ctrl;
    device* dev = to_ifc_chip(chip)->dev;
    if (len < 0) {
        dev_err(dev, "%s: len %d bytes", "fsl_ifc_read_buf", len);
        return;
    }
    // A 16-bit reader may have stepped one byte past the end.
    unsigned left = nfc->index < nfc->read_bytes ? nfc->read_bytes - nfc->index : 0;
    // Copies no more than the last command delivered. Bytes of buf beyond that are left unchanged,
    // and the shortfall is logged after the copy.
    unsigned avail = min(unsigned(len), left);
    _memcpy_fromio(buf, nfc->buf + nfc->index, avail);
    nfc->index += avail;
    if (unsigned(len) > avail)
        dev_err(dev, "%s: beyond end of buffer (%d requested, %d available)\n", "fsl_ifc_read_buf", len,
                int(avail));
}

void fsl_ifc_write_buf(nand_chip* chip, const u8* buf, int len)
{
    ifc_nand_state* nfc = ifc_nand_ctrl;
    mtd_device* mtd = nand_to_mtd(chip);
    device* dev = to_ifc_chip(chip)->dev;
    if (len <= 0) {
        dev_err(dev, "%s: len %d bytes", "fsl_ifc_write_buf", len);
        return;
    }
    // Writing is bounded by one page plus its OOB area, counted from the start of the slot. Excess
    // data is cut off with a message, and the index advances by what was really stored.
    unsigned end = mtd->writesize + mtd->oobsize;
    unsigned bufsize = nfc->index < end ? end - nfc->index : 0;
    if (unsigned(len) > bufsize) {
        dev_err(dev, "%s: beyond end of buffer (%d requested, %u available)\n", "fsl_ifc_write_buf", len, bufsize);
        len = int(bufsize);
    }
    _memcpy_toio(nfc->buf + nfc->index, buf, unsigned(len));
    nfc->index += unsigned(len);
}

// ---- Page read and write --------------------------------------------------

// A page with an uncorrectable sector may be erased: each step is tested
// against the ECC strength; the result is the largest count of the steps
// that pass.
int check_erased_page(nand_chip* chip, u8* buf)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // The layout has one ECC region, so section 0 gives the start of the bytes of step 0; those of
    // step i follow at i * ecc.bytes.
    mtd_oob_region ecc{};
    mtd_ooblayout_ecc(mtd, 0, &ecc);
    u8* eccbuf = chip->oob_poi + ecc.offset;
    int max_bitflips = 0;
    for (int i = 0; i < chip->ecc.steps; ++i) {
        // A negative result means too many zero bits for an erased step. Otherwise the result is
        // the number of flipped bits, and the helper resets the step's data and ECC bytes to 0xff.
        int res = nand_check_erased_ecc_chunk(buf + i * chip->ecc.size, chip->ecc.size, eccbuf + i * chip->ecc.bytes,
                                              chip->ecc.bytes, nullptr, 0, chip->ecc.strength);
        if (res < 0) {
            mtd->ecc_stats.failed++;
            continue;
        }
        mtd->ecc_stats.corrected += u32(res);
        max_bitflips = max(max_bitflips, res);
    }
    return max_bitflips;
}

// Returns the largest number of bitflips in one step, or a negative error. nand_read_page_op runs
// the command and copies the page, which leaves the read index at the OOB bytes; the status
// examined below is still the one of that command.
int fsl_ifc_read_page(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    fsl_ifc_ctrl* ctrl = to_ifc_chip(chip)->ifc;
    nand_read_page_op(chip, unsigned(page), 0, buf, mtd->writesize);
    if (oob_required)
        fsl_ifc_read_buf(chip, chip->oob_poi, int(mtd->oobsize));
    if (ctrl->nand_stat & IFC_EVTER_ECCER) {
        // The erased-page test needs the ECC bytes in oob_poi, so they are fetched now if the
        // caller did not ask for them. Reading them twice would run past the end of the buffer.
        if (!oob_required)
            fsl_ifc_read_buf(chip, chip->oob_poi, int(mtd->oobsize));
        return check_erased_page(chip, buf);
    }
    // Success means exactly the completion event; completion combined with a timeout or
    // write-protect bit falls through to the failure below.
    if (ctrl->nand_stat == IFC_EVTER_OPC)
        return int(ifc_nand_ctrl->max_bitflips);
    mtd->ecc_stats.failed++;
    // A status of zero means that no event arrived within the wait of fsl_ifc_run_command.
    return ctrl->nand_stat ? -EIO : -ETIMEDOUT;
}

// The whole OOB buffer always goes with the page: the controller fills in
// the ECC bytes of the program.
int fsl_ifc_write_page(nand_chip* chip, const u8* buf, int, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // Writing the page data first moves the index to writesize, so the OOB bytes that follow land
    // directly behind it in the slot.
    nand_prog_page_begin_op(chip, unsigned(page), 0, buf, mtd->writesize);
    fsl_ifc_write_buf(chip, chip->oob_poi, int(mtd->oobsize));
    return nand_prog_page_end_op(chip);
}

// The chip-select options the boot loader set decide the ECC; device-tree
// ECC settings are overridden.
int fsl_ifc_attach_chip(nand_chip* chip)
{
    ifc_nand_chip* priv = to_ifc_chip(chip);
    mtd_device* mtd = nand_to_mtd(chip);
    u32 csor = global_in32(priv, IFC_CSOR0 + 12 * u32(priv->bank));
    if (csor & IFC_CSOR_ECC_EN) {
        mtd->ooblayout = &fsl_ifc_ooblayout_ops;
        chip->ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_HOST;
        // Both strengths work on 512-byte steps, so the mode changes the OOB use: a 2048-byte page
        // needs 4 * 8 = 32 ECC bytes at strength 4 and 4 * 16 = 64 at strength 8.
        chip->ecc.size = 512;
        if (!(csor & IFC_CSOR_ECC_MODE_MASK)) {
            chip->ecc.bytes = 8;
            chip->ecc.strength = 4;
        } else {
            chip->ecc.bytes = 16;
            chip->ecc.strength = 8;
        }
    } else {
        // Without controller ECC, fsl_ifc_do_read leaves ecc_read clear, so the controller's
        // sector counts are not consulted and correction falls to software.
        chip->ecc.engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
        chip->ecc.algo = NAND_ECC_ALGO_HAMMING;
    }
    return 0;
}

constexpr nand_controller_ops fsl_ifc_controller_ops = {
    .attach_chip = fsl_ifc_attach_chip,
};

// ---- Buffer memory --------------------------------------------------------

// Controllers after 1.1 initialise their buffer memory on request.
int fsl_ifc_sram_init_v2(ifc_nand_chip* priv)
{
    // The other configuration bits are kept. The controller clears this bit when it has finished,
    // which is what the loop polls for.
    nand_out32(priv, IFC_NCFGR, nand_in32(priv, IFC_NCFGR) | IFC_NCFGR_SRAM_INIT);
    unsigned long deadline = jiffies + HZ;
    for (;;) {
        bool busy = nand_in32(priv, IFC_NCFGR) & IFC_NCFGR_SRAM_INIT;
        if (!busy)
            return 0;
        // The deadline is tested after the register, so a sleep that overran it is still followed
        // by one last look before giving up.
        if (time_after(jiffies, deadline))
            break;
        usleep_range(3, 10);
    }
    dev_err(priv->dev, "Failed to initialize SRAM!\n");
    return -ETIMEDOUT;
}

// Version 1.1 initialises its buffer memory by running one ID read with
// the largest page size configured.
int fsl_ifc_sram_init_v11(ifc_nand_chip* priv)
{
    fsl_ifc_ctrl* ctrl = priv->ifc;
    u32 bank = u32(priv->bank);
    u32 csor = global_in32(priv, IFC_CSOR0 + 12 * bank);
    u32 csor_ext = global_in32(priv, IFC_CSOR_EXT0 + 12 * bank);
    // The first constant sets both page-size bits, giving the field its highest value, 3. The
    // original options are written back once the read has completed.
    global_out32(priv, IFC_CSOR0 + 12 * bank, csor | 0x00180000 | 0x0000c000);
    global_out32(priv, IFC_CSOR_EXT0 + 12 * bank, 0x400);
    nand_out32(priv, IFC_FIR0, fir(IFC_OP_CW0, IFC_OP_UA, IFC_OP_RB));
    nand_out32(priv, IFC_FCR0, fcr(NAND_CMD_READID));
    nand_out32(priv, IFC_ROW3, 0);
    nand_out32(priv, IFC_FBCR, 0);
    nand_out32(priv, IFC_ROW0, 0);
    nand_out32(priv, IFC_COL0, 0);
    // The sequence is started by hand instead of through fsl_ifc_run_command, with the bank chosen
    // here. Probe must already have enabled the completion event, or the wait below would run into
    // its timeout.
    nand_out32(priv, IFC_CSEL, bank << 26);
    nand_out32(priv, IFC_SEQ_STRT, IFC_SEQ_START);
    wait_event_timeout(ctrl->nand_wait, ctrl->nand_stat, HZ);
    if (ctrl->nand_stat != IFC_EVTER_OPC) {
        pr_err("fsl-ifc: Failed to Initialise SRAM\n");
        return -ETIMEDOUT;
    }
    global_out32(priv, IFC_CSOR0 + 12 * bank, csor);
    global_out32(priv, IFC_CSOR_EXT0 + 12 * bank, csor_ext);
    return 0;
}

// ---- Probe and remove -----------------------------------------------------

// The bank whose valid NAND chip select decodes addr, -ENODEV when none.
int fsl_ifc_nand_bank(fsl_ifc_ctrl* ctrl, phys_addr_t addr)
{
    for (int n = 0; n < ctrl->bank_count; ++n) {
        u32 cspr = ifc_in32(ctrl, ctrl->global_regs, FSL_IFC_CSPR0 + 12 * u32(n));
        // The bank must be valid, be set up for NAND and have the same base address. The last test
        // compares 32 bits, so the upper part of a longer physical address is ignored.
        if ((cspr & FSL_IFC_CSPR_V) && (cspr & IFC_CSPR_MSEL_MASK) == IFC_CSPR_MSEL_NAND &&
            (cspr & 0xffff0000) == u32(convert_ifc_address(addr)))
            return n;
    }
    return -ENODEV;
}

// Takes (creating on first use) the shared state and counts the chip in.
int fsl_ifc_nand_get_state(fsl_ifc_ctrl* ctrl)
{
    mutex_guard guard(&fsl_ifc_nand_mutex);
    if (!ctrl->nand_ctrl) {
        auto* nfc = static_cast<ifc_nand_state*>(kzalloc(sizeof(ifc_nand_state), GFP_KERNEL));
        if (!nfc)
            return -ENOMEM;
        // The controller lock is shared by the chips on all banks, so it is initialised once, by
        // whoever creates the state, and not again for later chips.
        __mutex_init(&nfc->controller.lock, "&nfc->lock", nullptr);
        ctrl->nand_ctrl = nfc;
        ifc_nand_ctrl = nfc;
    } else {
        ifc_nand_ctrl = static_cast<ifc_nand_state*>(ctrl->nand_ctrl);
    }
    ifc_nand_ctrl->users++;
    return 0;
}

// Drops one chip's count; the last one frees the state and clears both pointers to it, so the next
// probe creates a new one. Nothing may touch ifc_nand_ctrl for this chip afterwards.
void fsl_ifc_nand_put_state(fsl_ifc_ctrl* ctrl)
{
    mutex_guard guard(&fsl_ifc_nand_mutex);
    if (--ifc_nand_ctrl->users)
        return;
    ctrl->nand_ctrl = nullptr;
    kfree(ifc_nand_ctrl);
    ifc_nand_ctrl = nullptr;
}

// Buffer slots from the page size the boot loader configured (two bits:
// every value is a page size).
void fsl_ifc_buffer_slots(ifc_nand_chip* priv, u32 csor)
{
    // A mask is the number of slots less one: the values 0 to 3 of the field give 16, 4, 2 and 1
    // slots. Larger pages leave room for fewer.
    static constexpr unsigned masks[] = {15, 3, 1, 0};
    unsigned pgs = (csor >> IFC_CSOR_PGS_SHIFT) & 3;
    priv->buf_mask = masks[pgs];
    if (!pgs && !(priv->chip.options & NAND_OPT_BUS16)) {
        // At offset 2 the four-byte pattern would cover byte 5, which is not free on these chips.
        // At offset 0 it takes bytes 0-3, and the version stays in byte 6.
        bbt_main_descr.pattern_offset = 0;
        bbt_mirror_descr.pattern_offset = 0;
    }
}

// Fills in the hooks and options before the scan. The shared state must exist by now, since the
// chip is attached to its controller structure, and the bus width set here is what
// fsl_ifc_buffer_slots looks at next.
void fsl_ifc_chip_setup(ifc_nand_chip* priv, platform_device* pdev)
{
    nand_chip* chip = &priv->chip;
    mtd_device* mtd = nand_to_mtd(chip);
    u32 cspr = global_in32(priv, FSL_IFC_CSPR0 + 12 * u32(priv->bank));
    mtd->dev.parent = &pdev->dev;
    mtd->dev.of_node = pdev->dev.of_node;
    chip->legacy.read_byte = fsl_ifc_read_byte;
    chip->legacy.write_buf = fsl_ifc_write_buf;
    chip->legacy.read_buf = fsl_ifc_read_buf;
    chip->legacy.select_chip = fsl_ifc_select_chip;
    chip->legacy.cmdfunc = fsl_ifc_cmdfunc;
    chip->legacy.waitfunc = fsl_ifc_wait;
    chip->legacy.set_features = nand_get_set_features_notsupp;
    chip->legacy.get_features = nand_get_set_features_notsupp;
    chip->bbt_td = &bbt_main_descr;
    chip->bbt_md = &bbt_mirror_descr;
    nand_out32(priv, IFC_NCFGR, 0);
    chip->bbt_options = BBT_OPT_ON_FLASH;
    // Assigned rather than or-ed, so the bus-width flag has to be added after this line. Partial
    // programs are ruled out because fsl_ifc_write_page transfers the whole page.
    chip->options = NAND_OPT_NO_SUBPAGE_PROG;
    if (cspr & IFC_CSPR_PORT_16) {
        chip->legacy.read_byte = fsl_ifc_read_byte16;
        chip->options |= NAND_OPT_BUS16;
    }
    // Chips on different banks point to the same controller structure and so take turns on its
    // lock.
    chip->controller = &ifc_nand_ctrl->controller;
    nand_set_controller_data(chip, priv);
    chip->ecc.read_page = fsl_ifc_read_page;
    chip->ecc.write_page = fsl_ifc_write_page;
}

// Slots, buffer memory, the scan and registration; 0 or the error.
int fsl_ifc_nand_start(ifc_nand_chip* priv)
{
    fsl_ifc_ctrl* ctrl = priv->ifc;
    nand_chip* chip = &priv->chip;
    fsl_ifc_buffer_slots(priv, global_in32(priv, IFC_CSOR0 + 12 * u32(priv->bank)));
    int ret = 0;
    // Versions before 1.1 need no initialisation here. This must happen before the scan, whose
    // commands put their replies into the buffer memory.
    if (ctrl->version > FSL_IFC_VERSION_1_1_0)
        ret = fsl_ifc_sram_init_v2(priv);
    else if (ctrl->version == FSL_IFC_VERSION_1_1_0)
        ret = fsl_ifc_sram_init_v11(priv);
    if (ret)
        return ret;
    // From version 2.0 on there are twice as many slots: a mask of 3 becomes 7, so four slots
    // become eight.
    if (ctrl->version >= FSL_IFC_VERSION_2_0_0)
        priv->buf_mask = priv->buf_mask * 2 + 1;
    ifc_nand_ctrl->controller.ops = &fsl_ifc_controller_ops;
    // The scan identifies the chip and calls fsl_ifc_attach_chip through the ops set above, so the
    // ops must be in place first.
    ret = nand_scan_with_ids(chip, 1, nullptr);
    if (ret)
        return ret;
    static const char* const part_probe_types[] = {"cmdlinepart", "RedBoot", "ofpart", nullptr};
    ret = mtd_device_parse_register(nand_to_mtd(chip), part_probe_types, nullptr, nullptr, 0);
    // A failed registration has to undo the scan here, because fsl_ifc_nand_release frees just
    // what probe itself obtained.
    if (ret) {
        nand_cleanup(chip);
        return ret;
    }
    return 0;
}

// Undoes the probe from the window's mapping on.
void fsl_ifc_nand_release(ifc_nand_chip* priv)
{
    mtd_device* mtd = nand_to_mtd(&priv->chip);
    // The name was allocated by probe. It may still be null when probe failed early, which kfree
    // accepts.
    kfree(const_cast<char*>(mtd->name));
    mtd->name = nullptr;
    if (priv->window)
        iounmap(priv->window);
    priv->window = nullptr;
    // Writes to the shared state, so this function has to run before fsl_ifc_nand_put_state, which
    // may free it.
    ifc_nand_ctrl->chips[priv->bank] = nullptr;
}

// Finds the controller and the bank, takes the shared state, maps the window, enables the events
// and starts the chip. Failures before the state is taken return directly; later ones go through
// err, which releases the chip's resources and gives back its count.
int fsl_ifc_nand_probe(platform_device* pdev)
{
    fsl_ifc_ctrl* ctrl = fsl_ifc_ctrl_dev;
    device* dev = &pdev->dev;
    if (!ctrl || !ctrl->runtime_regs)
        return -ENODEV;
    resource res{};
    int ret = of_address_to_resource(dev->of_node, 0, &res);
    if (ret) {
        dev_err(dev, "%s: failed to get resource\n", "fsl_ifc_nand_probe");
        return ret;
    }
    int bank = fsl_ifc_nand_bank(ctrl, res.start);
    if (bank < 0) {
        dev_err(dev, "%s: address did not match any chip selects\n", "fsl_ifc_nand_probe");
        return -ENODEV;
    }
    auto* priv = static_cast<ifc_nand_chip*>(devm_kzalloc(dev, sizeof(ifc_nand_chip), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    ret = fsl_ifc_nand_get_state(ctrl);
    if (ret)
        return ret;
    ifc_nand_ctrl->chips[bank] = priv;
    priv->bank = bank;
    priv->ifc = ctrl;
    priv->dev = dev;
    priv->start = res.start;
    // The window is the chip's buffer memory, where set_addr places the slots.
    priv->window = ioremap(res.start, resource_size(&res));
    if (!priv->window) {
        dev_err(dev, "%s: failed to map chip region\n", "fsl_ifc_nand_probe");
        ret = -ENOMEM;
        goto err;
    }
    platform_set_drvdata(pdev, priv);
    // These events must be enabled before fsl_ifc_nand_start, since its commands sleep until one
    // of them arrives.
    nand_out32(priv, IFC_EVTER_EN, IFC_EVTER_OPC | IFC_EVTER_FTOER | IFC_EVTER_WPER);
    nand_out32(priv, IFC_EVTER_INTR_EN, IFC_EVTER_OPC | IFC_EVTER_FTOER | IFC_EVTER_WPER);
    // The name comes from the physical address: a chip at 0x7e800000 is called "7e800000.flash".
    nand_to_mtd(&priv->chip)->name = kasprintf(GFP_KERNEL, "%llx.flash", static_cast<unsigned long long>(res.start));
    if (!nand_to_mtd(&priv->chip)->name) {
        ret = -ENOMEM;
        goto err;
    }
    fsl_ifc_chip_setup(priv, pdev);
    ret = fsl_ifc_nand_start(priv);
    if (ret)
        goto err;
    dev_info(dev, "IFC NAND device at 0x%llx, bank %d\n", static_cast<unsigned long long>(res.start), bank);
    return 0;

err:
    // The order matters: the release still uses the shared state that the last call may free.
    fsl_ifc_nand_release(priv);
    platform_set_drvdata(pdev, nullptr);
    fsl_ifc_nand_put_state(ctrl);
    return ret;
}

// The MTD device is withdrawn first so that no new requests come in, then the scan's data goes,
// then the window and the shared state. priv is device-managed and remains valid throughout.
int fsl_ifc_nand_remove(platform_device* pdev)
{
    auto* priv = static_cast<ifc_nand_chip*>(platform_get_drvdata(pdev));
    nand_chip* chip = &priv->chip;
    int ret = mtd_device_unregister(nand_to_mtd(chip));
    WARN_ON(ret);
    nand_cleanup(chip);
    fsl_ifc_nand_release(priv);
    fsl_ifc_nand_put_state(priv->ifc);
    return 0;
}

const of_device_id fsl_ifc_nand_match[] = {
    {"", "", "fsl,ifc-nand", nullptr},
    {"", "", "", nullptr},
};

platform_driver fsl_ifc_nand_driver = {
    .probe = fsl_ifc_nand_probe,
    .remove = fsl_ifc_nand_remove,
    .driver = {.name = "fsl,ifc-nand", .of_match_table = fsl_ifc_nand_match},
    .no_probe_deferral = false,
};

builtin_platform_driver(fsl_ifc_nand_driver);

}  // namespace

}  // namespace orvek
