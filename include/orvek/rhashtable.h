// Resizable hash tables with lock-free lookups under RCU.
//
// Objects embed an rhash_head (or, in an rhltable that allows several objects
// per key, an rhlist_head) and are described once by rhashtable_params.
// Lookups take no lock; each bucket's writers are serialised by its lock bit
// with interrupts disabled. A background worker on the shared workqueue grows
// the table above 75% load and, with automatic_shrinking, shrinks it below
// 30%, moving chains into the new table while lookups and changes go on:
// every object is linked into the new table before it leaves the old one, and
// readers that miss in a table consult its future_tbl.
//
// Bucket words hold the first object's link, 0 when empty; bit 0 is the lock
// bit. A chain ends in a nulls marker, the bucket word's own address with bit
// 0 set, so a reader can tell whether it finished in the bucket it started.
#pragma once

#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/jhash.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rcupdate.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/workqueue.h>

namespace orvek {

struct rhash_head {
    rhash_head* next;
};

struct rhlist_head {
    rhash_head rhead;
    rhlist_head* next;  // the next object with the same key
};

// A bucket word: a tagged pointer (see above), never dereferenced as a record.
struct rhash_lock_head;

struct bucket_table {
    unsigned int size;         // buckets, a power of two
    unsigned int nest;         // 0: flat; else hash bits used by the top page
    u32 hash_rnd;              // seed, new for every table
    list_head walkers;         // walkers positioned in this table
    rcu_head rcu;              // its callback slot is all ones until a free is queued
    bucket_table* future_tbl;  // the table being rehashed into
    rhash_lock_head* buckets[];
};

struct rhashtable_compare_arg {
    struct rhashtable* ht;
    const void* key;
};

using rht_hashfn_t = u32 (*)(const void* data, u32 len, u32 seed);
using rht_obj_hashfn_t = u32 (*)(const void* data, u32 len, u32 seed);
using rht_obj_cmpfn_t = int (*)(rhashtable_compare_arg* arg, const void* obj);

struct rhashtable_params {
    u16 nelem_hint;
    u16 key_len;
    u16 key_offset;
    u16 head_offset;
    unsigned int max_size;
    u16 min_size;
    bool automatic_shrinking;
    rht_hashfn_t hashfn;
    rht_obj_hashfn_t obj_hashfn;
    rht_obj_cmpfn_t obj_cmpfn;
};

struct rhashtable {
    bucket_table* tbl;  // changed under mutex, RCU-published
    unsigned int key_len;  // as the hash function takes it: bytes, or words for the word hash
    unsigned int max_elems;
    rhashtable_params p;
    bool rhlist;
    work_struct run_work;
    struct mutex mutex;  // serialises resizing, rehashing and destruction: the changes of tbl
    spinlock_t lock;     // protects the walker lists
    atomic_t nelems;
};

struct rhltable {
    rhashtable ht;
};

struct rhashtable_walker {
    list_head list;
    bucket_table* tbl;  // null when the table was freed under the walker
};

struct rhashtable_iter {
    rhashtable* ht;
    rhash_head* p;
    rhlist_head* list;
    rhashtable_walker walker;
    unsigned int slot;
    unsigned int skip;
    bool end_of_table;
};

constexpr unsigned RHT_ELASTICITY = 16;

ORVEK_C_BEGIN
// 0 or -EINVAL (neither key_len nor obj_hashfn; obj_hashfn without obj_cmpfn).
int rhashtable_init(rhashtable* ht, const rhashtable_params* params);
int rhltable_init(rhltable* hlt, const rhashtable_params* params);
// Null on success, the existing object when the key is present (plain
// tables, when called with a key), or an error pointer: -E2BIG, -ENOMEM, -EBUSY.
void* rhashtable_insert_slow(rhashtable* ht, const void* key, rhash_head* obj);

void rhashtable_walk_enter(rhashtable* ht, rhashtable_iter* iter);
void rhashtable_walk_exit(rhashtable_iter* iter);
// Enters an RCU read section. -EAGAIN: the table was replaced and the walk
// restarts from bucket 0 (objects may be returned twice).
int rhashtable_walk_start_check(rhashtable_iter* iter);
// The next object, null at the end, or ERR_PTR(-EAGAIN) when a resize moved
// the walk into a new table.
void* rhashtable_walk_next(rhashtable_iter* iter);
void* rhashtable_walk_peek(rhashtable_iter* iter);
// Leaves the read section.
void rhashtable_walk_stop(rhashtable_iter* iter);

// Stops the worker, calls free_fn on every object, frees every table.
void rhashtable_free_and_destroy(rhashtable* ht, void (*free_fn)(void* ptr, void* arg), void* arg);
void rhashtable_destroy(rhashtable* ht);

rhash_lock_head** rht_bucket_nested(const bucket_table* tbl, unsigned int hash);
rhash_lock_head** __rht_bucket_nested(const bucket_table* tbl, unsigned int hash);
rhash_lock_head** rht_bucket_nested_insert(rhashtable* ht, bucket_table* tbl, unsigned int hash);

u32 rhashtable_jhash2(const void* key, u32 length, u32 seed);
ORVEK_C_END

inline void rhashtable_walk_start(rhashtable_iter* iter) { (void)rhashtable_walk_start_check(iter); }
inline void rhltable_walk_enter(rhltable* hlt, rhashtable_iter* iter) { rhashtable_walk_enter(&hlt->ht, iter); }
inline void rhltable_destroy(rhltable* hlt) { rhashtable_destroy(&hlt->ht); }
inline void rhltable_free_and_destroy(rhltable* hlt, void (*free_fn)(void*, void*), void* arg)
{
    rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}

// ---- bucket words ------------------------------------------------------------

inline rhash_head* rht_nulls_marker(rhash_lock_head* const* bkt)
{
    return reinterpret_cast<rhash_head*>(reinterpret_cast<unsigned long>(bkt) | 1ul);
}
inline bool rht_is_a_nulls(const rhash_head* p) { return reinterpret_cast<unsigned long>(p) & 1ul; }

inline void* rht_obj(const rhashtable* ht, const rhash_head* he)
{
    return const_cast<char*>(reinterpret_cast<const char*>(he)) - ht->p.head_offset;
}

// The chain head of a bucket, with the lock bit cleared (the marker when empty).
inline rhash_head* rht_ptr(rhash_lock_head* const* bkt)
{
    unsigned long v = smp_load_acquire(reinterpret_cast<const unsigned long*>(bkt)) & ~1ul;
    return v ? reinterpret_cast<rhash_head*>(v) : rht_nulls_marker(bkt);
}

inline unsigned long rht_lock(bucket_table*, rhash_lock_head** bkt)
{
    unsigned long flags = local_irq_save();
    // Written but never waited for: interrupts are off and there is one CPU.
    fetch_or(reinterpret_cast<unsigned long*>(bkt), 1ul);
    return flags;
}

inline void rht_unlock(bucket_table*, rhash_lock_head** bkt, unsigned long flags)
{
    fetch_andnot(reinterpret_cast<unsigned long*>(bkt), 1ul);
    local_irq_restore(flags);
}

inline unsigned long rht_word_of(rhash_head* obj)
{
    return rht_is_a_nulls(obj) ? 0ul : reinterpret_cast<unsigned long>(obj);
}

// Replaces the chain head, keeping the bucket locked.
inline void rht_assign_locked(rhash_lock_head** bkt, rhash_head* obj)
{
    smp_store_release(reinterpret_cast<unsigned long*>(bkt), rht_word_of(obj) | 1ul);
}

// Replaces the chain head and unlocks the bucket.
inline void rht_assign_unlock(bucket_table*, rhash_lock_head** bkt, rhash_head* obj, unsigned long flags)
{
    smp_store_release(reinterpret_cast<unsigned long*>(bkt), rht_word_of(obj));
    local_irq_restore(flags);
}

// In a locked bucket: links obj in front of the list of head's key, taking
// head's place in the chain (pprev is the link to head, null at the chain start).
inline void rht_join_key_list(rhash_lock_head** bkt, rhash_head** pprev, rhash_head* head, rhash_head* obj)
{
    rhlist_head* list = container_of(obj, rhlist_head, rhead);
    list->next = container_of(head, rhlist_head, rhead);
    list->rhead.next = head->next;
    if (pprev)
        rcu_assign_pointer(*pprev, obj);
    else
        rht_assign_locked(bkt, obj);
}

inline unsigned int rht_bucket_index(const bucket_table* tbl, unsigned int hash) { return hash & (tbl->size - 1); }

inline rhash_lock_head** rht_bucket_var(bucket_table* tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}
inline rhash_lock_head** rht_bucket(const bucket_table* tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash)
                               : const_cast<rhash_lock_head**>(&tbl->buckets[hash]);
}
inline rhash_lock_head** rht_bucket_insert(rhashtable* ht, bucket_table* tbl, unsigned int hash)
{
    return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

// ---- hashing and thresholds ---------------------------------------------------

inline unsigned int rht_key_hashfn(const rhashtable* ht, const bucket_table* tbl, const void* key)
{
    return rht_bucket_index(tbl, ht->p.hashfn(key, ht->key_len, tbl->hash_rnd));
}

inline unsigned int rht_head_hashfn(const rhashtable* ht, const bucket_table* tbl, const rhash_head* he)
{
    const char* ptr = static_cast<const char*>(rht_obj(ht, he));
    if (ht->p.obj_hashfn)
        return rht_bucket_index(tbl, ht->p.obj_hashfn(ptr, ht->key_len, tbl->hash_rnd));
    return rht_key_hashfn(ht, tbl, ptr + ht->p.key_offset);
}

inline bool rht_grow_above_75(const rhashtable* ht, const bucket_table* tbl)
{
    return atomic_read(&ht->nelems) > static_cast<int>(tbl->size / 4 * 3) &&
           (!ht->p.max_size || tbl->size < ht->p.max_size);
}
inline bool rht_shrink_below_30(const rhashtable* ht, const bucket_table* tbl)
{
    return atomic_read(&ht->nelems) < static_cast<int>(tbl->size * 3 / 10) && tbl->size > ht->p.min_size;
}
inline bool rht_grow_above_100(const rhashtable* ht, const bucket_table* tbl)
{
    return atomic_read(&ht->nelems) > static_cast<int>(tbl->size) && (!ht->p.max_size || tbl->size < ht->p.max_size);
}
inline bool rht_grow_above_max(const rhashtable* ht, const bucket_table*)
{
    return static_cast<unsigned>(atomic_read(&ht->nelems)) >= ht->max_elems;
}

// 0 when the object's key equals arg->key.
inline int rhashtable_compare(rhashtable_compare_arg* arg, const void* obj)
{
    rhashtable* ht = arg->ht;
    return memcmp(static_cast<const char*>(obj) + ht->p.key_offset, arg->key, ht->p.key_len);
}

inline bool rht_key_differs(rhashtable* ht, const void* key, const rhash_head* he)
{
    rhashtable_compare_arg arg = {ht, key};
    return ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, rht_obj(ht, he)) : rhashtable_compare(&arg, rht_obj(ht, he));
}

inline void* rht_key_of(const rhashtable* ht, const rhash_head* obj)
{
    return static_cast<char*>(rht_obj(ht, obj)) + ht->p.key_offset;
}

// ---- fast paths -------------------------------------------------------------------
// The parameter record given to the fast paths is the one the table was
// initialised with. Where it gives the key's length, a lookup hashes and
// compares the key as the table's normalised copy would (jhash2 over whole
// words, else jhash over bytes, or the record's own hash function), built
// for that constant length; else the table's copy decides.

inline unsigned int rht_key_get_hash(const rhashtable* ht, const void* key, const rhashtable_params params,
                                     unsigned int hash_rnd)
{
    if (params.hashfn)
        return params.hashfn(key, params.key_len ? params.key_len : ht->key_len, hash_rnd);
    if (!params.key_len)
        return ht->p.hashfn(key, ht->key_len, hash_rnd);
    if (params.key_len & (sizeof(u32) - 1))
        return jhash(key, params.key_len, hash_rnd);
    return jhash2(static_cast<const u32*>(key), params.key_len / sizeof(u32), hash_rnd);
}

inline bool rht_key_differs_fast(rhashtable* ht, const void* key, const rhash_head* he, const rhashtable_params params)
{
    if (params.obj_cmpfn) {
        rhashtable_compare_arg arg = {ht, key};
        return params.obj_cmpfn(&arg, rht_obj(ht, he));
    }
    if (!params.key_len)
        return rht_key_differs(ht, key, he);
    return __builtin_memcmp(static_cast<const char*>(rht_obj(ht, he)) + params.key_offset, key, params.key_len) != 0;
}

// Under RCU: the first link with the key, or null.
inline rhash_head* __rhashtable_lookup(rhashtable* ht, const void* key, const rhashtable_params params)
{
    bucket_table* tbl = rcu_dereference(ht->tbl);
    do {
        unsigned int hash = rht_bucket_index(tbl, rht_key_get_hash(ht, key, params, tbl->hash_rnd));
        rhash_lock_head** bkt = rht_bucket(tbl, hash);
        rhash_head* he;
        do {
            for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = READ_ONCE(he->next))
                if (!rht_key_differs_fast(ht, key, he, params))
                    return he;
            // A chain that ended in another bucket's marker was moved under
            // us: walk this bucket again.
        } while (he != rht_nulls_marker(bkt));
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
    return nullptr;
}

inline void* rhashtable_lookup(rhashtable* ht, const void* key, const rhashtable_params params)
{
    rhash_head* he = __rhashtable_lookup(ht, key, params);
    return he ? rht_obj(ht, he) : nullptr;
}

inline void* rhashtable_lookup_fast(rhashtable* ht, const void* key, const rhashtable_params params)
{
    rcu_read_guard g;
    return rhashtable_lookup(ht, key, params);
}

// Under RCU: the first object with the key; its duplicates follow through next.
inline rhlist_head* rhltable_lookup(rhltable* hlt, const void* key, const rhashtable_params params)
{
    rhash_head* he = __rhashtable_lookup(&hlt->ht, key, params);
    return he ? container_of(he, rhlist_head, rhead) : nullptr;
}

// Null on success, the existing object (plain tables), or an error pointer.
inline void* __rhashtable_insert_fast(rhashtable* ht, const void* key, rhash_head* obj,
                                      const rhashtable_params, bool rhlist)
{
    rcu_read_guard g;
    bucket_table* tbl = rcu_dereference(ht->tbl);
    unsigned int hash = rht_head_hashfn(ht, tbl, obj);
    rhash_lock_head** bkt = rht_bucket_insert(ht, tbl, hash);
    if (!bkt)
        return ERR_PTR(-ENOMEM);
    unsigned long flags = rht_lock(tbl, bkt);
    bool slow = tbl->future_tbl != nullptr;
    rhash_head** pprev = nullptr;
    unsigned int chain = 0;
    for (rhash_head* head = slow ? rht_nulls_marker(bkt) : rht_ptr(bkt); !rht_is_a_nulls(head);
         pprev = &head->next, head = head->next) {
        chain++;
        if (!key || rht_key_differs(ht, key, head))
            continue;
        if (!rhlist) {
            rht_unlock(tbl, bkt, flags);
            return rht_obj(ht, head);
        }
        rht_join_key_list(bkt, pprev, head, obj);
        rht_unlock(tbl, bkt, flags);
        return nullptr;
    }
    if (!slow && chain < RHT_ELASTICITY) {
        if (rht_grow_above_max(ht, tbl)) {
            rht_unlock(tbl, bkt, flags);
            return ERR_PTR(-E2BIG);
        }
        if (!rht_grow_above_100(ht, tbl)) {
            obj->next = rht_ptr(bkt);
            if (rhlist)
                container_of(obj, rhlist_head, rhead)->next = nullptr;
            atomic_inc(&ht->nelems);
            rht_assign_unlock(tbl, bkt, obj, flags);
            if (rht_grow_above_75(ht, tbl))
                schedule_work(&ht->run_work);
            return nullptr;
        }
    }
    rht_unlock(tbl, bkt, flags);
    return rhashtable_insert_slow(ht, key, obj);
}

// 0, -EEXIST when an object with the same key is present, -E2BIG, -ENOMEM, -EBUSY.
inline int rhashtable_insert_fast(rhashtable* ht, rhash_head* obj, const rhashtable_params params)
{
    void* ret = __rhashtable_insert_fast(ht, rht_key_of(ht, obj), obj, params, false);
    if (IS_ERR(ret))
        return static_cast<int>(PTR_ERR(ret));
    return ret ? -EEXIST : 0;
}
inline int rhashtable_lookup_insert_fast(rhashtable* ht, rhash_head* obj, const rhashtable_params params)
{
    return rhashtable_insert_fast(ht, obj, params);
}
// Null on success, the object already present, or an error pointer.
inline void* rhashtable_lookup_get_insert_fast(rhashtable* ht, rhash_head* obj, const rhashtable_params params)
{
    return __rhashtable_insert_fast(ht, rht_key_of(ht, obj), obj, params, false);
}
// Adds the object to its key's list (or starts one): 0 or a negative error.
inline int rhltable_insert(rhltable* hlt, rhlist_head* list, const rhashtable_params params)
{
    void* ret = __rhashtable_insert_fast(&hlt->ht, rht_key_of(&hlt->ht, &list->rhead), &list->rhead, params, true);
    return static_cast<int>(PTR_ERR_OR_ZERO(ret));
}

// 0 removed (and counted), -ENOENT not in this table; 1 is never returned.
inline int __rhashtable_remove_fast_one(rhashtable* ht, bucket_table* tbl, rhash_head* obj, bool rhlist)
{
    unsigned int hash = rht_head_hashfn(ht, tbl, obj);
    rhash_lock_head** bkt = rht_bucket_var(tbl, hash);
    if (!bkt)
        return -ENOENT;
    int err = -ENOENT;
    rhash_head** pprev = nullptr;
    unsigned long flags = rht_lock(tbl, bkt);
    for (rhash_head* he = rht_ptr(bkt); !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
        rhlist_head* list = container_of(he, rhlist_head, rhead);
        if (he != obj) {
            if (!rhlist)
                continue;
            // A duplicate further down this key's list.
            rhlist_head** lpprev;
            do {
                lpprev = &list->next;
                list = list->next;
            } while (list && obj != &list->rhead);
            if (!list)
                continue;
            rcu_assign_pointer(*lpprev, list->next);
            err = 0;
            break;
        }
        rhash_head* next = obj->next;
        err = 1;
        if (rhlist && list->next) {
            // The key's next object takes the place in the chain.
            list->next->rhead.next = next;
            next = &list->next->rhead;
            err = 0;
        }
        if (pprev) {
            rcu_assign_pointer(*pprev, next);
            rht_unlock(tbl, bkt, flags);
        } else {
            rht_assign_unlock(tbl, bkt, next, flags);
        }
        goto unlocked;
    }
    rht_unlock(tbl, bkt, flags);
unlocked:
    if (err > 0) {
        atomic_dec(&ht->nelems);
        if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
            schedule_work(&ht->run_work);
        err = 0;
    }
    return err;
}

inline int __rhashtable_remove_fast(rhashtable* ht, rhash_head* obj, bool rhlist)
{
    rcu_read_guard g;
    int err = -ENOENT;
    for (bucket_table* tbl = rcu_dereference(ht->tbl); tbl; tbl = rcu_dereference(tbl->future_tbl)) {
        err = __rhashtable_remove_fast_one(ht, tbl, obj, rhlist);
        if (!err)
            break;
    }
    return err;
}

// 0 or -ENOENT.
inline int rhashtable_remove_fast(rhashtable* ht, rhash_head* obj, const rhashtable_params)
{
    return __rhashtable_remove_fast(ht, obj, false);
}
inline int rhltable_remove(rhltable* hlt, rhlist_head* list, const rhashtable_params)
{
    return __rhashtable_remove_fast(&hlt->ht, &list->rhead, true);
}

}  // namespace orvek
