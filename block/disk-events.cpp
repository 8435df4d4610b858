// Media events of removable disks: the driver's check_events polled from a
// work item (periodically or on demand), events seen but not yet consumed
// kept pending, user space told by "change" uevents, and polling blocked
// while a disk is being changed or opened exclusively for writing.
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/list.h>
#include <orvek/moduleparam.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/workqueue.h>

#include "blk.h"

namespace orvek {

// Keeps one record per disk whose driver reports events and runs the driver's check from a delayed
// work item, which requeues itself while a polling interval applies. The work is queued only at a
// block count of 0: the record starts at 1, adding the disk drops it to 0, and blockers nest on
// top. A check moves new events into pending, where they stay until disk_check_media_change takes
// them. Requests to clear events gather in clearing and reach the driver with the next check. A
// disk without events has a null disk->ev, and the block, flush and check entry points then do
// nothing.
struct disk_events {
    list_head node;  // in disk_events_list
    gendisk* disk;
    spinlock_t lock;  // interrupts off around the counters below
    mutex block_mutex;  // serialises blockers: a later one waits for the first one's cancel of dwork
    int block;          // polling runs only at 0
    unsigned int pending;   // seen and reported, not yet consumed
    unsigned int clearing;  // for the driver to clear at its next check
    long poll_msecs;        // -1: the default
    delayed_work dwork;
};

namespace {

// Indexed by event bit, like disk_uevents below: entry i belongs to bit 1u << i, so both arrays
// must keep the same order.
const char* const disk_events_strs[] = {"media_change", "eject_request"};
char* const disk_uevents[] = {const_cast<char*>("DISK_MEDIA_CHANGE=1"), const_cast<char*>("DISK_EJECT_REQUEST=1")};

// Every disk's record, for the default interval's changes.
DEFINE_MUTEX(disk_events_mutex);
LIST_HEAD(disk_events_list);

// Default polling interval in milliseconds; 0 = no polling.
unsigned long disk_events_dfl_poll_msecs;

// A value of 0 or more set for the disk wins over the default, so 0 stops polling here even when a
// default is set. With -1, a default of 2000 gives 2000 ms if the driver asks to be polled and 0,
// meaning no polling, if it does not.
unsigned long disk_events_poll_jiffies(gendisk* disk)
{
    disk_events* ev = disk->ev;
    long intv_msecs = 0;
    if (ev->poll_msecs >= 0)
        intv_msecs = ev->poll_msecs;
    else if (disk->event_flags & DISK_EVENT_FLAG_POLL)
        intv_msecs = long(disk_events_dfl_poll_msecs);
    return msecs_to_jiffies(unsigned(intv_msecs));
}

// Only the call that brings block back to 0 queues work; from 2 it just drops to 1. With check_now
// one check runs even when no interval applies.
void __disk_unblock_events(gendisk* disk, bool check_now)
{
    disk_events* ev = disk->ev;
    irq_save_guard g;
    // An unblock without a matching block stops here, so the count cannot go negative.
    if (WARN_ON_ONCE(ev->block <= 0))
        return;
    if (--ev->block)
        return;
    unsigned long intv = disk_events_poll_jiffies(disk);
    if (check_now)
        queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
    else if (intv)
        queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
}

// Reports only bits that the disk also declares in disk->events; if none are left, no uevent is
// sent. The extra slot keeps envp null-terminated when both strings are used.
void disk_event_uevent(gendisk* disk, unsigned int events)
{
    char* envp[ARRAY_SIZE(disk_uevents) + 1] = {};
    int nr_events = 0;
    for (unsigned i = 0; i < ARRAY_SIZE(disk_uevents); ++i)
        if (events & disk->events & (1u << i))
            envp[nr_events++] = disk_uevents[i];
    if (nr_events)
        kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void disk_check_events(disk_events* ev, unsigned int* clearing_ptr)
{
    gendisk* disk = ev->disk;
    // Only the bits handed to the driver are taken out of *clearing_ptr afterwards. If 1 was
    // handed over and disk_flush_events adds 2 during the check, 2 stays for the next one.
    unsigned int clearing = *clearing_ptr;
    unsigned int events = disk->fops->check_events(disk, clearing);
    {
        irq_save_guard g;
        // Bits already pending are not announced again: with pending 1 and a driver answer of 3,
        // events becomes 2 and pending 3.
        events &= ~ev->pending;
        ev->pending |= events;
        *clearing_ptr &= ~clearing;
        unsigned long intv = disk_events_poll_jiffies(disk);
        if (!ev->block && intv)
            queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
    }
    if (events & DISK_EVENT_MEDIA_CHANGE)
        inc_diskseq(disk);
    if (disk->event_flags & DISK_EVENT_FLAG_UEVENT)
        disk_event_uevent(disk, events);
}

void disk_events_workfn(work_struct* work)
{
    delayed_work* dwork = to_delayed_work(work);
    disk_events* ev = container_of(dwork, disk_events, dwork);
    disk_check_events(ev, &ev->clearing);
}

}  // namespace

// On return the work is neither running nor queued. This can sleep, and must not be called from
// the work itself, which would wait for its own end. Each call needs its own unblock.
void disk_block_events(gendisk* disk)
{
    disk_events* ev = disk->ev;
    if (!ev)
        return;
    // The first blocker cancels the work; the others wait for it here.
    mutex_guard m(&ev->block_mutex);
    bool cancel;
    {
        irq_save_guard g;
        cancel = !ev->block++;
    }
    if (cancel)
        cancel_delayed_work_sync(&ev->dwork);
}

void disk_unblock_events(gendisk* disk)
{
    if (disk->ev)
        __disk_unblock_events(disk, false);
}

void disk_flush_events(gendisk* disk, unsigned int mask)
{
    disk_events* ev = disk->ev;
    if (!ev)
        return;
    irq_save_guard g;
    ev->clearing |= mask;
    // While blocked only the bits are kept. Otherwise mod_delayed_work pulls a waiting poll
    // forward to now, where queue_delayed_work would leave its timer alone.
    if (!ev->block)
        mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
}

// Checks in the caller's context, then consumes what is pending, so a change found earlier by
// polling counts too. Both event bits are consumed, but only a media change gives true.
bool disk_check_media_change(gendisk* disk)
{
    disk_events* ev = disk->ev;
    if (!ev)
        return false;
    unsigned int mask = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
    disk_block_events(disk);
    unsigned int clearing;
    {
        irq_save_guard g;
        // Takes over the bits gathered by disk_flush_events, so this one check serves them as
        // well.
        clearing = mask | ev->clearing;
        ev->clearing = 0;
    }
    disk_check_events(ev, &clearing);
    bool again;
    {
        irq_save_guard g;
        // A flush during the check could only store its bits, because the disk was blocked; the
        // unblock then starts the work at once to serve them.
        again = ev->clearing != 0;
    }
    __disk_unblock_events(disk, again);
    unsigned int events;
    {
        irq_save_guard g;
        events = ev->pending & mask;
        ev->pending &= ~mask;
    }
    // The driver was asked to clear every bit of the mask.
    WARN_ON_ONCE(clearing & mask);
    if (!(events & DISK_EVENT_MEDIA_CHANGE))
        return false;
    bdev_mark_dead(disk->part0, true);
    set_bit(GD_NEED_PART_SCAN, &disk->state);
    return true;
}

// Announces a change without asking the driver or touching pending, so it needs no record.
void disk_force_media_change(gendisk* disk)
{
    disk_event_uevent(disk, DISK_EVENT_MEDIA_CHANGE);
    inc_diskseq(disk);
    bdev_mark_dead(disk->part0, true);
}

// ---- The disk's attributes -------------------------------------------------------

namespace {

ssize_t __disk_events_show(unsigned int events, char* buf)
{
    const char* delim = "";
    ssize_t pos = 0;
    for (unsigned i = 0; i < ARRAY_SIZE(disk_events_strs); ++i) {
        if (events & (1u << i)) {
            pos += sprintf(buf + pos, "%s%s", delim, disk_events_strs[i]);
            delim = " ";
        }
    }
    if (pos)
        pos += sprintf(buf + pos, "\n");
    return pos;
}

ssize_t disk_events_show(device* dev, device_attribute*, char* buf)
{
    gendisk* disk = dev_to_disk(dev);
    if (!(disk->event_flags & DISK_EVENT_FLAG_UEVENT))
        return 0;
    return __disk_events_show(disk->events, buf);
}

ssize_t disk_events_async_show(device*, device_attribute*, char*) { return 0; }

ssize_t disk_events_poll_msecs_show(device* dev, device_attribute*, char* buf)
{
    gendisk* disk = dev_to_disk(dev);
    if (!disk->ev)
        return sprintf(buf, "-1\n");
    return sprintf(buf, "%ld\n", disk->ev->poll_msecs);
}

// Takes -1 for the default, 0 for no polling, or a number of milliseconds; -2 gives -EINVAL.
ssize_t disk_events_poll_msecs_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    gendisk* disk = dev_to_disk(dev);
    if (!count)
        return -EINVAL;
    long intv;
    if (sscanf(buf, "%ld", &intv) != 1)
        return -EINVAL;
    if (intv < 0 && intv != -1)
        return -EINVAL;
    if (!disk->ev)
        return -ENODEV;
    // Blocking cancels the poll queued with the old interval. The unblock checks at once, and that
    // check requeues itself with the new interval.
    disk_block_events(disk);
    disk->ev->poll_msecs = intv;
    __disk_unblock_events(disk, true);
    return ssize_t(count);
}

}  // namespace

device_attribute dev_attr_events = {{"events", 0444}, disk_events_show, nullptr};
device_attribute dev_attr_events_async = {{"events_async", 0444}, disk_events_async_show, nullptr};
device_attribute dev_attr_events_poll_msecs = {{"events_poll_msecs", 0644}, disk_events_poll_msecs_show,
                                               disk_events_poll_msecs_store};

// ---- The default interval --------------------------------------------------------

namespace {

// The empty mask clears nothing but makes each unblocked disk check now and requeue with the new
// default, instead of waiting out the old interval. A blocked disk picks the value up when
// unblocked.
int disk_events_set_dfl_poll_msecs(const char* val, const kernel_param* kp)
{
    int ret = param_set_ulong(val, kp);
    if (ret < 0)
        return ret;
    mutex_guard g(&disk_events_mutex);
    disk_events* ev;
    list_for_each_entry(ev, &disk_events_list, node)
        disk_flush_events(ev->disk, 0);
    return 0;
}

const kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
    .flags = 0,
    .set = disk_events_set_dfl_poll_msecs,
    .get = param_get_ulong,
};

}  // namespace

__module_param_call("block.", events_dfl_poll_msecs, &::orvek::disk_events_dfl_poll_msecs_param_ops,
                    &::orvek::disk_events_dfl_poll_msecs, 0644, -1, 0);

// ---- The record's life -------------------------------------------------------------

int disk_alloc_events(gendisk* disk)
{
    if (!disk->fops->check_events || !disk->events)
        return 0;
    auto* ev = static_cast<disk_events*>(kzalloc(sizeof(disk_events), GFP_KERNEL));
    if (!ev) {
        pr_warn("%s: failed to initialize events\n", disk->disk_name);
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&ev->node);
    ev->disk = disk;
    spin_lock_init(&ev->lock);
    __mutex_init(&ev->block_mutex, "&ev->block_mutex", nullptr);
    // Starts blocked, so no check runs before disk_add_events gives the matching unblock.
    ev->block = 1;
    ev->poll_msecs = -1;
    INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
    disk->ev = ev;
    return 0;
}

void disk_add_events(gendisk* disk)
{
    if (!disk->ev)
        return;
    {
        mutex_guard g(&disk_events_mutex);
        list_add_tail(&disk->ev->node, &disk_events_list);
    }
    // Polling starts with a check now.
    __disk_unblock_events(disk, true);
}

void disk_del_events(gendisk* disk)
{
    if (!disk->ev)
        return;
    // This block is not undone, which leaves the count of 1 that disk_release_events expects. The
    // list mutex is taken afterwards, so it is not held while waiting for a running check.
    disk_block_events(disk);
    mutex_guard g(&disk_events_mutex);
    list_del_init(&disk->ev->node);
}

void disk_release_events(gendisk* disk)
{
    // The record goes blocked exactly once (from its creation or deletion).
    WARN_ON_ONCE(disk->ev && disk->ev->block != 1);
    kfree(disk->ev);
    disk->ev = nullptr;
}

}  // namespace orvek
