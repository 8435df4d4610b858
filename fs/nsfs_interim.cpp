// TODO(interim): no file is an nsfs namespace file until nsfs exists.
#include <orvek/errno.h>
#include <orvek/ns_common.h>
#include <orvek/sprintf.h>

#include "mount.h"

namespace orvek {

// Stubs answer that no file or dentry belongs to a namespace, while ns_get_name still formats a
// task's namespace as text.
ns_common* nsfs_file_ns(const file*) { return nullptr; }
bool is_nsfs_dentry(const dentry*) { return false; }
bool is_mnt_ns_file(const dentry*) { return false; }
mnt_ns* mnt_ns_of_nsfs_dentry(const dentry*) { return nullptr; }

int ns_get_path(path*, task_struct*, const proc_ns_operations*) { return -ENOENT; }

int ns_get_name(char* buf, size_t size, task_struct* task, const proc_ns_operations* ns_ops)
{
    ns_common* ns = ns_ops->get(task);
    if (!ns)
        return -ENOENT;
    const char* name = ns_ops->real_ns_name ? ns_ops->real_ns_name : ns_ops->name;
    int len = snprintf(buf, size, "%s:[%u]", name, ns->inum);
    // Dropped only after inum is read, since ns may not outlive the put.
    ns_ops->put(ns);
    // The untruncated length: name "net" with inum 7 gives 7, and a result of size or more means
    // buf was cut short.
    return len;
}

}  // namespace orvek
