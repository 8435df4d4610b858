// The neighbour table engine: hashing and lookup, creation with its garbage
// collection thresholds, hash growth, the forced and periodic collections,
// device flushes, parameter sets and table registration. Resolution and
// output are in neigh_resolve.cpp; messages in neigh_netlink.cpp.
//
// Locking: see <orvek/neighbour.h>. Writers of the chains hold the table
// lock as writer with bottom halves off; entries and hash sets are freed a
// grace period after they were unlinked.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/stacktrace.h>
#include <orvek/random.h>
#include <orvek/ratelimit.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

#include "neigh_internal.h"

namespace orvek {

// Stores neighbour entries in chained hash buckets keyed by protocol address and device, and
// limits how many there are. neigh_lookup walks the chains without the table lock, while
// ___neigh_create builds an entry first and links it under that lock after a second search.
// Removal unlinks an entry, marks it dead and drops the table's reference, so the memory outlives
// both remaining holders and lockless walkers. Allocation pressure triggers the forced collection,
// and a work item that requeues itself ages out idle entries. neigh_table_init has to run before a
// table is used, and neigh_table_clear takes it down again.
neigh_table* neigh_tables[NEIGH_TBL_SLOTS];

namespace {

// Used in two ways: as the pause between forced collections while the count is between gc_thresh2
// and gc_thresh3, and as the age since updated_at beyond which a forced collection may drop an
// entry.
constexpr unsigned long NEIGH_FORCED_GC_GAP = 5 * HZ;
constexpr unsigned long NEIGH_RERANDOMISE_GAP = 300 * HZ;
constexpr u64 NEIGH_FORCED_GC_BUDGET_NS = 1000000;  // 1 ms

// The set holds 1 << shift chains, so a shift of 3 gives 8. GFP_ATOMIC is needed because
// neigh_hash_grow calls this with the table lock held, where sleeping is not allowed. Returns null
// with nothing left allocated on failure.
neigh_hash_set* neigh_hash_alloc(unsigned int shift)
{
    auto* ret = static_cast<neigh_hash_set*>(kmalloc(sizeof(neigh_hash_set), GFP_ATOMIC));
    if (!ret)
        return nullptr;
    size_t size = (size_t(1) << shift) * sizeof(neighbour*);
    // Arrays of up to one page come from the general allocator; the rest
    // from whole pages (the general allocator serves both here).
    ret->buckets = static_cast<neighbour**>(kzalloc(size, GFP_ATOMIC));
    if (!ret->buckets) {
        kfree(ret);
        return nullptr;
    }
    ret->shift = shift;
    // Forcing the low bit makes each seed odd and therefore never zero.
    for (u32& seed : ret->seeds)
        seed = get_random_u32() | 1;
    return ret;
}

// Frees the bucket array and the set, not the entries: by then neigh_hash_grow has moved them to
// the new set, or the table has been flushed.
void neigh_hash_free_rcu(rcu_callback* head)
{
    auto* nht = owner_of<&neigh_hash_set::rcu_link>(head);
    kfree(nht->buckets);
    kfree(nht);
}

neigh_hash_set* neigh_hash_locked(neigh_table* tbl) { return tbl->hash_set; }

// Table lock held: doubles the chains, rehashing with fresh seeds.
void neigh_hash_grow(neigh_table* tbl, unsigned int new_shift)
{
    NEIGH_CACHE_STAT_INC(tbl, hash_grows);
    neigh_hash_set* old = neigh_hash_locked(tbl);
    neigh_hash_set* nht = neigh_hash_alloc(new_shift);
    if (!nht)
        return;  // longer chains, still correct
    for (u32 i = 0; i < (1u << old->shift); i++) {
        neighbour* next;
        for (neighbour* n = old->buckets[i]; n; n = next) {
            // The link has to be saved first, because the entry itself is moved and its chain_next
            // is overwritten two lines further down.
            next = n->chain_next;
            u32 hash = neigh_hash_bucket(tbl, nht, n->key, n->device);
            n->chain_next = nht->buckets[hash];
            rcu_assign_pointer(nht->buckets[hash], n);
        }
    }
    // The new set is published once all entries are on it, so a lookup that starts from it sees
    // full chains. The old array stays until a grace period has passed, for lookups that are still
    // indexing it.
    rcu_assign_pointer(tbl->hash_set, nht);
    call_rcu(&old->rcu_link, neigh_hash_free_rcu);
}

// Table lock held: unlinks ndel from its chain when only the table holds it.
bool neigh_del(neighbour* ndel, neighbour** np, neigh_table* tbl)
{
    bool retval = false;
    // np must be the link that points at ndel. A lockless lookup can still gain a reference after
    // the count is read; its holder then has a dead entry, whose memory lasts until that reference
    // is dropped.
    write_lock(&ndel->entry_lock);
    if (refcount_read(&ndel->refs) == 1) {
        rcu_assign_pointer(*np, ndel->chain_next);
        neigh_mark_dead(ndel);
        retval = true;
    }
    write_unlock(&ndel->entry_lock);
    // Done after the entry lock is dropped, since neigh_destroy takes that lock itself when the
    // last reference goes.
    if (retval)
        neigh_cleanup_and_release(ndel);
    return retval;
}

// Takes the table lock itself, so callers must not hold it. Walks gc_candidates from the front,
// where the entries listed longest are, and returns how many it removed; neigh_alloc treats zero
// as no room gained.
int neigh_forced_gc(neigh_table* tbl)
{
    // The goal is to get back to gc_thresh2, not to empty the table. With 1025 counted and a
    // gc_thresh2 of 512, the walk stops after 513 removals.
    int max_clean = atomic_read(&tbl->gc_count) - tbl->gc_thresh2;
    u64 tmax = ktime_get_ns() + NEIGH_FORCED_GC_BUDGET_NS;
    unsigned long tref = jiffies - NEIGH_FORCED_GC_GAP;
    int shrunk = 0;
    int loop = 0;
    bool by_deadline = false;

    NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
    write_lock_bh(&tbl->table_lock);
    neighbour* n;
    neighbour* tmp;
    list_for_each_entry_safe (n, tmp, &tbl->gc_candidates, gc_link) {
        if (refcount_read(&n->refs) == 1) {
            bool remove = false;
            write_lock(&n->entry_lock);
            // Entries that failed, need no resolution or have a multicast key go at any age;
            // others go when updated_at is more than NEIGH_FORCED_GC_GAP old.
            if ((n->state == NUD_UNREACHABLE) || (n->state == NUD_NO_RESOLVE) ||
                (tbl->key_is_multicast && tbl->key_is_multicast(n->key)) ||
                !time_in_range(n->updated_at, tref, jiffies))
                remove = true;
            // neigh_remove_one ends up in neigh_del, which takes the entry lock again and repeats
            // the reference test, so the lock must be dropped here.
            write_unlock(&n->entry_lock);
            if (remove && neigh_remove_one(n, tbl))
                shrunk++;
            if (shrunk >= max_clean)
                break;
            // The clock is read once per 16 sole-held entries examined, which keeps its cost low
            // while still bounding the time spent with bottom halves off.
            if (++loop == 16) {
                if (ktime_get_ns() > tmax) {
                    by_deadline = true;
                    break;
                }
                loop = 0;
            }
        }
    }
    // A run cut short by the time budget leaves the stamp alone, so the next allocation above
    // gc_thresh2 need not wait out the gap before collecting again.
    if (!by_deadline)
        WRITE_ONCE(tbl->last_forced_gc, jiffies);
    write_unlock_bh(&tbl->table_lock);
    return shrunk;
}

void neigh_free_rcu(rcu_callback* head) { kfree(owner_of<&neighbour::rcu_link>(head)); }

// The creator's reference and one per entry using the set keep it allocated; the last put frees
// it.
void neigh_parms_put(neigh_parms* parms)
{
    if (refcount_dec_and_test(&parms->refs))
        kfree(parms);
}

void neigh_parms_destroy_rcu(rcu_callback* head) { neigh_parms_put(owner_of<&neigh_parms::rcu_link>(head)); }

// Returns an unlinked entry with one reference, which becomes the table's when ___neigh_create
// links it. May run a forced collection, so the table lock must not be held.
neighbour* neigh_alloc(neigh_table* tbl, net_device* dev, u32 flags, bool exempt_from_gc)
{
    if (!exempt_from_gc) {
        // The slot is counted before the limits are tested, so parallel creators see one another.
        // Subtracting one gives the number before this entry: with gc_thresh3 at 1024, the 1025th
        // counted entry sees 1024 and must collect.
        int entries = atomic_add_return(1, &tbl->gc_count) - 1;
        if (entries >= tbl->gc_thresh3 ||
            (entries >= tbl->gc_thresh2 && time_after(jiffies, READ_ONCE(tbl->last_forced_gc) + NEIGH_FORCED_GC_GAP))) {
            // Failing to free anything is fatal at gc_thresh3 only; between the two thresholds the
            // allocation goes ahead regardless. One removed entry is enough to proceed even at the
            // upper limit.
            if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
                pr_info_ratelimited("neighbour: %s: neighbor table overflow!\n", tbl->name);
                NEIGH_CACHE_STAT_INC(tbl, table_fulls);
                atomic_dec(&tbl->gc_count);
                return nullptr;
            }
        }
    }
    auto* n = static_cast<neighbour*>(kzalloc(tbl->entry_bytes, GFP_ATOMIC));
    if (!n) {
        if (!exempt_from_gc)
            atomic_dec(&tbl->gc_count);
        return nullptr;
    }
    skb_queue_head_init(&n->pending);
    rwlock_init(&n->entry_lock);
    seqlock_init(&n->ha_seq);
    seqlock_init(&n->header_cache.hh_lock);
    n->updated_at = n->used_at = jiffies;
    n->state = NUD_UNSET;
    // Until resolution installs another output function, packets sent through the entry go to the
    // blackhole.
    n->output_fn = neigh_blackhole;
    n->ntf_flags = flags;
    n->params = &tbl->defaults;
    // This reference is the one neigh_destroy puts through n->params.
    refcount_inc(&tbl->defaults.refs);
    timer_setup(&n->state_timer, neigh_timer_handler, 0);
    NEIGH_CACHE_STAT_INC(tbl, allocs);
    n->table = tbl;
    refcount_set(&n->refs, 1);
    // The entry counts as dead until it is linked. The error paths of ___neigh_create rely on
    // this, because neigh_destroy refuses an entry that is not dead.
    n->is_dead = 1;
    // List membership is tested with list_empty, so both links must start out pointing at
    // themselves.
    INIT_LIST_HEAD(&n->gc_link);
    INIT_LIST_HEAD(&n->managed_link);
    atomic_inc(&tbl->entry_count);
    return n;
}

// Table lock held: chain walk for an exact (key bytes, device) match.
neighbour* neigh_find_locked(neigh_table* tbl, neigh_hash_set* nht, u32 hash, const void* pkey, net_device* dev)
{
    for (neighbour* n = nht->buckets[hash]; n; n = n->chain_next)
        if (dev == n->device && !memcmp(n->key, pkey, tbl->key_length))
            return n;
    return nullptr;
}

// A deferrable timer does not wake an idle processor, so the work may run later than its delay
// says.
void neigh_deferrable_work_init(delayed_work* dw, work_func_t fn)
{
    INIT_WORK(&dw->work, fn);
    timer_setup(&dw->timer, delayed_work_timer_fn, TIMER_IRQSAFE | TIMER_DEFERRABLE);
}

void neigh_periodic_work(work_struct* work)
{
    neigh_table* tbl = owner_of<&neigh_table::periodic_work>(to_delayed_work(work));
    NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
    write_lock_bh(&tbl->table_lock);
    neigh_hash_set* nht = neigh_hash_locked(tbl);
    // Redrawing the reachable times keeps them from staying fixed for the life of the table. The
    // base value is read afresh, so a changed setting also takes effect here.
    if (time_after(jiffies, tbl->last_rerandomise + NEIGH_RERANDOMISE_GAP)) {
        tbl->last_rerandomise = jiffies;
        neigh_parms* p;
        list_for_each_entry (p, &tbl->parms_all, table_link)
            p->reachable_jiffies = int(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
    }
    // Below gc_thresh1 nothing is aged out, however long it has been idle; the work still requeues
    // itself.
    if (atomic_read(&tbl->entry_count) >= tbl->gc_thresh1) {
        for (u32 i = 0; i < (1u << nht->shift); i++) {
            neighbour** np = &nht->buckets[i];
            neighbour* n;
            while ((n = *np) != nullptr) {
                write_lock(&n->entry_lock);
                unsigned int state = n->state;
                // Permanent, externally learned and timer-driven entries are passed over. The walk
                // must step np on, or it would look at the same entry forever.
                if ((state & (NUD_PERMANENT | NUD_TIMED)) || (n->ntf_flags & NTF_EXTERN_LEARNED)) {
                    write_unlock(&n->entry_lock);
                    np = &n->chain_next;
                    continue;
                }
                // A confirmation later than the last use counts as use, unless its stamp lies in
                // the future.
                if (time_before(n->used_at, n->confirmed_at) && time_is_before_eq_jiffies(n->confirmed_at))
                    n->used_at = n->confirmed_at;
                // The range is half open: with used_at 1000 and a stale time of 6000 jiffies, the
                // entry is kept through 6999 and may go at 7000. A failed entry does not wait, but
                // neither goes while someone else holds it.
                if (refcount_read(&n->refs) == 1 &&
                    (state == NUD_UNREACHABLE ||
                     !time_in_range_open(jiffies, n->used_at,
                                         n->used_at + unsigned(neigh_var(n->params, NEIGH_VAR_GC_STALETIME))))) {
                    // After the unlink, *np already names the next entry, so np stays where it is.
                    rcu_assign_pointer(*np, n->chain_next);
                    neigh_mark_dead(n);
                    write_unlock(&n->entry_lock);
                    neigh_cleanup_and_release(n);
                    continue;
                }
                write_unlock(&n->entry_lock);
                np = &n->chain_next;
            }
            // Yield between chains; the set may have grown meanwhile.
            write_unlock_bh(&tbl->table_lock);
            cond_resched();
            write_lock_bh(&tbl->table_lock);
            // If the set grew during the pause, the old pointer may be freed soon; the loop
            // condition then also uses the new shift.
            nht = neigh_hash_locked(tbl);
        }
    }
    // Runs at half the base reachable time: a base of 30000 jiffies gives a delay of 15000.
    queue_delayed_work(system_power_efficient_wq, &tbl->periodic_work,
                       unsigned(neigh_var(&tbl->defaults, NEIGH_VAR_BASE_REACHABLE_TIME)) >> 1);
    write_unlock_bh(&tbl->table_lock);
}

// Table lock held: unlinks the device's entries (all with dev null).
void neigh_flush_dev(neigh_table* tbl, net_device* dev, bool skip_perm)
{
    neigh_hash_set* nht = neigh_hash_locked(tbl);
    for (u32 h = 0; h < (1u << nht->shift); h++) {
        neighbour** np = &nht->buckets[h];
        neighbour* n;
        while ((n = *np) != nullptr) {
            if ((dev && n->device != dev) || (skip_perm && (n->state & NUD_PERMANENT))) {
                np = &n->chain_next;
                continue;
            }
            rcu_assign_pointer(*np, n->chain_next);
            write_lock(&n->entry_lock);
            neigh_del_timer(n);
            neigh_mark_dead(n);
            // When the table is the sole holder this reset is skipped, since neigh_destroy empties
            // the queue itself.
            if (refcount_read(&n->refs) != 1) {
                // Still held elsewhere: it stays, dead, and discards.
                skb_queue_purge_reason(&n->pending, SKB_DROP_REASON_QUEUE_PURGE);
                n->queue_bytes = 0;
                n->output_fn = neigh_blackhole;
                // A usable entry becomes one that needs no resolution, so a remaining holder does
                // not start resolving a dead entry.
                n->state = (n->state & NUD_USABLE) ? NUD_NO_RESOLVE : NUD_UNSET;
            }
            write_unlock(&n->entry_lock);
            neigh_cleanup_and_release(n);
        }
    }
}

// Table lock held: unlinks the device's proxy entries onto *freelist.
void pneigh_unlink_dev(neigh_table* tbl, net_device* dev, bool skip_perm, pneigh_entry** freelist)
{
    for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
        pneigh_entry** np = &tbl->proxy_buckets[h];
        pneigh_entry* n;
        while ((n = *np) != nullptr) {
            if ((skip_perm && n->is_permanent) || (dev && n->device != dev)) {
                np = &n->chain_next;
                continue;
            }
            *np = n->chain_next;
            // chain_next is reused to link the free list, so moving an entry needs no memory and
            // cannot fail.
            n->chain_next = *freelist;
            *freelist = n;
        }
    }
}

// Runs without the table lock, so the destructor and the device put happen outside it. The next
// link is read before the entry is freed.
void pneigh_free_list(neigh_table* tbl, pneigh_entry* freelist)
{
    while (freelist) {
        pneigh_entry* n = freelist;
        freelist = n->chain_next;
        if (tbl->proxy_dtor)
            tbl->proxy_dtor(n);
        dev_put(n->device);
        kfree(n);
    }
}

// Unlinks under the table lock and does the remaining work after it. A null dev means all devices;
// skip_perm keeps permanent entries, which is how a lost carrier differs from a device going down.
int __neigh_ifdown(neigh_table* tbl, net_device* dev, bool skip_perm)
{
    pneigh_entry* freelist = nullptr;
    write_lock_bh(&tbl->table_lock);
    neigh_flush_dev(tbl, dev, skip_perm);
    pneigh_unlink_dev(tbl, dev, skip_perm, &freelist);
    write_unlock_bh(&tbl->table_lock);
    pneigh_free_list(tbl, freelist);
    pneigh_queue_purge(&tbl->proxy_backlog, dev ? dev_net(dev) : nullptr, tbl->family);
    // Packets of other namespaces may remain in the backlog, and the timer must go on serving
    // them.
    if (skb_queue_empty(&tbl->proxy_backlog))
        timer_delete_sync(&tbl->proxy_clock);
    return 0;
}

}  // namespace

// Spreads the time over half to one and a half times base: 30000 gives 15000 to 44999. Zero stays
// zero, which also avoids asking for a random number below zero.
unsigned long neigh_rand_reach_time(unsigned long base)
{
    return base ? get_random_u32_below(u32(base)) + (base >> 1) : 0;
}

// The caller holds the table lock as writer. gc_count drops when the entry is on the collection
// list, and list_del_init empties the link, so a second call does not count it down twice.
void neigh_mark_dead(neighbour* n)
{
    n->is_dead = 1;
    if (!list_empty(&n->gc_link)) {
        list_del_init(&n->gc_link);
        atomic_dec(&n->table->gc_count);
    }
    if (!list_empty(&n->managed_link))
        list_del_init(&n->managed_link);
}

void neigh_cleanup_and_release(neighbour* neigh)
{
    __neigh_notify(neigh, RTM_DELNEIGH, 0, 0);
    call_netevent_notifiers(NETEV_NEIGH_UPDATE, neigh);
    neigh_release(neigh);
}

// Call after a change of state or flags, with neither lock held; the order is table lock, then
// entry lock. Exempt entries leave the list and gc_count together, and others join both.
void neigh_update_gc_list(neighbour* n)
{
    neigh_table* tbl = n->table;
    write_lock_bh(&tbl->table_lock);
    write_lock(&n->entry_lock);
    // A dead entry must not get back on a list, because the removal that would take it off has
    // already happened.
    if (!n->is_dead) {
        bool exempt = (n->state & NUD_PERMANENT) || (n->ntf_flags & NTF_EXTERN_LEARNED);
        bool on_list = !list_empty(&n->gc_link);
        if (exempt && on_list) {
            list_del_init(&n->gc_link);
            atomic_dec(&tbl->gc_count);
        } else if (!exempt && !on_list) {
            list_add_tail(&n->gc_link, &tbl->gc_candidates);
            atomic_inc(&tbl->gc_count);
        }
    }
    write_unlock(&n->entry_lock);
    write_unlock_bh(&tbl->table_lock);
}

// Works like neigh_update_gc_list, but follows the managed flag and has no counter to adjust.
void neigh_update_managed_list(neighbour* n)
{
    neigh_table* tbl = n->table;
    write_lock_bh(&tbl->table_lock);
    write_lock(&n->entry_lock);
    if (!n->is_dead) {
        bool managed = n->ntf_flags & NTF_MANAGED_ENTRY;
        bool on_list = !list_empty(&n->managed_link);
        if (!managed && on_list)
            list_del_init(&n->managed_link);
        else if (managed && !on_list)
            list_add_tail(&n->managed_link, &tbl->managed_set);
    }
    write_unlock(&n->entry_lock);
    write_unlock_bh(&tbl->table_lock);
}

// Needs the table lock held as writer and the entry lock free. The chain is found by rehashing the
// key, and the entry is matched by pointer; false means it was not linked or is held elsewhere.
bool neigh_remove_one(neighbour* ndel, neigh_table* tbl)
{
    neigh_hash_set* nht = neigh_hash_locked(tbl);
    u32 hash = neigh_hash_bucket(tbl, nht, ndel->key, ndel->device);
    neighbour** np = &nht->buckets[hash];
    for (neighbour* n; (n = *np) != nullptr; np = &n->chain_next)
        if (n == ndel)
            return neigh_del(n, np, tbl);
    return false;
}

neighbour* neigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev)
{
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    rcu_read_guard rcu;
    neigh_hash_set* nht = rcu_dereference(tbl->hash_set);
    u32 hash = neigh_hash_bucket(tbl, nht, pkey, dev);
    neighbour* found = nullptr;
    for (neighbour* n = rcu_dereference(nht->buckets[hash]); n; n = rcu_dereference(n->chain_next)) {
        if (n->device == dev && tbl->key_equal(n, pkey)) {
            NEIGH_CACHE_STAT_INC(tbl, hits);
            // A walker can still reach an entry whose last reference has gone. Raising the count
            // from zero would revive memory already due to be freed, so this case is reported as
            // not found. On success the caller owns the new reference.
            if (refcount_inc_not_zero(&n->refs))
                found = n;
            break;
        }
    }
    return found;
}

// Returns an entry or an error pointer, never null. If the key already exists, that entry is
// returned instead of the new one. Without want_ref the caller gets no reference and must rely on
// the RCU read side to keep the entry from being freed.
neighbour* ___neigh_create(neigh_table* tbl, const void* pkey, net_device* dev, u32 flags, bool exempt_from_gc,
                           bool want_ref)
{
    neighbour* n1;
    neighbour* n = neigh_alloc(tbl, dev, flags, exempt_from_gc);
    int error;
    if (!n)
        return ERR_PTR<neighbour>(-ENOBUFS);
    memcpy(n->key, pkey, tbl->key_length);
    n->device = dev;
    dev_hold(dev);
    if (tbl->ctor && (error = tbl->ctor(n)) < 0)
        goto out_neigh_release;
    if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_construct &&
        (error = dev->netdev_ops->ndo_neigh_construct(dev, n)) < 0)
        goto out_neigh_release;
    if (n->params->setup_hook && (error = n->params->setup_hook(n)) < 0)
        goto out_neigh_release;
    // Backdated by twice the base time, which is longer than any window neigh_rand_reach_time can
    // draw, so the new entry does not pass for recently confirmed.
    n->confirmed_at = jiffies - (unsigned long)(neigh_var(n->params, NEIGH_VAR_BASE_REACHABLE_TIME) << 1);

    write_lock_bh(&tbl->table_lock);
    {
        neigh_hash_set* nht = neigh_hash_locked(tbl);
        // entry_count already includes the new entry, so with 8 chains the ninth entry causes the
        // growth to 16. If growing fails, the old set is read back and used.
        if (u32(atomic_read(&tbl->entry_count)) > (1u << nht->shift)) {
            neigh_hash_grow(tbl, nht->shift + 1);
            nht = neigh_hash_locked(tbl);
        }
        // The entry's own key: the constructor may have replaced the one
        // asked for (every entry of a loopback or point-to-point device
        // keys on 0.0.0.0), and lookups hash what the entry holds.
        u32 hash = neigh_hash_bucket(tbl, nht, n->key, dev);
        // neigh_parms_release sets this flag under the same lock, so no entry is linked with a
        // parameter set that has been retired.
        if (n->params->is_dead) {
            error = -EINVAL;
            goto out_tbl_unlock;
        }
        // Another creator may have linked the same key since the caller's lookup; searching under
        // the lock keeps it from being entered twice.
        n1 = neigh_find_locked(tbl, nht, hash, n->key, dev);
        if (n1) {
            if (want_ref)
                neigh_clone(n1);
            write_unlock_bh(&tbl->table_lock);
            // The unused entry was not put on the collection list, so neigh_mark_dead will not
            // undo its count and it must be done here.
            if (!exempt_from_gc)
                atomic_dec(&tbl->gc_count);
            neigh_release(n);
            return n1;
        }
        n->is_dead = 0;
        if (!exempt_from_gc)
            list_add_tail(&n->gc_link, &tbl->gc_candidates);
        if (n->ntf_flags & NTF_MANAGED_ENTRY)
            list_add_tail(&n->managed_link, &tbl->managed_set);
        if (want_ref)
            neigh_clone(n);
        // The entry's own link is set before the bucket points to it, so lockless walkers do not
        // lose the rest of the chain.
        n->chain_next = nht->buckets[hash];
        rcu_assign_pointer(nht->buckets[hash], n);
    }
    write_unlock_bh(&tbl->table_lock);
    return n;

out_tbl_unlock:
    write_unlock_bh(&tbl->table_lock);
out_neigh_release:
    if (!exempt_from_gc)
        atomic_dec(&tbl->gc_count);
    neigh_release(n);
    return ERR_PTR<neighbour>(error);
}

neighbour* __neigh_create(neigh_table* tbl, const void* pkey, net_device* dev, bool want_ref)
{
    return ___neigh_create(tbl, pkey, dev, 0, false, want_ref);
}

// An entry still marked alive may be reachable through the table, so it is reported and left
// allocated rather than freed.
void neigh_destroy(neighbour* neigh)
{
    net_device* dev = neigh->device;
    NEIGH_CACHE_STAT_INC(neigh->table, destroys);
    if (!neigh->is_dead) {
        pr_warn("neighbour: Destroying alive neighbour %p\n", static_cast<void*>(neigh));
        dump_stack();
        return;
    }
    if (neigh_del_timer(neigh))
        pr_warn("neighbour: Impossible event\n");
    write_lock_bh(&neigh->entry_lock);
    skb_queue_purge_reason(&neigh->pending, SKB_DROP_REASON_QUEUE_PURGE);
    write_unlock_bh(&neigh->entry_lock);
    neigh->queue_bytes = 0;
    // The driver hook still uses the device, so it has to run before the reference is put.
    if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_destroy)
        dev->netdev_ops->ndo_neigh_destroy(dev, neigh);
    dev_put(dev);
    neigh_parms_put(neigh->params);
    atomic_dec(&neigh->table->entry_count);
    // The memory waits for a grace period because lookups may still be standing on this entry or
    // following its chain_next.
    call_rcu(&neigh->rcu_link, neigh_free_rcu);
}

// The callback runs with the table read-locked and bottom halves off: it must not sleep, nor
// remove entries, which needs the lock as writer.
void neigh_for_each(neigh_table* tbl, void (*cb)(neighbour*, void*), void* cookie)
{
    rcu_read_guard rcu;
    read_lock_bh(&tbl->table_lock);
    neigh_hash_set* nht = rcu_dereference(tbl->hash_set);
    for (u32 chain = 0; chain < (1u << nht->shift); chain++)
        for (neighbour* n = nht->buckets[chain]; n; n = n->chain_next)
            cb(n, cookie);
    read_unlock_bh(&tbl->table_lock);
}

// The caller holds the table lock as writer. The callback runs under the entry lock and returns
// nonzero to have the entry removed, whether or not others still hold it.
void __neigh_for_each_release(neigh_table* tbl, int (*cb)(neighbour*))
{
    neigh_hash_set* nht = neigh_hash_locked(tbl);
    for (u32 chain = 0; chain < (1u << nht->shift); chain++) {
        neighbour** np = &nht->buckets[chain];
        neighbour* n;
        while ((n = *np) != nullptr) {
            write_lock(&n->entry_lock);
            int release = cb(n);
            if (release) {
                rcu_assign_pointer(*np, n->chain_next);
                neigh_mark_dead(n);
            } else {
                np = &n->chain_next;
            }
            write_unlock(&n->entry_lock);
            if (release)
                neigh_cleanup_and_release(n);
        }
    }
}

// An address change drops permanent entries too, but leaves proxy entries and the proxy backlog
// alone.
void neigh_changeaddr(neigh_table* tbl, net_device* dev)
{
    write_lock_bh(&tbl->table_lock);
    neigh_flush_dev(tbl, dev, false);
    write_unlock_bh(&tbl->table_lock);
}

int neigh_carrier_down(neigh_table* tbl, net_device* dev) { return __neigh_ifdown(tbl, dev, true); }
int neigh_ifdown(neigh_table* tbl, net_device* dev) { return __neigh_ifdown(tbl, dev, false); }

// ---- Parameter sets ----

neigh_parms* neigh_parms_alloc(net_device* dev, neigh_table* tbl)
{
    // The copy brings along the defaults' reference count, list link and owner fields, so these
    // are set anew before the set is linked. The allocation may sleep.
    auto* p = static_cast<neigh_parms*>(kmemdup(&tbl->defaults, sizeof(tbl->defaults), GFP_KERNEL));
    if (!p)
        return nullptr;
    p->table = tbl;
    refcount_set(&p->refs, 1);
    p->reachable_jiffies = int(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
    p->proxy_queued = 0;
    dev_hold(dev);
    p->device = dev;
    p->netns = dev_net(dev);
    p->sysctl_set = nullptr;
    p->is_dead = 0;
    // A nonzero result from the driver rejects the set; it is not linked yet, so freeing it
    // directly is enough.
    if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_setup && dev->netdev_ops->ndo_neigh_setup(dev, p)) {
        dev_put(dev);
        kfree(p);
        return nullptr;
    }
    write_lock_bh(&tbl->table_lock);
    list_add(&p->table_link, &tbl->defaults.table_link);
    write_unlock_bh(&tbl->table_lock);
    p->values_set = 0;
    return p;
}

// Null and the table's built-in defaults are ignored. The creator's reference is put after a grace
// period, and entries still using the set keep it allocated beyond that.
void neigh_parms_release(neigh_table* tbl, neigh_parms* parms)
{
    if (!parms || parms == &tbl->defaults)
        return;
    write_lock_bh(&tbl->table_lock);
    list_del(&parms->table_link);
    parms->is_dead = 1;
    write_unlock_bh(&tbl->table_lock);
    dev_put(parms->device);
    parms->device = nullptr;
    call_rcu(&parms->rcu_link, neigh_parms_destroy_rcu);
}

// ---- Registration ----

void neigh_table_init(int index, neigh_table* tbl)
{
    INIT_LIST_HEAD(&tbl->parms_all);
    INIT_LIST_HEAD(&tbl->gc_candidates);
    INIT_LIST_HEAD(&tbl->managed_set);
    list_add(&tbl->defaults.table_link, &tbl->parms_all);
    tbl->defaults.netns = &init_net;
    tbl->defaults.table = tbl;
    refcount_set(&tbl->defaults.refs, 1);
    tbl->defaults.reachable_jiffies =
        int(neigh_rand_reach_time(neigh_var(&tbl->defaults, NEIGH_VAR_BASE_REACHABLE_TIME)));
    tbl->defaults.proxy_queued = 0;

    tbl->counters = static_cast<neigh_stats*>(kzalloc(sizeof(neigh_stats), GFP_KERNEL));
    if (!tbl->counters)
        panic("cannot create neighbour cache statistics");
    if (neigh_stat_proc_create(tbl))
        panic("cannot create neighbour proc dir entry");
    tbl->hash_set = neigh_hash_alloc(3);
    tbl->proxy_buckets = static_cast<pneigh_entry**>(kzalloc((PNEIGH_HASHMASK + 1) * sizeof(pneigh_entry*), GFP_KERNEL));
    if (!tbl->hash_set || !tbl->proxy_buckets)
        panic("cannot allocate neighbour cache hashes");
    // Rounds up to a multiple of 8, so a sum of 301 becomes 304. A size preset by the table is
    // kept, with a warning if it is not such a multiple.
    if (!tbl->entry_bytes)
        tbl->entry_bytes = (offsetof(neighbour, key) + tbl->key_length + 7) & ~7u;
    else
        WARN_ON(tbl->entry_bytes % 8);

    rwlock_init(&tbl->table_lock);
    neigh_deferrable_work_init(&tbl->periodic_work, neigh_periodic_work);
    queue_delayed_work(system_power_efficient_wq, &tbl->periodic_work, unsigned(tbl->defaults.reachable_jiffies));
    neigh_deferrable_work_init(&tbl->managed_probe_work, neigh_managed_work);
    queue_delayed_work(system_power_efficient_wq, &tbl->managed_probe_work, 0);
    timer_setup(&tbl->proxy_clock, neigh_proxy_process, 0);
    skb_queue_head_init(&tbl->proxy_backlog);
    tbl->last_forced_gc = jiffies;
    // Set ahead of the present, so the first redraw comes NEIGH_RERANDOMISE_GAP after this later
    // point.
    tbl->last_rerandomise = jiffies + 20 * unsigned(tbl->defaults.reachable_jiffies);
    neigh_tables[index] = tbl;
}

int neigh_table_clear(int index, neigh_table* tbl)
{
    // The table is unpublished first and readers are waited out, then the work items and timer are
    // stopped, before anything they use is freed.
    WRITE_ONCE(neigh_tables[index], nullptr);
    synchronize_rcu();
    cancel_delayed_work_sync(&tbl->managed_probe_work);
    cancel_delayed_work_sync(&tbl->periodic_work);
    timer_delete_sync(&tbl->proxy_clock);
    pneigh_queue_purge(&tbl->proxy_backlog, nullptr, tbl->family);
    neigh_ifdown(tbl, nullptr);
    // entry_count falls in neigh_destroy, so a nonzero value after the flush means that references
    // are still held somewhere.
    if (atomic_read(&tbl->entry_count))
        pr_crit("neighbour: neighbour leakage\n");
    call_rcu(&tbl->hash_set->rcu_link, neigh_hash_free_rcu);
    tbl->hash_set = nullptr;
    kfree(tbl->proxy_buckets);
    tbl->proxy_buckets = nullptr;
    neigh_stat_proc_remove(tbl);
    kfree(tbl->counters);
    tbl->counters = nullptr;
    return 0;
}

}  // namespace orvek
