// The per-process directories of procfs: /proc/<pid>, its "task" directory
// and /proc/<pid>/task/<tid>, made on demand from fixed tables of names.
//
// Every inode made here holds only a reference to the task's pid, never to
// the task, so a process can exit while its files are open: each call finds
// the task again and fails once it is gone. Directory inodes of a process
// are kept on the pid's inode list, so that releasing the task drops them
// from the dentry cache at once.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/delayed_call.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/mm_types.h>
#include <orvek/namei.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/proc_fs.h>
#include <orvek/ptrace.h>
#include <orvek/mm.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/uaccess.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

namespace {

// Serves process and thread directories from two constant tables of rows. A lookup matches a name
// against the rows and proc_pident_instantiate builds the inode; a listing passes the same
// function to proc_fill_cache, so both ways fill the dentry cache alike. Later calls go from the
// inode to its pid, take a reference on the task, run the callback stored in the inode and drop
// the reference. Cached names are checked again by pid_revalidate, which also refreshes their
// owner. set_proc_pid_nlink must run before the first directory is made, since instantiation
// copies the link counts it computes.
constexpr unsigned DT_UNKNOWN = 0;
constexpr umode_t PID_DIR_MODE = S_IFDIR | 0555;

// Guards every pid's list of directory inodes.
constinit spinlock_t pid_inodes_lock = {};

// Process and thread directories are on their pid's list, so that the
// task's release drops them from the dentry cache.
void pid_inode_list_add(proc_inode* ei)
{
    spin_guard guard(&pid_inodes_lock);
    // The list head lives in the pid, so ei->pid must be set already; both callers get their inode
    // from proc_pid_make_inode, which does that. proc_pid_evict_inode unlinks the entry under the
    // same lock.
    hlist_add_head_rcu(&ei->sibling_inodes, &ei->pid->inodes);
}

// Link counts copied into new process and thread directories; zero until set_proc_pid_nlink has
// run.
constinit unsigned int nlink_tgid = 0;
constinit unsigned int nlink_tid = 0;

// ---- Single-show rows ---------------------------------------------------------------

int proc_single_show(seq_file* m, void*)
{
    auto* ino = static_cast<inode*>(m->private_);
    pid* p = proc_pid(ino);
    // The task is looked up on each show, not at open, so a file opened while the process lived
    // fails with -ESRCH after its exit. The reference keeps the task valid while the row's
    // callback runs.
    task_struct* task = get_pid_task(p, PIDTYPE_PID);
    if (!task)
        return -ESRCH;
    int ret = PROC_I(ino)->op.proc_show(m, proc_pid_ns(ino->i_sb), p, task);
    put_task_struct(task);
    return ret;
}

// The inode travels as the seq_file's private pointer, from which proc_single_show finds both the
// pid and the callback.
int proc_single_open(inode* ino, file* f) { return single_open(f, proc_single_show, ino); }

// ---- Links ----------------------------------------------------------------------------

// Resolves the link of a per-process inode for a caller allowed to
// read-trace the task; the exec-update lock keeps an exec from changing the
// task's credentials between the check and the resolution.
int call_proc_get_link(dentry* d, inode* ino, path* p)
{
    task_struct* task = get_proc_task(ino);
    if (!task)
        return -ENOENT;
    // A nonzero result means a fatal signal ended the wait: the lock is not held then, so the
    // check, the resolution and the release are all skipped and only the task reference is
    // dropped.
    int error = down_read_killable(&task->signal->exec_update_lock);
    if (!error) {
        if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS))
            error = -EACCES;
        else
            error = PROC_I(ino)->op.proc_get_link(d, p, task);
        up_read(&task->signal->exec_update_lock);
    }
    put_task_struct(task);
    return error;
}

int proc_cwd_link(dentry*, path* p, task_struct* task)
{
    // The task lock takes nothing on this single-processor build.
    fs_struct* fs = task->fs;
    if (!fs)
        return -ENOENT;
    // A link callback that succeeds hands over a path with its own references; proc_pid_readlink,
    // for one, drops them with path_put.
    get_fs_pwd(fs, p);
    return 0;
}

int proc_root_link(dentry*, path* p, task_struct* task)
{
    fs_struct* fs = task->fs;
    if (!fs)
        return -ENOENT;
    get_fs_root(fs, p);
    return 0;
}

int proc_exe_link(dentry*, path* p, task_struct* task)
{
    file* exe = get_task_exe_file(task);
    if (!exe)
        return -ENOENT;
    *p = exe->f_path;
    // The copied path needs references of its own before the fput, which may drop the last one on
    // the file and with it the file's hold on mount and dentry.
    path_get(p);
    fput(exe);
    return 0;
}

// ---- Directory tables ------------------------------------------------------------------

dentry* proc_pident_instantiate(dentry* d, task_struct* task, const void* ptr)
{
    // ptr is a row of one of the two tables, handed through by proc_pident_lookup directly and by
    // proc_pident_readdir through proc_fill_cache.
    const auto* row = static_cast<const pid_entry*>(ptr);
    inode* ino = proc_pid_make_inode(d->d_sb, task, row->mode);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    proc_inode* ei = PROC_I(ino);
    if (S_ISDIR(ino->i_mode))
        set_nlink(ino, 2);
    // A null pointer in a row means keep what is there: a regular file without inode operations
    // stays on proc_def_inode_operations, which proc_pid_make_inode installed.
    if (row->iop)
        ino->i_op = row->iop;
    if (row->fop)
        ino->i_fop = row->fop;
    // The callback is copied into the inode, where proc_single_show or call_proc_get_link picks it
    // up without needing the row again.
    ei->op = row->op;
    pid_update_inode(task, ino);
    // The operations are set before d_splice_alias makes the dentry visible, so that no other
    // lookup can find it without its revalidation hook. The splice returns null when d itself was
    // used, or another dentry or an error to use in its place.
    d_set_d_op(d, &pid_dentry_operations);
    return d_splice_alias(ino, d);
}

dentry* proc_pident_lookup(inode* dir, dentry* d, const pid_entry* table, const pid_entry* end)
{
    task_struct* task = get_proc_task(dir);
    if (!task)
        return ERR_PTR<dentry>(-ENOENT);
    dentry* res = ERR_PTR<dentry>(-ENOENT);
    for (const pid_entry* row = table; row < end; row++) {
        // Comparing lengths first keeps memcmp inside both names and stops prefixes from matching:
        // "fd" has length 2 and so does not match the row "fdinfo" of length 6.
        if (row->len == d->d_name.len && !memcmp(d->d_name.name, row->name, row->len)) {
            res = proc_pident_instantiate(d, task, row);
            break;
        }
    }
    put_task_struct(task);
    return res;
}

}  // namespace

bool proc_dir_emit_dots(file* f, dir_context* ctx)
{
    // Positions 0 and 1 stand for "." and "..", which is why the listings that follow start at 2.
    // The position moves on only after the actor has taken the entry, so a full buffer resumes
    // with the same one.
    if (ctx->pos == 0) {
        // The file type sits in the top four bits of the mode: S_IFDIR is 0x4000, and shifted
        // right by 12 it gives 4, the directory type of a listing entry.
        if (!ctx->actor(ctx, ".", 1, 0, file_inode(f)->i_ino, S_IFDIR >> 12))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        dentry* parent = f->f_path.dentry->d_parent;
        if (!ctx->actor(ctx, "..", 2, 1, d_inode(parent)->i_ino, S_IFDIR >> 12))
            return false;
        ctx->pos = 2;
    }
    return true;
}

namespace {

int proc_pident_readdir(file* f, dir_context* ctx, const pid_entry* table, unsigned int nents)
{
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ENOENT;
    // Position p stands for row p - 2. With 34 rows the last one is at position 35, and a call
    // that arrives with 36 lists nothing.
    if (proc_dir_emit_dots(f, ctx) && ctx->pos < loff_t(nents) + 2) {
        for (const pid_entry* row = table + (ctx->pos - 2); row < table + nents; row++) {
            // A refusal leaves the position on this row, so the next call starts with it. The
            // entry may be instantiated here, which is why the task reference is held over the
            // whole loop.
            if (!proc_fill_cache(f, ctx, row->name, row->len, proc_pident_instantiate, task, row))
                break;
            ctx->pos++;
        }
    }
    put_task_struct(task);
    return 0;
}

template <size_t N>
constexpr unsigned int pid_entry_count_dirs(const pid_entry (&table)[N])
{
    unsigned int count = 0;
    for (const pid_entry& row : table)
        if (S_ISDIR(row.mode))
            count++;
    return count;
}

// The row builders measure the name once, so that lookup and listing can use row->len directly.
constexpr pid_entry DIR_ROW(const char* name, umode_t mode, const inode_operations* iop, const file_operations* fop)
{
    return {name, unsigned(__builtin_strlen(name)), umode_t(S_IFDIR | mode), iop, fop, {}};
}
constexpr pid_entry REG_ROW(const char* name, umode_t mode, const file_operations* fop)
{
    return {name, unsigned(__builtin_strlen(name)), umode_t(S_IFREG | mode), nullptr, fop, {}};
}
// Rows built here share one set of file operations; what tells them apart is the show callback,
// which goes into op and from there into the inode.
constexpr pid_entry ONE_ROW(const char* name, umode_t mode,
                            int (*show)(seq_file*, pid_namespace*, pid*, task_struct*))
{
    proc_op op{};
    op.proc_show = show;
    return {name, unsigned(__builtin_strlen(name)), umode_t(S_IFREG | mode), nullptr,
            &proc_single_file_operations, op};
}
// Defined further down, with the calls they name.
extern const inode_operations proc_pid_link_inode_operations;
extern const inode_operations proc_task_inode_operations;
extern const file_operations proc_task_operations;

// The mode of 0777 decides nothing about access: following or reading the link goes through
// call_proc_get_link, which makes the ptrace check.
constexpr pid_entry LNK_ROW(const char* name, int (*get_link)(dentry*, path*, task_struct*))
{
    proc_op op{};
    op.proc_get_link = get_link;
    return {name, unsigned(__builtin_strlen(name)), umode_t(S_IFLNK | 0777), &proc_pid_link_inode_operations,
            nullptr, op};
}

// The order of rows is the order of listing, and a row's index plus 2 is its directory position.
// The rows task, map_files, mountstats, coredump_filter and timerslack_ns have no counterpart in
// tid_base_stuff, and stat has a different callback there.
const pid_entry tgid_base_stuff[] = {
    DIR_ROW("task", 0555, &proc_task_inode_operations, &proc_task_operations),
    DIR_ROW("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
    DIR_ROW("map_files", 0500, &proc_map_files_inode_operations, &proc_map_files_operations),
    DIR_ROW("fdinfo", 0555, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
    DIR_ROW("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    DIR_ROW("net", 0555, &proc_net_inode_operations, &proc_net_operations),
    REG_ROW("environ", 0400, &proc_environ_operations),
    REG_ROW("auxv", 0400, &proc_auxv_operations),
    ONE_ROW("status", 0444, proc_pid_status),
    ONE_ROW("personality", 0400, proc_pid_personality),
    ONE_ROW("limits", 0444, proc_pid_limits),
    REG_ROW("comm", 0644, &proc_pid_set_comm_operations),
    ONE_ROW("syscall", 0400, proc_pid_syscall),
    REG_ROW("cmdline", 0444, &proc_pid_cmdline_ops),
    ONE_ROW("stat", 0444, proc_tgid_stat),
    ONE_ROW("statm", 0444, proc_pid_statm),
    REG_ROW("maps", 0444, &proc_pid_maps_operations),
    REG_ROW("mem", 0600, &proc_mem_operations),
    LNK_ROW("cwd", proc_cwd_link),
    LNK_ROW("root", proc_root_link),
    LNK_ROW("exe", proc_exe_link),
    REG_ROW("mounts", 0444, &proc_mounts_operations),
    REG_ROW("mountinfo", 0444, &proc_mountinfo_operations),
    REG_ROW("mountstats", 0400, &proc_mountstats_operations),
    ONE_ROW("wchan", 0444, proc_pid_wchan),
    ONE_ROW("oom_score", 0444, proc_oom_score),
    REG_ROW("oom_adj", 0644, &proc_oom_adj_operations),
    REG_ROW("oom_score_adj", 0644, &proc_oom_score_adj_operations),
    REG_ROW("coredump_filter", 0644, &proc_coredump_filter_operations),
    REG_ROW("uid_map", 0644, &proc_uid_map_operations),
    REG_ROW("gid_map", 0644, &proc_gid_map_operations),
    REG_ROW("projid_map", 0644, &proc_projid_map_operations),
    REG_ROW("setgroups", 0644, &proc_setgroups_operations),
    REG_ROW("timerslack_ns", 0666, &proc_pid_set_timerslack_ns_operations),
};
// Adding or removing a row breaks the build until this number is changed as well.
static_assert(sizeof(tgid_base_stuff) / sizeof(tgid_base_stuff[0]) == 34);

// The thread's comm needs inode operations of its own, which REG_ROW cannot pass. The length 4 is
// written by hand and must stay in step with the name, since lookup compares it.
constexpr pid_entry TID_COMM_ROW()
{
    return {"comm", 4, umode_t(S_IFREG | 0644), &proc_tid_comm_inode_operations, &proc_pid_set_comm_operations, {}};
}

const pid_entry tid_base_stuff[] = {
    DIR_ROW("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
    DIR_ROW("fdinfo", 0555, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
    DIR_ROW("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
    DIR_ROW("net", 0555, &proc_net_inode_operations, &proc_net_operations),
    REG_ROW("environ", 0400, &proc_environ_operations),
    REG_ROW("auxv", 0400, &proc_auxv_operations),
    ONE_ROW("status", 0444, proc_pid_status),
    ONE_ROW("personality", 0400, proc_pid_personality),
    ONE_ROW("limits", 0444, proc_pid_limits),
    TID_COMM_ROW(),
    ONE_ROW("syscall", 0400, proc_pid_syscall),
    REG_ROW("cmdline", 0444, &proc_pid_cmdline_ops),
    ONE_ROW("stat", 0444, proc_tid_stat),
    ONE_ROW("statm", 0444, proc_pid_statm),
    REG_ROW("maps", 0444, &proc_pid_maps_operations),
    REG_ROW("mem", 0600, &proc_mem_operations),
    LNK_ROW("cwd", proc_cwd_link),
    LNK_ROW("root", proc_root_link),
    LNK_ROW("exe", proc_exe_link),
    REG_ROW("mounts", 0444, &proc_mounts_operations),
    REG_ROW("mountinfo", 0444, &proc_mountinfo_operations),
    ONE_ROW("wchan", 0444, proc_pid_wchan),
    ONE_ROW("oom_score", 0444, proc_oom_score),
    REG_ROW("oom_adj", 0644, &proc_oom_adj_operations),
    REG_ROW("oom_score_adj", 0644, &proc_oom_score_adj_operations),
    REG_ROW("uid_map", 0644, &proc_uid_map_operations),
    REG_ROW("gid_map", 0644, &proc_gid_map_operations),
    REG_ROW("projid_map", 0644, &proc_projid_map_operations),
    REG_ROW("setgroups", 0644, &proc_setgroups_operations),
};
static_assert(sizeof(tid_base_stuff) / sizeof(tid_base_stuff[0]) == 29);

constexpr unsigned int TGID_NENTS = sizeof(tgid_base_stuff) / sizeof(tgid_base_stuff[0]);
constexpr unsigned int TID_NENTS = sizeof(tid_base_stuff) / sizeof(tid_base_stuff[0]);

dentry* proc_tgid_base_lookup(inode* dir, dentry* d, unsigned int)
{
    return proc_pident_lookup(dir, d, tgid_base_stuff, tgid_base_stuff + TGID_NENTS);
}

int proc_tgid_base_readdir(file* f, dir_context* ctx)
{
    return proc_pident_readdir(f, ctx, tgid_base_stuff, TGID_NENTS);
}

dentry* proc_tid_base_lookup(inode* dir, dentry* d, unsigned int)
{
    return proc_pident_lookup(dir, d, tid_base_stuff, tid_base_stuff + TID_NENTS);
}

int proc_tid_base_readdir(file* f, dir_context* ctx) { return proc_pident_readdir(f, ctx, tid_base_stuff, TID_NENTS); }

// Applies the hide_pid rule first and the ordinary mode bits only after it, so that a permissive
// mode cannot open a process that the mount hides from the caller.
int proc_pid_permission(mnt_idmap* idmap, inode* ino, int mask)
{
    proc_fs_info* fs_info = proc_sb_info(ino->i_sb);
    task_struct* task = get_proc_task(ino);
    if (!task)
        return -ESRCH;
    bool allowed = has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS);
    put_task_struct(task);
    // With hide_pid at HIDEPID_INVISIBLE the refusal looks like a missing name; otherwise the
    // caller learns that the process exists and gets -EPERM.
    if (!allowed)
        return fs_info->hide_pid == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
    return generic_permission(idmap, ino, mask);
}

// The starting set for inodes from proc_pid_make_inode, kept by those whose row names no other.
const inode_operations proc_def_inode_operations = {
    .setattr = proc_nochmod_setattr,
};

const inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_nochmod_setattr,
    .getattr = pid_getattr,
};

// The address of this table also marks a process directory: tgid_pidfd_to_pid accepts a file only
// when its f_op points here.
const file_operations proc_tgid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tgid_base_readdir,
};

// There is no permission hook here: the path to a thread directory runs through the process
// directory and its task directory, and both of those call proc_pid_permission.
const inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_nochmod_setattr,
    .getattr = pid_getattr,
};

const file_operations proc_tid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tid_base_readdir,
};

// ---- The task directory ----------------------------------------------------------------

dentry* proc_task_instantiate(dentry* d, task_struct* task, const void*)
{
    inode* ino = proc_pid_make_inode(d->d_sb, task, PID_DIR_MODE);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    pid_inode_list_add(PROC_I(ino));
    ino->i_op = &proc_tid_base_inode_operations;
    ino->i_fop = &proc_tid_base_operations;
    // The immutable flag makes the VFS refuse changes to the directory, whatever its owner and
    // mode would allow.
    ino->i_flags |= S_IMMUTABLE;
    set_nlink(ino, nlink_tid);
    pid_update_inode(task, ino);
    d_set_d_op(d, &pid_dentry_operations);
    return d_splice_alias(ino, d);
}

dentry* proc_task_lookup(inode* dir, dentry* d, unsigned int)
{
    task_struct* leader = get_proc_task(dir);
    if (!leader)
        return ERR_PTR<dentry>(-ENOENT);
    dentry* result = ERR_PTR<dentry>(-ENOENT);
    // name_to_int gives ~0u for a name that is not a number. The bound of INT_MAX keeps the
    // conversion to int below from turning a large number negative.
    unsigned tid = name_to_int(reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
    if (tid != ~0u && tid <= unsigned(INT_MAX)) {
        // The read-side section must cover both the search and the taking of the reference, or the
        // task could be freed between the two.
        rcu_read_lock();
        task_struct* task = find_task_by_pid_ns(int(tid), proc_pid_ns(dir->i_sb));
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
        if (task) {
            // Threads of one group share a single signal structure. A number that belongs to a
            // thread of another process therefore gives -ENOENT here, though such a thread exists.
            if (task->signal == leader->signal)
                result = proc_task_instantiate(d, task, nullptr);
            put_task_struct(task);
        }
    }
    put_task_struct(leader);
    return result;
}

// The thread of the group to list at position pos, found again from the
// thread id the previous call stopped at when it is still in the group;
// with a reference, or null at the end.
task_struct* first_tid(pid* p, int tid, loff_t f_pos, pid_namespace* ns)
{
    task_struct* found = nullptr;
    rcu_read_lock();
    task_struct* task = pid_task(p, PIDTYPE_PID);
    if (!task)
        goto out;
    // f_pos is the listing position without the two dot entries. The remembered thread is tried
    // only past the first one, and saves walking the list from its start.
    if (tid && f_pos) {
        task_struct* pos = find_task_by_pid_ns(tid, ns);
        // The number may by now belong to a thread of another process, which the signal comparison
        // rejects, and a thread already marked EXIT_DEAD is passed over too. In both cases the
        // search falls back to counting.
        if (pos && pos->signal == task->signal && pos->exit_state != EXIT_DEAD) {
            found = pos;
            goto found;
        }
    }
    if (f_pos >= loff_t(task->signal->nr_threads))
        goto out;
    {
        // Without a usable thread id the position is a count of threads to pass: f_pos 0 gives the
        // first thread, f_pos 2 the third. Coming back to the list head means that the group has
        // fewer threads than that.
        list_head* node = task->signal->thread_head.next;
        for (loff_t n = f_pos; n > 0 && node != &task->signal->thread_head; n--)
            node = node->next;
        if (node == &task->signal->thread_head)
            goto out;
        found = container_of(node, task_struct, thread_node);
    }
found:
    // Taken while the RCU section still holds, as the pointer alone would not keep the task alive
    // after it.
    get_task_struct(found);
out:
    rcu_read_unlock();
    return found;
}

// The thread after start in its group, with a reference (the one on start
// is dropped), or null at the end of the list or when start has left it.
task_struct* next_tid(task_struct* start)
{
    task_struct* next = nullptr;
    {
        rcu_read_guard rcu;
        // A null sighand shows that start has been taken out of its group, so its link to the next
        // thread can no longer be followed.
        if (start->sighand && start->thread_node.next != &start->signal->thread_head) {
            next = container_of(start->thread_node.next, task_struct, thread_node);
            get_task_struct(next);
        }
    }
    // Dropped only after the links of start have been read, since this reference may be the last
    // one.
    put_task_struct(start);
    return next;
}

int proc_task_readdir(file* f, dir_context* ctx)
{
    inode* ino = file_inode(f);
    if (!pid_has_task(proc_pid(ino), PIDTYPE_PID))
        return -ENOENT;
    if (!proc_dir_emit_dots(f, ctx))
        return 0;
    pid_namespace* ns = proc_pid_ns(ino->i_sb);
    // The thread id to continue at, from the call that stopped there.
    int tid = int(f->f_version);
    // Cleared at once and set again only when the buffer fills, so that one remembered thread
    // serves a single continuation.
    f->f_version = 0;
    for (task_struct* task = first_tid(proc_pid(ino), tid, ctx->pos - 2, ns); task;
         task = next_tid(task), ctx->pos++) {
        // The number is taken in the namespace of this procfs mount, and zero means that the
        // thread has none there. The loop's step still runs after the continue, so the position
        // counts the skipped thread.
        tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
        if (!tid)
            continue;  // it has just exited
        // Ten digits for the largest 32-bit number, 4294967295, and the terminator make 11 bytes.
        char name[11];
        int len = snprintf(name, sizeof(name), "%u", unsigned(tid));
        if (!proc_fill_cache(f, ctx, name, unsigned(len), proc_task_instantiate, task, nullptr)) {
            // The entry was refused, so its thread is the one to continue at: the position stays
            // and first_tid finds the thread by this number. Leaving the loop skips next_tid, so
            // the reference has to be dropped here.
            f->f_version = u64(tid);
            put_task_struct(task);
            break;
        }
    }
    return 0;
}

int proc_task_getattr(mnt_idmap*, const path* p, kstat* stat, u32 request_mask, unsigned int)
{
    inode* ino = d_inode(p->dentry);
    generic_fillattr(&nop_mnt_idmap, request_mask, ino, stat);
    if (task_struct* task = get_proc_task(ino)) {
        // Each thread is a subdirectory. The inode itself carries 2 links from
        // proc_pident_instantiate, so a process with three threads shows 5; once the task is gone
        // only the 2 remain.
        stat->nlink += unsigned(task->signal->nr_threads);
        put_task_struct(task);
    }
    return 0;
}

const inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_nochmod_setattr,
    .getattr = proc_task_getattr,
};

const file_operations proc_task_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_task_readdir,
};

const inode_operations proc_pid_link_inode_operations = {
    .get_link = proc_pid_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_nochmod_setattr,
};

}  // namespace

const dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

// single_release belongs with proc_single_open: it frees what single_open allocated, which
// seq_release alone would not do.
const file_operations proc_single_file_operations = {
    .open = proc_single_open,
    .release = single_release,
    .llseek = seq_lseek,
    .read = seq_read,
};

// Returns null once no task is attached to the pid; otherwise the caller owns a reference and must
// drop it with put_task_struct.
task_struct* get_proc_task(const inode* ino) { return get_pid_task(proc_pid(ino), PIDTYPE_PID); }

void task_dump_owner(task_struct* task, umode_t mode, kuid_t* ruid, kgid_t* rgid)
{
    if (task->flags & PF_KTHREAD) {
        *ruid = GLOBAL_ROOT_UID;
        *rgid = GLOBAL_ROOT_GID;
        return;
    }
    // The credentials can be replaced at any moment, so the ids are copied inside the read-side
    // section and the pointer is not used after it.
    rcu_read_lock();
    const cred* c = rcu_dereference(task->objective_cred);
    kuid_t uid = c->euid;
    kgid_t gid = c->egid;
    rcu_read_unlock();
    // A process directory itself stays its owner's, so that it can be
    // entered; its files belong to root while the process is not dumpable.
    if (mode != PID_DIR_MODE) {
        // The test above goes by mode alone. The rows task, fdinfo and net are directories of mode
        // 0555 too and keep the task's ids like the process directory, while fd with 0500 comes
        // here.
        mm_struct* mm = task->mm;
        if (!mm) {
            uid = GLOBAL_ROOT_UID;
            gid = GLOBAL_ROOT_GID;
        } else if ((mm->mm_flags & MMF_DUMP_MODE) != SUID_DUMP_USER) {
            // Root here means id 0 of the user namespace the address space belongs to. Where that
            // namespace maps no id 0, the global root stands in, so the inode does not get an
            // invalid owner.
            user_namespace* ns = mm->user_ns;
            uid = make_kuid(ns, 0);
            if (!uid_valid(uid))
                uid = GLOBAL_ROOT_UID;
            gid = make_kgid(ns, 0);
            if (!gid_valid(gid))
                gid = GLOBAL_ROOT_GID;
        }
    }
    *ruid = uid;
    *rgid = gid;
}

// Runs at instantiation and on each successful pid_revalidate, so a cached inode follows later
// changes of the task's credentials or dumpable state.
void pid_update_inode(task_struct* task, inode* ino)
{
    task_dump_owner(task, ino->i_mode, &ino->i_uid, &ino->i_gid);
    ino->i_mode &= umode_t(~(S_ISUID | S_ISGID));
}

inode* proc_pid_make_inode(superblock* sb, task_struct* task, umode_t mode)
{
    inode* ino = new_inode(sb);
    if (!ino)
        return nullptr;
    proc_inode* ei = PROC_I(ino);
    ino->i_mode = mode;
    // The number comes from a running counter, not from the pid, so a name instantiated again
    // after leaving the cache may show another inode number.
    ino->i_ino = get_next_ino();
    simple_inode_init_ts(ino);
    ino->i_op = &proc_def_inode_operations;
    // This reference belongs to the inode until proc_pid_evict_inode drops it. An exiting task may
    // already have lost its pid; then the inode is given back and the caller reports -ENOENT.
    ei->pid = get_task_pid(task, PIDTYPE_PID);
    if (!ei->pid) {
        iput(ino);
        return nullptr;
    }
    // The dumpable rule applies until the first revalidation.
    task_dump_owner(task, 0, &ino->i_uid, &ino->i_gid);
    return ino;
}

dentry* proc_pid_instantiate(dentry* d, task_struct* task, const void*)
{
    inode* ino = proc_pid_make_inode(d->d_sb, task, PID_DIR_MODE);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    pid_inode_list_add(PROC_I(ino));
    ino->i_op = &proc_tgid_base_inode_operations;
    ino->i_fop = &proc_tgid_base_operations;
    ino->i_flags |= S_IMMUTABLE;
    set_nlink(ino, nlink_tgid);
    // proc_pid_make_inode worked out the owner with mode 0, which can give root. The inode now has
    // PID_DIR_MODE, so this call sets the task's own effective ids instead.
    pid_update_inode(task, ino);
    d_set_d_op(d, &pid_dentry_operations);
    return d_splice_alias(ino, d);
}

// Emits one entry, with the inode number and type of its dentry, which it creates if it is not
// cached. A failure to create it is not reported: the name still goes out, with number 1 and an
// unknown type. False means only that the actor took no more.
bool proc_fill_cache(file* f, dir_context* ctx, const char* name, unsigned len, instantiate_t instantiate,
                     task_struct* task, const void* ptr)
{
    dentry* dir = f->f_path.dentry;
    qstr qname = QSTR_INIT(name, len);
    u64 ino = 1;
    unsigned type = DT_UNKNOWN;
    dentry* child = d_hash_and_lookup(dir, &qname);
    if (!child) {
        DECLARE_WAIT_QUEUE_HEAD(wq);
        child = d_alloc_parallel(dir, &qname, &wq);
        if (IS_ERR(child))
            goto emit;
        // Another task may have been creating the same name; d_alloc_parallel then waits and
        // returns its finished dentry, which is used as it is. Only a dentry still in lookup is
        // ours to fill.
        if (d_in_lookup(child)) {
            dentry* res = instantiate(child, task, ptr);
            // An instantiation that failed early leaves the dentry in its lookup state. That must
            // be ended here, or tasks waiting for the name would not wake.
            if (d_in_lookup(child))
                __d_lookup_unhash_wake(child);
            // A non-null result is an error or another dentry that takes this one's place; either
            // way the reference on the allocated one is no longer needed.
            if (res) {
                dput(child);
                child = res;
                if (IS_ERR(child))
                    goto emit;
            }
        }
    } else if (IS_ERR(child)) {
        goto emit;
    }
    if (inode* ci = d_inode(child)) {
        ino = ci->i_ino;
        type = unsigned(ci->i_mode >> 12);
    }
    dput(child);
emit:
    return ctx->actor(ctx, name, int(len), ctx->pos, ino, type);
}

int pid_revalidate(dentry* d, unsigned int)
{
    inode* ino = d_inode(d);
    // A dentry without an inode counts as stale, so a name that was missing before is looked up
    // afresh.
    if (!ino)
        return 0;
    // The read-side section keeps the task from being freed while its ids are copied, so no
    // reference is needed.
    rcu_read_guard rcu;
    task_struct* task = pid_task(proc_pid(ino), PIDTYPE_PID);
    if (task)
        pid_update_inode(task, ino);
    return task ? 1 : 0;
}

int pid_delete_dentry(const dentry* d)
{
    // A dead process's names do not stay in the dentry cache.
    return !pid_has_task(proc_pid(d_inode(d)), PIDTYPE_PID);
}

int pid_getattr(mnt_idmap*, const path* p, kstat* stat, u32 request_mask, unsigned int)
{
    inode* ino = d_inode(p->dentry);
    proc_fs_info* fs_info = proc_sb_info(ino->i_sb);
    generic_fillattr(&nop_mnt_idmap, request_mask, ino, stat);
    // Root is the owner reported when the task is gone, in which case the call still succeeds; for
    // a living task the real owner replaces it below.
    stat->uid = GLOBAL_ROOT_UID;
    stat->gid = GLOBAL_ROOT_GID;
    task_struct* task = get_proc_task(ino);
    if (!task)
        return 0;
    int ret = 0;
    if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE))
        ret = -ENOENT;
    else
        task_dump_owner(task, ino->i_mode, &stat->uid, &stat->gid);
    put_task_struct(task);
    return ret;
}

int proc_nochmod_setattr(mnt_idmap* idmap, dentry* d, iattr* attr)
{
    // Modes are fixed by the tables, so a request that includes a mode change is refused as a
    // whole, before any other attribute is touched.
    if (attr->ia_valid & ATTR_MODE)
        return -EPERM;
    int error = setattr_prepare(idmap, d, attr);
    if (error)
        return error;
    setattr_copy(idmap, d_inode(d), attr);
    return 0;
}

const char* proc_pid_get_link(dentry* d, inode* ino, delayed_call*)
{
    // A null dentry means the path walk runs under RCU, where the sleeping lock in
    // call_proc_get_link cannot be taken; -ECHILD asks for a repeat with references held.
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    path p{};
    int error = call_proc_get_link(d, ino, &p);
    // The walk jumps straight to the path and takes over its references, so there is no path_put
    // here. With error 0 the returned pointer is null, which tells the walk that no text is left
    // to follow.
    if (!error)
        error = nd_jump_link(&p);
    return ERR_PTR<const char>(error);
}

int proc_pid_readlink(dentry* d, char __user* buffer, int buflen)
{
    path p{};
    int error = call_proc_get_link(d, d_inode(d), &p);
    if (error)
        return error;
    auto* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page) {
        // call_proc_get_link has succeeded by now, so the path's references must be dropped on
        // this way out too.
        path_put(&p);
        return -ENOMEM;
    }
    char* pathname = d_path(&p, page, int(PAGE_SIZE));
    int len;
    if (IS_ERR(pathname)) {
        len = int(PTR_ERR(pathname));
    } else {
        len = int(strlen(pathname));
        // A path too long for the caller is cut without an error and without a terminator: 20
        // characters read into a buffer of 8 return 8.
        if (len > buflen)
            len = buflen;
        if (len > 0 && copy_to_user(buffer, pathname, size_t(len)))
            len = -EFAULT;
    }
    kfree(page);
    path_put(&p);
    return len;
}

void proc_pid_evict_inode(proc_inode* ei)
{
    pid* p = ei->pid;
    // Directories made from table rows, such as fd, are not put on the list by
    // proc_pident_instantiate; removing a node that is on no list does nothing.
    if (S_ISDIR(ei->vfs_inode.i_mode)) {
        spin_guard guard(&pid_inodes_lock);
        hlist_del_init_rcu(&ei->sibling_inodes);
    }
    // The pid goes last, because the list just changed has its head inside it.
    put_pid(p);
}

// The list can hold directories from several procfs mounts, as each superblock makes its own
// inodes for the same pid.
void proc_flush_pid(pid* p) { proc_invalidate_siblings_dcache(&p->inodes, &pid_inodes_lock); }

void set_proc_pid_nlink()
{
    // Two links for the directory itself and one for each directory row: 4 such rows give 6 for a
    // thread, and 6 rows give 8 for a process.
    nlink_tid = 2 + pid_entry_count_dirs(tid_base_stuff);
    nlink_tgid = 2 + pid_entry_count_dirs(tgid_base_stuff);
}

pid* tgid_pidfd_to_pid(const file* f)
{
    if (f->f_op != &proc_tgid_base_operations)
        return ERR_PTR<pid>(-EBADF);
    pid* p = proc_pid(file_inode(f));
    // /proc/<tid> of a thread that leads no group is found by its number but
    // stands for no process. A pid with no task left is passed on: the
    // caller's send finds no one.
    rcu_read_guard rcu;
    if (pid_has_task(p, PIDTYPE_PID) && !pid_has_task(p, PIDTYPE_TGID))
        return ERR_PTR<pid>(-EBADF);
    // No reference is taken for the caller: the pid stays valid only as long as the file does,
    // whose inode holds one.
    return p;
}

}  // namespace orvek
