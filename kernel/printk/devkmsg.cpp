// /dev/kmsg: each opener reads the log one record per read in the extended
// format from its own position, and writes become log records. The mode,
// fixed by the boot option "printk.devkmsg=" or changed through the sysctl
// "printk_devkmsg", limits or stops the writes; "dmesg_restrict" decides who
// may read.
#include <orvek/atomic64.h>
#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kstrtox.h>
#include <orvek/mutex.h>
#include <orvek/poll.h>
#include <orvek/printk.h>
#include <orvek/printk_ringbuffer.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/syslog.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

#include <cstdarg>

#include "internal.h"

namespace orvek {

int dmesg_restrict = 1;
int devkmsg_log;
char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";

namespace {

size_t has_prefix(const char* s, const char* prefix)
{
    size_t n = strlen(prefix);
    return strncmp(s, prefix, n) ? 0 : n;
}

// Sets the mode from the keyword at the start of str; returns the keyword's
// length or -EINVAL.
int __control_devkmsg(const char* str)
{
    if (!str)
        return -EINVAL;
    if (size_t len = has_prefix(str, "on")) {
        devkmsg_log = DEVKMSG_LOG_MASK_ON;
        return int(len);
    }
    if (size_t len = has_prefix(str, "off")) {
        devkmsg_log = DEVKMSG_LOG_MASK_OFF;
        return int(len);
    }
    if (size_t len = has_prefix(str, "ratelimit")) {
        devkmsg_log = 0;
        return int(len);
    }
    return -EINVAL;
}

}  // namespace

int control_devkmsg(char* str)
{
    if (__control_devkmsg(str) < 0) {
        pr_warn("printk: printk.devkmsg: bad option string '%s'\n", str ?: "");
        return 1;
    }
    // The name follows the mode; "ratelimit" is already there.
    if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
        strcpy(devkmsg_log_str, "on");
    else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
        strcpy(devkmsg_log_str, "off");
    // A mode chosen at boot is final.
    devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
    return 1;
}
__setup("printk.devkmsg=", control_devkmsg);

int devkmsg_sysctl_set_loglvl(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    char old_str[DEVKMSG_STR_MAX_SIZE];
    int old = devkmsg_log;
    if (write) {
        if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
            return -EINVAL;
        memcpy(old_str, devkmsg_log_str, sizeof old_str);
    }
    int err = proc_dostring(table, write, buffer, lenp, ppos);
    if (err || !write)
        return err;
    err = __control_devkmsg(devkmsg_log_str);
    // Only a known keyword followed by the newline of the write is taken.
    if (err < 0 || size_t(err) + 1 != *lenp) {
        devkmsg_log = old;
        memcpy(devkmsg_log_str, old_str, sizeof old_str);
        return -EINVAL;
    }
    return 0;
}

// ---- the device ----------------------------------------------------------------

namespace {

constexpr size_t DEVKMSG_WRITE_MAX = 1024;
constexpr int SEEK_SET_ = 0;
constexpr int SEEK_END_ = 2;
constexpr int SEEK_DATA_ = 3;

// One per open file.
struct devkmsg_user {
    atomic64_t seq;  // the next record to return
    ratelimit rs;    // writes: 10 per 5 s, the suppressed ones reported at close
    mutex lock;      // serialises the reads of this file
    printk_buffers pbufs;
};

devkmsg_user* user_of(file* f) { return static_cast<devkmsg_user*>(f->private_data); }

__printf(3, 4) int devkmsg_emit(int facility, int level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(facility, level, nullptr, fmt, args);
    va_end(args);
    return r;
}

}  // namespace

int devkmsg_open(inode*, file* f)
{
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return -EPERM;
    // A writer needs no permission to read.
    if ((f->f_flags & O_ACCMODE) != O_WRONLY) {
        int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
        if (err)
            return err;
    }
    auto* user = static_cast<devkmsg_user*>(kvmalloc_node(sizeof(devkmsg_user), GFP_KERNEL, NUMA_NO_NODE));
    if (!user)
        return -ENOMEM;
    memset(static_cast<void*>(user), 0, sizeof(*user));
    user->rs = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST, .printed = 0,
                .missed = 0, .begin = 0, .flags = ratelimit_report_at_exit};
    mutex_init(&user->lock);
    atomic64_set(&user->seq, s64(prb_first_valid_seq(printk_rb())));
    f->private_data = user;
    return 0;
}

int devkmsg_release(inode*, file* f)
{
    devkmsg_user* user = user_of(f);
    if (!user)
        return 0;
    if (user->rs.missed)
        pr_warn("printk: %s: %d output lines suppressed due to ratelimiting\n", current->comm, user->rs.missed);
    kvfree(user);
    f->private_data = nullptr;
    return 0;
}

ssize_t devkmsg_read(file* f, char __user* buf, size_t count, loff_t*)
{
    devkmsg_user* user = user_of(f);
    printk_message pmsg = {.pbufs = &user->pbufs, .outbuf_len = 0, .seq = 0, .dropped = 0};
    ssize_t ret = mutex_lock_interruptible(&user->lock);
    if (ret)
        return ret;
    auto next = [&] { return printk_get_next_message(&pmsg, u64(atomic64_read(&user->seq)), true, false); };
    if (!next()) {
        if (f->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            goto out;
        }
        ret = wait_event_interruptible(log_wait, next());
        if (ret)
            goto out;
    }
    if (pmsg.dropped) {
        // The record this reader was at is gone: say so once, then go on
        // from the oldest one left.
        atomic64_set(&user->seq, s64(pmsg.seq));
        ret = -EPIPE;
        goto out;
    }
    atomic64_set(&user->seq, s64(pmsg.seq + 1));
    if (pmsg.outbuf_len > count) {
        ret = -EINVAL;
        goto out;
    }
    if (copy_to_user(buf, user->pbufs.outbuf, pmsg.outbuf_len)) {
        ret = -EFAULT;
        goto out;
    }
    ret = ssize_t(pmsg.outbuf_len);
out:
    mutex_unlock(&user->lock);
    return ret;
}

ssize_t devkmsg_write(file* f, const char __user* ubuf, size_t count)
{
    devkmsg_user* user = user_of(f);
    if (count > DEVKMSG_WRITE_MAX)
        return -EINVAL;
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return ssize_t(count);
    if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON) && !___ratelimit(&user->rs, current->comm))
        return ssize_t(count);
    char* buf = static_cast<char*>(kmalloc(count + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    if (copy_from_user(buf, ubuf, count)) {
        kfree(buf);
        return -EFAULT;
    }
    buf[count] = '\0';
    // An optional "<N>" gives the priority: level N & 7, facility N >> 3
    // unless that is 0 (the kernel's own, which user space may not use).
    int level = default_message_loglevel;
    int facility = 1;
    const char* line = buf;
    if (line[0] == '<') {
        char* endp = nullptr;
        unsigned u = unsigned(simple_strtoul(line + 1, &endp, 10));
        if (endp && endp[0] == '>') {
            level = int(u & 7);
            if ((u >> 3) & 0xff)
                facility = int((u >> 3) & 0xff);
            line = endp + 1;
        }
    }
    devkmsg_emit(facility, level, "%s", line);
    kfree(buf);
    return ssize_t(count);
}

loff_t devkmsg_llseek(file* f, loff_t offset, int whence)
{
    devkmsg_user* user = user_of(f);
    if (offset)
        return -ESPIPE;
    switch (whence) {
    case SEEK_SET_:
        atomic64_set(&user->seq, s64(prb_first_valid_seq(printk_rb())));
        return 0;
    case SEEK_DATA_:
        // The first record after the last syslog clear.
        atomic64_set(&user->seq, s64(clear_seq_read()));
        return 0;
    case SEEK_END_:
        atomic64_set(&user->seq, s64(prb_next_seq(printk_rb())));
        return 0;
    default:
        return -EINVAL;
    }
}

__poll_t devkmsg_poll(file* f, poll_table* wait)
{
    devkmsg_user* user = user_of(f);
    poll_wait(f, &log_wait, wait);
    printk_info info;
    if (!prb_read_valid_info(printk_rb(), u64(atomic64_read(&user->seq)), &info, nullptr))
        return 0;
    // Records vanished under the reader.
    if (info.seq != u64(atomic64_read(&user->seq)))
        return EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
    return EPOLLIN | EPOLLRDNORM;
}

namespace {

// Each write is one record; the position plays no part.
ssize_t devkmsg_write_file(file* f, const char __user* buf, size_t count, loff_t*)
{
    return devkmsg_write(f, buf, count);
}

}  // namespace

const file_operations kmsg_fops = {.poll = devkmsg_poll,
                                   .open = devkmsg_open,
                                   .release = devkmsg_release,
                                   .llseek = devkmsg_llseek,
                                   .read = devkmsg_read,
                                   .write = devkmsg_write_file};

}  // namespace orvek
