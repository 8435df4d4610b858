// Bad inodes: inodes whose reading from the medium failed. Every operation
// fails with -EIO, opening them too, and they are evicted like any other.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/timekeeping.h>

#include "internal.h"

namespace orvek {

namespace {

// Gives an inode that could not be read operation tables whose entries return -EIO, so callers
// need no special case for it. make_bad_inode unhashes the inode and installs both tables, and
// is_bad_inode recognises it by the table it points to. iget_failed does the same for a new, still
// locked inode and then lets go of it.
int bad_file_open(inode*, file*) { return -EIO; }

// Open is the one entry needed: as it fails, no file gets as far as reading or writing through
// this table.
const file_operations bad_file_ops = {.open = bad_file_open};

// Operations that return a pointer carry the error inside it, so callers must test with IS_ERR;
// the value is not null.
dentry* bad_inode_lookup(inode*, dentry*, unsigned int) { return ERR_PTR<dentry>(-EIO); }
const char* bad_inode_get_link(dentry*, inode*, delayed_call*) { return ERR_PTR<const char>(-EIO); }
int bad_inode_permission(mnt_idmap*, inode*, int) { return -EIO; }
posix_acl* bad_inode_get_inode_acl(inode*, int, bool) { return ERR_PTR<posix_acl>(-EIO); }
int bad_inode_readlink(dentry*, char*, int) { return -EIO; }
int bad_inode_create(mnt_idmap*, inode*, dentry*, umode_t, bool) { return -EIO; }
int bad_inode_link(dentry*, inode*, dentry*) { return -EIO; }
int bad_inode_unlink(inode*, dentry*) { return -EIO; }
int bad_inode_symlink(mnt_idmap*, inode*, dentry*, const char*) { return -EIO; }
int bad_inode_mkdir(mnt_idmap*, inode*, dentry*, umode_t) { return -EIO; }
int bad_inode_rmdir(inode*, dentry*) { return -EIO; }
int bad_inode_mknod(mnt_idmap*, inode*, dentry*, umode_t, dev_t) { return -EIO; }
int bad_inode_rename(mnt_idmap*, inode*, dentry*, inode*, dentry*, unsigned int) { return -EIO; }
int bad_inode_setattr(mnt_idmap*, dentry*, iattr*) { return -EIO; }
int bad_inode_getattr(mnt_idmap*, const path*, kstat*, u32, unsigned int) { return -EIO; }
ssize_t bad_inode_listxattr(dentry*, char*, size_t) { return -EIO; }
int bad_inode_fiemap(inode*, fiemap_extent_info*, u64, u64) { return -EIO; }
int bad_inode_update_time(inode*, int) { return -EIO; }
int bad_inode_atomic_open(inode*, dentry*, file*, unsigned, umode_t) { return -EIO; }
int bad_inode_tmpfile(mnt_idmap*, inode*, file*, umode_t) { return -EIO; }
int bad_inode_set_acl(mnt_idmap*, dentry*, posix_acl*, int) { return -EIO; }

const inode_operations bad_inode_ops = {
    .lookup = bad_inode_lookup,
    .get_link = bad_inode_get_link,
    .permission = bad_inode_permission,
    .get_inode_acl = bad_inode_get_inode_acl,
    .readlink = bad_inode_readlink,
    .create = bad_inode_create,
    .link = bad_inode_link,
    .unlink = bad_inode_unlink,
    .symlink = bad_inode_symlink,
    .mkdir = bad_inode_mkdir,
    .rmdir = bad_inode_rmdir,
    .mknod = bad_inode_mknod,
    .rename = bad_inode_rename,
    .setattr = bad_inode_setattr,
    .getattr = bad_inode_getattr,
    .listxattr = bad_inode_listxattr,
    .fiemap = bad_inode_fiemap,
    .update_time = bad_inode_update_time,
    .atomic_open = bad_inode_atomic_open,
    .tmpfile = bad_inode_tmpfile,
    .set_acl = bad_inode_set_acl,
};

}  // namespace

void make_bad_inode(inode* ino)
{
    // Unhashed first, so that a later lookup by number does not find the failed inode.
    remove_inode_hash(ino);
    ino->i_mode = S_IFREG;
    timespec64 now;
    ktime_get_coarse_real_ts64(&now);
    ino->i_ctime = now;
    ino->i_atime = now;
    ino->i_mtime = now;
    ino->i_op = &bad_inode_ops;
    ino->i_opflags &= ~IOP_XATTR;
    ino->i_fop = &bad_file_ops;
}

// Compares addresses, so an inode with its own copy of these operations would not count as bad.
bool is_bad_inode(inode* ino) { return ino->i_op == &bad_inode_ops; }

// The order matters: unlocking wakes those waiting for the inode, and they must already find it
// bad. iput then drops the caller's reference, so ino must not be used after this call.
void iget_failed(inode* ino)
{
    make_bad_inode(ino);
    unlock_new_inode(ino);
    iput(ino);
}

EXPORT_SYMBOL(iget_failed);
EXPORT_SYMBOL(is_bad_inode);
EXPORT_SYMBOL(make_bad_inode);

}  // namespace orvek
