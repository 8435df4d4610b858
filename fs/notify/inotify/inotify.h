// The inotify backend's own records: the queued event, the watch mark and
// the calls shared between the descriptor side (inotify_user.cpp) and the
// notification side (inotify_fsnotify.cpp).
#pragma once

#include <orvek/fsnotify_backend.h>
#include <orvek/inotify.h>

namespace orvek {

struct seq_file;

// One queued event, allocated with its name in one piece.
struct inotify_event_info {
    fsnotify_event fse;
    u32 mask;
    int wd;
    u32 sync_cookie;
    int name_len;  // without the terminator
    char name[];   // name_len bytes and a NUL
};

// A watch: the group's mark on one inode and the wd naming it (-1 while it
// has none, and from the moment its removal starts).
struct inotify_inode_mark {
    fsnotify_mark fsn_mark;
    int wd;
};

inline inotify_event_info* INOTIFY_E(fsnotify_event* fse) { return container_of(fse, inotify_event_info, fse); }
inline inotify_inode_mark* INOTIFY_M(fsnotify_mark* m) { return container_of(m, inotify_inode_mark, fsn_mark); }

// The record size of a name of name_len bytes: 0 without a name, else the
// name and its terminator rounded up to a multiple of the record header.
constexpr u32 inotify_round_name_len(int name_len)
{
    return name_len ? u32(name_len + 1 + sizeof(inotify_event) - 1) & ~u32(sizeof(inotify_event) - 1) : 0;
}

// The backend operations given to every inotify group.
extern const fsnotify_ops inotify_fsnotify_ops;
// The cache of inotify_inode_mark.
extern kmem_cache* inotify_inode_mark_cachep;
// "fs/inotify/max_queued_events": the queue limit of groups made from now on.
extern int inotify_max_queued_events;

int inotify_handle_inode_event(fsnotify_mark* inode_mark, u32 mask, inode* ino, inode* dir, const qstr* name,
                               u32 cookie);
void inotify_freeing_mark(fsnotify_mark* fsn_mark, fsnotify_group* group);
void inotify_free_group_priv(fsnotify_group* group);
void inotify_free_event(fsnotify_group* group, fsnotify_event* fsn_event);
void inotify_free_mark(fsnotify_mark* fsn_mark);

// Takes the watch's wd out of its group's table (dropping the table's mark
// reference) and retires the wd (-1).
void inotify_remove_from_idr(fsnotify_group* group, inotify_inode_mark* i_mark);
// Gives back one watch of the group's user.
void dec_inotify_watches(ucounts* ucounts);

// The fdinfo lines of an inotify descriptor: one "inotify wd:" line per watch.
void inotify_show_fdinfo(seq_file* m, file* f);

// The default "max_user_watches" for lowmem_pages pages of low memory.
unsigned long inotify_default_max_user_watches(unsigned long lowmem_pages);
// Start-up: the mark cache, the limits and "fs/inotify".
int inotify_user_setup();

}  // namespace orvek
