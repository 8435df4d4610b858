// Block protection through the status register's block-protect bits: one
// protected range that grows from the top (or, with a TB bit set, from the
// bottom) of the chip in powers of two of a minimum length. Lock and unlock
// only ever add or remove protection as asked; a range no protect value
// covers exactly is refused with the chip left unchanged.
#include "core.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

// Translates between byte ranges and the block-protect bits of the status register, and uses that
// to serve the MTD lock, unlock and query hooks. The hooks share one wrapper that takes the chip,
// calls the installed operation and releases it. Lock and unlock read the status, return early if
// the range is already as asked, work out the single range that would remain protected, encode it
// and write the register back with a check. Decoding and encoding must agree on the minimum length
// and on where the top bit of the protect value sits.
u8 spi_nor_get_sr_bp_mask(const spi_nor* nor)
{
    if (nor->flags & SNOR_F_HAS_SR_BP3_BIT6)
        return SR_BP0 | SR_BP1 | SR_BP2 | SR_BP3_BIT6;
    if (nor->flags & SNOR_F_HAS_4BIT_BP)
        return SR_BP0 | SR_BP1 | SR_BP2 | SR_BP3;
    return SR_BP0 | SR_BP1 | SR_BP2;
}

// Zero means the chip has no such bit, so clearing or setting the mask then changes nothing.
u8 spi_nor_get_sr_tb_mask(const spi_nor* nor)
{
    if (nor->flags & SNOR_F_HAS_SR_TB_BIT6)
        return SR_TB_BIT6;
    if (nor->flags & SNOR_F_HAS_SR_TB)
        return SR_TB_BIT5;
    return 0;
}

// The argument must not be zero, as __builtin_clzll is undefined there.
unsigned ilog2_u64(u64 v) { return 63 - unsigned(__builtin_clzll(v)); }

void spi_nor_get_locked_range_sr(const spi_nor* nor, u8 sr, loff_t* ofs, u64* len)
{
    u8 mask = spi_nor_get_sr_bp_mask(nor);
    u8 tb_mask = spi_nor_get_sr_tb_mask(nor);
    u8 bp = sr & mask;
    // Bit 6 is moved next to the other protect bits, so that the shift below yields a contiguous
    // number from 0 to 15.
    if (nor->flags & SNOR_F_HAS_SR_BP3_BIT6) {
        if (bp & SR_BP3_BIT6)
            bp = u8((bp & ~SR_BP3_BIT6) | SR_BP3);
    }
    bp >>= 2;
    u64 size = nor->params->size;
    if (!bp) {
        *ofs = 0;
        *len = 0;
        return;
    }
    // Each step of the value doubles the length: with a 128 KiB minimum, 1 protects 128 KiB and 4
    // protects 1 MiB. Values whose length exceeds the chip, or whose shift loses bits, mean the
    // whole chip.
    u64 min_prot = spi_nor_get_min_prot_length_sr(nor);
    *len = (bp - 1) >= 64 || (min_prot << (bp - 1)) > size || (min_prot << (bp - 1)) >> (bp - 1) != min_prot
               ? size
               : min_prot << (bp - 1);
    if ((nor->flags & SNOR_F_HAS_SR_TB) && (sr & tb_mask))
        *ofs = 0;
    else
        *ofs = loff_t(size - *len);
}

// Whether [ofs, ofs + len) is inside (locked = true) or wholly outside
// (locked = false) the range the status value protects.
bool spi_nor_check_lock_status_sr(const spi_nor* nor, loff_t ofs, u64 len, u8 sr, bool locked)
{
    // An empty range counts as both locked and unlocked. Lock and unlock rely on this when the
    // request touches an end of the chip and nothing lies beyond it.
    if (!len)
        return true;
    loff_t lock_ofs;
    u64 lock_len;
    spi_nor_get_locked_range_sr(nor, sr, &lock_ofs, &lock_len);
    u64 lock_end = u64(lock_ofs) + lock_len;
    if (locked)
        return u64(ofs) + len <= lock_end && ofs >= lock_ofs;
    return u64(ofs) >= lock_end || u64(ofs) + len <= u64(lock_ofs);
}

bool spi_nor_is_locked_sr(const spi_nor* nor, loff_t ofs, u64 len, u8 sr)
{
    return spi_nor_check_lock_status_sr(nor, ofs, len, sr, true);
}

bool spi_nor_is_unlocked_sr(const spi_nor* nor, loff_t ofs, u64 len, u8 sr)
{
    return spi_nor_check_lock_status_sr(nor, ofs, len, sr, false);
}

// The status bits for protecting lock_len bytes, or -EINVAL.
int spi_nor_sr_bp_value(const spi_nor* nor, u64 lock_len, u8* value)
{
    u8 mask = spi_nor_get_sr_bp_mask(nor);
    // The whole chip is encoded with all protect bits set, which also covers sizes that are not a
    // power-of-two multiple of the minimum.
    if (lock_len == nor->params->size) {
        *value = mask;
        return 0;
    }
    u64 min_prot = spi_nor_get_min_prot_length_sr(nor);
    // Inverse of the decoding; lock_len must not be zero. With a 128 KiB minimum, 1 MiB gives 20 -
    // 17 + 1 = 4, and 128 KiB << 3 is 1 MiB again. 768 KiB gives 3, which stands for 512 KiB, and
    // is refused below.
    int pow = int(ilog2_u64(lock_len)) - int(ilog2_u64(min_prot)) + 1;
    if (pow < 1 || pow > 15)
        return -EINVAL;
    // The range must be exactly what the value protects: rounding it would
    // protect less than a lock asks for, or free more than an unlock does.
    if (lock_len != min_prot << (pow - 1))
        return -EINVAL;
    u32 val = u32(pow) << 2;
    if ((nor->flags & SNOR_F_HAS_SR_BP3_BIT6) && (val & SR_BP3))
        val = (val & ~u32(SR_BP3)) | SR_BP3_BIT6;
    // A value needing a fourth bit is refused on a chip with only three.
    if (val & ~u32(mask))
        return -EINVAL;
    *value = u8(val);
    return 0;
}

// Extends the protection to cover the request. On an 8 MiB chip with the top 1 MiB locked, locking
// 1 MiB at 6 MiB finds everything above already locked, so the new range is the top 2 MiB.
int spi_nor_sr_lock(spi_nor* nor, loff_t ofs, u64 len)
{
    u64 size = nor->params->size;
    int ret = spi_nor_read_sr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    u8 status_old = nor->bouncebuf[0];
    if (!len)
        return 0;
    if (spi_nor_is_locked_sr(nor, ofs, len, status_old))
        return 0;
    // The result must be one range touching an end of the chip, so everything between the request
    // and that end has to be locked already. Otherwise the lock would spread to bytes nobody asked
    // for.
    bool can_be_bottom = (nor->flags & SNOR_F_HAS_SR_TB) && spi_nor_is_locked_sr(nor, 0, u64(ofs), status_old);
    bool can_be_top = spi_nor_is_locked_sr(nor, ofs + loff_t(len), size - (u64(ofs) + len), status_old);
    if (!can_be_bottom && !can_be_top)
        return -EINVAL;
    // Top wins when both ends would do, which leaves the TB bit clear.
    bool use_top = can_be_top;
    u64 lock_len = use_top ? size - u64(ofs) : u64(ofs) + len;
    u8 mask = spi_nor_get_sr_bp_mask(nor);
    u8 tb_mask = spi_nor_get_sr_tb_mask(nor);
    u8 val;
    ret = spi_nor_sr_bp_value(nor, lock_len, &val);
    if (ret)
        return ret;
    if (!(val & mask))
        return -EINVAL;
    u8 status_new = u8((status_old & ~mask & ~tb_mask) | val);
    // SRWD lets the WP# pin guard the status register itself, so it is left alone on boards
    // flagged as having no usable pin.
    if (!(nor->flags & SNOR_F_NO_WP))
        status_new |= SR_SRWD;
    if (!use_top)
        status_new |= tb_mask;
    if (status_new == status_old)
        return 0;
    // A smaller protect value would mean a shorter range, which a lock must not produce.
    if ((status_new & mask) < (status_old & mask))
        return -EINVAL;
    return spi_nor_write_sr_and_check(nor, status_new);
}

// Mirror image of the lock: computes what stays protected after the request is freed. With all of
// an 8 MiB chip locked, freeing the first 4 MiB keeps the top 4 MiB.
int spi_nor_sr_unlock(spi_nor* nor, loff_t ofs, u64 len)
{
    u64 size = nor->params->size;
    int ret = spi_nor_read_sr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    u8 status_old = nor->bouncebuf[0];
    if (!len)
        return 0;
    if (spi_nor_is_unlocked_sr(nor, ofs, len, status_old))
        return 0;
    // A top range can remain only if nothing below the request is locked, and a bottom range only
    // if nothing above it is. Freeing a hole in the middle of a protected range therefore fails.
    bool can_be_top = spi_nor_is_unlocked_sr(nor, 0, u64(ofs), status_old);
    bool can_be_bottom = (nor->flags & SNOR_F_HAS_SR_TB) &&
                         spi_nor_is_unlocked_sr(nor, ofs + loff_t(len), size - (u64(ofs) + len), status_old);
    if (!can_be_bottom && !can_be_top)
        return -EINVAL;
    bool use_top = can_be_top;
    u64 lock_len = use_top ? size - (u64(ofs) + len) : u64(ofs);
    u8 mask = spi_nor_get_sr_bp_mask(nor);
    u8 tb_mask = spi_nor_get_sr_tb_mask(nor);
    u8 val = 0;
    // Zero has no logarithm, and a protect value of 0 already means nothing is locked.
    if (lock_len) {
        ret = spi_nor_sr_bp_value(nor, lock_len, &val);
        if (ret)
            return ret;
    }
    u8 status_new = u8((status_old & ~mask & ~tb_mask) | val);
    // Once nothing stays protected, the register's own write protection is dropped too.
    if (!lock_len)
        status_new &= u8(~SR_SRWD);
    if (!use_top)
        status_new |= tb_mask;
    if (status_new == status_old)
        return 0;
    if ((status_new & mask) > (status_old & mask))
        return -EINVAL;
    return spi_nor_write_sr_and_check(nor, status_new);
}

// Returns 1 if the entire range is locked, 0 if any part is not, or a negative error from the
// read.
int spi_nor_sr_is_locked(spi_nor* nor, loff_t ofs, u64 len)
{
    int ret = spi_nor_read_sr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    return spi_nor_is_locked_sr(nor, ofs, len, nor->bouncebuf[0]);
}

constexpr spi_nor_locking_ops spi_nor_sr_locking_ops = {spi_nor_sr_lock, spi_nor_sr_unlock, spi_nor_sr_is_locked};

// Runs one of the locking operations with the chip to itself.
int spi_nor_locking_call(mtd_device* mtd, int (*const spi_nor_locking_ops::*op)(spi_nor*, loff_t, u64), loff_t ofs,
                         u64 len)
{
    spi_nor* nor = mtd_to_spi_nor(mtd);
    int ret = spi_nor_prep_and_lock(nor);
    if (ret)
        return ret;
    // Dispatches through the installed table, so chips with their own locking ops use the same
    // path.
    ret = (nor->params->locking_ops->*op)(nor, ofs, len);
    spi_nor_unlock_and_unprep(nor);
    return ret;
}

int spi_nor_lock(mtd_device* mtd, loff_t ofs, u64 len)
{
    return spi_nor_locking_call(mtd, &spi_nor_locking_ops::lock, ofs, len);
}

int spi_nor_unlock(mtd_device* mtd, loff_t ofs, u64 len)
{
    return spi_nor_locking_call(mtd, &spi_nor_locking_ops::unlock, ofs, len);
}

int spi_nor_is_locked(mtd_device* mtd, loff_t ofs, u64 len)
{
    return spi_nor_locking_call(mtd, &spi_nor_locking_ops::is_locked, ofs, len);
}

}  // namespace

// The smallest lockable length. Of the 2^n protect values, 0 means none and all ones means the
// whole chip, leaving 2^n - 2 steps of doubling. With three bits and 128 sectors of 64 KiB, 7
// doublings are needed but only 6 exist, so the minimum becomes 128 KiB.
u64 spi_nor_get_min_prot_length_sr(const spi_nor* nor)
{
    unsigned bp_bits = unsigned(__builtin_popcount(spi_nor_get_sr_bp_mask(nor)));
    unsigned bp_slots = (1u << bp_bits) - 2;
    // Keeps __builtin_clz away from zero, where it is undefined.
    unsigned n_sectors = nor->info->n_sectors ? nor->info->n_sectors : 1;
    unsigned needed = 31 - unsigned(__builtin_clz(n_sectors));
    u64 min_prot = nor->info->sector_size;
    if (needed > bp_slots)
        min_prot <<= needed - bp_slots;
    // Never zero, since the encoder takes its logarithm.
    return min_prot ? min_prot : 1;
}

void spi_nor_init_default_locking_ops(spi_nor* nor) { nor->params->locking_ops = &spi_nor_sr_locking_ops; }

void spi_nor_set_mtd_locking_ops(spi_nor* nor)
{
    // Without locking ops the MTD hooks stay as they were, so the wrapper has a table to call
    // whenever they are installed here.
    if (!nor->params->locking_ops)
        return;
    nor->mtd._lock = spi_nor_lock;
    nor->mtd._unlock = spi_nor_unlock;
    nor->mtd._is_locked = spi_nor_is_locked;
}

void spi_nor_try_unlock_all(spi_nor* nor)
{
    if (!(nor->flags & SNOR_F_HAS_LOCK))
        return;
    if (spi_nor_prep_and_lock(nor))
        return;
    // Calls the operation directly because the chip is already held here, and the MTD hook would
    // take it again. The result is dropped, so a failed unlock does not reach the caller.
    nor->params->locking_ops->unlock(nor, 0, nor->params->size);
    spi_nor_unlock_and_unprep(nor);
}

}  // namespace orvek
