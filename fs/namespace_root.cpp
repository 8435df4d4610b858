// The roots of mount namespaces: the boot mount table with its rootfs
// mount and initial namespace, pivot_root, and the reachability question it
// and the propagation code ask of mount trees.
#include <orvek/arch/ptrace.h>
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/fs_struct.h>
#include <orvek/init.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/nsproxy.h>
#include <orvek/sched.h>
#include <orvek/start.h>
#include <orvek/user_namespace.h>

#include "internal.h"
#include "mount.h"
#include "pnode.h"

namespace orvek {

namespace {

// Mount data of the rootfs mount, from "initramfs_options=".
constinit char* initramfs_options = nullptr;

int initramfs_options_setup(char* str)
{
    initramfs_options = str;
    return 1;
}
__setup("initramfs_options=", initramfs_options_setup);

}  // namespace

void init_mount_tree()
{
    vfsmount* m = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", initramfs_options);
    if (IS_ERR(m))
        panic("Can't create rootfs");
    mnt_ns* ns = alloc_mnt_ns(&init_user_ns, false);
    if (IS_ERR(ns))
        panic("Can't allocate initial namespace");
    mount* mnt = real_mount(m);
    mnt->mnt_ns_ = ns;
    ns->root = mnt;
    ns->mounts = 1;
    list_add(&mnt->mnt_list, &ns->list);
    init_task.nsproxy->mnt_ns = ns;
    // Never freed: this reference is nobody's to drop.
    refcount_inc(&ns->ns.count);

    // Nothing may uncover what lies beneath the first root.
    m->mnt_flags |= MNT_LOCKED;
    path root = {m, m->mnt_root};
    if (current->fs) {
        set_fs_pwd(current->fs, &root);
        set_fs_root(current->fs, &root);
    }
}

bool is_path_reachable(mount* mnt, dentry* d, const path* root)
{
    while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
        d = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    return &mnt->mnt == root->mnt && is_subdir(d, root->dentry);
}

namespace {

// Every check comes before the first change; -EINVAL, -ENOENT or -EBUSY.
int pivot_root_checks(mount* new_mnt, const path* new_path, mount* root_mnt, const path* root, mount* old_mnt,
                      const path* old)
{
    // Propagation would copy the moved mounts into places nobody asked
    // for.
    if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->mnt_parent) || IS_MNT_SHARED(root_mnt->mnt_parent))
        return -EINVAL;
    if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
        return -EINVAL;
    if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
        return -EINVAL;
    if (d_unlinked(new_path->dentry))
        return -ENOENT;
    if (new_mnt == root_mnt || old_mnt == root_mnt)
        return -EBUSY;
    if (!path_mounted(root) || !mnt_has_parent(root_mnt))
        return -EINVAL;
    if (!path_mounted(new_path) || !mnt_has_parent(new_mnt))
        return -EINVAL;
    // put_old must lie under new_root, and new_root under the current root.
    if (!is_path_reachable(old_mnt, old->dentry, new_path))
        return -EINVAL;
    if (!is_path_reachable(new_mnt, new_path->dentry, root))
        return -EINVAL;
    return 0;
}

}  // namespace

long sys_pivot_root(pt_regs* regs)
{
    auto* new_root = reinterpret_cast<const char __user*>(syscall_arg(regs, 0));
    auto* put_old = reinterpret_cast<const char __user*>(syscall_arg(regs, 1));
    if (!may_mount())
        return -EPERM;
    path newp, old, root;
    int error = user_path_at_empty(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &newp, nullptr);
    if (error)
        return error;
    error = user_path_at_empty(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old, nullptr);
    if (error) {
        path_put(&newp);
        return error;
    }
    get_fs_root(current->fs, &root);
    mountpoint* old_mp = lock_mount(&old);
    if (IS_ERR(old_mp)) {
        error = int(PTR_ERR(old_mp));
        goto out;
    }
    {
        mount* new_mnt = real_mount(newp.mnt);
        mount* root_mnt = real_mount(root.mnt);
        mount* old_mnt = real_mount(old.mnt);
        mount* ex_parent = new_mnt->mnt_parent;
        mount* root_parent = root_mnt->mnt_parent;
        error = pivot_root_checks(new_mnt, &newp, root_mnt, &root, old_mnt, &old);
        if (!error) {
            lock_mount_hash();
            put_mountpoint(unhash_mnt(new_mnt));
            mountpoint* root_mp = unhash_mnt(root_mnt);
            // The lock that kept the old root from being revealed now
            // guards the new one.
            if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
                new_mnt->mnt.mnt_flags |= MNT_LOCKED;
                root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
            }
            attach_mnt(root_mnt, old_mnt, old_mp, false);
            attach_mnt(new_mnt, root_parent, root_mp, false);
            // root_parent held root_mnt and now holds new_mnt: one count.
            root_parent->mnt_count--;
            touch_mnt_namespace(current_mnt_ns());
            list_del_init(&new_mnt->mnt_expire);
            put_mountpoint(root_mp);
            unlock_mount_hash();
            chroot_fs_refs(&root, &newp);
        }
        unlock_mount(old_mp);
        if (!error)
            mntput_no_expire(ex_parent);
    }
out:
    path_put(&root);
    path_put(&old);
    path_put(&newp);
    return error;
}

}  // namespace orvek
