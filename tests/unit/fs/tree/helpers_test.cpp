// Tree helpers of file systems (a superblock per mount, per type, per key),
// the legacy helpers, mount permission, the direct-I/O queue, one-call and
// private mounts, and replacing a root in every task's context.
#include <orvek/cred.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

#include "lib/test_support.h"
#include "tree_support.h"

namespace helpers_test {
namespace {

using namespace orvek;
using treetest::Namespace;

// A context for type whose superblocks show inst.
fs_context* context_for(fs_type* type, walkfs::instance* inst)
{
    // single_init reads treefs::next while the context is being set up, so it has to be in place
    // before fs_context_for_mount runs. The caller owns the returned context.
    treefs::next = inst;
    fs_context* fc = fs_context_for_mount(type, 0);
    EXPECT_FALSE(IS_ERR(fc));
    return fc;
}

int fills = 0;
// Runs only when a superblock is newly made, so fills tells sharing from creation.
int counting_fill(superblock* sb, fs_context* fc)
{
    fills++;
    return treefs::fill_super(sb, fc);
}

// Read by keyed_get_tree at mount time, so it must be set before each mount_of.
void* key_of_next = nullptr;

int single_get_tree(fs_context* fc) { return get_tree_single(fc, counting_fill); }
int keyed_get_tree(fs_context* fc) { return get_tree_keyed(fc, counting_fill, key_of_next); }
const fs_context_operations single_ops = {.get_tree = single_get_tree};
const fs_context_operations keyed_ops = {.get_tree = keyed_get_tree};
int single_init(fs_context* fc)
{
    fc->ops = &single_ops;
    fc->s_fs_info = treefs::next;
    return 0;
}
int keyed_init(fs_context* fc)
{
    fc->ops = &keyed_ops;
    return 0;
}
fs_type single_type = {.name = "singlefs", .init_fs_context = single_init, .kill_sb = walkfs::walkfs_kill_sb};
// The key is the instance, so that the fill step finds it in s_fs_info.
fs_type keyed_type = {.name = "keyedfs", .init_fs_context = keyed_init, .kill_sb = walkfs::walkfs_kill_sb};

class Helpers : public Namespace {
protected:
    void prepare() override { dirs({"a", "b", "c"}); }

    // A mount of the context's tree; the superblock comes back unlocked.
    static vfsmount* mount_of(fs_context* fc)
    {
        // The context is put whether or not the mount worked; a failure passes on as an error
        // pointer for the caller to test.
        vfsmount* m = fc_mount(fc);
        put_fs_context(fc);
        return m;
    }
};

// The second mount finds the first superblock and skips the fill step, so fills stays at 1. The
// kill is checked after both mounts are put and settle() has let the teardown finish.
TEST_F(Helpers, SingleTypeSharesOneSuperblock)
{
    walkfs::instance* inst = instance();
    fills = 0;
    vfsmount* m1 = mount_of(context_for(&single_type, inst));
    ASSERT_FALSE(IS_ERR(m1));
    vfsmount* m2 = mount_of(context_for(&single_type, inst));
    ASSERT_FALSE(IS_ERR(m2));
    EXPECT_EQ(m1->mnt_sb, m2->mnt_sb);
    EXPECT_EQ(m1->mnt_root, m2->mnt_root);
    EXPECT_EQ(fills, 1);
    EXPECT_TRUE(m1->mnt_sb->s_flags & SB_ACTIVE);
    mntput(m1);
    mntput(m2);
    walkfs::settle();
    EXPECT_EQ(inst->kills, 1);
}

// The keys run k1, k2, k1, so the third mount meets the first one's superblock and two fills serve
// three mounts. That shared superblock is killed once, not once per mount.
TEST_F(Helpers, KeyedTypeHasOneSuperblockPerKey)
{
    walkfs::instance* k1 = instance();
    walkfs::instance* k2 = instance();
    fills = 0;
    key_of_next = k1;
    vfsmount* a = mount_of(context_for(&keyed_type, k1));
    key_of_next = k2;
    vfsmount* b = mount_of(context_for(&keyed_type, k2));
    key_of_next = k1;
    vfsmount* c = mount_of(context_for(&keyed_type, k1));
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_NE(a->mnt_sb, b->mnt_sb);
    EXPECT_EQ(a->mnt_sb, c->mnt_sb);
    EXPECT_EQ(a->mnt_sb->s_fs_info, k1);
    EXPECT_EQ(fills, 2);
    mntput(a);
    mntput(b);
    mntput(c);
    walkfs::settle();
    EXPECT_EQ(k1->kills, 1);
    EXPECT_EQ(k2->kills, 1);
}

TEST_F(Helpers, FailedFillDeactivatesTheNewSuperblock)
{
    walkfs::instance* inst = instance();
    // The failing step below never reaches treefs::fill_super, so inst is entered in treefs::made
    // by hand.
    treefs::made.insert(inst);
    fs_context* fc = context_for(&treefs::type, inst);
    auto failing = [](superblock*, fs_context*) { return -EIO; };
    EXPECT_EQ(get_tree_nodev(fc, failing), -EIO);
    // No tree is left in the context, so put_fs_context has no root to release; get_tree_nodev has
    // already given up the half-made superblock.
    EXPECT_EQ(fc->root, nullptr);
    put_fs_context(fc);
    walkfs::settle();
    EXPECT_EQ(inst->kills, 1);
}

// Legacy helpers: data reaches the fill step, or a remount of the one
// superblock.
std::string remounted_with;
int legacy_remount(superblock*, int*, char* data)
{
    remounted_with = data ? data : "(none)";
    return 0;
}
const superblock_operations legacy_sops = {.remount_fs = legacy_remount};
walkfs::instance legacy_inst;
int legacy_fills = 0;
// The static legacy_inst is shared by every superblock filled here, so a test that checks its kill
// count resets it first. d_make_root gives null on failure, which becomes the error return.
int legacy_fill(superblock* sb, void* data, int silent)
{
    legacy_fills++;
    sb->s_fs_info = &legacy_inst;
    sb->s_op = &legacy_sops;
    sb->s_root = d_make_root(walkfs::make_inode(sb, &legacy_inst.root));
    return sb->s_root ? 0 : -12;
}
fs_type legacy_type = {.name = "legacyfs", .kill_sb = walkfs::walkfs_kill_sb};

// Each mount_single returns a root with a dentry reference, an active reference on the superblock
// and s_umount held. The second call passes its data to legacy_remount instead of filling again.
TEST_F(Helpers, MountSingleReconfiguresTheExistingSuperblock)
{
    legacy_fills = 0;
    legacy_inst.kills = 0;
    dentry* r1 = mount_single(&legacy_type, 0, nullptr, legacy_fill);
    ASSERT_FALSE(IS_ERR(r1));
    superblock* sb = r1->d_sb;
    // Without this wake-up the second mount_single would wait for a superblock that is never born.
    super_wake(sb, SB_BORN);  // as the get_tree step of the mount does
    up_write(&sb->s_umount);
    char opts[] = "opt=1";
    dentry* r2 = mount_single(&legacy_type, 0, opts, legacy_fill);
    ASSERT_FALSE(IS_ERR(r2));
    EXPECT_EQ(r2, r1);
    EXPECT_EQ(legacy_fills, 1);
    EXPECT_EQ(remounted_with, "opt=1");
    up_write(&sb->s_umount);
    // Two calls left two pairs of references, so the pair of puts is done twice and the superblock
    // is killed on the second.
    dput(r2);
    deactivate_super(sb);
    dput(r1);
    deactivate_super(sb);
    walkfs::settle();
    EXPECT_EQ(legacy_inst.kills, 1);
}

TEST_F(Helpers, MountNodevMakesOneSuperblockPerCall)
{
    legacy_fills = 0;
    dentry* r1 = mount_nodev(&legacy_type, 0, nullptr, legacy_fill);
    ASSERT_FALSE(IS_ERR(r1));
    up_write(&r1->d_sb->s_umount);
    dentry* r2 = mount_nodev(&legacy_type, 0, nullptr, legacy_fill);
    ASSERT_FALSE(IS_ERR(r2));
    up_write(&r2->d_sb->s_umount);
    EXPECT_NE(r1->d_sb, r2->d_sb);
    EXPECT_EQ(legacy_fills, 2);
    for (dentry* r : {r1, r2}) {
        // The superblock is read out first, since the dentry must not be used after dput.
        superblock* sb = r->d_sb;
        dput(r);
        deactivate_super(sb);
    }
    walkfs::settle();
}

// A type without FS_USERNS_MOUNT needs the capability in the initial user namespace; with the
// flag, the context's own user namespace decides. In the second half the caller is privileged only
// in the child, so plain is refused and userns passes.
TEST_F(Helpers, MountCapableAsksTheRightUserNamespace)
{
    fs_type userns_type = treefs::type;
    userns_type.fs_flags = FS_USERNS_MOUNT;
    fs_context* plain = context_for(&treefs::type, nullptr);
    fs_context* userns = context_for(&userns_type, nullptr);
    EXPECT_TRUE(mount_capable(plain));
    EXPECT_TRUE(mount_capable(userns));

    // Capabilities only in a child user namespace that owns the context.
    static user_namespace child_ns{};
    child_ns.parent = &init_user_ns;
    child_ns.level = 1;
    refcount_set(&child_ns.ns_base.count, 1000);  // never freed
    user_namespace* child = &child_ns;
    cred* c = prepare_creds();
    // Each swap of a user_ns pointer drops the old reference and takes one on the child, so the
    // later puts of the credentials and contexts stay balanced.
    put_user_ns(c->user_ns);
    c->user_ns = get_user_ns(child);
    const cred* old = override_creds(c);
    put_user_ns(userns->user_ns);
    userns->user_ns = get_user_ns(child);
    put_user_ns(plain->user_ns);
    plain->user_ns = get_user_ns(child);
    EXPECT_FALSE(mount_capable(plain));
    EXPECT_TRUE(mount_capable(userns));
    revert_creds(old);
    put_cred(c);
    put_fs_context(plain);
    put_fs_context(userns);
}

TEST_F(Helpers, DirectIoQueueIsMadeOnce)
{
    walkfs::instance* inst = instance();
    vfsmount* m = mount_of(context_for(&treefs::type, inst));
    ASSERT_FALSE(IS_ERR(m));
    superblock* sb = m->mnt_sb;
    EXPECT_EQ(sb_init_dio_done_wq(sb), 0);
    workqueue* first = sb->s_dio_done_wq;
    ASSERT_NE(first, nullptr);
    // A second call finds the queue and reports success without replacing it.
    EXPECT_EQ(sb_init_dio_done_wq(sb), 0);
    EXPECT_EQ(sb->s_dio_done_wq, first);
    mntput(m);
    walkfs::settle();
}

TEST_F(Helpers, BlockDeviceTreeNeedsASource)
{
    walkfs::instance* inst = instance();
    fs_context* fc = context_for(&treefs::type, inst);
    // No source was set on the context, so the call fails before there is a device to open or a
    // tree to fill.
    EXPECT_EQ(get_tree_bdev(fc, treefs::fill_super), -EINVAL);
    put_fs_context(fc);
}

TEST_F(Helpers, KernMountIsLongTermAndInternal)
{
    walkfs::instance* inst = instance();
    vfsmount* m = kern_mount(&treefs::type);
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_TRUE(m->mnt_flags & MNT_INTERNAL);
    EXPECT_EQ(real_mount(m)->mnt_ns_, MNT_NS_INTERNAL);
    EXPECT_STREQ(real_mount(m)->mnt_devname, "treefs");
    mntget(m);
    mntput(m);  // an ordinary put never tears it down
    walkfs::settle();
    EXPECT_EQ(inst->kills, 0);
    kern_unmount(m);
    walkfs::settle();
    EXPECT_EQ(inst->kills, 1);
    EXPECT_EQ(vfs_kern_mount(nullptr, 0, nullptr, nullptr), ERR_PTR<vfsmount>(-EINVAL));
}

TEST_F(Helpers, PrivateCloneOfAMountInTheNamespace)
{
    ASSERT_EQ(new_mount("/a"), 0);
    // Sharing gives /a a peer group, so the checks below for group 0 and not shared prove that the
    // clone did not inherit it.
    ASSERT_EQ(make("/a", MS_SHARED), 0);
    path p;
    ASSERT_EQ(kern_path("/a", 0, &p), 0);
    vfsmount* clone = clone_private_mount(&p);
    ASSERT_FALSE(IS_ERR(clone));
    mount* c = real_mount(clone);
    EXPECT_EQ(c->mnt_ns_, MNT_NS_INTERNAL);
    EXPECT_EQ(c->mnt_group_id, 0);
    EXPECT_FALSE(IS_MNT_SHARED(c));
    EXPECT_EQ(clone->mnt_sb, p.mnt->mnt_sb);
    kern_unmount(clone);

    ASSERT_EQ(make("/a", MS_UNBINDABLE), 0);
    EXPECT_EQ(clone_private_mount(&p), ERR_PTR<vfsmount>(-EINVAL));
    path_put(&p);

    // Not a mount of the caller's namespace.
    walkfs::instance* inst = instance();
    vfsmount* detached = mount_of(context_for(&treefs::type, inst));
    ASSERT_FALSE(IS_ERR(detached));
    // This path borrows the reference of detached and takes none, so the single mntput below is
    // enough.
    path dp = {detached, detached->mnt_root};
    EXPECT_EQ(clone_private_mount(&dp), ERR_PTR<vfsmount>(-EINVAL));
    mntput(detached);
}

TEST_F(Helpers, ChrootReplacesTheOldRootEverywhere)
{
    ASSERT_EQ(new_mount("/a"), 0);
    path old_root = {root, root->mnt_root};
    path new_root;
    ASSERT_EQ(kern_path("/a", 0, &new_root), 0);
    path other;
    ASSERT_EQ(kern_path("/b", 0, &other), 0);

    // Plain copies without new references: the context's own references are set aside here and put
    // back by assignment at the end.
    path saved_root = fs.root, saved_pwd = fs.pwd;
    // This reference is for fs.root, and chroot_fs_refs drops it when it moves the root. The count
    // is read after this get, hence the expected old_count - 1.
    path_get(&old_root);
    fs.root = old_root;
    fs.pwd = other;  // keeps its own reference
    unsigned old_count = d_count(old_root.dentry);
    int new_count = mnt_get_count(real_mount(new_root.mnt));
    chroot_fs_refs(&old_root, &new_root);
    EXPECT_EQ(fs.root.mnt, new_root.mnt);
    EXPECT_EQ(fs.root.dentry, new_root.dentry);
    EXPECT_EQ(fs.pwd.dentry, other.dentry);
    EXPECT_EQ(d_count(old_root.dentry), old_count - 1);
    EXPECT_EQ(mnt_get_count(real_mount(new_root.mnt)), new_count + 1);

    // Releases the reference to new_root that chroot_fs_refs took, and below it the one to other
    // held by fs.pwd, before the saved paths return.
    path_put(&fs.root);
    path_put(&fs.pwd);
    fs.root = saved_root;
    fs.pwd = saved_pwd;
    path_put(&new_root);
}

}  // namespace
}  // namespace helpers_test
