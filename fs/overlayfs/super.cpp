// The overlay's file-system type, the release of its per-mount record, and
// the work directory of a mount with the feature probes made in it.
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/libfs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/xattr.h>

#include "overlayfs.h"

namespace orvek {

void ovl_free_fs(ovl_fs* ofs)
{
    if (!ofs)
        return;
    iput(ofs->workbasedir_trap);
    iput(ofs->indexdir_trap);
    iput(ofs->workdir_trap);
    dput(ofs->whiteout);
    dput(ofs->indexdir);
    dput(ofs->workdir);
    if (ofs->workdir_locked)
        ovl_inuse_unlock(ofs->workbasedir);
    dput(ofs->workbasedir);
    if (ofs->upperdir_locked)
        ovl_inuse_unlock(ovl_upper_mnt(ofs)->mnt_root);

    u32 nlayers = ofs->layers ? ofs->numlayer : 0;
    auto** mounts = static_cast<vfsmount**>(kcalloc(nlayers ? nlayers : 1, sizeof(vfsmount*), GFP_KERNEL));
    for (u32 i = 0; i < nlayers; i++) {
        iput(ofs->layers[i].trap);
        if (mounts)
            mounts[i] = ofs->layers[i].mnt;
        else
            kern_unmount(ofs->layers[i].mnt);
    }
    if (ofs->config.lowerdirs)
        for (u32 i = 0; i < ofs->numlayer; i++)
            kfree(ofs->config.lowerdirs[i]);
    // One grace period for all layer mounts.
    if (mounts)
        kern_unmount_array(mounts, nlayers);
    kfree(mounts);
    kfree(ofs->layers);
    if (ofs->fs) {
        for (u32 i = 0; i < ofs->numfs; i++)
            if (ofs->fs[i].pseudo_dev)
                free_anon_bdev(ofs->fs[i].pseudo_dev);
        kfree(ofs->fs);
    }
    kfree(ofs->config.lowerdirs);
    kfree(ofs->config.upperdir);
    kfree(ofs->config.workdir);
    if (ofs->creator_cred)
        put_cred(ofs->creator_cred);
    kfree(ofs);
}

int ovl_report_in_use(ovl_fs* ofs, const char* name)
{
    // With the index, two overlays on one upper would corrupt it.
    if (ofs->config.index) {
        ovl_err("%s is in-use as upperdir/workdir of another mount, mount with '-o index=off' to override exclusive "
                "upperdir protection.",
                name);
        return -EBUSY;
    }
    ovl_warn("%s is in-use as upperdir/workdir of another mount, accessing files from both mounts will result in "
             "undefined behavior.",
             name);
    return 0;
}

int ovl_check_rename_whiteout(ovl_fs* ofs)
{
    dentry* workdir = ofs->workdir;
    inode* dir = workdir->d_inode;
    mnt_idmap* idmap = mnt_idmap_of(ovl_upper_mnt(ofs));
    const ovl_create_attr attr = {.mode = S_IFREG | 0, .rdev = 0, .link = nullptr, .hardlink = nullptr};
    dentry* dest = nullptr;
    char name[20];
    int err;
    inode_lock(dir);
    dentry* temp = ovl_create_temp(ofs, workdir, &attr);
    if (IS_ERR(temp)) {
        err = int(PTR_ERR(temp));
        goto out_unlock;
    }
    dest = ovl_lookup_temp(ofs, workdir);
    if (IS_ERR(dest)) {
        err = int(PTR_ERR(dest));
        dest = nullptr;
        goto cleanup_temp;
    }
    // The name the whiteout takes once the file moved away.
    strscpy(name, reinterpret_cast<const char*>(temp->d_name.name), sizeof(name));
    err = ovl_do_rename(ofs, dir, temp, dir, dest, RENAME_WHITEOUT);
    if (err) {
        if (err == -EINVAL)
            err = 0;
        goto cleanup_temp;
    }
    {
        dentry* whiteout = lookup_one(idmap, name, workdir, int(strlen(name)));
        if (IS_ERR(whiteout)) {
            err = int(PTR_ERR(whiteout));
            goto cleanup_temp;
        }
        err = ovl_is_whiteout(whiteout);
        if (err)
            ovl_cleanup(ofs, dir, whiteout);
        dput(whiteout);
    }
cleanup_temp:
    ovl_cleanup(ofs, dir, temp);
    dput(temp);
    dput(dest);
out_unlock:
    inode_unlock(dir);
    return err;
}

namespace {

// Removing an inherited ACL: absent or unsupported is fine.
int ovl_drop_acl(mnt_idmap* idmap, dentry* d, const char* name)
{
    int err = vfs_removexattr(idmap, d, name);
    return err == -ENODATA || err == -EOPNOTSUPP ? 0 : err;
}

}  // namespace

dentry* ovl_workdir_create(ovl_fs* ofs, const char* name, bool persist)
{
    inode* dir = ofs->workbasedir->d_inode;
    vfsmount* mnt = ovl_upper_mnt(ofs);
    mnt_idmap* idmap = mnt_idmap_of(mnt);
    bool retried = false;
    dentry* work;
    int err;
    inode_lock(dir);
retry:
    work = lookup_one(idmap, name, ofs->workbasedir, int(strlen(name)));
    if (IS_ERR(work)) {
        err = int(PTR_ERR(work));
        goto out_err;
    }
    if (work->d_inode) {
        err = -EEXIST;
        if (retried)
            goto out_dput;
        if (persist)
            goto out_unlock;
        // A work directory left by an earlier mount goes with its contents.
        retried = true;
        err = ovl_workdir_cleanup(ofs, dir, mnt, work, 0);
        dput(work);
        if (err == -EINVAL) {
            work = static_cast<dentry*>(ERR_PTR(err));
            goto out_unlock;
        }
        goto retry;
    }
    err = ovl_mkdir_real(ofs, dir, &work, S_IFDIR | 0);
    if (err)
        goto out_dput;
    err = -EINVAL;
    if (!work->d_inode)
        goto out_dput;
    // Nothing the work directory inherits may reach what is made in it.
    err = ovl_drop_acl(idmap, work, XATTR_NAME_POSIX_ACL_DEFAULT);
    if (!err)
        err = ovl_drop_acl(idmap, work, XATTR_NAME_POSIX_ACL_ACCESS);
    if (err)
        goto out_dput;
    {
        iattr attr = {};
        attr.ia_valid = ATTR_MODE;
        attr.ia_mode = S_IFDIR | 0;
        inode_lock(work->d_inode);
        err = notify_change(idmap, work, &attr, nullptr);
        inode_unlock(work->d_inode);
    }
    if (err)
        goto out_dput;
out_unlock:
    inode_unlock(dir);
    return work;

out_dput:
    dput(work);
out_err:
    ovl_warn("failed to create directory %s/%s (errno: %i); mounting read-only", ofs->config.workdir, name, -err);
    work = nullptr;
    goto out_unlock;
}

// The type is complete on its parameter side; it is registered once the
// superblock side mounts it.
fs_type ovl_fs_type = {
    .name = "overlay",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = ovl_init_fs_context,
    .parameters = ovl_parameter_spec,
    .kill_sb = kill_anon_super,
};

}  // namespace orvek
