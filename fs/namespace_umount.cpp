// Unmounting: taking a tree (and its propagated copies) out of the mount
// tables, dropping what was taken once namespace_sem is released, the
// checked unmount behind umount(2), detaching the mounts of a dentry that
// goes away, and dissolving the detached tree of a closed open_tree or
// fsmount file.
#include <orvek/arch/ptrace.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs_context.h>
#include <orvek/fs_struct.h>
#include <orvek/list.h>
#include <orvek/namei.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/user_namespace.h>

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
    // A mount whose parent stays keeps nothing to hang on to.
    if (!(mnt->mnt_parent->mnt.mnt_flags & MNT_UMOUNT))
        return true;
    if (how & UMOUNT_CONNECTED)
        return false;
    // A locked child must not be revealed on its own: it goes with its
    // parent.
    return !IS_MNT_LOCKED(mnt);
}

// Takes a mount that an earlier unmount kept connected off its mountpoint,
// for namespace_unlock to drop.
void umount_mnt(mount* mnt)
{
    put_mountpoint(unhash_mnt(mnt));
    hlist_add_head(&mnt->mnt_umount, &unmounted);
}

// Moves the unused automounted leaves below parent onto graveyard (through
// mnt_expire); descends only into shrinkable mounts. Returns how many.
int select_submounts(mount* parent, list_head* graveyard)
{
    mount* this_parent = parent;
    list_head* next = this_parent->mnt_mounts.next;
    int found = 0;
    for (;;) {
        while (next != &this_parent->mnt_mounts) {
            mount* m = list_entry(next, mount, mnt_child);
            next = next->next;
            if (!(m->mnt.mnt_flags & MNT_SHRINKABLE))
                continue;
            if (!list_empty(&m->mnt_mounts)) {
                this_parent = m;
                next = m->mnt_mounts.next;
                continue;
            }
            if (!propagate_mount_busy(m, 1)) {
                list_move_tail(&m->mnt_expire, graveyard);
                found++;
            }
        }
        if (this_parent == parent)
            return found;
        next = this_parent->mnt_child.next;
        this_parent = this_parent->mnt_parent;
    }
}

// With namespace_sem held for writing and the mount hash locked.
void shrink_submounts(mount* mnt)
{
    rwsem_assert_held_write(&namespace_sem);
    LIST_HEAD(graveyard);
    while (select_submounts(mnt, &graveyard)) {
        while (!list_empty(&graveyard)) {
            mount* m = list_first_entry(&graveyard, mount, mnt_expire);
            touch_mnt_namespace(m->mnt_ns_);
            umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
        }
    }
}

// The root of a caller that unmounts its own root becomes read-only
// instead; s_umount held for writing.
int do_umount_root(superblock* sb)
{
    fs_context* fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    int ret = parse_monolithic_mount_data(fc, nullptr);
    if (!ret)
        ret = reconfigure_super(fc);
    put_fs_context(fc);
    return ret;
}

bool is_caller_root(const mount* mnt)
{
    const fs_struct* fs = current->fs;
    return fs && fs->root.mnt == &mnt->mnt;
}

int do_umount(mount* mnt, int flags)
{
    superblock* sb = mnt->mnt.mnt_sb;
    if (flags & MNT_EXPIRE) {
        if (is_caller_root(mnt) || (flags & (MNT_FORCE | MNT_DETACH)))
            return -EINVAL;
        // Only the parent's reference and the caller's may be left; the
        // first request only marks it, and any put in between clears the
        // mark again.
        lock_mount_hash();
        if (mnt_get_count(mnt) != 2) {
            unlock_mount_hash();
            return -EBUSY;
        }
        int was_marked = mnt->mnt_expiry_mark;
        mnt->mnt_expiry_mark = 1;
        unlock_mount_hash();
        if (!was_marked)
            return -EAGAIN;
    }
    if ((flags & MNT_FORCE) && sb->s_op && sb->s_op->umount_begin)
        sb->s_op->umount_begin(sb);

    if (is_caller_root(mnt) && !(flags & MNT_DETACH)) {
        if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
            return -EPERM;
        int ret = 0;
        rwsem_write_guard guard(&sb->s_umount);
        if (!sb_rdonly(sb))
            ret = do_umount_root(sb);
        return ret;
    }

    down_write(&namespace_sem);
    lock_mount_hash();
    int ret;
    if (mnt->mnt.mnt_flags & MNT_LOCKED) {
        ret = -EINVAL;
    } else {
        mount_event++;
        if (flags & MNT_DETACH) {
            if (!list_empty(&mnt->mnt_list))
                umount_tree(mnt, UMOUNT_PROPAGATE);
            ret = 0;
        } else {
            shrink_submounts(mnt);
            ret = -EBUSY;
            if (!propagate_mount_busy(mnt, 2)) {
                if (!list_empty(&mnt->mnt_list))
                    umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
                ret = 0;
            }
        }
    }
    unlock_mount_hash();
    namespace_unlock();
    return ret;
}

int can_umount(const path* p, int flags)
{
    mount* mnt = real_mount(p->mnt);
    if (!may_mount())
        return -EPERM;
    if (p->dentry != p->mnt->mnt_root)
        return -EINVAL;
    if (!check_mnt(mnt))
        return -EINVAL;
    if (mnt->mnt.mnt_flags & MNT_LOCKED)
        return -EINVAL;
    if ((flags & MNT_FORCE) && !ns_capable(p->dentry->d_sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    return 0;
}

}  // namespace

void umount_tree(mount* mnt, int how)
{
    LIST_HEAD(tmp_list);
    if (how & UMOUNT_PROPAGATE)
        propagate_mount_unlock(mnt);
    for (mount* p = mnt; p; p = next_mnt(p, mnt)) {
        p->mnt.mnt_flags |= MNT_UMOUNT;
        list_move_tail(&p->mnt_list, &tmp_list);
    }
    // Nothing may reach the tree through children lists any more.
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
            if (!disconnect)
                list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
            else
                put_mountpoint(unhash_mnt(p));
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

int path_umount(path* p, int flags)
{
    mount* mnt = real_mount(p->mnt);
    int ret = can_umount(p, flags);
    if (!ret)
        ret = do_umount(mnt, flags);
    // Not mntput: that would clear the expiry mark just set.
    dput(p->dentry);
    mntput_no_expire(mnt);
    return ret;
}

namespace {

long ksys_umount(const char __user* name, int flags)
{
    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;
    unsigned lookup_flags = LOOKUP_MOUNTPOINT;
    if (!(flags & UMOUNT_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    path p;
    int ret = user_path_at_empty(AT_FDCWD, name, lookup_flags, &p, nullptr);
    if (ret)
        return ret;
    return path_umount(&p, flags);
}

}  // namespace

long sys_umount(pt_regs* regs)
{
    auto* name = reinterpret_cast<const char __user*>(syscall_arg(regs, 0));
    return ksys_umount(name, int(syscall_arg(regs, 1)));
}

long sys_oldumount(pt_regs* regs)
{
    return ksys_umount(reinterpret_cast<const char __user*>(syscall_arg(regs, 0)), 0);
}

void __detach_mounts(dentry* d)
{
    down_write(&namespace_sem);
    lock_mount_hash();
    mountpoint* mp = lookup_mountpoint(d);
    if (mp) {
        mount_event++;
        while (!hlist_empty(&mp->m_list)) {
            mount* mnt = hlist_entry(mp->m_list.first, mount, mnt_mp_list);
            if (mnt->mnt.mnt_flags & MNT_UMOUNT)
                umount_mnt(mnt);
            else
                umount_tree(mnt, UMOUNT_CONNECTED);
        }
        put_mountpoint(mp);
    }
    unlock_mount_hash();
    namespace_unlock();
}

bool __is_local_mountpoint(const dentry* d)
{
    mnt_ns* ns = current_mnt_ns();
    if (!ns)
        return false;
    bool found = false;
    rwsem_read_guard guard(&namespace_sem);
    mount* m;
    list_for_each_entry(m, &ns->list, mnt_list) {
        if (m->mnt.mnt_flags & MNT_CURSOR)
            continue;
        if (m->mnt_mountpoint == d) {
            found = true;
            break;
        }
    }
    return found;
}

int may_umount_tree(vfsmount* m)
{
    BUG_ON(!m);
    mount* mnt = real_mount(m);
    int actual_refs = 0;
    int minimum_refs = 0;
    // Each mount of the tree is held by its parent and by the caller's
    // walk: two references that do not count as use.
    lock_mount_hash();
    for (mount* p = mnt; p; p = next_mnt(p, mnt)) {
        actual_refs += mnt_get_count(p);
        minimum_refs += 2;
    }
    unlock_mount_hash();
    return actual_refs <= minimum_refs ? 1 : 0;
}

int may_umount(vfsmount* mnt)
{
    int ret = 1;
    rwsem_read_guard guard(&namespace_sem);
    lock_mount_hash();
    if (propagate_mount_busy(real_mount(mnt), 2))
        ret = 0;
    unlock_mount_hash();
    return ret;
}

void dissolve_on_fput(vfsmount* m)
{
    mount* mnt = real_mount(m);
    down_write(&namespace_sem);
    lock_mount_hash();
    mnt_ns* ns = mnt->mnt_ns_;
    // Attached meanwhile: the tree belongs to its namespace now.
    if (ns == MNT_NS_INTERNAL || (ns && !is_anon_ns(ns)))
        ns = nullptr;
    if (ns)
        umount_tree(mnt, UMOUNT_CONNECTED);
    unlock_mount_hash();
    namespace_unlock();
    if (ns)
        free_mnt_ns(ns);
}

void drop_collected_mounts(vfsmount* mnt)
{
    down_write(&namespace_sem);
    lock_mount_hash();
    umount_tree(real_mount(mnt), 0);
    unlock_mount_hash();
    namespace_unlock();
}

EXPORT_SYMBOL(may_umount);
EXPORT_SYMBOL(may_umount_tree);

}  // namespace orvek
