// kernfs super blocks: one per (hierarchy, namespace tag), shared by every
// mount of that pair; statistics, option and path display, file handles,
// and the start-up of kernfs.
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>
#include <orvek/fs_context.h>
#include <orvek/libfs.h>
#include <orvek/namei.h>
#include <orvek/seq_file.h>
#include <orvek/shrinker.h>
#include <orvek/slab.h>
#include <orvek/statfs.h>
#include <orvek/string.h>
#include <orvek/uuid.h>

#include "kernfs-internal.h"

namespace orvek {

// Mounting goes through kernfs_get_tree, which builds an info from root and tag, lets sget_fc
// match it against live super blocks and fills a new one only when none matches. The info then
// hangs off the super block until kernfs_kill_sb unlinks and frees it. A null s_root marks a super
// block still to be filled. File handles carry a node's 64-bit id, which is looked up in the super
// block's root. kernfs_init makes the slab caches and global locks, so it must run first.
kmem_cache* kernfs_node_cache;
kmem_cache* kernfs_iattrs_cache;

namespace {

kernfs_super_info* kernfs_info(superblock* sb) { return static_cast<kernfs_super_info*>(sb->s_fs_info); }

// The id is folded from the random UUID that kernfs_get_tree stores, two little-endian words xored
// into each half: words 1 and 3 give 2.
int kernfs_statfs(dentry* d, kstatfs* buf)
{
    simple_statfs(d, buf);
    const u8* uuid = d->d_sb->s_uuid;
    buf->f_fsid.val[0] = s32(get_unaligned_le32(uuid) ^ get_unaligned_le32(uuid + 4));
    buf->f_fsid.val[1] = s32(get_unaligned_le32(uuid + 8) ^ get_unaligned_le32(uuid + 12));
    return 0;
}

int kernfs_sop_show_options(seq_file* sf, dentry* d)
{
    kernfs_root* root = kernfs_root_of(kernfs_dentry_node(d));
    if (root->dir_hooks && root->dir_hooks->show_options)
        return root->dir_hooks->show_options(sf, root);
    return 0;
}

int kernfs_sop_show_path(seq_file* sf, dentry* d)
{
    kernfs_node* kn = kernfs_dentry_node(d);
    kernfs_root* root = kernfs_root_of(kn);
    if (root->dir_hooks && root->dir_hooks->show_path)
        return root->dir_hooks->show_path(sf, kn, root);
    // Spaces, tabs, newlines and backslashes are escaped, since they would break up the fields of
    // a mount listing.
    seq_dentry(sf, d, " \t\n\\");
    return 0;
}

constexpr superblock_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = kernfs_statfs,
    .show_options = kernfs_sop_show_options,
    .show_path = kernfs_sop_show_path,
};

// ---- File handles ----------------------------------------------------------------

int kernfs_encode_fh(inode* ino, u32* fh, int* max_len, inode*)
{
    // Lengths count 32-bit words; a short buffer is told the size it needs.
    if (*max_len < 2) {
        *max_len = 2;
        return FILEID_INVALID;
    }
    *max_len = 2;
    u64 id = kernfs_inode_node(ino)->id;
    // High word first: id 0x500000007 is stored as 5, 7.
    fh[0] = u32(id >> 32);
    fh[1] = u32(id);
    return FILEID_KERNFS;
}

// Null means a handle that cannot be read, -ESTALE a node or parent that is gone. The node's
// reference is held until its inode has been obtained.
dentry* __kernfs_fh_to_dentry(superblock* sb, fid* fid, int fh_len, int fh_type, bool get_parent)
{
    if (fh_len < 2)
        return nullptr;
    u64 id;
    switch (fh_type) {
    case FILEID_KERNFS:
        id = u64(fid->raw[0]) << 32 | fid->raw[1];
        break;
    // Low word first, the reverse of FILEID_KERNFS: inode number 7 with generation 5 gives id
    // 0x500000007.
    case 1:  // inode number and generation, without and with the parent's
    case 2:
        id = u64(fid->raw[1]) << 32 | fid->raw[0];
        break;
    default:
        return nullptr;
    }

    kernfs_node* kn = kernfs_find_and_get_node_by_id(kernfs_info(sb)->root, id);
    if (!kn)
        return ERR_PTR<dentry>(-ESTALE);
    if (get_parent) {
        kernfs_node* parent = kernfs_get_parent(kn);
        kernfs_put(kn);
        kn = parent;
        if (!kn)
            return ERR_PTR<dentry>(-ESTALE);
    }
    inode* ino = kernfs_get_inode(sb, kn);
    kernfs_put(kn);
    if (!ino)
        return ERR_PTR<dentry>(-ESTALE);
    return d_obtain_alias(ino);
}

dentry* kernfs_fh_to_dentry(superblock* sb, fid* fid, int fh_len, int fh_type)
{
    return __kernfs_fh_to_dentry(sb, fid, fh_len, fh_type, false);
}

dentry* kernfs_fh_to_parent(superblock* sb, fid* fid, int fh_len, int fh_type)
{
    return __kernfs_fh_to_dentry(sb, fid, fh_len, fh_type, true);
}

dentry* kernfs_get_parent_dentry(dentry* child)
{
    kernfs_node* kn = kernfs_dentry_node(child);
    return d_obtain_alias(kernfs_get_inode(child->d_sb, kn->parent));
}

constexpr export_ops kernfs_export_ops = {
    .encode_fh = kernfs_encode_fh,
    .fh_to_dentry = kernfs_fh_to_dentry,
    .fh_to_parent = kernfs_fh_to_parent,
    .get_parent = kernfs_get_parent_dentry,
};

// ---- Super blocks ------------------------------------------------------------------

int kernfs_fill_super(superblock* sb, kernfs_fs_context* kfc)
{
    kernfs_super_info* info = kernfs_info(sb);
    kernfs_root* kf_root = kfc->root;
    info->sb = sb;
    sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = kfc->magic;
    sb->s_op = &kernfs_sops;
    sb->s_xattr = kernfs_xattr_handlers;
    if (info->root->flags & KERNFS_ROOT_SUPPORT_EXPORT)
        sb->s_export_op = &kernfs_export_ops;
    sb->s_time_gran = 1;
    // Dentries are cheap to remake: memory pressure need not spare them.
    sb->s_shrink.seeks = 0;

    down_read(&kf_root->kernfs_rwsem);
    inode* ino = kernfs_get_inode(sb, info->root->kn);
    up_read(&kf_root->kernfs_rwsem);
    if (!ino)
        return -ENOMEM;
    // d_make_root takes over the inode reference even when it fails, so no iput follows.
    dentry* root = d_make_root(ino);
    if (!root)
        return -ENOMEM;
    sb->s_root = root;
    // Set after the root dentry is made, so kernfs_dops reaches only dentries allocated later.
    sb->s_d_op = &kernfs_dops;
    return 0;
}

// Both pointers must match: with the root alone, mounts with different tags would share one super
// block.
int kernfs_test_super(superblock* sb, fs_context* fc)
{
    kernfs_super_info* sb_info = kernfs_info(sb);
    auto* info = static_cast<kernfs_super_info*>(fc->s_fs_info);
    return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(superblock* sb, fs_context* fc)
{
    // The new super block owns the tag from here on.
    static_cast<kernfs_fs_context*>(fc->fs_private)->ns_tag = nullptr;
    return set_anon_super_fc(sb, fc);
}

// The next node on the way down from parent (the root node for null) to child.
kernfs_node* kernfs_next_ancestor(kernfs_node* child, kernfs_node* parent)
{
    // In root/a/b with b as child, null gives root, root gives a, and a gives b. The result is
    // null when child is parent already or parent does not lie above it.
    if (child == parent)
        return nullptr;
    while (child->parent != parent) {
        if (!child->parent)
            return nullptr;
        child = child->parent;
    }
    return child;
}

}  // namespace

int kernfs_get_tree(fs_context* fc)
{
    auto* kfc = static_cast<kernfs_fs_context*>(fc->fs_private);
    auto* info = static_cast<kernfs_super_info*>(kzalloc(sizeof(kernfs_super_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    info->root = kfc->root;
    info->ns = kfc->ns_tag;
    // The self-linked node lets kernfs_kill_sb call list_del even when filling fails before the
    // list_add below.
    INIT_LIST_HEAD(&info->node);
    fc->s_fs_info = info;

    // For a new super block, sget_fc moves the info into it and clears fc->s_fs_info. On a match
    // the info stays with fc, and kernfs_free_fs_context frees it.
    superblock* sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
    if (IS_ERR(sb))
        return int(PTR_ERR(sb));

    if (!sb->s_root) {
        kfc->new_sb_created = true;
        if (int error = kernfs_fill_super(sb, kfc)) {
            deactivate_locked_super(sb);
            return error;
        }
        sb->s_flags |= SB_ACTIVE;
        uuid_t uuid;
        uuid_gen(&uuid);
        memcpy(sb->s_uuid, uuid.b, sizeof(sb->s_uuid));
        kernfs_super_info* sb_info = kernfs_info(sb);
        rwsem_write_guard guard(&sb_info->root->kernfs_supers_rwsem);
        list_add(&sb_info->node, &sb_info->root->super_blocks);
    }
    fc->root = dget(sb->s_root);
    return 0;
}

void kernfs_free_fs_context(fs_context* fc)
{
    // Left here only when no new super block took the info over.
    kfree(fc->s_fs_info);
    fc->s_fs_info = nullptr;
}

// Unlinking comes first, so that walkers of super_blocks no longer meet a super block being torn
// down. The info is freed last, because kernfs_test_super may read it as long as sget_fc can find
// the super block.
void kernfs_kill_sb(superblock* sb)
{
    kernfs_super_info* info = kernfs_info(sb);
    kernfs_root* root = info->root;
    {
        rwsem_write_guard guard(&root->kernfs_supers_rwsem);
        list_del(&info->node);
    }
    kill_anon_super(sb);
    kfree(info);
}

const void* kernfs_super_ns(superblock* sb) { return kernfs_info(sb)->ns; }

// The operations table tells a kernfs super block from others, whose s_fs_info must not be cast.
kernfs_root* kernfs_root_from_sb(superblock* sb)
{
    if (sb->s_op == &kernfs_sops)
        return kernfs_info(sb)->root;
    return nullptr;
}

// Walks down from the root dentry, one lookup per level, and returns a referenced dentry or an
// error pointer. As each round starts, d is the referenced dentry of knparent.
dentry* kernfs_node_dentry(kernfs_node* kn, superblock* sb)
{
    if (!kn->parent)
        return dget(sb->s_root);
    kernfs_node* knparent = kernfs_next_ancestor(kn, nullptr);
    if (WARN_ONCE(!knparent, "kernfs: no root for %s\n", kn->name))
        return ERR_PTR<dentry>(-EINVAL);

    dentry* d = dget(sb->s_root);
    do {
        kernfs_node* next = kernfs_next_ancestor(kn, knparent);
        if (WARN_ON(!next)) {
            dput(d);
            return ERR_PTR<dentry>(-EINVAL);
        }
        const char* name;
        {
            // A rename can change the name, so it is copied under the lock, with GFP_ATOMIC
            // because a spinlock is held. The lookup may sleep and has to wait until the lock is
            // released.
            spin_irqsave_guard guard(&kernfs_rename_lock);
            name = kstrdup(next->name, GFP_ATOMIC);
        }
        if (!name) {
            dput(d);
            return ERR_PTR<dentry>(-ENOMEM);
        }
        dentry* child = lookup_positive_unlocked(name, d, int(strlen(name)));
        dput(d);
        kfree(name);
        if (IS_ERR(child))
            return child;
        knparent = next;
        d = child;
    } while (knparent != kn);
    return d;
}

void kernfs_init()
{
    // SLAB_PANIC makes a null check needless. Under SLAB_TYPESAFE_BY_RCU a freed node's memory may
    // become another node while RCU readers look at it, so they must check what they found.
    kernfs_node_cache =
        kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 0, SLAB_PANIC | SLAB_TYPESAFE_BY_RCU, nullptr);
    kernfs_iattrs_cache = kmem_cache_create("kernfs_iattrs_cache", sizeof(kernfs_iattrs), 0, SLAB_PANIC, nullptr);

    kernfs_locks = static_cast<kernfs_global_locks*>(kmalloc(sizeof(kernfs_global_locks), GFP_KERNEL));
    if (WARN_ON(!kernfs_locks))
        BUG();
    __mutex_init(&kernfs_locks->open_file_mutex[0], "&kernfs_locks->open_file_mutex[count]", nullptr);
    __mutex_init(&kernfs_locks->open_file_mutex[1], "&kernfs_locks->open_file_mutex[count]", nullptr);
}

}  // namespace orvek
