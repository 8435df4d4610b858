// The lock core: records, the per-inode context, POSIX ranges with merge
// and split, whole-file flock locks, waiters in a tree below the lock that
// blocks them, the bounded deadlock walk, and removal at close.
//
// Every change of an inode's lists happens under its context lock with the
// global semaphore held shared; waiter links change under the blocker lock.
// Nothing under either lock sleeps: spare records are allocated before and
// freed after.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kdev_t.h>
#include <orvek/list.h>
#include <orvek/module.h>
#include <orvek/percpu-rwsem.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "locks_internal.h"

namespace orvek {

// Taken shared around every change of the lists; nothing here takes it
// exclusively.
percpu_rwsem file_rwsem;

namespace {

kmem_cache* flctx_cache;
kmem_cache* filelock_cache;

// Over every fl_blocker, fl_blocked_requests and fl_blocked_member link and
// the blocked-owner hash.
spinlock_t blocked_lock_lock;

// Waiting requests whose blocker is a non-OFD POSIX lock, by owner: the
// deadlock walk finds what an owner waits for without scanning every waiter.
constexpr unsigned BLOCKED_HASH_BITS = 7;
hlist_head blocked_hash[1u << BLOCKED_HASH_BITS];

// Owners compared by one deadlock walk, less one.
constexpr int MAX_DEADLK_ITERATIONS = 10;

unsigned posix_owner_key(const file_lock* fl)
{
    return (u32(reinterpret_cast<uintptr_t>(fl->fl_owner)) * 0x61C88647u) >> (32 - BLOCKED_HASH_BITS);
}

void locks_insert_global_blocked(file_lock* waiter)
{
    hlist_add_head(&waiter->fl_link, &blocked_hash[posix_owner_key(waiter)]);
}

void locks_delete_global_blocked(file_lock* waiter) { hlist_del_init(&waiter->fl_link); }

bool posix_same_owner(const file_lock* a, const file_lock* b) { return a->fl_owner == b->fl_owner; }

bool locks_overlap(const file_lock* a, const file_lock* b)
{
    return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

// Two locks conflict when either of them is a write lock.
}  // namespace

bool locks_conflict(const file_lock* caller, const file_lock* sys)
{
    return caller->fl_type == F_WRLCK || sys->fl_type == F_WRLCK;
}

namespace {

bool posix_locks_conflict(const file_lock* caller, const file_lock* sys)
{
    if (!IS_POSIX(sys) || posix_same_owner(caller, sys))
        return false;
    if (!locks_overlap(caller, sys))
        return false;
    return locks_conflict(caller, sys);
}

// A test for F_UNLCK (OFD only) reports the caller's own overlapping lock.
bool posix_test_locks_conflict(const file_lock* caller, const file_lock* sys)
{
    if (caller->fl_type == F_UNLCK) {
        if (!IS_POSIX(sys) || !posix_same_owner(caller, sys))
            return false;
        return locks_overlap(caller, sys);
    }
    return posix_locks_conflict(caller, sys);
}

bool flock_locks_conflict(const file_lock* caller, const file_lock* sys)
{
    if (!IS_FLOCK(sys) || caller->fl_file == sys->fl_file)
        return false;
    return locks_conflict(caller, sys);
}


void __locks_unlink_block(file_lock* waiter)
{
    locks_delete_global_blocked(waiter);
    list_del_init(&waiter->fl_blocked_member);
}

// Releases every request waiting behind blocker; each one's fl_blocker is
// cleared last, after which its task owns the record again.
void __locks_wake_up_blocks(file_lock* blocker)
{
    while (!list_empty(&blocker->fl_blocked_requests)) {
        file_lock* waiter = list_first_entry(&blocker->fl_blocked_requests, file_lock, fl_blocked_member);
        __locks_unlink_block(waiter);
        if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
            waiter->fl_lmops->lm_notify(waiter);
        else
            wake_up(&waiter->fl_wait);
        smp_store_release(&waiter->fl_blocker, nullptr);
    }
}

}  // namespace

void locks_wake_up_blocks(file_lock* blocker)
{
    if (list_empty(&blocker->fl_blocked_requests))
        return;
    spin_guard guard(&blocked_lock_lock);
    __locks_wake_up_blocks(blocker);
}

namespace {

// Hooks waiter behind the deepest request below blocker that it conflicts
// with, so the waiters form a tree and a release wakes only those that may
// now proceed. Called with the blocker lock held.
void __locks_insert_block(file_lock* blocker, file_lock* waiter, conflict_fn conflict)
{
    BUG_ON(!list_empty(&waiter->fl_blocked_member));
new_blocker:
    for (file_lock& fl : list_entries<&file_lock::fl_blocked_member>(&blocker->fl_blocked_requests)) {
        if (conflict(&fl, waiter)) {
            blocker = &fl;
            goto new_blocker;
        }
    }
    waiter->fl_blocker = blocker;
    list_add_tail(&waiter->fl_blocked_member, &blocker->fl_blocked_requests);
    if ((blocker->fl_flags & (FL_POSIX | FL_OFDLCK)) == FL_POSIX)
        locks_insert_global_blocked(waiter);
    // Those that waited behind the waiter need not conflict with its new
    // blocker.
    __locks_wake_up_blocks(waiter);
}

}  // namespace

void locks_insert_block(file_lock* blocker, file_lock* waiter, conflict_fn conflict)
{
    spin_guard guard(&blocked_lock_lock);
    __locks_insert_block(blocker, waiter, conflict);
}

namespace {

// The lock at the top of the chain the owner of block_fl waits in, or null
// when that owner waits for nothing.
file_lock* what_owner_is_waiting_for(file_lock* block_fl)
{
    hlist_node* n = blocked_hash[posix_owner_key(block_fl)].first;
    for (; n; n = n->next) {
        file_lock* fl = container_of(n, file_lock, fl_link);
        if (posix_same_owner(fl, block_fl)) {
            while (fl->fl_blocker)
                fl = fl->fl_blocker;
            return fl;
        }
    }
    return nullptr;
}

// Whether caller waiting behind block_fl closes a cycle of owners. The
// walk is bounded; OFD owners are open files that no hash entry names.
bool posix_locks_deadlock(file_lock* caller, file_lock* block_fl)
{
    int i = 0;
    if (IS_OFDLCK(caller))
        return false;
    while ((block_fl = what_owner_is_waiting_for(block_fl))) {
        if (i++ > MAX_DEADLK_ITERATIONS)
            return false;
        if (posix_same_owner(caller, block_fl))
            return true;
    }
    return false;
}

}  // namespace

void locks_insert_lock_ctx(file_lock* fl, list_head* before) { list_add_tail(&fl->fl_list, before); }

void locks_unlink_lock_ctx(file_lock* fl)
{
    list_del_init(&fl->fl_list);
    locks_wake_up_blocks(fl);
}

void locks_delete_lock_ctx(file_lock* fl, list_head* dispose)
{
    locks_unlink_lock_ctx(fl);
    if (dispose)
        list_add(&fl->fl_list, dispose);
    else
        locks_free_lock(fl);
}

void locks_dispose_list(list_head* dispose)
{
    while (!list_empty(dispose)) {
        file_lock* fl = list_first_entry(dispose, file_lock, fl_list);
        list_del_init(&fl->fl_list);
        locks_free_lock(fl);
    }
}

namespace {

// The waiters of fl now wait behind nw (fl was copied into nw).
void locks_move_blocks(file_lock* nw, file_lock* fl)
{
    if (list_empty(&fl->fl_blocked_requests))
        return;
    spin_guard guard(&blocked_lock_lock);
    list_splice_init(&fl->fl_blocked_requests, &nw->fl_blocked_requests);
    for (file_lock& f : list_entries<&file_lock::fl_blocked_member>(&nw->fl_blocked_requests))
        f.fl_blocker = nw;
}

int posix_lock_inode(inode* ino, file_lock* request, file_lock* conflock)
{
    file_lock_ctx* ctx = locks_get_lock_context(ino, request->fl_type);
    if (!ctx)
        return request->fl_type == F_UNLCK ? 0 : -ENOMEM;

    // Up to two spares: one for the request, one for the right half of a
    // lock the request splits. A whole-file unlock never needs them.
    file_lock* new_fl = nullptr;
    file_lock* new_fl2 = nullptr;
    if (!(request->fl_flags & FL_ACCESS) &&
        (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != LOCK_OFFSET_MAX)) {
        new_fl = locks_alloc_lock();
        new_fl2 = locks_alloc_lock();
    }

    LIST_HEAD(dispose);
    int error;
    list_head* at;
    list_head* next;
    file_lock* fl;
    file_lock* left = nullptr;
    file_lock* right = nullptr;
    bool added = false;
retry:
    percpu_down_read(&file_rwsem);
    spin_lock(&ctx->flc_lock);
    if (request->fl_type != F_UNLCK) {
        for (file_lock& conflicting : list_entries<&file_lock::fl_list>(&ctx->flc_posix)) {
            file_lock* cfl = &conflicting;
            if (!posix_locks_conflict(request, cfl))
                continue;
            if (cfl->fl_lmops && cfl->fl_lmops->lm_lock_expirable && cfl->fl_lmops->lm_lock_expirable(cfl)) {
                module* owner = cfl->fl_lmops->lm_mod_owner;
                void (*expire)() = cfl->fl_lmops->lm_expire_lock;
                __module_get(owner);
                spin_unlock(&ctx->flc_lock);
                percpu_up_read(&file_rwsem);
                expire();
                module_put(owner);
                goto retry;
            }
            if (conflock)
                locks_copy_conflock(conflock, cfl);
            error = -EAGAIN;
            if (!(request->fl_flags & FL_SLEEP))
                goto out;
            error = -EDEADLK;
            {
                spin_guard guard(&blocked_lock_lock);
                // A retry: those behind the request wait behind it anew.
                __locks_wake_up_blocks(request);
                if (likely(!posix_locks_deadlock(request, cfl))) {
                    error = FILE_LOCK_DEFERRED;
                    __locks_insert_block(cfl, request, posix_locks_conflict);
                }
            }
            goto out;
        }
    }

    error = 0;
    if (request->fl_flags & FL_ACCESS)
        goto out;

    // The owner's first lock; with none the walk stops at the list head,
    // so a new owner's first lock goes to the end.
    for (at = ctx->flc_posix.next; at != &ctx->flc_posix; at = at->next)
        if (posix_same_owner(request, owner_of<&file_lock::fl_list>(at)))
            break;
    for (; at != &ctx->flc_posix; at = next) {
        next = at->next;
        fl = owner_of<&file_lock::fl_list>(at);
        if (!posix_same_owner(request, fl))
            break;
        if (request->fl_type == fl->fl_type) {
            // start - 1 rather than end + 1, so the maximum end cannot
            // overflow.
            if (fl->fl_end < request->fl_start - 1)
                continue;
            if (fl->fl_start - 1 > request->fl_end)
                break;
            // Touching or overlapping: both take the union.
            if (fl->fl_start > request->fl_start)
                fl->fl_start = request->fl_start;
            else
                request->fl_start = fl->fl_start;
            if (fl->fl_end < request->fl_end)
                fl->fl_end = request->fl_end;
            else
                request->fl_end = fl->fl_end;
            if (added) {
                locks_delete_lock_ctx(fl, &dispose);
                continue;
            }
            request = fl;
            added = true;
        } else {
            if (fl->fl_end < request->fl_start)
                continue;
            if (fl->fl_start > request->fl_end)
                break;
            if (request->fl_type == F_UNLCK)
                added = true;
            if (fl->fl_start < request->fl_start)
                left = fl;
            if (fl->fl_end > request->fl_end) {
                right = fl;
                break;
            }
            if (fl->fl_start >= request->fl_start) {
                // Wholly inside the request: replaced by it.
                if (added) {
                    locks_delete_lock_ctx(fl, &dispose);
                    continue;
                }
                error = -ENOLCK;
                if (!new_fl)
                    goto out;
                locks_copy_lock(new_fl, request);
                locks_move_blocks(new_fl, request);
                request = new_fl;
                new_fl = nullptr;
                locks_insert_lock_ctx(request, &fl->fl_list);
                locks_delete_lock_ctx(fl, &dispose);
                added = true;
            }
        }
    }

    // Splitting one lock in two needs the second spare; nothing has changed
    // yet when it is missing.
    error = -ENOLCK;
    if (right && left == right && !new_fl2)
        goto out;

    error = 0;
    if (!added) {
        if (request->fl_type == F_UNLCK) {
            if (request->fl_flags & FL_EXISTS)
                error = -ENOENT;
            goto out;
        }
        if (!new_fl) {
            error = -ENOLCK;
            goto out;
        }
        locks_copy_lock(new_fl, request);
        locks_move_blocks(new_fl, request);
        locks_insert_lock_ctx(new_fl, at);
        at = &new_fl->fl_list;
        new_fl = nullptr;
    }
    if (right) {
        if (left == right) {
            left = new_fl2;
            new_fl2 = nullptr;
            locks_copy_lock(left, right);
            locks_insert_lock_ctx(left, at);
        }
        right->fl_start = request->fl_end + 1;
        locks_wake_up_blocks(right);
    }
    if (left) {
        left->fl_end = request->fl_start - 1;
        locks_wake_up_blocks(left);
    }
out:
    spin_unlock(&ctx->flc_lock);
    percpu_up_read(&file_rwsem);
    if (new_fl)
        locks_free_lock(new_fl);
    if (new_fl2)
        locks_free_lock(new_fl2);
    locks_dispose_list(&dispose);
    return error;
}

void locks_check_ctx_list(const inode* ino, list_head* list, const char* name)
{
    for (file_lock& fl : list_entries<&file_lock::fl_list>(list))
        pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", name, fl.fl_owner, fl.fl_flags,
                unsigned(fl.fl_type), unsigned(fl.fl_pid));
    (void)ino;
}

void locks_check_ctx_file_list(file* filp, list_head* list, const char* name)
{
    inode* ino = file_inode(filp);
    for (file_lock& entry : list_entries<&file_lock::fl_list>(list)) {
        file_lock* fl = &entry;
        if (fl->fl_file != filp)
            continue;
        pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n",
                name, MAJOR(ino->i_sb->s_dev), MINOR(ino->i_sb->s_dev), ino->i_ino, fl->fl_owner, fl->fl_flags,
                unsigned(fl->fl_type), unsigned(fl->fl_pid));
    }
}

// An unlock of the file's flock lock, as its last reference goes.
void locks_remove_flock(file* filp, file_lock_ctx* ctx)
{
    if (list_empty(&ctx->flc_flock))
        return;
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_owner = filp;
    fl.fl_pid = current->tgid;
    fl.fl_file = filp;
    fl.fl_flags = FL_FLOCK | FL_CLOSE;
    fl.fl_type = F_UNLCK;
    fl.fl_end = LOCK_OFFSET_MAX;
    if (filp->f_op->flock)
        filp->f_op->flock(filp, F_SETLKW, &fl);
    else
        flock_lock_inode(file_inode(filp), &fl);
    if (fl.fl_ops && fl.fl_ops->fl_release_private)
        fl.fl_ops->fl_release_private(&fl);
}

// The file's leases go through their manager's change to F_UNLCK.
void locks_remove_lease(file* filp, file_lock_ctx* ctx)
{
    if (list_empty(&ctx->flc_lease))
        return;
    LIST_HEAD(dispose);
    percpu_down_read(&file_rwsem);
    {
        spin_guard guard(&ctx->flc_lock);
        for (file_lock& fl : list_entries<&file_lock::fl_list>(&ctx->flc_lease)) {
            if (fl.fl_file == filp && fl.fl_lmops && fl.fl_lmops->lm_change)
                fl.fl_lmops->lm_change(&fl, F_UNLCK, &dispose);
        }
    }
    percpu_up_read(&file_rwsem);
    locks_dispose_list(&dispose);
}

}  // namespace

// ---- Records ----

int filelock_init()
{
    if (filelock_cache)
        return 0;
    flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(file_lock_ctx), 0, SLAB_PANIC, nullptr);
    filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, SLAB_PANIC, nullptr);
    if (percpu_init_rwsem(&file_rwsem))
        panic("filelock_init: no memory for the lock semaphore\n");
    spin_lock_init(&blocked_lock_lock);
    for (hlist_head& h : blocked_hash)
        INIT_HLIST_HEAD(&h);
    lease_notifier_init();
    return 0;
}

fs_initcall(filelock_init);

void locks_init_lock(file_lock* fl)
{
    memset(fl, 0, sizeof *fl);
    INIT_HLIST_NODE(&fl->fl_link);
    INIT_LIST_HEAD(&fl->fl_list);
    INIT_LIST_HEAD(&fl->fl_blocked_requests);
    INIT_LIST_HEAD(&fl->fl_blocked_member);
    __init_waitqueue_head(&fl->fl_wait, "&fl->fl_wait", nullptr);
}

file_lock* locks_alloc_lock()
{
    auto* fl = static_cast<file_lock*>(kmem_cache_zalloc(filelock_cache, GFP_KERNEL));
    if (fl)
        locks_init_lock(fl);
    return fl;
}

void locks_release_private(file_lock* fl)
{
    BUG_ON(waitqueue_active(&fl->fl_wait));
    BUG_ON(!list_empty(&fl->fl_list));
    BUG_ON(!list_empty(&fl->fl_blocked_requests));
    BUG_ON(!list_empty(&fl->fl_blocked_member));
    BUG_ON(!hlist_unhashed(&fl->fl_link));
    if (fl->fl_ops) {
        if (fl->fl_ops->fl_release_private)
            fl->fl_ops->fl_release_private(fl);
        fl->fl_ops = nullptr;
    }
    if (fl->fl_lmops) {
        if (fl->fl_lmops->lm_put_owner) {
            fl->fl_lmops->lm_put_owner(fl->fl_owner);
            fl->fl_owner = nullptr;
        }
        fl->fl_lmops = nullptr;
    }
}

void locks_free_lock(file_lock* fl)
{
    locks_release_private(fl);
    kmem_cache_free(filelock_cache, fl);
}

void locks_copy_conflock(file_lock* nw, const file_lock* fl)
{
    nw->fl_owner = fl->fl_owner;
    nw->fl_pid = fl->fl_pid;
    nw->fl_file = nullptr;
    nw->fl_flags = fl->fl_flags;
    nw->fl_type = fl->fl_type;
    nw->fl_start = fl->fl_start;
    nw->fl_end = fl->fl_end;
    nw->fl_lmops = fl->fl_lmops;
    nw->fl_ops = nullptr;
    if (fl->fl_lmops && fl->fl_lmops->lm_get_owner)
        fl->fl_lmops->lm_get_owner(fl->fl_owner);
}

void locks_copy_lock(file_lock* nw, file_lock* fl)
{
    WARN_ON_ONCE(nw->fl_ops);
    locks_copy_conflock(nw, fl);
    nw->fl_file = fl->fl_file;
    nw->fl_ops = fl->fl_ops;
    if (fl->fl_ops && fl->fl_ops->fl_copy_lock)
        fl->fl_ops->fl_copy_lock(nw, fl);
}

// ---- Contexts ----

file_lock_ctx* locks_inode_context(const inode* ino) { return smp_load_acquire(&ino->i_flctx); }

file_lock_ctx* locks_get_lock_context(inode* ino, int type)
{
    file_lock_ctx* ctx = locks_inode_context(ino);
    if (likely(ctx) || type == F_UNLCK)
        return ctx;
    auto* nw = static_cast<file_lock_ctx*>(kmem_cache_zalloc(flctx_cache, GFP_KERNEL));
    if (!nw)
        return nullptr;
    spin_lock_init(&nw->flc_lock);
    INIT_LIST_HEAD(&nw->flc_flock);
    INIT_LIST_HEAD(&nw->flc_posix);
    INIT_LIST_HEAD(&nw->flc_lease);
    // Set once: a task that loses the race uses the winner's.
    file_lock_ctx* expected = nullptr;
    if (!try_cmpxchg(&ino->i_flctx, &expected, nw)) {
        kmem_cache_free(flctx_cache, nw);
        return expected;
    }
    return nw;
}

void locks_free_lock_context(inode* ino)
{
    file_lock_ctx* ctx = locks_inode_context(ino);
    if (likely(!ctx))
        return;
    if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease)) {
        pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(ino->i_sb->s_dev), MINOR(ino->i_sb->s_dev),
                ino->i_ino);
        locks_check_ctx_list(ino, &ctx->flc_flock, "FLOCK");
        locks_check_ctx_list(ino, &ctx->flc_posix, "POSIX");
        locks_check_ctx_list(ino, &ctx->flc_lease, "LEASE");
    }
    ino->i_flctx = nullptr;
    kmem_cache_free(flctx_cache, ctx);
}

// ---- Taking and testing locks ----

int flock_lock_inode(inode* ino, file_lock* request)
{
    file_lock_ctx* ctx = locks_get_lock_context(ino, request->fl_type);
    if (!ctx) {
        if (request->fl_type != F_UNLCK)
            return -ENOMEM;
        return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
    }
    file_lock* new_fl = nullptr;
    if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
        new_fl = locks_alloc_lock();
        if (!new_fl)
            return -ENOMEM;
    }

    LIST_HEAD(dispose);
    int error = 0;
    bool found = false;
    percpu_down_read(&file_rwsem);
    spin_lock(&ctx->flc_lock);
    if (request->fl_flags & FL_ACCESS)
        goto find_conflict;
    for (file_lock& entry : list_entries<&file_lock::fl_list>(&ctx->flc_flock)) {
        file_lock* fl = &entry;
        if (request->fl_file != fl->fl_file)
            continue;
        if (request->fl_type == fl->fl_type)
            goto out;
        // A conversion drops the old lock before it may wait.
        found = true;
        locks_delete_lock_ctx(fl, &dispose);
        break;
    }
    if (request->fl_type == F_UNLCK) {
        if ((request->fl_flags & FL_EXISTS) && !found)
            error = -ENOENT;
        goto out;
    }
find_conflict:
    for (file_lock& entry : list_entries<&file_lock::fl_list>(&ctx->flc_flock)) {
        file_lock* fl = &entry;
        if (!flock_locks_conflict(request, fl))
            continue;
        error = -EAGAIN;
        if (!(request->fl_flags & FL_SLEEP))
            goto out;
        error = FILE_LOCK_DEFERRED;
        locks_insert_block(fl, request, flock_locks_conflict);
        goto out;
    }
    if (request->fl_flags & FL_ACCESS)
        goto out;
    locks_copy_lock(new_fl, request);
    locks_move_blocks(new_fl, request);
    locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
    new_fl = nullptr;
    error = 0;
out:
    spin_unlock(&ctx->flc_lock);
    percpu_up_read(&file_rwsem);
    if (new_fl)
        locks_free_lock(new_fl);
    locks_dispose_list(&dispose);
    return error;
}

int posix_lock_file(file* f, file_lock* request, file_lock* conflock)
{
    return posix_lock_inode(file_inode(f), request, conflock);
}

int vfs_lock_file(file* f, unsigned int cmd, file_lock* fl, file_lock* conf)
{
    if (f->f_op->lock)
        return f->f_op->lock(f, int(cmd), fl);
    return posix_lock_file(f, fl, conf);
}

void posix_test_lock(file* f, file_lock* fl)
{
    file_lock_ctx* ctx = locks_inode_context(file_inode(f));
    if (!ctx || list_empty(&ctx->flc_posix)) {
        fl->fl_type = F_UNLCK;
        return;
    }
retry:
    spin_lock(&ctx->flc_lock);
    for (file_lock& entry : list_entries<&file_lock::fl_list>(&ctx->flc_posix)) {
        file_lock* cfl = &entry;
        if (!posix_test_locks_conflict(fl, cfl))
            continue;
        if (cfl->fl_lmops && cfl->fl_lmops->lm_lock_expirable && cfl->fl_lmops->lm_lock_expirable(cfl)) {
            module* owner = cfl->fl_lmops->lm_mod_owner;
            void (*expire)() = cfl->fl_lmops->lm_expire_lock;
            __module_get(owner);
            spin_unlock(&ctx->flc_lock);
            expire();
            module_put(owner);
            goto retry;
        }
        locks_copy_conflock(fl, cfl);
        spin_unlock(&ctx->flc_lock);
        return;
    }
    fl->fl_type = F_UNLCK;
    spin_unlock(&ctx->flc_lock);
}

int vfs_test_lock(file* f, file_lock* fl)
{
    // A file system that keeps its own locks answers the test itself, as it
    // takes the locks itself in vfs_lock_file.
    if (f->f_op->lock)
        return f->f_op->lock(f, F_GETLK, fl);
    posix_test_lock(f, fl);
    return 0;
}

int locks_delete_block(file_lock* waiter)
{
    // Neither waiting nor waited on: the record is the caller's alone.
    if (!smp_load_acquire(&waiter->fl_blocker) && list_empty(&waiter->fl_blocked_requests))
        return -ENOENT;
    spin_guard guard(&blocked_lock_lock);
    int status = waiter->fl_blocker ? 0 : -ENOENT;
    __locks_wake_up_blocks(waiter);
    __locks_unlink_block(waiter);
    smp_store_release(&waiter->fl_blocker, nullptr);
    return status;
}

int locks_lock_inode_wait(inode* ino, file_lock* fl)
{
    int error;
    for (;;) {
        if (IS_POSIX(fl))
            error = posix_lock_inode(ino, fl, nullptr);
        else if (IS_FLOCK(fl))
            error = flock_lock_inode(ino, fl);
        else
            BUG();
        if (error != FILE_LOCK_DEFERRED)
            break;
        error = wait_event_interruptible(fl->fl_wait, !smp_load_acquire(&fl->fl_blocker));
        if (error)
            break;
    }
    locks_delete_block(fl);
    return error;
}

// ---- Removal at close ----

void locks_remove_posix(file* f, void* owner)
{
    // A file that never finished opening has no inode, and no locks.
    inode* ino = file_inode(f);
    if (!ino)
        return;
    file_lock_ctx* ctx = locks_inode_context(ino);
    if (!ctx || list_empty(&ctx->flc_posix))
        return;
    file_lock lock;
    locks_init_lock(&lock);
    lock.fl_type = F_UNLCK;
    lock.fl_flags = FL_POSIX | FL_CLOSE;
    lock.fl_start = 0;
    lock.fl_end = LOCK_OFFSET_MAX;
    lock.fl_owner = owner;
    lock.fl_pid = current->tgid;
    lock.fl_file = f;
    vfs_lock_file(f, F_SETLK, &lock, nullptr);
    if (lock.fl_ops && lock.fl_ops->fl_release_private)
        lock.fl_ops->fl_release_private(&lock);
}

void locks_remove_file(file* f)
{
    inode* ino = file_inode(f);
    if (!ino)
        return;
    file_lock_ctx* ctx = locks_inode_context(ino);
    if (!ctx)
        return;
    locks_remove_posix(f, f);  // OFD locks: owned by the file
    locks_remove_flock(f, ctx);
    locks_remove_lease(f, ctx);
    spin_guard guard(&ctx->flc_lock);
    locks_check_ctx_file_list(f, &ctx->flc_posix, "POSIX");
    locks_check_ctx_file_list(f, &ctx->flc_flock, "FLOCK");
    locks_check_ctx_file_list(f, &ctx->flc_lease, "LEASE");
}

// ---- Queries ----

bool locks_owner_has_blockers(file_lock_ctx* flctx, void* owner)
{
    spin_guard guard(&flctx->flc_lock);
    for (file_lock& fl : list_entries<&file_lock::fl_list>(&flctx->flc_posix)) {
        if (fl.fl_owner != owner)
            continue;
        if (!list_empty(&fl.fl_blocked_requests))
            return true;
    }
    return false;
}

bool vfs_inode_has_locks(inode* ino)
{
    file_lock_ctx* ctx = locks_inode_context(ino);
    if (!ctx)
        return false;
    spin_guard guard(&ctx->flc_lock);
    return !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_flock);
}

int vfs_cancel_lock(file* f, file_lock* fl)
{
    if (f->f_op->lock)
        return f->f_op->lock(f, F_CANCELLK, fl);
    return 0;
}

int target_leasetype(const file_lock* fl)
{
    if (fl->fl_flags & FL_UNLOCK_PENDING)
        return F_UNLCK;
    if (fl->fl_flags & FL_DOWNGRADE_PENDING)
        return F_RDLCK;
    return fl->fl_type;
}

int locks_translate_pid(const file_lock* fl, pid_namespace* ns)
{
    if (IS_OFDLCK(fl))
        return -1;
    if (fl->fl_pid <= 0 || ns == &init_pid_ns)
        return fl->fl_pid;
    rcu_read_guard rcu;
    int vnr = pid_nr_ns(find_pid_ns(fl->fl_pid, &init_pid_ns), ns);
    return vnr;
}

EXPORT_SYMBOL(locks_owner_has_blockers);
EXPORT_SYMBOL(vfs_cancel_lock);
EXPORT_SYMBOL(vfs_inode_has_locks);

}  // namespace orvek
