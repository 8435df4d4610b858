// Descriptor tables: the files a task reaches by number.
//
// Each task points to a files_struct, shared by the tasks created with
// CLONE_FILES and copied at fork. Its current fdtable starts embedded with
// 32 slots and is replaced by a larger one when a higher number is needed;
// the replaced table stays readable for an RCU grace period, so lookups take
// no lock. Writers run in the tasks sharing the table, which on one CPU
// without kernel preemption are not interrupted between a check and the
// update except where they sleep.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/fs.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/wait.h>

namespace orvek {

struct kmem_cache;

// Slots of the table embedded in every files_struct.
constexpr unsigned NR_OPEN_DEFAULT = 32;

struct fdtable {
    unsigned int max_fds;  // slots, a multiple of 32
    file** fd;             // max_fds file pointers, published under RCU
    unsigned long* close_on_exec;
    // A bit is set from the reservation of a number to its release, also
    // while its slot is still empty (reserved, not yet installed).
    unsigned long* open_fds;
    unsigned long* full_fds_bits;  // one bit per all-ones word of open_fds
    rcu_callback rcu;              // frees a replaced table after a grace period
};

struct files_struct {
    atomic_t count;  // tasks sharing the table
    bool resize_in_progress;
    waitqueue_head resize_wait;  // tasks waiting for a resize to end
    fdtable* fdt;                // current table, read under RCU
    fdtable fdtab;               // the embedded first table
    unsigned int next_fd;        // no descriptor below it is free
    unsigned long close_on_exec_init[1];
    unsigned long open_fds_init[1];
    unsigned long full_fds_bits_init[1];
    file* fd_array[NR_OPEN_DEFAULT];
};

// The file at fd of files, or null, with no reference taken: the caller
// holds rcu_read_lock or is the table's only user.
inline file* files_lookup_fd_raw(files_struct* files, unsigned fd)
{
    fdtable* fdt = rcu_dereference_raw(files->fdt);
    if (fd < fdt->max_fds)
        return rcu_dereference_raw(fdt->fd[fd]);
    return nullptr;
}

// Whether a call on f serialises its position: a file with an atomic
// position that another holder shares, or that is iterated shared.
inline bool file_needs_f_pos_lock(const file* f)
{
    return (f->f_mode & FMODE_ATOMIC_POS) && (file_count(f) > 1 || f->f_op->iterate_shared);
}

// A range of descriptors [from, to] left out of a copy.
struct fd_range {
    unsigned int from, to;
};

inline fdtable* files_fdtable(files_struct* files) { return rcu_dereference_raw(files->fdt); }

// The result of the light lookups: the file pointer with two flag bits in
// its low bits. A word below 4 means that no file was found.
constexpr unsigned long FDPUT_FPUT = 1;        // a reference was taken: fput it
constexpr unsigned long FDPUT_POS_UNLOCK = 2;  // f_pos_lock is held: __f_unlock_pos first

struct fd {
    unsigned long word;
};

inline file* fd_file(struct fd f) { return reinterpret_cast<file*>(f.word & ~3ul); }
inline bool fd_empty(struct fd f) { return f.word < 4; }

// close_range flags (the host C library may have macros of these names).
#pragma push_macro("CLOSE_RANGE_UNSHARE")
#undef CLOSE_RANGE_UNSHARE
#pragma push_macro("CLOSE_RANGE_CLOEXEC")
#undef CLOSE_RANGE_CLOEXEC
constexpr unsigned CLOSE_RANGE_UNSHARE = 0x2;
constexpr unsigned CLOSE_RANGE_CLOEXEC = 0x4;

ORVEK_C_BEGIN
extern files_struct init_files;
// The cache of tables ("files_cache"), made with the other process caches.
extern kmem_cache* files_cachep;

// Grows the table so that descriptor nr fits: 0 when it already did, 1 when
// the table was replaced (or another task's resize ended), -EMFILE beyond
// the open limit, -ENOMEM.
int expand_files(files_struct* files, unsigned int nr);

// A copy of the table with a reference on every installed file; numbers
// reserved but not installed are free in the copy, and so are those of
// hole when one is given. ERR_PTR(-ENOMEM) or ERR_PTR(-EMFILE) on failure.
files_struct* dup_fd(files_struct* oldf, fd_range* hole);
// Drops a reference on a table; the last closes its files and frees it.
void put_files_struct(files_struct* files);
// Detaches the task's table and drops it.
void exit_files(task_struct* tsk);
// Closes every close-on-exec descriptor of the table.
void do_close_on_exec(files_struct* files);

// The lowest free descriptor >= start and < end of the current task,
// reserved, close-on-exec by O_CLOEXEC in flags: -EMFILE or -ENOMEM.
int alloc_fd(unsigned start, unsigned end, unsigned flags);
// The lowest free descriptor below the RLIMIT_NOFILE soft limit, reserved.
int get_unused_fd_flags(unsigned flags);
// Gives back a reserved descriptor that was never installed.
void put_unused_fd(unsigned fd);
// Fills a reserved descriptor; the table takes over the caller's reference.
void fd_install(unsigned fd, file* f);
// Removes a descriptor of files and frees its number: its file (whose
// reference the caller now holds) or null when none is installed.
file* pick_file(files_struct* files, unsigned fd);
// Closes a descriptor of the current task: 0, or -EBADF when none is open.
int close_fd(unsigned fd);
// Removes a descriptor of the current task and hands its reference to the
// caller: the file or null.
file* close_fd_get_file(unsigned fd);

// The file at a descriptor of the current task (or of task) with a new
// reference, or null when none is installed there; fget refuses O_PATH
// files.
file* fget(unsigned fd);
file* fget_raw(unsigned fd);
file* fget_task(task_struct* task, unsigned fd);
// Light lookups of the current task; see struct fd. __fdget and
// __fdget_pos refuse O_PATH files; __fdget_pos also takes f_pos_lock of a
// file whose position others may share.
unsigned long __fdget(unsigned fd);
unsigned long __fdget_raw(unsigned fd);
unsigned long __fdget_pos(unsigned fd);
void __f_unlock_pos(file* f);
// Lookups without a reference, under rcu_read_lock: the file at fd of the
// task's table, or the first one at or after *fd (stored back in *fd).
file* task_lookup_fd_rcu(task_struct* task, unsigned fd);
file* task_lookup_next_fd_rcu(task_struct* task, unsigned* fd);
// Calls f(p, file, fd) for every installed descriptor from n upward; the
// first non-zero result ends the walk and is returned.
int iterate_fd(files_struct* files, unsigned n, int (*f)(const void* p, file* fl, unsigned fd), const void* p);

void set_close_on_exec(unsigned fd, int flag);
bool get_close_on_exec(unsigned fd);

// F_DUPFD: a new descriptor >= from for a new reference to f.
int f_dupfd(unsigned from, file* f, unsigned flags);
// Puts f (a new reference) at fd of the current task, closing what was
// there: fd, -EBADF beyond the soft limit, -EBUSY on a reserved number.
int replace_fd(unsigned fd, file* f, unsigned flags);
// Installs a new reference to f at a new descriptor of the current task
// (only O_CLOEXEC of o_flags counts), storing the number at ufd first when
// it is given: the descriptor, -EFAULT or an allocation error.
int __receive_fd(file* f, int __user* ufd, unsigned o_flags);
int receive_fd(file* f, int __user* ufd, unsigned o_flags);

int __close_range(unsigned first, unsigned last, unsigned flags);
int ksys_dup3(unsigned oldfd, unsigned newfd, int flags);

long sys_dup(pt_regs* regs);
long sys_dup2(pt_regs* regs);
long sys_dup3(pt_regs* regs);
long sys_close_range(pt_regs* regs);
ORVEK_C_END

inline struct fd fdget(unsigned fd) { return {__fdget(fd)}; }
inline struct fd fdget_raw(unsigned fd) { return {__fdget_raw(fd)}; }
inline struct fd fdget_pos(unsigned fd) { return {__fdget_pos(fd)}; }
inline void fdput(struct fd f)
{
    if (f.word & FDPUT_FPUT)
        fput(fd_file(f));
}
inline void fdput_pos(struct fd f)
{
    if (f.word & FDPUT_POS_UNLOCK)
        __f_unlock_pos(fd_file(f));
    fdput(f);
}

}  // namespace orvek

#pragma pop_macro("CLOSE_RANGE_UNSHARE")
#pragma pop_macro("CLOSE_RANGE_CLOEXEC")
