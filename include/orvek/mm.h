// Services of the memory core and of the memory-mapping layer: page helpers,
// the VMA cache, look-ups, linking and the change protocol, the interval
// trees, commit accounting and the address-space layout, and the user page
// tables (copy at fork, zap, free).
//
// TODO(interim): the user-page lookups, fault-in and no-fault copies below
// walk the running task's page tables directly until the memory-mapping
// layer's get_user_pages exists.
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

constexpr unsigned long PAGE_ALIGN(unsigned long addr) { return (addr + PAGE_SIZE - 1) & PAGE_MASK; }
constexpr unsigned long PFN_UP(unsigned long addr) { return (addr + PAGE_SIZE - 1) >> PAGE_SHIFT; }
constexpr unsigned long PFN_DOWN(unsigned long addr) { return addr >> PAGE_SHIFT; }
constexpr phys_addr_t PFN_PHYS(unsigned long pfn) { return phys_addr_t(pfn << PAGE_SHIFT); }
// x * n / d without overflowing the product where x / d is exact.
template <typename T> constexpr T mult_frac(T x, T n, T d) { return (x / d) * n + (x % d) * n / d; }

// Kernel linear address of a page, and the page of such an address.
inline void* page_address(const page* p) { return __va(phys_addr_t(page_to_pfn(p) << PAGE_SHIFT)); }
inline page* virt_to_page(const volatile void* addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }
inline unsigned long virt_to_pfn(const volatile void* addr) { return __pa(addr) >> PAGE_SHIFT; }

inline unsigned long page_size(const page* p) { return PAGE_SIZE << compound_order(p); }
inline int page_ref_count(const page* p) { return atomic_read(&p->_refcount); }

// The page flag the platform keeps for "data cache clean": cleared where the
// page was written, so the caches are cleaned before it is next executed.
constexpr unsigned PG_dcache_clean = PG_arch_1;

// Flags of the user-page lookups.
constexpr unsigned FOLL_WRITE = 0x1;
constexpr unsigned FOLL_NOFAULT = 0x20;
constexpr unsigned FOLL_PCI_P2PDMA = 0x400;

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
// released to the page allocator).
extern unsigned long lowmem_end_frame;
constexpr int HASH_EARLY = 0x1;
constexpr int HASH_ZERO = 0x2;

// Copies up to buflen bytes of the task's argument area (arguments separated
// by NUL bytes) into buffer; returns the bytes copied.
int get_cmdline(task_struct* task, char* buffer, int buflen);

// ---- VMA records (callers hold mmap_lock as each says) ----
extern kmem_cache* vm_area_cachep;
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
// Copies the parent VMA's page tables into the child's: 0 or -ENOMEM.
int copy_page_range(vm_area_struct* dst_vma, vm_area_struct* src_vma);
void unmap_page_range(mmu_gather* tlb, vm_area_struct* vma, unsigned long addr, unsigned long end,
                      zap_details* details);
void unmap_vmas(mmu_gather* tlb, vma_iterator* vmi, vm_area_struct* vma, unsigned long start_addr,
                unsigned long end_addr, unsigned long tree_end, bool mm_wr_locked);
void zap_page_range_single(vm_area_struct* vma, unsigned long address, unsigned long size, zap_details* details);
void unmap_mapping_pages(address_space* mapping, unsigned long start, unsigned long nr, bool even_cows);
void unmap_mapping_range(address_space* mapping, s64 holebegin, s64 holelen, int even_cows);
void unmap_mapping_folio(folio* f);
void free_pgd_range(mmu_gather* tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);
void free_pgtables(mmu_gather* tlb, vma_iterator* vmi, vm_area_struct* vma, unsigned long floor,
                   unsigned long ceiling, bool mm_wr_locked);
void print_bad_pte(vm_area_struct* vma, unsigned long addr, u32 pte, page* pg);
void dump_page(page* pg, const char* reason);
// Tears the address space's mappings and page tables down.
void exit_mmap(mm_struct* mm);

// ---- Page-table routines every PTE-level user shares ----
u32* __pte_offset_map(u32* pmd, unsigned long addr, u32* pmdvalp);
u32* pte_offset_map_nolock(mm_struct* mm, u32* pmd, unsigned long addr, spinlock_t** ptlp);
u32* __pte_offset_map_lock(mm_struct* mm, u32* pmd, unsigned long addr, spinlock_t** ptlp);
void pmd_clear_bad(u32* pmd);
u32 ptep_clear_flush(vm_area_struct* vma, unsigned long address, u32* ptep);
int ptep_clear_flush_young(vm_area_struct* vma, unsigned long address, u32* ptep);
// The lock of an address space's page tables (one for all of them).
spinlock_t* pte_lockptr(mm_struct* mm);
inline void pte_unmap_unlock(u32*, spinlock_t* ptl) { spin_unlock(ptl); }

// Drops a reference to the page's folio; the last reference takes it off its
// LRU list and frees it.
void put_page(page* p);

// Takes a reference on (pin: pins) each of nr_pages user pages from the
// page-aligned address start, faulting them in unless FOLL_NOFAULT is given;
// returns the pages stored (possibly fewer) or a negative error.
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages);
void unpin_user_page(page* p);
// Bytes of the user range that could not be faulted in (readable, or
// writeable without changing the contents).
size_t fault_in_readable(const char __user* uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user* uaddr, size_t size);
// Resolves one fault on behalf of kernel code with mmap_lock held for
// reading (held again on return); *unlocked is set when it was dropped.
int fixup_user_fault(mm_struct* mm, unsigned long address, unsigned int fault_flags, bool* unlocked);
// 0, or -EFAULT on any failure; never sleeps on a fault.
long copy_to_user_nofault(void __user* dst, const void* src, size_t size);
// Hardened check of the kernel side of a user copy.
void __check_object_size(const void* ptr, unsigned long n, bool to_user);
// Reports a user copy of a kernel object that the checker refused and ends
// the current task. name is the kind of object, detail (may be null) names it.
[[noreturn]] void usercopy_abort(const char* name, const char* detail, bool to_user, unsigned long offset,
                                 unsigned long len) __cold;
// Inserts a kernel page (taking a reference) at a user address of a
// mapping: 0, -EFAULT outside the mapping, -EINVAL for a slab page, -EBUSY
// where a page is already mapped, -ENOMEM.
int vm_insert_page(vm_area_struct* vma, unsigned long addr, page* p);
// The page mapped at a vmalloc or module address; whether an address is one.
ORVEK_C_END

ORVEK_C_BEGIN
// The initial memory map's bounds of text, data and image.
void setup_initial_init_mm(void* start_code, void* end_code, void* end_data, void* brk);
// Start-up of the page-cache records.
void pagecache_init();
ORVEK_C_END

}  // namespace orvek
