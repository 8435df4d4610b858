// The "queue" directory of the bio-based test disks: the general files
// only (no request count, scheduler or "mq"), their limits, and the
// writable ones, from add to delete.
#include <string>

#include <gtest/gtest.h>

#include "fs_support.h"
#include "test_disk.h"

#include <orvek/blkdev.h>
#include <orvek/errno.h>

namespace disk_test {
namespace {

using namespace orvek;

TEST(DiskQueueDirectory, BioBasedDisksShowTheGeneralFiles)
{
    test_disk d({.name = "qdir0", .logical_block_size = 4096, .discard = true});
    ASSERT_EQ(d.add(), 0);
    const std::string q = "/sys/block/qdir0/queue/";
    struct row {
        const char* file;
        const char* want;
    } rows[] = {
        {"logical_block_size", "4096\n"},
        {"hw_sector_size", "4096\n"},
        {"physical_block_size", "4096\n"},
        {"discard_granularity", "512\n"},
        {"discard_max_bytes", "524288\n"},
        {"discard_max_hw_bytes", "524288\n"},
        {"write_zeroes_max_bytes", "0\n"},
        {"zoned", "none\n"},
        {"write_cache", "write through\n"},
    };
    for (const row& r : rows)
        EXPECT_EQ(read_text((q + r.file).c_str()), r.want) << r.file;
    // The multi-queue files are not there for a bio-based disk.
    for (const char* absent : {"nr_requests", "scheduler", "rq_affinity", "io_timeout"})
        EXPECT_FALSE(path_exists((q + absent).c_str())) << absent;
    EXPECT_FALSE(path_exists("/sys/block/qdir0/mq"));

    // Discard limits move in whole granules, up to the hardware's.
    struct write_row {
        const char* file;
        const char* text;
        ssize_t ret;  // 0: the whole text was taken
        const char* then;
    } writes[] = {
        {"discard_max_bytes", "4096", 0, "4096\n"},
        {"discard_max_bytes", "1000", -EINVAL, "4096\n"},
        {"discard_max_bytes", "1048576", 0, "524288\n"},
        {"read_ahead_kb", "256", 0, "256\n"},
        {"rotational", "0", 0, "0\n"},
    };
    for (const write_row& w : writes) {
        ssize_t want = w.ret ? w.ret : ssize_t(std::string(w.text).size());
        EXPECT_EQ(write_text((q + w.file).c_str(), w.text), want) << w.file << " <- " << w.text;
        EXPECT_EQ(read_text((q + w.file).c_str()), w.then) << w.file << " <- " << w.text;
    }
    EXPECT_EQ(d.disk()->queue->limits.max_discard_sectors, 1024u);
    d.remove();
    EXPECT_FALSE(path_exists(q.c_str()));
}

}  // namespace
}  // namespace disk_test
