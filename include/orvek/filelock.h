// Advisory file locks: POSIX record locks (owned by a descriptor table, or
// by an open file for the open-file-description form), whole-file flock
// locks and leases share one record and one per-inode context. Also the
// user's lock records and the fcntl commands that take, test and drop them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/wait.h>

// The host C library defines macros of these names; they are hidden here and
// restored at the end, so tests may include both.
#pragma push_macro("LOCK_SH")
#undef LOCK_SH
#pragma push_macro("LOCK_EX")
#undef LOCK_EX
#pragma push_macro("LOCK_NB")
#undef LOCK_NB
#pragma push_macro("LOCK_UN")
#undef LOCK_UN
#pragma push_macro("LOCK_MAND")
#undef LOCK_MAND
#pragma push_macro("F_CANCELLK")
#undef F_CANCELLK

namespace orvek {

struct file;
struct inode;
struct module;
struct seq_file;
struct files_struct;
struct fasync_struct;
struct pt_regs;
struct notifier_block;
struct timespec64;

// Lock flags (fl_flags).
constexpr unsigned int FL_POSIX = 0x1;
constexpr unsigned int FL_FLOCK = 0x2;
constexpr unsigned int FL_DELEG = 0x4;               // nothing makes one
constexpr unsigned int FL_ACCESS = 0x8;              // only test for a conflict
constexpr unsigned int FL_EXISTS = 0x10;             // an unlock must find a lock
constexpr unsigned int FL_LEASE = 0x20;
constexpr unsigned int FL_CLOSE = 0x40;              // unlock issued by a close
constexpr unsigned int FL_SLEEP = 0x80;              // the caller waits for a conflict
constexpr unsigned int FL_DOWNGRADE_PENDING = 0x100;
constexpr unsigned int FL_UNLOCK_PENDING = 0x200;
constexpr unsigned int FL_OFDLCK = 0x400;            // POSIX lock owned by the open file
constexpr unsigned int FL_LAYOUT = 0x800;            // none in this system

// The request now waits behind a conflicting lock.
constexpr int FILE_LOCK_DEFERRED = 1;

// flock commands.
constexpr unsigned int LOCK_SH = 1;
constexpr unsigned int LOCK_EX = 2;
constexpr unsigned int LOCK_NB = 4;
constexpr unsigned int LOCK_UN = 8;
constexpr unsigned int LOCK_MAND = 0x20;

// fcntl's cancel command for a file system's lock operation.
constexpr unsigned int F_CANCELLK = 1029;

struct file_lock;

// Hooks of a file system that keeps private data in its locks.
struct file_lock_operations {
    void (*fl_copy_lock)(file_lock* nw, file_lock* old);
    void (*fl_release_private)(file_lock* fl);
};

// Hooks of a lock manager (leases are the only one here).
struct lock_manager_operations {
    module* lm_mod_owner;
    void* (*lm_get_owner)(void* owner);
    void (*lm_put_owner)(void* owner);
    void (*lm_notify)(file_lock* fl);
    int (*lm_grant)(file_lock* fl, int result);
    bool (*lm_break)(file_lock* fl);
    int (*lm_change)(file_lock* fl, int type, list_head* dispose);
    void (*lm_setup)(file_lock* fl, void** priv);
    bool (*lm_breaker_owns_lease)(file_lock* fl);
    bool (*lm_lock_expirable)(file_lock* fl);
    void (*lm_expire_lock)();
};

// One lock or lease, held (on a context list) or requested (possibly
// waiting behind fl_blocker). The blocker links change under the global
// blocker lock; fl_blocker is cleared last when a waiter is released.
struct file_lock {
    file_lock* fl_blocker;            // the lock this request waits behind
    list_head fl_list;                // link in one of the context's lists
    hlist_node fl_link;               // link in the blocked-owner hash
    list_head fl_blocked_requests;    // requests waiting behind this lock
    list_head fl_blocked_member;      // link in fl_blocker's fl_blocked_requests
    void* fl_owner;                   // descriptor table (POSIX) or open file
    unsigned int fl_flags;
    u8 fl_type;
    int fl_pid;                       // thread-group id of the locker
    waitqueue_head fl_wait;           // where a waiting request sleeps
    file* fl_file;
    s64 fl_start;
    s64 fl_end;                       // the maximum: to the end of the file
    fasync_struct* fl_fasync;         // lease-break notification list
    unsigned long fl_break_time;      // lease deadlines in jiffies, 0 none
    unsigned long fl_downgrade_time;
    const file_lock_operations* fl_ops;
    const lock_manager_operations* fl_lmops;
};

// The per-inode lock lists, guarded by flc_lock. The POSIX list is grouped
// by owner and, within one owner, sorted by start with no two locks of one
// type touching or overlapping.
struct file_lock_ctx {
    list_head flc_flock;
    list_head flc_posix;
    list_head flc_lease;
    spinlock_t flc_lock;
};

// The lock record of fcntl (the board's big-endian layout).
struct flock {
    s16 l_type;    // F_RDLCK, F_WRLCK or F_UNLCK
    s16 l_whence;  // 0 start, 1 current position, 2 end
    s32 l_start;
    s32 l_len;
    s32 l_pid;
};
static_assert(sizeof(flock) == 16);

// The lock record of fcntl64.
struct flock64 {
    s16 l_type;
    s16 l_whence;
    s64 l_start;
    s64 l_len;
    s32 l_pid;
};
static_assert(sizeof(flock64) == 32);
static_assert(__builtin_offsetof(flock64, l_start) == 8);
static_assert(__builtin_offsetof(flock64, l_pid) == 24);

ORVEK_C_BEGIN
// The record cache and the context cache (created at the "fs" level; a
// second call does nothing).
int filelock_init();

// A zeroed record with initialised lists and wait queue, or null.
file_lock* locks_alloc_lock();
void locks_init_lock(file_lock* fl);
// Frees a record that is on no list and has no waiters.
void locks_free_lock(file_lock* fl);
// Drops the record's file-system and manager references.
void locks_release_private(file_lock* fl);
// Copies owner, pid, flags, type, range and manager (no file, no hooks).
void locks_copy_conflock(file_lock* nw, const file_lock* fl);
// As locks_copy_conflock, with the file and the file-system hooks.
void locks_copy_lock(file_lock* nw, file_lock* fl);

// The inode's context, made on first need; null without memory.
file_lock_ctx* locks_get_lock_context(inode* ino, int type);
// Frees the context of an inode being destroyed, reporting leaked locks.
void locks_free_lock_context(inode* ino);

// A POSIX request on the file's inode: 0, FILE_LOCK_DEFERRED or an error;
// a conflicting lock is copied into *conflock when one is given.
int posix_lock_file(file* f, file_lock* request, file_lock* conflock);
// The file's own lock operation if it had one, else posix_lock_file.
int vfs_lock_file(file* f, unsigned int cmd, file_lock* fl, file_lock* conf);
// Overwrites the request with the first conflicting lock, or sets its type
// to F_UNLCK.
void posix_test_lock(file* f, file_lock* fl);
int vfs_test_lock(file* f, file_lock* fl);
// Takes a POSIX or flock lock, waiting interruptibly while it is deferred:
// 0, -ERESTARTSYS or the request's error.
int locks_lock_inode_wait(inode* ino, file_lock* fl);
// Unhooks a waiter and its own waiters: 0 if it was waiting, else -ENOENT.
int locks_delete_block(file_lock* waiter);

// F_GETLK and F_SETLK(W) with the fcntl record, and their fcntl64 forms
// (with the open-file-description commands): 0 or a negative error.
int fcntl_getlk(file* f, unsigned int cmd, flock* fl);
int fcntl_setlk(unsigned int fd, file* f, unsigned int cmd, flock* fl);
int fcntl_getlk64(file* f, unsigned int cmd, flock64* fl);
int fcntl_setlk64(unsigned int fd, file* f, unsigned int cmd, flock64* fl);
// F_SETLEASE (arg: the lease type) and F_GETLEASE (the type held, F_UNLCK
// when none).
int fcntl_setlease(unsigned int fd, file* f, int arg);
int fcntl_getlease(file* f);

// Sets (F_RDLCK, F_WRLCK) or removes (F_UNLCK, *priv the owner) a lease:
// 0 or an error. On success a new lease takes the record (*lease becomes
// null) and the notification entry at *priv (which becomes null).
int vfs_setlease(file* f, int arg, file_lock** lease, void** priv);
int generic_setlease(file* f, int arg, file_lock** lease, void** priv);
// Changes a lease's type; F_UNLCK unlinks it onto dispose (or frees it).
// Called with the context lock held: 0 or -EINVAL.
int lease_modify(file_lock* fl, int arg, list_head* dispose);
// The chain called before a lease is set, with the type and the lease.
int lease_register_notifier(notifier_block* nb);
int lease_unregister_notifier(notifier_block* nb);
// Sets *time to the current time when the inode's first lease is a write
// lease.
void lease_get_mtime(inode* ino, timespec64* time);

// flock 143.
long sys_flock(pt_regs* regs);

// On every close of a descriptor: drops the owner's POSIX locks on the file.
void locks_remove_posix(file* f, void* owner);
// When the last reference to an open file goes: its OFD, flock and lease
// locks.
void locks_remove_file(file* f);

// The "lock:" lines of fdinfo for the file's locks of that table or file.
void show_fd_locks(seq_file* m, file* f, files_struct* files);

// Whether an owner's POSIX lock on the file's inode has waiters.
bool locks_owner_has_blockers(file_lock_ctx* flctx, void* owner);
// Whether the inode holds POSIX or flock locks.
bool vfs_inode_has_locks(inode* ino);
// Asks the file's lock operation to cancel a request; 0 without one.
int vfs_cancel_lock(file* f, file_lock* fl);
ORVEK_C_END

}  // namespace orvek

#pragma pop_macro("LOCK_SH")
#pragma pop_macro("LOCK_EX")
#pragma pop_macro("LOCK_NB")
#pragma pop_macro("LOCK_UN")
#pragma pop_macro("LOCK_MAND")
#pragma pop_macro("F_CANCELLK")
