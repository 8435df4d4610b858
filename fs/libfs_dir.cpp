// Directory reading of simple file systems: the cursor scheme, where a
// position counts positive children and a cursor dentry in the children
// list marks the place; the offset scheme, where each child's stable
// directory offset is its listing position; and permanently empty
// directories that list only "." and "..".
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/list.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/page_layout.h>
#include <orvek/spinlock.h>
#include <orvek/stat.h>
#include <orvek/uidgid.h>
#include <orvek/xarray.h>

namespace orvek {

namespace {

// The position a directory seek asks for: from the start (0) or from the
// current position (1), never negative; -EINVAL otherwise. Directories have
// no end to seek from.
loff_t dir_seek_target(const file* f, loff_t offset, int whence)
{
    if (whence == 1)
        offset += f->f_pos;
    else if (whence != 0)
        return -EINVAL;
    return offset >= 0 ? offset : -EINVAL;
}

// The listing type of a directory.
constexpr unsigned DTYPE_DIR = 4;

bool emit_dot(file* f, dir_context* ctx) { return ctx->actor(ctx, ".", 1, ctx->pos, file_inode(f)->i_ino, DTYPE_DIR); }

bool emit_dotdot(file* f, dir_context* ctx)
{
    dentry* parent = f->f_path.dentry->d_parent;
    return ctx->actor(ctx, "..", 2, ctx->pos, parent->d_inode->i_ino, DTYPE_DIR);
}

// "." at position 0 and ".." at 1; false when the caller's buffer is full.
bool emit_dots(file* f, dir_context* ctx)
{
    if (ctx->pos == 0) {
        if (!emit_dot(f, ctx))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!emit_dotdot(f, ctx))
            return false;
        ctx->pos = 2;
    }
    return true;
}

// The first positive child from d (after it with next, or from the head of
// the list when d is null), referenced.
dentry* find_positive_dentry(dentry* parent, dentry* d, bool next)
{
    spin_guard parent_lock(&parent->d_lockref.lock);
    list_head* p;
    if (!d)
        p = parent->d_subdirs.next;
    else
        p = next ? d->d_child.next : &d->d_child;
    for (; p != &parent->d_subdirs; p = p->next) {
        dentry* child = list_entry(p, dentry, d_child);
        spin_guard child_lock(&child->d_lockref.lock);
        if (simple_positive(child))
            return dget_dlock(child);
    }
    return nullptr;
}

// Where a listing at position pos starts: the child holding the lowest
// offset at or above pos (or the head of the list at position 2), then the
// first positive child from there.
dentry* offset_dir_lookup(dentry* parent, loff_t pos)
{
    if (pos == 2)
        return find_positive_dentry(parent, nullptr, false);
    offset_ctx* octx = parent->d_inode->i_op->get_offset_ctx(parent->d_inode);
    unsigned long index = static_cast<unsigned long>(pos);
    // The entry is only a place in the list: it is looked at under the
    // parent's lock, where it cannot be freed.
    dentry* child;
    {
        spin_guard lock(&parent->d_lockref.lock);
        child = static_cast<dentry*>(xa_find(&octx->xa, &index, DIR_OFFSET_MAX, XA_PRESENT));
        if (child && child->d_parent == parent)
            dget(child);
        else
            child = nullptr;
    }
    if (child) {
        dentry* found = find_positive_dentry(parent, child, false);
        dput(child);
        return found;
    }
    return find_positive_dentry(parent, nullptr, false);
}

int offset_readdir(file* f, dir_context* ctx)
{
    dentry* dir = f->f_path.dentry;
    if (!emit_dots(f, ctx))
        return 0;
    if (ctx->pos == DIR_OFFSET_EOD)
        return 0;
    dentry* child = offset_dir_lookup(dir, ctx->pos);
    while (child) {
        // The position names the child, so that a full buffer resumes with it.
        ctx->pos = dentry2offset(child);
        inode* ino = d_inode(child);
        if (!ctx->actor(ctx, reinterpret_cast<const char*>(child->d_name.name), int(child->d_name.len), ctx->pos,
                        ino->i_ino, fs_umode_to_dtype(ino->i_mode))) {
            dput(child);
            return 0;
        }
        dentry* next = find_positive_dentry(dir, child, true);
        dput(child);
        child = next;
    }
    ctx->pos = DIR_OFFSET_EOD;
    return 0;
}

loff_t offset_dir_llseek(file* f, loff_t offset, int whence)
{
    offset = dir_seek_target(f, offset, whence);
    if (offset < 0)
        return offset;
    return vfs_setpos(f, offset, 0xffffffff);
}

// ---- The cursor scheme ----------------------------------------------------------

// The count-th positive child after p in the children list of the cursor's
// parent, referenced, or null at the end; drops the reference on last.
dentry* scan_positives(dentry* cursor, list_head* p, loff_t count, dentry* last)
{
    dentry* parent = cursor->d_parent;
    dentry* found = nullptr;
    spin_lock(&parent->d_lockref.lock);
    while ((p = p->next) != &parent->d_subdirs) {
        dentry* d = list_entry(p, dentry, d_child);
        if (d->d_flags & DCACHE_DENTRY_CURSOR)
            continue;
        if (test_tsk_need_resched(current)) {
            // Park the cursor in front of d, so that the walk resumes there.
            list_move_tail(&cursor->d_child, p);
            p = &cursor->d_child;
            spin_unlock(&parent->d_lockref.lock);
            __cond_resched();
            spin_lock(&parent->d_lockref.lock);
            continue;
        }
        if (simple_positive(d) && !--count) {
            {
                spin_guard guard(&d->d_lockref.lock);
                if (simple_positive(d))
                    found = dget_dlock(d);
            }
            if (found)
                break;
            count = 1;
        }
    }
    spin_unlock(&parent->d_lockref.lock);
    dput(last);
    return found;
}

}  // namespace

int dcache_dir_open(inode*, file* f)
{
    f->private_data = d_alloc_cursor(f->f_path.dentry);
    return f->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode*, file* f)
{
    dput(static_cast<dentry*>(f->private_data));
    return 0;
}

loff_t dcache_dir_lseek(file* f, loff_t offset, int whence)
{
    offset = dir_seek_target(f, offset, whence);
    if (offset < 0)
        return offset;
    if (offset != f->f_pos) {
        dentry* dir = f->f_path.dentry;
        auto* cursor = static_cast<dentry*>(f->private_data);
        dentry* to = nullptr;
        inode_lock_shared(dir->d_inode);
        if (offset > 2)
            to = scan_positives(cursor, &dir->d_subdirs, offset - 2, nullptr);
        {
            spin_guard guard(&dir->d_lockref.lock);
            if (to)
                list_move(&cursor->d_child, &to->d_child);
            else
                list_del_init(&cursor->d_child);
        }
        dput(to);
        f->f_pos = offset;
        inode_unlock_shared(dir->d_inode);
    }
    return offset;
}

int dcache_readdir(file* f, dir_context* ctx)
{
    dentry* dir = f->f_path.dentry;
    auto* cursor = static_cast<dentry*>(f->private_data);
    list_head* anchor = &dir->d_subdirs;
    if (!emit_dots(f, ctx))
        return 0;
    list_head* p;
    if (ctx->pos == 2)
        p = anchor;
    else if (!list_empty(&cursor->d_child))
        p = &cursor->d_child;
    else
        return 0;  // the end was reached before
    dentry* next = nullptr;
    while ((next = scan_positives(cursor, p, 1, next)) != nullptr) {
        inode* ino = d_inode(next);
        if (!ctx->actor(ctx, reinterpret_cast<const char*>(next->d_name.name), int(next->d_name.len), ctx->pos,
                        ino->i_ino, fs_umode_to_dtype(ino->i_mode)))
            break;
        ctx->pos++;
        p = &next->d_child;
    }
    {
        spin_guard guard(&dir->d_lockref.lock);
        if (next)
            list_move_tail(&cursor->d_child, &next->d_child);
        else
            list_del_init(&cursor->d_child);
    }
    dput(next);
    return 0;
}

const file_operations simple_dir_operations = {
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate_shared = dcache_readdir,
    .fsync = noop_fsync,
};

const inode_operations simple_dir_inode_operations = {
    .lookup = simple_lookup,
};

namespace {

// ---- Permanently empty directories --------------------------------------------

dentry* empty_dir_lookup(inode*, dentry*, unsigned int) { return ERR_PTR<dentry>(-ENOENT); }

int empty_dir_setattr(mnt_idmap*, dentry*, iattr*) { return -EPERM; }

int empty_dir_getattr(mnt_idmap*, const path* p, kstat* stat, u32 request_mask, unsigned int)
{
    generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(p->dentry), stat);
    return 0;
}

ssize_t empty_dir_listxattr(dentry*, char*, size_t) { return -EOPNOTSUPP; }

loff_t empty_dir_llseek(file* f, loff_t offset, int whence) { return generic_file_llseek_size(f, offset, whence, 2, 2); }

int empty_dir_readdir(file* f, dir_context* ctx)
{
    emit_dots(f, ctx);
    return 0;
}

const inode_operations empty_dir_inode_operations = {
    .lookup = empty_dir_lookup,
    .permission = generic_permission,
    .setattr = empty_dir_setattr,
    .getattr = empty_dir_getattr,
    .listxattr = empty_dir_listxattr,
};

const file_operations empty_dir_operations = {
    .llseek = empty_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = empty_dir_readdir,
    .fsync = noop_fsync,
};

}  // namespace

ssize_t generic_read_dir(file*, char __user*, size_t, loff_t*) { return -EISDIR; }

int noop_fsync(file*, loff_t, loff_t, int) { return 0; }

const file_operations simple_offset_dir_operations = {
    .llseek = offset_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = offset_readdir,
    .fsync = noop_fsync,
};

void make_empty_dir_inode(inode* ino)
{
    set_nlink(ino, 2);
    ino->i_mode = S_IFDIR | 0555;
    ino->i_uid = GLOBAL_ROOT_UID;
    ino->i_gid = GLOBAL_ROOT_GID;
    ino->i_rdev = 0;
    ino->i_size = 0;
    ino->i_blkbits = PAGE_SHIFT;
    ino->i_blocks = 0;
    ino->i_op = &empty_dir_inode_operations;
    ino->i_opflags &= ~IOP_XATTR;
    ino->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(inode* ino)
{
    return ino->i_fop == &empty_dir_operations && ino->i_op == &empty_dir_inode_operations;
}

EXPORT_SYMBOL(dcache_dir_close);
EXPORT_SYMBOL(dcache_dir_lseek);
EXPORT_SYMBOL(dcache_dir_open);
EXPORT_SYMBOL(dcache_readdir);
EXPORT_SYMBOL(generic_read_dir);
EXPORT_SYMBOL(noop_fsync);

}  // namespace orvek
