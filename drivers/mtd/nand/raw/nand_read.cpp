// Page reads: the MTD read hook of a raw NAND chip, turning a request for
// data and OOB bytes into page reads through the ECC method in force, with
// read retry, the one-page cache in data_buf, the continuous read and the
// erased-page test; and the ECC read and OOB read methods.
//
// The hook holds the chip (nand_get_device) for the whole request, so the
// page cache, the continuous-read state and the read-retry mode are never
// seen by two requests at once.
#include <orvek/errno.h>
#include <orvek/mtd/rawnand.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "internals.h"

namespace orvek {

// How many OOB bytes one page can supply to this request: the free bytes in automatic mode, the
// whole area otherwise. The read loops use it as their limit per page.
u32 nand_oob_avail(nand_chip* chip, const mtd_oob_ops* ops)
{
    mtd_device* mtd = nand_to_mtd(chip);
    return ops->mode == MTD_OPS_AUTO_OOB ? mtd->oobavail : mtd->oobsize;
}

bool nand_region_is_secured(nand_chip* chip, loff_t offs, u64 len)
{
    u64 o = u64(offs);
    for (unsigned i = 0; i < chip->nr_secure_regions; ++i) {
        const nand_secure_region& r = chip->secure_regions[i];
        // Both ranges are half open. With a region at 0x20000, a read of 0x800 bytes at 0x1f800
        // ends exactly where the region starts and passes; one byte more overlaps it.
        if (o + len <= r.offset || o >= r.offset + r.size)
            continue;
        pr_debug("nand: region 0x%llx - 0x%llx is secured\n", (unsigned long long)r.offset,
                 (unsigned long long)(r.offset + r.size));
        return true;
    }
    return false;
}

// Tells whether the controller can transfer straight into the buffer. When it can't,
// nand_do_read_ops reads into data_buf and copies.
bool nand_buf_usable(nand_chip* chip, const void* buf)
{
    if (!(chip->options & NAND_OPT_DMA_BUFFERS))
        return true;
    uintptr_t a = uintptr_t(buf);
    // Addresses below the kernel's linear mapping and vmalloc memory are refused, the latter
    // because its pages need not be physically contiguous.
    if (a < PAGE_OFFSET || is_vmalloc_addr(buf))
        return false;
    // An alignment of zero means there is no demand; the remainder is not taken in that case,
    // which would divide by zero.
    return !chip->buf_align || a % chip->buf_align == 0;
}

namespace {

// Mode 0 is the normal one, to which the page loop returns after a retry. Modes run from 0 to
// read_retries - 1.
int nand_setup_read_retry(nand_chip* chip, int retry_mode)
{
    if (retry_mode >= chip->read_retries)
        return -EINVAL;
    if (!chip->ops.setup_read_retry)
        return -EOPNOTSUPP;
    return chip->ops.setup_read_retry(chip, retry_mode);
}

// Arms a continuous read over the pages that are read in full; a partial page at either end stays
// outside the range. The flag is cleared first, so each early return leaves the sequence off.
void rawnand_enable_cont_reads(nand_chip* chip, unsigned page, u32 readlen, int col)
{
    mtd_device* mtd = nand_to_mtd(chip);
    chip->cont_read.ongoing = false;
    if (!chip->controller || !chip->controller->supported_op.cont_read)
        return;
    if (readlen < 2 * mtd->writesize)
        return;
    // With 2048-byte pages, a read of 6144 bytes at page 10, column 1024 touches pages 10 to 13.
    // first becomes 11, and last is 10 + 7168 / 2048 - 1 = 12: the two whole pages.
    unsigned first = col ? page + 1 : page;
    unsigned last = page + (unsigned(col) + readlen) / mtd->writesize - 1;
    // A single whole page is no sequence, so at least two are needed.
    if (first < last) {
        chip->cont_read.first_page = first;
        chip->cont_read.last_page = last;
        chip->cont_read.ongoing = true;
        rawnand_cap_cont_reads(chip);
    }
}

// A page served from the cache never reaches the flash, so a sequence that was to start with it
// has to start one page later.
void rawnand_cont_read_skip_first_page(nand_chip* chip, unsigned page)
{
    if (!chip->cont_read.ongoing || page != chip->cont_read.first_page)
        return;
    chip->cont_read.first_page++;
    rawnand_cap_cont_reads(chip);
}

// Reads page by page until the data length is used up; the OOB bytes are taken along the way.
// Returns the highest bit flip count found, not the sum, or a negative error.
int nand_do_read_ops(nand_chip* chip, loff_t from, mtd_oob_ops* ops)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u32 readlen = u32(ops->len);
    u32 oobreadlen = u32(ops->ooblen);
    u32 max_oobsize = nand_oob_avail(chip, ops);
    u8* buf = ops->datbuf;
    u8* oob = ops->oobbuf;
    unsigned max_bitflips = 0;
    int retry_mode = 0;
    bool ecc_fail = false;
    int ret = 0;

    if (nand_region_is_secured(chip, from, readlen))
        return -EIO;
    int chipnr = int(u64(from) >> chip->chip_shift);
    nand_select_target(chip, unsigned(chipnr));
    int realpage = int(u64(from) >> chip->page_shift);
    int page = realpage & int(chip->pagemask);
    int col = int(u64(from) & (mtd->writesize - 1));
    bool oob_required = oob != nullptr;
    if (ops->mode != MTD_OPS_RAW)
        rawnand_enable_cont_reads(chip, unsigned(page), readlen, col);

    for (;;) {
        // Taken afresh for each page: the failure test compares against it, and a retry puts it
        // back.
        mtd_ecc_stats ecc_stats = mtd->ecc_stats;
        u32 bytes = min(mtd->writesize - u32(col), readlen);
        bool aligned = bytes == mtd->writesize;
        // A partial page needs the bounce buffer too, because the page methods fill a whole page
        // and would write past the caller's buffer.
        bool use_bounce = !aligned || !nand_buf_usable(chip, buf);
        // Kept so that a retry can deliver this page's OOB from the same position again.
        u8* page_oob = oob;
        u32 page_oobreadlen = oobreadlen;

        // The cache holds corrected data: a raw request reads the flash.
        if (realpage != chip->pagecache.page || oob || ops->mode == MTD_OPS_RAW) {
            u8* bufpoi = use_bounce ? chip->data_buf : buf;
        read_retry:
            oob = page_oob;
            oobreadlen = page_oobreadlen;
            // A subpage read is used only for a partial page without OOB; it fetches just the ECC
            // steps that the bytes touch, and leaves them at their page offset in the buffer.
            if (ops->mode == MTD_OPS_RAW)
                ret = chip->ecc.read_page_raw(chip, bufpoi, oob_required, page);
            else if (!aligned && (chip->options & NAND_OPT_SUBPAGE_READ) && !oob)
                ret = chip->ecc.read_subpage(chip, u32(col), bytes, bufpoi, page);
            else
                ret = chip->ecc.read_page(chip, bufpoi, oob_required, page);
            if (ret < 0) {
                // The failed read may have overwritten part of data_buf, so the page recorded
                // there can no longer be relied on.
                if (use_bounce)
                    chip->pagecache.page = -1;
                break;
            }
            if (use_bounce) {
                // The page is recorded as cached only if data_buf holds all of it, corrected. A
                // chip with subpage reads may have filled just some steps, and after an ECC
                // failure the next request must go to the flash again.
                if (!(chip->options & NAND_OPT_SUBPAGE_READ) && !oob &&
                    mtd->ecc_stats.failed - ecc_stats.failed == 0 && ops->mode != MTD_OPS_RAW) {
                    chip->pagecache.page = realpage;
                    chip->pagecache.bitflips = unsigned(ret);
                } else {
                    chip->pagecache.page = -1;
                }
                // Copied before the ECC verdict is looked at. buf has not moved yet, so a retry
                // overwrites these bytes.
                memcpy(buf, bufpoi + col, bytes);
            }
            if (oob) {
                // Each page gives at most max_oobsize bytes. Once the request is satisfied toread
                // is zero and further pages only deliver data.
                u32 toread = min(oobreadlen, max_oobsize);
                if (toread) {
                    oob = nand_transfer_oob(chip, oob, ops, toread);
                    oobreadlen -= toread;
                }
            }
            nand_wait_readrdy(chip);
            // ECC methods report an uncorrectable step through this counter and not through ret,
            // which then covers just the steps that could be corrected.
            if (mtd->ecc_stats.failed - ecc_stats.failed) {
                // With read_retries of 3 the page is tried in modes 0, 1 and 2 before it counts as
                // failed. With 0 or 1 there is no second attempt.
                if (retry_mode + 1 < chip->read_retries) {
                    // The page is read again on its own (a continuous read
                    // would go on to the next one), and so are the rest.
                    ret = rawnand_stop_cont_read(chip, unsigned(page));
                    if (ret < 0)
                        break;
                    retry_mode++;
                    ret = nand_setup_read_retry(chip, retry_mode);
                    if (ret < 0)
                        break;
                    // Drops the counts of the failed attempt, so that only the last attempt of a
                    // page shows up in the statistics.
                    mtd->ecc_stats = ecc_stats;
                    goto read_retry;
                }
                // The loop goes on after an uncorrectable page: the remaining pages are still
                // read, and the error is returned at the end.
                ecc_fail = true;
            }
            buf += bytes;
            max_bitflips = max(max_bitflips, unsigned(ret));
        } else {
            memcpy(buf, chip->data_buf + col, bytes);
            buf += bytes;
            // The count stored with the cached page is reported again, so that a page close to its
            // limit looks the same to the caller from the cache as from the flash.
            max_bitflips = max(max_bitflips, chip->pagecache.bitflips);
            rawnand_cont_read_skip_first_page(chip, unsigned(page));
        }
        readlen -= bytes;
        // The next page starts in the normal mode again and gets its own full set of retries.
        if (retry_mode) {
            ret = nand_setup_read_retry(chip, 0);
            if (ret < 0)
                break;
            retry_mode = 0;
        }
        if (!readlen)
            break;
        // Only the first page can start inside the page; all later ones start at column 0.
        col = 0;
        realpage++;
        page = realpage & int(chip->pagemask);
        // The page number within the chip has wrapped to 0, so the read crosses into the next
        // chip, which must be selected first.
        if (!page) {
            chipnr++;
            nand_deselect_target(chip);
            nand_select_target(chip, unsigned(chipnr));
        }
    }
    nand_deselect_target(chip);
    // A read that ended early leaves no sequence armed for the next page
    // operation to continue.
    chip->cont_read.ongoing = false;
    // readlen is lowered only after a page is done, so a page that broke off the loop is not
    // counted.
    ops->retlen = ops->len - readlen;
    if (oob)
        ops->oobretlen = ops->ooblen - oobreadlen;
    if (ret < 0)
        return ret;
    // Checked after ret, so a hard error takes precedence over an ECC failure.
    if (ecc_fail)
        return -EBADMSG;
    return int(max_bitflips);
}

// The OOB-only counterpart of nand_do_read_ops: the loop is driven by the OOB length, and neither
// the page cache nor read retry takes part.
int nand_do_read_oob(nand_chip* chip, loff_t from, mtd_oob_ops* ops)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u32 readlen = u32(ops->ooblen);
    u8* buf = ops->oobbuf;
    unsigned max_bitflips = 0;
    int ret = 0;
    if (nand_region_is_secured(chip, from, readlen))
        return -EIO;
    mtd_ecc_stats stats = mtd->ecc_stats;
    u32 len = nand_oob_avail(chip, ops);
    int chipnr = int(u64(from) >> chip->chip_shift);
    nand_select_target(chip, unsigned(chipnr));
    int realpage = int(u64(from) >> chip->page_shift);
    int page = realpage & int(chip->pagemask);
    for (;;) {
        if (ops->mode == MTD_OPS_RAW)
            ret = chip->ecc.read_oob_raw(chip, page);
        else
            ret = chip->ecc.read_oob(chip, page);
        if (ret < 0)
            break;
        // With 64 OOB bytes per page, a request for 150 takes 64, 64 and 22. The length shrinks
        // only on the last page, so keeping the smaller value does no harm.
        len = min(len, readlen);
        buf = nand_transfer_oob(chip, buf, ops, len);
        nand_wait_readrdy(chip);
        max_bitflips = max(max_bitflips, unsigned(ret));
        readlen -= len;
        if (!readlen)
            break;
        realpage++;
        page = realpage & int(chip->pagemask);
        if (!page) {
            chipnr++;
            nand_deselect_target(chip);
            nand_select_target(chip, unsigned(chipnr));
        }
    }
    nand_deselect_target(chip);
    ops->oobretlen = ops->ooblen - readlen;
    if (ret < 0)
        return ret;
    // Compared with the counter from before the first page, so one failed page anywhere makes the
    // whole request report it, after all bytes were delivered.
    if (mtd->ecc_stats.failed - stats.failed)
        return -EBADMSG;
    return int(max_bitflips);
}

}  // namespace

// Copies one page's OOB bytes from oob_poi to the caller and returns the position for the next
// page. The read method must have filled oob_poi before.
u8* nand_transfer_oob(nand_chip* chip, u8* oob, mtd_oob_ops* ops, size_t len)
{
    mtd_device* mtd = nand_to_mtd(chip);
    switch (ops->mode) {
    case MTD_OPS_PLACE_OOB:
    case MTD_OPS_RAW:
        memcpy(oob, chip->oob_poi + ops->ooboffs, len);
        return oob + len;
    case MTD_OPS_AUTO_OOB: {
        // Gathers the free bytes through the chip's OOB layout; ooboffs here counts free bytes and
        // not positions in the raw OOB area.
        int ret = mtd_ooblayout_get_databytes(mtd, oob, chip->oob_poi, int(ops->ooboffs), int(len));
        WARN_ON(ret);
        return oob + len;
    }
    default:
        WARN_ON(true);
    }
    return nullptr;
}

// Entry point of the MTD read. The presence of a data buffer picks the loop: with one, data and
// optional OOB are read, without one, OOB alone.
int nand_read_oob(mtd_device* mtd, loff_t from, mtd_oob_ops* ops)
{
    nand_chip* chip = mtd_to_nand(mtd);
    ops->retlen = 0;
    if (ops->mode > MTD_OPS_RAW)
        return -ENOTSUPP;
    // Every page's OOB transfer starts again at ooboffs: a request whose
    // offset and length pass one page's OOB would run past the OOB buffer.
    if (ops->oobbuf && ops->ooboffs && ops->ooboffs + ops->ooblen > nand_oob_avail(chip, ops))
        return -EINVAL;
    nand_get_device(chip);
    mtd_ecc_stats old = mtd->ecc_stats;
    int ret = ops->datbuf ? nand_do_read_ops(chip, from, ops) : nand_do_read_oob(chip, from, ops);
    // Adds just what this request changed. This is done before the chip is released, since another
    // request could move the shared counters afterwards.
    if (ops->stats) {
        ops->stats->uncorrectable_errors += mtd->ecc_stats.failed - old.failed;
        ops->stats->corrected_bitflips += mtd->ecc_stats.corrected - old.corrected;
    }
    nand_release_device(chip);
    return ret;
}

// ---- Erased-page test ---------------------------------------------------------

int nand_check_erased_buf(void* buf, int len, int bitflips_threshold)
{
    const u8* bitmap = static_cast<const u8*>(buf);
    int bitflips = 0;
    // Goes byte by byte up to a 32-bit boundary, so that the word loop makes aligned accesses. An
    // empty buffer skips all three loops and gives 0.
    for (; len && (uintptr_t(bitmap) % sizeof(u32)); len--, bitmap++) {
        bitflips += 8 - __builtin_popcount(*bitmap);
        if (bitflips > bitflips_threshold)
            return -EBADMSG;
    }
    for (; len >= 4; len -= 4, bitmap += 4) {
        u32 d = *reinterpret_cast<const u32*>(bitmap);
        // Erased flash reads as all ones, so most words of an erased page are passed here without
        // counting bits.
        if (d == ~0u)
            continue;
        // Each zero bit is a flip. Stopping as soon as the threshold is passed keeps the test
        // short on pages that hold data; reaching it exactly is still accepted.
        bitflips += 32 - __builtin_popcount(d);
        if (bitflips > bitflips_threshold)
            return -EBADMSG;
    }
    for (; len > 0; len--, bitmap++) {
        bitflips += 8 - __builtin_popcount(*bitmap);
        if (bitflips > bitflips_threshold)
            return -EBADMSG;
    }
    return bitflips;
}

// Decides whether an uncorrectable chunk is in truth an erased one with a few flipped bits. Data,
// ECC and extra bytes share one budget: with a threshold of 4 and 3 flips in the data, the ECC
// bytes may have 1, and the extra bytes then none.
int nand_check_erased_ecc_chunk(void* data, int datalen, void* ecc, int ecclen, void* extraoob, int extraooblen,
                                int bitflips_threshold)
{
    int data_bitflips = nand_check_erased_buf(data, datalen, bitflips_threshold);
    if (data_bitflips < 0)
        return data_bitflips;
    bitflips_threshold -= data_bitflips;
    int ecc_bitflips = nand_check_erased_buf(ecc, ecclen, bitflips_threshold);
    if (ecc_bitflips < 0)
        return ecc_bitflips;
    bitflips_threshold -= ecc_bitflips;
    int extraoob_bitflips = nand_check_erased_buf(extraoob, extraooblen, bitflips_threshold);
    if (extraoob_bitflips < 0)
        return extraoob_bitflips;
    // The buffers are changed only after all three parts have passed, so a chunk that is not
    // erased keeps its contents. Filling with 0xff removes the flips, and the caller sees a clean
    // erased chunk.
    if (data_bitflips)
        memset(data, 0xff, size_t(datalen));
    if (ecc_bitflips)
        memset(ecc, 0xff, size_t(ecclen));
    if (extraoob_bitflips)
        memset(extraoob, 0xff, size_t(extraooblen));
    return data_bitflips + ecc_bitflips + extraoob_bitflips;
}

// ---- ECC read methods ---------------------------------------------------------

namespace {

// Reads len OOB bytes of an interleaved page at *oob and moves it on.
int nand_read_part(nand_chip* chip, u8** oob, int len)
{
    // A layout without padding has zero lengths here, for which no transfer is issued.
    if (!len)
        return 0;
    int ret = nand_read_data_op(chip, *oob, unsigned(len), false, false);
    // Moved only on success, so *oob stays just behind the last byte that was read.
    if (!ret)
        *oob += len;
    return ret;
}

// Counts one step's correction result; returns the bit flips it adds.
unsigned nand_count_step(nand_chip* chip, int stat)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // A failure adds to the counter and gives 0, which leaves the caller's maximum alone. The page
    // loop sees the failure by the counter.
    if (stat < 0) {
        mtd->ecc_stats.failed++;
        return 0;
    }
    mtd->ecc_stats.corrected += unsigned(stat);
    return unsigned(stat);
}

// Gives an uncorrectable step a second chance as an erased chunk, if the ECC settings ask for the
// generic test. The ECC strength is the limit, so an accepted chunk has no more flips than the
// code could have corrected. Other results pass through unchanged.
int nand_erased_step(nand_chip* chip, int stat, u8* data, u8* ecc, int ecclen, u8* extra, int extralen)
{
    if (stat == -EBADMSG && (chip->ecc.options & NAND_ECC_GENERIC_ERASED_CHECK))
        return nand_check_erased_ecc_chunk(data, chip->ecc.size, ecc, ecclen, extra, extralen, chip->ecc.strength);
    return stat;
}

}  // namespace

int nand_read_page_raw_notsupp(nand_chip*, u8*, int, int) { return -ENOTSUPP; }

int nand_read_page_raw(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int ret = nand_read_page_op(chip, unsigned(page), 0, buf, mtd->writesize);
    if (ret)
        return ret;
    if (oob_required) {
        // Continues where the page read stopped: the OOB area follows the data in the chip's page
        // register.
        ret = nand_read_data_op(chip, chip->oob_poi, mtd->oobsize, false, false);
        if (ret)
            return ret;
    }
    return 0;
}

// Fetches the page and its OOB in a single transfer, without a second data operation.
int nand_monolithic_read_page_raw(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u32 size = mtd->writesize;
    u8* read_buf = buf;
    if (oob_required) {
        size += mtd->oobsize;
        // The caller's buffer has room for the page alone, so the longer transfer goes to
        // data_buf. That overwrites the cached page, which has to be given up first.
        if (buf != chip->data_buf) {
            chip->pagecache.page = -1;
            read_buf = chip->data_buf;
        }
    }
    int ret = nand_read_page_op(chip, unsigned(page), 0, read_buf, size);
    if (ret)
        return ret;
    if (buf != read_buf)
        memcpy(buf, read_buf, mtd->writesize);
    return 0;
}

// For pages where each data chunk is followed by its own padding and ECC bytes. Pulls them apart:
// data goes to buf without gaps, and the rest is packed into oob_poi in the order it is read.
int nand_read_page_raw_syndrome(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes;
    u8* oob = chip->oob_poi;
    // Only opens the page; the bytes are then read in sequence, so the order of the reads below
    // has to follow the layout on the flash.
    int ret = nand_read_page_op(chip, unsigned(page), 0, nullptr, 0);
    if (ret)
        return ret;
    for (int steps = chip->ecc.steps; steps > 0; steps--) {
        ret = nand_read_data_op(chip, buf, unsigned(eccsize), false, false);
        if (ret)
            return ret;
        buf += eccsize;
        ret = nand_read_part(chip, &oob, chip->ecc.prepad);
        if (ret)
            return ret;
        ret = nand_read_part(chip, &oob, eccbytes);
        if (ret)
            return ret;
        ret = nand_read_part(chip, &oob, chip->ecc.postpad);
        if (ret)
            return ret;
    }
    // OOB bytes behind the last step belong to no chunk and are read as one tail. With an OOB of
    // 64 bytes and 4 steps of 10, 24 remain.
    int size = int(mtd->oobsize) - int(oob - chip->oob_poi);
    if (size) {
        ret = nand_read_data_op(chip, oob, unsigned(size), false, false);
        if (ret)
            return ret;
    }
    return 0;
}

// Software ECC: reads the whole page raw, computes the codes from the data, then corrects each
// step against the stored codes. The OOB is asked for whatever oob_required says, as the stored
// codes are in it.
int nand_read_page_swecc(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes, eccsteps = chip->ecc.steps;
    u8* p = buf;
    u8* ecc_calc = chip->ecc.calc_buf;
    u8* ecc_code = chip->ecc.code_buf;
    unsigned max_bitflips = 0;
    chip->ecc.read_page_raw(chip, buf, 1, page);
    for (int i = 0; i < eccsteps; ++i, p += eccsize)
        chip->ecc.calculate(chip, p, ecc_calc + i * eccbytes);
    // Collects the stored codes of all steps into one array, so that step i finds its own at i *
    // eccbytes in both arrays.
    int ret = mtd_ooblayout_get_eccbytes(mtd, ecc_code, chip->oob_poi, 0, chip->ecc.total);
    if (ret)
        return ret;
    p = buf;
    for (int i = 0; i < eccsteps; ++i, p += eccsize) {
        int stat = chip->ecc.correct(chip, p, ecc_code + i * eccbytes, ecc_calc + i * eccbytes);
        max_bitflips = max(max_bitflips, nand_count_step(chip, stat));
    }
    return int(max_bitflips);
}

// The hardware computes a code while each step is transferred. The stored codes come last on the
// page, so the computed ones wait in calc_buf until the OOB has been read, and correction takes a
// second pass.
int nand_read_page_hwecc(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes, eccsteps = chip->ecc.steps;
    u8* p = buf;
    u8* ecc_calc = chip->ecc.calc_buf;
    u8* ecc_code = chip->ecc.code_buf;
    unsigned max_bitflips = 0;
    int ret = nand_read_page_op(chip, unsigned(page), 0, nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < eccsteps; ++i, p += eccsize) {
        // The engine has to be started before the step's data moves and read out right after it,
        // before the next step begins.
        chip->ecc.hwctl(chip, NAND_ECC_READ);
        ret = nand_read_data_op(chip, p, unsigned(eccsize), false, false);
        if (ret)
            return ret;
        chip->ecc.calculate(chip, p, ecc_calc + i * eccbytes);
    }
    ret = nand_read_data_op(chip, chip->oob_poi, mtd->oobsize, false, false);
    if (ret)
        return ret;
    ret = mtd_ooblayout_get_eccbytes(mtd, ecc_code, chip->oob_poi, 0, chip->ecc.total);
    if (ret)
        return ret;
    p = buf;
    for (int i = 0; i < eccsteps; ++i, p += eccsize) {
        int stat = chip->ecc.correct(chip, p, ecc_code + i * eccbytes, ecc_calc + i * eccbytes);
        // ecc_code is a copy of the stored codes, so wiping it to 0xff after a passed test doesn't
        // change oob_poi.
        stat = nand_erased_step(chip, stat, p, ecc_code + i * eccbytes, eccbytes, nullptr, 0);
        max_bitflips = max(max_bitflips, nand_count_step(chip, stat));
    }
    return int(max_bitflips);
}

// Reads the OOB first, so the stored codes are at hand when the data arrives and each step is
// corrected at once. No computed codes are kept: correct() gets null for them.
int nand_read_page_hwecc_oob_first(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes, eccsteps = chip->ecc.steps;
    u8* p = buf;
    u8* ecc_code = chip->ecc.code_buf;
    unsigned max_bitflips = 0;
    int ret = nand_read_oob_op(chip, unsigned(page), 0, chip->oob_poi, mtd->oobsize);
    if (ret)
        return ret;
    // The OOB read left the column in the OOB area; this goes back to the start of the data in the
    // page already loaded.
    ret = nand_change_read_column_op(chip, 0, nullptr, 0, false);
    if (ret)
        return ret;
    ret = mtd_ooblayout_get_eccbytes(mtd, ecc_code, chip->oob_poi, 0, chip->ecc.total);
    if (ret)
        return ret;
    for (int i = 0; i < eccsteps; ++i, p += eccsize) {
        chip->ecc.hwctl(chip, NAND_ECC_READ);
        ret = nand_read_data_op(chip, p, unsigned(eccsize), false, false);
        if (ret)
            return ret;
        int stat = chip->ecc.correct(chip, p, ecc_code + i * eccbytes, nullptr);
        stat = nand_erased_step(chip, stat, p, ecc_code + i * eccbytes, eccbytes, nullptr, 0);
        max_bitflips = max(max_bitflips, nand_count_step(chip, stat));
    }
    return int(max_bitflips);
}

// Reads the same interleaved layout as nand_read_page_raw_syndrome, but corrects each step once
// its ECC bytes have passed through the engine.
int nand_read_page_syndrome(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int eccsize = chip->ecc.size, eccbytes = chip->ecc.bytes, eccsteps = chip->ecc.steps;
    int eccpadbytes = eccbytes + chip->ecc.prepad + chip->ecc.postpad;
    u8* p = buf;
    u8* oob = chip->oob_poi;
    unsigned max_bitflips = 0;
    int ret = nand_read_page_op(chip, unsigned(page), 0, nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < eccsteps; ++i, p += eccsize) {
        chip->ecc.hwctl(chip, NAND_ECC_READ);
        ret = nand_read_data_op(chip, p, unsigned(eccsize), false, false);
        if (ret)
            return ret;
        ret = nand_read_part(chip, &oob, chip->ecc.prepad);
        if (ret)
            return ret;
        // Switches the engine from the data to the ECC bytes, which have to follow it before
        // correct() has a result.
        chip->ecc.hwctl(chip, NAND_ECC_READSYN);
        ret = nand_read_data_op(chip, oob, unsigned(eccbytes), false, false);
        if (ret)
            return ret;
        int stat = chip->ecc.correct(chip, p, oob, nullptr);
        oob += eccbytes;
        ret = nand_read_part(chip, &oob, chip->ecc.postpad);
        if (ret)
            return ret;
        // The test covers padding and ECC bytes together. oob is past the trailing padding by now,
        // so going back eccpadbytes reaches the start of this step's bytes.
        if (stat == -EBADMSG && (chip->ecc.options & NAND_ECC_GENERIC_ERASED_CHECK))
            stat = nand_check_erased_ecc_chunk(p, eccsize, oob - eccpadbytes, eccpadbytes, nullptr, 0,
                                               chip->ecc.strength);
        max_bitflips = max(max_bitflips, nand_count_step(chip, stat));
    }
    int i = int(mtd->oobsize) - int(oob - chip->oob_poi);
    if (i) {
        ret = nand_read_data_op(chip, oob, unsigned(i), false, false);
        if (ret)
            return ret;
    }
    return int(max_bitflips);
}

// Reads and corrects only the ECC steps that overlap the request. data_offs counts from the start
// of the page, and readlen must not be zero, as the last step is found from the last byte.
int nand_read_subpage(nand_chip* chip, u32 data_offs, u32 readlen, u8* bufpoi, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // With 512-byte steps, 500 bytes at offset 700 end at byte 1199, so steps 1 and 2 are needed:
    // 1024 bytes are read from column 512.
    int start_step = int(data_offs) / chip->ecc.size;
    int end_step = int(data_offs + readlen - 1) / chip->ecc.size;
    int num_steps = end_step - start_step + 1;
    int index = start_step * chip->ecc.bytes;
    int datafrag_len = num_steps * chip->ecc.size;
    int eccfrag_len = num_steps * chip->ecc.bytes;
    int data_col_addr = start_step * chip->ecc.size;
    // The data goes to its own page offset in the buffer, where the caller expects it when it
    // copies from bufpoi + col.
    u8* p = bufpoi + data_col_addr;
    unsigned max_bitflips = 0;
    bool bus16 = chip->options & NAND_OPT_BUS16;
    int ret = nand_read_page_op(chip, unsigned(page), unsigned(data_col_addr), p, unsigned(datafrag_len));
    if (ret)
        return ret;
    for (int i = 0; i < eccfrag_len; i += chip->ecc.bytes, p += chip->ecc.size)
        chip->ecc.calculate(chip, p, &chip->ecc.calc_buf[i]);
    int section;
    mtd_oob_region oobregion;
    ret = mtd_ooblayout_find_eccregion(mtd, index, &section, &oobregion);
    if (ret)
        return ret;
    // The wanted codes do not fit into one contiguous region, so the whole OOB area is read and
    // the layout picks them out afterwards.
    if (int(oobregion.length) < eccfrag_len) {
        ret = nand_change_read_column_op(chip, mtd->writesize, chip->oob_poi, mtd->oobsize, false);
        if (ret)
            return ret;
    } else {
        // A 16-bit bus transfers pairs of bytes, so start and end are widened to even positions.
        // For 6 bytes at offset 41 the read starts at 40 and grows by one at each end to 8,
        // covering 40 to 47.
        int aligned_pos = int(oobregion.offset) & (bus16 ? ~1 : ~0);
        int aligned_len = eccfrag_len;
        if (bus16 && (oobregion.offset & 1))
            aligned_len++;
        if (bus16 && ((int(oobregion.offset) + num_steps * chip->ecc.bytes) & 1))
            aligned_len++;
        // Stored at its true OOB position, because the layout lookup below addresses oob_poi by
        // offset.
        ret = nand_change_read_column_op(chip, mtd->writesize + unsigned(aligned_pos), &chip->oob_poi[aligned_pos],
                                         unsigned(aligned_len), false);
        if (ret)
            return ret;
    }
    // code_buf and calc_buf are both filled from index 0 for the first step read, not for step 0
    // of the page, so the loop below can use the same index on both.
    ret = mtd_ooblayout_get_eccbytes(mtd, chip->ecc.code_buf, chip->oob_poi, index, eccfrag_len);
    if (ret)
        return ret;
    p = bufpoi + data_col_addr;
    for (int i = 0; i < eccfrag_len; i += chip->ecc.bytes, p += chip->ecc.size) {
        int stat = chip->ecc.correct(chip, p, &chip->ecc.code_buf[i], &chip->ecc.calc_buf[i]);
        stat = nand_erased_step(chip, stat, p, &chip->ecc.code_buf[i], chip->ecc.bytes, nullptr, 0);
        max_bitflips = max(max_bitflips, nand_count_step(chip, stat));
    }
    return int(max_bitflips);
}

int nand_read_oob_std(nand_chip* chip, int page)
{
    return nand_read_oob_op(chip, unsigned(page), 0, chip->oob_poi, nand_to_mtd(chip)->oobsize);
}

// Collects the OOB bytes of an interleaved page by jumping over the data chunks, and packs them in
// oob_poi.
int nand_read_oob_syndrome(nand_chip* chip, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int length = int(mtd->oobsize);
    int chunk = chip->ecc.bytes + chip->ecc.prepad + chip->ecc.postpad;
    int eccsize = chip->ecc.size;
    u8* bufpoi = chip->oob_poi;
    // Opens the page at column eccsize, just behind the first data chunk, so the first step needs
    // no jump.
    int ret = nand_read_page_op(chip, unsigned(page), unsigned(eccsize), nullptr, 0);
    if (ret)
        return ret;
    for (int i = 0; i < chip->ecc.steps; ++i) {
        if (i) {
            // With 512-byte chunks and 16 OOB bytes each, the pieces lie at 512, 1040 and 1568.
            int pos = eccsize + i * (eccsize + chunk);
            // Larger pages just move the column within the loaded page; for pages of up to 512
            // bytes the read is issued again at the new column.
            if (mtd->writesize > 512)
                ret = nand_change_read_column_op(chip, unsigned(pos), nullptr, 0, false);
            else
                ret = nand_read_page_op(chip, unsigned(page), unsigned(pos), nullptr, 0);
            if (ret)
                return ret;
        }
        // Bounded by what is left of the OOB area, so oob_poi is not overrun if the steps add up
        // to more than oobsize.
        int toread = min(length, chunk);
        ret = nand_read_data_op(chip, bufpoi, unsigned(toread), false, false);
        if (ret)
            return ret;
        bufpoi += toread;
        length -= toread;
    }
    // Spare bytes after the last step follow directly, so they need no column change.
    if (length > 0) {
        ret = nand_read_data_op(chip, bufpoi, unsigned(length), false, false);
        if (ret)
            return ret;
    }
    return 0;
}

}  // namespace orvek
