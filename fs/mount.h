// The mount record, mountpoints, namespaces and the mount tables, shared by
// the mount code and the path walk.
//
// Locking: mount_lock is a sequence lock; every change of the mount hash, of
// a mount's parent, mountpoint, flags, counts or lists, of the mountpoint
// hash and of superblock mount lists runs in its write side, so that
// lock-free walkers can sample it and retry. namespace_sem serialises
// changes of mount trees.
#pragma once

#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/llist.h>
#include <orvek/mount.h>
#include <orvek/ns_common.h>
#include <orvek/rwsem.h>
#include <orvek/seq_file.h>
#include <orvek/seqlock.h>
#include <orvek/wait.h>

namespace orvek {

struct mount;
struct user_namespace;
struct ucounts;

// A mount namespace: the set of mounts a group of tasks sees. Its list and
// counts change under namespace_sem held for writing and the mount hash
// locked.
struct mnt_namespace {
    ns_common ns;
    mount* root;
    list_head list;  // every mount, through mnt_list, in order of attachment
    spinlock_t ns_lock;  // list, for readers holding namespace_sem shared
    user_namespace* user_ns;  // referenced
    struct ucounts* ucounts;
    u64 seq;  // 0 for an anonymous namespace holding a detached tree
    waitqueue_head poll;
    u64 event;  // mount_event at the last change
    unsigned int mounts;
    unsigned int pending_mounts;  // counted for an attach in progress
};
using mnt_ns = mnt_namespace;

struct mountpoint {
    hlist_node m_hash;
    dentry* m_dentry;  // referenced while the record exists
    hlist_head m_list;  // mounts whose mnt_mp is this record
    int m_count;        // attached mounts and callers that looked it up
};

struct mount {
    hlist_node mnt_hash;
    mount* mnt_parent;       // itself while detached
    dentry* mnt_mountpoint;  // mnt_root while detached
    vfsmount mnt;
    union {
        rcu_head mnt_rcu;
        llist_node mnt_llist;
    };
    int mnt_count;
    int mnt_writers;
    list_head mnt_mounts;  // children
    list_head mnt_child;   // in the parent's mnt_mounts
    list_head mnt_instance;  // in the superblock's s_mounts
    const char* mnt_devname;
    list_head mnt_list;
    list_head mnt_expire;
    list_head mnt_share;
    list_head mnt_slave_list;
    list_head mnt_slave;
    mount* mnt_master;
    mnt_ns* mnt_ns_;  // the owning namespace, null, or MNT_NS_INTERNAL
    mountpoint* mnt_mp;
    union {
        hlist_node mnt_mp_list;
        hlist_node mnt_umount;
    };
    list_head mnt_umounting;
    fsnotify_mark_connector* mnt_fsnotify_marks;
    u32 mnt_fsnotify_mask;
    int mnt_id;
    int mnt_group_id;
    int mnt_expiry_mark;
    hlist_head mnt_pins;
    hlist_head mnt_stuck_children;
};

// A long-term internal mount: ordinary puts never tear it down.
inline mnt_ns* const MNT_NS_INTERNAL = reinterpret_cast<mnt_ns*>(intptr_t(-22));

inline mount* real_mount(const vfsmount* mnt) { return container_of(const_cast<vfsmount*>(mnt), mount, mnt); }
inline bool mnt_has_parent(const mount* mnt) { return mnt != mnt->mnt_parent; }
// Attached to a namespace (not detached, not a long-term internal mount).
inline bool is_mounted(const vfsmount* mnt) { return !IS_ERR_OR_NULL(real_mount(mnt)->mnt_ns_); }
inline bool is_anon_ns(const mnt_ns* ns) { return ns->seq == 0; }
// The path is the root of its mount.
inline bool path_mounted(const path* p) { return p->mnt->mnt_root == p->dentry; }

extern seqlock_t mount_lock;
extern rwsem namespace_sem;
extern hlist_head* mount_hashtable;
extern hlist_head* mountpoint_hashtable;
extern unsigned m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;

inline void lock_mount_hash() { write_seqlock(&mount_lock); }
inline void unlock_mount_hash() { write_sequnlock(&mount_lock); }

hlist_head* m_hash(vfsmount* mnt, dentry* d);
hlist_head* mp_hash(dentry* d);
// Without references, under RCU; the first mount on (parent, dentry).
mount* __lookup_mount(vfsmount* mnt, dentry* d);
// 0 when the reference is good, 1 to retry, -1 to retry after mntput.
int __legitimize_mnt(vfsmount* bastard, unsigned seq);
bool legitimize_mnt(vfsmount* bastard, unsigned seq);
mount* alloc_vfsmnt(const char* name);
// Undo alloc_vfsmnt of a record never used: its identifier, then the rest.
void mnt_free_id(mount* mnt);
void free_vfsmnt(mount* mnt);
mountpoint* get_mountpoint(dentry* d);
mountpoint* lookup_mountpoint(dentry* d);
void __put_mountpoint(mountpoint* mp, list_head* list);
mountpoint* unhash_mnt(mount* mnt);
int mnt_get_count(mount* mnt);
void mntput_no_expire(mount* mnt);
// Holding the writers of one mount while a read-only switch checks them;
// with the mount hash locked.
int mnt_hold_writers(mount* mnt);
void mnt_unhold_writers(mount* mnt);

// ---- Trees: attaching, cloning and copying (fs/namespace_tree.cpp) ----------

// Dentries whose mountpoint records went while the locks were held; their
// references go in namespace_unlock.
extern list_head ex_mountpoints;
// A change of any namespace's mount table, counted.
extern u64 mount_event;
// "mount-max": the bound on the mounts of one namespace.
extern int sysctl_mount_max;
// Registers "mount-max" under /proc/sys/fs (an fs initcall).
void init_fs_namespace_sysctls();

inline void put_mountpoint(mountpoint* mp) { __put_mountpoint(mp, &ex_mountpoints); }
// The caller's mount namespace (null before one exists).
mnt_ns* current_mnt_ns();
// A mount of the caller's own namespace.
bool check_mnt(const mount* mnt);
// Something is mounted on the path.
bool path_overmounted(const path* p);
void touch_mnt_namespace(mnt_ns* ns);
void __touch_mnt_namespace(mnt_ns* ns);

// Pre-order walk of the tree below root (root itself first).
mount* next_mnt(mount* p, mount* root);
// The last mount of p's subtree in that order.
mount* skip_mnt_tree(mount* p);

constexpr int MNT_TREE_MOVE = 0x1;
constexpr int MNT_TREE_BENEATH = 0x2;

// Clones and copies (clone flags CL_*, fs/pnode.h): a new detached mount or
// tree, or an error pointer.
mount* clone_mnt(mount* old, dentry* root, int flag);
mount* copy_tree(mount* mnt, dentry* d, int flag);
mount* __do_loopback(const path* old_path, int recurse);
// A child below dentry that is locked to mnt: copying mnt without it would
// reveal what the child covers.
bool has_locked_children(mount* mnt, dentry* d);
// With the mount hash locked.
void mnt_set_mountpoint(mount* mnt, mountpoint* mp, mount* child_mnt);
void mnt_change_mountpoint(mount* parent, mountpoint* mp, mount* mnt);
void attach_mnt(mount* mnt, mount* parent, mountpoint* mp, bool beneath);
void __attach_mnt(mount* mnt, mount* parent);
void commit_tree(mount* mnt);
void lock_mnt_tree(mount* mnt);
// Before the mount hash is locked.
[[nodiscard]] int count_mounts(mnt_ns* ns, mount* mnt);
[[nodiscard]] int attach_recursive_mnt(mount* source_mnt, mount* top_mnt, mountpoint* dest_mp, int flags);
[[nodiscard]] int invent_group_ids(mount* mnt, bool recurse);
void cleanup_group_ids(mount* mnt, mount* end);
void mnt_release_group_id(mount* mnt);

// Locks the mountpoint directory and namespace_sem and returns a mountpoint
// nothing covers (the path moves to a covering mount), or an error with
// both released.
mountpoint* do_lock_mount(path* p, bool beneath);
inline mountpoint* lock_mount(path* p) { return do_lock_mount(p, false); }
void unlock_mount(mountpoint* where);
[[nodiscard]] int graft_tree(mount* mnt, mount* p, mountpoint* mp);
[[nodiscard]] int do_add_mount(mount* newmnt, mountpoint* mp, const path* p, int mnt_flags);

// ---- The mount request (fs/namespace_mount.cpp) ----------------------------

bool can_change_locked_flags(const mount* mnt, unsigned int mnt_flags);
// May add lock flags to *new_mnt_flags when the mount is allowed.
bool mount_too_revealing(const superblock* sb, int* new_mnt_flags);
void mnt_warn_timestamp_expiry(const path* mountpoint, vfsmount* mnt);
[[nodiscard]] int do_move_mount(path* old_path, path* new_path, bool beneath);
// The deprecation warning of the mand option, once per boot.
void warn_mandlock();

// ---- Unmounting (fs/namespace_umount.cpp) -----------------------------------

constexpr int UMOUNT_SYNC = 0x1;
constexpr int UMOUNT_PROPAGATE = 0x2;
constexpr int UMOUNT_CONNECTED = 0x4;

// With namespace_sem held for writing and the mount hash locked.
void umount_tree(mount* mnt, int how);
// Releases namespace_sem held for writing, then drops what was unmounted.
void namespace_unlock();
// Unmounts the whole tree below mnt.
void drop_collected_mounts(vfsmount* mnt);

// ---- Namespaces (fs/namespace_ns.cpp, fs/namespace_root.cpp) ----------------

// A new namespace owned by user_ns, charged to the caller's effective user
// there (-ENOSPC at the limit); an anonymous one (for a detached tree) has no
// sequence number and no namespace-file number. Count 1, or an error pointer.
mnt_ns* alloc_mnt_ns(user_namespace* user_ns, bool anon);
void free_mnt_ns(mnt_ns* ns);
// Whether the root path reaches (mnt, d) by climbing mountpoints.
bool is_path_reachable(mount* mnt, dentry* d, const path* root);
// Start-up: the rootfs mount as the root of the initial namespace, and the
// boot task's root and working directory.
void init_mount_tree();

// A reader of a namespace's mount list (a /proc mounts file): the namespace
// and root it was opened with, its line printer, and the cursor that keeps
// its place in the list between reads.
struct proc_mounts {
    mnt_ns* ns;  // referenced
    path root;   // referenced
    int (*show)(seq_file* m, vfsmount* mnt);
    mount cursor;  // MNT_CURSOR; its mnt_list is empty while not placed
};

// The walk over the mounts of the reader's namespace (the seq_file's
// private record is its proc_mounts), cursors skipped; namespace_sem is
// held shared from start to stop, and stop leaves the cursor before the
// mount it stopped at.
void* m_start(seq_file* m, loff_t* pos);
void* m_next(seq_file* m, void* v, loff_t* pos);
void m_stop(seq_file* m, void* v);
int m_show(seq_file* m, void* v);
extern const seq_operations mounts_op;
// Takes the cursor out of the namespace's list.
void mnt_cursor_del(mnt_ns* ns, mount* cursor);

// ---- Context files (fs/fsopen.cpp) -------------------------------------------

// The operations of a file-system context file ("[fscontext]"), whose
// private data is its fs_context; fsmount and fsconfig take only such files.
extern const file_operations fscontext_fops;
bool is_fscontext_file(const file* f);

// ---- Namespace files (fs/nsfs.cpp) -------------------------------------------

// A dentry of the namespace file system, and one naming a mount namespace.
bool is_nsfs_dentry(const dentry* d);
bool is_mnt_ns_file(const dentry* d);
// The namespace a mount-namespace file names, or null.
mnt_ns* mnt_ns_of_nsfs_dentry(const dentry* d);

}  // namespace orvek
