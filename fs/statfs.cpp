// The statfs family: a file system's own usage answer turned into the
// in-kernel record with the mount's flags, the two 32-bit user layouts with
// the overflow rule of the narrow one, and ustat of a mounted device.
#include <orvek/arch/ptrace.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kdev_t.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/statfs.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/sysctl.h>
#include <orvek/uaccess.h>
#include <orvek/uidgid.h>

namespace orvek {

namespace {

// statfs and fstatfs (system calls 99 and 100).
struct statfs_user {
    u32 f_type;
    u32 f_bsize;
    u32 f_blocks;
    u32 f_bfree;
    u32 f_bavail;
    u32 f_files;
    u32 f_ffree;
    kernel_fsid_t f_fsid;
    u32 f_namelen;
    u32 f_frsize;
    u32 f_flags;
    u32 f_spare[4];
};
// User programs and the kernel must agree on these positions. Seven 32-bit words put f_fsid at 28,
// and the spare words start at 48.
static_assert(sizeof(statfs_user) == 64);
static_assert(offsetof(statfs_user, f_fsid) == 28);
static_assert(offsetof(statfs_user, f_spare) == 48);

// statfs64 and fstatfs64 (system calls 252 and 253).
struct statfs64_user {
    u32 f_type;
    u32 f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;
    u64 f_ffree;
    kernel_fsid_t f_fsid;
    u32 f_namelen;
    u32 f_frsize;
    u32 f_flags;
    u32 f_spare[4];
    // The spare words end at 84. Naming the last four bytes makes the total of 88 explicit, and
    // that total is what the 64-bit calls require as their size argument.
    u32 pad;
};
static_assert(sizeof(statfs64_user) == 88);
static_assert(offsetof(statfs64_user, f_fsid) == 48);
static_assert(offsetof(statfs64_user, f_flags) == 64);
static_assert(offsetof(statfs64_user, pad) == 84);

// ustat (system call 62).
struct ustat_user {
    // ustat fills the two counts alone; both name fields below go out as zeros.
    s32 f_tfree;
    u32 f_tinode;
    char f_fname[6];
    char f_fpack[6];
};
static_assert(sizeof(ustat_user) == 20);
static_assert(offsetof(ustat_user, f_fpack) == 14);

// The file system's answer without the mount's flags.
int statfs_by_dentry(dentry* d, kstatfs* buf)
{
    // A file system without a statfs operation cannot answer, and the record is then left
    // untouched.
    if (!d->d_sb->s_op->statfs)
        return -ENOSYS;
    // Fields the file system does not fill read as 0, which is also what the fragment-size test
    // below relies on.
    memset(buf, 0, sizeof(*buf));
    int retval = d->d_sb->s_op->statfs(d, buf);
    // A zero fragment size means it was not given, and the block size stands in: with f_bsize
    // 4096, f_frsize becomes 4096 too.
    if (retval == 0 && buf->f_frsize == 0)
        buf->f_frsize = buf->f_bsize;
    return retval;
}

// Translates the kernel's mount bits into the ST_ bits of user space one by one, as the two sets
// are numbered independently. A new mount option stays invisible to statfs until it gets a line
// here.
u32 flags_by_mnt(int mnt_flags)
{
    u32 flags = 0;
    if (mnt_flags & MNT_READONLY)
        flags |= ST_RDONLY;
    if (mnt_flags & MNT_NOSUID)
        flags |= ST_NOSUID;
    if (mnt_flags & MNT_NODEV)
        flags |= ST_NODEV;
    if (mnt_flags & MNT_NOEXEC)
        flags |= ST_NOEXEC;
    if (mnt_flags & MNT_NOATIME)
        flags |= ST_NOATIME;
    if (mnt_flags & MNT_NODIRATIME)
        flags |= ST_NODIRATIME;
    if (mnt_flags & MNT_RELATIME)
        flags |= ST_RELATIME;
    if (mnt_flags & MNT_NOSYMFOLLOW)
        flags |= ST_NOSYMFOLLOW;
    return flags;
}

// Covers the options that belong to the whole file system. ST_RDONLY can come from here or from
// flags_by_mnt, so a writable mount of a read-only superblock still shows as read-only.
u32 flags_by_sb(unsigned long s_flags)
{
    u32 flags = 0;
    if (s_flags & SB_SYNCHRONOUS)
        flags |= ST_SYNCHRONOUS;
    if (s_flags & SB_MANDLOCK)
        flags |= ST_MANDLOCK;
    if (s_flags & SB_RDONLY)
        flags |= ST_RDONLY;
    return flags;
}

constexpr u64 HIGH_WORD = 0xffffffff00000000ull;

// The 64-byte layout holds the low words; a count that needs more, or a
// negative block size, cannot be told. The all-ones file counts mean
// "unknown" and pass as 0xffffffff.
int do_statfs_native(const kstatfs* st, statfs_user __user* p)
{
    // ORing the values lets one test cover all five: a high bit in any of them survives. A file
    // system of 16 TiB in 4096-byte blocks has 2^32 blocks and is refused. The signed casts extend
    // a negative size into the high word.
    const u64 sizes = st->f_blocks | st->f_bfree | st->f_bavail | u64(s64(st->f_bsize)) | u64(s64(st->f_frsize));
    if (sizes & HIGH_WORD)
        return -EOVERFLOW;
    // The all-ones value is let through before the test, since it would fail it. A true count of
    // 2^32 files is refused.
    if (st->f_files != ~u64(0) && (st->f_files & HIGH_WORD))
        return -EOVERFLOW;
    if (st->f_ffree != ~u64(0) && (st->f_ffree & HIGH_WORD))
        return -EOVERFLOW;
    statfs_user buf;
    // Clears the spare words, which are not filled in this layout.
    memset(&buf, 0, sizeof(buf));
    buf.f_type = st->f_type;
    buf.f_bsize = u32(st->f_bsize);
    buf.f_blocks = u32(st->f_blocks);
    buf.f_bfree = u32(st->f_bfree);
    buf.f_bavail = u32(st->f_bavail);
    buf.f_files = u32(st->f_files);
    buf.f_ffree = u32(st->f_ffree);
    buf.f_fsid = st->f_fsid;
    buf.f_namelen = u32(st->f_namelen);
    buf.f_frsize = u32(st->f_frsize);
    buf.f_flags = st->f_flags;
    if (copy_to_user(p, &buf, sizeof(buf)))
        return -EFAULT;
    return 0;
}

// Counts are passed at full width, so there is no -EOVERFLOW here; callers that got it from the
// narrow layout can use this one.
int do_statfs64(const kstatfs* st, statfs64_user __user* p)
{
    statfs64_user buf;
    memset(&buf, 0, sizeof(buf));
    buf.f_type = st->f_type;
    buf.f_bsize = u32(st->f_bsize);
    buf.f_blocks = st->f_blocks;
    buf.f_bfree = st->f_bfree;
    buf.f_bavail = st->f_bavail;
    buf.f_files = st->f_files;
    buf.f_ffree = st->f_ffree;
    buf.f_fsid = st->f_fsid;
    buf.f_namelen = u32(st->f_namelen);
    buf.f_frsize = u32(st->f_frsize);
    buf.f_flags = st->f_flags;
    // The file system's spare words are handed on, unlike in do_statfs_native.
    for (int i = 0; i < 4; i++)
        buf.f_spare[i] = u32(st->f_spare[i]);
    if (copy_to_user(p, &buf, sizeof(buf)))
        return -EFAULT;
    return 0;
}

}  // namespace

// Combines the file system's usage with the flags of the mount it was reached through, so two
// mounts of one file system may report different flags. On failure f_flags is not computed.
int vfs_statfs(const path* p, kstatfs* buf)
{
    int error = statfs_by_dentry(p->dentry, buf);
    if (!error)
        buf->f_flags = ST_VALID | flags_by_mnt(p->mnt->mnt_flags) | flags_by_sb(p->mnt->mnt_sb->s_flags);
    return error;
}

// Fetches a full record for one field. The result is stored on success alone, so a failing call
// leaves the caller's fsid as it was.
int vfs_get_fsid(dentry* d, kernel_fsid_t* fsid)
{
    kstatfs st;
    int error = statfs_by_dentry(d, &st);
    if (error)
        return error;
    *fsid = st.f_fsid;
    return 0;
}

int user_statfs(const char __user* pathname, kstatfs* st)
{
    // A final symlink is followed and an automount point is mounted, so the answer concerns the
    // file system behind the name.
    unsigned lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
    for (;;) {
        path p;
        int error = user_path_at_empty(AT_FDCWD, pathname, lookup_flags, &p, nullptr);
        if (!error) {
            error = vfs_statfs(&p, st);
            // The reference exists only if the lookup succeeded. It is dropped before the decision
            // to retry, so a repeated round does not leak it.
            path_put(&p);
        }
        // One retry with LOOKUP_REVAL after -ESTALE, whether the lookup or the statfs call
        // reported it.
        if (error != -ESTALE || (lookup_flags & LOOKUP_REVAL))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

int fd_statfs(int fd, kstatfs* st)
{
    // A negative descriptor joins the not-found case instead of being cast to a large number.
    file* f = fd >= 0 ? fget_raw(unsigned(fd)) : nullptr;
    if (!f)
        return -EBADF;
    // An anonymous file without a name in any file system has no usage to
    // report.
    int error = f->f_path.dentry ? vfs_statfs(&f->f_path, st) : -EBADF;
    fput(f);
    return error;
}

long sys_statfs(pt_regs* regs)
{
    kstatfs st;
    int error = user_statfs(syscall_arg_ptr<const char>(regs, 0), &st);
    if (!error)
        error = do_statfs_native(&st, syscall_arg_ptr<statfs_user>(regs, 1));
    return error;
}

long sys_fstatfs(pt_regs* regs)
{
    kstatfs st;
    int error = fd_statfs(int(syscall_arg(regs, 0)), &st);
    if (!error)
        error = do_statfs_native(&st, syscall_arg_ptr<statfs_user>(regs, 1));
    return error;
}

long sys_statfs64(pt_regs* regs)
{
    // The second argument is the size the caller believes the structure has, and the buffer comes
    // third. A mismatch is refused before any lookup, so a differently built program does not get
    // a buffer overrun.
    if (syscall_arg(regs, 1) != sizeof(statfs64_user))
        return -EINVAL;
    kstatfs st;
    int error = user_statfs(syscall_arg_ptr<const char>(regs, 0), &st);
    if (!error)
        error = do_statfs64(&st, syscall_arg_ptr<statfs64_user>(regs, 2));
    return error;
}

long sys_fstatfs64(pt_regs* regs)
{
    if (syscall_arg(regs, 1) != sizeof(statfs64_user))
        return -EINVAL;
    kstatfs st;
    int error = fd_statfs(int(syscall_arg(regs, 0)), &st);
    if (!error)
        error = do_statfs64(&st, syscall_arg_ptr<statfs64_user>(regs, 2));
    return error;
}

long sys_ustat(pt_regs* regs)
{
    // The superblock comes back with a count and s_umount held shared, because of the false.
    // drop_super releases that same pair; an exclusive lock would need drop_super_exclusive.
    superblock* s = user_get_super(new_decode_dev(u32(syscall_arg(regs, 0))), false);
    if (!s)
        return -EINVAL;
    kstatfs sbuf;
    // A device number names no mount, so the inner function is called and no mount flags are
    // added.
    int err = statfs_by_dentry(s->s_root, &sbuf);
    // Released before the result is looked at, which covers the error return, and before the user
    // copy, whose page faults should not run under s_umount.
    drop_super(s);
    if (err)
        return err;
    ustat_user tmp;
    memset(&tmp, 0, sizeof(tmp));
    // The narrow fields take the low words as they are: ustat never
    // reported overflow.
    tmp.f_tfree = s32(u32(sbuf.f_bfree));
    tmp.f_tinode = u32(sbuf.f_ffree);
    if (copy_to_user(syscall_arg_ptr<ustat_user>(regs, 1), &tmp, sizeof(tmp)))
        return -EFAULT;
    return 0;
}

// ---- The overflow ids of file systems -------------------------------------------------

namespace {

// proc_dointvec_minmax refuses a write outside the range from extra1 to extra2. Both entries share
// the same upper limit, for user and group alike.
constinit ctl_table fs_shared_sysctls[] = {
    {.procname = "overflowuid",
     .data = &fs_overflowuid,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_MAXOLDUID)},
    {.procname = "overflowgid",
     .data = &fs_overflowgid,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_MAXOLDUID)},
};

}  // namespace

int init_fs_sysctls()
{
    register_sysctl_init("fs", fs_shared_sysctls, "fs_shared_sysctls");
    return 0;
}
early_initcall(init_fs_sysctls);

EXPORT_SYMBOL(vfs_get_fsid);
EXPORT_SYMBOL(vfs_statfs);

}  // namespace orvek
