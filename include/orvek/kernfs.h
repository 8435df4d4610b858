// kernfs: the in-memory tree of named directory, file and symlink nodes
// that sysfs is built on, its open files and its VFS face (super blocks,
// inodes, lookup, readdir, symlink bodies, file handles).
//
// A hierarchy is a kernfs_root with one root node. Every node has two
// counts: plain references (count) keep the memory, active references
// (active) keep the owner's operations callable. Removal first deactivates
// a subtree, so that no new active reference can be had, then drains each
// node (waits for the active references still held, cuts off open files)
// and unlinks it, children first.
//
// Locks, outermost first: the root's kernfs_rwsem (the tree: links,
// activation, hiding, removal, renaming; lookups take it for reading), the
// root's kernfs_iattr_rwsem (attribute records and the parents'
// subdir_count and revision), the rename lock (an interrupt-disabling lock
// ordering parent, name and ns against kernfs_get_parent and path
// formatting). The hashed open-file mutexes guard a file node's open record.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rbtree.h>
#include <orvek/rcupdate.h>
#include <orvek/idr.h>
#include <orvek/rwsem.h>
#include <orvek/time.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>
#include <orvek/wait.h>
#include <orvek/xattr.h>

namespace orvek {

struct kernfs_node;
struct kernfs_root;
struct kernfs_open_node;
struct kernfs_iattrs;
struct file;
struct fs_context;
struct superblock;
struct dentry;
struct inode;
struct iattr;
struct seq_file;
struct seq_operations;
struct poll_table_struct;
struct vm_area_struct;
struct vm_operations_struct;
struct lock_class_key;

// ---- Node flags (kernfs_node::flags) -------------------------------------
// The low four bits hold exactly one type; the rest are flags.
constexpr u16 KERNFS_DIR = 0x0001;
constexpr u16 KERNFS_FILE = 0x0002;
constexpr u16 KERNFS_LINK = 0x0004;
constexpr u16 KERNFS_TYPE_MASK = 0x000f;
constexpr u16 KERNFS_ACTIVATED = 0x0010;      // has been through activation once
constexpr u16 KERNFS_NS_ENABLED = 0x0020;     // children must carry a namespace tag
constexpr u16 KERNFS_HAS_SEQ_SHOW = 0x0040;
constexpr u16 KERNFS_HAS_MMAP = 0x0080;
constexpr u16 KERNFS_HIDDEN = 0x0200;         // deactivated by kernfs_show, still linked
constexpr u16 KERNFS_SELF_REMOVING = 0x0400;  // a kernfs_remove_self has started
constexpr u16 KERNFS_SELF_REMOVED = 0x0800;   // ... and has finished
constexpr u16 KERNFS_EMPTY_DIR = 0x1000;      // permanently empty directory (a mount point)
constexpr u16 KERNFS_HAS_RELEASE = 0x2000;
constexpr u16 KERNFS_REMOVING = 0x4000;

// ---- Root flags (kernfs_root::flags) -------------------------------------
constexpr unsigned KERNFS_ROOT_START_INACTIVE = 0x1;           // creators activate explicitly
constexpr unsigned KERNFS_ROOT_RECHECK_OPEN_PERMISSION = 0x2;  // open re-checks the inode mode
constexpr unsigned KERNFS_ROOT_SUPPORT_EXPORT = 0x4;           // mounts offer file handles
constexpr unsigned KERNFS_ROOT_SUPPORT_USER_XATTR = 0x8;       // "user." attributes allowed

// active equals this plus the active references still held once a node is
// deactivated; a node is active while active >= 0.
constexpr int KERNFS_DEACTIVATION_BIAS = int(0x80000001u);

// readdir positions: "." and ".." are 0 and 1, the end of a directory is
// 0x7fffffff; node hashes lie in between.
constexpr u32 KERNFS_POS_END = 0x7fffffff;

// Limits on the "user." extended attributes of one node.
constexpr int KERNFS_MAX_USER_XATTRS = 128;
constexpr int KERNFS_USER_XATTR_SIZE_LIMIT = 131072;

// Poll results of a kernfs file: unchanged and changed since the last read.
constexpr unsigned KERNFS_POLL_UNCHANGED = 0x145;
constexpr unsigned KERNFS_POLL_CHANGED = 0x14f;

// File-handle type carrying a 64-bit node id.
constexpr int FILEID_KERNFS = 0xfe;

struct kernfs_ops;

// The type part of a node.
struct kernfs_dir_part {
    unsigned long subdir_count;  // child directories; under kernfs_iattr_rwsem
    rb_root children;            // in sibling order; under kernfs_rwsem
    kernfs_root* root;
    unsigned long revision;      // bumped on every link and unlink of a child; under kernfs_iattr_rwsem
};

struct kernfs_symlink_part {
    kernfs_node* target;  // holds a plain reference
};

struct kernfs_file_part {
    const kernfs_ops* ops;
    kernfs_open_node* open;    // under the node's open-file mutex
    loff_t size;               // reported as the inode size
    kernfs_node* notify_link;  // in the notification list; non-null while queued
};

// One directory, file or symlink. Allocated zeroed from "kernfs_node_cache",
// freed after an RCU grace period once the last plain reference goes.
struct kernfs_node {
    atomic_t count;       // plain references; 1 at creation
    atomic_t active;      // active references, offset by KERNFS_DEACTIVATION_BIAS while inactive
    kernfs_node* parent;  // null only for a root node; holds a reference on it
    const char* name;     // kstrdup_const
    rb_node sibling_link; // in the parent's children; cleared while unlinked
    const void* ns;       // namespace tag, compared by value
    unsigned int hash;    // kernfs_name_hash(name, ns)
    union {
        kernfs_dir_part dir;
        kernfs_symlink_part symlink;
        kernfs_file_part attr;
    };
    void* priv;  // the creator's (sysfs: the kobject of a directory, the attribute of a file)
    u64 id;      // generation in the high half, node number (the inode number) in the low half
    u16 flags;
    umode_t mode;
    kernfs_iattrs* attr_record;  // created on first need
    rcu_head rcu;
};

// Hooks of a hierarchy for the VFS calls that change or show its tree; a
// null table or slot refuses mkdir, rmdir and rename with -EPERM.
struct kernfs_dir_hooks {
    int (*show_options)(seq_file* sf, kernfs_root* root);
    int (*mkdir)(kernfs_node* parent, const char* name, umode_t mode);
    int (*rmdir)(kernfs_node* kn);
    int (*rename)(kernfs_node* kn, kernfs_node* new_parent, const char* new_name);
    int (*show_path)(seq_file* sf, kernfs_node* kn, kernfs_root* root);
};

// One hierarchy. Freed after an RCU grace period once its root node's last
// reference goes.
struct kernfs_root {
    kernfs_node* kn;
    unsigned int flags;  // KERNFS_ROOT_*
    idr node_numbers;    // node numbers to nodes; under kernfs_idr_lock
    u32 last_number;     // the last result of the number allocation; under kernfs_idr_lock
    u32 generation;      // 1 when the root is made; under kernfs_idr_lock
    const kernfs_dir_hooks* dir_hooks;
    list_head super_blocks;  // kernfs_super_info::node; under kernfs_supers_rwsem
    wait_queue_head deactivate_waitq;
    // The tree lock: guards the nodes' children and sibling links, their
    // activation and flags; shared by lookups and walks.
    rwsem kernfs_rwsem;
    // Guards the nodes' attribute records and mode, their copies into
    // inodes, and the directories' subdirectory counts and revisions.
    rwsem kernfs_iattr_rwsem;
    rwsem kernfs_supers_rwsem;  // guards super_blocks
    rcu_head rcu;
};

// Per open of a kernfs file.
struct kernfs_open_file {
    kernfs_node* kn;
    struct file* file;
    struct seq_file* seq_file;
    void* priv;  // the owner's
    struct mutex mutex;           // serialises the owner's read, write, seq iteration and mmap
    struct mutex prealloc_mutex;  // guards prealloc_buffer; taken before mutex
    int event;                    // the node's event counter seen at the last read
    list_head list;               // in kernfs_open_node::files; under the open-file mutex
    char* prealloc_buffer;
    size_t atomic_write_len;
    bool mmapped : 1;   // under the open-file mutex
    bool released : 1;  // release has run; under the open-file mutex
    const vm_operations_struct* saved_vm_ops;  // the owner's area operations, from the first mmap
};

// The owner's operations of a file node. Every call runs with an active
// reference on the node held, under the open file's mutex.
struct kernfs_ops {
    int (*open)(kernfs_open_file* of);
    // Exactly once per open file: at its release or when the node is
    // drained, whichever comes first.
    void (*release)(kernfs_open_file* of);
    int (*seq_show)(seq_file* sf, void* v);
    void* (*seq_start)(seq_file* sf, loff_t* ppos);
    void* (*seq_next)(seq_file* sf, void* v, loff_t* ppos);
    void (*seq_stop)(seq_file* sf, void* v);
    ssize_t (*read)(kernfs_open_file* of, char* buf, size_t bytes, loff_t off);
    // When non-zero a write must fit in one call of this size (-E2BIG).
    size_t atomic_write_len;
    // The read and write buffer is allocated once at open (not with seq_show).
    bool prealloc;
    ssize_t (*write)(kernfs_open_file* of, char* buf, size_t bytes, loff_t off);
    unsigned (*poll)(kernfs_open_file* of, poll_table_struct* pt);
    int (*mmap)(kernfs_open_file* of, vm_area_struct* vma);
};

// A file node's open files; exists while at least one is open.
struct kernfs_open_node {
    rcu_head rcu;
    atomic_t event;  // 1 at creation, bumped by kernfs_notify
    wait_queue_head poll;
    list_head files;                // kernfs_open_file::list
    unsigned int mapped_count;      // open files with mmapped set
    unsigned int unreleased_count;  // open files of a has-release node not yet released
};

// A node's attribute record, from "kernfs_iattrs_cache" on first need.
struct kernfs_iattrs {
    kuid_t ia_uid;
    kgid_t ia_gid;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
    simple_xattrs xattrs;
    atomic_t nr_user_xattrs;
    atomic_t user_xattr_size;
};

// Filled by the file system that mounts a hierarchy, as the mount context's
// private data.
struct kernfs_fs_context {
    kernfs_root* root;
    void* ns_tag;  // taken over by a new super block
    unsigned long magic;
    bool new_sb_created;  // set by kernfs_get_tree
};

// One per kernfs super block, its s_fs_info.
struct kernfs_super_info {
    superblock* sb;
    kernfs_root* root;
    const void* ns;
    list_head node;  // in kernfs_root::super_blocks
};

inline unsigned kernfs_type(const kernfs_node* kn) { return kn->flags & KERNFS_TYPE_MASK; }
inline bool kernfs_ns_enabled(const kernfs_node* kn) { return kn->flags & KERNFS_NS_ENABLED; }
// The inode number and generation a node shows to user space.
inline u32 kernfs_ino(const kernfs_node* kn) { return u32(kn->id); }
inline u32 kernfs_gen(const kernfs_node* kn) { return u32(kn->id >> 32); }

ORVEK_C_BEGIN

// ---- The node tree ---------------------------------------------------------
// Hash of a name with its namespace tag: 2..0x7ffffffe.
unsigned int kernfs_name_hash(const char* name, const void* ns);

// A new hierarchy with a root node (directory "", 0555, owner 0:0) carrying
// priv, activated unless KERNFS_ROOT_START_INACTIVE; -ENOMEM as an
// error pointer.
kernfs_root* kernfs_create_root(const kernfs_dir_hooks* dir_hooks, unsigned int flags, void* priv);
// Removes the whole tree; the root is freed with its root node.
void kernfs_destroy_root(kernfs_root* root);
kernfs_node* kernfs_root_to_node(kernfs_root* root);
// The hierarchy a node belongs to.
kernfs_root* kernfs_root_of(const kernfs_node* kn);

// An unlinked, inactive node under parent (which it holds a reference on);
// null on shortage.
kernfs_node* kernfs_new_node(kernfs_node* parent, const char* name, umode_t mode, kuid_t uid, kgid_t gid,
                             unsigned flags);
// Links a new node into its parent and activates it (unless the root is
// KERNFS_ROOT_START_INACTIVE). -EINVAL for a tag that the parent's
// KERNFS_NS_ENABLED disagrees with or a parent that is no directory,
// -ENOENT under a directory being removed or permanently empty, -EEXIST for
// a taken name.
// On failure the caller puts the node.
[[nodiscard]] int kernfs_add_one(kernfs_node* kn);
// Directory nodes (error pointers: -ENOMEM, or kernfs_add_one's error).
kernfs_node* kernfs_create_dir_ns(kernfs_node* parent, const char* name, umode_t mode, kuid_t uid, kgid_t gid,
                                  void* priv, const void* ns);
kernfs_node* kernfs_create_empty_dir(kernfs_node* parent, const char* name);
// A file node carrying ops, size and priv; the lock-class key is unused.
kernfs_node* __kernfs_create_file(kernfs_node* parent, const char* name, umode_t mode, kuid_t uid, kgid_t gid,
                                  loff_t size, const kernfs_ops* ops, void* priv, const void* ns,
                                  lock_class_key* key);
// A symlink node to target (mode 0777, owned as target); error pointers.
kernfs_node* kernfs_create_link(kernfs_node* parent, const char* name, kernfs_node* target);

// Plain references (null allowed). The last put releases the node and, in
// turn, any ancestor it held the last reference on.
void kernfs_get(kernfs_node* kn);
void kernfs_put(kernfs_node* kn);
// The parent with a reference, or null.
kernfs_node* kernfs_get_parent(kernfs_node* kn);

// Active references: kernfs_get_active returns kn, or null when the node is
// inactive (never activated, hidden or being removed). The last put on a
// deactivated node wakes the remover.
kernfs_node* kernfs_get_active(kernfs_node* kn);
void kernfs_put_active(kernfs_node* kn);
// For an operation that must wait for its own node's removal: drop and take
// back the caller's own active reference.
void kernfs_break_active_protection(kernfs_node* kn);
void kernfs_unbreak_active_protection(kernfs_node* kn);
// Activates kn and every descendant not hidden or being removed.
void kernfs_activate(kernfs_node* kn);
// Hides (deactivates and drains) or shows a file or symlink node.
void kernfs_show(kernfs_node* kn, bool show);

// Child lookup; the caller holds kernfs_rwsem. A tag the parent's
// KERNFS_NS_ENABLED disagrees with warns and finds nothing.
kernfs_node* kernfs_find_ns(kernfs_node* parent, const char* name, const void* ns);
// The same under the lock, with a reference.
kernfs_node* kernfs_find_and_get_ns(kernfs_node* parent, const char* name, const void* ns);
// By id, with a reference; a generation of 0 in id matches any. Inactive
// nodes are not found.
kernfs_node* kernfs_find_and_get_node_by_id(kernfs_root* root, u64 id);

// Removes kn and its subtree, each node only after its active users left
// (null allowed; the caller must not hold an active reference below kn).
void kernfs_remove(kernfs_node* kn);
// 0, or -ENOENT when parent is null or has no such child.
int kernfs_remove_by_name_ns(kernfs_node* parent, const char* name, const void* ns);
// Removal from one of kn's own operations, which holds an active reference
// on it. Of concurrent callers exactly one gets true; all return once kn is
// unlinked, still holding their active reference.
bool kernfs_remove_self(kernfs_node* kn);
// Moves and/or renames: -EINVAL for a root node, -ENOENT when kn or the new
// parent is inactive or the new parent permanently empty, -EEXIST for a
// taken name, -ENOMEM.
int kernfs_rename_ns(kernfs_node* kn, kernfs_node* new_parent, const char* new_name, const void* new_ns);

// Path of to relative to from (the root of to's hierarchy when null), as
// "/a/b", "/../x" or "/"; the length written, -E2BIG when the path does not
// fit in buflen bytes with its terminator (the buffer then holds a
// truncated, terminated path), -EINVAL for nodes of different hierarchies.
int kernfs_path_from_node(kernfs_node* to, kernfs_node* from, char* buf, size_t buflen);

// ---- Open files --------------------------------------------------------------
// Signals a change of a file node: pollers see KERNFS_POLL_CHANGED once, and
// a modify event is sent on every mounted inode of the node (from a work
// item). Callable from interrupt context.
void kernfs_notify(kernfs_node* kn);
// The default poll: registers on the node's queue; KERNFS_POLL_CHANGED when
// the node changed since this file's last read, else KERNFS_POLL_UNCHANGED.
unsigned kernfs_generic_poll(kernfs_open_file* of, poll_table_struct* pt);
// Draining of a node's open files by removal: whether any is mapped or not
// yet released, and cutting them off (unmapping every mapping, running the
// owner's release for every open file not yet released). The drain runs
// with no tree lock held.
bool kernfs_should_drain_open_files(kernfs_node* kn);
void kernfs_drain_open_files(kernfs_node* kn);
// The open file of a seq_file made by a kernfs open.
kernfs_open_file* kernfs_of(file* filp);

// ---- Mounts, inodes and symlinks ----------------------------------------------
// Mounts the context's kernfs_fs_context: one super block per (root, tag).
int kernfs_get_tree(fs_context* fc);
void kernfs_free_fs_context(fs_context* fc);
void kernfs_kill_sb(superblock* sb);
const void* kernfs_super_ns(superblock* sb);
// null for a super block that is not kernfs'.
kernfs_root* kernfs_root_from_sb(superblock* sb);
// The inode of kn on sb, with a reference; null on shortage.
inode* kernfs_get_inode(superblock* sb, kernfs_node* kn);
// Applies a change of ownership, times and mode; 0 or -ENOMEM.
int kernfs_setattr(kernfs_node* kn, const iattr* iattr);
int __kernfs_setattr(kernfs_node* kn, const iattr* iattr);
// kn's dentry below sb's root, or an error pointer.
dentry* kernfs_node_dentry(kernfs_node* kn, superblock* sb);
// Start-up: the node and attribute caches and the open-file mutexes.
void kernfs_init();

ORVEK_C_END

}  // namespace orvek
