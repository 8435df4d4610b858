// The RAM of the simulated board: one region of host memory mapped at
// 0xc0000000, the board's physical address 0. Test executables are linked at
// 0xc0000000 (see the unit-test link options), so the image's code and static
// data lie at the start of RAM exactly as the board's image does and __pa of
// a kernel static is its offset in the image; RAM proper is mapped from the
// end of the image. An executable linked elsewhere gets the whole region.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <sys/mman.h>
#include <pthread.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <orvek/jump_label.h>
#include <orvek/arch/page.h>
#include <orvek/arch/sections.h>
#include <orvek/console.h>
#include <orvek/mm.h>
#include <orvek/memblock.h>
#include <orvek/page_alloc.h>
#include <orvek/percpu_alloc.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/host/platform.h>
#include <orvek/string.h>
#include <orvek/swiotlb.h>
#include <orvek/vmalloc.h>

#include "host_internal.h"

namespace orvek {

[[gnu::weak]] unsigned long host_ram_size = 128ul << 20;
[[gnu::weak]] unsigned long host_ram_beyond_image = 0;

ORVEK_C_BEGIN
// The kernel's top-level page table, and the top of the vmalloc window: the
// host's own libraries and stack live above it. Weak: tests that build the
// board's page-table code on the host bring that code's own.
[[gnu::weak]] alignas(4096) u32 swapper_pg_dir[1024];
constexpr unsigned long HOST_KERNEL_WINDOW_TOP = 0xf0000000;
[[gnu::weak]] unsigned long ioremap_bot = HOST_KERNEL_WINDOW_TOP;
ORVEK_C_END

// The page-frame bounds of the allocators, set by the memory layout: the
// first low frame (the board's physical 0), and the end of the linear map,
// which is the end of RAM.
unsigned long min_low_pfn;
unsigned long lowmem_end_frame;

namespace {

host_memory_map memory_map;
bool ram_ready;
phys_addr_t test_pages_bottom;  // pages below the top of RAM handed to test helpers
bool memory_brought_up;
bool ram_child_private;
bool bringing_up;
constexpr unsigned RESERVED_IMAGE = 0;
constexpr unsigned RESERVED_TEST_PAGES = 1;

[[noreturn]] void ram_failure(const char* what)
{
    std::fprintf(stderr, "orvek: simulated RAM: %s\n", what);
    std::abort();
}

int ram_fd = -1;
phys_addr_t ram_file_base;  // physical address of the file's first byte
unsigned long ram_file_size;
unsigned long kernel_window_start;

// A forked child (a death test) must not write into its parent's RAM: its
// RAM becomes a private copy of the file. Kernel mappings the child makes
// from then on are private copies too.
void mirror_kernel_pte(unsigned long addr, pte_t pte);

void ram_private_in_child()
{
    unsigned long start = PAGE_OFFSET + ram_file_base;
    mmap(reinterpret_cast<void*>(start), ram_file_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, ram_fd, 0);
    ram_child_private = true;
    // The kernel mappings made so far alias the file too.
    for (unsigned long addr = kernel_window_start & ~((1ul << PGDIR_SHIFT) - 1); addr && addr < HOST_KERNEL_WINDOW_TOP;
         addr += 1ul << PGDIR_SHIFT) {
        auto* table = reinterpret_cast<pte_t*>(swapper_pg_dir[pgd_index(addr)]);
        if (!table)
            continue;
        for (unsigned i = 0; i < PTRS_PER_PTE; ++i)
            if (table[i] & _PAGE_PRESENT)
                mirror_kernel_pte(addr + (unsigned long)i * PAGE_SIZE, table[i]);
    }
}

}  // namespace

void host_ram_init()
{
    if (ram_ready)
        return;
    unsigned long image_end = 0;
    unsigned long image_start = reinterpret_cast<unsigned long>(__executable_start);
    if (image_start == PAGE_OFFSET)
        image_end = (reinterpret_cast<unsigned long>(_end) + PAGE_SIZE - 1) & PAGE_MASK;
    if (host_ram_beyond_image)
        host_ram_size = (image_end ? image_end - PAGE_OFFSET : 0) + host_ram_beyond_image;
    unsigned long size = host_ram_size & PAGE_MASK;
    if (size < (4ul << 20) || size > 0x30000000ul)
        ram_failure("the RAM size must lie between 4 MB and 768 MB");
    unsigned long start = PAGE_OFFSET;
    if (image_end) {
        if (image_end - PAGE_OFFSET >= size)
            ram_failure("the test executable does not fit in RAM");
        start = image_end;
    }
    // RAM is a memory file, so that kernel mappings outside the linear map
    // (vmalloc, vmap) can map the same pages again.
    ram_fd = memfd_create("orvek-ram", 0);
    if (ram_fd < 0 || ftruncate(ram_fd, off_t(PAGE_OFFSET + size - start)) != 0)
        ram_failure("cannot create the RAM file");
    ram_file_base = phys_addr_t(start - PAGE_OFFSET);
    ram_file_size = PAGE_OFFSET + size - start;
    void* p = mmap(reinterpret_cast<void*>(start), ram_file_size, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED_NOREPLACE, ram_fd, 0);
    if (p != reinterpret_cast<void*>(start))
        ram_failure("cannot map RAM at its address (is the range taken?)");
    // The rest of the kernel's virtual space up to the top of the vmalloc
    // window is held back, so that the host puts nothing there.
    kernel_window_start = PAGE_OFFSET + size;
    if (kernel_window_start < HOST_KERNEL_WINDOW_TOP) {
        void* w = mmap(reinterpret_cast<void*>(kernel_window_start), HOST_KERNEL_WINDOW_TOP - kernel_window_start,
                       PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
        if (w != reinterpret_cast<void*>(kernel_window_start))
            ram_failure("cannot reserve the kernel's virtual address window");
    }
    pthread_atfork(nullptr, nullptr, ram_private_in_child);

    memory_map.memory[0] = {0, phys_addr_t(size)};
    memory_map.nr_memory = 1;
    memory_map.reserved[RESERVED_IMAGE] = {0, phys_addr_t(image_end ? image_end - PAGE_OFFSET : 0)};
    test_pages_bottom = phys_addr_t(size);
    memory_map.reserved[RESERVED_TEST_PAGES] = {test_pages_bottom, 0};
    memory_map.nr_reserved = 2;
    ram_ready = true;
}

// Before main, so that nothing else can take the range first.
// Kernel messages reach the test's standard error, so that a test failing
// inside the kernel (a panic, a BUG, a warning) shows why.
static void host_log_write(console*, const char* text, unsigned len) { std::fwrite(text, 1, len, stderr); }
static console host_log_console = {
    .name = "hostlog",
    .write = host_log_write,
    .flags = CON_PRINTBUFFER | CON_ANYTIME,
    .index = -1,
};

[[gnu::constructor(101)]] static void host_ram_early_init()
{
    host_ram_init();
    // Test output compares log lines without time stamps, and a panic ends
    // the test run (a restart would end the process as if it succeeded).
    printk_time = false;
    panic_timeout = 0;
    register_console(&host_log_console);
    // Tests change static keys without booting: the platform counts as
    // started.
    static_key_initialized = true;
}

const host_memory_map* host_get_memory_map()
{
    host_ram_init();
    return &memory_map;
}

void* host_alloc_page()
{
    host_ram_init();
    // Once the page allocator owns RAM, test pages come from it.
    if (zone_managed_pages(&contig_page_data.zones[ZONE_NORMAL])) {
        void* page = reinterpret_cast<void*>(get_zeroed_page(GFP_KERNEL));
        if (!page)
            ram_failure("out of pages for test helpers");
        return page;
    }
    phys_addr_t limit = memory_map.reserved[RESERVED_IMAGE].size;
    for (unsigned i = 2; i < memory_map.nr_reserved; ++i) {
        const host_memory_range& r = memory_map.reserved[i];
        if (r.base + r.size > limit && r.base < test_pages_bottom)
            limit = r.base + r.size;
    }
    if (test_pages_bottom - PAGE_SIZE < limit)
        ram_failure("out of pages for test helpers");
    test_pages_bottom -= PAGE_SIZE;
    memory_map.reserved[RESERVED_TEST_PAGES] = {test_pages_bottom,
                                                memory_map.memory[0].size - test_pages_bottom};
    void* page = __va(test_pages_bottom);
    memset(page, 0, PAGE_SIZE);
    return page;
}

// Adds a reserved range (used by bring-up for the device tree).
void host_reserve_memory(phys_addr_t base, phys_addr_t size)
{
    if (memory_map.nr_reserved == sizeof memory_map.reserved / sizeof memory_map.reserved[0])
        ram_failure("too many reserved ranges");
    memory_map.reserved[memory_map.nr_reserved++] = {base, size};
}

void host_memory_layout()
{
    const host_memory_map* map = host_get_memory_map();
    for (unsigned i = 0; i < map->nr_memory; ++i)
        memblock_add(map->memory[i].base, map->memory[i].size);
    for (unsigned i = 0; i < map->nr_reserved; ++i)
        memblock_reserve(map->reserved[i].base, map->reserved[i].size);
    memblock_allow_resize();
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {PFN_DOWN(memblock_end_of_DRAM()), 0};
    min_low_pfn = 0;
    lowmem_end_frame = max_zone_pfn[0];
    free_area_init(max_zone_pfn);
}

// Kernel page-table entries outside the linear map are mirrored into the
// process: a present entry for a RAM frame maps that page of the RAM file
// at the address; anything else leaves the address inaccessible.
namespace {

void mirror_kernel_pte(unsigned long addr, pte_t pte)
{
    if (addr < kernel_window_start || addr >= HOST_KERNEL_WINDOW_TOP)
        return;
    phys_addr_t phys = phys_addr_t(pte_pfn(pte) << PAGE_SHIFT);
    void* at = reinterpret_cast<void*>(addr & PAGE_MASK);
    void* p;
    if ((pte & _PAGE_PRESENT) && phys >= ram_file_base && phys - ram_file_base < ram_file_size)
        p = mmap(at, PAGE_SIZE, PROT_READ | PROT_WRITE, (ram_child_private ? MAP_PRIVATE : MAP_SHARED) | MAP_FIXED,
                 ram_fd, off_t(phys - ram_file_base));
    else
        p = mmap(at, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    if (p != at)
        ram_failure("cannot mirror a kernel mapping");
    host_kernel_page_prot_reset(addr);
}

}  // namespace

void arch_kernel_pte_changed(unsigned long addr, pte_t pte) { mirror_kernel_pte(addr, pte); }

// ---- Memory bring-up on demand ---------------------------------------------

// A test of library code that never boots still allocates: the first page
// or slab request made before the memory core is up brings the simulated RAM up as start-up does (boot-time allocator,
// per-CPU areas, zones, page allocator and slab). Executables that boot the
// kernel, or lay the memory out themselves, have begun before any request
// and are left alone.
void arch_memory_unavailable()
{
    if (memory_brought_up || bringing_up || host_boot_stage() != 0 || memblock.memory.total_size)
        return;
    bringing_up = true;
    host_memory_layout();
    setup_per_cpu_areas();
    mm_core_init();
    setup_per_cpu_pageset();
    init_per_zone_wmark_min();
    bringing_up = false;
    memory_brought_up = true;
}

// ---- The memory core's start-up ---------------------------------------------

// The high-memory bound, the end of the linear map, was set with the memory
// layout; above it the kernel window is the vmalloc and I/O area.
void mem_init()
{
    swiotlb_init(false, 0);
    memblock_free_all();
    pr_info("Kernel virtual memory layout:\n");
    pr_info("  * 0x%08lx..0x%08lx  : vmalloc & ioremap\n", vmalloc_window_start(), ioremap_bot);
}

// The test program is the kernel image; its sizes are not reported.
void arch_kernel_image_sizes(kernel_image_sizes* sizes) { *sizes = {}; }

}  // namespace orvek
