// The generic NAND device: position arithmetic, the in-memory cache of block
// states (3 bits per erase block), bad-block tests and marking through that
// cache, and the MTD erase and bad-block-count hooks built on the device
// operations.
#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/mtd/nand.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

namespace orvek {

// Converts byte offsets to target, LUN, block and page positions and back, and runs erase and
// bad-block handling on those positions. nanddev_init has to succeed first: it rejects zero
// geometry fields that the arithmetic divides by, and it installs the operations and allocates the
// block-state cache. The flat block number computed here indexes that cache and also underlies the
// offsets, so its order (blocks within a LUN, LUNs within a target) must match
// nanddev_offs_to_pos. Bad-block queries use the cached state and ask the device operations when
// the state is unknown or there is no cache.
u32 nanddev_bbt_pos_to_entry(const nanddev* nand, const nand_pos* pos)
{
    return pos->eraseblock + nand->memorg.eraseblocks_per_lun * (pos->lun + pos->target * nand->memorg.luns_per_target);
}

// The fields are packed with the shifts set in nanddev_init; the target is not part of the row.
// With 64 pages per block and 1024 blocks per LUN the shifts are 6 and 16, so LUN 1, block 5, page
// 3 gives 65536 + 320 + 3 = 65859.
u32 nanddev_pos_to_row(const nanddev* nand, const nand_pos* pos)
{
    return (pos->lun << nand->rowconv.lun_addr_shift) | (pos->eraseblock << nand->rowconv.eraseblock_addr_shift) |
           pos->page;
}

u64 nanddev_pos_to_offs(const nanddev* nand, const nand_pos* pos)
{
    // Widening to u64 before the multiplication keeps the page count from wrapping at 32 bits.
    u64 npages = u64(nanddev_bbt_pos_to_entry(nand, pos)) * nand->memorg.pages_per_eraseblock + pos->page;
    return npages * nand->memorg.pagesize;
}

// Peels the fields off from the smallest unit up and returns the byte offset inside the page,
// which the position itself cannot hold. With 2048-byte pages and 64 pages per block, offset
// 133220 is page 65 plus 100 bytes: block 1, page 1, return value 100.
u32 nanddev_offs_to_pos(const nanddev* nand, u64 offs, nand_pos* pos)
{
    const nand_memory_organization& m = nand->memorg;
    u32 in_page = u32(offs % m.pagesize);
    u64 rest = offs / m.pagesize;
    pos->page = u32(rest % m.pages_per_eraseblock);
    rest /= m.pages_per_eraseblock;
    pos->eraseblock = u32(rest % m.eraseblocks_per_lun);
    pos->plane = pos->eraseblock % m.planes_per_lun;
    rest /= m.eraseblocks_per_lun;
    pos->lun = u32(rest % m.luns_per_target);
    // No modulo here: an offset at the end of the device gives a target one past the last instead
    // of wrapping to 0, so it still works as an exclusive end.
    pos->target = u32(rest / m.luns_per_target);
    return in_page;
}

// Compares from the most significant field down, which gives the same order as the flash offsets.
// The plane is left out because it follows from the eraseblock.
int nanddev_pos_cmp(const nand_pos* a, const nand_pos* b)
{
    const u32 ka[] = {a->target, a->lun, a->eraseblock, a->page};
    const u32 kb[] = {b->target, b->lun, b->eraseblock, b->page};
    for (unsigned i = 0; i < 4; ++i) {
        if (ka[i] != kb[i])
            return ka[i] < kb[i] ? -1 : 1;
    }
    return 0;
}

void nanddev_pos_next_lun(const nanddev* nand, nand_pos* pos)
{
    if (pos->lun >= nand->memorg.luns_per_target - 1) {
        pos->target++;
        pos->lun = 0;
    } else {
        pos->lun++;
    }
    pos->eraseblock = 0;
    pos->page = 0;
    pos->plane = 0;
}

// Stepping past the last block of the device yields a target beyond the last one. That position
// compares greater than any real one, which is what ends the loop in nanddev_mtd_erase.
void nanddev_pos_next_eraseblock(const nanddev* nand, nand_pos* pos)
{
    if (pos->eraseblock >= nand->memorg.eraseblocks_per_lun - 1) {
        nanddev_pos_next_lun(nand, pos);
        return;
    }
    pos->eraseblock++;
    pos->page = 0;
    pos->plane = pos->eraseblock % nand->memorg.planes_per_lun;
}

// ---- Block-state cache ------------------------------------------------------

int nanddev_bbt_init(nanddev* nand)
{
    size_t bits = size_t(nanddev_neraseblocks(nand)) * NAND_BBT_BITS_PER_BLOCK;
    // The zeroed allocation gives every block the initial status 0.
    nand->bbt = static_cast<unsigned long*>(kcalloc(BITS_TO_LONGS(bits), sizeof(unsigned long), GFP_KERNEL));
    return nand->bbt ? 0 : -ENOMEM;
}

void nanddev_bbt_cleanup(nanddev* nand)
{
    kfree(nand->bbt);
    nand->bbt = nullptr;
}

int nanddev_bbt_update(nanddev*)
{
    return 0;
}

int nanddev_bbt_get_block_status(const nanddev* nand, u32 entry)
{
    if (entry >= nanddev_neraseblocks(nand))
        return -ERANGE;
    int status = 0;
    for (unsigned b = 0; b < NAND_BBT_BITS_PER_BLOCK; ++b) {
        // Three bits per block do not divide a word evenly, so an entry may straddle two words and
        // is handled bit by bit. With 64-bit longs, entry 21 uses bit 63 of word 0 and bits 0 and
        // 1 of word 1.
        size_t bit = size_t(entry) * NAND_BBT_BITS_PER_BLOCK + b;
        if (nand->bbt[bit / BITS_PER_LONG] & (1ul << (bit % BITS_PER_LONG)))
            status |= 1 << b;
    }
    return status;
}

int nanddev_bbt_set_block_status(nanddev* nand, u32 entry, int status)
{
    if (entry >= nanddev_neraseblocks(nand))
        return -ERANGE;
    for (unsigned b = 0; b < NAND_BBT_BITS_PER_BLOCK; ++b) {
        size_t bit = size_t(entry) * NAND_BBT_BITS_PER_BLOCK + b;
        unsigned long mask = 1ul << (bit % BITS_PER_LONG);
        // Zero bits are cleared as well as ones set, so nothing of the previous state survives.
        if (status & (1 << b))
            nand->bbt[bit / BITS_PER_LONG] |= mask;
        else
            nand->bbt[bit / BITS_PER_LONG] &= ~mask;
    }
    return 0;
}

// ---- Bad blocks -------------------------------------------------------------

bool nanddev_isbad(nanddev* nand, const nand_pos* pos)
{
    // In this mode no block counts as bad, so nanddev_mtd_erase goes ahead on bad blocks too;
    // reserved ones are still refused when there is a cache.
    if (mtd_check_expert_analysis_mode())
        return false;
    if (!nand->bbt)
        return nand->ops->isbad(nand, pos);
    u32 entry = nanddev_bbt_pos_to_entry(nand, pos);
    int status = nanddev_bbt_get_block_status(nand, entry);
    // The device is asked at most once per block; the answer is stored, and a bad block found this
    // way is recorded as factory bad, not worn.
    if (status == NAND_BBT_BLOCK_STATUS_UNKNOWN) {
        status = nand->ops->isbad(nand, pos) ? NAND_BBT_BLOCK_FACTORY_BAD : NAND_BBT_BLOCK_GOOD;
        nanddev_bbt_set_block_status(nand, entry, status);
    }
    return status == NAND_BBT_BLOCK_WORN || status == NAND_BBT_BLOCK_FACTORY_BAD;
}

int nanddev_markbad(nanddev* nand, const nand_pos* pos)
{
    // A block already known as bad is neither written nor counted a second time.
    if (nanddev_isbad(nand, pos))
        return 0;
    int ret = nand->ops->markbad(nand, pos);
    if (ret)
        pr_warn("nand: failed to write BBM to block @%llx (err = %d)\n",
                (unsigned long long)nanddev_pos_to_offs(nand, pos), ret);
    // Without a cache the marker on flash is the only record, so its write error is the result.
    // With a cache, a failed write is only logged and the block is still recorded as worn.
    if (!nand->bbt) {
        if (!ret)
            nand->mtd.ecc_stats.badblocks++;
        return ret;
    }
    ret = nanddev_bbt_set_block_status(nand, nanddev_bbt_pos_to_entry(nand, pos), NAND_BBT_BLOCK_WORN);
    if (ret)
        return ret;
    ret = nanddev_bbt_update(nand);
    if (ret)
        return ret;
    nand->mtd.ecc_stats.badblocks++;
    return 0;
}

bool nanddev_isreserved(nanddev* nand, const nand_pos* pos)
{
    // The reserved state exists only in the cache, so without one no block is reserved.
    if (!nand->bbt)
        return false;
    return nanddev_bbt_get_block_status(nand, nanddev_bbt_pos_to_entry(nand, pos)) == NAND_BBT_BLOCK_RESERVED;
}

int nanddev_mtd_erase(mtd_device* mtd, erase_info* einfo)
{
    nanddev* nand = mtd_to_nanddev(mtd);
    nand_pos pos, last;
    nanddev_offs_to_pos(nand, einfo->addr, &pos);
    // The last position is inclusive: the minus one keeps a range ending on a block boundary from
    // reaching into the next block.
    nanddev_offs_to_pos(nand, einfo->addr + einfo->len - 1, &last);
    while (nanddev_pos_cmp(&pos, &last) <= 0) {
        int ret;
        if (nanddev_isbad(nand, &pos) || nanddev_isreserved(nand, &pos)) {
            pr_warn("nand: attempt to erase a bad/reserved block @%llx\n",
                    (unsigned long long)nanddev_pos_to_offs(nand, &pos));
            ret = -EIO;
        } else {
            ret = nand->ops->erase(nand, &pos);
        }
        if (ret) {
            // The failing block's offset is reported and the loop stops there; earlier blocks stay
            // erased and later ones are untouched.
            einfo->fail_addr = nanddev_pos_to_offs(nand, &pos);
            return ret;
        }
        nanddev_pos_next_eraseblock(nand, &pos);
    }
    return 0;
}

// Gives an upper bound by charging the full per-LUN limit for each LUN the range touches, even
// partly. A range from the middle of LUN 0 to the middle of LUN 1 counts two LUNs.
int nanddev_mtd_max_bad_blocks(mtd_device* mtd, loff_t offs, size_t len)
{
    nanddev* nand = mtd_to_nanddev(mtd);
    if (!nand->memorg.max_bad_eraseblocks_per_lun)
        return -ENOTSUPP;
    nand_pos pos, end;
    nanddev_offs_to_pos(nand, u64(offs), &pos);
    nanddev_offs_to_pos(nand, u64(offs) + len, &end);
    int max_bb = 0;
    while (nanddev_pos_cmp(&pos, &end) < 0) {
        max_bb += int(nand->memorg.max_bad_eraseblocks_per_lun);
        nanddev_pos_next_lun(nand, &pos);
    }
    return max_bb;
}

int nanddev_init(nanddev* nand, const nanddev_ops* ops, module* owner)
{
    if (!nand || !ops || !ops->erase || !ops->markbad || !ops->isbad)
        return -EINVAL;
    const nand_memory_organization& m = nand->memorg;
    if (!m.bits_per_cell || !m.pagesize || !m.pages_per_eraseblock || !m.eraseblocks_per_lun ||
        !m.planes_per_lun || !m.luns_per_target || !m.ntargets)
        return -EINVAL;
    // fls of the count minus one gives the bits needed for the highest index, rounding up for
    // counts that are not powers of two: 64 pages give 6, 65 give 7, and a single page gives 0.
    nand->rowconv.eraseblock_addr_shift = u32(fls(m.pages_per_eraseblock - 1));
    nand->rowconv.lun_addr_shift = u32(fls(m.eraseblocks_per_lun - 1)) + nand->rowconv.eraseblock_addr_shift;
    nand->ops = ops;
    mtd_device* mtd = &nand->mtd;
    mtd->type = m.bits_per_cell == 1 ? MTD_NANDFLASH : MTD_MLCNANDFLASH;
    mtd->flags = MTD_WRITEABLE;
    mtd->erasesize = m.pagesize * m.pages_per_eraseblock;
    mtd->writesize = m.pagesize;
    mtd->writebufsize = m.pagesize;
    mtd->oobsize = m.oobsize;
    mtd->size = nanddev_size(nand);
    mtd->owner = owner;
    return nanddev_bbt_init(nand);
}

void nanddev_cleanup(nanddev* nand)
{
    if (nand->bbt)
        nanddev_bbt_cleanup(nand);
}

}  // namespace orvek
