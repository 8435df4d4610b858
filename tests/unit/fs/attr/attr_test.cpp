// Attribute changes and timestamps: the rights of chmod, chown and chgrp,
// the set-group-id rules, the kill bits of writes and S_NOSEC, size limits,
// the notification events, timestamp truncation and the relative access
// time over a day of the clock.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/timekeeping.h>

#include "caller.h"
#include "fs/walkfs.h"
#include "internal.h"
#include "lib/fault_inject.h"
#include "lib/test_support.h"

namespace {

using namespace orvek;
using attrtest::as_caller;
using attrtest::CAP;

constexpr kuid_t OWNER = 10;
constexpr kgid_t GROUP = 20;

// Counts the calls of the file system's setattr, then does the default.
int setattr_calls = 0;
int counting_setattr(mnt_idmap* idmap, dentry* d, iattr* attr)
{
    setattr_calls++;
    int error = setattr_prepare(idmap, d, attr);
    if (error)
        return error;
    setattr_copy(idmap, d_inode(d), attr);
    return 0;
}
const inode_operations counting_iops = {.setattr = counting_setattr};

void set_clock(s64 sec, long nsec = 0)
{
    timespec64 ts = {sec, nsec};
    ASSERT_EQ(do_settimeofday64(&ts), 0);
}

class Attr : public ::testing::Test {
protected:
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    std::vector<path> held;
    int names = 0;

    void SetUp() override
    {
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(mnt));
        setattr_calls = 0;
    }
    void TearDown() override
    {
        for (path& p : held)
            path_put(&p);
        mntput(mnt);
        walkfs::settle();
    }
    // A new name of the instance, looked up: its dentry (held by the test).
    dentry* make(umode_t mode, kuid_t uid = OWNER, kgid_t gid = GROUP)
    {
        std::string name = "f" + std::to_string(names++);
        walkfs::node* n = walkfs::add(&inst, &inst.root, name, mode, S_ISLNK(mode) ? "target" : "");
        n->uid = uid;
        n->gid = gid;
        path p;
        EXPECT_EQ(vfs_path_lookup(mnt->mnt_root, mnt, name.c_str(), 0, &p), 0);
        held.push_back(p);
        d_inode(p.dentry)->i_op = S_ISLNK(mode) ? d_inode(p.dentry)->i_op : &counting_iops;
        return p.dentry;
    }
    static int change(dentry* d, iattr a)
    {
        inode_lock(d_inode(d));
        int ret = notify_change(&nop_mnt_idmap, d, &a, nullptr);
        inode_unlock(d_inode(d));
        return ret;
    }
    static iattr mode_to(umode_t m)
    {
        iattr a{};
        a.ia_valid = ATTR_MODE | ATTR_CTIME;
        a.ia_mode = m;
        return a;
    }
};

TEST_F(Attr, ChmodRightsAndSetGroupIdStripping)
{
    struct {
        kuid_t uid;
        kgid_t gid;
        std::initializer_list<kgid_t> groups;
        u64 caps;
        umode_t request;
        int want;
        umode_t mode_after;
    } cases[] = {
        // The owner outside the file's group: set-user-id stays, set-group-id goes.
        {OWNER, 30, {}, 0, 04755, 0, 04755},
        {OWNER, 30, {}, 0, 02755, 0, 00755},
        // A member of the group, by primary or supplementary group, keeps it.
        {OWNER, GROUP, {}, 0, 02755, 0, 02755},
        {OWNER, 30, {GROUP}, 0, 02755, 0, 02755},
        {OWNER, 30, {}, CAP(CAP_FSETID), 02755, 0, 02755},
        // Not the owner: CAP_FOWNER is needed, and it does not keep set-group-id.
        {11, 30, {}, 0, 00600, -EPERM, 00644},
        {11, 30, {}, CAP(CAP_FOWNER), 02755, 0, 00755},
        {11, 30, {}, CAP(CAP_FOWNER) | CAP(CAP_FSETID), 02755, 0, 02755},
    };
    int n = 0;
    for (auto& c : cases) {
        dentry* d = make(S_IFREG | 0644);
        {
            as_caller who(c.uid, c.gid, c.caps, c.groups);
            EXPECT_EQ(change(d, mode_to(S_IFREG | c.request)), c.want) << "case " << n;
        }
        EXPECT_EQ(d_inode(d)->i_mode, S_IFREG | c.mode_after) << "case " << n;
        n++;
    }
}

TEST_F(Attr, LocksWithoutLeasesNeedNoBreakOfDelegations)
{
    ASSERT_EQ(filelock_init(), 0);
    dentry* d = make(S_IFREG | 0644);
    // A lock context, as any file lock leaves behind, but no lease in it.
    ASSERT_NE(locks_get_lock_context(d_inode(d), F_WRLCK), nullptr);
    as_caller owner(OWNER, GROUP, 0);
    {
        fault::scope no_memory;
        EXPECT_EQ(change(d, mode_to(0600)), 0);
    }
    EXPECT_EQ(d_inode(d)->i_mode & 07777, 0600);
}

TEST_F(Attr, ChmodRefusals)
{
    as_caller who(OWNER, GROUP, 0);
    dentry* link = make(S_IFLNK | 0777);
    EXPECT_EQ(change(link, mode_to(S_IFLNK | 0700)), -EOPNOTSUPP);

    for (unsigned flag : {S_IMMUTABLE, S_APPEND}) {
        dentry* d = make(S_IFREG | 0644);
        d_inode(d)->i_flags |= flag;
        EXPECT_EQ(change(d, mode_to(S_IFREG | 0600)), -EPERM);
        iattr own{};
        own.ia_valid = ATTR_UID;
        own.ia_vfsuid = vfsuid_t{OWNER};
        EXPECT_EQ(change(d, own), -EPERM);
        EXPECT_EQ(d_inode(d)->i_mode, S_IFREG | 0644);
    }
    EXPECT_EQ(setattr_calls, 0);
}

TEST_F(Attr, ChownRights)
{
    struct {
        kuid_t caller;
        u64 caps;
        kuid_t to;
        int want;
    } cases[] = {
        {OWNER, 0, OWNER, 0},  // a change to the same owner by the owner
        {OWNER, 0, 11, -EPERM},
        {11, 0, 11, -EPERM},
        {11, CAP(CAP_FOWNER), 12, -EPERM},
        {11, CAP(CAP_CHOWN), 12, 0},
    };
    int n = 0;
    for (auto& c : cases) {
        dentry* d = make(S_IFREG | 0644);
        {
            as_caller who(c.caller, 30, c.caps);
            iattr a{};
            a.ia_valid = ATTR_UID | ATTR_CTIME;
            a.ia_vfsuid = vfsuid_t{c.to};
            EXPECT_EQ(change(d, a), c.want) << "case " << n;
        }
        EXPECT_EQ(d_inode(d)->i_uid, c.want ? OWNER : c.to) << "case " << n;
        n++;
    }
}

TEST_F(Attr, ChgrpRights)
{
    struct {
        kuid_t caller;
        std::initializer_list<kgid_t> groups;
        u64 caps;
        kgid_t to;
        int want;
    } cases[] = {
        {OWNER, {}, 0, GROUP, 0},    // the same group, not a member
        {OWNER, {21}, 0, 21, 0},     // one of the owner's groups
        {OWNER, {21}, 0, 22, -EPERM},
        {11, {21}, 0, 21, -EPERM},   // a member, but not the owner
        {11, {}, CAP(CAP_CHOWN), 22, 0},
    };
    int n = 0;
    for (auto& c : cases) {
        dentry* d = make(S_IFREG | 0644);
        {
            as_caller who(c.caller, 30, c.caps, c.groups);
            iattr a{};
            a.ia_valid = ATTR_GID | ATTR_CTIME;
            a.ia_vfsgid = vfsgid_t{c.to};
            EXPECT_EQ(change(d, a), c.want) << "case " << n;
        }
        EXPECT_EQ(d_inode(d)->i_gid, c.want ? GROUP : c.to) << "case " << n;
        n++;
    }
}

TEST_F(Attr, OwnerWithoutAMappingOverflows)
{
    as_caller who(0, 0, CAP(CAP_CHOWN));
    dentry* d = make(S_IFREG | 0644);
    iattr a{};
    a.ia_valid = ATTR_UID;
    a.ia_vfsuid = INVALID_VFSUID;
    EXPECT_EQ(change(d, a), -EOVERFLOW);
    a.ia_valid = ATTR_GID;
    a.ia_vfsgid = INVALID_VFSGID;
    EXPECT_EQ(change(d, a), -EOVERFLOW);
    EXPECT_EQ(setattr_calls, 0);
}

TEST_F(Attr, KillBitsChangeOnlyWhatIsSet)
{
    as_caller who(OWNER, GROUP, 0);
    // Nothing to kill: no change and no call of the file system.
    dentry* plain = make(S_IFREG | 0755);
    iattr kill{};
    kill.ia_valid = ATTR_KILL_SUID;
    EXPECT_EQ(change(plain, kill), 0);
    EXPECT_EQ(setattr_calls, 0);

    dentry* suid = make(S_IFREG | 06755);
    EXPECT_EQ(change(suid, kill), 0);
    EXPECT_EQ(setattr_calls, 1);
    EXPECT_EQ(d_inode(suid)->i_mode, S_IFREG | 02755);
    kill.ia_valid = ATTR_KILL_SGID;
    EXPECT_EQ(change(suid, kill), 0);
    EXPECT_EQ(d_inode(suid)->i_mode, S_IFREG | 0755);
}

TEST_F(Attr, ForcedChangesSkipRightsButNotSizeLimits)
{
    as_caller who(11, 30, 0);
    dentry* d = make(S_IFREG | 0644);
    iattr a{};
    a.ia_valid = ATTR_UID | ATTR_FORCE;
    a.ia_vfsuid = vfsuid_t{12};
    EXPECT_EQ(change(d, a), 0);
    EXPECT_EQ(d_inode(d)->i_uid, 12u);

    a.ia_valid = ATTR_SIZE | ATTR_FORCE;
    a.ia_size = -1;
    EXPECT_EQ(change(d, a), -EINVAL);
}

TEST_F(Attr, NewSizeLimits)
{
    dentry* d = make(S_IFREG | 0644);
    inode* ino = d_inode(d);
    ino->i_size = 10000;
    EXPECT_EQ(inode_newsize_ok(ino, -1), -EINVAL);
    EXPECT_EQ(inode_newsize_ok(ino, 5000), 0);
    EXPECT_EQ(inode_newsize_ok(ino, ino->i_sb->s_maxbytes), 0);
    EXPECT_EQ(inode_newsize_ok(ino, ino->i_sb->s_maxbytes + 1), -EFBIG);

    // Shrinking a swap file is refused; growing it is not.
    ino->i_flags |= S_SWAPFILE;
    EXPECT_EQ(inode_newsize_ok(ino, 5000), -ETXTBSY);
    EXPECT_EQ(inode_newsize_ok(ino, 20000), 0);
    ino->i_flags &= ~S_SWAPFILE;

    // Beyond the file-size limit: SIGXFSZ and -EFBIG; up to it is fine. The
    // signal is blocked so that the first task keeps it pending.
    orvek::sigset_t saved_blocked = current->blocked;
    sigaddset(&current->blocked, SIGXFSZ);
    u32 saved = current->signal->rlimits[RLIMIT_FSIZE_INDEX][0];
    current->signal->rlimits[RLIMIT_FSIZE_INDEX][0] = 16384;
    EXPECT_EQ(inode_newsize_ok(ino, 16384), 0);
    EXPECT_FALSE(sigismember(&current->pending.signal, SIGXFSZ));
    EXPECT_EQ(inode_newsize_ok(ino, 16385), -EFBIG);
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGXFSZ));
    current->signal->rlimits[RLIMIT_FSIZE_INDEX][0] = saved;
    flush_signals(current);
    current->blocked = saved_blocked;
}

TEST_F(Attr, TouchNeedsWritePermissionExplicitTimesOwnership)
{
    dentry* d = make(S_IFREG | 0646);
    iattr touch{};
    touch.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_CTIME | ATTR_TOUCH;
    iattr set{};
    set.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_CTIME | ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET;
    set.ia_atime = {1000, 0};
    set.ia_mtime = {2000, 0};
    {
        as_caller other(11, 30, 0);
        EXPECT_EQ(change(d, touch), 0);
        EXPECT_EQ(change(d, set), -EPERM);
    }
    {
        as_caller owner(OWNER, 30, 0);
        EXPECT_EQ(change(d, set), 0);
        EXPECT_EQ(d_inode(d)->i_atime.tv_sec, 1000);
        EXPECT_EQ(d_inode(d)->i_mtime.tv_sec, 2000);
    }
    dentry* ro = make(S_IFREG | 0644);
    {
        as_caller other(11, 30, 0);
        EXPECT_EQ(change(ro, touch), -EACCES);
    }
    d_inode(ro)->i_flags |= S_IMMUTABLE;
    as_caller owner(OWNER, 30, 0);
    EXPECT_EQ(change(ro, touch), -EPERM);
}

TEST(AttrEvents, OneEventPerChange)
{
    struct {
        unsigned valid;
        umode_t mode;
        u32 mask;
    } cases[] = {
        {ATTR_ATIME | ATTR_MTIME | ATTR_CTIME, S_IFREG, 0x4},
        {ATTR_ATIME | ATTR_CTIME, S_IFREG, 0x1},
        {ATTR_MTIME | ATTR_CTIME, S_IFREG, 0x2},
        {ATTR_SIZE, S_IFREG, 0x2},
        {ATTR_SIZE | ATTR_MTIME | ATTR_CTIME, S_IFREG, 0x2},
        {ATTR_MODE, S_IFDIR, 0x40000004},
        {ATTR_UID | ATTR_GID, S_IFREG, 0x4},
        {ATTR_CTIME, S_IFDIR, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(notify_change_event_mask(c.valid, c.mode), c.mask) << std::hex << c.valid;
}

TEST_F(Attr, SetIdBitsAWriteMustDrop)
{
    struct {
        umode_t mode;
        kgid_t caller_gid;
        u64 caps;
        int want;
    } cases[] = {
        {S_IFREG | 04755, GROUP, 0, int(ATTR_KILL_SUID)},
        {S_IFREG | 06755, GROUP, 0, int(ATTR_KILL_SUID | ATTR_KILL_SGID)},
        // Without group execute, a member of the group keeps set-group-id.
        {S_IFREG | 02745, GROUP, 0, 0},
        {S_IFREG | 02745, 30, 0, int(ATTR_KILL_SGID)},
        {S_IFREG | 06755, 30, CAP(CAP_FSETID), 0},
        {S_IFDIR | 04755, 30, 0, 0},
        {S_IFREG | 0755, 30, 0, 0},
    };
    int n = 0;
    for (auto& c : cases) {
        dentry* d = make(c.mode);
        as_caller who(11, c.caller_gid, c.caps);
        EXPECT_EQ(setattr_should_drop_suidgid(&nop_mnt_idmap, d_inode(d)), c.want) << "case " << n;
        EXPECT_EQ(dentry_needs_remove_privs(&nop_mnt_idmap, d), c.want) << "case " << n;
        n++;
    }
}

TEST_F(Attr, ModeOfNewFilesInSetGroupIdDirectories)
{
    dentry* dir = make(S_IFDIR | 02775);
    dentry* plain = make(S_IFDIR | 0775);
    struct {
        dentry* in;
        umode_t mode;
        kgid_t caller_gid;
        u64 caps;
        umode_t want;
    } cases[] = {
        {dir, S_IFDIR | 02755, 30, 0, S_IFDIR | 02755},
        {dir, S_IFREG | 02750, 30, 0, S_IFREG | 00750},
        {dir, S_IFREG | 02640, 30, 0, S_IFREG | 02640},
        {dir, S_IFREG | 02750, GROUP, 0, S_IFREG | 02750},
        {dir, S_IFREG | 02750, 30, CAP(CAP_FSETID), S_IFREG | 02750},
        {plain, S_IFREG | 02750, 30, 0, S_IFREG | 02750},
        {nullptr, S_IFREG | 02750, 30, 0, S_IFREG | 02750},
    };
    int n = 0;
    for (auto& c : cases) {
        as_caller who(11, c.caller_gid, c.caps);
        EXPECT_EQ(mode_strip_sgid(&nop_mnt_idmap, c.in ? d_inode(c.in) : nullptr, c.mode), c.want) << "case " << n;
        n++;
    }
}

// An open file of a dentry of the instance.
file open_file(vfsmount* mnt, dentry* d)
{
    file f{};
    f.f_path = {mnt, d};
    f.f_inode = d_inode(d);
    f.f_mode = FMODE_READ | FMODE_WRITE;
    return f;
}

TEST_F(Attr, WritesStripSetUserIdOnceThenSkipTheCheck)
{
    mnt->mnt_sb->s_flags |= SB_NOSEC;
    dentry* d = make(S_IFREG | 06755);
    file f = open_file(mnt, d);
    as_caller who(11, 30, 0);

    kiocb nowait{};
    nowait.ki_filp = &f;
    nowait.ki_flags = IOCB_NOWAIT;
    // Writers hold the inode lock.
    inode_lock(d_inode(d));
    EXPECT_EQ(kiocb_modified(&nowait), -EAGAIN);
    EXPECT_EQ(d_inode(d)->i_mode, S_IFREG | 06755);

    EXPECT_EQ(file_remove_privs(&f), 0);
    inode_unlock(d_inode(d));
    EXPECT_EQ(d_inode(d)->i_mode, S_IFREG | 0755);
    EXPECT_TRUE(d_inode(d)->i_flags & S_NOSEC);

    // A set-id mode set again ends the cached answer.
    {
        as_caller owner(OWNER, GROUP, 0);
        EXPECT_EQ(change(d, mode_to(S_IFREG | 04755)), 0);
    }
    EXPECT_FALSE(d_inode(d)->i_flags & S_NOSEC);
    inode_lock(d_inode(d));
    EXPECT_EQ(file_modified(&f), 0);
    inode_unlock(d_inode(d));
    EXPECT_EQ(d_inode(d)->i_mode, S_IFREG | 0755);
}

TEST_F(Attr, WritesUpdateModificationAndChangeTimes)
{
    set_clock(1700000000, 500000000);
    dentry* d = make(S_IFREG | 0644);
    inode* ino = d_inode(d);
    ino->i_mtime = ino->i_ctime = {1000, 0};
    file f = open_file(mnt, d);

    // The instance keeps whole seconds.
    EXPECT_EQ(inode_needs_update_time(ino), S_MTIME | S_CTIME);
    EXPECT_EQ(file_update_time(&f), 0);
    EXPECT_EQ(ino->i_mtime.tv_sec, 1700000000);
    EXPECT_EQ(ino->i_mtime.tv_nsec, 0);
    EXPECT_EQ(ino->i_ctime.tv_sec, 1700000000);
    EXPECT_TRUE(ino->i_state & I_DIRTY_SYNC);
    // A second write in the same second has nothing to do.
    EXPECT_EQ(inode_needs_update_time(ino), 0);

    // With no-cmtime writes, only privileges would be looked at.
    ino->i_mtime = {1000, 0};
    f.f_mode |= FMODE_NOCMTIME;
    EXPECT_EQ(file_modified(&f), 0);
    EXPECT_EQ(ino->i_mtime.tv_sec, 1000);
    f.f_mode &= ~FMODE_NOCMTIME;

    kiocb nowait{};
    nowait.ki_filp = &f;
    nowait.ki_flags = IOCB_NOWAIT;
    EXPECT_EQ(kiocb_modified(&nowait), -EAGAIN);
    EXPECT_EQ(file_modified(&f), 0);
    EXPECT_EQ(ino->i_mtime.tv_sec, 1700000000);

    // A read-only mount refuses write access: the update is skipped.
    ino->i_mtime = {1000, 0};
    mnt->mnt_flags |= MNT_READONLY;
    EXPECT_EQ(file_update_time(&f), 0);
    EXPECT_EQ(ino->i_mtime.tv_sec, 1000);
    mnt->mnt_flags &= ~MNT_READONLY;
}

TEST_F(Attr, ChangeCounterMovesOnlyWhenQueried)
{
    set_clock(1700000100);
    mnt->mnt_sb->s_flags |= SB_I_VERSION;
    dentry* d = make(S_IFREG | 0644);
    inode* ino = d_inode(d);
    ino->i_mtime = ino->i_ctime = {1700000100, 0};
    ino->i_version = 4;
    EXPECT_EQ(inode_needs_update_time(ino), 0);
    ino->i_version |= I_VERSION_QUERIED;
    EXPECT_EQ(inode_needs_update_time(ino), S_VERSION);
    EXPECT_EQ(inode_update_timestamps(ino, S_VERSION), S_VERSION);
    EXPECT_EQ(ino->i_version, 6u);
    // Changed times force an increment even unqueried.
    ino->i_mtime = {5, 0};
    EXPECT_EQ(inode_update_timestamps(ino, S_MTIME), S_MTIME | S_VERSION);
    EXPECT_EQ(ino->i_version, 8u);
}

TEST_F(Attr, TimestampTruncation)
{
    dentry* d = make(S_IFREG | 0644);
    inode* ino = d_inode(d);
    superblock* sb = ino->i_sb;
    struct {
        u32 gran;
        s64 min, max;
        timespec64 in;
        timespec64 want;
    } cases[] = {
        {1000000000, -100, 1000000, {5, 999999999}, {5, 0}},
        {100, -100, 1000000, {5, 123456789}, {5, 123456700}},
        {1, -100, 1000000, {5, 123456789}, {5, 123456789}},
        {1000, -100, 1000000, {5, 999}, {5, 0}},
        // Beyond either end: clamped, with no nanoseconds.
        {1, -100, 1000000, {2000000, 5}, {1000000, 0}},
        {1, -100, 1000000, {-200, 5}, {-100, 0}},
        {1, -100, 1000000, {1000000, 5}, {1000000, 0}},
    };
    int n = 0;
    for (auto& c : cases) {
        sb->s_time_gran = c.gran;
        sb->s_time_min = c.min;
        sb->s_time_max = c.max;
        timespec64 got = timestamp_truncate(c.in, ino);
        EXPECT_EQ(got.tv_sec, c.want.tv_sec) << "case " << n;
        EXPECT_EQ(got.tv_nsec, c.want.tv_nsec) << "case " << n;
        n++;
    }
    libtest::log_capture log;
    sb->s_time_gran = 0;
    timespec64 got = timestamp_truncate({7, 123}, ino);
    EXPECT_EQ(got.tv_nsec, 123);
    EXPECT_NE(log.text().find("invalid file time granularity: 0"), std::string::npos) << log.text();
}

TEST_F(Attr, RelativeAccessTimeOverADay)
{
    const s64 t0 = 1700010000;
    set_clock(t0);
    mnt->mnt_flags |= MNT_RELATIME;
    dentry* d = make(S_IFREG | 0644);
    inode* ino = d_inode(d);
    path p = {mnt, d};
    ino->i_atime = ino->i_mtime = ino->i_ctime = {t0 - 10, 0};

    // A read after a write updates the access time; the next one does not.
    EXPECT_TRUE(atime_needs_update(&p, ino));
    touch_atime(&p);
    EXPECT_EQ(ino->i_atime.tv_sec, t0);
    set_clock(t0 + 5);
    EXPECT_FALSE(atime_needs_update(&p, ino));
    touch_atime(&p);
    EXPECT_EQ(ino->i_atime.tv_sec, t0);

    // Through a day of reads only the day-old access time is renewed.
    for (s64 dt = 60; dt < 86400; dt += 3600) {
        set_clock(t0 + dt);
        touch_atime(&p);
        ASSERT_EQ(ino->i_atime.tv_sec, t0) << "after " << dt << " s";
    }
    set_clock(t0 + 86399);
    EXPECT_FALSE(atime_needs_update(&p, ino));
    set_clock(t0 + 86400);
    touch_atime(&p);
    EXPECT_EQ(ino->i_atime.tv_sec, t0 + 86400);

    // A change of the inode makes the next read count again.
    set_clock(t0 + 86500);
    ino->i_ctime = {t0 + 86450, 0};
    touch_atime(&p);
    EXPECT_EQ(ino->i_atime.tv_sec, t0 + 86500);

    // Strict access times: every read in a new second.
    mnt->mnt_flags &= ~MNT_RELATIME;
    set_clock(t0 + 86501);
    touch_atime(&p);
    EXPECT_EQ(ino->i_atime.tv_sec, t0 + 86501);
}

// The access time is compared with the current time in the superblock's
// granularity: a time the granularity would cut is never taken as current
// as it stands, and a truncated one that matches leaves the inode alone.
TEST_F(Attr, AccessTimeComparesTheTimeInTheSuperblocksGranularity)
{
    const s64 t0 = 1700030000;
    dentry* d = make(S_IFREG | 0644);
    inode* ino = d_inode(d);
    path p = {mnt, d};
    superblock* sb = mnt->mnt_sb;
    const u32 gran = sb->s_time_gran;
    struct {
        u32 gran;
        timespec64 atime;
        timespec64 want;
    } cases[] = {
        // Full resolution: the current time itself is current.
        {1, {t0, 250000000}, {t0, 250000000}},
        {1, {t0, 0}, {t0, 250000000}},
        // Whole seconds: the clock's raw time is older than the current one.
        {u32(NSEC_PER_SEC), {t0, 250000000}, {t0, 0}},
        {u32(NSEC_PER_SEC), {t0, 0}, {t0, 0}},
    };
    int n = 0;
    for (auto& c : cases) {
        sb->s_time_gran = c.gran;
        set_clock(t0, 250000000);
        ino->i_atime = c.atime;
        ino->i_mtime = ino->i_ctime = {t0 - 100, 0};
        touch_atime(&p);
        EXPECT_EQ(ino->i_atime.tv_sec, c.want.tv_sec) << "case " << n;
        EXPECT_EQ(ino->i_atime.tv_nsec, c.want.tv_nsec) << "case " << n;
        n++;
    }
    sb->s_time_gran = gran;
}

// A write's time check compares in the superblock's granularity too.
TEST_F(Attr, WriteTimeCheckComparesTheTimeInTheSuperblocksGranularity)
{
    const s64 t0 = 1700040000;
    inode* ino = d_inode(make(S_IFREG | 0644));
    superblock* sb = mnt->mnt_sb;
    const u32 gran = sb->s_time_gran;
    struct {
        u32 gran;
        timespec64 mtime, ctime;
        int want;
    } cases[] = {
        {1, {t0, 250000000}, {t0, 250000000}, 0},
        {1, {t0, 250000000}, {t0, 0}, S_CTIME},
        {u32(NSEC_PER_SEC), {t0, 0}, {t0, 0}, 0},
        {u32(NSEC_PER_SEC), {t0, 250000000}, {t0, 250000000}, S_MTIME | S_CTIME},
        {u32(NSEC_PER_SEC), {t0, 0}, {t0, 250000000}, S_CTIME},
    };
    int n = 0;
    for (auto& c : cases) {
        sb->s_time_gran = c.gran;
        set_clock(t0, 250000000);
        ino->i_mtime = c.mtime;
        ino->i_ctime = c.ctime;
        EXPECT_EQ(inode_needs_update_time(ino), c.want) << "case " << n;
        n++;
    }
    sb->s_time_gran = gran;
}

TEST_F(Attr, AccessTimeRules)
{
    set_clock(1700020000);
    dentry* f = make(S_IFREG | 0644);
    dentry* dir = make(S_IFDIR | 0755);
    // The file system sets an inode's times, not its allocation: start both
    // from times before now (a recycled inode may still hold any).
    for (dentry* d : {f, dir}) {
        d_inode(d)->i_atime = {1700000000, 0};
        d_inode(d)->i_mtime = {1700000000, 0};
        d_inode(d)->i_ctime = {1700000000, 0};
    }
    path pf = {mnt, f};
    path pd = {mnt, dir};
    superblock* sb = mnt->mnt_sb;
    EXPECT_TRUE(atime_needs_update(&pf, d_inode(f)));
    EXPECT_TRUE(atime_needs_update(&pd, d_inode(dir)));

    mnt->mnt_flags |= MNT_NODIRATIME;
    EXPECT_TRUE(atime_needs_update(&pf, d_inode(f)));
    EXPECT_FALSE(atime_needs_update(&pd, d_inode(dir)));
    mnt->mnt_flags &= ~MNT_NODIRATIME;

    sb->s_flags |= SB_NODIRATIME;
    EXPECT_FALSE(atime_needs_update(&pd, d_inode(dir)));
    sb->s_flags &= ~SB_NODIRATIME;

    for (unsigned long flag : {SB_RDONLY, SB_NOATIME}) {
        sb->s_flags |= flag;
        EXPECT_FALSE(atime_needs_update(&pf, d_inode(f)));
        sb->s_flags &= ~flag;
    }
    mnt->mnt_flags |= MNT_NOATIME;
    EXPECT_FALSE(atime_needs_update(&pf, d_inode(f)));
    mnt->mnt_flags &= ~MNT_NOATIME;
    d_inode(f)->i_flags |= S_NOATIME;
    EXPECT_FALSE(atime_needs_update(&pf, d_inode(f)));
    d_inode(f)->i_flags &= ~S_NOATIME;

    // A read-only mount turns the update into nothing.
    timespec64 before = d_inode(f)->i_atime;
    mnt->mnt_flags |= MNT_READONLY;
    touch_atime(&pf);
    EXPECT_EQ(d_inode(f)->i_atime.tv_sec, before.tv_sec);
    mnt->mnt_flags &= ~MNT_READONLY;
    touch_atime(&pf);
    EXPECT_EQ(d_inode(f)->i_atime.tv_sec, 1700020000);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
