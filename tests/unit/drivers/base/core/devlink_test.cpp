// Device links on a scripted test bus: creation and its refusals, updates of
// an existing pair, the link device's files and cross links, the link states
// through binding, failed probes and unbinding, the shutdown-list order, and
// the paused sync_state bookkeeping.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/device_link.h>
#include <orvek/errno.h>
#include <orvek/fwnode.h>
#include <orvek/sysfs.h>

#include <string>
#include <vector>

#include "base.h"
#include "core_support.h"
#include "lib/test_support.h"

namespace devlink_test {
namespace {

// A device that follows a script: match decides whether the driver fits and answers decides how
// each probe ends. The embedded device's reference count owns the whole object, so ldev_release
// deletes it with the last reference and no test deletes it directly.
struct ldev {
    orvek::device dev;
    std::vector<int> answers;  // the probe's results in turn; the last repeats
    // Counts the probes that reached the driver and also selects the next answer. An attempt that
    // the core stops earlier, for example for a missing supplier, does not count.
    size_t calls = 0;
    // Read at every match, so a test can start with 0 to keep a device unbound and set 1 later to
    // let it bind.
    int match = 1;
    orvek::device_link* watch = nullptr;  // its state is recorded at each probe
    std::vector<int> seen;
};

ldev* to_ldev(orvek::device* dev) { return container_of(dev, ldev, dev); }

// The probe, remove and sync_state calls of all test devices in the order they happened. SetUp
// empties it, and some tests clear it again between phases.
std::vector<std::string> events;

int lbus_match(orvek::device* dev, orvek::device_driver*) { return to_ldev(dev)->match; }

int ldrv_probe(orvek::device* dev)
{
    ldev* t = to_ldev(dev);
    // Logged before the result is chosen, so a failing probe shows up as well.
    events.push_back(std::string("probe ") + orvek::dev_name(dev));
    if (t->watch)
        t->seen.push_back(t->watch->status);
    // The index stops at the last answer. With {-EIO, 0} the first probe fails, the second
    // succeeds, and a sixth call would use min(5, 1) = 1 and succeed too. An empty script means
    // success.
    int r = t->answers.empty() ? 0 : t->answers[std::min(t->calls, t->answers.size() - 1)];
    ++t->calls;
    return r;
}

void ldrv_remove(orvek::device* dev) { events.push_back(std::string("remove ") + orvek::dev_name(dev)); }

// For a supplier this call shows that its consumers are done. A device without consumers gets it
// as well, which is why consumers appear with "sync" entries in the expected lists.
void ldrv_sync_state(orvek::device* dev) { events.push_back(std::string("sync ") + orvek::dev_name(dev)); }

const orvek::bus_type lbus = {.name = "lbus", .match = lbus_match};
// Not const, because registration fills in its p field; the tests read that field to learn whether
// the driver is registered.
orvek::device_driver ldrv = {
    .name = "ldrv", .bus = &lbus, .probe = ldrv_probe, .sync_state = ldrv_sync_state, .remove = ldrv_remove};

void ldev_release(orvek::device* dev) { delete to_ldev(dev); }

using driver_core_test::read_sys;

bool exists(const std::string& path) { return orvek::sysfs_path_mode(path.c_str()) != 0; }

// A link has a device of its own in the devlink class. Its name puts the supplier before the
// consumer, for example "lbus:fsup--lbus:fcon".
std::string link_dir(const std::string& name) { return "/sys/class/devlink/" + name + "/"; }

// The names of the devices' kobjects in the order of the shutdown list.
std::vector<std::string> shutdown_order(const std::vector<orvek::device*>& of)
{
    std::vector<std::string> out;
    orvek::kset* ks = orvek::devices_root_kset;
    // The lock keeps the list from changing during the walk.
    orvek::spin_lock(&ks->list_lock);
    orvek::kobject* k;
    list_for_each_entry(k, &ks->list, entry) {
        // The outer loop follows the shutdown list, so the result has the list's order and not the
        // order of the argument. Devices that the test did not ask about are skipped.
        for (orvek::device* d : of)
            if (&d->kobj == k)
                out.push_back(orvek::dev_name(d));
    }
    orvek::spin_unlock(&ks->list_lock);
    return out;
}

class DeviceLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        events.clear();
        ASSERT_EQ(orvek::bus_register(&lbus), 0);
    }
    void TearDown() override
    {
        // Probing can still be running in the background, so it has to finish before the devices
        // are taken away.
        orvek::wait_for_device_probe();
        // Newest first, so that a child is unregistered before the parent it was created under.
        for (auto it = devs.rbegin(); it != devs.rend(); ++it)
            orvek::device_unregister(&(*it)->dev);
        devs.clear();
        // Not every test registers the driver, so it is unregistered just when its private part
        // exists.
        if (ldrv.p)
            orvek::driver_unregister(&ldrv);
        orvek::bus_unregister(&lbus);
        // Links are taken down partly in deferred work. Waiting for it keeps one test's removal
        // from running into the next.
        orvek::device_link_wait_removal();
    }
    ldev* dev(const char* name, std::vector<int> answers = {}, orvek::device* parent = nullptr,
              const orvek::bus_type* bus = &lbus, int match = 1)
    {
        auto* t = new ldev{};
        t->answers = std::move(answers);
        t->match = match;
        orvek::device_initialize(&t->dev);
        t->dev.bus = bus;
        t->dev.parent = parent;
        t->dev.release = ldev_release;
        // The name goes through a "%s" format, so a percent sign in it would not be read as a
        // conversion.
        EXPECT_EQ(orvek::dev_set_name(&t->dev, "%s", name), 0);
        // If the driver is already registered, this addition also tries to bind the device, so
        // answers and match must be set before it.
        EXPECT_EQ(orvek::device_add(&t->dev), 0);
        devs.push_back(t);
        return t;
    }
    void drop(ldev* t)
    {
        // Taken off the list first, so that TearDown does not unregister it a second time. After
        // the next call the object may already be deleted and must not be used.
        std::erase(devs, t);
        orvek::device_unregister(&t->dev);
        orvek::device_link_wait_removal();
    }
    std::vector<ldev*> devs;
};

TEST_F(DeviceLinks, RefusedRequests)
{
    ldev* con = dev("rcon");
    ldev* sup = dev("rsup");
    ldev* child = dev("rchild", {}, &con->dev);
    using orvek::u32;
    // Flag combinations that contradict each other or that a caller may not set. Each one must
    // yield no link at all, not a link with some flags ignored.
    struct {
        u32 flags;
        const char* why;
    } const refused[] = {
        {orvek::LINK_MANAGED, "the core's own flag"},
        {0x400, "an unknown flag"},
        {orvek::LINK_STATELESS | orvek::LINK_AUTOREMOVE_CONSUMER, "stateless with auto-remove"},
        {orvek::LINK_STATELESS | orvek::LINK_AUTOREMOVE_SUPPLIER, "stateless with auto-remove"},
        {orvek::LINK_STATELESS | orvek::LINK_AUTOPROBE_CONSUMER, "stateless with auto-probe"},
        {orvek::LINK_STATELESS | orvek::LINK_SYNC_STATE_ONLY, "stateless sync-state-only"},
        {orvek::LINK_STATELESS | orvek::LINK_INFERRED, "stateless inferred"},
        {orvek::LINK_STATELESS | orvek::LINK_CYCLE, "stateless cycle"},
        {orvek::LINK_AUTOPROBE_CONSUMER | orvek::LINK_AUTOREMOVE_CONSUMER, "auto-probe with auto-remove"},
        {orvek::LINK_AUTOPROBE_CONSUMER | orvek::LINK_AUTOREMOVE_SUPPLIER, "auto-probe with auto-remove"},
        {orvek::LINK_SYNC_STATE_ONLY | orvek::LINK_AUTOREMOVE_CONSUMER, "not purely sync-state-only"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(orvek::device_link_add(&con->dev, &sup->dev, r.flags), nullptr) << r.why << " " << r.flags;
    EXPECT_EQ(orvek::device_link_add(nullptr, &sup->dev, 0), nullptr);
    EXPECT_EQ(orvek::device_link_add(&con->dev, nullptr, 0), nullptr);
    EXPECT_EQ(orvek::device_link_add(&con->dev, &con->dev, 0), nullptr);

    // A supplier that depends on the consumer: its descendant, or (through
    // an existing link) its consumer.
    EXPECT_EQ(orvek::device_link_add(&con->dev, &child->dev, 0), nullptr);
    // Besides being a valid request, this link sets up the next two checks: con now depends on
    // sup, so sup may depend neither on con nor on con's child.
    ASSERT_NE(orvek::device_link_add(&con->dev, &sup->dev, 0), nullptr);
    EXPECT_EQ(orvek::device_link_add(&sup->dev, &con->dev, 0), nullptr);
    EXPECT_EQ(orvek::device_link_add(&sup->dev, &child->dev, orvek::LINK_STATELESS), nullptr)
        << "the consumer's child depends on the consumer's supplier";
    // ... but a link that only delays sync_state may point back.
    EXPECT_NE(orvek::device_link_add(&sup->dev, &con->dev, orvek::LINK_SYNC_STATE_ONLY), nullptr);

    // An unregistered supplier.
    orvek::device loose{};
    // Initialised and named but not added, so the supplier is not a registered device.
    orvek::device_initialize(&loose);
    ASSERT_EQ(orvek::dev_set_name(&loose, "loose"), 0);
    EXPECT_EQ(orvek::device_link_add(&con->dev, &loose, orvek::LINK_STATELESS), nullptr);
    // The device lives on the stack and there is nothing to free. The empty release function is
    // still needed, because the core warns about a device without one.
    loose.release = [](orvek::device*) {};
    orvek::put_device(&loose);

    // A sync-state-only link for a consumer past probing.
    ldev* bound = dev("rbound");
    // The driver comes this late so that the checks above ran with unbound devices.
    ASSERT_EQ(orvek::driver_register(&ldrv), 0);
    orvek::wait_for_device_probe();
    ASSERT_TRUE(orvek::device_is_bound(&bound->dev));
    EXPECT_EQ(orvek::device_link_add(&bound->dev, &sup->dev, orvek::LINK_SYNC_STATE_ONLY), nullptr);
    // A stateless link is not tied to binding, so the same bound consumer is still accepted.
    EXPECT_NE(orvek::device_link_add(&bound->dev, &sup->dev, orvek::LINK_STATELESS), nullptr);
}

TEST_F(DeviceLinks, FilesNamesAndCrossLinks)
{
    ldev* con = dev("fcon");
    ldev* sup = dev("fsup");
    // No bus and no class: the bus-name part is empty.
    ldev* plain = dev("fplain", {}, nullptr, nullptr);

    orvek::device_link* link = orvek::device_link_add(&con->dev, &sup->dev, orvek::LINK_AUTOREMOVE_CONSUMER);
    ASSERT_NE(link, nullptr);
    // Each end is written as bus name, colon and device name, with two dashes between the supplier
    // and the consumer.
    EXPECT_STREQ(orvek::dev_name(&link->link_device), "lbus:fsup--lbus:fcon");
    const std::string d = link_dir("lbus:fsup--lbus:fcon");
    EXPECT_EQ(read_sys(d + "status"), "dormant\n");
    EXPECT_EQ(read_sys(d + "auto_remove_on"), "consumer unbind\n");
    EXPECT_EQ(read_sys(d + "runtime_pm"), "0\n");
    EXPECT_EQ(read_sys(d + "sync_state_only"), "0\n");
    EXPECT_EQ(orvek::sysfs_path_mode((d + "status").c_str()) & 0777, 0444);
    // This path walks in a circle: from the link to the supplier, back to the link by its consumer
    // entry, on to the consumer and to the link once more. It resolves just when all four cross
    // links are right.
    EXPECT_TRUE(exists(d + "supplier/consumer:lbus:fcon/consumer/supplier:lbus:fsup"));
    EXPECT_TRUE(exists("/sys/devices/fsup/consumer:lbus:fcon"));
    EXPECT_TRUE(exists("/sys/devices/fcon/supplier:lbus:fsup"));

    // Asking again updates the same link: the supplier's unbind now removes
    // it, then never; the runtime flag shows.
    EXPECT_EQ(orvek::device_link_add(&con->dev, &sup->dev, orvek::LINK_AUTOREMOVE_SUPPLIER), link);
    EXPECT_EQ(read_sys(d + "auto_remove_on"), "supplier unbind\n");
    // Neither auto-remove flag is in this request, so the one from before is cleared and the file
    // reads "never".
    EXPECT_EQ(orvek::device_link_add(&con->dev, &sup->dev, orvek::LINK_PM_RUNTIME | orvek::LINK_RPM_ACTIVE), link);
    EXPECT_EQ(read_sys(d + "auto_remove_on"), "never\n");
    EXPECT_EQ(read_sys(d + "runtime_pm"), "1\n");
    EXPECT_EQ(orvek::refcount_read(&link->runtime_active_count), 2u);

    orvek::device_link* ss = orvek::device_link_add(&con->dev, &plain->dev, orvek::LINK_SYNC_STATE_ONLY);
    ASSERT_NE(ss, nullptr);
    const std::string p = link_dir(":fplain--lbus:fcon");
    EXPECT_EQ(read_sys(p + "sync_state_only"), "1\n");
    EXPECT_EQ(read_sys(p + "auto_remove_on"), "never\n");
    EXPECT_TRUE(exists("/sys/devices/fplain/consumer:lbus:fcon"));
    // The double colon is correct: the prefix "supplier:" is followed by an empty bus name and its
    // own colon.
    EXPECT_TRUE(exists("/sys/devices/fcon/supplier::fplain"));

    // A managed link cannot be dropped while its consumer is registered.
    {
        libtest::log_capture log;
        orvek::device_link_del(link);
        EXPECT_NE(log.text().find("Unable to drop a managed device link reference"), std::string::npos);
    }
    EXPECT_TRUE(exists(d + "status"));

    // Deleting the consumer deletes its links and every cross link.
    drop(con);
    EXPECT_FALSE(exists(d + "status"));
    EXPECT_FALSE(exists(p + "status"));
    EXPECT_FALSE(exists("/sys/devices/fsup/consumer:lbus:fcon"));
    EXPECT_FALSE(exists("/sys/devices/fplain/consumer:lbus:fcon"));
    // The supplier survives, so its list of consumers must not keep an entry for the deleted
    // device.
    EXPECT_TRUE(list_empty(&sup->dev.links.consumers));
}

TEST_F(DeviceLinks, StatelessReferences)
{
    ldev* con = dev("scon");
    ldev* sup = dev("ssup");
    orvek::device_link* a = orvek::device_link_add(&con->dev, &sup->dev, orvek::LINK_STATELESS);
    ASSERT_NE(a, nullptr);
    // The second request returns the same link but takes another reference, so two drops are
    // needed before it goes away.
    EXPECT_EQ(orvek::device_link_add(&con->dev, &sup->dev, orvek::LINK_STATELESS), a);
    const std::string d = link_dir("lbus:ssup--lbus:scon");
    EXPECT_EQ(read_sys(d + "status"), "not tracked\n");
    orvek::device_link_del(a);
    orvek::device_link_wait_removal();
    EXPECT_TRUE(exists(d + "status")) << "one reference is left";
    // Drops the second reference by naming the pair instead of the link.
    orvek::device_link_remove(&con->dev, &sup->dev);
    orvek::device_link_wait_removal();
    EXPECT_FALSE(exists(d + "status"));
    EXPECT_FALSE(exists("/sys/devices/ssup/consumer:lbus:scon"));
    orvek::device_link_remove(&con->dev, &sup->dev);  // none left: nothing happens
    {
        libtest::log_capture log;
        // A device paired with itself is a mistake of the caller and warns, unlike the valid pair
        // without a link just above.
        orvek::device_link_remove(&con->dev, &con->dev);
        EXPECT_NE(log.text().find("WARNING"), std::string::npos);
    }

    // A stateless link asked for as managed becomes managed and takes its
    // state from the two devices.
    a = orvek::device_link_add(&con->dev, &sup->dev, orvek::LINK_STATELESS);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(orvek::device_link_add(&con->dev, &sup->dev, 0), a);
    EXPECT_EQ(read_sys(d + "status"), "dormant\n");
    EXPECT_EQ(a->flags & (orvek::LINK_STATELESS | orvek::LINK_MANAGED), orvek::LINK_STATELESS | orvek::LINK_MANAGED);
    // One reference belongs to the stateless request and one to the managed one.
    EXPECT_EQ(orvek::refcount_read(&a->kref), 2u);
}

TEST_F(DeviceLinks, InitialStateFromBothDevices)
{
    using orvek::dl_dev_state;
    // A new managed link cannot assume that both devices are unbound. For example, a bound
    // supplier gives "available" with an unbound consumer, "consumer probing" with a probing one
    // and "active" with a bound one.
    struct {
        dl_dev_state sup, con;
        const char* word;
    } const rows[] = {
        {orvek::DEV_PROBING, orvek::DEV_PROBING, "consumer probing\n"},
        {orvek::DEV_PROBING, orvek::DEV_NO_DRIVER, "dormant\n"},
        {orvek::DEV_DRIVER_BOUND, orvek::DEV_PROBING, "consumer probing\n"},
        {orvek::DEV_DRIVER_BOUND, orvek::DEV_DRIVER_BOUND, "active\n"},
        {orvek::DEV_DRIVER_BOUND, orvek::DEV_NO_DRIVER, "available\n"},
        {orvek::DEV_DRIVER_BOUND, orvek::DEV_UNBINDING, "available\n"},
        {orvek::DEV_UNBINDING, orvek::DEV_DRIVER_BOUND, "supplier unbinding\n"},
        {orvek::DEV_NO_DRIVER, orvek::DEV_DRIVER_BOUND, "dormant\n"},
    };
    ldev* sup = dev("isup");
    int i = 0;
    for (const auto& r : rows) {
        // Each row gets a new consumer, because asking for an existing pair would return the old
        // link instead of computing a first state.
        std::string name = "icon" + std::to_string(i++);
        ldev* con = dev(name.c_str());
        // No driver is registered here, so the binding states are written directly into the
        // devices. This reaches pairs that are hard to hold still during a real bind.
        sup->dev.links.status = r.sup;
        con->dev.links.status = r.con;
        ASSERT_NE(orvek::device_link_add(&con->dev, &sup->dev, 0), nullptr);
        EXPECT_EQ(read_sys(link_dir("lbus:isup--lbus:" + name) + "status"), r.word) << r.sup << " " << r.con;
        // Deleting the consumer deletes its link.
        sup->dev.links.status = orvek::DEV_NO_DRIVER;
        // Both states go back to unbound before the removal, so that the forced values do not
        // affect how the link is taken down.
        con->dev.links.status = orvek::DEV_NO_DRIVER;
        drop(con);
        EXPECT_FALSE(exists(link_dir("lbus:isup--lbus:" + name) + "status"));
    }
}

TEST_F(DeviceLinks, StatesThroughBindAndUnbind)
{
    // The consumer comes first on the bus, so it probes first and waits.
    ldev* con = dev("tcon");
    ldev* sup = dev("tsup");
    orvek::device_link* link = orvek::device_link_add(&con->dev, &sup->dev, 0);
    ASSERT_NE(link, nullptr);
    // The watch records the link's state from inside each probe, a moment that cannot be seen from
    // outside.
    con->watch = link;
    const std::string d = link_dir("lbus:tsup--lbus:tcon");
    ASSERT_EQ(orvek::driver_register(&ldrv), 0);
    orvek::wait_for_device_probe();
    EXPECT_EQ(con->calls, 1u) << "the first attempt stops before the driver's probe";
    EXPECT_EQ(con->seen, std::vector<int>{orvek::LINK_STATE_CONSUMER_PROBE});
    EXPECT_TRUE(orvek::device_is_bound(&con->dev));
    EXPECT_EQ(read_sys(d + "status"), "active\n");
    // There is no entry for the consumer's first attempt, since it did not reach the driver. The
    // supplier's sync call comes last because it waits for the consumer to bind.
    EXPECT_EQ(events, (std::vector<std::string>{"probe tsup", "probe tcon", "sync tcon", "sync tsup"}));

    // Unbinding the supplier unbinds the consumer first.
    events.clear();
    // An active consumer must not lose its supplier while it is in use, so the core unbinds it
    // first.
    orvek::device_release_driver(&sup->dev);
    EXPECT_EQ(events, (std::vector<std::string>{"remove tcon", "remove tsup"}));
    EXPECT_EQ(read_sys(d + "status"), "dormant\n");
    EXPECT_EQ(con->dev.links.status, orvek::DEV_NO_DRIVER);
    EXPECT_EQ(sup->dev.links.status, orvek::DEV_NO_DRIVER);

    // The consumer's probe now waits; its failure after the supplier is
    // bound leaves the link available.
    events.clear();
    // One probe has already been counted, but the index is limited to the last answer: min(1, 0) =
    // 0, so the next probe returns -EIO.
    con->answers = {-EIO};
    con->seen.clear();
    orvek::device_attach(&con->dev);
    EXPECT_EQ(read_sys(d + "status"), "dormant\n");
    EXPECT_TRUE(events.empty()) << "no probe without the supplier";
    // A result of 1 means the device was bound. That also lets the waiting consumer be tried
    // again.
    EXPECT_EQ(orvek::device_attach(&sup->dev), 1);
    orvek::wait_for_device_probe();
    EXPECT_FALSE(orvek::device_is_bound(&con->dev));
    EXPECT_EQ(con->seen, std::vector<int>{orvek::LINK_STATE_CONSUMER_PROBE});
    // The supplier stays bound without its consumer, which is the state "available" and not
    // "dormant".
    EXPECT_EQ(read_sys(d + "status"), "available\n");
}

TEST_F(DeviceLinks, AutoRemoveOnFailedProbeAndSupplierUnbind)
{
    ldev* sup = dev("asup");
    // The supplier was added first and is bound by the time this consumer is probed, so the
    // failure comes from the driver and not from a missing supplier.
    ldev* c1 = dev("acon1", {-EIO});
    ldev* c2 = dev("acon2");
    ASSERT_NE(orvek::device_link_add(&c1->dev, &sup->dev, orvek::LINK_AUTOREMOVE_CONSUMER), nullptr);
    ASSERT_NE(orvek::device_link_add(&c2->dev, &sup->dev, orvek::LINK_AUTOREMOVE_SUPPLIER), nullptr);
    ASSERT_EQ(orvek::driver_register(&ldrv), 0);
    orvek::wait_for_device_probe();
    // The links are removed in deferred work, so the files are checked after it has finished.
    orvek::device_link_wait_removal();
    EXPECT_FALSE(orvek::device_is_bound(&c1->dev));
    EXPECT_FALSE(exists(link_dir("lbus:asup--lbus:acon1") + "status")) << "gone with the consumer's failed probe";
    EXPECT_TRUE(orvek::device_is_bound(&c2->dev));
    EXPECT_EQ(read_sys(link_dir("lbus:asup--lbus:acon2") + "status"), "active\n");

    // This unbinds the second consumer too, and then the flag makes its link go away instead of
    // becoming dormant.
    orvek::device_release_driver(&sup->dev);
    orvek::device_link_wait_removal();
    EXPECT_FALSE(orvek::device_is_bound(&c2->dev));
    EXPECT_FALSE(exists(link_dir("lbus:asup--lbus:acon2") + "status")) << "gone with the supplier's unbind";
    EXPECT_TRUE(list_empty(&sup->dev.links.consumers));
}

TEST_F(DeviceLinks, AutoProbeRetriesTheConsumerWhenTheSupplierBinds)
{
    struct {
        orvek::u32 flags;
        bool retried;
    } const rows[] = {{0, false}, {orvek::LINK_AUTOPROBE_CONSUMER, true}};
    int i = 0;
    for (const auto& r : rows) {
        std::string n = std::to_string(i++);
        // The first probe fails and a second would succeed, so the device ends up bound exactly
        // when something retries it.
        ldev* con = dev(("pcon" + n).c_str(), {-EIO, 0});
        // With match 0 the supplier stays unbound until the link exists.
        ldev* sup = dev(("psup" + n).c_str(), {}, nullptr, &lbus, 0);
        if (!ldrv.p) {  // else the device's addition probed it
            ASSERT_EQ(orvek::driver_register(&ldrv), 0);
        }
        orvek::wait_for_device_probe();
        ASSERT_EQ(con->calls, 1u);
        // The link is made after the consumer's failed probe, so the failure itself has nothing to
        // do with the supplier.
        ASSERT_NE(orvek::device_link_add(&con->dev, &sup->dev, r.flags), nullptr);
        sup->match = 1;
        EXPECT_EQ(orvek::device_attach(&sup->dev), 1);
        orvek::wait_for_device_probe();
        EXPECT_EQ(orvek::device_is_bound(&con->dev), r.retried) << r.flags;
        // The call count separates a retry from no retry: without the flag the supplier's bind
        // leaves the consumer at its single failed attempt.
        EXPECT_EQ(con->calls, r.retried ? 2u : 1u) << r.flags;
    }
}

TEST_F(DeviceLinks, BestEffortConsumerSkipsInferredSuppliersWithoutDriver)
{
    struct {
        unsigned int node_flags;
        orvek::u32 link_flags;
        bool bound;
    } const rows[] = {
        {orvek::FWNODE_BEST_EFFORT, orvek::LINK_INFERRED, true},
        {orvek::FWNODE_BEST_EFFORT, 0, false},  // only inferred links are optional
        {0, orvek::LINK_INFERRED, false},
    };
    ASSERT_EQ(orvek::driver_register(&ldrv), 0);
    int i = 0;
    for (const auto& r : rows) {
        std::string n = std::to_string(i++);
        // No driver ever matches the supplier.
        ldev* sup = dev(("esup" + n).c_str(), {}, nullptr, &lbus, 0);
        // The node lives for one pass of the loop, which is long enough because the consumer using
        // it is unregistered at the end of the same pass.
        orvek::fwnode_handle node;
        orvek::fwnode_init(&node, nullptr);
        node.flags = r.node_flags;
        // Built by hand and not through dev(), because the firmware node has to be set before the
        // device is added. It is not in devs, so the loop unregisters it itself.
        auto* con = new ldev{};
        orvek::device_initialize(&con->dev);
        con->dev.bus = &lbus;
        con->dev.release = ldev_release;
        con->dev.fwnode = &node;
        ASSERT_EQ(orvek::dev_set_name(&con->dev, "econ%s", n.c_str()), 0);
        // Keeps the already registered driver from binding the consumer during its addition,
        // before the link exists.
        con->match = 0;
        ASSERT_EQ(orvek::device_add(&con->dev), 0);
        ASSERT_NE(orvek::device_link_add(&con->dev, &sup->dev, r.link_flags), nullptr);
        con->match = 1;
        orvek::device_attach(&con->dev);
        orvek::wait_for_device_probe();
        orvek::device_link_wait_removal();
        // Binding without the supplier needs both the best-effort flag on the node and an inferred
        // link; each of the other two rows lacks one of them and stays unbound.
        EXPECT_EQ(orvek::device_is_bound(&con->dev), r.bound) << n;
        // The bind drops the link to the supplier it went without.
        EXPECT_EQ(list_empty(&con->dev.links.suppliers), r.bound) << n;
        orvek::device_unregister(&con->dev);
        orvek::device_link_wait_removal();
    }
}

TEST_F(DeviceLinks, BindWithoutProbeDropsUnavailableSuppliers)
{
    ldev* sup = dev("bsup");
    ldev* con = dev("bcon");
    // Neither device matches, so registering the driver binds nothing and the bind below is the
    // first one.
    sup->match = 0;
    con->match = 0;
    ASSERT_EQ(orvek::driver_register(&ldrv), 0);
    ASSERT_NE(orvek::device_link_add(&con->dev, &sup->dev, 0), nullptr);
    // device_bind_driver is called with the device lock held.
    orvek::device_lock(&con->dev);
    // The driver is assigned by hand, so this bind does not go through ldrv_probe or the check for
    // suppliers that comes before it.
    con->dev.driver = &ldrv;
    EXPECT_EQ(orvek::device_bind_driver(&con->dev), 0);
    orvek::device_unlock(&con->dev);
    orvek::device_link_wait_removal();
    EXPECT_FALSE(exists(link_dir("lbus:bsup--lbus:bcon") + "status")) << "the supplier was not bound";
    orvek::device_release_driver(&con->dev);
}

TEST_F(DeviceLinks, ConsumersGoBehindSuppliersInTheShutdownList)
{
    ldev* con = dev("ocon");
    ldev* kid = dev("okid", {}, &con->dev);
    ldev* sup = dev("osup");
    ldev* top = dev("otop");
    std::vector<orvek::device*> all = {&con->dev, &kid->dev, &sup->dev, &top->dev};
    EXPECT_EQ(shutdown_order(all), (std::vector<std::string>{"ocon", "okid", "osup", "otop"}));
    // Making the link moves the consumer to the end together with its child, so both stand behind
    // the new supplier. The unrelated otop moves forward just because the two left their places.
    ASSERT_NE(orvek::device_link_add(&con->dev, &sup->dev, orvek::LINK_STATELESS), nullptr);
    EXPECT_EQ(shutdown_order(all), (std::vector<std::string>{"osup", "otop", "ocon", "okid"}));
    // sup's own move takes its consumer (and its child) along.
    orvek::device_pm_move_to_tail(&sup->dev);
    EXPECT_EQ(shutdown_order(all), (std::vector<std::string>{"otop", "osup", "ocon", "okid"}));
    // A link that only delays sync_state does not reorder.
    ASSERT_NE(orvek::device_link_add(&top->dev, &kid->dev, orvek::LINK_SYNC_STATE_ONLY), nullptr);
    EXPECT_EQ(shutdown_order(all), (std::vector<std::string>{"otop", "osup", "ocon", "okid"}));
}

TEST_F(DeviceLinks, SyncStateWaitsForConsumersAndThePause)
{
    ldev* sup = dev("ysup");
    ldev* c1 = dev("ycon1");
    ldev* c2 = dev("ycon2");
    // This consumer stays unbound for now, so its link holds back the supplier's sync_state call.
    c2->match = 0;
    ASSERT_NE(orvek::device_link_add(&c1->dev, &sup->dev, 0), nullptr);
    ASSERT_NE(orvek::device_link_add(&c2->dev, &sup->dev, orvek::LINK_SYNC_STATE_ONLY), nullptr);
    ASSERT_EQ(orvek::driver_register(&ldrv), 0);
    orvek::wait_for_device_probe();
    EXPECT_EQ(events, (std::vector<std::string>{"probe ysup", "probe ycon1", "sync ycon1"}))
        << "ycon2 has not probed yet";

    // The pause holds the supplier's call back until the last resume.
    events.clear();
    orvek::device_links_supplier_sync_state_pause();
    // Pauses are counted: two of them need two resumes.
    orvek::device_links_supplier_sync_state_pause();
    c2->match = 1;
    EXPECT_EQ(orvek::device_attach(&c2->dev), 1);
    // Under the pause even ycon2's own sync call is held back, although it has no consumers to
    // wait for.
    EXPECT_EQ(events, (std::vector<std::string>{"probe ycon2"}));
    EXPECT_TRUE(list_empty(&c2->dev.links.suppliers)) << "the sync-state-only link is dropped at the bind";
    orvek::device_links_supplier_sync_state_resume();
    // The first resume brings the count from two to one, so nothing may run yet.
    EXPECT_EQ(events, (std::vector<std::string>{"probe ycon2"}));
    orvek::device_links_supplier_sync_state_resume();
    EXPECT_EQ(events, (std::vector<std::string>{"probe ycon2", "sync ycon2", "sync ysup"}));
    EXPECT_EQ(read_sys("/sys/devices/ysup/state_synced"), "1\n");

    // The start value was dropped by the late initcall: one more resume is
    // unmatched.
    libtest::log_capture log;
    orvek::device_links_supplier_sync_state_resume();
    EXPECT_NE(log.text().find("Unmatched sync_state pause/resume!"), std::string::npos);
}

TEST_F(DeviceLinks, UnbindingAPausedSupplierLeavesNothingQueued)
{
    ldev* sup = dev("psup");
    ldev* con = dev("pcon");
    // The consumer stays out of the way, so the events at the end come from the supplier alone.
    con->match = 0;
    ASSERT_NE(orvek::device_link_add(&con->dev, &sup->dev, 0), nullptr);
    orvek::device_links_supplier_sync_state_pause();
    ASSERT_EQ(orvek::driver_register(&ldrv), 0);
    orvek::wait_for_device_probe();
    EXPECT_FALSE(list_empty(&sup->dev.links.sync_list_node)) << "waits for the pause to end";
    orvek::device_release_driver(&sup->dev);
    // The unbind has to take the supplier off the queue. Otherwise the resume below would find a
    // device without a driver there.
    EXPECT_TRUE(list_empty(&sup->dev.links.sync_list_node));
    orvek::device_links_supplier_sync_state_resume();
    // No sync entry follows the removal, even though the pause has ended.
    EXPECT_EQ(events, (std::vector<std::string>{"probe psup", "remove psup"}));
}

TEST(DeviceLinksRead, UnlockWithABadIndexWarns)
{
    int idx = orvek::device_links_read_lock();
    // The read lock hands out index 0 or 1, so 2 below cannot be valid.
    EXPECT_LE(idx, 1);
    {
        libtest::log_capture log;
        orvek::device_links_read_unlock(2);
        EXPECT_NE(log.text().find("WARNING"), std::string::npos);
    }
    // The call with the bad index did not end the read section, so it is closed here with the
    // index that was handed out.
    orvek::device_links_read_unlock(idx);
}

}  // namespace
}  // namespace devlink_test
