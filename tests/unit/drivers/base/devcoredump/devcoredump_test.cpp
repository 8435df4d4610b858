// Device core dumps: the data read back through the dump's "data" file and
// its links, one dump per failing device, removal by a write or after 300
// seconds of virtual time, scatter-gather dumps, and switching collection
// off through the class file "disabled".
#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/devcoredump.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/page_alloc.h>
#include <orvek/mm.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>
#include <orvek/vmalloc.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "drivers/base/test_devices.h"
#include "lib/sysfs_text.h"
#include "lib/test_support.h"
#include "support/own_process.h"

namespace {

// Copies the bytes without a terminating zero, so the length passed with the dump must be the
// string's exact size. The buffer then belongs to the dump, which frees it.
void* vdata(const std::string& s)
{
    void* p = orvek::vmalloc(s.size());
    std::memcpy(p, s.data(), s.size());
    return p;
}

// The one dump in the class directory ("devcdN"), or "".
std::string only_dump()
{
    std::string l = sysfs_text::list("/sys/class/devcoredump");
    size_t at = l.find("devcd");
    if (at == std::string::npos)
        return "";
    // The listing shows links as name@target. For "devcd1@/sys/..." at the start, at is 0 and the
    // '@' is at 6, giving "devcd1". With several dumps only the first is returned.
    return l.substr(at, l.find('@', at) - at);
}

// Counts buffers given back by dumps made with count_free, including refused ones. Each test that
// uses it sets it to 0 first.
int freed;
void count_free(void* data)
{
    ++freed;
    orvek::vfree(data);
}
// Copies at most what is left after the offset: with 5 bytes of data, offset 3 and count 100 it
// returns 2.
ssize_t read_v(char* buffer, orvek::loff_t offset, size_t count, void* data, size_t datalen)
{
    // Returning 0 ends the reader's loop, and the test also keeps the subtraction below from
    // wrapping around.
    if (size_t(offset) >= datalen)
        return 0;
    count = std::min(count, datalen - size_t(offset));
    std::memcpy(buffer, static_cast<char*>(data) + offset, count);
    return ssize_t(count);
}

TEST(Devcoredump, DataReadBackAndFreedOnWrite)
{
    orvek::device* dev = test_devices::new_dev("crashed0");
    orvek::dev_coredumpv(dev, vdata("the device's memory"), 19, orvek::GFP_KERNEL);
    std::string name = only_dump();
    ASSERT_NE(name, "");
    const std::string dir = "/sys/class/devcoredump/" + name;
    EXPECT_EQ(sysfs_text::read(dir + "/data"), "the device's memory");
    // The dump and its failing device link to each other, and both directions are checked.
    EXPECT_NE(sysfs_text::list(dir).find("failing_device@/sys/devices/crashed0\n"), std::string::npos) << sysfs_text::list(dir);
    EXPECT_NE(sysfs_text::list("/sys/devices/crashed0").find("devcoredump@/sys/devices/virtual/devcoredump/" + name),
              std::string::npos)
        << sysfs_text::list("/sys/devices/crashed0");

    // What is written doesn't matter; any write dismisses the dump. The removal happens later in
    // the background, so the test polls for it.
    EXPECT_EQ(sysfs_text::write(dir + "/data", "1"), 1);
    ASSERT_TRUE(test_devices::eventually([] { return only_dump().empty(); }));
    // The read helper reports a failure as text, here "error -2", so a vanished file is told apart
    // from an empty one.
    EXPECT_EQ(sysfs_text::read(dir + "/data"), "error " + std::to_string(-ENOENT));
    // The device is still registered at this point, so the missing link was taken away by the
    // dump's removal and not along with the directory.
    EXPECT_EQ(sysfs_text::list("/sys/devices/crashed0").find("devcoredump"), std::string::npos);
    orvek::device_unregister(dev);
}

TEST(Devcoredump, OneDumpPerFailingDevice)
{
    orvek::device* dev = test_devices::new_dev("crashed1");
    freed = 0;
    orvek::dev_coredumpm(dev, nullptr, vdata("first"), 5, orvek::GFP_KERNEL, read_v, count_free);
    std::string name = only_dump();
    ASSERT_NE(name, "");
    orvek::dev_coredumpm(dev, nullptr, vdata("second"), 6, orvek::GFP_KERNEL, read_v, count_free);
    // The refused buffer is freed before the call returns, so no polling is needed here.
    EXPECT_EQ(freed, 1) << "the second dump is dropped at once";
    EXPECT_EQ(only_dump(), name);
    EXPECT_EQ(sysfs_text::read("/sys/class/devcoredump/" + name + "/data"), "first");
    sysfs_text::write("/sys/class/devcoredump/" + name + "/data", "x");
    ASSERT_TRUE(test_devices::eventually([] { return only_dump().empty(); }));
    // The second call of the free function comes from the first dump, once its device has gone.
    EXPECT_EQ(freed, 2);
    orvek::device_unregister(dev);
}

TEST(Devcoredump, UnreadDumpGoesAfterThreeHundredSeconds)
{
    orvek::device* dev = test_devices::new_dev("crashed2");
    // Taken before the dump exists, so the difference below can't come out shorter than the dump's
    // life.
    unsigned long start = orvek::jiffies;
    orvek::dev_coredumpv(dev, vdata("unread"), 6, orvek::GFP_KERNEL);
    ASSERT_NE(only_dump(), "");
    orvek::msleep(299 * 1000);
    EXPECT_NE(only_dump(), "") << "still there after 299 s";
    ASSERT_TRUE(test_devices::eventually([] { return only_dump().empty(); }, 300, 10));
    // The unsigned difference stays right even if the jiffies counter wraps in between.
    EXPECT_GE(orvek::jiffies - start, 300ul * orvek::HZ);
    orvek::device_unregister(dev);
}

TEST(Devcoredump, ScatterGatherDumpReadsAcrossEntries)
{
    orvek::device* dev = test_devices::new_dev("crashed3");
    // The table and its pages pass to the dump with the call below, so the test frees neither.
    auto* table = static_cast<orvek::scatterlist*>(orvek::kcalloc(2, sizeof(orvek::scatterlist), orvek::GFP_KERNEL));
    orvek::sg_init_table(table, 2);
    for (int i = 0; i < 2; i++) {
        orvek::page* p = orvek::alloc_page(orvek::GFP_KERNEL);
        std::memset(orvek::page_address(p), 'A' + i, orvek::PAGE_SIZE);
        // Only the first 100 bytes of each page belong to the dump, so a reader must step from one
        // page to the other in the middle of both. The length 150 then takes 100 bytes of 'A' and
        // 50 of 'B'.
        orvek::sg_set_page(&table[i], p, 100, 0);
    }
    // The dump ends inside the second entry: reads stop at its length.
    orvek::dev_coredumpsg(dev, table, 150, orvek::GFP_KERNEL);
    std::string name = only_dump();
    ASSERT_NE(name, "");
    EXPECT_EQ(sysfs_text::read("/sys/class/devcoredump/" + name + "/data"), std::string(100, 'A') + std::string(50, 'B'));
    sysfs_text::write("/sys/class/devcoredump/" + name + "/data", "x");
    ASSERT_TRUE(test_devices::eventually([] { return only_dump().empty(); }));
    orvek::device_unregister(dev);
}

TEST(Devcoredump, DumpOutlivesItsFailingDevicesDirectory)
{
    orvek::device* dev = test_devices::new_dev("crashed6");
    orvek::dev_coredumpv(dev, vdata("late"), 4, orvek::GFP_KERNEL);
    std::string name = only_dump();
    ASSERT_NE(name, "");
    // The dump holds the failing device, which leaves sysfs first.
    orvek::device_unregister(dev);
    // Capturing starts after the device has gone, so the log covers just the read and the removal,
    // which must cope with a link whose directory no longer exists.
    libtest::log_capture log;
    EXPECT_EQ(sysfs_text::read("/sys/class/devcoredump/" + name + "/data"), "late");
    sysfs_text::write("/sys/class/devcoredump/" + name + "/data", "x");
    ASSERT_TRUE(test_devices::eventually([] { return only_dump().empty(); }));
    EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
}

// Collection stays off once disabled, for the life of the system: the case
// runs in a process of its own.
TEST(Devcoredump, DisablingRemovesEveryDumpAndDropsLaterOnes)
{
    // The rest of the body runs only in the process where this is false, which keeps the lasting
    // switch away from the other tests.
    if (test_support::ran_in_own_process())
        return;
    // Two devices are needed to have two dumps at once, as each can hold only one.
    orvek::device* a = test_devices::new_dev("crashed4");
    orvek::device* b = test_devices::new_dev("crashed5");
    freed = 0;
    orvek::dev_coredumpm(a, nullptr, vdata("a"), 1, orvek::GFP_KERNEL, read_v, count_free);
    orvek::dev_coredumpm(b, nullptr, vdata("b"), 1, orvek::GFP_KERNEL, read_v, count_free);
    EXPECT_EQ(sysfs_text::read("/sys/class/devcoredump/disabled"), "0\n");
    // The switch works in one direction: 0 is refused even while collection is still on.
    EXPECT_EQ(sysfs_text::write("/sys/class/devcoredump/disabled", "0"), -EINVAL);
    std::string l = sysfs_text::list("/sys/class/devcoredump");
    // Three entries: one for each dump and the "disabled" file itself.
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 3) << l;

    EXPECT_EQ(sysfs_text::write("/sys/class/devcoredump/disabled", "1"), 1);
    // Checked without polling, because the write returns only after both dumps have been removed.
    EXPECT_EQ(sysfs_text::list("/sys/class/devcoredump"), "disabled\n");
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(sysfs_text::read("/sys/class/devcoredump/disabled"), "1\n");
    orvek::dev_coredumpm(a, nullptr, vdata("later"), 5, orvek::GFP_KERNEL, read_v, count_free);
    // With collection off the buffer is still taken over and freed at once, so callers need no
    // check of their own.
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(sysfs_text::list("/sys/class/devcoredump"), "disabled\n");
    orvek::device_unregister(a);
    orvek::device_unregister(b);
}

}  // namespace
