// Leases: a holder of an open regular file learns through a signal that
// another task is about to open (or truncate) it in a conflicting way, and
// has a grace period to release or downgrade before that task proceeds.
// Leases are lock records on the inode's lease list; breakers wait behind
// the first lease as its waiters.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fasync.h>
#include <orvek/fcntl.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/notifier.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/spinlock.h>
#include <orvek/sysctl.h>
#include <orvek/wait.h>

#include "internal.h"
#include "locks_internal.h"

namespace orvek {

int leases_enable = 1;
int lease_break_time = 45;

namespace {

srcu_notifier_head lease_notifier_chain;

ctl_table locks_sysctls[] = {
    {.procname = "leases-enable", .data = &leases_enable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "lease-break-time", .data = &lease_break_time, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};

int init_fs_locks_sysctls()
{
    register_sysctl_init("fs", locks_sysctls, "locks_sysctls");
    return 0;
}

bool lease_breaking(const file_lock* fl) { return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING); }

void lease_clear_pending(file_lock* fl, int arg)
{
    switch (arg) {
    case F_UNLCK:
        fl->fl_flags &= ~FL_UNLOCK_PENDING;
        [[fallthrough]];
    case F_RDLCK:
        fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
    }
}

// The holder is told through its notification list; the lease stays until
// it is released, downgraded or times out.
bool lease_break_callback(file_lock* fl)
{
    kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
    return false;
}

// Hooks the caller's prepared notification entry (holding the descriptor)
// into the lease's list, or updates this file's entry; the caller's process
// becomes the file's signal owner.
void lease_setup(file_lock* fl, void** priv)
{
    file* filp = fl->fl_file;
    auto* fa = static_cast<fasync_struct*>(*priv);
    if (!fasync_insert_entry(fa->fa_fd, filp, &fl->fl_fasync, fa))
        *priv = nullptr;
    __f_setown(filp, task_pid_type(current, PIDTYPE_TGID), PIDTYPE_TGID, 0);
}

const lock_manager_operations lease_manager_ops = {
    .lm_break = lease_break_callback,
    .lm_change = lease_modify,
    .lm_setup = lease_setup,
};

// A lease record of the file, or a breaker's when filp is null.
file_lock* lease_alloc(file* filp, int type)
{
    if (type != F_RDLCK && type != F_WRLCK)
        return static_cast<file_lock*>(ERR_PTR(-EINVAL));
    file_lock* fl = locks_alloc_lock();
    if (!fl)
        return static_cast<file_lock*>(ERR_PTR(-ENOMEM));
    fl->fl_owner = filp;
    fl->fl_pid = current->tgid;
    fl->fl_file = filp;
    fl->fl_flags = FL_LEASE;
    fl->fl_type = u8(type);
    fl->fl_start = 0;
    fl->fl_end = LOCK_OFFSET_MAX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = &lease_manager_ops;
    return fl;
}

bool past_time(unsigned long then) { return then && time_after(jiffies, then); }

// Expires the leases whose deadlines have passed; under the context lock.
void time_out_leases(inode* ino, list_head* dispose)
{
    file_lock_ctx* ctx = locks_inode_context(ino);
    for (file_lock& fl : list_entries<&file_lock::fl_list>(&ctx->flc_lease)) {
        if (past_time(fl.fl_downgrade_time))
            lease_modify(&fl, F_RDLCK, dispose);
        if (past_time(fl.fl_break_time))
            lease_modify(&fl, F_UNLCK, dispose);
    }
}

bool leases_conflict(const file_lock* lease, const file_lock* breaker)
{
    if (lease->fl_lmops && lease->fl_lmops->lm_breaker_owns_lease &&
        lease->fl_lmops->lm_breaker_owns_lease(const_cast<file_lock*>(lease)))
        return false;
    if ((breaker->fl_flags & FL_LAYOUT) != (lease->fl_flags & FL_LAYOUT))
        return false;
    if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE))
        return false;
    return locks_conflict(breaker, lease);
}

bool any_leases_conflict(inode* ino, const file_lock* breaker)
{
    file_lock_ctx* ctx = locks_inode_context(ino);
    for (file_lock& fl : list_entries<&file_lock::fl_list>(&ctx->flc_lease))
        if (leases_conflict(&fl, breaker))
            return true;
    return false;
}

// Whether an open other than filp's own stands against the lease: a read
// lease needs no writer; a write lease needs this open to be the only one.
int check_conflicting_open(file* filp, int arg, unsigned flags)
{
    if (flags & (FL_LAYOUT | FL_DELEG))
        return 0;
    inode* ino = file_inode(filp);
    if (arg == F_RDLCK)
        return atomic_read(&ino->i_writecount) > 0 ? -EAGAIN : 0;
    if (arg != F_WRLCK)
        return 0;
    int self_wcount = 0;
    int self_rcount = 0;
    if (filp->f_mode & FMODE_WRITE)
        self_wcount = 1;
    else if (filp->f_mode & FMODE_READ)
        self_rcount = 1;
    if (atomic_read(&ino->i_writecount) != self_wcount || atomic_read(&ino->i_readcount) != self_rcount)
        return -EAGAIN;
    return 0;
}

int generic_add_lease(file* filp, int arg, file_lock** flp, void** priv)
{
    file_lock* lease = *flp;
    inode* ino = file_inode(filp);
    const bool is_deleg = lease->fl_flags & FL_DELEG;
    file_lock* my_fl = nullptr;
    LIST_HEAD(dispose);

    file_lock_ctx* ctx = locks_get_lock_context(ino, arg);
    if (!ctx)
        return -ENOMEM;
    if (is_deleg && !down_write_trylock(&ino->i_rwsem))
        return -EAGAIN;

    percpu_down_read(&file_rwsem);
    spin_lock(&ctx->flc_lock);
    time_out_leases(ino, &dispose);
    int error = check_conflicting_open(filp, arg, lease->fl_flags);
    if (error)
        goto out;

    // Other leases allow only read leases, and none while one is being
    // broken.
    error = -EAGAIN;
    for (file_lock& fl : list_entries<&file_lock::fl_list>(&ctx->flc_lease)) {
        if (fl.fl_file == filp && fl.fl_owner == lease->fl_owner) {
            my_fl = &fl;
            continue;
        }
        if (arg == F_WRLCK)
            goto out;
        if (fl.fl_flags & FL_UNLOCK_PENDING)
            goto out;
    }

    if (my_fl) {
        lease = my_fl;
        error = lease->fl_lmops->lm_change(lease, arg, &dispose);
        if (error)
            goto out;
        goto out_setup;
    }

    error = -EINVAL;
    if (!leases_enable)
        goto out;
    locks_insert_lock_ctx(lease, &ctx->flc_lease);
    // An open may have raced in before the lease became visible.
    smp_mb();
    error = check_conflicting_open(filp, arg, lease->fl_flags);
    if (error) {
        locks_unlink_lock_ctx(lease);
        goto out;
    }
out_setup:
    if (lease->fl_lmops->lm_setup)
        lease->fl_lmops->lm_setup(lease, priv);
out:
    spin_unlock(&ctx->flc_lock);
    percpu_up_read(&file_rwsem);
    locks_dispose_list(&dispose);
    if (is_deleg)
        inode_unlock(ino);
    if (!error && !my_fl)
        *flp = nullptr;
    return error;
}

int generic_delete_lease(file* filp, void* owner)
{
    inode* ino = file_inode(filp);
    file_lock_ctx* ctx = locks_inode_context(ino);
    if (!ctx)
        return -EAGAIN;
    LIST_HEAD(dispose);
    int error = -EAGAIN;
    percpu_down_read(&file_rwsem);
    {
        spin_guard guard(&ctx->flc_lock);
        for (file_lock& fl : list_entries<&file_lock::fl_list>(&ctx->flc_lease)) {
            if (fl.fl_file == filp && fl.fl_owner == owner) {
                error = fl.fl_lmops->lm_change(&fl, F_UNLCK, &dispose);
                break;
            }
        }
    }
    percpu_up_read(&file_rwsem);
    locks_dispose_list(&dispose);
    return error;
}

void setlease_notifier(int arg, file_lock* lease)
{
    if (arg != F_UNLCK)
        srcu_notifier_call_chain(&lease_notifier_chain, static_cast<unsigned long>(arg), lease);
}

int do_fcntl_add_lease(unsigned int fd, file* filp, int arg)
{
    file_lock* fl = lease_alloc(filp, arg);
    if (IS_ERR(fl))
        return int(PTR_ERR(fl));
    fasync_struct* nw = fasync_alloc();
    if (!nw) {
        locks_free_lock(fl);
        return -ENOMEM;
    }
    nw->fa_fd = int(fd);
    void* priv = nw;
    int error = vfs_setlease(filp, arg, &fl, &priv);
    if (fl)
        locks_free_lock(fl);
    if (priv)
        fasync_free(static_cast<fasync_struct*>(priv));
    return error;
}

}  // namespace

fs_initcall(init_fs_locks_sysctls);

void lease_notifier_init() { srcu_init_notifier_head(&lease_notifier_chain); }

int lease_register_notifier(notifier_block* nb) { return srcu_notifier_chain_register(&lease_notifier_chain, nb); }

int lease_unregister_notifier(notifier_block* nb)
{
    return srcu_notifier_chain_unregister(&lease_notifier_chain, nb);
}

int lease_modify(file_lock* fl, int arg, list_head* dispose)
{
    if (arg != F_RDLCK && arg != F_WRLCK && arg != F_UNLCK)
        return -EINVAL;
    fl->fl_type = u8(arg);
    lease_clear_pending(fl, arg);
    locks_wake_up_blocks(fl);
    if (arg == F_UNLCK) {
        file* filp = fl->fl_file;
        f_delown(filp);
        filp->f_owner.signum = 0;
        fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
        if (fl->fl_fasync) {
            pr_err("locks_delete_lock: fasync == %p\n", static_cast<void*>(fl->fl_fasync));
            fl->fl_fasync = nullptr;
        }
        locks_delete_lock_ctx(fl, dispose);
    }
    return 0;
}

int generic_setlease(file* filp, int arg, file_lock** flp, void** priv)
{
    inode* ino = file_inode(filp);
    const vfsuid_t vfsuid = i_uid_into_vfsuid(mnt_idmap_of(filp->f_path.mnt), ino);
    if (!vfsuid_eq_kuid(vfsuid, current_cred()->fsuid) && !capable(CAP_LEASE))
        return -EACCES;
    if (!S_ISREG(ino->i_mode))
        return -EINVAL;
    switch (arg) {
    case F_UNLCK:
        return generic_delete_lease(filp, *priv);
    case F_RDLCK:
    case F_WRLCK:
        if (!(*flp)->fl_lmops->lm_break) {
            WARN_ON_ONCE(1);
            return -ENOLCK;
        }
        return generic_add_lease(filp, arg, flp, priv);
    default:
        return -EINVAL;
    }
}

int vfs_setlease(file* filp, int arg, file_lock** lease, void** priv)
{
    if (lease)
        setlease_notifier(arg, *lease);
    if (filp->f_op->setlease)
        return filp->f_op->setlease(filp, arg, lease, priv);
    return generic_setlease(filp, arg, lease, priv);
}

int fcntl_setlease(unsigned int fd, file* filp, int arg)
{
    if (arg == F_UNLCK) {
        void* owner = filp;
        return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
    }
    return do_fcntl_add_lease(fd, filp, arg);
}

int fcntl_getlease(file* filp)
{
    inode* ino = file_inode(filp);
    file_lock_ctx* ctx = locks_inode_context(ino);
    int type = F_UNLCK;
    if (ctx && !list_empty(&ctx->flc_lease)) {
        LIST_HEAD(dispose);
        percpu_down_read(&file_rwsem);
        {
            spin_guard guard(&ctx->flc_lock);
            time_out_leases(ino, &dispose);
            for (file_lock& fl : list_entries<&file_lock::fl_list>(&ctx->flc_lease)) {
                if (fl.fl_file != filp)
                    continue;
                type = target_leasetype(&fl);
                break;
            }
        }
        percpu_up_read(&file_rwsem);
        locks_dispose_list(&dispose);
    }
    return type;
}

bool inode_has_leases(const inode* ino)
{
    file_lock_ctx* ctx = locks_inode_context(ino);
    return ctx && !list_empty(&ctx->flc_lease);
}

int __break_lease(inode* ino, unsigned int mode, unsigned int type)
{
    const bool want_write = (mode & O_ACCMODE) != O_RDONLY;
    file_lock* new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
    if (IS_ERR(new_fl))
        return int(PTR_ERR(new_fl));
    new_fl->fl_flags = type;

    file_lock_ctx* ctx = locks_inode_context(ino);
    if (!ctx) {
        WARN_ON_ONCE(1);
        locks_free_lock(new_fl);
        return 0;
    }

    LIST_HEAD(dispose);
    int error = 0;
    percpu_down_read(&file_rwsem);
    spin_lock(&ctx->flc_lock);
    time_out_leases(ino, &dispose);
    if (!any_leases_conflict(ino, new_fl))
        goto out;

    {
        unsigned long break_time = 0;
        if (lease_break_time > 0) {
            break_time = jiffies + static_cast<unsigned long>(lease_break_time) * HZ;
            if (break_time == 0)
                break_time++;  // 0 means no deadline
        }
        for (file_lock& fl : list_entries<&file_lock::fl_list>(&ctx->flc_lease)) {
            if (!leases_conflict(&fl, new_fl))
                continue;
            if (want_write) {
                if (fl.fl_flags & FL_UNLOCK_PENDING)
                    continue;
                fl.fl_flags |= FL_UNLOCK_PENDING;
                fl.fl_break_time = break_time;
            } else {
                if (lease_breaking(&fl))
                    continue;
                fl.fl_flags |= FL_DOWNGRADE_PENDING;
                fl.fl_downgrade_time = break_time;
            }
            if (fl.fl_lmops->lm_break(&fl))
                locks_delete_lock_ctx(&fl, &dispose);
        }
    }

    if (list_empty(&ctx->flc_lease))
        goto out;
    if (mode & O_NONBLOCK) {
        error = -EWOULDBLOCK;
        goto out;
    }

    for (;;) {
        // Only the first lease's break deadline sets the time to wait; a
        // reader waiting for a downgrade looks again every jiffy.
        file_lock* fl = list_first_entry(&ctx->flc_lease, file_lock, fl_list);
        long timeout = 1;
        bool run_out = false;
        if (fl->fl_break_time) {
            timeout = long(fl->fl_break_time - jiffies);
            if (timeout < 0)
                run_out = true;
            else if (timeout == 0)
                timeout = 1;
        }
        locks_insert_block(fl, new_fl, leases_conflict);
        spin_unlock(&ctx->flc_lock);
        percpu_up_read(&file_rwsem);
        locks_dispose_list(&dispose);
        long left = 0;
        if (!run_out)
            left = wait_event_interruptible_timeout(new_fl->fl_wait, list_empty(&new_fl->fl_blocked_member),
                                                    timeout);
        percpu_down_read(&file_rwsem);
        spin_lock(&ctx->flc_lock);
        locks_delete_block(new_fl);
        if (left < 0) {
            error = int(left);
            break;
        }
        if (left == 0)
            time_out_leases(ino, &dispose);
        if (!any_leases_conflict(ino, new_fl)) {
            error = 0;
            break;
        }
    }
out:
    spin_unlock(&ctx->flc_lock);
    percpu_up_read(&file_rwsem);
    locks_dispose_list(&dispose);
    locks_free_lock(new_fl);
    return error;
}

void lease_get_mtime(inode* ino, timespec64* time)
{
    bool has_lease = false;
    file_lock_ctx* ctx = locks_inode_context(ino);
    if (ctx && !list_empty(&ctx->flc_lease)) {
        spin_guard guard(&ctx->flc_lock);
        file_lock* fl = list_first_entry_or_null(&ctx->flc_lease, file_lock, fl_list);
        if (fl && fl->fl_type == F_WRLCK)
            has_lease = true;
    }
    if (has_lease)
        *time = current_time(ino);
}

EXPORT_SYMBOL(lease_get_mtime);

}  // namespace orvek
