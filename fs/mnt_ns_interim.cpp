// TODO(interim): mount namespaces, until their own code exists: a set
// shares the old namespace and a new one is refused; a namespace record is
// made and freed without a namespace file or a per-user charge; nothing is
// a namespace file.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mnt_namespace.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/user_namespace.h>

#include "mount.h"

namespace orvek {

namespace {

// The initial namespace takes 2.
constinit u64 mnt_ns_seq = 1;

}  // namespace

mnt_namespace* copy_mnt_ns(unsigned long flags, mnt_namespace* ns, user_namespace*, fs_struct*)
{
    if (flags & CLONE_NEWNS)
        return ERR_PTR<mnt_namespace>(-EINVAL);
    return ns;
}

void put_mnt_ns(mnt_namespace*) {}

mnt_ns* alloc_mnt_ns(user_namespace* user_ns, bool anon)
{
    auto* ns = static_cast<mnt_ns*>(kzalloc(sizeof(mnt_ns), GFP_KERNEL));
    if (!ns)
        return ERR_PTR<mnt_ns>(-ENOMEM);
    if (!anon)
        ns->seq = ++mnt_ns_seq;
    refcount_set(&ns->ns.count, 1);
    INIT_LIST_HEAD(&ns->list);
    spin_lock_init(&ns->ns_lock);
    init_waitqueue_head(&ns->poll);
    ns->user_ns = get_user_ns(user_ns);
    return ns;
}

void free_mnt_ns(mnt_ns* ns)
{
    put_user_ns(ns->user_ns);
    kfree(ns);
}

bool is_path_reachable(mount* mnt, dentry* d, const path* root)
{
    while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
        d = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    return &mnt->mnt == root->mnt && is_subdir(d, root->dentry);
}

bool is_nsfs_dentry(const dentry*) { return false; }
bool is_mnt_ns_file(const dentry*) { return false; }
mnt_ns* mnt_ns_of_nsfs_dentry(const dentry*) { return nullptr; }

}  // namespace orvek
