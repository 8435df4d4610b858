// The address-space record (mm_struct), the mapped-area record
// (vm_area_struct) with its flag bits and operations table, and the cursor
// over an address space's tree of areas.
#pragma once

#include <orvek/atomic.h>
#include <orvek/atomic64.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/maple_tree.h>
#include <orvek/rbtree.h>
#include <orvek/rwsem.h>
#include <orvek/seqlock.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct pt_regs;
struct file;
struct page;
struct folio;
struct anon_vma;
struct user_namespace;
struct binfmt;
struct task_struct;
struct vm_fault;
struct vm_area_struct;
using pgd_t = u32;

// Area flags (vm_flags).
constexpr unsigned long VM_NONE = 0;
constexpr unsigned long VM_READ = 0x1;
constexpr unsigned long VM_WRITE = 0x2;
constexpr unsigned long VM_EXEC = 0x4;
constexpr unsigned long VM_SHARED = 0x8;
constexpr unsigned long VM_MAYREAD = 0x10;
constexpr unsigned long VM_MAYWRITE = 0x20;
constexpr unsigned long VM_MAYEXEC = 0x40;
constexpr unsigned long VM_MAYSHARE = 0x80;
constexpr unsigned long VM_GROWSDOWN = 0x100;
constexpr unsigned long VM_UFFD_MISSING = 0x200;
constexpr unsigned long VM_PFNMAP = 0x400;
constexpr unsigned long VM_UFFD_WP = 0x1000;
constexpr unsigned long VM_LOCKED = 0x2000;
constexpr unsigned long VM_IO = 0x4000;
constexpr unsigned long VM_SEQ_READ = 0x8000;
constexpr unsigned long VM_RAND_READ = 0x10000;
constexpr unsigned long VM_DONTCOPY = 0x20000;
constexpr unsigned long VM_DONTEXPAND = 0x40000;
constexpr unsigned long VM_LOCKONFAULT = 0x80000;
constexpr unsigned long VM_ACCOUNT = 0x100000;
constexpr unsigned long VM_NORESERVE = 0x200000;
constexpr unsigned long VM_HUGETLB = 0x400000;
constexpr unsigned long VM_SYNC = 0x800000;
constexpr unsigned long VM_SAO = 0x1000000;
constexpr unsigned long VM_WIPEONFORK = 0x2000000;
constexpr unsigned long VM_DONTDUMP = 0x4000000;
constexpr unsigned long VM_MIXEDMAP = 0x10000000;
constexpr unsigned long VM_HUGEPAGE = 0x20000000;
constexpr unsigned long VM_NOHUGEPAGE = 0x40000000;
constexpr unsigned long VM_MERGEABLE = 0x80000000;
// Never merged, never locked.
constexpr unsigned long VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP;
static_assert(VM_SPECIAL == 0x10044400);
constexpr unsigned long VM_LOCKED_MASK = VM_LOCKED | VM_LOCKONFAULT;
constexpr unsigned long VM_ACCESS_FLAGS = VM_READ | VM_WRITE | VM_EXEC;

using vm_fault_t = unsigned int;

// What a backer does at the life events of its areas; a null slot is the
// default behaviour.
struct vm_operations_struct {
    void (*open)(vm_area_struct* area);
    void (*close)(vm_area_struct* area);
    int (*may_split)(vm_area_struct* area, unsigned long addr);
    int (*mremap)(vm_area_struct* area);
    int (*mprotect)(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned long newflags);
    vm_fault_t (*fault)(vm_fault* vmf);
    vm_fault_t (*huge_fault)(vm_fault* vmf, unsigned int order);
    vm_fault_t (*map_pages)(vm_fault* vmf, unsigned long start_pgoff, unsigned long end_pgoff);
    unsigned long (*pagesize)(vm_area_struct* area);
    vm_fault_t (*page_mkwrite)(vm_fault* vmf);
    vm_fault_t (*pfn_mkwrite)(vm_fault* vmf);
    int (*access)(vm_area_struct* vma, unsigned long addr, void* buf, int len, int write);
    const char* (*name)(vm_area_struct* vma);
    page* (*find_special_page)(vm_area_struct* vma, unsigned long addr);
};
extern const vm_operations_struct vma_dummy_vm_ops;

// The descriptor a special mapping (a VMA the kernel itself installs, such as
// the vDSO) keeps in vm_private_data: its display name and its pages, a
// null-terminated array, unless fault supplies them; mremap is told of a move.
struct vm_special_mapping {
    const char* name;
    page** pages;
    vm_fault_t (*fault)(const vm_special_mapping* sm, vm_area_struct* vma, vm_fault* vmf);
    int (*mremap)(const vm_special_mapping* sm, vm_area_struct* new_vma);
};

// One contiguous range of an address space with uniform flags, protection
// and backing. Bounds, flags, vm_pgoff and anon_vma change only under the
// owner's mmap_lock held for writing.
struct vm_area_struct {
    unsigned long vm_start;      // first address (page aligned)
    unsigned long vm_end;        // first address after the range
    struct mm_struct* vm_mm;
    u32 vm_page_prot;            // PTE protection bits of the range
    unsigned long vm_flags;
    struct {
        rb_node rb;
        unsigned long subtree_last;
    } shared_node;               // in the file mapping's mmap_tree
    list_head anon_vma_chain;    // chain records, newest first (under the root anon_vma lock)
    struct anon_vma* anon_vma;   // where new anonymous pages go
    const vm_operations_struct* vm_ops;
    unsigned long vm_pgoff;      // offset of vm_start in the backing object, in pages
    file* vm_file;               // with a reference held
    void* vm_private_data;
};

inline unsigned long vma_pages(const vm_area_struct* vma) { return (vma->vm_end - vma->vm_start) >> 12; }
inline bool vma_is_anonymous(const vm_area_struct* vma) { return !vma->vm_ops; }
// Private and writable by mprotect: writes copy the page.
inline bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }
inline bool is_data_mapping(unsigned long flags) { return (flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE; }
inline bool is_exec_mapping(unsigned long flags) { return (flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC; }
inline bool is_stack_mapping(unsigned long flags) { return flags & VM_GROWSDOWN; }
inline bool vma_is_shared_maywrite(const vm_area_struct* vma)
{
    return (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE);
}

// Resident-page counters.
enum : int { MM_FILEPAGES = 0, MM_ANONPAGES = 1, MM_SWAPENTS = 2, MM_SHMEMPAGES = 3, NR_MM_COUNTERS = 4 };

// Address-space flag bits (mm_flags). The dumpable mode and the core-dump
// filter are fields of several bits: their constants are the field masks.
constexpr unsigned long MMF_DUMP_MODE = 0x3;
constexpr unsigned long MMF_DUMP_FILTER = 0x7fc;
constexpr int MMF_OOM_SKIP = 21;
constexpr int MMF_UNSTABLE = 22;
constexpr int MMF_NO_HUGE_PAGES = 24;
constexpr int MMF_OOM_REAP_QUEUED = 25;
constexpr int MMF_MULTIPROCESS = 26;
constexpr int MMF_HAS_PINNED = 27;
constexpr int MMF_DENY_WX = 28;
constexpr int MMF_DENY_WX_NO_INHERIT = 30;
// The bits a new address space takes from the one that creates it.
constexpr unsigned long MMF_INIT_MASK = 0x110007ff;
// The dumpable modes kept in the low two bits.
constexpr unsigned long SUID_DUMP_DISABLE = 0;
constexpr unsigned long SUID_DUMP_USER = 1;

// The MMU context of an address space: its context number (the PID that
// tags its translations; MMU_NO_CONTEXT while it has none) and the number of
// CPUs using it.
struct mm_context {
    unsigned int id;
    unsigned int active;
    unsigned long vdso;  // base of the vDSO mapping, 0 without one (an unmap over it clears it)
};
constexpr unsigned int MMU_NO_CONTEXT = 0xffffffff;

// Words kept of the auxiliary vector handed to the program.
constexpr unsigned AT_VECTOR_SIZE = 76;

// The flag word of the VMA tree: allocation ranges, RCU mode, external lock.
constexpr unsigned int MM_MT_FLAGS = 0x303;

// One user address space. The VMA tree, the layout fields and the counters
// are guarded by mmap_lock (written to change them); users and refs are
// atomic because RCU and work callbacks may drop references.
struct mm_struct {
    atomic_t refs;               // the record itself: all users as one, plus borrowers
    maple_tree vma_tree;         // the VMAs over [vm_start, vm_end - 1]
    unsigned long (*get_area)(file* filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                              unsigned long flags);
    unsigned long map_base;
    unsigned long task_size;
    pgd_t* pgd;
    atomic_t membarrier_state;
    atomic_t users;              // tasks and get_task_mm holders
    atomic_t pgtables_bytes;
    int vma_count;
    rwsem mmap_lock;
    // The VMA the last fault found, set by the fault's look-up under the
    // read lock and cleared by every taker of the write lock (and by the
    // VMA's release), so that it is always a VMA of the tree.
    vm_area_struct* fault_vma;
    list_head mm_list_link;
    unsigned long peak_rss;
    unsigned long peak_vm;
    unsigned long total_vm;
    unsigned long locked_vm;
    atomic64_t pinned_vm;
    unsigned long data_vm;
    unsigned long exec_vm;
    unsigned long stack_vm;
    unsigned long default_vm_flags;
    seqcount_t wp_seq;           // raised around fork's write protection
    unsigned long code_start, code_end, data_start, data_end;
    unsigned long brk_start, brk, stack_start;
    unsigned long args_start, args_end, env_start, env_end;
    unsigned long saved_auxv[AT_VECTOR_SIZE];
    atomic64_t rss_counters[NR_MM_COUNTERS];
    binfmt* exec_format;
    mm_context arch_context;
    unsigned long mm_flags;
    user_namespace* user_ns;
    file* exe_file;              // read under RCU, swapped under mmap_lock
    atomic_t flush_pending;      // TLB gathers open on the address space
    work_struct release_work;
    struct {
        list_head list;
        unsigned long flags;
    } lru_gen;
    unsigned long cpu_mask;      // CPUs that ran it (bit 0: the one CPU)
};

inline unsigned long get_mm_counter(mm_struct* mm, int member)
{
    return static_cast<unsigned long>(generic_atomic64_read(&mm->rss_counters[member]));
}
// The tracing hook after a resident-set counter changes; this build traces
// nothing there.
inline void mm_trace_rss_stat(mm_struct*, int) {}
inline void add_mm_counter(mm_struct* mm, int member, long value)
{
    atomic64_add(value, &mm->rss_counters[member]);
    mm_trace_rss_stat(mm, member);
}
inline void inc_mm_counter(mm_struct* mm, int member) { add_mm_counter(mm, member, 1); }
inline void dec_mm_counter(mm_struct* mm, int member) { add_mm_counter(mm, member, -1); }
inline unsigned long get_mm_rss(mm_struct* mm)
{
    return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) + get_mm_counter(mm, MM_SHMEMPAGES);
}
inline void update_hiwater_rss(mm_struct* mm)
{
    unsigned long rss = get_mm_rss(mm);
    if (mm->peak_rss < rss)
        mm->peak_rss = rss;
}
inline void update_hiwater_vm(mm_struct* mm)
{
    if (mm->peak_vm < mm->total_vm)
        mm->peak_vm = mm->total_vm;
}

// A cursor over an address space's VMA tree.
struct vma_iterator {
    ma_state mas;
};
inline vma_iterator vma_iter_init_at(mm_struct* mm, unsigned long addr)
{
    return vma_iterator{MA_STATE_INIT(&mm->vma_tree, addr, addr)};
}
#define VMA_ITERATOR(name, mm, addr) ::orvek::vma_iterator name = ::orvek::vma_iter_init_at(mm, addr)

inline vm_area_struct* vma_next(vma_iterator* vmi)
{
    return static_cast<vm_area_struct*>(mas_find(&vmi->mas, ULONG_MAX));
}
inline vm_area_struct* vma_find(vma_iterator* vmi, unsigned long max)
{
    return static_cast<vm_area_struct*>(mas_find(&vmi->mas, max - 1));
}
inline vm_area_struct* vma_prev(vma_iterator* vmi)
{
    return static_cast<vm_area_struct*>(mas_prev(&vmi->mas, 0));
}
inline void vma_iter_set(vma_iterator* vmi, unsigned long addr) { mas_set(&vmi->mas, addr); }
inline void vma_iter_config(vma_iterator* vmi, unsigned long index, unsigned long last)
{
    if (mas_is_active(&vmi->mas) && (index < vmi->mas.min || index > vmi->mas.max))
        mas_pause(&vmi->mas);
    vmi->mas.index = index;
    vmi->mas.last = last;
}
// Reserves the nodes a store of vma will need, so the store cannot fail.
[[nodiscard]] inline int vma_iter_prealloc(vma_iterator* vmi, vm_area_struct* vma)
{
    (void)vma;
    mas_node_count_gfp(&vmi->mas, 3 * int(mt_height(vmi->mas.tree) + 1) + 1, GFP_KERNEL);
    if (mas_is_err(&vmi->mas)) {
        mas_reset(&vmi->mas);
        mas_destroy(&vmi->mas);
        return -ENOMEM;
    }
    return 0;
}
inline void vma_iter_free(vma_iterator* vmi) { mas_destroy(&vmi->mas); }
// Stores vma over its range with preallocated nodes.
inline void vma_iter_store(vma_iterator* vmi, vm_area_struct* vma)
{
    vma_iter_config(vmi, vma->vm_start, vma->vm_end - 1);
    mas_store_prealloc(&vmi->mas, vma);
}
[[nodiscard]] inline int vma_iter_store_gfp(vma_iterator* vmi, vm_area_struct* vma, gfp_t gfp)
{
    vma_iter_config(vmi, vma->vm_start, vma->vm_end - 1);
    return mas_store_gfp(&vmi->mas, vma, gfp);
}
inline void vma_iter_clear(vma_iterator* vmi, unsigned long start, unsigned long end)
{
    vma_iter_config(vmi, start, end - 1);
    mas_store_prealloc(&vmi->mas, nullptr);
}

#define for_each_vma(vmi, vma) while (((vma) = ::orvek::vma_next(&(vmi))) != nullptr)

// Fault flags passed to handle_mm_fault; the fault path adds and removes
// bits on the way.
constexpr unsigned int FAULT_FLAG_WRITE = 0x01;
constexpr unsigned int FAULT_FLAG_MKWRITE = 0x02;
constexpr unsigned int FAULT_FLAG_ALLOW_RETRY = 0x04;
constexpr unsigned int FAULT_FLAG_RETRY_NOWAIT = 0x08;
constexpr unsigned int FAULT_FLAG_KILLABLE = 0x10;
constexpr unsigned int FAULT_FLAG_TRIED = 0x20;
constexpr unsigned int FAULT_FLAG_USER = 0x40;
constexpr unsigned int FAULT_FLAG_REMOTE = 0x80;
constexpr unsigned int FAULT_FLAG_INSTRUCTION = 0x100;
constexpr unsigned int FAULT_FLAG_INTERRUPTIBLE = 0x200;
constexpr unsigned int FAULT_FLAG_UNSHARE = 0x400;
constexpr unsigned int FAULT_FLAG_ORIG_PTE_VALID = 0x800;
constexpr unsigned int FAULT_FLAG_VMA_LOCK = 0x1000;
constexpr unsigned int FAULT_FLAG_DEFAULT = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_INTERRUPTIBLE;
static_assert(FAULT_FLAG_DEFAULT == 0x214);

// Result bits of handle_mm_fault and of the fault hooks.
constexpr unsigned int VM_FAULT_OOM = 0x1;
constexpr unsigned int VM_FAULT_SIGBUS = 0x2;
constexpr unsigned int VM_FAULT_MAJOR = 0x4;
constexpr unsigned int VM_FAULT_HWPOISON = 0x10;
constexpr unsigned int VM_FAULT_HWPOISON_LARGE = 0x20;
constexpr unsigned int VM_FAULT_SIGSEGV = 0x40;
constexpr unsigned int VM_FAULT_NOPAGE = 0x100;
constexpr unsigned int VM_FAULT_LOCKED = 0x200;
constexpr unsigned int VM_FAULT_RETRY = 0x400;
constexpr unsigned int VM_FAULT_FALLBACK = 0x800;
constexpr unsigned int VM_FAULT_DONE_COW = 0x1000;
constexpr unsigned int VM_FAULT_NEEDDSYNC = 0x2000;
constexpr unsigned int VM_FAULT_COMPLETED = 0x4000;
constexpr unsigned int VM_FAULT_ERROR = VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON |
                                        VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK;
static_assert(VM_FAULT_ERROR == 0x873);

// One fault being resolved, on the stack of handle_mm_fault and handed to
// the VMA's hooks. Everything after real_address starts at zero.
struct vm_fault {
    vm_area_struct* vma;
    gfp_t gfp_mask;              // allocation flags for the hooks
    unsigned long pgoff;         // page index in the mapped object
    unsigned long address;       // fault address rounded down to a page
    unsigned long real_address;  // fault address as passed in
    unsigned int flags;          // FAULT_FLAG_*
    pgd_t* pmd;                  // the top-level entry covering the address
    pgd_t* pud;                  // the same entry (the middle levels fold onto it)
    u32 orig_pte;                // the PTE as read when the PTE-level work began
    struct page* cow_page;       // the private copy of a COW fault
    struct page* page;           // the page the fault hook returned
    u32* pte;                    // the PTE, null when absent or found empty
    spinlock_t* ptl;             // the lock of that PTE table
    unsigned long* prealloc_pte; // a PTE table allocated ahead
};

ORVEK_C_BEGIN
// The kernel's initial address space; it owns the kernel page directory and
// is never freed.
extern mm_struct init_mm;
// The out-of-line parts of lock_mm_and_find_vma (below): the lock held by
// someone else, to wait for where that is safe; and, with the read lock
// taken, a miss of the cached VMA (the tree, stack growth). Each returns
// as lock_mm_and_find_vma does.
vm_area_struct* lock_mm_and_find_vma_slow(mm_struct* mm, unsigned long address, pt_regs* regs);
vm_area_struct* find_fault_vma_locked(mm_struct* mm, unsigned long address, pt_regs* regs);
// Resolves a fault in the area; returns VM_FAULT_* bits. With RETRY or
// COMPLETED the mapping lock has been released.
// regs is the trapped frame, null for get_user_pages. Called with the
// mapping lock held for reading.
vm_fault_t handle_mm_fault(vm_area_struct* vma, unsigned long address, unsigned int flags, pt_regs* regs);
// Installs the PTE for the page a fault hook produced (or its COW copy).
vm_fault_t finish_fault(vm_fault* vmf);
// Sets nr consecutive PTEs for pages of one folio from addr, whose PTE is
// vmf->pte, locked (the fault path and the page cache's map_pages).
void set_pte_range(vm_fault* vmf, folio* f, page* pg, unsigned int nr, unsigned long addr);
// Prints "<prefix><file>[start+length]" for the VMA of ip, when the mapping
// lock is free and the VMA has a file.
void print_vma_addr(const char* prefix, unsigned long ip);
// The fault-around window in pages (default 16).
extern unsigned long fault_around_pages;
// The out-of-memory handling of a user fault.
void pagefault_out_of_memory();
// Frees an address-space record whose refs count reached 0.
void __mmdrop(mm_struct* mm);
ORVEK_C_END

inline void mmap_read_lock(mm_struct* mm) { down_read(&mm->mmap_lock); }
inline int mmap_read_lock_killable(mm_struct* mm) { return down_read_killable(&mm->mmap_lock); }
inline bool mmap_read_trylock(mm_struct* mm) { return down_read_trylock(&mm->mmap_lock) != 0; }
inline void mmap_read_unlock(mm_struct* mm) { up_read(&mm->mmap_lock); }

// Faults come in runs over one VMA: the one the last fault found, which
// every taker of the write lock drops.
[[gnu::always_inline]] inline vm_area_struct* cached_fault_vma(mm_struct* mm, unsigned long address)
{
    vm_area_struct* vma = READ_ONCE(mm->fault_vma);
    if (vma && vma->vm_start <= address && address < vma->vm_end)
        return vma;
    return nullptr;
}

// Takes the address space's mapping lock for reading and finds the area that
// holds the address; returns it with the lock held, or null with the lock
// released (also for a kernel-mode fault outside the exception table that
// would have to wait for the lock). The uncontended lock and the cached VMA
// in line, in the fault handler's frame; the rest out of line.
inline vm_area_struct* lock_mm_and_find_vma(mm_struct* mm, unsigned long address, pt_regs* regs)
{
    if (unlikely(!mmap_read_trylock(mm)))
        return lock_mm_and_find_vma_slow(mm, address, regs);
    if (vm_area_struct* vma = cached_fault_vma(mm, address))
        return vma;
    return find_fault_vma_locked(mm, address, regs);
}
// Every taker of the write lock may change the VMAs: the fault's cached one
// is dropped.
inline void mmap_write_lock(mm_struct* mm)
{
    down_write(&mm->mmap_lock);
    mm->fault_vma = nullptr;
}
#define mmap_assert_locked(mm) rwsem_assert_held(&(mm)->mmap_lock)
#define mmap_assert_write_locked(mm) rwsem_assert_held_write(&(mm)->mmap_lock)
inline void mmap_write_lock_nested(mm_struct* mm, int subclass)
{
    down_write_nested(&mm->mmap_lock, subclass);
    mm->fault_vma = nullptr;
}
inline int mmap_write_lock_killable(mm_struct* mm)
{
    int ret = down_write_killable(&mm->mmap_lock);
    if (!ret)
        mm->fault_vma = nullptr;
    return ret;
}
inline void mmap_write_unlock(mm_struct* mm) { up_write(&mm->mmap_lock); }
inline void mmap_write_downgrade(mm_struct* mm) { downgrade_write(&mm->mmap_lock); }

// refs references keep the record (not its mappings) alive: a kernel thread
// that borrows the previous task's address space holds one.
inline void mmgrab(mm_struct* mm) { atomic_inc(&mm->refs); }
inline void mmdrop(mm_struct* mm)
{
    if (atomic_dec_and_test(&mm->refs))
        __mmdrop(mm);
}
// users references keep the mappings alive.
inline void mmget(mm_struct* mm) { atomic_inc(&mm->users); }
inline bool mmget_not_zero(mm_struct* mm) { return atomic_inc_not_zero(&mm->users); }

}  // namespace orvek
