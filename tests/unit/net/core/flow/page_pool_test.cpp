// Page pools on the booted board: creation checks, the cache and ring sizes,
// bulk refills, direct and ring returns, fragments, and destruction with
// pages in flight, in virtual time. The DMA mapping calls and the bulk page
// allocator are wrapped so that every mapping and every bulk call is seen.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/test_support.h"

#include <orvek/bottom_half.h>
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/dma_mapping.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/page_pool.h>

namespace {

// Runs page pools on the real page allocator and DMA layer, and compares the pool's counters,
// cache, ring and page fields with what each test holds. The wrapped calls keep live_maps in step
// with the mappings in force and count bulk allocations, so a test can take a baseline and compare
// later. Pools are created from params(), and destruction is observed through the disconnect
// callback, which sets a shared flag that has to be cleared before each destroy. A pool goes away
// only when its last page is back, so pages still held delay that callback.
std::map<orvek::dma_addr_t, int> live_maps;
// Runs on across tests and is not reset, so a test compares it with a value read beforehand.
int bulk_calls = 0;
// While set, the wrapped map call fails without reaching the real one. A test that sets it must
// clear it again, or later pools get no mapped pages.
bool fail_maps = false;

}  // namespace

extern "C" {
// These pairs follow the linker's --wrap option: calls to the mangled name arrive at __wrap_, and
// __real_ leads to the wrapped function. The names encode the parameter types, so a changed
// signature needs new names here and in the link options.
orvek::dma_addr_t __real__ZN5orvek18dma_map_page_attrsEPNS_6deviceEPNS_4pageEjjNS_18dma_data_directionEm(
    orvek::device*, orvek::page*, size_t, size_t, orvek::dma_data_direction, unsigned long);
orvek::dma_addr_t __wrap__ZN5orvek18dma_map_page_attrsEPNS_6deviceEPNS_4pageEjjNS_18dma_data_directionEm(
    orvek::device* dev, orvek::page* p, size_t off, size_t size, orvek::dma_data_direction dir, unsigned long attrs)
{
    if (fail_maps)
        return orvek::DMA_ADDR_INVALID;
    orvek::dma_addr_t a =
        __real__ZN5orvek18dma_map_page_attrsEPNS_6deviceEPNS_4pageEjjNS_18dma_data_directionEm(dev, p, off, size, dir,
                                                                                              attrs);
    // Failed mappings are not recorded, as there will be no unmap to balance them.
    if (a != orvek::DMA_ADDR_INVALID)
        live_maps[a]++;
    return a;
}
void __real__ZN5orvek20dma_unmap_page_attrsEPNS_6deviceEjjNS_18dma_data_directionEm(
    orvek::device*, orvek::dma_addr_t, size_t, orvek::dma_data_direction, unsigned long);
void __wrap__ZN5orvek20dma_unmap_page_attrsEPNS_6deviceEjjNS_18dma_data_directionEm(
    orvek::device* dev, orvek::dma_addr_t a, size_t size, orvek::dma_data_direction dir, unsigned long attrs)
{
    // Dropping the entry at zero makes live_maps.size() the number of mapped addresses. An unmap
    // with no matching map would leave an entry at -1 and show up as a size that is too large.
    if (--live_maps[a] == 0)
        live_maps.erase(a);
    __real__ZN5orvek20dma_unmap_page_attrsEPNS_6deviceEjjNS_18dma_data_directionEm(dev, a, size, dir, attrs);
}
unsigned long __real__ZN5orvek18__alloc_pages_bulkENS_5gfp_tEiPviPNS_9list_headEPPNS_4pageE(
    orvek::gfp_t, int, void*, int, orvek::list_head*, orvek::page**);
unsigned long __wrap__ZN5orvek18__alloc_pages_bulkENS_5gfp_tEiPviPNS_9list_headEPPNS_4pageE(
    orvek::gfp_t gfp, int nid, void* mask, int n, orvek::list_head* list, orvek::page** array)
{
    bulk_calls++;
    return __real__ZN5orvek18__alloc_pages_bulkENS_5gfp_tEiPviPNS_9list_headEPPNS_4pageE(gfp, nid, mask, n, list,
                                                                                         array);
}
}

namespace page_pool_tests {
namespace {

using namespace orvek;

// dev.dma_mask points at the mask member of the same object, so a test_device must stay where it
// was built and must not be copied.
struct test_device {
    device dev{};
    u64 mask = 0xffffffff;
    test_device()
    {
        device_initialize(&dev);
        dev_set_name(&dev, "%s", "pp-test");
        dev.dma_mask = &mask;
        dev.coherent_dma_mask = 0xffffffff;
    }
};

test_device& dma_dev()
{
    // One device serves all pools and lives until the program ends, so it outlasts any pool that
    // points to it.
    static test_device d;
    return d;
}

// The defaults give a mapped, receive-only pool with no preferred memory node (nid -1). Tests
// override single fields before creating the pool.
page_pool_params params(u32 flags = PP_FLAG_DMA_MAP, u32 pool_size = 256)
{
    page_pool_params p{};
    p.flags = flags;
    p.pool_size = pool_size;
    p.nid = -1;
    p.dev = &dma_dev().dev;
    p.dma_dir = DMADIR_FROM_DEVICE;
    p.max_len = PAGE_SIZE;
    return p;
}

bool disconnected = false;
void note_disconnect(void*) { disconnected = true; }

// Destroys pool and waits (in virtual time) until it is freed.
void destroy_and_wait(page_pool* pool)
{
    // Flag and callback are set before the destroy call, because the pool may be freed inside it
    // and must not be touched afterwards.
    disconnected = false;
    pool->disconnect = note_disconnect;
    page_pool_destroy(pool);
    // Each sleep outlasts one retry of the release, and five of them bound the wait at 5.5
    // seconds, so a leaked page fails the test instead of hanging it.
    for (int i = 0; i < 5 && !disconnected; i++)
        msleep(1100);
    EXPECT_TRUE(disconnected);
}

TEST(PagePool, CreationRefusesBadParametersWithALine)
{
    // The rows pair refusals with close neighbours that pass: 0x3 fails with max_len 0 but 0x7
    // passes with 2048, and 0x1 refuses the to-device direction but takes the bidirectional one.
    // With no flags, to-device and max_len 0 are both accepted.
    struct row {
        u32 flags;
        u32 dir;
        u32 max_len;
        int err;
    } rows[] = {
        {0x8, 0, PAGE_SIZE, -EINVAL},
        {0x2, 0, PAGE_SIZE, -EINVAL},
        {0x3, 0, 0, -EINVAL},
        {0x1, DMADIR_TO_DEVICE, PAGE_SIZE, -EINVAL},
        {0x1, DMADIR_BIDIRECTIONAL, PAGE_SIZE, 0},
        {0x7, DMADIR_FROM_DEVICE, 2048, 0},
        {0x0, DMADIR_TO_DEVICE, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.flags);
        // A fresh capture for each row keeps the line logged by a refused row out of the search
        // made for an accepted one.
        libtest::log_capture log;
        page_pool_params p = params(r.flags);
        p.dma_dir = r.dir;
        p.max_len = r.max_len;
        page_pool* pool = page_pool_create(&p);
        if (r.err) {
            ASSERT_TRUE(IS_ERR(pool));
            EXPECT_EQ(PTR_ERR(pool), r.err);
            EXPECT_NE(log.text().find("page_pool_create() gave up with errno -22"), std::string::npos) << log.text();
        } else {
            ASSERT_FALSE(IS_ERR(pool));
            EXPECT_EQ(log.text().find("gave up"), std::string::npos);
            destroy_and_wait(pool);
        }
    }
}

TEST(PagePool, RingSizeFromThePoolSize)
{
    // 0 selects the default of 1024, 20000 is cut to 16384 instead of being refused, and 50 stays
    // 50 without rounding to a power of two.
    struct row {
        u32 pool_size;
        unsigned ring;
    } rows[] = {{0, 1024}, {20000, 16384}, {16384, 16384}, {50, 50}};
    for (const row& r : rows) {
        page_pool_params p = params(0, r.pool_size);
        page_pool* pool = page_pool_create(&p);
        ASSERT_FALSE(IS_ERR(pool));
        EXPECT_EQ(pool->ring.size, r.ring) << r.pool_size;
        destroy_and_wait(pool);
    }
}

TEST(PagePool, EmptyPoolTakes64PagesInOneBulkCall)
{
    page_pool_params p = params();
    page_pool* pool = page_pool_create(&p);
    ASSERT_FALSE(IS_ERR(pool));
    int before = bulk_calls;
    size_t maps = live_maps.size();
    page* pg = page_pool_alloc_pages(pool, GFP_ATOMIC);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(bulk_calls - before, 1);
    // Of the 64 pages one was handed out and 63 stay cached. Cached pages count as in flight too,
    // hence 64 below.
    EXPECT_EQ(pool->alloc.count, 63u);
    EXPECT_EQ(page_pool_inflight(pool), 64);
    EXPECT_EQ(live_maps.size() - maps, 64u);
    EXPECT_EQ(pg->pp, pool);
    // The low two bits of pp_magic are not part of the signature and are masked off before
    // comparing.
    EXPECT_EQ(pg->pp_magic & ~3ul, PP_SIGNATURE);
    EXPECT_EQ(atomic_read(&pg->pp_frag_count), 1);
    EXPECT_NE(pg->dma_addr, 0u);
    // The next 63 come from the cache without the page allocator.
    std::vector<page*> held{pg};
    for (int i = 0; i < 63; i++)
        held.push_back(page_pool_alloc_pages(pool, GFP_ATOMIC));
    EXPECT_EQ(bulk_calls - before, 1);
    EXPECT_EQ(std::set<page*>(held.begin(), held.end()).size(), 64u);
    // Without the direct flag the pages go to the ring, although the cache is empty by now.
    for (page* q : held)
        page_pool_put_full_page(pool, q, false);
    EXPECT_EQ(pool->ring.count, 64u);
    // The ring refills the cache 64 at a time, in ring order.
    page* again = page_pool_alloc_pages(pool, GFP_ATOMIC);
    EXPECT_EQ(bulk_calls - before, 1);
    // The refill copies the ring in order and the cache is used from its end, so the page returned
    // last comes out first.
    EXPECT_EQ(again, held[63]);
    EXPECT_EQ(pool->alloc.count, 63u);
    EXPECT_EQ(pool->ring.count, 0u);
    page_pool_put_full_page(pool, again, false);
    destroy_and_wait(pool);
    EXPECT_EQ(live_maps.size(), maps);
}

TEST(PagePool, DirectReturnsFillTheCacheThenTheRing)
{
    page_pool_params p = params();
    page_pool* pool = page_pool_create(&p);
    ASSERT_FALSE(IS_ERR(pool));
    std::vector<page*> held;
    // 129 is one more than the cache holds. Three bulk refills bring in 192 pages, so 63 are left
    // in the cache until the next call gives them back.
    for (int i = 0; i < 129; i++)
        held.push_back(page_pool_alloc_pages(pool, GFP_ATOMIC));
    page_pool_update_nid(pool, 0);  // gives the cached rest back
    EXPECT_EQ(pool->alloc.count, 0u);
    EXPECT_EQ(page_pool_inflight(pool), 129);
    // Direct returns reach the cache only with bottom halves disabled.
    local_bh_disable();
    for (page* q : held)
        page_pool_recycle_direct(pool, q);
    local_bh_enable();
    EXPECT_EQ(pool->alloc.count, 128u);
    EXPECT_EQ(pool->ring.count, 1u);
    EXPECT_EQ(pool->ring.queue[0], held[128]);
    // Direct recycling outside softirq context goes to the ring.
    page* q = page_pool_alloc_pages(pool, GFP_ATOMIC);
    page_pool_recycle_direct(pool, q);
    EXPECT_EQ(pool->ring.count, 2u);
    destroy_and_wait(pool);
}

TEST(PagePool, ReferencedPageIsReleasedNotRecycled)
{
    page_pool_params p = params();
    page_pool* pool = page_pool_create(&p);
    ASSERT_FALSE(IS_ERR(pool));
    page* pg = page_pool_alloc_pages(pool, GFP_ATOMIC);
    // Read before the return, since the release unmaps the page and clears its pool fields.
    dma_addr_t dma = pg->dma_addr;
    // A page somebody else still references cannot be reused, so the pool must let go of it.
    get_page(pg);
    EXPECT_EQ(page_ref_count(pg), 2);
    page_pool_put_full_page(pool, pg, false);
    EXPECT_EQ(pool->ring.count, 0u);
    EXPECT_EQ(live_maps.count(dma), 0u);
    EXPECT_EQ(pg->pp, nullptr);
    EXPECT_EQ(pg->pp_magic, 0ul);
    // The pool dropped its own reference, and the one taken by get_page remains for put_page to
    // release. Of the 64 pages fetched, the 63 cached ones stay in flight.
    EXPECT_EQ(page_ref_count(pg), 1);
    put_page(pg);
    EXPECT_EQ(page_pool_inflight(pool), 63);
    destroy_and_wait(pool);
}

TEST(PagePool, UnmappablePagesAreSkipped)
{
    page_pool_params p = params();
    page_pool* pool = page_pool_create(&p);
    ASSERT_FALSE(IS_ERR(pool));
    fail_maps = true;
    EXPECT_EQ(page_pool_alloc_pages(pool, GFP_ATOMIC), nullptr);
    fail_maps = false;
    // Pages that could not be mapped were not counted as held, otherwise the destroy would wait
    // for them in vain.
    EXPECT_EQ(page_pool_inflight(pool), 0);
    destroy_and_wait(pool);
}

TEST(PagePool, FragmentsShareAPageUntilItIsFull)
{
    page_pool_params p = params(PP_FLAG_DMA_MAP | PP_FLAG_PAGE_FRAG);
    page_pool* pool = page_pool_create(&p);
    ASSERT_FALSE(IS_ERR(pool));
    // The value 99 cannot pass for a result, so an offset of 0 shows that the call wrote it.
    unsigned o1 = 99, o2 = 99, o3 = 99;
    page* a = page_pool_alloc_frag(pool, &o1, 1500, GFP_ATOMIC);
    page* b = page_pool_alloc_frag(pool, &o2, 1500, GFP_ATOMIC);
    EXPECT_EQ(a, b);
    EXPECT_EQ(o1, 0u);
    EXPECT_EQ(o2, 1500u);
    // The third piece would run from 3000 to 4500, past the end of the page, so a new page is
    // started at offset 0.
    page* c = page_pool_alloc_frag(pool, &o3, 1500, GFP_ATOMIC);
    EXPECT_NE(c, a);
    EXPECT_EQ(o3, 0u);
    // The first page kept one reference per fragment handed out.
    EXPECT_EQ(atomic_read(&a->pp_frag_count), 2);
    // The first return only lowers the count from 2 to 1. The second ends the last use and
    // recycles the page, whose count then stands at 1 for its next user.
    page_pool_put_full_page(pool, a, false);
    EXPECT_EQ(pool->ring.count, 0u);
    page_pool_put_full_page(pool, b, false);
    EXPECT_EQ(pool->ring.count, 1u);
    EXPECT_EQ(atomic_read(&a->pp_frag_count), 1);
    {
        libtest::log_capture log;
        unsigned o;
        EXPECT_EQ(page_pool_alloc_frag(pool, &o, PAGE_SIZE + 1, GFP_ATOMIC), nullptr);
        EXPECT_NE(log.text().find("WARNING"), std::string::npos);
    }
    page_pool_put_full_page(pool, c, false);
    destroy_and_wait(pool);
}

TEST(PagePool, BulkReturnGoesToTheRingInOneSection)
{
    page_pool_params p = params(PP_FLAG_DMA_MAP, 16);
    page_pool* pool = page_pool_create(&p);
    ASSERT_FALSE(IS_ERR(pool));
    std::vector<page*> held;
    std::vector<void*> data;
    for (int i = 0; i < 20; i++) {
        held.push_back(page_pool_alloc_pages(pool, GFP_ATOMIC));
        // The pointers lie 100 bytes inside their pages, so the bulk return has to find the page
        // from an inner address.
        data.push_back(static_cast<char*>(page_address(held.back())) + 100);
    }
    get_page(held[3]);  // still referenced elsewhere: released at once
    s32 inflight = page_pool_inflight(pool);
    page_pool_put_page_bulk(pool, data.data(), int(data.size()));
    // 16 fit the ring; the referenced one and the 3 that did not fit are
    // released.
    EXPECT_EQ(pool->ring.count, 16u);
    // 20 pages less the 16 in the ring leaves 4 released. Those in the cache are untouched, so the
    // figure falls by exactly 4.
    EXPECT_EQ(page_pool_inflight(pool), inflight - 4);
    EXPECT_EQ(held[3]->pp, nullptr);
    put_page(held[3]);
    destroy_and_wait(pool);
}

// Random allocations, fragments and returns against a model of who holds
// which page; then destruction with pages still in flight.
TEST(PagePool, RandomUseThenDestroyWithPagesInFlight)
{
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    page_pool_params p = params(PP_FLAG_DMA_MAP | PP_FLAG_PAGE_FRAG, 64);
    page_pool* pool = page_pool_create(&p);
    ASSERT_FALSE(IS_ERR(pool));
    size_t maps = live_maps.size();
    std::multiset<page*> held;  // one entry per reference the test holds
    std::set<page*> seen;
    // Pages in flight are the distinct pages the test holds, the pool's current fragment page even
    // if the test holds no piece of it, and those in cache and ring. Fragments of one page count
    // once, hence the set.
    auto check = [&] {
        std::set<page*> distinct(held.begin(), held.end());
        if (pool->frag_page)
            distinct.insert(pool->frag_page);
        EXPECT_EQ(page_pool_inflight(pool), s32(distinct.size() + pool->alloc.count + pool->ring.count));
        EXPECT_EQ(u32(page_pool_inflight(pool)),
                  pool->pages_state_hold_cnt - u32(atomic_read(&pool->pages_state_release_cnt)));
    };
    for (int step = 0; step < 3000; step++) {
        // Two of the four values are returns, one direct and one not. An empty held forces an
        // allocation, so there is always an entry to pick from.
        int op = int(rng() % 4);
        if (op == 0 || held.empty()) {
            page* q = page_pool_alloc_pages(pool, GFP_ATOMIC);
            ASSERT_NE(q, nullptr);
            held.insert(q);
            seen.insert(q);
        } else if (op == 1) {
            unsigned off;
            // Sizes run from 64 to 2063, so a single piece fits in a page.
            unsigned size = 64 + unsigned(rng() % 2000);
            page* q = page_pool_alloc_frag(pool, &off, size, GFP_ATOMIC);
            ASSERT_NE(q, nullptr);
            EXPECT_LE(off + size, PAGE_SIZE);
            held.insert(q);
            seen.insert(q);
        } else {
            auto it = held.begin();
            std::advance(it, rng() % held.size());
            page* q = *it;
            // Erasing by iterator removes one entry. Erasing by value would drop all references to
            // a page shared by several fragments.
            held.erase(it);
            bool direct = op == 3;
            if (direct)
                local_bh_disable();
            page_pool_put_page(pool, q, PAGE_SIZE, direct);
            if (direct)
                local_bh_enable();
        }
        check();
    }
    // With nothing held, the pool could be freed at once and the check that it outlives the
    // destroy would mean nothing.
    ASSERT_FALSE(held.empty());
    disconnected = false;
    pool->disconnect = note_disconnect;
    page_pool_destroy(pool);
    msleep(3000);
    EXPECT_FALSE(disconnected);
    // The pages come back after the destroy; the next retry frees the pool.
    for (page* q : std::vector<page*>(held.begin(), held.end()))
        page_pool_put_page(pool, q, PAGE_SIZE, false);
    held.clear();
    msleep(1100);
    EXPECT_TRUE(disconnected);
    EXPECT_EQ(live_maps.size(), maps);
    // No page is still marked as the pool's (a page given back may already
    // sit on a free list of the page allocator).
    for (page* q : seen)
        EXPECT_FALSE((q->pp_magic & ~3ul) == PP_SIGNATURE && q->pp == pool);
}

// Sleeps until jiffies reaches until, in steps the timer wheel keeps to the
// tick: a single long sleep lands on a coarse level of the wheel and may end
// seconds late, as far as the phase of the clock at its start takes it.
void sleep_until(unsigned long until)
{
    // jiffies is read again at each step of at most 50 ticks, so late wakeups do not add up, and
    // time_before copes with the counter wrapping.
    while (time_before(jiffies, until))
        msleep(jiffies_to_msecs(std::min(long(until - jiffies), 50l)));
}

TEST(PagePool, StalledShutdownIsReportedEveryMinute)
{
    page_pool_params p = params();
    page_pool* pool = page_pool_create(&p);
    ASSERT_FALSE(IS_ERR(pool));
    // The refill brings in 64 pages, but the destroy releases the 63 cached ones, which is why the
    // report speaks of 1 in flight.
    page* q = page_pool_alloc_pages(pool, GFP_ATOMIC);
    libtest::log_capture log;
    disconnected = false;
    pool->disconnect = note_disconnect;
    unsigned long start = jiffies;
    page_pool_destroy(pool);
    // The checks sit a second either side of the first report and a second after the next, which
    // leaves room for the retry that prints it: silence at 59, a line for 60 by 61, one for 120 by
    // 121.
    sleep_until(start + 59 * HZ);
    EXPECT_EQ(log.text().find("stalled pool shutdown"), std::string::npos);
    sleep_until(start + 61 * HZ);
    EXPECT_NE(log.text().find("page_pool_release_retry() stalled pool shutdown 1 inflight 60 sec"), std::string::npos)
        << log.text();
    sleep_until(start + 121 * HZ);
    EXPECT_NE(log.text().find("stalled pool shutdown 1 inflight 120 sec"), std::string::npos) << log.text();
    EXPECT_FALSE(disconnected);
    // Returning the last page lets the next retry finish, so a shutdown reported as stalled still
    // completes.
    page_pool_put_full_page(pool, q, false);
    msleep(1100);
    EXPECT_TRUE(disconnected);
}

}  // namespace
}  // namespace page_pool_tests
