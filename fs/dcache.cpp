// The dentry cache: making dentries, hashing them, looking them up (lock-free
// and with references), serialising parallel lookups of one name through
// in-lookup dentries, name snapshots and the caches' boot set-up.
#include <orvek/blkdev.h>
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/cdev.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/hash.h>
#include <orvek/init.h>
#include <orvek/kstrtox.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include <orvek/mount.h>

#include "internal.h"

namespace orvek {

// ---- The name hash ------------------------------------------------------------

namespace {

// One step of the name hash in wrapping 32-bit arithmetic. The sum is multiplied at each step, so
// the order of characters counts. From a previous hash of 0, 'a' (97) gives (0 + 1552 + 6) * 11 =
// 17138.
inline u32 partial_name_hash(u32 c, u32 prevhash) { return (prevhash + (c << 4) + (c >> 4)) * 11; }
// Keeps the low 32 bits of the salt's address. With the parent dentry as salt, equal names in
// different directories get different start values, so a lookup must use the same salt that hashed
// the name.
inline u32 salt_of(const void* salt) { return u32(reinterpret_cast<uintptr_t>(salt)); }

}  // namespace

// Hashes exactly len bytes, so the name needs no terminator. The result must equal the hash half
// of hashlen_string for the same salt and text; otherwise a dentry made by d_alloc_name would be
// sought in the wrong bucket by d_hash_and_lookup.
unsigned int full_name_hash(const void* salt, const char* name, unsigned int len)
{
    u32 hash = salt_of(salt);
    for (unsigned i = 0; i < len; ++i)
        hash = partial_name_hash(static_cast<unsigned char>(name[i]), hash);
    // The final multiplication spreads the value into the high bits, which are the ones
    // d_hash_bucket uses as its index.
    return hash * GOLDEN_RATIO_32;
}

// Finds the length and the hash in one pass over a NUL-terminated name and packs both into a u64.
// The terminator is neither hashed nor counted.
u64 hashlen_string(const void* salt, const char* name)
{
    u32 hash = salt_of(salt);
    u32 len = 0;
    for (; name[len]; ++len)
        hash = partial_name_hash(static_cast<unsigned char>(name[len]), hash);
    return hashlen_create(hash * GOLDEN_RATIO_32, len);
}

const qstr slash_name = QSTR_INIT("/", 1);
const qstr dotdot_name = QSTR_INIT("..", 2);
const qstr empty_name = QSTR_INIT("", 0);

// ---- Tables and caches ----------------------------------------------------------

constinit seqlock_t rename_lock = __SEQLOCK_UNLOCKED(rename_lock);
constinit dentry_counters dcache_counters = {};

// Null until vfs_caches_init has run; do_getcwd takes its 4096-byte work buffer from here.
kmem_cache* names_cachep;
kmem_cache* dentry_cache;

namespace {



// Bucket count asked for on the boot command line; 0 means no request was made.
unsigned int dhash_entries;
hlist_head* dentry_hashtable;
// Right shift that turns a 32-bit hash into a bucket index. It holds the log2 of the bucket count
// only briefly, inside dcache_alloc_hash.
unsigned int d_hash_shift;

constexpr unsigned IN_LOOKUP_SHIFT = 10;
hlist_head in_lookup_hashtable[1u << IN_LOOKUP_SHIFT];

}  // namespace

// Indexes by the top bits of the hash. With 2^13 buckets the shift is 19, so hash 0x80000000 lands
// in bucket 4096.
hlist_head* d_hash_bucket(u32 hash) { return dentry_hashtable + (hash >> d_hash_shift); }

hlist_head* in_lookup_bucket(const dentry* parent, u32 hash)
{
    // The parent's address is mixed in so that one name looked up in many directories does not
    // crowd a single bucket. The top ten bits of the product then give an index from 0 to 1023.
    u32 v = u32(reinterpret_cast<uintptr_t>(parent)) / 32 + hash;
    return in_lookup_hashtable + ((v * GOLDEN_RATIO_32) >> (32 - IN_LOOKUP_SHIFT));
}

// ---- Allocation ---------------------------------------------------------------

dentry* __d_alloc(superblock* sb, const qstr* name)
{
    // On success the dentry has one reference, is unhashed and is its own parent. Callers that
    // want it in a tree must link it themselves, as d_alloc does.
    auto* d = static_cast<dentry*>(kmem_cache_alloc_lru(dentry_cache, &sb->s_dentry_lru, GFP_KERNEL));
    if (!d)
        return nullptr;

    // A reader under RCU may see the name before the copy completes: the
    // last byte keeps it terminated meanwhile.
    d->d_iname[DNAME_INLINE_LEN - 1] = 0;
    // A dentry made without a name is called "/".
    if (!name)
        name = &slash_name;
    unsigned char* dname;
    // The inline array must also hold the terminator, so the longest name that fits has
    // DNAME_INLINE_LEN - 1 bytes; one byte more goes to a separate allocation.
    if (name->len > DNAME_INLINE_LEN - 1) {
        auto* p = static_cast<external_name*>(
            __kmalloc(offsetof(external_name, name) + name->len + 1,
                      GFP_KERNEL_ACCOUNT | __GFP_RECLAIMABLE));
        if (!p) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
        // This first count belongs to the dentry. Name snapshots add their own, and
        // put_external_name frees the text when the last one goes.
        atomic_set(&p->u.count, 1);
        dname = p->name;
    } else {
        dname = d->d_iname;
    }
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    d->d_name.len = name->len;
    d->d_name.hash = name->hash;
    // Stored in a single write because lock-free readers load this pointer with READ_ONCE while
    // holding no lock on the dentry.
    WRITE_ONCE(d->d_name.name, dname);

    d->d_lockref.count = 1;
    spin_lock_init(&d->d_lockref.lock);
    d->d_flags = 0;
    d->d_seq.sequence = 0;
    d->d_inode = nullptr;
    // Being its own parent marks a root; the path walk in __dentry_path stops on that. d_alloc and
    // d_alloc_cursor replace it with the real parent.
    d->d_parent = d;
    d->d_sb = sb;
    d->d_op = nullptr;
    d->d_fsdata = nullptr;
    d->d_time = 0;
    INIT_HLIST_NODE(&d->d_hash);
    INIT_LIST_HEAD(&d->d_lru);
    INIT_LIST_HEAD(&d->d_subdirs);
    INIT_HLIST_NODE(&d->d_alias);
    INIT_LIST_HEAD(&d->d_child);
    // Has to follow the clearing of d_flags and d_op above, since d_set_d_op warns if either
    // already carries operations.
    d_set_d_op(d, sb->s_d_op);

    if (d->d_op && d->d_op->d_init) {
        // A nonzero result from d_init abandons the dentry. Nobody else can have found it yet, so
        // the name and the dentry are freed at once, and nr_dentry has not been raised.
        if (d->d_op->d_init(d)) {
            if (dname_external(d))
                kfree(external_name_of(d));
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
    }
    this_cpu_add_dentry(&dentry_counters::nr_dentry, 1);
    return d;
}

// Makes a child that is linked to its parent but not hashed, so hash lookups miss it until it is
// rehashed. Returns null when memory or d_init fails.
dentry* d_alloc(dentry* parent, const qstr* name)
{
    dentry* d = __d_alloc(parent->d_sb, name);
    if (!d)
        return nullptr;
    // The parent's lock covers its flags, its reference count and its list of children, which all
    // take part in the linking below.
    spin_guard guard(&parent->d_lockref.lock);
    // Children inherit the parent's disconnection until a lookup connects it.
    d->d_flags |= parent->d_flags & DCACHE_DISCONNECTED;
    // The child holds a reference on its parent for as long as it points there; dget_parent treats
    // a parent without references as a broken count.
    d->d_parent = dget_dlock(parent);
    list_add(&d->d_child, &parent->d_subdirs);
    return d;
}

dentry* d_alloc_anon(superblock* sb) { return __d_alloc(sb, nullptr); }

// Unlike d_alloc, this sets the parent and takes a reference on it without adding the dentry to
// the parent's list of children.
dentry* d_alloc_cursor(dentry* parent)
{
    dentry* d = d_alloc_anon(parent->d_sb);
    if (d) {
        d->d_flags |= DCACHE_DENTRY_CURSOR;
        d->d_parent = dget(parent);
    }
    return d;
}

// The dentry keeps itself as parent and is not hashed here, so its name serves for display rather
// than for lookup by parent and name.
dentry* d_alloc_pseudo(superblock* sb, const qstr* name)
{
    dentry* d = __d_alloc(sb, name);
    if (d)
        d->d_flags |= DCACHE_NORCU;
    return d;
}

dentry* d_alloc_name(dentry* parent, const char* name)
{
    u64 hashlen = hashlen_string(parent, name);
    // The qstr can live on the stack because __d_alloc copies the characters into the dentry.
    qstr q = {.len = hashlen_len(hashlen), .hash = hashlen_hash(hashlen),
              .name = reinterpret_cast<const unsigned char*>(name)};
    return d_alloc(parent, &q);
}

// ---- Set-up -------------------------------------------------------------------

void d_set_d_op(dentry* d, const dentry_operations* op)
{
    // Operations may be set only once: the flags below are only ever added, so bits from an
    // earlier table would survive a second call.
    WARN_ON_ONCE(d->d_op);
    WARN_ON_ONCE(d->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
                               DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE | DCACHE_OP_REAL));
    d->d_op = op;
    if (!op)
        return;
    // Each flag mirrors the presence of one operation, so that hot paths such as __d_lookup_rcu
    // test a bit in d_flags instead of following d_op.
    if (op->d_hash)
        d->d_flags |= DCACHE_OP_HASH;
    if (op->d_compare)
        d->d_flags |= DCACHE_OP_COMPARE;
    if (op->d_revalidate)
        d->d_flags |= DCACHE_OP_REVALIDATE;
    if (op->d_weak_revalidate)
        d->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
    if (op->d_delete)
        d->d_flags |= DCACHE_OP_DELETE;
    if (op->d_prune)
        d->d_flags |= DCACHE_OP_PRUNE;
    if (op->d_real)
        d->d_flags |= DCACHE_OP_REAL;
}

void d_set_fallthru(dentry* d)
{
    // Changing d_flags is a read-modify-write, so it needs d_lock; without it a concurrent change
    // to another bit could be lost.
    spin_guard g(&d->d_lockref.lock);
    d->d_flags |= DCACHE_FALLTHRU;
}

void d_mark_dontcache(inode* ino)
{
    // The lock order is the inode's i_lock first, then each alias's d_lock. Holding i_lock
    // throughout keeps the alias list still while it is walked and also covers i_state.
    spin_guard g(&ino->i_lock);
    for (dentry& d : hlist_entries<&dentry::d_alias>(&ino->i_dentry)) {
        spin_guard dg(&d.d_lockref.lock);
        d.d_flags |= DCACHE_DONTCACHE;
    }
    ino->i_state |= I_DONTCACHE;
}

// Works out the type bits for a dentry of this inode and remembers the answers in i_opflags, so
// later calls can skip reading the operation table. A null inode gives the type of a negative
// dentry.
unsigned d_flags_for_inode(inode* ino)
{
    unsigned add_flags = DCACHE_REGULAR_TYPE;
    if (!ino)
        return DCACHE_MISS_TYPE;
    if (S_ISDIR(ino->i_mode)) {
        add_flags = DCACHE_DIRECTORY_TYPE;
        // Only a positive answer is remembered. A directory without a lookup operation becomes an
        // autodir and is tested again on each call.
        if (!(ino->i_opflags & IOP_LOOKUP)) {
            if (!ino->i_op->lookup)
                add_flags = DCACHE_AUTODIR_TYPE;
            else
                ino->i_opflags |= IOP_LOOKUP;
        }
        goto type_determined;
    }
    // IOP_NOFOLLOW records that get_link was found missing, so later calls go straight to the
    // regular or special decision.
    if (!(ino->i_opflags & IOP_NOFOLLOW)) {
        if (ino->i_op->get_link) {
            add_flags = DCACHE_SYMLINK_TYPE;
            goto type_determined;
        }
        ino->i_opflags |= IOP_NOFOLLOW;
    }
    if (!S_ISREG(ino->i_mode))
        add_flags = DCACHE_SPECIAL_TYPE;
type_determined:
    // Added to the type found above rather than replacing it; a directory, for example, carries
    // both.
    if (ino->i_flags & S_AUTOMOUNT)
        add_flags |= DCACHE_NEED_AUTOMOUNT;
    return add_flags;
}

// ---- Hashing ------------------------------------------------------------------

void __d_rehash(dentry* d) { hlist_add_head_rcu(&d->d_hash, d_hash_bucket(d->d_name.hash)); }

// The dentry must be unhashed on entry, because adding a node that is already on a chain corrupts
// that chain. Its d_name.hash must be final too, since it selects the bucket.
void d_rehash(dentry* d)
{
    spin_guard g(&d->d_lockref.lock);
    __d_rehash(d);
}

namespace {

// Unlinks from the bucket (or from the superblock's roots) and leaves the
// forward pointer intact, so that RCU walkers on it reach the rest of the
// chain.
void ___d_drop(dentry* d)
{
    if (d_unhashed(d))
        return;
    hlist_del_init_rcu(&d->d_hash);
}

}  // namespace

// Call with d_lock held, as d_drop does. Does nothing for a dentry that is already unhashed, so
// its sequence is not disturbed needlessly.
void __d_drop(dentry* d)
{
    if (d_unhashed(d))
        return;
    ___d_drop(d);
    // Makes lock-free lookups that sampled d_seq before the removal fail their recheck, so they do
    // not go on using a dentry that has left the hash.
    write_seqcount_invalidate(&d->d_seq);
}

void d_drop(dentry* d)
{
    spin_guard g(&d->d_lockref.lock);
    __d_drop(d);
}

// ---- Lookup -------------------------------------------------------------------

namespace {

// The comparing variant of the lock-free lookup: the name and its length
// must be read as one consistent pair before the parent's d_compare sees
// them.
dentry* __d_lookup_rcu_op_compare(const dentry* parent, const qstr* name, unsigned* seqp)
{
    u32 hash = name->hash;
    for (hlist_node* n = rcu_dereference(d_hash_bucket(hash)->first); n; n = rcu_dereference(n->next)) {
        dentry* d = owner_of<&dentry::d_hash>(n);
        unsigned seq;
    seqretry:
        // Sampled before any field is read, so that the recheck below covers the parent, the hash
        // state and the name together.
        seq = raw_seqcount_begin(&d->d_seq);
        if (READ_ONCE(d->d_parent) != parent)
            continue;
        if (d_unhashed(d))
            continue;
        if (READ_ONCE(d->d_name.hash) != hash)
            continue;
        unsigned tlen = READ_ONCE(d->d_name.len);
        const char* tname = reinterpret_cast<const char*>(READ_ONCE(d->d_name.name));
        if (read_seqcount_retry(&d->d_seq, seq)) {
            barrier();
            // Retries this same dentry instead of the whole chain. A length from one name paired
            // with the text of another could send d_compare past the end of the shorter one.
            goto seqretry;
        }
        if (parent->d_op->d_compare(d, tlen, tname, name) != 0)
            continue;
        *seqp = seq;
        return d;
    }
    return nullptr;
}

}  // namespace

// Takes no lock and no reference. The caller must be in an RCU read section, and must check *seqp
// against d_seq before relying on the result, as d_alloc_parallel does. *seqp is written only on a
// match.
dentry* __d_lookup_rcu(const dentry* parent, const qstr* name, unsigned* seqp)
{
    if (unlikely(parent->d_flags & DCACHE_OP_COMPARE))
        return __d_lookup_rcu_op_compare(parent, name, seqp);

    u32 hash = name->hash;
    u32 len = name->len;
    for (hlist_node* n = rcu_dereference(d_hash_bucket(hash)->first); n; n = rcu_dereference(n->next)) {
        dentry* d = owner_of<&dentry::d_hash>(n);
        unsigned seq = raw_seqcount_begin(&d->d_seq);
        if (READ_ONCE(d->d_parent) != parent)
            continue;
        if (d_unhashed(d))
            continue;
        // Length and hash in one step before the characters are touched.
        if (hashlen_create(READ_ONCE(d->d_name.hash), READ_ONCE(d->d_name.len)) != hashlen_create(hash, len))
            continue;
        if (memcmp(READ_ONCE(d->d_name.name), name->name, len) != 0)
            continue;
        *seqp = seq;
        return d;
    }
    return nullptr;
}

// The parent's operations decide how names compare, not the child's. In the plain case lengths are
// compared first, so memcmp stays within both names; a d_compare result of 0 means equal.
bool d_same_name(const dentry* d, const dentry* parent, const qstr* name)
{
    if (likely(!(parent->d_flags & DCACHE_OP_COMPARE))) {
        if (d->d_name.len != name->len)
            return false;
        return memcmp(d->d_name.name, name->name, name->len) == 0;
    }
    return parent->d_op->d_compare(d, d->d_name.len, reinterpret_cast<const char*>(d->d_name.name), name) == 0;
}

dentry* __d_lookup(const dentry* parent, const qstr* name)
{
    u32 hash = name->hash;
    rcu_read_guard rcu;
    for (hlist_node* n = rcu_dereference(d_hash_bucket(hash)->first); n; n = rcu_dereference(n->next)) {
        dentry* d = owner_of<&dentry::d_hash>(n);
        // A cheap filter without the lock, so that d_lock is taken only for dentries whose hash
        // matches.
        if (d->d_name.hash != hash)
            continue;
        spin_guard lock(&d->d_lockref.lock);
        // Parent, hash state and name are tested under d_lock because a rename or d_drop may have
        // come in since the dentry was reached.
        if (d->d_parent != parent || d_unhashed(d) || !d_same_name(d, parent, name))
            continue;
        // Counted while d_lock is still held, so d_drop cannot slip in between the checks and the
        // reference.
        d->d_lockref.count++;
        return d;
    }
    return nullptr;
}

// A rename can move a dentry to another chain during the walk and make a present name look absent.
// A miss therefore counts only if rename_lock did not change, while a hit was verified under
// d_lock and needs no such check.
dentry* d_lookup(const dentry* parent, const qstr* name)
{
    dentry* d;
    unsigned seq;
    do {
        seq = read_seqbegin(&rename_lock);
        d = __d_lookup(parent, name);
        if (d)
            break;
    } while (read_seqretry(&rename_lock, seq));
    return d;
}

// Overwrites the hash in the caller's qstr, and the directory's d_hash may then replace it.
// Returns a referenced dentry, null on a miss, or an error pointer when d_hash fails.
dentry* d_hash_and_lookup(dentry* dir, qstr* name)
{
    name->hash = full_name_hash(dir, reinterpret_cast<const char*>(name->name), name->len);
    if (dir->d_flags & DCACHE_OP_HASH) {
        int err = dir->d_op->d_hash(dir, name);
        if (unlikely(err < 0))
            return ERR_PTR<dentry>(err);
    }
    return d_lookup(dir, name);
}

// ---- Aliases and parents ----------------------------------------------------

namespace {

// Takes the first alias, hashed or not. The caller holds i_lock, which keeps the alias on the list
// until the reference is taken.
dentry* __d_find_any_alias(inode* ino)
{
    if (hlist_empty(&ino->i_dentry))
        return nullptr;
    dentry* alias = owner_of<&dentry::d_alias>(ino->i_dentry.first);
    lockref_get(&alias->d_lockref);
    return alias;
}

dentry* __d_find_alias(inode* ino)
{
    // For a directory even an unhashed alias will do; for other inodes the loop below accepts only
    // hashed ones.
    if (S_ISDIR(ino->i_mode))
        return __d_find_any_alias(ino);
    for (dentry& alias : hlist_entries<&dentry::d_alias>(&ino->i_dentry)) {
        spin_guard g(&alias.d_lockref.lock);
        if (!d_unhashed(&alias)) {
            dget_dlock(&alias);
            return &alias;
        }
    }
    return nullptr;
}

}  // namespace

dentry* d_find_any_alias(inode* ino)
{
    spin_guard g(&ino->i_lock);
    return __d_find_any_alias(ino);
}

dentry* d_find_alias(inode* ino)
{
    // An unlocked look that spares taking i_lock when there are no aliases; the list is examined
    // again under the lock.
    if (hlist_empty(&ino->i_dentry))
        return nullptr;
    spin_guard g(&ino->i_lock);
    return __d_find_alias(ino);
}

dentry* dget_parent(dentry* d)
{
    // The fast way: a reference on whatever the parent is now, kept only if
    // no rename moved the dentry meanwhile.
    rcu_read_lock();
    // Sampled before d_parent is read, so a rename in between shows up in the recheck after the
    // reference is taken.
    unsigned seq = raw_seqcount_begin(&d->d_seq);
    dentry* ret = READ_ONCE(d->d_parent);
    // Fails on a count of zero instead of reviving it; the locked path below then settles the
    // matter.
    bool got = lockref_get_not_zero(&ret->d_lockref);
    rcu_read_unlock();
    if (likely(got)) {
        if (!read_seqcount_retry(&d->d_seq, seq))
            return ret;
        // The reference is on a former parent, so it is given back before trying again.
        dput(ret);
    }
    for (;;) {
        ret = READ_ONCE(d->d_parent);
        spin_lock(&ret->d_lockref.lock);
        if (likely(ret == d->d_parent))
            break;
        spin_unlock(&ret->d_lockref.lock);
    }
    // A child holds its parent: a parent without references (or dead) is a
    // broken count.
    BUG_ON(ret->d_lockref.count <= 0);
    ret->d_lockref.count++;
    spin_unlock(&ret->d_lockref.lock);
    return ret;
}

// ---- Names --------------------------------------------------------------------

void put_external_name(external_name* p)
{
    // Path walkers may still be reading the characters under RCU, so the last holder frees them
    // only after a grace period.
    if (atomic_dec_and_test(&p->u.count))
        kfree_rcu(p, u.head);
}

// Gives the caller a name that stays unchanged when the dentry is renamed later. Each snapshot
// needs one release_dentry_name_snapshot, or a long name's count is never dropped.
void take_dentry_name_snapshot(name_snapshot* name, dentry* d)
{
    spin_guard g(&d->d_lockref.lock);
    name->name = d->d_name;
    if (unlikely(dname_external(d))) {
        // Long text is shared by raising its count; only the pointer is copied.
        atomic_inc(&external_name_of(d)->u.count);
    } else {
        // Inline text lives in the dentry itself and can be overwritten, so it is copied with its
        // terminator and the pointer is turned to the snapshot's own array. A plain copy of the
        // structure would still point into the first one.
        memcpy(name->inline_name, d->d_iname, d->d_name.len + 1);
        name->name.name = name->inline_name;
    }
}

void release_dentry_name_snapshot(name_snapshot* name)
{
    // The pointer itself tells the two cases apart: anything other than the snapshot's own array
    // is shared external text.
    if (unlikely(name->name.name != name->inline_name))
        put_external_name(container_of(const_cast<unsigned char*>(name->name.name), external_name, name));
}

// ---- Parallel lookups -------------------------------------------------------

unsigned start_dir_add(inode* dir)
{
    // An even i_dir_seq means no addition is under way and an odd one means one is. From 6, the
    // winner stores 7 and returns 6; end_dir_add, given that 6, stores 8.
    for (;;) {
        unsigned n = READ_ONCE(dir->i_dir_seq);
        if (!(n & 1) && try_cmpxchg(&dir->i_dir_seq, &n, n + 1))
            return n;
        cond_resched();
    }
}

void end_dir_add(inode* dir, unsigned n, waitqueue_head* wq)
{
    // The release pairs with the acquire load in d_alloc_parallel: whoever sees the new even value
    // also sees the hash changes made before it.
    smp_store_release(&dir->i_dir_seq, n + 2);
    if (wq)
        wake_up_all(wq);
}

waitqueue_head* __d_lookup_unhash(dentry* d)
{
    hlist_head* b = in_lookup_bucket(d->d_parent, d->d_name.hash);
    (void)b;  // the bucket's bit lock has no state on this build
    // Cleared before the caller wakes the queue, because waiters loop for as long as this flag is
    // set.
    d->d_flags &= ~DCACHE_PAR_LOOKUP;
    __hlist_del(&d->d_in_lookup_hash);
    INIT_HLIST_NODE(&d->d_alias);
    // The queue is handed back instead of being woken here, so the caller chooses when to wake it.
    // It may pass it to end_dir_add, which accepts a queue for that purpose.
    waitqueue_head* wq = d->d_wait;
    INIT_LIST_HEAD(&d->d_lru);
    return wq;
}

void __d_lookup_unhash_wake(dentry* d)
{
    spin_lock(&d->d_lockref.lock);
    waitqueue_head* wq = __d_lookup_unhash(d);
    spin_unlock(&d->d_lockref.lock);
    wake_up_all(wq);
}

namespace {

// Sleeps until the dentry's lookup has ended. The queue belongs to the
// lookup's owner and lives while the dentry is in-lookup, so it is touched
// only while that is so; the entry leaves it when woken.
void d_wait_lookup(dentry* d)
{
    wait_entry wait;
    init_waitqueue_entry(&wait, current);
    wait.wake_fn = autoremove_wake_function;
    while (d_in_lookup(d)) {
        prepare_to_wait(d->d_wait, &wait, TASK_UNINTERRUPTIBLE);
        schedule();
    }
}

}  // namespace

// Returns an existing dentry with a reference, a new one marked in-lookup, or an error pointer. In
// the second case the caller owns the lookup and must end it through __d_lookup_unhash so that
// waiters can go on.
dentry* d_alloc_parallel(dentry* parent, const qstr* name, waitqueue_head* wq)
{
    u32 hash = name->hash;
    hlist_head* b = in_lookup_bucket(parent, hash);
    // Allocated before the RCU section because a GFP_KERNEL allocation may sleep. The same spare
    // serves all retries and is dropped if another dentry is found.
    dentry* new_dentry = d_alloc(parent, name);
    if (unlikely(!new_dentry))
        return ERR_PTR<dentry>(-ENOMEM);

retry:
    rcu_read_lock();
    // Read before the hash is searched, so that an addition finishing during the search is noticed
    // below.
    unsigned seq = smp_load_acquire(&parent->d_inode->i_dir_seq);
    unsigned r_seq = read_seqbegin(&rename_lock);
    unsigned d_seq;
    dentry* d = __d_lookup_rcu(parent, name, &d_seq);
    if (unlikely(d)) {
        // The dentry is already being torn down, so the search starts over instead of returning
        // it.
        if (!lockref_get_not_dead(&d->d_lockref)) {
            rcu_read_unlock();
            goto retry;
        }
        // The match was made without a reference; a changed sequence means the dentry may since
        // have been renamed or unhashed.
        if (read_seqcount_retry(&d->d_seq, d_seq)) {
            rcu_read_unlock();
            dput(d);
            goto retry;
        }
        rcu_read_unlock();
        dput(new_dentry);
        return d;
    }
    // A rename during the search may have hidden the name, so this miss proves nothing.
    if (unlikely(read_seqretry(&rename_lock, r_seq))) {
        rcu_read_unlock();
        goto retry;
    }
    // An in-lookup dentry of this name is becoming hashed right now: it may
    // have left the in-lookup hash without being in the dentry hash yet.
    if (unlikely(seq & 1)) {
        rcu_read_unlock();
        goto retry;
    }
    // Catches an addition that ran after the first read. If seq was 6 and is now 8, the name may
    // have been hashed just after the search missed it, and going on could create a second dentry
    // for it.
    if (unlikely(READ_ONCE(parent->d_inode->i_dir_seq) != seq)) {
        rcu_read_unlock();
        goto retry;
    }
    for (hlist_node* n = b->first; n; n = n->next) {
        d = owner_of<&dentry::d_in_lookup_hash>(n);
        if (d->d_name.hash != hash || d->d_parent != parent || !d_same_name(d, parent, name))
            continue;
        // Somebody is looking this name up: wait for the result.
        if (!lockref_get_not_dead(&d->d_lockref)) {
            rcu_read_unlock();
            goto retry;
        }
        // Waiting sleeps, so the RCU section ends first; the reference just taken keeps the dentry
        // alive.
        rcu_read_unlock();
        d_wait_lookup(d);
        // While this task slept, the dentry may have been left unhashed, renamed or moved, so the
        // result is used only if it still answers to this parent and name.
        if (unlikely(d->d_name.hash != hash || d->d_parent != parent || d_unhashed(d) ||
                     !d_same_name(d, parent, name))) {
            dput(d);
            goto retry;
        }
        dput(new_dentry);
        return d;
    }
    rcu_read_unlock();
    new_dentry->d_flags |= DCACHE_PAR_LOOKUP;
    // Only the pointer is stored, so the caller's queue must stay alive until the lookup has
    // ended.
    new_dentry->d_wait = wq;
    hlist_add_head(&new_dentry->d_in_lookup_hash, b);
    return new_dentry;
}

// ---- Boot ---------------------------------------------------------------------

int set_dhash_entries(char* str)
{
    if (!str)
        return 0;
    // Base 0 accepts decimal, 0x and octal forms. Text without digits gives 0, the same as setting
    // nothing.
    dhash_entries = unsigned(simple_strtoul(str, &str, 0));
    return 1;
}
__setup("dhash_entries=", set_dhash_entries);

namespace {

void dcache_alloc_hash(int flags)
{
    dentry_hashtable = static_cast<hlist_head*>(alloc_large_system_hash(
        "Dentry cache", sizeof(hlist_head), dhash_entries, 13, flags | HASH_ZERO, &d_hash_shift, nullptr, 2, 0));
    // The allocator returns the log2 of the bucket count, which becomes a right shift here: 2^20
    // buckets give 20, then 12. A single bucket would give 32, an undefined shift for a 32-bit
    // hash.
    d_hash_shift = 32 - d_hash_shift;
}

}  // namespace

void dcache_init()
{
    // Only the inline name may be copied to or from user space. SLAB_PANIC stops the boot on
    // failure, so the result is not checked.
    dentry_cache = kmem_cache_create_usercopy("dentry", sizeof(dentry), 8,
                                              SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | CACHE_MEM_SPREAD | SLAB_ACCOUNT,
                                              offsetof(dentry, d_iname), DNAME_INLINE_LEN, nullptr);
    // A start-up that skipped the early step (the host's tests) gets its
    // table here.
    if (!dentry_hashtable)
        dcache_alloc_hash(0);
}

// Must run before the first lookup, since both hash tables are set up here. HASH_EARLY asks for
// boot-time memory, and dcache_init later keeps this table.
void vfs_caches_init_early()
{
    for (hlist_head& h : in_lookup_hashtable)
        INIT_HLIST_HEAD(&h);
    dcache_alloc_hash(HASH_EARLY);
    inode_init_early();
}

void vfs_caches_init()
{
    // The whole 4096-byte object is open to user copies, which do_getcwd needs because its text
    // can start anywhere in the buffer.
    names_cachep = kmem_cache_create_usercopy("names_cache", 4096, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, 0, 4096,
                                              nullptr);
    // Comes ahead of the set-up steps below because __d_alloc uses dentry_cache without checking
    // that it exists.
    dcache_init();
    inode_init();
    files_init();
    files_maxfiles_init();
    mnt_init();
    bdev_cache_init();
    chrdev_init();
}

EXPORT_SYMBOL(d_alloc);
EXPORT_SYMBOL(d_alloc_anon);
EXPORT_SYMBOL(d_alloc_name);
EXPORT_SYMBOL(d_alloc_parallel);
EXPORT_SYMBOL(__d_drop);
EXPORT_SYMBOL(d_drop);
EXPORT_SYMBOL(d_find_alias);
EXPORT_SYMBOL(d_find_any_alias);
EXPORT_SYMBOL(d_hash_and_lookup);
EXPORT_SYMBOL(d_lookup);
EXPORT_SYMBOL(__d_lookup_unhash_wake);
EXPORT_SYMBOL(d_mark_dontcache);
EXPORT_SYMBOL(d_rehash);
EXPORT_SYMBOL(d_same_name);
EXPORT_SYMBOL(d_set_d_op);
EXPORT_SYMBOL(d_set_fallthru);
EXPORT_SYMBOL(dget_parent);
EXPORT_SYMBOL(full_name_hash);
EXPORT_SYMBOL(hashlen_string);
EXPORT_SYMBOL(names_cachep);
EXPORT_SYMBOL(release_dentry_name_snapshot);
EXPORT_SYMBOL(take_dentry_name_snapshot);

}  // namespace orvek
