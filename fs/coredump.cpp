// Core dumps: when a core-dump signal kills a process, its other threads are
// parked, the output (a file named by the core pattern, or a pipe to a
// helper program) is opened and checked, the layout of the address space is
// taken, and the format's core writer fills the output through the dump_*
// primitives. Also the "kernel" sysctls that steer it.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/binfmts.h>
#include <orvek/coredump.h>
#include <orvek/cred.h>
#include <orvek/ctype.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fasync.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/path.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/uidgid.h>
#include <orvek/umh.h>
#include <orvek/user_namespace.h>
#include <orvek/utsname.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

#include "coredump_internal.h"

namespace orvek {

char core_pattern[128] = "core";
int core_uses_pid;
int core_pipe_limit;

namespace {

// The starting capacity of name buffers: raised to the largest ever
// needed, so that later dumps start large enough.
int core_name_size = 128;
// Pipe dumps in progress.
atomic_t core_dump_count;

// The descriptor at which a pipe program finds the dumping process's pidfd.
constexpr int COREDUMP_PIDFD_NUMBER = 3;
constexpr u32 CORE_LIMIT_UNLIMITED = ~0u;
// Dumpable mode 2: dumps are written as root to a path or pipe the
// administrator chose.
constexpr u32 SUID_DUMP_ROOT_MODE = 2;
// The dump size of a VMA that dumps its first page only if it holds an ELF
// header, settled once the map's lock is released.
constexpr unsigned long DUMP_SIZE_MAYBE_ELFHDR = 1;
// The most arguments of a pipe program: half the pattern's size.
constexpr int CORE_PIPE_MAX_ARGS = int(sizeof(core_pattern) / 2);
// Filter bits of the address space's flag word.
constexpr u32 DUMP_ANON_PRIVATE = 0x4;
constexpr u32 DUMP_ANON_SHARED = 0x8;
constexpr u32 DUMP_MAPPED_PRIVATE = 0x10;
constexpr u32 DUMP_MAPPED_SHARED = 0x20;
constexpr u32 DUMP_ELF_HEADERS = 0x40;

alignas(PAGE_SIZE) const char dump_zero_page[PAGE_SIZE] = {};

// ---- The name -----------------------------------------------------------

int expand_corename(core_name_buf* cn, int size)
{
    size = int(kmalloc_size_roundup(size_t(size)));
    char* corename = static_cast<char*>(krealloc(cn->corename, size_t(size), GFP_KERNEL));
    if (!corename)
        return -ENOMEM;
    if (size > core_name_size)
        core_name_size = size;
    cn->size = size;
    cn->corename = corename;
    return 0;
}

__printf(2, 0) int cn_vprintf(core_name_buf* cn, const char* fmt, va_list arg)
{
    for (;;) {
        int free = cn->size - cn->used;
        va_list copy;
        va_copy(copy, arg);
        int need = vsnprintf(cn->corename + cn->used, size_t(free), fmt, copy);
        va_end(copy);
        if (need < free) {
            cn->used += need;
            return 0;
        }
        if (expand_corename(cn, cn->used + need + 1))
            return -ENOMEM;
    }
}

__printf(2, 3) int cn_printf(core_name_buf* cn, const char* fmt, ...)
{
    va_list arg;
    va_start(arg, fmt);
    int ret = cn_vprintf(cn, fmt, arg);
    va_end(arg);
    return ret;
}

// A piece that must not change the directory of the name: "." and ".."
// lose their first character to "!", an empty piece becomes "!", and every
// "/" becomes "!".
__printf(2, 3) int cn_esc_printf(core_name_buf* cn, const char* fmt, ...)
{
    int cur = cn->used;
    va_list arg;
    va_start(arg, fmt);
    int ret = cn_vprintf(cn, fmt, arg);
    va_end(arg);
    if (ret)
        return ret;
    int len = cn->used - cur;
    if ((len == 1 && cn->corename[cur] == '.') ||
        (len == 2 && cn->corename[cur] == '.' && cn->corename[cur + 1] == '.'))
        cn->corename[cur] = '!';
    if (cn->used == cur)
        ret = cn_printf(cn, "!");
    for (; cur < cn->used; ++cur)
        if (cn->corename[cur] == '/')
            cn->corename[cur] = '!';
    return ret;
}

// %f (full false) or %E (full true): the executable's name or path.
int cn_print_exe_file(core_name_buf* cn, bool name_only)
{
    file* exe_file = get_mm_exe_file(current->mm);
    if (!exe_file)
        return cn_esc_printf(cn, "%s (path unknown)", current->comm);
    int ret;
    if (name_only) {
        ret = cn_esc_printf(cn, "%s", reinterpret_cast<const char*>(exe_file->f_path.dentry->d_name.name));
    } else {
        char* pathbuf = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
        if (!pathbuf) {
            ret = -ENOMEM;
        } else {
            char* path = file_path(exe_file, pathbuf, PATH_MAX);
            ret = IS_ERR(path) ? int(PTR_ERR(path)) : cn_esc_printf(cn, "%s", path);
            kfree(pathbuf);
        }
    }
    fput(exe_file);
    return ret;
}

}  // namespace

int format_corename(core_name_buf* cn, core_dump_job* job, int** argv, int* argc, bool* ispipe)
{
    const cred* c = current_cred();
    const char* pat_ptr = core_pattern;
    *ispipe = *pat_ptr == '|';
    bool was_space = false;
    bool pid_in_pattern = false;
    int err = 0;

    cn->used = 0;
    cn->corename = nullptr;
    if (expand_corename(cn, core_name_size))
        return -ENOMEM;
    cn->corename[0] = '\0';

    if (*ispipe) {
        *argv = static_cast<int*>(kmalloc_array(CORE_PIPE_MAX_ARGS, sizeof(**argv), GFP_KERNEL));
        if (!*argv)
            return -ENOMEM;
        (*argv)[(*argc)++] = 0;
        ++pat_ptr;
        if (!*pat_ptr)
            return -ENOMEM;
    }

    while (*pat_ptr) {
        // A pipe pattern is split at blanks of the pattern itself; text a
        // token produces stays within its argument.
        if (*ispipe) {
            if (isspace(static_cast<unsigned char>(*pat_ptr))) {
                if (cn->used != 0)
                    was_space = true;
                pat_ptr++;
                continue;
            }
            if (was_space) {
                was_space = false;
                err = cn_printf(cn, "%c", '\0');
                if (err)
                    return err;
                (*argv)[(*argc)++] = cn->used;
            }
        }
        if (*pat_ptr == '%') {
            switch (*++pat_ptr) {
            case 0:
                goto out;
            case '%':
                err = cn_printf(cn, "%c", '%');
                break;
            case 'p':
                pid_in_pattern = true;
                err = cn_printf(cn, "%d", __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr));
                break;
            case 'P':
                err = cn_printf(cn, "%d", __task_pid_nr_ns(current, PIDTYPE_TGID, &init_pid_ns));
                break;
            case 'i':
                err = cn_printf(cn, "%d", __task_pid_nr_ns(current, PIDTYPE_PID, nullptr));
                break;
            case 'I':
                err = cn_printf(cn, "%d", __task_pid_nr_ns(current, PIDTYPE_PID, &init_pid_ns));
                break;
            case 'u':
                err = cn_printf(cn, "%u", from_kuid(&init_user_ns, c->uid));
                break;
            case 'g':
                err = cn_printf(cn, "%u", from_kgid(&init_user_ns, c->gid));
                break;
            case 'd':
                err = cn_printf(cn, "%u", unsigned(job->mm_flags & MMF_DUMP_MODE));
                break;
            case 's':
                err = cn_printf(cn, "%d", job->siginfo->si_signo);
                break;
            case 't':
                err = cn_printf(cn, "%lld", static_cast<long long>(ktime_get_real_seconds()));
                break;
            case 'h':
                {
                    rwsem_read_guard guard(&uts_names_lock);
                    err = cn_esc_printf(cn, "%s", utsname()->nodename);
                }
                break;
            case 'e':
                err = cn_esc_printf(cn, "%s", current->comm);
                break;
            case 'f':
                err = cn_print_exe_file(cn, true);
                break;
            case 'E':
                err = cn_print_exe_file(cn, false);
                break;
            case 'c':
                err = cn_printf(cn, "%u", job->limit);
                break;
            case 'C':
                err = cn_printf(cn, "%u", job->cpu);
                break;
            case 'F':
                if (*ispipe) {
                    job->pidfd_pid = task_pid_type(current, PIDTYPE_TGID);
                    err = cn_printf(cn, "%d", COREDUMP_PIDFD_NUMBER);
                }
                break;
            default:
                break;
            }
            ++pat_ptr;
        } else {
            err = cn_printf(cn, "%c", *pat_ptr++);
        }
        if (err)
            return err;
    }

out:
    if (!*ispipe && !pid_in_pattern && core_uses_pid)
        return cn_printf(cn, ".%d", __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr));
    return 0;
}

// ---- Output primitives ------------------------------------------------------

namespace {

bool dump_interrupted() { return __fatal_signal_pending(current); }

int __dump_emit(core_dump_job* job, const void* addr, size_t nr)
{
    file* f = job->file;
    loff_t pos = f->f_pos;
    if (job->written + nr > job->limit)
        return 0;
    if (dump_interrupted())
        return 0;
    ssize_t n = __kernel_write(f, addr, nr, &pos);
    if (n != ssize_t(nr))
        return 0;
    f->f_pos = pos;
    job->written += u64(n);
    job->pos += u64(n);
    return 1;
}

// A seekable output gets a hole; a pipe gets zeroes.
int __dump_skip(core_dump_job* job, u64 nr)
{
    file* f = job->file;
    if (f->f_mode & FMODE_LSEEK) {
        if (dump_interrupted() || vfs_llseek(f, loff_t(nr), SEEK_CUR) < 0)
            return 0;
        job->pos += nr;
        return 1;
    }
    while (nr > PAGE_SIZE) {
        if (!__dump_emit(job, dump_zero_page, PAGE_SIZE))
            return 0;
        nr -= PAGE_SIZE;
    }
    return __dump_emit(job, dump_zero_page, size_t(nr));
}

}  // namespace

int dump_emit(core_dump_job* job, const void* data, size_t length)
{
    if (job->to_skip) {
        if (!__dump_skip(job, job->to_skip))
            return 0;
        job->to_skip = 0;
    }
    return __dump_emit(job, data, length);
}

void dump_skip(core_dump_job* job, size_t n) { job->to_skip += n; }

void dump_skip_to(core_dump_job* job, u64 position) { job->to_skip = position - job->pos; }

int dump_align(core_dump_job* job, unsigned alignment)
{
    if (alignment & (alignment - 1))
        return 0;
    if (alignment) {
        u64 target = job->pos + job->to_skip;
        job->to_skip += (alignment - (target & (alignment - 1))) & (alignment - 1);
    }
    return 1;
}

int dump_user_range(core_dump_job* job, unsigned long start, unsigned long length)
{
    for (unsigned long addr = start; addr < start + length; addr += PAGE_SIZE) {
        page* p = get_dump_page(addr);
        if (!p) {
            job->to_skip += PAGE_SIZE;
            continue;
        }
        int ok = dump_emit(job, page_address(p), PAGE_SIZE);
        put_page(p);
        if (!ok)
            return 0;
    }
    return 1;
}

// ---- The rendezvous -----------------------------------------------------

namespace {

// Sends SIGKILL to every other thread not yet past its own dump point; the
// threads to wait for.
int zap_process(task_struct* start, int exit_code)
{
    signal_struct* sig = start->signal;
    int nr = 0;
    sig->group_exit_code = exit_code;
    sig->group_flags = GRP_EXITING;
    sig->group_stop_count = 0;
    task_struct* t;
    for_each_thread(start, t) {
        task_clear_jobctl_pending(t, JOB_PENDING_MASK);
        if (t != current && !(t->flags & PF_POSTCOREDUMP)) {
            sigaddset(&t->pending.signal, SIGKILL);
            signal_wake_up(t, true);
            // User workers leave by themselves and never reach the
            // rendezvous; I/O workers do.
            if ((t->flags & (PF_USER_WORKER | PF_IO_WORKER)) != PF_USER_WORKER)
                nr++;
        }
    }
    return nr;
}

int zap_threads(task_struct* tsk, core_dump_rendezvous* cs, int exit_code)
{
    signal_struct* sig = tsk->signal;
    int nr = -EAGAIN;
    unsigned long irq = local_irq_save();
    if (!(sig->group_flags & GRP_EXITING) && !sig->exec_task) {
        sig->core_dump_state = cs;
        nr = zap_process(tsk, exit_code);
        fetch_andnot(&tsk->ti.flags, TIF_SIGPENDING);
        tsk->flags |= PF_DUMPCORE;
        atomic_set(&cs->nr_threads, nr);
    }
    local_irq_restore(irq);
    return nr;
}

int coredump_wait(int exit_code, core_dump_rendezvous* cs)
{
    init_completion(&cs->startup);
    cs->dumper.task = current;
    cs->dumper.next = nullptr;
    int core_waiters = zap_threads(current, cs, exit_code);
    if (core_waiters > 0) {
        wait_for_completion_state(&cs->startup, unsigned(TASK_UNINTERRUPTIBLE | TASK_FREEZABLE));
        // The threads have arrived; their registers are read only once
        // they are off the processor.
        for (core_dump_waiter* ptr = cs->dumper.next; ptr; ptr = ptr->next)
            wait_task_inactive(ptr->task, TASK_UNINTERRUPTIBLE);
    }
    return core_waiters;
}

void coredump_finish(bool core_dumped)
{
    signal_struct* sig = current->signal;
    core_dump_waiter* next;
    {
        unsigned long irq = local_irq_save();
        if (core_dumped && !__fatal_signal_pending(current))
            sig->group_exit_code |= CORE_DUMPED_FLAG;
        next = sig->core_dump_state->dumper.next;
        sig->core_dump_state = nullptr;
        local_irq_restore(irq);
    }
    // Each entry lives on its thread's stack: read the link before the
    // thread may leave.
    while (core_dump_waiter* curr = next) {
        next = curr->next;
        task_struct* task = curr->task;
        smp_store_mb(curr->task, nullptr);
        wake_up_process(task);
    }
}

// ---- The pipe program ---------------------------------------------------

// Runs in the new helper process before it executes the program.
int umh_coredump_setup(usermodehelper_info* info, cred*)
{
    auto* job = static_cast<core_dump_job*>(info->data);
    if (job->pidfd_pid) {
        file* pidfs_file = nullptr;
        int fd = pidfd_prepare(job->pidfd_pid, 0, &pidfs_file);
        if (fd < 0)
            return fd;
        put_unused_fd(unsigned(fd));
        int err = replace_fd(COREDUMP_PIDFD_NUMBER, pidfs_file, 0);
        fput(pidfs_file);
        if (err < 0)
            return err;
    }
    file* files[2];
    int err = create_pipe_files(files, 0);
    if (err)
        return err;
    job->file = files[1];
    err = replace_fd(0, files[0], 0);
    fput(files[0]);
    if (err < 0)
        return err;
    // A crashing pipe program is recognised by this limit.
    current->signal->rlimits[RLIMIT_CORE_INDEX][0] = 1;
    current->signal->rlimits[RLIMIT_CORE_INDEX][1] = 1;
    return 0;
}

// Lets the program see the end of its input, then waits until it has
// closed its end: one reader left, the dumper counted as one.
void wait_for_dump_helpers(file* f)
{
    pipe_info* pipe = get_pipe_info(f, false);
    if (!pipe)
        return;
    pipe_lock(pipe);
    pipe->readers++;
    pipe->writers--;
    wake_up_interruptible_sync(&pipe->rd_wait);
    kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
    pipe_unlock(pipe);
    wait_event_interruptible(pipe->rd_wait, READ_ONCE(pipe->readers) == 1);
    pipe_lock(pipe);
    pipe->readers--;
    pipe->writers++;
    pipe_unlock(pipe);
}

// ---- The VMA snapshot ---------------------------------------------------

unsigned long vma_dump_size(vm_area_struct* vma, u32 mm_flags)
{
    const unsigned long whole = vma->vm_end - vma->vm_start;
    // Special mappings (the vDSO) are always dumped; the platform names no
    // mapping of its own.
    if (vma->vm_ops && vma->vm_ops->name && vma->vm_ops->name(vma))
        return whole;
    if (vma->vm_flags & (VM_DONTDUMP | VM_IO))
        return 0;
    if (vma->vm_flags & VM_SHARED) {
        // A shared mapping of an unlinked file is shared anonymous memory.
        bool anon = !vma->vm_file || file_inode(vma->vm_file)->i_nlink == 0;
        return (mm_flags & (anon ? DUMP_ANON_SHARED : DUMP_MAPPED_SHARED)) ? whole : 0;
    }
    if (vma->anon_vma && (mm_flags & DUMP_ANON_PRIVATE))
        return whole;
    if (!vma->vm_file)
        return 0;
    if (mm_flags & DUMP_MAPPED_PRIVATE)
        return whole;
    // The first page of a mapped ELF file lets a debugger identify the
    // build of an executable or library.
    if ((mm_flags & DUMP_ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
        if (file_inode(vma->vm_file)->i_mode & 0111)
            return PAGE_SIZE;
        return DUMP_SIZE_MAYBE_ELFHDR;
    }
    return 0;
}

void free_vma_snapshot(core_dump_job* job)
{
    if (!job->vma_table)
        return;
    for (u32 i = 0; i < job->vma_count; i++)
        if (job->vma_table[i].file)
            fput(job->vma_table[i].file);
    kvfree(job->vma_table);
    job->vma_table = nullptr;
}

bool dump_vma_snapshot(core_dump_job* job)
{
    mm_struct* mm = current->mm;
    if (mmap_write_lock_killable(mm))
        return false;
    job->vma_data_size = 0;
    job->vma_count = u32(mm->vma_count);
    job->vma_table = static_cast<core_vma_entry*>(
        kvmalloc(size_t(job->vma_count ? job->vma_count : 1) * sizeof(core_vma_entry), GFP_KERNEL));
    if (!job->vma_table) {
        mmap_write_unlock(mm);
        return false;
    }
    u32 i = 0;
    VMA_ITERATOR(vmi, mm, 0);
    vm_area_struct* vma;
    for_each_vma(vmi, vma) {
        if (i == job->vma_count)
            break;
        core_vma_entry* m = &job->vma_table[i++];
        m->start = vma->vm_start;
        m->end = vma->vm_end;
        m->flags = vma->vm_flags;
        m->pgoff = vma->vm_pgoff;
        m->file = vma->vm_file ? get_file(vma->vm_file) : nullptr;
        m->dump_size = vma_dump_size(vma, job->mm_flags);
    }
    job->vma_count = i;
    mmap_write_unlock(mm);

    for (i = 0; i < job->vma_count; i++) {
        core_vma_entry* m = &job->vma_table[i];
        if (m->dump_size == DUMP_SIZE_MAYBE_ELFHDR) {
            u8 magic[4];
            bool elf = !copy_from_user(magic, reinterpret_cast<const void __user*>(m->start), 4) &&
                       magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
            m->dump_size = elf ? PAGE_SIZE : 0;
        }
        job->vma_data_size += u32(m->dump_size);
    }
    return true;
}

// ---- The core file --------------------------------------------------------

// The checks that keep a core from being written into a file someone else
// prepared: one link, still in its directory, regular, owned by the dumping
// file-system uid, mode 0600 (group-execute aside), writable and emptied.
bool core_file_acceptable(file* cfile, const char* name)
{
    inode* ino = file_inode(cfile);
    if (ino->i_nlink > 1)
        return false;
    if (d_unhashed(cfile->f_path.dentry))
        return false;
    if (!S_ISREG(ino->i_mode))
        return false;
    mnt_idmap* idmap = mnt_idmap_of(cfile->f_path.mnt);
    if (!vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, ino), current_fsuid())) {
        printk_ratelimited(KERN_INFO "Core dump to %s aborted: cannot preserve file owner\n", name);
        return false;
    }
    if ((ino->i_mode & 0677) != 0600) {
        printk_ratelimited(KERN_INFO "Core dump to %s aborted: cannot preserve file permissions\n", name);
        return false;
    }
    if (!(cfile->f_mode & FMODE_CAN_WRITE))
        return false;
    if (do_truncate(idmap, cfile->f_path.dentry, 0, 0, cfile))
        return false;
    return true;
}

constexpr int CORE_OPEN_FLAGS = int(O_CREAT | O_EXCL | O_NOFOLLOW | O_LARGEFILE | O_WRONLY);

file* open_core_file(const char* name, bool need_suid_safe)
{
    if (need_suid_safe) {
        // Relative to the initial task's root, never the caller's, and an
        // existing entry makes the create fail.
        path root;
        task_struct* init = &init_task;
        {
            spin_guard guard(&init->fs->lock);
            root = init->fs->root;
            path_get(&root);
        }
        file* f = file_open_root(&root, name, CORE_OPEN_FLAGS, 0600);
        path_put(&root);
        return f;
    }
    // An old core (or whatever else has the name) goes first.
    if (filename* n = getname_kernel(name); !IS_ERR(n))
        do_unlinkat(AT_FDCWD, n);
    return filp_open(name, CORE_OPEN_FLAGS, 0600);
}

}  // namespace

void do_coredump(const kernel_siginfo* siginfo)
{
    core_dump_rendezvous core_state;
    core_name_buf cn = {};
    mm_struct* mm = current->mm;
    binfmt* fmt = mm ? mm->exec_format : nullptr;
    int retval = 0;
    bool need_suid_safe = false;
    int* argv = nullptr;
    int argc = 0;
    bool core_dumped = false;
    bool ispipe = false;
    bool counted_pipe = false;
    char** helper_argv = nullptr;
    const cred* old_cred;
    cred* c;
    core_dump_job job = {
        .siginfo = siginfo,
        .limit = current->signal->rlimits[RLIMIT_CORE_INDEX][0],
        .mm_flags = mm ? u32(mm->mm_flags) : 0,
        .cpu = 0,
        .written = 0,
        .pos = 0,
        .to_skip = 0,
        .vma_count = 0,
        .vma_data_size = 0,
    };

    if (!fmt || !fmt->core_dump)
        return;
    if (!(job.mm_flags & MMF_DUMP_MODE))
        return;
    c = prepare_creds();
    if (!c)
        return;
    // A set-id program's dump is written as root, to a place the
    // administrator chose: an absolute path or a pipe.
    if ((job.mm_flags & MMF_DUMP_MODE) == SUID_DUMP_ROOT_MODE) {
        c->fsuid = GLOBAL_ROOT_UID;
        need_suid_safe = true;
    }
    retval = coredump_wait(siginfo->si_signo, &core_state);
    if (retval < 0)
        goto fail_creds;

    old_cred = override_creds(c);

    retval = format_corename(&cn, &job, &argv, &argc, &ispipe);
    if (retval < 0) {
        printk(KERN_WARNING "format_corename failed\n");
        printk(KERN_WARNING "Aborting core\n");
        goto fail_unlock;
    }

    if (ispipe) {
        if (job.limit == 1) {
            // The pipe program itself crashed: dumping it would start
            // another program, and so on.
            printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 1\n",
                   __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr), current->comm);
            printk(KERN_WARNING "Aborting core\n");
            goto fail_unlock;
        }
        job.limit = CORE_LIMIT_UNLIMITED;
        counted_pipe = true;
        int dump_count = atomic_inc_return(&core_dump_count);
        if (core_pipe_limit && core_pipe_limit < dump_count) {
            printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n",
                   __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr), current->comm);
            printk(KERN_WARNING "Skipping core dump\n");
            goto fail_dropcount;
        }
        helper_argv = static_cast<char**>(kmalloc_array(size_t(argc) + 1, sizeof(*helper_argv), GFP_KERNEL));
        if (!helper_argv) {
            printk(KERN_WARNING "%s failed to allocate memory\n", "do_coredump");
            goto fail_dropcount;
        }
        for (int i = 0; i < argc; i++)
            helper_argv[i] = cn.corename + argv[i];
        helper_argv[argc] = nullptr;
        retval = -ENOMEM;
        if (usermodehelper_info* sub_info = call_usermodehelper_setup(
                helper_argv[0], helper_argv, nullptr, GFP_KERNEL, umh_coredump_setup, nullptr, &job))
            retval = call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);
        if (retval) {
            printk(KERN_INFO "Core dump to |%s pipe failed\n", cn.corename);
            goto close_fail;
        }
    } else {
        if (job.limit < fmt->min_coredump)
            goto fail_unlock;
        if (need_suid_safe && cn.corename[0] != '/') {
            printk(KERN_WARNING "Pid %d(%s) can only dump core to fully qualified path!\n",
                   __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr), current->comm);
            printk(KERN_WARNING "Skipping core dump\n");
            goto fail_unlock;
        }
        file* cfile = open_core_file(cn.corename, need_suid_safe);
        if (IS_ERR(cfile))
            goto fail_unlock;
        job.file = cfile;
        if (!core_file_acceptable(cfile, cn.corename))
            goto close_fail;
    }

    if (unshare_files())
        goto close_fail;
    if (!dump_interrupted()) {
        // A pipe program whose set-up made no pipe gets nothing.
        if (!job.file) {
            printk(KERN_INFO "Core dump to |%s disabled\n", cn.corename);
            goto close_fail;
        }
        if (!dump_vma_snapshot(&job))
            goto close_fail;
        bool regular = S_ISREG(file_inode(job.file)->i_mode);
        superblock* sb = file_inode(job.file)->i_sb;
        if (regular)
            sb_start_write(sb);
        core_dumped = fmt->core_dump(&job) != 0;
        // The last skip becomes a zero byte, so that the file has its full
        // length.
        if (job.to_skip) {
            job.to_skip--;
            dump_emit(&job, "", 1);
        }
        if (regular)
            sb_end_write(sb);
        free_vma_snapshot(&job);
    }
    if (ispipe && core_pipe_limit)
        wait_for_dump_helpers(job.file);
close_fail:
    if (job.file)
        filp_close(job.file, nullptr);
fail_dropcount:
    if (counted_pipe)
        atomic_dec(&core_dump_count);
fail_unlock:
    kfree(helper_argv);
    kfree(argv);
    kfree(cn.corename);
    coredump_finish(core_dumped);
    revert_creds(old_cred);
fail_creds:
    put_cred(c);
}

// ---- Sysctls ----------------------------------------------------------------

void validate_coredump_safety()
{
    if (suid_dumpable == int(SUID_DUMP_ROOT_MODE) && core_pattern[0] != '/' && core_pattern[0] != '|') {
        printk(KERN_WARNING "Unsafe core_pattern used with fs.suid_dumpable=2.\n");
        printk(KERN_WARNING "Pipe handler or fully qualified core dump path required.\n");
        printk(KERN_WARNING "Set kernel.core_pattern before fs.suid_dumpable.\n");
    }
}

namespace {

int proc_dostring_coredump(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int error = proc_dostring(table, write, buffer, lenp, ppos);
    if (!error)
        validate_coredump_safety();
    return error;
}

ctl_table coredump_sysctls[] = {
    {.procname = "core_uses_pid", .data = &core_uses_pid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "core_pattern", .data = core_pattern, .maxlen = int(sizeof(core_pattern)), .mode = 0644,
     .proc_handler = proc_dostring_coredump},
    {.procname = "core_pipe_limit", .data = &core_pipe_limit, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};

int coredump_sysctls_initcall()
{
    init_fs_coredump_sysctls();
    return 0;
}

}  // namespace

void init_fs_coredump_sysctls() { register_sysctl_init("kernel", coredump_sysctls, "coredump_sysctls"); }
fs_initcall(coredump_sysctls_initcall);

}  // namespace orvek
