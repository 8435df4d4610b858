// The overlay's file-system type and superblock: the mount with its layers,
// work and index directories and feature probes, the release of the
// per-mount record, and the superblock, dentry and xattr-handler operations.
#include <orvek/byteorder.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/exportfs.h>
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
#include <orvek/init.h>
#include <orvek/uuid.h>
#include <orvek/rwsem.h>
#include <orvek/statfs.h>
#include <orvek/capability.h>
#include <orvek/bitops.h>

#include "overlayfs.h"

namespace orvek {

// Serves both ovl_put_super and the failure path of ovl_fill_super, so it has to accept a record
// that was only partly set up. The order counts: dentries and in-use marks go before the mounts
// they live on, each array goes after the walk that reads it, and the record itself goes last.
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
    // The flag is set only where ovl_inuse_trylock succeeded. A mount that merely warned about a
    // shared directory holds no mark, and clearing one here would take it from the other mount.
    // The unlock also needs the dentry, so it comes before the dput.
    if (ofs->workdir_locked)
        ovl_inuse_unlock(ofs->workbasedir);
    dput(ofs->workbasedir);
    // The upper root is reached through the upper mount, so its mark must be cleared while that
    // mount still exists.
    if (ofs->upperdir_locked)
        ovl_inuse_unlock(ovl_upper_mnt(ofs)->mnt_root);

    // numlayer counts slots, the upper's slot 0 included: ovl_fill_super sets it to 1 as soon as
    // the array is attached, and an upper with two lower layers ends at 3. Without the array there
    // is nothing to walk.
    u32 nlayers = ofs->layers ? ofs->numlayer : 0;
    // The temporary array only serves to unmount the layers together. If it cannot be had, the
    // loop unmounts them one by one, so release never depends on this allocation. At least one
    // element is requested so that the size is never zero.
    auto** mounts = static_cast<vfsmount**>(kcalloc(nlayers ? nlayers : 1, sizeof(vfsmount*), GFP_KERNEL));
    for (u32 i = 0; i < nlayers; i++) {
        iput(ofs->layers[i].trap);
        if (mounts)
            mounts[i] = ofs->layers[i].mnt;
        else
            kern_unmount(ofs->layers[i].mnt);
    }
    // Slot 0 holds the whole option text and the later slots the names taken over by
    // ovl_get_layers. The array of pointers is still needed here and is freed further down.
    if (ofs->config.lowerdirs)
        for (u32 i = 0; i < ofs->numlayer; i++)
            kfree(ofs->config.lowerdirs[i]);
    // One grace period for all layer mounts.
    if (mounts)
        kern_unmount_array(mounts, nlayers);
    kfree(mounts);
    kfree(ofs->layers);
    if (ofs->fs) {
        // numfs becomes 1 before slot 0 gets its device number. If that allocation fails, the slot
        // is counted while pseudo_dev is still 0, and the test keeps a number that was never
        // handed out from being returned.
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

// Decides whether a directory claimed by another overlay stops the mount: -EBUSY with the index
// on, otherwise a warning and 0. A caller that gets 0 carries on without holding the in-use mark.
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

// Tries RENAME_WHITEOUT for real in the work directory. A positive result means it works, 0 that
// it does not, and a negative one that the probe itself failed. The upper mount must already be
// open for writing, which ovl_make_workdir sees to.
int ovl_check_rename_whiteout(ovl_fs* ofs)
{
    dentry* workdir = ofs->workdir;
    inode* dir = workdir->d_inode;
    mnt_idmap* idmap = mnt_idmap_of(ovl_upper_mnt(ofs));
    const ovl_create_attr attr = {.mode = S_IFREG | 0, .rdev = 0, .link = nullptr, .hardlink = nullptr};
    dentry* dest = nullptr;
    char name[20];
    int err;
    // Held from the creation of the temporary file to the last cleanup, so no other change to the
    // directory can come between the rename and the lookup of the old name.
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
        // -EINVAL is how a file system rejects a rename flag it does not know. It becomes 0,
        // meaning "not supported", so the mount can go on; other errors are passed up.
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
        // The answer doubles as the return value. A file system may accept the flag and yet leave
        // no whiteout behind, which gives 0 here and counts as unsupported.
        err = ovl_is_whiteout(whiteout);
        if (err)
            ovl_cleanup(ofs, dir, whiteout);
        dput(whiteout);
    }
cleanup_temp:
    // A successful rename moves the dentry along with the file, so temp names the file at its new
    // place and this removes it there. After a failed rename it removes the file under its first
    // name.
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

// Returns one of three things: a referenced dentry, null when the directory could not be made and
// the mount should become read-only, or an error pointer when the mount must fail. Callers have to
// tell all three apart. With persist set, an existing directory is kept as it is.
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
        // The index must survive from mount to mount, so an existing directory is returned with
        // the reference the lookup took.
        if (persist)
            goto out_unlock;
        // A work directory left by an earlier mount goes with its contents.
        retried = true;
        err = ovl_workdir_cleanup(ofs, dir, mnt, work, 0);
        dput(work);
        // Only -EINVAL from the cleanup is fatal to the mount. After any other outcome the name is
        // looked up once more; if it is still there, retried leads to -EEXIST and so to a
        // read-only mount, which also bounds the loop to two passes.
        if (err == -EINVAL) {
            work = static_cast<dentry*>(ERR_PTR(err));
            goto out_unlock;
        }
        goto retry;
    }
    // Takes work by address, so from here on the dentry to use and to release is the one the call
    // leaves there.
    err = ovl_mkdir_real(ofs, dir, &work, S_IFDIR | 0);
    if (err)
        goto out_dput;
    // The steps below dereference work->d_inode, so a mkdir that reports success but leaves the
    // dentry without an inode is treated as a failure.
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
        // Sets the mode to 0 once more, since creation may have added bits inherited from the
        // parent, such as setgid. notify_change needs the inode of the new directory locked, which
        // nests inside the lock on its parent.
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

// These failures are not handed back as error codes: the caller sees null, and ovl_fill_super then
// sets SB_RDONLY.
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
    // An extra reference, so that each pass can drop its parent in the same way, the first one
    // included.
    dentry* parent = dget(ofs->workbasedir);
    for (const char* name : names) {
        // Only the last component is a regular file. The first pass normally finds "work", just
        // made by ovl_workdir_create, and steps into it; the following passes create "incompat"
        // and "volatile" as directories and then "dirty" as a file.
        bool last = name == names[3];
        inode* dir = parent->d_inode;
        inode_lock(dir);
        dentry* d = lookup_one(idmap, name, parent, int(strlen(name)));
        if (!IS_ERR(d) && !d->d_inode) {
            const ovl_create_attr attr = {
                .mode = umode_t(last ? S_IFREG | 0 : S_IFDIR | 0), .rdev = 0, .link = nullptr, .hardlink = nullptr};
            d = ovl_create_real(ofs, dir, d, &attr);
        }
        // The parent's reference keeps dir alive, so the unlock has to come before the dput.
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
    // Each feature is turned off in the configuration rather than failing the mount, and noxattr
    // records the cause for ovl_probe_workdir, which tests it again for a remote upper.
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
    // Setting trusted attributes needs a privilege that a mount inside a user namespace may lack,
    // while user attributes do not. Hence the hint only when userxattr is not already in use.
    if (err == -EPERM && !config->userxattr)
        ovl_info("try mounting with 'userxattr' option");
}

// Finds out by trial what the upper can do and lowers the options to match. It needs ofs->workdir
// set and write access held. A missing feature usually costs a warning; failed probes, a remote
// upper without the basics and a failed volatile mark stop the mount.
int ovl_probe_workdir(ovl_fs* ofs, const path* workpath)
{
    vfsmount* mnt = ovl_upper_mnt(ofs);
    mnt_idmap* idmap = mnt_idmap_of(mnt);
    // A negative value is an error, while 0 and positive values answer the question. The same
    // convention holds for ovl_check_rename_whiteout below.
    int err = ovl_check_d_type_supported(workpath);
    if (err < 0)
        return err;
    bool d_type = err;
    if (!d_type)
        ovl_warn("upper fs needs to support d_type.");

    path wpath = {mnt, ofs->workdir};
    // The open itself is the test. The file never gets a name, so dropping it leaves nothing in
    // the directory.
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
    // A real write is the only test of whether the attribute can be set under this mount's rights.
    // It is removed at once, so the work directory does not stay marked.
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
    // Comes after the feature checks above, so a mount they refuse does not leave a mark that
    // would block the next one.
    if (ofs->config.ovl_volatile) {
        err = ovl_create_volatile_dirty(ofs);
        if (err < 0) {
            ovl_err("Failed to create volatile/dirty file.");
            return err;
        }
    }
    // The order of the two tests below matters, because the first can switch index off. With index
    // and nfs_export both on and fh_type 0, index goes off first and the second test then turns
    // nfs_export off too.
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
    // Creating the directory and the probes all write to the upper, so write access is taken once
    // around them and dropped on every path after this point.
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

// ---- superblock, dentry and xattr-handler operations ----

namespace {

// An overlay may sit on one stacked file system, not deeper.
constexpr int OVL_MAX_STACK_DEPTH = 2;

// Created by ovl_init before the file-system type is registered, so it exists before the first
// overlay inode is wanted.
constinit kmem_cache* ovl_inode_cachep = nullptr;

// The slab constructor runs when an object's memory is first set up, not at each allocation. The
// fields below must therefore be reset here, or a recycled object would carry pointers from the
// inode that used it before.
inode* ovl_alloc_inode(superblock* sb)
{
    auto* oi = static_cast<ovl_inode*>(kmem_cache_alloc_lru(ovl_inode_cachep, &sb->s_inode_lru, GFP_KERNEL));
    if (!oi)
        return nullptr;
    oi->cache = nullptr;
    oi->redirect = nullptr;
    oi->version = 0;
    oi->flags = 0;
    oi->__upperdentry = nullptr;
    oi->oe = nullptr;
    mutex_init(&oi->lock);
    return &oi->vfs_inode;
}

// First half of the release: drops the references to the real dentries. The memory itself waits
// for ovl_free_inode, which the VFS calls after an RCU grace period.
void ovl_destroy_inode(inode* ino)
{
    ovl_inode* oi = OVL_I(ino);
    dput(oi->__upperdentry);
    ovl_stack_put(ovl_lowerstack(oi->oe), ovl_numlower(oi->oe));
    // Directories hold a directory cache to release and other inodes a lowerdata_redirect string,
    // so the type decides what is freed.
    if (S_ISDIR(ino->i_mode))
        ovl_dir_cache_free(ino);
    else
        kfree(oi->lowerdata_redirect);
}

// The entry is freed here and not in ovl_destroy_inode because a lockless walk in
// ovl_dentry_revalidate_common may still be reading oi->oe.
void ovl_free_inode(inode* ino)
{
    ovl_inode* oi = OVL_I(ino);
    kfree(oi->redirect);
    kfree(oi->oe);
    kmem_cache_free(ovl_inode_cachep, oi);
}

void ovl_put_super(superblock* sb)
{
    ovl_fs* ofs = OVL_FS(sb);
    if (ofs)
        ovl_free_fs(ofs);
    sb->s_fs_info = nullptr;
}

// ovl_sync_status answers in three ways: negative for an upper error, 0 when there is nothing to
// sync, positive to go on.
int ovl_sync_fs(superblock* sb, int wait)
{
    ovl_fs* ofs = OVL_FS(sb);
    int ret = ovl_sync_status(ofs);
    // Besides the return value, the error is recorded in s_wb_err, where syncfs callers look for
    // writeback errors.
    if (ret < 0) {
        // A volatile mount cannot promise anything after an upper error.
        errseq_set(&sb->s_wb_err, -EIO);
        return -EIO;
    }
    // The pass without wait does nothing, as the waiting pass syncs the whole upper file system.
    if (!ret || !wait)
        return 0;
    superblock* upper_sb = ovl_upper_mnt(ofs)->mnt_sb;
    // sync_filesystem expects s_umount of the superblock it works on to be held. The VFS holds the
    // overlay's, not the upper's.
    rwsem_read_guard g(&upper_sb->s_umount);
    return sync_filesystem(upper_sb);
}

// The space figures come from the file system behind the overlay root. Name length and type are
// then replaced, the former by the largest value found among the layers at mount time.
int ovl_statfs(dentry* d, kstatfs* buf)
{
    superblock* sb = d->d_sb;
    ovl_fs* ofs = OVL_FS(sb);
    path realpath;
    ovl_path_real(sb->s_root, &realpath);
    int err = vfs_statfs(&realpath, buf);
    if (!err) {
        buf->f_namelen = ofs->namelen;
        buf->f_type = OVL_SUPER_MAGIC;
        if (ovl_has_fsid(ofs)) {
            // Folds the 16 bytes of the uuid into 8: bytes 0-3 with 8-11, then bytes 4-7 with
            // 12-15. If the first and third words are 1 and 3, val[0] is 1 ^ 3 = 2. The
            // little-endian reads give the same id on any byte order.
            buf->f_fsid.val[0] = int(get_unaligned_le32(sb->s_uuid) ^ get_unaligned_le32(sb->s_uuid + 8));
            buf->f_fsid.val[1] = int(get_unaligned_le32(sb->s_uuid + 4) ^ get_unaligned_le32(sb->s_uuid + 12));
        }
    }
    return err;
}

// generic_delete_inode makes an overlay inode go away with its last reference instead of staying
// cached, which also lets go of the real dentries it pins.
const superblock_operations ovl_super_operations = {
    .alloc_inode = ovl_alloc_inode,
    .destroy_inode = ovl_destroy_inode,
    .free_inode = ovl_free_inode,
    .drop_inode = generic_delete_inode,
    .put_super = ovl_put_super,
    .sync_fs = ovl_sync_fs,
    .statfs = ovl_statfs,
    .show_options = ovl_show_options,
};

// Finds the real dentry behind an overlay dentry. With ino given, it looks for the layer object
// with that inode; with null it returns the one holding the file's data. It never returns null:
// when nothing matches it warns and hands back d.
dentry* ovl_d_real(dentry* d, const inode* ino)
{
    dentry* real = nullptr;
    dentry* lower;
    int err;
    if (ino && d_inode(d) == ino)
        return d;
    if (!d_is_reg(d)) {
        if (!ino || ino == d_inode(d))
            return d;
        goto bug;
    }
    real = ovl_dentry_upper(d);
    if (real && (ino == d_inode(real)))
        return real;
    // An upper that has only metadata does not qualify when the data is asked for, so the search
    // goes on to the lower layer.
    if (real && !ino && ovl_has_upperdata(d_inode(d)))
        return real;
    // Must succeed before the lower data dentry is used; a failure here ends in the warning below.
    err = ovl_verify_lowerdata(d);
    if (err)
        goto bug;
    lower = ovl_dentry_lowerdata(d);
    if (!lower)
        goto bug;
    real = lower;
    // A lower layer that is itself stacked answers for its own objects.
    if (real->d_op && real->d_op->d_real)
        real = real->d_op->d_real(real, ino);
    if (!ino || ino == d_inode(real))
        return real;
bug:
    WARN(1, "%s(%pd4, %s:%lu): real dentry (%p/%lu) not found\n", "ovl_d_real", d, ino ? ino->i_sb->s_id : "NULL",
         ino ? ino->i_ino : 0, real, real && d_inode(real) ? d_inode(real)->i_ino : 0);
    return d;
}

// Asks one real dentry whether it is still valid; without a revalidate operation it counts as
// valid and gives 1. A 0 from the strong check becomes -ESTALE, after the real dentry is
// invalidated. That step is left out under LOOKUP_RCU, where sleeping is not allowed.
int ovl_revalidate_real(dentry* d, unsigned int flags, bool weak)
{
    int ret = 1;
    if (weak) {
        if (d->d_flags & DCACHE_OP_WEAK_REVALIDATE)
            ret = d->d_op->d_weak_revalidate(d, flags);
    } else if (d->d_flags & DCACHE_OP_REVALIDATE) {
        ret = d->d_op->d_revalidate(d, flags);
        if (!ret) {
            if (!(flags & LOOKUP_RCU))
                d_invalidate(d);
            ret = -ESTALE;
        }
    }
    return ret;
}

// An overlay dentry is only as good as the real ones under it: upper first, then the lower stack
// from the top, stopping at the first answer that is not positive.
int ovl_dentry_revalidate_common(dentry* d, unsigned int flags, bool weak)
{
    // Read once because a concurrent unlink may clear the field during an RCU walk. -ECHILD makes
    // the VFS repeat the lookup with references held.
    inode* ino = READ_ONCE(d->d_inode);
    // A lockless walk saw it go away.
    if (!ino)
        return -ECHILD;
    ovl_entry* oe = OVL_I(ino)->oe;
    dentry* upper = ovl_i_dentry_upper(ino);
    int ret = 1;
    if (upper)
        ret = ovl_revalidate_real(upper, flags, weak);
    for (unsigned i = 0; ret > 0 && i < ovl_numlower(oe); i++) {
        dentry* lower = ovl_lowerstack(oe)[i].dentry;
        if (lower)
            ret = ovl_revalidate_real(lower, flags, weak);
    }
    return ret;
}

int ovl_dentry_revalidate(dentry* d, unsigned int flags) { return ovl_dentry_revalidate_common(d, flags, false); }

int ovl_dentry_weak_revalidate(dentry* d, unsigned int flags) { return ovl_dentry_revalidate_common(d, flags, true); }

// The overlay's own attributes are neither visible nor settable through it.
int ovl_own_xattr_get(const xattr_handler*, dentry*, inode*, const char*, void*, size_t) { return -EOPNOTSUPP; }

int ovl_own_xattr_set(const xattr_handler*, mnt_idmap*, dentry*, inode*, const char*, const void*, size_t, int)
{
    return -EOPNOTSUPP;
}

// The handler's prefix is empty, so it matches any name that reaches it and xattr_full_name passes
// the name on unchanged.
int ovl_other_xattr_get(const xattr_handler* handler, dentry* d, inode* ino, const char* name, void* buffer,
                        size_t size)
{
    return ovl_xattr_get(d, ino, xattr_full_name(handler, name), buffer, size);
}

int ovl_other_xattr_set(const xattr_handler* handler, mnt_idmap*, dentry* d, inode* ino, const char* name,
                        const void* value, size_t size, int flags)
{
    return ovl_xattr_set(d, ino, xattr_full_name(handler, name), value, size, flags);
}

const xattr_handler ovl_own_trusted_xattr_handler = {
    .prefix = "trusted.overlay.",
    .flags = 0,
    .get = ovl_own_xattr_get,
    .set = ovl_own_xattr_set,
};

const xattr_handler ovl_own_user_xattr_handler = {
    .prefix = "user.overlay.",
    .flags = 0,
    .get = ovl_own_xattr_get,
    .set = ovl_own_xattr_set,
};

const xattr_handler ovl_other_xattr_handler = {
    .prefix = "",
    .flags = 0,
    .get = ovl_other_xattr_get,
    .set = ovl_other_xattr_set,
};

// The VFS takes the first handler whose prefix fits, so the overlay's own prefix must stand before
// the empty one. In this table "trusted.overlay.opaque" is refused, whereas "user.overlay.opaque"
// reaches ovl_other_xattr_handler; the second table has it the other way round.
const xattr_handler* const ovl_trusted_xattr_handlers[] = {&ovl_own_trusted_xattr_handler, &ovl_other_xattr_handler,
                                                           nullptr};
const xattr_handler* const ovl_user_xattr_handlers[] = {&ovl_own_user_xattr_handler, &ovl_other_xattr_handler,
                                                        nullptr};

}  // namespace

const dentry_operations ovl_dentry_operations = {
    .d_revalidate = ovl_dentry_revalidate,
    .d_weak_revalidate = ovl_dentry_weak_revalidate,
    .d_real = ovl_d_real,
};

// ---- the mount ----

namespace {

// Registers a directory as part of this overlay, so that another layer overlapping it can be
// detected. *ptrap is written only on success; the reference then belongs to the caller's field
// and is dropped by ovl_free_fs.
int ovl_setup_trap(superblock* sb, dentry* dir, inode** ptrap, const char* name)
{
    inode* trap = ovl_get_trap_inode(sb, dir);
    int err = PTR_ERR_OR_ZERO(trap);
    if (err) {
        if (err == -ELOOP)
            ovl_err("conflicting %s path", name);
        return err;
    }
    *ptrap = trap;
    return 0;
}

// Fills layer slot 0. The trap and the mount are stored as soon as they exist, so a later failure
// needs no cleanup here: ovl_free_fs finds them in the slot.
int ovl_get_upper(superblock* sb, ovl_fs* ofs, ovl_layer* upper_layer, const path* upperpath)
{
    if (__mnt_is_readonly(upperpath->mnt)) {
        ovl_err("upper fs is r/o, try multi-lower layers mount");
        return -EINVAL;
    }
    kstatfs statfs;
    int err = vfs_statfs(upperpath, &statfs);
    if (err) {
        ovl_err("statfs failed on '%s'", ofs->config.upperdir);
        return err;
    }
    ofs->namelen = max(ofs->namelen, int(statfs.f_namelen));
    err = ovl_setup_trap(sb, upperpath->dentry, &upper_layer->trap, "upperdir");
    if (err)
        return err;
    vfsmount* upper_mnt = clone_private_mount(upperpath);
    err = PTR_ERR_OR_ZERO(upper_mnt);
    if (err) {
        ovl_err("failed to clone upperpath");
        return err;
    }
    // Overlay timestamps are the real ones: never skip an access time.
    upper_mnt->mnt_flags &= ~(MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME);
    upper_layer->mnt = upper_mnt;
    upper_layer->idx = 0;
    upper_layer->fsid = 0;
    // SB_NOSEC lets the VFS remember that an inode has no security attributes to strip on write.
    // It is claimed for the overlay only when the upper file system supports it.
    if (upper_mnt->mnt_sb->s_flags & SB_NOSEC)
        sb->s_flags |= SB_NOSEC;
    if (ovl_inuse_trylock(ovl_upper_mnt(ofs)->mnt_root)) {
        ofs->upperdir_locked = true;
    } else {
        err = ovl_report_in_use(ofs, "upperdir");
        if (err)
            return err;
    }
    return 0;
}

// Claims the work base directory and makes the "work" directory in it. A return of 0 does not
// promise a work directory: ofs->workdir stays null when it could not be created, and
// ovl_fill_super then mounts read-only.
int ovl_get_workdir(superblock* sb, ovl_fs* ofs, const path* upperpath, const path* workpath)
{
    // Files are prepared in the work directory and renamed into the upper, and a rename cannot
    // cross mounts.
    if (upperpath->mnt != workpath->mnt) {
        ovl_err("workdir and upperdir must reside under the same mount");
        return -EINVAL;
    }
    // Called only for its answer, so the locks are dropped at once. lock_rename returns a dentry
    // when one directory lies inside the other: an upperdir of /a/u with a workdir of /a/u/w gives
    // a trap and is refused.
    dentry* trap = lock_rename(workpath->dentry, upperpath->dentry);
    unlock_rename(workpath->dentry, upperpath->dentry);
    if (workpath->dentry == upperpath->dentry || trap) {
        ovl_err("workdir and upperdir must be separate subtrees");
        return -EINVAL;
    }
    ofs->workbasedir = dget(workpath->dentry);
    int err;
    if (ovl_inuse_trylock(ofs->workbasedir)) {
        ofs->workdir_locked = true;
    } else {
        err = ovl_report_in_use(ofs, "workdir");
        if (err)
            return err;
    }
    err = ovl_setup_trap(sb, ofs->workbasedir, &ofs->workbasedir_trap, "workdir");
    if (err)
        return err;
    err = ovl_make_workdir(ofs, workpath);
    if (err)
        return err;
    if (ofs->workdir) {
        err = ovl_setup_trap(sb, ofs->workdir, &ofs->workdir_trap, "workdir");
        if (err)
            return err;
    }
    return 0;
}

// Sets up the persistent index directory and ties it to this upper and lower pair through stored
// file handles. It runs after ovl_get_lowerstack because the origin check needs the first lower
// layer. With 0 returned, ofs->indexdir may still be null, which makes the mount read-only.
int ovl_get_indexdir(superblock* sb, ovl_fs* ofs, ovl_entry* oe, const path* upperpath)
{
    vfsmount* mnt = ovl_upper_mnt(ofs);
    dentry* indexdir;
    int err = mnt_want_write(mnt);
    if (err)
        return err;
    // The upper root belongs to the first lower layer's root.
    err = ovl_verify_set_fh(ofs, upperpath->dentry, OVL_XATTR_ORIGIN, ovl_lowerstack(oe)->dentry, false, true);
    if (err) {
        ovl_err("failed to verify upper root origin");
        goto out;
    }
    // The index directory replaces the work directory.
    iput(ofs->workdir_trap);
    // Both fields are cleared right after their references are dropped, since creating the index
    // may fail and ovl_free_fs would otherwise release them a second time.
    ofs->workdir_trap = nullptr;
    dput(ofs->workdir);
    ofs->workdir = nullptr;
    indexdir = ovl_workdir_create(ofs, "index", true);
    if (IS_ERR(indexdir)) {
        err = int(PTR_ERR(indexdir));
    } else if (indexdir) {
        ofs->indexdir = indexdir;
        // A second reference, because ovl_free_fs drops indexdir and workdir separately although
        // both name the same directory.
        ofs->workdir = dget(indexdir);
        err = ovl_setup_trap(sb, indexdir, &ofs->indexdir_trap, "indexdir");
        if (err)
            goto out;
        {
            path indexpath = {mnt, indexdir};
            // A size query that only tells whether the attribute exists. A mismatch of an existing
            // origin is logged without setting err; the check of the upper attribute below
            // decides.
            ssize_t has_origin = vfs_getxattr(mnt_idmap_of(mnt), indexdir, ovl_xattr_name(ofs, OVL_XATTR_ORIGIN),
                                              nullptr, 0);
            if (has_origin >= 0 &&
                ovl_verify_set_fh(ofs, indexdir, OVL_XATTR_ORIGIN, upperpath->dentry, true, false))
                ovl_err("failed to verify index dir 'origin' xattr");
            (void)indexpath;
        }
        err = ovl_verify_set_fh(ofs, indexdir, OVL_XATTR_UPPER, upperpath->dentry, true, true);
        if (err)
            ovl_err("failed to verify index dir 'upper' xattr");
        if (!err)
            err = ovl_indexdir_cleanup(ofs);
    }
    if (err || !ofs->indexdir)
        ovl_warn("try deleting index dir or mounting with '-o index=off' to disable inodes index.");
out:
    mnt_drop_write(mnt);
    return err;
}

// Tells whether a lower file system's uuid can identify it in file handles. A lower-only mount
// without nfs_export has no use for that, so any uuid passes.
bool ovl_lower_uuid_ok(ovl_fs* ofs, const u8* uuid)
{
    if (!ofs->config.nfs_export && !ovl_upper_mnt(ofs))
        return true;
    bool null_uuid = true;
    for (unsigned i = 0; i < UUID_SIZE; i++)
        null_uuid &= uuid[i] == 0;
    // A null uuid names no file system; it is refused unless a feature that
    // follows lower inodes of non-directories was asked for.
    if (null_uuid && !ofs->config.index && !ofs->config.metacopy && ofs->config.redirect_mode != OVL_REDIRECT_ON &&
        ofs->config.xino != OVL_XINO_ON)
        return false;
    // Two lower file systems with one uuid cannot be told apart in handles.
    for (u32 i = 0; i < ofs->numfs; i++) {
        // On a clash this marks the earlier slot, and ovl_get_fsid marks the new one from the
        // false result, so neither of the two is identified by the shared uuid.
        if (ofs->fs[i].is_lower && ofs->fs[i].sb && memcmp(ofs->fs[i].sb->s_uuid, uuid, UUID_SIZE) == 0) {
            ofs->fs[i].bad_uuid = true;
            return false;
        }
    }
    return true;
}

// The file-system slot of a lower layer's superblock, made when new.
int ovl_get_fsid(ovl_fs* ofs, const path* p)
{
    superblock* sb = p->mnt->mnt_sb;
    // Layers on one superblock share a slot. With the upper on file system X and lower layers on
    // X, Y and Y, the slots come out as 0, 1 and 1, and numfs ends at 2.
    for (u32 i = 0; i < ofs->numfs; i++)
        if (ofs->fs[i].sb == sb)
            return int(i);
    bool bad_uuid = false;
    if (!ovl_lower_uuid_ok(ofs, sb->s_uuid)) {
        bad_uuid = true;
        // The warning sits behind this test, so once both options are off further bad uuids are
        // marked without another message.
        if (ofs->config.index || ofs->config.nfs_export) {
            ofs->config.index = false;
            ofs->config.nfs_export = false;
            bool null_uuid = true;
            for (unsigned i = 0; i < UUID_SIZE; i++)
                null_uuid &= sb->s_uuid[i] == 0;
            ovl_warn("%s uuid detected in lower fs '%pd2', falling back to xino=%s,index=off,nfs_export=off.",
                     null_uuid ? "null" : "conflicting", p->dentry, ovl_xino_mode(&ofs->config));
        }
    }
    dev_t dev;
    int err = get_anon_bdev(&dev);
    if (err) {
        ovl_err("failed to get anonymous bdev for lowerpath");
        return err;
    }
    // The slot is filled before numfs grows, so the count never covers a half-made entry.
    // ovl_free_fs returns the device number.
    ofs->fs[ofs->numfs].sb = sb;
    ofs->fs[ofs->numfs].pseudo_dev = dev;
    ofs->fs[ofs->numfs].bad_uuid = bad_uuid;
    return int(ofs->numfs++);
}

// Clones a private mount for each lower layer and files it in the next slot after the upper's. A
// layer counts only once numlayer is raised, so up to that point a failure has to release the trap
// here, while finished layers are left to ovl_free_fs.
int ovl_get_layers(superblock* sb, ovl_fs* ofs, ovl_fs_context* ctx, ovl_layer* layers)
{
    size_t nr_merged_lower = ctx->nr - ctx->nr_data;
    // Enough for the worst case: a separate file system for each lower layer, plus the upper's
    // slot and the one shared by data-only layers.
    ofs->fs = static_cast<ovl_layer_fs*>(kcalloc(ctx->nr + 2, sizeof(ovl_layer_fs), GFP_KERNEL));
    if (!ofs->fs)
        return -ENOMEM;
    // Slot 0 is the upper's even without upper; one more for data-only layers.
    ofs->numfs = 1;
    int err = get_anon_bdev(&ofs->fs[0].pseudo_dev);
    if (err) {
        ovl_err("failed to get anonymous bdev for upper fs");
        return err;
    }
    if (ovl_upper_mnt(ofs))
        ofs->fs[0].sb = ovl_upper_mnt(ofs)->mnt_sb;

    for (size_t i = 0; i < ctx->nr; i++) {
        ovl_fs_context_layer* l = &ctx->lower[i];
        // Data-only layers all use the slot just past the counted ones. As numfs does not include
        // it, it gets no superblock or device number and does not affect the test for a single
        // file system below.
        int fsid = i < nr_merged_lower ? ovl_get_fsid(ofs, &l->path) : int(ofs->numfs);
        if (fsid < 0)
            return fsid;
        inode* trap = nullptr;
        err = ovl_setup_trap(sb, l->path.dentry, &trap, "lowerdir");
        if (err)
            return err;
        // Checked after the trap, so a directory that conflicts with this overlay's own layers is
        // reported as such before the in-use test calls it another mount's.
        if (ovl_is_inuse(l->path.dentry)) {
            err = ovl_report_in_use(ofs, "lowerdir");
            if (err) {
                iput(trap);
                return err;
            }
        }
        vfsmount* mnt = clone_private_mount(&l->path);
        err = PTR_ERR_OR_ZERO(mnt);
        if (err) {
            ovl_err("failed to clone lowerpath");
            iput(trap);
            return err;
        }
        // Changes through a lower file fail instead of touching the layer.
        mnt->mnt_flags |= MNT_READONLY | MNT_NOATIME;
        layers[ofs->numlayer] = {mnt, trap, &ofs->fs[fsid], int(ofs->numlayer), fsid};
        // The name now belongs to the configuration. Clearing it in the context keeps it from
        // being freed twice.
        ofs->config.lowerdirs[ofs->numlayer] = l->name;
        l->name = nullptr;
        ofs->numlayer++;
        ofs->fs[fsid].is_lower = true;
    }
    // All layers on one file system keep their inode numbers.
    ofs->xino_mode = ofs->numfs - (ovl_upper_mnt(ofs) ? 0 : 1) == 1 ? 0 : -1;
    return 0;
}

// Checks all lower layers, has ovl_get_layers mount them and builds the root's entry. Data-only
// layers are mounted too but stay out of the entry; numdatalayer keeps their count. Failures come
// back as error pointers, never as null.
ovl_entry* ovl_get_lowerstack(superblock* sb, ovl_fs_context* ctx, ovl_fs* ofs, ovl_layer* layers)
{
    size_t nr_merged_lower = ctx->nr - ctx->nr_data;
    if (!ovl_upper_mnt(ofs) && ctx->nr == 1) {
        ovl_err("at least 2 lowerdir are needed while upperdir nonexistent");
        return static_cast<ovl_entry*>(ERR_PTR(-EINVAL));
    }
    if (!nr_merged_lower) {
        ovl_err("at least one non-data lowerdir is required");
        return static_cast<ovl_entry*>(ERR_PTR(-EINVAL));
    }
    int err = 0;
    for (size_t i = 0; i < ctx->nr; i++) {
        ovl_fs_context_layer* l = &ctx->lower[i];
        kstatfs statfs;
        err = vfs_statfs(&l->path, &statfs);
        if (err) {
            ovl_err("statfs failed on '%s'", l->name);
            return static_cast<ovl_entry*>(ERR_PTR(err));
        }
        ofs->namelen = max(ofs->namelen, int(statfs.f_namelen));
        sb->s_stack_depth = max(sb->s_stack_depth, l->path.mnt->mnt_sb->s_stack_depth);
        int fh_type = ovl_can_decode_fh(l->path.dentry->d_sb);
        // In a lower-only mount index is left alone here, as it has no effect without an upper;
        // ovl_fill_super switches it off later.
        if (!fh_type && (ofs->config.nfs_export || (ofs->config.index && ovl_upper_mnt(ofs)))) {
            ofs->config.index = false;
            ofs->config.nfs_export = false;
            ovl_warn("fs on '%s' does not support file handles, falling back to index=off,nfs_export=off.", l->name);
        }
        ofs->nofh |= !fh_type;
    }
    // The overlay sits one level above its deepest layer. Layers on plain file systems have depth
    // 0 and give 1, a layer that is itself such an overlay gives 2, and one more level gives 3 and
    // is refused.
    sb->s_stack_depth++;
    if (sb->s_stack_depth > OVL_MAX_STACK_DEPTH) {
        ovl_err("maximum fs stacking depth exceeded");
        return static_cast<ovl_entry*>(ERR_PTR(-EINVAL));
    }
    err = ovl_get_layers(sb, ofs, ctx, layers);
    if (err)
        return static_cast<ovl_entry*>(ERR_PTR(err));
    ovl_entry* oe = ovl_alloc_entry(unsigned(nr_merged_lower));
    if (!oe)
        return static_cast<ovl_entry*>(ERR_PTR(-ENOMEM));
    // Entry i points at layer slot i + 1 because slot 0 belongs to the upper: lowerstack[0], the
    // topmost lower directory, uses layers[1].
    for (size_t i = 0; i < nr_merged_lower; i++) {
        oe->lowerstack[i].dentry = dget(ctx->lower[i].path.dentry);
        oe->lowerstack[i].layer = &ofs->layers[i + 1];
    }
    ofs->numdatalayer = u32(ctx->nr_data);
    return oe;
}

// Walks up from dentry's parent to its file-system root: no ancestor may
// be a layer of this overlay (for a lower layer) or in use by another.
int ovl_check_layer(superblock* sb, ovl_fs* ofs, dentry* d, const char* name, bool is_lower)
{
    if (!d)
        return 0;
    int err = 0;
    dentry* parent = dget_parent(d);
    // A file-system root has nothing above it.
    if (parent == d) {
        dput(parent);
        return 0;
    }
    // The file-system root is tested as well, since the break comes after the checks. When
    // ovl_report_in_use only warns, err stays 0 and the walk continues upward.
    while (!err) {
        if (is_lower && ovl_lookup_trap_inode(sb, parent)) {
            err = -ELOOP;
            ovl_err("overlapping %s path", name);
        } else if (ovl_is_inuse(parent)) {
            err = ovl_report_in_use(ofs, name);
        }
        dentry* next = dget_parent(parent);
        // The parent of a root is the root itself, which ends the walk. The extra reference is
        // dropped here and the one in parent after the loop.
        if (next == parent) {
            dput(next);
            break;
        }
        dput(parent);
        parent = next;
    }
    dput(parent);
    return err;
}

// Needs every trap in place, so it runs after the layers and the index directory are set up. Upper
// and work directories are tested only against other mounts; lower ones also against this
// overlay's traps.
int ovl_check_overlapping_layers(superblock* sb, ovl_fs* ofs)
{
    int err;
    if (ovl_upper_mnt(ofs)) {
        err = ovl_check_layer(sb, ofs, ovl_upper_mnt(ofs)->mnt_root, "upperdir", false);
        if (err)
            return err;
        err = ovl_check_layer(sb, ofs, ofs->workbasedir, "workdir", false);
        if (err)
            return err;
    }
    for (u32 i = 1; i < ofs->numlayer; i++) {
        err = ovl_check_layer(sb, ofs, ofs->layers[i].mnt->mnt_root, "lowerdir", true);
        if (err)
            return err;
    }
    return 0;
}

// Builds the root dentry from the upper directory when there is one and otherwise from the top
// lower one, which decides the inode number and file-system slot used. Creating the dentry is the
// only step that can fail, and it comes before oe is handed over.
dentry* ovl_get_root(superblock* sb, dentry* upperdentry, ovl_entry* oe)
{
    ovl_fs* ofs = OVL_FS(sb);
    ovl_lower_path* lowerpath = ovl_lowerstack(oe);
    unsigned long ino_nr = d_inode(lowerpath->dentry)->i_ino;
    int fsid = lowerpath->layer->fsid;
    ovl_inode_params oip = {
        .upperdentry = upperdentry,
        .oe = oe,
        .index = false,
    };
    dentry* root = d_make_root(ovl_new_inode(sb, S_IFDIR, 0));
    if (!root)
        return nullptr;
    if (upperdentry) {
        ino_nr = d_inode(upperdentry)->i_ino;
        fsid = 0;
        ovl_dentry_set_upper_alias(root);
        path upperpath = {ovl_upper_mnt(ofs), upperdentry};
        if (ovl_path_check_dir_xattr(ofs, &upperpath, OVL_XATTR_IMPURE))
            set_bit(OVL_I_IMPURE, &OVL_I(d_inode(root))->flags);
    }
    set_bit(OVL_I_WHITEOUTS, &OVL_I(d_inode(root))->flags);
    ovl_dentry_set_flag(OVL_D_CONNECTED, root);
    ovl_set_upperdata(d_inode(root));
    // From here the root inode owns oe and the upper dentry, which ovl_free_inode and
    // ovl_destroy_inode release. The reference taken on upperdentry below balances that release,
    // as the context keeps its own.
    ovl_inode_init(d_inode(root), &oip, ino_nr, fsid);
    ovl_dentry_init_flags(root, upperdentry, oe, DCACHE_OP_WEAK_REVALIDATE);
    // The root keeps its upper dentry for good.
    dget(upperdentry);
    return root;
}

}  // namespace

// Runs the mount in a fixed order: credentials and options, upper, work directory, lower layers,
// index, overlap check, and finally the options that depend on what was found. The record can be
// released by ovl_free_fs at any point, so each failure jumps to one exit.
int ovl_fill_super(superblock* sb, fs_context* fc)
{
    ovl_fs* ofs = OVL_FS(sb);
    ovl_fs_context* ctx = static_cast<ovl_fs_context*>(fc->fs_private);
    dentry* root_dentry;
    ovl_entry* oe = nullptr;
    ovl_layer* layers;
    cred* creds;
    int err = -EIO;

    if (fc->user_ns != current_user_ns())
        goto out_err;
    sb->s_d_op = &ovl_dentry_operations;
    err = -ENOMEM;
    creds = prepare_creds();
    if (!creds)
        goto out_err;
    // Handing the credentials to the record at once lets the common exit release them.
    ofs->creator_cred = creds;
    err = ovl_fs_params_verify(ctx, &ofs->config);
    if (err)
        goto out_err;
    err = -EINVAL;
    if (ctx->nr == 0) {
        if (!(fc->sb_flags & SB_SILENT))
            ovl_err("missing 'lowerdir'");
        goto out_err;
    }
    err = -ENOMEM;
    layers = static_cast<ovl_layer*>(kcalloc(ctx->nr + 1, sizeof(ovl_layer), GFP_KERNEL));
    if (!layers)
        goto out_err;
    ofs->config.lowerdirs = static_cast<char**>(kcalloc(ctx->nr + 1, sizeof(char*), GFP_KERNEL));
    if (!ofs->config.lowerdirs) {
        // Freed by hand because ofs->layers is not set yet and ovl_free_fs would not find the
        // array.
        kfree(layers);
        goto out_err;
    }
    ofs->layers = layers;
    // Slot 0 keeps the whole "lowerdir" text for the option line.
    ofs->config.lowerdirs[0] = ctx->lowerdir_all;
    ctx->lowerdir_all = nullptr;
    ofs->numlayer = 1;

    sb->s_stack_depth = 0;
    // The product is 17592186040320 bytes, one 4096-byte step below 16 TiB. The cast comes first
    // so that the multiplication is done in 64 bits.
    sb->s_maxbytes = loff_t(0xffffffffull) * 4096;
    atomic_set(&ofs->last_ino, 1);
    // No spare inode-number bits on this 32-bit system.
    if (ofs->config.xino != OVL_XINO_OFF) {
        ovl_warn("xino not supported on 32bit kernel, falling back to xino=off.");
        ofs->config.xino = OVL_XINO_OFF;
    }
    ofs->xino_mode = 0;
    sb->s_op = &ovl_super_operations;

    if (ofs->config.upperdir) {
        if (!ofs->config.workdir) {
            ovl_err("missing 'workdir'");
            err = -EINVAL;
            goto out_err;
        }
        err = ovl_get_upper(sb, ofs, &layers[0], &ctx->upper);
        if (err)
            goto out_err;
        if (ofs->config.ovl_volatile) {
            // An error nobody has seen yet is sampled as 0, so the check right after reports it.
            // Otherwise the sample stays in the record as the point from which later upper errors
            // are noticed.
            ofs->errseq = errseq_sample(&ovl_upper_mnt(ofs)->mnt_sb->s_wb_err);
            if (errseq_check(&ovl_upper_mnt(ofs)->mnt_sb->s_wb_err, ofs->errseq)) {
                err = -EIO;
                ovl_err("Cannot mount volatile when upperdir has an unseen error. Sync upperdir fs to clear state.");
                goto out_err;
            }
        }
        err = ovl_get_workdir(sb, ofs, &ctx->upper, &ctx->work);
        if (err)
            goto out_err;
        if (!ofs->workdir)
            sb->s_flags |= SB_RDONLY;
        // Only a starting value: ovl_get_lowerstack takes the maximum with the lower layers and
        // then adds one for the overlay itself.
        sb->s_stack_depth = ovl_upper_mnt(ofs)->mnt_sb->s_stack_depth;
        sb->s_time_gran = ovl_upper_mnt(ofs)->mnt_sb->s_time_gran;
    }
    oe = ovl_get_lowerstack(sb, ctx, ofs, layers);
    err = int(PTR_ERR(oe));
    if (IS_ERR(oe)) {
        oe = nullptr;
        goto out_err;
    }
    if (!ovl_upper_mnt(ofs))
        sb->s_flags |= SB_RDONLY;

    // numfs counts slot 0 even without an upper, so a lower-only mount always exceeds 1 here. With
    // an upper it stays at 1 only while the merged lower layers share its file system.
    if (ofs->config.uuid == OVL_UUID_OFF && ofs->numfs > 1) {
        ovl_warn("The uuid=off requires a single fs for lower and upper, falling back to uuid=null.");
        ofs->config.uuid = OVL_UUID_NULL;
    } else if (ovl_has_fsid(ofs) && ovl_upper_mnt(ofs)) {
        ovl_init_uuid_xattr(sb, ofs, &ctx->upper);
    }

    if (ovl_upper_mnt(ofs) && ofs->workdir && ofs->config.index) {
        err = ovl_get_indexdir(sb, ofs, oe, &ctx->upper);
        if (err)
            goto out_err;
        if (!ofs->indexdir)
            sb->s_flags |= SB_RDONLY;
    }
    err = ovl_check_overlapping_layers(sb, ofs);
    if (err)
        goto out_err;

    // Index is off in the end whenever there is no index directory, whatever was asked for. A
    // lower-only mount may keep nfs_export, since it has no upper to index.
    if (!ofs->indexdir) {
        ofs->config.index = false;
        if (ovl_upper_mnt(ofs) && ofs->config.nfs_export) {
            ovl_warn("NFS export requires an index dir, falling back to nfs_export=off.");
            ofs->config.nfs_export = false;
        }
    }
    if (ofs->config.metacopy && ofs->config.nfs_export) {
        ovl_warn("NFS export is not supported with metadata only copy up, falling back to nfs_export=off.");
        ofs->config.nfs_export = false;
    }
    // Full export needs handles that can be decoded again. Without it, the second set of
    // operations is still offered as long as every layer supports file handles.
    if (ofs->config.nfs_export)
        sb->s_export_op = &ovl_export_operations;
    else if (!ofs->nofh)
        sb->s_export_op = &ovl_export_fid_operations;

    // Overlay writes never use reserved space or exceed quotas.
    creds->cap_effective &= ~(1ull << CAP_SYS_RESOURCE);

    sb->s_magic = OVL_SUPER_MAGIC;
    sb->s_xattr = ofs->config.userxattr ? ovl_user_xattr_handlers : ovl_trusted_xattr_handlers;
    sb->s_fs_info = ofs;
    sb->s_flags |= SB_POSIXACL;
    sb->s_iflags |= SB_I_SKIP_SYNC;

    err = -ENOMEM;
    root_dentry = ovl_get_root(sb, ctx->upper.dentry, oe);
    if (!root_dentry)
        goto out_err;
    sb->s_root = root_dentry;
    return 0;

// oe is still owned here, because ovl_get_root fails only before taking it over. s_fs_info is
// cleared after the release so that nothing reaches the freed record through the superblock.
out_err:
    ovl_free_entry(oe);
    ovl_free_fs(ofs);
    sb->s_fs_info = nullptr;
    return err;
}

int ovl_get_tree(fs_context* fc) { return get_tree_nodev(fc, ovl_fill_super); }

fs_type ovl_fs_type = {
    .name = "overlay",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = ovl_init_fs_context,
    .parameters = ovl_parameter_spec,
    .kill_sb = kill_anon_super,
};

namespace {

void ovl_inode_init_once(void* foo) { inode_init_once(&static_cast<ovl_inode*>(foo)->vfs_inode); }

}  // namespace

// Registration comes last, as a mount may arrive as soon as the type is known and needs both
// caches. A failure undoes the finished steps in reverse order.
int ovl_init()
{
    ovl_inode_cachep = kmem_cache_create("ovl_inode", sizeof(ovl_inode), 0,
                                         SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, ovl_inode_init_once);
    if (!ovl_inode_cachep)
        return -ENOMEM;
    int err = ovl_aio_request_cache_init();
    if (!err) {
        err = register_filesystem(&ovl_fs_type);
        if (!err)
            return 0;
        ovl_aio_request_cache_destroy();
    }
    kmem_cache_destroy(ovl_inode_cachep);
    ovl_inode_cachep = nullptr;
    return err;
}

device_initcall(ovl_init);

}  // namespace orvek
