// Key permissions: the mask check against credentials with possession,
// and the validity of a key's state.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/timekeeping.h>

#include "internal.h"

namespace orvek {

// Tests one requested right against the single permission byte that fits the credentials, plus the
// possessor byte for a possessed reference, and separately judges a key's state from its flags and
// expiry, so a granted right does not mean the key is still usable.
int key_task_permission(const key_ref_t key_ref, const cred* c, key_need_perm need_perm)
{
    unsigned mask;
    switch (need_perm) {
    case KEY_NEED_VIEW: mask = 0x01; break;
    case KEY_NEED_READ: mask = 0x02; break;
    case KEY_NEED_WRITE: mask = 0x04; break;
    case KEY_NEED_SEARCH: mask = 0x08; break;
    case KEY_NEED_LINK: mask = 0x10; break;
    case KEY_NEED_SETATTR: mask = 0x20; break;
    case KEY_NEED_UNLINK:
    case KEY_SYSADMIN_OVERRIDE:
    case KEY_AUTHTOKEN_OVERRIDE:
    case KEY_DEFER_PERM_CHECK:
        return 0;
    default:
        WARN_ON(1);
        return -EACCES;
    }
    const key* k = key_ref_to_ptr(key_ref);
    key_perm_t perm;
    if (k->uid == c->fsuid) {
        perm = k->perm >> 16;
    } else if (gid_valid(k->gid) && (k->perm & KEY_GRP_ALL) &&
               (k->gid == c->fsgid || (c->groups && groups_search(c->groups, k->gid)))) {
        perm = k->perm >> 8;
    } else {
        perm = k->perm;
    }
    // Possession only adds rights. With perm 0x08010002 a possessing owner gets 0x01 and 0x08, so
    // view and search pass, but read fails.
    if (is_key_possessed(key_ref))
        perm |= k->perm >> 24;
    return (perm & mask) == mask ? 0 : -EACCES;
}

int key_validate(const key* k)
{
    unsigned long flags = READ_ONCE(k->flags);
    if (flags & (1ul << KEY_FLAG_INVALIDATED))
        return -ENOKEY;
    if (flags & ((1ul << KEY_FLAG_REVOKED) | (1ul << KEY_FLAG_DEAD)))
        return -EKEYREVOKED;
    time64_t expiry = READ_ONCE(k->expiry);
    if (expiry && ktime_get_real_seconds() >= expiry)
        return -EKEYEXPIRED;
    return 0;
}

}  // namespace orvek
