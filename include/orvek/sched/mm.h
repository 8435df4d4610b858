// Allocation scopes of the running task. Inside a no-I/O scope no allocation
// may start I/O or enter a file system, inside a no-FS scope none may enter
// a file system, and inside a pinning scope none takes movable pages; the
// allocators narrow every request's mask with current_gfp_context.
// Scopes nest: each save returns the previous state for its restore.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/sched.h>

namespace orvek {

struct mm_struct;
struct file;
struct kmem_cache;
struct user_namespace;

// ---- Address-space records ----
ORVEK_C_BEGIN
extern kmem_cache* mm_cachep;
// A new address space for exec (users and refs 1), or null.
mm_struct* mm_alloc();
// Initialises a zeroed or copied record for task p: mm, or null with the
// record freed.
mm_struct* mm_init(mm_struct* mm, task_struct* p, user_namespace* user_ns);
// Drops a user: the last one tears the mappings down (mmput_async from a
// work item) and drops a refs reference.
void mmput(mm_struct* mm);
void mmput_async(mm_struct* mm);
// Drops a refs reference from a context that may not sleep.
void mmdrop_async(mm_struct* mm);
// Sets the executable of a record nobody else sees: 0 or -EACCES.
int set_mm_exe_file(mm_struct* mm, file* new_exe_file);
// Replaces the executable of a live address space: 0, -EBUSY or -EACCES.
int replace_mm_exe_file(mm_struct* mm, file* new_exe_file);
file* get_mm_exe_file(mm_struct* mm);
file* get_task_exe_file(task_struct* task);
// The task's address space with a user reference, or null (also for a
// kernel thread borrowing one).
mm_struct* get_task_mm(task_struct* task);
// get_task_mm with a ptrace access check: the space or -EINTR, -ESRCH,
// -EACCES.
mm_struct* mm_access(task_struct* task, unsigned int mode);
void mm_release(task_struct* tsk, mm_struct* mm);
void exit_mm_release(task_struct* tsk, mm_struct* mm);
void exec_mm_release(task_struct* tsk, mm_struct* mm);
// A copy of oldmm for the task at fork, with copy-on-write page tables; null
// on any failure.
mm_struct* dup_mm(task_struct* tsk, mm_struct* oldmm);
ORVEK_C_END

// The request's mask with the bits the running task's scopes forbid removed.
inline gfp_t current_gfp_context(gfp_t flags)
{
    unsigned int pflags = current->flags;
    if (pflags & (PF_MEMALLOC_NOIO | PF_MEMALLOC_NOFS | PF_MEMALLOC_PIN)) {
        if (pflags & PF_MEMALLOC_NOIO)
            flags &= ~(__GFP_IO | __GFP_FS);
        else if (pflags & PF_MEMALLOC_NOFS)
            flags &= ~__GFP_FS;
        if (pflags & PF_MEMALLOC_PIN)
            flags &= ~__GFP_MOVABLE;
    }
    return flags;
}

// Enters a scope given by its task flag; returns the flag's previous state.
inline unsigned int memalloc_flags_save(unsigned int flag)
{
    task_struct* tsk = current;
    unsigned int old = tsk->flags & flag;
    tsk->flags |= flag;
    return old;
}

// Leaves the scope: the flag gets back the state save returned.
inline void memalloc_flags_restore(unsigned int flag, unsigned int old)
{
    task_struct* tsk = current;
    tsk->flags = (tsk->flags & ~flag) | old;
}

[[nodiscard]] inline unsigned int memalloc_noio_save() { return memalloc_flags_save(PF_MEMALLOC_NOIO); }
inline void memalloc_noio_restore(unsigned int flags) { memalloc_flags_restore(PF_MEMALLOC_NOIO, flags); }
[[nodiscard]] inline unsigned int memalloc_nofs_save() { return memalloc_flags_save(PF_MEMALLOC_NOFS); }
inline void memalloc_nofs_restore(unsigned int flags) { memalloc_flags_restore(PF_MEMALLOC_NOFS, flags); }

}  // namespace orvek
