// The System V identifier registry: index and sequence choice, key lookup,
// the get path shared by msgget, semget and shmget, the permission checks
// and the conversions of permission records.
//
// Locking: the registry's semaphore is held for writing by every get, by
// removal and by IPC_SET; lookups by id run under the RCU read lock. The
// deleted flag, checked after every sleep, and the reference count carry
// the safety against concurrent removal.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

#include "util.h"

namespace orvek {

constinit int ipc_mni = 32768;
constinit int ipc_mni_shift = 15;
constinit int ipc_min_cycle = 64;

namespace {

int ipcmni_extend(char*)
{
    // The three values change together: the shift must leave room for every index below ipc_mni.
    // Within a positive int, 24 index bits leave 7 for the sequence, against 16 with the default
    // shift of 15.
    ipc_mni = 1 << 24;
    ipc_mni_shift = 24;
    ipc_min_cycle = 4096;
    pr_info("IPCMNI extended to %d.\n", ipc_mni);
    return 0;
}
early_param("ipcmni_extend", ipcmni_extend);

constexpr rhashtable_params ipc_kht_params = {
    .nelem_hint = 0,
    .key_len = sizeof(int),
    .key_offset = __builtin_offsetof(ipc_object, key),
    .head_offset = __builtin_offsetof(ipc_object, khtnode),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
};

// Chooses the index cyclically inside a window that grows with the number
// of objects, so a freed index is not reused at once while the registry is
// small; wrapping raises the sequence.
int ipc_idr_alloc(ipc_registry* ids, ipc_object* obj)
{
    // With 100 objects the window is 150; with 10 it would be 15 and is raised to ipc_min_cycle.
    int window = ids->in_use * 3 / 2;
    if (window < ipc_min_cycle)
        window = ipc_min_cycle;
    if (window > ipc_mni)
        window = ipc_mni;
    // The slot is reserved with a null pointer, so lookups by id report it as absent until
    // idr_replace below publishes the object with its sequence and id set.
    int idx = idr_alloc_cyclic(&ids->ipcs_idr, nullptr, 0, window, GFP_KERNEL);
    if (idx < 0)
        return idx;
    // An index not above the previous one means the cycle wrapped, so the slot may have been used
    // before, and the new sequence makes the id differ. last_idx starts at -1, so the first object
    // does not raise it.
    if (idx <= ids->last_idx) {
        ids->seq++;
        if (ids->seq >= ipcid_seq_max())
            ids->seq = 0;
    }
    ids->last_idx = idx;
    obj->seq = ids->seq;
    // With shift 15, sequence 1 and index 3 give id 32771.
    obj->id = int((obj->seq << ipc_mni_shift) + unsigned(idx));
    idr_replace(&ids->ipcs_idr, obj, unsigned(idx));
    return idx;
}

ipc_object* ipc_findkey(ipc_registry* ids, int key)
{
    return static_cast<ipc_object*>(rhashtable_lookup_fast(&ids->key_ht, &key, ipc_kht_params));
}

// The largest index still in use below the removed maximum, found by
// building the answer bit by bit with "any entry at or above" probes.
void ipc_search_maxidx(ipc_registry* ids, int limit)
{
    int i = limit - 1;
    if (i < 0) {
        ids->max_idx = -1;
        return;
    }
    int answer = 0;
    // Say 9 was removed and 5 is the highest left. Probing from 7 finds nothing, from 3 sets bit
    // 2, from 5 sets bit 1, and from 6 finds nothing; the answer 6 less one is 5. The offset by
    // one lets 0 stand for an empty registry, giving -1. The probe is rebuilt each round because
    // idr_get_next overwrites it.
    for (int bit = 31 - __builtin_clz(unsigned(i + 1)); bit >= 0; --bit) {
        int probe = (answer | (1 << bit)) - 1;
        if (idr_get_next(&ids->ipcs_idr, &probe))
            answer |= 1 << bit;
    }
    ids->max_idx = answer - 1;
}

}  // namespace

void ipc_init_ids(ipc_registry* ids)
{
    ids->in_use = 0;
    ids->seq = 0;
    init_rwsem(&ids->sem);
    WARN_ON(rhashtable_init(&ids->key_ht, &ipc_kht_params));
    idr_init(&ids->ipcs_idr);
    ids->max_idx = -1;
    ids->last_idx = -1;
}

void ipc_destroy_ids(ipc_registry* ids)
{
    idr_destroy(&ids->ipcs_idr);
    rhashtable_destroy(&ids->key_ht);
}

// The caller holds the registry write lock and has set the key and mode. Returns the index, not
// the id, or a negative errno. On failure the caller still owns the single reference and must drop
// it.
int ipc_addid(ipc_registry* ids, ipc_object* obj, int limit)
{
    refcount_set(&obj->refcount, 1);
    if (limit > ipc_mni)
        limit = ipc_mni;
    if (ids->in_use >= limit)
        return -ENOSPC;
    const cred* c = current_cred();
    obj->uid = obj->cuid = c->euid;
    obj->gid = obj->cgid = c->egid;
    obj->deleted = false;
    int idx = ipc_idr_alloc(ids, obj);
    if (idx >= 0 && obj->key != IPC_PRIVATE) {
        int err = rhashtable_insert_fast(&ids->key_ht, &obj->khtnode, ipc_kht_params);
        if (err < 0) {
            // Without its key entry the object must not stay reachable by id either, so the index
            // is given back.
            idr_remove(&ids->ipcs_idr, unsigned(idx));
            idx = err;
        }
    }
    if (idx < 0) {
        obj->deleted = true;
        return idx;
    }
    ids->in_use++;
    if (idx > ids->max_idx)
        ids->max_idx = idx;
    return idx;
}

// Takes the object out of both tables but drops no reference; that is left to the caller. Holders
// that slept learn of the removal from the deleted flag.
void ipc_rmid(ipc_registry* ids, ipc_object* obj)
{
    int idx = ipcid_to_idx(obj->id);
    WARN_ON_ONCE(idr_remove(&ids->ipcs_idr, unsigned(idx)) != obj);
    if (obj->key != IPC_PRIVATE)
        WARN_ON_ONCE(rhashtable_remove_fast(&ids->key_ht, &obj->khtnode, ipc_kht_params));
    ids->in_use--;
    obj->deleted = true;
    // The search has to follow idr_remove, or it could find the entry being removed.
    if (idx == ids->max_idx)
        ipc_search_maxidx(ids, idx);
}

void ipc_set_key_private(ipc_registry* ids, ipc_object* obj)
{
    // The table hashes the key stored in the object, so the entry must go before the key changes.
    // ipc_rmid later sees IPC_PRIVATE and skips the second removal.
    if (obj->key != IPC_PRIVATE)
        WARN_ON_ONCE(rhashtable_remove_fast(&ids->key_ht, &obj->khtnode, ipc_kht_params));
    obj->key = IPC_PRIVATE;
}

ipc_object* ipc_obtain_object_idr(ipc_registry* ids, int id)
{
    auto* obj = static_cast<ipc_object*>(idr_find(&ids->ipcs_idr, unsigned(ipcid_to_idx(id))));
    return obj ? obj : ERR_PTR<ipc_object>(-EINVAL);
}

ipc_object* ipc_obtain_object_check(ipc_registry* ids, int id)
{
    ipc_object* obj = ipc_obtain_object_idr(ids, id);
    if (IS_ERR(obj))
        return obj;
    // A stale id whose slot has been taken by a newer object has the right index but an old
    // sequence, and is refused here.
    if (unsigned(ipcid_to_seqx(id)) != obj->seq)
        return ERR_PTR<ipc_object>(-EINVAL);
    return obj;
}

int ipcperms(ipc_namespace* ns, ipc_object* obj, short flag)
{
    kuid_t euid = current_euid();
    // Folds the owner, group and other bits of the request into one group of three, so 0444 and
    // 0400 both ask for 4. A request with no permission bits passes.
    int requested = (flag >> 6 | flag >> 3 | flag) & 7;
    int granted = obj->mode;
    // Exactly one class applies. With mode 0640 a group member is granted 4, so a request for 6
    // lacks 2 and needs CAP_IPC_OWNER. An owner is not helped by wider group or other bits.
    if (euid == obj->cuid || euid == obj->uid)
        granted >>= 6;
    else if (in_group_p(obj->cgid) || in_group_p(obj->gid))
        granted >>= 3;
    if ((requested & ~granted & 7) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
        return -1;
    return 0;
}

int ipcget(ipc_namespace* ns, ipc_registry* ids, const ipc_kind_ops* ops, ipc_get_params* params)
{
    // Held over lookup and creation, so two gets with the same new key cannot both create an
    // object.
    rwsem_write_guard guard(&ids->sem);
    int err;
    if (params->key == IPC_PRIVATE) {
        err = ops->getnew(ns, params);
    } else {
        ipc_object* obj = ipc_findkey(ids, params->key);
        if (!obj) {
            err = (params->flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
        } else if ((params->flg & IPC_CREAT) && (params->flg & IPC_EXCL)) {
            err = -EEXIST;
        } else {
            err = 0;
            if (ops->more_checks)
                err = ops->more_checks(obj, params);
            if (!err)
                err = ipcperms(ns, obj, short(params->flg)) ? -EACCES : ops->associate(obj, params->flg);
            if (!err)
                err = obj->id;
        }
    }
    return err;
}

ipc_object* ipcctl_obtain_check(ipc_namespace* ns, ipc_registry* ids, int id, int, ipc64_perm*)
{
    ipc_object* obj = ipc_obtain_object_check(ids, id);
    if (IS_ERR(obj))
        return obj;
    kuid_t euid = current_euid();
    if (euid == obj->cuid || euid == obj->uid || ns_capable(ns->user_ns, CAP_SYS_ADMIN))
        return obj;
    return ERR_PTR<ipc_object>(-EPERM);
}

int ipc_update_perm(const ipc64_perm* in, ipc_object* obj)
{
    kuid_t uid = make_kuid(current_user_ns(), in->uid);
    kgid_t gid = make_kgid(current_user_ns(), in->gid);
    // Both ids are checked before anything is stored, so a failure leaves the object unchanged.
    if (uid == INVALID_UID || gid == INVALID_GID)
        return -EINVAL;
    obj->uid = uid;
    obj->gid = gid;
    // Only the nine permission bits are replaced. State kept above them, such as SHM_DEST and
    // SHM_LOCKED, survives an IPC_SET.
    obj->mode = u16((obj->mode & ~0777u) | (in->mode & 0777u));
    return 0;
}

void kernel_to_ipc64_perm(const ipc_object* obj, ipc64_perm* out)
{
    user_namespace* ns = current_user_ns();
    out->key = obj->key;
    out->uid = from_kuid_munged(ns, obj->uid);
    out->gid = from_kgid_munged(ns, obj->gid);
    out->cuid = from_kuid_munged(ns, obj->cuid);
    out->cgid = from_kgid_munged(ns, obj->cgid);
    out->mode = obj->mode;
    out->seq = obj->seq;
}

void ipc64_perm_to_ipc_perm(const ipc64_perm* in, ipc_perm* out)
{
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = u16(in->seq);
}

int ipc_parse_version(int* cmd)
{
    if (*cmd & IPC_64) {
        *cmd ^= IPC_64;
        return IPC_64;
    }
    return IPC_OLD;
}

int ipc_get_maxidx(const ipc_registry* ids)
{
    if (ids->in_use == 0)
        return -1;
    if (ids->in_use == ipc_mni)
        return ipc_mni - 1;
    return ids->max_idx;
}

void free_ipcs(ipc_namespace* ns, ipc_registry* ids, void (*free_fn)(ipc_namespace*, ipc_object*))
{
    rwsem_write_guard guard(&ids->sem);
    // Copied because free_fn may lower in_use. Objects are counted as visited whether or not
    // free_fn removes them; do_shm_rmid keeps an attached segment.
    int in_use = ids->in_use;
    for (int total = 0, next_id = 0; total < in_use; ++next_id) {
        auto* obj = static_cast<ipc_object*>(idr_find(&ids->ipcs_idr, unsigned(next_id)));
        if (!obj)
            continue;
        free_fn(ns, obj);
        ++total;
    }
}

bool ipc_rcu_getref(ipc_object* obj) { return refcount_inc_not_zero(&obj->refcount); }

void ipc_rcu_putref(ipc_object* obj, void (*func)(rcu_callback* head))
{
    if (!refcount_dec_and_test(&obj->refcount))
        return;
    // Readers that found the object under the RCU read lock may still be using it, so the memory
    // is freed only after they have finished.
    call_rcu(&obj->rcu, func);
}

}  // namespace orvek
