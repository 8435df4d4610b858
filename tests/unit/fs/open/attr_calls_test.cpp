// The attribute and directory calls through their system-call handlers:
// fallocate's check order, the access test with real and effective ids,
// chdir, fchdir and chroot, the chmod and chown families, vhangup, the
// stream and non-seekable marks, and the file-size limit on truncation.
#include <climits>
#include <string>

#include <orvek/capability.h>
#include <orvek/falloc.h>
#include <orvek/security.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/syscalls.h>

#include "lib/test_support.h"
#include "mount.h"
#include "creds.h"
#include "tmpfs_root.h"

namespace {

using namespace orvek;
using opentest::TmpfsRoot;

using opentest::plain_user;
using opentest::with_creds;

// These values combine with |, so 7 is the largest valid mask and 8 the first bit outside it; the
// argument tests below use 8 for that reason.
constexpr int R_OK_ = 4, W_OK_ = 2, X_OK_ = 1;

// The static helpers return a handler's raw result, so a failure arrives as a negative error
// number that a test compares directly with -ENOENT and the like. State that a handler should have
// changed is read from the inode, the file or the mount and not through a second system call.
class AttrCalls : public TmpfsRoot {
protected:
    static long open_fd(const std::string& name, unsigned flags, umode_t mode = 0)
    {
        return call(sys_open, uname(name), flags, mode);
    }
    static long close(long fd) { return call(sys_close, ularg(fd)); }
    // Returns a borrowed pointer: the reference is dropped before returning, so the file stays
    // valid only while its descriptor is open. Null means there is no such descriptor.
    static file* at(long fd)
    {
        file* f = fget_raw(unsigned(fd));
        if (f)
            fput(f);
        return f;
    }
    // The handler reads its arguments from a register frame, because each 64-bit value takes two
    // 32-bit registers with the high half first. An offset of 4096 becomes 0 in gpr[5] and 0x1000
    // in gpr[6]; an offset of -1 fills both with 0xffffffff.
    static long fallocate(long fd, int mode, s64 offset, s64 len)
    {
        pt_regs regs = {};
        regs.gpr[3] = ularg(fd);
        regs.gpr[4] = unsigned(mode);
        regs.gpr[5] = u32(u64(offset) >> 32);
        regs.gpr[6] = u32(offset);
        regs.gpr[7] = u32(u64(len) >> 32);
        regs.gpr[8] = u32(len);
        return sys_ppc_fallocate(&regs);
    }
    static long access(const std::string& name, int mode) { return call(sys_access, uname(name), ularg(mode)); }
    static long faccessat2(long dfd, const std::string& name, int mode, unsigned flags)
    {
        return call(sys_faccessat2, ularg(dfd), uname(name), ularg(mode), flags);
    }
    // The value includes the file type bits, so expectations have to be written as S_IFREG | 0755
    // and not as 0755. With follow false the last link is not resolved and its own mode is
    // returned.
    static umode_t mode_of(const std::string& name, bool follow = true) { return ino(name, follow)->i_mode; }
    // Changes the mount's flag word directly, without a remount, so descriptors opened earlier
    // stay open across the change. A test that sets a flag clears it again before it goes on to
    // calls that should succeed.
    void set_mount_flag(int flag, bool on)
    {
        if (on)
            m->mnt_flags |= flag;
        else
            m->mnt_flags &= ~flag;
    }
};

// ---- Space allocation ----

TEST_F(AttrCalls, FallocateChecksInOrder)
{
    ASSERT_EQ(creat("/f"), 0);
    // Three descriptors of one inode that differ only in access, so a row's result depends on the
    // descriptor it names and not on the file.
    const long rw = open_fd("/f", O_RDWR);
    const long rd = open_fd("/f", O_RDONLY);
    const long path = open_fd("/f", O_PATH);
    ASSERT_GE(rw, 0);
    ASSERT_GE(rd, 0);
    ASSERT_GE(path, 0);
    constexpr int KEEP = FALLOC_FL_KEEP_SIZE, PUNCH = FALLOC_FL_PUNCH_HOLE, ZERO = FALLOC_FL_ZERO_RANGE,
                  COLLAPSE = FALLOC_FL_COLLAPSE_RANGE, INSERT = FALLOC_FL_INSERT_RANGE,
                  UNSHARE = FALLOC_FL_UNSHARE_RANGE;
    // Rows with more than one fault pin the order of the checks. On the read-only descriptor, mode
    // 0x4 with length 0 gives -EINVAL, so the range is tested first; the same mode with length
    // 4096 gives -EOPNOTSUPP, so the mode is tested before write access. The last row adds 2 to
    // LLONG_MAX, which no signed 64-bit end can hold, and it must be refused as too big instead of
    // wrapping to a negative end.
    struct {
        const char* what;
        long fd;
        int mode;
        s64 offset, len;
        long err;
    } cases[] = {
        {"an unknown mode bit", rw, 0x4, 0, 4096, -EOPNOTSUPP},
        {"a hole that would change the size", rw, PUNCH, 0, 4096, -EOPNOTSUPP},
        {"a hole and zeroes at once", rw, PUNCH | ZERO | KEEP, 0, 4096, -EOPNOTSUPP},
        {"collapse with another bit", rw, COLLAPSE | KEEP, 0, 4096, -EINVAL},
        {"insert with another bit", rw, INSERT | ZERO, 0, 4096, -EINVAL},
        {"unshare with zeroes", rw, UNSHARE | ZERO, 0, 4096, -EINVAL},
        {"an empty range", rw, 0, 0, 0, -EINVAL},
        {"a negative offset", rw, 0, -1, 4096, -EINVAL},
        {"the range comes before the mode", rd, 0x4, 0, 0, -EINVAL},
        {"the mode comes before the descriptor's access", rd, 0x4, 0, 4096, -EOPNOTSUPP},
        {"not open for writing", rd, 0, 0, 4096, -EBADF},
        {"a path-only descriptor", path, 0, 0, 4096, -EBADF},
        {"no descriptor", 99, 0, 0, 4096, -EBADF},
        {"past the largest file", rw, 0, ino("/f")->i_sb->s_maxbytes, 1, -EFBIG},
        {"an overflowing range", rw, 0, LLONG_MAX, 2, -EFBIG},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fallocate(c.fd, c.mode, c.offset, c.len), c.err) << c.what;
    EXPECT_EQ(ino("/f")->i_size, 0) << "no refused call changed the file";

    EXPECT_EQ(fallocate(rw, 0, 0, 8192), 0);
    EXPECT_EQ(ino("/f")->i_size, 8192);
    // This range ends at 12288, beyond the size of 8192, so without KEEP the file would grow.
    EXPECT_EQ(fallocate(rw, KEEP, 8192, 4096), 0);
    EXPECT_EQ(ino("/f")->i_size, 8192) << "KEEP_SIZE leaves the size";
    // The same hole without KEEP was refused in the table above; the two bits have to come
    // together.
    EXPECT_EQ(fallocate(rw, PUNCH | KEEP, 0, 4096), 0);
    EXPECT_EQ(ino("/f")->i_size, 8192);
    for (long fd : {rw, rd, path})
        EXPECT_EQ(close(fd), 0);
}

TEST_F(AttrCalls, FallocateByInodeKind)
{
    ASSERT_EQ(creat("/f"), 0);
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(mknod("/fifo", S_IFIFO | 0666), 0);
    ASSERT_EQ(mknod("/chr", S_IFCHR | 0666, MKDEV(1, 3)), 0);
    const long rw = open_fd("/f", O_RDWR);
    ASSERT_GE(rw, 0);
    // The open descriptor keeps the inode in place, so its flags can be changed through this
    // pointer. All the calls up to the operation test use that one descriptor, which shows that
    // the flags are looked at on each call and not just at open.
    inode* i = ino("/f");

    // Append-only files may only grow at the end; immutable ones not at all.
    i->i_flags |= S_APPEND;
    EXPECT_EQ(fallocate(rw, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), -EPERM);
    EXPECT_EQ(fallocate(rw, FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
    EXPECT_EQ(fallocate(rw, 0, 0, 4096), 0);
    // Each step clears the previous flag while setting the next, so a refusal can be traced to a
    // single flag.
    i->i_flags = (i->i_flags & ~S_APPEND) | S_IMMUTABLE;
    EXPECT_EQ(fallocate(rw, 0, 0, 4096), -EPERM);
    i->i_flags = (i->i_flags & ~S_IMMUTABLE) | S_SWAPFILE;
    EXPECT_EQ(fallocate(rw, 0, 0, 4096), -ETXTBSY);
    i->i_flags &= ~S_SWAPFILE;

    // A file system without the operation.
    file* f = at(rw);
    // Only this open file gets the empty table; the inode and other opens keep theirs. The saved
    // table has to be back before the descriptor is closed, so that the file is released through
    // its own operations.
    const file_operations* saved = f->f_op;
    static constexpr file_operations no_fallocate = {};
    f->f_op = &no_fallocate;
    EXPECT_EQ(fallocate(rw, 0, 0, 4096), -EOPNOTSUPP);
    f->f_op = saved;

    // The kind of the inode decides before the operation is looked for; a
    // file open for writing is made of the other kinds' read opens.
    struct {
        const char* name;
        unsigned flags;
        long err;
    } kinds[] = {
        {"/fifo", O_RDONLY | O_NONBLOCK, -ESPIPE},
        {"/d", O_RDONLY | O_DIRECTORY, -EISDIR},
        {"/chr", O_PATH, -ENODEV},
    };
    // vfs_fallocate is called directly because these files have no descriptor. Clearing FMODE_PATH
    // and adding FMODE_WRITE gets each file past the access check that would answer -EBADF, so the
    // answer comes from the inode's kind. The original mode is put back before fput, so the
    // release sees what the open set up.
    for (const auto& k : kinds) {
        int err = 0;
        file* kf = open(k.name, k.flags, &err);
        ASSERT_NE(kf, nullptr) << k.name << " " << err;
        const unsigned mode = kf->f_mode;
        kf->f_mode = (mode & ~FMODE_PATH) | FMODE_WRITE;
        EXPECT_EQ(vfs_fallocate(kf, 0, 0, 4096), k.err) << k.name;
        kf->f_mode = mode;
        fput(kf);
    }
    EXPECT_EQ(close(rw), 0);
}

// ---- Access tests ----

TEST_F(AttrCalls, AccessArgumentsAndNames)
{
    ASSERT_EQ(creat("/f"), 0);
    ASSERT_EQ(symlink("/dangling", "/nowhere"), 0);
    // Used by the two rows with an empty name, where the descriptor itself is the object tested.
    const long fd = open_fd("/f", O_PATH);
    ASSERT_GE(fd, 0);
    struct {
        const char* what;
        long dfd;
        const char* name;
        int mode;
        unsigned flags;
        long err;
    } cases[] = {
        {"exists", AT_FDCWD, "/f", 0, 0, 0},
        {"read and write as root", AT_FDCWD, "/f", R_OK_ | W_OK_, 0, 0},
        {"a mode bit beyond X, W and R", AT_FDCWD, "/f", 8, 0, -EINVAL},
        {"an unknown flag", AT_FDCWD, "/f", 0, 0x1, -EINVAL},
        {"the flags come before the name", AT_FDCWD, "/missing", 0, 0x1, -EINVAL},
        {"missing", AT_FDCWD, "/missing", 0, 0, -ENOENT},
        {"a dangling link is followed", AT_FDCWD, "/dangling", 0, 0, -ENOENT},
        {"a dangling link itself", AT_FDCWD, "/dangling", 0, AT_SYMLINK_NOFOLLOW, 0},
        {"an empty name needs the flag", fd, "", 0, 0, -ENOENT},
        {"an empty name is the descriptor", fd, "", R_OK_, AT_EMPTY_PATH, 0},
        {"the effective ids", AT_FDCWD, "/f", R_OK_, AT_EACCESS, 0},
    };
    // The row with both an unknown flag and a missing name expects -EINVAL, not -ENOENT, which
    // proves that the arguments are checked before any lookup.
    for (const auto& c : cases)
        EXPECT_EQ(faccessat2(c.dfd, c.name, c.mode, c.flags), c.err) << c.what;
    // The two older calls take no flags but must apply the same limit to the mode.
    EXPECT_EQ(call(sys_faccessat, ularg(AT_FDCWD), uname("/f"), 8), -EINVAL);
    EXPECT_EQ(access("/f", 8), -EINVAL);
    EXPECT_EQ(close(fd), 0);
}

TEST_F(AttrCalls, AccessAnswersForTheRealIdsUnlessAskedForTheEffective)
{
    ASSERT_EQ(creat("/root-only", 0600), 0);
    ASSERT_EQ(creat("/user-only", 0600), 0);
    chown("/user-only", 1000, 1000);
    // The column real is what access must answer and eff what AT_EACCESS must answer. In the third
    // row the real id is 0 and the effective id 1000: access judges as root with the permitted
    // capabilities and succeeds, while the effective test has user 1000 without capabilities
    // against a 0600 file of root and gets -EACCES.
    struct {
        const char* what;
        kuid_t uid, euid;
        u64 effective, permitted;
        unsigned securebits;
        const char* name;
        long real, eff;
    } cases[] = {
        // A set-uid-root program run by user 1000.
        {"set-uid root: the real user cannot", 1000, 0, CAP_FULL_SET, CAP_FULL_SET, 0, "/root-only", -EACCES, 0},
        {"set-uid root: the real user's own file", 1000, 0, CAP_FULL_SET, CAP_FULL_SET, 0, "/user-only", 0, 0},
        // A root user running a program set-uid to 1000.
        {"set-uid user: the real root may", 0, 1000, 0, CAP_FULL_SET, 0, "/root-only", 0, -EACCES},
        // Without the set-uid fix-up the capabilities stay what they are.
        {"no fix-up keeps the capabilities", 1000, 1000, CAP_FULL_SET, CAP_FULL_SET, SECURE_NO_SETUID_FIXUP,
         "/root-only", 0, 0},
        {"the fix-up clears them for a user", 1000, 1000, CAP_FULL_SET, CAP_FULL_SET, 0, "/root-only", -EACCES, 0},
    };
    for (const auto& c : cases) {
        // File checks go by fsuid, so it follows the effective id here. That leaves access with
        // real work to do: it has to judge by uid although fsuid says otherwise.
        with_creds who([&](cred* n) {
            n->uid = n->suid = c.uid;
            n->euid = n->fsuid = c.euid;
            n->gid = n->egid = n->sgid = n->fsgid = c.uid;
            n->cap_effective = c.effective;
            n->cap_permitted = c.permitted;
            n->securebits = c.securebits;
        });
        // Compared by pointer, not by content: access may switch to temporary credentials for the
        // lookup, but the very same object must be current again afterwards, on failure as well as
        // on success.
        const cred* before = current_cred();
        EXPECT_EQ(access(c.name, R_OK_), c.real) << c.what;
        EXPECT_EQ(current_cred(), before) << c.what << ": the caller's credentials came back";
        EXPECT_EQ(faccessat2(AT_FDCWD, c.name, R_OK_, AT_EACCESS), c.eff) << c.what;
    }
}

TEST_F(AttrCalls, AccessOnReadOnlyAndNoExecMounts)
{
    // Mode 0755 gives the file its execute bits, so the refusal of X_OK further down comes from
    // the mount and not from the mode. All nodes are made before the mount turns read-only, since
    // creating them afterwards would fail.
    ASSERT_EQ(creat("/f", 0755), 0);
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(mknod("/chr", S_IFCHR | 0666, MKDEV(1, 3)), 0);
    ASSERT_EQ(mknod("/fifo", S_IFIFO | 0666), 0);
    set_mount_flag(MNT_READONLY, true);
    EXPECT_EQ(access("/f", W_OK_), -EROFS);
    EXPECT_EQ(access("/d", W_OK_), -EROFS);
    EXPECT_EQ(access("/f", R_OK_ | X_OK_), 0);
    EXPECT_EQ(access("/chr", W_OK_), 0) << "writing a device does not write the mount";
    EXPECT_EQ(access("/fifo", W_OK_), 0);
    set_mount_flag(MNT_READONLY, false);

    set_mount_flag(MNT_NOEXEC, true);
    EXPECT_EQ(access("/f", X_OK_), -EACCES) << "no program runs from the mount";
    EXPECT_EQ(access("/d", X_OK_), 0) << "directories are still searched";
    EXPECT_EQ(access("/f", R_OK_), 0);
    set_mount_flag(MNT_NOEXEC, false);
    // The same question succeeds once the flag is gone, which ties the earlier -EACCES to
    // MNT_NOEXEC.
    EXPECT_EQ(access("/f", X_OK_), 0);
}

// ---- Working and root directory ----

TEST_F(AttrCalls, ChdirFchdirAndChroot)
{
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(mkdir("/closed", 0700), 0);
    ASSERT_EQ(creat("/f"), 0);
    ASSERT_EQ(symlink("/ld", "/d"), 0);
    path dp = lookup("/d");
    // Kept only to be compared with the process's directories; it is not followed after its
    // reference is dropped.
    const dentry* d = dp.dentry;
    path_put(&dp);
    // The process's directories hold references from here on.
    const path top = {m, m->mnt_root};
    // Changing a directory puts the path it replaces. Without these two references the first
    // successful chdir or chroot would drop a count that the fixture never took.
    path_get(&fs.root);
    path_get(&fs.pwd);

    struct {
        const char* name;
        long err;
    } chdirs[] = {{"/f", -ENOTDIR}, {"/missing", -ENOENT}, {"/ld", 0}, {"/", 0}};
    // Failures come before successes, and the last row returns to the root, so the loop leaves the
    // working directory where it began.
    for (const auto& c : chdirs)
        EXPECT_EQ(call(sys_chdir, uname(c.name)), c.err) << c.name;
    EXPECT_EQ(call(sys_chdir, uname("/ld")), 0);
    EXPECT_EQ(fs.pwd.dentry, d) << "the link was followed to the directory";
    {
        with_creds who(plain_user(1000, 1000));
        EXPECT_EQ(call(sys_chdir, uname("/closed")), -EACCES);
    }

    // fchdir takes path-only descriptors of directories.
    EXPECT_EQ(call(sys_chdir, uname("/")), 0);
    const long dpath = open_fd("/d", O_PATH | O_DIRECTORY);
    const long fpath = open_fd("/f", O_PATH);
    ASSERT_GE(dpath, 0);
    ASSERT_GE(fpath, 0);
    EXPECT_EQ(call(sys_fchdir, ularg(fpath)), -ENOTDIR);
    EXPECT_EQ(call(sys_fchdir, ularg(99)), -EBADF);
    EXPECT_EQ(call(sys_fchdir, ularg(dpath)), 0);
    EXPECT_EQ(fs.pwd.dentry, d);
    {
        with_creds who(plain_user(1000, 1000));
        // A path-only open asks for no right on the directory itself, so user 1000 gets the
        // descriptor despite mode 0700. The refusal then has to come from fchdir's own search
        // check.
        const long closed = open_fd("/closed", O_PATH);
        ASSERT_GE(closed, 0);
        EXPECT_EQ(call(sys_fchdir, ularg(closed)), -EACCES);
        EXPECT_EQ(close(closed), 0);
    }

    // chroot checks the search right first, then the capability.
    const dentry* root = fs.root.dentry;
    {
        // This user lacks both the search right on /closed and the capability. Getting -EACCES
        // there and -EPERM for /d is what shows the order of the two checks.
        with_creds who(plain_user(1000, 1000));
        EXPECT_EQ(call(sys_chroot, uname("/closed")), -EACCES);
        EXPECT_EQ(call(sys_chroot, uname("/d")), -EPERM);
    }
    {
        // plain_user must run first: it zeroes the capability sets and would wipe out the single
        // bit set after it.
        with_creds who([](cred* c) {
            plain_user(1000, 1000)(c);
            c->cap_effective = 1ull << CAP_SYS_CHROOT;
        });
        EXPECT_EQ(call(sys_chroot, uname("/f")), -ENOTDIR);
        EXPECT_EQ(fs.root.dentry, root);
        EXPECT_EQ(call(sys_chroot, uname("/d")), 0);
    }
    EXPECT_EQ(fs.root.dentry, d);
    // Both directories return to the top of the mount, so later names resolve as before the
    // chroot. The puts then give up the references taken at the start, and the fixture is left
    // with uncounted paths again.
    set_fs_root(&fs, &top);
    set_fs_pwd(&fs, &top);
    path_put(&fs.root);
    path_put(&fs.pwd);
    EXPECT_EQ(close(dpath), 0);
    EXPECT_EQ(close(fpath), 0);
}

// ---- Mode and owner ----

TEST_F(AttrCalls, ChmodKeepsTheTypeAndChecksItsFlags)
{
    ASSERT_EQ(creat("/f"), 0);
    ASSERT_EQ(creat("/g"), 0);
    ASSERT_EQ(symlink("/l", "/f"), 0);
    // The argument has all the type bits set on purpose. Only the permission part may be used, so
    // 0170755 must leave 0100755 on the regular file.
    EXPECT_EQ(call(sys_chmod, uname("/l"), 0170755), 0);
    EXPECT_EQ(mode_of("/f"), S_IFREG | 0755) << "the link was followed; the type bits stay";
    EXPECT_EQ(call(sys_chmod, uname("/missing"), 0600), -ENOENT);

    const long fd = open_fd("/g", O_RDONLY);
    const long path = open_fd("/g", O_PATH);
    ASSERT_GE(fd, 0);
    ASSERT_GE(path, 0);
    EXPECT_EQ(call(sys_fchmod, ularg(fd), 04700), 0);
    EXPECT_EQ(mode_of("/g"), S_IFREG | 04700);
    EXPECT_EQ(call(sys_fchmod, ularg(path), 0600), -EBADF) << "a path-only descriptor";
    EXPECT_EQ(call(sys_fchmod, ularg(99), 0600), -EBADF);

    EXPECT_EQ(call(sys_fchmodat, ularg(AT_FDCWD), uname("/g"), 0640), 0);
    EXPECT_EQ(mode_of("/g"), S_IFREG | 0640);
    EXPECT_EQ(call(sys_fchmodat2, ularg(AT_FDCWD), uname("/g"), 0600, 0x1), -EINVAL);
    // AT_EACCESS is accepted by faccessat2 above but has no meaning for a mode change, so here it
    // counts as an unknown flag.
    EXPECT_EQ(call(sys_fchmodat2, ularg(AT_FDCWD), uname("/g"), 0600, AT_EACCESS), -EINVAL);
    EXPECT_EQ(call(sys_fchmodat2, ularg(path), uname(""), 0604, 0), -ENOENT);
    // The same path-only descriptor that fchmod refused with -EBADF is accepted as the starting
    // point of an empty name.
    EXPECT_EQ(call(sys_fchmodat2, ularg(path), uname(""), 0604, AT_EMPTY_PATH), 0);
    EXPECT_EQ(mode_of("/g"), S_IFREG | 0604);
    {
        with_creds who(plain_user(1000, 1000));
        EXPECT_EQ(call(sys_chmod, uname("/g"), 0777), -EPERM) << "not the owner";
    }
    set_mount_flag(MNT_READONLY, true);
    EXPECT_EQ(call(sys_chmod, uname("/g"), 0777), -EROFS);
    // The descriptor was opened while the mount was writable; the mount is still asked again at
    // the time of the change.
    EXPECT_EQ(call(sys_fchmod, ularg(fd), 0777), -EROFS);
    set_mount_flag(MNT_READONLY, false);
    EXPECT_EQ(mode_of("/g"), S_IFREG | 0604);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(close(path), 0);
}

TEST_F(AttrCalls, ChownFamily)
{
    ASSERT_EQ(creat("/plain"), 0);
    ASSERT_EQ(creat("/suid", 04755), 0);
    ASSERT_EQ(creat("/sgid", 02755), 0);
    ASSERT_EQ(mkdir("/dir", 02755), 0);
    ASSERT_EQ(symlink("/l", "/plain"), 0);
    // All 32 bits set, 0xffffffff, is the value that means "leave this id alone".
    const u32 keep = u32(-1);

    inode* plain = ino("/plain");
    // A recognisable time, set by hand, makes an update visible even if the clock has hardly
    // moved. The check below fails only when both fields are still the planted ones.
    plain->i_ctime = {0x7000000, 7};
    EXPECT_EQ(call(sys_chown, uname("/plain"), keep, keep), 0);
    EXPECT_EQ(plain->i_uid, 0u);
    EXPECT_EQ(plain->i_gid, 0u);
    EXPECT_EQ(plain->i_mode, S_IFREG | 0644) << "-1 and -1 change no id and no mode";
    EXPECT_FALSE(plain->i_ctime.tv_sec == 0x7000000 && plain->i_ctime.tv_nsec == 7) << "the change time was updated";

    struct {
        const char* name;
        u32 uid, gid;
        kuid_t want_uid;
        kgid_t want_gid;
        umode_t want_mode;
    } cases[] = {
        {"/suid", 1000, keep, 1000, 0, S_IFREG | 0755},     // a new owner takes set-uid away
        {"/sgid", keep, 1000, 0, 1000, S_IFREG | 0755},     // and set-group-id of a group-run file
        {"/dir", 1000, 1000, 1000, 1000, S_IFDIR | 02755},  // a directory keeps its bits
        {"/l", 7, 8, 7, 8, S_IFREG | 0644},                 // chown follows the link
    };
    // The rows leave state behind: the one for /l goes through the link and gives /plain the owner
    // 7, which the lchown check below relies on.
    for (const auto& c : cases) {
        EXPECT_EQ(call(sys_chown, uname(c.name), c.uid, c.gid), 0) << c.name;
        inode* i = ino(c.name);
        EXPECT_EQ(i->i_uid, c.want_uid) << c.name;
        EXPECT_EQ(i->i_gid, c.want_gid) << c.name;
        EXPECT_EQ(i->i_mode, c.want_mode) << c.name;
    }

    // lchown and AT_SYMLINK_NOFOLLOW change the link itself.
    EXPECT_EQ(call(sys_lchown, uname("/l"), 5, 6), 0);
    EXPECT_EQ(ino("/l", false)->i_uid, 5u);
    EXPECT_EQ(plain->i_uid, 7u);
    EXPECT_EQ(call(sys_fchownat, ularg(AT_FDCWD), uname("/l"), 9, keep, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(ino("/l", false)->i_uid, 9u);
    EXPECT_EQ(call(sys_fchownat, ularg(AT_FDCWD), uname("/l"), 9, keep, AT_EACCESS), -EINVAL);

    // A read-only descriptor is enough, because changing the owner does not write the file's data.
    const long fd = open_fd("/plain", O_RDONLY);
    const long path = open_fd("/plain", O_PATH);
    ASSERT_GE(fd, 0);
    ASSERT_GE(path, 0);
    EXPECT_EQ(call(sys_fchown, ularg(fd), 11, 12), 0);
    EXPECT_EQ(plain->i_uid, 11u);
    EXPECT_EQ(plain->i_gid, 12u);
    EXPECT_EQ(call(sys_fchown, ularg(path), 1, 1), -EBADF);
    EXPECT_EQ(call(sys_fchownat, ularg(path), uname(""), 13, keep, AT_EMPTY_PATH), 0);
    EXPECT_EQ(plain->i_uid, 13u);
    {
        // The file belongs to 13 by now, so user 1000 is a stranger trying to take it over and
        // gets -EPERM.
        with_creds who(plain_user(1000, 1000));
        EXPECT_EQ(call(sys_chown, uname("/plain"), 1000, keep), -EPERM);
    }
    set_mount_flag(MNT_READONLY, true);
    EXPECT_EQ(call(sys_chown, uname("/plain"), 0, 0), -EROFS);
    EXPECT_EQ(call(sys_fchown, ularg(fd), 0, 0), -EROFS);
    set_mount_flag(MNT_READONLY, false);
    EXPECT_EQ(plain->i_uid, 13u);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(close(path), 0);
}

TEST_F(AttrCalls, VhangupNeedsTheTerminalCapability)
{
    {
        // Id 0 without capabilities is refused, so it is the capability that counts and not being
        // root. The inner scope ends before the next one starts, because with_creds copies the
        // current credentials and would otherwise copy the stripped ones.
        with_creds who(plain_user(0, 0));
        EXPECT_EQ(call(sys_vhangup, 0), -EPERM);
    }
    with_creds who([](cred* c) { c->cap_effective = 1ull << CAP_SYS_TTY_CONFIG; });
    EXPECT_EQ(call(sys_vhangup, 0), 0);
}

// ---- Seekability and size limits ----

TEST_F(AttrCalls, StreamAndNonSeekableMarks)
{
    ASSERT_EQ(creat("/f"), 0);
    const long fd = open_fd("/f", O_RDWR);
    ASSERT_GE(fd, 0);
    file* f = at(fd);
    const unsigned seekable = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    // The bits are set by hand, so that their disappearance below is due to nonseekable_open and
    // not to what the file system granted at open.
    f->f_mode |= seekable | FMODE_ATOMIC_POS;
    EXPECT_EQ(nonseekable_open(f->f_inode, f), 0);
    EXPECT_EQ(f->f_mode & (seekable | FMODE_STREAM), 0u);
    EXPECT_NE(f->f_mode & FMODE_ATOMIC_POS, 0u) << "a non-seekable file keeps its position";
    // The previous call removed these bits; they are put back so that stream_open has something to
    // clear. Unlike the first call it must also drop FMODE_ATOMIC_POS, since a stream has no
    // position to protect.
    f->f_mode |= seekable;
    EXPECT_EQ(stream_open(f->f_inode, f), 0);
    EXPECT_EQ(f->f_mode & (seekable | FMODE_ATOMIC_POS), 0u);
    EXPECT_NE(f->f_mode & FMODE_STREAM, 0u);
    EXPECT_EQ(close(fd), 0);
}

TEST_F(AttrCalls, TruncationBeyondTheFileSizeLimit)
{
    ASSERT_EQ(creat("/f"), 0);
    const long fd = open_fd("/f", O_RDWR);
    ASSERT_GE(fd, 0);
    // Blocked, so that the signal stays pending to be looked at.
    const orvek::sigset_t saved_blocked = current->blocked;
    sigaddset(&current->blocked, SIGXFSZ);
    const u32 saved = current->signal->rlimits[RLIMIT_FSIZE_INDEX][0];
    // Entry 0 is the soft limit. A size equal to it is allowed, so 16384 passes without a signal
    // and 16385 is the first to fail.
    current->signal->rlimits[RLIMIT_FSIZE_INDEX][0] = 16384;
    EXPECT_EQ(call(sys_truncate, uname("/f"), 16384), 0);
    EXPECT_FALSE(sigismember(&current->pending.signal, SIGXFSZ));
    EXPECT_EQ(call(sys_truncate, uname("/f"), 16385), -EFBIG);
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGXFSZ));
    // Removes the signal left by truncate, so that the next check can only see the one raised by
    // ftruncate.
    flush_signals(current);
    EXPECT_EQ(call(sys_ftruncate, ularg(fd), 20000), -EFBIG);
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGXFSZ));
    EXPECT_EQ(call(sys_ftruncate, ularg(fd), 100), 0) << "shrinking is not limited";
    current->signal->rlimits[RLIMIT_FSIZE_INDEX][0] = saved;
    // The pending signal has to go before the old mask returns. Unblocked while still pending,
    // SIGXFSZ could be delivered, and its default action ends the task.
    flush_signals(current);
    current->blocked = saved_blocked;
    EXPECT_EQ(ino("/f")->i_size, 100);
    EXPECT_EQ(close(fd), 0);
}

}  // namespace
