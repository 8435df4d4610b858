// TODO(interim): IPC namespaces before System V IPC exists: one shared
// initial namespace with nothing in it, and no new ones.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipc_namespace.h>
#include <orvek/ns_common.h>
#include <orvek/sched/task.h>

namespace orvek {

ipc_namespace* copy_ipcs(unsigned long flags, user_namespace*, ipc_namespace* ns)
{
    if (flags & CLONE_NEWIPC)
        return ERR_PTR<ipc_namespace>(-EINVAL);
    return ns;
}

void put_ipc_ns(ipc_namespace*) {}

// Named so that /proc can list the type; there is no record to get.
const proc_ns_operations ipcns_operations = {
    .name = "ipc",
    .real_ns_name = nullptr,
    .type = int(CLONE_NEWIPC),
    .get = [](task_struct*) -> ns_common* { return nullptr; },
    .put = nullptr,
    .install = nullptr,
    .owner = nullptr,
    .get_parent = nullptr,
};

}  // namespace orvek
