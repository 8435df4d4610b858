// Overlay handles of real objects: encoding a real inode into an overlay
// handle, checking or storing the handle an upper object records, decoding
// a handle back on a layer, the index name of an origin, whether a layer can
// decode handles at all, and the overlay's own persistent uuid.
#include <orvek/capability.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uuid.h>
#include <orvek/xattr.h>

#include "overlayfs.h"

namespace orvek {

namespace {

bool ovl_uuid_is_null(const u8* u)
{
    for (unsigned i = 0; i < UUID_SIZE; i++)
        if (u[i])
            return false;
    return true;
}

fid* ovl_fh_fid(ovl_fh* fh) { return reinterpret_cast<fid*>(fh->fb.fid); }

}  // namespace

ovl_fh* ovl_encode_real_fh(ovl_fs* ofs, inode* realinode, bool is_upper)
{
    int dwords = int(OVL_FH_FID_MAX / 4);
    auto* fh = static_cast<ovl_fh*>(kzalloc(OVL_FH_MAX_SIZE, GFP_KERNEL));
    if (!fh)
        return static_cast<ovl_fh*>(ERR_PTR(-ENOMEM));
    // The fid starts 4-aligned behind the three filler bytes and the header.
    static_assert(offsetof(ovl_fh, fb) + offsetof(ovl_fb, fid) == 24);
    int fh_type = exportfs_encode_inode_fh(realinode, ovl_fh_fid(fh), &dwords, nullptr, 0);
    int buflen = dwords << 2;
    if (fh_type < 0 || fh_type == FILEID_INVALID || WARN_ON(buflen > int(OVL_FH_FID_MAX))) {
        kfree(fh);
        return static_cast<ovl_fh*>(ERR_PTR(-EIO));
    }
    fh->fb.version = OVL_FH_VERSION;
    fh->fb.magic = OVL_FH_MAGIC;
    fh->fb.type = u8(fh_type);
    fh->fb.flags = OVL_FH_FLAG_BIG_ENDIAN;
    if (is_upper)
        fh->fb.flags |= OVL_FH_FLAG_PATH_UPPER;
    fh->fb.len = u8(OVL_FH_WIRE_MIN + unsigned(buflen));
    if (ovl_origin_uuid(ofs))
        memcpy(fh->fb.uuid, realinode->i_sb->s_uuid, UUID_SIZE);
    return fh;
}

int ovl_verify_set_fh(ovl_fs* ofs, dentry* d, ovl_xattr ox, dentry* real, bool is_upper, bool set)
{
    ovl_fh* fh = ovl_encode_real_fh(ofs, d_inode(real), is_upper);
    int err;
    if (IS_ERR(fh)) {
        err = int(PTR_ERR(fh));
        fh = nullptr;
    } else {
        err = ovl_verify_fh(ofs, d, ox, fh);
        if (set && err == -ENODATA) {
            vfsmount* mnt = ovl_upper_mnt(ofs);
            err = vfs_setxattr(mnt_idmap_of(mnt), d, ovl_xattr_name(ofs, ox), &fh->fb, fh->fb.len, 0);
        }
    }
    if (err) {
        inode* ri = d_inode(real);
        ovl_warn_ratelimited("failed to verify %s (%pd2, ino=%lu, err=%i)", is_upper ? "upper" : "origin", real,
                             ri ? ri->i_ino : 0, err);
    }
    kfree(fh);
    return err;
}

int ovl_acceptable(void* ctx, dentry* d)
{
    // A non-directory is only needed for its inode number and may stay
    // disconnected.
    if (!d_is_dir(d))
        return 1;
    if (d_unhashed(d))
        return 0;
    return is_subdir(d, static_cast<vfsmount*>(ctx)->mnt_root);
}

dentry* ovl_decode_real_fh(ovl_fs* ofs, ovl_fh* fh, vfsmount* mnt, bool connected)
{
    if (!capable(CAP_DAC_READ_SEARCH))
        return nullptr;
    if (ovl_origin_uuid(ofs) ? memcmp(fh->fb.uuid, mnt->mnt_sb->s_uuid, UUID_SIZE) != 0
                             : !ovl_uuid_is_null(fh->fb.uuid))
        return nullptr;
    int bytes = fh->fb.len - int(OVL_FH_WIRE_MIN);
    dentry* real = exportfs_decode_fh(mnt, ovl_fh_fid(fh), bytes >> 2, fh->fb.type,
                                      connected ? ovl_acceptable : nullptr, mnt);
    if (IS_ERR(real)) {
        // A deleted lower object only means there is no usable origin; a
        // stale upper is reported, so that stale index entries are found.
        if (real == ERR_PTR(-ESTALE) && !(fh->fb.flags & OVL_FH_FLAG_PATH_UPPER))
            return nullptr;
        return real;
    }
    if (ovl_dentry_weird(real)) {
        dput(real);
        return nullptr;
    }
    return real;
}

int ovl_get_index_name(ovl_fs* ofs, dentry* origin, char** name, size_t* len)
{
    ovl_fh* fh = ovl_encode_real_fh(ofs, d_inode(origin), false);
    if (IS_ERR(fh))
        return int(PTR_ERR(fh));
    int err = ovl_get_index_name_fh(fh, name, len);
    kfree(fh);
    return err;
}

int ovl_can_decode_fh(superblock* sb)
{
    if (!capable(CAP_DAC_READ_SEARCH))
        return 0;
    const auto* nop = static_cast<const export_ops*>(sb->s_export_op);
    if (!exportfs_can_decode_fh(nop))
        return 0;
    return nop->encode_fh ? -1 : FILEID_INO32_GEN;
}

bool ovl_init_uuid_xattr(superblock* sb, ovl_fs* ofs, const path* upperpath)
{
    mnt_idmap* idmap = mnt_idmap_of(upperpath->mnt);
    bool set = false;
    ssize_t res = vfs_getxattr(idmap, upperpath->dentry, ovl_xattr_name(ofs, OVL_XATTR_UUID), sb->s_uuid, UUID_SIZE);
    if (res == ssize_t(UUID_SIZE))
        return true;
    if (res != -ENODATA)
        goto fail;
    if (ofs->config.uuid == OVL_UUID_AUTO) {
        // An upper made before uuids were stored keeps working without one.
        res = vfs_getxattr(idmap, upperpath->dentry, ovl_xattr_name(ofs, OVL_XATTR_IMPURE), nullptr, 0);
        if (res > 0) {
            ofs->config.uuid = OVL_UUID_NULL;
            return true;
        }
        if (res == -ENODATA)
            ofs->config.uuid = OVL_UUID_ON;
        else if (res < 0)
            goto fail;
    }
    uuid_gen(reinterpret_cast<uuid_t*>(sb->s_uuid));
    set = true;
    res = vfs_setxattr(idmap, upperpath->dentry, ovl_xattr_name(ofs, OVL_XATTR_UUID), sb->s_uuid, UUID_SIZE, 0);
    if (res)
        goto fail;
    return true;
fail:
    memset(sb->s_uuid, 0, UUID_SIZE);
    ofs->config.uuid = OVL_UUID_NULL;
    ovl_warn("failed to %s uuid (%pd2, err=%i); falling back to uuid=null.", set ? "set" : "get",
             upperpath->dentry, int(res));
    return false;
}

}  // namespace orvek
