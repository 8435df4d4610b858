// Overlay directory operations and the primitives below them: temporary
// names in the work directory, creation of real objects by type, removal,
// replacing an upper entry by a whiteout (a 0:0 character device, shared
// through hard links where the upper allows), and the create, link, remove
// and rename operations of overlay directories.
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
#include <orvek/bitops.h>
#include <orvek/cred.h>
#include <orvek/d_path.h>
#include <orvek/kstat.h>
#include <orvek/list.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/posix_acl.h>
#include <orvek/xattr.h>

#include "overlayfs.h"

namespace orvek {

namespace {

// Numbers temporary names; wrapping is harmless, a name in use is refused.
constinit atomic_t ovl_temp_counter = {0};

// The vfs calls below use the idmapping of the upper mount. The one passed to the directory
// operations is left unnamed there, because it belongs to the overlay mount and not to the upper
// objects.
mnt_idmap* ovl_upper_idmap(const ovl_fs* ofs) { return mnt_idmap_of(ovl_upper_mnt(ofs)); }

// The shared whiteout of the work directory, made when there is none.
dentry* ovl_whiteout(ovl_fs* ofs)
{
    // Hands the caller a reference to a whiteout under a temporary name in the work directory,
    // ready to be renamed onto its target. The work directory must stay locked: names are created
    // in it, and the cached whiteout and the sharing flag are changed without a lock of their own.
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
        // The reference from the lookup now belongs to the cache, until it is handed out below.
        ofs->whiteout = w;
    }
    // With sharing on, the cached inode stays in the work directory and each call gives out a new
    // hard link to it. Starting from a zero counter, the first call makes #1 and returns the link
    // #2; the next one returns #3.
    if (!ofs->no_shared_whiteout) {
        dentry* w = ovl_lookup_temp(ofs, workdir);
        if (IS_ERR(w))
            return w;
        int err = vfs_link(ofs->whiteout, ovl_upper_idmap(ofs), wdir, w, nullptr);
        if (!err)
            return w;
        // -EMLINK only means that this inode can take no more links. It is then given away itself,
        // and a later call makes a fresh one to share. On other errors sharing stays off from here
        // on, and each whiteout gets its own inode.
        if (err != -EMLINK) {
            ovl_warn("Failed to link whiteout - disabling whiteout inode sharing(nlink=%u, err=%i)",
                     ofs->whiteout->d_inode->i_nlink, err);
            ofs->no_shared_whiteout = true;
        }
        // The link was not made, so there is no name to remove from the work directory, only the
        // reference to drop.
        dput(w);
    }
    // The cached whiteout itself goes; the next one starts afresh.
    dentry* w = ofs->whiteout;
    // The cache's reference passes to the caller. If the pointer stayed set, the next call would
    // link from or return a dentry that has been renamed away and released.
    ofs->whiteout = nullptr;
    return w;
}

}  // namespace

// Returns a referenced negative dentry or an error pointer. The lookup does not reserve the name,
// so the work directory must stay locked until the object has been created.
dentry* ovl_lookup_temp(ovl_fs* ofs, dentry* workdir)
{
    char name[20];
    // The counter value 26 gives "#1a". A 32-bit value needs at most 8 hex digits, so 10 bytes
    // with the sign and the terminator.
    snprintf(name, sizeof(name), "#%x", unsigned(atomic_inc_return(&ovl_temp_counter)));
    dentry* temp = lookup_one(ovl_upper_idmap(ofs), name, workdir, int(strlen(name)));
    // There is no retry with the next number: this call fails with -EIO, and a later one gets a
    // new name.
    if (!IS_ERR(temp) && temp->d_inode) {
        ovl_err("workdir/%s already exists", name);
        dput(temp);
        temp = static_cast<dentry*>(ERR_PTR(-EIO));
    }
    return temp;
}

// On success *newdentry may be a different dentry, with the reference to the first one already
// dropped. On failure it is left as it was, so the caller has exactly one reference to release in
// either case.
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

// Uses up the reference to newdentry: success returns it or its replacement from mkdir, failure
// drops it and returns an error pointer. An error pointer passed in comes straight back, which
// lets callers nest the lookup in the argument list without a check.
dentry* ovl_create_real(ovl_fs* ofs, inode* dir, dentry* newdentry, const ovl_create_attr* attr)
{
    if (IS_ERR(newdentry))
        return newdentry;
    mnt_idmap* idmap = ovl_upper_idmap(ofs);
    // A dentry that is already positive means the name was taken in the meantime, so nothing is
    // created over it.
    int err = -ESTALE;
    if (newdentry->d_inode)
        goto out;
    // For a hard link the mode, device number and link text are ignored; the new name simply joins
    // the existing upper inode.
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
    // This also covers the second lookup in ovl_mkdir_real, which checks for an error pointer but
    // not for a negative result.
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

// The caller must hold its own reference, as the dentry is still printed after the one taken here
// is dropped. Failures are logged here because the callers below carry on without looking at the
// result; the object then stays behind.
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

// Both sides carry the same idmapping because source and target lie on the one upper mount. The
// caller must already hold the locks of both parent directories.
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
        .flags = flags,
    };
    return vfs_rename(&rd);
}

// The whiteout is finished in the work directory first and then put in place by a single rename.
// Removing the entry first and creating the whiteout afterwards would leave a moment in which the
// lower object shows through.
int ovl_cleanup_and_whiteout(ovl_fs* ofs, inode* dir, dentry* d)
{
    inode* wdir = ofs->workdir->d_inode;
    dentry* whiteout = ovl_whiteout(ofs);
    if (IS_ERR(whiteout))
        return int(PTR_ERR(whiteout));
    // A rename cannot put a device node over a directory, so a directory is exchanged with the
    // whiteout. Anything else, including a name with nothing in the upper, is simply renamed over.
    unsigned int flags = d_is_dir(d) ? RENAME_EXCHANGE : 0;
    int err = ovl_do_rename(ofs, wdir, whiteout, dir, d, flags);
    if (err) {
        // After a failed rename the whiteout still lies under its temporary name.
        ovl_cleanup(ofs, wdir, whiteout);
    } else if (flags) {
        // The exchanged directory now sits in the work directory.
        ovl_cleanup(ofs, wdir, d);
    }
    dput(whiteout);
    return err;
}

// ---- namespace operations of overlay directories ----

namespace {

// Marks a directory changed: attributes copied back, and the readdir
// version bumped where the listing is merged or the entry impure.
void ovl_dir_modified(dentry* d, bool impurity)
{
    inode* ino = d_inode(d);
    ovl_copyattr(ino);
    // Readers compare the version under the same lock.
    WARN_ON(!inode_is_locked(ino) || !S_ISDIR(ino->i_mode));
    // Creating an object passes false, so a directory without the whiteouts bit keeps its version.
    // Leaving a whiteout passes true and bumps it in either case.
    if (test_bit(OVL_I_WHITEOUTS, &OVL_I(ino)->flags) || impurity)
        OVL_I(ino)->version++;
}

// The caller picks in xerr the error for an upper that cannot store the mark: -EIO when creating,
// -EXDEV in a rename so that user space copies instead. The overlay dentry is flagged only after
// the attribute was written, so memory does not claim an opaqueness that the disk lacks.
int ovl_set_opaque_xerr(dentry* d, dentry* upper, int xerr)
{
    int err = ovl_check_setxattr(OVL_FS(d->d_sb), upper, OVL_XATTR_OPAQUE, "y", 1, xerr);
    if (!err)
        ovl_dentry_set_opaque(d);
    return err;
}

// On success the reference to newdentry is used up. On error it stays with the caller, who has to
// remove the object and drop it. The upper parent must be locked, since the parent's attributes
// and version are updated first.
int ovl_instantiate(dentry* d, inode* ino, dentry* newdentry, bool hardlink)
{
    ovl_dir_modified(d->d_parent, false);
    ovl_dentry_set_upper_alias(d);
    ovl_dentry_init_reval(d, newdentry, nullptr);
    if (!hardlink) {
        ovl_inode_params oip = {
            .newinode = ino,
            .upperdentry = newdentry,
            .index = false,
        };
        inode* found = ovl_get_inode(d->d_sb, &oip);
        if (IS_ERR(found))
            return int(PTR_ERR(found));
        // ovl_get_inode may return another inode than the preallocated one. That one is then
        // attached to the dentry, and ovl_create_object notices the difference and releases its
        // own.
        if (found == ino)
            ovl_set_upperdata(ino);
        else
            ovl_warn_ratelimited("newly created inode found in cache (%pd2)", d);
        ino = found;
    } else {
        // A new link joins an overlay inode that already has its upper object, so the upper link
        // must lead to that same inode and the extra dentry reference can go.
        WARN_ON(ovl_inode_real(ino) != d_inode(newdentry));
        dput(newdentry);
        inc_nlink(ino);
    }
    // The inode reference moves to the dentry. For a link it is the one taken by ihold in
    // ovl_link.
    d_instantiate(d, ino);
    // The next lookup finds the new link's origin.
    if (hardlink)
        d_drop(d);
    return 0;
}

bool ovl_type_merge(dentry* d) { return OVL_TYPE_MERGE(ovl_path_type(d)); }

bool ovl_type_merge_or_lower(dentry* d)
{
    int type = ovl_path_type(d);
    return OVL_TYPE_MERGE(type) || !OVL_TYPE_UPPER(type);
}

// Whether a name found in the upper directory is the object's upper: the
// same inode (an indexed object's upper dentry is its index entry).
bool ovl_matches_upper(dentry* d, dentry* upper)
{
    // An object without an upper, or a name that is now negative, does not match. Callers treat
    // this as -ESTALE: the upper directory changed after the overlay looked the name up.
    dentry* own = ovl_dentry_upper(d);
    return own && upper->d_inode && d_inode(own) == upper->d_inode;
}

bool ovl_type_origin(dentry* d) { return OVL_TYPE_ORIGIN(ovl_path_type(d)); }

// An upper directory without a lower one may still contain whiteouts, and a plain rmdir would find
// it not empty. Such a directory therefore does not count as pure, which makes ovl_do_remove
// inspect and clear it first.
bool ovl_dentry_is_pure_upper(dentry* d)
{
    return ovl_dentry_upper(d) && !ovl_dentry_lower(d) && !test_bit(OVL_I_WHITEOUTS, &OVL_I(d_inode(d))->flags);
}

// The simple case, with no whiteout at the name: the object is created directly under its final
// name and only the upper directory is locked. The parent must have been copied up before, or it
// has no upper dentry.
int ovl_create_upper(dentry* d, inode* ino, ovl_create_attr* attr)
{
    ovl_fs* ofs = OVL_FS(d->d_sb);
    dentry* upperdir = ovl_dentry_upper(d->d_parent);
    inode* udir = upperdir->d_inode;
    inode_lock(udir);
    dentry* newdentry = ovl_create_real(
        ofs, udir,
        lookup_one(ovl_upper_idmap(ofs), reinterpret_cast<const char*>(d->d_name.name), upperdir,
                   int(d->d_name.len)),
        attr);
    int err = PTR_ERR_OR_ZERO(newdentry);
    // The result of the opaque mark is deliberately not looked at: a directory whose mark could
    // not be stored is kept and the creation still succeeds.
    if (!err) {
        // Nothing below may show through a new directory of a merge.
        if (!attr->hardlink && ovl_type_merge(d->d_parent) && d_is_dir(newdentry) &&
            (ofs->config.index || ofs->config.metacopy || ovl_redirect_dir(ofs) ||
             ofs->config.xino == OVL_XINO_ON))
            ovl_set_opaque_xerr(d, newdentry, -EIO);
        err = ovl_instantiate(d, ino, newdentry, attr->hardlink != nullptr);
        if (err) {
            // The object already has its final name, so it is removed from the upper directory and
            // not from the work directory.
            ovl_cleanup(ofs, udir, newdentry);
            dput(newdentry);
        }
    }
    inode_unlock(udir);
    return err;
}

// A missing ACL is the normal case for a parent without a default ACL and counts as success, so
// callers pass both ACLs without testing them.
int ovl_set_upper_acl(ovl_fs* ofs, dentry* upper, const char* acl_name, posix_acl* acl)
{
    if (!acl)
        return 0;
    return vfs_set_acl(ovl_upper_idmap(ofs), upper, acl_name, acl);
}

// Mode, ACLs and opaque mark are completed on a temporary object in the work directory, and one
// rename then swaps it for the whiteout. If a step before that rename fails, the whiteout is still
// in place and goes on hiding the lower object.
int ovl_create_over_whiteout(dentry* d, inode* ino, ovl_create_attr* cattr)
{
    ovl_fs* ofs = OVL_FS(d->d_sb);
    dentry* workdir = ofs->workdir;
    dentry* upperdir = ovl_dentry_upper(d->d_parent);
    inode* udir = upperdir->d_inode;
    dentry* upper;
    dentry* newdentry;
    int err;
    posix_acl* acl = nullptr;
    posix_acl* default_acl = nullptr;
    if (!workdir) {
        ovl_warn("create over whiteout of (%pd2) on a read-only overlay", d);
        return -EROFS;
    }
    if (!cattr->hardlink) {
        // The object is made in the work directory, so the inherited ACLs
        // come from the overlay parent.
        err = posix_acl_create(d->d_parent->d_inode, &cattr->mode, &default_acl, &acl);
        if (err)
            return err;
    }
    err = ovl_lock_rename_workdir(workdir, upperdir);
    if (err)
        goto out_acl;
    upper = lookup_one(ovl_upper_idmap(ofs), reinterpret_cast<const char*>(d->d_name.name), upperdir,
                       int(d->d_name.len));
    err = PTR_ERR_OR_ZERO(upper);
    if (err)
        goto out_unlock;
    err = -ESTALE;
    // The overlay dentry was judged a whiteout before the locks were taken, so the name is looked
    // up again under them. If something else is there now, it is not overwritten.
    if (!ovl_is_whiteout(upper))
        goto out_dput;
    newdentry = ovl_create_temp(ofs, workdir, cattr);
    err = PTR_ERR_OR_ZERO(newdentry);
    if (err)
        goto out_dput;
    // Creation in the work directory can strip bits, as the umask may be applied where the
    // parent's default ACL should decide. For example, a wanted 0664 comes out as 0644 under umask
    // 022 and is put back here. Symbolic links are left out, and a hard link keeps the mode of its
    // inode.
    if (!cattr->hardlink && !S_ISLNK(cattr->mode) && newdentry->d_inode->i_mode != cattr->mode) {
        iattr attr = {};
        attr.ia_valid = ATTR_MODE;
        attr.ia_mode = cattr->mode;
        inode_lock(newdentry->d_inode);
        err = notify_change(ovl_upper_idmap(ofs), newdentry, &attr, nullptr);
        inode_unlock(newdentry->d_inode);
        if (err)
            goto out_cleanup;
    }
    if (!cattr->hardlink) {
        err = ovl_set_upper_acl(ofs, newdentry, XATTR_NAME_POSIX_ACL_ACCESS, acl);
        if (!err)
            err = ovl_set_upper_acl(ofs, newdentry, XATTR_NAME_POSIX_ACL_DEFAULT, default_acl);
        if (err)
            goto out_cleanup;
    }
    if (!cattr->hardlink && S_ISDIR(cattr->mode)) {
        // The new directory hides what the whiteout hid.
        err = ovl_set_opaque_xerr(d, newdentry, -EIO);
        if (err)
            goto out_cleanup;
        // A directory cannot be renamed over a device node, so the two are exchanged. The whiteout
        // lands in the work directory and is removed there.
        err = ovl_do_rename(ofs, workdir->d_inode, newdentry, udir, upper, RENAME_EXCHANGE);
        if (err)
            goto out_cleanup;
        ovl_cleanup(ofs, workdir->d_inode, upper);
    } else {
        err = ovl_do_rename(ofs, workdir->d_inode, newdentry, udir, upper, 0);
        if (err)
            goto out_cleanup;
    }
    err = ovl_instantiate(d, ino, newdentry, cattr->hardlink != nullptr);
    if (err) {
        ovl_cleanup(ofs, udir, newdentry);
        dput(newdentry);
    }
out_dput:
    dput(upper);
out_unlock:
    unlock_rename(workdir, upperdir);
out_acl:
    posix_acl_release(acl);
    posix_acl_release(default_acl);
    return err;

out_cleanup:
    // Every jump here comes before the rename or from its failure, so the object is still under
    // its temporary name in the work directory.
    ovl_cleanup(ofs, workdir->d_inode, newdentry);
    dput(newdentry);
    goto out_dput;
}

int ovl_create_or_link(dentry* d, inode* ino, ovl_create_attr* attr, bool origin)
{
    // The new name needs an upper directory to live in, so a parent that exists only in a lower
    // layer is copied up first.
    int err = ovl_copy_up(d->d_parent);
    if (err)
        return err;
    const cred* old_cred = ovl_override_creds(d->d_sb);
    const cred* hold = nullptr;
    // A link to an object with an origin makes its new parent impure. The mark is stored before
    // the link, so a failure in between leaves at most a mark without such an entry, not an entry
    // that readdir does not know to treat specially.
    if (origin) {
        err = ovl_set_impure(d->d_parent, ovl_dentry_upper(d->d_parent));
        if (err)
            goto out_revert;
    }
    if (!attr->hardlink) {
        // The upper object belongs to its creator.
        cred* override = prepare_creds();
        if (!override) {
            err = -ENOMEM;
            goto out_revert;
        }
        override->fsuid = ino->i_uid;
        override->fsgid = ino->i_gid;
        hold = override_creds(override);
        put_cred(override);
    }
    if (!ovl_dentry_is_whiteout(d))
        err = ovl_create_upper(d, ino, attr);
    else
        err = ovl_create_over_whiteout(d, ino, attr);
    // The two overrides are nested, so the creator's credentials must be taken off before the
    // mounter's.
    if (hold)
        revert_creds(hold);
out_revert:
    revert_creds(old_cred);
    return err;
}

// The overlay inode is allocated before anything is created in the upper, so running out of memory
// here leaves nothing to undo.
int ovl_create_object(dentry* d, int mode, dev_t rdev, const char* link)
{
    int err = ovl_want_write(d);
    if (err)
        return err;
    err = -ENOMEM;
    inode* ino = ovl_new_inode(d->d_sb, umode_t(mode), rdev);
    if (ino) {
        // Not handed out by the inode cache before it is complete.
        ino->i_state |= I_CREATING;
        inode_init_owner(&nop_mnt_idmap, ino, d->d_parent->d_inode, umode_t(mode));
        // The mode is read back from the inode because inode_init_owner may change it: a directory
        // asked for as 0755 under a setgid parent becomes 02755, and the upper object must agree.
        ovl_create_attr attr = {.mode = ino->i_mode, .rdev = rdev, .link = link, .hardlink = nullptr};
        err = ovl_create_or_link(d, ino, &attr, false);
        // If the dentry took this inode, it also owns the reference. After a failure, or when the
        // inode cache supplied another one, the reference is still ours to drop.
        if (d->d_inode != ino)
            iput(ino);
    }
    ovl_drop_write(d);
    return err;
}

int ovl_create(mnt_idmap*, inode*, dentry* d, umode_t mode, bool)
{
    // The mask keeps the permission, setuid, setgid and sticky bits and replaces the type: 0100644
    // and 0644 both become a regular file with 0644.
    return ovl_create_object(d, int((mode & 07777) | S_IFREG), 0, nullptr);
}

int ovl_mkdir(mnt_idmap*, inode*, dentry* d, umode_t mode)
{
    return ovl_create_object(d, int((mode & 07777) | S_IFDIR), 0, nullptr);
}

int ovl_mknod(mnt_idmap*, inode*, dentry* d, umode_t mode, dev_t rdev)
{
    // A 0:0 character device is how the overlay writes a whiteout.
    if (S_ISCHR(mode) && rdev == 0)
        return -EPERM;
    return ovl_create_object(d, int(mode), rdev, nullptr);
}

int ovl_symlink(mnt_idmap*, inode*, dentry* d, const char* link)
{
    return ovl_create_object(d, S_IFLNK, 0, link);
}

int ovl_set_redirect(dentry* d, bool samedir);

// The source is copied up first because the link is made to its upper dentry. Each step runs only
// if the ones before succeeded, and ovl_nlink_end is reached only after ovl_nlink_start did.
int ovl_link(dentry* old, inode*, dentry* newdentry)
{
    int err = ovl_want_write(old);
    if (err)
        return err;
    err = ovl_copy_up(old);
    if (!err)
        err = ovl_copy_up(newdentry->d_parent);
    if (!err && ovl_is_metacopy_dentry(old)) {
        // Every link of a metacopy file must find the lower data.
        const cred* old_cred = ovl_override_creds(old->d_sb);
        // Passing false for samedir forces an absolute path, since a bare name would be looked for
        // in the wrong place from a link in another directory.
        err = ovl_set_redirect(old, false);
        revert_creds(old_cred);
    }
    if (!err)
        err = ovl_nlink_start(old);
    if (!err) {
        inode* ino = d_inode(old);
        // This reference is meant for the new dentry, which keeps it on success; on failure it is
        // dropped again.
        ihold(ino);
        ovl_create_attr attr = {
            .mode = ino->i_mode, .rdev = 0, .link = nullptr, .hardlink = ovl_dentry_upper(old)};
        err = ovl_create_or_link(newdentry, ino, &attr, ovl_type_origin(old));
        if (err)
            iput(ino);
        ovl_nlink_end(old);
    }
    ovl_drop_write(old);
    return err;
}

void ovl_drop_nlink(dentry* d)
{
    inode* ino = d->d_inode;
    // With another hashed name the count is not taken below 1: a count of 2 goes to 1, but a count
    // of 1 stays. Without one, 1 goes to 0, and a count already at 0 is left alone.
    bool other_alias = false;
    {
        spin_guard g(&ino->i_lock);
        dentry* alias;
        hlist_for_each_entry(alias, &ino->i_dentry, d_alias)
        {
            if (alias != d && !d_unhashed(alias)) {
                other_alias = true;
                break;
            }
        }
    }
    // The overlay count may be out of step with the layers: never reach 0
    // early.
    if (ino->i_nlink > (other_alias ? 1u : 0u))
        drop_nlink(ino);
}

// Replaces the upper directory by an empty opaque one, and removes the old
// one with its whiteouts.
dentry* ovl_clear_empty(dentry* d, list_head* list)
{
    // The caller must have found the merged directory empty; list holds what ovl_check_empty_dir
    // collected. The whiteouts cannot be deleted in place, as the lower names would reappear, so
    // the whole directory is swapped. The result is a reference to the new directory, but the
    // locks are released again, so callers must check the name once more after locking.
    ovl_fs* ofs = OVL_FS(d->d_sb);
    dentry* workdir = ofs->workdir;
    dentry* upperdir = ovl_dentry_upper(d->d_parent);
    dentry* upper = ovl_dentry_upper(d);
    dentry* opaquedir;
    kstat stat;
    int err;
    if (!workdir) {
        ovl_warn("clearing (%pd2) on a read-only overlay", d);
        return static_cast<dentry*>(ERR_PTR(-EROFS));
    }
    if (int err = ovl_lock_rename_workdir(workdir, upperdir))
        return static_cast<dentry*>(ERR_PTR(err));
    path upperpath = {ovl_upper_mnt(ofs), upper};
    err = vfs_getattr(&upperpath, &stat, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT);
    if (err)
        goto out_unlock;
    err = -ESTALE;
    // The upper may have been moved or replaced before the locks were taken; in that case the
    // exchange would hit the wrong entry.
    if (!S_ISDIR(stat.mode) || upper->d_parent != upperdir)
        goto out_unlock;
    {
        const ovl_create_attr attr = {.mode = umode_t(stat.mode), .rdev = 0, .link = nullptr, .hardlink = nullptr};
        opaquedir = ovl_create_temp(ofs, workdir, &attr);
    }
    err = PTR_ERR_OR_ZERO(opaquedir);
    if (err)
        goto out_unlock;
    // The replacement gets the extended attributes, the opaque mark and the old attributes before
    // the exchange, so the directory is not seen half prepared under its real name.
    err = ovl_copy_xattr(d->d_sb, &upperpath, opaquedir);
    if (!err)
        err = ovl_set_opaque_xerr(d, opaquedir, -EIO);
    if (!err) {
        inode_lock(opaquedir->d_inode);
        err = ovl_set_attr(ofs, opaquedir, &stat);
        inode_unlock(opaquedir->d_inode);
    }
    if (!err)
        err = ovl_do_rename(ofs, workdir->d_inode, opaquedir, upperdir->d_inode, upper, RENAME_EXCHANGE);
    if (err) {
        // The exchange did not happen, so the replacement is still in the work directory and the
        // real one is untouched.
        ovl_cleanup(ofs, workdir->d_inode, opaquedir);
        dput(opaquedir);
        goto out_unlock;
    }
    // The old directory now lies in the work directory, out of the merged view, so its whiteouts
    // can go without uncovering anything. They must go first, or the directory could not be
    // removed.
    ovl_cleanup_whiteouts(ofs, upper, list);
    ovl_cleanup(ofs, workdir->d_inode, upper);
    unlock_rename(workdir, upperdir);
    // Its upper object changed.
    d_drop(d);
    return opaquedir;

out_unlock:
    unlock_rename(workdir, upperdir);
    return static_cast<dentry*>(ERR_PTR(err));
}

// Used when no lower layer has the name, so the entry can disappear without leaving a whiteout.
int ovl_remove_upper(dentry* d, bool is_dir, list_head* list)
{
    ovl_fs* ofs = OVL_FS(d->d_sb);
    dentry* upperdir = ovl_dentry_upper(d->d_parent);
    inode* dir = upperdir->d_inode;
    dentry* opaquedir = nullptr;
    dentry* upper;
    int err;
    // Collected entries mean the upper directory still holds whiteouts, on which rmdir would fail.
    if (!list_empty(list)) {
        opaquedir = ovl_clear_empty(d, list);
        if (IS_ERR(opaquedir))
            return int(PTR_ERR(opaquedir));
    }
    inode_lock(dir);
    upper = lookup_one(ovl_upper_idmap(ofs), reinterpret_cast<const char*>(d->d_name.name), upperdir,
                       int(d->d_name.len));
    err = PTR_ERR_OR_ZERO(upper);
    if (err)
        goto out_unlock;
    err = -ESTALE;
    // After ovl_clear_empty the overlay dentry still refers to the old upper, so the name is
    // compared with the new directory instead. Otherwise it must still lead to the object's own
    // upper inode.
    if ((opaquedir && upper != opaquedir) || (!opaquedir && !ovl_matches_upper(d, upper)))
        goto out_dput_upper;
    if (is_dir)
        err = vfs_rmdir(ovl_upper_idmap(ofs), dir, upper);
    else
        err = vfs_unlink(ovl_upper_idmap(ofs), dir, upper, nullptr);
    ovl_dir_modified(d->d_parent, ovl_type_origin(d));
    // The dentry still carries the removed upper object. Unhashing it makes the next use of the
    // name do a fresh lookup.
    if (!err)
        d_drop(d);
out_dput_upper:
    dput(upper);
out_unlock:
    inode_unlock(dir);
    dput(opaquedir);
    return err;
}

// Used when a lower layer has the name, so a whiteout must take the place of the upper entry, or
// of nothing if the object was never copied up.
int ovl_remove_and_whiteout(dentry* d, list_head* list)
{
    ovl_fs* ofs = OVL_FS(d->d_sb);
    dentry* workdir = ofs->workdir;
    dentry* upperdir = ovl_dentry_upper(d->d_parent);
    dentry* opaquedir = nullptr;
    dentry* upper;
    int err;
    if (!workdir) {
        ovl_warn("removal of (%pd2) on a read-only overlay", d);
        return -EROFS;
    }
    if (!list_empty(list)) {
        opaquedir = ovl_clear_empty(d, list);
        if (IS_ERR(opaquedir))
            return int(PTR_ERR(opaquedir));
    }
    if (int err = ovl_lock_rename_workdir(workdir, upperdir)) {
        dput(opaquedir);
        return err;
    }
    upper = lookup_one(ovl_upper_idmap(ofs), reinterpret_cast<const char*>(d->d_name.name), upperdir,
                       int(d->d_name.len));
    err = PTR_ERR_OR_ZERO(upper);
    if (err)
        goto out_unlock;
    err = -ESTALE;
    // An object that exists only in a lower layer has no upper to compare with, so the lookup
    // result is then accepted as it is.
    if (opaquedir) {
        if (upper != opaquedir)
            goto out_dput_upper;
    } else if (ovl_dentry_upper(d) && !ovl_matches_upper(d, upper)) {
        goto out_dput_upper;
    }
    err = ovl_cleanup_and_whiteout(ofs, upperdir->d_inode, upper);
    if (!err)
        ovl_dir_modified(d->d_parent, true);
    // Dropped on failure too, so that the next lookup reads what is really in the layers now.
    d_drop(d);
out_dput_upper:
    dput(upper);
out_unlock:
    unlock_rename(workdir, upperdir);
    dput(opaquedir);
    return err;
}

int ovl_do_remove(dentry* d, bool is_dir)
{
    bool lower_positive = ovl_lower_positive(d);
    list_head list;
    INIT_LIST_HEAD(&list);
    int err;
    // Emptiness has to be judged on the merged view, because an upper directory may be empty while
    // lower entries show through. For a pure upper directory vfs_rmdir makes this check itself.
    if (is_dir && (lower_positive || !ovl_dentry_is_pure_upper(d))) {
        err = ovl_check_empty_dir(d, &list);
        if (err)
            goto out;
    }
    err = ovl_want_write(d);
    if (err)
        goto out;
    // Even a purely lower object needs its parent in the upper, as that is where the whiteout
    // goes.
    err = ovl_copy_up(d->d_parent);
    if (!err)
        err = ovl_nlink_start(d);
    if (!err) {
        const cred* old_cred = ovl_override_creds(d->d_sb);
        if (!lower_positive)
            err = ovl_remove_upper(d, is_dir, &list);
        else
            err = ovl_remove_and_whiteout(d, &list);
        revert_creds(old_cred);
        if (!err) {
            if (is_dir)
                clear_nlink(d->d_inode);
            else
                ovl_drop_nlink(d);
        }
        // Ends what ovl_nlink_start began, whether the removal worked or not.
        ovl_nlink_end(d);
        if (ovl_dentry_upper(d))
            ovl_copyattr(d_inode(d));
    }
    ovl_drop_write(d);
out:
    ovl_cache_free_entries(&list);
    return err;
}

int ovl_unlink(inode*, dentry* d) { return ovl_do_remove(d, false); }

int ovl_rmdir(inode*, dentry* d) { return ovl_do_remove(d, true); }

// Without redirects, a directory with lower parts would lose them under its new name. Other
// objects are copied up before they move, and a pure upper directory has nothing below it.
bool ovl_can_move(dentry* d)
{
    return ovl_redirect_dir(OVL_FS(d->d_sb)) || !d_is_dir(d) || ovl_dentry_is_pure_upper(d);
}

// The absolute lower path of d as its redirect: from d up to the overlay
// root, each component by its own redirect where it has one, else by its
// name; an ancestor with an absolute redirect ends the walk. -EXDEV when
// the path does not fit in redirect_max bytes.
char* ovl_get_redirect(dentry* d)
{
    size_t buflen = ovl_redirect_max() + 1;
    char* buf = static_cast<char*>(kmalloc(buflen, GFP_KERNEL));
    if (!buf)
        return static_cast<char*>(ERR_PTR(-ENOMEM));
    // The path is built from the end of the buffer towards its start. With a limit of 8, the
    // terminator is at index 8; for b in directory a, "b" goes to 7, "/" to 6, "a" to 5 and "/" to
    // 4, so the result "/a/b" starts at 4.
    buflen--;
    buf[buflen] = '\0';
    char* ret = nullptr;
    dentry* cur = dget(d);
    while (!IS_ROOT(cur)) {
        const char* name;
        size_t thislen;
        {
            // The lock keeps the name and the redirect from being changed or freed by a rename
            // while they are measured and copied.
            spin_guard g(&cur->d_lockref.lock);
            name = ovl_dentry_get_redirect(cur);
            if (name) {
                thislen = strlen(name);
            } else {
                name = reinterpret_cast<const char*>(cur->d_name.name);
                thislen = cur->d_name.len;
            }
            // A relative component needs one more byte for the slash put in front of it; an
            // absolute redirect brings its own.
            if (thislen + (name[0] != '/') > buflen) {
                ret = static_cast<char*>(ERR_PTR(-EXDEV));
                break;
            }
            buflen -= thislen;
            memcpy(&buf[buflen], name, thislen);
        }
        dentry* parent = dget_parent(cur);
        dput(cur);
        cur = parent;
        // The component was an absolute redirect, so the path already starts at the root. For x in
        // a directory redirected to "/a/b" the result is "/a/b/x".
        if (buf[buflen] == '/')
            break;
        buf[--buflen] = '/';
    }
    dput(cur);
    if (!ret) {
        ret = kstrdup(&buf[buflen], GFP_KERNEL);
        if (!ret)
            ret = static_cast<char*>(ERR_PTR(-ENOMEM));
    }
    kfree(buf);
    return ret;
}

// The redirect a moved object records: its name when it stays in its
// directory, else its absolute lower path. A non-directory whose lower
// inode has other links always needs the absolute form, as its links may
// live in other directories.
int ovl_set_redirect(dentry* d, bool samedir)
{
    const char* cur = ovl_dentry_get_redirect(d);
    bool absolute = !samedir;
    if (!absolute && !d_is_dir(d)) {
        dentry* lower = ovl_dentry_lower(d);
        absolute = lower && d_inode(lower)->i_nlink > 1;
    }
    // An existing redirect still names the lower object and must survive later renames. If lower
    // "a" became "b", it holds "a"; a move on to "c" in the same directory keeps that. A move
    // elsewhere needs the full path, which ovl_get_redirect builds from the old "a" and not from
    // "b".
    if (cur && (!absolute || cur[0] == '/'))
        return 0;
    char* redirect;
    if (!absolute) {
        // This has to run before the rename, while the dentry still has the name under which the
        // lower layers know the object.
        redirect = kstrndup(reinterpret_cast<const char*>(d->d_name.name), d->d_name.len, GFP_KERNEL);
        if (!redirect)
            return -ENOMEM;
    } else {
        redirect = ovl_get_redirect(d);
        if (IS_ERR(redirect))
            return int(PTR_ERR(redirect));
    }
    ovl_fs* ofs = OVL_FS(d->d_sb);
    int err = ovl_check_setxattr(ofs, ovl_dentry_upper(d), OVL_XATTR_REDIRECT, redirect, strlen(redirect), -EXDEV);
    if (!err) {
        spin_guard g(&d->d_lockref.lock);
        // On success the string belongs to the dentry, so it is freed only on the failure path.
        // The lock is the one ovl_get_redirect takes to read it.
        ovl_dentry_set_redirect(d, redirect);
    } else {
        kfree(redirect);
        ovl_warn_ratelimited("failed to set redirect (%i)", err);
        // User space falls back to copying.
        err = -EXDEV;
    }
    return err;
}

int ovl_rename(mnt_idmap*, inode* olddir, dentry* old, inode* newdir, dentry* newdentry, unsigned int flags)
{
    ovl_fs* ofs = OVL_FS(old->d_sb);
    bool is_dir = d_is_dir(old);
    bool new_is_dir = d_is_dir(newdentry);
    bool samedir = olddir == newdir;
    bool overwrite;
    bool old_opaque, new_opaque;
    bool cleanup_whiteout = false;
    dentry* opaquedir = nullptr;
    dentry* old_upperdir;
    dentry* new_upperdir;
    dentry* olddentry;
    dentry* newupper;
    dentry* trap;
    const cred* old_cred = nullptr;
    bool nlink_held = false;
    list_head list;
    INIT_LIST_HEAD(&list);
    int err = -EINVAL;
    if (flags & ~(RENAME_EXCHANGE | RENAME_NOREPLACE))
        goto out;
    // The VFS has already made sure that the overlay target does not exist. The upper may still
    // hold a whiteout there, over which the real rename would refuse to go with this flag set.
    flags &= ~RENAME_NOREPLACE;
    // Records what the caller asked for. RENAME_EXCHANGE may be added to flags below for the upper
    // layer alone, so later steps test overwrite and not flags.
    overwrite = !(flags & RENAME_EXCHANGE);
    // Without redirects a merged directory cannot move: user space copies.
    err = -EXDEV;
    if (!ovl_can_move(old))
        goto out;
    if (!overwrite && !ovl_can_move(newdentry))
        goto out;
    if (overwrite && new_is_dir && !ovl_dentry_is_pure_upper(newdentry)) {
        err = ovl_check_empty_dir(newdentry, &list);
        if (err)
            goto out;
    }
    if (overwrite) {
        // If a lower layer has the old name, something must hide it after the move: either the
        // upper rename leaves a new whiteout, or the one at the target changes places with the
        // object.
        if (ovl_lower_positive(old)) {
            if (!ovl_dentry_is_whiteout(newdentry)) {
                flags |= RENAME_WHITEOUT;
            } else {
                // The whiteout moves to the old name.
                flags |= RENAME_EXCHANGE;
            }
        } else if (is_dir && ovl_dentry_is_whiteout(newdentry)) {
            // A directory cannot be renamed over a device node, so the two are exchanged. Nothing
            // lower needs hiding at the old name, so the whiteout that ends up there is removed
            // after the rename.
            flags |= RENAME_EXCHANGE;
            cleanup_whiteout = true;
        }
    }
    err = ovl_want_write(old);
    if (err)
        goto out;
    err = ovl_copy_up(old);
    if (err)
        goto out_drop_write;
    err = ovl_copy_up(newdentry->d_parent);
    if (err)
        goto out_drop_write;
    // In an exchange both objects move, so both need an upper. A target that is overwritten is not
    // copied up, as only its name is going to be hidden or replaced.
    if (!overwrite) {
        err = ovl_copy_up(newdentry);
        if (err)
            goto out_drop_write;
    } else if (d_inode(newdentry)) {
        // The replaced object loses a link.
        err = ovl_nlink_start(newdentry);
        if (err)
            goto out_drop_write;
        nlink_held = true;
    }
    old_cred = ovl_override_creds(old->d_sb);
    if (!list_empty(&list)) {
        opaquedir = ovl_clear_empty(newdentry, &list);
        err = PTR_ERR_OR_ZERO(opaquedir);
        if (err) {
            // The common exit passes opaquedir to dput, which takes null but not an error pointer.
            opaquedir = nullptr;
            goto out_revert_creds;
        }
    }
    old_upperdir = ovl_dentry_upper(old->d_parent);
    new_upperdir = ovl_dentry_upper(newdentry->d_parent);
    // An object with an origin makes the directory it arrives in impure. Within one directory no
    // parent changes, so no mark is needed.
    if (!samedir) {
        if (ovl_type_origin(old)) {
            err = ovl_set_impure(newdentry->d_parent, new_upperdir);
            if (err)
                goto out_revert_creds;
        }
        if (!overwrite && ovl_type_origin(newdentry)) {
            err = ovl_set_impure(old->d_parent, old_upperdir);
            if (err)
                goto out_revert_creds;
        }
    }
    // With two different parents this also returns the entry of one that leads down to the other,
    // if there is one; moving or replacing that entry would make a loop.
    trap = lock_rename(new_upperdir, old_upperdir);
    olddentry = lookup_one(ovl_upper_idmap(ofs), reinterpret_cast<const char*>(old->d_name.name), old_upperdir,
                           int(old->d_name.len));
    err = PTR_ERR_OR_ZERO(olddentry);
    if (err)
        goto out_unlock;
    err = -ESTALE;
    // All checks up to here ran without the upper locks, so both names are looked up and compared
    // again now.
    if (!ovl_matches_upper(old, olddentry))
        goto out_dput_old;
    newupper = lookup_one(ovl_upper_idmap(ofs), reinterpret_cast<const char*>(newdentry->d_name.name),
                          new_upperdir, int(newdentry->d_name.len));
    err = PTR_ERR_OR_ZERO(newupper);
    if (err)
        goto out_dput_old;
    old_opaque = ovl_dentry_is_opaque(old);
    new_opaque = ovl_dentry_is_opaque(newdentry);
    err = -ESTALE;
    // If the target was cleared, the new opaque directory must be at the name; otherwise the
    // target's own upper must be.
    if (d_inode(newdentry) && ovl_dentry_upper(newdentry)) {
        if (opaquedir) {
            if (newupper != opaquedir)
                goto out_dput;
        } else if (!ovl_matches_upper(newdentry, newupper)) {
            goto out_dput;
        }
    } else if (!d_is_negative(newupper)) {
        // Only the whiteout the overlay knows of may be in the way.
        if (!new_opaque || !ovl_is_whiteout(newupper))
            goto out_dput;
    } else if (flags & RENAME_EXCHANGE) {
        goto out_dput;
    }
    // A loop of the two directories, or two names the overlay holds apart
    // that are one object in the upper layer.
    if (olddentry == trap || newupper == trap || d_inode(olddentry) == d_inode(newupper))
        goto out_dput;
    err = 0;
    // An object that continues lower objects records where they are; a
    // pure upper directory moved into a merged one must hide what the
    // lower layers have under its new name.
    if (ovl_type_merge_or_lower(old))
        err = ovl_set_redirect(old, samedir);
    else if (is_dir && !old_opaque && ovl_type_merge(newdentry->d_parent))
        err = ovl_set_opaque_xerr(old, olddentry, -EXDEV);
    if (err)
        goto out_dput;
    // In an exchange the target moves as well and needs the same treatment, judged by the
    // directory it moves into.
    if (!overwrite && ovl_type_merge_or_lower(newdentry))
        err = ovl_set_redirect(newdentry, samedir);
    else if (!overwrite && new_is_dir && !new_opaque && ovl_type_merge(old->d_parent))
        err = ovl_set_opaque_xerr(newdentry, newupper, -EXDEV);
    if (err)
        goto out_dput;
    // Redirects and opaque marks are stored by now. Written after the rename, a failure in between
    // would leave the object at its new name without its lower data, or with foreign lower entries
    // showing through.
    err = ovl_do_rename(ofs, old_upperdir->d_inode, olddentry, new_upperdir->d_inode, newupper, flags);
    if (err)
        goto out_dput;
    if (cleanup_whiteout)
        ovl_cleanup(ofs, old_upperdir->d_inode, newupper);
    // Only an overwritten target loses its name; in an exchange both objects keep their link
    // counts.
    if (overwrite && d_inode(newdentry)) {
        if (new_is_dir)
            clear_nlink(d_inode(newdentry));
        else
            ovl_drop_nlink(newdentry);
    }
    // Both parents are updated while their upper directories are still locked. The old parent
    // counts as impure through the object that left it, or through the one that came in by an
    // exchange.
    ovl_dir_modified(old->d_parent, ovl_type_origin(old) || (!overwrite && ovl_type_origin(newdentry)));
    ovl_dir_modified(newdentry->d_parent, ovl_type_origin(old) || (d_inode(newdentry) && ovl_type_origin(newdentry)));
    ovl_copyattr(d_inode(old));
    if (d_inode(newdentry) && ovl_dentry_upper(newdentry))
        ovl_copyattr(d_inode(newdentry));
out_dput:
    dput(newupper);
out_dput_old:
    dput(olddentry);
out_unlock:
    unlock_rename(new_upperdir, old_upperdir);
out_revert_creds:
    revert_creds(old_cred);
out_drop_write:
    // The flag is set only after ovl_nlink_start succeeded, so earlier failures come through here
    // without an unmatched end.
    if (nlink_held)
        ovl_nlink_end(newdentry);
    ovl_drop_write(old);
out:
    dput(opaquedir);
    ovl_cache_free_entries(&list);
    return err;
}

}  // namespace

const inode_operations ovl_dir_inode_operations = {
    .lookup = ovl_lookup,
    .permission = ovl_permission,
    .get_inode_acl = ovl_get_inode_acl,
    .create = ovl_create,
    .link = ovl_link,
    .unlink = ovl_unlink,
    .symlink = ovl_symlink,
    .mkdir = ovl_mkdir,
    .rmdir = ovl_rmdir,
    .mknod = ovl_mknod,
    .rename = ovl_rename,
    .setattr = ovl_setattr,
    .getattr = ovl_getattr,
    .listxattr = ovl_listxattr,
    .update_time = ovl_update_time,
    .get_acl = ovl_get_acl,
    .set_acl = ovl_set_acl,
    .fileattr_set = ovl_fileattr_set,
    .fileattr_get = ovl_fileattr_get,
};

}  // namespace orvek
