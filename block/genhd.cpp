// Disks: the registry of block majors, extended minors, the life of a
// gendisk (allocation with its whole-disk record, adding, capacity and
// read-only changes, death, deletion and release), the "block" class with
// the disk attributes, and /proc/partitions and /proc/diskstats.
//
// major_names_lock guards the major chains. A disk's open_mutex serialises
// the scan of add (through the open), the unhashing and the partition drop
// of deletion against opens and rescans; deletion reports devices dead
// without it, as holders call into file systems.
#include <orvek/atomic64.h>
#include <orvek/backing-dev.h>
#include <orvek/badblocks.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/kmod.h>
#include <orvek/kobject.h>
#include <orvek/mutex.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/random.h>
#include <orvek/ratelimit.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "blk-mq.h"
#include "blk-rq-qos.h"
#include "blk.h"
#include "elevator.h"

namespace orvek {

namespace {

// A node sits on one chain of major_names from __register_blkdev until unregister_blkdev unlinks
// it, and the registry owns its memory. The name is a copy of at most 15 characters plus the
// terminator. A null probe is allowed, and both lookups skip such a node.
struct blk_major_name {
    blk_major_name* next;
    int major;
    char name[16];
    void (*probe)(dev_t devt);
};

constexpr unsigned BLKDEV_MAJOR_HASH_SIZE = 255;
// Chains are indexed by major modulo 255, so majors 8 and 263 share one. Every walk must therefore
// compare the major itself and not rely on the index.
blk_major_name* major_names[BLKDEV_MAJOR_HASH_SIZE];
DEFINE_MUTEX(major_names_lock);
// Hands out minors under BLOCK_EXT_MAJOR. add_disk_fwnode takes one for a disk that comes without
// a major and gives it back if the add fails.
DEFINE_IDA(ext_devt_ida);
// Source of the diskseq values. It starts at 0 and only counts up, so the first disk gets 1 and a
// later disk that reuses a name or device number can still be told apart.
atomic64_t diskseq_counter;

unsigned major_to_index(unsigned major) { return major % BLKDEV_MAJOR_HASH_SIZE; }

}  // namespace

// Holds one link per added disk, made by add_disk_fwnode and removed by del_gendisk.
// genhd_device_init creates it, so disks can be added only after that initcall.
kobject* block_depr;

// ---- Majors ----------------------------------------------------------------

void blkdev_show(seq_file* f, unsigned int offset)
{
    mutex_guard g(&major_names_lock);
    // The offset picks the chain, which may hold other majors too, so only exact matches are
    // printed.
    for (blk_major_name* dp = major_names[major_to_index(offset)]; dp; dp = dp->next)
        if (unsigned(dp->major) == offset)
            seq_printf(f, "%3d %s\n", dp->major, dp->name);
}

// Major 0 asks for a free major, which is returned as a positive number; a request for a given
// major returns 0. A caller that asks for a dynamic one must not take a non-zero result for an
// error.
int __register_blkdev(unsigned major, const char* name, void (*probe)(dev_t devt))
{
    // Held across both the search for an empty chain and the insertion, so that two dynamic
    // callers cannot pick the same index.
    mutex_guard g(&major_names_lock);
    bool dynamic = major == 0;
    if (dynamic) {
        // Only chain emptiness counts: 259 shares the chain of 4.
        unsigned index;
        // The search runs from 254 down to 1. Index 0 is never handed out, which leaves it free to
        // mean that no chain was empty.
        for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
            if (!major_names[index])
                break;
        if (index == 0) {
            printk("%s: failed to get major for %s\n", "__register_blkdev", name);
            return -EBUSY;
        }
        major = index;
    }
    if (major >= BLKDEV_MAJOR_MAX) {
        pr_err("%s: major requested (%u) is greater than the maximum (%u) for %s\n", "__register_blkdev", major,
               BLKDEV_MAJOR_MAX - 1, name);
        return -EINVAL;
    }
    auto* p = static_cast<blk_major_name*>(kmalloc(sizeof(blk_major_name), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    p->major = int(major);
    p->probe = probe;
    strscpy(p->name, name, sizeof p->name);
    p->next = nullptr;
    blk_major_name** n;
    // n points at the link, not the node, so the loop ends at the null slot where the new node
    // belongs and an empty chain needs no special case. A duplicate found on the way frees the
    // node, which is not linked yet.
    for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next) {
        if (unsigned((*n)->major) == major) {
            printk("register_blkdev: cannot get major %u for %s\n", major, name);
            kfree(p);
            return -EBUSY;
        }
    }
    *n = p;
    return dynamic ? int(major) : 0;
}

// The name has to match as well as the major, so a caller cannot take out another driver's entry.
// On a mismatch p stays null and the kfree does nothing.
void unregister_blkdev(unsigned major, const char* name)
{
    blk_major_name* p = nullptr;
    {
        mutex_guard g(&major_names_lock);
        blk_major_name** n;
        for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next)
            if (unsigned((*n)->major) == major)
                break;
        if (!*n || strcmp((*n)->name, name)) {
            WARN_ON(1);
        } else {
            p = *n;
            *n = p->next;
        }
    }
    kfree(p);
}

// The probe runs with major_names_lock held, so its entry cannot be unregistered during the call.
// A probe must not register or unregister a major itself, as it would wait for the lock its own
// caller holds.
void blk_probe_dev(dev_t devt)
{
    unsigned major = MAJOR(devt);
    mutex_guard g(&major_names_lock);
    for (blk_major_name* n = major_names[major_to_index(major)]; n; n = n->next) {
        if (unsigned(n->major) == major && n->probe) {
            n->probe(devt);
            return;
        }
    }
}

// Finds a driver for a device number nobody serves yet. A registered probe is used at once;
// otherwise a module is requested, for 8:1 first as "block-major-8-1" and, on a positive result,
// as "block-major-8". A negative result ends the attempt.
void blk_request_module(dev_t devt)
{
    bool has_probe = false;
    {
        // The lock is released before request_module, since a loading driver registers its major
        // under the same lock. blk_probe_dev then searches afresh, because the chain may have
        // changed in the meantime.
        mutex_guard g(&major_names_lock);
        for (blk_major_name* n = major_names[major_to_index(MAJOR(devt))]; n; n = n->next)
            if (unsigned(n->major) == MAJOR(devt) && n->probe)
                has_probe = true;
    }
    if (has_probe) {
        blk_probe_dev(devt);
        return;
    }
    int error = request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt));
    if (error > 0)
        error = request_module("block-major-%d", MAJOR(devt));
    if (!error)
        blk_probe_dev(devt);
}

// Returns a minor from 0 to MINORMASK or a negative error. A used-up range is reported as -EBUSY
// instead of -ENOSPC.
int blk_alloc_ext_minor()
{
    int idx = ida_alloc_range(&ext_devt_ida, 0, MINORMASK, GFP_KERNEL);
    if (idx == -ENOSPC)
        return -EBUSY;
    return idx;
}

void blk_free_ext_minor(unsigned minor) { ida_free(&ext_devt_ida, minor); }

// ---- Statistics ---------------------------------------------------------------

void part_stat_read_all(block_device* bdev, disk_stats* stat) { *stat = bdev->bd_stats; }

// The counters are signed and read without a lock, so the sum may be negative for a moment. It is
// shown as 0, where a plain conversion would turn -1 into 4294967295.
unsigned int part_in_flight(block_device* bdev)
{
    int inflight = bdev->bd_stats.in_flight[0] + bdev->bd_stats.in_flight[1];
    return inflight < 0 ? 0 : unsigned(inflight);
}

namespace {

// Clamps each counter by itself: -1 and 3 give 0 and 3 here, while part_in_flight would make 2 of
// them.
void part_in_flight_rw(block_device* part, unsigned int inflight[2])
{
    inflight[0] = part->bd_stats.in_flight[0] < 0 ? 0 : unsigned(part->bd_stats.in_flight[0]);
    inflight[1] = part->bd_stats.in_flight[1] < 0 ? 0 : unsigned(part->bd_stats.in_flight[1]);
}

// With mq_ops the number comes from blk-mq; otherwise, or without a queue, it comes from the
// counters in bd_stats.
unsigned int device_in_flight(block_device* bdev)
{
    request_queue* q = bdev->bd_disk->queue;
    return q && q->mq_ops ? blk_mq_in_flight(q, bdev) : part_in_flight(bdev);
}

// One "stat" line of a device's counters (17 numbers).
int format_stat(char* buf, int at, const char* fmt_tail, block_device* bdev)
{
    unsigned int inflight = device_in_flight(bdev);
    // The busy time is brought up to date before the counters are copied. Without this, I/O still
    // in progress would be missing from io_ticks.
    if (inflight)
        update_io_ticks(bdev, jiffies, true);
    disk_stats s;
    part_stat_read_all(bdev, &s);
    // Whole milliseconds, rounded down. The total converts the sum of the four times, so it can
    // exceed the sum of the printed parts: two times of 600000 ns print as 0 each but as 1 in the
    // total.
    auto ms = [](u64 ns) { return unsigned(ns / 1000000); };
    return snprintf(buf + at, size_t(PAGE_SIZE) - size_t(at),
                    "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u %8lu %8lu %8llu %8u %8lu %8u%s", s.ios[0],
                    s.merges[0], (unsigned long long)s.sectors[0], ms(s.nsecs[0]), s.ios[1], s.merges[1],
                    (unsigned long long)s.sectors[1], ms(s.nsecs[1]), inflight, unsigned(jiffies_to_msecs(s.io_ticks)),
                    ms(s.nsecs[0] + s.nsecs[1] + s.nsecs[2] + s.nsecs[3]), s.ios[2], s.merges[2],
                    (unsigned long long)s.sectors[2], ms(s.nsecs[2]), s.ios[3], ms(s.nsecs[3]), fmt_tail);
}

}  // namespace

ssize_t part_size_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)bdev_nr_sectors(dev_to_bdev(dev)));
}

ssize_t part_stat_show(device* dev, device_attribute*, char* buf)
{
    return format_stat(buf, 0, "\n", dev_to_bdev(dev));
}

// Chooses its source as device_in_flight does, but keeps the two directions apart.
ssize_t part_inflight_show(device* dev, device_attribute*, char* buf)
{
    block_device* bdev = dev_to_bdev(dev);
    request_queue* q = bdev->bd_disk->queue;
    unsigned int inflight[2];
    if (q && q->mq_ops)
        blk_mq_in_flight_rw(q, bdev, inflight);
    else
        part_in_flight_rw(bdev, inflight);
    return sysfs_emit(buf, "%8u %8u\n", inflight[0], inflight[1]);
}

// ---- Disk attributes ---------------------------------------------------------

namespace {

ssize_t disk_range_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", dev_to_disk(dev)->minors);
}

ssize_t disk_ext_range_show(device* dev, device_attribute*, char* buf)
{
    // This is the limit with extended minors, so it does not depend on the minors count that
    // "range" shows. A disk that bars partitions has only itself.
    return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_NO_PART) ? 1 : DISK_MAX_PARTS);
}

ssize_t disk_removable_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}

ssize_t disk_hidden_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_HIDDEN) ? 1 : 0);
}

ssize_t disk_ro_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}

ssize_t disk_alignment_offset_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", bdev_alignment_offset(dev_to_disk(dev)->part0));
}

ssize_t disk_discard_alignment_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", bdev_discard_alignment(dev_to_disk(dev)->part0));
}

ssize_t disk_capability_show(device* dev, device_attribute*, char* buf)
{
    // The flag is shared by all disks, so the warning names just the first device whose attribute
    // is read.
    ORVEK_DATA_ONCE static bool warned;
    if (!warned) {
        warned = true;
        _dev_warn(dev, "the capability attribute has been deprecated.\n");
    }
    return sysfs_emit(buf, "0\n");
}

ssize_t diskseq_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_disk(dev)->diskseq);
}

ssize_t partscan_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", disk_has_partscan(dev_to_disk(dev)) ? 1u : 0u);
}

// Relies on disk_visible, which hides the attribute for a disk without bb.
ssize_t disk_badblocks_show(device* dev, device_attribute*, char* buf)
{
    return badblocks_attr_show(dev_to_disk(dev)->bb, buf);
}

ssize_t disk_badblocks_store(device* dev, device_attribute*, const char* buf, size_t len)
{
    return badblocks_attr_store(dev_to_disk(dev)->bb, buf, len);
}

device_attribute dev_attr_range = {{"range", 0444}, disk_range_show, nullptr};
device_attribute dev_attr_ext_range = {{"ext_range", 0444}, disk_ext_range_show, nullptr};
device_attribute dev_attr_removable = {{"removable", 0444}, disk_removable_show, nullptr};
device_attribute dev_attr_hidden = {{"hidden", 0444}, disk_hidden_show, nullptr};
device_attribute dev_attr_ro = {{"ro", 0444}, disk_ro_show, nullptr};
device_attribute dev_attr_size = {{"size", 0444}, part_size_show, nullptr};
device_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, disk_alignment_offset_show, nullptr};
device_attribute dev_attr_discard_alignment = {{"discard_alignment", 0444}, disk_discard_alignment_show, nullptr};
device_attribute dev_attr_capability = {{"capability", 0444}, disk_capability_show, nullptr};
device_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
device_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
device_attribute dev_attr_badblocks = {{"badblocks", 0644}, disk_badblocks_show, disk_badblocks_store};
device_attribute dev_attr_diskseq = {{"diskseq", 0444}, diskseq_show, nullptr};
device_attribute dev_attr_partscan = {{"partscan", 0444}, partscan_show, nullptr};

// The array is walked up to the null, so new entries go before it. An attribute that some disks
// lack also needs a case in disk_visible.
attribute* disk_attrs[] = {
    &dev_attr_range.attr,     &dev_attr_ext_range.attr,        &dev_attr_removable.attr,
    &dev_attr_hidden.attr,    &dev_attr_ro.attr,               &dev_attr_size.attr,
    &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr, &dev_attr_capability.attr,
    &dev_attr_stat.attr,      &dev_attr_inflight.attr,         &dev_attr_badblocks.attr,
    &dev_attr_events.attr,    &dev_attr_events_async.attr,     &dev_attr_events_poll_msecs.attr,
    &dev_attr_diskseq.attr,   &dev_attr_partscan.attr,         nullptr,
};

// A mode of 0 keeps the attribute from being created. This is decided when the groups are added
// with the device, so a driver has to set up bb before it adds the disk.
umode_t disk_visible(kobject* kobj, attribute* a, int)
{
    gendisk* disk = dev_to_disk(kobj_to_dev(kobj));
    if (a == &dev_attr_badblocks.attr && !disk->bb)
        return 0;
    return a->mode;
}

attribute_group disk_attr_group = {.is_visible = disk_visible, .attrs = disk_attrs};
const attribute_group* disk_attr_groups[] = {&disk_attr_group, nullptr};

// Declared early because disk_type refers to it; the body follows further down, next to put_disk.
void disk_release(device* dev);

// A null result leaves the device node with its default name, so only drivers with special naming
// need the operation.
char* block_devnode(const device* dev, umode_t* mode, kuid_t*, kgid_t*)
{
    gendisk* disk = dev_to_disk(const_cast<device*>(dev));
    if (disk->fops->devnode)
        return disk->fops->devnode(disk, mode);
    return nullptr;
}

// Puts the sequence number into the device's events, so that user space can tell a late event of
// an earlier disk from one of a new disk with the same name.
int block_uevent(const device* dev, kobj_uevent_env* env)
{
    gendisk* disk = dev_to_disk(const_cast<device*>(dev));
    return add_uevent_var(env, "DISKSEQ=%llu", (unsigned long long)disk->diskseq);
}

}  // namespace

// The address of this object marks a device as a whole disk: disk_seqf_start filters the class by
// it.
const device_type disk_type = {
    .name = "disk",
    .groups = disk_attr_groups,
    .devnode = block_devnode,
    .release = disk_release,
};

const device_class block_class = {
    .name = "block",
    .dev_uevent = block_uevent,
};

// ---- Disk life --------------------------------------------------------------

bool disk_live(gendisk* disk) { return !inode_unhashed(disk->part0->bd_inode); }

void inc_diskseq(gendisk* disk) { disk->diskseq = u64(atomic64_inc_return(&diskseq_counter)); }

// On success the disk takes over the caller's reference on q, and disk_release drops it. On
// failure q has not been changed and the reference is still the caller's.
gendisk* __alloc_disk_node(request_queue* q, int node_id, lock_class_key*)
{
    // Zeroed memory matters: it starts the disk with no state bits set and with major 0, which
    // add_disk_fwnode reads as a request for an extended minor.
    auto* disk = static_cast<gendisk*>(kzalloc(sizeof(gendisk), GFP_KERNEL));
    if (!disk)
        return nullptr;
    if (bioset_init(&disk->bio_split, 2, 0, 0))
        goto out_free_disk;
    disk->bdi = bdi_alloc(node_id);
    if (!disk->bdi)
        goto out_free_bioset;
    disk->queue = q;
    disk->part0 = bdev_alloc(disk, 0);
    if (!disk->part0)
        goto out_free_bdi;
    disk->node_id = node_id;
    __mutex_init(&disk->open_mutex, "&disk->open_mutex", nullptr);
    xa_init(&disk->part_tbl);
    // The whole disk has index 0, so walks over the table include it. Code that wants partitions
    // only has to start at 1, as the second walk of del_gendisk does.
    if (xa_err(xa_store(&disk->part_tbl, 0, disk->part0, GFP_KERNEL)))
        goto out_destroy_part_tbl;
    rand_initialize_disk(disk);
    disk_to_dev(disk)->cls = &block_class;
    disk_to_dev(disk)->type = &disk_type;
    // From here on the disk is reference-counted and is given up through put_disk. No later step
    // may fail, as the labels below free the memory directly.
    device_initialize(disk_to_dev(disk));
    inc_diskseq(disk);
    q->disk = disk;
    INIT_LIST_HEAD(&disk->slave_bdevs);
    return disk;

out_destroy_part_tbl:
    xa_destroy(&disk->part_tbl);
    // The link back is cut before the iput, so the inode no longer leads to the disk that the
    // following labels take apart themselves.
    disk->part0->bd_disk = nullptr;
    iput(disk->part0->bd_inode);
out_free_bdi:
    bdi_put(disk->bdi);
out_free_bioset:
    bioset_exit(&disk->bio_split);
out_free_disk:
    kfree(disk);
    return nullptr;
}

// Creates queue and disk as a pair, and GD_OWNS_QUEUE records that they end together. Failure is
// reported as null, not as an error pointer.
gendisk* __blk_alloc_disk(int node, lock_class_key* lkclass)
{
    request_queue* q = blk_alloc_queue(node);
    if (!q)
        return nullptr;
    gendisk* disk = __alloc_disk_node(q, node, lkclass);
    if (!disk) {
        blk_put_queue(q);
        return nullptr;
    }
    set_bit(GD_OWNS_QUEUE, &disk->state);
    return disk;
}

// Failures come back as error pointers, unlike those of __blk_alloc_disk, so callers must test
// with IS_ERR and not for null.
gendisk* __blk_mq_alloc_disk(blk_mq_tag_set* set, void* queuedata, lock_class_key* lkclass)
{
    request_queue* q = blk_mq_init_queue(set);
    if (IS_ERR(q))
        return ERR_CAST<gendisk>(q);
    q->queuedata = queuedata;
    gendisk* disk = __alloc_disk_node(q, set->numa_node, lkclass);
    if (!disk) {
        blk_mq_destroy_queue(q);
        return ERR_PTR<gendisk>(-ENOMEM);
    }
    set_bit(GD_OWNS_QUEUE, &disk->state);
    return disk;
}

// For a queue that may outlive the disk. The disk gets a reference of its own and GD_OWNS_QUEUE
// stays clear, which makes del_gendisk unfreeze the queue at the end instead of retiring it.
gendisk* blk_mq_alloc_disk_for_queue(request_queue* q, lock_class_key* lkclass)
{
    if (!blk_get_queue(q))
        return nullptr;
    gendisk* disk = __alloc_disk_node(q, -1, lkclass);  // any node
    if (!disk)
        blk_put_queue(q);
    return disk;
}

// Sends the event for the whole disk even if its capacity is 0, but skips partitions without
// sectors.
void disk_uevent(gendisk* disk, kobject_action action)
{
    void* part_entry;
    unsigned long idx;
    xa_for_each(&disk->part_tbl, idx, part_entry) {
        auto* part = static_cast<block_device*>(part_entry);
        if (bdev_is_partition(part) && !bdev_nr_sectors(part))
            continue;
        // A device whose count has reached 0 is already being released and must not be revived, so
        // it is passed over. The reference taken here keeps the others in place during the event.
        if (!kobject_get_unless_zero(&part->bd_device.kobj))
            continue;
        kobject_uevent(&part->bd_device.kobj, action);
        put_device(&part->bd_device);
    }
}

// Rereads the partition table indirectly: it sets GD_NEED_PART_SCAN, then opens and closes the
// whole disk, and the open acts on the bit.
int disk_scan_partitions(gendisk* disk, blk_mode_t mode)
{
    // The address of this function serves as the holder for the claim. It is unique and needs no
    // storage, and the abort at the end must pass the same value.
    void* self = reinterpret_cast<void*>(disk_scan_partitions);
    if (!disk_has_partscan(disk))
        return -EINVAL;
    // Partitions that are open must not be replaced under their users.
    if (disk->open_partitions)
        return -EBUSY;
    // A caller with BLK_OPEN_EXCL already holds the disk, and a second claim would collide with
    // its own. For others the claim keeps exclusive openers out while the scan runs.
    if (!(mode & BLK_OPEN_EXCL)) {
        int ret = bd_prepare_to_claim(disk->part0, self, nullptr);
        if (ret)
            return ret;
    }
    set_bit(GD_NEED_PART_SCAN, &disk->state);
    // The exclusive flag is removed because the open passes no holder.
    block_device* bdev = blkdev_get_by_dev(disk_devt(disk), mode & ~BLK_OPEN_EXCL, nullptr, nullptr);
    int ret = 0;
    if (IS_ERR(bdev))
        ret = int(PTR_ERR(bdev));
    else
        blkdev_put(bdev, nullptr);
    // An open that fails early leaves the bit set, and some later, unrelated open would then
    // rescan the disk.
    clear_bit(GD_NEED_PART_SCAN, &disk->state);
    if (!(mode & BLK_OPEN_EXCL))
        bd_abort_claiming(disk->part0, self);
    return ret;
}

// Makes an allocated disk visible. Each step that fails jumps to the label that undoes the earlier
// ones in reverse order. The caller's reference is untouched either way, so after an error it
// still has to call put_disk.
int add_disk_fwnode(device* parent, gendisk* disk, const attribute_group** groups, fwnode_handle* fwnode)
{
    device* ddev = disk_to_dev(disk);
    int ret;
    if (disk->queue->mq_ops && disk->fops->poll_bio)
        return -EINVAL;
    elevator_init_mq(disk->queue);
    disk->part0->bd_has_submit_bio = disk->fops->submit_bio != nullptr;

    if (disk->major) {
        if (WARN_ON(!disk->minors)) {
            ret = -EINVAL;
            goto out_exit_elevator;
        }
        if (disk->minors > DISK_MAX_PARTS) {
            pr_err("block: can't allocate more than %d partitions\n", DISK_MAX_PARTS);
            disk->minors = DISK_MAX_PARTS;
        }
        // The first two tests bound each operand, so the sum in the third cannot overflow an int.
        // A first_minor of MINORMASK fits with one minor and is refused with two.
        if (disk->first_minor > int(MINORMASK) || disk->minors > int(MINORMASK) + 1 ||
            disk->first_minor + disk->minors > int(MINORMASK) + 1) {
            ret = -EINVAL;
            goto out_exit_elevator;
        }
    } else {
        // A disk without a major must not ask for minors either. It gets a single extended minor
        // for the whole disk.
        if (WARN_ON(disk->minors)) {
            ret = -EINVAL;
            goto out_exit_elevator;
        }
        ret = blk_alloc_ext_minor();
        if (ret < 0)
            goto out_exit_elevator;
        disk->major = int(BLOCK_EXT_MAJOR);
        disk->first_minor = ret;
    }

    ddev->parent = parent;
    ddev->groups = groups;
    // The add event is held back until the partitions have been scanned, so that user space finds
    // them when it handles the event. For a hidden disk the suppression is not lifted here.
    kobject_set_uevent_suppress(&ddev->kobj, true);
    dev_set_name(ddev, "%s", disk->disk_name);
    if (fwnode)
        device_set_node(ddev, fwnode);
    // Without a devt a hidden disk gets no device node. Its numbers are only recorded in
    // part0->bd_dev further down.
    if (!(disk->flags & GENHD_FL_HIDDEN))
        ddev->devt = MKDEV(unsigned(disk->major), unsigned(disk->first_minor));
    ret = device_add(ddev);
    if (ret)
        goto out_free_ext_minor;
    ret = disk_alloc_events(disk);
    if (ret)
        goto out_device_del;
    ret = sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
    if (ret)
        goto out_device_del;
    // kobject_create_and_add reports failure as null without a cause, so the error is set
    // beforehand for both directories.
    ret = -ENOMEM;
    disk->part0->bd_holder_dir = kobject_create_and_add("holders", &ddev->kobj);
    if (!disk->part0->bd_holder_dir)
        goto out_del_block_link;
    disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
    if (!disk->slave_dir)
        goto out_put_holder_dir;
    ret = blk_register_queue(disk);
    if (ret)
        goto out_put_slave_dir;

    if (!(disk->flags & GENHD_FL_HIDDEN)) {
        ret = bdi_register(disk->bdi, "%u:%u", unsigned(disk->major), unsigned(disk->first_minor));
        if (ret)
            goto out_unregister_queue;
        bdi_set_owner(disk->bdi, ddev);
        ret = sysfs_create_link(&ddev->kobj, &disk->bdi->dev->kobj, "bdi");
        if (ret)
            goto out_unregister_bdi;
        // This has to come before bdev_add. From then on the device can be found and opened, and
        // whichever open comes first must do the scan.
        if (get_capacity(disk) && disk_has_partscan(disk))
            set_bit(GD_NEED_PART_SCAN, &disk->state);
        bdev_add(disk->part0, ddev->devt);
        // The result is ignored, so a disk whose table cannot be read is still added as a whole
        // disk.
        if (get_capacity(disk))
            disk_scan_partitions(disk, BLK_OPEN_READ);
        kobject_set_uevent_suppress(&ddev->kobj, false);
        disk_uevent(disk, KOBJ_ADD);
    } else {
        disk->part0->bd_dev = MKDEV(unsigned(disk->major), unsigned(disk->first_minor));
    }
    disk_update_readahead(disk);
    disk_add_events(disk);
    // Set last, so the bit stays clear after a failed add. disk_release uses it to decide whether
    // free_disk runs and whether the queue still has to leave its tag set.
    set_bit(GD_ADDED, &disk->state);
    return 0;

out_unregister_bdi:
    bdi_unregister(disk->bdi);
out_unregister_queue:
    blk_unregister_queue(disk);
    rq_qos_exit(disk->queue);
out_put_slave_dir:
    kobject_put(disk->slave_dir);
    disk->slave_dir = nullptr;
out_put_holder_dir:
    kobject_put(disk->part0->bd_holder_dir);
    disk->part0->bd_holder_dir = nullptr;
out_del_block_link:
    sysfs_remove_link(block_depr, dev_name(ddev));
out_device_del:
    device_del(ddev);
out_free_ext_minor:
    // Returns the extended minor and puts both fields back to 0, so that the freed number does not
    // stay in the disk.
    if (unsigned(disk->major) == BLOCK_EXT_MAJOR) {
        blk_free_ext_minor(unsigned(disk->first_minor));
        disk->major = 0;
        disk->first_minor = 0;
    }
out_exit_elevator:
    elevator_exit(disk->queue);
    return ret;
}

int device_add_disk(device* parent, gendisk* disk, const attribute_group** groups)
{
    return add_disk_fwnode(parent, disk, groups, nullptr);
}

namespace {

// GD_DEAD lets only the first caller through. This step marks just an owned queue as dying, since
// another one may be used again. The capacity of 0 stops new writes to the device, and starting
// the drain holds off new requests until del_gendisk waits for the old ones.
void __blk_mark_disk_dead(gendisk* disk)
{
    if (test_and_set_bit(GD_DEAD, &disk->state))
        return;
    if (test_bit(GD_OWNS_QUEUE, &disk->state))
        blk_queue_flag_set(QF_DYING, disk->queue);
    set_capacity(disk, 0);
    blk_queue_start_drain(disk->queue);
}

// With surprise set the device is already gone; otherwise the holders can still write back their
// data. Each device is pinned for the call, since the callback may take long and a partition could
// go away meanwhile.
void blk_report_disk_dead(gendisk* disk, bool surprise)
{
    void* bdev_entry;
    unsigned long idx;
    xa_for_each(&disk->part_tbl, idx, bdev_entry) {
        auto* bdev = static_cast<block_device*>(bdev_entry);
        if (!kobject_get_unless_zero(&bdev->bd_device.kobj))
            continue;
        bdev_mark_dead(bdev, surprise);
        put_device(&bdev->bd_device);
    }
}

}  // namespace

// For hardware that has vanished. Here the marking comes before the report, as there is nothing
// left to write to. del_gendisk must still follow; it finds GD_DEAD set and does not report again.
void blk_mark_disk_dead(gendisk* disk)
{
    blk_queue_flag_set(QF_DYING, disk->queue);
    __blk_mark_disk_dead(disk);
    blk_report_disk_dead(disk, true);
}

// Takes an added disk out of use and sleeps until its I/O is finished. The caller's reference
// survives and is dropped with put_disk afterwards.
void del_gendisk(gendisk* disk)
{
    request_queue* q = disk->queue;
    // The unhashing below makes disk_live false, so a visible disk that was already deleted or
    // never added stops here with a warning. A hidden disk is not hashed by the add, hence the
    // exception.
    if (WARN_ON_ONCE(!disk_live(disk) && !(disk->flags & GENHD_FL_HIDDEN)))
        return;
    disk_del_events(disk);
    {
        mutex_guard g(&disk->open_mutex);
        void* part_entry;
        unsigned long idx;
        xa_for_each(&disk->part_tbl, idx, part_entry) {
            auto* part = static_cast<block_device*>(part_entry);
            // An unhashed inode can no longer be found by device number, so no new open starts,
            // while the devices stay intact for the holders told next.
            remove_inode_hash(part->bd_inode);
        }
    }
    // In an orderly removal the holders are told before the disk is marked dead and its capacity
    // drops to 0, so their last writes still reach the device.
    if (!test_bit(GD_DEAD, &disk->state))
        blk_report_disk_dead(disk, false);
    {
        mutex_guard g(&disk->open_mutex);
        __blk_mark_disk_dead(disk);
        void* part_entry;
        unsigned long idx;
        // Starts at 1 because the whole-disk entry has to last until disk_release.
        xa_for_each_start(&disk->part_tbl, idx, part_entry, 1) {
            auto* part = static_cast<block_device*>(part_entry);
            drop_partition(part);
        }
    }
    if (!(disk->flags & GENHD_FL_HIDDEN)) {
        sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
        bdi_unregister(disk->bdi);
    }
    blk_unregister_queue(disk);
    kobject_put(disk->part0->bd_holder_dir);
    disk->part0->bd_holder_dir = nullptr;
    kobject_put(disk->slave_dir);
    disk->slave_dir = nullptr;
    memset(&disk->part0->bd_stats, 0, sizeof disk->part0->bd_stats);
    disk->part0->bd_stamp = 0;
    sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
    device_del(disk_to_dev(disk));

    // Finishes the drain that __blk_mark_disk_dead began: new requests are held off already, and
    // this waits for the running ones. The elevator may be torn down only after that.
    blk_mq_freeze_queue_wait(q);
    blk_sync_queue(q);
    if (q->mq_ops) {
        blk_mq_cancel_work_sync(q);
        // Keeps dispatch from running while the elevator and the rq-qos policies are removed.
        blk_mq_quiesce_queue(q);
    }
    if (q->elevator) {
        mutex_guard g(&q->sysfs_lock);
        elevator_exit(q);
    }
    rq_qos_exit(q);
    if (q->mq_ops)
        blk_mq_unquiesce_queue(q);
    // A queue the disk does not own stays usable for passthrough requests.
    // An owned one leaves its tag set now: the driver may free the set as
    // soon as it has dropped its own reference on the disk, while an opener
    // can keep the disk (and its queue) a while longer.
    if (!test_bit(GD_OWNS_QUEUE, &disk->state))
        __blk_mq_unfreeze_queue(q, true);
    else if (q->mq_ops)
        blk_mq_exit_queue(q);
}

// Null is accepted. Dropping the last reference leads to disk_release through disk_type.
void put_disk(gendisk* disk)
{
    if (disk)
        put_device(disk_to_dev(disk));
}

namespace {

void disk_release(device* dev)
{
    gendisk* disk = dev_to_disk(dev);
    // A disk that is still hashed here lost its last reference without going through del_gendisk.
    WARN_ON_ONCE(disk_live(disk));
    request_queue* q = disk->queue;
    bioset_exit(&disk->bio_split);
    disk_release_events(disk);
    kfree(disk->random);
    disk->random = nullptr;
    xa_destroy(&disk->part_tbl);
    // A queue the disk owns left its tag set at deletion; one of a disk
    // that was never added leaves it here.
    if (test_bit(GD_OWNS_QUEUE, &disk->state) && q->mq_ops && !test_bit(GD_ADDED, &disk->state)) {
        blk_sync_queue(q);
        blk_mq_cancel_work_sync(q);
        blk_mq_exit_queue(q);
    }
    // Others may hold the queue longer than the disk lives, so its pointer is cleared before the
    // disk's reference goes.
    q->disk = nullptr;
    blk_put_queue(q);
    // Only a disk that was added gets the callback. After a failed add the driver has to free its
    // private data on its own error path.
    if (test_bit(GD_ADDED, &disk->state) && disk->fops->free_disk)
        disk->fops->free_disk(disk);
    // This must stay last, since the device being released is part of the block device that the
    // inode carries.
    iput(disk->part0->bd_inode);
}

}  // namespace

void set_capacity(gendisk* disk, u64 sectors) { bdev_set_nr_sectors(disk->part0, sectors); }

// The new size is stored in every case; the result tells whether an event was sent. On a live,
// visible disk 2048 to 4096 sectors logs the change and returns true, 0 to 2048 only logs it, and
// an equal size does neither.
bool set_capacity_and_notify(gendisk* disk, u64 size)
{
    u64 capacity = get_capacity(disk);
    set_capacity(disk, size);
    if (size == capacity || !disk_live(disk) || (disk->flags & GENHD_FL_HIDDEN))
        return false;
    pr_info_ratelimited("%s: detected capacity change from %lld to %lld\n", disk->disk_name,
                        (long long)capacity, (long long)size);
    if (!capacity || !size)
        return false;
    char env[] = "RESIZE=1";
    char* envp[] = {env, nullptr};
    kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
    return true;
}

// The atomic test-and-change lets only a real change send an event, so setting the same state
// twice sends one.
void set_disk_ro(gendisk* disk, bool read_only)
{
    if (read_only) {
        if (test_and_set_bit(GD_READ_ONLY, &disk->state))
            return;
    } else {
        if (!test_and_clear_bit(GD_READ_ONLY, &disk->state))
            return;
    }
    char env[] = "DISK_RO=1";
    // Index 8 is the digit after the eight characters of "DISK_RO=".
    env[8] = read_only ? '1' : '0';
    char* envp[] = {env, nullptr};
    kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

// Drops the cached pages and the recorded write-back error, so that neither carries over to the
// next use of the disk, and leaves it with no capacity.
void invalidate_disk(gendisk* disk)
{
    block_device* bdev = disk->part0;
    invalidate_bdev(bdev);
    bdev->bd_inode->i_mapping->wb_err = 0;
    set_capacity(disk, 0);
}

// Number 0 means the whole disk. A missing entry and one without sectors both give 0.
dev_t part_devt(gendisk* disk, u8 partno)
{
    auto* part = static_cast<block_device*>(xa_load(&disk->part_tbl, partno));
    return part && bdev_nr_sectors(part) ? part->bd_dev : 0;
}

// ---- /proc/partitions and /proc/diskstats -------------------------------------

namespace {

// The position counts disks. The loop fetches one device more than it skips, so position 2 takes
// three steps and returns the third disk. The iterator is stored before the walk so that
// disk_seqf_stop can free it even when the walk runs off the end.
void* disk_seqf_start(seq_file* seqf, loff_t* pos)
{
    auto* iter = static_cast<class_dev_iter*>(kmalloc(sizeof(class_dev_iter), GFP_KERNEL));
    if (!iter)
        return ERR_PTR<void>(-ENOMEM);
    seqf->private_ = iter;
    class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
    loff_t skip = *pos;
    device* dev;
    do {
        dev = class_dev_iter_next(iter);
        if (!dev)
            return nullptr;
    } while (skip--);
    return dev_to_disk(dev);
}

void* disk_seqf_next(seq_file* seqf, void*, loff_t* pos)
{
    device* dev = class_dev_iter_next(static_cast<class_dev_iter*>(seqf->private_));
    ++*pos;
    return dev ? dev_to_disk(dev) : nullptr;
}

// Also called after a start that returned null or an error, so the iterator may be missing.
// Clearing the pointer keeps a later round from freeing it again.
void disk_seqf_stop(seq_file* seqf, void*)
{
    auto* iter = static_cast<class_dev_iter*>(seqf->private_);
    if (iter) {
        class_dev_iter_exit(iter);
        kfree(iter);
        seqf->private_ = nullptr;
    }
}

// The heading is printed only at position 0, so a read that continues further on does not repeat
// it. Without any disk there is no heading.
void* show_partition_start(seq_file* seqf, loff_t* pos)
{
    void* p = disk_seqf_start(seqf, pos);
    if (!IS_ERR_OR_NULL(p) && !*pos)
        seq_puts(seqf, "major minor  #blocks  name\n\n");
    return p;
}

int show_partition(seq_file* seqf, void* v)
{
    auto* sgp = static_cast<gendisk*>(v);
    if (!get_capacity(sgp) || (sgp->flags & GENHD_FL_HIDDEN))
        return 0;
    void* part_entry;
    unsigned long idx;
    xa_for_each(&sgp->part_tbl, idx, part_entry) {
        auto* part = static_cast<block_device*>(part_entry);
        if (!bdev_nr_sectors(part))
            continue;
        // Halving turns 512-byte sectors into blocks of 1 KiB, rounded down: 2049 sectors print as
        // 1024.
        seq_printf(seqf, "%4d  %7d %10llu %pg\n", int(MAJOR(part->bd_dev)), int(MINOR(part->bd_dev)),
                   (unsigned long long)(bdev_nr_sectors(part) >> 1), part);
    }
    return 0;
}

const seq_operations partitions_op = {
    .start = show_partition_start,
    .stop = disk_seqf_stop,
    .next = disk_seqf_next,
    .show = show_partition,
};

// Unlike show_partition, this lists hidden disks and whole disks without capacity; only empty
// partitions are left out.
int diskstats_show(seq_file* seqf, void* v)
{
    auto* gp = static_cast<gendisk*>(v);
    void* hd_entry;
    unsigned long idx;
    xa_for_each(&gp->part_tbl, idx, hd_entry) {
        auto* hd = static_cast<block_device*>(hd_entry);
        if (bdev_is_partition(hd) && !bdev_nr_sectors(hd))
            continue;
        char line[256];
        // n is the length of this prefix, and the second snprintf continues at its terminator
        // within the space that remains.
        int n = snprintf(line, sizeof line, "%4d %7d %pg ", int(MAJOR(hd->bd_dev)), int(MINOR(hd->bd_dev)), hd);
        unsigned int inflight = device_in_flight(hd);
        if (inflight)
            update_io_ticks(hd, jiffies, true);
        disk_stats s;
        part_stat_read_all(hd, &s);
        auto ms = [](u64 ns) { return unsigned(ns / 1000000); };
        snprintf(line + n, sizeof line - size_t(n), "%lu %lu %lu %u %lu %lu %lu %u %u %u %u %lu %lu %lu %u %lu %u\n",
                 s.ios[0], s.merges[0], s.sectors[0], ms(s.nsecs[0]), s.ios[1], s.merges[1], s.sectors[1],
                 ms(s.nsecs[1]), inflight, unsigned(jiffies_to_msecs(s.io_ticks)),
                 ms(s.nsecs[0] + s.nsecs[1] + s.nsecs[2] + s.nsecs[3]), s.ios[2], s.merges[2], s.sectors[2],
                 ms(s.nsecs[2]), s.ios[3], ms(s.nsecs[3]));
        seq_puts(seqf, line);
    }
    return 0;
}

const seq_operations diskstats_op = {
    .start = disk_seqf_start,
    .stop = disk_seqf_stop,
    .next = disk_seqf_next,
    .show = diskstats_show,
};

// Runs at the subsys level, ahead of the device initcalls, so the class and block_depr exist when
// drivers of that level add their disks.
int genhd_device_init()
{
    int error = class_register(&block_class);
    if (error)
        return error;
    // Claims the extended major, so that it is listed and a driver asking for it is turned away.
    register_blkdev(BLOCK_EXT_MAJOR, "blkext");
    block_depr = kobject_create_and_add("block", nullptr);
    return 0;
}
subsys_initcall(genhd_device_init);

int proc_genhd_init()
{
    proc_create_seq("diskstats", 0, nullptr, &diskstats_op);
    proc_create_seq("partitions", 0, nullptr, &partitions_op);
    return 0;
}
device_initcall(proc_genhd_init);

}  // namespace

EXPORT_SYMBOL(__blk_alloc_disk);
EXPORT_SYMBOL(blk_mark_disk_dead);
EXPORT_SYMBOL(invalidate_disk);

}  // namespace orvek
