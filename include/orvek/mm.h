// Services of the memory core used by the library.
//
// TODO(interim): reading a task's command line, until user address spaces
// exist; until then no task has one. The user-page lookups, fault-in and
// no-fault copies below walk the running task's page tables directly until
// the memory-mapping layer provides them, and put_page frees through the
// page allocator until folios have their own release path.
#pragma once

#include <orvek/compiler.h>
#include <orvek/mmzone.h>
#include <orvek/types.h>
#include <orvek/vmalloc.h>

#include <orvek/arch/page.h>

namespace orvek {

struct task_struct;
struct vm_area_struct;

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

// Drops a reference to the page (to its compound page's head when it is
// part of one); the last reference frees it.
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
// Start-up of the reverse-mapping and page-cache records.
void anon_vma_init();
void pagecache_init();
ORVEK_C_END

}  // namespace orvek
