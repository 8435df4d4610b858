// Resizable hash tables: initialisation, the slow insert path, the resize
// worker, nested bucket tables, walkers and destruction.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/random.h>
#include <orvek/rhashtable.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Keeps objects in chained hash buckets and moves them to a table of another size while inserts
// and walks go on. Tables are linked through future_tbl: ht->tbl is the oldest, and the last one
// receives the moved objects. An insert follows that chain and, finding no room, attaches a table
// itself or wakes the worker, which empties the oldest table under ht->mutex and then advances
// ht->tbl. Walkers register with a table under ht->lock; a walk is enter, then rounds of
// start_check, next or peek, and stop, then exit.
constexpr unsigned HASH_DEFAULT_SIZE = 64;
// Lower bound for min_size, so that no table starts with or shrinks to fewer than four buckets.
constexpr unsigned HASH_MIN_SIZE = 4;
// A page of pointers at every level of a nested table: 4,096 bytes.
constexpr size_t NEST_PAGE_BYTES = 4096;
// 4,096 bytes of 4-byte pointers are 1,024 entries, hence 10 hash bits for each level below the
// top page.
constexpr unsigned NEST_SHIFT = 10;
constexpr unsigned NEST_LEN = 1u << NEST_SHIFT;

// Stands in rcu.func from allocation on, to tell a table that was not yet handed to call_rcu; no
// callback has this address.
const rcu_callback_t RCU_FREE_NOT_QUEUED = reinterpret_cast<rcu_callback_t>(~0ul);

// A slot of a nested table page: a pointer to the next level, or a bucket word.
union nested_table {
    nested_table* table;
    rhash_lock_head* bucket;
};

// The head of a nested table has one bucket word: the top page's address.
nested_table** nested_table_top_slot(bucket_table* tbl) { return reinterpret_cast<nested_table**>(tbl->buckets); }
nested_table* nested_table_top(const bucket_table* tbl)
{
    return smp_load_acquire(reinterpret_cast<nested_table* const*>(tbl->buckets));
}

// Records the object the walk stopped at and returns it.
void* rhashtable_walk_found(rhashtable_iter* iter, rhash_head* p, rhlist_head* list)
{
    // skip counts the objects of this bucket already returned, so that a later search in the same
    // slot can pass over that many.
    iter->skip++;
    iter->p = p;
    iter->list = list;
    return rht_obj(iter->ht, iter->ht->rhlist ? &list->rhead : p);
}

u32 default_jhash(const void* key, u32 len, u32 seed) { return jhash(key, len, seed); }

// size is the number of buckets below this slot. Up to 1,024 the page is a leaf holding bucket
// words, which must not be followed as pages; above that, the lower pages are freed before the
// page that points to them.
void nested_table_free(nested_table* slot, unsigned int size)
{
    nested_table* ntbl = slot->table;
    if (!ntbl)
        return;
    if (size > NEST_LEN) {
        size >>= NEST_SHIFT;
        for (unsigned i = 0; i < NEST_LEN; i++)
            nested_table_free(ntbl + i, size);
    }
    kfree(ntbl);
}

void nested_bucket_table_free(const bucket_table* tbl)
{
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int len = 1u << tbl->nest;
    nested_table* ntbl = nested_table_top(tbl);
    for (unsigned i = 0; i < len; i++)
        nested_table_free(ntbl + i, size);
    kfree(ntbl);
}

void bucket_table_free(bucket_table* tbl)
{
    // The nested pages go first, because the address of their top page is stored in the table
    // block itself.
    if (tbl->nest)
        nested_bucket_table_free(tbl);
    kvfree(tbl);
}

void bucket_table_free_rcu(rcu_head* head) { bucket_table_free(container_of(head, bucket_table, rcu)); }

// The page behind *prev, allocated zeroed (empty buckets) when missing.
nested_table* nested_table_alloc(nested_table** prev)
{
    nested_table* ntbl = READ_ONCE(*prev);
    if (ntbl)
        return ntbl;
    ntbl = static_cast<nested_table*>(kzalloc(NEST_PAGE_BYTES, GFP_ATOMIC));
    if (!ntbl)
        return nullptr;
    nested_table* expected = nullptr;
    // Two inserts can miss the same page at once. The loser frees its own copy and uses the
    // winner's page, which the failed exchange left in expected.
    if (!try_cmpxchg(prev, &expected, ntbl)) {
        kfree(ntbl);
        return expected;
    }
    return ntbl;
}

bucket_table* nested_bucket_table_alloc(unsigned int nbuckets, gfp_t gfp)
{
    // 2,048 buckets fill two leaf pages; a smaller table has no nested form, and its allocation
    // fails instead.
    if (nbuckets < (1u << (NEST_SHIFT + 1)))
        return nullptr;
    auto* tbl = static_cast<bucket_table*>(kzalloc(sizeof(bucket_table) + sizeof(rhash_lock_head*), gfp));
    if (!tbl)
        return nullptr;
    if (!nested_table_alloc(nested_table_top_slot(tbl))) {
        kfree(tbl);
        return nullptr;
    }
    // Picks the top level's bits so that the rest is a multiple of 10. For 4,096 buckets: (12 - 1)
    // % 10 + 1 = 2, so 4 top entries lead to leaves of 1,024. For 2,097,152 buckets: (21 - 1) % 10
    // + 1 = 1, so 2 top entries lead to two further levels.
    tbl->nest = (ilog2(nbuckets) - 1) % NEST_SHIFT + 1;
    return tbl;
}

// Tries one flat block first. Only a caller that may not sleep falls back to a nested table, so
// the worker's GFP_KERNEL allocations are flat or fail.
bucket_table* bucket_table_alloc(unsigned int nbuckets, gfp_t gfp)
{
    bucket_table* tbl = nullptr;
    size_t bytes;
    if (!__builtin_mul_overflow(static_cast<size_t>(nbuckets), sizeof(tbl->buckets[0]), &bytes) &&
        !__builtin_add_overflow(bytes, sizeof(*tbl), &bytes))
        tbl = static_cast<bucket_table*>(kvzalloc(bytes, gfp));
    if (!tbl && !gfpflags_allow_blocking(gfp))
        tbl = nested_bucket_table_alloc(nbuckets, gfp);
    if (!tbl)
        return nullptr;
    tbl->size = nbuckets;
    tbl->rcu.next = nullptr;
    tbl->rcu.func = RCU_FREE_NOT_QUEUED;
    INIT_LIST_HEAD(&tbl->walkers);
    // With a seed per table, a chain that grew too long can be spread out even by a new table of
    // the same size.
    tbl->hash_rnd = get_random_u32();
    tbl->future_tbl = nullptr;
    // Empty buckets are zero words: the allocation is zeroed.
    return tbl;
}

bucket_table* rhashtable_last_table(bucket_table* tbl)
{
    for (bucket_table* next; (next = READ_ONCE(tbl->future_tbl));)
        tbl = next;
    return tbl;
}

// Moves the last object of the chain to the head of its bucket in the
// newest table, then cuts it off the old chain. -ENOENT when the chain is
// empty. Objects go to the end of the future_tbl chain: a nested table
// attached in an emergency is skipped once a flat one follows it, and is
// itself emptied into that one on the next pass.
int rhashtable_rehash_one(rhashtable* ht, rhash_lock_head** bkt)
{
    bucket_table* new_tbl = rhashtable_last_table(ht->tbl);
    // -EAGAIN ends the pass and makes the worker run again, which can then put a flat table behind
    // the nested one.
    if (new_tbl->nest)
        return -EAGAIN;
    rhash_head* entry = rht_ptr(bkt);
    if (rht_is_a_nulls(entry))
        return -ENOENT;
    rhash_head** pprev = nullptr;
    rhash_head* next;
    for (;;) {
        next = entry->next;
        if (rht_is_a_nulls(next))
            break;
        pprev = &entry->next;
        entry = next;
    }
    unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry);
    rhash_lock_head** new_bkt = &new_tbl->buckets[new_hash];
    unsigned long flags = rht_lock(new_tbl, new_bkt);
    // The object is linked into the new chain before it is cut off the old one, so it hangs in at
    // least one of them at every moment. Being the last of the old chain, it has no successors
    // that the change of its next pointer could cut off.
    entry->next = rht_ptr(new_bkt);
    rht_assign_unlock(new_tbl, new_bkt, entry, flags);
    // Without a predecessor the object was alone in the chain, and the bucket word itself takes
    // the end marker while its lock stays held.
    if (pprev)
        rcu_assign_pointer(*pprev, next);
    else
        rht_assign_locked(bkt, next);
    return 0;
}

int rhashtable_rehash_chain(rhashtable* ht, unsigned int old_hash)
{
    bucket_table* old_tbl = ht->tbl;
    rhash_lock_head** bkt = rht_bucket_var(old_tbl, old_hash);
    // A nested table has no page here, so no object was ever put into this bucket.
    if (!bkt)
        return 0;
    int err;
    unsigned long flags = rht_lock(old_tbl, bkt);
    // The old bucket stays locked until its chain is empty, which keeps inserts out of it. -ENOENT
    // is the normal end of the loop.
    while (!(err = rhashtable_rehash_one(ht, bkt)))
        ;
    if (err == -ENOENT)
        err = 0;
    rht_unlock(old_tbl, bkt, flags);
    return err;
}

int rhashtable_rehash_attach(bucket_table* old_tbl, bucket_table* new_tbl)
{
    // One caller succeeds in giving a table its successor. The others get -EEXIST and still own
    // new_tbl, which they must free.
    bucket_table* expected = nullptr;
    if (!try_cmpxchg(&old_tbl->future_tbl, &expected, new_tbl))
        return -EEXIST;
    return 0;
}

int rhashtable_rehash_table(rhashtable* ht)
{
    bucket_table* old_tbl = ht->tbl;
    bucket_table* new_tbl = old_tbl->future_tbl;
    if (!new_tbl)
        return 0;
    for (unsigned old_hash = 0; old_hash < old_tbl->size; old_hash++) {
        // On an error ht->tbl stays as it is; the next pass begins at bucket 0 again and gets
        // through the emptied chains at once.
        int err = rhashtable_rehash_chain(ht, old_hash);
        if (err)
            return err;
        cond_resched();
    }
    // The new table becomes the starting point only after all buckets are empty; earlier,
    // operations that begin at ht->tbl would miss objects not yet moved.
    rcu_assign_pointer(ht->tbl, new_tbl);
    {
        spin_guard g(&ht->lock);
        list_head* pos;
        list_for_each(pos, &old_tbl->walkers)
            container_of(pos, rhashtable_walker, list)->tbl = nullptr;
    }
    // Readers may still walk the old table until a grace period has passed.
    call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
    // new_tbl may have got a successor while it was being filled; -EAGAIN makes the worker come
    // back and empty it too.
    return new_tbl->future_tbl ? -EAGAIN : 0;
}

int rhashtable_rehash_alloc(bucket_table* old_tbl, unsigned int size)
{
    bucket_table* new_tbl = bucket_table_alloc(size, GFP_KERNEL);
    if (!new_tbl)
        return -ENOMEM;
    int err = rhashtable_rehash_attach(old_tbl, new_tbl);
    if (err)
        bucket_table_free(new_tbl);
    return err;
}

int rhashtable_shrink(rhashtable* ht)
{
    bucket_table* old_tbl = ht->tbl;
    unsigned int nelems = static_cast<unsigned>(atomic_read(&ht->nelems));
    unsigned int size = 0;
    // Leaves room for half as many objects again: 100 objects give 150, rounded up to 256, so a
    // table of 1,024 shrinks to 256 and one of 256 stays. No objects at all lead to min_size.
    if (nelems)
        size = static_cast<unsigned>(roundup_pow_of_two(nelems * 3 / 2));
    if (size < ht->p.min_size)
        size = ht->p.min_size;
    if (old_tbl->size <= size)
        return 0;
    if (old_tbl->future_tbl)
        return -EEXIST;
    return rhashtable_rehash_alloc(old_tbl, size);
}

void rht_deferred_worker(work_struct* work)
{
    rhashtable* ht = container_of(work, rhashtable, run_work);
    int err = 0;
    {
        mutex_guard guard(&ht->mutex);
        bucket_table* tbl = rhashtable_last_table(ht->tbl);
        if (rht_grow_above_75(ht, tbl))
            err = rhashtable_rehash_alloc(tbl, tbl->size * 2);
        else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
            err = rhashtable_shrink(ht);
        else if (tbl->nest)
            err = rhashtable_rehash_alloc(tbl, tbl->size);
        // -EEXIST means that a successor is already attached, so there is a table to fill. The
        // error is kept even if the filling succeeds, which runs the worker once more to judge the
        // load again.
        if (!err || err == -EEXIST) {
            int nerr = rhashtable_rehash_table(ht);
            err = err ? err : nerr;
        }
    }
    if (err)
        schedule_work(&ht->run_work);
}

// Forces a rehash after an insert found no room: 0 (retry), -EBUSY, -ENOMEM.
int rhashtable_insert_rehash(rhashtable* ht, bucket_table* tbl)
{
    bucket_table* old_tbl = ht->tbl;
    unsigned int size = tbl->size;
    int err = -EBUSY;
    // Above 75% load the new table is twice as big. Below that only a chain was too long or a
    // bucket page was missing, and a table of the same size will do, provided tbl is not itself
    // the target of a running rehash.
    if (rht_grow_above_75(ht, tbl)) {
        size *= 2;
    } else if (old_tbl != tbl) {
        // Another rehash is already under way; do not start a second one.
        goto fail;
    }
    err = -ENOMEM;
    {
        bucket_table* new_tbl = bucket_table_alloc(size, GFP_ATOMIC | __GFP_NOWARN);
        if (!new_tbl)
            goto fail;
        err = rhashtable_rehash_attach(tbl, new_tbl);
        if (err) {
            bucket_table_free(new_tbl);
            // Losing the race to attach is as good as winning it: the retry finds the other
            // caller's table.
            if (err == -EEXIST)
                err = 0;
        } else {
            schedule_work(&ht->run_work);
        }
        return err;
    }
fail:
    // Do not fail the insert if someone else did a rehash.
    if (READ_ONCE(tbl->future_tbl))
        return 0;
    // The worker retries the allocation with one that may sleep.
    if (err == -ENOMEM)
        schedule_work(&ht->run_work);
    return err;
}

// Looks for the key in a locked bucket: the object found (plain tables),
// null when the new object joined its key's list, or -EAGAIN (chain too
// long) / -ENOENT as error pointers.
void* rhashtable_lookup_one(rhashtable* ht, rhash_lock_head** bkt, const void* key, rhash_head* obj)
{
    rhash_head** pprev = nullptr;
    int elasticity = RHT_ELASTICITY;
    for (rhash_head* head = rht_ptr(bkt); !rht_is_a_nulls(head); pprev = &head->next, head = head->next) {
        elasticity--;
        // Without a key there is no check for duplicates, and the loop only measures the chain.
        if (!key || rht_key_differs(ht, key, head))
            continue;
        if (!ht->rhlist)
            return rht_obj(ht, head);
        rht_join_key_list(bkt, pprev, head, obj);
        return nullptr;
    }
    // A chain of RHT_ELASTICITY objects or more asks for a rehash instead of taking another one.
    return ERR_PTR(elasticity <= 0 ? -EAGAIN : -ENOENT);
}

// Links the object after a lookup that found nothing. Returns null when it
// was inserted, the future table to try next, or an error pointer.
bucket_table* rhashtable_insert_one(rhashtable* ht, rhash_lock_head** bkt, bucket_table* tbl, rhash_head* obj,
                                    void* data)
{
    if (!IS_ERR_OR_NULL(data))
        return ERR_PTR<bucket_table>(-EEXIST);
    // Null data, from an object that joined its key's list, has the error value 0 and leaves here
    // as null, which means success. nelems is not raised for it.
    if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
        return ERR_CAST<bucket_table>(data);
    // A successor takes precedence over a long chain and over the load limits below, as this table
    // is being emptied.
    bucket_table* new_tbl = READ_ONCE(tbl->future_tbl);
    if (new_tbl)
        return new_tbl;
    if (PTR_ERR(data) != -ENOENT)
        return ERR_CAST<bucket_table>(data);
    if (unlikely(rht_grow_above_max(ht, tbl)))
        return ERR_PTR<bucket_table>(-E2BIG);
    // At full load the insert has to wait for a bigger table; above 75%, further down, it succeeds
    // and merely wakes the worker.
    if (unlikely(rht_grow_above_100(ht, tbl)))
        return ERR_PTR<bucket_table>(-EAGAIN);
    obj->next = rht_ptr(bkt);
    if (ht->rhlist)
        container_of(obj, rhlist_head, rhead)->next = nullptr;
    rht_assign_locked(bkt, obj);
    atomic_inc(&ht->nelems);
    if (rht_grow_above_75(ht, tbl))
        schedule_work(&ht->run_work);
    return nullptr;
}

void* rhashtable_try_insert(rhashtable* ht, const void* key, rhash_head* obj)
{
    bucket_table* new_tbl = rcu_dereference(ht->tbl);
    bucket_table* tbl;
    void* data;
    do {
        tbl = new_tbl;
        unsigned int hash = rht_head_hashfn(ht, tbl, obj);
        // A table with a successor gets no new nested pages: a missing bucket holds nothing, and
        // the object belongs in the next table anyway.
        rhash_lock_head** bkt = READ_ONCE(tbl->future_tbl) ? rht_bucket_var(tbl, hash)
                                                           : rht_bucket_insert(ht, tbl, hash);
        if (!bkt) {
            // Without a successor, a missing bucket means that its page could not be allocated;
            // the null ends the loop and -EAGAIN leads to rhashtable_insert_rehash.
            new_tbl = READ_ONCE(tbl->future_tbl);
            data = ERR_PTR(-EAGAIN);
        } else {
            unsigned long flags = rht_lock(tbl, bkt);
            data = rhashtable_lookup_one(ht, bkt, key, obj);
            new_tbl = rhashtable_insert_one(ht, bkt, tbl, obj, data);
            // For -EEXIST data keeps the object that was found, which is what the caller gets
            // back.
            if (PTR_ERR(new_tbl) != -EEXIST)
                data = ERR_CAST<void>(new_tbl);
            rht_unlock(tbl, bkt, flags);
        }
    } while (!IS_ERR_OR_NULL(new_tbl));
    if (PTR_ERR(data) == -EAGAIN) {
        int err = rhashtable_insert_rehash(ht, tbl);
        // A successful rehash request turns into -EAGAIN, on which rhashtable_insert_slow tries
        // again.
        data = ERR_PTR(err ? err : -EAGAIN);
    }
    return data;
}

}  // namespace

// length counts u32 words, not bytes; rhashtable_init divides ht->key_len to match.
u32 rhashtable_jhash2(const void* key, u32 length, u32 seed)
{
    return jhash2(static_cast<const u32*>(key), length, seed);
}

// Returns null when the object went in, the object already there, or an error pointer. Each try
// has its own RCU read section, so repeated tries do not hold up a grace period.
void* rhashtable_insert_slow(rhashtable* ht, const void* key, rhash_head* obj)
{
    void* data;
    do {
        rcu_read_guard g;
        data = rhashtable_try_insert(ht, key, obj);
    } while (PTR_ERR(data) == -EAGAIN);
    return data;
}

rhash_lock_head** __rht_bucket_nested(const bucket_table* tbl, unsigned int hash)
{
    // The low bits select the top entry and the higher ones the levels below. With 4,096 buckets
    // and nest 2, hash 2053 gives index 1 and subhash 513: word 513 of the second leaf page.
    unsigned int index = hash & ((1u << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int subhash = hash >> tbl->nest;
    nested_table* ntbl = READ_ONCE(nested_table_top(tbl)[index].table);
    while (ntbl && size > NEST_LEN) {
        index = subhash & (NEST_LEN - 1);
        ntbl = READ_ONCE(ntbl[index].table);
        size >>= NEST_SHIFT;
        subhash >>= NEST_SHIFT;
    }
    if (!ntbl)
        return nullptr;
    return &ntbl[subhash].bucket;
}

// For reading only: an object linked into the shared bucket would turn up in every bucket that has
// no page.
rhash_lock_head** rht_bucket_nested(const bucket_table* tbl, unsigned int hash)
{
    // A missing leaf page reads as one shared, always-empty bucket.
    static rhash_lock_head* rhnull;
    rhash_lock_head** bkt = __rht_bucket_nested(tbl, hash);
    return bkt ? bkt : &rhnull;
}

// Takes the same path as __rht_bucket_nested and must stay in step with it, but allocates missing
// pages on the way. Null means an allocation failed; pages added before that stay in the table.
rhash_lock_head** rht_bucket_nested_insert(rhashtable*, bucket_table* tbl, unsigned int hash)
{
    unsigned int index = hash & ((1u << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    hash >>= tbl->nest;
    nested_table* ntbl = nested_table_alloc(&nested_table_top(tbl)[index].table);
    while (ntbl && size > NEST_LEN) {
        index = hash & (NEST_LEN - 1);
        size >>= NEST_SHIFT;
        hash >>= NEST_SHIFT;
        ntbl = nested_table_alloc(&ntbl[index].table);
    }
    if (!ntbl)
        return nullptr;
    return &ntbl[hash].bucket;
}

int rhashtable_init(rhashtable* ht, const rhashtable_params* params)
{
    if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
        return -EINVAL;
    memset(ht, 0, sizeof(*ht));
    __mutex_init(&ht->mutex, "&ht->mutex", nullptr);
    spin_lock_init(&ht->lock);
    ht->p = *params;
    if (params->min_size)
        ht->p.min_size = static_cast<u16>(roundup_pow_of_two(params->min_size));
    ht->max_elems = 1u << 31;
    // A max_size of 1,000 is rounded down to 512 buckets and allows 1,024 objects. From 1u << 30
    // buckets on, doubling would reach or pass the default limit, which then stays.
    if (params->max_size) {
        ht->p.max_size = static_cast<unsigned>(rounddown_pow_of_two(params->max_size));
        if (ht->p.max_size < ht->max_elems / 2)
            ht->max_elems = ht->p.max_size * 2;
    }
    ht->p.min_size = max<u16>(ht->p.min_size, HASH_MIN_SIZE);

    unsigned int size;
    // A hint of 100 objects gives 100 * 4 / 3 = 133, rounded up to 256 buckets.
    if (params->nelem_hint)
        size = max<unsigned>(static_cast<unsigned>(roundup_pow_of_two(params->nelem_hint * 4u / 3)), ht->p.min_size);
    else
        size = max<unsigned>(HASH_DEFAULT_SIZE, ht->p.min_size);

    ht->key_len = ht->p.key_len;
    if (!params->hashfn) {
        ht->p.hashfn = default_jhash;
        // A 16-byte key is hashed as 4 words. Only ht->key_len changes its unit; ht->p.key_len
        // keeps the bytes.
        if (!(ht->key_len & (sizeof(u32) - 1))) {
            ht->key_len /= sizeof(u32);
            ht->p.hashfn = rhashtable_jhash2;
        }
    }
    bucket_table* tbl = bucket_table_alloc(size, GFP_KERNEL);
    // A second try with the smallest size and __GFP_NOFAIL, so that initialisation does not fail
    // for lack of memory.
    if (unlikely(!tbl))
        tbl = bucket_table_alloc(ht->p.min_size, GFP_KERNEL | __GFP_NOFAIL);
    BUG_ON(!tbl);
    atomic_set(&ht->nelems, 0);
    RCU_INIT_POINTER(ht->tbl, tbl);
    INIT_WORK(&ht->run_work, rht_deferred_worker);
    return 0;
}

int rhltable_init(rhltable* hlt, const rhashtable_params* params)
{
    int err = rhashtable_init(&hlt->ht, params);
    // Has to follow rhashtable_init, which clears the whole structure.
    hlt->ht.rhlist = true;
    return err;
}

void rhashtable_walk_enter(rhashtable* ht, rhashtable_iter* iter)
{
    iter->ht = ht;
    iter->p = nullptr;
    iter->list = nullptr;
    iter->slot = 0;
    iter->skip = 0;
    iter->end_of_table = false;
    // Under the lock a finishing rehash either has published its new table already or will still
    // find this walker on the old table's list.
    spin_guard g(&ht->lock);
    iter->walker.tbl = ht->tbl;
    list_add(&iter->walker.list, &iter->walker.tbl->walkers);
}

void rhashtable_walk_exit(rhashtable_iter* iter)
{
    spin_guard g(&iter->ht->lock);
    // A null table means the walker is on no list: its table was replaced or the walk reached the
    // end.
    if (iter->walker.tbl)
        list_del(&iter->walker.list);
}

int rhashtable_walk_start_check(rhashtable_iter* iter)
{
    rhashtable* ht = iter->ht;
    bool rhlist = ht->rhlist;
    // Held until rhashtable_walk_stop, for every return value, so -EAGAIN also needs its stop.
    rcu_read_lock();
    {
        spin_guard g(&ht->lock);
        if (iter->walker.tbl)
            list_del(&iter->walker.list);
    }
    if (iter->end_of_table)
        return 0;
    if (!iter->walker.tbl) {
        iter->walker.tbl = rcu_dereference(ht->tbl);
        iter->slot = 0;
        iter->skip = 0;
        // The current object is forgotten too: stepping on from it would
        // resume in the middle of its new bucket and skip the objects
        // before it.
        iter->p = nullptr;
        iter->list = nullptr;
        // Tells the caller that the walk begins anew, so objects already seen can come up again.
        return -EAGAIN;
    }
    if (iter->p) {
        // Is the current object still there? Count it again if so.
        unsigned int skip = 0;
        rhash_lock_head** bkt = rht_bucket(iter->walker.tbl, iter->slot);
        for (rhash_head* p = rht_ptr(bkt); !rht_is_a_nulls(p); p = READ_ONCE(p->next)) {
            if (!rhlist) {
                skip++;
                if (p == iter->p) {
                    iter->skip = skip;
                    return 0;
                }
                continue;
            }
            for (rhlist_head* list = container_of(p, rhlist_head, rhead); list; list = READ_ONCE(list->next)) {
                skip++;
                if (list == iter->list) {
                    iter->p = p;
                    iter->skip = skip;
                    return 0;
                }
            }
        }
        // The object has gone, but skip is kept: the walk goes on by position in the bucket.
        iter->p = nullptr;
    }
    return 0;
}

namespace {

void* rhashtable_walk_find_next(rhashtable_iter* iter)
{
    bucket_table* tbl = iter->walker.tbl;
    rhashtable* ht = iter->ht;
    bool rhlist = ht->rhlist;
    if (!tbl)
        return nullptr;
    for (; iter->slot < tbl->size; iter->slot++) {
        // skip counts through the key lists too: in a bucket with lists of 3 and 2 objects, a skip
        // of 4 leads to the second object of the second list.
        unsigned int skip = iter->skip;
        rhlist_head* list = nullptr;
        rhash_head* p;
        for (p = rht_ptr(rht_bucket(tbl, iter->slot)); !rht_is_a_nulls(p); p = READ_ONCE(p->next)) {
            if (rhlist) {
                list = container_of(p, rhlist_head, rhead);
                do {
                    if (!skip)
                        goto next;
                    skip--;
                    list = READ_ONCE(list->next);
                } while (list);
                continue;
            }
            if (!skip)
                break;
            skip--;
        }
    next:
        if (!rht_is_a_nulls(p))
            return rhashtable_walk_found(iter, p, list);
        iter->skip = 0;
    }
    iter->p = nullptr;
    // Continue in the table the resize is filling, if any.
    iter->walker.tbl = READ_ONCE(tbl->future_tbl);
    if (iter->walker.tbl) {
        iter->slot = 0;
        iter->skip = 0;
        // No object yet, but not the end either: the next call searches the future table from its
        // first slot.
        return ERR_PTR(-EAGAIN);
    }
    iter->end_of_table = true;
    return nullptr;
}

}  // namespace

void* rhashtable_walk_next(rhashtable_iter* iter)
{
    rhlist_head* list = iter->list;
    rhashtable* ht = iter->ht;
    rhash_head* p = iter->p;
    bool rhlist = ht->rhlist;
    if (p) {
        // A list table first goes through the objects with the same key and only then on to the
        // next key in the bucket.
        if (!rhlist || !(list = READ_ONCE(list->next))) {
            p = READ_ONCE(p->next);
            list = container_of(p, rhlist_head, rhead);
        }
        if (!rht_is_a_nulls(p))
            return rhashtable_walk_found(iter, p, list);
        // End of this bucket: look from the start of the next one.
        iter->skip = 0;
        iter->slot++;
    }
    return rhashtable_walk_find_next(iter);
}

void* rhashtable_walk_peek(rhashtable_iter* iter)
{
    rhashtable* ht = iter->ht;
    rhash_head* p = iter->p;
    if (p)
        return rht_obj(ht, ht->rhlist ? &iter->list->rhead : p);
    // With the current object lost, skip still counts it. Going back by one finds the object now
    // in its place, and rhashtable_walk_found restores the count: 3 becomes 2, then 3 again.
    if (iter->skip)
        iter->skip--;
    return rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(rhashtable_iter* iter)
{
    bucket_table* tbl = iter->walker.tbl;
    if (tbl) {
        spin_guard g(&iter->ht->lock);
        rcu_callback_t func = READ_ONCE(tbl->rcu.func);
        if (func == bucket_table_free_rcu) {
            // The table is queued for freeing: the next start moves on.
            iter->walker.tbl = nullptr;
        } else {
            WARN_ON_ONCE(func != RCU_FREE_NOT_QUEUED);
            list_add(&iter->walker.list, &tbl->walkers);
        }
    }
    rcu_read_unlock();
}

namespace {
void rhashtable_free_one(rhashtable* ht, rhash_head* obj, void (*free_fn)(void*, void*), void* arg)
{
    if (!ht->rhlist) {
        free_fn(rht_obj(ht, obj), arg);
        return;
    }
    rhlist_head* list = container_of(obj, rhlist_head, rhead);
    do {
        obj = &list->rhead;
        // The successor is read first, because free_fn may free the object that holds it.
        list = list->next;
        free_fn(rht_obj(ht, obj), arg);
    } while (list);
}
}  // namespace

void rhashtable_free_and_destroy(rhashtable* ht, void (*free_fn)(void* ptr, void* arg), void* arg)
{
    // The worker must have ended before its tables are freed. The caller has to keep other users
    // out, as an insert from now on could schedule it again.
    cancel_work_sync(&ht->run_work);
    mutex_guard guard(&ht->mutex);
    for (bucket_table* tbl = ht->tbl; tbl;) {
        if (free_fn) {
            for (unsigned i = 0; i < tbl->size; i++) {
                cond_resched();
                rhash_lock_head** bkt = tbl->nest ? __rht_bucket_nested(tbl, i) : &tbl->buckets[i];
                if (!bkt)
                    continue;
                for (rhash_head *pos = rht_ptr(bkt), *next; !rht_is_a_nulls(pos); pos = next) {
                    next = pos->next;
                    rhashtable_free_one(ht, pos, free_fn, arg);
                }
            }
        }
        // An unfinished resize leaves several tables, each holding part of the objects, so the
        // whole chain is freed.
        bucket_table* next_tbl = tbl->future_tbl;
        bucket_table_free(tbl);
        tbl = next_tbl;
    }
    ht->tbl = nullptr;
}

// Frees the tables only; the objects stay with the caller.
void rhashtable_destroy(rhashtable* ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

EXPORT_SYMBOL(rhashtable_destroy);
EXPORT_SYMBOL(rhashtable_free_and_destroy);
EXPORT_SYMBOL(rhashtable_init);
EXPORT_SYMBOL(rhashtable_insert_slow);
EXPORT_SYMBOL(rhashtable_walk_enter);
EXPORT_SYMBOL(rhashtable_walk_exit);
EXPORT_SYMBOL(rhashtable_walk_next);
EXPORT_SYMBOL(rhashtable_walk_peek);
EXPORT_SYMBOL(rhashtable_walk_start_check);
EXPORT_SYMBOL(rhashtable_walk_stop);
EXPORT_SYMBOL(rhltable_init);

}  // namespace orvek
