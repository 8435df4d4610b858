// The scatterlist helpers against a flat model: random lists of entries
// with random lengths and offsets (past a page too) over contiguous pages,
// split into chained chunks; every helper's bytes are compared with the
// model's, and the pages marked for the data-cache flush with the pages
// written.
#include "crypto_support.h"

#include <random>
#include <set>

#include <orvek/crypto/scatterwalk.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>

namespace {

using orvek::scatterlist;
using orvek::u8;

// Random chained lists are built over a block of pages, and each list keeps a flat record of which
// region offset every one of its bytes has. A test draws a skip, a start or a length, runs one
// helper on the chained list, and predicts the outcome from that flat record alone. Whole regions
// are compared, so a stray write into a gap between entries shows as well. For writes, the page
// flags are set before the call and read after it, in that order, so that a cleared flag can be
// put down to the helper.
constexpr unsigned REGION_ORDER = 4;
constexpr unsigned REGION_PAGES = 1u << REGION_ORDER;
constexpr unsigned REGION_SIZE = REGION_PAGES * orvek::PAGE_SIZE;

// Contiguous pages of the board's memory.
struct region {
    u8* base;
    // The region owns one block of 2^REGION_ORDER pages, and the destructor has to give it back
    // with the same order. The tests hand it around by reference, so it is freed once.
    region() : base(reinterpret_cast<u8*>(orvek::__get_free_pages(orvek::GFP_KERNEL, REGION_ORDER))) {}
    ~region() { orvek::free_pages(reinterpret_cast<unsigned long>(base), REGION_ORDER); }
    orvek::page* page_of(unsigned off) const { return orvek::virt_to_page(base) + off / orvek::PAGE_SIZE; }
    // Goes before the write under test. A helper that writes through the list has to clear the
    // flag on the pages it touches, and written_pages() then reports the pages whose flag is gone.
    void mark_all_clean() const
    {
        for (unsigned i = 0; i < REGION_PAGES; ++i)
            orvek::set_page_flag(page_of(i * orvek::PAGE_SIZE), orvek::PG_dcache_clean);
    }
    std::set<unsigned> written_pages() const
    {
        std::set<unsigned> s;
        for (unsigned i = 0; i < REGION_PAGES; ++i)
            if (!orvek::page_flag(page_of(i * orvek::PAGE_SIZE), orvek::PG_dcache_clean))
                s.insert(i);
        return s;
    }
};

// A random list over a region and the region offset of each of its bytes.
struct random_list {
    std::vector<std::vector<scatterlist>> chunks;
    std::vector<scatterlist*> entries;  // the data entries in order
    std::vector<unsigned> bytes;        // region offset of every byte of the list
    std::vector<unsigned> starts;       // list position where each entry starts

    // Lays out the spans first, then the chunks, then the links, and last the flat record. The
    // first cursor is below 200, so at least one span exists; total() is therefore nonzero and the
    // tests can take a remainder by it.
    random_list(const region& r, std::mt19937& rng)
    {
        unsigned n = 1 + rng() % 12;
        unsigned cursor = rng() % 200;
        std::vector<std::pair<unsigned, unsigned>> spans;  // region offset, length
        for (unsigned i = 0; i < n && cursor < REGION_SIZE - 1; ++i) {
            unsigned len = 1 + rng() % 3000;
            if (cursor + len > REGION_SIZE)
                len = REGION_SIZE - cursor;
            spans.push_back({cursor, len});
            // A gap of 0 to 299 bytes: entries may touch but do not overlap, so each list position
            // has its own region offset.
            cursor += len + rng() % 300;
        }
        // Split into chained chunks of one to four entries.
        size_t at = 0;
        while (at < spans.size()) {
            size_t take = std::min<size_t>(1 + rng() % 4, spans.size() - at);
            bool last = at + take == spans.size();
            // Every chunk but the last gets one spare entry at its end, which sg_chain() below
            // turns into the link to the next chunk.
            chunks.emplace_back(take + (last ? 0 : 1));
            orvek::sg_init_table(chunks.back().data(), unsigned(chunks.back().size()));
            for (size_t i = 0; i < take; ++i) {
                auto [off, len] = spans[at + i];
                // Either the page holding the start, or an earlier page with
                // an offset past its end.
                unsigned first_page = off / orvek::PAGE_SIZE;
                // Offset 9000 lies in page 2 with 4096-byte pages. Going back one page gives page
                // 1 with offset 4904, and two pages give page 0 with offset 9000: the same byte,
                // described differently. The min() keeps the unsigned page index from wrapping
                // below zero.
                unsigned page_index = rng() % 2 ? first_page : first_page - std::min(first_page, unsigned(rng() % 3));
                orvek::sg_set_page(&chunks.back()[i], r.page_of(page_index * orvek::PAGE_SIZE), len,
                                   off - page_index * orvek::PAGE_SIZE);
            }
            at += take;
        }
        // Linking waits until all chunks exist, because each link needs the address of the next
        // chunk's first entry.
        for (size_t c = 0; c + 1 < chunks.size(); ++c)
            orvek::sg_chain(chunks[c].data(), unsigned(chunks[c].size()), chunks[c + 1].data());
        size_t s = 0;
        for (auto& chunk : chunks)
            for (size_t i = 0; i < chunk.size() && s < spans.size(); ++i) {
                // A link carries no data, so s must not advance here, or spans and entries would
                // fall out of step.
                if (orvek::sg_is_chain(&chunk[i]))
                    continue;
                entries.push_back(&chunk[i]);
                starts.push_back(unsigned(bytes.size()));
                // Spans {100, 3} and {110, 2} give bytes 100, 101, 102, 110, 111 and starts 0, 3.
                for (unsigned b = 0; b < spans[s].second; ++b)
                    bytes.push_back(spans[s].first + b);
                ++s;
            }
    }
    scatterlist* head() { return chunks.front().data(); }
    unsigned total() const { return unsigned(bytes.size()); }
};

// The region offsets of every byte of a list, read by walking it.
std::vector<unsigned> offsets_of(const region& r, scatterlist* sg)
{
    std::vector<unsigned> out;
    for (; sg; sg = orvek::sg_next(sg)) {
        u8* p = static_cast<u8*>(orvek::sg_virt(sg));
        for (unsigned i = 0; i < sg->length; ++i)
            out.push_back(unsigned(p + i - r.base));
    }
    return out;
}

class ScatterwalkTest : public ::testing::Test {
protected:
    region a, b;
    // With a fixed seed and a new fixture for each test, a failing round comes back whichever
    // other tests run.
    std::mt19937 rng{20261229};
    void fill(const region& r)
    {
        for (unsigned i = 0; i < REGION_SIZE; ++i)
            r.base[i] = u8(rng());
    }
    std::set<unsigned> pages_of(const std::vector<unsigned>& offs)
    {
        std::set<unsigned> s;
        for (unsigned o : offs)
            s.insert(o / orvek::PAGE_SIZE);
        return s;
    }
};

TEST_F(ScatterwalkTest, FastForwardSkipsWholeEntriesOrSplitsOne)
{
    for (int round = 0; round < 200; ++round) {
        random_list l(a, rng);
        for (int k = 0; k < 8; ++k) {
            // Runs from 0 to total() inclusive, so skipping the whole list is among the cases.
            unsigned skip = rng() % (l.total() + 1);
            if (k == 0 && l.entries.size() > 1)
                skip = l.entries[0]->length;  // exactly the first entry
            // The result may point into tmp, so tmp has to live until offsets_of() has walked it.
            scatterlist tmp[2];
            scatterlist* r = orvek::scatterwalk_ffwd(tmp, l.head(), skip);
            if (skip == l.total()) {
                EXPECT_EQ(r, nullptr);
                continue;
            }
            ASSERT_NE(r, nullptr);
            // With starts 0, 3, 8, a skip of 3 must return the list's own second entry, while a
            // skip of 5 falls inside it and must return tmp, beginning with the 3 bytes left.
            auto boundary = std::find(l.starts.begin(), l.starts.end(), skip);
            if (boundary != l.starts.end())
                EXPECT_EQ(r, l.entries[size_t(boundary - l.starts.begin())]);
            else
                EXPECT_EQ(r, tmp);
            EXPECT_EQ(offsets_of(a, r), std::vector<unsigned>(l.bytes.begin() + skip, l.bytes.end()));
        }
    }
}

TEST_F(ScatterwalkTest, MapAndCopyReadsAndWritesTheListsBytes)
{
    for (int round = 0; round < 200; ++round) {
        fill(a);
        random_list l(a, rng);
        unsigned start = rng() % l.total();
        unsigned n = rng() % (l.total() - start + 1);
        // The extra byte is a guard behind the n bytes asked for; it must still be 0xee after the
        // read.
        std::vector<u8> buf(n + 1, 0xee);
        orvek::scatterwalk_map_and_copy(buf.data(), l.head(), start, n, 0);
        for (unsigned i = 0; i < n; ++i)
            ASSERT_EQ(buf[i], a.base[l.bytes[start + i]]) << round << " " << i;
        EXPECT_EQ(buf[n], 0xee);

        std::vector<u8> before(a.base, a.base + REGION_SIZE), data(n);
        for (u8& c : data)
            c = u8(rng());
        a.mark_all_clean();
        orvek::scatterwalk_map_and_copy(data.data(), l.head(), start, n, 1);
        std::vector<u8> expected = before;
        std::vector<unsigned> written(l.bytes.begin() + start, l.bytes.begin() + start + n);
        for (unsigned i = 0; i < n; ++i)
            expected[written[i]] = data[i];
        ASSERT_EQ(std::vector<u8>(a.base, a.base + REGION_SIZE), expected) << round;
        // The sets must be equal: a written page left unmarked fails, and so does a page marked
        // without need. With n of 0 both are empty.
        EXPECT_EQ(a.written_pages(), pages_of(written)) << round;
    }
}

TEST_F(ScatterwalkTest, CopyChunksAdvancesWithoutCopying)
{
    for (int round = 0; round < 200; ++round) {
        fill(a);
        random_list l(a, rng);
        unsigned skip = rng() % l.total();
        unsigned n = rng() % (l.total() - skip + 1);
        std::vector<u8> before(a.base, a.base + REGION_SIZE);
        orvek::scatter_walk walk;
        orvek::scatterwalk_start(&walk, l.head());
        // Direction 2 moves the walk on without touching data, hence the null buffer. The next
        // call reuses the same walk and must begin at list position skip.
        orvek::scatterwalk_copychunks(nullptr, &walk, skip, 2);
        EXPECT_EQ(std::vector<u8>(a.base, a.base + REGION_SIZE), before);
        std::vector<u8> buf(n);
        orvek::scatterwalk_copychunks(buf.data(), &walk, n, 0);
        for (unsigned i = 0; i < n; ++i)
            ASSERT_EQ(buf[i], a.base[l.bytes[skip + i]]) << round;
    }
}

TEST_F(ScatterwalkTest, MemcpySglistCopiesBetweenTwoLists)
{
    for (int round = 0; round < 200; ++round) {
        fill(a);
        fill(b);
        random_list src(a, rng), dst(b, rng);
        // Bounded by the shorter list; the two lists split their bytes at unrelated places, so a
        // run has to end at whichever entry ends first.
        unsigned n = rng() % (std::min(src.total(), dst.total()) + 1);
        std::vector<u8> expected(b.base, b.base + REGION_SIZE);
        std::vector<u8> src_before(a.base, a.base + REGION_SIZE);
        std::vector<unsigned> written(dst.bytes.begin(), dst.bytes.begin() + n);
        for (unsigned i = 0; i < n; ++i)
            expected[written[i]] = a.base[src.bytes[i]];
        b.mark_all_clean();
        orvek::memcpy_sglist(dst.head(), src.head(), n);
        ASSERT_EQ(std::vector<u8>(b.base, b.base + REGION_SIZE), expected) << round;
        EXPECT_EQ(std::vector<u8>(a.base, a.base + REGION_SIZE), src_before);
        EXPECT_EQ(b.written_pages(), pages_of(written)) << round;
    }
    // The same list as source and destination copies nothing.
    fill(a);
    random_list l(a, rng);
    std::vector<u8> before(a.base, a.base + REGION_SIZE);
    orvek::memcpy_sglist(l.head(), l.head(), l.total());
    EXPECT_EQ(std::vector<u8>(a.base, a.base + REGION_SIZE), before);
}

}  // namespace
