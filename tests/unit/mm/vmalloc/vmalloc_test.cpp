// The kernel virtual address allocator, vmalloc and vmap, and I/O remapping
// on the simulated RAM: kernel mappings alias the RAM's pages, so data
// written through a vmalloc address is the data of its pages.
#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/io.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/preempt.h>
#include <orvek/radix-tree.h>
#include <orvek/slab.h>
#include <orvek/ioport.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

#include "../../lib/test_support.h"
#include "vmalloc_internal.h"
#include "lib/workqueue_boot.h"
#include "vmalloc_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Page-table pages of the kernel mapping, one of which a case makes fail;
// while it is armed, a tick's sleep that goes on and on ends the program.
namespace table_page_faults {
int fail_at;  // the call that fails, counted from arming; 0: none
int calls;
int sleeps;
}  // namespace table_page_faults
extern "C" unsigned long __real__ZN5orvek15get_zeroed_pageENS_5gfp_tE(orvek::gfp_t gfp);
extern "C" unsigned long __wrap__ZN5orvek15get_zeroed_pageENS_5gfp_tE(orvek::gfp_t gfp)
{
    using namespace table_page_faults;
    if (fail_at && ++calls == fail_at)
        return 0;
    return __real__ZN5orvek15get_zeroed_pageENS_5gfp_tE(gfp);
}
extern "C" long __real__ZN5orvek32schedule_timeout_uninterruptibleEl(long timeout);
extern "C" long __wrap__ZN5orvek32schedule_timeout_uninterruptibleEl(long timeout)
{
    using namespace table_page_faults;
    if (fail_at && ++sleeps > 100) {
        std::fprintf(stderr, "the mapping is retried for ever\n");
        std::_Exit(1);
    }
    return __real__ZN5orvek32schedule_timeout_uninterruptibleEl(timeout);
}

namespace {

using vmalloc_test::PAGE;

class VmallocEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Deferred frees and purges run on the workqueues' workers.
        wq_boot::boot_to_workqueues();
    }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new VmallocEnvironment);

unsigned long window_start() { return orvek::vmalloc_window_start(); }

// Purges lazily freed space, so that each test starts from a clean window.
class Vmap : public ::testing::Test {
protected:
    void SetUp() override
    {
        wq_boot::run_queued_work();
        orvek::vm_unmap_aliases();
    }
};

TEST_F(Vmap, ArgumentErrors)
{
    unsigned long s = window_start(), e = orvek::ioremap_bot;
    EXPECT_EQ(orvek::alloc_vmap_area(0, PAGE, s, e, -1, orvek::GFP_KERNEL, 0), orvek::ERR_PTR<orvek::vmap_area>(-EINVAL));
    EXPECT_EQ(orvek::alloc_vmap_area(4097, PAGE, s, e, -1, orvek::GFP_KERNEL, 0),
              orvek::ERR_PTR<orvek::vmap_area>(-EINVAL));
    EXPECT_EQ(orvek::alloc_vmap_area(PAGE, 3, s, e, -1, orvek::GFP_KERNEL, 0), orvek::ERR_PTR<orvek::vmap_area>(-EINVAL));
}

TEST_F(Vmap, LowestFitAndAlignment)
{
    // Above the window's first blocks: a vmap block an earlier case left
    // partly used stays there for the next small mapping.
    unsigned long s = window_start() + (128ul << 20), e = orvek::ioremap_bot;
    orvek::vmap_area* a = orvek::alloc_vmap_area(PAGE, PAGE, s, e, -1, orvek::GFP_KERNEL, 0);
    orvek::vmap_area* b = orvek::alloc_vmap_area(PAGE, PAGE, s, e, -1, orvek::GFP_KERNEL, 0);
    ASSERT_FALSE(orvek::IS_ERR(a));
    ASSERT_FALSE(orvek::IS_ERR(b));
    EXPECT_EQ(a->first_addr, s);
    EXPECT_EQ(b->first_addr, s + PAGE);
    // A 2 MB alignment skips the hole left below it.
    orvek::vmap_area* c = orvek::alloc_vmap_area(PAGE, 2ul << 20, s, e, -1, orvek::GFP_KERNEL, 0);
    ASSERT_FALSE(orvek::IS_ERR(c));
    EXPECT_EQ(c->first_addr % (2ul << 20), 0u);
    EXPECT_GT(c->first_addr, b->first_addr);
    EXPECT_EQ(orvek::find_vmap_area(b->first_addr + 10), b);
    // A window exactly the size of a free range with a large alignment.
    orvek::vmap_area* d = orvek::alloc_vmap_area(2 * PAGE, 2ul << 20, c->first_addr + (2ul << 20),
                                                 c->first_addr + (2ul << 20) + 2 * PAGE, -1, orvek::GFP_KERNEL, 0);
    ASSERT_FALSE(orvek::IS_ERR(d));
    EXPECT_EQ(d->first_addr, c->first_addr + (2ul << 20));
    for (auto* va : {a, b, c, d}) {
        ASSERT_EQ(orvek::find_unlink_vmap_area(va->first_addr), va);
        orvek::free_vmap_area_noflush(va);
    }
}

TEST_F(Vmap, ExhaustedWindowPurgesThenFails)
{
    unsigned long s = window_start() + (512ul << 20), e = s + 2 * PAGE;
    orvek::vmap_area* a = orvek::alloc_vmap_area(2 * PAGE, PAGE, s, e, -1, orvek::GFP_KERNEL, 0);
    ASSERT_FALSE(orvek::IS_ERR(a));
    orvek::find_unlink_vmap_area(a->first_addr);
    orvek::free_vmap_area_noflush(a);
    // The range waits in the purge set; a full window purges and succeeds.
    orvek::vmap_area* b = orvek::alloc_vmap_area(2 * PAGE, PAGE, s, e, -1, orvek::GFP_KERNEL, 0);
    ASSERT_FALSE(orvek::IS_ERR(b));
    EXPECT_EQ(b->first_addr, s);
    libtest::log_capture log;
    EXPECT_EQ(orvek::alloc_vmap_area(PAGE, PAGE, s, e, -1, orvek::GFP_KERNEL, 0),
              orvek::ERR_PTR<orvek::vmap_area>(-EBUSY));
    EXPECT_NE(log.text().find("vmap allocation for size 4096 failed"), std::string::npos);
    orvek::find_unlink_vmap_area(b->first_addr);
    orvek::free_vmap_area_noflush(b);
}

TEST_F(Vmap, AdjacentLazyFreesMergeAndPurge)
{
    unsigned long s = window_start(), e = orvek::ioremap_bot;
    orvek::vmap_area* v[3];
    for (auto& va : v)
        va = orvek::alloc_vmap_area(PAGE, PAGE, s, e, -1, orvek::GFP_KERNEL, 0);
    unsigned long before = orvek::vmap_lazy_pages();
    for (int i : {0, 2, 1}) {
        orvek::find_unlink_vmap_area(v[i]->first_addr);
        orvek::free_vmap_area_noflush(v[i]);
    }
    EXPECT_EQ(orvek::vmap_lazy_pages(), before + 3);
    orvek::vm_unmap_aliases();
    EXPECT_EQ(orvek::vmap_lazy_pages(), 0u);
    // The merged space is free again: three pages at the window start.
    orvek::vmap_area* big = orvek::alloc_vmap_area(3 * PAGE, PAGE, s, e, -1, orvek::GFP_KERNEL, 0);
    EXPECT_EQ(big->first_addr, s);
    orvek::find_unlink_vmap_area(big->first_addr);
    orvek::free_vmap_area_noflush(big);
}

TEST_F(Vmap, LazyPurgeStartsPast8192Pages)
{
    unsigned long s = window_start(), e = orvek::ioremap_bot;
    orvek::vmap_area* a = orvek::alloc_vmap_area(8192 * PAGE, PAGE, s, e, -1, orvek::GFP_KERNEL, 0);
    orvek::vmap_area* b = orvek::alloc_vmap_area(PAGE, PAGE, s, e, -1, orvek::GFP_KERNEL, 0);
    ASSERT_FALSE(orvek::IS_ERR(a));
    orvek::find_unlink_vmap_area(a->first_addr);
    orvek::free_vmap_area_noflush(a);
    wq_boot::run_queued_work();
    EXPECT_EQ(orvek::vmap_lazy_pages(), 8192u) << "8,192 pages do not start a purge";
    orvek::find_unlink_vmap_area(b->first_addr);
    orvek::free_vmap_area_noflush(b);
    wq_boot::run_queued_work();
    EXPECT_EQ(orvek::vmap_lazy_pages(), 0u) << "8,193 do";
}

TEST_F(Vmap, VmallocOfOneByteTakesTwoPagesOfAddressSpace)
{
    unsigned long pages = orvek::vmalloc_nr_pages();
    void* p = orvek::vmalloc(1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(orvek::is_vmalloc_addr(p));
    orvek::vm_struct* vm = orvek::find_vm_area(p);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->size, 8192u);
    EXPECT_EQ(vm->nr_pages, 1u);
    EXPECT_EQ(orvek::vmalloc_nr_pages(), pages + 1);
    orvek::vmap_area* va = orvek::find_vmap_area(reinterpret_cast<unsigned long>(p));
    EXPECT_EQ(va->end_addr - va->first_addr, 2 * PAGE) << "one page and the guard page";
    orvek::vfree(p);
    EXPECT_EQ(orvek::vmalloc_nr_pages(), pages);
}

TEST_F(Vmap, VmallocMemoryIsItsPages)
{
    constexpr unsigned long SIZE = 1025 * PAGE;  // a page array above one page
    auto* p = static_cast<unsigned char*>(orvek::vzalloc(SIZE));
    ASSERT_NE(p, nullptr);
    orvek::vm_struct* vm = orvek::find_vm_area(p);
    EXPECT_TRUE(orvek::is_vmalloc_addr(vm->pages)) << "the 4,100-byte page array is vmalloc memory too";
    for (unsigned long i = 0; i < SIZE; i += 997)
        ASSERT_EQ(p[i], 0) << i;
    std::memset(p + 5 * PAGE, 0x3c, PAGE);
    orvek::page* pg = orvek::vmalloc_to_page(p + 5 * PAGE + 100);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg, vm->pages[5]);
    EXPECT_EQ(static_cast<unsigned char*>(orvek::page_address(pg))[100], 0x3c);
    orvek::vfree(p);
}

// A death test's child has private copies of RAM and of the kernel's
// mappings: what it writes never reaches the parent.
TEST_F(Vmap, ForkedChildrenWriteTheirOwnCopies)
{
    auto* p = static_cast<char*>(orvek::vzalloc(PAGE));
    ASSERT_NE(p, nullptr);
    char* linear = static_cast<char*>(orvek::page_address(orvek::vmalloc_to_page(p)));
    EXPECT_DEATH(
        {
            p[0] = 'c';
            linear[2] = 'l';
            std::abort();
        },
        "");
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(linear[0], 0);
    EXPECT_EQ(p[2], 0);
    p[1] = 'p';
    EXPECT_EQ(linear[1], 'p') << "the parent's mapping still aliases its page";
    orvek::vfree(p);
}

TEST_F(Vmap, BadFreesAndLimits)
{
    libtest::log_capture log;
    orvek::vfree(nullptr);
    void* p = orvek::vmalloc(PAGE);
    orvek::vfree(static_cast<char*>(p) + 1);
    EXPECT_NE(log.text().find("Trying to vfree() bad address"), std::string::npos);
    orvek::vfree(reinterpret_cast<void*>(window_start() + (64ul << 20)));
    EXPECT_NE(log.text().find("Trying to vfree() nonexistent vm area"), std::string::npos);
    orvek::vfree(p);
    EXPECT_EQ(orvek::vmalloc(0), nullptr);
    // The failure report is rate-limited: earlier failures are past its
    // ten-second interval (the program's clock does not tick by itself).
    orvek::jiffies_64 += 11 * orvek::HZ;
    EXPECT_EQ(orvek::vmalloc((orvek::totalram_pages() + 1) * PAGE), nullptr);
    EXPECT_NE(log.text().find("vmalloc error: size"), std::string::npos);
    EXPECT_NE(log.text().find("exceeds total pages"), std::string::npos);
    // A size whose page count would wrap is refused as too large too.
    log.clear();
    orvek::jiffies_64 += 11 * orvek::HZ;
    EXPECT_EQ(orvek::vmalloc(0xffffffffu), nullptr);
    EXPECT_NE(log.text().find("vmalloc error: size 4294967295, exceeds total pages"), std::string::npos) << log.text();
}

// A request that must not fail maps its pages again after a page-table page
// could not be had, over the entries it had written already.
TEST_F(Vmap, NofailMappingRetriesAfterAPartialMapping)
{
    // Two fresh top-level slots, high in the window: the area straddles
    // them, so the mapping writes the first slot's 512 entries before it
    // needs the second table.
    unsigned slot = orvek::pgd_index(orvek::ioremap_bot) - 2;
    while (slot > orvek::pgd_index(window_start()) && (orvek::swapper_pg_dir[slot] || orvek::swapper_pg_dir[slot + 1]))
        slot--;
    ASSERT_GT(slot, orvek::pgd_index(window_start()));
    const unsigned long start = (unsigned long)slot << orvek::PGDIR_SHIFT, end = start + (8ul << 20);
    table_page_faults::calls = table_page_faults::sleeps = 0;
    table_page_faults::fail_at = 2;
    libtest::log_capture log;
    auto* p = static_cast<unsigned char*>(orvek::__vmalloc_node_range(4ul << 20, 1, start + (2ul << 20), end,
                                                                      orvek::GFP_KERNEL | orvek::__GFP_NOFAIL,
                                                                      orvek::PAGE_KERNEL, 0, -1, nullptr));
    table_page_faults::fail_at = 0;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned long>(p), start + (2ul << 20));
    EXPECT_EQ(table_page_faults::sleeps, 1);
    EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
    p[0] = 1;
    p[(4ul << 20) - 1] = 2;
    EXPECT_EQ(p[0] + p[(4ul << 20) - 1], 3);
    orvek::vfree(p);
}

// The description of an address names the area it lies in, whichever
// window the area was placed in.
TEST_F(Vmap, DumpObjDescribesTheAreaOfAnAddress)
{
    auto* v = static_cast<char*>(orvek::vmalloc(PAGE));
    ASSERT_NE(v, nullptr);
    orvek::vm_struct* elsewhere =
        orvek::__get_vm_area_caller(PAGE, orvek::AREA_MAP, orvek::ioremap_bot, orvek::ioremap_bot + (1ul << 20), nullptr);
    ASSERT_NE(elsewhere, nullptr);
    char text[128];
    libtest::log_capture log;
    EXPECT_TRUE(orvek::vmalloc_dump_obj(v + 100));
    snprintf(text, sizeof text, " 1-page vmalloc region starting at %#lx", reinterpret_cast<unsigned long>(v));
    EXPECT_NE(log.text().find(text), std::string::npos) << log.text();
    EXPECT_TRUE(orvek::vmalloc_dump_obj(elsewhere->addr));
    snprintf(text, sizeof text, " 0-page vmalloc region starting at %#lx",
             reinterpret_cast<unsigned long>(elsewhere->addr));
    EXPECT_NE(log.text().find(text), std::string::npos) << log.text();
    void* linear = orvek::kmalloc(8, orvek::GFP_KERNEL);
    EXPECT_FALSE(orvek::vmalloc_dump_obj(linear));
    orvek::kfree(linear);
    orvek::free_vm_area(elsewhere);
    orvek::vfree(v);
}

TEST_F(Vmap, VfreeFromSoftirqIsDeferred)
{
    void* p = orvek::vmalloc(3 * PAGE);
    unsigned long pages = orvek::vmalloc_nr_pages();
    orvek::preempt_count_add(orvek::SOFTIRQ_OFFSET);
    orvek::vfree(p);
    orvek::preempt_count_sub(orvek::SOFTIRQ_OFFSET);
    EXPECT_EQ(orvek::vmalloc_nr_pages(), pages) << "returns at once";
    EXPECT_NE(orvek::find_vm_area(p), nullptr);
    wq_boot::run_queued_work();
    EXPECT_EQ(orvek::find_vm_area(p), nullptr);
    EXPECT_EQ(orvek::vmalloc_nr_pages(), pages - 3);
}

TEST_F(Vmap, VmapMapsGivenPages)
{
    orvek::page* pages[3];
    for (auto& pg : pages) {
        pg = orvek::alloc_page(orvek::GFP_KERNEL);
        std::memset(orvek::page_address(pg), 0, PAGE);
    }
    static_cast<char*>(orvek::page_address(pages[2]))[7] = 'x';
    {
        libtest::log_capture log;
        EXPECT_EQ(orvek::vmap(pages, 3, orvek::AREA_FLUSH_RESET_PERMS, orvek::PAGE_KERNEL), nullptr);
    }
    char* v = static_cast<char*>(orvek::vmap(pages, 3, orvek::AREA_MAP, orvek::PAGE_KERNEL));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[2 * PAGE + 7], 'x');
    EXPECT_EQ(orvek::find_vm_area(v)->size, 4 * PAGE);
    orvek::vunmap(v);
    char* r = static_cast<char*>(orvek::vm_map_ram(pages, 3, -1));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[2 * PAGE + 7], 'x');
    EXPECT_EQ(orvek::find_vm_area(r), nullptr) << "vm_map_ram has no vm_struct";
    orvek::vm_unmap_ram(r, 3);
    // Both page-range calls map the pages they are given into an area.
    for (auto map : {orvek::vmap_pages_range_noflush, orvek::__vmap_pages_range_noflush}) {
        orvek::vm_struct* vm = orvek::get_vm_area(3 * PAGE, orvek::AREA_MAP);
        ASSERT_NE(vm, nullptr);
        unsigned long a = reinterpret_cast<unsigned long>(vm->addr);
        EXPECT_EQ(map(a, a + 3 * PAGE, orvek::PAGE_KERNEL, pages, 12), 0);
        EXPECT_EQ(orvek::vmalloc_to_page(vm->addr), pages[0]);
        EXPECT_EQ(static_cast<char*>(vm->addr)[2 * PAGE + 7], 'x');
        orvek::vunmap(vm->addr);
    }
    for (auto* pg : pages)
        orvek::__free_page(pg);
}

class VmapBlocks : public Vmap {
protected:
    void SetUp() override
    {
        Vmap::SetUp();
        for (auto& pg : pages)
            pg = orvek::alloc_page(orvek::GFP_KERNEL);
    }
    void TearDown() override
    {
        for (auto [p, n] : spare)
            orvek::vm_unmap_ram(p, n);
        for (auto* pg : pages)
            orvek::__free_page(pg);
    }
    // A piece of count pages that starts a new block: earlier tests may have
    // left blocks with room, which pieces kept aside use up first.
    void* map_fresh(unsigned count)
    {
        for (;;) {
            void* p = orvek::vm_map_ram(pages, count, -1);
            if (!p || reinterpret_cast<unsigned long>(p) % orvek::VMAP_BLOCK_SIZE == 0)
                return p;
            spare.push_back({p, count});
        }
    }
    orvek::page* pages[33];
    std::vector<std::pair<void*, unsigned>> spare;
};

TEST_F(VmapBlocks, SmallRequestsShareA4MBlock)
{
    std::vector<void*> pieces{map_fresh(3)};
    ASSERT_NE(pieces[0], nullptr);
    for (int i = 1; i < 256; ++i) {
        void* p = orvek::vm_map_ram(pages, 3, -1);
        ASSERT_NE(p, nullptr) << i;
        pieces.push_back(p);
    }
    unsigned long first = reinterpret_cast<unsigned long>(pieces[0]);
    for (int i = 1; i < 256; ++i)
        EXPECT_EQ(reinterpret_cast<unsigned long>(pieces[i]), first + i * 4 * PAGE) << "3 pages take 4";
    unsigned long left, freed;
    ASSERT_TRUE(orvek::vmap_block_counts(first, &left, &freed));
    EXPECT_EQ(left, 0u);
    void* next = orvek::vm_map_ram(pages, 3, -1);
    EXPECT_EQ(reinterpret_cast<unsigned long>(next) % orvek::VMAP_BLOCK_SIZE, 0u)
        << "the 257th piece makes a new block";
    unsigned long lazy = orvek::vmap_lazy_pages();
    for (void* p : pieces)
        orvek::vm_unmap_ram(p, 3);
    EXPECT_FALSE(orvek::vmap_block_counts(first, &left, &freed)) << "the emptied block is freed";
    EXPECT_EQ(orvek::vmap_lazy_pages(), lazy + 1024) << "its 4 MB go to the purge set";
    orvek::vm_unmap_ram(next, 3);
}

TEST_F(VmapBlocks, ThirtyTwoPagesUseABlockThirtyThreeAnArea)
{
    void* a = orvek::vm_map_ram(pages, 32, -1);
    void* b = orvek::vm_map_ram(pages, 33, -1);
    unsigned long left, freed;
    EXPECT_TRUE(orvek::vmap_block_counts(reinterpret_cast<unsigned long>(a), &left, &freed));
    orvek::vmap_area* va = orvek::find_vmap_area(reinterpret_cast<unsigned long>(b));
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(va->va_kind, orvek::VA_MAP_RAM);
    EXPECT_EQ(va->end_addr - va->first_addr, 33 * PAGE);
    orvek::vm_unmap_ram(a, 32);
    // vfree of a vm_map_ram area is refused and leaves the area in place.
    {
        libtest::log_capture log;
        orvek::vfree(b);
        EXPECT_NE(log.text().find("Trying to vfree() nonexistent vm area"), std::string::npos);
    }
    EXPECT_EQ(orvek::find_vmap_area(reinterpret_cast<unsigned long>(b)), va);
    orvek::vm_unmap_ram(b, 33);
}

TEST_F(VmapBlocks, UnmapAliasesPurgesNearlyUsedFragmentedBlocks)
{
    // Single pages use up every block with room, so the new block is the
    // only one pieces can come from.
    void* first = map_fresh(1);
    unsigned long start = reinterpret_cast<unsigned long>(first);
    orvek::vm_unmap_ram(first, 1);
    // 767 more pages out and back: 256 left, 768 freed.
    std::vector<std::pair<void*, unsigned>> out;
    for (int i = 0; i < 23; ++i)
        out.push_back({orvek::vm_map_ram(pages, 32, -1), 32});
    for (unsigned n : {16u, 8u, 4u, 2u, 1u})
        out.push_back({orvek::vm_map_ram(pages, n, -1), n});
    for (auto [p, n] : out) {
        ASSERT_EQ(reinterpret_cast<unsigned long>(p) / orvek::VMAP_BLOCK_SIZE, start / orvek::VMAP_BLOCK_SIZE);
        orvek::vm_unmap_ram(p, n);
    }
    unsigned long left, freed;
    ASSERT_TRUE(orvek::vmap_block_counts(start, &left, &freed));
    EXPECT_EQ(left, 256u);
    EXPECT_EQ(freed, 768u);
    orvek::vm_unmap_aliases();
    EXPECT_TRUE(orvek::vmap_block_counts(start, &left, &freed)) << "256 pages left: not purged";
    // One more page out and back: 255 left, every other page freed.
    void* one = orvek::vm_map_ram(pages, 1, -1);
    ASSERT_EQ(reinterpret_cast<unsigned long>(one) / orvek::VMAP_BLOCK_SIZE, start / orvek::VMAP_BLOCK_SIZE);
    orvek::vm_unmap_ram(one, 1);
    orvek::vm_unmap_aliases();
    EXPECT_FALSE(orvek::vmap_block_counts(start, &left, &freed)) << "255 pages left: purged";
}

TEST_F(Vmap, KvmallocFallsBackToVmalloc)
{
    void* small = orvek::kvmalloc(100, orvek::GFP_KERNEL);
    EXPECT_FALSE(orvek::is_vmalloc_addr(small));
    void* big = orvek::kvmalloc(9ul << 20, orvek::GFP_KERNEL);
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(orvek::is_vmalloc_addr(big));
    EXPECT_EQ(orvek::kvmalloc(9ul << 20, orvek::GFP_ATOMIC), nullptr) << "no vmalloc without sleeping";
    orvek::kvfree(small);
    orvek::kvfree(big);
}

TEST_F(Vmap, IoremapAreasAlignToTheirSize)
{
    // 8 bytes 4 below a page boundary: two pages, an 8 KB-aligned area of
    // 12 KB with the guard page.
    char* p = static_cast<char*>(orvek::generic_ioremap_prot(0xe0000ffc, 8, orvek::PAGE_KERNEL_NCG));
    ASSERT_NE(p, nullptr);
    unsigned long start = reinterpret_cast<unsigned long>(p) - 4092;
    EXPECT_EQ(start % 8192, 0u);
    orvek::vm_struct* vm = orvek::find_vm_area(p);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->size, 12288u);
    EXPECT_EQ(vm->phys_addr, 0xe0000000u);
    EXPECT_EQ(vm->flags & orvek::AREA_IOREMAP, orvek::AREA_IOREMAP);
    orvek::generic_iounmap(p);
    EXPECT_EQ(orvek::find_vm_area(p), nullptr);
    EXPECT_EQ(orvek::generic_ioremap_prot(0xfffffff0, 0x20, orvek::PAGE_KERNEL_NCG), nullptr) << "wraps";
    EXPECT_EQ(orvek::generic_ioremap_prot(0xe0000000, 0, orvek::PAGE_KERNEL_NCG), nullptr);
}

TEST_F(Vmap, MemremapOfRam)
{
    // RAM as platform code enters it in the resource tree.
    orvek::phys_addr_t ram_end = orvek::phys_addr_t(orvek::max_mapnr) * PAGE;
    static orvek::resource ram = {.start = 0, .end = 0, .name = "System RAM",
                                  .flags = orvek::IORESOURCE_SYSTEM_RAM | orvek::IORESOURCE_BUSY};
    static orvek::resource regs = {.start = 0, .end = 0, .name = "device", .flags = orvek::IORESOURCE_MEM};
    ram.end = ram_end - 1;
    regs.start = ram_end;
    regs.end = ram_end + 0xffff;
    ASSERT_EQ(orvek::request_resource(&orvek::iomem_resource, &ram), 0);
    ASSERT_EQ(orvek::request_resource(&orvek::iomem_resource, &regs), 0);
    orvek::page* pg = orvek::alloc_page(orvek::GFP_KERNEL);
    orvek::phys_addr_t phys = orvek::__pa(orvek::page_address(pg));
    EXPECT_EQ(orvek::memremap(phys, PAGE, 0), nullptr);
    EXPECT_EQ(orvek::memremap(phys, PAGE, orvek::MEMREMAP_WB), orvek::page_address(pg)) << "the linear map";
    libtest::log_capture log;
    EXPECT_EQ(orvek::memremap(phys, PAGE, orvek::MEMREMAP_WC), nullptr);
    EXPECT_NE(log.text().find("memremap attempted on ram"), std::string::npos);
    EXPECT_EQ(orvek::memremap(ram_end - PAGE, 2 * PAGE, orvek::MEMREMAP_WB), nullptr);
    EXPECT_NE(log.text().find("memremap attempted on mixed range"), std::string::npos);
    orvek::memunmap(orvek::page_address(pg));  // nothing to undo
    orvek::__free_page(pg);
    orvek::release_resource(&regs);
    orvek::release_resource(&ram);
}

}  // namespace

// The tests run as PID 1 of the booted board: cache destruction and flushes
// wait for work items, which a test's own host thread could not.
int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_in_kernel();
}
