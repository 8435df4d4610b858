// TODO(interim): descriptor tables of a fixed size, the reference counting of
// open files and the installation of descriptors, the least that process
// creation, exit and pidfds need until the VFS brings open files.
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/irqflags.h>
#include <orvek/mount.h>
#include <orvek/preempt.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/task_work.h>
#include <orvek/uaccess.h>

namespace orvek {

files_struct init_files = {
    .count = {1},
    .next_fd = 0,
    .open_fds = {},
    .close_on_exec = {},
    .fd_array = {},
};

kmem_cache* files_cachep;

namespace {

bool fd_is_set(const u32* map, unsigned fd) { return map[fd / 32] & (1u << (fd % 32)); }
void fd_set_bit(u32* map, unsigned fd) { map[fd / 32] |= 1u << (fd % 32); }
void fd_clear_bit(u32* map, unsigned fd) { map[fd / 32] &= ~(1u << (fd % 32)); }

void __put_unused_fd(files_struct* files, unsigned fd)
{
    fd_clear_bit(files->open_fds, fd);
    fd_clear_bit(files->close_on_exec, fd);
    if (fd < files->next_fd)
        files->next_fd = fd;
}

// Takes a reference unless the last one is already gone.
bool file_get_unless_zero(file* f)
{
    int c = atomic_read(&f->f_count);
    while (c) {
        int old = atomic_cmpxchg(&f->f_count, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

void __fput(file* f)
{
    // Only a completed open holds the path, the inode's read or write count
    // and the mount's write access; anonymous files hold none of them.
    const bool opened = f->f_mode & FMODE_OPENED;
    inode* ino = opened ? f->f_inode : nullptr;
    if (f->f_op && f->f_op->release)
        f->f_op->release(ino, f);
    if (opened && !(f->f_mode & FMODE_PATH)) {
        if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
            atomic_dec(&ino->i_readcount);
        } else if (f->f_mode & FMODE_WRITER) {
            put_write_access(ino);
            __mnt_drop_write(f->f_path.mnt);
        }
    }
    if (opened)
        path_put(&f->f_path);
    if (f->f_cred)
        put_cred(f->f_cred);
    kfree(f);
}

void ____fput(rcu_callback* work) { __fput(container_of(work, file, f_task_work)); }

// The file installed at fd of the table, with a new reference, or null.
file* files_lookup_get(files_struct* files, unsigned fd)
{
    if (!files || fd >= NR_OPEN_INTERIM)
        return nullptr;
    unsigned long irq = local_irq_save();
    file* f = files->fd_array[fd];
    if (f && !file_get_unless_zero(f))
        f = nullptr;
    local_irq_restore(irq);
    return f;
}

}  // namespace

files_struct* dup_fd(files_struct* oldf, unsigned*)
{
    auto* nf = static_cast<files_struct*>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
    if (!nf)
        return ERR_PTR<files_struct>(-ENOMEM);
    atomic_set(&nf->count, 1);
    nf->next_fd = 0;
    memset(nf->open_fds, 0, sizeof(nf->open_fds));
    memset(nf->close_on_exec, 0, sizeof(nf->close_on_exec));
    unsigned long irq = local_irq_save();
    for (unsigned fd = 0; fd < NR_OPEN_INTERIM; fd++) {
        file* f = oldf->fd_array[fd];
        nf->fd_array[fd] = f;
        if (!f)
            continue;
        get_file(f);
        fd_set_bit(nf->open_fds, fd);
        if (fd_is_set(oldf->close_on_exec, fd))
            fd_set_bit(nf->close_on_exec, fd);
    }
    local_irq_restore(irq);
    return nf;
}

void put_files_struct(files_struct* files)
{
    if (!atomic_dec_and_test(&files->count))
        return;
    for (unsigned fd = 0; fd < NR_OPEN_INTERIM; fd++) {
        file* f = files->fd_array[fd];
        files->fd_array[fd] = nullptr;
        if (f)
            fput(f);
    }
    if (files != &init_files)
        kmem_cache_free(files_cachep, files);
}

void exit_files(task_struct* tsk)
{
    files_struct* files = tsk->files;
    if (!files)
        return;
    unsigned long irq = local_irq_save();
    tsk->files = nullptr;
    local_irq_restore(irq);
    put_files_struct(files);
}

int get_unused_fd_flags(unsigned flags)
{
    files_struct* files = current->files;
    if (!files)
        return -EMFILE;
    unsigned long irq = local_irq_save();
    unsigned fd = files->next_fd;
    while (fd < NR_OPEN_INTERIM && fd_is_set(files->open_fds, fd))
        fd++;
    if (fd == NR_OPEN_INTERIM) {
        local_irq_restore(irq);
        return -EMFILE;
    }
    fd_set_bit(files->open_fds, fd);
    if (flags & O_CLOEXEC)
        fd_set_bit(files->close_on_exec, fd);
    else
        fd_clear_bit(files->close_on_exec, fd);
    files->next_fd = fd + 1;
    local_irq_restore(irq);
    return int(fd);
}

void put_unused_fd(unsigned fd)
{
    files_struct* files = current->files;
    unsigned long irq = local_irq_save();
    __put_unused_fd(files, fd);
    local_irq_restore(irq);
}

void fd_install(unsigned fd, file* f)
{
    files_struct* files = current->files;
    unsigned long irq = local_irq_save();
    WARN_ON(!fd_is_set(files->open_fds, fd) || files->fd_array[fd]);
    files->fd_array[fd] = f;
    local_irq_restore(irq);
}

int close_fd(unsigned fd)
{
    files_struct* files = current->files;
    if (!files || fd >= NR_OPEN_INTERIM)
        return -EBADF;
    unsigned long irq = local_irq_save();
    file* f = files->fd_array[fd];
    if (!f) {
        local_irq_restore(irq);
        return -EBADF;
    }
    files->fd_array[fd] = nullptr;
    __put_unused_fd(files, fd);
    local_irq_restore(irq);
    fput(f);
    return 0;
}

file* fget(unsigned fd) { return files_lookup_get(current->files, fd); }

file* fget_task(task_struct* task, unsigned fd)
{
    unsigned long irq = local_irq_save();
    file* f = files_lookup_get(task->files, fd);
    local_irq_restore(irq);
    return f;
}

void fput(file* f)
{
    if (!atomic_dec_and_test(&f->f_count))
        return;
    task_struct* task = current;
    // A task that returns to user mode releases the file there, with no
    // locks held. TODO(interim): kernel threads and interrupt handlers hand
    // the file to a deferred list once a work item runs it; until then the
    // release runs at once.
    if (!in_interrupt() && !(task->flags & PF_KTHREAD)) {
        f->f_task_work.func = ____fput;
        if (!task_work_add(task, &f->f_task_work, TWA_RESUME))
            return;
    }
    __fput(f);
}

int receive_fd(file* f, int __user* ufd, unsigned o_flags)
{
    int fd = get_unused_fd_flags(o_flags);
    if (fd < 0)
        return fd;
    if (ufd && put_user(fd, ufd)) {
        put_unused_fd(unsigned(fd));
        return -EFAULT;
    }
    fd_install(unsigned(fd), get_file(f));
    return fd;
}

}  // namespace orvek
