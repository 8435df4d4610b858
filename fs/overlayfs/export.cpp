// Overlay file handles: an overlay object is named by the handle of one
// real object, its upper object or its lower origin, and a handle is
// turned back into an overlay dentry through the layer it names.
#include <orvek/bitops.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "overlayfs.h"

namespace orvek {

namespace {

constexpr int OVL_FILEID_V0 = 0xfb;  // the wire form alone; read, never written
constexpr int OVL_FILEID_V1 = 0xf8;  // the whole aligned buffer

int ovl_connectable_layer(dentry* d)
{
    ovl_entry* oe = OVL_E(d);
    // The root connects through every lower layer.
    if (d == d->d_sb->s_root)
        return int(ovl_numlower(oe));
    // An upper directory without index entry is reached only from above.
    if (ovl_dentry_upper(d) && !test_bit(OVL_I_INDEX, &OVL_I(d_inode(d))->flags))
        return 0;
    return ovl_numlower(oe) ? ovl_lowerstack(oe)->layer->idx : 0;
}

int ovl_encode_maybe_copy_up(dentry* d)
{
    if (ovl_dentry_upper(d))
        return 0;
    int err = ovl_want_write(d);
    if (!err) {
        err = ovl_copy_up(d);
        ovl_drop_write(d);
    }
    if (err)
        ovl_warn_ratelimited("failed to copy up on encode (%pd2, err=%i)", d, err);
    return err;
}

// Makes sure a lower handle of a directory can be decoded: walking up, its
// lower directories must match overlay directories.
int ovl_connect_layer(dentry* d)
{
    if (WARN_ON(d == d->d_sb->s_root) || WARN_ON(!ovl_dentry_lower(d)))
        return -EIO;
    int origin_layer = ovl_lowerstack(OVL_E(d))->layer->idx;
    if (ovl_dentry_test_flag(OVL_D_CONNECTED, d))
        return origin_layer;
    int err = 0;
    dentry* next = dget(d);
    for (;;) {
        dentry* parent = dget_parent(next);
        if (WARN_ON(parent == next)) {
            dput(parent);
            err = -EIO;
            break;
        }
        if (ovl_connectable_layer(parent) < origin_layer) {
            err = ovl_encode_maybe_copy_up(next);
            dput(parent);
            break;
        }
        if (ovl_dentry_test_flag(OVL_D_CONNECTED, parent) || test_bit(OVL_I_INDEX, &OVL_I(d_inode(parent))->flags)) {
            dput(parent);
            break;
        }
        dput(next);
        next = parent;
    }
    dput(next);
    if (!err)
        ovl_dentry_set_flag(OVL_D_CONNECTED, d);
    return err ? err : origin_layer;
}

// 1 for an upper handle, 0 for a lower one, or an error.
int ovl_check_encode_origin(inode* ino)
{
    ovl_fs* ofs = OVL_FS(ino->i_sb);
    bool decodable = ofs->config.nfs_export;
    // Without upper layer, or for an object not copied up: the lower.
    if (!ovl_upper_mnt(ofs) || !ovl_inode_upper(ino))
        goto lower;
    // Pure upper objects and the root: the upper.
    if (!ovl_inode_lower(ino) || ino == d_inode(ino->i_sb->s_root))
        return 1;
    // A copy not indexed is named by its lower origin only while handles
    // are not decoded.
    if (!decodable || test_bit(OVL_I_INDEX, &OVL_I(ino)->flags))
        goto lower;
    return 1;
lower:
    if (decodable && S_ISDIR(ino->i_mode)) {
        dentry* d = d_find_any_alias(ino);
        if (!d)
            return -ENOENT;
        int err = ovl_connect_layer(d);
        dput(d);
        if (err < 0)
            return err;
    }
    return 0;
}

int ovl_encode_fh(inode* ino, u32* fid, int* max_len, inode* parent)
{
    ovl_fs* ofs = OVL_FS(ino->i_sb);
    int buflen = *max_len << 2;
    // Connectable handles are not offered.
    if (parent)
        return FILEID_INVALID;
    int enc_upper = ovl_check_encode_origin(ino);
    if (enc_upper < 0) {
        ovl_warn_ratelimited("failed to encode file handle (ino=%lu, err=%i)", ino->i_ino, enc_upper);
        return FILEID_INVALID;
    }
    ovl_fh* fh = ovl_encode_real_fh(ofs, enc_upper ? ovl_inode_upper(ino) : ovl_inode_lower(ino), enc_upper);
    if (IS_ERR(fh))
        return FILEID_INVALID;
    int len = int(OVL_FH_WIRE_OFFSET) + fh->fb.len;
    if (len > buflen) {
        *max_len = (len + 3) >> 2;
        kfree(fh);
        return FILEID_INVALID;
    }
    memcpy(fid, fh, size_t(len));
    *max_len = (len + 3) >> 2;
    kfree(fh);
    return OVL_FILEID_V1;
}

dentry* ovl_obtain_alias(superblock* sb, dentry* upper_alias, ovl_lower_path* lowerpath, dentry* index)
{
    dentry* lower = lowerpath ? lowerpath->dentry : nullptr;
    dentry* upper = upper_alias ? upper_alias : index;
    ovl_entry* oe = nullptr;
    // A disconnected overlay dentry is enough for a non-directory.
    if (d_is_dir(upper ? upper : lower))
        return static_cast<dentry*>(ERR_PTR(-EIO));
    if (lower) {
        oe = ovl_alloc_entry(1);
        if (!oe)
            return static_cast<dentry*>(ERR_PTR(-ENOMEM));
        ovl_lowerstack(oe)->dentry = dget(lower);
        ovl_lowerstack(oe)->layer = lowerpath->layer;
    }
    ovl_inode_params oip = {
        .upperdentry = dget(upper),
        .oe = oe,
        .index = index != nullptr,
    };
    inode* ino = ovl_get_inode(sb, &oip);
    if (IS_ERR(ino)) {
        ovl_free_entry(oe);
        dput(upper);
        return static_cast<dentry*>(static_cast<void*>(ino));
    }
    if (upper)
        ovl_set_upperdata(ino);
    dentry* d = d_find_any_alias(ino);
    if (d) {
        iput(ino);
        return d;
    }
    d = d_alloc_anon(sb);
    if (!d) {
        iput(ino);
        return static_cast<dentry*>(ERR_PTR(-ENOMEM));
    }
    if (upper_alias)
        ovl_dentry_set_upper_alias(d);
    ovl_dentry_init_reval(d, upper, OVL_I(ino)->oe);
    return d_instantiate_anon(d, ino);
}

// The real dentry of an overlay dentry on one layer.
dentry* ovl_dentry_real_at(dentry* d, int idx)
{
    if (!idx)
        return ovl_dentry_upper(d);
    ovl_entry* oe = OVL_E(d);
    for (unsigned i = 0; i < ovl_numlower(oe); i++)
        if (ovl_lowerstack(oe)[i].layer->idx == idx)
            return ovl_lowerstack(oe)[i].dentry;
    return nullptr;
}

// Looks the child of connected named by real's name up in the overlay.
dentry* ovl_lookup_real_one(dentry* connected, dentry* real, const ovl_layer* layer)
{
    inode* dir = d_inode(connected);
    dentry* parent = dget_parent(real);
    dentry* this_d;
    int err;
    name_snapshot name;
    inode_lock(dir);
    err = -ECHILD;
    if (ovl_dentry_real_at(connected, layer->idx) != parent)
        goto fail;
    take_dentry_name_snapshot(&name, real);
    this_d = lookup_one_len(reinterpret_cast<const char*>(name.name.name), connected, int(name.name.len));
    release_dentry_name_snapshot(&name);
    err = PTR_ERR_OR_ZERO(this_d);
    if (err)
        goto fail;
    if (!this_d->d_inode) {
        dput(this_d);
        err = -ENOENT;
        goto fail;
    }
    if (ovl_dentry_real_at(this_d, layer->idx) != real) {
        dput(this_d);
        err = -ESTALE;
        goto fail;
    }
    inode_unlock(dir);
    dput(parent);
    return this_d;
fail:
    inode_unlock(dir);
    dput(parent);
    ovl_warn_ratelimited("failed to lookup one by real (%pd2, layer=%d, connected=%pd2, err=%i)", real, layer->idx,
                         connected, err);
    return static_cast<dentry*>(ERR_PTR(err));
}

dentry* ovl_lookup_real(superblock* sb, dentry* real, const ovl_layer* layer);

// The overlay dentry of a real directory found without a path walk: an
// alias of its overlay inode in the inode cache or, for a lower directory
// that was copied up, the overlay dentry of the upper its index entry
// names. NULL when neither is there.
dentry* ovl_lookup_real_inode(superblock* sb, dentry* real, const ovl_layer* layer)
{
    ovl_fs* ofs = OVL_FS(sb);
    dentry* this_d = nullptr;
    dentry* index = nullptr;
    inode* ino = ovl_lookup_inode(sb, real, !layer->idx);
    if (IS_ERR(ino))
        return static_cast<dentry*>(static_cast<void*>(ino));
    if (ino) {
        this_d = d_find_any_alias(ino);
        iput(ino);
    }
    if (!this_d && layer->idx && ovl_indexdir(sb) && !WARN_ON(!d_is_dir(real))) {
        index = ovl_lookup_index(ofs, nullptr, real, false);
        if (IS_ERR(index))
            return index;
    }
    if (index) {
        dentry* upper = ovl_index_upper(ofs, index, true);
        dput(index);
        if (IS_ERR_OR_NULL(upper))
            return upper;
        // The upper directory is connected through the upper layer: this
        // recurses once, from a lower layer to layer 0, never deeper.
        this_d = ovl_lookup_real(sb, upper, &ofs->layers[0]);
        dput(upper);
    }
    if (IS_ERR_OR_NULL(this_d))
        return this_d;
    if (ovl_dentry_real_at(this_d, layer->idx) != real) {
        dput(this_d);
        return static_cast<dentry*>(ERR_PTR(-EIO));
    }
    return this_d;
}

// The overlay dentry already known for a real directory, or for the
// nearest ancestor that has one; the root at the layer root.
dentry* ovl_lookup_real_ancestor(superblock* sb, dentry* real, const ovl_layer* layer)
{
    if (real == layer->mnt->mnt_root)
        return dget(sb->s_root);
    dentry* next = dget(real);
    for (;;) {
        dentry* ancestor = ovl_lookup_real_inode(sb, next, layer);
        if (ancestor) {
            dput(next);
            return ancestor;
        }
        dentry* parent = dget_parent(next);
        if (parent == layer->mnt->mnt_root) {
            dput(parent);
            dput(next);
            return dget(sb->s_root);
        }
        if (parent == next) {
            dput(parent);
            dput(next);
            return static_cast<dentry*>(ERR_PTR(-EXDEV));
        }
        dput(next);
        next = parent;
    }
}

dentry* ovl_lookup_real(superblock* sb, dentry* real, const ovl_layer* layer)
{
    dentry* connected = ovl_lookup_real_ancestor(sb, real, layer);
    int err = 0;
    if (IS_ERR(connected))
        return connected;
    while (!err) {
        dentry* real_connected = ovl_dentry_real_at(connected, layer->idx);
        if (real_connected == real)
            break;
        // The topmost real ancestor of real below the connected one.
        dentry* next = dget(real);
        bool restart = false;
        for (;;) {
            dentry* parent = dget_parent(next);
            if (parent == real_connected) {
                dput(parent);
                break;
            }
            // Moved out of the connected subtree meanwhile: start over
            // from the root.
            if (parent == layer->mnt->mnt_root) {
                dput(parent);
                restart = true;
                break;
            }
            if (parent == next) {
                dput(parent);
                err = -EXDEV;
                break;
            }
            dput(next);
            next = parent;
        }
        if (!err && restart) {
            if (connected == sb->s_root) {
                err = -ESTALE;
            } else {
                dput(connected);
                connected = dget(sb->s_root);
            }
        } else if (!err) {
            dentry* this_d = ovl_lookup_real_one(connected, next, layer);
            if (IS_ERR(this_d) && PTR_ERR(this_d) == -ECHILD)
                this_d = ovl_lookup_real_ancestor(sb, real, layer);
            err = PTR_ERR_OR_ZERO(this_d);
            if (!err) {
                dput(connected);
                connected = this_d;
            }
        }
        dput(next);
    }
    if (err) {
        ovl_warn_ratelimited("failed to lookup by real (%pd2, layer=%d, connected=%pd2, err=%i)", real, layer->idx,
                             connected, err);
        dput(connected);
        return static_cast<dentry*>(ERR_PTR(err));
    }
    return connected;
}

dentry* ovl_get_dentry(superblock* sb, dentry* upper, ovl_lower_path* lowerpath, dentry* index)
{
    dentry* real = upper ? upper : (index ? index : lowerpath->dentry);
    if (!d_is_dir(real))
        return ovl_obtain_alias(sb, upper, lowerpath, index);
    // A removed directory has no overlay path.
    if ((real->d_flags & DCACHE_DISCONNECTED) || d_unhashed(real))
        return static_cast<dentry*>(ERR_PTR(-ENOENT));
    const ovl_layer* layer = upper ? &OVL_FS(sb)->layers[0] : lowerpath->layer;
    return ovl_lookup_real(sb, real, layer);
}

dentry* ovl_upper_fh_to_d(superblock* sb, ovl_fh* fh)
{
    ovl_fs* ofs = OVL_FS(sb);
    if (!ovl_upper_mnt(ofs))
        return static_cast<dentry*>(ERR_PTR(-EACCES));
    dentry* upper = ovl_decode_real_fh(ofs, fh, ovl_upper_mnt(ofs), true);
    if (IS_ERR_OR_NULL(upper))
        return upper;
    dentry* d = ovl_get_dentry(sb, upper, nullptr, nullptr);
    dput(upper);
    return d;
}

dentry* ovl_lower_fh_to_d(superblock* sb, ovl_fh* fh)
{
    ovl_fs* ofs = OVL_FS(sb);
    ovl_lower_path origin = {nullptr, nullptr};
    ovl_lower_path* stack = &origin;
    dentry* d = nullptr;
    dentry* index = nullptr;
    int err = ovl_check_origin_fh(ofs, fh, false, nullptr, &stack);
    if (err)
        return static_cast<dentry*>(ERR_PTR(err));
    if (!d_is_dir(origin.dentry) || !(origin.dentry->d_flags & DCACHE_DISCONNECTED)) {
        inode* ino = ovl_lookup_inode(sb, origin.dentry, false);
        err = PTR_ERR_OR_ZERO(ino);
        if (err)
            goto out_err;
        if (ino) {
            d = d_find_any_alias(ino);
            iput(ino);
            if (d)
                goto out;
        }
    }
    if (ovl_indexdir(sb)) {
        index = ovl_get_index_fh(ofs, fh);
        err = PTR_ERR_OR_ZERO(index);
        if (err) {
            index = nullptr;
            goto out_err;
        }
    }
    if (index && d_is_dir(index)) {
        dentry* upper = ovl_index_upper(ofs, index, true);
        err = PTR_ERR_OR_ZERO(upper);
        if (IS_ERR_OR_NULL(upper))
            goto out_err;
        d = ovl_get_dentry(sb, upper, nullptr, nullptr);
        dput(upper);
        goto out;
    }
    if (d_is_dir(origin.dentry)) {
        dput(origin.dentry);
        origin.dentry = nullptr;
        err = ovl_check_origin_fh(ofs, fh, true, nullptr, &stack);
        if (err)
            goto out_err;
    }
    if (index) {
        err = ovl_verify_set_fh(ofs, index, OVL_XATTR_ORIGIN, origin.dentry, false, false);
        if (err)
            goto out_err;
    }
    d = ovl_get_dentry(sb, nullptr, &origin, index);
out:
    dput(origin.dentry);
    dput(index);
    return d;
out_err:
    d = static_cast<dentry*>(ERR_PTR(err));
    goto out;
}

dentry* ovl_fh_to_dentry(superblock* sb, fid* fid, int fh_len, int fh_type)
{
    int len = fh_len << 2;
    ovl_fh* fh = reinterpret_cast<ovl_fh*>(fid);
    ovl_fh* copy = nullptr;
    dentry* d;
    int err;
    if (fh_type == OVL_FILEID_V0) {
        if (len < 4)
            return static_cast<dentry*>(ERR_PTR(-EINVAL));
        // The older form lacks the alignment bytes.
        copy = static_cast<ovl_fh*>(kzalloc(size_t(len), GFP_KERNEL));
        if (!copy)
            return static_cast<dentry*>(ERR_PTR(-ENOMEM));
        memcpy(reinterpret_cast<u8*>(copy) + OVL_FH_WIRE_OFFSET, fid, size_t(len) - OVL_FH_WIRE_OFFSET);
        fh = copy;
    } else if (fh_type != OVL_FILEID_V1) {
        return static_cast<dentry*>(ERR_PTR(-EINVAL));
    }
    err = -EINVAL;
    if (len >= int(sizeof(ovl_fh)))
        err = ovl_check_fb_len(&fh->fb, len - int(OVL_FH_WIRE_OFFSET));
    if (err) {
        d = static_cast<dentry*>(ERR_PTR(err));
    } else if (fh->fb.flags & OVL_FH_FLAG_PATH_UPPER) {
        d = ovl_upper_fh_to_d(sb, fh);
    } else {
        d = ovl_lower_fh_to_d(sb, fh);
    }
    if (IS_ERR(d) && PTR_ERR(d) != -ESTALE)
        ovl_warn_ratelimited("failed to decode file handle (len=%d, type=%d, flags=%x, err=%i)", fh_len, fh_type,
                             err ? 0u : unsigned(fh->fb.flags), int(PTR_ERR(d)));
    kfree(copy);
    return d;
}

dentry* ovl_fh_to_parent(superblock*, fid*, int, int)
{
    ovl_warn_ratelimited("connectable file handles not supported; use 'no_subtree_check' exportfs option.");
    return static_cast<dentry*>(ERR_PTR(-EACCES));
}

int ovl_get_name(dentry*, char*, dentry*)
{
    // Directories are always decoded connected.
    WARN_ON_ONCE(1);
    return -EIO;
}

dentry* ovl_get_parent(dentry*)
{
    WARN_ON_ONCE(1);
    return static_cast<dentry*>(ERR_PTR(-EIO));
}

}  // namespace

const export_ops ovl_export_operations = {
    .encode_fh = ovl_encode_fh,
    .fh_to_dentry = ovl_fh_to_dentry,
    .fh_to_parent = ovl_fh_to_parent,
    .get_name = ovl_get_name,
    .get_parent = ovl_get_parent,
};

const export_ops ovl_export_fid_operations = {
    .encode_fh = ovl_encode_fh,
};

}  // namespace orvek
