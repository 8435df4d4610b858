// The device and volume facts handed to volume users and notifiers.
#include "ubi.h"

namespace orvek {

void ubi_do_get_device_info(ubi_device* ubi, ubi_device_info* di)
{
    di->ubi_num = ubi->ubi_num;
    di->leb_size = ubi->leb_size;
    di->leb_start = ubi->leb_start;
    di->min_io_size = ubi->min_io_size;
    di->max_write_size = ubi->max_write_size;
    di->ro_mode = ubi->ro_mode;
    di->cdev = ubi->cdev_.dev;
}

void ubi_do_get_volume_info(ubi_device* ubi, ubi_volume* vol, ubi_volume_info* vi)
{
    vi->vol_id = vol->vol_id;
    vi->ubi_num = ubi->ubi_num;
    vi->size = vol->reserved_pebs;
    vi->used_bytes = vol->used_bytes;
    vi->vol_type = vol->vol_type;
    vi->corrupted = vol->corrupted;
    vi->upd_marker = vol->upd_marker;
    vi->alignment = vol->alignment;
    vi->usable_leb_size = vol->usable_leb_size;
    vi->name_len = vol->name_len;
    vi->name = vol->name;
    vi->cdev = vol->cdev_.dev;
    vi->dev = &vol->dev;
}

}  // namespace orvek
