// The dentry cache: one record for every name path lookup has seen, a name
// under a parent directory bound to an inode (positive) or to nothing
// (negative). Records form a tree per superblock through their parents, are
// found by name through one global hash table and are bound to their inodes
// through each inode's alias list.
//
// References: a function that returns a dentry "referenced" hands the caller
// one count, dropped with dput. Lock order: an inode's lock before a dentry's
// lock, a parent's lock before its child's. Every change of a dentry's name,
// parent or inode is bracketed by its d_seq, so that lock-free readers can
// detect it; renames also run inside rename_lock.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/lockref.h>
#include <orvek/rcupdate.h>
#include <orvek/seqlock.h>
#include <orvek/types.h>

namespace orvek {

struct inode;
struct superblock;
struct path;
struct vfsmount;
struct file;
struct waitqueue_head;
struct kmem_cache;

// ---- Names ------------------------------------------------------------------

// One path component: its length and hash, and its characters (not
// necessarily NUL-terminated: a component is a slice of a whole path).
struct qstr {
    u32 len;
    u32 hash;
    const unsigned char* name;
};

#define QSTR_INIT(n, l) {static_cast<::orvek::u32>(l), 0, reinterpret_cast<const unsigned char*>(n)}

// The 64-bit hash-length value: the length in the upper 32 bits.
constexpr u64 hashlen_create(u32 hash, u32 len) { return (u64(len) << 32) | hash; }
constexpr u32 hashlen_hash(u64 hashlen) { return u32(hashlen); }
constexpr u32 hashlen_len(u64 hashlen) { return u32(hashlen >> 32); }

ORVEK_C_BEGIN
// The hash of a name under a salt (the parent dentry's address): the walk and
// the cache must agree on it bit for bit.
unsigned int full_name_hash(const void* salt, const char* name, unsigned int len);
// The same over a NUL-terminated string, with its length.
u64 hashlen_string(const void* salt, const char* name);
ORVEK_C_END

extern const qstr slash_name;
extern const qstr dotdot_name;
extern const qstr empty_name;

// ---- The record -------------------------------------------------------------

// Names of up to 39 characters live in the dentry itself.
constexpr unsigned DNAME_INLINE_LEN = 40;

struct dentry_operations;

struct dentry {
    u32 d_flags;        // DCACHE_* below; under d_lockref.lock
    seqcount d_seq;     // odd while name, parent or inode change
    hlist_node d_hash;  // in a hash bucket (or s_roots); null back pointer: unhashed
    dentry* d_parent;   // itself for a root
    qstr d_name;
    inode* d_inode;     // null for a negative dentry
    unsigned char d_iname[DNAME_INLINE_LEN];
    lockref d_lockref;  // the dentry's lock and its reference count (-128: dead)
    const dentry_operations* d_op;
    superblock* d_sb;
    unsigned long d_time;  // the file system's, for revalidation
    void* d_fsdata;
    union {
        list_head d_lru;         // on s_dentry_lru or a shrink list
        waitqueue_head* d_wait;  // while in-lookup: the waiters' queue
    };
    list_head d_child;    // in the parent's d_subdirs
    list_head d_subdirs;  // the children
    union {
        hlist_node d_alias;           // in the inode's i_dentry while bound
        hlist_node d_in_lookup_hash;  // while in-lookup
        rcu_head d_rcu;               // the deferred free
    };
};

// d_flags.
constexpr u32 DCACHE_OP_HASH = 0x1;
constexpr u32 DCACHE_OP_COMPARE = 0x2;
constexpr u32 DCACHE_OP_REVALIDATE = 0x4;
constexpr u32 DCACHE_OP_DELETE = 0x8;
constexpr u32 DCACHE_OP_PRUNE = 0x10;
constexpr u32 DCACHE_DISCONNECTED = 0x20;
constexpr u32 DCACHE_REFERENCED = 0x40;
constexpr u32 DCACHE_DONTCACHE = 0x80;
constexpr u32 DCACHE_CANT_MOUNT = 0x100;
constexpr u32 DCACHE_GENOCIDE = 0x200;
constexpr u32 DCACHE_SHRINK_LIST = 0x400;
constexpr u32 DCACHE_OP_WEAK_REVALIDATE = 0x800;
constexpr u32 DCACHE_NFSFS_RENAMED = 0x1000;
constexpr u32 DCACHE_FSNOTIFY_PARENT_WATCHED = 0x4000;
constexpr u32 DCACHE_DENTRY_KILLED = 0x8000;
constexpr u32 DCACHE_MOUNTED = 0x10000;
constexpr u32 DCACHE_NEED_AUTOMOUNT = 0x20000;
constexpr u32 DCACHE_MANAGE_TRANSIT = 0x40000;
constexpr u32 DCACHE_MANAGED_DENTRY = DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT;
constexpr u32 DCACHE_LRU_LIST = 0x80000;
constexpr u32 DCACHE_ENTRY_TYPE = 0x700000;
constexpr u32 DCACHE_MISS_TYPE = 0x000000;
constexpr u32 DCACHE_WHITEOUT_TYPE = 0x100000;
constexpr u32 DCACHE_DIRECTORY_TYPE = 0x200000;
constexpr u32 DCACHE_AUTODIR_TYPE = 0x300000;
constexpr u32 DCACHE_REGULAR_TYPE = 0x400000;
constexpr u32 DCACHE_SPECIAL_TYPE = 0x500000;
constexpr u32 DCACHE_SYMLINK_TYPE = 0x600000;
constexpr u32 DCACHE_MAY_FREE = 0x800000;
constexpr u32 DCACHE_FALLTHRU = 0x1000000;
constexpr u32 DCACHE_OP_REAL = 0x4000000;
constexpr u32 DCACHE_PAR_LOOKUP = 0x10000000;
constexpr u32 DCACHE_DENTRY_CURSOR = 0x20000000;
constexpr u32 DCACHE_NORCU = 0x40000000;

// Optional slots; the DCACHE_OP_* bits say which are filled.
struct dentry_operations {
    int (*d_revalidate)(dentry* d, unsigned int flags);
    int (*d_weak_revalidate)(dentry* d, unsigned int flags);
    int (*d_hash)(const dentry* d, qstr* name);
    int (*d_compare)(const dentry* d, unsigned int len, const char* str, const qstr* name);
    int (*d_delete)(const dentry* d);
    int (*d_init)(dentry* d);
    void (*d_release)(dentry* d);
    void (*d_prune)(dentry* d);
    void (*d_iput)(dentry* d, inode* ino);
    char* (*d_dname)(dentry* d, char* buf, int buflen);
    vfsmount* (*d_automount)(path* p);
    int (*d_manage)(const path* p, bool rcu);
    dentry* (*d_real)(dentry* d, const inode* ino);
};

// A stable copy of a dentry's name: inline names are copied, external ones
// shared by a count on their block.
struct name_snapshot {
    qstr name;
    unsigned char inline_name[DNAME_INLINE_LEN];
};

// What a d_walk callback tells the walk.
enum d_walk_ret : int {
    D_WALK_CONTINUE = 0,  // go on, into this dentry's children
    D_WALK_QUIT = 1,      // stop now
    D_WALK_NORETRY = 2,   // go on, but do not restart after a rename
    D_WALK_SKIP = 3,      // do not descend here (for the start: stop)
};

// The record behind "dentry-state": six longs.
struct dentry_stat_t {
    long nr_dentry;
    long nr_unused;
    long age_limit;
    long want_pages;
    long nr_negative;
    long dummy;
};

// Changes of a dentry's parent or name run in its write side.
extern seqlock_t rename_lock;

// ---- Small tests and references ----------------------------------------------

inline bool d_unhashed(const dentry* d) { return hlist_unhashed(&d->d_hash); }
inline bool IS_ROOT(const dentry* d) { return d == d->d_parent; }
inline bool d_unlinked(const dentry* d) { return d_unhashed(d) && !IS_ROOT(d); }
// A child that counts in a directory: it has an inode and is still hashed.
inline bool simple_positive(const dentry* d) { return d->d_inode && !d_unhashed(d); }
inline bool d_in_lookup(const dentry* d) { return d->d_flags & DCACHE_PAR_LOOKUP; }
inline bool d_mountpoint(const dentry* d) { return d->d_flags & DCACHE_MOUNTED; }
inline unsigned d_count(const dentry* d) { return unsigned(d->d_lockref.count); }
inline u32 __d_entry_type(const dentry* d) { return READ_ONCE(d->d_flags) & DCACHE_ENTRY_TYPE; }
inline bool d_is_miss(const dentry* d) { return __d_entry_type(d) == DCACHE_MISS_TYPE; }
inline bool d_is_whiteout(const dentry* d) { return __d_entry_type(d) == DCACHE_WHITEOUT_TYPE; }
inline bool d_can_lookup(const dentry* d) { return __d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }
inline bool d_is_autodir(const dentry* d) { return __d_entry_type(d) == DCACHE_AUTODIR_TYPE; }
inline bool d_is_dir(const dentry* d) { return d_can_lookup(d) || d_is_autodir(d); }
inline bool d_is_symlink(const dentry* d) { return __d_entry_type(d) == DCACHE_SYMLINK_TYPE; }
inline bool d_is_reg(const dentry* d) { return __d_entry_type(d) == DCACHE_REGULAR_TYPE; }
inline bool d_is_special(const dentry* d) { return __d_entry_type(d) == DCACHE_SPECIAL_TYPE; }
inline bool d_is_file(const dentry* d) { return d_is_reg(d) || d_is_special(d); }
inline bool d_is_negative(const dentry* d) { return d_is_miss(d); }
inline bool d_flags_negative(u32 flags) { return (flags & DCACHE_ENTRY_TYPE) == DCACHE_MISS_TYPE; }
inline bool d_is_positive(const dentry* d) { return !d_is_negative(d); }
inline bool d_really_is_negative(const dentry* d) { return d->d_inode == nullptr; }
inline bool d_really_is_positive(const dentry* d) { return d->d_inode != nullptr; }
inline inode* d_inode(const dentry* d) { return d->d_inode; }
inline inode* d_inode_rcu(const dentry* d) { return READ_ONCE(d->d_inode); }
inline inode* d_backing_inode(const dentry* d) { return d->d_inode; }
inline bool cant_mount(const dentry* d) { return d->d_flags & DCACHE_CANT_MOUNT; }

// A further reference of a dentry the caller holds one of (or whose lock it
// holds).
inline dentry* dget_dlock(dentry* d)
{
    if (d)
        d->d_lockref.count++;
    return d;
}
inline dentry* dget(dentry* d)
{
    if (d)
        lockref_get(&d->d_lockref);
    return d;
}

ORVEK_C_BEGIN
// ---- Allocation and set-up ----------------------------------------------------
// A new unattached dentry with one reference (null name: "/"); null on
// memory shortage or when d_init fails.
dentry* __d_alloc(superblock* sb, const qstr* name);
// __d_alloc on the parent's superblock, attached as the parent's child.
dentry* d_alloc(dentry* parent, const qstr* name);
dentry* d_alloc_anon(superblock* sb);
dentry* d_alloc_name(dentry* parent, const char* name);
dentry* d_alloc_cursor(dentry* parent);
dentry* d_alloc_pseudo(superblock* sb, const qstr* name);
// Either the hashed dentry found for the name (referenced) or a new
// in-lookup one (referenced, DCACHE_PAR_LOOKUP, d_wait = wq); a lookup of the
// same name that is in progress is waited for. ERR_PTR(-ENOMEM).
dentry* d_alloc_parallel(dentry* parent, const qstr* name, waitqueue_head* wq);
void d_set_d_op(dentry* d, const dentry_operations* op);
void d_set_fallthru(dentry* d);
void d_mark_dontcache(inode* ino);
unsigned d_flags_for_inode(inode* ino);

// ---- Hashing and lookup -------------------------------------------------------
void d_rehash(dentry* d);
// Unhashes (nothing for an unhashed dentry); d_drop takes the dentry's lock.
void __d_drop(dentry* d);
void d_drop(dentry* d);
// Lock-free, under the caller's RCU read side: no reference is taken; the
// caller checks *seqp against d_seq after reading what it needs.
dentry* __d_lookup_rcu(const dentry* parent, const qstr* name, unsigned* seqp);
// Referenced or null; __d_lookup may miss a dentry being renamed, d_lookup
// retries until no rename raced with it.
dentry* __d_lookup(const dentry* parent, const qstr* name);
dentry* d_lookup(const dentry* parent, const qstr* name);
// Hashes the name (with the directory's d_hash) and looks it up: referenced,
// null, or an error pointer.
dentry* d_hash_and_lookup(dentry* dir, qstr* name);
bool d_same_name(const dentry* d, const dentry* parent, const qstr* name);

// ---- Aliases, parents, names -----------------------------------------------
dentry* d_find_any_alias(inode* ino);
dentry* d_find_alias(inode* ino);
dentry* dget_parent(dentry* d);
void take_dentry_name_snapshot(name_snapshot* name, dentry* d);
void release_dentry_name_snapshot(name_snapshot* name);

// ---- Binding, splicing and renaming ---------------------------------------
void d_instantiate(dentry* d, inode* ino);
void d_instantiate_new(dentry* d, inode* ino);
void d_add(dentry* d, inode* ino);
// null (the dentry is now in use), the existing alias moved into its place
// (referenced), or an error pointer; consumes the inode reference.
dentry* d_splice_alias(inode* ino, dentry* d);
dentry* d_add_ci(dentry* d, inode* ino, qstr* name);
dentry* d_exact_alias(dentry* entry, inode* ino);
dentry* d_obtain_alias(inode* ino);
dentry* d_obtain_root(inode* ino);
dentry* d_instantiate_anon(dentry* root, inode* ino);
dentry* d_make_root(inode* ino);
void d_tmpfile(file* f, inode* ino);
void __d_lookup_unhash_wake(dentry* d);
void d_delete(dentry* d);
void d_move(dentry* d, dentry* target);
void d_exchange(dentry* d1, dentry* d2);

// ---- Lifetime, LRU and shrinking --------------------------------------------
void dput(dentry* d);
void dput_to_list(dentry* d, list_head* list);
void shrink_dentry_list(list_head* list);
struct shrink_control;
long prune_dcache_sb(superblock* sb, shrink_control* sc);
void shrink_dcache_sb(superblock* sb);
void shrink_dcache_parent(dentry* parent);
void shrink_dcache_for_umount(superblock* sb);
void d_invalidate(dentry* d);
void d_prune_aliases(inode* ino);
void d_genocide(dentry* root);
// 0, -ENOENT when it or an ancestor is unhashed, -EBUSY when already marked.
int d_set_mounted(dentry* d);
bool path_has_submounts(const path* parent);
void d_walk(dentry* parent, void* data, d_walk_ret (*enter)(void* data, dentry* d));
bool is_subdir(dentry* new_dentry, dentry* old_dentry);
dentry* d_ancestor(dentry* p1, dentry* p2);
extern dentry_stat_t dentry_stat;
struct ctl_table;
int proc_nr_dentry(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
void init_fs_dcache_sysctls();

// ---- Boot ---------------------------------------------------------------------
// The cache of 4096-byte path-name buffers.
extern kmem_cache* names_cachep;
void vfs_caches_init_early();
void vfs_caches_init();
int set_dhash_entries(char* str);
ORVEK_C_END

}  // namespace orvek
