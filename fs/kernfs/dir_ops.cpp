// The VFS face of kernfs directories: lookup, dentry revalidation, reading
// a directory in hash order, and the mkdir, rmdir and rename hooks.
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/libfs.h>
#include <orvek/namei.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "kernfs-internal.h"

namespace orvek {

namespace {

// The tag a lookup in parent uses on sb: the mount's for a tagged directory.
const void* kernfs_lookup_ns(const kernfs_node* parent, superblock* sb)
{
    return kernfs_ns_enabled(parent) ? kernfs_super_ns(sb) : nullptr;
}

dentry* kernfs_iop_lookup(inode* dir, dentry* d, unsigned int)
{
    kernfs_node* parent = kernfs_inode_node(dir);
    kernfs_root* root = kernfs_root_of(parent);
    inode* ino = nullptr;
    {
        rwsem_read_guard lock(&root->kernfs_rwsem);
        kernfs_node* kn =
            kernfs_find_ns(parent, reinterpret_cast<const char*>(d->d_name.name), kernfs_lookup_ns(parent, dir->i_sb));
        if (kn) {
            // A node on its way out is not shown, and no negative entry is
            // left behind for it either.
            if (!kernfs_active(kn))
                return nullptr;
            ino = kernfs_get_inode(dir->i_sb, kn);
            if (!ino)
                ino = ERR_PTR<inode>(-ENOMEM);
        }
        // What the directory looked like, for the checks of a negative dentry.
        if (!IS_ERR(ino))
            d->d_time = parent->dir.revision;
    }
    return d_splice_alias(ino, d);
}

int kernfs_dop_revalidate(dentry* d, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;

    if (d_really_is_negative(d)) {
        kernfs_root* root = kernfs_root_from_sb(d->d_sb);
        int valid = 1;
        rwsem_read_guard guard(&root->kernfs_rwsem);
        if (kernfs_node* parent = kernfs_dentry_node(d->d_parent); parent && parent->dir.revision != d->d_time)
            valid = 0;
        return valid;
    }

    kernfs_node* kn = kernfs_dentry_node(d);
    kernfs_root* root = kernfs_root_of(kn);
    int valid = 0;
    down_read(&root->kernfs_rwsem);
    if (!kernfs_active(kn))
        goto out;
    if (kernfs_dentry_node(d->d_parent) != kn->parent)
        goto out;
    if (strcmp(reinterpret_cast<const char*>(d->d_name.name), kn->name))
        goto out;
    if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_super_ns(d->d_sb) != kn->ns)
        goto out;
    valid = 1;
out:
    up_read(&root->kernfs_rwsem);
    return valid;
}

// Compares a child with the sibling key (hash, ns, name).
int kernfs_key_compare(const kernfs_node* kn, unsigned int hash, const void* ns, const char* name)
{
    if (kn->hash != hash)
        return kn->hash < hash ? -1 : 1;
    if (kn->ns != ns)
        return uintptr_t(kn->ns) < uintptr_t(ns) ? -1 : 1;
    return strcmp(kn->name, name);
}

// The first child of parent after the key of pos (or at it, unless after).
kernfs_node* kernfs_child_from_key(kernfs_node* parent, const kernfs_node* pos, bool after)
{
    kernfs_node* best = nullptr;
    for (rb_node* at = parent->dir.children.rb_node; at;) {
        kernfs_node* kn = kernfs_sibling_of(at);
        int cmp = kernfs_key_compare(kn, pos->hash, pos->ns, pos->name);
        if (cmp > 0 || (cmp == 0 && !after)) {
            best = kn;
            at = at->left;
        } else {
            at = at->right;
        }
    }
    return best;
}

// The first child whose hash is not below hash.
kernfs_node* kernfs_child_from_hash(kernfs_node* parent, loff_t hash)
{
    kernfs_node* best = nullptr;
    for (rb_node* at = parent->dir.children.rb_node; at;) {
        kernfs_node* kn = kernfs_sibling_of(at);
        if (loff_t(kn->hash) >= hash) {
            best = kn;
            at = at->left;
        } else {
            at = at->right;
        }
    }
    return best;
}

// Where a listing of parent at position hash goes on: at the remembered node
// pos when it is still there (or right after it, with after), else at the
// first child past the place it had; without a usable remembered node, at
// the first child whose hash is not below the position. Skips nodes that
// are inactive or carry another tag. Consumes the reference on pos.
//
// The place of a node that left is found by its full sibling key, so a
// listing resumed after a removal neither repeats nor skips a survivor.
kernfs_node* kernfs_dir_pos(const void* ns, kernfs_node* parent, loff_t hash, kernfs_node* pos, bool after)
{
    kernfs_node* next = nullptr;
    if (pos && pos->parent == parent && loff_t(pos->hash) == hash) {
        if (!after && kernfs_active(pos))
            next = pos;
        else
            next = kernfs_child_from_key(parent, pos, true);
    } else if (hash > 1 && hash < KERNFS_POS_END) {
        next = kernfs_child_from_hash(parent, hash);
    }
    kernfs_put(pos);
    while (next && (!kernfs_active(next) || next->ns != ns)) {
        rb_node* n = rb_next(&next->sibling_link);
        next = n ? kernfs_sibling_of(n) : nullptr;
    }
    return next;
}

bool kernfs_emit(dir_context* ctx, const char* name, size_t len, u64 ino, unsigned type)
{
    return ctx->actor(ctx, name, int(len), ctx->pos, ino, type);
}

int kernfs_fop_readdir(file* filp, dir_context* ctx)
{
    dentry* d = filp->f_path.dentry;
    kernfs_node* parent = kernfs_dentry_node(d);
    kernfs_root* root = kernfs_root_of(parent);

    if (ctx->pos == 0) {
        if (!kernfs_emit(ctx, ".", 1, d_inode(d)->i_ino, fs_umode_to_dtype(S_IFDIR)))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!kernfs_emit(ctx, "..", 2, d_inode(d->d_parent)->i_ino, fs_umode_to_dtype(S_IFDIR)))
            return 0;
        ctx->pos = 2;
    }

    down_read(&root->kernfs_rwsem);
    const void* ns = kernfs_lookup_ns(parent, d->d_sb);
    auto* pos = static_cast<kernfs_node*>(filp->private_data);
    for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos, false); pos;
         pos = kernfs_dir_pos(ns, parent, ctx->pos, pos, true)) {
        // A copy of the name: a rename may free the node's own while the
        // entry is being copied out without the lock.
        size_t len = strlen(pos->name);
        char* name = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
        if (!name) {
            filp->private_data = nullptr;
            up_read(&root->kernfs_rwsem);
            return -ENOMEM;
        }
        memcpy(name, pos->name, len + 1);
        u64 ino = kernfs_ino(pos);
        unsigned type = fs_umode_to_dtype(pos->mode);

        ctx->pos = pos->hash;
        kernfs_get(pos);
        filp->private_data = pos;
        up_read(&root->kernfs_rwsem);
        bool emitted = kernfs_emit(ctx, name, len, ino, type);
        kfree(name);
        if (!emitted)
            return 0;
        down_read(&root->kernfs_rwsem);
    }
    up_read(&root->kernfs_rwsem);
    filp->private_data = nullptr;
    ctx->pos = KERNFS_POS_END;
    return 0;
}

int kernfs_dir_fop_release(inode*, file* filp)
{
    kernfs_put(static_cast<kernfs_node*>(filp->private_data));
    return 0;
}

int kernfs_iop_mkdir(mnt_idmap*, inode* dir, dentry* d, umode_t mode)
{
    kernfs_node* parent = kernfs_inode_node(dir);
    const kernfs_dir_hooks* hooks = kernfs_root_of(parent)->dir_hooks;
    if (!hooks || !hooks->mkdir)
        return -EPERM;
    if (!kernfs_get_active(parent))
        return -ENODEV;
    int ret = hooks->mkdir(parent, reinterpret_cast<const char*>(d->d_name.name), mode);
    kernfs_put_active(parent);
    return ret;
}

int kernfs_iop_rmdir(inode*, dentry* d)
{
    kernfs_node* kn = kernfs_dentry_node(d);
    const kernfs_dir_hooks* hooks = kernfs_root_of(kn)->dir_hooks;
    if (!hooks || !hooks->rmdir)
        return -EPERM;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    int ret = hooks->rmdir(kn);
    kernfs_put_active(kn);
    return ret;
}

int kernfs_iop_rename(mnt_idmap*, inode*, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned int flags)
{
    kernfs_node* kn = kernfs_dentry_node(old_dentry);
    kernfs_node* new_parent = kernfs_inode_node(new_dir);
    const kernfs_dir_hooks* hooks = kernfs_root_of(kn)->dir_hooks;
    if (flags)
        return -EINVAL;
    if (!hooks || !hooks->rename)
        return -EPERM;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    if (!kernfs_get_active(new_parent)) {
        kernfs_put_active(kn);
        return -ENODEV;
    }
    int ret = hooks->rename(kn, new_parent, reinterpret_cast<const char*>(new_dentry->d_name.name));
    kernfs_put_active(new_parent);
    kernfs_put_active(kn);
    return ret;
}

}  // namespace

const inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

const file_operations kernfs_dir_fops = {
    .release = kernfs_dir_fop_release,
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = kernfs_fop_readdir,
};

const dentry_operations kernfs_dops = {
    .d_revalidate = kernfs_dop_revalidate,
};

}  // namespace orvek
