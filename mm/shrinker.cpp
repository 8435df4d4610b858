// Shrinkers and the slab-shrinking pass of reclaim.
#include <orvek/atomic.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/rcupdate.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/shrinker.h>
#include <orvek/slab.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Registration order; readers are the shrinking passes, writers registration
// and removal.
LIST_HEAD(shrinker_list);
DECLARE_RWSEM(shrinker_rwsem);

constexpr long SHRINK_BATCH = 128;

// The share of one shrinker's objects a pass asks for: freeable >> priority,
// scaled by 4 / seeks, so that a cache whose objects are cheap to recreate
// is trimmed harder; seeks 0 means half of everything.
u64 shrink_delta(unsigned long freeable, int priority, int seeks)
{
    if (seeks)
        return (u64(freeable >> priority) * 4) / unsigned(seeks);
    return freeable / 2;
}

unsigned long do_shrink_slab(shrink_control* sc, shrinker* s, int priority)
{
    unsigned long freed = 0;
    long batch_size = s->batch ? s->batch : SHRINK_BATCH;
    long scanned = 0;

    unsigned long freeable = s->count_objects(s, sc);
    if (freeable == 0 || freeable == SHRINK_EMPTY)
        return 0;

    // Work that earlier passes left undone; the count is taken, and what
    // this pass leaves is added back at the end.
    atomic_t* deferred = &s->nr_deferred[(s->flags & SHRINKER_NUMA_AWARE) ? sc->nid : 0];
    long nr = atomic_xchg(deferred, 0);

    u64 delta = shrink_delta(freeable, priority, s->seeks);
    u64 total_scan = (u64(nr) >> priority) + delta;
    total_scan = total_scan < u64(freeable) * 2 ? total_scan : u64(freeable) * 2;

    // A cache smaller than a batch is still scanned in one call once the
    // whole of it is due, so that tight memory can empty it.
    while (total_scan >= u64(batch_size) || total_scan >= freeable) {
        unsigned long nr_to_scan = total_scan < u64(batch_size) ? static_cast<unsigned long>(total_scan) : batch_size;
        sc->nr_to_scan = nr_to_scan;
        sc->nr_scanned = nr_to_scan;
        unsigned long ret = s->scan_objects(s, sc);
        if (ret == SHRINK_STOP)
            break;
        freed += ret;
        count_vm_events(SLABS_SCANNED, long(sc->nr_scanned));
        total_scan -= sc->nr_scanned;
        scanned += long(sc->nr_scanned);
        cond_resched();
    }

    s64 next = s64(nr) + s64(delta) - scanned;
    if (next < 0)
        next = 0;
    if (u64(next) > u64(freeable) * 2)
        next = s64(freeable) * 2;
    if (next)
        atomic_add(int(next), deferred);
    return freed;
}

}  // namespace

int prealloc_shrinker(shrinker* s, const char*, ...)
{
    s->flags &= ~SHRINKER_MEMCG_AWARE;
    s->nr_deferred = static_cast<atomic_t*>(kcalloc(1, sizeof(atomic_t), GFP_KERNEL));
    if (!s->nr_deferred)
        return -ENOMEM;
    return 0;
}

void register_shrinker_prepared(shrinker* s)
{
    rwsem_write_guard guard(&shrinker_rwsem);
    list_add_tail(&s->list, &shrinker_list);
    s->flags |= SHRINKER_REGISTERED;
}

int register_shrinker(shrinker* s, const char* fmt, ...)
{
    int err = prealloc_shrinker(s, "%s", fmt);
    if (err)
        return err;
    register_shrinker_prepared(s);
    return 0;
}

void free_prealloced_shrinker(shrinker* s)
{
    if (s->flags & SHRINKER_MEMCG_AWARE) {
        rwsem_write_guard guard(&shrinker_rwsem);
        return;
    }
    kfree(s->nr_deferred);
    s->nr_deferred = nullptr;
}

void unregister_shrinker(shrinker* s)
{
    if (!(s->flags & SHRINKER_REGISTERED))
        return;
    {
        rwsem_write_guard guard(&shrinker_rwsem);
        list_del(&s->list);
        s->flags &= ~SHRINKER_REGISTERED;
    }
    kfree(s->nr_deferred);
    s->nr_deferred = nullptr;
}

void synchronize_shrinkers()
{
    rwsem_write_guard guard(&shrinker_rwsem);
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, int priority)
{
    unsigned long freed = 0;
    // Reclaim never waits for a registration: it skips the pass instead.
    if (!down_read_trylock(&shrinker_rwsem))
        goto out;
    for (shrinker& s : list_entries<&shrinker::list>(&shrinker_list)) {
        shrink_control sc = {.gfp_mask = gfp_mask, .nid = nid, .nr_to_scan = 0, .nr_scanned = 0, .memcg = nullptr};
        unsigned long ret = do_shrink_slab(&sc, &s, priority);
        freed += ret;
        // A waiting registration ends the pass; report progress so that the
        // caller does not take the early end for failure.
        if (rwsem_is_contended(&shrinker_rwsem)) {
            freed = freed ? freed : 1;
            break;
        }
    }
    up_read(&shrinker_rwsem);
    // What the shrinkers freed through RCU (dentries, inodes, their names)
    // keeps its slab pages until a grace period ends, and a busy reclaimer
    // may wait in vain for a tick to end one: its allocation would fail, or
    // kill a task, with the cache already emptied. Reclaim may sleep, so the
    // reclaimer is at a quiescent state: the callbacks run now, and the
    // pages they free count as this reclaim's work.
    if (freed)
        rcu_qs_run_callbacks();
out:
    cond_resched();
    return freed;
}

void drop_slab()
{
    unsigned long freed;
    int shift = 0;
    do {
        if (fatal_signal_pending(current))
            return;
        freed = shrink_slab(GFP_KERNEL, 0, 0);
    } while ((freed >> shift++) > 1);
}

EXPORT_SYMBOL(register_shrinker);
EXPORT_SYMBOL(synchronize_shrinkers);
EXPORT_SYMBOL(unregister_shrinker);

}  // namespace orvek
