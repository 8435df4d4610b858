// Root names turned into device numbers, and the list of disks printed when
// no root can be mounted.
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "lib/test_support.h"
#include "lib/workqueue_boot.h"
#include "test_disk.h"

#include <orvek/blkdev.h>
#include <orvek/errno.h>

namespace disk_test {
namespace {

using namespace orvek;

// Feeds root= style names to early_lookup_bdev and compares the error and device number with
// tables of expected rows. The numeric forms need no disks; the name, UUID and label forms run
// against root_disks, which registers four disks with fixed numbers, one of them filled from the
// GPT image read here. The last test checks the printed list of the same disks.
std::vector<u8> gpt_image() { return read_file(std::string(ORVEK_DISK_IMAGES) + "/gpt3gaps.img"); }

struct root_disks {
    test_disk gpt;    // td0: partitions 1, 3 and 5 with names and UUIDs
    test_disk mtd;    // mtdblock3 (31:3), 2 MiB, no partitions
    test_disk ubi;    // ubiblock0_1, no partitions
    test_disk empty;  // capacity 0
    root_disks() : gpt(gpt_opts()), mtd(mtd_opts()), ubi(ubi_opts()), empty(empty_opts())
    {
        gpt.load(gpt_image());
        EXPECT_EQ(gpt.add(), 0);
        EXPECT_EQ(mtd.add(), 0);
        EXPECT_EQ(ubi.add(), 0);
        EXPECT_EQ(empty.add(), 0);
    }
    static test_disk_options gpt_opts()
    {
        test_disk_options o;
        o.nr_sectors = 16384;
        o.major = 240;
        // Minors 0 to 15 belong to td0, which is why a name like td0p9 can yield a number without
        // a partition behind it.
        o.minors = 16;
        return o;
    }
    static test_disk_options mtd_opts()
    {
        test_disk_options o;
        o.name = "mtdblock3";
        o.major = 31;
        // Major 31 and minor 3 make the hexadecimal number 1f03 seen in the look-ups and the
        // listing.
        o.first_minor = 3;
        o.minors = 1;
        o.nr_sectors = 4096;
        o.flags = GENHD_FL_NO_PART;
        return o;
    }
    static test_disk_options ubi_opts()
    {
        test_disk_options o;
        o.name = "ubiblock0_1";
        o.major = 250;
        o.minors = 1;
        o.flags = GENHD_FL_NO_PART;
        return o;
    }
    static test_disk_options empty_opts()
    {
        test_disk_options o;
        o.name = "empty0";
        // With no capacity, this disk must be left out of the printed list.
        o.nr_sectors = 0;
        return o;
    }
};

// The number is compared only when the expected result is 0, so failing rows may hold any devt.
struct lookup_row {
    std::string text;
    int result;
    orvek::dev_t devt;
};

void check(const std::vector<lookup_row>& rows)
{
    for (const lookup_row& r : rows) {
        // A value no row expects, so a look-up that succeeds without storing a number is caught,
        // even where the expected number is 0.
        orvek::dev_t devt = 0xdeadbeef;
        EXPECT_EQ(early_lookup_bdev(r.text.c_str(), &devt), r.result) << "'" << r.text << "'";
        if (r.result == 0) {
            EXPECT_EQ(devt, r.devt) << "'" << r.text << "'";
        }
    }
}

std::string upper(std::string s)
{
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(RootLookup, DeviceNumbers)
{
    wq_boot::run_in_kernel([] {
        // Plain text is read as hexadecimal: in 12345678 the major is bits 8 to 19, 0x456, and the
        // minor joins the top 12 bits, 0x123, to the low byte 0x78, giving 0x12378. Major 4096 is
        // refused because it does not fit in 12 bits.
        check({
            {"1f03", 0, MKDEV(31, 3)},
            {"0x1f03", 0, MKDEV(31, 3)},
            {"31:3", 0, MKDEV(31, 3)},
            {"31:3:7", 0, MKDEV(31, 3)},
            {"31:3:7x", 0, MKDEV(31, 3)},
            {"31:3:7:", 0, MKDEV(31, 3)},
            {"31:3:7:x", -EINVAL, 0},
            {"31:3x", -EINVAL, 0},
            {"4096:0", -EINVAL, 0},
            {"zz", -EINVAL, 0},
            {"", 0, 0},
            // The upper minor bits of the user encoding.
            {"12345678", 0, MKDEV(0x456, 0x12378)},
        });
    });
}

TEST(RootLookup, DevNames)
{
    wq_boot::run_in_kernel([] {
        root_disks disks;
        // A number must follow the "p" and must not start with a zero, and a name of 32 characters
        // is too long for a disk name with its terminator.
        check({
            {"/dev/mtdblock3", 0, MKDEV(31, 3)},
            {"/dev/mtdblock03", -ENODEV, 0},
            {"/dev/ubiblock0_1", 0, MKDEV(250, 0)},
            {"/dev/td0", 0, MKDEV(240, 0)},
            {"/dev/td0p3", 0, MKDEV(240, 3)},
            // In the disk's range though no such partition exists.
            {"/dev/td0p9", 0, MKDEV(240, 9)},
            {"/dev/td0p", -ENODEV, 0},
            {"/dev/nothing1", -ENODEV, 0},
            {"/dev/" + std::string(32, 'a'), -EINVAL, 0},
        });
    });
}

TEST(RootLookup, PartUuidAndLabel)
{
    wq_boot::run_in_kernel([] {
        root_disks disks;
        ASSERT_NE(disks.gpt.part(1), nullptr);
        std::string u1 = disks.gpt.part(1)->bd_meta_info->uuid;
        std::string u5 = disks.gpt.part(5)->bd_meta_info->uuid;
        libtest::log_capture log;
        // UUIDs match without regard to case and by prefix, while a label must match in full.
        // PARTNROFF counts from the partition found: 1 + 2 and 5 - 2 both lead to partition 3.
        check({
            {"PARTUUID=" + u1, 0, MKDEV(240, 1)},
            {"PARTUUID=" + upper(u5), 0, MKDEV(240, 5)},
            {"PARTUUID=" + u5.substr(0, 8), 0, MKDEV(240, 5)},
            {"PARTUUID=" + u1 + "/PARTNROFF=2", 0, MKDEV(240, 3)},
            // Partition 2 does not exist: no device, but no error either.
            {"PARTUUID=" + u1 + "/PARTNROFF=1", 0, 0},
            {"PARTUUID=" + u5 + "/PARTNROFF=-2", 0, MKDEV(240, 3)},
            {"PARTUUID=" + u1 + "/PARTNROFF=1x", -EINVAL, 0},
            {"PARTUUID=" + u1 + "/foo", -EINVAL, 0},
            {"PARTUUID=", -EINVAL, 0},
            {"PARTUUID=ffffffff", -ENODEV, 0},
            {"PARTLABEL=rootfs", 0, MKDEV(240, 5)},
            {"PARTLABEL=root", -ENODEV, 0},
        });
        EXPECT_NE(log.text().find("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\n"),
                  std::string::npos)
            << log.text();
    });
}

TEST(RootLookup, AllPartitionsListing)
{
    wq_boot::run_in_kernel([] {
        root_disks disks;
        std::string u3 = disks.gpt.part(3)->bd_meta_info->uuid;
        libtest::log_capture log;
        printk_all_partitions();
        const std::string& t = log.text();
        // Sizes are printed in KiB, half the sector count: 4096 sectors show as 2048, and the
        // 16384 of td0 as 8192.
        EXPECT_NE(t.find("1f03            2048 mtdblock3  (driver?)\n"), std::string::npos) << t;
        EXPECT_NE(t.find("f000            8192 td0  (driver?)\n"), std::string::npos) << t;
        EXPECT_NE(t.find("  f003             512 td0p3 " + u3 + "\n"), std::string::npos) << t;
        EXPECT_EQ(t.find("empty0"), std::string::npos);
    });
}

}  // namespace
}  // namespace disk_test
