// Unmounting: the checks of the checked unmount, busy and lazy unmounts,
// expiry requests, propagated copies and automounted submounts going along,
// the caller's own root turning read-only, mounts of a dentry that goes
// away in every namespace, and the dissolving of a detached tree.
#include <algorithm>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/host/platform.h>
#include <orvek/mnt_namespace.h>
#include <orvek/page_layout.h>
#include <orvek/uaccess.h>

#include "internal.h"
#include "lib/test_support.h"
#include "tree_support.h"

namespace {

using namespace orvek;
using treetest::Namespace;

// Each test builds a small mount table, unmounts through path_umount() by name and compares the
// sorted table afterwards. The helpers work on the namespace and fs_struct that the base fixture
// installs in the current task.
class Umount : public Namespace {
protected:
    void prepare() override { dirs({"a", "b", "c", "d", "f!"}); }

    // Returns the lookup error or the result of path_umount(). There is no path_put() because
    // path_umount() uses up the references of the path, on refusal as well as on success.
    static int umount(const char* name, int flags)
    {
        path p;
        int err = kern_path(name, LOOKUP_FOLLOW | LOOKUP_MOUNTPOINT, &p);
        if (err)
            return err;
        return path_umount(&p, flags);
    }
    // Where every mount of a namespace sits, sorted.
    static std::vector<std::string> table_of(mnt_ns* n)
    {
        std::vector<std::string> v;
        mount* m;
        list_for_each_entry(m, &n->list, mnt_list) v.push_back(where(m));
        // Sorting frees the expected rows from the order of the namespace's list, which depends on
        // how the mounts were made.
        std::sort(v.begin(), v.end());
        return v;
    }
    std::vector<std::string> table() const { return table_of(ns); }
    using rows = std::vector<std::string>;

    // Runs fn with credentials lacking cap.
    template <typename F>
    static void without(int cap, F fn)
    {
        // Works on a private copy of the credentials, so the task's own stay unchanged. They are
        // put back before the copy's reference is dropped.
        cred* c = prepare_creds();
        c->cap_effective &= ~cap_to_mask(cap);
        const cred* old = override_creds(c);
        fn();
        revert_creds(old);
        put_cred(c);
    }
};

TEST_F(Umount, RefusalsLeaveTheTableAlone)
{
    ASSERT_EQ(new_mount("/a", {"x"}), 0);
    ASSERT_EQ(new_mount("/b"), 0);
    at("/b")->mnt.mnt_flags |= MNT_LOCKED;
    // The rows run with full capabilities, so each error comes from the path, the mount or the
    // flags. The table is compared after every row, which ties a wrongly removed mount to the row
    // that removed it.
    struct row {
        const char* name;
        int flags;
        int expected;
    };
    for (const row& r : {
             row{"/a/x", 0, -EINVAL},                      // not the root of a mount
             row{"/c", 0, -EINVAL},                        // a plain directory
             row{"/b", 0, -EINVAL},                        // locked to its parent
             row{"/a", MNT_EXPIRE | MNT_DETACH, -EINVAL},  // expiry is never lazy
             row{"/a", MNT_EXPIRE | MNT_FORCE, -EINVAL},   // nor forced
             row{"/nonexistent", 0, -ENOENT},
         }) {
        EXPECT_EQ(umount(r.name, r.flags), r.expected) << r.name << " " << r.flags;
        EXPECT_EQ(table(), (rows{"/", "/a", "/b"})) << r.name;
    }
    // Without the capability a lazy unmount is refused just like a plain one.
    without(CAP_SYS_ADMIN, [&] {
        EXPECT_EQ(umount("/a", 0), -EPERM);
        EXPECT_EQ(umount("/a", MNT_DETACH), -EPERM);
    });
    EXPECT_EQ(table(), (rows{"/", "/a", "/b"}));
    at("/b")->mnt.mnt_flags &= ~MNT_LOCKED;
}

TEST_F(Umount, MountOfAnotherNamespaceIsNotTheCallers)
{
    ASSERT_EQ(new_mount("/a"), 0);
    mnt_namespace* other = copy_mnt_ns(CLONE_NEWNS, ns, &init_user_ns, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    mount* copy = nullptr;
    mount* m;
    // at() resolves names in the caller's tree and would find the original, so the copy has to be
    // picked from the other namespace's own list.
    list_for_each_entry(m, &other->list, mnt_list) if (where(m) == "/a") copy = m;
    ASSERT_NE(copy, nullptr);
    // The two references taken here go to path_umount(), which drops them although it refuses. The
    // path names the root of a mount and the caller is privileged, which leaves the foreign
    // namespace as the reason for -EINVAL.
    path p = {mntget(&copy->mnt), dget(copy->mnt.mnt_root)};
    EXPECT_EQ(path_umount(&p, 0), -EINVAL);
    EXPECT_EQ(table_of(other), (rows{"/", "/a"}));
    put_mnt_ns(other);
}

TEST_F(Umount, BusyMountIsRefusedAndLazyDetachKeepsItUsable)
{
    ASSERT_EQ(new_mount("/a", {"x", "file!"}), 0);
    path held;
    // Holding a file inside the mount keeps both its dentry and the mount referenced, which is
    // what makes the plain unmount busy.
    ASSERT_EQ(kern_path("/a/file", 0, &held), 0);
    EXPECT_EQ(umount("/a", 0), -EBUSY);
    EXPECT_EQ(table(), (rows{"/", "/a"}));

    EXPECT_EQ(umount("/a", MNT_DETACH), 0);
    EXPECT_EQ(table(), (rows{"/"}));
    EXPECT_EQ(at("/a"), real_mount(root));
    // What was open still resolves through its own mount.
    ASSERT_NE(held.dentry->d_inode, nullptr);
    path again;
    // The lookup starts from the held mount's own root, so it works without the mount being
    // reachable from the task's root.
    ASSERT_EQ(vfs_path_lookup(held.mnt->mnt_root, held.mnt, "x", 0, &again), 0);
    EXPECT_EQ(again.mnt, held.mnt);
    path_put(&again);
    walkfs::settle();
    // The detached mount is out of the table, but the held path still pins it, so its superblock
    // must not have been killed. Dropping that path below is what brings the count to 1.
    EXPECT_EQ(insts.back()->kills, 0);
    path_put(&held);
    walkfs::settle();
    EXPECT_EQ(insts.back()->kills, 1);
}

TEST_F(Umount, ExpiryNeedsTwoRequestsWithNoUseBetween)
{
    ASSERT_EQ(new_mount("/a"), 0);
    EXPECT_EQ(umount("/a", MNT_EXPIRE), -EAGAIN);
    // A use clears the mark: the next request only marks again.
    mount* a = at("/a");
    // A reference taken and dropped resets the mark. The requests thus run: mark (-EAGAIN), use,
    // mark again (-EAGAIN), then unmount (0).
    mntput(mntget(&a->mnt));
    EXPECT_EQ(umount("/a", MNT_EXPIRE), -EAGAIN);
    // table() only reads the list and takes no mount references, so the mark survives this check.
    // Calling at() here would clear it and turn the next request into another -EAGAIN.
    EXPECT_EQ(table(), (rows{"/", "/a"}));
    EXPECT_EQ(umount("/a", MNT_EXPIRE), 0);
    EXPECT_EQ(table(), (rows{"/"}));

    // Held by anyone else: busy, and not even marked.
    ASSERT_EQ(new_mount("/b"), 0);
    path held;
    ASSERT_EQ(kern_path("/b", LOOKUP_FOLLOW, &held), 0);
    EXPECT_EQ(umount("/b", MNT_EXPIRE), -EBUSY);
    // The mark is read through the held path because at() would itself reset it to 0 and hide a
    // wrongly set one.
    EXPECT_EQ(real_mount(held.mnt)->mnt_expiry_mark, 0);
    path_put(&held);
    EXPECT_EQ(umount("/b", MNT_EXPIRE), -EAGAIN);
}

TEST_F(Umount, PropagatedCopiesGoAlong)
{
    ASSERT_EQ(new_mount("/a", {"m"}), 0);
    // The mount is shared before the bind so that /b becomes its peer. The later mount on /a/m
    // then gets a copy at /b/m.
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    ASSERT_EQ(bind("/a", "/b"), 0);
    ASSERT_EQ(new_mount("/a/m"), 0);
    ASSERT_EQ(table(), (rows{"/", "/a", "/a/m", "/b", "/b/m"}));
    // Peers propagate both ways: unmounting the copy removes the mount it was copied from too.
    EXPECT_EQ(umount("/b/m", 0), 0);
    EXPECT_EQ(table(), (rows{"/", "/a", "/b"}));
}

TEST_F(Umount, UnusedAutomountsGoFirst)
{
    ASSERT_EQ(new_mount("/a", {"s"}), 0);
    ASSERT_EQ(new_mount("/a/s", {"t"}), 0);
    ASSERT_EQ(new_mount("/a/s/t"), 0);
    // The flag is set by hand to make these mounts look like the ones finish_automount() attaches.
    // They are nested, so /a/s can go only after /a/s/t has gone.
    at("/a/s")->mnt.mnt_flags |= MNT_SHRINKABLE;
    at("/a/s/t")->mnt.mnt_flags |= MNT_SHRINKABLE;
    // A held automount keeps its parent busy.
    path held;
    // The held path pins the innermost mount, which keeps /a/s in place as its parent and so /a
    // busy too. Once it is released, one plain unmount of /a takes all three.
    ASSERT_EQ(kern_path("/a/s/t", LOOKUP_FOLLOW, &held), 0);
    EXPECT_EQ(umount("/a", 0), -EBUSY);
    EXPECT_EQ(table(), (rows{"/", "/a", "/a/s", "/a/s/t"}));
    path_put(&held);
    EXPECT_EQ(umount("/a", 0), 0);
    EXPECT_EQ(table(), (rows{"/"}));

    // An ordinary submount is not taken along.
    ASSERT_EQ(new_mount("/a", {"s"}), 0);
    ASSERT_EQ(new_mount("/a/s"), 0);
    EXPECT_EQ(umount("/a", 0), -EBUSY);
}

TEST_F(Umount, CallersOwnRootBecomesReadOnly)
{
    // A root stacked on the locked namespace root, the caller chrooted in.
    ASSERT_EQ(new_mount("/"), 0);
    path r = {root, root->mnt_root};
    // A walk of "/" starts at the task's root and does not climb onto a mount stacked there, so
    // the new mount is fetched with lookup_mnt(). Its reference and the dentry's below are dropped
    // by the path_put() at the end.
    path top = {lookup_mnt(&r), nullptr};
    ASSERT_NE(top.mnt, nullptr);
    top.dentry = dget(top.mnt->mnt_root);
    set_fs_root(&fs, &top);
    set_fs_pwd(&fs, &top);
    superblock* sb = top.mnt->mnt_sb;
    EXPECT_EQ(umount("/", MNT_EXPIRE), -EINVAL);
    EXPECT_FALSE(sb_rdonly(sb));
    // A plain unmount of the caller's own root reports success but keeps the mount: the superblock
    // turns read-only and the count stays 2. Repeating it changes nothing more.
    EXPECT_EQ(umount("/", 0), 0);
    EXPECT_TRUE(sb_rdonly(sb));
    EXPECT_EQ(ns->mounts, 2u);
    EXPECT_EQ(umount("/", 0), 0);
    EXPECT_EQ(ns->mounts, 2u);
    // Lazily it goes.
    EXPECT_EQ(umount("/", MNT_DETACH), 0);
    EXPECT_EQ(ns->mounts, 1u);
    set_fs_root(&fs, &r);
    set_fs_pwd(&fs, &r);
    path_put(&top);
}

TEST_F(Umount, RemovedMountpointIsDetachedInEveryNamespace)
{
    ASSERT_EQ(new_mount("/d", {"x"}), 0);
    ASSERT_EQ(new_mount("/d/x"), 0);
    ASSERT_EQ(new_mount("/a"), 0);
    mnt_namespace* other = copy_mnt_ns(CLONE_NEWNS, ns, &init_user_ns, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    ASSERT_EQ(table_of(other), (rows{"/", "/a", "/d", "/d/x"}));

    mount* d = at("/d");
    mount* x = at("/d/x");
    // This reference keeps d readable after it has been detached. Without it the checks on its
    // parent and its submount would touch a mount that may be gone.
    mntget(&d->mnt);
    dentry* victim = dget(d->mnt_mountpoint);
    // Invalidating the directory under the mount detaches it in both namespaces, the caller's and
    // the copy. Each goes from four mounts to two, because /d/x leaves the list together with /d.
    d_invalidate(victim);
    EXPECT_EQ(table(), (rows{"/", "/a"}));
    EXPECT_EQ(table_of(other), (rows{"/", "/a"}));
    EXPECT_EQ(ns->mounts, 2u);
    EXPECT_EQ(other->mounts, 2u);
    // The removed mount keeps its own submount.
    EXPECT_FALSE(mnt_has_parent(d));
    EXPECT_EQ(x->mnt_parent, d);
    EXPECT_FALSE(d_mountpoint(victim));
    dput(victim);
    mntput(&d->mnt);
    put_mnt_ns(other);
}

TEST_F(Umount, LocalMountpointIsOnlyTheCallersNamespace)
{
    ASSERT_EQ(new_mount("/a"), 0);
    // This is the directory in the root file system that /a covers, not the root of the mounted
    // one. Both namespaces mount on the same dentry, so the answer depends only on whose mounts
    // are searched.
    dentry* a = at("/a")->mnt_mountpoint;
    path b;
    ASSERT_EQ(kern_path("/b", 0, &b), 0);
    EXPECT_TRUE(__is_local_mountpoint(a));
    EXPECT_FALSE(__is_local_mountpoint(b.dentry));
    path_put(&b);
    // Seen from another namespace that lost it, it is not local.
    mnt_namespace* other = copy_mnt_ns(CLONE_NEWNS, ns, &init_user_ns, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    ASSERT_EQ(umount("/a", 0), 0);
    EXPECT_FALSE(__is_local_mountpoint(a));
    // Only the namespace pointer is switched; the task's root and working directory stay. It has
    // to be switched back before the other namespace is released.
    current->nsproxy->mnt_ns = other;
    EXPECT_TRUE(__is_local_mountpoint(a));
    current->nsproxy->mnt_ns = ns;
    put_mnt_ns(other);
}

TEST_F(Umount, TreeInUseAnswers)
{
    ASSERT_EQ(new_mount("/a", {"s"}), 0);
    ASSERT_EQ(new_mount("/a/s"), 0);
    mount* a = at("/a");
    mount* s = at("/a/s");
    // Each mount's own tree reference, the child's on its parent and the
    // caller's on the top are expected.
    mntget(&a->mnt);
    EXPECT_EQ(may_umount_tree(&a->mnt), 1);
    // The expected total is 4: two tree references, the child's on its parent and the caller's on
    // the top. This fifth one makes the tree busy.
    mntget(&s->mnt);
    EXPECT_EQ(may_umount_tree(&a->mnt), 0);
    mntput(&s->mnt);
    mntput(&a->mnt);

    ASSERT_EQ(new_mount("/b"), 0);
    mount* b = at("/b");
    mntget(&b->mnt);
    // For a single mount two references are expected, the tree's and the caller's. The third one
    // taken below makes it busy.
    EXPECT_EQ(may_umount(&b->mnt), 1);
    mntget(&b->mnt);
    EXPECT_EQ(may_umount(&b->mnt), 0);
    mntput(&b->mnt);
    mntput(&b->mnt);
}

TEST_F(Umount, ClosingADetachedCloneDissolvesItsTree)
{
    for (bool anon : {true, false}) {
        // Kept out of insts, because TearDown() expects no kill for an instance that never went
        // through treefs. It must outlive its superblock, so both branches settle before the loop
        // body ends.
        walkfs::instance own;
        walkfs::instance* inst = &own;
        vfsmount* m = walkfs::mount_instance(inst);
        ASSERT_FALSE(IS_ERR(m));
        mnt_ns* holder = alloc_mnt_ns(&init_user_ns, anon);
        ASSERT_FALSE(IS_ERR(holder));
        mount* r = real_mount(m);
        r->mnt_ns_ = holder;
        holder->root = r;
        holder->mounts = 1;
        list_add(&r->mnt_list, &holder->list);
        mntget(m);  // the file's
        dissolve_on_fput(m);
        if (anon) {
            // The tree has let go of the mount, and only the file's reference keeps r readable
            // until the mntput() below.
            EXPECT_EQ(r->mnt_ns_, nullptr);
            mntput(m);
            walkfs::settle();
            EXPECT_EQ(inst->kills, 1);
        } else {
            // Attached meanwhile: left to its namespace.
            EXPECT_EQ(r->mnt_ns_, holder);
            // Dropping the file's reference first is fine here, since the tree's own still holds r
            // for umount_tree().
            mntput(m);
            down_write(&namespace_sem);
            lock_mount_hash();
            umount_tree(r, 0);
            unlock_mount_hash();
            namespace_unlock();
            free_mnt_ns(holder);
            walkfs::settle();
            EXPECT_EQ(inst->kills, 1);
        }
    }
}

// umount(2) and umount2(2) from simulated user memory.
class UmountCall : public Umount {
protected:
    static constexpr unsigned long BASE = 0x10000000;
    unsigned long pgdir = 0;

    void SetUp() override
    {
        Umount::SetUp();
        pgdir = host_pgdir_alloc();
        current->thread.page_dir = pgdir;
        ASSERT_EQ(host_user_map(pgdir, BASE, PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
    }
    void TearDown() override
    {
        // The page directory is detached and the TLB flushed so that no translation for BASE
        // outlives the test.
        current->thread.page_dir = 0;
        local_flush_tlb_all();
        Umount::TearDown();
    }
    // Copies the name with its terminating NUL to the start of the page. Each call overwrites the
    // previous name.
    static unsigned long put(const std::string& name)
    {
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(BASE), name.c_str(), name.size() + 1), 0u);
        return BASE;
    }
    static long umount2(unsigned long name, unsigned long flags)
    {
        pt_regs regs = {};
        // By the PowerPC calling convention gpr 3 and gpr 4 carry the first two arguments.
        regs.gpr[3] = name;
        regs.gpr[4] = flags;
        return sys_umount(&regs);
    }
    static long oldumount(unsigned long name)
    {
        pt_regs regs = {};
        regs.gpr[3] = name;
        // If this flag were heeded, the busy mount in the test below would be detached instead of
        // giving -EBUSY.
        regs.gpr[4] = MNT_DETACH;  // ignored
        return sys_oldumount(&regs);
    }
};

TEST_F(UmountCall, FlagsAndNamesFromUserMemory)
{
    ASSERT_EQ(new_mount("/a"), 0);
    EXPECT_EQ(umount2(put("/a"), 0x10), -EINVAL);
    // Only one page is mapped, so the address just past it cannot be read and copying the name
    // fails.
    EXPECT_EQ(umount2(BASE + PAGE_SIZE, 0), -EFAULT);
    path held;
    ASSERT_EQ(kern_path("/a", LOOKUP_FOLLOW, &held), 0);
    // The old call has no flags: busy stays busy.
    EXPECT_EQ(oldumount(put("/a")), -EBUSY);
    EXPECT_EQ(umount2(put("/a"), MNT_DETACH | UMOUNT_NOFOLLOW), 0);
    path_put(&held);
    ASSERT_EQ(new_mount("/b"), 0);
    EXPECT_EQ(oldumount(put("/b")), 0);
    EXPECT_EQ(table(), (rows{"/"}));
}

}  // namespace
