// The generic file-handle layer: encoding an inode into a handle (with the
// default inode-number format for file systems without an encoder), and
// decoding a handle back into a dentry that passes the caller's acceptance
// test, reconnecting directory chains to the root by asking the file system
// for parents and names.
//
// Decoding may race with renames and unlinks of the objects it reconnects:
// a rename after the name scan shows up as the lookup returning another
// dentry and counts as a reconnection (the rename connected ours). The
// parent's inode lock is held only around get_parent and around the final
// name lookup of a non-directory.
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/dirent.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/exportfs.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/path.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr int EXPORTFS_NAME_MAX = 255;

const export_ops* export_ops_of(const superblock* sb)
{
    return static_cast<const export_ops*>(sb->s_export_op);
}

bool dentry_disconnected(const dentry* d) { return d->d_flags & DCACHE_DISCONNECTED; }

// The inode's first acceptable alias (referenced), or null; result keeps
// its reference when nothing is found and loses it otherwise.
dentry* find_acceptable_alias(dentry* result, int (*acceptable)(void* context, dentry* de), void* context)
{
    if (acceptable(context, result))
        return result;
    inode* ino = result->d_inode;
    dentry* toput = nullptr;
    spin_lock(&ino->i_lock);
    for (hlist_node* p = ino->i_dentry.first; p; p = p->next) {
        dentry* alias = hlist_entry(p, dentry, d_alias);
        if (alias == result)
            continue;
        // The reference keeps the alias on the list while the lock is off.
        dget(alias);
        spin_unlock(&ino->i_lock);
        dput(toput);
        if (acceptable(context, alias)) {
            dput(result);
            return alias;
        }
        spin_lock(&ino->i_lock);
        toput = alias;
    }
    spin_unlock(&ino->i_lock);
    dput(toput);
    return nullptr;
}

// Whether the parent chain of d reaches the root of its file system.
bool dentry_connected(dentry* d)
{
    dget(d);
    while (dentry_disconnected(d)) {
        dentry* parent = dget_parent(d);
        dput(d);
        if (d == parent) {
            dput(parent);
            return false;
        }
        d = parent;
    }
    dput(d);
    return true;
}

void clear_disconnected(dentry* d)
{
    dget(d);
    while (dentry_disconnected(d)) {
        dentry* parent = dget_parent(d);
        WARN_ON_ONCE(IS_ROOT(d));
        {
            spin_guard g(&d->d_lockref.lock);
            d->d_flags &= ~DCACHE_DISCONNECTED;
        }
        dput(d);
        d = parent;
    }
    dput(d);
}

struct getdents_callback {
    dir_context ctx;
    char* name;    // the name found, NUL-terminated
    u64 ino;       // the inode number searched for
    bool found;
    int sequence;  // entries seen, to notice a pass that made no progress
};

bool filldir_one(dir_context* ctx, const char* name, int len, loff_t, u64 ino, unsigned)
{
    auto* buf = reinterpret_cast<getdents_callback*>(ctx);
    buf->sequence++;
    if (buf->ino == ino && len <= EXPORTFS_NAME_MAX) {
        memcpy(buf->name, name, size_t(len));
        buf->name[len] = '\0';
        buf->found = true;
        return false;
    }
    return true;
}

// The name of child in the directory dir by a scan of its entries.
int get_name(const path* p, char* name, dentry* child)
{
    inode* dir = p->dentry->d_inode;
    if (!dir || !S_ISDIR(dir->i_mode))
        return -ENOTDIR;
    if (!dir->i_fop)
        return -EINVAL;
    kstat stat;
    path child_path = {p->mnt, child};
    int error = vfs_getattr_nosec(&child_path, &stat, STATX_INO, 0);
    if (error)
        return error;
    getdents_callback buffer = {};
    buffer.ctx.actor = filldir_one;
    buffer.name = name;
    buffer.ino = stat.ino;
    file* f = dentry_open(p, O_RDONLY, current_cred());
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    error = -EINVAL;
    if (f->f_op->iterate_shared) {
        for (;;) {
            int old_seq = buffer.sequence;
            error = iterate_dir(f, &buffer.ctx);
            if (buffer.found) {
                error = 0;
                break;
            }
            if (error < 0)
                break;
            error = -ENOENT;
            if (old_seq == buffer.sequence)
                break;
        }
    }
    fput(f);
    return error;
}

int exportfs_get_name(vfsmount* mnt, dentry* dir, char* name, dentry* child)
{
    const export_ops* nop = export_ops_of(dir->d_sb);
    if (nop->get_name)
        return nop->get_name(dir, name, child);
    path p = {mnt, dir};
    return get_name(&p, name, child);
}

// Connects the top of a disconnected chain one level up: the parent
// (referenced), null when someone else connected it meanwhile, or an error.
dentry* reconnect_one(vfsmount* mnt, dentry* d, char* nbuf)
{
    const export_ops* nop = export_ops_of(mnt->mnt_sb);
    if (!nop->get_parent)
        return static_cast<dentry*>(ERR_PTR(-EACCES));
    inode_lock(d->d_inode);
    dentry* parent = nop->get_parent(d);
    inode_unlock(d->d_inode);
    if (IS_ERR(parent))
        return parent;

    int err = exportfs_get_name(mnt, parent, nbuf, d);
    if (err == -ENOENT)
        goto out_reconnected;
    if (err)
        goto out_err;
    {
        dentry* tmp = lookup_one_unlocked(mnt_idmap_of(mnt), nbuf, parent, int(strlen(nbuf)));
        if (IS_ERR(tmp)) {
            err = int(PTR_ERR(tmp));
            goto out_err;
        }
        // Another dentry: ours was moved by a rename after the scan, which
        // connected it.
        if (tmp != d) {
            dput(tmp);
            goto out_reconnected;
        }
        dput(tmp);
    }
    if (IS_ROOT(d)) {
        err = -ESTALE;
        goto out_err;
    }
    return parent;

out_err:
    dput(parent);
    return static_cast<dentry*>(ERR_PTR(err));
out_reconnected:
    dput(parent);
    if (!dentry_connected(d))
        return static_cast<dentry*>(ERR_PTR(-ESTALE));
    return nullptr;
}

// Makes the chain of the directory target_dir reach the root; 0 or an error.
int reconnect_path(vfsmount* mnt, dentry* target_dir, char* nbuf)
{
    dentry* d = dget(target_dir);
    while (dentry_disconnected(d)) {
        // The root of a file system is never disconnected.
        WARN_ON(d == mnt->mnt_sb->s_root);
        dentry* parent = IS_ROOT(d) ? reconnect_one(mnt, d, nbuf) : dget_parent(d);
        dput(d);
        if (!parent) {
            d = nullptr;  // connected meanwhile by someone else
            break;
        }
        if (IS_ERR(parent))
            return int(PTR_ERR(parent));
        d = parent;
    }
    dput(d);
    clear_disconnected(target_dir);
    return 0;
}

// The default handle: inode number and generation, with the parent's too
// when a parent is given.
int export_encode_fh(inode* ino, fid* fid, int* max_len, inode* parent)
{
    int len = *max_len;
    if (parent && len < 4) {
        *max_len = 4;
        return FILEID_INVALID;
    }
    if (len < 2) {
        *max_len = 2;
        return FILEID_INVALID;
    }
    fid->raw[0] = u32(ino->i_ino);
    fid->raw[1] = ino->i_generation;
    if (!parent) {
        *max_len = 2;
        return FILEID_INO32_GEN;
    }
    fid->raw[2] = u32(parent->i_ino);
    fid->raw[3] = parent->i_generation;
    *max_len = 4;
    return FILEID_INO32_GEN_PARENT;
}

}  // namespace

bool exportfs_can_decode_fh(const export_ops* nop) { return nop && nop->fh_to_dentry; }

int exportfs_encode_inode_fh(inode* ino, fid* fid, int* max_len, inode* parent, int flags)
{
    const export_ops* nop = export_ops_of(ino->i_sb);
    if (nop && !(flags & EXPORT_FH_FID) && !exportfs_can_decode_fh(nop))
        return -EOPNOTSUPP;
    if (nop && nop->encode_fh)
        return nop->encode_fh(ino, fid->raw, max_len, parent);
    return export_encode_fh(ino, fid, max_len, parent);
}

int exportfs_encode_fh(dentry* d, fid* fid, int* max_len, int flags)
{
    inode* ino = d->d_inode;
    dentry* p = nullptr;
    inode* parent = nullptr;
    if ((flags & EXPORT_FH_CONNECTABLE) && !S_ISDIR(ino->i_mode)) {
        p = dget_parent(d);
        // The parent stays referenced for the call only.
        parent = p->d_inode;
    }
    int error = exportfs_encode_inode_fh(ino, fid, max_len, parent, flags);
    dput(p);
    return error;
}

dentry* exportfs_decode_fh_raw(vfsmount* mnt, fid* fid, int fh_len, int fileid_type,
                               int (*acceptable)(void* context, dentry* de), void* context)
{
    const export_ops* nop = export_ops_of(mnt->mnt_sb);
    char nbuf[EXPORTFS_NAME_MAX + 1];
    int err;
    if (!exportfs_can_decode_fh(nop))
        return static_cast<dentry*>(ERR_PTR(-ESTALE));
    dentry* result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
    if (IS_ERR_OR_NULL(result))
        return result;
    // Without a test any dentry will do, even a disconnected one.
    if (!acceptable)
        return result;

    if (d_is_dir(result)) {
        // A directory has one alias: it must be connected to be tested.
        if (dentry_disconnected(result)) {
            err = reconnect_path(mnt, result, nbuf);
            if (err)
                goto err_result;
        }
        if (!acceptable(context, result)) {
            err = -EACCES;
            goto err_result;
        }
        return result;
    }

    {
        dentry* alias = find_acceptable_alias(result, acceptable, context);
        if (alias)
            return alias;
    }
    // Find the name through the parent and look it up there.
    {
        if (!nop->fh_to_parent) {
            err = -ESTALE;
            goto err_result;
        }
        dentry* target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
        if (!target_dir) {
            err = -ESTALE;
            goto err_result;
        }
        if (IS_ERR(target_dir)) {
            err = int(PTR_ERR(target_dir));
            goto err_result;
        }
        err = reconnect_path(mnt, target_dir, nbuf);
        if (!err)
            err = exportfs_get_name(mnt, target_dir, nbuf, result);
        if (err) {
            dput(target_dir);
            goto err_result;
        }
        inode_lock(target_dir->d_inode);
        dentry* nresult = lookup_one(mnt_idmap_of(mnt), nbuf, target_dir, int(strlen(nbuf)));
        if (!IS_ERR(nresult) && nresult->d_inode != result->d_inode) {
            dput(nresult);
            nresult = static_cast<dentry*>(ERR_PTR(-ESTALE));
        }
        inode_unlock(target_dir->d_inode);
        dput(target_dir);
        if (IS_ERR(nresult)) {
            err = int(PTR_ERR(nresult));
            goto err_result;
        }
        dput(result);
        result = nresult;
    }
    {
        dentry* alias = find_acceptable_alias(result, acceptable, context);
        if (!alias) {
            err = -EACCES;
            goto err_result;
        }
        return alias;
    }

err_result:
    dput(result);
    return static_cast<dentry*>(ERR_PTR(err));
}

dentry* exportfs_decode_fh(vfsmount* mnt, fid* fid, int fh_len, int fileid_type,
                           int (*acceptable)(void* context, dentry* de), void* context)
{
    dentry* ret = exportfs_decode_fh_raw(mnt, fid, fh_len, fileid_type, acceptable, context);
    if (IS_ERR_OR_NULL(ret) && PTR_ERR(ret) != -ENOMEM)
        return static_cast<dentry*>(ERR_PTR(-ESTALE));
    return ret;
}

EXPORT_SYMBOL_GPL(exportfs_encode_inode_fh);
EXPORT_SYMBOL_GPL(exportfs_encode_fh);
EXPORT_SYMBOL_GPL(exportfs_decode_fh_raw);
EXPORT_SYMBOL_GPL(exportfs_decode_fh);

}  // namespace orvek
