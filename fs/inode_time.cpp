// Inode timestamps and the set-id protection of written files: the current
// time in a file system's granularity, the modification and change times of
// writes, the access time of reads with the relative-atime rule, and the
// removal of set-id bits and file capabilities when a file is written by
// someone who may not keep them.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/security.h>
#include <orvek/timekeeping.h>

#include "internal.h"

namespace orvek {

namespace {

// Later or equal: seconds first, then nanoseconds.
bool timespec64_not_before(const timespec64& a, const timespec64& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// Relative access times: a read updates the access time only when it is
// older than the last modification or change, or a day old, so that reads
// cost no write while programs that compare the times still see a read
// after each write.
bool relatime_need_update(inode* ino, const timespec64& now)
{
    if (timespec64_not_before(ino->i_mtime, ino->i_atime))
        return true;
    if (timespec64_not_before(ino->i_ctime, ino->i_atime))
        return true;
    // The difference is taken in 32 bits, as the day test always was.
    if (s32(u32(now.tv_sec) - u32(ino->i_atime.tv_sec)) >= 24 * 60 * 60)
        return true;
    return false;
}

// A write removes privileges and updates times; flags are the io control
// block's (IOCB_NOWAIT refuses to do either).
int __file_remove_privs(file* f, unsigned int flags)
{
    dentry* d = f->f_path.dentry;
    inode* ino = file_inode(f);
    if (d->d_flags & DCACHE_OP_REAL)
        d = d->d_op->d_real(d, ino);
    if (!ino)
        ino = d_inode(d);

    if (IS_NOSEC(ino) || !S_ISREG(ino->i_mode))
        return 0;

    int kill = dentry_needs_remove_privs(mnt_idmap_of(f->f_path.mnt), d);
    if (kill < 0)
        return kill;
    if (kill) {
        if (flags & IOCB_NOWAIT)
            return -EAGAIN;
        iattr newattrs{};
        newattrs.ia_valid = unsigned(kill) | ATTR_FORCE;
        int error = notify_change(mnt_idmap_of(f->f_path.mnt), d, &newattrs, nullptr);
        if (error)
            return error;
    }
    // Nothing is left to remove: later writes may skip the check.
    if (!(ino->i_mode & (S_ISUID | S_ISGID)) && (ino->i_sb->s_flags & SB_NOSEC))
        ino->i_flags |= S_NOSEC;
    return 0;
}

int file_time_update_locked(file* f, int sync_it)
{
    if (__mnt_want_write_file(f))
        return 0;
    int ret = inode_update_time(file_inode(f), sync_it);
    __mnt_drop_write_file(f);
    return ret;
}

int file_modified_flags(file* f, int flags)
{
    int ret = __file_remove_privs(f, unsigned(flags));
    if (ret)
        return ret;
    if (f->f_mode & FMODE_NOCMTIME)
        return 0;
    ret = inode_needs_update_time(file_inode(f));
    if (ret <= 0)
        return ret;
    if (flags & IOCB_NOWAIT)
        return -EAGAIN;
    return file_time_update_locked(f, ret);
}

}  // namespace

timespec64 timestamp_truncate(timespec64 t, inode* ino)
{
    superblock* sb = ino->i_sb;
    unsigned int gran = sb->s_time_gran;

    if (timestamp_kept(t, sb))
        return t;
    if (t.tv_sec < sb->s_time_min)
        t.tv_sec = sb->s_time_min;
    if (t.tv_sec > sb->s_time_max)
        t.tv_sec = sb->s_time_max;
    if (t.tv_sec == sb->s_time_min || t.tv_sec == sb->s_time_max)
        t.tv_nsec = 0;

    if (gran == 1) {
        // Nanoseconds kept.
    } else if (gran == NSEC_PER_SEC) {
        t.tv_nsec = 0;
    } else if (gran > 1 && gran < NSEC_PER_SEC) {
        t.tv_nsec -= t.tv_nsec % long(gran);
    } else {
        WARN(true, "invalid file time granularity: %u", gran);
    }
    return t;
}

namespace {

// The current time in the file system's granularity, inline for the checks
// that every read and write of a file makes.
inline timespec64 coarse_now(inode* ino)
{
    timespec64 now;
    ktime_get_coarse_real_ts64(&now);
    if (likely(timestamp_kept(now, ino->i_sb)))
        return now;
    return timestamp_truncate(now, ino);
}

}  // namespace

timespec64 current_time(inode* ino) { return coarse_now(ino); }

timespec64 inode_set_ctime_current(inode* ino)
{
    timespec64 now = current_time(ino);
    ino->i_ctime = now;
    return now;
}

int inode_needs_update_time_slow(inode* ino)
{
    int sync_it = 0;

    if (IS_NOCMTIME(ino))
        return 0;
    timespec64 now = coarse_now(ino);
    if (!timespec64_equal(ino->i_mtime, now))
        sync_it = S_MTIME;
    if (!timespec64_equal(ino->i_ctime, now))
        sync_it |= S_CTIME;
    if (IS_I_VERSION(ino) && (READ_ONCE(ino->i_version) & I_VERSION_QUERIED))
        sync_it |= S_VERSION;
    return sync_it;
}

int inode_update_timestamps(inode* ino, int flags)
{
    int updated = 0;
    timespec64 now;

    if (flags & (S_MTIME | S_CTIME | S_VERSION)) {
        timespec64 ctime = ino->i_ctime;
        now = inode_set_ctime_current(ino);
        if (!timespec64_equal(now, ctime))
            updated |= S_CTIME;
        if (!timespec64_equal(now, ino->i_mtime)) {
            ino->i_mtime = now;
            updated |= S_MTIME;
        }
        if (IS_I_VERSION(ino) && inode_maybe_inc_iversion(ino, updated != 0))
            updated |= S_VERSION;
    } else {
        now = current_time(ino);
    }

    if ((flags & S_ATIME) && !timespec64_equal(now, ino->i_atime)) {
        ino->i_atime = now;
        updated |= S_ATIME;
    }
    return updated;
}

int generic_update_time(inode* ino, int flags)
{
    int updated = inode_update_timestamps(ino, flags);
    int dirty_flags = 0;

    if (updated & (S_ATIME | S_MTIME | S_CTIME))
        dirty_flags = (ino->i_sb->s_flags & SB_LAZYTIME) ? int(I_DIRTY_TIME) : int(I_DIRTY_SYNC);
    if (updated & S_VERSION)
        dirty_flags |= int(I_DIRTY_SYNC);
    __mark_inode_dirty(ino, dirty_flags);
    return updated;
}

int inode_update_time(inode* ino, int flags)
{
    if (ino->i_op->update_time)
        return ino->i_op->update_time(ino, flags);
    generic_update_time(ino, flags);
    return 0;
}

int file_update_time(file* f)
{
    int ret = inode_needs_update_time(file_inode(f));
    if (ret <= 0)
        return ret;
    return file_time_update_locked(f, ret);
}

int file_modified(file* f) { return file_modified_flags(f, 0); }

int kiocb_modified(kiocb* iocb) { return file_modified_flags(iocb->ki_filp, iocb->ki_flags); }

int file_remove_privs(file* f) { return __file_remove_privs(f, 0); }

int dentry_needs_remove_privs(mnt_idmap* idmap, dentry* d)
{
    inode* ino = d_inode(d);
    if (IS_NOSEC(ino))
        return 0;
    int mask = setattr_should_drop_suidgid(idmap, ino);
    int ret = cap_inode_need_killpriv(d);
    if (ret < 0)
        return ret;
    if (ret)
        mask |= int(ATTR_KILL_PRIV);
    return mask;
}

umode_t mode_strip_sgid(mnt_idmap* idmap, const inode* dir, umode_t mode)
{
    if ((mode & (S_ISGID | MODE_IXGRP)) != (S_ISGID | MODE_IXGRP))
        return mode;
    if (S_ISDIR(mode) || !dir || !(dir->i_mode & S_ISGID))
        return mode;
    if (in_group_or_capable(idmap, dir, i_gid_into_vfsgid(idmap, dir)))
        return mode;
    return umode_t(mode & ~S_ISGID);
}

namespace {

inline bool atime_update_wanted(const path* p, inode* ino)
{
    // Every test below can only answer no, and the last one says no when
    // the access time is already the current time: while the coarse clock
    // has not moved since the last update, that answer comes first.
    timespec64 now = coarse_now(ino);
    if (timespec64_equal(ino->i_atime, now))
        return false;

    vfsmount* mnt = p->mnt;
    mnt_idmap* idmap = mnt_idmap_of(mnt);

    if (IS_NOATIME(ino))
        return false;
    // An update would write back an owner or group the mount cannot show.
    if (!vfsuid_valid(i_uid_into_vfsuid(idmap, ino)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, ino)))
        return false;
    if ((ino->i_sb->s_flags & (SB_RDONLY | SB_NOATIME)) || IS_NOATIME(ino))
        return false;
    if ((ino->i_sb->s_flags & SB_NODIRATIME) && S_ISDIR(ino->i_mode))
        return false;
    if (mnt->mnt_flags & MNT_NOATIME)
        return false;
    if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(ino->i_mode))
        return false;

    if ((mnt->mnt_flags & MNT_RELATIME) && !relatime_need_update(ino, now))
        return false;
    return true;
}

}  // namespace

bool atime_needs_update(const path* p, inode* ino) { return atime_update_wanted(p, ino); }

void touch_atime_update(const path* p)
{
    vfsmount* mnt = p->mnt;
    inode* ino = d_inode(p->dentry);

    if (!atime_update_wanted(p, ino))
        return;
    // A reader never waits for a frozen file system: the update is dropped.
    if (!sb_start_write_trylock(ino->i_sb))
        return;
    if (!__mnt_want_write(mnt)) {
        inode_update_time(ino, S_ATIME);
        __mnt_drop_write(mnt);
    }
    sb_end_write(ino->i_sb);
}

EXPORT_SYMBOL(current_time);
EXPORT_SYMBOL(file_modified);
EXPORT_SYMBOL(file_remove_privs);
EXPORT_SYMBOL(file_update_time);
EXPORT_SYMBOL(generic_update_time);
EXPORT_SYMBOL(inode_set_ctime_current);
EXPORT_SYMBOL(inode_update_time);
EXPORT_SYMBOL(inode_update_timestamps);
EXPORT_SYMBOL(kiocb_modified);
EXPORT_SYMBOL(mode_strip_sgid);
EXPORT_SYMBOL(timestamp_truncate);
EXPORT_SYMBOL(touch_atime_update);

}  // namespace orvek
