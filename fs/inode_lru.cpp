// Inode lifetime: the last reference, the LRU of unused inodes with its
// second-chance bit, the memory-pressure scan, eviction and destruction,
// the bulk evictions at unmount and the mapping debug dump.
#include <orvek/bug.h>
#include <orvek/cdev.h>
#include <orvek/export.h>
#include <orvek/filelock.h>
#include <orvek/printk.h>
#include <orvek/reclaim.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/mm.h>
#include <orvek/traps.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

namespace {

// The generic rule: an inode without links or out of the hash is not kept.
int generic_drop_inode(inode* ino) { return !ino->i_nlink || inode_unhashed(ino); }

}  // namespace

// ---- The LRU ------------------------------------------------------------------

namespace {

// Only clean inodes with an empty page cache (or a single shadow entry) are
// cached, so that the scan never has to write anything back.
void __inode_add_lru(inode* ino, bool rotate)
{
    if (ino->i_state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE))
        return;
    if (atomic_read(&ino->i_count))
        return;
    if (!(ino->i_sb->s_flags & SB_ACTIVE))
        return;
    if (!mapping_shrinkable(&ino->i_data))
        return;
    if (list_lru_add(&ino->i_sb->s_inode_lru, &ino->i_lru))
        inode_counter_add(&inode_counters::nr_unused, 1);
    else if (rotate)
        ino->i_state |= I_REFERENCED;
}

}  // namespace

void inode_add_lru(inode* ino) { __inode_add_lru(ino, false); }

void inode_lru_list_del(inode* ino)
{
    if (list_lru_del(&ino->i_sb->s_inode_lru, &ino->i_lru))
        inode_counter_add(&inode_counters::nr_unused, -1);
}

namespace {

void inode_pin_lru_isolating(inode* ino)
{
    WARN_ON(ino->i_state & (I_LRU_ISOLATING | I_FREEING | I_WILL_FREE));
    ino->i_state |= I_LRU_ISOLATING;
}

void inode_unpin_lru_isolating(inode* ino)
{
    {
        spin_guard g(&ino->i_lock);
        WARN_ON(!(ino->i_state & I_LRU_ISOLATING));
        ino->i_state &= ~I_LRU_ISOLATING;
    }
    wake_up_bit(&ino->i_state, __I_LRU_ISOLATING);
}

void inode_wait_for_lru_isolating(inode* ino)
{
    if (ino->i_state & I_LRU_ISOLATING)
        wait_on_bit(&ino->i_state, __I_LRU_ISOLATING, TASK_UNINTERRUPTIBLE);
    WARN_ON(ino->i_state & I_LRU_ISOLATING);
}

lru_status inode_lru_isolate(list_head* item, list_lru_one* lru, spinlock_t* lru_lock, void* arg)
{
    auto* freeable = static_cast<list_head*>(arg);
    inode* ino = owner_of<&inode::i_lru>(item);
    if (!spin_trylock(&ino->i_lock))
        return LRU_SKIP;

    // Busy, dirty or caching pages: it leaves the LRU lazily, and comes back
    // through iput, writeback or the removal of its last page.
    if (atomic_read(&ino->i_count) || (ino->i_state & ~I_REFERENCED) || !mapping_shrinkable(&ino->i_data)) {
        list_lru_isolate(lru, &ino->i_lru);
        spin_unlock(&ino->i_lock);
        inode_counter_add(&inode_counters::nr_unused, -1);
        return LRU_REMOVED;
    }
    if (ino->i_state & I_REFERENCED) {
        ino->i_state &= ~I_REFERENCED;
        spin_unlock(&ino->i_lock);
        return LRU_ROTATE;
    }
    // Buffers or a shadow entry left: release them with the locks dropped,
    // keeping eviction away meanwhile, and look at the inode again.
    if (inode_has_buffers(ino) || !mapping_empty(&ino->i_data)) {
        inode_pin_lru_isolating(ino);
        spin_unlock(&ino->i_lock);
        spin_unlock(lru_lock);
        if (remove_inode_buffers(ino)) {
            unsigned long reap = invalidate_mapping_pages(&ino->i_data, 0, ~0ul);
            if (current->flags & PF_KSWAPD)
                count_vm_events(KSWAPD_INODESTEAL, long(reap));
            else
                count_vm_events(PGINODESTEAL, long(reap));
            // The reclaim that runs this scan counts them as its own work.
            if (current->reclaim_state)
                current->reclaim_state->reclaimed += reap;
        }
        inode_unpin_lru_isolating(ino);
        spin_lock(lru_lock);
        return LRU_RETRY;
    }
    WARN_ON(ino->i_state & I_NEW);
    ino->i_state |= I_FREEING;
    list_lru_isolate_move(lru, &ino->i_lru, freeable);
    spin_unlock(&ino->i_lock);
    inode_counter_add(&inode_counters::nr_unused, -1);
    return LRU_REMOVED;
}

void dispose_list(list_head* head)
{
    while (!list_empty(head)) {
        inode* ino = owner_of<&inode::i_lru>(head->next);
        list_del_init(&ino->i_lru);
        evict(ino);
        cond_resched();
    }
}

}  // namespace

long prune_icache_sb(superblock* sb, shrink_control* sc)
{
    LIST_HEAD(freeable);
    unsigned long freed =
        list_lru_walk_one(&sb->s_inode_lru, sc->nid, sc->memcg, inode_lru_isolate, &freeable, &sc->nr_to_scan);
    dispose_list(&freeable);
    return long(freed);
}

// ---- Destruction and eviction -------------------------------------------------

void __destroy_inode(inode* ino)
{
    BUG_ON(inode_has_buffers(ino));
    fsnotify_inode_delete(ino);
    locks_free_lock_context(ino);
    if (!ino->i_nlink) {
        WARN_ON(atomic_read(&ino->i_sb->s_remove_count) == 0);
        atomic_dec(&ino->i_sb->s_remove_count);
    }
    if (ino->i_acl && !is_uncached_acl(ino->i_acl))
        posix_acl_release(ino->i_acl);
    if (ino->i_default_acl && !is_uncached_acl(ino->i_default_acl))
        posix_acl_release(ino->i_default_acl);
    inode_counter_add(&inode_counters::nr_inodes, -1);
}

namespace {

void i_callback(rcu_head* head)
{
    inode* ino = container_of(head, inode, i_rcu);
    if (ino->free_inode)
        ino->free_inode(ino);
    else
        free_inode_nonrcu(ino);
}

}  // namespace

void destroy_inode(inode* ino)
{
    const superblock_operations* ops = sb_ops(ino->i_sb);
    BUG_ON(!list_empty(&ino->i_lru));
    __destroy_inode(ino);
    if (ops->destroy_inode) {
        ops->destroy_inode(ino);
        if (!ops->free_inode)
            return;
    }
    // Lock-free hash walkers may still look at it.
    ino->free_inode = ops->free_inode;
    call_rcu(&ino->i_rcu, i_callback);
}

void clear_inode(inode* ino)
{
    {
        spin_irqsave_guard guard(&ino->i_data.folios.xa_lock);
        BUG_ON(ino->i_data.nr_pages);
    }
    BUG_ON(!list_empty(&ino->i_data.private_list));
    BUG_ON(!(ino->i_state & I_FREEING));
    BUG_ON(ino->i_state & I_CLEAR);
    BUG_ON(!list_empty(&ino->i_wb_list));
    ino->i_state = I_FREEING | I_CLEAR;
}

void evict(inode* ino)
{
    const superblock_operations* op = sb_ops(ino->i_sb);
    BUG_ON(!(ino->i_state & I_FREEING));
    BUG_ON(!list_empty(&ino->i_lru));

    if (!list_empty(&ino->i_io_list))
        inode_io_list_del(ino);
    inode_sb_list_del(ino);
    inode_wait_for_lru_isolating(ino);
    // I_FREEING keeps new writeback away; wait for what runs.
    inode_wait_for_writeback(ino);

    if (op->evict_inode) {
        op->evict_inode(ino);
    } else {
        truncate_inode_pages_final(&ino->i_data);
        clear_inode(ino);
    }
    if (S_ISCHR(ino->i_mode) && ino->i_cdev)
        cd_forget(ino);
    remove_inode_hash(ino);

    // Lookups that found it freeing wait for it to leave the hash.
    wake_up_bit(&ino->i_state, __I_NEW);
    BUG_ON(ino->i_state != (I_FREEING | I_CLEAR));
    destroy_inode(ino);
}

namespace {

void iput_final(inode* ino)
{
    superblock* sb = ino->i_sb;
    const superblock_operations* op = sb_ops(sb);
    WARN_ON(ino->i_state & I_NEW);
    int drop = op->drop_inode ? op->drop_inode(ino) : generic_drop_inode(ino);

    if (!drop && !(ino->i_state & I_DONTCACHE) && (sb->s_flags & SB_ACTIVE)) {
        __inode_add_lru(ino, true);
        spin_unlock(&ino->i_lock);
        return;
    }
    unsigned long state = ino->i_state;
    if (!drop) {
        // Only I_DONTCACHE or a superblock going away keep it from the
        // cache: write it back before it goes.
        WRITE_ONCE(ino->i_state, state | I_WILL_FREE);
        spin_unlock(&ino->i_lock);
        write_inode_now(ino, 1);
        spin_lock(&ino->i_lock);
        state = ino->i_state;
        WARN_ON(state & I_NEW);
        state &= ~I_WILL_FREE;
    }
    WRITE_ONCE(ino->i_state, state | I_FREEING);
    if (!list_empty(&ino->i_lru))
        inode_lru_list_del(ino);
    spin_unlock(&ino->i_lock);
    evict(ino);
}

}  // namespace

void iput(inode* ino)
{
    if (!ino)
        return;
    BUG_ON(ino->i_state & I_CLEAR);
retry:
    if (!atomic_dec_and_test(&ino->i_count))
        return;
    spin_lock(&ino->i_lock);
    if (ino->i_nlink && (ino->i_state & I_DIRTY_TIME)) {
        // Lazy timestamps become a real dirty state before the decision.
        atomic_inc(&ino->i_count);
        spin_unlock(&ino->i_lock);
        __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
        goto retry;
    }
    iput_final(ino);
}

namespace {

void evict_all(superblock* sb, bool state_first)
{
    LIST_HEAD(dispose);
again:
    spin_lock(&sb->s_inode_list_lock);
    for (list_head *p = sb->s_inodes.next, *n = p->next; p != &sb->s_inodes; p = n, n = p->next) {
        inode* ino = owner_of<&inode::i_sb_list>(p);
        if (!state_first && atomic_read(&ino->i_count))
            continue;
        {
            spin_guard il(&ino->i_lock);
            if (ino->i_state & (I_NEW | I_FREEING | I_WILL_FREE))
                continue;
            if (atomic_read(&ino->i_count))
                continue;
            ino->i_state |= I_FREEING;
            inode_lru_list_del(ino);
        }
        list_add(&ino->i_lru, &dispose);
        // Give the processor up now and then: a big cache takes long.
        if (need_resched()) {
            spin_unlock(&sb->s_inode_list_lock);
            cond_resched();
            dispose_list(&dispose);
            goto again;
        }
    }
    spin_unlock(&sb->s_inode_list_lock);
    dispose_list(&dispose);
}

}  // namespace

void evict_inodes(superblock* sb) { evict_all(sb, false); }
void invalidate_inodes(superblock* sb) { evict_all(sb, true); }

void inode_dio_wait(inode* ino)
{
    if (!atomic_read(&ino->i_dio_count))
        return;
    bit_wait_entry q;
    q.key = {.word = &ino->i_state, .bit = __I_DIO_WAKEUP, .timeout = 0};
    init_wait_entry(&q.entry, 0);
    q.entry.wake_fn = wake_bit_function;
    waitqueue_head* wq = bit_waitqueue(&ino->i_state, __I_DIO_WAKEUP);
    do {
        prepare_to_wait(wq, &q.entry, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&ino->i_dio_count))
            schedule();
    } while (atomic_read(&ino->i_dio_count));
    finish_wait(wq, &q.entry);
}

void inode_dio_begin(inode* ino) { atomic_inc(&ino->i_dio_count); }

void inode_dio_end(inode* ino)
{
    if (atomic_dec_and_test(&ino->i_dio_count))
        wake_up_bit(&ino->i_state, __I_DIO_WAKEUP);
}

// ---- The mapping dump ---------------------------------------------------------

namespace {

template <typename T>
bool get_kernel_nofault(T& dst, const T* src)
{
    return copy_from_kernel_nofault(&dst, src, sizeof(T)) != 0;
}

}  // namespace

void dump_mapping(const address_space* mapping)
{
    inode* host;
    const address_space_operations* a_ops;
    if (get_kernel_nofault(host, &mapping->host) || get_kernel_nofault(a_ops, &mapping->ops)) {
        pr_warn("invalid mapping:%px\n", mapping);
        return;
    }
    if (!host) {
        pr_warn("aops:%ps\n", a_ops);
        return;
    }
    hlist_node* dentry_first;
    unsigned long ino;
    if (get_kernel_nofault(dentry_first, &host->i_dentry.first) || get_kernel_nofault(ino, &host->i_ino)) {
        pr_warn("aops:%ps invalid inode:%px\n", a_ops, host);
        return;
    }
    if (!dentry_first) {
        pr_warn("aops:%ps ino:%lx\n", a_ops, ino);
        return;
    }
    dentry* dentry_ptr = owner_of<&dentry::d_alias>(dentry_first);
    alignas(dentry) unsigned char copy[sizeof(dentry)];
    if (copy_from_kernel_nofault(copy, dentry_ptr, sizeof(dentry))) {
        pr_warn("aops:%ps ino:%lx invalid dentry:%px\n", a_ops, ino, dentry_ptr);
        return;
    }
    const unsigned char* name;
    memcpy(&name, copy + offsetof(dentry, d_name) + offsetof(qstr, name), sizeof(name));
    char fname[64] = {};
    // The name is copied a byte at a time up to its end or 63 bytes.
    bool bad = false;
    for (unsigned i = 0; i < 63; ++i) {
        if (copy_from_kernel_nofault(&fname[i], name + i, 1)) {
            bad = true;
            break;
        }
        if (!fname[i])
            break;
    }
    if (bad)
        strscpy(fname, "<invalid>", sizeof(fname));
    pr_warn("aops:%ps ino:%lx dentry name(?):\"%s\"\n", a_ops, ino, fname);
}

EXPORT_SYMBOL(clear_inode);
EXPORT_SYMBOL(__destroy_inode);
EXPORT_SYMBOL(evict_inodes);
EXPORT_SYMBOL(inode_dio_wait);
EXPORT_SYMBOL(iput);

}  // namespace orvek
