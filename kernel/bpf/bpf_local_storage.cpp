// Local storage: the per-owner storage with its 16 cache slots, elements
// linked to their owner and their map, creation published by
// compare-and-exchange, deferred frees, and the building blocks of storage
// map types.
#include <orvek/bpf_local_storage.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_sk_storage.h>
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/hash.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Flags outside this mask are refused by bpf_local_storage_map_alloc_check. Of the two inside it,
// BPF_F_NO_PREALLOC is also required there, so only BPF_F_CLONE is a real choice.
constexpr u32 LOCAL_STORAGE_CREATE_FLAG_MASK = BPF_F_NO_PREALLOC | BPF_F_CLONE;
// The largest value whose element size still fits the 16-bit field.
constexpr u32 BPF_LOCAL_STORAGE_MAX_VALUE_SIZE = 65471;
constexpr u32 BUCKET_LOG = 1;  // two buckets on this single-processor system

inline bpf_local_storage_data* SDATA(bpf_local_storage_elem* selem) { return &selem->sdata; }
inline bpf_local_storage_elem* SELEM(bpf_local_storage_data* sdata)
{
    return container_of(sdata, bpf_local_storage_elem, sdata);
}

// Unlinking uses hlist_del_init_rcu, which clears the node's back pointer, so "unhashed" means
// "already unlinked". The unlink paths ask this once without the lock to leave early and again
// under the lock, where the answer is final.
inline bool selem_linked_to_storage_lockless(const bpf_local_storage_elem* selem)
{
    return !hlist_unhashed(&selem->snode);
}
inline bool selem_linked_to_storage(const bpf_local_storage_elem* selem) { return !hlist_unhashed(&selem->snode); }
// True when n is the only node of h.
inline bool hlist_is_singular_node(const hlist_node* n, const hlist_head* h)
{
    // No next node and a back pointer to the list head itself together mean that n is both last
    // and first.
    return !n->next && n->pprev == &h->first;
}

inline bool selem_linked_to_map_lockless(const bpf_local_storage_elem* selem)
{
    return !hlist_unhashed(&selem->map_node);
}

bpf_local_storage_map_bucket* select_bucket(bpf_local_storage_map* smap, bpf_local_storage_elem* selem)
{
    // The hash of the element's address picks the bucket, so link and unlink reach the same one
    // without storing it. The shift keeps the top bucket_log bits: with bucket_log 1 it is 31 and
    // h is 0 or 1. A bucket_log of 0 would shift a 32-bit value by 32, which is undefined.
    u32 h = (u32(uintptr_t(selem)) * GOLDEN_RATIO_32) >> (32 - smap->bucket_log);
    return &smap->buckets[h];
}

// Returns the address of the owner's storage pointer rather than its value, because callers read
// it, clear it and swap it atomically.
bpf_local_storage** owner_storage(bpf_local_storage_map* smap, void* owner)
{
    return smap->map.ops->map_owner_storage_ptr(owner);
}

int mem_charge(bpf_local_storage_map* smap, void* owner, u32 size)
{
    // A map type without a charge callback has no limit to enforce, so the charge counts as
    // granted. Any nonzero result means refusal, and then there is nothing to give back.
    if (!smap->map.ops->map_local_storage_charge)
        return 0;
    return smap->map.ops->map_local_storage_charge(smap, owner, size);
}

void mem_uncharge(bpf_local_storage_map* smap, void* owner, u32 size)
{
    if (smap->map.ops->map_local_storage_uncharge)
        smap->map.ops->map_local_storage_uncharge(smap, owner, size);
}

// ---- Deferred frees ------------------------------------------------------------------------------

void storage_free_kfree(rcu_head* rcu) { kfree(container_of(rcu, bpf_local_storage, rcu)); }

void storage_free_kfree_trace(rcu_head* rcu)
{
    // A tasks-trace grace period implies a normal one on this system.
    storage_free_kfree(rcu);
}

void storage_free_raw_trace(rcu_head* rcu) { bpf_mem_cache_raw_free(container_of(rcu, bpf_local_storage, rcu)); }

void selem_free_kfree(rcu_head* rcu) { kfree(container_of(rcu, bpf_local_storage_elem, rcu)); }

void selem_free_kfree_trace(rcu_head* rcu) { selem_free_kfree(rcu); }

void selem_free_raw_trace(rcu_head* rcu) { bpf_mem_cache_raw_free(container_of(rcu, bpf_local_storage_elem, rcu)); }

// Frees a storage that no element holds any more. smap is the map known to
// have made it (none when unknown); bpf_ma the allocator choice.
void bpf_local_storage_free(bpf_local_storage* local_storage, bpf_local_storage_map* smap, bool bpf_ma,
                            bool reuse_now)
{
    // A null storage is accepted and ignored.
    if (!local_storage)
        return;
    if (!bpf_ma) {
        if (reuse_now)
            call_rcu(&local_storage->rcu, storage_free_kfree);
        else
            call_rcu_tasks_trace(&local_storage->rcu, storage_free_kfree_trace);
        return;
    }
    // Without reuse_now a program in a tasks-trace section may still be reading the storage, so
    // the unit stays untouched until those readers are done. It then skips the map's allocator,
    // since the map may be gone by the time the callback runs.
    if (!reuse_now) {
        call_rcu_tasks_trace(&local_storage->rcu, storage_free_raw_trace);
        return;
    }
    if (smap)
        bpf_mem_cache_free(&smap->storage_ma, local_storage);
    else
        // Without the map its allocator is unknown: the unit goes straight
        // back to the general allocator after a normal grace period.
        call_rcu(&local_storage->rcu, storage_free_raw_trace);
}

// Unlinks an element from its storage (the storage lock held). True when
// it was the last element, so that the caller frees the storage after
// dropping the lock.
bool bpf_selem_unlink_storage_nolock(bpf_local_storage* local_storage, bpf_local_storage_elem* selem,
                                     bool uncharge_mem, bool reuse_now)
{
    // The map and the owner are read first: the owner field is cleared below, and the element is
    // given up before the last use of smap.
    bpf_local_storage_map* smap = rcu_dereference(SDATA(selem)->smap);
    void* owner = local_storage->owner;
    // This has to be decided while the element is still linked, as the test looks at its own list
    // pointers.
    bool free_local_storage = hlist_is_singular_node(&selem->snode, &local_storage->list);
    // Gives back what creation charged: elem_size for the element, and the size of the storage as
    // well when this was its last element. bpf_local_storage_destroy passes false to skip both.
    if (uncharge_mem) {
        mem_uncharge(smap, owner, smap->elem_size);
        if (free_local_storage)
            mem_uncharge(smap, owner, sizeof(bpf_local_storage));
    }
    if (free_local_storage) {
        // After this no new element can be added to the storage: the
        // owner no longer names it.
        *owner_storage(smap, owner) = nullptr;
        local_storage->owner = nullptr;
    }
    hlist_del_init_rcu(&selem->snode);
    // A stale slot would make the lookup's fast path return a freed element. Maps can share a slot
    // index, so it is cleared only when it holds this very element.
    if (rcu_dereference(local_storage->cache[smap->cache_idx]) == SDATA(selem))
        WRITE_ONCE(local_storage->cache[smap->cache_idx], nullptr);
    bpf_selem_free(selem, smap, reuse_now);
    // The storage can outlive the map that made it. Clearing the pointer keeps a later free from
    // reaching that map's allocator; bpf_local_storage_free then gets no map and uses the general
    // allocator.
    if (rcu_dereference(local_storage->smap) == smap)
        WRITE_ONCE(local_storage->smap, nullptr);
    return free_local_storage;
}

void bpf_selem_unlink_storage(bpf_local_storage_elem* selem, bool reuse_now)
{
    if (!selem_linked_to_storage_lockless(selem))
        return;
    bpf_local_storage* local_storage = rcu_dereference(selem->local_storage);
    bpf_local_storage_map* storage_smap = rcu_dereference(local_storage->smap);
    // The allocator choice is read before the unlink, which may clear local_storage->smap and
    // gives up the element. When the making map is already forgotten, the element's own map
    // answers instead.
    bool bpf_ma = storage_smap ? storage_smap->bpf_ma : rcu_dereference(SDATA(selem)->smap)->bpf_ma;
    bool free_local_storage = false;
    unsigned long flags = raw_spin_lock_irqsave(&local_storage->lock);
    // Another path may have unlinked the element between the first test and taking the lock.
    // Without this second test it would be uncharged and freed twice.
    if (selem_linked_to_storage(selem))
        free_local_storage = bpf_selem_unlink_storage_nolock(local_storage, selem, true, reuse_now);
    raw_spin_unlock_irqrestore(&local_storage->lock, flags);
    // The lock is part of the storage, so the storage can be freed only after the unlock.
    if (free_local_storage)
        bpf_local_storage_free(local_storage, storage_smap, bpf_ma, reuse_now);
}

// Removes the element from its map's bucket alone; its storage link, its charge and its memory
// stay as they are. An element that is not on a bucket is left alone, so a repeated call does
// nothing.
void bpf_selem_unlink_map(bpf_local_storage_elem* selem)
{
    if (!selem_linked_to_map_lockless(selem))
        return;
    bpf_local_storage_map* smap = rcu_dereference(SDATA(selem)->smap);
    bpf_local_storage_map_bucket* b = select_bucket(smap, selem);
    unsigned long flags = raw_spin_lock_irqsave(&b->lock);
    if (selem_linked_to_map_lockless(selem))
        hlist_del_init_rcu(&selem->map_node);
    raw_spin_unlock_irqrestore(&b->lock, flags);
}

// Compares the wish in the flags with what was found, ignoring BPF_F_LOCK. BPF_NOEXIST with an
// existing element gives -EEXIST, BPF_EXIST without one gives -ENOENT, and BPF_ANY passes in both
// cases.
int check_flags(const bpf_local_storage_data* old_sdata, u64 map_flags)
{
    if (old_sdata && (map_flags & ~u64(BPF_F_LOCK)) == BPF_NOEXIST)
        return -EEXIST;
    if (!old_sdata && (map_flags & ~u64(BPF_F_LOCK)) == BPF_EXIST)
        return -ENOENT;
    return 0;
}

}  // namespace

// ---- Elements ------------------------------------------------------------------------------------

bpf_local_storage_elem* bpf_selem_alloc(bpf_local_storage_map* smap, void* owner, void* value, bool charge_mem,
                                        gfp_t gfp_flags)
{
    // The charge comes before the allocation and is undone below if that fails. A refused charge
    // and a failed allocation both return null, which bpf_local_storage_update reports as -ENOMEM.
    if (charge_mem && mem_charge(smap, owner, smap->elem_size))
        return nullptr;
    bpf_local_storage_elem* selem;
    if (smap->bpf_ma) {
        selem = static_cast<bpf_local_storage_elem*>(bpf_mem_cache_alloc_flags(&smap->selem_ma, gfp_flags));
        // A reused unit carries its last user's bytes.
        if (selem)
            memset(selem, 0, smap->elem_size);
    } else {
        selem = static_cast<bpf_local_storage_elem*>(kzalloc(smap->elem_size, gfp_flags | __GFP_NOWARN));
    }
    if (selem) {
        // With no value given, the data stays zeroed, by the memset or by kzalloc.
        if (value)
            copy_map_value(&smap->map, SDATA(selem)->data, value);
        return selem;
    }
    if (charge_mem)
        mem_uncharge(smap, owner, smap->elem_size);
    return nullptr;
}

// Releases the value's special fields at once and the memory by one of four routes, chosen by the
// map's allocator and reuse_now. It does not uncharge: that is left to the caller, which knows
// whether the owner was charged.
void bpf_selem_free(bpf_local_storage_elem* selem, bpf_local_storage_map* smap, bool reuse_now)
{
    bpf_obj_free_fields(smap->map.record, SDATA(selem)->data);
    if (!smap->bpf_ma) {
        // reuse_now says that no tasks-trace reader can hold the element, so a normal grace period
        // is enough.
        if (reuse_now)
            call_rcu(&selem->rcu, selem_free_kfree);
        else
            call_rcu_tasks_trace(&selem->rcu, selem_free_kfree_trace);
        return;
    }
    if (reuse_now)
        bpf_mem_cache_free(&smap->selem_ma, selem);
    else
        call_rcu_tasks_trace(&selem->rcu, selem_free_raw_trace);
}

// The caller holds the storage lock, or owns a storage that nobody else can see yet, as
// bpf_local_storage_alloc does.
void bpf_selem_link_storage_nolock(bpf_local_storage* local_storage, bpf_local_storage_elem* selem)
{
    // A plain store is enough here, because readers reach the element only through the list
    // insertion that follows and orders it.
    RCU_INIT_POINTER(selem->local_storage, local_storage);
    hlist_add_head_rcu(&selem->snode, &local_storage->list);
}

void bpf_selem_link_map(bpf_local_storage_map* smap, bpf_local_storage_elem* selem)
{
    bpf_local_storage_map_bucket* b = select_bucket(smap, selem);
    unsigned long flags = raw_spin_lock_irqsave(&b->lock);
    // Lookups recognise an element by this pointer. It is set here and not on allocation, so an
    // element has to be linked to its map before it is linked to a visible storage.
    RCU_INIT_POINTER(SDATA(selem)->smap, smap);
    hlist_add_head_rcu(&selem->map_node, &b->list);
    raw_spin_unlock_irqrestore(&b->lock, flags);
}

void bpf_selem_unlink(bpf_local_storage_elem* selem, bool reuse_now)
{
    // The map link goes first, so that a map walk never meets an element
    // whose storage is gone.
    bpf_selem_unlink_map(selem);
    bpf_selem_unlink_storage(selem, reuse_now);
}

// ---- Lookup, creation and update ---------------------------------------------------------------

bpf_local_storage_data* bpf_local_storage_lookup(bpf_local_storage* local_storage, bpf_local_storage_map* smap,
                                                 bool cacheit_lockit)
{
    // The slot may hold the element of another map with the same cache index, so the hit counts
    // only if the element's map matches. Otherwise the list is searched.
    bpf_local_storage_data* sdata = rcu_dereference(local_storage->cache[smap->cache_idx]);
    if (sdata && rcu_dereference(sdata->smap) == smap)
        return sdata;
    bpf_local_storage_elem* selem;
    sdata = nullptr;
    hlist_for_each_entry_rcu(selem, &local_storage->list, snode)
    {
        if (rcu_dereference(SDATA(selem)->smap) == smap) {
            sdata = SDATA(selem);
            break;
        }
    }
    if (!sdata)
        return nullptr;
    // This takes the storage lock, so a caller that already holds it has to pass false or it would
    // deadlock. The lock keeps an unlink from clearing the slot just before a stale element is
    // written into it.
    if (cacheit_lockit) {
        unsigned long flags = raw_spin_lock_irqsave(&local_storage->lock);
        // A deleted element is never cached.
        if (selem_linked_to_storage(selem))
            rcu_assign_pointer(local_storage->cache[smap->cache_idx], sdata);
        raw_spin_unlock_irqrestore(&local_storage->lock, flags);
    }
    return sdata;
}

// Makes a storage around first_selem and tries to give it to the owner. On any error first_selem
// still belongs to the caller, which has to free and uncharge it.
int bpf_local_storage_alloc(void* owner, bpf_local_storage_map* smap, bpf_local_storage_elem* first_selem,
                            gfp_t gfp_flags)
{
    int err = mem_charge(smap, owner, sizeof(bpf_local_storage));
    if (err)
        return err;
    bpf_local_storage* storage;
    if (smap->bpf_ma) {
        storage = static_cast<bpf_local_storage*>(bpf_mem_cache_alloc_flags(&smap->storage_ma, gfp_flags));
        if (storage)
            memset(storage, 0, sizeof(*storage));
    } else {
        storage = static_cast<bpf_local_storage*>(kzalloc(sizeof(*storage), gfp_flags | __GFP_NOWARN));
    }
    if (!storage) {
        mem_uncharge(smap, owner, sizeof(bpf_local_storage));
        return -ENOMEM;
    }
    // Remembers the making map, whose allocator the storage has to go back to.
    RCU_INIT_POINTER(storage->smap, smap);
    INIT_HLIST_HEAD(&storage->list);
    raw_spin_lock_init(&storage->lock);
    storage->owner = owner;

    // No lock is needed, as the storage is not reachable through the owner yet.
    bpf_selem_link_storage_nolock(storage, first_selem);
    bpf_selem_link_map(smap, first_selem);

    // Publish: the owner may meanwhile have got a storage of its own from
    // another update (an interrupt, another program).
    bpf_local_storage** owner_storage_ptr = owner_storage(smap, owner);
    // Of two racing creators, the first finds null and installs its storage. The second gets the
    // first one's pointer in prev, drops its own storage and returns -EAGAIN, so its caller may
    // try again and find the winner's storage.
    bpf_local_storage* prev = cmpxchg(owner_storage_ptr, static_cast<bpf_local_storage*>(nullptr), storage);
    if (prev) {
        // The map's bucket is the one place where others can find the element, so that link is
        // undone before the storage goes. The storage was never published, hence reuse_now is
        // true.
        bpf_selem_unlink_map(first_selem);
        bpf_local_storage_free(storage, smap, smap->bpf_ma, true);
        mem_uncharge(smap, owner, sizeof(bpf_local_storage));
        return -EAGAIN;
    }
    return 0;
}

// Takes one of three ways: create the owner's storage with a first element, copy into an existing
// element under the value's own lock, or swap in a new element under the storage lock. Returns the
// current data or an error pointer.
bpf_local_storage_data* bpf_local_storage_update(void* owner, bpf_local_storage_map* smap, void* value,
                                                 u64 map_flags, gfp_t gfp_flags)
{
    // Once BPF_F_LOCK is masked off, only BPF_ANY (0), BPF_NOEXIST (1) and BPF_EXIST (2) may
    // remain. Flags 5 leave 1 and pass; flags 3 are above 2 and fail.
    if ((map_flags & ~u64(BPF_F_LOCK)) > BPF_EXIST)
        return ERR_PTR<bpf_local_storage_data>(-EINVAL);
    if ((map_flags & BPF_F_LOCK) && !btf_record_has_field(smap->map.record, BPF_SPIN_LOCK))
        return ERR_PTR<bpf_local_storage_data>(-EINVAL);
    // A sleeping allocation is accepted only for pure creation, that is with BPF_NOEXIST.
    if (gfp_flags == GFP_KERNEL && (map_flags & ~u64(BPF_F_LOCK)) != BPF_NOEXIST)
        return ERR_PTR<bpf_local_storage_data>(-EINVAL);

    bpf_local_storage* local_storage = rcu_dereference(*owner_storage(smap, owner));
    // A storage whose last element was just removed counts as absent. If the owner still names it
    // when the new one is published, the exchange fails and the caller gets -EAGAIN.
    if (!local_storage || hlist_empty(&local_storage->list)) {
        // The owner's first element.
        int err = check_flags(nullptr, map_flags);
        if (err)
            return ERR_PTR<bpf_local_storage_data>(err);
        bpf_local_storage_elem* selem = bpf_selem_alloc(smap, owner, value, true, gfp_flags);
        if (!selem)
            return ERR_PTR<bpf_local_storage_data>(-ENOMEM);
        err = bpf_local_storage_alloc(owner, smap, selem, gfp_flags);
        if (err) {
            // The new element was not taken over, so both its memory and its charge are given back
            // here.
            bpf_selem_free(selem, smap, true);
            mem_uncharge(smap, owner, smap->elem_size);
            return ERR_PTR<bpf_local_storage_data>(err);
        }
        return SDATA(selem);
    }

    if ((map_flags & BPF_F_LOCK) && !(map_flags & BPF_NOEXIST)) {
        // The value changes in place under its own lock; no storage lock.
        bpf_local_storage_data* old_sdata = bpf_local_storage_lookup(local_storage, smap, false);
        int err = check_flags(old_sdata, map_flags);
        if (err)
            return ERR_PTR<bpf_local_storage_data>(err);
        // The element may have been unlinked since the lookup, and a copy into it would be lost.
        // In that case, or when none was found, the slower path below decides under the lock.
        if (old_sdata && selem_linked_to_storage_lockless(SELEM(old_sdata))) {
            copy_map_value_locked(&smap->map, old_sdata->data, value, false);
            return old_sdata;
        }
    }

    // Allocated before the lock is taken, so that the allocator does not run inside the raw
    // spinlock. From here alloc_selem means "still to be freed at the end" and selem is the
    // element to return.
    bpf_local_storage_elem* alloc_selem = bpf_selem_alloc(smap, owner, value, true, gfp_flags);
    if (!alloc_selem)
        return ERR_PTR<bpf_local_storage_data>(-ENOMEM);
    bpf_local_storage_elem* selem = alloc_selem;
    int err = 0;
    bpf_local_storage_data* old_sdata = nullptr;
    unsigned long flags = raw_spin_lock_irqsave(&local_storage->lock);
    if (hlist_empty(&local_storage->list)) {
        // The owner is tearing the storage down.
        err = -EAGAIN;
        goto unlock;
    }
    // Looked up again because another update may have added or replaced the element before the
    // lock was taken. The earlier answer no longer counts, and neither does its flag check.
    old_sdata = bpf_local_storage_lookup(local_storage, smap, false);
    err = check_flags(old_sdata, map_flags);
    if (err)
        goto unlock;
    // An element turned up after all, so the value is copied into it. alloc_selem stays set and
    // the unused new element is released after the unlock.
    if (old_sdata && (map_flags & BPF_F_LOCK)) {
        copy_map_value_locked(&smap->map, old_sdata->data, value, false);
        selem = SELEM(old_sdata);
        goto unlock;
    }
    // The storage owns the new element from here on; clearing this keeps the cleanup below from
    // freeing it.
    alloc_selem = nullptr;
    // The new element goes in before the old one comes out. Readers therefore find a value at any
    // moment, and the old element is never the last on the list, so the ignored result below
    // cannot ask for the storage to be freed.
    bpf_selem_link_map(smap, selem);
    bpf_selem_link_storage_nolock(local_storage, selem);
    if (old_sdata) {
        bpf_selem_unlink_map(SELEM(old_sdata));
        // The old element's charge is returned, since the new one was charged separately. Programs
        // may still hold a pointer to the old value, hence reuse_now is false.
        bpf_selem_unlink_storage_nolock(local_storage, SELEM(old_sdata), true, false);
    }
unlock:
    raw_spin_unlock_irqrestore(&local_storage->lock, flags);
    if (alloc_selem) {
        mem_uncharge(smap, owner, smap->elem_size);
        bpf_selem_free(alloc_selem, smap, true);
    }
    return err ? ERR_PTR<bpf_local_storage_data>(err) : SDATA(selem);
}

void bpf_local_storage_destroy(bpf_local_storage* local_storage)
{
    bpf_local_storage_elem* first =
        hlist_entry_safe(READ_ONCE(local_storage->list.first), bpf_local_storage_elem, snode);
    bpf_local_storage_map* storage_smap = rcu_dereference(local_storage->smap);
    // Settled before the loop, which frees the elements and may clear the storage's map pointer.
    // With no map and no element it is false, and then it is not used either.
    bool bpf_ma = storage_smap ? storage_smap->bpf_ma : (first && rcu_dereference(SDATA(first)->smap)->bpf_ma);
    bool free_storage = false;
    unsigned long flags = raw_spin_lock_irqsave(&local_storage->lock);
    bpf_local_storage_elem* selem;
    hlist_node* n;
    // The safe form of the walk is needed because each element is given up inside the loop. The
    // bucket lock nests inside the storage lock here, as it does in bpf_local_storage_update;
    // taking them the other way round could deadlock.
    hlist_for_each_entry_safe(selem, n, &local_storage->list, snode)
    {
        bpf_selem_unlink_map(selem);
        // The owner is going away: nothing is uncharged to it any more.
        free_storage = bpf_selem_unlink_storage_nolock(local_storage, selem, false, true);
    }
    raw_spin_unlock_irqrestore(&local_storage->lock, flags);
    // The flag holds the result for the last element, which is true. For a list that was already
    // empty it stays false, because whoever removed the last element frees the storage.
    if (free_storage)
        bpf_local_storage_free(local_storage, storage_smap, bpf_ma, true);
}

// ---- Map-type building blocks --------------------------------------------------------------------

int bpf_local_storage_map_alloc_check(union bpf_attr* attr)
{
    const auto& c = attr->map_create;
    // Storage maps have no fixed capacity, so max_entries has to be 0 and BPF_F_NO_PREALLOC has to
    // be set. The key is an int, the value may not be empty, and type information is required for
    // both.
    if ((c.map_flags & ~LOCAL_STORAGE_CREATE_FLAG_MASK) || !(c.map_flags & BPF_F_NO_PREALLOC) ||
        c.max_entries || c.key_size != sizeof(int) || !c.value_size || !c.btf_key_type_id ||
        !c.btf_value_type_id)
        return -EINVAL;
    // The bound protects the narrowing to u16 in bpf_local_storage_map_alloc: 65535 - 65471 leaves
    // 64 bytes for what precedes the value.
    if (c.value_size > BPF_LOCAL_STORAGE_MAX_VALUE_SIZE)
        return -E2BIG;
    return 0;
}

namespace {

// Hands out the least used cache slot, the lowest index on a tie, and stops early at an unused
// one. Usage counts 1, 0, 2 give slot 1. Once every slot is taken, maps share them, which the
// lookup allows for by comparing the map.
u16 bpf_local_storage_cache_idx_get(bpf_local_storage_cache* cache)
{
    unsigned long flags = raw_spin_lock_irqsave(&cache->idx_lock);
    u16 res = 0;
    u64 min_usage = ~u64(0);
    for (u16 i = 0; i < BPF_LOCAL_STORAGE_CACHE_SIZE; i++) {
        if (cache->idx_usage_counts[i] < min_usage) {
            min_usage = cache->idx_usage_counts[i];
            res = i;
            if (!min_usage)
                break;
        }
    }
    cache->idx_usage_counts[res]++;
    raw_spin_unlock_irqrestore(&cache->idx_lock, flags);
    return res;
}

// Has to be called once for each index handed out, or the usage counts drift and the choice of
// slots gets uneven.
void bpf_local_storage_cache_idx_free(bpf_local_storage_cache* cache, u16 idx)
{
    unsigned long flags = raw_spin_lock_irqsave(&cache->idx_lock);
    cache->idx_usage_counts[idx]--;
    raw_spin_unlock_irqrestore(&cache->idx_lock, flags);
}

}  // namespace

bpf_map* bpf_local_storage_map_alloc(union bpf_attr* attr, bpf_local_storage_cache* cache, bool bpf_ma)
{
    auto* smap = static_cast<bpf_local_storage_map*>(kzalloc(sizeof(bpf_local_storage_map), GFP_USER | __GFP_NOWARN));
    if (!smap)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_attr(&smap->map, attr);
    smap->bucket_log = BUCKET_LOG;
    u32 nbuckets = 1u << smap->bucket_log;
    smap->buckets = static_cast<bpf_local_storage_map_bucket*>(
        kcalloc(nbuckets, sizeof(bpf_local_storage_map_bucket), GFP_USER | __GFP_NOWARN));
    if (!smap->buckets) {
        kfree(smap);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    for (u32 i = 0; i < nbuckets; i++) {
        INIT_HLIST_HEAD(&smap->buckets[i].list);
        raw_spin_lock_init(&smap->buckets[i].lock);
    }
    // The size of an element is the offset of its data plus the value size; the allocations, the
    // zeroing and the charges all use it.
    smap->elem_size = u16(offsetof(bpf_local_storage_elem, sdata.data) + attr->map_create.value_size);
    smap->bpf_ma = bpf_ma;
    if (bpf_ma) {
        int err = bpf_mem_alloc_init(&smap->selem_ma, smap->elem_size, false);
        if (!err) {
            err = bpf_mem_alloc_init(&smap->storage_ma, sizeof(bpf_local_storage), false);
            if (err)
                bpf_mem_alloc_destroy(&smap->selem_ma);
        }
        if (err) {
            kfree(smap->buckets);
            kfree(smap);
            return ERR_PTR<bpf_map>(err);
        }
    }
    // Taken last, when nothing can fail any more, so the error paths above have no index to give
    // back.
    smap->cache_idx = bpf_local_storage_cache_idx_get(cache);
    return &smap->map;
}

void bpf_local_storage_map_free(bpf_map* map, bpf_local_storage_cache* cache, int* busy_counter)
{
    auto* smap = container_of(map, bpf_local_storage_map, map);
    // Another map may get this slot while elements of this one still exist. Lookup and unlink both
    // compare before they use a slot, so sharing does no harm.
    bpf_local_storage_cache_idx_free(cache, smap->cache_idx);
    // No new element can be linked to the map after this grace period: its
    // last program and descriptor are gone.
    synchronize_rcu();
    for (u32 i = 0; i < (1u << smap->bucket_log); i++) {
        bpf_local_storage_map_bucket* b = &smap->buckets[i];
        rcu_read_lock();
        for (;;) {
            // Takes the first element anew each round instead of walking the list. Each unlink
            // shortens it, and an element removed meanwhile by its owner is simply not met again.
            bpf_local_storage_elem* selem =
                hlist_entry_safe(rcu_dereference(b->list.first), bpf_local_storage_elem, map_node);
            if (!selem)
                break;
            if (busy_counter)
                (*busy_counter)++;
            bpf_selem_unlink(selem, true);
            if (busy_counter)
                (*busy_counter)--;
            // No element pointer is kept across this gap, so the read section can end between two
            // elements. That gives other tasks a turn and lets grace periods complete even for a
            // map with many elements.
            rcu_read_unlock();
            cond_resched();
            rcu_read_lock();
        }
        rcu_read_unlock();
    }
    // An owner freeing its storage may still read the map: wait for it.
    synchronize_rcu();
    if (smap->bpf_ma) {
        // The allocators go only after the loop and the grace period, since freed elements and
        // storages are handed back to them.
        bpf_mem_alloc_destroy(&smap->selem_ma);
        bpf_mem_alloc_destroy(&smap->storage_ma);
    }
    kfree(smap->buckets);
    kfree(smap);
}

int bpf_local_storage_map_check_btf(const bpf_map*, const btf*, const btf_type* key_type, const btf_type*)
{
    if (btf_kind(key_type) != BTF_KIND_INT)
        return -EINVAL;
    // The integer encoding word follows the type record: bits 0-7 the
    // width, bits 16-23 the bit offset.
    u32 enc;
    memcpy(&enc, key_type + 1, sizeof(enc));
    // Accepts only a full 32-bit integer that starts at bit 0. The word 0x01000020, a signed int,
    // has width 0x20 = 32 and offset 0 and passes; the sign bits above bit 23 are not looked at.
    if ((enc & 0xff) != 32 || ((enc >> 16) & 0xff))
        return -EINVAL;
    return 0;
}

// Counts the map and its bucket array only. Elements and storages are left out, as they are
// charged to their owners where the map type does so.
u64 bpf_local_storage_map_mem_usage(const bpf_map* map)
{
    auto* smap = container_of(const_cast<bpf_map*>(map), bpf_local_storage_map, map);
    return sizeof(bpf_local_storage_map) + u64(sizeof(bpf_local_storage_map_bucket)) * (1u << smap->bucket_log);
}

// Walking by key is refused for any input.
int notsupp_get_next_key(bpf_map*, void*, void*) { return -ENOTSUPP; }

}  // namespace orvek
