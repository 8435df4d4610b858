// The namespace file system: every namespace can be named by a file on the
// internal "nsfs" mount, whose inode number is the namespace's number and
// whose inode holds a reference on it. One dentry per namespace is cached in
// the namespace itself (stashed) while someone uses it; the ioctls answer
// questions about a namespace's owner, parent and type.
#include <orvek/cred.h>
#include <orvek/d_path.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/irqflags.h>
#include <orvek/libfs.h>
#include <orvek/lockref.h>
#include <orvek/mnt_namespace.h>
#include <orvek/mount.h>
#include <orvek/ns_common.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>
#include <orvek/uaccess.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>

#include "mount.h"

namespace orvek {

namespace {

constexpr unsigned long NSFS_MAGIC = 0x6e736673;

constinit vfsmount* nsfs_mnt = nullptr;

extern const dentry_operations ns_dentry_operations;
extern const file_operations ns_file_operations;

ns_common* get_proc_ns(const inode* ino) { return static_cast<ns_common*>(ino->i_private); }

char* ns_dname(dentry* d, char* buf, int len)
{
    inode* ino = d_inode(d);
    auto* ns_ops = static_cast<const proc_ns_operations*>(d->d_fsdata);
    return dynamic_dname(buf, len, "%s:[%lu]", ns_ops->name, ino->i_ino);
}

// The dentry leaves the cache: the namespace no longer has a cached one.
void ns_prune_dentry(dentry* d)
{
    inode* ino = d_inode(d);
    if (ino)
        WRITE_ONCE(get_proc_ns(ino)->stashed, static_cast<dentry*>(nullptr));
}

void nsfs_evict(inode* ino)
{
    ns_common* ns = get_proc_ns(ino);
    clear_inode(ino);
    ns->ops->put(ns);
}

int nsfs_show_path(seq_file* seq, dentry* d)
{
    auto* ns_ops = static_cast<const proc_ns_operations*>(d->d_fsdata);
    seq_printf(seq, "%s:[%lu]", ns_ops->name, d_inode(d)->i_ino);
    return 0;
}

const superblock_operations nsfs_ops = {
    .evict_inode = nsfs_evict,
    .statfs = simple_statfs,
    .show_path = nsfs_show_path,
};

const dentry_operations ns_dentry_operations = {
    .d_delete = always_delete_dentry,
    .d_prune = ns_prune_dentry,
    .d_dname = ns_dname,
};

int nsfs_init_fs_context(fs_context* fc)
{
    pseudo_fs_context* ctx = init_pseudo(fc, NSFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &nsfs_ops;
    ctx->dops = &ns_dentry_operations;
    return 0;
}

constinit fs_type nsfs = {
    .name = "nsfs",
    .init_fs_context = nsfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// Installs d as the namespace's cached dentry unless one is there already;
// returns what was there. A single processor with interrupts off makes the
// compare and the store one step.
dentry* stash_dentry(ns_common* ns, dentry* d)
{
    irq_save_guard g;
    dentry* old = ns->stashed;
    if (!old)
        ns->stashed = d;
    return old;
}

long ns_ioctl(file* f, unsigned int request, unsigned long arg)
{
    ns_common* ns = get_proc_ns(file_inode(f));
    switch (request) {
    case NS_GET_USERNS:
        return open_related_ns(ns, ns_get_owner);
    case NS_GET_PARENT:
        if (!ns->ops->get_parent)
            return -EINVAL;
        return open_related_ns(ns, ns->ops->get_parent);
    case NS_GET_NSTYPE:
        return ns->ops->type;
    case NS_GET_OWNER_UID: {
        if (ns->ops->type != int(CLONE_NEWUSER))
            return -EINVAL;
        user_namespace* user_ns = container_of(ns, user_namespace, ns_base);
        u32 uid = from_kuid_munged(current_user_ns(), user_ns->owner);
        return put_user(uid, reinterpret_cast<u32 __user*>(arg));
    }
    default:
        return -ENOTTY;
    }
}

const file_operations ns_file_operations = {
    .unlocked_ioctl = ns_ioctl,
};

}  // namespace

int __ns_get_path(path* p, ns_common* ns)
{
    vfsmount* mnt = nsfs_mnt;
    dentry* d;
    {
        rcu_read_guard rcu;
        d = READ_ONCE(ns->stashed);
        if (d && !lockref_get_not_dead(&d->d_lockref))
            d = nullptr;
    }
    if (d) {
        // The cached dentry's inode already holds the namespace.
        ns->ops->put(ns);
        p->mnt = mntget(mnt);
        p->dentry = d;
        return 0;
    }

    inode* ino = new_inode_pseudo(mnt->mnt_sb);
    if (!ino) {
        ns->ops->put(ns);
        return -ENOMEM;
    }
    ino->i_ino = ns->inum;
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
    ino->i_flags |= S_IMMUTABLE;
    ino->i_mode = S_IFREG | 0444;
    ino->i_fop = &ns_file_operations;
    ino->i_private = ns;

    d = d_alloc_anon(mnt->mnt_sb);
    if (!d) {
        iput(ino);
        return -ENOMEM;
    }
    d_instantiate(d, ino);
    d->d_fsdata = const_cast<proc_ns_operations*>(ns->ops);
    if (stash_dentry(ns, d)) {
        // Another task cached one meanwhile: make ours negative first, so
        // that its prune does not clear the winner's entry.
        d_delete(d);
        dput(d);
        return -EAGAIN;
    }
    p->mnt = mntget(mnt);
    p->dentry = d;
    return 0;
}

int ns_get_path_cb(path* p, ns_get_path_helper_t* get_ns, void* data)
{
    int ret;
    do {
        ns_common* ns = get_ns(data);
        if (!ns)
            return -ENOENT;
        ret = __ns_get_path(p, ns);
    } while (ret == -EAGAIN);
    return ret;
}

int ns_get_path(path* p, task_struct* task, const proc_ns_operations* ns_ops)
{
    struct args {
        task_struct* task;
        const proc_ns_operations* ns_ops;
    } a = {task, ns_ops};
    return ns_get_path_cb(
        p,
        [](void* data) {
            auto* x = static_cast<args*>(data);
            return x->ns_ops->get(x->task);
        },
        &a);
}

int open_related_ns(ns_common* ns, ns_common* (*get_ns)(ns_common* ns))
{
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        return fd;
    path p{};
    int err;
    do {
        ns_common* relative = get_ns(ns);
        if (IS_ERR(relative)) {
            put_unused_fd(unsigned(fd));
            return int(PTR_ERR(relative));
        }
        err = __ns_get_path(&p, relative);
    } while (err == -EAGAIN);
    if (err) {
        put_unused_fd(unsigned(fd));
        return err;
    }
    file* f = dentry_open(&p, O_RDONLY, current_cred());
    path_put(&p);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    fd_install(unsigned(fd), f);
    return fd;
}

int ns_get_name(char* buf, size_t size, task_struct* task, const proc_ns_operations* ns_ops)
{
    ns_common* ns = ns_ops->get(task);
    if (!ns)
        return -ENOENT;
    const char* name = ns_ops->real_ns_name ? ns_ops->real_ns_name : ns_ops->name;
    int len = snprintf(buf, size, "%s:[%u]", name, ns->inum);
    ns_ops->put(ns);
    return len;
}

bool proc_ns_file(const file* f) { return f->f_op == &ns_file_operations; }

ns_common* nsfs_file_ns(const file* f) { return proc_ns_file(f) ? get_proc_ns(file_inode(f)) : nullptr; }

bool is_nsfs_dentry(const dentry* d) { return d->d_op == &ns_dentry_operations; }

bool is_mnt_ns_file(const dentry* d) { return is_nsfs_dentry(d) && d->d_fsdata == &mntns_operations; }

mnt_ns* mnt_ns_of_nsfs_dentry(const dentry* d)
{
    if (!is_mnt_ns_file(d))
        return nullptr;
    return container_of(get_proc_ns(d->d_inode), mnt_ns, ns);
}

void nsfs_init()
{
    // Start-up mounts it once; a second call (a test's own bring-up) keeps
    // the first mount.
    if (nsfs_mnt)
        return;
    vfsmount* mnt = kern_mount(&nsfs);
    if (IS_ERR(mnt))
        panic("can't set nsfs up\n");
    mnt->mnt_sb->s_flags &= ~SB_NOUSER;
    nsfs_mnt = mnt;
}

EXPORT_SYMBOL(open_related_ns);

}  // namespace orvek
