// Mount trees and propagation: changes of propagation type, the copies a
// mount on a shared or slave mount makes, the mount limit, busy checks and
// unmount propagation, unbindable and locked mounts in copies, expiry and
// automounts. Scenarios are built with the mount request itself and
// checked as a table of every mount of the namespace.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include <orvek/sysctl.h>

#include "tree_support.h"

namespace {

using namespace orvek;
using treetest::Namespace;

class Propagation : public Namespace {
protected:
    void prepare() override { dirs({"a", "b", "c", "s1", "s2"}); }

    // "where shared-group master": the shared group as a letter in order of
    // first appearance (by where), "-" for none; the master by where.
    std::vector<std::string> table()
    {
        std::vector<std::tuple<std::string, int, std::string>> rows;
        for (mount* m : mounts())
            rows.emplace_back(where(m), IS_MNT_SHARED(m) ? m->mnt_group_id : 0,
                              m->mnt_master ? where(m->mnt_master) : "-");
        std::sort(rows.begin(), rows.end());
        std::map<int, char> labels;
        std::vector<std::string> out;
        for (auto& [w, g, master] : rows) {
            std::string label = "-";
            if (g) {
                if (!labels.count(g))
                    labels[g] = char('A' + labels.size());
                label = std::string(1, labels[g]);
            }
            out.push_back(w + " " + label + " " + master);
        }
        return out;
    }
    using rows = std::vector<std::string>;
};

TEST_F(Propagation, PrivateReleasesTheGroupOfALoneSharedMount)
{
    ASSERT_EQ(new_mount("/a"), 0);
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    mount* a = at("/a");
    int group = a->mnt_group_id;
    EXPECT_GT(group, 0);
    EXPECT_EQ(make("/a", MS_PRIVATE), 0);
    EXPECT_EQ(a->mnt_group_id, 0);
    EXPECT_FALSE(IS_MNT_SHARED(a));
    // The identifier is free again.
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    EXPECT_EQ(a->mnt_group_id, group);
}

TEST_F(Propagation, SlaveWithoutMasterOrPeersBecomesPrivateAndLetsItsSlavesGo)
{
    ASSERT_EQ(new_mount("/a"), 0);
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    ASSERT_EQ(bind("/a", "/b"), 0);
    ASSERT_EQ(make("/b", MS_SLAVE), 0);
    EXPECT_EQ(table(), (rows{"/ - -", "/a A -", "/b - /a"}));
    ASSERT_EQ(make("/a", MS_SLAVE), 0);
    EXPECT_EQ(table(), (rows{"/ - -", "/a - -", "/b - -"}));
    EXPECT_EQ(at("/a")->mnt_group_id, 0);
    EXPECT_TRUE(list_empty(&at("/a")->mnt_slave_list));
}

TEST_F(Propagation, APeerMadeSlaveFollowsAPeerAndHandsItsSlavesOver)
{
    ASSERT_EQ(new_mount("/a", {"x"}), 0);
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    ASSERT_EQ(bind("/a/x", "/b"), 0);  // peer of /a showing x
    ASSERT_EQ(bind("/b", "/c"), 0);    // peer of both, also showing x
    // /c follows the peer that shows the same subtree.
    ASSERT_EQ(make("/c", MS_SLAVE), 0);
    EXPECT_EQ(table(), (rows{"/ - -", "/a A -", "/b A -", "/c - /b"}));
    // No peer of /b shows x: it follows the next one, and so does its slave.
    ASSERT_EQ(make("/b", MS_SLAVE), 0);
    EXPECT_EQ(table(), (rows{"/ - -", "/a A -", "/b - /a", "/c - /a"}));
    mount* a = at("/a");
    ASSERT_FALSE(list_empty(&a->mnt_slave_list));
    EXPECT_EQ(list_first_entry(&a->mnt_slave_list, mount, mnt_slave), at("/b"));
    EXPECT_EQ(list_last_entry(&a->mnt_slave_list, mount, mnt_slave), at("/c"));
}

TEST_F(Propagation, APeerWhoseRootHidesTheMountpointGetsNoCopy)
{
    ASSERT_EQ(new_mount("/a", {"x/z", "y"}), 0);
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    ASSERT_EQ(bind("/a/x", "/b"), 0);
    ASSERT_EQ(new_mount("/a/y"), 0);
    ASSERT_EQ(new_mount("/a/x/z"), 0);
    EXPECT_EQ(table(), (rows{"/ - -", "/a A -", "/a/x/z B -", "/a/y C -", "/b A -", "/b/z B -"}));
}

TEST_F(Propagation, TwoSharedSlavesGetASlaveCopyAndAPeerOfIt)
{
    ASSERT_EQ(new_mount("/a", {"m"}), 0);
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    ASSERT_EQ(bind("/a", "/s1"), 0);
    ASSERT_EQ(make("/s1", MS_SLAVE), 0);
    ASSERT_EQ(make("/s1", MS_SHARED), 0);
    ASSERT_EQ(bind("/s1", "/s2"), 0);
    EXPECT_EQ(table(), (rows{"/ - -", "/a A -", "/s1 B /a", "/s2 B /a"}));
    unsigned before = ns->mounts;

    ASSERT_EQ(new_mount("/a/m"), 0);
    EXPECT_EQ(table(),
              (rows{"/ - -", "/a A -", "/a/m B -", "/s1 C /a", "/s1/m D /a/m", "/s2 C /a", "/s2/m D /a/m"}));
    EXPECT_EQ(ns->mounts, before + 3);
    EXPECT_EQ(ns->pending_mounts, 0u);
    // No mark is left behind.
    for (mount* m : mounts())
        EXPECT_FALSE(IS_MNT_MARKED(m)) << where(m);
}

TEST_F(Propagation, SlavesOfSlavesReceiveThroughTheChain)
{
    ASSERT_EQ(new_mount("/a", {"m"}), 0);
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    ASSERT_EQ(bind("/a", "/b"), 0);
    ASSERT_EQ(make("/b", MS_SLAVE), 0);
    ASSERT_EQ(make("/b", MS_SHARED), 0);
    ASSERT_EQ(bind("/b", "/c"), 0);
    ASSERT_EQ(make("/c", MS_SLAVE), 0);
    // A mount on the slave goes no further up.
    ASSERT_EQ(new_mount("/b/m"), 0);
    EXPECT_EQ(table(), (rows{"/ - -", "/a A -", "/b B /a", "/b/m C -", "/c - /b", "/c/m - /b/m"}));
    // A private mount receives nothing.
    ASSERT_EQ(make("/c", MS_PRIVATE), 0);
    EXPECT_EQ(table(), (rows{"/ - -", "/a A -", "/b B /a", "/b/m C -", "/c - -", "/c/m - /b/m"}));
}

TEST_F(Propagation, UnbindableRefusesABindAndASharedChangeUndoesIt)
{
    ASSERT_EQ(new_mount("/a"), 0);
    ASSERT_EQ(make("/a", MS_UNBINDABLE), 0);
    EXPECT_EQ(bind("/a", "/b"), -EINVAL);
    EXPECT_EQ(bind("/a", "/b", true), -EINVAL);
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    EXPECT_FALSE(IS_MNT_UNBINDABLE(at("/a")));
    EXPECT_EQ(bind("/a", "/b"), 0);
}

TEST_F(Propagation, RecursiveCopySkipsUnbindableSubmountsUnlessLocked)
{
    ASSERT_EQ(new_mount("/a", {"u", "l"}), 0);
    ASSERT_EQ(new_mount("/a/u", {"deep"}), 0);
    ASSERT_EQ(new_mount("/a/u/deep"), 0);
    ASSERT_EQ(new_mount("/a/l"), 0);
    ASSERT_EQ(make("/a/u", MS_UNBINDABLE), 0);
    ASSERT_EQ(bind("/a", "/b", true), 0);
    EXPECT_EQ(table(), (rows{"/ - -", "/a - -", "/a/l - -", "/a/u - -", "/a/u/deep - -", "/b - -", "/b/l - -"}));

    at("/a/u")->mnt.mnt_flags |= MNT_LOCKED;
    unsigned before = ns->mounts;
    EXPECT_EQ(bind("/a", "/c", true), -EPERM);
    EXPECT_EQ(ns->mounts, before);
    EXPECT_EQ(at("/c"), real_mount(root));
    at("/a/u")->mnt.mnt_flags &= ~MNT_LOCKED;
}

TEST_F(Propagation, TheMountLimitRefusesAndLeavesNothingPending)
{
    ASSERT_EQ(new_mount("/a", {"m"}), 0);
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    ASSERT_EQ(bind("/a", "/b"), 0);
    int saved = sysctl_mount_max;

    // Full: any attach is refused.
    sysctl_mount_max = int(ns->mounts);
    EXPECT_EQ(new_mount("/c"), -ENOSPC);
    EXPECT_EQ(ns->pending_mounts, 0u);

    // Room for the new mount but not for its copy on the peer.
    sysctl_mount_max = int(ns->mounts) + 1;
    unsigned before = ns->mounts;
    EXPECT_EQ(new_mount("/a/m"), -ENOSPC);
    EXPECT_EQ(ns->pending_mounts, 0u);
    EXPECT_EQ(ns->mounts, before);
    EXPECT_TRUE(list_empty(&at("/a")->mnt_mounts));
    EXPECT_TRUE(list_empty(&at("/b")->mnt_mounts));

    sysctl_mount_max = int(ns->mounts) + 2;
    EXPECT_EQ(new_mount("/a/m"), 0);
    EXPECT_EQ(ns->mounts, before + 2);
    sysctl_mount_max = saved;
}

// The limit is set through /proc/sys/fs/mount-max, at least 1.
TEST_F(Propagation, TheMountLimitIsASysctlOfAtLeastOne)
{
    ctl_table* t = find_sysctl_entry("fs", "mount-max");
    if (!t) {
        init_fs_namespace_sysctls();  // the host runs no initcalls
        t = find_sysctl_entry("fs", "mount-max");
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mode, 0644);
    int saved = sysctl_mount_max;
    auto write = [t](const char* text) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s", text);
        size_t len = std::strlen(buf);
        loff_t pos = 0;
        return t->proc_handler(t, 1, buf, &len, &pos);
    };
    EXPECT_EQ(write("0"), -EINVAL);
    EXPECT_EQ(sysctl_mount_max, saved);
    EXPECT_EQ(write("7"), 0);
    EXPECT_EQ(sysctl_mount_max, 7);
    sysctl_mount_max = saved;
}

// Unmounts the mount at name with its propagated copies.
void umount_propagated(mount* m)
{
    down_write(&namespace_sem);
    lock_mount_hash();
    umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
    unlock_mount_hash();
    namespace_unlock();
}

TEST_F(Propagation, BusyCheckAllowsATopperOnAPropagatedTwin)
{
    ASSERT_EQ(new_mount("/a", {"m"}), 0);
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    ASSERT_EQ(bind("/a", "/b"), 0);
    ASSERT_EQ(new_mount("/a/m"), 0);
    mount* n = at("/a/m");
    mount* twin = at("/b/m");
    ASSERT_NE(n, twin);
    ASSERT_EQ(make("/b/m", MS_PRIVATE), 0);
    ASSERT_EQ(new_mount("/b/m"), 0);  // on the twin's root
    lock_mount_hash();
    EXPECT_EQ(propagate_mount_busy(n, 1), 0);
    mntget(&twin->mnt);
    EXPECT_EQ(propagate_mount_busy(n, 1), 1);
    unlock_mount_hash();
    mntput(&twin->mnt);
    // Its own count counts too.
    mntget(&n->mnt);
    EXPECT_EQ(propagate_mount_busy(n, 1), 1);
    mntput(&n->mnt);
}

TEST_F(Propagation, UnmountTakesTheCopiesAlongButLeavesABusyOne)
{
    struct scenario {
        bool submount_on_copy;
        rows after;
    };
    for (const scenario& s : {
             scenario{false, {"/ - -", "/a A -", "/b A -", "/c A -"}},
             scenario{true, {"/ - -", "/a A -", "/b A -", "/b/m - -", "/b/m/x - -", "/c A -"}},
         }) {
        ASSERT_EQ(new_mount("/a", {"m"}), 0);
        ASSERT_EQ(make("/a", MS_SHARED), 0);
        ASSERT_EQ(bind("/a", "/b"), 0);
        ASSERT_EQ(bind("/a", "/c"), 0);
        ASSERT_EQ(new_mount("/a/m", {"x"}), 0);
        if (s.submount_on_copy) {
            ASSERT_EQ(make("/b/m", MS_PRIVATE), 0);
            ASSERT_EQ(new_mount("/b/m/x"), 0);
        }
        umount_propagated(at("/a/m"));
        EXPECT_EQ(table(), s.after) << "submount " << s.submount_on_copy;
        for (mount* m : mounts())
            EXPECT_TRUE(list_empty(&m->mnt_umounting)) << where(m);
        // Start again from an empty root.
        for (const char* name : {"/b/m/x", "/b/m", "/c", "/b", "/a"}) {
            mount* m = at(name);
            if (m && m != real_mount(root) && where(m) == name)
                umount_propagated(m);
        }
        ASSERT_EQ(table(), (rows{"/ - -"}));
    }
}

TEST_F(Propagation, TopperOfARemovedCopyMovesDownToItsPlace)
{
    ASSERT_EQ(new_mount("/a", {"m"}), 0);
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    ASSERT_EQ(bind("/a", "/b"), 0);
    ASSERT_EQ(new_mount("/a/m"), 0);
    ASSERT_EQ(make("/b/m", MS_PRIVATE), 0);
    ASSERT_EQ(new_mount("/b/m"), 0);  // tops the copy
    mount* topper = at("/b/m");
    umount_propagated(at("/a/m"));
    EXPECT_EQ(table(), (rows{"/ - -", "/a A -", "/b A -", "/b/m - -"}));
    EXPECT_EQ(at("/b/m"), topper);
    EXPECT_EQ(topper->mnt_parent, at("/b"));
}

TEST_F(Propagation, LockedTreeCarriesTheLocksOfItsFlags)
{
    ASSERT_EQ(new_mount("/a", {"e"}), 0);
    ASSERT_EQ(mount_at("none", "/a", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID), 0);
    ASSERT_EQ(new_mount("/a/e"), 0);
    LIST_HEAD(expiry);
    mnt_set_expiry(&at("/a/e")->mnt, &expiry);
    mount* a = at("/a");
    mount* e = at("/a/e");
    lock_mount_hash();
    lock_mnt_tree(a);
    unlock_mount_hash();
    EXPECT_EQ(a->mnt.mnt_flags & (MNT_LOCK_ATIME | MNT_LOCK_READONLY | MNT_LOCK_NOSUID | MNT_LOCK_NODEV |
                                  MNT_LOCK_NOEXEC | MNT_LOCKED),
              MNT_LOCK_ATIME | MNT_LOCK_READONLY | MNT_LOCK_NOSUID | MNT_LOCKED);
    // On an expiry list: may still expire, so not locked to its parent.
    EXPECT_EQ(e->mnt.mnt_flags & (MNT_LOCK_ATIME | MNT_LOCKED), MNT_LOCK_ATIME);
    // Locked flags cannot be cleared any more.
    EXPECT_EQ(mount_at("none", "/a", nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID), -EPERM);
    EXPECT_EQ(mount_at("none", "/a", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NOATIME), -EPERM);
    EXPECT_EQ(mount_at("none", "/a", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV), 0);
    down_write(&namespace_sem);
    list_del_init(&e->mnt_expire);
    namespace_unlock();
    a->mnt.mnt_flags &= ~MNT_LOCKED;
}

TEST_F(Propagation, ExpiryTakesAMountOnTheSecondUnusedPass)
{
    LIST_HEAD(expiry);
    ASSERT_EQ(new_mount("/a"), 0);
    mnt_set_expiry(&at("/a")->mnt, &expiry);
    mark_mounts_for_expiry(&expiry);
    EXPECT_NE(at("/a"), real_mount(root));
    // A use in between starts the count again.
    mount* a = at("/a");  // at() took and dropped a reference: the mark is gone
    EXPECT_EQ(a->mnt_expiry_mark, 0);
    mark_mounts_for_expiry(&expiry);
    EXPECT_EQ(a->mnt_expiry_mark, 1);
    mark_mounts_for_expiry(&expiry);
    EXPECT_EQ(at("/a"), real_mount(root));
    EXPECT_TRUE(list_empty(&expiry));
}

TEST_F(Propagation, MountingOnACoveredPathGoesOnTopOfTheCover)
{
    // A path to the directory itself, as a mounter that looked it up
    // before somebody else mounted there holds it.
    path under;
    ASSERT_EQ(kern_path("/a", 0, &under), 0);
    ASSERT_EQ(new_mount("/a"), 0);
    mount* cover = at("/a");
    instance();
    EXPECT_EQ(path_mount("none", &under, "treefs", 0, nullptr), 0);
    mount* top = at("/a");
    EXPECT_NE(top, cover);
    EXPECT_EQ(top->mnt_parent, cover);
    EXPECT_EQ(top->mnt_mountpoint, cover->mnt.mnt_root);
    path_put(&under);
}

TEST_F(Propagation, AutomountJoinsTheTree)
{
    path p;
    ASSERT_EQ(kern_path("/a", 0, &p), 0);
    instance();
    vfsmount* m = vfs_kern_mount(&treefs::type, 0, "auto", nullptr);
    ASSERT_FALSE(IS_ERR(m));
    mntget(m);  // the walk's and the tree's
    EXPECT_EQ(finish_automount(m, &p), 0);
    mount* a = at("/a");
    EXPECT_EQ(&a->mnt, m);
    EXPECT_TRUE(a->mnt.mnt_flags & MNT_SHRINKABLE);
    EXPECT_STREQ(a->mnt_devname, "auto");
    EXPECT_EQ(mnt_get_count(a), 1);
    path_put(&p);
}

TEST_F(Propagation, AutomountThatLostTheRaceDropsItsMount)
{
    path p;
    ASSERT_EQ(kern_path("/a", 0, &p), 0);
    ASSERT_EQ(new_mount("/a"), 0);
    mount* winner = at("/a");
    walkfs::instance* lost = instance();
    vfsmount* m = vfs_kern_mount(&treefs::type, 0, "auto", nullptr);
    ASSERT_FALSE(IS_ERR(m));
    mntget(m);
    unsigned before = ns->mounts;
    EXPECT_EQ(finish_automount(m, &p), 0);
    EXPECT_EQ(ns->mounts, before);
    EXPECT_EQ(at("/a"), winner);
    walkfs::settle();
    EXPECT_EQ(lost->kills, 1);
    path_put(&p);
}

TEST_F(Propagation, AutomountOfItsOwnRootIsALoop)
{
    path p;
    ASSERT_EQ(kern_path("/", 0, &p), 0);
    vfsmount* m = mntget(root);
    mntget(m);
    EXPECT_EQ(finish_automount(m, &p), -ELOOP);
    EXPECT_EQ(mnt_get_count(real_mount(root)), 2);  // the tree's and the walk's
    path_put(&p);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
