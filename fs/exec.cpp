// Program execution, first half: the record of one exec, the copying of the
// argument and environment strings into a fresh address space, the opening
// of the file with its write denial, the format registry and the search
// through the formats. The commit and the new stack are fs/exec_commit.cpp.
#include <orvek/binfmts.h>
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/kmod.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/module.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/process_calls.h>
#include <orvek/ptrace.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>
#include <orvek/arch/mmu_context.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/syscall.h>

#include "exec_internal.h"
#include "internal.h"

namespace orvek {

namespace {

// The format list, searched from the head. Its reader/writer lock is nothing
// on this single-processor build.
constinit list_head formats = {&formats, &formats};

}  // namespace

// ---- The format registry ----

void __register_binfmt(binfmt* fmt, int insert)
{
    if (insert)
        list_add(&fmt->lh, &formats);
    else
        list_add_tail(&fmt->lh, &formats);
}

void unregister_binfmt(binfmt* fmt)
{
    list_del(&fmt->lh);
    fmt->lh.next = reinterpret_cast<list_head*>(0x100);
    fmt->lh.prev = reinterpret_cast<list_head*>(0x122);
}

void set_binfmt(binfmt* fmt)
{
    mm_struct* mm = current->mm;
    if (mm->exec_format)
        module_put(mm->exec_format->owner);
    mm->exec_format = fmt;
    if (fmt)
        __module_get(fmt->owner);
}

// ---- The record ----

namespace {

// The charge of the argument pages: the new stack's pages count as the
// caller's anonymous memory while the exec is prepared.
void acct_arg_size_pages(bprm* b, unsigned long pages)
{
    mm_struct* mm = current->mm;
    long diff = long(pages) - long(b->stack_vma_pages);
    if (!mm || !diff)
        return;
    b->stack_vma_pages = pages;
    add_mm_counter(mm, MM_ANONPAGES, diff);
}

// The one-page stack area of the new address space.
int bprm_mm_init(bprm* b)
{
    mm_struct* mm = mm_alloc();
    if (!mm)
        return -ENOMEM;
    b->new_mm = mm;
    b->stack_limit[0] = current->signal->rlimits[RLIMIT_STACK_INDEX][0];
    b->stack_limit[1] = current->signal->rlimits[RLIMIT_STACK_INDEX][1];
    vm_area_struct* vma = vm_area_alloc(mm);
    if (!vma)
        return -ENOMEM;
    if (mmap_write_lock_killable(mm)) {
        vm_area_free(vma);
        return -EINTR;
    }
    vma->vm_ops = nullptr;
    vma->vm_end = EXEC_STACK_TOP;
    vma->vm_start = EXEC_STACK_TOP - PAGE_SIZE;
    vma->vm_flags = exec_stack_flags() | VM_STACK_INCOMPLETE_SETUP;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    int err = insert_vm_struct(mm, vma);
    if (err) {
        mmap_write_unlock(mm);
        vm_area_free(vma);
        return err;
    }
    mm->total_vm = mm->stack_vm = 1;
    mmap_write_unlock(mm);
    b->stack_vma = vma;
    b->arg_pos = vma->vm_end - sizeof(void*);
    return 0;
}

}  // namespace

unsigned long exec_stack_flags()
{
    unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN | VM_ACCOUNT;
    if (current->personality & READ_IMPLIES_EXEC)
        flags |= VM_EXEC;
    return flags;
}

void acct_arg_size(bprm* b, unsigned long pages) { acct_arg_size_pages(b, pages); }

bprm* alloc_bprm(int fd, filename* name)
{
    auto* b = static_cast<bprm*>(kzalloc(sizeof(bprm), GFP_KERNEL));
    if (!b)
        return static_cast<bprm*>(ERR_PTR(-ENOMEM));
    int err = -ENOMEM;
    if (fd == AT_FDCWD || name->name[0] == '/') {
        b->filename = name->name;
    } else {
        if (name->name[0] == '\0') {
            b->fd_path = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
            b->comm_from_dentry = 1;
        } else {
            b->fd_path = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, name->name);
        }
        if (!b->fd_path)
            goto fail;
        b->filename = b->fd_path;
    }
    b->interp_name = b->filename;
    err = bprm_mm_init(b);
    if (err)
        goto fail;
    return b;
fail:
    free_bprm(b);
    return static_cast<bprm*>(ERR_PTR(err));
}

namespace {

void do_close_execat(file* f)
{
    if (!f)
        return;
    allow_write_access(f);
    fput(f);
}

}  // namespace

void free_bprm(bprm* b)
{
    if (b->new_mm) {
        acct_arg_size_pages(b, 0);
        mmput(b->new_mm);
    }
    if (b->new_cred) {
        fs_struct* fs = current->fs;
        if (fs)
            fs->in_exec = 0;
        mutex_unlock(&current->signal->cred_guard_mutex);
        abort_creds(b->new_cred);
    }
    do_close_execat(b->file);
    if (b->exec_file)
        fput(b->exec_file);
    if (b->interp_name != b->filename)
        kfree(b->interp_name);
    kfree(b->fd_path);
    kfree(b);
}

int bprm_change_interp(const char* interp, bprm* b)
{
    if (b->interp_name != b->filename)
        kfree(b->interp_name);
    b->interp_name = b->filename;
    char* copy = kstrdup(interp, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    b->interp_name = copy;
    return 0;
}

// ---- The argument pages ----

page* get_arg_page(bprm* b, unsigned long pos, bool write)
{
    mm_struct* mm = b->new_mm;
    vm_area_struct* vma = b->stack_vma;
    if (write && pos < vma->vm_start) {
        mmap_write_lock(mm);
        int ret = expand_downwards(vma, pos);
        if (ret < 0) {
            mmap_write_unlock(mm);
            return nullptr;
        }
        mmap_write_downgrade(mm);
    } else {
        mmap_read_lock(mm);
    }
    page* pg = nullptr;
    int locked = 1;
    long got = get_user_pages_remote(mm, pos, 1, write ? (FOLL_FORCE | FOLL_WRITE) : FOLL_FORCE, &pg, &locked);
    if (locked)
        mmap_read_unlock(mm);
    if (got <= 0)
        return nullptr;
    if (write)
        acct_arg_size_pages(b, vma_pages(vma));
    return pg;
}

namespace {

// The argument page a copy holds, kept from one string of a vector to the
// next: consecutive strings mostly share a page, which is then looked up
// once. Released before anything else touches the new stack.
struct arg_page_hold {
    page* pg;
    unsigned long start;  // the page's user address
};

void release_arg_page(arg_page_hold* held)
{
    if (held->pg)
        put_page(held->pg);
    held->pg = nullptr;
}

// Copies len bytes ending at b->arg_pos + len from src (user or kernel)
// backwards, page by page, through the held page: 0, -E2BIG (no page),
// -EFAULT or -ERESTARTNOHAND.
int copy_backwards(bprm* b, const char* ksrc, const char __user* usrc, unsigned long len, arg_page_hold* held)
{
    unsigned long pos = b->arg_pos + len;  // the end of the copy
    unsigned long left = len;
    while (left > 0) {
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
        cond_resched();
        // The chunk that falls into the page holding the current end; an
        // end at a page start belongs to the previous page.
        unsigned long offset = pos % PAGE_SIZE;
        if (offset == 0)
            offset = PAGE_SIZE;
        unsigned long chunk = offset < left ? offset : left;
        pos -= chunk;
        left -= chunk;
        unsigned long page_start = pos & ~(PAGE_SIZE - 1);
        if (!held->pg || held->start != page_start) {
            release_arg_page(held);
            held->pg = get_arg_page(b, pos, true);
            held->start = page_start;
            if (!held->pg)
                return -E2BIG;
        }
        char* dst = static_cast<char*>(page_address(held->pg)) + (pos - page_start);
        if (ksrc)
            memcpy(dst, ksrc + left, chunk);
        else if (copy_from_user(dst, usrc + left, chunk))
            return -EFAULT;
    }
    return 0;
}

// The user pointer at index nr of a vector.
const char __user* get_user_arg_ptr(const char __user* const __user* argv, int nr)
{
    u32 native = 0;
    if (get_user(native, reinterpret_cast<const u32 __user*>(argv) + nr))
        return static_cast<const char __user*>(ERR_PTR(-EFAULT));
    return reinterpret_cast<const char __user*>(static_cast<uintptr_t>(native));
}

// The strings of a user vector: a count, -EFAULT, -E2BIG or -ERESTARTNOHAND.
int count_user(const char __user* const __user* argv, int max)
{
    int i = 0;
    if (!argv)
        return 0;
    for (;;) {
        const char __user* p = get_user_arg_ptr(argv, i);
        if (!p)
            break;
        if (IS_ERR(p))
            return -EFAULT;
        if (i >= max)
            return -E2BIG;
        ++i;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
        cond_resched();
    }
    return i;
}

int count_strings_kernel(const char* const* argv)
{
    int i = 0;
    if (!argv)
        return 0;
    for (; argv[i]; ++i) {
        if (i >= MAX_ARG_STRINGS)
            return -E2BIG;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
    }
    return i;
}

}  // namespace

namespace {

int copy_user_string(const char __user* const __user* argv, int nr, bprm* b, arg_page_hold* held)
{
    const char __user* str = get_user_arg_ptr(argv, nr);
    if (IS_ERR(str))
        return -EFAULT;
    long len = strnlen_user(str, long(MAX_ARG_STRLEN));
    if (!len)
        return -EFAULT;
    if (static_cast<unsigned long>(len) > MAX_ARG_STRLEN)
        return -E2BIG;
    if (b->arg_pos - b->arg_floor < static_cast<unsigned long>(len))
        return -E2BIG;
    b->arg_pos -= static_cast<unsigned long>(len);
    return copy_backwards(b, nullptr, str, static_cast<unsigned long>(len), held);
}

int copy_kernel_string(const char* arg, bprm* b, arg_page_hold* held)
{
    unsigned long len = strnlen(arg, MAX_ARG_STRLEN) + 1;
    if (len > MAX_ARG_STRLEN)
        return -E2BIG;
    if (b->arg_pos - b->arg_floor < len)
        return -E2BIG;
    b->arg_pos -= len;
    return copy_backwards(b, arg, nullptr, len, held);
}

// Copies argc user strings of argv, last first, through the held page: 0 or
// a negative error.
int copy_strings(int argc, const char __user* const __user* argv, bprm* b, arg_page_hold* held)
{
    int ret = 0;
    while (!ret && argc-- > 0)
        ret = copy_user_string(argv, argc, b, held);
    return ret;
}

}  // namespace

int copy_string_kernel(const char* arg, bprm* b)
{
    arg_page_hold held = {nullptr, 0};
    int ret = copy_kernel_string(arg, b, &held);
    release_arg_page(&held);
    return ret;
}

namespace {

int copy_strings_kernel(int argc, const char* const* argv, bprm* b, arg_page_hold* held)
{
    // The copy of each string checks for a fatal signal and offers to
    // reschedule before each of its chunks.
    int ret = 0;
    while (!ret && argc-- > 0)
        ret = copy_kernel_string(argv[argc], b, held);
    return ret;
}

// The name, the environment and the arguments of one exec, copied through
// one held page: together they mostly fit in the stack's top page, which is
// then pinned once instead of once per vector. The page is released before
// the exec goes on.
int copy_exec_strings(bprm* b, const char __user* const __user* uargv, const char __user* const __user* uenvp,
                      const char* const* kargv, const char* const* kenvp)
{
    arg_page_hold held = {nullptr, 0};
    int ret = copy_kernel_string(b->filename, b, &held);
    if (ret < 0)
        goto out;
    b->execfn_pos = b->arg_pos;
    ret = kenvp ? copy_strings_kernel(b->envc, kenvp, b, &held) : copy_strings(b->envc, uenvp, b, &held);
    if (ret < 0)
        goto out;
    ret = kargv ? copy_strings_kernel(b->argc, kargv, b, &held) : copy_strings(b->argc, uargv, b, &held);
out:
    release_arg_page(&held);
    return ret;
}

}  // namespace

int bprm_stack_limits(bprm* b)
{
    // A quarter of the stack limit, so that the program keeps room for its
    // own stack, at most 6 MiB and at least the old fixed 32 pages.
    unsigned long limit = b->stack_limit[0] / 4;
    if (limit > 0x600000)
        limit = 0x600000;
    if (limit < MAX_ARG_STRLEN)
        limit = MAX_ARG_STRLEN;
    unsigned long ptr_size = static_cast<unsigned long>((b->argc > 1 ? b->argc : 1) + b->envc) * sizeof(void*);
    if (limit <= ptr_size)
        return -E2BIG;
    limit -= ptr_size;
    b->arg_floor = b->arg_pos - limit;
    return 0;
}

int remove_arg_zero(bprm* b)
{
    if (!b->argc)
        return 0;
    for (;;) {
        unsigned long offset = b->arg_pos & (PAGE_SIZE - 1);
        page* pg = get_arg_page(b, b->arg_pos, false);
        if (!pg)
            return -EFAULT;
        const char* kaddr = static_cast<const char*>(page_address(pg));
        bool found = false;
        for (; offset < PAGE_SIZE; ++offset, ++b->arg_pos) {
            if (kaddr[offset] == '\0') {
                found = true;
                break;
            }
        }
        put_page(pg);
        if (found)
            break;
    }
    b->arg_pos++;
    b->argc--;
    return 0;
}

// ---- Opening the file ----

int deny_write_access(file* f)
{
    inode* ino = file_inode(f);
    int c = atomic_read(&ino->i_writecount);
    for (;;) {
        if (c > 0)
            return -ETXTBSY;
        int old = atomic_cmpxchg(&ino->i_writecount, c, c - 1);
        if (old == c)
            return 0;
        c = old;
    }
}

void allow_write_access(file* f)
{
    if (f)
        atomic_inc(&file_inode(f)->i_writecount);
}

namespace {

file* do_open_execat(int fd, filename* name, int flags)
{
    if (flags & ~int(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return static_cast<file*>(ERR_PTR(-EINVAL));
    open_flags op = {};
    op.open_flag = int(O_LARGEFILE | FMODE_EXEC);
    op.acc_mode = MAY_EXEC;
    op.intent = int(LOOKUP_OPEN);
    op.lookup_flags = (flags & int(AT_SYMLINK_NOFOLLOW)) ? 0 : int(LOOKUP_FOLLOW);
    if (flags & int(AT_EMPTY_PATH))
        op.lookup_flags |= int(LOOKUP_EMPTY);
    file* f = do_filp_open(fd, name, &op);
    if (IS_ERR(f))
        return f;
    // Only a regular file on a mount that allows execution runs; the open
    // check already refused most others, a file system that lets one
    // through is at fault.
    if (WARN_ON_ONCE(!S_ISREG(file_inode(f)->i_mode)) || path_noexec(&f->f_path)) {
        fput(f);
        return static_cast<file*>(ERR_PTR(-EACCES));
    }
    int err = deny_write_access(f);
    if (err) {
        fput(f);
        return static_cast<file*>(ERR_PTR(err));
    }
    return f;
}

}  // namespace

file* open_exec(const char* name)
{
    filename* fn = getname_kernel(name);
    if (IS_ERR(fn))
        return static_cast<file*>(static_cast<void*>(fn));
    file* f = do_open_execat(AT_FDCWD, fn, 0);
    putname(fn);
    return f;
}

// ---- The search through the formats ----

namespace {

bool printable(char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e); }

int search_binary_handler(bprm* b)
{
    bool need_retry = true;
    int retval;
    for (;;) {
        retval = -ENOENT;
        list_head* pos;
        list_for_each(pos, &formats) {
            binfmt* fmt = container_of(pos, binfmt, lh);
            if (!try_module_get(fmt->owner))
                continue;
            retval = fmt->load_binary(b);
            module_put(fmt->owner);
            if (b->committed || retval != -ENOEXEC)
                return retval;
        }
        if (!need_retry)
            return retval;
        need_retry = false;
        if (printable(b->head[0]) && printable(b->head[1]) && printable(b->head[2]) && printable(b->head[3]))
            return retval;
        unsigned int magic = (unsigned(u8(b->head[2])) << 8) | u8(b->head[3]);
        if (request_module("binfmt-%04x", magic) < 0)
            return retval;
    }
}

int prepare_binprm(bprm* b)
{
    memset(b->head, 0, BINPRM_BUF_SIZE);
    loff_t pos = 0;
    ssize_t n = kernel_read(b->file, b->head, BINPRM_BUF_SIZE, &pos);
    return n < 0 ? int(n) : 0;
}

int exec_binprm(bprm* b)
{
    for (int depth = 0;; ++depth) {
        if (depth >= EXEC_MAX_PASSES)
            return -ELOOP;
        int ret = prepare_binprm(b);
        if (ret < 0)
            return ret;
        ret = search_binary_handler(b);
        if (ret < 0)
            return ret;
        file* exec = b->interpreter_file;
        if (!exec)
            return 0;
        b->interpreter_file = nullptr;
        allow_write_access(b->file);
        if (b->pass_execfd) {
            if (b->exec_file) {
                fput(b->file);
                b->file = exec;
                return -ENOEXEC;
            }
            b->exec_file = b->file;
        } else {
            fput(b->file);
        }
        b->file = exec;
    }
}

// The file-system context: shared with a task outside this process makes
// the exec unsafe; otherwise the context is marked for the duration.
void check_unsafe_exec(bprm* b)
{
    task_struct* p = current;
    if (p->ptrace_flags & TRACE_ATTACHED)
        b->unsafe_mask |= LSM_UNSAFE_PTRACE;
    if (READ_ONCE(p->atomic_flags) & (1ul << PFA_NO_NEW_PRIVS))
        b->unsafe_mask |= LSM_UNSAFE_NO_NEW_PRIVS;
    fs_struct* fs = p->fs;
    if (!fs)
        return;
    int n_fs = 0;
    task_struct* t;
    {
        rcu_read_guard rcu;
        for_each_thread(p, t) {
            if (t->fs == fs)
                n_fs++;
        }
    }
    spin_guard guard(&fs->lock);
    if (fs->users > n_fs)
        b->unsafe_mask |= LSM_UNSAFE_SHARE;
    else
        fs->in_exec = 1;
}

int bprm_execve(bprm* b, int fd, filename* name, int flags)
{
    int retval = mutex_lock_interruptible(&current->signal->cred_guard_mutex);
    if (retval)
        return -ERESTARTNOINTR;
    b->new_cred = prepare_exec_creds();
    if (!b->new_cred) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        return -ENOMEM;
    }
    check_unsafe_exec(b);
    current->in_execve = 1;

    file* f = do_open_execat(fd, name, flags);
    retval = int(PTR_ERR(f));
    if (IS_ERR(f))
        goto out_unmark;
    b->file = f;
    // A /dev/fd name whose descriptor closes at exec will not exist for an
    // interpreter to open.
    if (b->fd_path && get_close_on_exec(unsigned(fd)))
        b->exec_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;

    {
        // The id the tracer knew the task by: de-threading may change it.
        int old_vpid = 0;
        {
            rcu_read_guard rcu;
            if (task_struct* parent = current->tracer)
                old_vpid = __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(parent));
        }

        retval = exec_binprm(b);
        if (retval < 0)
            goto out;

        // Tell a tracer: an exec event stop when it asked for one, a plain
        // SIGTRAP for a tracer of the old kind.
        if (current->ptrace_flags & pt_event_flag(PTRACE_EVENT_EXEC))
            ptrace_event(PTRACE_EVENT_EXEC, unsigned(old_vpid));
        else if ((current->ptrace_flags & TRACE_ATTACHED) && !(current->ptrace_flags & TRACE_SEIZED))
            send_sig(SIGTRAP, current, 0);
    }
    current->in_execve = 0;
    return 0;

out:
    // Past the point of no return the old program is gone: the task dies.
    if (b->committed && !fatal_signal_pending(current))
        force_fatal_sig(SIGSEGV);
out_unmark:
    current->in_execve = 0;
    return retval;
}

int do_execveat_common(int fd, filename* name, const char __user* const __user* argv,
                       const char __user* const __user* envp, int flags)
{
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    int retval;
    bprm* b = nullptr;
    // A process over its process limit after a set-user-id change may not
    // start a program until it is back below it.
    if ((current->flags & PF_NPROC_EXCEEDED) &&
        is_rlimit_overlimit(current_cred()->ucounts, UCOUNT_RLIMIT_NPROC,
                            current->signal->rlimits[RLIMIT_NPROC_INDEX][0])) {
        retval = -EAGAIN;
        goto out_ret;
    }
    current->flags &= ~PF_NPROC_EXCEEDED;

    b = alloc_bprm(fd, name);
    if (IS_ERR(b)) {
        retval = int(PTR_ERR(b));
        b = nullptr;
        goto out_ret;
    }
    retval = count_user(argv, MAX_ARG_STRINGS);
    if (retval == 0)
        pr_warn_once("process '%s' launched '%s' with NULL argv: empty string added\n", current->comm, b->filename);
    if (retval < 0)
        goto out_free;
    b->argc = retval;
    retval = count_user(envp, MAX_ARG_STRINGS);
    if (retval < 0)
        goto out_free;
    b->envc = retval;
    retval = bprm_stack_limits(b);
    if (retval < 0)
        goto out_free;
    retval = copy_exec_strings(b, argv, envp, nullptr, nullptr);
    if (retval < 0)
        goto out_free;
    // Programs expect argv[0]; an empty vector gets an empty name.
    if (b->argc == 0) {
        retval = copy_string_kernel("", b);
        if (retval < 0)
            goto out_free;
        b->argc = 1;
    }
    retval = bprm_execve(b, fd, name, flags);
out_free:
    free_bprm(b);
out_ret:
    putname(name);
    return retval;
}

}  // namespace

int kernel_execve_common(const char* kernel_filename, const char* const* argv, const char* const* envp)
{
    // A kernel thread has no user context to replace.
    if (WARN_ON_ONCE(current->flags & PF_KTHREAD))
        return -EINVAL;
    filename* name = getname_kernel(kernel_filename);
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    int retval;
    bprm* b = alloc_bprm(AT_FDCWD, name);
    if (IS_ERR(b)) {
        retval = int(PTR_ERR(b));
        goto out_ret;
    }
    retval = count_strings_kernel(argv);
    if (WARN_ON_ONCE(retval == 0))
        retval = -EINVAL;
    if (retval < 0)
        goto out_free;
    b->argc = retval;
    retval = count_strings_kernel(envp);
    if (retval < 0)
        goto out_free;
    b->envc = retval;
    retval = bprm_stack_limits(b);
    if (retval < 0)
        goto out_free;
    retval = copy_exec_strings(b, nullptr, nullptr, argv, envp);
    if (retval < 0)
        goto out_free;
    retval = bprm_execve(b, AT_FDCWD, name, 0);
out_free:
    free_bprm(b);
out_ret:
    putname(name);
    return retval;
}

// ---- The system calls ----

long sys_execve(pt_regs* regs)
{
    auto name = reinterpret_cast<const char __user*>(syscall_arg(regs, 0));
    auto argv = reinterpret_cast<const char __user* const __user*>(syscall_arg(regs, 1));
    auto envp = reinterpret_cast<const char __user* const __user*>(syscall_arg(regs, 2));
    return do_execveat_common(AT_FDCWD, getname(name), argv, envp, 0);
}

long sys_execveat(pt_regs* regs)
{
    int fd = int(syscall_arg(regs, 0));
    auto name = reinterpret_cast<const char __user*>(syscall_arg(regs, 1));
    auto argv = reinterpret_cast<const char __user* const __user*>(syscall_arg(regs, 2));
    auto envp = reinterpret_cast<const char __user* const __user*>(syscall_arg(regs, 3));
    int flags = int(syscall_arg(regs, 4));
    return do_execveat_common(fd, getname_uflags(name, flags), argv, envp, flags);
}

}  // namespace orvek
