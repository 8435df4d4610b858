// What the lock core shares with its fcntl, flock and fdinfo front ends.
#pragma once

#include <orvek/filelock.h>
#include <orvek/percpu-rwsem.h>
#include <orvek/types.h>

namespace orvek {

struct pid_namespace;

// The "fs" sysctls "leases-enable" and "lease-break-time" (seconds).
extern int leases_enable;
extern int lease_break_time;

// Taken shared around every change of any inode's lock lists.
extern percpu_rwsem file_rwsem;

// The last byte of a lock that reaches the end of the file.
constexpr s64 LOCK_OFFSET_MAX = 0x7FFFFFFFFFFFFFFFll;

inline bool IS_POSIX(const file_lock* fl) { return fl->fl_flags & FL_POSIX; }
inline bool IS_FLOCK(const file_lock* fl) { return fl->fl_flags & FL_FLOCK; }
inline bool IS_LEASE(const file_lock* fl) { return fl->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT); }
inline bool IS_OFDLCK(const file_lock* fl) { return fl->fl_flags & FL_OFDLCK; }

// Two locks conflict when either is a write lock.
bool locks_conflict(const file_lock* caller, const file_lock* sys);
using conflict_fn = bool (*)(const file_lock*, const file_lock*);
// Hooks waiter behind blocker (or behind the deepest of its waiters it
// conflicts with); wakes blocker's waiters.
void locks_insert_block(file_lock* blocker, file_lock* waiter, conflict_fn conflict);
void locks_wake_up_blocks(file_lock* blocker);
// Context list changes, under the context lock: insert in front of a list
// position; unlink (waking the waiters); unlink onto a disposal list (or
// free at once without one).
void locks_insert_lock_ctx(file_lock* fl, list_head* before);
void locks_unlink_lock_ctx(file_lock* fl);
void locks_delete_lock_ctx(file_lock* fl, list_head* dispose);
// Frees the records of a disposal list, after the locks are dropped.
void locks_dispose_list(list_head* dispose);
// The lease notifier chain is made ready with the record caches.
void lease_notifier_init();

// The inode's context once it has one (read once; it never changes after).
file_lock_ctx* locks_inode_context(const inode* ino);
// A flock request on the inode: 0, FILE_LOCK_DEFERRED or an error.
int flock_lock_inode(inode* ino, file_lock* request);
// The type a lease is heading for: F_UNLCK while an unlock is pending,
// F_RDLCK while a downgrade is pending, else its type.
int target_leasetype(const file_lock* fl);
// The lock's pid as a viewer in ns sees it: -1 for an OFD lock, 0 when it
// is not visible there.
int locks_translate_pid(const file_lock* fl, pid_namespace* ns);

}  // namespace orvek
