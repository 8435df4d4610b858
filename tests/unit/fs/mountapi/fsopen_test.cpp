// Mount contexts as files: fsopen, fspick and fsconfig with their argument
// rules and phases, and the message log read back from the context file.
#include <sstream>

#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/fcntl.h>
#include <orvek/fs_context.h>
#include <orvek/fs_parser.h>
#include <orvek/init_syscalls.h>
#include <orvek/libfs.h>

#include "fs/procfs_read.h"
#include "mountapi_support.h"

namespace {

using namespace mountapi;

// "onefs" keeps one superblock (the single-instance helper); "legacyfs"
// offers only the old mount operation and so is served by the legacy
// adapter. Either fails its fill when fail_fill is set.
bool fail_fill = false;
const tree_descr no_files[] = {{"", nullptr, 0}};

// The failure comes before anything is filled in, so create fails with -ENOMEM and the superblock
// has no root.
int onefs_fill(superblock* sb, fs_context*) { return fail_fill ? -ENOMEM : simple_fill_super(sb, 0x6f6e6573, no_files); }
// get_tree_single hands the same superblock to each context while it lives, which the exclusive
// create test depends on.
int onefs_get_tree(fs_context* fc) { return get_tree_single(fc, onefs_fill); }
const fs_context_operations onefs_ops = {.get_tree = onefs_get_tree};
int onefs_init(fs_context* fc)
{
    fc->ops = &onefs_ops;
    return 0;
}
fs_type onefs = {.name = "onefs", .init_fs_context = onefs_init, .kill_sb = kill_anon_super};

int legacy_fill(superblock* sb, void*, int) { return fail_fill ? -ENOMEM : simple_fill_super(sb, 0x6c656779, no_files); }
// Unlike onefs, mount_nodev makes a new superblock for each mount.
dentry* legacy_mount(fs_type* t, int flags, const char*, void* data) { return mount_nodev(t, flags, data, legacy_fill); }
fs_type legacyfs = {.name = "legacyfs", .mount = legacy_mount, .kill_sb = kill_anon_super};

class Fsopen : public MountApi {
protected:
    void SetUp() override
    {
        MountApi::SetUp();
        // The types stay registered from one test to the next, and registering a name twice is
        // refused, so only the first set-up does it.
        static bool registered = false;
        if (!registered) {
            ASSERT_EQ(register_filesystem(&onefs), 0);
            ASSERT_EQ(register_filesystem(&legacyfs), 0);
            registered = true;
        }
        // A test may leave this set, as the failed create does, so it is reset here and not at the
        // end of that test.
        fail_fill = false;
        // This fails if /t is already there, so the base set-up has to provide a tree without it.
        ASSERT_EQ(init_mkdir("/t", 0755), 0);
    }

    // Mounts proc just for the read and returns the first mountinfo line whose fifth field, the
    // mount point, equals where. For "30 1 0:25 / /t rw ..." that field is "/t". The result is
    // empty both when proc cannot be mounted and when no line matches, so callers print the line
    // with their check.
    static std::string mountinfo_line(const std::string& where)
    {
        vfsmount* proc = procfs_read::mount();
        if (!proc)
            return "";
        std::string text = procfs_read::read_file(proc, "self/mountinfo");
        kern_unmount(proc);
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            std::istringstream f(l);
            std::string id, parent, dev, root, mp;
            f >> id >> parent >> dev >> root >> mp;
            if (mp == where)
                return l;
        }
        return "";
    }
};

TEST_F(Fsopen, AStringPathParameterIsLookedUpFromTheWorkingDirectory)
{
    ASSERT_EQ(init_mknod("/t/node", S_IFCHR | 0600, 0), 0);
    // The name "node" is relative, so it resolves only from /t. The working directory is put back
    // to / at the end, so that it does not stay in /t.
    ASSERT_EQ(init_chdir("/t"), 0);
    fs_context* fc = fs_context_for_mount(&onefs, 0);
    ASSERT_FALSE(IS_ERR(fc));
    char name[] = "node";
    fs_parameter param{};
    param.key = "path";
    param.type = fs_value_is_string;
    param.string = name;
    // The size counts the four characters of "node" without the ending null.
    param.size = 4;
    path found{};
    EXPECT_EQ(fs_lookup_param(fc, &param, false, 0, &found), 0);
    if (found.dentry) {
        EXPECT_TRUE(S_ISCHR(found.dentry->d_inode->i_mode));
        path_put(&found);
    }
    // The same name wanted as a block device is refused for its type.
    EXPECT_EQ(fs_lookup_param(fc, &param, true, 0, &found), -ENOTBLK);
    // A refused lookup must leave no dentry in found, or a caller could put a reference it does
    // not own.
    EXPECT_EQ(found.dentry, nullptr);
    put_fs_context(fc);
    ASSERT_EQ(init_chdir("/"), 0);
}

TEST_F(Fsopen, BuildsMountsAndAttachesATmpfs)
{
    long fd = created_tmpfs({{"size", "1m"}, {"mode", "0700"}});
    // These attributes belong to the mount, not to the superblock. Relatime is not asked for, yet
    // is expected below, because it is the default when no access time attribute is given.
    long mfd = sys(NR_fsmount, ul(fd), 0, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
    ASSERT_GE(mfd, 0);
    mount* m = mount_of_fd(mfd);
    ASSERT_NE(m, nullptr);
    // Detached: the root of an anonymous namespace of its own.
    ASSERT_NE(m->mnt_ns_, nullptr);
    EXPECT_TRUE(is_anon_ns(m->mnt_ns_));
    EXPECT_EQ(m->mnt_ns_->root, m);
    EXPECT_FALSE(mnt_has_parent(m));
    EXPECT_EQ(m->mnt.mnt_flags & (MNT_NOSUID | MNT_NODEV | MNT_RELATIME), MNT_NOSUID | MNT_NODEV | MNT_RELATIME);

    ASSERT_EQ(attach(mfd, "/t"), 0);
    // Attaching moves the same mount object out of its anonymous namespace into the test's, so m
    // stays valid.
    EXPECT_EQ(m->mnt_ns_, ns);
    EXPECT_EQ(mnt_of("/t"), &m->mnt);
    const std::string line = mountinfo_line("/t");
    // The fields before the dash show the mount's flags, those after it the type, source and
    // superblock options. The size given as 1m is shown as 1024k and mode 0700 as 700; the source
    // is "none" as none was set.
    EXPECT_NE(line.find(" / /t rw,nosuid,nodev,relatime "), std::string::npos) << line;
    EXPECT_NE(line.find("- tmpfs none rw,size=1024k,mode=700"), std::string::npos) << line;
    // Files can be made there.
    ASSERT_EQ(init_mkdir("/t/d", 0755), 0);
    EXPECT_TRUE(exists("/t/d"));

    close_fd(mfd);
    close_fd(fd);
    // Closing the descriptor of an attached tree leaves it in place.
    EXPECT_EQ(mnt_of("/t"), &m->mnt);
}

TEST_F(Fsopen, SourceIsShownAsGiven)
{
    long fd = created_tmpfs({{"source", "scratch"}});
    long mfd = sys(NR_fsmount, ul(fd), 0, 0);
    ASSERT_GE(mfd, 0);
    ASSERT_EQ(attach(mfd, "/t"), 0);
    // The source takes the place of "none" right after the type.
    EXPECT_NE(mountinfo_line("/t").find("- tmpfs scratch rw"), std::string::npos) << mountinfo_line("/t");
    close_fd(mfd);
    close_fd(fd);
}

TEST_F(Fsopen, UnknownParameterIsLoggedWithLevelAndType)
{
    long fd = fsopen("tmpfs");
    ASSERT_GE(fd, 0);
    // The message is made of a level letter, here e for an error, then the filesystem name and the
    // text.
    EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "x", "1"), -EINVAL);
    const std::string msg = "e tmpfs: Unknown parameter 'x'\n";
    // Too small a buffer keeps the message for a larger one.
    EXPECT_EQ(read_log(fd, 1), "error " + std::to_string(-EMSGSIZE));
    // One byte short still fails and the exact length succeeds, so no ending null is counted. Only
    // the successful read removes the message, after which the log is empty and gives -ENODATA.
    EXPECT_EQ(read_log(fd, msg.size() - 1), "error " + std::to_string(-EMSGSIZE));
    EXPECT_EQ(read_log(fd, msg.size()), msg);
    EXPECT_EQ(read_log(fd), "error " + std::to_string(-ENODATA));
    // A bad value of a known parameter is logged as well, and the context
    // still takes good parameters afterwards.
    EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "nr_inodes", "lots"), -EINVAL);
    // Eight characters cover just the level and the filesystem name; the wording for a bad value
    // is left open.
    EXPECT_EQ(read_log(fd).substr(0, 8), "e tmpfs:");
    EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "nr_inodes", "10"), 0);
    // A refused parameter does not spoil the context, unlike a failed create.
    EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), 0);
    close_fd(fd);
}

TEST_F(Fsopen, LogKeepsTheLastEightMessagesOldestFirst)
{
    long fd = fsopen("tmpfs");
    ASSERT_GE(fd, 0);
    // Ten messages go into a log of eight, so k0 and k1 are pushed out and the first read gives
    // k2.
    for (int i = 0; i < 10; i++) {
        std::string key = "k" + std::to_string(i);
        EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, key.c_str()), -EINVAL);
    }
    for (int i = 2; i < 10; i++)
        EXPECT_EQ(read_log(fd), "e tmpfs: Unknown parameter 'k" + std::to_string(i) + "'\n");
    EXPECT_EQ(read_log(fd), "error " + std::to_string(-ENODATA));
    close_fd(fd);
}

TEST_F(Fsopen, OpenChecks)
{
    EXPECT_EQ(fsopen("nosuchfs"), -ENODEV);
    // Flag 1 asks for close-on-exec, as checked below; 2 is unknown and refused.
    EXPECT_EQ(fsopen("tmpfs", 2), -EINVAL);
    EXPECT_EQ(sys(NR_fsopen, UNMAPPED, 0), -EFAULT);

    long fd = fsopen("tmpfs", 1);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cloexec(fd));
    file* f = file_of(fd);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ | FMODE_WRITE);
    EXPECT_STREQ(reinterpret_cast<const char*>(f->f_path.dentry->d_name.name), "[fscontext]");
    close_fd(fd);

    // Both ways to get a context need the admin capability, even for a filesystem and a path that
    // exist.
    without_admin([] {
        EXPECT_EQ(fsopen("tmpfs"), -EPERM);
        EXPECT_EQ(sys(NR_fspick, ul(FDCWD), uname("/"), 0), -EPERM);
    });
}

TEST_F(Fsopen, ArgumentRulesOfEachCommand)
{
    long fd = fsopen("tmpfs");
    ASSERT_GE(fd, 0);
    long regular = sys(NR_open, uname("/t/file"), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(regular, 0);
    // The strings are placed at NAME and NAME2 once, and the rows below only choose whether to
    // pass each address or 0.
    uname("k", NAME);
    uname("v", NAME2);
    struct row {
        const char* what;
        long fd;
        unsigned long cmd;
        bool key, value;
        long aux;
        long want;
    };
    // Most rows break a single rule of their command: a flag takes a key but neither value nor
    // aux, while create takes none of the three. 1048577 is one byte over 1 MiB; the limit itself
    // is tried in the next test. Descriptor 200 must stay unopened for the two -EBADF rows.
    const row rows[] = {
        {"negative descriptor", -1, FSCONFIG_SET_FLAG, true, false, 0, -EINVAL},
        {"unknown command", fd, 9, false, false, 0, -EOPNOTSUPP},
        {"flag without key", fd, FSCONFIG_SET_FLAG, false, false, 0, -EINVAL},
        {"flag with value", fd, FSCONFIG_SET_FLAG, true, true, 0, -EINVAL},
        {"flag with aux", fd, FSCONFIG_SET_FLAG, true, false, 1, -EINVAL},
        {"string without value", fd, FSCONFIG_SET_STRING, true, false, 0, -EINVAL},
        {"string with aux", fd, FSCONFIG_SET_STRING, true, true, 3, -EINVAL},
        {"binary of 0 bytes", fd, FSCONFIG_SET_BINARY, true, true, 0, -EINVAL},
        {"binary over 1 MiB", fd, FSCONFIG_SET_BINARY, true, true, 1048577, -EINVAL},
        {"path without value", fd, FSCONFIG_SET_PATH, true, false, FDCWD, -EINVAL},
        {"path from a negative descriptor", fd, FSCONFIG_SET_PATH, true, true, -5, -EINVAL},
        {"empty path without key", fd, FSCONFIG_SET_PATH_EMPTY, false, true, FDCWD, -EINVAL},
        {"fd with value", fd, FSCONFIG_SET_FD, true, true, 0, -EINVAL},
        {"negative fd", fd, FSCONFIG_SET_FD, true, false, -1, -EINVAL},
        {"fd not open", fd, FSCONFIG_SET_FD, true, false, 200, -EBADF},
        {"create with key", fd, FSCONFIG_CMD_CREATE, true, false, 0, -EINVAL},
        {"exclusive create with value", fd, FSCONFIG_CMD_CREATE_EXCL, false, true, 0, -EINVAL},
        {"reconfigure with aux", fd, FSCONFIG_CMD_RECONFIGURE, false, false, 1, -EINVAL},
        {"descriptor not open", 200, FSCONFIG_SET_FLAG, true, false, 0, -EBADF},
        {"not a context file", regular, FSCONFIG_SET_FLAG, true, false, 0, -EINVAL},
    };
    for (const row& r : rows)
        EXPECT_EQ(sys(NR_fsconfig, ul(r.fd), r.cmd, r.key ? NAME : 0, r.value ? NAME2 : 0, ul(r.aux)), r.want)
            << r.what;
    // None of these reached the parser.
    EXPECT_EQ(read_log(fd), "error " + std::to_string(-ENODATA));
    close_fd(regular);
    close_fd(fd);
}

TEST_F(Fsopen, BinaryOfOneMebibyteReachesTheParser)
{
    constexpr unsigned long BLOB = BASE + 0x200000;
    // The whole range is mapped, so that copying the blob in cannot fail with -EFAULT and hide the
    // result under test.
    ASSERT_EQ(host_user_map(pgdir, BLOB, 1 << 20, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
    long fd = fsopen("tmpfs");
    ASSERT_GE(fd, 0);
    // A size over the limit gives -EINVAL too, so the code alone proves nothing. The logged
    // message shows that this one came from the parser, and so that exactly 1 MiB is let through.
    EXPECT_EQ(sys(NR_fsconfig, ul(fd), FSCONFIG_SET_BINARY, uname("blob"), BLOB, 1 << 20), -EINVAL);
    EXPECT_EQ(read_log(fd), "e tmpfs: Unknown parameter 'blob'\n");
    close_fd(fd);
}

TEST_F(Fsopen, PhasesRefuseOutOfOrderCommands)
{
    long fd = fsopen("tmpfs");
    ASSERT_GE(fd, 0);
    // No tree yet.
    EXPECT_EQ(sys(NR_fsmount, ul(fd), 0, 0), -EINVAL);
    // A context from fsopen is there to create, so reconfigure is refused even before a tree
    // exists.
    EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_RECONFIGURE), -EBUSY);
    EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), 0);
    // Create ends the phase that takes parameters, so neither a late option nor a second create
    // can change the new superblock.
    EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "size", "1m"), -EBUSY);
    EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), -EBUSY);
    long mfd = sys(NR_fsmount, ul(fd), 0, 0);
    ASSERT_GE(mfd, 0);
    // The first fsmount used up the created tree. The code is now -EBUSY for the wrong phase,
    // where it was -EINVAL with no tree at all.
    EXPECT_EQ(sys(NR_fsmount, ul(fd), 0, 0), -EBUSY);
    close_fd(mfd);
    close_fd(fd);
}

TEST_F(Fsopen, FailedCreateLeavesOnlyTheLog)
{
    fail_fill = true;
    long fd = fsopen("onefs");
    ASSERT_GE(fd, 0);
    // A failed create is final: parameters and another create get -EBUSY, and fsmount finds no
    // tree. The caller has to close this context and open a new one.
    EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), -ENOMEM);
    EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, "ro"), -EBUSY);
    EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), -EBUSY);
    EXPECT_EQ(sys(NR_fsmount, ul(fd), 0, 0), -EINVAL);
    close_fd(fd);
}

TEST_F(Fsopen, ExclusiveCreateRefusesAnExistingSuperblock)
{
    long first = fsopen("onefs");
    ASSERT_GE(first, 0);
    // This succeeds only while no onefs superblock is alive, so tests that used one before must
    // have let go of it.
    ASSERT_EQ(fsconfig(first, FSCONFIG_CMD_CREATE_EXCL), 0);
    // The first context holds the one superblock; a plain create shares it.
    long shared = fsopen("onefs");
    ASSERT_GE(shared, 0);
    EXPECT_EQ(fsconfig(shared, FSCONFIG_CMD_CREATE), 0);
    long excl = fsopen("onefs");
    ASSERT_GE(excl, 0);
    // The single-instance helper finds the live superblock, and an exclusive create must fail
    // instead of sharing it. The reason is logged at level w, a warning.
    EXPECT_EQ(fsconfig(excl, FSCONFIG_CMD_CREATE_EXCL), -EBUSY);
    EXPECT_EQ(read_log(excl), "w onefs: reusing existing filesystem not allowed\n");
    close_fd(excl);
    close_fd(shared);
    // Nothing was mounted, so the contexts were the only holders and closing the last one lets the
    // superblock go.
    close_fd(first);
}

TEST_F(Fsopen, LegacyAdapterTakesOnlyFlagsAndStrings)
{
    long fd = fsopen("legacyfs");
    ASSERT_GE(fd, 0);
    long dir = sys(NR_open, uname("/t"), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(dir, 0);
    // The old mount operation gets its options as one block of data, which has room for keys and
    // strings but not for binaries, paths or files. Each call here is well formed, so -EOPNOTSUPP
    // comes from the adapter and not from the argument rules.
    EXPECT_EQ(sys(NR_fsconfig, ul(fd), FSCONFIG_SET_BINARY, uname("k"), uname("v", NAME2), 1), -EOPNOTSUPP);
    EXPECT_EQ(sys(NR_fsconfig, ul(fd), FSCONFIG_SET_PATH, uname("k"), uname("/t", NAME2), ul(FDCWD)), -EOPNOTSUPP);
    EXPECT_EQ(sys(NR_fsconfig, ul(fd), FSCONFIG_SET_PATH_EMPTY, uname("k"), EMPTY, ul(dir)), -EOPNOTSUPP);
    EXPECT_EQ(sys(NR_fsconfig, ul(fd), FSCONFIG_SET_FD, uname("k"), 0, ul(dir)), -EOPNOTSUPP);
    // The old operation has no way to ask for a new superblock only. The refusal leaves the
    // context usable, as the parameters and the plain create below show.
    EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE_EXCL), -EOPNOTSUPP);
    // Any name will do, because legacy_fill ignores its data.
    EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "opt", "1"), 0);
    EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, "other"), 0);
    EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), 0);
    long mfd = sys(NR_fsmount, ul(fd), 0, 0);
    ASSERT_GE(mfd, 0);
    EXPECT_EQ(attach(mfd, "/t"), 0);
    EXPECT_EQ(mnt_of("/t")->mnt_sb->s_type, &legacyfs);
    close_fd(mfd);
    close_fd(dir);
    close_fd(fd);
}

TEST_F(Fsopen, FspickReconfiguresAgainAndAgain)
{
    ASSERT_EQ(mount_at("none", "/t", "tmpfs", 0), 0);
    superblock* sb = mnt_of("/t")->mnt_sb;
    long fd = sys(NR_fspick, ul(FDCWD), uname("/t"), 0);
    ASSERT_GE(fd, 0);
    // A context from fspick starts with an existing superblock and waits for changes, so there is
    // nothing to create.
    EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), -EBUSY);
    EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, "ro"), 0);
    EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_RECONFIGURE), 0);
    // The change is made to the superblock itself, so it is checked there and not in the mount's
    // flags.
    EXPECT_TRUE(sb_rdonly(sb));
    // The same file serves a second reconfiguration.
    EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_FLAG, "rw"), 0);
    // Parameters are taken again after a reconfigure, and "rw" undoes the earlier "ro". The size
    // 2m appears as 2048k in mountinfo.
    EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, "size", "2m"), 0);
    EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_RECONFIGURE), 0);
    EXPECT_FALSE(sb_rdonly(sb));
    EXPECT_NE(mountinfo_line("/t").find("size=2048k"), std::string::npos) << mountinfo_line("/t");
    // A reconfiguration context cannot be mounted.
    EXPECT_EQ(sys(NR_fsmount, ul(fd), 0, 0), -EBUSY);
    close_fd(fd);
}

TEST_F(Fsopen, FspickChecks)
{
    ASSERT_EQ(mount_at("none", "/t", "tmpfs", 0), 0);
    ASSERT_EQ(init_mkdir("/t/sub", 0755), 0);
    ASSERT_EQ(init_symlink("/t", "/link"), 0);
    // The path must name the root of a mount; /t/sub is only a directory inside one.
    EXPECT_EQ(sys(NR_fspick, ul(FDCWD), uname("/t/sub"), 0), -EINVAL);
    EXPECT_EQ(sys(NR_fspick, ul(FDCWD), uname("/t"), 0x10), -EINVAL);
    EXPECT_EQ(sys(NR_fspick, ul(FDCWD), uname("/nowhere"), 0), -ENOENT);
    // Without following, the link itself is no mount root.
    EXPECT_EQ(sys(NR_fspick, ul(FDCWD), uname("/link"), 0x2), -EINVAL);
    // Here the link is followed to /t, which is a mount root, and flag 0x1 makes the new
    // descriptor close-on-exec.
    long fd = sys(NR_fspick, ul(FDCWD), uname("/link"), 0x1);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cloexec(fd));
    close_fd(fd);
    // An empty path names the descriptor's own mount root.
    long dir = sys(NR_open, uname("/t"), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(dir, 0);
    // The empty path has to be allowed by flag 0x8; without it the same call finds nothing.
    EXPECT_EQ(sys(NR_fspick, ul(dir), EMPTY, 0), -ENOENT);
    fd = sys(NR_fspick, ul(dir), EMPTY, 0x8);
    EXPECT_GE(fd, 0);
    close_fd(fd);
    close_fd(dir);
}

}  // namespace
