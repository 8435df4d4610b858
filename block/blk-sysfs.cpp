// The "queue" directory of a disk: the request queue's limits, flags,
// read-ahead, request count, scheduler and time-out as files, its
// registration with the "mq" and "iosched" directories below it, and the
// optional "independent_access_ranges" sub-directory.
#include <orvek/backing-dev.h>
#include <orvek/bitops.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/debugfs.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/mm.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "blk-mq.h"
#include "blk.h"
#include "elevator.h"

namespace orvek {

// Turns reads and writes of a queue's sysfs files into reads and updates of its limits, flags and
// backing-device settings, and creates and removes the directories that hold those files. An
// access enters through queue_attr_show or queue_attr_store, which recovers the table entry from
// the attribute and the queue from the embedded kobject, takes sysfs_lock and calls the entry's
// handler. Registration and removal take sysfs_dir_lock first, then sysfs_lock, then
// debugfs_mutex; QF_REGISTERED tells the access-range code whether the directory is there to add
// to. A set of access ranges is freed by its kobject's release once it has been published, and by
// kfree before that.
dentry* blk_debugfs_root;

namespace {

// The fewest requests a queue may be given.
constexpr unsigned long BLKDEV_MIN_RQ = 4;

// The dispatchers get from attr back to the entry with container_of, so an attribute placed in the
// queue groups must be embedded in this struct. A null store makes a write fail with -EIO.
struct queue_sysfs_entry {
    attribute attr;
    ssize_t (*show)(request_queue* q, char* page);
    ssize_t (*store)(request_queue* q, const char* page, size_t count);
};

ssize_t queue_var_show(unsigned long var, char* page) { return sysfs_emit(page, "%lu\n", var); }

// An unsigned decimal value of at most 32 bits: the count, or -EINVAL.
ssize_t queue_var_store(unsigned long* var, const char* page, size_t count)
{
    // The 32-bit bound lets the store handlers narrow the value to unsigned without losing bits:
    // 4294967295 passes, 4294967296 gives -EINVAL. The output variable is untouched on failure.
    unsigned long v;
    if (kstrtoul(page, 10, &v) || v > 0xFFFFFFFFul)
        return -EINVAL;
    *var = v;
    // Returning the full count tells sysfs that the whole write was consumed, so the writer does
    // not retry with a remainder.
    return ssize_t(count);
}

ssize_t queue_bytes_show(u64 sectors, char* page)
{
    // A sector is 512 bytes, so 8 sectors read as 4096. The u64 parameter widens 32-bit limits
    // before the shift, which keeps large limits from wrapping.
    return sysfs_emit(page, "%llu\n", (unsigned long long)(sectors << 9));
}

ssize_t queue_requests_show(request_queue* q, char* page) { return queue_var_show(q->nr_requests, page); }

ssize_t queue_requests_store(request_queue* q, const char* page, size_t count)
{
    // Queues without mq_ops have no request count to change.
    if (!q->mq_ops)
        return -EINVAL;
    unsigned long nr;
    ssize_t ret = queue_var_store(&nr, page, count);
    if (ret < 0)
        return ret;
    // Too small a value is raised rather than refused: writing 1 asks for 4 requests and still
    // reports success.
    if (nr < BLKDEV_MIN_RQ)
        nr = BLKDEV_MIN_RQ;
    int err = blk_mq_update_nr_requests(q, unsigned(nr));
    // An error of the resize replaces the byte count, so the writer sees the failure.
    return err ? err : ret;
}

ssize_t queue_ra_show(request_queue* q, char* page)
{
    if (!q->disk || !q->disk->bdi)
        return -EINVAL;
    // Converts pages to KiB: with 4 KiB pages the shift is 2, so 32 pages read as 128.
    return queue_var_show(q->disk->bdi->ra_pages << (PAGE_SHIFT - 10), page);
}

ssize_t queue_ra_store(request_queue* q, const char* page, size_t count)
{
    if (!q->disk || !q->disk->bdi)
        return -EINVAL;
    unsigned long ra_kb;
    ssize_t ret = queue_var_store(&ra_kb, page, count);
    if (ret < 0)
        return ret;
    // Rounds down to whole pages: with 4 KiB pages, 130 is stored as 32 pages and reads back as
    // 128, and 3 becomes 0.
    q->disk->bdi->ra_pages = ra_kb >> (PAGE_SHIFT - 10);
    return ret;
}

ssize_t queue_max_sectors_show(request_queue* q, char* page) { return queue_var_show(q->limits.max_sectors >> 1, page); }

ssize_t queue_max_sectors_store(request_queue* q, const char* page, size_t count)
{
    unsigned long var;
    ssize_t ret = queue_var_store(&var, page, count);
    if (ret < 0)
        return ret;
    // Two sectors make one KiB, so these limits can be compared with the written value directly.
    unsigned long hw_kb = q->limits.max_hw_sectors >> 1;
    unsigned long dev_kb = q->limits.max_dev_sectors >> 1;
    // A limit of 0 counts as not set, and the smaller of the limits that are set wins: 1024 and
    // 512 give 512, while 1024 and 0 give 1024.
    if (!hw_kb)
        hw_kb = dev_kb;
    else if (dev_kb && dev_kb < hw_kb)
        hw_kb = dev_kb;
    unsigned long page_kb = 1ul << (PAGE_SHIFT - 10);
    unsigned long max_sectors_kb;
    // Writing 0 drops the user's limit and returns to the default: the hardware limit, capped at
    // BLK_DEF_MAX_SECTORS_CAP, which is in sectors and therefore halved here.
    if (var == 0) {
        q->limits.max_user_sectors = 0;
        max_sectors_kb = hw_kb < BLK_DEF_MAX_SECTORS_CAP / 2 ? hw_kb : BLK_DEF_MAX_SECTORS_CAP / 2;
    } else {
        // An explicit value must hold at least one page and stay within the hardware limit. It is
        // refused, not clamped, and nothing has been changed at this point.
        if (var > hw_kb || var < page_kb)
            return -EINVAL;
        // The user's choice is kept apart from max_sectors, in sectors: 512 KiB is stored as 1024.
        q->limits.max_user_sectors = unsigned(var << 1);
        max_sectors_kb = var;
    }
    // With interrupts off, an interrupt on this CPU cannot see the new max_sectors together with
    // the old io_pages. The guard lasts until the function returns.
    irq_save_guard g;
    q->limits.max_sectors = unsigned(max_sectors_kb << 1);
    // The backing device holds the same limit in pages: 1280 KiB are 320 pages of 4 KiB. A queue
    // without a disk or backing device just skips this.
    if (q->disk && q->disk->bdi)
        q->disk->bdi->io_pages = max_sectors_kb >> (PAGE_SHIFT - 10);
    return ret;
}

ssize_t queue_max_hw_sectors_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.max_hw_sectors >> 1, page);
}
ssize_t queue_max_segments_show(request_queue* q, char* page) { return queue_var_show(q->limits.max_segments, page); }
ssize_t queue_max_discard_segments_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.max_discard_segments, page);
}
ssize_t queue_max_integrity_segments_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.max_integrity_segments, page);
}
ssize_t queue_max_segment_size_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.max_segment_size, page);
}
ssize_t queue_logical_block_size_show(request_queue* q, char* page)
{
    return queue_var_show(queue_logical_block_size(q), page);
}
ssize_t queue_physical_block_size_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.physical_block_size, page);
}
ssize_t queue_chunk_sectors_show(request_queue* q, char* page) { return queue_var_show(q->limits.chunk_sectors, page); }
ssize_t queue_io_min_show(request_queue* q, char* page) { return queue_var_show(q->limits.io_min, page); }
ssize_t queue_io_opt_show(request_queue* q, char* page) { return queue_var_show(q->limits.io_opt, page); }
ssize_t queue_discard_granularity_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.discard_granularity, page);
}
ssize_t queue_discard_max_show(request_queue* q, char* page)
{
    return queue_bytes_show(q->limits.max_discard_sectors, page);
}

ssize_t queue_discard_max_store(request_queue* q, const char* page, size_t count)
{
    unsigned long max_discard;
    ssize_t ret = queue_var_store(&max_discard, page, count);
    if (ret < 0)
        return ret;
    // The mask test works for a granularity that is a power of two: with 4096, 8192 passes, while
    // 6144 leaves 2048 and is refused. With a granularity of 0 the mask is all ones, so only 0 is
    // accepted.
    if (max_discard & (q->limits.discard_granularity - 1))
        return -EINVAL;
    max_discard >>= 9;
    // Unlike a misaligned value, one above the hardware limit is lowered to it, so the file may
    // read back less than was written. The comparison is in sectors, hence the shift before it.
    if (max_discard > q->limits.max_hw_discard_sectors)
        max_discard = q->limits.max_hw_discard_sectors;
    q->limits.max_discard_sectors = unsigned(max_discard);
    return ret;
}

ssize_t queue_discard_max_hw_show(request_queue* q, char* page)
{
    return queue_bytes_show(q->limits.max_hw_discard_sectors, page);
}
// The files with constant answers keep their names present for readers, although the queue has no
// such value to report.
ssize_t queue_discard_zeroes_data_show(request_queue*, char* page) { return queue_var_show(0, page); }
ssize_t queue_write_same_max_show(request_queue*, char* page) { return queue_var_show(0, page); }
ssize_t queue_write_zeroes_max_show(request_queue* q, char* page)
{
    return queue_bytes_show(q->limits.max_write_zeroes_sectors, page);
}
ssize_t queue_zone_append_max_show(request_queue* q, char* page)
{
    return queue_bytes_show(q->limits.max_zone_append_sectors, page);
}
ssize_t queue_zone_write_granularity_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.zone_write_granularity, page);
}
ssize_t queue_zoned_show(request_queue*, char* page) { return sysfs_emit(page, "none\n"); }
ssize_t queue_nr_zones_show(request_queue*, char* page) { return queue_var_show(0, page); }
ssize_t queue_max_open_zones_show(request_queue*, char* page) { return queue_var_show(0, page); }
ssize_t queue_max_active_zones_show(request_queue*, char* page) { return queue_var_show(0, page); }

// A flag shown as 0/1; a store of non-zero sets it, 0 clears it. With
// negate the file shows and takes the flag's opposite.
template <unsigned Flag, bool Negate>
ssize_t queue_flag_show(request_queue* q, char* page)
{
    bool bit = test_bit(Flag, &q->queue_flags);
    return queue_var_show(Negate ? !bit : bit, page);
}

template <unsigned Flag, bool Negate>
ssize_t queue_flag_store(request_queue* q, const char* page, size_t count)
{
    unsigned long val;
    ssize_t ret = queue_var_store(&val, page, count);
    if (ret < 0)
        return ret;
    // Logical negation also normalises the value: 0 becomes 1 and sets the flag, while 1 or 7
    // becomes 0 and clears it.
    if (Negate)
        val = !val;
    if (val)
        blk_queue_flag_set(Flag, q);
    else
        blk_queue_flag_clear(Flag, q);
    return ret;
}

ssize_t queue_nomerges_show(request_queue* q, char* page)
{
    // Reads as 2 with QF_NOMERGES, 1 with QF_NOXMERGES and 0 with neither. The store handler sets
    // at most one of them, so a sum of 3 does not come from it.
    return queue_var_show((test_bit(QF_NOMERGES, &q->queue_flags) ? 2u : 0u) +
                              (test_bit(QF_NOXMERGES, &q->queue_flags) ? 1u : 0u),
                          page);
}

ssize_t queue_nomerges_store(request_queue* q, const char* page, size_t count)
{
    unsigned long nm;
    ssize_t ret = queue_var_store(&nm, page, count);
    if (ret < 0)
        return ret;
    // Both flags are cleared first so that going from 2 to 1, or back, does not leave the old one
    // set. Code that tests the flags without sysfs_lock can briefly find neither set.
    blk_queue_flag_clear(QF_NOMERGES, q);
    blk_queue_flag_clear(QF_NOXMERGES, q);
    // 2 selects QF_NOMERGES and any other non-zero value QF_NOXMERGES, so 7 is accepted and reads
    // back as 1.
    if (nm == 2)
        blk_queue_flag_set(QF_NOMERGES, q);
    else if (nm)
        blk_queue_flag_set(QF_NOXMERGES, q);
    return ret;
}

ssize_t queue_rq_affinity_show(request_queue* q, char* page)
{
    bool set = test_bit(QF_SAME_COMP, &q->queue_flags);
    bool force = test_bit(QF_SAME_FORCE, &q->queue_flags);
    // Without QF_SAME_COMP the result is 0 whatever the force flag says; with it, 1 << 0 gives 1
    // and 1 << 1 gives 2.
    return queue_var_show(unsigned(set) << unsigned(force), page);
}

// Completions always run on the one CPU: there is no affinity to choose.
ssize_t queue_rq_affinity_store(request_queue*, const char*, size_t) { return -EINVAL; }

ssize_t queue_poll_delay_show(request_queue*, char* page) { return sysfs_emit(page, "%d\n", -1); }
// Accepts any text and changes nothing, so a script that writes this file keeps working; reading
// still gives -1.
ssize_t queue_poll_delay_store(request_queue*, const char*, size_t count) { return ssize_t(count); }

ssize_t queue_poll_show(request_queue* q, char* page) { return queue_var_show(test_bit(QF_POLL, &q->queue_flags), page); }

ssize_t queue_poll_store(request_queue* q, const char*, size_t count)
{
    // A queue that cannot poll refuses the write; one that can accepts it, but only logs that it
    // has no effect.
    if (!test_bit(QF_POLL, &q->queue_flags))
        return -EINVAL;
    pr_info_ratelimited("writes to the poll attribute are ignored.\n");
    pr_info_ratelimited("please use driver specific parameters instead.\n");
    return ssize_t(count);
}

ssize_t queue_io_timeout_show(request_queue* q, char* page)
{
    return sysfs_emit(page, "%u\n", jiffies_to_msecs(q->rq_timeout));
}

ssize_t queue_io_timeout_store(request_queue* q, const char* page, size_t count)
{
    unsigned int val;
    // Zero is refused, so this file cannot set an empty time-out. The value is in milliseconds but
    // kept in jiffies, so it may read back rounded to the tick.
    if (kstrtouint(page, 10, &val) || val == 0)
        return -EINVAL;
    blk_queue_rq_timeout(q, unsigned(msecs_to_jiffies(val)));
    return ssize_t(count);
}

ssize_t queue_wc_show(request_queue* q, char* page)
{
    if (test_bit(QF_WC, &q->queue_flags))
        return sysfs_emit(page, "write back\n");
    return sysfs_emit(page, "write through\n");
}

ssize_t queue_wc_store(request_queue* q, const char* page, size_t count)
{
    // Only the prefix is compared, which lets the newline that echo appends pass, along with any
    // other text after the words.
    if (!strncmp(page, "write back", 10)) {
        // Write-back can be turned on only where QF_HW_WC is set. Turning it off needs no such
        // check.
        if (!test_bit(QF_HW_WC, &q->queue_flags))
            return -EINVAL;
        blk_queue_flag_set(QF_WC, q);
    } else if (!strncmp(page, "write through", 13) || !strncmp(page, "none", 4)) {
        blk_queue_flag_clear(QF_WC, q);
    } else {
        return -EINVAL;
    }
    return ssize_t(count);
}

ssize_t queue_fua_show(request_queue* q, char* page)
{
    return sysfs_emit(page, "%u\n", unsigned(test_bit(QF_FUA, &q->queue_flags)));
}

ssize_t queue_virt_boundary_mask_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.virt_boundary_mask, page);
}

ssize_t queue_dma_alignment_show(request_queue* q, char* page)
{
    return queue_var_show(q ? q->limits.dma_alignment : 511, page);
}

// "rotational" shows and takes the inverse of QF_NONROT.
ssize_t queue_nonrot_show(request_queue* q, char* page) { return queue_flag_show<QF_NONROT, true>(q, page); }
ssize_t queue_nonrot_store(request_queue* q, const char* page, size_t count)
{
    return queue_flag_store<QF_NONROT, true>(q, page, count);
}

ssize_t queue_random_show(request_queue* q, char* page) { return queue_flag_show<QF_ADD_RANDOM, false>(q, page); }
ssize_t queue_random_store(request_queue* q, const char* page, size_t count)
{
    return queue_flag_store<QF_ADD_RANDOM, false>(q, page, count);
}

// The macros paste _show and _store onto var, so an entry needs handlers with exactly those names.
// The file name nm is independent of them: queue_ra becomes read_ahead_kb.
#define QUEUE_RO_ENTRY(var, nm) queue_sysfs_entry var = {{nm, 0444}, var##_show, nullptr}
#define QUEUE_RW_ENTRY(var, nm) queue_sysfs_entry var = {{nm, 0644}, var##_show, var##_store}
#define QUEUE_FLAG_ENTRY(var, nm, flag, neg) \
    queue_sysfs_entry var = {{nm, 0644}, queue_flag_show<flag, neg>, queue_flag_store<flag, neg>}

QUEUE_RW_ENTRY(queue_requests, "nr_requests");
QUEUE_RW_ENTRY(queue_ra, "read_ahead_kb");
QUEUE_RW_ENTRY(queue_max_sectors, "max_sectors_kb");
QUEUE_RO_ENTRY(queue_max_hw_sectors, "max_hw_sectors_kb");
QUEUE_RO_ENTRY(queue_max_segments, "max_segments");
QUEUE_RO_ENTRY(queue_max_integrity_segments, "max_integrity_segments");
QUEUE_RO_ENTRY(queue_max_segment_size, "max_segment_size");
queue_sysfs_entry elv_iosched = {{"scheduler", 0644}, elv_iosched_show, elv_iosched_store};
// A second name for the logical block size, sharing its handler so that the two files cannot
// disagree.
queue_sysfs_entry queue_hw_sector_size = {{"hw_sector_size", 0444}, queue_logical_block_size_show, nullptr};
QUEUE_RO_ENTRY(queue_logical_block_size, "logical_block_size");
QUEUE_RO_ENTRY(queue_physical_block_size, "physical_block_size");
QUEUE_RO_ENTRY(queue_chunk_sectors, "chunk_sectors");
QUEUE_RO_ENTRY(queue_io_min, "minimum_io_size");
QUEUE_RO_ENTRY(queue_io_opt, "optimal_io_size");
QUEUE_RO_ENTRY(queue_max_discard_segments, "max_discard_segments");
QUEUE_RO_ENTRY(queue_discard_granularity, "discard_granularity");
QUEUE_RW_ENTRY(queue_discard_max, "discard_max_bytes");
QUEUE_RO_ENTRY(queue_discard_max_hw, "discard_max_hw_bytes");
QUEUE_RO_ENTRY(queue_discard_zeroes_data, "discard_zeroes_data");
QUEUE_RO_ENTRY(queue_write_same_max, "write_same_max_bytes");
QUEUE_RO_ENTRY(queue_write_zeroes_max, "write_zeroes_max_bytes");
QUEUE_RO_ENTRY(queue_zone_append_max, "zone_append_max_bytes");
QUEUE_RO_ENTRY(queue_zone_write_granularity, "zone_write_granularity");
QUEUE_RO_ENTRY(queue_zoned, "zoned");
QUEUE_RO_ENTRY(queue_nr_zones, "nr_zones");
QUEUE_RO_ENTRY(queue_max_open_zones, "max_open_zones");
QUEUE_RO_ENTRY(queue_max_active_zones, "max_active_zones");
QUEUE_RW_ENTRY(queue_nomerges, "nomerges");
QUEUE_RW_ENTRY(queue_rq_affinity, "rq_affinity");
QUEUE_RW_ENTRY(queue_poll, "io_poll");
QUEUE_RW_ENTRY(queue_poll_delay, "io_poll_delay");
QUEUE_RW_ENTRY(queue_wc, "write_cache");
QUEUE_RO_ENTRY(queue_fua, "fua");
// Shares the generic flag reader but has no store, so the flag cannot be changed through sysfs.
queue_sysfs_entry queue_dax = {{"dax", 0444}, queue_flag_show<QF_DAX, false>, nullptr};
QUEUE_RW_ENTRY(queue_io_timeout, "io_timeout");
QUEUE_RO_ENTRY(queue_virt_boundary_mask, "virt_boundary_mask");
QUEUE_RO_ENTRY(queue_dma_alignment, "dma_alignment");
QUEUE_RW_ENTRY(queue_nonrot, "rotational");
QUEUE_FLAG_ENTRY(queue_iostats, "iostats", QF_IO_STAT, false);
QUEUE_FLAG_ENTRY(queue_stable_writes, "stable_writes", QF_STABLE_WRITES, false);
QUEUE_RW_ENTRY(queue_random, "add_random");

#undef QUEUE_RO_ENTRY
#undef QUEUE_RW_ENTRY
#undef QUEUE_FLAG_ENTRY

// These files belong to any kind of queue. An entry defined above gets no file until it is listed
// here or in blk_mq_queue_attrs, and the null ends the list.
attribute* queue_attrs[] = {
    &queue_ra.attr,
    &queue_max_hw_sectors.attr,
    &queue_max_sectors.attr,
    &queue_max_segments.attr,
    &queue_max_discard_segments.attr,
    &queue_max_integrity_segments.attr,
    &queue_max_segment_size.attr,
    &queue_hw_sector_size.attr,
    &queue_logical_block_size.attr,
    &queue_physical_block_size.attr,
    &queue_chunk_sectors.attr,
    &queue_io_min.attr,
    &queue_io_opt.attr,
    &queue_discard_granularity.attr,
    &queue_discard_max.attr,
    &queue_discard_max_hw.attr,
    &queue_discard_zeroes_data.attr,
    &queue_write_same_max.attr,
    &queue_write_zeroes_max.attr,
    &queue_zone_append_max.attr,
    &queue_zone_write_granularity.attr,
    &queue_nonrot.attr,
    &queue_zoned.attr,
    &queue_nr_zones.attr,
    &queue_max_open_zones.attr,
    &queue_max_active_zones.attr,
    &queue_nomerges.attr,
    &queue_iostats.attr,
    &queue_stable_writes.attr,
    &queue_random.attr,
    &queue_poll.attr,
    &queue_wc.attr,
    &queue_fua.attr,
    &queue_dax.attr,
    &queue_poll_delay.attr,
    &queue_virt_boundary_mask.attr,
    &queue_dma_alignment.attr,
    nullptr,
};

// Kept in a group of its own so that one visibility callback can hide these files on queues
// without mq_ops.
attribute* blk_mq_queue_attrs[] = {
    &queue_requests.attr,
    &elv_iosched.attr,
    &queue_rq_affinity.attr,
    &queue_io_timeout.attr,
    nullptr,
};

// The kobject is embedded in the gendisk, not in the queue, so the way leads over the disk. It
// holds only for a disk's queue_kobj.
request_queue* kobj_to_queue(kobject* kobj) { return container_of(kobj, gendisk, queue_kobj)->queue; }

umode_t queue_attr_visible(kobject*, attribute* attr, int)
{
    // A mode of 0 means that the file is not created at all. Other files keep the mode given in
    // their entry.
    if (attr == &queue_max_open_zones.attr || attr == &queue_max_active_zones.attr)
        return 0;
    return attr->mode;
}

umode_t blk_mq_queue_attr_visible(kobject* kobj, attribute* attr, int)
{
    request_queue* q = kobj_to_queue(kobj);
    if (!q->mq_ops)
        return 0;
    // A driver without a timeout callback gets no io_timeout file, as there would be nothing to
    // call on expiry.
    if (attr == &queue_io_timeout.attr && !q->mq_ops->timeout)
        return 0;
    return attr->mode;
}

attribute_group queue_attr_group = {.is_visible = queue_attr_visible, .attrs = queue_attrs};
attribute_group blk_mq_queue_attr_group = {.is_visible = blk_mq_queue_attr_visible, .attrs = blk_mq_queue_attrs};
const attribute_group* blk_queue_attr_groups[] = {&queue_attr_group, &blk_mq_queue_attr_group, nullptr};

ssize_t queue_attr_show(kobject* kobj, attribute* attr, char* page)
{
    auto* entry = container_of(attr, queue_sysfs_entry, attr);
    if (!entry->show)
        return -EIO;
    request_queue* q = kobj_to_queue(kobj);
    // Handlers run one at a time per queue, and not during the parts of registration that hold
    // sysfs_lock. A handler must therefore not take this lock itself.
    mutex_guard g(&q->sysfs_lock);
    return entry->show(q, page);
}

ssize_t queue_attr_store(kobject* kobj, attribute* attr, const char* page, size_t length)
{
    auto* entry = container_of(attr, queue_sysfs_entry, attr);
    if (!entry->store)
        return -EIO;
    request_queue* q = kobj_to_queue(kobj);
    // Held across the whole handler, so a store that changes several fields or flags is not
    // interleaved with another store or a read of the same queue's files.
    mutex_guard g(&q->sysfs_lock);
    return entry->store(q, page, length);
}

// The disk owns the "queue" object's memory.
void blk_queue_release(kobject*) {}

const sysfs_ops queue_sysfs_ops = {.show = queue_attr_show, .store = queue_attr_store};

// The default groups let the files appear and vanish with the queue kobject, so registration does
// not create them one by one.
const kobj_type blk_queue_ktype = {
    .release = blk_queue_release,
    .sysfs_ops = &queue_sysfs_ops,
    .default_groups = blk_queue_attr_groups,
};

void blk_debugfs_remove(gendisk* disk)
{
    request_queue* q = disk->queue;
    mutex_guard g(&q->debugfs_mutex);
    // Removing the directory takes those below it along, so the pointers to the sub-directories
    // are cleared too and cannot be used afterwards. The mutex keeps holders of debugfs_mutex from
    // seeing a half-cleared state.
    debugfs_remove(q->debugfs_dir);
    q->debugfs_dir = nullptr;
    q->sched_debugfs_dir = nullptr;
    q->rqos_debugfs_dir = nullptr;
}

// ---- Independent access ranges --------------------------------------------------

struct blk_ia_range_sysfs_entry {
    attribute attr;
    ssize_t (*show)(blk_independent_access_range* iar, char* buf);
};

ssize_t blk_ia_range_sector_show(blk_independent_access_range* iar, char* buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)iar->sector);
}

ssize_t blk_ia_range_nr_sectors_show(blk_independent_access_range* iar, char* buf)
{
    return sysfs_emit(buf, "%llu\n", (unsigned long long)iar->nr_sectors);
}

blk_ia_range_sysfs_entry blk_ia_range_sector_entry = {{"sector", 0444}, blk_ia_range_sector_show};
blk_ia_range_sysfs_entry blk_ia_range_nr_sectors_entry = {{"nr_sectors", 0444}, blk_ia_range_nr_sectors_show};

attribute* blk_ia_range_attrs[] = {&blk_ia_range_sector_entry.attr, &blk_ia_range_nr_sectors_entry.attr, nullptr};
attribute_group blk_ia_range_group = {.attrs = blk_ia_range_attrs};
const attribute_group* blk_ia_range_groups[] = {&blk_ia_range_group, nullptr};

ssize_t blk_ia_range_sysfs_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* entry = container_of(attr, blk_ia_range_sysfs_entry, attr);
    auto* iar = container_of(kobj, blk_independent_access_range, kobj);
    // Takes no queue lock, unlike queue_attr_show. That matters because the range objects are
    // deleted while sysfs_lock is held: a removal that waited for a reader needing the lock would
    // never finish.
    return entry->show(iar, buf);
}

const sysfs_ops blk_ia_range_sysfs_ops = {.show = blk_ia_range_sysfs_show};

// The ranges live in their set's allocation.
void blk_ia_range_sysfs_nop_release(kobject*) {}

const kobj_type blk_ia_range_ktype = {
    .release = blk_ia_range_sysfs_nop_release,
    .sysfs_ops = &blk_ia_range_sysfs_ops,
    .default_groups = blk_ia_range_groups,
};

void blk_ia_ranges_sysfs_release(kobject* kobj)
{
    // The ranges lie in the same allocation, so this frees them too. Once the kobject is
    // initialised, the set must be given up with kobject_put, not with kfree.
    kfree(container_of(kobj, blk_independent_access_ranges, kobj));
}

const kobj_type blk_ia_ranges_ktype = {.release = blk_ia_ranges_sysfs_release};

// The range containing sector, or null.
blk_independent_access_range* disk_find_ia_range(blk_independent_access_ranges* iars, u64 sector)
{
    for (unsigned i = 0; i < iars->nr_ia_ranges; ++i) {
        blk_independent_access_range* iar = &iars->ia_range[i];
        // The end is exclusive: a range at 0 with 100 sectors holds 0 to 99, and sector 100
        // belongs to the next one.
        if (sector >= iar->sector && sector < iar->sector + iar->nr_sectors)
            return iar;
    }
    return nullptr;
}

// Checks that the ranges cover the disk from sector 0 without gaps, and sorts them in place on the
// way. With {100, 50}, {0, 100} and a capacity of 150, sector 0 is found at index 1 and swapped to
// index 0; the search goes on at 100, finds {100, 50}, and ends at 150, which matches.
bool disk_check_ia_ranges(gendisk* disk, blk_independent_access_ranges* iars)
{
    if (WARN_ON_ONCE(!iars->nr_ia_ranges))
        return false;
    u64 sector = 0;
    for (unsigned i = 0; i < iars->nr_ia_ranges; ++i) {
        blk_independent_access_range* tmp = disk_find_ia_range(iars, sector);
        // No hit means a gap. A hit that starts elsewhere means that the range overlaps what has
        // already been covered.
        if (!tmp || tmp->sector != sector) {
            pr_warn("Invalid non-contiguous independent access ranges\n");
            return false;
        }
        blk_independent_access_range* iar = &iars->ia_range[i];
        // Only the two numbers change places. The kobject embedded in each range must stay at its
        // own address.
        if (tmp != iar) {
            blk_independent_access_range moved = *tmp;
            tmp->sector = iar->sector;
            tmp->nr_sectors = iar->nr_sectors;
            iar->sector = moved.sector;
            iar->nr_sectors = moved.nr_sectors;
        }
        sector += iar->nr_sectors;
    }
    if (sector != get_capacity(disk)) {
        pr_warn("Independent access ranges do not match disk capacity\n");
        return false;
    }
    return true;
}

// Compares index by index, which works because disk_check_ia_ranges has already sorted the new
// set, and the current one went through the same check. Without a current set the answer is true.
bool disk_ia_ranges_changed(gendisk* disk, blk_independent_access_ranges* niars)
{
    blk_independent_access_ranges* cur = disk->ia_ranges;
    if (!cur || niars->nr_ia_ranges != cur->nr_ia_ranges)
        return true;
    for (unsigned i = 0; i < niars->nr_ia_ranges; ++i)
        if (niars->ia_range[i].sector != cur->ia_range[i].sector ||
            niars->ia_range[i].nr_sectors != cur->ia_range[i].nr_sectors)
            return true;
    return false;
}

}  // namespace

// Publishes the disk's set, if it has one, as a directory with one numbered sub-directory per
// range. The caller holds both locks and has already added the queue kobject, which is the parent.
// On failure disk->ia_ranges is null and the error is returned.
int disk_register_independent_access_ranges(gendisk* disk)
{
    blk_independent_access_ranges* iars = disk->ia_ranges;
    request_queue* q = disk->queue;
    mutex_assert_held(&q->sysfs_dir_lock);
    mutex_assert_held(&q->sysfs_lock);
    if (!iars)
        return 0;
    WARN_ON(iars->sysfs_registered);
    int ret = kobject_init_and_add(&iars->kobj, &blk_ia_ranges_ktype, &disk->queue_kobj, "%s",
                                   "independent_access_ranges");
    if (ret) {
        // Even a failed add leaves an initialised kobject, so the put is needed, and its release
        // frees the set. The disk's pointer is cleared first so that it does not dangle.
        disk->ia_ranges = nullptr;
        kobject_put(&iars->kobj);
        return ret;
    }
    for (unsigned i = 0; i < iars->nr_ia_ranges; ++i) {
        ret = kobject_init_and_add(&iars->ia_range[i].kobj, &blk_ia_range_ktype, &iars->kobj, "%u", i);
        if (ret) {
            // Takes back the ranges already added, not the one that failed: with i at 2, it
            // deletes 1 and then 0. Their parent follows, and the final put releases the set.
            while (i--)
                kobject_del(&iars->ia_range[i].kobj);
            kobject_del(&iars->kobj);
            kobject_put(&iars->kobj);
            disk->ia_ranges = nullptr;
            return ret;
        }
    }
    // Set only after complete success; disk_unregister_independent_access_ranges relies on it to
    // choose how to free the set.
    iars->sysfs_registered = true;
    return 0;
}

void disk_unregister_independent_access_ranges(gendisk* disk)
{
    blk_independent_access_ranges* iars = disk->ia_ranges;
    mutex_assert_held(&disk->queue->sysfs_dir_lock);
    mutex_assert_held(&disk->queue->sysfs_lock);
    if (!iars)
        return;
    if (iars->sysfs_registered) {
        // Children go before their parent, and the put comes last because releasing the set also
        // frees the memory of the ranges.
        for (unsigned i = 0; i < iars->nr_ia_ranges; ++i)
            kobject_del(&iars->ia_range[i].kobj);
        kobject_del(&iars->kobj);
        kobject_put(&iars->kobj);
    } else {
        // This set's kobject was never initialised, for instance because the queue was not
        // registered yet, so there is no reference to drop.
        kfree(iars);
    }
    disk->ia_ranges = nullptr;
}

// Returns a set whose ranges the caller fills in and then hands to
// disk_set_independent_access_ranges. It returns null for a negative count or a failed allocation.
// A count of 0 is allowed here but rejected by the later check.
blk_independent_access_ranges* disk_alloc_independent_access_ranges(gendisk* disk, int nr_ia_ranges)
{
    if (nr_ia_ranges < 0)
        return nullptr;
    // An overflowing size saturates, so the allocation fails.
    size_t per = sizeof(blk_independent_access_range);
    size_t size = size_t(nr_ia_ranges) > (~size_t(0) - sizeof(blk_independent_access_ranges)) / per
                      ? ~size_t(0)
                      : sizeof(blk_independent_access_ranges) + size_t(nr_ia_ranges) * per;
    // The memory must be zeroed: sysfs_registered has to start out false, and the kobjects must
    // not hold stale state when they are initialised.
    auto* iars = static_cast<blk_independent_access_ranges*>(kzalloc_node(size, GFP_KERNEL, disk->queue->node));
    if (iars)
        iars->nr_ia_ranges = unsigned(nr_ia_ranges);
    return iars;
}

// Replaces the disk's ranges and takes ownership of iars whatever the outcome, so the caller must
// not touch it afterwards. Null removes the present ranges.
void disk_set_independent_access_ranges(gendisk* disk, blk_independent_access_ranges* iars)
{
    request_queue* q = disk->queue;
    mutex_guard dir(&q->sysfs_dir_lock);
    mutex_guard g(&q->sysfs_lock);
    // An invalid set is treated like null: the old ranges are still removed below, so the disk
    // ends up with none.
    if (iars && !disk_check_ia_ranges(disk, iars)) {
        kfree(iars);
        iars = nullptr;
    }
    // An identical set is dropped and the published one stays, which avoids removing and
    // recreating the same directories.
    if (iars && !disk_ia_ranges_changed(disk, iars)) {
        kfree(iars);
        return;
    }
    disk_unregister_independent_access_ranges(disk);
    disk->ia_ranges = iars;
    // Before the queue is registered the set is merely stored; blk_register_queue publishes it
    // later.
    if (test_bit(QF_REGISTERED, &q->queue_flags))
        disk_register_independent_access_ranges(disk);
}

// ---- Registration ----------------------------------------------------------------------

int blk_register_queue(gendisk* disk)
{
    request_queue* q = disk->queue;
    int ret;
    // Held to the end so that no other change to the directory tree comes in between. sysfs_lock
    // nests inside it, which is the order disk_set_independent_access_ranges uses as well.
    mutex_lock(&q->sysfs_dir_lock);
    // Initialising apart from adding means that the kobject holds a reference whenever the error
    // path is reached, so the put there is valid even if the add failed.
    kobject_init(&disk->queue_kobj, &blk_queue_ktype);
    ret = kobject_add(&disk->queue_kobj, &disk_to_dev(disk)->kobj, "queue");
    if (ret)
        goto out_put_queue_kobj;
    if (q->mq_ops) {
        ret = blk_mq_sysfs_register(disk);
        if (ret)
            goto out_put_queue_kobj;
    }
    mutex_lock(&q->sysfs_lock);
    {
        // debugfs_mutex is the innermost of the three locks; the error path likewise calls
        // blk_debugfs_remove with sysfs_lock held.
        mutex_guard g(&q->debugfs_mutex);
        q->debugfs_dir = debugfs_create_dir(disk->disk_name, blk_debugfs_root);
    }
    ret = disk_register_independent_access_ranges(disk);
    if (ret)
        goto out_debugfs_remove;
    if (q->elevator) {
        ret = elv_register_queue(q, false);
        if (ret)
            goto out_unregister_ia_ranges;
    }
    // Set only when all the directories exist. From here on disk_set_independent_access_ranges
    // publishes new sets itself, and blk_unregister_queue has something to undo.
    blk_queue_flag_set(QF_REGISTERED, q);
    // Announced after the files are in place, so a listener that reacts at once finds them.
    kobject_uevent(&disk->queue_kobj, KOBJ_ADD);
    if (q->elevator)
        kobject_uevent(&queue_elevator(q)->kobj, KOBJ_ADD);
    mutex_unlock(&q->sysfs_lock);
    mutex_unlock(&q->sysfs_dir_lock);
    // The queue now lives as long as the disk: the cheaper per-CPU mode of
    // its usage counter pays off.
    blk_queue_flag_set(QF_INIT_DONE, q);
    percpu_ref_switch_to_percpu(&q->usage_counter);
    return 0;

// The labels undo the steps in reverse order and fall through, so each failure enters at the last
// step that had succeeded.
out_unregister_ia_ranges:
    disk_unregister_independent_access_ranges(disk);
out_debugfs_remove:
    blk_debugfs_remove(disk);
    // sysfs_lock is dropped before the mq directories are removed, as in blk_unregister_queue,
    // while sysfs_dir_lock stays held to the end.
    mutex_unlock(&q->sysfs_lock);
    if (q->mq_ops)
        blk_mq_sysfs_unregister(disk);
out_put_queue_kobj:
    kobject_put(&disk->queue_kobj);
    mutex_unlock(&q->sysfs_dir_lock);
    return ret;
}

void blk_unregister_queue(gendisk* disk)
{
    request_queue* q = disk->queue;
    if (WARN_ON(!q))
        return;
    // Does nothing for a queue whose registration failed or never ran, or that has already been
    // unregistered, since the flag is set only on success.
    if (!test_bit(QF_REGISTERED, &q->queue_flags))
        return;
    {
        // The flag goes first, so that a new set of ranges arriving during the removal is stored
        // but not published. sysfs_lock is released again before sysfs_dir_lock is taken, since
        // the order is the other way round.
        mutex_guard g(&q->sysfs_lock);
        blk_queue_flag_clear(QF_REGISTERED, q);
    }
    {
        mutex_guard dir(&q->sysfs_dir_lock);
        // Done without sysfs_lock. The handlers of the queue's files need that lock, so a removal
        // that waits for a running handler must not hold it; the same goes for the kobject_del
        // below.
        if (q->mq_ops)
            blk_mq_sysfs_unregister(disk);
        {
            mutex_guard g(&q->sysfs_lock);
            // The sub-directories are removed before the queue directory that contains them.
            elv_unregister_queue(q);
            disk_unregister_independent_access_ranges(disk);
        }
        kobject_uevent(&disk->queue_kobj, KOBJ_REMOVE);
        kobject_del(&disk->queue_kobj);
    }
    blk_debugfs_remove(disk);
    // Drops the reference from kobject_init. The release callback does nothing, because the
    // kobject's memory goes with the disk.
    kobject_put(&disk->queue_kobj);
}

}  // namespace orvek
