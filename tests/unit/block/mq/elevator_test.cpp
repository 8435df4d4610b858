// The scheduler framework with the FIFO test scheduler: registration, the
// "scheduler" attribute's show and store, merges through the hash and the
// sort tree, insert merges, and the hash and tree helpers themselves.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/completion.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/mutex.h>
#include <orvek/page_alloc.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk.h"
#include "elevator.h"
#include "lib/test_support.h"
#include "mq_disk.h"
#include "test_sched.h"

using namespace orvek;
using blockdev_model::mq_disk;

// Module requests the framework makes, captured.
static std::vector<std::string> module_requests;
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char name[64];
    std::vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    module_requests.push_back(name);
    return -ENOENT;
}

namespace {

struct registered {
    registered() { EXPECT_EQ(elv_register(test_sched::type()), 0); }
    ~registered() { elv_unregister(test_sched::type()); }
};

std::string show(request_queue* q)
{
    char page[4096];
    ssize_t n = elv_iosched_show(q, page);
    return std::string(page, size_t(n > 0 ? n : 0));
}

ssize_t store(request_queue* q, const char* text)
{
    mutex_guard guard(&q->sysfs_lock);
    return elv_iosched_store(q, text, std::strlen(text));
}

struct wr {
    page* pg = nullptr;
    completion done;
    blk_status status = STATUS_OK;
    wr() { init_completion(&done); }
    ~wr()
    {
        if (pg)
            __free_pages(pg, 0);
    }
    static void end_io(bio* b)
    {
        auto* x = static_cast<wr*>(b->private_);
        x->status = b->status;
        complete(&x->done);
        bio_put(b);
    }
    void submit(mq_disk& d, u64 sector)
    {
        pg = alloc_page(GFP_KERNEL);
        bio* b = bio_alloc(d.bdev(), 1, REQ_OP_WRITE, GFP_KERNEL);
        b->iter.sector = sector;
        EXPECT_EQ(bio_add_page(b, pg, 4096, 0), 4096u);
        b->private_ = this;
        b->end_io = end_io;
        submit_bio(b);
    }
    bool wait() { return wait_for_completion_timeout(&done, 10 * HZ) > 0; }
};

}  // namespace

TEST(Elevator, RegistrationErrorsTable)
{
    registered reg;
    struct row {
        const char* name;
        const char* alias;
        bool finish, insert, dispatch;
        size_t icq_size, icq_align;
        int result;
    };
    const row rows[] = {
        {"noFinish", nullptr, false, true, true, 0, 0, -EINVAL},
        {"noInsert", nullptr, true, false, true, 0, 0, -EINVAL},
        {"noDispatch", nullptr, true, true, false, 0, 0, -EINVAL},
        {"smallicq", nullptr, true, true, true, 4, 4, -EINVAL},
        {"badalign", nullptr, true, true, true, 64, 1, -EINVAL},
        {"testfifo", nullptr, true, true, true, 0, 0, -EBUSY},
        {"tfifo", nullptr, true, true, true, 0, 0, -EBUSY},  // another's alias
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        elevator_type e = *test_sched::type();
        INIT_LIST_HEAD(&e.list);
        e.elevator_name = r.name;
        e.elevator_alias = r.alias;
        if (!r.finish)
            e.ops.finish_request = nullptr;
        if (!r.insert)
            e.ops.insert_requests = nullptr;
        if (!r.dispatch)
            e.ops.dispatch_request = nullptr;
        e.icq_size = r.icq_size;
        e.icq_align = r.icq_align;
        EXPECT_EQ(elv_register(&e), r.result);
        EXPECT_EQ(e.icq_cache, nullptr);
    }
    // One with a per-context record gets its cache, named after it.
    elevator_type e = *test_sched::type();
    INIT_LIST_HEAD(&e.list);
    e.elevator_name = "withicq";
    e.elevator_alias = nullptr;
    e.icq_size = 64;
    e.icq_align = 8;
    libtest::log_capture log;
    ASSERT_EQ(elv_register(&e), 0);
    EXPECT_NE(log.text().find("io scheduler withicq registered"), std::string::npos);
    EXPECT_NE(e.icq_cache, nullptr);
    EXPECT_STREQ(e.icq_cache_name, "withicq_io_cq");
    elv_unregister(&e);
    EXPECT_EQ(e.icq_cache, nullptr);
}

TEST(Elevator, TheSchedulerAttribute)
{
    mq_disk d;
    request_queue* q = d.queue();
    // Nothing registered: only "none".
    EXPECT_EQ(show(q), "[none] \n");
    registered reg;
    EXPECT_EQ(show(q), "[none] testfifo \n");
    // A queue not yet registered takes no choice, not even "none".
    EXPECT_EQ(store(q, "testfifo"), -ENOENT);
    EXPECT_EQ(store(q, "none"), -ENOENT);
    blk_queue_flag_set(QF_REGISTERED, q);
    EXPECT_EQ(store(q, "none\n"), 5);
    EXPECT_EQ(store(q, "none"), 4);
    EXPECT_EQ(q->elevator, nullptr);
    module_requests.clear();
    EXPECT_EQ(store(q, "mq-deadline"), -EINVAL);
    ASSERT_EQ(module_requests.size(), 1u);
    EXPECT_EQ(module_requests[0], "mq-deadline-iosched");
    // Only the first 15 characters of a name count.
    EXPECT_EQ(store(q, "abcdefghijklmnopqrst"), -EINVAL);
    EXPECT_EQ(module_requests.back(), "abcdefghijklmno-iosched");
    EXPECT_EQ(store(q, "  testfifo \n"), 12);
    EXPECT_EQ(show(q), "none [testfifo] \n");
    EXPECT_NE(q->elevator, nullptr);
    EXPECT_EQ(q->nr_requests, 2 * 16u);
    // The alias is the same scheduler: nothing changes.
    elevator_queue* before = queue_elevator(q);
    EXPECT_EQ(store(q, "tfifo"), 5);
    EXPECT_EQ(queue_elevator(q), before);
    EXPECT_EQ(store(q, "none"), 4);
    EXPECT_EQ(q->elevator, nullptr);
    EXPECT_EQ(q->nr_requests, 16u);
    EXPECT_EQ(show(q), "[none] testfifo \n");
    // Required features the scheduler lacks hide it.
    q->required_elevator_features = 0x4;
    EXPECT_EQ(show(q), "[none] \n");
    EXPECT_EQ(store(q, "testfifo"), -EINVAL);
    q->required_elevator_features = 0;
    blk_queue_flag_clear(QF_REGISTERED, q);
    // A tag set without schedulers shows and takes nothing.
    d.set()->flags |= BLK_MQ_F_NO_SCHED;
    EXPECT_EQ(show(q), "none\n");
    EXPECT_EQ(store(q, "testfifo"), 8);
    EXPECT_EQ(q->elevator, nullptr);
    d.set()->flags &= ~BLK_MQ_F_NO_SCHED;
}

// Bios and requests merge through the scheduler: back merges found by the
// hash, front merges by the sort tree, and a request that comes to touch
// its successor swallows it.
TEST(Elevator, MergesThroughTheHashAndTheSortTree)
{
    registered reg;
    mq_disk d({.queue_depth = 16});
    request_queue* q = d.queue();
    {
        mutex_guard guard(&q->sysfs_lock);
        ASSERT_EQ(elevator_switch(q, test_sched::type()), 0);
    }
    blk_mq_quiesce_queue(q);
    std::vector<std::unique_ptr<wr>> ios;
    auto submit = [&](u64 sector) {
        ios.push_back(std::make_unique<wr>());
        ios.back()->submit(d, sector);
    };
    submit(0);
    submit(8);    // back merge into 0
    submit(24);
    submit(48);   // alone
    submit(16);   // back merge into 0..16, which then swallows 24
    submit(40);   // front merge into 48
    test_sched::fifo_data* fd = test_sched::data_of(q);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->inserted, 3u);
    EXPECT_EQ(fd->bio_merges, 3u);
    EXPECT_EQ(fd->merged_away, 1u);
    EXPECT_EQ(fd->fifo.size(), 2u);
    EXPECT_TRUE(d.calls().empty());
    blk_mq_unquiesce_queue(q);
    for (auto& x : ios) {
        ASSERT_TRUE(x->wait());
        EXPECT_EQ(x->status, STATUS_OK);
    }
    ASSERT_EQ(d.calls().size(), 2u);
    EXPECT_EQ(d.calls()[0].sector, 0u);
    EXPECT_EQ(d.calls()[0].bytes, 4u * 4096);
    EXPECT_EQ(d.calls()[1].sector, 40u);
    EXPECT_EQ(d.calls()[1].bytes, 2u * 4096);
    // The request merged away was handed back too.
    EXPECT_EQ(fd->finished, 3u);
    d.drain();
    EXPECT_EQ(d.busy_tags(), 0u);
    mutex_guard guard(&q->sysfs_lock);
    elevator_disable(q);
}

// Requests inserted from a plug merge into hashed requests they continue.
TEST(Elevator, InsertMergesJoinPluggedRequests)
{
    registered reg;
    mq_disk d({.queue_depth = 16});
    request_queue* q = d.queue();
    {
        mutex_guard guard(&q->sysfs_lock);
        ASSERT_EQ(elevator_switch(q, test_sched::type()), 0);
    }
    std::vector<std::unique_ptr<wr>> ios;
    blk_plug plug;
    blk_start_plug(&plug);
    for (u64 sector : {0, 100, 8}) {  // 8 is next to an older plugged request
        ios.push_back(std::make_unique<wr>());
        ios.back()->submit(d, sector);
    }
    EXPECT_EQ(plug.rq_count, 3u);
    EXPECT_TRUE(plug.has_elevator);
    blk_finish_plug(&plug);
    for (auto& x : ios) {
        ASSERT_TRUE(x->wait());
        EXPECT_EQ(x->status, STATUS_OK);
    }
    test_sched::fifo_data* fd = test_sched::data_of(q);
    EXPECT_EQ(fd->merged_away, 1u);
    ASSERT_EQ(d.calls().size(), 2u);
    EXPECT_EQ(d.calls()[0].sector, 0u);
    EXPECT_EQ(d.calls()[0].bytes, 8192u);
    EXPECT_EQ(d.calls()[1].sector, 100u);
    d.drain();
    mutex_guard guard(&q->sysfs_lock);
    elevator_disable(q);
}

// The hash finds only exact 64-bit end sectors; entries that stopped being
// mergeable leave it on the way; the tree keeps equal starts in insertion
// order.
TEST(Elevator, HashAndTreeHelpers)
{
    registered reg;
    mq_disk d({.queue_depth = 8});
    request_queue* q = d.queue();
    {
        mutex_guard guard(&q->sysfs_lock);
        ASSERT_EQ(elevator_switch(q, test_sched::type()), 0);
    }
    request* a = blk_mq_alloc_request(q, REQ_OP_WRITE, 0);
    request* b = blk_mq_alloc_request(q, REQ_OP_WRITE, 0);
    request* c = blk_mq_alloc_request(q, REQ_OP_WRITE, 0);
    // a ends at 2^32 + 8, b at 8: the same bucket.
    a->sector = (1ull << 32);
    a->data_len = 4096;
    b->sector = 0;
    b->data_len = 4096;
    INIT_HLIST_NODE(&a->hash);
    INIT_HLIST_NODE(&b->hash);
    elv_rqhash_add(q, a);
    elv_rqhash_add(q, b);
    EXPECT_TRUE(a->rq_flags & RQF_HASHED);
    EXPECT_EQ(elv_rqhash_find(q, 8), b);
    EXPECT_EQ(elv_rqhash_find(q, (1ull << 32) + 8), a);
    EXPECT_EQ(elv_rqhash_find(q, 16), nullptr);
    b->cmd_flags |= OPF_NOMERGE;
    EXPECT_EQ(elv_rqhash_find(q, 8), nullptr);
    EXPECT_FALSE(b->rq_flags & RQF_HASHED);
    elv_rqhash_del(q, a);
    EXPECT_FALSE(a->rq_flags & RQF_HASHED);

    rb_root root{};
    a->sector = 50;
    b->sector = 50;
    c->sector = 10;
    for (request* rq : {a, b, c}) {
        RB_CLEAR_NODE(&rq->rb);
        elv_rb_add(&root, rq);
    }
    EXPECT_EQ(elv_rb_find(&root, 10), c);
    EXPECT_EQ(elv_rb_find(&root, 20), nullptr);
    EXPECT_EQ(elv_rb_latter_request(q, c), a);
    EXPECT_EQ(elv_rb_latter_request(q, a), b);  // equal keys in insertion order
    EXPECT_EQ(elv_rb_former_request(q, a), c);
    EXPECT_EQ(elv_rb_latter_request(q, b), nullptr);
    for (request* rq : {a, b, c}) {
        elv_rb_del(&root, rq);
        EXPECT_TRUE(RB_EMPTY_NODE(&rq->rb));
    }
    for (request* rq : {a, b, c}) {
        rq->data_len = 0;
        blk_mq_free_request(rq);
    }
    mutex_guard guard(&q->sysfs_lock);
    elevator_disable(q);
}

// The default at disk registration: "mq-deadline" when it is there, unless
// the set asks for none by default; with required features the first type
// offering them.
TEST(Elevator, TheDefaultChoice)
{
    elevator_type deadline = *test_sched::type();
    INIT_LIST_HEAD(&deadline.list);
    deadline.elevator_name = "mq-deadline";
    deadline.elevator_alias = nullptr;
    ASSERT_EQ(elv_register(&deadline), 0);
    elevator_type featured = *test_sched::type();
    INIT_LIST_HEAD(&featured.list);
    featured.elevator_name = "featured";
    featured.elevator_alias = nullptr;
    featured.elevator_features = 0x3;
    ASSERT_EQ(elv_register(&featured), 0);
    struct row {
        u32 set_flags;
        unsigned required;
        const char* chosen;  // null: none
    };
    const row rows[] = {
        {0, 0, "mq-deadline"},
        {BLK_MQ_F_NO_SCHED_BY_DEFAULT, 0, nullptr},
        {BLK_MQ_F_NO_SCHED, 0, nullptr},
        {0, 0x2, "featured"},
        {0, 0x4, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.set_flags) + " " + std::to_string(r.required));
        mq_disk d;
        request_queue* q = d.queue();
        d.set()->flags |= r.set_flags;
        q->required_elevator_features = r.required;
        elevator_init_mq(q);
        elevator_queue* eq = queue_elevator(q);
        if (!r.chosen) {
            EXPECT_EQ(eq, nullptr);
        } else {
            ASSERT_NE(eq, nullptr);
            EXPECT_STREQ(eq->type->elevator_name, r.chosen);
            // An instance already there stays.
            elevator_init_mq(q);
            EXPECT_EQ(queue_elevator(q), eq);
            mutex_guard guard(&q->sysfs_lock);
            elevator_disable(q);
        }
        d.set()->flags &= ~r.set_flags;
    }
    elv_unregister(&featured);
    elv_unregister(&deadline);
}

// Changing the queue depth: driver tags only shrink; a scheduler's tags
// may grow, and the scheduler hears of it.
TEST(Elevator, DepthChangesWithAndWithoutAScheduler)
{
    mq_disk d({.queue_depth = 16});
    request_queue* q = d.queue();
    blk_mq_hw_ctx* hctx = q->hctx_table[0];
    EXPECT_EQ(blk_mq_update_nr_requests(q, 16), 0);
    EXPECT_EQ(blk_mq_update_nr_requests(q, 8), 0);
    EXPECT_EQ(q->nr_requests, 8u);
    EXPECT_EQ(hctx->tags->bitmap_tags.sb.depth, 8u);
    EXPECT_EQ(blk_mq_update_nr_requests(q, 32), -EINVAL);
    EXPECT_EQ(q->nr_requests, 8u);
    EXPECT_EQ(blk_mq_update_nr_requests(q, 0), -EINVAL);
    // I/O still flows at the smaller depth.
    wr w;
    w.submit(d, 0);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.status, STATUS_OK);

    registered reg;
    static unsigned updated;
    updated = 0;
    elevator_type e = *test_sched::type();
    INIT_LIST_HEAD(&e.list);
    e.elevator_name = "deep";
    e.elevator_alias = nullptr;
    e.ops.depth_updated = [](blk_mq_hw_ctx*) { ++updated; };
    ASSERT_EQ(elv_register(&e), 0);
    {
        mutex_guard guard(&q->sysfs_lock);
        ASSERT_EQ(elevator_switch(q, &e), 0);
    }
    EXPECT_EQ(q->nr_requests, 32u);
    EXPECT_EQ(blk_mq_update_nr_requests(q, 64), 0);
    EXPECT_EQ(q->nr_requests, 64u);
    EXPECT_EQ(hctx->sched_tags->nr_tags, 64u);
    EXPECT_EQ(updated, 1u);
    wr x;
    x.submit(d, 8);
    ASSERT_TRUE(x.wait());
    EXPECT_EQ(x.status, STATUS_OK);
    {
        mutex_guard guard(&q->sysfs_lock);
        elevator_disable(q);
    }
    elv_unregister(&e);
}
