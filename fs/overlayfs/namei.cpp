// Lookup across layers: a name is searched in the upper layer and then in
// each lower layer of the parent, top to bottom, honouring whiteouts,
// opaque directories, redirects of renamed directories, metadata-only
// copies and the origin a copied-up file records.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "overlayfs.h"

namespace orvek {

namespace {

// Resolves a name in an overlay directory to the real dentries behind it and binds them to an
// overlay inode. ovl_lookup passes one ovl_lookup_state through ovl_lookup_layer, first for the
// upper directory and then for the lower ones; what one layer records there (stop, metacopy, a
// rewritten name) steers the search in the next. ovl_lookup_layer walks an absolute name element
// by element and leaves each step to ovl_lookup_single. File data in a data-only layer is left as
// an empty last stack slot, which ovl_verify_lowerdata fills later under the inode lock before the
// digest check.
const char* ovl_next_slash(const char* s)
{
    while (*s && *s != '/')
        s++;
    return s;
}

// Carried from layer to layer. name starts as the borrowed d_name; once a redirect is found it
// points into redirect, which is owned here and freed by ovl_lookup.
struct ovl_lookup_state {
    superblock* sb;
    vfsmount* mnt;
    qstr name;
    bool is_dir;
    bool opaque;
    // Ends the search below the current layer. An absolute redirect met further along the same
    // path clears it again.
    bool stop;
    // Set when nothing below will be searched, so ovl_lookup_single can return before reading
    // opaque marks and redirects.
    bool last;
    char* redirect;
    // Zero for a file with its own data. A positive value marks a metacopy and doubles as the size
    // later compared with OVL_METACOPY_MIN_SIZE.
    int metacopy;
    bool absolute_redirect;
};

// Reads the redirect of a real directory (or metacopy file) into the state:
// an absolute one replaces the path, a relative one the last element.
int ovl_check_redirect(const path* p, ovl_lookup_state* d, size_t prelen, const char* post)
{
    ovl_fs* ofs = OVL_FS(d->sb);
    d->absolute_redirect = false;
    // The last argument asks for spare room, since the prefix and the tail are written into this
    // same buffer below.
    char* buf = ovl_get_redirect_xattr(ofs, p, int(prelen + strlen(post)));
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    if (!buf)
        return 0;
    if (buf[0] == '/') {
        d->absolute_redirect = true;
        // Restarts the search even below an opaque ancestor.
        d->stop = false;
    } else {
        // With name "/a/b/c" and element "b", prelen is 3 and post is "/c". A redirect "x" moves
        // to offset 3, "/a/" is copied in front and the tail is appended, giving "/a/x/c".
        size_t len = strlen(buf);
        memmove(buf + prelen, buf, len + 1);
        memcpy(buf, d->name.name, prelen);
    }
    strcat(buf, post);
    // post and the old name may point into the old redirect, so it must outlive the copying above.
    kfree(d->redirect);
    d->redirect = buf;
    d->name.name = reinterpret_cast<const unsigned char*>(d->redirect);
    d->name.len = u32(strlen(d->redirect));
    return 0;
}

// Looks up one path element in one layer and updates the state from what it finds. prelen is the
// element's offset in d->name and post the rest of the path, empty for the last element. Returns 0
// with *ret null when the element is absent, whited out or of a kind that cannot continue the
// search; otherwise *ret carries a reference the caller must put. On an error *ret is not written.
int ovl_lookup_single(dentry* base, ovl_lookup_state* d, const char* name, unsigned namelen, size_t prelen,
                      const char* post, dentry** ret, bool drop_negative)
{
    ovl_fs* ofs = OVL_FS(d->sb);
    bool last_element = !post[0];
    path p;
    int err;
    dentry* thisd = lookup_one_unlocked(mnt_idmap_of(d->mnt), name, base, int(namelen));
    if (IS_ERR(thisd)) {
        err = int(PTR_ERR(thisd));
        thisd = nullptr;
        // A name too long for this layer's filesystem cannot exist there, so it counts as absent
        // and the other layers are still searched.
        if (err == -ENOENT || err == -ENAMETOOLONG)
            goto out;
        return err;
    }
    if (ovl_dentry_weird(thisd) && thisd->d_inode) {
        err = -EREMOTE;
        goto out_err;
    }
    if (!thisd->d_inode)
        goto put_and_out;
    if (ovl_is_whiteout(thisd)) {
        // When this happens in the upper layer, ovl_lookup keeps opaque on the overlay dentry,
        // where ovl_lower_positive uses it to tell a whiteout from a name that is simply missing.
        d->stop = d->opaque = true;
        goto put_and_out;
    }
    // A metacopy upper needs a regular file below.
    if (last_element && d->metacopy && !d_is_reg(thisd)) {
        d->stop = true;
        goto put_and_out;
    }
    p = {d->mnt, thisd};
    if (!d_can_lookup(thisd)) {
        // A non-directory can neither merge with a directory found above nor be walked through. It
        // still hides what lies below, so the search stops.
        if (d->is_dir || !last_element) {
            d->stop = true;
            goto put_and_out;
        }
        err = ovl_check_metacopy_xattr(ofs, &p, nullptr);
        if (err < 0)
            goto out_err;
        d->metacopy = err;
        // Only a metacopy keeps the search going, because its data has yet to be found.
        d->stop = !d->metacopy;
        if (!d->metacopy || d->last)
            goto out;
    } else {
        if (ovl_lookup_trap_inode(d->sb, thisd)) {
            err = -ELOOP;
            goto out_err;
        }
        if (last_element)
            d->is_dir = true;
        if (d->last)
            goto out;
        if (ovl_path_check_dir_xattr(ofs, &p, OVL_XATTR_OPAQUE)) {
            // An opaque middle element cuts off the layers below but says nothing about the target
            // itself, so d->opaque is set for the last element only.
            d->stop = true;
            if (last_element)
                d->opaque = true;
            goto out;
        }
    }
    err = ovl_check_redirect(&p, d, prelen, post);
    if (err)
        goto out_err;
out:
    *ret = thisd;
    return 0;

put_and_out:
    // A count of 1 means the reference held here is the only one, so the unused negative dentry
    // can leave the cache.
    if (drop_negative && !thisd->d_inode && d_count(thisd) == 1)
        d_drop(thisd);
    dput(thisd);
    thisd = nullptr;
    goto out;

out_err:
    dput(thisd);
    return err;
}

// Resolves the state's name under base in one layer. A relative name is a single element; an
// absolute one is walked from base, which must then be the layer's root. The caller keeps its
// reference on base, as the walk takes and puts its own.
int ovl_lookup_layer(dentry* base, ovl_lookup_state* d, dentry** ret, bool drop_negative)
{
    // The name is part of the state: a redirect found on the way replaces
    // it, keeping the rest of the path at its end.
    const char* full = reinterpret_cast<const char*>(d->name.name);
    *ret = nullptr;
    if (full[0] != '/')
        return ovl_lookup_single(base, d, full, d->name.len, 0, "", ret, drop_negative);

    size_t pos = 0;
    dget(base);
    for (;;) {
        full = reinterpret_cast<const char*>(d->name.name);
        if (WARN_ON(pos >= d->name.len || full[pos] != '/')) {
            dput(base);
            return -EIO;
        }
        size_t start = pos + 1;
        const char* next = ovl_next_slash(full + start);
        // Measured before the lookup, which may free the string that next points into.
        size_t postlen = strlen(next);
        dentry* found = nullptr;
        int err = ovl_lookup_single(base, d, full + start, unsigned(size_t(next - (full + start))), start, next,
                                    &found, drop_negative);
        dput(base);
        if (err)
            return err;
        if (!found)
            return 0;
        if (!postlen || !d_can_lookup(found)) {
            *ret = found;
            return 0;
        }
        // Counting from the end stays right when the step replaced the name. If "a" in "/a/b"
        // redirects to "/long", the name is now "/long/b"; postlen is still 2, so pos becomes 7 -
        // 2 = 5, the slash before "b".
        pos = d->name.len - postlen;
        base = found;
    }
}

// A merge directory records the handle of its lower directory, and its
// parent is marked as holding entries that are not pure upper.
int ovl_fix_origin(ovl_fs* ofs, dentry* d, dentry* lower, dentry* upper)
{
    path upperpath = {ovl_upper_mnt(ofs), upper};
    if (ovl_path_check_origin_xattr(ofs, &upperpath))
        return 0;
    int err = ovl_want_write(d);
    if (err)
        return err;
    err = ovl_verify_set_fh(ofs, upper, OVL_XATTR_ORIGIN, lower, false, true);
    if (!err)
        err = ovl_set_impure(d->d_parent, upper->d_parent);
    ovl_drop_write(d);
    return err;
}

}  // namespace

// Returns what d_splice_alias gives, with a null inode if no layer has the name, or an error
// pointer. The labels at the end release resources in stages, so an added early exit must jump to
// the one matching what is held at that point.
dentry* ovl_lookup(inode* dir, dentry* d, unsigned int)
{
    ovl_entry* oe = nullptr;
    const cred* old_cred;
    ovl_fs* ofs = OVL_FS(d->d_sb);
    // The entry whose lower stack is searched. It switches to the root's entry on an absolute
    // redirect, since such a path counts from the layer roots.
    ovl_entry* poe = OVL_E(d->d_parent);
    ovl_entry* roe = OVL_E(d->d_sb->s_root);
    ovl_lower_path* stack = nullptr;
    ovl_lower_path* origin_path = nullptr;
    dentry* upperdir;
    dentry* upperdentry = nullptr;
    dentry* origin = nullptr;
    dentry* index = nullptr;
    inode* ino = nullptr;
    bool upperopaque = false;
    char* upperredirect = nullptr;
    dentry* thisd;
    unsigned i;
    unsigned ctr = 0;
    int err;
    bool uppermetacopy = false;
    int metacopy_size = 0;
    ovl_lookup_state dl = {
        .sb = d->d_sb,
        .name = d->d_name,
        .is_dir = false,
        .opaque = false,
        .stop = false,
        .last = ofs->config.redirect_mode == OVL_REDIRECT_NOFOLLOW && !ovl_numlower(poe),
        .metacopy = 0,
        .absolute_redirect = false,
    };
    (void)dir;
    if (int(d->d_name.len) > ofs->namelen)
        return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));

    old_cred = ovl_override_creds(d->d_sb);
    upperdir = ovl_dentry_upper(d->d_parent);
    if (upperdir) {
        dl.mnt = ovl_upper_mnt(ofs);
        err = ovl_lookup_layer(upperdir, &dl, &upperdentry, true);
        if (err)
            goto out;
        if (upperdentry && upperdentry->d_op && upperdentry->d_op->d_real) {
            dput(upperdentry);
            err = -EREMOTE;
            goto out;
        }
        if (upperdentry && !dl.is_dir) {
            ovl_fh* fh = ovl_get_fh(ofs, upperdentry, OVL_XATTR_ORIGIN);
            if (IS_ERR(fh)) {
                err = int(PTR_ERR(fh));
                goto out_put_upper;
            }
            if (fh) {
                err = ovl_check_origin_fh(ofs, fh, false, upperdentry, &origin_path);
                kfree(fh);
                // An origin handle that has gone stale does not fail the lookup; the file just
                // goes on without an origin.
                if (err && err != -ESTALE)
                    goto out_put_upper;
                err = 0;
            }
            uppermetacopy = dl.metacopy != 0;
            metacopy_size = dl.metacopy;
        }
        if (dl.redirect) {
            err = -ENOMEM;
            // A lower layer may replace dl.redirect during the search, so the inode gets its own
            // copy of the upper one.
            upperredirect = kstrdup(dl.redirect, GFP_KERNEL);
            if (!upperredirect)
                goto out_put_upper;
            if (dl.redirect[0] == '/')
                poe = roe;
        }
        // Saved now because lower whiteouts and opaque directories set dl.opaque too, and those
        // must not mark the overlay dentry.
        upperopaque = dl.opaque;
    }

    if (!dl.stop && ovl_numlower(poe)) {
        err = -ENOMEM;
        // One slot for every layer except the upper. Data-only layers are counted as well, which
        // leaves room for the empty lazy-data slot added after the loop.
        stack = ovl_stack_alloc(ofs->numlayer - 1);
        if (!stack)
            goto out_put_upper;
    }

    for (i = 0; !dl.stop && i < ovl_numlower(poe); i++) {
        ovl_lower_path lower = ovl_lowerstack(poe)[i];
        // Without redirects the parent's bottom layer is the end. With them, a redirect can lead
        // to any lower layer, so only the root's bottom layer is. A file with data-only layers
        // configured keeps last false, because its redirect must still be read to find the data.
        if (ofs->config.redirect_mode == OVL_REDIRECT_NOFOLLOW)
            dl.last = i == ovl_numlower(poe) - 1;
        else if (dl.is_dir || !ofs->numdatalayer)
            dl.last = u32(lower.layer->idx) == ovl_numlower(roe);

        dl.mnt = lower.layer->mnt;
        err = ovl_lookup_layer(lower.dentry, &dl, &thisd, false);
        if (err)
            goto out_put;
        if (!thisd)
            continue;

        if ((uppermetacopy || dl.metacopy) && !ofs->config.metacopy) {
            dput(thisd);
            ovl_warn_ratelimited("refusing to follow metacopy origin for (%pd2)", d);
            err = -EPERM;
            goto out_put;
        }

        // A merge directory without origin gets one: later lookups verify it.
        if (upperdentry && !ctr && !ofs->noxattr && dl.is_dir) {
            err = ovl_fix_origin(ofs, d, thisd, upperdentry);
            if (err) {
                dput(thisd);
                goto out_put;
            }
        }

        // Only the first lower match is compared with the stored origin. A directory that differs
        // is left unmerged and the lookup carries on with the upper alone; for an indexed file a
        // mismatch fails the lookup.
        if (upperdentry && !ctr &&
            ((dl.is_dir && ovl_verify_lower(d->d_sb)) || (!dl.is_dir && ofs->config.index && origin_path))) {
            err = ovl_verify_set_fh(ofs, upperdentry, OVL_XATTR_ORIGIN, thisd, false, false);
            if (err) {
                dput(thisd);
                if (dl.is_dir)
                    break;
                goto out_put;
            }
            origin = thisd;
        }

        if (!upperdentry && !dl.is_dir && !ctr && dl.metacopy)
            metacopy_size = dl.metacopy;

        if (dl.metacopy && ctr) {
            // Only the top-most metacopy lower stays in the stack.
            dput(thisd);
        } else {
            stack[ctr].dentry = thisd;
            stack[ctr].layer = lower.layer;
            ctr++;
        }

        // The match may already be in the stack, so out_put is what releases it.
        if (dl.redirect && ofs->config.redirect_mode == OVL_REDIRECT_NOFOLLOW) {
            ovl_warn_ratelimited("refusing to follow redirect for (%pd2)", d);
            err = -EPERM;
            goto out_put;
        }
        if (dl.stop)
            break;
        // Root slot n holds the layer with idx n + 1. A redirect found in idx 2 sets i to 1, the
        // loop raises it to 2, and the search resumes at idx 3.
        if (dl.redirect && dl.redirect[0] == '/' && poe != roe) {
            poe = roe;
            // Go on below the layer the redirect was found in.
            i = unsigned(lower.layer->idx) - 1;
            if (!ovl_numlower(poe))
                break;
        }
    }

    // Data-only layers are searched on first use of the data.
    if (dl.metacopy && ctr && ofs->numdatalayer && dl.absolute_redirect) {
        // Clearing metacopy lets the missing-data check below pass, and the extra count leaves a
        // slot with a null dentry at the end of the stack.
        dl.metacopy = 0;
        ctr++;
    }
    if (dl.metacopy || (uppermetacopy && !ctr)) {
        ovl_warn_ratelimited("metacopy with no lower data found - abort lookup (%pd2)", d);
        err = -EIO;
        goto out_put;
    } else if (!dl.is_dir && upperdentry && !ctr && origin_path) {
        // An upper file with its own data stops the search before a stack is allocated.
        // origin_path then becomes the one-entry stack, and is cleared so that it is not released
        // twice.
        if (WARN_ON(stack != nullptr)) {
            err = -EIO;
            goto out_put;
        }
        stack = origin_path;
        ctr = 1;
        origin = origin_path->dentry;
        origin_path = nullptr;
    }

    if (!upperdentry && ctr)
        origin = stack[0].dentry;

    if (origin && ovl_indexdir(d->d_sb) && (!dl.is_dir || ovl_index_all(d->d_sb))) {
        index = ovl_lookup_index(ofs, upperdentry, origin, true);
        if (IS_ERR(index)) {
            err = int(PTR_ERR(index));
            index = nullptr;
            goto out_put;
        }
    }

    if (ctr) {
        oe = ovl_alloc_entry(ctr);
        err = -ENOMEM;
        if (!oe)
            goto out_put;
        ovl_stack_cpy(ovl_lowerstack(oe), stack, ctr);
    }

    if (upperopaque)
        ovl_dentry_set_opaque(d);
    if (upperdentry) {
        ovl_dentry_set_upper_alias(d);
    } else if (index) {
        // The name has no upper entry, but the index has one for the same origin, which then
        // serves as the upper. The upper alias is not set, as this name does not exist in the
        // upper directory.
        path upperpath = {ovl_upper_mnt(ofs), index};
        upperdentry = dget(index);
        upperredirect = ovl_get_redirect_xattr(ofs, &upperpath, 0);
        if (IS_ERR(upperredirect)) {
            err = int(PTR_ERR(upperredirect));
            upperredirect = nullptr;
            goto out_free_oe;
        }
        err = ovl_check_metacopy_xattr(ofs, &upperpath, nullptr);
        if (err < 0)
            goto out_free_oe;
        uppermetacopy = err;
        metacopy_size = err;
    }

    if (upperdentry || ctr) {
        ovl_inode_params oip = {
            .upperdentry = upperdentry,
            .oe = oe,
            .index = index != nullptr,
            .redirect = upperredirect,
        };
        // The trailing empty element is the data to be found by path.
        if (ctr > 1 && !dl.is_dir && !stack[ctr - 1].dentry) {
            oip.lowerdata_redirect = dl.redirect;
            dl.redirect = nullptr;
        }
        ino = ovl_get_inode(d->d_sb, &oip);
        err = int(PTR_ERR(ino));
        if (IS_ERR(ino)) {
            // A failed inode took nothing over: the lazy-data redirect is
            // freed with the rest.
            if (oip.lowerdata_redirect)
                dl.redirect = oip.lowerdata_redirect;
            goto out_free_oe;
        }
        if (upperdentry && !uppermetacopy)
            ovl_set_upperdata(ino);
        if (metacopy_size > int(OVL_METACOPY_MIN_SIZE))
            set_bit(OVL_I_HAS_DIGEST, &OVL_I(ino)->flags);
    }

    // The entry is read back from the inode because the local oe was handed over to ovl_get_inode.
    ovl_dentry_init_reval(d, upperdentry, ino ? OVL_I(ino)->oe : nullptr);
    revert_creds(old_cred);
    if (origin_path) {
        dput(origin_path->dentry);
        kfree(origin_path);
    }
    dput(index);
    ovl_stack_free(stack, ctr);
    kfree(dl.redirect);
    return d_splice_alias(ino, d);

out_free_oe:
    ovl_free_entry(oe);
out_put:
    dput(index);
    ovl_stack_free(stack, ctr);
out_put_upper:
    if (origin_path) {
        dput(origin_path->dentry);
        kfree(origin_path);
    }
    dput(upperdentry);
    kfree(upperredirect);
out:
    kfree(dl.redirect);
    revert_creds(old_cred);
    return static_cast<dentry*>(ERR_PTR(err));
}

// Tells whether a lower layer holds something under this name. A positive dentry without an upper
// must come from a lower layer; only one with an upper needs the real lookup.
bool ovl_lower_positive(dentry* d)
{
    ovl_entry* poe = OVL_E(d->d_parent);
    const qstr* name = &d->d_name;
    bool positive = false;
    bool done = false;
    // A whiteout hides something below.
    if (!d->d_inode)
        return ovl_dentry_is_opaque(d);
    if (!ovl_dentry_upper(d))
        return true;
    const cred* old_cred = ovl_override_creds(d->d_sb);
    for (unsigned i = 0; !done && !positive && i < ovl_numlower(poe); i++) {
        ovl_lower_path* lp = &ovl_lowerstack(poe)[i];
        dentry* thisd = lookup_one_positive_unlocked(mnt_idmap_of(lp->layer->mnt),
                                                     reinterpret_cast<const char*>(name->name), lp->dentry,
                                                     int(name->len));
        if (IS_ERR(thisd)) {
            switch (PTR_ERR(thisd)) {
            case -ENOENT:
            case -ENAMETOOLONG:
                break;
            default:
                // Something is there.
                positive = true;
                break;
            }
        } else {
            // The first layer that has the name decides, since a whiteout there hides everything
            // deeper.
            positive = !ovl_is_whiteout(thisd);
            done = true;
            dput(thisd);
        }
    }
    revert_creds(old_cred);
    return positive;
}

namespace {

// The data digest a metacopy file records, checked once per inode.
int ovl_verify_digest(dentry* d)
{
    ovl_fs* ofs = OVL_FS(d->d_sb);
    inode* ino = d_inode(d);
    if (ofs->config.verity_mode == OVL_VERITY_OFF || !ovl_is_metacopy_dentry(d) ||
        test_bit(OVL_I_VERIFIED_DIGEST, &OVL_I(ino)->flags))
        return 0;
    if (!test_bit(OVL_I_HAS_DIGEST, &OVL_I(ino)->flags)) {
        if (ofs->config.verity_mode == OVL_VERITY_REQUIRE) {
            ovl_warn_ratelimited("metacopy file '%pd' has no digest specified", d);
            return -EIO;
        }
        return 0;
    }
    path datapath;
    path metapath;
    ovl_path_lowerdata(d, &datapath);
    ovl_path_real(d, &metapath);
    // The data path is still empty if the lazy lookup has not run, which is why
    // ovl_verify_lowerdata does that first.
    if (!datapath.dentry || !metapath.dentry)
        return -EIO;
    int err = mutex_lock_interruptible(&OVL_I(ino)->lock);
    if (err)
        return err;
    // Tested again because another task may have finished the check while this one waited for the
    // lock. A failure sets no flag, so the next call validates again.
    if (!test_bit(OVL_I_VERIFIED_DIGEST, &OVL_I(ino)->flags)) {
        const cred* old_cred = ovl_override_creds(d->d_sb);
        err = ovl_validate_verity(ofs, &metapath, &datapath);
        if (!err)
            set_bit(OVL_I_VERIFIED_DIGEST, &OVL_I(ino)->flags);
        revert_creds(old_cred);
    }
    mutex_unlock(&OVL_I(ino)->lock);
    return err;
}

}  // namespace

// Finds the lazily located data of a file if that is still to be done, then checks its digest. It
// returns 0 only when both steps succeed or are not needed.
int ovl_verify_lowerdata(dentry* d)
{
    inode* ino = d_inode(d);
    const char* redirect = ovl_lowerdata_redirect(ino);
    if (!redirect || ovl_dentry_lowerdata(d))
        return ovl_verify_digest(d);
    if (redirect[0] != '/')
        return -EIO;
    int err = mutex_lock_interruptible(&OVL_I(ino)->lock);
    if (err)
        return err;
    if (!ovl_dentry_lowerdata(d)) {
        ovl_fs* ofs = OVL_FS(d->d_sb);
        const cred* old_cred = ovl_override_creds(d->d_sb);
        err = -ENOENT;
        // Data-only layers follow the upper layer at index 0 and the ordinary lower ones. With 3
        // ordinary and 2 data-only layers, i takes the values 4 and 5.
        for (u32 i = ovl_numlowerlayer(ofs) + 1; i < ofs->numlayer; i++) {
            const ovl_layer* layer = &ofs->layers[i];
            path datapath;
            // The absolute redirect is walked from the layer root, which it
            // may not leave.
            const char* rel = redirect;
            // LOOKUP_BENEATH refuses absolute paths, so "/dir/f" is looked up as "dir/f".
            while (*rel == '/')
                rel++;
            err = vfs_path_lookup(layer->mnt->mnt_root, layer->mnt, rel,
                                  LOOKUP_BENEATH | LOOKUP_NO_SYMLINKS | LOOKUP_NO_XDEV, &datapath);
            if (err)
                continue;
            if (ovl_dentry_weird(datapath.dentry))
                err = -EREMOTE;
            else if (!d_is_reg(datapath.dentry))
                err = -ENOENT;
            // An unsuitable entry does not end the search. If no later layer fits either, the
            // caller gets the last layer's error.
            if (err) {
                path_put(&datapath);
                continue;
            }
            const ovl_lower_path data = {layer, datapath.dentry};
            err = ovl_dentry_set_lowerdata(d, &data);
            path_put(&datapath);
            break;
        }
        revert_creds(old_cred);
        if (err)
            ovl_warn_ratelimited("lazy lowerdata lookup failed (%pd2, err=%i)", d, err);
    }
    // Must be released before ovl_verify_digest, which takes the same lock.
    mutex_unlock(&OVL_I(ino)->lock);
    return err ? err : ovl_verify_digest(d);
}

}  // namespace orvek
