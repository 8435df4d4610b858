// Special-memory pools: unit rounding, fit algorithms, alignment,
// fragmentation, several chunks, and the fatal misuses.
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/genalloc.h>

namespace {

// The pool hands out addresses inside this arena; nothing is written there
// except by the zeroing allocations.
alignas(4096) unsigned char arena[65536];
// Turns an arena offset into the address a pool returns. The arena is aligned to 4096, so an
// offset and its address agree on any smaller power-of-two alignment.
unsigned long at(unsigned long off) { return reinterpret_cast<unsigned long>(arena) + off; }

// Owns the pool of one test. A test has to free all it allocated before it ends, because TearDown
// destroys the pool and that is fatal while units are in use.
class GenPool : public ::testing::Test {
protected:
    // Null until a pool is made, so TearDown has nothing to destroy when creation fails.
    orvek::gen_pool* pool = nullptr;
    // The order sets the unit size: 5 means units of 1 << 5 = 32 bytes. The chunk starts off bytes
    // into the arena and is mapped to phys.
    void make(int order, unsigned long off, size_t size, orvek::phys_addr_t phys = 0x10000000)
    {
        pool = orvek::gen_pool_create(order, -1);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(orvek::gen_pool_add_virt(pool, at(off), phys, size, -1), 0);
    }
    void TearDown() override
    {
        if (pool)
            orvek::gen_pool_destroy(pool);
    }
};

TEST_F(GenPool, RequestsRoundUpToWholeUnits)
{
    make(5, 0, 1024);
    EXPECT_EQ(orvek::gen_pool_size(pool), 1024u);
    unsigned long a = orvek::gen_pool_alloc(pool, 33);
    EXPECT_EQ(a, at(0));
    EXPECT_EQ(orvek::gen_pool_avail(pool), 1024u - 64) << "33 bytes take two 32-byte units";
    EXPECT_EQ(orvek::gen_pool_alloc(pool, 0), 0u);
    EXPECT_EQ(orvek::gen_pool_alloc(pool, 1025), 0u);
    // The free passes the requested 33 bytes, which round up to the same two units as the
    // allocation did.
    orvek::gen_pool_free(pool, a, 33);
    EXPECT_EQ(orvek::gen_pool_avail(pool), 1024u);
}

TEST_F(GenPool, FirstFitAndBestFit)
{
    make(5, 0, 32 * 16);
    std::vector<unsigned long> u;
    // Filling the pool one unit at a time makes u[i] the address of unit i, so the frees below can
    // shape the gaps exactly.
    for (int i = 0; i < 16; i++)
        u.push_back(orvek::gen_pool_alloc(pool, 32));
    EXPECT_EQ(orvek::gen_pool_alloc(pool, 32), 0u) << "full";
    // Free runs of 5 units (1..5) and 2 units (8..9), in that order.
    for (int i : {1, 2, 3, 4, 5, 8, 9})
        orvek::gen_pool_free(pool, u[i], 32);
    // Best fit skips the longer run at units 1 to 5 and takes the two-unit run, which fits
    // exactly.
    EXPECT_EQ(orvek::gen_pool_alloc_algo(pool, 64, orvek::gen_pool_best_fit, nullptr), at(8 * 32));
    EXPECT_EQ(orvek::gen_pool_alloc(pool, 64), at(1 * 32)) << "first fit takes the first run";
    EXPECT_EQ(orvek::gen_pool_alloc(pool, 128), 0u) << "fragmented: no 4-unit run left";
    // The first-fit request took units 1 and 2, so this one gets the remaining units 3 to 5.
    EXPECT_EQ(orvek::gen_pool_alloc(pool, 96), at(3 * 32));

    orvek::gen_pool_set_algo(pool, orvek::gen_pool_best_fit, nullptr);
    EXPECT_EQ(pool->algo, orvek::gen_pool_best_fit);
    // A null algorithm brings back the default, first fit.
    orvek::gen_pool_set_algo(pool, nullptr, nullptr);
    EXPECT_EQ(pool->algo, orvek::gen_pool_first_fit);
    // Only the units that were never given back are freed one by one. The others now belong to the
    // three larger allocations and are freed with those sizes.
    for (int i : {0, 6, 7, 10, 11, 12, 13, 14, 15})
        orvek::gen_pool_free(pool, u[i], 32);
    orvek::gen_pool_free(pool, at(1 * 32), 64);
    orvek::gen_pool_free(pool, at(3 * 32), 96);
    orvek::gen_pool_free(pool, at(8 * 32), 64);
    EXPECT_EQ(orvek::gen_pool_avail(pool), 512u);
}

TEST_F(GenPool, FirstFitAfterUsedUnits)
{
    make(5, 0, 1024);
    // 96 bytes fill units 0 to 2, so the next request starts at offset 96.
    orvek::gen_pool_alloc(pool, 96);
    EXPECT_EQ(orvek::gen_pool_alloc(pool, 32), at(3 * 32)) << "unit 3";
    orvek::gen_pool_free(pool, at(0), 96);
    orvek::gen_pool_free(pool, at(96), 32);
}

TEST_F(GenPool, AlignedFitHonoursTheAddressNotTheUnitIndex)
{
    // The chunk starts 32 bytes past a 64-byte boundary: aligned addresses
    // are the odd units.
    make(5, 32, 1024);
    orvek::pool_align_data align = {64};
    // With the chunk at offset 32, unit 1 lies at 64 and unit 3 at 128. Aligning the unit index
    // instead would give unit 0 at offset 32, which is not a multiple of 64.
    unsigned long a = orvek::gen_pool_alloc_algo(pool, 32, orvek::gen_pool_first_fit_align, &align);
    unsigned long b = orvek::gen_pool_alloc_algo(pool, 32, orvek::gen_pool_first_fit_align, &align);
    EXPECT_EQ(a, at(64));
    EXPECT_EQ(b, at(128));
    EXPECT_EQ(a % 64, 0u);
    EXPECT_EQ(orvek::gen_pool_alloc(pool, 32), at(32)) << "unit 0 is still free";

    orvek::dma_addr_t dma = 0;
    // The first multiple of 256 inside the chunk is offset 256, which is unit 7, and the 40 bytes
    // take two units there. The bus address moves by the same 224 bytes, to 0x100000e0.
    void* p = orvek::gen_pool_dma_zalloc_align(pool, 40, &dma, 256);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned long>(p) % 256, 0u);
    EXPECT_EQ(dma, 0x10000000u + (reinterpret_cast<unsigned long>(p) - at(32)));
    EXPECT_EQ(orvek::gen_pool_dma_alloc(nullptr, 32, &dma), nullptr);

    orvek::gen_pool_free(pool, a, 32);
    orvek::gen_pool_free(pool, b, 32);
    orvek::gen_pool_free(pool, at(32), 32);
    orvek::gen_pool_free(pool, reinterpret_cast<unsigned long>(p), 40);
}

TEST_F(GenPool, OrderAlignAndFixedOffset)
{
    make(4, 0, 1024);
    // Taking unit 0 forces the aligned request to look further. The next start that is a multiple
    // of 4 units is unit 4, at offset 64.
    orvek::gen_pool_alloc(pool, 16);
    unsigned long a = orvek::gen_pool_alloc_algo(pool, 48, orvek::gen_pool_first_fit_order_align, nullptr);
    EXPECT_EQ(a, at(4 * 16)) << "3 units round to 4: aligned to unit 4";
    // The fixed offset is given in bytes from the chunk start, so 160 is unit 10. The second
    // request fails because this algorithm does not look elsewhere.
    orvek::pool_fixed_data fixed = {160};
    EXPECT_EQ(orvek::gen_pool_alloc_algo(pool, 16, orvek::gen_pool_fixed_alloc, &fixed), at(160));
    EXPECT_EQ(orvek::gen_pool_alloc_algo(pool, 16, orvek::gen_pool_fixed_alloc, &fixed), 0u) << "taken";
    orvek::gen_pool_free(pool, at(0), 16);
    orvek::gen_pool_free(pool, a, 48);
    orvek::gen_pool_free(pool, at(160), 16);
}

TEST_F(GenPool, SeveralChunksAddressesAndOwners)
{
    // The pool is built without make() because each chunk needs an owner of its own. Units are 64
    // bytes, so the chunks hold 2 and 4 of them.
    pool = orvek::gen_pool_create(6, -1);
    int owner_a = 0, owner_b = 0;
    ASSERT_EQ(orvek::gen_pool_add_owner(pool, at(0), 0x1000, 128, -1, &owner_a), 0);
    ASSERT_EQ(orvek::gen_pool_add_owner(pool, at(4096), 0x8000, 256, -1, &owner_b), 0);
    EXPECT_EQ(orvek::gen_pool_size(pool), 384u);
    void* owner = nullptr;
    // New chunks go to the front of the list.
    unsigned long a = orvek::gen_pool_alloc_owner(pool, 150, &owner);
    EXPECT_EQ(a, at(4096));
    EXPECT_EQ(owner, &owner_b);
    unsigned long b = orvek::gen_pool_alloc_owner(pool, 100, &owner);
    EXPECT_EQ(b, at(0)) << "the second chunk has no room left";
    EXPECT_EQ(owner, &owner_a);
    EXPECT_EQ(orvek::gen_pool_alloc_owner(pool, 64, &owner), at(4096 + 192));
    EXPECT_EQ(orvek::gen_pool_alloc_owner(pool, 64, &owner), 0u);
    // A failed allocation clears the owner, so the value of the previous call does not linger.
    EXPECT_EQ(owner, nullptr);
    // The physical address keeps the offset within the chunk: 0x8000 + 10 = 0x800a. An address in
    // no chunk gives all ones.
    EXPECT_EQ(orvek::gen_pool_virt_to_phys(pool, at(4096 + 10)), 0x800au);
    EXPECT_EQ(orvek::gen_pool_virt_to_phys(pool, at(2048)), 0xFFFFFFFFu);
    EXPECT_TRUE(orvek::gen_pool_has_addr(pool, at(4096), 256));
    // The whole range has to lie inside one chunk, and 257 bytes end one past it.
    EXPECT_FALSE(orvek::gen_pool_has_addr(pool, at(4096), 257));
    EXPECT_FALSE(orvek::gen_pool_has_addr(pool, at(200), 1));
    int chunks = 0;
    orvek::gen_pool_for_each_chunk(pool, [](orvek::gen_pool*, orvek::pool_chunk*, void* n) { ++*static_cast<int*>(n); }, &chunks);
    EXPECT_EQ(chunks, 2);
    orvek::gen_pool_free_owner(pool, a, 150, &owner);
    EXPECT_EQ(owner, &owner_b);
    orvek::gen_pool_free(pool, b, 100);
    orvek::gen_pool_free(pool, at(4096 + 192), 64);
}

TEST_F(GenPool, RandomAllocFreeNeverOverlaps)
{
    make(3, 0, 8192);
    std::mt19937 rng(5);
    std::map<unsigned long, size_t> live;
    for (int step = 0; step < 3000; step++) {
        // About two steps in three allocate, so the pool fills up and requests start to fail. An
        // empty map always allocates, since there is nothing to free.
        if (live.empty() || rng() % 3) {
            size_t size = 1 + rng() % 200;
            unsigned long a = rng() % 2 ? orvek::gen_pool_alloc(pool, size)
                                        : orvek::gen_pool_alloc_algo(pool, size, orvek::gen_pool_best_fit, nullptr);
            // A full or fragmented pool returns 0, which is a normal outcome here and not an
            // error.
            if (!a)
                continue;
            // Units are 8 bytes, so a size of 13 occupies (13 + 7) & ~7 = 16. Overlaps are judged
            // by the occupied bytes, not the requested ones.
            size_t rounded = (size + 7) & ~7u;
            // The map is ordered by address, so checking the nearest block on either side is
            // enough to rule out any overlap.
            auto next = live.lower_bound(a);
            if (next != live.end()) {
                ASSERT_LE(a + rounded, next->first);
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + ((prev->second + 7) & ~7u), a);
            }
            live[a] = size;
        } else {
            auto it = std::next(live.begin(), rng() % live.size());
            orvek::gen_pool_free(pool, it->first, it->second);
            live.erase(it);
        }
        // The total is added up afresh from the live blocks after each step, so a unit lost or
        // freed twice shows at the step that caused it.
        size_t used = 0;
        for (auto& [a, s] : live)
            used += (s + 7) & ~7u;
        ASSERT_EQ(orvek::gen_pool_avail(pool), 8192 - used);
    }
    // What is still live is returned, or TearDown would hit the fatal check when it destroys the
    // pool.
    for (auto& [a, s] : live)
        orvek::gen_pool_free(pool, a, s);
}

using GenPoolDeathTest = GenPool;

TEST_F(GenPoolDeathTest, MisusesAreFatal)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    make(5, 0, 1024);
    // Each fatal call runs in a child process, so the pool of the parent stays as it was. The
    // threadsafe style starts that child by running the test again from its beginning.
    EXPECT_DEATH(orvek::gen_pool_free(pool, at(0), 32), "halted") << "units not allocated";
    EXPECT_DEATH(orvek::gen_pool_free(pool, at(2048), 32), "halted") << "outside every chunk";
    unsigned long a = orvek::gen_pool_alloc(pool, 32);
    EXPECT_DEATH(orvek::gen_pool_free(pool, a, 2048), "halted") << "beyond the chunk";
    EXPECT_DEATH(orvek::gen_pool_destroy(pool), "halted") << "still allocated";
    // The parent still holds this unit, as the calls above died in their children, and it has to
    // be freed before TearDown.
    orvek::gen_pool_free(pool, a, 32);
}

}  // namespace
