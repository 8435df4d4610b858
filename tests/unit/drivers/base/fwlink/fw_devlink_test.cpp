// Firmware-node links over a tree compiled by dtc: what each fw_devlink mode
// makes consumers wait for, the device links the conversion makes (for the
// nodes' own devices and for proxies), cycles, suppliers that can never
// probe, and the options' words.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/device_link.h>
#include <orvek/errno.h>
#include <orvek/fwnode.h>
#include <orvek/of.h>
#include <orvek/start.h>
#include <orvek/sysfs.h>

#include <string>
#include <vector>

#include "base.h"
#include "lib/test_support.h"
#include "support/own_process.h"

namespace {

// The bus and driver callbacks get a bare device pointer, and to_fdev() steps back from it to the
// fdev around it. This holds because the tests put no other kind of device on fbus.
struct fdev {
    orvek::device dev;
    // Read again at each fbus_match() call, so a test can add a device with 0, see it stay
    // unbound, then set 1 and call device_attach() to let fdrv take it.
    int match = 1;
};

fdev* to_fdev(orvek::device* dev) { return container_of(dev, fdev, dev); }

// Texts such as "sync pb-sup", appended by the driver's callbacks and searched by saw().
std::vector<std::string> events;

int fbus_match(orvek::device* dev, orvek::device_driver*) { return to_fdev(dev)->match; }

int fdrv_probe(orvek::device* dev)
{
    events.push_back(std::string("probe ") + orvek::dev_name(dev));
    return 0;
}

void fdrv_sync_state(orvek::device* dev) { events.push_back(std::string("sync ") + orvek::dev_name(dev)); }

const orvek::bus_type fbus = {.name = "fbus", .match = fbus_match};
orvek::device_driver fdrv = {.name = "fdrv", .bus = &fbus, .probe = fdrv_probe, .sync_state = fdrv_sync_state};

// Frees the whole fdev once the last reference is dropped, so the pointers a test or devs still
// holds must not be used after the unregistering in TearDown().
void fdev_release(orvek::device* dev) { delete to_fdev(dev); }

std::string read_sys(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    // A failure becomes text, so -2 reads as "error -2" and shows up in the mismatch message of
    // the calling check. The sign is tested before n is cast to size_t.
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

bool exists(const std::string& path) { return orvek::sysfs_path_mode(path.c_str()) != 0; }

bool saw(const std::string& event)
{
    for (const std::string& e : events)
        if (e == event)
            return true;
    return false;
}

// Passes one early option as the command line would.
void early(const char* param, const char* val)
{
    // The parser takes writable buffers, so the literals are copied first. A null val stays null:
    // an option given without a value is a different case from an empty value.
    std::string p = param;
    std::string v = val ? val : "";
    orvek::do_early_param(p.data(), val ? v.data() : nullptr, "early options", nullptr);
}

class FwDevlink : public ::testing::Test {
protected:
    void SetUp() override
    {
        events.clear();
        // The driver names fbus as its bus, so the bus has to be there first; TearDown() removes
        // the two in the opposite order.
        ASSERT_EQ(orvek::bus_register(&fbus), 0);
        ASSERT_EQ(orvek::driver_register(&fdrv), 0);
    }
    void TearDown() override
    {
        // Probes still under way must end before their devices and driver are taken apart.
        orvek::wait_for_device_probe();
        // Last added goes first, so a device made with a parent is removed before that parent.
        for (auto it = devs.rbegin(); it != devs.rend(); ++it)
            orvek::device_unregister(&(*it)->dev);
        devs.clear();
        orvek::driver_unregister(&fdrv);
        orvek::bus_unregister(&fbus);
        orvek::device_link_wait_removal();
        // The mode is global and outlives the test. SetUp() does not set it, so tests that start
        // in permissive mode rely on this line.
        early("fw_devlink", "permissive");
    }

    // The path is relative to /fwlink/. A missing node is reported with EXPECT_NE because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    static orvek::device_node* node(const std::string& path)
    {
        orvek::device_node* np = orvek::of_find_node_by_path(("/fwlink/" + path).c_str());
        EXPECT_NE(nullptr, np) << path;
        return np;
    }

    // A device for the node, named after it, on the test bus.
    fdev* dev(const std::string& path, int match = 1, orvek::device* parent = nullptr)
    {
        orvek::device_node* np = node(path);
        auto* t = new fdev{};
        // Set before device_add(), which may already ask the bus for a match.
        t->match = match;
        orvek::device_initialize(&t->dev);
        t->dev.bus = &fbus;
        t->dev.parent = parent;
        t->dev.release = fdev_release;
        // The node must be attached before device_add(), since adding the device is what ties it
        // into the firmware links under test.
        orvek::device_set_node(&t->dev, orvek::of_fwnode_handle(np));
        EXPECT_EQ(orvek::dev_set_name(&t->dev, "%s", np->name), 0);
        EXPECT_EQ(orvek::device_add(&t->dev), 0);
        devs.push_back(t);
        // Lets the probe settle, so callers can check at once whether the device is bound or
        // deferred.
        orvek::wait_for_device_probe();
        return t;
    }

    // For "pb-sup", "pb-con" and "status" this gives
    // /sys/class/devlink/fbus:pb-sup--fbus:pb-con/status, supplier first.
    static std::string link_file(const std::string& sup, const std::string& con, const char* file)
    {
        return "/sys/class/devlink/fbus:" + sup + "--fbus:" + con + "/" + file;
    }

    std::vector<fdev*> devs;
    libtest::log_capture log;
};

TEST_F(FwDevlink, PermissiveConsumerProbesWithoutItsSupplier)
{
    ASSERT_EQ(orvek::fw_devlink_mode_flags, 0x180u);
    fdev* con = dev("permissive/pa-con");
    EXPECT_TRUE(orvek::device_is_bound(&con->dev));
    EXPECT_FALSE(exists("/sys/devices/pa-con/waiting_for_supplier"));
    // The bound consumer's supplier links are gone: the supplier's arrival
    // links nothing.
    fdev* sup = dev("permissive/pa-sup");
    EXPECT_TRUE(orvek::device_is_bound(&sup->dev));
    EXPECT_TRUE(list_empty(&sup->dev.links.consumers));
    EXPECT_TRUE(list_empty(&orvek::of_fwnode_handle(node("permissive/pa-con"))->suppliers));
}

// Its nodes' links are converted once in a boot: a process of its own.
TEST_F(FwDevlink, PermissiveLinkOnlyDelaysSyncState)
{
    if (test_support::ran_in_own_process())
        return;
    // Added before its supplier and left unbound, so its firmware link is still there to be turned
    // into a device link when the supplier arrives.
    fdev* con = dev("permissive/pb-con", 0);  // no driver matches it yet
    fdev* sup = dev("permissive/pb-sup");
    ASSERT_TRUE(orvek::device_is_bound(&sup->dev));
    EXPECT_EQ(read_sys(link_file("pb-sup", "pb-con", "sync_state_only")), "1\n");
    EXPECT_FALSE(saw("sync pb-sup")) << "the consumer has not probed";
    con->match = 1;
    // Changing match triggers nothing by itself; this call makes the bus look for a driver again.
    orvek::device_attach(&con->dev);
    orvek::wait_for_device_probe();
    EXPECT_TRUE(orvek::device_is_bound(&con->dev));
    EXPECT_TRUE(saw("sync pb-sup"));
}

// Its nodes' links are converted once in a boot: a process of its own.
TEST_F(FwDevlink, OnModeDefersUntilTheSupplierBinds)
{
    if (test_support::ran_in_own_process())
        return;
    early("fw_devlink", "on");
    ASSERT_EQ(orvek::fw_devlink_mode_flags, 0x120u);
    fdev* con = dev("on/on-con");
    EXPECT_FALSE(orvek::device_is_bound(&con->dev));
    // Fatal on null, because the next check reads the string.
    ASSERT_NE(con->dev.internal->deferred_probe_reason, nullptr);
    EXPECT_STREQ(con->dev.internal->deferred_probe_reason, "fbus: wait for supplier /fwlink/on/on-sup\n");
    EXPECT_EQ(read_sys("/sys/devices/on-con/waiting_for_supplier"), "1\n");

    fdev* sup = dev("on/on-sup");
    // Binding the supplier lets the deferred consumer try again, and this waits for that second
    // attempt.
    orvek::wait_for_device_probe();
    EXPECT_TRUE(orvek::device_is_bound(&sup->dev));
    EXPECT_TRUE(orvek::device_is_bound(&con->dev));
    EXPECT_EQ(read_sys(link_file("on-sup", "on-con", "status")), "active\n");
    EXPECT_EQ(read_sys(link_file("on-sup", "on-con", "sync_state_only")), "0\n");
    EXPECT_FALSE(exists("/sys/devices/on-con/waiting_for_supplier")) << "removed once bound";
}

// Its nodes' links are converted once in a boot: a process of its own.
TEST_F(FwDevlink, TwoNodeCycleIsRelaxedAndBothProbe)
{
    if (test_support::ran_in_own_process())
        return;
    early("fw_devlink", "on");
    // At this point cyc-b has no device yet, so the cycle can only be settled between the nodes or
    // once the second device is added.
    fdev* a = dev("cycle/cyc-a");
    fdev* b = dev("cycle/cyc-b");
    orvek::wait_for_device_probe();
    EXPECT_TRUE(orvek::device_is_bound(&a->dev));
    EXPECT_TRUE(orvek::device_is_bound(&b->dev));
    EXPECT_NE(log.text().find("/fwlink/cycle/cyc-a: Fixed dependency cycle(s) with /fwlink/cycle/cyc-b"),
              std::string::npos)
        << log.text();
}

TEST_F(FwDevlink, SupplierSetUpWithoutDriverIsNotWaitedFor)
{
    early("fw_devlink", "on");
    orvek::device_node* np = node("initialized/init-sup");
    // Set before either device is added, so the flag is in place when the consumer's links are
    // looked at.
    np->fwnode.flags |= orvek::FWNODE_INITIALIZED;  // as an interrupt domain marks its node
    fdev* sup = dev("initialized/init-sup", 0);
    fdev* con = dev("initialized/init-con");
    EXPECT_TRUE(orvek::device_is_bound(&con->dev));
    EXPECT_TRUE(list_empty(&sup->dev.links.consumers)) << "no device link";
    EXPECT_TRUE(list_empty(&orvek::of_fwnode_handle(node("initialized/init-con"))->suppliers))
        << "the firmware link is dropped";
}

TEST_F(FwDevlink, AncestorStandsInForAChildWithoutDevice)
{
    early("fw_devlink", "on");
    // The parent has no driver yet, so it is still unbound when px-sup arrives and a link can be
    // made in the child's place.
    fdev* parent = dev("proxy/px-parent", 0);
    // The child's link stays for the child's own device.
    orvek::fwnode_handle* child = orvek::of_fwnode_handle(node("proxy/px-parent/px-child"));
    EXPECT_FALSE(list_empty(&child->suppliers));
    fdev* sup = dev("proxy/px-sup");
    EXPECT_TRUE(orvek::device_is_bound(&sup->dev));
    EXPECT_EQ(read_sys(link_file("px-sup", "px-parent", "sync_state_only")), "1\n");
    EXPECT_FALSE(list_empty(&child->suppliers));
    parent->match = 1;
    orvek::device_attach(&parent->dev);
    orvek::wait_for_device_probe();
    EXPECT_TRUE(orvek::device_is_bound(&parent->dev)) << "a proxy's link never holds its probe back";
}

TEST_F(FwDevlink, OptionWords)
{
    // The rows run in order and the mode carries over: "rpm" sets 0x124, so the unknown word and
    // the missing value after it must still show 0x124. An unknown word is malformed for
    // sync_state but not for fw_devlink itself.
    struct {
        const char* param;
        const char* val;
        bool malformed;
        orvek::u32 mode;
    } const rows[] = {
        {"fw_devlink", "off", false, 0},
        {"fw_devlink", "rpm", false, 0x124},
        {"fw_devlink", "bogus", false, 0x124},  // an unknown word leaves the mode alone
        {"fw_devlink", nullptr, true, 0x124},
        {"fw_devlink", "on", false, 0x120},
        {"fw_devlink.sync_state", "timeout", false, 0x120},
        {"fw_devlink.sync_state", "strict", false, 0x120},
        {"fw_devlink.sync_state", "bogus", true, 0x120},
        {"fw_devlink.sync_state", nullptr, true, 0x120},
        {"fw_devlink.strict", "maybe", true, 0x120},
        {"fw_devlink", "permissive", false, 0x180},
    };
    for (const auto& r : rows) {
        // Without this, a message from an earlier row would count for the current one.
        log.clear();
        early(r.param, r.val);
        std::string what = std::string(r.param) + "=" + (r.val ? r.val : "(none)");
        EXPECT_EQ(log.text().find("Malformed early option") != std::string::npos, r.malformed) << what;
        EXPECT_EQ(orvek::fw_devlink_mode_flags, r.mode) << what;
    }

    // Strictness needs both the flag and a suitable mode: with the flag set, permissive still
    // answers false and "on" answers true.
    early("fw_devlink.strict", "1");
    EXPECT_TRUE(orvek::fw_devlink_strict);
    EXPECT_FALSE(orvek::fw_devlink_is_strict()) << "permissive is never strict";
    early("fw_devlink", "on");
    EXPECT_TRUE(orvek::fw_devlink_is_strict());
    // TearDown() restores the mode but not this flag, so it is cleared here.
    early("fw_devlink.strict", "0");
    EXPECT_FALSE(orvek::fw_devlink_is_strict());
}

// The end of the boot, once in a process: once all drivers are registered
// the flag stays set.
TEST_F(FwDevlink, EndOfBootReleasesWaitersAndForcesSyncState)
{
    if (test_support::ran_in_own_process())
        return;
    early("fw_devlink", "on");
    // No driver will ever match this supplier.
    fdev* ed_sup = dev("end/ed-sup", 0);
    fdev* ed_con = dev("end/ed-con");
    EXPECT_FALSE(orvek::device_is_bound(&ed_con->dev));
    // The supplier has a device here, so the reason names that device; in the "on" test, where it
    // had none yet, the reason gives the node's path.
    EXPECT_STREQ(ed_con->dev.internal->deferred_probe_reason, "fbus: supplier ed-sup not ready\n");
    // The link is not deleted but relaxed: it stays in sysfs as sync_state_only and no longer
    // blocks the probe.
    orvek::fw_devlink_drivers_done();
    EXPECT_EQ(read_sys(link_file("ed-sup", "ed-con", "sync_state_only")), "1\n");
    // Puts the deferred consumer up for another attempt, which now succeeds although ed-sup is
    // still unbound.
    orvek::driver_deferred_probe_trigger();
    orvek::wait_for_device_probe();
    EXPECT_TRUE(orvek::device_is_bound(&ed_con->dev));
    EXPECT_FALSE(orvek::device_is_bound(&ed_sup->dev));

    // A consumer that never probes holds its bound supplier's sync_state.
    fdev* st_con = dev("end/st-con", 0);
    fdev* st_sup = dev("end/st-sup");
    ASSERT_TRUE(orvek::device_is_bound(&st_sup->dev));
    EXPECT_FALSE(orvek::device_is_bound(&st_con->dev));
    log.clear();
    // Under the strict setting this call just reports the consumer that is holding things up; the
    // same call after "timeout" forces the callback.
    orvek::fw_devlink_probing_done();
    EXPECT_NE(log.text().find("fdrv st-sup: sync_state() pending due to st-con\n"), std::string::npos) << log.text();
    EXPECT_FALSE(saw("sync st-sup"));
    early("fw_devlink.sync_state", "timeout");
    orvek::fw_devlink_probing_done();
    EXPECT_NE(log.text().find("fdrv st-sup: Timed out. Forcing sync_state()\n"), std::string::npos) << log.text();
    EXPECT_TRUE(saw("sync st-sup"));
    early("fw_devlink.sync_state", "strict");
}

}  // namespace
