// Bio sets short of memory: with the slab behind a set failing, sleeping
// allocations still succeed once the reserve refills, non-sleeping ones
// fail, and a stacked disk that needs more bios from its own set than the
// reserve holds completes through the set's rescuer.
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/slab.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "block/bio/test_disks.h"
#include "ram_disk.h"

namespace {

// Caches whose allocations fail.
std::set<orvek::kmem_cache*> failing;
int refused;

}  // namespace

extern "C" void* __real__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(orvek::kmem_cache*, orvek::gfp_t);
extern "C" void* __wrap__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(orvek::kmem_cache* c, orvek::gfp_t gfp)
{
    if (failing.count(c)) {
        ++refused;
        return nullptr;
    }
    return __real__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(c, gfp);
}

namespace {

using namespace orvek;
using blockdev_model::ram_disk;

struct failing_scope {
    explicit failing_scope(kmem_cache* c) : c_(c) { failing.insert(c); }
    ~failing_scope() { failing.erase(c_); }
    kmem_cache* c_;
};

struct put_later {
    delayed_work work;
    bio* b;
    static void fn(work_struct* w)
    {
        auto* self = container_of(to_delayed_work(w), put_later, work);
        bio_put(self->b);
    }
};

TEST(Reserve, SleepingAllocationsWaitForTheReserve)
{
    failing_scope fail(fs_bio_set.bio_slab);
    refused = 0;
    bio* a = bio_alloc(nullptr, 1, REQ_OP_READ, GFP_NOIO);
    bio* b = bio_alloc(nullptr, 1, REQ_OP_READ, GFP_NOIO);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_GE(refused, 2);
    // The reserve of two is spent: an atomic allocation fails.
    EXPECT_EQ(bio_alloc(nullptr, 1, REQ_OP_READ, GFP_ATOMIC), nullptr);
    EXPECT_EQ(fs_bio_set.bio_pool.reserve_count, 0);

    put_later later;
    INIT_DELAYED_WORK(&later.work, put_later::fn);
    later.b = a;
    unsigned long start = jiffies;
    schedule_delayed_work(&later.work, 5);
    bio* c = bio_alloc(nullptr, 1, REQ_OP_READ, GFP_NOIO);
    ASSERT_NE(c, nullptr);
    EXPECT_GE(jiffies - start, 5u);
    EXPECT_EQ(c, a);  // the bio that came back
    bio_put(b);
    bio_put(c);
    EXPECT_EQ(fs_bio_set.bio_pool.reserve_count, 2);
}

// A bio-based disk that cuts every bio into 8-sector clones from its own
// set, each chained to the original and sent on to the lower disk.
struct cutter {
    bioset bs{};
    blktest::stacked_disk disk;
    block_device* lower;
    cutter(block_device* low, u64 nr_sectors) : disk(0, low, 0, nr_sectors), lower(low)
    {
        // A front pad of its own keeps the set's slab apart from others.
        EXPECT_EQ(bioset_init(&bs, 2, 8, BIOSET_NEED_RESCUER), 0);
        static const block_device_ops fops = {.submit_bio = submit, .poll_bio = nullptr};
        disk.disk()->fops = &fops;
        disk.disk()->private_data = this;
    }
    ~cutter() { bioset_exit(&bs); }

    static void submit(bio* b)
    {
        auto* self = static_cast<cutter*>(b->bdev->bd_disk->private_data);
        unsigned sectors = bio_sectors(b);
        for (unsigned at = 0; at < sectors; at += 8) {
            bio* c = bio_alloc_clone(self->lower, b, GFP_NOIO, &self->bs);
            ASSERT_NE(c, nullptr);
            bio_trim(c, at, std::min(8u, sectors - at));
            bio_clear_flag(c, BIOF_REMAPPED);
            bio_chain(c, b);
            submit_bio_noacct(c);
        }
        bio_endio(b);
    }
};

struct done_wait {
    int calls = 0;
    blk_status status = STATUS_OK;
    waitqueue_head wq;
    done_wait() { init_waitqueue_head(&wq); }
};

void done_fn(bio* b)
{
    auto* d = static_cast<done_wait*>(b->private_);
    d->calls++;
    d->status = b->status;
    wake_up_all(&d->wq);
}

TEST(Reserve, AStackedDiskShortOfMemoryCompletesThroughTheRescuer)
{
    ram_disk d({.nr_sectors = 1024});
    cutter top(d.bdev(), 1024);
    page* mem = alloc_pages(GFP_KERNEL, 3);
    u8* m = static_cast<u8*>(page_address(mem));
    for (unsigned i = 0; i < 8 * PAGE_SIZE; ++i)
        m[i] = u8(i * 31 + 7);

    failing_scope fail(top.bs.bio_slab);
    refused = 0;
    bio* b = bio_alloc(top.disk.bdev(), 1, REQ_OP_WRITE, GFP_KERNEL);
    ASSERT_EQ(bio_add_page(b, mem, 8 * PAGE_SIZE, 0), 8 * PAGE_SIZE);
    b->iter.sector = 16;
    done_wait done;
    b->end_io = done_fn;
    b->private_ = &done;
    submit_bio(b);
    wait_event(done.wq, done.calls > 0);
    d.drain();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_OK);
    EXPECT_GE(refused, 8);
    ASSERT_EQ(d.bios().size(), 8u);
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(d.bios()[i].sector, 16u + 8 * i);
        EXPECT_EQ(d.bios()[i].size, 4096u);
    }
    EXPECT_EQ(std::memcmp(d.sector_data(16), m, 8 * PAGE_SIZE), 0);
    bio_put(b);
    __free_pages(mem, 3);
}

}  // namespace
