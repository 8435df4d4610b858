// The operations of MTD devices: argument checks against the device the
// caller named, translation of partition offsets to master offsets, the
// master's hooks, and the ECC result policy of reads (-EUCLEAN from the
// bit-flip threshold). No lock is taken here: the drivers serialise access
// to their chips.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/kernel.h>
#include <orvek/math64.h>
#include <orvek/mtd/mtd.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

#include "mtdcore.h"

namespace orvek {

bool mtd_expert_analysis_mode;

u64 mtd_div_by_eb(u64 sz, const mtd_device* mtd)
{
    if (mtd->erasesize_shift)
        return sz >> mtd->erasesize_shift;
    return div_u64(sz, mtd->erasesize);
}

u32 mtd_mod_by_eb(u64 sz, const mtd_device* mtd)
{
    if (mtd->erasesize_shift)
        return u32(sz) & mtd->erasesize_mask;
    u32 rem;
    div_u64_rem(sz, mtd->erasesize, &rem);
    return rem;
}

u64 mtd_div_by_ws(u64 sz, const mtd_device* mtd)
{
    if (mtd->writesize_shift)
        return sz >> mtd->writesize_shift;
    return div_u64(sz, mtd->writesize);
}

u32 mtd_mod_by_ws(u64 sz, const mtd_device* mtd)
{
    if (mtd->writesize_shift)
        return u32(sz) & mtd->writesize_mask;
    u32 rem;
    div_u64_rem(sz, mtd->writesize, &rem);
    return rem;
}

namespace {

bool mtd_slc_emulated(const mtd_device* mtd) { return mtd->flags & MTD_SLC_ON_MLC_EMULATION; }

// A range [ofs, ofs + len) inside the device, with a non-negative start.
bool mtd_range_bad(const mtd_device* mtd, loff_t ofs, u64 len)
{
    return ofs < 0 || u64(ofs) >= mtd->size || len > mtd->size - u64(ofs);
}

int mtd_check_oob_ops(mtd_device* mtd, loff_t offs, mtd_oob_ops* ops)
{
    if (!ops->datbuf)
        ops->len = 0;
    if (!ops->oobbuf)
        ops->ooblen = 0;
    if (offs < 0 || u64(offs) + ops->len > mtd->size)
        return -EINVAL;
    if (ops->ooblen) {
        u32 avail = ops->mode == MTD_OPS_AUTO_OOB ? mtd->oobavail : mtd->oobsize;
        if (ops->ooboffs >= avail)
            return -EINVAL;
        u64 maxooblen = (mtd_div_by_ws(mtd->size, mtd) - mtd_div_by_ws(u64(offs), mtd)) * avail - ops->ooboffs;
        if (ops->ooblen > maxooblen)
            return -EINVAL;
    }
    return 0;
}

int mtd_read_oob_std(mtd_device* mtd, loff_t from, mtd_oob_ops* ops)
{
    mtd_device* master = mtd_get_master(mtd);
    from = loff_t(mtd_get_master_ofs(mtd, u64(from)));
    if (master->_read_oob)
        return master->_read_oob(master, from, ops);
    return master->_read(master, from, ops->len, &ops->retlen, ops->datbuf);
}

int mtd_write_oob_std(mtd_device* mtd, loff_t to, mtd_oob_ops* ops)
{
    mtd_device* master = mtd_get_master(mtd);
    to = loff_t(mtd_get_master_ofs(mtd, u64(to)));
    if (master->_write_oob)
        return master->_write_oob(master, to, ops);
    return master->_write(master, to, ops->len, &ops->retlen, ops->datbuf);
}

// A partition of an MLC NAND that uses only group 0 of each page pair: each
// page of the emulated device is the first page of one pair of the master.
int mtd_io_emulated_slc(mtd_device* mtd, loff_t start, bool read, mtd_oob_ops* ops)
{
    mtd_device* master = mtd_get_master(mtd);
    int ngroups = mtd_pairing_groups(master);
    int npairs = int(master->erasesize / master->writesize / u32(ngroups));
    mtd_oob_ops adjops = *ops;
    u32 block_offs = mtd_mod_by_eb(u64(start), mtd);
    u64 base = mtd_div_by_eb(u64(start), mtd) * master->erasesize;
    mtd_pairing_info info = {int(mtd_div_by_ws(block_offs, mtd)), 0};
    u32 page_offs = mtd_mod_by_ws(block_offs, mtd);
    u32 oobavail = ops->mode == MTD_OPS_AUTO_OOB ? mtd->oobavail : mtd->oobsize;
    int max_bitflips = 0;

    while (ops->retlen < ops->len || ops->oobretlen < ops->ooblen) {
        if (info.pair >= npairs) {
            info.pair = 0;
            base += master->erasesize;
        }
        int wunit = mtd_pairing_info_to_wunit(master, &info);
        loff_t pos = loff_t(base + u64(wunit) * mtd->writesize + page_offs);
        adjops.len = min(ops->len - ops->retlen, size_t(mtd->writesize - page_offs));
        adjops.ooblen = min(ops->ooblen - ops->oobretlen, size_t(oobavail - adjops.ooboffs));
        int ret = read ? mtd_read_oob_std(mtd, pos, &adjops) : mtd_write_oob_std(mtd, pos, &adjops);
        if (ret < 0)
            return ret;
        max_bitflips = max(max_bitflips, ret);
        ops->retlen += adjops.retlen;
        ops->oobretlen += adjops.oobretlen;
        if (adjops.datbuf)
            adjops.datbuf += adjops.retlen;
        if (adjops.oobbuf)
            adjops.oobbuf += adjops.oobretlen;
        adjops.ooboffs = 0;
        page_offs = 0;
        info.pair++;
    }
    return max_bitflips;
}

// The erase-block conversion of the emulated SLC mode.
loff_t mtd_slc_block_ofs(mtd_device* mtd, loff_t ofs)
{
    return loff_t(mtd_div_by_eb(u64(ofs), mtd) * mtd_get_master(mtd)->erasesize);
}

}  // namespace

int mtd_read_oob(mtd_device* mtd, loff_t from, mtd_oob_ops* ops)
{
    mtd_device* master = mtd_get_master(mtd);
    mtd_ecc_stats old_stats = master->ecc_stats;
    ops->retlen = ops->oobretlen = 0;
    int ret = mtd_check_oob_ops(mtd, from, ops);
    if (ret)
        return ret;
    if (!master->_read_oob && (!master->_read || ops->oobbuf))
        return -EOPNOTSUPP;
    if (ops->stats)
        *ops->stats = {};
    int ret_code = mtd_slc_emulated(mtd) ? mtd_io_emulated_slc(mtd, from, true, ops) : mtd_read_oob_std(mtd, from, ops);
    if (mtd->parent) {
        u32 corrected = master->ecc_stats.corrected - old_stats.corrected;
        u32 failed = master->ecc_stats.failed - old_stats.failed;
        for (mtd_device* p = mtd; p->parent; p = p->parent) {
            p->ecc_stats.corrected += corrected;
            p->ecc_stats.failed += failed;
        }
    }
    if (unlikely(ret_code < 0))
        return ret_code;
    if (mtd->ecc_strength == 0)
        return 0;
    if (ops->stats)
        ops->stats->max_bitflips = u32(ret_code);
    return u32(ret_code) >= mtd->bitflip_threshold ? -EUCLEAN : 0;
}

int mtd_write_oob(mtd_device* mtd, loff_t to, mtd_oob_ops* ops)
{
    mtd_device* master = mtd_get_master(mtd);
    ops->retlen = ops->oobretlen = 0;
    if (!(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    int ret = mtd_check_oob_ops(mtd, to, ops);
    if (ret)
        return ret;
    if (!master->_write_oob && (!master->_write || ops->oobbuf))
        return -EOPNOTSUPP;
    if (mtd_slc_emulated(mtd))
        return mtd_io_emulated_slc(mtd, to, false, ops);
    return mtd_write_oob_std(mtd, to, ops);
}

int mtd_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    mtd_oob_ops ops = {};
    ops.len = len;
    ops.datbuf = buf;
    int ret = mtd_read_oob(mtd, from, &ops);
    *retlen = ops.retlen;
    return ret;
}

int mtd_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    mtd_oob_ops ops = {};
    ops.len = len;
    ops.datbuf = const_cast<u8*>(buf);
    int ret = mtd_write_oob(mtd, to, &ops);
    *retlen = ops.retlen;
    return ret;
}

int mtd_writev(mtd_device* mtd, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen)
{
    mtd_device* master = mtd_get_master(mtd);
    *retlen = 0;
    if (!(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    if (master->_writev)
        return master->_writev(master, vecs, count, loff_t(mtd_get_master_ofs(mtd, u64(to))), retlen);
    size_t totlen = 0;
    int ret = 0;
    for (unsigned long i = 0; i < count; i++) {
        if (!vecs[i].iov_len)
            continue;
        size_t thislen;
        ret = mtd_write(mtd, to, vecs[i].iov_len, &thislen, static_cast<const u8*>(vecs[i].iov_base));
        totlen += thislen;
        if (ret || thislen != vecs[i].iov_len)
            break;
        to += loff_t(vecs[i].iov_len);
    }
    *retlen = totlen;
    return ret;
}

int mtd_panic_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    mtd_device* master = mtd_get_master(mtd);
    *retlen = 0;
    if (!master->_panic_write)
        return -EOPNOTSUPP;
    if (mtd_range_bad(mtd, to, len))
        return -EINVAL;
    if (!(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    if (!len)
        return 0;
    master->oops_panic_write = true;
    return master->_panic_write(master, loff_t(mtd_get_master_ofs(mtd, u64(to))), len, retlen, buf);
}

int mtd_erase(mtd_device* mtd, erase_info* instr)
{
    mtd_device* master = mtd_get_master(mtd);
    u64 mst_ofs = mtd_get_master_ofs(mtd, 0);
    instr->fail_addr = MTD_FAIL_ADDR_UNKNOWN;
    erase_info adjinstr = *instr;
    if (!mtd->erasesize || !master->_erase)
        return -ENOTSUPP;
    if (instr->addr >= mtd->size || instr->len > mtd->size - instr->addr)
        return -EINVAL;
    if (!(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    if (!instr->len)
        return 0;
    if (mtd_slc_emulated(mtd)) {
        adjinstr.addr = mtd_div_by_eb(instr->addr, mtd) * master->erasesize;
        adjinstr.len = mtd_div_by_eb(instr->addr + instr->len, mtd) * master->erasesize - adjinstr.addr;
    }
    adjinstr.addr += mst_ofs;
    int ret = master->_erase(master, &adjinstr);
    if (adjinstr.fail_addr != MTD_FAIL_ADDR_UNKNOWN) {
        instr->fail_addr = adjinstr.fail_addr - mst_ofs;
        if (mtd_slc_emulated(mtd)) {
            instr->fail_addr = mtd_div_by_eb(instr->fail_addr, master);
            instr->fail_addr *= mtd->erasesize;
        }
    }
    return ret;
}

int mtd_point(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys)
{
    mtd_device* master = mtd_get_master(mtd);
    *retlen = 0;
    *virt = nullptr;
    if (phys)
        *phys = 0;
    if (!master->_point)
        return -EOPNOTSUPP;
    if (mtd_range_bad(mtd, from, len))
        return -EINVAL;
    if (!len)
        return 0;
    return master->_point(master, loff_t(mtd_get_master_ofs(mtd, u64(from))), len, retlen, virt, phys);
}

int mtd_unpoint(mtd_device* mtd, loff_t from, size_t len)
{
    mtd_device* master = mtd_get_master(mtd);
    if (!master->_unpoint)
        return -EOPNOTSUPP;
    if (mtd_range_bad(mtd, from, len))
        return -EINVAL;
    if (!len)
        return 0;
    return master->_unpoint(master, loff_t(mtd_get_master_ofs(mtd, u64(from))), len);
}

unsigned long mtd_get_unmapped_area(mtd_device* mtd, unsigned long len, unsigned long offset, unsigned long flags)
{
    size_t retlen;
    void* virt;
    int ret = mtd_point(mtd, loff_t(offset), len, &retlen, &virt, nullptr);
    if (ret)
        return static_cast<unsigned long>(long(ret));
    if (retlen != len) {
        (void)mtd_unpoint(mtd, loff_t(offset), retlen);
        return static_cast<unsigned long>(long(-ENOSYS));
    }
    return reinterpret_cast<unsigned long>(virt);
}

namespace {

using lock_hook = int (*)(mtd_device*, loff_t, u64);

int mtd_lock_op(mtd_device* mtd, loff_t ofs, u64 len, lock_hook hook)
{
    mtd_device* master = mtd_get_master(mtd);
    if (!hook)
        return -EOPNOTSUPP;
    if (mtd_range_bad(mtd, ofs, len))
        return -EINVAL;
    if (!len)
        return 0;
    if (mtd_slc_emulated(mtd)) {
        ofs = mtd_slc_block_ofs(mtd, ofs);
        len = mtd_div_by_eb(len, mtd) * master->erasesize;
    }
    return hook(master, loff_t(mtd_get_master_ofs(mtd, u64(ofs))), len);
}

}  // namespace

int mtd_lock(mtd_device* mtd, loff_t ofs, u64 len) { return mtd_lock_op(mtd, ofs, len, mtd_get_master(mtd)->_lock); }

int mtd_unlock(mtd_device* mtd, loff_t ofs, u64 len)
{
    return mtd_lock_op(mtd, ofs, len, mtd_get_master(mtd)->_unlock);
}

int mtd_is_locked(mtd_device* mtd, loff_t ofs, u64 len)
{
    return mtd_lock_op(mtd, ofs, len, mtd_get_master(mtd)->_is_locked);
}

namespace {

int mtd_block_query(mtd_device* mtd, loff_t ofs, int (*hook)(mtd_device*, loff_t))
{
    mtd_device* master = mtd_get_master(mtd);
    if (ofs < 0 || u64(ofs) >= mtd->size)
        return -EINVAL;
    if (!hook)
        return 0;
    if (mtd_slc_emulated(mtd))
        ofs = mtd_slc_block_ofs(mtd, ofs);
    return hook(master, loff_t(mtd_get_master_ofs(mtd, u64(ofs))));
}

}  // namespace

int mtd_block_isreserved(mtd_device* mtd, loff_t ofs)
{
    return mtd_block_query(mtd, ofs, mtd_get_master(mtd)->_block_isreserved);
}

int mtd_block_isbad(mtd_device* mtd, loff_t ofs)
{
    return mtd_block_query(mtd, ofs, mtd_get_master(mtd)->_block_isbad);
}

int mtd_block_markbad(mtd_device* mtd, loff_t ofs)
{
    mtd_device* master = mtd_get_master(mtd);
    if (!master->_block_markbad)
        return -EOPNOTSUPP;
    if (ofs < 0 || u64(ofs) >= mtd->size)
        return -EINVAL;
    if (!(mtd->flags & MTD_WRITEABLE))
        return -EROFS;
    if (mtd_slc_emulated(mtd))
        ofs = mtd_slc_block_ofs(mtd, ofs);
    int ret = master->_block_markbad(master, loff_t(mtd_get_master_ofs(mtd, u64(ofs))));
    if (ret)
        return ret;
    // The master's driver counts its own bad blocks.
    for (; mtd->parent; mtd = mtd->parent)
        mtd->ecc_stats.badblocks++;
    return 0;
}

bool mtd_check_expert_analysis_mode()
{
    static bool warned;
    if (!mtd_expert_analysis_mode)
        return false;
    WARN(!warned, "Bad block checks have been entirely disabled.\n"
                  "This is only reserved for post-mortem forensics and debug purposes.\n"
                  "Never enable this mode if you do not know what you are doing!\n");
    warned = true;
    return true;
}

int mtd_get_fact_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf)
{
    mtd_device* master = mtd_get_master(mtd);
    if (!master->_get_fact_prot_info)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return master->_get_fact_prot_info(master, len, retlen, buf);
}

int mtd_get_user_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf)
{
    mtd_device* master = mtd_get_master(mtd);
    if (!master->_get_user_prot_info)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return master->_get_user_prot_info(master, len, retlen, buf);
}

int mtd_read_fact_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    mtd_device* master = mtd_get_master(mtd);
    *retlen = 0;
    if (!master->_read_fact_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return master->_read_fact_prot_reg(master, from, len, retlen, buf);
}

int mtd_read_user_prot_reg(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    mtd_device* master = mtd_get_master(mtd);
    *retlen = 0;
    if (!master->_read_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return master->_read_user_prot_reg(master, from, len, retlen, buf);
}

int mtd_write_user_prot_reg(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    mtd_device* master = mtd_get_master(mtd);
    *retlen = 0;
    if (!master->_write_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    int ret = master->_write_user_prot_reg(master, to, len, retlen, buf);
    if (ret)
        return ret;
    // Nothing written although the hook succeeded: the OTP area is full.
    return *retlen ? 0 : -ENOSPC;
}

int mtd_lock_user_prot_reg(mtd_device* mtd, loff_t from, size_t len)
{
    mtd_device* master = mtd_get_master(mtd);
    if (!master->_lock_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return master->_lock_user_prot_reg(master, from, len);
}

int mtd_erase_user_prot_reg(mtd_device* mtd, loff_t from, size_t len)
{
    mtd_device* master = mtd_get_master(mtd);
    if (!master->_erase_user_prot_reg)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    return master->_erase_user_prot_reg(master, from, len);
}

int mtd_pairing_groups(mtd_device* mtd)
{
    mtd_device* master = mtd_get_master(mtd);
    if (!master->pairing || !master->pairing->ngroups)
        return 1;
    return master->pairing->ngroups;
}

namespace {

int mtd_pairs_per_block(mtd_device* mtd)
{
    mtd_device* master = mtd_get_master(mtd);
    return int(master->erasesize / master->writesize / u32(mtd_pairing_groups(mtd)));
}

}  // namespace

int mtd_wunit_to_pairing_info(mtd_device* mtd, int wunit, mtd_pairing_info* info)
{
    mtd_device* master = mtd_get_master(mtd);
    if (wunit < 0 || wunit >= mtd_pairs_per_block(mtd))
        return -EINVAL;
    if (master->pairing && master->pairing->get_info)
        return master->pairing->get_info(master, wunit, info);
    info->group = 0;
    info->pair = wunit;
    return 0;
}

int mtd_pairing_info_to_wunit(mtd_device* mtd, const mtd_pairing_info* info)
{
    mtd_device* master = mtd_get_master(mtd);
    int ngroups = mtd_pairing_groups(master);
    int npairs = mtd_pairs_per_block(mtd);
    if (!info || info->pair < 0 || info->pair >= npairs || info->group < 0 || info->group >= ngroups)
        return -EINVAL;
    if (master->pairing && master->pairing->get_wunit)
        return master->pairing->get_wunit(master, info);
    return info->pair;
}

void* mtd_kmalloc_up_to(const mtd_device* mtd, size_t* size)
{
    constexpr size_t MAX_ALLOC = 0x800000;
    // A large buffer is a wish, not a need: ask quietly and settle for less.
    const gfp_t flags = __GFP_NOWARN | __GFP_DIRECT_RECLAIM | __GFP_NORETRY;
    size_t min_alloc = max(size_t(mtd->writesize), size_t(4096));
    *size = min(*size, MAX_ALLOC);
    while (*size > min_alloc) {
        void* kbuf = kmalloc(*size, flags);
        if (kbuf)
            return kbuf;
        *size >>= 1;
        *size = (*size + mtd->writesize - 1) & ~size_t(mtd->writesize - 1);
    }
    return kmalloc(*size, GFP_KERNEL);
}

void mtd_sync(mtd_device* mtd)
{
    mtd_device* master = mtd_get_master(mtd);
    if (master->_sync)
        master->_sync(master);
}

int mtd_suspend(mtd_device* mtd)
{
    mtd_device* master = mtd_get_master(mtd);
    if (master->master.suspended)
        return 0;
    int ret = master->_suspend ? master->_suspend(master) : 0;
    if (ret)
        return ret;
    master->master.suspended = 1;
    return 0;
}

void mtd_resume(mtd_device* mtd)
{
    mtd_device* master = mtd_get_master(mtd);
    if (!master->master.suspended)
        return;
    if (master->_resume)
        master->_resume(master);
    master->master.suspended = 0;
}

}  // namespace orvek
