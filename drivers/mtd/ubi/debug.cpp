// Dumps of UBI records, printed by the error paths, and the debug hooks.
#include <orvek/hexdump.h>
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

void ubi_msg(const ubi_device* ubi, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    pr_notice("ubi%d: %pV\n", ubi->ubi_num, &vaf);
    va_end(args);
}

void __ubi_warn(const ubi_device* ubi, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    pr_warn("ubi%d warning: %s: %pV\n", ubi->ubi_num, func, &vaf);
    va_end(args);
}

void __ubi_err(const ubi_device* ubi, const char* func, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    pr_err("ubi%d error: %s: %pV\n", ubi->ubi_num, func, &vaf);
    va_end(args);
}

void ubi_assert_failed(const char* func, unsigned line)
{
    pr_crit("UBI assert failed in %s at %u (pid %d)\n", func, line, current->pid);
    dump_stack();
}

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
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, vid_hdr, UBI_VID_HDR_SIZE, true);
}

namespace {

// Prints the name when it is exactly name_len characters long, else its
// first five characters.
void dump_name(const char* name, int name_len, int width)
{
    if (name_len <= UBI_VOL_NAME_MAX && int(strnlen(name, size_t(name_len + 1))) == name_len) {
        pr_err("\t%-*s%s\n", width, "name", name);
    } else {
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
    memcpy(nm, req->name, 16);
    nm[16] = '\0';
    pr_err("\t1st 16 characters of name: %s\n", nm);
}

void ubi_dump_flash(ubi_device* ubi, int pnum, int offset, int len)
{
    size_t read;
    void* buf = vmalloc(size_t(len));
    if (!buf)
        return;
    loff_t addr = loff_t(pnum) * ubi->peb_size + offset;
    int err = mtd_read(ubi->mtd, addr, size_t(len), &read, static_cast<u8*>(buf));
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

// TODO(interim): the I/O self-checks pass and no failure, bit flip or power
// cut is emulated, until the self-check and debugfs code exists.
int ubi_self_check_all_ff(ubi_device* ubi, int pnum, int offset, int len) { return 0; }
int ubi_dbg_power_cut(ubi_device* ubi, int caller) { return 0; }
bool ubi_dbg_is_bitflip(const ubi_device* ubi) { return false; }
bool ubi_dbg_is_write_failure(const ubi_device* ubi) { return false; }
bool ubi_dbg_is_erase_failure(const ubi_device* ubi) { return false; }

// TODO(interim): no debugfs directories are made until the debugfs code of
// UBI exists.
int ubi_debugfs_init() { return 0; }
void ubi_debugfs_exit() {}
int ubi_debugfs_init_dev(ubi_device* ubi) { return 0; }
void ubi_debugfs_exit_dev(ubi_device* ubi) {}

}  // namespace orvek
