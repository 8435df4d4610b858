// Mount propagation: changing a mount's propagation type, walking the
// propagation tree, copying a new tree to every mount that receives it, and
// choosing the copies an unmount takes along.
//
// Shape of the tree: the members of a peer group are joined in the ring
// mnt_share; a slave hangs on its master's mnt_slave_list through
// mnt_slave, and inside one master's slave list the members of each slave
// peer group lie next to each other, which is what lets next_group step
// from one group to the next.
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/list.h>
#include <orvek/mount.h>

#include "internal.h"
#include "pnode.h"

namespace orvek {

namespace {

mount* next_peer(const mount* p) { return list_entry(p->mnt_share.next, mount, mnt_share); }
mount* first_slave(const mount* p) { return list_entry(p->mnt_slave_list.next, mount, mnt_slave); }
mount* last_slave(const mount* p) { return list_entry(p->mnt_slave_list.prev, mount, mnt_slave); }
mount* next_slave(const mount* p) { return list_entry(p->mnt_slave.next, mount, mnt_slave); }

bool peers(const mount* a, const mount* b) { return a->mnt_group_id && a->mnt_group_id == b->mnt_group_id; }

mount* child_on(mount* m, dentry* mountpoint)
{
    vfsmount* c = __lookup_mnt(&m->mnt, mountpoint);
    return c ? real_mount(c) : nullptr;
}

// A member of mnt's peer group in ns whose root the root path reaches.
mount* get_peer_under_root(mount* mnt, mnt_ns* ns, const path* root)
{
    mount* m = mnt;
    do {
        if (m->mnt_ns_ == ns && is_path_reachable(m, m->mnt.mnt_root, root))
            return m;
        m = next_peer(m);
    } while (m != mnt);
    return nullptr;
}

void do_make_slave(mount* mnt)
{
    mount* master;
    if (list_empty(&mnt->mnt_share)) {
        if (IS_MNT_SHARED(mnt)) {
            mnt_release_group_id(mnt);
            CLEAR_MNT_SHARED(mnt);
        }
        master = mnt->mnt_master;
        if (!master) {
            // Nobody to hand the slaves to: they become private.
            while (!list_empty(&mnt->mnt_slave_list)) {
                mount* slave = list_first_entry(&mnt->mnt_slave_list, mount, mnt_slave);
                list_del_init(&slave->mnt_slave);
                slave->mnt_master = nullptr;
            }
            return;
        }
    } else {
        // Prefer a peer that shows the same subtree, so that the slaves
        // keep receiving what they received before.
        master = nullptr;
        for (mount* m = next_peer(mnt); m != mnt; m = next_peer(m)) {
            if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
                master = m;
                break;
            }
        }
        if (!master)
            master = next_peer(mnt);
        list_del_init(&mnt->mnt_share);
        mnt->mnt_group_id = 0;
        CLEAR_MNT_SHARED(mnt);
    }
    mount* slave;
    list_for_each_entry(slave, &mnt->mnt_slave_list, mnt_slave) slave->mnt_master = master;
    list_move(&mnt->mnt_slave, &master->mnt_slave_list);
    list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    mnt->mnt_master = master;
}

// State of one propagate_mnt call; namespace_sem makes it exclusive.
struct propagation_state {
    mount* last_dest;
    mount* first_source;
    mount* last_source;
    mount* dest_master;
    hlist_head* list;
};
constinit propagation_state prop = {};

int propagate_one(mount* m, mountpoint* dest_mp)
{
    if (IS_MNT_NEW(m))
        return 0;
    // A mount whose root does not contain the mountpoint cannot see it.
    if (!is_subdir(dest_mp->m_dentry, m->mnt.mnt_root))
        return 0;
    int type;
    if (peers(m, prop.last_dest)) {
        type = CL_MAKE_SHARED;
    } else {
        // Find the copy made for the group m is (indirectly) a slave of:
        // climb m's masters up to the destination's level or to a master
        // that already received a copy (marked), and climb the sources
        // until one sits on that master.
        mount* n = m;
        mount* p;
        for (;;) {
            p = n->mnt_master;
            if (p == prop.dest_master || IS_MNT_MARKED(p))
                break;
            n = p;
        }
        bool done;
        do {
            mount* parent = prop.last_source->mnt_parent;
            if (peers(prop.last_source, prop.first_source))
                break;
            done = parent->mnt_master == p;
            if (done && peers(n, parent))
                break;
            prop.last_source = prop.last_source->mnt_master;
        } while (!done);
        type = CL_SLAVE;
        if (IS_MNT_SHARED(m))
            type |= CL_MAKE_SHARED;
    }
    mount* child = copy_tree(prop.last_source, prop.last_source->mnt.mnt_root, type);
    if (IS_ERR(child))
        return int(PTR_ERR(child));
    read_seqlock_excl(&mount_lock);
    mnt_set_mountpoint(m, dest_mp, child);
    if (m->mnt_master != prop.dest_master)
        SET_MNT_MARK(m->mnt_master);
    read_sequnlock_excl(&mount_lock);
    prop.last_dest = m;
    prop.last_source = child;
    hlist_add_head(&child->mnt_hash, prop.list);
    return count_mounts(m->mnt_ns_, child);
}

// ---- Unmount propagation --------------------------------------------------------------

void umount_one(mount* mnt, list_head* to_umount)
{
    CLEAR_MNT_MARK(mnt);
    mnt->mnt.mnt_flags |= MNT_UMOUNT;
    list_del_init(&mnt->mnt_child);
    list_del_init(&mnt->mnt_umounting);
    list_move_tail(&mnt->mnt_list, to_umount);
}

// Whether mnt could be taken: true when it was marked (and, unless
// locked, unmounted), so that its parent may be tried next.
bool __propagate_umount(mount* mnt, list_head* to_umount, list_head* to_restore)
{
    if (mnt->mnt.mnt_flags & (MNT_UMOUNT | MNT_MARKED))
        return false;
    mount* child;
    list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
        // A mount on its root only hides it; it moves down later.
        if (child->mnt_mountpoint == mnt->mnt.mnt_root)
            continue;
        if (!list_empty(&child->mnt_umounting) && IS_MNT_MARKED(child))
            continue;
        // Something else is mounted below it: it stays.
        list_move_tail(&mnt->mnt_umounting, to_restore);
        return false;
    }
    SET_MNT_MARK(mnt);
    if (!IS_MNT_LOCKED(mnt))
        umount_one(mnt, to_umount);
    else
        list_move_tail(&mnt->mnt_umounting, to_restore);
    return true;
}

void umount_list(list_head* to_umount, list_head* to_restore)
{
    // Mounts appended during the walk are walked as well.
    mount* mnt;
    list_for_each_entry(mnt, to_umount, mnt_list) {
        mount* child;
        mount* tmp;
        list_for_each_entry_safe(child, tmp, &mnt->mnt_mounts, mnt_child) {
            if (child->mnt_mountpoint == mnt->mnt.mnt_root)
                list_move_tail(&child->mnt_umounting, to_restore);
            else
                umount_one(child, to_umount);
        }
    }
}

void restore_mounts(list_head* to_restore)
{
    while (!list_empty(to_restore)) {
        mount* mnt = list_first_entry(to_restore, mount, mnt_umounting);
        CLEAR_MNT_MARK(mnt);
        list_del_init(&mnt->mnt_umounting);
        // A topper goes where the nearest surviving ancestor was mounted.
        mountpoint* mp = mnt->mnt_mp;
        mount* parent = mnt->mnt_parent;
        while (parent->mnt.mnt_flags & MNT_UMOUNT) {
            mp = parent->mnt_mp;
            parent = parent->mnt_parent;
        }
        if (parent != mnt->mnt_parent)
            mnt_change_mountpoint(parent, mp, mnt);
    }
}

void cleanup_umount_visitations(list_head* visited)
{
    while (!list_empty(visited)) {
        mount* mnt = list_first_entry(visited, mount, mnt_umounting);
        list_del_init(&mnt->mnt_umounting);
    }
}

}  // namespace

// ---- Propagation types ------------------------------------------------------------------

void change_mnt_propagation(mount* mnt, unsigned long type)
{
    if (type == MS_SHARED) {
        set_mnt_shared(mnt);
        return;
    }
    do_make_slave(mnt);
    if (type != MS_SLAVE) {
        list_del_init(&mnt->mnt_slave);
        mnt->mnt_master = nullptr;
        if (type == MS_UNBINDABLE)
            mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
        else
            mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
    }
}

// ---- Walks ------------------------------------------------------------------------------

mount* propagation_next(mount* m, mount* origin)
{
    if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
        return first_slave(m);
    for (;;) {
        mount* master = m->mnt_master;
        if (master == origin->mnt_master) {
            mount* next = next_peer(m);
            return next == origin ? nullptr : next;
        }
        if (m->mnt_slave.next != &master->mnt_slave_list)
            return next_slave(m);
        m = master;
    }
}

mount* next_group(mount* m, mount* origin)
{
    for (;;) {
        for (;;) {
            if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
                return first_slave(m);
            mount* next = next_peer(m);
            if (m->mnt_group_id == origin->mnt_group_id) {
                if (next == origin)
                    return nullptr;
            } else if (m->mnt_slave.next != &next->mnt_slave) {
                break;
            }
            m = next;
        }
        // m is the last member of its group; climb to the next group.
        for (;;) {
            mount* master = m->mnt_master;
            if (m->mnt_slave.next != &master->mnt_slave_list)
                return next_slave(m);
            m = next_peer(master);
            if (master->mnt_group_id == origin->mnt_group_id)
                break;
            if (master->mnt_slave.next == &m->mnt_slave)
                break;
            m = master;
        }
        if (m == origin)
            return nullptr;
    }
}

int get_dominating_id(mount* mnt, const path* root)
{
    for (mount* m = mnt->mnt_master; m; m = m->mnt_master) {
        mount* d = get_peer_under_root(m, mnt->mnt_ns_, root);
        if (d)
            return d->mnt_group_id;
    }
    return 0;
}

// ---- Propagating a new tree ---------------------------------------------------------------

int propagate_mnt(mount* dest_mnt, mountpoint* dest_mp, mount* source_mnt, hlist_head* tree_list)
{
    prop.last_dest = dest_mnt;
    prop.first_source = source_mnt;
    prop.last_source = source_mnt;
    prop.dest_master = dest_mnt->mnt_master;
    prop.list = tree_list;

    int ret = 0;
    for (mount* n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
        ret = propagate_one(n, dest_mp);
        if (ret)
            goto out;
    }
    for (mount* m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
        mount* n = m;
        do {
            ret = propagate_one(n, dest_mp);
            if (ret)
                goto out;
            n = next_peer(n);
        } while (n != m);
    }
out:
    read_seqlock_excl(&mount_lock);
    mount* copy;
    hlist_for_each_entry(copy, tree_list, mnt_hash) {
        mount* m = copy->mnt_parent;
        if (m->mnt_master != dest_mnt->mnt_master)
            CLEAR_MNT_MARK(m->mnt_master);
    }
    read_sequnlock_excl(&mount_lock);
    return ret;
}

bool propagation_would_overmount(const mount* from, const mount* to, const mountpoint* mp)
{
    if (!IS_MNT_SHARED(from))
        return false;
    if (IS_MNT_NEW(to))
        return false;
    if (to->mnt.mnt_root != mp->m_dentry)
        return false;
    for (const mount* m = to; m; m = m->mnt_master) {
        if (peers(from, m))
            return true;
    }
    return false;
}

// ---- Unmounting -----------------------------------------------------------------------------

int propagate_mount_busy(mount* mnt, int refcnt)
{
    mount* parent = mnt->mnt_parent;
    if (mnt == parent)
        return mnt_get_count(mnt) > refcnt;
    if (!list_empty(&mnt->mnt_mounts) || mnt_get_count(mnt) > refcnt)
        return 1;
    for (mount* m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        mount* child = child_on(m, mnt->mnt_mountpoint);
        if (!child)
            continue;
        int count;
        if (list_is_singular(&child->mnt_mounts) &&
            list_first_entry(&child->mnt_mounts, mount, mnt_child)->mnt_mountpoint == child->mnt.mnt_root)
            count = 2;  // its topper holds one
        else if (!list_empty(&child->mnt_mounts))
            continue;
        else
            count = 1;
        if (mnt_get_count(child) > count)
            return 1;
    }
    return 0;
}

void propagate_mount_unlock(mount* mnt)
{
    mount* parent = mnt->mnt_parent;
    BUG_ON(parent == mnt);
    for (mount* m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        mount* child = child_on(m, mnt->mnt_mountpoint);
        if (child)
            child->mnt.mnt_flags &= ~MNT_LOCKED;
    }
}

int propagate_umount(list_head* list)
{
    LIST_HEAD(to_restore);
    LIST_HEAD(to_umount);
    LIST_HEAD(visited);

    mount* mnt;
    list_for_each_entry_reverse(mnt, list, mnt_list) {
        mount* parent = mnt->mnt_parent;
        if (!list_empty(&mnt->mnt_umounting))
            continue;
        list_add_tail(&mnt->mnt_umounting, &visited);
        for (mount* m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
            mount* child = child_on(m, mnt->mnt_mountpoint);
            if (!child)
                continue;
            if (!list_empty(&child->mnt_umounting)) {
                // Handled from another start: leave m's slaves alone.
                if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
                    m = last_slave(m);
                continue;
            }
            if (child->mnt.mnt_flags & MNT_UMOUNT) {
                list_add_tail(&child->mnt_umounting, &visited);
                continue;
            }
            while (__propagate_umount(child, &to_umount, &to_restore)) {
                child = child->mnt_parent;
                if (list_empty(&child->mnt_umounting))
                    break;
            }
        }
    }
    umount_list(&to_umount, &to_restore);
    restore_mounts(&to_restore);
    cleanup_umount_visitations(&visited);
    list_splice_tail(&to_umount, list);
    return 0;
}

}  // namespace orvek
