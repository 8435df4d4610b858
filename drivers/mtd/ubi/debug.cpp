// Dumps of UBI records, printed by the error paths, and the debug hooks.
#include <orvek/hexdump.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/slab.h>
#include <orvek/sched.h>
#include <orvek/sprintf.h>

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

// TODO(interim): the volume, volume-table and attach-record dumps print
// their title line only, until the self-check and debugfs code exists.
void ubi_dump_vol_info(const ubi_volume* vol) { pr_err("Volume information dump:\n"); }
void ubi_dump_vtbl_record(const ubi_vtbl_record* r, int idx) { pr_err("Volume table record %d dump:\n", idx); }
void ubi_dump_av(const ubi_attach_vol* av) { pr_err("Volume attaching information dump:\n"); }
void ubi_dump_aeb(const ubi_attach_eb* aeb, int type) { pr_err("eraseblock attaching information dump:\n"); }
void ubi_dump_flash(ubi_device* ubi, int pnum, int offset, int len) {}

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
