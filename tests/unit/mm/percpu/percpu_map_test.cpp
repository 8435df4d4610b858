// The per-CPU allocator's allocation map on chunks of its own (kept out of
// the slot lists): searches and marks against a plain model of the bitmap,
// with every hint block and the chunk hints checked after each operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "percpu_internal.h"

namespace {

constexpr int MAP_BITS = orvek::PCPU_MAP_BITS;
constexpr int BLOCK = orvek::PCPU_BITMAP_BLOCK_BITS;

struct free_run {
    int start;
    int len;
};

// The free runs of bits [from, to) of the model (non-zero = allocated).
std::vector<free_run> runs_of(const std::vector<char>& used, int from, int to)
{
    std::vector<free_run> runs;
    for (int i = from; i < to;) {
        if (used[size_t(i)]) {
            ++i;
            continue;
        }
        int s = i;
        while (i < to && !used[size_t(i)])
            ++i;
        runs.push_back({s, i - s});
    }
    return runs;
}

bool all_free(const std::vector<char>& used, int start, int len)
{
    for (int i = start; i < start + len; ++i)
        if (used[size_t(i)])
            return false;
    return true;
}

// A test chunk with its model: the bitmap and the live allocations.
class MapChunk {
public:
    explicit MapChunk(int head_skip = 0, int tail_skip = 0) : chunk_(new orvek::pcpu_chunk{}), used_(MAP_BITS)
    {
        chunk_->set_aside = 1;  // no slot lists, no global counts
        orvek::pcpu_init_chunk_map(chunk_.get(), head_skip, tail_skip);
        for (int i = 0; i < head_skip / 4; ++i)
            used_[size_t(i)] = 1;
        for (int i = MAP_BITS - tail_skip / 4; i < MAP_BITS; ++i)
            used_[size_t(i)] = 1;
    }

    // An allocation of bits granules aligned to align granules; its first
    // bit, or -1 when the chunk turned it down.
    int alloc(int bits, int align)
    {
        int start = orvek::pcpu_find_block_fit(chunk_.get(), bits, align);
        if (start < 0)
            return -1;
        int off = orvek::pcpu_alloc_area(chunk_.get(), bits, align, start);
        if (off < 0)
            return -1;
        EXPECT_EQ(off % 4, 0);
        int bit = off / 4;
        EXPECT_EQ(bit % align, 0) << "alignment";
        EXPECT_TRUE(all_free(used_, bit, bits)) << "area at " << bit << " overlaps an allocation";
        for (int i = bit; i < bit + bits; ++i)
            used_[size_t(i)] = 1;
        live_[bit] = bits;
        return bit;
    }

    void free(int bit)
    {
        auto it = live_.find(bit);
        ASSERT_NE(it, live_.end());
        EXPECT_EQ(orvek::pcpu_free_area(chunk_.get(), bit * 4), it->second * 4);
        for (int i = bit; i < bit + it->second; ++i)
            used_[size_t(i)] = 0;
        live_.erase(it);
    }

    // Whether the model has room for bits aligned to align.
    bool model_fits(int bits, int align) const
    {
        for (const auto& r : runs_of(used_, 0, MAP_BITS)) {
            int s = (r.start + align - 1) / align * align;
            if (s + bits <= r.start + r.len)
                return true;
        }
        return false;
    }

    void check_hint(const orvek::pcpu_hint_block& h, int from, int to, bool exact_ends, const std::string& what) const
    {
        SCOPED_TRACE(what);
        auto runs = runs_of(used_, from, to);
        int best = 0;
        for (const auto& r : runs)
            best = std::max(best, r.len);
        int first = runs.empty() ? to - from : runs.front().start - from;
        int head = !runs.empty() && runs.front().start == from ? runs.front().len : 0;
        int tail = !runs.empty() && runs.back().start + runs.back().len == to ? runs.back().len : 0;
        EXPECT_EQ(h.bit_count, to - from);
        EXPECT_EQ(h.best_run, best) << "largest free run";
        if (h.best_run) {
            EXPECT_TRUE(all_free(used_, from + h.best_run_start, h.best_run)) << "best run at " << h.best_run_start;
        }
        EXPECT_EQ(h.first_free_bit, first);
        if (exact_ends) {
            EXPECT_EQ(h.head_free, head);
            EXPECT_EQ(h.tail_free, tail);
        }
        if (h.skip_run) {
            EXPECT_LE(h.skip_run, h.best_run);
            EXPECT_TRUE(all_free(used_, from + h.skip_run_start, h.skip_run)) << "skip run at " << h.skip_run_start;
        }
    }

    void check() const
    {
        const orvek::pcpu_chunk& c = *chunk_;
        int free_bits = int(std::count(used_.begin(), used_.end(), 0));
        EXPECT_EQ(c.free_size, free_bits * 4);
        int empty = 0;
        for (int b = 0; b < orvek::PCPU_NR_BLOCKS; ++b) {
            check_hint(c.block_hints[b], b * BLOCK, (b + 1) * BLOCK, true, "block " + std::to_string(b));
            empty += all_free(used_, b * BLOCK, BLOCK);
        }
        EXPECT_EQ(c.empty_backed_pages, empty);
        // The chunk's own ends are not kept; the best run and first free bit are.
        check_hint(c.chunk_hints, 0, MAP_BITS, false, "chunk");
        for (auto [bit, bits] : live_) {
            EXPECT_TRUE(test_bit(bit, c.boundary_bits));
            int inside = bit + 1;
            while (inside < bit + bits && !test_bit(inside, c.boundary_bits))
                ++inside;
            EXPECT_EQ(inside, bit + bits) << "boundary inside the area at " << bit;
            EXPECT_TRUE(test_bit(bit + bits, c.boundary_bits));
        }
        int same = 0;
        while (same < MAP_BITS && test_bit(same, c.alloc_bits) == used_[size_t(same)])
            ++same;
        EXPECT_EQ(same, MAP_BITS) << "first bit where map and model differ";
    }

    const orvek::pcpu_chunk& chunk() const { return *chunk_; }
    const std::map<int, int>& live() const { return live_; }

private:
    static char test_bit(int bit, const unsigned long* map) { return orvek::test_bit(unsigned(bit), map) ? 1 : 0; }

    std::unique_ptr<orvek::pcpu_chunk> chunk_;
    std::vector<char> used_;
    std::map<int, int> live_;
};

TEST(PercpuMap, FreshChunkIsOneFreeRun)
{
    MapChunk m;
    const auto& c = m.chunk();
    for (const auto& h : c.block_hints) {
        EXPECT_EQ(h.best_run, BLOCK);
        EXPECT_EQ(h.head_free, BLOCK);
        EXPECT_EQ(h.tail_free, BLOCK);
        EXPECT_EQ(h.best_run_start, 0);
        EXPECT_EQ(h.first_free_bit, 0);
        EXPECT_EQ(h.skip_run, 0);
    }
    EXPECT_EQ(c.chunk_hints.best_run, MAP_BITS);
    EXPECT_EQ(c.empty_backed_pages, 8);
    EXPECT_EQ(c.free_size, 32768);
    m.check();
    // Consecutive small requests are packed from the start.
    EXPECT_EQ(m.alloc(1, 1), 0);
    EXPECT_EQ(m.alloc(1, 1), 1);
    EXPECT_EQ(m.alloc(2, 1), 2);
    m.check();
}

TEST(PercpuMap, AreasAcrossBlockBoundaries)
{
    MapChunk m;
    int a = m.alloc(1000, 1);
    int b = m.alloc(100, 1);  // 1000..1100: the end of block 0, the start of block 1
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1000);
    m.check();
    int c = m.alloc(3 * BLOCK, 1);  // whole blocks in the middle
    EXPECT_EQ(c, 1100);
    EXPECT_EQ(m.chunk().empty_backed_pages, 8 - 5);
    m.check();
    m.free(b);
    m.check();
    m.free(a);
    m.check();
    m.free(c);
    m.check();
    EXPECT_EQ(m.chunk().empty_backed_pages, 8);
    EXPECT_EQ(m.chunk().chunk_hints.best_run, MAP_BITS);
}

TEST(PercpuMap, AlignmentEdges)
{
    MapChunk m;
    EXPECT_EQ(m.alloc(1, 1), 0);
    // A page-aligned request skips the rest of the first block.
    EXPECT_EQ(m.alloc(8, BLOCK), BLOCK);
    m.check();
    // Smaller alignments fill the gap, each on its boundary.
    EXPECT_EQ(m.alloc(3, 16), 16);
    EXPECT_EQ(m.alloc(1, 2), 2);
    EXPECT_EQ(m.alloc(5, 64), 64);
    m.check();
    // A request of a whole block aligned to a block, with every block start
    // taken, has no room although more than a block is free.
    MapChunk n;
    for (int b = 0; b < orvek::PCPU_NR_BLOCKS; ++b)
        EXPECT_EQ(n.alloc(1, BLOCK), b * BLOCK);
    EXPECT_EQ(n.alloc(BLOCK, BLOCK), -1);
    EXPECT_EQ(n.alloc(BLOCK - 1, 1), 1) << "unaligned, the same room fits";
    n.check();
}

TEST(PercpuMap, FullChunkAndBack)
{
    MapChunk m;
    EXPECT_EQ(m.alloc(MAP_BITS, BLOCK), 0);
    m.check();
    EXPECT_EQ(m.chunk().chunk_hints.best_run, 0);
    EXPECT_EQ(m.chunk().empty_backed_pages, 0);
    EXPECT_EQ(orvek::pcpu_find_block_fit(const_cast<orvek::pcpu_chunk*>(&m.chunk()), 1, 1), -1);
    m.free(0);
    m.check();
    // Filled granule by granule: every granule is handed out, then nothing.
    for (int i = 0; i < MAP_BITS; ++i)
        ASSERT_EQ(m.alloc(1, 1), i);
    EXPECT_EQ(m.alloc(1, 1), -1);
    m.check();
    for (int i = 0; i < MAP_BITS; i += 2)
        m.free(i);
    m.check();
    EXPECT_EQ(m.alloc(2, 1), -1) << "only single granules are free";
    EXPECT_EQ(m.alloc(1, 2), 0);
    m.check();
}

TEST(PercpuMap, HiddenEndsAreNeverHandedOut)
{
    MapChunk m(12, 8);
    m.check();
    EXPECT_EQ(m.chunk().free_size, 32768 - 20);
    EXPECT_EQ(m.chunk().empty_backed_pages, 6);
    EXPECT_EQ(m.alloc(1, 1), 3);
    EXPECT_EQ(m.alloc(MAP_BITS - 4 - 2, 1), 4);
    EXPECT_EQ(m.alloc(1, 1), -1);
    m.check();
}

// A run freed up to a block's end joins the free start of the next block:
// the chunk must know the joined run, or a request it can hold is refused.
TEST(PercpuMap, FreeJoiningTheNextBlockUpdatesTheChunk)
{
    MapChunk m;
    EXPECT_EQ(m.alloc(1000, 1), 0);
    int y = m.alloc(24, 1);
    int z = m.alloc(600, 1);
    EXPECT_EQ(m.alloc(MAP_BITS - 1624, 1), 1624);
    m.free(z);
    m.free(y);
    m.check();
    EXPECT_EQ(m.chunk().chunk_hints.best_run, 624);
    EXPECT_EQ(m.alloc(620, 1), 1000);
    m.check();
}

TEST(PercpuMap, AllocatingAtABlockStartClearsItsFreeHead)
{
    MapChunk m;
    int a = m.alloc(10, 1);
    m.check();
    EXPECT_EQ(m.chunk().block_hints[0].head_free, 0);
    m.free(a);
    EXPECT_EQ(m.chunk().block_hints[0].head_free, BLOCK);
}

TEST(PercpuMap, FreeOfSomethingNotAllocatedIsRefused)
{
    MapChunk m;
    int a = m.alloc(8, 1);
    auto* c = const_cast<orvek::pcpu_chunk*>(&m.chunk());
    EXPECT_EQ(orvek::pcpu_free_area(c, (a + 4) * 4), 0) << "inside an area";
    EXPECT_EQ(orvek::pcpu_free_area(c, (a + 8) * 4), 0) << "the free granule behind it";
    m.check();
    m.free(a);
    EXPECT_EQ(orvek::pcpu_free_area(c, a * 4), 0) << "freed twice";
    m.check();
}

// Random requests of mixed sizes and alignments against the model.
TEST(PercpuMap, RandomAgainstModel)
{
    const int align_choices[] = {1, 1, 1, 1, 2, 2, 4, 8, 16, 64, 256, 1024};
    for (unsigned seed : {1u, 7u, 2024u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        MapChunk m;
        for (int op = 0; op < 3000; ++op) {
            bool do_alloc = m.live().empty() || rng() % 100 < 55;
            if (do_alloc) {
                int kind = int(rng() % 100);
                int bits = kind < 70 ? 1 + int(rng() % 8) : kind < 95 ? 1 + int(rng() % 300) : 900 + int(rng() % 2500);
                int align = align_choices[rng() % std::size(align_choices)];
                bool fits = m.model_fits(bits, align);
                int bit = m.alloc(bits, align);
                if (align == 1) {
                    ASSERT_EQ(bit >= 0, fits) << "op " << op << ": " << bits << " granules";
                } else if (bit >= 0) {
                    ASSERT_TRUE(fits);
                }
            } else {
                auto it = m.live().begin();
                std::advance(it, rng() % m.live().size());
                m.free(it->first);
            }
            m.check();
            if (::testing::Test::HasFailure())
                FAIL() << "after op " << op;
        }
        while (!m.live().empty())
            m.free(m.live().begin()->first);
        m.check();
        EXPECT_EQ(m.chunk().chunk_hints.best_run, MAP_BITS);
    }
}

}  // namespace
