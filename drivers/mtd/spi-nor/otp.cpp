// User one-time-programmable regions: the MTD OTP hooks over a contiguous
// area made of the chip's regions, and the security-register commands
// (read 0x48, program 0x42, erase 0x44, lock bits LB1-LB3 in status
// register 2) that serve them. A region's lock is permanent on the chip.
#include "core.h"

#include <orvek/bug.h>
#include <orvek/errno.h>

namespace orvek {

namespace {

const spi_nor_otp_organization* otp_org(const spi_nor* nor) { return nor->params->otp.org; }
const spi_nor_otp_ops* otp_ops(const spi_nor* nor) { return nor->params->otp.ops; }
// Widened to 64 bits before multiplying, so that the product cannot overflow 32 bits.
u64 otp_size(const spi_nor* nor) { return u64(otp_org(nor)->n_regions) * otp_org(nor)->len; }
unsigned otp_region(const spi_nor* nor, u64 ofs) { return unsigned(ofs / otp_org(nor)->len); }
// Callers see the regions packed back to back, while on the chip they lie `offset` apart. With len
// 256, offset 0x1000 and base 0x1000, user offset 300 is region 1, byte 44, at chip address 0x2000
// + 44.
u64 otp_region_start(const spi_nor* nor, unsigned region)
{
    return otp_org(nor)->base + u64(region) * otp_org(nor)->offset;
}

int spi_nor_mtd_otp_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf)
{
    spi_nor* nor = mtd_to_spi_nor(mtd);
    unsigned n = otp_org(nor)->n_regions;
    // The buffer must hold an entry for each region; a partial list is never returned.
    if (len < n * sizeof(otp_region_info))
        return -ENOSPC;
    int ret = spi_nor_prep_and_lock(nor);
    if (ret)
        return ret;
    for (unsigned i = 0; i < n; i++) {
        buf[i].start = i * otp_org(nor)->len;
        buf[i].length = otp_org(nor)->len;
        // is_locked has three outcomes: negative for an error, zero for unlocked, positive for
        // locked. ret is reset to 0 afterwards so that a locked last region is not taken for a
        // failure.
        ret = otp_ops(nor)->is_locked(nor, i);
        if (ret < 0)
            break;
        buf[i].locked = ret != 0;
        ret = 0;
    }
    if (!ret)
        *retlen = n * sizeof(otp_region_info);
    spi_nor_unlock_and_unprep(nor);
    return ret;
}

// Returns 0 if no region in the range is locked, otherwise the first nonzero answer, which may be
// an error or a positive "locked". len must not be zero, since the last region is found from ofs +
// len - 1; callers return early for an empty range.
int spi_nor_mtd_otp_range_is_locked(spi_nor* nor, loff_t ofs, size_t len)
{
    for (unsigned r = otp_region(nor, u64(ofs)); r <= otp_region(nor, u64(ofs) + len - 1); r++) {
        int locked = otp_ops(nor)->is_locked(nor, r);
        if (locked)
            return locked;
    }
    return 0;
}

// Shared body of read and write. The const on buf is cast away for the read direction only, where
// the wrapper was given a writable buffer.
int spi_nor_mtd_otp_read_write(mtd_device* mtd, loff_t ofs, size_t total_len, size_t* retlen, const u8* buf,
                               bool is_write)
{
    spi_nor* nor = mtd_to_spi_nor(mtd);
    u64 size = otp_size(nor);
    // Starting at or past the end moves no bytes and is not an error, and a range that runs over
    // the end is shortened to fit.
    if (ofs < 0 || u64(ofs) >= size)
        return 0;
    if (total_len > size - u64(ofs))
        total_len = size_t(size - u64(ofs));
    if (!total_len)
        return 0;
    int ret = spi_nor_prep_and_lock(nor);
    if (ret)
        return ret;
    // The whole range is checked before the first byte is programmed, so a write that touches a
    // locked region fails with -EROFS and changes nothing.
    if (is_write) {
        ret = spi_nor_mtd_otp_range_is_locked(nor, ofs, total_len);
        if (ret < 0)
            goto out;
        if (ret) {
            ret = -EROFS;
            goto out;
        }
    }
    while (total_len) {
        unsigned region = otp_region(nor, u64(ofs));
        u32 rofs = u32(u64(ofs) % otp_org(nor)->len);
        // A transfer stops at the end of its region because the next one is not adjacent on the
        // chip. With len 256, 100 bytes from offset 200 go as 56 bytes in region 0 and 44 in
        // region 1.
        size_t len = otp_org(nor)->len - rofs;
        if (len > total_len)
            len = total_len;
        loff_t rstart = loff_t(otp_region_start(nor, region) + rofs);
        int n = is_write ? otp_ops(nor)->write(nor, rstart, len, buf)
                         : otp_ops(nor)->read(nor, rstart, len, const_cast<u8*>(buf));
        // Zero progress becomes an error, since the loop would otherwise never end. Bytes moved
        // earlier stay counted in retlen.
        if (n == 0)
            n = -EIO;
        if (n < 0) {
            ret = n;
            goto out;
        }
        *retlen += size_t(n);
        ofs += n;
        buf += n;
        total_len -= size_t(n);
        ret = 0;
    }
out:
    spi_nor_unlock_and_unprep(nor);
    return ret;
}

int spi_nor_mtd_otp_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    return spi_nor_mtd_otp_read_write(mtd, from, len, retlen, buf, false);
}

int spi_nor_mtd_otp_write(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf)
{
    return spi_nor_mtd_otp_read_write(mtd, to, len, retlen, buf, true);
}

// Erase and lock act on whole regions, so both start and length must be multiples of the region
// length and the range must lie inside the area.
bool spi_nor_otp_range_bad(spi_nor* nor, loff_t from, size_t len)
{
    u32 rlen = otp_org(nor)->len;
    return from < 0 || u64(from) + len > otp_size(nor) || u64(from) % rlen || len % rlen;
}

int spi_nor_mtd_otp_erase(mtd_device* mtd, loff_t from, size_t len)
{
    spi_nor* nor = mtd_to_spi_nor(mtd);
    // Erase is the one optional hook here; it is tested before anything else, so even an empty
    // request reports -EOPNOTSUPP.
    if (!otp_ops(nor)->erase)
        return -EOPNOTSUPP;
    if (!len)
        return 0;
    if (spi_nor_otp_range_bad(nor, from, len))
        return -EINVAL;
    int ret = spi_nor_prep_and_lock(nor);
    if (ret)
        return ret;
    ret = spi_nor_mtd_otp_range_is_locked(nor, from, len);
    if (ret > 0)
        ret = -EROFS;
    // The loop is skipped if the lock check failed or found a locked region. Otherwise it erases
    // region by region and stops at the first error, leaving earlier regions erased.
    for (; !ret && len; len -= otp_org(nor)->len, from += otp_org(nor)->len)
        ret = otp_ops(nor)->erase(nor, loff_t(otp_region_start(nor, otp_region(nor, u64(from)))));
    spi_nor_unlock_and_unprep(nor);
    return ret;
}

int spi_nor_mtd_otp_lock(mtd_device* mtd, loff_t from, size_t len)
{
    spi_nor* nor = mtd_to_spi_nor(mtd);
    if (spi_nor_otp_range_bad(nor, from, len))
        return -EINVAL;
    int ret = spi_nor_prep_and_lock(nor);
    if (ret)
        return ret;
    // Locks region by region and stops at the first error. Regions locked before that stay locked,
    // as a lock cannot be undone.
    for (; !ret && len; len -= otp_org(nor)->len, from += otp_org(nor)->len)
        ret = otp_ops(nor)->lock(nor, otp_region(nor, u64(from)));
    spi_nor_unlock_and_unprep(nor);
    return ret;
}

}  // namespace

// Borrows the normal read path by swapping the chip's read settings, so the caller must hold the
// chip exclusively; a concurrent read would go out with the security register opcode.
int spi_nor_otp_read_secr(spi_nor* nor, loff_t addr, size_t len, u8* buf)
{
    u8 read_opcode = nor->read_opcode, read_dummy = nor->read_dummy, addr_nbytes = nor->addr_nbytes;
    u32 read_proto = nor->read_proto;
    spi_mem_dirmap_desc* rdesc = nor->dirmap.rdesc;
    nor->read_opcode = SPINOR_OP_RSECR;
    nor->read_dummy = 8;
    nor->read_proto = SNOR_PROTO_1_1_1;
    // A direct mapping is set up for the normal read operation, so it is put aside to make the
    // transfer use the settings above.
    nor->dirmap.rdesc = nullptr;
    ssize_t ret = spi_nor_read_data(nor, addr, len, buf);
    nor->read_opcode = read_opcode;
    nor->read_dummy = read_dummy;
    nor->read_proto = read_proto;
    nor->addr_nbytes = addr_nbytes;
    // The settings are restored whether or not the read worked, because ordinary reads depend on
    // them.
    nor->dirmap.rdesc = rdesc;
    return int(ret);
}

// Same swap as for reading, on the program side, and also to be called with the chip held. Returns
// the number of bytes written, or a negative error.
int spi_nor_otp_write_secr(spi_nor* nor, loff_t addr, size_t len, const u8* buf)
{
    u8 program_opcode = nor->program_opcode;
    u32 write_proto = nor->write_proto;
    spi_mem_dirmap_desc* wdesc = nor->dirmap.wdesc;
    nor->program_opcode = SPINOR_OP_PSECR;
    nor->write_proto = SNOR_PROTO_1_1_1;
    nor->dirmap.wdesc = nullptr;
    ssize_t ret = spi_nor_write_enable(nor);
    if (!ret) {
        ret = spi_nor_write_data(nor, addr, len, buf);
        if (ret >= 0) {
            // The byte count is reported only once the chip has finished programming; a failed
            // wait replaces it with the error.
            int wait = spi_nor_wait_till_ready(nor);
            if (wait)
                ret = wait;
        }
    }
    nor->program_opcode = program_opcode;
    nor->write_proto = write_proto;
    nor->dirmap.wdesc = wdesc;
    return int(ret);
}

int spi_nor_otp_erase_secr(spi_nor* nor, loff_t addr)
{
    int ret = spi_nor_write_enable(nor);
    if (ret)
        return ret;
    u8 erase_opcode = nor->erase_opcode;
    // The opcode is swapped just around the sector erase and put back before the result is looked
    // at, so an error cannot leave it behind.
    nor->erase_opcode = SPINOR_OP_ESECR;
    ret = spi_nor_erase_sector(nor, u32(addr));
    nor->erase_opcode = erase_opcode;
    if (ret)
        return ret;
    return spi_nor_wait_till_ready(nor);
}

int spi_nor_otp_lock_sr2(spi_nor* nor, unsigned region)
{
    // Status register 2 has three lock bits, so only regions 0 to 2 exist here. Region 2 tests
    // SR2_LB1 << 2, which is LB3.
    if (region > 2)
        return -EINVAL;
    u8 bit = u8(SR2_LB1 << region);
    int ret = spi_nor_read_cr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    // An already locked region succeeds without another register write. Otherwise the other bits
    // are written back as read, so only the one lock bit changes.
    if (nor->bouncebuf[0] & bit)
        return 0;
    return spi_nor_write_16bit_cr_and_check(nor, u8(nor->bouncebuf[0] | bit));
}

int spi_nor_otp_is_locked_sr2(spi_nor* nor, unsigned region)
{
    if (region > 2)
        return -EINVAL;
    int ret = spi_nor_read_cr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    // Returns the masked bit itself, so "locked" is some positive number, not necessarily 1.
    return nor->bouncebuf[0] & u8(SR2_LB1 << region);
}

void spi_nor_set_mtd_otp_ops(spi_nor* nor)
{
    if (!nor->params->otp.ops)
        return;
    u32 len = otp_org(nor)->len;
    // The region length is a divisor throughout this code, so zero must not get through. On a bad
    // length the hooks stay unset and the chip simply offers no OTP access.
    if (WARN_ON(!len || (len & (len - 1))))
        return;
    mtd_device* mtd = &nor->mtd;
    mtd->_get_user_prot_info = spi_nor_mtd_otp_info;
    mtd->_read_user_prot_reg = spi_nor_mtd_otp_read;
    mtd->_write_user_prot_reg = spi_nor_mtd_otp_write;
    mtd->_lock_user_prot_reg = spi_nor_mtd_otp_lock;
    mtd->_erase_user_prot_reg = spi_nor_mtd_otp_erase;
}

}  // namespace orvek
