// Reading the vmalloc window through an iterator: mapped data is copied,
// gaps, guard pages, I/O areas, areas being set up and unused parts of
// vm_map_ram blocks read as zeros.
#include <gtest/gtest.h>

#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

#include <cstring>
#include <vector>

#include "lib/workqueue_boot.h"
#include "vmalloc_support.h"

namespace {

using vmalloc_test::PAGE;

// Reads count bytes at addr into a buffer of buf_len bytes (count when 0),
// first filled with 0xaa so that zeros written are seen.
std::vector<unsigned char> vread(const void* addr, size_t count, size_t* written, size_t buf_len = 0)
{
    std::vector<unsigned char> buf(buf_len ? buf_len : count, 0xaa);
    orvek::kvec v = {buf.data(), buf.size()};
    orvek::iov_iter it;
    orvek::iov_iter_kvec(&it, orvek::ITER_DEST, &v, 1, buf.size());
    *written = orvek::vread_iter(&it, static_cast<const char*>(addr), count);
    return buf;
}

bool all_zero(const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

// Pages filled with a per-page pattern ('A' + index).
struct PatternPages {
    std::vector<orvek::page*> pages;
    explicit PatternPages(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            pages.push_back(orvek::alloc_page(orvek::GFP_KERNEL));
            std::memset(orvek::page_address(pages.back()), 'A' + int(i), PAGE);
        }
    }
    ~PatternPages()
    {
        for (auto* p : pages)
            orvek::__free_page(p);
    }
};

class Vread : public ::testing::Test {
protected:
    void SetUp() override
    {
        wq_boot::run_queued_work();
        orvek::vm_unmap_aliases();
    }
};

TEST_F(Vread, CopiesAnAreaAndZeroesItsGuardPage)
{
    auto* v = static_cast<unsigned char*>(orvek::vmalloc(PAGE + 100));
    ASSERT_NE(v, nullptr);
    for (unsigned long i = 0; i < 2 * PAGE; ++i)
        v[i] = static_cast<unsigned char>(i * 7 + 1);
    size_t n;
    auto buf = vread(v + 10, 3 * PAGE - 10, &n);  // two data pages, then the guard page
    EXPECT_EQ(n, 3 * PAGE - 10);
    EXPECT_EQ(std::memcmp(buf.data(), v + 10, 2 * PAGE - 10), 0);
    EXPECT_TRUE(all_zero(buf.data() + 2 * PAGE - 10, PAGE));
    // A read up to the very top of the address space still finds the area.
    buf = vread(v, 0 - reinterpret_cast<uintptr_t>(v), &n, 2 * PAGE);
    EXPECT_EQ(n, 2 * PAGE);
    EXPECT_EQ(std::memcmp(buf.data(), v, 2 * PAGE), 0);
    orvek::vfree(v);
}

TEST_F(Vread, FreedSpaceAndAddressesAboveEveryAreaReadAsZeros)
{
    void* v = orvek::vmalloc(2 * PAGE);
    ASSERT_NE(v, nullptr);
    std::memset(v, 0x5a, 2 * PAGE);
    orvek::vfree(v);
    wq_boot::run_queued_work();
    orvek::vm_unmap_aliases();
    size_t n;
    auto buf = vread(v, 2 * PAGE, &n);
    EXPECT_EQ(n, 2 * PAGE);
    EXPECT_TRUE(all_zero(buf.data(), buf.size()));

    // A range reaching past the top of the address space is cut at it.
    buf = vread(reinterpret_cast<void*>(0xfffff000ul), 2 * PAGE, &n, 2 * PAGE);
    EXPECT_EQ(n, PAGE);
    EXPECT_TRUE(all_zero(buf.data(), PAGE));
    EXPECT_EQ(buf[PAGE], 0xaa);
}

TEST_F(Vread, IoAreasReadAsZeros)
{
    PatternPages pp(1);
    auto* v = static_cast<unsigned char*>(
        orvek::vmap(pp.pages.data(), 1, orvek::AREA_MAP | orvek::AREA_IOREMAP, orvek::PAGE_KERNEL));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v[5], 'A');
    size_t n;
    auto buf = vread(v, PAGE, &n);
    EXPECT_EQ(n, PAGE);
    EXPECT_TRUE(all_zero(buf.data(), PAGE));
    orvek::vunmap(v);
}

TEST_F(Vread, AreasStillBeingSetUpAreSkipped)
{
    PatternPages pp(1);
    orvek::vm_struct* vm = orvek::get_vm_area(PAGE, orvek::AREA_MAP | orvek::AREA_UNINITIALIZED);
    ASSERT_NE(vm, nullptr);
    unsigned long a = reinterpret_cast<unsigned long>(vm->addr);
    ASSERT_EQ(orvek::vmap_pages_range_noflush(a, a + PAGE, orvek::PAGE_KERNEL, pp.pages.data(), 12), 0);
    size_t n;
    auto buf = vread(vm->addr, PAGE, &n);
    EXPECT_EQ(n, PAGE);
    EXPECT_TRUE(all_zero(buf.data(), PAGE));
    vm->flags &= ~orvek::AREA_UNINITIALIZED;
    buf = vread(vm->addr, PAGE, &n);
    EXPECT_EQ(n, PAGE);
    EXPECT_EQ(std::vector<unsigned char>(PAGE, 'A'), buf);
    orvek::vunmap(vm->addr);
}

TEST_F(Vread, MapRamBlocksReadTheirPiecesInUse)
{
    PatternPages pp(4);
    char* a = static_cast<char*>(orvek::vm_map_ram(pp.pages.data(), 2, -1));
    char* b = static_cast<char*>(orvek::vm_map_ram(pp.pages.data() + 2, 2, -1));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(b, a + 2 * PAGE) << "two pieces of one block side by side";
    orvek::vm_unmap_ram(a, 2);
    size_t n;
    // From the middle of the freed piece to a page past the piece in use.
    auto buf = vread(a + PAGE + 8, 4 * PAGE - 8, &n);
    EXPECT_EQ(n, 4 * PAGE - 8);
    EXPECT_TRUE(all_zero(buf.data(), PAGE - 8)) << "a freed piece reads as zeros";
    EXPECT_EQ(std::vector<unsigned char>(buf.begin() + long(PAGE - 8), buf.begin() + long(2 * PAGE - 8)),
              std::vector<unsigned char>(PAGE, 'C'));
    EXPECT_EQ(std::vector<unsigned char>(buf.begin() + long(2 * PAGE - 8), buf.begin() + long(3 * PAGE - 8)),
              std::vector<unsigned char>(PAGE, 'D'));
    EXPECT_TRUE(all_zero(buf.data() + 3 * PAGE - 8, PAGE)) << "the unused rest of the block";
    // Starting inside the piece's second page.
    buf = vread(b + PAGE + 100, 200, &n);
    EXPECT_EQ(n, 200u);
    EXPECT_EQ(std::vector<unsigned char>(200, 'D'), buf);
    orvek::vm_unmap_ram(b, 2);
}

TEST_F(Vread, StopsWhenTheIteratorIsFull)
{
    void* v = orvek::vmalloc(2 * PAGE);
    ASSERT_NE(v, nullptr);
    std::memset(v, 0x33, 2 * PAGE);
    size_t n;
    auto buf = vread(v, 2 * PAGE, &n, 100);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(std::vector<unsigned char>(100, 0x33), buf);
    // The same in a gap of zeros.
    orvek::vfree(v);
    wq_boot::run_queued_work();
    orvek::vm_unmap_aliases();
    buf = vread(v, 2 * PAGE, &n, 100);
    EXPECT_EQ(n, 100u);
    EXPECT_TRUE(all_zero(buf.data(), 100));
}

}  // namespace
