// Volume records at attach and detach, and the resize auto-resize needs.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

#include "ubi.h"

namespace orvek {

// TODO(interim): a volume gets no character node or device object until
// volume management exists; the record is only kept in the device's table.
int ubi_add_volume(ubi_device* ubi, ubi_volume* vol) { return 0; }

// TODO(interim): freeing at detach clears the slot and frees the record and
// its table, as the volume's device-object release will.
void ubi_free_volume(ubi_device* ubi, ubi_volume* vol)
{
    ubi->volumes[vol->vol_id] = nullptr;
    ubi_eba_replace_table(vol, nullptr);
    kfree(vol);
}

// TODO(interim): only growing, as auto-resize at attach does, until volume
// management exists: the new table keeps the mapped LEBs, the record is
// written, and the PEBs move from the available ones to the volume.
int ubi_resize_volume(ubi_volume_desc* desc, int reserved_pebs)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int pebs = reserved_pebs - vol->reserved_pebs;
    if (pebs < 0 || vol->vol_type != UBI_DYNAMIC_VOLUME)
        return -EINVAL;
    if (pebs > ubi->avail_pebs)
        return -ENOSPC;
    ubi_eba_table* tbl = ubi_eba_create_table(vol, reserved_pebs);
    if (IS_ERR(tbl))
        return int(PTR_ERR(tbl));
    ubi_eba_copy_table(vol, tbl, vol->reserved_pebs);
    ubi_vtbl_record rec = ubi->vtbl[vol->vol_id];
    rec.reserved_pebs = cpu_to_be32(u32(reserved_pebs));
    int err = ubi_change_vtbl_record(ubi, vol->vol_id, &rec);
    if (err) {
        ubi_eba_destroy_table(tbl);
        return err;
    }
    ubi_eba_replace_table(vol, tbl);
    ubi->rsvd_pebs += pebs;
    ubi->avail_pebs -= pebs;
    vol->reserved_pebs = reserved_pebs;
    vol->used_ebs = reserved_pebs;
    vol->used_bytes = s64(vol->used_ebs) * vol->usable_leb_size;
    ubi_volume_notify(ubi, vol, UBI_EVT_RESIZED);
    return 0;
}

// TODO(interim): the UBI block devices arrive with their own code.
int ubiblock_init() { return 0; }

}  // namespace orvek
