// Mount trees: cloning a mount or a whole tree, locking a mountpoint
// against concurrent mounting, attaching a tree with its propagated copies
// under the per-namespace mount limit, finishing automounts and expiring
// unused automounted mounts.
//
// Every change holds namespace_sem for writing and locks the mount hash
// around each change of hashed state; counting, group identifiers and the
// propagated copies are prepared before the mount hash is locked.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/nsproxy.h>
#include <orvek/path.h>
#include <orvek/rculist.h>
#include <orvek/sched.h>
#include <orvek/sysctl.h>
#include <orvek/user_namespace.h>

#include "internal.h"
#include "mount.h"
#include "pnode.h"

namespace orvek {

// Builds detached mounts and joins them to a namespace in two stages. clone_mnt makes a lone mount
// that is its own parent, and copy_tree links such clones into a tree. attach_recursive_mnt then
// reserves room with count_mounts, lets propagate_mnt prepare further copies, and passes new trees
// to commit_tree, which gives them their namespace and puts them in the hash; a moved tree is only
// reattached. The reservation lives in the namespace's pending_mounts, cleared by the commit or by
// the failure path. A mountpoint is locked before grafting and released with unlock_mount
// afterwards, whether or not the graft worked.
LIST_HEAD(ex_mountpoints);
// Number of the latest mount change, shared by all namespaces; a namespace's own event field holds
// the number it was last touched with.
u64 mount_event;
int sysctl_mount_max = 100000;

namespace {

constinit ida mnt_group_ida = {.xa = {.xa_lock = {}, .flags = IDA_INIT_FLAGS}};

// Identifiers start at 1, since a group id of 0 means that the mount has none.
int mnt_alloc_group_id(mount* mnt)
{
    int res = ida_alloc_min(&mnt_group_ida, 1, GFP_KERNEL);
    if (res < 0)
        return res;
    mnt->mnt_group_id = res;
    return 0;
}

// The mount takes the place of top_mnt, which moves onto it at new_mp.
void mnt_set_mountpoint_beneath(mount* new_parent, mount* top_mnt, mountpoint* new_mp)
{
    mount* old_top_parent = top_mnt->mnt_parent;
    mountpoint* old_top_mp = top_mnt->mnt_mp;
    // The new parent takes its count on the old mountpoint before top_mnt gives its own up, so the
    // record cannot run out of users between the two steps.
    mnt_set_mountpoint(old_top_parent, old_top_mp, new_parent);
    mnt_change_mountpoint(new_parent, new_mp, top_mnt);
}

}  // namespace

// Tells whether a copy of mnt from d down that leaves its children out would expose something a
// locked child covers. Only direct children are tested, and those mounted outside d do not count.
bool has_locked_children(mount* mnt, dentry* d)
{
    mount* child;
    list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
        if (!is_subdir(child->mnt_mountpoint, d))
            continue;
        if (child->mnt.mnt_flags & MNT_LOCKED)
            return true;
    }
    return false;
}

// A task without a namespace owns no mount, so the answer is false even for a mount whose own
// namespace pointer is null.
bool check_mnt(const mount* mnt)
{
    const mnt_ns* ns = current_mnt_ns();
    return ns && mnt->mnt_ns_ == ns;
}

// Looks first without the lock. A hit is returned at once, but a miss counts only if no writer
// changed the hash meanwhile; otherwise the lookup is repeated with writers held off.
bool path_overmounted(const path* p)
{
    rcu_read_lock();
    unsigned seq = read_seqbegin(&mount_lock);
    bool found = __lookup_mnt(p->mnt, p->dentry);
    bool moved = read_seqretry(&mount_lock, seq);
    rcu_read_unlock();
    if (found || !moved)
        return found;
    read_seqlock_excl(&mount_lock);
    found = __lookup_mnt(p->mnt, p->dentry);
    read_sequnlock_excl(&mount_lock);
    return found;
}

void touch_mnt_namespace(mnt_ns* ns)
{
    if (ns) {
        ns->event = ++mount_event;
        wake_up_interruptible(&ns->poll);
    }
}

// Takes no new number, so several namespaces touched by one change share it and each is woken
// once. With mount_event at 8, a namespace at 5 goes to 8 and wakes its pollers; a second call
// finds 8 and does nothing.
void __touch_mnt_namespace(mnt_ns* ns)
{
    if (ns && ns->event != mount_event) {
        ns->event = mount_event;
        wake_up_interruptible(&ns->poll);
    }
}

// ---- Walks --------------------------------------------------------------------------------

mount* next_mnt(mount* p, mount* root)
{
    // Parents come before their children. For a root A with children B and C, where B holds D, the
    // walk gives A, B, D, C and then null. Without a child, it climbs until some ancestor has a
    // next sibling, and stops at root so that it never leaves the subtree.
    list_head* next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        for (;;) {
            if (p == root)
                return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts)
                break;
            p = p->mnt_parent;
        }
    }
    return list_entry(next, mount, mnt_child);
}

// Returns the last mount that next_mnt would visit below p, or p itself without children, so that
// a following next_mnt steps past the whole subtree.
mount* skip_mnt_tree(mount* p)
{
    list_head* prev = p->mnt_mounts.prev;
    while (prev != &p->mnt_mounts) {
        p = list_entry(prev, mount, mnt_child);
        prev = p->mnt_mounts.prev;
    }
    return p;
}

// ---- Peer-group identifiers ------------------------------------------------------------------

void mnt_release_group_id(mount* mnt)
{
    ida_free(&mnt_group_ida, unsigned(mnt->mnt_group_id));
    mnt->mnt_group_id = 0;
}

// Frees the identifiers of mounts that are not marked shared yet, which are those invent_group_ids
// handed out before an attach failed. It stops before end; a null end covers the whole tree.
void cleanup_group_ids(mount* mnt, mount* end)
{
    for (mount* p = mnt; p != end; p = next_mnt(p, mnt)) {
        if (p->mnt_group_id && !IS_MNT_SHARED(p))
            mnt_release_group_id(p);
    }
}

// Gives an identifier to mounts that have none, without marking them shared. On failure the mount
// that got none is passed as the end, so just the ones before it are undone and the caller has
// nothing to clean up.
int invent_group_ids(mount* mnt, bool recurse)
{
    for (mount* p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
        if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
            int err = mnt_alloc_group_id(p);
            if (err) {
                cleanup_group_ids(mnt, p);
                return err;
            }
        }
    }
    return 0;
}

// ---- Clones and copies ---------------------------------------------------------------------------

mount* clone_mnt(mount* old, dentry* root, int flag)
{
    // Copies one mount, without its children, showing the file system from root down. The result
    // is in no namespace and not in the hash; the flags decide whether it becomes a peer, a slave
    // or a private mount.
    superblock* sb = old->mnt.mnt_sb;
    mount* mnt = alloc_vfsmnt(old->mnt_devname);
    if (!mnt)
        return ERR_PTR<mount>(-ENOMEM);
    if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
        mnt->mnt_group_id = 0;
    else
        mnt->mnt_group_id = old->mnt_group_id;
    if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
        int err = mnt_alloc_group_id(mnt);
        if (err) {
            // No superblock or root is held yet, so only the id and the record have to be given
            // back.
            mnt_free_id(mnt);
            free_vfsmnt(mnt);
            return ERR_PTR<mount>(err);
        }
    }
    // These bits describe the state of the original mount itself and must not pass to the clone.
    mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED | MNT_INTERNAL);
    atomic_inc(&sb->s_active);
    mnt->mnt.mnt_idmap = mnt_idmap_get(mnt_idmap_of(&old->mnt));
    mnt->mnt.mnt_sb = sb;
    mnt->mnt.mnt_root = dget(root);
    // Being its own parent marks the clone as unattached; commit_tree stops the kernel on a mount
    // still in this state.
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    lock_mount_hash();
    list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
    unlock_mount_hash();

    // With CL_SHARED_TO_SLAVE only a shared original becomes the master. An original that is not
    // shared falls through to the next branch, where a clone of a slave stays a slave of the same
    // master.
    if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
        list_add(&mnt->mnt_slave, &old->mnt_slave_list);
        mnt->mnt_master = old;
        CLEAR_MNT_SHARED(mnt);
    } else if (!(flag & CL_PRIVATE)) {
        if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
            list_add(&mnt->mnt_share, &old->mnt_share);
        if (IS_MNT_SLAVE(old))
            list_add(&mnt->mnt_slave, &old->mnt_slave);
        mnt->mnt_master = old->mnt_master;
    } else {
        CLEAR_MNT_SHARED(mnt);
    }
    if (flag & CL_MAKE_SHARED)
        set_mnt_shared(mnt);
    // The clone joins the expiry list of the original, so an automounted mount can still expire in
    // the copy.
    if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))
        list_add(&mnt->mnt_expire, &old->mnt_expire);
    return mnt;
}

// Copies mnt from d down with the mounts below it. p and q walk the two trees together, q being
// the copy of p, so that each new clone finds its parent's copy. Returns the detached root copy,
// or an error with the partial tree taken down.
mount* copy_tree(mount* mnt, dentry* d, int flag)
{
    if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt))
        return ERR_PTR<mount>(-EINVAL);
    if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(d))
        return ERR_PTR<mount>(-EINVAL);
    mount* res = clone_mnt(mnt, d, flag);
    if (IS_ERR(res))
        return res;
    res->mnt_mountpoint = mnt->mnt_mountpoint;

    mount* q = res;
    mount* p = mnt;
    mount* r;
    list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
        if (!is_subdir(r->mnt_mountpoint, d))
            continue;
        for (mount* s = r; s; s = next_mnt(s, r)) {
            if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) {
                // Leaving out a locked mount would reveal what it covers.
                if (s->mnt.mnt_flags & MNT_LOCKED) {
                    q = ERR_PTR<mount>(-EPERM);
                    goto out;
                }
                // s now names the last mount of the left-out subtree, so the loop's next_mnt goes
                // on after it.
                s = skip_mnt_tree(s);
                continue;
            }
            if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root)) {
                s = skip_mnt_tree(s);
                continue;
            }
            // Climb both trees in step to the copy of s's parent.
            while (p != s->mnt_parent) {
                // If D under B was copied last and C, a child of the root A, comes next, p climbs
                // from D through B to A while q climbs from the copy of D to the copy of A, where
                // C's clone is attached.
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            mount* parent = q;
            q = clone_mnt(p, p->mnt.mnt_root, flag);
            if (IS_ERR(q))
                goto out;
            lock_mount_hash();
            // The list strung from the root copy is what commit_tree later uses to reach the whole
            // tree.
            list_add_tail(&q->mnt_list, &res->mnt_list);
            attach_mnt(q, parent, p->mnt_mp, false);
            unlock_mount_hash();
        }
    }
    return res;
out:
    lock_mount_hash();
    // q holds the error here, so the partial tree is reached through res.
    umount_tree(res, UMOUNT_SYNC);
    unlock_mount_hash();
    return q;
}

vfsmount* clone_private_mount(const path* p)
{
    mount* old_mnt = real_mount(p->mnt);
    mount* new_mnt;
    {
        rwsem_read_guard lock(&namespace_sem);
        if (IS_MNT_UNBINDABLE(old_mnt) || !check_mnt(old_mnt))
            return ERR_PTR<vfsmount>(-EINVAL);
        if (!ns_capable(old_mnt->mnt_ns_->user_ns, CAP_SYS_ADMIN))
            return ERR_PTR<vfsmount>(-EPERM);
        // The clone has no children, so a locked mount below the path would no longer hide what it
        // covers.
        if (has_locked_children(old_mnt, p->dentry))
            return ERR_PTR<vfsmount>(-EINVAL);
        new_mnt = clone_mnt(old_mnt, p->dentry, CL_PRIVATE);
    }
    if (IS_ERR(new_mnt))
        return ERR_CAST<vfsmount>(new_mnt);
    // A long-term mount, released with kern_unmount.
    new_mnt->mnt_ns_ = MNT_NS_INTERNAL;
    return &new_mnt->mnt;
}

// Makes the detached tree for a bind mount. A mount of another namespace is refused unless the
// path is a namespace file, and a plain bind is refused where a locked child would be left out.
// With recurse, unbindable mounts are skipped, or fail the copy if locked.
mount* __do_loopback(const path* old_path, int recurse)
{
    mount* old = real_mount(old_path->mnt);
    if (IS_MNT_UNBINDABLE(old))
        return ERR_PTR<mount>(-EINVAL);
    if (!check_mnt(old) && !is_nsfs_dentry(old_path->dentry))
        return ERR_PTR<mount>(-EINVAL);
    if (!recurse && has_locked_children(old, old_path->dentry))
        return ERR_PTR<mount>(-EINVAL);
    mount* mnt = recurse ? copy_tree(old, old_path->dentry, CL_COPY_MNT_NS_FILE) : clone_mnt(old, old_path->dentry, 0);
    // Only the top mount loses the lock; mounts copied below it keep theirs.
    if (!IS_ERR(mnt))
        mnt->mnt.mnt_flags &= ~MNT_LOCKED;
    return mnt;
}

// ---- Mountpoint changes (mount hash locked) ------------------------------------------------------

void mnt_set_mountpoint(mount* mnt, mountpoint* mp, mount* child_mnt)
{
    // Records where the child sits and takes one count on the mountpoint and one on the parent.
    // Lookups cannot find the child until __attach_mnt hashes it, which is why a new tree can be
    // prepared first and committed later.
    mp->m_count++;
    mnt->mnt_count++;
    child_mnt->mnt_mountpoint = mp->m_dentry;
    child_mnt->mnt_parent = mnt;
    child_mnt->mnt_mp = mp;
    hlist_add_head(&child_mnt->mnt_mp_list, &mp->m_list);
}

void __attach_mnt(mount* mnt, mount* parent)
{
    hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

void attach_mnt(mount* mnt, mount* parent, mountpoint* mp, bool beneath)
{
    if (beneath)
        mnt_set_mountpoint_beneath(mnt, parent, mp);
    else
        mnt_set_mountpoint(parent, mp, mnt);
    // The parent must be read back from the mount: when attaching beneath, the argument called
    // parent is the mount that now lies on top of it.
    __attach_mnt(mnt, mnt->mnt_parent);
}

void mnt_change_mountpoint(mount* parent, mountpoint* mp, mount* mnt)
{
    mountpoint* old_mp = mnt->mnt_mp;
    mount* old_parent = mnt->mnt_parent;
    list_del_init(&mnt->mnt_child);
    hlist_del_init(&mnt->mnt_mp_list);
    hlist_del_init_rcu(&mnt->mnt_hash);
    // Attaching comes before the old mountpoint and parent lose their counts, so nothing is
    // dropped if old and new are the same.
    attach_mnt(mnt, parent, mp, false);
    put_mountpoint(old_mp);
    old_parent->mnt_count--;
}

// Makes a prepared tree part of its parent's namespace. mnt_set_mountpoint must have run, and the
// mounts must be linked through the root's mnt_list and already counted in pending_mounts.
void commit_tree(mount* mnt)
{
    mount* parent = mnt->mnt_parent;
    BUG_ON(parent == mnt);
    mnt_ns* n = parent->mnt_ns_;
    LIST_HEAD(head);
    // Putting a temporary head into the root's ring lets the loop visit the root as well as the
    // others; the splice then appends them all to the namespace's list.
    list_add_tail(&head, &mnt->mnt_list);
    mount* m;
    list_for_each_entry(m, &head, mnt_list) m->mnt_ns_ = n;
    list_splice(&head, n->list.prev);
    n->mounts += n->pending_mounts;
    n->pending_mounts = 0;
    __attach_mnt(mnt, parent);
    touch_mnt_namespace(n);
}

// Freezes a tree that goes to a namespace with another owner: restrictions already set get a
// matching lock bit, and mounts not on an expiry list cannot be taken off singly. Restrictions
// that are not set stay open to being added.
void lock_mnt_tree(mount* mnt)
{
    for (mount* p = mnt; p; p = next_mnt(p, mnt)) {
        int flags = p->mnt.mnt_flags;
        flags |= MNT_LOCK_ATIME;
        if (flags & MNT_READONLY)
            flags |= MNT_LOCK_READONLY;
        if (flags & MNT_NODEV)
            flags |= MNT_LOCK_NODEV;
        if (flags & MNT_NOSUID)
            flags |= MNT_LOCK_NOSUID;
        if (flags & MNT_NOEXEC)
            flags |= MNT_LOCK_NOEXEC;
        // An automounted mount may still expire.
        if (list_empty(&p->mnt_expire))
            flags |= MNT_LOCKED;
        p->mnt.mnt_flags = flags;
    }
}

// ---- Attaching ------------------------------------------------------------------------------------

int count_mounts(mnt_ns* ns, mount* mnt)
{
    // Reads the limit once, as the sysctl may change it meanwhile, and subtracts step by step so
    // that no sum can overflow. With a limit of 100000, 99990 mounts and 6 pending, 4 are left: a
    // tree of 4 raises pending to 10, a tree of 5 gets -ENOSPC.
    unsigned int max = unsigned(READ_ONCE(sysctl_mount_max));
    if (ns->mounts >= max)
        return -ENOSPC;
    max -= ns->mounts;
    if (ns->pending_mounts >= max)
        return -ENOSPC;
    max -= ns->pending_mounts;
    unsigned int mounts = 0;
    for (mount* p = mnt; p; p = next_mnt(p, mnt))
        mounts++;
    if (mounts > max)
        return -ENOSPC;
    ns->pending_mounts += mounts;
    return 0;
}

// Attaches source_mnt on top_mnt at dest_mp, or between top_mnt and its parent when beneath is
// asked for. Everything that can fail comes before the first visible change; after that the
// function runs through to success.
int attach_recursive_mnt(mount* source_mnt, mount* top_mnt, mountpoint* dest_mp, int flags)
{
    mnt_ns* own = current_mnt_ns();
    user_namespace* user_ns = own ? own->user_ns : &init_user_ns;
    HLIST_HEAD(tree_list);
    mnt_ns* ns = top_mnt->mnt_ns_;
    bool moving = flags & MNT_TREE_MOVE;
    bool beneath = flags & MNT_TREE_BENEATH;
    int err = 0;

    // The spare record lets a mount that propagation would cover move onto
    // the new tree's root.
    mountpoint* smp = get_mountpoint(source_mnt->mnt.mnt_root);
    if (IS_ERR(smp))
        return int(PTR_ERR(smp));

    // A moved tree is already counted in its namespace, so only a new one needs a reservation.
    if (!moving) {
        err = count_mounts(ns, source_mnt);
        if (err)
            goto out;
    }
    {
        mount* dest_mnt = beneath ? top_mnt->mnt_parent : top_mnt;
        if (IS_MNT_SHARED(dest_mnt)) {
            err = invent_group_ids(source_mnt, true);
            if (err)
                goto out;
            err = propagate_mnt(dest_mnt, dest_mp, source_mnt, &tree_list);
        }
        // Taken before err is looked at, because the cleanup path also expects the mount hash to
        // be locked.
        lock_mount_hash();
        if (err)
            goto out_cleanup_ids;

        // Marked shared only once propagation has succeeded; until then cleanup_group_ids can
        // still recognise and free the new identifiers.
        if (IS_MNT_SHARED(dest_mnt)) {
            for (mount* p = source_mnt; p; p = next_mnt(p, source_mnt))
                set_mnt_shared(p);
        }
        if (moving) {
            if (beneath)
                dest_mp = smp;
            unhash_mnt(source_mnt);
            attach_mnt(source_mnt, top_mnt, dest_mp, beneath);
            touch_mnt_namespace(source_mnt->mnt_ns_);
        } else {
            // A detached tree's anonymous namespace is left empty for the
            // caller to free.
            if (source_mnt->mnt_ns_)
                list_del_init(&source_mnt->mnt_ns_->list);
            // The mount on top will sit on the root of the new tree, hence smp and not dest_mp.
            if (beneath)
                mnt_set_mountpoint_beneath(source_mnt, top_mnt, smp);
            else
                mnt_set_mountpoint(dest_mnt, dest_mp, source_mnt);
            commit_tree(source_mnt);
        }

        hlist_node* n;
        mount* child;
        hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
            hlist_del_init(&child->mnt_hash);
            // This copy lands in a namespace with a different owner than the caller's, who must
            // not pick the tree apart. The next step unlocks its top again, so the copy can still
            // be unmounted as a whole.
            if (child->mnt_parent->mnt_ns_->user_ns != user_ns)
                lock_mnt_tree(child);
            child->mnt.mnt_flags &= ~MNT_LOCKED;
            // Something is already mounted where the copy goes. It is moved onto the copy's root,
            // since two mounts must not share one parent and mountpoint.
            vfsmount* q = __lookup_mnt(&child->mnt_parent->mnt, child->mnt_mountpoint);
            if (q)
                mnt_change_mountpoint(child, smp, real_mount(q));
            commit_tree(child);
        }
        put_mountpoint(smp);
        unlock_mount_hash();
        return 0;
    }

out_cleanup_ids:
    while (!hlist_empty(&tree_list)) {
        mount* child = hlist_entry(tree_list.first, mount, mnt_hash);
        // Copies may be meant for other namespaces, whose reservations have to go too; the code at
        // out clears only that of the destination.
        child->mnt_parent->mnt_ns_->pending_mounts = 0;
        umount_tree(child, UMOUNT_SYNC);
    }
    unlock_mount_hash();
    cleanup_group_ids(source_mnt, nullptr);
out:
    ns->pending_mounts = 0;
    read_seqlock_excl(&mount_lock);
    put_mountpoint(smp);
    read_sequnlock_excl(&mount_lock);
    return err;
}

// ---- Locking a mountpoint -------------------------------------------------------------------------

mountpoint* do_lock_mount(path* p, bool beneath)
{
    // Returns with the inode lock and namespace_sem held and p moved to the topmost mount at that
    // place; on error both locks are released. When beneath, the mountpoint locked is the one p's
    // mount sits on, and under pins it, since sleeping for the locks may let the mount move.
    path under = {};
    mountpoint* mp = ERR_PTR<mountpoint>(-ENOENT);
    dentry* d;
    for (;;) {
        mount* m = real_mount(p->mnt);
        if (beneath) {
            path_put(&under);
            read_seqlock_excl(&mount_lock);
            under.mnt = mntget(&m->mnt_parent->mnt);
            under.dentry = dget(m->mnt_mountpoint);
            read_sequnlock_excl(&mount_lock);
            d = under.dentry;
        } else {
            d = p->dentry;
        }
        inode_lock(d->d_inode);
        down_write(&namespace_sem);
        if (unlikely(cant_mount(d) || !is_mounted(p->mnt)))
            break;
        if (beneath && (m->mnt_mountpoint != d || &m->mnt_parent->mnt != under.mnt)) {
            // It moved while we waited: start again from where it is now.
            namespace_unlock();
            inode_unlock(d->d_inode);
            continue;
        }
        vfsmount* covering = lookup_mnt(p);
        if (unlikely(covering)) {
            namespace_unlock();
            inode_unlock(d->d_inode);
            path_put(p);
            // lookup_mnt's reference passes to p, and the search starts over with the mount found
            // on top.
            p->mnt = covering;
            p->dentry = dget(covering->mnt_root);
            continue;
        }
        mp = get_mountpoint(d);
        if (IS_ERR(mp))
            break;
        if (beneath)
            path_put(&under);
        return mp;
    }
    namespace_unlock();
    // d may be held only by under, so its inode is unlocked before under is put.
    inode_unlock(d->d_inode);
    if (beneath)
        path_put(&under);
    return mp;
}

// Undoes do_lock_mount. The dentry is read first because putting the mountpoint may free the
// record.
void unlock_mount(mountpoint* where)
{
    dentry* d = where->m_dentry;
    inode_unlock(d->d_inode);
    read_seqlock_excl(&mount_lock);
    put_mountpoint(where);
    read_sequnlock_excl(&mount_lock);
    namespace_unlock();
}

// ---- Grafting ---------------------------------------------------------------------------------------

int graft_tree(mount* mnt, mount* p, mountpoint* mp)
{
    if (mnt->mnt.mnt_sb->s_flags & SB_NOUSER)
        return -EINVAL;
    // A directory can be covered only by a directory, and a file only by something that is not a
    // directory.
    if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
        return -ENOTDIR;
    return attach_recursive_mnt(mnt, p, mp, 0);
}

int do_add_mount(mount* newmnt, mountpoint* mp, const path* p, int mnt_flags)
{
    mount* parent = real_mount(p->mnt);
    // finish_automount passes on the flags of the parent mount, so bits that describe that mount's
    // internal state are cut here.
    mnt_flags &= ~MNT_INTERNAL_FLAGS;
    if (unlikely(!check_mnt(parent))) {
        // Only an automount may go under a mount of another namespace.
        if (!(mnt_flags & MNT_SHRINKABLE) || !parent->mnt_ns_)
            return -EINVAL;
    }
    // The same superblock on top of its own root would be a loop.
    if (p->mnt->mnt_sb == newmnt->mnt.mnt_sb && p->mnt->mnt_root == p->dentry)
        return -EBUSY;
    if (d_is_symlink(newmnt->mnt.mnt_root))
        return -EINVAL;
    newmnt->mnt.mnt_flags = mnt_flags;
    return graft_tree(newmnt, parent, mp);
}

// Uses up both references to m on every path past the BUG_ON: success leaves one with the tree,
// failure drops both. A null m means there is nothing to mount and counts as success.
int finish_automount(vfsmount* m, const path* p)
{
    if (!m)
        return 0;
    if (IS_ERR(m))
        return int(PTR_ERR(m));
    mount* mnt = real_mount(m);
    // One reference for the caller, one for the tree it joins.
    BUG_ON(mnt_get_count(mnt) < 2);
    dentry* d = p->dentry;
    int err;
    if (m->mnt_sb == p->mnt->mnt_sb && m->mnt_root == d) {
        err = -ELOOP;
        goto discard;
    }
    inode_lock(d->d_inode);
    down_write(&namespace_sem);
    if (unlikely(cant_mount(d))) {
        err = -ENOENT;
        goto discard_locked;
    }
    // Checked with the inode and namespace locks held, so nobody can mount here between the check
    // and the attach. Losing this race returns 0, as the caller can use the other mount.
    if (path_overmounted(p)) {
        // Somebody else mounted here first.
        err = 0;
        goto discard_locked;
    }
    {
        mountpoint* mp = get_mountpoint(d);
        if (IS_ERR(mp)) {
            err = int(PTR_ERR(mp));
            goto discard_locked;
        }
        err = do_add_mount(mnt, mp, p, p->mnt->mnt_flags | MNT_SHRINKABLE);
        // Releases the inode lock and namespace_sem in either case, so a failed graft goes to
        // discard and not to discard_locked.
        unlock_mount(mp);
    }
    if (unlikely(err))
        goto discard;
    mntput(m);
    return 0;

discard_locked:
    namespace_unlock();
    inode_unlock(d->d_inode);
discard:
    // The file system may have put the mount on an expiry list already; it must leave that list
    // before its last reference goes.
    if (!list_empty(&mnt->mnt_expire)) {
        down_write(&namespace_sem);
        list_del_init(&mnt->mnt_expire);
        namespace_unlock();
    }
    mntput(m);
    mntput(m);
    return err;
}

// ---- Expiry --------------------------------------------------------------------------------------------

void mnt_set_expiry(vfsmount* mnt, list_head* expiry_list)
{
    down_write(&namespace_sem);
    list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
    namespace_unlock();
}

void mark_mounts_for_expiry(list_head* mounts)
{
    if (list_empty(mounts))
        return;
    LIST_HEAD(graveyard);
    down_write(&namespace_sem);
    lock_mount_hash();
    // A mount goes on the second pass that finds it unused: every mntput
    // in between clears the mark this pass sets.
    mount *mnt, *next;
    list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
        // A fresh mount has mark 0: the first pass sets it to 1 and moves on, and the next pass
        // finds 1 and takes the mount if it is not busy.
        int was_marked = mnt->mnt_expiry_mark;
        mnt->mnt_expiry_mark = 1;
        if (!was_marked || propagate_mount_busy(mnt, 1))
            continue;
        list_move(&mnt->mnt_expire, &graveyard);
    }
    // Ends only because umount_tree takes mounts off their expiry list; one left there would be
    // picked again forever.
    while (!list_empty(&graveyard)) {
        mnt = list_first_entry(&graveyard, mount, mnt_expire);
        touch_mnt_namespace(mnt->mnt_ns_);
        umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
    }
    unlock_mount_hash();
    namespace_unlock();
}

// ---- The mount limit ------------------------------------------------------------------------------------

namespace {

// The lower bound of 1 keeps zero and negative values out, which count_mounts relies on when it
// reads the limit as unsigned.
ctl_table fs_namespace_sysctls[] = {
    {.procname = "mount-max", .data = &sysctl_mount_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ONE)},
};

int namespace_sysctls_initcall()
{
    init_fs_namespace_sysctls();
    return 0;
}

}  // namespace

void init_fs_namespace_sysctls() { register_sysctl_init("fs", fs_namespace_sysctls, "fs_namespace_sysctls"); }
fs_initcall(namespace_sysctls_initcall);

EXPORT_SYMBOL(clone_private_mount);
EXPORT_SYMBOL(mark_mounts_for_expiry);
EXPORT_SYMBOL(mnt_set_expiry);

}  // namespace orvek
