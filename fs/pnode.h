// Mount propagation: peer groups of shared mounts, slaves and their
// masters, and the flags that clone and copy mounts for them.
//
// Every operation here runs with namespace_sem held for writing; those that
// change mountpoints also hold the mount lock's write side (or take its
// exclusive reader section themselves, as propagate_mnt does).
#pragma once

#include "mount.h"

namespace orvek {

inline bool IS_MNT_SHARED(const mount* m) { return m->mnt.mnt_flags & MNT_SHARED; }
inline bool IS_MNT_SLAVE(const mount* m) { return m->mnt_master != nullptr; }
// No namespace, or an anonymous one: not a propagation source.
inline bool IS_MNT_NEW(const mount* m) { return !m->mnt_ns_ || is_anon_ns(m->mnt_ns_); }
inline void CLEAR_MNT_SHARED(mount* m) { m->mnt.mnt_flags &= ~MNT_SHARED; }
inline bool IS_MNT_UNBINDABLE(const mount* m) { return m->mnt.mnt_flags & MNT_UNBINDABLE; }
inline bool IS_MNT_MARKED(const mount* m) { return m->mnt.mnt_flags & MNT_MARKED; }
inline void SET_MNT_MARK(mount* m) { m->mnt.mnt_flags |= MNT_MARKED; }
inline void CLEAR_MNT_MARK(mount* m) { m->mnt.mnt_flags &= ~MNT_MARKED; }
inline bool IS_MNT_LOCKED(const mount* m) { return m->mnt.mnt_flags & MNT_LOCKED; }

inline void set_mnt_shared(mount* mnt)
{
    mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
    mnt->mnt.mnt_flags |= MNT_SHARED;
}

// Clone flags of clone_mnt and copy_tree.
constexpr int CL_EXPIRE = 0x1;
constexpr int CL_SLAVE = 0x2;
constexpr int CL_COPY_UNBINDABLE = 0x4;
constexpr int CL_MAKE_SHARED = 0x8;
constexpr int CL_PRIVATE = 0x10;
constexpr int CL_SHARED_TO_SLAVE = 0x20;
constexpr int CL_COPY_MNT_NS_FILE = 0x40;
constexpr int CL_COPY_ALL = CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE;

// type: MS_SHARED, MS_SLAVE, MS_PRIVATE or MS_UNBINDABLE.
void change_mnt_propagation(mount* mnt, unsigned long type);
// The next mount after m in the depth-first walk of the propagation tree
// of origin's peer group (origin excluded), or null at the end.
mount* propagation_next(mount* m, mount* origin);
mount* next_group(mount* m, mount* origin);
int get_dominating_id(mount* mnt, const path* root);
// Copies source_mnt, about to be attached at dest_mp on dest_mnt, to every
// mount receiving propagation from dest_mnt; the copies (each given its
// parent and mountpoint and counted in its namespace) go on tree_list
// through mnt_hash. 0 or the first error; the copies made stay listed.
[[nodiscard]] int propagate_mnt(mount* dest_mnt, mountpoint* dest_mp, mount* source_mnt, hlist_head* tree_list);
bool propagation_would_overmount(const mount* from, const mount* to, const mountpoint* mp);
int propagate_mount_busy(mount* mnt, int refcnt);
void propagate_mount_unlock(mount* mnt);
// Adds to list (through mnt_list) what propagation makes go with it.
int propagate_umount(list_head* list);

}  // namespace orvek
