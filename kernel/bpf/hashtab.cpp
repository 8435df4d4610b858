// Hash maps (types 1, 5, 9, 10, 13): nulls-terminated buckets with eight
// lock slots, lookup3 hashing with a seed, preallocated pools with per-CPU
// free lists and LRU lists or elements allocated one by one, per-CPU
// values, hash of maps, and the batch commands, printers, for-each and
// element walks.
#include <orvek/bitops.h>
#include <orvek/bpf_mem_alloc.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/capability.h>
#include <orvek/cpumask.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/jhash.h>
#include <orvek/kernel.h>
#include <orvek/list_nulls.h>
#include <orvek/percpu.h>
#include <orvek/percpu_alloc.h>
#include <orvek/random.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/core.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

#include "bpf_lru_list.h"
#include "verifier_internal.h"

namespace orvek {

namespace {

// Implements five kinds of hash map over one table of chains, indexed by the low bits of a seeded
// key hash. Lookups walk a chain without a lock, while updates and deletes first take a lock slot
// that several buckets share. Elements come from a preallocated pool with a free list, from the
// same kind of pool run by an LRU, or from an object allocator, and each release path must return
// them to their own source. Per-CPU kinds keep only a handle in the element. The operation tables
// at the end bind these routines to each map type.
constexpr u32 HTAB_CREATE_FLAG_MASK = BPF_F_NO_PREALLOC | BPF_F_NO_COMMON_LRU | BPF_F_NUMA_NODE | BPF_F_RDONLY |
                                      BPF_F_WRONLY | BPF_F_ZERO_SEED | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;
// Must stay a power of two, because the mask below is the count minus one. The slots are shared by
// all buckets: buckets 3 and 11 both use slot 3.
constexpr u32 HASHTAB_MAP_LOCK_COUNT = 8;
constexpr u32 HASHTAB_MAP_LOCK_MASK = HASHTAB_MAP_LOCK_COUNT - 1;
// Maps above this many entries count with the 64-bit counter.
constexpr u32 PERCPU_COUNTER_BATCH = 32;

// One entry: this header, then the key padded to eight bytes, then the value or a per-CPU handle.
// The free-list and batch links overlay the second word of hash_node and leave its next pointer
// intact, so a reader still standing on a removed element can walk on.
struct htab_elem {
    union {
        hlist_node hash_node;
        struct {
            void* padding;
            union {
                pcpu_freelist_node fnode;
                htab_elem* batch_flink;  // chain of a batch deletion
            };
        };
    };
    // Which member is valid depends on the map: ptr_to_pptr is set just for per-CPU elements from
    // the object allocator, and lru_node is used by the LRU kinds, which are always preallocated.
    union {
        void* ptr_to_pptr;  // per-CPU value object without preallocation
        bpf_lru_node lru_node;
    };
    // Full hash of the key, compared before the key bytes. The LRU eviction callback also uses it
    // to find the element's bucket again without rehashing.
    u32 hash;
    // At an 8-byte offset; an element of the object allocator itself
    // follows a 4-byte header, so the record asks for word alignment only.
    char key[0];
};
// The value starts at key plus a multiple of eight, so it is aligned only while this holds; a
// member added above must not shift the key to a four-byte offset.
static_assert(offsetof(htab_elem, key) % 8 == 0);

// The table behind every map kind here. The embedded map must stay the first member, since htab_of
// casts between the two pointers.
struct bpf_htab {
    bpf_map map;
    hlist_head* buckets;
    void* elems;
    // The LRU kinds use lru and the other preallocated kinds use freelist; maps without
    // preallocation use neither. Code must test htab_is_lru before touching either one.
    union {
        pcpu_freelist freelist;
        bpf_lru lru;
    };
    // Holds one unlinked element per CPU for maps that are neither per-CPU nor LRU, so that
    // replacing a key in a full preallocated map needs no free element.
    htab_elem** extra_elems;  // per-CPU spare
    s64 pcount;               // element count of the 64-bit mode
    atomic_t count;           // element count of the atomic mode
    bool use_percpu_counter;
    // Always a power of two, because buckets are picked by masking the hash with n_buckets - 1.
    u32 n_buckets;
    // Distance between neighbours in the pool and object size of the allocator: header, padded
    // key, and padded value or handle.
    u32 elem_size;
    u32 hashrnd;
    int* map_locked[HASHTAB_MAP_LOCK_COUNT];  // per-CPU
    // Both allocators are set up only for maps without preallocation, and pcpu_ma only if such a
    // map is also per-CPU.
    struct bpf_mem_alloc ma;       // elements without preallocation
    struct bpf_mem_alloc pcpu_ma;  // their per-CPU values (per-CPU hash)
};

inline bpf_htab* htab_of(const bpf_map* map) { return reinterpret_cast<bpf_htab*>(const_cast<bpf_map*>(map)); }

inline bool htab_is_prealloc(const bpf_htab* htab) { return !(htab->map.map_flags & BPF_F_NO_PREALLOC); }
inline bool htab_is_lru(const bpf_htab* htab)
{
    return htab->map.map_type == BPF_MAP_TYPE_LRU_HASH || htab->map.map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
}
inline bool htab_is_percpu(const bpf_htab* htab)
{
    return htab->map.map_type == BPF_MAP_TYPE_PERCPU_HASH || htab->map.map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
}
inline bool is_fd_htab(const bpf_htab* htab) { return htab->map.map_type == BPF_MAP_TYPE_HASH_OF_MAPS; }
inline bool htab_has_extra_elems(const bpf_htab* htab) { return !htab_is_percpu(htab) && !htab_is_lru(htab); }

inline htab_elem* get_htab_elem(bpf_htab* htab, u32 i)
{
    return reinterpret_cast<htab_elem*>(static_cast<char*>(htab->elems) + u64(i) * htab->elem_size);
}

// The key is padded to eight bytes before the value: with a key of 6 bytes the value starts at key
// + 8.
inline void* elem_value(const bpf_htab* htab, htab_elem* l) { return l->key + ALIGN(u32(htab->map.key_size), 8u); }

// The per-CPU handle lies right after key_size bytes of key, which need
// not leave it aligned.
inline void* htab_elem_get_ptr(htab_elem* l, u32 key_size)
{
    // Copies the handle bytewise because its place may be unaligned. With a key of 6 bytes it
    // fills bytes 6 to 13, which fits in the 8 + 8 bytes that elem_size reserves for key and
    // handle.
    void* p;
    memcpy(&p, l->key + key_size, sizeof(p));
    return p;
}
inline void htab_elem_set_ptr(htab_elem* l, u32 key_size, void* pptr) { memcpy(l->key + key_size, &pptr, sizeof(pptr)); }

inline void* fd_htab_map_get_ptr(const bpf_htab* htab, htab_elem* l)
{
    return READ_ONCE(*static_cast<void**>(elem_value(htab, l)));
}

// Masking replaces a division and works only with a power-of-two bucket count: with 1024 buckets,
// hash 5000 lands in bucket 5000 & 1023 = 904.
inline hlist_head* select_bucket(bpf_htab* htab, u32 hash) { return &htab->buckets[hash & (htab->n_buckets - 1)]; }

inline htab_elem* elem_of(hlist_node* n) { return container_of(n, htab_elem, hash_node); }

// The first element of a chain, or none at its end marker.
inline htab_elem* first_elem(hlist_head* head)
{
    hlist_node* n = rcu_dereference(head->first);
    return is_a_nulls(n) ? nullptr : elem_of(n);
}

inline htab_elem* next_elem(htab_elem* l)
{
    hlist_node* n = rcu_dereference(l->hash_node.next);
    return is_a_nulls(n) ? nullptr : elem_of(n);
}

// ---- Locks and counts ---------------------------------------------------------------------------------

int htab_lock_bucket(bpf_htab* htab, u32 hash, unsigned long* pflags)
{
    // With fewer than eight buckets the mask shrinks to n_buckets - 1, so the slot depends only on
    // bits that also select the bucket. With 4 buckets, hash 13 is in bucket 1 and uses slot 1.
    // The batch code relies on this when it passes a bucket number instead of a hash.
    u32 slot = hash & min(HASHTAB_MAP_LOCK_MASK, htab->n_buckets - 1);
    unsigned long flags = local_irq_save();
    // The counter acts as a try-lock with interrupts off. A count other than 1 means that code
    // further up the same call chain already holds the slot; waiting for it would never end, so
    // the attempt is undone and the caller gets -EBUSY.
    int* locked = per_cpu_ptr(htab->map_locked[slot], 0);
    if (++*locked != 1) {
        --*locked;
        local_irq_restore(flags);
        return -EBUSY;
    }
    *pflags = flags;
    return 0;
}

void htab_unlock_bucket(bpf_htab* htab, u32 hash, unsigned long flags)
{
    // Must be given the same hash and the saved flags of the matching lock call. The counter drops
    // before interrupts come back, or an interrupt handler could find the slot still taken.
    u32 slot = hash & min(HASHTAB_MAP_LOCK_MASK, htab->n_buckets - 1);
    --*per_cpu_ptr(htab->map_locked[slot], 0);
    local_irq_restore(flags);
}

// Counts elements in use for every map kind, separately from the counters that enforce max_entries
// for maps without preallocation. Interrupts are off because an interrupt between the read and the
// write of the increment could lose an update.
inline void map_inc_elem_count(bpf_map* map)
{
    unsigned long flags = local_irq_save();
    ++*per_cpu_ptr(map->elem_count, 0);
    local_irq_restore(flags);
}

inline void map_dec_elem_count(bpf_map* map)
{
    unsigned long flags = local_irq_save();
    --*per_cpu_ptr(map->elem_count, 0);
    local_irq_restore(flags);
}

// Consulted only for maps without preallocation; in the others an empty pool sets the limit. The
// counter read must be the one chosen at creation, since the other stays at zero.
bool is_map_full(bpf_htab* htab)
{
    if (htab->use_percpu_counter)
        return READ_ONCE(htab->pcount) >= s64(htab->map.max_entries);
    return u32(atomic_read(&htab->count)) >= htab->map.max_entries;
}

// Paired with dec_elem_count over the life of an element from the object allocator. The plain
// 64-bit counter needs interrupts off around its update, while the atomic one does not.
void inc_elem_count(bpf_htab* htab)
{
    if (htab->use_percpu_counter) {
        unsigned long flags = local_irq_save();
        htab->pcount++;
        local_irq_restore(flags);
    } else {
        atomic_inc(&htab->count);
    }
}

void dec_elem_count(bpf_htab* htab)
{
    if (htab->use_percpu_counter) {
        unsigned long flags = local_irq_save();
        htab->pcount--;
        local_irq_restore(flags);
    } else {
        atomic_dec(&htab->count);
    }
}

// ---- Elements allocated one by one ----------------------------------------------------------------

htab_elem* htab_elem_alloc(bpf_htab* htab) { return static_cast<htab_elem*>(bpf_mem_cache_alloc(&htab->ma)); }

// Returns the element and its per-CPU value object to their allocators,
// which reuse them only after a grace period: readers may still stand on
// them.
void htab_elem_free_deferred(bpf_htab* htab, htab_elem* l)
{
    // The per-CPU object goes first because its address is stored in the element, which must not
    // be read once it has been given back.
    if (htab_is_percpu(htab))
        bpf_mem_cache_free_rcu(&htab->pcpu_ma, l->ptr_to_pptr);
    bpf_mem_cache_free_rcu(&htab->ma, l);
}

// ---- Hash, search ---------------------------------------------------------------------------------

inline u32 htab_map_hash(const void* key, u32 key_len, u32 hashrnd)
{
    // Keys whose length is a multiple of four are hashed by words, others by bytes. The length is
    // fixed per map, so a given key always takes the same path and gives the same hash.
    if (likely((key_len & 0x3) == 0))
        return jhash2(static_cast<const u32*>(key), key_len / 4, hashrnd);
    return jhash(key, key_len, hashrnd);
}

// Lock-free search: a walk that ends in another bucket's marker strayed
// onto that chain through a recycled element and starts again.
htab_elem* lookup_nulls_elem_raw(hlist_head* head, u32 hash, const void* key, u32 key_size, u32 n_buckets)
{
    // The marker at the end of a chain carries the number of its bucket. If an element is removed
    // and reused while a reader stands on it, its next pointer may lead into another chain; a walk
    // for bucket 5 that ends at marker 9 may have missed the key and must not report it absent.
    hlist_node* n;
again:
    hlist_nulls_for_each(n, head)
    {
        htab_elem* l = elem_of(n);
        if (l->hash == hash && !memcmp(l->key, key, key_size))
            return l;
    }
    if (unlikely(get_nulls_value(n) != (hash & (n_buckets - 1))))
        goto again;
    return nullptr;
}

// Search under the bucket lock: the chain cannot change under it.
htab_elem* lookup_elem_raw(hlist_head* head, u32 hash, const void* key, u32 key_size)
{
    // No check of the end marker is needed, as no element can move to another chain while the slot
    // is held. The result stays linked only until the caller unlocks or removes it.
    hlist_node* n;
    hlist_nulls_for_each(n, head)
    {
        htab_elem* l = elem_of(n);
        if (l->hash == hash && !memcmp(l->key, key, key_size))
            return l;
    }
    return nullptr;
}

// Takes neither lock nor reference, so the caller must keep the element from being reclaimed,
// normally by staying in an RCU read section while it uses the result.
htab_elem* __htab_map_lookup_elem(bpf_map* map, const void* key)
{
    bpf_htab* htab = htab_of(map);
    u32 hash = htab_map_hash(key, map->key_size, htab->hashrnd);
    return lookup_nulls_elem_raw(select_bucket(htab, hash), hash, key, map->key_size, htab->n_buckets);
}

int check_flags(const htab_elem* l_old, u64 map_flags)
{
    // BPF_F_LOCK is masked out so that it can be combined with the other modes: BPF_NOEXIST with
    // BPF_F_LOCK on a present key still gives -EEXIST. BPF_ANY passes whether or not the key
    // exists.
    u64 f = map_flags & ~u64(BPF_F_LOCK);
    if (l_old && f == BPF_NOEXIST)
        return -EEXIST;
    if (!l_old && f == BPF_EXIST)
        return -ENOENT;
    return 0;
}

// ---- Element release ------------------------------------------------------------------------------

void check_and_free_fields(bpf_htab* htab, htab_elem* elem)
{
    // Releases the special fields that the map's record describes, such as timers. It has to run
    // before the element can be handed out again, or the next owner would inherit them.
    if (btf_record_empty(htab->map.record))
        return;
    if (htab_is_percpu(htab))
        bpf_obj_free_fields(htab->map.record, per_cpu_ptr(htab_elem_get_ptr(elem, htab->map.key_size), 0));
    else
        bpf_obj_free_fields(htab->map.record, elem_value(htab, elem));
}

// Disposes of an element that is already off its chain, for the kinds other than LRU. For a hash
// of maps it also drops the reference on the inner map held by the slot.
void free_htab_elem(bpf_htab* htab, htab_elem* l)
{
    bpf_map* map = &htab->map;
    if (is_fd_htab(htab))
        map->ops->map_fd_put_ptr(map, fd_htab_map_get_ptr(htab, l), true);
    // A pool element returns to the free list at once, without a grace period, and keeps its
    // per-CPU area for the next user. Readers that still hold it are covered by the marker check
    // in lookup_nulls_elem_raw.
    if (htab_is_prealloc(htab)) {
        map_dec_elem_count(map);
        check_and_free_fields(htab, l);
        pcpu_freelist_push(&htab->freelist, &l->fnode);
    } else {
        dec_elem_count(htab);
        map_dec_elem_count(map);
        check_and_free_fields(htab, l);
        htab_elem_free_deferred(htab, l);
    }
}

// The LRU counterpart of free_htab_elem, for elements off their chain or never linked. The fields
// are released and the count lowered before the push, since the LRU may hand the node out again
// straight afterwards.
void htab_lru_push_free(bpf_htab* htab, htab_elem* elem)
{
    check_and_free_fields(htab, elem);
    map_dec_elem_count(&htab->map);
    bpf_lru_push_free(&htab->lru, &elem->lru_node);
}

// The LRU reclaims an element still in the table.
bool htab_lru_map_delete_node(void* arg, bpf_lru_node* node)
{
    // Called back by the LRU with a victim node. A false result, because the slot is busy or the
    // element is not in its chain, means that the node was not freed; on true the LRU takes the
    // node itself, so nothing is pushed here.
    auto* htab = static_cast<bpf_htab*>(arg);
    htab_elem* tgt = container_of(node, htab_elem, lru_node);
    unsigned long flags;
    if (htab_lock_bucket(htab, tgt->hash, &flags))
        return false;
    hlist_head* head = select_bucket(htab, tgt->hash);
    // The chain is searched for the element itself, not for its key: a node may have been popped
    // and not yet linked, or may have been unlinked by a delete, and only the walk under the lock
    // can tell.
    bool found = false;
    hlist_node* n;
    hlist_nulls_for_each(n, head)
    {
        if (elem_of(n) == tgt) {
            hlist_nulls_del_init_rcu(n);
            check_and_free_fields(htab, tgt);
            map_dec_elem_count(&htab->map);
            found = true;
            break;
        }
    }
    htab_unlock_bucket(htab, tgt->hash, flags);
    return found;
}

// ---- Value copies -----------------------------------------------------------------------------------

void pcpu_copy_value(bpf_htab* htab, void* pptr, void* value, bool onallcpus)
{
    // Overwrites the value of an element that stays in its chain, so readers may see the change in
    // progress. Afterwards the fields described by the record are released in place.
    bpf_map* map = &htab->map;
    void* dst = per_cpu_ptr(pptr, 0);
    if (!onallcpus) {
        copy_map_value(map, dst, value);
    } else {
        // One possible CPU: its value is the first and only one given.
        bpf_obj_memcpy(map->record, dst, value, ALIGN(u32(map->value_size), 8u), true);
    }
    bpf_obj_free_fields(map->record, dst);
}

// Fills the value of an element that its caller has not linked yet. With a single possible CPU
// there are no values of other CPUs to clear when only the current one is given.
void pcpu_init_value(bpf_htab* htab, void* pptr, void* value, bool onallcpus)
{
    bpf_map* map = &htab->map;
    void* dst = per_cpu_ptr(pptr, 0);
    if (onallcpus) {
        bpf_obj_memcpy(map->record, dst, value, ALIGN(u32(map->value_size), 8u), true);
        bpf_obj_free_fields(map->record, dst);
    } else {
        copy_map_value(map, dst, value);
    }
}

// Gets an element, fills in key, value and hash, and leaves the linking to the caller, who must
// hold the bucket lock. Failures come back as error pointers: -E2BIG for a full map and -ENOMEM
// for a failed allocation. The per-CPU update passes no old element, since it overwrites present
// keys in place.
htab_elem* alloc_htab_elem(bpf_htab* htab, void* key, void* value, u32 key_size, u32 hash, bool percpu,
                           bool onallcpus, htab_elem* old_elem)
{
    bpf_map* map = &htab->map;
    bool prealloc = htab_is_prealloc(htab);
    htab_elem* l_new;
    if (prealloc) {
        if (old_elem) {
            // Swap with this CPU's spare: no free-list traffic.
            htab_elem** pl_new = per_cpu_ptr(htab->extra_elems, 0);
            // The old element becomes the spare while it is still linked. This holds only because
            // the caller keeps interrupts off and unlinks it before anyone can take the spare. One
            // element replaces another, so the counts do not change.
            l_new = *pl_new;
            *pl_new = old_elem;
        } else {
            unsigned long flags = local_irq_save();
            pcpu_freelist_node* node = __pcpu_freelist_pop(&htab->freelist);
            local_irq_restore(flags);
            // An empty free list is what enforces max_entries here. With 1000 entries and one CPU
            // the pool has 1001 elements, one of which is the spare, so the 1001st distinct key
            // fails.
            if (!node)
                return ERR_PTR<htab_elem>(-E2BIG);
            l_new = container_of(node, htab_elem, fnode);
            map_inc_elem_count(map);
        }
    } else {
        // With an old element the table may hold max_entries + 1 until
        // the old one goes.
        if (!old_elem && is_map_full(htab))
            return ERR_PTR<htab_elem>(-E2BIG);
        // Both counts rise before the allocation and are taken back on each failure path. When a
        // key is replaced, free_htab_elem later lowers them for the old element.
        inc_elem_count(htab);
        map_inc_elem_count(map);
        l_new = htab_elem_alloc(htab);
        if (!l_new) {
            dec_elem_count(htab);
            map_dec_elem_count(map);
            return ERR_PTR<htab_elem>(-ENOMEM);
        }
    }
    // Only key_size bytes are written and compared; the padding up to the value is never looked at
    // by a search.
    memcpy(l_new->key, key, key_size);
    if (percpu) {
        void* pptr;
        if (prealloc) {
            pptr = htab_elem_get_ptr(l_new, key_size);
        } else {
            // The value object holds the address of its per-CPU area.
            void* obj = bpf_mem_cache_alloc(&htab->pcpu_ma);
            // The element was never linked, so no reader can know it and it goes back without
            // waiting for a grace period.
            if (!obj) {
                bpf_mem_cache_free(&htab->ma, l_new);
                dec_elem_count(htab);
                map_dec_elem_count(map);
                return ERR_PTR<htab_elem>(-ENOMEM);
            }
            // Two pointers are kept: the object, needed to free it later, and the per-CPU address
            // read from it, which is stored behind the key so that lookups work alike for pool and
            // allocated elements.
            l_new->ptr_to_pptr = obj;
            pptr = *static_cast<void**>(obj);
        }
        pcpu_init_value(htab, pptr, value, onallcpus);
        if (!prealloc)
            htab_elem_set_ptr(l_new, key_size, pptr);
    } else {
        copy_map_value(map, elem_value(htab, l_new), value);
    }
    // Has to be set before the caller links the element, as searches compare the hash first and
    // would otherwise pass over the key.
    l_new->hash = hash;
    return l_new;
}

htab_elem* prealloc_lru_pop(bpf_htab* htab, void* key, u32 hash)
{
    // May evict another entry through htab_lru_map_delete_node, which takes a bucket lock, so no
    // bucket lock may be held here. The hash is passed on to the LRU, which was given the offset
    // of the hash field at setup; it is not written in this routine.
    bpf_lru_node* node = bpf_lru_pop_free(&htab->lru, hash);
    if (!node)
        return nullptr;
    htab_elem* l = container_of(node, htab_elem, lru_node);
    // The element counts as in use from the pop on, before it is linked. A caller that does not
    // link it must push it back and lower the count again.
    map_inc_elem_count(&htab->map);
    memcpy(l->key, key, htab->map.key_size);
    return l;
}

}  // namespace

// ---- Creation ---------------------------------------------------------------------------------------

int htab_map_alloc_check(bpf_attr* attr)
{
    // Validates the creation attributes before anything is allocated; htab_map_alloc relies on it
    // for nonzero sizes and for a sane mix of flags.
    const auto& c = attr->map_create;
    bool percpu = c.map_type == BPF_MAP_TYPE_PERCPU_HASH || c.map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
    bool lru = c.map_type == BPF_MAP_TYPE_LRU_HASH || c.map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
    bool percpu_lru = c.map_flags & BPF_F_NO_COMMON_LRU;
    bool prealloc = !(c.map_flags & BPF_F_NO_PREALLOC);
    bool zero_seed = c.map_flags & BPF_F_ZERO_SEED;
    s32 numa_node = (c.map_flags & BPF_F_NUMA_NODE) ? s32(c.numa_node) : NUMA_NO_NODE;
    // A zero seed makes the bucket of a key predictable, so it is reserved for CAP_SYS_ADMIN.
    if (zero_seed && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Refuses unknown flags, and also read-only and write-only program access requested together,
    // which would leave a program with no access.
    if ((c.map_flags & ~HTAB_CREATE_FLAG_MASK) || (c.map_flags & PROG_ACCESS_MASK) == PROG_ACCESS_MASK)
        return -EINVAL;
    // Eviction works on a fixed pool of nodes, so an LRU map cannot do without preallocation. The
    // rest of the code depends on this, for example when delete_all_elements ignores the LRU.
    if (lru && !prealloc)
        return -ENOTSUPP;
    if (!lru && percpu_lru)
        return -EINVAL;
    if ((percpu || percpu_lru) && numa_node != NUMA_NO_NODE)
        return -EINVAL;
    if (c.max_entries == 0 || c.key_size == 0 || c.value_size == 0)
        return -EINVAL;
    // The sum is taken in 64 bits because two 32-bit sizes could wrap: 0xffffffff + 2 would come
    // out as 1 and pass.
    if (u64(c.key_size) + c.value_size >= KMALLOC_MAX_SIZE - sizeof(htab_elem))
        return -E2BIG;
    // The padded value must fit in one unit of the per-CPU allocator. With a value of 12 bytes, 16
    // are compared.
    if (percpu && ALIGN(u32(c.value_size), 8u) > PCPU_UNIT_SIZE)
        return -E2BIG;
    return 0;
}

namespace {

int fd_htab_map_alloc_check(bpf_attr* attr)
{
    // User space passes a 4-byte map descriptor as the value, while the element stores a pointer.
    // Padding the value to eight bytes in elem_size leaves the room for it.
    if (attr->map_create.value_size != sizeof(u32))
        return -EINVAL;
    return htab_map_alloc_check(attr);
}

void htab_free_elems(bpf_htab* htab)
{
    // Each per-CPU pool element owns an area of its own, released before the pool that holds the
    // handles. Looping to max_entries covers the whole pool, as per-CPU kinds have no spares.
    if (htab_is_percpu(htab)) {
        for (u32 i = 0; i < htab->map.max_entries; i++) {
            free_percpu(htab_elem_get_ptr(get_htab_elem(htab, i), htab->map.key_size));
            cond_resched();
        }
    }
    bpf_map_area_free(htab->elems);
    htab->elems = nullptr;
}

u32 prealloc_entries(const bpf_htab* htab)
{
    // Every walk over the whole pool must use this count, or it would miss the spares: 1000
    // entries and one CPU give 1001 elements for a plain hash and 1000 for an LRU.
    return htab->map.max_entries + (htab_has_extra_elems(htab) ? NR_CPUS : 0);
}

// Builds the pool, gives per-CPU elements their areas, then sets up the free list or the LRU and
// fills it with all elements. On failure it frees what it allocated, so the caller has only its
// own parts to undo.
int prealloc_init(bpf_htab* htab)
{
    u32 num_entries = prealloc_entries(htab);
    htab->elems = bpf_map_area_alloc(u64(htab->elem_size) * num_entries, htab->map.numa_node);
    if (!htab->elems)
        return -ENOMEM;
    if (htab_is_percpu(htab)) {
        for (u32 i = 0; i < num_entries; i++) {
            // The area is allocated once and stays with its element through every reuse, which is
            // why the per-CPU update of a pool element never allocates a value.
            void* pptr = __alloc_percpu_gfp(ALIGN(u32(htab->map.value_size), 8u), 8, GFP_USER | __GFP_NOWARN);
            if (!pptr) {
                htab_free_elems(htab);
                return -ENOMEM;
            }
            htab_elem_set_ptr(get_htab_elem(htab, i), htab->map.key_size, pptr);
            cond_resched();
        }
    }
    int err;
    if (htab_is_lru(htab))
        err = bpf_lru_init(&htab->lru, htab->map.map_flags & BPF_F_NO_COMMON_LRU,
                           offsetof(htab_elem, hash) - offsetof(htab_elem, lru_node), htab_lru_map_delete_node, htab);
    else
        err = pcpu_freelist_init(&htab->freelist);
    // The lists are set up before they are populated, so at this point no element has been queued
    // and the pool can simply be freed.
    if (err) {
        htab_free_elems(htab);
        return err;
    }
    if (htab_is_lru(htab))
        bpf_lru_populate(&htab->lru, htab->elems, offsetof(htab_elem, lru_node), htab->elem_size, num_entries);
    else
        pcpu_freelist_populate(&htab->freelist, static_cast<char*>(htab->elems) + offsetof(htab_elem, fnode),
                               htab->elem_size, num_entries);
    return 0;
}

// Undoes a complete prealloc_init. The special fields in the values must have been released
// earlier, because the memory goes away here.
void prealloc_destroy(bpf_htab* htab)
{
    htab_free_elems(htab);
    if (htab_is_lru(htab))
        bpf_lru_destroy(&htab->lru);
    else
        pcpu_freelist_destroy(&htab->freelist);
}

int alloc_extra_elems(bpf_htab* htab)
{
    auto* pptr = static_cast<htab_elem**>(__alloc_percpu_gfp(sizeof(htab_elem*), 8, GFP_USER | __GFP_NOWARN));
    if (!pptr)
        return -ENOMEM;
    // Takes one element per CPU off the free list for good, which leaves exactly max_entries for
    // keys. It must run after the list is populated and before the map is used.
    for (u32 cpu = 0; cpu < NR_CPUS; cpu++) {
        pcpu_freelist_node* node = __pcpu_freelist_pop(&htab->freelist);
        // Populated with max_entries + one per CPU: never empty here.
        *per_cpu_ptr(pptr, cpu) = container_of(node, htab_elem, fnode);
    }
    htab->extra_elems = pptr;
    return 0;
}

void free_locks(bpf_htab* htab)
{
    for (u32 i = 0; i < HASHTAB_MAP_LOCK_COUNT; i++) {
        free_percpu(htab->map_locked[i]);
        htab->map_locked[i] = nullptr;
    }
}

}  // namespace

bpf_map* htab_map_alloc(bpf_attr* attr)
{
    // Builds the table in stages, and the labels at the end release them in reverse order. err is
    // set before each group of steps, so a jump reports the right reason.
    bool prealloc = !(attr->map_create.map_flags & BPF_F_NO_PREALLOC);
    auto* htab = static_cast<bpf_htab*>(bpf_map_area_alloc(sizeof(bpf_htab), NUMA_NO_NODE));
    if (!htab)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_attr(&htab->map, attr);
    bpf_map* map = &htab->map;
    // Per-CPU LRU lists: max_entries a multiple of the CPU count (one).
    int err = -E2BIG;
    // Rounding a larger count up to a power of two would give 2^32, which does not fit in the
    // 32-bit n_buckets.
    if (map->max_entries > (u32(1) << 31))
        goto free_htab;
    // 1000 entries give 1024 buckets, so a full map averages less than one element per chain.
    htab->n_buckets = u32(roundup_pow_of_two(map->max_entries));
    // A key of 6 bytes and a value of 10 take 8 + 16 bytes behind the header; a per-CPU element
    // takes 8 + 8 whatever the size of its value.
    htab->elem_size = sizeof(htab_elem) + ALIGN(u32(map->key_size), 8u);
    // Elements are 8-byte aligned in the pool: a per-CPU element's handle
    // word is padded to a whole double word.
    if (htab_is_percpu(htab))
        htab->elem_size += ALIGN(u32(sizeof(void*)), 8u);
    else
        htab->elem_size += ALIGN(u32(map->value_size), 8u);
    // Keeps the size of the bucket array within 32 bits. With an eight-byte head, 2^28 buckets
    // pass and 2^29 fail, so this limit is tighter than the one on max_entries above.
    if (htab->n_buckets > U32_MAX / sizeof(hlist_head))
        goto free_htab;

    err = -ENOMEM;
    map->elem_count = static_cast<s64*>(__alloc_percpu_gfp(sizeof(s64), 8, GFP_USER | __GFP_NOWARN));
    if (!map->elem_count)
        goto free_htab;
    htab->buckets = static_cast<hlist_head*>(bpf_map_area_alloc(u64(htab->n_buckets) * sizeof(hlist_head), map->numa_node));
    if (!htab->buckets)
        goto free_elem_count;
    for (u32 i = 0; i < HASHTAB_MAP_LOCK_COUNT; i++) {
        htab->map_locked[i] = static_cast<int*>(__alloc_percpu_gfp(sizeof(int), sizeof(int), GFP_USER));
        if (!htab->map_locked[i])
            goto free_map_locked;
    }
    // A random seed makes it hard to choose keys that all fall into one bucket; zero makes the
    // layout repeatable.
    htab->hashrnd = (map->map_flags & BPF_F_ZERO_SEED) ? 0 : get_random_u32();
    for (u32 i = 0; i < htab->n_buckets; i++) {
        // The bucket's own index goes into its end marker, which lookup_nulls_elem_raw compares
        // when a walk ends.
        INIT_HLIST_NULLS_HEAD(&htab->buckets[i], i);
        cond_resched();
    }
    // The halving makes the switch happen at 66 entries: 65 / 2 is 32 and keeps the atomic
    // counter, 66 / 2 is 33 and selects the 64-bit one. The choice is fixed for the life of the
    // map.
    htab->use_percpu_counter = attr->map_create.max_entries / 2 > PERCPU_COUNTER_BATCH;
    htab->pcount = 0;
    atomic_set(&htab->count, 0);

    if (prealloc) {
        err = prealloc_init(htab);
        if (err)
            goto free_map_locked;
        if (htab_has_extra_elems(htab)) {
            err = alloc_extra_elems(htab);
            if (err) {
                prealloc_destroy(htab);
                goto free_map_locked;
            }
        }
    } else {
        // The object size is the full elem_size; per-CPU values get an allocator of their own, as
        // their objects hold per-CPU areas and not plain memory.
        err = bpf_mem_alloc_init(&htab->ma, int(htab->elem_size), false);
        if (err)
            goto free_map_locked;
        if (htab_is_percpu(htab)) {
            err = bpf_mem_alloc_init(&htab->pcpu_ma, int(ALIGN(u32(map->value_size), 8u)), true);
            if (err) {
                bpf_mem_alloc_destroy(&htab->ma);
                goto free_map_locked;
            }
        }
    }
    return map;

free_map_locked:
    free_locks(htab);
    bpf_map_area_free(htab->buckets);
free_elem_count:
    free_percpu(map->elem_count);
free_htab:
    bpf_map_area_free(htab);
    return ERR_PTR<bpf_map>(err);
}

namespace {

bpf_map* htab_of_map_alloc(bpf_attr* attr)
{
    // The template is made first, so a bad inner descriptor fails before the table is built; it is
    // freed again if the table cannot be created.
    bpf_map* inner_map_meta = bpf_map_meta_alloc(int(attr->map_create.inner_map_fd));
    if (IS_ERR(inner_map_meta))
        return inner_map_meta;
    bpf_map* map = htab_map_alloc(attr);
    if (IS_ERR(map)) {
        bpf_map_meta_free(inner_map_meta);
        return map;
    }
    map->inner_map_meta = inner_map_meta;
    return map;
}

// Nothing else uses the map any more: no bucket locks, no grace period.
void delete_all_elements(bpf_htab* htab)
{
    for (u32 i = 0; i < htab->n_buckets; i++) {
        hlist_head* head = &htab->buckets[i];
        // Takes the head element until the chain is empty, so no successor has to be remembered
        // across the free. With no readers left, the objects are freed directly and not through
        // the RCU variant.
        while (htab_elem* l = first_elem(head)) {
            hlist_nulls_del_init_rcu(&l->hash_node);
            check_and_free_fields(htab, l);
            if (htab_is_percpu(htab))
                bpf_mem_cache_free(&htab->pcpu_ma, l->ptr_to_pptr);
            bpf_mem_cache_free(&htab->ma, l);
        }
        cond_resched();
    }
}

void htab_free_prealloced_fields(bpf_htab* htab)
{
    // Goes over the entire pool and not the chains, since elements on the free list and the spares
    // are part of it too. Maps without special fields skip the walk.
    if (btf_record_empty(htab->map.record))
        return;
    u32 num_entries = prealloc_entries(htab);
    for (u32 i = 0; i < num_entries; i++) {
        check_and_free_fields(htab, get_htab_elem(htab, i));
        cond_resched();
    }
}

// Final teardown, when no program or descriptor uses the map. Elements go first, then the
// counters, buckets and allocators they depended on, and the table itself last.
void htab_map_free(bpf_map* map)
{
    bpf_htab* htab = htab_of(map);
    if (!htab_is_prealloc(htab)) {
        delete_all_elements(htab);
    } else {
        htab_free_prealloced_fields(htab);
        prealloc_destroy(htab);
    }
    free_percpu(map->elem_count);
    free_percpu(htab->extra_elems);
    bpf_map_area_free(htab->buckets);
    // Both wait for their deferred frees, in the background if need be.
    bpf_mem_alloc_destroy(&htab->pcpu_ma);
    bpf_mem_alloc_destroy(&htab->ma);
    free_locks(htab);
    bpf_map_area_free(htab);
}

void htab_of_map_free(bpf_map* map)
{
    bpf_map_meta_free(map->inner_map_meta);
    bpf_htab* htab = htab_of(map);
    // Drops the inner-map reference of each linked element before htab_map_free, which does not
    // know about them. The references are put without asking for a deferred free, as the outer map
    // has no readers left.
    for (u32 i = 0; i < htab->n_buckets; i++) {
        for (htab_elem* l = first_elem(&htab->buckets[i]); l; l = next_elem(l))
            map->ops->map_fd_put_ptr(map, fd_htab_map_get_ptr(htab, l), false);
        cond_resched();
    }
    htab_map_free(map);
}

void htab_map_free_timers(bpf_map* map)
{
    bpf_htab* htab = htab_of(map);
    // Runs when the last user reference goes although programs may still hold the map, so the
    // elements stay in place and only their timers are released. Only the plain and LRU tables
    // install it, hence the direct use of elem_value.
    if (!btf_record_has_field(map->record, BPF_TIMER))
        return;
    if (!htab_is_prealloc(htab)) {
        rcu_read_lock();
        for (u32 i = 0; i < htab->n_buckets; i++) {
            for (htab_elem* l = first_elem(&htab->buckets[i]); l; l = next_elem(l))
                bpf_obj_free_timer(map->record, elem_value(htab, l));
            // The read section is left between buckets so that the task can be rescheduled; no
            // element is carried from one bucket to the next, so nothing stale is used afterwards.
            rcu_read_unlock();
            cond_resched();
            rcu_read_lock();
        }
        rcu_read_unlock();
    } else {
        // The pool never goes away while the map lives, so it can be swept by index without an RCU
        // section.
        u32 num_entries = prealloc_entries(htab);
        for (u32 i = 0; i < num_entries; i++) {
            bpf_obj_free_timer(map->record, elem_value(htab, get_htab_elem(htab, i)));
            cond_resched();
        }
    }
}

// ---- Lookups ------------------------------------------------------------------------------------------

void* htab_map_lookup_elem(bpf_map* map, void* key)
{
    htab_elem* l = __htab_map_lookup_elem(map, key);
    return l ? elem_value(htab_of(map), l) : nullptr;
}

void* htab_lru_map_lookup_elem(bpf_map* map, void* key)
{
    htab_elem* l = __htab_map_lookup_elem(map, key);
    if (!l)
        return nullptr;
    // Marks the entry as recently used, which the LRU takes into account when it looks for a
    // victim.
    bpf_lru_node_set_ref(&l->lru_node);
    return elem_value(htab_of(map), l);
}

// Used on the system-call side: reading or dumping a map from user space does not mark entries as
// used and so does not disturb the eviction order.
void* htab_lru_map_lookup_elem_sys(bpf_map* map, void* key) { return htab_map_lookup_elem(map, key); }

void* htab_percpu_map_lookup_elem(bpf_map* map, void* key)
{
    htab_elem* l = __htab_map_lookup_elem(map, key);
    return l ? per_cpu_ptr(htab_elem_get_ptr(l, map->key_size), 0) : nullptr;
}

void* htab_percpu_map_lookup_percpu_elem(bpf_map* map, void* key, u32 cpu)
{
    // The CPU number comes from the caller and would otherwise index past the per-CPU areas; a
    // number out of range looks like a missing key.
    if (cpu >= NR_CPUS)
        return nullptr;
    htab_elem* l = __htab_map_lookup_elem(map, key);
    return l ? per_cpu_ptr(htab_elem_get_ptr(l, map->key_size), cpu) : nullptr;
}

void* htab_lru_percpu_map_lookup_elem(bpf_map* map, void* key)
{
    htab_elem* l = __htab_map_lookup_elem(map, key);
    if (!l)
        return nullptr;
    bpf_lru_node_set_ref(&l->lru_node);
    return per_cpu_ptr(htab_elem_get_ptr(l, map->key_size), 0);
}

void* htab_lru_percpu_map_lookup_percpu_elem(bpf_map* map, void* key, u32 cpu)
{
    if (cpu >= NR_CPUS)
        return nullptr;
    htab_elem* l = __htab_map_lookup_elem(map, key);
    if (!l)
        return nullptr;
    bpf_lru_node_set_ref(&l->lru_node);
    return per_cpu_ptr(htab_elem_get_ptr(l, map->key_size), cpu);
}

void* htab_of_map_lookup_elem(bpf_map* map, void* key)
{
    // The element's value is itself a pointer, so the inner map is returned and not the address of
    // the slot.
    void** inner_map = static_cast<void**>(htab_map_lookup_elem(map, key));
    return inner_map ? READ_ONCE(*inner_map) : nullptr;
}

// ---- Updates ------------------------------------------------------------------------------------------

long htab_map_update_elem(bpf_map* map, void* key, void* value, u64 map_flags)
{
    bpf_htab* htab = htab_of(map);
    u32 key_size = map->key_size;
    // BPF_ANY, BPF_NOEXIST and BPF_EXIST are 0, 1 and 2, so once the lock flag is removed anything
    // above 2 is invalid.
    if (unlikely((map_flags & ~u64(BPF_F_LOCK)) > BPF_EXIST))
        return -EINVAL;
    u32 hash = htab_map_hash(key, key_size, htab->hashrnd);
    hlist_head* head = select_bucket(htab, hash);
    bool prealloc = htab_is_prealloc(htab);
    if (map_flags & BPF_F_LOCK) {
        if (unlikely(!btf_record_has_field(map->record, BPF_SPIN_LOCK)))
            return -EINVAL;
        // A preallocated element can be freed and reused for another key
        // between a lock-free search and the copy: there both run under
        // the bucket lock below.
        if (!prealloc) {
            // Fast path that copies into an existing value under the value's own spin lock,
            // without the bucket lock. If the key is absent, control falls through to the ordinary
            // insertion.
            htab_elem* l_old = lookup_nulls_elem_raw(head, hash, key, key_size, htab->n_buckets);
            int ret = check_flags(l_old, map_flags);
            if (ret)
                return ret;
            if (l_old) {
                copy_map_value_locked(map, elem_value(htab, l_old), value, false);
                return 0;
            }
        }
    }
    unsigned long flags;
    int ret = htab_lock_bucket(htab, hash, &flags);
    if (ret)
        return ret;
    // Searches again even after a lock-free attempt, since the key may have been added or removed
    // before the slot was taken.
    htab_elem* l_old = lookup_elem_raw(head, hash, key, key_size);
    htab_elem* l_unlinked = nullptr;  // the replaced element, to free after unlocking
    void* old_map_ptr = nullptr;
    ret = check_flags(l_old, map_flags);
    if (ret)
        goto err;
    // Reached by preallocated maps, and by others when the key appeared after the lock-free
    // search. The value is changed in place and no element is allocated.
    if (l_old && (map_flags & BPF_F_LOCK)) {
        copy_map_value_locked(map, elem_value(htab, l_old), value, false);
        ret = 0;
        goto err;
    }
    {
        // Failure leaves the chain untouched, so the old value remains visible to readers.
        htab_elem* l_new = alloc_htab_elem(htab, key, value, key_size, hash, false, false, l_old);
        if (IS_ERR(l_new)) {
            ret = int(PTR_ERR(l_new));
            goto err;
        }
        // The new element comes first, so a reader always finds the key.
        hlist_nulls_add_head_rcu(&l_new->hash_node, head);
        if (l_old) {
            hlist_nulls_del_init_rcu(&l_old->hash_node);
            // A preallocated old element is already the spare and may be reused by the next update
            // once the lock is released. Its inner-map pointer must therefore be read, and its
            // fields released, while the lock is still held.
            if (prealloc) {
                if (is_fd_htab(htab))
                    old_map_ptr = fd_htab_map_get_ptr(htab, l_old);
                check_and_free_fields(htab, l_old);
            } else {
                l_unlinked = l_old;
            }
        }
    }
    ret = 0;
err:
    // Success and failure both leave through here. The inner map and the old element are released
    // only after the unlock, which keeps that work out of the section with interrupts off.
    htab_unlock_bucket(htab, hash, flags);
    if (old_map_ptr)
        map->ops->map_fd_put_ptr(map, old_map_ptr, true);
    if (l_unlinked)
        free_htab_elem(htab, l_unlinked);
    return ret;
}

long htab_lru_map_update_elem(bpf_map* map, void* key, void* value, u64 map_flags)
{
    bpf_htab* htab = htab_of(map);
    u32 key_size = map->key_size;
    // Unlike the plain hash, this kind does not accept BPF_F_LOCK: any value above BPF_EXIST is
    // refused.
    if (unlikely(map_flags > BPF_EXIST))
        return -EINVAL;
    u32 hash = htab_map_hash(key, key_size, htab->hashrnd);
    hlist_head* head = select_bucket(htab, hash);
    // Taken outside the bucket lock: the LRU may evict, which locks the
    // victim's bucket.
    htab_elem* l_new = prealloc_lru_pop(htab, key, hash);
    if (!l_new)
        return -ENOMEM;
    // The value is complete before the lock is taken, so the locked part only has to relink.
    copy_map_value(map, elem_value(htab, l_new), value);
    unsigned long flags;
    htab_elem* l_old = nullptr;
    int ret = htab_lock_bucket(htab, hash, &flags);
    if (ret)
        goto err_lock_bucket;
    l_old = lookup_elem_raw(head, hash, key, key_size);
    ret = check_flags(l_old, map_flags);
    if (!ret) {
        hlist_nulls_add_head_rcu(&l_new->hash_node, head);
        if (l_old) {
            // The key was already in use, so its new element starts out marked as referenced and
            // is not treated as a newcomer. The new element is linked before the old one is
            // removed, so a reader always finds one of them.
            bpf_lru_node_set_ref(&l_new->lru_node);
            hlist_nulls_del_init_rcu(&l_old->hash_node);
        }
    }
    htab_unlock_bucket(htab, hash, flags);
// At most one element goes back to the LRU: the new one if anything failed, the old one if it was
// replaced, and none after a plain insertion. This happens outside the bucket lock.
err_lock_bucket:
    if (ret)
        htab_lru_push_free(htab, l_new);
    else if (l_old)
        htab_lru_push_free(htab, l_old);
    return ret;
}

// A present key keeps its element and only the per-CPU value is overwritten; an absent one gets a
// new element. onallcpus is set by the system-call path, whose buffer holds padded values for the
// CPUs.
long __htab_percpu_map_update_elem(bpf_map* map, void* key, void* value, u64 map_flags, bool onallcpus)
{
    bpf_htab* htab = htab_of(map);
    u32 key_size = map->key_size;
    if (unlikely(map_flags > BPF_EXIST))
        return -EINVAL;
    u32 hash = htab_map_hash(key, key_size, htab->hashrnd);
    hlist_head* head = select_bucket(htab, hash);
    unsigned long flags;
    int ret = htab_lock_bucket(htab, hash, &flags);
    if (ret)
        return ret;
    htab_elem* l_old = lookup_elem_raw(head, hash, key, key_size);
    ret = check_flags(l_old, map_flags);
    if (!ret) {
        if (l_old) {
            pcpu_copy_value(htab, htab_elem_get_ptr(l_old, key_size), value, onallcpus);
        } else {
            htab_elem* l_new = alloc_htab_elem(htab, key, value, key_size, hash, true, onallcpus, nullptr);
            if (IS_ERR(l_new))
                ret = int(PTR_ERR(l_new));
            else
                hlist_nulls_add_head_rcu(&l_new->hash_node, head);
        }
    }
    htab_unlock_bucket(htab, hash, flags);
    return ret;
}

long __htab_lru_percpu_map_update_elem(bpf_map* map, void* key, void* value, u64 map_flags, bool onallcpus)
{
    bpf_htab* htab = htab_of(map);
    u32 key_size = map->key_size;
    if (unlikely(map_flags > BPF_EXIST))
        return -EINVAL;
    u32 hash = htab_map_hash(key, key_size, htab->hashrnd);
    hlist_head* head = select_bucket(htab, hash);
    htab_elem* l_new = nullptr;
    // With BPF_EXIST no new element can be needed, and popping one might evict an entry for
    // nothing. An absent key then fails in check_flags with -ENOENT, so the insertion below never
    // sees a null l_new.
    if (map_flags != BPF_EXIST) {
        l_new = prealloc_lru_pop(htab, key, hash);
        if (!l_new)
            return -ENOMEM;
    }
    unsigned long flags;
    int ret = htab_lock_bucket(htab, hash, &flags);
    if (!ret) {
        htab_elem* l_old = lookup_elem_raw(head, hash, key, key_size);
        ret = check_flags(l_old, map_flags);
        if (!ret) {
            if (l_old) {
                bpf_lru_node_set_ref(&l_old->lru_node);
                pcpu_copy_value(htab, htab_elem_get_ptr(l_old, key_size), value, onallcpus);
            } else {
                pcpu_init_value(htab, htab_elem_get_ptr(l_new, key_size), value, onallcpus);
                hlist_nulls_add_head_rcu(&l_new->hash_node, head);
                // Clearing the pointer marks the element as consumed; otherwise the code after the
                // unlock would push a linked element back to the LRU.
                l_new = nullptr;
            }
        }
        htab_unlock_bucket(htab, hash, flags);
    }
    // The popped element was not needed, because the key existed, a flag check failed or the slot
    // was busy. The count raised by the pop is taken back before the node returns.
    if (l_new) {
        map_dec_elem_count(map);
        bpf_lru_push_free(&htab->lru, &l_new->lru_node);
    }
    return ret;
}

long htab_percpu_map_update_elem(bpf_map* map, void* key, void* value, u64 map_flags)
{
    return __htab_percpu_map_update_elem(map, key, value, map_flags, false);
}

long htab_lru_percpu_map_update_elem(bpf_map* map, void* key, void* value, u64 map_flags)
{
    return __htab_lru_percpu_map_update_elem(map, key, value, map_flags, false);
}

// ---- Deletes ------------------------------------------------------------------------------------------

long htab_map_delete_elem(bpf_map* map, void* key)
{
    bpf_htab* htab = htab_of(map);
    u32 hash = htab_map_hash(key, map->key_size, htab->hashrnd);
    hlist_head* head = select_bucket(htab, hash);
    unsigned long flags;
    int ret = htab_lock_bucket(htab, hash, &flags);
    if (ret)
        return ret;
    // Unlinks under the lock and frees after it. Once the element is off the chain no second
    // delete can find it, so it is freed exactly once.
    htab_elem* l = lookup_elem_raw(head, hash, key, map->key_size);
    if (l)
        hlist_nulls_del_init_rcu(&l->hash_node);
    else
        ret = -ENOENT;
    htab_unlock_bucket(htab, hash, flags);
    if (l)
        free_htab_elem(htab, l);
    return ret;
}

long htab_lru_map_delete_elem(bpf_map* map, void* key)
{
    bpf_htab* htab = htab_of(map);
    u32 hash = htab_map_hash(key, map->key_size, htab->hashrnd);
    hlist_head* head = select_bucket(htab, hash);
    unsigned long flags;
    int ret = htab_lock_bucket(htab, hash, &flags);
    if (ret)
        return ret;
    // Same steps as the plain delete, but the element goes back to the LRU. That happens after the
    // unlock, because the LRU itself takes bucket locks when it evicts.
    htab_elem* l = lookup_elem_raw(head, hash, key, map->key_size);
    if (l)
        hlist_nulls_del_init_rcu(&l->hash_node);
    else
        ret = -ENOENT;
    htab_unlock_bucket(htab, hash, flags);
    if (l)
        htab_lru_push_free(htab, l);
    return ret;
}

int __htab_map_lookup_and_delete_elem(bpf_map* map, void* key, void* value, bool is_lru, bool is_percpu,
                                      u64 flags)
{
    // Copying the value and unlinking the element under one lock makes the operation atomic
    // towards other updates: a change either lands in the returned value or fails to find this
    // element.
    bpf_htab* htab = htab_of(map);
    u32 key_size = map->key_size;
    u32 hash = htab_map_hash(key, key_size, htab->hashrnd);
    hlist_head* head = select_bucket(htab, hash);
    unsigned long bflags;
    int ret = htab_lock_bucket(htab, hash, &bflags);
    if (ret)
        return ret;
    htab_elem* l = lookup_elem_raw(head, hash, key, key_size);
    if (!l) {
        ret = -ENOENT;
    } else {
        if (is_percpu) {
            void* pptr = htab_elem_get_ptr(l, key_size);
            bpf_obj_memcpy(map->record, value, per_cpu_ptr(pptr, 0), ALIGN(u32(map->value_size), 8u), true);
            // Initialises the special fields in the caller's buffer, so that no kernel pointer or
            // timer state from the map is passed out with the copy.
            bpf_obj_init(map->record, value);
        } else {
            void* src = elem_value(htab, l);
            if (flags & BPF_F_LOCK)
                copy_map_value_locked(map, value, src, true);
            else
                copy_map_value(map, value, src);
            bpf_obj_init(map->record, value);
        }
        hlist_nulls_del_init_rcu(&l->hash_node);
        // Plain elements are freed here, while an LRU element waits until the slot is released, as
        // the LRU code must not be entered with a bucket lock held.
        if (!is_lru)
            free_htab_elem(htab, l);
    }
    htab_unlock_bucket(htab, hash, bflags);
    if (is_lru && l)
        htab_lru_push_free(htab, l);
    return ret;
}

// The two booleans in these four wrappers are is_lru and then is_percpu, and must match the map
// type whose table uses the wrapper, since they select the value layout and the free list.
int htab_map_lookup_and_delete_elem(bpf_map* map, void* key, void* value, u64 flags)
{
    return __htab_map_lookup_and_delete_elem(map, key, value, false, false, flags);
}
int htab_percpu_map_lookup_and_delete_elem(bpf_map* map, void* key, void* value, u64 flags)
{
    return __htab_map_lookup_and_delete_elem(map, key, value, false, true, flags);
}
int htab_lru_map_lookup_and_delete_elem(bpf_map* map, void* key, void* value, u64 flags)
{
    return __htab_map_lookup_and_delete_elem(map, key, value, true, false, flags);
}
int htab_lru_percpu_map_lookup_and_delete_elem(bpf_map* map, void* key, void* value, u64 flags)
{
    return __htab_map_lookup_and_delete_elem(map, key, value, true, true, flags);
}

// ---- Next key -------------------------------------------------------------------------------------

int htab_map_get_next_key(bpf_map* map, void* key, void* next_key)
{
    bpf_htab* htab = htab_of(map);
    u32 key_size = map->key_size;
    // A null key starts at bucket 0, and so does a key that is no longer present. A walk during
    // which keys are deleted can therefore begin again and return some keys twice.
    u32 i = 0;
    if (key) {
        u32 hash = htab_map_hash(key, key_size, htab->hashrnd);
        htab_elem* l = lookup_nulls_elem_raw(select_bucket(htab, hash), hash, key, key_size, htab->n_buckets);
        if (l) {
            if (htab_elem* next_l = next_elem(l)) {
                memcpy(next_key, next_l->key, key_size);
                return 0;
            }
            // Last of its chain: go on with the next bucket.
            i = (hash & (htab->n_buckets - 1)) + 1;
        }
    }
    // Passes over empty buckets; -ENOENT tells the caller that the walk is complete.
    for (; i < htab->n_buckets; i++) {
        if (htab_elem* next_l = first_elem(&htab->buckets[i])) {
            memcpy(next_key, next_l->key, key_size);
            return 0;
        }
    }
    return -ENOENT;
}

// ---- Batches ------------------------------------------------------------------------------------------

int __htab_map_lookup_and_delete_batch(bpf_map* map, const bpf_attr* attr, bpf_attr* uattr, bool do_delete,
                                       bool is_lru_map, bool is_percpu)
{
    // Works through whole buckets: each is copied to kernel buffers under its lock and then to
    // user space with the lock released. batch is both the current bucket and the cursor handed
    // back to the caller.
    bpf_htab* htab = htab_of(map);
    u64 elem_map_flags = attr->batch.elem_flags;
    if ((elem_map_flags & ~u64(BPF_F_LOCK)) ||
        ((elem_map_flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)))
        return -EINVAL;
    if (attr->batch.flags)
        return -EINVAL;
    u32 max_count = attr->batch.count;
    if (!max_count)
        return 0;
    // The count is cleared first, so a call that fails later with -EFAULT reports no elements.
    if (put_user(u32(0), &uattr->batch.count))
        return -EFAULT;
    u32 batch = 0;
    void* ubatch = u64_to_bpfptr_addr(attr->batch.in_batch);
    if (ubatch && copy_from_user(&batch, ubatch, sizeof(batch)))
        return -EFAULT;
    // A cursor at the end of the table means that an earlier call already finished.
    if (batch >= htab->n_buckets)
        return -ENOENT;

    u32 key_size = map->key_size;
    // Distance between values in the user buffer. A per-CPU value of 12 bytes takes 16 for each
    // CPU, while other maps use the exact value_size.
    u32 value_size = is_percpu ? ALIGN(u32(map->value_size), 8u) * NR_CPUS : map->value_size;
    // Initial guess for the longest chain; the buffers are reallocated when a bucket turns out to
    // be longer.
    u32 bucket_size = 5;
    u32 total = 0;
    int ret = 0;
    void* ukeys = u64_to_bpfptr_addr(attr->batch.keys);
    void* uvalues = u64_to_bpfptr_addr(attr->batch.values);
    char* keys = nullptr;
    char* values = nullptr;
    void* dst_key;
    void* dst_val;
    u32 bucket_cnt;
    htab_elem* node_to_free;
    hlist_head* head;
    unsigned long flags = 0;
    bool locked;

alloc:
    keys = static_cast<char*>(kvmalloc(u64(key_size) * bucket_size, GFP_USER | __GFP_NOWARN));
    values = static_cast<char*>(kvmalloc(u64(value_size) * bucket_size, GFP_USER | __GFP_NOWARN));
    if (!keys || !values) {
        ret = -ENOMEM;
        goto after_loop;
    }

again:
    // No tracing program can be loaded in this image, so none needs holding
    // off while a bucket is locked.
    rcu_read_lock();
again_nocopy:
    dst_key = keys;
    dst_val = values;
    head = &htab->buckets[batch];
    bucket_cnt = 0;
    node_to_free = nullptr;
    locked = false;
    // Counted without the lock first, so an empty bucket costs no locking. The number may be
    // outdated by the time the slot is taken, hence the second count below.
    for (htab_elem* l = first_elem(head); l; l = next_elem(l))
        bucket_cnt++;
    if (bucket_cnt && !htab_lock_bucket(htab, batch, &flags)) {
        locked = true;
    } else if (bucket_cnt) {
        // The lock slot is held by an operation this one interrupted.
        rcu_read_unlock();
        ret = -EBUSY;
        goto after_loop;
    }
    if (locked) {
        bucket_cnt = 0;
        for (htab_elem* l = first_elem(head); l; l = next_elem(l))
            bucket_cnt++;
    }
    // Buckets are never split. With room for 10, 8 already copied and 3 in this bucket, the call
    // ends successfully with 8 and the cursor on this bucket. If even the first bucket does not
    // fit, -ENOSPC tells the caller to bring a larger buffer.
    if (bucket_cnt > max_count - total) {
        if (total == 0)
            ret = -ENOSPC;
        if (locked)
            htab_unlock_bucket(htab, batch, flags);
        rcu_read_unlock();
        goto after_loop;
    }
    // Both the lock and the RCU section are dropped because the allocation may sleep. The same
    // bucket is then started afresh, as its chain may have changed meanwhile.
    if (bucket_cnt > bucket_size) {
        bucket_size = bucket_cnt;
        if (locked)
            htab_unlock_bucket(htab, batch, flags);
        rcu_read_unlock();
        kvfree(keys);
        kvfree(values);
        goto alloc;
    }
    if (!locked)
        goto next_batch;

    // Fills the kernel buffers, not user memory, since a page fault cannot be handled with
    // interrupts off.
    for (htab_elem* l = first_elem(head); l; l = next_elem(l)) {
        memcpy(dst_key, l->key, key_size);
        if (is_percpu) {
            void* pptr = htab_elem_get_ptr(l, key_size);
            bpf_obj_memcpy(map->record, dst_val, per_cpu_ptr(pptr, 0), ALIGN(u32(map->value_size), 8u), true);
            bpf_obj_init(map->record, dst_val);
        } else {
            void* value = elem_value(htab, l);
            if (is_fd_htab(htab)) {
                // User space gets the id of the inner map, never its pointer.
                void* inner = READ_ONCE(*static_cast<void**>(value));
                u32 id = map->ops->map_fd_sys_lookup_elem(inner);
                memcpy(dst_val, &id, sizeof(id));
            } else {
                if (elem_map_flags & BPF_F_LOCK)
                    copy_map_value_locked(map, dst_val, value, true);
                else
                    copy_map_value(map, dst_val, value);
                bpf_obj_init(map->record, dst_val);
            }
        }
        if (do_delete) {
            // The loop still reads this element's next pointer after the removal. That works
            // because batch_flink overlays only the second word of the link.
            hlist_nulls_del_init_rcu(&l->hash_node);
            // The free-list link overlays the back-pointer: chain through
            // it only once the element is off the bucket.
            l->batch_flink = node_to_free;
            node_to_free = l;
        }
        dst_key = static_cast<char*>(dst_key) + key_size;
        dst_val = static_cast<char*>(dst_val) + value_size;
    }
    htab_unlock_bucket(htab, batch, flags);
    locked = false;
    // Frees after the unlock. The link is read before the element is released, as the free list
    // reuses the same word.
    while (node_to_free) {
        htab_elem* l = node_to_free;
        node_to_free = node_to_free->batch_flink;
        if (is_lru_map)
            htab_lru_push_free(htab, l);
        else
            free_htab_elem(htab, l);
    }

next_batch:
    // An empty bucket with another behind it: on without copying.
    if (!bucket_cnt && batch + 1 < htab->n_buckets) {
        // Stays in the same RCU section, which is why the jump goes past rcu_read_lock.
        batch++;
        goto again_nocopy;
    }
    // The section must end before the copy to user space, which may fault and sleep. Only the
    // kernel buffers are used from here on.
    rcu_read_unlock();
    if (bucket_cnt && (copy_to_user(static_cast<char*>(ukeys) + u64(total) * key_size, keys,
                                    u64(key_size) * bucket_cnt) ||
                       copy_to_user(static_cast<char*>(uvalues) + u64(total) * value_size, values,
                                    u64(value_size) * bucket_cnt))) {
        ret = -EFAULT;
        goto out;
    }
    // total grows only after both copies succeeded, and is also the offset for the next bucket in
    // the user arrays.
    total += bucket_cnt;
    batch++;
    if (batch >= htab->n_buckets) {
        ret = -ENOENT;
        goto after_loop;
    }
    cond_resched();
    goto again;

after_loop:
    // After any other result, including -ENOENT at the end of the table and -ENOSPC, the cursor
    // and the count are still written, so the caller can use what was copied and continue from
    // there.
    if (ret == -EFAULT)
        goto out;
    {
        void* ubatch_out = u64_to_bpfptr_addr(attr->batch.out_batch);
        if (copy_to_user(ubatch_out, &batch, sizeof(batch)) || put_user(total, &uattr->batch.count))
            ret = -EFAULT;
    }
out:
    kvfree(keys);
    kvfree(values);
    return ret;
}

// The three booleans in these eight wrappers are do_delete, is_lru_map and is_percpu, in that
// order, and must fit the table that installs the wrapper.
int htab_map_lookup_batch(bpf_map* map, const bpf_attr* attr, bpf_attr* uattr)
{
    return __htab_map_lookup_and_delete_batch(map, attr, uattr, false, false, false);
}
int htab_map_lookup_and_delete_batch(bpf_map* map, const bpf_attr* attr, bpf_attr* uattr)
{
    return __htab_map_lookup_and_delete_batch(map, attr, uattr, true, false, false);
}
int htab_percpu_map_lookup_batch(bpf_map* map, const bpf_attr* attr, bpf_attr* uattr)
{
    return __htab_map_lookup_and_delete_batch(map, attr, uattr, false, false, true);
}
int htab_percpu_map_lookup_and_delete_batch(bpf_map* map, const bpf_attr* attr, bpf_attr* uattr)
{
    return __htab_map_lookup_and_delete_batch(map, attr, uattr, true, false, true);
}
int htab_lru_map_lookup_batch(bpf_map* map, const bpf_attr* attr, bpf_attr* uattr)
{
    return __htab_map_lookup_and_delete_batch(map, attr, uattr, false, true, false);
}
int htab_lru_map_lookup_and_delete_batch(bpf_map* map, const bpf_attr* attr, bpf_attr* uattr)
{
    return __htab_map_lookup_and_delete_batch(map, attr, uattr, true, true, false);
}
int htab_lru_percpu_map_lookup_batch(bpf_map* map, const bpf_attr* attr, bpf_attr* uattr)
{
    return __htab_map_lookup_and_delete_batch(map, attr, uattr, false, true, true);
}
int htab_lru_percpu_map_lookup_and_delete_batch(bpf_map* map, const bpf_attr* attr, bpf_attr* uattr)
{
    return __htab_map_lookup_and_delete_batch(map, attr, uattr, true, true, true);
}

// ---- Printers, for-each, memory -------------------------------------------------------------------

void htab_map_seq_show_elem(bpf_map* map, void* key, seq_file* m)
{
    // The value is looked up through the system-call routine where the table has one, so that
    // printing an LRU map does not mark its entries as used.
    rcu_read_guard rcu;
    void* value = map->ops->map_lookup_elem_sys_only ? map->ops->map_lookup_elem_sys_only(map, key)
                                                     : htab_map_lookup_elem(map, key);
    if (value) {
        btf_type_seq_show(map->btf, map->btf_key_type_id, key, m);
        seq_puts(m, ": ");
        btf_type_seq_show(map->btf, map->btf_value_type_id, value, m);
        seq_puts(m, "\n");
    }
}

void htab_percpu_map_seq_show_elem(bpf_map* map, void* key, seq_file* m)
{
    rcu_read_guard rcu;
    htab_elem* l = __htab_map_lookup_elem(map, key);
    if (l) {
        btf_type_seq_show(map->btf, map->btf_key_type_id, key, m);
        seq_puts(m, ": {\n");
        void* pptr = htab_elem_get_ptr(l, map->key_size);
        seq_printf(m, "\tcpu%d: ", 0);
        btf_type_seq_show(map->btf, map->btf_value_type_id, per_cpu_ptr(pptr, 0), m);
        seq_puts(m, "\n");
        seq_puts(m, "}\n");
    }
}

// Calls the callback for each element and stops at the first nonzero result. The return value
// counts the calls made, including the one that stopped the walk: a callback that returns 1 on the
// third element gives 3.
long bpf_for_each_hash_elem(bpf_map* map, void* callback_fn, void* callback_ctx, u64 flags)
{
    if (flags)
        return -EINVAL;
    bpf_htab* htab = htab_of(map);
    bool is_percpu = htab_is_percpu(htab);
    auto cb = reinterpret_cast<u64 (*)(u64, u64, u64, u64, u64)>(callback_fn);
    long num_elems = 0;
    for (u32 i = 0; i < htab->n_buckets; i++) {
        // One read section per bucket: it keeps the element and its successor valid while the
        // callback runs.
        rcu_read_guard rcu;
        // The successor is read first: the callback may delete the element.
        for (htab_elem *elem = first_elem(&htab->buckets[i]), *next; elem; elem = next) {
            next = next_elem(elem);
            void* val = is_percpu ? per_cpu_ptr(htab_elem_get_ptr(elem, map->key_size), 0) : elem_value(htab, elem);
            num_elems++;
            u64 ret = cb(u64(uintptr_t(map)), u64(uintptr_t(elem->key)), u64(uintptr_t(val)),
                         u64(uintptr_t(callback_ctx)), 0);
            if (ret)
                return num_elems;
        }
    }
    return num_elems;
}

// Estimates memory from the same sizes as the allocation. A preallocated map is charged for its
// whole pool, even when empty, and any other map only for its present elements.
u64 htab_map_mem_usage(const bpf_map* map)
{
    const bpf_htab* htab = htab_of(map);
    u32 value_size = ALIGN(u32(map->value_size), 8u);
    bool prealloc = htab_is_prealloc(htab);
    bool percpu = htab_is_percpu(htab);
    bool lru = htab_is_lru(htab);
    u64 num_entries;
    u64 usage = sizeof(bpf_htab);
    usage += sizeof(hlist_head) * u64(htab->n_buckets);
    usage += sizeof(int) * NR_CPUS * HASHTAB_MAP_LOCK_COUNT;
    if (prealloc) {
        num_entries = map->max_entries;
        if (htab_has_extra_elems(htab))
            num_entries += NR_CPUS;
        usage += u64(htab->elem_size) * num_entries;
        if (percpu)
            usage += u64(value_size) * NR_CPUS * num_entries;
        else if (!lru)
            usage += sizeof(htab_elem*) * NR_CPUS;
    } else {
        // One pointer is added per allocated object for the allocator's own link. A per-CPU entry
        // has two objects, so it is charged a second link plus the pointer to its per-CPU area.
        constexpr u64 LLIST_NODE_SZ = sizeof(void*);
        num_entries = htab->use_percpu_counter ? u64(READ_ONCE(htab->pcount)) : u64(atomic_read(&htab->count));
        usage += (htab->elem_size + LLIST_NODE_SZ) * num_entries;
        if (percpu) {
            usage += (LLIST_NODE_SZ + sizeof(void*)) * num_entries;
            usage += u64(value_size) * NR_CPUS * num_entries;
        }
    }
    return usage;
}

// ---- Element iterator -----------------------------------------------------------------------------

struct bpf_iter_seq_hash_map_info {
    // Position of one iteration: the bucket and the number of elements to pass over in it. This
    // lets a read resume in a later call without keeping an element pointer.
    bpf_map* map;
    bpf_htab* htab;
    void* percpu_value_buf;
    u32 bucket_id;
    u32 skip_elems;
};

// The element after prev_elem, or the one at the remembered position; the
// RCU section of the bucket being shown stays open across its elements.
htab_elem* bpf_hash_map_seq_find_next(bpf_iter_seq_hash_map_info* info, htab_elem* prev_elem)
{
    bpf_htab* htab = info->htab;
    u32 skip_elems = info->skip_elems;
    u32 bucket_id = info->bucket_id;
    if (bucket_id >= htab->n_buckets)
        return nullptr;
    // With a previous element the RCU section is still open. It is closed only when the chain
    // ends, after which the search goes on from the start of the next bucket.
    if (prev_elem) {
        if (htab_elem* elem = next_elem(prev_elem))
            return elem;
        rcu_read_unlock();
        bucket_id++;
        skip_elems = 0;
    }
    for (u32 i = bucket_id; i < htab->n_buckets; i++) {
        rcu_read_lock();
        u32 count = 0;
        for (htab_elem* elem = first_elem(&htab->buckets[i]); elem; elem = next_elem(elem)) {
            // On a resume the already shown elements are skipped by count. If two elements of
            // bucket 3 were shown, skip_elems is 2 and the walk returns the third. The section
            // stays open on return and is closed by the next step or by stop.
            if (count >= skip_elems) {
                info->bucket_id = i;
                info->skip_elems = count;
                return elem;
            }
            count++;
        }
        rcu_read_unlock();
        skip_elems = 0;
    }
    // Records the end, so that a further start returns nothing at once. No read section is open on
    // this path.
    info->bucket_id = htab->n_buckets;
    info->skip_elems = 0;
    return nullptr;
}

void* bpf_hash_map_seq_start(seq_file* seq, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_hash_map_info*>(seq->private_);
    htab_elem* elem = bpf_hash_map_seq_find_next(info, nullptr);
    if (!elem)
        return nullptr;
    // The place in the table is kept in the private data, so the file position only has to move
    // away from zero once the iteration has begun.
    if (*pos == 0)
        ++*pos;
    return elem;
}

void* bpf_hash_map_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_hash_map_info*>(seq->private_);
    ++*pos;
    // Raised before the search so that a stop right after this step resumes behind the element
    // just shown; the search resets it when it moves to another bucket.
    ++info->skip_elems;
    return bpf_hash_map_seq_find_next(info, static_cast<htab_elem*>(v));
}

int __bpf_hash_map_seq_show(seq_file* seq, htab_elem* elem)
{
    auto* info = static_cast<bpf_iter_seq_hash_map_info*>(seq->private_);
    bpf_map* map = info->map;
    bpf_iter_meta meta{};
    meta.seq = seq;
    // A null element means the final call, in which the program runs with neither key nor value.
    // Without a program to run, the step counts as done.
    bpf_prog* prog = bpf_iter_get_info(&meta, elem == nullptr);
    if (!prog)
        return 0;
    bpf_iter__bpf_map_elem ctx{};
    ctx.meta = &meta;
    ctx.map = map;
    if (elem) {
        ctx.key = elem->key;
        if (!info->percpu_value_buf) {
            ctx.value = elem_value(info->htab, elem);
        } else {
            void* pptr = htab_elem_get_ptr(elem, map->key_size);
            // The program is shown a copy in the private buffer instead of the per-CPU area, with
            // the special fields initialised in the copy.
            bpf_obj_memcpy(map->record, info->percpu_value_buf, per_cpu_ptr(pptr, 0), ALIGN(u32(map->value_size), 8u),
                           true);
            bpf_obj_init(map->record, info->percpu_value_buf);
            ctx.value = info->percpu_value_buf;
        }
    }
    return bpf_iter_run_prog(prog, &ctx);
}

int bpf_hash_map_seq_show(seq_file* seq, void* v) { return __bpf_hash_map_seq_show(seq, static_cast<htab_elem*>(v)); }

void bpf_hash_map_seq_stop(seq_file* seq, void* v)
{
    // A null v means that the walk ran out and its read section is already closed, so the program
    // gets its last call. Otherwise the section of the current bucket is still open and ends here.
    if (!v)
        (void)__bpf_hash_map_seq_show(seq, nullptr);
    else
        rcu_read_unlock();
}

int bpf_iter_init_hash_map(void* priv_data, bpf_iter_aux_info* aux)
{
    auto* info = static_cast<bpf_iter_seq_hash_map_info*>(priv_data);
    bpf_map* map = aux->map;
    void* buf = nullptr;
    if (map->map_type == BPF_MAP_TYPE_PERCPU_HASH || map->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH) {
        // Only the per-CPU kinds need a buffer, and show takes a null buffer as the sign of an
        // ordinary value. It is allocated before the map reference is taken, so a failure has
        // nothing to undo.
        buf = kmalloc(ALIGN(u32(map->value_size), 8u) * NR_CPUS, GFP_USER | __GFP_NOWARN);
        if (!buf)
            return -ENOMEM;
    }
    info->percpu_value_buf = buf;
    // The user reference keeps the map from being emptied of its timers or freed while the
    // iterator is open; the matching put is in bpf_iter_fini_hash_map.
    bpf_map_inc_with_uref(map);
    info->map = map;
    info->htab = htab_of(map);
    return 0;
}

void bpf_iter_fini_hash_map(void* priv_data)
{
    auto* info = static_cast<bpf_iter_seq_hash_map_info*>(priv_data);
    bpf_map_put_with_uref(info->map);
    kfree(info->percpu_value_buf);
}

const seq_operations bpf_hash_map_seq_ops = {
    .start = bpf_hash_map_seq_start,
    .stop = bpf_hash_map_seq_stop,
    .next = bpf_hash_map_seq_next,
    .show = bpf_hash_map_seq_show,
};

const bpf_iter_seq_info iter_seq_info = {
    .seq_ops = &bpf_hash_map_seq_ops,
    .init_seq_private = bpf_iter_init_hash_map,
    .fini_seq_private = bpf_iter_fini_hash_map,
    .seq_priv_size = sizeof(bpf_iter_seq_hash_map_info),
};

u32 htab_map_btf_ids[1];

}  // namespace

// ---- System-call routines -----------------------------------------------------------------------------

int bpf_percpu_hash_copy(bpf_map* map, void* key, void* value)
{
    // The read section covers both search and copy, so the element cannot be freed in between. The
    // caller's buffer must have room for the value padded to eight bytes.
    rcu_read_guard rcu;
    htab_elem* l = __htab_map_lookup_elem(map, key);
    int ret = -ENOENT;
    if (l) {
        void* pptr = htab_elem_get_ptr(l, map->key_size);
        bpf_obj_memcpy(map->record, value, per_cpu_ptr(pptr, 0), ALIGN(u32(map->value_size), 8u), true);
        bpf_obj_init(map->record, value);
        ret = 0;
    }
    return ret;
}

int bpf_percpu_hash_update(bpf_map* map, void* key, void* value, u64 map_flags)
{
    rcu_read_lock();
    // Both kinds share this entry point and are told apart by map type, because the LRU update has
    // to take its element before the bucket lock. The value is given for all CPUs.
    long ret = htab_is_lru(htab_of(map)) ? __htab_lru_percpu_map_update_elem(map, key, value, map_flags, true)
                                         : __htab_percpu_map_update_elem(map, key, value, map_flags, true);
    rcu_read_unlock();
    return int(ret);
}

int bpf_fd_htab_map_lookup_elem(bpf_map* map, void* key, u32* value)
{
    if (!map->ops->map_fd_sys_lookup_elem)
        return -ENOTSUPP;
    // The inner map may be replaced at any time, so its id is read within the section that keeps
    // the old one alive.
    rcu_read_guard rcu;
    void** ptr = static_cast<void**>(htab_map_lookup_elem(map, key));
    int ret = -ENOENT;
    if (ptr) {
        *value = map->ops->map_fd_sys_lookup_elem(READ_ONCE(*ptr));
        ret = 0;
    }
    return ret;
}

int bpf_fd_htab_map_update_elem(bpf_map* map, file* map_file, void* key, void* value, u64 map_flags)
{
    // Turns the descriptor into a referenced map pointer and stores that pointer as the value. On
    // success the table owns the reference.
    u32 ufd = *static_cast<u32*>(value);
    void* ptr = map->ops->map_fd_get_ptr(map, map_file, int(ufd));
    if (IS_ERR(ptr))
        return int(PTR_ERR(ptr));
    rcu_read_lock();
    long ret = htab_map_update_elem(map, key, &ptr, map_flags);
    rcu_read_unlock();
    // The pointer never became visible to a reader, so its reference can be dropped without a
    // deferred free.
    if (ret)
        map->ops->map_fd_put_ptr(map, ptr, false);
    return int(ret);
}

// ---- Operation tables -----------------------------------------------------------------------------

const bpf_map_ops htab_map_ops = {
    .map_alloc_check = htab_map_alloc_check,
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_release_uref = htab_map_free_timers,
    .map_lookup_batch = htab_map_lookup_batch,
    .map_lookup_and_delete_elem = htab_map_lookup_and_delete_elem,
    .map_lookup_and_delete_batch = htab_map_lookup_and_delete_batch,
    .map_update_batch = generic_map_update_batch,
    .map_delete_batch = generic_map_delete_batch,
    .map_lookup_elem = htab_map_lookup_elem,
    .map_update_elem = htab_map_update_elem,
    .map_delete_elem = htab_map_delete_elem,
    .map_seq_show_elem = htab_map_seq_show_elem,
    .map_meta_equal = bpf_map_meta_equal,
    .map_set_for_each_callback_args = map_set_for_each_callback_args,
    .map_for_each_callback = bpf_for_each_hash_elem,
    .map_mem_usage = htab_map_mem_usage,
    .map_btf_id = &htab_map_btf_ids[0],
    .iter_seq_info = &iter_seq_info,
};

// Shares creation, teardown and delete with the plain hash; lookups, updates and batches differ
// because the value lies behind a handle.
const bpf_map_ops htab_percpu_map_ops = {
    .map_alloc_check = htab_map_alloc_check,
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_batch = htab_percpu_map_lookup_batch,
    .map_lookup_and_delete_elem = htab_percpu_map_lookup_and_delete_elem,
    .map_lookup_and_delete_batch = htab_percpu_map_lookup_and_delete_batch,
    .map_update_batch = generic_map_update_batch,
    .map_delete_batch = generic_map_delete_batch,
    .map_lookup_elem = htab_percpu_map_lookup_elem,
    .map_update_elem = htab_percpu_map_update_elem,
    .map_delete_elem = htab_map_delete_elem,
    .map_lookup_percpu_elem = htab_percpu_map_lookup_percpu_elem,
    .map_seq_show_elem = htab_percpu_map_seq_show_elem,
    .map_meta_equal = bpf_map_meta_equal,
    .map_set_for_each_callback_args = map_set_for_each_callback_args,
    .map_for_each_callback = bpf_for_each_hash_elem,
    .map_mem_usage = htab_map_mem_usage,
    .map_btf_id = &htab_map_btf_ids[0],
    .iter_seq_info = &iter_seq_info,
};

// Adds a separate lookup for system calls that leaves the reference mark alone, and uses the LRU
// delete, as elements must go back to the LRU and not to the free list.
const bpf_map_ops htab_lru_map_ops = {
    .map_alloc_check = htab_map_alloc_check,
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_release_uref = htab_map_free_timers,
    .map_lookup_elem_sys_only = htab_lru_map_lookup_elem_sys,
    .map_lookup_batch = htab_lru_map_lookup_batch,
    .map_lookup_and_delete_elem = htab_lru_map_lookup_and_delete_elem,
    .map_lookup_and_delete_batch = htab_lru_map_lookup_and_delete_batch,
    .map_update_batch = generic_map_update_batch,
    .map_delete_batch = generic_map_delete_batch,
    .map_lookup_elem = htab_lru_map_lookup_elem,
    .map_update_elem = htab_lru_map_update_elem,
    .map_delete_elem = htab_lru_map_delete_elem,
    .map_seq_show_elem = htab_map_seq_show_elem,
    .map_meta_equal = bpf_map_meta_equal,
    .map_set_for_each_callback_args = map_set_for_each_callback_args,
    .map_for_each_callback = bpf_for_each_hash_elem,
    .map_mem_usage = htab_map_mem_usage,
    .map_btf_id = &htab_map_btf_ids[0],
    .iter_seq_info = &iter_seq_info,
};

const bpf_map_ops htab_lru_percpu_map_ops = {
    .map_alloc_check = htab_map_alloc_check,
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_batch = htab_lru_percpu_map_lookup_batch,
    .map_lookup_and_delete_elem = htab_lru_percpu_map_lookup_and_delete_elem,
    .map_lookup_and_delete_batch = htab_lru_percpu_map_lookup_and_delete_batch,
    .map_update_batch = generic_map_update_batch,
    .map_delete_batch = generic_map_delete_batch,
    .map_lookup_elem = htab_lru_percpu_map_lookup_elem,
    .map_update_elem = htab_lru_percpu_map_update_elem,
    .map_delete_elem = htab_lru_map_delete_elem,
    .map_lookup_percpu_elem = htab_lru_percpu_map_lookup_percpu_elem,
    .map_seq_show_elem = htab_percpu_map_seq_show_elem,
    .map_meta_equal = bpf_map_meta_equal,
    .map_set_for_each_callback_args = map_set_for_each_callback_args,
    .map_for_each_callback = bpf_for_each_hash_elem,
    .map_mem_usage = htab_map_mem_usage,
    .map_btf_id = &htab_map_btf_ids[0],
    .iter_seq_info = &iter_seq_info,
};

// Has no update routine for programs: a slot takes a map pointer, which
// bpf_fd_htab_map_update_elem makes from a descriptor. Delete is the plain one, where
// free_htab_elem drops the inner map.
const bpf_map_ops htab_of_maps_map_ops = {
    .map_alloc_check = fd_htab_map_alloc_check,
    .map_alloc = htab_of_map_alloc,
    .map_free = htab_of_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_batch = htab_map_lookup_batch,
    .map_lookup_and_delete_batch = htab_map_lookup_and_delete_batch,
    .map_update_batch = generic_map_update_batch,
    .map_delete_batch = generic_map_delete_batch,
    .map_lookup_elem = htab_of_map_lookup_elem,
    .map_delete_elem = htab_map_delete_elem,
    .map_fd_get_ptr = bpf_map_fd_get_ptr,
    .map_fd_put_ptr = bpf_map_fd_put_ptr,
    .map_fd_sys_lookup_elem = bpf_map_fd_sys_lookup_elem,
    .map_check_btf = map_check_no_btf,
    .map_mem_usage = htab_map_mem_usage,
    .map_btf_id = &htab_map_btf_ids[0],
};

}  // namespace orvek
