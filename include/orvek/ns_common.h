// The part every namespace record shares, and the operations record that
// names a namespace type for nsfs files and setns.
#pragma once

#include <orvek/compiler.h>
#include <orvek/refcount.h>
#include <orvek/types.h>

namespace orvek {

struct dentry;
struct task_struct;
struct user_namespace;
struct nsset;
struct proc_ns_operations;

struct ns_common {
    dentry* stashed;  // the nsfs dentry, or null
    const proc_ns_operations* ops;
    unsigned int inum;  // the /proc inode number
    refcount_t count;
};

// One constant record per namespace type.
struct proc_ns_operations {
    const char* name;
    const char* real_ns_name;  // the type's base name ("pid" for "pid_for_children"), or null
    int type;                  // its clone flag
    ns_common* (*get)(task_struct* task);
    void (*put)(ns_common* ns);
    int (*install)(nsset* nsset, ns_common* ns);
    user_namespace* (*owner)(ns_common* ns);
    ns_common* (*get_parent)(ns_common* ns);
};

struct file;
struct path;

ORVEK_C_BEGIN
// TODO(interim): the namespace behind an nsfs file, or null for any other
// file; no file is an nsfs file until nsfs exists.
ns_common* nsfs_file_ns(const file* f);
// The link text of the task's namespace of the type: "name:[inode]" into
// buf, its length, or -ENOENT when the task has none.
int ns_get_name(char* buf, size_t size, task_struct* task, const proc_ns_operations* ns_ops);
// TODO(interim): the path of the nsfs file of the task's namespace; there
// are no nsfs files yet, so -ENOENT.
int ns_get_path(path* p, task_struct* task, const proc_ns_operations* ns_ops);
ORVEK_C_END

}  // namespace orvek
