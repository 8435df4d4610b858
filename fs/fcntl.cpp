// fcntl and fcntl64: descriptor and file-status flags, the signal owner of a
// file, and the hand-over of the lock, lease, notification, pipe-size and
// seal commands to their owners; and the asynchronous-notification lists
// whose files receive SIGIO (or their owner's chosen signal) when I/O
// becomes possible.
#include <orvek/arch/ptrace.h>
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/dnotify.h>
#include <orvek/errno.h>
#include <orvek/fasync.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/memfd.h>
#include <orvek/mount.h>
#include <orvek/mutex.h>
#include <orvek/pid.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>

#include "internal.h"

namespace orvek {

namespace {

constinit kmem_cache* fasync_cache = nullptr;
DEFINE_MUTEX(fasync_cache_lock);

// The poll bits reported in si_band for each reason, POLL_IN first.
constexpr s32 band_table[] = {
    0x41,   // POLL_IN: POLLIN | POLLRDNORM
    0x304,  // POLL_OUT: POLLOUT | POLLWRNORM | POLLWRBAND
    0x441,  // POLL_MSG: POLLIN | POLLRDNORM | POLLMSG
    0x8,    // POLL_ERR: POLLERR
    0x82,   // POLL_PRI: POLLPRI | POLLRDBAND
    0x18,   // POLL_HUP: POLLHUP | POLLERR
};
constexpr s32 BAND_MASK = 0x27ff;

// ---- Flags ----

// F_SETFL: only the bits of SETFL_MASK change; FASYNC goes through the
// file's fasync operation, which sets or clears it.
int setfl(int fd, file* filp, unsigned long arg)
{
    inode* ino = file_inode(filp);
    const unsigned flags = unsigned(arg);
    // An append-only file stays in append mode.
    if (((flags ^ filp->f_flags) & O_APPEND) && IS_APPEND(ino))
        return -EPERM;
    // Not updating the access time hides reads from the file's owner.
    if ((flags & O_NOATIME) && !(filp->f_flags & O_NOATIME))
        if (!inode_owner_or_capable(mnt_idmap_of(filp->f_path.mnt), ino))
            return -EPERM;
    // On a FIFO, O_DIRECT is packet mode, which every pipe has.
    if (!S_ISFIFO(ino->i_mode) && (flags & O_DIRECT) && !(filp->f_mode & FMODE_CAN_ODIRECT))
        return -EINVAL;
    const file_operations* fop = filp->f_op;
    if (fop && fop->check_flags) {
        int error = fop->check_flags(int(flags));
        if (error)
            return error;
    }
    if (((flags ^ filp->f_flags) & FASYNC) && fop && fop->fasync) {
        int error = fop->fasync(fd, filp, (flags & FASYNC) != 0);
        if (error < 0)
            return error;
    }
    filp->f_flags = (flags & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
    filp->f_iocb_flags = iocb_flags(filp);
    return 0;
}

// ---- Owner ----

int f_setown_ex(file* filp, unsigned long arg)
{
    f_owner_ex owner;
    if (copy_from_user(&owner, reinterpret_cast<const void __user*>(arg), sizeof(owner)))
        return -EFAULT;
    pid_type type;
    switch (owner.type) {
    case F_OWNER_TID:
        type = PIDTYPE_PID;
        break;
    case F_OWNER_PID:
        type = PIDTYPE_TGID;
        break;
    case F_OWNER_PGRP:
        type = PIDTYPE_PGID;
        break;
    default:
        return -EINVAL;
    }
    rcu_read_guard rcu;
    struct pid* p = find_vpid(owner.pid);
    if (owner.pid && !p)
        return -ESRCH;
    __f_setown(filp, p, type, 1);
    return 0;
}

int f_getown_ex(file* filp, unsigned long arg)
{
    f_owner_ex owner = {};
    int ret = 0;
    {
        irq_save_guard irq;
        rcu_read_guard rcu;
        struct pid* p = filp->f_owner.pid;
        const pid_type type = filp->f_owner.pid_type;
        if (p && pid_task(p, type))
            owner.pid = pid_vnr(p);
        switch (type) {
        case PIDTYPE_PID:
            owner.type = F_OWNER_TID;
            break;
        case PIDTYPE_TGID:
            owner.type = F_OWNER_PID;
            break;
        case PIDTYPE_PGID:
            owner.type = F_OWNER_PGRP;
            break;
        default:
            // A session owner has no F_OWNER_ kind to report.
            WARN_ON_ONCE(1);
            ret = -EINVAL;
            break;
        }
    }
    if (!ret && copy_to_user(reinterpret_cast<void __user*>(arg), &owner, sizeof(owner)))
        ret = -EFAULT;
    return ret;
}

// ---- Lock, hint and the commands of other owners ----

template <typename Record>
int copy_record_in(Record* r, unsigned long arg)
{
    return copy_from_user(r, reinterpret_cast<const void __user*>(arg), sizeof(*r)) ? -EFAULT : 0;
}

template <typename Record>
int copy_record_out(unsigned long arg, const Record* r)
{
    return copy_to_user(reinterpret_cast<void __user*>(arg), r, sizeof(*r)) ? -EFAULT : 0;
}

long rw_hint_fcntl(file* filp, unsigned cmd, unsigned long arg)
{
    inode* ino = file_inode(filp);
    if (cmd == F_GET_RW_HINT) {
        const u64 hint = ino->i_write_hint;
        return copy_record_out(arg, &hint);
    }
    u64 hint;
    if (copy_record_in(&hint, arg))
        return -EFAULT;
    if (hint > RWH_WRITE_LIFE_EXTREME)
        return -EINVAL;
    inode_lock(ino);
    ino->i_write_hint = u8(hint);
    inode_unlock(ino);
    return 0;
}

long do_fcntl(int fd, unsigned cmd, unsigned long arg, file* filp)
{
    const int argi = int(arg);
    long err = -EINVAL;
    switch (cmd) {
    case F_DUPFD:
        return f_dupfd(unsigned(argi), filp, 0);
    case F_DUPFD_CLOEXEC:
        return f_dupfd(unsigned(argi), filp, O_CLOEXEC);
    case F_GETFD:
        return get_close_on_exec(unsigned(fd)) ? FD_CLOEXEC : 0;
    case F_SETFD:
        set_close_on_exec(unsigned(fd), argi & int(FD_CLOEXEC));
        return 0;
    case F_GETFL:
        return long(filp->f_flags);
    case F_SETFL:
        return setfl(fd, filp, arg);
    case F_GETLK: {
        flock fl;
        if (copy_record_in(&fl, arg))
            return -EFAULT;
        err = fcntl_getlk(filp, cmd, &fl);
        if (!err)
            err = copy_record_out(arg, &fl);
        return err;
    }
    case F_SETLK:
    case F_SETLKW: {
        flock fl;
        if (copy_record_in(&fl, arg))
            return -EFAULT;
        return fcntl_setlk(unsigned(fd), filp, cmd, &fl);
    }
    case F_GETOWN:
        err = f_getown(filp);
        force_successful_syscall_return();
        return err;
    case F_SETOWN:
        return f_setown(filp, argi, 1);
    case F_GETOWN_EX:
        return f_getown_ex(filp, arg);
    case F_SETOWN_EX:
        return f_setown_ex(filp, arg);
    case F_GETSIG:
        return filp->f_owner.signum;
    case F_SETSIG:
        // Any of the 64 signals, or 0 for plain SIGIO.
        if (!valid_signal(arg))
            return -EINVAL;
        filp->f_owner.signum = argi;
        return 0;
    case F_GETLEASE:
        return fcntl_getlease(filp);
    case F_SETLEASE:
        return fcntl_setlease(unsigned(fd), filp, argi);
    case F_NOTIFY:
        return fcntl_dirnotify(fd, filp, unsigned(arg));
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
        return pipe_fcntl(filp, cmd, unsigned(arg));
    case F_ADD_SEALS:
    case F_GET_SEALS:
        return memfd_fcntl(filp, cmd, unsigned(arg));
    case F_GET_RW_HINT:
    case F_SET_RW_HINT:
        return rw_hint_fcntl(filp, cmd, arg);
    default:
        return -EINVAL;
    }
}

// The commands a path-only descriptor allows: those about the descriptor
// and its flags.
bool check_fcntl_cmd(unsigned cmd)
{
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_GETFD:
    case F_SETFD:
    case F_GETFL:
        return true;
    }
    return false;
}

long fcntl_common(unsigned fd, unsigned cmd, unsigned long arg, bool wide_locks)
{
    struct fd f = fdget_raw(fd);
    if (fd_empty(f))
        return -EBADF;
    file* filp = fd_file(f);
    long err = -EBADF;
    if ((filp->f_mode & FMODE_PATH) && !check_fcntl_cmd(cmd))
        goto out;
    if (wide_locks) {
        switch (cmd) {
        case F_GETLK64:
        case F_OFD_GETLK: {
            flock64 fl;
            err = copy_record_in(&fl, arg);
            if (err)
                goto out;
            err = fcntl_getlk64(filp, cmd, &fl);
            if (!err)
                err = copy_record_out(arg, &fl);
            goto out;
        }
        case F_SETLK64:
        case F_SETLKW64:
        case F_OFD_SETLK:
        case F_OFD_SETLKW: {
            flock64 fl;
            err = copy_record_in(&fl, arg);
            if (!err)
                err = fcntl_setlk64(fd, filp, cmd, &fl);
            goto out;
        }
        }
    }
    err = do_fcntl(int(fd), cmd, arg, filp);
out:
    fdput(f);
    return err;
}

// ---- Sending ----

// Whether the owner may signal the task: a privileged owner, or one whose
// real or effective uid is the task's real or saved uid.
bool sigio_perm(task_struct* p, const fown_struct* fown)
{
    rcu_read_guard rcu;
    const cred* c = rcu_dereference(p->objective_cred);
    return fown->euid == GLOBAL_ROOT_UID || fown->euid == c->suid || fown->euid == c->uid ||
           fown->uid == c->suid || fown->uid == c->uid;
}

// The legacy signals with si_codes of their own, where a poll reason would
// be read as one of those.
bool sig_specific_sicodes(int sig)
{
    switch (sig) {
    case SIGILL:
    case SIGTRAP:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGCHLD:
    case SIGSYS:
        return true;
    }
    return false;
}

void send_sigio_to_task(task_struct* p, const fown_struct* fown, int fd, int reason, pid_type type)
{
    const int signum = READ_ONCE(fown->signum);
    if (!sigio_perm(p, fown))
        return;
    if (signum) {
        // A reason outside the table would send uninitialised band bits.
        BUG_ON(reason < POLL_IN || reason > POLL_HUP);
        kernel_siginfo si;
        clear_siginfo(&si);
        si.si_signo = signum;
        si.si_errno = 0;
        si.si_code = reason;
        if (signum != SIGIO && sig_specific_sicodes(signum))
            si.si_code = SI_SIGIO;
        si.f.poll.band = band_table[reason - POLL_IN] & BAND_MASK;
        si.f.poll.fd = fd;
        if (!do_send_sig_info(signum, &si, p, type))
            return;
        // The queue is full: the plain signal still tells the owner.
    }
    do_send_sig_info(SIGIO, SIGINFO_KERNEL, p, type);
}

void send_sigurg_to_task(task_struct* p, const fown_struct* fown, pid_type type)
{
    if (sigio_perm(p, fown))
        do_send_sig_info(SIGURG, SIGINFO_KERNEL, p, type);
}

// Runs fn on the owner's single task (a thread or a process) or on every
// task of its group, in the order of the pid's task list.
template <typename Fn>
void for_each_owner_task(struct pid* p, pid_type type, Fn fn)
{
    rcu_read_guard rcu;
    if (type <= PIDTYPE_TGID) {
        task_struct* t = pid_task(p, PIDTYPE_PID);
        if (t)
            fn(t);
        return;
    }
    for (hlist_node* n = rcu_dereference(p->tasks[type].first); n; n = rcu_dereference(n->next))
        fn(task_of_pid_link(n, type));
}

void fasync_free_rcu(rcu_callback* head) { kmem_cache_free(fasync_cache, container_of(head, fasync_struct, fa_rcu)); }

}  // namespace

// ---- Owner ----

void __f_setown(file* filp, struct pid* p, pid_type type, int force)
{
    irq_save_guard irq;
    fown_struct* fown = &filp->f_owner;
    if (!force && fown->pid)
        return;
    put_pid(fown->pid);
    fown->pid = get_pid(p);
    fown->pid_type = type;
    if (p) {
        const cred* c = current_cred();
        fown->uid = c->uid;
        fown->euid = c->euid;
    }
}

int f_setown(file* filp, int who, int force)
{
    // The process group -INT_MIN has no number.
    if (who == INT_MIN)
        return -EINVAL;
    pid_type type = PIDTYPE_TGID;
    if (who < 0) {
        type = PIDTYPE_PGID;
        who = -who;
    }
    rcu_read_guard rcu;
    struct pid* p = nullptr;
    if (who) {
        p = find_vpid(who);
        if (!p)
            return -ESRCH;
    }
    __f_setown(filp, p, type, force);
    return 0;
}

void f_delown(file* filp) { __f_setown(filp, nullptr, PIDTYPE_TGID, 1); }

int f_getown(file* filp)
{
    irq_save_guard irq;
    rcu_read_guard rcu;
    struct pid* p = filp->f_owner.pid;
    if (!p || !pid_task(p, filp->f_owner.pid_type))
        return 0;
    const int nr = pid_vnr(p);
    return filp->f_owner.pid_type == PIDTYPE_PGID ? -nr : nr;
}

// ---- Notification lists ----

// The cache is made when the first file joins a list rather than during
// start-up: no boot-time work waits for it, and start-up's timing stays
// what it was without it.
int fcntl_init()
{
    mutex_guard g(&fasync_cache_lock);
    if (!fasync_cache)
        fasync_cache =
            kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    return 0;
}

fasync_struct* fasync_alloc()
{
    if (unlikely(!READ_ONCE(fasync_cache)))
        fcntl_init();
    return static_cast<fasync_struct*>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
}

void fasync_free(fasync_struct* entry) { kmem_cache_free(fasync_cache, entry); }

int fasync_remove_entry(file* filp, fasync_struct** fapp)
{
    for (fasync_struct** fp = fapp; *fp; fp = &(*fp)->fa_next) {
        fasync_struct* fa = *fp;
        if (fa->fa_file != filp)
            continue;
        {
            // A signaller in an interrupt sees the entry without its file.
            irq_save_guard irq;
            fa->fa_file = nullptr;
        }
        *fp = fa->fa_next;
        call_rcu(&fa->fa_rcu, fasync_free_rcu);
        filp->f_flags &= ~FASYNC;
        return 1;
    }
    return 0;
}

fasync_struct* fasync_insert_entry(int fd, file* filp, fasync_struct** fapp, fasync_struct* new_entry)
{
    for (fasync_struct* fa = *fapp; fa; fa = fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        irq_save_guard irq;
        fa->fa_fd = fd;
        return fa;
    }
    new_entry->magic = FASYNC_MAGIC;
    new_entry->fa_file = filp;
    new_entry->fa_fd = fd;
    new_entry->fa_next = *fapp;
    rcu_assign_pointer(*fapp, new_entry);
    filp->f_flags |= FASYNC;
    return nullptr;
}

int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp)
{
    if (!on)
        return fasync_remove_entry(filp, fapp);
    fasync_struct* new_entry = fasync_alloc();
    if (!new_entry)
        return -ENOMEM;
    if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
        fasync_free(new_entry);
        return 0;
    }
    return 1;
}

void kill_fasync_list(fasync_struct** fp, int sig, int band)
{
    rcu_read_guard rcu;
    for (fasync_struct* fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
        if (fa->magic != FASYNC_MAGIC) {
            pr_err("kill_fasync: bad magic number in fasync_struct!\n");
            return;
        }
        irq_save_guard irq;
        file* f = fa->fa_file;
        if (!f)
            continue;
        fown_struct* fown = &f->f_owner;
        // Urgent data is only signalled to owners that asked for a signal of
        // their own: SIGURG has its own path (send_sigurg).
        if (!(sig == SIGURG && fown->signum == 0))
            send_sigio(fown, fa->fa_fd, band);
    }
}

void send_sigio(fown_struct* fown, int fd, int band)
{
    irq_save_guard irq;
    struct pid* p = fown->pid;
    if (!p)
        return;
    const pid_type type = fown->pid_type;
    for_each_owner_task(p, type, [&](task_struct* t) { send_sigio_to_task(t, fown, fd, band, type); });
}

int send_sigurg(fown_struct* fown)
{
    irq_save_guard irq;
    struct pid* p = fown->pid;
    if (!p)
        return 0;
    const pid_type type = fown->pid_type;
    for_each_owner_task(p, type, [&](task_struct* t) { send_sigurg_to_task(t, fown, type); });
    return 1;
}

// ---- The system calls ----

long sys_fcntl(pt_regs* regs)
{
    return fcntl_common(unsigned(syscall_arg(regs, 0)), unsigned(syscall_arg(regs, 1)), syscall_arg(regs, 2), false);
}

long sys_fcntl64(pt_regs* regs)
{
    return fcntl_common(unsigned(syscall_arg(regs, 0)), unsigned(syscall_arg(regs, 1)), syscall_arg(regs, 2), true);
}

}  // namespace orvek
