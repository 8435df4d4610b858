// Superblocks: creation by the find-or-create search, the born / dying /
// dead handshake, active and passive references, teardown, anonymous device
// numbers, the memory-pressure shrinker and the walks over all superblocks.
//
// A superblock is born write-locked. Searches that find one wait (in
// super_lock) until the file system has filled it (SB_BORN) or given up
// (SB_DYING); a search that meets a dying one waits until it has left its
// type's list (SB_DEAD) and searches again, so it never returns a
// superblock that is going away.
#include <orvek/blkdev.h>
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/backing-dev.h>
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/idr.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

// Links the superblocks that sget and sget_fc have published. An entry stays until its passive
// count s_count reaches zero, so walkers can still meet one that is shut down and have to check
// its flags.
LIST_HEAD(super_blocks);
// Guards changes to super_blocks, to the fs_supers lists of the types and to s_count. It is a
// spinlock, so anything that may sleep, such as taking s_umount or allocating a superblock,
// happens with it dropped.
constinit spinlock_t sb_lock;
int sysctl_vfs_cache_pressure = 100;

namespace {

constinit ida unnamed_dev_ida = {.xa = {.xa_lock = {}, .flags = IDA_INIT_FLAGS}};

// Stands in until the file system installs its own table, so s_op is never null in a new
// superblock and users need to test just the single operation.
constexpr superblock_operations default_op = {};
constexpr const char* sb_writers_name[SB_FREEZE_LEVELS] = {"sb_writers", "sb_pagefaults", "sb_internal"};

void free_freeze_sems(superblock* sb)
{
    for (auto& sem : sb->s_writers.rw_sem)
        percpu_free_rwsem(&sem);
}

// A superblock that was never published: everything goes at once.
void destroy_unused_super(superblock* sb)
{
    // sget and sget_fc call this whether or not they had allocated a spare, so null has to be
    // accepted.
    if (!sb)
        return;
    up_write(&sb->s_umount);
    list_lru_destroy(&sb->s_dentry_lru);
    list_lru_destroy(&sb->s_inode_lru);
    if (sb->s_user_ns)
        put_user_ns(sb->s_user_ns);
    kfree(sb->s_subtype);
    free_prealloced_shrinker(&sb->s_shrink);
    free_freeze_sems(sb);
    kfree(sb);
}

// Returns a superblock with s_umount held for writing, one active and one passive reference, and
// on no list yet. Null means out of memory, with everything already undone.
superblock* alloc_super(fs_type* type, unsigned long flags, user_namespace* user_ns)
{
    auto* sb = static_cast<superblock*>(kzalloc(sizeof(superblock), GFP_KERNEL));
    if (!sb)
        return nullptr;
    INIT_LIST_HEAD(&sb->s_mounts);
    sb->s_user_ns = get_user_ns(user_ns);
    init_rwsem(&sb->s_umount);
    // Born locked: nobody may use it before the file system filled it.
    down_write(&sb->s_umount);
    int made = 0;
    for (; made < SB_FREEZE_LEVELS; ++made)
        if (__percpu_init_rwsem(&sb->s_writers.rw_sem[made], sb_writers_name[made], nullptr))
            break;
    if (made < SB_FREEZE_LEVELS) {
        // Frees just the semaphores that were set up: if number 2 failed, this releases 1 and then
        // 0.
        while (made--)
            percpu_free_rwsem(&sb->s_writers.rw_sem[made]);
        up_write(&sb->s_umount);
        put_user_ns(sb->s_user_ns);
        kfree(sb);
        return nullptr;
    }
    sb->s_flags = flags;
    // A placeholder that generic_shutdown_super recognises, so it puts a backing device only if
    // the file system had installed one.
    sb->s_bdi = &noop_backing_dev_info;
    // Device nodes are not honoured on a superblock owned by a user namespace other than the
    // initial one.
    if (sb->s_user_ns != &init_user_ns)
        sb->s_iflags |= SB_I_NODEV;
    INIT_HLIST_NODE(&sb->s_instances);
    INIT_HLIST_HEAD(&sb->s_roots);
    mutex_init(&sb->s_sync_lock);
    INIT_LIST_HEAD(&sb->s_inodes);
    INIT_LIST_HEAD(&sb->s_inodes_wb);
    INIT_LIST_HEAD(&sb->s_list);
    // s_count keeps the memory, s_active keeps the file system running. All active references
    // together own this one passive count, which deactivate_locked_super gives back at the end.
    sb->s_count = 1;
    atomic_set(&sb->s_active, 1);
    mutex_init(&sb->s_vfs_rename_mutex);
    init_rwsem(&sb->s_dquot.dqio_sem);
    sb->s_maxbytes = 0x7fffffff;
    sb->s_op = &default_op;
    sb->s_time_gran = 1000000000;
    sb->s_time_min = -0x7fffffffffffffffll - 1;
    sb->s_time_max = 0x7fffffffffffffffll;

    sb->s_shrink.seeks = DEFAULT_SEEKS;
    sb->s_shrink.count_objects = super_cache_count;
    sb->s_shrink.scan_objects = super_cache_scan;
    sb->s_shrink.batch = 1024;
    sb->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
    // The shrinker is merely prepared here. It is registered after publication, so a superblock
    // that is thrown away never has to be unregistered.
    if (prealloc_shrinker(&sb->s_shrink, "sb-%s", type->name))
        goto fail_shrinker;
    if (__list_lru_init(&sb->s_dentry_lru, true, nullptr, &sb->s_shrink))
        goto fail_dentry_lru;
    if (__list_lru_init(&sb->s_inode_lru, true, nullptr, &sb->s_shrink))
        goto fail_inode_lru;
    return sb;

// The labels undo the steps in reverse order, and a failure enters at the last step that had
// succeeded.
fail_inode_lru:
    list_lru_destroy(&sb->s_dentry_lru);
fail_dentry_lru:
    free_prealloced_shrinker(&sb->s_shrink);
fail_shrinker:
    up_write(&sb->s_umount);
    put_user_ns(sb->s_user_ns);
    free_freeze_sems(sb);
    kfree(sb);
    return nullptr;
}

void destroy_super_work(work_struct* work)
{
    superblock* sb = container_of(work, superblock, s_destroy_work);
    free_freeze_sems(sb);
    kfree(sb);
}

// Runs after the grace period, so RCU readers that still saw the superblock are done. Freeing the
// per-CPU semaphores may sleep, which an RCU callback must not, so a work item does the rest.
void destroy_super_rcu(rcu_head* head)
{
    superblock* sb = container_of(head, superblock, s_rcu);
    INIT_WORK(&sb->s_destroy_work, destroy_super_work);
    schedule_work(&sb->s_destroy_work);
}

// The SB_DEAD step of the last deactivation: off the type's list, and the
// waiters of grab_super_dead may search again.
void kill_super_notify(superblock* sb)
{
    // kill_anon_super has done this step already when deactivate_locked_super calls it again, so
    // the second call has to do nothing.
    if (sb->s_flags & SB_DEAD)
        return;
    {
        spin_guard guard(&sb_lock);
        hlist_del_init(&sb->s_instances);
    }
    super_wake(sb, SB_DEAD);
}

// Needs sb_lock held and returns with it held, but drops it in between when the last count goes. A
// caller must not rely on list positions across the call unless a count pins them.
void put_super_locked(superblock* sb)
{
    if (!--sb->s_count) {
        list_del_init(&sb->s_list);
        spin_unlock(&sb_lock);
        __put_super(sb);
        spin_lock(&sb_lock);
    }
}

unsigned long sb_flags_acquire(const superblock* sb) { return smp_load_acquire(&sb->s_flags); }
bool super_flags_any(superblock* sb, unsigned long flags) { return sb_flags_acquire(sb) & flags; }

// Adds a to v unless v is u; whether it added.
bool sb_add_unless(atomic_t* v, int a, int u)
{
    int c = atomic_read(v);
    while (c != u) {
        // If another CPU changed the value in the meantime, the exchange fails and returns the
        // current one, which is tested against u again before the next attempt.
        int old = atomic_cmpxchg(v, c, c + a);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}
// Refuses to raise a count of zero, so a superblock whose last active reference is gone cannot be
// revived.
bool sb_inc_not_zero(atomic_t* v) { return sb_add_unless(v, 1, 0); }

}  // namespace

void __put_super(superblock* sb)
{
    // The lists must have been destroyed before the last count goes, as deactivate_locked_super
    // does by destroying them ahead of its put_super.
    WARN_ON(sb->s_dentry_lru.node || sb->s_inode_lru.node);
    WARN_ON(!list_empty(&sb->s_mounts));
    put_user_ns(sb->s_user_ns);
    kfree(sb->s_subtype);
    call_rcu(&sb->s_rcu, destroy_super_rcu);
}

void put_super(superblock* sb)
{
    spin_guard guard(&sb_lock);
    put_super_locked(sb);
}

void super_wake(superblock* sb, unsigned long flag)
{
    // Warns if more than one bit is passed: 6 & 5 is 4, while a single bit such as 4 & 3 gives 0.
    WARN_ON_ONCE(flag & (flag - 1));
    // The flag is set before the wake-up, since a waiter tests the flags again when it wakes and
    // would otherwise go back to sleep.
    fetch_or(&sb->s_flags, flag);
    wake_up_var(&sb->s_flags);
}

void super_unlock(superblock* sb, bool excl)
{
    if (excl)
        up_write(&sb->s_umount);
    else
        up_read(&sb->s_umount);
}

// Returns with s_umount held in both cases. False means the superblock is dying, and the caller
// must still unlock it.
bool super_lock(superblock* sb, bool excl)
{
    for (;;) {
        if (excl)
            down_write(&sb->s_umount);
        else
            down_read(&sb->s_umount);
        if (sb->s_flags & SB_DYING)
            return false;
        if (sb->s_flags & SB_BORN)
            return true;
        // Neither born nor dying: the lock is released before the wait, since the thread filling
        // the superblock may need it. The flags are tested afresh once it is taken again.
        super_unlock(sb, excl);
        wait_var_event(&sb->s_flags, super_flags_any(sb, SB_BORN | SB_DYING));
    }
}

// Variant for callers that must not wait. Unlike super_lock, it holds nothing when it returns
// false, and it also insists on a root.
bool super_trylock_shared(superblock* sb)
{
    if (down_read_trylock(&sb->s_umount)) {
        if (!(sb->s_flags & SB_DYING) && sb->s_root && (sb->s_flags & SB_BORN))
            return true;
        up_read(&sb->s_umount);
    }
    return false;
}

// On success the caller owns an active reference and holds s_umount for writing. On failure it
// owns neither.
bool grab_super(superblock* sb)
{
    {
        spin_guard guard(&sb_lock);
        sb->s_count++;
    }
    if (super_lock(sb, true)) {
        if (sb_inc_not_zero(&sb->s_active)) {
            // The temporary count can go, because the active reference just gained keeps the
            // superblock by itself.
            put_super(sb);
            return true;
        }
    }
    super_unlock(sb, true);
    put_super(sb);
    return false;
}

// Like grab_super, but a failure is reported only after the dying superblock has left its type's
// list. A repeated search then does not find the same one again.
bool grab_super_dead(superblock* sb)
{
    {
        spin_guard guard(&sb_lock);
        sb->s_count++;
    }
    if (grab_super(sb)) {
        put_super(sb);
        return true;
    }
    wait_var_event(&sb->s_flags, super_flags_any(sb, SB_DEAD));
    put_super(sb);
    return false;
}

// ---- Find or create ---------------------------------------------------------------

superblock* sget_fc(fs_context* fc, int (*test)(superblock*, fs_context*), int (*set)(superblock*, fs_context*))
{
    // Holds the spare superblock across retries. It is allocated with sb_lock dropped, so the
    // search has to be repeated: somebody else may have published a match meanwhile, and then the
    // spare is destroyed.
    superblock* s = nullptr;
    user_namespace* user_ns = fc->global ? &init_user_ns : fc->user_ns;
    // A file system type has to declare with FS_USERNS_MOUNT that it can belong to another user
    // namespace.
    if (user_ns != &init_user_ns && !(fc->fs_type->fs_flags & FS_USERNS_MOUNT)) {
        errorfc(fc, "VFS: Mounting from non-initial user namespace is not allowed");
        return ERR_PTR<superblock>(-EPERM);
    }
retry:
    spin_lock(&sb_lock);
    if (test) {
        superblock* old;
        hlist_for_each_entry(old, &fc->fs_type->fs_supers, s_instances) {
            if (!test(old, fc))
                continue;
            // A match cannot be shared if the caller asked for exclusive creation or if another
            // user namespace owns it. Both give -EBUSY instead of a second superblock for the same
            // key.
            if (user_ns != old->s_user_ns || fc->exclusive) {
                spin_unlock(&sb_lock);
                destroy_unused_super(s);
                if (fc->exclusive)
                    warnfc(fc, "reusing existing filesystem not allowed");
                else
                    warnfc(fc, "reusing existing filesystem in another namespace not allowed");
                return ERR_PTR<superblock>(-EBUSY);
            }
            spin_unlock(&sb_lock);
            if (!grab_super_dead(old))
                goto retry;
            destroy_unused_super(s);
            return old;
        }
    }
    if (!s) {
        spin_unlock(&sb_lock);
        s = alloc_super(fc->fs_type, fc->sb_flags, user_ns);
        if (!s)
            return ERR_PTR<superblock>(-ENOMEM);
        goto retry;
    }
    // Lent to the new superblock before set runs, so that set can use it. If set fails it is taken
    // back and still belongs to fc; on success fc gives it up below, so it has one owner
    // throughout.
    s->s_fs_info = fc->s_fs_info;
    // set runs under sb_lock, in the same section as the search and the insertion. No competing
    // mount can slip in with the same key, but set must not sleep.
    if (int err = set(s, fc)) {
        s->s_fs_info = nullptr;
        spin_unlock(&sb_lock);
        destroy_unused_super(s);
        return ERR_PTR<superblock>(err);
    }
    fc->s_fs_info = nullptr;
    s->s_type = fc->fs_type;
    s->s_iflags |= fc->s_iflags;
    strscpy(s->s_id, s->s_type->name, sizeof(s->s_id));
    // From here on others can find it. They wait in super_lock, because s_umount is still
    // write-locked and SB_BORN is not set.
    list_add_tail(&s->s_list, &super_blocks);
    hlist_add_head(&s->s_instances, &s->s_type->fs_supers);
    spin_unlock(&sb_lock);
    get_filesystem(s->s_type);
    register_shrinker_prepared(&s->s_shrink);
    return s;
}

superblock* sget(fs_type* type, int (*test)(superblock*, void*), int (*set)(superblock*, void*), int flags,
                 void* data)
{
    superblock* s = nullptr;
    user_namespace* user_ns = current_cred()->user_ns;
    // A submount is made on the kernel's behalf, so the namespace of the task that happened to
    // trigger it is not used.
    if (flags & SB_SUBMOUNT)
        user_ns = &init_user_ns;
retry:
    spin_lock(&sb_lock);
    if (test) {
        superblock* old;
        hlist_for_each_entry(old, &type->fs_supers, s_instances) {
            if (!test(old, data))
                continue;
            if (user_ns != old->s_user_ns) {
                spin_unlock(&sb_lock);
                destroy_unused_super(s);
                return ERR_PTR<superblock>(-EBUSY);
            }
            spin_unlock(&sb_lock);
            if (!grab_super_dead(old))
                goto retry;
            destroy_unused_super(s);
            return old;
        }
    }
    if (!s) {
        spin_unlock(&sb_lock);
        // SB_SUBMOUNT serves the choice of namespace above and is not stored in the superblock.
        s = alloc_super(type, unsigned(flags) & ~SB_SUBMOUNT, user_ns);
        if (!s)
            return ERR_PTR<superblock>(-ENOMEM);
        goto retry;
    }
    if (int err = set(s, data)) {
        spin_unlock(&sb_lock);
        destroy_unused_super(s);
        return ERR_PTR<superblock>(err);
    }
    s->s_type = type;
    strscpy(s->s_id, type->name, sizeof(s->s_id));
    list_add_tail(&s->s_list, &super_blocks);
    hlist_add_head(&s->s_instances, &type->fs_supers);
    spin_unlock(&sb_lock);
    get_filesystem(type);
    register_shrinker_prepared(&s->s_shrink);
    return s;
}

int super_s_dev_test(superblock* sb, fs_context* fc)
{
    // A retired superblock is passed over even if its device number matches, so a new one can be
    // created for that device.
    return !(sb->s_iflags & SB_I_RETIRED) && sb->s_dev == *static_cast<dev_t*>(fc->sget_key);
}

int super_s_dev_set(superblock* sb, fs_context* fc)
{
    sb->s_dev = *static_cast<dev_t*>(fc->sget_key);
    return 0;
}

superblock* sget_dev(fs_context* fc, dev_t dev)
{
    // The key points at this function's parameter. That works because test and set run within the
    // call; fc->sget_key must not be used afterwards.
    fc->sget_key = &dev;
    return sget_fc(fc, super_s_dev_test, super_s_dev_set);
}

int test_bdev_super(superblock* sb, void* data)
{
    return !(sb->s_iflags & SB_I_RETIRED) && sb->s_dev == *static_cast<dev_t*>(data);
}

int set_bdev_super(superblock* sb, void* data)
{
    sb->s_dev = *static_cast<dev_t*>(data);
    return 0;
}

// Compares the file system's private pointers, which are still in fc during the search.
int test_keyed_super(superblock* sb, fs_context* fc) { return sb->s_fs_info == fc->s_fs_info; }
int test_single_super(superblock*, fs_context*) { return 1; }
int compare_single(superblock*, void*) { return 1; }

int vfs_get_tree(fs_context* fc)
{
    // A context yields one tree; a second call on it is refused.
    if (fc->root)
        return -EBUSY;
    int error = fc->ops->get_tree(fc);
    if (error < 0)
        return error;
    if (!fc->root) {
        pr_err("Filesystem %s get_tree() didn't set fc->root\n", fc->fs_type->name);
        BUG();
    }
    superblock* sb = fc->root->d_sb;
    WARN_ON(!sb->s_bdi);
    // Everything the file system stored is visible before the flag is.
    super_wake(sb, SB_BORN);
    WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", fc->fs_type->name,
         static_cast<long long>(sb->s_maxbytes));
    return 0;
}

// ---- Anonymous device numbers -------------------------------------------------------

int get_anon_bdev(dev_t* p)
{
    // Numbers start at 1, so an anonymous device never has minor 0. The allocation must not sleep,
    // because set_anon_super runs as a set callback under sb_lock.
    int dev = ida_alloc_range(&unnamed_dev_ida, 1, MINORMASK, GFP_ATOMIC);
    // Running out of minors is reported as -EMFILE, the error for too many open things, and not as
    // a full disk.
    if (dev == -ENOSPC)
        dev = -EMFILE;
    if (dev < 0)
        return dev;
    *p = MKDEV(0, unsigned(dev));
    return 0;
}

void free_anon_bdev(dev_t dev) { ida_free(&unnamed_dev_ida, MINOR(dev)); }

int set_anon_super(superblock* sb, void*) { return get_anon_bdev(&sb->s_dev); }
int set_anon_super_fc(superblock* sb, fs_context*) { return set_anon_super(sb, nullptr); }

// ---- Teardown -------------------------------------------------------------------------

void generic_shutdown_super(superblock* sb)
{
    const superblock_operations* sop = sb->s_op;
    // Without a root the file system was never filled, so there is nothing to write back or evict,
    // and its put_super is not called.
    if (sb->s_root) {
        // Dentries go first because they pin inodes. The sync follows, so that dirty data is
        // written before evict_inodes drops the inodes holding it.
        shrink_dcache_for_umount(sb);
        sync_filesystem(sb);
        sb->s_flags &= ~SB_ACTIVE;
        evict_inodes(sb);
        fsnotify_sb_delete(sb);
        if (sb->s_dio_done_wq) {
            destroy_workqueue(sb->s_dio_done_wq);
            sb->s_dio_done_wq = nullptr;
        }
        // The file system's own teardown comes after the eviction, as evicting inodes may still
        // call into it.
        if (sop->put_super)
            sop->put_super(sb);
        if (WARN(!list_empty(&sb->s_inodes), "VFS: Busy inodes after unmount of %s (%s)\n", sb->s_id,
                 sb->s_type->name)) {
            // Whoever still holds one of them must fault at once (an address
            // in the never-mapped first page), not use a freed superblock.
            constexpr uintptr_t vfs_ptr_poison = 0xf5;
            for (list_head* p = sb->s_inodes.next; p != &sb->s_inodes; p = p->next) {
                inode* ino = list_entry(p, inode, i_sb_list);
                ino->i_op = reinterpret_cast<const inode_operations*>(vfs_ptr_poison);
                ino->i_sb = reinterpret_cast<superblock*>(vfs_ptr_poison);
                ino->i_mapping = reinterpret_cast<address_space*>(vfs_ptr_poison);
            }
        }
    }
    // Set while s_umount is still held, so whoever gets the lock next sees SB_DYING and backs off.
    super_wake(sb, SB_DYING);
    up_write(&sb->s_umount);
    if (sb->s_bdi != &noop_backing_dev_info) {
        if (sb->s_iflags & SB_I_PERSB_BDI)
            bdi_unregister(sb->s_bdi);
        bdi_put(sb->s_bdi);
        // With the placeholder back, a later look at s_bdi does not meet the released device.
        sb->s_bdi = &noop_backing_dev_info;
    }
}

void kill_anon_super(superblock* sb)
{
    dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    // The number is freed only once the superblock has left its type's list. Otherwise a new
    // superblock could receive it while a search could still match the old one.
    kill_super_notify(sb);
    free_anon_bdev(dev);
}

void kill_litter_super(superblock* sb)
{
    // For file systems whose dentries carry an extra reference to stay in memory: that reference
    // is dropped first, as the ordinary teardown would find them busy.
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}

// The device is written back and its handle released once the superblock
// is shut down.
void kill_block_super(superblock* sb)
{
    block_device* bdev = sb->s_bdev;
    generic_shutdown_super(sb);
    if (bdev) {
        sync_blockdev(bdev);
        bdev_release(sb->s_bdev_handle);
    }
}

// Needs s_umount held for writing and releases it on both branches: directly when other references
// remain, or inside generic_shutdown_super when this was the last.
void deactivate_locked_super(superblock* s)
{
    fs_type* fs = s->s_type;
    if (atomic_dec_and_test(&s->s_active)) {
        // Unregistered first, so memory reclaim cannot start scanning a superblock that is being
        // taken apart.
        unregister_shrinker(&s->s_shrink);
        fs->kill_sb(s);
        kill_super_notify(s);
        // May sleep: outside sb_lock.
        list_lru_destroy(&s->s_dentry_lru);
        list_lru_destroy(&s->s_inode_lru);
        put_filesystem(fs);
        // Returns the passive count that stood for all active references. The memory survives
        // while others, such as waiters in grab_super_dead, hold counts.
        put_super(s);
    } else {
        up_write(&s->s_umount);
    }
}

void deactivate_super(superblock* s)
{
    // Going from 3 to 2 needs no lock. The step from 1 to 0 is refused here and made under
    // s_umount, so nobody holding that lock sees the count reach zero unexpectedly.
    if (!sb_add_unless(&s->s_active, -1, 1)) {
        down_write(&s->s_umount);
        deactivate_locked_super(s);
    }
}

// ---- Walks ---------------------------------------------------------------------------

namespace {

template <typename Next>
void iterate_list(void (*f)(superblock*, void*), void* arg, superblock* first, Next next_of)
{
    superblock* p = nullptr;
    spin_lock(&sb_lock);
    for (superblock* sb = first; sb; sb = next_of(sb)) {
        // The count pins the superblock while sb_lock is dropped for the callback, which may
        // therefore sleep.
        sb->s_count++;
        spin_unlock(&sb_lock);
        bool born = super_lock(sb, false);
        if (born && sb->s_root)
            f(sb, arg);
        // Unconditional, since super_lock leaves s_umount held for a dying superblock too.
        super_unlock(sb, false);
        spin_lock(&sb_lock);
        // A count is released one turn late. The current superblock must stay pinned until its
        // successor has been read from it, so what goes here is the one before.
        if (p)
            put_super_locked(p);
        p = sb;
    }
    if (p)
        put_super_locked(p);
    spin_unlock(&sb_lock);
}

}  // namespace

void iterate_supers(void (*f)(superblock*, void*), void* arg)
{
    auto next = [](superblock* sb) -> superblock* {
        return sb->s_list.next == &super_blocks ? nullptr : list_entry(sb->s_list.next, superblock, s_list);
    };
    superblock* first = list_empty(&super_blocks) ? nullptr : list_first_entry(&super_blocks, superblock, s_list);
    iterate_list(f, arg, first, next);
}

void iterate_supers_type(fs_type* type, void (*f)(superblock*, void*), void* arg)
{
    auto next = [](superblock* sb) -> superblock* {
        return sb->s_instances.next ? hlist_entry(sb->s_instances.next, superblock, s_instances) : nullptr;
    };
    superblock* first =
        type->fs_supers.first ? hlist_entry(type->fs_supers.first, superblock, s_instances) : nullptr;
    iterate_list(f, arg, first, next);
}

// On success the caller gets an active reference without the lock and returns it with
// deactivate_super. Null covers both no match and one that is going away.
superblock* get_active_super(block_device* bdev)
{
    if (!bdev)
        return nullptr;
    superblock* found = nullptr;
    {
        spin_guard lock(&sb_lock);
        superblock* sb;
        list_for_each_entry(sb, &super_blocks, s_list) {
            if (sb->s_bdev == bdev) {
                found = sb;
                break;
            }
        }
    }
    if (!found || !grab_super(found))
        return nullptr;
    super_unlock(found, true);
    return found;
}

// On success s_umount is held in the requested mode along with a passive count, and the root
// exists. The caller ends with drop_super or drop_super_exclusive to match.
superblock* user_get_super(dev_t dev, bool excl)
{
    superblock* found = nullptr;
    {
        spin_guard lock(&sb_lock);
        superblock* sb;
        list_for_each_entry(sb, &super_blocks, s_list) {
            if (sb->s_dev == dev) {
                // The count keeps it while the list lock is dropped.
                sb->s_count++;
                found = sb;
                break;
            }
        }
    }
    if (!found)
        return nullptr;
    if (super_lock(found, excl) && found->s_root)
        return found;
    super_unlock(found, excl);
    put_super(found);
    return nullptr;
}

void drop_super(superblock* sb)
{
    super_unlock(sb, false);
    put_super(sb);
}

void drop_super_exclusive(superblock* sb)
{
    super_unlock(sb, true);
    put_super(sb);
}

// ---- The shrinker -----------------------------------------------------------------------

unsigned long super_cache_count(shrinker* s, shrink_control* sc)
{
    superblock* sb = container_of(s, superblock, s_shrink);
    // Never touch a superblock under construction; the flag is stored after
    // everything the count reads.
    if (!(sb_flags_acquire(sb) & SB_BORN))
        return 0;
    unsigned long total = 0;
    // No lock is taken, so the total is an estimate; super_cache_scan counts again under s_umount.
    if (sb->s_op->nr_cached_objects)
        total = static_cast<unsigned long>(sb->s_op->nr_cached_objects(sb, sc));
    total += list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
    total += list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
    if (!total)
        return SHRINK_EMPTY;
    // The setting has a minimum of 0.
    return mult_frac<unsigned long>(total, static_cast<unsigned long>(sysctl_vfs_cache_pressure), 100);
}

unsigned long super_cache_scan(shrinker* s, shrink_control* sc)
{
    superblock* sb = container_of(s, superblock, s_shrink);
    // Reclaim from inside a file system must not re-enter one.
    if (!(sc->gfp_mask & __GFP_FS))
        return SHRINK_STOP;
    // Reclaim may run in a task that already holds s_umount, so waiting could deadlock. A busy
    // superblock is skipped.
    if (!super_trylock_shared(sb))
        return SHRINK_STOP;
    unsigned long fs_objects = 0;
    if (sb->s_op->nr_cached_objects)
        fs_objects = static_cast<unsigned long>(sb->s_op->nr_cached_objects(sb, sc));
    unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
    unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
    // The added one avoids dividing by zero when all caches are empty.
    unsigned long total = dentries + inodes + fs_objects + 1;
    if (!total)
        total = 1;
    unsigned long n = sc->nr_to_scan;
    // Splits the request by cache size. With 1024 to scan, 700 dentries, 299 inodes and no private
    // objects, the total is 1000 and the shares are 716 and 306.
    dentries = mult_frac(n, dentries, total);
    inodes = mult_frac(n, inodes, total);
    fs_objects = mult_frac(n, fs_objects, total);

    unsigned long freed = 0;
    // One more than the share, so a small cache whose share rounds to zero is still scanned.
    // Dentries go before inodes because they pin them, and pruning them makes more inodes
    // reclaimable.
    sc->nr_to_scan = dentries + 1;
    freed = static_cast<unsigned long>(prune_dcache_sb(sb, sc));
    sc->nr_to_scan = inodes + 1;
    freed += static_cast<unsigned long>(prune_icache_sb(sb, sc));
    // A nonzero share implies nr_cached_objects exists, and such a file system has to provide
    // free_cached_objects too, since it is called without a test.
    if (fs_objects) {
        sc->nr_to_scan = fs_objects + 1;
        freed += static_cast<unsigned long>(sb->s_op->free_cached_objects(sb, sc));
    }
    up_read(&sb->s_umount);
    return freed;
}

EXPORT_SYMBOL(deactivate_locked_super);
EXPORT_SYMBOL(deactivate_super);
EXPORT_SYMBOL(drop_super);
EXPORT_SYMBOL(drop_super_exclusive);
EXPORT_SYMBOL(free_anon_bdev);
EXPORT_SYMBOL(generic_shutdown_super);
EXPORT_SYMBOL(get_anon_bdev);
EXPORT_SYMBOL(iterate_supers_type);
EXPORT_SYMBOL(kill_anon_super);
EXPORT_SYMBOL(kill_block_super);
EXPORT_SYMBOL(kill_litter_super);
EXPORT_SYMBOL(set_anon_super);
EXPORT_SYMBOL(set_anon_super_fc);
EXPORT_SYMBOL(sget);
EXPORT_SYMBOL(sget_dev);
EXPORT_SYMBOL(sget_fc);
EXPORT_SYMBOL(sysctl_vfs_cache_pressure);
EXPORT_SYMBOL(vfs_get_tree);

}  // namespace orvek
