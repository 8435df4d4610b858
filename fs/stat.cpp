// The stat family: the attribute record of a file, filled by its file
// system or from the inode, and its four user-space layouts (old stat, new
// stat, stat64 and statx) with the overflow rules of the narrow ones; the
// allocated-bytes counters of an inode; and readlink.
#include <orvek/arch/ptrace.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>
#include <orvek/uidgid.h>

#include "internal.h"
#include "mount.h"

namespace orvek {

// ---- Allocated bytes -----------------------------------------------------------------

void __inode_add_bytes(inode* ino, loff_t bytes)
{
    // The total is kept as whole 512-byte blocks in i_blocks plus a rest in i_bytes that stays
    // below 512. Adding 700 to 3 blocks and 400 bytes first gives 4 blocks and 588 bytes, and the
    // carry below makes that 5 blocks and 76 bytes.
    ino->i_blocks += u64(bytes) >> 9;
    bytes &= 511;
    ino->i_bytes = static_cast<unsigned short>(ino->i_bytes + bytes);
    // One carry is enough, because the old rest and the masked addend are at most 511 apiece and
    // so sum to no more than 1022.
    if (ino->i_bytes >= 512) {
        ino->i_blocks++;
        ino->i_bytes = static_cast<unsigned short>(ino->i_bytes - 512);
    }
}

// Locked form of __inode_add_bytes. Holding i_lock makes the two fields change as one, so
// inode_get_bytes cannot see the new block count with the old rest. Code that already holds i_lock
// has to call the underscore form, since taking the spinlock again would deadlock.
void inode_add_bytes(inode* ino, loff_t bytes)
{
    spin_guard g(&ino->i_lock);
    __inode_add_bytes(ino, bytes);
}

void __inode_sub_bytes(inode* ino, loff_t bytes)
{
    ino->i_blocks -= u64(bytes) >> 9;
    bytes &= 511;
    // Borrow one block when the rest is too small. Taking 700 from 5 blocks and 76 bytes leaves 4
    // blocks, then 76 is less than 188, so it becomes 3 blocks and 588 bytes and ends at 3 blocks
    // and 400 bytes.
    if (ino->i_bytes < bytes) {
        ino->i_blocks--;
        ino->i_bytes = static_cast<unsigned short>(ino->i_bytes + 512);
    }
    ino->i_bytes = static_cast<unsigned short>(ino->i_bytes - bytes);
}

void inode_sub_bytes(inode* ino, loff_t bytes)
{
    spin_guard g(&ino->i_lock);
    __inode_sub_bytes(ino, bytes);
}

loff_t inode_get_bytes(inode* ino)
{
    spin_guard g(&ino->i_lock);
    // Rebuilds the byte total from both fields under the lock: 5 blocks and 76 bytes read as 2636.
    return loff_t(ino->i_blocks << 9) + ino->i_bytes;
}

// Takes no lock, unlike the add, subtract and get forms. The caller must keep other users of the
// counters away, or a concurrent add could land between the two stores and leave a mixed total.
void inode_set_bytes(inode* ino, loff_t bytes)
{
    ino->i_blocks = u64(bytes) >> 9;
    ino->i_bytes = static_cast<unsigned short>(bytes & 511);
}

// ---- The attribute record --------------------------------------------------------------

void generic_fillattr(mnt_idmap* idmap, u32 request_mask, inode* ino, kstat* stat)
{
    stat->dev = ino->i_sb->s_dev;
    stat->ino = ino->i_ino;
    stat->mode = ino->i_mode;
    stat->nlink = ino->i_nlink;
    // The owner is mapped through the mount's idmap first, so one inode can show different owners
    // through different mounts.
    stat->uid = vfsuid_into_kuid(i_uid_into_vfsuid(idmap, ino));
    stat->gid = vfsgid_into_kgid(i_gid_into_vfsgid(idmap, ino));
    stat->rdev = ino->i_rdev;
    stat->size = ino->i_size;
    stat->atime = ino->i_atime;
    stat->mtime = ino->i_mtime;
    stat->ctime = ino->i_ctime;
    // i_blkbits is the base-two logarithm of the block size: 12 gives 4096.
    stat->blksize = 1u << ino->i_blkbits;
    // The rest in i_bytes is not reported here; an inode with 5 blocks and 76 bytes shows 5
    // blocks.
    stat->blocks = ino->i_blocks;
    // The version as queried: the next change of the inode then moves it.
    if ((request_mask & STATX_CHANGE_COOKIE) && IS_I_VERSION(ino)) {
        // The mask bit is set together with the value, so a reader of the record can tell a real
        // cookie from the zero left by the initial clearing.
        stat->result_mask |= STATX_CHANGE_COOKIE;
        stat->change_cookie = inode_query_iversion(ino);
    }
}

// Meant to be added to whatever the file system has reported already: bits are only ORed in, so
// attributes set earlier survive.
void generic_fill_statx_attr(inode* ino, kstat* stat)
{
    if (ino->i_flags & S_IMMUTABLE)
        stat->attributes |= STATX_ATTR_IMMUTABLE;
    if (ino->i_flags & S_APPEND)
        stat->attributes |= STATX_ATTR_APPEND;
    // The mask says which attribute bits carry an answer. With it set, a clear immutable bit means
    // the inode is not immutable, rather than that nothing is known.
    stat->attributes_mask |= STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
}

// Central path for filling a record: defaults are set first, then the file system's getattr takes
// over if it has one. In that case generic_fillattr is not called from here, so such a getattr has
// to supply the inode fields itself.
int vfs_getattr_nosec(const path* p, kstat* stat, u32 request_mask, unsigned int query_flags)
{
    inode* ino = d_inode(p->dentry);
    // Must come before everything else, because the later steps OR bits into the masks. Callers
    // pass uninitialised stack records, and vfs_statx may pass the same one again on a retry.
    memset(stat, 0, sizeof(*stat));
    stat->result_mask |= STATX_BASIC_STATS;
    // Drops all but the sync-type bits, which is why vfs_statx can hand over its whole flag word,
    // lookup flags included.
    query_flags &= AT_STATX_SYNC_TYPE;
    // The access time is withdrawn from the valid fields on such a file system, although
    // generic_fillattr still copies the value.
    if (ino->i_sb->s_flags & SB_NOATIME)
        stat->result_mask &= ~STATX_ATIME;
    if (ino->i_flags & S_AUTOMOUNT)
        stat->attributes |= STATX_ATTR_AUTOMOUNT;
    stat->attributes_mask |= STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX;
    mnt_idmap* idmap = mnt_idmap_of(p->mnt);
    if (ino->i_op->getattr)
        return ino->i_op->getattr(idmap, p, stat, request_mask, query_flags | AT_GETATTR_NOSEC);
    generic_fillattr(idmap, request_mask, ino, stat);
    return 0;
}

int vfs_getattr(const path* p, kstat* stat, u32 request_mask, unsigned int query_flags)
{
    // AT_GETATTR_NOSEC is a marker that vfs_getattr_nosec adds itself when it calls the file
    // system. A caller that passes it in gets -EPERM, and the first one also logs a warning.
    if (WARN_ON_ONCE(query_flags & AT_GETATTR_NOSEC))
        return -EPERM;
    return vfs_getattr_nosec(p, stat, request_mask, query_flags);
}

namespace {

// Two of the flags are negative: they switch off a default. Flags of 0 therefore give
// LOOKUP_FOLLOW and LOOKUP_AUTOMOUNT, while AT_EMPTY_PATH adds a permission.
unsigned statx_lookup_flags(unsigned flags)
{
    unsigned lookup_flags = 0;
    if (!(flags & AT_SYMLINK_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    if (!(flags & AT_NO_AUTOMOUNT))
        lookup_flags |= LOOKUP_AUTOMOUNT;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    return lookup_flags;
}

int vfs_fstat(int fd, kstat* stat)
{
    // Tested before the cast, which would otherwise turn -1 into a huge descriptor number.
    if (fd < 0)
        return -EBADF;
    // The raw lookup also accepts descriptors opened with O_PATH, which carry a path but cannot be
    // read or written.
    file* f = fget_raw(unsigned(fd));
    if (!f)
        return -EBADF;
    // An anonymous file without a name in any file system has no inode to
    // describe yet.
    int error = f->f_path.dentry ? vfs_getattr(&f->f_path, stat, STATX_BASIC_STATS, 0) : -EBADF;
    fput(f);
    return error;
}

}  // namespace

// Looks a name up and fills the record, including the facts about its mount. The name stays the
// caller's: it is reused on a retry, and the callers here release it with putname afterwards.
int vfs_statx(int dfd, filename* name, int flags, kstat* stat, u32 request_mask)
{
    const unsigned uflags = unsigned(flags);
    // Unknown flag bits are refused here on behalf of vfs_fstatat and sys_statx as well, which do
    // not check them beforehand.
    if (uflags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STATX_SYNC_TYPE))
        return -EINVAL;
    unsigned lookup_flags = statx_lookup_flags(uflags);
    path p;
    int error;
    for (;;) {
        error = filename_lookup(dfd, name, lookup_flags, &p, nullptr);
        if (error)
            return error;
        error = vfs_getattr_nosec(&p, stat, request_mask, uflags);
        // The mount's facts have to follow vfs_getattr_nosec, since that call clears the whole
        // record. They are stored even when it failed; the callers here return the error without
        // copying the record out.
        stat->mnt_id = u64(real_mount(p.mnt)->mnt_id);
        stat->result_mask |= STATX_MNT_ID;
        // True when the looked-up dentry is the very one this mount shows at its top.
        if (p.mnt->mnt_root == p.dentry)
            stat->attributes |= STATX_ATTR_MOUNT_ROOT;
        stat->attributes_mask |= STATX_ATTR_MOUNT_ROOT;
        // A block device node reports the device's direct-I/O alignments.
        if (!error && (request_mask & STATX_DIOALIGN) && S_ISBLK(stat->mode))
            bdev_statx_dioalign(d_backing_inode(p.dentry), stat);
        path_put(&p);
        // A stale answer is retried once with LOOKUP_REVAL, which makes the lookup check cached
        // names with the file system again. The second -ESTALE is returned because the flag is
        // then already set. The path was put above, so a retry starts without a reference.
        if (error != -ESTALE || (lookup_flags & LOOKUP_REVAL))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

int vfs_fstatat(int dfd, const char __user* uname, kstat* stat, int flags)
{
    // An empty name with AT_EMPTY_PATH alone is the descriptor itself,
    // whatever kind of file it is.
    if (dfd >= 0 && unsigned(flags) == AT_EMPTY_PATH) {
        char c;
        // Reading one character is enough to recognise an empty name. An unreadable pointer ends
        // here with -EFAULT.
        if (get_user(c, uname))
            return -EFAULT;
        if (!c)
            return vfs_fstat(dfd, stat);
    }
    // Calls of this family do not trigger an automount at the last component. sys_statx passes its
    // flags unchanged, so there the caller decides.
    const int statx_flags = int(unsigned(flags) | AT_NO_AUTOMOUNT);
    filename* name = getname_flags(uname, int(statx_lookup_flags(unsigned(statx_flags))), nullptr);
    int ret = vfs_statx(dfd, name, statx_flags, stat, STATX_BASIC_STATS);
    putname(name);
    return ret;
}

// ---- User-space layouts --------------------------------------------------------------------

namespace {

// Device numbers as the narrow and the wide layouts show them.
u16 old_encode_dev(dev_t dev) { return u16((MAJOR(dev) << 8) | MINOR(dev)); }

// User programs depend on these offsets, so fields may not be moved or widened. The padding is a
// named member, and cp_old_stat starts from a zeroed structure, so no kernel stack bytes reach
// user space through it.
struct old_stat_user {
    u16 st_dev;
    u16 st_ino;
    u16 st_mode;
    u16 st_nlink;
    u16 st_uid;
    u16 st_gid;
    u16 st_rdev;
    u16 pad;
    u32 st_size;
    u32 st_atime;
    u32 st_mtime;
    u32 st_ctime;
};
// Eight 16-bit fields fill the first 16 bytes and four 32-bit ones the rest.
static_assert(sizeof(old_stat_user) == 32);
static_assert(offsetof(old_stat_user, st_size) == 16);

// Inode number, size and owner ids are 32 bits wide here, while st_nlink remains at 16. The pad
// after it places st_uid at offset 16.
struct new_stat_user {
    u32 st_dev;
    u32 st_ino;
    u32 st_mode;
    u16 st_nlink;
    u16 pad;
    u32 st_uid;
    u32 st_gid;
    u32 st_rdev;
    u32 st_size;
    u32 st_blksize;
    u32 st_blocks;
    u32 st_atime;
    u32 st_atime_nsec;
    u32 st_mtime;
    u32 st_mtime_nsec;
    u32 st_ctime;
    u32 st_ctime_nsec;
    u32 unused[2];
};
static_assert(sizeof(new_stat_user) == 72);
static_assert(offsetof(new_stat_user, st_uid) == 16 && offsetof(new_stat_user, st_atime) == 40);

// Size, inode number and block count have 64 bits. The two named pads hold st_size at offset 48
// and st_blocks at 64; without them the later fields would slide down.
struct stat64_user {
    u64 st_dev;
    u64 st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u64 st_rdev;
    u64 pad1;
    s64 st_size;
    u32 st_blksize;
    u32 pad2;
    u64 st_blocks;
    u32 st_atime;
    u32 st_atime_nsec;
    u32 st_mtime;
    u32 st_mtime_nsec;
    u32 st_ctime;
    u32 st_ctime_nsec;
    u32 unused[2];
};
static_assert(sizeof(stat64_user) == 104);
static_assert(offsetof(stat64_user, st_rdev) == 32 && offsetof(stat64_user, st_size) == 48 &&
              offsetof(stat64_user, st_blocks) == 64 && offsetof(stat64_user, st_atime) == 72);

// The reserved word rounds the 12 bytes of time up to 16, so that four of these can follow one
// another in statx_user without hidden gaps.
struct statx_timestamp_user {
    s64 tv_sec;
    u32 tv_nsec;
    s32 reserved;
};
static_assert(sizeof(statx_timestamp_user) == 16);

// Fixed at 256 bytes, of which the last 96 are spare and go out as zeros. A new field has to be
// carved from the spare area so that the offsets asserted below hold.
struct statx_user {
    u32 stx_mask;
    u32 stx_blksize;
    u64 stx_attributes;
    u32 stx_nlink;
    u32 stx_uid;
    u32 stx_gid;
    u16 stx_mode;
    u16 spare0;
    u64 stx_ino;
    u64 stx_size;
    u64 stx_blocks;
    u64 stx_attributes_mask;
    statx_timestamp_user stx_atime;
    statx_timestamp_user stx_btime;
    statx_timestamp_user stx_ctime;
    statx_timestamp_user stx_mtime;
    u32 stx_rdev_major;
    u32 stx_rdev_minor;
    u32 stx_dev_major;
    u32 stx_dev_minor;
    u64 stx_mnt_id;
    u32 stx_dio_mem_align;
    u32 stx_dio_offset_align;
    u64 spare3[12];
};
static_assert(sizeof(statx_user) == 256);
static_assert(offsetof(statx_user, stx_ino) == 0x20 && offsetof(statx_user, stx_atime) == 0x40 &&
              offsetof(statx_user, stx_rdev_major) == 0x80 && offsetof(statx_user, stx_mnt_id) == 0x90 &&
              offsetof(statx_user, spare3) == 0xa0);

// The munged conversion cannot fail: an owner without a mapping in the caller's user namespace is
// shown as the overflow id.
u32 user_uid(const kstat* stat) { return from_kuid_munged(current_user_ns(), stat->uid); }
u32 user_gid(const kstat* stat) { return from_kgid_munged(current_user_ns(), stat->gid); }

// Programs built for the first layout are told a few times, no more.
int old_stat_warnings = 5;

int cp_old_stat(const kstat* stat, old_stat_user __user* statbuf)
{
    if (old_stat_warnings > 0) {
        old_stat_warnings--;
        pr_warn("VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
    }
    old_stat_user tmp = {};
    tmp.st_dev = old_encode_dev(stat->dev);
    tmp.st_ino = u16(stat->ino);
    // Comparing after the narrowing detects lost bits: inode 65541 would become 5, so the call
    // fails instead of naming a different file.
    if (tmp.st_ino != stat->ino)
        return -EOVERFLOW;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = u16(stat->nlink);
    // The same test for links: 65536 would read as 0.
    if (tmp.st_nlink != stat->nlink)
        return -EOVERFLOW;
    tmp.st_uid = u16(user_uid(stat));
    tmp.st_gid = u16(user_gid(stat));
    tmp.st_rdev = old_encode_dev(stat->rdev);
    // Checked before the cast below, so a large file yields -EOVERFLOW and not a size with its
    // high bits cut off.
    if (stat->size > MAX_NON_LFS)
        return -EOVERFLOW;
    tmp.st_size = u32(stat->size);
    tmp.st_atime = u32(stat->atime.tv_sec);
    tmp.st_mtime = u32(stat->mtime.tv_sec);
    tmp.st_ctime = u32(stat->ctime.tv_sec);
    // copy_to_user returns the number of bytes it could not copy, so any nonzero result becomes
    // -EFAULT.
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int cp_new_stat(const kstat* stat, new_stat_user __user* statbuf)
{
    new_stat_user tmp = {};
    tmp.st_dev = new_encode_dev(stat->dev);
    tmp.st_ino = u32(stat->ino);
    // The limit is 32 bits in this layout: inode 4294967303 would become 7 and is refused.
    if (tmp.st_ino != stat->ino)
        return -EOVERFLOW;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = u16(stat->nlink);
    // The link field is no wider than in the oldest layout, so the same 65535 limit applies.
    if (tmp.st_nlink != stat->nlink)
        return -EOVERFLOW;
    tmp.st_uid = user_uid(stat);
    tmp.st_gid = user_gid(stat);
    tmp.st_rdev = new_encode_dev(stat->rdev);
    if (stat->size > MAX_NON_LFS)
        return -EOVERFLOW;
    tmp.st_size = u32(stat->size);
    tmp.st_blksize = stat->blksize;
    tmp.st_blocks = u32(stat->blocks);
    tmp.st_atime = u32(stat->atime.tv_sec);
    tmp.st_atime_nsec = u32(stat->atime.tv_nsec);
    tmp.st_mtime = u32(stat->mtime.tv_sec);
    tmp.st_mtime_nsec = u32(stat->mtime.tv_nsec);
    tmp.st_ctime = u32(stat->ctime.tv_sec);
    tmp.st_ctime_nsec = u32(stat->ctime.tv_nsec);
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// The -EOVERFLOW exits of the two narrower layouts have no counterpart here, as inode number and
// size get 64-bit fields. The remaining failure is a bad user pointer.
int cp_new_stat64(const kstat* stat, stat64_user __user* statbuf)
{
    stat64_user tmp = {};
    tmp.st_dev = new_encode_dev(stat->dev);
    tmp.st_ino = stat->ino;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = stat->nlink;
    tmp.st_uid = user_uid(stat);
    tmp.st_gid = user_gid(stat);
    tmp.st_rdev = new_encode_dev(stat->rdev);
    tmp.st_size = stat->size;
    tmp.st_blksize = stat->blksize;
    tmp.st_blocks = stat->blocks;
    tmp.st_atime = u32(stat->atime.tv_sec);
    tmp.st_atime_nsec = u32(stat->atime.tv_nsec);
    tmp.st_mtime = u32(stat->mtime.tv_sec);
    tmp.st_mtime_nsec = u32(stat->mtime.tv_nsec);
    tmp.st_ctime = u32(stat->ctime.tv_sec);
    tmp.st_ctime_nsec = u32(stat->ctime.tv_nsec);
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

statx_timestamp_user statx_time(const timespec64& t) { return {t.tv_sec, u32(t.tv_nsec), 0}; }

int cp_statx(const kstat* stat, statx_user __user* buffer)
{
    // Zeroing everything first is what makes the spare fields and the reserved words of the
    // timestamps reach user space as 0.
    statx_user tmp = {};
    // The change cookie and the monotonic-change attribute are the kernel's own.
    tmp.stx_mask = stat->result_mask & ~STATX_CHANGE_COOKIE;
    tmp.stx_blksize = stat->blksize;
    tmp.stx_attributes = stat->attributes & ~STATX_ATTR_CHANGE_MONOTONIC;
    tmp.stx_nlink = stat->nlink;
    tmp.stx_uid = user_uid(stat);
    tmp.stx_gid = user_gid(stat);
    tmp.stx_mode = stat->mode;
    tmp.stx_ino = stat->ino;
    tmp.stx_size = u64(stat->size);
    tmp.stx_blocks = stat->blocks;
    tmp.stx_attributes_mask = stat->attributes_mask;
    tmp.stx_atime = statx_time(stat->atime);
    tmp.stx_btime = statx_time(stat->btime);
    tmp.stx_ctime = statx_time(stat->ctime);
    tmp.stx_mtime = statx_time(stat->mtime);
    // Device numbers go out as separate major and minor halves, so none of the packed encodings of
    // the other layouts is involved.
    tmp.stx_rdev_major = MAJOR(stat->rdev);
    tmp.stx_rdev_minor = MINOR(stat->rdev);
    tmp.stx_dev_major = MAJOR(stat->dev);
    tmp.stx_dev_minor = MINOR(stat->dev);
    tmp.stx_mnt_id = stat->mnt_id;
    tmp.stx_dio_mem_align = stat->dio_mem_align;
    tmp.stx_dio_offset_align = stat->dio_offset_align;
    return copy_to_user(buffer, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Validates what vfs_statx does not look at, then runs the lookup and the copy. Nothing is written
// to the user buffer unless all of it succeeded.
int do_statx(int dfd, filename* name, unsigned flags, u32 mask, statx_user __user* buffer)
{
    if (mask & STATX__RESERVED)
        return -EINVAL;
    // The sync type is a small field within the flags. With all of its bits set it asks for a
    // forced sync and for none at once, which is refused.
    if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
        return -EINVAL;
    // User space may set this bit without an error, but it is dropped, so the request alone does
    // not make generic_fillattr query the inode version.
    mask &= ~STATX_CHANGE_COOKIE;
    kstat stat;
    int error = vfs_statx(dfd, name, int(flags), &stat, mask);
    if (error)
        return error;
    return cp_statx(&stat, buffer);
}

template <typename Layout>
Layout __user* user_buf(pt_regs* regs, unsigned n)
{
    return reinterpret_cast<Layout __user*>(syscall_arg(regs, n));
}
// A named stat in one layout: follow or not.
template <typename Layout, int (*copy)(const kstat*, Layout __user*)>
long stat_by_name(pt_regs* regs, int flags)
{
    // The record lives on the kernel stack and is converted after a successful lookup. The copy
    // function is a template argument, so one body serves the three layouts.
    kstat stat;
    int error = vfs_fstatat(AT_FDCWD, syscall_arg_ptr<const char>(regs, 0), &stat, flags);
    if (error)
        return error;
    return copy(&stat, syscall_arg_ptr<Layout>(regs, 1));
}

// Descriptor counterpart of stat_by_name; it performs no name lookup and therefore takes no flags.
template <typename Layout, int (*copy)(const kstat*, Layout __user*)>
long stat_by_fd(pt_regs* regs)
{
    kstat stat;
    int error = vfs_fstat(syscall_arg_int(regs, 0), &stat);
    if (error)
        return error;
    return copy(&stat, syscall_arg_ptr<Layout>(regs, 1));
}

int do_readlinkat(int dfd, const char __user* pathname, char __user* buf, int bufsiz)
{
    // The size is signed, so negative values are caught here along with zero, before any lookup.
    if (bufsiz <= 0)
        return -EINVAL;
    // Without LOOKUP_FOLLOW the last component stays the link itself. LOOKUP_EMPTY lets an empty
    // name stand for the object behind dfd, such as a link opened with O_PATH.
    unsigned lookup_flags = LOOKUP_EMPTY;
    for (;;) {
        path p;
        int empty = 0;
        int error = user_path_at_empty(dfd, pathname, lookup_flags, &p, &empty);
        if (error)
            return error;
        inode* ino = d_inode(p.dentry);
        // Default answer for something that is not a link: -ENOENT if the name was empty,
        // otherwise -EINVAL. It is replaced below when there is a link to read.
        error = empty ? -ENOENT : -EINVAL;
        // An inode operation of its own lets an object that is not a symlink answer readlink too.
        if (d_is_symlink(p.dentry) || ino->i_op->readlink) {
            // Reading a link counts as an access. The time is touched before the read, hence also
            // when vfs_readlink then fails.
            touch_atime(&p);
            error = vfs_readlink(p.dentry, buf, bufsiz);
        }
        path_put(&p);
        // Same single retry as in vfs_statx. Path, empty marker and error are declared inside the
        // loop and start afresh.
        if (error != -ESTALE || (lookup_flags & LOOKUP_REVAL))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

}  // namespace

long sys_stat(pt_regs* regs) { return stat_by_name<old_stat_user, cp_old_stat>(regs, 0); }
long sys_lstat(pt_regs* regs) { return stat_by_name<old_stat_user, cp_old_stat>(regs, int(AT_SYMLINK_NOFOLLOW)); }
long sys_fstat(pt_regs* regs) { return stat_by_fd<old_stat_user, cp_old_stat>(regs); }
long sys_newstat(pt_regs* regs) { return stat_by_name<new_stat_user, cp_new_stat>(regs, 0); }
long sys_newlstat(pt_regs* regs) { return stat_by_name<new_stat_user, cp_new_stat>(regs, int(AT_SYMLINK_NOFOLLOW)); }
long sys_newfstat(pt_regs* regs) { return stat_by_fd<new_stat_user, cp_new_stat>(regs); }
long sys_stat64(pt_regs* regs) { return stat_by_name<stat64_user, cp_new_stat64>(regs, 0); }
long sys_lstat64(pt_regs* regs) { return stat_by_name<stat64_user, cp_new_stat64>(regs, int(AT_SYMLINK_NOFOLLOW)); }
long sys_fstat64(pt_regs* regs) { return stat_by_fd<stat64_user, cp_new_stat64>(regs); }

// The argument order differs from the calls above: descriptor, name, buffer, flags.
long sys_fstatat64(pt_regs* regs)
{
    kstat stat;
    int error =
        vfs_fstatat(syscall_arg_int(regs, 0), syscall_arg_ptr<const char>(regs, 1), &stat, syscall_arg_int(regs, 3));
    if (error)
        return error;
    return cp_new_stat64(&stat, syscall_arg_ptr<stat64_user>(regs, 2));
}

long sys_statx(pt_regs* regs)
{
    int dfd = syscall_arg_int(regs, 0);
    unsigned flags = unsigned(syscall_arg(regs, 2));
    u32 mask = u32(syscall_arg(regs, 3));
    // The name is fetched from user space once, with the lookup flags telling whether an empty one
    // is acceptable, and is released after do_statx whatever the result.
    filename* name = getname_flags(syscall_arg_ptr<const char>(regs, 1), int(statx_lookup_flags(flags)), nullptr);
    int ret = do_statx(dfd, name, flags, mask, syscall_arg_ptr<statx_user>(regs, 4));
    putname(name);
    return ret;
}

long sys_readlink(pt_regs* regs)
{
    return do_readlinkat(AT_FDCWD, syscall_arg_ptr<const char>(regs, 0),
                         reinterpret_cast<char __user*>(syscall_arg(regs, 1)), syscall_arg_int(regs, 2));
}

long sys_readlinkat(pt_regs* regs)
{
    return do_readlinkat(syscall_arg_int(regs, 0), syscall_arg_ptr<const char>(regs, 1),
                         reinterpret_cast<char __user*>(syscall_arg(regs, 2)), syscall_arg_int(regs, 3));
}

EXPORT_SYMBOL(generic_fill_statx_attr);
EXPORT_SYMBOL(generic_fillattr);
EXPORT_SYMBOL(inode_add_bytes);
EXPORT_SYMBOL(__inode_add_bytes);
EXPORT_SYMBOL(inode_get_bytes);
EXPORT_SYMBOL(inode_set_bytes);
EXPORT_SYMBOL(__inode_sub_bytes);
EXPORT_SYMBOL(inode_sub_bytes);
EXPORT_SYMBOL(vfs_getattr);
EXPORT_SYMBOL(vfs_getattr_nosec);

}  // namespace orvek
