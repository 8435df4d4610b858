// Mount namespaces: sharing and copying at fork and unshare, copies for a
// less privileged owner, the per-user limit, joining through setns, private
// subtrees, and the chroot and set-id questions.
#include <algorithm>
#include <cstring>

#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/mnt_namespace.h>
#include <orvek/sched/task.h>
#include <orvek/user_namespace.h>

#include "lib/seq_read_support.h"
#include "internal.h"
#include "lib/test_support.h"
#include "tree_support.h"

namespace mnt_ns_test {
namespace {

using namespace orvek;
using treetest::Namespace;

// Adds helpers to the shared tree fixture. A copied namespace has mount objects of its own, so
// these helpers compare namespaces by the places of their mounts.
class MntNs : public Namespace {
protected:
    void prepare() override { dirs({"a", "b", "c/d"}); }

    // Sorting makes two namespaces compare equal whatever order their lists are in. Mounts stacked
    // at one place give one row each, so a missing layer still shows.
    static std::vector<std::string> table_of(mnt_ns* n)
    {
        std::vector<std::string> v;
        mount* m;
        list_for_each_entry(m, &n->list, mnt_list) v.push_back(where(m));
        std::sort(v.begin(), v.end());
        return v;
    }
    // Gives the first match in list order, or null. No reference is taken, so the result is good
    // only while the namespace keeps the mount.
    static mount* find(mnt_ns* n, const std::string& w)
    {
        mount* m;
        list_for_each_entry(m, &n->list, mnt_list) if (where(m) == w) return m;
        return nullptr;
    }
    using rows = std::vector<std::string>;

    // Runs fn under a copy of the caller's credentials that lacks one effective capability. The
    // override is reverted before the copy is put. A fatal assertion inside fn returns from fn
    // alone, so the revert still runs.
    template <typename F>
    static void without(int cap, F fn)
    {
        cred* c = prepare_creds();
        c->cap_effective &= ~cap_to_mask(cap);
        const cred* old = override_creds(c);
        fn();
        revert_creds(old);
        put_cred(c);
    }
};

TEST_F(MntNs, WithoutNewNsTheNamespaceIsShared)
{
    unsigned before = refcount_read(&ns->ns.count);
    mnt_namespace* same = copy_mnt_ns(CLONE_FS, ns, &init_user_ns, nullptr);
    EXPECT_EQ(same, ns);
    EXPECT_EQ(refcount_read(&ns->ns.count), before + 1);
    // The shared case took one reference for its caller, which this put gives back.
    put_mnt_ns(same);
    EXPECT_EQ(refcount_read(&ns->ns.count), before);
}

TEST_F(MntNs, CopyHasTheSameTreeAndMovesTheContext)
{
    ASSERT_EQ(new_mount("/a", {"x"}), 0);
    ASSERT_EQ(new_mount("/a/x"), 0);
    ASSERT_EQ(new_mount("/c/d"), 0);
    fs_struct nfs{};
    nfs.users = 1;
    path pwd;
    // The references taken here pass to nfs.pwd by plain assignment, so pwd is never put itself.
    // After the copy only its dentry is still compared, because the context's mount has been
    // switched.
    ASSERT_EQ(kern_path("/a/x", LOOKUP_FOLLOW, &pwd), 0);
    nfs.root = {mntget(root), dget(root->mnt_root)};
    nfs.pwd = pwd;
    mnt_namespace* copy = copy_mnt_ns(CLONE_NEWNS, ns, &init_user_ns, &nfs);
    ASSERT_FALSE(IS_ERR(copy));
    EXPECT_NE(copy, ns);
    // Sequence numbers are consecutive, so this holds only while nothing else allocates a
    // namespace between the fixture's and this copy.
    EXPECT_EQ(copy->seq, ns->seq + 1);
    EXPECT_NE(copy->ns.inum, 0u);
    EXPECT_EQ(copy->ns.ops, &mntns_operations);
    EXPECT_EQ(table_of(copy), table_of(ns));
    EXPECT_EQ(copy->mounts, ns->mounts);
    mount* m;
    // With the same owner the copies are plain ones: each belongs to the new namespace and none
    // receives propagation from its source.
    list_for_each_entry(m, &copy->list, mnt_list) {
        EXPECT_EQ(m->mnt_ns_, copy) << where(m);
        EXPECT_EQ(m->mnt_master, nullptr) << where(m);
    }
    // Root and working directory are on the copies, same dentries.
    EXPECT_EQ(real_mount(nfs.root.mnt), copy->root);
    EXPECT_EQ(nfs.root.dentry, root->mnt_root);
    EXPECT_EQ(real_mount(nfs.pwd.mnt), find(copy, "/a/x"));
    EXPECT_EQ(nfs.pwd.dentry, pwd.dentry);
    // The old mounts lost the context's references.
    EXPECT_EQ(mnt_get_count(real_mount(root)), 1 + 2);
    // The context still pins two mounts of the copy, so its paths are put before the namespace
    // that holds them.
    path_put(&nfs.root);
    path_put(&nfs.pwd);
    put_mnt_ns(copy);
    EXPECT_EQ(table_of(ns), (rows{"/", "/a", "/a/x", "/c/d"}));
}

TEST_F(MntNs, CopyForAnotherOwnerMakesLockedSlaves)
{
    ASSERT_EQ(new_mount("/a", {"x"}), 0);
    // This changes only the mount's own flags. The copy for the child must turn each of these
    // restrictions into a lock.
    ASSERT_EQ(mount_at("none", "/a", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID), 0);
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    ASSERT_EQ(new_mount("/b"), 0);
    // The object is static and its count is set to 1 by hand, so the reference taken and returned
    // by the copy never brings it to zero. The limits start at zero and would refuse the charge,
    // hence the 1000.
    static user_namespace child{};
    child.parent = &init_user_ns;
    child.level = 1;
    child.ns_base.count = {{1}};
    for (int& max : child.ucount_max)
        max = 1000;
    mnt_namespace* copy = copy_mnt_ns(CLONE_NEWNS, ns, &child, nullptr);
    ASSERT_FALSE(IS_ERR(copy));
    EXPECT_EQ(copy->user_ns, &child);
    EXPECT_EQ(table_of(copy), table_of(ns));
    mount* a = find(copy, "/a");
    ASSERT_NE(a, nullptr);
    // The shared mount's copy follows it, without a group of its own.
    EXPECT_EQ(a->mnt_master, at("/a"));
    EXPECT_FALSE(IS_MNT_SHARED(a));
    // Locks follow the flags that were set: read-only and nosuid are locked, while nodev was not
    // set on /a and so gets no lock. The access-time lock is there without any access-time flag in
    // the request.
    EXPECT_EQ(a->mnt.mnt_flags & (MNT_LOCKED | MNT_LOCK_READONLY | MNT_LOCK_NOSUID | MNT_LOCK_ATIME | MNT_LOCK_NODEV),
              MNT_LOCKED | MNT_LOCK_READONLY | MNT_LOCK_NOSUID | MNT_LOCK_ATIME);
    mount* b = find(copy, "/b");
    ASSERT_NE(b, nullptr);
    // /b was not shared, so its copy has no master, but it is locked in place all the same.
    EXPECT_EQ(b->mnt_master, nullptr);
    EXPECT_TRUE(b->mnt.mnt_flags & MNT_LOCKED);
    put_mnt_ns(copy);
    EXPECT_EQ(refcount_read(&child.ns_base.count), 1u);
}

TEST_F(MntNs, PerUserLimitRefusesAndUndoesTheCharge)
{
    int saved = init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES];
    // Room for exactly one more.
    mnt_namespace* first = nullptr;
    // How many namespaces are already charged is not known here, so the limit climbs by one until
    // a copy succeeds. With two charged, limits 1 and 2 are refused and 3 lets the copy in, which
    // leaves the limit exactly used up.
    for (int limit = 1; limit < 1000 && !first; limit++) {
        init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES] = limit;
        mnt_namespace* n = copy_mnt_ns(CLONE_NEWNS, ns, &init_user_ns, nullptr);
        if (!IS_ERR(n))
            first = n;
        else
            EXPECT_EQ(PTR_ERR(n), -ENOSPC);
    }
    ASSERT_NE(first, nullptr);
    unsigned seq = unsigned(first->seq);
    // These four attempts all fail. If one of them left its charge behind, freeing first below
    // would not make room for another copy.
    for (int i = 0; i < 2; i++) {
        mnt_namespace* n = copy_mnt_ns(CLONE_NEWNS, ns, &init_user_ns, nullptr);
        EXPECT_EQ(n, ERR_PTR<mnt_namespace>(-ENOSPC));
        // An anonymous namespace is charged to the user like any other.
        EXPECT_EQ(alloc_mnt_ns(&init_user_ns, true), ERR_PTR<mnt_ns>(-ENOSPC));
    }
    put_mnt_ns(first);
    // The freed one's charge is back.
    mnt_namespace* again = copy_mnt_ns(CLONE_NEWNS, ns, &init_user_ns, nullptr);
    ASSERT_FALSE(IS_ERR(again));
    // A number is not handed out again after its namespace is freed.
    EXPECT_GT(unsigned(again->seq), seq);
    put_mnt_ns(again);
    // The limit belongs to the initial user namespace, which later cases use too.
    init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES] = saved;

    // An anonymous namespace has no sequence number and no file.
    mnt_ns* anon = alloc_mnt_ns(&init_user_ns, true);
    ASSERT_FALSE(IS_ERR(anon));
    EXPECT_EQ(anon->seq, 0u);
    EXPECT_EQ(anon->ns.inum, 0u);
    free_mnt_ns(anon);
}

TEST_F(MntNs, UnshareGivesTheTaskACopy)
{
    ASSERT_EQ(new_mount("/a"), 0);
    nsproxy* old = current->nsproxy;
    // Unshare drops the task's reference to the old set. This extra one keeps the set alive and is
    // handed back to the task by switch_task_namespaces at the end.
    get_nsproxy(old);
    // The fixture keeps its own hold on the task's context, which the
    // unshare replaces by a copy moved into the new namespace.
    fs.users = 2;
    ASSERT_EQ(ksys_unshare(CLONE_NEWNS), 0);
    ASSERT_NE(current->nsproxy, old);
    fs_struct* moved = current->fs;
    ASSERT_NE(moved, &fs);
    EXPECT_EQ(fs.users, 1);
    mnt_ns* copy = current->nsproxy->mnt_ns;
    ASSERT_NE(copy, ns);
    EXPECT_EQ(table_of(copy), table_of(ns));
    EXPECT_EQ(real_mount(current->fs->root.mnt), copy->root);
    EXPECT_EQ(real_mount(fs.root.mnt), ns->root) << "the old context stays where it was";
    // A mount in the copy is not seen in the old namespace.
    ASSERT_EQ(new_mount("/b"), 0);
    EXPECT_EQ(table_of(copy), (rows{"/", "/a", "/b"}));
    EXPECT_EQ(table_of(ns), (rows{"/", "/a"}));
    // The fixture's context is put back before the moved one is freed, since the task must not
    // point at freed memory. The switch then drops the task's hold on the copied namespace.
    current->fs = &fs;
    free_fs_struct(moved);
    switch_task_namespaces(current, old);
    EXPECT_EQ(current->nsproxy->mnt_ns, ns);
}

TEST_F(MntNs, SetnsRights)
{
    mnt_namespace* target = copy_mnt_ns(CLONE_NEWNS, ns, &init_user_ns, nullptr);
    ASSERT_FALSE(IS_ERR(target));
    ASSERT_EQ(new_mount("/a"), 0);  // only in the caller's
    // With no flags the new set shares the caller's namespaces, so its mnt_ns is ns until an
    // install succeeds.
    nsproxy* set = create_new_namespaces(0, current, &init_user_ns, current->fs);
    ASSERT_FALSE(IS_ERR(set));
    fs_struct nfs{};
    nfs.users = 1;
    path a;
    ASSERT_EQ(kern_path("/a", LOOKUP_FOLLOW, &a), 0);
    nfs.root = {mntget(root), dget(root->mnt_root)};
    // The working directory starts on a mount that the target lacks. Finding it equal to the root
    // after the join shows that it was reset and not looked up again by name.
    nfs.pwd = a;
    // The credential is stored before without() swaps the caller's, so the refusals below come
    // from the rights of the running task.
    nsset nss = {.flags = unsigned(CLONE_NEWNS), .nsproxy = set, .fs = &nfs, .cred = current_cred()};

    for (int cap : {CAP_SYS_ADMIN, CAP_SYS_CHROOT})
        without(cap, [&] { EXPECT_EQ(mntns_operations.install(&nss, from_mnt_ns(target)), -EPERM) << cap; });
    // A context with a second user is refused, because the join would move that user as well.
    nfs.users = 2;
    EXPECT_EQ(mntns_operations.install(&nss, from_mnt_ns(target)), -EINVAL);
    nfs.users = 1;
    mnt_ns* anon = alloc_mnt_ns(&init_user_ns, true);
    ASSERT_FALSE(IS_ERR(anon));
    EXPECT_EQ(mntns_operations.install(&nss, &anon->ns), -EINVAL);
    free_mnt_ns(anon);
    // None of the refused installs touched the set.
    EXPECT_EQ(set->mnt_ns, ns);

    unsigned before = refcount_read(&target->ns.count);
    ASSERT_EQ(mntns_operations.install(&nss, from_mnt_ns(target)), 0);
    EXPECT_EQ(set->mnt_ns, target);
    EXPECT_EQ(refcount_read(&target->ns.count), before + 1);
    EXPECT_EQ(real_mount(nfs.root.mnt), target->root);
    EXPECT_TRUE(path_equal(&nfs.root, &nfs.pwd));
    path_put(&nfs.root);
    path_put(&nfs.pwd);
    // The set owns the reference that install took on the target, so freeing it brings the count
    // back.
    put_nsproxy(set);
    EXPECT_EQ(refcount_read(&target->ns.count), before);
    put_mnt_ns(target);
}

TEST_F(MntNs, OperationsRecord)
{
    EXPECT_STREQ(mntns_operations.name, "mnt");
    EXPECT_EQ(mntns_operations.type, 0x20000);
    EXPECT_EQ(mntns_operations.real_ns_name, nullptr);
    EXPECT_EQ(mntns_operations.get_parent, nullptr);
    unsigned before = refcount_read(&ns->ns.count);
    ns_common* got = mntns_operations.get(current);
    EXPECT_EQ(got, from_mnt_ns(ns));
    EXPECT_EQ(mntns_operations.owner(got), &init_user_ns);
    mntns_operations.put(got);
    EXPECT_EQ(refcount_read(&ns->ns.count), before);
}

TEST_F(MntNs, ChrootedMeansNotTheVisibleRoot)
{
    EXPECT_FALSE(current_chrooted());
    // A mount stacked on the namespace root is the visible root now.
    ASSERT_EQ(new_mount("/", {"a"}), 0);
    // The task has not moved, but its root is now the covered mount below the visible one.
    EXPECT_TRUE(current_chrooted());
    // r borrows the fixture's pointers without references and is never put. In top, lookup_mnt
    // supplies the mount reference and dget the dentry's, so path_put can drop both.
    path r = {root, root->mnt_root};
    path top = {lookup_mnt(&r), nullptr};
    ASSERT_NE(top.mnt, nullptr);
    top.dentry = dget(top.mnt->mnt_root);
    set_fs_root(&fs, &top);
    EXPECT_FALSE(current_chrooted());
    path sub;
    // This resolves inside the stacked mount. A plain directory there is not the root of that
    // mount, so the task counts as chrooted again.
    ASSERT_EQ(kern_path("/a", LOOKUP_FOLLOW, &sub), 0);
    set_fs_root(&fs, &sub);
    EXPECT_TRUE(current_chrooted());
    set_fs_root(&fs, &r);
    path_put(&sub);
    path_put(&top);
}

TEST_F(MntNs, SetIdBitsNeedAMountOfTheCallersNamespace)
{
    ASSERT_EQ(new_mount("/a"), 0);
    ASSERT_EQ(new_mount("/b", {}, MS_NOSUID), 0);
    EXPECT_TRUE(mnt_may_suid(&at("/a")->mnt));
    EXPECT_FALSE(mnt_may_suid(&at("/b")->mnt));
    mnt_namespace* other = copy_mnt_ns(CLONE_NEWNS, ns, &init_user_ns, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    // The copy of /a carries no nosuid flag either. It is refused only because the caller lives in
    // another namespace.
    EXPECT_FALSE(mnt_may_suid(&find(other, "/a")->mnt));
    put_mnt_ns(other);
}

TEST_F(MntNs, SubtreeRootIsFoundInAPrivateNamespace)
{
    walkfs::instance own;
    add_paths(&own, {"x/y"});
    walkfs::instance* inst = &own;
    vfsmount* m = walkfs::mount_instance(inst);
    ASSERT_FALSE(IS_ERR(m));
    // The call takes over m whether it succeeds or fails, so m is not put here.
    dentry* d = mount_subtree(m, "x/y");
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_STREQ(reinterpret_cast<const char*>(d->d_name.name), "y");
    // Read while d is still held, since the dentry may be gone after dput.
    superblock* sb = d->d_sb;
    walkfs::settle();
    // The mount is gone; the superblock stays, active and locked.
    EXPECT_EQ(inst->kills, 0);
    dput(d);
    deactivate_locked_super(sb);
    walkfs::settle();
    EXPECT_EQ(inst->kills, 1);

    walkfs::instance none;
    m = walkfs::mount_instance(&none);
    // A failed lookup must give up the mount as well: the instance is killed without any further
    // call here.
    EXPECT_EQ(mount_subtree(m, "missing"), ERR_PTR<dentry>(-ENOENT));
    walkfs::settle();
    EXPECT_EQ(none.kills, 1);
}

}  // namespace

namespace {

using namespace orvek;

// A mount-list reader that prints where each mount sits.
class MountList : public MntNs {
protected:
    // The reader and the seq_file are built by hand so that a test can call the iterator steps one
    // at a time and stop between them.
    proc_mounts reader{};
    seq_file sf{};
    char buf[512] = {};

    static int show_where(seq_file* m, vfsmount* mnt)
    {
        seq_printf(m, "%s\n", where(real_mount(mnt)).c_str());
        return 0;
    }
    void SetUp() override
    {
        MntNs::SetUp();
        reader.ns = ns;
        reader.show = show_where;
        // The cursor is a list entry shaped like a mount. The flag lets walkers of the namespace's
        // list tell it from a real one, and an empty list head means that it is not parked.
        reader.cursor.mnt.mnt_flags = MNT_CURSOR;
        INIT_LIST_HEAD(&reader.cursor.mnt_list);
        sf.buf = buf;
        sf.size = sizeof(buf);
        sf.private_ = &reader;
    }
    static std::string name(void* v) { return v ? where(static_cast<mount*>(v)) : "(end)"; }
};

TEST_F(MountList, ReaderResumesAtItsCursorAfterEarlierMountsGo)
{
    ASSERT_EQ(new_mount("/a"), 0);
    ASSERT_EQ(new_mount("/b"), 0);
    ASSERT_EQ(new_mount("/c/d"), 0);
    EXPECT_EQ(seq_read_support::read_all(&mounts_op, &reader, buf, sizeof(buf)), long(std::strlen("/\n/a\n/b\n/c/d\n")));
    EXPECT_STREQ(buf, "/\n/a\n/b\n/c/d\n");
    // A read that reaches the end leaves no cursor in the list.
    EXPECT_TRUE(list_empty(&reader.cursor.mnt_list));

    // Stop at /b: the cursor waits before it.
    loff_t pos = 0;
    // Start gives "/", and the two steps give /a and /b, which leaves pos at 2.
    void* v = m_start(&sf, &pos);
    v = m_next(&sf, v, &pos);
    v = m_next(&sf, v, &pos);
    ASSERT_EQ(name(v), "/b");
    m_stop(&sf, v);
    EXPECT_FALSE(list_empty(&reader.cursor.mnt_list));
    // The unmount of an earlier mount does not move it.
    path p;
    // path_umount consumes the references in p, so there is no path_put.
    ASSERT_EQ(kern_path("/a", LOOKUP_FOLLOW, &p), 0);
    ASSERT_EQ(path_umount(&p, 0), 0);
    ASSERT_EQ(new_mount("/a"), 0);  // appended, after the cursor
    // Counting pos entries from the start would now land on /c/d, as the list is "/", /b, /c/d,
    // /a, and would skip /b. The cursor gives the right place.
    v = m_start(&sf, &pos);
    EXPECT_EQ(name(v), "/b");
    v = m_next(&sf, v, &pos);
    EXPECT_EQ(name(v), "/c/d");
    v = m_next(&sf, v, &pos);
    EXPECT_EQ(name(v), "/a");
    v = m_next(&sf, v, &pos);
    EXPECT_EQ(v, nullptr);
    m_stop(&sf, v);
    EXPECT_TRUE(list_empty(&reader.cursor.mnt_list));
    // A position other than zero with no parked cursor means that the reader had finished, so
    // nothing is counted out and the walk ends at once.
    pos = 5;
    EXPECT_EQ(m_start(&sf, &pos), nullptr);
    m_stop(&sf, nullptr);

    // A reader that goes away takes its cursor out.
    pos = 0;
    v = m_start(&sf, &pos);
    m_stop(&sf, v);
    // The cursor lives in the fixture and has to leave the list before that memory goes away.
    mnt_cursor_del(ns, &reader.cursor);
    EXPECT_TRUE(list_empty(&reader.cursor.mnt_list));
}

}  // namespace
}  // namespace mnt_ns_test
