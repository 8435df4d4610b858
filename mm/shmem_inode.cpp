// tmpfs inodes and names: the inode cache, inode creation with its number
// and inode-space charge, and the directory operations. Directories hold
// their entries only in the dentry cache; each entry pins its dentry, adds
// 20 bytes to the directory's size and has a stable offset in the
// directory's offset map. Short symlink bodies live in a kmalloc'd copy,
// longer ones in page 0 of the link's mapping.
//
// Extended attributes live in each inode's in-memory store, charged to the
// instance's inode space when it is limited; ACLs live in the inode's ACL
// cache only.
#include <orvek/arch/atomic.h>
#include <orvek/dcache.h>
#include <orvek/delayed_call.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fileattr.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/posix_acl.h>
#include <orvek/random.h>
#include <orvek/sched.h>
#include <orvek/security.h>
#include <orvek/shmem_fs.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/writeback.h>

#include "shmem_internal.h"

namespace orvek {

namespace {

// Directory table. Lookup can use simple_lookup because a name without a dentry in the cache does
// not exist, so there is nothing further to search. No xattr get or set appears in these tables;
// those calls go through shmem_xattr_handlers.
const inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename2,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
    .tmpfile = shmem_tmpfile,
    .set_acl = simple_set_acl,
    .fileattr_set = shmem_fileattr_set,
    .fileattr_get = shmem_fileattr_get,
    .get_offset_ctx = shmem_get_offset_ctx,
};

// Regular files and directories are the two kinds with the fileattr pair, so inode flags cannot be
// read or set on links and special files.
const inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
    .set_acl = simple_set_acl,
    .fileattr_set = shmem_fileattr_set,
    .fileattr_get = shmem_fileattr_get,
};
const inode_operations shmem_special_inode_operations = {
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
    .set_acl = simple_set_acl,
};
// Short links: simple_get_link hands out i_link directly, so no folio has to be held while the
// body is read. Neither link table has set_acl, since symlinks carry no ACLs.
const inode_operations shmem_short_symlink_operations = {
    .get_link = simple_get_link,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
};
// Long links: the body sits in a folio, so shmem_get_link must hold a reference until the caller
// has finished reading.
const inode_operations shmem_symlink_inode_operations = {
    .get_link = shmem_get_link,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
};

// The directory gained or lost an entry: sizes and times.
void dir_entry_added(inode* dir)
{
    dir->i_size += BOGO_DIRENT_SIZE;
    // inode_set_ctime_current returns the time it stored, so mtime and ctime come out identical.
    dir->i_mtime = inode_set_ctime_current(dir);
    inode_maybe_inc_iversion(dir, true);
}

}  // namespace

// ---- The inode cache -------------------------------------------------------------

void shmem_init_inode(void* obj) { inode_init_once(&static_cast<shmem_inode*>(obj)->vfs_inode); }

inode* shmem_alloc_inode(superblock* sb)
{
    // Allocating against the superblock's inode LRU prepares for the inode being put on that list
    // later. A recycled object may still hold the previous inode's fields, which is why
    // __shmem_get_inode clears them.
    auto* info = static_cast<shmem_inode*>(kmem_cache_alloc_lru(shmem_inode_cache(), &sb->s_inode_lru, GFP_KERNEL));
    // The null test is needed because the address of a member inside a null object need not be
    // null itself.
    return info ? &info->vfs_inode : nullptr;
}

// Undoes the simple_offset_init done for directories in __shmem_get_inode. Other kinds never had
// their map set up, hence the type test.
void shmem_destroy_inode(inode* ino)
{
    if (S_ISDIR(ino->i_mode))
        simple_offset_destroy(shmem_get_offset_ctx(ino));
}

void shmem_free_in_core_inode(inode* ino)
{
    // The body copied by shmem_symlink lives as long as the in-core inode. A long link has no such
    // copy and leaves i_link unset.
    if (S_ISLNK(ino->i_mode))
        kfree(ino->i_link);
    kmem_cache_free(shmem_inode_cache(), SHMEM_I(ino));
}

offset_ctx* shmem_get_offset_ctx(inode* ino) { return &SHMEM_I(ino)->dir_offsets; }

// ---- Creation ----------------------------------------------------------------------

inode* __shmem_get_inode(mnt_idmap* idmap, superblock* sb, inode* dir, umode_t mode, dev_t dev, unsigned long flags)
{
    shmem_sb* sbinfo = SHMEM_SB(sb);
    unsigned long ino_nr;
    // The inode's space and number are taken first. From here on the charge must be returned: by
    // hand if new_inode fails, and by eviction through iput once the inode exists.
    int err = shmem_reserve_inode(sb, &ino_nr);
    if (err)
        return ERR_PTR<inode>(err);

    inode* ino = new_inode(sb);
    if (!ino) {
        shmem_free_inode(sb, 0);
        return ERR_PTR<inode>(-ENOSPC);
    }
    ino->i_ino = ino_nr;
    inode_init_owner(idmap, ino, dir, mode);
    ino->i_blocks = 0;
    ino->i_atime = ino->i_mtime = inode_set_ctime_current(ino);
    ino->i_generation = get_random_u32();

    shmem_inode* info = SHMEM_I(ino);
    // Clears every field laid out before vfs_inode and leaves the already initialised inode alone.
    // It has to come before the assignments below, and a field placed after vfs_inode would not be
    // covered.
    memset(info, 0, offsetof(shmem_inode, vfs_inode));
    // F_SEAL_SEAL forbids adding seals, so a new file starts out unsealable until something
    // replaces this value.
    info->seals = F_SEAL_SEAL;
    // Only this bit is kept. It decides whether shmem_reacct_size charges by file size or leaves
    // the accounting to the pages.
    info->flags = flags & VM_NORESERVE;
    info->crtime = ino->i_mtime;
    // There is no parent for the kernel's own files, as __shmem_file_setup passes a null dir; they
    // start without flags.
    info->fsflags = dir ? (SHMEM_I(dir)->fsflags & SHMEM_FL_INHERITED) : 0;
    if (info->fsflags)
        inode_set_flags(ino, (info->fsflags & FS_NOATIME_FL) ? S_NOATIME : 0, S_NOATIME | S_APPEND | S_IMMUTABLE);
    spin_lock_init(&info->lock);
    INIT_LIST_HEAD(&info->shrinklist);
    INIT_LIST_HEAD(&info->swaplist);
    // Without swap there is nowhere to write the pages, so the mapping is marked to keep reclaim
    // from scanning them in vain.
    if (sbinfo->noswap)
        fetch_or(&ino->i_mapping->flags, 1ul << MAPPING_UNEVICTABLE);
    simple_xattrs_init(&info->xattrs);
    ino->i_acl = ino->i_default_acl = nullptr;

    switch (mode & S_IFMT) {
    case S_IFREG:
        ino->i_mapping->ops = &shmem_aops;
        ino->i_op = &shmem_inode_operations;
        ino->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        // A new inode starts with one link; a directory gets a second for its own "." entry, so an
        // empty one counts 2.
        inc_nlink(ino);
        ino->i_size = SHMEM_DIR_SIZE;
        ino->i_op = &shmem_dir_inode_operations;
        ino->i_fop = &simple_offset_dir_operations;
        simple_offset_init(shmem_get_offset_ctx(ino));
        break;
    // shmem_symlink picks the operation table itself, because the choice depends on the body's
    // length.
    case S_IFLNK: break;
    default:
        // Devices, FIFOs and sockets: init_special_inode chooses the file operations from the mode
        // and, for devices, records dev.
        ino->i_op = &shmem_special_inode_operations;
        init_special_inode(ino, mode, dev);
        break;
    }
    return ino;
}

// Shared by create, mkdir and the whiteout. The steps that can fail come first, so up to that
// point iput alone undoes the inode and its charge; the directory's size and the dentry change
// only after success.
int shmem_mknod(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, dev_t dev)
{
    inode* ino = __shmem_get_inode(idmap, dir->i_sb, dir, mode, dev, VM_NORESERVE);
    if (IS_ERR(ino))
        return int(PTR_ERR(ino));
    int error = simple_acl_create(dir, ino);
    if (!error)
        error = simple_offset_add(shmem_get_offset_ctx(dir), d);
    if (error) {
        iput(ino);
        return error;
    }
    dir_entry_added(dir);
    d_instantiate(d, ino);
    dget(d);  // the name pins its dentry
    return 0;
}

int shmem_create(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, bool)
{
    return shmem_mknod(idmap, dir, d, mode | S_IFREG, 0);
}

int shmem_mkdir(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode)
{
    int error = shmem_mknod(idmap, dir, d, mode | S_IFDIR, 0);
    if (error)
        return error;
    // The child's ".." is a link to the parent: a parent with no subdirectories goes from 2 to 3.
    inc_nlink(dir);
    return 0;
}

// Makes an inode with no name: the directory gets no offset entry and no size change. d_tmpfile
// drops the link count to 0, which is how shmem_link later recognises that the first name is free.
int shmem_tmpfile(mnt_idmap* idmap, inode* dir, file* f, umode_t mode)
{
    inode* ino = __shmem_get_inode(idmap, dir->i_sb, dir, mode, 0, VM_NORESERVE);
    if (IS_ERR(ino))
        return int(PTR_ERR(ino));
    int error = simple_acl_create(dir, ino);
    if (error) {
        iput(ino);
        return error;
    }
    d_tmpfile(f, ino);
    return finish_open(f, f->f_path.dentry, nullptr);
}

int shmem_link(dentry* old_dentry, inode* dir, dentry* d)
{
    inode* ino = d_inode(old_dentry);
    // A file made without a name takes its first one free; every further
    // name costs inode space.
    bool charged = false;
    // Mirrors shmem_unlink. A file created by name with two more links has paid three charges;
    // unlinking at counts 3 and 2 refunds two, and eviction refunds the last.
    if (ino->i_nlink && !(ino->i_sb->s_flags & SB_KERNMOUNT)) {
        int ret = shmem_reserve_inode(ino->i_sb, nullptr);
        if (ret)
            return ret;
        charged = true;
    }
    // The last step that can fail, so it precedes all changes to sizes, counts and references.
    int ret = simple_offset_add(shmem_get_offset_ctx(dir), d);
    if (ret) {
        if (charged)
            shmem_free_inode(ino->i_sb, 0);
        return ret;
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = inode_set_ctime_current(ino);
    inode_maybe_inc_iversion(dir, true);
    inc_nlink(ino);
    // d_instantiate takes over an inode reference, so the new dentry needs one of its own beside
    // that of the old name.
    ihold(ino);
    dget(d);
    d_instantiate(d, ino);
    return 0;
}

int shmem_unlink(inode* dir, dentry* d)
{
    inode* ino = d_inode(d);
    // Read before drop_nlink below. The last name refunds nothing here because its charge belongs
    // to the inode, which may still be open. Directories are left out since their extra links are
    // "." and "..", which were never charged.
    if (ino->i_nlink > 1 && !S_ISDIR(ino->i_mode))
        shmem_free_inode(ino->i_sb, 0);
    simple_offset_remove(shmem_get_offset_ctx(dir), d);
    dir->i_size -= BOGO_DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = inode_set_ctime_current(ino);
    inode_maybe_inc_iversion(dir, true);
    drop_nlink(ino);
    // Drops the pin that the name took when it was created; the caller still holds its own
    // reference.
    dput(d);
    return 0;
}

int shmem_rmdir(inode* dir, dentry* d)
{
    if (!simple_empty(d))
        return -ENOTEMPTY;
    // Takes away the "." link, and the next line the parent's link from "..". shmem_unlink then
    // removes the name itself, so the child goes 2, 1, 0.
    drop_nlink(d_inode(d));
    drop_nlink(dir);
    return shmem_unlink(dir, d);
}

namespace {

// Leaves a character device 0:0 under the old name.
int shmem_whiteout(mnt_idmap* idmap, inode* old_dir, dentry* old_dentry)
{
    dentry* whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
    if (!whiteout)
        return -ENOMEM;
    // shmem_mknod takes its own reference for the name, so the one from d_alloc can be dropped
    // right after, whether or not it succeeded. It also adds 20 bytes to old_dir, which the rename
    // subtracts again.
    int error = shmem_mknod(idmap, old_dir, whiteout, S_IFCHR | 0, 0);
    dput(whiteout);
    if (error)
        return error;
    // The whiteout goes into the hash while the old dentry is still there;
    // the rename then moves the old one away.
    d_rehash(whiteout);
    return 0;
}

}  // namespace

int shmem_rename2(mnt_idmap* idmap, inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
                  unsigned int flags)
{
    inode* ino = d_inode(old_dentry);
    // Used for source and target alike: the VFS lets a directory replace only a directory, and a
    // non-directory only a non-directory.
    bool they_are_dirs = S_ISDIR(ino->i_mode);
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    // An exchange leaves both names in place, so it returns before the code below that moves an
    // entry's size from one directory to the other.
    if (flags & RENAME_EXCHANGE)
        return simple_offset_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    // Passes also when the target is a plain file or does not exist, since neither has children.
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (flags & RENAME_WHITEOUT) {
        int error = shmem_whiteout(idmap, old_dir, old_dentry);
        if (error)
            return error;
    }
    // Can fail, so it runs before the target is unlinked and before link counts and sizes change.
    int error = simple_offset_rename(old_dir, old_dentry, new_dir, new_dentry);
    if (error)
        return error;
    if (d_really_is_positive(new_dentry)) {
        (void)shmem_unlink(new_dir, new_dentry);
        // shmem_unlink removed the target's name link; this removes its "." link, taking it from 2
        // to 0. new_dir loses the target's ".." and gains the moved directory's, so its count
        // stays; old_dir just loses one.
        if (they_are_dirs) {
            drop_nlink(d_inode(new_dentry));
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    // When a target was replaced, shmem_unlink has already taken 20 bytes from new_dir, so a size
    // of 60 goes to 40 and back to 60.
    old_dir->i_size -= BOGO_DIRENT_SIZE;
    new_dir->i_size += BOGO_DIRENT_SIZE;
    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    inode_maybe_inc_iversion(old_dir, true);
    inode_maybe_inc_iversion(new_dir, true);
    return 0;
}

int shmem_symlink(mnt_idmap* idmap, inode* dir, dentry* d, const char* symname)
{
    // The length includes the terminating NUL. With 4096-byte pages, a target of 4095 characters
    // just fits and one of 4096 is refused.
    size_t len = strlen(symname) + 1;
    if (len > PAGE_SIZE)
        return -ENAMETOOLONG;
    inode* ino = __shmem_get_inode(idmap, dir->i_sb, dir, S_IFLNK | 0777, 0, VM_NORESERVE);
    if (IS_ERR(ino))
        return int(PTR_ERR(ino));
    int error = simple_offset_add(shmem_get_offset_ctx(dir), d);
    if (error) {
        iput(ino);
        return error;
    }
    // The size reported for a link leaves out the NUL.
    ino->i_size = loff_t(len - 1);
    if (len <= SHORT_SYMLINK_LEN) {
        ino->i_link = static_cast<char*>(kmemdup(symname, len, GFP_KERNEL));
        if (!ino->i_link) {
            error = -ENOMEM;
            goto out_remove_offset;
        }
        ino->i_op = &shmem_short_symlink_operations;
    } else {
        // Keeps the page out of high memory, so that page_address works on it here and in
        // shmem_get_link without a mapping step.
        inode_nohighmem(ino);
        folio* f;
        // Creates page 0 and returns it locked with a reference held.
        error = shmem_get_folio(ino, 0, &f, SHMEM_GET_WRITE);
        if (error)
            goto out_remove_offset;
        ino->i_mapping->ops = &shmem_aops;
        ino->i_op = &shmem_symlink_inode_operations;
        memcpy(page_address(&f->pg), symname, len);
        // Set only after the copy: the lockless branch of shmem_get_link takes this flag as proof
        // that the body is complete.
        folio_set_flag(f, PG_uptodate);
        // The page is the body's only copy: dirty, so that neither reclaim
        // nor dropping the caches takes it for a clean one.
        folio_mark_dirty(f);
        folio_unlock(f);
        folio_put(f);
    }
    dir_entry_added(dir);
    d_instantiate(d, ino);
    dget(d);
    return 0;

out_remove_offset:
    // Takes back the offset given to the name. The directory's size and the dentry have not been
    // touched yet, and iput returns the inode's charge.
    simple_offset_remove(shmem_get_offset_ctx(dir), d);
    iput(ino);
    return error;
}

namespace {

void shmem_put_link(void* arg)
{
    // Runs when the caller has finished with the link body, and gives back the folio reference
    // that shmem_get_link kept.
    auto* f = static_cast<folio*>(arg);
    folio_mark_accessed(f);
    folio_put(f);
}

}  // namespace

const char* shmem_get_link(dentry* d, inode* ino, delayed_call* done)
{
    folio* f = nullptr;
    // A null dentry means an RCU path walk, where sleeping is not allowed. The folio is therefore
    // only looked up, neither locked nor created, and -ECHILD makes the walk start again in the
    // mode that passes a dentry.
    if (!d) {
        f = __filemap_get_folio(ino->i_mapping, 0, 0, gfp_t{});
        if (IS_ERR_OR_NULL(f))
            return ERR_PTR<const char>(-ECHILD);
        if (!folio_test_uptodate(f)) {
            folio_put(f);
            return ERR_PTR<const char>(-ECHILD);
        }
    } else {
        int error = shmem_get_folio(ino, 0, &f, SHMEM_GET_READ);
        if (error)
            return ERR_PTR<const char>(error);
        if (!f)
            return ERR_PTR<const char>(-ECHILD);
        // Only the lock is dropped. The reference stays so that the returned pointer remains valid
        // until shmem_put_link runs.
        folio_unlock(f);
    }
    set_delayed_call(done, shmem_put_link, f);
    return static_cast<const char*>(page_address(&f->pg));
}

// ---- Attributes ----------------------------------------------------------------------

int shmem_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int)
{
    inode* ino = d_inode(p->dentry);
    shmem_inode* info = SHMEM_I(ino);
    // Pages allocated but not swapped out should be in the mapping. With alloced 10, swapped 3 and
    // nr_pages 5, the expected 7 does not match, so the counters are brought up to date before the
    // block count is reported.
    if (info->alloced - info->swapped != READ_ONCE(ino->i_mapping->nr_pages))
        shmem_recalc_inode(ino, 0, 0);
    if (info->fsflags & FS_APPEND_FL)
        stat->attributes |= STATX_ATTR_APPEND;
    if (info->fsflags & FS_IMMUTABLE_FL)
        stat->attributes |= STATX_ATTR_IMMUTABLE;
    if (info->fsflags & FS_NODUMP_FL)
        stat->attributes |= STATX_ATTR_NODUMP;
    // Tells the caller which attributes are supported, so that a clear bit reads as "not set"
    // rather than "unknown".
    stat->attributes_mask |= STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE | STATX_ATTR_NODUMP;
    generic_fillattr(idmap, request_mask, ino, stat);
    if (request_mask & STATX_BTIME) {
        stat->result_mask |= STATX_BTIME;
        stat->btime = info->crtime;
    }
    return 0;
}

namespace {

// The overcommit charge of a file whose pages are accounted by size.
int shmem_reacct_size(shmem_inode* info, loff_t oldsize, loff_t newsize)
{
    if (info->flags & VM_NORESERVE)
        return 0;
    // Only the difference in whole pages counts: growing from 2 to 5 pages charges 3, shrinking
    // back returns 3, and a change within the same page count does nothing.
    long oldpages = shmem_size_pages(oldsize);
    long newpages = shmem_size_pages(newsize);
    if (newpages > oldpages) {
        long pages = newpages - oldpages;
        return __vm_enough_memory(current->mm, pages, cap_vm_enough_memory(current->mm, pages)) ? -ENOMEM : 0;
    }
    if (newpages < oldpages)
        vm_unacct_memory(oldpages - newpages);
    return 0;
}

}  // namespace

int shmem_setattr(mnt_idmap* idmap, dentry* d, iattr* attr)
{
    inode* ino = d_inode(d);
    shmem_inode* info = SHMEM_I(ino);
    bool update_mtime = false;
    bool update_ctime = true;

    int error = setattr_prepare(idmap, d, attr);
    if (error)
        return error;
    if ((info->seals & F_SEAL_EXEC) && (attr->ia_valid & ATTR_MODE)) {
        // The XOR leaves the bits that change. Going from 0644 to 0600 touches no execute bit and
        // passes; 0644 to 0755 changes 0111 and is refused.
        if ((ino->i_mode ^ attr->ia_mode) & 0111)
            return -EPERM;
    }
    if (S_ISREG(ino->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
        loff_t oldsize = ino->i_size;
        loff_t newsize = attr->ia_size;
        if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) || (newsize > oldsize && (info->seals & F_SEAL_GROW)))
            return -EPERM;
        if (newsize != oldsize) {
            // Growth may fail for lack of memory, so the charge is settled before the new size
            // becomes visible.
            error = shmem_reacct_size(info, oldsize, newsize);
            if (error)
                return error;
            WRITE_ONCE(ino->i_size, newsize);
            update_mtime = true;
        } else {
            update_ctime = false;
        }
        if (newsize <= oldsize) {
            // Rounds up to the first page wholly past the new end. With 4096-byte pages, a new
            // size of 5000 gives 8192: the page holding byte 5000 stays mapped, and unmapping is
            // needed only if the old size was above 8192.
            loff_t holebegin = loff_t((u64(newsize) + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1));
            if (oldsize > holebegin)
                unmap_mapping_range(ino->i_mapping, holebegin, 0, 1);
            if (info->alloced)
                shmem_truncate_range(ino, newsize, -1);
            // Private copies made meanwhile go too.
            if (oldsize > holebegin)
                unmap_mapping_range(ino->i_mapping, holebegin, 0, 1);
        }
    }
    setattr_copy(idmap, ino, attr);
    // The access ACL follows the new mode bits.
    if (attr->ia_valid & ATTR_MODE)
        error = posix_acl_chmod(idmap, d, ino->i_mode);
    // Setting the size a file already has leaves ctime, mtime and the version as they were.
    if (!error && update_ctime) {
        inode_set_ctime_current(ino);
        if (update_mtime)
            ino->i_mtime = ino->i_ctime;
        inode_maybe_inc_iversion(ino, true);
    }
    return error;
}

int shmem_fileattr_get(dentry* d, fileattr* fa)
{
    fileattr_fill_flags(fa, SHMEM_I(d_inode(d))->fsflags & SHMEM_FL_USER_VISIBLE);
    return 0;
}

int shmem_fileattr_set(mnt_idmap*, dentry* d, fileattr* fa)
{
    inode* ino = d_inode(d);
    shmem_inode* info = SHMEM_I(ino);
    // The extended form is accepted only if it carries nothing beyond the common flags, because
    // extent sizes and project IDs have nowhere to be stored here.
    if (fa->fsx_valid && ((fa->fsx_xflags & ~(FS_XFLAG_COMMON)) || fa->fsx_extsize != 0 || fa->fsx_projid != 0 ||
                          fa->fsx_cowextsize != 0))
        return -EOPNOTSUPP;
    if (fa->flags & ~SHMEM_FL_USER_MODIFIABLE)
        return -EOPNOTSUPP;
    // Replaces the modifiable bits as a set, so a flag missing from fa->flags is cleared, while
    // bits outside that set survive.
    info->fsflags = (info->fsflags & ~SHMEM_FL_USER_MODIFIABLE) | fa->flags;
    unsigned int iflags = 0;
    if (info->fsflags & FS_NOATIME_FL)
        iflags |= S_NOATIME;
    if (info->fsflags & FS_APPEND_FL)
        iflags |= S_APPEND;
    if (info->fsflags & FS_IMMUTABLE_FL)
        iflags |= S_IMMUTABLE;
    // The mask names all three bits, so one that is absent from iflags is switched off in the
    // inode as well.
    inode_set_flags(ino, iflags, S_NOATIME | S_APPEND | S_IMMUTABLE);
    inode_set_ctime_current(ino);
    inode_maybe_inc_iversion(ino, true);
    return 0;
}

// ---- Extended attributes ---------------------------------------------------------

int shmem_xattr_handler_get(const xattr_handler* handler, dentry*, inode* ino, const char* name, void* buffer,
                            size_t size)
{
    // The handler receives the name without its prefix. The store is keyed by the full name, which
    // keeps "user.a" and "trusted.a" apart although all handlers share one store per inode.
    name = xattr_full_name(handler, name);
    return simple_xattr_get(&SHMEM_I(ino)->xattrs, name, buffer, size);
}

int shmem_xattr_handler_set(const xattr_handler* handler, mnt_idmap*, dentry*, inode* ino, const char* name,
                            const void* value, size_t size, int flags)
{
    shmem_inode* info = SHMEM_I(ino);
    shmem_sb* sbinfo = SHMEM_SB(ino->i_sb);
    size_t ispace = 0;

    name = xattr_full_name(handler, name);
    // A new value is charged to the instance's inode space; a removal
    // never needs space.
    if (value && sbinfo->max_inodes) {
        // The charge is taken before the value is stored, and the lock is held just for the
        // counter. Replacing a value that costs 100 with one that costs 150 needs 150 free at
        // first; the 100 comes back below, for a net cost of 50.
        ispace = simple_xattr_space(name, size);
        spin_guard g(&sbinfo->stat_lock);
        if (sbinfo->free_ispace < ispace)
            return -ENOSPC;
        sbinfo->free_ispace -= ispace;
    }
    simple_xattr* old_xattr = simple_xattr_set(&info->xattrs, name, value, size, flags);
    if (IS_ERR(old_xattr)) {
        // The store kept its old contents, so the advance charge is returned. ispace is 0 for a
        // removal or an unlimited instance, which had none.
        if (ispace) {
            spin_guard g(&sbinfo->stat_lock);
            sbinfo->free_ispace += ispace;
        }
        return int(PTR_ERR(old_xattr));
    }
    // Set when a value was replaced or removed. It is out of the store and owned here, so its
    // space is measured before it is freed.
    if (old_xattr) {
        if (sbinfo->max_inodes) {
            spin_guard g(&sbinfo->stat_lock);
            sbinfo->free_ispace += simple_xattr_space(old_xattr->name, old_xattr->size);
        }
        simple_xattr_free(old_xattr);
    }
    inode_set_ctime_current(ino);
    inode_maybe_inc_iversion(ino, true);
    return 0;
}

ssize_t shmem_listxattr(dentry* d, char* buffer, size_t size)
{
    return simple_xattr_list(d_inode(d), &SHMEM_I(d_inode(d))->xattrs, buffer, size);
}

namespace {

// The three handlers differ only in prefix; the shared get and set functions rebuild the full name
// from the handler they are given.
const xattr_handler shmem_security_xattr_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .flags = 0,
    .get = shmem_xattr_handler_get,
    .set = shmem_xattr_handler_set,
};

const xattr_handler shmem_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = 0,
    .get = shmem_xattr_handler_get,
    .set = shmem_xattr_handler_set,
};

const xattr_handler shmem_user_xattr_handler = {
    .prefix = XATTR_USER_PREFIX,
    .flags = 0,
    .get = shmem_xattr_handler_get,
    .set = shmem_xattr_handler_set,
};

}  // namespace

// The null entry ends the list, so new handlers go before it.
const xattr_handler* const shmem_xattr_handlers[] = {
    &shmem_security_xattr_handler,
    &shmem_trusted_xattr_handler,
    &shmem_user_xattr_handler,
    nullptr,
};

}  // namespace orvek
