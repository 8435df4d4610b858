// The writable files of the per-process directories: "comm", "oom_adj",
// "oom_score_adj", "coredump_filter", "timerslack_ns", and the open and
// release steps of the user-namespace files "uid_map", "gid_map",
// "projid_map" and "setgroups".
//
// Each reads back its current value as one line and takes a new value as
// text; the values live in the task, its process record, its address space
// and its user namespace, never in the file.
#include <orvek/binfmts.h>
#include <orvek/bitops.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/kstrtox.h>
#include <orvek/libfs.h>
#include <orvek/mm_types.h>
#include <orvek/mutex.h>
#include <orvek/oom.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/security.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

#include "internal.h"

namespace orvek {

// Most handlers find the task anew on each call, so an open file does not pin it; the
// user-namespace files instead resolve it once at open and hold a reference to its namespace until
// release. Values are shown either through a seq_file or from a small stack buffer. Both
// out-of-memory files are two scales over one stored number, oom_score_adj, and their writes meet
// in __set_oom_adj. This mutex serialises those writes, so the permission check and the update of
// every affected process form one step against other writers.
constinit DEFINE_MUTEX(oom_adj_mutex);

namespace {

// Lies one below OOM_ADJUST_MIN, so range checks must admit it separately; its negation, 17, is
// also the divisor of the legacy scale.
constexpr int OOM_DISABLE = -17;
constexpr int OOM_ADJUST_MIN = -16;
constexpr int OOM_ADJUST_MAX = 15;
// The filter occupies bits 2 to 10 of mm_flags; users see it shifted down to start at bit 0.
constexpr unsigned MMF_DUMP_FILTER_SHIFT = 2;
constexpr unsigned MMF_DUMP_FILTER_BITS = 9;
// Small numbers are read into a buffer of this size, the last byte NUL.
constexpr size_t PROC_NUMBUF = 13;

// ---- comm ------------------------------------------------------------------------------

int comm_show(seq_file* m, void*)
{
    auto* ino = static_cast<inode*>(m->private_);
    task_struct* p = get_proc_task(ino);
    if (!p)
        return -ESRCH;
    proc_task_name(m, p, false);
    seq_putc(m, '\n');
    put_task_struct(p);
    return 0;
}

int comm_open(inode* ino, file* f) { return single_open(f, comm_show, ino); }

ssize_t comm_write(file* f, const char __user* buf, size_t count, loff_t*)
{
    char buffer[TASK_COMM_LEN] = {};
    // A longer name is cut, and the zero-filled buffer supplies the final NUL. The full count is
    // still returned, so a caller that retries short writes does not send the tail as a second
    // name.
    size_t len = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, len))
        return -EFAULT;
    task_struct* p = get_proc_task(file_inode(f));
    if (!p)
        return -ESRCH;
    ssize_t ret = ssize_t(count);
    // Threads of one process share a signal structure, so comparing the pointers tests for the
    // same process. Any other writer gets -EINVAL, even if the file mode let it open the file.
    if (p->signal == current->signal)
        __set_task_comm(p, buffer, false);
    else
        ret = -EINVAL;
    put_task_struct(p);
    return ret;
}

int proc_tid_comm_permission(mnt_idmap* idmap, inode* ino, int mask)
{
    task_struct* task = get_proc_task(ino);
    if (!task)
        return -ESRCH;
    // The comparison is made while the task reference is held; only the result is used after the
    // put.
    bool same_group = task->signal == current->signal;
    put_task_struct(task);
    // A thread may rename its siblings whatever the mode says.
    if (same_group && !(mask & MAY_EXEC))
        return 0;
    return generic_permission(idmap, ino, mask);
}

// ---- Out-of-memory adjustments ----------------------------------------------------------

// The text the user wrote, at most PROC_NUMBUF - 1 bytes, NUL-terminated
// and stripped of surrounding white space, parsed as an int of any base.
int read_small_int(const char __user* buf, size_t count, int* value)
{
    // Bytes past the twelfth are ignored, though the callers report the whole count as written.
    char buffer[PROC_NUMBUF] = {};
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8.
    return kstrtoint(strim(buffer), 0, value);
}

// Tests for a child that still borrows its parent's address space. The mm comparison is needed
// because a parent can also wait on a child that has its own copy.
bool task_in_vfork(task_struct* p) { return p->vfork_done && p->real_parent && p->real_parent->mm == p->mm; }

int __set_oom_adj(file* f, int oom_adj, bool legacy)
{
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ESRCH;
    int err = 0;
    mm_struct* mm = nullptr;
    mutex_lock(&oom_adj_mutex);
    // The two files have different limits for callers without CAP_SYS_RESOURCE. The legacy one
    // refuses any value below the current one; the newer one refuses only values below the stored
    // floor. With a current value of 500 and a floor of 0, a write of 200 to oom_score_adj passes,
    // while a scaled 176 from oom_adj is refused.
    if (legacy) {
        if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
            err = -EACCES;
            goto err_unlock;
        }
        pr_warn_once("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
                     current->comm, current->pid, task->pid, task->pid);
    } else if (short(oom_adj) < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
        err = -EACCES;
        goto err_unlock;
    }
    // Processes sharing one address space are chosen together, so they get
    // the same adjustment.
    if (!task_in_vfork(task)) {
        if (task_struct* p = find_lock_task_mm(task)) {
            if (test_bit(MMF_MULTIPROCESS, &p->mm->mm_flags)) {
                mm = p->mm;
                mmgrab(mm);
            }
        }
    }
    task->signal->oom_score_adj = short(oom_adj);
    // A privileged write through the newer file also moves the floor. The process may later raise
    // its value and come back to this one without privilege, but not go below it.
    if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
        task->signal->oom_score_adj_min = short(oom_adj);
    if (mm) {
        {
            rcu_read_guard rcu;
            for (task_struct& p : list_entries<&task_struct::tasks>(&init_task.tasks)) {
                // The target's own process was updated above, and kernel threads are left out.
                if (p.signal == task->signal || (p.flags & PF_KTHREAD))
                    continue;
                // Process 1 keeps its own value even if it shares the address space, and so does a
                // vfork child.
                if (p.tgid == 1 || task_in_vfork(&p) || !process_shares_mm(&p, mm))
                    continue;
                p.signal->oom_score_adj = short(oom_adj);
                if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
                    p.signal->oom_score_adj_min = short(oom_adj);
            }
        }
        mmdrop(mm);
    }
// The success path falls through here too, so the lock and the task reference are released in one
// place.
err_unlock:
    mutex_unlock(&oom_adj_mutex);
    put_task_struct(task);
    return err;
}

ssize_t oom_adj_read(file* f, char __user* buf, size_t count, loff_t* ppos)
{
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ESRCH;
    int adj = task->signal->oom_score_adj;
    // Integer division makes the round trip lossy. If OOM_SCORE_ADJ_MAX is 1000, a written 8 is
    // stored as 8 * 1000 / 17 = 470 and reads back as 470 * 17 / 1000 = 7.
    int oom_adj = adj == OOM_SCORE_ADJ_MAX ? OOM_ADJUST_MAX : adj * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
    put_task_struct(task);
    // Values just under the top can scale past the legacy range: with a maximum of 1000, 950 gives
    // 16 and is shown as 15.
    if (oom_adj > OOM_ADJUST_MAX)
        oom_adj = OOM_ADJUST_MAX;
    char buffer[PROC_NUMBUF];
    int len = snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, size_t(len));
}

ssize_t oom_adj_write(file* f, const char __user* buf, size_t count, loff_t*)
{
    int oom_adj;
    int err = read_small_int(buf, count, &oom_adj);
    if (err)
        return err;
    // OOM_DISABLE is accepted outside the normal range; scaling it gives exactly
    // -OOM_SCORE_ADJ_MAX.
    if ((oom_adj < OOM_ADJUST_MIN || oom_adj > OOM_ADJUST_MAX) && oom_adj != OOM_DISABLE)
        return -EINVAL;
    // The legacy scale is in seventeenths; its top stands for the new top.
    if (oom_adj == OOM_ADJUST_MAX)
        oom_adj = OOM_SCORE_ADJ_MAX;
    else
        oom_adj = oom_adj * OOM_SCORE_ADJ_MAX / -OOM_DISABLE;
    err = __set_oom_adj(f, oom_adj, true);
    return err ? err : ssize_t(count);
}

ssize_t oom_score_adj_read(file* f, char __user* buf, size_t count, loff_t* ppos)
{
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ESRCH;
    short adj = task->signal->oom_score_adj;
    put_task_struct(task);
    char buffer[PROC_NUMBUF];
    int len = snprintf(buffer, sizeof(buffer), "%hd\n", adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, size_t(len));
}

ssize_t oom_score_adj_write(file* f, const char __user* buf, size_t count, loff_t*)
{
    int adj;
    int err = read_small_int(buf, count, &adj);
    if (err)
        return err;
    // The range is checked on the int because __set_oom_adj narrows to short; unchecked, 65536
    // would turn into 0.
    if (adj < OOM_SCORE_ADJ_MIN || adj > OOM_SCORE_ADJ_MAX)
        return -EINVAL;
    err = __set_oom_adj(f, adj, false);
    return err ? err : ssize_t(count);
}

// ---- coredump_filter ---------------------------------------------------------------------

ssize_t proc_coredump_filter_read(file* f, char __user* buf, size_t count, loff_t* ppos)
{
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ESRCH;
    ssize_t ret = 0;
    // A task without an address space reads as empty, while the write handler answers -ESRCH for
    // it.
    if (mm_struct* mm = get_task_mm(task)) {
        unsigned long filter = (mm->mm_flags & MMF_DUMP_FILTER) >> MMF_DUMP_FILTER_SHIFT;
        mmput(mm);
        char buffer[PROC_NUMBUF];
        int len = snprintf(buffer, sizeof(buffer), "%08lx\n", filter);
        ret = simple_read_from_buffer(buf, count, ppos, buffer, size_t(len));
    }
    put_task_struct(task);
    return ret;
}

ssize_t proc_coredump_filter_write(file* f, const char __user* buf, size_t count, loff_t*)
{
    unsigned int val;
    int ret = kstrtouint_from_user(buf, count, 0, &val);
    if (ret < 0)
        return ret;
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ESRCH;
    mm_struct* mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return -ESRCH;
    // Bits are changed one by one so that the other flags in mm_flags are left alone. A value of
    // 0x33 sets flag bits 2, 3, 6 and 7 and clears the rest of the filter; bits of val from 9
    // upwards are ignored without an error.
    for (unsigned i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
        if (val & (1u << i))
            set_bit(int(i + MMF_DUMP_FILTER_SHIFT), &mm->mm_flags);
        else
            clear_bit(int(i + MMF_DUMP_FILTER_SHIFT), &mm->mm_flags);
    }
    mmput(mm);
    return ssize_t(count);
}

// ---- timerslack_ns --------------------------------------------------------------------------

user_namespace* task_user_ns(task_struct* p)
{
    rcu_read_guard rcu;
    user_namespace* ns = rcu_dereference(p->objective_cred)->user_ns;
    return ns;
}

int timerslack_ns_show(seq_file* m, void*)
{
    auto* ino = static_cast<inode*>(m->private_);
    task_struct* p = get_proc_task(ino);
    if (!p)
        return -ESRCH;
    int err = 0;
    // A task may read its own slack freely; for another task the caller needs CAP_SYS_NICE in that
    // task's user namespace. The check runs at read time, so the open itself succeeds without it.
    if (p != current && !ns_capable(task_user_ns(p), CAP_SYS_NICE))
        err = -EPERM;
    else
        seq_printf(m, "%llu\n", static_cast<unsigned long long>(p->timer_slack_ns));
    put_task_struct(p);
    return err;
}

int timerslack_ns_open(inode* ino, file* f) { return single_open(f, timerslack_ns_show, ino); }

ssize_t timerslack_ns_write(file* f, const char __user* buf, size_t count, loff_t*)
{
    unsigned long long slack_ns;
    // Base 10 is fixed here, so a "0x" prefix is refused, unlike in the out-of-memory and coredump
    // files.
    int err = kstrtoull_from_user(buf, count, 10, &slack_ns);
    if (err < 0)
        return err;
    task_struct* p = get_proc_task(file_inode(f));
    if (!p)
        return -ESRCH;
    // For another task both the capability and cap_task_setscheduler must agree; for the caller
    // itself err is still 0 from the parse.
    if (p != current) {
        if (!ns_capable(task_user_ns(p), CAP_SYS_NICE))
            err = -EPERM;
        else
            err = cap_task_setscheduler(p);
    }
    // Writing 0 does not switch slack off but restores the task's default. For a real-time or
    // deadline task the written number is dropped, yet the write reports success.
    if (!err) {
        // Real-time and deadline tasks never get slack.
        if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
            p->timer_slack_ns = 0;
        else if (slack_ns == 0)
            p->timer_slack_ns = p->default_timer_slack_ns;
        else
            p->timer_slack_ns = slack_ns;
    }
    put_task_struct(p);
    return err ? err : ssize_t(count);
}

// ---- User-namespace files ----------------------------------------------------------------

int proc_id_map_open(inode* ino, file* f, const seq_operations* seq_ops)
{
    task_struct* task = get_proc_task(ino);
    if (!task)
        return -EINVAL;
    user_namespace* ns = get_user_ns(task_user_ns(task));
    put_task_struct(task);
    auto* priv = static_cast<map_seq_private*>(__seq_open_private(f, seq_ops, int(sizeof(map_seq_private))));
    if (!priv) {
        // A failed open gets no release call, so the namespace reference must be given back here.
        put_user_ns(ns);
        return -ENOMEM;
    }
    priv->ns = ns;
    // Taken from the credentials the file was opened with, so the view does not change if the
    // descriptor is passed to another process.
    priv->reader_ns = f->f_cred->user_ns;
    return 0;
}

int proc_id_map_release(inode* ino, file* f)
{
    auto* priv = static_cast<map_seq_private*>(static_cast<seq_file*>(f->private_data)->private_);
    // The namespace must be put first, because seq_release_private frees the priv that points to
    // it.
    put_user_ns(priv->ns);
    return seq_release_private(ino, f);
}

int proc_uid_map_open(inode* ino, file* f) { return proc_id_map_open(ino, f, &proc_uid_seq_operations); }
int proc_gid_map_open(inode* ino, file* f) { return proc_id_map_open(ino, f, &proc_gid_seq_operations); }
int proc_projid_map_open(inode* ino, file* f) { return proc_id_map_open(ino, f, &proc_projid_seq_operations); }

// Valid only for files opened by proc_id_map_open. The setgroups file stores the namespace itself
// in private_, so it cannot use this helper.
user_namespace* map_file_ns(file* f)
{
    return static_cast<map_seq_private*>(static_cast<seq_file*>(f->private_data)->private_)->ns;
}

ssize_t uid_map_write(file* f, const char __user* buf, size_t size, loff_t* ppos)
{
    // The opener's credentials are passed along, so the mapping code can judge who opened the file
    // as well as who is writing.
    return proc_uid_map_write(map_file_ns(f), f->f_cred, buf, size, ppos);
}
ssize_t gid_map_write(file* f, const char __user* buf, size_t size, loff_t* ppos)
{
    return proc_gid_map_write(map_file_ns(f), f->f_cred, buf, size, ppos);
}
ssize_t projid_map_write(file* f, const char __user* buf, size_t size, loff_t* ppos)
{
    return proc_projid_map_write(map_file_ns(f), f->f_cred, buf, size, ppos);
}

int proc_setgroups_show_seq(seq_file* m, void*) { return proc_setgroups_show(m, static_cast<user_namespace*>(m->private_)); }

int proc_setgroups_open(inode* ino, file* f)
{
    task_struct* task = get_proc_task(ino);
    if (!task)
        return -ESRCH;
    user_namespace* ns = get_user_ns(task_user_ns(task));
    put_task_struct(task);
    int ret = 0;
    // Opening for write needs CAP_SYS_ADMIN in the target's namespace; a read-only open skips the
    // check.
    if ((f->f_mode & FMODE_WRITE) && !ns_capable(ns, CAP_SYS_ADMIN))
        ret = -EACCES;
    else
        ret = single_open(f, proc_setgroups_show_seq, ns);
    // Covers both the refused capability and a failed single_open, since proc_setgroups_release
    // runs only after a successful open.
    if (ret)
        put_user_ns(ns);
    return ret;
}

int proc_setgroups_release(inode* ino, file* f)
{
    // The pointer is fetched before single_release, which frees the seq_file holding it.
    auto* ns = static_cast<user_namespace*>(static_cast<seq_file*>(f->private_data)->private_);
    int ret = single_release(ino, f);
    put_user_ns(ns);
    return ret;
}

ssize_t setgroups_write(file* f, const char __user* buf, size_t count, loff_t* ppos)
{
    auto* ns = static_cast<user_namespace*>(static_cast<seq_file*>(f->private_data)->private_);
    return proc_setgroups_write(ns, buf, count, ppos);
}

}  // namespace

const file_operations proc_pid_set_comm_operations = {
    .open = comm_open,
    .release = single_release,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = comm_write,
};

const inode_operations proc_tid_comm_inode_operations = {
    .permission = proc_tid_comm_permission,
    .setattr = proc_nochmod_setattr,
};

// Nothing is kept between calls, so there is no open or release step; each read formats the value
// again and serves the part at *ppos.
const file_operations proc_oom_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

const file_operations proc_oom_score_adj_operations = {
    .llseek = default_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};

const file_operations proc_coredump_filter_operations = {
    .llseek = generic_file_llseek,
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};

const file_operations proc_pid_set_timerslack_ns_operations = {
    .open = timerslack_ns_open,
    .release = single_release,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = timerslack_ns_write,
};

// The three map files differ only in their seq_operations and write function. Each must keep
// proc_id_map_release, which returns the namespace reference taken at open.
const file_operations proc_uid_map_operations = {
    .open = proc_uid_map_open,
    .release = proc_id_map_release,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = uid_map_write,
};

const file_operations proc_gid_map_operations = {
    .open = proc_gid_map_open,
    .release = proc_id_map_release,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = gid_map_write,
};

const file_operations proc_projid_map_operations = {
    .open = proc_projid_map_open,
    .release = proc_id_map_release,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = projid_map_write,
};

// A plain single_release here would leak the namespace reference that proc_setgroups_open takes.
const file_operations proc_setgroups_operations = {
    .open = proc_setgroups_open,
    .release = proc_setgroups_release,
    .llseek = seq_lseek,
    .read = seq_read,
    .write = setgroups_write,
};

}  // namespace orvek
