// Scatterlist entries, chained tables, page-run tables, the pools and the
// mapping iterator.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/host/platform.h>
#include <orvek/mm.h>
#include <orvek/preempt.h>
#include <orvek/page_alloc.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>

#include "../fault_inject.h"
#include "../page_memory.h"

namespace {

// Walks a list, checking that only the last entry is end-marked.
unsigned walk(orvek::scatterlist* sg)
{
    unsigned n = 0;
    for (; sg; sg = orvek::sg_next(sg)) {
        ++n;
        // A list is chained through link slots that hold no data. sg_next has to step over them,
        // so meeting one here would mean the count includes a slot that is not a data entry.
        EXPECT_FALSE(orvek::sg_is_chain(sg));
    }
    return n;
}

// The parameter is the number of data entries asked for, not counting the link slots that chaining
// adds.
class ChainedTable : public ::testing::TestWithParam<unsigned> {};

TEST_P(ChainedTable, EveryEntryIsReachedAcrossChunkBoundaries)
{
    unsigned n = GetParam();
    orvek::sg_table t;
    ASSERT_EQ(orvek::sg_alloc_table(&t, n, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(t.nents, n);
    // Link slots stay out of alloc_nents too: 205 entries occupy 206 slots in two chunks, yet both
    // counts are 205.
    EXPECT_EQ(t.alloc_nents, n);
    EXPECT_EQ(walk(t.sgl), n);
    EXPECT_EQ(orvek::sg_nents(t.sgl), int(n));
    if (n > orvek::SG_MAX_SINGLE_ALLOC) {
        // One page of 204 entries: 203 data entries and the link.
        EXPECT_TRUE(orvek::sg_is_chain(&t.sgl[orvek::SG_MAX_SINGLE_ALLOC - 1]));
        EXPECT_EQ(t.sgl[orvek::SG_MAX_SINGLE_ALLOC - 1].length, 0u);
    }
    // sg_last must be given the true count. It dies if the entry it reaches has no end mark, as
    // LengthQueries shows with a count of 2 on a list of three.
    EXPECT_TRUE(orvek::sg_is_last(orvek::sg_last(t.sgl, n)));
    orvek::sg_free_table(&t);
    EXPECT_EQ(t.sgl, nullptr);
}

// Each chunk but the last gives one of its 204 slots to a link. So 204 entries still fit one page,
// 205 split as 203 + 2, 407 as 203 + 204 with the second page full, and 408 needs three chunks:
// 203 + 203 + 2.
INSTANTIATE_TEST_SUITE_P(AroundThePage, ChainedTable, ::testing::Values(1u, 203u, 204u, 205u, 406u, 407u, 408u));

TEST(Scatterlist, EmptyTableIsRefused)
{
    orvek::sg_table t;
    // The filler makes sure that the zeros checked below were written by the refused call and were
    // not simply left on the stack.
    std::memset(&t, 0x5a, sizeof t);
    EXPECT_EQ(orvek::sg_alloc_table(&t, 0, orvek::GFP_KERNEL), -EINVAL);
    EXPECT_EQ(t.sgl, nullptr);
    EXPECT_EQ(t.nents, 0u);
    EXPECT_EQ(t.alloc_nents, 0u);
}

TEST(Scatterlist, AFailedBuildIsFreedWhole)
{
    // Two page-sized chunks, then a kmalloc chunk that fails.
    orvek::sg_table t;
    fault::scope refuse;
    // The 500 entries split as 203 + 203 + 94, so two chunks are already linked in when the third
    // is refused, and the call itself must give them back.
    EXPECT_EQ(orvek::sg_alloc_table(&t, 500, orvek::GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(t.sgl, nullptr);
    // AddressSanitizer's leak check at exit covers the freeing.
}

TEST(Scatterlist, LengthQueries)
{
    static char buf[64];
    orvek::scatterlist sg[3];
    orvek::sg_init_table(sg, 3);
    for (auto& e : sg)
        orvek::sg_set_buf(&e, buf, 10);
    // A length of zero is answered with no entries even for a null list, while a null list with a
    // length to cover is an error.
    EXPECT_EQ(orvek::sg_nents_for_len(nullptr, 0), 0);
    EXPECT_EQ(orvek::sg_nents_for_len(sg, 0), 0);
    // The three entries hold 10 bytes each: 11 bytes reach into the second, 30 use up the third,
    // and 31 are more than the list has.
    EXPECT_EQ(orvek::sg_nents_for_len(sg, 11), 2);
    EXPECT_EQ(orvek::sg_nents_for_len(sg, 30), 3);
    EXPECT_EQ(orvek::sg_nents_for_len(sg, 31), -EINVAL);
    EXPECT_EQ(orvek::sg_nents_for_len(nullptr, 1), -EINVAL);
    EXPECT_EQ(orvek::sg_nents(nullptr), 0);
    EXPECT_DEATH(orvek::sg_last(sg, 2), "");
    // The low bits of an entry's page field carry the link and end marks, so a page pointer that
    // is not aligned would corrupt them and is refused fatally.
    auto* odd = reinterpret_cast<orvek::page*>(reinterpret_cast<char*>(orvek::virt_to_page(buf)) + 1);
    EXPECT_DEATH(orvek::sg_assign_page(&sg[0], odd), "");
}

using libtest::consecutive_pages;

TEST(Scatterlist, PageRunsMergeUpToTheSegmentLimit)
{
    std::vector<orvek::page*> run = consecutive_pages(6);
    // The table carries its state from one call to the next: zeroed, it starts a new list, and
    // afterwards each call continues at a.last.
    orvek::sg_append_table a = {};
    // Two pages, more to come.
    ASSERT_EQ(orvek::sg_alloc_append_table_from_pages(&a, run.data(), 2, 100, 2 * 4096 - 200, 4 * 4096, 4,
                                                      orvek::GFP_KERNEL),
              0);
    EXPECT_EQ(a.table.nents, 1u);
    EXPECT_EQ(a.last->length, 2 * 4096u - 200);
    // Not page-aligned at its end: the next pages start a new entry.
    ASSERT_EQ(orvek::sg_alloc_append_table_from_pages(&a, run.data() + 2, 4, 0, 4 * 4096, 4 * 4096, 0,
                                                      orvek::GFP_KERNEL),
              0);
    EXPECT_EQ(a.table.nents, 2u);
    EXPECT_EQ(a.last->length, 4 * 4096u);
    // The second call announced no further pages, which closes the list with an end mark.
    EXPECT_TRUE(orvek::sg_is_last(a.last));
    orvek::sg_free_append_table(&a);

    // A last entry ending on a page boundary grows by whole pages up to the
    // limit, and then a new entry starts.
    a = {};
    ASSERT_EQ(orvek::sg_alloc_append_table_from_pages(&a, run.data(), 1, 0, 4096, 3 * 4096, 5, orvek::GFP_KERNEL), 0);
    // Two of the five pages grow the first entry from one page to the limit of three. The other
    // three, from run[3] on, fill a second entry exactly.
    ASSERT_EQ(orvek::sg_alloc_append_table_from_pages(&a, run.data() + 1, 5, 0, 5 * 4096, 3 * 4096, 0,
                                                      orvek::GFP_KERNEL),
              0);
    EXPECT_EQ(a.table.nents, 2u);
    EXPECT_EQ(a.table.sgl[0].length, 3 * 4096u);
    EXPECT_EQ(orvek::sg_page(&a.table.sgl[1]), run[3]);
    EXPECT_EQ(a.table.sgl[1].length, 3 * 4096u);
    orvek::sg_free_append_table(&a);

    // Bad arguments.
    a = {};
    // A limit of 4095 bytes has no room for even one whole page.
    EXPECT_EQ(orvek::sg_alloc_append_table_from_pages(&a, run.data(), 1, 0, 4096, 4095, 0, orvek::GFP_KERNEL),
              -EINVAL);
    orvek::sg_table t;
    // The limit of 0x10000 bytes is 16 pages, so all six consecutive pages merge into one entry.
    ASSERT_EQ(orvek::sg_alloc_table_from_pages_segment(&t, run.data(), 6, 0, 6 * 4096, 0x10000, orvek::GFP_KERNEL),
              0);
    EXPECT_EQ(t.nents, 1u);
    EXPECT_EQ(t.sgl->length, 6 * 4096u);
    orvek::sg_free_table(&t);
}

class Pools : public ::testing::Test {
protected:
    // The pools are global and serve every test of this suite, so they are set up once before the
    // first of them.
    static void SetUpTestSuite() { ASSERT_EQ(orvek::sg_pool_init(), 0); }
};

TEST_F(Pools, AFirstChunkLargeEnoughNeedsNoAllocation)
{
    orvek::scatterlist first[4];
    orvek::sg_table t = {first, 0, 0};
    ASSERT_EQ(orvek::sg_alloc_table_chained(&t, 3, first, 4), 0);
    EXPECT_EQ(t.sgl, first);
    EXPECT_EQ(t.nents, 3u);
    // The end mark belongs on the last entry used, index 2, and not on the last slot of the array.
    EXPECT_TRUE(orvek::sg_is_last(&first[2]));
    orvek::sg_free_table_chained(&t, 4);  // nothing to free
}

TEST_F(Pools, LongerTablesChainFromTheFirstChunk)
{
    // With a link in its fourth slot, the first chunk keeps three data entries; for 9 entries the
    // pools supply the other six.
    for (int n : {9, 128, 129, 300}) {
        orvek::scatterlist first[4];
        orvek::sg_table t = {first, 0, 0};
        ASSERT_EQ(orvek::sg_alloc_table_chained(&t, n, first, 4), 0);
        EXPECT_EQ(t.sgl, first);
        EXPECT_EQ(walk(t.sgl), unsigned(n));
        // The count must be the one given at allocation: it tells the free that the first chunk is
        // the caller's stack array, which must not go back to a pool.
        orvek::sg_free_table_chained(&t, 4);
    }
    // A one-entry first chunk is ignored.
    orvek::scatterlist one[1];
    orvek::sg_table t = {one, 0, 0};
    // The only slot would be taken by the link and leave no room for data, so the whole list comes
    // from the pools.
    ASSERT_EQ(orvek::sg_alloc_table_chained(&t, 9, one, 1), 0);
    EXPECT_NE(t.sgl, one);
    EXPECT_EQ(walk(t.sgl), 9u);
    orvek::sg_free_table_chained(&t, 1);
    EXPECT_DEATH(orvek::sg_alloc_table_chained(&t, 0, nullptr, 0), "");
}

TEST(Scatterlist, ElementListsAndCopies)
{
    unsigned nent = 0;
    orvek::scatterlist* sgl = orvek::sgl_alloc(3 * 4096 + 10, orvek::GFP_KERNEL, &nent);
    ASSERT_NE(sgl, nullptr);
    EXPECT_EQ(nent, 4u);
    EXPECT_EQ(sgl[3].length, 10u);
    EXPECT_EQ(orvek::sgl_alloc(orvek::u64(1) << 32, orvek::GFP_KERNEL, &nent), nullptr);  // 4 GiB does not fit

    std::string data(3 * 4096 + 10, '\0');
    // As 13 is odd, the pattern repeats only after 256 bytes, so a copy that slips by fewer bytes
    // than that is noticed.
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = char(k * 13);
    EXPECT_EQ(orvek::sg_copy_from_buffer(sgl, nent, data.data(), data.size()), data.size());
    std::string back(data.size() + 50, '?');
    EXPECT_EQ(orvek::sg_copy_to_buffer(sgl, nent, back.data(), back.size()), data.size());  // the list is shorter
    EXPECT_EQ(back.substr(0, data.size()), data);
    std::string part(100, '?');
    // Bytes 4050 to 4149 are read: 46 from the end of the first element and 54 from the second.
    EXPECT_EQ(orvek::sg_pcopy_to_buffer(sgl, nent, part.data(), 100, 4050), 100u);  // across an element
    EXPECT_EQ(part, data.substr(4050, 100));
    // This clears bytes 4090 to 4109, six in the first element and 14 in the second. The 30 bytes
    // read back from 4085 therefore show five untouched bytes on either side.
    EXPECT_EQ(orvek::sg_zero_buffer(sgl, nent, 20, 4090), 20u);
    EXPECT_EQ(orvek::sg_pcopy_to_buffer(sgl, nent, part.data(), 30, 4085), 30u);
    EXPECT_EQ(part.substr(0, 30), data.substr(4085, 5) + std::string(20, '\0') + data.substr(4110, 5));
    EXPECT_EQ(orvek::sg_pcopy_to_buffer(sgl, nent, part.data(), 10, data.size() + 1), 0u);  // skip past the end
    EXPECT_EQ(orvek::preempt_count(), 0);  // every atomic mapping was undone
    orvek::sgl_free(sgl);
}

TEST(Scatterlist, MappingIteratorOverOffsetsBeyondAPage)
{
    std::vector<orvek::page*> run = consecutive_pages(3);
    orvek::scatterlist sg;
    orvek::sg_init_table(&sg, 1);
    // Offset 5000 is byte 904 of run[1]. That page supplies 4096 - 904 = 3192 bytes and run[2] the
    // remaining 1808, since a mapped piece does not cross a page.
    orvek::sg_set_page(&sg, run[0], 5000, 5000);  // starts in the second page
    orvek::sg_miter m;
    orvek::sg_miter_start(&m, &sg, 1, orvek::reads_sg);
    std::vector<size_t> lengths;
    while (orvek::sg_miter_next(&m)) {
        lengths.push_back(m.length);
        if (lengths.size() == 1) {
            EXPECT_EQ(m.page, run[1]);
            EXPECT_EQ(m.addr, static_cast<char*>(orvek::page_address(run[1])) + 904);
        }
    }
    orvek::sg_miter_stop(&m);
    EXPECT_EQ(lengths, (std::vector<size_t>{3192, 1808}));
    orvek::sg_miter_start(&m, &sg, 1, orvek::reads_sg);
    EXPECT_FALSE(orvek::sg_miter_skip(&m, 5001));
    orvek::sg_miter_start(&m, &sg, 1, orvek::writes_sg);
    // The mark is set beforehand so that its loss can be seen. Skipping 4000 bytes uses up the
    // 3192 in run[1] and goes 808 bytes into run[2].
    run[2]->flags |= 1ul << orvek::PG_dcache_clean;
    ASSERT_TRUE(orvek::sg_miter_skip(&m, 4000));
    ASSERT_TRUE(orvek::sg_miter_next(&m));
    EXPECT_EQ(m.page, run[2]);
    orvek::sg_miter_stop(&m);
    EXPECT_FALSE(run[2]->flags & (1ul << orvek::PG_dcache_clean));  // written pages lose the clean mark
}

}  // namespace
