// What the lock core shares with its fcntl, flock and fdinfo front ends.
#pragma once

#include <orvek/filelock.h>
#include <orvek/types.h>

namespace orvek {

struct pid_namespace;

// The last byte of a lock that reaches the end of the file.
constexpr s64 LOCK_OFFSET_MAX = 0x7FFFFFFFFFFFFFFFll;

inline bool IS_POSIX(const file_lock* fl) { return fl->fl_flags & FL_POSIX; }
inline bool IS_FLOCK(const file_lock* fl) { return fl->fl_flags & FL_FLOCK; }
inline bool IS_LEASE(const file_lock* fl) { return fl->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT); }
inline bool IS_OFDLCK(const file_lock* fl) { return fl->fl_flags & FL_OFDLCK; }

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
