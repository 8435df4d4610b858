// Overlay inodes: their identity in the inode cache, the trap inodes that
// mark layer roots, and the inode operations that forward to the real
// object of one layer under the mounter's credentials.
#include <orvek/bitops.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fileattr.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/posix_acl.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/xattr.h>

#include "overlayfs.h"

namespace orvek {


namespace {

// Every real-layer call runs under the mounter's credentials.
class ovl_creds_guard {
public:
    // The switch lasts until the end of the enclosing scope. Methods that need the caller's own
    // credentials again afterwards put the guard in an inner block.
    explicit ovl_creds_guard(superblock* sb) : old_(ovl_override_creds(sb)) {}
    ~ovl_creds_guard() { revert_creds(old_); }
    // A copy would restore the old credentials a second time.
    ovl_creds_guard(const ovl_creds_guard&) = delete;
    ovl_creds_guard& operator=(const ovl_creds_guard&) = delete;

private:
    const cred* old_;
};

}  // namespace

// Access must pass twice: first the caller against the overlay inode, then the mounter against the
// real one. Since the second check runs with other credentials, it cannot stand in for the first.
int ovl_permission(mnt_idmap* idmap, inode* ino, int mask)
{
    path realpath;
    inode* realinode = ovl_i_path_real(ino, &realpath);
    // Torn down under a lockless walk.
    if (!realinode) {
        // A missing real inode is expected only during a lockless walk; -ECHILD makes the walk
        // start again with references held.
        WARN_ON(!(mask & MAY_NOT_BLOCK));
        return -ECHILD;
    }
    // The overlay attributes mirror the real ones: the caller's own check.
    int err = generic_permission(&nop_mnt_idmap, ino, mask);
    if (err)
        return err;
    ovl_creds_guard g(ino->i_sb);
    // On a lower regular file a mask of MAY_READ | MAY_WRITE becomes MAY_READ, and MAY_WRITE |
    // MAY_APPEND becomes MAY_READ too. Special files keep their write bit, and so does an object
    // that already has an upper.
    if (!ovl_inode_upper(ino) && !special_file(realinode->i_mode) && (mask & MAY_WRITE)) {
        // The mounter needs to read what it will copy up, not write it.
        mask &= ~(MAY_WRITE | MAY_APPEND);
        mask |= MAY_READ;
    }
    (void)idmap;
    return inode_permission(mnt_idmap_of(realpath.mnt), realinode, mask);
}

// The change is checked against the overlay inode as the caller, the object is copied up, and the
// change is then made on the upper inode as the mounter. From ovl_want_write on, each exit has to
// pass ovl_drop_write.
int ovl_setattr(mnt_idmap*, dentry* d, iattr* attr)
{
    int err = setattr_prepare(&nop_mnt_idmap, d, attr);
    if (err)
        return err;
    err = ovl_want_write(d);
    if (err)
        return err;
    bool size_change = attr->ia_valid & ATTR_SIZE;
    // A new size needs the contents in the upper, so a copy of the metadata alone will not do.
    err = size_change ? ovl_copy_up_with_data(d) : ovl_copy_up(d);
    if (!err) {
        inode* winode = nullptr;
        dentry* upperdentry = ovl_dentry_upper(d);
        if (size_change) {
            winode = d_inode(upperdentry);
            // Write access is taken for the length of a truncation, which refuses one on a file
            // that is being executed. The winode variable stays null without a size change, and
            // that tells the end of the block whether there is something to give back.
            err = get_write_access(winode);
            if (err)
                goto out_drop_write;
        }
        // notify_change works out the new mode from the kill bits itself and must not be handed an
        // explicit mode beside them.
        if (attr->ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID))
            attr->ia_valid &= ~ATTR_MODE;
        // The real file system must neither use an overlay file nor assume
        // that an open truncated already.
        attr->ia_valid &= ~(ATTR_FILE | ATTR_OPEN);
        attr->ia_file = nullptr;
        inode_lock(upperdentry->d_inode);
        {
            ovl_creds_guard g(d->d_sb);
            err = notify_change(mnt_idmap_of(ovl_upper_mnt(OVL_FS(d->d_sb))), upperdentry, attr, nullptr);
        }
        // The attributes are mirrored while the upper inode is still locked, so they match the
        // change just made.
        if (!err)
            ovl_copyattr(d->d_inode);
        inode_unlock(upperdentry->d_inode);
        if (winode)
            put_write_access(winode);
    }
out_drop_write:
    ovl_drop_write(d);
    return err;
}

namespace {

// Blocks of a metacopy file whose data was not looked up yet: the size in
// whole blocks.
u64 ovl_estimate_blocks(const kstat* stat)
{
    // A size of 5000 with 4096-byte blocks rounds up to 8192 bytes, which is 16 units of 512. A
    // block size of 0 would divide by zero, so 512 replaces it: 5000 becomes 5120 bytes, or 10
    // units.
    u64 bs = stat->blksize ? stat->blksize : 512;
    return ((u64(stat->size) + bs - 1) / bs * bs) >> 9;
}

}  // namespace

// The real object that the overlay shows supplies the basic answer. Inode number, device, block
// count and link count are then corrected, so that a file keeps its identity across copy-up where
// that is possible and a metacopy file shows the blocks of its data.
int ovl_getattr(mnt_idmap*, const path* p, kstat* stat, u32 request_mask, unsigned int flags)
{
    dentry* d = p->dentry;
    superblock* sb = d->d_sb;
    ovl_fs* ofs = OVL_FS(sb);
    bool is_dir = S_ISDIR(d->d_inode->i_mode);
    bool samefs = ofs->xino_mode == 0;
    bool metacopy_blocks = ovl_is_metacopy_dentry(d);
    // This picks the pseudo device at the end. It stays 0 unless the inode number reported is that
    // of a lower layer.
    int fsid = 0;
    path realpath;
    int type = ovl_path_real(d, &realpath);
    auto query = [flags](const path* rp, kstat* st, u32 mask) {
        // The flag selects the variant without the security hook and is stripped before the call.
        if (flags & AT_GETATTR_NOSEC)
            return vfs_getattr_nosec(rp, st, mask, flags & ~AT_GETATTR_NOSEC);
        return vfs_getattr(rp, st, mask, flags);
    };
    ovl_creds_guard g(sb);
    int err = query(&realpath, stat, request_mask);
    if (err)
        return err;
    // The overlay's own protection flags.
    if (IS_APPEND(d->d_inode))
        stat->attributes |= STATX_ATTR_APPEND;
    if (IS_IMMUTABLE(d->d_inode))
        stat->attributes |= STATX_ATTR_IMMUTABLE;
    stat->attributes_mask |= STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;

    // Directories skip this part when the layers are on several file systems, because their number
    // is replaced by the overlay's own further down.
    if (!is_dir || samefs) {
        if (!OVL_TYPE_UPPER(type)) {
            fsid = ovl_layer_lower(d)->fsid;
        } else if (OVL_TYPE_ORIGIN(type)) {
            kstat lowerstat;
            u32 lowermask = STATX_INO | STATX_BLOCKS | (!is_dir ? STATX_NLINK : 0);
            path lowerpath;
            ovl_path_lower(d, &lowerpath);
            err = query(&lowerpath, &lowerstat, lowermask);
            if (err)
                return err;
            // The lower number is kept only if it cannot be shared by two overlay objects. A lower
            // file with two links may be copied up into two separate files, so without an index it
            // qualifies only with a link count of 1. With ovl_verify_lower set, only the index
            // flag qualifies.
            if (test_bit(OVL_I_INDEX, &OVL_I(d->d_inode)->flags) ||
                (!ovl_verify_lower(sb) && (is_dir || lowerstat.nlink == 1))) {
                stat->ino = lowerstat.ino;
                // The number and the file system it belongs to have to change together; otherwise
                // the pair of device and inode could match another file.
                fsid = ovl_layer_lower(d)->fsid;
            }
            // If the origin is also the data file, its blocks were fetched by the query above and
            // a further one is saved.
            if (metacopy_blocks && lowerpath.dentry == ovl_dentry_lowerdata(d)) {
                stat->blocks = lowerstat.blocks;
                metacopy_blocks = false;
            }
        }
        if (metacopy_blocks) {
            path datapath;
            ovl_path_lowerdata(d, &datapath);
            // The data file may not have been looked up yet. A stat does not force that lookup but
            // settles for the estimate.
            if (datapath.dentry) {
                kstat datastat;
                err = query(&datapath, &datastat, STATX_BLOCKS);
                if (err)
                    return err;
                stat->blocks = datastat.blocks;
            } else {
                stat->blocks = ovl_estimate_blocks(stat);
            }
        }
    }
    // On one file system real inode numbers do not collide, so the overlay's device fits them all.
    // Otherwise a directory gets the overlay's device with the overlay inode's number, and another
    // object gets the pseudo device of the file system that supplied its number.
    if (samefs) {
        stat->dev = sb->s_dev;
    } else if (is_dir) {
        stat->dev = sb->s_dev;
        stat->ino = d->d_inode->i_ino;
    } else {
        stat->dev = ofs->fs[fsid].pseudo_dev;
    }
    // Neither layer's count covers the subdirectories of a merged directory; 1 tells tools not to
    // derive their number from it.
    if (is_dir && OVL_TYPE_MERGE(type))
        stat->nlink = 1;
    // The overlay inode holds the count that ovl_get_inode worked out from the index, while the
    // upper file's own count also includes the index entry.
    if (!is_dir && test_bit(OVL_I_INDEX, &OVL_I(d->d_inode)->flags))
        stat->nlink = d->d_inode->i_nlink;
    return 0;
}

// ---- extended attributes ----

bool ovl_is_private_xattr(superblock* sb, const char* name)
{
    const char* prefix = ovl_xattr_prefix(OVL_FS(sb));
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

int ovl_xattr_get(dentry* d, inode* ino, const char* name, void* value, size_t size)
{
    path realpath;
    inode* realinode = ovl_i_path_real(ino, &realpath);
    if (!realinode)
        return -ECHILD;
    ovl_creds_guard g(d->d_sb);
    return int(vfs_getxattr(mnt_idmap_of(realpath.mnt), realpath.dentry, name, value, size));
}

// A null value asks for removal. Either way the change lands on the upper, with a copy-up first if
// there is none yet.
int ovl_xattr_set(dentry* d, inode* ino, const char* name, const void* value, size_t size, int flags)
{
    dentry* upperdentry = ovl_i_dentry_upper(ino);
    dentry* realdentry = upperdentry ? upperdentry : ovl_dentry_lower(d);
    int err = ovl_want_write(d);
    if (err)
        return err;
    if (!value && !upperdentry) {
        // Removing what the lower does not have copies nothing up.
        path realpath;
        ovl_path_lower(d, &realpath);
        ssize_t res;
        {
            ovl_creds_guard g(d->d_sb);
            res = vfs_getxattr(mnt_idmap_of(realpath.mnt), realdentry, name, nullptr, 0);
        }
        if (res < 0) {
            err = int(res);
            goto out_drop_write;
        }
    }
    if (!upperdentry) {
        err = ovl_copy_up(d);
        if (err)
            goto out_drop_write;
        realdentry = ovl_dentry_upper(d);
    }
    {
        mnt_idmap* idmap = mnt_idmap_of(ovl_upper_mnt(OVL_FS(d->d_sb)));
        ovl_creds_guard g(d->d_sb);
        if (value) {
            err = vfs_setxattr(idmap, realdentry, name, value, size, flags);
        } else {
            WARN_ON(flags != XATTR_REPLACE);
            err = vfs_removexattr(idmap, realdentry, name);
        }
    }
    // Runs after a failed call as well, and simply mirrors whatever state the upper inode is in.
    ovl_copyattr(ino);
out_drop_write:
    ovl_drop_write(d);
    return err;
}

namespace {

// The overlay's own names are hidden first, even from a privileged caller. The capability test
// needs the caller's credentials, so ovl_listxattr calls this after its guard has ended.
bool ovl_can_list(superblock* sb, const char* s)
{
    if (ovl_is_private_xattr(sb, s))
        return false;
    // "trusted." names only for a privileged caller.
    if (strncmp(s, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN) != 0)
        return true;
    return ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
}

}  // namespace

// The real list is fetched whole and hidden names are cut out in place. With "user.a", "trusted.b"
// and "user.c" the real length is 7 + 10 + 7 = 24; an unprivileged caller loses the middle name
// and gets 14.
ssize_t ovl_listxattr(dentry* d, char* list, size_t size)
{
    dentry* realdentry = ovl_dentry_real(d);
    ssize_t res;
    {
        ovl_creds_guard g(d->d_sb);
        res = vfs_listxattr(realdentry, list, size);
    }
    // With size 0 the caller asks for a length and there is no list to filter, so the answer may
    // be larger than the list it gets later.
    if (res <= 0 || size == 0)
        return res;
    size_t len = size_t(res);
    for (char* s = list; len;) {
        size_t slen = strnlen(s, len) + 1;
        // A name without its terminator.
        if (WARN_ON(slen > len))
            return -EIO;
        len -= slen;
        // After a cut s stays where it is, since the next name has moved there; len has already
        // been reduced and is exactly the length of the tail to move.
        if (!ovl_can_list(d->d_sb, s)) {
            res -= ssize_t(slen);
            memmove(s, s + slen, len);
        } else {
            s += slen;
        }
    }
    return res;
}

int ovl_update_time(inode* ino, int flags)
{
    // Other times are not handled here; the methods that change the upper mirror them through
    // ovl_copyattr.
    if (!(flags & S_ATIME))
        return 0;
    ovl_fs* ofs = OVL_FS(ino->i_sb);
    dentry* upperdentry = ovl_i_dentry_upper(ino);
    // A lower object is left alone, so reading a file that was not copied up records no access
    // time.
    if (upperdentry) {
        path upperpath = {ovl_upper_mnt(ofs), upperdentry};
        touch_atime(&upperpath);
        ino->i_atime = d_inode(upperdentry)->i_atime;
    }
    return 0;
}

namespace {

const char* ovl_get_link(dentry* d, inode* ino, delayed_call* done)
{
    // No dentry means a lockless walk, which is told to come back with references.
    if (!d)
        return static_cast<const char*>(ERR_PTR(-ECHILD));
    (void)ino;
    ovl_creds_guard g(d->d_sb);
    return vfs_get_link(ovl_dentry_real(d), done);
}

int ovl_fiemap(inode* ino, fiemap_extent_info* info, u64 start, u64 len)
{
    // The extents belong to the inode that holds the data, which for a metacopy file is not the
    // one that holds the metadata.
    inode* realinode = ovl_inode_realdata(ino);
    if (!realinode)
        return -EIO;
    if (!realinode->i_op->fiemap)
        return -EOPNOTSUPP;
    ovl_creds_guard g(ino->i_sb);
    return realinode->i_op->fiemap(realinode, info, start, len);
}

const inode_operations ovl_file_inode_operations = {
    .permission = ovl_permission,
    .get_inode_acl = ovl_get_inode_acl,
    .setattr = ovl_setattr,
    .getattr = ovl_getattr,
    .listxattr = ovl_listxattr,
    .fiemap = ovl_fiemap,
    .update_time = ovl_update_time,
    .get_acl = ovl_get_acl,
    .set_acl = ovl_set_acl,
    .fileattr_set = ovl_fileattr_set,
    .fileattr_get = ovl_fileattr_get,
};

// There is no permission hook and there are no ACL methods here: symlinks carry no ACLs, and the
// VFS applies its generic check to the mirrored attributes.
const inode_operations ovl_symlink_inode_operations = {
    .get_link = ovl_get_link,
    .setattr = ovl_setattr,
    .getattr = ovl_getattr,
    .listxattr = ovl_listxattr,
    .update_time = ovl_update_time,
};

const inode_operations ovl_special_inode_operations = {
    .permission = ovl_permission,
    .get_inode_acl = ovl_get_inode_acl,
    .setattr = ovl_setattr,
    .getattr = ovl_getattr,
    .listxattr = ovl_listxattr,
    .update_time = ovl_update_time,
    .get_acl = ovl_get_acl,
    .set_acl = ovl_set_acl,
};

// The data never goes through the overlay's page cache; direct I/O is
// admitted at open and served by the real file.
ssize_t ovl_direct_IO(kiocb*, iov_iter*) { return -EINVAL; }

const address_space_operations ovl_aops = {
    .direct_IO = ovl_direct_IO,
};

}  // namespace


namespace {

void ovl_fill_inode(inode* ino, umode_t mode, dev_t rdev)
{
    ino->i_mode = mode;
    // Keeps the VFS from stamping change times on the overlay inode; they are taken from the real
    // inode by ovl_copyattr.
    ino->i_flags |= S_NOCMTIME;
    // Every ACL read goes to the real inode.
    ino->i_acl = ino->i_default_acl = ACL_NO_CACHE();
    switch (mode & S_IFMT) {
    case S_IFREG:
        ino->i_op = &ovl_file_inode_operations;
        ino->i_fop = &ovl_file_operations;
        ino->i_mapping->ops = &ovl_aops;
        break;
    case S_IFDIR:
        ino->i_op = &ovl_dir_inode_operations;
        ino->i_fop = &ovl_dir_operations;
        break;
    case S_IFLNK:
        ino->i_op = &ovl_symlink_inode_operations;
        break;
    default:
        ino->i_op = &ovl_special_inode_operations;
        // Device nodes, pipes and sockets get the file operations of their kind from the VFS, so
        // opening one does not involve a layer.
        init_special_inode(ino, mode, rdev);
        break;
    }
}

}  // namespace

// Loads the append-only and immutable flags stored on the upper into the overlay inode. A failed
// read leaves the flags as they are, and so does a value that does not parse, with a warning.
void ovl_check_protattr(inode* ino, dentry* upper)
{
    ovl_fs* ofs = OVL_FS(ino->i_sb);
    char buf[32];
    ssize_t res = vfs_getxattr(mnt_idmap_of(ovl_upper_mnt(ofs)), upper, ovl_xattr_name(ofs, OVL_XATTR_PROTATTR), buf,
                               sizeof(buf));
    if (res < 0)
        return;
    unsigned iflags = ino->i_flags & (S_APPEND | S_IMMUTABLE);
    if (ovl_protattr_flags(buf, size_t(res), &iflags) == 0)
        inode_set_flags(ino, iflags, S_APPEND | S_IMMUTABLE);
    else
        ovl_warn_ratelimited("incompatible overlay.protattr format (%pd2, len=%d)", upper, int(res));
}

// The two protection flags live in an attribute on the upper and in the overlay inode. They are
// stored first, then set on the inode and finally removed from fa, so that ovl_fileattr_set hands
// on only the remaining flags.
int ovl_set_protattr(inode* ino, dentry* upper, fileattr* fa)
{
    ovl_fs* ofs = OVL_FS(ino->i_sb);
    // One letter per flag: both flags give "ai" with a length of 2, and no terminator is stored.
    char buf[2];
    size_t len = 0;
    unsigned iflags = 0;
    if (fa->flags & FS_APPEND_FL) {
        buf[len++] = 'a';
        iflags |= S_APPEND;
    }
    if (fa->flags & FS_IMMUTABLE_FL) {
        buf[len++] = 'i';
        iflags |= S_IMMUTABLE;
    }
    int err;
    if (len) {
        // An upper without attributes cannot keep the flags.
        err = ovl_check_setxattr(ofs, upper, OVL_XATTR_PROTATTR, buf, len, -EPERM);
    } else if (ino->i_flags & (S_APPEND | S_IMMUTABLE)) {
        // With neither flag wanted, the attribute is removed only if the inode has one set now. An
        // attribute that is already gone is as good as a removed one.
        err = vfs_removexattr(mnt_idmap_of(ovl_upper_mnt(ofs)), upper, ovl_xattr_name(ofs, OVL_XATTR_PROTATTR));
        if (err == -EOPNOTSUPP || err == -ENODATA)
            err = 0;
    } else {
        err = 0;
    }
    if (err)
        return err;
    // Done only once the attribute is stored, so the inode does not show a protection that would
    // be lost with it.
    inode_set_flags(ino, iflags, S_APPEND | S_IMMUTABLE);
    // The upper inode itself never gets them.
    fa->flags &= ~(FS_APPEND_FL | FS_IMMUTABLE_FL);
    fa->fsx_xflags &= ~(FS_XFLAG_APPEND | FS_XFLAG_IMMUTABLE);
    return 0;
}

int ovl_real_fileattr_get(const path* realpath, fileattr* fa)
{
    // The file is opened only for the checks that an open makes under the current credentials, and
    // is closed again before the flags are read.
    file* realfile = ovl_path_open(realpath, O_RDONLY);
    if (IS_ERR(realfile))
        return int(PTR_ERR(realfile));
    fput(realfile);
    int err = vfs_fileattr_get(realpath->dentry, fa);
    // Turns the kernel's internal code into the one that ioctl callers expect.
    return err == -ENOIOCTLCMD ? -ENOTTY : err;
}

int ovl_real_fileattr_set(const path* realpath, fileattr* fa)
{
    file* realfile = ovl_path_open(realpath, O_RDONLY);
    if (IS_ERR(realfile))
        return int(PTR_ERR(realfile));
    fput(realfile);
    return vfs_fileattr_set(mnt_idmap_of(realpath->mnt), realpath->dentry, fa);
}

namespace {

void ovl_fileattr_prot_flags(inode* ino, fileattr* fa)
{
    if (IS_APPEND(ino)) {
        fa->flags |= FS_APPEND_FL;
        fa->fsx_xflags |= FS_XFLAG_APPEND;
    }
    if (IS_IMMUTABLE(ino)) {
        fa->flags |= FS_IMMUTABLE_FL;
        fa->fsx_xflags |= FS_XFLAG_IMMUTABLE;
    }
}

}  // namespace

int ovl_fileattr_get(dentry* d, fileattr* fa)
{
    path realpath;
    ovl_path_real(d, &realpath);
    int err;
    {
        ovl_creds_guard g(d->d_sb);
        err = ovl_real_fileattr_get(&realpath, fa);
    }
    // The real inode does not carry the overlay's protection flags, so they are added from the
    // overlay inode, which ovl_set_protattr and ovl_check_protattr keep up to date.
    ovl_fileattr_prot_flags(d_inode(d), fa);
    return err;
}

int ovl_fileattr_set(mnt_idmap*, dentry* d, fileattr* fa)
{
    inode* ino = d_inode(d);
    int err = ovl_want_write(d);
    if (err)
        return err;
    err = ovl_copy_up(d);
    if (!err) {
        path upperpath;
        ovl_path_real(d, &upperpath);
        {
            ovl_creds_guard g(d->d_sb);
            // Has to come before the real call, since it takes the protection flags out of fa.
            // Were they set on the upper inode, the file system would refuse later changes that
            // the overlay itself must make there.
            err = ovl_set_protattr(ino, upperpath.dentry, fa);
            if (!err)
                err = ovl_real_fileattr_set(&upperpath, fa);
        }
        // The real flags, with the overlay's own protection flags kept.
        unsigned flags = ovl_inode_real(ino)->i_flags & (S_SYNC | S_NOATIME | S_APPEND | S_IMMUTABLE);
        inode_set_flags(ino, flags | (ino->i_flags & (S_APPEND | S_IMMUTABLE)), S_SYNC | S_NOATIME | S_APPEND | S_IMMUTABLE);
        ovl_copyattr(ino);
    }
    ovl_drop_write(d);
    return err;
}

// ---- POSIX ACLs ----

namespace {

const char* ovl_acl_name(int type)
{
    switch (type) {
    case ACL_TYPE_ACCESS: return XATTR_NAME_POSIX_ACL_ACCESS;
    case ACL_TYPE_DEFAULT: return XATTR_NAME_POSIX_ACL_DEFAULT;
    default: return "";
    }
}

}  // namespace

// With noperm set the ACL is read straight from the inode, for use inside a permission check;
// otherwise vfs_get_acl applies its own checks. The caller owns the reference returned, be it the
// real ACL or a translated copy.
posix_acl* ovl_get_acl_path(const path* p, const char* acl_name, bool noperm)
{
    mnt_idmap* idmap = mnt_idmap_of(p->mnt);
    posix_acl* real_acl;
    if (noperm)
        real_acl = get_inode_acl(d_inode(p->dentry), strcmp(acl_name, XATTR_NAME_POSIX_ACL_ACCESS) == 0
                                                         ? ACL_TYPE_ACCESS
                                                         : ACL_TYPE_DEFAULT);
    else
        real_acl = vfs_get_acl(idmap, p->dentry, acl_name);
    // Layers without an id mapping hand their ACLs over as they are.
    if (IS_ERR_OR_NULL(real_acl) || idmap == &nop_mnt_idmap)
        return real_acl;
    // Otherwise a translated copy: the real file system's cached ACL stays.
    posix_acl* clone = posix_acl_clone(real_acl, GFP_KERNEL);
    posix_acl_release(real_acl);
    if (!clone)
        return static_cast<posix_acl*>(ERR_PTR(-ENOMEM));
    user_namespace* fs_userns = p->dentry->d_sb->s_user_ns;
    // Only entries for named users and groups carry an id. Those for owner, owning group, mask and
    // others go with the inode and need no translation.
    for (unsigned i = 0; i < clone->a_count; i++) {
        posix_acl_entry* e = &clone->a_entries[i];
        if (e->e_tag == ACL_USER)
            e->e_id = vfsuid_into_kuid(make_vfsuid(idmap, fs_userns, kuid_t(e->e_id)));
        else if (e->e_tag == ACL_GROUP)
            e->e_id = vfsgid_into_kgid(make_vfsgid(idmap, fs_userns, kgid_t(e->e_id)));
    }
    return clone;
}

namespace {

// Serves both ACL hooks: ovl_get_acl comes with a dentry and wants the checks, while
// ovl_get_inode_acl is called from permission checks, perhaps during a lockless walk, and skips
// them.
posix_acl* do_ovl_get_acl(mnt_idmap*, inode* ino, int type, bool rcu, bool noperm)
{
    path realpath;
    inode* realinode = ovl_i_path_real(ino, &realpath);
    if (!realinode) {
        WARN_ON(!rcu);
        return static_cast<posix_acl*>(ERR_PTR(-ECHILD));
    }
    if (!IS_POSIXACL(realinode))
        return nullptr;
    if (rcu) {
        // The real ACL's ids still need the layer's mapping, which a
        // lockless walk cannot apply: it retries with references.
        if (mnt_idmap_of(realpath.mnt) != &nop_mnt_idmap)
            return static_cast<posix_acl*>(ERR_PTR(-ECHILD));
        // Looks at the cache of the real inode only, because a lockless walk may not sleep to read
        // an ACL.
        return get_cached_acl_rcu(realinode, type);
    }
    ovl_creds_guard g(ino->i_sb);
    return ovl_get_acl_path(&realpath, ovl_acl_name(type), noperm);
}

}  // namespace

posix_acl* ovl_get_acl(mnt_idmap* idmap, dentry* d, int type)
{
    return do_ovl_get_acl(idmap, d_inode(d), type, false, false);
}

posix_acl* ovl_get_inode_acl(inode* ino, int type, bool rcu)
{
    return do_ovl_get_acl(&nop_mnt_idmap, ino, type, rcu, true);
}

// The checks run as the caller against the overlay inode; the ACL is then set or removed on the
// upper as the mounter. A null acl means removal.
int ovl_set_acl(mnt_idmap* idmap, dentry* d, posix_acl* acl, int type)
{
    inode* ino = d_inode(d);
    ovl_fs* ofs = OVL_FS(d->d_sb);
    inode* realinode = ovl_inode_real(ino);
    // The work directory stands in for the upper file system: without one there is nowhere to
    // write, and its inode tells whether ACLs are supported there.
    if (!ofs->workdir || !IS_POSIXACL(d_inode(ofs->workdir)) || !realinode->i_op->set_acl)
        return -EOPNOTSUPP;
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(ino->i_mode))
        return acl ? -EACCES : 0;
    if (!inode_owner_or_capable(idmap, ino))
        return -EPERM;
    // Losing set-group-ID works as a chmod does.
    if (acl && type == ACL_TYPE_ACCESS && (ino->i_mode & S_ISGID) && !in_group_p(ino->i_gid) &&
        !capable_wrt_inode_uidgid(idmap, ino, CAP_FSETID)) {
        iattr iattr = {};
        iattr.ia_valid = ATTR_KILL_SGID;
        // Called before ovl_want_write because ovl_setattr takes and drops write access itself. A
        // failure stops the change, so the new ACL is not applied with the set-group-ID bit left
        // in place.
        int err = ovl_setattr(idmap, d, &iattr);
        if (err)
            return err;
    }
    const char* acl_name = ovl_acl_name(type);
    int err = ovl_want_write(d);
    if (err)
        return err;
    if (!acl && !ovl_dentry_upper(d)) {
        // Removing what the lower does not have copies nothing up.
        path realpath;
        ovl_path_lower(d, &realpath);
        posix_acl* real_acl;
        {
            ovl_creds_guard g(d->d_sb);
            real_acl = vfs_get_acl(mnt_idmap_of(realpath.mnt), realpath.dentry, acl_name);
        }
        if (IS_ERR(real_acl)) {
            err = int(PTR_ERR(real_acl));
            goto out_drop_write;
        }
        posix_acl_release(real_acl);
    }
    if (!ovl_dentry_upper(d)) {
        err = ovl_copy_up(d);
        if (err)
            goto out_drop_write;
    }
    {
        ovl_creds_guard g(d->d_sb);
        mnt_idmap* upper_idmap = mnt_idmap_of(ovl_upper_mnt(ofs));
        if (acl)
            err = vfs_set_acl(upper_idmap, ovl_dentry_upper(d), acl_name, acl);
        else
            err = vfs_remove_acl(upper_idmap, ovl_dentry_upper(d), acl_name);
    }
    ovl_copyattr(ino);
out_drop_write:
    ovl_drop_write(d);
    return err;
}

namespace {

// The key of an overlay inode is the address of a real inode, kept in i_private. It serves as hash
// value and identity at once, and ovl_inode_set stores it when a new inode enters the cache.
int ovl_inode_test(inode* ino, void* data) { return ino->i_private == data; }

int ovl_inode_set(inode* ino, void* data)
{
    ino->i_private = data;
    return 0;
}

// Whether a cached inode stands for the layers given; strict also
// compares directories' missing layers.
bool ovl_verify_inode(inode* ino, dentry* lowerdentry, dentry* upperdentry, bool strict)
{
    // In a strict check a missing layer must be missing in the cached directory too.
    // ovl_lookup_inode knows only one of the two layers and passes null for the other, so it asks
    // for the loose check.
    if (S_ISDIR(ino->i_mode) && strict) {
        if (!lowerdentry && ovl_inode_lower(ino))
            return false;
        if (!upperdentry && ovl_inode_upper(ino))
            return false;
    }
    // The cached inode may know a layer that the caller did not pass, but a layer that was passed
    // has to be the very same inode.
    if (lowerdentry && ovl_inode_lower(ino) != d_inode(lowerdentry))
        return false;
    if (upperdentry && ovl_inode_upper(ino) != d_inode(upperdentry))
        return false;
    return true;
}

// Hash by the lower inode unless a lower hard link is, or will be,
// broken by copy-up.
bool ovl_hash_bylower(superblock* sb, dentry* upper, dentry* lower, bool index)
{
    // The key must survive copy-up if possible, and the lower inode does. For a lower file with
    // two links and no index directory, copying up one name creates a separate file; a shared key
    // would wrongly make both names one inode. An indexed file stays one object, hence the early
    // yes.
    ovl_fs* ofs = OVL_FS(sb);
    if (!lower)
        return false;
    if (index)
        return true;
    if (!ovl_upper_mnt(ofs))
        return true;
    if (!d_is_dir(lower) && d_inode(lower)->i_nlink > 1 && (upper || !ovl_indexdir(sb)))
        return false;
    if (ofs->config.nfs_export && upper)
        return false;
    return true;
}

void ovl_next_ino(inode* ino)
{
    ovl_fs* ofs = OVL_FS(ino->i_sb);
    ino->i_ino = static_cast<unsigned long>(atomic_inc_return(&ofs->last_ino));
    // Inode number 0 is skipped when the counter wraps round.
    if (!ino->i_ino)
        ino->i_ino = static_cast<unsigned long>(atomic_inc_return(&ofs->last_ino));
}

}  // namespace

// Moves the upper dentry, the lower entry and the redirect strings from oip into the inode, which
// owns them from here on. They must be in place before ovl_inode_real, which finds the real inode
// through them.
void ovl_inode_init(inode* ino, ovl_inode_params* oip, unsigned long ino_nr, int fsid)
{
    ovl_inode* oi = OVL_I(ino);
    if (oip->upperdentry)
        oi->__upperdentry = oip->upperdentry;
    if (oip->oe) {
        oi->oe = oip->oe;
    }
    if (oip->redirect)
        oi->redirect = oip->redirect;
    if (oip->lowerdata_redirect)
        oi->lowerdata_redirect = oip->lowerdata_redirect;
    inode* realinode = ovl_inode_real(ino);
    ovl_copyattr(ino);
    ovl_copyflags(realinode, ino);
    ino->i_ino = ino_nr;
    (void)fsid;
    // Directories spread over several file systems get numbers of their own.
    if (OVL_FS(ino->i_sb)->xino_mode != 0 && S_ISDIR(ino->i_mode))
        ovl_next_ino(ino);
}

inode* ovl_new_inode(superblock* sb, umode_t mode, dev_t rdev)
{
    inode* ino = new_inode(sb);
    if (ino)
        ovl_fill_inode(ino, mode, rdev);
    return ino;
}

// Publishes the upper after a copy-up. It happens once per inode and the caller's reference goes
// with it.
void ovl_inode_update(inode* ino, dentry* upperdentry)
{
    inode* upperinode = d_inode(upperdentry);
    WARN_ON(OVL_I(ino)->__upperdentry);
    // Readers take the pointer without a lock, so what was written to the upper dentry must be
    // visible before the pointer itself.
    smp_wmb();
    WRITE_ONCE(OVL_I(ino)->__upperdentry, upperdentry);
    // An inode left unhashed by ovl_get_inode, a lower hard link, now has an object of its own and
    // enters the cache under its upper inode. A hashed inode keeps its key.
    if (inode_unhashed(ino)) {
        ino->i_private = upperinode;
        __insert_inode_hash(ino, reinterpret_cast<unsigned long>(upperinode));
    }
}

// Finds or builds the overlay inode for a pair of layers. On success everything in oip has been
// consumed, either moved into a new inode or released in favour of a cached one; when an error is
// returned, it still belongs to the caller. At least one of the two layers must be given.
inode* ovl_get_inode(superblock* sb, ovl_inode_params* oip)
{
    ovl_fs* ofs = OVL_FS(sb);
    dentry* upperdentry = oip->upperdentry;
    ovl_lower_path* lowerpath = ovl_lowerpath(oip->oe);
    inode* realinode = upperdentry ? d_inode(upperdentry) : nullptr;
    dentry* lowerdentry = lowerpath ? lowerpath->dentry : nullptr;
    bool bylower = ovl_hash_bylower(sb, upperdentry, lowerdentry, oip->index);
    int fsid = bylower ? lowerpath->layer->fsid : 0;
    bool is_dir;
    unsigned long ino_nr = 0;
    int err = oip->newinode ? -EEXIST : -ENOMEM;
    inode* ino;

    if (!realinode)
        realinode = d_inode(lowerdentry);
    is_dir = S_ISDIR(realinode->i_mode);
    if (upperdentry || bylower) {
        inode* key = d_inode(bylower ? lowerdentry : upperdentry);
        unsigned nlink = is_dir ? 1 : realinode->i_nlink;
        // A caller that has already allocated an inode offers it for insertion; otherwise
        // iget5_locked allocates one when the key is not cached.
        if (oip->newinode)
            ino = inode_insert5(oip->newinode, reinterpret_cast<unsigned long>(key), ovl_inode_test, ovl_inode_set,
                                key);
        else
            ino = iget5_locked(sb, reinterpret_cast<unsigned long>(key), ovl_inode_test, ovl_inode_set, key);
        if (!ino)
            goto out_err;
        if (!(ino->i_state & I_NEW)) {
            // The cached inode must stand for the same layers.
            if (!ovl_verify_inode(ino, lowerdentry, upperdentry, true)) {
                iput(ino);
                err = -ESTALE;
                goto out_err;
            }
            // The cached inode holds references and strings of its own, so the duplicates are
            // released.
            dput(upperdentry);
            ovl_free_entry(oip->oe);
            kfree(oip->redirect);
            kfree(oip->lowerdata_redirect);
            return ino;
        }
        // A lower hard link keeps its count, unless the index says better.
        if (!is_dir)
            nlink = ovl_get_nlink(ofs, lowerdentry, upperdentry, nlink);
        // A directory is given 1 here; another object gets the count that the index records, or
        // the real one as fallback.
        set_nlink(ino, nlink);
        ino_nr = key->i_ino;
    } else {
        // A lower hard link that copy-up will break: an unhashed inode.
        ino = new_inode(sb);
        if (!ino) {
            err = -ENOMEM;
            goto out_err;
        }
        // Reached only without an upper, so the number and file system are those of the lower
        // file. Being unhashed, two names of one lower file get two overlay inodes.
        ino_nr = realinode->i_ino;
        fsid = lowerpath->layer->fsid;
        set_nlink(ino, realinode->i_nlink);
    }
    ovl_fill_inode(ino, realinode->i_mode, realinode->i_rdev);
    ovl_inode_init(ino, oip, ino_nr, fsid);

    if (upperdentry && is_dir && ovl_path_check_dir_xattr(ofs, &(const path&)path{ovl_upper_mnt(ofs), upperdentry},
                                                          OVL_XATTR_IMPURE))
        set_bit(OVL_I_IMPURE, &OVL_I(ino)->flags);
    // ovl_getattr relies on this flag: it reports the lower inode number and the overlay's own
    // link count for an indexed file.
    if (oip->index)
        set_bit(OVL_I_INDEX, &OVL_I(ino)->flags);
    if (bylower)
        set_bit(OVL_I_CONST_INO, &OVL_I(ino)->flags);
    if (is_dir) {
        path realpath;
        ovl_i_path_real(ino, &realpath);
        // A merged directory, or one that may hold entries of another
        // layer's past, must be read merged.
        if ((upperdentry && lowerdentry) || ovl_numlower(oip->oe) > 1 || ovl_path_check_origin_xattr(ofs, &realpath))
            set_bit(OVL_I_WHITEOUTS, &OVL_I(ino)->flags);
    }
    // Follows ovl_inode_init, which copies flags from the real inode; the stored protection flags
    // go on top of them.
    if (upperdentry)
        ovl_check_protattr(ino, upperdentry);
    // An inode from the cache functions stays locked as I_NEW until it is complete. Other lookups
    // of the same key wait for this, so unlocking comes last.
    if (ino->i_state & I_NEW)
        unlock_new_inode(ino);
    return ino;

out_err:
    ovl_warn_ratelimited("failed to get inode (%i)", err);
    return static_cast<inode*>(ERR_PTR(err));
}

// Looks at the cache alone and creates nothing: null means not cached, and -ESTALE that the cached
// inode stands for another object on that layer.
inode* ovl_lookup_inode(superblock* sb, dentry* real, bool is_upper)
{
    inode* key = d_inode(real);
    inode* ino = ilookup5(sb, reinterpret_cast<unsigned long>(key), ovl_inode_test, key);
    if (!ino)
        return nullptr;
    if (!ovl_verify_inode(ino, is_upper ? nullptr : real, is_upper ? real : nullptr, false)) {
        iput(ino);
        return static_cast<inode*>(ERR_PTR(-ESTALE));
    }
    return ino;
}

// A trap is recognised as a dead directory with neither an upper nor a lower; a real overlay
// directory that was removed still has one of them.
bool ovl_lookup_trap_inode(superblock* sb, dentry* dir)
{
    inode* key = d_inode(dir);
    inode* trap = ilookup5(sb, reinterpret_cast<unsigned long>(key), ovl_inode_test, key);
    if (!trap)
        return false;
    bool res = IS_DEADDIR(trap) && !ovl_inode_upper(trap) && !ovl_inode_lower(trap);
    iput(trap);
    return res;
}

// Puts a placeholder in the inode cache under the key of a layer's directory. If a lookup later
// reaches that directory inside another layer, it meets the trap instead of building an overlay
// inode. The caller holds the reference, and the trap works only as long as it stays cached.
inode* ovl_get_trap_inode(superblock* sb, dentry* dir)
{
    inode* key = d_inode(dir);
    if (!d_is_dir(dir))
        return static_cast<inode*>(ERR_PTR(-ENOTDIR));
    inode* trap = iget5_locked(sb, reinterpret_cast<unsigned long>(key), ovl_inode_test, ovl_inode_set, key);
    if (!trap)
        return static_cast<inode*>(ERR_PTR(-ENOMEM));
    // The key must be new; finding it in the cache means that the directory is already in use.
    if (!(trap->i_state & I_NEW)) {
        // Two layers share one real directory.
        iput(trap);
        return static_cast<inode*>(ERR_PTR(-ELOOP));
    }
    // This mode and flag are what ovl_lookup_trap_inode tests for, so they are set before the
    // inode is unlocked and others can see it.
    trap->i_mode = S_IFDIR;
    trap->i_flags = S_DEAD;
    unlock_new_inode(trap);
    return trap;
}

}  // namespace orvek
