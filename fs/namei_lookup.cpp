// Lookups of one name below a directory the caller already holds, with the
// name checks and the search permission a walk would have made, and the
// steps that move a path up to its mountpoint, down onto what is mounted
// on it, or to the "pts" entry beside it.
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/rwsem.h>

#include "internal.h"
#include "mount.h"
#include "namei.h"

namespace orvek {

namespace {

int lookup_one_common(mnt_idmap* idmap, const char* name, dentry* base, int len, qstr* this_)
{
    this_->name = reinterpret_cast<const unsigned char*>(name);
    this_->len = u32(len);
    this_->hash = full_name_hash(base, name, unsigned(len));
    if (!len)
        return -EACCES;
    if (name[0] == '.') {
        if (len < 2 || (len == 2 && name[1] == '.'))
            return -EACCES;
    }
    for (int i = 0; i < len; i++) {
        char c = name[i];
        if (c == '/' || c == '\0')
            return -EACCES;
    }
    // A file system with its own name hash (case folding, ...) gets its say.
    if (base->d_flags & DCACHE_OP_HASH) {
        int err = base->d_op->d_hash(base, this_);
        if (err < 0)
            return err;
    }
    return inode_permission(idmap, base->d_inode, MAY_EXEC);
}

void warn_unless_locked(dentry* base) { WARN_ON_ONCE(!rwsem_is_locked(&base->d_inode->i_rwsem)); }

}  // namespace

dentry* lookup_dcache(const qstr* name, dentry* dir, unsigned flags)
{
    dentry* d = d_lookup(dir, name);
    if (d) {
        int error = d_revalidate(d, flags);
        if (unlikely(error <= 0)) {
            if (!error)
                d_invalidate(d);
            dput(d);
            return ERR_PTR<dentry>(error);
        }
    }
    return d;
}

dentry* lookup_one_qstr_excl(const qstr* name, dentry* base, unsigned flags)
{
    dentry* d = lookup_dcache(name, base, flags);
    if (d)
        return d;
    inode* dir = base->d_inode;
    if (unlikely(IS_DEADDIR(dir)))
        return ERR_PTR<dentry>(-ENOENT);
    d = d_alloc(base, name);
    if (unlikely(!d))
        return ERR_PTR<dentry>(-ENOMEM);
    dentry* old = dir->i_op->lookup(dir, d, flags);
    if (unlikely(old)) {
        dput(d);
        d = old;
    }
    return d;
}

dentry* try_lookup_one_len(const char* name, dentry* base, int len)
{
    warn_unless_locked(base);
    qstr this_;
    int err = lookup_one_common(&nop_mnt_idmap, name, base, len, &this_);
    if (err)
        return ERR_PTR<dentry>(err);
    return lookup_dcache(&this_, base, 0);
}

dentry* lookup_one(mnt_idmap* idmap, const char* name, dentry* base, int len)
{
    warn_unless_locked(base);
    qstr this_;
    int err = lookup_one_common(idmap, name, base, len, &this_);
    if (err)
        return ERR_PTR<dentry>(err);
    dentry* d = lookup_dcache(&this_, base, 0);
    return d ? d : __lookup_slow(&this_, base, 0);
}

dentry* lookup_one_len(const char* name, dentry* base, int len) { return lookup_one(&nop_mnt_idmap, name, base, len); }

dentry* lookup_one_unlocked(mnt_idmap* idmap, const char* name, dentry* base, int len)
{
    qstr this_;
    int err = lookup_one_common(idmap, name, base, len, &this_);
    if (err)
        return ERR_PTR<dentry>(err);
    dentry* d = lookup_dcache(&this_, base, 0);
    if (!d) {
        inode* dir = base->d_inode;
        inode_lock_shared(dir);
        d = __lookup_slow(&this_, base, 0);
        inode_unlock_shared(dir);
    }
    return d;
}

dentry* lookup_one_len_unlocked(const char* name, dentry* base, int len)
{
    return lookup_one_unlocked(&nop_mnt_idmap, name, base, len);
}

dentry* lookup_one_positive_unlocked(mnt_idmap* idmap, const char* name, dentry* base, int len)
{
    dentry* ret = lookup_one_unlocked(idmap, name, base, len);
    if (!IS_ERR(ret) && d_flags_negative(READ_ONCE(ret->d_flags))) {
        dput(ret);
        ret = ERR_PTR<dentry>(-ENOENT);
    }
    return ret;
}

dentry* lookup_positive_unlocked(const char* name, dentry* base, int len)
{
    return lookup_one_positive_unlocked(&nop_mnt_idmap, name, base, len);
}

// ---- Mount-point steps ---------------------------------------------------------------

int follow_up(path* p)
{
    mount* mnt = real_mount(p->mnt);
    read_seqlock_excl(&mount_lock);
    mount* parent = mnt->mnt_parent;
    if (parent == mnt) {
        read_sequnlock_excl(&mount_lock);
        return 0;
    }
    mntget(&parent->mnt);
    dentry* mountpoint = dget(mnt->mnt_mountpoint);
    read_sequnlock_excl(&mount_lock);
    dput(p->dentry);
    p->dentry = mountpoint;
    mntput(p->mnt);
    p->mnt = &parent->mnt;
    return 1;
}

int follow_down_one(path* p)
{
    vfsmount* mounted = lookup_mnt(p);
    if (!mounted)
        return 0;
    path_put(p);
    p->mnt = mounted;
    p->dentry = dget(mounted->mnt_root);
    return 1;
}

int follow_down(path* p, unsigned flags)
{
    vfsmount* mnt = p->mnt;
    unsigned dflags = READ_ONCE(p->dentry->d_flags);
    if (likely(!(dflags & DCACHE_MANAGED_DENTRY)))
        return d_flags_negative(dflags) ? -ENOENT : 0;
    bool jumped;
    int ret = __traverse_mounts(p, dflags, &jumped, nullptr, flags);
    // The caller's reference moved along with the path.
    if (p->mnt != mnt)
        mntput(mnt);
    return ret;
}

int path_pts(path* p)
{
    dentry* parent = dget_parent(p->dentry);
    // The parent must still be inside the mount.
    if (p->mnt->mnt_root != p->mnt->mnt_sb->s_root && !is_subdir(parent, p->mnt->mnt_root)) {
        dput(parent);
        return -ENOENT;
    }
    dput(p->dentry);
    p->dentry = parent;
    qstr this_ = QSTR_INIT("pts", 3);
    dentry* child = d_hash_and_lookup(parent, &this_);
    if (IS_ERR_OR_NULL(child))
        return -ENOENT;
    p->dentry = child;
    dput(parent);
    follow_down(p, 0);
    return 0;
}

EXPORT_SYMBOL(follow_down);
EXPORT_SYMBOL(follow_down_one);
EXPORT_SYMBOL(follow_up);
EXPORT_SYMBOL(lookup_one);
EXPORT_SYMBOL(lookup_one_len);
EXPORT_SYMBOL(lookup_one_len_unlocked);
EXPORT_SYMBOL(lookup_one_positive_unlocked);
EXPORT_SYMBOL(lookup_one_qstr_excl);
EXPORT_SYMBOL(lookup_one_unlocked);
EXPORT_SYMBOL(lookup_positive_unlocked);
EXPORT_SYMBOL(try_lookup_one_len);

}  // namespace orvek
