// The clocks' device nodes rtc0..rtc15: one opener at a time, reads that
// wait for events, poll and asynchronous notification, and the ioctls of
// group 'p'; and the addition and removal of the class device with its
// node and /proc entry.
#define pr_fmt(fmt) "rtc_core: " fmt

#include <orvek/bitops.h>
#include <orvek/capability.h>
#include <orvek/cdev.h>
#include <orvek/errno.h>
#include <orvek/fasync.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/kdev_t.h>
#include <orvek/module.h>
#include <orvek/poll.h>
#include <orvek/printk.h>
#include <orvek/rtc.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "rtc_core.h"

namespace orvek {

namespace {

// After open, the file operations find their clock through the pointer stored in the file. Events
// come from the other side: they gather in irq_data and wake irq_queue, read takes them, and poll
// only looks. The ioctl entry checks privileges under the ops lock, then drops it for requests
// whose class calls lock for themselves and keeps it for the others. A clock without a device
// number still joins the class.
constexpr unsigned RTC_DEV_MAX = 16;  // clocks with a node
dev_t rtc_devt;

rtc_device* rtc_of_file(file* f) { return static_cast<rtc_device*>(f->private_data); }

int rtc_dev_open(inode* ino, file* f)
{
    rtc_device* rtc = container_of(ino->i_cdev, rtc_device, char_dev);
    // Testing and setting the bit is one atomic step, so of two racing openers exactly one goes
    // on.
    if (test_and_set_bit(RTC_DEV_BUSY, &rtc->flags))
        return -EBUSY;
    f->private_data = rtc;
    // Events gathered before this open are dropped, so the first read reports only later ones. The
    // lock is needed because the event side updates the same word.
    spin_irqsave_guard guard(&rtc->irq_lock);
    rtc->irq_data = 0;
    return 0;
}

ssize_t rtc_dev_read(file* f, char __user* buf, size_t count, loff_t*)
{
    rtc_device* rtc = rtc_of_file(f);
    if (count < sizeof(u32))
        return -EINVAL;

    unsigned long data = 0;
    for (;;) {
        {
            // Fetching and clearing under one hold of the lock means an event that lands in
            // between is neither lost nor reported twice.
            spin_irqsave_guard guard(&rtc->irq_lock);
            data = rtc->irq_data;
            rtc->irq_data = 0;
        }
        if (data)
            break;
        if (f->f_flags & O_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        // The condition looks at irq_data without the lock, so it only ends the sleep. The loop
        // then goes round and takes the word under the lock.
        if (wait_event_interruptible(rtc->irq_queue, READ_ONCE(rtc->irq_data) != 0))
            return -ERESTARTSYS;
    }
    // Flags sit in the low byte and the event count starts at bit 8, so two update events with no
    // read between them arrive as a count of 2.
    u32 word = static_cast<u32>(data);
    if (copy_to_user(buf, &word, sizeof(word)))
        return -EFAULT;
    return sizeof(word);
}

__poll_t rtc_dev_poll(file* f, poll_table* wait)
{
    rtc_device* rtc = rtc_of_file(f);
    // Joining the queue comes before the look at irq_data. In the other order an event arriving
    // between the two steps would wake nobody.
    poll_wait(f, &rtc->irq_queue, wait);
    return READ_ONCE(rtc->irq_data) ? EPOLLIN | EPOLLRDNORM : 0;
}

// copy_from_user returns the number of bytes it could not copy, so a partial copy also becomes
// -EFAULT.
template <typename T>
int get_record(T* to, unsigned long arg)
{
    return copy_from_user(to, reinterpret_cast<const void __user*>(arg), sizeof(T)) ? -EFAULT : 0;
}

template <typename T>
int put_record(unsigned long arg, const T& from)
{
    return copy_to_user(reinterpret_cast<void __user*>(arg), &from, sizeof(T)) ? -EFAULT : 0;
}

// RTC_ALM_SET: a time of day within the next 24 hours, not enabled.
int rtc_dev_alm_set(rtc_device* rtc, unsigned long arg)
{
    rtc_wkalrm alarm = {};
    if (get_record(&alarm.time, arg))
        return -EFAULT;
    alarm.enabled = 0;
    alarm.pending = 0;
    alarm.time.tm_wday = -1;
    alarm.time.tm_yday = -1;
    alarm.time.tm_isdst = -1;

    rtc_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err < 0)
        return err;
    time64_t now = rtc_tm_to_time64(&tm);
    // The date comes from the clock and only the hour, minute and second from the caller.
    // Validation has to wait until the two are joined.
    alarm.time.tm_mday = tm.tm_mday;
    alarm.time.tm_mon = tm.tm_mon;
    alarm.time.tm_year = tm.tm_year;
    err = rtc_valid_tm(&alarm.time);
    if (err < 0)
        return err;
    time64_t then = rtc_tm_to_time64(&alarm.time);
    // Earlier today means tomorrow.
    if (then < now) {
        // Going through seconds lets month and year ends carry by themselves: at 23:00 on 31
        // December, an alarm for 06:00 lands on 1 January. An alarm equal to the present second is
        // not moved.
        rtc_time64_to_tm(now + 24 * 60 * 60, &tm);
        alarm.time.tm_mday = tm.tm_mday;
        alarm.time.tm_mon = tm.tm_mon;
        alarm.time.tm_year = tm.tm_year;
    }
    return rtc_set_alarm(rtc, &alarm);
}

// Entered and left with the ops lock held, though the correction case lets go of it in between.
// The record is copied back only when the lookup succeeded.
long rtc_dev_param_get(rtc_device* rtc, unsigned long arg)
{
    rtc_param param;
    if (get_record(&param, arg))
        return -EFAULT;
    long err = 0;
    switch (param.param) {
    case RTC_PARAM_FEATURES:
        if (param.index != 0)
            return -EINVAL;
        param.uvalue = rtc->features;
        break;
    case RTC_PARAM_CORRECTION: {
        if (param.index != 0)
            return -EINVAL;
        long offset;
        // The offset is read without the ops lock, which the caller holds.
        mutex_unlock(&rtc->ops_lock);
        err = rtc_read_offset(rtc, &offset);
        // The caller unlocks after this returns, so the lock has to be held again whatever the
        // result was.
        mutex_lock(&rtc->ops_lock);
        if (!err)
            param.svalue = offset;
        break;
    }
    default:
        if (rtc->ops && rtc->ops->param_get)
            err = rtc->ops->param_get(rtc->dev.parent, &param);
        else
            err = -EINVAL;
    }
    if (!err && put_record(arg, param))
        return -EFAULT;
    return err;
}

long rtc_dev_param_set(rtc_device* rtc, unsigned long arg)
{
    rtc_param param;
    if (get_record(&param, arg))
        return -EFAULT;
    switch (param.param) {
    // Feature bits can be read through the get request but not changed from user space.
    case RTC_PARAM_FEATURES:
        return -EINVAL;
    case RTC_PARAM_CORRECTION: {
        if (param.index != 0)
            return -EINVAL;
        // rtc_set_offset takes the ops lock itself, and the mutex is not recursive, so keeping it
        // here would deadlock.
        mutex_unlock(&rtc->ops_lock);
        long err = rtc_set_offset(rtc, long(param.svalue));
        mutex_lock(&rtc->ops_lock);
        return err;
    }
    default:
        if (rtc->ops && rtc->ops->param_set)
            return rtc->ops->param_set(rtc->dev.parent, &param);
        return -EINVAL;
    }
}

// The requests that call the class operations, which take the ops lock
// themselves.
long rtc_dev_class_ioctl(rtc_device* rtc, unsigned int cmd, unsigned long arg)
{
    // These cases must match the list in rtc_dev_ioctl. A command added only here would go to the
    // driver instead, and one added only there would come back as -ENOIOCTLCMD.
    switch (cmd) {
    case RTC_ALM_READ: {
        rtc_wkalrm alarm;
        int err = rtc_read_alarm(rtc, &alarm);
        if (err < 0)
            return err;
        return put_record(arg, alarm.time);
    }
    case RTC_ALM_SET:
        return rtc_dev_alm_set(rtc, arg);
    case RTC_RD_TIME: {
        rtc_time tm;
        int err = rtc_read_time(rtc, &tm);
        if (err < 0)
            return err;
        return put_record(arg, tm);
    }
    case RTC_SET_TIME: {
        rtc_time tm;
        if (get_record(&tm, arg))
            return -EFAULT;
        return rtc_set_time(rtc, &tm);
    }
    case RTC_AIE_ON:
        return rtc_alarm_irq_enable(rtc, 1);
    case RTC_AIE_OFF:
        return rtc_alarm_irq_enable(rtc, 0);
    case RTC_UIE_ON:
        return rtc_update_irq_enable(rtc, 1);
    case RTC_UIE_OFF:
        return rtc_update_irq_enable(rtc, 0);
    case RTC_WKALM_SET: {
        rtc_wkalrm alarm;
        if (get_record(&alarm, arg))
            return -EFAULT;
        return rtc_set_alarm(rtc, &alarm);
    }
    case RTC_WKALM_RD: {
        rtc_wkalrm alarm;
        int err = rtc_read_alarm(rtc, &alarm);
        if (err < 0)
            return err;
        return put_record(arg, alarm);
    }
    }
    return -ENOIOCTLCMD;
}

long rtc_dev_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    rtc_device* rtc = rtc_of_file(f);
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;

    // Privileged requests.
    switch (cmd) {
    case RTC_EPOCH_SET:
    case RTC_SET_TIME:
    case RTC_PARAM_SET:
        if (!capable(CAP_SYS_TIME))
            err = -EACCES;
        break;
    case RTC_IRQP_SET:
        // The limit itself is open to everyone: with max_user_freq at 64, a request for 64 passes
        // and one for 65 needs the capability.
        if (arg > static_cast<unsigned long>(rtc->max_user_freq) && !capable(CAP_SYS_RESOURCE))
            err = -EACCES;
        break;
    case RTC_PIE_ON:
        // A privileged caller may have left the frequency above the limit, so switching the events
        // on checks it again.
        if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
            err = -EACCES;
        break;
    }
    if (err) {
        mutex_unlock(&rtc->ops_lock);
        return err;
    }

    long ret;
    switch (cmd) {
    case RTC_ALM_READ:
    case RTC_ALM_SET:
    case RTC_RD_TIME:
    case RTC_SET_TIME:
    case RTC_AIE_ON:
    case RTC_AIE_OFF:
    case RTC_UIE_ON:
    case RTC_UIE_OFF:
    case RTC_WKALM_SET:
    case RTC_WKALM_RD:
        // The capability check has to be done by now, because rtc_dev_class_ioctl does not repeat
        // it for RTC_SET_TIME.
        mutex_unlock(&rtc->ops_lock);
        return rtc_dev_class_ioctl(rtc, cmd, arg);
    case RTC_PIE_ON:
        ret = rtc_irq_set_state(rtc, 1);
        break;
    case RTC_PIE_OFF:
        ret = rtc_irq_set_state(rtc, 0);
        break;
    case RTC_IRQP_READ: {
        u32 freq = u32(rtc->irq_freq);
        ret = put_record(arg, freq);
        break;
    }
    case RTC_IRQP_SET:
        ret = rtc_irq_set_freq(rtc, int(arg));
        break;
    case RTC_PARAM_GET:
        ret = rtc_dev_param_get(rtc, arg);
        break;
    case RTC_PARAM_SET:
        ret = rtc_dev_param_set(rtc, arg);
        break;
    default:
        // Anything else is the driver's.
        ret = -ENOTTY;
        if (rtc->ops && rtc->ops->ioctl) {
            ret = rtc->ops->ioctl(rtc->dev.parent, cmd, arg);
            // -ENOIOCTLCMD is a code for use inside the kernel; user space expects -ENOTTY for an
            // unknown request.
            if (ret == -ENOIOCTLCMD)
                ret = -ENOTTY;
        }
        break;
    }
    mutex_unlock(&rtc->ops_lock);
    return ret;
}

int rtc_dev_fasync(int fd, file* f, int on)
{
    rtc_device* rtc = rtc_of_file(f);
    return fasync_helper(fd, f, on, &rtc->async_queue);
}

int rtc_dev_release(inode*, file* f)
{
    rtc_device* rtc = rtc_of_file(f);
    // Update and periodic events end with the file; the alarm stays.
    rtc_dev_class_ioctl(rtc, RTC_UIE_OFF, 0);
    rtc_update_irq_enable(rtc, 0);
    rtc_irq_set_state(rtc, 0);
    // Cleared last and with release ordering, so the next opener to win the bit also sees the work
    // done above.
    clear_bit_unlock(RTC_DEV_BUSY, &rtc->flags);
    return 0;
}

const file_operations rtc_dev_fops = {
    .poll = rtc_dev_poll,
    .unlocked_ioctl = rtc_dev_ioctl,
    .open = rtc_dev_open,
    .release = rtc_dev_release,
    .llseek = noop_llseek,
    .read = rtc_dev_read,
    .fasync = rtc_dev_fasync,
};

// Gives the clock its device number and prepares the node, when it has
// one.
void rtc_dev_prepare(rtc_device* rtc)
{
    // The major number stays 0 when rtc_dev_init got no region. The device then has no number, and
    // rtc_device_add takes the path without a node.
    if (!MAJOR(rtc_devt))
        return;
    // The region covers minors 0 to 15, so a clock with id 16 would fall outside it.
    if (rtc->id >= int(RTC_DEV_MAX)) {
        dev_dbg(&rtc->dev, "too many RTC devices\n");
        return;
    }
    rtc->dev.devt = MKDEV(MAJOR(rtc_devt), unsigned(rtc->id));
    cdev_init(&rtc->char_dev, &rtc_dev_fops);
    rtc->char_dev.owner = rtc->owner;
}

}  // namespace

void rtc_dev_init()
{
    int err = alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc");
    if (err < 0)
        pr_err("failed to allocate char dev region\n");
}

int rtc_device_add(rtc_device* rtc)
{
    rtc_dev_prepare(rtc);
    int err;
    if (rtc->dev.devt) {
        err = cdev_device_add(&rtc->char_dev, &rtc->dev);
    } else {
        err = -ENODEV;
    }
    if (err) {
        // Remembers which way the device was added, because rtc_device_del must undo it with the
        // matching call.
        set_bit(RTC_NO_CDEV, &rtc->flags);
        if (rtc->dev.devt)
            dev_warn(rtc->dev.parent, "failed to add char device %d:%d\n", MAJOR(rtc_devt), rtc->id);
        // The class device still comes, without a node.
        rtc->dev.devt = 0;
        err = device_add(&rtc->dev);
        if (err)
            return err;
    }
    rtc_proc_add_device(rtc);
    return 0;
}

void rtc_device_del(rtc_device* rtc)
{
    // The /proc entry was added last, so it goes first, while the device is still there.
    rtc_proc_del_device(rtc);
    if (!test_bit(RTC_NO_CDEV, &rtc->flags))
        cdev_device_del(&rtc->char_dev, &rtc->dev);
    else
        device_del(&rtc->dev);
}

}  // namespace orvek
