// Kernel page tables, entry operations, protections and the I/O mapping
// decisions.
#include <gtest/gtest.h>

#include <orvek/arch/cacheflush.h>
#include <orvek/arch/mmu.h>
#include <orvek/arch/pgtable_e500.h>
#include <orvek/arch/setup.h>
#include <orvek/early_ioremap.h>
#include <orvek/io.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/tlb.h>
#include <orvek/vmstat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fakes.h"

namespace {

// The driver calls are thin: each passes its protection to __ioremap_caller.
void* map(unsigned long phys, unsigned long size, orvek::pte_t prot = orvek::PAGE_KERNEL_NCG)
{
    return orvek::__ioremap_caller(phys, size, prot, nullptr);
}

// Starts each test with an empty kernel directory, no CAM entries, no ISA offset and the whole
// early I/O range free, since all of these are globals that an earlier test may have changed.
struct KernelTables : ::testing::Test {
    void SetUp() override
    {
        mm_fakes::reset();
        mm_fakes::alloc = {};
        memset(orvek::swapper_pg_dir, 0, sizeof orvek::swapper_pg_dir);
        orvek::cam_count = 0;
        orvek::isa_mem_base = 0;
        // Early mappings are taken downwards from here, so the tests measure what a mapping used
        // by how far this value fell.
        orvek::ioremap_bot = orvek::IOREMAP_TOP;
        // Has to run between the clearing of the directory and the loop below, which follows
        // entries 1022 and 1023 to their tables. Entry 1022 covers 0xff800000 to 0xffbfffff, where
        // the attribute test maps its pages.
        orvek::early_ioremap_init();
        // The built-in tables of the fixed mappings start empty in each test.
        for (unsigned i : {1022u, 1023u})
            memset(reinterpret_cast<void*>(orvek::swapper_pg_dir[i]), 0, 4096);
    }
    // The fakes go back to the real allocators' answers (slab not faked up),
    // which the memory bring-up of a later test relies on.
    void TearDown() override { mm_fakes::alloc = {}; }
    // Reads a kernel entry through the directory. A missing table gives 0xdeadbeef, so that it
    // cannot be mistaken for an empty entry, which reads 0.
    orvek::pte_t pte_at(unsigned long va)
    {
        orvek::pte_t* p = orvek::__find_orvek_pte(orvek::swapper_pg_dir, va, nullptr, nullptr);
        return p ? *p : 0xdeadbeef;
    }
};

TEST_F(KernelTables, EarlyIoremapTakesPagesBelowIoremapBotWithAGuardPage)
{
    // The range ends at 0xe0006500 and so touches the pages at 0xe0004000, 0xe0005000 and
    // 0xe0006000. With the guard page that takes 0x4000 bytes, and the offset 0x500 is added back
    // to the result.
    void* p = map(0xe0004500, 0x2000);  // spans three pages
    EXPECT_EQ(orvek::ioremap_bot, orvek::IOREMAP_TOP - 0x4000);
    EXPECT_EQ(reinterpret_cast<unsigned long>(p), orvek::ioremap_bot + 0x500);
    EXPECT_EQ(pte_at(orvek::ioremap_bot), 0xe0004000u | 0x2ad);
    EXPECT_EQ(pte_at(orvek::ioremap_bot + 0x2000), 0xe0006000u | 0x2ad);
    EXPECT_EQ(pte_at(orvek::ioremap_bot + 0x3000), 0u);  // guard page
    unsigned long bot = orvek::ioremap_bot;
    map(0xe0008000, 0x2000);  // 8 KB: 12 KB lower
    EXPECT_EQ(orvek::ioremap_bot, bot - 0x3000);
}

// With a base of 0x80000000, the low address 0x00100000 is entered as 0x80100000. A size of zero
// gives null rather than a mapping.
TEST_F(KernelTables, IsaAddressesAreOffsetAndSizeZeroIsRefused)
{
    orvek::isa_mem_base = 0x80000000;
    map(0x00100000, 0x100);
    EXPECT_EQ(pte_at(orvek::ioremap_bot), 0x80100000u | 0x2ad);
    EXPECT_EQ(map(0xe0000000, 0), nullptr);
}

TEST_F(KernelTables, RamInTheCamsIsItsLinearAddressThenRefused)
{
    // Covers the first 128 MB of RAM with CAM entries, which gives physical 0x01000040 the linear
    // address 0xc1000040.
    orvek::map_mem_in_cams_addr(0, 128ul << 20, orvek::CAM_MAX_LOWMEM, false, true);
    void* p = map(0x01000040, 0x100);
    EXPECT_EQ(reinterpret_cast<unsigned long>(p), 0xc1000040u);
    // No page-table mapping was made, so the early range has not shrunk.
    EXPECT_EQ(orvek::ioremap_bot, orvek::IOREMAP_TOP);
    EXPECT_EQ(orvek::v_block_mapped(reinterpret_cast<unsigned long>(p)), 0x01000040u);  // iounmap leaves it
    // The CAMs still cover the address, but once slab is up a request for RAM is refused. The fake
    // reports everything below 0x08000000 as RAM.
    mm_fakes::alloc.slab_up = true;
    EXPECT_EQ(map(0x01000040, 0x100), nullptr);
}

// The generic layer is handed whole pages: 0x100 bytes at 0xe0004500 become one page at
// 0xe0004000, and the offset 0x500 is put back on the returned address. The log is compared in
// call order, so the expected rows follow the calls above them.
TEST_F(KernelTables, AfterSlabTheGenericLayerMapsWithTheProtection)
{
    mm_fakes::alloc.slab_up = true;
    void* p = map(0xe0004500, 0x100);
    map(0xe0010000, 0x1000, orvek::PAGE_KERNEL_NC);
    map(0xe0020000, 0x1000, orvek::PAGE_KERNEL_WT);
    map(0xe0030000, 0x1000, orvek::ioremap_prot_flags(0x17));  // present, user, writable, exec
    map(0xe0040000, 0x1000, orvek::ioremap_prot_flags(0x201));  // read-only, cache-inhibited
    using remap = mm_fakes::alloc_state::remap;
    EXPECT_EQ(mm_fakes::alloc.remaps, (std::vector<remap>{{0xe0004000, 0x1000, 0x2ad},
                                                           {0xe0010000, 0x1000, 0x22d},
                                                           {0xe0020000, 0x1000, 0x52d},
                                                           {0xe0030000, 0x1000, 0x0d},
                                                           {0xe0040000, 0x1000, 0x201}}));
    // 0xd1000000 from the fake plus the page offset.
    EXPECT_EQ(reinterpret_cast<unsigned long>(p), 0xd1000500u);
    // Frame bits in the argument are dropped: the result is the same 0x0d that 0x17 gives, with
    // user 0x02 and exec 0x10 removed and 0x08 added to the writable bit.
    EXPECT_EQ(orvek::ioremap_prot_flags(0xfffff017), 0x0du);
}

// The frame advances by 0x1000 per entry while the low protection bits stay 0x2d. A count of 3
// must leave the fourth entry untouched.
TEST_F(KernelTables, SetPtesStepsTheFrame)
{
    orvek::pte_t table[4] = {};
    orvek::set_ptes(nullptr, 0x10000000, table, 0x12345000 | 0x2d, 3);
    EXPECT_EQ(table[0], 0x12345000u | 0x2d);
    EXPECT_EQ(table[1], 0x12346000u | 0x2d);
    EXPECT_EQ(table[2], 0x12347000u | 0x2d);
    EXPECT_EQ(table[3], 0u);
}

// The action number travels in the callback's data pointer. Read-only clears 0x04 alone (0x2d to
// 0x29), while read-write sets 0x04 and 0x08 together (0x21 to 0x2d), so the two are not exact
// inverses. The unknown action 6 leaves the entry as it was and still returns 0.
TEST_F(KernelTables, ChangePageAttrActions)
{
    struct Case {
        long action;
        orvek::pte_t before, after;
    } cases[] = {
        {orvek::SET_MEMORY_RO, 0x2d, 0x29}, {orvek::SET_MEMORY_RW, 0x21, 0x2d}, {orvek::SET_MEMORY_NX, 0x3d, 0x2d},
        {orvek::SET_MEMORY_X, 0x2d, 0x3d},  {orvek::SET_MEMORY_NP, 0x2d, 0x2c}, {orvek::SET_MEMORY_P, 0x2c, 0x2d},
        {6, 0x2d, 0x2d},
    };
    for (const Case& c : cases) {
        orvek::pte_t pte = c.before;
        EXPECT_EQ(orvek::change_page_attr(&pte, 0xd0000000, reinterpret_cast<void*>(c.action)), 0);
        EXPECT_EQ(pte, c.after) << c.action;
    }
}

TEST_F(KernelTables, ChangeMemoryAttrSkipsHoles)
{
    orvek::map_kernel_page(0xffa00000, 0x1000000, 0x2d);
    orvek::map_kernel_page(0xffa02000, 0x1002000, 0x2d);
    // The start is rounded down to 0xffa00000, and three pages from there reach 0xffa02000. The
    // unmapped page between them stays 0 and does not end the walk or turn into an error.
    EXPECT_EQ(orvek::change_memory_attr(0xffa00800, 3, orvek::SET_MEMORY_RO), 0);
    EXPECT_EQ(pte_at(0xffa00000), 0x1000000u | 0x29);
    EXPECT_EQ(pte_at(0xffa01000), 0u);
    EXPECT_EQ(pte_at(0xffa02000), 0x1002000u | 0x29);
    // A count of zero succeeds without touching anything, so the entry is still read-only.
    EXPECT_EQ(orvek::change_memory_attr(0xffa00000, 0, orvek::SET_MEMORY_RW), 0);
    EXPECT_EQ(pte_at(0xffa00000), 0x1000000u | 0x29);
    orvek::unmap_kernel_page(0xffa00000);
    EXPECT_EQ(pte_at(0xffa00000), 0u);
    // Nothing was mapped in this part of the directory, so there is no table and the look-up gives
    // null, unlike the unmapped page above, whose entry exists and reads 0.
    EXPECT_EQ(orvek::__find_orvek_pte(orvek::swapper_pg_dir, 0x10000000, nullptr, nullptr), nullptr);
}

// A shared writable area gets the write bit 0x04 at once (0x27), whereas a private one does not
// (0x23), so that its first store faults and the page can be copied.
TEST(PageProt, ByAreaFlags)
{
    EXPECT_EQ(orvek::vm_get_page_prot(orvek::VM_READ | orvek::VM_WRITE | orvek::VM_SHARED), 0x27u);
    EXPECT_EQ(orvek::vm_get_page_prot(orvek::VM_READ | orvek::VM_WRITE), 0x23u);
    EXPECT_EQ(orvek::vm_get_page_prot(0), 0x21u);
    EXPECT_EQ(orvek::vm_get_page_prot(orvek::VM_EXEC), 0x33u);
    EXPECT_EQ(orvek::vm_get_page_prot(orvek::VM_WRITE | orvek::VM_EXEC | orvek::VM_SHARED), 0x37u);
    // Frames outside RAM become non-cached and guarded.
    EXPECT_EQ(orvek::phys_mem_access_prot(nullptr, 0xe0000, 0x1000, 0x523u), 0x2a3u);
    // Frame 0x100 is physical 0x00100000, inside RAM, and keeps its protection. Frame 0xe0000
    // above lies outside: 0x523 loses 0x500 and gains 0x280, which makes 0x2a3.
    EXPECT_EQ(orvek::phys_mem_access_prot(nullptr, 0x100, 0x1000, 0x523u), 0x523u);
    EXPECT_TRUE(orvek::copy_from_kernel_nofault_allowed(reinterpret_cast<void*>(0xc0000000), 4));
    // The last word below the kernel's start at 0xc0000000 is already refused.
    EXPECT_FALSE(orvek::copy_from_kernel_nofault_allowed(reinterpret_cast<void*>(0xbffffffc), 4));
}

// Executable user pages and the instruction cache.
struct ExecFilter : ::testing::Test {
    // Stands in for the global memory map with four frames, so an entry for physical 0x2000 refers
    // to `pages[2]`.
    orvek::page pages[4] = {};
    orvek::page* saved_map = nullptr;
    unsigned long saved_max = 0;
    orvek::pt_regs regs{};

    void SetUp() override
    {
        mm_fakes::alloc = {};
        saved_map = orvek::mem_map;
        saved_max = orvek::max_mapnr;
        orvek::mem_map = pages;
        orvek::max_mapnr = 4;
        // The code under test learns from this frame's `trap` whether it runs for a fetch fault
        // (0x400) or for something else. The frame belongs to the fixture, so `TearDown` must
        // clear the pointer before `regs` goes away.
        orvek::current->thread.user_frame = reinterpret_cast<unsigned long>(&regs);
    }
    void TearDown() override
    {
        orvek::mem_map = saved_map;
        orvek::max_mapnr = saved_max;
        orvek::current->thread.user_frame = 0;
    }
};

TEST_F(ExecFilter, ExecutableBitWaitsForTheFirstFetch)
{
    constexpr orvek::pte_t user_exec = 0x2000 | 0x33;
    orvek::pte_t pte = 0;
    regs.trap = 0x300;  // a data fault maps the page
    orvek::set_ptes(nullptr, 0x10000000, &pte, user_exec, 1);
    // 0x10 is the execute bit; the rest of the entry goes in as requested.
    EXPECT_EQ(pte, user_exec & ~0x10u);
    EXPECT_TRUE(mm_fakes::alloc.icache_flushed.empty());
    // The fetch fault makes the caches coherent and grants execute.
    regs.trap = 0x400;
    orvek::vm_area_struct vma{.vm_start = 0x10000000, .vm_end = 0x10001000, .vm_mm = nullptr, .vm_flags = orvek::VM_READ | orvek::VM_EXEC};
    // The return value 1 reports that the entry changed. The flush is logged as frame 2, and the
    // page is marked with `PG_arch_1`, which the next step relies on.
    EXPECT_EQ(orvek::ptep_set_access_flags(&vma, 0x10000000, &pte, pte, 0), 1);
    EXPECT_EQ(pte, user_exec);
    EXPECT_EQ(mm_fakes::alloc.icache_flushed, std::vector<unsigned long>{2});
    // A clean page is entered executable at once; a write for a user clears
    // the mark and the next mapping flushes again.
    regs.trap = 0x300;
    orvek::set_ptes(nullptr, 0x10000000, &pte, user_exec, 1);
    EXPECT_EQ(pte, user_exec);
    // Plays the part of that write by removing the mark directly.
    orvek::clear_page_flag(&pages[2], orvek::PG_arch_1);
    orvek::set_ptes(nullptr, 0x10000000, &pte, user_exec, 1);
    EXPECT_EQ(pte, user_exec & ~0x10u);
}

TEST_F(ExecFilter, MprotectToExecutableWaitsForTheFirstFetchToo)
{
    // A page mapped readable, its caches not yet made coherent, is given
    // execute by mprotect: the entry takes the new protection but stays
    // non-executable until a fetch fault cleans the caches.
    alignas(4096) static orvek::pte_t table[1024];
    static orvek::pgd_t dir[1024];
    // Both tables are static and keep their contents between runs in one process, so they are
    // emptied first.
    memset(table, 0, sizeof table);
    memset(dir, 0, sizeof dir);
    constexpr unsigned long va = 0x10000000;
    orvek::mm_struct mm{};
    mm.pgd = dir;
    dir[orvek::pgd_index(va)] = orvek::pgd_t(reinterpret_cast<unsigned long>(table));
    table[orvek::pte_index(va)] = 0x2000 | 0x21;  // present, accessed; user read
    orvek::vm_area_struct vma{.vm_start = va,
                              .vm_end = va + 0x1000,
                              .vm_mm = &mm,
                              .vm_page_prot = 0x33,
                              .vm_flags = orvek::VM_READ | orvek::VM_EXEC | orvek::VM_MAYREAD | orvek::VM_MAYEXEC};
    // Not a fetch, so nothing here may grant execute.
    regs.trap = 0xc00;  // in the system call
    orvek::mmu_gather tlb;
    orvek::tlb_gather_mmu(&tlb, &mm);
    EXPECT_EQ(orvek::change_protection(&tlb, &vma, va, va + 0x1000, 0), 1);
    orvek::tlb_finish_mmu(&tlb);
    // 0x33 without the execute bit 0x10 is 0x23, and the frame is kept.
    EXPECT_EQ(table[orvek::pte_index(va)], orvek::pte_t(0x2000 | 0x23));
    EXPECT_TRUE(mm_fakes::alloc.icache_flushed.empty());
}

// The filter leaves two cases alone: a kernel address (0xd0000000) and a user page with the
// non-cached bit 0x200. Both keep execute although no fetch fault has happened and the page
// carries no mark.
TEST_F(ExecFilter, KernelAndUncachedPagesAreNotFiltered)
{
    orvek::pte_t pte = 0;
    orvek::set_ptes(nullptr, 0xd0000000, &pte, 0x1000 | 0x3d, 1);
    EXPECT_EQ(pte, 0x1000u | 0x3d);
    orvek::set_ptes(nullptr, 0x10000000, &pte, 0x1000 | 0x233, 1);
    EXPECT_EQ(pte, 0x1000u | 0x233);
    orvek::pte_t same = 0x1000 | 0x23;
    // Asking for what the entry already holds returns 0, meaning no change.
    EXPECT_EQ(orvek::ptep_set_access_flags(nullptr, 0x10000000, &same, 0x1000 | 0x23, 1), 0);
}

// Lines are 32 bytes and the end is exclusive. 0x101f to 0x1021 is two bytes long but crosses the
// boundary at 0x1020, so it counts two lines; an empty range counts none.
TEST(CacheLines, SpanOfARange)
{
    EXPECT_EQ(orvek::cache_lines_of(0x1001, 0x1002).first, 0x1000u);
    EXPECT_EQ(orvek::cache_lines_of(0x1001, 0x1002).lines, 1u);
    EXPECT_EQ(orvek::cache_lines_of(0x101f, 0x1021).lines, 2u);
    EXPECT_EQ(orvek::cache_lines_of(0x1000, 0x2000).lines, 128u);
    EXPECT_EQ(orvek::cache_lines_of(0x1000, 0x1000).lines, 0u);
}

// The order is the base-2 logarithm of the number of 4-byte entries: order 10 gives 4096 bytes and
// order 3 gives 32. Adding an order that already has a cache keeps the existing one.
TEST(PgtableCache, OneCachePerOrder)
{
    orvek::pgtable_cache_init();
    orvek::kmem_cache* dirs = orvek::pgtable_cache[10];
    ASSERT_NE(dirs, nullptr);
    orvek::pgtable_cache_add(10);
    EXPECT_EQ(orvek::pgtable_cache[10], dirs);
    EXPECT_EQ(orvek::kmem_cache_size(dirs), 4096u);
    orvek::pgtable_cache_add(3);
    EXPECT_EQ(orvek::kmem_cache_size(orvek::pgtable_cache[3]), 32u);
    for (int order : {3, 10}) {
        auto* obj = static_cast<unsigned char*>(orvek::kmem_cache_alloc(orvek::pgtable_cache[order], orvek::GFP_KERNEL));
        ASSERT_NE(obj, nullptr);
        // Small tables are aligned to 64 bytes, more than their own 32, while a directory is
        // aligned to its full page.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(obj) % (order == 3 ? 64 : 4096), 0u);
        unsigned size = 4u << order;
        // The allocation does not ask for zeroed memory, so the zeros have to come from the cache
        // itself.
        EXPECT_TRUE(std::all_of(obj, obj + size, [](unsigned char b) { return b == 0; }));
        orvek::kmem_cache_free(orvek::pgtable_cache[order], obj);
    }
}

}  // namespace

namespace {

// Page-table pages over a small memory map of their own.
struct TablePages : ::testing::Test {
    orvek::page map[8] = {};
    orvek::page* saved_map = nullptr;
    unsigned long saved_max = 0;

    void SetUp() override
    {
        saved_map = orvek::mem_map;
        saved_max = orvek::max_mapnr;
        orvek::mem_map = map;
        orvek::max_mapnr = 8;
        for (orvek::page& p : map)
            p.page_type = ~0u;
        mm_fakes::pages = {};
        mm_fakes::pages.active = true;
        // `map[0]` is never handed out: the first allocation gets `map[1]` and the second
        // `map[2]`.
        mm_fakes::pages.pool = &map[1];
    }
    void TearDown() override
    {
        // Cleared so that later tests reach the real page allocator again instead of a pool that
        // dies with this fixture.
        mm_fakes::pages.active = false;
        orvek::mem_map = saved_map;
        orvek::max_mapnr = saved_max;
    }
    orvek::page* page_of(unsigned long* table) { return orvek::virt_to_page(table); }
};

// The two requests differ by the flag 0x400000, which the user table adds. Of the two tables, the
// user one alone is given a page type and counted in `NR_PAGETABLE`, hence the rise by one. The
// type is stored inverted, as a bit cleared from ~0u, and freeing must restore ~0u.
TEST_F(TablePages, UserTablesAreTypedAndCountedKernelTablesAreNot)
{
    unsigned long before = orvek::global_node_page_state(orvek::NR_PAGETABLE);
    unsigned long* user = orvek::pte_fragment_alloc(nullptr, 0);
    EXPECT_EQ(mm_fakes::pages.last_gfp, 0xcc0u | 0x100u | 0x40000u | 0x400000u);
    unsigned long* kern = orvek::pte_fragment_alloc(nullptr, 1);
    EXPECT_EQ(mm_fakes::pages.last_gfp, 0xcc0u | 0x100u | 0x40000u);
    EXPECT_EQ(page_of(user), &map[1]);
    EXPECT_EQ(map[1].page_type, ~orvek::PG_table);
    EXPECT_EQ(map[2].page_type, ~0u);
    EXPECT_EQ(orvek::global_node_page_state(orvek::NR_PAGETABLE), before + 1);

    orvek::pte_fragment_free(kern, 1);
    orvek::pte_fragment_free(user, 0);
    // Neither page is marked active, so both are freed at once, in the order of the calls.
    EXPECT_EQ(mm_fakes::pages.freed, (std::vector<orvek::page*>{&map[2], &map[1]}));
    EXPECT_EQ(map[1].page_type, ~0u);
    EXPECT_EQ(orvek::global_node_page_state(orvek::NR_PAGETABLE), before);
}

// `PG_active` on a user table's page makes the free go through RCU. The flag is dropped
// immediately, but the page stays out of the freed list until `rcu_barrier` has waited for the
// pending callback.
TEST_F(TablePages, AnActiveUserTableWaitsForAGracePeriod)
{
    unsigned long* user = orvek::pte_fragment_alloc(nullptr, 0);
    orvek::set_page_flag(&map[1], orvek::PG_active);
    orvek::pte_fragment_free(user, 0);
    EXPECT_FALSE(orvek::page_flag(&map[1], orvek::PG_active));
    EXPECT_TRUE(mm_fakes::pages.freed.empty());
    orvek::rcu_barrier();
    EXPECT_EQ(mm_fakes::pages.freed, std::vector<orvek::page*>{&map[1]});
}

TEST_F(TablePages, BootTimeTablesGoBackAsReservedPages)
{
    // A table from the boot-time allocator has no fragment count.
    orvek::set_page_flag(&map[5], orvek::PG_reserved);
    auto* table = static_cast<unsigned long*>(orvek::page_address(&map[5]));
    orvek::pte_fragment_free(table, 1);
    EXPECT_FALSE(orvek::PageReserved(&map[5]));
    // A reserved page is given a count of one before it goes to the ordinary free path.
    EXPECT_EQ(orvek::atomic_read(&map[5]._refcount), 1);
    EXPECT_EQ(mm_fakes::pages.freed, std::vector<orvek::page*>{&map[5]});
    // The page was not managed by the allocator before, so the managed total grows by one.
    EXPECT_EQ(mm_fakes::pages.managed_delta, 1);
}

}  // namespace
