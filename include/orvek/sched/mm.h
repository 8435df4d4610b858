// Allocation scopes of the running task. Inside a no-I/O scope no allocation
// may start I/O or enter a file system, inside a no-FS scope none may enter
// a file system, and inside a pinning scope none takes movable pages; the
// allocators narrow every request's mask with current_gfp_context.
// Scopes nest: each save returns the previous state for its restore.
#pragma once

#include <orvek/gfp.h>
#include <orvek/sched.h>

namespace orvek {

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
