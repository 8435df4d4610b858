// The "queue" and "mq" directories of added multi-queue disks, read and
// written through sysfs files; the scheduler's "iosched" directory and the
// "bsg" link below "queue"; independent access ranges; and the changes of
// hardware-queue count and CPU hot-plug callbacks of live queues.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/backing-dev.h>
#include <orvek/bio.h>
#include <orvek/blk-mq.h>
#include <orvek/blkdev.h>
#include <orvek/bsg.h>
#include <orvek/debugfs.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/mutex.h>
#include <orvek/page_alloc.h>

#include "blk-mq-tag.h"
#include "blk-mq.h"
#include "blk-rq-qos.h"
#include "blk.h"
#include "block/disk/fs_support.h"
#include "elevator.h"
#include "lib/test_support.h"
#include "test_sched.h"
#include "lib/workqueue_boot.h"

using namespace orvek;

namespace {

std::string read_file(const std::string& path) { return disk_test::read_text(path.c_str()); }
// The result is the number of bytes taken or a negative errno, and a trailing newline counts:
// writing "none\n" gives 5, writing "none" gives 4.
ssize_t write_file(const std::string& path, const std::string& text)
{
    return disk_test::write_text(path.c_str(), text);
}
bool exists(const std::string& path) { return disk_test::path_exists(path.c_str()); }

// Callers fill this with designated initializers, which C++ accepts only in declaration order, so
// moving a field can break existing calls.
struct qdisk_options {
    const char* name = "qd0";
    // Chooses the ops table that has a timeout handler. The queue then has an "io_timeout" file.
    bool timeout_op = false;
    unsigned max_hw_sectors = 1024;  // 512 KiB
    unsigned queue_depth = 8;
    unsigned reserved_tags = 0;
    // With 2, the default map takes hardware queue 0 and the read map takes the others, so at
    // least two hardware queues are needed for the read map to have one.
    unsigned nr_maps = 1;
    unsigned nr_hw_queues = 1;
    // When false, the disk and its queue exist but have no sysfs directory until the test calls
    // add().
    bool add = true;
};

// A multi-queue disk whose driver ends every request at once.
class qdisk {
public:
    // Builds from the bottom up: the tag set first, then the disk with its queue on that set. The
    // name, limits and capacity are in place before the optional add_disk, so the directory starts
    // out with final values. A failed allocation aborts the whole test process instead of failing
    // one test.
    explicit qdisk(const qdisk_options& o = {})
    {
        // The tables are static because the tag set and the disk keep pointers to them, and
        // several disks may share them.
        static const blk_mq_ops ops = {.queue_rq = queue_rq, .map_queues = map_queues};
        static const blk_mq_ops ops_timeout = {.queue_rq = queue_rq, .timeout = timeout, .map_queues = map_queues};
        static const block_device_ops fops = {};
        set_.ops = o.timeout_op ? &ops_timeout : &ops;
        set_.nr_hw_queues = o.nr_hw_queues;
        set_.nr_maps = o.nr_maps;
        set_.queue_depth = o.queue_depth;
        set_.reserved_tags = o.reserved_tags;
        set_.numa_node = -1;
        set_.flags = BLK_MQ_F_SHOULD_MERGE;
        if (blk_mq_alloc_tag_set(&set_))
            std::abort();
        disk_ = blk_mq_alloc_disk(&set_, this);
        if (IS_ERR(disk_))
            std::abort();
        disk_->fops = &fops;
        disk_->flags |= GENHD_FL_NO_PART;
        std::strncpy(disk_->disk_name, o.name, DISK_NAME_LEN - 1);
        blk_queue_max_hw_sectors(disk_->queue, o.max_hw_sectors);
        // The access-range tests depend on these 200 sectors: a valid set of ranges has to end
        // exactly there. io() also needs sector 8 to lie inside.
        set_capacity(disk_, 200);
        if (o.add)
            add();
    }
    // Undoes the constructor in reverse: the disk is deleted only if it is still registered, then
    // its reference is dropped, and the tag set goes last because the disk's queue draws its tags
    // from it.
    ~qdisk()
    {
        if (added_)
            del_gendisk(disk_);
        put_disk(disk_);
        blk_mq_free_tag_set(&set_);
    }
    void add()
    {
        EXPECT_EQ(add_disk(disk_), 0);
        added_ = true;
    }
    // Unregisters the disk but keeps the reference taken at allocation, so disk(), queue() and
    // dir() stay usable until the destructor. Clearing added_ keeps the destructor from deleting
    // the disk a second time.
    void remove()
    {
        del_gendisk(disk_);
        added_ = false;
    }
    gendisk* disk() { return disk_; }
    request_queue* queue() { return disk_->queue; }
    blk_mq_tag_set* set() { return &set_; }
    std::string dir() const { return std::string("/sys/block/") + disk_->disk_name; }
    // Builds the path of a queue attribute: for disk "qro0" and file "nr_requests" it is
    // /sys/block/qro0/queue/nr_requests.
    std::string q(const char* file) const { return dir() + "/queue/" + file; }

    // Reads and writes one sector through the queue: true when both
    // complete with success.
    bool io()
    {
        block_device* bdev = disk_->part0;
        page* pg = alloc_page(GFP_KERNEL);
        bool ok = true;
        // The write goes first and the read reuses its page. Only the completion status is
        // checked, not the data, as the driver moves none.
        for (u32 op : {REQ_OP_WRITE, REQ_OP_READ}) {
            bio* b = bio_alloc(bdev, 1, op, GFP_KERNEL);
            b->iter.sector = 8;
            bio_add_page(b, pg, 512, 0);
            // Once ok is false, the && skips the submission, while bio_put below still releases
            // the bio.
            ok = ok && submit_bio_wait(b) == 0;
            bio_put(b);
        }
        __free_pages(pg, 0);
        return ok;
    }

private:
    // Starts and ends the request inside the dispatch call, so a request is already complete when
    // a synchronous queue run returns. bd->rq must not be touched after blk_mq_end_request.
    static blk_status queue_rq(blk_mq_hw_ctx*, const blk_mq_queue_data* bd)
    {
        blk_mq_start_request(bd->rq);
        blk_mq_end_request(bd->rq, STATUS_OK);
        return STATUS_OK;
    }
    // Would re-arm the timer if a request ever expired. For the tests it matters that the hook is
    // present in the ops table.
    static blk_eh_timer_return timeout(request*) { return BLK_EH_RESET_TIMER; }
    // The default map on the first queue, the read map on the rest.
    static void map_queues(blk_mq_tag_set* set)
    {
        set->map[HCTX_TYPE_DEFAULT].nr_queues = 1;
        set->map[HCTX_TYPE_DEFAULT].queue_offset = 0;
        blk_mq_map_queues(&set->map[HCTX_TYPE_DEFAULT]);
        if (set->nr_maps > 1) {
            // The count is read from the set on each call, so a rebuilt map follows a changed
            // number of queues. With 3 hardware queues the read map covers queues 1 and 2; with 2
            // it covers only queue 1.
            set->map[HCTX_TYPE_READ].nr_queues = set->nr_hw_queues - 1;
            set->map[HCTX_TYPE_READ].queue_offset = 1;
            blk_mq_map_queues(&set->map[HCTX_TYPE_READ]);
        }
    }

    // Value-initialized, so the fields the constructor doesn't assign start as zero. The queue
    // refers to this member, which is why it has to outlive the disk.
    blk_mq_tag_set set_{};
    gendisk* disk_ = nullptr;
    // True while the disk is registered; it tells the destructor whether del_gendisk is still due.
    bool added_ = false;
};

}  // namespace

// Sets limits through the block layer's setters and compares the text of the files. Several files
// convert units from 512-byte sectors: 64 discard sectors read as 32768 bytes, 32 write-zeroes
// sectors as 16384 bytes, and 1024 hardware sectors as 512 KiB. chunk_sectors stays in sectors.
TEST(QueueSysfs, ReadOnlyAttributesShowTheQueue)
{
    {
        qdisk d({.name = "qro0"});
        request_queue* q = d.queue();
        blk_queue_max_segments(q, 64);
        blk_queue_max_segment_size(q, 16384);
        blk_queue_physical_block_size(q, 4096);
        blk_queue_io_opt(q, 8192);
        blk_queue_io_min(q, 4096);
        blk_queue_chunk_sectors(q, 16);
        blk_queue_max_discard_sectors(q, 64);
        blk_queue_max_write_zeroes_sectors(q, 32);
        // The two flags turn on the volatile cache and FUA; they show up as "write back" in
        // write_cache and "1" in fua.
        blk_queue_write_cache(q, true, true);
        // The texts are compared exactly, including the newline and the space that "scheduler"
        // prints after its last entry.
        struct row {
            const char* file;
            const char* want;
        } rows[] = {
            {"max_hw_sectors_kb", "512\n"},
            {"max_sectors_kb", "512\n"},
            {"max_segments", "64\n"},
            {"max_discard_segments", "1\n"},
            {"max_integrity_segments", "0\n"},
            {"max_segment_size", "16384\n"},
            {"hw_sector_size", "512\n"},
            {"logical_block_size", "512\n"},
            {"physical_block_size", "4096\n"},
            {"chunk_sectors", "16\n"},
            {"minimum_io_size", "4096\n"},
            {"optimal_io_size", "8192\n"},
            {"discard_granularity", "0\n"},
            {"discard_max_bytes", "32768\n"},
            {"discard_max_hw_bytes", "32768\n"},
            {"discard_zeroes_data", "0\n"},
            {"write_same_max_bytes", "0\n"},
            {"write_zeroes_max_bytes", "16384\n"},
            {"zone_append_max_bytes", "0\n"},
            {"zone_write_granularity", "0\n"},
            {"zoned", "none\n"},
            {"nr_zones", "0\n"},
            {"fua", "1\n"},
            {"dax", "0\n"},
            {"write_cache", "write back\n"},
            {"io_poll", "0\n"},
            {"io_poll_delay", "-1\n"},
            {"virt_boundary_mask", "0\n"},
            {"dma_alignment", "511\n"},
            {"nr_requests", "8\n"},
            {"scheduler", "[none] \n"},
            {"rq_affinity", "1\n"},
            {"rotational", "1\n"},
            {"iostats", "1\n"},
        };
        for (const row& r : rows)
            EXPECT_EQ(read_file(d.q(r.file)), r.want) << r.file;
        // No zoned devices: these two are never in the directory; without a
        // time-out handler there is no "io_timeout".
        for (const char* absent : {"max_open_zones", "max_active_zones", "io_timeout"})
            EXPECT_FALSE(exists(d.q(absent))) << absent;
        // The file has no write permission, so the write fails before any value is parsed.
        EXPECT_EQ(write_file(d.q("max_segments"), "12"), -EACCES);
    }
}

// The rows run in order on one disk, so each expectation builds on the writes before it; moving a
// row can change what later rows read. Some accepted values are normalized instead of stored as
// given: nomerges "7" reads 1, rotational "5" reads 1, and nr_requests "1" is raised to 4.
TEST(QueueSysfs, WritableAttributesTakeAndRefuseValues)
{
    {
        qdisk d({.name = "qrw0"});
        struct row {
            const char* file;
            const char* text;
            ssize_t ret;       // 0: the whole text was taken
            const char* then;  // what the file reads afterwards
        } rows[] = {
            {"read_ahead_kb", "64", 0, "64\n"},
            {"read_ahead_kb", "x", -EINVAL, "64\n"},
            {"max_sectors_kb", "256\n", 0, "256\n"},
            {"max_sectors_kb", "2", -EINVAL, "256\n"},        // below one page
            {"max_sectors_kb", "1024", -EINVAL, "256\n"},     // above the hardware
            {"max_sectors_kb", "0", 0, "512\n"},              // the hardware limit
            {"nomerges", "1", 0, "1\n"},
            {"nomerges", "2", 0, "2\n"},
            {"nomerges", "7", 0, "1\n"},
            {"nomerges", "0", 0, "0\n"},
            {"nomerges", "-1", -EINVAL, "0\n"},
            {"rotational", "0", 0, "0\n"},
            {"rotational", "5", 0, "1\n"},
            {"iostats", "0", 0, "0\n"},
            {"iostats", "1", 0, "1\n"},
            {"stable_writes", "1", 0, "1\n"},
            {"add_random", "1", 0, "1\n"},
            {"add_random", "0", 0, "0\n"},
            {"io_poll", "1", -EINVAL, "0\n"},
            {"io_poll_delay", "5", 0, "-1\n"},
            {"write_cache", "write back", -EINVAL, "write through\n"},  // no volatile cache
            {"write_cache", "write through", 0, "write through\n"},
            {"write_cache", "none", 0, "write through\n"},
            {"write_cache", "sometimes", -EINVAL, "write through\n"},
            {"discard_max_bytes", "0", 0, "0\n"},
            {"discard_max_bytes", "512", -EINVAL, "0\n"},  // granularity 0
            {"nr_requests", "1", 0, "4\n"},
            {"nr_requests", "6", 0, "6\n"},
            {"nr_requests", "many", -EINVAL, "6\n"},
            {"rq_affinity", "1", -EINVAL, "1\n"},
            {"rq_affinity", "0", -EINVAL, "1\n"},
            {"scheduler", "none", 0, "[none] \n"},
        };
        for (const row& r : rows) {
            // A zero in the table stands for the full length of the text, newline included:
            // "256\n" expects 4.
            ssize_t want = r.ret ? r.ret : ssize_t(std::strlen(r.text));
            EXPECT_EQ(write_file(d.q(r.file), r.text), want) << r.file << " <- " << r.text;
            // The file is read back after refused writes too, which shows that an error leaves the
            // earlier value in place.
            EXPECT_EQ(read_file(d.q(r.file)), r.then) << r.file << " <- " << r.text;
        }
        // The limits behind the files moved with them.
        EXPECT_EQ(d.queue()->limits.max_sectors, 1024u);
        // The last write to max_sectors_kb was "0", which clears the user's limit. The effective
        // limit is then the hardware's again: 1024 sectors, or 512 KiB.
        EXPECT_EQ(d.queue()->limits.max_user_sectors, 0u);
        // 64 KiB of read-ahead is 16 pages of 4 KiB; the refused "x" did not disturb it.
        EXPECT_EQ(d.disk()->bdi->ra_pages, 16u);
        // "1" had been raised to 4, "6" was then taken as it is, and "many" was refused, so 6
        // remains.
        EXPECT_EQ(d.queue()->nr_requests, 6u);
        EXPECT_TRUE(d.io());
    }
}

// Writing 0 gives the smaller of the hardware limit and the default of 1280 KiB. Here the hardware
// allows 2048 KiB, so the default wins; in the previous test the hardware's 512 KiB was the
// smaller one.
TEST(QueueSysfs, MaxSectorsZeroCapsAtTheDefault)
{
    {
        qdisk d({.name = "qms0", .max_hw_sectors = 4096});  // 2048 KiB
        EXPECT_EQ(read_file(d.q("max_hw_sectors_kb")), "2048\n");
        EXPECT_EQ(write_file(d.q("max_sectors_kb"), "2048"), 4);
        EXPECT_EQ(read_file(d.q("max_sectors_kb")), "2048\n");
        // io_pages follows max_sectors_kb in pages of 4 KiB: 2048 / 4 = 512, and after the reset
        // below 1280 / 4 = 320.
        EXPECT_EQ(d.disk()->bdi->io_pages, 512u);
        EXPECT_EQ(write_file(d.q("max_sectors_kb"), "0"), 1);
        EXPECT_EQ(read_file(d.q("max_sectors_kb")), "1280\n");
        EXPECT_EQ(d.disk()->bdi->io_pages, 320u);
    }
}

// The file speaks milliseconds while rq_timeout holds jiffies, so the test checks both sides:
// "5000" becomes 5 * HZ. Zero and text that is no number are refused.
TEST(QueueSysfs, IoTimeoutExistsWithATimeoutHandler)
{
    {
        qdisk d({.name = "qto0", .timeout_op = true});
        EXPECT_EQ(read_file(d.q("io_timeout")), "30000\n");
        EXPECT_EQ(write_file(d.q("io_timeout"), "0"), -EINVAL);
        EXPECT_EQ(write_file(d.q("io_timeout"), "soon"), -EINVAL);
        EXPECT_EQ(write_file(d.q("io_timeout"), "5000"), 4);
        EXPECT_EQ(read_file(d.q("io_timeout")), "5000\n");
        EXPECT_EQ(d.queue()->rq_timeout, 5u * HZ);
        EXPECT_EQ(write_file(d.q("io_timeout"), "30000"), 5);
        EXPECT_EQ(d.queue()->rq_timeout, 30u * HZ);
    }
}

// Follows one queue from before add_disk until after del_gendisk. The queue pointer stays valid
// throughout because the qdisk holds its disk reference until the end of the scope.
TEST(QueueSysfs, RegistrationFollowsTheDisk)
{
    {
        qdisk d({.name = "qreg0", .add = false});
        request_queue* q = d.queue();
        EXPECT_FALSE(test_bit(QF_REGISTERED, &q->queue_flags));
        d.add();
        EXPECT_TRUE(test_bit(QF_REGISTERED, &q->queue_flags));
        EXPECT_TRUE(test_bit(QF_INIT_DONE, &q->queue_flags));
        EXPECT_TRUE(exists(d.q("nr_requests")));
        // A successful lookup returns a dentry with a reference, which the dput below gives back.
        dentry* dir = debugfs_lookup("qreg0", blk_debugfs_root);
        EXPECT_NE(dir, nullptr);
        if (dir)
            dput(dir);
        d.remove();
        EXPECT_FALSE(test_bit(QF_REGISTERED, &q->queue_flags));
        EXPECT_FALSE(exists("/sys/block/qreg0"));
        EXPECT_EQ(debugfs_lookup("qreg0", blk_debugfs_root), nullptr);
        // The pointer has to be cleared along with the directory, or later code could use a dentry
        // that is already gone.
        EXPECT_EQ(q->debugfs_dir, nullptr);
        // A second unregistration leaves the queue alone.
        blk_unregister_queue(d.disk());
    }
}

TEST(QueueSysfs, MqDirectoryShowsEachMappedContext)
{
    {
        // queue_depth is the total and includes the reserved tags: nr_tags reads 10, of which 2
        // are reserved, not 12.
        qdisk d({.name = "qmq0", .queue_depth = 10, .reserved_tags = 2});
        EXPECT_EQ(read_file(d.dir() + "/mq/0/nr_tags"), "10\n");
        EXPECT_EQ(read_file(d.dir() + "/mq/0/nr_reserved_tags"), "2\n");
        // The tests run on a single CPU, so the only context serves CPU 0 and the list is just
        // "0".
        EXPECT_EQ(read_file(d.dir() + "/mq/0/cpu_list"), "0\n");
        EXPECT_TRUE(exists(d.dir() + "/mq/0/cpu0"));
        EXPECT_FALSE(exists(d.dir() + "/mq/1"));
        d.remove();
        EXPECT_FALSE(exists("/sys/block/qmq0"));
    }
}

// The scheduler type is registered before the disk exists and unregistered after the inner scope
// has destroyed the disk. That order matters because the disk is deleted with the scheduler still
// attached, and the type must be there while it is detached.
TEST(QueueSysfs, SchedulerDirectoryAndSwitches)
{
    {
        ASSERT_EQ(elv_register(test_sched::type()), 0);
        {
            qdisk d({.name = "qsch0"});
            // "iosched" exists only while a scheduler is attached, so it has to appear and vanish
            // with each switch.
            EXPECT_FALSE(exists(d.q("iosched")));
            EXPECT_EQ(write_file(d.q("scheduler"), "testfifo"), 8);
            EXPECT_EQ(read_file(d.q("scheduler")), "none [testfifo] \n");
            EXPECT_TRUE(exists(d.q("iosched")));
            EXPECT_TRUE(d.io());
            // The newline doesn't stop the name from matching, but it is counted in the result: 5
            // instead of 4.
            EXPECT_EQ(write_file(d.q("scheduler"), "none\n"), 5);
            EXPECT_FALSE(exists(d.q("iosched")));
            EXPECT_EQ(write_file(d.q("scheduler"), "testfifo"), 8);
            // The disk goes with its scheduler on.
        }
        elv_unregister(test_sched::type());
    }
}

namespace {

// A stand-alone handler that reports success without touching its arguments. The test below only
// looks at sysfs and sends no commands.
int bsg_test_sg_io(request_queue*, sg_io_v4*, bool, unsigned int) { return 0; }

}  // namespace

TEST(QueueSysfs, BsgLinkLivesInTheQueueDirectory)
{
    {
        qdisk d({.name = "qbsg0"});
        // The disk is registered by now, so a "queue" directory exists for the link to be placed
        // in.
        bsg_device* bd = bsg_register_queue(d.queue(), disk_to_dev(d.disk()), "qbsg0", bsg_test_sg_io);
        ASSERT_FALSE(IS_ERR(bd));
        std::string dev = read_file(d.q("bsg/dev"));
        EXPECT_EQ(dev, read_file("/sys/class/bsg/qbsg0/dev"));
        // Two reads that went wrong in the same way could also be equal; the colon shows that a
        // real major:minor pair was read.
        EXPECT_NE(dev.find(':'), std::string::npos);
        bsg_unregister_queue(bd);
        EXPECT_FALSE(exists(d.q("bsg")));
        // A queue without a registered disk gets no link.
        qdisk lone({.name = "qbsg1", .add = false});
        // The bsg device itself doesn't depend on the disk: its class directory appears even
        // though the queue has no directory to hold a link.
        bd = bsg_register_queue(lone.queue(), nullptr, "qbsg1", bsg_test_sg_io);
        ASSERT_FALSE(IS_ERR(bd));
        EXPECT_TRUE(exists("/sys/class/bsg/qbsg1/dev"));
        bsg_unregister_queue(bd);
    }
}

namespace {

// Both values are in 512-byte sectors; a range covers sector up to, but not including, sector +
// nr_sectors.
struct range {
    u64 sector, nr_sectors;
};

// Allocates a set and fills it in the given order, without sorting or checking. Nothing is
// attached to the disk yet: the caller passes the result to disk_set_independent_access_ranges,
// which takes it over.
blk_independent_access_ranges* make_ranges(gendisk* disk, std::initializer_list<range> list)
{
    blk_independent_access_ranges* iars = disk_alloc_independent_access_ranges(disk, int(list.size()));
    unsigned i = 0;
    for (const range& r : list) {
        iars->ia_range[i].sector = r.sector;
        iars->ia_range[i].nr_sectors = r.nr_sectors;
        ++i;
    }
    return iars;
}

}  // namespace

// A valid set, once sorted by start, begins at sector 0, has each range start where the one before
// ends, and ends at the capacity. {0,50}, {120,80}, {50,70} passes because the sorted ends are 50,
// 120 and 200. {0,100}, {50,150} fails since the second range should start at 100; an overlap thus
// gives the same message as a hole.
TEST(QueueSysfs, IndependentAccessRanges)
{
    {
        qdisk d({.name = "qiar0"});  // 200 sectors
        const std::string base = d.q("independent_access_ranges");
        const char* hole = "Invalid non-contiguous independent access ranges";
        const char* size = "Independent access ranges do not match disk capacity";
        struct row {
            std::vector<range> given;
            const char* warning;  // null: valid
            std::vector<range> sorted;
        } rows[] = {
            {{{0, 100}, {100, 100}}, nullptr, {{0, 100}, {100, 100}}},
            {{{100, 100}, {0, 100}}, nullptr, {{0, 100}, {100, 100}}},
            {{{0, 50}, {120, 80}, {50, 70}}, nullptr, {{0, 50}, {50, 70}, {120, 80}}},
            {{{0, 200}}, nullptr, {{0, 200}}},
            {{{0, 100}, {150, 50}}, hole, {}},   // a hole
            {{{0, 100}, {50, 150}}, hole, {}},   // overlapping
            {{{0, 100}, {100, 50}}, size, {}},   // short of the capacity
            {{{0, 100}, {100, 150}}, size, {}},  // past it
            {{{10, 190}}, hole, {}},             // not from sector 0
        };
        for (const row& r : rows) {
            // A fresh capture for each row keeps a warning from an earlier row from satisfying a
            // later one.
            libtest::log_capture log;
            blk_independent_access_ranges* iars =
                disk_alloc_independent_access_ranges(d.disk(), int(r.given.size()));
            ASSERT_NE(iars, nullptr);
            for (size_t i = 0; i < r.given.size(); ++i) {
                iars->ia_range[i].sector = r.given[i].sector;
                iars->ia_range[i].nr_sectors = r.given[i].nr_sectors;
            }
            // Ownership passes to the disk here, whether the set is valid or not, so iars must not
            // be used or freed afterwards.
            disk_set_independent_access_ranges(d.disk(), iars);
            if (r.warning) {
                EXPECT_NE(log.text().find(r.warning), std::string::npos) << log.text();
                // A refused set doesn't bring the earlier one back: the row {0,200} was registered
                // just before the first invalid row, and it is gone too.
                EXPECT_EQ(d.disk()->ia_ranges, nullptr);
                EXPECT_FALSE(exists(base + "/0/sector"));
                continue;
            }
            ASSERT_NE(d.disk()->ia_ranges, nullptr);
            for (size_t i = 0; i < r.sorted.size(); ++i) {
                std::string dir = base + "/" + std::to_string(i);
                EXPECT_EQ(read_file(dir + "/sector"), std::to_string(r.sorted[i].sector) + "\n");
                EXPECT_EQ(read_file(dir + "/nr_sectors"), std::to_string(r.sorted[i].nr_sectors) + "\n");
            }
            // The index past the last range must be missing. This also catches leftovers, as when
            // the three-range row is followed by the row with one range.
            EXPECT_FALSE(exists(base + "/" + std::to_string(r.sorted.size())));
        }
        // The same set again is dropped and the registered one stays.
        disk_set_independent_access_ranges(d.disk(), make_ranges(d.disk(), {{0, 100}, {100, 100}}));
        // Kept to compare addresses: the next set lists the same ranges in another order and
        // equals this one once sorted, so the pointer must not change.
        blk_independent_access_ranges* cur = d.disk()->ia_ranges;
        disk_set_independent_access_ranges(d.disk(), make_ranges(d.disk(), {{100, 100}, {0, 100}}));
        EXPECT_EQ(d.disk()->ia_ranges, cur);
        disk_set_independent_access_ranges(d.disk(), nullptr);
        EXPECT_EQ(d.disk()->ia_ranges, nullptr);
        EXPECT_FALSE(exists(base));
        // A set given before the disk is added appears with its directory.
        qdisk late({.name = "qiar1", .add = false});
        // The disk has no queue directory yet, so the ranges are only stored here; add() creates
        // their files.
        disk_set_independent_access_ranges(late.disk(), make_ranges(late.disk(), {{0, 200}}));
        late.add();
        EXPECT_EQ(read_file(late.q("independent_access_ranges/0/nr_sectors")), "200\n");
        // A count that is too large or negative must give null, not a block whose computed size
        // wrapped around to something small.
        EXPECT_EQ(disk_alloc_independent_access_ranges(d.disk(), 0x7fffffff), nullptr);
        EXPECT_EQ(disk_alloc_independent_access_ranges(d.disk(), -1), nullptr);
    }
}

// Allocations of hardware contexts (their size, made with __kmalloc_node)
// fail while `hctx_allocs_to_fail` is positive; each one yields first, so
// that whatever else runs gets the processor while a context is replaced.
namespace {
// Goes down by one with each refused allocation; at zero, allocations pass through again.
int hctx_allocs_to_fail = 0;
// Switched on only around a count change, so that other context allocations are not slowed down.
bool hctx_allocs_yield = false;
}  // namespace

// The __real_ and __wrap_ prefixes belong to the linker's --wrap option: calls to the function
// land in __wrap_, and __real_ reaches the original. The rest of the name is the C++ mangling, so
// a change to the function's parameter types changes the symbol and these names must follow.
extern "C" void* __real__ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi(size_t size, gfp_t flags, int node);
extern "C" void* __wrap__ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi(size_t size, gfp_t flags, int node)
{
    // A context is recognised by its size alone; requests of other sizes go straight to the real
    // allocator.
    if (size == sizeof(blk_mq_hw_ctx)) {
        if (hctx_allocs_yield)
            msleep(2);
        if (hctx_allocs_to_fail > 0) {
            --hctx_allocs_to_fail;
            return nullptr;
        }
    }
    return __real__ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi(size, flags, node);
}

namespace {

// Collects the addresses in the table, for comparing before and after a count change. They are
// only compared, not dereferenced, so a set may outlast the contexts it names. No count change may
// run during the walk.
std::set<blk_mq_hw_ctx*> live_contexts(request_queue* q)
{
    std::set<blk_mq_hw_ctx*> out;
    for (unsigned i = 0; i < q->nr_hw_queues; ++i)
        out.insert(q->hctx_table[i]);
    return out;
}

}  // namespace

TEST(MqHwQueues, UpdateCountRebuildsContextsAndKeepsTheScheduler)
{
    {
        ASSERT_EQ(elv_register(test_sched::type()), 0);
        {
            // Two maps let the count exceed the number of CPUs; with a single map it is capped, as
            // SingleMapCountIsCappedAtTheCpus shows.
            qdisk d({.name = "qnr0", .nr_maps = 2, .nr_hw_queues = 2});
            request_queue* q = d.queue();
            EXPECT_TRUE(exists(d.dir() + "/mq/1"));
            EXPECT_EQ(write_file(d.q("scheduler"), "testfifo"), 8);

            blk_mq_update_nr_hw_queues(d.set(), 3);
            EXPECT_EQ(d.set()->nr_hw_queues, 3u);
            ASSERT_EQ(q->nr_hw_queues, 3u);
            // The scheduler must still be attached after the change and, by the next check, be the
            // same type as before.
            ASSERT_NE(q->elevator, nullptr);
            EXPECT_STREQ(queue_elevator(q)->type->elevator_name, "testfifo");
            // The one CPU is served by contexts 0 (default) and 1 (read):
            // context 2 serves nobody, so it has no tags and no directory.
            EXPECT_EQ(q->hctx_table[2]->nr_ctx, 0u);
            EXPECT_EQ(q->hctx_table[2]->tags, nullptr);
            EXPECT_EQ(d.set()->tags[2], nullptr);
            EXPECT_TRUE(exists(d.dir() + "/mq/0/nr_tags"));
            EXPECT_TRUE(exists(d.dir() + "/mq/1/nr_tags"));
            EXPECT_FALSE(exists(d.dir() + "/mq/2"));
            EXPECT_TRUE(d.io());

            // Taken before the shrink, while all three contexts are in the table, so that the
            // later growth can be checked for addresses seen before.
            std::set<blk_mq_hw_ctx*> three = live_contexts(q);
            blk_mq_update_nr_hw_queues(d.set(), 2);
            EXPECT_EQ(q->nr_hw_queues, 2u);
            // The context that left the table is parked on this list instead of being freed, which
            // makes the reuse below possible.
            EXPECT_EQ(list_empty(&q->unused_hctx_list), false);
            EXPECT_TRUE(d.io());
            blk_mq_update_nr_hw_queues(d.set(), 3);
            EXPECT_EQ(q->nr_hw_queues, 3u);
            // Exited contexts serve again instead of new ones.
            std::set<blk_mq_hw_ctx*> again = live_contexts(q);
            unsigned reused = 0;
            for (blk_mq_hw_ctx* h : again)
                reused += three.count(h) ? 1 : 0;
            // One returning address is enough; which contexts are reused, and in which slots, is
            // left open.
            EXPECT_GE(reused, 1u);
            // Counts below one change nothing.
            blk_mq_update_nr_hw_queues(d.set(), 0);
            EXPECT_EQ(q->nr_hw_queues, 3u);
            EXPECT_TRUE(d.io());
            // Detaches the scheduler by hand, so here the disk goes without one; the type is
            // unregistered after the scope.
            EXPECT_EQ(write_file(d.q("scheduler"), "none"), 4);
        }
        elv_unregister(test_sched::type());
    }
}

// Count changes while runs of the queue and I/O go on, with the new
// contexts' allocations failing: the runs never meet an empty slot or a
// freed table, a context that cannot be replaced even on its old node
// serves on, and I/O goes on after the change. Each case starts from a new
// queue, whose replaced contexts cannot be reused yet, so that every
// context is allocated.
TEST(MqHwQueues, CountChangesWithFailingAllocationsWhileRunsGoOn)
{
    struct {
        int to;
        // Used up one by one in the order of the attempts. With 1, the first attempt fails and the
        // retry on the old node succeeds; with 2, both attempts for the first context fail and
        // later ones succeed; 100 is more than a change attempts, so all of them fail.
        int fails;      // context allocations refused
        unsigned want;  // the queue's count after the change
    } cases[] = {
        {3, 0, 3},
        {3, 1, 3},    // the first replacement falls back to the old node
        {3, 2, 3},    // the first one fails on both nodes: the old one serves on
        {3, 100, 2},  // nothing can be allocated: the old contexts and count stay
        {2, 100, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.to) + " with " + std::to_string(c.fails) + " failures");
        qdisk d({.name = "qnr2", .nr_maps = 2, .nr_hw_queues = 2});
        request_queue* q = d.queue();
        // Both loops capture these locals and the disk by reference, so the case may not end
        // before the loops have.
        bool stop = false, io_ok = true;
        int stopped = 0;
        unsigned long runs = 0, ios = 0;
        ASSERT_NE(wq_boot::spawn(
                      [&] {
                          while (!stop) {
                              blk_mq_run_hw_queues(q, false);
                              blk_mq_start_stopped_hw_queues(q, false);
                              blk_mq_kick_requeue_list(q);
                              ++runs;
                              msleep(1);
                          }
                          ++stopped;
                      },
                      "runs"),
                  nullptr);
        ASSERT_NE(wq_boot::spawn(
                      [&] {
                          while (!stop) {
                              // d.io() stands on the left so that I/O is still issued after an
                              // earlier failure; io_ok stays false once it has turned false.
                              io_ok = d.io() && io_ok;
                              ++ios;
                              msleep(1);
                          }
                          ++stopped;
                      },
                      "I/O"),
                  nullptr);
        // Gives both loops time to get going before the change starts.
        msleep(5);
        hctx_allocs_yield = true;
        hctx_allocs_to_fail = c.fails;
        unsigned long before = runs;
        blk_mq_update_nr_hw_queues(d.set(), c.to);
        // Failures are switched off right after the change, so that the checks and the next case
        // start with a working allocator.
        hctx_allocs_to_fail = 0;
        hctx_allocs_yield = false;
        // The sleep in each context allocation gives the run loop its chance while the change is
        // under way; without it the change could finish before the loop runs once.
        EXPECT_GT(runs, before) << "runs went on during the change";
        EXPECT_EQ(q->nr_hw_queues, c.want);
        for (unsigned i = 0; i < q->nr_hw_queues; ++i)
            EXPECT_NE(q->hctx_table[i], nullptr) << i;
        // A fallback keeps no tags for the indexes it gave up.
        for (unsigned i = c.want; i < unsigned(c.to); ++i)
            EXPECT_EQ(d.set()->tags[i], nullptr) << i;
        EXPECT_TRUE(d.io());
        unsigned long ios_after = ios;
        msleep(5);
        EXPECT_GT(ios, ios_after) << "I/O goes on after the change";
        stop = true;
        // Both loops must have left before d and the captured locals go out of scope at the end of
        // the case.
        while (stopped < 2)
            msleep(1);
        EXPECT_TRUE(io_ok);
    }
}

// With one map and one CPU, a request for 4 queues is cut to 1. That equals the current count, so
// nothing is rebuilt and the context keeps its address.
TEST(MqHwQueues, SingleMapCountIsCappedAtTheCpus)
{
    {
        qdisk d({.name = "qnr1"});
        blk_mq_hw_ctx* before = d.queue()->hctx_table[0];
        blk_mq_update_nr_hw_queues(d.set(), 4);
        EXPECT_EQ(d.set()->nr_hw_queues, 1u);
        EXPECT_EQ(d.queue()->nr_hw_queues, 1u);
        EXPECT_EQ(d.queue()->hctx_table[0], before);
        EXPECT_TRUE(d.io());
    }
}

TEST(MqHotplug, OfflineWaitsForTheContextsRequests)
{
    {
        qdisk d({.name = "qhp0"});
        request_queue* q = d.queue();
        blk_mq_hw_ctx* hctx = q->hctx_table[0];
        // The allocated request holds a tag of the context without ever being issued; that alone
        // has to keep the offline callback waiting.
        request* rq = blk_mq_alloc_request(q, REQ_OP_DRV_IN, 0);
        ASSERT_FALSE(IS_ERR(rq));
        bool done = false;
        // The callback blocks until the request is freed, so it runs in a thread of its own while
        // the test goes on to free it.
        ASSERT_NE(wq_boot::spawn(
                      [&] {
                          blk_mq_hctx_notify_offline(0, &hctx->cpuhp_online);
                          done = true;
                      },
                      "offline"),
                  nullptr);
        // Long enough for the callback to reach its wait; a callback that didn't wait would have
        // set done by now.
        msleep(50);
        EXPECT_FALSE(done);
        // The context is marked inactive before the wait, while the request is still outstanding.
        EXPECT_TRUE(test_bit(BLK_MQ_S_INACTIVE, &hctx->state));
        blk_mq_free_request(rq);
        // Polls for at most 20 * 5 = 100 ms, so a callback that hangs shows up as a failed check
        // instead of an endless wait.
        for (int i = 0; i < 20 && !done; ++i)
            msleep(5);
        EXPECT_TRUE(done);
        blk_mq_hctx_notify_online(0, &hctx->cpuhp_online);
        EXPECT_FALSE(test_bit(BLK_MQ_S_INACTIVE, &hctx->state));
        // Nothing waits on the software context: dead moves nothing.
        EXPECT_EQ(blk_mq_hctx_notify_dead(0, &hctx->cpuhp_dead), 0);
        EXPECT_TRUE(d.io());
    }
}

TEST(MqDisk, DiskForAnExistingQueueHoldsAReference)
{
    static const blk_mq_ops ops = {.queue_rq = [](blk_mq_hw_ctx*, const blk_mq_queue_data* bd) {
        blk_mq_start_request(bd->rq);
        blk_mq_end_request(bd->rq, STATUS_OK);
        return STATUS_OK;
    }};
    blk_mq_tag_set set{};
    ASSERT_EQ(blk_mq_alloc_sq_tag_set(&set, &ops, 4, 0), 0);
    request_queue* q = blk_mq_init_queue(&set);
    ASSERT_FALSE(IS_ERR(q));
    EXPECT_EQ(q->queuedata, nullptr);
    gendisk* disk = blk_mq_alloc_disk_for_queue(q, nullptr);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->queue, q);
    // The queue was made separately, so the disk doesn't own it: put_disk below drops only the
    // disk's reference and leaves the queue alive.
    EXPECT_FALSE(test_bit(GD_OWNS_QUEUE, &disk->state));
    // One reference belongs to the creator of the queue and one to the disk.
    EXPECT_EQ(refcount_read(&q->refs), 2u);
    put_disk(disk);
    EXPECT_EQ(refcount_read(&q->refs), 1u);
    // A dying queue refuses a new disk. The count has to remain 1 afterwards, as a reference
    // leaked on the failure path would keep the queue from being released.
    blk_queue_flag_set(QF_DYING, q);
    EXPECT_EQ(blk_mq_alloc_disk_for_queue(q, nullptr), nullptr);
    EXPECT_EQ(refcount_read(&q->refs), 1u);
    blk_mq_destroy_queue(q);
    blk_mq_free_tag_set(&set);
}

// A deleted disk that owns its queue takes the queue off the tag set at
// once: the driver may free the set after its own put_disk even while
// someone else still holds the disk.
TEST(MqDisk, ADeletedDiskNoLongerNeedsItsTagSet)
{
    static const blk_mq_ops ops = {.queue_rq = [](blk_mq_hw_ctx*, const blk_mq_queue_data* bd) {
        blk_mq_start_request(bd->rq);
        blk_mq_end_request(bd->rq, STATUS_OK);
        return STATUS_OK;
    }};
    static const block_device_ops fops = {};
    // The two passes differ in when the queue leaves the set: at del_gendisk for a disk that was
    // added, and at the last put_disk for one that was not.
    for (bool add : {true, false}) {
        SCOPED_TRACE(add);
        blk_mq_tag_set set{};
        ASSERT_EQ(blk_mq_alloc_sq_tag_set(&set, &ops, 4, BLK_MQ_F_BLOCKING), 0);
        gendisk* disk = blk_mq_alloc_disk(&set, nullptr);
        ASSERT_FALSE(IS_ERR(disk));
        disk->fops = &fops;
        disk->flags |= GENHD_FL_NO_PART;
        std::strncpy(disk->disk_name, "qgone0", DISK_NAME_LEN - 1);
        set_capacity(disk, 64);
        if (add) {
            ASSERT_EQ(add_disk(disk), 0);
            // Someone else still holds the disk.
            get_device(disk_to_dev(disk));
            del_gendisk(disk);
            EXPECT_TRUE(list_empty(&set.tag_list));
            put_disk(disk);
            blk_mq_free_tag_set(&set);
            // The last reference goes after the set has been freed, so the disk's release must not
            // reach into the set any more.
            put_device(disk_to_dev(disk));
        } else {
            // A disk never added gives its queue up at its release.
            EXPECT_FALSE(list_empty(&set.tag_list));
            put_disk(disk);
            EXPECT_TRUE(list_empty(&set.tag_list));
            blk_mq_free_tag_set(&set);
        }
    }
}

// Deleting a disk ends its queue's QoS chain: every policy's exit hook runs
// and the chain is left empty.
namespace qos_at_deletion {

// Global, because the exit hook has no captures; the test resets it before counting.
unsigned exited;
const rq_qos_ops exit_ops = {.exit = [](rq_qos*) { ++exited; }};

}  // namespace qos_at_deletion

TEST(MqDisk, DeletionEndsTheQueuesQosChain)
{
    using namespace qos_at_deletion;
    qdisk d;
    request_queue* q = d.queue();
    // These live on the stack and are destroyed before d, so the chain must be taken off the queue
    // before the test ends; d.remove() does that.
    rq_qos first{}, second{};
    first.ops = second.ops = &exit_ops;
    first.next = &second;
    // Freezing waits for requests in progress and holds back new ones, so none of them sees the
    // chain change between its start and its end.
    blk_mq_freeze_queue(q);
    q->rq_qos = &first;
    blk_mq_unfreeze_queue(q);
    exited = 0;
    EXPECT_TRUE(d.io()) << "requests pass the chain";
    EXPECT_EQ(exited, 0u);
    d.remove();
    // Both policies were visited, so the walk followed first.next and didn't stop at the head.
    EXPECT_EQ(exited, 2u);
    EXPECT_EQ(q->rq_qos, nullptr);
}

// Whether the driver below a queue is busy is the driver's own busy hook's
// answer; a queue without the hook (or without a multi-queue driver at all)
// is never busy.
namespace lld_busy {

bool answer;
// Records the queue passed to the hook; null means that the hook was not called.
request_queue* asked;

bool busy(request_queue* q)
{
    asked = q;
    return answer;
}

blk_status queue_rq(blk_mq_hw_ctx*, const blk_mq_queue_data* bd)
{
    blk_mq_start_request(bd->rq);
    blk_mq_end_request(bd->rq, STATUS_OK);
    return STATUS_OK;
}

}  // namespace lld_busy

TEST(MqDisk, LldBusyAsksTheDriversBusyHook)
{
    static const blk_mq_ops with_hook = {.queue_rq = lld_busy::queue_rq, .busy = lld_busy::busy};
    static const blk_mq_ops without_hook = {.queue_rq = lld_busy::queue_rq};
    for (const blk_mq_ops* ops : {&with_hook, &without_hook}) {
        blk_mq_tag_set set{};
        ASSERT_EQ(blk_mq_alloc_sq_tag_set(&set, ops, 4, 0), 0);
        request_queue* q = blk_mq_init_queue(&set);
        ASSERT_FALSE(IS_ERR(q));
        for (bool answer : {true, false}) {
            lld_busy::answer = answer;
            lld_busy::asked = nullptr;
            // Of the four combinations only one is busy: the hook is present and answers true.
            EXPECT_EQ(blk_lld_busy(q), ops == &with_hook && answer) << answer;
            EXPECT_EQ(lld_busy::asked, ops == &with_hook ? q : nullptr);
        }
        blk_mq_destroy_queue(q);
        blk_mq_free_tag_set(&set);
    }
    request_queue* bio_based = blk_alloc_queue(0);
    ASSERT_NE(bio_based, nullptr);
    EXPECT_EQ(blk_lld_busy(bio_based), 0) << "a bio-based queue has no driver hook";
    // This queue has no tag set and was not made by blk_mq_init_queue, so dropping its one
    // reference is all the cleanup it needs.
    blk_put_queue(bio_based);
}

namespace {

// Shared by two tests, each of which resets it before inserting its request. It becomes true only
// if the request ended with STATUS_OK.
bool dead_cpu_rq_done;

// Returning RQ_END_IO_FREE lets the block layer free the request, so the tests must neither free
// it nor touch it once it has completed.
rq_end_io_ret dead_cpu_rq_end(request*, blk_status status)
{
    dead_cpu_rq_done = status == STATUS_OK;
    return RQ_END_IO_FREE;
}

}  // namespace

TEST(MqHotplug, DeadCpuRequestsMoveToTheDispatchList)
{
    qdisk d({.name = "qhp1"});
    request_queue* q = d.queue();
    blk_mq_hw_ctx* hctx = q->hctx_table[0];
    blk_mq_ctx* ctx = &q->queue_ctx[0];
    request* rq = blk_mq_alloc_request(q, REQ_OP_WRITE, 0);
    ASSERT_FALSE(IS_ERR(rq));
    rq->end_io = dead_cpu_rq_end;
    dead_cpu_rq_done = false;
    // With the hardware queue stopped, the inserted request stays on the CPU's software list,
    // where the dead callback has to find it.
    blk_mq_stop_hw_queues(q);
    blk_mq_insert_request(rq, 0);
    EXPECT_FALSE(list_empty(&ctx->rq_lists[hctx->type]));
    EXPECT_EQ(blk_mq_hctx_notify_dead(0, &hctx->cpuhp_dead), 0);
    EXPECT_TRUE(list_empty(&ctx->rq_lists[hctx->type]));
    // The bit that marks the software context as having work must be cleared together with its
    // list, or later runs would look for requests that have moved away.
    EXPECT_FALSE(sbitmap_any_bit_set(&hctx->ctx_map));
    ASSERT_FALSE(list_empty(&hctx->dispatch));
    EXPECT_EQ(list_first_entry(&hctx->dispatch, request, queuelist), rq);
    msleep(10);
    EXPECT_FALSE(dead_cpu_rq_done);  // the context is stopped
    // Clears the stopped state and runs the queue, which now sends the request from the dispatch
    // list.
    blk_mq_start_hw_queues(q);
    for (int i = 0; i < 20 && !dead_cpu_rq_done; ++i)
        msleep(5);
    EXPECT_TRUE(dead_cpu_rq_done);
    EXPECT_TRUE(d.io());
}

// With single-queue style dispatch, running all contexts runs the default
// one of the CPU and the others only for their own dispatch lists.
TEST(MqHwQueues, SingleQueueStyleRunsPreferTheDefaultContext)
{
    qdisk d({.name = "qsq0", .nr_maps = 2, .nr_hw_queues = 2});
    request_queue* q = d.queue();
    blk_mq_hw_ctx* read_hctx = q->queue_ctx[0].hctxs[HCTX_TYPE_READ];
    ASSERT_NE(read_hctx, q->queue_ctx[0].hctxs[HCTX_TYPE_DEFAULT]);
    request* rq = blk_mq_alloc_request(q, REQ_OP_READ, 0);
    ASSERT_FALSE(IS_ERR(rq));
    // A read is assigned to the read map's context; the test needs the request to sit away from
    // the default one.
    ASSERT_EQ(rq->hctx, read_hctx);
    rq->end_io = dead_cpu_rq_end;
    dead_cpu_rq_done = false;
    blk_queue_flag_set(QF_SQ_SCHED, q);
    // Puts the request on the software context's list, not on the read context's own dispatch
    // list, so in single-queue style nothing gives that context a reason to run.
    blk_mq_insert_request(rq, 0);
    blk_mq_run_hw_queues(q, false);
    EXPECT_FALSE(dead_cpu_rq_done);
    blk_queue_flag_clear(QF_SQ_SCHED, q);
    // Without the flag, all contexts run. The run is synchronous and the driver ends the request
    // inside queue_rq, so the result can be checked at once, with no waiting.
    blk_mq_run_hw_queues(q, false);
    EXPECT_TRUE(dead_cpu_rq_done);
}

TEST(MqDisk, DestroyingARegisteredQueueWarnsAndGoesOn)
{
    static const blk_mq_ops ops = {.queue_rq = [](blk_mq_hw_ctx*, const blk_mq_queue_data*) { return STATUS_OK; }};
    blk_mq_tag_set set{};
    ASSERT_EQ(blk_mq_alloc_sq_tag_set(&set, &ops, 2, 0), 0);
    request_queue* q = blk_mq_init_queue(&set);
    ASSERT_FALSE(IS_ERR(q));
    // The flag is set by hand, with no sysfs registration behind it, to put the queue in the state
    // that destruction warns about.
    blk_queue_flag_set(QF_REGISTERED, q);
    // The capture must begin before the destruction, or the warning would be missed.
    libtest::log_capture log;
    blk_mq_destroy_queue(q);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
    // The queue came apart all the same: the set is free for another.
    EXPECT_TRUE(list_empty(&set.tag_list));
    blk_mq_free_tag_set(&set);
}
