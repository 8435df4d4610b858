// Binding dentries to inodes, unbinding at deletion, splicing directory
// aliases into place, anonymous and root dentries, and moving and exchanging
// dentries on rename.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

// Attaches inodes to dentries and moves dentries about the tree. The attaching paths put the
// dentry on the inode's i_dentry list and set its type through __d_set_inode_and_type. Renames,
// exchanges and directory splices all end in __d_move, which runs under rename_lock so that
// ancestry checks stay true while parents change. A lookup passes its inode to d_splice_alias,
// which either hashes the new dentry or brings an existing directory alias to its place. Functions
// that may find an existing alias return it and drop the inode reference they were given, so
// callers must go on with the returned dentry.
ratelimit d_splice_alias_ratelimit = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST};

// Recomputes the flag from the current parent, so it has to run after d_parent is updated. A
// parent without an inode counts as unwatched and clears the flag.
void fsnotify_update_flags(dentry* d)
{
    inode* dir = d->d_parent->d_inode;
    bool watched = dir && fsnotify_children_mask(dir->i_fsnotify_mask);
    if (watched)
        d->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
    else
        d->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}

// The old type bits are masked out before the new ones are added, so a type left from an earlier
// inode can't mix with this one. The inode is stored before the type, and __d_clear_type_and_inode
// clears them in the opposite order, so in program order the type never claims an inode that isn't
// there.
void __d_set_inode_and_type(dentry* d, inode* ino, unsigned type_flags)
{
    d->d_inode = ino;
    u32 flags = READ_ONCE(d->d_flags);
    flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
    flags |= type_flags;
    WRITE_ONCE(d->d_flags, flags);
}

void __d_clear_type_and_inode(dentry* d)
{
    u32 flags = READ_ONCE(d->d_flags);
    flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
    WRITE_ONCE(d->d_flags, flags);
    WRITE_ONCE(d->d_inode, nullptr);
    // A listed dentry that turns negative is counted as such.
    if ((flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
        this_cpu_add_dentry(&dentry_counters::nr_negative, 1);
}

// Needs a positive dentry, since i_nlink is read without a null test. The dentry's inode reference
// is given up last, after the alias link is gone, either to the file system's d_iput or to iput.
void dentry_unlink_inode(dentry* d)
{
    inode* ino = d->d_inode;
    write_seqcount_begin(&d->d_seq);
    __d_clear_type_and_inode(d);
    hlist_del_init(&d->d_alias);
    write_seqcount_end(&d->d_seq);
    // Zero links means the object itself is gone, not just this name, so watchers of the inode are
    // told while the reference still keeps it alive.
    if (!ino->i_nlink)
        fsnotify_inoderemove(ino);
    if (d->d_op && d->d_op->d_iput)
        d->d_op->d_iput(d, ino);
    else
        iput(ino);
}

// Both callers hold the inode's i_lock, which guards i_dentry; the dentry lock nests inside it.
// The dentry is not hashed here, and one still in lookup draws a warning because only __d_add ends
// a lookup.
void __d_instantiate(dentry* d, inode* ino)
{
    unsigned add_flags = d_flags_for_inode(ino);
    WARN_ON(d_in_lookup(d));
    spin_guard g(&d->d_lockref.lock);
    // A negative dentry on the LRU stops being counted as negative.
    if ((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
        this_cpu_add_dentry(&dentry_counters::nr_negative, -1);
    // Lock-free readers may already know this dentry as negative. The d_seq section makes them
    // retry rather than pair the old type with the new inode.
    hlist_add_head(&d->d_alias, &ino->i_dentry);
    write_seqcount_begin(&d->d_seq);
    __d_set_inode_and_type(d, ino, add_flags);
    write_seqcount_end(&d->d_seq);
    fsnotify_update_flags(d);
}

void d_instantiate(dentry* d, inode* ino)
{
    BUG_ON(!hlist_unhashed(&d->d_alias));
    if (!ino)
        return;
    spin_guard g(&ino->i_lock);
    __d_instantiate(d, ino);
}

// For an inode still marked I_NEW. The alias is attached and the mark cleared within one hold of
// i_lock, so whoever takes that lock sees either a new inode without this alias or a finished one
// with it.
void d_instantiate_new(dentry* d, inode* ino)
{
    BUG_ON(!hlist_unhashed(&d->d_alias));
    BUG_ON(!ino);
    {
        spin_guard g(&ino->i_lock);
        __d_instantiate(d, ino);
        WARN_ON(!(ino->i_state & I_NEW));
        ino->i_state &= ~(I_NEW | I_CREATING);
    }
    // Tasks waiting for the inode sleep on the I_NEW bit, so the wakeup must follow the clearing
    // above.
    wake_up_bit(&ino->i_state, __I_NEW);
}

// Hashes d with ino, or as a negative entry when ino is null. It also ends a parallel lookup if d
// was in one.
void __d_add(dentry* d, inode* ino)
{
    waitqueue_head* d_wait = nullptr;
    inode* dir = nullptr;
    unsigned n = 0;
    spin_guard g(&d->d_lockref.lock);
    // The dentry leaves the in-lookup table here but is hashed only further down. The directory's
    // add sequence spans that gap, and end_dir_add gets the wait queue so that waiters wake once
    // the dentry can be found.
    if (unlikely(d_in_lookup(d))) {
        dir = d->d_parent->d_inode;
        n = start_dir_add(dir);
        d_wait = __d_lookup_unhash(d);
    }
    if (ino) {
        unsigned add_flags = d_flags_for_inode(ino);
        hlist_add_head(&d->d_alias, &ino->i_dentry);
        write_seqcount_begin(&d->d_seq);
        __d_set_inode_and_type(d, ino, add_flags);
        write_seqcount_end(&d->d_seq);
        fsnotify_update_flags(d);
    }
    __d_rehash(d);
    if (dir)
        end_dir_add(dir, n, d_wait);
}

void d_add(dentry* d, inode* ino) { __d_add(d, ino); }

// ---- Moving -------------------------------------------------------------------

namespace {

// Gives d the name of target: an external name is shared, an inline one
// copied; d's old external name loses its count.
void copy_name(dentry* d, dentry* target)
{
    external_name* old_name = dname_external(d) ? external_name_of(d) : nullptr;
    if (unlikely(dname_external(target))) {
        // The new count is taken before the old name is put. If both dentries already share one
        // block, the opposite order could free it while it is being copied.
        atomic_inc(&external_name_of(target)->u.count);
        d->d_name = target->d_name;
    } else {
        // The extra byte is the terminating zero: a name of length 2 copies 3 bytes.
        memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
        d->d_name.name = d->d_iname;
        d->d_name.len = target->d_name.len;
        d->d_name.hash = target->d_name.hash;
    }
    if (old_name)
        put_external_name(old_name);
}

// External blocks change hands without touching their counts, since each block keeps the same
// number of users. An inline name must be copied into the other dentry's own buffer, because a
// pointer to it would dangle once its owner is freed.
void swap_names(dentry* d, dentry* target)
{
    if (unlikely(dname_external(target))) {
        if (unlikely(dname_external(d))) {
            const unsigned char* t = target->d_name.name;
            target->d_name.name = d->d_name.name;
            d->d_name.name = t;
        } else {
            // The inline name goes to the target, the external block to d.
            memcpy(target->d_iname, d->d_name.name, d->d_name.len + 1);
            d->d_name.name = target->d_name.name;
            target->d_name.name = target->d_iname;
        }
    } else {
        if (unlikely(dname_external(d))) {
            memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
            target->d_name.name = d->d_name.name;
            d->d_name.name = d->d_iname;
        } else {
            // Both inline: swap the whole buffers, a word at a time.
            static_assert(DNAME_INLINE_LEN % sizeof(long) == 0);
            for (unsigned i = 0; i < DNAME_INLINE_LEN; i += sizeof(long)) {
                long a, b;
                memcpy(&a, d->d_iname + i, sizeof a);
                memcpy(&b, target->d_iname + i, sizeof b);
                memcpy(d->d_iname + i, &b, sizeof b);
                memcpy(target->d_iname + i, &a, sizeof a);
            }
        }
    }
    // Lengths and hashes are swapped last because the copies above still need each name's own
    // length.
    u32 len = d->d_name.len, hash = d->d_name.hash;
    d->d_name.len = target->d_name.len;
    d->d_name.hash = target->d_name.hash;
    target->d_name.len = len;
    target->d_name.hash = hash;
}

}  // namespace

// Gives d the name and parent of target; with exchange, target gets those of d in return. The
// callers hold rename_lock for writing.
void __d_move(dentry* d, dentry* target, bool exchange)
{
    WARN_ON(!d->d_inode);
    if (WARN_ON(d == target))
        return;
    BUG_ON(d_ancestor(target, d));
    dentry* old_parent = d->d_parent;
    // d_ancestor returns the child of old_parent on the path to target. Moving /a/b to /a/b/c/x
    // gives b, which is d itself, so the move would put b beneath itself. A root is its own
    // parent, so for it any result at all means such a loop.
    dentry* p = d_ancestor(old_parent, target);
    if (IS_ROOT(d))
        BUG_ON(p);
    else if (p)
        BUG_ON(p == d);

    inode* dir = nullptr;
    unsigned n = 0;
    waitqueue_head* d_wait = nullptr;
    if (unlikely(d_in_lookup(target))) {
        dir = target->d_parent->d_inode;
        n = start_dir_add(dir);
        d_wait = __d_lookup_unhash(target);
    }

    // Both sequence counts stay odd until names, parents and hash links agree again, so a
    // lock-free walk can't accept a half-moved dentry.
    write_seqcount_begin(&d->d_seq);
    write_seqcount_begin(&target->d_seq);

    if (!d_unhashed(d))
        hlist_del_init_rcu(&d->d_hash);
    if (!d_unhashed(target))
        hlist_del_init_rcu(&target->d_hash);

    d->d_parent = target->d_parent;
    if (!exchange) {
        copy_name(d, target);
        target->d_hash.pprev = nullptr;
        // Each child holds a reference on its parent. Moving /a/x over /b/y adds one to b and
        // takes one from a, while y keeps its own reference on b. A root had no reference on
        // itself to give back. The old parent must not reach zero here, so the caller has to hold
        // it. An exchange leaves both counts alone, as each parent loses one child and gains
        // another.
        d->d_parent->d_lockref.count++;
        if (d != old_parent)
            WARN_ON(!--old_parent->d_lockref.count);
    } else {
        target->d_parent = old_parent;
        swap_names(d, target);
        list_move(&target->d_child, &target->d_parent->d_subdirs);
        __d_rehash(target);
        fsnotify_update_flags(target);
    }
    list_move(&d->d_child, &d->d_parent->d_subdirs);
    // After a plain move only d is hashed again; target stays unhashed, still with its name and
    // parent.
    __d_rehash(d);
    fsnotify_update_flags(d);

    write_seqcount_end(&target->d_seq);
    write_seqcount_end(&d->d_seq);

    if (dir)
        end_dir_add(dir, n, d_wait);
}

void d_move(dentry* d, dentry* target)
{
    write_seqlock(&rename_lock);
    __d_move(d, target, false);
    write_sequnlock(&rename_lock);
}

void d_exchange(dentry* d1, dentry* d2)
{
    write_seqlock(&rename_lock);
    WARN_ON(!d1->d_inode);
    WARN_ON(!d2->d_inode);
    WARN_ON(IS_ROOT(d1));
    WARN_ON(IS_ROOT(d2));
    __d_move(d1, d2, true);
    write_sequnlock(&rename_lock);
}

// ---- Splicing -----------------------------------------------------------------

namespace {

// Whether the running task holds sem for writing.
bool rwsem_written_by_current(rwsem* sem)
{
    return (atomic_read(&sem->count) & RWSEM_WRITER) &&
           (READ_ONCE(sem->owner) & ~RWSEM_OWNER_FLAGS) == reinterpret_cast<unsigned long>(static_cast<task_struct*>(current));
}

// Moves a directory's existing alias into the place of the new dentry. Its
// locks are only tried: a lookup must never sleep on them inside
// rename_lock. A lookup made by a cross-directory rename of this file system
// (a directory known under two names, looked up by the name not cached)
// already holds the rename mutex, and maybe the alias's parent for
// writing: what it holds is what the move needs.
int __d_unalias(dentry* d, dentry* alias)
{
    mutex* m1 = nullptr;
    rwsem* m2 = nullptr;
    int ret = -ESTALE;
    // With a common parent only the name changes, so neither the rename mutex nor another
    // directory's lock is needed.
    if (alias->d_parent != d->d_parent) {
        mutex* rename_mutex = &d->d_sb->s_vfs_rename_mutex;
        if (__mutex_owner(rename_mutex) != current) {
            if (!mutex_trylock(rename_mutex))
                goto out_err;
            // m1 and m2 record only locks taken here, so the exit path never releases one that the
            // caller already held.
            m1 = rename_mutex;
        }
        rwsem* parent = &alias->d_parent->d_inode->i_rwsem;
        if (!rwsem_written_by_current(parent)) {
            if (!inode_trylock_shared(alias->d_parent->d_inode))
                goto out_err;
            m2 = parent;
        }
    }
    __d_move(alias, d, false);
    ret = 0;
out_err:
    if (m2)
        up_read(m2);
    if (m1)
        mutex_unlock(m1);
    return ret;
}

}  // namespace

// Returns null when d itself was used, the alias when one was moved into its place, or an error
// pointer. The reference on ino is consumed in each case.
dentry* d_splice_alias(inode* ino, dentry* d)
{
    if (IS_ERR(ino))
        return ERR_CAST<dentry>(ino);
    BUG_ON(!d_unhashed(d));
    if (!ino)
        goto out;

    if (S_ISDIR(ino->i_mode)) {
        spin_lock(&ino->i_lock);
        dentry* new_dentry = hlist_empty(&ino->i_dentry) ? nullptr : owner_of<&dentry::d_alias>(ino->i_dentry.first);
        // Taking the reference before i_lock is dropped keeps the alias alive until rename_lock is
        // held.
        if (new_dentry)
            lockref_get(&new_dentry->d_lockref);
        spin_unlock(&ino->i_lock);
        if (new_dentry) {
            write_seqlock(&rename_lock);
            // If looking up /a/b/c yields the directory already cached as /a, moving that alias
            // here would place it inside itself.
            if (unlikely(d_ancestor(new_dentry, d))) {
                write_sequnlock(&rename_lock);
                dput(new_dentry);
                new_dentry = ERR_PTR<dentry>(-ELOOP);
                if (__ratelimit(&d_splice_alias_ratelimit))
                    pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n", d->d_name.name,
                            ino->i_sb->s_type ? ino->i_sb->s_type->name : "", ino->i_sb->s_id);
            } else if (!IS_ROOT(new_dentry)) {
                // The move drops the alias's reference on its old parent, and __d_unalias may
                // still have to unlock that parent's inode afterwards. This extra reference keeps
                // it alive, and is put only after rename_lock is released.
                dentry* old_parent = dget(new_dentry->d_parent);
                int err = __d_unalias(d, new_dentry);
                write_sequnlock(&rename_lock);
                if (err) {
                    dput(new_dentry);
                    new_dentry = ERR_PTR<dentry>(err);
                }
                dput(old_parent);
            } else {
                __d_move(new_dentry, d, false);
                write_sequnlock(&rename_lock);
            }
            // The alias already holds its own reference on the inode, so the one passed in is
            // surplus.
            iput(ino);
            return new_dentry;
        }
    }
out:
    __d_add(d, ino);
    return nullptr;
}

// Caches the entry under the spelling in name instead of the one that was looked up in d. The
// inode reference is either consumed by the dentry or dropped.
dentry* d_add_ci(dentry* d, inode* ino, qstr* name)
{
    dentry* found = d_hash_and_lookup(d->d_parent, name);
    if (found) {
        iput(ino);
        return found;
    }
    if (d_in_lookup(d)) {
        found = d_alloc_parallel(d->d_parent, name, d->d_wait);
        // A dentry no longer in lookup was completed by another task, so its result is used.
        if (IS_ERR(found) || !d_in_lookup(found)) {
            iput(ino);
            return found;
        }
    } else {
        found = d_alloc(d->d_parent, name);
        if (!found) {
            iput(ino);
            return ERR_PTR<dentry>(-ENOMEM);
        }
    }
    dentry* res = d_splice_alias(ino, found);
    if (res) {
        // A successful move has already taken found out of lookup. After an error it may still be
        // there, and its waiters must be woken before it is dropped.
        if (d_in_lookup(found))
            __d_lookup_unhash_wake(found);
        dput(found);
        return res;
    }
    return found;
}

// Finds an unhashed alias with the same parent and name, hashes it again and returns it with a new
// reference. A matching alias that is still hashed ends the search with null.
dentry* d_exact_alias(dentry* entry, inode* ino)
{
    u32 hash = entry->d_name.hash;
    spin_guard g(&ino->i_lock);
    // The hash is compared first because it rules out most other names without a string
    // comparison.
    for (dentry& alias : hlist_entries<&dentry::d_alias>(&ino->i_dentry)) {
        if (alias.d_name.hash != hash || alias.d_parent != entry->d_parent ||
            !d_same_name(&alias, entry->d_parent, &entry->d_name))
            continue;
        spin_guard ag(&alias.d_lockref.lock);
        if (!d_unhashed(&alias))
            return nullptr;
        dget_dlock(&alias);
        __d_rehash(&alias);
        return &alias;
    }
    return nullptr;
}

// ---- Anonymous and root dentries --------------------------------------------

namespace {

// Takes over the references on both d and ino, and returns either d or the alias that was already
// there.
dentry* __d_instantiate_anon(dentry* d, inode* ino, bool disconnected)
{
    dentry* res;
    {
        spin_guard lock(&ino->i_lock);
        if (hlist_empty(&ino->i_dentry)) {
            unsigned add_flags = d_flags_for_inode(ino);
            // A disconnected dentry is not retained by dput after its last reference. A root goes
            // on the superblock's s_roots list instead, which shrink_dcache_for_umount later
            // drains.
            if (disconnected)
                add_flags |= DCACHE_DISCONNECTED;
            __d_set_inode_and_type(d, ino, add_flags);
            hlist_add_head(&d->d_alias, &ino->i_dentry);
            if (!disconnected)
                hlist_add_head_rcu(&d->d_hash, &d->d_sb->s_roots);
            return d;
        }
        res = owner_of<&dentry::d_alias>(ino->i_dentry.first);
        lockref_get(&res->d_lockref);
    }
    // The inode already has an alias: that one is used and ours dropped.
    dput(d);
    iput(ino);
    return res;
}

dentry* __d_obtain_alias(inode* ino, bool disconnected)
{
    if (!ino)
        return ERR_PTR<dentry>(-ESTALE);
    if (IS_ERR(ino))
        return ERR_CAST<dentry>(ino);
    // A quick check that avoids an allocation. An alias may still appear while the new dentry is
    // being allocated, so __d_instantiate_anon looks again under i_lock.
    dentry* res = d_find_any_alias(ino);
    if (!res) {
        dentry* new_dentry = d_alloc_anon(ino->i_sb);
        if (new_dentry)
            return __d_instantiate_anon(new_dentry, ino, disconnected);
        res = ERR_PTR<dentry>(-ENOMEM);
    }
    iput(ino);
    return res;
}

}  // namespace

dentry* d_instantiate_anon(dentry* root, inode* ino) { return __d_instantiate_anon(root, ino, true); }
dentry* d_obtain_alias(inode* ino) { return __d_obtain_alias(ino, true); }
dentry* d_obtain_root(inode* ino) { return __d_obtain_alias(ino, false); }

// The inode reference is consumed even when allocation fails, so the caller has nothing to undo.
dentry* d_make_root(inode* ino)
{
    if (!ino)
        return nullptr;
    dentry* res = d_alloc_anon(ino->i_sb);
    if (res)
        d_instantiate(res, ino);
    else
        iput(ino);
    return res;
}

void d_tmpfile(file* f, inode* ino)
{
    dentry* d = f->f_path.dentry;
    drop_nlink(ino);
    __mark_inode_dirty(ino, int(I_DIRTY));
    // The name is about to be written into the inline buffer, so d must use that buffer, have no
    // inode and be unreachable by name.
    BUG_ON(d->d_name.name != d->d_iname || !hlist_unhashed(&d->d_alias) || !d_unlinked(d));
    {
        spin_guard g(&d->d_lockref.lock);
        // Inode 1234 gives the name "#1234" with length 5. The hash is left alone, as the dentry
        // is not hashed.
        d->d_name.len = u32(snprintf(reinterpret_cast<char*>(d->d_iname), DNAME_INLINE_LEN, "#%llu",
                                     static_cast<unsigned long long>(ino->i_ino)));
    }
    d_instantiate(d, ino);
}

// ---- Deletion -----------------------------------------------------------------

void d_delete(dentry* d)
{
    // With the only reference, the dentry stays cached as a negative entry;
    // otherwise the name only leaves the hash.
    if (d->d_lockref.count == 1) {
        // The mark belonged to the deleted object; a later one created under this cached name must
        // not inherit it.
        d->d_flags &= ~DCACHE_CANT_MOUNT;
        dentry_unlink_inode(d);
    } else {
        d_drop(d);
    }
}

EXPORT_SYMBOL(d_add);
EXPORT_SYMBOL(d_add_ci);
EXPORT_SYMBOL(d_delete);
EXPORT_SYMBOL(d_exact_alias);
EXPORT_SYMBOL(d_instantiate);
EXPORT_SYMBOL(d_instantiate_anon);
EXPORT_SYMBOL(d_instantiate_new);
EXPORT_SYMBOL(d_make_root);
EXPORT_SYMBOL(d_move);
EXPORT_SYMBOL(d_obtain_alias);
EXPORT_SYMBOL(d_obtain_root);
EXPORT_SYMBOL(d_splice_alias);
EXPORT_SYMBOL(d_tmpfile);

}  // namespace orvek
