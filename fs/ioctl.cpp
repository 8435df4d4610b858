// The ioctl system call: the generic commands every file answers, then the
// commands of regular files, then the file's own unlocked_ioctl. Also the
// file-attribute interface shared with file systems (both views of the
// attribute flags) and the helpers of their extent reports.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fiemap.h>
#include <orvek/fileattr.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>

#include "read_write.h"

namespace orvek {

namespace {

// The space-allocation modes the preallocation commands pass.
constexpr int PREALLOC_KEEP_SIZE = 0x1;
// Neither this mode nor the next names KEEP_SIZE, because ioctl_preallocate adds it to whatever it
// is given: a hole is requested as 0x2 | 0x1 = 0x3 and a zeroed range as 0x10 | 0x1 = 0x11.
constexpr int PREALLOC_PUNCH_HOLE = 0x2;
constexpr int PREALLOC_ZERO_RANGE = 0x10;

// The pairs of the two attribute views.
struct flag_pair {
    u32 fl, xflag;
};
// A pair added here is translated in both directions by the two fill functions. Its xflag must
// also be in FS_XFLAG_COMMON, which the assertion below checks, and its fl in FS_COMMON_FL, which
// vfs_fileattr_set uses as the mask for the other view.
constexpr flag_pair fileattr_pairs[] = {
    {FS_SYNC_FL, FS_XFLAG_SYNC},         {FS_IMMUTABLE_FL, FS_XFLAG_IMMUTABLE},
    {FS_APPEND_FL, FS_XFLAG_APPEND},     {FS_NODUMP_FL, FS_XFLAG_NODUMP},
    {FS_NOATIME_FL, FS_XFLAG_NOATIME},   {FS_DAX_FL, FS_XFLAG_DAX},
    {FS_PROJINHERIT_FL, FS_XFLAG_PROJINHERIT},
};

constexpr u32 fileattr_common_xflags()
{
    u32 all = 0;
    for (const flag_pair& p : fileattr_pairs)
        all |= p.xflag;
    return all;
}
// vfs_fileattr_set carries over the old bits outside FS_XFLAG_COMMON. A paired flag missing from
// that constant would be restored from the old value each time a caller tried to clear it through
// the flags view.
static_assert(fileattr_common_xflags() == FS_XFLAG_COMMON);

}  // namespace

// ---- File attributes -------------------------------------------------------------

void fileattr_fill_xflags(fileattr* fa, u32 xflags)
{
    *fa = {};
    // Exactly one of the two valid marks is set by a fill function; vfs_fileattr_set reads it to
    // learn which view the caller supplied and which it has to complete.
    fa->fsx_valid = true;
    fa->fsx_xflags = xflags;
    // Bits without a pair, such as FS_XFLAG_EXTSIZE, stay in fsx_xflags alone and have no
    // counterpart in flags.
    for (const flag_pair& p : fileattr_pairs)
        if (xflags & p.xflag)
            fa->flags |= p.fl;
}

void fileattr_fill_flags(fileattr* fa, u32 flags)
{
    *fa = {};
    fa->flags_valid = true;
    fa->flags = flags;
    for (const flag_pair& p : fileattr_pairs)
        if (flags & p.fl)
            fa->fsx_xflags |= p.xflag;
}

// Takes no lock itself: vfs_fileattr_set calls it with the inode locked and the get commands call
// it without, so a file system's fileattr_get must not take the inode lock. The -ENOIOCTLCMD
// result lets sys_ioctl go on to the file's own unlocked_ioctl.
int vfs_fileattr_get(dentry* d, fileattr* fa)
{
    inode* ino = d_inode(d);
    if (!ino->i_op->fileattr_get)
        return -ENOIOCTLCMD;
    return ino->i_op->fileattr_get(d, fa);
}

int copy_fsxattr_to_user(const fileattr* fa, fsxattr __user* ufa)
{
    // Starts zeroed so that any bytes of the record not assigned below reach user space as zeros
    // and not as old stack contents.
    fsxattr xfa = {};
    xfa.fsx_xflags = fa->fsx_xflags;
    xfa.fsx_extsize = fa->fsx_extsize;
    xfa.fsx_nextents = fa->fsx_nextents;
    xfa.fsx_projid = fa->fsx_projid;
    xfa.fsx_cowextsize = fa->fsx_cowextsize;
    return copy_to_user(ufa, &xfa, sizeof xfa) ? -EFAULT : 0;
}

namespace {

// The checks of a change from old to fa, which may clear the extent-size
// flags whose sizes are 0.
int fileattr_set_prepare(inode* ino, const fileattr* old, fileattr* fa)
{
    // Append-only and immutable protect data even from its owner.
    if (((old->flags ^ fa->flags) & (FS_APPEND_FL | FS_IMMUTABLE_FL)) && !capable(CAP_ORVEK_IMMUTABLE))
        return -EPERM;
    // Project ids are set from the initial namespace only; elsewhere
    // neither the id nor its inheritance may move.
    if (current_user_ns() == &init_user_ns) {
        // An unchanged id is not validated again, so a caller that reads the attributes, alters a
        // flag and writes everything back is not refused because of the id.
        if (old->fsx_projid != fa->fsx_projid && make_kprojid(&init_user_ns, fa->fsx_projid) == INVALID_PROJID)
            return -EINVAL;
    } else {
        if (old->fsx_projid != fa->fsx_projid)
            return -EINVAL;
        if ((old->fsx_xflags ^ fa->fsx_xflags) & FS_XFLAG_PROJINHERIT)
            return -EINVAL;
    }
    // The extent-size hint belongs to regular files and its inherited form to directories; the
    // copy-on-write hint and DAX are accepted on either. Other inode types are refused all of
    // them.
    if ((fa->fsx_xflags & FS_XFLAG_EXTSIZE) && !S_ISREG(ino->i_mode))
        return -EINVAL;
    if ((fa->fsx_xflags & FS_XFLAG_EXTSZINHERIT) && !S_ISDIR(ino->i_mode))
        return -EINVAL;
    if ((fa->fsx_xflags & (FS_XFLAG_COWEXTSIZE | FS_XFLAG_DAX)) && !S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode))
        return -EINVAL;
    // A hint of size 0 means no hint, so its flag is dropped without an error: FS_XFLAG_EXTSIZE
    // with fsx_extsize 0 reaches the file system as neither.
    if (fa->fsx_extsize == 0)
        fa->fsx_xflags &= ~(FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT);
    if (fa->fsx_cowextsize == 0)
        fa->fsx_xflags &= ~FS_XFLAG_COWEXTSIZE;
    return 0;
}

}  // namespace

// Changes fa in place: the missing view is completed from the current attributes, the result is
// checked by fileattr_set_prepare, and only then is it handed to the file system. The caller must
// already hold write access to the mount, as both set commands here do.
int vfs_fileattr_set(mnt_idmap* idmap, dentry* d, fileattr* fa)
{
    inode* ino = d_inode(d);
    if (!ino->i_op->fileattr_set)
        return -ENOIOCTLCMD;
    if (!inode_owner_or_capable(idmap, ino))
        return -EPERM;

    // Held from reading the old attributes until the new ones are set. Otherwise another change
    // could slip in between, and the merge and the permission checks would rest on outdated
    // values.
    inode_lock(ino);
    fileattr old = {};
    int err = vfs_fileattr_get(d, &old);
    if (!err) {
        // The view the caller did not fill keeps the current values.
        if (fa->flags_valid) {
            // Only bits that the flags view cannot express are kept. If the inode has EXTSIZE and
            // IMMUTABLE and the caller passes flags 0, EXTSIZE survives while IMMUTABLE goes, and
            // the prepare step sees that as a change needing the capability.
            fa->fsx_xflags |= old.fsx_xflags & ~FS_XFLAG_COMMON;
            fa->fsx_extsize = old.fsx_extsize;
            fa->fsx_nextents = old.fsx_nextents;
            fa->fsx_projid = old.fsx_projid;
            fa->fsx_cowextsize = old.fsx_cowextsize;
        } else {
            // The reverse case: flags that have no xflag counterpart are kept, since a caller
            // filling the fsxattr view had no way to state them.
            fa->flags |= old.flags & ~FS_COMMON_FL;
        }
        // Must follow the merge, because the checks compare both views with the old ones; an
        // unfilled view would look like a request to clear everything in it.
        err = fileattr_set_prepare(ino, &old, fa);
        if (!err)
            err = ino->i_op->fileattr_set(idmap, d, fa);
    }
    inode_unlock(ino);
    return err;
}

// ---- Extent reports ---------------------------------------------------------------

int fiemap_fill_next_extent(fiemap_extent_info* info, u64 logical, u64 phys, u64 len, u32 flags)
{
    // Without an array the call only counts.
    if (info->fi_extents_max == 0) {
        // Returns 1 to make the file system stop and 0 to ask for the next extent, here as in the
        // array case below.
        info->fi_extents_mapped++;
        return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
    }
    if (info->fi_extents_mapped >= info->fi_extents_max)
        return 1;
    // The three tests add the more general flag that a specific one implies, so file systems need
    // to pass only the specific one.
    if (flags & FIEMAP_EXTENT_DELALLOC)
        flags |= FIEMAP_EXTENT_UNKNOWN;
    if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
        flags |= FIEMAP_EXTENT_ENCODED;
    if (flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL))
        flags |= FIEMAP_EXTENT_NOT_ALIGNED;

    fiemap_extent extent = {};
    extent.fe_logical = logical;
    extent.fe_physical = phys;
    extent.fe_length = len;
    extent.fe_flags = flags;
    if (copy_to_user(info->fi_extents_start + info->fi_extents_mapped, &extent, sizeof extent))
        return -EFAULT;
    // Counted only after the copy succeeded, so the count is also the index of the next free slot.
    // With room for 2 extents the first call returns 0 and the second returns 1, with the count at
    // 2.
    info->fi_extents_mapped++;
    if (info->fi_extents_mapped == info->fi_extents_max)
        return 1;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

// Called by a file system's fiemap operation before it walks its extents. len is read and written:
// the caller must go on with the shortened value.
int fiemap_prep(inode* ino, fiemap_extent_info* fieinfo, u64 start, u64* len, u32 supported_flags)
{
    const u64 maxbytes = u64(ino->i_sb->s_maxbytes);
    if (*len == 0)
        return -EINVAL;
    // Past this test maxbytes - start is at least 1, so the cut below cannot leave an empty range.
    // With maxbytes 1000, start 900 and length 200, 1000 - 200 = 800 is below 900 and the length
    // becomes 100. Testing the length against maxbytes first keeps that subtraction from wrapping.
    if (start >= maxbytes)
        return -EFBIG;
    // Cut the request at the largest file size.
    if (*len > maxbytes || maxbytes - *len < start)
        *len = maxbytes - start;

    // Syncing is done here for every caller, so a file system need not list the flag as supported.
    supported_flags |= FIEMAP_FLAG_SYNC;
    const u32 incompat = fieinfo->fi_flags & ~supported_flags;
    if (incompat) {
        // The flags are replaced by just the unsupported ones; ioctl_fiemap copies them back to
        // user space along with the error, which tells the program what to leave out.
        fieinfo->fi_flags = incompat;
        return -EBADR;
    }
    if (fieinfo->fi_flags & FIEMAP_FLAG_SYNC)
        return filemap_write_and_wait_range(ino->i_mapping, 0, OFFSET_MAX);
    return 0;
}

// ---- The commands -----------------------------------------------------------------

long vfs_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    if (!f->f_op->unlocked_ioctl)
        return -ENOTTY;
    const long error = f->f_op->unlocked_ioctl(f, cmd, arg);
    // -ENOIOCTLCMD is an internal answer that user space must not see; an unknown command is
    // reported as -ENOTTY.
    return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

// Turns the relative start into an absolute one before allocating: SEEK_CUR at position 4096 with
// l_start -96 gives 4000. The length is passed on as it came.
int ioctl_preallocate(file* f, int mode, void __user* argp)
{
    inode* ino = file_inode(f);
    space_resv sr;
    if (copy_from_user(&sr, argp, sizeof sr))
        return -EFAULT;
    loff_t base;
    switch (sr.l_whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = f->f_pos; break;
    case SEEK_END: base = READ_ONCE(ino->i_size); break;
    default: return -EINVAL;
    }
    // A start beyond the largest position is no position at all.
    if (__builtin_add_overflow(sr.l_start, base, &sr.l_start))
        return -EINVAL;
    return vfs_fallocate(f, mode | PREALLOC_KEEP_SIZE, sr.l_start, sr.l_len);
}

// A length of 0 asks for everything up to the end of the source, so there is no expected count to
// compare with. For a stated length a short result is an error: 4096 bytes cloned of 8192
// requested gives -EINVAL.
long ioctl_file_clone(file* dst_file, unsigned long srcfd, u64 off, u64 olen, u64 destoff)
{
    struct fd src = fdget(unsigned(srcfd));
    if (fd_empty(src))
        return -EBADF;
    loff_t cloned = vfs_clone_file_range(fd_file(src), loff_t(off), dst_file, loff_t(destoff), loff_t(olen), 0);
    fdput(src);
    if (cloned < 0)
        return cloned;
    // The ioctls promise the whole range or nothing.
    if (olen && u64(cloned) != olen)
        return -EINVAL;
    return 0;
}

namespace {

int ioctl_fibmap(file* f, int __user* p)
{
    inode* ino = file_inode(f);
    superblock* sb = ino->i_sb;
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    int ur_block;
    int error = get_user(ur_block, p);
    if (error)
        return error;
    // The same integer carries the file block in and the disk block out. A negative value has to
    // be refused before the widening to u64 would turn it into a huge block number.
    if (ur_block < 0)
        return -EINVAL;
    u64 block = u64(ur_block);
    error = bmap(ino, &block);
    // The answer must fit a signed int. Block 0x80000000 is one too large, so the caller gets
    // -ERANGE and a stored 0 instead of a truncated number that looks valid.
    if (block > 0x7fffffffull) {
        error = -ERANGE;
        pr_warn_ratelimited("[%s/%d] FS: %s File: %pD4 would truncate fibmap result\n", current->comm,
                            current->pid, sb->s_id, f);
    }
    ur_block = error ? 0 : int(block);
    if (put_user(ur_block, p))
        error = -EFAULT;
    return error;
}

int ioctl_fiemap(file* f, fiemap __user* ufiemap)
{
    inode* ino = file_inode(f);
    if (!ino->i_op->fiemap)
        return -EOPNOTSUPP;
    fiemap header;
    if (copy_from_user(&header, ufiemap, sizeof header))
        return -EFAULT;
    // The array stays in user space and is filled one extent at a time by fiemap_fill_next_extent,
    // whose slot arithmetic relies on this bound.
    if (header.fm_extent_count > FIEMAP_MAX_EXTENTS)
        return -EINVAL;
    fiemap_extent_info fieinfo = {};
    fieinfo.fi_flags = header.fm_flags;
    fieinfo.fi_extents_max = header.fm_extent_count;
    // The extent array directly follows the header in the caller's buffer.
    fieinfo.fi_extents_start = reinterpret_cast<fiemap_extent __user*>(ufiemap + 1);

    const int error = ino->i_op->fiemap(ino, &fieinfo, header.fm_start, header.fm_length);
    // Copied back even when the operation failed, because with -EBADR the header's flags carry the
    // rejected bits.
    header.fm_flags = fieinfo.fi_flags;
    header.fm_mapped_extents = fieinfo.fi_extents_mapped;
    if (copy_to_user(ufiemap, &header, sizeof header))
        return -EFAULT;
    return error;
}

long ioctl_file_clone_range(file* f, file_clone_range __user* argp)
{
    file_clone_range args;
    if (copy_from_user(&args, argp, sizeof args))
        return -EFAULT;
    return ioctl_file_clone(f, static_cast<unsigned long>(args.src_fd), args.src_offset, args.src_length,
                            args.dest_offset);
}

long ioctl_file_dedupe_range(file* f, file_dedupe_range __user* argp)
{
    u16 count;
    if (get_user(count, &argp->dest_count))
        return -EFAULT;
    // The count has 16 bits, so the sum cannot overflow size_t; the page limit then bounds the
    // kernel copy that a caller can request.
    const size_t size = sizeof(file_dedupe_range) + size_t(count) * sizeof(file_dedupe_range_info);
    if (size > PAGE_SIZE)
        return -ENOMEM;
    auto* same = static_cast<file_dedupe_range*>(memdup_user(argp, size));
    if (IS_ERR(same))
        return PTR_ERR(same);
    // The count is the one read first, whatever the copy holds now.
    same->dest_count = count;
    int ret = vfs_dedupe_file_range(f, same);
    // The outcome for each destination is stored in the record itself, so the whole record goes
    // back on success. The kernel copy is freed on both paths.
    if (!ret && copy_to_user(argp, same, size))
        ret = -EFAULT;
    kfree(same);
    return ret;
}

// The flag lives in the open file and not in the descriptor, so descriptors made by dup or
// inherited over fork change with it.
int ioctl_fionbio(file* f, int __user* argp)
{
    int on;
    int error = get_user(on, argp);
    if (error)
        return error;
    if (on)
        f->f_flags |= O_NONBLOCK;
    else
        f->f_flags &= ~O_NONBLOCK;
    return 0;
}

int ioctl_fioasync(unsigned fd, file* f, int __user* argp)
{
    int on;
    int error = get_user(on, argp);
    if (error)
        return error;
    const unsigned flag = on ? FASYNC : 0;
    // Only a change reaches the file; its fasync sets or clears FASYNC.
    if ((flag ^ f->f_flags) & FASYNC) {
        // A file without a fasync operation fails only when a change is asked for; clearing a flag
        // that is already clear returns 0.
        if (f->f_op->fasync)
            error = f->f_op->fasync(int(fd), f, on);
        else
            error = -ENOTTY;
    }
    // fasync may return a positive value on success, which must not become the result of the
    // system call.
    return error < 0 ? error : 0;
}

int ioctl_fsfreeze(file* f)
{
    superblock* sb = file_inode(f)->i_sb;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // A file system's own freeze_super takes precedence. Otherwise the generic freeze is used only
    // if the file system supplies freeze_fs, and without either the command is not supported.
    if (sb->s_op && sb->s_op->freeze_super)
        return sb->s_op->freeze_super(sb, FREEZE_HOLDER_USERSPACE);
    if (sb->s_op && sb->s_op->freeze_fs)
        return freeze_super(sb, FREEZE_HOLDER_USERSPACE);
    return -EOPNOTSUPP;
}

int ioctl_fsthaw(file* f)
{
    superblock* sb = file_inode(f)->i_sb;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // Thaws under the same holder that ioctl_fsfreeze named, since freezes are tracked by holder.
    if (sb->s_op && sb->s_op->thaw_super)
        return sb->s_op->thaw_super(sb, FREEZE_HOLDER_USERSPACE);
    return thaw_super(sb, FREEZE_HOLDER_USERSPACE);
}

int ioctl_getflags(file* f, unsigned __user* argp)
{
    fileattr fa = {};
    // Marks the view wanted, so that the file system's fileattr_get can tell this request from
    // that of ioctl_fsgetxattr.
    fa.flags_valid = true;
    int err = vfs_fileattr_get(f->f_path.dentry, &fa);
    if (!err)
        err = put_user(fa.flags, argp);
    return err;
}

int ioctl_setflags(file* f, unsigned __user* argp)
{
    unsigned flags;
    int err = get_user(flags, argp);
    if (err)
        return err;
    // Write access to the mount is taken after the user copy and before the inode lock inside
    // vfs_fileattr_set, and is dropped whatever that call returns.
    err = mnt_want_write_file(f);
    if (err)
        return err;
    fileattr fa;
    fileattr_fill_flags(&fa, flags);
    err = vfs_fileattr_set(mnt_idmap_of(f->f_path.mnt), f->f_path.dentry, &fa);
    mnt_drop_write_file(f);
    return err;
}

int ioctl_fsgetxattr(file* f, fsxattr __user* argp)
{
    fileattr fa = {};
    fa.fsx_valid = true;
    int err = vfs_fileattr_get(f->f_path.dentry, &fa);
    if (!err)
        err = copy_fsxattr_to_user(&fa, argp);
    return err;
}

int ioctl_fssetxattr(file* f, fsxattr __user* argp)
{
    fsxattr xfa;
    if (copy_from_user(&xfa, argp, sizeof xfa))
        return -EFAULT;
    fileattr fa;
    // Must come before the assignments below, because it resets the whole structure and would wipe
    // the sizes and the project id.
    fileattr_fill_xflags(&fa, xfa.fsx_xflags);
    fa.fsx_extsize = xfa.fsx_extsize;
    fa.fsx_nextents = xfa.fsx_nextents;
    fa.fsx_projid = xfa.fsx_projid;
    fa.fsx_cowextsize = xfa.fsx_cowextsize;
    int err = mnt_want_write_file(f);
    if (err)
        return err;
    err = vfs_fileattr_set(mnt_idmap_of(f->f_path.mnt), f->f_path.dentry, &fa);
    mnt_drop_write_file(f);
    return err;
}

// The commands of regular files; -ENOIOCTLCMD passes the rest on.
long file_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    void __user* argp = reinterpret_cast<void __user*>(arg);
    switch (cmd) {
    case FIBMAP: return ioctl_fibmap(f, static_cast<int __user*>(argp));
    case FS_IOC_RESVSP:
    // Mode 0 becomes a plain preallocation that keeps the file size once ioctl_preallocate has
    // added its flag.
    case FS_IOC_RESVSP64: return ioctl_preallocate(f, 0, argp);
    case FS_IOC_UNRESVSP:
    case FS_IOC_UNRESVSP64: return ioctl_preallocate(f, PREALLOC_PUNCH_HOLE, argp);
    case FS_IOC_ZERO_RANGE: return ioctl_preallocate(f, PREALLOC_ZERO_RANGE, argp);
    }
    return -ENOIOCTLCMD;
}

// The generic commands; -ENOIOCTLCMD when the command is not one of them
// or its handler declines it (an inode without attribute operations).
long do_vfs_ioctl(file* f, unsigned fd, unsigned int cmd, unsigned long arg)
{
    void __user* argp = reinterpret_cast<void __user*>(arg);
    inode* ino = file_inode(f);

    switch (cmd) {
    case FIOCLEX: set_close_on_exec(fd, 1); return 0;
    case FIONCLEX: set_close_on_exec(fd, 0); return 0;
    case FIONBIO: return ioctl_fionbio(f, static_cast<int __user*>(argp));
    case FIOASYNC: return ioctl_fioasync(fd, f, static_cast<int __user*>(argp));
    case FIOQSIZE:
        if (S_ISDIR(ino->i_mode) || S_ISREG(ino->i_mode) || S_ISLNK(ino->i_mode)) {
            const loff_t bytes = inode_get_bytes(ino);
            return copy_to_user(argp, &bytes, sizeof bytes) ? -EFAULT : 0;
        }
        // Unlike the -ENOIOCTLCMD at the end, this answer is final: the file's own unlocked_ioctl
        // is not asked.
        return -ENOTTY;
    case FIFREEZE: return ioctl_fsfreeze(f);
    case FITHAW: return ioctl_fsthaw(f);
    case FS_IOC_FIEMAP: return ioctl_fiemap(f, static_cast<fiemap __user*>(argp));
    case FIGETBSZ: {
        superblock* sb = ino->i_sb;
        if (sb->s_blocksize == 0)
            return -EINVAL;
        return put_user(int(sb->s_blocksize), static_cast<int __user*>(argp));
    }
    // Here arg is the source descriptor itself and not a pointer; the zero offsets and length mean
    // the whole file.
    case FICLONE: return ioctl_file_clone(f, arg, 0, 0, 0);
    case FICLONERANGE: return ioctl_file_clone_range(f, static_cast<file_clone_range __user*>(argp));
    case FIDEDUPERANGE: return ioctl_file_dedupe_range(f, static_cast<file_dedupe_range __user*>(argp));
    case FIONREAD:
        // Other kinds of file, such as pipes and sockets, know their own readable amount, so the
        // command is left to their unlocked_ioctl.
        if (!S_ISREG(ino->i_mode))
            break;
        // The bytes between the position and the end of the file: size 100 at position 40 gives
        // 60. The interface returns an int, so only the low 32 bits are kept.
        return put_user(int(u32(READ_ONCE(ino->i_size) - f->f_pos)), static_cast<int __user*>(argp));
    case FS_IOC_GETFLAGS: return ioctl_getflags(f, static_cast<unsigned __user*>(argp));
    case FS_IOC_SETFLAGS: return ioctl_setflags(f, static_cast<unsigned __user*>(argp));
    case FS_IOC_FSGETXATTR: return ioctl_fsgetxattr(f, static_cast<fsxattr __user*>(argp));
    case FS_IOC_FSSETXATTR: return ioctl_fssetxattr(f, static_cast<fsxattr __user*>(argp));
    default:
        if (S_ISREG(ino->i_mode))
            return file_ioctl(f, cmd, arg);
        break;
    }
    return -ENOIOCTLCMD;
}

}  // namespace

long sys_ioctl(pt_regs* regs)
{
    const unsigned fd = unsigned(syscall_arg(regs, 0));
    const unsigned cmd = unsigned(syscall_arg(regs, 1));
    const unsigned long arg = syscall_arg(regs, 2);
    // The reference is held across both handlers, so the file stays valid even if another thread
    // closes the descriptor meanwhile.
    struct fd fdesc = fdget(fd);
    if (fd_empty(fdesc))
        return -EBADF;
    file* f = fd_file(fdesc);
    long error = do_vfs_ioctl(f, fd, cmd, arg);
    // Only this one value passes the command on; any other result of the generic layer, success or
    // error, is final. A file's own handler therefore never sees a command that was answered
    // above.
    if (error == -ENOIOCTLCMD)
        error = vfs_ioctl(f, cmd, arg);
    fdput(fdesc);
    return error;
}

}  // namespace orvek
