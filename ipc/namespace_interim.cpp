// TODO(interim): IPC namespaces before System V IPC exists: one shared
// initial namespace with nothing in it, and no new ones.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipc_namespace.h>
#include <orvek/sched/task.h>

namespace orvek {

ipc_namespace* copy_ipcs(unsigned long flags, user_namespace*, ipc_namespace* ns)
{
    if (flags & CLONE_NEWIPC)
        return ERR_PTR<ipc_namespace>(-EINVAL);
    return ns;
}

void put_ipc_ns(ipc_namespace*) {}

}  // namespace orvek
