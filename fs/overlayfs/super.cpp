// The overlay's file-system type, the release of its per-mount record, and
// the work directory of a mount with the feature probes made in it.
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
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

namespace {

// workbasedir/work/incompat/volatile/dirty: a later mount finds the mark
// and refuses, since a volatile mount may have left the upper inconsistent.
int ovl_create_volatile_dirty(ovl_fs* ofs)
{
    static constexpr const char* names[] = {"work", "incompat", "volatile", "dirty"};
    mnt_idmap* idmap = mnt_idmap_of(ovl_upper_mnt(ofs));
    dentry* parent = dget(ofs->workbasedir);
    for (const char* name : names) {
        bool last = name == names[3];
        inode* dir = parent->d_inode;
        inode_lock(dir);
        dentry* d = lookup_one(idmap, name, parent, int(strlen(name)));
        if (!IS_ERR(d) && !d->d_inode) {
            const ovl_create_attr attr = {
                .mode = umode_t(last ? S_IFREG | 0 : S_IFDIR | 0), .rdev = 0, .link = nullptr, .hardlink = nullptr};
            d = ovl_create_real(ofs, dir, d, &attr);
        }
        inode_unlock(dir);
        dput(parent);
        if (IS_ERR(d))
            return int(PTR_ERR(d));
        parent = d;
    }
    dput(parent);
    return 0;
}

// Without overlay attributes on the upper, nothing that records state in
// them can work.
void ovl_xattr_fallbacks(ovl_fs* ofs, int err)
{
    ovl_config* config = &ofs->config;
    ovl_warn("failed to set xattr on upper");
    ofs->noxattr = true;
    if (ovl_redirect_follow(ofs)) {
        config->redirect_mode = OVL_REDIRECT_NOFOLLOW;
        ovl_warn("upper fs does not support xattr, falling back to redirect_dir=nofollow.");
    }
    if (config->metacopy) {
        config->metacopy = false;
        ovl_warn("upper fs does not support xattr, falling back to metacopy=off.");
    }
    if (config->index) {
        config->index = false;
        ovl_warn("upper fs does not support xattr, falling back to index=off.");
    }
    if (ovl_has_fsid(ofs)) {
        config->uuid = OVL_UUID_NULL;
        ovl_warn("upper fs does not support xattr, falling back to uuid=null.");
    }
    if (err == -EPERM && !config->userxattr)
        ovl_info("try mounting with 'userxattr' option");
}

int ovl_probe_workdir(ovl_fs* ofs, const path* workpath)
{
    vfsmount* mnt = ovl_upper_mnt(ofs);
    mnt_idmap* idmap = mnt_idmap_of(mnt);
    int err = ovl_check_d_type_supported(workpath);
    if (err < 0)
        return err;
    bool d_type = err;
    if (!d_type)
        ovl_warn("upper fs needs to support d_type.");

    path wpath = {mnt, ofs->workdir};
    file* tmp = kernel_tmpfile_open(idmap, &wpath, S_IFREG | 0, O_LARGEFILE | O_WRONLY, current_cred());
    ofs->tmpfile = !IS_ERR(tmp);
    if (ofs->tmpfile)
        fput(tmp);
    else
        ovl_warn("upper fs does not support tmpfile.");

    err = ovl_check_rename_whiteout(ofs);
    if (err < 0)
        return err;
    bool rename_whiteout = err;
    if (!rename_whiteout)
        ovl_warn("upper fs does not support RENAME_WHITEOUT.");

    const char* opaque = ovl_xattr_name(ofs, OVL_XATTR_OPAQUE);
    err = vfs_setxattr(idmap, ofs->workdir, opaque, "0", 1, 0);
    if (err)
        ovl_xattr_fallbacks(ofs, err);
    else
        vfs_removexattr(idmap, ofs->workdir, opaque);

    // An upper whose entries need revalidation cannot be used without
    // these features.
    if (ovl_dentry_remote(ofs->workdir) && (!d_type || !rename_whiteout || ofs->noxattr)) {
        ovl_err("upper fs missing required features.");
        return -EINVAL;
    }
    if (ofs->config.ovl_volatile) {
        err = ovl_create_volatile_dirty(ofs);
        if (err < 0) {
            ovl_err("Failed to create volatile/dirty file.");
            return err;
        }
    }
    int fh_type = ovl_can_decode_fh(ofs->workdir->d_sb);
    if (ofs->config.index && !fh_type) {
        ofs->config.index = false;
        ovl_warn("upper fs does not support file handles, falling back to index=off.");
    }
    ofs->nofh |= !fh_type;
    if (ofs->config.nfs_export && !ofs->config.index) {
        ovl_warn("NFS export requires \"index=on\", falling back to nfs_export=off.");
        ofs->config.nfs_export = false;
    }
    return 0;
}

}  // namespace

int ovl_make_workdir(ovl_fs* ofs, const path* workpath)
{
    vfsmount* mnt = ovl_upper_mnt(ofs);
    int err = mnt_want_write(mnt);
    if (err)
        return err;
    dentry* workdir = ovl_workdir_create(ofs, "work", false);
    if (IS_ERR(workdir)) {
        err = int(PTR_ERR(workdir));
    } else if (workdir) {
        // Without a work directory the mount is read-only and probes nothing.
        ofs->workdir = workdir;
        err = ovl_probe_workdir(ofs, workpath);
    }
    mnt_drop_write(mnt);
    return err;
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
