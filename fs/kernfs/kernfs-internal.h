// What the kernfs files share among themselves: the caches, the rename
// lock, the tree helpers and the operation tables of the VFS face.
#pragma once

#include <orvek/fs.h>
#include <orvek/kernfs.h>
#include <orvek/rbtree.h>
#include <orvek/spinlock.h>

namespace orvek {

struct kmem_cache;
struct xattr_handler;

extern kmem_cache* kernfs_node_cache;
extern kmem_cache* kernfs_iattrs_cache;

// Orders changes of parent, name and ns against readers that hold no tree
// lock (kernfs_get_parent, path formatting); taken with interrupts off.
extern spinlock_t kernfs_rename_lock;

// The two hashed open-file mutexes (kernfs_locks), made by kernfs_init.
struct kernfs_global_locks {
    // One by the node's address: guards a node's open-file record and its
    // list of opens, and the release of each open.
    mutex open_file_mutex[2];
};
extern kernfs_global_locks* kernfs_locks;

inline kernfs_node* kernfs_sibling_of(rb_node* n) { return container_of(n, kernfs_node, sibling_link); }

// A node is active while its active count is not negative.
inline bool kernfs_active(const kernfs_node* kn) { return atomic_read(&kn->active) >= 0; }

// The node of a kernfs inode (its private pointer).
inline kernfs_node* kernfs_inode_node(const inode* ino) { return static_cast<kernfs_node*>(ino->i_private); }
kernfs_node* kernfs_dentry_node(const dentry* d);

// Tree walks below root in post-order: the leftmost deepest node first.
kernfs_node* kernfs_leftmost_descendant(kernfs_node* pos);
kernfs_node* kernfs_next_descendant_post(kernfs_node* pos, kernfs_node* root);

// Drains a deactivated node with kernfs_rwsem held for writing; may give the
// lock up while it sleeps.
void kernfs_drain(kernfs_node* kn);

// The attribute record of kn, made on first need when alloc is set; null
// on shortage (or without alloc when there is none).
kernfs_iattrs* kernfs_iattrs_of(kernfs_node* kn, bool alloc);
// Sets a directory's change and modification times to now, when it has an
// attribute record; kernfs_iattr_rwsem held for writing.
void kernfs_touch_dir_locked(kernfs_node* parent);

// The attribute calls of every kernfs inode.
int kernfs_iop_setattr(mnt_idmap* idmap, dentry* d, iattr* ia);
int kernfs_iop_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int flags);
int kernfs_iop_permission(mnt_idmap* idmap, inode* ino, int mask);
ssize_t kernfs_iop_listxattr(dentry* d, char* buf, size_t size);
void kernfs_evict_inode(inode* ino);

extern const file_operations kernfs_file_fops;
extern const file_operations kernfs_dir_fops;
extern const inode_operations kernfs_file_iops;
extern const inode_operations kernfs_dir_iops;
extern const inode_operations kernfs_symlink_iops;
extern const dentry_operations kernfs_dops;
extern const xattr_handler* const kernfs_xattr_handlers[];

}  // namespace orvek
