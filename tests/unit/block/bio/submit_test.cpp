// Bio submission: stacked bio-based disks (constant stack depth, lowest
// device first), the checks against the device (read-only, device end,
// partition offset, flush filter, unsupported operations), entering a
// frozen queue and a dead disk, plugs with their callbacks, accounting and
// the name tables.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bio.h>
#include <orvek/blkdev.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/ioprio.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "lib/test_support.h"
#include "ram_disk.h"
#include "test_disks.h"

namespace {

using namespace orvek;
using blktest::partition;
using blktest::stacked_disk;
using blockdev_model::ram_disk;

// Owns one zeroed page for the length of a test. Tests hand out p and wait for their bios, so no
// I/O is using the page when the destructor frees it.
struct one_page {
    page* p = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
    ~one_page() { __free_pages(p, 0); }
    u8* data() { return static_cast<u8*>(page_address(p)); }
};

// A length of zero leaves the bio without a segment, as an empty flush needs. The caller owns the
// bio and has to put it.
bio* data_bio(block_device* bdev, blk_opf_t opf, u64 sector, page* pg, unsigned len)
{
    bio* b = bio_alloc(bdev, 1, opf, GFP_KERNEL);
    b->iter.sector = sector;
    if (len) {
        EXPECT_EQ(bio_add_page(b, pg, len, 0), len);
    }
    return b;
}

// Submits and waits; returns the error number.
int run(block_device* bdev, blk_opf_t opf, u64 sector, page* pg, unsigned len)
{
    bio* b = data_bio(bdev, opf, sector, pg, len);
    // Returns only after the bio has ended, so it can be put right away and the caller may reuse
    // or free the page.
    int err = submit_bio_wait(b);
    bio_put(b);
    return err;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping occurrences count as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(Submit, AThousandStackedDisksRemapInALoopAtConstantDepth)
{
    constexpr int N = 1000;
    ram_disk d({.nr_sectors = 4096});
    // Filled from the last disk down, because each constructor needs the device below it. Declared
    // after the RAM disk, so the stack is destroyed before the disk it rests on.
    std::vector<std::unique_ptr<stacked_disk>> disks(N);
    // Disk i remaps to disk i + 1 one sector further on; the last to the
    // RAM disk.
    for (int i = N - 1; i >= 0; --i)
        disks[i] = std::make_unique<stacked_disk>(i, i == N - 1 ? d.bdev() : disks[i + 1]->bdev(), 1, 2048);
    // The record is static and shared by all stacked disks, so a test clears it after setting up
    // and before submitting.
    stacked_disk::calls.clear();
    one_page mem;
    std::memset(mem.data(), 0x5a, 4096);
    EXPECT_EQ(run(disks[0]->bdev(), REQ_OP_WRITE, 8, mem.p, 4096), 0);

    ASSERT_EQ(stacked_disk::calls.size(), size_t(N));
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(stacked_disk::calls[i].disk, i);
        // A hook records the sector before its own remap, so disk 0 sees 8 and disk 999 sees 1007.
        // The last remap makes it 1008 on the RAM disk.
        EXPECT_EQ(stacked_disk::calls[i].sector, u64(8 + i));
        // Every hook runs from the same submission loop, at the same depth.
        ASSERT_EQ(stacked_disk::calls[i].stack, stacked_disk::calls[0].stack) << i;
    }
    ASSERT_EQ(d.bios().size(), 1u);
    EXPECT_EQ(d.bios()[0].sector, u64(8 + N));
    EXPECT_EQ(d.sector_data(8 + N)[0], 0x5a);
    EXPECT_EQ(d.sector_data(8 + N)[4095], 0x5a);
}

// Shared between the completion and the waiting test. Calls are counted rather than flagged, so
// that a bio ended twice is noticed.
struct end_count {
    int calls = 0;
    blk_status status = STATUS_OK;
    waitqueue_head wq;
};

// Raises the counter before waking, because the waiter sleeps on calls > 0 and checks it again
// when woken. The bio is not put here; the submitter still holds it.
void count_end(bio* b)
{
    auto* c = static_cast<end_count*>(b->private_);
    c->calls++;
    c->status = b->status;
    wake_up_all(&c->wq);
}

TEST(Submit, BiosForLowerDevicesGoBeforeTheSameDevicesRemainder)
{
    ram_disk d({.nr_sectors = 4096});
    stacked_disk mid(1, d.bdev(), 0, 4096);
    stacked_disk top(0, mid.bdev(), 0, 4096);
    top.split_to_limits(true);
    // The bio of 16384 bytes has 32 sectors, so a limit of 8 cuts it into four pieces of 4096
    // bytes.
    blk_queue_max_hw_sectors(top.queue(), 8);
    stacked_disk::calls.clear();

    page* pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
    bio* b = bio_alloc(top.bdev(), 4, REQ_OP_WRITE, GFP_KERNEL);
    ASSERT_EQ(bio_add_page(b, pages, 16384, 0), 16384u);
    end_count ends;
    init_waitqueue_head(&ends.wq);
    b->end_io = count_end;
    b->private_ = &ends;
    submit_bio(b);
    wait_event(ends.wq, ends.calls > 0);
    // The end count is checked only after this, so that an extra completion arriving late would
    // still be counted.
    d.drain();

    // Each piece cut off at the top reaches the middle disk before the top
    // sees the rest of the bio.
    std::vector<std::pair<int, unsigned long long>> seen;
    for (const auto& c : stacked_disk::calls)
        seen.push_back({c.disk, c.sector});
    // Neither disk shifts the sector, so the pairs differ only in the disk. If the remainder went
    // first, the list would begin {0, 0}, {0, 8}.
    std::vector<std::pair<int, unsigned long long>> want = {{0, 0}, {1, 0}, {0, 8}, {1, 8}, {0, 16}, {1, 16}, {0, 24}, {1, 24}};
    EXPECT_EQ(seen, want);
    ASSERT_EQ(d.bios().size(), 4u);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(d.bios()[i].sector, 8u * i);
        EXPECT_EQ(d.bios()[i].size, 4096u);
        // The pieces cut off cannot merge any more; the rest of the bio can.
        EXPECT_EQ(bool(d.bios()[i].opf & OPF_NOMERGE), i < 3) << i;
    }
    // Four pieces reach the disk, but the submitter's end_io runs once, for the bio as a whole.
    EXPECT_EQ(ends.calls, 1);
    EXPECT_EQ(ends.status, STATUS_OK);
    bio_put(b);
    __free_pages(pages, 2);
}

TEST(Submit, AReadOnlyDeviceRecordWarnsOnceAndWritesGoThrough)
{
    ram_disk d({.nr_sectors = 8192});
    partition p1(d, 2048, 1024, 1), p2(d, 4096, 1024, 2);
    // The flag is set on the device record alone. It produces a warning but does not stop the
    // write, which the return value of 0 and the disk's write count confirm.
    p1.bdev.bd_read_only = true;
    p2.bdev.bd_read_only = true;
    one_page mem;
    libtest::log_capture log;
    const std::string warn = "Trying to write to read-only block-device";

    // An empty flush does not count as a write to warn about.
    EXPECT_EQ(run(&p1.bdev, REQ_OP_WRITE | OPF_PREFLUSH, 0, mem.p, 0), 0);
    EXPECT_EQ(count_of(log.text(), warn), 0u);
    EXPECT_FALSE(p1.bdev.bd_ro_warned);

    EXPECT_EQ(run(&p1.bdev, REQ_OP_WRITE, 0, mem.p, 512), 0);
    EXPECT_EQ(run(&p1.bdev, REQ_OP_WRITE, 8, mem.p, 512), 0);
    // Two writes give one message, because the first sets bd_ro_warned on that partition. The
    // second partition has its own mark and warns once more.
    EXPECT_EQ(count_of(log.text(), warn), 1u);
    EXPECT_EQ(run(&p2.bdev, REQ_OP_WRITE, 0, mem.p, 512), 0);
    EXPECT_EQ(count_of(log.text(), warn), 2u);
    // Reads never warn.
    EXPECT_EQ(run(&p2.bdev, REQ_OP_READ, 0, mem.p, 512), 0);
    EXPECT_EQ(count_of(log.text(), warn), 2u);
    // Two writes to the first partition and one to the second. The empty flush and the read do not
    // count.
    EXPECT_EQ(d.writes(), 3u);

    // A read-only whole disk makes its partitions read-only too.
    partition p3(d, 6144, 1024, 3);
    // The third partition's own flag is never set, so its warning can only come from the whole
    // disk's flag.
    d.bdev()->bd_read_only = true;
    EXPECT_EQ(run(&p3.bdev, REQ_OP_WRITE, 0, mem.p, 512), 0);
    EXPECT_EQ(count_of(log.text(), warn), 3u);
    d.bdev()->bd_read_only = false;
}

TEST(Submit, BeyondTheEndFailsWithARateLimitedMessage)
{
    // Small on purpose: 8 sectors from 60 would end at 68, past the limit of 64, while 8 from 56
    // end exactly on it.
    ram_disk d({.nr_sectors = 64});
    one_page mem;
    // Start a fresh interval of the message's rate limit.
    msleep(6000);
    libtest::log_capture log;
    const std::string msg = "attempt to access beyond end of device";
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(run(d.bdev(), REQ_OP_READ, 60, mem.p, 4096), -EIO);
    // The limit lets ten messages through in one interval and drops the other five, but all 15
    // reads still fail.
    EXPECT_EQ(count_of(log.text(), msg), 10u);
    EXPECT_NE(log.text().find("ram0: rw=2048, sector=60, nr_sectors = 8 limit=64"), std::string::npos);
    EXPECT_EQ(d.bios().size(), 0u);
    // Outlasts the interval again, so the next failure is logged and the count goes from 10 to 11.
    msleep(6000);
    EXPECT_EQ(run(d.bdev(), REQ_OP_WRITE, 64, mem.p, 512), -EIO);
    EXPECT_EQ(count_of(log.text(), msg), 11u);

    // No sectors: the check passes whatever the position, and a bio that
    // just fits passes too.
    EXPECT_EQ(run(d.bdev(), REQ_OP_READ, 56, mem.p, 4096), 0);
    // Position 1000 lies far past the 64 sectors, yet a bio without sectors reaches the disk.
    // Together with the read that just fits, that makes two.
    bio* empty = data_bio(d.bdev(), REQ_OP_READ, 1000, mem.p, 0);
    submit_bio_wait(empty);
    bio_put(empty);
    EXPECT_EQ(d.bios().size(), 2u);
}

TEST(Submit, APartitionOffsetIsAddedOnceAndMarksTheBioRemapped)
{
    ram_disk d({.nr_sectors = 8192});
    // Starts at sector 2048 and is 2048 long, so sector 16 becomes 2064. A read of 8 at 2044 would
    // end at 2052, past the partition though well inside the disk.
    partition part(d, 2048, 2048);
    one_page mem;
    std::memset(mem.data(), 0x3c, 4096);
    bio* b = data_bio(&part.bdev, REQ_OP_WRITE, 16, mem.p, 4096);
    EXPECT_EQ(submit_bio_wait(b), 0);
    // The flag records that the sector already counts from the start of the disk. Without it a
    // second submission would add the offset again and land on 2064 + 2048 = 4112.
    EXPECT_TRUE(bio_flagged(b, BIOF_REMAPPED));
    EXPECT_EQ(b->iter.sector, 2064u);
    // Resubmitting the same bio does not add the offset again.
    EXPECT_EQ(submit_bio_wait(b), 0);
    bio_put(b);
    ASSERT_EQ(d.bios().size(), 2u);
    EXPECT_EQ(d.bios()[0].sector, 2064u);
    EXPECT_EQ(d.bios()[1].sector, 2064u);
    EXPECT_EQ(d.sector_data(2064)[0], 0x3c);

    // The end check is against the partition's own size.
    EXPECT_EQ(run(&part.bdev, REQ_OP_READ, 2044, mem.p, 4096), -EIO);
}

TEST(Submit, SubmissionCountsPagingEventsAndFillsInThePriority)
{
    ram_disk d;
    one_page mem;
    // The counters are global and earlier I/O has moved them, so only the differences are
    // compared.
    unsigned long in = vm_event_states.event[PGPGIN], out = vm_event_states.event[PGPGOUT];
    bio* r = data_bio(d.bdev(), REQ_OP_READ, 0, mem.p, 4096);
    EXPECT_EQ(submit_bio_wait(r), 0);
    // No priority class given: the task's own.
    EXPECT_EQ(r->ioprio, u16(__get_task_ioprio(current)));
    // The class sits above bit 13. It must not be zero after submission, which shows that the
    // unset priority was filled in.
    EXPECT_NE(r->ioprio >> 13, 0);
    bio_put(r);
    bio* w = data_bio(d.bdev(), REQ_OP_WRITE, 0, mem.p, 1024);
    // Class 1 with level 3. A bio that brings its own class keeps its priority unchanged.
    w->ioprio = u16(1 << 13 | 3);
    EXPECT_EQ(submit_bio_wait(w), 0);
    EXPECT_EQ(w->ioprio, u16(1 << 13 | 3));
    bio_put(w);
    // The events count sectors, not bios: 4096 bytes read are 8 and 1024 bytes written are 2.
    EXPECT_EQ(vm_event_states.event[PGPGIN] - in, 8u);
    EXPECT_EQ(vm_event_states.event[PGPGOUT] - out, 2u);
}

TEST(Submit, TheOperationAndFlushFilterTable)
{
    ram_disk d({.nr_sectors = 1024});
    one_page mem;
    // Each row is one bio against one cache setting. Without a write cache the flush flags are
    // stripped, and a bio with nothing else to do ends well without reaching the disk; with a
    // cache the flags must arrive.
    struct {
        const char* what;
        bool write_cache;
        blk_opf_t opf;
        unsigned len;
        int err;
        bool reaches_disk;
        blk_opf_t flags_seen;  // flags the disk must see (when reached)
        blk_opf_t flags_gone;  // flags the disk must not see
    } cases[] = {
        {"empty flush, no cache", false, REQ_OP_WRITE | OPF_PREFLUSH, 0, 0, false, 0, 0},
        {"flush with data, no cache", false, REQ_OP_WRITE | OPF_PREFLUSH | OPF_FUA, 512, 0, true, OPF_SYNC,
         OPF_PREFLUSH | OPF_FUA},
        {"flush with data, cache", true, REQ_OP_WRITE | OPF_PREFLUSH | OPF_FUA, 512, 0, true,
         OPF_PREFLUSH | OPF_FUA, 0},
        {"empty flush, cache", true, REQ_OP_WRITE | OPF_PREFLUSH, 0, 0, true, OPF_PREFLUSH, 0},
        {"flush flag on a read", true, REQ_OP_READ | OPF_FUA, 512, -EIO, false, 0, 0},
        {"discard without a limit", false, REQ_OP_DISCARD, 0, -EOPNOTSUPP, false, 0, 0},
        {"secure erase without a limit", false, REQ_OP_SECURE_ERASE, 0, -EOPNOTSUPP, false, 0, 0},
        {"write zeroes without a limit", false, REQ_OP_WRITE_ZEROES, 0, -EOPNOTSUPP, false, 0, 0},
        {"flush operation", false, REQ_OP_FLUSH, 0, -EOPNOTSUPP, false, 0, 0},
        {"zone append", false, REQ_OP_ZONE_APPEND, 512, -EOPNOTSUPP, false, 0, 0},
        {"driver private", false, REQ_OP_DRV_IN, 0, -EOPNOTSUPP, false, 0, 0},
        {"unknown code", false, 40, 0, -EOPNOTSUPP, false, 0, 0},
        {"polled without poll support", false, REQ_OP_READ | OPF_POLLED, 512, 0, true, 0, OPF_POLLED},
    };
    for (const auto& c : cases) {
        d.set_write_cache(c.write_cache, false);
        // Empties the record so that each row finds either no bio or just its own.
        d.clear_record();
        bio* b = bio_alloc(d.bdev(), 1, c.opf, GFP_KERNEL);
        if (c.len)
            __bio_add_page(b, mem.p, c.len, 0);
        EXPECT_EQ(submit_bio_wait(b), c.err) << c.what;
        bio_put(b);
        // Has to stop the test on a mismatch, because the checks below read the first recorded
        // bio.
        ASSERT_EQ(d.bios().size(), c.reaches_disk ? 1u : 0u) << c.what;
        if (c.reaches_disk) {
            // All the wanted flags must be present, while further flags in the operation word do
            // not matter.
            EXPECT_EQ(d.bios()[0].opf & c.flags_seen, c.flags_seen) << c.what;
            EXPECT_EQ(d.bios()[0].opf & c.flags_gone, 0u) << c.what;
        }
    }
    d.set_write_cache(false, false);
}

TEST(Submit, NoWaitNeedsTheQueuesConsent)
{
    ram_disk d;
    one_page mem;
    // A queue without this flag gives no promise to avoid sleeping, so the bio is refused with
    // -EOPNOTSUPP. That is not the -EAGAIN of a queue that is merely frozen.
    blk_queue_flag_clear(QF_NOWAIT, d.queue());
    EXPECT_EQ(run(d.bdev(), REQ_OP_READ | OPF_NOWAIT, 0, mem.p, 512), -EOPNOTSUPP);
    EXPECT_EQ(d.bios().size(), 0u);
    blk_queue_flag_set(QF_NOWAIT, d.queue());
    EXPECT_EQ(run(d.bdev(), REQ_OP_READ | OPF_NOWAIT, 0, mem.p, 512), 0);
}

// Raises the depth before killing the reference, so whoever finds the reference dead also finds
// the reason to wait. It does not wait for present users to leave, and must be paired with
// unfreeze before the next freeze.
void freeze(request_queue* q)
{
    q->mq_freeze_depth++;
    percpu_ref_kill(&q->usage_counter);
}

// Wakes last: sleepers check the queue's state again when woken and must find it already thawed.
void unfreeze(request_queue* q)
{
    q->mq_freeze_depth--;
    percpu_ref_resurrect(&q->usage_counter);
    wake_up_all(&q->mq_freeze_wq);
}

// Thaws the queue from a workqueue while the test itself is asleep in submission. The work must be
// embedded here, since container_of gets from it back to the queue.
struct unfreeze_later {
    delayed_work work;
    request_queue* q;
    static void fn(work_struct* w)
    {
        auto* self = container_of(to_delayed_work(w), unfreeze_later, work);
        unfreeze(self->q);
    }
};

// Does nothing but end pm-only, so blk_clear_pm_only itself has to wake the sleeping submitter.
struct clear_pm_only_later {
    delayed_work work;
    request_queue* q;
    static void fn(work_struct* w)
    {
        auto* self = container_of(to_delayed_work(w), clear_pm_only_later, work);
        blk_clear_pm_only(self->q);
    }
};

TEST(Submit, EnteringAFrozenQueueAndADeadDisk)
{
    ram_disk d;
    one_page mem;
    freeze(d.queue());
    // A bio that may not wait is still completed, with -EAGAIN, so submit_bio_wait returns
    // although the queue stays frozen.
    bio* b = data_bio(d.bdev(), REQ_OP_READ | OPF_NOWAIT, 0, mem.p, 512);
    EXPECT_EQ(submit_bio_wait(b), -EAGAIN);
    EXPECT_TRUE(bio_flagged(b, BIOF_QUIET));
    bio_put(b);
    EXPECT_EQ(d.bios().size(), 0u);

    // A waiting bio sleeps until the queue thaws.
    unfreeze_later later;
    INIT_DELAYED_WORK(&later.work, unfreeze_later::fn);
    later.q = d.queue();
    // Read before the work is scheduled, so at least 20 ticks must have passed when the held-back
    // bio completes.
    unsigned long start = jiffies;
    schedule_delayed_work(&later.work, 20);
    EXPECT_EQ(run(d.bdev(), REQ_OP_READ, 0, mem.p, 512), 0);
    EXPECT_GE(jiffies - start, 20u);
    EXPECT_EQ(d.bios().size(), 1u);

    // A dead disk fails both kinds at once.
    freeze(d.queue());
    // The queue is still frozen and no thaw is scheduled, so a bio that is allowed to wait would
    // sleep forever if the dead state did not end it.
    set_bit(GD_DEAD, &d.disk()->state);
    EXPECT_EQ(run(d.bdev(), REQ_OP_READ | OPF_NOWAIT, 0, mem.p, 512), -EIO);
    EXPECT_EQ(run(d.bdev(), REQ_OP_READ, 0, mem.p, 512), -EIO);
    EXPECT_EQ(d.bios().size(), 1u);
    // Cleared before the thaw, because the same disk is used again below.
    clear_bit(GD_DEAD, &d.disk()->state);
    unfreeze(d.queue());

    // A pm-only queue holds bios back like a freeze.
    blk_set_pm_only(d.queue());
    EXPECT_EQ(run(d.bdev(), REQ_OP_READ | OPF_NOWAIT, 0, mem.p, 512), -EAGAIN);
    EXPECT_EQ(blk_queue_enter(d.queue(), BLK_MQ_REQ_NOWAIT), -EAGAIN);
    // Power-management requests still get in while others are held back. A successful enter takes
    // a reference, which blk_queue_exit has to return.
    EXPECT_EQ(blk_queue_enter(d.queue(), BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_PM), 0);
    blk_queue_exit(d.queue());
    blk_clear_pm_only(d.queue());
    EXPECT_EQ(blk_queue_enter(d.queue(), 0), 0);
    blk_queue_exit(d.queue());

    // A waiting bio sleeps until pm-only ends, not only until a thaw.
    blk_set_pm_only(d.queue());
    clear_pm_only_later pm_later;
    INIT_DELAYED_WORK(&pm_later.work, clear_pm_only_later::fn);
    pm_later.q = d.queue();
    start = jiffies;
    size_t before = d.bios().size();
    schedule_delayed_work(&pm_later.work, 20);
    EXPECT_EQ(run(d.bdev(), REQ_OP_READ, 0, mem.p, 512), 0);
    EXPECT_GE(jiffies - start, 20u);
    EXPECT_EQ(d.bios().size(), before + 1);
}

// The callback structure must stay the first member, because the casts treat its address as that
// of the record. The memory comes from blk_check_plugged without a constructor, so the members
// have to be plain data.
struct plug_record {
    blk_plug_cb cb;
    std::vector<std::string>* log;
    const char* name;
    bool add_another;
};

// Shared by the plug tests, which clear it before they begin.
std::vector<std::string> plug_log;

// Runs once for each record when the plug is flushed and owns the record from then on. The suffix
// shows whether a sleeping task or blk_finish_plug caused the flush.
void plug_callback(blk_plug_cb* cb, bool from_schedule)
{
    auto* r = reinterpret_cast<plug_record*>(cb);
    r->log->push_back(std::string(r->name) + (from_schedule ? "/sched" : ""));
    if (r->add_another) {
        auto* n = reinterpret_cast<plug_record*>(blk_check_plugged(plug_callback, &plug_log, sizeof(plug_record)));
        if (n) {
            // add_another is left as it was handed over. It has to be false there, or the flush
            // would go on adding records.
            n->log = &plug_log;
            n->name = "added";
        }
    }
    // Frees the whole record, since cb is at its start; r must not be touched afterwards.
    kfree(cb);
}

// The callback and key together identify a record: asking again returns the existing one and sets
// its fields anew. Null means the task has no plug.
plug_record* add_callback(void* key, const char* name, bool add_another = false)
{
    auto* r = reinterpret_cast<plug_record*>(blk_check_plugged(plug_callback, key, sizeof(plug_record)));
    if (r) {
        r->log = &plug_log;
        r->name = name;
        r->add_another = add_another;
    }
    return r;
}

TEST(Plug, NestedPlugsAndCallbacks)
{
    plug_log.clear();
    EXPECT_EQ(add_callback(&plug_log, "none"), nullptr);  // no plug

    blk_plug outer, inner;
    blk_start_plug(&outer);
    EXPECT_EQ(current->plug, &outer);
    int key1, key2;
    plug_record* a = add_callback(&key1, "a");
    ASSERT_NE(a, nullptr);
    // The same callback and key give the same record.
    EXPECT_EQ(add_callback(&key1, "a"), a);
    add_callback(&key2, "b", true);

    // Starting a plug inside another leaves the outer one in charge, so finishing the inner one
    // flushes nothing.
    blk_start_plug(&inner);
    EXPECT_EQ(current->plug, &outer);
    blk_finish_plug(&inner);
    EXPECT_TRUE(plug_log.empty());
    EXPECT_EQ(current->plug, &outer);

    // The list of a and b is run from the newest: b runs and adds a record, then a runs, and the
    // new record follows in another pass.
    blk_finish_plug(&outer);
    EXPECT_EQ(current->plug, nullptr);
    // Newest first; the one added during the flush runs in the same flush.
    std::vector<std::string> want = {"b", "a", "added"};
    EXPECT_EQ(plug_log, want);
}

TEST(Plug, ATaskThatSleepsFlushesItsPlug)
{
    plug_log.clear();
    blk_plug plug;
    blk_start_plug(&plug);
    int key;
    add_callback(&key, "s");
    // Going to sleep flushes the plug but does not end it. The final blk_finish_plug finds nothing
    // left, so the log stays the same.
    msleep(10);
    std::vector<std::string> want = {"s/sched"};
    EXPECT_EQ(plug_log, want);
    blk_finish_plug(&plug);
    EXPECT_EQ(plug_log, want);
}

TEST(Accounting, APartitionCountsOnItselfAndItsDisk)
{
    ram_disk d({.nr_sectors = 8192});
    partition part(d, 2048, 2048);
    block_device* whole = d.bdev();
    // The whole disk is compared with this copy, while the partition is new and counts from zero.
    disk_stats before_whole = whole->bd_stats;
    unsigned long start = bdev_start_io_acct(&part.bdev, REQ_OP_WRITE, jiffies);
    EXPECT_EQ(part.bdev.bd_stats.in_flight[1], 1);
    // I/O in flight is counted on the partition only. The finished I/O and its sectors are added
    // to both.
    EXPECT_EQ(whole->bd_stats.in_flight[1], before_whole.in_flight[1]);
    msleep(50);
    bdev_end_io_acct(&part.bdev, REQ_OP_WRITE, 16, start);
    EXPECT_EQ(part.bdev.bd_stats.in_flight[1], 0);
    EXPECT_EQ(part.bdev.bd_stats.ios[1], 1u);
    EXPECT_EQ(part.bdev.bd_stats.sectors[1], 16u);
    EXPECT_EQ(whole->bd_stats.ios[1], before_whole.ios[1] + 1);
    EXPECT_EQ(whole->bd_stats.sectors[1], before_whole.sectors[1] + 16);
    // The test sleeps for 50 ms but asks for only 40, which leaves room for the start time being
    // counted in whole ticks.
    EXPECT_GE(part.bdev.bd_stats.nsecs[1], 40u * 1000 * 1000);
    // The partition was busy the whole time.
    EXPECT_GE(part.bdev.bd_stats.io_ticks, jiffies - start - 1);
    // Discards have a group of their own.
    start = bdev_start_io_acct(&part.bdev, REQ_OP_DISCARD, jiffies);
    // Index 1 holds writes and index 2 discards, so this one must not raise the write count.
    bdev_end_io_acct(&part.bdev, REQ_OP_DISCARD, 8, start);
    EXPECT_EQ(part.bdev.bd_stats.ios[2], 1u);
    EXPECT_EQ(part.bdev.bd_stats.in_flight[1], 0);
}

TEST(Names, StatusAndOperationTables)
{
    // An error without a status of its own, such as -EPERM here, becomes the general I/O error.
    struct {
        int err;
        blk_status status;
    } to_status[] = {{0, STATUS_OK}, {-EOPNOTSUPP, STATUS_NOT_SUPPORTED}, {-EAGAIN, STATUS_AGAIN},
                     {-EPERM, STATUS_IO_ERROR}, {-ETIMEDOUT, STATUS_TIMEOUT}, {-ENODEV, STATUS_OFFLINE}};
    for (const auto& c : to_status)
        EXPECT_EQ(errno_to_blk_status(c.err), c.status) << c.err;
    EXPECT_STREQ(blk_status_to_str(STATUS_IO_ERROR), "I/O");
    EXPECT_STREQ(blk_status_to_str(STATUS_AGAIN), "nonblocking retry");
    // A status without a name gives a null pointer, while the unknown code 19 gives the text
    // "<null>" and converts to -EIO.
    EXPECT_EQ(blk_status_to_str(STATUS_ZONE_RESOURCE), nullptr);
    EXPECT_STREQ(blk_status_to_str(blk_status(19)), "<null>");
    EXPECT_EQ(blk_status_to_errno(blk_status(19)), -EIO);

    // Code 4 is a gap between named operations and 36 follows the last one listed; both must give
    // the same fallback text.
    struct {
        blk_opf_t op;
        const char* name;
    } ops[] = {{0, "READ"},           {1, "WRITE"},         {2, "FLUSH"},        {3, "DISCARD"},
               {4, "UNKNOWN"},        {5, "SECURE_ERASE"},  {7, "ZONE_APPEND"},  {9, "WRITE_ZEROES"},
               {19, "ZONE_RESET_ALL"}, {34, "DRV_IN"},      {35, "DRV_OUT"},     {36, "UNKNOWN"},
               {255, "UNKNOWN"}};
    for (const auto& c : ops)
        EXPECT_STREQ(blk_op_str(c.op), c.name) << c.op;
}

TEST(Flush, ADeviceWithoutACacheFlushesWithoutIo)
{
    ram_disk d;
    EXPECT_EQ(blkdev_issue_flush(d.bdev()), 0);
    EXPECT_EQ(d.bios().size(), 0u);
    // The cache decides whether there is anything to flush: without it the call succeeds at once,
    // with it one bio goes out.
    d.set_write_cache(true, false);
    EXPECT_EQ(blkdev_issue_flush(d.bdev()), 0);
    ASSERT_EQ(d.bios().size(), 1u);
    // The flush travels as an empty write with the preflush flag, not as the flush operation. The
    // mask leaves out flags that this test does not fix.
    EXPECT_EQ(d.bios()[0].opf & (REQ_OP_MASK | OPF_PREFLUSH | OPF_SYNC), REQ_OP_WRITE | OPF_PREFLUSH | OPF_SYNC);
    EXPECT_EQ(d.bios()[0].size, 0u);
}

}  // namespace
