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

// Requests of a namespace file (no data direction, type byte 0xb7).
constexpr unsigned int NS_GET_USERNS = 0x2000b701;
constexpr unsigned int NS_GET_PARENT = 0x2000b702;
constexpr unsigned int NS_GET_NSTYPE = 0x2000b703;
constexpr unsigned int NS_GET_OWNER_UID = 0x2000b704;

using ns_get_path_helper_t = ns_common*(void* data);

ORVEK_C_BEGIN
// The namespace behind an nsfs file, or null for any other file.
ns_common* nsfs_file_ns(const file* f);
// Whether the file is a namespace file.
bool proc_ns_file(const file* f);
// The link text of the task's namespace of the type: "name:[inode]" into
// buf, its length, or -ENOENT when the task has none.
int ns_get_name(char* buf, size_t size, task_struct* task, const proc_ns_operations* ns_ops);
// Makes p name the namespace's nsfs file, consuming the caller's reference
// on ns: 0, -ENOMEM, or -EAGAIN when another task cached a dentry at the
// same moment (retry).
int __ns_get_path(path* p, ns_common* ns);
// The path of the nsfs file of the task's namespace of the type (retrying
// races): 0, -ENOENT when the task has none, or -ENOMEM.
int ns_get_path(path* p, task_struct* task, const proc_ns_operations* ns_ops);
// The same for the namespace get_ns(data) returns with a reference (null:
// -ENOENT).
int ns_get_path_cb(path* p, ns_get_path_helper_t* get_ns, void* data);
// A new close-on-exec descriptor of a read-only file naming get_ns(ns) (a
// referenced namespace or an error pointer, whose error is returned).
int open_related_ns(ns_common* ns, ns_common* (*get_ns)(ns_common* ns));
ORVEK_C_END

}  // namespace orvek
