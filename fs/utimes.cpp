// The utime family: explicit access and modification times, or both set to
// now, by name or by descriptor, from the 32-bit board's four time layouts.
#include <orvek/arch/ptrace.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/time.h>
#include <orvek/uaccess.h>

#include "internal.h"

namespace orvek {

namespace {

bool nsec_valid(long nsec)
{
    if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
        return true;
    return nsec >= 0 && nsec <= 999999999;
}

// The validity bits of one of the two times: leaving it alone drops its
// update bit, an explicit time is stored and marked as given.
void utimes_attr_time(iattr* attr, const timespec64& t, unsigned int update, unsigned int given,
                      timespec64 iattr::*field)
{
    if (t.tv_nsec == UTIME_OMIT) {
        attr->ia_valid &= ~update;
    } else if (t.tv_nsec != UTIME_NOW) {
        attr->*field = t;
        attr->ia_valid |= given;
    }
}

long do_utimes_path(int dfd, const char __user* filename, timespec64* times, int flags)
{
    if (flags & ~int(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    unsigned lookup_flags = (flags & int(AT_SYMLINK_NOFOLLOW)) ? 0 : LOOKUP_FOLLOW;
    if (flags & int(AT_EMPTY_PATH))
        lookup_flags |= LOOKUP_EMPTY;

    for (;;) {
        path p;
        int error = user_path_at_empty(dfd, filename, lookup_flags, &p, nullptr);
        if (error)
            return error;
        error = vfs_utimes(&p, times);
        path_put(&p);
        // A stale answer is looked up once more with revalidation.
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            continue;
        }
        return error;
    }
}

long do_utimes_fd(int fd, timespec64* times, int flags)
{
    if (flags)
        return -EINVAL;
    file* f = fd >= 0 ? fget(unsigned(fd)) : nullptr;
    if (!f)
        return -EBADF;
    int error = vfs_utimes(&f->f_path, times);
    fput(f);
    return error;
}

// The two times of utimes and futimesat, from old 32-bit timevals.
long utimes_common(int dfd, const char __user* filename, const kernel_old_timeval __user* utimes)
{
    timespec64 tstimes[2];
    if (utimes) {
        kernel_old_timeval times[2];
        if (copy_from_user(&times, utimes, sizeof(times)))
            return -EFAULT;
        // A timeval's microseconds must be in range; they become
        // nanoseconds.
        for (int i = 0; i < 2; i++) {
            if (times[i].tv_usec < 0 || times[i].tv_usec >= 1000000)
                return -EINVAL;
            tstimes[i].tv_sec = times[i].tv_sec;
            tstimes[i].tv_nsec = long(times[i].tv_usec) * 1000;
        }
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

}  // namespace

int vfs_utimes(const path* p, timespec64* times)
{
    inode* ino = p->dentry->d_inode;
    inode* delegated_inode = nullptr;

    if (times) {
        if (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))
            return -EINVAL;
        // Both to now is the same as no times: write permission suffices.
        if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
            times = nullptr;
    }

    int error = mnt_want_write(p->mnt);
    if (error)
        return error;

    iattr newattrs{};
    newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
    if (times) {
        utimes_attr_time(&newattrs, times[0], ATTR_ATIME, ATTR_ATIME_SET, &iattr::ia_atime);
        utimes_attr_time(&newattrs, times[1], ATTR_MTIME, ATTR_MTIME_SET, &iattr::ia_mtime);
        newattrs.ia_valid |= ATTR_TIMES_SET;
    } else {
        newattrs.ia_valid |= ATTR_TOUCH;
    }

    for (;;) {
        inode_lock(ino);
        error = notify_change(mnt_idmap_of(p->mnt), p->dentry, &newattrs, &delegated_inode);
        inode_unlock(ino);
        if (!delegated_inode)
            break;
        // Wait for the delegation outside the inode lock, then try again.
        error = __break_lease(delegated_inode, LEASE_BREAK_WAIT, FL_DELEG);
        iput(delegated_inode);
        delegated_inode = nullptr;
        if (error)
            break;
    }

    mnt_drop_write(p->mnt);
    return error;
}

long do_utimes(int dfd, const char __user* filename, timespec64* times, int flags)
{
    if (filename == nullptr && dfd != AT_FDCWD)
        return do_utimes_fd(dfd, times, flags);
    return do_utimes_path(dfd, filename, times, flags);
}

long sys_utimensat(pt_regs* regs)
{
    int dfd = int(syscall_arg(regs, 0));
    auto* filename = reinterpret_cast<const char __user*>(syscall_arg(regs, 1));
    auto* utimes = reinterpret_cast<const user_timespec64 __user*>(syscall_arg(regs, 2));
    int flags = int(syscall_arg(regs, 3));

    timespec64 tstimes[2];
    if (utimes) {
        if (get_timespec64(&tstimes[0], &utimes[0]) || get_timespec64(&tstimes[1], &utimes[1]))
            return -EFAULT;
        // Nothing to change: the name is not even looked at.
        if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
            return 0;
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

long sys_utimensat_time32(pt_regs* regs)
{
    int dfd = int(syscall_arg(regs, 0));
    auto* filename = reinterpret_cast<const char __user*>(syscall_arg(regs, 1));
    auto* utimes = reinterpret_cast<const old_timespec32 __user*>(syscall_arg(regs, 2));
    int flags = int(syscall_arg(regs, 3));

    timespec64 tstimes[2];
    if (utimes) {
        if (get_old_timespec32(&tstimes[0], &utimes[0]) || get_old_timespec32(&tstimes[1], &utimes[1]))
            return -EFAULT;
        if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
            return 0;
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

long sys_utime32(pt_regs* regs)
{
    auto* filename = reinterpret_cast<const char __user*>(syscall_arg(regs, 0));
    auto* t = reinterpret_cast<const s32 __user*>(syscall_arg(regs, 1));

    timespec64 tv[2];
    if (t) {
        // The old utimbuf: access seconds, then modification seconds.
        s32 secs[2];
        if (copy_from_user(secs, t, sizeof(secs)))
            return -EFAULT;
        tv[0] = {secs[0], 0};
        tv[1] = {secs[1], 0};
    }
    return do_utimes(AT_FDCWD, filename, t ? tv : nullptr, 0);
}

long sys_utimes_time32(pt_regs* regs)
{
    auto* filename = reinterpret_cast<const char __user*>(syscall_arg(regs, 0));
    auto* t = reinterpret_cast<const kernel_old_timeval __user*>(syscall_arg(regs, 1));
    return utimes_common(AT_FDCWD, filename, t);
}

long sys_futimesat_time32(pt_regs* regs)
{
    int dfd = int(syscall_arg(regs, 0));
    auto* filename = reinterpret_cast<const char __user*>(syscall_arg(regs, 1));
    auto* t = reinterpret_cast<const kernel_old_timeval __user*>(syscall_arg(regs, 2));
    return utimes_common(dfd, filename, t);
}

}  // namespace orvek
