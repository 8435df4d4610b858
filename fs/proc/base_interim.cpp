// TODO(interim): the per-process directories do not exist yet: a process
// number looks up as nothing and lists as a name without an inode.
#include <orvek/err.h>
#include <orvek/errno.h>

#include "internal.h"

namespace orvek {

dentry* proc_pid_instantiate(dentry*, task_struct*, const void*) { return ERR_PTR<dentry>(-ENOENT); }

// What an entry gets whose inode cannot be made: its name with inode
// number 1 and an unknown type.
bool proc_fill_cache(file*, dir_context* ctx, const char* name, unsigned len, instantiate_t, task_struct*,
                     const void*)
{
    return ctx->actor(ctx, name, int(len), ctx->pos, 1, 0);
}

void proc_pid_evict_inode(proc_inode*) {}

}  // namespace orvek
