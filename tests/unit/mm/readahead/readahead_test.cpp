// The readahead window: sequences of reads (first, sequential, marker hit,
// interleaved readers, random, oversized, past the end) through the read
// path on a file system that records its read requests; after each read the
// window, the marker pages and the requests equal what the size rules give.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/fs.h>
#include <orvek/pagemap.h>
#include <orvek/uio.h>

#include "countfs.h"

namespace {

using namespace orvek;
using reads_t = std::vector<std::pair<unsigned long, unsigned>>;

ssize_t read_pages_at(file* f, unsigned long page, unsigned long pages, long long extra = 0)
{
    std::vector<unsigned char> buf(pages * 4096 + 1);
    kiocb iocb;
    init_sync_kiocb(&iocb, f);
    iocb.ki_pos = static_cast<loff_t>(page) * 4096 + extra;
    kvec kv = {buf.data(), pages * 4096};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, kv.iov_len);
    ssize_t n = filemap_read(&iocb, &it, 0);
    for (ssize_t i = 0; i < n; ++i)
        if (buf[size_t(i)] != countfs::pattern(iocb.ki_pos - n + i)) {
            ADD_FAILURE() << "byte " << i << " of the read at page " << page;
            break;
        }
    return n;
}

struct step {
    int reader;            // which open file reads
    unsigned long page;    // first page read
    unsigned long pages;   // pages read
    unsigned start, size, async_size;  // the window afterwards
    reads_t reads;                     // the file system's requests
    std::vector<unsigned long> markers;
};

struct sequence {
    const char* name;
    unsigned long file_pages;
    unsigned long io_pages;
    bool shared;  // both readers use the same open file
    std::vector<step> steps;
    unsigned max_pages = 32;
};

const sequence sequences[] = {
    {"FirstThenSequential", 256, 32, true,
     {
         // 1 page at 0 with a 32-page maximum: 4 pages, the marker on page 1.
         {0, 0, 1, 0, 4, 3, {{0, 4}}, {1}},
         // The marker moves the window on: four-fold while small...
         {0, 1, 1, 4, 8, 8, {{4, 8}}, {4}},
         {0, 2, 2, 4, 8, 8, {}, {4}},
         {0, 4, 1, 12, 16, 16, {{12, 16}}, {12}},
         {0, 5, 7, 12, 16, 16, {}, {12}},
         // ...then two-fold, then the maximum.
         {0, 12, 1, 28, 32, 32, {{28, 32}}, {28}},
         {0, 13, 15, 28, 32, 32, {}, {28}},
         {0, 28, 1, 60, 32, 32, {{60, 32}}, {60}},
     }},
    {"FourFoldWhileSmall", 256, 32, true,
     {
         {0, 0, 1, 0, 4, 3, {{0, 4}}, {1}},
         {0, 1, 1, 4, 16, 16, {{4, 16}}, {4}},
         {0, 4, 1, 20, 32, 32, {{20, 32}}, {20}},
     },
     128},
    {"SixteenPagesAtZero", 256, 32, true, {{0, 0, 16, 0, 32, 16, {{0, 32}}, {16}}}},
    {"OversizedRead", 256, 32, true, {{0, 0, 64, 64, 32, 32, {{0, 32}, {32, 32}, {64, 32}}, {64}}}},
    // A device with larger I/O lets a large request use it, and the
    // window keeps its size once it is larger than the file's maximum.
    {"OversizedReadLargeIo", 256, 128, true, {{0, 0, 64, 64, 64, 64, {{0, 64}, {64, 64}}, {64}}}},
    {"RandomThenSequentialMiss", 256, 32, true,
     {
         // A small random read reads exactly itself; the window stays.
         {0, 100, 1, 0, 0, 0, {{100, 1}}, {}},
         // The page after the previous read starts a window there.
         {0, 101, 1, 101, 4, 3, {{101, 4}}, {102}},
     }},
    {"PastTheEnd", 10, 32, true,
     {
         {0, 0, 1, 0, 4, 3, {{0, 4}}, {1}},
         // Clipped at the page of the last byte: no room for the marker.
         {0, 1, 1, 4, 8, 8, {{4, 6}}, {}},
         {0, 2, 9, 4, 8, 8, {}, {}},
         {0, 11, 1, 4, 8, 8, {}, {}},
     }},
    {"InterleavedReaders", 256, 32, true,
     {
         {0, 0, 1, 0, 4, 3, {{0, 4}}, {1}},
         {1, 128, 1, 0, 4, 3, {{128, 1}}, {1}},
         {0, 1, 1, 4, 8, 8, {{4, 8}}, {4}},
         {1, 129, 1, 4, 8, 8, {{129, 1}}, {4}},
         {0, 2, 1, 4, 8, 8, {}, {4}},
         // Two cached pages before it: a window from the history.
         {1, 130, 1, 130, 3, 1, {{130, 3}}, {4, 132}},
         {0, 3, 1, 130, 3, 1, {}, {4, 132}},
         // Each reader's marker no longer matches the window: each goes on
         // after its own cached run.
         {0, 4, 1, 12, 18, 18, {{12, 18}}, {12, 132}},
         {1, 131, 1, 12, 18, 18, {}, {12, 132}},
         {1, 132, 1, 133, 4, 4, {{133, 4}}, {12, 133}},
     }},
};

class Readahead : public countfs::File, public ::testing::WithParamInterface<sequence> {};

TEST_P(Readahead, WindowMarkersAndRequestsFollowTheSizeRules)
{
    const sequence& seq = GetParam();
    set_size(static_cast<long long>(seq.file_pages) * 4096 - (seq.file_pages == 10 ? 4000 : 0));
    bdi.io_pages = seq.io_pages;
    file* second = seq.shared ? filp : open();
    file* readers[2] = {filp, second};
    filp->f_ra.max_pages = second->f_ra.max_pages = seq.max_pages;
    for (size_t i = 0; i < seq.steps.size(); ++i) {
        const step& s = seq.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        ssize_t n = read_pages_at(readers[s.reader], s.page, s.pages);
        long long want = std::min<long long>(static_cast<long long>(s.pages) * 4096,
                                             ino->i_size - static_cast<long long>(s.page) * 4096);
        EXPECT_EQ(n, std::max<long long>(want, 0));
        file_ra_state* ra = &readers[s.reader]->f_ra;
        EXPECT_EQ(ra->start, s.start);
        EXPECT_EQ(ra->size, s.size);
        EXPECT_EQ(ra->async_size, s.async_size);
        EXPECT_EQ(take_reads(), s.reads);
        EXPECT_EQ(markers(seq.file_pages + 64), s.markers);
    }
    if (!seq.shared)
        release(second);
}

INSTANTIATE_TEST_SUITE_P(Sequences, Readahead, ::testing::ValuesIn(sequences),
                         [](const auto& info) { return std::string(info.param.name); });

class ReadaheadModes : public countfs::File {};

TEST_F(ReadaheadModes, RandomModeReadsOnlyWhatIsAsked)
{
    set_size(256 * 4096);
    filp->f_mode |= FMODE_RANDOM;
    EXPECT_EQ(read_pages_at(filp, 0, 3), 3 * 4096);
    EXPECT_EQ(take_reads(), (reads_t{{0, 3}}));
    EXPECT_EQ(markers(16), std::vector<unsigned long>{});
    EXPECT_EQ(filp->f_ra.size, 0u);
}

TEST_F(ReadaheadModes, NoWindowReadsOnePageAtATime)
{
    set_size(256 * 4096);
    filp->f_ra.max_pages = 0;
    EXPECT_EQ(read_pages_at(filp, 0, 3), 3 * 4096);
    EXPECT_EQ(take_reads(), (reads_t{{0, 1}, {1, 1}, {2, 1}}));
}

TEST_F(ReadaheadModes, WithoutReadaheadOperationEachFolioIsReadAlone)
{
    set_size(256 * 4096);
    mapping->ops = &countfs::folio_aops;
    EXPECT_EQ(read_pages_at(filp, 0, 1), 4096);
    EXPECT_EQ(take_reads(), (reads_t{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(markers(8), std::vector<unsigned long>{1});
}

TEST_F(ReadaheadModes, UnconsumedFoliosInTheLookaheadLeaveTheCache)
{
    set_size(256 * 4096);
    st.consume = 1;
    EXPECT_EQ(read_pages_at(filp, 0, 1), 4096);
    EXPECT_EQ(take_reads(), (reads_t{{0, 4}}));
    EXPECT_EQ(filp->f_ra.size, 1u);
    EXPECT_EQ(filp->f_ra.async_size, 0u);
    EXPECT_EQ(mapping->nr_pages, 1u);
    EXPECT_TRUE(cached(0));
}

TEST_F(ReadaheadModes, CachedPagesAreSkippedAndTheRestSubmittedAroundThem)
{
    set_size(256 * 4096);
    folio* f = mapping_read_folio_gfp(mapping, 2, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(f));
    folio_put(f);
    take_reads();
    readahead_control rac = readahead_request(filp, mapping, &filp->f_ra, 0);
    page_cache_ra_unbounded(&rac, 5, 0);
    EXPECT_EQ(take_reads(), (reads_t{{0, 2}, {3, 2}}));
    EXPECT_EQ(mapping->nr_pages, 5u);
}

TEST_F(ReadaheadModes, EmptyFileReadsNothing)
{
    set_size(0);
    readahead_control rac = readahead_request(filp, mapping, &filp->f_ra, 0);
    page_cache_sync_ra(&rac, 4);
    EXPECT_EQ(take_reads(), reads_t{});
    EXPECT_EQ(mapping->nr_pages, 0u);
}

// The file system widens a request to a 16-page block around it.
void expanding_readahead(readahead_control* rac)
{
    auto* s = static_cast<countfs::state*>(rac->mapping->host->i_private);
    loff_t block = readahead_pos(rac) & ~loff_t(16 * 4096 - 1);
    readahead_expand(rac, block, 16 * 4096);
    s->reads.push_back({readahead_index(rac), readahead_count(rac)});
    folio* f;
    while ((f = readahead_folio(rac)) != nullptr)
        countfs::fill(s, f);
}

const address_space_operations expanding_aops = {.read_folio = countfs::read_folio,
                                                 .readahead = expanding_readahead};

TEST_F(ReadaheadModes, ExpandWidensBothWaysUpToCachedPages)
{
    set_size(256 * 4096);
    mapping->ops = &expanding_aops;
    // Page 21 is cached already: the upward growth stops before it.
    folio* f = mapping_read_folio_gfp(mapping, 21, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(f));
    folio_put(f);
    take_reads();
    filp->f_mode |= FMODE_RANDOM;
    EXPECT_EQ(read_pages_at(filp, 18, 1), 4096);
    EXPECT_EQ(take_reads(), (reads_t{{16, 5}}));
    for (unsigned long i = 16; i <= 21; ++i)
        EXPECT_TRUE(cached(i)) << i;
    EXPECT_FALSE(cached(15));
    EXPECT_FALSE(cached(22));
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
