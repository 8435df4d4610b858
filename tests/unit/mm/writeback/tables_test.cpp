// The "vm" writeback sysctls and the attributes of the class "bdi", written
// and read as user space does, and the registry of devices.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/backing-dev.h>
#include <orvek/delay.h>
#include <orvek/jiffies.h>
#include <orvek/timer.h>
#include <orvek/errno.h>
#include <orvek/sysctl.h>
#include <orvek/sysfs.h>
#include <orvek/writeback.h>

#include "lib/debugfs_files.h"
#include "writeback_internal.h"

namespace {

// Calls the entry's handler directly with the write flag set. The result is the handler's own
// return value, 0 on success, or -ENOENT if the table has no such name.
int write_vm(const char* name, const std::string& text)
{
    orvek::ctl_table* t = orvek::find_sysctl_entry("vm", name);
    if (!t)
        return -ENOENT;
    // The handler takes a mutable buffer, so it gets a copy of the text.
    std::string buf = text;
    size_t len = buf.size();
    orvek::loff_t pos = 0;
    return t->proc_handler(t, 1, buf.data(), &len, &pos);
}

// Failures come back as text too, so that a comparison with the expected value prints the error
// code or "missing".
std::string read_vm(const char* name)
{
    orvek::ctl_table* t = orvek::find_sysctl_entry("vm", name);
    if (!t)
        return "missing";
    char buf[64] = {};
    size_t len = sizeof(buf) - 1;
    orvek::loff_t pos = 0;
    int ret = t->proc_handler(t, 0, buf, &len, &pos);
    return ret ? "error " + std::to_string(ret) : std::string(buf, len);
}

// The path contains the registered name, so the device must have been registered: "test-a" and
// "min_ratio" give /sys/devices/virtual/bdi/test-a/min_ratio.
std::string attr_path(orvek::backing_dev_info* bdi, const char* attr)
{
    return std::string("/sys/devices/virtual/bdi/") + bdi->dev_name + "/" + attr;
}

std::string read_attr(orvek::backing_dev_info* bdi, const char* attr)
{
    char buf[256];
    ssize_t n = orvek::sysfs_read_file(attr_path(bdi, attr).c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// Success is the number of bytes taken, so the tests expect 2 for "10" and 1 for "0".
ssize_t write_attr(orvek::backing_dev_info* bdi, const char* attr, const char* text)
{
    return orvek::sysfs_write_file(attr_path(bdi, attr).c_str(), text, std::strlen(text));
}

// Saves the two ratios and the two byte limits together, because writing one member of a pair
// clears the other. laptop_mode is not covered; a test that changes it has to restore it.
class VmSysctls : public ::testing::Test {
protected:
    unsigned long bytes = 0, bg_bytes = 0;
    int ratio = 0, bg_ratio = 0;
    void SetUp() override
    {
        bytes = orvek::vm_dirty_bytes;
        bg_bytes = orvek::dirty_background_bytes;
        ratio = orvek::vm_dirty_ratio;
        bg_ratio = orvek::dirty_background_ratio;
    }
    void TearDown() override
    {
        orvek::vm_dirty_bytes = bytes;
        orvek::dirty_background_bytes = bg_bytes;
        orvek::vm_dirty_ratio = ratio;
        orvek::dirty_background_ratio = bg_ratio;
        // The assignments above bypass the handlers, so the values derived from the limits have to
        // be recomputed by hand, or later tests would run with those of this one.
        orvek::writeback_set_ratelimit();
    }
};

TEST_F(VmSysctls, TableAndDefaults)
{
    struct entry {
        const char* name;
        const char* value;
    };
    for (const entry& e : {entry{"dirty_background_ratio", "10\n"}, entry{"dirty_background_bytes", "0\n"},
                           entry{"dirty_ratio", "20\n"}, entry{"dirty_bytes", "0\n"},
                           entry{"dirty_writeback_centisecs", "500\n"}, entry{"dirty_expire_centisecs", "3000\n"},
                           entry{"laptop_mode", "0\n"}}) {
        orvek::ctl_table* t = orvek::find_sysctl_entry("vm", e.name);
        ASSERT_NE(t, nullptr) << e.name;
        EXPECT_EQ(t->mode, 0644) << e.name;
        EXPECT_EQ(read_vm(e.name), e.value) << e.name;
    }
}

TEST_F(VmSysctls, DirtyBytesBelowTwoPagesIsRefusedAndTwoPagesReplaceTheRatio)
{
    // A refused write must leave both members of the pair as they were, not just the one written.
    EXPECT_EQ(write_vm("dirty_bytes", "5"), -EINVAL);
    EXPECT_EQ(orvek::vm_dirty_bytes, 0u);
    EXPECT_EQ(orvek::vm_dirty_ratio, 20);

    EXPECT_EQ(write_vm("dirty_bytes", "8192"), 0);
    EXPECT_EQ(orvek::vm_dirty_bytes, 8192u);
    EXPECT_EQ(orvek::vm_dirty_ratio, 0);
    unsigned long background = 0, dirty = 0;
    orvek::global_dirty_limits(&background, &dirty);
    EXPECT_EQ(dirty, 2u);
    EXPECT_EQ(orvek::global_wb_domain.dirty_limit, 2u) << "the rate limit was recomputed";
    // 16 pages are more than the whole limit of 2, so this is a lower bound and not a share of the
    // limit.
    EXPECT_EQ(orvek::ratelimit_pages, 16u);

    EXPECT_EQ(write_vm("dirty_ratio", "20"), 0);
    EXPECT_EQ(orvek::vm_dirty_bytes, 0u);
    EXPECT_EQ(read_vm("dirty_bytes"), "0\n");
}

TEST_F(VmSysctls, BackgroundRatioAndBytesExcludeEachOther)
{
    // Zero is what the file shows while the ratio is in force, but it cannot be written to switch
    // back; writing the ratio does that.
    EXPECT_EQ(write_vm("dirty_background_bytes", "0"), -EINVAL);
    EXPECT_EQ(write_vm("dirty_background_bytes", "1048576"), 0);
    EXPECT_EQ(orvek::dirty_background_ratio, 0);
    unsigned long background = 0, dirty = 0;
    orvek::global_dirty_limits(&background, &dirty);
    // 1048576 / 4096 = 256 pages. This needs a dirty threshold above 256 pages, as a background
    // limit at or above it would be cut to half the threshold.
    EXPECT_EQ(background, 256u);
    EXPECT_EQ(write_vm("dirty_background_ratio", "101"), -EINVAL);
    EXPECT_EQ(orvek::dirty_background_bytes, 1048576u);
    EXPECT_EQ(write_vm("dirty_background_ratio", "5"), 0);
    EXPECT_EQ(orvek::dirty_background_bytes, 0u);
}

TEST_F(VmSysctls, LaptopModeIsWrittenInSeconds)
{
    EXPECT_EQ(write_vm("laptop_mode", "5"), 0);
    // The variable holds jiffies, 100 to the second: 5 seconds are stored as 500.
    EXPECT_EQ(orvek::laptop_mode, 500);
    EXPECT_EQ(write_vm("laptop_mode", "0"), 0);
}

// Two registered devices, so that the tests can see shares taken from one common total. A test
// that unregisters and puts a device itself must set its pointer to null, or TearDown would
// release it a second time.
class Devices : public ::testing::Test {
protected:
    orvek::backing_dev_info* a = nullptr;
    orvek::backing_dev_info* b = nullptr;
    void SetUp() override
    {
        a = orvek::bdi_alloc(-1);
        b = orvek::bdi_alloc(-1);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(orvek::bdi_register(a, "test-%s", "a"), 0);
        ASSERT_EQ(orvek::bdi_register(b, "test-%s", "b"), 0);
    }
    void TearDown() override
    {
        for (orvek::backing_dev_info* bdi : {a, b}) {
            if (!bdi)
                continue;
            // Unregistering comes before the put, which may drop the last reference.
            orvek::bdi_unregister(bdi);
            orvek::bdi_put(bdi);
        }
        // The global sum of minimum shares must be back at 0, whatever the test had reserved; a
        // share left behind would reduce the room for devices in later tests.
        EXPECT_EQ(orvek::bdi_min_ratio, 0u);
    }
};

TEST_F(Devices, NewDeviceDefaults)
{
    EXPECT_EQ(a->capabilities, orvek::BDI_CAP_WRITEBACK | orvek::BDI_CAP_WRITEBACK_ACCT);
    // 32 pages of 4 KB are the 128 KB that read_ahead_kb shows below.
    EXPECT_EQ(a->ra_pages, 32u);
    EXPECT_EQ(a->io_pages, 32u);
    // The full share in units of 1/1024, the same 100 % that max_ratio_fine shows as 1000000 parts
    // per million.
    EXPECT_EQ(a->max_prop_frac, 1024u);
    // 25600 pages of 4 KB per second are 100 MB/s, the starting estimate before any writeback is
    // measured.
    EXPECT_EQ(a->wb.dirty_ratelimit, 25600u);
    EXPECT_EQ(a->wb.avg_write_bandwidth, 25600u);
    EXPECT_STREQ(orvek::bdi_dev_name(a), "test-a");
    EXPECT_STREQ(orvek::bdi_dev_name(&orvek::noop_backing_dev_info), "(unknown)");
    EXPECT_GT(b->id, a->id);
    EXPECT_EQ(read_attr(a, "read_ahead_kb"), "128\n");
    EXPECT_EQ(read_attr(a, "min_ratio"), "0\n");
    EXPECT_EQ(read_attr(a, "max_ratio"), "100\n");
    EXPECT_EQ(read_attr(a, "max_ratio_fine"), "1000000\n");
    EXPECT_EQ(read_attr(a, "strict_limit"), "0\n");
}

TEST_F(Devices, RegisteringTwiceChangesNothing)
{
    orvek::u64 id = a->id;
    orvek::device* dev = a->dev;
    // The second call reports success but ignores the new name; id, device and name stay those of
    // the first registration.
    EXPECT_EQ(orvek::bdi_register(a, "other"), 0);
    EXPECT_EQ(a->id, id);
    EXPECT_EQ(a->dev, dev);
    EXPECT_STREQ(a->dev_name, "test-a");
}

TEST_F(Devices, ReadAheadRoundsDownToWholePages)
{
    // 10 KB hold two whole 4 KB pages, so 8 KB are read back. The return value 2 is the length of
    // the text, not the page count.
    EXPECT_EQ(write_attr(a, "read_ahead_kb", "10"), 2);
    EXPECT_EQ(a->ra_pages, 2u);
    EXPECT_EQ(read_attr(a, "read_ahead_kb"), "8\n");
    EXPECT_EQ(write_attr(a, "read_ahead_kb", "ten"), -EINVAL);
    EXPECT_EQ(a->ra_pages, 2u);
}

TEST_F(Devices, MinimumSharesStayBelowTheWhole)
{
    EXPECT_EQ(write_attr(a, "min_ratio", "60"), 2);
    // 60 % and 50 % would make 110 %. The refusal must leave both this device's share and the
    // global sum unchanged.
    EXPECT_EQ(write_attr(b, "min_ratio", "50"), -EINVAL);
    EXPECT_EQ(read_attr(b, "min_ratio"), "0\n");
    EXPECT_EQ(orvek::bdi_min_ratio, 600000u);
    // A decrease always succeeds, and frees room for the other device.
    EXPECT_EQ(write_attr(a, "min_ratio", "40"), 2);
    // Now 40 % + 50 % = 90 % fits.
    EXPECT_EQ(write_attr(b, "min_ratio", "50"), 2);
    EXPECT_EQ(read_attr(b, "min_ratio_fine"), "500000\n");
    EXPECT_EQ(write_attr(a, "min_ratio_fine", "500000"), -EINVAL) << "exactly 100 % is refused too";
    EXPECT_EQ(write_attr(a, "min_ratio", "101"), -EINVAL);
}

TEST_F(Devices, UnregisteringReturnsTheMinimumShare)
{
    EXPECT_EQ(write_attr(a, "min_ratio", "60"), 2);
    orvek::bdi_unregister(a);
    orvek::bdi_put(a);
    // Both references to the device are done with here; null keeps TearDown away from it.
    a = nullptr;
    EXPECT_EQ(write_attr(b, "min_ratio", "50"), 2);
    // The sum holds b's 50 % alone, with nothing left of the 60 % of a.
    EXPECT_EQ(orvek::bdi_min_ratio, 500000u);
}

TEST_F(Devices, MinimumAndMaximumBoundEachOther)
{
    EXPECT_EQ(write_attr(a, "min_ratio", "10"), 2);
    EXPECT_EQ(write_attr(a, "max_ratio", "5"), -EINVAL);
    EXPECT_EQ(read_attr(a, "max_ratio"), "100\n");
    EXPECT_EQ(write_attr(a, "max_ratio", "30"), 2);
    // 30 * 1024 / 100 = 307.2, rounded down.
    EXPECT_EQ(a->max_prop_frac, 307u);
    EXPECT_EQ(write_attr(a, "min_ratio", "31"), -EINVAL);
    EXPECT_EQ(write_attr(a, "max_ratio_fine", "1000001"), -EINVAL);
    EXPECT_EQ(write_attr(a, "min_ratio", "0"), 1);
}

TEST_F(Devices, ByteLimitsAreSharesOfTheDirtyThreshold)
{
    unsigned long background = 0, dirty = 0;
    orvek::global_dirty_limits(&background, &dirty);
    // With a handful of pages the rounding to whole pages would swamp the shares compared below.
    ASSERT_GT(dirty, 4u);
    // A quarter of the threshold, in bytes.
    unsigned long long quarter = static_cast<unsigned long long>(dirty) * 4096 / 4;
    std::string text = std::to_string(quarter);
    EXPECT_EQ(write_attr(a, "max_bytes", text.c_str()), ssize_t(text.size()));
    // The tolerance is one page expressed in parts per million: for a threshold of 1000 pages it
    // is 1000, or 0.1 %.
    EXPECT_NEAR(double(a->max_ratio), 250000.0, 1000000.0 / double(dirty));
    unsigned long long back = std::stoull(read_attr(a, "max_bytes"));
    // Bytes become a share and then bytes again, rounding on the way, so two pages of difference
    // are allowed.
    EXPECT_NEAR(double(back), double(quarter), 8192.0);
    // Eight quarters are twice the threshold, more than the whole and more than the maximum just
    // set.
    EXPECT_EQ(write_attr(a, "min_bytes", std::to_string(quarter * 8).c_str()), -EINVAL);
    // One page more than all dirtyable memory, the smallest whole-page amount beyond it.
    std::string beyond = std::to_string((static_cast<unsigned long long>(orvek::global_dirtyable_memory()) + 1) * 4096);
    EXPECT_EQ(write_attr(a, "max_bytes", beyond.c_str()), -EINVAL);
    EXPECT_EQ(write_attr(a, "max_bytes", "-1"), -EINVAL);
}

TEST_F(Devices, StrictLimitAndStablePages)
{
    EXPECT_EQ(write_attr(a, "strict_limit", "2"), -EINVAL);
    EXPECT_EQ(write_attr(a, "strict_limit", "1"), 1);
    EXPECT_EQ(read_attr(a, "strict_limit"), "1\n");
    EXPECT_TRUE(a->capabilities & orvek::BDI_CAP_STRICTLIMIT);
    EXPECT_EQ(write_attr(a, "strict_limit", "0"), 1);
    EXPECT_FALSE(a->capabilities & orvek::BDI_CAP_STRICTLIMIT);
    EXPECT_EQ(read_attr(a, "stable_pages_required"), "0\n");
    EXPECT_EQ(read_attr(b, "stable_pages_required"), "0\n");
    // The attribute can be read but not written; the test accepts any error code.
    EXPECT_LT(write_attr(a, "stable_pages_required", "1"), 0);
}

TEST_F(Devices, UnregisteredDevicesLeaveTheList)
{
    // Compares addresses along the global list, so it also works for a device that has left the
    // list, as long as the pointer itself is valid.
    auto on_list = [](orvek::backing_dev_info* bdi) {
        for (orvek::backing_dev_info& x : orvek::list_entries<&orvek::backing_dev_info::bdi_list>(&orvek::bdi_list))
            if (&x == bdi)
                return true;
        return false;
    };
    EXPECT_TRUE(on_list(a));
    orvek::bdi_unregister(a);
    EXPECT_FALSE(on_list(a));
    // The fields of a can still be examined after unregistering, because the reference is dropped
    // only at the end of the test.
    EXPECT_EQ(a->dev, nullptr);
    EXPECT_FALSE(orvek::test_bit(orvek::WB_registered, &a->wb.state));
    EXPECT_EQ(read_attr(b, "min_ratio"), "0\n");
    orvek::bdi_put(a);
    a = nullptr;
}

// The device's debugfs directory: "stats" in one shot, in its order, and
// the directory gone with the device.
TEST_F(Devices, StatsFileShowsTheStateAndGoesWithTheDevice)
{
    char buf[1024] = {};
    ssize_t n = debugfs_files::read_file("bdi/test-a/stats", buf, sizeof buf - 1);
    ASSERT_GT(n, 0) << n;
    std::string text(buf, size_t(n));
    const char* keys[] = {"BdiWriteback:", "BdiReclaimable:", "BdiDirtyThresh:", "DirtyThresh:",
                          "BackgroundThresh:", "BdiDirtied:", "BdiWritten:", "BdiWriteBandwidth:",
                          "b_dirty:", "b_io:", "b_more_io:", "b_dirty_time:", "bdi_list:", "state:"};
    size_t at = 0;
    for (const char* k : keys) {
        at = text.find(k, at);
        ASSERT_NE(at, std::string::npos) << k << " in order in:\n" << text;
    }
    EXPECT_NE(text.find("BdiWriteBandwidth:  "), std::string::npos);
    EXPECT_NE(text.find(" kBps\n"), std::string::npos);
    // The value is 1 while the device is on the global list of devices.
    EXPECT_NE(text.find("bdi_list:                    1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("b_dirty:                     0\n"), std::string::npos) << text;
    orvek::bdi_unregister(a);
    // The file must be gone after unregistering, while the device itself is still held by the
    // reference dropped on the next line.
    EXPECT_EQ(debugfs_files::read_file("bdi/test-a/stats", buf, sizeof buf - 1), -ENOENT);
    orvek::bdi_put(a);
    a = nullptr;
}

TEST_F(Devices, LaptopTimerAsksForFullWritebackOfDirtyDevicesOnly)
{
    int saved = orvek::laptop_mode;
    // Set directly in jiffies, bypassing the sysctl and its conversion from seconds, so the timers
    // expire after 5 ticks.
    orvek::laptop_mode = 5;
    // a has dirty I/O, b has none. Their flushers are kept from running,
    // so that the requests stay pending where the test can see them.
    orvek::set_bit(orvek::WB_has_dirty_io, &a->wb.state);
    orvek::atomic_set(&a->tot_write_bandwidth, 1);
    orvek::clear_bit(orvek::WB_registered, &a->wb.state);
    orvek::clear_bit(orvek::WB_registered, &b->wb.state);
    orvek::laptop_io_completion(a);
    orvek::laptop_io_completion(b);
    EXPECT_TRUE(orvek::timer_pending(&a->laptop_mode_wb_timer));
    EXPECT_EQ(a->laptop_mode_wb_timer.expires, orvek::jiffies + 5);
    // 100 ms are 10 ticks, enough for both timers of 5 ticks to run.
    orvek::msleep(100);
    EXPECT_TRUE(orvek::test_bit(orvek::WB_start_all, &a->wb.state));
    EXPECT_EQ(a->wb.start_all_reason, orvek::WB_REASON_LAPTOP_TIMER);
    // The timer of b ran as well, but found no dirty I/O and so requested nothing.
    EXPECT_FALSE(orvek::test_bit(orvek::WB_start_all, &b->wb.state));

    // A sync completion cancels the pending timers.
    orvek::laptop_io_completion(b);
    orvek::laptop_sync_completion();
    EXPECT_FALSE(orvek::timer_pending(&b->laptop_mode_wb_timer));
    // The dirty state was faked, so it is undone by hand. The pending request is cleared before
    // the registered bits return, and those must be back before TearDown unregisters the devices.
    orvek::atomic_set(&a->tot_write_bandwidth, 0);
    orvek::clear_bit(orvek::WB_has_dirty_io, &a->wb.state);
    orvek::clear_bit(orvek::WB_start_all, &a->wb.state);
    orvek::set_bit(orvek::WB_registered, &a->wb.state);
    orvek::set_bit(orvek::WB_registered, &b->wb.state);
    orvek::laptop_mode = saved;
}

}  // namespace
