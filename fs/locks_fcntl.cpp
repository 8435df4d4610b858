// The user's ways into the lock core: the fcntl lock commands with their
// 32-bit and 64-bit records, the flock system call, and the "lock:" lines
// of fdinfo.
#include <orvek/arch/barrier.h>
#include <orvek/arch/ptrace.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/spinlock.h>

#include "locks_internal.h"

namespace orvek {

namespace {

int assign_type(file_lock* fl, int type)
{
    switch (type) {
    case F_RDLCK:
    case F_WRLCK:
    case F_UNLCK:
        fl->fl_type = u8(type);
        return 0;
    default:
        return -EINVAL;
    }
}

// The byte range of a user record as a POSIX request of the caller.
int flock64_to_posix_lock(file* filp, file_lock* fl, const flock64* l)
{
    s64 start;
    switch (l->l_whence) {
    case SEEK_SET:
        start = 0;
        break;
    case SEEK_CUR:
        start = filp->f_pos;
        break;
    case SEEK_END:
        start = file_inode(filp)->i_size;
        break;
    default:
        return -EINVAL;
    }
    if (l->l_start > LOCK_OFFSET_MAX - start)
        return -EOVERFLOW;
    start += l->l_start;
    if (start < 0)
        return -EINVAL;
    // A negative length reaches back from the start.
    if (l->l_len > 0) {
        if (l->l_len - 1 > LOCK_OFFSET_MAX - start)
            return -EOVERFLOW;
        fl->fl_end = start + (l->l_len - 1);
    } else if (l->l_len < 0) {
        if (start + l->l_len < 0)
            return -EINVAL;
        fl->fl_end = start - 1;
        start += l->l_len;
    } else {
        fl->fl_end = LOCK_OFFSET_MAX;
    }
    fl->fl_start = start;
    fl->fl_owner = current->files;
    fl->fl_pid = current->tgid;
    fl->fl_file = filp;
    fl->fl_flags = FL_POSIX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = nullptr;
    return assign_type(fl, l->l_type);
}

flock64 widen(const flock* l)
{
    flock64 w{};
    w.l_type = l->l_type;
    w.l_whence = l->l_whence;
    w.l_start = l->l_start;
    w.l_len = l->l_len;
    w.l_pid = l->l_pid;
    return w;
}

void posix_lock_to_flock64(flock64* l, const file_lock* fl)
{
    l->l_pid = locks_translate_pid(fl, task_active_pid_ns(current));
    l->l_start = fl->fl_start;
    l->l_len = fl->fl_end == LOCK_OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
    l->l_whence = SEEK_SET;
    l->l_type = fl->fl_type;
}

int posix_lock_to_flock(flock* l, const file_lock* fl)
{
    constexpr s64 max32 = 0x7FFFFFFF;
    if (fl->fl_start > max32)
        return -EOVERFLOW;
    if (fl->fl_end != LOCK_OFFSET_MAX && fl->fl_end > max32)
        return -EOVERFLOW;
    flock64 w{};
    posix_lock_to_flock64(&w, fl);
    // A lock of all of [0, 2^31 - 1] fits, but its length 2^31 does not: cut
    // to 32 bits it would read as a negative length, another range.
    if (w.l_len > max32)
        return -EOVERFLOW;
    l->l_pid = w.l_pid;
    l->l_start = s32(w.l_start);
    l->l_len = s32(w.l_len);
    l->l_whence = w.l_whence;
    l->l_type = w.l_type;
    return 0;
}

// The test shared by both records; the reply is left in *fl.
int getlk_common(file* filp, unsigned int cmd, const flock64* l, file_lock* fl)
{
    if (cmd == F_OFD_GETLK) {
        if (l->l_pid != 0)
            return -EINVAL;
    } else if (l->l_type != F_RDLCK && l->l_type != F_WRLCK) {
        return -EINVAL;
    }
    int error = flock64_to_posix_lock(filp, fl, l);
    if (error)
        return error;
    if (cmd == F_OFD_GETLK) {
        fl->fl_flags |= FL_OFDLCK;
        fl->fl_owner = filp;
    }
    return vfs_test_lock(filp, fl);
}

int check_fmode_for_setlk(const file_lock* fl)
{
    switch (fl->fl_type) {
    case F_RDLCK:
        if (!(fl->fl_file->f_mode & FMODE_READ))
            return -EBADF;
        break;
    case F_WRLCK:
        if (!(fl->fl_file->f_mode & FMODE_WRITE))
            return -EBADF;
        break;
    }
    return 0;
}

int do_lock_file_wait(file* filp, unsigned int cmd, file_lock* fl)
{
    int error;
    for (;;) {
        error = vfs_lock_file(filp, cmd, fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            break;
        error = wait_event_interruptible(fl->fl_wait, !smp_load_acquire(&fl->fl_blocker));
        if (error)
            break;
    }
    locks_delete_block(fl);
    return error;
}

// The set commands of both records.
int setlk_common(unsigned int fd, file* filp, unsigned int cmd, const flock64* l)
{
    file_lock* fl = locks_alloc_lock();
    if (!fl)
        return -ENOLCK;
    int error = flock64_to_posix_lock(filp, fl, l);
    if (error)
        goto out;
    error = check_fmode_for_setlk(fl);
    if (error)
        goto out;
    switch (cmd) {
    case F_OFD_SETLK:
        error = -EINVAL;
        if (l->l_pid != 0)
            goto out;
        cmd = F_SETLK64;
        fl->fl_flags |= FL_OFDLCK;
        fl->fl_owner = filp;
        break;
    case F_OFD_SETLKW:
        error = -EINVAL;
        if (l->l_pid != 0)
            goto out;
        cmd = F_SETLKW64;
        fl->fl_flags |= FL_OFDLCK | FL_SLEEP;
        fl->fl_owner = filp;
        break;
    case F_SETLKW:
    case F_SETLKW64:
        fl->fl_flags |= FL_SLEEP;
        break;
    }
    error = do_lock_file_wait(filp, cmd, fl);
    // A close of the descriptor may have raced with the lock: the lock must
    // not outlive the descriptor it was taken through.
    if (!error && fl->fl_type != F_UNLCK && !(fl->fl_flags & FL_OFDLCK)) {
        rcu_read_lock();
        file* now = task_lookup_fd_rcu(current, fd);
        rcu_read_unlock();
        if (now != filp) {
            locks_remove_posix(filp, current->files);
            error = -EBADF;
        }
    }
out:
    locks_free_lock(fl);
    return error;
}

int flock_translate_cmd(unsigned int cmd)
{
    switch (cmd) {
    case LOCK_SH:
        return F_RDLCK;
    case LOCK_EX:
        return F_WRLCK;
    case LOCK_UN:
        return F_UNLCK;
    }
    return -EINVAL;
}

const char* lock_type_name(int type)
{
    if (type == F_WRLCK)
        return "WRITE";
    if (type == F_RDLCK)
        return "READ";
    return "UNLCK";
}

void lock_get_status(seq_file* m, const file_lock* fl, long long id)
{
    pid_namespace* ns = proc_pid_ns(file_inode(m->file)->i_sb);
    const int fl_pid = locks_translate_pid(fl, ns);
    const inode* ino = fl->fl_file ? file_inode(fl->fl_file) : nullptr;

    seq_printf(m, "%lld: ", id);
    if (IS_POSIX(fl)) {
        if (fl->fl_flags & FL_ACCESS)
            seq_puts(m, "ACCESS");
        else if (IS_OFDLCK(fl))
            seq_puts(m, "OFDLCK");
        else
            seq_puts(m, "POSIX ");
        seq_printf(m, " %s ", ino ? "ADVISORY " : "*NOINODE*");
    } else if (IS_FLOCK(fl)) {
        seq_puts(m, "FLOCK  ADVISORY  ");
    } else if (IS_LEASE(fl)) {
        seq_puts(m, (fl->fl_flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
        if (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
            seq_puts(m, "BREAKING  ");
        else if (fl->fl_file)
            seq_puts(m, "ACTIVE    ");
        else
            seq_puts(m, "BREAKER   ");
    } else {
        seq_puts(m, "UNKNOWN UNKNOWN  ");
    }
    seq_printf(m, "%s ", lock_type_name(IS_LEASE(fl) ? target_leasetype(fl) : fl->fl_type));
    if (ino)
        seq_printf(m, "%d %02x:%02x:%lu ", fl_pid, MAJOR(ino->i_sb->s_dev), MINOR(ino->i_sb->s_dev), ino->i_ino);
    else
        seq_printf(m, "%d <none>:0 ", fl_pid);
    if (IS_POSIX(fl)) {
        if (fl->fl_end == LOCK_OFFSET_MAX)
            seq_printf(m, "%lld EOF\n", static_cast<long long>(fl->fl_start));
        else
            seq_printf(m, "%lld %lld\n", static_cast<long long>(fl->fl_start), static_cast<long long>(fl->fl_end));
    } else {
        seq_puts(m, "0 EOF\n");
    }
}

void show_fd_list(seq_file* m, list_head* head, long long* id, file* filp, files_struct* files)
{
    for (file_lock& entry : list_entries<&file_lock::fl_list>(head)) {
        const file_lock* fl = &entry;
        if (filp != fl->fl_file)
            continue;
        if (fl->fl_owner != files && fl->fl_owner != filp)
            continue;
        (*id)++;
        seq_puts(m, "lock:\t");
        lock_get_status(m, fl, *id);
    }
}

}  // namespace

int fcntl_getlk(file* filp, unsigned int cmd, flock* user)
{
    file_lock* fl = locks_alloc_lock();
    if (!fl)
        return -ENOMEM;
    const flock64 wide = widen(user);
    int error = getlk_common(filp, cmd, &wide, fl);
    if (!error) {
        user->l_type = s16(fl->fl_type);
        if (fl->fl_type != F_UNLCK)
            error = posix_lock_to_flock(user, fl);
    }
    locks_free_lock(fl);
    return error;
}

int fcntl_getlk64(file* filp, unsigned int cmd, flock64* user)
{
    file_lock* fl = locks_alloc_lock();
    if (!fl)
        return -ENOMEM;
    int error = getlk_common(filp, cmd, user, fl);
    if (!error) {
        user->l_type = s16(fl->fl_type);
        if (fl->fl_type != F_UNLCK)
            posix_lock_to_flock64(user, fl);
    }
    locks_free_lock(fl);
    return error;
}

int fcntl_setlk(unsigned int fd, file* filp, unsigned int cmd, flock* user)
{
    const flock64 wide = widen(user);
    return setlk_common(fd, filp, cmd, &wide);
}

int fcntl_setlk64(unsigned int fd, file* filp, unsigned int cmd, flock64* user)
{
    return setlk_common(fd, filp, cmd, user);
}

long sys_flock(pt_regs* regs)
{
    const unsigned int fd = unsigned(syscall_arg(regs, 0));
    const unsigned int cmd = unsigned(syscall_arg(regs, 1));
    // Mandatory locks are gone; old callers are told once and succeed.
    if (cmd & LOCK_MAND) {
        pr_warn_once("%s(%d): Attempt to set a LOCK_MAND lock via flock(2). This support has been removed and the "
                     "request ignored.\n",
                     current->comm, current->pid);
        return 0;
    }
    const int type = flock_translate_cmd(cmd & ~LOCK_NB);
    if (type < 0)
        return type;
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return -EBADF;
    file* filp = fd_file(f);
    if (type != F_UNLCK && !(filp->f_mode & (FMODE_READ | FMODE_WRITE))) {
        fdput(f);
        return -EBADF;
    }
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_file = filp;
    fl.fl_owner = filp;
    fl.fl_pid = current->tgid;
    fl.fl_flags = FL_FLOCK;
    fl.fl_type = u8(type);
    fl.fl_end = LOCK_OFFSET_MAX;
    if (!(cmd & LOCK_NB))
        fl.fl_flags |= FL_SLEEP;
    int error;
    if (filp->f_op->flock)
        error = filp->f_op->flock(filp, (cmd & LOCK_NB) ? F_SETLK : F_SETLKW, &fl);
    else
        error = locks_lock_inode_wait(file_inode(filp), &fl);
    locks_release_private(&fl);
    fdput(f);
    return error;
}

void show_fd_locks(seq_file* m, file* filp, files_struct* files)
{
    file_lock_ctx* ctx = locks_inode_context(file_inode(filp));
    if (!ctx)
        return;
    long long id = 0;
    spin_guard guard(&ctx->flc_lock);
    show_fd_list(m, &ctx->flc_flock, &id, filp, files);
    show_fd_list(m, &ctx->flc_posix, &id, filp, files);
    show_fd_list(m, &ctx->flc_lease, &id, filp, files);
}

}  // namespace orvek
