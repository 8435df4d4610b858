// Private interface between the files of the notification core.
#pragma once

#include <orvek/fsnotify.h>
#include <orvek/slab.h>

namespace orvek {

struct mount;

ORVEK_C_BEGIN
// Cache "fsnotify_mark_connector" (made by fsnotify_init).
extern kmem_cache* fsnotify_mark_connector_cachep;

// Start-up: the SRCU domain, the connector cache and the reaper work items.
int fsnotify_init();

// Sets up the delayed mark reaper (from fsnotify_init).
void fsnotify_reapers_init();

// Group order: negative when a sorts before b (higher priority, then higher
// address); an absent group sorts after every group.
int fsnotify_compare_groups(const fsnotify_group* a, const fsnotify_group* b);

// The object of a connector and its super block.
superblock* fsnotify_conn_sb(fsnotify_mark_connector* conn);
mount* fsnotify_conn_mount(fsnotify_mark_connector* conn);

// First and next attached-or-not mark of a connector list, for walks inside
// a read section of fsnotify_mark_srcu.
fsnotify_mark* fsnotify_first_mark(fsnotify_mark_connector* const* connp);
fsnotify_mark* fsnotify_next_mark(fsnotify_mark* mark);

// One more (or one fewer) connector or inode reference on objects of sb;
// the count reaching 0 wakes fsnotify_sb_delete.
void fsnotify_get_sb_connectors(superblock* sb);
void fsnotify_put_sb_connectors(superblock* sb);

ORVEK_C_END

}  // namespace orvek
