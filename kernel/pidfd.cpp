// pidfds: descriptors that stand for a process, for polling its exit and
// for taking a copy of one of its descriptors.
#include <orvek/anon_inodes.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/pid.h>
#include <orvek/proc_fs.h>
#include <orvek/ptrace.h>
#include <orvek/rwsem.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>
#include <orvek/syscalls.h>

namespace orvek {

namespace {

// Wraps a process record in an anonymous file, with private_data owning one reference from
// __pidfd_prepare until release. Polling waits on the record's own queue and reports readable once
// the thread group has exited. Other calls turn a descriptor back into a record with pidfd_pid,
// which knows a pidfd by its operations table, and take their own references before letting the
// file go. Opening follows the order reserve, create, install, so a descriptor becomes visible
// only when nothing can fail any more.
__poll_t pidfd_poll(file* f, poll_table* pts)
{
    auto* p = static_cast<pid*>(f->private_data);
    poll_wait(f, &p->wait_pidfd, pts);
    return thread_group_exited(p) ? EPOLLIN | EPOLLRDNORM : 0;
}

int pidfd_release(inode*, file* f)
{
    auto* p = static_cast<pid*>(f->private_data);
    f->private_data = nullptr;
    put_pid(p);
    return 0;
}

// The numbers of the pid from the namespace of the /proc instance the
// fdinfo file was opened through, inwards; -1 once the process is gone.
void pidfd_show_fdinfo(seq_file* m, file* f)
{
    auto* p = static_cast<pid*>(f->private_data);
    int nr = -1;
    pid_namespace* ns = nullptr;
    // Without a task ns stays null and nr stays -1, so the loop over inner levels below is not
    // entered.
    if (pid_has_task(p, PIDTYPE_PID)) {
        ns = proc_pid_ns(file_inode(m->file)->i_sb);
        nr = pid_nr_ns(p, ns);
    }
    seq_printf(m, "Pid:\t%d\n", nr);
    seq_printf(m, "NSpid:\t%d", nr);
    // For numbers 500, 20, 1 seen from level 0, the line reads 500, 20, 1; seen from level 1 it
    // reads 20, 1. A record with no number in ns prints 0 alone.
    if (nr > 0) {
        for (unsigned i = ns->level + 1; i <= p->level; i++)
            seq_printf(m, "\t%d", p->numbers[i].nr);
    }
    seq_putc(m, '\n');
}

// A new reference on the target's file fd, for a caller allowed to attach to
// the target.
file* __pidfd_fget(task_struct* task, int fd)
{
    // Held across the access check and the fetch, so an exec cannot change the target's
    // credentials between them. The wait can be ended by a fatal signal.
    int ret = down_read_killable(&task->signal->exec_update_lock);
    if (ret)
        return ERR_PTR<file>(ret);
    file* f;
    if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS))
        f = ERR_PTR<file>(-EPERM);
    else if (task->flags & PF_EXITING)
        f = ERR_PTR<file>(-ESRCH);
    else if (fd < 0 || !(f = fget_task(task, unsigned(fd))))
        f = ERR_PTR<file>(-EBADF);
    up_read(&task->signal->exec_update_lock);
    return f;
}

}  // namespace

// The address of this table also serves as the mark by which pidfd_pid tells a pidfd from other
// files.
const file_operations pidfd_fops = {
    .poll = pidfd_poll,
    .release = pidfd_release,
    .show_fdinfo = pidfd_show_fdinfo,
};

// Returns a reserved descriptor and its file, not yet joined: the caller must install the file or
// give back both.
int __pidfd_prepare(pid* p, unsigned flags, file** ret)
{
    if (flags & ~(O_NONBLOCK | O_RDWR | O_CLOEXEC))
        return -EINVAL;
    int fd = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return fd;
    file* f = anon_inode_getfile("[pidfd]", &pidfd_fops, p, flags | O_RDWR | O_CLOEXEC);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    // Taken once the file exists, so the failure path above has no reference to drop.
    // pidfd_release returns it.
    get_pid(p);
    *ret = f;
    return fd;
}

// Refuses a record that leads no thread group, such as that of a secondary thread or of a process
// already reaped.
int pidfd_prepare(pid* p, unsigned flags, file** ret)
{
    if (!p || !pid_has_task(p, PIDTYPE_TGID))
        return -EINVAL;
    return __pidfd_prepare(p, flags, ret);
}

// The record is borrowed from the file and stays valid only as long as the file is held.
pid* pidfd_pid(const file* f)
{
    if (f->f_op == &pidfd_fops)
        return static_cast<pid*>(f->private_data);
    return ERR_PTR<pid>(-EBADF);
}

pid* pidfd_get_pid(unsigned fd, unsigned* flags)
{
    file* f = fget(fd);
    if (!f)
        return ERR_PTR<pid>(-EBADF);
    pid* p = pidfd_pid(f);
    if (!IS_ERR(p)) {
        // Must precede fput, which may close the file and drop the reference the record was living
        // on.
        get_pid(p);
        *flags = f->f_flags;
    }
    fput(f);
    return p;
}

// Returns a counted task that the caller must put, or -ESRCH if the process is gone while its
// pidfd remains.
task_struct* pidfd_get_task(int fd, unsigned* flags)
{
    if (fd < 0)
        return ERR_PTR<task_struct>(-EBADF);
    pid* p = pidfd_get_pid(unsigned(fd), flags);
    if (IS_ERR(p))
        return ERR_PTR<task_struct>(PTR_ERR(p));
    task_struct* task = get_pid_task(p, PIDTYPE_TGID);
    put_pid(p);
    return task ? task : ERR_PTR<task_struct>(-ESRCH);
}

long ksys_pidfd_open(int upid, unsigned flags)
{
    if (flags & ~O_NONBLOCK)
        return -EINVAL;
    if (upid <= 0)
        return -EINVAL;
    pid* p = find_get_pid(upid);
    if (!p)
        return -ESRCH;
    file* f;
    int fd = pidfd_prepare(p, flags, &f);
    // The file has its own reference by now, and on failure nothing else needs the record, so both
    // paths drop the lookup's.
    put_pid(p);
    if (fd >= 0)
        fd_install(unsigned(fd), f);
    return fd;
}

long ksys_pidfd_getfd(int pidfd, int fd, unsigned flags)
{
    if (flags)
        return -EINVAL;
    unsigned f_flags;
    task_struct* task = pidfd_get_task(pidfd, &f_flags);
    if (IS_ERR(task))
        return PTR_ERR(task);
    file* f = __pidfd_fget(task, fd);
    // The fetched file is held in its own right, so the task is no longer needed, whether or not
    // the fetch worked.
    put_task_struct(task);
    if (IS_ERR(f))
        return PTR_ERR(f);
    int ret = receive_fd(f, nullptr, O_CLOEXEC);
    // Drops the reference from the fetch; a successful receive_fd leaves the new descriptor with
    // its own.
    fput(f);
    return ret;
}

long sys_pidfd_open(pt_regs* regs) { return ksys_pidfd_open(int(syscall_arg(regs, 0)), unsigned(syscall_arg(regs, 1))); }

long sys_pidfd_getfd(pt_regs* regs)
{
    return ksys_pidfd_getfd(int(syscall_arg(regs, 0)), int(syscall_arg(regs, 1)), unsigned(syscall_arg(regs, 2)));
}

}  // namespace orvek
