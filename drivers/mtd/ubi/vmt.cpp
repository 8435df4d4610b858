// Volume management: creating, removing, resizing and renaming volumes,
// each volume's device object with its character node and attributes, and
// the check of every volume record against its volume-table record. Callers
// hold the device's device_mutex; slots, counts and reference counts change
// under the volumes lock, and events are sent without it.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "ubi.h"

namespace orvek {

namespace {

// Declared early because the attribute objects below store its address.
ssize_t vol_attribute_show(device* dev, device_attribute* attr, char* buf);

// Each attribute is read-only and takes its sysfs name from the macro argument. All share one show
// function, which tells them apart by the address of the object.
#define UBI_VOL_ATTR(n) device_attribute attr_vol_##n = {{#n, 0444}, vol_attribute_show, nullptr}
UBI_VOL_ATTR(reserved_ebs);
UBI_VOL_ATTR(type);
UBI_VOL_ATTR(name);
UBI_VOL_ATTR(corrupted);
UBI_VOL_ATTR(alignment);
UBI_VOL_ATTR(usable_eb_size);
UBI_VOL_ATTR(data_bytes);
UBI_VOL_ATTR(upd_marker);
#undef UBI_VOL_ATTR

attribute* volume_attrs[] = {&attr_vol_reserved_ebs.attr, &attr_vol_type.attr,           &attr_vol_name.attr,
                             &attr_vol_corrupted.attr,    &attr_vol_alignment.attr,      &attr_vol_usable_eb_size.attr,
                             &attr_vol_data_bytes.attr,   &attr_vol_upd_marker.attr,     nullptr};
const attribute_group volume_group = {nullptr, nullptr, nullptr, volume_attrs, nullptr};
const attribute_group* volume_groups[] = {&volume_group, nullptr};

// Takes a reference under the lock, formats one field without the lock, then drops the reference.
ssize_t vol_attribute_show(device* dev, device_attribute* attr, char* buf)
{
    ubi_volume* vol = container_of(dev, ubi_volume, dev);
    ubi_device* ubi = vol->ubi;
    {
        spin_guard guard(&ubi->volumes_lock);
        // Sysfs can call in while the volume is being created or removed. An empty slot, a slot
        // that holds another volume, or a dead volume gives -ENODEV.
        if (!ubi->volumes[vol->vol_id] || ubi->volumes[vol->vol_id] != vol || vol->is_dead)
            return -ENODEV;
        // While this reference is held, ubi_remove_volume and ubi_resize_volume see a count above
        // 1 and answer -EBUSY, so the fields can be read after the lock is released.
        vol->ref_count += 1;
    }
    ssize_t ret;
    if (attr == &attr_vol_reserved_ebs)
        ret = sysfs_emit(buf, "%d\n", vol->reserved_pebs);
    else if (attr == &attr_vol_type)
        ret = sysfs_emit(buf, "%s\n", vol->vol_type == UBI_DYNAMIC_VOLUME ? "dynamic" : "static");
    else if (attr == &attr_vol_name)
        ret = sysfs_emit(buf, "%s\n", vol->name);
    else if (attr == &attr_vol_corrupted)
        ret = sysfs_emit(buf, "%d\n", int(vol->corrupted));
    else if (attr == &attr_vol_alignment)
        ret = sysfs_emit(buf, "%d\n", vol->alignment);
    else if (attr == &attr_vol_usable_eb_size)
        ret = sysfs_emit(buf, "%d\n", vol->usable_leb_size);
    else if (attr == &attr_vol_data_bytes)
        ret = sysfs_emit(buf, "%lld\n", static_cast<long long>(vol->used_bytes));
    else if (attr == &attr_vol_upd_marker)
        ret = sysfs_emit(buf, "%d\n", int(vol->upd_marker));
    else
        ret = -EINVAL;
    {
        spin_guard guard(&ubi->volumes_lock);
        vol->ref_count -= 1;
        ubi_assert(vol->ref_count >= 0);
    }
    return ret;
}

// Runs when the last device reference is dropped, and frees what the volume owns: the node
// reference, the EBA table and then the record itself.
void vol_release(device* dev)
{
    ubi_volume* vol = container_of(dev, ubi_volume, dev);
    // Pairs with the reference kept by find_volume_fwnode. A volume without a matching node has a
    // null pointer here, which of_node_put accepts.
    of_node_put(vol->dev.of_node);
    ubi_eba_replace_table(vol, nullptr);
    kfree(vol);
}

// The "volumes" child of the MTD device's node that describes this volume.
void find_volume_fwnode(ubi_volume* vol)
{
    device_node* parent = vol->ubi->mtd->dev.of_node;
    if (!parent)
        return;
    device_node* volumes = of_get_child_by_name(parent, "volumes");
    if (!volumes)
        return;
    device_node* child;
    for_each_child_of_node(volumes, child) {
        const char* volname;
        u32 volid;
        // A property rules a child out only if it is present and differs. A child with just a
        // volid of 2 matches volume 2 under any name, and one with both properties has to pass
        // both tests.
        if (!of_property_read_string(child, "volname", &volname) &&
            strncmp(volname, vol->name, size_t(vol->name_len)))
            continue;
        if (!of_property_read_u32(child, "volid", &volid) && int(volid) != vol->vol_id)
            continue;
        vol->dev.of_node = child;  // the reference of the walk stays with the volume
        // Leaving the loop early skips the put that the walk would do on its next step, which is
        // how the volume comes to own the reference.
        break;
    }
    of_node_put(volumes);
}

// After device_initialize the record is reference counted: it has to be given up with put_device,
// which ends in vol_release, and not with a bare kfree.
void init_volume_device(ubi_device* ubi, ubi_volume* vol)
{
    device_initialize(&vol->dev);
    vol->dev.release = vol_release;
    vol->dev.parent = &ubi->dev;
    vol->dev.cls = &ubi_class;
    vol->dev.groups = volume_groups;
}

// The error messages when PEBs run short.
void report_no_pebs(ubi_device* ubi)
{
    if (ubi->corr_peb_count)
        ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corr_peb_count);
}

// Declared ahead because the public functions call it and its body stands at the end of the file.
void self_check_volumes(ubi_device* ubi);

}  // namespace

// Reserves an ID and PEBs, builds the in-memory volume, registers its device and writes the
// volume-table record last. A failure before that write leaves no trace of the volume in the
// table.
int ubi_create_volume(ubi_device* ubi, ubi_mkvol_record* req)
{
    int i, err, vol_id = req->vol_id;
    s64 reserved_pebs;
    dev_t dev;
    if (ubi->ro_mode)
        return -EROFS;
    auto* vol = static_cast<ubi_volume*>(kzalloc(sizeof(ubi_volume), GFP_KERNEL));
    if (!vol)
        return -ENOMEM;
    // Done right after the allocation, so that each error path below can release the record with
    // put_device.
    init_volume_device(ubi, vol);
    if (req->flags & UBI_VOL_SKIP_CRC_CHECK_FLG)
        vol->skip_check = 1;
    {
        spin_guard guard(&ubi->volumes_lock);
        // The lowest free slot is taken: with 0, 1 and 3 in use the new volume becomes 2. The
        // number goes back to the caller through req.
        if (vol_id == UBI_VOL_NUM_AUTO) {
            for (i = 0; i < ubi->vtbl_slots; i++)
                if (!ubi->volumes[i])
                    break;
            if (i == ubi->vtbl_slots) {
                ubi_err(ubi, "out of volume IDs");
                err = -ENFILE;
                // Leaving the block destroys the guard, so the lock is already free when
                // put_device runs at the label.
                goto out_unlocked;
            }
            vol_id = i;
            req->vol_id = vol_id;
        }
        if (ubi->volumes[vol_id]) {
            ubi_err(ubi, "volume %d already exists", vol_id);
            err = -EEXIST;
            goto out_unlocked;
        }
        for (i = 0; i < ubi->vtbl_slots; i++) {
            ubi_volume* v = ubi->volumes[i];
            // Names have to be unique among the live volumes; comparing the lengths first spares
            // most of the string compares.
            if (v && !v->is_dead && v->name_len == req->name_len && !strcmp(v->name, req->name)) {
                ubi_err(ubi, "volume \"%s\" exists (ID %d)", req->name, i);
                err = -EEXIST;
                goto out_unlocked;
            }
        }
        // The tail that does not fit the alignment is lost in each LEB. With 129024-byte LEBs and
        // an alignment of 4096 the remainder is 2048, so 126976 bytes are usable, and a request
        // for 200000 bytes takes 2 PEBs.
        vol->usable_leb_size = ubi->leb_size - ubi->leb_size % req->alignment;
        // Counted in 64 bits: a count beyond the PEBs is refused, not cut short.
        reserved_pebs = (req->bytes + vol->usable_leb_size - 1) / vol->usable_leb_size;
        if (reserved_pebs > ubi->avail_pebs) {
            ubi_err(ubi, "not enough PEBs, only %d available", ubi->avail_pebs);
            report_no_pebs(ubi);
            err = -ENOSPC;
            goto out_unlocked;
        }
        vol->reserved_pebs = int(reserved_pebs);
        // Check and reservation share one hold of the lock, so two users cannot both be granted
        // the same free PEBs.
        ubi->avail_pebs -= vol->reserved_pebs;
        ubi->rsvd_pebs += vol->reserved_pebs;
    }
    vol->vol_id = vol_id;
    vol->alignment = req->alignment;
    vol->data_pad = ubi->leb_size % vol->alignment;
    vol->vol_type = req->vol_type;
    vol->name_len = req->name_len;
    memcpy(vol->name, req->name, size_t(vol->name_len));
    vol->ubi = ubi;
    // The lookup reads the volume's name, ID and ubi pointer, so it has to follow their
    // assignment.
    find_volume_fwnode(vol);
    // Erase work may still be pending for an earlier volume with the same ID. It has to finish
    // first, or old LEBs could later be taken for data of the new volume.
    err = ubi_wl_flush(ubi, vol_id, UBI_ALL);
    if (err)
        goto out_acc;
    {
        ubi_eba_table* tbl = ubi_eba_create_table(vol, vol->reserved_pebs);
        if (IS_ERR(tbl)) {
            err = int(PTR_ERR(tbl));
            goto out_acc;
        }
        ubi_eba_replace_table(vol, tbl);
    }
    // A dynamic volume counts all its reserved LEBs as used from the start. A static one is empty
    // until an update sets its size in clear_update_marker.
    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
        vol->used_ebs = vol->reserved_pebs;
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = s64(vol->used_ebs) * vol->usable_leb_size;
    } else {
        vol->used_ebs = 0;
        vol->used_bytes = 0;
        vol->last_eb_bytes = vol->usable_leb_size;
    }
    {
        spin_guard guard(&ubi->volumes_lock);
        // The slot is filled before the device is added, because user space may read an attribute
        // at once and vol_attribute_show refuses a volume that is not in its slot.
        ubi->volumes[vol_id] = vol;
        ubi->vol_count += 1;
    }
    cdev_init(&vol->cdev_, &ubi_vol_cdev_operations);
    // Volumes start at minor 1, so volume 0 gets minor 1 and no volume takes minor 0.
    dev = MKDEV(MAJOR(ubi->cdev_.dev), unsigned(vol_id + 1));
    vol->dev.devt = dev;
    err = dev_set_name(&vol->dev, "%s_%d", ubi->ubi_name, vol->vol_id);
    if (!err)
        err = cdev_device_add(&vol->cdev_, &vol->dev);
    if (err) {
        ubi_err(ubi, "cannot add device");
        goto out_mapping;
    }
    {
        // The record has a block of its own because C++ does not let the jumps to the labels below
        // cross its initialisation. Multi-byte fields are stored big-endian.
        ubi_vtbl_record vtbl_rec = {};
        vtbl_rec.reserved_pebs = cpu_to_be32(u32(vol->reserved_pebs));
        vtbl_rec.alignment = cpu_to_be32(u32(vol->alignment));
        vtbl_rec.data_pad = cpu_to_be32(u32(vol->data_pad));
        vtbl_rec.name_len = cpu_to_be16(u16(vol->name_len));
        vtbl_rec.vol_type = vol->vol_type == UBI_DYNAMIC_VOLUME ? UBI_VID_DYNAMIC : UBI_VID_STATIC;
        if (vol->skip_check)
            vtbl_rec.flags |= UBI_VTBL_SKIP_CRC_CHECK_FLG;
        memcpy(vtbl_rec.name, vol->name, size_t(vol->name_len));
        err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
        if (err)
            goto out_sysfs;
    }
    ubi_volume_notify(ubi, vol, UBI_EVT_ADDED);
    self_check_volumes(ubi);
    return 0;

// The labels undo the steps in reverse order, each falling through to the next: device, slot, PEB
// reservation, record.
out_sysfs:
    cdev_device_del(&vol->cdev_, &vol->dev);
out_mapping:
    {
        spin_guard guard(&ubi->volumes_lock);
        ubi->volumes[vol_id] = nullptr;
        ubi->vol_count -= 1;
    }
out_acc:
    {
        spin_guard guard(&ubi->volumes_lock);
        ubi->rsvd_pebs -= vol->reserved_pebs;
        ubi->avail_pebs += vol->reserved_pebs;
    }
    // This may free the record, which is why the reserved count is read before it and the message
    // uses the local vol_id.
    put_device(&vol->dev);
    ubi_err(ubi, "cannot create volume %d, error %d", vol_id, err);
    return err;
// Reached only before any PEB was reserved or any slot filled, so dropping the reference is
// enough.
out_unlocked:
    put_device(&vol->dev);
    return err;
}

// Takes the volume out of its slot, drops its table record, unmaps its LEBs, unregisters the
// device and returns the PEBs. With no_vtbl set the table is left to the caller, as
// ubi_rename_volumes needs.
int ubi_remove_volume(ubi_volume_desc* desc, int no_vtbl)
{
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    int i, err, vol_id = vol->vol_id, reserved_pebs = vol->reserved_pebs;
    ubi_assert(desc->mode == UBI_OPEN_EXCL);
    ubi_assert(vol == ubi->volumes[vol_id]);
    if (ubi->ro_mode)
        return -EROFS;
    {
        spin_guard guard(&ubi->volumes_lock);
        // The caller's exclusive descriptor accounts for one reference; anything above that is
        // another user.
        if (vol->ref_count > 1)
            return -EBUSY;
        // Marked under the same lock as the count check, so no attribute read can take a reference
        // while the shutdown event is sent without the lock.
        vol->is_dead = 1;
    }
    ubi_volume_notify(ubi, vol, UBI_EVT_SHUTDOWN);
    {
        spin_guard guard(&ubi->volumes_lock);
        ubi->volumes[vol_id] = nullptr;
    }
    // The table write comes before any unmapping. If it fails, the LEBs are still mapped and
    // out_err can put the volume back.
    if (!no_vtbl) {
        err = ubi_change_vtbl_record(ubi, vol_id, nullptr);
        if (err)
            goto out_err;
    }
    for (i = 0; i < vol->reserved_pebs; i++) {
        err = ubi_eba_unmap_leb(ubi, vol, i);
        if (err)
            goto out_err;
    }
    cdev_device_del(&vol->cdev_, &vol->dev);
    put_device(&vol->dev);
    {
        spin_guard guard(&ubi->volumes_lock);
        // The count comes from the copy made on entry, so the accounting does not depend on the
        // record after put_device.
        ubi->rsvd_pebs -= reserved_pebs;
        ubi->avail_pebs += reserved_pebs;
        ubi_update_reserved(ubi);
        ubi->vol_count -= 1;
    }
    // The record lives on until the remover's descriptor closes; the event
    // describes it as it was.
    ubi_volume_notify(ubi, vol, UBI_EVT_REMOVED);
    if (!no_vtbl)
        self_check_volumes(ubi);
    return 0;

// The volume returns to its slot and is live again. LEBs that were already unmapped are not
// restored.
out_err:
    ubi_err(ubi, "cannot remove volume %d, error %d", vol_id, err);
    {
        spin_guard guard(&ubi->volumes_lock);
        ubi->volumes[vol_id] = vol;
        vol->is_dead = 0;
    }
    return err;
}

// Growing reserves the PEBs first; shrinking unmaps the surplus LEBs first. Both then swap the EBA
// table, write the volume-table record and only at the end change the volume's own counts.
int ubi_resize_volume(ubi_volume_desc* desc, s64 reserved_pebs)
{
    int i, err, pebs;
    ubi_volume* vol = desc->vol;
    ubi_device* ubi = vol->ubi;
    ubi_vtbl_record vtbl_rec;
    ubi_eba_table* new_eba_tbl = nullptr;
    int vol_id = vol->vol_id;
    if (ubi->ro_mode)
        return -EROFS;
    // A static volume may not shrink below the LEBs that hold its data. A dynamic one may, and
    // loses what lies beyond the new size.
    if (vol->vol_type == UBI_STATIC_VOLUME && reserved_pebs < vol->used_ebs) {
        ubi_err(ubi, "too small size %lld, %d LEBs contain data", static_cast<long long>(reserved_pebs),
                vol->used_ebs);
        return -EINVAL;
    }
    if (reserved_pebs == vol->reserved_pebs)
        return 0;
    // The count stays 64-bit until it is known to fit the free PEBs.
    if (reserved_pebs - vol->reserved_pebs > ubi->avail_pebs) {
        ubi_err(ubi, "not enough PEBs: requested %lld, available %d",
                static_cast<long long>(reserved_pebs - vol->reserved_pebs), ubi->avail_pebs);
        report_no_pebs(ubi);
        return -ENOSPC;
    }
    // Built before anything is changed, so running out of memory leaves the volume as it was.
    new_eba_tbl = ubi_eba_create_table(vol, int(reserved_pebs));
    if (IS_ERR(new_eba_tbl))
        return int(PTR_ERR(new_eba_tbl));
    {
        spin_guard guard(&ubi->volumes_lock);
        if (vol->ref_count > 1) {
            err = -EBUSY;
        } else {
            err = 0;
        }
    }
    if (err)
        goto out_free;
    // The sign selects the branch. Going from 10 to 6 PEBs gives -4: LEBs 6 to 9 are unmapped,
    // rsvd_pebs falls by 4 and avail_pebs rises by 4.
    pebs = int(reserved_pebs) - vol->reserved_pebs;
    if (pebs > 0) {
        {
            spin_guard guard(&ubi->volumes_lock);
            // The earlier check ran without the lock, so the number of free PEBs may have dropped
            // since. This one decides.
            if (pebs > ubi->avail_pebs) {
                ubi_err(ubi, "not enough PEBs: requested %d, available %d", pebs, ubi->avail_pebs);
                report_no_pebs(ubi);
                err = -ENOSPC;
            } else {
                ubi->avail_pebs -= pebs;
                ubi->rsvd_pebs += pebs;
                // Only the old count of entries exists in the current table, so only that many are
                // copied; the shrinking branch copies the new, smaller count.
                ubi_eba_copy_table(vol, new_eba_tbl, vol->reserved_pebs);
                ubi_eba_replace_table(vol, new_eba_tbl);
            }
        }
        if (err)
            goto out_free;
    } else {
        for (i = 0; i < -pebs; i++) {
            err = ubi_eba_unmap_leb(ubi, vol, int(reserved_pebs) + i);
            // The volume still has its old table and count at this point, so only the new table
            // has to be freed.
            if (err)
                goto out_free;
        }
        {
            spin_guard guard(&ubi->volumes_lock);
            ubi->rsvd_pebs += pebs;
            ubi->avail_pebs -= pebs;
            ubi_update_reserved(ubi);
            ubi_eba_copy_table(vol, new_eba_tbl, int(reserved_pebs));
            ubi_eba_replace_table(vol, new_eba_tbl);
        }
        // Old copies of the cut-off LEBs must be erased before the table shows the smaller size,
        // or the next attach could find LEB numbers beyond the end of the volume.
        err = ubi_wl_flush(ubi, vol_id, UBI_ALL);
        // A plain return, not out_free: the new table already belongs to the volume and must not
        // be destroyed.
        if (err)
            return err;
    }
    vtbl_rec = ubi->vtbl[vol_id];
    vtbl_rec.reserved_pebs = cpu_to_be32(u32(reserved_pebs));
    err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
    if (err) {
        // Only a growth is taken back. After a shrink the LEBs are already unmapped and their PEBs
        // already returned.
        if (pebs > 0) {
            spin_guard guard(&ubi->volumes_lock);
            ubi->rsvd_pebs -= pebs;
            ubi->avail_pebs += pebs;
        }
        return err;
    }
    // Set only after the record is written, since the old value was needed above as the size of
    // the old table.
    vol->reserved_pebs = int(reserved_pebs);
    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
        vol->used_ebs = int(reserved_pebs);
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = s64(vol->used_ebs) * vol->usable_leb_size;
    }
    ubi_volume_notify(ubi, vol, UBI_EVT_RESIZED);
    self_check_volumes(ubi);
    return 0;

// Valid only while the volume still uses its old table; after ubi_eba_replace_table this would
// destroy the table in use.
out_free:
    ubi_eba_destroy_table(new_eba_tbl);
    return err;
}

// Writes the whole rename list to the volume table first, then brings the in-memory volumes in
// line one by one. If a removal fails, the entries after it are not processed.
int ubi_rename_volumes(ubi_device* ubi, list_head* rename_list)
{
    int err = ubi_vtbl_rename_volumes(ubi, rename_list);
    if (err)
        return err;
    for (ubi_rename_entry& entry : list_entries<&ubi_rename_entry::list>(rename_list)) {
        ubi_rename_entry* re = &entry;
        if (re->remove) {
            // The 1 tells the removal to skip the table, which the call above has already
            // rewritten. It also skips the self-check, which could fail halfway through the list.
            err = ubi_remove_volume(re->desc, 1);
            if (err)
                break;
        } else {
            ubi_volume* vol = re->desc->vol;
            {
                spin_guard guard(&ubi->volumes_lock);
                // Length and name change under one hold of the lock, because ubi_create_volume
                // compares both under it. The extra byte copies the terminator.
                vol->name_len = re->new_name_len;
                memcpy(vol->name, re->new_name, size_t(re->new_name_len + 1));
            }
            ubi_volume_notify(ubi, vol, UBI_EVT_RENAMED);
        }
    }
    if (!err)
        self_check_volumes(ubi);
    return err;
}

// Registers the device of a volume whose record is already filled in, without touching the volume
// table or the PEB counts. On error this function gives up the record, so the caller must not use
// it afterwards.
int ubi_add_volume(ubi_device* ubi, ubi_volume* vol)
{
    int err, vol_id = vol->vol_id;
    dev_t dev;
    cdev_init(&vol->cdev_, &ubi_vol_cdev_operations);
    dev = MKDEV(MAJOR(ubi->cdev_.dev), unsigned(vol->vol_id + 1));
    err = cdev_add(&vol->cdev_, dev, 1);
    if (err) {
        ubi_err(ubi, "cannot add character device for volume %d, error %d", vol_id, err);
        // The device object is not initialised yet, so put_device cannot be used; the table and
        // the record are freed by hand.
        ubi_eba_replace_table(vol, nullptr);
        kfree(vol);
        return err;
    }
    init_volume_device(ubi, vol);
    vol->dev.devt = dev;
    find_volume_fwnode(vol);
    err = dev_set_name(&vol->dev, "%s_%d", ubi->ubi_name, vol->vol_id);
    // The object was initialised with its fields above: only the add of a
    // registration is left.
    if (!err)
        err = device_add(&vol->dev);
    if (err) {
        // From here the device owns the record: the character device goes first, then put_device
        // leads to vol_release.
        cdev_del(&vol->cdev_);
        put_device(&vol->dev);
        return err;
    }
    self_check_volumes(ubi);
    return 0;
}

// Drops only the in-memory volume; its table record and data stay on flash. With the slot cleared
// first, an attribute read that arrives before the device is gone gets -ENODEV.
void ubi_free_volume(ubi_device* ubi, ubi_volume* vol)
{
    ubi->volumes[vol->vol_id] = nullptr;
    cdev_device_del(&vol->cdev_, &vol->dev);
    put_device(&vol->dev);
}

namespace {

// One volume record against its volume-table record; -EINVAL on a fault.
int self_check_volume(ubi_device* ubi, int vol_id)
{
    int idx = vol_id;
    int reserved_pebs, alignment, data_pad, vol_type, name_len, upd_marker;
    s64 n;
    const char* name;
    ubi_volume* vol;
    {
        spin_guard guard(&ubi->volumes_lock);
        reserved_pebs = int(be32_to_cpu(ubi->vtbl[vol_id].reserved_pebs));
        vol = ubi->volumes[idx];
    }
    if (!vol) {
        // A reserved count of 0 marks an unused table record, so an empty slot is right only
        // together with that value.
        if (reserved_pebs) {
            ubi_err(ubi, "no volume info, but volume exists");
            goto fail;
        }
        return 0;
    }
    if (vol->reserved_pebs < 0 || vol->alignment < 0 || vol->data_pad < 0 || vol->name_len < 0) {
        ubi_err(ubi, "negative values");
        goto fail;
    }
    if (vol->alignment > ubi->leb_size || vol->alignment == 0) {
        ubi_err(ubi, "bad alignment");
        goto fail;
    }
    // The mask relies on min_io_size being a power of two. With 2048, an alignment of 4096 leaves
    // 0 and passes, while 3000 leaves 952 and fails. An alignment of 1 means none and is allowed.
    n = vol->alignment & (ubi->min_io_size - 1);
    if (vol->alignment != 1 && n) {
        ubi_err(ubi, "alignment is not multiple of min I/O unit");
        goto fail;
    }
    n = ubi->leb_size % vol->alignment;
    if (vol->data_pad != n) {
        ubi_err(ubi, "bad data_pad, has to be %lld", static_cast<long long>(n));
        goto fail;
    }
    if (vol->vol_type != UBI_DYNAMIC_VOLUME && vol->vol_type != UBI_STATIC_VOLUME) {
        ubi_err(ubi, "bad vol_type");
        goto fail;
    }
    // The two states exclude each other: an unfinished update says nothing yet about the data, and
    // clear_update_marker resets corrupted when it ends.
    if (vol->upd_marker && vol->corrupted) {
        ubi_err(ubi, "update marker and corrupted simultaneously");
        goto fail;
    }
    if (vol->reserved_pebs > ubi->good_peb_count) {
        ubi_err(ubi, "too large reserved_pebs");
        goto fail;
    }
    n = ubi->leb_size - vol->data_pad;
    if (vol->usable_leb_size != ubi->leb_size - vol->data_pad) {
        ubi_err(ubi, "bad usable_leb_size, has to be %lld", static_cast<long long>(n));
        goto fail;
    }
    if (vol->name_len > UBI_VOL_NAME_MAX) {
        ubi_err(ubi, "too long volume name, max is %d", UBI_VOL_NAME_MAX);
        goto fail;
    }
    // Looking one byte past name_len also checks the terminator. For a length of 4, "data" gives
    // 4, a shorter name gives less, and a missing terminator gives 5.
    n = s64(strnlen(vol->name, size_t(vol->name_len + 1)));
    if (n != vol->name_len) {
        ubi_err(ubi, "bad name_len %lld", static_cast<long long>(n));
        goto fail;
    }
    n = s64(vol->used_ebs) * vol->usable_leb_size;
    if (vol->vol_type == UBI_DYNAMIC_VOLUME) {
        if (vol->corrupted) {
            ubi_err(ubi, "corrupted dynamic volume");
            goto fail;
        }
        // These are the values that ubi_create_volume and ubi_resize_volume set for a dynamic
        // volume, whose size always follows from its reserved PEBs.
        if (vol->used_ebs != vol->reserved_pebs) {
            ubi_err(ubi, "bad used_ebs");
            goto fail;
        }
        if (vol->last_eb_bytes != vol->usable_leb_size) {
            ubi_err(ubi, "bad last_eb_bytes");
            goto fail;
        }
        if (vol->used_bytes != n) {
            ubi_err(ubi, "bad used_bytes");
            goto fail;
        }
        if (vol->skip_check) {
            ubi_err(ubi, "bad skip_check");
            goto fail;
        }
    } else {
        if (vol->used_ebs < 0 || vol->used_ebs > vol->reserved_pebs) {
            ubi_err(ubi, "bad used_ebs");
            goto fail;
        }
        if (vol->last_eb_bytes < 0 || vol->last_eb_bytes > vol->usable_leb_size) {
            ubi_err(ubi, "bad last_eb_bytes");
            goto fail;
        }
        // The last LEB may be partly filled, so the size may be up to one LEB below the full
        // count. With 3 used LEBs of 126976 bytes, anything from 253952 to 380928 passes, such as
        // 300000.
        if (vol->used_bytes < n - vol->usable_leb_size || vol->used_bytes > n) {
            ubi_err(ubi, "bad used_bytes");
            goto fail;
        }
    }
    // Once the record is sound in itself it is compared with the table, whose multi-byte fields
    // have to be converted from big-endian first.
    alignment = int(be32_to_cpu(ubi->vtbl[vol_id].alignment));
    data_pad = int(be32_to_cpu(ubi->vtbl[vol_id].data_pad));
    name_len = be16_to_cpu(ubi->vtbl[vol_id].name_len);
    upd_marker = ubi->vtbl[vol_id].upd_marker;
    name = reinterpret_cast<const char*>(&ubi->vtbl[vol_id].name[0]);
    vol_type = ubi->vtbl[vol_id].vol_type == UBI_VID_DYNAMIC ? UBI_DYNAMIC_VOLUME : UBI_STATIC_VOLUME;
    if (alignment != vol->alignment || data_pad != vol->data_pad || upd_marker != int(vol->upd_marker) ||
        vol_type != vol->vol_type || name_len != vol->name_len || strncmp(name, vol->name, size_t(name_len))) {
        ubi_err(ubi, "volume info is different");
        goto fail;
    }
    return 0;

fail:
    ubi_err(ubi, "self-check failed for volume %d", vol_id);
    // The slot may be empty when the table alone claims a volume, so there may be no record to
    // dump.
    if (vol)
        ubi_dump_vol_info(vol);
    ubi_dump_vtbl_record(&ubi->vtbl[vol_id], vol_id);
    dump_stack();
    return -EINVAL;
}

// Does nothing unless general checks are enabled for the device. It stops at the first faulty
// volume and only logs, so its callers carry on regardless.
void self_check_volumes(ubi_device* ubi)
{
    if (!ubi_dbg_chk_gen(ubi))
        return;
    for (int i = 0; i < ubi->vtbl_slots; i++)
        if (self_check_volume(ubi, i))
            break;
}

}  // namespace

// Exposed for the tests of the check.
int ubi_self_check_volume_for_test(ubi_device* ubi, int vol_id) { return self_check_volume(ubi, vol_id); }

}  // namespace orvek
