// TODO(interim): the least of program execution the format handlers need
// before the exec core exists: the execution record with its first stack
// page, kernel-string copying, the format registry and its search, opening
// with write denial, and a commit that switches the address space, closes
// close-on-exec descriptors and installs the prepared credentials. Not
// here: user vectors, de-threading, timers, namespaces, set-id credentials
// and the dumpable rules beyond an unreadable file.
#include <orvek/binfmts.h>
#include <orvek/coredump.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mman.h>
#include <orvek/module.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/printk.h>
#include <orvek/security.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/irqflags.h>
#include <orvek/sched/arch.h>
#include <orvek/string.h>
#include <orvek/tlb.h>
#include <orvek/thread_state.h>

#include <orvek/arch/mmu_context.h>

#include "internal.h"

namespace orvek {

namespace {

// Carries a program start from a path and kernel vectors to a new address space, with the exec
// record passed between the steps. kernel_execve builds the record and copies the strings onto a
// temporary stack, bprm_execve opens the file, and search_binary_handler offers it to the
// registered formats. A format that accepts calls back in order: begin_new_exec switches the task
// over, setup_new_exec picks the layout and drops the locks, and setup_arg_pages moves the stack
// to its final place. Non-null pointers in the record mark what free_bprm still has to release.
LIST_HEAD(formats);

constexpr unsigned long STACK_TOP_MAX = 0xC0000000;
// The terminator counts: a string of 0x1FFFF characters fits, one of 0x20000 gives -E2BIG in
// copy_string_kernel.
constexpr unsigned long MAX_ARG_STRLEN = 0x20000;
// The stack area is marked while its final place is not known.
constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = VM_RAND_READ | VM_SEQ_READ;
constexpr unsigned int PERSONALITY_READ_IMPLIES_EXEC = 0x400000;

// Used twice: for the temporary stack in bprm_mm_init, and again in setup_arg_pages, since a
// format may have changed the personality in between. There an explicit executable-stack choice
// overrides the VM_EXEC set here.
unsigned long stack_default_flags()
{
    unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN | VM_ACCOUNT;
    if (current->personality & PERSONALITY_READ_IMPLIES_EXEC)
        flags |= VM_EXEC;
    return flags;
}

// Moves the count without looking at its sign; refusing a file that has writers is
// do_open_execat's work. Every denial needs one matching release, made while the file reference is
// still held because the inode is reached through it.
void deny_file_write(file* f, bool deny)
{
    if (deny)
        atomic_dec(&file_inode(f)->i_writecount);
    else
        atomic_inc(&file_inode(f)->i_writecount);
}

// Until insert_vm_struct succeeds the area belongs to this function and is freed by hand on
// failure. Afterwards it belongs to the map and goes with it. On an error new_mm may stay set, and
// alloc_bprm drops it.
int bprm_mm_init(bprm* b)
{
    mm_struct* mm = b->new_mm = mm_alloc();
    if (!mm)
        return -ENOMEM;
    // The limit is read once, so the argument budget, the layout and the stack growth all work
    // from the same value even if the task's limit changes meanwhile.
    b->stack_limit[0] = current->signal->rlimits[RLIMIT_STACK_INDEX][0];
    b->stack_limit[1] = current->signal->rlimits[RLIMIT_STACK_INDEX][1];
    vm_area_struct* vma = b->stack_vma = vm_area_alloc(mm);
    if (!vma)
        return -ENOMEM;
    if (mmap_write_lock_killable(mm)) {
        vm_area_free(vma);
        b->stack_vma = nullptr;
        return -EINTR;
    }
    vma->vm_ops = nullptr;  // anonymous memory
    vma->vm_end = STACK_TOP_MAX;
    vma->vm_start = vma->vm_end - PAGE_SIZE;
    vma->vm_flags = stack_default_flags() | VM_STACK_INCOMPLETE_SETUP;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    int err = insert_vm_struct(mm, vma);
    if (err) {
        mmap_write_unlock(mm);
        vm_area_free(vma);
        b->stack_vma = nullptr;
        return err;
    }
    mm->total_vm = mm->stack_vm = 1;
    mmap_write_unlock(mm);
    // One pointer-sized gap stays free at the very top. With 4-byte pointers the first string ends
    // at 0xBFFFFFFC, and the strings grow down from there.
    b->arg_pos = vma->vm_end - sizeof(void*);
    return 0;
}

bprm* alloc_bprm(const char* name)
{
    bprm* b = static_cast<bprm*>(kzalloc(sizeof(bprm), GFP_KERNEL));
    if (!b)
        return static_cast<bprm*>(ERR_PTR(-ENOMEM));
    // Equal pointers mean that interp_name is borrowed from the caller. Only a name set by
    // bprm_change_interp is freed with the record, so the caller's name must outlive it.
    b->filename = b->interp_name = name;
    int err = bprm_mm_init(b);
    if (err) {
        if (b->new_mm)
            mmput(b->new_mm);
        kfree(b);
        return static_cast<bprm*>(ERR_PTR(err));
    }
    return b;
}

// Works after success and after failure, because a step that hands something over also clears its
// pointer.
void free_bprm(bprm* b)
{
    if (b->new_mm)
        mmput(b->new_mm);
    // A remaining new_cred also means that cred_guard_mutex is still held. Once begin_new_exec has
    // committed the credentials, the unlock is left to setup_new_exec.
    if (b->new_cred) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        abort_creds(b->new_cred);
    }
    if (b->file) {
        deny_file_write(b->file, false);
        fput(b->file);
    }
    if (b->exec_file) {
        deny_file_write(b->exec_file, false);
        fput(b->exec_file);
    }
    if (b->interp_name != b->filename)
        kfree(b->interp_name);
    kfree(b->fd_path);
    kfree(b);
}

// The page of the new stack holding pos, referenced; grows the stack area
// down to pos first when writing below it.
page* get_arg_page(bprm* b, unsigned long pos, bool write)
{
    mm_struct* mm = b->new_mm;
    // Growing the area needs the map lock for writing, while the page lookup below takes it for
    // reading, so the two are done in turn. A read never grows the stack. The caller must put_page
    // the result.
    if (write && pos < b->stack_vma->vm_start) {
        mmap_write_lock(mm);
        int err = expand_downwards(b->stack_vma, pos);
        mmap_write_unlock(mm);
        if (err)
            return nullptr;
    }
    page* pg = nullptr;
    mmap_read_lock(mm);
    long got = get_user_pages_remote(mm, pos, 1, FOLL_FORCE | (write ? FOLL_WRITE : 0), &pg, nullptr);
    mmap_read_unlock(mm);
    return got == 1 ? pg : nullptr;
}

file* do_open_execat(int fd, filename* name, int flags)
{
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return static_cast<file*>(ERR_PTR(-EINVAL));
    open_flags op = {
        .open_flag = int(O_LARGEFILE | O_RDONLY | FMODE_EXEC),
        .mode = 0,
        .acc_mode = MAY_OPEN | MAY_EXEC,
        .intent = LOOKUP_OPEN,
        .lookup_flags = int((flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW),
    };
    if (flags & AT_EMPTY_PATH)
        op.lookup_flags |= int(LOOKUP_EMPTY);
    file* f = do_filp_open(fd, name, &op);
    if (IS_ERR(f))
        return f;
    if (!S_ISREG(file_inode(f)->i_mode) || path_noexec(&f->f_path)) {
        fput(f);
        return static_cast<file*>(ERR_PTR(-EACCES));
    }
    // Writers hold the count above zero; a running program holds it below.
    atomic_t* wc = &file_inode(f)->i_writecount;
    // Lowers the count only if no writer holds it: 0 becomes -1, and -1 becomes -2 for a second
    // user. If the count changed between the read and the exchange, the loop looks again, so a
    // writer arriving in that gap is still noticed.
    for (;;) {
        int c = atomic_read(wc);
        if (c > 0) {
            fput(f);
            return static_cast<file*>(ERR_PTR(-ETXTBSY));
        }
        if (atomic_cmpxchg(wc, c, c - 1) == c)
            break;
    }
    return f;
}

int bprm_execve(bprm* b, int fd, filename* name, int flags)
{
    // Held across credential preparation and the whole load. If preparing fails it is released
    // here; after that, new_cred in the record carries the duty to release it.
    if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
        return -ERESTARTNOINTR;
    b->new_cred = prepare_exec_creds();
    if (!b->new_cred) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        return -ENOMEM;
    }
    file* f = do_open_execat(fd, name, flags);
    int ret = IS_ERR(f) ? int(PTR_ERR(f)) : 0;
    if (!ret) {
        b->file = f;
        // Each pass offers one file to the formats. A handler that returns no error but leaves
        // interpreter_file set asks for another pass with that file, as a script does for its
        // interpreter. The last permitted pass may not ask again and ends in -ELOOP.
        for (int pass = 0;; ++pass) {
            // Cleared each time, so that a file shorter than the buffer is followed by zeros and
            // not by bytes of the file before it.
            memset(b->head, 0, sizeof(b->head));
            loff_t pos = 0;
            ssize_t got = kernel_read(b->file, b->head, sizeof(b->head), &pos);
            if (got < 0) {
                ret = int(got);
                break;
            }
            ret = search_binary_handler(b);
            if (ret < 0 || !b->interpreter_file)
                break;
            if (pass == MAX_BINFMT_PASSES - 1) {
                ret = -ELOOP;
                break;
            }
            file* exec = b->file;
            b->file = b->interpreter_file;
            b->interpreter_file = nullptr;
            deny_file_write(exec, false);
            // The first file is kept, with its write denial, when the interpreter is to receive it
            // as a descriptor. There is room for one such file, so a further hand-over with
            // pass_execfd set ends in -ENOEXEC.
            if (b->pass_execfd && !b->exec_file) {
                deny_file_write(exec, true);
                b->exec_file = exec;
            } else {
                fput(exec);
                if (b->pass_execfd) {
                    ret = -ENOEXEC;
                    break;
                }
            }
        }
    }
    // Reached with a file when the passes ran out or a handler failed after setting it; its write
    // denial and reference are both given back.
    if (b->interpreter_file) {
        deny_file_write(b->interpreter_file, false);
        fput(b->interpreter_file);
        b->interpreter_file = nullptr;
    }
    // After the commit there is no old program left to receive an error code, so the task is
    // killed unless a fatal signal is already on its way.
    if (ret < 0 && b->committed && !fatal_signal_pending(current))
        force_fatal_sig(SIGSEGV);
    return ret;
}

// Moves the stack area and its pages down by shift; the range below must be
// free. mmap_lock held for writing.
int shift_arg_pages(vm_area_struct* vma, unsigned long shift)
{
    mm_struct* mm = vma->vm_mm;
    unsigned long old_start = vma->vm_start, old_end = vma->vm_end, length = old_end - old_start;
    unsigned long new_start = old_start - shift, new_end = old_end - shift;
    // find_vma gives the first area ending above new_start. If that is not the stack itself,
    // something lies in the way.
    if (find_vma(mm, new_start) != vma)
        return -EFAULT;
    vm_area_struct* next = find_vma(mm, old_end);
    VMA_ITERATOR(vmi, mm, new_start);
    // The area first spans both the old and the new range, so the page tables have a valid place
    // to move to; it is cut to the new range only at the end.
    if (vma_expand(&vmi, vma, new_start, old_end, vma->vm_pgoff, nullptr))
        return -ENOMEM;
    if (move_page_tables(vma, old_start, vma, new_start, length, false) != length)
        return -ENOMEM;
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm);
    // Only the tables of the vacated top go; an overlap keeps its part.
    unsigned long ceiling = next ? next->vm_start : 0;
    // For a stack from 0xBFFFE000 to 0xC0000000, a shift of 0x1000 overlaps and freeing starts at
    // the new end, 0xBFFFF000. A shift of 0x10000 does not, and it starts at the old start,
    // 0xBFFFE000.
    free_pgd_range(&tlb, new_end > old_start ? new_end : old_start, old_end, new_end, ceiling);
    tlb_finish_mmu(&tlb);
    vma_iter_set(&vmi, new_start);
    return vma_shrink(&vmi, vma, new_start, new_end, vma->vm_pgoff);
}

}  // namespace

// A nonzero insert puts the format at the head, where the search tries it before those already
// registered.
void __register_binfmt(binfmt* fmt, int insert)
{
    if (insert)
        list_add(&fmt->lh, &formats);
    else
        list_add_tail(&fmt->lh, &formats);
}

void unregister_binfmt(binfmt* fmt) { list_del(&fmt->lh); }

// Writes to the map of the running task, which is the new program's only after begin_new_exec has
// switched to it.
void set_binfmt(binfmt* fmt) { current->mm->exec_format = fmt; }

// Only -ENOEXEC before the commit lets the next format try. Any other result, or a commit, ends
// the search, since the old program can no longer be restored. The module reference keeps the
// handler's code loaded during the call. With no usable format the result is -ENOENT.
int search_binary_handler(bprm* b)
{
    int ret = -ENOENT;
    for (binfmt& fmt : list_entries<&binfmt::lh>(&formats)) {
        if (!try_module_get(fmt.owner))
            continue;
        ret = fmt.load_binary(b);
        module_put(fmt.owner);
        if (b->committed || ret != -ENOEXEC)
            return ret;
    }
    return ret;
}

// The returned file carries a write denial from do_open_execat, so giving it up takes a raise of
// i_writecount as well as fput.
file* open_exec(const char* name)
{
    filename* fn = getname_kernel(name);
    if (IS_ERR(fn))
        return static_cast<file*>(static_cast<void*>(fn));
    file* f = do_open_execat(AT_FDCWD, fn, 0);
    putname(fn);
    return f;
}

int copy_string_kernel(const char* arg, bprm* b)
{
    size_t len = strnlen(arg, MAX_ARG_STRLEN) + 1;
    if (len > MAX_ARG_STRLEN)
        return -E2BIG;
    unsigned long pos = b->arg_pos;
    // The first test keeps the subtraction in the second from wrapping below zero. The floor is
    // the budget set by kernel_execve.
    if (pos < len || pos - len < b->arg_floor)
        return -E2BIG;
    b->arg_pos = pos -= len;
    // Backwards, one page at a time, so each chunk ends where the one after
    // it starts.
    unsigned long end = pos + len;
    while (len) {
        // Taking one off end selects the page below when end is on a boundary. With 4 KiB pages, 5
        // bytes ending at 0xBFFFF002 go as the last 2 at 0xBFFFF000, then the first 3 at
        // 0xBFFFEFFD.
        unsigned long page_start = (end - 1) & PAGE_MASK;
        size_t chunk = end - page_start < len ? end - page_start : len;
        page* pg = get_arg_page(b, end - chunk, true);
        if (!pg)
            return -E2BIG;
        memcpy(static_cast<char*>(page_address(pg)) + ((end - chunk) & ~PAGE_MASK), arg + len - chunk, chunk);
        put_page(pg);
        end -= chunk;
        len -= chunk;
    }
    return 0;
}

// Relies on argv[0] being the lowest string, at arg_pos. Nothing is erased; arg_pos just steps
// past it, so dropping "sh" moves it by 3. A string that reaches the page end continues in the
// next page.
int remove_arg_zero(bprm* b)
{
    if (!b->argc)
        return 0;
    for (;;) {
        page* pg = get_arg_page(b, b->arg_pos, false);
        if (!pg)
            return -EFAULT;
        const char* kaddr = static_cast<const char*>(page_address(pg));
        unsigned long offset = b->arg_pos & ~PAGE_MASK;
        while (offset < PAGE_SIZE && kaddr[offset]) {
            ++offset;
            ++b->arg_pos;
        }
        put_page(pg);
        if (offset < PAGE_SIZE)
            break;
    }
    ++b->arg_pos;
    --b->argc;
    return 0;
}

int bprm_change_interp(const char* interp, bprm* b)
{
    // Copied before the old name is freed, so interp may point into that old name, and a failed
    // allocation leaves the record unchanged.
    char* copy = kstrdup(interp, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    if (b->interp_name != b->filename)
        kfree(b->interp_name);
    b->interp_name = copy;
    return 0;
}

// The flag is only ever added here, so one unreadable file among several is enough. It must be set
// before begin_new_exec chooses the dumpable mode.
void would_dump(bprm* b, file* f)
{
    if (inode_permission(mnt_idmap_of(f->f_path.mnt), file_inode(f), MAY_READ) < 0)
        b->exec_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

int begin_new_exec(bprm* b)
{
    // Set before anything is torn down, so that any later failure stops the format search and
    // makes bprm_execve kill the task.
    b->committed = 1;
    do_close_on_exec(current->files);
    int err = set_mm_exe_file(b->new_mm, b->file);
    if (err)
        return err;
    would_dump(b, b->file);

    mm_struct* old = current->mm;
    mm_struct* mm = b->new_mm;
    // Done while the old map is still the task's current one.
    if (old)
        exec_mm_release(current, old);
    // Stays held on return; setup_new_exec releases it, so a format must call that after success
    // here.
    down_write(&current->signal->exec_update_lock);
    {
        irq_save_guard irqs;
        // Interrupts are off so that nothing on this CPU runs between the change of the task's
        // pointers and the switch of the hardware map. The old map is put only once it is no
        // longer in use.
        current->mm = current->active_mm = mm;
        switch_mm_irqs_off(old, mm, current);
    }
    b->new_mm = nullptr;
    if (old)
        mmput(old);

    current->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC);
    flush_thread();
    current->personality &= ~b->personality_clear;
    // This compares the ids the caller runs with, as the new credentials are installed only by
    // commit_creds below.
    bool lowers = current_cred()->uid != current_cred()->euid || current_cred()->gid != current_cred()->egid;
    set_dumpable(mm, (b->exec_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) || lowers ? suid_dumpable : 1);
    // The name comes from filename, not interp_name, so a script keeps its own name: "/bin/run"
    // gives "run".
    const char* base = strrchr(b->filename, '/');
    __set_task_comm(current, base ? base + 1 : b->filename, true);
    flush_signal_handlers(current, 0);
    commit_creds(b->new_cred);
    b->new_cred = nullptr;
    return 0;
}

// Needs a successful begin_new_exec before it, as it works on the new map and releases the two
// locks held since then, the later one first.
void setup_new_exec(bprm* b)
{
    mm_struct* mm = current->mm;
    arch_pick_mmap_layout(mm, b->stack_limit[0]);
    arch_setup_new_exec();
    mm->task_size = STACK_TOP_MAX;
    up_write(&current->signal->exec_update_lock);
    mutex_unlock(&current->signal->cred_guard_mutex);
}

int setup_arg_pages(bprm* b, unsigned long stack_top, int executable_stack)
{
    mm_struct* mm = current->mm;
    vm_area_struct* vma = b->stack_vma;
    // Rounding to a page makes the shift a whole number of pages, so each string keeps its offset
    // within its page.
    stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
    if (stack_top < mmap_min_addr || vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr)
        return -ENOMEM;
    // The recorded positions move with the pages: a top of 0xBFFF0000 gives a shift of 0x10000,
    // and an arg_pos of 0xBFFFFF00 becomes 0xBFFEFF00.
    unsigned long shift = vma->vm_end - stack_top;
    b->arg_pos -= shift;
    b->execfn_pos -= shift;
    mm->args_start = b->arg_pos;

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    unsigned long flags = stack_default_flags() | mm->default_vm_flags;
    if (executable_stack == EXSTACK_ENABLE_X)
        flags |= VM_EXEC;
    else if (executable_stack == EXSTACK_DISABLE_X)
        flags &= ~VM_EXEC;
    flags |= VM_STACK_INCOMPLETE_SETUP;
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm);
    VMA_ITERATOR(vmi, mm, vma->vm_start);
    vm_area_struct* prev = nullptr;
    int err = mprotect_fixup(&vmi, &tlb, vma, &prev, vma->vm_start, vma->vm_end, flags);
    tlb_finish_mmu(&tlb);
    if (err) {
        mmap_write_unlock(mm);
        return err;
    }
    vma = b->stack_vma = prev;
    if (vma->vm_flags & VM_EXEC)
        pr_warn_once("process '%pD4' started with executable stack\n", b->file);
    if (shift) {
        err = shift_arg_pages(vma, shift);
        if (err) {
            mmap_write_unlock(mm);
            return err;
        }
    }
    vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;
    mm->stack_start = b->arg_pos;

    // Makes room for 128 KiB beyond the strings, within the stack limit. A stack of 0x2000 bytes
    // asks for 0x22000 in all; under a limit of 0x10000 it gets 0x10000. If the limit is below the
    // present size, the base falls inside the area and nothing grows.
    unsigned long stack_size = vma->vm_end - vma->vm_start + 0x20000;
    unsigned long rlim = b->stack_limit[0] & PAGE_MASK;
    if (stack_size > rlim)
        stack_size = rlim;
    unsigned long stack_base = vma->vm_end > stack_size ? vma->vm_end - stack_size : 0;
    err = stack_base < vma->vm_start ? expand_stack_locked(vma, stack_base) : 0;
    mmap_write_unlock(mm);
    return err ? -EFAULT : 0;
}

void finalize_exec(bprm* b)
{
    // Stores the value the layout was built with, replacing any change made to the task's limit
    // during the exec.
    current->signal->rlimits[RLIMIT_STACK_INDEX][0] = u32(b->stack_limit[0]);
}

// Runs path with kernel vectors from the current directory.
int kernel_execve(const char* path, const char* const* argv, const char* const* envp)
{
    if (current->flags & PF_KTHREAD)
        return -EINVAL;
    filename* fn = getname_kernel(path);
    if (IS_ERR(fn))
        return int(PTR_ERR(fn));
    int argc = 0, envc = 0;
    while (argv && argv[argc])
        ++argc;
    while (envp && envp[envc])
        ++envc;
    if (!argc) {
        putname(fn);
        return -EINVAL;
    }
    bprm* b = alloc_bprm(fn->name);
    int ret = IS_ERR(b) ? int(PTR_ERR(b)) : 0;
    if (!ret) {
        b->argc = argc;
        b->envc = envc;
        // A quarter of the stack limit, at most 6 MiB, at least 128 KiB,
        // less the pointers the strings need.
        unsigned long limit = b->stack_limit[0] / 4;
        if (limit > 0x600000)
            limit = 0x600000;
        if (limit < 0x20000)
            limit = 0x20000;
        unsigned long ptr_size = (unsigned long)(argc + envc) * sizeof(void*);
        if (limit <= ptr_size)
            ret = -E2BIG;
        else
            b->arg_floor = b->arg_pos - (limit - ptr_size);
        if (!ret)
            ret = copy_string_kernel(b->filename, b);
        if (!ret)
            b->execfn_pos = b->arg_pos;
        // Both vectors are copied last to first, and the environment before the arguments, so in
        // memory the strings ascend from argv[0] through the environment to the file name.
        for (int i = envc - 1; !ret && i >= 0; --i)
            ret = copy_string_kernel(envp[i], b);
        for (int i = argc - 1; !ret && i >= 0; --i)
            ret = copy_string_kernel(argv[i], b);
        if (!ret)
            ret = bprm_execve(b, AT_FDCWD, fn, 0);
        free_bprm(b);
    }
    putname(fn);
    return ret;
}

}  // namespace orvek
