// Mount namespaces: allocating and freeing the record with its per-user
// charge and namespace-file number, copying a namespace's tree for fork and
// unshare, the namespace operations of setns and namespace files, private
// subtrees for file systems that look their own root up, and the questions
// of whether the caller is chrooted and whether a mount honours set-id bits.
#include <orvek/atomic64.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs_struct.h>
#include <orvek/mnt_namespace.h>
#include <orvek/namei.h>
#include <orvek/nsproxy.h>
#include <orvek/proc_fs.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/user_namespace.h>

#include "internal.h"
#include "mount.h"
#include "pnode.h"

namespace orvek {

namespace {

// Each non-anonymous namespace takes the next value: the initial one 2.
constinit atomic64_t mnt_ns_seq = ATOMIC64_INIT(1);

mnt_ns* to_mnt_ns(ns_common* ns) { return container_of(ns, mnt_ns, ns); }

void get_mnt_ns(mnt_ns* ns) { refcount_inc(&ns->ns.count); }

ucounts* inc_mnt_namespaces(user_namespace* ns) { return inc_ucount(ns, current_euid(), UCOUNT_MNT_NAMESPACES); }

void dec_mnt_namespaces(ucounts* uc) { dec_ucount(uc, UCOUNT_MNT_NAMESPACES); }

ns_common* mntns_get(task_struct* task)
{
    // The set pointer changes only with interrupts off on this single
    // processor, so reading it here is stable.
    nsproxy* nsp = task->nsproxy;
    if (!nsp || !nsp->mnt_ns)
        return nullptr;
    get_mnt_ns(nsp->mnt_ns);
    return &nsp->mnt_ns->ns;
}

void mntns_put(ns_common* ns) { put_mnt_ns(to_mnt_ns(ns)); }

user_namespace* mntns_owner(ns_common* ns) { return to_mnt_ns(ns)->user_ns; }

}  // namespace

int mntns_install(nsset* nss, ns_common* ns)
{
    nsproxy* nsp = nss->nsproxy;
    fs_struct* fs = nss->fs;
    mnt_ns* target = to_mnt_ns(ns);
    user_namespace* user_ns = nss->cred->user_ns;
    if (!ns_capable(target->user_ns, CAP_SYS_ADMIN) || !ns_capable(user_ns, CAP_SYS_CHROOT) ||
        !ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (is_anon_ns(target))
        return -EINVAL;
    // Another task sharing the context would change namespace with us.
    if (!fs || fs->users != 1)
        return -EINVAL;
    get_mnt_ns(target);
    mnt_ns* old = nsp->mnt_ns;
    nsp->mnt_ns = target;
    path root;
    int err = vfs_path_lookup(target->root->mnt.mnt_root, &target->root->mnt, "/", LOOKUP_DOWN, &root);
    if (err) {
        nsp->mnt_ns = old;
        put_mnt_ns(target);
        return err;
    }
    put_mnt_ns(old);
    set_fs_pwd(fs, &root);
    set_fs_root(fs, &root);
    path_put(&root);
    return 0;
}

const proc_ns_operations mntns_operations = {
    .name = "mnt",
    .type = int(CLONE_NEWNS),
    .get = mntns_get,
    .put = mntns_put,
    .install = mntns_install,
    .owner = mntns_owner,
};

ns_common* from_mnt_ns(mnt_namespace* ns) { return &ns->ns; }

mnt_ns* alloc_mnt_ns(user_namespace* user_ns, bool anon)
{
    ucounts* uc = inc_mnt_namespaces(user_ns);
    if (!uc)
        return ERR_PTR<mnt_ns>(-ENOSPC);
    auto* ns = static_cast<mnt_ns*>(kzalloc(sizeof(mnt_ns), GFP_KERNEL_ACCOUNT));
    if (!ns) {
        dec_mnt_namespaces(uc);
        return ERR_PTR<mnt_ns>(-ENOMEM);
    }
    if (!anon) {
        int err = proc_alloc_inum(&ns->ns.inum);
        if (err) {
            kfree(ns);
            dec_mnt_namespaces(uc);
            return ERR_PTR<mnt_ns>(err);
        }
    }
    ns->ns.ops = &mntns_operations;
    if (!anon)
        ns->seq = u64(atomic64_inc_return(&mnt_ns_seq));
    refcount_set(&ns->ns.count, 1);
    INIT_LIST_HEAD(&ns->list);
    spin_lock_init(&ns->ns_lock);
    __init_waitqueue_head(&ns->poll, "&new_ns->poll", nullptr);
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    return ns;
}

void free_mnt_ns(mnt_ns* ns)
{
    if (!is_anon_ns(ns))
        proc_free_inum(ns->ns.inum);
    dec_mnt_namespaces(ns->ucounts);
    put_user_ns(ns->user_ns);
    kfree(ns);
}

mnt_namespace* copy_mnt_ns(unsigned long flags, mnt_namespace* ns, user_namespace* user_ns, fs_struct* new_fs)
{
    // Sets made before the mount tables exist have no namespace to share
    // or copy.
    if (!ns)
        return (flags & CLONE_NEWNS) ? ERR_PTR<mnt_namespace>(-EINVAL) : nullptr;
    if (!(flags & CLONE_NEWNS)) {
        get_mnt_ns(ns);
        return ns;
    }
    mount* old = ns->root;
    mnt_ns* new_ns = alloc_mnt_ns(user_ns, false);
    if (IS_ERR(new_ns))
        return new_ns;

    down_write(&namespace_sem);
    // A less privileged owner must not be able to change what the more
    // privileged one sees: shared mounts become slaves, and the copy is
    // locked together.
    int copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
    if (user_ns != ns->user_ns)
        copy_flags |= CL_SHARED_TO_SLAVE;
    mount* copy = copy_tree(old, old->mnt.mnt_root, copy_flags);
    if (IS_ERR(copy)) {
        namespace_unlock();
        free_mnt_ns(new_ns);
        return ERR_CAST<mnt_namespace>(copy);
    }
    if (user_ns != ns->user_ns) {
        lock_mount_hash();
        lock_mnt_tree(copy);
        unlock_mount_hash();
    }
    new_ns->root = copy;
    list_add_tail(&new_ns->list, &copy->mnt_list);

    // The new context still refers to the old tree; move it to the
    // matching copies.
    vfsmount* rootmnt = nullptr;
    vfsmount* pwdmnt = nullptr;
    mount* p = old;
    mount* q = copy;
    while (p) {
        q->mnt_ns_ = new_ns;
        new_ns->mounts++;
        if (new_fs) {
            if (&p->mnt == new_fs->root.mnt) {
                new_fs->root.mnt = mntget(&q->mnt);
                rootmnt = &p->mnt;
            }
            if (&p->mnt == new_fs->pwd.mnt) {
                new_fs->pwd.mnt = mntget(&q->mnt);
                pwdmnt = &p->mnt;
            }
        }
        p = next_mnt(p, old);
        q = next_mnt(q, copy);
        if (!q)
            break;
        // A subtree copy_tree left out (a namespace file) has no match.
        while (p->mnt.mnt_root != q->mnt.mnt_root)
            p = next_mnt(skip_mnt_tree(p), old);
    }
    namespace_unlock();
    if (rootmnt)
        mntput(rootmnt);
    if (pwdmnt)
        mntput(pwdmnt);
    return new_ns;
}

void put_mnt_ns(mnt_namespace* ns)
{
    if (!ns || !refcount_dec_and_test(&ns->ns.count))
        return;
    drop_collected_mounts(&ns->root->mnt);
    free_mnt_ns(ns);
}

dentry* mount_subtree(vfsmount* m, const char* name)
{
    mount* mnt = real_mount(m);
    mnt_ns* ns = alloc_mnt_ns(&init_user_ns, true);
    if (IS_ERR(ns)) {
        mntput(m);
        return ERR_CAST<dentry>(ns);
    }
    mnt->mnt_ns_ = ns;
    ns->root = mnt;
    ns->mounts++;
    list_add(&mnt->mnt_list, &ns->list);

    path p;
    int err = vfs_path_lookup(m->mnt_root, m, name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &p);
    put_mnt_ns(ns);
    if (err)
        return ERR_PTR<dentry>(err);
    // The dentry keeps the superblock through an active reference, as the
    // mount it was found on goes.
    superblock* s = p.mnt->mnt_sb;
    atomic_inc(&s->s_active);
    mntput(p.mnt);
    down_write(&s->s_umount);
    return p.dentry;
}

bool current_chrooted()
{
    mnt_ns* ns = current_mnt_ns();
    if (!ns || !current->fs)
        return false;
    // The namespace's visible root: its root mount with whatever is stacked
    // on top of it.
    path ns_root = {&ns->root->mnt, ns->root->mnt.mnt_root};
    path_get(&ns_root);
    while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root))
        ;
    path fs_root;
    get_fs_root(current->fs, &fs_root);
    bool chrooted = !path_equal(&fs_root, &ns_root);
    path_put(&fs_root);
    path_put(&ns_root);
    return chrooted;
}

// ---- Walking a namespace's mount list -------------------------------------------------

namespace {

mount* mnt_list_next(mnt_ns* ns, list_head* p)
{
    for (list_head* next = p->next; next != &ns->list; next = next->next) {
        mount* m = list_entry(next, mount, mnt_list);
        if (!(m->mnt.mnt_flags & MNT_CURSOR))
            return m;
    }
    return nullptr;
}

}  // namespace

void* m_start(seq_file* m, loff_t* pos)
{
    auto* p = static_cast<proc_mounts*>(m->private_);
    down_read(&namespace_sem);
    list_head* prev;
    if (!*pos) {
        prev = &p->ns->list;
    } else {
        // Resume where the last read stopped, whatever went before it.
        prev = &p->cursor.mnt_list;
        if (list_empty(prev))
            return nullptr;
    }
    spin_guard g(&p->ns->ns_lock);
    return mnt_list_next(p->ns, prev);
}

void* m_next(seq_file* m, void* v, loff_t* pos)
{
    auto* p = static_cast<proc_mounts*>(m->private_);
    ++*pos;
    spin_guard g(&p->ns->ns_lock);
    return mnt_list_next(p->ns, &static_cast<mount*>(v)->mnt_list);
}

void m_stop(seq_file* m, void* v)
{
    auto* p = static_cast<proc_mounts*>(m->private_);
    {
        spin_guard g(&p->ns->ns_lock);
        if (v)
            list_move_tail(&p->cursor.mnt_list, &static_cast<mount*>(v)->mnt_list);
        else
            list_del_init(&p->cursor.mnt_list);
    }
    up_read(&namespace_sem);
}

int m_show(seq_file* m, void* v)
{
    auto* p = static_cast<proc_mounts*>(m->private_);
    return p->show(m, &static_cast<mount*>(v)->mnt);
}

const seq_operations mounts_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

void mnt_cursor_del(mnt_ns* ns, mount* cursor)
{
    rwsem_read_guard guard(&namespace_sem);
    spin_guard g(&ns->ns_lock);
    list_del_init(&cursor->mnt_list);
}

bool mnt_may_suid(const vfsmount* mnt)
{
    // A mount of another namespace, or of a file system whose owner the
    // caller does not live under, must not raise its privileges.
    return !(mnt->mnt_flags & MNT_NOSUID) && check_mnt(real_mount(mnt)) && current_in_userns(mnt->mnt_sb->s_user_ns);
}

EXPORT_SYMBOL(mount_subtree);

}  // namespace orvek
