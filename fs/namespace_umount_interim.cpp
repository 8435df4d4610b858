// TODO(interim): unmounting, until its own code exists: umount_tree and
// namespace_unlock as the attach and copy code needs them to take back
// what they built, and a dentry going away only loses its mark.
#include <orvek/list.h>
#include <orvek/rcupdate.h>

#include "internal.h"
#include "mount.h"
#include "pnode.h"

namespace orvek {

namespace {

// Unmounted mounts whose tree reference namespace_unlock drops.
constinit hlist_head unmounted = {};

bool disconnect_mount(mount* mnt, int how)
{
    if (how & UMOUNT_SYNC)
        return true;
    if (!mnt_has_parent(mnt))
        return true;
    if (!(mnt->mnt_parent->mnt.mnt_flags & MNT_UMOUNT))
        return true;
    if (how & UMOUNT_CONNECTED)
        return false;
    return !IS_MNT_LOCKED(mnt);
}

}  // namespace

void __detach_mounts(dentry* d)
{
    spin_guard g(&d->d_lockref.lock);
    d->d_flags &= ~DCACHE_MOUNTED;
}

void umount_tree(mount* mnt, int how)
{
    LIST_HEAD(tmp_list);
    if (how & UMOUNT_PROPAGATE)
        propagate_mount_unlock(mnt);
    for (mount* p = mnt; p; p = next_mnt(p, mnt)) {
        p->mnt.mnt_flags |= MNT_UMOUNT;
        list_move_tail(&p->mnt_list, &tmp_list);
    }
    mount* p;
    list_for_each_entry(p, &tmp_list, mnt_list) list_del_init(&p->mnt_child);
    if (how & UMOUNT_PROPAGATE)
        propagate_umount(&tmp_list);
    while (!list_empty(&tmp_list)) {
        p = list_first_entry(&tmp_list, mount, mnt_list);
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        mnt_ns* ns = p->mnt_ns_;
        if (ns && ns != MNT_NS_INTERNAL) {
            ns->mounts--;
            __touch_mnt_namespace(ns);
        }
        p->mnt_ns_ = nullptr;
        if (how & UMOUNT_SYNC)
            p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;
        bool disconnect = disconnect_mount(p, how);
        if (mnt_has_parent(p)) {
            p->mnt_parent->mnt_count--;
            if (!disconnect) {
                list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
            } else {
                mountpoint* mp = unhash_mnt(p);
                put_mountpoint(mp);
            }
        }
        change_mnt_propagation(p, MS_PRIVATE);
        if (disconnect)
            hlist_add_head(&p->mnt_umount, &unmounted);
    }
}

void namespace_unlock()
{
    HLIST_HEAD(head);
    LIST_HEAD(list);
    hlist_move_list(&unmounted, &head);
    list_splice_init(&ex_mountpoints, &list);
    up_write(&namespace_sem);
    shrink_dentry_list(&list);
    if (hlist_empty(&head))
        return;
    // Lock-free walkers that found these mounts are done after this.
    synchronize_rcu();
    mount* m;
    hlist_node* n;
    hlist_for_each_entry_safe(m, n, &head, mnt_umount) {
        hlist_del(&m->mnt_umount);
        mntput(&m->mnt);
    }
}

}  // namespace orvek
