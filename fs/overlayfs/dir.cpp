// Primitives for real objects in the upper layer and its work directory:
// temporary names, creation of real objects by type, removal, and
// replacing an upper entry by a whiteout (a 0:0 character device, shared
// through hard links where the upper allows).
//
// The caller holds the parent directory's inode lock (for a whiteout
// replacement: the work directory's and the directory's) and write access
// to the upper mount, and runs under the mounter's credentials.
#include <orvek/atomic.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "overlayfs.h"

namespace orvek {

namespace {

// Numbers temporary names; wrapping is harmless, a name in use is refused.
constinit atomic_t ovl_temp_counter = {0};

mnt_idmap* ovl_upper_idmap(const ovl_fs* ofs) { return mnt_idmap_of(ovl_upper_mnt(ofs)); }

// The shared whiteout of the work directory, made when there is none.
dentry* ovl_whiteout(ovl_fs* ofs)
{
    dentry* workdir = ofs->workdir;
    inode* wdir = workdir->d_inode;
    if (!ofs->whiteout) {
        dentry* w = ovl_lookup_temp(ofs, workdir);
        if (IS_ERR(w))
            return w;
        int err = vfs_mknod(ovl_upper_idmap(ofs), wdir, w, S_IFCHR | 0, 0);
        if (err) {
            dput(w);
            return static_cast<dentry*>(ERR_PTR(err));
        }
        ofs->whiteout = w;
    }
    if (!ofs->no_shared_whiteout) {
        dentry* w = ovl_lookup_temp(ofs, workdir);
        if (IS_ERR(w))
            return w;
        int err = vfs_link(ofs->whiteout, ovl_upper_idmap(ofs), wdir, w, nullptr);
        if (!err)
            return w;
        if (err != -EMLINK) {
            ovl_warn("Failed to link whiteout - disabling whiteout inode sharing(nlink=%u, err=%i)",
                     ofs->whiteout->d_inode->i_nlink, err);
            ofs->no_shared_whiteout = true;
        }
        dput(w);
    }
    // The cached whiteout itself goes; the next one starts afresh.
    dentry* w = ofs->whiteout;
    ofs->whiteout = nullptr;
    return w;
}

}  // namespace

dentry* ovl_lookup_temp(ovl_fs* ofs, dentry* workdir)
{
    char name[20];
    snprintf(name, sizeof(name), "#%x", unsigned(atomic_inc_return(&ovl_temp_counter)));
    dentry* temp = lookup_one(ovl_upper_idmap(ofs), name, workdir, int(strlen(name)));
    if (!IS_ERR(temp) && temp->d_inode) {
        ovl_err("workdir/%s already exists", name);
        dput(temp);
        temp = static_cast<dentry*>(ERR_PTR(-EIO));
    }
    return temp;
}

int ovl_mkdir_real(ovl_fs* ofs, inode* dir, dentry** newdentry, umode_t mode)
{
    dentry* d = *newdentry;
    int err = vfs_mkdir(ovl_upper_idmap(ofs), dir, d, mode);
    if (err || !d_unhashed(d))
        return err;
    // The file system made the directory without hashing our dentry: find
    // the real one by its name.
    dentry* again = lookup_one(ovl_upper_idmap(ofs), reinterpret_cast<const char*>(d->d_name.name), d->d_parent,
                               int(d->d_name.len));
    if (IS_ERR(again)) {
        err = int(PTR_ERR(again));
        ovl_warn("failed lookup after mkdir (%pd2, err=%i).", d, err);
        return err;
    }
    dput(d);
    *newdentry = again;
    return 0;
}

dentry* ovl_create_real(ovl_fs* ofs, inode* dir, dentry* newdentry, const ovl_create_attr* attr)
{
    if (IS_ERR(newdentry))
        return newdentry;
    mnt_idmap* idmap = ovl_upper_idmap(ofs);
    int err = -ESTALE;
    if (newdentry->d_inode)
        goto out;
    if (attr->hardlink) {
        err = vfs_link(attr->hardlink, idmap, dir, newdentry, nullptr);
    } else {
        switch (attr->mode & S_IFMT) {
        case S_IFREG: err = vfs_create(idmap, dir, newdentry, attr->mode, true); break;
        case S_IFDIR: err = ovl_mkdir_real(ofs, dir, &newdentry, attr->mode); break;
        case S_IFCHR:
        case S_IFBLK:
        case S_IFIFO:
        case S_IFSOCK: err = vfs_mknod(idmap, dir, newdentry, attr->mode, attr->rdev); break;
        case S_IFLNK: err = vfs_symlink(idmap, dir, newdentry, attr->link); break;
        default: err = -EPERM; break;
        }
    }
    if (!err && WARN_ON(!newdentry->d_inode))
        err = -EIO;  // the file system did not instantiate the dentry
out:
    if (err) {
        dput(newdentry);
        return static_cast<dentry*>(ERR_PTR(err));
    }
    return newdentry;
}

dentry* ovl_create_temp(ovl_fs* ofs, dentry* workdir, const ovl_create_attr* attr)
{
    return ovl_create_real(ofs, workdir->d_inode, ovl_lookup_temp(ofs, workdir), attr);
}

int ovl_cleanup(ovl_fs* ofs, inode* wdir, dentry* wdentry)
{
    dget(wdentry);
    int err;
    if (d_is_dir(wdentry))
        err = vfs_rmdir(ovl_upper_idmap(ofs), wdir, wdentry);
    else
        err = vfs_unlink(ovl_upper_idmap(ofs), wdir, wdentry, nullptr);
    dput(wdentry);
    if (err)
        ovl_err("cleanup of '%pd2' failed (%i)", wdentry, err);
    return err;
}

int ovl_do_rename(ovl_fs* ofs, inode* olddir, dentry* olddentry, inode* newdir, dentry* newdentry,
                  unsigned int flags)
{
    renamedata rd = {
        .old_mnt_idmap = ovl_upper_idmap(ofs),
        .old_dir = olddir,
        .old_dentry = olddentry,
        .new_mnt_idmap = ovl_upper_idmap(ofs),
        .new_dir = newdir,
        .new_dentry = newdentry,
        .delegated_inode = nullptr,
        .flags = flags,
    };
    return vfs_rename(&rd);
}

int ovl_cleanup_and_whiteout(ovl_fs* ofs, inode* dir, dentry* d)
{
    inode* wdir = ofs->workdir->d_inode;
    dentry* whiteout = ovl_whiteout(ofs);
    if (IS_ERR(whiteout))
        return int(PTR_ERR(whiteout));
    unsigned int flags = d_is_dir(d) ? RENAME_EXCHANGE : 0;
    int err = ovl_do_rename(ofs, wdir, whiteout, dir, d, flags);
    if (err) {
        ovl_cleanup(ofs, wdir, whiteout);
    } else if (flags) {
        // The exchanged directory now sits in the work directory.
        ovl_cleanup(ofs, wdir, d);
    }
    dput(whiteout);
    return err;
}

}  // namespace orvek
