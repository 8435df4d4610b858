// POSIX ACLs: objects, the attribute encoding, validation and the
// permission walk, creation and chmod, the per-inode cache and the calls
// by attribute name.
//
// A cache slot holds an ACL (the cache owns a reference), null (known: no
// ACL) or an odd marker. A reader that finds ACL_UNCACHED claims the slot
// with its own marker before asking the file system, and stores the answer
// only if its claim is still there: a set or forget that raced with it wins.
#include <orvek/arch/atomic.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/libfs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/posix_acl.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uidgid.h>
#include <orvek/xattr.h>

#include "internal.h"

namespace orvek {

namespace {

// Keeps ACLs as reference-counted arrays of tagged entries, converts them to and from
// little-endian attribute bytes, and judges access with them. A write by name is parsed, has its
// ids translated, is validated under the inode lock and then goes to the file system's set_acl. A
// read looks in one of two per-inode cache slots first and asks the file system only on a marker.
// Slots change by atomic exchange alone, so whoever takes an ACL out of one drops the cache's
// reference. Changes for chmod or creation are made on clones, because a cached ACL may have other
// readers.
posix_acl** acl_by_type(inode* ino, int type)
{
    switch (type) {
    case ACL_TYPE_ACCESS:
        return &ino->i_acl;
    case ACL_TYPE_DEFAULT:
        return &ino->i_default_acl;
    default:
        BUG();
    }
}

posix_acl* acl_slot_xchg(posix_acl** slot, posix_acl* acl) { return xchg(slot, acl); }

// The value the slot held; the exchange happened when that is old.
posix_acl* acl_slot_cmpxchg(posix_acl** slot, posix_acl* old, posix_acl* acl)
{
    // On failure try_cmpxchg writes the value it found into old; on success old is untouched.
    // Either way old ends up as what the slot held, which callers compare with the value they
    // expected.
    try_cmpxchg(slot, &old, acl);
    return old;
}

// Builds a marker unique to the task, so two lookups racing on one slot can tell their claims
// apart. Task structures and ACLs are aligned to more than one byte, so the added 1 gives an odd
// value that cannot be the address of a real ACL.
posix_acl* uncached_acl_sentinel(task_struct* task)
{
    return reinterpret_cast<posix_acl*>(reinterpret_cast<uintptr_t>(task) + 1);
}

// Takes one more reference and accepts null, so "no ACL" passes through like an object. Never hand
// it a marker: it would write to a count at a meaningless address.
posix_acl* posix_acl_dup(posix_acl* acl)
{
    if (acl)
        refcount_inc(&acl->a_refcount);
    return acl;
}

int posix_acl_type(const char* name)
{
    if (strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) == 0)
        return ACL_TYPE_ACCESS;
    if (strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT) == 0)
        return ACL_TYPE_DEFAULT;
    // Negative means the name is neither ACL attribute; callers test for that before using the
    // type, since acl_by_type stops with BUG on an unknown one.
    return -1;
}

// The lookup behind a marker: ask the file system, caching the answer
// unless the slot changed meanwhile.
posix_acl* __get_acl(mnt_idmap* idmap, dentry* d, inode* ino, int type)
{
    posix_acl** p = acl_by_type(ino, type);
    posix_acl* acl = get_cached_acl(ino, type);
    // Either a real ACL, with a reference already taken for the caller, or a cached null. Any
    // marker, including another task's claim, goes on to ask the file system.
    if (!is_uncached_acl(acl))
        return acl;
    if (!IS_POSIXACL(ino))
        return nullptr;

    posix_acl* sentinel = uncached_acl_sentinel(current);
    // Fails quietly when the slot holds another marker: the answer is then
    // not stored.
    acl_slot_cmpxchg(p, ACL_UNCACHED(), sentinel);

    // get_acl needs a dentry, so callers that have only an inode, such as get_inode_acl, pass null
    // and fall to get_inode_acl of the inode operations. With neither operation usable, null is
    // cached as the lasting answer.
    if (d && ino->i_op->get_acl) {
        acl = ino->i_op->get_acl(idmap, d, type);
    } else if (ino->i_op->get_inode_acl) {
        acl = ino->i_op->get_inode_acl(ino, type, false);
    } else {
        set_cached_acl(ino, type, nullptr);
        return nullptr;
    }
    if (IS_ERR(acl)) {
        // Takes the claim back so that a later lookup tries again; an error is never cached. If
        // the slot no longer holds this claim, the newer value stays.
        acl_slot_cmpxchg(p, sentinel, ACL_UNCACHED());
        return acl;
    }
    // The cache's reference is taken before the ACL is published, as another task could fetch and
    // release it right after the exchange. If the claim was lost, the extra reference is dropped
    // and the caller still has its own.
    posix_acl_dup(acl);
    if (acl_slot_cmpxchg(p, sentinel, acl) != sentinel)
        posix_acl_release(acl);
    return acl;
}

// Applies a new inode's mode to a private clone of the directory's default
// ACL: the owner, other and mask (or group) entries keep only the bits the
// mode grants, and the mode keeps only the bits those entries grant.
int posix_acl_create_masq(posix_acl* acl, umode_t* mode_p)
{
    unsigned mode = *mode_p;
    posix_acl_entry* group_obj = nullptr;
    posix_acl_entry* mask_obj = nullptr;
    int not_equiv = 0;

    // Works both ways at once. With mode 0666 and entries owner 7, group 5, other 5, the owner
    // becomes 6, other 5 & 6 = 4 and group 5 & 6 = 4, so the mode ends as 0644 and the result is
    // 0.
    for (unsigned i = 0; i < acl->a_count; i++) {
        posix_acl_entry* pa = &acl->a_entries[i];
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            // Or-ing in ~7u confines the change to the three permission bits. The next line does
            // the same for the mode, clearing only owner bits that the entry lacks.
            pa->e_perm = static_cast<unsigned short>(pa->e_perm & ((mode >> 6) | ~7u));
            mode &= (unsigned(pa->e_perm) << 6) | ~0700u;
            break;
        case ACL_USER:
        case ACL_GROUP:
            // Named entries keep their permissions; the mask limits them instead. Their presence
            // means nine mode bits cannot express the ACL, hence the result 1.
            not_equiv = 1;
            break;
        case ACL_GROUP_OBJ:
            group_obj = pa;
            break;
        case ACL_OTHER:
            pa->e_perm = static_cast<unsigned short>(pa->e_perm & (mode | ~7u));
            mode &= unsigned(pa->e_perm) | ~7u;
            break;
        case ACL_MASK:
            mask_obj = pa;
            not_equiv = 1;
            break;
        default:
            return -EIO;
        }
    }
    // When a mask exists, the mode's group bits stand for it and the owning group entry stays as
    // it was. With mode 0640, mask 7 and owning group 5, the mask becomes 4 and the group entry
    // stays 5.
    posix_acl_entry* bound = mask_obj ? mask_obj : group_obj;
    if (!bound)
        return -EIO;
    bound->e_perm = static_cast<unsigned short>(bound->e_perm & ((mode >> 3) | ~7u));
    // The caller's mode is written only after this point, so an -EIO return leaves it unchanged,
    // though the clone may be half edited. File type, setuid, setgid and sticky bits are carried
    // over.
    mode &= (unsigned(bound->e_perm) << 3) | ~0070u;

    *mode_p = umode_t((*mode_p & ~0777u) | (mode & 0777u));
    return not_equiv;
}

// Rewrites the owner, other and mask (or group) entries of a private clone
// from the mode's bits.
int __posix_acl_chmod_masq(posix_acl* acl, umode_t mode)
{
    posix_acl_entry* group_obj = nullptr;
    posix_acl_entry* mask_obj = nullptr;

    for (unsigned i = 0; i < acl->a_count; i++) {
        posix_acl_entry* pa = &acl->a_entries[i];
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            pa->e_perm = static_cast<unsigned short>((mode & 0700) >> 6);
            break;
        case ACL_USER:
        case ACL_GROUP:
            break;
        case ACL_GROUP_OBJ:
            group_obj = pa;
            break;
        case ACL_MASK:
            mask_obj = pa;
            break;
        case ACL_OTHER:
            pa->e_perm = static_cast<unsigned short>(mode & 0007);
            break;
        default:
            return -EIO;
        }
    }
    // The same choice as at creation, but here the bits are replaced, not narrowed: chmod 0640
    // sets a mask of 7 to 4, and a later chmod 0670 raises it to 7 again, with named entries
    // untouched throughout.
    posix_acl_entry* bound = mask_obj ? mask_obj : group_obj;
    if (!bound)
        return -EIO;
    bound->e_perm = static_cast<unsigned short>((mode & 0070) >> 3);
    return 0;
}

// Encodes the ACL with each named entry's id turned into the caller's
// number by map_uid/map_gid; the size needed, or -ERANGE.
template <typename MapUid, typename MapGid>
int posix_acl_encode(const posix_acl* acl, void* buffer, size_t size, MapUid map_uid, MapGid map_gid)
{
    // A null buffer only asks for the size. Three entries need a 4-byte header plus 3 * 8 bytes,
    // 28 in all; a 27-byte buffer gets -ERANGE with nothing written.
    size_t real_size = posix_acl_xattr_size(int(acl->a_count));
    if (!buffer)
        return int(real_size);
    if (real_size > size)
        return -ERANGE;
    auto* out = static_cast<unsigned char*>(buffer);
    posix_acl_xattr_header header = {cpu_to_le32(POSIX_ACL_XATTR_VERSION)};
    memcpy(out, &header, sizeof(header));
    out += sizeof(header);
    for (unsigned i = 0; i < acl->a_count; i++) {
        const posix_acl_entry* pa = &acl->a_entries[i];
        // Only named users and groups carry an id. The other tags write the undefined id, and the
        // mapping functions are not called for them.
        u32 id = ACL_UNDEFINED_ID;
        if (pa->e_tag == ACL_USER)
            id = map_uid(pa->e_id);
        else if (pa->e_tag == ACL_GROUP)
            id = map_gid(pa->e_id);
        posix_acl_xattr_entry e = {cpu_to_le16(u16(pa->e_tag)), cpu_to_le16(pa->e_perm), cpu_to_le32(id)};
        // Goes through a local copy and memcpy because the caller's buffer need not be aligned for
        // the entry type.
        memcpy(out, &e, sizeof(e));
        out += sizeof(e);
    }
    return int(real_size);
}

// Change and delegation protocol shared with the attribute layer, under
// the inode lock.
int acl_set_or_remove(mnt_idmap* idmap, dentry* d, int type, posix_acl* acl)
{
    inode* ino = d_inode(d);
    inode* delegated_inode = nullptr;
    int error;
    // Each pass repeats all checks under a fresh lock, since the inode may have changed while it
    // was unlocked. The wait for a delegation comes after the unlock, so its holder is not blocked
    // by this inode's lock.
    for (;;) {
        inode_lock(ino);
        error = may_write_xattr(idmap, ino);
        if (!error)
            error = xattr_try_break_deleg(ino, &delegated_inode);
        if (!error && is_bad_inode(ino))
            error = -EIO;
        if (!error)
            error = set_posix_acl(idmap, d, type, acl);
        // Notification follows success only, and still under the lock, so it is ordered with the
        // change it reports.
        if (!error)
            xattr_notify_change(d);
        inode_unlock(ino);
        if (!delegated_inode)
            return error;
        error = xattr_break_deleg_wait(&delegated_inode);
        if (error)
            return error;
    }
}

bool posix_acl_xattr_list(dentry* d) { return d->d_sb->s_flags & SB_POSIXACL; }

}  // namespace

// These two handlers supply a name and a list test but no get or set callbacks; values travel
// through the ACL calls below.
const xattr_handler nop_posix_acl_access = {
    .name = XATTR_NAME_POSIX_ACL_ACCESS,
    .flags = 0,
    .list = posix_acl_xattr_list,
};

const xattr_handler nop_posix_acl_default = {
    .name = XATTR_NAME_POSIX_ACL_DEFAULT,
    .flags = 0,
    .list = posix_acl_xattr_list,
};

// ---- Objects ----------------------------------------------------------------

void posix_acl_init(posix_acl* acl, int count)
{
    // The creator owns this first reference and gives it up with posix_acl_release.
    refcount_set(&acl->a_refcount, 1);
    acl->a_count = unsigned(count);
}

// Allocates the header and its trailing entries as one block. The entries are left uninitialised,
// so the caller must fill all of them before using or sharing the ACL. Returns null on failure,
// not an error pointer.
posix_acl* posix_acl_alloc(int count, gfp_t flags)
{
    size_t size = sizeof(posix_acl) + size_t(count) * sizeof(posix_acl_entry);
    auto* acl = static_cast<posix_acl*>(kmalloc(size, flags));
    if (acl)
        posix_acl_init(acl, count);
    return acl;
}

posix_acl* posix_acl_clone(const posix_acl* acl, gfp_t flags)
{
    if (!acl)
        return nullptr;
    // The byte copy brings along the source's reference count, which belongs to other holders, so
    // the clone's count is reset to 1 before anyone sees it.
    size_t size = sizeof(posix_acl) + acl->a_count * sizeof(posix_acl_entry);
    auto* clone = static_cast<posix_acl*>(kmemdup(acl, size, flags));
    if (clone)
        refcount_set(&clone->a_refcount, 1);
    return clone;
}

// Null is accepted, markers are not; callers filter those with is_uncached_acl. The memory is
// freed after an RCU grace period because get_cached_acl may still be looking at the count of an
// ACL just removed from its slot.
void posix_acl_release(posix_acl* acl)
{
    if (acl && refcount_dec_and_test(&acl->a_refcount))
        kfree_rcu(acl, a_rcu);
}

// Builds the three-entry ACL that says the same as the mode: 0750 gives owner 7, group 5, other 0,
// in the order posix_acl_valid demands. Failure is an error pointer, unlike posix_acl_alloc.
posix_acl* posix_acl_from_mode(umode_t mode, gfp_t flags)
{
    posix_acl* acl = posix_acl_alloc(3, flags);
    if (!acl)
        return ERR_PTR<posix_acl>(-ENOMEM);
    acl->a_entries[0] = {ACL_USER_OBJ, static_cast<unsigned short>((mode & 0700) >> 6), ACL_UNDEFINED_ID};
    acl->a_entries[1] = {ACL_GROUP_OBJ, static_cast<unsigned short>((mode & 0070) >> 3), ACL_UNDEFINED_ID};
    acl->a_entries[2] = {ACL_OTHER, static_cast<unsigned short>(mode & 0007), ACL_UNDEFINED_ID};
    return acl;
}

// A small state machine over the entry order, which the permission walk and the mode conversion
// rely on. It accepts exactly one owner, owning group and other entry and at most one mask. Named
// entries are not checked for duplicates.
int posix_acl_valid(user_namespace* user_ns, const posix_acl* acl)
{
    // The tag allowed next: owner, named users, owning group, named groups,
    // mask, other; 0 once other was seen.
    int state = ACL_USER_OBJ;
    bool needs_mask = false;

    for (unsigned i = 0; i < acl->a_count; i++) {
        const posix_acl_entry* pa = &acl->a_entries[i];
        if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
            return -EINVAL;
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            if (state != ACL_USER_OBJ)
                return -EINVAL;
            state = ACL_USER;
            break;
        case ACL_USER:
            // The id must be mapped in the given namespace. This is also where ids that
            // vfs_set_acl could not translate are turned away.
            if (state != ACL_USER || !kuid_has_mapping(user_ns, pa->e_id))
                return -EINVAL;
            needs_mask = true;
            break;
        case ACL_GROUP_OBJ:
            if (state != ACL_USER)
                return -EINVAL;
            state = ACL_GROUP;
            break;
        case ACL_GROUP:
            if (state != ACL_GROUP || !kgid_has_mapping(user_ns, pa->e_id))
                return -EINVAL;
            needs_mask = true;
            break;
        case ACL_MASK:
            if (state != ACL_GROUP)
                return -EINVAL;
            state = ACL_OTHER;
            break;
        case ACL_OTHER:
            // Other may follow the mask, or follow the groups directly if no named entry was seen.
            // Owner, named user, owning group, other fails here: state is still ACL_GROUP and
            // needs_mask is true.
            if (state == ACL_OTHER || (state == ACL_GROUP && !needs_mask)) {
                state = 0;
                break;
            }
            return -EINVAL;
        default:
            return -EINVAL;
        }
    }
    // State 0 matches no tag test above, so entries after other have already failed. An empty ACL
    // fails too, with state still at ACL_USER_OBJ.
    return state == 0 ? 0 : -EINVAL;
}

// Returns 0 if the mode alone expresses the ACL, 1 if it does not, negative for an unknown tag.
// Even with 1 the mode is updated. A null ACL counts as expressed and leaves the mode untouched.
int posix_acl_equiv_mode(const posix_acl* acl, umode_t* mode_p)
{
    if (!acl)
        return 0;
    unsigned mode = 0;
    int not_equiv = 0;
    for (unsigned i = 0; i < acl->a_count; i++) {
        const posix_acl_entry* pa = &acl->a_entries[i];
        unsigned perm = pa->e_perm & 7u;
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            mode |= perm << 6;
            break;
        case ACL_GROUP_OBJ:
            mode |= perm << 3;
            break;
        case ACL_OTHER:
            mode |= perm;
            break;
        case ACL_MASK:
            // The mask replaces the owning group's bits, which relies on it coming later in the
            // array. Owner 6, group 4, mask 6, other 4 gives 0664, not 0644.
            mode = (mode & ~0070u) | (perm << 3);
            not_equiv = 1;
            break;
        case ACL_USER:
        case ACL_GROUP:
            not_equiv = 1;
            break;
        default:
            return -EINVAL;
        }
    }
    if (mode_p)
        *mode_p = umode_t((*mode_p & ~0777u) | mode);
    return not_equiv;
}

int posix_acl_update_mode(mnt_idmap* idmap, inode* ino, umode_t* mode_p, posix_acl** acl)
{
    umode_t mode = ino->i_mode;
    int error = posix_acl_equiv_mode(*acl, &mode);
    if (error < 0)
        return error;
    // Only the caller's pointer is cleared; no reference is dropped, so whoever owned the ACL must
    // still release it through another pointer.
    if (error == 0)
        *acl = nullptr;
    // Setgid survives only for a caller in the file's group or one with CAP_FSETID over the inode.
    // This runs for a null ACL as well, so removing an ACL can also clear the bit.
    if (!vfsgid_in_group_p(i_gid_into_vfsgid(idmap, ino)) && !capable_wrt_inode_uidgid(idmap, ino, CAP_FSETID))
        mode = umode_t(mode & ~S_ISGID);
    *mode_p = mode;
    return 0;
}

// The ACL must not be null, and no reference is taken, so the caller keeps it alive. The first
// matching user entry decides at once, while group entries are tried until one grants everything
// wanted. Returns 0, -EACCES, or -EIO for an unknown tag or a walk that meets no other entry.
int posix_acl_permission(mnt_idmap* idmap, inode* ino, const posix_acl* acl, int want)
{
    user_namespace* fs_userns = i_user_ns(ino);
    const posix_acl_entry* end = acl->a_entries + acl->a_count;
    const posix_acl_entry* pa;
    bool found = false;

    // Extra request flags would never be found in an entry and would turn every answer into a
    // refusal.
    want &= MAY_READ | MAY_WRITE | MAY_EXEC;
    for (pa = acl->a_entries; pa < end; pa++) {
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
            // The owner is judged by its own entry alone.
            if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, ino), current_fsuid()))
                goto check_perm;
            break;
        case ACL_USER:
            if (vfsuid_eq_kuid(make_vfsuid(idmap, fs_userns, pa->e_id), current_fsuid()))
                goto mask;
            break;
        case ACL_GROUP_OBJ:
            if (vfsgid_in_group_p(i_gid_into_vfsgid(idmap, ino))) {
                found = true;
                // One group entry must grant all wanted bits by itself. If one matching group has
                // read and another has write, a request for both (6) ends in -EACCES, as
                // permissions are not added up.
                if ((pa->e_perm & want) == want)
                    goto mask;
            }
            break;
        case ACL_GROUP:
            if (vfsgid_in_group_p(make_vfsgid(idmap, fs_userns, pa->e_id))) {
                found = true;
                if ((pa->e_perm & want) == want)
                    goto mask;
            }
            break;
        case ACL_MASK:
            break;
        case ACL_OTHER:
            // A matching group entry that lacks the bits excludes other.
            if (found)
                return -EACCES;
            goto check_perm;
        default:
            return -EIO;
        }
    }
    return -EIO;

mask:
    // The mask lies after the named and group entries, so the search starts behind the match. A
    // named user with 7 under mask 4 asking for write gives 7 & 4 & 2 = 0 and is refused. Without
    // a mask the entry's own bits decide below.
    for (const posix_acl_entry* mask_obj = pa + 1; mask_obj < end; mask_obj++) {
        if (mask_obj->e_tag == ACL_MASK) {
            if ((pa->e_perm & mask_obj->e_perm & want) == want)
                return 0;
            return -EACCES;
        }
    }

check_perm:
    if ((pa->e_perm & want) == want)
        return 0;
    return -EACCES;
}

// ---- Creation and chmod ------------------------------------------------------------

int __posix_acl_create(posix_acl** acl, gfp_t gfp, umode_t* mode_p)
{
    // Consumes the caller's reference whatever happens and leaves a private clone in its place, or
    // null on failure. The result is 0 or 1 as in posix_acl_create_masq, or negative.
    posix_acl* clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = posix_acl_create_masq(clone, mode_p);
        if (err < 0) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

// Swaps the caller's reference for an edited clone just as __posix_acl_create does, but success is
// always 0. After an error the pointer is null and there is nothing left to release.
int __posix_acl_chmod(posix_acl** acl, gfp_t gfp, umode_t mode)
{
    posix_acl* clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = __posix_acl_chmod_masq(clone, mode);
        if (err) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

// Brings the access ACL into line with a new mode. An inode with no ACL, or a file system
// answering -EOPNOTSUPP to the lookup, needs nothing and yields 0.
int posix_acl_chmod(mnt_idmap* idmap, dentry* d, umode_t mode)
{
    inode* ino = d_inode(d);
    if (!IS_POSIXACL(ino))
        return 0;
    if (!ino->i_op->set_acl)
        return -EOPNOTSUPP;
    posix_acl* acl = get_inode_acl(ino, ACL_TYPE_ACCESS);
    if (!acl)
        return 0;
    if (IS_ERR(acl))
        return PTR_ERR(acl) == -EOPNOTSUPP ? 0 : int(PTR_ERR(acl));
    // The clone keeps the cached ACL unchanged for concurrent readers until set_acl installs the
    // new one. On failure the reference is already gone, so the early return leaks nothing.
    int ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
    if (ret)
        return ret;
    ret = ino->i_op->set_acl(idmap, d, acl, ACL_TYPE_ACCESS);
    posix_acl_release(acl);
    return ret;
}

// Works out the ACLs and mode of an object about to be created in dir. Both outputs start as null,
// and on success the caller owns a reference to each one set.
int posix_acl_create(inode* dir, umode_t* mode, posix_acl** default_acl, posix_acl** acl)
{
    *acl = nullptr;
    *default_acl = nullptr;
    // A symbolic link, or a directory without ACL support, leaves the mode as it came, with no
    // umask applied here.
    if (S_ISLNK(*mode) || !IS_POSIXACL(dir))
        return 0;

    posix_acl* p = get_inode_acl(dir, ACL_TYPE_DEFAULT);
    // Without a default ACL the umask limits the mode: 0666 under umask 022 becomes 0644.
    if (!p || p == ERR_PTR<posix_acl>(-EOPNOTSUPP)) {
        *mode = umode_t(*mode & ~unsigned(current_umask()));
        return 0;
    }
    if (IS_ERR(p))
        return int(PTR_ERR(p));

    // With a default ACL the umask plays no part: the ACL bounds the mode.
    posix_acl* clone = posix_acl_clone(p, GFP_NOFS);
    if (!clone) {
        posix_acl_release(p);
        return -ENOMEM;
    }
    int ret = posix_acl_create_masq(clone, mode);
    if (ret < 0) {
        posix_acl_release(clone);
        posix_acl_release(p);
        return ret;
    }
    // A result of 0 means the narrowed mode already says everything, so no access ACL is stored.
    if (ret == 0)
        posix_acl_release(clone);
    else
        *acl = clone;
    // A new directory inherits the default ACL itself, not the narrowed clone, so the next level
    // starts from the full permissions. The lookup's reference passes to the caller.
    if (S_ISDIR(*mode))
        *default_acl = p;
    else
        posix_acl_release(p);
    return 0;
}

// ---- The attribute encoding -----------------------------------------------------

posix_acl* posix_acl_from_xattr(user_namespace* user_ns, const void* value, size_t size)
{
    // Parses untranslated bytes into a new ACL with one reference. Sizes must fit exactly: 28
    // bytes is a header and three entries, while 30 leaves 26 % 8 = 2 and fails. Entry order and
    // permission bits are not checked here; posix_acl_valid does that later.
    if (!value || size < sizeof(posix_acl_xattr_header))
        return ERR_PTR<posix_acl>(-EINVAL);
    posix_acl_xattr_header header;
    memcpy(&header, value, sizeof(header));
    if (le32_to_cpu(header.a_version) != POSIX_ACL_XATTR_VERSION)
        return ERR_PTR<posix_acl>(-EOPNOTSUPP);
    size_t body = size - sizeof(header);
    if (body % sizeof(posix_acl_xattr_entry))
        return ERR_PTR<posix_acl>(-EINVAL);
    size_t count = body / sizeof(posix_acl_xattr_entry);
    // A header alone is a well-formed ACL with no entries, returned as null, which the set path
    // treats as a removal.
    if (count == 0)
        return nullptr;

    posix_acl* acl = posix_acl_alloc(int(count), GFP_NOFS);
    if (!acl)
        return ERR_PTR<posix_acl>(-ENOMEM);
    const auto* in = static_cast<const unsigned char*>(value) + sizeof(header);
    for (size_t i = 0; i < count; i++) {
        posix_acl_xattr_entry e;
        memcpy(&e, in + i * sizeof(e), sizeof(e));
        posix_acl_entry* pa = &acl->a_entries[i];
        pa->e_tag = static_cast<short>(le16_to_cpu(e.e_tag));
        pa->e_perm = le16_to_cpu(e.e_perm);
        // Ids stored with tags that take none are ignored and replaced by the undefined id, so
        // stray input there has no effect.
        pa->e_id = ACL_UNDEFINED_ID;
        switch (pa->e_tag) {
        case ACL_USER_OBJ:
        case ACL_GROUP_OBJ:
        case ACL_MASK:
        case ACL_OTHER:
            break;
        case ACL_USER:
            pa->e_id = make_kuid(user_ns, le32_to_cpu(e.e_id));
            if (!uid_valid(pa->e_id))
                goto fail;
            break;
        case ACL_GROUP:
            pa->e_id = make_kgid(user_ns, le32_to_cpu(e.e_id));
            if (!gid_valid(pa->e_id))
                goto fail;
            break;
        default:
            goto fail;
        }
    }
    return acl;

fail:
    // Nobody else has seen the ACL yet, so this drops the only reference.
    posix_acl_release(acl);
    return ERR_PTR<posix_acl>(-EINVAL);
}

// Writes ids as numbers of user_ns without any mount translation; do_get_acl is the variant that
// adds it.
int posix_acl_to_xattr(user_namespace* user_ns, const posix_acl* acl, void* buffer, size_t size)
{
    return posix_acl_encode(
        acl, buffer, size, [user_ns](u32 id) { return from_kuid(user_ns, id); },
        [user_ns](u32 id) { return from_kgid(user_ns, id); });
}

int posix_acl_listxattr(inode* ino, char** buffer, ssize_t* remaining_size)
{
    if (!IS_POSIXACL(ino))
        return 0;
    if (READ_ONCE(ino->i_acl)) {
        int err = xattr_list_one(buffer, remaining_size, XATTR_NAME_POSIX_ACL_ACCESS);
        if (err)
            return err;
    }
    if (READ_ONCE(ino->i_default_acl)) {
        int err = xattr_list_one(buffer, remaining_size, XATTR_NAME_POSIX_ACL_DEFAULT);
        if (err)
            return err;
    }
    return 0;
}

// ---- The cache -------------------------------------------------------------------

posix_acl* get_cached_acl(inode* ino, int type)
{
    posix_acl** p = acl_by_type(ino, type);
    for (;;) {
        // The read section keeps the memory valid between loading the pointer and raising the
        // count. It ends on each pass, so a retry does not hold up the grace period.
        rcu_read_guard rcu;
        posix_acl* acl = READ_ONCE(*p);
        // A count already at zero is an ACL being freed: read again.
        if (!acl || is_uncached_acl(acl) || refcount_inc_not_zero(&acl->a_refcount))
            return acl;
    }
}

// Takes no reference, so the caller must stay inside an RCU read section while using the result.
// It may also be a marker, to be checked with is_uncached_acl. For ACL_NO_CACHE the file system is
// asked directly, and on an error the marker itself is returned.
posix_acl* get_cached_acl_rcu(inode* ino, int type)
{
    posix_acl* acl = READ_ONCE(*acl_by_type(ino, type));
    if (acl == ACL_NO_CACHE()) {
        posix_acl* fs_acl = ino->i_op->get_inode_acl(ino, type, true);
        if (!IS_ERR(fs_acl))
            return fs_acl;
    }
    return acl;
}

// Adds a reference for the cache, so the caller keeps and must still release its own. Overwriting
// a marker cancels a lookup in progress, whose later compare finds its claim gone.
void set_cached_acl(inode* ino, int type, posix_acl* acl)
{
    posix_acl* old = acl_slot_xchg(acl_by_type(ino, type), posix_acl_dup(acl));
    if (!is_uncached_acl(old))
        posix_acl_release(old);
}

// Drops the cached answer so that the next lookup asks the file system. A slot holding
// ACL_NO_CACHE is left alone, since resetting it to ACL_UNCACHED would let later answers be
// cached.
void forget_cached_acl(inode* ino, int type)
{
    posix_acl** p = acl_by_type(ino, type);
    if (READ_ONCE(*p) == ACL_NO_CACHE())
        return;
    posix_acl* old = acl_slot_xchg(p, ACL_UNCACHED());
    if (!is_uncached_acl(old))
        posix_acl_release(old);
}

void forget_all_cached_acls(inode* ino)
{
    forget_cached_acl(ino, ACL_TYPE_ACCESS);
    forget_cached_acl(ino, ACL_TYPE_DEFAULT);
}

posix_acl* get_inode_acl(inode* ino, int type) { return __get_acl(&nop_mnt_idmap, nullptr, ino, type); }

// ---- Reading, setting and removing by name -------------------------------------------

int set_posix_acl(mnt_idmap* idmap, dentry* d, int type, posix_acl* acl)
{
    inode* ino = d_inode(d);
    if (!IS_POSIXACL(ino) || !ino->i_op->set_acl)
        return -EOPNOTSUPP;
    // Only directories have a default ACL: setting one elsewhere is refused, while removing one
    // that cannot exist succeeds without a call to the file system.
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(ino->i_mode))
        return acl ? -EACCES : 0;
    if (!inode_owner_or_capable(idmap, ino))
        return -EPERM;
    if (acl) {
        // Ids are checked against the superblock's namespace, so they must already be the file
        // system's own. A removal has nothing to validate.
        int ret = posix_acl_valid(ino->i_sb->s_user_ns, acl);
        if (ret)
            return ret;
    }
    return ino->i_op->set_acl(idmap, d, acl, type);
}

// Returns an ACL with a reference for the caller, or an error pointer, never null: a missing ACL
// becomes -ENODATA here, where __get_acl reports it as null.
posix_acl* vfs_get_acl(mnt_idmap* idmap, dentry* d, const char* acl_name)
{
    int type = posix_acl_type(acl_name);
    if (type < 0)
        return ERR_PTR<posix_acl>(-EINVAL);
    inode* ino = d_inode(d);
    if (!IS_POSIXACL(ino) || S_ISLNK(ino->i_mode))
        return ERR_PTR<posix_acl>(-EOPNOTSUPP);
    posix_acl* acl = __get_acl(idmap, d, ino, type);
    if (IS_ERR(acl))
        return acl;
    if (!acl)
        return ERR_PTR<posix_acl>(-ENODATA);
    return acl;
}

// Reads by name into kvalue and returns the byte count. A null buffer returns the size needed, and
// one too small gives -ERANGE.
ssize_t do_get_acl(mnt_idmap* idmap, dentry* d, const char* acl_name, void* kvalue, size_t size)
{
    posix_acl* acl = vfs_get_acl(idmap, d, acl_name);
    if (IS_ERR(acl))
        return PTR_ERR(acl);
    // Ids go through the mount's view into the caller's namespace.
    user_namespace* fs_userns = i_user_ns(d_inode(d));
    user_namespace* caller_ns = current_user_ns();
    int ret = posix_acl_encode(
        acl, kvalue, size,
        [=](u32 id) { return from_kuid(caller_ns, vfsuid_into_kuid(make_vfsuid(idmap, fs_userns, id))); },
        [=](u32 id) { return from_kgid(caller_ns, vfsgid_into_kgid(make_vfsgid(idmap, fs_userns, id))); });
    posix_acl_release(acl);
    return ret;
}

// Rewrites ids inside kacl, so the caller must pass an ACL nobody else uses and must not pass it
// twice. The translation sits outside the retry loop of acl_set_or_remove, as repeating it would
// map ids already mapped. The caller's reference is not consumed.
int vfs_set_acl(mnt_idmap* idmap, dentry* d, const char* acl_name, posix_acl* kacl)
{
    int type = posix_acl_type(acl_name);
    if (type < 0)
        return -EINVAL;
    if (kacl) {
        // From the mount's view to the file system's ids, on the freshly
        // parsed ACL before anyone shares it; an id without a mapping
        // becomes invalid and is refused by validation.
        user_namespace* fs_userns = i_user_ns(d_inode(d));
        for (unsigned i = 0; i < kacl->a_count; i++) {
            posix_acl_entry* pa = &kacl->a_entries[i];
            if (pa->e_tag == ACL_USER)
                pa->e_id = from_vfsuid(idmap, fs_userns, vfsuid_t{pa->e_id});
            else if (pa->e_tag == ACL_GROUP)
                pa->e_id = from_vfsgid(idmap, fs_userns, vfsgid_t{pa->e_id});
        }
    }
    return acl_set_or_remove(idmap, d, type, kacl);
}

int vfs_remove_acl(mnt_idmap* idmap, dentry* d, const char* acl_name)
{
    int type = posix_acl_type(acl_name);
    if (type < 0)
        return -EINVAL;
    return acl_set_or_remove(idmap, d, type, nullptr);
}

int do_set_acl(mnt_idmap* idmap, dentry* d, const char* acl_name, const void* kvalue, size_t size)
{
    // An empty value removes, through the set path.
    if (!size)
        return vfs_set_acl(idmap, d, acl_name, nullptr);
    // Numbers are first read in the caller's namespace; vfs_set_acl then takes them through the
    // mount. The result may be null for a bare header, which both calls below accept.
    posix_acl* acl = posix_acl_from_xattr(current_user_ns(), kvalue, size);
    if (IS_ERR(acl))
        return int(PTR_ERR(acl));
    int error = vfs_set_acl(idmap, d, acl_name, acl);
    posix_acl_release(acl);
    return error;
}

// ---- In-memory file systems -----------------------------------------------------------

int simple_set_acl(mnt_idmap* idmap, dentry* d, posix_acl* acl, int type)
{
    // Stores the ACL nowhere but in the inode's cache slot, so the cache is the storage and
    // forgetting the slot would lose it. A default ACL leaves the mode alone.
    inode* ino = d_inode(d);
    if (type == ACL_TYPE_ACCESS) {
        // An ACL the mode expresses fully is kept as the mode alone.
        int error = posix_acl_update_mode(idmap, ino, &ino->i_mode, &acl);
        if (error)
            return error;
    }
    inode_set_ctime_current(ino);
    if (IS_I_VERSION(ino))
        inode_maybe_inc_iversion(ino, true);
    // For an access ACL equal to the mode, acl is null by now and the slot records that there is
    // none. The cache takes its own reference, so the caller still releases the one it passed.
    set_cached_acl(ino, type, acl);
    return 0;
}

// Gives a new inode its mode and both ACLs from its parent. ino->i_mode must hold the requested
// mode beforehand, as it is narrowed in place.
int simple_acl_create(inode* dir, inode* ino)
{
    posix_acl* default_acl;
    posix_acl* acl;
    int error = posix_acl_create(dir, &ino->i_mode, &default_acl, &acl);
    if (error)
        return error;
    // A null value caches the fact that there is no ACL.
    set_cached_acl(ino, ACL_TYPE_DEFAULT, default_acl);
    set_cached_acl(ino, ACL_TYPE_ACCESS, acl);
    // The cache has its own references by now, so these drop the ones received from
    // posix_acl_create; null is fine for either.
    posix_acl_release(default_acl);
    posix_acl_release(acl);
    return 0;
}

EXPORT_SYMBOL(forget_all_cached_acls);
EXPORT_SYMBOL(forget_cached_acl);
EXPORT_SYMBOL(get_cached_acl);
EXPORT_SYMBOL(get_cached_acl_rcu);
EXPORT_SYMBOL(get_inode_acl);
EXPORT_SYMBOL(nop_posix_acl_access);
EXPORT_SYMBOL(nop_posix_acl_default);
EXPORT_SYMBOL(posix_acl_alloc);
EXPORT_SYMBOL(__posix_acl_chmod);
EXPORT_SYMBOL(posix_acl_chmod);
EXPORT_SYMBOL(posix_acl_clone);
EXPORT_SYMBOL(posix_acl_create);
EXPORT_SYMBOL(__posix_acl_create);
EXPORT_SYMBOL(posix_acl_equiv_mode);
EXPORT_SYMBOL(posix_acl_from_mode);
EXPORT_SYMBOL(posix_acl_from_xattr);
EXPORT_SYMBOL(posix_acl_init);
EXPORT_SYMBOL(posix_acl_to_xattr);
EXPORT_SYMBOL(posix_acl_update_mode);
EXPORT_SYMBOL(posix_acl_valid);
EXPORT_SYMBOL(set_cached_acl);
EXPORT_SYMBOL(set_posix_acl);
EXPORT_SYMBOL(vfs_get_acl);
EXPORT_SYMBOL(vfs_remove_acl);
EXPORT_SYMBOL(vfs_set_acl);

}  // namespace orvek
