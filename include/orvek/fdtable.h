// Descriptor tables: the files a task reaches by number.
//
// TODO(interim): a fixed-size table with the calls process creation, exit and
// pidfds use; the VFS replaces this header and fs/file_interim.cpp with
// growable tables, the descriptor system calls and the resource limit.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/fs.h>
#include <orvek/sched.h>

namespace orvek {

struct kmem_cache;

// Descriptors a table can hold.
constexpr unsigned NR_OPEN_INTERIM = 64;
constexpr unsigned FDTABLE_WORDS = NR_OPEN_INTERIM / 32;

// A descriptor is in use from its reservation (get_unused_fd_flags) to its
// close; its file slot stays null until fd_install.
struct files_struct {
    atomic_t count;  // tasks sharing the table
    unsigned next_fd;  // no descriptor below it is free
    u32 open_fds[FDTABLE_WORDS];
    u32 close_on_exec[FDTABLE_WORDS];
    file* fd_array[NR_OPEN_INTERIM];
};

ORVEK_C_BEGIN
extern files_struct init_files;
// The cache of tables ("files_cache"), made with the other process caches.
extern kmem_cache* files_cachep;

// A copy of the table with a reference on every installed file; descriptors
// reserved but not installed are not copied. ERR_PTR(-ENOMEM) on failure.
files_struct* dup_fd(files_struct* oldf, unsigned* max_fds);
// Drops a reference on a table; the last closes its files and frees it.
void put_files_struct(files_struct* files);
// Detaches the task's table and drops it.
void exit_files(task_struct* tsk);

// The lowest free descriptor of the current task, reserved (close-on-exec
// with O_CLOEXEC); -EMFILE when the table is full or the task has none.
int get_unused_fd_flags(unsigned flags);
// Gives back a reserved descriptor that was never installed.
void put_unused_fd(unsigned fd);
// Fills a reserved descriptor; the table takes over the caller's reference.
void fd_install(unsigned fd, file* f);
// Closes a descriptor of the current task: 0, or -EBADF when none is open.
int close_fd(unsigned fd);
// TODO(interim): close's two steps, until the file table brings them:
// removes a descriptor of the current task and hands its reference to the
// caller (null when none is open); drops a reference, releasing the file
// before the call returns when it was the last.
file* close_fd_get_file(unsigned int fd);
void __fput_sync(file* f);

// The file at a descriptor of the current task (or of task) with a new
// reference, or null when none is installed there.
file* fget(unsigned fd);
file* fget_task(task_struct* task, unsigned fd);
// Drops a reference; the last one releases the file: through task work when
// the caller is a task that returns to user mode, at once otherwise.
void fput(file* f);

// Installs a new reference to the file at a new descriptor of the current
// task (opened with o_flags; only O_CLOEXEC counts), storing the number at
// ufd first when it is given. The descriptor or a negative error.
int receive_fd(file* f, int __user* ufd, unsigned o_flags);
ORVEK_C_END

inline file* get_file(file* f)
{
    atomic_inc(&f->f_count);
    return f;
}

}  // namespace orvek
