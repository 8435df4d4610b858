// /proc/<pid>/fd and /proc/<pid>/fdinfo: one link and one small text file
// per open descriptor of the process.
//
// Entries are made on demand from the descriptor table and checked against
// it on every use, so a closed descriptor disappears and a reused number
// shows the new file.
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/pid.h>
#include <orvek/ptrace.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>
#include <orvek/bitops.h>

#include "../mount.h"
#include "internal.h"

namespace orvek {

namespace {

// The text of fdinfo/N: position, flags, mount, inode and the file type's
// own lines.
int seq_show(seq_file* m, void*)
{
    auto* ino = static_cast<inode*>(m->private_);
    task_struct* task = get_proc_task(ino);
    if (!task)
        return -ENOENT;
    files_struct* files = task->files;
    if (!files) {
        put_task_struct(task);
        return -ENOENT;
    }
    // Stored as an int when the inode was made; taken back to unsigned, a negative value would
    // turn into a huge number, so the one test against max_fds covers both ends.
    unsigned fd = unsigned(PROC_I(ino)->fd);
    file* f = nullptr;
    unsigned int f_flags = 0;
    {
        rcu_read_guard rcu;
        fdtable* fdt = files_fdtable(files);
        if (fd < fdt->max_fds) {
            // The index is clamped so that no speculative read goes beyond.
            unsigned idx = fd < fdt->max_fds ? fd : 0;
            f = rcu_dereference(fdt->fd[idx]);
            if (f && get_file_rcu(f)) {
                f_flags = f->f_flags;
                // Close-on-exec is kept per descriptor in the table's bitmap, not in the file, so
                // two descriptors sharing one file can differ here. It has to be merged into the
                // printed flags by hand.
                if (test_bit(idx, fdt->close_on_exec))
                    f_flags |= O_CLOEXEC;
            } else {
                f = nullptr;
            }
        }
    }
    put_task_struct(task);
    if (!f)
        return -ENOENT;
    // The flags are printed in octal behind a literal 0, so a value of 2 reads as 02.
    seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\nino:\t%lu\n", static_cast<long long>(f->f_pos), f_flags,
               real_mount(f->f_path.mnt)->mnt_id, file_inode(f)->i_ino);
    show_fd_locks(m, f, files);
    // After an overflow seq_file throws the text away and calls show again with a larger buffer,
    // so the file type's own lines would be wasted work.
    if (!seq_has_overflowed(m) && f->f_op->show_fdinfo)
        f->f_op->show_fdinfo(m, f);
    fput(f);
    return 0;
}

// Only the inode is handed over. seq_show finds the task and the descriptor again on each read, so
// a descriptor closed after this open gives -ENOENT instead of old text.
int seq_fdinfo_open(inode* ino, file* f) { return single_open(f, seq_show, ino); }

// The open file at the inode's number, with its open mode in *mode; false
// when the descriptor is closed or the task is gone.
bool tid_fd_mode(task_struct* task, unsigned fd, unsigned* mode)
{
    // The file is looked at only inside this RCU section and no reference is taken. Just the mode
    // leaves it, so the answer may be out of date as soon as the function returns.
    rcu_read_guard rcu;
    file* f = task_lookup_fd_rcu(task, fd);
    if (f)
        *mode = f->f_mode;
    return f != nullptr;
}

// Brings the inode's owner up to date with the task and, for links, rebuilds the permission bits
// from the open mode: read only gives 0500, write only 0300, both 0700. The fdinfo files are
// regular files, so for them only the owner changes.
void tid_fd_update_inode(task_struct* task, inode* ino, unsigned f_mode)
{
    task_dump_owner(task, 0, &ino->i_uid, &ino->i_gid);
    if (S_ISLNK(ino->i_mode)) {
        unsigned i_mode = S_IFLNK;
        if (f_mode & FMODE_READ)
            i_mode |= 0500;
        if (f_mode & FMODE_WRITE)
            i_mode |= 0300;
        ino->i_mode = umode_t(i_mode);
    }
}

// Returns 1 to keep the dentry and 0 to have it dropped. A number that now refers to another file
// still counts as valid; the inode's owner and mode are refreshed and the file itself is looked up
// again at use.
int tid_fd_revalidate(dentry* d, unsigned int flags)
{
    // -ECHILD makes the path walk come back outside RCU mode, where taking a task reference and
    // writing to the inode are allowed.
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    inode* ino = d_inode(d);
    task_struct* task = get_proc_task(ino);
    if (!task)
        return 0;
    unsigned f_mode = 0;
    bool open = tid_fd_mode(task, unsigned(PROC_I(ino)->fd), &f_mode);
    if (open)
        tid_fd_update_inode(task, ino, f_mode);
    put_task_struct(task);
    return open ? 1 : 0;
}

// Shared by the links in fd and the files in fdinfo, since both live exactly as long as the
// descriptor number is open.
const dentry_operations tid_fd_dentry_operations = {
    .d_revalidate = tid_fd_revalidate,
    .d_delete = pid_delete_dentry,
};

int proc_fd_link(dentry* d, path* p, task_struct* task)
{
    file* f = fget_task(task, unsigned(PROC_I(d_inode(d))->fd));
    if (!f)
        return -ENOENT;
    *p = f->f_path;
    // The copied path needs references of its own before fput, which may drop the last reference
    // to the file and with it the file's hold on the path.
    path_get(p);
    fput(f);
    return 0;
}

// Instantiation data: the descriptor and its file's open mode.
struct fd_data {
    unsigned mode;
    // ~0u stands for a name that is not a number; proc_lookupfd_common stops before such a value
    // is instantiated.
    unsigned fd;
};

const inode_operations proc_fd_link_inode_operations = {
    .get_link = proc_pid_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_nochmod_setattr,
};

dentry* proc_fd_instantiate(dentry* d, task_struct* task, const void* ptr)
{
    const auto* data = static_cast<const fd_data*>(ptr);
    inode* ino = proc_pid_make_inode(d->d_sb, task, S_IFLNK);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    proc_inode* ei = PROC_I(ino);
    ei->fd = int(data->fd);
    ino->i_op = &proc_fd_link_inode_operations;
    ino->i_size = 64;
    ei->op.proc_get_link = proc_fd_link;
    // Owner and mode are settled before d_splice_alias makes the inode reachable by name.
    tid_fd_update_inode(task, ino, data->mode);
    d_set_d_op(d, &tid_fd_dentry_operations);
    return d_splice_alias(ino, d);
}

// Declared early because the operation table below needs it, while the definition stands with the
// directory code.
int proc_fdinfo_permission(mnt_idmap* idmap, inode* ino, int mask);

const inode_operations proc_fdinfo_file_inode_operations = {
    .permission = proc_fdinfo_permission,
    .setattr = proc_nochmod_setattr,
};

const file_operations proc_fdinfo_file_operations = {
    .open = seq_fdinfo_open,
    .release = single_release,
    .llseek = seq_lseek,
    .read = seq_read,
};

dentry* proc_fdinfo_instantiate(dentry* d, task_struct* task, const void* ptr)
{
    const auto* data = static_cast<const fd_data*>(ptr);
    inode* ino = proc_pid_make_inode(d->d_sb, task, S_IFREG | 0444);
    if (!ino)
        return ERR_PTR<dentry>(-ENOENT);
    PROC_I(ino)->fd = int(data->fd);
    ino->i_op = &proc_fdinfo_file_inode_operations;
    ino->i_fop = &proc_fdinfo_file_operations;
    // The mode argument has no effect on a regular file, so 0 will do and the 0444 given above
    // stays.
    tid_fd_update_inode(task, ino, 0);
    d_set_d_op(d, &tid_fd_dentry_operations);
    return d_splice_alias(ino, d);
}

// Shared lookup of both directories; instantiate decides whether a link or a text file is made. A
// dead task, a name that is no number and a closed descriptor all end in -ENOENT.
dentry* proc_lookupfd_common(inode* dir, dentry* d, instantiate_t instantiate)
{
    task_struct* task = get_proc_task(dir);
    if (!task)
        return ERR_PTR<dentry>(-ENOENT);
    dentry* result = ERR_PTR<dentry>(-ENOENT);
    fd_data data{};
    data.fd = name_to_int(reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
    if (data.fd != ~0u && tid_fd_mode(task, data.fd, &data.mode))
        result = instantiate(d, task, &data);
    put_task_struct(task);
    return result;
}

// Shared listing of both directories. Positions 0 and 1 are the dot entries, so descriptor N sits
// at position N + 2, and a listing resumed at position 5 starts its search at descriptor 3.
int proc_readfd_common(file* f, dir_context* ctx, instantiate_t instantiate)
{
    task_struct* p = get_proc_task(file_inode(f));
    if (!p)
        return -ENOENT;
    if (proc_dir_emit_dots(f, ctx)) {
        for (unsigned fd = unsigned(ctx->pos - 2);; fd++) {
            rcu_read_lock();
            file* fl = task_lookup_next_fd_rcu(p, &fd);
            fd_data data{};
            if (fl)
                data = {fl->f_mode, fd};
            // The section ends before proc_fill_cache, which may allocate and sleep; mode and
            // number were copied out for it.
            rcu_read_unlock();
            if (!fl)
                break;
            // Set to the descriptor actually found, past any gap. If the caller's buffer is full,
            // the next call starts again with this same descriptor.
            ctx->pos = loff_t(fd) + 2;
            // The largest unsigned value, 4294967295, has ten digits, and the terminator makes
            // eleven.
            char name[11];
            int len = snprintf(name, sizeof(name), "%u", fd);
            if (!proc_fill_cache(f, ctx, name, unsigned(len), instantiate, p, &data))
                break;
            ctx->pos++;
            cond_resched();
        }
    }
    put_task_struct(p);
    return 0;
}

dentry* proc_lookupfd(inode* dir, dentry* d, unsigned int) { return proc_lookupfd_common(dir, d, proc_fd_instantiate); }

int proc_readfd(file* f, dir_context* ctx) { return proc_readfd_common(f, ctx, proc_fd_instantiate); }

dentry* proc_lookupfdinfo(inode* dir, dentry* d, unsigned int)
{
    return proc_lookupfd_common(dir, d, proc_fdinfo_instantiate);
}

int proc_readfdinfo(file* f, dir_context* ctx) { return proc_readfd_common(f, ctx, proc_fdinfo_instantiate); }

int proc_fdinfo_permission(mnt_idmap* idmap, inode* ino, int mask)
{
    task_struct* task = get_proc_task(ino);
    if (!task)
        return -ESRCH;
    // Reading fdinfo takes the right to inspect the task by ptrace in addition to the mode bits,
    // both for the directory and for the files in it.
    bool allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
    put_task_struct(task);
    if (!allowed)
        return -EACCES;
    return generic_permission(idmap, ino, mask);
}

// The number of open descriptors of the task.
unsigned proc_fd_count(task_struct* p)
{
    unsigned count = 0;
    rcu_read_guard rcu;
    if (files_struct* files = p->files) {
        fdtable* fdt = files_fdtable(files);
        // Counts set bits a word at a time: with max_fds at 256 and 64-bit longs, four words are
        // read.
        for (unsigned w = 0; w < fdt->max_fds / BITS_PER_LONG; w++)
            count += unsigned(__builtin_popcountl(fdt->open_fds[w]));
    }
    return count;
}

int proc_fd_getattr(mnt_idmap*, const path* p, kstat* stat, u32 request_mask, unsigned int)
{
    inode* ino = d_inode(p->dentry);
    task_struct* task = get_proc_task(ino);
    if (!task)
        return -ENOENT;
    generic_fillattr(&nop_mnt_idmap, request_mask, ino, stat);
    // For the directory, the reported size is the number of open descriptors.
    if (S_ISDIR(ino->i_mode))
        stat->size = proc_fd_count(task);
    put_task_struct(task);
    return 0;
}

}  // namespace

int proc_fd_permission(mnt_idmap* idmap, inode* ino, int mask)
{
    int rv = generic_permission(idmap, ino, mask);
    if (rv == 0)
        return 0;
    // A thread may always look at its own process's descriptors.
    rcu_read_guard rcu;
    // The task is only compared while RCU holds it, so no reference is taken.
    task_struct* p = pid_task(proc_pid(ino), PIDTYPE_PID);
    if (p && p->signal == current->signal)
        rv = 0;
    return rv;
}

const inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_nochmod_setattr,
    .getattr = proc_fd_getattr,
};

const file_operations proc_fd_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readfd,
};

// Has no getattr of its own, so unlike fd this directory does not report the descriptor count as
// its size.
const inode_operations proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .permission = proc_fdinfo_permission,
    .setattr = proc_nochmod_setattr,
};

const file_operations proc_fdinfo_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readfdinfo,
};

}  // namespace orvek
