// Opening by name on tmpfs: creation, exclusive creation, truncation, O_PATH,
// O_TMPFILE and linking it, the errors of directories, links and trailing
// slashes, the open-time hardening rules of sticky directories, read-only
// mounts, opens below a given root, and the references an open holds.
#include <string>

#include <orvek/kstat.h>
#include <orvek/timekeeping.h>

#include "lib/test_support.h"
#include "mount.h"
#include "tmpfs_root.h"

namespace {

using namespace orvek;
using opentest::TmpfsRoot;

// Runs the rest of the enclosing block as another user: the constructor installs altered
// credentials and the destructor puts the former ones back. Whatever needs the test's own identity
// has to come before the object or after its scope.
struct as_ids {
    const cred* old;
    cred* c;
    as_ids(kuid_t uid, kgid_t gid)
    {
        c = prepare_creds();
        c->fsuid = c->euid = c->uid = uid;
        c->fsgid = c->egid = c->gid = gid;
        // The ids alone would not do: with its effective capabilities left in place the caller
        // could pass permission checks that the tests expect to fail with -EACCES.
        c->cap_effective = 0;
        old = override_creds(c);
    }
    ~as_ids()
    {
        // The old credentials go back first, so that c is no longer the task's current set when
        // its reference is dropped.
        revert_creds(old);
        put_cred(c);
    }
};

class Open : public TmpfsRoot {
protected:
    // Slots 0 to 3 hold the symlink, regular-file, FIFO and hard-link settings in that order.
    // SetUp and TearDown must agree on it, because the settings are globals that outlive a single
    // test.
    int saved_sysctls[4] = {};
    void SetUp() override
    {
        TmpfsRoot::SetUp();
        saved_sysctls[0] = sysctl_protected_symlinks;
        saved_sysctls[1] = sysctl_protected_regular;
        saved_sysctls[2] = sysctl_protected_fifos;
        saved_sysctls[3] = sysctl_protected_hardlinks;
    }
    void TearDown() override
    {
        // The settings are restored even after a failed assertion has ended the test early, so a
        // test may change them without cleaning up.
        sysctl_protected_symlinks = saved_sysctls[0];
        sysctl_protected_regular = saved_sysctls[1];
        sysctl_protected_fifos = saved_sysctls[2];
        sysctl_protected_hardlinks = saved_sysctls[3];
        TmpfsRoot::TearDown();
    }
};

TEST_F(Open, CreationMakesARegularFileWithTheMaskedModeAndCallerAsOwner)
{
    // Where the file system keeps ACLs the umask is theirs to apply; here
    // the superblock has none.
    superblock* sb = m->mnt_sb;
    const unsigned long saved_flags = sb->s_flags;
    sb->s_flags &= ~SB_POSIXACL;
    // This lasts to the end of the test, so "/acl" below is created by uid 1000 as well.
    as_ids who(1000, 100);
    int err = 0;
    // The umask takes 022 out of 0666, which leaves 0644. The set-user-ID bit lies outside the
    // umask and has to survive.
    file* f = open("/new", O_CREAT | O_WRONLY, &err, 0666 | S_ISUID);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_TRUE(f->f_mode & FMODE_CREATED);
    EXPECT_TRUE(f->f_mode & FMODE_OPENED);
    EXPECT_TRUE(f->f_mode & FMODE_WRITE);
    EXPECT_FALSE(f->f_mode & FMODE_READ);
    EXPECT_TRUE(f->f_mode & FMODE_WRITER) << "write access held while open";
    EXPECT_EQ(f->f_flags & (O_CREAT | O_EXCL | O_TRUNC), 0u) << "the open's own flags are cleared";
    // The inode is still used after the file is released. The name "/new" stays in the directory
    // and keeps it alive.
    inode* i = file_inode(f);
    EXPECT_EQ(i->i_mode, S_IFREG | S_ISUID | 0644) << "umask 022 applied";
    EXPECT_EQ(i->i_uid, 1000u);
    EXPECT_EQ(i->i_gid, 100u);
    EXPECT_EQ(i->i_nlink, 1u);
    EXPECT_EQ(atomic_read(&i->i_writecount), 1);
    EXPECT_EQ(f->f_path.mnt, m);
    EXPECT_EQ(f->f_path.dentry->d_parent, m->mnt_root);
    fput(f);
    // fput may leave the final release to deferred work, so the counters are read only after
    // settle().
    settle();
    EXPECT_EQ(atomic_read(&i->i_writecount), 0) << "the release gives write access back";
    EXPECT_EQ(real_mount(m)->mnt_writers, 0);

    // Opening it again does not create it again.
    f = open("/new", O_CREAT | O_RDONLY, &err);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_FALSE(f->f_mode & FMODE_CREATED);
    // The same inode pointer shows that the existing file was opened, not a second one put in its
    // place. Its read count then goes from 0 to 1 and back.
    EXPECT_EQ(file_inode(f), i);
    EXPECT_EQ(atomic_read(&i->i_readcount), 1);
    fput(f);
    settle();
    EXPECT_EQ(atomic_read(&i->i_readcount), 0);

    // With ACLs the mode reaches the file system unmasked, and tmpfs applies
    // the umask itself where the directory has no default ACL.
    sb->s_flags = saved_flags | SB_POSIXACL;
    f = open("/acl", O_CREAT | O_WRONLY, &err, 0666);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_EQ(file_inode(f)->i_mode, S_IFREG | 0644);
    fput(f);
    // The superblock belongs to the whole mount, so its flags return to the saved value, whichever
    // way the ACL bit stood before.
    sb->s_flags = saved_flags;
}

TEST_F(Open, ExclusiveCreationFailsOnEveryExistingName)
{
    ASSERT_EQ(creat("/f"), 0);
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(symlink("/dangling", "nowhere"), 0);
    ASSERT_EQ(symlink("/l", "f"), 0);
    // The names cover a regular file, a directory, a link to nothing and a link to a file.
    // Exclusive creation looks at the name itself, so what a link leads to makes no difference.
    for (const char* name : {"/f", "/d", "/dangling", "/l"})
        EXPECT_EQ(try_open(name, O_CREAT | O_EXCL | O_RDWR), -EEXIST) << name;
    EXPECT_FALSE(exists("/nowhere")) << "the last link is not followed on exclusive creation";
    // The same call is made twice: the first creates "/g", and the second finds the name taken.
    EXPECT_EQ(try_open("/g", O_CREAT | O_EXCL | O_RDWR), 0);
    EXPECT_EQ(try_open("/g", O_CREAT | O_EXCL | O_RDWR), -EEXIST);
    // Without O_EXCL a dangling link is followed and its target created.
    EXPECT_EQ(try_open("/dangling", O_CREAT | O_WRONLY), 0);
    EXPECT_TRUE(exists("/nowhere"));
}

TEST_F(Open, TruncationEmptiesRegularFilesAndUpdatesTheirTimes)
{
    // The clock is set far past the stamp of 1000 seconds given to the inode below, so an updated
    // time cannot be mistaken for the old one.
    timespec64 now = {1800000000, 0};
    ASSERT_EQ(do_settimeofday64(&now), 0);
    ASSERT_EQ(creat("/f"), 0);
    inode* i = ino("/f");
    // The size is written straight into the inode and no data stands behind it. The test follows
    // only the size and the times.
    i->i_size = 5000;
    i->i_mtime = i->i_ctime = {1000, 0};

    EXPECT_EQ(try_open("/f", O_RDONLY), 0);
    EXPECT_EQ(i->i_size, 5000) << "no truncation without O_TRUNC";
    EXPECT_EQ(try_open("/f", O_WRONLY | O_TRUNC), 0);
    EXPECT_EQ(i->i_size, 0);
    // The clock runs on after it was set, so the new stamps are compared with "at least", not for
    // equality.
    EXPECT_GE(i->i_mtime.tv_sec, now.tv_sec);
    EXPECT_GE(i->i_ctime.tv_sec, now.tv_sec);
    EXPECT_EQ(atomic_read(&i->i_writecount), 0);
    EXPECT_EQ(real_mount(m)->mnt_writers, 0) << "every write access is given back";

    // A file being executed (writers denied) is neither opened for writing
    // nor truncated.
    i->i_size = 10;
    // A positive i_writecount counts writers and a negative one counts those who deny writing, so
    // -1 stands for one running image of the file.
    atomic_set(&i->i_writecount, -1);
    EXPECT_EQ(try_open("/f", O_WRONLY), -ETXTBSY);
    // Truncation needs write access to the inode even when the descriptor is read-only, so this
    // open is refused just as the plain write open is.
    EXPECT_EQ(try_open("/f", O_RDONLY | O_TRUNC), -ETXTBSY);
    EXPECT_EQ(i->i_size, 10);
    // Back to zero, or the write opens below would fail with -ETXTBSY too.
    atomic_set(&i->i_writecount, 0);

    // Creating a file that exists truncates it only when asked.
    EXPECT_EQ(try_open("/f", O_CREAT | O_WRONLY), 0);
    EXPECT_EQ(i->i_size, 10);
    EXPECT_EQ(try_open("/f", O_CREAT | O_WRONLY | O_TRUNC), 0);
    EXPECT_EQ(i->i_size, 0);

    // A FIFO ignores O_TRUNC.
    ASSERT_EQ(mknod("/fifo", S_IFIFO | 0666), 0);
    inode* fifo = ino("/fifo");
    // A made-up size gives truncation something to clear. It is set back to 0 once it has been
    // seen to survive.
    fifo->i_size = 3;
    EXPECT_EQ(try_open("/fifo", O_RDWR | O_TRUNC), 0);
    EXPECT_EQ(fifo->i_size, 3);
    fifo->i_size = 0;
}

TEST_F(Open, PathOpensNameTheObjectWithoutAccess)
{
    ASSERT_EQ(creat("/f", 0), 0);  // no permission bits at all
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(symlink("/l", "f"), 0);
    ASSERT_EQ(mknod("/fifo", S_IFIFO | 0600), 0);
    // The "/l" rows differ in O_NOFOLLOW only: without it the link is followed to the regular
    // file, with it the file names the link itself.
    struct {
        const char* name;
        unsigned flags;
        umode_t type;  // of what the file names; 0: the open fails
        int err;
    } cases[] = {
        {"/f", O_PATH, S_IFREG, 0},
        {"/d", O_PATH | O_DIRECTORY, S_IFDIR, 0},
        {"/l", O_PATH, S_IFREG, 0},
        {"/l", O_PATH | O_NOFOLLOW, S_IFLNK, 0},
        {"/fifo", O_PATH, S_IFIFO, 0},
        {"/f", O_PATH | O_DIRECTORY, 0, -ENOTDIR},
        {"/missing", O_PATH, 0, -ENOENT},
    };
    // The identity changes only after the objects exist. From here on "/f" with mode 0 offers the
    // caller no access at all, yet the O_PATH open of it has to succeed.
    as_ids who(1000, 1000);
    for (auto& c : cases) {
        int err = 0;
        file* f = open(c.name, c.flags, &err);
        // err starts at 0 in each round, so this one comparison serves the rows that succeed and
        // those that fail.
        EXPECT_EQ(err, c.err) << c.name;
        if (!f)
            continue;
        // The whole mode is compared, not single bits, so a stray FMODE_READ or FMODE_WRITE would
        // fail the test.
        EXPECT_EQ(f->f_mode, FMODE_PATH | FMODE_OPENED) << c.name;
        EXPECT_EQ(file_inode(f)->i_mode & S_IFMT, c.type) << c.name;
        EXPECT_EQ(f->f_op->open, nullptr);
        EXPECT_EQ(atomic_read(&file_inode(f)->i_readcount), 0) << "no read access taken";
        fput(f);
        settle();
    }
}

TEST_F(Open, TmpfileIsUnnamedAndLinkableUnlessExclusive)
{
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(creat("/f"), 0);
    int err = 0;
    // The name given is the directory that is to hold the file. The file itself gets no entry
    // there, hence the link count of 0 below.
    file* f = open("/d", O_TMPFILE | O_RDWR, &err, 0600);
    ASSERT_NE(f, nullptr) << err;
    inode* i = file_inode(f);
    EXPECT_TRUE(S_ISREG(i->i_mode));
    EXPECT_EQ(i->i_mode & 07777, 0600);
    EXPECT_EQ(i->i_nlink, 0u);
    // I_LINKABLE is what lets an inode with no links be given a first one later.
    EXPECT_TRUE(i->i_state & I_LINKABLE);
    EXPECT_TRUE(f->f_mode & FMODE_OPENED);
    // lookup() returns a path with references held. Only the pointer is compared, so they are
    // dropped again at once.
    path dp = lookup("/d");
    EXPECT_EQ(f->f_path.dentry->d_parent, dp.dentry);
    path_put(&dp);

    // The first link gives it a name.
    path dir = lookup("/d");
    inode* dir_ino = d_inode(dir.dentry);
    // The directory's lock covers both the lookup of the new name and the link, so nobody else can
    // create "named" between the two.
    inode_lock(dir_ino);
    // The last argument is the length of the name, 5 for "named". The name does not exist yet, so
    // the result is a dentry without an inode, which link() then fills.
    dentry* name = lookup_one_len("named", dir.dentry, 5);
    ASSERT_FALSE(IS_ERR(name));
    // The directory's own operation is called directly, without the checks of vfs_link, so this
    // shows what tmpfs does with such an inode.
    EXPECT_EQ(dir_ino->i_op->link(f->f_path.dentry, dir_ino, name), 0);
    dput(name);
    inode_unlock(dir_ino);
    path_put(&dir);
    // The name leads to the very inode that was opened without one, and its link count has gone
    // from 0 to 1.
    EXPECT_EQ(ino("/d/named"), i);
    EXPECT_EQ(i->i_nlink, 1u);
    fput(f);
    settle();

    f = open("/d", O_TMPFILE | O_EXCL | O_WRONLY, &err, 0600);
    ASSERT_NE(f, nullptr) << err;
    EXPECT_FALSE(file_inode(f)->i_state & I_LINKABLE) << "O_EXCL: never to be named";
    fput(f);
    settle();

    EXPECT_EQ(try_open("/f", O_TMPFILE | O_RDWR), -ENOTDIR);
    EXPECT_EQ(try_open("/missing", O_TMPFILE | O_RDWR), -ENOENT);
    // Making an unnamed file takes write permission on the directory. Under mode 0755 uid 1000 may
    // only read and search "/d", so the open fails although no name would appear there.
    as_ids other(1000, 1000);
    chmod("/d", 0755);
    EXPECT_EQ(try_open("/d", O_TMPFILE | O_RDWR), -EACCES);

    // The kernel's own temporary file is not counted and has no name.
    path root = {m, m->mnt_root};
    file* k = kernel_tmpfile_open(&nop_mnt_idmap, &root, S_IFREG | 0600, int(O_RDWR), current_cred());
    // This call reports failure by an error pointer, not by null as the fixture's open() does, so
    // the check is IS_ERR.
    ASSERT_FALSE(IS_ERR(k)) << PTR_ERR(k);
    EXPECT_TRUE(k->f_mode & FMODE_NOACCOUNT);
    EXPECT_EQ(file_inode(k)->i_nlink, 0u);
    fput(k);
    settle();
}

TEST_F(Open, ErrorsOfDirectoriesLinksAndTrailingSlashes)
{
    ASSERT_EQ(creat("/f"), 0);
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(symlink("/l", "f"), 0);
    ASSERT_EQ(symlink("/ld", "d"), 0);
    ASSERT_EQ(symlink("/loop", "loop"), 0);
    // A trailing slash demands a directory and also makes the last link be followed: "/ld/" opens
    // in spite of O_NOFOLLOW, while "/l/" reaches a regular file and gives -ENOTDIR. With
    // O_DIRECTORY and O_NOFOLLOW together, "/ld" gives -ENOTDIR, not -ELOOP, because the link
    // itself is not a directory.
    struct {
        const char* name;
        unsigned flags;
        int err;
    } cases[] = {
        {"/f", O_RDONLY, 0},
        {"/f/", O_RDONLY, -ENOTDIR},
        {"/f/x", O_RDONLY, -ENOTDIR},
        {"/f", O_RDONLY | O_DIRECTORY, -ENOTDIR},
        {"/d", O_RDONLY, 0},
        {"/d/", O_RDONLY, 0},
        {"/d", O_RDONLY | O_DIRECTORY, 0},
        {"/d", O_WRONLY, -EISDIR},
        {"/d", O_RDWR, -EISDIR},
        {"/d", O_CREAT | O_RDONLY, -EISDIR},
        {"/new/", O_CREAT | O_WRONLY, -EISDIR},
        {"/d/", O_CREAT | O_RDONLY, -EISDIR},
        {".", O_CREAT | O_RDONLY, -EISDIR},
        {"/", O_CREAT | O_RDONLY, -EISDIR},
        {"/l", O_RDONLY, 0},
        {"/l", O_RDONLY | O_NOFOLLOW, -ELOOP},
        {"/l/", O_RDONLY, -ENOTDIR},
        {"/ld/", O_RDONLY | O_NOFOLLOW, 0},
        {"/ld", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, -ENOTDIR},
        {"/loop", O_RDONLY, -ELOOP},
        {"/missing", O_RDONLY, -ENOENT},
        {"/missing/x", O_CREAT | O_WRONLY, -ENOENT},
    };
    for (auto& c : cases)
        EXPECT_EQ(try_open(c.name, c.flags), c.err) << "'" << c.name << "' " << std::hex << c.flags;
    // The "/new/" row asked for creation under a name with a trailing slash. Its error must not
    // leave a file behind.
    EXPECT_FALSE(exists("/new"));

    // A write-mode open of an append-only file needs O_APPEND.
    inode* i = ino("/f");
    // The flag is set on the inode directly and taken off again at the end. While it is set, a
    // read-only open is unaffected.
    i->i_flags |= S_APPEND;
    EXPECT_EQ(try_open("/f", O_WRONLY), -EPERM);
    EXPECT_EQ(try_open("/f", O_WRONLY | O_APPEND), 0);
    EXPECT_EQ(try_open("/f", O_RDONLY), 0);
    i->i_flags &= ~S_APPEND;
}

TEST_F(Open, RelativeNamesStartAtTheDescriptor)
{
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(creat("/d/g"), 0);
    ASSERT_EQ(creat("/f"), 0);
    int err = 0;
    file* d = open("/d", O_RDONLY | O_DIRECTORY, &err);
    ASSERT_NE(d, nullptr) << err;
    file* f = open("/f", O_RDONLY, &err);
    ASSERT_NE(f, nullptr) << err;
    // install() hands the file over to the descriptor table, so neither d nor f gets an fput here.
    // The close_fd calls at the end give them up.
    int dfd = install(d);
    int ffd = install(f);
    file* g = open("g", O_RDONLY, &err, 0, dfd);
    ASSERT_NE(g, nullptr) << err;
    // The inode is compared with that of "/d/g", which shows that the walk began at the
    // descriptor's directory and not at the root.
    EXPECT_EQ(file_inode(g), ino("/d/g"));
    fput(g);
    file* n = open("new", O_CREAT | O_WRONLY, &err, 0644, dfd);
    ASSERT_NE(n, nullptr) << err;
    fput(n);
    EXPECT_TRUE(exists("/d/new"));
    // A relative walk cannot start at a regular file: the descriptor is valid, but what it names
    // is no directory. Descriptor 99 was never installed, which is a different error.
    EXPECT_EQ(open("g", O_RDONLY, &err, 0, ffd), nullptr);
    EXPECT_EQ(err, -ENOTDIR);
    EXPECT_EQ(open("g", O_RDONLY, &err, 0, 99), nullptr);
    EXPECT_EQ(err, -EBADF);
    EXPECT_EQ(close_fd(unsigned(dfd)), 0);
    EXPECT_EQ(close_fd(unsigned(ffd)), 0);
}

TEST_F(Open, ReadOnlyMountOpensExistingNamesAndRefusesNewOnes)
{
    ASSERT_EQ(creat("/f"), 0);
    // The flag is set on this mount alone; the superblock stays writable. So the -EROFS results
    // come from the check of the mount.
    m->mnt_flags |= MNT_READONLY;
    // O_CREAT on a name that exists writes nothing, so it passes on a read-only mount.
    EXPECT_EQ(try_open("/f", O_CREAT | O_RDONLY), 0);
    EXPECT_EQ(try_open("/new", O_CREAT | O_RDONLY), -EROFS);
    EXPECT_EQ(try_open("/new", O_CREAT | O_EXCL | O_RDONLY), -EROFS);
    // An existing name is reported before the read-only mount is, so the caller sees -EEXIST here
    // and -EROFS only for the missing name above.
    EXPECT_EQ(try_open("/f", O_CREAT | O_EXCL | O_RDONLY), -EEXIST);
    EXPECT_EQ(try_open("/f", O_WRONLY), -EROFS);
    // The descriptor would be read-only, but truncating writes to the file system and so needs
    // write access to the mount.
    EXPECT_EQ(try_open("/f", O_RDONLY | O_TRUNC), -EROFS);
    EXPECT_EQ(try_open("/", O_TMPFILE | O_RDWR), -EROFS);
    m->mnt_flags &= ~MNT_READONLY;
    EXPECT_FALSE(exists("/new"));
}

// The rules of sticky, world- or group-writable directories: links there
// are followed only by their owner or the directory's owner, and O_CREAT
// does not open someone else's file or FIFO there.
TEST_F(Open, HardeningRulesOfStickyDirectories)
{
    constexpr kuid_t DIR_OWNER = 500, FILE_OWNER = 1000, OTHER = 2000;
    ASSERT_EQ(mkdir("/w", 01777), 0);  // sticky, world-writable
    ASSERT_EQ(mkdir("/g", 01770), 0);  // sticky, group-writable
    // mkdir applied the umask, and 01777 without 022 is 01755, which is not writable by others.
    // The rules would then not apply, so the full mode is set again here.
    chmod("/w", 01777);
    chmod("/g", 01770);
    chown("/w", DIR_OWNER, 0);
    chown("/g", DIR_OWNER, 50);
    ASSERT_EQ(creat("/target", 0666), 0);
    for (const char* dir : {"/w", "/g"}) {
        std::string d = dir;
        ASSERT_EQ(creat(d + "/file", 0666), 0);
        ASSERT_EQ(mknod(d + "/fifo", S_IFIFO | 0666), 0);
        chmod(d + "/file", 0666);  // past the umask: writable by anyone
        chmod(d + "/fifo", 0666);
        ASSERT_EQ(symlink(d + "/link", "/target"), 0);
        chown(d + "/file", FILE_OWNER, 50);
        chown(d + "/fifo", FILE_OWNER, 50);
        // The false makes chown act on the link itself. Followed, it would change the owner of
        // "/target", and the rows that turn on the link's owner would test nothing.
        chown(d + "/link", FILE_OWNER, 50, false);
    }
    ASSERT_EQ(creat("/w/dirfile", 0666), 0);
    // Everyone may read and write the target, so when a link row fails, the rule about links is
    // the only thing that can have refused it.
    chmod("/target", 0666);
    chmod("/w/dirfile", 0666);
    chown("/w/dirfile", DIR_OWNER, 0);
    ASSERT_EQ(symlink("/w/dirlink", "/target"), 0);
    chown("/w/dirlink", DIR_OWNER, 0, false);

    // Each row sets one rule to one level. Level 1 covers world-writable directories and level 2
    // adds group-writable ones, so "/g/file" opens at 1 and is refused at 2. The directory's owner
    // has no privilege over other people's files: what counts is that the file belongs to the
    // opener or to the directory's owner.
    struct {
        const char* what;
        int* sysctl;
        int value;
        const char* name;
        unsigned flags;
        kuid_t who;
        int err;
    } cases[] = {
        {"links followed by a stranger", &sysctl_protected_symlinks, 1, "/w/link", O_RDONLY, OTHER, -EACCES},
        {"links unprotected", &sysctl_protected_symlinks, 0, "/w/link", O_RDONLY, OTHER, 0},
        {"the link's owner follows it", &sysctl_protected_symlinks, 1, "/w/link", O_RDONLY, FILE_OWNER, 0},
        {"the directory owner's link", &sysctl_protected_symlinks, 1, "/w/dirlink", O_RDONLY, OTHER, 0},
        {"a group-writable directory", &sysctl_protected_symlinks, 1, "/g/link", O_RDONLY, OTHER, 0},
        {"O_PATH follows by the same rule", &sysctl_protected_symlinks, 1, "/w/link", O_PATH, OTHER, -EACCES},
        {"creat of another's file", &sysctl_protected_regular, 1, "/w/file", O_CREAT | O_WRONLY, OTHER, -EACCES},
        {"creat of another's file, off", &sysctl_protected_regular, 0, "/w/file", O_CREAT | O_WRONLY, OTHER, 0},
        {"plain open is not concerned", &sysctl_protected_regular, 2, "/w/file", O_WRONLY, OTHER, 0},
        {"the file's owner", &sysctl_protected_regular, 2, "/w/file", O_CREAT | O_WRONLY, FILE_OWNER, 0},
        {"a file of the directory's owner", &sysctl_protected_regular, 2, "/w/dirfile", O_CREAT | O_WRONLY, OTHER, 0},
        {"the directory's owner opens another's", &sysctl_protected_regular, 1, "/w/file", O_CREAT | O_WRONLY, DIR_OWNER,
         -EACCES},
        {"group-writable at level 1", &sysctl_protected_regular, 1, "/g/file", O_CREAT | O_WRONLY, OTHER, 0},
        {"group-writable at level 2", &sysctl_protected_regular, 2, "/g/file", O_CREAT | O_WRONLY, OTHER, -EACCES},
        {"creat of another's FIFO", &sysctl_protected_fifos, 1, "/w/fifo", O_CREAT | O_RDWR, OTHER, -EACCES},
        {"FIFOs unprotected", &sysctl_protected_fifos, 0, "/w/fifo", O_CREAT | O_RDWR, OTHER, 0},
        {"FIFO, group-writable, level 1", &sysctl_protected_fifos, 1, "/g/fifo", O_CREAT | O_RDWR, OTHER, 0},
        {"FIFO, group-writable, level 2", &sysctl_protected_fifos, 2, "/g/fifo", O_CREAT | O_RDWR, OTHER, -EACCES},
        {"regular rule leaves FIFOs", &sysctl_protected_regular, 2, "/w/fifo", O_CREAT | O_RDWR, OTHER, 0},
    };
    // FIFOs are opened for reading and writing: an open of one end alone
    // would wait for the other.
    for (auto& c : cases) {
        // All three are cleared in each round, so only the rule named in the row is in force and
        // no setting leaks in from the row before.
        sysctl_protected_symlinks = sysctl_protected_regular = sysctl_protected_fifos = 0;
        *c.sysctl = c.value;
        // Group 50 owns "/g", whose mode gives others nothing. Without that group the "/g" rows
        // would fail at the directory already, whatever the rule says.
        as_ids who(c.who, 50);
        EXPECT_EQ(try_open(c.name, c.flags), c.err) << c.what;
    }
}

TEST_F(Open, KernelOpensBelowAGivenRoot)
{
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(creat("/d/g"), 0);
    ASSERT_EQ(creat("/g"), 0);
    ASSERT_EQ(symlink("/d/up", "/g"), 0);
    ASSERT_EQ(symlink("/ld", "d"), 0);
    // These references are held across the whole loop, since each open starts from this path, and
    // are dropped after it.
    path root = lookup("/d");
    struct {
        const char* name;
        unsigned flags;
        const char* is;  // the file opened, by its name from the real root
        int err;
    } cases[] = {
        {"g", O_RDONLY, "/d/g", 0},
        {"/g", O_RDONLY, "/d/g", 0},
        {"../g", O_RDONLY, "/d/g", 0},
        {"up", O_RDONLY, "/d/g", 0},  // an absolute link stays below the root too
        {"new", O_CREAT | O_WRONLY, "/d/new", 0},
        {"missing", O_RDONLY, nullptr, -ENOENT},
    };
    for (auto& c : cases) {
        // The given root bounds the walk on every side: a leading slash, ".." and an absolute link
        // all restart or stop at "/d". That is why four of the rows end at "/d/g".
        file* f = file_open_root(&root, c.name, int(c.flags), 0644);
        if (c.err) {
            EXPECT_EQ(PTR_ERR(f), c.err) << c.name;
            continue;
        }
        ASSERT_FALSE(IS_ERR(f)) << c.name << " " << PTR_ERR(f);
        // The expected name is looked up from the real root. "/g" and "/d/g" are separate files,
        // so an open that escaped would show a different inode.
        EXPECT_EQ(file_inode(f), ino(c.is)) << c.name;
        fput(f);
        settle();
    }
    path_put(&root);
    // With false the lookup stops at the link itself, although it leads to a directory.
    path link = lookup("/ld", false);
    file* f = file_open_root(&link, "g", int(O_RDONLY), 0);
    EXPECT_EQ(PTR_ERR(f), -ELOOP) << "a root that is a link";
    path_put(&link);
}

// A file system's open may ask for the whole open to be redone: first with
// references instead of the lock-free walk, then once more with
// revalidation. A third refusal is the caller's error.
int stale_answers;
int stale_calls;
// Refuses the first stale_answers calls and accepts the ones after them. With 2 answers, calls 1
// and 2 return -EOPENSTALE and call 3 returns 0.
int open_stale(inode*, file*)
{
    stale_calls++;
    return stale_calls <= stale_answers ? -EOPENSTALE : 0;
}
const file_operations stale_fops = {.open = open_stale};

TEST_F(Open, StaleOpensAreRedoneTwice)
{
    ASSERT_EQ(creat("/f"), 0);
    inode* i = ino("/f");
    const file_operations* saved = i->i_fop;
    // A file takes its operations from the inode when it is opened, so swapping them here reaches
    // each open below. The old table is put back at the end.
    i->i_fop = &stale_fops;
    // The last row uses up all three attempts. The caller then sees -ESTALE, as -EOPENSTALE is
    // internal to the kernel, and there is no fourth call.
    struct {
        int answers;
        int err;
        int calls;
    } cases[] = {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, -ESTALE, 3}};
    for (auto& c : cases) {
        stale_answers = c.answers;
        stale_calls = 0;
        EXPECT_EQ(try_open("/f", O_RDONLY), c.err) << c.answers;
        EXPECT_EQ(stale_calls, c.calls) << c.answers;
        EXPECT_EQ(atomic_read(&i->i_readcount), 0) << "every failed attempt gave its access back";
    }
    i->i_fop = saved;
}

// A directory whose file system looks up and opens in one step, here by
// declining to open (the walk then goes on with the dentry) or by failing.
int atomic_answer;
// Holds the flags as they arrived, which may differ from those of the caller, since the walk
// alters them before it asks the file system.
unsigned atomic_flags_seen;
int atomic_calls;
// A set atomic_answer is returned as the error of the open. Otherwise finish_no_open reports that
// nothing was opened, and the null dentry leaves the walk with the one it passed in.
int atomic_decline(inode*, dentry*, file* f, unsigned open_flag, umode_t)
{
    atomic_calls++;
    atomic_flags_seen = open_flag;
    if (atomic_answer)
        return atomic_answer;
    return finish_no_open(f, nullptr);
}

TEST_F(Open, AtomicOpenAnswersReplaceTheLookup)
{
    ASSERT_EQ(mkdir("/d"), 0);
    // Creating the file leaves a positive dentry in the cache, which the first row relies on to
    // get by without a call.
    ASSERT_EQ(creat("/d/f"), 0);
    inode* dir = ino("/d");
    static inode_operations atomic_ops;
    // The directory's own table is copied, so all operations but atomic_open work as before. The
    // copy is static because the inode points to it.
    atomic_ops = *dir->i_op;
    atomic_ops.atomic_open = atomic_decline;
    const inode_operations* saved = dir->i_op;
    dir->i_op = &atomic_ops;
    // Access mode 3, O_ACCMODE, reaches the file system as O_RDWR, and a trailing slash arrives as
    // O_DIRECTORY. On the read-only mount O_CREAT is taken out before the call, so the file system
    // sees a plain lookup, and the name still missing afterwards becomes -EROFS instead of
    // -ENOENT.
    struct {
        const char* name;
        unsigned flags;
        int answer;
        bool readonly;
        int err;
        int calls;
        unsigned seen;  // the flags the file system was given (access and O_DIRECTORY)
    } cases[] = {
        {"/d/f", O_RDONLY, 0, false, 0, 0, 0},  // cached and positive: no call
        {"/d/missing", O_RDONLY, 0, false, -ENOENT, 1, O_RDONLY},
        {"/d/missing/", O_RDONLY, 0, false, -ENOENT, 1, O_RDONLY | O_DIRECTORY},
        {"/d/missing", O_ACCMODE, 0, false, -ENOENT, 1, O_RDWR},
        {"/d/missing", O_RDONLY, -EACCES, false, -EACCES, 1, O_RDONLY},
        {"/d/missing", O_CREAT | O_WRONLY, 0, true, -EROFS, 1, O_WRONLY},
    };
    for (auto& c : cases) {
        atomic_answer = c.answer;
        atomic_calls = 0;
        // All bits set is a value that no row expects, so flags left from an earlier round cannot
        // pass for those of this one.
        atomic_flags_seen = ~0u;
        if (c.readonly)
            m->mnt_flags |= MNT_READONLY;
        EXPECT_EQ(try_open(c.name, c.flags), c.err) << c.name << " " << std::hex << c.flags;
        m->mnt_flags &= ~MNT_READONLY;
        EXPECT_EQ(atomic_calls, c.calls) << c.name;
        // Without a call the variable still holds its starting value, so there is nothing to
        // compare.
        if (c.calls) {
            EXPECT_EQ(atomic_flags_seen & (O_ACCMODE | O_DIRECTORY | O_CREAT), c.seen) << c.name << " " << std::hex
                                                                                       << c.flags;
        }
    }
    dir->i_op = saved;
    EXPECT_FALSE(exists("/d/missing"));
}

}  // namespace
