// Erase, the factory bad-block markers, the chip lock with suspension, the
// device operations of the generic NAND device, and the release of what the
// scan built.
//
// Lock order: the chip's `lock`, then its controller's `lock`. Every MTD
// hook takes both through nand_get_device, except suspend, resume and
// shutdown (chip lock only).
#include <orvek/errno.h>
#include <orvek/mtd/nand-ecc-sw-hamming.h>
#include <orvek/mtd/rawnand.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internals.h"

namespace orvek {

// ---- Chip lock --------------------------------------------------------------------

void nand_get_device(nand_chip* chip)
{
    // The suspended flag is tested under the chip lock, the same lock nand_suspend holds while
    // setting it, so a chip cannot go to sleep between the test and the return. On return the
    // caller owns both mutexes and must give them back through nand_release_device.
    for (;;) {
        mutex_lock(&chip->lock);
        if (!chip->suspended) {
            mutex_lock(&chip->controller->lock);
            return;
        }
        // The lock has to be dropped before sleeping, because nand_resume needs it to clear the
        // flag. After waking, the loop tests again, since another suspend may have won the lock
        // first.
        mutex_unlock(&chip->lock);
        wait_event(chip->resume_wq, !chip->suspended);
    }
}

void nand_release_device(nand_chip* chip)
{
    mutex_unlock(&chip->controller->lock);
    mutex_unlock(&chip->lock);
}

// ---- Markers ------------------------------------------------------------------------

int nand_bbm_get_next_page(nand_chip* chip, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    // Index of the last page within a block. With 128 KiB blocks and 2 KiB pages: (131072 - 2048)
    // >> 11 = 63.
    int last_page = int(((mtd->erasesize - mtd->writesize) >> chip->page_shift) & chip->pagemask);
    u32 bbm_flags = NAND_OPT_BBM_PAGE0 | NAND_OPT_BBM_PAGE1 | NAND_OPT_BBM_LASTPAGE;
    // Callers start with 0 and then pass the previous result plus one until a negative value ends
    // the walk. A chip with no marker flags is treated as marked in page 0. With PAGE0 and
    // LASTPAGE on a 64-page block the results are 0, 63, then -EINVAL.
    if (page == 0 && !(chip->options & bbm_flags))
        return 0;
    if (page == 0 && (chip->options & NAND_OPT_BBM_PAGE0))
        return 0;
    if (page <= 1 && (chip->options & NAND_OPT_BBM_PAGE1))
        return 1;
    if (page <= last_page && (chip->options & NAND_OPT_BBM_LASTPAGE))
        return last_page;
    return -EINVAL;
}

// Returns 1 for bad, 0 for good and a negative errno when the check itself fails, so a plain
// nonzero test lumps bad blocks and errors together. The callers here select the target first.
int nand_isbad_bbm(nand_chip* chip, loff_t ofs)
{
    mtd_device* mtd = nand_to_mtd(chip);
    if (chip->options & NAND_OPT_NO_BBM)
        return 0;
    // Tested ahead of expert analysis mode, so that mode does not turn a secured region into a
    // good block.
    if (nand_region_is_secured(chip, ofs, mtd->erasesize))
        return -EIO;
    if (mtd_check_expert_analysis_mode())
        return 0;
    if (chip->legacy.block_bad)
        return chip->legacy.block_bad(chip, ofs);
    // Masked to a page number within the selected target, since the target itself is chosen by the
    // select call.
    int first_page = int((u64(ofs) >> chip->page_shift) & chip->pagemask);
    int page_offset = nand_bbm_get_next_page(chip, 0);
    while (page_offset >= 0) {
        int ret = chip->ecc.read_oob(chip, first_page + page_offset);
        if (ret < 0)
            return ret;
        u8 bad = chip->oob_poi[chip->badblockpos];
        // With badblockbits at 8 a single cleared bit condemns the block. A lower value tolerates
        // bit flips: at 7, 0xfe (seven bits set) still passes while 0xfc (six) does not.
        bool good = chip->badblockbits == 8 ? bad == 0xff : u32(__builtin_popcount(bad)) >= chip->badblockbits;
        if (!good)
            return 1;
        page_offset = nand_bbm_get_next_page(chip, page_offset + 1);
    }
    return 0;
}

int nand_markbad_bbm(nand_chip* chip, loff_t ofs)
{
    mtd_device* mtd = nand_to_mtd(chip);
    if (chip->legacy.block_markbad)
        return chip->legacy.block_markbad(chip, ofs);
    u8 buf[2] = {0, 0};
    mtd_oob_ops ops{};
    ops.datbuf = nullptr;
    ops.oobbuf = buf;
    ops.ooboffs = chip->badblockpos;
    ops.mode = MTD_OPS_PLACE_OOB;
    if (chip->options & NAND_OPT_BUS16) {
        // A 16-bit bus writes whole words, so the offset is rounded down to even and both bytes
        // are zeroed; position 5 becomes offset 4, length 2.
        ops.ooboffs &= ~1u;
        ops.len = ops.ooblen = 2;
    } else {
        ops.len = ops.ooblen = 1;
    }
    int res = 0;
    int page_offset = nand_bbm_get_next_page(chip, 0);
    while (page_offset >= 0) {
        int ret = nand_do_write_oob(chip, ofs + loff_t(page_offset) * mtd->writesize, &ops);
        // Keeps the first error but goes on to the remaining marker pages, so one failed write
        // does not stop the others from being marked.
        if (!res)
            res = ret;
        page_offset = nand_bbm_get_next_page(chip, page_offset + 1);
    }
    return res;
}

int nand_erase_nand(nand_chip* chip, erase_info* instr, int allow_table_blocks)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u64 bs = 1ull << chip->phys_erase_shift;
    // One test covers both values: any bit below the block size in either address or length
    // rejects the request. With 128 KiB blocks, address 0x20800 fails.
    if ((instr->addr | instr->len) & (bs - 1))
        return -EINVAL;
    if (nand_region_is_secured(chip, loff_t(instr->addr), instr->len))
        return -EIO;
    nand_get_device(chip);
    int page = int(instr->addr >> chip->page_shift);
    int chipnr = int(instr->addr >> chip->chip_shift);
    int pages_per_block = 1 << (chip->phys_erase_shift - chip->page_shift);
    u64 len = instr->len;
    int ret = 0;
    nand_select_target(chip, unsigned(chipnr));
    if (nand_check_wp(chip)) {
        ret = -EIO;
        goto out;
    }
    while (len) {
        loff_t ofs = loff_t(u64(page) << chip->page_shift);
        // The flag for table blocks matters only when a table exists. A negative result from the
        // marker check also stops the erase, and is reported as -EIO.
        int bad = chip->bbt ? nand_isbad_bbt(chip, ofs, allow_table_blocks) : nand_isbad_bbm(chip, ofs);
        if (bad) {
            pr_warn("nand: %s: attempt to erase a bad block at 0x%08llx\n", "nand_erase_nand",
                    (unsigned long long)ofs);
            ret = -EIO;
            goto out;
        }
        // Forget the cached page if it lies in this block, or later reads could return data from
        // before the erase. This happens ahead of the erase, so it holds even if that fails.
        if (chip->pagecache.page >= page && chip->pagecache.page < page + pages_per_block)
            chip->pagecache.page = -1;
        // `page` counts across all targets, while the erase operation takes a block number within
        // the selected one. With 4096 pages per target and 64 per block, page 4160 becomes 64,
        // then block 1.
        ret = nand_erase_op(chip, unsigned((page & int(chip->pagemask)) >> (chip->phys_erase_shift - chip->page_shift)));
        if (ret) {
            instr->fail_addr = u64(page) << chip->page_shift;
            goto out;
        }
        len -= bs;
        page += pages_per_block;
        // A masked page of zero means the next block starts a new target. Testing `len` first
        // avoids selecting a target beyond the end when the request finishes exactly on the
        // boundary.
        if (len && !(page & int(chip->pagemask))) {
            chipnr++;
            nand_deselect_target(chip);
            nand_select_target(chip, unsigned(chipnr));
        }
    }
out:
    nand_deselect_target(chip);
    nand_release_device(chip);
    (void)mtd;
    return ret;
}

int nand_erase(mtd_device* mtd, erase_info* instr)
{
    return nand_erase_nand(mtd_to_nand(mtd), instr, 0);
}

int nand_block_isbad(mtd_device* mtd, loff_t offs)
{
    nand_chip* chip = mtd_to_nand(mtd);
    nand_get_device(chip);
    nand_select_target(chip, unsigned(u64(offs) >> chip->chip_shift));
    int ret = chip->bbt ? nand_isbad_bbt(chip, offs, 0) : nand_isbad_bbm(chip, offs);
    nand_deselect_target(chip);
    nand_release_device(chip);
    return ret;
}

int nand_block_markbad(mtd_device* mtd, loff_t ofs)
{
    nand_chip* chip = mtd_to_nand(mtd);
    int ret = nand_block_isbad(mtd, ofs);
    // An already bad block counts as success and leaves the statistics untouched; a failed check
    // is passed on.
    if (ret)
        return ret > 0 ? 0 : ret;
    if (!(chip->bbt_options & BBT_OPT_NO_OOB_MARKER)) {
        erase_info einfo{};
        einfo.addr = u64(ofs);
        einfo.len = 1ull << chip->phys_erase_shift;
        einfo.fail_addr = MTD_FAIL_ADDR_UNKNOWN;
        (void)nand_erase_nand(chip, &einfo, 0);
        // Taken only now because nand_erase_nand acquires and releases the same locks itself. Its
        // result is ignored, so the marker is attempted even when the block will not erase.
        nand_get_device(chip);
        ret = nand_markbad_bbm(chip, ofs);
        nand_release_device(chip);
    }
    // The table is updated even if writing the marker failed, but the earlier error is the one
    // returned.
    if (chip->bbt) {
        int res = nand_markbad_bbt(chip, ofs);
        if (!ret)
            ret = res;
    }
    if (!ret)
        mtd->ecc_stats.badblocks++;
    return ret;
}

int nand_block_isreserved(mtd_device* mtd, loff_t ofs)
{
    nand_chip* chip = mtd_to_nand(mtd);
    if (!chip->bbt)
        return 0;
    return nand_isreserved_bbt(chip, ofs);
}

void nand_sync(mtd_device* mtd)
{
    nand_chip* chip = mtd_to_nand(mtd);
    // Operations hold the lock until they finish, so acquiring it once waits out the current one.
    // On a suspended chip this blocks until resume.
    nand_get_device(chip);
    nand_release_device(chip);
}

int nand_lock(mtd_device* mtd, loff_t ofs, u64 len)
{
    nand_chip* chip = mtd_to_nand(mtd);
    if (!chip->ops.lock_area)
        return -ENOTSUPP;
    nand_get_device(chip);
    int ret = chip->ops.lock_area(chip, ofs, len);
    nand_release_device(chip);
    return ret;
}

int nand_unlock(mtd_device* mtd, loff_t ofs, u64 len)
{
    nand_chip* chip = mtd_to_nand(mtd);
    if (!chip->ops.unlock_area)
        return -ENOTSUPP;
    nand_get_device(chip);
    int ret = chip->ops.unlock_area(chip, ofs, len);
    nand_release_device(chip);
    return ret;
}

int nand_suspend(mtd_device* mtd)
{
    nand_chip* chip = mtd_to_nand(mtd);
    // Waits for a running operation to end. If the driver hook fails, the flag stays clear and the
    // chip remains usable.
    mutex_guard guard(&chip->lock);
    int ret = chip->ops.suspend ? chip->ops.suspend(chip) : 0;
    if (!ret)
        chip->suspended = true;
    return ret;
}

void nand_resume(mtd_device* mtd)
{
    nand_chip* chip = mtd_to_nand(mtd);
    {
        mutex_guard guard(&chip->lock);
        if (chip->suspended) {
            if (chip->ops.resume)
                chip->ops.resume(chip);
            // Cleared only after the resume hook has run, so waiters cannot reach the chip before
            // it is restored.
            chip->suspended = false;
        } else {
            pr_err("nand: %s called for a chip which is not in suspended state\n", "nand_resume");
        }
    }
    wake_up_all(&chip->resume_wq);
}

void nand_shutdown(mtd_device* mtd)
{
    (void)nand_suspend(mtd);
}

// ---- Device operations of the generic NAND device --------------------------------

int rawnand_erase(nanddev* nand, const nand_pos* pos)
{
    // The cast relies on the generic device being the first member of nand_chip.
    nand_chip* chip = reinterpret_cast<nand_chip*>(nand);
    unsigned row = nanddev_pos_to_row(nand, pos);
    nand_select_target(chip, pos->target);
    // The shift drops the page bits of the row, leaving the eraseblock number.
    int ret = nand_erase_op(chip, row >> nand->rowconv.eraseblock_addr_shift);
    nand_deselect_target(chip);
    return ret;
}

int rawnand_markbad(nanddev* nand, const nand_pos* pos)
{
    nand_chip* chip = reinterpret_cast<nand_chip*>(nand);
    return nand_markbad_bbm(chip, loff_t(nanddev_pos_to_offs(nand, pos)));
}

bool rawnand_isbad(nanddev* nand, const nand_pos* pos)
{
    nand_chip* chip = reinterpret_cast<nand_chip*>(nand);
    nand_select_target(chip, pos->target);
    int ret = nand_isbad_bbm(chip, loff_t(nanddev_pos_to_offs(nand, pos)));
    nand_deselect_target(chip);
    // Errors collapse into true, so a block whose marker cannot be read is reported as bad.
    return ret != 0;
}

const nanddev_ops rawnand_ops = {
    .erase = rawnand_erase,
    .markbad = rawnand_markbad,
    .isbad = rawnand_isbad,
};

void nand_cleanup(nand_chip* chip)
{
    if (chip->ecc.engine_type == NAND_ECC_ENGINE_TYPE_SOFT && chip->ecc.algo == NAND_ECC_ALGO_HAMMING)
        rawnand_sw_hamming_cleanup(chip);
    nanddev_cleanup(&chip->base);
    kfree(chip->secure_regions);
    chip->secure_regions = nullptr;
    kfree(chip->bbt);
    chip->bbt = nullptr;
    kfree(chip->data_buf);
    chip->data_buf = nullptr;
    // Only cleared, with no kfree of its own.
    chip->oob_poi = nullptr;
    kfree(chip->ecc.code_buf);
    chip->ecc.code_buf = nullptr;
    kfree(chip->ecc.calc_buf);
    chip->ecc.calc_buf = nullptr;
    nand_free_bbt_descrs(chip);
    kfree(chip->best_interface_config);
    chip->best_interface_config = nullptr;
    // The maker and controller hooks run after the buffers and table are gone but before the
    // parameters are freed, so they may still read the model and ONFI data.
    const nand_manufacturer_desc* maker = chip->manufacturer.desc;
    if (maker && maker->ops && maker->ops->cleanup)
        maker->ops->cleanup(chip);
    if (chip->controller && chip->controller->ops && chip->controller->ops->detach_chip)
        chip->controller->ops->detach_chip(chip);
    kfree(chip->parameters.model);
    chip->parameters.model = nullptr;
    kfree(chip->parameters.onfi);
    chip->parameters.onfi = nullptr;
}

}  // namespace orvek
