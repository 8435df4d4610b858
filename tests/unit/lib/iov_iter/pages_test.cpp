// Pages behind the cursor, the queries on it, and extraction into a
// scatterlist table.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/mm.h>
#include <orvek/scatterlist.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

#include "../container_support.h"
#include "../page_memory.h"
#include "../user_memory.h"
#include <orvek/xarray.h>

namespace {

using libtest::user_ptr;

// Checks how an iterator finds the pages behind its cursor in user memory, kernel vectors, page
// segments and an xarray. The fixture maps three user pages from this base, and the tests use the
// address just after them as a hole. A test sets up an iterator, runs a lookup, extraction or
// query, and compares the result with pages found independently, with reference counts or with the
// cursor's new place. References and pins taken on user pages belong to the caller, so the tests
// drop them before they end.
constexpr unsigned long PAGES_UBASE = 0x30000000;

class PagesBehindCursor : public libtest::user_space {
protected:
    void SetUp() override
    {
        user_space::SetUp();
        // Offsets 0 to 0x2fff are mapped. The failure cases rely on offset 0x3000 having no page.
        map(PAGES_UBASE, 3 * orvek::PAGE_SIZE);
    }
    // The page record of the frame mapped at a user address.
    orvek::page* user_page(unsigned long addr)
    {
        // Goes through the page table, not the iterator, so it gives an independent answer to
        // compare with. The entry is dereferenced unchecked, so the address must be one that SetUp
        // mapped.
        return orvek::pfn_to_page(orvek::pte_pfn(*orvek::host_user_pte(pgdir_, addr)));
    }
};

TEST_F(PagesBehindCursor, UserPagesWithReferences)
{
    orvek::iov_iter it;
    // The range covers offsets 100 to 10099 and so touches three pages, one more than the lookup
    // below may return.
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_DEST, user_ptr(PAGES_UBASE + 100), 10000, &it), 0);
    orvek::page* pages[2] = {};
    const orvek::page* behind[2] = {user_page(PAGES_UBASE), user_page(PAGES_UBASE + orvek::PAGE_SIZE)};
    // Counts are compared with these starting values because the mapping itself may already hold
    // references.
    const int before[2] = {orvek::page_ref_count(behind[0]), orvek::page_ref_count(behind[1])};
    size_t start = 0;
    // Two pages from offset 100 hold 2 * 4096 - 100 = 8092 bytes, so the page limit cuts the
    // request, not the byte count.
    EXPECT_EQ(orvek::iov_iter_get_pages2(&it, pages, 10000, 2, &start), 8092);
    EXPECT_EQ(start, 100u);
    EXPECT_EQ(it.seg_offset, 8092u);
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(pages[k], behind[k]);
        EXPECT_EQ(orvek::page_ref_count(pages[k]), before[k] + 1);
        orvek::put_page(pages[k]);
        EXPECT_EQ(orvek::page_ref_count(pages[k]), before[k]);
    }
    // The page seen is the one behind the user address.
    put(PAGES_UBASE + 8192, "marker");
    // The cursor now stands at 100 + 8092 = 8192, the start of the third page, where the marker
    // was put.
    EXPECT_EQ(orvek::iov_iter_get_pages2(&it, pages, 1, 1, &start), 1);
    EXPECT_EQ(std::memcmp(orvek::page_address(pages[0]), "marker", 6), 0);
    orvek::put_page(pages[0]);
    EXPECT_EQ(orvek::iov_iter_get_pages2(&it, pages, 10, 0, &start), 0);  // no pages wanted
}

TEST_F(PagesBehindCursor, AllocatedArrayAndErrors)
{
    orvek::iov_iter it;
    // 4000 + 200 passes 4096, so the range takes 96 bytes of the first page and 104 of the second.
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_SOURCE, user_ptr(PAGES_UBASE + 4000), 200, &it), 0);
    orvek::page** pages = nullptr;
    size_t start;
    // A null array pointer makes the call allocate the array. The caller then owes one put_page
    // per page and a kvfree for the array.
    EXPECT_EQ(orvek::iov_iter_get_pages_alloc2(&it, &pages, 1000, &start), 200);
    ASSERT_NE(pages, nullptr);
    orvek::put_page(pages[0]);
    orvek::put_page(pages[1]);
    orvek::kvfree(pages);

    static char a[8], b[8];
    orvek::kvec v[2] = {{a, 0}, {b, 8}};
    orvek::iov_iter_kvec(&it, orvek::ITER_SOURCE, v, 2, 8);
    // The pointer still holds the address of the freed array here, so the null checked next was
    // written by the failing call.
    EXPECT_EQ(orvek::iov_iter_get_pages_alloc2(&it, &pages, 8, &start), -EFAULT);
    EXPECT_EQ(pages, nullptr);

    // A page that is not mapped: the lookup fails.
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_DEST, user_ptr(PAGES_UBASE + 3 * orvek::PAGE_SIZE), 10, &it), 0);
    orvek::page* one[1];
    EXPECT_EQ(orvek::iov_iter_get_pages2(&it, one, 10, 1, &start), -EFAULT);
    EXPECT_EQ(orvek::iov_iter_count(&it), 10u);
}

TEST_F(PagesBehindCursor, ExtractionPinsUserPagesAndTakesKernelPagesAsTheyAre)
{
    orvek::iov_iter it;
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_DEST, user_ptr(PAGES_UBASE), 100, &it), 0);
    orvek::page** pages = nullptr;
    size_t off;
    EXPECT_EQ(orvek::iov_iter_extract_pages(&it, &pages, 100, 0, 0, &off), -ENOMEM);  // maxpages 0
    EXPECT_EQ(orvek::iov_iter_count(&it), 100u);
    EXPECT_EQ(pages, nullptr);
    EXPECT_EQ(orvek::iov_iter_extract_pages(&it, &pages, 100, 4, 0, &off), 100);
    // Extraction pins user pages, so the release is unpin_user_page and not the put_page used
    // after a plain lookup.
    orvek::unpin_user_page(pages[0]);
    orvek::kvfree(pages);

    static char a[4], b[64];
    orvek::kvec v[2] = {{a, 0}, {b + 10, 20}};
    orvek::iov_iter_kvec(&it, orvek::ITER_SOURCE, v, 2, 20);
    orvek::page* kp[2];
    // With a non-null array the call fills the caller's storage, so there is nothing to kvfree
    // this time.
    pages = kp;
    const int kernel_refs = orvek::page_ref_count(orvek::virt_to_page(b + 10));
    // The empty first segment is passed over. The buffer has no page alignment, so its 20 bytes
    // could span two pages, hence a limit of 2.
    EXPECT_EQ(orvek::iov_iter_extract_pages(&it, &pages, 100, 2, 0, &off), 20);
    EXPECT_EQ(kp[0], orvek::virt_to_page(b + 10));
    EXPECT_EQ(off, size_t(reinterpret_cast<uintptr_t>(b + 10) & 0xfff));
    EXPECT_EQ(orvek::page_ref_count(kp[0]), kernel_refs);  // no reference on kernel pages
    EXPECT_EQ(orvek::iov_iter_count(&it), 0u);

    // A discard iterator has no memory behind it, so there is no page to hand out.
    orvek::iov_iter_discard(&it, orvek::ITER_DEST, 10);
    EXPECT_EQ(orvek::iov_iter_extract_pages(&it, &pages, 10, 2, 0, &off), -EFAULT);
}

TEST_F(PagesBehindCursor, Queries)
{
    orvek::iov_iter it;
    // One byte at offset 4095 stays in its page. The two-byte range below reaches the next one and
    // counts two pages.
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_DEST, user_ptr(PAGES_UBASE + 4095), 1, &it), 0);
    EXPECT_EQ(orvek::iov_iter_npages(&it, 16), 1);
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_DEST, user_ptr(PAGES_UBASE + 4095), 2, &it), 0);
    EXPECT_EQ(orvek::iov_iter_npages(&it, 16), 2);
    EXPECT_EQ(orvek::iov_iter_npages(&it, 1), 1);
    // The address ends in 0xfff, which has bits inside the mask 0x1ff.
    EXPECT_FALSE(orvek::iov_iter_is_aligned(&it, 0x1ff, 0));
    // An empty buffer has no part left to be misaligned.
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_DEST, user_ptr(PAGES_UBASE + 1), 0, &it), 0);
    EXPECT_EQ(orvek::iov_iter_alignment(&it), 0u);
    EXPECT_TRUE(orvek::iov_iter_is_aligned(&it, 0x1ff, 0x1ff));

    orvek::iovec v[3] = {{user_ptr(PAGES_UBASE + 0x200), 0x100},
                         {user_ptr(PAGES_UBASE + 0x1000), 0},
                         {user_ptr(PAGES_UBASE + 0x2000), 0x1800}};
    orvek::iov_iter_init(&it, orvek::ITER_DEST, v, 3, 0x1900);
    // The segments touch 1, 0 and 2 pages. The last one runs to 0x3800, past the mapped area,
    // which does not matter to a count made from addresses alone.
    EXPECT_EQ(orvek::iov_iter_npages(&it, 16), 3);
    EXPECT_EQ(orvek::iov_iter_alignment(&it), (PAGES_UBASE + 0x200) | 0x100 | (PAGES_UBASE + 0x2000) | 0x1800);
    // The address bits under 0x1ff and the length bits under 0xff are clear. Widening the address
    // mask to 0x3ff catches the 0x200 of the first segment.
    EXPECT_TRUE(orvek::iov_iter_is_aligned(&it, 0x1ff, 0xff));
    EXPECT_FALSE(orvek::iov_iter_is_aligned(&it, 0x3ff, 0xff));
    // Only the inner edges count: the first segment ends at 0x300 and the next non-empty one
    // starts at 0x2000. The empty segment at 0x1000 adds no bit.
    EXPECT_EQ(orvek::iov_iter_gap_alignment(&it), (PAGES_UBASE + 0x2000) | (PAGES_UBASE + 0x300));

    static char k[16];
    orvek::kvec kv = {k, 16};
    orvek::iov_iter_kvec(&it, orvek::ITER_SOURCE, &kv, 1, 16);
    EXPECT_EQ(orvek::iov_iter_gap_alignment(&it), ~0ul);
    EXPECT_EQ(orvek::fault_in_iov_iter_readable(&it, 16), 0u);
}

TEST_F(PagesBehindCursor, FaultInStopsAtTheFirstHole)
{
    orvek::iovec v[2] = {{user_ptr(PAGES_UBASE + 0x2f00), 0x100}, {user_ptr(PAGES_UBASE + 0x2f80), 0x200}};
    orvek::iov_iter it;
    orvek::iov_iter_init(&it, orvek::ITER_DEST, v, 2, 0x300);
    // The result is the number of bytes not reached. The first segment ends exactly at the hole,
    // and the second has 0x80 mapped bytes of its 0x200.
    EXPECT_EQ(orvek::fault_in_iov_iter_writeable(&it, 0x300), 0x200u - 0x80u);
    EXPECT_EQ(orvek::fault_in_iov_iter_readable(&it, 0x100), 0u);
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_SOURCE, user_ptr(PAGES_UBASE + 0x2ff0), 0x20, &it), 0);
    // Only 0x10 bytes lie before the hole, so 0x40 - 0x10 = 0x30 remain, although the iterator
    // itself holds just 0x20.
    EXPECT_EQ(orvek::fault_in_iov_iter_readable(&it, 0x40), 0x30u);  // the caller's size counts
}

TEST_F(PagesBehindCursor, ExtractionIntoAScatterlist)
{
    orvek::scatterlist sgl[8];
    orvek::sg_init_table(sgl, 8);
    orvek::sg_table t = {sgl, 0, 0};
    orvek::iov_iter it;
    ASSERT_EQ(orvek::import_ubuf(orvek::ITER_DEST, user_ptr(PAGES_UBASE + 4000), 5000, &it), 0);
    // The range splits at page boundaries into 96 + 4096 + 808 = 5000 bytes, one entry per page.
    EXPECT_EQ(orvek::extract_iter_to_sg(&it, 5000, &t, 8, 0), 5000);
    ASSERT_EQ(t.nents, 3u);
    EXPECT_EQ(sgl[0].offset, 4000u);
    EXPECT_EQ(sgl[0].length, 96u);
    EXPECT_EQ(sgl[1].length, 4096u);
    EXPECT_EQ(sgl[2].length, 5000u - 96 - 4096);
    for (unsigned k = 0; k < t.nents; ++k)
        orvek::unpin_user_page(orvek::sg_page(&sgl[k]));

    // A failing round unpins what this call added.
    orvek::sg_init_table(sgl, 8);
    t = {sgl, 0, 0};
    orvek::iovec v[2] = {{user_ptr(PAGES_UBASE), 10}, {user_ptr(PAGES_UBASE + 3 * orvek::PAGE_SIZE), 10}};
    orvek::iov_iter_init(&it, orvek::ITER_DEST, v, 2, 20);
    orvek::page* first = user_page(PAGES_UBASE);
    const int first_refs = orvek::page_ref_count(first);
    {
        orvek::page* probe[1];
        // Probing a copy leaves the real cursor alone. It shows that the first segment can be
        // looked up, so the failure below comes from the second.
        orvek::iov_iter copy = it;
        size_t s;
        ASSERT_EQ(orvek::iov_iter_get_pages2(&copy, probe, 10, 1, &s), 10);
        ASSERT_EQ(probe[0], first);
        orvek::put_page(probe[0]);
    }
    EXPECT_EQ(orvek::extract_iter_to_sg(&it, 20, &t, 8, 0), -EFAULT);
    EXPECT_EQ(t.nents, 0u);
    EXPECT_EQ(orvek::page_ref_count(first), first_refs);  // the pin taken is dropped again

    static char k[100];
    orvek::kvec kv = {k, 100};
    orvek::iov_iter_kvec(&it, orvek::ITER_SOURCE, &kv, 1, 100);
    orvek::sg_init_table(sgl, 8);
    t = {sgl, 0, 0};
    EXPECT_EQ(orvek::extract_iter_to_sg(&it, 100, &t, 8, 0), 100);
    EXPECT_EQ(orvek::sg_virt(&sgl[0]), static_cast<void*>(k));

    orvek::iov_iter_discard(&it, orvek::ITER_DEST, 10);
    EXPECT_EQ(orvek::extract_iter_to_sg(&it, 10, &t, 8, 0), -EIO);
    // A request for nothing succeeds even on an iterator kind that is refused otherwise.
    EXPECT_EQ(orvek::extract_iter_to_sg(&it, 0, &t, 8, 0), 0);
}

TEST(PagesInAnArray, CompoundPagesAreWalkedWholeAndExtractedAsOneEntry)
{
    orvek::page* big = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_COMP | orvek::__GFP_ZERO, 1);
    orvek::page* small = orvek::alloc_page(orvek::GFP_KERNEL | orvek::__GFP_ZERO);
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    orvek::xarray xa;
    orvek::xa_init(&xa);
    // Order 1 makes two pages. Only index 2 is stored, yet the block also covers the range of
    // index 3, so the small page follows at index 4.
    ASSERT_EQ(orvek::xa_store(&xa, 2, big, orvek::GFP_KERNEL), nullptr);
    ASSERT_EQ(orvek::xa_store(&xa, 4, small, orvek::GFP_KERNEL), nullptr);

    std::string data(3 * 4096 - 100, '\0');
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = char(k * 5 + 1);
    orvek::iov_iter it;
    // From offset 100 the block supplies 8192 - 100 = 8092 bytes, and the remaining 4096 fill the
    // small page.
    orvek::iov_iter_xarray(&it, orvek::ITER_DEST, &xa, 2 * 4096 + 100, data.size());
    EXPECT_EQ(orvek::copy_to_iter(data.data(), data.size(), &it), data.size());
    EXPECT_EQ(std::memcmp(static_cast<char*>(orvek::page_address(big)) + 100, data.data(), 8092), 0);
    EXPECT_EQ(std::memcmp(orvek::page_address(small), data.data() + 8092, data.size() - 8092), 0);

    // The copy used up the iterator, so it is set up again before extraction.
    orvek::iov_iter_xarray(&it, orvek::ITER_SOURCE, &xa, 2 * 4096 + 100, data.size());
    orvek::scatterlist sgl[4];
    orvek::sg_init_table(sgl, 4);
    orvek::sg_table t = {sgl, 0, 0};
    EXPECT_EQ(orvek::extract_iter_to_sg(&it, data.size(), &t, 4, 0), ssize_t(data.size()));
    ASSERT_EQ(t.nents, 2u);
    EXPECT_EQ(orvek::sg_page(&sgl[0]), big);
    EXPECT_EQ(sgl[0].offset, 100u);
    EXPECT_EQ(sgl[0].length, 8092u);
    EXPECT_EQ(orvek::sg_page(&sgl[1]), small);
    EXPECT_EQ(sgl[1].length, data.size() - 8092);
    EXPECT_EQ(orvek::iov_iter_count(&it), 0u);

    // A page segment across a page boundary becomes one entry.
    orvek::bvec bv = {big, 5000, 4000};
    orvek::iov_iter_bvec(&it, orvek::ITER_SOURCE, &bv, 1, 5000);
    orvek::sg_init_table(sgl, 4);
    t = {sgl, 0, 0};
    // Bytes 4000 to 6999 of the block cross its inner page boundary at 4096, but the pages are
    // contiguous and need no split.
    EXPECT_EQ(orvek::extract_iter_to_sg(&it, 3000, &t, 4, 0), 3000);
    EXPECT_EQ(sgl[0].offset, 4000u);
    EXPECT_EQ(sgl[0].length, 3000u);
    EXPECT_EQ(it.seg_offset, 3000u);

    // Destroying the array frees its own nodes, not the pages stored in it. Those are freed
    // separately, with the orders they were allocated with.
    orvek::xa_destroy(&xa);
    orvek::__free_pages(big, 1);
    orvek::__free_pages(small, 0);
}

}  // namespace
