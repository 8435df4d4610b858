// The out-of-memory killer: when reclaim cannot free memory for an
// allocation that must not fail, one process is chosen by its memory use and
// its oom_score_adj and killed; the "oom_reaper" thread unmaps its private
// memory two seconds later if it has not exited by then.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/mutex.h>
#include <orvek/types.h>

namespace orvek {

struct mm_struct;
struct notifier_block;
struct pt_regs;
struct task_struct;
struct zonelist;

// The range of a process's oom_score_adj; at the minimum it is never chosen.
constexpr int OOM_SCORE_ADJ_MIN = -1000;
constexpr int OOM_SCORE_ADJ_MAX = 1000;

// What restricted the allocation that ran out; always CONSTRAINT_NONE in a
// build without memory groups, cpusets or NUMA policies.
enum oom_constraint : int {
    CONSTRAINT_NONE = 0, CONSTRAINT_CPUSET = 1, CONSTRAINT_MEMORY_POLICY = 2, CONSTRAINT_MEMCG = 3,
};

// One out-of-memory request, on the caller's stack.
struct oom_control {
    zonelist* zonelist_;
    void* nodemask;        // none once selection starts
    void* memcg;           // always none
    const gfp_t gfp_mask;
    const int order;       // -1: from the system-request key (no panics)
    unsigned long totalpages;
    task_struct* chosen;   // with a task reference, none, or OOM_ABORT_MARKER
    long chosen_points;
    oom_constraint constraint;
};

// Taken by the page allocator around out_of_memory.
ORVEK_C_BEGIN
extern mutex oom_lock;
// Serialises every change of an out-of-memory adjustment, and the marking
// of an address space shared by more than one process.
extern mutex oom_adj_mutex;
// The "vm" sysctls.
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

// With oom_lock held: chooses and kills a victim. True when progress was
// made or is expected (a victim chosen or still exiting, notifiers freed
// memory, or the request may not kill); false only for a request of the
// system-request key that found nobody.
bool out_of_memory(oom_control* oc);
// The score of a task's process, or the least long for one never chosen
// (init, kernel threads, oom_score_adj -1000, an address space to skip).
long oom_badness(task_struct* p, unsigned long totalpages);
// The first thread of p's process that still has an address space, or none.
task_struct* find_lock_task_mm(task_struct* p);
// Whether p's first thread with an address space uses mm.
bool process_shares_mm(task_struct* p, mm_struct* mm);
// Whether the task was marked as an OOM victim (it may use the reserves).
bool tsk_is_oom_victim(task_struct* task);
// Called by an exiting victim once its address space is released.
void exit_oom_victim();
// Unmaps the private memory of an address space being killed; true.
bool __oom_reap_task_mm(mm_struct* mm);
int register_oom_notifier(notifier_block* nb);
int unregister_oom_notifier(notifier_block* nb);
// Boot: starts "oom_reaper" and registers the sysctls.
int oom_init();
// System call 448: reaps a dying process at once.
long sys_process_mrelease(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
