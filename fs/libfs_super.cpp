// Super-block helpers of simple file systems: filling a super block from a
// static table of files, the pseudo file-system context of internal mounts,
// and internal mounts pinned by a count of users.
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/stat.h>
#include <orvek/statfs.h>

namespace orvek {

namespace {

constexpr loff_t PSEUDO_MAXBYTES = 0x00000FFFFFFFF000ll;

constinit spinlock_t pin_fs_lock = {};

}  // namespace

int simple_statfs(dentry* d, kstatfs* buf)
{
    buf->f_type = u32(d->d_sb->s_magic);
    buf->f_bsize = s32(PAGE_SIZE);
    buf->f_namelen = 255;
    return 0;
}

const superblock_operations simple_super_operations = {
    .statfs = simple_statfs,
};

int simple_fill_super(superblock* s, unsigned long magic, const tree_descr* files)
{
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = &simple_super_operations;
    s->s_time_gran = 1;

    inode* ino = new_inode(s);
    if (!ino)
        return -ENOMEM;
    // The root is number 1, so that the table's numbers start above it.
    ino->i_ino = 1;
    ino->i_mode = S_IFDIR | 0755;
    simple_inode_init_ts(ino);
    ino->i_op = &simple_dir_inode_operations;
    ino->i_fop = &simple_dir_operations;
    set_nlink(ino, 2);
    dentry* root = d_make_root(ino);
    if (!root)
        return -ENOMEM;
    for (int i = 0; !files->name || files->name[0]; ++i, ++files) {
        if (!files->name)
            continue;
        if (i == 1)
            printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
                   s->s_type->name);
        dentry* d = d_alloc_name(root, files->name);
        if (!d)
            goto out;
        ino = new_inode(s);
        if (!ino) {
            dput(d);
            goto out;
        }
        ino->i_mode = umode_t(S_IFREG | files->mode);
        simple_inode_init_ts(ino);
        ino->i_fop = files->ops;
        ino->i_ino = unsigned(i);
        d_add(d, ino);
    }
    s->s_root = root;
    return 0;
out:
    d_genocide(root);
    shrink_dcache_parent(root);
    dput(root);
    return -ENOMEM;
}

// ---- Pseudo file systems ------------------------------------------------------

namespace {

int pseudo_fs_fill_super(superblock* s, fs_context* fc)
{
    auto* ctx = static_cast<pseudo_fs_context*>(fc->fs_private);
    s->s_maxbytes = PSEUDO_MAXBYTES;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_blocksize = PAGE_SIZE;
    s->s_magic = ctx->magic;
    s->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
    s->s_xattr = ctx->xattr;
    s->s_time_gran = 1;
    inode* root = new_inode(s);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0600;
    simple_inode_init_ts(root);
    s->s_root = d_make_root(root);
    if (!s->s_root)
        return -ENOMEM;
    s->s_d_op = ctx->dops;
    return 0;
}

int pseudo_fs_get_tree(fs_context* fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }

void pseudo_fs_free(fs_context* fc) { kfree(fc->fs_private); }

const fs_context_operations pseudo_fs_context_ops = {
    .free = pseudo_fs_free,
    .get_tree = pseudo_fs_get_tree,
};

}  // namespace

pseudo_fs_context* init_pseudo(fs_context* fc, unsigned long magic)
{
    auto* ctx = static_cast<pseudo_fs_context*>(kzalloc(sizeof(pseudo_fs_context), GFP_KERNEL));
    if (ctx) {
        ctx->magic = magic;
        fc->fs_private = ctx;
        fc->ops = &pseudo_fs_context_ops;
        fc->sb_flags |= unsigned(SB_NOUSER);
        fc->global = true;
    }
    return ctx;
}

// ---- Pinned internal mounts ---------------------------------------------------

int simple_pin_fs(fs_type* type, vfsmount** mount, int* count)
{
    vfsmount* mnt = nullptr;
    spin_lock(&pin_fs_lock);
    if (!*mount) {
        spin_unlock(&pin_fs_lock);
        mnt = vfs_kern_mount(type, int(SB_KERNMOUNT), type->name, nullptr);
        if (IS_ERR(mnt))
            return int(PTR_ERR(mnt));
        spin_lock(&pin_fs_lock);
        // Another caller may have installed its mount meanwhile.
        if (!*mount)
            *mount = mnt;
    }
    mntget(*mount);
    ++*count;
    spin_unlock(&pin_fs_lock);
    // The count's reference was taken above: the one the new mount came
    // with goes, whether it was installed or lost the race, so that the
    // last release frees the mount.
    if (mnt)
        mntput(mnt);
    return 0;
}

void simple_release_fs(vfsmount** mount, int* count)
{
    spin_lock(&pin_fs_lock);
    vfsmount* mnt = *mount;
    if (!--*count)
        *mount = nullptr;
    spin_unlock(&pin_fs_lock);
    mntput(mnt);
}

EXPORT_SYMBOL(init_pseudo);
EXPORT_SYMBOL(simple_fill_super);
EXPORT_SYMBOL(simple_pin_fs);
EXPORT_SYMBOL(simple_release_fs);
EXPORT_SYMBOL(simple_statfs);

}  // namespace orvek
