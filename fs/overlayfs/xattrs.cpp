// The overlay's persistent state in extended attributes of real upper
// objects: the attribute names, the overlay file-handle format and its
// checks, index names, and the readers and guarded writers of the opaque,
// impure, origin, redirect and metacopy values. Link-count and protection
// values are parsed here too.
//
// Absent attributes (-ENODATA) and file systems without attributes
// (-EOPNOTSUPP) are normal answers: no handle, not opaque, no redirect, not
// metacopy. All callers run under the overlay's creator credentials.
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/hexdump.h>
#include <orvek/kernel.h>
#include <orvek/mount.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/xattr.h>

#include <orvek/bitops.h>

#include "overlayfs.h"

namespace orvek {

namespace {

constexpr const char* ovl_xattr_table[OVL_XATTR_COUNT][2] = {
    {"trusted.overlay.opaque", "user.overlay.opaque"},
    {"trusted.overlay.redirect", "user.overlay.redirect"},
    {"trusted.overlay.origin", "user.overlay.origin"},
    {"trusted.overlay.impure", "user.overlay.impure"},
    {"trusted.overlay.nlink", "user.overlay.nlink"},
    {"trusted.overlay.upper", "user.overlay.upper"},
    {"trusted.overlay.uuid", "user.overlay.uuid"},
    {"trusted.overlay.metacopy", "user.overlay.metacopy"},
    {"trusted.overlay.protattr", "user.overlay.protattr"},
};

ssize_t ovl_do_getxattr(ovl_fs* ofs, const path* p, ovl_xattr ox, void* value, size_t size)
{
    WARN_ON(p->dentry->d_sb != p->mnt->mnt_sb);
    return vfs_getxattr(mnt_idmap_of(p->mnt), p->dentry, ovl_xattr_name(ofs, ox), value, size);
}

ssize_t ovl_getxattr_upper(ovl_fs* ofs, dentry* upperdentry, ovl_xattr ox, void* value, size_t size)
{
    path upperpath = {ovl_upper_mnt(ofs), upperdentry};
    return ovl_do_getxattr(ofs, &upperpath, ox, value, size);
}

int ovl_do_setxattr(ovl_fs* ofs, dentry* d, ovl_xattr ox, const void* value, size_t size)
{
    vfsmount* mnt = ovl_upper_mnt(ofs);
    return vfs_setxattr(mnt_idmap_of(mnt), d, ovl_xattr_name(ofs, ox), value, size, 0);
}

}  // namespace

const char* ovl_xattr_name(const ovl_fs* ofs, ovl_xattr ox) { return ovl_xattr_table[ox][ofs->config.userxattr]; }

const char* ovl_xattr_prefix(const ovl_fs* ofs)
{
    return ofs->config.userxattr ? "user.overlay." : "trusted.overlay.";
}

// ---- handles ----

int ovl_check_fb_len(const ovl_fb* fb, int fb_len)
{
    if (fb_len < int(OVL_FH_WIRE_MIN) || fb_len < fb->len || fb->magic != OVL_FH_MAGIC)
        return -EINVAL;
    if (fb->version > OVL_FH_VERSION || (fb->flags & ~OVL_FH_FLAG_ALL))
        return -ENODATA;
    // Written on a little-endian system and not independent of byte order:
    // the fid cannot be compared here.
    if (!(fb->flags & (OVL_FH_FLAG_BIG_ENDIAN | OVL_FH_FLAG_ANY_ENDIAN)))
        return -ENODATA;
    return 0;
}

ovl_fh* ovl_get_fh(ovl_fs* ofs, dentry* upperdentry, ovl_xattr ox)
{
    ssize_t res = ovl_getxattr_upper(ofs, upperdentry, ox, nullptr, 0);
    if (res < 0) {
        if (res != -ENODATA && res != -EOPNOTSUPP)
            ovl_warn_ratelimited("failed to get origin (%i)", int(res));
        return nullptr;
    }
    // An empty value: copied up without a usable origin.
    if (res == 0)
        return nullptr;
    auto* fh = static_cast<ovl_fh*>(kzalloc(size_t(res) + OVL_FH_WIRE_OFFSET, GFP_KERNEL));
    if (!fh)
        return static_cast<ovl_fh*>(ERR_PTR(-ENOMEM));
    res = ovl_getxattr_upper(ofs, upperdentry, ox, &fh->fb, size_t(res));
    if (res < 0) {
        ovl_warn_ratelimited("failed to get origin (%i)", int(res));
        kfree(fh);
        return nullptr;
    }
    int err = ovl_check_fb_len(&fh->fb, int(res));
    if (err) {
        if (err == -EINVAL)
            ovl_warn_ratelimited("invalid origin (%*phN)", int(res), &fh->fb);
        kfree(fh);
        return nullptr;
    }
    return fh;
}

int ovl_verify_fh(ovl_fs* ofs, dentry* d, ovl_xattr ox, const ovl_fh* fh)
{
    ovl_fh* ofh = ovl_get_fh(ofs, d, ox);
    if (!ofh)
        return -ENODATA;
    if (IS_ERR(ofh))
        return int(PTR_ERR(ofh));
    int err = 0;
    if (ofh->fb.len != fh->fb.len || memcmp(&ofh->fb, &fh->fb, fh->fb.len))
        err = -ESTALE;
    kfree(ofh);
    return err;
}

int ovl_get_index_name_fh(const ovl_fh* fh, char** name, size_t* len)
{
    size_t n = size_t(fh->fb.len) * 2;
    auto* buf = static_cast<char*>(kzalloc(n, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    bin2hex(buf, &fh->fb, fh->fb.len);
    *name = buf;
    *len = n;
    return 0;
}

// ---- flags of directories ----

bool ovl_path_check_origin_xattr(ovl_fs* ofs, const path* p)
{
    return ovl_do_getxattr(ofs, p, OVL_XATTR_ORIGIN, nullptr, 0) >= 0;
}

bool ovl_path_check_dir_xattr(ovl_fs* ofs, const path* p, ovl_xattr ox)
{
    if (!d_is_dir(p->dentry))
        return false;
    char val;
    ssize_t res = ovl_do_getxattr(ofs, p, ox, &val, 1);
    return res == 1 && val == 'y';
}

int ovl_check_setxattr(ovl_fs* ofs, dentry* upperdentry, ovl_xattr ox, const void* value, size_t size, int xerr)
{
    if (ofs->noxattr)
        return xerr;
    int err = ovl_do_setxattr(ofs, upperdentry, ox, value, size);
    if (err == -EOPNOTSUPP) {
        ovl_warn("cannot set %s xattr on upper", ovl_xattr_name(ofs, ox));
        // One refusal stands for the whole upper file system.
        ofs->noxattr = true;
        return xerr;
    }
    return err;
}

// ---- redirects ----

namespace {

bool ovl_redirect_valid(const char* buf)
{
    if (buf[0] != '/')
        return !strchr(buf, '/');
    for (const char* s = buf; *s; s++)
        if (s[0] == '/' && (s[1] == '/' || s[1] == '\0'))
            return false;
    return true;
}

}  // namespace

char* ovl_get_redirect_xattr(ovl_fs* ofs, const path* p, int padding)
{
    ssize_t res = ovl_do_getxattr(ofs, p, OVL_XATTR_REDIRECT, nullptr, 0);
    if (res == -ENODATA || res == -EOPNOTSUPP)
        return nullptr;
    char* buf = nullptr;
    if (res < 0)
        goto fail;
    if (res == 0)
        goto invalid;
    buf = static_cast<char*>(kzalloc(size_t(res) + size_t(padding) + 1, GFP_KERNEL));
    if (!buf)
        return static_cast<char*>(ERR_PTR(-ENOMEM));
    res = ovl_do_getxattr(ofs, p, OVL_XATTR_REDIRECT, buf, size_t(res));
    if (res < 0)
        goto fail;
    if (res == 0 || !ovl_redirect_valid(buf))
        goto invalid;
    return buf;
invalid:
    ovl_warn_ratelimited("invalid redirect (%s)", buf);
    kfree(buf);
    return static_cast<char*>(ERR_PTR(-EINVAL));
fail:
    ovl_warn_ratelimited("failed to get redirect (%i)", int(res));
    kfree(buf);
    return static_cast<char*>(ERR_PTR(res));
}

// ---- metacopy ----

int ovl_check_metacopy_xattr(ovl_fs* ofs, const path* p, ovl_metacopy* data)
{
    if (!d_is_reg(p->dentry))
        return 0;
    ssize_t res = ovl_do_getxattr(ofs, p, OVL_XATTR_METACOPY, data, data ? sizeof(*data) : 0);
    if (res < 0) {
        if (res == -ENODATA || res == -EOPNOTSUPP)
            return 0;
        // A "user." attribute the mounter may not read is taken as absent.
        if (ofs->config.userxattr && res == -EACCES)
            return 0;
        ovl_warn_ratelimited("failed to get metacopy (%i)", int(res));
        return int(res);
    }
    if (res == 0) {
        // Metadata only, without digest.
        if (data)
            *data = OVL_METACOPY_INIT;
        return int(OVL_METACOPY_MIN_SIZE);
    }
    if (res < ssize_t(OVL_METACOPY_MIN_SIZE)) {
        ovl_warn_ratelimited("metacopy file '%pd' has too small xattr", p->dentry);
        return -EIO;
    }
    if (data) {
        if (data->version != 0) {
            ovl_warn_ratelimited("metacopy file '%pd' has unsupported version", p->dentry);
            return -EIO;
        }
        if (res != data->len) {
            ovl_warn_ratelimited("metacopy file '%pd' has invalid xattr size", p->dentry);
            return -EIO;
        }
    }
    return int(res);
}

int ovl_set_metacopy_xattr(ovl_fs* ofs, dentry* d, const ovl_metacopy* metacopy)
{
    size_t len = metacopy->len;
    // Without version, flags and digest the short empty form is written.
    if (metacopy->version == 0 && metacopy->flags == 0 && metacopy->digest_algo == 0)
        len = 0;
    return ovl_check_setxattr(ofs, d, OVL_XATTR_METACOPY, metacopy, len, -EOPNOTSUPP);
}

// ---- data digests ----

int ovl_ensure_verity_loaded(const path*)
{
    // No inode here is ever marked as carrying verity information, so
    // there is nothing to load.
    return 0;
}

int ovl_get_verity_digest(ovl_fs* ofs, const path* src, ovl_metacopy*)
{
    if (ofs->config.verity_mode == OVL_VERITY_OFF || !d_is_reg(src->dentry))
        return 0;
    int err = ovl_ensure_verity_loaded(src);
    if (err) {
        ovl_warn_ratelimited("lower file '%pd' failed to load fs-verity info", src->dentry);
        return -EIO;
    }
    // No digest is available; the record keeps none.
    if (ofs->config.verity_mode == OVL_VERITY_REQUIRE) {
        ovl_warn_ratelimited("lower file '%pd' has no fs-verity digest", src->dentry);
        return -EIO;
    }
    return 0;
}

int ovl_validate_verity(ovl_fs* ofs, const path* metapath, const path* datapath)
{
    if (ofs->config.verity_mode == OVL_VERITY_OFF || !d_is_reg(datapath->dentry))
        return 0;
    ovl_metacopy metacopy = {};
    int len = ovl_check_metacopy_xattr(ofs, metapath, &metacopy);
    if (len < 0)
        return len;
    if (len == 0 || metacopy.digest_algo == 0) {
        if (ofs->config.verity_mode == OVL_VERITY_REQUIRE) {
            ovl_warn_ratelimited("metacopy file '%pd' has no digest specified", metapath->dentry);
            return -EIO;
        }
        return 0;
    }
    // A recorded digest cannot be checked against data that has none.
    if (ovl_ensure_verity_loaded(datapath)) {
        ovl_warn_ratelimited("lower file '%pd' failed to load fs-verity info", datapath->dentry);
        return -EIO;
    }
    ovl_warn_ratelimited("lower file '%pd' has no fs-verity digest", datapath->dentry);
    return -EIO;
}

// ---- protection flags and link counts ----

int ovl_protattr_flags(const char* value, size_t len, unsigned* flags)
{
    unsigned f = *flags & (S_APPEND | S_IMMUTABLE);
    if (!len)
        return -EINVAL;
    for (size_t i = 0; i < len; i++) {
        if (value[i] == 'a')
            f |= S_APPEND;
        else if (value[i] == 'i')
            f |= S_IMMUTABLE;
        else
            return -EINVAL;
    }
    *flags = f;
    return 0;
}

int ovl_parse_nlink(const char* value, size_t len, unsigned upper_nlink, unsigned lower_nlink, unsigned* nlink)
{
    constexpr size_t OVL_NLINK_MAX = 12;
    if (len < 3 || len > OVL_NLINK_MAX)
        return -EINVAL;
    if ((value[0] != 'L' && value[0] != 'U') || (value[1] != '+' && value[1] != '-'))
        return -EINVAL;
    long long diff = 0;
    for (size_t i = 2; i < len; i++) {
        if (value[i] < '0' || value[i] > '9')
            return -EINVAL;
        diff = diff * 10 + (value[i] - '0');
    }
    if (value[1] == '-')
        diff = -diff;
    // The difference is a signed int, as it was written.
    if (diff > INT_MAX || diff < INT_MIN)
        return -EINVAL;
    long long n = diff + (value[0] == 'L' ? lower_nlink : upper_nlink);
    if (n < 1 || n > 0xffffffffLL)
        return -EINVAL;
    *nlink = unsigned(n);
    return 0;
}

int ovl_set_impure(dentry* d, dentry* upper)
{
    if (test_bit(OVL_I_IMPURE, &OVL_I(d_inode(d))->flags))
        return 0;
    // An upper without attributes is not an error here.
    int err = ovl_check_setxattr(OVL_FS(d->d_sb), upper, OVL_XATTR_IMPURE, "y", 1, 0);
    if (!err)
        set_bit(OVL_I_IMPURE, &OVL_I(d_inode(d))->flags);
    return err;
}

}  // namespace orvek
