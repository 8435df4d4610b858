// The legacy command interface: controllers without exec_op are driven
// through the chip's hooks, one bus cycle at a time through cmd_ctrl. This
// file holds the defaults of the other hooks: the small- and large-page
// command sequencers, the byte and buffer accessors over the data
// registers, the chip select, and the ready and program/erase waits.
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/io.h>
#include <orvek/jiffies.h>
#include <orvek/mtd/rawnand.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>

#include "internals.h"

namespace orvek {

namespace {

// These opcodes take a single byte-wide address, so on any bus their column is neither halved nor
// sent as two cycles.
bool nand_opcode_8bits(unsigned command)
{
    switch (command) {
    case NAND_CMD_READID:
    case NAND_CMD_PARAM:
    case NAND_CMD_GET_FEATURES:
    case NAND_CMD_SET_FEATURES:
        return true;
    default:
        return false;
    }
}

// Sends the page number low byte first, in two or three cycles: page 0x12345 goes out as 0x45,
// 0x23 and, with three row cycles, 0x01. The shifted values are passed unmasked, so cmd_ctrl must
// put just the low byte on the bus. The change flag is needed only if no column cycle has switched
// to address mode already.
void nand_legacy_send_row(nand_chip* chip, int page_addr, bool first)
{
    unsigned ctrl = first ? NAND_CTRL_ALE | NAND_CTRL_CHANGE : NAND_CTRL_ALE;
    chip->legacy.cmd_ctrl(chip, page_addr, ctrl);
    chip->legacy.cmd_ctrl(chip, page_addr >> 8, NAND_CTRL_ALE);
    if (chip->options & NAND_OPT_3_ROW_CYCLES)
        chip->legacy.cmd_ctrl(chip, page_addr >> 16, NAND_CTRL_ALE);
}

// Drops the command and address latch lines but keeps the chip enabled, so data cycles can follow.
void nand_legacy_end(nand_chip* chip) { chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE); }

// The column (one cycle, two on large pages except for the 8-bit opcodes;
// halved on a 16-bit bus except for those), the row cycles, then the end of
// the sequence.
void nand_legacy_send_address(nand_chip* chip, unsigned command, int column, int page_addr, bool large_page)
{
    bool sent_column = false;
    if (column != -1) {
        // A 16-bit chip addresses columns in words: byte 2048 becomes word 1024, sent as 0x00 and
        // then 0x04 on large pages.
        if ((chip->options & NAND_OPT_BUS16) && !nand_opcode_8bits(command))
            column >>= 1;
        chip->legacy.cmd_ctrl(chip, column, NAND_CTRL_ALE | NAND_CTRL_CHANGE);
        if (large_page && !nand_opcode_8bits(command))
            chip->legacy.cmd_ctrl(chip, column >> 8, NAND_CTRL_ALE);
        sent_column = true;
    }
    if (page_addr != -1)
        nand_legacy_send_row(chip, page_addr, !sent_column);
    nand_legacy_end(chip);
}

// The wait after a command that leaves the chip busy.
void nand_legacy_busy_wait(nand_chip* chip)
{
    // Without a ready hook there is nothing to poll, so the fixed delay has to cover the longest
    // busy time.
    if (!chip->legacy.dev_ready) {
        udelay(unsigned(chip->legacy.chip_delay));
        return;
    }
    // The ready line takes a moment to drop after a command; polling at once could see the old
    // ready state and return too early.
    udelay(1);
    nand_wait_ready(chip);
}

void nand_legacy_reset_wait(nand_chip* chip)
{
    if (chip->legacy.dev_ready) {
        udelay(1);
        nand_wait_ready(chip);
        return;
    }
    // With no ready line, the status register is polled after the fixed delay. The status command
    // has to be sent first, as nand_wait_status_ready only reads data bytes.
    udelay(unsigned(chip->legacy.chip_delay));
    chip->legacy.cmd_ctrl(chip, NAND_CMD_STATUS, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
    nand_legacy_end(chip);
    nand_wait_status_ready(chip, 250);
}

}  // namespace

// Polls until the ready bit is set, a read fails or the time is up. The three endings look alike
// to the caller, since nothing is returned.
void nand_wait_status_ready(nand_chip* chip, unsigned long timeo_ms)
{
    unsigned long deadline = jiffies + msecs_to_jiffies(unsigned(timeo_ms));
    do {
        u8 status;
        if (nand_read_data_op(chip, &status, 1, true, false))
            return;
        if (status & NAND_STATUS_READY)
            return;
        // The busy-wait moves the board's time on; the ticks follow it.
        udelay(10);
    } while (time_before(jiffies, deadline));
}

void nand_ccs_delay(nand_chip* chip)
{
    if (!(chip->options & NAND_OPT_WAIT_TCCS))
        return;
    const nand_interface_config* conf = chip->current_interface_config;
    // The exact time is used only when SDR timings are in force and the controller can set them;
    // otherwise 1 microsecond is assumed. The value is in picoseconds and is rounded up: 500000
    // becomes 500 ns, then (500 + 999) / 1000 = 1 microsecond.
    if (conf && nand_interface_is_sdr(conf) && chip->controller && chip->controller->ops &&
        chip->controller->ops->setup_interface && !(chip->options & NAND_OPT_FIXED_TIMINGS))
        udelay((conf->timings.sdr.tCCS_min / 1000 + 999) / 1000);
    else
        udelay(1);
}

void nand_command(nand_chip* chip, unsigned command, int column, int page_addr)
{
    mtd_device* mtd = nand_to_mtd(chip);
    unsigned ctrl = NAND_CTRL_CLE | NAND_CTRL_CHANGE;
    // Small-page chips choose the area to program by a read command sent ahead. With 512-byte
    // pages, column 100 uses READ0, column 300 READ1 with column 44, and column 520 READOOB with
    // column 8, so the rest fits one address cycle.
    if (command == unsigned(NAND_CMD_SEQIN)) {
        int readcmd;
        if (column >= int(mtd->writesize)) {
            column -= int(mtd->writesize);
            readcmd = NAND_CMD_READOOB;
        } else if (column < 256) {
            readcmd = NAND_CMD_READ0;
        } else {
            column -= 256;
            readcmd = NAND_CMD_READ1;
        }
        chip->legacy.cmd_ctrl(chip, readcmd, ctrl);
        // The latch lines are already set for a command, so the program command follows without
        // another change.
        ctrl &= ~NAND_CTRL_CHANGE;
    }
    if (int(command) != NAND_CMD_NONE)
        chip->legacy.cmd_ctrl(chip, int(command), ctrl);
    nand_legacy_send_address(chip, command, column, page_addr, false);

    // The commands that return at once either leave the chip ready or, like program and erase, are
    // waited for separately through waitfunc.
    switch (int(command)) {
    case NAND_CMD_NONE:
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_STATUS:
    case NAND_CMD_READID:
    case NAND_CMD_SET_FEATURES:
        return;
    case NAND_CMD_RESET:
        nand_legacy_reset_wait(chip);
        return;
    case NAND_CMD_READ0:
        // READ0 without an address starts no array read, so there is no busy period to wait for.
        if (column == -1 && page_addr == -1)
            return;
        [[fallthrough]];
    default:
        nand_legacy_busy_wait(chip);
    }
}

void nand_command_lp(nand_chip* chip, unsigned command, int column, int page_addr)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // Large-page chips have no separate OOB read; the OOB follows the page data, so column 0
    // becomes column 2048 on a 2048-byte page.
    if (command == unsigned(NAND_CMD_READOOB)) {
        column += int(mtd->writesize);
        command = NAND_CMD_READ0;
    }
    if (int(command) != NAND_CMD_NONE)
        chip->legacy.cmd_ctrl(chip, int(command), NAND_CTRL_CLE | NAND_CTRL_CHANGE);
    nand_legacy_send_address(chip, command, column, page_addr, true);

    switch (int(command)) {
    case NAND_CMD_NONE:
    case NAND_CMD_CACHEDPROG:
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_STATUS:
    case NAND_CMD_READID:
    case NAND_CMD_SET_FEATURES:
        return;
    // After a column change the chip needs its settling time before data moves.
    case NAND_CMD_RNDIN:
        nand_ccs_delay(chip);
        return;
    case NAND_CMD_RESET:
        nand_legacy_reset_wait(chip);
        return;
    case NAND_CMD_RNDOUT:
        chip->legacy.cmd_ctrl(chip, NAND_CMD_RNDOUTSTART, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
        nand_legacy_end(chip);
        nand_ccs_delay(chip);
        return;
    case NAND_CMD_READ0:
        if (column == -1 && page_addr == -1)
            return;
        // On large pages the array read starts only with this second command, which is why the
        // wait comes after it.
        chip->legacy.cmd_ctrl(chip, NAND_CMD_READSTART, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
        nand_legacy_end(chip);
        [[fallthrough]];
    default:
        nand_legacy_busy_wait(chip);
    }
}

// ---- Waits ------------------------------------------------------------------------

void panic_nand_wait(nand_chip* chip, unsigned long timeo)
{
    // Each round waits 1 ms, so timeo is roughly in milliseconds. It uses neither the tick counter
    // nor the scheduler, which may both be stopped in a panic.
    for (unsigned long i = 0; i < timeo; ++i) {
        if (chip->legacy.dev_ready) {
            if (chip->legacy.dev_ready(chip))
                return;
        } else {
            u8 status;
            if (nand_read_data_op(chip, &status, 1, true, false))
                return;
            if (status & NAND_STATUS_READY)
                return;
        }
        mdelay(1);
    }
}

// Needs dev_ready to be set; the callers in this layer test it first.
void nand_wait_ready(nand_chip* chip)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // While an oops is being written the scheduler must be left alone, so this path counts 400
    // delays of about 1 ms itself.
    if (mtd->oops_panic_write) {
        for (unsigned i = 0; i < 400; ++i) {
            if (chip->legacy.dev_ready(chip))
                return;
            udelay(1000);
        }
        return;
    }
    unsigned long deadline = jiffies + msecs_to_jiffies(400);
    do {
        if (chip->legacy.dev_ready(chip))
            return;
        cond_resched();
        // The simulated board's time moves only on waits; a short busy-wait
        // stands for the poll interval.
        udelay(10);
    } while (time_before(jiffies, deadline));
    // Looks once more before warning, since the task may have been scheduled away past the
    // deadline while the chip became ready.
    if (!chip->legacy.dev_ready(chip))
        pr_warn_ratelimited("timeout while waiting for chip to become ready\n");
}

void nand_legacy_wait_readrdy(nand_chip* chip)
{
    if (chip->legacy.dev_ready)
        nand_wait_ready(chip);
    else
        udelay(unsigned(chip->legacy.chip_delay));
}

// Waits for a program or erase and returns the status byte, or a negative error. A non-negative
// result can still carry the chip's fail bit, so callers must look at it.
int nand_wait(nand_chip* chip)
{
    mtd_device* mtd = nand_to_mtd(chip);
    udelay(1);
    // With a null result pointer this just issues the status command; the polling below then reads
    // the status byte repeatedly.
    int ret = nand_status_op(chip, nullptr);
    if (ret)
        return ret;
    u8 status = 0;
    if (mtd->oops_panic_write) {
        panic_nand_wait(chip, 400);
    } else {
        unsigned long deadline = jiffies + msecs_to_jiffies(400);
        do {
            if (chip->legacy.dev_ready) {
                if (chip->legacy.dev_ready(chip))
                    break;
            } else {
                ret = nand_read_data_op(chip, &status, 1, true, false);
                if (ret)
                    return ret;
                if (status & NAND_STATUS_READY)
                    break;
            }
            cond_resched();
            udelay(10);
        } while (time_before(jiffies, deadline));
    }
    // Read again in every case, because the ready-line and panic paths have not filled in status.
    ret = nand_read_data_op(chip, &status, 1, true, false);
    if (ret)
        return ret;
    WARN_ON(!(status & NAND_STATUS_READY));
    return status;
}

// ---- Accessors --------------------------------------------------------------------

u8 nand_read_byte(nand_chip* chip) { return in_8(static_cast<const volatile u8*>(chip->legacy.IO_ADDR_R)); }

u8 nand_read_byte16(nand_chip* chip)
{
    return u8(in_be16(static_cast<const volatile u16*>(chip->legacy.IO_ADDR_R)));
}

void nand_write_byte(nand_chip* chip, u8 byte) { chip->legacy.write_buf(chip, &byte, 1); }

void nand_write_byte16(nand_chip* chip, u8 byte)
{
    // The byte on the low data lines, the upper ones 0, as the 16-bit value
    // lies in the board's (big-endian) memory.
    const u8 word[2] = {0, byte};
    // The length is 2 because the 16-bit writer halves it; nand_write_buf16 turns the pair 0, 0xab
    // into the word 0x00ab.
    chip->legacy.write_buf(chip, word, 2);
}

void nand_read_buf(nand_chip* chip, u8* buf, int len)
{
    auto* r = static_cast<const volatile u8*>(chip->legacy.IO_ADDR_R);
    // The address stays the same: each access to the data register makes the chip hand over its
    // next byte.
    for (int i = 0; i < len; ++i)
        buf[i] = in_8(r);
}

void nand_write_buf(nand_chip* chip, const u8* buf, int len)
{
    auto* w = static_cast<volatile u8*>(chip->legacy.IO_ADDR_W);
    for (int i = 0; i < len; ++i)
        out_8(w, buf[i]);
}

// 16-bit transfers keep the bytes in their memory order: the data register
// is read and written as the board's big-endian accessors see it.
void nand_read_buf16(nand_chip* chip, u8* buf, int len)
{
    auto* r = static_cast<const volatile u16*>(chip->legacy.IO_ADDR_R);
    // The length is in bytes, so 2048 takes 1024 bus reads. A word 0x1234 is stored as 0x12, 0x34.
    for (int i = 0; i < (len >> 1); ++i) {
        u16 v = in_be16(r);
        buf[2 * i] = u8(v >> 8);
        buf[2 * i + 1] = u8(v);
    }
}

void nand_write_buf16(nand_chip* chip, const u8* buf, int len)
{
    auto* w = static_cast<volatile u16*>(chip->legacy.IO_ADDR_W);
    for (int i = 0; i < (len >> 1); ++i)
        out_be16(w, u16(buf[2 * i] << 8 | buf[2 * i + 1]));
}

void nand_select_chip(nand_chip* chip, int chipnr)
{
    // Only deselection acts here, by changing the lines with the enable bit left out; other chip
    // numbers do nothing.
    if (chipnr == -1)
        chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_CTRL_CHANGE);
}

int nand_get_set_features_notsupp(nand_chip*, int, u8*) { return -ENOTSUPP; }

// ---- Set-up -----------------------------------------------------------------------

void nand_legacy_set_defaults(nand_chip* chip)
{
    bool bus16 = chip->options & NAND_OPT_BUS16;
    // Controllers with exec_op do not use these hooks, so none are filled in.
    if (nand_has_exec_op(chip))
        return;
    nand_legacy& l = chip->legacy;
    // In microseconds, as it is passed to udelay; a value set by the driver is kept.
    if (!l.chip_delay)
        l.chip_delay = 20;
    if (!l.cmdfunc)
        l.cmdfunc = nand_command;
    if (!l.waitfunc)
        l.waitfunc = nand_wait;
    if (!l.select_chip)
        l.select_chip = nand_select_chip;
    // The 8-bit default is replaced as well as an empty hook, so calling this again once the bus
    // is known to be 16 bits wide switches the accessors. Hooks supplied by a driver stay as they
    // are.
    if (!l.read_byte || l.read_byte == nand_read_byte)
        l.read_byte = bus16 ? nand_read_byte16 : nand_read_byte;
    if (!l.write_buf || l.write_buf == nand_write_buf)
        l.write_buf = bus16 ? nand_write_buf16 : nand_write_buf;
    if (!l.write_byte || l.write_byte == nand_write_byte)
        l.write_byte = bus16 ? nand_write_byte16 : nand_write_byte;
    if (!l.read_buf || l.read_buf == nand_read_buf)
        l.read_buf = bus16 ? nand_read_buf16 : nand_read_buf;
}

void nand_legacy_adjust_cmdfunc(nand_chip* chip)
{
    // Can be done only when the page size is known. A driver's own cmdfunc is left alone; just the
    // small-page default is exchanged.
    if (nand_to_mtd(chip)->writesize > 512 && chip->legacy.cmdfunc == nand_command)
        chip->legacy.cmdfunc = nand_command_lp;
}

int nand_legacy_check_hooks(nand_chip* chip)
{
    if (nand_has_exec_op(chip))
        return 0;
    // The default command and select functions both go through cmd_ctrl, so it may be missing only
    // if the driver replaces both. The check belongs before nand_legacy_set_defaults, which fills
    // those hooks and would make it pass every time.
    if (!chip->legacy.cmd_ctrl && !(chip->legacy.cmdfunc && chip->legacy.select_chip)) {
        pr_err("->legacy.cmd_ctrl() should be provided\n");
        return -EINVAL;
    }
    return 0;
}

EXPORT_SYMBOL(nand_get_set_features_notsupp);

}  // namespace orvek
