// Name operations of simple file systems that keep their whole namespace in
// the dentry cache (unlink, link, rmdir, removal of a whole subtree),
// attributes of RAM-backed inodes, anonymous inodes and the decoding of
// file handles.
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/exportfs.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/page_layout.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/stat.h>
#include <orvek/writeback.h>

#include "internal.h"

namespace orvek {

namespace {

// The next positive child of parent after prev (from the head without
// prev), referenced; the reference on prev is dropped.
dentry* find_next_child(dentry* parent, dentry* prev)
{
    dentry* found = nullptr;
    {
        spin_guard parent_lock(&parent->d_lockref.lock);
        list_head* p = prev ? prev->d_child.next : parent->d_subdirs.next;
        for (; p != &parent->d_subdirs; p = p->next) {
            dentry* d = list_entry(p, dentry, d_child);
            spin_guard child_lock(&d->d_lockref.lock);
            if (simple_positive(d)) {
                found = dget_dlock(d);
                break;
            }
        }
    }
    dput(prev);
    return found;
}

const address_space_operations anon_aops = {
    .dirty_folio = noop_dirty_folio,
};

}  // namespace

int simple_unlink(inode* dir, dentry* d)
{
    inode* ino = d_inode(d);
    timespec64 now = inode_set_ctime_current(ino);
    dir->i_ctime = now;
    dir->i_mtime = now;
    drop_nlink(ino);
    dput(d);
    return 0;
}

int simple_link(dentry* old_dentry, inode* dir, dentry* d)
{
    inode* ino = d_inode(old_dentry);
    timespec64 now = inode_set_ctime_current(ino);
    dir->i_ctime = now;
    dir->i_mtime = now;
    inc_nlink(ino);
    ihold(ino);
    dget(d);
    d_instantiate(d, ino);
    return 0;
}

int simple_rmdir(inode* dir, dentry* d)
{
    if (!simple_empty(d))
        return -ENOTEMPTY;
    drop_nlink(d_inode(d));
    simple_unlink(dir, d);
    drop_nlink(dir);
    return 0;
}

void generic_set_encrypted_ci_d_ops(dentry*) {}

void simple_recursive_removal(dentry* d, void (*callback)(dentry*))
{
    dentry* self = dget(d);
    dentry* this_ = self;
    for (;;) {
        dentry* victim = nullptr;
        dentry* child;
        inode* ino = this_->d_inode;
        inode_lock(ino);
        if (d_is_dir(this_))
            ino->i_flags |= S_DEAD;
        while ((child = find_next_child(this_, victim)) == nullptr) {
            // Nothing is left below this one: finish it and go up.
            inode_set_ctime_current(ino);
            clear_nlink(ino);
            inode_unlock(ino);
            victim = this_;
            this_ = this_->d_parent;
            ino = this_->d_inode;
            inode_lock(ino);
            if (simple_positive(victim)) {
                d_invalidate(victim);
                fsnotify_delete(ino, d_inode(victim), victim);
                if (callback)
                    callback(victim);
                dput(victim);  // the reference that kept it in the tree
            }
            if (victim == self) {
                timespec64 now = inode_set_ctime_current(ino);
                ino->i_mtime = now;
                if (d_is_dir(self))
                    drop_nlink(ino);
                inode_unlock(ino);
                dput(self);
                return;
            }
        }
        inode_unlock(ino);
        this_ = child;
    }
}

int simple_getattr(mnt_idmap*, const path* p, kstat* stat, u32 request_mask, unsigned int)
{
    inode* ino = d_inode(p->dentry);
    generic_fillattr(&nop_mnt_idmap, request_mask, ino, stat);
    stat->blocks = u64(ino->i_mapping->nr_pages) << (PAGE_SHIFT - 9);
    return 0;
}

void kfree_link(void* p) { kfree(p); }

ssize_t noop_direct_IO(kiocb*, iov_iter*) { return -EINVAL; }

inode* alloc_anon_inode(superblock* s)
{
    inode* ino = new_inode_pseudo(s);
    if (!ino)
        return ERR_PTR<inode>(-ENOMEM);
    ino->i_ino = get_next_ino();
    ino->i_mapping->ops = &anon_aops;
    // Dirty from the start, so that it never joins a writeback list.
    ino->i_state = I_DIRTY;
    ino->i_mode = 0600;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    ino->i_flags |= S_PRIVATE;
    simple_inode_init_ts(ino);
    return ino;
}

// ---- File handles -------------------------------------------------------------

dentry* generic_fh_to_dentry(superblock* s, fid* fid, int fh_len, int fh_type,
                             inode* (*get_inode)(superblock* s, u64 ino, u32 gen))
{
    inode* ino = nullptr;
    if (fh_len < 2)
        return nullptr;
    if (fh_type == 1 || fh_type == 2)
        ino = get_inode(s, fid->raw[0], fid->raw[1]);
    return d_obtain_alias(ino);
}

dentry* generic_fh_to_parent(superblock* s, fid* fid, int fh_len, int fh_type,
                             inode* (*get_inode)(superblock* s, u64 ino, u32 gen))
{
    inode* ino = nullptr;
    if (fh_len <= 2)
        return nullptr;
    if (fh_type == 2)
        ino = get_inode(s, fid->raw[2], fh_len > 3 ? fid->raw[3] : 0);
    return d_obtain_alias(ino);
}

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
    if (!num_blocks)
        return 0;
    if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
        return -EINVAL;
    u64 last_fs_block = num_blocks - 1;
    u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
    // Sector numbers are 64-bit counts of 512-byte units, page indexes 32-bit.
    if (last_fs_block > (~0ull >> (blocksize_bits - 9)) || last_fs_page > 0xffffffffull)
        return -EFBIG;
    return 0;
}

EXPORT_SYMBOL(alloc_anon_inode);
EXPORT_SYMBOL(generic_check_addressable);
EXPORT_SYMBOL(generic_fh_to_dentry);
EXPORT_SYMBOL(generic_fh_to_parent);
EXPORT_SYMBOL(generic_set_encrypted_ci_d_ops);
EXPORT_SYMBOL(kfree_link);
EXPORT_SYMBOL(noop_direct_IO);
EXPORT_SYMBOL(simple_getattr);
EXPORT_SYMBOL(simple_link);
EXPORT_SYMBOL(simple_recursive_removal);
EXPORT_SYMBOL(simple_rmdir);
EXPORT_SYMBOL(simple_unlink);

}  // namespace orvek
