// The syslog system call: plain text lines of the log from one shared read
// position, the "clear" mark, the console level controls and size queries.
#include <orvek/arch/barrier.h>
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/mutex.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/printk_ringbuffer.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/syslog.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

// Serialises syslog reads, clears and size queries, and the consoles'
// reads of syslog_seq; never held across a user copy or a sleep.
DEFINE_MUTEX(syslog_lock);
u64 syslog_seq;

namespace {

size_t syslog_partial;
bool syslog_time;
int saved_console_loglevel = LOGLEVEL_DEFAULT;

// clear_seq in two copies behind a change counter, so that it can be read
// without syslog_lock: a reader takes the copy the counter's lowest bit
// names and tries again if the counter moved meanwhile.
struct latched_seq {
    unsigned sequence;
    u64 val[2];
};
constinit latched_seq clear_seq = {};

}  // namespace

u64 clear_seq_read()
{
    for (;;) {
        unsigned start = smp_load_acquire(&clear_seq.sequence);
        u64 v = clear_seq.val[start & 1];
        smp_rmb();
        if (READ_ONCE(clear_seq.sequence) == start)
            return v;
    }
}

// With syslog_lock held.
void clear_seq_write(u64 v)
{
    mutex_assert_held(&syslog_lock);
    smp_store_release(&clear_seq.sequence, clear_seq.sequence + 1);
    clear_seq.val[0] = v;
    smp_store_release(&clear_seq.sequence, clear_seq.sequence + 1);
    clear_seq.val[1] = v;
}

size_t get_record_print_text_size(const printk_info* info, unsigned line_count, bool syslog, bool time)
{
    char prefix[PRINTK_PREFIX_MAX];
    size_t prefix_len = info_print_prefix(info, syslog, time, prefix);
    return prefix_len * line_count + info->text_len + 1;
}

u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time)
{
    printk_info info;
    unsigned line_count;
    size_t len = 0;
    u64 seq;
    // The bytes of every record from start_seq on.
    for (seq = start_seq; prb_read_valid_info(printk_rb(), seq, &info, &line_count); seq = info.seq + 1) {
        if (info.seq >= max_seq)
            break;
        len += get_record_print_text_size(&info, line_count, syslog, time);
    }
    if (seq < max_seq)
        max_seq = seq;
    // Drop records from the front until the rest fits.
    for (seq = start_seq; prb_read_valid_info(printk_rb(), seq, &info, &line_count); seq = info.seq + 1) {
        if (len <= size || info.seq >= max_seq)
            break;
        len -= get_record_print_text_size(&info, line_count, syslog, time);
    }
    return seq;
}

namespace {

constexpr size_t SYSLOG_TEXT_SIZE = CONSOLE_LOG_MAX;

int syslog_action_restricted(int type)
{
    if (dmesg_restrict)
        return 1;
    // Unless restricted, everybody may read the whole log and ask its size.
    return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int syslog_print(char __user* buf, int size)
{
    char* text = static_cast<char*>(kmalloc(SYSLOG_TEXT_SIZE, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    printk_info info;
    printk_record r;
    prb_rec_init_rd(&r, &info, text, SYSLOG_TEXT_SIZE);
    int len = 0;
    mutex_lock(&syslog_lock);
    // Wait for the record at syslog_seq; the position may move meanwhile.
    u64 seq;
    do {
        seq = syslog_seq;
        mutex_unlock(&syslog_lock);
        len = wait_event_interruptible(log_wait, prb_read_valid(printk_rb(), seq, nullptr));
        mutex_lock(&syslog_lock);
        if (len)
            goto out;
    } while (syslog_seq != seq);

    do {
        if (!prb_read_valid(printk_rb(), syslog_seq, &r))
            break;
        if (r.info->seq != syslog_seq) {
            // The record was overwritten: go on from the oldest one left.
            syslog_seq = r.info->seq;
            syslog_partial = 0;
        }
        // A record read in parts keeps the time setting of its first part.
        if (!syslog_partial)
            syslog_time = printk_time;
        size_t skip = syslog_partial;
        size_t n = record_print_text(r.info, text, SYSLOG_TEXT_SIZE, true, syslog_time);
        if (n - syslog_partial <= size_t(size)) {
            syslog_seq = r.info->seq + 1;
            n -= syslog_partial;
            syslog_partial = 0;
        } else if (!len) {
            n = size_t(size);
            syslog_partial += n;
        } else {
            n = 0;
        }
        if (!n)
            break;
        mutex_unlock(&syslog_lock);
        unsigned long err = copy_to_user(buf, text + skip, n);
        mutex_lock(&syslog_lock);
        if (err) {
            if (!len)
                len = -EFAULT;
            break;
        }
        len += int(n);
        size -= int(n);
        buf += n;
    } while (size);
out:
    mutex_unlock(&syslog_lock);
    kfree(text);
    return len;
}

int syslog_print_all(char __user* buf, int size, bool clear)
{
    char* text = static_cast<char*>(kmalloc(SYSLOG_TEXT_SIZE, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    bool time = printk_time;
    u64 seq = find_first_fitting_seq(clear_seq_read(), ~0ull, size_t(size), true, time);
    printk_info info;
    printk_record r;
    prb_rec_init_rd(&r, &info, text, SYSLOG_TEXT_SIZE);
    int len = 0;
    for (; prb_read_valid(printk_rb(), seq, &r); seq = r.info->seq + 1) {
        size_t textlen = record_print_text(r.info, text, SYSLOG_TEXT_SIZE, true, time);
        if (size_t(len) + textlen > size_t(size)) {
            // Arrived after the sizing: the first record not copied.
            seq = r.info->seq;
            break;
        }
        if (copy_to_user(buf + len, text, textlen)) {
            len = -EFAULT;
            seq = r.info->seq;
            break;
        }
        len += int(textlen);
    }
    if (clear) {
        mutex_guard guard(&syslog_lock);
        clear_seq_write(seq);
    }
    kfree(text);
    return len;
}

void syslog_clear()
{
    mutex_guard guard(&syslog_lock);
    clear_seq_write(prb_next_seq(printk_rb()));
}

}  // namespace

int check_syslog_permissions(int type, int source)
{
    // /proc/kmsg checked its opener already.
    if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
        return 0;
    if (syslog_action_restricted(type)) {
        if (capable(CAP_SYSLOG))
            return 0;
        // Accepted for old programs, with a warning once.
        if (capable(CAP_SYS_ADMIN)) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("printk: %s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
                        "(deprecated).\n",
                        current->comm, pid_nr(task_pid(current)));
            }
            return 0;
        }
        return -EPERM;
    }
    return 0;
}

int do_syslog(int type, char __user* buf, int len, int source)
{
    int error = check_syslog_permissions(type, source);
    if (error)
        return error;
    bool clear = false;
    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        break;
    case SYSLOG_ACTION_READ:
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(buf, unsigned(len)))
            return -EFAULT;
        error = syslog_print(buf, len);
        break;
    case SYSLOG_ACTION_READ_CLEAR:
        clear = true;
        [[fallthrough]];
    case SYSLOG_ACTION_READ_ALL:
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(buf, unsigned(len)))
            return -EFAULT;
        error = syslog_print_all(buf, len, clear);
        break;
    case SYSLOG_ACTION_CLEAR:
        syslog_clear();
        break;
    case SYSLOG_ACTION_CONSOLE_OFF:
        if (saved_console_loglevel == LOGLEVEL_DEFAULT)
            saved_console_loglevel = console_loglevel;
        console_loglevel = minimum_console_loglevel;
        break;
    case SYSLOG_ACTION_CONSOLE_ON:
        if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
            console_loglevel = saved_console_loglevel;
            saved_console_loglevel = LOGLEVEL_DEFAULT;
        }
        break;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        if (len < 1 || len > 8)
            return -EINVAL;
        if (len < minimum_console_loglevel)
            len = minimum_console_loglevel;
        console_loglevel = len;
        // Setting a level turns the console back on.
        saved_console_loglevel = LOGLEVEL_DEFAULT;
        break;
    case SYSLOG_ACTION_SIZE_UNREAD: {
        printk_info info;
        mutex_guard guard(&syslog_lock);
        if (!prb_read_valid_info(printk_rb(), syslog_seq, &info, nullptr))
            return 0;
        if (info.seq != syslog_seq) {
            syslog_seq = info.seq;
            syslog_partial = 0;
        }
        if (source == SYSLOG_FROM_PROC) {
            // For a poller of /proc/kmsg: the number of records.
            error = int(prb_next_seq(printk_rb()) - syslog_seq);
        } else {
            bool time = syslog_partial ? syslog_time : printk_time;
            unsigned line_count;
            for (u64 seq = syslog_seq; prb_read_valid_info(printk_rb(), seq, &info, &line_count);
                 seq = info.seq + 1) {
                error += int(get_record_print_text_size(&info, line_count, true, time));
                time = printk_time;
            }
            error -= int(syslog_partial);
        }
        break;
    }
    case SYSLOG_ACTION_SIZE_BUFFER:
        error = int(log_buf_len);
        break;
    default:
        error = -EINVAL;
        break;
    }
    return error;
}

long sys_syslog(pt_regs* regs)
{
    return do_syslog(int(syscall_arg(regs, 0)), reinterpret_cast<char __user*>(syscall_arg(regs, 1)),
                     int(syscall_arg(regs, 2)), SYSLOG_FROM_READER);
}

}  // namespace orvek
