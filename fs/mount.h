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
#include <orvek/fs.h>
#include <orvek/llist.h>
#include <orvek/mount.h>
#include <orvek/rwsem.h>
#include <orvek/seqlock.h>
#include <orvek/wait.h>

namespace orvek {

struct mnt_ns;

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
    void* mnt_fsnotify_marks;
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

}  // namespace orvek
