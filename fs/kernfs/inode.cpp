// kernfs inodes: the attribute record of a node (owner, times, extended
// attributes), the attribute and permission calls, and the inodes that stand
// for nodes on each super block.
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/libfs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/pagemap.h>
#include <orvek/slab.h>
#include <orvek/stat.h>
#include <orvek/timekeeping.h>
#include <orvek/writeback.h>
#include <orvek/xattr.h>

#include "kernfs-internal.h"

namespace orvek {

namespace {

// Serialises the creation of attribute records.
constinit DEFINE_MUTEX(kernfs_iattr_create_mutex);

// Page cache handling without writeback: reads and writes use the simple libfs helpers, and
// noop_dirty_folio tags nothing for writing back.
constexpr address_space_operations kernfs_aops = {
    .read_folio = simple_read_folio,
    .dirty_folio = noop_dirty_folio,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// Copies the node's mode and attribute record into the inode;
// kernfs_iattr_rwsem held.
void kernfs_refresh_inode(kernfs_node* kn, inode* ino)
{
    rwsem_assert_held(&kernfs_root_of(kn)->kernfs_iattr_rwsem);
    ino->i_mode = kn->mode;
    // A node without a record leaves the inode's owner and times as they were, so those set by
    // kernfs_init_inode stay in place.
    if (kernfs_iattrs* attrs = kn->attr_record) {
        ino->i_uid = attrs->ia_uid;
        ino->i_gid = attrs->ia_gid;
        ino->i_atime = attrs->ia_atime;
        ino->i_mtime = attrs->ia_mtime;
        ino->i_ctime = attrs->ia_ctime;
    }
    // A directory is linked from its parent, from its own "." and from the ".." of each
    // subdirectory, so three subdirectories give a link count of 5.
    if (kernfs_type(kn) == KERNFS_DIR)
        set_nlink(ino, unsigned(kn->dir.subdir_count + 2));
}

void kernfs_refresh(kernfs_node* kn, inode* ino)
{
    kernfs_root* root = kernfs_root_of(kn);
    rwsem_read_guard guard(&root->kernfs_iattr_rwsem);
    kernfs_refresh_inode(kn, ino);
}

// Fills an inode that iget_locked has just made and still holds locked, then unlocks it for other
// finders.
void kernfs_init_inode(kernfs_node* kn, inode* ino)
{
    // The inode owns a reference on its node for as long as i_private points there;
    // kernfs_evict_inode drops it.
    kernfs_get(kn);
    ino->i_private = kn;
    ino->i_mapping->ops = &kernfs_aops;
    ino->i_op = &kernfs_file_iops;
    ino->i_generation = kernfs_gen(kn);
    ino->i_mode = kn->mode;
    // Default times, set before the refresh because the refresh replaces them only when the node
    // has an attribute record.
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
    kernfs_refresh(kn, ino);

    switch (kernfs_type(kn)) {
    case KERNFS_DIR:
        ino->i_op = &kernfs_dir_iops;
        ino->i_fop = &kernfs_dir_fops;
        // Comes after the directory tables are set, since make_empty_dir_inode puts its own
        // operations in their place.
        if (kn->flags & KERNFS_EMPTY_DIR)
            make_empty_dir_inode(ino);
        break;
    case KERNFS_FILE:
        ino->i_size = kn->attr.size;
        ino->i_fop = &kernfs_file_fops;
        break;
    case KERNFS_LINK:
        ino->i_op = &kernfs_symlink_iops;
        break;
    default:
        BUG();
    }
    // Must stay last: it clears I_NEW and wakes those waiting in iget_locked, who would otherwise
    // see a half-filled inode.
    unlock_new_inode(ino);
}

kernfs_node* kernfs_xattr_node(inode* ino) { return kernfs_inode_node(ino); }

// Looks the record up without creating one, so reading attributes costs a node no memory; no
// record simply means no such attribute.
int kernfs_vfs_xattr_get(const xattr_handler* handler, dentry*, inode* ino, const char* suffix, void* value,
                         size_t size)
{
    kernfs_iattrs* attrs = kernfs_iattrs_of(kernfs_xattr_node(ino), false);
    if (!attrs)
        return -ENODATA;
    return simple_xattr_get(&attrs->xattrs, xattr_full_name(handler, suffix), value, size);
}

// Serves the prefixes that have no per-node limits. A null value removes the attribute, as
// simple_xattr_set defines it, and xattr_full_name turns a suffix such as "foo" back into the
// prefixed name under which it is stored.
int kernfs_vfs_xattr_set(const xattr_handler* handler, mnt_idmap*, dentry*, inode* ino, const char* suffix,
                         const void* value, size_t size, int flags)
{
    kernfs_iattrs* attrs = kernfs_iattrs_of(kernfs_xattr_node(ino), true);
    if (!attrs)
        return -ENOMEM;
    simple_xattr* old = simple_xattr_set(&attrs->xattrs, xattr_full_name(handler, suffix), value, size, flags);
    if (IS_ERR(old))
        return int(PTR_ERR(old));
    // The replaced or removed attribute is handed back to the caller to free; it is null when the
    // name was new.
    simple_xattr_free(old);
    return 0;
}

// Adds or replaces a "user." attribute within the per-node limits. The
// limits apply to what the node holds afterwards: a replacement frees its
// old value's count and size, so replacing a value by one of the same size
// succeeds even at the limits.
int kernfs_user_xattr_add(kernfs_iattrs* attrs, const char* name, const void* value, size_t size, int flags)
{
    // With a null buffer this returns just the stored size, or a negative error when the name is
    // absent. An empty value gives 0 and so still counts as existing.
    int existing = simple_xattr_get(&attrs->xattrs, name, nullptr, 0);
    bool adds_one = existing < 0;
    int old_size = adds_one ? 0 : existing;

    if (adds_one && atomic_inc_return(&attrs->nr_user_xattrs) > KERNFS_MAX_USER_XATTRS) {
        atomic_dec(&attrs->nr_user_xattrs);
        return -ENOSPC;
    }
    // The plain size test comes first so that the cast to int cannot overflow. The new size is
    // then charged before the store and the old one discounted: with 50 bytes in use, replacing 10
    // bytes by 30 raises the total to 80 and tests 80 - 10 = 70 against the limit.
    if (size > size_t(KERNFS_USER_XATTR_SIZE_LIMIT) ||
        atomic_add_return(int(size), &attrs->user_xattr_size) - old_size > KERNFS_USER_XATTR_SIZE_LIMIT) {
        // An oversized value ended the test above before anything was added, so there is nothing
        // to take back in that case.
        if (size <= size_t(KERNFS_USER_XATTR_SIZE_LIMIT))
            atomic_sub(int(size), &attrs->user_xattr_size);
        if (adds_one)
            atomic_dec(&attrs->nr_user_xattrs);
        return -ENOSPC;
    }

    simple_xattr* old = simple_xattr_set(&attrs->xattrs, name, value, size, flags);
    if (IS_ERR(old)) {
        atomic_sub(int(size), &attrs->user_xattr_size);
        if (adds_one)
            atomic_dec(&attrs->nr_user_xattrs);
        return int(PTR_ERR(old));
    }
    // Settle the counts by what the store actually did.
    if (old) {
        // The replaced value's size was only discounted in the limit test; here it really leaves
        // the total. If the name was absent at the lookup but present at the store, the count
        // taken for it is returned too.
        atomic_sub(int(old->size), &attrs->user_xattr_size);
        if (adds_one)
            atomic_dec(&attrs->nr_user_xattrs);
        simple_xattr_free(old);
    } else if (!adds_one) {
        // The name was there at the lookup but gone at the store, so this call added an attribute
        // after all and must count it.
        atomic_inc(&attrs->nr_user_xattrs);
    }
    return 0;
}

// Removes a "user." attribute and returns its share of the count and size. When nothing was stored
// under the name, simple_xattr_set gives null or an error, depending on flags, and the totals stay
// untouched.
int kernfs_user_xattr_rm(kernfs_iattrs* attrs, const char* name, int flags)
{
    simple_xattr* old = simple_xattr_set(&attrs->xattrs, name, nullptr, 0, flags);
    if (!old)
        return 0;
    if (IS_ERR(old))
        return int(PTR_ERR(old));
    // Uses the size kept in the removed attribute, so it must run before the free.
    atomic_sub(int(old->size), &attrs->user_xattr_size);
    atomic_dec(&attrs->nr_user_xattrs);
    simple_xattr_free(old);
    return 0;
}

// Splits setting from removing, because only the "user." totals need separate bookkeeping for
// each. Roots without KERNFS_ROOT_SUPPORT_USER_XATTR refuse both before a record is made.
int kernfs_vfs_user_xattr_set(const xattr_handler* handler, mnt_idmap*, dentry*, inode* ino, const char* suffix,
                              const void* value, size_t size, int flags)
{
    kernfs_node* kn = kernfs_xattr_node(ino);
    if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_SUPPORT_USER_XATTR))
        return -EOPNOTSUPP;
    kernfs_iattrs* attrs = kernfs_iattrs_of(kn, true);
    if (!attrs)
        return -ENOMEM;
    const char* name = xattr_full_name(handler, suffix);
    // Null means remove; an empty value arrives as a non-null pointer with size 0 and is stored.
    if (value)
        return kernfs_user_xattr_add(attrs, name, value, size, flags);
    return kernfs_user_xattr_rm(attrs, name, flags);
}

constexpr xattr_handler kernfs_trusted_xattr_handler = {
    .prefix = "trusted.",
    .get = kernfs_vfs_xattr_get,
    .set = kernfs_vfs_xattr_set,
};

constexpr xattr_handler kernfs_security_xattr_handler = {
    .prefix = "security.",
    .get = kernfs_vfs_xattr_get,
    .set = kernfs_vfs_xattr_set,
};

constexpr xattr_handler kernfs_user_xattr_handler = {
    .prefix = "user.",
    .get = kernfs_vfs_xattr_get,
    .set = kernfs_vfs_user_xattr_set,
};

}  // namespace

// The VFS walks this table by prefix until it meets the null entry, so that entry must stay last.
const xattr_handler* const kernfs_xattr_handlers[] = {
    &kernfs_trusted_xattr_handler,
    &kernfs_security_xattr_handler,
    &kernfs_user_xattr_handler,
    nullptr,
};

// The mutex covers both the test and the store of attr_record, so two callers who need a record at
// once end up sharing one instead of one overwriting the other's.
kernfs_iattrs* kernfs_iattrs_of(kernfs_node* kn, bool alloc)
{
    mutex_guard guard(&kernfs_iattr_create_mutex);
    if (kn->attr_record || !alloc)
        return kn->attr_record;
    auto* attrs = static_cast<kernfs_iattrs*>(kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL));
    if (!attrs)
        return nullptr;
    simple_xattrs_init(&attrs->xattrs);
    atomic_set(&attrs->nr_user_xattrs, 0);
    atomic_set(&attrs->user_xattr_size, 0);
    // A new record starts out owned by root with three equal times, so a caller that then changes
    // one field leaves sensible values in the rest.
    attrs->ia_uid = GLOBAL_ROOT_UID;
    attrs->ia_gid = GLOBAL_ROOT_GID;
    ktime_get_real_ts64(&attrs->ia_atime);
    attrs->ia_mtime = attrs->ia_atime;
    attrs->ia_ctime = attrs->ia_atime;
    kn->attr_record = attrs;
    return attrs;
}

// Applies the fields marked in ia_valid to the node alone; both callers hold kernfs_iattr_rwsem
// for writing. The record is obtained first, so a shortage of memory changes nothing.
int __kernfs_setattr(kernfs_node* kn, const iattr* ia)
{
    kernfs_iattrs* attrs = kernfs_iattrs_of(kn, true);
    if (!attrs)
        return -ENOMEM;
    unsigned int valid = ia->ia_valid;
    if (valid & ATTR_UID)
        attrs->ia_uid = ia->ia_vfsuid.val;
    if (valid & ATTR_GID)
        attrs->ia_gid = ia->ia_vfsgid.val;
    if (valid & ATTR_ATIME)
        attrs->ia_atime = ia->ia_atime;
    if (valid & ATTR_MTIME)
        attrs->ia_mtime = ia->ia_mtime;
    if (valid & ATTR_CTIME)
        attrs->ia_ctime = ia->ia_ctime;
    // The mode lives in the node itself rather than in the record, which is why
    // kernfs_refresh_inode copies it even when there is no record.
    if (valid & ATTR_MODE)
        kn->mode = ia->ia_mode;
    return 0;
}

// Touches no inode: existing ones pick up the change at their next refresh, in kernfs_iop_getattr
// or kernfs_iop_permission.
int kernfs_setattr(kernfs_node* kn, const iattr* ia)
{
    kernfs_root* root = kernfs_root_of(kn);
    rwsem_write_guard guard(&root->kernfs_iattr_rwsem);
    int ret = __kernfs_setattr(kn, ia);
    return ret;
}

int kernfs_iop_setattr(mnt_idmap* idmap, dentry* d, iattr* ia)
{
    inode* ino = d_inode(d);
    kernfs_node* kn = kernfs_inode_node(ino);
    if (!kn)
        return -EINVAL;
    kernfs_root* root = kernfs_root_of(kn);
    rwsem_write_guard guard(&root->kernfs_iattr_rwsem);
    // Runs first because it can refuse the change and may also adjust ia, for instance by dropping
    // the set-group-ID bit from the mode. The node follows, then the inode, so an error at either
    // step leaves the inode unchanged.
    int error = setattr_prepare(idmap, d, ia);
    if (!error)
        error = __kernfs_setattr(kn, ia);
    if (!error)
        setattr_copy(idmap, ino, ia);
    return error;
}

// Refreshes first, as the node may have changed since the inode was last filled, through
// kernfs_setattr or through another super block's inode.
int kernfs_iop_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int)
{
    inode* ino = d_inode(p->dentry);
    kernfs_refresh(kernfs_inode_node(ino), ino);
    generic_fillattr(idmap, request_mask, ino, stat);
    return 0;
}

int kernfs_iop_permission(mnt_idmap* idmap, inode* ino, int mask)
{
    // The refresh takes a sleeping lock, which a lockless path walk must not do; -ECHILD makes the
    // VFS retry in a mode that may sleep.
    if (mask & MAY_NOT_BLOCK)
        return -ECHILD;
    kernfs_refresh(kernfs_inode_node(ino), ino);
    return generic_permission(idmap, ino, mask);
}

ssize_t kernfs_iop_listxattr(dentry* d, char* buf, size_t size)
{
    kernfs_iattrs* attrs = kernfs_iattrs_of(kernfs_dentry_node(d), true);
    if (!attrs)
        return -ENOMEM;
    return simple_xattr_list(d_inode(d), &attrs->xattrs, buf, size);
}

kernfs_node* kernfs_dentry_node(const dentry* d)
{
    // A negative dentry has no inode to follow, so it yields null just like a missing dentry.
    if (!d || d_really_is_negative(d))
        return nullptr;
    return kernfs_inode_node(d->d_inode);
}

// Finds or makes the inode for kn on this super block, keyed by the node's inode number. Only a
// new one is filled in; one already cached is returned as it is, and null means no memory.
inode* kernfs_get_inode(superblock* sb, kernfs_node* kn)
{
    inode* ino = iget_locked(sb, kernfs_ino(kn));
    if (ino && (ino->i_state & I_NEW))
        kernfs_init_inode(kn, ino);
    return ino;
}

void kernfs_evict_inode(inode* ino)
{
    kernfs_node* kn = kernfs_inode_node(ino);
    truncate_inode_pages_final(&ino->i_data);
    clear_inode(ino);
    // Dropped last, after the pages are gone and the inode is cleared, as this may be the node's
    // final reference.
    kernfs_put(kn);
}

// Directory inodes add lookup and the tree-changing calls to these
// (kernfs_dir_iops, with the directory calls).
const inode_operations kernfs_file_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

}  // namespace orvek
