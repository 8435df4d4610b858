// Virtually contiguous kernel memory: the kernel virtual address allocator
// (vmap areas in the vmalloc window), vmalloc and vmap, and blocks that may
// be kmalloc or vmalloc memory.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/rbtree.h>
#include <orvek/types.h>

#include <orvek/arch/pgtable.h>

namespace orvek {

constexpr int NUMA_NO_NODE = -1;

struct page;
struct vm_area_struct;
struct iov_iter;
struct notifier_block;

// Area flags of a vm_struct.
constexpr unsigned long AREA_IOREMAP = 0x1;
constexpr unsigned long AREA_ALLOC = 0x2;
constexpr unsigned long AREA_MAP = 0x4;
constexpr unsigned long AREA_USERMAP = 0x8;
constexpr unsigned long AREA_DMA_COHERENT = 0x10;
constexpr unsigned long AREA_UNINITIALIZED = 0x20;
constexpr unsigned long AREA_NO_GUARD = 0x40;
constexpr unsigned long AREA_FLUSH_RESET_PERMS = 0x100;
constexpr unsigned long AREA_MAP_PUT_PAGES = 0x200;
constexpr unsigned long AREA_ALLOW_HUGE = 0x400;

// Kinds of busy vmap areas made by vm_map_ram.
constexpr unsigned long VA_MAP_RAM = 0x1;
constexpr unsigned long VA_MAP_RAM_BLOCK = 0x2;

// One range of kernel virtual addresses: busy, free or waiting for a purge.
struct vmap_area {
    unsigned long first_addr;
    unsigned long end_addr;
    rb_node rb;
    list_head list;
    union {
        unsigned long max_free_below;  // in the free set
        struct vm_struct* owner;       // when busy
    };
    unsigned long va_kind;
};

// One vmalloc, vmap or ioremap area.
struct vm_struct {
    vm_struct* next;
    void* addr;
    unsigned long size;  // with the guard page unless AREA_NO_GUARD
    unsigned long flags;
    page** pages;
    unsigned int nr_pages;
    phys_addr_t phys_addr;
    const void* caller;
};

ORVEK_C_BEGIN
// The end of the vmalloc window (the platform lowers it for its own
// mappings), and the kernel's top-level page table.
extern unsigned long ioremap_bot;
extern u32 swapper_pg_dir[1024];
// The start of the vmalloc window: 16 MB above the linear map, rounded
// down to 16 MB.
unsigned long vmalloc_window_start();

// ---- Virtual address allocator ----
// A busy area of size bytes (a multiple of 4,096) aligned to align within
// [vstart, vend), or an error pointer: -EINVAL for bad arguments, -EBUSY
// before start-up or without space, -ENOMEM without memory. May sleep.
vmap_area* alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                           int node, gfp_t gfp, unsigned long va_flags);
vmap_area* find_vmap_area(unsigned long addr);
vmap_area* find_unlink_vmap_area(unsigned long addr);
// Hands an unlinked area, whose entries are cleared, to the lazy purge.
void free_vmap_area_noflush(vmap_area* va);
// Flushes the stale translations of lazily freed areas and freed vmap-block
// pieces; the second form widens the flush to [start, end) when flush is set.
void vm_unmap_aliases();
void _vm_unmap_aliases(unsigned long start, unsigned long end, bool flush);
int register_vmap_purge_notifier(notifier_block* nb);
int unregister_vmap_purge_notifier(notifier_block* nb);
// Pages waiting in the purge set.
unsigned long vmap_lazy_pages();
bool is_vmalloc_addr(const void* addr);
bool is_vmalloc_or_module_addr(const void* addr);
void vmalloc_init();

// Boot: areas placed before vmalloc_init, which makes them busy areas.
// vm_area_add_early takes the caller's placement; vm_area_register_early
// places the area at the lowest fitting address of the window.
void vm_area_add_early(vm_struct* vm);
void vm_area_register_early(vm_struct* vm, size_t align);
// An empty initialiser: there is no /proc/vmallocinfo.
int proc_vmalloc_init();

// ---- vmalloc and vmap ----
void* __vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp, pte_t prot, unsigned long vm_flags, int node, const void* caller);
void* vmalloc(unsigned long size);
void* vzalloc(unsigned long size);
void* __vmalloc(unsigned long size, gfp_t gfp);
void* vmalloc_huge(unsigned long size, gfp_t gfp);
void* vmalloc_node(unsigned long size, int node);
void* vzalloc_node(unsigned long size, int node);
void* vmalloc_user(unsigned long size);
void* vmalloc_32(unsigned long size);
void* vmalloc_32_user(unsigned long size);
// vmalloc with the caller's request flags and node (the kvmalloc fallback).
void* vmalloc_node_flags(unsigned long size, gfp_t flags, int node);
// Frees a vmalloc area (null is ignored); from interrupt context the work is
// deferred to process context.
void vfree(const void* addr);
void vfree_atomic(const void* addr);
vm_struct* get_vm_area(unsigned long size, unsigned long flags);
vm_struct* __get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start, unsigned long end,
                                const void* caller);
vm_struct* find_vm_area(const void* addr);
vm_struct* remove_vm_area(const void* addr);
void free_vm_area(vm_struct* area);
void* vmap(page** pages, unsigned int count, unsigned long flags, pte_t prot);
void vunmap(const void* addr);
void* vm_map_ram(page** pages, unsigned int count, int node);
void vm_unmap_ram(const void* addr, unsigned int count);
// Map pages[] over [addr, end) with 4 KB entries (a page_shift below 12
// warns); 0 or a negative error. No TLB flush: the entries were empty.
int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pte_t prot, page** pages,
                             unsigned int page_shift);
int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pte_t prot, page** pages,
                               unsigned int page_shift);
// Maps [addr, end) to consecutive frames from phys; 0 or -ENOMEM.
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys, pte_t prot);
void vunmap_range(unsigned long addr, unsigned long end);
page* vmalloc_to_page(const void* addr);
unsigned long vmalloc_to_pfn(const void* addr);
unsigned long vmalloc_nr_pages();
// Copies count bytes of the vmalloc window from addr to the iterator without
// faulting: gaps between areas, unmapped pages, I/O areas and the unused
// parts of vm_map_ram blocks read as zeros; areas still being set up are
// skipped. Returns the bytes written, less than count only when the
// iterator took less.
size_t vread_iter(iov_iter* iter, const char* addr, size_t count);
// Inserts the pages of an AREA_USERMAP or AREA_DMA_COHERENT area, from
// kaddr plus pgoff pages, at uaddr of a user mapping (size bytes, rounded up
// to pages) and marks the mapping as neither expandable nor dumped. 0, -EINVAL
// for unaligned addresses, another kind of area or a range past its end, or
// the page insertion's error. remap_vmalloc_range fills the whole mapping.
int remap_vmalloc_range_partial(vm_area_struct* vma, unsigned long uaddr, void* kaddr, unsigned long pgoff,
                                unsigned long size);
int remap_vmalloc_range(vm_area_struct* vma, void* addr, unsigned long pgoff);
// Prints what the vmalloc layer knows of an address; true for its areas.
bool vmalloc_dump_obj(void* object);

// The platform's hook after a kernel page-table entry changed; the host test
// platform mirrors the entry into its own address space.
void arch_kernel_pte_changed(unsigned long addr, pte_t pte);

// ---- Either kind ----
// A general block, or a virtually contiguous one when the size is large and
// the flags allow sleeping; null on failure.
void* kvmalloc_node(size_t size, gfp_t flags, int node);
// Frees either kind; null is ignored.
void kvfree(const void* addr);
// Zeroes len bytes, then frees.
void kvfree_sensitive(const void* addr, size_t len);
void* kvrealloc(const void* p, size_t oldsize, size_t newsize, gfp_t flags);
void* kvmemdup(const void* src, size_t len, gfp_t gfp);
// memdup_user through kvmalloc.
void* vmemdup_user(const void __user* src, size_t len);
// Arrays of n elements of size bytes; null when the product overflows.
void* __vmalloc_array(size_t n, size_t size, gfp_t flags);
void* vmalloc_array(size_t n, size_t size);
void* __vcalloc(size_t n, size_t size, gfp_t flags);
void* vcalloc(size_t n, size_t size);
ORVEK_C_END

inline void* kvmalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags, NUMA_NO_NODE); }
inline void* kvzalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags | __GFP_ZERO, NUMA_NO_NODE); }

}  // namespace orvek

namespace orvek {

ORVEK_C_BEGIN
// I/O remapping in the vmalloc area (generic_ioremap_prot, generic_iounmap)
// is in <orvek/io.h>.

// Maps [addr, end) of the kernel page table to consecutive frames from
// phys; 0 or -ENOMEM.
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys, u32 prot);
// The start of the vmalloc window: 16 MB above the linear map, rounded down
// to 16 MB.
unsigned long vmalloc_window_start();
ORVEK_C_END

}  // namespace orvek
