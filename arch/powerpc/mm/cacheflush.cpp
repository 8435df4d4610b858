// Instruction/data cache coherence of code pages, line by line.
#include <orvek/arch/cacheflush.h>
#include <orvek/arch/io.h>
#include <orvek/bug.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Writes modified lines back from the data cache and discards the matching instruction-cache lines
// so that new code can be fetched, and also clears or copies whole pages for user space. The
// flushes work on a folio, a range or a single line, always data first. The page writers do no
// flushing; they drop PG_arch_1 on the page's folio instead.
constexpr unsigned LINES_PER_PAGE = PAGE_SIZE / L1_CACHE_LINE;

void clean_page_caches(unsigned long addr)
{
    // The order matters: dcbst writes the data back, sync waits for it, and only then does icbi
    // drop the stale instructions. Invalidating sooner could refetch old code from memory. The
    // final isync discards what was already prefetched.
    for (unsigned i = 0; i < LINES_PER_PAGE; ++i)
        __asm__ __volatile__("dcbst 0, %0" ::"r"(addr + i * L1_CACHE_LINE) : "memory");
    __asm__ __volatile__("sync" ::: "memory");
    for (unsigned i = 0; i < LINES_PER_PAGE; ++i)
        __asm__ __volatile__("icbi 0, %0" ::"r"(addr + i * L1_CACHE_LINE) : "memory");
    __asm__ __volatile__("sync; isync" ::: "memory");
}

void clear_dcache_clean(page* pg)
{
    folio* f = reinterpret_cast<folio*>(compound_head(pg));
    if (page_flag(&f->pg, PG_arch_1))
        clear_page_flag(&f->pg, PG_arch_1);
}

}  // namespace

void flush_icache_range(unsigned long start, unsigned long stop)
{
    cache_span span = cache_lines_of(start, stop);
    for (unsigned long i = 0; i < span.lines; ++i)
        __asm__ __volatile__("dcbst 0, %0" ::"r"(span.first + i * L1_CACHE_LINE) : "memory");
    __asm__ __volatile__("sync" ::: "memory");
    for (unsigned long i = 0; i < span.lines; ++i)
        __asm__ __volatile__("icbi 0, %0" ::"r"(span.first + i * L1_CACHE_LINE) : "memory");
    __asm__ __volatile__("sync; isync" ::: "memory");
}

void flush_icache_line(unsigned long addr)
{
    __asm__ __volatile__("dcbst 0, %0\n\tsync\n\ticbi 0, %0\n\tsync\n\tisync" ::"r"(addr) : "memory");
}

void flush_dcache_icache_folio(folio* f)
{
    unsigned long pages = PageHead(&f->pg) ? 1ul << compound_order(&f->pg) : 1;
    for (unsigned long i = 0; i < pages; ++i)
        clean_page_caches(reinterpret_cast<unsigned long>(page_address(&f->pg + i)));
}

void flush_icache_user_page(vm_area_struct*, page* pg, unsigned long addr, int len)
{
    // Only the offset within the page comes from the user address; the flush goes through the
    // page's kernel address.
    unsigned long start = reinterpret_cast<unsigned long>(page_address(pg)) + (addr & ~PAGE_MASK);
    flush_icache_range(start, start + unsigned(len));
}

void clear_user_page(void* addr, unsigned long, page* pg)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    // dcbz zeroes the whole line that holds its address, so a misaligned start would wipe bytes
    // before the page.
    WARN_ON(a & (L1_CACHE_LINE - 1));
    // Eight lines a step, each dcbz indexed from the step's first line by
    // an offset that stays in a register for the whole page; the steps are
    // unrolled, so that only the step's base moves between them.
    static_assert(LINES_PER_PAGE % 8 == 0);
#pragma GCC unroll 16
    // The "b" constraint keeps the offsets out of r0, which dcbz would read as a literal 0 in that
    // operand.
    for (unsigned i = 0; i < LINES_PER_PAGE; i += 8, a += 8 * L1_CACHE_LINE)
        __asm__ __volatile__(
            "dcbz 0, %0\n\tdcbz %1, %0\n\tdcbz %2, %0\n\tdcbz %3, %0\n\t"
            "dcbz %4, %0\n\tdcbz %5, %0\n\tdcbz %6, %0\n\tdcbz %7, %0" ::"r"(a),
            "b"(1 * L1_CACHE_LINE), "b"(2 * L1_CACHE_LINE), "b"(3 * L1_CACHE_LINE), "b"(4 * L1_CACHE_LINE),
            "b"(5 * L1_CACHE_LINE), "b"(6 * L1_CACHE_LINE), "b"(7 * L1_CACHE_LINE)
            : "memory");
    clear_dcache_clean(pg);
}

void copy_user_page(void* vto, void* vfrom, unsigned long, page* pg)
{
    copy_page(vto, vfrom);
    clear_dcache_clean(pg);
}

}  // namespace orvek
