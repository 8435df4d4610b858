// Services of the memory core and of the memory-mapping layer: page helpers,
// the VMA cache, look-ups, linking and the change protocol, the interval
// trees, commit accounting and the address-space layout, and the user page
// tables (copy at fork, zap, free).
#pragma once

#include <orvek/compiler.h>
#include <orvek/mmzone.h>
#include <orvek/types.h>
#include <orvek/vmalloc.h>

#include <orvek/arch/page.h>

namespace orvek {

struct task_struct;
struct vm_area_struct;
struct vm_operations_struct;
struct mm_struct;
struct mmu_gather;
struct vma_iterator;
struct file;
struct ctl_table;
struct address_space;
struct anon_vma;
struct kmem_cache;
struct rb_root_leftmost;
struct list_head;
struct pt_regs;
struct vm_special_mapping;
struct ucounts;

constexpr unsigned long PAGE_ALIGN(unsigned long addr) { return (addr + PAGE_SIZE - 1) & PAGE_MASK; }
constexpr unsigned long PFN_UP(unsigned long addr) { return (addr + PAGE_SIZE - 1) >> PAGE_SHIFT; }
constexpr unsigned long PFN_DOWN(unsigned long addr) { return addr >> PAGE_SHIFT; }
constexpr phys_addr_t PFN_PHYS(unsigned long pfn) { return phys_addr_t(pfn << PAGE_SHIFT); }
// x * n / d without overflowing the product where x / d is exact.
template <typename T> constexpr T mult_frac(T x, T n, T d) { return (x / d) * n + (x % d) * n / d; }

// Kernel linear address of a page, and the page of such an address.
inline void* page_address(const page* p) { return __va(phys_addr_t(page_to_pfn(p) << PAGE_SHIFT)); }
// The physical address of a page.
inline phys_addr_t page_to_phys(const page* p) { return phys_addr_t(page_to_pfn(p)) << PAGE_SHIFT; }
inline page* virt_to_page(const volatile void* addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }
inline unsigned long virt_to_pfn(const volatile void* addr) { return __pa(addr) >> PAGE_SHIFT; }

inline unsigned long page_size(const page* p) { return PAGE_SIZE << compound_order(p); }
inline int page_ref_count(const page* p) { return atomic_read(&p->_refcount); }

// The page flag the platform keeps for "data cache clean": cleared where the
// page was written, so the caches are cleaned before it is next executed.
constexpr unsigned PG_dcache_clean = PG_arch_1;

// Flags of the user-page lookups (get_user_pages and its family).
constexpr unsigned FOLL_WRITE = 0x1;
constexpr unsigned FOLL_GET = 0x2;
constexpr unsigned FOLL_DUMP = 0x4;
constexpr unsigned FOLL_FORCE = 0x8;
constexpr unsigned FOLL_NOWAIT = 0x10;
constexpr unsigned FOLL_NOFAULT = 0x20;
constexpr unsigned FOLL_HWPOISON = 0x40;
constexpr unsigned FOLL_ANON = 0x80;
constexpr unsigned FOLL_LONGTERM = 0x100;
constexpr unsigned FOLL_SPLIT_PMD = 0x200;
constexpr unsigned FOLL_PCI_P2PDMA = 0x400;
constexpr unsigned FOLL_INTERRUPTIBLE = 0x800;
constexpr unsigned FOLL_HONOR_NUMA_FAULT = 0x1000;
// Internal to the family; refused from callers.
constexpr unsigned FOLL_TOUCH = 0x10000;
constexpr unsigned FOLL_TRIED = 0x20000;
constexpr unsigned FOLL_REMOTE = 0x40000;
constexpr unsigned FOLL_PIN = 0x80000;
constexpr unsigned FOLL_FAST_ONLY = 0x100000;
constexpr unsigned FOLL_UNLOCKABLE = 0x200000;
constexpr unsigned FOLL_MADV_POPULATE = 0x400000;
constexpr unsigned INTERNAL_GUP_FLAGS = 0x7f0000;
// A pin of a small folio adds this to its reference count.
constexpr int GUP_PIN_COUNTING_BIAS = 1024;

// Sizes of the kernel image's sections, for the start-up memory line.
struct kernel_image_sizes {
    unsigned long code, rwdata, rodata, init, bss;
};

ORVEK_C_BEGIN
// The memory core's start-up, from start_kernel: zonelists, the hand-over of
// boot memory to the page allocator and the "Memory:" line.
void mm_core_init();
// Builds the zones, the page array and the pageblock bitmaps from the boot
// allocator's memory layout; max_zone_pfn[0] is the end of the Normal zone.
void free_area_init(unsigned long* max_zone_pfn);
// The platform's memory start-up, called by mm_core_init.
void mem_init();
// Called when a page or slab request arrives before the memory core is up.
// The board does nothing (the request fails); the host test platform brings
// its RAM up through the boot-time allocator, the page allocator and slab,
// for tests of library code that never boot.
void arch_memory_unavailable();
// The image's section sizes; all zero unless the platform knows them.
void arch_kernel_image_sizes(kernel_image_sizes* sizes);
// Creates the platform's caches of page-table pages; called once the slab
// allocator is up. The host test platform's tables are whole pages and
// need none.
void pgtable_cache_init();
void* alloc_large_system_hash(const char* tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int* hash_shift, unsigned int* hash_mask,
                              unsigned long low_limit, unsigned long high_limit);
int cmdline_parse_kernelcore(char* p);
int cmdline_parse_movablecore(char* p);
int early_init_on_alloc(char* buf);
int early_init_on_free(char* buf);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
void set_dma_reserve(unsigned long new_dma_reserve);
unsigned long node_map_pfn_alignment();
extern unsigned long zone_movable_pfn;
// Address-space randomisation: 0 off, 1 stack and mappings, 2 also the heap.
extern int randomize_va_space;
// Frame at which the platform's linear map ends (no frame at or above it is
// released to the page allocator), set by the platform's memory set-up; 0
// (memory laid out by a test) means all of the page array.
extern unsigned long lowmem_end_frame;
constexpr int HASH_EARLY = 0x1;
constexpr int HASH_ZERO = 0x2;

// Copies up to buflen bytes of the task's argument area (arguments separated
// by NUL bytes) into buffer; returns the bytes copied.
int get_cmdline(task_struct* task, char* buffer, int buflen);

// ---- VMA records (callers hold mmap_lock as each says) ----
extern kmem_cache* vm_area_cachep;
// /sys/kernel/mm (mm/mm_init.cpp), made at the post-core initcall level.
extern struct kobject* mm_kobj;
int mm_sysfs_init();
// A zeroed VMA of mm with the dummy operations, or null.
vm_area_struct* vm_area_alloc(mm_struct* mm);
// A copy of every field with an empty chain list, or null; the caller takes
// the file reference and calls open.
vm_area_struct* vm_area_dup(vm_area_struct* orig);
void vm_area_free(vm_area_struct* vma);
void __vm_area_free(vm_area_struct* vma);
// The first VMA ending above addr, or null.
vm_area_struct* find_vma(mm_struct* mm, unsigned long addr);
// The first VMA overlapping [start, end), or null.
vm_area_struct* find_vma_intersection(mm_struct* mm, unsigned long start, unsigned long end);
// find_vma, and in *pprev the VMA before that position (or null).
vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev);
// The VMA that contains addr, or null.
vm_area_struct* vma_lookup(mm_struct* mm, unsigned long addr);
// Stores a VMA in the tree and links it to its file: 0 or -ENOMEM.
[[nodiscard]] int vma_link(mm_struct* mm, vm_area_struct* vma);
// Adds a ready VMA (charged when VM_ACCOUNT): 0 or -ENOMEM.
[[nodiscard]] int insert_vm_struct(mm_struct* mm, vm_area_struct* vma);
// Removes a VMA from its file's mappings.
void unlink_file_vma(vm_area_struct* vma);
// Links a fork child's VMA into its file's mappings right after the
// parent's (counting a shared-maywrite one as a writable mapping).
void vma_link_file_after(vm_area_struct* vma, vm_area_struct* prev);
// Adds pages (possibly negative) to total_vm and to the VMA class's counter.
void vm_stat_account(mm_struct* mm, unsigned long flags, long npages);
u32 vm_pgprot_modify(u32 oldprot, unsigned long vm_flags);
bool vma_wants_writenotify(vm_area_struct* vma, u32 vm_page_prot);
bool vma_needs_dirty_tracking(vm_area_struct* vma);
void vma_set_page_prot(vm_area_struct* vma);
// The i_mmap interval tree of a file mapping.
void vma_interval_tree_insert(vm_area_struct* node, rb_root_leftmost* root);
void vma_interval_tree_insert_after(vm_area_struct* node, vm_area_struct* prev, rb_root_leftmost* root);
void vma_interval_tree_remove(vm_area_struct* node, rb_root_leftmost* root);
vm_area_struct* vma_interval_tree_iter_first(rb_root_leftmost* root, unsigned long first, unsigned long last);
vm_area_struct* vma_interval_tree_iter_next(vm_area_struct* node, unsigned long first, unsigned long last);

// ---- Commit accounting, limits and layout ----
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern int sysctl_max_map_count;
extern int sysctl_legacy_va_layout;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern int mmap_rnd_bits;
// The gap kept free below a stack VMA (1 MiB).
extern unsigned long stack_guard_gap;
constexpr int OVERCOMMIT_GUESS = 0;
constexpr int OVERCOMMIT_ALWAYS = 1;
constexpr int OVERCOMMIT_NEVER = 2;
// Charges pages to the commit count under the policy: 0 or -ENOMEM
// (nothing charged).
int __vm_enough_memory(mm_struct* mm, long pages, int cap_sys_admin);
// Gives back charged pages.
void vm_unacct_memory(long pages);
unsigned long vm_commit_limit();
unsigned long vm_memory_committed();
// The signed 64-bit count of committed pages.
s64 vm_committed_pages();
void sync_overcommit_as();
int overcommit_policy_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int overcommit_ratio_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int overcommit_kbytes_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
bool mlock_future_ok(mm_struct* mm, unsigned long flags, unsigned long bytes);
int account_locked_vm(mm_struct* mm, unsigned long pages, bool inc);
int __account_locked_vm(mm_struct* mm, unsigned long pages, bool inc, task_struct* task, bool bypass_limit);
// The layout of the mapping area chosen at exec for a stack limit.
void arch_pick_mmap_layout(mm_struct* mm, unsigned long stack_limit);
unsigned long arch_mmap_rnd();
unsigned long randomize_stack_top(unsigned long stack_top);
unsigned long arch_randomize_brk(mm_struct* mm);
// The unmapped-area searches a layout picks.
unsigned long arch_get_unmapped_area(file* filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(file* filp, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags);
void mmap_init();
int init_user_reserve();
int init_admin_reserve();
// The frame of the shared zero page, and the page.
extern unsigned long zero_pfn;
extern page* empty_zero_page;
int init_zero_pfn();
inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }
void vma_set_file(vm_area_struct* vma, file* f);
// The page-cache mapping of a folio: null for slab, anonymous or movable
// folios.
address_space* folio_mapping(folio* f);
// Copies every page of src to dst, offering to reschedule between pages.
void folio_copy(folio* dst, folio* src);
// Excludes (or readmits) the code that takes pages offline.
void page_offline_begin();
void page_offline_end();
void mm_cache_init();

// ---- User page tables ----
// The highest frame that has a page record.
extern unsigned long highest_memmap_pfn;
// Zap details: the folio being unmapped (informational) and whether private
// (anonymous) pages go too. A null details pointer removes everything.
struct zap_details {
    folio* single_folio;
    bool even_cows;
};
int __pte_alloc(mm_struct* mm, u32* pmd);
void pmd_install(mm_struct* mm, u32* pmd, unsigned long** pte);
int __pte_alloc_kernel(u32* pmd);
page* vm_normal_page(vm_area_struct* vma, unsigned long addr, u32 pte);
folio* vm_normal_folio(vm_area_struct* vma, unsigned long addr, u32 pte);
// The parent's translations a fork's copy leaves stale: every page it makes
// read-only for copy-on-write is invalidated one by one as it goes, up to
// FORK_WP_PAGE_FLUSHES pages; past that, flush_mm is set and the caller
// flushes the parent's whole address space once the copy is done (also set
// when a corrupt directory entry is cleared, whose translations are not
// known page by page). One page's invalidation (a search and an
// invalidating write, about 25 instructions) costs less than half of one
// TLB miss (about 60); 32 of them cost about what the misses of a parent's
// working set (some tens of pages) cost after one flush of everything, so
// past that the flush is the cheaper.
struct fork_wp_state {
    static constexpr unsigned FORK_WP_PAGE_FLUSHES = 32;
    unsigned pages = 0;
    bool flush_mm = false;
};
// Copies the parent VMA's page tables into the child's: 0 or -ENOMEM. The
// parent's stale translations are dealt with through wp.
int copy_page_range(vm_area_struct* dst_vma, vm_area_struct* src_vma, fork_wp_state* wp);
void unmap_page_range(mmu_gather* tlb, vm_area_struct* vma, unsigned long addr, unsigned long end,
                      zap_details* details);
void unmap_vmas(mmu_gather* tlb, vma_iterator* vmi, vm_area_struct* vma, unsigned long start_addr,
                unsigned long end_addr, unsigned long tree_end, bool mm_wr_locked);
void zap_page_range_single(vm_area_struct* vma, unsigned long address, unsigned long size, zap_details* details);
// unmap_vmas over every VMA of the address space, read straight from the
// tree's nodes; the tree does not change meanwhile.
void unmap_all_vmas(mmu_gather* tlb, mm_struct* mm);
void unmap_mapping_pages(address_space* mapping, unsigned long start, unsigned long nr, bool even_cows);
void unmap_mapping_range(address_space* mapping, s64 holebegin, s64 holelen, int even_cows);
void unmap_mapping_folio(folio* f);
void free_pgd_range(mmu_gather* tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);
void free_pgtables(mmu_gather* tlb, vma_iterator* vmi, vm_area_struct* vma, unsigned long floor,
                   unsigned long ceiling, bool mm_wr_locked);
// free_pgtables over every VMA of the address space (floor and ceiling 0),
// read straight from the tree's nodes.
void free_all_pgtables(mmu_gather* tlb, mm_struct* mm);
void print_bad_pte(vm_area_struct* vma, unsigned long addr, u32 pte, page* pg);
void dump_page(page* pg, const char* reason);
// Tears every mapping and page table of an address space down when its last
// user goes (mmput); leaves the VMA tree destroyed.
void exit_mmap(mm_struct* mm);
// Waits until the migration an entry stands for has ended.
void migration_entry_wait(mm_struct* mm, u32* pmd, unsigned long addr);

// ---- Mapping creation (the caller holds mmap_lock as each says) ----
// A search for a hole of vma_tree: bit 0 of flags searches top-down; the
// result is aligned to align_offset modulo align_mask + 1.
struct vm_unmapped_area_info {
    unsigned long flags;
    unsigned long length;
    unsigned long low_limit;
    unsigned long high_limit;
    unsigned long align_mask;
    unsigned long align_offset;
};
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;
// The lowest (highest) fitting address, or -ENOMEM.
unsigned long unmapped_area(vm_unmapped_area_info* info);
unsigned long unmapped_area_topdown(vm_unmapped_area_info* info);
// The searches of the two layouts with the hint rules (arch_ forms forward).
unsigned long generic_get_unmapped_area(file* filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                        unsigned long flags);
unsigned long generic_get_unmapped_area_topdown(file* filp, unsigned long addr, unsigned long len,
                                                unsigned long pgoff, unsigned long flags);
// An address for a new mapping of len bytes of the current address space, or
// a negative error.
unsigned long get_unmapped_area(file* filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
// Creates a mapping of the current address space, mmap_lock held for
// writing: its address or a negative error; *populate is the length the
// caller faults in after dropping the lock. uf is carried, never used.
unsigned long do_mmap(file* filp, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long vm_flags, unsigned long pgoff, unsigned long* populate, list_head* uf);
// Clears [addr, addr + len), charges it and covers it by one VMA (a
// neighbour extended or a new one): addr or a negative error.
unsigned long mmap_region(file* filp, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff, list_head* uf);
// do_mmap under the current mmap_lock, with population after it.
unsigned long vm_mmap_pgoff(file* filp, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff);
// The same with a byte offset (page aligned): used by the program loader.
unsigned long vm_mmap(file* filp, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long offset);

// ---- Resizing VMAs (mmap_lock held for writing; cursor at start) ----
// Grows vma to [start, end), absorbing next when it ends at end: 0 or -ENOMEM.
[[nodiscard]] int vma_expand(vma_iterator* vmi, vm_area_struct* vma, unsigned long start, unsigned long end,
                             unsigned long pgoff, vm_area_struct* next);
// Shrinks vma to [start, end) (one end moves): 0 or -ENOMEM.
[[nodiscard]] int vma_shrink(vma_iterator* vmi, vm_area_struct* vma, unsigned long start, unsigned long end,
                             unsigned long pgoff);

// ---- Stacks, special mappings ----
// Grows a VM_GROWSDOWN vma down to address, mmap_lock held for writing: 0 or
// a negative error.
int expand_downwards(vm_area_struct* vma, unsigned long address);
// -EINVAL unless vma grows down, else expand_downwards.
int expand_stack_locked(vm_area_struct* vma, unsigned long address);
// Called with mmap_lock held for reading: the VMA covering address, grown if
// needed, with the read lock held again; null with the lock released.
vm_area_struct* expand_stack(mm_struct* mm, unsigned long address);
// The VMA that covers address, a stack grown down to it if needed, or null;
// mmap_lock held for writing.
vm_area_struct* find_extend_vma_locked(mm_struct* mm, unsigned long address);
// Installs a VMA whose pages come from the descriptor: the VMA or an error
// pointer. mmap_lock held for writing.
vm_area_struct* _install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const vm_special_mapping* sm);
vm_area_struct* __install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                          unsigned long vm_flags, const vm_operations_struct* ops, void* priv);
// Locks every file mapping and anon_vma of mm (mmap_lock held for writing):
// 0 or -EINTR on a pending signal (nothing left locked).
int mm_take_all_locks(mm_struct* mm);
void mm_drop_all_locks(mm_struct* mm);

// ---- Unmapping and the heap ----
// Unmaps [start, start + len) of mm, mmap_lock held for writing: 0 or a
// negative error; a range without mappings is not an error.
int do_munmap(mm_struct* mm, unsigned long start, size_t len, list_head* uf);
// do_munmap of the current address space, taking mmap_lock.
int vm_munmap(unsigned long start, size_t len);
// Whether mm may grow by npages pages of a mapping with these flags
// (RLIMIT_AS, and RLIMIT_DATA for data mappings).
bool may_expand_vm(mm_struct* mm, unsigned long flags, unsigned long npages);
// Maps a heap-like anonymous range [addr, addr + len) of the current address
// space (flags: 0 or VM_EXEC): 0 or a negative error.
int vm_brk_flags(unsigned long addr, unsigned long len, unsigned long flags);
inline int vm_brk(unsigned long addr, unsigned long len) { return vm_brk_flags(addr, len, 0); }
// When set, exceeding RLIMIT_DATA only warns.
extern bool ignore_rlimit_data;

// The system calls of mapping and unmapping.
long sys_brk(pt_regs* regs);
long sys_munmap(pt_regs* regs);
long sys_remap_file_pages(pt_regs* regs);
long sys_mremap(pt_regs* regs);
long sys_mlock(pt_regs* regs);
long sys_mlock2(pt_regs* regs);
long sys_munlock(pt_regs* regs);
long sys_mlockall(pt_regs* regs);
long sys_munlockall(pt_regs* regs);
long sys_madvise(pt_regs* regs);
long sys_process_madvise(pt_regs* regs);

// Moves the page-table entries of [old_addr, old_addr + len) of vma to
// new_addr of new_vma unchanged (mmap_lock held for writing); with
// need_rmap_locks the file and anon_vma locks are held around each table.
// Returns the bytes moved: len unless a page table could not be allocated.
unsigned long move_page_tables(vm_area_struct* vma, unsigned long old_addr, vm_area_struct* new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks);

// Whether the current task may lock memory at all: a non-zero
// RLIMIT_MEMLOCK or CAP_IPC_LOCK.
bool can_do_mlock();
// Charges a locked shared-memory segment of size bytes to the owner's
// per-user memlock count, taking a reference on ucounts: false (nothing
// charged) over RLIMIT_MEMLOCK without CAP_IPC_LOCK. The unlock gives both
// back.
bool user_shm_lock(size_t size, ucounts* ucounts);
void user_shm_unlock(size_t size, ucounts* ucounts);
// Applies advice to [start, start + len) of mm (advice valid, start page
// aligned, checked by the caller): 0 or a negative error; a hole in the
// range gives -ENOMEM after the mapped parts were advised.
int do_madvise(mm_struct* mm, unsigned long start, size_t len_in, int behavior);

// ---- Protection changes ----
// Change flags of change_protection: make PTEs writable where no write
// fault is needed; the others have no user in this system (the first warns,
// the two userfault bits together are a fatal error).
constexpr unsigned long MM_CP_TRY_CHANGE_WRITABLE = 0x1;
constexpr unsigned long MM_CP_PROT_NUMA = 0x2;
constexpr unsigned long MM_CP_UFFD_WP = 0x4;
constexpr unsigned long MM_CP_UFFD_WP_RESOLVE = 0x8;
// Changes the protection of [start, start + len) of the current address
// space (key -1: no protection key): 0 or a negative error. On an error
// part way, the part already changed stays changed.
int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey);
// Gives [start, end) of vma the new flags, merging or splitting as needed
// and rewriting its PTEs; *pprev becomes the VMA now covering the range.
// mmap_lock held for writing. 0 or a negative error.
int mprotect_fixup(vma_iterator* vmi, mmu_gather* tlb, vm_area_struct* vma, vm_area_struct** pprev,
                   unsigned long start, unsigned long end, unsigned long newflags);
// Rewrites the PTEs of [start, end) of vma with its page protection: the
// number of entries changed.
long change_protection(mmu_gather* tlb, vm_area_struct* vma, unsigned long start, unsigned long end,
                       unsigned long cp_flags);
// Whether a PTE may be made writable at once, without a write fault.
bool can_change_pte_writable(vm_area_struct* vma, unsigned long addr, u32 pte);
long sys_mprotect(pt_regs* regs);

// ---- Residency and synchronisation of mappings ----
// One byte per page of [start, start + len) into the user vector: 1 when
// the page is resident. 0 or a negative error.
long sys_mincore(pt_regs* regs);
// Writes back (MS_SYNC) or only checks the file data behind a range.
long sys_msync(pt_regs* regs);

// ---- Page-table routines every PTE-level user shares ----
// The look-ups are inline: every fault and every walk of a range runs them.
void pmd_clear_bad(u32* pmd);
u32 ptep_clear_flush(vm_area_struct* vma, unsigned long address, u32* ptep);
int ptep_clear_flush_young(vm_area_struct* vma, unsigned long address, u32* ptep);
// The lock of every address space's page tables: with one CPU and no
// preemption of kernel code it takes nothing, so all of them share it.
extern spinlock_t pte_table_lock;
inline spinlock_t* pte_lockptr(mm_struct*) { return &pte_table_lock; }
// The PTE of addr in the table the top-level entry *pmd names, or nullptr
// when there is none (a corrupt entry is cleared). *pmdvalp, when given,
// receives the entry read.
inline u32* __pte_offset_map(u32* pmd, unsigned long addr, u32* pmdvalp)
{
    u32 pmdval = READ_ONCE(*pmd);
    if (pmdvalp)
        *pmdvalp = pmdval;
    if (!pmdval)
        return nullptr;
    if (pgd_bad(pmdval)) {
        pmd_clear_bad(pmd);
        return nullptr;
    }
    u32* pte = reinterpret_cast<u32*>(uintptr_t(pmdval & PTE_RPN_MASK)) + pte_index(addr);
    // The entry is nonzero with no bits below the page, so the table is at
    // a nonzero page-aligned address and the PTE within its page: never
    // null, which lets the callers' tests for "no table" fold into the
    // tests above.
    if (!pte)
        __builtin_unreachable();
    return pte;
}
inline u32* pte_offset_map_nolock(mm_struct* mm, u32* pmd, unsigned long addr, spinlock_t** ptlp)
{
    u32* pte = __pte_offset_map(pmd, addr, nullptr);
    if (pte)
        *ptlp = pte_lockptr(mm);
    return pte;
}
inline u32* __pte_offset_map_lock(mm_struct* mm, u32* pmd, unsigned long addr, spinlock_t** ptlp)
{
    for (;;) {
        u32 pmdval;
        u32* pte = __pte_offset_map(pmd, addr, &pmdval);
        if (!pte)
            return nullptr;
        spinlock_t* ptl = pte_lockptr(mm);
        spin_lock(ptl);
        // The table may have been freed and replaced while the lock was
        // being taken.
        if (READ_ONCE(*pmd) == pmdval) {
            *ptlp = ptl;
            return pte;
        }
        spin_unlock(ptl);
    }
}
inline void pte_unmap_unlock(u32*, spinlock_t* ptl) { spin_unlock(ptl); }

// Drops a reference to the page's folio; the last reference takes it off its
// LRU list and frees it.
void put_page(page* p);

// ---- get_user_pages and pinning ----
// Each returns the number of pages obtained (stored from index 0 of pages),
// or a negative error when none was. locked (may be null) points to the
// caller's lock flag: 1 when it holds mmap_lock for reading; a call that
// dropped the lock sets it to 0. Plain references are dropped with
// put_page, pins with unpin_user_page(s).
long get_user_pages_remote(mm_struct* mm, unsigned long start, unsigned long nr_pages, unsigned gup_flags,
                           page** pages, int* locked);
long pin_user_pages_remote(mm_struct* mm, unsigned long start, unsigned long nr_pages, unsigned gup_flags,
                           page** pages, int* locked);
// The current address space, mmap_lock held by the caller.
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned gup_flags, page** pages);
long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned gup_flags, page** pages);
// The current address space; the lock is taken and released here.
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page** pages, unsigned gup_flags);
long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page** pages, unsigned gup_flags);
// The current address space without the lock where the page tables allow,
// falling back to the locked walk (not the _only form).
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages);
int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned gup_flags, page** pages);
void unpin_user_page(page* p);
void unpin_user_pages(page** pages, unsigned long npages);
void unpin_user_pages_dirty_lock(page** pages, unsigned long npages, bool make_dirty);
void unpin_user_page_range_dirty_lock(page* p, unsigned long npages, bool make_dirty);
// One more pin on an already pinned folio.
void folio_add_pin(folio* f);
// Takes refs references of the kind the flags ask for: 0 or -ENOMEM.
int try_grab_folio(folio* f, int refs, unsigned int flags);
// Whether a folio may be under DMA through a pin.
bool folio_maybe_dma_pinned(folio* f);
// The pin count of a large folio, kept in the private word of its first
// tail page (zero from allocation on; small folios count pins in their
// reference count).
inline unsigned long& folio_pincount(folio* f) { return (&f->pg)[1].private_; }

// ---- Population, fault-in and remote access ----
// Faults the pages of [start, end) of a VMA in (breaking COW for private
// writable ones); mmap_lock held for reading; locked as for the gup calls.
long populate_vma_page_range(vm_area_struct* vma, unsigned long start, unsigned long end, int* locked);
// Populates the VMAs of the current address space over the range: 0 or
// the first error (errors ignored when asked).
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
inline void mm_populate(unsigned long addr, unsigned long len) { (void)__mm_populate(addr, len, 1); }
long faultin_page_range(mm_struct* mm, unsigned long start, unsigned long end, bool write, int* locked);
// Resolves one fault on behalf of kernel code with mmap_lock held for
// reading (held again on return); *unlocked is set when it was dropped.
int fixup_user_fault(mm_struct* mm, unsigned long address, unsigned int fault_flags, bool* unlocked);
// Bytes at the end of the user range that could not be faulted in (0: all).
size_t fault_in_writeable(char __user* uaddr, size_t size);
size_t fault_in_subpage_writeable(char __user* uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user* uaddr, size_t size);
size_t fault_in_readable(const char __user* uaddr, size_t size);
// The page mapped at address (with the reference the flags ask for), null,
// or an error pointer.
page* follow_page(vm_area_struct* vma, unsigned long address, unsigned int foll_flags);
// The page at address of the current process for a core dump, with a
// reference, or null for a hole.
page* get_dump_page(unsigned long addr);
// Reads or writes (FOLL_WRITE) another address space: bytes transferred.
int access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, unsigned int gup_flags);
int __access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, unsigned int gup_flags);
int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, unsigned int gup_flags);

// ---- Copies that never fault pages in ----
// 0, -ERANGE for a source below the kernel's addresses, or -EFAULT.
long copy_from_kernel_nofault(void* dst, const void* src, size_t size);
long copy_to_kernel_nofault(void* dst, const void* src, size_t size);
// Bytes copied including the NUL (count when cut), 0, -ERANGE or -EFAULT.
long strncpy_from_kernel_nofault(char* dst, const void* unsafe_addr, long count);
// 0, or -EFAULT on any failure.
long copy_from_user_nofault(void* dst, const void __user* src, size_t size);
long copy_to_user_nofault(void __user* dst, const void* src, size_t size);
long strncpy_from_user_nofault(char* dst, const void __user* unsafe_addr, long count);
ORVEK_C_END

// ---- Driver mappings ----
// A frame word: the frame number in the low word, flags in the high one.
struct pfn_t {
    u64 val;
};
// The frame is mapped special even in a VM_MIXEDMAP mapping.
constexpr u64 PFN_SPECIAL = 1ull << 59;
constexpr pfn_t __pfn_to_pfn_t(unsigned long pfn, u64 flags) { return pfn_t{u64(pfn) | flags}; }
constexpr unsigned long pfn_t_to_pfn(pfn_t pfn) { return static_cast<unsigned long>(pfn.val & 0xffffffffu); }
// The per-PTE callback of apply_to_page_range: 0 to go on, or an error that
// ends the iteration.
using pte_fn_t = int (*)(u32* pte, unsigned long addr, void* data);

ORVEK_C_BEGIN
// Maps size bytes of raw frames from pfn at addr (mmap handlers, mmap_lock
// held for writing); a copy-on-write mapping must be mapped whole. The VMA
// becomes VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP. On an error the
// range is left empty. 0 or a negative error.
int remap_pfn_range(vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size, u32 prot);
// Maps the whole VMA onto the physical range [start, start + len), from its
// vm_pgoff pages in: 0 or -EINVAL when the range is too short.
int vm_iomap_memory(vm_area_struct* vma, phys_addr_t start, unsigned long len);
// Removes the PTEs of a range of a VM_PFNMAP mapping (nothing otherwise).
void zap_vma_ptes(vm_area_struct* vma, unsigned long address, unsigned long size);
// The PTE of addr with its table's lock held (the table made if missing),
// or null.
u32* __get_locked_pte(mm_struct* mm, unsigned long addr, spinlock_t** ptl);
// Inserts a kernel page (taking a reference, counted as a file page) at a
// user address of a mapping: 0, -EFAULT outside the mapping, -EINVAL for an
// anonymous, slab, typed or unreferenced page, -EBUSY where a page is
// already mapped, -ENOMEM. Without VM_MIXEDMAP the caller holds mmap_lock
// for writing (the flag is added).
int vm_insert_page(vm_area_struct* vma, unsigned long addr, page* p);
// Inserts *num pages from addr; *num becomes the number not inserted (the
// failed page included); the pages before an error stay mapped.
int vm_insert_pages(vm_area_struct* vma, unsigned long addr, page** pages, unsigned long* num);
// Maps the whole VMA with pages[vm_pgoff...] (or pages[0...] for _zero):
// 0, -ENXIO when the array is too short, or the first insertion error.
int vm_map_pages(vm_area_struct* vma, page** pages, unsigned long num);
int vm_map_pages_zero(vm_area_struct* vma, page** pages, unsigned long num);
// Fault-handler insertions of one raw frame (mmap_lock held for reading);
// the result is a vm_fault_t: VM_FAULT_NOPAGE (also when an entry was already there), VM_FAULT_SIGBUS
// outside the VMA, VM_FAULT_OOM without a PTE table.
unsigned int vmf_insert_pfn_prot(vm_area_struct* vma, unsigned long addr, unsigned long pfn, u32 prot);
unsigned int vmf_insert_pfn(vm_area_struct* vma, unsigned long addr, unsigned long pfn);
unsigned int vmf_insert_mixed(vm_area_struct* vma, unsigned long addr, pfn_t pfn);
// The same, the PTE made young, dirty and (in a VM_WRITE mapping) writable.
unsigned int vmf_insert_mixed_mkwrite(vm_area_struct* vma, unsigned long addr, pfn_t pfn);
// The present PTE of addr with its lock held: 0, or -EINVAL with nothing
// held.
int follow_pte(mm_struct* mm, unsigned long address, u32** ptepp, spinlock_t** ptlp);
// The frame mapped at address of a VM_IO or VM_PFNMAP mapping: 0 or -EINVAL.
int follow_pfn(vm_area_struct* vma, unsigned long address, unsigned long* pfn);
// Copies len bytes to (write) or from the frame mapped at addr of a VM_IO
// or VM_PFNMAP mapping: len or a negative error.
int generic_access_phys(vm_area_struct* vma, unsigned long addr, void* buf, int len, int write);
// Calls fn for every PTE of [addr, addr + size), making missing tables; the
// _existing form skips missing tables and empty PTEs. 0 or the first error.
int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn, void* data);
int apply_to_existing_page_range(mm_struct* mm, unsigned long addr, unsigned long size, pte_fn_t fn, void* data);
// The page mapped at a vmalloc or module address; whether an address is one.
ORVEK_C_END

ORVEK_C_BEGIN
// The initial memory map's bounds of text, data and image.
void setup_initial_init_mm(void* start_code, void* end_code, void* end_data, void* brk);
// Start-up of the page-cache records.
void pagecache_init();
ORVEK_C_END

}  // namespace orvek
