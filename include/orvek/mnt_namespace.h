// Mount namespaces: the copy a namespace set takes at fork, unshare and
// setns, and the namespace operations of namespace files.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ns_common.h>

namespace orvek {

struct mnt_namespace;
struct user_namespace;
struct fs_struct;
struct vfsmount;

ORVEK_C_BEGIN
// Without CLONE_NEWNS, ns with one more reference; with it, a new namespace
// owned by user_ns holding a copy of ns's tree, new_fs (if given) moved to
// the copied mounts. An error pointer: -ENOSPC at the per-user limit,
// -ENOMEM, or the error of copying the tree. Before the initial namespace
// exists (ns null) nothing is shared and a new one is -EINVAL.
mnt_namespace* copy_mnt_ns(unsigned long flags, mnt_namespace* ns, user_namespace* user_ns, fs_struct* new_fs);
// Drops a reference (nothing for null); the last one unmounts the tree and
// frees the namespace.
void put_mnt_ns(mnt_namespace* ns);
ns_common* from_mnt_ns(mnt_namespace* ns);
// Joining the namespace through setns: 0, -EPERM, -EINVAL (anonymous, or the
// set's file-system context is shared) or the error of looking its root up.
int mntns_install(nsset* nss, ns_common* ns);
extern const proc_ns_operations mntns_operations;
// The root of a private subtree: the mount's reference is consumed, the
// named dentry is returned with its superblock active and s_umount held for
// writing, or an error pointer.
dentry* mount_subtree(vfsmount* mnt, const char* name);
// The caller's root is not its namespace's visible root.
bool current_chrooted();
ORVEK_C_END

}  // namespace orvek
