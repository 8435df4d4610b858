// Backing devices: their life cycle, the registry of devices, their
// writeback context and the tunables of the class "bdi".
#include <orvek/blkdev.h>
#include <orvek/backing-dev.h>
#include <orvek/bug.h>
#include <orvek/debugfs.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kstrtox.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/writeback.h>

#include "writeback_internal.h"

namespace orvek {

// The fallback that inode_to_bdi() returns for a null inode or one whose superblock has no device,
// so its callers need no null check for those cases.
backing_dev_info noop_backing_dev_info;
// Runs the delayed work of the writeback contexts. default_bdi_init() creates it, and that must
// happen before wb_wakeup_delayed() or wb_shutdown() queues anything.
workqueue* bdi_wq;

// Guards changes to bdi_list and bdi_tree as well as the id cursor. The list is changed with the
// RCU list calls.
constinit spinlock_t bdi_lock;
list_head bdi_list = LIST_HEAD_INIT(bdi_list);

namespace {

// Registered devices ordered by id; bdi_insert_tree() and bdi_remove_from_list() change it under
// bdi_lock.
constinit rb_root bdi_tree = RB_ROOT;
u64 bdi_id_cursor;  // under bdi_lock
// The debugfs directory "bdi", made in bdi_class_init(), under which each registered device gets a
// directory of its own.
dentry* bdi_debug_root;

// ---- Writeback contexts ---------------------------------------------------

int wb_init(bdi_writeback* wb, backing_dev_info* bdi)
{
    // Must precede the other steps, since it would wipe the list heads and locks they set up. It
    // also leaves WB_registered clear, so no delayed flush is queued before registration.
    memset(static_cast<void*>(wb), 0, sizeof(*wb));
    wb->bdi = bdi;
    wb->last_old_flush = jiffies;
    INIT_LIST_HEAD(&wb->b_dirty);
    INIT_LIST_HEAD(&wb->b_io);
    INIT_LIST_HEAD(&wb->b_more_io);
    INIT_LIST_HEAD(&wb->b_dirty_time);
    spin_lock_init(&wb->list_lock);
    atomic_set(&wb->writeback_inodes, 0);
    wb->bw_time_stamp = jiffies;
    // The measured and smoothed rates all start from the same assumed bandwidth, to be replaced as
    // wb_update_bandwidth_workfn() runs.
    wb->balanced_dirty_ratelimit = INIT_BW;
    wb->dirty_ratelimit = INIT_BW;
    wb->write_bandwidth = INIT_BW;
    wb->avg_write_bandwidth = INIT_BW;
    spin_lock_init(&wb->work_lock);
    INIT_LIST_HEAD(&wb->work_list);
    INIT_DELAYED_WORK(&wb->dwork, wb_workfn);
    INIT_DELAYED_WORK(&wb->bw_dwork, wb_update_bandwidth_workfn);
    INIT_LIST_HEAD(&wb->bdi_node);
    // The one step here that can fail. On an error the counter needs no wb_exit(), and bdi_alloc()
    // simply frees the whole device.
    int err = fprop_local_init_percpu(&wb->completions, GFP_KERNEL);
    if (err)
        return err;
    for (s64& s : wb->stat)
        s = 0;
    return 0;
}

// Undoes only the per-CPU counter from wb_init(). bdi_put() calls it when the last reference goes,
// after wb_shutdown() has drained the work.
void wb_exit(bdi_writeback* wb) { fprop_local_destroy_percpu(&wb->completions); }

// Stops queueing work on the wb and drains what is queued: the flusher
// drains the work list of a wb that is no longer registered.
void wb_shutdown(bdi_writeback* wb)
{
    {
        // wb_wakeup_delayed() tests the same bit and queues under this lock, so once the block
        // ends it can queue no further flush. A context that was never registered, or is already
        // shut down, returns here.
        spin_irqsave_guard g(&wb->work_lock);
        if (!test_and_clear_bit(WB_registered, &wb->state))
            return;
    }
    list_del_init(&wb->bdi_node);
    // A delay of 0 pulls a waiting timer forward, or queues a run if none is pending, so the
    // flusher runs at least once more and can empty work_list. The flush then waits for it.
    mod_delayed_work(bdi_wq, &wb->dwork, 0);
    flush_delayed_work(&wb->dwork);
    WARN_ON(!list_empty(&wb->work_list));
    // bw_dwork is embedded in the wb, so its work must have finished before the wb can be freed.
    flush_delayed_work(&wb->bw_dwork);
}

// The caller holds bdi_lock. The walk ends at the empty child link where the node belongs, and
// parent is kept for rb_link_node(). Ids only grow, so a new device goes right at each step: with
// ids 1 and 2 present, id 3 ends up to the right of both.
void bdi_insert_tree(backing_dev_info* bdi)
{
    rb_node** p = &bdi_tree.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        backing_dev_info* other = container_of(parent, backing_dev_info, rb_node);
        p = bdi->id < other->id ? &parent->left : &parent->right;
    }
    rb_link_node(&bdi->rb_node, parent, p);
    rb_insert_color(&bdi->rb_node, &bdi_tree);
}

void bdi_remove_from_list(backing_dev_info* bdi)
{
    {
        spin_bh_guard guard(&bdi_lock);
        // bdi_init() marks the node as empty, so a device that was never registered has nothing to
        // erase from the tree.
        if (!RB_EMPTY_NODE(&bdi->rb_node)) {
            rb_erase(&bdi->rb_node, &bdi_tree);
            RB_CLEAR_NODE(&bdi->rb_node);
        }
        list_del_rcu(&bdi->bdi_list);
        INIT_LIST_HEAD(&bdi->bdi_list);
    }
    // Sleeps until the RCU readers that had already started are done, so it has to stay outside
    // the spinlocked block.
    synchronize_rcu();
}

// ---- The "bdi" class attributes -------------------------------------------

inline backing_dev_info* bdi_of(device* dev) { return static_cast<backing_dev_info*>(dev_get_drvdata(dev)); }

// Turns pages into kB by shifting: with 4 KiB pages the shift is 2, so 32 pages read as 128.
ssize_t read_ahead_kb_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%lld\n", static_cast<long long>(bdi_of(dev)->ra_pages) << (PAGE_SHIFT - 10));
}

ssize_t read_ahead_kb_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned long read_ahead_kb;
    int ret = kstrtoul(buf, 10, &read_ahead_kb);
    if (ret < 0)
        return ret;
    // The reverse shift drops any part of a page: with 4 KiB pages, 130 is stored as 32 pages and
    // reads back as 128, while 3 becomes 0.
    bdi_of(dev)->ra_pages = read_ahead_kb >> (PAGE_SHIFT - 10);
    return static_cast<ssize_t>(count);
}

// The ratio is stored multiplied by BDI_RATIO_SCALE, and the division drops the fraction: a stored
// value of two and a half times the scale shows as 2. The fine variant below prints the stored
// value unscaled.
ssize_t min_ratio_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%lld\n", static_cast<long long>(bdi_of(dev)->min_ratio / BDI_RATIO_SCALE));
}

ssize_t min_ratio_fine_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%lld\n", static_cast<long long>(bdi_of(dev)->min_ratio));
}

ssize_t max_ratio_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%lld\n", static_cast<long long>(bdi_of(dev)->max_ratio / BDI_RATIO_SCALE));
}

ssize_t max_ratio_fine_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%lld\n", static_cast<long long>(bdi_of(dev)->max_ratio));
}

// A write of an unsigned int handed to a share setter.
template <int (*setter)(backing_dev_info*, unsigned int)>
ssize_t uint_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned int value;
    int ret = kstrtouint(buf, 10, &value);
    if (ret < 0)
        return ret;
    // Setters return 0 on success. That becomes count, which tells the writer that the whole input
    // was consumed; returning 0 itself would look like a write that took nothing.
    ret = setter(bdi_of(dev), value);
    return ret ? ret : static_cast<ssize_t>(count);
}

// The 64-bit counterpart of uint_store(), so that byte limits of 4 GiB and more fit. The setter is
// a template argument, so each instance is an ordinary function with the signature a
// device_attribute expects.
template <int (*setter)(backing_dev_info*, u64)>
ssize_t bytes_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    unsigned long long value;
    int ret = kstrtoull(buf, 10, &value);
    if (ret < 0)
        return ret;
    ret = setter(bdi_of(dev), value);
    return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t min_bytes_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%llu\n", static_cast<unsigned long long>(bdi_get_min_bytes(bdi_of(dev))));
}

ssize_t max_bytes_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%llu\n", static_cast<unsigned long long>(bdi_get_max_bytes(bdi_of(dev))));
}

// Shared by all devices, so a later read on another device does not repeat the warning.
bool stable_pages_warned;

// Reads as 0 whatever the device's state, so readers of the old attribute still get a valid
// number.
ssize_t stable_pages_required_show(device* dev, device_attribute*, char* buf)
{
    if (!stable_pages_warned) {
        stable_pages_warned = true;
        dev_warn(dev, "the stable_pages_required attribute has been removed. Use the stable_writes queue "
                      "attribute instead.\n");
    }
    return sysfs_emit(buf, "%d\n", 0);
}

ssize_t strict_limit_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", (bdi_of(dev)->capabilities & BDI_CAP_STRICTLIMIT) ? 1 : 0);
}

const device_attribute dev_attr_read_ahead_kb = {{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store};
const device_attribute dev_attr_min_ratio = {{"min_ratio", 0644}, min_ratio_show, uint_store<bdi_set_min_ratio>};
const device_attribute dev_attr_min_ratio_fine = {
    {"min_ratio_fine", 0644}, min_ratio_fine_show, uint_store<bdi_set_min_ratio_no_scale>};
const device_attribute dev_attr_max_ratio = {{"max_ratio", 0644}, max_ratio_show, uint_store<bdi_set_max_ratio>};
const device_attribute dev_attr_max_ratio_fine = {
    {"max_ratio_fine", 0644}, max_ratio_fine_show, uint_store<bdi_set_max_ratio_no_scale>};
const device_attribute dev_attr_min_bytes = {{"min_bytes", 0644}, min_bytes_show, bytes_store<bdi_set_min_bytes>};
const device_attribute dev_attr_max_bytes = {{"max_bytes", 0644}, max_bytes_show, bytes_store<bdi_set_max_bytes>};
// Mode 0444 and the null store handler belong together: the attribute can only be read.
const device_attribute dev_attr_stable_pages_required = {
    {"stable_pages_required", 0444}, stable_pages_required_show, nullptr};
const device_attribute dev_attr_strict_limit = {
    {"strict_limit", 0644}, strict_limit_show, uint_store<bdi_set_strict_limit>};

// An attribute shows up in sysfs only if it is listed here, and the null entry ends the list. The
// casts are needed because the array holds pointers to non-const.
attribute* bdi_dev_attrs[] = {
    const_cast<attribute*>(&dev_attr_read_ahead_kb.attr),
    const_cast<attribute*>(&dev_attr_min_ratio.attr),
    const_cast<attribute*>(&dev_attr_min_ratio_fine.attr),
    const_cast<attribute*>(&dev_attr_max_ratio.attr),
    const_cast<attribute*>(&dev_attr_max_ratio_fine.attr),
    const_cast<attribute*>(&dev_attr_min_bytes.attr),
    const_cast<attribute*>(&dev_attr_max_bytes.attr),
    const_cast<attribute*>(&dev_attr_stable_pages_required.attr),
    const_cast<attribute*>(&dev_attr_strict_limit.attr),
    nullptr,
};
const attribute_group bdi_dev_group = {.attrs = bdi_dev_attrs};
const attribute_group* bdi_dev_groups[] = {&bdi_dev_group, nullptr};

// Devices created in this class get the attribute group above. Its handlers find their device
// through bdi_of(), which relies on bdi_register_va() passing the bdi as driver data.
const device_class bdi_class = {.name = "bdi", .dev_groups = bdi_dev_groups};

// The device's writeback state in one shot; every kB value is pages x 4.
int bdi_debug_stats_show(seq_file* m, void*)
{
    auto* bdi = static_cast<backing_dev_info*>(m->private_);
    bdi_writeback* wb = &bdi->wb;
    unsigned long nr_dirty_time = 0;
    // All four lists are walked under one hold of list_lock, so their counts belong to the same
    // moment. The lock is dropped before the limits are computed and printed.
    spin_lock(&wb->list_lock);
    unsigned long nr_dirty = list_count_nodes(&wb->b_dirty);
    unsigned long nr_io = list_count_nodes(&wb->b_io);
    unsigned long nr_more_io = list_count_nodes(&wb->b_more_io);
    // Counts only the inodes that still carry I_DIRTY_TIME, so the figure can be lower than the
    // length of the list.
    for (inode& ino : list_entries<&inode::i_io_list>(&wb->b_dirty_time)) {
        if (ino.i_state & I_DIRTY_TIME)
            nr_dirty_time++;
    }
    spin_unlock(&wb->list_lock);
    unsigned long background_thresh, dirty_thresh;
    // The global limits come first because the device's own threshold is derived from
    // dirty_thresh.
    global_dirty_limits(&background_thresh, &dirty_thresh);
    unsigned long wb_thresh = wb_calc_thresh(wb, dirty_thresh);
    auto kb = [](unsigned long pages) { return pages * 4; };
    seq_printf(m,
               "BdiWriteback:       %10lu kB\n"
               "BdiReclaimable:     %10lu kB\n"
               "BdiDirtyThresh:     %10lu kB\n"
               "DirtyThresh:        %10lu kB\n"
               "BackgroundThresh:   %10lu kB\n"
               "BdiDirtied:         %10lu kB\n"
               "BdiWritten:         %10lu kB\n"
               "BdiWriteBandwidth:  %10lu kBps\n"
               "b_dirty:            %10lu\n"
               "b_io:               %10lu\n"
               "b_more_io:          %10lu\n"
               "b_dirty_time:       %10lu\n"
               "bdi_list:           %10u\n"
               "state:              %10lx\n",
               kb(static_cast<unsigned long>(wb_stat(wb, WB_WRITEBACK))), kb(static_cast<unsigned long>(wb_stat(wb, WB_RECLAIMABLE))),
               kb(wb_thresh), kb(dirty_thresh), kb(background_thresh), kb(static_cast<unsigned long>(wb_stat(wb, WB_DIRTIED))),
               kb(static_cast<unsigned long>(wb_stat(wb, WB_WRITTEN))), kb(wb->write_bandwidth), nr_dirty, nr_io, nr_more_io,
               nr_dirty_time, unsigned(!list_empty(&bdi->bdi_list)), wb->state);
    return 0;
}

// i_private is the bdi that bdi_debug_register() gave to debugfs; single_open() passes it on, and
// the show function finds it in private_.
int bdi_debug_stats_open(inode* ino, file* f) { return single_open(f, bdi_debug_stats_show, ino->i_private); }

const file_operations bdi_debug_stats_fops = {
    .open = bdi_debug_stats_open, .release = single_release, .llseek = seq_lseek, .read = seq_read};

// The stats file holds a bare pointer to the bdi, so bdi_unregister() removes the directory before
// the device can be freed.
void bdi_debug_register(backing_dev_info* bdi, const char* name)
{
    bdi->debug_dir = debugfs_create_dir(name, bdi_debug_root);
    debugfs_create_file("stats", 0444, bdi->debug_dir, bdi, &bdi_debug_stats_fops);
}

}  // namespace

// ---- Life cycle -----------------------------------------------------------

int bdi_init(backing_dev_info* bdi)
{
    // A null dev means not registered; bdi_register_va(), bdi_unregister() and bdi_dev_name() all
    // test it.
    bdi->dev = nullptr;
    // This first reference belongs to the creator, who gives it up with bdi_put().
    refcount_set(&bdi->refcnt, 1);
    bdi->min_ratio = 0;
    // By default the device has no reserved minimum and may use the full share; max_prop_frac
    // expresses the same full share as a fraction.
    bdi->max_ratio = MAX_BDI_RATIO;
    bdi->max_prop_frac = FPROP_FRAC_BASE;
    // Needed for the RB_EMPTY_NODE() test in bdi_remove_from_list(), because a node that is merely
    // zeroed does not count as empty.
    RB_CLEAR_NODE(&bdi->rb_node);
    INIT_LIST_HEAD(&bdi->bdi_list);
    INIT_LIST_HEAD(&bdi->wb_list);
    __init_waitqueue_head(&bdi->wb_waitq, "&bdi->wb_waitq", nullptr);
    bdi->last_bdp_sleep = jiffies;
    return wb_init(&bdi->wb, bdi);
}

backing_dev_info* bdi_alloc(int node_id)
{
    // Zeroed memory matters here: owner and debug_dir are not set by bdi_init(), and owner is
    // tested for null later on.
    auto* bdi = static_cast<backing_dev_info*>(kzalloc_node(sizeof(backing_dev_info), GFP_KERNEL, node_id));
    if (!bdi)
        return nullptr;
    if (bdi_init(bdi)) {
        kfree(bdi);
        return nullptr;
    }
    bdi->capabilities = BDI_CAP_WRITEBACK | BDI_CAP_WRITEBACK_ACCT;
    // 128 KiB expressed in pages, which is 32 with 4 KiB pages, so read_ahead_kb shows 128 on a
    // new device.
    bdi->ra_pages = 128 * 1024 / PAGE_SIZE;
    bdi->io_pages = 128 * 1024 / PAGE_SIZE;
    // bdi_unregister() deletes this timer, so that call is also the one that stops it before the
    // device is freed.
    timer_setup(&bdi->laptop_mode_wb_timer, laptop_mode_timer_fn, 0);
    return bdi;
}

int bdi_register_va(backing_dev_info* bdi, const char* fmt, va_list args)
{
    if (bdi->dev)  // registered once only
        return 0;
    // A name longer than dev_name is cut to fit. It is then passed through "%s", so a percent sign
    // in the finished name is not read as a format.
    vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
    // Comes before any linking, so a failure can return at once with nothing to undo and dev still
    // null.
    device* dev = device_create(&bdi_class, nullptr, 0, bdi, "%s", bdi->dev_name);
    if (IS_ERR(dev))
        return PTR_ERR(dev);
    list_add_tail_rcu(&bdi->wb.bdi_node, &bdi->wb_list);
    bdi->dev = dev;
    bdi_debug_register(bdi, bdi->dev_name);
    // Set before the device joins bdi_list, so whoever finds it there can already queue delayed
    // flushes on it.
    set_bit(WB_registered, &bdi->wb.state);

    spin_bh_guard guard(&bdi_lock);
    // Incremented before use, so the first device gets id 1 and id 0 is never given out by this
    // cursor. The guard holds bdi_lock until the function returns, covering the id, the tree and
    // the list together.
    bdi->id = ++bdi_id_cursor;
    bdi_insert_tree(bdi);
    list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
    return 0;
}

int bdi_register(backing_dev_info* bdi, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = bdi_register_va(bdi, fmt, args);
    va_end(args);
    return ret;
}

void bdi_unregister(backing_dev_info* bdi)
{
    // The teardown runs from the outside in: the timer is stopped, the device leaves the list and
    // tree, and only then is its remaining work drained. The sync form also waits for a timer
    // handler that is already running.
    timer_delete_sync(&bdi->laptop_mode_wb_timer);
    bdi_remove_from_list(bdi);
    wb_shutdown(&bdi->wb);
    // Give the minimum share back to the other devices.
    if (bdi->min_ratio)
        bdi_set_min_ratio(bdi, 0);
    // Skipped for a device that was never registered. Clearing dev afterwards makes bdi_dev_name()
    // answer "(unknown)" and satisfies the check in bdi_put().
    if (bdi->dev) {
        debugfs_remove(bdi->debug_dir);
        bdi->debug_dir = nullptr;
        device_unregister(bdi->dev);
        bdi->dev = nullptr;
    }
    // Drops the reference that bdi_set_owner() took.
    if (bdi->owner) {
        put_device(bdi->owner);
        bdi->owner = nullptr;
    }
}

void bdi_put(backing_dev_info* bdi)
{
    if (!refcount_dec_and_test(&bdi->refcnt))
        return;
    // The last reference may go only after bdi_unregister(). These checks merely warn; the memory
    // is freed regardless.
    WARN_ON_ONCE(test_bit(WB_registered, &bdi->wb.state));
    WARN_ON_ONCE(bdi->dev);
    WARN_ON(delayed_work_pending(&bdi->wb.dwork));
    wb_exit(&bdi->wb);
    kfree(bdi);
}

void bdi_set_owner(backing_dev_info* bdi, device* owner)
{
    // There is one owner slot, and replacing an owner would lose the reference held on the first.
    // The reference taken here lasts until bdi_unregister().
    WARN_ON_ONCE(bdi->owner);
    bdi->owner = owner;
    get_device(owner);
}

// The string lies inside the bdi, so it is valid only while the caller keeps the device alive.
const char* bdi_dev_name(backing_dev_info* bdi)
{
    if (!bdi || !bdi->dev)
        return "(unknown)";
    return bdi->dev_name;
}

backing_dev_info* inode_to_bdi(inode* ino)
{
    if (!ino || !ino->i_sb || !ino->i_sb->s_bdi)
        return &noop_backing_dev_info;
    // A block-device inode writes back through its disk's device.
    if (ino->i_sb == blockdev_superblock)
        return I_BDEV(ino)->bd_disk->bdi;
    return ino->i_sb->s_bdi;
}

// ---- Work -----------------------------------------------------------------

void wb_wakeup_delayed(bdi_writeback* wb)
{
    // The interval is in hundredths of a second: a value of 500 becomes 5000 ms.
    unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
    spin_irqsave_guard g(&wb->work_lock);
    // Tested under work_lock so that it cannot race with wb_shutdown() clearing the bit. Queueing
    // work that is already pending changes nothing, so repeated calls do not push a flush back.
    if (test_bit(WB_registered, &wb->state))
        queue_delayed_work(bdi_wq, &wb->dwork, timeout);
}

void wb_update_bandwidth_workfn(work_struct* work)
{
    // Goes from the work item to its delayed_work, and from there to the wb that embeds it as
    // bw_dwork.
    bdi_writeback* wb = container_of(to_delayed_work(work), bdi_writeback, bw_dwork);
    wb_update_bandwidth(wb);
}

// ---- Boot -----------------------------------------------------------------

int bdi_class_init()
{
    // The class must exist before any bdi_register(), as device_create() uses it.
    int ret = class_register(&bdi_class);
    if (ret)
        return ret;
    bdi_debug_root = debugfs_create_dir("bdi", nullptr);
    return 0;
}
// Postcore calls run before subsys calls, so the class is registered before default_bdi_init()
// creates the workqueue.
postcore_initcall(bdi_class_init);

int default_bdi_init()
{
    // WQ_MEM_RECLAIM reserves a rescuer thread, so writeback can still proceed when memory is too
    // short to start a worker, which is just when dirty pages must be cleaned. The final 0 selects
    // the default limit on concurrent work.
    bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_UNBOUND | WQ_SYSFS, 0);
    if (!bdi_wq)
        return -ENOMEM;
    return 0;
}
subsys_initcall(default_bdi_init);

EXPORT_SYMBOL(bdi_alloc);
EXPORT_SYMBOL(bdi_dev_name);
EXPORT_SYMBOL(bdi_put);
EXPORT_SYMBOL(bdi_register);
EXPORT_SYMBOL(bdi_unregister);
EXPORT_SYMBOL(inode_to_bdi);
EXPORT_SYMBOL(noop_backing_dev_info);

}  // namespace orvek
