// The volume table: two identical copies in the two LEBs of the layout
// volume. An update replaces copy 0 and then copy 1, so at attach copy 0 is
// preferred when both are valid, and a damaged copy is rebuilt from the
// other; an empty device gets a fresh table.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

#include "ubi.h"

namespace orvek {

// Loads, checks and updates the table that describes the volumes of a UBI device. At attach,
// ubi_read_volume_table sizes the table, gets it from process_lvol or create_empty_lvol, turns its
// records into volume objects with init_volumes and compares those with what the scan found. At
// run time ubi_change_vtbl_record and ubi_vtbl_rename_volumes edit ubi->vtbl in memory and then
// write it out whole through vtbl_write_copies. Both paths depend on vtbl_slots and vtbl_size,
// which the attach sets first, and on a slot of ubi->volumes behind the user volumes that holds
// the layout volume.
constinit const ubi_vtbl_record ubi_empty_vtbl_record = {
    .reserved_pebs = {}, .alignment = {}, .data_pad = {}, .vol_type = 0, .upd_marker = 0, .name_len = {},
    .name = {}, .flags = 0, .padding = {}, .crc = cpu_to_be32(0xf116c36b)};

namespace {

// Replaces copy 0 and then copy 1 with the in-memory table. On error,
// *copy0_done says whether copy 0 already holds the new table.
int vtbl_write_copies(ubi_device* ubi, bool* copy0_done)
{
    // init_volumes stores the layout volume at index vtbl_slots, right behind the user volumes, so
    // the attach must have got that far before a table can be written here.
    ubi_volume* layout_vol = ubi->volumes[ubi->vtbl_slots];
    *copy0_done = false;
    // The loop stops at the first failure. If copy 0 fails, copy 1 has not been touched and still
    // holds the previous table.
    for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
        int err = ubi_eba_atomic_leb_change(ubi, layout_vol, i, ubi->vtbl, ubi->vtbl_size);
        if (err)
            return err;
        *copy0_done = true;
    }
    return 0;
}

// Returns 0 for a good table, 1 when a CRC does not match and -EINVAL when a record has a matching
// CRC but impossible contents. process_lvol depends on the difference: after 1 it turns to the
// other copy, after a negative result it gives up the attach.
int vtbl_check(const ubi_device* ubi, const ubi_vtbl_record* vtbl)
{
    int i, reserved_pebs, alignment, data_pad, vol_type, name_len, upd_marker, err;
    const char* name;
    for (i = 0; i < ubi->vtbl_slots; i++) {
        cond_resched();
        reserved_pebs = int(be32_to_cpu(vtbl[i].reserved_pebs));
        alignment = int(be32_to_cpu(vtbl[i].alignment));
        data_pad = int(be32_to_cpu(vtbl[i].data_pad));
        upd_marker = vtbl[i].upd_marker;
        vol_type = vtbl[i].vol_type;
        name_len = be16_to_cpu(vtbl[i].name_len);
        name = &vtbl[i].name[0];
        // The CRC is tested before the fields are judged, so a failure further down means the
        // record was written with bad values, not that it was damaged on flash.
        u32 crc = ubi_crc32(&vtbl[i], UBI_VTBL_RECORD_SIZE_CRC);
        if (be32_to_cpu(vtbl[i].crc) != crc) {
            ubi_err(ubi, "bad CRC at record %u: %#08x, not %#08x", unsigned(i), crc, be32_to_cpu(vtbl[i].crc));
            ubi_dump_vtbl_record(&vtbl[i], i);
            return 1;
        }
        if (reserved_pebs == 0) {
            // A record that reserves no PEBs marks a free slot and must match the empty record
            // byte for byte, CRC included; leftovers of an old volume are refused.
            if (memcmp(&vtbl[i], &ubi_empty_vtbl_record, UBI_VTBL_RECORD_SIZE)) {
                err = 2;
                goto bad;
            }
            continue;
        }
        // The 32-bit fields were converted to int, so a stored value of 2^31 or more shows up here
        // as negative.
        if (reserved_pebs < 0 || alignment < 0 || data_pad < 0 || name_len < 0) {
            err = 3;
            goto bad;
        }
        // Zero has to be refused here, because the next two checks divide by the alignment.
        if (alignment > ubi->leb_size || alignment == 0) {
            err = 4;
            goto bad;
        }
        if (alignment != 1 && alignment % ubi->min_io_size) {
            err = 5;
            goto bad;
        }
        // data_pad is the tail of a LEB that the alignment leaves unused. With a LEB size of
        // 126976 and an alignment of 8192, 15 units fit (122880 bytes) and data_pad must be 4096.
        if (data_pad != ubi->leb_size % alignment) {
            ubi_err(ubi, "bad data_pad, has to be %d", ubi->leb_size % alignment);
            err = 6;
            goto bad;
        }
        if (vol_type != UBI_VID_DYNAMIC && vol_type != UBI_VID_STATIC) {
            err = 7;
            goto bad;
        }
        if (upd_marker != 0 && upd_marker != 1) {
            err = 8;
            goto bad;
        }
        if (reserved_pebs > ubi->good_peb_count) {
            ubi_err(ubi, "too large reserved_pebs %d, good PEBs %d", reserved_pebs, ubi->good_peb_count);
            err = 9;
            goto bad;
        }
        // This bound must come before the strnlen below, which looks at name_len + 1 bytes of the
        // name array.
        if (name_len > UBI_VOL_NAME_MAX) {
            err = 10;
            goto bad;
        }
        if (name[0] == '\0') {
            err = 11;
            goto bad;
        }
        // Looking one byte past the stated length catches both kinds of mismatch. For name_len 4,
        // "data" gives 4 and passes, "da" gives 2, and a name that goes on after four characters
        // gives 5.
        if (name_len != int(strnlen(name, size_t(name_len) + 1))) {
            err = 12;
            goto bad;
        }
    }
    // Names must be unique across the table, so each pair of records is compared once. Free slots
    // have length 0 and are skipped by the len1 test.
    for (i = 0; i < ubi->vtbl_slots - 1; i++) {
        for (int n = i + 1; n < ubi->vtbl_slots; n++) {
            int len1 = be16_to_cpu(vtbl[i].name_len);
            int len2 = be16_to_cpu(vtbl[n].name_len);
            if (len1 > 0 && len1 == len2 && !strncmp(vtbl[i].name, vtbl[n].name, size_t(len1))) {
                ubi_err(ubi, "volumes %d and %d have the same name \"%s\"", i, n, vtbl[i].name);
                ubi_dump_vtbl_record(&vtbl[i], i);
                ubi_dump_vtbl_record(&vtbl[n], n);
                return -EINVAL;
            }
        }
    }
    return 0;
bad:
    ubi_err(ubi, "volume table check failed: record %d, error %d", i, err);
    ubi_dump_vtbl_record(&vtbl[i], i);
    return -EINVAL;
}

// Writes the table into a fresh PEB as LEB `copy` of the layout volume and records that PEB in the
// attach information. It is for attach time, when PEBs still come from ubi_early_get_peb;
// vtbl_write_copies does the job later.
int create_vtbl(ubi_device* ubi, ubi_attach_state* ai, int copy, const void* vtbl)
{
    int err, tries = 0;
    ubi_vid_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
    if (!vidb)
        return -ENOMEM;
    ubi_vid_hdr* vid_hdr = ubi_get_vid_hdr(vidb);
    ubi_attach_eb* new_aeb;
retry:
    new_aeb = ubi_early_get_peb(ubi, ai);
    if (IS_ERR(new_aeb)) {
        err = int(PTR_ERR(new_aeb));
        goto out_free;
    }
    vid_hdr->vol_type = UBI_VID_DYNAMIC;
    vid_hdr->vol_id = cpu_to_be32(u32(UBI_LAYOUT_VOLUME_ID));
    vid_hdr->compat = UBI_LAYOUT_VOLUME_COMPAT;
    vid_hdr->data_size = vid_hdr->used_ebs = vid_hdr->data_pad = cpu_to_be32(0);
    vid_hdr->lnum = cpu_to_be32(u32(copy));
    // A number above the highest one found by the scan makes this LEB newer than an existing PEB
    // with the same LEB number. A retry takes another new number.
    vid_hdr->sqnum = cpu_to_be64(++ai->max_sqnum);
    err = ubi_io_write_vid_hdr(ubi, new_aeb->pnum, vidb);
    if (err)
        goto write_error;
    err = ubi_io_write_data(ubi, vtbl, new_aeb->pnum, 0, ubi->vtbl_size);
    if (err)
        goto write_error;
    // The call receives the PEB number and erase counter, not the entry itself, so new_aeb is
    // freed below whether or not adding succeeded.
    err = ubi_add_to_av(ubi, ai, new_aeb->pnum, new_aeb->ec, vid_hdr, 0);
    ubi_free_aeb(ai, new_aeb);
    ubi_free_vid_buf(vidb);
    return err;

write_error:
    // Only -EIO is worth another PEB. The first attempt plus five retries makes at most six
    // writes; after that, or on another error, the entry is freed and the error returned.
    if (err == -EIO && ++tries <= 5) {
        // The PEB goes back for erasure; another one is tried.
        list_add(&new_aeb->list, &ai->erase);
        goto retry;
    }
    ubi_free_aeb(ai, new_aeb);
out_free:
    ubi_free_vid_buf(vidb);
    return err;
}

// Reads both copies, picks the valid one and rewrites the other from it if needed. The returned
// buffer belongs to the caller, and the other one is freed here; on error both are freed and an
// ERR_PTR is returned.
ubi_vtbl_record* process_lvol(ubi_device* ubi, ubi_attach_state* ai, ubi_attach_vol* av)
{
    int err;
    ubi_vtbl_record* leb[UBI_LAYOUT_VOLUME_EBS] = {nullptr, nullptr};
    // Both copies start out as corrupted, so a LEB that the scan did not find is handled like a
    // damaged one.
    int leb_corrupted[UBI_LAYOUT_VOLUME_EBS] = {1, 1};

    for (rb_node* n = rb_first(&av->root); n; n = rb_next(n)) {
        ubi_attach_eb* aeb = rb_entry(n, ubi_attach_eb, rb);
        if (aeb->lnum < 0 || aeb->lnum >= UBI_LAYOUT_VOLUME_EBS)
            continue;
        leb[aeb->lnum] = static_cast<ubi_vtbl_record*>(vzalloc(size_t(ubi->vtbl_size)));
        if (!leb[aeb->lnum]) {
            err = -ENOMEM;
            goto out_free;
        }
        err = ubi_io_read_data(ubi, leb[aeb->lnum], aeb->pnum, 0, ubi->vtbl_size);
        // Corrected bit flips and uncorrectable data do not stop the attach, since the CRCs in
        // vtbl_check decide whether the content is usable. The scrub mark makes ubi_wl_init file
        // the PEB in the scrub tree, so its data gets moved.
        if (err == UBI_IO_FLIPS || err == -EBADMSG)
            aeb->scrub = 1;
        else if (err)
            goto out_free;
    }

    // Preset for the exits below that do not set err themselves: a negative result from vtbl_check
    // and the case of two corrupted copies.
    err = -EINVAL;
    if (leb[0]) {
        leb_corrupted[0] = vtbl_check(ubi, leb[0]);
        if (leb_corrupted[0] < 0)
            goto out_free;
    }
    if (!leb_corrupted[0]) {
        if (!leb[1])
            leb_corrupted[1] = 1;
        else
            leb_corrupted[1] = memcmp(leb[0], leb[1], size_t(ubi->vtbl_size)) != 0;
        // Copy 1 is compared with copy 0 instead of being checked by itself. It may be perfectly
        // valid but older, after an update that was cut between the two writes, and is then
        // brought up to date here.
        if (leb_corrupted[1]) {
            ubi_warn(ubi, "volume table copy #2 is corrupted");
            err = create_vtbl(ubi, ai, 1, leb[0]);
            if (err)
                goto out_free;
            ubi_msg(ubi, "volume table was restored");
        }
        vfree(leb[1]);
        return leb[0];
    }
    // Reached when copy 0 is absent or has a bad CRC; copy 1 must now pass the full check.
    if (leb[1]) {
        leb_corrupted[1] = vtbl_check(ubi, leb[1]);
        if (leb_corrupted[1] < 0)
            goto out_free;
    }
    if (leb_corrupted[1]) {
        ubi_err(ubi, "both volume tables are corrupted");
        goto out_free;
    }
    ubi_warn(ubi, "volume table copy #1 is corrupted");
    err = create_vtbl(ubi, ai, 0, leb[1]);
    if (err)
        goto out_free;
    ubi_msg(ubi, "volume table was restored");
    vfree(leb[0]);
    return leb[1];

out_free:
    vfree(leb[0]);
    vfree(leb[1]);
    return static_cast<ubi_vtbl_record*>(ERR_PTR(err));
}

// Builds a table in which each slot holds the empty record and writes both copies. The buffer is
// handed to the caller as the in-memory table; on failure it is freed and an ERR_PTR returned.
ubi_vtbl_record* create_empty_lvol(ubi_device* ubi, ubi_attach_state* ai)
{
    auto* vtbl = static_cast<ubi_vtbl_record*>(vzalloc(size_t(ubi->vtbl_size)));
    if (!vtbl)
        return static_cast<ubi_vtbl_record*>(ERR_PTR(-ENOMEM));
    // Zeroed memory would not do: vtbl_check also tests the CRC of free slots, and the empty
    // record carries the matching one.
    for (int i = 0; i < ubi->vtbl_slots; i++)
        memcpy(&vtbl[i], &ubi_empty_vtbl_record, UBI_VTBL_RECORD_SIZE);
    for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
        int err = create_vtbl(ubi, ai, i, vtbl);
        if (err) {
            vfree(vtbl);
            return static_cast<ubi_vtbl_record*>(ERR_PTR(err));
        }
    }
    return vtbl;
}

// Creates a volume object for each used record, adds the layout volume and moves the PEBs they
// reserve from avail_pebs to rsvd_pebs. On error the objects already stored in ubi->volumes stay
// there, and ubi_read_volume_table frees them.
int init_volumes(ubi_device* ubi, const ubi_attach_state* ai, const ubi_vtbl_record* vtbl)
{
    int reserved_pebs = 0;
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        cond_resched();
        if (be32_to_cpu(vtbl[i].reserved_pebs) == 0)
            continue;
        auto* vol = static_cast<ubi_volume*>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
        if (!vol)
            return -ENOMEM;
        vol->reserved_pebs = int(be32_to_cpu(vtbl[i].reserved_pebs));
        vol->alignment = int(be32_to_cpu(vtbl[i].alignment));
        vol->data_pad = int(be32_to_cpu(vtbl[i].data_pad));
        vol->upd_marker = vtbl[i].upd_marker;
        vol->vol_type = vtbl[i].vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
        vol->name_len = be16_to_cpu(vtbl[i].name_len);
        vol->usable_leb_size = ubi->leb_size - vol->data_pad;
        memcpy(vol->name, vtbl[i].name, size_t(vol->name_len));
        vol->name[vol->name_len] = '\0';
        vol->vol_id = i;
        if (vtbl[i].flags & UBI_VTBL_SKIP_CRC_CHECK_FLG)
            vol->skip_check = 1;
        if (vtbl[i].flags & UBI_VTBL_AUTORESIZE_FLG) {
            // A value of -1 means that no auto-resize volume is known yet. A second one is
            // refused; vol is not in ubi->volumes at this point, so it has to be freed here.
            if (ubi->autoresize_vol_id != -1) {
                ubi_err(ubi, "more than one auto-resize volume (%d and %d)", ubi->autoresize_vol_id, i);
                kfree(vol);
                return -EINVAL;
            }
            ubi->autoresize_vol_id = i;
        }
        ubi_assert(!ubi->volumes[i]);
        ubi->volumes[i] = vol;
        ubi->vol_count += 1;
        vol->ubi = ubi;
        reserved_pebs += vol->reserved_pebs;

        // The sizes of a dynamic volume follow from its reservation alone. Those of a static
        // volume depend on the LEBs found by the scan.
        if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
            vol->used_ebs = vol->reserved_pebs;
            vol->last_eb_bytes = vol->usable_leb_size;
            vol->used_bytes = s64(vol->used_ebs) * vol->usable_leb_size;
            continue;
        }
        ubi_attach_vol* av = ubi_find_av(ai, i);
        if (!av || !av->leb_count)
            continue;  // an empty static volume
        // The scan must have found as many LEBs as the volume headers announce. If some are
        // missing, the volume is only flagged as corrupted and the attach goes on.
        if (av->leb_count != av->used_ebs) {
            ubi_warn(ubi, "static volume %d misses %d LEBs - corrupted", av->vol_id, av->used_ebs - av->leb_count);
            vol->corrupted = 1;
            continue;
        }
        vol->used_ebs = av->used_ebs;
        // All LEBs but the last are full. With 3 used LEBs of 126976 usable bytes and 1000 bytes
        // in the last, used_bytes is 2 * 126976 + 1000 = 254952.
        vol->used_bytes = s64(vol->used_ebs - 1) * vol->usable_leb_size;
        vol->used_bytes += av->last_data_size;
        vol->last_eb_bytes = av->last_data_size;
    }

    // The layout volume has no record in the table, so its object is filled in by hand. Fields not
    // set here, data_pad among them, stay zero from kzalloc.
    auto* vol = static_cast<ubi_volume*>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
    if (!vol)
        return -ENOMEM;
    vol->reserved_pebs = UBI_LAYOUT_VOLUME_EBS;
    vol->alignment = 1;
    vol->vol_type = UBI_DYNAMIC_VOLUME;
    vol->name_len = int(sizeof("layout volume") - 1);
    // Copies 14 bytes: the 13 characters counted by name_len and the terminating zero.
    memcpy(vol->name, "layout volume", size_t(vol->name_len) + 1);
    vol->usable_leb_size = ubi->leb_size;
    vol->used_ebs = vol->reserved_pebs;
    vol->last_eb_bytes = ubi->leb_size;
    vol->used_bytes = s64(vol->used_ebs) * (ubi->leb_size - vol->data_pad);
    vol->vol_id = UBI_LAYOUT_VOLUME_ID;
    vol->ref_count = 1;
    ubi_assert(!ubi->volumes[ubi->vtbl_slots]);
    ubi->volumes[ubi->vtbl_slots] = vol;
    ubi->vol_count += 1;
    vol->ubi = ubi;
    reserved_pebs += vol->reserved_pebs;

    if (reserved_pebs > ubi->avail_pebs) {
        ubi_err(ubi, "not enough PEBs, required %d, available %d", reserved_pebs, ubi->avail_pebs);
        if (ubi->corr_peb_count)
            ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
        return -ENOSPC;
    }
    ubi->rsvd_pebs += reserved_pebs;
    ubi->avail_pebs -= reserved_pebs;
    return 0;
}

// Compares one volume object with what the scan found for it. A contradiction is logged, with a
// number telling which test failed, and ends the attach with -EINVAL.
int check_av(const ubi_volume* vol, const ubi_attach_vol* av)
{
    int err;
    // LEB numbers start at 0, so a volume with 4 reserved PEBs may have LEBs 0 to 3.
    if (av->highest_lnum >= vol->reserved_pebs) {
        err = 1;
        goto bad;
    }
    if (av->leb_count > vol->reserved_pebs) {
        err = 2;
        goto bad;
    }
    if (av->vol_type != vol->vol_type) {
        err = 3;
        goto bad;
    }
    if (av->used_ebs > vol->reserved_pebs) {
        err = 4;
        goto bad;
    }
    if (av->data_pad != vol->data_pad) {
        err = 5;
        goto bad;
    }
    return 0;
bad:
    ubi_err(vol->ubi, "bad attaching information, error %d", err);
    ubi_dump_av(av);
    ubi_dump_vol_info(vol);
    return -EINVAL;
}

// Must run after init_volumes, whose objects it compares with the scan results. Scan results
// without a matching volume are dropped from ai.
int check_attaching_info(const ubi_device* ubi, ubi_attach_state* ai)
{
    if (ai->vols_found > ubi->vtbl_slots + 1) {
        ubi_err(ubi, "found %d volumes while attaching, maximum is %d + %d", ai->vols_found, 1, ubi->vtbl_slots);
        return -EINVAL;
    }
    if (ai->highest_vol_id >= ubi->vtbl_slots + 1 && ai->highest_vol_id < UBI_INTERNAL_VOL_START) {
        ubi_err(ubi, "too large volume ID %d found", ai->highest_vol_id);
        return -EINVAL;
    }
    for (int i = 0; i < ubi->vtbl_slots + 1; i++) {
        cond_resched();
        // The last round covers the layout volume, which sits at index vtbl_slots but is known to
        // the scan by its internal ID.
        int vol_id = i == ubi->vtbl_slots ? UBI_LAYOUT_VOLUME_ID : i;
        ubi_attach_vol* av = ubi_find_av(ai, vol_id);
        ubi_volume* vol = ubi->volumes[i];
        if (!vol) {
            // These LEBs belong to a volume the table does not list. Removing them keeps
            // ubi_wl_init, which walks ai->volumes, from filing their PEBs as used.
            if (av)
                ubi_remove_av(ai, av);
            continue;
        }
        if (vol->reserved_pebs == 0) {
            ubi_assert(i < ubi->vtbl_slots);
            if (!av)
                continue;
            ubi_remove_av(ai, av);
            continue;
        }
        if (av) {
            int err = check_av(vol, av);
            if (err)
                return err;
        }
    }
    return 0;
}

void self_check_vtbl(const ubi_device* ubi)
{
    if (ubi_dbg_chk_gen(ubi) && vtbl_check(ubi, ubi->vtbl)) {
        ubi_err(ubi, "self-check failed");
        BUG();
    }
}

}  // namespace

// Copy 0 decides what the next attach finds: when it was not replaced, the
// old records go back into memory too, so that a later table write does not
// persist a change its caller saw fail; once copy 0 holds the change it
// stays, and only copy 1 is stale until the next write.
int ubi_change_vtbl_record(ubi_device* ubi, int idx, ubi_vtbl_record* vtbl_rec)
{
    ubi_assert(idx >= 0 && idx < ubi->vtbl_slots);
    // A null vtbl_rec means that the slot is to be emptied. The work is done on a local copy, and
    // the caller's record gets just the new CRC.
    ubi_vtbl_record rec = vtbl_rec ? *vtbl_rec : ubi_empty_vtbl_record;
    rec.crc = cpu_to_be32(ubi_crc32(&rec, UBI_VTBL_RECORD_SIZE_CRC));
    if (vtbl_rec)
        vtbl_rec->crc = rec.crc;
    ubi_vtbl_record old = ubi->vtbl[idx];
    ubi->vtbl[idx] = rec;
    bool copy0_done;
    int err = vtbl_write_copies(ubi, &copy0_done);
    if (err && !copy0_done)
        ubi->vtbl[idx] = old;
    if (!err)
        self_check_vtbl(ubi);
    return err;
}

// Applies a list of renames and removals as one change: the records are all edited in memory first
// and then written together, so no copy on flash ever holds half of the list.
int ubi_vtbl_rename_volumes(ubi_device* ubi, list_head* rename_list)
{
    void* saved = vmalloc(size_t(ubi->vtbl_size));
    if (!saved)
        return -ENOMEM;
    memcpy(saved, ubi->vtbl, size_t(ubi->vtbl_size));
    for (ubi_rename_entry& re : list_entries<&ubi_rename_entry::list>(rename_list)) {
        ubi_volume* vol = re.desc->vol;
        ubi_vtbl_record* vtbl_rec = &ubi->vtbl[vol->vol_id];
        if (re.remove) {
            *vtbl_rec = ubi_empty_vtbl_record;
            continue;
        }
        vtbl_rec->name_len = cpu_to_be16(u16(re.new_name_len));
        memcpy(vtbl_rec->name, re.new_name, size_t(re.new_name_len));
        // Clears the rest of the array, which terminates the new name and removes the end of a
        // longer old one. Going from "database" to "data" overwrites "base" with zeros.
        memset(vtbl_rec->name + re.new_name_len, 0, size_t(UBI_VOL_NAME_MAX + 1 - re.new_name_len));
        vtbl_rec->crc = cpu_to_be32(ubi_crc32(vtbl_rec, UBI_VTBL_RECORD_SIZE_CRC));
    }
    bool copy0_done;
    int err = vtbl_write_copies(ubi, &copy0_done);
    // Same rule as for a single record: memory goes back to the saved table unless copy 0 already
    // holds the new one.
    if (err && !copy0_done)
        memcpy(ubi->vtbl, saved, size_t(ubi->vtbl_size));
    vfree(saved);
    if (!err)
        self_check_vtbl(ubi);
    return err;
}

// Entry point at attach. On success ubi->vtbl and the volume objects are ready and the PEB
// counters are set; on failure ubi->vtbl is null and the volumes created so far are freed.
int ubi_read_volume_table(ubi_device* ubi, ubi_attach_state* ai)
{
    int err;
    if (ubi->leb_size < UBI_VTBL_RECORD_SIZE) {
        ubi_err(ubi, "LEB size too small for a volume record");
        return -EINVAL;
    }
    ubi->vtbl_slots = ubi->leb_size / UBI_VTBL_RECORD_SIZE;
    if (ubi->vtbl_slots > UBI_MAX_VOLUMES)
        ubi->vtbl_slots = UBI_MAX_VOLUMES;
    ubi->vtbl_size = ubi->vtbl_slots * UBI_VTBL_RECORD_SIZE;
    // Rounds up to whole I/O units, which the mask does correctly only for a min_io_size that is a
    // power of two. With units of 2048, 22016 bytes become 22528.
    ubi->vtbl_size = (ubi->vtbl_size + ubi->min_io_size - 1) & ~(ubi->min_io_size - 1);

    ubi_attach_vol* av = ubi_find_av(ai, UBI_LAYOUT_VOLUME_ID);
    if (!av) {
        // A fresh table is written just when the scan reported an empty device. On a device with
        // data, a lost layout volume is an error, because an empty table would disown the existing
        // volumes.
        if (ai->is_empty) {
            ubi->vtbl = create_empty_lvol(ubi, ai);
            if (IS_ERR(ubi->vtbl)) {
                err = int(PTR_ERR(ubi->vtbl));
                ubi->vtbl = nullptr;
                return err;
            }
        } else {
            ubi_err(ubi, "the layout volume was not found");
            return -EINVAL;
        }
    } else {
        if (av->leb_count > UBI_LAYOUT_VOLUME_EBS) {
            ubi_err(ubi, "too many LEBs (%d) in layout volume", av->leb_count);
            return -EINVAL;
        }
        ubi->vtbl = process_lvol(ubi, ai, av);
        if (IS_ERR(ubi->vtbl)) {
            err = int(PTR_ERR(ubi->vtbl));
            ubi->vtbl = nullptr;
            return err;
        }
    }
    // Must be set before init_volumes, which checks its reservations against avail_pebs and
    // subtracts them.
    ubi->avail_pebs = ubi->good_peb_count - ubi->corr_peb_count;
    err = init_volumes(ubi, ai, ubi->vtbl);
    if (err)
        goto out_free;
    err = check_attaching_info(ubi, ai);
    if (err)
        goto out_free;
    return 0;
out_free:
    vfree(ubi->vtbl);
    ubi->vtbl = nullptr;
    ubi_free_all_volumes(ubi);
    return err;
}

}  // namespace orvek
