// The state of one path walk, shared by the component loop and the steps
// that cross mounts, follow links and handle "..".
#pragma once

#include <orvek/dcache.h>
#include <orvek/delayed_call.h>
#include <orvek/fs.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/namei.h>

namespace orvek {

struct saved_link {
    path link;
    delayed_call done;
    const char* resume;  // where the including name goes on
    unsigned seq;
};

constexpr unsigned EMBEDDED_LEVELS = 2;

constexpr unsigned ND_ROOT_PRESET = 1;
constexpr unsigned ND_ROOT_GRABBED = 2;
constexpr unsigned ND_JUMPED = 4;

constexpr int WALK_TRAILING = 1;
constexpr int WALK_MORE = 2;
constexpr int WALK_NOFOLLOW = 4;

// The members path and inode take the names of their types, which are
// therefore written as struct path and struct inode in this record.
struct nameidata {
    struct path path;
    qstr last;
    struct path root;
    struct inode* inode;  // trusted only while the dentry's d_seq is unchanged
    unsigned flags, state;
    unsigned seq, next_seq, mount_seq, rename_seq;
    int last_kind;
    unsigned depth;
    int link_count;
    saved_link* link_stack;
    saved_link inline_links[EMBEDDED_LEVELS];
    filename* name;
    nameidata* outer;
    unsigned root_seq;
    int start_fd;
    vfsuid_t dir_owner;
    umode_t dir_mode;
};

// Start and end of a walk: links the walk into the task's chain.
void set_nameidata(nameidata* nd, int dfd, filename* name, const path* root);
void restore_nameidata();

// Leaving RCU mode: false when the references could not be had (then the
// walk has left RCU mode anyway and must give up with -ECHILD).
bool try_to_unlazy(nameidata* nd);
bool try_to_unlazy_next(nameidata* nd, dentry* d);
bool __legitimize_path(path* p, unsigned seq, unsigned mseq);
void drop_links(nameidata* nd);
void leave_rcu(nameidata* nd);

// One walk of the whole name in the mode the flags give, without retries.
int path_lookupat(nameidata* nd, unsigned flags, path* p);

// The pieces of a walk that the open path runs itself: the start point
// (the rest of the name, or an error pointer), the components up to the
// last one, the cached lookup of the last one (a dentry, null on a miss in
// reference mode, or an error pointer), the switch to references with the
// final revalidation, and the release of what the walk holds.
const char* path_init(nameidata* nd, unsigned flags);
int link_path_walk(const char* name, nameidata* nd);
dentry* lookup_fast(nameidata* nd);
int complete_walk(nameidata* nd);
void terminate_walk(nameidata* nd);

// The dentry's own revalidation: positive keeps it, 0 drops it, negative is
// an error.
int d_revalidate(dentry* d, unsigned flags);
// The directory's lookup of a name not in the cache, meeting concurrent
// lookups of the same name; the caller holds dir's i_rwsem (shared at least).
dentry* __lookup_slow(const qstr* name, dentry* dir, unsigned flags);

// The steps of the walk.
const char* step_into(nameidata* nd, int flags, dentry* d);
const char* handle_dots(nameidata* nd, int type);
int nd_jump_root(nameidata* nd);
int set_root(nameidata* nd);
bool nd_alloc_stack(nameidata* nd);
void put_link(nameidata* nd);
int __traverse_mounts(path* p, unsigned flags, bool* jumped, int* count, unsigned lookup_flags);

// Services of later layers.
int finish_automount(vfsmount* m, const path* p);

inline mnt_idmap* nd_idmap(const nameidata* nd) { return mnt_idmap_of(nd->path.mnt); }

}  // namespace orvek
