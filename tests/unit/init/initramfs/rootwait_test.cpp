// Waiting for the root device, in virtual time: a device that shows up after
// a few looks ends the wait with its number; "rootwait=" gives up at its
// deadline, after which the root mount fails with its panic; a name that can
// never be valid turns the wait off.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/blkdev.h>
#include <orvek/errno.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/ktime.h>
#include <orvek/start.h>
#include <orvek/timekeeping.h>

#include "do_mounts.h"
#include "fs/tmpfs_ns.h"
#include "lib/test_support.h"

namespace {

// The block layer's lookup, as this executable sees it: until the block
// layer exists no disk is registered, so the lookup is modelled here by a
// device that appears at a given look. "bogus" is a name no device could
// have; every other name is merely not there (yet).
constexpr const char* appearing_name = "/dev/mtdblock4";
const orvek::dev_t appearing_dev = orvek::MKDEV(31, 4);
int lookups;
int appears_at;  // the look that first finds the device; 0: never

}  // namespace

// The device look-up and partition listing of these tests (wrapping the
// kernel's).
extern "C" int __wrap__ZN5orvek17early_lookup_bdevEPKcPj(const char* name, orvek::dev_t* dev);
extern "C" int __wrap__ZN5orvek17early_lookup_bdevEPKcPj(const char* name, orvek::dev_t* dev)
{
    ++lookups;
    if (!std::strcmp(name, "bogus"))
        return -EINVAL;
    if (appears_at && lookups >= appears_at && !std::strcmp(name, appearing_name)) {
        *dev = appearing_dev;
        return 0;
    }
    return -ENODEV;
}

extern "C" void __wrap__ZN5orvek21printk_all_partitionsEv();
extern "C" void __wrap__ZN5orvek21printk_all_partitionsEv() {}

namespace {

using namespace orvek;

constexpr s64 ms = 1000000;

class RootWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        lookups = 0;
        appears_at = 0;
        root_dev_number = 0;
        root_wait_ms = 0;
    }
    void TearDown() override
    {
        root_dev_number = 0;
        root_wait_ms = 0;
    }
};

TEST_F(RootWait, TheWaitEndsWhenTheDeviceAppearsOrTheDeadlinePasses)
{
    struct row {
        int wait_ms;
        int appears_at;
        orvek::dev_t found;
        int lookups;      // looks made in all
        s64 least_ns;     // virtual time at least spent
        s64 most_ns;      // and at most
    };
    const row rows[] = {
        // Waiting for ever: the sixth look finds it, after five naps.
        {-1, 6, appearing_dev, 6, 25 * ms, 200 * ms},
        // A deadline not reached: found at the third look.
        {1000, 3, appearing_dev, 3, 10 * ms, 100 * ms},
        // Found at the first look: no nap at all.
        {1000, 1, appearing_dev, 1, 0, 4 * ms},
        // Never there: the wait gives up once its second has passed.
        {1000, 0, 0, -1, 1000 * ms, 1100 * ms},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.wait_ms);
        SCOPED_TRACE(r.appears_at);
        SetUp();
        root_wait_ms = r.wait_ms;
        appears_at = r.appears_at;
        libtest::log_capture log;
        const ktime_t t0 = ktime_get_raw();
        wait_for_root(appearing_name);
        const s64 spent = ktime_get_raw() - t0;
        EXPECT_EQ(root_dev_number, r.found);
        if (r.lookups > 0)
            EXPECT_EQ(lookups, r.lookups);
        else
            EXPECT_GT(lookups, 1);
        EXPECT_GE(spent, r.least_ns);
        EXPECT_GE(spent, s64(lookups - 1) * 5 * ms) << "every look that fails is followed by a 5 ms nap";
        EXPECT_LE(spent, r.most_ns);
        EXPECT_NE(log.text().find("Waiting for root device /dev/mtdblock4...\n"), std::string::npos) << log.text();
    }
}

TEST_F(RootWait, AnInvalidNameTurnsTheWaitOff)
{
    struct row {
        const char* name;
        int wait_ms;
        bool disabled;
    };
    const row rows[] = {
        {"bogus", -1, true},
        {"bogus", 5000, true},
        {"bogus", 0, false},  // nothing to turn off: no message
        {"/dev/mtdblock4", -1, false},  // only not there yet: the wait stays
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        SCOPED_TRACE(r.wait_ms);
        SetUp();
        root_wait_ms = r.wait_ms;
        libtest::log_capture log;
        EXPECT_EQ(parse_root_device(r.name), 0u);
        EXPECT_EQ(root_wait_ms, r.disabled ? 0 : r.wait_ms);
        EXPECT_EQ(log.text().find("Disabling rootwait; root= is invalid.\n") != std::string::npos, r.disabled)
            << log.text();
    }
}

using RootWaitDeathTest = tmpfsns::TmpfsNamespace;

// "rootwait=1" and a root that never appears: after the second the root
// mount goes on without a device and ends in its panic.
TEST_F(RootWaitDeathTest, GivingUpEndsInTheRootMountPanic)
{
    // The child runs the test binary again: it boots afresh and panics there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(init_mkdir("/root", 0700), 0);
    ASSERT_EQ(init_mkdir("/dev", 0755), 0);
    std::strcpy(root_name_setting, "/dev/mtdblock9");
    root_wait_ms = 1000;
    appears_at = 1;  // the device that appears is another one
    EXPECT_DEATH(prepare_namespace(),
                 "Waiting for root device /dev/mtdblock9...\n"
                 "(.|\n)*VFS: Unable to mount root fs on unknown-block\\(0,0\\)");
    root_name_setting[0] = '\0';
    root_wait_ms = 0;
}

}  // namespace
