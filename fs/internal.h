// What the dentry cache and the inode cache share between their files, and
// the services of later VFS parts they call.
#pragma once

#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/fsnotify.h>
#include <orvek/openat2.h>
#include <orvek/pagemap.h>
#include <orvek/posix_acl.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/sysctl.h>

namespace orvek {

// The group-execute bit of a mode.
constexpr umode_t MODE_IXGRP = 0010;

// The modes a change breaks delegations with: write access without waiting,
// and write access waiting for the break.
constexpr unsigned int LEASE_BREAK_NONBLOCK = 0x801;
constexpr unsigned int LEASE_BREAK_WAIT = 0x1;

// ---- Dentry cache (fs/dcache*.cpp) ---------------------------------------------

// The counters behind "dentry-state" (changed with interrupts disabled).
struct dentry_counters {
    long nr_dentry;
    long nr_unused;
    long nr_negative;
};
extern dentry_counters dcache_counters;

// The external name block of names of 40 characters or more.
struct external_name {
    union {
        atomic_t count;
        rcu_head head;
    } u;
    unsigned char name[];
};
static_assert(sizeof(external_name) == 8);

inline bool dname_external(const dentry* d) { return d->d_name.name != d->d_iname; }
inline external_name* external_name_of(const dentry* d)
{
    return container_of(const_cast<unsigned char*>(d->d_name.name), external_name, name);
}
// Drops one count of an external block, freeing it after a grace period at
// the last.
void put_external_name(external_name* p);

// The hash bucket of a name's hash, and the in-lookup bucket of (parent,
// hash).
hlist_head* d_hash_bucket(u32 hash);
hlist_head* in_lookup_bucket(const dentry* parent, u32 hash);
void __d_rehash(dentry* d);

// Directory changes of a directory inode (i_dir_seq): begin returns the even
// value n it waited for, having set n + 1; end sets n + 2.
unsigned start_dir_add(inode* dir);
void end_dir_add(inode* dir, unsigned n, waitqueue_head* wq);
// Ends the in-lookup state: clears the flag, unhashes from the in-lookup
// hash and returns the waiters' queue.
waitqueue_head* __d_lookup_unhash(dentry* d);

void __d_instantiate(dentry* d, inode* ino);
void __d_set_inode_and_type(dentry* d, inode* ino, unsigned type_flags);
void __d_clear_type_and_inode(dentry* d);
void __d_move(dentry* d, dentry* target, bool exchange);
void __d_add(dentry* d, inode* ino);
void fsnotify_update_flags(dentry* d);
void dentry_unlink_inode(dentry* d);
// Kills a dentry whose count (1) the caller holds; returns its parent (or
// null for a root), whose reference the caller now owns.
dentry* __dentry_kill(dentry* d);
void dentry_free(dentry* d);
void d_lru_add(dentry* d);
void d_lru_del(dentry* d);
void d_shrink_add(dentry* d, list_head* list);
void d_shrink_del(dentry* d);
void __dput_to_list(dentry* d, list_head* list);

inline void this_cpu_add_dentry(long dentry_counters::*field, long delta)
{
    unsigned long flags = local_irq_save();
    dcache_counters.*field += delta;
    local_irq_restore(flags);
}

// The loop message of d_splice_alias, at most 10 per 5 seconds.
extern ratelimit d_splice_alias_ratelimit;

void dcache_init();
extern kmem_cache* dentry_cache;

// ---- Inode cache (fs/inode*.cpp) ---------------------------------------------

struct inode_counters {
    long nr_inodes;
    long nr_unused;
};
extern inode_counters icache_counters;
inline void inode_counter_add(long inode_counters::*field, long delta)
{
    unsigned long flags = local_irq_save();
    icache_counters.*field += delta;
    local_irq_restore(flags);
}

inode* alloc_inode(superblock* sb);
void destroy_inode(inode* ino);
void inode_sb_list_del(inode* ino);
void evict(inode* ino);
void inode_lru_list_del(inode* ino);
// Waits (releasing the hash lock meanwhile) until a new inode is unlocked.
void wait_on_inode(inode* ino);
void __wait_on_freeing_inode(inode* ino);
extern spinlock_t inode_hash_lock;
void inode_hash_init_late();
// The counters behind get_next_ino and iunique.
extern unsigned int last_ino;
extern unsigned int iunique_counter;
extern const file_operations no_open_fops;
extern const inode_operations empty_iops;
// The superblock's operations, or an empty table for a superblock without.
inline const superblock_operations* sb_ops(const superblock* sb)
{
    static constexpr superblock_operations empty_sops = {};
    return sb->s_op ? sb->s_op : &empty_sops;
}

// Whether a file is a regular file's. S_ISREG by the top four bits of the
// 16-bit mode, which are the type bits: one extraction and a compare with an
// immediate, where the mask and compare build the type's constant first.
static_assert(sizeof(umode_t) == 2 && S_IFMT == 0xf000 && (S_IFREG & 0xfff) == 0);
inline bool is_regular(const file* f) { return f->f_inode && (f->f_inode->i_mode >> 12) == (S_IFREG >> 12); }

// Writers of regular files hold the superblock's write access, so a freeze
// waits for them.
inline void file_start_write(file* f)
{
    if (is_regular(f))
        sb_start_write(f->f_inode->i_sb);
}

inline void file_end_write(file* f)
{
    if (is_regular(f))
        sb_end_write(f->f_inode->i_sb);
}

// ---- Services of the other VFS parts -------------------------------------------

// Inode writeback (fs/fs-writeback.cpp): takes an evicted inode off the
// writeback lists; waits until no writeback of the inode runs. Buffer
// records (fs/buffer.cpp): whether the inode's mapping lists buffers of its
// metadata; takes them off that list, 0 when a dirty one stays on it.
void inode_io_list_del(inode* ino);
void inode_wait_for_writeback(inode* ino);
int inode_has_buffers(inode* ino);
int remove_inode_buffers(inode* ino);

// File leases (fs/locks_lease.cpp): breaks the leases of the type on the
// inode for an opener with the open flags mode, waiting until they are
// released or time out; with O_NONBLOCK in mode -EWOULDBLOCK while a break
// is pending. Called only for an inode that has leases (below).
int __break_lease(inode* ino, unsigned int mode, unsigned int type);
// Whether the inode's lock context holds any lease: callers of __break_lease
// ask first, so that an inode without leases costs nothing (not even the
// breaker's record, whose allocation could fail).
bool inode_has_leases(const inode* ino);

// "drop_caches" (fs/drop_caches.cpp): the last value written and its handler.
extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

// Mounts (fs/namespace.cpp; unmounting: fs/namespace_umount.cpp).
// Unmounts what is mounted on a dentry that is being removed or invalidated,
// in every namespace; the submounts stay attached to those mounts.
void __detach_mounts(dentry* d);
// Something of the caller's namespace is mounted on the dentry.
bool __is_local_mountpoint(const dentry* d);
// Discards the detached tree of a closed open_tree or fsmount file, with its
// anonymous namespace; a tree attached meanwhile is left alone.
void dissolve_on_fput(vfsmount* mnt);
vfsmount* __lookup_mnt(vfsmount* mnt, dentry* d);
bool mnt_is_sync_umount(vfsmount* mnt);

// Extended attributes and ACLs share the delegation break of a set or
// remove (the _wait form drops the inode handed back) and the report of an
// attribute change.
int xattr_try_break_deleg(inode* ino, inode** delegated_inode);
int xattr_break_deleg_wait(inode** delegated_inode);
void xattr_notify_change(dentry* d);

// ---- Permission checks private to the name layer ---------------------------------
int check_acl(mnt_idmap* idmap, inode* ino, int mask);
int may_open(mnt_idmap* idmap, const path* p, int acc_mode, int flag);
int may_create(mnt_idmap* idmap, inode* dir, dentry* child);
int may_create_in_sticky(mnt_idmap* idmap, umode_t dir_mode, vfsuid_t dir_vfsuid, inode* ino);

// ---- Opening by name (fs/namei_open.cpp) ---------------------------------------------
struct filename;

// An open request as the open calls translate it: the open flags, the
// creation mode (with the regular-file type bit, or 0), the access mask for
// may_open, the lookup intent of the last component and the walk's flags.
struct open_flags {
    int open_flag;
    umode_t mode;
    int acc_mode;
    int intent;
    int lookup_flags;
};

// Resolves the name from dfd (or the preset root) and opens it as the
// request says: the opened file or an error pointer. The name stays the
// caller's.
file* do_filp_open(int dfd, filename* pathname, const open_flags* op);
file* do_file_open_root(const path* root, const char* name, const open_flags* op);
// The request record of open, openat, creat and the kernel's own opens:
// invalid flag bits dropped, O_PATH keeping only its companions, the mode
// only when the request creates.
open_how build_open_how(int flags, umode_t mode);
// Checks and translates a request into what the walk needs: 0, -EINVAL,
// or -EAGAIN (a cached-only resolution that would truncate or create).
int build_open_flags(const open_how* how, open_flags* op);

// ---- The stat family (fs/stat.cpp) -----------------------------------------------------
// The attributes of the named file with the statx flags and request mask.
int vfs_statx(int dfd, filename* name, int flags, kstat* stat, u32 request_mask);

// ---- Attribute changes (fs/attr.cpp) -------------------------------------------------
// The notification events an attribute change of the validity bits reports
// for an inode of the mode; 0 for none.
u32 notify_change_event_mask(unsigned int ia_valid, umode_t mode);

// The IOCB_ bits every request on the file starts with, from its open flags.
unsigned iocb_flags(const file* f);

}  // namespace orvek
