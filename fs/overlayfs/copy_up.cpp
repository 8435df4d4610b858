// Copy-up: before a lower object changes, a copy of it (data, extended
// attributes, mode, owner and times) is made in the work directory under a
// temporary name and renamed into the upper layer, so that it appears
// complete or not at all. Parents are copied up before their children.
#include <orvek/bitops.h>
#include <orvek/cred.h>
#include <orvek/delayed_call.h>
#include <orvek/pagemap.h>
#include <orvek/uidgid.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/sched/signal.h>
#include <orvek/splice.h>
#include <orvek/fileattr.h>
#include <orvek/posix_acl.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/xattr.h>

#include "overlayfs.h"

namespace orvek {

namespace {

constexpr size_t OVL_COPY_CHUNK = 1 << 20;

struct ovl_cu_job {
    dentry* parent;
    dentry* d;
    path lowerpath;
    kstat stat;
    kstat pstat;
    const char* link;
    dentry* destdir;
    qstr destname;
    dentry* workdir;
    bool origin;
    bool metacopy;
    bool metacopy_digest; // the metacopy record carries a digest
    bool indexed;  // the object gets an index entry
    bool to_index; // a non-directory copied straight into the index
};

// Copies the data of the lower object into the new file: a clone of the
// whole length where the layers allow it, else splices of at most 1 MiB
// that step over the holes the lower file reports.
int ovl_copy_up_file(ovl_fs* ofs, dentry* d, file* new_file, loff_t len)
{
    path datapath;
    ovl_path_lowerdata(d, &datapath);
    if (!datapath.dentry) {
        ovl_warn("copy up of (%pd2) without lower data", d);
        return -EIO;
    }
    file* old_file = ovl_path_open(&datapath, O_LARGEFILE | O_RDONLY);
    if (IS_ERR(old_file))
        return int(PTR_ERR(old_file));
    int error = 0;
    // A clone of everything needs neither copy nor sync.
    loff_t cloned = vfs_clone_file_range(old_file, 0, new_file, 0, len, 0);
    if (cloned == len) {
        fput(old_file);
        return 0;
    }
    loff_t old_pos = 0;
    loff_t new_pos = 0;
    loff_t data_pos = -1;
    bool skip_hole = (old_file->f_mode & FMODE_LSEEK) != 0;
    while (len > 0) {
        if (fatal_signal_pending(current)) {
            error = -EINTR;
            break;
        }
        if (skip_hole && data_pos < old_pos) {
            data_pos = vfs_llseek(old_file, old_pos, SEEK_DATA);
            if (data_pos > old_pos) {
                loff_t hole = data_pos - old_pos;
                len -= hole;
                old_pos = new_pos = data_pos;
                continue;
            } else if (data_pos == -ENXIO) {
                break;
            } else if (data_pos < 0) {
                skip_hole = false;
            }
        }
        size_t this_len = size_t(min<loff_t>(len, loff_t(OVL_COPY_CHUNK)));
        ssize_t bytes = do_splice_direct(old_file, &old_pos, new_file, &new_pos, this_len, SPLICE_F_MOVE);
        if (bytes <= 0) {
            error = int(bytes);
            break;
        }
        WARN_ON(old_pos != new_pos);
        len -= bytes;
    }
    if (!error && !ofs->config.ovl_volatile)
        error = vfs_fsync(new_file, 0);
    fput(old_file);
    return error;
}

int ovl_set_size(ovl_fs* ofs, dentry* upperdentry, const kstat* stat)
{
    iattr attr = {};
    attr.ia_valid = ATTR_SIZE;
    attr.ia_size = stat->size;
    return notify_change(mnt_idmap_of(ovl_upper_mnt(ofs)), upperdentry, &attr, nullptr);
}

void ovl_set_attr_times(ovl_fs* ofs, dentry* upperdentry, const kstat* stat)
{
    iattr attr = {};
    attr.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_CTIME;
    attr.ia_atime = stat->atime;
    attr.ia_mtime = stat->mtime;
    notify_change(mnt_idmap_of(ovl_upper_mnt(ofs)), upperdentry, &attr, nullptr);
}

}  // namespace

int ovl_set_attr(ovl_fs* ofs, dentry* upperdentry, const kstat* stat)
{
    mnt_idmap* idmap = mnt_idmap_of(ovl_upper_mnt(ofs));
    int err = 0;
    if (!S_ISLNK(stat->mode)) {
        iattr attr = {};
        attr.ia_valid = ATTR_MODE;
        attr.ia_mode = stat->mode;
        err = notify_change(idmap, upperdentry, &attr, nullptr);
    }
    if (!err) {
        iattr attr = {};
        attr.ia_valid = ATTR_UID | ATTR_GID;
        attr.ia_vfsuid = vfsuid_t{kuid_t(stat->uid)};
        attr.ia_vfsgid = vfsgid_t{kgid_t(stat->gid)};
        err = notify_change(idmap, upperdentry, &attr, nullptr);
    }
    // Times are best effort.
    if (!err)
        ovl_set_attr_times(ofs, upperdentry, stat);
    return err;
}

namespace {

// An ACL of the lower object, copied as an ACL: the upper keeps it in its
// own form.
int ovl_copy_acl(ovl_fs* ofs, const path* oldpath, dentry* newdentry, const char* acl_name)
{
    posix_acl* real_acl = ovl_get_acl_path(oldpath, acl_name, false);
    if (!real_acl || real_acl == static_cast<posix_acl*>(ERR_PTR(-ENODATA)) ||
        real_acl == static_cast<posix_acl*>(ERR_PTR(-EOPNOTSUPP)))
        return 0;
    if (IS_ERR(real_acl))
        return int(PTR_ERR(real_acl));
    posix_acl* clone = posix_acl_clone(real_acl, GFP_KERNEL);
    posix_acl_release(real_acl);
    if (!clone)
        return -ENOMEM;
    int err = vfs_set_acl(mnt_idmap_of(ovl_upper_mnt(ofs)), newdentry, acl_name, clone);
    posix_acl_release(clone);
    return err;
}

}  // namespace

int ovl_copy_xattr(superblock* sb, const path* oldpath, dentry* newdentry)
{
    dentry* old = oldpath->dentry;
    ovl_fs* ofs = OVL_FS(sb);
    if (!(d_inode(old)->i_opflags & IOP_XATTR) || !(d_inode(newdentry)->i_opflags & IOP_XATTR))
        return 0;
    ssize_t list_size = vfs_listxattr(old, nullptr, 0);
    if (list_size <= 0)
        return list_size == -EOPNOTSUPP ? 0 : int(list_size);
    char* buf = static_cast<char*>(kzalloc(size_t(list_size), GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    list_size = vfs_listxattr(old, buf, size_t(list_size));
    int error = list_size <= 0 ? int(list_size) : 0;
    size_t value_size = 0;
    void* value = nullptr;
    mnt_idmap* old_idmap = mnt_idmap_of(oldpath->mnt);
    mnt_idmap* new_idmap = mnt_idmap_of(ovl_upper_mnt(ofs));
    for (char* name = buf; !error && list_size > 0; name += strlen(name) + 1) {
        size_t slen = strnlen(name, size_t(list_size)) + 1;
        if (WARN_ON(slen > size_t(list_size))) {
            error = -EIO;
            break;
        }
        list_size -= ssize_t(slen);
        // The overlay's own attributes of this layer stay behind.
        if (ovl_is_private_xattr(sb, name))
            continue;
        // ACLs must reach the upper: their failure fails the copy-up.
        if (!strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) || !strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT)) {
            error = ovl_copy_acl(ofs, oldpath, newdentry, name);
            continue;
        }
        ssize_t size;
    retry:
        size = vfs_getxattr(old_idmap, old, name, value, value_size);
        if (size == -ERANGE)
            size = vfs_getxattr(old_idmap, old, name, nullptr, 0);
        if (size < 0) {
            error = int(size);
            break;
        }
        if (size_t(size) > value_size) {
            void* nv = krealloc(value, size_t(size), GFP_KERNEL);
            if (!nv) {
                error = -ENOMEM;
                break;
            }
            value = nv;
            value_size = size_t(size);
            goto retry;
        }
        error = vfs_setxattr(new_idmap, newdentry, name, value, size_t(size), 0);
        // An upper without the name space drops the attribute, but a
        // security label must be kept.
        if (error == -EOPNOTSUPP && strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) != 0)
            error = 0;
    }
    kfree(value);
    kfree(buf);
    return error;
}

int ovl_set_origin(ovl_fs* ofs, dentry* lower, dentry* upper)
{
    // A lower that cannot decode handles gets an empty origin: the
    // attribute still marks the object as copied up.
    ovl_fh* fh = nullptr;
    if (ovl_can_decode_fh(lower->d_sb)) {
        fh = ovl_encode_real_fh(ofs, d_inode(lower), false);
        if (IS_ERR(fh))
            return int(PTR_ERR(fh));
    }
    int err = ovl_check_setxattr(ofs, upper, OVL_XATTR_ORIGIN, fh ? static_cast<const void*>(&fh->fb) : nullptr,
                                 fh ? fh->fb.len : 0, 0);
    kfree(fh);
    // A "user." attribute on a symbolic link or special file.
    return err == -EPERM ? 0 : err;
}

namespace {

// The file flags of the lower object: append-only and immutable go into
// the overlay's protection attribute, sync and no-atime onto the upper.
int ovl_copy_fileattr(inode* ino, const path* old, const path* newp)
{
    fileattr oldfa = {};
    fileattr newfa = {};
    int err = ovl_real_fileattr_get(old, &oldfa);
    if (err) {
        if (err == -ENOTTY || err == -EINVAL)
            return 0;
        ovl_warn("failed to retrieve lower fileattr (%pd2, err=%i)", old->dentry, err);
        return err;
    }
    if (oldfa.flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) {
        fileattr prot = oldfa;
        err = ovl_set_protattr(ino, newp->dentry, &prot);
        if (err == -EPERM)
            pr_warn_once("overlayfs: copying fileattr: no xattr on upper\n");
        else if (err)
            return err;
    }
    if (!(oldfa.flags & (FS_SYNC_FL | FS_NOATIME_FL)))
        return 0;
    err = ovl_real_fileattr_get(newp, &newfa);
    if (err) {
        if (err == -ENOTTY || err == -EINVAL) {
            pr_warn_once("overlayfs: copying fileattr: no support on upper\n");
            return 0;
        }
        ovl_warn("failed to retrieve upper fileattr (%pd2, err=%i)", newp->dentry, err);
        return err;
    }
    constexpr u32 flags = FS_SYNC_FL | FS_NOATIME_FL;
    constexpr u32 xflags = FS_XFLAG_SYNC | FS_XFLAG_NOATIME;
    newfa.flags = (newfa.flags & ~flags) | (oldfa.flags & flags);
    newfa.fsx_xflags = (newfa.fsx_xflags & ~xflags) | (oldfa.fsx_xflags & xflags);
    // The protection flags stay in the overlay's attribute.
    newfa.flags &= ~(FS_APPEND_FL | FS_IMMUTABLE_FL);
    newfa.fsx_xflags &= ~(FS_XFLAG_APPEND | FS_XFLAG_IMMUTABLE);
    return ovl_real_fileattr_set(newp, &newfa);
}

int ovl_copy_up_metadata(ovl_cu_job* c, dentry* temp)
{
    ovl_fs* ofs = OVL_FS(c->d->d_sb);
    inode* ino = d_inode(c->d);
    int err = ovl_copy_xattr(c->d->d_sb, &c->lowerpath, temp);
    if (err)
        return err;
    if ((ino->i_flags & (S_SYNC | S_NOATIME | S_APPEND | S_IMMUTABLE)) &&
        (S_ISREG(c->stat.mode) || S_ISDIR(c->stat.mode))) {
        const path upperpath = {ovl_upper_mnt(ofs), temp};
        err = ovl_copy_fileattr(ino, &c->lowerpath, &upperpath);
        if (err)
            return err;
    }
    if (c->origin) {
        err = ovl_set_origin(ofs, c->lowerpath.dentry, temp);
        if (err)
            return err;
    }
    if (c->metacopy) {
        // The data stays below until a write needs it here.
        path datapath;
        ovl_path_lowerdata(c->d, &datapath);
        if (!datapath.dentry) {
            pr_warn_once("overlayfs: metacopy copy up of (%pd2) without lower data\n", c->d);
            return -EIO;
        }
        ovl_metacopy metacopy = OVL_METACOPY_INIT;
        err = ovl_get_verity_digest(ofs, &datapath, &metacopy);
        if (err)
            return err;
        c->metacopy_digest = metacopy.digest_algo != 0;
        err = ovl_set_metacopy_xattr(ofs, temp, &metacopy);
        if (err)
            return err;
    }
    inode_lock(temp->d_inode);
    if (S_ISREG(c->stat.mode))
        err = ovl_set_size(ofs, temp, &c->stat);
    if (!err)
        err = ovl_set_attr(ofs, temp, &c->stat);
    inode_unlock(temp->d_inode);
    return err;
}

// Records on the overlay inode whether its metacopy record has a digest.
void ovl_set_digest_flags(inode* ino, bool has_digest)
{
    if (has_digest)
        set_bit(OVL_I_HAS_DIGEST, &OVL_I(ino)->flags);
    else
        clear_bit(OVL_I_HAS_DIGEST, &OVL_I(ino)->flags);
    clear_bit(OVL_I_VERIFIED_DIGEST, &OVL_I(ino)->flags);
}

// The index entry of a copied-up directory: a directory named by the
// origin's handle, recording the upper directory's handle. The caller holds
// the index directory's lock.
int ovl_create_index(dentry* d, dentry* origin, dentry* upper)
{
    ovl_fs* ofs = OVL_FS(d->d_sb);
    dentry* indexdir = ovl_indexdir(d->d_sb);
    inode* dir = d_inode(indexdir);
    if (WARN_ON(!d_is_dir(d)) || WARN_ON(test_bit(OVL_I_INDEX, &OVL_I(d_inode(d))->flags)))
        return -EIO;
    char* name = nullptr;
    size_t len = 0;
    int err = ovl_get_index_name(ofs, origin, &name, &len);
    if (err)
        return err;
    const ovl_create_attr attr = {.mode = S_IFDIR | 0, .rdev = 0, .link = nullptr, .hardlink = nullptr};
    dentry* temp = ovl_create_temp(ofs, indexdir, &attr);
    err = PTR_ERR_OR_ZERO(temp);
    if (err)
        goto free_name;
    err = ovl_verify_set_fh(ofs, temp, OVL_XATTR_UPPER, upper, true, true);
    if (!err) {
        dentry* index = lookup_one(mnt_idmap_of(ovl_upper_mnt(ofs)), name, indexdir, int(len));
        err = PTR_ERR_OR_ZERO(index);
        if (!err) {
            err = ovl_do_rename(ofs, dir, temp, dir, index, 0);
            dput(index);
        }
    }
    if (err)
        ovl_cleanup(ofs, dir, temp);
    dput(temp);
free_name:
    kfree(name);
    return err;
}

// The object is made under a temporary name in the work directory and
// renamed into place.
int ovl_copy_up_workdir(ovl_cu_job* c)
{
    ovl_fs* ofs = OVL_FS(c->d->d_sb);
    inode* wdir = c->workdir->d_inode;
    inode* udir = c->destdir->d_inode;
    const ovl_create_attr cattr = {
        .mode = umode_t(c->stat.mode & S_IFMT),
        .rdev = c->stat.rdev,
        .link = c->link,
    };
    int err;
    dentry* temp;
    dentry* upper;
    if (int lock_err = ovl_lock_rename_workdir(c->workdir, c->destdir))
        return lock_err;
    temp = ovl_create_temp(ofs, c->workdir, &cattr);
    err = PTR_ERR_OR_ZERO(temp);
    if (err)
        goto unlock;
    if (S_ISREG(c->stat.mode) && c->stat.size && !c->metacopy) {
        path temppath = {ovl_upper_mnt(ofs), temp};
        file* new_file = ovl_path_open(&temppath, O_LARGEFILE | O_WRONLY);
        err = PTR_ERR_OR_ZERO(new_file);
        if (!err) {
            err = ovl_copy_up_file(ofs, c->d, new_file, c->stat.size);
            fput(new_file);
        }
        if (err)
            goto cleanup;
    }
    err = ovl_copy_up_metadata(c, temp);
    if (err)
        goto cleanup;
    if (S_ISDIR(c->stat.mode) && c->indexed) {
        err = ovl_create_index(c->d, c->lowerpath.dentry, temp);
        if (err)
            goto cleanup;
    }
    upper = lookup_one(mnt_idmap_of(ovl_upper_mnt(ofs)), reinterpret_cast<const char*>(c->destname.name),
                       c->destdir, int(c->destname.len));
    err = PTR_ERR_OR_ZERO(upper);
    if (err)
        goto cleanup;
    err = ovl_do_rename(ofs, wdir, temp, udir, upper, 0);
    dput(upper);
    if (err)
        goto cleanup;
    {
        inode* ino = d_inode(c->d);
        ovl_set_digest_flags(ino, c->metacopy_digest);
        if (!c->metacopy)
            ovl_set_upperdata(ino);
        ovl_inode_update(ino, temp);
        if (S_ISDIR(c->stat.mode))
            set_bit(OVL_I_WHITEOUTS, &OVL_I(ino)->flags);
    }
unlock:
    unlock_rename(c->workdir, c->destdir);
    return err;

cleanup:
    ovl_cleanup(ofs, wdir, temp);
    dput(temp);
    goto unlock;
}

// A regular file is made as an unnamed temporary file and linked into
// place once complete; no directory lock is held while the data moves.
int ovl_copy_up_tmpfile(ovl_cu_job* c)
{
    ovl_fs* ofs = OVL_FS(c->d->d_sb);
    inode* udir = c->destdir->d_inode;
    mnt_idmap* idmap = mnt_idmap_of(ovl_upper_mnt(ofs));
    path wpath = {ovl_upper_mnt(ofs), c->workdir};
    file* tmpfile = kernel_tmpfile_open(idmap, &wpath, umode_t(c->stat.mode), O_LARGEFILE | O_WRONLY, current_cred());
    int err = PTR_ERR_OR_ZERO(tmpfile);
    if (err)
        return err;
    dentry* temp = tmpfile->f_path.dentry;
    if (!c->metacopy && c->stat.size)
        err = ovl_copy_up_file(ofs, c->d, tmpfile, c->stat.size);
    if (!err)
        err = ovl_copy_up_metadata(c, temp);
    if (!err) {
        inode_lock(udir);
        dentry* upper = lookup_one(idmap, reinterpret_cast<const char*>(c->destname.name), c->destdir,
                                   int(c->destname.len));
        const ovl_create_attr attr = {.mode = 0, .rdev = 0, .link = nullptr, .hardlink = temp};
        upper = ovl_create_real(ofs, udir, upper, &attr);
        inode_unlock(udir);
        err = PTR_ERR_OR_ZERO(upper);
        if (!err) {
            inode* ino = d_inode(c->d);
            ovl_set_digest_flags(ino, c->metacopy_digest);
            if (!c->metacopy)
                ovl_set_upperdata(ino);
            ovl_inode_update(ino, upper);
        }
    }
    // Unlinked until now: closing it frees it on failure.
    fput(tmpfile);
    return err;
}

// The data of a metacopy upper, copied when a write needs it. Writing
// data clears a file capability, so it is saved and put back.
int ovl_copy_up_meta_inode_data(ovl_cu_job* c)
{
    ovl_fs* ofs = OVL_FS(c->d->d_sb);
    path upperpath;
    ovl_path_upper(c->d, &upperpath);
    if (WARN_ON(!upperpath.dentry))
        return -EIO;
    mnt_idmap* idmap = mnt_idmap_of(upperpath.mnt);
    char* capability = nullptr;
    ssize_t cap_size = 0;
    int err = 0;
    if (c->stat.size) {
        cap_size = vfs_getxattr_alloc(idmap, upperpath.dentry, XATTR_NAME_CAPS, &capability, 0, GFP_KERNEL);
        if (cap_size == -ENODATA || cap_size == -EOPNOTSUPP)
            cap_size = 0;
        else if (cap_size < 0)
            return int(cap_size);
        file* new_file = ovl_path_open(&upperpath, O_WRONLY | O_LARGEFILE);
        err = PTR_ERR_OR_ZERO(new_file);
        if (!err) {
            err = ovl_copy_up_file(ofs, c->d, new_file, c->stat.size);
            fput(new_file);
        }
        if (err)
            goto out;
    }
    if (capability)
        err = vfs_setxattr(idmap, upperpath.dentry, XATTR_NAME_CAPS, capability, size_t(cap_size), 0);
    if (!err)
        err = vfs_removexattr(idmap, upperpath.dentry, ovl_xattr_name(ofs, OVL_XATTR_METACOPY));
    if (!err) {
        clear_bit(OVL_I_HAS_DIGEST, &OVL_I(d_inode(c->d))->flags);
        clear_bit(OVL_I_VERIFIED_DIGEST, &OVL_I(d_inode(c->d))->flags);
        ovl_set_upperdata(d_inode(c->d));
    }
out:
    kfree(capability);
    return err;
}

int ovl_do_copy_up(ovl_cu_job* c)
{
    ovl_fs* ofs = OVL_FS(c->d->d_sb);
    char* index_name = nullptr;
    size_t index_len = 0;
    int err;
    // Indexed non-directories are copied into the index and linked up from
    // there, so that every hard link finds the one copy.
    if (ovl_need_index(c->d)) {
        c->indexed = true;
        // A directory is made in the index directory (whose lock it then
        // takes) and its index entry is the link made there.
        if (S_ISDIR(c->stat.mode))
            c->workdir = ovl_indexdir(c->d->d_sb);
        else
            c->to_index = true;
    }
    // Origins let a copy keep its identity over copy-up.
    c->origin = S_ISDIR(c->stat.mode) || c->stat.nlink == 1 || c->to_index;
    dentry* destdir = c->destdir;
    qstr destname = c->destname;
    if (c->to_index) {
        err = ovl_get_index_name(ofs, c->lowerpath.dentry, &index_name, &index_len);
        if (err)
            return err;
        c->destdir = ovl_indexdir(c->d->d_sb);
        c->destname = QSTR_INIT(index_name, index_len);
    } else {
        if (!c->parent) {
            ovl_warn("copy up of disconnected (%pd2)", c->d);
            return -EIO;
        }
        // The parent may now hold an entry that is not pure upper.
        err = ovl_set_impure(c->parent, c->destdir);
        if (err)
            return err;
    }
    err = S_ISREG(c->stat.mode) && ofs->tmpfile ? ovl_copy_up_tmpfile(c) : ovl_copy_up_workdir(c);
    if (!err && c->indexed)
        set_bit(OVL_I_INDEX, &OVL_I(d_inode(c->d))->flags);
    if (!err && c->to_index) {
        err = ovl_set_nlink_upper(c->d);
    } else if (!err) {
        // The destination keeps its own times.
        inode_lock(c->destdir->d_inode);
        ovl_set_attr_times(ofs, c->destdir, &c->pstat);
        inode_unlock(c->destdir->d_inode);
        ovl_dentry_set_upper_alias(c->d);
        ovl_dentry_update_reval(c->d, ovl_dentry_upper(c->d));
    }
    // The name in the parent, for the link-up.
    c->destdir = destdir;
    c->destname = destname;
    kfree(index_name);
    return err;
}

// Another name of an inode whose upper object exists already: a hard link
// to it in the parent's upper directory.
int ovl_link_up(ovl_cu_job* c)
{
    ovl_fs* ofs = OVL_FS(c->d->d_sb);
    dentry* upperdir = ovl_dentry_upper(c->parent);
    inode* udir = d_inode(upperdir);
    int err = ovl_set_impure(c->parent, upperdir);
    if (err)
        return err;
    err = ovl_set_nlink_lower(c->d);
    if (err)
        return err;
    inode_lock(udir);
    dentry* upper = lookup_one(mnt_idmap_of(ovl_upper_mnt(ofs)), reinterpret_cast<const char*>(c->destname.name),
                               upperdir, int(c->destname.len));
    err = PTR_ERR_OR_ZERO(upper);
    if (!err) {
        err = vfs_link(ovl_dentry_upper(c->d), mnt_idmap_of(ovl_upper_mnt(ofs)), udir, upper, nullptr);
        if (!err) {
            ovl_set_attr_times(ofs, upperdir, &c->pstat);
            ovl_dentry_set_upper_alias(c->d);
            ovl_dentry_update_reval(c->d, upper);
        }
        dput(upper);
    }
    inode_unlock(udir);
    if (!err)
        err = ovl_set_nlink_upper(c->d);
    return err;
}

int ovl_copy_up_one(dentry* parent, dentry* d, int flags)
{
    ovl_fs* ofs = OVL_FS(d->d_sb);
    ovl_cu_job c = {};
    c.parent = parent;
    c.d = d;
    if (!ofs->workdir) {
        ovl_warn("copy up of (%pd2) on a read-only overlay", d);
        return -EROFS;
    }
    c.workdir = ofs->workdir;
    ovl_path_lower(d, &c.lowerpath);
    int err = vfs_getattr(&c.lowerpath, &c.stat, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT);
    if (err)
        return err;
    // The copy is owned as the lower object is: that owner must exist for
    // the credentials the copy is made with.
    if (!kuid_has_mapping(current_user_ns(), kuid_t(c.stat.uid)) ||
        !kgid_has_mapping(current_user_ns(), kgid_t(c.stat.gid)))
        return -EOVERFLOW;
    if (parent) {
        path parentpath;
        ovl_path_upper(parent, &parentpath);
        c.destdir = parentpath.dentry;
        c.destname = d->d_name;
        err = vfs_getattr(&parentpath, &c.pstat, STATX_ATIME | STATX_MTIME, AT_STATX_SYNC_AS_STAT);
        if (err)
            return err;
    }
    // Metadata only, when the mount allows it and the open needs no data.
    c.metacopy = ofs->config.metacopy && S_ISREG(c.stat.mode) &&
                 (!flags || (!(((flags + 1) & O_ACCMODE) & 2) && !(flags & O_TRUNC)));
    if (c.metacopy && ofs->config.verity_mode == OVL_VERITY_REQUIRE) {
        // Without data digests here, "require" always copies the data.
        path datapath;
        ovl_path_lowerdata(d, &datapath);
        if (datapath.dentry) {
            err = ovl_ensure_verity_loaded(&datapath);
            if (err)
                return err;
        }
        c.metacopy = false;
    }
    if (flags & O_TRUNC)
        c.stat.size = 0;
    delayed_call done = {};
    if (S_ISLNK(c.stat.mode)) {
        c.link = vfs_get_link(c.lowerpath.dentry, &done);
        if (IS_ERR(c.link))
            return int(PTR_ERR(c.link));
    }
    err = ovl_copy_up_start(d, flags);
    if (err > 0) {
        // Another task finished it.
        err = 0;
    } else if (!err) {
        if (!ovl_dentry_upper(d))
            err = ovl_do_copy_up(&c);
        if (!err && parent && !ovl_dentry_has_upper_alias(d))
            err = ovl_link_up(&c);
        if (!err && ovl_dentry_needs_data_copy_up_locked(d, flags))
            err = ovl_copy_up_meta_inode_data(&c);
        ovl_copy_up_end(d);
    }
    do_delayed_call(&done);
    return err;
}

int ovl_copy_up_flags(dentry* d, int flags)
{
    if ((d->d_flags & DCACHE_DISCONNECTED) && d_is_dir(d)) {
        ovl_warn("copy up of disconnected directory (%pd2)", d);
        return -EIO;
    }
    int err = ovl_verify_lowerdata(d);
    if (err)
        return err;
    const cred* old_cred = ovl_override_creds(d->d_sb);
    while (!err) {
        if (ovl_already_copied_up(d, flags))
            break;
        dentry* next = dget(d);
        dentry* parent = nullptr;
        // The topmost ancestor without an upper object goes first; an
        // object reached by handle without its path has no parent to copy.
        while (!(d->d_flags & DCACHE_DISCONNECTED)) {
            parent = dget_parent(next);
            if (ovl_dentry_upper(parent))
                break;
            dput(next);
            next = parent;
        }
        err = ovl_copy_up_one(parent, next, flags);
        dput(parent);
        dput(next);
    }
    revert_creds(old_cred);
    return err;
}

bool ovl_open_need_copy_up(dentry* d, int flags)
{
    // Devices, FIFOs and sockets are opened where they are.
    if (special_file(d_inode(d)->i_mode))
        return false;
    if (!flags)
        return false;
    if (((flags + 1) & O_ACCMODE) & 2 || (flags & O_TRUNC))
        return !ovl_already_copied_up(d, flags);
    return false;
}

}  // namespace

int ovl_maybe_copy_up(dentry* d, int flags)
{
    if (!ovl_open_need_copy_up(d, flags))
        return 0;
    int err = ovl_want_write(d);
    if (!err) {
        err = ovl_copy_up_flags(d, flags);
        ovl_drop_write(d);
    }
    return err;
}

int ovl_copy_up_with_data(dentry* d) { return ovl_copy_up_flags(d, O_WRONLY); }

int ovl_copy_up(dentry* d) { return ovl_copy_up_flags(d, 0); }

}  // namespace orvek
