// The disk registry: block majors, device numbers of added disks, capacity
// and read-only changes, deletion, and the /proc listings.
#include <string>

#include <gtest/gtest.h>

#include "fs_support.h"
#include "lib/test_support.h"
#include "lib/workqueue_boot.h"
#include "test_disk.h"

#include <orvek/blkdev.h>
#include <orvek/errno.h>
#include <orvek/kernfs.h>
#include <orvek/backing-dev.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>

namespace disk_test {
namespace {

using namespace orvek;

// Checks the disk registry from its callers' side: each test runs its body through run_in_kernel,
// builds test_disk objects from options, adds them, and compares return codes, the captured log
// and the text of /proc and /sys files. Listings come through read_text, which mounts the file
// systems on first use and turns a failed open into text such as "<-2>", so an error shows up as a
// plain mismatch. devices_block_lines cuts /proc/devices at the block heading, which keeps
// character majors with the same number from matching. Disks are locals, so the end of a scope or
// loop pass decides when their names and numbers can be used again.
std::string devices_block_lines()
{
    std::string text = read_text("/proc/devices");
    size_t at = text.find("Block devices:\n");
    // Without the heading the whole text is returned, so an assertion that prints it shows what
    // was really read.
    return at == std::string::npos ? text : text.substr(at);
}

TEST(BlockMajors, Registration)
{
    wq_boot::run_in_kernel([] {
        // Capturing starts before the first registration, so the messages of both refusals below
        // are in the log.
        libtest::log_capture log;
        // Dynamic majors come from 254 downward, past those that drivers
        // took at start-up.
        int a = register_blkdev(0, "dyn_a");
        int b = register_blkdev(0, "dyn_b");
        EXPECT_GT(a, 0);
        EXPECT_LE(a, 254);
        EXPECT_GT(b, 0);
        EXPECT_LT(b, a);
        // Proves that a was the highest free major: if a is 252, then 253 and 254 must both be
        // listed already. With a at 254 the loop has nothing to check.
        for (int m = a + 1; m <= 254; m++)
            EXPECT_NE(devices_block_lines().find(std::to_string(m) + " "), std::string::npos) << m << " is taken";
        // 512 is one past the largest major, 511. The refusal leaves no entry, so nothing is
        // unregistered for it later.
        EXPECT_EQ(register_blkdev(512, "toobig"), -EINVAL);
        EXPECT_NE(log.text().find("__register_blkdev: major requested (512) is greater than the maximum (511) for toobig"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(register_blkdev(60, "first"), 0);
        // The first owner keeps major 60, as the listing below confirms with " 60 first".
        EXPECT_EQ(register_blkdev(60, "second"), -EBUSY);
        EXPECT_NE(log.text().find("register_blkdev: cannot get major 60 for second"), std::string::npos);
        EXPECT_EQ(register_blkdev(200, "a_name_of_20_chars__"), 0);
        std::string lines = devices_block_lines();
        EXPECT_NE(lines.find(" 60 first\n"), std::string::npos) << lines;
        // The 20-character name is listed with its first 15 characters. Majors are padded to three
        // columns, hence the leading blank in " 60" but none before 200.
        EXPECT_NE(lines.find("200 a_name_of_20_ch\n"), std::string::npos) << lines;
        EXPECT_NE(lines.find("259 blkext\n"), std::string::npos) << lines;
        // A wrong name removes nothing.
        unregister_blkdev(60, "other");
        EXPECT_NE(devices_block_lines().find(" 60 first\n"), std::string::npos);
        unregister_blkdev(60, "first");
        // The registry keeps the name cut to its field; that is the name
        // that removes the major.
        unregister_blkdev(200, "a_name_of_20_ch");
        unregister_blkdev(unsigned(a), "dyn_a");
        unregister_blkdev(unsigned(b), "dyn_b");
        EXPECT_EQ(devices_block_lines().find(" 60 first\n"), std::string::npos);
        // Both a and b are free by now, and the search from the top must reach a, the larger of
        // the two, first.
        EXPECT_EQ(register_blkdev(0, "dyn_c"), a) << "the freed major is the highest free one again";
        unregister_blkdev(unsigned(a), "dyn_c");
    });
}

TEST(DiskNumbers, ExtendedMinorsComeBackAfterRelease)
{
    wq_boot::run_in_kernel([] {
        // Declared outside the inner block because the number has to outlive the disk it came
        // from.
        orvek::dev_t first;
        {
            // With default options the disk gets its number from the extended major. The inner
            // scope destroys it before the second disk is added; while it lived, its minor would
            // still be taken.
            test_disk d;
            ASSERT_EQ(d.add(), 0);
            first = d.devt();
            EXPECT_EQ(MAJOR(first), BLOCK_EXT_MAJOR);
            EXPECT_EQ(d.disk()->major, int(BLOCK_EXT_MAJOR));
        }
        // The record (and with it the minor) is freed after a grace period.
        rcu_barrier();
        // The equality below holds only if the first disk's minor went back to the allocator and
        // was handed out again.
        test_disk e;
        ASSERT_EQ(e.add(), 0);
        EXPECT_EQ(e.devt(), first);
    });
}

TEST(DiskNumbers, MinorRanges)
{
    // Minor numbers have 20 bits, so a range must end by 0x100000: 0xfff00 + 0x100 reaches exactly
    // that and is accepted, while 0xfff01 + 0x100 is one too many. A count of 300 is cut to 256
    // and still succeeds. Refused rows keep the count they asked for, which is why minors_after
    // repeats it there.
    struct {
        int major, first_minor, minors;
        int result;
        int minors_after;
    } table[] = {
        {240, 0, 300, 0, 256},
        {240, 0, 0, -EINVAL, 0},
        {240, 0x100000, 1, -EINVAL, 1},
        {240, 0xfff01, 0x100, -EINVAL, 0x100},
        {240, 0xfff00, 0x100, 0, 0x100},
        {0, 0, 1, -EINVAL, 1},
        {240, 16, 16, 0, 16},
    };
    for (auto& row : table) {
        SCOPED_TRACE(row.minors);
        // Each row has its own disk, destroyed at the end of the lambda. The last row's minors 16
        // to 31 lie inside the first row's 0 to 255 on the same major, so the two disks could not
        // coexist.
        wq_boot::run_in_kernel([&] {
            test_disk_options o;
            o.major = row.major;
            o.first_minor = row.first_minor;
            o.minors = row.minors;
            test_disk d(o);
            libtest::log_capture log;
            EXPECT_EQ(d.add(), row.result);
            EXPECT_EQ(d.disk()->minors, row.minors_after);
            if (row.minors > 256) {
                EXPECT_NE(log.text().find("block: can't allocate more than 256 partitions"), std::string::npos);
            }
            // The device number is compared on success alone; the fifth row, for instance, must
            // give major 240 and minor 0xfff00.
            if (!row.result) {
                EXPECT_EQ(d.devt(), MKDEV(unsigned(row.major), unsigned(row.first_minor)));
            }
        });
    }
}

TEST(DiskListings, ProcPartitionsAndDiskstats)
{
    wq_boot::run_in_kernel([] {
        test_disk_options o;
        o.name = "mtdblock3";
        o.major = 31;
        o.first_minor = 3;
        o.minors = 1;
        o.nr_sectors = 4096;  // 2 MiB
        o.flags = GENHD_FL_NO_PART;
        test_disk d(o);
        ASSERT_EQ(d.add(), 0);
        // Two more disks test what the listings leave out: one is hidden, the other has no
        // capacity.
        test_disk_options h;
        h.name = "hidden0";
        h.flags = GENHD_FL_HIDDEN;
        test_disk hidden(h);
        ASSERT_EQ(hidden.add(), 0);
        test_disk_options z;
        z.name = "empty0";
        z.nr_sectors = 0;
        test_disk empty(z);
        ASSERT_EQ(empty.add(), 0);

        std::string parts = read_text("/proc/partitions");
        // rfind with position 0 is a "starts with" test, so nothing may come before the header.
        EXPECT_EQ(parts.rfind("major minor  #blocks  name\n\n", 0), 0u) << parts;
        // The size column counts 1 KiB blocks: 4096 sectors of 512 bytes make 2048.
        EXPECT_NE(parts.find("  31        3       2048 mtdblock3\n"), std::string::npos) << parts;
        EXPECT_EQ(parts.find("hidden0"), std::string::npos);
        EXPECT_EQ(parts.find("empty0"), std::string::npos);
        std::string stats = read_text("/proc/diskstats");
        // The match covers the whole line, so a single counted request on this disk would break
        // it.
        EXPECT_NE(stats.find("  31       3 mtdblock3 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"), std::string::npos)
            << stats;
        // Unlike /proc/partitions, the statistics do include the hidden disk.
        EXPECT_NE(stats.find(" hidden0 "), std::string::npos);
    });
}

TEST(DiskCapacity, ChangesAndReadOnly)
{
    wq_boot::run_in_kernel([] {
        test_disk_options z;
        z.nr_sectors = 0;
        test_disk d(z);
        ASSERT_EQ(d.add(), 0);
        EXPECT_TRUE(d.parts().empty());
        libtest::log_capture log;
        // From 0: logged, but not a resize.
        EXPECT_FALSE(set_capacity_and_notify(d.disk(), 2048));
        EXPECT_NE(log.text().find("td0: detected capacity change from 0 to 2048"), std::string::npos) << log.text();
        // A change between two nonzero sizes counts as a resize; repeating the same size on the
        // next line does not.
        EXPECT_TRUE(set_capacity_and_notify(d.disk(), 4096));
        EXPECT_FALSE(set_capacity_and_notify(d.disk(), 4096));
        // The inode size of the whole-disk device follows the capacity, in bytes.
        EXPECT_EQ(d.whole()->bd_inode->i_size, 4096 * 512);

        EXPECT_FALSE(bdev_read_only(d.whole()));
        set_disk_ro(d.disk(), true);
        // The second call repeats the first on purpose. Read-only is a flag and not a count, so
        // the one clearing call below must undo both.
        set_disk_ro(d.disk(), true);
        EXPECT_TRUE(bdev_read_only(d.whole()));
        EXPECT_TRUE(test_bit(GD_READ_ONLY, &d.disk()->state));
        set_disk_ro(d.disk(), false);
        EXPECT_FALSE(bdev_read_only(d.whole()));
    });
}

TEST(DiskLife, DeletedDiskRefusesOpens)
{
    wq_boot::run_in_kernel([] {
        test_disk d;
        ASSERT_EQ(d.add(), 0);
        orvek::dev_t dev = d.devt();
        // Opened without a holder, so the claim is not exclusive. The matching blkdev_put below
        // passes the same null holder.
        block_device* b = blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(b));
        d.remove();
        // An open made before deletion keeps its record; new ones fail.
        EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr)), -ENXIO);
        // Removal also drops the capacity to 0, although b is still open at this point.
        EXPECT_EQ(get_capacity(d.disk()), 0u);
        blkdev_put(b, nullptr);
    });
}

// A queue that needs stable pages makes the disk's own page cache wait for
// writeback before pages change.
TEST(DiskLife, StableWritesQueueMarksTheDiskPageCache)
{
    wq_boot::run_in_kernel([] {
        // The false pass shows that the mapping flag is not simply set on every disk. Both passes
        // use the name stable0, which works because the first disk is destroyed at the end of its
        // pass.
        for (bool stable : {false, true}) {
            test_disk_options o;
            o.name = "stable0";
            test_disk d(o);
            if (stable)
                blk_queue_flag_set(QF_STABLE_WRITES, d.disk()->queue);
            // The queue flag is set before this call, since the mapping is expected to carry it
            // once the disk has been added.
            ASSERT_EQ(d.add(), 0);
            EXPECT_EQ(bool(d.whole()->bd_inode->i_mapping->flags & (1ul << MAPPING_STABLE_WRITES)), stable);
        }
    });
}

TEST(DiskSysfs, DiskAndPartitionAttributes)
{
    wq_boot::run_in_kernel([] {
        test_disk_options o;
        o.name = "attr0";
        o.major = 242;
        o.minors = 16;
        test_disk d(o);
        // The image has to be in place before add(), which scans it and creates attr0p1.
        d.load(mbr_image(8192, {{0x83, 2048, 1024}}));
        ASSERT_EQ(d.add(), 0);
        // Paths are relative to the disk's sysfs directory, so partition rows start with attr0p1/.
        // The "<-2>" for badblocks is read_text's form of -ENOENT: this disk has no such
        // attribute.
        struct {
            const char* file;
            std::string want;
        } table[] = {
            {"range", "16\n"},        {"ext_range", "256\n"}, {"removable", "0\n"},
            {"hidden", "0\n"},        {"ro", "0\n"},          {"size", "8192\n"},
            {"alignment_offset", "0\n"}, {"discard_alignment", "0\n"},
            {"diskseq", std::to_string(d.disk()->diskseq) + "\n"},
            {"partscan", "1\n"},
            {"inflight", "       0        0\n"},
            {"stat", "       0        0        0        0        0        0        0        0        0        0 "
                     "       0        0        0        0        0        0        0\n"},
            {"badblocks", "<-2>"},
            {"attr0p1/partition", "1\n"}, {"attr0p1/start", "2048\n"}, {"attr0p1/size", "1024\n"},
            {"attr0p1/ro", "0\n"},
        };
        for (auto& row : table)
            EXPECT_EQ(read_text(("/sys/block/attr0/" + std::string(row.file)).c_str()), row.want) << row.file;
        libtest::log_capture log;
        // Two reads must produce one warning between them.
        EXPECT_EQ(read_text("/sys/block/attr0/capability"), "0\n");
        EXPECT_EQ(read_text("/sys/block/attr0/capability"), "0\n");
        size_t first = log.text().find("the capability attribute has been deprecated.");
        EXPECT_NE(first, std::string::npos) << log.text();
        // The message is 45 characters long, so searching from first + 46 starts past it and its
        // line end; another hit would be a second warning.
        EXPECT_EQ(log.text().find("deprecated", first + 46), std::string::npos);
        set_disk_ro(d.disk(), true);
        EXPECT_EQ(read_text("/sys/block/attr0/ro"), "1\n");
        // Setting the whole disk read-only must show on its partition too, although the
        // partition's own flag was not touched.
        EXPECT_EQ(read_text("/sys/block/attr0/attr0p1/ro"), "1\n");
        set_disk_ro(d.disk(), false);
        // The disk links to its writeback device.
        ASSERT_NE(d.disk()->bdi->dev, nullptr);
        // The lookup returns the node with a reference held, which the kernfs_put below gives
        // back.
        kernfs_node* bdi_link = kernfs_find_and_get_ns(disk_to_dev(d.disk())->kobj.dir_node, "bdi", nullptr);
        ASSERT_NE(bdi_link, nullptr);
        EXPECT_EQ(kernfs_type(bdi_link), KERNFS_LINK);
        // The link is compared by node and not by path, so it must lead to this very device's
        // directory.
        EXPECT_EQ(bdi_link->symlink.target, d.disk()->bdi->dev->kobj.dir_node);
        kernfs_put(bdi_link);
        std::string ev = read_text("/sys/block/attr0/attr0p1/uevent");
        EXPECT_NE(ev.find("PARTN=1\n"), std::string::npos) << ev;
        EXPECT_NE(ev.find("DISKSEQ=" + std::to_string(d.disk()->diskseq) + "\n"), std::string::npos) << ev;
    });
}

}  // namespace
}  // namespace disk_test
