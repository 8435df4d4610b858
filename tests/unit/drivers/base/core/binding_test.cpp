// Binding on a scripted test bus: probes that bind, defer, refuse or fail;
// the deferred list with its retries; the bus and driver files; and the
// deferred-probe time-out in virtual time.
#include <gtest/gtest.h>

#include "support/own_process.h"
#include "support/uevent_listener.h"

#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/device_link.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>

#include <string>
#include <vector>

#include "base.h"
#include "core_support.h"
#include "lib/test_support.h"

namespace {

// A device on the test bus with its script. The tdev must be allocated with new, since
// tdev_release deletes it, and answers must hold at least one result before a probe can run.
struct tdev {
    orvek::device dev;
    std::vector<int> answers;  // the probe's results in turn; the last repeats
    size_t calls = 0;
    int match = 1;
};

// Names of the probed devices in call order, whichever driver probed them; repeated probes appear
// repeatedly.
std::vector<std::string> probe_order;

tdev* to_tdev(orvek::device* dev) { return container_of(dev, tdev, dev); }

// The device alone decides, so every driver on the bus matches it alike. Tests set match to 0 to
// make a device unbindable.
int tbus_match(orvek::device* dev, orvek::device_driver*) { return to_tdev(dev)->match; }

int tdrv_probe(orvek::device* dev)
{
    tdev* t = to_tdev(dev);
    probe_order.push_back(orvek::dev_name(dev));
    // The index stops at the last answer. With answers {defer, defer, 0} the calls 0 and 1 defer,
    // and call 2 and all later ones return 0.
    int r = t->answers[std::min(t->calls, t->answers.size() - 1)];
    ++t->calls;
    if (r == -orvek::EPROBE_DEFER)
        return orvek::dev_err_probe(dev, r, "waiting for %s\n", "supply");
    return r;
}

int removes;
void tdrv_remove(orvek::device*) { ++removes; }

const orvek::bus_type tbus = {.name = "tbus", .match = tbus_match};
orvek::device_driver tdrv = {.name = "tdrv", .bus = &tbus, .probe = tdrv_probe, .remove = tdrv_remove};

// Counts over the whole process and is not reset by the fixture, so a test compares it with a
// value taken before.
int released;
// Runs when the last reference is dropped. The tdev is gone afterwards, so no pointer to it may be
// used.
void tdev_release(orvek::device* dev)
{
    ++released;
    delete to_tdev(dev);
}

// Bus, release and name are set between initializing and adding, as the add already uses them and
// may probe at once. With add false the caller makes the device_add call and has to drop the
// reference itself.
tdev* add_tdev(const char* name, std::vector<int> answers, bool add = true)
{
    auto* t = new tdev{};
    t->answers = std::move(answers);
    orvek::device_initialize(&t->dev);
    t->dev.bus = &tbus;
    t->dev.release = tdev_release;
    EXPECT_EQ(orvek::dev_set_name(&t->dev, "%s", name), 0);
    if (add) {
        EXPECT_EQ(orvek::device_add(&t->dev), 0);
    }
    return t;
}

using driver_core_test::read_sys;

// Returns the number of bytes taken or a negative errno. Nothing is appended to the text, so a
// test chooses whether a newline is sent.
ssize_t write_sys(const std::string& path, const std::string& text)
{
    return orvek::sysfs_write_file(path.c_str(), text.data(), text.size());
}

// An error becomes text as well, so a comparison with an expected listing fails with the errno in
// view.
std::string list_sys(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_list_dir(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// Calls the show function on a seq_file built by hand over a local buffer. The text is cut at
// m.count, as no terminating zero is relied on.
std::string deferred()
{
    char buf[4096];
    orvek::seq_file m{};
    m.buf = buf;
    m.size = sizeof buf;
    EXPECT_EQ(orvek::deferred_devs_show(&m, nullptr), 0);
    return std::string(buf, m.count);
}

// Registers the bus afresh for each test and removes the devices made through dev(), then tdrv,
// then the bus. A driver that is local to a test must be unregistered by that test, before it goes
// out of scope.
class Binding : public ::testing::Test {
protected:
    void SetUp() override
    {
        probe_order.clear();
        removes = 0;
        // No user-mode helper runs for these events: helpers are disabled
        // before the initramfs is unpacked, and the events are read from
        // the netlink side.
        orvek::uevent_helper[0] = 0;
        ASSERT_EQ(orvek::bus_register(&tbus), 0);
    }
    void TearDown() override
    {
        // Waits for probes still running or queued, which would otherwise work on devices that are
        // being deleted.
        orvek::wait_for_device_probe();
        for (tdev* t : devs)
            orvek::device_unregister(&t->dev);
        devs.clear();
        // Some tests never register tdrv and others unregister it themselves; the private pointer
        // tells whether there is anything left to undo.
        if (tdrv.p)
            orvek::driver_unregister(&tdrv);
        orvek::bus_unregister(&tbus);
        EXPECT_FALSE(orvek::bus_is_registered(&tbus));
    }
    // Adds the device and hands it to TearDown, which unregisters it. Tests must not unregister or
    // put these devices themselves.
    tdev* dev(const char* name, std::vector<int> answers)
    {
        tdev* t = add_tdev(name, std::move(answers));
        devs.push_back(t);
        return t;
    }
    std::vector<tdev*> devs;
};

TEST_F(Binding, ProbeAnswersAndDeferredRetries)
{
    // The devices exist before the driver, so registering it probes all five in this order. The
    // scripts cover a bind, two deferrals, a silent refusal and a reported failure.
    tdev* d0 = dev("d0", {0});
    tdev* d1 = dev("d1", {-orvek::EPROBE_DEFER, -orvek::EPROBE_DEFER, 0});
    tdev* d2 = dev("d2", {-ENODEV});
    tdev* d3 = dev("d3", {-EIO});
    tdev* d4 = dev("d4", {-orvek::EPROBE_DEFER, 0});
    libtest::log_capture log;
    ASSERT_EQ(orvek::driver_register(&tdrv), 0);
    orvek::wait_for_device_probe();
    EXPECT_TRUE(orvek::device_is_bound(&d0->dev));
    EXPECT_FALSE(orvek::device_is_bound(&d1->dev));
    EXPECT_FALSE(orvek::device_is_bound(&d2->dev));
    EXPECT_FALSE(orvek::device_is_bound(&d3->dev));
    EXPECT_EQ(log.text().find("probe of d2 failed"), std::string::npos) << "-19 is silent";
    EXPECT_NE(log.text().find("tdrv: probe of d3 failed with error -5"), std::string::npos);
    // Only deferred devices are listed, in the order in which they deferred. The failures of d2
    // and d3 are final and bring no retry.
    EXPECT_EQ(deferred(), "d1\ttdrv: waiting for supply\nd4\ttdrv: waiting for supply\n");
    EXPECT_EQ(read_sys("/sys/bus/tbus/devices/d0/uevent"), "DRIVER=tdrv\n");
    // The path goes from the driver's directory through its link to d0, through that device's link
    // back to the driver, and to d0 again. It resolves to a directory only if both links are
    // right.
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/bus/tbus/drivers/tdrv/d0/driver/d0"), 0755) << "both links";

    // Another device binding retries the deferred ones, in their order.
    probe_order.clear();
    dev("d5", {0});
    orvek::wait_for_device_probe();
        // d4's binding triggers once more: d1 binds at its third probe.
    EXPECT_EQ(probe_order, (std::vector<std::string>{"d5", "d1", "d4", "d1"}));
    EXPECT_TRUE(orvek::device_is_bound(&d4->dev));
    EXPECT_TRUE(orvek::device_is_bound(&d1->dev));
    EXPECT_EQ(d1->calls, 3u);
    EXPECT_EQ(deferred(), "");

    // Unbinding goes in the reverse order of binding.
    orvek::driver_unregister(&tdrv);
    // Four devices were bound by then: d0, d5, d4 and d1. The refused d2 and d3 get no remove
    // call.
    EXPECT_EQ(removes, 4);
    EXPECT_FALSE(orvek::device_is_bound(&d0->dev));
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/devices/d0/driver"), 0);
}

TEST_F(Binding, BusFilesAndManualBinding)
{
    EXPECT_EQ(read_sys("/sys/bus/tbus/drivers_autoprobe"), "1\n");
    for (const char* off : {"0\n", "00"}) {
        // Switched on before each round, so that the 0 read back is due to the text under test and
        // not left from the round before.
        ASSERT_EQ(write_sys("/sys/bus/tbus/drivers_autoprobe", "1"), 1);
        EXPECT_EQ(write_sys("/sys/bus/tbus/drivers_autoprobe", off), ssize_t(strlen(off)));
        EXPECT_EQ(read_sys("/sys/bus/tbus/drivers_autoprobe"), "0\n") << off;
    }
    EXPECT_EQ(write_sys("/sys/bus/tbus/drivers_autoprobe", "false"), 5);
    // The value was 0 before this write, so "false" has actually switched autoprobe on: its first
    // character is not a 0.
    EXPECT_EQ(read_sys("/sys/bus/tbus/drivers_autoprobe"), "1\n") << "only a leading 0 clears";
    ASSERT_EQ(write_sys("/sys/bus/tbus/drivers_autoprobe", "0"), 1);

    tdev* a = dev("ma", {0});
    dev("mb", {-orvek::EPROBE_DEFER});
    ASSERT_EQ(orvek::driver_register(&tdrv), 0);
    orvek::wait_for_device_probe();
    EXPECT_FALSE(orvek::device_is_bound(&a->dev)) << "no binding while autoprobe is off";
    EXPECT_EQ(a->calls, 0u);

    libtest::log_capture log;
    // Same name on the same bus, which is what makes it a duplicate. The registered tdrv stays in
    // use, as the binds below show.
    orvek::device_driver dup = {.name = "tdrv", .bus = &tbus, .probe = tdrv_probe};
    EXPECT_EQ(orvek::driver_register(&dup), -EBUSY);
    EXPECT_NE(log.text().find("Error: Driver 'tdrv' is already registered, aborting..."), std::string::npos);

    const std::string drv = "/sys/bus/tbus/drivers/tdrv/";
    EXPECT_EQ(write_sys(drv + "bind", "nosuch\n"), -ENODEV);
    // A successful write returns the length given, 3 for "ma" with its newline; the newline is not
    // taken as part of the name.
    EXPECT_EQ(write_sys(drv + "bind", "ma\n"), 3);
    EXPECT_TRUE(orvek::device_is_bound(&a->dev));
    EXPECT_EQ(write_sys(drv + "bind", "ma"), -EBUSY);
    // The probe of "mb" asks for deferral, and the writer sees -EAGAIN in place of the kernel's
    // internal deferral code.
    EXPECT_EQ(write_sys(drv + "bind", "mb"), -EAGAIN);
    // Unbinding does not ask the bus for a match, so it still works now; binding does ask and must
    // fail until match is 1 again.
    a->match = 0;
    EXPECT_EQ(write_sys(drv + "unbind", "ma"), 2);
    EXPECT_FALSE(orvek::device_is_bound(&a->dev));
    EXPECT_EQ(write_sys(drv + "unbind", "ma"), -ENODEV) << "not bound to this driver";
    EXPECT_EQ(write_sys(drv + "bind", "ma"), -ENODEV) << "the bus does not match it";
    a->match = 1;
    EXPECT_EQ(write_sys("/sys/bus/tbus/drivers_probe", "nosuch"), -ENODEV);
    EXPECT_EQ(write_sys("/sys/bus/tbus/drivers_probe", "ma\n"), 3);
    EXPECT_TRUE(orvek::device_is_bound(&a->dev));
    EXPECT_EQ(write_sys("/sys/bus/tbus/drivers_probe", "ma"), 2) << "a bound device is left alone";
    // One probe came from the bind file and one from drivers_probe. The refused binds and the
    // write for the already bound device never reached the probe.
    EXPECT_EQ(a->calls, 2u);
    ASSERT_EQ(write_sys("/sys/bus/tbus/drivers_autoprobe", "1"), 1);
}

TEST_F(Binding, ResourcesPresentBeforeProbing)
{
    // Autoprobe is off so that the device stays unbound after the driver registers, leaving room
    // to attach a managed allocation first.
    ASSERT_EQ(write_sys("/sys/bus/tbus/drivers_autoprobe", "0"), 1);
    tdev* a = dev("res", {0});
    ASSERT_EQ(orvek::driver_register(&tdrv), 0);
    void* p = orvek::devm_kmalloc(&a->dev, 8, orvek::GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    libtest::log_capture log;
    // A device that already holds managed resources is refused before its probe is called, hence
    // the count of 0 below. Once the allocation is freed the same write succeeds and returns 3,
    // the length of "res".
    EXPECT_EQ(write_sys("/sys/bus/tbus/drivers/tdrv/bind", "res"), -EBUSY);
    EXPECT_NE(log.text().find("tbus res: Resources present before probing"), std::string::npos) << log.text();
    EXPECT_EQ(a->calls, 0u);
    orvek::devm_kfree(&a->dev, p);
    EXPECT_EQ(write_sys("/sys/bus/tbus/drivers/tdrv/bind", "res"), 3);
    ASSERT_EQ(write_sys("/sys/bus/tbus/drivers_autoprobe", "1"), 1);
}

TEST_F(Binding, DriverOverrideText)
{
    tdev* a = dev("ov", {0});
    orvek::device* d = &a->dev;
    // A trailing newline is dropped, so the four bytes given here are kept as "abc". A lone
    // newline leaves an empty name, which clears the override instead of storing it.
    EXPECT_EQ(orvek::__device_set_driver_override(d, "abc\n", 4), 0);
    EXPECT_STREQ(d->driver_override, "abc");
    EXPECT_EQ(orvek::__device_set_driver_override(d, "\n", 1), 0);
    EXPECT_EQ(d->driver_override, nullptr);
    // A length of 0 is accepted, whereas a null text with a length and a text of 4095 bytes are
    // both refused.
    EXPECT_EQ(orvek::__device_set_driver_override(d, "x", 0), 0);
    EXPECT_EQ(orvek::__device_set_driver_override(d, nullptr, 1), -EINVAL);
    std::string big(4095, 'a');
    EXPECT_EQ(orvek::__device_set_driver_override(d, big.c_str(), big.size()), -EINVAL);
}

TEST_F(Binding, UnregisteredBusIsRefused)
{
    static const orvek::bus_type ghost = {.name = "ghost"};
    libtest::log_capture log;
    // Added by hand, because the failure of device_add is what is tested. The device is not in
    // devs either, so TearDown does not touch it.
    tdev* t = add_tdev("lost", {0}, false);
    t->dev.bus = &ghost;
    int before = released;
    EXPECT_EQ(orvek::device_add(&t->dev), -EINVAL);
    EXPECT_NE(log.text().find("bus_add_device: cannot add device 'lost' to unregistered bus 'ghost'"),
              std::string::npos);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/devices/lost"), 0);
    // A failed device_add leaves the caller's reference from initialization in place; this put
    // drops it and so runs the release function.
    orvek::put_device(&t->dev);
    EXPECT_EQ(released, before + 1);
    orvek::device_driver orphan = {.name = "orphan", .bus = &ghost};
    EXPECT_EQ(orvek::driver_register(&orphan), -EINVAL);
}

int synced;
void tdrv_sync_state(orvek::device*) { ++synced; }

TEST_F(Binding, StateSyncedFile)
{
    // A bound device without consumers syncs at once unless sync_state is
    // paused.
    synced = 0;
    // Has to come before the driver binds. Otherwise the device would be synced at once and the
    // file would already read 1.
    orvek::device_links_supplier_sync_state_pause();
    tdev* a = dev("sync", {0});
    orvek::device_driver syncing = {.name = "syncing", .bus = &tbus, .probe = tdrv_probe,
                                    .sync_state = tdrv_sync_state};
    ASSERT_EQ(orvek::driver_register(&syncing), 0);
    ASSERT_TRUE(orvek::device_is_bound(&a->dev));
    const std::string file = "/sys/devices/sync/state_synced";
    EXPECT_EQ(read_sys(file), "0\n");
    // Unlike the bind files this one takes no trailing newline: just the bare "1" is accepted.
    EXPECT_EQ(write_sys(file, "1\n"), -EINVAL);
    EXPECT_EQ(write_sys(file, "1"), 1);
    EXPECT_EQ(synced, 1);
    EXPECT_EQ(read_sys(file), "1\n");
    EXPECT_EQ(write_sys(file, "1"), -EINVAL) << "already synced";
    orvek::device_links_supplier_sync_state_resume();
    // The device was marked as synced by the write, so resuming does not call the driver a second
    // time.
    EXPECT_EQ(synced, 1) << "the file's call counts";
    orvek::driver_unregister(&syncing);
    EXPECT_EQ(orvek::sysfs_path_mode(file.c_str()), 0) << "only while bound";
}

TEST_F(Binding, AsynchronousProbing)
{
    orvek::device_driver async_drv = {.name = "async", .bus = &tbus, .probe_type = orvek::PROBE_TYPE_PREFER_ASYNC,
                                      .probe = tdrv_probe};
    // Registered before the device is added, so the probe is started by the add. It may run on
    // another thread, and the result can be checked only after the wait.
    ASSERT_EQ(orvek::driver_register(&async_drv), 0);
    tdev* a = dev("later", {0});
    orvek::wait_for_device_probe();
    EXPECT_TRUE(orvek::device_is_bound(&a->dev));
    EXPECT_EQ(a->calls, 1u);
    orvek::driver_unregister(&async_drv);
    EXPECT_FALSE(orvek::device_is_bound(&a->dev));

    // A driver of the default type follows its module's request.
    static orvek::module owner;
    // Never registered, only asked about. Its probe_type is left at zero, so the answer turns on
    // owner.async_probe alone.
    orvek::device_driver plain = {.name = "plain", .bus = &tbus, .owner = &owner};
    owner.async_probe = false;
    EXPECT_FALSE(orvek::driver_allows_async_probing(&plain));
    owner.async_probe = true;
    EXPECT_TRUE(orvek::driver_allows_async_probing(&plain));
}

int by_name(const orvek::device* a, const orvek::device* b) { return strcmp(orvek::dev_name(a), orvek::dev_name(b)); }
int same(const orvek::device*, const orvek::device*) { return 0; }

// Appends names without a separator, so the tests use short names that stay readable side by side.
// Returning 0 keeps the walk going; data must point to a std::string.
int collect(orvek::device* dev, void* data)
{
    *static_cast<std::string*>(data) += orvek::dev_name(dev);
    return 0;
}

TEST_F(Binding, IteratorsAndSorting)
{
    // No driver is registered in this test, so the probe scripts are never consulted and the order
    // depends only on adding and sorting.
    dev("c", {0});
    tdev* b = dev("b", {0});
    dev("a", {0});
    std::string seen;
    EXPECT_EQ(orvek::bus_for_each_dev(&tbus, nullptr, &seen, collect), 0);
    EXPECT_EQ(seen, "cba");
    seen.clear();
    EXPECT_EQ(orvek::bus_for_each_dev(&tbus, &b->dev, &seen, collect), 0);
    EXPECT_EQ(seen, "a") << "the walk begins after the start device";
    orvek::bus_sort_breadthfirst(&tbus, by_name);
    seen.clear();
    orvek::bus_for_each_dev(&tbus, nullptr, &seen, collect);
    EXPECT_EQ(seen, "abc");
    // The list is "abc" here and comes out as "cba", so a caller cannot count on the sort to keep
    // the order of devices that compare equal.
    orvek::bus_sort_breadthfirst(&tbus, same);
    seen.clear();
    orvek::bus_for_each_dev(&tbus, nullptr, &seen, collect);
    EXPECT_EQ(seen, "cba") << "equal devices end up reversed";
    orvek::device* found = orvek::bus_find_device(&tbus, nullptr, "b", orvek::device_match_name);
    EXPECT_EQ(found, &b->dev);
    // A find returns the device with a reference held, which the caller has to drop; without this
    // the device would outlive its unregistration.
    orvek::put_device(found);
    // No device has an ACPI companion or handle: a search for one finds
    // nothing, a search for none the first device.
    int dummy = 0;
    for (auto match : {orvek::device_match_acpi_dev, orvek::device_match_acpi_handle}) {
        EXPECT_EQ(orvek::bus_find_device(&tbus, nullptr, &dummy, match), nullptr);
        found = orvek::bus_find_device(&tbus, nullptr, nullptr, match);
        EXPECT_NE(found, nullptr);
        orvek::put_device(found);
    }
    static const orvek::bus_type ghost = {.name = "ghost"};
    EXPECT_EQ(orvek::bus_for_each_dev(&ghost, nullptr, &seen, collect), -EINVAL);
}

TEST_F(Binding, ModuleLinksOfABuiltInDriver)
{
    orvek::device_driver named = {.name = "tnamed", .bus = &tbus, .mod_name = "tmod", .no_bind_files = true,
                                  .probe = tdrv_probe};
    ASSERT_EQ(orvek::driver_register(&named), 0);
    // The module directory comes from mod_name, as the driver has no owner. With no_bind_files
    // set, neither "bind" nor "unbind" is in the listing.
    EXPECT_EQ(list_sys("/sys/bus/tbus/drivers/tnamed"), "module@/sys/module/tmod\nuevent\n")
        << "no bind files";
    // The link's name joins bus and driver with a colon, so equally named drivers of different
    // buses do not collide.
    EXPECT_EQ(list_sys("/sys/module/tmod/drivers"), "tbus:tnamed@/sys/bus/tbus/drivers/tnamed\n");
    orvek::driver_unregister(&named);
    EXPECT_EQ(list_sys("/sys/module/tmod/drivers"), "");
}

TEST_F(Binding, RescanReprobeAndBoundDeviceWalks)
{
    ASSERT_EQ(write_sys("/sys/bus/tbus/drivers_autoprobe", "0"), 1);
    tdev* a = dev("ra", {0});
    tdev* b = dev("rb", {0});
    ASSERT_EQ(orvek::driver_register(&tdrv), 0);
    // With autoprobe off the registration bound nothing, yet an explicit rescan binds both
    // devices.
    EXPECT_EQ(orvek::bus_rescan_devices(&tbus), 0);
    EXPECT_TRUE(orvek::device_is_bound(&a->dev));
    EXPECT_TRUE(orvek::device_is_bound(&b->dev));
    std::string seen;
    EXPECT_EQ(orvek::driver_for_each_device(&tdrv, nullptr, &seen, collect), 0);
    EXPECT_EQ(seen, "rarb") << "in binding order";
    // The callback accepts every device, so the result shows where the search begins: after a, at
    // b.
    orvek::device* found = orvek::driver_find_device(&tdrv, &a->dev, nullptr,
                                                     [](orvek::device*, const void*) { return 1; });
    EXPECT_EQ(found, &b->dev);
    orvek::put_device(found);
    removes = 0;
    // Unbinds and probes again, which makes one remove and a second probe. This too works while
    // autoprobe is off.
    EXPECT_EQ(orvek::device_reprobe(&a->dev), 0);
    EXPECT_EQ(removes, 1);
    EXPECT_EQ(a->calls, 2u);
    EXPECT_TRUE(orvek::device_is_bound(&a->dev));
    seen.clear();
    orvek::driver_for_each_device(&tdrv, nullptr, &seen, collect);
    EXPECT_EQ(seen, "rbra") << "the reprobed device bound again, last";
    EXPECT_EQ(orvek::driver_find("tdrv", &tbus), &tdrv);
    EXPECT_EQ(orvek::driver_find("none", &tbus), nullptr);
}

// What reached the uevent socket's listener, as "head key key ... " texts,
// read on every look.
test_support::uevent_listener* listener;
// Each accessor first fetches what has arrived, so no separate step is needed before looking. Any
// of them may grow v, so a reference returned by one should not be kept across the next call.
struct event_texts {
    std::vector<std::string> v;
    void pull()
    {
        if (!listener)
            return;
        for (const auto& raw : listener->take()) {
            std::string text;
            // A raw message is a run of zero-terminated strings. Each step jumps over one string
            // and its zero, so "add@/x", "ACTION=add" becomes "add@/x ACTION=add " with a space
            // after every part.
            for (size_t at = 0; at < raw.size(); at += strlen(raw.data() + at) + 1)
                text += std::string(raw.data() + at) + " ";
            v.push_back(text);
        }
    }
    size_t size()
    {
        pull();
        return v.size();
    }
    bool empty()
    {
        pull();
        return v.empty();
    }
    std::string& operator[](size_t i)
    {
        pull();
        return v[i];
    }
    std::string& back()
    {
        pull();
        return v.back();
    }
    // Pulls before clearing, so events already waiting at the listener are discarded too and
    // cannot turn up at the next look.
    void clear()
    {
        pull();
        v.clear();
    }
};
event_texts events;

TEST_F(Binding, DeviceEventsCarryTheBusAndDriver)
{
    test_support::uevent_listener l;
    ASSERT_TRUE(l.ok());
    listener = &l;
    events.v.clear();
    ASSERT_EQ(orvek::driver_register(&tdrv), 0);
    dev("ue", {0});
    ASSERT_GE(events.size(), 3u);
    // Counted from the end, so that events from registering the driver do not matter. Finding the
    // text at position 0 means it is a prefix; it stops at SEQNUM= because the number varies.
    // DRIVER is absent, as the device is not bound yet.
    EXPECT_EQ(events[events.size() - 2].rfind("add@/devices/ue ACTION=add DEVPATH=/devices/ue SUBSYSTEM=tbus SEQNUM=", 0), 0u)
        << events[events.size() - 2];
    EXPECT_EQ(events.back().rfind("bind@/devices/ue ACTION=bind DEVPATH=/devices/ue SUBSYSTEM=tbus DRIVER=tdrv SEQNUM=", 0),
              0u)
        << events.back();
    events.clear();
    EXPECT_EQ(write_sys("/sys/devices/ue/uevent", "add"), 3);
    ASSERT_EQ(events.size(), 1u);
    // An event asked for through the file is marked by SYNTH_UUID=0. The device is bound by now,
    // so DRIVER appears as well.
    EXPECT_NE(events[0].find("SUBSYSTEM=tbus SYNTH_UUID=0 DRIVER=tdrv SEQNUM="), std::string::npos) << events[0];
    libtest::log_capture log;
    // The trailing space makes the request malformed. The write fails with -EINVAL, the -22 of the
    // log line.
    EXPECT_EQ(write_sys("/sys/devices/ue/uevent", "add "), -EINVAL);
    EXPECT_NE(log.text().find("tdrv ue: uevent: failed to send synthetic uevent: -22"), std::string::npos);
    EXPECT_EQ(write_sys("/sys/bus/tbus/uevent", "change"), 6);
    EXPECT_EQ(events.back().rfind("change@/bus/tbus ACTION=change DEVPATH=/bus/tbus SUBSYSTEM=bus SYNTH_UUID=0 SEQNUM=", 0),
              0u)
        << events.back();
    // The listener is a local object, so the global pointer must not outlast it.
    listener = nullptr;
}

TEST_F(Binding, ANegativeTimeOutKeepsLookupsWaiting)
{
    tdev* d = dev("patient", {0});
    // The time-out is a global of the whole process, so the old value is put back for the tests
    // that follow.
    int saved = orvek::deferred_probe_timeout;
    orvek::deferred_probe_timeout = -1;
    EXPECT_EQ(orvek::driver_deferred_probe_check_state(&d->dev), -orvek::EPROBE_DEFER);
    orvek::deferred_probe_timeout = saved;
}

// The boot's one deferred-probe time-out, in a process of its own: it lets
// the virtual clock run past it.
TEST_F(Binding, TimeOutIsExtendedByRegistrationsAndThenFires)
{
    // When this returns true the body is not run here, which keeps the elapsed clock and the spent
    // time-out away from the other tests.
    if (test_support::ran_in_own_process())
        return;
    tdev* late = dev("late", {-orvek::EPROBE_DEFER});
    orvek::driver_register(&tdrv);
    orvek::wait_for_device_probe();
    ASSERT_EQ(deferred(), "late\ttdrv: waiting for supply\n");
    EXPECT_EQ(orvek::driver_deferred_probe_check_state(&late->dev), -orvek::EPROBE_DEFER);
    // Stops short of the time-out, so the registration below finds it still pending. With a period
    // of 10 s, for example, the end moves from 10 s to 19 s: past the check at 14 s, but before
    // the one at 20 s.
    orvek::msleep(9000);
    // A registration while the time-out is pending pushes it a full period.
    orvek::device_driver other = {.name = "other", .bus = &tbus, .probe = tdrv_probe};
    ASSERT_EQ(orvek::driver_register(&other), 0);
    orvek::msleep(5000);
    EXPECT_EQ(orvek::driver_deferred_probe_check_state(&late->dev), -orvek::EPROBE_DEFER) << "14 s after the start";
    libtest::log_capture log;
    orvek::msleep(6000);
    orvek::wait_for_device_probe();
    EXPECT_NE(log.text().find("tbus late: deferred probe pending"), std::string::npos) << log.text();
    // The same lookup that answered with a deferral twice now reports a final error, while the
    // device itself stays on the deferred list.
    EXPECT_EQ(orvek::driver_deferred_probe_check_state(&late->dev), -ETIMEDOUT);
    // The reason shown is the latest one. Registering the second driver had the device probed
    // again, so "other" replaces "tdrv".
    EXPECT_EQ(deferred(), "late\tother: waiting for supply\n") << "still pending, retried by both drivers";
    // This driver is on the test's stack and TearDown knows only tdrv, so it has to be taken off
    // the bus here.
    orvek::driver_unregister(&other);
}

}  // namespace
