// File-system event notification: the records and calls that backends
// (inotify, dnotify) build on.
//
// A listener is a `fsnotify_group`; its interest in one object (inode, mount
// or super block) is a `fsnotify_mark` on the object's
// `fsnotify_mark_connector`. Dispatch walks connector lists inside read
// sections of `fsnotify_mark_srcu`; marks and connectors are freed only after
// a grace period of that domain, by the reaper work items of fs/notify/mark.cpp.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/idr.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/refcount.h>
#include <orvek/spinlock.h>
#include <orvek/srcu.h>
#include <orvek/statfs.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct dentry;
struct fasync_struct;
struct file;
struct inode;
struct path;
struct qstr;
struct superblock;
struct ucounts;
struct vfsmount;

// ---- Event mask bits (marks, object masks and events share them) -----------

constexpr u32 FS_ACCESS = 0x1;
constexpr u32 FS_MODIFY = 0x2;
constexpr u32 FS_ATTRIB = 0x4;
constexpr u32 FS_CLOSE_WRITE = 0x8;
constexpr u32 FS_CLOSE_NOWRITE = 0x10;
constexpr u32 FS_OPEN = 0x20;
constexpr u32 FS_MOVED_FROM = 0x40;
constexpr u32 FS_MOVED_TO = 0x80;
constexpr u32 FS_CREATE = 0x100;
constexpr u32 FS_DELETE = 0x200;
constexpr u32 FS_DELETE_SELF = 0x400;
constexpr u32 FS_MOVE_SELF = 0x800;
constexpr u32 FS_OPEN_EXEC = 0x1000;
constexpr u32 FS_UNMOUNT = 0x2000;
constexpr u32 FS_Q_OVERFLOW = 0x4000;
constexpr u32 FS_IN_IGNORED = 0x8000;
constexpr u32 FS_OPEN_PERM = 0x10000;
constexpr u32 FS_ACCESS_PERM = 0x20000;
constexpr u32 FS_OPEN_EXEC_PERM = 0x40000;
// In a mark or object mask: report the events of the directory's children.
// In an event: it happened on a child of the reported directory.
constexpr u32 FS_EVENT_ON_CHILD = 0x8000000;
// One event for a whole rename, reported to the old directory.
constexpr u32 FS_RENAME = 0x10000000;
// dnotify bookkeeping: the registration stays after delivery.
constexpr u32 FS_DN_MULTISHOT = 0x20000000;
constexpr u32 FS_ISDIR = 0x40000000;

constexpr u32 FS_MOVE = FS_MOVED_FROM | FS_MOVED_TO;
constexpr u32 ALL_FSNOTIFY_PERM_EVENTS = 0x70000;
// Events a directory may ask for on behalf of its children.
constexpr u32 FS_EVENTS_POSS_ON_CHILD = 0x7103F;
// Every event bit: the sixteen plain events, the permission events and the rename.
constexpr u32 ALL_FSNOTIFY_EVENTS = 0x1007FFFF;
static_assert(ALL_FSNOTIFY_EVENTS == (0xFFFFu | ALL_FSNOTIFY_PERM_EVENTS | FS_RENAME));

// Children part of an object mask: 0 unless it asks for children's events.
constexpr u32 fsnotify_children_mask(u32 mask)
{
    return (mask & FS_EVENT_ON_CHILD) ? (mask & FS_EVENTS_POSS_ON_CHILD) : 0;
}

// ---- Event data -------------------------------------------------------------

// What the data pointer of an event is.
enum : int {
    FSNOTIFY_EVENT_NONE = 0,
    FSNOTIFY_EVENT_PATH = 1,    // const path*
    FSNOTIFY_EVENT_INODE = 2,   // const inode*
    FSNOTIFY_EVENT_DENTRY = 3,  // const dentry*
    FSNOTIFY_EVENT_ERROR = 4,   // const fs_error_report*
};

struct fs_error_report {
    int error;
    inode* ino;
    superblock* sb;
};

ORVEK_C_BEGIN
// The event's inode, dentry, path and super block as far as the data has them.
inode* fsnotify_data_inode(const void* data, int data_type);
dentry* fsnotify_data_dentry(const void* data, int data_type);
const path* fsnotify_data_path(const void* data, int data_type);
superblock* fsnotify_data_sb(const void* data, int data_type);
ORVEK_C_END

// ---- Records -----------------------------------------------------------------

struct fsnotify_group;
struct fsnotify_mark;
struct fsnotify_mark_connector;
struct fsnotify_iter_info;

// A queued event: a list link only. Backends embed it at the start of their
// own event record.
struct fsnotify_event {
    list_head list;  // in the group's notification_list; empty when not queued
};

// Backend operations. A backend fills handle_event or handle_inode_event
// (both backends of this system fill handle_inode_event).
struct fsnotify_ops {
    int (*handle_event)(fsnotify_group* group, u32 mask, const void* data, int data_type, inode* dir,
                        const qstr* name, u32 cookie, fsnotify_iter_info* iter_info);
    int (*handle_inode_event)(fsnotify_mark* mark, u32 mask, inode* ino, inode* dir, const qstr* name,
                              u32 cookie);
    void (*free_group_priv)(fsnotify_group* group);
    void (*freeing_mark)(fsnotify_mark* mark, fsnotify_group* group);
    void (*free_event)(fsnotify_group* group, fsnotify_event* event);
    void (*free_mark)(fsnotify_mark* mark);
};

// Group flags.
constexpr unsigned FSNOTIFY_GROUP_USER = 0x1;  // allocations are charged to the caller
constexpr unsigned FSNOTIFY_GROUP_DUPS = 0x2;  // several marks of the group may sit on one object
constexpr unsigned FSNOTIFY_GROUP_NOFS = 0x4;  // no file-system reclaim while the group lock is held

// inotify's private group data: the watch-descriptor table and the per-user count.
struct inotify_group_private_data {
    spinlock_t idr_lock;  // guards idr
    struct idr idr;
    struct ucounts* ucounts;
};

struct fsnotify_group {
    const fsnotify_ops* ops;
    refcount_t refcnt;
    // Queue; guarded by the group's spin lock (takes nothing on this build).
    list_head notification_list;  // oldest first
    wait_queue_head notification_waitq;
    unsigned int q_len;
    unsigned int max_events;  // 0xFFFFFFFF unless the backend sets it
    unsigned int priority;    // group order key; 0 for both backends
    bool shutdown;            // set when destruction starts: nothing more is queued
    unsigned int flags;       // FSNOTIFY_GROUP_*
    unsigned int owner_flags; // saved allocation context while a NOFS group's lock is held
    mutex mark_mutex;         // the group lock: serialises changes of the group's marks
    list_head marks_list;     // all marks of the group (fsnotify_mark::g_list); mark_mutex
    fasync_struct* fsn_fa;
    fsnotify_event* overflow_event;  // preallocated by the backend, or null
    spinlock_t notification_lock;    // guards the queue fields
    union {
        void* priv;
        inotify_group_private_data inotify_data;
    };
};

// Mark flags.
constexpr unsigned FSNOTIFY_MARK_FLAG_ALIVE = 0x1;
constexpr unsigned FSNOTIFY_MARK_FLAG_ATTACHED = 0x2;
constexpr unsigned FSNOTIFY_MARK_FLAG_EXCL_UNLINK = 0x10;  // skip events on unlinked paths
constexpr unsigned FSNOTIFY_MARK_FLAG_IN_ONESHOT = 0x20;

// Interest of one group in one object. Backends embed it at the start of
// their own mark record.
struct fsnotify_mark {
    u32 mask;                            // events of interest; the mark's lock
    refcount_t refcnt;
    fsnotify_group* group;               // held by one group reference
    list_head g_list;                    // in group->marks_list; group->mark_mutex
    hlist_node obj_list;                 // in connector->list; the connector's lock
    fsnotify_mark_connector* connector;  // null while not on a connector
    u32 ignore_mask;                     // always 0 in this system
    unsigned int flags;                  // FSNOTIFY_MARK_FLAG_*; the mark's lock
    spinlock_t lock;
};

// Connector object types (and kinds of object a mark can be added to).
enum : int {
    FSNOTIFY_OBJ_TYPE_INODE = 0,
    FSNOTIFY_OBJ_TYPE_VFSMOUNT = 1,
    FSNOTIFY_OBJ_TYPE_SB = 2,
    FSNOTIFY_OBJ_TYPE_COUNT = 3,
    FSNOTIFY_OBJ_TYPE_DETACHED = FSNOTIFY_OBJ_TYPE_COUNT,
};

// Connector flags.
constexpr unsigned short FSNOTIFY_CONN_FLAG_HAS_FSID = 0x1;
constexpr unsigned short FSNOTIFY_CONN_FLAG_HAS_IREF = 0x2;

// The marks of one object, kept in group order. Allocated from the cache
// "fsnotify_mark_connector"; installed in the object's slot by compare-and-swap.
struct fsnotify_mark_connector {
    spinlock_t lock;            // guards list, type and obj
    unsigned short type;        // FSNOTIFY_OBJ_TYPE_*
    unsigned short flags;       // FSNOTIFY_CONN_FLAG_*
    kernel_fsid_t fsid;
    union {
        fsnotify_mark_connector** obj;     // the object's connector slot
        fsnotify_mark_connector* destroy_next;  // on the release list once detached
    };
    hlist_head list;            // marks (fsnotify_mark::obj_list)
};

// The kinds of the current marks during one dispatch.
enum : int {
    FSNOTIFY_ITER_TYPE_INODE = 0,
    FSNOTIFY_ITER_TYPE_VFSMOUNT = 1,
    FSNOTIFY_ITER_TYPE_SB = 2,
    FSNOTIFY_ITER_TYPE_PARENT = 3,
    FSNOTIFY_ITER_TYPE_INODE2 = 4,
    FSNOTIFY_ITER_TYPE_COUNT = 5,
};

struct fsnotify_iter_info {
    fsnotify_mark* marks[FSNOTIFY_ITER_TYPE_COUNT];
    fsnotify_group* current_group;
    unsigned int report_mask;  // bit per kind reported to current_group
    int srcu_idx;
};

inline bool fsnotify_iter_should_report_type(const fsnotify_iter_info* it, int type)
{
    return it->report_mask & (1u << type);
}

ORVEK_C_BEGIN
// The SRCU domain that guards walks over connector lists.
extern srcu_struct fsnotify_mark_srcu;

// ---- Groups and their queue (fs/notify/group.cpp, fs/notify/notification.cpp)

// A new group with one reference, or -ENOMEM as an error pointer.
[[nodiscard]] fsnotify_group* fsnotify_alloc_group(const fsnotify_ops* ops, unsigned int flags);
void fsnotify_get_group(fsnotify_group* group);
// The last reference calls free_group_priv and frees the group.
void fsnotify_put_group(fsnotify_group* group);
// Stops queueing, removes every mark, waits for their release, flushes the
// queue and drops the caller's reference.
void fsnotify_destroy_group(fsnotify_group* group);
// Group lock; for a NOFS group file-system reclaim is forbidden while held.
void fsnotify_group_lock(fsnotify_group* group);
void fsnotify_group_unlock(fsnotify_group* group);
void fsnotify_group_assert_locked(fsnotify_group* group);

// fasync file operation of backend files: 0 or -EIO.
int fsnotify_fasync(int fd, file* f, int on);

// Results of fsnotify_insert_event.
constexpr int FSNOTIFY_EVENT_QUEUED = 0;
constexpr int FSNOTIFY_EVENT_MERGED = 1;
constexpr int FSNOTIFY_EVENT_DROPPED = 2;  // not queued: shutdown or full queue

// Queues event (or, on a full queue, the group's overflow event once). The
// merge hook, called on a non-empty queue, returns non-zero when it merged
// the event into a queued one; that result is returned and nothing is queued.
// Unless the result is 0 the caller still owns the event.
int fsnotify_insert_event(fsnotify_group* group, fsnotify_event* event,
                          int (*merge)(fsnotify_group*, fsnotify_event*),
                          void (*insert)(fsnotify_group*, fsnotify_event*));
inline int fsnotify_add_event(fsnotify_group* group, fsnotify_event* event,
                              int (*merge)(fsnotify_group*, fsnotify_event*))
{
    return fsnotify_insert_event(group, event, merge, nullptr);
}
// Queue accessors; the caller holds the group's notification_lock.
inline bool fsnotify_notify_queue_is_empty(const fsnotify_group* group)
{
    return list_empty(&group->notification_list);
}
fsnotify_event* fsnotify_peek_first_event(fsnotify_group* group);
fsnotify_event* fsnotify_remove_first_event(fsnotify_group* group);
// Removes and destroys every queued event.
void fsnotify_flush_notify(fsnotify_group* group);
// Hands event to the backend's free_event; ignores null and the overflow event.
void fsnotify_destroy_event(fsnotify_group* group, fsnotify_event* event);
inline void fsnotify_init_event(fsnotify_event* event) { INIT_LIST_HEAD(&event->list); }

// ---- Marks and connectors (fs/notify/mark.cpp) -----------------------------

// Zeroes the mark, one reference (the creator's), a reference on group.
void fsnotify_init_mark(fsnotify_mark* mark, fsnotify_group* group);
void fsnotify_get_mark(fsnotify_mark* mark);
void fsnotify_put_mark(fsnotify_mark* mark);
// The group's first attached mark on the object with a reference, or null.
fsnotify_mark* fsnotify_find_mark(fsnotify_mark_connector** connp, fsnotify_group* group);
// Attaches mark to the object of the slot connp: 0, -EINVAL (bad type),
// -ENODEV (zero id), -ENOMEM, -EXDEV (id mismatch) or -EEXIST (the group has
// a mark there). On failure nothing stays attached; the creator's reference
// remains the caller's. The _locked form expects the group lock held.
int fsnotify_add_mark(fsnotify_mark* mark, fsnotify_mark_connector** connp, int obj_type, int add_flags,
                      const kernel_fsid_t* fsid);
int fsnotify_add_mark_locked(fsnotify_mark* mark, fsnotify_mark_connector** connp, int obj_type,
                             int add_flags, const kernel_fsid_t* fsid);
// Recomputes the object's mask from the attached marks (null ignored).
void fsnotify_recalc_mask(fsnotify_mark_connector* conn);
// Group lock held: takes the mark off its group. Acts once.
void fsnotify_detach_mark(fsnotify_mark* mark);
// Clears alive and tells the backend (freeing_mark). Acts once.
void fsnotify_free_mark(fsnotify_mark* mark);
// Locks the group, detaches, unlocks, frees.
void fsnotify_destroy_mark(fsnotify_mark* mark, fsnotify_group* group);
// Removes the group's marks on objects of obj_type, or all with -1.
void fsnotify_clear_marks_by_group(fsnotify_group* group, int obj_type);
// Removes every mark of the object of the slot connp.
void fsnotify_destroy_marks(fsnotify_mark_connector** connp);
// Waits until marks queued for release have been released.
void fsnotify_wait_marks_destroyed();

// The connector slot of an inode, a mount and a super block.
fsnotify_mark_connector** fsnotify_inode_connp(inode* ino);
fsnotify_mark_connector** fsnotify_vfsmount_connp(vfsmount* mnt);
fsnotify_mark_connector** fsnotify_sb_connp(superblock* sb);
// The inode a connector belongs to (null unless an inode connector).
inode* fsnotify_conn_inode(fsnotify_mark_connector* conn);

inline int fsnotify_add_inode_mark(fsnotify_mark* mark, inode* ino, int add_flags)
{
    return fsnotify_add_mark(mark, fsnotify_inode_connp(ino), FSNOTIFY_OBJ_TYPE_INODE, add_flags, nullptr);
}
inline int fsnotify_add_inode_mark_locked(fsnotify_mark* mark, inode* ino, int add_flags)
{
    return fsnotify_add_mark_locked(mark, fsnotify_inode_connp(ino), FSNOTIFY_OBJ_TYPE_INODE, add_flags,
                                    nullptr);
}
inline fsnotify_mark* fsnotify_find_inode_mark(inode* ino, fsnotify_group* group)
{
    return fsnotify_find_mark(fsnotify_inode_connp(ino), group);
}
inline void fsnotify_clear_inode_marks_by_group(fsnotify_group* group)
{
    fsnotify_clear_marks_by_group(group, FSNOTIFY_OBJ_TYPE_INODE);
}

ORVEK_C_END

}  // namespace orvek
