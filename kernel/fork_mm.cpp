// The address-space record: creation, the two reference counts and their
// release paths, the executable file, and the look-ups and release steps
// that tasks use at exit, exec and ptrace-style access.
#include <orvek/user_namespace.h>
#include <orvek/binfmts.h>
#include <orvek/module.h>
#include <orvek/arch/mmu_context.h>
#include <orvek/rmap.h>
#include <orvek/security.h>
#include <orvek/signal.h>
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/futex.h>
#include <orvek/completion.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/printk.h>
#include <orvek/ptrace.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/swap.h>
#include <orvek/uaccess.h>
#include <orvek/workqueue.h>

namespace orvek {

kmem_cache* mm_cachep;

// Written by the start-up code with the kernel image's bounds.
mm_struct init_mm = {
    .refs = {1},
    .vma_tree = MTREE_INIT(MM_MT_FLAGS),
    .users = {2},
    .mmap_lock = {},
    .mm_list_link = LIST_HEAD_INIT(init_mm.mm_list_link),
    .arch_context = {MMU_NO_CONTEXT, 0},
    .user_ns = &init_user_ns,
};

namespace {

const char* const resident_page_types[NR_MM_COUNTERS] = {"MM_FILEPAGES", "MM_ANONPAGES", "MM_SWAPENTS",
                                                         "MM_SHMEMPAGES"};

// One unit of write denial on the file's inode: refused while it has writers.
bool exe_file_deny_write_access(file* f)
{
    inode* ino = file_dentry_inode(f);
    if (!ino)
        return true;
    for (;;) {
        int v = atomic_read(&ino->i_writecount);
        if (v > 0)
            return false;
        if (atomic_cmpxchg(&ino->i_writecount, v, v - 1) == v)
            return true;
    }
}

void exe_file_allow_write_access(file* f)
{
    if (inode* ino = file_dentry_inode(f))
        atomic_inc(&ino->i_writecount);
}

void check_mm(mm_struct* mm)
{
    for (int i = 0; i < NR_MM_COUNTERS; ++i) {
        long x = long(generic_atomic64_read(&mm->rss_counters[i]));
        if (x)
            printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", static_cast<void*>(mm),
                   resident_page_types[i], x);
    }
    if (long b = atomic_read(&mm->pgtables_bytes))
        printk(KERN_ALERT "BUG: non-zero pgtables_bytes on freeing mm: %ld\n", b);
}

void __mmput(mm_struct* mm)
{
    exit_mmap(mm);
    lru_gen_del_mm(mm);
    set_mm_exe_file(mm, nullptr);
    if (!list_empty(&mm->mm_list_link))
        list_del_init(&mm->mm_list_link);
    // The address space pinned its format's module.
    if (mm->exec_format)
        module_put(mm->exec_format->owner);
    mm->exec_format = nullptr;
    mmdrop(mm);
}

void mmput_async_fn(work_struct* work)
{
    __mmput(owner_of<&mm_struct::release_work>(work));
}

void mmdrop_async_fn(work_struct* work)
{
    __mmdrop(owner_of<&mm_struct::release_work>(work));
}

}  // namespace

void mm_cache_init()
{
    if (mm_cachep)
        return;
    // The saved auxiliary vector is the one part user space may read.
    mm_cachep = kmem_cache_create_usercopy("mm_struct", sizeof(mm_struct), alignof(mm_struct),
                                           SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                           offsetof(mm_struct, saved_auxv), sizeof(mm_struct::saved_auxv), nullptr);
}

void setup_initial_init_mm(void* start_code, void* end_code, void* end_data, void* brk)
{
    init_mm.code_start = reinterpret_cast<unsigned long>(start_code);
    init_mm.code_end = reinterpret_cast<unsigned long>(end_code);
    init_mm.data_end = reinterpret_cast<unsigned long>(end_data);
    init_mm.brk = reinterpret_cast<unsigned long>(brk);
}

mm_struct* mm_init(mm_struct* mm, task_struct* p, user_namespace* user_ns)
{
    mt_init_flags(&mm->vma_tree, MM_MT_FLAGS);
    atomic_set(&mm->users, 1);
    atomic_set(&mm->refs, 1);
    mm->wp_seq = seqcount{};
    init_rwsem(&mm->mmap_lock);
    mm->fault_vma = nullptr;
    INIT_LIST_HEAD(&mm->mm_list_link);
    atomic_set(&mm->pgtables_bytes, 0);
    mm->vma_count = 0;
    mm->locked_vm = 0;
    generic_atomic64_set(&mm->pinned_vm, 0);
    for (auto& c : mm->rss_counters)
        generic_atomic64_set(&c, 0);
    mm->cpu_mask = 0;
    mm->exe_file = nullptr;
    atomic_set(&mm->flush_pending, 0);
    if (mm_struct* cur = current->mm) {
        unsigned long flags = cur->mm_flags;
        // A task that asked not to pass on its write-xor-execute denial
        // gives the new space neither bit.
        if (flags & (1ul << MMF_DENY_WX_NO_INHERIT))
            flags &= ~((1ul << MMF_DENY_WX) | (1ul << MMF_DENY_WX_NO_INHERIT));
        mm->mm_flags = flags & MMF_INIT_MASK;
        mm->default_vm_flags = cur->default_vm_flags & VM_NOHUGEPAGE;
    } else {
        mm->mm_flags = default_dump_filter;
        mm->default_vm_flags = 0;
    }
    mm->pgd = pgd_alloc(mm);
    if (!mm->pgd) {
        kmem_cache_free(mm_cachep, mm);
        return nullptr;
    }
    if (init_new_context(p, mm)) {
        pgd_free(mm, mm->pgd);
        kmem_cache_free(mm_cachep, mm);
        return nullptr;
    }
    mm->user_ns = get_user_ns(user_ns);
    INIT_LIST_HEAD(&mm->lru_gen.list);
    mm->lru_gen.flags = 0;
    lru_gen_add_mm(mm);
    return mm;
}

mm_struct* mm_alloc()
{
    auto* mm = static_cast<mm_struct*>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
    if (!mm)
        return nullptr;
    memset(static_cast<void*>(mm), 0, offsetof(mm_struct, cpu_mask));
    return mm_init(mm, current, current_cred()->user_ns);
}

void __mmdrop(mm_struct* mm)
{
    BUG_ON(mm == &init_mm);
    WARN_ON_ONCE(mm == current->mm);
    WARN_ON_ONCE(mm == current->active_mm);
    pgd_free(mm, mm->pgd);
    mm->pgd = nullptr;
    destroy_context(mm);
    check_mm(mm);
    put_user_ns(mm->user_ns);
    kmem_cache_free(mm_cachep, mm);
}

void mmput(mm_struct* mm)
{
    if (atomic_dec_and_test(&mm->users))
        __mmput(mm);
}

void mmput_async(mm_struct* mm)
{
    if (atomic_dec_and_test(&mm->users)) {
        INIT_WORK(&mm->release_work, mmput_async_fn);
        queue_work(system_percpu_wq, &mm->release_work);
    }
}

void mmdrop_async(mm_struct* mm)
{
    if (atomic_dec_and_test(&mm->refs)) {
        INIT_WORK(&mm->release_work, mmdrop_async_fn);
        queue_work(system_percpu_wq, &mm->release_work);
    }
}

int set_mm_exe_file(mm_struct* mm, file* new_exe_file)
{
    file* old = mm->exe_file;
    if (new_exe_file) {
        if (!exe_file_deny_write_access(new_exe_file))
            return -EACCES;
        get_file(new_exe_file);
    }
    rcu_assign_pointer(mm->exe_file, new_exe_file);
    if (old) {
        exe_file_allow_write_access(old);
        fput(old);
    }
    return 0;
}

file* get_mm_exe_file(mm_struct* mm)
{
    rcu_read_guard rcu;
    file* f = rcu_dereference(mm->exe_file);
    if (f && !atomic_inc_not_zero(&f->f_count))
        f = nullptr;
    return f;
}

int replace_mm_exe_file(mm_struct* mm, file* new_exe_file)
{
    file* old = get_mm_exe_file(mm);
    if (old) {
        int ret = 0;
        mmap_read_lock(mm);
        VMA_ITERATOR(vmi, mm, 0);
        vm_area_struct* vma;
        for_each_vma(vmi, vma)
        {
            if (vma->vm_file && vma->vm_file->f_path.mnt == old->f_path.mnt &&
                vma->vm_file->f_path.dentry == old->f_path.dentry) {
                ret = -EBUSY;
                break;
            }
        }
        mmap_read_unlock(mm);
        fput(old);
        if (ret)
            return ret;
    }
    if (!exe_file_deny_write_access(new_exe_file))
        return -EACCES;
    get_file(new_exe_file);
    mmap_write_lock(mm);
    old = mm->exe_file;
    rcu_assign_pointer(mm->exe_file, new_exe_file);
    mmap_write_unlock(mm);
    if (old) {
        exe_file_allow_write_access(old);
        fput(old);
    }
    return 0;
}

file* get_task_exe_file(task_struct* task)
{
    // The task lock takes nothing on this single-CPU build.
    mm_struct* mm = task->mm;
    if (!mm || (task->flags & PF_KTHREAD))
        return nullptr;
    return get_mm_exe_file(mm);
}

mm_struct* get_task_mm(task_struct* task)
{
    mm_struct* mm = task->mm;
    if (mm) {
        if (task->flags & PF_KTHREAD)
            mm = nullptr;
        else
            mmget(mm);
    }
    return mm;
}

mm_struct* mm_access(task_struct* task, unsigned int mode)
{
    int err = down_read_killable(&task->signal->exec_update_lock);
    if (err)
        return ERR_PTR<mm_struct>(err);
    mm_struct* mm = get_task_mm(task);
    if (!mm) {
        mm = ERR_PTR<mm_struct>(-ESRCH);
    } else if (mm != current->mm && !ptrace_may_access(task, mode)) {
        mmput(mm);
        mm = ERR_PTR<mm_struct>(-EACCES);
    }
    up_read(&task->signal->exec_update_lock);
    return mm;
}

void mm_release(task_struct* tsk, mm_struct* mm)
{
    if (int __user* tidptr = tsk->clear_child_tid) {
        if (atomic_read(&mm->users) > 1) {
            unsigned long addr = reinterpret_cast<unsigned long>(tidptr);
            // A failed store is ignored: the word is the program's.
            if (addr < TASK_SIZE && TASK_SIZE - addr >= sizeof(u32))
                (void)put_user(0, tidptr);
            futex_wake(reinterpret_cast<u32 __user*>(tidptr), FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
        }
        tsk->clear_child_tid = nullptr;
    }
    if (completion* vd = tsk->vfork_done) {
        tsk->vfork_done = nullptr;
        complete(vd);
    }
}

void exit_mm_release(task_struct* tsk, mm_struct* mm)
{
    futex_exit_release(tsk);
    mm_release(tsk, mm);
}

void exec_mm_release(task_struct* tsk, mm_struct* mm)
{
    futex_exec_release(tsk);
    mm_release(tsk, mm);
}

// ---- Duplication at fork ----

namespace {

// The child's reference on the parent's executable, with one unit of its
// write denial (logged once when the inode has writers meanwhile).
void dup_mm_exe_file(mm_struct* mm, mm_struct* oldmm)
{
    file* exe = get_mm_exe_file(oldmm);
    rcu_assign_pointer(mm->exe_file, exe);
    if (exe && !exe_file_deny_write_access(exe)) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "exe_file_deny_write_access() failed in %s\n", "dup_mm_exe_file");
        }
    }
}

bool fatal_signal_for(task_struct* t)
{
    return (t->ti.flags & TIF_SIGPENDING) && sigismember(&t->pending.signal, SIGKILL);
}

// The child's copy of one VMA of the parent that it inherits, up to its
// place in the child's tree: 0 with the copy in *out, or an error with
// nothing left to undo.
int dup_vma_prepare(mm_struct* mm, mm_struct* oldmm, vm_area_struct* mpnt, vm_area_struct** out)
{
    if (fatal_signal_for(current))
        return -EINTR;
    unsigned long charge = 0;
    if (mpnt->vm_flags & VM_ACCOUNT) {
        unsigned long len = vma_pages(mpnt);
        if (__vm_enough_memory(oldmm, long(len), cap_vm_enough_memory(oldmm, long(len))))
            return -ENOMEM;
        charge = len;
    }
    vm_area_struct* tmp = vm_area_dup(mpnt);
    if (!tmp) {
        if (charge)
            vm_unacct_memory(long(charge));
        return -ENOMEM;
    }
    tmp->vm_mm = mm;
    if (tmp->vm_flags & VM_WIPEONFORK) {
        // The child starts with an empty range here.
        tmp->anon_vma = nullptr;
    } else if (anon_vma_fork(tmp, mpnt)) {
        vm_area_free(tmp);
        if (charge)
            vm_unacct_memory(long(charge));
        return -ENOMEM;
    }
    // Locks are not inherited.
    tmp->vm_flags &= ~VM_LOCKED_MASK;
    *out = tmp;
    return 0;
}

// The rest of one VMA's copy once it stands in the child's tree: its count,
// open hook, file link and page tables.
int dup_vma_finish(mm_struct* mm, vm_area_struct* tmp, vm_area_struct* mpnt, fork_wp_state* wp)
{
    mm->vma_count++;
    if (tmp->vm_ops && tmp->vm_ops->open)
        tmp->vm_ops->open(tmp);
    if (file* f = tmp->vm_file) {
        get_file(f);
        vma_link_file_after(tmp, mpnt);
    }
    if (!(tmp->vm_flags & VM_WIPEONFORK))
        return copy_page_range(tmp, mpnt, wp);
    return 0;
}

struct dup_visit {
    mm_struct* mm;
    mm_struct* oldmm;
    // The first range of the child's tree that may still hold a VMA of the
    // parent.
    unsigned long cut = 0;
    int retval = 0;
    // The visit stopped at a VM_DONTCOPY VMA: the cursor loop goes on there.
    bool dontcopy = false;
    fork_wp_state* wp = nullptr;
};

// One VMA of the copied tree, in its slot: replaced there by the child's
// copy. A VM_DONTCOPY one, whose range the child's tree loses (a store that
// reshapes the tree), ends the visit, as does an error.
bool dup_visited_vma(void** slot, void* data)
{
    auto* v = static_cast<dup_visit*>(data);
    auto* mpnt = static_cast<vm_area_struct*>(*slot);
    v->cut = mpnt->vm_start;
    if (mpnt->vm_flags & VM_DONTCOPY) {
        v->dontcopy = true;
        return false;
    }
    vm_area_struct* tmp;
    v->retval = dup_vma_prepare(v->mm, v->oldmm, mpnt, &tmp);
    if (v->retval)
        return false;
    // The copied range is exactly the source's: its slot takes the child's
    // VMA in place.
    mt_replace_slot(slot, tmp);
    v->cut = tmp->vm_end;
    v->retval = dup_vma_finish(v->mm, tmp, mpnt, v->wp);
    return !v->retval;
}

// The child's tree starts as a copy of the parent's, node for node, whose
// entries are the parent's VMAs; the loop replaces each, in address order,
// by the child's copy (or clears its range when the VMA is not inherited).
// A failure part-way cuts the copy at the first range not yet replaced, so
// the teardown of the child never reaches a VMA of the parent.
int dup_mmap(mm_struct* mm, mm_struct* oldmm)
{
    if (mmap_write_lock_killable(oldmm))
        return -EINTR;
    mmap_write_lock_nested(mm, 1);
    dup_mm_exe_file(mm, oldmm);
    mm->total_vm = oldmm->total_vm;
    mm->data_vm = oldmm->data_vm;
    mm->exec_vm = oldmm->exec_vm;
    mm->stack_vm = oldmm->stack_vm;

    int retval = 0;
    fork_wp_state wp;
    maple_tree* tree = &mm->vma_tree;
    bool was_rcu = mt_in_rcu(tree);
    if (was_rcu)
        mt_clear_in_rcu(tree);
    retval = __mt_dup(&oldmm->vma_tree, tree, GFP_KERNEL);
    if (retval)
        goto out;
    {
        // The VMAs in place, straight from the tree's nodes, up to the first
        // VM_DONTCOPY one; from there on a cursor that can store.
        dup_visit visit = {mm, oldmm};
        visit.wp = &wp;
        mt_visit_slots(tree, dup_visited_vma, &visit);
        retval = visit.retval;
        unsigned long cut = visit.cut;
        if (visit.dontcopy) {
            VMA_ITERATOR(vmi, mm, cut);
            vm_area_struct* mpnt;
            for_each_vma(vmi, mpnt)
            {
                cut = mpnt->vm_start;
                if (mpnt->vm_flags & VM_DONTCOPY) {
                    vm_stat_account(mm, mpnt->vm_flags, -long(vma_pages(mpnt)));
                    unsigned long end = mpnt->vm_end;
                    if (mas_store_gfp(&vmi.mas, nullptr, GFP_KERNEL)) {
                        retval = -ENOMEM;
                        break;
                    }
                    vma_iter_set(&vmi, end);
                    continue;
                }
                vm_area_struct* tmp;
                retval = dup_vma_prepare(mm, oldmm, mpnt, &tmp);
                if (retval)
                    break;
                mas_replace_entry(&vmi.mas, tmp);
                cut = tmp->vm_end;
                retval = dup_vma_finish(mm, tmp, mpnt, &wp);
                if (retval)
                    break;
            }
        }
        if (retval)
            mt_clear_entries_from(tree, cut);
        else if (!mt_in_rcu(tree))
            mt_set_in_rcu(tree);
    }
out:
    mmap_write_unlock(mm);
    // The pages made read-only are out of the TLB already, unless there were
    // too many to take one by one.
    if (wp.flush_mm)
        flush_tlb_mm(oldmm);
    mmap_write_unlock(oldmm);
    return retval;
}

}  // namespace

mm_struct* dup_mm(task_struct* tsk, mm_struct* oldmm)
{
    auto* mm = static_cast<mm_struct*>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
    if (!mm)
        return nullptr;
    memcpy(static_cast<void*>(mm), static_cast<const void*>(oldmm), sizeof(*mm));
    if (!mm_init(mm, tsk, mm->user_ns))
        return nullptr;
    if (dup_mmap(mm, oldmm)) {
        mm->exec_format = nullptr;
        mmput(mm);
        return nullptr;
    }
    mm->peak_rss = get_mm_rss(mm);
    mm->peak_vm = mm->total_vm;
    // The copy runs the same program: it pins the format's module too, and
    // a module on its way out fails the fork.
    if (mm->exec_format && !try_module_get(mm->exec_format->owner)) {
        mm->exec_format = nullptr;
        mmput(mm);
        return nullptr;
    }
    return mm;
}

}  // namespace orvek
