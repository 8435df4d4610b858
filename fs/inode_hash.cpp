// The inode hash: finding inodes by (superblock, number) or by a file
// system's key, inserting new inodes under the I_NEW protocol, waiting for
// inodes that are new or being freed, lock-free lookups and unique numbers.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kstrtox.h>
#include <orvek/mm.h>
#include <orvek/rculist.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

// Finds and publishes inodes in a global hash table whose chains change only under one spinlock,
// while some lookups walk them without it. A lookup that misses allocates with the lock released,
// then searches again before inserting, so that two racing callers end up with one inode. A fresh
// inode goes in with I_NEW set; whoever inserted it fills it in and calls unlock_new_inode or
// discard_new_inode, which wakes those sleeping in wait_on_inode. Woken callers check that the
// inode is still hashed and start over if not. Where both locks are needed, inode_hash_lock is
// taken before i_lock.
constinit spinlock_t inode_hash_lock = {};
// Advanced under inode_hash_lock by iunique and shared by all superblocks, so the numbers one file
// system gets may have gaps.
unsigned int iunique_counter;

namespace {

constexpr u32 GOLDEN_RATIO_PRIME = 0x61C88647;

// Stays 0 unless the boot option sets it; read when the table is allocated.
unsigned int ihash_entries;
unsigned int i_hash_mask;
unsigned int i_hash_shift;
hlist_head* inode_hashtable;

// The superblock's address is mixed in so that equal numbers of different
// file systems spread over different buckets.
hlist_head* inode_bucket(const superblock* sb, unsigned long hashval)
{
    u32 v = u32(hashval);
    // With a hash value of 0 the product is 0 whatever the address, so such inodes of every file
    // system share a bucket. Walkers must therefore compare i_sb as well as the number or key.
    u32 tmp = (v * u32(reinterpret_cast<uintptr_t>(sb))) ^ ((GOLDEN_RATIO_PRIME + v) / 32);
    tmp = tmp ^ ((tmp ^ GOLDEN_RATIO_PRIME) >> i_hash_shift);
    // The mask keeps the index inside the table: with a mask of 1023 only the low ten bits count,
    // giving 0 to 1023.
    return inode_hashtable + (tmp & i_hash_mask);
}

}  // namespace

// Sleeps until eviction wakes the I_NEW queue of an inode being freed; the
// hash lock (held on entry) is released meanwhile and taken again.
void __wait_on_freeing_inode(inode* ino)
{
    bit_wait_entry wait;
    init_wait_bit_entry(&wait, &ino->i_state, __I_NEW);
    waitqueue_head* wq = bit_waitqueue(&ino->i_state, __I_NEW);
    // Queueing comes before the locks are dropped. Eviction takes the inode out of the hash and
    // then wakes this queue, so a wake-up that came between unlocking and sleeping would otherwise
    // be lost.
    prepare_to_wait(wq, &wait.entry, TASK_UNINTERRUPTIBLE);
    spin_unlock(&ino->i_lock);
    spin_unlock(&inode_hash_lock);
    // From here on the inode may be gone, so nothing below reads it; i_lock is not taken again
    // either.
    schedule();
    finish_wait(wq, &wait.entry);
    spin_lock(&inode_hash_lock);
}

void wait_on_inode(inode* ino) { wait_on_bit(&ino->i_state, __I_NEW, TASK_UNINTERRUPTIBLE); }

namespace {

// Under the hash lock: a found inode referenced, ERR_PTR(-ESTALE) for one
// being created, or null. Inodes being freed are waited for.
inode* find_inode(superblock* sb, hlist_head* head, int (*test)(inode*, void*), void* data)
{
// Both locks were dropped during the wait and the chain may have changed, so the walk cannot go on
// from the old node and begins again at the head.
repeat:
    for (inode& ino : hlist_entries<&inode::i_hash>(head)) {
        // The test callback runs under a spinlock and must not sleep. It is called before the
        // state is looked at, so it also sees inodes that are new or being freed.
        if (ino.i_sb != sb || !test(&ino, data))
            continue;
        spin_lock(&ino.i_lock);
        if (ino.i_state & (I_FREEING | I_WILL_FREE)) {
            __wait_on_freeing_inode(&ino);
            goto repeat;
        }
        // Waiting here could block on a creator that is itself still at work, so the caller gets
        // an error at once and no reference.
        if (unlikely(ino.i_state & I_CREATING)) {
            spin_unlock(&ino.i_lock);
            return ERR_PTR<inode>(-ESTALE);
        }
        __iget(&ino);
        spin_unlock(&ino.i_lock);
        return &ino;
    }
    return nullptr;
}

inode* find_inode_fast(superblock* sb, hlist_head* head, unsigned long number)
{
repeat:
    for (inode& ino : hlist_entries<&inode::i_hash>(head)) {
        // The number is compared first because it rules out most of a chain without looking at the
        // superblock.
        if (ino.i_ino != number || ino.i_sb != sb)
            continue;
        spin_lock(&ino.i_lock);
        if (ino.i_state & (I_FREEING | I_WILL_FREE)) {
            __wait_on_freeing_inode(&ino);
            goto repeat;
        }
        if (unlikely(ino.i_state & I_CREATING)) {
            spin_unlock(&ino.i_lock);
            return ERR_PTR<inode>(-ESTALE);
        }
        __iget(&ino);
        spin_unlock(&ino.i_lock);
        return &ino;
    }
    return nullptr;
}

}  // namespace

void __insert_inode_hash(inode* ino, unsigned long hashval)
{
    hlist_head* b = inode_bucket(ino->i_sb, hashval);
    spin_guard g(&inode_hash_lock);
    spin_guard ig(&ino->i_lock);
    // The RCU variant lets lock-free walkers follow the chain while the node is being linked in.
    hlist_add_head_rcu(&ino->i_hash, b);
}

void __remove_inode_hash(inode* ino)
{
    spin_guard g(&inode_hash_lock);
    spin_guard ig(&ino->i_lock);
    // Leaves the node marked as unhashed, which is what callers returning from wait_on_inode test
    // for.
    hlist_del_init_rcu(&ino->i_hash);
}

// Returns a referenced inode or null. If I_NEW is set on the result, the caller must fill it in
// and then unlock or discard it; otherwise it is ready for use.
inode* iget_locked(superblock* sb, unsigned long number)
{
    hlist_head* head = inode_bucket(sb, number);
    inode* ino;
again:
    {
        spin_guard guard(&inode_hash_lock);
        ino = find_inode_fast(sb, head, number);
    }
    if (ino) {
        if (IS_ERR(ino))
            return nullptr;
        wait_on_inode(ino);
        // Its creator gave up on it: start again.
        if (unlikely(inode_unhashed(ino))) {
            // The reference from the lookup must go before the retry, or the abandoned inode would
            // never be freed.
            iput(ino);
            goto again;
        }
        return ino;
    }

    ino = alloc_inode(sb);
    if (!ino)
        return nullptr;
    inode* old;
    {
        spin_guard hash_lock(&inode_hash_lock);
        // The lock was released while allocating: someone may have been faster.
        old = find_inode_fast(sb, head, number);
        if (!old) {
            ino->i_ino = number;
            {
                spin_guard ig(&ino->i_lock);
                // Number and state are set before the node is linked, so no walker can find the
                // inode without I_NEW.
                ino->i_state = I_NEW;
                hlist_add_head_rcu(&ino->i_hash, head);
            }
            inode_sb_list_add(ino);
            return ino;
        }
    }
    // The spare inode was never hashed or listed, so it is destroyed directly instead of through
    // iput.
    destroy_inode(ino);
    if (IS_ERR(old))
        return nullptr;
    ino = old;
    wait_on_inode(ino);
    if (unlikely(inode_unhashed(ino))) {
        iput(ino);
        goto again;
    }
    return ino;
}

// Returns the given inode with I_NEW set, an older match with a reference, or null. Null means
// that a match is still being created or that the set callback failed; in both cases the given
// inode still belongs to the caller.
inode* inode_insert5(inode* ino, unsigned long hashval, int (*test)(inode*, void*), int (*set)(inode*, void*),
                     void* data)
{
    hlist_head* head = inode_bucket(ino->i_sb, hashval);
again:
    inode* old;
    {
        spin_guard hash_lock(&inode_hash_lock);
        old = find_inode(ino->i_sb, head, test, data);
        if (likely(!old)) {
            // Runs under the hash lock, so it must not sleep. It fills in the key before the inode
            // becomes visible, so a second caller's test can match it.
            if (set && unlikely(set(ino, data)))
                return nullptr;
            {
                spin_guard ig(&ino->i_lock);
                ino->i_state |= I_NEW;
                hlist_add_head_rcu(&ino->i_hash, head);
            }
            // The inode may already be on its superblock's list, and linking it twice would
            // corrupt that list.
            if (list_empty(&ino->i_sb_list))
                inode_sb_list_add(ino);
            return ino;
        }
    }
    if (IS_ERR(old))
        return nullptr;
    wait_on_inode(old);
    if (unlikely(inode_unhashed(old))) {
        iput(old);
        goto again;
    }
    return old;
}

inode* iget5_locked(superblock* sb, unsigned long hashval, int (*test)(inode*, void*), int (*set)(inode*, void*),
                    void* data)
{
    inode* ino = ilookup5(sb, hashval, test, data);
    if (!ino) {
        inode* new_inode = alloc_inode(sb);
        if (new_inode) {
            // inode_insert5 only adds I_NEW to the state, so it has to start from zero.
            new_inode->i_state = 0;
            ino = inode_insert5(new_inode, hashval, test, set, data);
            // Covers a lost race, a match still being created and a failed set callback; in none
            // of them did the new inode enter the hash.
            if (unlikely(ino != new_inode))
                destroy_inode(new_inode);
        }
    }
    return ino;
}

// Does not wait for I_NEW, so the result may be half set up. It can still sleep, since find_inode
// waits for inodes being freed.
inode* ilookup5_nowait(superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data)
{
    hlist_head* head = inode_bucket(sb, hashval);
    spin_guard guard(&inode_hash_lock);
    inode* ino = find_inode(sb, head, test, data);
    return IS_ERR(ino) ? nullptr : ino;
}

inode* ilookup5(superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data)
{
    inode* ino;
again:
    ino = ilookup5_nowait(sb, hashval, test, data);
    if (ino) {
        wait_on_inode(ino);
        if (unlikely(inode_unhashed(ino))) {
            iput(ino);
            goto again;
        }
    }
    return ino;
}

inode* ilookup(superblock* sb, unsigned long number)
{
    hlist_head* head = inode_bucket(sb, number);
    inode* ino;
again:
    {
        spin_guard guard(&inode_hash_lock);
        ino = find_inode_fast(sb, head, number);
    }
    if (ino) {
        if (IS_ERR(ino))
            return nullptr;
        wait_on_inode(ino);
        if (unlikely(inode_unhashed(ino))) {
            iput(ino);
            goto again;
        }
    }
    return ino;
}

// The callback decides: 0 goes on, 1 accepts the inode, and any other value ends the search with
// null. No reference is taken here, so a callback whose caller keeps the inode must take one
// itself, without sleeping.
inode* find_inode_nowait(superblock* sb, unsigned long hashval, int (*match)(inode*, unsigned long, void*),
                         void* data)
{
    hlist_head* head = inode_bucket(sb, hashval);
    inode* ret = nullptr;
    spin_guard g(&inode_hash_lock);
    for (inode& ino : hlist_entries<&inode::i_hash>(head)) {
        if (ino.i_sb != sb)
            continue;
        int mval = match(&ino, hashval, data);
        if (mval == 0)
            continue;
        if (mval == 1)
            ret = &ino;
        break;
    }
    return ret;
}

// Takes neither lock nor reference. The caller must be in an RCU read section, and the inode may
// start being freed right after the state was read.
inode* find_inode_rcu(superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data)
{
    hlist_head* head = inode_bucket(sb, hashval);
    for (hlist_node* n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
        inode* ino = owner_of<&inode::i_hash>(n);
        if (ino->i_sb == sb && !(READ_ONCE(ino->i_state) & (I_FREEING | I_WILL_FREE)) && test(ino, data))
            return ino;
    }
    return nullptr;
}

inode* find_inode_by_ino_rcu(superblock* sb, unsigned long number)
{
    hlist_head* head = inode_bucket(sb, number);
    for (hlist_node* n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
        inode* ino = owner_of<&inode::i_hash>(n);
        if (ino->i_ino == number && ino->i_sb == sb && !(READ_ONCE(ino->i_state) & (I_FREEING | I_WILL_FREE)))
            return ino;
    }
    return nullptr;
}

// Needs i_sb and i_ino set beforehand. Returns 0 with the inode hashed and marked, or -EBUSY when
// the number is in use.
int insert_inode_locked(inode* ino)
{
    superblock* sb = ino->i_sb;
    unsigned long number = ino->i_ino;
    hlist_head* head = inode_bucket(sb, number);
    for (;;) {
        inode* old = nullptr;
        {
            spin_guard hash_lock(&inode_hash_lock);
            for (inode& i : hlist_entries<&inode::i_hash>(head)) {
                if (i.i_ino != number || i.i_sb != sb)
                    continue;
                // An inode on its way out does not count.
                if (i.i_state & (I_FREEING | I_WILL_FREE))
                    continue;
                old = &i;
                break;
            }
            if (likely(!old)) {
                spin_guard ig(&ino->i_lock);
                // I_CREATING makes other lookups give up at once instead of waiting for this
                // inode.
                ino->i_state |= I_NEW | I_CREATING;
                hlist_add_head_rcu(&ino->i_hash, head);
                return 0;
            }
            if (unlikely(old->i_state & I_CREATING))
                return -EBUSY;
            __iget(old);
        }
        wait_on_inode(old);
        // Still hashed after the wait means the number is really taken. If it was unhashed, its
        // creator failed, and the loop tries the insertion again.
        if (unlikely(!inode_unhashed(old))) {
            iput(old);
            return -EBUSY;
        }
        iput(old);
    }
}

int insert_inode_locked4(inode* ino, unsigned long hashval, int (*test)(inode*, void*), void* data)
{
    // Set before the insertion, so no lookup can find the inode in the hash without the flag.
    ino->i_state |= I_CREATING;
    inode* old = inode_insert5(ino, hashval, test, nullptr, data);
    if (old != ino) {
        // May be null when the match is itself being created; iput ignores null.
        iput(old);
        return -EBUSY;
    }
    return 0;
}

void unlock_new_inode(inode* ino)
{
    {
        spin_guard g(&ino->i_lock);
        WARN_ON(!(ino->i_state & I_NEW));
        // The bits are cleared before the wake-up, because a woken sleeper looks at I_NEW again
        // and would go back to sleep.
        ino->i_state &= ~(I_NEW | I_CREATING);
    }
    wake_up_bit(&ino->i_state, __I_NEW);
}

void discard_new_inode(inode* ino)
{
    {
        spin_guard g(&ino->i_lock);
        WARN_ON(!(ino->i_state & I_NEW));
        // I_CREATING, if set, stays on, so lookups go on refusing the inode until it is gone.
        ino->i_state &= ~I_NEW;
    }
    wake_up_bit(&ino->i_state, __I_NEW);
    iput(ino);
}

namespace {

// Inodes being freed count as present.
bool test_inode_iunique(superblock* sb, unsigned long number)
{
    hlist_head* b = inode_bucket(sb, number);
    for (hlist_node* n = rcu_dereference(b->first); n; n = rcu_dereference(n->next)) {
        inode* ino = owner_of<&inode::i_hash>(n);
        if (ino->i_ino == number && ino->i_sb == sb)
            return false;
    }
    return true;
}

}  // namespace

unsigned long iunique(superblock* sb, unsigned long max_reserved)
{
    unsigned long res;
    rcu_read_guard rcu;
    spin_guard guard(&inode_hash_lock);
    do {
        // Skips the reserved range: with max_reserved 2 and the counter at 0, the counter becomes
        // 3, 3 is tried and 4 is left for next time. If this superblock already uses 3, the loop
        // tries 4.
        if (iunique_counter <= max_reserved)
            iunique_counter = unsigned(max_reserved + 1);
        res = iunique_counter++;
    } while (!test_inode_iunique(sb, res));
    return res;
}

// ---- Boot ---------------------------------------------------------------------

int set_ihash_entries(char* str)
{
    if (!str)
        return 0;
    // Base 0 takes the base from the prefix, so 0x4000 is read as 16384.
    ihash_entries = unsigned(simple_strtoul(str, &str, 0));
    return 1;
}
__setup("ihash_entries=", set_ihash_entries);

namespace {

void inode_alloc_hash(int flags)
{
    // HASH_ZERO makes every bucket start as an empty chain. The call also fills in the shift and
    // mask that inode_bucket needs, so no lookup may run earlier.
    inode_hashtable = static_cast<hlist_head*>(alloc_large_system_hash(
        "Inode-cache", sizeof(hlist_head), ihash_entries, 14, flags | HASH_ZERO, &i_hash_shift, &i_hash_mask, 0, 0));
}

}  // namespace

void inode_init_early() { inode_alloc_hash(HASH_EARLY); }

// A start-up that skipped the early step (the host's tests) gets its table
// with the cache.
void inode_hash_init_late()
{
    if (!inode_hashtable)
        inode_alloc_hash(0);
}

EXPORT_SYMBOL(discard_new_inode);
EXPORT_SYMBOL(find_inode_by_ino_rcu);
EXPORT_SYMBOL(find_inode_nowait);
EXPORT_SYMBOL(find_inode_rcu);
EXPORT_SYMBOL(iget5_locked);
EXPORT_SYMBOL(iget_locked);
EXPORT_SYMBOL(ilookup);
EXPORT_SYMBOL(ilookup5);
EXPORT_SYMBOL(ilookup5_nowait);
EXPORT_SYMBOL(inode_insert5);
EXPORT_SYMBOL(__insert_inode_hash);
EXPORT_SYMBOL(insert_inode_locked);
EXPORT_SYMBOL(insert_inode_locked4);
EXPORT_SYMBOL(iunique);
EXPORT_SYMBOL(__remove_inode_hash);
EXPORT_SYMBOL(unlock_new_inode);

}  // namespace orvek
