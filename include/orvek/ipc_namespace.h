// IPC namespaces: the copy a namespace set takes at fork, unshare and
// setns.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct ipc_namespace;
struct proc_ns_operations;
struct user_namespace;

ORVEK_C_BEGIN
// TODO(interim): System V IPC and its namespaces do not exist yet: every
// set shares the initial (empty) one, and CLONE_NEWIPC is -EINVAL rather
// than a silent share.
ipc_namespace* copy_ipcs(unsigned long flags, user_namespace* user_ns, ipc_namespace* ns);
void put_ipc_ns(ipc_namespace* ns);
// The namespace type record of IPC namespaces; none can be got yet.
extern const proc_ns_operations ipcns_operations;
ORVEK_C_END

}  // namespace orvek
