// Dumps of UBI records, printed by the error paths, and the debug hooks.
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/hexdump.h>
#include <orvek/kstrtox.h>
#include <orvek/libfs.h>
#include <orvek/module.h>
#include <orvek/seq_file.h>
#include <orvek/uaccess.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/slab.h>
#include <orvek/sched.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include <cstdarg>

#include "ubi.h"

namespace orvek {

// Wraps the caller's format and arguments in a nested_format that %pV expands inside one pr_notice
// call, so the device prefix and the message come out as a single log record. The warning and
// error variants below work the same way at their own log levels and add the name of the reporting
// function. No newline belongs in fmt, since the outer format supplies it.
void ubi_msg(const ubi_device* ubi, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    pr_notice("ubi%d: %pV\n", ubi->ubi_num, &vaf);
    // The va_list is read while the print call expands %pV through &args, so it may be ended only
    // after that call returns.
    va_end(args);
}

void __ubi_warn(const ubi_device* ubi, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    pr_warn("ubi%d warning: %s: %pV\n", ubi->ubi_num, func, &vaf);
    va_end(args);
}

void __ubi_err(const ubi_device* ubi, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    pr_err("ubi%d error: %s: %pV\n", ubi->ubi_num, func, &vaf);
    va_end(args);
}

// Only reports: after the message and the stack trace it returns, and the caller carries on past
// the failed assertion.
void ubi_assert_failed(const char* func, unsigned line)
{
    pr_crit("UBI assert failed in %s at %u (pid %d)\n", func, line, current->pid);
    dump_stack();
}

// The header is kept in big-endian form, so each multi-byte field is converted before printing,
// while the hexdump at the end shows the bytes as they are stored. The int casts print 32-bit
// fields as signed numbers: an image_seq of 0xFFFFFFFF appears as -1.
void ubi_dump_ec_hdr(const ubi_ec_hdr* ec_hdr)
{
    pr_err("Erase counter header dump:\n");
    pr_err("\tmagic          %#08x\n", be32_to_cpu(ec_hdr->magic));
    pr_err("\tversion        %d\n", ec_hdr->version);
    pr_err("\tec             %llu\n", static_cast<unsigned long long>(be64_to_cpu(ec_hdr->ec)));
    pr_err("\tvid_hdr_offset %d\n", int(be32_to_cpu(ec_hdr->vid_hdr_offset)));
    pr_err("\tdata_offset    %d\n", int(be32_to_cpu(ec_hdr->data_offset)));
    pr_err("\timage_seq      %d\n", int(be32_to_cpu(ec_hdr->image_seq)));
    pr_err("\thdr_crc        %#08x\n", be32_to_cpu(ec_hdr->hdr_crc));
    pr_err("erase counter header hexdump:\n");
    // The raw bytes go out at debug level, unlike the decoded fields above, so a console that
    // filters debug messages shows the fields without them. Each row holds 32 bytes, with offsets
    // on the left and ASCII on the right.
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, ec_hdr, UBI_EC_HDR_SIZE, true);
}

void ubi_dump_vid_hdr(const ubi_vid_hdr* vid_hdr)
{
    pr_err("Volume identifier header dump:\n");
    pr_err("\tmagic     %08x\n", be32_to_cpu(vid_hdr->magic));
    pr_err("\tversion   %d\n", vid_hdr->version);
    pr_err("\tvol_type  %d\n", vid_hdr->vol_type);
    pr_err("\tcopy_flag %d\n", vid_hdr->copy_flag);
    pr_err("\tcompat    %d\n", vid_hdr->compat);
    pr_err("\tvol_id    %d\n", int(be32_to_cpu(vid_hdr->vol_id)));
    pr_err("\tlnum      %d\n", int(be32_to_cpu(vid_hdr->lnum)));
    pr_err("\tdata_size %d\n", int(be32_to_cpu(vid_hdr->data_size)));
    pr_err("\tused_ebs  %d\n", int(be32_to_cpu(vid_hdr->used_ebs)));
    pr_err("\tdata_pad  %d\n", int(be32_to_cpu(vid_hdr->data_pad)));
    pr_err("\tsqnum     %llu\n", static_cast<unsigned long long>(be64_to_cpu(vid_hdr->sqnum)));
    pr_err("\thdr_crc   %08x\n", be32_to_cpu(vid_hdr->hdr_crc));
    pr_err("Volume identifier header hexdump:\n");
    // Dumping the raw header as well lets a reader check fields whose decoded values look
    // implausible, such as a wrong magic.
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, vid_hdr, UBI_VID_HDR_SIZE, true);
}

namespace {

// Prints the name when it is exactly name_len characters long, else its
// first five characters.
void dump_name(const char* name, int name_len, int width)
{
    // The length is tested first, so an oversized name_len never reaches strnlen. Looking one
    // character beyond name_len catches a name that is too long as well as one that is too short:
    // with name_len 4, "boot" gives 4 and matches, "bo" gives 2, and "bootfs" gives 5, so the last
    // two take the other branch.
    if (name_len <= UBI_VOL_NAME_MAX && int(strnlen(name, size_t(name_len + 1))) == name_len) {
        pr_err("\t%-*s%s\n", width, "name", name);
    } else {
        // Printed character by character because the name may lack a terminator at the expected
        // place. At least five bytes must be readable at name.
        pr_err("\t1st 5 characters of name: %c%c%c%c%c\n", name[0], name[1], name[2], name[3], name[4]);
    }
}

}  // namespace

void ubi_dump_vol_info(const ubi_volume* vol)
{
    pr_err("Volume information dump:\n");
    pr_err("\tvol_id          %d\n", vol->vol_id);
    pr_err("\treserved_pebs   %d\n", vol->reserved_pebs);
    pr_err("\talignment       %d\n", vol->alignment);
    pr_err("\tdata_pad        %d\n", vol->data_pad);
    pr_err("\tvol_type        %d\n", vol->vol_type);
    pr_err("\tname_len        %d\n", vol->name_len);
    pr_err("\tusable_leb_size %d\n", vol->usable_leb_size);
    pr_err("\tused_ebs        %d\n", vol->used_ebs);
    pr_err("\tused_bytes      %lld\n", static_cast<long long>(vol->used_bytes));
    pr_err("\tlast_eb_bytes   %d\n", vol->last_eb_bytes);
    pr_err("\tcorrupted       %d\n", int(vol->corrupted));
    pr_err("\tupd_marker      %d\n", int(vol->upd_marker));
    pr_err("\tskip_check      %d\n", int(vol->skip_check));
    dump_name(vol->name, vol->name_len, 16);
}

// Takes a record in its big-endian table form, whereas ubi_dump_vol_info prints fields that need
// no conversion. idx serves only to label the output.
void ubi_dump_vtbl_record(const ubi_vtbl_record* r, int idx)
{
    int name_len = be16_to_cpu(r->name_len);
    pr_err("Volume table record %d dump:\n", idx);
    pr_err("\treserved_pebs   %d\n", int(be32_to_cpu(r->reserved_pebs)));
    pr_err("\talignment       %d\n", int(be32_to_cpu(r->alignment)));
    pr_err("\tdata_pad        %d\n", int(be32_to_cpu(r->data_pad)));
    pr_err("\tvol_type        %d\n", int(r->vol_type));
    pr_err("\tupd_marker      %d\n", int(r->upd_marker));
    pr_err("\tname_len        %d\n", name_len);
    // An empty name ends the dump here, so such a record gets neither the name check nor the crc
    // line.
    if (r->name[0] == '\0') {
        pr_err("\tname            NULL\n");
        return;
    }
    dump_name(r->name, name_len, 16);
    pr_err("\tcrc             %#08x\n", be32_to_cpu(r->crc));
}

void ubi_dump_av(const ubi_attach_vol* av)
{
    pr_err("Volume attaching information dump:\n");
    pr_err("\tvol_id         %d\n", av->vol_id);
    pr_err("\thighest_lnum   %d\n", av->highest_lnum);
    pr_err("\tleb_count      %d\n", av->leb_count);
    pr_err("\tcompat         %d\n", av->compat);
    pr_err("\tvol_type       %d\n", av->vol_type);
    pr_err("\tused_ebs       %d\n", av->used_ebs);
    pr_err("\tlast_data_size %d\n", av->last_data_size);
    pr_err("\tdata_pad       %d\n", av->data_pad);
}

void ubi_dump_aeb(const ubi_attach_eb* aeb, int type)
{
    pr_err("eraseblock attaching information dump:\n");
    pr_err("\tec       %d\n", aeb->ec);
    pr_err("\tpnum     %d\n", aeb->pnum);
    // Only for type 0 are lnum, scrub and sqnum printed; with other values the dump stops after
    // the erase counter and the PEB number.
    if (type == 0) {
        pr_err("\tlnum     %d\n", aeb->lnum);
        pr_err("\tscrub    %d\n", int(aeb->scrub));
        pr_err("\tsqnum    %llu\n", static_cast<unsigned long long>(aeb->sqnum));
    }
}

void ubi_dump_mkvol_req(const ubi_mkvol_record* req)
{
    char nm[17];
    pr_err("Volume creation request dump:\n");
    pr_err("\tvol_id    %d\n", req->vol_id);
    pr_err("\talignment %d\n", req->alignment);
    pr_err("\tbytes     %lld\n", static_cast<long long>(req->bytes));
    pr_err("\tvol_type  %d\n", req->vol_type);
    pr_err("\tname_len  %d\n", req->name_len);
    // Copies a fixed 16 bytes whatever name_len says, then terminates them in the seventeenth, so
    // %s stops inside nm even when the request's name has no terminator. A shorter name ends at
    // its own terminator.
    memcpy(nm, req->name, 16);
    nm[16] = '\0';
    pr_err("\t1st 16 characters of name: %s\n", nm);
}

// Reads len bytes starting at offset within the PEB and hex-dumps them. It returns nothing, so a
// failed allocation just means no dump, and a failed read is reported in the log.
void ubi_dump_flash(ubi_device* ubi, int pnum, int offset, int len)
{
    size_t read;
    void* buf = vmalloc(size_t(len));
    if (!buf)
        return;
    // Widened before multiplying, because the product can exceed an int: PEB 20000 with
    // 131072-byte blocks starts at 2621440000, above the 32-bit signed limit of 2147483647.
    loff_t addr = loff_t(pnum) * ubi->peb_size + offset;
    int err = mtd_read(ubi->mtd, addr, size_t(len), &read, static_cast<u8*>(buf));
    // -EUCLEAN means that bitflips were corrected and the data is usable, so the dump goes ahead.
    if (err && err != -EUCLEAN) {
        ubi_err(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset,
                ssize_t(read));
        vfree(buf);
        return;
    }
    ubi_msg(ubi, "dumping %d bytes of data from PEB %d, offset %d", len, pnum, offset);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf, size_t(len), true);
    vfree(buf);
}

// Returns 0 when the region holds nothing but 0xFF bytes, the read error when it cannot be read,
// and -EINVAL when another byte is found. It also returns 0 when I/O checks are disabled or no
// buffer can be allocated, so 0 does not prove that the flash was examined.
int ubi_self_check_all_ff(ubi_device* ubi, int pnum, int offset, int len)
{
    size_t read;
    int err;
    if (!ubi_dbg_chk_io(ubi))
        return 0;
    u8* buf = static_cast<u8*>(vmalloc(size_t(len)));
    if (!buf) {
        ubi_err(ubi, "cannot allocate memory to check for 0xFFs");
        return 0;
    }
    loff_t addr = loff_t(pnum) * ubi->peb_size + offset;
    err = mtd_read(ubi->mtd, addr, size_t(len), &read, buf);
    if (err && err != -EUCLEAN) {
        ubi_err(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset,
                ssize_t(read));
        goto error;
    }
    if (ubi_check_pattern(buf, 0xFF, len)) {
        vfree(buf);
        return 0;
    }
    ubi_err(ubi, "flash region at PEB %d:%d, length %d does not contain all 0xFF bytes", pnum, offset, len);
    ubi_err(ubi, "self-check failed for PEB %d", pnum);
    ubi_msg(ubi, "hex dump of the %d-%d region", offset, offset + len);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf, size_t(len), true);
    // Replaces whatever the read left in err, which may be 0 or -EUCLEAN, so that a mismatch is
    // reported as a failure.
    err = -EINVAL;
// Shared by read failures and mismatches: both log the call path, free the buffer and return err.
error:
    dump_stack();
    vfree(buf);
    return err;
}

// Counts down the calls whose caller bit is set in emulate_power_cut, and returns 1 on the call
// that brings the counter to zero, after switching the device to read-only mode. Calls with other
// bits return 0 and leave the counter alone.
int ubi_dbg_power_cut(ubi_device* ubi, int caller)
{
    ubi_debug_info* d = &ubi->dbg;
    if ((d->emulate_power_cut & unsigned(caller)) == 0)
        return 0;
    // Zero means that no countdown is running, so this call only draws one. The upper bound is
    // exclusive: with min 3 and max 5 the counter becomes 3 or 4, and the cut comes on the third
    // or fourth matching call after this one. If max is not above min, the counter is exactly min;
    // with both at 0 it stays zero and no cut happens.
    if (d->power_cut_counter == 0) {
        d->power_cut_counter = d->power_cut_min;
        if (d->power_cut_max > d->power_cut_min)
            d->power_cut_counter += get_random_u32_below(d->power_cut_max - d->power_cut_min);
        return 0;
    }
    d->power_cut_counter -= 1;
    if (d->power_cut_counter)
        return 0;
    ubi_msg(ubi, "XXXXXXXXXXXXXXX emulating a power cut XXXXXXXXXXXXXXXX");
    ubi_ro_mode(ubi);
    return 1;
}

namespace {

// True one time in n: a uniform draw below n from a random 8- or 16-bit
// value, the high part of value * n, redrawn while the low part falls in
// the uneven remainder.
bool one_in(u32 n, unsigned bits)
{
    // For n = 200 and 8 bits, mod is 256 % 200 = 56, which leaves 200 accepted values out of 256.
    // v = 0 gives a low part of 0 and is redrawn; v = 1 gives 200, whose high part is 0, so the
    // result is true; v = 2 gives 400, whose high part is 1, so it is false. Only v = 1 yields
    // true, exactly one in 200.
    u32 mod = (u32(1) << bits) % n;
    for (;;) {
        u32 v = bits == 8 ? get_random_u8() : get_random_u16();
        u32 prod = v * n;
        if ((prod & ((u32(1) << bits) - 1)) >= mod)
            return (prod >> bits) == 0;
    }
}

}  // namespace

bool ubi_dbg_is_bitflip(const ubi_device* ubi) { return ubi->dbg.emulate_bitflips && one_in(200, 8); }
// 500 does not fit in an 8-bit draw, hence the 16 bits: 131 of the 65500 accepted values give
// true. The erase variant gets 163 of 65200, one in 400.
bool ubi_dbg_is_write_failure(const ubi_device* ubi) { return ubi->dbg.emulate_io_failures && one_in(500, 16); }
bool ubi_dbg_is_erase_failure(const ubi_device* ubi) { return ubi->dbg.emulate_io_failures && one_in(400, 16); }

// ---- debugfs ------------------------------------------------------------------

namespace {

// Parent of the per-device directories. It is null until ubi_debugfs_init succeeds and again after
// ubi_debugfs_exit.
dentry* dfs_rootdir;

// Which knob a file of the device's directory is; -1 for none.
int knob_of(const ubi_device* ubi, const dentry* d)
{
    for (int i = 0; i < UBI_DBG_KNOBS; i++)
        if (ubi->dbg.dfs_knobs[i] == d)
            return i;
    return -1;
}

// The inode carries the device number rather than a pointer, so the device is looked up afresh on
// each access and may turn out to be gone. A non-null result holds a reference that the caller
// must drop with ubi_put_device on every path.
ubi_device* device_of(const file* f)
{
    auto ubi_num = int(reinterpret_cast<uintptr_t>(file_inode(f)->i_private));
    return ubi_get_device(ubi_num);
}

ssize_t dfs_file_read(file* f, char __user* user_buf, size_t count, loff_t* ppos)
{
    char buf[16];
    ubi_device* ubi = device_of(f);
    if (!ubi)
        return -ENODEV;
    ubi_debug_info* d = &ubi->dbg;
    int val;
    // Serves as a flag until the final copy: 0 means that val holds an on/off setting still to be
    // formatted, and -1 that a number is already in buf. The longest number, 4294967295 with
    // newline and terminator, takes 12 of the 16 bytes.
    ssize_t ret = 0;
    switch (knob_of(ubi, f->f_path.dentry)) {
    case UBI_DBG_CHK_GEN: val = d->chk_gen; break;
    case UBI_DBG_CHK_IO: val = d->chk_io; break;
    case UBI_DBG_CHK_FASTMAP: val = d->chk_fastmap; break;
    case UBI_DBG_DISABLE_BGT: val = d->disable_bgt; break;
    case UBI_DBG_EMULATE_BITFLIPS: val = d->emulate_bitflips; break;
    case UBI_DBG_EMULATE_IO_FAILURES: val = d->emulate_io_failures; break;
    case UBI_DBG_POWER_CUT:
        snprintf(buf, sizeof(buf), "%u\n", unsigned(d->emulate_power_cut));
        ret = -1;
        break;
    case UBI_DBG_POWER_CUT_MIN:
        snprintf(buf, sizeof(buf), "%u\n", d->power_cut_min);
        ret = -1;
        break;
    case UBI_DBG_POWER_CUT_MAX:
        snprintf(buf, sizeof(buf), "%u\n", d->power_cut_max);
        ret = -1;
        break;
    default:
        ubi_put_device(ubi);
        return -EINVAL;
    }
    if (ret == 0) {
        buf[0] = val ? '1' : '0';
        buf[1] = '\n';
        buf[2] = '\0';
    }
    // Honours *ppos, so a reader that asks again after the whole text gets 0, the end of the file.
    ret = simple_read_from_buffer(user_buf, count, ppos, buf, strlen(buf));
    ubi_put_device(ubi);
    return ret;
}

ssize_t dfs_file_write(file* f, const char __user* user_buf, size_t count, loff_t* ppos)
{
    char buf[8];
    ubi_device* ubi = device_of(f);
    if (!ubi)
        return -ENODEV;
    ubi_debug_info* d = &ubi->dbg;
    // Success reports the full count even if fewer bytes were copied, so the writer does not send
    // the remainder as a second value.
    ssize_t ret = ssize_t(count);
    // Leaves room for the terminator in the 8-byte buffer, so at most seven bytes of the input are
    // looked at.
    size_t buf_size = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
    int knob = knob_of(ubi, f->f_path.dentry);
    if (copy_from_user(buf, user_buf, buf_size)) {
        ret = -EFAULT;
        goto out;
    }
    buf[buf_size] = '\0';
    if (knob == UBI_DBG_POWER_CUT || knob == UBI_DBG_POWER_CUT_MIN || knob == UBI_DBG_POWER_CUT_MAX) {
        unsigned v;
        int sv;
        if (knob == UBI_DBG_POWER_CUT) {
            // Any integer: only its low two bits are kept.
            if (kstrtoint(buf, 0, &sv))
                ret = -EINVAL;
            else
                d->emulate_power_cut = unsigned(sv) & 3;
        } else if (kstrtouint(buf, 0, &v)) {
            ret = -EINVAL;
        } else if (knob == UBI_DBG_POWER_CUT_MIN) {
            d->power_cut_min = v;
        } else {
            d->power_cut_max = v;
        }
        goto out;
    }
    {
        unsigned val;
        // Only the first character decides, so "1\n" and "10" both switch the setting on.
        if (buf[0] == '1')
            val = 1;
        else if (buf[0] == '0')
            val = 0;
        else {
            ret = -EINVAL;
            goto out;
        }
        switch (knob) {
        case UBI_DBG_CHK_GEN: d->chk_gen = val; break;
        case UBI_DBG_CHK_IO: d->chk_io = val; break;
        case UBI_DBG_CHK_FASTMAP: d->chk_fastmap = val; break;
        case UBI_DBG_DISABLE_BGT: d->disable_bgt = val; break;
        case UBI_DBG_EMULATE_BITFLIPS: d->emulate_bitflips = val; break;
        case UBI_DBG_EMULATE_IO_FAILURES: d->emulate_io_failures = val; break;
        default: ret = -EINVAL; break;
        }
    }
out:
    ubi_put_device(ubi);
    return ret;
}

const file_operations dfs_fops = {
    .owner = THIS_MODULE,
    .open = simple_open,
    .llseek = no_seek_end_llseek,
    .read = dfs_file_read,
    .write = dfs_file_write,
};

// The erase-counter listing: one record per PEB number.
void* eraseblk_count_seq_start(seq_file* s, loff_t* pos)
{
    auto* ubi = static_cast<ubi_device*>(s->private_);
    return *pos < ubi->peb_count ? pos : nullptr;
}

void* eraseblk_count_seq_next(seq_file* s, void* v, loff_t* pos)
{
    auto* ubi = static_cast<ubi_device*>(s->private_);
    *pos += 1;
    return *pos < ubi->peb_count ? pos : nullptr;
}

void eraseblk_count_seq_stop(seq_file*, void*) {}

int eraseblk_count_seq_show(seq_file* s, void* iter)
{
    auto* ubi = static_cast<ubi_device*>(s->private_);
    int pnum = int(*static_cast<loff_t*>(iter));
    int err = ubi_io_is_bad(ubi, pnum);
    // A positive result marks a bad PEB, which is left out without stopping the listing; a
    // negative one is an error and is passed on.
    if (err)
        return err < 0 ? err : 0;
    if (pnum == 0)
        seq_puts(s, "physical_block_number\terase_count\n");
    // Stays -1 when the PEB has no wear-levelling entry, and then no row is printed. An erase
    // count of 0 is valid and does get a row.
    int ec = -1;
    {
        // The lock keeps the table entry from changing while its count is copied. It is released
        // before seq_printf, which needs only the copy.
        spin_guard guard(&ubi->wl_lock);
        ubi_wl_entry* wl = ubi->lookuptbl ? ubi->lookuptbl[pnum] : nullptr;
        if (wl)
            ec = wl->ec;
    }
    if (ec >= 0)
        seq_printf(s, "%-22d\t%-11d\n", pnum, ec);
    return 0;
}

const seq_operations eraseblk_count_seq_ops = {
    .start = eraseblk_count_seq_start,
    .stop = eraseblk_count_seq_stop,
    .next = eraseblk_count_seq_next,
    .show = eraseblk_count_seq_show,
};

// Takes a device reference that lasts as long as the file is open, so the seq callbacks can use
// the pointer in private_ without looking the device up again. If seq_open fails the reference is
// dropped here, because release will not run.
int eraseblk_count_open(inode* ino, file* f)
{
    auto ubi_num = int(reinterpret_cast<uintptr_t>(ino->i_private));
    ubi_device* ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    int err = seq_open(f, &eraseblk_count_seq_ops);
    if (err) {
        ubi_put_device(ubi);
        return err;
    }
    static_cast<seq_file*>(f->private_data)->private_ = ubi;
    return 0;
}

int eraseblk_count_release(inode* ino, file* f)
{
    // The device pointer must be fetched before seq_release, which frees the seq_file that holds
    // it.
    auto* ubi = static_cast<ubi_device*>(static_cast<seq_file*>(f->private_data)->private_);
    ubi_put_device(ubi);
    return seq_release(ino, f);
}

const file_operations eraseblk_count_fops = {
    .owner = THIS_MODULE,
    .open = eraseblk_count_open,
    .release = eraseblk_count_release,
    .llseek = seq_lseek,
    .read = seq_read,
};

// The order must match the UBI_DBG_ constants, because the index here also becomes the index in
// dfs_knobs. Swapping two names would make each file read and change the other's setting.
const char* const knob_names[UBI_DBG_KNOBS] = {
    "chk_gen",
    "chk_io",
    "chk_fastmap",
    "tst_disable_bgt",
    "tst_emulate_bitflips",
    "tst_emulate_io_failures",
    "tst_emulate_power_cut",
    "tst_emulate_power_cut_min",
    "tst_emulate_power_cut_max",
};

}  // namespace

int ubi_debugfs_init()
{
    dfs_rootdir = debugfs_create_dir("ubi", nullptr);
    if (!dfs_rootdir || IS_ERR(dfs_rootdir)) {
        // Creation can fail with a null or with an error pointer; null carries no code, so -ENODEV
        // stands in for it.
        int err = dfs_rootdir ? int(PTR_ERR(dfs_rootdir)) : -ENODEV;
        dfs_rootdir = nullptr;
        pr_err("UBI error: cannot create \"ubi\" debugfs directory, error %d\n", err);
        return err;
    }
    return 0;
}

void ubi_debugfs_exit()
{
    debugfs_remove(dfs_rootdir);
    dfs_rootdir = nullptr;
}

int ubi_debugfs_init_dev(ubi_device* ubi)
{
    ubi_debug_info* d = &ubi->dbg;
    int n = snprintf(d->dfs_dir_name, sizeof(d->dfs_dir_name), "ubi%d", ubi->ubi_num);
    // snprintf returns the length the full name needs, not what was written, so a result above the
    // buffer size less one means that the name was cut.
    if (n > int(sizeof(d->dfs_dir_name)) - 1)
        return -EINVAL;
    d->dfs_dir = debugfs_create_dir(d->dfs_dir_name, dfs_rootdir);
    // The number itself is packed into the pointer and nothing is allocated; device_of and
    // eraseblk_count_open unpack it from i_private.
    void* data = reinterpret_cast<void*>(uintptr_t(ubi->ubi_num));
    for (int i = 0; i < UBI_DBG_KNOBS; i++)
        d->dfs_knobs[i] = debugfs_create_file(knob_names[i], 0600, d->dfs_dir, data, &dfs_fops);
    debugfs_create_file("detailed_erase_block_info", 0400, d->dfs_dir, data, &eraseblk_count_fops);
    return 0;
}

void ubi_debugfs_exit_dev(ubi_device* ubi)
{
    // Removes the directory together with the files in it, so the knob files need no separate
    // removal.
    debugfs_remove(ubi->dbg.dfs_dir);
    ubi->dbg.dfs_dir = nullptr;
}

}  // namespace orvek
