// EDAC devices: names of instances and blocks, registration and its
// refusals, reports with their range checks, messages and panic, polling
// with its period file, and the sysfs tree with the driver's own files.
#include <csetjmp>
#include <string>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/edac.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/sprintf.h>

#include "edac_support.h"
#include "lib/sysfs_text.h"
#include "support/console_capture.h"

namespace edac_device_tests {
namespace {

using namespace orvek;
using edac_test::parent_dev;

// Drives the EDAC device core through a fake L2 driver, checking its results in three places: the
// control structure, the console text and the sysfs files. The l2_like fixture registers a device
// in its constructor and takes it down in its destructor, so a test's scope is the device's
// lifetime. The driver's own attributes work on two globals, fake_register and block_value. The
// panic and polling tests also rely on globals, which they set before use.
u32 fake_register = 0x1234;
ssize_t reg_show(edac_device_ctl_info*, char* buf) { return sysfs_emit(buf, "0x%08x", fake_register); }
ssize_t reg_store(edac_device_ctl_info*, const char* buf, size_t count)
{
    // Keeps the code of the first character and parses no number: writing "A" leaves 0x41.
    // Returning count reports the whole write as consumed.
    fake_register = u32(buf[0]);
    return ssize_t(count);
}
// The entry with a null name ends the table, which is handed over without a length. The second
// entry claims mode 0644 but has no store hook, so that a write reaches the core's handling of a
// missing hook.
const edac_dev_sysfs_attribute driver_attrs[] = {
    {{"inject_reg", 0644}, reg_show, reg_store},
    {{"read_only_hookless", 0644}, reg_show, nullptr},
    {{nullptr, 0}, nullptr, nullptr},
};

ssize_t block_value_show(kobject*, attribute* attr, char* buf)
{
    // The core passes back just the embedded attribute; container_of steps from it to the
    // enclosing block attribute, whose value pointer leads to the int.
    auto* a = container_of(attr, edac_dev_sysfs_block_attribute, attr);
    return sysfs_emit(buf, "%d\n", *static_cast<int*>(a->value));
}
int block_value = 42;
// Has no end marker, unlike driver_attrs: its length, 1, is passed to the allocation beside it.
const edac_dev_sysfs_block_attribute block_template[] = {
    {{"threshold", 0444}, block_value_show, nullptr, &block_value},
};

// A device as the L2 driver makes it: "cpu" with one instance and block L2.
struct l2_like {
    // Declared before ctl and so destroyed after the destructor's body has run: the parent still
    // exists while the controller is deleted and freed.
    parent_dev parent;
    edac_device_ctl_info* ctl;
    // Stays -1 when registration was not tried; otherwise it holds the core's answer, 0 for
    // success. The destructor deletes the device only on 0.
    int added = -1;
    l2_like(const char* pname, void (*check)(edac_device_ctl_info*) = nullptr, bool add = true,
            int idx = 0, unsigned instances = 1)
        : parent(pname),
          ctl(edac_device_alloc_ctl_info(8, "cpu", instances, "L", 1, 2, block_template, 1, idx))
    {
        if (!ctl)
            return;
        // These fields must be filled in before the add below, since registration already prints
        // the module, controller and device names.
        ctl->dev = parent.dev;
        ctl->mod_name = "MPC85xx_edac";
        ctl->ctl_name = "mpc85xx_l2_err";
        ctl->dev_name = "mpc85xx_l2_err";
        ctl->sysfs_attributes = driver_attrs;
        ctl->edac_check = check;
        if (add)
            added = edac_device_add_device(ctl);
    }
    ~l2_like()
    {
        if (!ctl)
            return;
        if (added == 0) {
            // Deletion goes by the parent device and hands back the controller found there, which
            // must be the one this fixture made.
            EXPECT_EQ(edac_device_del_device(parent.dev), ctl);
        }
        edac_device_free_ctl_info(ctl);
    }
};

const std::string cpu = "/sys/devices/system/edac/cpu";

TEST(EdacDevice, InstancesAndBlocksAreNamedWithTheOffset)
{
    // The write further down changes this global, so it is set again for a repeated run in the
    // same process.
    fake_register = 0x1234;
    // Two instances with one block each: instances count from 0 (cpu0, cpu1), while the block's
    // number starts at the offset 2, giving L2.
    l2_like d("edac-dev-names", nullptr, true, 0, 2);
    ASSERT_NE(d.ctl, nullptr);
    ASSERT_EQ(d.added, 0);
    EXPECT_EQ(std::string(d.ctl->instances[0].name), "cpu0");
    EXPECT_EQ(std::string(d.ctl->instances[1].name), "cpu1");
    EXPECT_EQ(std::string(d.ctl->instances[1].blocks[0].name), "L2");
    // With no check function passed, the device counts as interrupt driven; PollingFollowsPollMsec
    // shows the other case.
    EXPECT_EQ(d.ctl->op_state, OP_RUNNING_INTERRUPT);
    EXPECT_EQ(d.ctl->log_ce, 1u);
    EXPECT_EQ(d.ctl->log_ue, 1u);
    EXPECT_EQ(d.ctl->panic_on_ue, 0u);
    for (const char* f : {"log_ue", "log_ce", "panic_on_ue", "poll_msec", "inject_reg", "device", "cpu0/ce_count",
                          "cpu0/ue_count", "cpu1/L2/ce_count", "cpu1/L2/ue_count", "cpu1/L2/threshold"})
        EXPECT_TRUE(sysfs_text::exists(cpu + "/" + f)) << f;
    EXPECT_EQ(sysfs_text::read(cpu + "/cpu0/L2/threshold"), "42\n");
    EXPECT_EQ(sysfs_text::read(cpu + "/inject_reg"), "0x00001234");
    EXPECT_EQ(sysfs_text::write(cpu + "/inject_reg", "A"), 1);
    EXPECT_EQ(fake_register, u32('A'));
    // The mode would allow this write, but the entry's store hook is null, which comes back as
    // -EIO.
    EXPECT_EQ(sysfs_text::write(cpu + "/read_only_hookless", "1"), -EIO);
}

TEST(EdacDevice, RegistrationRefusesTheSameParentAndIndex)
{
    test_support::console_capture cap;
    l2_like first("edac-dev-first");
    ASSERT_EQ(first.added, 0);
    {
        // A different parent, so that index 0 is the sole clash. The inner scope frees the refused
        // controller before its parent goes.
        parent_dev other("edac-dev-other");
        edac_device_ctl_info* same_idx = edac_device_alloc_ctl_info(0, "cpu2", 1, "L", 1, 2, nullptr, 0, 0);
        ASSERT_NE(same_idx, nullptr);
        same_idx->dev = other.dev;
        same_idx->dev_name = "x";
        // Refusal is reported as 1, not as a negative errno, so callers have to test for non-zero.
        EXPECT_EQ(edac_device_add_device(same_idx), 1);
        EXPECT_TRUE(cap.has("EDAC MC: bug in low-level driver: attempt to assign\n    duplicate dev_idx 0 in add_edac_dev_to_global_list()"));
        edac_device_free_ctl_info(same_idx);
    }
    // The reverse case: index 4 is free, but the parent already has a controller.
    edac_device_ctl_info* twin = edac_device_alloc_ctl_info(0, "cpu3", 1, "L", 1, 2, nullptr, 0, 4);
    twin->dev = first.parent.dev;
    twin->dev_name = "twin";
    EXPECT_EQ(edac_device_add_device(twin), 1);
    // The line mixes both devices: the name in brackets is the newcomer's, while module,
    // controller and index 0 belong to the holder.
    EXPECT_TRUE(cap.has("EDAC MC: edac-dev-first (twin) MPC85xx_edac mpc85xx_l2_err already assigned 0"));
    edac_device_free_ctl_info(twin);
    EXPECT_TRUE(cap.has("EDAC DEVICE0: Giving out device to module MPC85xx_edac controller mpc85xx_l2_err: DEV "
                        "mpc85xx_l2_err (INTERRUPT)"));
}

TEST(EdacDevice, ReportsCountAtEveryLevelAndCheckTheirRange)
{
    l2_like d("edac-dev-report");
    ASSERT_EQ(d.added, 0);
    struct report {
        bool corrected;
        unsigned count;
        int inst, block;
        const char* message;  // null: nothing logged
        u32 ce, ue;           // the device's totals after it
    };
    // The totals run on from row to row, so the order matters: 2 corrected errors, then 1
    // uncorrected, give 2/1, and the refused reports after them must leave 2/1 standing. With one
    // instance and one block, 0 is the sole valid index, hence "1 >= 1".
    const report reports[] = {
        {true, 0, 7, 7, nullptr, 0, 0},  // count 0: not even the range check
        {true, 2, 0, 0, "EDAC DEVICE0: CE: mpc85xx_l2_err instance: cpu0 block: L2 count: 2 'mpc85xx_l2_err'", 2, 0},
        {false, 1, 0, 0, "EDAC DEVICE0: UE: mpc85xx_l2_err instance: cpu0 block: L2 count: 1 'mpc85xx_l2_err'", 2, 1},
        {true, 1, 1, 0, "EDAC DEVICE0: INTERNAL ERROR: 'instance' out of range (1 >= 1)", 2, 1},
        {false, 1, -1, 0, "EDAC DEVICE0: INTERNAL ERROR: 'instance' out of range (-1 >= 1)", 2, 1},
        {true, 1, 0, 1, "EDAC DEVICE0: INTERNAL ERROR: instance 0 'block' out of range (1 >= 1)", 2, 1},
    };
    for (const report& r : reports) {
        // A new capture for each row, so that a message from an earlier row cannot satisfy this
        // one.
        test_support::console_capture cap;
        if (r.corrected)
            edac_device_handle_ce_count(d.ctl, r.count, r.inst, r.block, "mpc85xx_l2_err");
        else
            edac_device_handle_ue_count(d.ctl, r.count, r.inst, r.block, "mpc85xx_l2_err");
        if (r.message)
            EXPECT_TRUE(cap.has(r.message)) << test_support::console_text;
        else
            EXPECT_EQ(test_support::console_text, "");
        EXPECT_EQ(d.ctl->ce_count, r.ce);
        EXPECT_EQ(d.ctl->ue_count, r.ue);
    }
    // The same 2 corrected errors show at the instance and at its block, as one report raises both
    // along with the device total.
    EXPECT_EQ(sysfs_text::read(cpu + "/cpu0/ce_count"), "2\n");
    EXPECT_EQ(sysfs_text::read(cpu + "/cpu0/L2/ce_count"), "2\n");
    EXPECT_EQ(sysfs_text::read(cpu + "/cpu0/L2/ue_count"), "1\n");
    // log_ce off: counted, not logged.
    EXPECT_EQ(sysfs_text::write(cpu + "/log_ce", "0"), 1);
    test_support::console_capture cap;
    edac_device_handle_ce_count(d.ctl, 1, 0, 0, "quiet");
    EXPECT_FALSE(cap.has("quiet"));
    // 2 from the table plus this 1: switching the log off does not stop the count.
    EXPECT_EQ(d.ctl->ce_count, 3u);
}

TEST(EdacDevice, PanicOnUeThroughSysfsLogsThenPanics)
{
    l2_like d("edac-dev-panic");
    ASSERT_EQ(d.added, 0);
    // Any non-zero number switches it on: 0x10 is accepted, its 4 characters are consumed, and the
    // file then reads 1.
    EXPECT_EQ(sysfs_text::write(cpu + "/panic_on_ue", "0x10"), 4);
    EXPECT_EQ(sysfs_text::read(cpu + "/panic_on_ue"), "1\n");
    EXPECT_EQ(sysfs_text::write(cpu + "/panic_on_ue", "many"), -EINVAL);
    test_support::console_capture cap;
    std::jmp_buf jump;
    bool panicked = false;
    if (setjmp(jump) == 0) {
        // Set just before the call that should panic, and cleared after it: a jump through a stale
        // pointer would land in a frame that no longer exists.
        edac_test::panic_jump = &jump;
        edac_device_handle_ue_count(d.ctl, 1, 0, 0, "tag parity");
    } else {
        // Reached solely by the jump out of the panic. If the report returned normally, panicked
        // would stay false and the test would fail.
        panicked = true;
    }
    edac_test::panic_jump = nullptr;
    EXPECT_TRUE(panicked);
    EXPECT_TRUE(cap.has("EDAC DEVICE0: UE: mpc85xx_l2_err instance: cpu0 block: L2 count: 1 'tag parity'"));
    EXPECT_EQ(edac_test::panic_text, "EDAC mpc85xx_l2_err: UE instance: cpu0 block L2 count: 1 'tag parity'\n");
}

int device_polls;
unsigned long last_poll;
void count_device_poll(edac_device_ctl_info*)
{
    device_polls++;
    // Keeps the tick of the latest poll, from which the test sees where in the second it fell.
    last_poll = jiffies;
}

TEST(EdacDevice, PollingFollowsPollMsec)
{
    device_polls = 0;
    l2_like d("edac-dev-poll", count_device_poll);
    ASSERT_EQ(d.added, 0);
    EXPECT_EQ(d.ctl->op_state, OP_RUNNING_POLL);
    EXPECT_EQ(sysfs_text::read(cpu + "/poll_msec"), "1000\n");
    // The default period lands on whole seconds: within the timer wheel's
    // slack of up to 8 ticks at a one-second distance, and the worker's
    // next tick.
    msleep(2500);
    // Two and a half seconds hold one or two polls, depending on how far away the first whole
    // second is when the device is added.
    EXPECT_GE(device_polls, 1);
    EXPECT_LE(device_polls, 2);
    // Up to 8 ticks of timer slack and 1 for the worker make 9 at worst, hence less than 10.
    EXPECT_LT(last_poll % HZ, 10u) << last_poll;
    EXPECT_EQ(sysfs_text::write(cpu + "/poll_msec", "0"), -EINVAL);
    EXPECT_EQ(sysfs_text::write(cpu + "/poll_msec", "300"), 3);
    // The count starts after the new period is written, so polls at the old rate are left out.
    int before = device_polls;
    msleep(3000);
    // 3000 ms at 300 ms is 10 periods; 9 allows for the last one falling just past the end.
    EXPECT_GE(device_polls - before, 9);
    EXPECT_LE(device_polls - before, 10);
}

TEST(EdacDevice, RemovalTakesTheFilesAway)
{
    {
        // The inner scope runs the fixture's destructor, which deletes the device before the path
        // is looked up.
        l2_like d("edac-dev-gone");
        ASSERT_EQ(d.added, 0);
    }
    EXPECT_FALSE(sysfs_text::exists(cpu));
}

}  // namespace
}  // namespace edac_device_tests
