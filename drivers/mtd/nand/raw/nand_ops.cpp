// NAND operations: each is a short instruction program handed to the
// controller's exec_op, or, for controllers without one, the same exchange
// through the chip's legacy hooks. The form is chosen on every call. Callers
// hold the chip (nand_get_device) and select the target around the
// operations.
#include <orvek/bitops.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/mtd/rawnand.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internals.h"

namespace orvek {

// Reads, programs, erases, feature accesses and raw transfers are assembled here as arrays of
// command, address, data and wait steps. nand_exec_op runs them after refusing a chip select
// beyond the chip's targets, while a few callers ask the controller directly whether it could run
// a program. Large-page reads may become a sequential cached read, whose progress lives in
// chip->cont_read and advances with each page read. Reset and timing set-up build on the same
// operations: go to the reset timings, reset the chip, then try the best timings and record the
// outcome in current_interface_config.
int nand_exec_op(nand_chip* chip, const nand_operation* op)
{
    if (op->cs >= chip->base.memorg.ntargets) {
        WARN_ON(true);
        return -EINVAL;
    }
    return chip->controller->ops->exec_op(chip, op, false);
}

namespace {

// Before an interface configuration is set the pointer is null and the chip counts as not NV-DDR.
// Callers use the answer to decide whether byte-wise answers need a buffer of twice the size.
bool nand_is_nvddr(const nand_chip* chip)
{
    return chip->current_interface_config && nand_interface_is_nvddr(chip->current_interface_config);
}

// Column cycles of a byte offset inside the page: the cycle count or -EINVAL.
int nand_fill_column_cycles(nand_chip* chip, u8* addrs, unsigned offset_in_page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    bool small_page = mtd->writesize <= 512;
    // A writesize of 0 means the geometry is not known yet, as while a parameter page is being
    // read. The range check is then skipped and two column cycles are used.
    if (!mtd->writesize)
        small_page = false;
    else if (offset_in_page > mtd->writesize + mtd->oobsize)
        return -EINVAL;
    // On small pages the READOOB opcode selects the spare area, so its column restarts at zero:
    // offset 520 with 512-byte pages becomes 8.
    if (mtd->writesize && small_page && offset_in_page >= mtd->writesize)
        offset_in_page -= mtd->writesize;
    if (chip->options & NAND_OPT_BUS16) {
        // A 16-bit bus addresses words, so byte offset 2048 becomes column 1024 and an odd offset
        // cannot be expressed at all.
        if (offset_in_page % 2) {
            WARN_ON(true);
            return -EINVAL;
        }
        offset_in_page /= 2;
    }
    // Small pages send just these low eight bits. Offset 300 on an 8-bit bus becomes 44, and the
    // READ1 opcode chosen by the caller supplies the missing 256.
    addrs[0] = u8(offset_in_page);
    if (small_page)
        return 1;
    addrs[1] = u8(offset_in_page >> 8);
    return 2;
}

// Sends the page number low byte first: 0x12345 gives 0x45, 0x23 and, with the third cycle
// enabled, 0x01. Without that option the bits above 16 are not sent, and the return value tells
// the caller how many bytes were filled in.
unsigned nand_fill_row_cycles(const nand_chip* chip, u8* addrs, unsigned page)
{
    addrs[0] = u8(page);
    addrs[1] = u8(page >> 8);
    if (chip->options & NAND_OPT_3_ROW_CYCLES) {
        addrs[2] = u8(page >> 16);
        return 3;
    }
    return 2;
}

int nand_sp_exec_read_page_op(nand_chip* chip, unsigned page, unsigned offset_in_page, void* buf, unsigned len)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u8 addrs[4];
    u8 opcode = NAND_CMD_READ0;
    // The opcode stands in for the column bits a single cycle cannot carry: READ0 for the first
    // 256 bytes, READ1 for the second half and READOOB for the spare area. With a 16-bit bus the
    // halved column fits in one byte, so READ1 is not needed.
    if (offset_in_page >= mtd->writesize)
        opcode = NAND_CMD_READOOB;
    else if (offset_in_page >= 256 && !(chip->options & NAND_OPT_BUS16))
        opcode = NAND_CMD_READ1;
    int ret = nand_fill_column_cycles(chip, addrs, offset_in_page);
    if (ret < 0)
        return ret;
    // Small pages have exactly one column cycle, so the row bytes start at addrs + 1.
    unsigned naddrs = 1 + nand_fill_row_cycles(chip, addrs + 1, page);
    nand_op_instr instrs[] = {
        nand_op_cmd(opcode, 0),
        nand_op_addr(naddrs, addrs, nand_delay_ns(chip, nand_timing::tWB)),
        nand_op_wait_rdy(nand_timeout_ms(chip, nand_timing::tR), nand_delay_ns(chip, nand_timing::tRR)),
        nand_op_data_in(len, buf, 0),
    };
    // The data step comes last so that a zero length can drop it just by shortening the count; the
    // page is then loaded but not transferred.
    nand_operation op = nand_operation_of(chip, instrs, len ? 4 : 3);
    return nand_exec_op(chip, &op);
}

int nand_lp_exec_read_page_op(nand_chip* chip, unsigned page, unsigned offset_in_page, void* buf, unsigned len)
{
    u8 addrs[5];
    int ret = nand_fill_column_cycles(chip, addrs, offset_in_page);
    if (ret < 0)
        return ret;
    // Large pages take two column bytes followed by two or three row bytes, which is why addrs
    // holds five.
    unsigned naddrs = 2 + nand_fill_row_cycles(chip, addrs + 2, page);
    nand_op_instr instrs[] = {
        nand_op_cmd(NAND_CMD_READ0, 0),
        nand_op_addr(naddrs, addrs, 0),
        nand_op_cmd(NAND_CMD_READSTART, nand_delay_ns(chip, nand_timing::tWB)),
        nand_op_wait_rdy(nand_timeout_ms(chip, nand_timing::tR), nand_delay_ns(chip, nand_timing::tRR)),
        nand_op_data_in(len, buf, 0),
    };
    nand_operation op = nand_operation_of(chip, instrs, len ? 5 : 4);
    return nand_exec_op(chip, &op);
}

// The start and continuation programs of a continuous read.
struct nand_cont_read_prog {
    // The address bytes live in the structure because the start program is built from them and
    // runs after nand_build_cont_read has returned.
    u8 addrs[5];
    nand_op_instr start[7];
    nand_op_instr cont[3];
    unsigned nstart, ncont;
};

int nand_build_cont_read(nand_chip* chip, nand_cont_read_prog* p, unsigned page, unsigned offset_in_page, void* buf,
                         unsigned len, bool pause)
{
    // Both programs are built on each call and the caller picks one. The continuation carries no
    // address, since the chip moves on to the following page by itself.
    int ret = nand_fill_column_cycles(chip, p->addrs, offset_in_page);
    if (ret < 0)
        return ret;
    unsigned naddrs = 2 + nand_fill_row_cycles(chip, p->addrs + 2, page);
    u32 twb = nand_delay_ns(chip, nand_timing::tWB);
    u32 tr = nand_timeout_ms(chip, nand_timing::tR);
    u32 trr = nand_delay_ns(chip, nand_timing::tRR);
    p->start[0] = nand_op_cmd(NAND_CMD_READ0, 0);
    p->start[1] = nand_op_addr(naddrs, p->addrs, 0);
    p->start[2] = nand_op_cmd(NAND_CMD_READSTART, twb);
    // No data follows this wait, so the tRR delay is left to the wait after READCACHESEQ, which
    // comes directly before the transfer.
    p->start[3] = nand_op_wait_rdy(tr, 0);
    p->start[4] = nand_op_cmd(NAND_CMD_READCACHESEQ, twb);
    p->start[5] = nand_op_wait_rdy(tr, trr);
    p->start[6] = nand_op_data_in(len, buf, 0);
    p->nstart = len ? 7 : 6;
    // READCACHEEND delivers the page already on its way without starting another load, so it
    // closes the run at the pause page; READCACHESEQ keeps the run going.
    p->cont[0] = nand_op_cmd(u8(pause ? NAND_CMD_READCACHEEND : NAND_CMD_READCACHESEQ), twb);
    p->cont[1] = nand_op_wait_rdy(tr, trr);
    p->cont[2] = nand_op_data_in(len, buf, 0);
    p->ncont = len ? 3 : 2;
    return 0;
}

int nand_lp_exec_cont_read_page_op(nand_chip* chip, unsigned page, unsigned offset_in_page, void* buf,
                                   unsigned len)
{
    nand_cont_read_prog p;
    int ret = nand_build_cont_read(chip, &p, page, offset_in_page, buf, len, page == chip->cont_read.pause_page);
    if (ret)
        return ret;
    // Only the first page of a run sends an address. Later pages rely on being read in ascending
    // order without gaps, as the page number no longer reaches the chip.
    nand_operation op = page == chip->cont_read.first_page ? nand_operation_of(chip, p.start, p.nstart)
                                                           : nand_operation_of(chip, p.cont, p.ncont);
    // The run's state moves on only after the transfer succeeded; on an error it stays as it was
    // and the error goes to the caller.
    ret = nand_exec_op(chip, &op);
    if (ret)
        return ret;
    if (!chip->cont_read.ongoing)
        return 0;
    if (page == chip->cont_read.last_page) {
        chip->cont_read.ongoing = false;
    } else if (page == chip->cont_read.pause_page) {
        // The run was closed at the pause page, so the next page must open a new one with a full
        // address. With 64 pages per block, pausing at 127 with last page 130 gives first page 128
        // and pause page 130.
        chip->cont_read.first_page = chip->cont_read.pause_page + 1;
        rawnand_cap_cont_reads(chip);
    }
    return 0;
}

// A null buffer is accepted only together with a zero length.
bool nand_data_check(const void* buf, unsigned len) { return !(len && !buf); }

}  // namespace

// Limits a cached run to one eraseblock by setting the page at which it must pause. With 64 pages
// per block, first page 10 and last page 130, the pause page is 63. It is called again after each
// pause to plan the next stretch.
void rawnand_cap_cont_reads(nand_chip* chip)
{
    u32 ppb = nand_to_mtd(chip)->erasesize / nand_to_mtd(chip)->writesize;
    u32 fb = chip->cont_read.first_page / ppb;
    u32 lb = chip->cont_read.last_page / ppb;
    if (fb == lb)
        chip->cont_read.pause_page = chip->cont_read.last_page;
    else
        chip->cont_read.pause_page = (fb + 1) * ppb - 1;
    // A run of one page gains nothing from caching, so it is left to an ordinary read and the run
    // starts one page later. For first page 63 and last page 130 this gives first page 64 and
    // pause page min(130, 127) = 127.
    if (chip->cont_read.first_page == chip->cont_read.pause_page) {
        chip->cont_read.first_page++;
        chip->cont_read.pause_page = min(chip->cont_read.last_page, (fb + 2) * ppb - 1);
    }
    // With at most one page left there is no sequence to run, and the remaining page is read the
    // normal way.
    if (chip->cont_read.first_page >= chip->cont_read.last_page)
        chip->cont_read.ongoing = false;
}

int rawnand_stop_cont_read(nand_chip* chip, unsigned page)
{
    // This must be worked out before the flag is cleared. After a pause at page 127 first_page is
    // already 128, so stopping at 127 sends nothing: READCACHEEND has gone out with that page.
    bool running = chip->cont_read.ongoing && chip->cont_read.first_page <= page;
    chip->cont_read.ongoing = false;
    if (!running)
        return 0;
    nand_op_instr instrs[] = {
        nand_op_cmd(NAND_CMD_READCACHEEND, nand_delay_ns(chip, nand_timing::tWB)),
        nand_op_wait_rdy(nand_timeout_ms(chip, nand_timing::tR), nand_delay_ns(chip, nand_timing::tRR)),
    };
    nand_operation op = nand_operation_of(chip, instrs, 2);
    return nand_exec_op(chip, &op);
}

int rawnand_check_cont_read_support(nand_chip* chip)
{
    if (!nand_has_exec_op(chip))
        return 0;
    nand_cont_read_prog p;
    u8 dummy[1];
    // The one-byte dummy length keeps the data step in both programs, so the controller is asked
    // about the complete sequences.
    int ret = nand_build_cont_read(chip, &p, 0, 0, dummy, 1, false);
    if (ret)
        return ret;
    nand_operation start = nand_operation_of(chip, p.start, p.nstart);
    nand_operation cont = nand_operation_of(chip, p.cont, p.ncont);
    // The last argument of true asks for a check only. Both programs have to be accepted, as a run
    // needs the start form and then the continuation.
    if (chip->controller->ops->exec_op(chip, &start, true) || chip->controller->ops->exec_op(chip, &cont, true))
        return -EOPNOTSUPP;
    return 0;
}

// ---- Targets ------------------------------------------------------------------

void nand_select_target(nand_chip* chip, unsigned cs)
{
    // An out-of-range target leaves the earlier selection in place, and the caller gets no error
    // back, only the warning.
    if (cs >= chip->base.memorg.ntargets) {
        WARN_ON(true);
        return;
    }
    chip->cur_cs = int(cs);
    if (chip->legacy.select_chip)
        chip->legacy.select_chip(chip, int(cs));
}

void nand_deselect_target(nand_chip* chip)
{
    // The legacy hook is told -1 for no target, the same value cur_cs holds while nothing is
    // selected.
    if (chip->legacy.select_chip)
        chip->legacy.select_chip(chip, -1);
    chip->cur_cs = -1;
}

// ---- The operations -------------------------------------------------------------

int nand_reset_op(nand_chip* chip)
{
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[] = {
            nand_op_cmd(NAND_CMD_RESET, nand_delay_ns(chip, nand_timing::tWB)),
            nand_op_wait_rdy(nand_timeout_ms(chip, nand_timing::tRST), 0),
        };
        nand_operation op = nand_operation_of(chip, instrs, 2);
        return nand_exec_op(chip, &op);
    }
    // The legacy path has no result to pass on, so it reports success whatever the chip did.
    chip->legacy.cmdfunc(chip, NAND_CMD_RESET, -1, -1);
    return 0;
}

int nand_readid_op(nand_chip* chip, u8 addr, void* buf, unsigned len)
{
    if (!nand_data_check(buf, len))
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        // In NV-DDR mode each ID byte arrives twice, so twice the length is read into a temporary
        // buffer and every second byte is kept: 4F 4F 4E 4E becomes 4F 4E. The caller's buffer is
        // left untouched on failure.
        bool ddr = nand_is_nvddr(chip) && len;
        u8* ddrbuf = nullptr;
        if (ddr) {
            ddrbuf = static_cast<u8*>(kzalloc(2 * len, GFP_KERNEL));
            if (!ddrbuf)
                return -ENOMEM;
        }
        nand_op_instr instrs[] = {
            nand_op_cmd(NAND_CMD_READID, 0),
            nand_op_addr(1, &addr, nand_delay_ns(chip, nand_timing::tADL)),
            nand_op_data_in(ddr ? 2 * len : len, ddr ? ddrbuf : buf, 0, true),
        };
        nand_operation op = nand_operation_of(chip, instrs, len ? 3 : 2);
        int ret = nand_exec_op(chip, &op);
        if (ddr && !ret) {
            for (unsigned i = 0; i < len; ++i)
                static_cast<u8*>(buf)[i] = ddrbuf[2 * i];
        }
        kfree(ddrbuf);
        return ret;
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_READID, addr, -1);
    for (unsigned i = 0; i < len; ++i)
        static_cast<u8*>(buf)[i] = chip->legacy.read_byte(chip);
    return 0;
}

int nand_read_param_page_op(nand_chip* chip, u8 page, void* buf, unsigned len)
{
    if (!nand_data_check(buf, len))
        return -EINVAL;
    // Unlike READ ID, this command makes the chip fetch a page first, hence the ready wait of up
    // to tR before the data. The later copies can then be fetched with nand_read_data_op or
    // nand_change_read_column_op.
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[] = {
            nand_op_cmd(NAND_CMD_PARAM, 0),
            nand_op_addr(1, &page, nand_delay_ns(chip, nand_timing::tWB)),
            nand_op_wait_rdy(nand_timeout_ms(chip, nand_timing::tR), nand_delay_ns(chip, nand_timing::tRR)),
            nand_op_data_in(len, buf, 0, true),
        };
        nand_operation op = nand_operation_of(chip, instrs, len ? 4 : 3);
        return nand_exec_op(chip, &op);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_PARAM, page, -1);
    for (unsigned i = 0; i < len; ++i)
        static_cast<u8*>(buf)[i] = chip->legacy.read_byte(chip);
    return 0;
}

int nand_status_op(nand_chip* chip, u8* status)
{
    if (nand_has_exec_op(chip)) {
        u8 ddrstatus[2];
        // A null status sends the command without reading an answer, which leaves the chip in
        // status output for nand_soft_waitrdy to poll. In NV-DDR mode the byte comes doubled and
        // the first of the pair is used.
        bool ddr = nand_is_nvddr(chip) && status;
        nand_op_instr instrs[] = {
            nand_op_cmd(NAND_CMD_STATUS, nand_delay_ns(chip, nand_timing::tADL)),
            nand_op_data_in(ddr ? 2 : 1, ddr ? static_cast<void*>(ddrstatus) : status, 0, true),
        };
        nand_operation op = nand_operation_of(chip, instrs, status ? 2 : 1);
        int ret = nand_exec_op(chip, &op);
        if (ddr && !ret)
            *status = ddrstatus[0];
        return ret;
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_STATUS, -1, -1);
    if (status)
        *status = chip->legacy.read_byte(chip);
    return 0;
}

int nand_exit_status_op(nand_chip* chip)
{
    if (nand_has_exec_op(chip)) {
        // A lone READ0 switches the chip from status output back to data output. With no address
        // and no READSTART behind it, no new page is loaded.
        nand_op_instr instrs[] = {nand_op_cmd(NAND_CMD_READ0, 0)};
        nand_operation op = nand_operation_of(chip, instrs, 1);
        return nand_exec_op(chip, &op);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_READ0, -1, -1);
    return 0;
}

int nand_read_page_op(nand_chip* chip, unsigned page, unsigned offset_in_page, void* buf, unsigned len)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // A read may run from the data area into the spare area but not beyond it: with 2048 + 64
    // bytes, offset 2048 and length 64 is the last that fits.
    if (!nand_data_check(buf, len) || offset_in_page + len > mtd->writesize + mtd->oobsize)
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        if (mtd->writesize > 512) {
            // Pages before first_page stay on the ordinary path even while a run is planned;
            // rawnand_cap_cont_reads relies on this when it moves first_page past a lone page.
            if (chip->cont_read.ongoing && page >= chip->cont_read.first_page)
                return nand_lp_exec_cont_read_page_op(chip, page, offset_in_page, buf, len);
            return nand_lp_exec_read_page_op(chip, page, offset_in_page, buf, len);
        }
        return nand_sp_exec_read_page_op(chip, page, offset_in_page, buf, len);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_READ0, int(offset_in_page), int(page));
    if (len)
        chip->legacy.read_buf(chip, static_cast<u8*>(buf), int(len));
    return 0;
}

int nand_read_oob_op(nand_chip* chip, unsigned page, unsigned offset_in_oob, void* buf, unsigned len)
{
    mtd_device* mtd = nand_to_mtd(chip);
    if (!nand_data_check(buf, len) || offset_in_oob + len > mtd->oobsize)
        return -EINVAL;
    // The exec form treats the spare area as the tail of the page, so spare offset 6 behind 2048
    // data bytes becomes page offset 2054. The legacy form keeps the offset relative to the spare
    // area and uses READOOB instead.
    if (nand_has_exec_op(chip))
        return nand_read_page_op(chip, page, mtd->writesize + offset_in_oob, buf, len);
    chip->legacy.cmdfunc(chip, NAND_CMD_READOOB, int(offset_in_oob), int(page));
    if (len)
        chip->legacy.read_buf(chip, static_cast<u8*>(buf), int(len));
    return 0;
}

namespace {

int nand_column_change_check(nand_chip* chip, const void* buf, unsigned offset_in_page, unsigned len)
{
    mtd_device* mtd = nand_to_mtd(chip);
    if (!nand_data_check(buf, len))
        return -EINVAL;
    // While writesize is still 0 neither limit applies, which lets the parameter page copies be
    // reached during detection. Once it is known, small-page chips are refused, as they have no
    // column change command.
    if (mtd->writesize) {
        if (offset_in_page + len > mtd->writesize + mtd->oobsize)
            return -EINVAL;
        if (mtd->writesize <= 512)
            return -ENOTSUPP;
    }
    return 0;
}

}  // namespace

int nand_change_read_column_op(nand_chip* chip, unsigned offset_in_page, void* buf, unsigned len, bool force_8bit)
{
    int ret = nand_column_change_check(chip, buf, offset_in_page, len);
    if (ret)
        return ret;
    // This moves within the data the chip already holds in its page register, so a read must have
    // come before it. The tCCS delay belongs after the second command, directly ahead of the data.
    if (nand_has_exec_op(chip)) {
        u8 addrs[2] = {};
        ret = nand_fill_column_cycles(chip, addrs, offset_in_page);
        if (ret < 0)
            return ret;
        nand_op_instr instrs[] = {
            nand_op_cmd(NAND_CMD_RNDOUT, 0),
            nand_op_addr(2, addrs, 0),
            nand_op_cmd(NAND_CMD_RNDOUTSTART, nand_delay_ns(chip, nand_timing::tCCS)),
            nand_op_data_in(len, buf, 0, force_8bit),
        };
        nand_operation op = nand_operation_of(chip, instrs, len ? 4 : 3);
        return nand_exec_op(chip, &op);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_RNDOUT, int(offset_in_page), -1);
    if (len)
        chip->legacy.read_buf(chip, static_cast<u8*>(buf), int(len));
    return 0;
}

int nand_change_write_column_op(nand_chip* chip, unsigned offset_in_page, const void* buf, unsigned len,
                                bool force_8bit)
{
    int ret = nand_column_change_check(chip, buf, offset_in_page, len);
    if (ret)
        return ret;
    // Here the address is the last step before the data, so it carries the tCCS delay. The bytes
    // go into the page being filled between nand_prog_page_begin_op and nand_prog_page_end_op.
    if (nand_has_exec_op(chip)) {
        u8 addrs[2] = {};
        ret = nand_fill_column_cycles(chip, addrs, offset_in_page);
        if (ret < 0)
            return ret;
        nand_op_instr instrs[] = {
            nand_op_cmd(NAND_CMD_RNDIN, 0),
            nand_op_addr(2, addrs, nand_delay_ns(chip, nand_timing::tCCS)),
            nand_op_data_out(len, buf, 0, force_8bit),
        };
        nand_operation op = nand_operation_of(chip, instrs, len ? 3 : 2);
        return nand_exec_op(chip, &op);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_RNDIN, int(offset_in_page), -1);
    if (len)
        chip->legacy.write_buf(chip, static_cast<const u8*>(buf), int(len));
    return 0;
}

namespace {

// A program or erase operation, then its status: -EIO when FAIL is set.
int nand_exec_op_then_status(nand_chip* chip, const nand_operation* op)
{
    // A failure to run the operation is returned first, because the status byte would then say
    // nothing about this program or erase.
    int ret = nand_exec_op(chip, op);
    if (ret)
        return ret;
    u8 status;
    ret = nand_status_op(chip, &status);
    if (ret)
        return ret;
    return status & NAND_STATUS_FAIL ? -EIO : 0;
}

// The exec form of a program: begin, and with `end` the confirm in the same
// operation, then a status check.
int nand_exec_prog_page_op(nand_chip* chip, unsigned page, unsigned offset_in_page, const void* buf, unsigned len,
                           bool end)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u8 addrs[5] = {};
    int ncol = nand_fill_column_cycles(chip, addrs, offset_in_page);
    if (ncol < 0)
        return ncol;
    // The row bytes follow directly behind one or two column bytes, so small pages send three or
    // four address bytes and large pages four or five.
    unsigned naddrs = unsigned(ncol) + nand_fill_row_cycles(chip, addrs + ncol, page);
    nand_op_instr instrs[6];
    unsigned n = 0;
    // Small-page chips choose the area to program with a read opcode sent ahead of SEQIN, by the
    // same split as in nand_sp_exec_read_page_op.
    if (mtd->writesize <= 512) {
        u8 opcode = NAND_CMD_READ0;
        if (offset_in_page >= mtd->writesize)
            opcode = NAND_CMD_READOOB;
        else if (offset_in_page >= 256 && !(chip->options & NAND_OPT_BUS16))
            opcode = NAND_CMD_READ1;
        instrs[n++] = nand_op_cmd(opcode, 0);
    }
    instrs[n++] = nand_op_cmd(NAND_CMD_SEQIN, 0);
    instrs[n++] = nand_op_addr(naddrs, addrs, nand_delay_ns(chip, nand_timing::tADL));
    if (len)
        instrs[n++] = nand_op_data_out(len, buf, 0);
    if (end) {
        instrs[n++] = nand_op_cmd(NAND_CMD_PAGEPROG, nand_delay_ns(chip, nand_timing::tWB));
        instrs[n++] = nand_op_wait_rdy(nand_timeout_ms(chip, nand_timing::tPROG), 0);
    }
    nand_operation op = nand_operation_of(chip, instrs, n);
    // Without the confirm nothing has been programmed yet, so there is no result to ask for;
    // nand_prog_page_end_op does that later.
    return end ? nand_exec_op_then_status(chip, &op) : nand_exec_op(chip, &op);
}

// The legacy program/erase completion: the status of waitfunc.
int nand_legacy_finish(nand_chip* chip)
{
    // A negative value from waitfunc is an error code and must be sorted out before the bits are
    // tested as a chip status.
    int status = chip->legacy.waitfunc(chip);
    if (status < 0)
        return status;
    return status & NAND_STATUS_FAIL ? -EIO : 0;
}

}  // namespace

int nand_prog_page_begin_op(nand_chip* chip, unsigned page, unsigned offset_in_page, const void* buf, unsigned len)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // A zero length is allowed, so a caller may send just the address and supply the data with
    // nand_write_data_op or nand_change_write_column_op before the end call.
    if (!nand_data_check(buf, len) || offset_in_page + len > mtd->writesize + mtd->oobsize)
        return -EINVAL;
    if (nand_has_exec_op(chip))
        return nand_exec_prog_page_op(chip, page, offset_in_page, buf, len, false);
    chip->legacy.cmdfunc(chip, NAND_CMD_SEQIN, int(offset_in_page), int(page));
    if (buf)
        chip->legacy.write_buf(chip, static_cast<const u8*>(buf), int(len));
    return 0;
}

int nand_prog_page_end_op(nand_chip* chip)
{
    // Valid only after nand_prog_page_begin_op on the same target, since the confirm command names
    // no page.
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[] = {
            nand_op_cmd(NAND_CMD_PAGEPROG, nand_delay_ns(chip, nand_timing::tWB)),
            nand_op_wait_rdy(nand_timeout_ms(chip, nand_timing::tPROG), 0),
        };
        nand_operation op = nand_operation_of(chip, instrs, 2);
        return nand_exec_op_then_status(chip, &op);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_PAGEPROG, -1, -1);
    return nand_legacy_finish(chip);
}

int nand_prog_page_op(nand_chip* chip, unsigned page, unsigned offset_in_page, const void* buf, unsigned len)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // Data is mandatory here, unlike in the begin form, because the confirm follows at once and
    // the caller has no chance to add any.
    if (!len || !buf || offset_in_page + len > mtd->writesize + mtd->oobsize)
        return -EINVAL;
    if (nand_has_exec_op(chip))
        return nand_exec_prog_page_op(chip, page, offset_in_page, buf, len, true);
    chip->legacy.cmdfunc(chip, NAND_CMD_SEQIN, int(offset_in_page), int(page));
    chip->legacy.write_buf(chip, static_cast<const u8*>(buf), int(len));
    chip->legacy.cmdfunc(chip, NAND_CMD_PAGEPROG, -1, -1);
    return nand_legacy_finish(chip);
}

int nand_erase_op(nand_chip* chip, unsigned eraseblock)
{
    // Turns a block number into its first page: with shifts of 17 and 11, block 3 becomes 3 << 6 =
    // page 192.
    unsigned page = eraseblock << (chip->phys_erase_shift - chip->page_shift);
    if (nand_has_exec_op(chip)) {
        u8 addrs[3];
        // An erase addresses whole blocks, so row bytes are sent without a column.
        unsigned naddrs = nand_fill_row_cycles(chip, addrs, page);
        nand_op_instr instrs[] = {
            nand_op_cmd(NAND_CMD_ERASE1, 0),
            nand_op_addr(naddrs, addrs, 0),
            nand_op_cmd(NAND_CMD_ERASE2, nand_delay_ns(chip, nand_timing::tWB)),
            nand_op_wait_rdy(nand_timeout_ms(chip, nand_timing::tBERS), 0),
        };
        nand_operation op = nand_operation_of(chip, instrs, 4);
        return nand_exec_op_then_status(chip, &op);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_ERASE1, -1, int(page));
    chip->legacy.cmdfunc(chip, NAND_CMD_ERASE2, -1, -1);
    return nand_legacy_finish(chip);
}

bool nand_get_set_feature_supported(nand_chip* chip, int addr, bool set)
{
    if (!chip->parameters.supports_set_get_features || addr < 0 || addr > 255)
        return false;
    const unsigned long* list = set ? chip->parameters.set_feature_list : chip->parameters.get_feature_list;
    // One bit per feature address, spread over the words of the list: with 64-bit longs, address
    // 70 is bit 6 of word 1.
    return list[unsigned(addr) / BITS_PER_LONG] & (1ul << (unsigned(addr) % BITS_PER_LONG));
}

int nand_get_features(nand_chip* chip, int addr, u8* subfeature_param)
{
    if (!nand_get_set_feature_supported(chip, addr, false))
        return -ENOTSUPP;
    // A chip-specific hook takes precedence even when the controller has exec_op.
    if (chip->legacy.get_features)
        return chip->legacy.get_features(chip, addr, subfeature_param);
    if (nand_has_exec_op(chip)) {
        u8 feature = u8(addr);
        // Room for each parameter byte twice, as NV-DDR repeats them; the even positions are the
        // ones kept.
        u8 ddrbuf[2 * ONFI_SUBFEATURE_PARAM_LEN] = {};
        bool ddr = nand_is_nvddr(chip);
        nand_op_instr instrs[] = {
            nand_op_cmd(NAND_CMD_GET_FEATURES, 0),
            nand_op_addr(1, &feature, nand_delay_ns(chip, nand_timing::tWB)),
            nand_op_wait_rdy(nand_timeout_ms(chip, nand_timing::tFEAT), nand_delay_ns(chip, nand_timing::tRR)),
            nand_op_data_in(ddr ? 8 : 4, ddr ? static_cast<void*>(ddrbuf) : subfeature_param, 0, true),
        };
        nand_operation op = nand_operation_of(chip, instrs, 4);
        int ret = nand_exec_op(chip, &op);
        if (ddr) {
            for (unsigned i = 0; i < ONFI_SUBFEATURE_PARAM_LEN; ++i)
                subfeature_param[i] = ddrbuf[2 * i];
        }
        return ret;
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_GET_FEATURES, addr, -1);
    for (unsigned i = 0; i < ONFI_SUBFEATURE_PARAM_LEN; ++i)
        subfeature_param[i] = chip->legacy.read_byte(chip);
    return 0;
}

int nand_set_features(nand_chip* chip, int addr, u8* subfeature_param)
{
    if (!nand_get_set_feature_supported(chip, addr, true))
        return -ENOTSUPP;
    if (chip->legacy.set_features)
        return chip->legacy.set_features(chip, addr, subfeature_param);
    if (nand_has_exec_op(chip)) {
        u8 feature = u8(addr);
        // The tWB delay sits on the data step because the chip goes busy after the last parameter
        // byte. This form ends with the ready wait and reads no status, whereas the legacy form
        // returns what the status says.
        nand_op_instr instrs[] = {
            nand_op_cmd(NAND_CMD_SET_FEATURES, 0),
            nand_op_addr(1, &feature, nand_delay_ns(chip, nand_timing::tADL)),
            nand_op_data_out(ONFI_SUBFEATURE_PARAM_LEN, subfeature_param, nand_delay_ns(chip, nand_timing::tWB),
                             true),
            nand_op_wait_rdy(nand_timeout_ms(chip, nand_timing::tFEAT), 0),
        };
        nand_operation op = nand_operation_of(chip, instrs, 4);
        return nand_exec_op(chip, &op);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_SET_FEATURES, addr, -1);
    for (unsigned i = 0; i < ONFI_SUBFEATURE_PARAM_LEN; ++i)
        chip->legacy.write_byte(chip, subfeature_param[i]);
    return nand_legacy_finish(chip);
}

int nand_read_data_op(nand_chip* chip, void* buf, unsigned len, bool force_8bit, bool check_only)
{
    if (!len || !buf)
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        // Only transfers forced to eight bits arrive doubled in NV-DDR mode; others go straight
        // into the caller's buffer at their own length.
        bool ddr = nand_is_nvddr(chip) && force_8bit;
        u8* ddrbuf = nullptr;
        if (ddr) {
            ddrbuf = static_cast<u8*>(kzalloc(2 * len, GFP_KERNEL));
            if (!ddrbuf)
                return -ENOMEM;
        }
        nand_op_instr instrs[] = {nand_op_data_in(ddr ? 2 * len : len, ddr ? ddrbuf : buf, 0, force_8bit)};
        nand_operation op = nand_operation_of(chip, instrs, 1);
        int ret;
        // The check goes to the controller directly, since nand_exec_op always asks for real
        // execution.
        if (check_only)
            ret = chip->controller->ops->exec_op(chip, &op, true);
        else
            ret = nand_exec_op(chip, &op);
        // After a mere check the temporary buffer holds no chip data, so nothing is copied.
        if (ddr && !ret && !check_only) {
            for (unsigned i = 0; i < len; ++i)
                static_cast<u8*>(buf)[i] = ddrbuf[2 * i];
        }
        kfree(ddrbuf);
        return ret;
    }
    if (check_only)
        return 0;
    // Forced 8-bit reads go byte by byte through read_byte; the rest use the bulk hook.
    if (force_8bit) {
        for (unsigned i = 0; i < len; ++i)
            static_cast<u8*>(buf)[i] = chip->legacy.read_byte(chip);
    } else {
        chip->legacy.read_buf(chip, static_cast<u8*>(buf), int(len));
    }
    return 0;
}

int nand_write_data_op(nand_chip* chip, const void* buf, unsigned len, bool force_8bit)
{
    // A transfer of nothing is an error here, so a caller with an optional data phase must skip
    // the call itself.
    if (!len || !buf)
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[] = {nand_op_data_out(len, buf, 0, force_8bit)};
        nand_operation op = nand_operation_of(chip, instrs, 1);
        return nand_exec_op(chip, &op);
    }
    if (force_8bit) {
        for (unsigned i = 0; i < len; ++i)
            chip->legacy.write_byte(chip, static_cast<const u8*>(buf)[i]);
    } else {
        chip->legacy.write_buf(chip, static_cast<const u8*>(buf), int(len));
    }
    return 0;
}

// ---- Ready waits ------------------------------------------------------------------

int nand_soft_waitrdy(nand_chip* chip, unsigned long timeout_ms)
{
    if (!nand_has_exec_op(chip))
        return -ENOTSUPP;
    // The delay is rounded up to whole microseconds, so 100 ns waits 1 us; rounding down would
    // give 0 and could poll before the chip shows busy.
    udelay((nand_delay_ns(chip, nand_timing::tWB) + 999) / 1000);
    // Sent once with no status buffer, the command leaves the chip repeating its status, and each
    // poll below is a plain one-byte read.
    int ret = nand_status_op(chip, nullptr);
    if (ret)
        return ret;
    // The extra jiffy covers the part of the current tick already gone; a one-jiffy timeout could
    // otherwise end almost at once.
    unsigned long deadline = jiffies + msecs_to_jiffies(unsigned(timeout_ms)) + 1;
    bool ready = false;
    // The body runs before the deadline is tested, so the chip is polled at least once even with a
    // timeout of 0.
    do {
        u8 status;
        ret = nand_read_data_op(chip, &status, 1, true, false);
        if (ret)
            break;
        if (status & NAND_STATUS_READY) {
            ready = true;
            break;
        }
        udelay(10);
    } while (time_before(jiffies, deadline));
    // Runs on every way out of the loop, timeout and read error included, so that the chip does
    // not stay in status output. Its own result is ignored and the polling result is returned.
    nand_exit_status_op(chip);
    if (ret)
        return ret;
    return ready ? 0 : -ETIMEDOUT;
}

void nand_wait_readrdy(nand_chip* chip)
{
    if (!(chip->options & NAND_OPT_READY_ON_READ))
        return;
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[] = {nand_op_wait_rdy(nand_timeout_ms(chip, nand_timing::tR), 0)};
        nand_operation op = nand_operation_of(chip, instrs, 1);
        // The function returns nothing, so a failed wait can only be reported as a warning.
        int ret = nand_exec_op(chip, &op);
        WARN_ON(ret);
        return;
    }
    nand_legacy_wait_readrdy(chip);
}

// ---- Reset and interface set-up ---------------------------------------------------

namespace {

bool nand_controller_can_setup_interface(const nand_chip* chip)
{
    // A chip marked as having fixed timings is treated like a controller without the hook: both
    // set-up functions then return 0 and change nothing.
    return chip->controller && chip->controller->ops && chip->controller->ops->setup_interface &&
           !(chip->options & NAND_OPT_FIXED_TIMINGS);
}

}  // namespace

int nand_reset_interface(nand_chip* chip, int chipnr)
{
    if (!nand_controller_can_setup_interface(chip))
        return 0;
    // Recorded before the controller is asked, so nand_is_nvddr already answers for the reset
    // timings, and it stays recorded if the controller refuses.
    chip->current_interface_config = nand_get_reset_interface_config();
    int ret = chip->controller->ops->setup_interface(chip, chipnr, chip->current_interface_config);
    if (ret)
        pr_err("nand: Failed to configure data interface to SDR timing mode 0\n");
    return ret;
}

int nand_setup_interface(nand_chip* chip, int chipnr)
{
    if (!nand_controller_can_setup_interface(chip) || !chip->best_interface_config)
        return 0;
    const nand_interface_config* best = chip->best_interface_config;
    // The byte combines the timing mode number with the NV-DDR flag. It is sent to the chip and
    // later compared with what the chip reads back.
    u8 request = u8(best->timing_mode);
    if (nand_interface_is_nvddr(best))
        request |= ONFI_DATA_INTERFACE_NVDDR;
    u8 tmode_param[ONFI_SUBFEATURE_PARAM_LEN] = {request};
    int ret;
    // The chip is switched first, while the controller still runs the old timings. If the chip
    // refuses, the function leaves before the controller has been changed.
    if (nand_get_set_feature_supported(chip, ONFI_FEATURE_ADDR_TIMING_MODE, true)) {
        nand_select_target(chip, unsigned(chipnr));
        ret = nand_set_features(chip, ONFI_FEATURE_ADDR_TIMING_MODE, tmode_param);
        nand_deselect_target(chip);
        if (ret)
            return ret;
    }
    ret = chip->controller->ops->setup_interface(chip, chipnr, best);
    if (ret)
        return ret;
    // A chip whose mode cannot be read back is taken at its word.
    if (!nand_get_set_feature_supported(chip, ONFI_FEATURE_ADDR_TIMING_MODE, false)) {
        chip->current_interface_config = best;
        return 0;
    }
    // Clearing the buffer keeps the request byte sent earlier from passing as the chip's own
    // answer.
    memset(tmode_param, 0, sizeof tmode_param);
    nand_select_target(chip, unsigned(chipnr));
    ret = nand_get_features(chip, ONFI_FEATURE_ADDR_TIMING_MODE, tmode_param);
    nand_deselect_target(chip);
    if (!ret && tmode_param[0] == request) {
        chip->current_interface_config = best;
        return 0;
    }
    if (!ret)
        pr_warn("nand: %s timing mode %d not acknowledged by the NAND chip\n",
                nand_interface_is_nvddr(best) ? "NV-DDR" : "SDR", int(best->timing_mode));
    // Both sides return to the reset timings, the controller first so that the RESET command
    // itself goes out at them. If the chip merely reported another mode, ret is 0 and the caller
    // sees success at the slower timings.
    nand_reset_interface(chip, chipnr);
    nand_select_target(chip, unsigned(chipnr));
    nand_reset_op(chip);
    nand_deselect_target(chip);
    return ret;
}

int nand_reset(nand_chip* chip, int chipnr)
{
    // The order matters: the controller drops to the reset timings, the chip is reset at them, and
    // only then are faster timings tried. The target is released before nand_setup_interface,
    // which selects it again for its own feature accesses.
    int ret = nand_reset_interface(chip, chipnr);
    if (ret)
        return ret;
    nand_select_target(chip, unsigned(chipnr));
    ret = nand_reset_op(chip);
    nand_deselect_target(chip);
    if (ret)
        return ret;
    return nand_setup_interface(chip, chipnr);
}

}  // namespace orvek
