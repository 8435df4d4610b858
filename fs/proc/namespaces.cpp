// /proc/<pid>/ns: one link per namespace type, naming the namespace the
// process is in as "type:[inode]".
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/ipc_namespace.h>
#include <orvek/libfs.h>
#include <orvek/mnt_namespace.h>
#include <orvek/namei.h>
#include <orvek/net_namespace.h>
#include <orvek/ns_common.h>
#include <orvek/pid_namespace.h>
#include <orvek/ptrace.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/user_namespace.h>
#include <orvek/utsname.h>

#include "internal.h"

namespace orvek {

namespace {

// Serves a directory of links from one table of namespace operations. Listing and lookup both walk
// the table and build a link inode that carries its row in ns_ops; following or reading the link
// takes the row back out and runs it through with_traceable_task, so access is checked at each use
// and not when the inode is made. Table order is listing order, and a row's index plus 2 is its
// directory position.
const proc_ns_operations* const ns_entries[] = {
    &netns_file_ops,        &utsns_operations,  &ipcns_operations, &pidns_operations,
    &pidns_for_children_operations, &userns_operations, &mntns_operations,
};
constexpr size_t NS_NENTS = sizeof(ns_entries) / sizeof(ns_entries[0]);

// Runs body(task) under the task's exec-update lock for a caller allowed
// to read-trace it: -EACCES when the task is gone or the caller may not.
template <typename Body>
int with_traceable_task(inode* ino, Body body)
{
    task_struct* task = get_proc_task(ino);
    if (!task)
        return -EACCES;
    // The lock spans both the check and body, so an exec cannot change the task's credentials
    // between them. A fatal signal during the wait gives an error and body never runs.
    int error = down_read_killable(&task->signal->exec_update_lock);
    if (!error) {
        error = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS) ? body(task) : -EACCES;
        up_read(&task->signal->exec_update_lock);
    }
    put_task_struct(task);
    return error;
}

const char* proc_ns_get_link(dentry* d, inode* ino, delayed_call*)
{
    // A null dentry means a lockless path walk, which must not sleep as the lock below may.
    // -ECHILD makes the walk retry in the mode that can.
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    const proc_ns_operations* ns_ops = PROC_I(ino)->ns_ops;
    path p{};
    int error = with_traceable_task(ino, [&](task_struct* task) { return ns_get_path(&p, task, ns_ops); });
    if (!error)
        error = nd_jump_link(&p);
    // With error 0 this is a null pointer, telling the walk that the jump is done and there is no
    // link text to follow.
    return ERR_PTR<const char>(error);
}

int proc_ns_readlink(dentry* d, char __user* buffer, int buflen)
{
    inode* ino = d_inode(d);
    const proc_ns_operations* ns_ops = PROC_I(ino)->ns_ops;
    char name[50];
    // The name is built in a kernel buffer under the lock and copied out after it is dropped,
    // since touching user memory may fault and sleep. Positive lengths become 0, because the copy
    // below runs only for res == 0.
    int res = with_traceable_task(ino, [&](task_struct* task) {
        int len = ns_get_name(name, sizeof(name), task, ns_ops);
        return len < 0 ? len : 0;
    });
    if (!res)
        res = readlink_copy(buffer, buflen, name);
    return res;
}

const inode_operations proc_ns_link_inode_operations = {
    .get_link = proc_ns_get_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_nochmod_setattr,
};

dentry* proc_ns_instantiate(dentry* d, task_struct* task, const void* ptr)
{
    inode* ino = proc_pid_make_inode(d->d_sb, task, S_IFLNK | 0777);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    ino->i_op = &proc_ns_link_inode_operations;
    // The row must be set before d_splice_alias makes the inode reachable, as the link calls use
    // ns_ops without checking it.
    PROC_I(ino)->ns_ops = static_cast<const proc_ns_operations*>(ptr);
    pid_update_inode(task, ino);
    d_set_d_op(d, &pid_dentry_operations);
    return d_splice_alias(ino, d);
}

int proc_ns_dir_readdir(file* f, dir_context* ctx)
{
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ENOENT;
    if (proc_dir_emit_dots(f, ctx)) {
        // Positions 0 and 1 are the dots, so a listing resumed at position 4 starts with row 2,
        // and one at 9 finds no row left.
        for (size_t i = size_t(ctx->pos - 2); i < NS_NENTS; i++) {
            const proc_ns_operations* ops = ns_entries[i];
            // A full buffer stops the loop before pos advances, so the next call emits this same
            // row again.
            if (!proc_fill_cache(f, ctx, ops->name, unsigned(strlen(ops->name)), proc_ns_instantiate, task, ops))
                break;
            ctx->pos++;
        }
    }
    put_task_struct(task);
    return 0;
}

dentry* proc_ns_dir_lookup(inode* dir, dentry* d, unsigned int)
{
    task_struct* task = get_proc_task(dir);
    if (!task)
        return ERR_PTR<dentry>(-ENOENT);
    dentry* res = ERR_PTR<dentry>(-ENOENT);
    for (const proc_ns_operations* ops : ns_entries) {
        size_t len = strlen(ops->name);
        // Lengths are compared first, so a name that is only a prefix of another cannot match and
        // memcmp stays within both strings.
        if (len == d->d_name.len && !memcmp(d->d_name.name, ops->name, len)) {
            res = proc_ns_instantiate(d, task, ops);
            break;
        }
    }
    put_task_struct(task);
    return res;
}

}  // namespace

const inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_nochmod_setattr,
    .getattr = pid_getattr,
};

const file_operations proc_ns_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_ns_dir_readdir,
};

}  // namespace orvek
