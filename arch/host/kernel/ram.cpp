// The RAM of the simulated board: one region of host memory mapped at
// 0xc0000000, the board's physical address 0. Test executables are linked at
// 0xc0000000 (see the unit-test link options), so the image's code and static
// data lie at the start of RAM exactly as the board's image does and __pa of
// a kernel static is its offset in the image; RAM proper is mapped from the
// end of the image. An executable linked elsewhere gets the whole region.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <sys/mman.h>
#include <cstdio>
#include <cstdlib>

#include <orvek/arch/page.h>
#include <orvek/console.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/host/platform.h>
#include <orvek/string.h>

extern "C" char __executable_start[], _end[];

namespace orvek {

[[gnu::weak]] unsigned long host_ram_size = 128ul << 20;

namespace {

host_memory_map memory_map;
bool ram_ready;
phys_addr_t test_pages_bottom;  // pages below the top of RAM handed to test helpers
constexpr unsigned RESERVED_IMAGE = 0;
constexpr unsigned RESERVED_TEST_PAGES = 1;

[[noreturn]] void ram_failure(const char* what)
{
    std::fprintf(stderr, "orvek: simulated RAM: %s\n", what);
    std::abort();
}

}  // namespace

void host_ram_init()
{
    if (ram_ready)
        return;
    unsigned long size = host_ram_size & PAGE_MASK;
    if (size < (4ul << 20) || size > 0x30000000ul)
        ram_failure("the RAM size must lie between 4 MB and 768 MB");
    unsigned long start = PAGE_OFFSET;
    unsigned long image_end = 0;
    unsigned long image_start = reinterpret_cast<unsigned long>(__executable_start);
    if (image_start == PAGE_OFFSET) {
        image_end = (reinterpret_cast<unsigned long>(_end) + PAGE_SIZE - 1) & PAGE_MASK;
        if (image_end - PAGE_OFFSET >= size)
            ram_failure("the test executable does not fit in RAM");
        start = image_end;
    }
    void* p = mmap(reinterpret_cast<void*>(start), PAGE_OFFSET + size - start, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (p != reinterpret_cast<void*>(start))
        ram_failure("cannot map RAM at its address (is the range taken?)");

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
}

const host_memory_map* host_get_memory_map()
{
    host_ram_init();
    return &memory_map;
}

void* host_alloc_page()
{
    host_ram_init();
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

}  // namespace orvek
