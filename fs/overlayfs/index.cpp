// Index entries and origins: finding the lower object an overlay handle
// names, the index entry of a handle and the upper object it stands for,
// the check of every index entry at mount, and the link count an entry
// records for hard-linked files.
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/hexdump.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/slab.h>
#include <orvek/xattr.h>

#include "overlayfs.h"

namespace orvek {

namespace {

// The xor leaves the mode bits that differ and S_IFMT keeps those of the file type. 0100644
// against 0100755 gives 0111, masked to 0, so the types agree; 0100644 against 0040755 gives
// 0140111, masked to 0140000, a file against a directory.
bool ovl_wrong_type(const inode* a, const inode* b) { return (a->i_mode ^ b->i_mode) & S_IFMT; }

}  // namespace

// The lower layers are tried in order until one yields a dentry or an error; null means "not on
// this layer" and moves the search on. On success the reference to the origin passes to the caller
// in *stackp. The caller may point *stackp at an entry of its own, as ovl_verify_index does, or
// leave it null and get an allocated one to free.
int ovl_check_origin_fh(ovl_fs* ofs, ovl_fh* fh, bool connected, dentry* upperdentry, ovl_lower_path** stackp)
{
    dentry* origin = nullptr;
    u32 i;
    for (i = 1; i <= ovl_numlowerlayer(ofs); i++) {
        // A file system whose uuid cannot name it decodes no origins.
        if (ofs->layers[i].fsid && ofs->layers[i].fs->bad_uuid)
            continue;
        origin = ovl_decode_real_fh(ofs, fh, ofs->layers[i].mnt, connected);
        if (origin)
            break;
    }
    // Null has to be sorted out before IS_ERR, which lets null through; the type check below would
    // then read a null dentry.
    if (!origin)
        return -ESTALE;
    if (IS_ERR(origin))
        return int(PTR_ERR(origin));
    if (upperdentry && !ovl_is_whiteout(upperdentry) && ovl_wrong_type(d_inode(upperdentry), d_inode(origin))) {
        ovl_warn_ratelimited("invalid origin (%pd2, ftype=%x, origin ftype=%x).", upperdentry,
                             unsigned(d_inode(upperdentry)->i_mode & S_IFMT),
                             unsigned(d_inode(origin)->i_mode & S_IFMT));
        dput(origin);
        return -ESTALE;
    }
    if (!*stackp) {
        *stackp = static_cast<ovl_lower_path*>(kmalloc(sizeof(ovl_lower_path), GFP_KERNEL));
        if (!*stackp) {
            dput(origin);
            return -ENOMEM;
        }
    }
    **stackp = {&ofs->layers[i], origin};
    return 0;
}

// Null means that no entry exists, -ESTALE that a whiteout stands in its place, and -EIO that the
// entry is of an unusable kind. Otherwise the caller gets a referenced, positive dentry.
dentry* ovl_get_index_fh(ovl_fs* ofs, ovl_fh* fh)
{
    char* name;
    size_t len;
    int err = ovl_get_index_name_fh(fh, &name, &len);
    if (err)
        return static_cast<dentry*>(ERR_PTR(err));
    dentry* index = lookup_one_unlocked(&nop_mnt_idmap, name, ofs->indexdir, int(len));
    kfree(name);
    if (IS_ERR(index)) {
        if (PTR_ERR(index) == -ENOENT)
            return nullptr;
        return index;
    }
    // A lookup can also succeed with a negative dentry, which counts as "no entry" but still holds
    // a reference to drop.
    if (!index->d_inode) {
        dput(index);
        return nullptr;
    }
    err = 0;
    // Tested first, so that a whiteout gives -ESTALE whatever ovl_dentry_weird would say of it.
    if (ovl_is_whiteout(index))
        err = -ESTALE;  // an unlinked object that was exported once
    else if (ovl_dentry_weird(index))
        err = -EIO;
    if (err) {
        dput(index);
        return static_cast<dentry*>(ERR_PTR(err));
    }
    return index;
}

// The verify flag changes two answers. Without it a whiteout is reported as -ESTALE and a
// directory entry is not compared with an upper; with it a whiteout is a bad index (-EIO) and a
// directory entry must record exactly the given upper. Null means that there is no index to use.
dentry* ovl_lookup_index(ovl_fs* ofs, dentry* upper, dentry* origin, bool verify)
{
    char* name;
    size_t len;
    int err = ovl_get_index_name(ofs, origin, &name, &len);
    if (err)
        return static_cast<dentry*>(ERR_PTR(err));
    inode* oino = d_inode(origin);
    dentry* index = lookup_one_unlocked(mnt_idmap_of(ovl_upper_mnt(ofs)), name, ofs->indexdir, int(len));
    if (IS_ERR(index)) {
        err = int(PTR_ERR(index));
        if (err == -ENOENT) {
            index = nullptr;
        } else {
            ovl_warn_ratelimited("failed inode index lookup (ino=%lu, key=%.*s, err=%i);\n"
                                 "overlayfs: mount with '-o index=off' to disable inodes index.",
                                 oino->i_ino, int(len), name, err);
        }
        goto out;
    }
    if (!index->d_inode)
        goto out_dput;
    if (ovl_is_whiteout(index) && !verify) {
        // Decoding a handle of an object that was unlinked meanwhile.
        dput(index);
        index = static_cast<dentry*>(ERR_PTR(-ESTALE));
        goto out;
    }
    if (ovl_dentry_weird(index) || ovl_is_whiteout(index) || ovl_wrong_type(d_inode(index), oino)) {
        ovl_warn_ratelimited("bad index found (index=%pd2, ftype=%x, origin ftype=%x).", index,
                             unsigned(d_inode(index)->i_mode & S_IFMT), unsigned(oino->i_mode & S_IFMT));
        goto fail;
    }
    if (d_is_dir(origin) && verify) {
        if (!upper) {
            ovl_warn_ratelimited("suspected uncovered redirected dir found (origin=%pd2, index=%pd2).", origin,
                                 index);
            goto fail;
        }
        // The entry must name this upper directory, or two upper
        // directories claim one lower directory.
        err = ovl_verify_set_fh(ofs, index, OVL_XATTR_UPPER, upper, true, false);
        // The call passes set as false, so an entry that records no upper handle fails here with
        // -ENODATA instead of being given one.
        if (err) {
            if (err == -ESTALE)
                ovl_warn_ratelimited("suspected multiply redirected dir found (upper=%pd2, origin=%pd2, "
                                     "index=%pd2).",
                                     upper, origin, index);
            goto fail;
        }
    } else if (upper && d_inode(upper) != d_inode(index)) {
        goto out_dput;  // another copy of the object: the index is not used
    }
// The name is freed only here, because the failed-lookup warning still prints it as the key.
out:
    kfree(name);
    return index;
out_dput:
    dput(index);
    index = nullptr;
    goto out;
fail:
    dput(index);
    index = static_cast<dentry*>(ERR_PTR(-EIO));
    goto out;
}

// For a non-directory the index entry is itself the upper object, so the result is one more
// reference to it. A directory entry only records a handle, which is decoded on the upper layer.
// Null means that no handle is recorded, which ovl_verify_index treats as -ESTALE.
dentry* ovl_index_upper(ovl_fs* ofs, dentry* index, bool connected)
{
    if (!d_is_dir(index))
        return dget(index);
    ovl_fh* fh = ovl_get_fh(ofs, index, OVL_XATTR_UPPER);
    if (IS_ERR_OR_NULL(fh))
        return reinterpret_cast<dentry*>(fh);
    dentry* upper = ovl_decode_real_fh(ofs, fh, ovl_upper_mnt(ofs), connected);
    kfree(fh);
    if (!upper)
        return static_cast<dentry*>(ERR_PTR(-ESTALE));
    if (IS_ERR(upper))
        return upper;
    if (!d_is_dir(upper)) {
        ovl_warn_ratelimited("invalid index upper (%pd2, upper=%pd2).", index, upper);
        dput(upper);
        return static_cast<dentry*>(ERR_PTR(-EIO));
    }
    return upper;
}

// The fallback covers both "no count of its own" and a count that cannot be read, so its value
// decides what a failure means: ovl_verify_index passes 0 and then sees an orphan, while
// ovl_get_inode passes the real link count.
unsigned ovl_get_nlink(ovl_fs* ofs, dentry* lowerdentry, dentry* upperdentry, unsigned fallback)
{
    // Only hard links of lower files keep a count of their own.
    if (!lowerdentry || !upperdentry || d_inode(lowerdentry)->i_nlink == 1)
        return fallback;
    char buf[13];
    path upperpath = {ovl_upper_mnt(ofs), upperdentry};
    // At most 12 of the 13 bytes are filled; a longer value makes the read fail and leads to the
    // fallback.
    ssize_t res = vfs_getxattr(mnt_idmap_of(upperpath.mnt), upperdentry, ovl_xattr_name(ofs, OVL_XATTR_NLINK), buf,
                               sizeof(buf) - 1);
    int err = int(res);
    if (res >= 0) {
        unsigned n;
        err = ovl_parse_nlink(buf, size_t(res), d_inode(upperdentry)->i_nlink, d_inode(lowerdentry)->i_nlink, &n);
        if (!err)
            return n;
    }
    ovl_warn_ratelimited("failed to get index nlink (%pd2, err=%i)", upperdentry, err);
    return fallback;
}

// Returns 0 for an entry that may stay, -ENOENT for an orphan and another error for one that fails
// the check. The entry's name is the origin's handle in hex, so the name is decoded first and then
// compared with the origin handle stored on the upper object.
int ovl_verify_index(ovl_fs* ofs, dentry* index)
{
    inode* ino = d_inode(index);
    if (!ino)
        return 0;
    ovl_lower_path origin = {nullptr, nullptr};
    ovl_lower_path* stack = &origin;
    ovl_fh* fh = nullptr;
    int err = -EINVAL;
    size_t len = index->d_name.len / 2;
    // Twice the handle header at least.
    if (index->d_name.len < 2 * OVL_FH_WIRE_MIN)
        goto fail;
    err = -ENOMEM;
    // Two hex digits make one byte, so a name of 80 digits needs 40 bytes, plus the filler in
    // front of the wire part of the handle.
    fh = static_cast<ovl_fh*>(kzalloc(len + OVL_FH_WIRE_OFFSET, GFP_KERNEL));
    if (!fh)
        goto fail;
    err = -EINVAL;
    if (hex2bin(&fh->fb.version, reinterpret_cast<const char*>(index->d_name.name), len))
        goto fail;
    err = ovl_check_fb_len(&fh->fb, int(len));
    if (err)
        goto fail;
    // An unlinked object that was exported once.
    if (ovl_is_whiteout(index))
        goto out;
    if (d_is_dir(index) && !ofs->config.nfs_export)
        goto out;
    {
        // The inner block ends the scope of upper before the labels below; C++ forbids a goto that
        // jumps over its initialization.
        dentry* upper = ovl_index_upper(ofs, index, false);
        if (IS_ERR_OR_NULL(upper)) {
            // PTR_ERR of null is 0. That case becomes -ESTALE only after the orphan test, so a
            // directory entry without a handle fails the check but is not called an orphan.
            err = int(PTR_ERR(upper));
            if (err == -ESTALE)
                goto orphan;
            if (!err)
                err = -ESTALE;
            goto fail;
        }
        err = ovl_verify_fh(ofs, upper, OVL_XATTR_ORIGIN, fh);
        dput(upper);
        if (err)
            goto fail;
    }
    // Only the index holds the upper file: it is an orphan unless the
    // overlay still counts links to it.
    if (!d_is_dir(index) && ino->i_nlink == 1) {
        // The stack pointer refers to the local origin, so nothing is allocated, and the reference
        // is dropped at out.
        err = ovl_check_origin_fh(ofs, fh, false, index, &stack);
        if (err)
            goto fail;
        if (ovl_get_nlink(ofs, origin.dentry, index, 0) == 0)
            goto orphan;
    }
out:
    dput(origin.dentry);
    kfree(fh);
    return err;
fail:
    ovl_warn_ratelimited("failed to verify index (%pd2, ftype=%x, err=%i)", index, unsigned(ino->i_mode & S_IFMT),
                         err);
    goto out;
orphan:
    ovl_warn_ratelimited("orphan index entry (%pd2, ftype=%x, nlink=%u)", index, unsigned(ino->i_mode & S_IFMT),
                         ino->i_nlink);
    err = -ENOENT;
    goto out;
}

}  // namespace orvek
