// Page writes: the MTD write hooks of a raw NAND chip (data with or without
// OOB, OOB alone, and the panic write), and the ECC write and OOB write
// methods. The write hooks hold the chip for the whole request; the panic
// write takes no lock and busy-waits.
#include <orvek/errno.h>
#include <orvek/mtd/rawnand.h>
#include <orvek/printk.h>
#include <orvek/string.h>

#include "internals.h"

namespace orvek {

bool nand_check_wp(nand_chip* chip)
{
    if (chip->options & NAND_OPT_IGNORE_WP)
        return false;
    u8 status;
    if (nand_status_op(chip, &status))
        return true;
    return !(status & NAND_STATUS_WP);
}

const u8* nand_fill_oob(nand_chip* chip, const u8* oob, size_t len, mtd_oob_ops* ops)
{
    mtd_device* mtd = nand_to_mtd(chip);
    memset(chip->oob_poi, 0xff, mtd->oobsize);
    switch (ops->mode) {
    case MTD_OPS_PLACE_OOB:
    case MTD_OPS_RAW:
        memcpy(chip->oob_poi + ops->ooboffs, oob, len);
        return oob + len;
    case MTD_OPS_AUTO_OOB: {
        int ret = mtd_ooblayout_set_databytes(mtd, oob, chip->oob_poi, int(ops->ooboffs), int(len));
        WARN_ON(ret);
        return oob + len;
    }
    default:
        WARN_ON(true);
    }
    return nullptr;
}

namespace {

int nand_write_page(nand_chip* chip, u32 offset, u32 data_len, const u8* buf, int oob_required, int page, int raw)
{
    mtd_device* mtd = nand_to_mtd(chip);
    bool subpage = offset || data_len < mtd->writesize;
    if (raw)
        return chip->ecc.write_page_raw(chip, buf, oob_required, page);
    if (subpage && !(chip->options & NAND_OPT_NO_SUBPAGE_PROG) && chip->ecc.write_subpage)
        return chip->ecc.write_subpage(chip, offset, data_len, buf, oob_required, page);
    return chip->ecc.write_page(chip, buf, oob_required, page);
}

int nand_do_write_ops(nand_chip* chip, loff_t to, mtd_oob_ops* ops)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u32 writelen = u32(ops->len);
    u32 oobwritelen = u32(ops->ooblen);
    u32 oobmaxlen = nand_oob_avail(chip, ops);
    const u8* oob = ops->oobbuf;
    const u8* buf = ops->datbuf;
    int ret = 0;
    int oob_required = oob ? 1 : 0;

    ops->retlen = 0;
    if (!writelen)
        return 0;
    if ((u64(to) | writelen) & (chip->subpagesize - 1)) {
        pr_notice("nand: %s: attempt to write non page aligned data\n", "nand_do_write_ops");
        return -EINVAL;
    }
    if (nand_region_is_secured(chip, to, writelen))
        return -EIO;
    u32 column = u32(u64(to) & (mtd->writesize - 1));
    int chipnr = int(u64(to) >> chip->chip_shift);
    nand_select_target(chip, unsigned(chipnr));
    if (nand_check_wp(chip)) {
        ret = -EIO;
        goto out;
    }
    {
        int realpage = int(u64(to) >> chip->page_shift);
        int page = realpage & int(chip->pagemask);
        if (chip->pagecache.page >= 0) {
            u64 cached = u64(chip->pagecache.page) << chip->page_shift;
            if (cached >= u64(to) && cached < u64(to) + ops->len)
                chip->pagecache.page = -1;
        }
        if (oob && ops->ooboffs && ops->ooboffs + ops->ooblen > oobmaxlen) {
            ret = -EINVAL;
            goto out;
        }
        for (;;) {
            u32 bytes = mtd->writesize;
            const u8* wbuf = buf;
            bool partial = column || writelen < mtd->writesize;
            if (partial) {
                bytes = min(bytes - column, writelen);
                chip->pagecache.page = -1;
                memset(chip->data_buf, 0xff, mtd->writesize);
                memcpy(&chip->data_buf[column], buf, bytes);
                wbuf = chip->data_buf;
            } else if (!nand_buf_usable(chip, buf)) {
                chip->pagecache.page = -1;
                memcpy(chip->data_buf, buf, mtd->writesize);
                wbuf = chip->data_buf;
            }
            if (oob) {
                size_t len = min(oobwritelen, oobmaxlen);
                oob = nand_fill_oob(chip, oob, len, ops);
                oobwritelen -= u32(len);
            } else {
                memset(chip->oob_poi, 0xff, mtd->oobsize);
            }
            ret = nand_write_page(chip, column, bytes, wbuf, oob_required, page, ops->mode == MTD_OPS_RAW);
            if (ret)
                break;
            writelen -= bytes;
            if (!writelen)
                break;
            column = 0;
            buf += bytes;
            realpage++;
            page = realpage & int(chip->pagemask);
            if (!page) {
                chipnr++;
                nand_deselect_target(chip);
                nand_select_target(chip, unsigned(chipnr));
            }
        }
        ops->retlen = ops->len - writelen;
        if (oob)
            ops->oobretlen = ops->ooblen;
    }
out:
    nand_deselect_target(chip);
    return ret;
}

}  // namespace

int nand_do_write_oob(nand_chip* chip, loff_t to, mtd_oob_ops* ops)
{
    mtd_device* mtd = nand_to_mtd(chip);
    if (ops->ooboffs + ops->ooblen > nand_oob_avail(chip, ops))
        return -EINVAL;
    if (nand_region_is_secured(chip, to, ops->ooblen))
        return -EIO;
    int chipnr = int(u64(to) >> chip->chip_shift);
    int ret = nand_reset(chip, chipnr);
    if (ret)
        return ret;
    nand_select_target(chip, unsigned(chipnr));
    int page = int(u64(to) >> chip->page_shift);
    if (nand_check_wp(chip)) {
        nand_deselect_target(chip);
        return -EROFS;
    }
    if (page == chip->pagecache.page)
        chip->pagecache.page = -1;
    nand_fill_oob(chip, ops->oobbuf, ops->ooblen, ops);
    if (ops->mode == MTD_OPS_RAW)
        ret = chip->ecc.write_oob_raw(chip, page & int(chip->pagemask));
    else
        ret = chip->ecc.write_oob(chip, page & int(chip->pagemask));
    nand_deselect_target(chip);
    if (ret)
        return ret;
    ops->oobretlen = ops->ooblen;
    (void)mtd;
    return 0;
}

int nand_write_oob(mtd_device* mtd, loff_t to, mtd_oob_ops* ops)
{
    nand_chip* chip = mtd_to_nand(mtd);
    ops->retlen = 0;
    // An unknown mode is refused as the read hook refuses it, rather than
    // reported as a write that did nothing.
    if (ops->mode > MTD_OPS_RAW)
        return -ENOTSUPP;
    nand_get_device(chip);
    int ret = ops->datbuf ? nand_do_write_ops(chip, to, ops) : nand_do_write_oob(chip, to, ops);
    nand_release_device(chip);
    return ret;
}

int panic_nand_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    nand_chip* chip = mtd_to_nand(mtd);
    int chipnr = int(u64(to) >> chip->chip_shift);
    nand_select_target(chip, unsigned(chipnr));
    panic_nand_wait(chip, 400);
    mtd_oob_ops ops{};
    ops.len = len;
    ops.datbuf = const_cast<u8*>(buf);
    ops.mode = MTD_OPS_PLACE_OOB;
    int ret = nand_do_write_ops(chip, to, &ops);
    *retlen = ops.retlen;
    return ret;
}

// ---- ECC write methods --------------------------------------------------------

namespace {

// Writes len OOB bytes of an interleaved page from *oob and moves it on.
int nand_write_part(nand_chip* chip, u8** oob, int len)
{
    if (!len)
        return 0;
    int ret = nand_write_data_op(chip, *oob, unsigned(len), false);
    if (!ret)
        *oob += len;
    return ret;
}

}  // namespace

int nand_write_page_raw_notsupp(nand_chip*, const u8*, int, int) { return -ENOTSUPP; }

int nand_write_page_raw(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int ret = nand_prog_page_begin_op(chip, unsigned(page), 0, buf, mtd->writesize);
    if (ret)
        return ret;
    if (oob_required) {
        ret = nand_write_data_op(chip, chip->oob_poi, mtd->oobsize, false);
        if (ret)
            return ret;
    }
    return nand_prog_page_end_op(chip);
}

int nand_monolithic_write_page_raw(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u32 size = mtd->writesize;
    const u8* write_buf = buf;
    if (oob_required) {
        size += mtd->oobsize;
        if (buf != chip->data_buf) {
            chip->pagecache.page = -1;
            memcpy(chip->data_buf, buf, mtd->writesize);
            write_buf = chip->data_buf;
        }
    }
    return nand_prog_page_op(chip, unsigned(page), 0, write_buf, size);
}

int nand_write_page_raw_syndrome(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
    u8* oob = chip->oob_poi;
    int ret = nand_prog_page_begin_op(chip, unsigned(page), 0, nullptr, 0);
    if (ret)
        return ret;
    for (int steps = chip->ecc.steps; steps > 0; steps--) {
        ret = nand_write_data_op(chip, buf, unsigned(eccsize), false);
        if (ret)
            return ret;
        buf += eccsize;
        ret = nand_write_part(chip, &oob, chip->ecc.prepad);
        if (ret)
            return ret;
        ret = nand_write_part(chip, &oob, eccbytes);
        if (ret)
            return ret;
        ret = nand_write_part(chip, &oob, chip->ecc.postpad);
        if (ret)
            return ret;
    }
    int size = int(mtd->oobsize) - int(oob - chip->oob_poi);
    if (size) {
        ret = nand_write_data_op(chip, oob, unsigned(size), false);
        if (ret)
            return ret;
    }
    return nand_prog_page_end_op(chip);
}

int nand_write_page_swecc(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
    u8* ecc_calc = chip->ecc.calc_buf;
    const u8* p = buf;
    for (int i = 0; i < chip->ecc.steps; ++i, p += eccsize)
        chip->ecc.calculate(chip, p, &ecc_calc[i * eccbytes]);
    int ret = mtd_ooblayout_set_eccbytes(mtd, ecc_calc, chip->oob_poi, 0, chip->ecc.total);
    if (ret)
        return ret;
    return chip->ecc.write_page_raw(chip, buf, 1, page);
}

int nand_write_page_hwecc(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
    u8* ecc_calc = chip->ecc.calc_buf;
    const u8* p = buf;
    int ret = nand_prog_page_begin_op(chip, unsigned(page), 0, nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < chip->ecc.steps; ++i, p += eccsize) {
        chip->ecc.hwctl(chip, NAND_ECC_WRITE);
        ret = nand_write_data_op(chip, p, unsigned(eccsize), false);
        if (ret)
            return ret;
        chip->ecc.calculate(chip, p, &ecc_calc[i * eccbytes]);
    }
    ret = mtd_ooblayout_set_eccbytes(mtd, ecc_calc, chip->oob_poi, 0, chip->ecc.total);
    if (ret)
        return ret;
    ret = nand_write_data_op(chip, chip->oob_poi, mtd->oobsize, false);
    if (ret)
        return ret;
    return nand_prog_page_end_op(chip);
}

int nand_write_subpage_hwecc(nand_chip* chip, u32 offset, u32 data_len, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u8* oob_buf = chip->oob_poi;
    u8* ecc_calc = chip->ecc.calc_buf;
    int ecc_size = chip->ecc.size, ecc_bytes = chip->ecc.bytes, ecc_steps = chip->ecc.steps;
    u32 start_step = offset / u32(ecc_size);
    u32 end_step = (offset + data_len - 1) / u32(ecc_size);
    int oob_bytes = int(mtd->oobsize) / ecc_steps;
    int ret = nand_prog_page_begin_op(chip, unsigned(page), 0, nullptr, 0);
    if (ret)
        return ret;
    for (int step = 0; step < ecc_steps; ++step) {
        chip->ecc.hwctl(chip, NAND_ECC_WRITE);
        ret = nand_write_data_op(chip, buf, unsigned(ecc_size), false);
        if (ret)
            return ret;
        bool written = u32(step) >= start_step && u32(step) <= end_step;
        if (written)
            chip->ecc.calculate(chip, buf, ecc_calc);
        else
            memset(ecc_calc, 0xff, size_t(ecc_bytes));
        if (!oob_required || !written)
            memset(oob_buf, 0xff, size_t(oob_bytes));
        buf += ecc_size;
        ecc_calc += ecc_bytes;
        oob_buf += oob_bytes;
    }
    ret = mtd_ooblayout_set_eccbytes(mtd, chip->ecc.calc_buf, chip->oob_poi, 0, chip->ecc.total);
    if (ret)
        return ret;
    ret = nand_write_data_op(chip, chip->oob_poi, mtd->oobsize, false);
    if (ret)
        return ret;
    return nand_prog_page_end_op(chip);
}

int nand_write_page_syndrome(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
    const u8* p = buf;
    u8* oob = chip->oob_poi;
    int ret = nand_prog_page_begin_op(chip, unsigned(page), 0, nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < chip->ecc.steps; ++i, p += eccsize) {
        chip->ecc.hwctl(chip, NAND_ECC_WRITE);
        ret = nand_write_data_op(chip, p, unsigned(eccsize), false);
        if (ret)
            return ret;
        ret = nand_write_part(chip, &oob, chip->ecc.prepad);
        if (ret)
            return ret;
        chip->ecc.calculate(chip, p, oob);
        ret = nand_write_part(chip, &oob, eccbytes);
        if (ret)
            return ret;
        ret = nand_write_part(chip, &oob, chip->ecc.postpad);
        if (ret)
            return ret;
    }
    int i = int(mtd->oobsize) - int(oob - chip->oob_poi);
    if (i) {
        ret = nand_write_data_op(chip, oob, unsigned(i), false);
        if (ret)
            return ret;
    }
    return nand_prog_page_end_op(chip);
}

int nand_write_oob_std(nand_chip* chip, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    return nand_prog_page_op(chip, unsigned(page), mtd->writesize, chip->oob_poi, mtd->oobsize);
}

int nand_write_oob_syndrome(nand_chip* chip, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int chunk = chip->ecc.bytes + chip->ecc.prepad + chip->ecc.postpad;
    int eccsize = chip->ecc.size, length = int(mtd->oobsize);
    int steps = chip->ecc.steps;
    const u8* bufpoi = chip->oob_poi;
    int ret;
    if (!chip->ecc.prepad && !chip->ecc.postpad) {
        int pos = steps * (eccsize + chunk);
        steps = 0;
        ret = nand_prog_page_begin_op(chip, unsigned(page), unsigned(pos), nullptr, 0);
        bufpoi += chip->ecc.steps * chunk;
        length -= chip->ecc.steps * chunk;
    } else {
        ret = nand_prog_page_begin_op(chip, unsigned(page), unsigned(eccsize), nullptr, 0);
    }
    if (ret)
        return ret;
    for (int i = 0; i < steps; ++i) {
        if (i) {
            if (mtd->writesize <= 512) {
                static const u8 fill[4] = {0xff, 0xff, 0xff, 0xff};
                int len = eccsize;
                while (len > 0) {
                    int num = min(4, len);
                    ret = nand_write_data_op(chip, fill, unsigned(num), false);
                    if (ret)
                        return ret;
                    len -= num;
                }
            } else {
                int pos = eccsize + i * (eccsize + chunk);
                ret = nand_change_write_column_op(chip, unsigned(pos), nullptr, 0, false);
                if (ret)
                    return ret;
            }
        }
        int len = min(length, chunk);
        ret = nand_write_data_op(chip, bufpoi, unsigned(len), false);
        if (ret)
            return ret;
        bufpoi += len;
        length -= len;
    }
    if (length > 0) {
        ret = nand_write_data_op(chip, bufpoi, unsigned(length), false);
        if (ret)
            return ret;
    }
    return nand_prog_page_end_op(chip);
}

}  // namespace orvek
