// Dentry lifetime: dropping references, keeping unused dentries on their
// superblock's LRU with a second-chance bit, killing and freeing, private
// shrink lists, the memory-pressure scan, the subtree walk and the subtree
// operations built on it, mount-point marks and the "dentry-state" counters.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/slab.h>
#include <orvek/sysctl.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

// ---- LRU and shrink-list membership -------------------------------------------
//
// The legal states of d_lru: on nothing (neither bit), on the superblock's
// LRU (DCACHE_LRU_LIST), on a private shrink list (both bits). Each step
// warns unless the dentry is in the one state it starts from.

namespace {

unsigned lru_state(const dentry* d) { return d->d_flags & (DCACHE_SHRINK_LIST | DCACHE_LRU_LIST); }

}  // namespace

void d_lru_add(dentry* d)
{
    WARN_ON_ONCE(lru_state(d) != 0);
    d->d_flags |= DCACHE_LRU_LIST;
    this_cpu_add_dentry(&dentry_counters::nr_unused, 1);
    if (d_is_negative(d))
        this_cpu_add_dentry(&dentry_counters::nr_negative, 1);
    WARN_ON_ONCE(!list_lru_add(&d->d_sb->s_dentry_lru, &d->d_lru));
}

void d_lru_del(dentry* d)
{
    WARN_ON_ONCE(lru_state(d) != DCACHE_LRU_LIST);
    d->d_flags &= ~DCACHE_LRU_LIST;
    this_cpu_add_dentry(&dentry_counters::nr_unused, -1);
    if (d_is_negative(d))
        this_cpu_add_dentry(&dentry_counters::nr_negative, -1);
    WARN_ON_ONCE(!list_lru_del(&d->d_sb->s_dentry_lru, &d->d_lru));
}

void d_shrink_del(dentry* d)
{
    WARN_ON_ONCE(lru_state(d) != (DCACHE_SHRINK_LIST | DCACHE_LRU_LIST));
    list_del_init(&d->d_lru);
    d->d_flags &= ~(DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
    this_cpu_add_dentry(&dentry_counters::nr_unused, -1);
}

void d_shrink_add(dentry* d, list_head* list)
{
    WARN_ON_ONCE(lru_state(d) != 0);
    list_add(&d->d_lru, list);
    d->d_flags |= DCACHE_SHRINK_LIST | DCACHE_LRU_LIST;
    this_cpu_add_dentry(&dentry_counters::nr_unused, 1);
}

namespace {

// Under the LRU's own lock, during a scan.
void d_lru_isolate(list_lru_one* lru, dentry* d)
{
    WARN_ON_ONCE(lru_state(d) != DCACHE_LRU_LIST);
    d->d_flags &= ~DCACHE_LRU_LIST;
    this_cpu_add_dentry(&dentry_counters::nr_unused, -1);
    if (d_is_negative(d))
        this_cpu_add_dentry(&dentry_counters::nr_negative, -1);
    list_lru_isolate(lru, &d->d_lru);
}

void d_lru_shrink_move(list_lru_one* lru, dentry* d, list_head* list)
{
    WARN_ON_ONCE(lru_state(d) != DCACHE_LRU_LIST);
    d->d_flags |= DCACHE_SHRINK_LIST;
    if (d_is_negative(d))
        this_cpu_add_dentry(&dentry_counters::nr_negative, -1);
    list_lru_isolate_move(lru, &d->d_lru, list);
}

}  // namespace

// ---- Freeing and killing --------------------------------------------------------

namespace {

void __d_free(rcu_head* head)
{
    dentry* d = container_of(head, dentry, d_rcu);
    kmem_cache_free(dentry_cache, d);
}

void __d_free_external(rcu_head* head)
{
    dentry* d = container_of(head, dentry, d_rcu);
    kfree(external_name_of(d));
    kmem_cache_free(dentry_cache, d);
}

}  // namespace

void dentry_free(dentry* d)
{
    WARN_ON(!hlist_unhashed(&d->d_alias));
    if (unlikely(dname_external(d))) {
        external_name* p = external_name_of(d);
        if (likely(atomic_dec_and_test(&p->u.count))) {
            call_rcu(&d->d_rcu, __d_free_external);
            return;
        }
    }
    // Lock-free readers may still walk through a dentry they can reach.
    if (!(d->d_flags & DCACHE_NORCU))
        call_rcu(&d->d_rcu, __d_free);
    else
        __d_free(&d->d_rcu);
}

namespace {

// Takes a dead dentry off its parent's children, leaving its forward link
// on the next live sibling that is not a cursor: a walk resuming from it
// never lands on a cursor, which may move.
void dentry_unlist(dentry* d)
{
    d->d_flags |= DCACHE_DENTRY_KILLED;
    if (unlikely(list_empty(&d->d_child)))
        return;
    list_head* prev = d->d_child.prev;
    list_head* next = d->d_child.next;
    next->prev = prev;
    prev->next = next;
    dentry* parent = d->d_parent;
    while (d->d_child.next != &parent->d_subdirs) {
        dentry* n = owner_of<&dentry::d_child>(d->d_child.next);
        if (likely(!(n->d_flags & DCACHE_DENTRY_CURSOR)))
            break;
        d->d_child.next = n->d_child.next;
    }
}

}  // namespace

dentry* __dentry_kill(dentry* d)
{
    dentry* parent = IS_ROOT(d) ? nullptr : d->d_parent;

    lockref_mark_dead(&d->d_lockref);
    if (d->d_flags & DCACHE_OP_PRUNE)
        d->d_op->d_prune(d);
    if ((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
        d_lru_del(d);
    __d_drop(d);
    if (parent)
        dentry_unlist(d);
    else
        d->d_flags |= DCACHE_DENTRY_KILLED;
    if (d->d_inode)
        dentry_unlink_inode(d);
    this_cpu_add_dentry(&dentry_counters::nr_dentry, -1);
    if (d->d_op && d->d_op->d_release)
        d->d_op->d_release(d);

    // On somebody's shrink list the owner of the list frees it.
    if (d->d_flags & DCACHE_SHRINK_LIST)
        d->d_flags |= DCACHE_MAY_FREE;
    else
        dentry_free(d);
    cond_resched();
    return parent;
}

// ---- Dropping references ---------------------------------------------------

namespace {

// Whether a dentry that lost its last user stays cached; if so it goes on
// the LRU (or, already there, gets its second chance).
bool retain_dentry(dentry* d)
{
    WARN_ON(d_in_lookup(d));
    if (unlikely(d_unhashed(d)))
        return false;
    if (unlikely(d->d_flags & DCACHE_DISCONNECTED))
        return false;
    if (unlikely(d->d_flags & DCACHE_OP_DELETE)) {
        if (d->d_op->d_delete(d))
            return false;
    }
    if (unlikely(d->d_flags & DCACHE_DONTCACHE))
        return false;
    d->d_lockref.count = 0;
    if (unlikely(!(d->d_flags & DCACHE_LRU_LIST)))
        d_lru_add(d);
    else if (unlikely(!(d->d_flags & DCACHE_REFERENCED)))
        d->d_flags |= DCACHE_REFERENCED;
    return true;
}

// Drops one count. True when the caller now holds the last one (the count
// stays 1) and must decide; false when nothing more is to be done.
bool drop_one(dentry* d)
{
    spin_guard g(&d->d_lockref.lock);
    if (unlikely(d->d_lockref.count <= 0)) {
        WARN_ONCE(1, "dput of a dentry without references\n");
        return false;
    }
    if (d->d_lockref.count > 1) {
        d->d_lockref.count--;
        return false;
    }
    return true;
}

}  // namespace

void dput(dentry* d)
{
    while (d) {
        if (!drop_one(d))
            return;
        if (retain_dentry(d))
            return;
        // The dead child's reference on its parent is dropped next.
        d = __dentry_kill(d);
    }
}

void __dput_to_list(dentry* d, list_head* list)
{
    if (d->d_flags & DCACHE_SHRINK_LIST) {
        // The list's owner will deal with it.
        --d->d_lockref.count;
    } else {
        if (d->d_flags & DCACHE_LRU_LIST)
            d_lru_del(d);
        if (!--d->d_lockref.count)
            d_shrink_add(d, list);
    }
}

void dput_to_list(dentry* d, list_head* list)
{
    if (!drop_one(d))
        return;
    if (retain_dentry(d))
        return;
    __dput_to_list(d, list);
}

void shrink_dentry_list(list_head* list)
{
    while (!list_empty(list)) {
        dentry* d = owner_of<&dentry::d_lru>(list->prev);
        if (d->d_lockref.count != 0) {
            // In use again, or killed by someone else while listed here.
            bool can_free = d->d_lockref.count < 0 && (d->d_flags & DCACHE_MAY_FREE);
            d_shrink_del(d);
            if (can_free)
                dentry_free(d);
            continue;
        }
        d_shrink_del(d);
        if (!IS_ROOT(d))
            __dput_to_list(d->d_parent, list);
        // The parent's reference went to the list above.
        __dentry_kill(d);
    }
}

// ---- The memory-pressure scan ---------------------------------------------

namespace {

lru_status dentry_lru_isolate(list_head* item, list_lru_one* lru, spinlock_t*, void* arg)
{
    auto* freeable = static_cast<list_head*>(arg);
    dentry* d = owner_of<&dentry::d_lru>(item);
    if (!spin_trylock(&d->d_lockref.lock))
        return LRU_SKIP;
    // Taken again since it was listed: it leaves the LRU, and comes back at
    // its next last reference.
    if (d->d_lockref.count) {
        d_lru_isolate(lru, d);
        spin_unlock(&d->d_lockref.lock);
        return LRU_REMOVED;
    }
    if (d->d_flags & DCACHE_REFERENCED) {
        d->d_flags &= ~DCACHE_REFERENCED;
        spin_unlock(&d->d_lockref.lock);
        return LRU_ROTATE;
    }
    d_lru_shrink_move(lru, d, freeable);
    spin_unlock(&d->d_lockref.lock);
    return LRU_REMOVED;
}

lru_status dentry_lru_isolate_shrink(list_head* item, list_lru_one* lru, spinlock_t*, void* arg)
{
    auto* freeable = static_cast<list_head*>(arg);
    dentry* d = owner_of<&dentry::d_lru>(item);
    if (!spin_trylock(&d->d_lockref.lock))
        return LRU_SKIP;
    d_lru_shrink_move(lru, d, freeable);
    spin_unlock(&d->d_lockref.lock);
    return LRU_REMOVED;
}

}  // namespace

long prune_dcache_sb(superblock* sb, shrink_control* sc)
{
    LIST_HEAD(dispose);
    unsigned long freed =
        list_lru_walk_one(&sb->s_dentry_lru, sc->nid, sc->memcg, dentry_lru_isolate, &dispose, &sc->nr_to_scan);
    shrink_dentry_list(&dispose);
    return long(freed);
}

void shrink_dcache_sb(superblock* sb)
{
    do {
        LIST_HEAD(dispose);
        list_lru_walk(&sb->s_dentry_lru, dentry_lru_isolate_shrink, &dispose, 1024);
        shrink_dentry_list(&dispose);
    } while (list_lru_count(&sb->s_dentry_lru) > 0);
}

// ---- The subtree walk -------------------------------------------------------

void d_walk(dentry* parent, void* data, d_walk_ret (*enter)(void* data, dentry* d))
{
    dentry* this_parent;
    list_head* next;
    int seq = 0;
    bool retry = true;
again:
    read_seqbegin_or_lock(&rename_lock, &seq);
    this_parent = parent;
    switch (enter(data, this_parent)) {
    case D_WALK_CONTINUE:
        break;
    case D_WALK_QUIT:
    case D_WALK_SKIP:
        goto out;
    case D_WALK_NORETRY:
        retry = false;
        break;
    }
repeat:
    next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        list_head* tmp = next;
        dentry* d = owner_of<&dentry::d_child>(tmp);
        next = tmp->next;
        if (unlikely(d->d_flags & DCACHE_DENTRY_CURSOR))
            continue;
        switch (enter(data, d)) {
        case D_WALK_CONTINUE:
            break;
        case D_WALK_QUIT:
            goto out;
        case D_WALK_NORETRY:
            retry = false;
            break;
        case D_WALK_SKIP:
            continue;
        }
        if (!list_empty(&d->d_subdirs)) {
            this_parent = d;
            goto repeat;
        }
    }
    // This level is done: go back up and on with the next sibling.
    rcu_read_lock();
ascend:
    if (this_parent != parent) {
        dentry* child = this_parent;
        this_parent = child->d_parent;
        // A rename may have moved us under another parent.
        if (need_seqretry(&rename_lock, seq))
            goto rename_retry;
        // A child killed meanwhile kept its forward link: go on from there,
        // to the first sibling still alive.
        do {
            next = child->d_child.next;
            if (next == &this_parent->d_subdirs)
                goto ascend;
            child = owner_of<&dentry::d_child>(next);
        } while (unlikely(child->d_flags & DCACHE_DENTRY_KILLED));
        rcu_read_unlock();
        goto resume;
    }
    if (need_seqretry(&rename_lock, seq))
        goto rename_retry;
    rcu_read_unlock();
out:
    done_seqretry(&rename_lock, seq);
    return;

rename_retry:
    rcu_read_unlock();
    BUG_ON(seq & 1);
    if (!retry)
        return;
    seq = 1;
    goto again;
}

// ---- Shrinking a subtree ---------------------------------------------------

namespace {

struct select_data {
    dentry* start;
    union {
        long found;
        dentry* victim;
    };
    list_head dispose;
};

d_walk_ret select_collect(void* data_, dentry* d)
{
    auto* data = static_cast<select_data*>(data_);
    if (data->start == d)
        return D_WALK_CONTINUE;
    if (d->d_flags & DCACHE_SHRINK_LIST) {
        data->found++;
    } else {
        if (d->d_flags & DCACHE_LRU_LIST)
            d_lru_del(d);
        if (!d->d_lockref.count) {
            d_shrink_add(d, &data->dispose);
            data->found++;
        }
    }
    // Once something is collected, return it to the caller soon: it may
    // need the processor, and a restart would only find the same again.
    if (!list_empty(&data->dispose))
        return need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
    return D_WALK_CONTINUE;
}

d_walk_ret select_collect2(void* data_, dentry* d)
{
    auto* data = static_cast<select_data*>(data_);
    if (data->start == d)
        return D_WALK_CONTINUE;
    if (d->d_flags & DCACHE_SHRINK_LIST) {
        if (!d->d_lockref.count) {
            data->victim = d;
            return D_WALK_QUIT;
        }
    } else {
        if (d->d_flags & DCACHE_LRU_LIST)
            d_lru_del(d);
        if (!d->d_lockref.count)
            d_shrink_add(d, &data->dispose);
    }
    if (!list_empty(&data->dispose))
        return need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
    return D_WALK_CONTINUE;
}

}  // namespace

void shrink_dcache_parent(dentry* parent)
{
    for (;;) {
        select_data data = {.start = parent, .found = 0, .dispose = {}};
        INIT_LIST_HEAD(&data.dispose);
        d_walk(parent, &data, select_collect);
        if (!list_empty(&data.dispose)) {
            shrink_dentry_list(&data.dispose);
            continue;
        }
        cond_resched();
        if (!data.found)
            break;
        // Only dentries on other tasks' shrink lists are left: kill one of
        // them here; its list's owner frees it.
        data.victim = nullptr;
        d_walk(parent, &data, select_collect2);
        if (data.victim && data.victim->d_lockref.count == 0) {
            dentry* victim = data.victim;
            if (!IS_ROOT(victim))
                __dput_to_list(victim->d_parent, &data.dispose);
            __dentry_kill(victim);
        }
        if (!list_empty(&data.dispose))
            shrink_dentry_list(&data.dispose);
    }
}

namespace {

d_walk_ret umount_check(void* data, dentry* d)
{
    // Busy descendants are reported instead of their ancestors.
    if (!list_empty(&d->d_subdirs))
        return D_WALK_CONTINUE;
    // The tree's root holding its own reference is fine.
    if (d == data && d->d_lockref.count == 1)
        return D_WALK_CONTINUE;
    if (d->d_lockref.count <= 0)
        return D_WALK_CONTINUE;
    inode* ino = d->d_inode;
    superblock* sb = d->d_sb;
    WARN(1, "BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", d, ino ? ino->i_ino : 0ul, d,
         d->d_lockref.count, sb->s_type ? sb->s_type->name : "", sb->s_id);
    return D_WALK_CONTINUE;
}

void do_one_tree(dentry* d)
{
    shrink_dcache_parent(d);
    d_walk(d, d, umount_check);
    d_drop(d);
    dput(d);
}

}  // namespace

void shrink_dcache_for_umount(superblock* sb)
{
    if (WARN(down_read_trylock(&sb->s_umount), "s_umount should've been locked"))
        up_read(&sb->s_umount);
    dentry* d = sb->s_root;
    sb->s_root = nullptr;
    if (d)
        do_one_tree(d);
    while (!hlist_empty(&sb->s_roots)) {
        d = dget(owner_of<&dentry::d_hash>(sb->s_roots.first));
        do_one_tree(d);
    }
}

namespace {

d_walk_ret find_submount(void* data, dentry* d)
{
    if (d_mountpoint(d)) {
        *static_cast<dentry**>(data) = dget_dlock(d);
        return D_WALK_QUIT;
    }
    return D_WALK_CONTINUE;
}

}  // namespace

void d_invalidate(dentry* d)
{
    bool had_submounts = false;
    {
        spin_guard g(&d->d_lockref.lock);
        if (d_unhashed(d))
            return;
        __d_drop(d);
    }
    if (!d->d_inode)
        return;
    shrink_dcache_parent(d);
    for (;;) {
        dentry* victim = nullptr;
        d_walk(d, &victim, find_submount);
        if (!victim) {
            if (had_submounts)
                shrink_dcache_parent(d);
            return;
        }
        had_submounts = true;
        __detach_mounts(victim);
        dput(victim);
    }
}

void d_prune_aliases(inode* ino)
{
restart:
    for (dentry& d : hlist_entries<&dentry::d_alias>(&ino->i_dentry)) {
        if (d.d_lockref.count)
            continue;
        dentry* parent = __dentry_kill(&d);
        dput(parent);
        goto restart;
    }
}

namespace {

d_walk_ret d_genocide_kill(void* data, dentry* d)
{
    if (d != data) {
        if (d_unhashed(d) || !d->d_inode)
            return D_WALK_SKIP;
        if (!(d->d_flags & DCACHE_GENOCIDE)) {
            d->d_flags |= DCACHE_GENOCIDE;
            d->d_lockref.count--;
        }
    }
    return D_WALK_CONTINUE;
}

}  // namespace

void d_genocide(dentry* root) { d_walk(root, root, d_genocide_kill); }

// ---- Mount points and ancestry -----------------------------------------------

int d_set_mounted(dentry* d)
{
    int ret = -ENOENT;
    write_seqlock(&rename_lock);
    for (dentry* p = d->d_parent; !IS_ROOT(p); p = p->d_parent) {
        if (unlikely(d_unhashed(p)))
            goto out;
    }
    if (!d_unlinked(d)) {
        ret = -EBUSY;
        if (!d_mountpoint(d)) {
            d->d_flags |= DCACHE_MOUNTED;
            ret = 0;
        }
    }
out:
    write_sequnlock(&rename_lock);
    return ret;
}

namespace {

struct check_mount {
    vfsmount* mnt;
    bool mounted;
};

d_walk_ret path_check_mount(void* data, dentry* d)
{
    auto* info = static_cast<check_mount*>(data);
    if (likely(!d_mountpoint(d)))
        return D_WALK_CONTINUE;
    vfsmount* mnt = __lookup_mnt(info->mnt, d);
    if (mnt && !mnt_is_sync_umount(mnt)) {
        info->mounted = true;
        return D_WALK_QUIT;
    }
    return D_WALK_CONTINUE;
}

}  // namespace

bool path_has_submounts(const path* parent)
{
    check_mount data = {.mnt = parent->mnt, .mounted = false};
    d_walk(parent->dentry, &data, path_check_mount);
    return data.mounted;
}

dentry* d_ancestor(dentry* p1, dentry* p2)
{
    for (dentry* p = p2; !IS_ROOT(p); p = p->d_parent) {
        if (p->d_parent == p1)
            return p;
    }
    return nullptr;
}

bool is_subdir(dentry* new_dentry, dentry* old_dentry)
{
    if (new_dentry == old_dentry)
        return true;
    rcu_read_lock();
    unsigned seq = read_seqbegin(&rename_lock);
    bool result = d_ancestor(old_dentry, new_dentry) != nullptr;
    rcu_read_unlock();
    if (read_seqretry(&rename_lock, seq)) {
        write_seqlock(&rename_lock);
        result = d_ancestor(old_dentry, new_dentry) != nullptr;
        write_sequnlock(&rename_lock);
    }
    return result;
}

// ---- "dentry-state" -----------------------------------------------------------

constinit dentry_stat_t dentry_stat = {.nr_dentry = 0, .nr_unused = 0, .age_limit = 45, .want_pages = 0,
                                       .nr_negative = 0, .dummy = 0};

int proc_nr_dentry(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    dentry_stat.nr_dentry = dcache_counters.nr_dentry > 0 ? dcache_counters.nr_dentry : 0;
    dentry_stat.nr_unused = dcache_counters.nr_unused > 0 ? dcache_counters.nr_unused : 0;
    dentry_stat.nr_negative = dcache_counters.nr_negative > 0 ? dcache_counters.nr_negative : 0;
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

namespace {

ctl_table fs_dcache_sysctls[] = {
    {.procname = "dentry-state", .data = &dentry_stat, .maxlen = sizeof(dentry_stat), .mode = 0444,
     .proc_handler = proc_nr_dentry},
};

int dcache_sysctls_initcall()
{
    init_fs_dcache_sysctls();
    return 0;
}

}  // namespace

void init_fs_dcache_sysctls() { register_sysctl_init("fs", fs_dcache_sysctls, "fs_dcache_sysctls"); }
fs_initcall(dcache_sysctls_initcall);

EXPORT_SYMBOL(d_invalidate);
EXPORT_SYMBOL(d_prune_aliases);
EXPORT_SYMBOL(dput);
EXPORT_SYMBOL(is_subdir);
EXPORT_SYMBOL(path_has_submounts);
EXPORT_SYMBOL(shrink_dcache_parent);
EXPORT_SYMBOL(shrink_dcache_sb);

}  // namespace orvek
