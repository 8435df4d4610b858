// PEB I/O: every UBI read, write, erase and bad-block query goes through
// here, turned into MTD byte addresses as PEB number times PEB size plus
// offset in 64 bits, and the two headers are read, checked and written here.
#include <orvek/crc.h>
#include <orvek/errno.h>
#include <orvek/hexdump.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

#include "ubi.h"

namespace orvek {

namespace {

// The cast to loff_t comes before the multiplication, so the product never passes through int.
// With 128 KiB PEBs, PEB 20000 starts at 20000 * 131072 = 2621440000, already beyond the int
// maximum of 2147483647.
loff_t peb_addr(const ubi_device* ubi, int pnum, int offset) { return loff_t(pnum) * ubi->peb_size + offset; }

// Checks the fields against this device's layout, not magic or CRC, which callers test first. The
// result is 0 or 1 rather than an errno; callers turn 1 into -EINVAL. A failure is dumped here
// whatever the caller's verbose setting is.
int validate_ec_hdr(const ubi_device* ubi, const ubi_ec_hdr* ec_hdr)
{
    long long ec = s64(be64_to_cpu(ec_hdr->ec));
    int vid_hdr_offset = int(be32_to_cpu(ec_hdr->vid_hdr_offset));
    int leb_start = int(be32_to_cpu(ec_hdr->data_offset));
    if (ec_hdr->version != UBI_VERSION) {
        ubi_err(ubi, "node with incompatible UBI version found: this UBI version is %d, image version is %d",
                UBI_VERSION, int(ec_hdr->version));
        goto bad;
    }
    // Both offsets must equal the ones this device was attached with, because the rest of the file
    // computes header and data addresses from the ubi fields and not from what each PEB claims.
    if (vid_hdr_offset != ubi->vid_hdr_offset) {
        ubi_err(ubi, "bad VID header offset %d, expected %d", vid_hdr_offset, ubi->vid_hdr_offset);
        goto bad;
    }
    if (leb_start != ubi->leb_start) {
        ubi_err(ubi, "bad data offset %d, expected %d", leb_start, ubi->leb_start);
        goto bad;
    }
    // The 64-bit field is read as signed, so a value with its top bit set turns negative and is
    // rejected here along with those above the maximum.
    if (ec < 0 || ec > UBI_MAX_ERASECOUNTER) {
        ubi_err(ubi, "bad erase counter %lld", ec);
        goto bad;
    }
    return 0;
bad:
    ubi_err(ubi, "bad EC header");
    ubi_dump_ec_hdr(ec_hdr);
    dump_stack();
    return 1;
}

// Checks that the fields agree with each other and with the LEB size. As with the EC header, magic
// and CRC are the caller's job and the result is 0 or 1, not an errno.
int validate_vid_hdr(const ubi_device* ubi, const ubi_vid_hdr* vid_hdr)
{
    int vol_type = vid_hdr->vol_type;
    int copy_flag = vid_hdr->copy_flag;
    int vol_id = int(be32_to_cpu(vid_hdr->vol_id));
    int lnum = int(be32_to_cpu(vid_hdr->lnum));
    int compat = vid_hdr->compat;
    int data_size = int(be32_to_cpu(vid_hdr->data_size));
    int used_ebs = int(be32_to_cpu(vid_hdr->used_ebs));
    int data_pad = int(be32_to_cpu(vid_hdr->data_pad));
    int data_crc = int(be32_to_cpu(vid_hdr->data_crc));
    int usable_leb_size = ubi->leb_size - data_pad;
    if (copy_flag != 0 && copy_flag != 1) {
        ubi_err(ubi, "bad copy_flag");
        goto bad;
    }
    // The 32-bit fields were converted to int, so on-flash values from 0x80000000 up appear
    // negative; 0xFFFFFFFF becomes -1. Rejecting them here lets the later comparisons use plain
    // signed arithmetic.
    if (vol_id < 0 || lnum < 0 || data_size < 0 || used_ebs < 0 || data_pad < 0) {
        ubi_err(ubi, "negative values");
        goto bad;
    }
    // Valid ids form two separate ranges: user volumes below UBI_MAX_VOLUMES and internal ones
    // from UBI_INTERNAL_VOL_START up. An id in the gap belongs to neither.
    if (vol_id >= UBI_MAX_VOLUMES && vol_id < UBI_INTERNAL_VOL_START) {
        ubi_err(ubi, "bad vol_id");
        goto bad;
    }
    // User volumes must carry compat 0. Internal volumes must carry one of the four known codes,
    // so an unknown code is refused rather than ignored.
    if (vol_id < UBI_INTERNAL_VOL_START && compat != 0) {
        ubi_err(ubi, "bad compat");
        goto bad;
    }
    if (vol_id >= UBI_INTERNAL_VOL_START && compat != UBI_COMPAT_DELETE && compat != UBI_COMPAT_RO &&
        compat != UBI_COMPAT_PRESERVE && compat != UBI_COMPAT_REJECT) {
        ubi_err(ubi, "bad compat");
        goto bad;
    }
    if (vol_type != UBI_VID_DYNAMIC && vol_type != UBI_VID_STATIC) {
        ubi_err(ubi, "bad vol_type");
        goto bad;
    }
    if (data_pad >= ubi->leb_size / 2) {
        ubi_err(ubi, "bad data_pad");
        goto bad;
    }
    if (data_size > ubi->leb_size) {
        ubi_err(ubi, "bad data_size");
        goto bad;
    }
    // A static volume records its length in used_ebs, and every LEB before the last must be full.
    // With used_ebs 10, LEBs 0 to 8 need data_size equal to usable_leb_size, LEB 9 may hold any
    // non-zero size within leb_size, and LEB 10 is rejected.
    if (vol_type == UBI_VID_STATIC) {
        if (used_ebs == 0) {
            ubi_err(ubi, "zero used_ebs");
            goto bad;
        }
        if (data_size == 0) {
            ubi_err(ubi, "zero data_size");
            goto bad;
        }
        if (lnum < used_ebs - 1) {
            if (data_size != usable_leb_size) {
                ubi_err(ubi, "bad data_size");
                goto bad;
            }
        } else if (lnum > used_ebs - 1) {
            ubi_err(ubi, "too high lnum");
            goto bad;
        }
    } else {
        // In a dynamic volume, data_size and data_crc have meaning only for a copied LEB. An
        // ordinary one must have both zero, while a copy must give a non-zero size. used_ebs is
        // zero in both cases.
        if (copy_flag == 0) {
            if (data_crc != 0) {
                ubi_err(ubi, "non-zero data CRC");
                goto bad;
            }
            if (data_size != 0) {
                ubi_err(ubi, "non-zero data_size");
                goto bad;
            }
        } else if (data_size == 0) {
            ubi_err(ubi, "zero data_size of copy");
            goto bad;
        }
        if (used_ebs != 0) {
            ubi_err(ubi, "bad used_ebs");
            goto bad;
        }
    }
    return 0;
bad:
    ubi_err(ubi, "bad VID header");
    ubi_dump_vid_hdr(vid_hdr);
    dump_stack();
    return 1;
}

// Debug check that a PEB about to be used is not marked bad. It does nothing unless I/O checking
// is on. A positive answer from ubi_io_is_bad becomes -EINVAL, and a negative one, meaning the
// query itself failed, is passed on.
int self_check_not_bad(const ubi_device* ubi, int pnum)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    int err = ubi_io_is_bad(ubi, pnum);
    if (!err)
        return 0;
    ubi_err(ubi, "self-check failed for PEB %d", pnum);
    dump_stack();
    return err > 0 ? -EINVAL : err;
}

// Erases one PEB and verifies the result. It neither spoils NOR headers nor checks the bad-block
// mark; ubi_io_sync_erase does both beforehand. torture_peb calls this directly for each pattern.
int do_sync_erase(ubi_device* ubi, int pnum)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    if (ubi->ro_mode) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    int err;
    int retries = 0;
    for (;;) {
        // The request is built afresh on each pass, so nothing a failed attempt left in it reaches
        // the next one.
        erase_info ei{};
        ei.addr = u64(peb_addr(ubi, pnum, 0));
        ei.len = u64(ubi->peb_size);
        err = mtd_erase(ubi->mtd, &ei);
        if (!err)
            break;
        // The counter is compared before it is incremented, so the total is one attempt plus
        // UBI_IO_RETRIES repeats; a limit of 3 would give four tries.
        if (retries++ < UBI_IO_RETRIES) {
            ubi_warn(ubi, "error %d while erasing PEB %d, retry", err, pnum);
            cond_resched();
            continue;
        }
        ubi_err(ubi, "cannot erase PEB %d, error %d", pnum, err);
        dump_stack();
        return err;
    }
    err = ubi_self_check_all_ff(ubi, pnum, 0, ubi->peb_size);
    if (err)
        return err;
    // The emulated failure comes after the real erase and its verification, so the caller sees
    // -EIO although the PEB is in fact blank.
    if (ubi_dbg_is_erase_failure(ubi)) {
        ubi_err(ubi, "cannot erase PEB %d (emulated)", pnum);
        return -EIO;
    }
    return 0;
}

// 0xa5 and 0x5a are bitwise complements, so between them every bit is tested as both 0 and 1; 0x0
// then programs all bits at once. torture_peb returns the number of entries as a literal, so
// changing this array means changing that return value too.
const u8 torture_patterns[] = {0xa5, 0x5a, 0x0};

// Runs erase, blank check, write and read-back for each pattern. On success it returns the number
// of erases done, which ubi_io_sync_erase adds to its own; on failure it returns a negative error.
int torture_peb(ubi_device* ubi, int pnum)
{
    int err;
    ubi_msg(ubi, "run torture test for PEB %d", pnum);
    // peb_buf is a single buffer belonging to the device, so the mutex is held for the whole test.
    // The guard releases it on every return path, including the jumps to out.
    mutex_guard guard(&ubi->buf_mutex);
    u8* buf = static_cast<u8*>(ubi->peb_buf);
    for (u8 patt : torture_patterns) {
        err = do_sync_erase(ubi, pnum);
        if (err)
            goto out;
        err = ubi_io_read(ubi, buf, pnum, 0, ubi->peb_size);
        if (err)
            goto out;
        if (!ubi_check_pattern(buf, 0xff, ubi->peb_size)) {
            ubi_err(ubi, "erased PEB %d, but a non-0xFF byte found", pnum);
            err = -EIO;
            goto out;
        }
        memset(buf, patt, size_t(ubi->peb_size));
        err = ubi_io_write(ubi, buf, pnum, 0, ubi->peb_size);
        if (err)
            goto out;
        // The buffer is filled with the inverse of the pattern before reading back, so data left
        // over from the write cannot pass for data read from flash. For 0xa5 the buffer holds 0x5a
        // until the read replaces it.
        memset(buf, ~patt & 0xff, size_t(ubi->peb_size));
        err = ubi_io_read(ubi, buf, pnum, 0, ubi->peb_size);
        if (err)
            goto out;
        if (!ubi_check_pattern(buf, patt, ubi->peb_size)) {
            ubi_err(ubi, "pattern %x checking failed for PEB %d", patt, pnum);
            err = -EIO;
            goto out;
        }
    }
    ubi_msg(ubi, "PEB %d passed torture test, do not mark it as bad", pnum);
    // One erase per pattern, three in all. The PEB is left holding the last pattern, so the caller
    // still has to erase it.
    return 3;
out:
    // A bit-flip or ECC error right after an erase points to worn flash, not to ageing data. Both
    // become -EIO, which also turns UBI_IO_FLIPS into a negative error for the caller's ret < 0
    // test.
    if (err == UBI_IO_FLIPS || err == -EBADMSG) {
        ubi_err(ubi, "read problems on freshly erased PEB %d, must be bad", pnum);
        err = -EIO;
    }
    return err;
}

// On NOR flash a power cut during an erase can leave a PEB that still looks
// like valid UBI data; both headers are spoiled first, so an interrupted
// erase leaves a PEB that the attach scan sends for erasure again.
int nor_erase_prepare(ubi_device* ubi, int pnum)
{
    ubi_ec_hdr ec_hdr;
    u32 zero = 0;
    loff_t addr = peb_addr(ubi, pnum, 0);
    size_t written;
    // Any header that may still be taken for a good one is spoiled: one
    // that reads with an error (or fails its checks) too.
    int err = ubi_io_read_ec_hdr(ubi, pnum, &ec_hdr, 0);
    if (err != UBI_IO_EMPTY && err != UBI_IO_CORRUPT_HDR && err != UBI_IO_CORRUPT_HDR_ECC) {
        // Zeros can be written over existing data because NOR programming clears bits without an
        // erase. Four bytes cover the magic, enough for later reads to refuse the header.
        // mtd_write is called directly since ubi_io_write expects the target area to be erased.
        err = mtd_write(ubi->mtd, addr, 4, &written, reinterpret_cast<const u8*>(&zero));
        if (err)
            goto error;
    }
    {
        // The inner block keeps vidb out of scope at the error label; C++ does not allow a goto to
        // jump over an initialised variable.
        ubi_vid_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
        if (!vidb)
            return -ENOMEM;
        // With a zero shift the VID header begins exactly at vid_hdr_aloffset, so the four bytes
        // written there land on its magic. With any other shift they would hit the padding in
        // front of it.
        ubi_assert(ubi->vid_hdr_shift == 0);
        err = ubi_io_read_vid_hdr(ubi, pnum, vidb, 0);
        ubi_free_vid_buf(vidb);
        if (err != UBI_IO_EMPTY && err != UBI_IO_CORRUPT_HDR && err != UBI_IO_CORRUPT_HDR_ECC) {
            addr += ubi->vid_hdr_aloffset;
            err = mtd_write(ubi->mtd, addr, 4, &written, reinterpret_cast<const u8*>(&zero));
            if (err)
                goto error;
        }
    }
    return 0;
error:
    ubi_err(ubi, "cannot invalidate PEB %d, write returned %d", pnum, err);
    ubi_dump_flash(ubi, pnum, 0, ubi->peb_size);
    // Whatever mtd_write returned is only logged; the caller gets -EIO.
    return -EIO;
}

// The EC header about to be written, or found on flash, must be sane.
int self_check_ec_hdr(const ubi_device* ubi, int pnum, const ubi_ec_hdr* ec_hdr)
{
    u32 magic = be32_to_cpu(ec_hdr->magic);
    if (magic != UBI_EC_HDR_MAGIC) {
        ubi_err(ubi, "bad magic %#08x, must be %#08x", magic, UBI_EC_HDR_MAGIC);
        goto fail;
    }
    if (validate_ec_hdr(ubi, ec_hdr))
        goto fail;
    return 0;
fail:
    ubi_err(ubi, "self-check failed for PEB %d", pnum);
    ubi_dump_ec_hdr(ec_hdr);
    dump_stack();
    return -EINVAL;
}

// A PEB written beside its EC header must carry a good one.
int self_check_peb_ec_hdr(ubi_device* ubi, int pnum)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    // The buffer has the aligned size although only UBI_EC_HDR_SIZE bytes are read into it.
    auto* ec_hdr = static_cast<ubi_ec_hdr*>(kzalloc(size_t(ubi->ec_hdr_alsize), GFP_NOFS));
    if (!ec_hdr)
        return -ENOMEM;
    int err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
    // Bit-flips and ECC errors are let through because the CRC below decides whether the header
    // survived. Other errors mean there may be nothing to check.
    if (err && err != UBI_IO_FLIPS && err != -EBADMSG)
        goto out;
    {
        u32 crc = ubi_crc32(ec_hdr, UBI_EC_HDR_SIZE_CRC);
        u32 hdr_crc = be32_to_cpu(ec_hdr->hdr_crc);
        if (hdr_crc != crc) {
            ubi_err(ubi, "bad CRC, calculated %#08x, read %#08x", crc, hdr_crc);
            ubi_err(ubi, "self-check failed for PEB %d", pnum);
            ubi_dump_ec_hdr(ec_hdr);
            dump_stack();
            err = -EINVAL;
            goto out;
        }
    }
    // This overwrites err, so a bit-flip or ECC error from the read is dropped once the header
    // proves good, and the write being checked is not refused for it.
    err = self_check_ec_hdr(ubi, pnum, ec_hdr);
out:
    kfree(ec_hdr);
    return err;
}

int self_check_vid_hdr(const ubi_device* ubi, int pnum, const ubi_vid_hdr* vid_hdr)
{
    u32 magic = be32_to_cpu(vid_hdr->magic);
    if (magic != UBI_VID_HDR_MAGIC) {
        ubi_err(ubi, "bad VID header magic %#08x at PEB %d, must be %#08x", magic, pnum, UBI_VID_HDR_MAGIC);
        goto fail;
    }
    if (validate_vid_hdr(ubi, vid_hdr))
        goto fail;
    return 0;
fail:
    ubi_err(ubi, "self-check failed for PEB %d", pnum);
    ubi_dump_vid_hdr(vid_hdr);
    dump_stack();
    return -EINVAL;
}

// A PEB written in its data area must carry a good VID header.
int self_check_peb_vid_hdr(ubi_device* ubi, int pnum)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    ubi_vid_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_NOFS);
    if (!vidb)
        return -ENOMEM;
    ubi_vid_hdr* vid_hdr = ubi_get_vid_hdr(vidb);
    // The whole aligned area is read into vidb->buffer, while vid_hdr points vid_hdr_shift bytes
    // into it. The checks below therefore see the header and not the padding before it.
    int err = ubi_io_read(ubi, vidb->buffer, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
    if (err && err != UBI_IO_FLIPS && err != -EBADMSG)
        goto out;
    {
        u32 crc = ubi_crc32(vid_hdr, UBI_VID_HDR_SIZE_CRC);
        u32 hdr_crc = be32_to_cpu(vid_hdr->hdr_crc);
        if (hdr_crc != crc) {
            ubi_err(ubi, "bad VID header CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
            ubi_err(ubi, "self-check failed for PEB %d", pnum);
            ubi_dump_vid_hdr(vid_hdr);
            dump_stack();
            err = -EINVAL;
            goto out;
        }
    }
    err = self_check_vid_hdr(ubi, pnum, vid_hdr);
out:
    ubi_free_vid_buf(vidb);
    return err;
}

// What was written must read back the same.
int self_check_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len)
{
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    u8* buf1 = static_cast<u8*>(vmalloc(size_t(len)));
    // Being a debug aid, the check is skipped when memory is short; the write has already
    // succeeded and is not reported as failed.
    if (!buf1) {
        ubi_err(ubi, "cannot allocate memory to check writes");
        return 0;
    }
    size_t read;
    // Reading through mtd_read directly bypasses the emulated bit-flips of ubi_io_read. -EUCLEAN
    // is accepted because the data has already been corrected and can be compared.
    int err = mtd_read(ubi->mtd, peb_addr(ubi, pnum, offset), size_t(len), &read, buf1);
    if (err && err != -EUCLEAN) {
        vfree(buf1);
        return err;
    }
    const u8* want = static_cast<const u8*>(buf);
    for (int i = 0; i < len; i++) {
        if (want[i] == buf1[i])
            continue;
        int dump_len = len - i > 128 ? len - i : 128;
        if (dump_len > len - i)
            dump_len = len - i;
        ubi_err(ubi, "self-check failed for PEB %d:%d, len %d", pnum, offset, len);
        ubi_msg(ubi, "data differ at position %d", i);
        ubi_msg(ubi, "hex dump of the original buffer from %d to %d", i, i + dump_len);
        print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, want + i, size_t(dump_len), true);
        ubi_msg(ubi, "hex dump of the read buffer from %d to %d", i, i + dump_len);
        print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf1 + i, size_t(dump_len), true);
        dump_stack();
        vfree(buf1);
        return -EINVAL;
    }
    vfree(buf1);
    return 0;
}

}  // namespace

// The header callers pass a length that stops before hdr_crc, so the stored checksum is never part
// of its own input.
u32 ubi_crc32(const void* p, size_t len) { return crc32_le(UBI_CRC32_INIT, static_cast<const u8*>(p), len); }

// Returns 1 when every byte matches and 0 otherwise, the reverse of the error-code convention used
// elsewhere here. A size of zero counts as a match.
int ubi_check_pattern(const void* buf, u8 patt, int size)
{
    const u8* b = static_cast<const u8*>(buf);
    for (int i = 0; i < size; i++)
        if (b[i] != patt)
            return 0;
    return 1;
}

// Returns 0 for a clean read, UBI_IO_FLIPS when the data is good but needed correction, and a
// negative error otherwise. After -EBADMSG the buffer has been filled but may be wrong, which is
// why the header readers go on to check magic and CRC.
int ubi_io_read(const ubi_device* ubi, void* buf, int pnum, int offset, int len)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    ubi_assert(offset >= 0 && offset + len <= ubi->peb_size);
    ubi_assert(len > 0);
    int err = self_check_not_bad(ubi, pnum);
    if (err)
        return err;
    u8* b = static_cast<u8*>(buf);
    // A read that fails without touching the buffer must not look like one
    // that read what the caller had there before.
    *b ^= 0xFF;
    loff_t addr = peb_addr(ubi, pnum, offset);
    size_t read;
    int retries = 0;
    for (;;) {
        err = mtd_read(ubi->mtd, addr, size_t(len), &read, b);
        if (!err)
            break;
        const char* errstr = err == -EBADMSG ? " (ECC error)" : "";
        // Corrected bit-flips return at once without a retry, because the data is already right
        // and only the caller can decide to move it elsewhere.
        if (err == -EUCLEAN) {
            ubi_msg(ubi, "fixable bit-flip detected at PEB %d", pnum);
            return UBI_IO_FLIPS;
        }
        if (retries++ < UBI_IO_RETRIES) {
            ubi_warn(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read only %zd bytes, retry", err,
                     errstr, len, pnum, offset, ssize_t(read));
            cond_resched();
            continue;
        }
        ubi_err(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read %zd bytes", err, errstr, len, pnum,
                offset, ssize_t(read));
        dump_stack();
        // Callers take -EBADMSG to mean that all the bytes arrived but some may be wrong. A short
        // read breaks that promise, so it is reported as -EIO instead.
        if (read != size_t(len) && err == -EBADMSG) {
            ubi_assert(0);
            err = -EIO;
        }
        return err;
    }
    ubi_assert(read == size_t(len));
    if (ubi_dbg_is_bitflip(ubi))
        return UBI_IO_FLIPS;
    return 0;
}

// Writes to an erased area. Offset and length must both be multiples of hdrs_min_io_size. The
// device must not be read-only, and with checking on the result is read back and compared.
int ubi_io_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    ubi_assert(offset >= 0 && offset + len <= ubi->peb_size);
    ubi_assert(offset % ubi->hdrs_min_io_size == 0);
    ubi_assert(len > 0 && len % ubi->hdrs_min_io_size == 0);
    if (ubi->ro_mode) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    int err = self_check_not_bad(ubi, pnum);
    if (err)
        return err;
    err = ubi_self_check_all_ff(ubi, pnum, offset, len);
    if (err)
        return err;
    // Only writes to the data area need both headers in place. Writes that start lower, such as
    // the headers themselves or the torture patterns at offset 0, would fail these checks because
    // the headers are not there yet.
    if (offset >= ubi->leb_start) {
        err = self_check_peb_ec_hdr(ubi, pnum);
        if (err)
            return err;
        err = self_check_peb_vid_hdr(ubi, pnum);
        if (err)
            return err;
    }
    // The emulated failure returns before mtd_write, so the flash is left untouched.
    if (ubi_dbg_is_write_failure(ubi)) {
        ubi_err(ubi, "cannot write %d bytes to PEB %d:%d (emulated)", len, pnum, offset);
        dump_stack();
        return -EIO;
    }
    size_t written;
    err = mtd_write(ubi->mtd, peb_addr(ubi, pnum, offset), size_t(len), &written, static_cast<const u8*>(buf));
    if (err) {
        ubi_err(ubi, "error %d while writing %d bytes to PEB %d:%d, written %zd bytes", err, len, pnum, offset,
                ssize_t(written));
        dump_stack();
        ubi_dump_flash(ubi, pnum, offset, len);
        return err;
    }
    ubi_assert(written == size_t(len));
    err = self_check_write(ubi, buf, pnum, offset, len);
    if (err)
        return err;
    // Everything after the written range must still be blank, since a PEB is filled from low to
    // high offsets. With a 131072-byte PEB, writing 2048 bytes at 4096 leaves 124928 bytes from
    // 6144 on to check. A write that ends exactly at the PEB end skips this.
    if (offset + len < ubi->peb_size)
        err = ubi_self_check_all_ff(ubi, pnum, offset + len, ubi->peb_size - offset - len);
    return err;
}

// On success returns how many erases the PEB went through, so the caller can add them to its erase
// counter: 1 normally, 4 after a torture test. A null torture pointer means no test.
int ubi_io_sync_erase(ubi_device* ubi, int pnum, int* torture)
{
    int err, ret = 0;
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    err = self_check_not_bad(ubi, pnum);
    if (err)
        return err;
    if (ubi->ro_mode) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    // This has to precede the torture test as well as the plain erase, because the torture test
    // begins with an erase that a power cut could interrupt.
    if (ubi->nor_flash && ubi->mtd->writesize == 1) {
        err = nor_erase_prepare(ubi, pnum);
        if (err)
            return err;
    }
    // The request flag is cleared only after the test passes. If the final erase then fails and
    // the caller tries again with the same flag, the long test is not repeated.
    if (torture && *torture) {
        ret = torture_peb(ubi, pnum);
        if (ret < 0)
            return ret;
        *torture = 0;
    }
    err = do_sync_erase(ubi, pnum);
    if (err)
        return err;
    return ret + 1;
}

// Returns a positive value for a bad PEB, 0 for a good one and a negative error if the query
// fails, so a plain non-zero test cannot tell bad from failed. Flash without bad-block support
// always gives 0.
int ubi_io_is_bad(const ubi_device* ubi, int pnum)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    if (!ubi->bad_allowed)
        return 0;
    int ret = mtd_block_isbad(ubi->mtd, peb_addr(ubi, pnum, 0));
    if (ret < 0)
        ubi_err(ubi, "error %d while checking if PEB %d is bad", ret, pnum);
    return ret;
}

int ubi_io_mark_bad(ubi_device* ubi, int pnum)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    if (ubi->ro_mode) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    // Where bad blocks are not supported this reports success without marking anything.
    if (!ubi->bad_allowed)
        return 0;
    int err = mtd_block_markbad(ubi->mtd, peb_addr(ubi, pnum, 0));
    if (err)
        ubi_err(ubi, "cannot mark PEB %d bad, error %d", pnum, err);
    return err;
}

// Sorts what is found into valid, valid with flips, empty, corrupt or corrupt with an ECC error.
// verbose controls only the messages for empty and corrupt headers; the returned code is the same
// either way.
int ubi_io_read_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr, int verbose)
{
    int read_err = ubi_io_read(ubi, ec_hdr, pnum, 0, UBI_EC_HDR_SIZE);
    if (read_err && read_err != UBI_IO_FLIPS && read_err != -EBADMSG)
        return read_err;
    if (be32_to_cpu(ec_hdr->magic) != UBI_EC_HDR_MAGIC) {
        // Without the magic, an ECC error already explains the damage, so the blank test is
        // skipped. Corrected flips still go on to it and can give UBI_IO_EMPTY_FLIPS.
        if (read_err == -EBADMSG)
            return UBI_IO_CORRUPT_HDR_ECC;
        if (ubi_check_pattern(ec_hdr, 0xFF, UBI_EC_HDR_SIZE)) {
            if (verbose)
                ubi_warn(ubi, "no EC header found at PEB %d, only 0xFF bytes", pnum);
            return read_err ? UBI_IO_EMPTY_FLIPS : UBI_IO_EMPTY;
        }
        if (verbose) {
            ubi_warn(ubi, "bad magic number at PEB %d: %08x instead of %08x", pnum, be32_to_cpu(ec_hdr->magic),
                     UBI_EC_HDR_MAGIC);
            ubi_dump_ec_hdr(ec_hdr);
        }
        return UBI_IO_CORRUPT_HDR;
    }
    u32 crc = ubi_crc32(ec_hdr, UBI_EC_HDR_SIZE_CRC);
    u32 hdr_crc = be32_to_cpu(ec_hdr->hdr_crc);
    if (hdr_crc != crc) {
        if (verbose) {
            ubi_warn(ubi, "bad EC header CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
            ubi_dump_ec_hdr(ec_hdr);
        }
        return read_err ? UBI_IO_CORRUPT_HDR_ECC : UBI_IO_CORRUPT_HDR;
    }
    // Magic and CRC are right here, so the header was written this way and is not flash damage.
    // That is why it gives -EINVAL and not one of the corrupt codes.
    if (validate_ec_hdr(ubi, ec_hdr)) {
        ubi_err(ubi, "validation failed for PEB %d", pnum);
        return -EINVAL;
    }
    // A matching CRC proves the header good even after -EBADMSG, so that error is lowered to
    // UBI_IO_FLIPS.
    return read_err ? UBI_IO_FLIPS : 0;
}

// Fills in all the fields that depend on the device, leaving the erase counter to the caller. The
// write covers ec_hdr_alsize bytes, so ec_hdr must point to a buffer of at least that size and not
// merely to a bare header structure.
int ubi_io_write_ec_hdr(ubi_device* ubi, int pnum, ubi_ec_hdr* ec_hdr)
{
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    ec_hdr->magic = cpu_to_be32(UBI_EC_HDR_MAGIC);
    ec_hdr->version = UBI_VERSION;
    ec_hdr->vid_hdr_offset = cpu_to_be32(u32(ubi->vid_hdr_offset));
    ec_hdr->data_offset = cpu_to_be32(u32(ubi->leb_start));
    ec_hdr->image_seq = cpu_to_be32(u32(ubi->image_seq));
    // The CRC is computed last because it covers the fields set above; a change to any of them
    // after this line would make the header read as corrupt.
    ec_hdr->hdr_crc = cpu_to_be32(ubi_crc32(ec_hdr, UBI_EC_HDR_SIZE_CRC));
    if (ubi_dbg_chk_io(ubi) && self_check_ec_hdr(ubi, pnum, ec_hdr))
        return -EINVAL;
    if (ubi_dbg_power_cut(ubi, POWER_CUT_EC_WRITE))
        return -EROFS;
    return ubi_io_write(ubi, ec_hdr, pnum, 0, ubi->ec_hdr_alsize);
}

int ubi_io_read_vid_hdr(ubi_device* ubi, int pnum, ubi_vid_buf* vidb, int verbose)
{
    ubi_vid_hdr* vid_hdr = ubi_get_vid_hdr(vidb);
    // The read starts at the aligned offset and stops at the end of the header. With a shift of
    // 512 it takes 512 bytes of padding plus UBI_VID_HDR_SIZE.
    int read_err = ubi_io_read(ubi, vidb->buffer, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_shift + UBI_VID_HDR_SIZE);
    if (read_err && read_err != UBI_IO_FLIPS && read_err != -EBADMSG)
        return read_err;
    if (be32_to_cpu(vid_hdr->magic) != UBI_VID_HDR_MAGIC) {
        if (read_err == -EBADMSG)
            return UBI_IO_CORRUPT_HDR_ECC;
        if (ubi_check_pattern(vid_hdr, 0xFF, UBI_VID_HDR_SIZE)) {
            if (verbose)
                ubi_warn(ubi, "no VID header found at PEB %d, only 0xFF bytes", pnum);
            return read_err ? UBI_IO_EMPTY_FLIPS : UBI_IO_EMPTY;
        }
        if (verbose) {
            ubi_warn(ubi, "bad magic number at PEB %d: %08x instead of %08x", pnum, be32_to_cpu(vid_hdr->magic),
                     UBI_VID_HDR_MAGIC);
            ubi_dump_vid_hdr(vid_hdr);
        }
        return UBI_IO_CORRUPT_HDR;
    }
    u32 crc = ubi_crc32(vid_hdr, UBI_VID_HDR_SIZE_CRC);
    u32 hdr_crc = be32_to_cpu(vid_hdr->hdr_crc);
    if (hdr_crc != crc) {
        if (verbose) {
            ubi_warn(ubi, "bad CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
            ubi_dump_vid_hdr(vid_hdr);
        }
        return read_err ? UBI_IO_CORRUPT_HDR_ECC : UBI_IO_CORRUPT_HDR;
    }
    if (validate_vid_hdr(ubi, vid_hdr)) {
        ubi_err(ubi, "validation failed for PEB %d", pnum);
        return -EINVAL;
    }
    return read_err ? UBI_IO_FLIPS : 0;
}

// The caller fills in the volume fields; only magic, version and CRC are set here, the CRC last.
// The EC header must already be on flash, and with checking on the self-check refuses the write if
// it is not.
int ubi_io_write_vid_hdr(ubi_device* ubi, int pnum, ubi_vid_buf* vidb)
{
    ubi_vid_hdr* vid_hdr = ubi_get_vid_hdr(vidb);
    ubi_assert(pnum >= 0 && pnum < ubi->peb_count);
    vid_hdr->magic = cpu_to_be32(UBI_VID_HDR_MAGIC);
    vid_hdr->version = UBI_VERSION;
    vid_hdr->hdr_crc = cpu_to_be32(ubi_crc32(vid_hdr, UBI_VID_HDR_SIZE_CRC));
    int err = self_check_peb_ec_hdr(ubi, pnum);
    if (err)
        return err;
    if (ubi_dbg_chk_io(ubi) && self_check_vid_hdr(ubi, pnum, vid_hdr))
        return -EINVAL;
    if (ubi_dbg_power_cut(ubi, POWER_CUT_VID_WRITE))
        return -EROFS;
    // The write takes the whole aligned buffer, so the padding around the header goes to flash
    // with it.
    return ubi_io_write(ubi, vidb->buffer, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
}

// Makes two allocations, the wrapper and the aligned I/O buffer, and returns null with nothing
// left allocated if either fails. Zeroing the buffer keeps stray memory contents out of the
// padding and out of fields the caller leaves unset.
ubi_vid_buf* ubi_alloc_vid_buf(const ubi_device* ubi, gfp_t gfp_flags)
{
    auto* vidb = static_cast<ubi_vid_buf*>(kzalloc(sizeof(ubi_vid_buf), gfp_flags));
    if (!vidb)
        return nullptr;
    void* buf = kzalloc(size_t(ubi->vid_hdr_alsize), gfp_flags);
    if (!buf) {
        kfree(vidb);
        return nullptr;
    }
    vidb->buffer = buf;
    // hdr points inside buffer and owns nothing, so it becomes invalid when ubi_free_vid_buf frees
    // the buffer and must not be freed separately.
    vidb->hdr = reinterpret_cast<ubi_vid_hdr*>(static_cast<u8*>(buf) + ubi->vid_hdr_shift);
    return vidb;
}

void ubi_free_vid_buf(ubi_vid_buf* vidb)
{
    if (!vidb)
        return;
    kfree(vidb->buffer);
    kfree(vidb);
}

}  // namespace orvek
