// pivot_root: its refusals, each made before anything changes, and the swap
// that puts the old root under the new one and moves every task along.
#include <algorithm>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/host/platform.h>
#include <orvek/page_layout.h>
#include <orvek/sched/task.h>
#include <orvek/uaccess.h>

#include "lib/test_support.h"
#include "tree_support.h"

namespace {

using namespace orvek;
using treetest::Namespace;

// The caller lives in a root stacked on the namespace's locked root, as a
// booted system does; both names come from simulated user memory.
class PivotRoot : public Namespace {
protected:
    static constexpr unsigned long BASE = 0x10000000;
    unsigned long pgdir = 0;
    mount* top = nullptr;

    void SetUp() override
    {
        Namespace::SetUp();
        pgdir = host_pgdir_alloc();
        current->thread.page_dir = pgdir;
        ASSERT_EQ(host_user_map(pgdir, BASE, PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
        ASSERT_EQ(new_mount("/", {"n", "o", "p", "f!"}), 0);
        path r = {root, root->mnt_root};
        path t = {lookup_mnt(&r), nullptr};
        ASSERT_NE(t.mnt, nullptr);
        t.dentry = dget(t.mnt->mnt_root);
        set_fs_root(&fs, &t);
        set_fs_pwd(&fs, &t);
        top = real_mount(t.mnt);
        path_put(&t);
        ASSERT_EQ(new_mount("/n", {"old", "x"}), 0);
        ASSERT_EQ(new_mount("/p", {"q"}), 0);
        ASSERT_EQ(new_mount("/p/q"), 0);
    }
    void TearDown() override
    {
        path r = {root, root->mnt_root};
        set_fs_root(&fs, &r);
        set_fs_pwd(&fs, &r);
        current->thread.page_dir = 0;
        local_flush_tlb_all();
        Namespace::TearDown();
    }
    static long pivot(const std::string& new_root, const std::string& put_old)
    {
        auto* p = reinterpret_cast<char __user*>(BASE);
        EXPECT_EQ(copy_to_user(p, new_root.c_str(), new_root.size() + 1), 0u);
        EXPECT_EQ(copy_to_user(p + 256, put_old.c_str(), put_old.size() + 1), 0u);
        pt_regs regs = {};
        regs.gpr[3] = BASE;
        regs.gpr[4] = BASE + 256;
        return sys_pivot_root(&regs);
    }
    // Each mount of the namespace as (parent, mountpoint name).
    std::vector<std::pair<mount*, std::string>> shape() const
    {
        std::vector<std::pair<mount*, std::string>> v;
        for (mount* m : mounts())
            v.emplace_back(m->mnt_parent, reinterpret_cast<const char*>(m->mnt_mountpoint->d_name.name));
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(PivotRoot, RefusalsChangeNothing)
{
    struct row {
        const char* new_root;
        const char* put_old;
        long expected;
    };
    auto before = shape();
    for (const row& r : {
             row{"/n/x", "/n/old", -EINVAL},         // not a mount point
             row{"/o", "/n/old", -EBUSY},            // a directory of the root mount
             row{"/", "/n/old", -EBUSY},             // already the root
             row{"/n", "/p", -EINVAL},               // put_old not under new_root
             row{"/p/q", "/p", -EINVAL},             // new_root under put_old
             row{"/n", "/", -EBUSY},                 // put_old is the root mount
             row{"/missing", "/n/old", -ENOENT},
             row{"/n", "/n/missing", -ENOENT},
             row{"/f", "/n/old", -ENOTDIR},
         }) {
        EXPECT_EQ(pivot(r.new_root, r.put_old), r.expected) << r.new_root << " " << r.put_old;
        EXPECT_EQ(shape(), before) << r.new_root;
        EXPECT_EQ(real_mount(fs.root.mnt), top);
    }
}

TEST_F(PivotRoot, SharedParentsAndLocksRefuse)
{
    auto before = shape();
    // new_root's parent shared.
    ASSERT_EQ(make("/", MS_SHARED), 0);
    EXPECT_EQ(pivot("/n", "/n/old"), -EINVAL);
    ASSERT_EQ(make("/", MS_PRIVATE), 0);
    // put_old's mount shared.
    ASSERT_EQ(make("/n", MS_SHARED), 0);
    EXPECT_EQ(pivot("/n", "/n/old"), -EINVAL);
    ASSERT_EQ(make("/n", MS_PRIVATE), 0);
    // The root's parent shared.
    path r = {root, root->mnt_root};
    set_fs_root(&fs, &r);
    ASSERT_EQ(make("/", MS_SHARED), 0);
    path t = {&top->mnt, top->mnt.mnt_root};
    set_fs_root(&fs, &t);
    EXPECT_EQ(pivot("/n", "/n/old"), -EINVAL);
    set_fs_root(&fs, &r);
    ASSERT_EQ(make("/", MS_PRIVATE), 0);
    set_fs_root(&fs, &t);
    // new_root locked to its parent.
    at("/n")->mnt.mnt_flags |= MNT_LOCKED;
    EXPECT_EQ(pivot("/n", "/n/old"), -EINVAL);
    at("/n")->mnt.mnt_flags &= ~MNT_LOCKED;
    // Without the capability.
    cred* c = prepare_creds();
    c->cap_effective = 0;
    const cred* old = override_creds(c);
    EXPECT_EQ(pivot("/n", "/n/old"), -EPERM);
    revert_creds(old);
    put_cred(c);
    EXPECT_EQ(shape(), before);
}

TEST_F(PivotRoot, SwapMovesTheOldRootUnderTheNewAndEveryTask)
{
    mount* n = at("/n");
    // Another task that lives in the old root.
    fs_struct other{};
    other.users = 1;
    other.root = {mntget(&top->mnt), dget(top->mnt.mnt_root)};
    other.pwd = {mntget(&top->mnt), dget(top->mnt.mnt_root)};
    fs_struct* saved = init_task.fs;
    init_task.fs = &other;
    unsigned before = ns->mounts;

    EXPECT_EQ(pivot("/n", "/n/old"), 0);
    init_task.fs = saved;

    EXPECT_EQ(ns->mounts, before);
    EXPECT_EQ(n->mnt_parent, real_mount(root));
    EXPECT_EQ(n->mnt_mountpoint, root->mnt_root);
    EXPECT_EQ(top->mnt_parent, n);
    EXPECT_STREQ(reinterpret_cast<const char*>(top->mnt_mountpoint->d_name.name), "old");
    for (fs_struct* f : {&fs, &other}) {
        EXPECT_EQ(real_mount(f->root.mnt), n);
        EXPECT_EQ(f->root.dentry, n->mnt.mnt_root);
        EXPECT_EQ(real_mount(f->pwd.mnt), n);
    }
    // The names resolve through the new root.
    EXPECT_EQ(at("/"), n);
    EXPECT_EQ(at("/old"), top);
    EXPECT_EQ(at("/old/o"), top);
    path_put(&other.root);
    path_put(&other.pwd);
    // Unmounting the old root is now an ordinary unmount.
    path p;
    ASSERT_EQ(kern_path("/old", LOOKUP_FOLLOW, &p), 0);
    EXPECT_EQ(path_umount(&p, MNT_DETACH), 0);
    // With what was mounted in it.
    EXPECT_EQ(ns->mounts, before - 3);
}

}  // namespace
