// "maps": one line per mapping of the target's address space. The walk
// holds the address space's lock for reading from start to stop; the seq
// position is the start address of the next mapping to show, with two
// values above every address marking "past the last" and "finished".
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/ptrace.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>

#include "internal.h"

namespace orvek {

namespace {

// Opening the file pins only the mm_struct; each walk then has m_start take a use of the address
// space and its lock, and m_stop give both back. priv->task tells m_stop whether there is anything
// to undo, so the failure paths of m_start reset it to null. Because positions are addresses and
// not indexes, a later read can resume sensibly after mappings have come or gone.
constexpr loff_t MAPS_PAST_LAST = 0xFFFFFFFEu;
constexpr loff_t MAPS_FINISHED = 0xFFFFFFFFu;
// The name column: eight-digit addresses and offset, "xx:xx", the inode.
constexpr size_t MAPS_NAME_COLUMN = 48;

struct proc_maps_private {
    inode* ino;
    task_struct* task;  // while a walk is in progress
    mm_struct* mm;      // a structure reference, null for no address space
};

void* m_start(seq_file* m, loff_t* ppos)
{
    auto* priv = static_cast<proc_maps_private*>(m->private_);
    loff_t pos = *ppos;
    if (pos == MAPS_FINISHED)
        return nullptr;
    // Looked up anew for each walk, so reading on after the process is gone gives -ESRCH.
    priv->task = get_proc_task(priv->ino);
    if (!priv->task)
        return ERR_PTR<void>(-ESRCH);
    mm_struct* mm = priv->mm;
    // The structure reference does not keep the mappings alive. Once the last user of the address
    // space has left, this fails and the file simply ends.
    if (!mm || !mmget_not_zero(mm)) {
        put_task_struct(priv->task);
        priv->task = nullptr;
        return nullptr;
    }
    // A fatal signal can end the wait. Both references are then dropped here, and the null task
    // keeps m_stop from releasing a lock that was never taken.
    if (mmap_read_lock_killable(mm)) {
        mmput(mm);
        put_task_struct(priv->task);
        priv->task = nullptr;
        return ERR_PTR<void>(-EINTR);
    }
    // Returns null with the lock held and the task set; m_stop releases them.
    if (pos == MAPS_PAST_LAST)
        return nullptr;
    // Finds the first mapping that ends above the position, so if the expected one was unmapped
    // between reads, the next higher one is shown.
    vm_area_struct* vma = find_vma(mm, static_cast<unsigned long>(pos));
    if (vma) {
        *ppos = loff_t(vma->vm_start);
        return vma;
    }
    *ppos = MAPS_PAST_LAST;
    return nullptr;
}

void* m_next(seq_file* m, void* v, loff_t* ppos)
{
    auto* priv = static_cast<proc_maps_private*>(m->private_);
    if (*ppos == MAPS_PAST_LAST) {
        *ppos = MAPS_FINISHED;
        return nullptr;
    }
    auto* prev = static_cast<vm_area_struct*>(v);
    // Searches from the end of the previous mapping: after 0x1000-0x3000 it looks for one ending
    // above 0x3000 and finds 0x5000-0x6000, and the position becomes 0x5000.
    vm_area_struct* vma = prev ? find_vma(priv->mm, prev->vm_end) : nullptr;
    if (vma) {
        *ppos = loff_t(vma->vm_start);
        return vma;
    }
    *ppos = MAPS_PAST_LAST;
    return nullptr;
}

void m_stop(seq_file* m, void*)
{
    auto* priv = static_cast<proc_maps_private*>(m->private_);
    if (!priv->task)
        return;
    // The lock lies in the address space, so it is released before mmput gives up the use that
    // keeps it.
    mmap_read_unlock(priv->mm);
    mmput(priv->mm);
    put_task_struct(priv->task);
    priv->task = nullptr;
}

bool vma_is_initial_heap(const vm_area_struct* vma)
{
    return vma->vm_start <= vma->vm_mm->brk && vma->vm_end >= vma->vm_mm->brk_start;
}

bool vma_is_initial_stack(const vm_area_struct* vma)
{
    return vma->vm_start <= vma->vm_mm->stack_start && vma->vm_end >= vma->vm_mm->stack_start;
}

int show_map(seq_file* m, void* v)
{
    auto* vma = static_cast<vm_area_struct*>(v);
    file* f = vma->vm_file;
    unsigned long long pgoff = 0;
    dev_t dev = 0;
    unsigned long ino = 0;
    if (f) {
        inode* i = file_inode(f);
        dev = i->i_sb->s_dev;
        ino = i->i_ino;
        // Widened before the shift, because a byte offset can pass 32 bits: with 4 KiB pages, page
        // 0x100000 is at 0x100000000.
        pgoff = static_cast<unsigned long long>(vma->vm_pgoff) << PAGE_SHIFT;
    }
    unsigned long flags = vma->vm_flags;
    // The fields before the inode number take 38 characters. A five-digit inode and its space make
    // 44, leaving 4 to pad.
    m->pad_until = m->count + MAPS_NAME_COLUMN;
    seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", vma->vm_start, vma->vm_end,
               flags & VM_READ ? 'r' : '-', flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-',
               flags & VM_MAYSHARE ? 's' : 'p', pgoff, MAJOR(dev), MINOR(dev), ino);

    const char* name = nullptr;
    if (f) {
        seq_pad(m, ' ');
        // Newlines in the path are escaped so that a mapping stays on one line.
        seq_file_path(m, f, "\n");
    } else {
        if (vma->vm_ops && vma->vm_ops->name)
            name = vma->vm_ops->name(vma);
        if (!name) {
            // Has to be tested first, since the heap and stack checks read through vm_mm.
            if (!vma->vm_mm)
                name = "[vdso]";
            else if (vma_is_initial_heap(vma))
                name = "[heap]";
            else if (vma_is_initial_stack(vma))
                name = "[stack]";
        }
        if (name) {
            seq_pad(m, ' ');
            seq_puts(m, name);
        }
    }
    m->pad_until = 0;
    seq_putc(m, '\n');
    return 0;
}

const seq_operations proc_pid_maps_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = show_map,
};

int pid_maps_open(inode* ino, file* f)
{
    auto* priv = static_cast<proc_maps_private*>(__seq_open_private(f, &proc_pid_maps_op, sizeof(proc_maps_private)));
    if (!priv)
        return -ENOMEM;
    priv->ino = ino;
    priv->mm = proc_mem_open(ino, PTRACE_MODE_READ);
    // A failed open gets no release call, so the seq_file and its private record are freed here.
    if (IS_ERR(priv->mm)) {
        int err = int(PTR_ERR(priv->mm));
        seq_release_private(ino, f);
        return err;
    }
    return 0;
}

int proc_map_release(inode* ino, file* f)
{
    auto* seq = static_cast<seq_file*>(f->private_data);
    auto* priv = static_cast<proc_maps_private*>(seq->private_);
    // Comes before seq_release_private, which frees the record that holds the pointer.
    if (priv->mm)
        mmdrop(priv->mm);
    return seq_release_private(ino, f);
}

}  // namespace

const file_operations proc_pid_maps_operations = {
    .open = pid_maps_open,
    .release = proc_map_release,
    .llseek = seq_lseek,
    .read = seq_read,
};

}  // namespace orvek
