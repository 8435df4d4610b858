// Generic radix trees (growth, lookups, preallocation, iteration over holes)
// and bucket lock arrays.
#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bucket_locks.h>
#include <orvek/generic-radix-tree.h>

namespace {

// The low two bits of the root pointer hold the tree depth, which page alignment leaves free. At
// depth 1 the root is a page of pointers to data pages.
unsigned depth(const orvek::genradix& r) { return reinterpret_cast<unsigned long>(r.root) & 3; }
// Masks off the depth bits, since the tagged root cannot be indexed as it stands.
unsigned char* top(const orvek::genradix& r)
{
    return reinterpret_cast<unsigned char*>(reinterpret_cast<unsigned long>(r.root) & ~3ul);
}

TEST(Genradix, GrowsFromADataRootToPointerPages)
{
    orvek::genradix r = GENRADIX_INITIALIZER;
    EXPECT_EQ(orvek::__genradix_ptr(&r, 0), nullptr) << "empty tree";
    auto* p = static_cast<unsigned char*>(orvek::__genradix_ptr_alloc(&r, 5000, orvek::GFP_KERNEL));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(depth(r), 1u);
    // The first page became data page 0 under the new pointer page.
    auto** children = reinterpret_cast<unsigned char**>(top(r));
    ASSERT_NE(children[0], nullptr);
    ASSERT_NE(children[1], nullptr);
    EXPECT_EQ(children[2], nullptr);
    // Offset 5000 falls in page 1, at byte 5000 - 4096 = 904.
    EXPECT_EQ(p, children[1] + (5000 - 4096));
    auto* q = static_cast<unsigned char*>(orvek::__genradix_ptr(&r, 100));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q, children[0] + 100);
    EXPECT_EQ(*q, 0) << "pages are zeroed";
    EXPECT_EQ(orvek::__genradix_ptr(&r, 8192), nullptr);
    EXPECT_EQ(orvek::__genradix_ptr(&r, 5000), p);
    // One page of 4-byte pointers covers 1024 * 4096 = 4 MiB, and 5u << 22 is 20 MiB. Its low 22
    // bits are zero, so a lookup that skipped the depth check could wrap round to slot 0 and
    // return page 0.
    EXPECT_EQ(orvek::__genradix_ptr(&r, 5u << 22), nullptr) << "beyond the depth";

    // A far offset needs depth 2; earlier addresses stay valid.
    std::memset(p, 0x5a, 1);
    auto* far = static_cast<unsigned char*>(orvek::__genradix_ptr_alloc(&r, 0x10000000, orvek::GFP_KERNEL));
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(depth(r), 2u);
    EXPECT_EQ(orvek::__genradix_ptr(&r, 5000), p);
    EXPECT_EQ(*p, 0x5a);
    orvek::__genradix_free(&r);
    EXPECT_EQ(r.root, nullptr);
}

TEST(Genradix, Prealloc)
{
    orvek::genradix r = GENRADIX_INITIALIZER;
    EXPECT_EQ(orvek::__genradix_prealloc(&r, 0, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(r.root, nullptr) << "nothing allocated";
    // The argument is a byte count, not an offset: 4097 bytes need pages 0 and 1, and offset 8192
    // stays empty.
    EXPECT_EQ(orvek::__genradix_prealloc(&r, 4097, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(depth(r), 1u);
    EXPECT_NE(orvek::__genradix_ptr(&r, 0), nullptr);
    EXPECT_NE(orvek::__genradix_ptr(&r, 4096), nullptr);
    EXPECT_EQ(orvek::__genradix_ptr(&r, 8192), nullptr);
    orvek::__genradix_free(&r);
}

struct rec {
    orvek::u32 v[25];  // 100 bytes: 40 per page, 96 bytes of each page unused
};

TEST(Genradix, TypedObjectsAndIterationSkipHoles)
{
    orvek::genradix r = GENRADIX_INITIALIZER;
    // Packed without gaps, object 40 would start at 4000 and cross the page end at 4096.
    EXPECT_EQ(orvek::__genradix_obj_offset(40, sizeof(rec)), 4096u) << "objects never straddle pages";
    // Object 50000 lies in page 50000 / 40 = 1250, past the 1024 slots of one pointer page. The
    // list must stay ascending, because it is compared with the iteration order below.
    const size_t idx[] = {3, 39, 40, 2000, 50000};
    for (size_t i : idx) {
        rec* o = orvek::genradix_ptr_alloc<rec>(&r, i, orvek::GFP_KERNEL);
        ASSERT_NE(o, nullptr);
        o->v[0] = static_cast<orvek::u32>(i + 1);
    }
    for (size_t i : idx)
        EXPECT_EQ(orvek::genradix_ptr<rec>(&r, i)->v[0], i + 1);

    std::vector<size_t> seen;
    orvek::genradix_iter it = orvek::genradix_iter_init(0, sizeof(rec));
    while (rec* o = orvek::genradix_iter_peek<rec>(&it, &r)) {
        // Zeroed neighbours in an allocated page are visited too. Stored values are i + 1, so zero
        // marks a record that was not written.
        if (o->v[0])
            seen.push_back(it.pos);
        orvek::__genradix_iter_advance(&it, sizeof(rec));
    }
    EXPECT_EQ(seen, std::vector<size_t>(std::begin(idx), std::end(idx)));
    orvek::__genradix_free(&r);
    it = orvek::genradix_iter_init(0, sizeof(rec));
    EXPECT_EQ(orvek::genradix_iter_peek<rec>(&it, &r), nullptr);
}

TEST(BucketLocks, MaskFromMultiplierOrMaximum)
{
    // A non-null start value lets the null check below prove that the call wrote to the pointer.
    orvek::spinlock_t* locks = reinterpret_cast<orvek::spinlock_t*>(1);
    unsigned mask = 0;
    EXPECT_EQ(orvek::alloc_bucket_spinlocks(&locks, &mask, 256, 4, orvek::GFP_KERNEL), 0);
    // The mask is the lock count less one, so 4 locks give 3.
    EXPECT_EQ(mask, 3u);
    EXPECT_EQ(locks, nullptr);
    EXPECT_EQ(orvek::alloc_bucket_spinlocks(&locks, &mask, 256, 0, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(mask, 255u);
    // The maximum of 2 wins over the multiplier of 4.
    EXPECT_EQ(orvek::alloc_bucket_spinlocks(&locks, &mask, 2, 4, orvek::GFP_KERNEL), 0);
    EXPECT_EQ(mask, 1u);
    orvek::free_bucket_spinlocks(locks);
}

}  // namespace
