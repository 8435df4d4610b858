// Overlay state helpers: which real entries an overlay can stack on,
// whiteouts, the in-use mark that makes an upper or work directory exclusive
// between overlays, and the way from an overlay dentry or inode to its real
// objects, flags and credentials.
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/spinlock.h>
#include <orvek/arch/barrier.h>
#include <orvek/bitops.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/namei.h>

#include "overlayfs.h"

namespace orvek {

// Maps each overlay object to the real ones behind it. The overlay inode holds an upper dentry and
// an entry whose lower stack runs from the lower object seen first to the one that carries file
// data, and the lookups go through these and give null for a negative dentry or an empty stack.
// The upper dentry, the upper-data flag and a late lower data path can be read without a lock, so
// their order of writes matters. Copy-up and link count changes run between start and end calls
// that hold the overlay inode's mutex.
bool ovl_dentry_remote(const dentry* d) { return d->d_flags & (DCACHE_OP_REVALIDATE | DCACHE_OP_WEAK_REVALIDATE); }

// Returns true for an entry that must not be used as a layer object. The first test catches a
// dentry that is neither a directory open to lookup, a file nor a symlink, which includes a
// negative one.
bool ovl_dentry_weird(const dentry* d)
{
    if (!d_can_lookup(d) && !d_is_file(d) && !d_is_symlink(d))
        return true;
    // Entries the overlay cannot name by a plain string comparison, or that
    // lead elsewhere, would break the merge of layers.
    return d->d_flags & (DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT | DCACHE_OP_HASH | DCACHE_OP_COMPARE);
}

// A whiteout is a character device with device number 0.
bool ovl_is_whiteout(const dentry* d)
{
    const inode* ino = d ? d->d_inode : nullptr;
    return ino && S_ISCHR(ino->i_mode) && ino->i_rdev == 0;
}

// Test and set happen under one hold of i_lock, so of two overlays that race for the same
// directory just one gets true. The winner must call ovl_inuse_unlock; the loser must not, or it
// would drop the other's mark.
bool ovl_inuse_trylock(dentry* d)
{
    inode* ino = d_inode(d);
    spin_guard g(&ino->i_lock);
    if (ino->i_state & I_OVL_INUSE)
        return false;
    ino->i_state |= I_OVL_INUSE;
    return true;
}

// Accepts null, so cleanup can call it for a directory that was never set up. Clearing a mark that
// is not set gives a warning.
void ovl_inuse_unlock(dentry* d)
{
    if (!d)
        return;
    inode* ino = d_inode(d);
    spin_guard g(&ino->i_lock);
    WARN_ON(!(ino->i_state & I_OVL_INUSE));
    ino->i_state &= ~I_OVL_INUSE;
}

bool ovl_is_inuse(dentry* d)
{
    inode* ino = d_inode(d);
    spin_guard g(&ino->i_lock);
    return ino->i_state & I_OVL_INUSE;
}

// ---- real objects of overlay dentries and inodes ----

ovl_entry* OVL_E(dentry* d) { return d->d_inode ? OVL_I(d->d_inode)->oe : nullptr; }

// A null entry counts as an empty stack. The three stack helpers below lean on this, so callers
// can pass the result of OVL_E for a negative dentry unchecked.
unsigned ovl_numlower(const ovl_entry* oe) { return oe ? oe->numlower : 0; }

ovl_lower_path* ovl_lowerstack(ovl_entry* oe) { return oe ? oe->lowerstack : nullptr; }

ovl_lower_path* ovl_lowerpath(ovl_entry* oe) { return ovl_numlower(oe) ? &oe->lowerstack[0] : nullptr; }

// The data path is the last slot of the stack. With numlower 3, ovl_lowerpath gives slot 0 and
// this gives slot 2; with numlower 1 both give the same slot.
ovl_lower_path* ovl_lowerdata(ovl_entry* oe) { return ovl_numlower(oe) ? &oe->lowerstack[oe->numlower - 1] : nullptr; }

// Read once because copy-up can set the upper dentry while lockless readers look. Callers should
// keep the result in a local instead of asking twice, as two calls may differ.
dentry* ovl_i_dentry_upper(inode* ino) { return READ_ONCE(OVL_I(ino)->__upperdentry); }

dentry* ovl_dentry_upper(dentry* d) { return d->d_inode ? ovl_i_dentry_upper(d->d_inode) : nullptr; }

dentry* ovl_dentry_lower(dentry* d)
{
    ovl_lower_path* lp = ovl_lowerpath(OVL_E(d));
    return lp ? lp->dentry : nullptr;
}

const ovl_layer* ovl_layer_lower(dentry* d)
{
    ovl_lower_path* lp = ovl_lowerpath(OVL_E(d));
    return lp ? lp->layer : nullptr;
}

// Can be null even when the stack is not empty: the last slot may stay without a dentry until
// ovl_dentry_set_lowerdata fills it, hence the single marked read.
dentry* ovl_dentry_lowerdata(dentry* d)
{
    ovl_lower_path* lp = ovl_lowerdata(OVL_E(d));
    return lp ? READ_ONCE(lp->dentry) : nullptr;
}

// The upper object hides the lower one. For a file whose upper holds only metadata this still
// gives the upper; the data is found through ovl_inode_realdata or ovl_path_realdata.
dentry* ovl_dentry_real(dentry* d)
{
    dentry* upper = ovl_dentry_upper(d);
    return upper ? upper : ovl_dentry_lower(d);
}

inode* ovl_inode_upper(inode* ino)
{
    dentry* upper = ovl_i_dentry_upper(ino);
    return upper ? d_inode(upper) : nullptr;
}

inode* ovl_inode_lower(inode* ino)
{
    ovl_lower_path* lp = ovl_lowerpath(OVL_I(ino)->oe);
    return lp && lp->dentry ? d_inode(lp->dentry) : nullptr;
}

inode* ovl_inode_real(inode* ino)
{
    inode* upper = ovl_inode_upper(ino);
    return upper ? upper : ovl_inode_lower(ino);
}

inode* ovl_inode_lowerdata(inode* ino)
{
    if (WARN_ON(!S_ISREG(ino->i_mode)))
        return nullptr;
    ovl_lower_path* lp = ovl_lowerdata(OVL_I(ino)->oe);
    dentry* d = lp ? READ_ONCE(lp->dentry) : nullptr;
    return d ? d_inode(d) : nullptr;
}

// Tells whether reads can be served from the upper. Anything but a regular file, and a file with
// no lower object, has no data left to copy, so the flag is not looked at.
bool ovl_has_upperdata(inode* ino)
{
    if (!S_ISREG(ino->i_mode) || !ovl_inode_lower(ino))
        return true;
    bool set = test_bit(OVL_I_UPPERDATA, &OVL_I(ino)->flags);
    // Pairs with the write barrier in ovl_set_upperdata: a reader that sees the flag set also sees
    // the data copied before it. Without it, later reads could be ordered ahead of the flag test.
    smp_rmb();
    return set;
}

void ovl_set_upperdata(inode* ino)
{
    // The copied data is visible before the flag says so.
    smp_wmb();
    set_bit(OVL_I_UPPERDATA, &OVL_I(ino)->flags);
}

// An upper that holds only metadata is passed over in favour of the lower data inode. That
// fallback is for regular files; ovl_inode_lowerdata warns and gives null for other types.
inode* ovl_inode_realdata(inode* ino)
{
    inode* upper = ovl_inode_upper(ino);
    if (upper && ovl_has_upperdata(ino))
        return upper;
    return ovl_inode_lowerdata(ino);
}

const char* ovl_lowerdata_redirect(inode* ino)
{
    return S_ISREG(ino->i_mode) ? OVL_I(ino)->lowerdata_redirect : nullptr;
}

struct ovl_dir_cache* ovl_dir_cache(inode* ino) { return S_ISDIR(ino->i_mode) ? OVL_I(ino)->cache : nullptr; }

void ovl_set_dir_cache(inode* ino, struct ovl_dir_cache* cache) { OVL_I(ino)->cache = cache; }

// The caller must hold the inode lock, which keeps the version steady while it is compared or
// stored.
u64 ovl_inode_version_get(inode* ino)
{
    WARN_ON(!inode_is_locked(ino));
    return OVL_I(ino)->version;
}

// Fills the path from the upper if there is one, else from the first lower. With neither, dentry
// and mnt are both null and so is the returned inode.
inode* ovl_i_path_real(inode* ino, path* p)
{
    ovl_lower_path* lp = ovl_lowerpath(OVL_I(ino)->oe);
    p->dentry = ovl_i_dentry_upper(ino);
    if (p->dentry) {
        p->mnt = ovl_upper_mnt(OVL_FS(ino->i_sb));
    } else if (lp) {
        p->dentry = lp->dentry;
        p->mnt = lp->layer->mnt;
    } else {
        p->mnt = nullptr;
    }
    return p->dentry ? d_inode(p->dentry) : nullptr;
}

// Sets mnt even when there is no upper dentry, so callers must test p->dentry, as ovl_path_next
// does, and not p->mnt.
void ovl_path_upper(dentry* d, path* p)
{
    p->mnt = ovl_upper_mnt(OVL_FS(d->d_sb));
    p->dentry = ovl_dentry_upper(d);
}

void ovl_path_lower(dentry* d, path* p)
{
    ovl_lower_path* lp = ovl_lowerpath(OVL_E(d));
    if (lp) {
        p->mnt = lp->layer->mnt;
        p->dentry = lp->dentry;
    } else {
        *p = path{nullptr, nullptr};
    }
}

void ovl_path_lowerdata(dentry* d, path* p)
{
    ovl_lower_path* lp = ovl_lowerdata(OVL_E(d));
    dentry* data = lp ? READ_ONCE(lp->dentry) : nullptr;
    // The dentry is the sign that the slot is complete. Once it is seen non-null, the layer read
    // after the barrier is the one that was written before it.
    if (data) {
        // The layer was published before the dentry.
        smp_rmb();
        p->mnt = READ_ONCE(lp->layer)->mnt;
        p->dentry = data;
    } else {
        *p = path{nullptr, nullptr};
    }
}

// Returns a set of bits. An upper file with all its data and one lower gives UPPER, plus ORIGIN if
// OVL_I_CONST_INO is set; an upper directory over a lower adds MERGE. Without an upper, a stack of
// 1 gives 0 and a stack of 2 gives MERGE. A negative dentry also gives 0.
int ovl_path_type(dentry* d)
{
    if (!d->d_inode)
        return 0;
    ovl_entry* oe = OVL_E(d);
    int type = 0;
    if (ovl_dentry_upper(d)) {
        type = OVL_PATH_UPPER;
        if (ovl_numlower(oe)) {
            if (test_bit(OVL_I_CONST_INO, &OVL_I(d->d_inode)->flags))
                type |= OVL_PATH_ORIGIN;
            if (d_is_dir(d) || !ovl_has_upperdata(d->d_inode))
                type |= OVL_PATH_MERGE;
        }
    } else if (ovl_numlower(oe) > 1) {
        type |= OVL_PATH_MERGE;
    }
    return type;
}

int ovl_path_real(dentry* d, path* p)
{
    int type = ovl_path_type(d);
    if (OVL_TYPE_UPPER(type))
        ovl_path_upper(d, p);
    else
        ovl_path_lower(d, p);
    return type;
}

// For a regular file, UPPER together with MERGE means that the upper holds metadata only, so the
// data path must come from the lower stack. For a directory the same bits mean merged layers,
// which is why directories draw a warning.
int ovl_path_realdata(dentry* d, path* p)
{
    int type = ovl_path_type(d);
    WARN_ON_ONCE(d_is_dir(d));
    if (OVL_TYPE_UPPER(type) && !OVL_TYPE_MERGE(type))
        ovl_path_upper(d, p);
    else
        ovl_path_lowerdata(d, p);
    return type;
}

// Fills in a data path that was left open at lookup. It takes its own reference on the dentry,
// which ovl_free_entry drops with the rest of the stack.
int ovl_dentry_set_lowerdata(dentry* d, const ovl_lower_path* datapath)
{
    ovl_entry* oe = OVL_E(d);
    // The data slot must be apart from slot 0. With one lower they are the same slot, which other
    // helpers read plainly and expect to be settled.
    if (WARN_ON_ONCE(ovl_numlower(oe) <= 1))
        return -EIO;
    ovl_lower_path* lp = ovl_lowerdata(oe);
    WRITE_ONCE(lp->layer, datapath->layer);
    // Keeps the layer store ahead of the dentry store. In the other order, ovl_path_lowerdata
    // could find a dentry and then follow a null layer.
    smp_wmb();
    WRITE_ONCE(lp->dentry, dget(datapath->dentry));
    ovl_dentry_update_reval(d, datapath->dentry);
    return 0;
}

// ---- lower stacks ----

ovl_lower_path* ovl_stack_alloc(unsigned n)
{
    // Bounds the byte size to what fits in 32 bits. A count of 0 still allocates one slot below,
    // so null always means failure and not an empty stack.
    if (n > (~0u / sizeof(ovl_lower_path)))
        return nullptr;
    return static_cast<ovl_lower_path*>(kcalloc(n ? n : 1, sizeof(ovl_lower_path), GFP_KERNEL));
}

// Each copied slot gets its own dentry reference, so source and copy must each be released with
// ovl_stack_put or ovl_stack_free.
void ovl_stack_cpy(ovl_lower_path* dst, const ovl_lower_path* src, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        dst[i] = src[i];
        dget(src[i].dentry);
    }
}

void ovl_stack_put(ovl_lower_path* stack, unsigned n)
{
    for (unsigned i = 0; stack && i < n; i++)
        dput(stack[i].dentry);
}

void ovl_stack_free(ovl_lower_path* stack, unsigned n)
{
    ovl_stack_put(stack, n);
    kfree(stack);
}

// Entry and stack share one allocation, so ovl_free_entry needs a single kfree. The slots start
// zeroed, which lets an entry be freed before all of them are filled.
ovl_entry* ovl_alloc_entry(unsigned n)
{
    if (n > (~0u - sizeof(ovl_entry)) / sizeof(ovl_lower_path))
        return nullptr;
    auto* oe = static_cast<ovl_entry*>(kzalloc(sizeof(ovl_entry) + n * sizeof(ovl_lower_path), GFP_KERNEL));
    if (oe)
        oe->numlower = n;
    return oe;
}

void ovl_free_entry(ovl_entry* oe)
{
    if (!oe)
        return;
    ovl_stack_put(oe->lowerstack, oe->numlower);
    kfree(oe);
}

// ---- flags ----

namespace {

// The d_fsdata pointer field is itself used as the word of flag bits. It never points to memory,
// so nothing must store a pointer there or free it.
unsigned long* ovl_dentry_flags(dentry* d) { return reinterpret_cast<unsigned long*>(&d->d_fsdata); }

}  // namespace

void ovl_dentry_set_flag(unsigned bit, dentry* d) { set_bit(bit, ovl_dentry_flags(d)); }
void ovl_dentry_clear_flag(unsigned bit, dentry* d) { clear_bit(bit, ovl_dentry_flags(d)); }
bool ovl_dentry_test_flag(unsigned bit, dentry* d) { return test_bit(bit, ovl_dentry_flags(d)); }

bool ovl_dentry_is_opaque(dentry* d) { return ovl_dentry_test_flag(OVL_D_OPAQUE, d); }
void ovl_dentry_set_opaque(dentry* d) { ovl_dentry_set_flag(OVL_D_OPAQUE, d); }
// A negative overlay dentry with the opaque flag stands for a name that was whited out, as against
// one that was simply not found. This looks at overlay state, while ovl_is_whiteout looks at a
// real entry.
bool ovl_dentry_is_whiteout(dentry* d) { return !d->d_inode && ovl_dentry_is_opaque(d); }
bool ovl_dentry_has_upper_alias(dentry* d) { return ovl_dentry_test_flag(OVL_D_UPPER_ALIAS, d); }
void ovl_dentry_set_upper_alias(dentry* d) { ovl_dentry_set_flag(OVL_D_UPPER_ALIAS, d); }

const char* ovl_dentry_get_redirect(dentry* d) { return OVL_I(d->d_inode)->redirect; }

// Takes ownership of the string, which must come from kmalloc because a later call frees it with
// kfree. A pointer got earlier from ovl_dentry_get_redirect is dead after this call.
void ovl_dentry_set_redirect(dentry* d, char* redirect)
{
    ovl_inode* oi = OVL_I(d->d_inode);
    kfree(oi->redirect);
    oi->redirect = redirect;
}

// With an upper, the file is metadata only as long as its data has not been copied. Without one, a
// regular file with more than one lower takes its metadata from the first slot and its data from
// the last.
bool ovl_is_metacopy_dentry(dentry* d)
{
    if (!d->d_inode || !d_is_reg(d))
        return false;
    if (ovl_dentry_upper(d))
        return !ovl_has_upperdata(d->d_inode);
    return ovl_numlower(OVL_E(d)) > 1;
}

void ovl_dentry_init_flags(dentry* d, dentry* upper, ovl_entry* oe, u32 mask)
{
    u32 flags = upper ? upper->d_flags : 0;
    // Stops at the first slot without a dentry, since a data slot may not be filled yet.
    // ovl_dentry_update_reval adds that layer's bits once it is.
    for (unsigned i = 0; i < ovl_numlower(oe) && oe->lowerstack[i].dentry; i++)
        flags |= oe->lowerstack[i].dentry->d_flags;
    spin_guard g(&d->d_lockref.lock);
    // Replaces just the bits in mask and leaves the others alone. A bit ends up set if at least
    // one real dentry has it, so one layer that needs revalidation makes the overlay dentry need
    // it too.
    d->d_flags = (d->d_flags & ~mask) | (flags & mask);
}

void ovl_dentry_init_reval(dentry* d, dentry* upper, ovl_entry* oe)
{
    ovl_dentry_init_flags(d, upper, oe, DCACHE_OP_REVALIDATE | DCACHE_OP_WEAK_REVALIDATE);
}

// Only adds bits and never clears them, as the layers already counted still need theirs.
void ovl_dentry_update_reval(dentry* d, dentry* real)
{
    u32 mask = DCACHE_OP_REVALIDATE | DCACHE_OP_WEAK_REVALIDATE;
    if (!(real->d_flags & mask))
        return;
    spin_guard g(&d->d_lockref.lock);
    d->d_flags |= real->d_flags & mask;
}

// ---- the record, credentials and write access ----

bool ovl_index_all(superblock* sb) { return OVL_FS(sb)->config.nfs_export && OVL_FS(sb)->config.index; }
bool ovl_verify_lower(superblock* sb) { return ovl_index_all(sb); }
dentry* ovl_workdir(dentry* d) { return OVL_FS(d->d_sb)->workdir; }
dentry* ovl_indexdir(superblock* sb) { return OVL_FS(sb)->indexdir; }

// Switches the task to the credentials kept in the superblock record and returns the old ones. The
// caller must hand them to revert_creds on every way out.
const cred* ovl_override_creds(superblock* sb) { return override_creds(OVL_FS(sb)->creator_cred); }

int ovl_want_write(dentry* d) { return mnt_want_write(ovl_upper_mnt(OVL_FS(d->d_sb))); }
void ovl_drop_write(dentry* d) { mnt_drop_write(ovl_upper_mnt(OVL_FS(d->d_sb))); }

// Returns 1 when syncs must really be done, 0 when a volatile overlay may skip them, and a
// negative error when the upper filesystem has had a writeback error since ofs->errseq was
// sampled.
int ovl_sync_status(ovl_fs* ofs)
{
    vfsmount* mnt = ovl_upper_mnt(ofs);
    if (!ofs->config.ovl_volatile)
        return 1;
    if (!mnt)
        return 0;
    return errseq_check(&mnt->mnt_sb->s_wb_err, ofs->errseq);
}

// ---- attributes ----

void ovl_copyattr(inode* ino)
{
    path real;
    // Attributes come from the object that holds the metadata, which is the upper as soon as one
    // exists, even if the data is still in a lower layer.
    inode* realinode = ovl_i_path_real(ino, &real);
    if (!realinode)
        return;
    mnt_idmap* idmap = mnt_idmap_of(real.mnt);
    // The owner as the layer's mount shows it: mapped, not mapped back.
    ino->i_uid = vfsuid_into_kuid(i_uid_into_vfsuid(idmap, realinode));
    ino->i_gid = vfsgid_into_kgid(i_gid_into_vfsgid(idmap, realinode));
    ino->i_mode = realinode->i_mode;
    ino->i_atime = realinode->i_atime;
    ino->i_mtime = realinode->i_mtime;
    ino->i_ctime = realinode->i_ctime;
    ino->i_size = realinode->i_size;
}

void ovl_copyflags(inode* from, inode* to)
{
    constexpr unsigned mask = S_SYNC | S_NOATIME | S_APPEND | S_IMMUTABLE;
    // Passing the mask makes this clear bits as well as set them: a flag among the four that is
    // gone from the source goes from the target, and flags outside the mask stay.
    inode_set_flags(to, from->i_flags & mask, mask);
}

file* ovl_path_open(const path* p, int flags)
{
    inode* ino = d_inode(p->dentry);
    mnt_idmap* idmap = mnt_idmap_of(p->mnt);
    int acc_mode;
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        acc_mode = MAY_READ;
        break;
    case O_WRONLY:
        acc_mode = MAY_WRITE;
        break;
    // Read-write is refused along with invalid modes; callers open for reading or for writing, not
    // both.
    default:
        WARN_ON(1);
        return static_cast<file*>(ERR_PTR(-EINVAL));
    }
    int err = inode_permission(idmap, ino, acc_mode | MAY_OPEN);
    if (err)
        return static_cast<file*>(ERR_PTR(err));
    // Opening with O_NOATIME fails for a task that is neither owner nor capable, so the flag is
    // added only where it cannot turn a good open into an error.
    if (inode_owner_or_capable(idmap, ino))
        flags |= O_NOATIME;
    return dentry_open(p, flags, current_cred());
}

// Walks the layers from the upper down. Start with 0 and pass each result back in until it is -1.
// With an upper and two lowers, 0 gives the upper and returns 1, 1 gives slot 0 and returns 2, 2
// gives slot 1 and returns -1. Without an upper, 0 gives slot 0 straight away.
int ovl_path_next(int idx, dentry* d, path* p)
{
    ovl_entry* oe = OVL_E(d);
    BUG_ON(idx < 0);
    if (idx == 0) {
        ovl_path_upper(d, p);
        if (p->dentry)
            return ovl_numlower(oe) ? 1 : -1;
        idx++;
    }
    BUG_ON(unsigned(idx) > ovl_numlower(oe));
    ovl_lower_path* lp = &oe->lowerstack[idx - 1];
    p->dentry = lp->dentry;
    p->mnt = lp->layer->mnt;
    return unsigned(idx) < ovl_numlower(oe) ? idx + 1 : -1;
}

// ---- copy-up bracket ----

namespace {

// Adding one turns the access mode into separate read and write bits: O_RDONLY 0 becomes 1,
// O_WRONLY 1 becomes 2 and O_RDWR 2 becomes 3. Bit 2 is then set just for the modes that write.
bool ovl_open_writes(int flags) { return ((flags + 1) & O_ACCMODE) & 2; }

}  // namespace

// For use under the inode's copy-up mutex, as in ovl_copy_up_start. It tests the bit directly,
// without the read barrier that the lockless form gets from ovl_has_upperdata.
bool ovl_dentry_needs_data_copy_up_locked(dentry* d, int flags)
{
    if (!flags || (!ovl_open_writes(flags) && !(flags & O_TRUNC)))
        return false;
    return !test_bit(OVL_I_UPPERDATA, &OVL_I(d_inode(d))->flags);
}

bool ovl_dentry_needs_data_copy_up(dentry* d, int flags)
{
    // O_TRUNC changes the data even when the access mode is read-only, so it calls for a data copy
    // as well.
    if (!flags || (!ovl_open_writes(flags) && !(flags & O_TRUNC)))
        return false;
    return !ovl_has_upperdata(d_inode(d));
}

bool ovl_already_copied_up(dentry* d, int flags)
{
    bool disconnected = d->d_flags & DCACHE_DISCONNECTED;
    // An upper inode alone is not enough: with hard links, another name may have been copied up
    // while this one has no upper entry. A disconnected dentry has no name to link, so it passes
    // without the alias.
    if (ovl_dentry_upper(d) && (ovl_dentry_has_upper_alias(d) || disconnected) &&
        !ovl_dentry_needs_data_copy_up(d, flags))
        return true;
    return false;
}

// Returns 0 with the mutex held, and the caller must then finish with ovl_copy_up_end. A return of
// 1 (nothing left to do) or a negative error means that the mutex is not held.
int ovl_copy_up_start(dentry* d, int flags)
{
    inode* ino = d_inode(d);
    int err = mutex_lock_interruptible(&OVL_I(ino)->lock);
    if (err)
        return err;
    bool disconnected = d->d_flags & DCACHE_DISCONNECTED;
    // Checked again under the mutex, since another task may have finished the copy-up while this
    // one waited.
    if (ovl_dentry_upper(d) && (ovl_dentry_has_upper_alias(d) || disconnected) &&
        !ovl_dentry_needs_data_copy_up_locked(d, flags)) {
        mutex_unlock(&OVL_I(ino)->lock);
        return 1;
    }
    return 0;
}

void ovl_copy_up_end(dentry* d) { mutex_unlock(&OVL_I(d_inode(d))->lock); }

// ---- index entries and link counts ----

bool ovl_need_index(dentry* d)
{
    dentry* lower = ovl_dentry_lower(d);
    if (!lower || !ovl_indexdir(d->d_sb))
        return false;
    if (ovl_index_all(d->d_sb))
        return true;
    // Hard links of lower files are indexed on copy-up.
    return !d_is_dir(lower) && d_inode(lower)->i_nlink > 1;
}

namespace {

int ovl_set_nlink_common(dentry* d, inode* realinode, const char* format)
{
    inode* ino = d->d_inode;
    // Room for the longest result: one letter, a sign, ten digits and the closing zero make 13.
    char buf[13];
    // Stores the difference and not the count itself. An overlay count of 3 over a real count of 5
    // gives U-2; if an unlink then lowers both to 2 and 4, the stored value still holds.
    int len = snprintf(buf, sizeof(buf), format, int(ino->i_nlink) - int(realinode->i_nlink));
    if (WARN_ON(len >= int(sizeof(buf))))
        return -EIO;
    return ovl_check_setxattr(OVL_FS(d->d_sb), ovl_dentry_upper(d), OVL_XATTR_NLINK, buf, size_t(len), -EOPNOTSUPP);
}

// An unlinked indexed object: its entry goes, or becomes a whiteout so
// that old handles decode as stale.
void ovl_cleanup_index(dentry* d)
{
    ovl_fs* ofs = OVL_FS(d->d_sb);
    dentry* indexdir = ovl_indexdir(d->d_sb);
    inode* dir = indexdir->d_inode;
    dentry* lowerdentry = ovl_dentry_lower(d);
    dentry* upperdentry = ovl_dentry_upper(d);
    char* name = nullptr;
    size_t len = 0;
    int err = ovl_get_index_name(ofs, lowerdentry, &name, &len);
    if (err)
        goto fail;
    {
        inode* upperinode = d_inode(upperdentry);
        // One link is the index entry itself. More than one means that other upper names still
        // exist although the overlay count reached zero. With an upper count of 3 the overlay
        // count becomes 2 and the stored value U-1.
        if (!S_ISDIR(upperinode->i_mode) && upperinode->i_nlink != 1) {
            ovl_warn_ratelimited("cleanup linked index (%pd2, ino=%lu, nlink=%u)", upperdentry, upperinode->i_ino,
                                 upperinode->i_nlink);
            // The counts disagree: keep the entry with the upper's count.
            set_nlink(d->d_inode, upperinode->i_nlink - 1);
            err = ovl_set_nlink_upper(d);
            goto out;
        }
    }
    // The lookup and the removal must happen under one hold of the directory lock, or the name
    // could change between them.
    inode_lock(dir);
    {
        dentry* index = lookup_one(mnt_idmap_of(ovl_upper_mnt(ofs)), name, indexdir, int(len));
        err = PTR_ERR_OR_ZERO(index);
        if (!err) {
            if (ovl_index_all(d->d_sb))
                err = ovl_cleanup_and_whiteout(ofs, dir, index);
            else if (index->d_inode)
                err = ovl_cleanup(ofs, dir, index);
            dput(index);
        }
    }
    inode_unlock(dir);
    if (err)
        goto fail;
out:
    kfree(name);
    return;
fail:
    ovl_err("cleanup index of '%pd2' failed (%i)", d, err);
    goto out;
}

}  // namespace

int ovl_set_nlink_upper(dentry* d) { return ovl_set_nlink_common(d, d_inode(ovl_dentry_upper(d)), "U%+i"); }

int ovl_set_nlink_lower(dentry* d) { return ovl_set_nlink_common(d, d_inode(ovl_dentry_lower(d)), "L%+i"); }

// Opens a link count change. On success, including the early return for directories and objects
// without an index, the mutex stays held until ovl_nlink_end; on error it is not held.
int ovl_nlink_start(dentry* d)
{
    inode* ino = d->d_inode;
    if (WARN_ON(!ino))
        return -ENOENT;
    // An index entry must exist to hold the count.
    if (ovl_need_index(d) && !ovl_dentry_has_upper_alias(d)) {
        int err = ovl_copy_up(d);
        if (err)
            return err;
    }
    int err = mutex_lock_interruptible(&OVL_I(ino)->lock);
    if (err)
        return err;
    if (d_is_dir(d) || !test_bit(OVL_I_INDEX, &OVL_I(ino)->flags))
        return 0;
    const cred* old_cred = ovl_override_creds(d->d_sb);
    // The difference is written before the caller changes the counts, so it remains right whether
    // or not the change that follows succeeds.
    err = ovl_set_nlink_upper(d);
    revert_creds(old_cred);
    if (err)
        mutex_unlock(&OVL_I(ino)->lock);
    return err;
}

// Must run once after each successful ovl_nlink_start, even if the operation in between failed. An
// indexed inode whose count fell to zero loses its index entry here, before the mutex is released.
void ovl_nlink_end(dentry* d)
{
    inode* ino = d->d_inode;
    if (test_bit(OVL_I_INDEX, &OVL_I(ino)->flags) && ino->i_nlink == 0) {
        const cred* old_cred = ovl_override_creds(d->d_sb);
        ovl_cleanup_index(d);
        revert_creds(old_cred);
    }
    mutex_unlock(&OVL_I(ino)->lock);
}

// Returns 0 with both directories locked, and the caller must call unlock_rename. On -EIO neither
// is locked.
int ovl_lock_rename_workdir(dentry* workdir, dentry* upperdir)
{
    // A rename between directories that hold one another would make a loop.
    if (workdir != upperdir) {
        // A non-null result from lock_rename is the dentry through which one directory lies inside
        // the other. The locks are held in that case too, so they are dropped before failing.
        if (!lock_rename(workdir, upperdir))
            return 0;
        unlock_rename(workdir, upperdir);
    }
    ovl_err("failed to lock workdir+upperdir");
    return -EIO;
}

}  // namespace orvek
