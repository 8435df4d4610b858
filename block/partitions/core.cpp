// Partitions: scanning a disk's table through the parsers and creating the
// partitions they found, single adds, deletes and resizes asked for by
// user space, the partition device type, and sector reads for the parsers.
// Every change runs under the disk's open_mutex.
#include <orvek/blkdev.h>
#include <orvek/blkdev_abi.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/ctype.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/kobject.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

#include "../blk.h"
#include "check.h"

namespace orvek {

namespace {

// Keeps a disk's partition table, part_tbl, in step with the table on the disk and with requests
// from user space. A rescan enters through bdev_disk_changed, which drops the existing partitions
// and has blk_add_partitions run the parsers below over a scratch state and create block devices
// from the slots they filled. Requests for a single partition enter through blkpg_do_ioctl, which
// checks them and turns bytes into sectors. Both paths create through add_partition and remove
// through drop_partition, so references, sysfs entries and table slots are handled in one place.
// The null at the end of the parser list stops the loop in check_partition.
int (*const check_part[])(parsed_partitions*) = {
    of_partition,
    efi_partition,
    msdos_partition,
    nullptr,
};

ssize_t part_partition_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", dev_to_bdev(dev)->bd_partno);
}

// The value is in 512-byte sectors whatever the logical block size is, the same unit
// blkpg_do_ioctl produces with its shift by 9.
ssize_t part_start_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_bdev(dev)->bd_start_sect);
}

ssize_t part_ro_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", bdev_read_only(dev_to_bdev(dev)) ? 1 : 0);
}

ssize_t part_alignment_offset_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(bdev_alignment_offset(dev_to_bdev(dev))));
}

ssize_t part_discard_alignment_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(bdev_discard_alignment(dev_to_bdev(dev))));
}

// Reads as an empty file: only the presence of the attribute carries information, and
// add_partition creates it just for ADDPART_FLAG_WHOLEDISK.
ssize_t whole_disk_show(device*, device_attribute*, char*) { return 0; }

device_attribute dev_attr_partition = {{"partition", 0444}, part_partition_show, nullptr};
device_attribute dev_attr_start = {{"start", 0444}, part_start_show, nullptr};
device_attribute dev_attr_size = {{"size", 0444}, part_size_show, nullptr};
device_attribute dev_attr_ro = {{"ro", 0444}, part_ro_show, nullptr};
device_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, part_alignment_offset_show, nullptr};
device_attribute dev_attr_discard_alignment = {{"discard_alignment", 0444}, part_discard_alignment_show, nullptr};
device_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
device_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
device_attribute dev_attr_whole_disk = {{"whole_disk", 0444}, whole_disk_show, nullptr};

// The attributes every partition gets, reached through part_type when the device is added.
// whole_disk is left out because it depends on a flag of the single partition.
attribute* part_attrs[] = {
    &dev_attr_partition.attr,        &dev_attr_start.attr, &dev_attr_size.attr,
    &dev_attr_ro.attr,               &dev_attr_alignment_offset.attr,
    &dev_attr_discard_alignment.attr, &dev_attr_stat.attr, &dev_attr_inflight.attr,
    nullptr,
};
attribute_group part_attr_group = {.attrs = part_attrs};
const attribute_group* part_attr_groups[] = {&part_attr_group, nullptr};

// Runs when the last reference to the partition's device goes. It returns the disk reference that
// add_partition took with get_device, and reads bd_disk before giving up the inode reference,
// after which the record must not be touched.
void part_release(device* dev)
{
    block_device* part = dev_to_bdev(dev);
    put_disk(part->bd_disk);
    iput(part->bd_inode);
}

int part_uevent(const device* dev, kobj_uevent_env* env)
{
    const block_device* part = container_of(const_cast<device*>(dev), block_device, bd_device);
    add_uevent_var(env, "PARTN=%u", unsigned(part->bd_partno));
    // A partition added by user space has no meta info, and a table may leave the name empty; in
    // both cases PARTNAME is left out of the event.
    if (part->bd_meta_info && part->bd_meta_info->volname[0])
        add_uevent_var(env, "PARTNAME=%s", part->bd_meta_info->volname);
    return 0;
}

bool part_meta_match(const char* attr, const char* member, size_t length)
{
    // An attribute with no terminator within length characters is refused, since strncmp would
    // compare only the first length characters and could report a match on a mere prefix.
    if (strnlen(attr, length) == length)
        return false;
    return !strncmp(attr, member, length);
}

// The child of the disk node's "partitions" that describes this partition.
fwnode_handle* find_partition_fwnode(block_device* bdev)
{
    device* ddev = disk_to_dev(bdev->bd_disk);
    fwnode_handle* fw = ddev->fwnode;
    if (!fw)
        return nullptr;
    fwnode_handle* parts = fwnode_get_named_child_node(fw, "partitions");
    if (!parts)
        return nullptr;
    partition_meta_info* info = bdev->bd_meta_info;
    fwnode_handle* child = nullptr;
    while ((child = fwnode_get_next_child_node(parts, child))) {
        const char* uuid = nullptr;
        const char* name = nullptr;
        u32 partno;
        bool has_uuid = !fwnode_property_read_string(child, "uuid", &uuid);
        bool has_name = !fwnode_property_read_string(child, "partname", &name);
        bool has_no = !fwnode_property_read_u32_array(child, "partno", &partno, 1);
        // A child with none of the three properties identifies no partition. With some present,
        // each of them has to match, so a child giving both uuid and partno is passed over if
        // either differs.
        if (!has_uuid && !has_name && !has_no)
            continue;
        // Without meta info there is nothing to compare a uuid or a name with, so such a child
        // cannot match; one that gives only partno still can.
        if (has_uuid && (!info || !part_meta_match(uuid, info->uuid, PARTITION_META_INFO_UUIDLTH)))
            continue;
        if (has_name && (!info || !part_meta_match(name, info->volname, PARTITION_META_INFO_VOLNAMELTH)))
            continue;
        if (has_no && partno != bdev->bd_partno)
            continue;
        // Leaving here keeps child set to the match, while running out of children ends the loop
        // with child null, so the return below serves both cases.
        break;
    }
    fwnode_handle_put(parts);
    return child;
}

// Creates partition partno of the disk and publishes it in part_tbl; start and len are in sectors.
// Returns the new block device or an error pointer, not null. The range is not checked against the
// capacity or the other partitions here: callers do that first and hold open_mutex.
block_device* add_partition(gendisk* disk, int partno, u64 start, u64 len, int flags, partition_meta_info* info)
{
    device* ddev = disk_to_dev(disk);
    if (partno >= DISK_MAX_PARTS)
        return ERR_PTR<block_device>(-EINVAL);
    switch (disk->queue->limits.zoned) {
    case BLK_ZONED_HM:
        pr_warn("%s: partitions not supported on host managed zoned block device\n", disk->disk_name);
        return ERR_PTR<block_device>(-ENXIO);
    case BLK_ZONED_HA:
        pr_info("%s: disabling host aware zoned block device support due to partitions\n", disk->disk_name);
        // A host-aware device can also work as an ordinary one, so it is switched to that and the
        // add goes on; a host-managed one is refused above.
        disk_set_zoned(disk, BLK_ZONED_NONE);
        break;
    default:
        break;
    }
    if (xa_load(&disk->part_tbl, unsigned(partno)))
        return ERR_PTR<block_device>(-EBUSY);
    // The partition keeps its disk alive. part_release drops this reference, but until the device
    // is initialised the failure path below has to drop it by hand.
    get_device(ddev);
    block_device* bdev = bdev_alloc(disk, u8(partno));
    if (!bdev) {
        put_disk(disk);
        return ERR_PTR<block_device>(-ENOMEM);
    }
    bdev->bd_start_sect = start;
    bdev_set_nr_sectors(bdev, len);

    device* pdev = &bdev->bd_device;
    const char* dname = dev_name(ddev);
    size_t dlen = strlen(dname);
    // A separating p keeps the numbers apart when the disk name ends in a digit: partition 2 of
    // sda is sda2, while partition 2 of nvme0n1 is nvme0n1p2.
    if (dlen && isdigit(dname[dlen - 1]))
        dev_set_name(pdev, "%sp%d", dname, partno);
    else
        dev_set_name(pdev, "%s%d", dname, partno);
    device_initialize(pdev);
    pdev->cls = &block_class;
    // Set before the first jump to out_put, because the put_device there relies on the type to
    // find part_release.
    pdev->type = &part_type;
    pdev->parent = ddev;

    int err;
    dev_t devt;
    // Numbers below disk->minors use the disk's own range: with first_minor 16 and minors 16,
    // partition 3 gets minor 19. Partition 16 no longer fits and takes a minor from the extended
    // major.
    if (partno < disk->minors) {
        devt = MKDEV(unsigned(disk->major), unsigned(disk->first_minor + partno));
    } else {
        err = blk_alloc_ext_minor();
        if (err < 0)
            goto out_put;
        devt = MKDEV(BLOCK_EXT_MAJOR, unsigned(err));
    }
    pdev->devt = devt;
    // The record frees an extended minor when it dies.
    bdev->bd_dev = devt;

    if (info) {
        err = -ENOMEM;
        // The partition needs its own copy, since info points into the scan state that
        // blk_add_partitions frees. It has to be in place before find_partition_fwnode, which
        // compares uuid and name with it.
        bdev->bd_meta_info = static_cast<partition_meta_info*>(kmemdup(info, sizeof *info, GFP_KERNEL));
        if (!bdev->bd_meta_info)
            goto out_put;
    }
    {
        fwnode_handle* fw = find_partition_fwnode(bdev);
        if (fw)
            device_set_node(pdev, fw);
    }
    // Holds back the add event that device_add would send, so that user space does not react
    // before the holders directory exists and the device can be opened. The event is sent by hand
    // at the end.
    kobject_set_uevent_suppress(&pdev->kobj, true);
    err = device_add(pdev);
    if (err)
        goto out_put;
    err = -ENOMEM;
    bdev->bd_holder_dir = kobject_create_and_add("holders", &pdev->kobj);
    if (!bdev->bd_holder_dir)
        goto out_del;
    kobject_set_uevent_suppress(&pdev->kobj, false);
    if (flags & ADDPART_FLAG_WHOLEDISK) {
        err = device_create_file(pdev, &dev_attr_whole_disk);
        if (err)
            goto out_del;
    }
    if (flags & ADDPART_FLAG_READONLY)
        bdev->bd_read_only = true;
    // The entry goes into the table before bdev_add makes the device available to opens. This is
    // the last step that can fail, so the unwinding below never has to erase it.
    err = xa_err(xa_store(&disk->part_tbl, unsigned(partno), bdev, GFP_KERNEL));
    if (err)
        goto out_del;
    bdev_add(bdev, devt);
    // If events of the disk itself are still suppressed, the partition's add event is not sent
    // either.
    if (!(ddev->kobj.state & KOBJ_STATE_UEVENT_SUPPRESS))
        kobject_uevent(&pdev->kobj, KOBJ_ADD);
    return bdev;

// Undoes a device that was already added, then falls through. The final put_device leads to
// part_release, which returns the disk and inode references, so neither is dropped here.
out_del:
    kobject_put(bdev->bd_holder_dir);
    bdev->bd_holder_dir = nullptr;
    device_del(pdev);
out_put:
    put_device(pdev);
    return ERR_PTR<block_device>(err);
}

// Treats ranges as half open, so neighbours may touch: against a partition at 100 with 100
// sectors, a request for 200 onwards is free, while one covering sector 199 overlaps. skip_partno
// leaves out the partition being resized; an add passes -1 to compare with all.
bool partition_overlaps(gendisk* disk, u64 start, u64 length, int skip_partno)
{
    void* part_entry;
    unsigned long idx;
    // Starts at index 1, so an entry at index 0 is not compared.
    xa_for_each_start(&disk->part_tbl, idx, part_entry, 1) {
        auto* part = static_cast<block_device*>(part_entry);
        if (part->bd_partno == skip_partno || start >= part->bd_start_sect + bdev_nr_sectors(part) ||
            start + length <= part->bd_start_sect)
            continue;
        return true;
    }
    return false;
}

// Asks the driver to reveal capacity the disk has been hiding; true means the caller should scan
// again. The state bit lets this happen once, which keeps the rescan loop in bdev_disk_changed
// from repeating forever. Callers print a warning ending in a comma first, and the text here
// completes that line.
bool disk_unlock_native_capacity(gendisk* disk)
{
    if (!disk->fops->unlock_native_capacity || test_and_set_bit(GD_NATIVE_CAPACITY, &disk->state)) {
        pr_cont("truncated\n");
        return false;
    }
    pr_cont("enabling native capacity\n");
    disk->fops->unlock_native_capacity(disk);
    return true;
}

void free_partitions(parsed_partitions* state)
{
    vfree(state->parts);
    kfree(state->pp_buf);
    kfree(state);
}

parsed_partitions* allocate_partitions(gendisk* disk)
{
    auto* state = static_cast<parsed_partitions*>(kzalloc(sizeof(parsed_partitions), GFP_KERNEL));
    if (!state)
        return nullptr;
    state->limit = DISK_MAX_PARTS;
    state->parts = static_cast<parsed_partitions::slot*>(vzalloc(sizeof(parsed_partitions::slot) * DISK_MAX_PARTS));
    state->pp_buf = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    // The state was zeroed, so whichever allocation failed is a null pointer that free_partitions
    // can pass on harmlessly.
    if (!state->parts || !state->pp_buf) {
        free_partitions(state);
        return nullptr;
    }
    state->disk = disk;
    return state;
}

// The scan: a state filled by the first parser that knows the table, or an
// error pointer (-EIO, -ENOSPC), or null when no table was found.
parsed_partitions* check_partition(gendisk* hd)
{
    parsed_partitions* state = allocate_partitions(hd);
    if (!state)
        return nullptr;
    strscpy(state->name, hd->disk_name, sizeof state->name);
    snprintf(state->pp_buf, PAGE_SIZE, " %s:", state->name);
    size_t len = strlen(state->name);
    // From here on name is only the prefix that put_partition prints. A disk sda reports " sda:
    // sda1 sda2", while nvme0n1 is shortened to " nvme0n1: p1 p2".
    if (len && isdigit(state->name[len - 1]))
        snprintf(state->name, sizeof state->name, "p");

    int i = 0, res = 0, err = 0;
    while (!res && check_part[i]) {
        // A parser may fill slots and then give up, so each one starts from empty slots and
        // leftovers cannot become partitions.
        memset(state->parts, 0, sizeof(parsed_partitions::slot) * size_t(state->limit));
        res = check_part[i++](state);
        if (res < 0) {
            // The error is remembered but does not end the search, so a later parser can still
            // recognise the table; err then goes unused.
            err = res;
            res = 0;
        }
    }
    if (res > 0) {
        printk(KERN_INFO "%s", state->pp_buf);
        return state;
    }
    // Reading past the end takes precedence over a parser's own error, because -ENOSPC is what
    // makes blk_add_partitions try to unlock more capacity.
    if (state->access_beyond_eod)
        err = -ENOSPC;
    if (err) {
        pp_append(state, " unable to read partition table\n");
        printk(KERN_INFO "%s", state->pp_buf);
    }
    free_partitions(state);
    // With err still 0 this is a null pointer, which the caller takes as a disk without a table.
    return ERR_PTR<parsed_partitions>(err);
}

}  // namespace

// add_partition gives this type to each partition, which ties the attributes, the event variables
// and the release of the record to the device's life.
const device_type part_type = {
    .name = "partition",
    .groups = part_attr_groups,
    .uevent = part_uevent,
    .release = part_release,
};

void pp_append(parsed_partitions* state, const char* fmt, ...)
{
    size_t used = strlen(state->pp_buf);
    if (used >= PAGE_SIZE - 1)
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(state->pp_buf + used, PAGE_SIZE - used, fmt, args);
    va_end(args);
}

// Sets only the range and the report text; a parser that has flags or meta info writes them into
// the slot itself. A size of 0 leaves the slot unused.
void put_partition(parsed_partitions* p, int n, u64 from, u64 size)
{
    if (n < p->limit) {
        p->parts[n].from = from;
        p->parts[n].size = size;
        pp_append(p, " %s%d", p->name, n);
    }
}

void* read_part_sector(parsed_partitions* state, u64 n, sector_handle* p)
{
    address_space* mapping = state->disk->part0->bd_inode->i_mapping;
    if (n >= get_capacity(state->disk)) {
        state->access_beyond_eod = true;
        // A null handle lets the caller use put_dev_sector even after a failed read.
        p->v = nullptr;
        return nullptr;
    }
    folio* f = read_cache_folio(mapping, static_cast<unsigned long>(n >> (PAGE_SHIFT - 9)), nullptr, nullptr);
    if (IS_ERR(f)) {
        p->v = nullptr;
        return nullptr;
    }
    p->v = f;
    // With 4 KiB pages, eight sectors share a page: sector 13 is in page 1 (13 >> 3), at byte 2560
    // (5 << 9). The pointer is valid only until put_dev_sector drops the folio.
    return static_cast<u8*>(page_address(folio_page(f, 0))) + ((n & ((1u << (PAGE_SHIFT - 9)) - 1)) << 9);
}

// Takes a partition out of the table first, so lookups stop finding it, then removes its sysfs
// entries and drops the creation reference. Callers unhash the inode and mark the device dead
// beforehand, and must not use part afterwards, as the last put may free it.
void drop_partition(block_device* part)
{
    mutex_assert_held(&part->bd_disk->open_mutex);
    xa_erase(&part->bd_disk->part_tbl, part->bd_partno);
    kobject_put(part->bd_holder_dir);
    part->bd_holder_dir = nullptr;
    device_del(&part->bd_device);
    put_device(&part->bd_device);
}

// Returns 0 when the scan is done, including when there is no table, -EIO for an unreadable one,
// and -EAGAIN when the capacity was unlocked and the caller must start over.
int blk_add_partitions(gendisk* disk)
{
    if (!disk_has_partscan(disk))
        return 0;
    parsed_partitions* state = check_partition(disk);
    if (!state)
        return 0;
    if (IS_ERR(state)) {
        if (PTR_ERR(state) == -ENOSPC) {
            printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
            if (disk_unlock_native_capacity(disk))
                return -EAGAIN;
        }
        return -EIO;
    }
    // Preset for the jumps below that follow a successful capacity unlock; the other ways out set
    // 0 first.
    int ret = -EAGAIN;
    if (disk->queue->limits.zoned == BLK_ZONED_HM) {
        pr_warn("%s: ignoring partition table on host managed zoned block device\n", disk->disk_name);
        ret = 0;
        goto out_free_state;
    }
    if (state->access_beyond_eod) {
        printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
        if (disk_unlock_native_capacity(disk))
            goto out_free_state;
    }
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    for (int p = 1; p < state->limit; p++) {
        u64 size = state->parts[p].size;
        u64 from = state->parts[p].from;
        if (!size)
            continue;
        u64 capacity = get_capacity(disk);
        if (from >= capacity) {
            printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p, (unsigned long long)from);
            if (disk_unlock_native_capacity(disk))
                goto out_free_state;
            continue;
        }
        // Compared as size > capacity - from so that a huge size cannot
        // wrap the sum below the capacity.
        if (size > capacity - from) {
            printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
                   (unsigned long long)size);
            if (disk_unlock_native_capacity(disk))
                goto out_free_state;
            // Keeps the part that fits: with capacity 1000, a partition at 900 with 200 sectors is
            // cut to 100.
            size = capacity - from;
        }
        block_device* part = add_partition(disk, p, from, size, state->parts[p].flags, &state->parts[p].info);
        // One failed add does not stop the others or change the result. -ENXIO is not reported
        // here because add_partition has already warned about the zoned device.
        if (IS_ERR(part) && PTR_ERR(part) != -ENXIO)
            printk(KERN_ERR " %s: p%d could not be added: %pe\n", disk->disk_name, p, part);
    }
    ret = 0;
out_free_state:
    free_partitions(state);
    return ret;
}

// Drops all partitions and reads the table anew; the caller holds open_mutex. With invalidate set,
// the disk's contents are treated as gone. Fails with -EBUSY while a partition is open, before
// anything has been removed.
int bdev_disk_changed(gendisk* disk, bool invalidate)
{
    mutex_assert_held(&disk->open_mutex);
    if (!disk_live(disk))
        return -ENXIO;
    int ret;
rescan:
    if (disk->open_partitions)
        return -EBUSY;
    // Dirty data is written out before the cache is dropped, so that the parsers, which read
    // through this same page cache, see what the disk holds now.
    sync_blockdev(disk->part0);
    invalidate_bdev(disk->part0);
    {
        void* part_entry;
        unsigned long idx;
        xa_for_each_start(&disk->part_tbl, idx, part_entry, 1) {
            auto* part = static_cast<block_device*>(part_entry);
            remove_inode_hash(part->bd_inode);
            bdev_mark_dead(part, false);
            drop_partition(part);
        }
    }
    clear_bit(GD_NEED_PART_SCAN, &disk->state);
    if (invalidate) {
        // The capacity is kept only for a disk that is both removable and without partition
        // support. For the rest it becomes 0, which skips the scan below and sends a change event
        // instead.
        if (!(disk->flags & GENHD_FL_REMOVABLE) || !(disk->flags & GENHD_FL_NO_PART))
            set_capacity(disk, 0);
    }
    if (get_capacity(disk)) {
        ret = blk_add_partitions(disk);
        // Partitions may already have been added before the capacity grew, so the whole sequence
        // runs again and drops them first.
        if (ret == -EAGAIN)
            goto rescan;
    } else {
        if (invalidate)
            kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
        ret = 0;
    }
    return ret;
}

int bdev_add_partition(gendisk* disk, int partno, u64 start, u64 length)
{
    u64 capacity = get_capacity(disk);
    u64 end = start + length;
    // The sum wraps only if it ends up below start; without this check a huge length could pass
    // the capacity test.
    if (end < start)
        return -EINVAL;
    if (start >= capacity || end > capacity)
        return -EINVAL;
    mutex_guard g(&disk->open_mutex);
    if (!disk_live(disk))
        return -ENXIO;
    if (disk->flags & GENHD_FL_NO_PART)
        return -EINVAL;
    if (partition_overlaps(disk, start, length, -1))
        return -EBUSY;
    block_device* part = add_partition(disk, partno, start, length, ADDPART_FLAG_NONE, nullptr);
    return IS_ERR(part) ? int(PTR_ERR(part)) : 0;
}

int bdev_del_partition(gendisk* disk, int partno)
{
    if (partno < 0 || partno >= DISK_MAX_PARTS)
        return -ENXIO;
    mutex_guard g(&disk->open_mutex);
    auto* part = static_cast<block_device*>(xa_load(&disk->part_tbl, unsigned(partno)));
    if (!part || !partno)
        return -ENXIO;
    // Opens of the partition are counted here, and one in use is refused rather than pulled away
    // from its user.
    if (atomic_read(&part->bd_openers))
        return -EBUSY;
    // No new open can find it once unhashed.
    remove_inode_hash(part->bd_inode);
    bdev_mark_dead(part, false);
    drop_partition(part);
    return 0;
}

int bdev_resize_partition(gendisk* disk, int partno, u64 start, u64 length)
{
    if (partno <= 0 || partno >= DISK_MAX_PARTS)
        return -ENXIO;
    u64 capacity = get_capacity(disk);
    mutex_guard g(&disk->open_mutex);
    auto* part = static_cast<block_device*>(xa_load(&disk->part_tbl, unsigned(partno)));
    if (!part)
        return -ENXIO;
    // Only the length can change; start is passed so that a caller with an outdated idea of the
    // partition is refused.
    if (start != part->bd_start_sect)
        return -EINVAL;
    // A partition may not reach past the disk, as for an add: bios that
    // went through the partition remap are not checked against the disk.
    if (length > capacity || start > capacity - length)
        return -EINVAL;
    // Passes its own number, since the new range would otherwise collide with the partition's
    // current one.
    if (partition_overlaps(disk, start, length, partno))
        return -EBUSY;
    bdev_set_nr_sectors(part, length);
    return 0;
}

int blkpg_do_ioctl(block_device* bdev, void __user* upart, int op)
{
    gendisk* disk = bdev->bd_disk;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    blk_ioc_partition p;
    if (copy_from_user(&p, upart, sizeof p))
        return -EFAULT;
    if (bdev_is_partition(bdev))
        return -EINVAL;
    if (p.pno <= 0)
        return -EINVAL;
    // A delete uses only the number, so it branches off before start and length are checked.
    if (op == BLK_IOC_PART_DEL)
        return bdev_del_partition(disk, p.pno);
    // The last test refuses a sum beyond the largest signed 64-bit value without computing it;
    // length is known to be positive by then, so the subtraction cannot overflow.
    if (p.start < 0 || p.length <= 0 || p.start > (long long)(~0ull >> 1) - p.length)
        return -EINVAL;
    // The block size is a power of two, so the mask picks the remainder: with 4096-byte blocks a
    // start of 1048576 passes and becomes sector 2048, while 512 is refused.
    long long lbs_mask = (long long)bdev_logical_block_size(bdev) - 1;
    if ((p.start & lbs_mask) || (p.length & lbs_mask))
        return -EINVAL;
    u64 start = u64(p.start) >> 9;
    u64 length = u64(p.length) >> 9;
    switch (op) {
    case BLK_IOC_PART_ADD:
        return bdev_add_partition(disk, p.pno, start, length);
    case BLK_IOC_PART_RESIZE:
        return bdev_resize_partition(disk, p.pno, start, length);
    default:
        return -EINVAL;
    }
}

EXPORT_SYMBOL(bdev_disk_changed);

}  // namespace orvek
