// The chip file: the character device "gpiochip<id>" of each registered
// chip. It answers the chip's and each line's information, watches lines
// and queues a change record for each request, release or reconfiguration
// of a watched line (32 at the most; newer ones are dropped while the queue
// is full), read in whole records.
//
// Every call holds the device's sem for reading, so chip removal (which
// takes it for writing) waits for them; a reader sleeping for changes drops
// it while it sleeps. After removal every call but close gives -ENODEV and
// poll reports hang-up and error.
//
// CHIP_GET_LINE creates a line request (gpiolib-cdev-line.cpp).
#include "gpiolib-cdev.h"

#include "gpiolib.h"

#include <orvek/bitmap.h>
#include <orvek/cdev.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/notifier.h>
#include <orvek/poll.h>
#include <orvek/rwsem.h>
#include <orvek/sched/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

namespace orvek {
namespace {

// One of these exists per open of the chip file, hung on private_data, so two opens watch lines
// and drain changes independently. Both notifier blocks are embedded so that a callback can get
// back to its state with container_of.
struct chip_cdev_state {
    gpio_device* gdev;
    waitqueue_head wait;
    // The change queue, guarded by wait.lock.
    line_info_changed_record events[CHIP_CDEV_EVENTS];
    // Index of the oldest record; the next free slot is (head + count) % CHIP_CDEV_EVENTS. Keeping
    // a count rather than a tail index tells a full ring from an empty one.
    unsigned head;
    unsigned count;
    notifier_block lineinfo_changed_nb;
    notifier_block device_unregistered_nb;
    // One bit per line offset, changed with atomic bit operations rather than under wait.lock.
    unsigned long* watched;
};

// Wipes the whole record before filling it, so a caller that passes in the user's own request must
// have resolved desc from its offset beforehand. An output line that is requested and active-low
// gives 0x1 | 0x8 | 0x2 = 0xB in flags.
void gpio_desc_to_lineinfo(gpio_desc* desc, line_info_record* info)
{
    gpio_chip* gc = desc->gdev->chip;
    memset(info, 0, sizeof(*info));
    info->offset = gpio_chip_hwgpio(desc);
    {
        // Name and label are copied under gpio_lock so the strings hold still during the copy;
        // either is cut to 31 characters plus the terminator.
        spin_irqsave_guard guard(&gpio_lock);
        if (desc->name)
            strscpy(info->name, desc->name, sizeof(info->name));
        if (desc->label)
            strscpy(info->consumer, desc->label, sizeof(info->consumer));
    }
    u64 flags = 0;
    // Used here means not available to a new request, so a removed chip or an invalid line counts
    // too. The !gc test has to come before gpiochip_line_is_valid, which is handed gc.
    if (desc_test(desc, DESC_REQUESTED) || desc_test(desc, DESC_HOGGED) || desc_test(desc, DESC_USED_AS_IRQ) ||
        desc_test(desc, DESC_EXPORTED) || desc_test(desc, DESC_SYSFS) || !gc ||
        !gpiochip_line_is_valid(gc, info->offset))
        flags |= LINE_FLAG_USED;
    flags |= desc_test(desc, DESC_IS_OUT) ? LINE_FLAG_OUTPUT : LINE_FLAG_INPUT;
    struct bit_map {
        gpio_desc_flag bit;
        u64 flag;
    };
    static constexpr bit_map maps[] = {
        {DESC_ACTIVE_LOW, LINE_FLAG_ACTIVE_LOW},         {DESC_OPEN_DRAIN, LINE_FLAG_OPEN_DRAIN},
        {DESC_OPEN_SOURCE, LINE_FLAG_OPEN_SOURCE},       {DESC_BIAS_DISABLED, LINE_FLAG_BIAS_DISABLED},
        {DESC_PULL_DOWN, LINE_FLAG_BIAS_PULL_DOWN},      {DESC_PULL_UP, LINE_FLAG_BIAS_PULL_UP},
        {DESC_EDGE_RISING, LINE_FLAG_EDGE_RISING},       {DESC_EDGE_FALLING, LINE_FLAG_EDGE_FALLING},
    };
    for (const bit_map& m : maps)
        if (desc_test(desc, m.bit))
            flags |= m.flag;
    if (desc_test(desc, DESC_CLOCK_REALTIME))
        flags |= LINE_FLAG_CLOCK_REALTIME;
    else if (desc_test(desc, DESC_CLOCK_HARDWARE))
        flags |= LINE_FLAG_CLOCK_HARDWARE;
    info->flags = flags;
    // A zero period leaves num_attrs at 0 and the attributes zeroed.
    if (u32 period = gpio_desc_debounce_period_us(desc)) {
        info->attrs[0].id = LINE_ATTR_DEBOUNCE;
        info->attrs[0].debounce_period_us = period;
        info->num_attrs = 1;
    }
}

// Runs for a state change of any line of the chip, once per open file, so the watched bit is
// tested before any other work.
int lineinfo_changed_notify(notifier_block* nb, unsigned long action, void* data)
{
    chip_cdev_state* cdev = container_of(nb, chip_cdev_state, lineinfo_changed_nb);
    auto* desc = static_cast<gpio_desc*>(data);
    if (!test_bit(gpio_chip_hwgpio(desc), cdev->watched))
        return NOTIFY_DONE;
    line_info_changed_record chg;
    // The record is later copied to the user whole, so its reserved words must not carry old stack
    // bytes.
    memset(&chg, 0, sizeof(chg));
    chg.event_type = u32(action);
    chg.timestamp_ns = ktime_get_ns();
    // The snapshot takes gpio_lock, so it is built before wait.lock is taken; the two are not
    // nested and wait.lock covers just the copy into the ring.
    gpio_desc_to_lineinfo(desc, &chg.info);
    bool queued = false;
    {
        spin_irqsave_guard guard(&cdev->wait.lock);
        if (cdev->count < CHIP_CDEV_EVENTS) {
            // With head 30 and count 5 the record goes to slot 35 % 32 = 3.
            cdev->events[(cdev->head + cdev->count) % CHIP_CDEV_EVENTS] = chg;
            cdev->count++;
            queued = true;
        }
    }
    // Waking takes wait.lock itself, so it has to follow the guard's scope.
    if (queued)
        wake_up_poll(&cdev->wait, EPOLLIN | EPOLLRDNORM);
    return NOTIFY_OK;
}

int gpio_device_unregistered_notify(notifier_block* nb, unsigned long, void*)
{
    chip_cdev_state* cdev = container_of(nb, chip_cdev_state, device_unregistered_nb);
    // Nothing is queued: a sleeping reader wakes to recheck gdev->chip, and a poller asks again
    // and gets the hang-up.
    wake_up_poll(&cdev->wait, EPOLLIN | EPOLLRDNORM | EPOLLERR);
    return NOTIFY_OK;
}

long lineinfo_get(chip_cdev_state* cdev, void __user* ip, bool watch)
{
    gpio_device* gdev = cdev->gdev;
    line_info_record info;
    if (copy_from_user(&info, ip, sizeof(info)))
        return -EFAULT;
    for (u32 word : info.reserved)
        if (word)
            return -EINVAL;
    if (info.offset >= gdev->ngpio)
        return -EINVAL;
    gpio_desc* desc = &gdev->descs[info.offset];
    // The bit is set before the snapshot, so a change arriving in between is queued instead of
    // lost. A repeated watch through the same open file gets -EBUSY and leaves the existing watch
    // in place.
    if (watch && test_and_set_bit(info.offset, cdev->watched))
        return -EBUSY;
    gpio_desc_to_lineinfo(desc, &info);
    if (copy_to_user(ip, &info, sizeof(info))) {
        // Undoes only the watch this call set. info.offset was refilled from desc by the snapshot,
        // so it still names the line.
        if (watch)
            clear_bit(info.offset, cdev->watched);
        return -EFAULT;
    }
    return 0;
}

long gpio_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    auto* cdev = static_cast<chip_cdev_state*>(f->private_data);
    gpio_device* gdev = cdev->gdev;
    void __user* ip = reinterpret_cast<void __user*>(arg);
    cdev_sem_reader guard(&gdev->sem);
    if (!gdev->chip)
        return -ENODEV;
    switch (cmd) {
    case CHIP_GET_INFO: {
        chip_info_record chipinfo;
        memset(&chipinfo, 0, sizeof(chipinfo));
        strscpy(chipinfo.name, dev_name(&gdev->dev), sizeof(chipinfo.name));
        strscpy(chipinfo.label, gdev->label ? gdev->label : "", sizeof(chipinfo.label));
        chipinfo.lines = gdev->ngpio;
        return copy_to_user(ip, &chipinfo, sizeof(chipinfo)) ? -EFAULT : 0;
    }
    case CHIP_GET_LINEINFO:
        return lineinfo_get(cdev, ip, false);
    case CHIP_WATCH_LINEINFO:
        return lineinfo_get(cdev, ip, true);
    case CHIP_UNWATCH_LINEINFO: {
        u32 offset;
        // This command passes a bare 4-byte offset, not a line_info_record.
        if (copy_from_user(&offset, ip, sizeof(offset)))
            return -EFAULT;
        if (offset >= gdev->ngpio)
            return -EINVAL;
        // Changes already queued for the line stay readable; only later ones stop.
        if (!test_and_clear_bit(offset, cdev->watched))
            return -EBUSY;
        return 0;
    }
    case CHIP_GET_LINE:
        return linereq_create(gdev, ip);
    default:
        return -EINVAL;
    }
}

__poll_t lineinfo_watch_poll(file* f, poll_table* pt)
{
    auto* cdev = static_cast<chip_cdev_state*>(f->private_data);
    cdev_sem_reader guard(&cdev->gdev->sem);
    if (!cdev->gdev->chip)
        return EPOLLHUP | EPOLLERR;
    // Registers on the wait queue before looking at count, so a record queued after the look still
    // wakes the poller.
    poll_wait(f, &cdev->wait, pt);
    spin_irqsave_guard lock(&cdev->wait.lock);
    return cdev->count ? EPOLLIN | EPOLLRDNORM : 0;
}

// The caller holds wait.lock and supplies room for a full 288-byte record. Head wraps from 31 to
// 0.
bool lineinfo_take(void* owner, void* out)
{
    auto* cdev = static_cast<chip_cdev_state*>(owner);
    if (!cdev->count)
        return false;
    memcpy(out, &cdev->events[cdev->head], sizeof(line_info_changed_record));
    cdev->head = (cdev->head + 1) % CHIP_CDEV_EVENTS;
    cdev->count--;
    return true;
}

// Read without the lock, so a true result is only a hint; the reader has to take the record under
// the lock to be sure of it.
bool lineinfo_pending(void* owner) { return READ_ONCE(static_cast<chip_cdev_state*>(owner)->count) != 0; }

ssize_t lineinfo_watch_read(file* f, char __user* buf, size_t count, loff_t*)
{
    auto* cdev = static_cast<chip_cdev_state*>(f->private_data);
    const cdev_record_queue q = {&cdev->wait, sizeof(line_info_changed_record), cdev, lineinfo_take,
                                 lineinfo_pending};
    return cdev_read_records(f, cdev->gdev, &q, buf, count);
}

int gpio_chrdev_open(inode* ino, file* f)
{
    gpio_device* gdev = container_of(ino->i_cdev, gpio_device, chrdev);
    cdev_sem_reader guard(&gdev->sem);
    if (!gdev->chip)
        return -ENODEV;
    auto* cdev = static_cast<chip_cdev_state*>(kzalloc(sizeof(chip_cdev_state), GFP_KERNEL));
    if (!cdev)
        return -ENOMEM;
    // Zeroed, so a fresh open watches nothing.
    cdev->watched = bitmap_zalloc(gdev->ngpio, GFP_KERNEL);
    if (!cdev->watched) {
        kfree(cdev);
        return -ENOMEM;
    }
    // Must precede the registrations below, since a callback may lock and wake this queue as soon
    // as it is on a chain.
    init_waitqueue_head(&cdev->wait);
    // This reference keeps gdev, with its sem and notifier chains, alive until release, even if
    // the chip goes away first.
    cdev->gdev = gpio_device_get(gdev);
    cdev->lineinfo_changed_nb.notifier_call = lineinfo_changed_notify;
    int ret = blocking_notifier_chain_register(&gdev->line_state_notifier, &cdev->lineinfo_changed_nb);
    if (ret)
        goto out_free;
    cdev->device_unregistered_nb.notifier_call = gpio_device_unregistered_notify;
    ret = blocking_notifier_chain_register(&gdev->device_notifier, &cdev->device_unregistered_nb);
    if (ret)
        goto out_unregister_line;
    f->private_data = cdev;
    ret = nonseekable_open(ino, f);
    if (ret)
        goto out_unregister_device;
    return 0;

// The labels fall through, undoing the steps in reverse from the point of failure.
out_unregister_device:
    blocking_notifier_chain_unregister(&gdev->device_notifier, &cdev->device_unregistered_nb);
out_unregister_line:
    blocking_notifier_chain_unregister(&gdev->line_state_notifier, &cdev->lineinfo_changed_nb);
out_free:
    gpio_device_put(gdev);
    bitmap_free(cdev->watched);
    kfree(cdev);
    return ret;
}

int gpio_chrdev_release(inode*, file* f)
{
    auto* cdev = static_cast<chip_cdev_state*>(f->private_data);
    gpio_device* gdev = cdev->gdev;
    // Unregistering waits for running callbacks, so afterwards none can touch the bitmap or the
    // state freed below. The reference is dropped after both, because the chains live in gdev.
    blocking_notifier_chain_unregister(&gdev->device_notifier, &cdev->device_unregistered_nb);
    blocking_notifier_chain_unregister(&gdev->line_state_notifier, &cdev->lineinfo_changed_nb);
    bitmap_free(cdev->watched);
    gpio_device_put(gdev);
    kfree(cdev);
    return 0;
}

const file_operations gpio_fileops = {
    .poll = lineinfo_watch_poll,
    .unlocked_ioctl = gpio_ioctl,
    .open = gpio_chrdev_open,
    .release = gpio_chrdev_release,
    .read = lineinfo_watch_read,
};

}  // namespace

ssize_t cdev_read_records(file* f, gpio_device* gdev, const cdev_record_queue* q, char __user* buf, size_t count)
{
    // A record is staged here because copy_to_user may fault and sleep, which is not allowed under
    // the spinlock.
    unsigned char record[CDEV_RECORD_MAX];
    cdev_sem_reader guard(&gdev->sem);
    if (!gdev->chip)
        return -ENODEV;
    if (count < q->size)
        return -EINVAL;
    ssize_t bytes_read = 0;
    do {
        unsigned long flags = spin_lock_irqsave(&q->wait->lock);
        while (!q->take(q->owner, record)) {
            spin_unlock_irqrestore(&q->wait->lock, flags);
            // Once something has been delivered, an empty queue ends the read short instead of
            // sleeping.
            if (bytes_read)
                return bytes_read;
            if (f->f_flags & O_NONBLOCK)
                return -EAGAIN;
            // Sleep without the sem, so that the chip can be removed.
            up_read(&gdev->sem);
            // Keeps the guard in step with the sem: its destructor must not release what is not
            // held.
            guard.sem = nullptr;
            int ret = wait_event_interruptible(*q->wait, q->pending(q->owner) || !gdev->chip);
            down_read(&gdev->sem);
            guard.sem = &gdev->sem;
            // Checked only after the sem is held again, so this return also releases it through
            // the guard.
            if (ret)
                return ret;
            if (!gdev->chip)
                return -ENODEV;
            // Another reader may have emptied the queue since the wake-up, so the loop tries again
            // under the lock.
            flags = spin_lock_irqsave(&q->wait->lock);
        }
        spin_unlock_irqrestore(&q->wait->lock, flags);
        if (copy_to_user(buf + bytes_read, record, q->size))
            return -EFAULT;
        // With count 600 and 288-byte records, the loop goes on at 288 (576 fits) and stops at 576
        // (864 does not).
        bytes_read += ssize_t(q->size);
    } while (count >= size_t(bytes_read) + q->size);
    return bytes_read;
}

int gpiolib_cdev_register(gpio_device* gdev, dev_t devt)
{
    cdev_init(&gdev->chrdev, &gpio_fileops);
    // The minor number is the device's id, under the major of devt.
    gdev->dev.devt = MKDEV(MAJOR(devt), unsigned(gdev->id));
    return cdev_device_add(&gdev->chrdev, &gdev->dev);
}

void gpiolib_cdev_unregister(gpio_device* gdev)
{
    // The node goes first so that no new open starts, then the files still open are woken.
    // Sleeping readers return only if gdev->chip is already null at that point; otherwise they go
    // back to sleep.
    cdev_device_del(&gdev->chrdev, &gdev->dev);
    blocking_notifier_call_chain(&gdev->device_notifier, 0, nullptr);
}

}  // namespace orvek
