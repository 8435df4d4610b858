// The MTD character devices of major 90: minor 2N reads and writes device
// N, minor 2N+1 only reads it. Byte-addressed reads and writes in normal,
// OTP and raw modes, and the control requests for geometry, erase, locks,
// bad blocks, OOB data, ECC information and run-time partitions.
//
// Locking: every control request of the nodes under one master runs with
// that master's chrdev_lock held; reads and writes are serialised by the
// drivers. Bounce buffers belong to one call.
#include <orvek/blkdev_abi.h>
#include <orvek/capability.h>
#include <orvek/cdev.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/kernel.h>
#include <orvek/mtd/mtd-abi.h>
#include <orvek/mtd/partitions.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

#include "mtdcore.h"

namespace orvek {

namespace {

// Connects open files to MTD devices. Opening takes a device reference and keeps it with a
// transfer mode in a per-file record, which later calls fetch from `private_data` and closing
// gives back. Reads and writes pass through a kernel buffer piece by piece and choose the flash
// operation by the mode, which control requests switch. The control entry point takes the lock,
// checks for write access and dispatches to helpers that copy the request in, call the MTD core
// and copy the results out. Tests for what a driver supports look at the hooks of the master
// device.
struct mtdchar_file {
    mtd_device* mtd;
    int mode;
};

mtdchar_file* mfile_of(file* f) { return static_cast<mtdchar_file*>(f->private_data); }

// Request records carry user addresses as 64-bit numbers; going through unsigned long narrows them
// to the kernel's pointer size. The result is still a user address, to be used only with the user
// copy functions.
template <typename T>
T __user* uptr(u64 addr)
{
    return reinterpret_cast<T __user*>(static_cast<unsigned long>(addr));
}

int mtdchar_open(inode* ino, file* f)
{
    int minor = int(MINOR(ino->i_rdev));
    // Two minors share one device: minor 5 is device 2 with the low bit set, so opening it for
    // writing is refused before a device is looked up.
    int devnum = minor >> 1;
    if ((f->f_mode & FMODE_WRITE) && (minor & 1))
        return -EACCES;
    // Takes a reference that a successful open hands to mtdchar_close. The failures below all fall
    // through to the put at the end.
    mtd_device* mtd = get_mtd_device(nullptr, devnum);
    if (IS_ERR(mtd))
        return int(PTR_ERR(mtd));
    int ret;
    if (mtd->type == MTD_ABSENT) {
        ret = -ENODEV;
    } else if ((f->f_mode & FMODE_WRITE) && !(mtd->flags & MTD_WRITEABLE)) {
        ret = -EACCES;
    } else {
        auto* mfi = static_cast<mtdchar_file*>(kzalloc(sizeof(mtdchar_file), GFP_KERNEL));
        if (mfi) {
            mfi->mtd = mtd;
            f->private_data = mfi;
            return 0;
        }
        ret = -ENOMEM;
    }
    put_mtd_device(mtd);
    return ret;
}

int mtdchar_close(inode*, file* f)
{
    mtdchar_file* mfi = mfile_of(f);
    mtd_device* mtd = mfi->mtd;
    // Synced while the reference is still held, and only for files that could have written.
    if (f->f_mode & FMODE_WRITE)
        mtd_sync(mtd);
    put_mtd_device(mtd);
    f->private_data = nullptr;
    kfree(mfi);
    return 0;
}

loff_t mtdchar_lseek(file* f, loff_t offset, int orig)
{
    // The device size serves as the end for SEEK_END and as the upper limit for the new position.
    return fixed_size_llseek(f, offset, orig, loff_t(mfile_of(f)->mtd->size));
}

int mtdchar_mmap(file*, vm_area_struct*) { return -ENODEV; }

ssize_t mtdchar_read(file* f, char __user* buf, size_t count, loff_t* ppos)
{
    mtdchar_file* mfi = mfile_of(f);
    mtd_device* mtd = mfi->mtd;
    // Clipped to the device end: on a 1 MiB device, 4096 bytes from 0xFFF00 become 256, and a
    // start at or past the end reads 0 bytes.
    if (u64(*ppos) + count > mtd->size)
        count = u64(*ppos) < mtd->size ? size_t(mtd->size - u64(*ppos)) : 0;
    if (!count)
        return 0;
    size_t size = count;
    // May lower `size` to what it could allocate, so the loop moves the request in pieces of at
    // most `size` bytes through the one buffer.
    auto* kbuf = static_cast<u8*>(mtd_kmalloc_up_to(mtd, &size));
    if (!kbuf)
        return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        size_t len = min(count, size);
        size_t retlen = 0;
        int ret;
        switch (mfi->mode) {
        case MTD_FILE_MODE_OTP_FACTORY: ret = mtd_read_fact_prot_reg(mtd, *ppos, len, &retlen, kbuf); break;
        case MTD_FILE_MODE_OTP_USER: ret = mtd_read_user_prot_reg(mtd, *ppos, len, &retlen, kbuf); break;
        // Raw mode goes through the OOB call because it takes a mode, here one that leaves ECC
        // out. Its byte count comes back in the record, not in `retlen`.
        case MTD_FILE_MODE_RAW: {
            mtd_oob_ops ops = {};
            ops.mode = MTD_OPS_RAW;
            ops.datbuf = kbuf;
            ops.len = len;
            ret = mtd_read_oob(mtd, *ppos, &ops);
            retlen = ops.retlen;
            break;
        }
        default: ret = mtd_read(mtd, *ppos, len, &retlen, kbuf);
        }
        // ECC errors still deliver the data: the caller sees what is stored.
        if (ret && ret != -EUCLEAN && ret != -EBADMSG) {
            kfree(kbuf);
            return ret;
        }
        *ppos += loff_t(retlen);
        if (copy_to_user(buf, kbuf, retlen)) {
            kfree(kbuf);
            return -EFAULT;
        }
        total += ssize_t(retlen);
        count -= retlen;
        buf += retlen;
        // A driver that delivers nothing without an error would repeat this loop forever; ending
        // it returns what was read so far.
        if (retlen == 0)
            count = 0;
    }
    kfree(kbuf);
    return total;
}

ssize_t mtdchar_write(file* f, const char __user* buf, size_t count, loff_t* ppos)
{
    mtdchar_file* mfi = mfile_of(f);
    mtd_device* mtd = mfi->mtd;
    // A write at the end is an error, where a read there returns 0: a 0 from a write would tempt
    // callers to try again.
    if (u64(*ppos) >= mtd->size)
        return -ENOSPC;
    if (u64(*ppos) + count > mtd->size)
        count = size_t(mtd->size - u64(*ppos));
    if (!count)
        return 0;
    size_t size = count;
    auto* kbuf = static_cast<u8*>(mtd_kmalloc_up_to(mtd, &size));
    if (!kbuf)
        return -ENOMEM;
    ssize_t total = 0;
    while (count) {
        // Each piece is copied in before the flash is touched, so a bad user address fails without
        // programming that piece. Earlier pieces stay written.
        size_t len = min(count, size);
        if (copy_from_user(kbuf, buf, len)) {
            kfree(kbuf);
            return -EFAULT;
        }
        size_t retlen = 0;
        int ret;
        switch (mfi->mode) {
        // The factory OTP area has no write path here, so a write in this mode fails on its first
        // piece.
        case MTD_FILE_MODE_OTP_FACTORY: ret = -EROFS; break;
        case MTD_FILE_MODE_OTP_USER: ret = mtd_write_user_prot_reg(mtd, *ppos, len, &retlen, kbuf); break;
        case MTD_FILE_MODE_RAW: {
            mtd_oob_ops ops = {};
            ops.mode = MTD_OPS_RAW;
            ops.datbuf = kbuf;
            ops.len = len;
            ret = mtd_write_oob(mtd, *ppos, &ops);
            retlen = ops.retlen;
            break;
        }
        default: ret = mtd_write(mtd, *ppos, len, &retlen, kbuf);
        }
        // The OTP area filled up after some bytes: report what was written.
        if (ret == -ENOSPC && total)
            break;
        if (ret) {
            kfree(kbuf);
            return ret;
        }
        *ppos += loff_t(retlen);
        total += ssize_t(retlen);
        count -= retlen;
        buf += retlen;
    }
    kfree(kbuf);
    return total;
}

// Probes before switching: a zero-length read at -1 moves no data and shows by -EOPNOTSUPP whether
// the device has this OTP area. Other results are accepted. The mode changes only on success, and
// the normal case leaves it alone, so callers set it to normal first.
int otp_select_filemode(mtdchar_file* mfi, int mode)
{
    mtd_device* mtd = mfi->mtd;
    size_t retlen;
    switch (mode) {
    case MTD_FILE_MODE_OTP_FACTORY:
        if (mtd_read_fact_prot_reg(mtd, -1, 0, &retlen, nullptr) == -EOPNOTSUPP)
            return -EOPNOTSUPP;
        mfi->mode = MTD_FILE_MODE_OTP_FACTORY;
        return 0;
    case MTD_FILE_MODE_OTP_USER:
        if (mtd_read_user_prot_reg(mtd, -1, 0, &retlen, nullptr) == -EOPNOTSUPP)
            return -EOPNOTSUPP;
        mfi->mode = MTD_FILE_MODE_OTP_USER;
        return 0;
    case MTD_FILE_MODE_NORMAL: return 0;
    default: return -EINVAL;
    }
}

// Upper limit for one OOB request, and so for the kernel buffer allocated for it.
constexpr u32 MTDCHAR_OOB_MAX = 4096;

// The OOB request shared by the 32- and 64-bit forms.
int mtdchar_oob_setup(mtdchar_file* mfi, u64 start, u32 length, mtd_oob_ops* ops)
{
    mtd_device* mtd = mfi->mtd;
    if (length > MTDCHAR_OOB_MAX)
        return -EINVAL;
    *ops = {};
    ops->ooblen = length;
    // The low bits of the address select a byte within the OOB area, not within the page data.
    // With 2048-byte pages, 0x1810 means OOB byte 0x10 of the page at 0x1800; the callers clear
    // these bits before the transfer. The mask relies on a power-of-two page size.
    ops->ooboffs = u32(start) & (mtd->writesize - 1);
    ops->mode = mfi->mode == MTD_FILE_MODE_RAW ? MTD_OPS_RAW : MTD_OPS_PLACE_OOB;
    // A request that starts inside the OOB area must end within it: with 64 OOB bytes and offset
    // 16, at most 48 are allowed. From offset 0 a longer request passes this test.
    if (ops->ooboffs && ops->ooblen > size_t(mtd->oobsize - ops->ooboffs))
        return -EINVAL;
    return 0;
}

int mtdchar_writeoob(file* f, mtdchar_file* mfi, u64 start, u32 length, void __user* ptr, u32 __user* retp)
{
    mtd_device* mtd = mfi->mtd;
    mtd_device* master = mtd_get_master(mtd);
    mtd_oob_ops ops;
    // Tested before anything is copied, as `length` becomes the size of the kernel copy below.
    if (length > MTDCHAR_OOB_MAX)
        return -EINVAL;
    if (!master->_write_oob)
        return -EOPNOTSUPP;
    int ret = mtdchar_oob_setup(mfi, start, length, &ops);
    if (ret)
        return ret;
    ops.oobbuf = static_cast<u8*>(memdup_user(ptr, length));
    if (IS_ERR(ops.oobbuf))
        return int(PTR_ERR(ops.oobbuf));
    start &= ~u64(mtd->writesize - 1);
    ret = mtd_write_oob(mtd, loff_t(start), &ops);
    u32 written = u32(ops.oobretlen);
    // The count goes out even when the write failed, so the caller can see how far it got. A
    // failed copy replaces the write's own result.
    if (copy_to_user(retp, &written, sizeof written))
        ret = -EFAULT;
    kfree(ops.oobbuf);
    return ret;
}

int mtdchar_readoob(file* f, mtdchar_file* mfi, u64 start, u32 length, void __user* ptr, u32 __user* retp)
{
    mtd_device* mtd = mfi->mtd;
    mtd_oob_ops ops;
    int ret = mtdchar_oob_setup(mfi, start, length, &ops);
    if (ret)
        return ret;
    ops.oobbuf = static_cast<u8*>(kmalloc(length, GFP_KERNEL));
    if (!ops.oobbuf)
        return -ENOMEM;
    start &= ~u64(mtd->writesize - 1);
    ret = mtd_read_oob(mtd, loff_t(start), &ops);
    // The count and the bytes are passed on whatever the read returned. Only `oobretlen` bytes are
    // copied, because the rest of the buffer was never filled.
    u32 got = u32(ops.oobretlen);
    if (copy_to_user(retp, &got, sizeof got))
        ret = -EFAULT;
    else if (ops.oobretlen && copy_to_user(ptr, ops.oobbuf, ops.oobretlen))
        ret = -EFAULT;
    kfree(ops.oobbuf);
    // The OOB bytes are returned even with ECC errors in the page.
    if (ret == -EUCLEAN || ret == -EBADMSG)
        return 0;
    return ret;
}

// The legacy layout record: ECC positions (at most 32) and 8 free regions.
int get_oobinfo(mtd_device* mtd, mtdchar_oobsel* to)
{
    mtd_device* master = mtd_get_master(mtd);
    if (!master->ooblayout)
        return -EOPNOTSUPP;
    *to = {};
    int i = 0;
    // Sections are asked for in turn until -ERANGE says there are no more or all 32 slots are
    // full.
    for (int section = 0; i < 32; section++) {
        mtd_oob_region oobregion;
        int err = mtd_ooblayout_ecc(mtd, section, &oobregion);
        if (err == -ERANGE)
            break;
        if (err)
            return err;
        // A region that would cross the 32 slots refuses the request: with 24 positions stored, a
        // region of 12 would need 36.
        if (u32(i) + oobregion.length > 32)
            return -EINVAL;
        for (u32 j = 0; j < oobregion.length; j++)
            to->eccpos[i++] = oobregion.offset + j;
        to->eccbytes += oobregion.length;
    }
    // Fewer than 8 free regions leave the remaining entries zero from the clearing above; regions
    // after the eighth are not reported.
    for (int section = 0; section < 8; section++) {
        mtd_oob_region oobregion;
        int err = mtd_ooblayout_free(mtd, section, &oobregion);
        if (err == -ERANGE)
            break;
        if (err)
            return err;
        to->oobfree[section][0] = oobregion.offset;
        to->oobfree[section][1] = oobregion.length;
    }
    to->useecc = 2;
    return 0;
}

int get_ecclayout(mtd_device* mtd, mtdchar_ecclayout* to)
{
    mtd_device* master = mtd_get_master(mtd);
    if (!master->ooblayout)
        return -EOPNOTSUPP;
    *to = {};
    int eccpos = 0, err = 0;
    for (int section = 0; eccpos < 64; section++) {
        mtd_oob_region oobregion;
        err = mtd_ooblayout_ecc(mtd, section, &oobregion);
        if (err)
            break;
        // Positions past the 64 the record holds are dropped.
        for (u32 j = 0; j < oobregion.length && eccpos < 64; j++)
            to->eccpos[eccpos++] = oobregion.offset + j;
        to->eccbytes += oobregion.length;
    }
    if (err && err != -ERANGE)
        return 0;
    // Takes up to 8 free regions and adds their lengths up in `oobavail`. Here the first error of
    // whatever kind ends the list.
    for (int section = 0; section < 8; section++) {
        mtd_oob_region oobregion;
        if (mtd_ooblayout_free(mtd, section, &oobregion))
            break;
        to->oobfree[section].offset = oobregion.offset;
        to->oobfree[section].length = oobregion.length;
        to->oobavail += oobregion.length;
    }
    return 0;
}

int mtdchar_erase(mtd_device* mtd, u64 start, u64 length)
{
    auto* erase = static_cast<erase_info*>(kzalloc(sizeof(erase_info), GFP_KERNEL));
    if (!erase)
        return -ENOMEM;
    erase->addr = start;
    erase->len = length;
    int ret = mtd_erase(mtd, erase);
    kfree(erase);
    return ret;
}

int mtdchar_blkpg_ioctl(mtd_device* mtd, const blk_ioc_part_arg* arg)
{
    // mtdchar_needs_write does not list partition requests, so this capability is what guards
    // them, even on a file opened read-only.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    blk_ioc_partition p;
    if (copy_from_user(&p, uptr<blk_ioc_partition>(arg->data), sizeof p))
        return -EFAULT;
    switch (arg->op) {
    case BLK_IOC_PART_ADD:
        // Run-time partitions are made on whole devices only.
        if (mtd_is_partition(mtd))
            return -EINVAL;
        // The name comes from user space and may fill the array without a terminator; the last
        // byte is given up so that it is a proper string.
        p.devname[sizeof p.devname - 1] = '\0';
        return mtd_add_partition(mtd, p.devname, p.start, p.length);
    case BLK_IOC_PART_DEL:
        if (p.pno < 0)
            return -EINVAL;
        return mtd_del_partition(mtd, p.pno);
    default: return -EINVAL;
    }
}

// Per-page OOB bytes of a transfer mode.
u32 mtdchar_oob_per_page(const mtd_device* mtd, u8 mode)
{
    return mode == MTD_OPS_AUTO_OOB ? mtd->oobavail : mtd->oobsize;
}

// A data request of one whole erase block that starts inside a page is cut
// to end on a page boundary, so the next step starts page-aligned.
size_t mtdchar_step_len(const mtd_device* mtd, u64 start, size_t len)
{
    // With 2048-byte pages and 128 KiB blocks, a step of 131072 from 512 would end at 131584, 512
    // past a page boundary. It is cut to 130560 and ends at 131072.
    if (len == mtd->erasesize)
        len -= mtd_mod_by_ws(start + len, mtd);
    return len;
}

// Copies data and OOB bytes in steps of at most one erase block each and advances both user
// pointers by what the driver reports. Steps already written stay written when a later one fails.
int mtdchar_write_ioctl(mtd_device* mtd, mtdchar_write_req __user* argp)
{
    mtd_device* master = mtd_get_master(mtd);
    mtdchar_write_req req;
    if (copy_from_user(&req, argp, sizeof req))
        return -EFAULT;
    if (!master->_write_oob)
        return -EOPNOTSUPP;
    u8 __user* usr_data = uptr<u8>(req.usr_data);
    u8 __user* usr_oob = uptr<u8>(req.usr_oob);
    // A null pointer switches that half of the transfer off, whatever length came with it.
    if (!usr_data)
        req.len = 0;
    if (!usr_oob)
        req.ooblen = 0;
    req.len &= 0xffffffff;
    req.ooblen &= 0xffffffff;
    if (req.start + req.len > mtd->size)
        return -EINVAL;
    size_t datbuf_len = size_t(min(req.len, u64(mtd->erasesize)));
    size_t oobbuf_len = size_t(min(req.ooblen, u64(mtd->erasesize)));
    u8* datbuf = datbuf_len ? static_cast<u8*>(kvmalloc_node(datbuf_len, GFP_KERNEL, NUMA_NO_NODE)) : nullptr;
    u8* oobbuf = oobbuf_len ? static_cast<u8*>(kvmalloc_node(oobbuf_len, GFP_KERNEL, NUMA_NO_NODE)) : nullptr;
    int ret = 0;
    if ((datbuf_len && !datbuf) || (oobbuf_len && !oobbuf)) {
        ret = -ENOMEM;
        goto out;
    }
    // With data present, the data length alone drives the loop, and OOB bytes left over once it is
    // done are not written. They drive it only in a request without data.
    while (req.len > 0 || (!usr_data && req.ooblen > 0)) {
        mtd_oob_ops ops = {};
        ops.mode = req.mode;
        ops.len = size_t(min(req.len, u64(datbuf_len)));
        ops.ooblen = size_t(min(req.ooblen, u64(oobbuf_len)));
        ops.datbuf = datbuf;
        ops.oobbuf = oobbuf;
        ops.len = mtdchar_step_len(mtd, req.start, ops.len);
        if (ops.len && ops.ooblen) {
            // Limits the OOB bytes to the pages this step touches, so that data and OOB advance
            // together. With 2048-byte pages, 2048 bytes from 1024 touch pages 0 and 1; with 64
            // OOB bytes per page that allows 128.
            u64 pages = mtd_div_by_ws(req.start + ops.len - 1, mtd) - mtd_div_by_ws(req.start, mtd) + 1;
            ops.ooblen = size_t(min(u64(ops.ooblen), pages * mtdchar_oob_per_page(mtd, req.mode)));
        }
        if (copy_from_user(datbuf, usr_data, ops.len) || copy_from_user(oobbuf, usr_oob, ops.ooblen)) {
            ret = -EFAULT;
            break;
        }
        ret = mtd_write_oob(mtd, loff_t(req.start), &ops);
        if (ret)
            break;
        req.start += ops.retlen;
        req.len -= ops.retlen;
        usr_data += ops.retlen;
        req.ooblen -= ops.oobretlen;
        usr_oob += ops.oobretlen;
        // A driver that moves nothing would keep this loop going forever.
        if (!ops.retlen && !ops.oobretlen)
            break;
    }
out:
    // Both failed allocations and halves that were switched off arrive here as null, which kvfree
    // accepts.
    kvfree(datbuf);
    kvfree(oobbuf);
    return ret;
}

int mtdchar_read_ioctl(mtd_device* mtd, mtdchar_read_req __user* argp)
{
    mtd_device* master = mtd_get_master(mtd);
    mtdchar_read_req req;
    if (copy_from_user(&req, argp, sizeof req))
        return -EFAULT;
    // Kept because the lengths are counted down below, and the amount moved is worked out from the
    // difference at the end.
    u64 orig_len = req.len, orig_ooblen = req.ooblen;
    if (!master->_read_oob)
        return -EOPNOTSUPP;
    u8 __user* usr_data = uptr<u8>(req.usr_data);
    u8 __user* usr_oob = uptr<u8>(req.usr_oob);
    if (!usr_data)
        req.len = 0;
    if (!usr_oob)
        req.ooblen = 0;
    req.ecc_stats = {};
    req.len &= 0xffffffff;
    req.ooblen &= 0xffffffff;
    // Declared ahead of the first goto, since C++ does not allow a jump past an initialisation,
    // and null so that the early exit can free them.
    size_t datbuf_len = 0, oobbuf_len = 0;
    u8 *datbuf = nullptr, *oobbuf = nullptr;
    int ret = 0;
    if (req.start + req.len > mtd->size) {
        ret = -EINVAL;
        goto out;
    }
    datbuf_len = size_t(min(req.len, u64(mtd->erasesize)));
    oobbuf_len = size_t(min(req.ooblen, u64(mtd->erasesize)));
    datbuf = datbuf_len ? static_cast<u8*>(kvmalloc_node(datbuf_len, GFP_KERNEL, NUMA_NO_NODE)) : nullptr;
    oobbuf = oobbuf_len ? static_cast<u8*>(kvmalloc_node(oobbuf_len, GFP_KERNEL, NUMA_NO_NODE)) : nullptr;
    if ((datbuf_len && !datbuf) || (oobbuf_len && !oobbuf)) {
        ret = -ENOMEM;
        goto out;
    }
    while (req.len > 0 || (!usr_data && req.ooblen > 0)) {
        // Fresh for each step; the results are added to the request's totals.
        mtd_req_stats stats = {};
        mtd_oob_ops ops = {};
        ops.mode = req.mode;
        ops.len = size_t(min(req.len, u64(datbuf_len)));
        ops.ooblen = size_t(min(req.ooblen, u64(oobbuf_len)));
        ops.datbuf = datbuf;
        ops.oobbuf = oobbuf;
        ops.stats = &stats;
        ops.len = mtdchar_step_len(mtd, req.start, ops.len);
        ret = mtd_read_oob(mtd, loff_t(req.start), &ops);
        req.ecc_stats.uncorrectable_errors += stats.uncorrectable_errors;
        req.ecc_stats.corrected_bitflips += stats.corrected_bitflips;
        // The highest count is a maximum over the steps, not a sum: steps with 2 and 3 bitflips
        // give 3 here but 5 in the corrected total.
        req.ecc_stats.max_bitflips = max(req.ecc_stats.max_bitflips, stats.max_bitflips);
        // ECC results do not stop the loop: the data is still copied out and later pages are still
        // read.
        if (ret && ret != -EUCLEAN && ret != -EBADMSG)
            break;
        if (copy_to_user(usr_data, ops.datbuf, ops.retlen) || copy_to_user(usr_oob, ops.oobbuf, ops.oobretlen)) {
            ret = -EFAULT;
            break;
        }
        req.start += ops.retlen;
        req.len -= ops.retlen;
        usr_data += ops.retlen;
        req.ooblen -= ops.oobretlen;
        usr_oob += ops.oobretlen;
        if (!ops.retlen && !ops.oobretlen)
            break;
    }
    // The summary decides: any uncorrectable page outweighs corrected ones.
    if (ret == 0 || ret == -EUCLEAN) {
        if (req.ecc_stats.uncorrectable_errors)
            ret = -EBADMSG;
        else if (req.ecc_stats.corrected_bitflips)
            ret = -EUCLEAN;
    }
out:
    // The lengths go in as wanted and come back as moved: 4096 wanted with 1024 left is reported
    // as 3072. The record is copied out after failures too, so the caller sees partial progress
    // and the ECC totals.
    req.len = orig_len - req.len;
    req.ooblen = orig_ooblen - req.ooblen;
    if (copy_to_user(argp, &req, sizeof req))
        ret = -EFAULT;
    kvfree(datbuf);
    kvfree(oobbuf);
    return ret;
}

// The default lets a request through on a file opened read-only, so a new request that changes the
// device must be added here.
bool mtdchar_needs_write(unsigned cmd)
{
    switch (cmd) {
    case MTDIOC_ERASE:
    case MTDIOC_WRITE_OOB:
    case MTDIOC_LOCK:
    case MTDIOC_UNLOCK:
    case MTDIOC_MARK_BAD:
    case MTDIOC_OTP_LOCK:
    case MTDIOC_ERASE64:
    case MTDIOC_WRITE_OOB64:
    case MTDIOC_WRITE:
    case MTDIOC_OTP_ERASE: return true;
    default: return false;
    }
}

template <typename T>
int copy_record_out(void __user* argp, const T& v)
{
    return copy_to_user(argp, &v, sizeof v) ? -EFAULT : 0;
}

int mtdchar_otp_info(mtdchar_file* mfi, unsigned cmd, void __user* argp)
{
    mtd_device* mtd = mfi->mtd;
    auto* buf = static_cast<otp_region_info*>(kmalloc(MTD_OTP_INFO_BUF, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    size_t retlen = 0;
    int ret;
    // The region list belongs to the OTP area chosen earlier, so a file in normal or raw mode gets
    // -EINVAL.
    switch (mfi->mode) {
    case MTD_FILE_MODE_OTP_FACTORY: ret = mtd_get_fact_prot_info(mtd, MTD_OTP_INFO_BUF, &retlen, buf); break;
    case MTD_FILE_MODE_OTP_USER: ret = mtd_get_user_prot_info(mtd, MTD_OTP_INFO_BUF, &retlen, buf); break;
    default: ret = -EINVAL;
    }
    if (!ret) {
        // Both requests fetch the same list; the count is the returned byte length divided by the
        // record size.
        if (cmd == MTDIOC_OTP_COUNT) {
            int count = int(retlen / sizeof(otp_region_info));
            ret = copy_record_out(argp, count);
        } else if (retlen > MTD_OTP_INFO_BUF || copy_to_user(argp, buf, retlen)) {
            ret = -EFAULT;
        }
    }
    kfree(buf);
    return ret;
}

int mtdchar_ioctl(file* f, unsigned cmd, unsigned long arg)
{
    mtdchar_file* mfi = mfile_of(f);
    mtd_device* mtd = mfi->mtd;
    void __user* argp = reinterpret_cast<void __user*>(arg);
    // Checked once for all requests, before user memory is read, so the cases below need no access
    // test of their own.
    if (mtdchar_needs_write(cmd) && !(f->f_mode & FMODE_WRITE))
        return -EPERM;

    switch (cmd) {
    case MTDIOC_GET_INFO: {
        mtdchar_info info = {};
        info.type = mtd->type;
        info.flags = mtd->flags;
        // Only the low 32 bits of the size fit in this record: a 6 GiB device shows 2 GiB.
        info.size = u32(mtd->size);
        info.erasesize = mtd->erasesize;
        info.writesize = mtd->writesize;
        info.oobsize = mtd->oobsize;
        return copy_record_out(argp, info);
    }
    case MTDIOC_ERASE:
    case MTDIOC_ERASE64: {
        u64 start, length;
        // The two forms differ in their record; both are widened to 64 bits here and share one
        // erase path.
        if (cmd == MTDIOC_ERASE64) {
            mtdchar_range64 r;
            if (copy_from_user(&r, argp, sizeof r))
                return -EFAULT;
            start = r.start;
            length = r.length;
        } else {
            mtdchar_range r;
            if (copy_from_user(&r, argp, sizeof r))
                return -EFAULT;
            start = r.start;
            length = r.length;
        }
        return mtdchar_erase(mtd, start, length);
    }
    case MTDIOC_WRITE_OOB:
    case MTDIOC_READ_OOB: {
        mtdchar_oob_req r;
        if (copy_from_user(&r, argp, sizeof r))
            return -EFAULT;
        void __user* ptr = uptr<void>(r.ptr);
        // The byte count returns in different fields of this record: in `length` for a write, in
        // `start` for a read. The 64-bit form below uses `length` for both.
        if (cmd == MTDIOC_WRITE_OOB)
            return mtdchar_writeoob(f, mfi, r.start, r.length, ptr,
                                    user_field<u32>(argp, offsetof(mtdchar_oob_req, length)));
        return mtdchar_readoob(f, mfi, r.start, r.length, ptr, user_field<u32>(argp, offsetof(mtdchar_oob_req, start)));
    }
    case MTDIOC_WRITE_OOB64:
    case MTDIOC_READ_OOB64: {
        mtdchar_oob_req64 r;
        if (copy_from_user(&r, argp, sizeof r))
            return -EFAULT;
        void __user* ptr = uptr<void>(r.usr_ptr);
        u32 __user* lenp = user_field<u32>(argp, offsetof(mtdchar_oob_req64, length));
        if (cmd == MTDIOC_WRITE_OOB64)
            return mtdchar_writeoob(f, mfi, r.start, r.length, ptr, lenp);
        return mtdchar_readoob(f, mfi, r.start, r.length, ptr, lenp);
    }
    case MTDIOC_LOCK:
    case MTDIOC_UNLOCK:
    case MTDIOC_IS_LOCKED: {
        mtdchar_range r;
        if (copy_from_user(&r, argp, sizeof r))
            return -EFAULT;
        if (cmd == MTDIOC_LOCK)
            return mtd_lock(mtd, r.start, r.length);
        if (cmd == MTDIOC_UNLOCK)
            return mtd_unlock(mtd, r.start, r.length);
        return mtd_is_locked(mtd, r.start, r.length);
    }
    case MTDIOC_REGION_COUNT: return copy_record_out(argp, s32(mtd->numeraseregions));
    case MTDIOC_REGION_INFO: {
        mtdchar_region_req r;
        // Only the index is input; the other fields are filled from the region table.
        if (copy_from_user(&r.regionindex, user_field<u32>(argp, offsetof(mtdchar_region_req, regionindex)),
                           sizeof r.regionindex))
            return -EFAULT;
        // The unsigned comparison keeps the index within the table, and with no regions it refuses
        // every index.
        if (r.regionindex >= unsigned(mtd->numeraseregions))
            return -EINVAL;
        const mtd_erase_region_info& region = mtd->eraseregions[r.regionindex];
        r.offset = u32(region.offset);
        r.erasesize = region.erasesize;
        r.numblocks = region.numblocks;
        return copy_record_out(argp, r);
    }
    case MTDIOC_OOB_SEL: {
        mtdchar_oobsel oi;
        int ret = get_oobinfo(mtd, &oi);
        if (ret)
            return ret;
        return copy_record_out(argp, oi);
    }
    case MTDIOC_IS_BAD:
    case MTDIOC_MARK_BAD: {
        u64 offs;
        if (copy_from_user(&offs, argp, sizeof offs))
            return -EFAULT;
        return cmd == MTDIOC_IS_BAD ? mtd_block_isbad(mtd, loff_t(offs)) : mtd_block_markbad(mtd, loff_t(offs));
    }
    case MTDIOC_OTP_SELECT: {
        s32 mode;
        if (copy_from_user(&mode, argp, sizeof mode))
            return -EFAULT;
        // Back to normal first, so a refused selection leaves the file in normal mode instead of
        // its previous one. The position restarts at 0 either way, as an offset in one area means
        // nothing in another.
        mfi->mode = MTD_FILE_MODE_NORMAL;
        int ret = otp_select_filemode(mfi, mode);
        f->f_pos = 0;
        return ret;
    }
    case MTDIOC_OTP_COUNT:
    case MTDIOC_OTP_INFO: return mtdchar_otp_info(mfi, cmd, argp);
    case MTDIOC_OTP_LOCK:
    case MTDIOC_OTP_ERASE: {
        // Locking and erasing exist for the user area only, and the file must have selected it
        // first.
        if (mfi->mode != MTD_FILE_MODE_OTP_USER)
            return -EINVAL;
        otp_region_info oinfo;
        if (copy_from_user(&oinfo, argp, sizeof oinfo))
            return -EFAULT;
        if (cmd == MTDIOC_OTP_LOCK)
            return mtd_lock_user_prot_reg(mtd, oinfo.start, oinfo.length);
        return mtd_erase_user_prot_reg(mtd, oinfo.start, oinfo.length);
    }
    case MTDIOC_ECC_LAYOUT: {
        // Tested before the allocation because get_ecclayout returns without clearing the record
        // when there is no layout, and the record is copied out whatever it returns.
        if (!mtd_get_master(mtd)->ooblayout)
            return -EOPNOTSUPP;
        auto* usrlay = static_cast<mtdchar_ecclayout*>(kmalloc(sizeof(mtdchar_ecclayout), GFP_KERNEL));
        if (!usrlay)
            return -ENOMEM;
        get_ecclayout(mtd, usrlay);
        int ret = copy_record_out(argp, *usrlay);
        kfree(usrlay);
        return ret;
    }
    case MTDIOC_ECC_STATS: return copy_record_out(argp, mtd->ecc_stats);
    case MTDIOC_FILE_MODE: {
        mfi->mode = MTD_FILE_MODE_NORMAL;
        int ret = 0;
        // The mode is the argument itself, not a pointer to it as in the OTP selection.
        switch (arg) {
        case MTD_FILE_MODE_OTP_FACTORY:
        case MTD_FILE_MODE_OTP_USER: ret = otp_select_filemode(mfi, int(arg)); break;
        case MTD_FILE_MODE_RAW: {
            mtd_device* master = mtd_get_master(mtd);
            // Raw transfers need both hooks, even on a file that only reads. Refusing here leaves
            // the file in normal mode with its position unchanged.
            if (!master->_read_oob || !master->_write_oob)
                return -EOPNOTSUPP;
            mfi->mode = MTD_FILE_MODE_RAW;
            break;
        }
        case MTD_FILE_MODE_NORMAL: break;
        default: ret = -EINVAL;
        }
        f->f_pos = 0;
        return ret;
    }
    case MTDIOC_WRITE: return mtdchar_write_ioctl(mtd, static_cast<mtdchar_write_req __user*>(argp));
    case MTDIOC_READ: return mtdchar_read_ioctl(mtd, static_cast<mtdchar_read_req __user*>(argp));
    case BLK_IOC_PARTITION: {
        blk_ioc_part_arg a;
        if (copy_from_user(&a, argp, sizeof a))
            return -EFAULT;
        return mtdchar_blkpg_ioctl(mtd, &a);
    }
    // Accepted without doing anything.
    case BLK_IOC_RESCAN: return 0;
    default: return -ENOTTY;
    }
}

long mtdchar_unlocked_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    mtd_device* master = mtd_get_master(mfile_of(f)->mtd);
    // The guard drops the lock when the call returns, which lets the cases in mtdchar_ioctl return
    // from anywhere.
    mutex_guard guard(&master->master.chrdev_lock);
    return mtdchar_ioctl(f, cmd, arg);
}

const file_operations mtd_fops = {
    .unlocked_ioctl = mtdchar_unlocked_ioctl,
    .open = mtdchar_open,
    .release = mtdchar_close,
    .mmap = mtdchar_mmap,
    .llseek = mtdchar_lseek,
    .read = mtdchar_read,
    .write = mtdchar_write,
};

}  // namespace

int init_mtdchar()
{
    // Claims the whole minor range of the major, so devices added later need no registration of
    // their own; mtdchar_open finds out whether a minor has a device behind it.
    int ret = __register_chrdev(MTD_CHAR_MAJOR, 0, 1 << MINORBITS, "mtd", &mtd_fops);
    if (ret < 0) {
        pr_err("Can't allocate major number %d for MTD\n", MTD_CHAR_MAJOR);
        return ret;
    }
    return 0;
}

// The major, first minor, count and name must match those given in init_mtdchar.
void cleanup_mtdchar() { __unregister_chrdev(MTD_CHAR_MAJOR, 0, 1 << MINORBITS, "mtd"); }

}  // namespace orvek
