// Directory and name operations for file systems that keep their whole
// namespace in the dentry cache, and the offset map that gives each child
// of such a directory a stable directory position.
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/libfs.h>
#include <orvek/spinlock.h>

namespace orvek {

namespace {

// Names exist only as dentries: a lookup that gets here makes a negative one, and the rename
// functions adjust link counts and times but leave moving the dentry to the caller. Directories
// with an offset_ctx also map offsets to dentries, while each mapped dentry holds its own offset
// in d_fsdata, 0 meaning none. Map and dentry must change together, or a listing would resume at
// the wrong child.
constexpr u32 NAME_MAX = 255;

void offset_set(dentry* d, u32 offset) { d->d_fsdata = reinterpret_cast<void*>(uintptr_t(offset)); }

// Puts the dentry into the map under an offset it is to take over.
int simple_offset_replace(offset_ctx* octx, dentry* d, u32 offset)
{
    // xa_store returns the entry it displaced, so only an encoded error is a failure.
    void* old = xa_store(&octx->xa, offset, d, GFP_KERNEL);
    if (xa_is_err(old))
        return xa_err(old);
    offset_set(d, offset);
    return 0;
}

offset_ctx* ctx_of(inode* dir) { return dir->i_op->get_offset_ctx(dir); }

}  // namespace

// Nonzero has the cache drop a dentry at its last reference, so unused negative ones do not pile
// up.
int always_delete_dentry(const dentry*) { return 1; }

const dentry_operations simple_dentry_operations = {.d_delete = always_delete_dentry};

dentry* simple_lookup(inode*, dentry* d, unsigned int)
{
    if (d->d_name.len > NAME_MAX)
        return ERR_PTR<dentry>(-ENAMETOOLONG);
    if (!d->d_sb->s_d_op)
        d_set_d_op(d, &simple_dentry_operations);
    // A name not in the cache does not exist, so the dentry is hashed as negative. Returning null
    // tells the caller to use the dentry it passed in.
    d_add(d, nullptr);
    return nullptr;
}

// Returns 1 when no child is positive; negative children do not count. The parent's lock keeps the
// list still, each child's lock its state.
int simple_empty(dentry* d)
{
    int ret = 1;
    spin_lock(&d->d_lockref.lock);
    dentry* child;
    list_for_each_entry(child, &d->d_subdirs, d_child) {
        spin_lock(&child->d_lockref.lock);
        bool positive = simple_positive(child);
        spin_unlock(&child->d_lockref.lock);
        if (positive) {
            ret = 0;
            break;
        }
    }
    spin_unlock(&d->d_lockref.lock);
    return ret;
}

void simple_rename_timestamp(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    // One reading of the clock for every time the rename sets.
    timespec64 now = inode_set_ctime_current(old_dir);
    old_dir->i_mtime = now;
    new_dir->i_ctime = new_dir->i_mtime = now;
    d_inode(old_dentry)->i_ctime = now;
    if (d_inode(new_dentry))
        d_inode(new_dentry)->i_ctime = now;
}

// A subdirectory's ".." is a link to its parent, so counts change only when a directory and a
// non-directory trade parents. Swapping old_dir's only subdirectory for a file takes old_dir from
// 3 links to 2 and adds one to new_dir.
int simple_rename_exchange(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    bool old_is_dir = d_is_dir(old_dentry);
    bool new_is_dir = d_is_dir(new_dentry);
    if (old_dir != new_dir && old_is_dir != new_is_dir) {
        if (old_is_dir) {
            drop_nlink(old_dir);
            inc_nlink(new_dir);
        } else {
            drop_nlink(new_dir);
            inc_nlink(old_dir);
        }
    }
    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    return 0;
}

int simple_rename(mnt_idmap*, inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
                  unsigned int flags)
{
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
        return -EINVAL;
    if (flags & RENAME_EXCHANGE)
        return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    bool they_are_dirs = d_is_dir(old_dentry);
    if (d_really_is_positive(new_dentry)) {
        inode* victim = d_inode(new_dentry);
        timespec64 now = inode_set_ctime_current(victim);
        new_dir->i_ctime = new_dir->i_mtime = now;
        drop_nlink(victim);
        dput(new_dentry);
        // An overwritten empty directory loses a second link, for its ".", and goes from 2 to 0.
        // new_dir swaps one subdirectory for another, so its count stays.
        if (they_are_dirs) {
            drop_nlink(victim);
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        // For a rename within one directory these two cancel out.
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    return 0;
}

const char* simple_get_link(dentry*, inode* ino, delayed_call*) { return ino->i_link; }

// ---- The offset map ----------------------------------------------------------

void simple_offset_init(offset_ctx* octx)
{
    xa_init_flags(&octx->xa, XA_FLAGS_ALLOC1);
    octx->next_offset = DIR_OFFSET_MIN;
}

int simple_offset_add(offset_ctx* octx, dentry* d)
{
    if (dentry2offset(d) != 0)
        return -EBUSY;
    u32 offset = 0;
    int ret = xa_alloc_cyclic(&octx->xa, &offset, d, XA_LIMIT(DIR_OFFSET_MIN, DIR_OFFSET_MAX), &octx->next_offset,
                              GFP_KERNEL);
    // A full range becomes -ENOSPC, which keeps it apart from the -EBUSY above for a dentry
    // already mapped. A result of 1 means the cyclic counter wrapped and is a success.
    if (ret == -EBUSY)
        return -ENOSPC;
    if (ret < 0)
        return ret;
    offset_set(d, offset);
    return 0;
}

void simple_offset_remove(offset_ctx* octx, dentry* d)
{
    u32 offset = dentry2offset(d);
    if (offset == 0)
        return;
    xa_erase(&octx->xa, offset);
    offset_set(d, 0);
}

int simple_offset_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    offset_ctx* old_ctx = ctx_of(old_dir);
    offset_ctx* new_ctx = ctx_of(new_dir);
    u32 new_offset = dentry2offset(new_dentry);
    simple_offset_remove(old_ctx, old_dentry);
    // The moved dentry takes over an overwritten target's offset, and the store replaces the
    // target in its slot, so only the target's own mark needs clearing. Without a target offset a
    // fresh one is allocated.
    if (new_offset) {
        offset_set(new_dentry, 0);
        return simple_offset_replace(new_ctx, old_dentry, new_offset);
    }
    return simple_offset_add(new_ctx, old_dentry);
}

int simple_offset_rename_exchange(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    offset_ctx* old_ctx = ctx_of(old_dir);
    offset_ctx* new_ctx = ctx_of(new_dir);
    // Both offsets are read before the removals zero them. With old at 5 and new at 9, old_dentry
    // ends at 9 in new_ctx and new_dentry at 5 in old_ctx.
    u32 old_index = dentry2offset(old_dentry);
    u32 new_index = dentry2offset(new_dentry);
    simple_offset_remove(old_ctx, old_dentry);
    simple_offset_remove(new_ctx, new_dentry);
    int ret = simple_offset_replace(new_ctx, old_dentry, new_index);
    if (ret)
        goto out_restore;
    ret = simple_offset_replace(old_ctx, new_dentry, old_index);
    if (ret) {
        simple_offset_remove(new_ctx, old_dentry);
        goto out_restore;
    }
    ret = simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    if (ret) {
        simple_offset_remove(new_ctx, old_dentry);
        simple_offset_remove(old_ctx, new_dentry);
        goto out_restore;
    }
    return 0;

out_restore:
    simple_offset_replace(old_ctx, old_dentry, old_index);
    simple_offset_replace(new_ctx, new_dentry, new_index);
    return ret;
}

// Frees the map's own memory; the dentries it points to are left as they are.
void simple_offset_destroy(offset_ctx* octx)
{
    unsigned long flags = local_irq_save();
    xa_destroy(&octx->xa);
    local_irq_restore(flags);
}

EXPORT_SYMBOL(always_delete_dentry);
EXPORT_SYMBOL(simple_empty);
EXPORT_SYMBOL(simple_get_link);
EXPORT_SYMBOL(simple_lookup);
EXPORT_SYMBOL(simple_rename);
EXPORT_SYMBOL(simple_rename_exchange);
EXPORT_SYMBOL(simple_rename_timestamp);

}  // namespace orvek
