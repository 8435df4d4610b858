// Core dumps of tasks killed by a core-dump signal: the dump in progress
// handed to a format's core writer, the output primitives the writer uses,
// and the rendezvous that parks the other threads of the dying process.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/completion.h>
#include <orvek/types.h>

namespace orvek {

struct file;
struct kernel_siginfo;
struct mm_struct;
struct pid;
struct task_struct;

// One thread parked in its exit path while the dump is written; the entry
// lives on that thread's stack. The dumper clears `task` to release it.
struct core_dump_waiter {
    task_struct* task;
    core_dump_waiter* next;
};

// The rendezvous of one dump, on the dumper's stack, reached through the
// process record's core_dump_state while the dump runs.
struct core_dump_rendezvous {
    atomic_t nr_threads;       // threads still to arrive
    core_dump_waiter dumper;   // dumper.next heads the parked threads
    completion startup;        // completed by the last thread to arrive
};

// One VMA of the snapshot taken before the writer runs.
struct core_vma_entry {
    unsigned long start;
    unsigned long end;
    unsigned long flags;      // VMA flags
    unsigned long dump_size;  // bytes written from start
    unsigned long pgoff;
    struct file* file;        // with a reference held while the snapshot lives
};

// One dump in progress, on the dumping thread's stack.
struct core_dump_job {
    const kernel_siginfo* siginfo;
    struct file* file;    // the core file or the pipe program's pipe
    u32 limit;            // most bytes that may be written
    u32 mm_flags;         // the address space's flag word at the start
    u32 cpu;
    u64 written;          // bytes written
    u64 pos;              // written plus skipped bytes
    u64 to_skip;          // bytes to skip before the next write
    u32 vma_count;
    u32 vma_data_size;    // sum of the snapshot's dump sizes
    core_vma_entry* vma_table;
    pid* pidfd_pid;       // the process whose pidfd the pipe program gets, or null
};

// Task flag of the thread that writes the dump.
constexpr unsigned int PF_DUMPCORE = 0x200;
// Group exit code bit of a process that left a core.
constexpr int CORE_DUMPED_FLAG = 0x80;

ORVEK_C_BEGIN
// fs.suid_dumpable: 0, 1 or 2.
extern int suid_dumpable;
// kernel.core_pattern, kernel.core_uses_pid and kernel.core_pipe_limit.
extern char core_pattern[128];
extern int core_uses_pid;
extern int core_pipe_limit;
// Replaces the dumpable mode (0, 1 or 2) of the address space's flag word; a
// mode above 2 warns once and changes nothing.
void set_dumpable(mm_struct* mm, int value);
int get_dumpable(mm_struct* mm);
// Warns when "suid_dumpable" is 2 and the core pattern names neither an
// absolute path nor a pipe.
void validate_coredump_safety();
// Writes the dump of the current thread group for the fatal signal in the
// record; returns when the dump is done or was not made.
void do_coredump(const kernel_siginfo* siginfo);
// Start-up: the "kernel" sysctls of core dumps.
void init_fs_coredump_sysctls();

// Output primitives: 1 on success, 0 on failure (limit reached, SIGKILL
// pending, a short write or a failed seek).
int dump_emit(core_dump_job* job, const void* data, size_t length);
void dump_skip(core_dump_job* job, size_t n);
void dump_skip_to(core_dump_job* job, u64 position);
// 0 when alignment is not a power of two.
int dump_align(core_dump_job* job, unsigned alignment);
// The pages of [start, start + length) of the current address space; pages
// never populated become holes.
int dump_user_range(core_dump_job* job, unsigned long start, unsigned long length);
ORVEK_C_END

}  // namespace orvek
