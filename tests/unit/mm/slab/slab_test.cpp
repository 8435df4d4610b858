// Slab caches and kmalloc on the simulated RAM: the size classes and their
// geometry, random alloc/free across caches of odd sizes against the
// engine's own records, merging, destruction, the bad-free checks and the
// page-backed large blocks.
#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/irqflags.h>
#include <orvek/page_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/vmstat.h>
#include <orvek/workqueue.h>

#include "../../lib/test_support.h"
#include "slab.h"
#include "slab_support.h"
#include "lib/workqueue_boot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using orvek::kmem_cache;
using orvek::slab_desc;
using orvek::kmem_cache_node;

using slab_test::KERNEL;

// The result is in pages: an order-2 block adds 4. Caches set up at boot count as well, so the
// tests compare two readings and do not expect an absolute value.
unsigned long unreclaimable_slab_pages()
{
    return orvek::global_node_page_state(orvek::NR_SLAB_UNRECLAIMABLE_B);
}

// Brings the memory core up before any test runs; the tests run as a task
// with interrupts enabled, as callers that may sleep do.
class SlabEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Destroyed caches and per-CPU flushes finish in work items.
        wq_boot::boot_to_workqueues();
    }
};
// Registered during static initialisation, before main can run the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new SlabEnvironment);

// ---- The engine's invariants, checked from its own records ----------------------

// Follows a free chain through the encoded pointers, checking each slot lies
// on a slot boundary of the slab; returns the chain's length.
__attribute__((no_sanitize_address)) unsigned walk_chain(kmem_cache* s, slab_desc* slab, void* head, std::set<void*>* seen)
{
    // Free slots are poisoned for the address sanitizer, so reading their link words needs the
    // no_sanitize_address attribute on this function.
    char* base = static_cast<char*>(orvek::slab_address(slab));
    unsigned n = 0;
    for (void* p = head; p; ++n) {
        char* c = static_cast<char*>(p);
        EXPECT_GE(c, base);
        EXPECT_LT(unsigned(c - base), orvek::slab_slots(slab->counters) * s->size);
        EXPECT_EQ(unsigned(c - base) % s->size, 0u);
        // The caller passes the same set for several chains, so this also catches a slot that sits
        // on two different chains, not just a loop within one.
        EXPECT_TRUE(seen->insert(p).second) << "slot on a free chain twice";
        // The expectations above do not stop the walk, so a chain that loops back on itself would
        // run for ever without this bound. It lies far above the slot counts expected in these
        // tests, 1024 at the most.
        if (n > 40000)
            break;
        // The chain's encoding: next ^ key ^ swab32(address of the word).
        unsigned long word = reinterpret_cast<unsigned long>(p) + s->free_pointer_offset;
        // The slot's own address is part of the encoding, so the same successor is stored
        // differently in different slots, and the last slot holds key ^ swab32(address) rather
        // than zero. Decoding that word gives null and ends the loop.
        orvek::u32 stored = *reinterpret_cast<volatile orvek::u32*>(word);
        p = reinterpret_cast<void*>(stored ^ s->freeptr_key ^ __builtin_bswap32(orvek::u32(word)));
    }
    return n;
}

// Every slab on the partial list belongs to the cache, is not CPU-owned and
// has exactly slot_count - used_count slots on its chain; the CPU slab's
// chains hold slots of that slab only. live holds the objects handed out.
__attribute__((no_sanitize_address)) void check_cache(kmem_cache* s, const std::set<void*>& live)
{
    // Filled by every walk below and then compared with live, so all chains of the cache have to
    // be walked before the final loop.
    std::set<void*> seen;
    kmem_cache_node* n = s->node_state;
    unsigned long count = 0;
    // The list is circular and its head is embedded in the node, so the walk ends on returning to
    // the head and not at null.
    for (orvek::list_head* l = n->partial_list.next; l != &n->partial_list; l = l->next) {
        slab_desc* slab = container_of(l, slab_desc, slab_link);
        ++count;
        EXPECT_EQ(slab->cache, s);
        EXPECT_FALSE(orvek::slab_cpu_owned(slab->counters));
        unsigned free = walk_chain(s, slab, slab->free_head, &seen);
        // With 32 slots and 5 in use, the chain must hold 27. The next check rejects a full slab,
        // which has no place on the partial list.
        EXPECT_EQ(free, orvek::slab_slots(slab->counters) - orvek::slab_used(slab->counters));
        EXPECT_GT(free, 0u);
    }
    EXPECT_EQ(count, n->partial_count);
    orvek::slab_cpu_state* c = s->cpu_state;
    // A CPU-owned slab has two chains, the CPU's own and the one still on the slab. Both go into
    // seen, but their lengths are not compared with the counters.
    if (c->current_slab) {
        EXPECT_TRUE(orvek::slab_cpu_owned(c->current_slab->counters));
        walk_chain(s, c->current_slab, c->free_head, &seen);
        walk_chain(s, c->current_slab, c->current_slab->free_head, &seen);
    } else {
        EXPECT_EQ(c->free_head, nullptr);
    }
    // Together with the walks this shows that no object is both handed out and free. An empty live
    // set skips the check and leaves the structural ones.
    for (void* p : live)
        EXPECT_EQ(seen.count(p), 0u) << "a live object is on a free chain";
}

// Slab blocks in use by any of the given caches.
unsigned long slab_pages_of(const std::set<kmem_cache*>& caches)
{
    unsigned long n = 0;
    for (unsigned long pfn = 0; pfn < orvek::max_mapnr; ++pfn) {
        orvek::page* p = orvek::pfn_to_page(pfn);
        // The flag is tested first because the slab descriptor of a page is meaningful only when
        // the page belongs to a slab.
        if (orvek::page_flag(p, orvek::PG_slab) && caches.count(orvek::page_slab(p)->cache))
            ++n;
    }
    return n;
}

// ---- Size classes -----------------------------------------------------------------------

struct size_case {
    size_t size;
    const char* cache;
};

TEST(KmallocSizeClasses, RequestsLandInTheirClass)
{
    // The sizes sit on both sides of the class limits: 64 and 65, 96 and 97, 128 and 129, 192 and
    // 193. An off-by-one in the lookup would move one of them to the neighbouring class.
    const size_case cases[] = {
        {1, "kmalloc-8"},     {8, "kmalloc-8"},     {9, "kmalloc-16"},    {64, "kmalloc-64"},
        {65, "kmalloc-96"},   {96, "kmalloc-96"},   {97, "kmalloc-128"},  {128, "kmalloc-128"},
        {129, "kmalloc-192"}, {192, "kmalloc-192"}, {193, "kmalloc-256"}, {256, "kmalloc-256"},
        {4097, "kmalloc-8k"}, {8192, "kmalloc-8k"},
    };
    for (const auto& c : cases) {
        void* p = orvek::kmalloc(c.size, KERNEL);
        ASSERT_NE(p, nullptr) << c.size;
        slab_desc* slab = orvek::virt_to_slab(p);
        ASSERT_NE(slab, nullptr) << c.size;
        EXPECT_STREQ(slab->cache->name, c.cache) << c.size;
        EXPECT_EQ(orvek::kmalloc_slab(c.size, KERNEL, 0), slab->cache);
        orvek::kfree(p);
    }
    // The reclaimable flag selects a second set of caches with the same sizes, so 100 bytes still
    // round up to 128 but under another name.
    void* r = orvek::kmalloc(100, KERNEL | orvek::__GFP_RECLAIMABLE);
    EXPECT_STREQ(orvek::virt_to_slab(r)->cache->name, "kmalloc-rcl-128");
    orvek::kfree(r);
}

// Every size a class serves, asked for at run time from either set, gets an
// object of that set's class.
TEST(KmallocSizeClasses, EveryRunTimeSizeLandsInItsClass)
{
    // Reading the size through a volatile keeps the compiler from knowing it, so kmalloc cannot
    // pick the class at compile time and has to take the run-time path.
    volatile size_t runtime_size = 0;
    for (orvek::gfp_t set : {orvek::gfp_t{}, orvek::__GFP_RECLAIMABLE}) {
        for (size_t size = 1; size <= orvek::KMALLOC_MAX_CACHE_SIZE; ++size) {
            runtime_size = size;
            void* p = orvek::kmalloc(runtime_size, KERNEL | set);
            ASSERT_NE(p, nullptr) << size;
            EXPECT_EQ(orvek::virt_to_slab(p)->cache, orvek::kmalloc_slab(size, KERNEL | set, 0)) << size;
            EXPECT_GE(orvek::ksize(p), size);
            orvek::kfree(p);
        }
    }
}

TEST(KmallocSizeClasses, TablesMatchTheirNames)
{
    // Both sets share one table of sizes, with one name per set. Index 0 is left out because it
    // stands for no class, which the last check confirms for the first set.
    for (unsigned set = 0; set < 2; ++set)
        for (unsigned i = 1; i <= 13; ++i) {
            if (i == 0)
                continue;
            kmem_cache* s = orvek::kmalloc_caches[set][i];
            ASSERT_NE(s, nullptr);
            EXPECT_STREQ(s->name, orvek::kmalloc_class_names[i].name[set]);
            EXPECT_EQ(s->object_size, orvek::kmalloc_class_names[i].size);
            EXPECT_EQ(s->usersize, s->object_size) << "kmalloc caches carry a whole-object copy window";
        }
    EXPECT_EQ(orvek::kmalloc_caches[0][0], nullptr);
}

TEST(KmallocSizeClasses, RoundUp)
{
    // Up to 8192 the answer is a class size, and beyond that a power-of-two block: 8193 gives
    // 16384. One byte over 8388608 is more than can be served, and such a size comes back
    // unchanged.
    const std::pair<size_t, size_t> cases[] = {
        {0, 0}, {100, 128}, {150, 192}, {8193, 16384}, {8388608, 8388608}, {8388609, 8388609},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(orvek::kmalloc_size_roundup(in), out) << in;
}

// The compile-time class choice agrees with the run-time one for every size
// a class serves, and a constant-size request lands in that class.
TEST(KmallocSizeClasses, CompileTimeIndexAgreesWithTheTables)
{
    for (size_t size = 1; size <= orvek::KMALLOC_MAX_CACHE_SIZE; ++size) {
        // Indexes do not follow size order: 96 bytes have index 1 and 97 have index 7. That is why
        // the check goes through the size stored in the table rather than through the index
        // itself.
        unsigned index = orvek::kmalloc_index_of(size);
        ASSERT_EQ(orvek::kmalloc_class_names[index].size, orvek::kmalloc_size_roundup(size)) << size;
        // Small sizes are looked up in steps of 8 bytes: 1 to 8 share entry 0, and 97 falls into
        // entry 96 / 8 = 12, which must therefore hold index 7.
        if (size <= 192) {
            ASSERT_EQ(index, orvek::kmalloc_small_index[(size - 1) / 8]) << size;
        }
    }
    // The static_assert proves that the function can be evaluated at compile time, which the loop
    // above, calling it with a variable, does not.
    static_assert(orvek::kmalloc_index_of(96) == 1 && orvek::kmalloc_index_of(97) == 7 &&
                  orvek::kmalloc_index_of(8192) == 13);
    void* p = orvek::kmalloc(150, KERNEL);
    void* z = orvek::kzalloc(3000, KERNEL);
    void* r = orvek::kmalloc(40, KERNEL | orvek::__GFP_RECLAIMABLE);
    EXPECT_STREQ(orvek::virt_to_slab(p)->cache->name, "kmalloc-192");
    EXPECT_STREQ(orvek::virt_to_slab(z)->cache->name, "kmalloc-4k");
    EXPECT_STREQ(orvek::virt_to_slab(r)->cache->name, "kmalloc-rcl-64");
    EXPECT_EQ(std::count(static_cast<char*>(z), static_cast<char*>(z) + 3000, 0), 3000);
    for (void* x : {p, z, r})
        orvek::kfree(x);
}

struct geometry_case {
    const char* name;
    unsigned objects;
    unsigned order;
    unsigned long min_partial;
};

TEST(KmallocSizeClasses, SlabGeometry)
{
    // The object count is the block size divided by the slot size, rounded down: 4096 / 96 gives
    // 42 with 64 bytes over, and 4096 / 160 gives 25 for kmem_cache. From 1k on the order rises,
    // so that 1k to 4k still get 8 objects.
    const geometry_case cases[] = {
        {"kmalloc-8", 512, 0, 5},   {"kmalloc-16", 256, 0, 5},  {"kmalloc-32", 128, 0, 5},
        {"kmalloc-64", 64, 0, 5},   {"kmalloc-96", 42, 0, 5},   {"kmalloc-128", 32, 0, 5},
        {"kmalloc-192", 21, 0, 5},  {"kmalloc-256", 16, 0, 5},  {"kmalloc-512", 8, 0, 5},
        {"kmalloc-1k", 8, 1, 5},    {"kmalloc-2k", 8, 2, 5},    {"kmalloc-4k", 8, 3, 6},
        {"kmalloc-8k", 4, 3, 6},    {"kmem_cache_node", 256, 0, 5}, {"kmem_cache", 25, 0, 5},
    };
    std::map<std::string, kmem_cache*> by_name;
    for (orvek::list_head* l = orvek::slab_cache_list.next; l != &orvek::slab_cache_list; l = l->next) {
        kmem_cache* s = container_of(l, kmem_cache, cache_list_link);
        by_name.emplace(s->name, s);
    }
    for (const auto& c : cases) {
        // This has to come before the indexing below, because operator[] on a missing name would
        // insert a null pointer that the next lines dereference.
        ASSERT_TRUE(by_name.count(c.name)) << c.name;
        kmem_cache* s = by_name[c.name];
        EXPECT_EQ(orvek::geometry_objects(s->slab_geometry), c.objects) << c.name;
        EXPECT_EQ(orvek::geometry_order(s->slab_geometry), c.order) << c.name;
        EXPECT_EQ(s->min_partial, c.min_partial) << c.name;
    }
    EXPECT_EQ(by_name["kmem_cache_node"]->size, 16u);
    EXPECT_EQ(by_name["kmem_cache"]->size, 160u);
    EXPECT_EQ(by_name["kmem_cache"]->refcount, -1);
}

// The order tunables shape caches created after they change.
TEST(KmallocSizeClasses, OrderTunables)
{
    struct tunable_case {
        unsigned min_order, max_order, size;
        unsigned order, objects;
    };
    // In the third case an order-0 slab cannot hold even one 8192-byte object, so the order goes
    // to 1 in spite of the maximum of 0. The first shows the minimum at work: 8192 / 8 = 1024
    // objects.
    const tunable_case cases[] = {
        {1, 3, 8, 1, 1024},
        {0, 0, 1024, 0, 4},
        {0, 0, 8192, 1, 1},
        {0, 3, 96, 0, 42},
    };
    for (const auto& c : cases) {
        orvek::slub_min_order = c.min_order;
        orvek::slub_max_order = c.max_order;
        // Without CACHE_NO_MERGE the request could be answered with an existing cache whose
        // geometry was fixed under the old tunables.
        kmem_cache* s = orvek::kmem_cache_create("test_tunable", c.size, 0, orvek::CACHE_NO_MERGE, nullptr);
        // The tunables are global, so they are put back before the first assertion that can leave
        // the test. Otherwise a failure here would change the caches of later tests.
        orvek::slub_min_order = 0;
        orvek::slub_max_order = 3;
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(orvek::geometry_order(s->slab_geometry), c.order) << c.size;
        EXPECT_EQ(orvek::geometry_objects(s->slab_geometry), c.objects) << c.size;
        void* o = orvek::kmem_cache_alloc(s, KERNEL);
        // The object may lie in any page of the block, and the order is read from the head page,
        // hence compound_head.
        EXPECT_EQ(orvek::compound_order(orvek::compound_head(orvek::virt_to_page(o))), c.order);
        orvek::kmem_cache_free(s, o);
        orvek::kmem_cache_destroy(s);
    }
}

// ---- kmalloc, kfree, ksize, krealloc -------------------------------------------------------

TEST(Kmalloc, ZeroSizeAndNullAreNoObjects)
{
    // A zero-size request returns a marker address, 16, and not null, so callers can tell it from
    // a failed allocation. The marker can be freed and has a usable size of 0.
    void* z = orvek::kmalloc(0, KERNEL);
    EXPECT_EQ(reinterpret_cast<unsigned long>(z), 16u);
    orvek::kfree(z);
    orvek::kfree(nullptr);
    EXPECT_EQ(orvek::ksize(z), 0u);
    void* p = orvek::kmalloc(40, KERNEL);
    EXPECT_EQ(reinterpret_cast<unsigned long>(orvek::krealloc(p, 0, KERNEL)), 16u);
}

TEST(Kmalloc, ErrorPointerFreeIsRefused)
{
    // The capture must exist before the call whose message it is to hold. The error pointer has to
    // be turned down with a message instead of being followed to a page.
    libtest::log_capture log;
    orvek::kfree(orvek::ERR_PTR<void>(-EINVAL));
    EXPECT_NE(log.text().find("kfree of a non-kmalloc address"), std::string::npos);
}

TEST(Kmalloc, LargeBlocksComeFromThePageAllocator)
{
    unsigned long before = unreclaimable_slab_pages();
    void* p = orvek::kmalloc(8193, KERNEL);
    ASSERT_NE(p, nullptr);
    orvek::page* pg = orvek::virt_to_page(p);
    EXPECT_FALSE(orvek::page_flag(pg, orvek::PG_slab));
    // 8193 bytes need three pages and are rounded up to order 2, four pages or 16384 bytes. The
    // pages do not carry the slab flag, yet they are counted with the unreclaimable slab memory.
    EXPECT_EQ(orvek::compound_order(pg), 2u);
    EXPECT_EQ(unreclaimable_slab_pages(), before + 4);
    EXPECT_EQ(orvek::ksize(p), 16384u);
    orvek::kfree(p);
    EXPECT_EQ(unreclaimable_slab_pages(), before);

    void* q = orvek::kmalloc(20000, KERNEL);
    EXPECT_EQ(orvek::ksize(q), 32768u);
    orvek::kfree(q);
    EXPECT_EQ(orvek::kmalloc(8 * 1024 * 1024 + 1, KERNEL | orvek::__GFP_NOWARN), nullptr);
}

TEST(Kmalloc, KsizeAndKrealloc)
{
    char* p = static_cast<char*>(orvek::kmalloc(70, KERNEL));
    EXPECT_EQ(orvek::ksize(p), 96u);
    // The whole usable size is filled, not just the 70 bytes asked for, so that the loop below can
    // tell cleared bytes from ones that happened to be zero.
    std::memset(p, 0xab, 96);
    // Bytes 50 to 95 must be cleared although the block stays the same, because __GFP_ZERO covers
    // everything past the new size. Byte 49 is the last one kept.
    EXPECT_EQ(orvek::krealloc(p, 50, KERNEL | orvek::__GFP_ZERO), p) << "shrinking keeps the block";
    for (int i = 50; i < 96; ++i)
        ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(p[49], char(0xab));
    // 500 bytes do not fit in 96, so the data moves to a new block of 512. The old pointer must
    // not be used from here on.
    char* q = static_cast<char*>(orvek::krealloc(p, 500, KERNEL));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[49], char(0xab));
    EXPECT_EQ(orvek::ksize(q), 512u);
    orvek::kfree_sensitive(q);
}

TEST(Kmalloc, FreedObjectsArePoisoned)
{
    char* p = static_cast<char*>(orvek::kmalloc(64, KERNEL));
    orvek::kfree(p);
    // This needs a build with the address sanitizer. The write happens in the child process of the
    // death test, so the heap of this process is not damaged.
    EXPECT_DEATH(p[3] = 1, "use-after-free|heap-use-after-free|use-after-poison");
}

// ---- Caches --------------------------------------------------------------------------------------

TEST(Caches, MergeCompatibleCaches)
{
    kmem_cache* a = orvek::kmem_cache_create("test_a", 60, 0, 0, nullptr);
    ASSERT_NE(a, nullptr);
    // On the booted board a cache made at start-up may already share it.
    int users = a->refcount;
    // Sizes 60 and 61 both take 64-byte slots, so the second request gets the first cache back.
    // Its object size must then grow to at least 61 to cover both users.
    kmem_cache* b = orvek::kmem_cache_create("test_b", 61, 0, 0, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->size, 64u);
    EXPECT_GE(a->object_size, 61u);
    EXPECT_EQ(a->refcount, users + 1);
    // Gives back the reference taken by the second create and no more, so the cache must still
    // serve the allocation that follows.
    orvek::kmem_cache_destroy(b);
    void* x = orvek::kmem_cache_alloc(a, KERNEL);
    ASSERT_NE(x, nullptr);
    orvek::kmem_cache_free(a, x);
    orvek::kmem_cache_destroy(a);

    // A constructor or a never-merge flag keeps caches apart.
    auto ctor = [](void*) {};
    kmem_cache* c = orvek::kmem_cache_create("test_c", 60, 0, 0, ctor);
    kmem_cache* d = orvek::kmem_cache_create("test_d", 60, 0, orvek::CACHE_NO_MERGE, nullptr);
    EXPECT_NE(c, d);
    EXPECT_EQ(c->free_pointer_offset, 60u) << "a constructed object keeps all its bytes while free";
    // With no constructor the free pointer may overlay the object. Offset 28 is the word just
    // below the middle of the 60 bytes, away from both ends, where a small overrun from a
    // neighbour would land.
    EXPECT_EQ(d->free_pointer_offset, 28u);
    orvek::kmem_cache_destroy(c);
    orvek::kmem_cache_destroy(d);

    // The debugging flags are dropped from the new cache, but still keep the
    // request from sharing a mergeable one.
    kmem_cache* e = orvek::kmem_cache_create("test_e", 60, 0, 0, nullptr);
    // Size 61 would share test_e if no flag were given, as the first part of this test shows, so a
    // different cache here is the effect of the flag.
    for (unsigned long flag : {orvek::CACHE_RED_ZONE, orvek::CACHE_POISON, orvek::CACHE_STORE_USER, orvek::CACHE_TRACE}) {
        kmem_cache* f = orvek::kmem_cache_create("test_f", 61, 0, flag, nullptr);
        ASSERT_NE(f, nullptr) << flag;
        EXPECT_NE(f, e) << flag;
        EXPECT_EQ(f->flags & flag, 0u) << flag;
        orvek::kmem_cache_destroy(f);
    }
    orvek::kmem_cache_destroy(e);
}

TEST(Caches, NoMergeOptionKeepsCachesApart)
{
    orvek::slab_merge_disabled = true;
    kmem_cache* a = orvek::kmem_cache_create("test_nm_a", 60, 0, 0, nullptr);
    kmem_cache* b = orvek::kmem_cache_create("test_nm_b", 61, 0, 0, nullptr);
    // Reset before the checks, because the switch is global and the merge test depends on it being
    // off.
    orvek::slab_merge_disabled = false;
    EXPECT_NE(a, b);
    orvek::kmem_cache_destroy(a);
    orvek::kmem_cache_destroy(b);
}

TEST(Caches, BadFlagsFailWithAWarning)
{
    libtest::log_capture log;
    // -22 is -EINVAL. The same bad flag is tried twice: alone it yields null and a warning, and
    // with CACHE_PANIC the failure ends the process, which is why that call runs as a death test.
    EXPECT_EQ(orvek::kmem_cache_create("test_bad", 32, 0, 0x1, nullptr), nullptr);
    EXPECT_NE(log.text().find("kmem_cache_create_usercopy(test_bad) failed with error -22"), std::string::npos);
    EXPECT_DEATH(orvek::kmem_cache_create("test_bad", 32, 0, 0x1 | orvek::CACHE_PANIC, nullptr),
                 "kmem_cache_create_usercopy: Failed to create slab 'test_bad'. Error -22");
}

TEST(Caches, AlignmentAndFreePointerLayout)
{
    kmem_cache* h = orvek::kmem_cache_create("test_hw12", 12, 0, orvek::CACHE_HWCACHE_ALIGN | orvek::CACHE_NO_MERGE,
                                             nullptr);
    // The alignment follows the object size: 12 bytes get 16, so that small objects are not spread
    // out more than needed, while 132 bytes get 32.
    EXPECT_EQ(h->align, 16u);
    kmem_cache* h2 = orvek::kmem_cache_create("test_hw132", 132, 0,
                                              orvek::CACHE_HWCACHE_ALIGN | orvek::CACHE_NO_MERGE, nullptr);
    EXPECT_EQ(h2->align, 32u);
    kmem_cache* r = orvek::kmem_cache_create("test_rcu64", 64, 0, orvek::CACHE_DESTROY_BY_RCU, nullptr);
    // Readers under RCU may still look at a freed object, so the free pointer goes behind its 64
    // bytes. The 4-byte pointer makes 68, rounded up to 72 for alignment.
    EXPECT_EQ(r->free_pointer_offset, 64u);
    EXPECT_EQ(r->size, 72u);
    void* o = orvek::kmem_cache_alloc(r, KERNEL);
    EXPECT_EQ(orvek::ksize(o), 64u) << "the free pointer behind the object is not usable";
    orvek::kmem_cache_free(r, o);
    for (kmem_cache* s : {h, h2, r})
        orvek::kmem_cache_destroy(s);
}

TEST(Caches, DestroyWithObjectsWarnsAndKeepsTheCache)
{
    kmem_cache* s = orvek::kmem_cache_create("test_busy", 100, 0, orvek::CACHE_NO_MERGE, nullptr);
    void* a = orvek::kmem_cache_alloc(s, KERNEL);
    void* b = orvek::kmem_cache_alloc(s, KERNEL);
    orvek::kmem_cache_free(s, b);  // the slab is partly used once flushed
    {
        libtest::log_capture log;
        orvek::kmem_cache_destroy(s);
        EXPECT_NE(log.text().find("kmem_cache_destroy test_busy: Slab cache still has objects"), std::string::npos);
    }
    void* c = orvek::kmem_cache_alloc(s, KERNEL);
    EXPECT_NE(c, nullptr) << "the cache stays usable";
    orvek::kmem_cache_free(s, c);
    orvek::kmem_cache_free(s, a);
    // The refused destroy has already given up the only reference, so it is put back by hand. Both
    // objects are free by now, and the second destroy can go through.
    s->refcount = 1;
    orvek::kmem_cache_destroy(s);
}

TEST(Caches, WrongCacheFreeGoesToTheRightOne)
{
    kmem_cache* a = orvek::kmem_cache_create("test_wa", 40, 0, orvek::CACHE_NO_MERGE, nullptr);
    kmem_cache* b = orvek::kmem_cache_create("test_wb", 40, 0, orvek::CACHE_NO_MERGE, nullptr);
    void* x = orvek::kmem_cache_alloc(a, KERNEL);
    {
        libtest::log_capture log;
        orvek::kmem_cache_free(b, x);
        EXPECT_NE(log.text().find("cache_from_obj: Wrong slab cache. test_wb but object is from test_wa"),
                  std::string::npos);
    }
    // x can come back from this allocation only if the free went to its real owner, since neither
    // cache shares slabs with the other.
    EXPECT_EQ(orvek::kmem_cache_alloc(a, KERNEL), x) << "freed into its own cache, last in first out";
    orvek::kmem_cache_free(a, x);
    orvek::kmem_cache_destroy(a);
    orvek::kmem_cache_destroy(b);
}

TEST(Caches, FreeOfAPageThatIsNoSlabIsRefused)
{
    kmem_cache* s = orvek::kmem_cache_create("test_ns", 40, 0, orvek::CACHE_NO_MERGE, nullptr);
    unsigned long page = orvek::__get_free_pages(KERNEL, 0);
    {
        libtest::log_capture log;
        orvek::kmem_cache_free(s, reinterpret_cast<void*>(page));
        EXPECT_NE(log.text().find("virt_to_cache: Object is not a Slab page!"), std::string::npos);
    }
    // The refused free must not drop the page's reference. The page is still owned by the test and
    // has to go back through free_pages.
    EXPECT_EQ(orvek::page_count(orvek::virt_to_page(reinterpret_cast<void*>(page))), 1) << "nothing was freed";
    orvek::free_pages(page, 0);
    orvek::kmem_cache_destroy(s);
}

TEST(Caches, DoubleFreeAtTheChainHeadIsFatal)
{
    kmem_cache* s = orvek::kmem_cache_create("test_df", 48, 0, orvek::CACHE_NO_MERGE, nullptr);
    void* x = orvek::kmem_cache_alloc(s, KERNEL);
    orvek::kmem_cache_free(s, x);
    // Nothing is allocated or freed between the two frees, so x is still at the head of the chain,
    // where the check can see it. The fatal free runs in a child process, so here x stays freed
    // once and the cache can be destroyed.
    EXPECT_DEATH(orvek::kmem_cache_free(s, x), "kernel BUG at");
    void* k = orvek::kmalloc(24, KERNEL);
    orvek::kfree(k);
    EXPECT_DEATH(orvek::kfree(k), "kernel BUG at");
    orvek::kmem_cache_destroy(s);
}

TEST(Caches, ObjectDumpNamesTheSlot)
{
    kmem_cache* s = orvek::kmem_cache_create("test_dump", 64, 0, orvek::CACHE_NO_MERGE, nullptr);
    std::vector<void*> objs;
    // 64 objects of 64 bytes fill a page exactly, so the slot examined below is in use whatever
    // order the slab hands them out in.
    for (int i = 0; i < 64; ++i)
        objs.push_back(orvek::kmem_cache_alloc(s, KERNEL));
    slab_desc* slab = orvek::virt_to_slab(objs[0]);
    char* base = static_cast<char*>(orvek::slab_address(slab));
    libtest::log_capture log;
    // 576 is 9 * 64, the start of slot 9, and the extra 5 bytes must be reported as the offset
    // into it. The whole log is compared, so the capture starts after the allocations.
    EXPECT_TRUE(orvek::kmem_dump_obj(base + 576 + 5));
    char want[128];
    std::snprintf(want, sizeof want, " slab test_dump start %08lx pointer offset 5 size 64\n",
                  reinterpret_cast<unsigned long>(base + 576));
    EXPECT_EQ(log.text(), want);
    EXPECT_FALSE(orvek::kmem_dump_obj(reinterpret_cast<void*>(0x1000)));
    for (void* o : objs)
        orvek::kmem_cache_free(s, o);
    orvek::kmem_cache_destroy(s);
}

// A fresh slab hands out every slot once, in the shuffled order.
TEST(Caches, FreshSlabHandsOutEverySlotOnce)
{
    kmem_cache* s = orvek::kmem_cache_create("test_order", 128, 0, orvek::CACHE_NO_MERGE, nullptr);
    ASSERT_NE(s->shuffle_offsets, nullptr);
    std::set<void*> got;
    slab_desc* first = nullptr;
    // 4096 / 128 gives 32 slots, so 32 allocations use up one slab and the next must come from
    // another. The set catches a slot that the shuffled order names twice.
    for (int i = 0; i < 32; ++i) {
        void* o = orvek::kmem_cache_alloc(s, KERNEL);
        if (!first)
            first = orvek::virt_to_slab(o);
        EXPECT_EQ(orvek::virt_to_slab(o), first);
        EXPECT_TRUE(got.insert(o).second);
    }
    void* next = orvek::kmem_cache_alloc(s, KERNEL);
    EXPECT_NE(orvek::virt_to_slab(next), first) << "a new slab once the first is used up";
    orvek::kmem_cache_free(s, next);
    for (void* o : got)
        orvek::kmem_cache_free(s, o);
    orvek::kmem_cache_destroy(s);
}

struct cache_spec {
    unsigned size, align;
    unsigned long flags;
    bool ctor;
};

// Marks the first four bytes. The test looks at the mark when it gets an object and must write it
// again before freeing one.
void counting_ctor(void* p) { std::memset(p, 0x5a, 4); }

TEST(Caches, RandomTrafficKeepsTheEngineConsistent)
{
    // The sizes run from one byte to more than a page, mixed with alignments, constructors and the
    // RCU flag, so that both places for the free pointer and several slab orders are exercised
    // together.
    const cache_spec specs[] = {
        {1, 0, 0, false},     {7, 0, 0, false},       {13, 4, 0, false},   {33, 16, 0, false},
        {100, 0, orvek::CACHE_HWCACHE_ALIGN, false},  {250, 64, 0, false}, {777, 0, 0, true},
        {1500, 8, orvek::CACHE_RECLAIM_ACCOUNT, false}, {3000, 0, 0, false}, {5000, 0, 0, true},
        {40, 0, orvek::CACHE_DESTROY_BY_RCU, false},
    };
    std::vector<kmem_cache*> caches;
    char name[32];
    for (const auto& sp : specs) {
        std::snprintf(name, sizeof name, "test_rand_%u", sp.size);
        kmem_cache* s = orvek::kmem_cache_create(name, sp.size, sp.align, sp.flags | orvek::CACHE_NO_MERGE,
                                                 sp.ctor ? counting_ctor : nullptr);
        ASSERT_NE(s, nullptr) << name;
        if (sp.align) {
            EXPECT_EQ(s->size % sp.align, 0u);
        }
        caches.push_back(s);
    }
    // A fixed seed repeats the same random numbers in each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    std::vector<std::set<void*>> live(caches.size());
    std::set<void*> all_live;
    for (int step = 0; step < 60000; ++step) {
        size_t ci = rng() % caches.size();
        kmem_cache* s = caches[ci];
        // Allocating 55 times in 100 makes the number of live objects grow slowly, so slabs keep
        // moving between full, partial and empty. An empty live set forces an allocation, which
        // also keeps the modulo below from dividing by zero.
        bool alloc = live[ci].empty() || rng() % 100 < 55;
        if (alloc) {
            void* o = orvek::kmem_cache_alloc(s, KERNEL);
            ASSERT_NE(o, nullptr);
            // This set spans all caches, so it also catches two caches handing out the same
            // memory, which the per-cache sets would miss.
            ASSERT_TRUE(all_live.insert(o).second) << "an object handed out twice";
            const unsigned long want_align = specs[ci].align ? specs[ci].align : 8;
            ASSERT_EQ(reinterpret_cast<unsigned long>(o) % want_align, 0u);
            // Has to be read before the fill below overwrites the mark.
            if (specs[ci].ctor) {
                ASSERT_EQ(static_cast<unsigned char*>(o)[0], 0x5a) << "constructed on the new slab";
            }
            // Writing every byte of the object makes an overlap visible: a slot too small would
            // have a neighbour's free pointer overwritten, and check_cache would then find a
            // broken chain.
            std::memset(o, 0x11, s->object_size);
            live[ci].insert(o);
        } else {
            auto it = live[ci].begin();
            std::advance(it, rng() % live[ci].size());
            void* o = *it;
            live[ci].erase(it);
            all_live.erase(o);
            // The constructor runs when a slab is made and not for each allocation, so an object
            // must go back with its mark restored or the next user would find 0x11 there.
            if (specs[ci].ctor)
                std::memset(o, 0x5a, 4);  // back in constructed state
            orvek::kmem_cache_free(s, o);
        }
        if (step % 5000 == 0)
            for (size_t i = 0; i < caches.size(); ++i)
                check_cache(caches[i], live[i]);
    }
    // Shrinking flushes the CPU slab through a work item and waits for it,
    // and the RCU-freed slabs wait for a grace period: a kernel task waits.
    wq_boot::run_in_kernel([&] {
        for (size_t i = 0; i < caches.size(); ++i) {
            check_cache(caches[i], live[i]);
            for (void* o : live[i])
                orvek::kmem_cache_free(caches[i], o);
            orvek::kmem_cache_shrink(caches[i]);
            EXPECT_EQ(caches[i]->node_state->partial_count, 0u) << "shrink frees every empty slab";
        }
        // Slabs of the RCU cache are given back by callbacks after a grace period, so the pages
        // may be counted only once those callbacks have run.
        orvek::rcu_barrier();
        std::set<kmem_cache*> ours(caches.begin(), caches.end());
        EXPECT_EQ(slab_pages_of(ours), 0u) << "every slab went back to the page allocator";
        for (kmem_cache* s : caches)
            orvek::kmem_cache_destroy(s);
    });
}

TEST(Caches, EmptySlabsKeptUpToMinPartial)
{
    kmem_cache* s = orvek::kmem_cache_create("test_minp", 512, 0, orvek::CACHE_NO_MERGE, nullptr);
    std::vector<void*> objs;
    // A slab holds 8 objects of 512 bytes, so this fills 20 slabs, more than the cache may keep
    // once they are empty.
    for (int i = 0; i < 8 * 20; ++i)
        objs.push_back(orvek::kmem_cache_alloc(s, KERNEL));
    for (void* o : objs)
        orvek::kmem_cache_free(s, o);
    orvek::kmem_cache_shrink(s);
    EXPECT_EQ(s->node_state->partial_count, 0u);
    for (int i = 0; i < 8 * 20; ++i)
        objs[i] = orvek::kmem_cache_alloc(s, KERNEL);
    // Flush the CPU slab so every slab is on a list or full, then free all.
    orvek::flush_all_cpus_locked(s);
    // With the CPU slab flushed, each slab empties on the node's side, where the limit is applied:
    // of the 20 slabs at most min_partial may stay on the list.
    for (void* o : objs)
        orvek::kmem_cache_free(s, o);
    EXPECT_LE(s->node_state->partial_count, s->min_partial);
    orvek::kmem_cache_destroy(s);
}

// A slab found on the partial list with nothing on its chain is a broken
// record: the allocation warns, sets it aside (CPU-owned, off the list) and
// takes a new slab rather than the next partial one.
TEST(Caches, APartialSlabWithAnEmptyChainIsSetAsideForANewSlab)
{
    kmem_cache* s = orvek::kmem_cache_create("test_brokenpartial", 512, 0, orvek::CACHE_NO_MERGE, nullptr);
    const unsigned per_slab = orvek::geometry_objects(s->slab_geometry);
    std::vector<void*> objs;
    for (unsigned i = 0; i < 2 * per_slab; ++i)
        objs.push_back(orvek::kmem_cache_alloc(s, KERNEL));
    // Without a current CPU slab, the free below goes to the node's partial list, and the
    // allocation under test has to search that list instead of being served by the CPU's chain.
    orvek::flush_all_cpus_locked(s);
    slab_desc* full = orvek::virt_to_slab(objs.front());
    slab_desc* partial = orvek::virt_to_slab(objs.back());
    ASSERT_NE(full, partial);
    // One object back makes the second slab partial; the first, still
    // full, is put at the head of the list as a broken record would be.
    orvek::kmem_cache_free(s, objs.back());
    objs.pop_back();
    kmem_cache_node* n = s->node_state;
    ASSERT_EQ(n->partial_count, 1u);
    // list_add puts the slab in front, so the search meets the broken one first. The counter is
    // raised by hand to keep it in step with the list.
    orvek::list_add(&full->slab_link, &n->partial_list);
    n->partial_count++;

    libtest::log_capture log;
    void* o = orvek::kmem_cache_alloc(s, KERNEL);
    ASSERT_NE(o, nullptr);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
    slab_desc* got = orvek::virt_to_slab(o);
    EXPECT_NE(got, full);
    EXPECT_NE(got, partial) << "a new slab, not the next partial one";
    EXPECT_TRUE(orvek::slab_cpu_owned(full->counters)) << "set aside as CPU-owned";
    // The count is back from 2 to 1 because the broken slab was taken off, and the healthy one
    // must still be there, untouched, as the next check shows.
    EXPECT_EQ(n->partial_count, 1u);
    EXPECT_EQ(n->partial_list.next, &partial->slab_link);

    // Hand the set-aside slab back as full so that it can be freed.
    full->counters = orvek::slab_counters(per_slab, per_slab, false);
    objs.push_back(o);
    for (void* p : objs)
        orvek::kmem_cache_free(s, p);
    orvek::kmem_cache_destroy(s);
}

TEST(Caches, BulkAllocationAcrossSlabs)
{
    kmem_cache* s = orvek::kmem_cache_create("test_bulk", 128, 0, orvek::CACHE_NO_MERGE, nullptr);
    void* objs[100];
    ASSERT_EQ(orvek::kmem_cache_alloc_bulk(s, KERNEL, 100, objs), 100);
    std::set<void*> uniq(objs, objs + 100);
    EXPECT_EQ(uniq.size(), 100u);
    std::set<slab_desc*> slabs;
    for (void* o : objs)
        slabs.insert(orvek::virt_to_slab(o));
    // At 32 objects per slab, 100 need at least 4 slabs, so the bulk call has to refill in the
    // middle of its work.
    EXPECT_GE(slabs.size(), 4u);
    check_cache(s, uniq);
    orvek::kmem_cache_free_bulk(s, 100, objs);
    check_cache(s, {});
    // A null cache frees kmalloc blocks of both kinds.
    void* mixed[3] = {orvek::kmalloc(30, KERNEL), orvek::kmalloc(20000, KERNEL), orvek::kmalloc(700, KERNEL)};
    // Read after the three allocations, so the difference comes from the frees alone. The
    // 20000-byte block occupies 32768 bytes, or 8 pages, while the two small objects leave their
    // slabs in place.
    unsigned long before = unreclaimable_slab_pages();
    orvek::kmem_cache_free_bulk(nullptr, 3, mixed);
    EXPECT_EQ(unreclaimable_slab_pages(), before - 8);
    orvek::kmem_cache_destroy(s);
}

TEST(Caches, FreeFromInterruptContext)
{
    void* p = orvek::kmalloc(64, KERNEL);
    unsigned long flags = orvek::local_irq_save();
    orvek::kfree(p);
    // With interrupts off the allocation must not sleep, hence GFP_ATOMIC. Nothing else can run on
    // this CPU in between, so the object just freed is the one that comes back.
    void* q = orvek::kmalloc(64, orvek::GFP_ATOMIC);
    orvek::local_irq_restore(flags);
    EXPECT_EQ(q, p);
    orvek::kfree(q);
}

}  // namespace

