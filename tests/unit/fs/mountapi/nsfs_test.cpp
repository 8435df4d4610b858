// Namespace files: one cached dentry and inode per namespace while in use,
// the names they show, the four ioctls, opening related namespaces, setns
// through them, and bind-mounting one.
#include <orvek/d_path.h>
#include <orvek/mnt_namespace.h>
#include <orvek/pid_namespace.h>
#include <orvek/sched/task.h>
#include <orvek/user_namespace.h>
#include <orvek/utsname.h>

#include "fs/procfs_read.h"
#include "mountapi_support.h"

namespace {

using namespace mountapi;

// Compares the dentry, inode number, printed name and namespace pointer reached by several routes
// (ns_get_path, a descriptor from ns_fd, a link under proc and a bind mount) with the namespaces
// the running task and the fixture hold. The namespaces are live ones shared with the rest of the
// run, so paths and descriptors are dropped before a test ends. Release is deferred, so
// walkfs::settle has to run before a test looks at stashed or at a reference count that should
// have fallen.
constexpr unsigned long NR_setns = 350;
constexpr unsigned long NS_GET_USERNS = 0x2000b701, NS_GET_PARENT = 0x2000b702, NS_GET_NSTYPE = 0x2000b703,
                        NS_GET_OWNER_UID = 0x2000b704;

class Nsfs : public MountApi {
protected:
    // Borrowed: no reference is taken, so the result lasts only as long as current's nsproxy keeps
    // this UTS namespace.
    static ns_common* uts() { return &current->nsproxy->uts_ns->ns_base; }
    // file_of has already dropped its reference when it returns, so the descriptor must stay open
    // while the result is used. A descriptor that fget refuses gives a null pointer here.
    static ns_common* ns_of_fd(long fd)
    {
        file* f = file_of(fd);
        return f ? nsfs_file_ns(f) : nullptr;
    }
    static std::string path_text(const path* p)
    {
        char buf[128];
        // The text is built towards the end of buf, so s may point into its middle. Returning a
        // std::string copies it before buf goes out of scope.
        char* s = d_path(p, buf, sizeof(buf));
        return IS_ERR(s) ? "error" : s;
    }
    static long ioctl(long fd, unsigned long req, unsigned long arg = 0) { return sys(NR_ioctl, ul(fd), req, arg); }
};

TEST_F(Nsfs, OneDentryAndInodePerNamespaceWhileInUse)
{
    path a{}, b{};
    ASSERT_EQ(ns_get_path(&a, current, &utsns_operations), 0);
    ASSERT_EQ(ns_get_path(&b, current, &utsns_operations), 0);
    EXPECT_EQ(a.dentry, b.dentry);
    EXPECT_EQ(a.mnt, b.mnt);
    // The namespace itself remembers its dentry in stashed, which is how the second lookup found
    // the first one's.
    EXPECT_EQ(uts()->stashed, a.dentry);
    inode* ino = d_inode(a.dentry);
    EXPECT_EQ(ino->i_ino, uts()->inum);
    // 0100444 is a regular file (0100000) that everyone may read and nobody may write (0444).
    EXPECT_EQ(ino->i_mode, 0100444);
    EXPECT_NE(ino->i_flags & S_IMMUTABLE, 0u);
    EXPECT_EQ(ino->i_sb->s_magic, 0x6e736673ul);
    EXPECT_EQ(path_text(&a), "uts:[" + std::to_string(uts()->inum) + "]");

    // Read while both paths are held. They share one inode and so one namespace reference, which
    // is why the count is expected to fall by one after two path_put calls, not by two.
    const unsigned count = refcount_read(&uts()->count);
    path_put(&b);
    path_put(&a);
    walkfs::settle();
    // Nobody uses it: the dentry is gone and its inode's reference with it.
    EXPECT_EQ(uts()->stashed, nullptr);
    EXPECT_EQ(refcount_read(&uts()->count), count - 1);

    // With the cache empty, this lookup has to set up a dentry again. The inode number is the same
    // as before because it comes from the namespace's inum.
    ASSERT_EQ(ns_get_path(&a, current, &utsns_operations), 0);
    EXPECT_EQ(d_inode(a.dentry)->i_ino, uts()->inum);
    EXPECT_EQ(uts()->stashed, a.dentry);
    path_put(&a);
    walkfs::settle();
}

TEST_F(Nsfs, NamesOfEachType)
{
    // dname is the name expected from d_path on the opened file, and link the one from
    // ns_get_name, which is given the task and the ops instead of a path.
    struct row {
        const proc_ns_operations* ops;
        const char* dname;
        const char* link;
    } rows[] = {
        {&utsns_operations, "uts", "uts"},
        {&userns_operations, "user", "user"},
        {&mntns_operations, "mnt", "mnt"},
        {&pidns_operations, "pid", "pid"},
        // One namespace, one dentry: it is named after the namespace's own
        // type whichever link led to it.
        {&pidns_for_children_operations, "pid", "pid"},
    };
    for (const row& r : rows) {
        path p{};
        ASSERT_EQ(ns_get_path(&p, current, r.ops), 0) << r.dname;
        // Taking the number from the inode lets one check serve all rows: inode number N under the
        // UTS row must print as uts:[N] in both texts.
        const std::string num = std::to_string(d_inode(p.dentry)->i_ino);
        EXPECT_EQ(path_text(&p), std::string(r.dname) + ":[" + num + "]");
        char buf[64];
        int len = ns_get_name(buf, sizeof(buf), current, r.ops);
        EXPECT_EQ(std::string(buf, size_t(len)), std::string(r.link) + ":[" + num + "]");
        path_put(&p);
    }
    walkfs::settle();
}

TEST_F(Nsfs, TheMountNamespaceFileNamesTheNamespace)
{
    path p{};
    ASSERT_EQ(ns_get_path(&p, current, &mntns_operations), 0);
    EXPECT_EQ(d_inode(p.dentry)->i_ino, ns->ns.inum);
    EXPECT_TRUE(is_mnt_ns_file(p.dentry));
    EXPECT_EQ(mnt_ns_of_nsfs_dentry(p.dentry), ns);
    // A UTS file is the middle case: it is on the namespace file system but is no mount namespace,
    // so the lookup must give null. The tmpfs root below fails even the first test.
    path q{};
    ASSERT_EQ(ns_get_path(&q, current, &utsns_operations), 0);
    EXPECT_TRUE(is_nsfs_dentry(q.dentry));
    EXPECT_FALSE(is_mnt_ns_file(q.dentry));
    EXPECT_EQ(mnt_ns_of_nsfs_dentry(q.dentry), nullptr);
    EXPECT_FALSE(is_nsfs_dentry(root->mnt_root));
    path_put(&q);
    path_put(&p);
    walkfs::settle();
}

TEST_F(Nsfs, Ioctls)
{
    long fd = ns_fd(uts());
    long user = ns_fd(&init_user_ns.ns_base);
    // The value is the namespace's type in the form setns takes as its second argument;
    // SetnsTakesNamespaceFiles passes the same 0x4000000 for a UTS file.
    EXPECT_EQ(ioctl(fd, NS_GET_NSTYPE), 0x4000000);
    EXPECT_EQ(ioctl(user, NS_GET_NSTYPE), 0x10000000);
    // Known requests on the wrong type of namespace give EINVAL, while a request number that is
    // not known at all, such as the one just past NS_GET_OWNER_UID, gives ENOTTY.
    EXPECT_EQ(ioctl(fd, NS_GET_PARENT), -EINVAL);
    EXPECT_EQ(ioctl(fd, NS_GET_OWNER_UID, BUF), -EINVAL);
    EXPECT_EQ(ioctl(fd, 0x2000b705), -ENOTTY);
    EXPECT_EQ(ioctl(fd, 0x5401), -ENOTTY);

    // A non-zero pattern goes in first, so reading back 0 proves that the ioctl stored the uid.
    u32 uid = 0xdeadbeef;
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(BUF), &uid, 4), 0u);
    EXPECT_EQ(ioctl(user, NS_GET_OWNER_UID, BUF), 0);
    ASSERT_EQ(copy_from_user(&uid, reinterpret_cast<const void __user*>(BUF), 4), 0u);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(ioctl(user, NS_GET_OWNER_UID, UNMAPPED), -EFAULT);

    // The owner of the UTS namespace, on a new close-on-exec descriptor.
    long owner = ioctl(fd, NS_GET_USERNS);
    ASSERT_GE(owner, 0);
    EXPECT_TRUE(cloexec(owner));
    EXPECT_EQ(ns_of_fd(owner), &init_user_ns.ns_base);
    file* f = file_of(owner);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_READ);
    // The initial user namespace has no parent the caller may see.
    EXPECT_EQ(ioctl(user, NS_GET_PARENT), -EPERM);
    close_fd(owner);
    close_fd(user);
    close_fd(fd);
}

TEST_F(Nsfs, ParentOfAChildUserNamespace)
{
    cred* c = prepare_creds();
    ASSERT_EQ(create_user_ns(c), 0);
    // create_user_ns put the child into the unused credentials c. The test needs its own reference
    // before put_cred drops the one c holds. The credentials are never installed, so the caller
    // stays in the initial user namespace and may see the child's parent.
    user_namespace* child = get_user_ns(c->user_ns);
    put_cred(c);
    long fd = ns_fd(&child->ns_base);
    long parent = ioctl(fd, NS_GET_PARENT);
    ASSERT_GE(parent, 0);
    EXPECT_EQ(ns_of_fd(parent), &init_user_ns.ns_base);
    long owner = ioctl(fd, NS_GET_USERNS);
    ASSERT_GE(owner, 0);
    EXPECT_EQ(ns_of_fd(owner), &init_user_ns.ns_base);
    EXPECT_EQ(ioctl(parent, NS_GET_NSTYPE), 0x10000000);
    close_fd(owner);
    close_fd(parent);
    close_fd(fd);
    // Drops only the test's own reference; ns_fd took a separate one for the descriptor.
    put_user_ns(child);
}

TEST_F(Nsfs, OpenRelatedNsPassesErrorsOn)
{
    // Opening and closing once shows which descriptor number is the lowest free one. Getting the
    // same number after the failed call means that none was leaked.
    long probe = sys(NR_open, uname("/"), 0, 0);
    close_fd(probe);
    auto fails = [](ns_common*) { return ERR_PTR<ns_common>(-ESRCH); };
    EXPECT_EQ(open_related_ns(uts(), fails), -ESRCH);
    // The reserved descriptor was given back.
    long fd = sys(NR_open, uname("/"), 0, 0);
    EXPECT_EQ(fd, probe);
    close_fd(fd);
}

TEST_F(Nsfs, SetnsTakesNamespaceFiles)
{
    long fd = ns_fd(uts());
    long mnt = ns_fd(&ns->ns);
    // A type of 0 accepts any namespace file. The task already uses this namespace, so the calls
    // that succeed leave it where it was.
    EXPECT_EQ(sys(NR_setns, ul(fd), 0), 0);
    EXPECT_EQ(sys(NR_setns, ul(fd), 0x4000000), 0);
    EXPECT_EQ(sys(NR_setns, ul(fd), 0x20000), -EINVAL) << "the type must match the file";
    EXPECT_TRUE(proc_ns_file(file_of(fd)));
    EXPECT_TRUE(proc_ns_file(file_of(mnt)));
    long dir = sys(NR_open, uname("/"), 0, 0);
    EXPECT_FALSE(proc_ns_file(file_of(dir)));
    close_fd(dir);
    close_fd(mnt);
    close_fd(fd);
}

TEST_F(Nsfs, BindMountedNamespaceFileShowsItsName)
{
    // The target has to be a file, because something that is not a directory cannot be mounted on
    // a directory.
    close_fd(sys(NR_open, uname("/f"), O_WRONLY | O_CREAT, 0644));
    path p{};
    // Keeping p pins the cached dentry, so the root of the new mount can be compared with it at
    // the end.
    ASSERT_EQ(ns_get_path(&p, current, &utsns_operations), 0);
    // Bind through the file's descriptor, as /proc/self/fd/N would.
    long fd = ns_fd(uts());
    const std::string num = std::to_string(uts()->inum);
    long tree = sys(NR_open_tree, ul(fd), EMPTY, OPEN_TREE_CLONE | EMPTY_PATH);
    ASSERT_GE(tree, 0);
    ASSERT_EQ(attach(tree, "/f"), 0);
    vfsmount* proc = procfs_read::mount();
    ASSERT_NE(proc, nullptr);
    const std::string info = procfs_read::read_file(proc, "self/mountinfo");
    // In a mountinfo line the root within the file system comes before the mount point, so the
    // namespace's name stands where a bind mount of a directory would show a path.
    EXPECT_NE(info.find(" uts:[" + num + "] /f rw"), std::string::npos) << info;
    EXPECT_NE(info.find("- nsfs nsfs rw"), std::string::npos) << info;
    kern_unmount(proc);
    EXPECT_EQ(mnt_of("/f")->mnt_root, p.dentry);
    path_put(&p);
    close_fd(tree);
    close_fd(fd);
}

TEST_F(Nsfs, ProcLinksOpenTheSameFile)
{
    vfsmount* proc = procfs_read::mount();
    ASSERT_NE(proc, nullptr);
    // Lookup starts at the root of this private proc mount, so proc need not be mounted anywhere
    // in the test's namespace.
    path proot = {proc, proc->mnt_root};
    file* f = file_open_root(&proot, "self/ns/uts", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    file* g = file_open_root(&proot, "self/ns/uts", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(g)) << PTR_ERR(g);
    EXPECT_EQ(file_inode(f), file_inode(g));
    EXPECT_EQ(file_inode(f)->i_ino, uts()->inum);
    EXPECT_EQ(nsfs_file_ns(f), uts());
    fput(g);
    fput(f);
    walkfs::settle();
    kern_unmount(proc);
}

}  // namespace
