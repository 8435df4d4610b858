// The per-process files that read (and for "mem" write) the target's
// address space: "mem", "environ", "auxv" and "cmdline". The access check
// runs once at open; the open file then keeps only a structure reference to
// the address space, and each call takes a user reference for its duration,
// so a target that exits reads as empty.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/fs_parser.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/libfs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/task.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "internal.h"

namespace orvek {

// The open handlers of mem, environ and auxv go through __mem_open, which leaves the mm_struct
// from proc_mem_open in private_data, where null is a valid state meaning there is nothing to
// read. The command line view keeps no such state and finds the task again on each read. Target
// memory moves through one kernel page: access_remote_vm serves one side and a user copy the
// other. The auxiliary vector is instead copied straight from the mm_struct. This variable decides
// when transfers on mem add FOLL_FORCE.
int proc_mem_force_override = PROC_MEM_FORCE_ALWAYS;

namespace {

const constant_table proc_mem_force_table[] = {
    {"always", PROC_MEM_FORCE_ALWAYS},
    {"ptrace", PROC_MEM_FORCE_PTRACE},
    {"never", PROC_MEM_FORCE_NEVER},
    {nullptr, 0},
};

}  // namespace

// The current setting is passed as the fallback, so an unknown word leaves the policy unchanged
// and still returns 0; only a parameter without a value is refused.
int early_proc_mem_force_override(char* buf)
{
    if (!buf)
        return -EINVAL;
    proc_mem_force_override = lookup_constant(proc_mem_force_table, buf, proc_mem_force_override);
    return 0;
}
early_param("proc_mem.force_override", early_proc_mem_force_override);

// The result is an error pointer, null, or an mm_struct whose structure reference the caller must
// drop with mmdrop. Null counts as success: it stands for a task without an address space, and
// -ESRCH from mm_access is folded into it.
mm_struct* proc_mem_open(inode* ino, unsigned int mode)
{
    task_struct* task = get_proc_task(ino);
    if (!task)
        return ERR_PTR<mm_struct>(-ESRCH);
    mm_struct* mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
    put_task_struct(task);
    if (IS_ERR(mm))
        return PTR_ERR(mm) == -ESRCH ? nullptr : mm;
    if (mm) {
        // Keep the record, not the memory: the target may exit or exec.
        mmgrab(mm);
        // The structure reference must be taken before this put, which may give up the last user
        // reference.
        mmput(mm);
    }
    return mm;
}

namespace {

int __mem_open(inode* ino, file* f, unsigned int mode)
{
    mm_struct* mm = proc_mem_open(ino, mode);
    if (IS_ERR(mm))
        return int(PTR_ERR(mm));
    f->private_data = mm;
    return 0;
}

int mem_open(inode* ino, file* f)
{
    // This one check covers later writes as well as reads, so it asks for attach access, where
    // environ and auxv ask for read access.
    int ret = __mem_open(ino, f, PTRACE_MODE_ATTACH);
    // Any 32-bit address is a position, the upper half included.
    f->f_mode |= FMODE_UNSIGNED_OFFSET;
    return ret;
}

// Shared by mem, environ and auxv; it pairs with the mmgrab in proc_mem_open.
int mem_release(inode*, file* f)
{
    if (auto* mm = static_cast<mm_struct*>(f->private_data))
        mmdrop(mm);
    return 0;
}

bool proc_mem_foll_force(file* f, mm_struct* mm)
{
    switch (proc_mem_force_override) {
    case PROC_MEM_FORCE_NEVER:
        return false;
    case PROC_MEM_FORCE_PTRACE: {
        task_struct* task = get_proc_task(file_inode(f));
        if (!task)
            return false;
        // All three must hold at the time of the transfer: the task is traced, the caller is its
        // tracer, and the task still uses the mm pinned at open. After an exec the task has
        // another mm, so the last test fails.
        bool ptrace_active = task->ptrace_flags && task->tracer == current && task->mm == mm;
        put_task_struct(task);
        return ptrace_active;
    }
    default:
        return true;
    }
}

// Moves count bytes in steps of at most a page, starting at the target address in *ppos; with
// 4096-byte pages, 10000 bytes go as 4096, 4096 and 1808. If access_remote_vm stops early, the
// bytes already moved are returned, or -EIO when there are none. A failed user copy returns
// -EFAULT even after earlier steps succeeded.
ssize_t mem_rw(file* f, char __user* buf, size_t count, loff_t* ppos, bool write)
{
    auto* mm = static_cast<mm_struct*>(f->private_data);
    if (!mm)
        return 0;
    auto* page = reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL, 0));
    if (!page)
        return -ENOMEM;
    if (!mmget_not_zero(mm)) {
        free_page(reinterpret_cast<unsigned long>(page));
        return 0;
    }
    unsigned int flags = write ? FOLL_WRITE : 0;
    if (proc_mem_foll_force(f, mm))
        flags |= FOLL_FORCE;

    unsigned long addr = static_cast<unsigned long>(*ppos);
    ssize_t copied = 0;
    while (count > 0) {
        size_t this_len = count < PAGE_SIZE ? count : PAGE_SIZE;
        if (write && copy_from_user(page, buf, this_len)) {
            copied = -EFAULT;
            break;
        }
        int moved = access_remote_vm(mm, addr, page, int(this_len), flags);
        if (moved <= 0) {
            if (!copied)
                copied = -EIO;
            break;
        }
        if (!write && copy_to_user(buf, page, size_t(moved))) {
            copied = -EFAULT;
            break;
        }
        // Advance by what was really moved, not by this_len, so a short transfer resumes at the
        // right byte.
        buf += moved;
        addr += unsigned(moved);
        copied += moved;
        count -= size_t(moved);
    }
    *ppos = loff_t(addr);
    mmput(mm);
    free_page(reinterpret_cast<unsigned long>(page));
    return copied;
}

ssize_t mem_read(file* f, char __user* buf, size_t count, loff_t* ppos) { return mem_rw(f, buf, count, ppos, false); }

ssize_t mem_write(file* f, const char __user* buf, size_t count, loff_t* ppos)
{
    return mem_rw(f, const_cast<char __user*>(buf), count, ppos, true);
}

loff_t mem_lseek(file* f, loff_t offset, int whence)
{
    switch (whence) {
    case SEEK_SET:
        f->f_pos = offset;
        break;
    case SEEK_CUR:
        f->f_pos += offset;
        break;
    // An address space has no end position to seek from, so SEEK_END is refused here.
    default:
        return -EINVAL;
    }
    // A position in the upper half of the address space can look like a negative error code, so
    // the return is marked as a success.
    force_successful_syscall_return();
    return f->f_pos;
}

int environ_open(inode* ino, file* f) { return __mem_open(ino, f, PTRACE_MODE_READ); }

ssize_t environ_read(file* f, char __user* buf, size_t count, loff_t* ppos)
{
    auto* mm = static_cast<mm_struct*>(f->private_data);
    if (!mm || !mm->env_end)
        return 0;
    auto* page = reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL, 0));
    if (!page)
        return -ENOMEM;
    ssize_t ret = 0;
    if (!mmget_not_zero(mm))
        goto free;
    {
        unsigned long env_start = mm->env_start;
        unsigned long env_end = mm->env_end;
        unsigned long src = u32(*ppos);
        while (count > 0) {
            // Testing the offset against the length first keeps the subtraction below from
            // wrapping when the position lies past the end.
            if (src >= env_end - env_start)
                break;
            size_t this_len = env_end - (env_start + src);
            if (this_len > PAGE_SIZE)
                this_len = PAGE_SIZE;
            if (this_len > count)
                this_len = count;
            int retval = access_remote_vm(mm, env_start + src, page, int(this_len), FOLL_ANON);
            if (retval <= 0) {
                // Bytes already handed to the caller stay counted.
                if (!ret)
                    ret = retval;
                break;
            }
            if (copy_to_user(buf, page, size_t(retval))) {
                ret = -EFAULT;
                break;
            }
            ret += retval;
            src += unsigned(retval);
            buf += retval;
            count -= size_t(retval);
        }
        *ppos = loff_t(src);
    }
    mmput(mm);
free:
    free_page(reinterpret_cast<unsigned long>(page));
    return ret;
}

int auxv_open(inode* ino, file* f) { return __mem_open(ino, f, PTRACE_MODE_READ_FSCREDS); }

ssize_t auxv_read(file* f, char __user* buf, size_t count, loff_t* ppos)
{
    auto* mm = static_cast<mm_struct*>(f->private_data);
    if (!mm)
        return 0;
    unsigned int nwords = 0;
    // Entries are pairs of words, and a zero first word ends the list. With that zero at index 4,
    // nwords goes 2, 4, 6 and stops, so the closing pair is included; AT_VECTOR_SIZE bounds the
    // walk if no zero is found.
    do {
        nwords += 2;
    } while (nwords < AT_VECTOR_SIZE && mm->saved_auxv[nwords - 2] != 0);
    return simple_read_from_buffer(buf, count, ppos, mm->saved_auxv, nwords * sizeof(mm->saved_auxv[0]));
}

// The length of the argument area a reader may see: the arguments, and the
// environment too when a process wrote its title across both.
ssize_t get_mm_cmdline(mm_struct* mm, char __user* buf, size_t count, loff_t* ppos)
{
    if (!mm->env_end)
        return 0;
    unsigned long arg_start = mm->args_start;
    unsigned long arg_end = mm->args_end;
    unsigned long env_start = mm->env_start;
    unsigned long env_end = mm->env_end;
    if (arg_start >= arg_end)
        return 0;
    unsigned long len = arg_end - arg_start;
    // The environment counts only when it directly follows the arguments. With arguments at 0x1000
    // to 0x1010 and environment up to 0x1100, len grows from 0x10 to 0x100.
    if (env_start == arg_end && env_end > arg_end)
        len = env_end - arg_start;
    unsigned long pos = u32(*ppos);
    if (pos >= len)
        return 0;
    if (count > len - pos)
        count = len - pos;

    char last = 0;
    // Intact arguments end in a NUL, so a non-zero last byte marks the area as overwritten. If the
    // byte cannot be read, the area is treated as intact.
    if (access_remote_vm(mm, arg_end - 1, &last, 1, FOLL_ANON) == 1 && last) {
        // A rewritten title: the first string of the first page.
        if (pos >= PAGE_SIZE)
            return 0;
        auto* page = reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL, 0));
        if (!page)
            return -ENOMEM;
        int got = access_remote_vm(mm, arg_start, page, int(PAGE_SIZE), FOLL_ANON);
        ssize_t ret = 0;
        if (got > 0) {
            size_t n = strnlen(page, size_t(got));
            // Count the terminating NUL when one was found: "abc" gives n = 4, so a read at
            // position 1 returns up to 3 bytes.
            if (n < size_t(got))
                n++;
            if (pos < n) {
                size_t c = n - pos < count ? n - pos : count;
                if (copy_to_user(buf, page + pos, c))
                    ret = -EFAULT;
                else
                    ret = ssize_t(c);
            }
        }
        free_page(reinterpret_cast<unsigned long>(page));
        return ret;
    }

    // An intact argument area is shown alone: the environment behind it is
    // readable only through the owner-only "environ".
    if (pos >= arg_end - arg_start)
        return 0;
    // The earlier limit may have included the environment, so count is cut again to the arguments
    // alone.
    if (count > arg_end - arg_start - pos)
        count = arg_end - arg_start - pos;
    auto* page = reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL, 0));
    if (!page)
        return -ENOMEM;
    ssize_t len_done = 0;
    unsigned long src = arg_start + pos;
    while (count) {
        size_t size = count < PAGE_SIZE ? count : PAGE_SIZE;
        int got = access_remote_vm(mm, src, page, int(size), FOLL_ANON);
        if (got <= 0)
            break;
        if (copy_to_user(buf, page, size_t(got))) {
            if (!len_done)
                len_done = -EFAULT;
            break;
        }
        len_done += got;
        src += unsigned(got);
        buf += got;
        count -= size_t(got);
    }
    free_page(reinterpret_cast<unsigned long>(page));
    return len_done;
}

ssize_t proc_pid_cmdline_read(file* f, char __user* buf, size_t count, loff_t* ppos)
{
    task_struct* task = get_proc_task(file_inode(f));
    if (!task)
        return -ESRCH;
    mm_struct* mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return 0;
    ssize_t ret = get_mm_cmdline(mm, buf, count, ppos);
    mmput(mm);
    // get_mm_cmdline reads the position but never moves it, so it is advanced here, and only for
    // bytes delivered.
    if (ret > 0)
        *ppos += ret;
    return ret;
}

}  // namespace

const file_operations proc_mem_operations = {
    .open = mem_open,
    .release = mem_release,
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
};

const file_operations proc_environ_operations = {
    .open = environ_open,
    .release = mem_release,
    .llseek = generic_file_llseek,
    .read = environ_read,
};

const file_operations proc_auxv_operations = {
    .open = auxv_open,
    .release = mem_release,
    .llseek = generic_file_llseek,
    .read = auxv_read,
};

// No open or release is needed, because nothing is held between calls.
const file_operations proc_pid_cmdline_ops = {
    .llseek = generic_file_llseek,
    .read = proc_pid_cmdline_read,
};

}  // namespace orvek
