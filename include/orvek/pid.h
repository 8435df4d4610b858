// PID records: the numbers of a task in each PID namespace, the tasks that
// use the record by PID type, and lookup from numbers to tasks.
#pragma once

#include <orvek/compiler.h>
#include <orvek/idr.h>
#include <orvek/list.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/sched.h>
#include <orvek/wait.h>
#include <orvek/pid_namespace.h>

namespace orvek {

struct pid_namespace;
struct kmem_cache;
struct user_namespace;
struct file;
struct file_operations;
struct pt_regs;

constexpr int PID_MAX_DEFAULT = 0x8000;
constexpr int RESERVED_PIDS = 300;

struct upid {
    int nr;
    pid_namespace* ns;
};

struct pid {
    refcount_t count;
    unsigned level;
    hlist_head tasks[PIDTYPE_MAX];
    hlist_head inodes;
    waitqueue_head wait_pidfd;
    rcu_head rcu;
    upid numbers[1];
};

ORVEK_C_BEGIN
extern int pid_max;
extern pid init_struct_pid;

void pid_idr_init();
pid* alloc_pid(pid_namespace* ns, const int* set_tid, size_t set_tid_size);
void free_pid(pid* p);
void put_pid(pid* p);
void attach_pid(task_struct* task, pid_type type);
void detach_pid(task_struct* task, pid_type type);
void change_pid(task_struct* task, pid_type type, pid* p);
void transfer_pid(task_struct* old, task_struct* nw, pid_type type);
void exchange_tids(task_struct* left, task_struct* right);
void disable_pid_allocation(pid_namespace* ns);

pid* find_pid_ns(int nr, pid_namespace* ns);
pid* find_vpid(int nr);
pid* find_get_pid(int nr);
task_struct* pid_task(pid* p, pid_type type);
task_struct* get_pid_task(pid* p, pid_type type);
pid* get_task_pid(task_struct* task, pid_type type);
task_struct* find_task_by_pid_ns(int nr, pid_namespace* ns);
task_struct* find_task_by_vpid(int nr);
task_struct* find_get_task_by_vpid(int nr);
int pid_nr_ns(pid* p, pid_namespace* ns);
int pid_vnr(pid* p);
pid_namespace* task_active_pid_ns(task_struct* tsk);
// The record with the lowest number at or above nr in ns, or null.
pid* find_ge_pid(int nr, pid_namespace* ns);
// The number in ns (null: the caller's) of the task's pid of that type; 0
// when the task has none there.
int __task_pid_nr_ns(task_struct* task, pid_type type, pid_namespace* ns);
pid* task_pid_type(task_struct* task, pid_type type);
// The caller's thread-group pid at *group and its number in the caller's
// namespace (that of __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr)).
int current_tgid_vnr(pid** group);

// pidfds: anonymous files named "[pidfd]" whose private data is a counted
// reference to a pid.
extern const file_operations pidfd_fops;
// Reserves a descriptor and makes the pidfd file (flags: O_NONBLOCK, O_RDWR
// and O_CLOEXEC only, else -EINVAL); the descriptor, with the file at *ret,
// which the caller installs or releases with its descriptor.
int __pidfd_prepare(pid* p, unsigned flags, file** ret);
// As __pidfd_prepare, for a pid that has a thread-group task (else -EINVAL).
int pidfd_prepare(pid* p, unsigned flags, file** ret);
// The pid of a pidfd file, or ERR_PTR(-EBADF) for another file.
pid* pidfd_pid(const file* f);
// The pid behind an open pidfd with a reference, and the file's open flags;
// ERR_PTR(-EBADF) when fd is not an open pidfd.
pid* pidfd_get_pid(unsigned fd, unsigned* flags);
// The thread-group task behind a pidfd with a reference; the errors of
// pidfd_get_pid, or ERR_PTR(-ESRCH) when the process is gone.
task_struct* pidfd_get_task(int fd, unsigned* flags);
// pidfd_open and pidfd_getfd with their arguments: a new descriptor of the
// caller or a negative error.
long ksys_pidfd_open(int upid, unsigned flags);
long ksys_pidfd_getfd(int pidfd, int fd, unsigned flags);
// Their system-call handlers.
long sys_pidfd_open(pt_regs* regs);
long sys_pidfd_getfd(pt_regs* regs);
ORVEK_C_END

inline pid* get_pid(pid* p)
{
    if (p)
        refcount_inc(&p->count);
    return p;
}
inline int pid_nr(const pid* p) { return p ? p->numbers[0].nr : 0; }
inline pid* task_pid(task_struct* task) { return task->thread_pid; }
inline bool pid_has_task(pid* p, pid_type type) { return p->tasks[type].first != nullptr; }
// The task whose pid_links entry of that type is n.
inline task_struct* task_of_pid_link(hlist_node* n, pid_type type)
{
    char* link = reinterpret_cast<char*>(n - type);
    return reinterpret_cast<task_struct*>(link - __builtin_offsetof(task_struct, pid_links));
}
inline pid_namespace* ns_of_pid(pid* p) { return p ? p->numbers[p->level].ns : nullptr; }

}  // namespace orvek
