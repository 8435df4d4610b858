// Path text: d_path and getcwd over a mounted test file system (through a
// mount point, deleted directories, a working directory outside the root),
// dentry paths and synthetic names.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/d_path.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/path.h>
#include <orvek/sched.h>

#include "lib/user_memory.h"
#include "fs/walkfs.h"

namespace {

using namespace orvek;

// Exercises path-text functions on a small test tree: one instance with /a/b and /a/m is mounted
// as the root, and a second one holding /c is attached on /a/m. SetUp swaps the fixture's own
// fs_struct into the current task, so absolute lookups and do_getcwd start from that tree. Tests
// move fs.root and fs.pwd by plain assignment, borrowing references that ab, a or m hold. TearDown
// puts the task's old fs back, then drops the references; both instances must then have been
// killed exactly once, so a leaked reference shows up there.
class Cwd : public libtest::user_memory {
protected:
    walkfs::instance inst, inst2;
    vfsmount* m = nullptr;
    vfsmount* m2 = nullptr;
    dentry* mp = nullptr;
    fs_struct fs{};
    fs_struct* saved_fs = nullptr;
    path ab{}, a{};

    void SetUp() override
    {
        user_memory::SetUp();
        walkfs::node* na = walkfs::add(&inst, &inst.root, "a", S_IFDIR | 0755);
        walkfs::add(&inst, na, "b", S_IFDIR | 0755);
        walkfs::add(&inst, na, "m", S_IFDIR | 0755);
        walkfs::add(&inst2, &inst2.root, "c", S_IFDIR | 0755);
        m = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(m));
        fs.users = 1;
        // No reference is taken here; m keeps the root alive until its mntput in TearDown.
        fs.root = fs.pwd = {m, m->mnt_root};
        saved_fs = current->fs;
        current->fs = &fs;
        // These lookups need current->fs to point at the test's root already.
        ASSERT_EQ(kern_path("/a/b", 0, &ab), 0);
        ASSERT_EQ(kern_path("/a", 0, &a), 0);
        // A second instance on /a/m.
        path pm;
        ASSERT_EQ(kern_path("/a/m", 0, &pm), 0);
        // Only the dentry is needed later, so it gets a reference of its own before path_put drops
        // the looked-up pair; TearDown's dput matches it.
        mp = dget(pm.dentry);
        path_put(&pm);
        m2 = walkfs::mount_instance(&inst2);
        ASSERT_FALSE(IS_ERR(m2));
        walkfs::attach(m, mp, m2);
    }
    void TearDown() override
    {
        current->fs = saved_fs;
        path_put(&ab);
        path_put(&a);
        walkfs::detach(m2);
        mntput(m2);
        dput(mp);
        mntput(m);
        walkfs::settle();
        EXPECT_EQ(inst.kills, 1);
        EXPECT_EQ(inst2.kills, 1);
        user_memory::TearDown();
    }

    // Gives the path as text, or "error" with the negative errno, so that both outcomes compare as
    // strings. d_path places its text at the end of the buffer and returns a pointer to its start.
    std::string dpath(const path* p, int len)
    {
        std::string buf(size_t(len), '#');
        char* s = d_path(p, buf.data(), len);
        if (IS_ERR(s))
            return "error " + std::to_string(PTR_ERR(s));
        EXPECT_EQ(s + std::strlen(s) + 1, buf.data() + len);  // at the end, with its NUL
        return s;
    }
};

TEST_F(Cwd, ExactBufferSucceedsAndOneByteShortIsErange)
{
    fs.pwd = ab;
    // "/a/b" takes four characters and a NUL, and the returned length counts the NUL; a size of 4
    // is therefore one short.
    EXPECT_EQ(do_getcwd(ustr(BASE), 5), 5);
    EXPECT_EQ(get(BASE, 5), std::string("/a/b", 5));
    EXPECT_EQ(do_getcwd(ustr(BASE), 4), -ERANGE);
    fs.pwd = fs.root;
    EXPECT_EQ(do_getcwd(ustr(BASE), 100), 2);
    EXPECT_EQ(get(BASE, 2), std::string("/", 2));
    // A destination that ends at a missing page.
    fs.pwd = ab;
    // Only three of the five bytes fit below END.
    EXPECT_EQ(do_getcwd(ustr(END - 3), 5), -EFAULT);
}

TEST_F(Cwd, PathsCrossMountPoints)
{
    path top{m2, m2->mnt_root};
    EXPECT_EQ(dpath(&top, 64), "/a/m");
    path pc;
    ASSERT_EQ(kern_path("/a/m/c", 0, &pc), 0);
    EXPECT_EQ(pc.mnt, m2);
    EXPECT_EQ(dpath(&pc, 64), "/a/m/c");
    // Six characters and the NUL fill 7 bytes exactly.
    EXPECT_EQ(dpath(&pc, 7), "/a/m/c");
    EXPECT_EQ(dpath(&pc, 6), "error " + std::to_string(-ENAMETOOLONG));
    fs.pwd = pc;
    EXPECT_EQ(do_getcwd(ustr(BASE), 100), 7);
    EXPECT_EQ(get(BASE, 7), std::string("/a/m/c", 7));
    // The working directory only borrows pc's references, so it moves away before path_put drops
    // them.
    fs.pwd = fs.root;
    path_put(&pc);
}

TEST_F(Cwd, RemovedDirectoryIsEnoentAndReadsAsDeleted)
{
    fs.pwd = ab;
    // Unhashing the dentry is enough to make it count as deleted; the directory itself stays, and
    // d_rehash below brings it back.
    d_drop(ab.dentry);
    EXPECT_EQ(do_getcwd(ustr(BASE), 100), -ENOENT);
    EXPECT_EQ(dpath(&ab, 64), "/a/b (deleted)");
    char buf[32];
    char* s = dentry_path(ab.dentry, buf, sizeof buf);
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_STREQ(s, "/a/b//deleted");
    // The raw form leaves out the deletion mark that dentry_path appends.
    s = dentry_path_raw(ab.dentry, buf, sizeof buf);
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_STREQ(s, "/a/b");
    d_rehash(ab.dentry);
    fs.pwd = fs.root;
}

TEST_F(Cwd, WorkingDirectoryOutsideTheRootIsUnreachable)
{
    fs.root = ab;
    fs.pwd = a;
    // "(unreachable)" is 13 characters, "/a" is 2 and the NUL makes 16.
    EXPECT_EQ(do_getcwd(ustr(BASE), 100), 16);
    EXPECT_EQ(get(BASE, 16), std::string("(unreachable)/a", 16));
    // Below the root, the root is "/".
    fs.pwd = ab;
    EXPECT_EQ(do_getcwd(ustr(BASE), 100), 2);
    char buf[32];
    char* s = __d_path(&a, &ab, buf, sizeof buf);
    // A path not below the given root yields null, which is distinct from an error pointer.
    EXPECT_EQ(s, nullptr);
    path r{m, m->mnt_root};
    s = __d_path(&ab, &r, buf, sizeof buf);
    ASSERT_FALSE(IS_ERR_OR_NULL(s));
    EXPECT_STREQ(s, "/a/b");
    fs.root = fs.pwd = r;
}

TEST_F(Cwd, SyntheticNames)
{
    char buf[16];
    char* s = dynamic_dname(buf, sizeof buf, "pipe:[%d]", 5);
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_STREQ(s, "pipe:[5]");
    // Eight characters and the NUL: the text ends exactly at the buffer's end, and a size of 8
    // fails below.
    EXPECT_EQ(s + 9, buf + sizeof buf);
    EXPECT_EQ(PTR_ERR(dynamic_dname(buf, 8, "pipe:[%d]", 5)), -ENAMETOOLONG);
    dentry* x = d_alloc_name(m->mnt_root, "x");
    ASSERT_NE(x, nullptr);
    s = simple_dname(x, buf, sizeof buf);
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_STREQ(s, "/x (deleted)");
    // The text has 12 characters, so it needs 13 bytes.
    EXPECT_EQ(PTR_ERR(simple_dname(x, buf, 12)), -ENAMETOOLONG);
    dput(x);
}

TEST_F(Cwd, FsStructCopiesShareAndRelease)
{
    ASSERT_NE(fs_cachep, nullptr);
    fs.umask = 022;
    fs.pwd = ab;
    // Taken after fs.pwd was assigned, which changes no count; later checks compare with these
    // values.
    unsigned root_refs = d_count(fs.root.dentry), pwd_refs = d_count(ab.dentry);
    fs_struct* copy = copy_fs_struct(&fs);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->users, 1);
    EXPECT_EQ(copy->in_exec, 0);
    EXPECT_EQ(copy->umask, 022);
    EXPECT_TRUE(path_equal(&copy->root, &fs.root));
    EXPECT_TRUE(path_equal(&copy->pwd, &ab));
    EXPECT_EQ(d_count(fs.root.dentry), root_refs + 1);
    EXPECT_EQ(d_count(ab.dentry), pwd_refs + 1);

    // The working directory moves: the new one is referenced, the old dropped.
    set_fs_pwd(copy, &a);
    EXPECT_TRUE(path_equal(&copy->pwd, &a));
    EXPECT_EQ(d_count(ab.dentry), pwd_refs);

    // Shared by two tasks: unshare gives this one its own copy.
    copy->users = 2;
    // The user count of 2 stands for a second task. Unsharing takes one user away, which leaves
    // copy with the single user that free_fs_struct ends below.
    current->fs = copy;
    EXPECT_EQ(current_umask(), 022);
    ASSERT_EQ(unshare_fs_struct(), 0);
    fs_struct* own = current->fs;
    EXPECT_NE(own, copy);
    EXPECT_EQ(copy->users, 1);
    EXPECT_EQ(own->users, 1);
    EXPECT_TRUE(path_equal(&own->pwd, &a));

    // Leaving drops the last user and frees it with its references.
    exit_fs(current);
    EXPECT_EQ(current->fs, nullptr);
    current->fs = &fs;
    free_fs_struct(copy);
    // exit_fs released own's references and free_fs_struct those of copy, so the count is back at
    // its start.
    EXPECT_EQ(d_count(fs.root.dentry), root_refs);
    fs.pwd = fs.root;
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
