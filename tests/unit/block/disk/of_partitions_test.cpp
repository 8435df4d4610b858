// Disks with device-tree nodes (a tree compiled by dtc, unflattened beside
// the board's): partitions described as "fixed-partitions" children, and
// partition devices matched to the children of the disk's "partitions".
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/test_support.h"
#include "lib/workqueue_boot.h"
#include "test_disk.h"

#include <orvek/blkdev.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>

namespace disk_test {
namespace {

using namespace orvek;

// The blob and the root are static, so the file is read once and the bytes the tree was built from
// live as long as its nodes. While the root is still null, each call tries the load again and
// returns nullptr, which the tests check before using the node.
device_node* tree_node(const char* name)
{
    static std::vector<char> blob;
    static device_node* root;
    if (!root) {
        std::ifstream in(ORVEK_DISK_DTB, std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(blob.data()), nullptr, &root);
    }
    return root ? of_get_child_by_name(root, name) : nullptr;
}

TEST(DevicetreePartitions, FixedPartitionsChildren)
{
    wq_boot::run_in_kernel([] {
        device_node* np = tree_node("fixed");
        ASSERT_NE(np, nullptr);
        test_disk d;
        // The capture has to be open before add(), because the partition line is logged by the
        // scan that runs inside it.
        libtest::log_capture log;
        ASSERT_EQ(d.add(of_fwnode_handle(np)), 0);
        EXPECT_NE(log.text().find(" td0: p1(data) p2(part)\n"), std::string::npos) << log.text();
        ASSERT_EQ(d.parts(), std::vector<int>({1, 2}));
        EXPECT_EQ(d.part(1)->bd_start_sect, 2048u);
        EXPECT_EQ(bdev_nr_sectors(d.part(1)), 4096u);
        EXPECT_FALSE(d.part(1)->bd_read_only);
        // Partition 1 ends at 2048 + 4096 = 6144, so partition 2 starts on the very next sector.
        EXPECT_EQ(d.part(2)->bd_start_sect, 6144u);
        EXPECT_EQ(bdev_nr_sectors(d.part(2)), 2048u);
        EXPECT_TRUE(d.part(2)->bd_read_only);
        // The slot's information goes with the partition even without a
        // table UUID.
        EXPECT_STREQ(d.part(1)->bd_meta_info->volname, "data");
        EXPECT_STREQ(d.part(2)->bd_meta_info->volname, "part");
        EXPECT_STREQ(d.part(1)->bd_meta_info->uuid, "");
    });
}

TEST(DevicetreePartitions, InvalidChildFailsTheTable)
{
    wq_boot::run_in_kernel([] {
        device_node* np = tree_node("bad-size");
        ASSERT_NE(np, nullptr);
        test_disk d;
        libtest::log_capture log;
        // A table that cannot be read does not fail the add: the disk is registered, but without
        // partitions.
        ASSERT_EQ(d.add(of_fwnode_handle(np)), 0);
        EXPECT_TRUE(d.parts().empty());
        EXPECT_NE(log.text().find(" td0: unable to read partition table\n"), std::string::npos) << log.text();
    });
}

TEST(DevicetreePartitions, PartitionNodesAreMatched)
{
    wq_boot::run_in_kernel([] {
        device_node* np = tree_node("described");
        ASSERT_NE(np, nullptr);
        device_node* parts = of_get_child_by_name(np, "partitions");
        device_node* by_number = of_get_child_by_name(parts, "by-number");
        device_node* by_uuid = of_get_child_by_name(parts, "by-uuid");
        std::vector<u8> img = mbr_image(8192, {{0x83, 2048, 1024}, {0x83, 4096, 1024}});
        // Offset 440 holds the MBR disk signature, from which the partitions get their UUIDs. It
        // must be set before load(), which copies the image.
        put32(img, 440, 0xcafe0001);
        test_disk d;
        d.load(img);
        ASSERT_EQ(d.add(of_fwnode_handle(np)), 0);
        ASSERT_EQ(d.parts(), std::vector<int>({1, 2}));
        // Partition 1 goes to the child that names its UUID, and partition 2 to the one that gives
        // its number.
        EXPECT_EQ(d.part(1)->bd_device.of_node, by_uuid);
        EXPECT_EQ(d.part(2)->bd_device.of_node, by_number);
        // Added without meta information: a child naming a UUID never
        // matches, even with the right number.
        ASSERT_EQ(bdev_add_partition(d.disk(), 3, 6144, 1024), 0);
        // Partition 3 covers sectors 6144 to 7167, clear of partition 2 (which ends at 5119) and
        // inside the 8192-sector disk, so the add itself succeeds and just the node lookup is
        // tested.
        EXPECT_EQ(d.part(3)->bd_device.of_node, nullptr);
    });
}

}  // namespace
}  // namespace disk_test
