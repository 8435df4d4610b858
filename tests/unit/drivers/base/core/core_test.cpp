// Device registration: every failing step of device_add undone by
// allocation-failure injection, glue directories of class devices, device
// numbers and node names, the uevent file, and release.
#include <cstring>

#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fwnode.h>
#include <orvek/platform_device.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base.h"
#include "lib/fault_inject.h"
#include "core_support.h"
#include "lib/test_support.h"

namespace {

// Lists a directory as one string with an entry per line: a directory ends in a slash, as in
// "fragile/", and a link shows its target after an at sign, as in "hostdev@/sys/devices/hostdev".
// A failed listing turns into text such as "error -2", so tests can compare a missing directory
// like any other result.
std::string list(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_list_dir(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

using driver_core_test::read_sys;

// Counts the devices released through free_dev. It is not reset between tests, so a test saves the
// value first and checks the difference.
int freed;
void free_dev(orvek::device* dev)
{
    ++freed;
    orvek::kfree(dev);
}

// The caller gets one reference to a zeroed, unnamed device that is not yet registered. From
// device_initialize on, the memory belongs to the reference count: it is given back through
// put_device or device_unregister, which end in free_dev, and not by a direct kfree.
orvek::device* new_dev()
{
    auto* dev = static_cast<orvek::device*>(orvek::kzalloc(sizeof(orvek::device), orvek::GFP_KERNEL));
    orvek::device_initialize(dev);
    dev->release = free_dev;
    return dev;
}

const orvek::bus_type cbus = {.name = "cbus"};

char* tclass_devnode(const orvek::device* dev, orvek::umode_t* mode)
{
    // The mode pointer is optional, so it is checked before the write.
    if (mode)
        *mode = 0600;
    // A null result keeps the default node name; this callback changes just the mode, which the
    // uevent test sees as DEVMODE=0600.
    return nullptr;
}

const orvek::device_class tclass = {.name = "tclass", .devnode = tclass_devnode};

// The bus and the class are registered once and shared by the whole suite. A test therefore has to
// unregister its own devices, because a leftover would show up in the listings and counts that
// later tests compare exactly.
class Core : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(orvek::bus_register(&cbus), 0);
        ASSERT_EQ(orvek::class_register(&tclass), 0);
    }
    static void TearDownTestSuite()
    {
        orvek::class_unregister(&tclass);
        orvek::bus_unregister(&cbus);
    }
};

// A snapshot of every place device_add touches.
int count_one(orvek::device*, void* n)
{
    ++*static_cast<int*>(n);
    // Zero lets the iteration go on; any other value would end it at the first device.
    return 0;
}

// Packs the state into one string so that two moments can be compared with a single equality. The
// two counts come from walking the bus and class lists, which catches a device left on a list even
// when its sysfs link is gone. A directory that does not exist yet adds its error text, so its
// appearance or disappearance also changes the snapshot.
std::string snapshot()
{
    int on_bus = 0, in_class = 0;
    orvek::bus_for_each_dev(&cbus, nullptr, &on_bus, count_one);
    orvek::class_for_each_device(&tclass, nullptr, &in_class, count_one);
    return std::to_string(on_bus) + " " + std::to_string(in_class) + "|" + list("/sys/devices") + "|" + list("/sys/devices/hostdev") + "|" + list("/sys/bus/cbus/devices") + "|" +
           list("/sys/class/tclass") + "|" + list("/sys/dev/char") + "|" + list("/sys/devices/virtual");
}

// Adds devices made by make, failing the n-th allocation for n = 0, 1, ...
// until device_add succeeds: each failure must leave the places in the
// snapshot as they were and put_device must free the device. Returns the
// number of failures.
template <typename Make, typename Check>
int fail_each_step(Make make, Check on_success)
{
    const std::string before = snapshot();
    int failures = 0;
    // The pass number is how many allocations may succeed first: pass 0 fails the very first one,
    // pass 3 the fourth. The upper bound keeps the test finite if device_add never gets through.
    for (int pass = 0; pass < 1000; ++pass) {
        // The device is made before the injection is armed, so allocations inside make are not
        // among the failing steps.
        orvek::device* dev = make();
        int f = freed;
        fault::fail_after(pass);
        int err = orvek::device_add(dev);
        // Injection ends right after the call, so that the listings, the removal and the release
        // below run with working allocations.
        fault::stop_failing();
        if (!err) {
            // The check runs while the device is still registered, which is the one moment its
            // files and links can be seen.
            on_success(dev);
            orvek::device_unregister(dev);
            EXPECT_EQ(snapshot(), before) << "the removal undoes the addition";
            return failures;
        }
        ++failures;
        EXPECT_EQ(err, -ENOMEM) << "pass " << pass;
        EXPECT_EQ(snapshot(), before) << "pass " << pass;
        // The private part that device_add attaches must be gone too, not just the entries in
        // sysfs.
        EXPECT_EQ(dev->internal, nullptr);
        // A failed device_add leaves the caller's reference in place. This put drops the last one,
        // so the counter must rise by exactly one: no rise means a step kept a reference, and a
        // larger one means a double release.
        orvek::put_device(dev);
        EXPECT_EQ(freed, f + 1) << "pass " << pass;
    }
    ADD_FAILURE() << "device_add never succeeded";
    return failures;
}

TEST_F(Core, EveryFailingStepOfDeviceAddIsUndone)
{
    // The host is registered before the first snapshot and stays through both rounds, so it is
    // part of the state that every failure must restore.
    orvek::device* host = new_dev();
    host->bus = &cbus;
    ASSERT_EQ(orvek::dev_set_name(host, "hostdev"), 0);
    ASSERT_EQ(orvek::device_add(host), 0);

    // A class device with a number under a bus device: a glue directory,
    // the class links and list, the /sys/dev link.
    int failures = fail_each_step(
        [&] {
            orvek::device* dev = new_dev();
            dev->parent = host;
            dev->cls = &tclass;
            dev->devt = orvek::MKDEV(240, 7);
            // Setting initial_name instead of calling dev_set_name leaves the naming to
            // device_add, so that allocation falls under the injection as well.
            dev->initial_name = "fragile";
            return dev;
        },
        [](orvek::device*) {
            // The parent is a bus device and not of the class, so a directory named after the
            // class is put between them. The snapshot lists /sys/devices/hostdev, so a failed pass
            // that left an empty "tclass/" behind would be noticed.
            EXPECT_EQ(list("/sys/devices/hostdev/tclass"), "fragile/\n");
            EXPECT_EQ(list("/sys/devices/hostdev/tclass/fragile"),
                      "dev\ndevice@/sys/devices/hostdev\nsubsystem@/sys/class/tclass\nuevent\n");
            // Besides the /dev/ptmx node the pseudo-terminals make at boot.
            EXPECT_EQ(list("/sys/dev/char"),
                      "240:7@/sys/devices/hostdev/tclass/fragile\n5:2@/sys/devices/virtual/tty/ptmx\n");
            EXPECT_EQ(list("/sys/class/tclass"), "fragile@/sys/devices/hostdev/tclass/fragile\n");
        });
    // Several failures prove that the injection really reached different steps. The exact number
    // is left open because it depends on how many allocations device_add makes.
    EXPECT_GT(failures, 5);

    // A bus device with a number: the bus links and list.
    failures = fail_each_step(
        [&] {
            orvek::device* dev = new_dev();
            dev->bus = &cbus;
            dev->devt = orvek::MKDEV(241, 1);
            // Here the name is allocated before the injection starts, so the failing steps begin
            // after the naming.
            orvek::dev_set_name(dev, "onbus");
            return dev;
        },
        [](orvek::device*) {
            // With neither a parent nor a class the device sits directly in /sys/devices, and the
            // bus directory links to it next to the host that is still registered.
            EXPECT_EQ(list("/sys/bus/cbus/devices"), "hostdev@/sys/devices/hostdev\nonbus@/sys/devices/onbus\n");
            EXPECT_EQ(list("/sys/devices/onbus"), "dev\nsubsystem@/sys/bus/cbus\nuevent\n");
        });
    EXPECT_GT(failures, 5);
    orvek::device_unregister(host);
}

TEST_F(Core, GlueDirectoriesLiveWithTheirLastDevice)
{
    orvek::device* a = new_dev();
    orvek::device* b = new_dev();
    // Neither device has a parent, so both land in a shared directory named after the class under
    // /sys/devices/virtual.
    a->cls = b->cls = &tclass;
    orvek::dev_set_name(a, "va");
    orvek::dev_set_name(b, "vb");
    ASSERT_EQ(orvek::device_add(a), 0);
    ASSERT_EQ(orvek::device_add(b), 0);
    EXPECT_EQ(list("/sys/devices/virtual/tclass"), "va/\nvb/\n");
    // There is no "dev" file because no device number was set, and no "device" link because there
    // is no parent to point at.
    EXPECT_EQ(list("/sys/devices/virtual/tclass/va"), "subsystem@/sys/class/tclass\nuevent\n");
    orvek::device_unregister(a);
    EXPECT_EQ(list("/sys/devices/virtual/tclass"), "vb/\n");
    orvek::device_unregister(b);
    // The listing now fails with -2, which is ENOENT: the shared directory itself left with its
    // last device, while the removal of the first one had to keep it.
    EXPECT_EQ(list("/sys/devices/virtual/tclass"), "error -2");
}

TEST_F(Core, DeviceNumbersNodesAndTheUeventFile)
{
    orvek::device* plain = new_dev();
    orvek::dev_set_name(plain, "plain");
    ASSERT_EQ(orvek::device_add(plain), 0);
    EXPECT_EQ(read_sys("/sys/devices/plain/uevent"), "") << "no bus and no class";
    EXPECT_EQ(list("/sys/devices/plain"), "uevent\n");

    orvek::device* in = new_dev();
    in->cls = &tclass;
    in->devt = orvek::MKDEV(13, 64);
    // A slash cannot be part of a directory name, so sysfs shows this device as "input!event0".
    // The uevent file and the node name turn it back into "input/event0".
    orvek::dev_set_name(in, "input/event0");
    ASSERT_EQ(orvek::device_add(in), 0);
    EXPECT_EQ(read_sys("/sys/devices/virtual/tclass/input!event0/uevent"),
              "MAJOR=13\nMINOR=64\nDEVNAME=input/event0\nDEVMODE=0600\n");
    EXPECT_EQ(read_sys("/sys/devices/virtual/tclass/input!event0/dev"), "13:64\n");
    orvek::umode_t mode = 0;
    orvek::kuid_t uid = 0;
    orvek::kgid_t gid = 0;
    const char* tmp;
    const char* name = orvek::device_get_devnode(in, &mode, &uid, &gid, &tmp);
    EXPECT_STREQ(name, "input/event0");
    // Both pointers refer to the same allocated string, so freeing tmp below also ends the life of
    // name.
    EXPECT_EQ(name, tmp) << "a copy for the caller to free";
    orvek::kfree(tmp);

    orvek::device* nomajor = new_dev();
    nomajor->bus = &cbus;
    // Major 0 counts as no device number at all, whatever the minor is. The device must then have
    // no "dev" file and no "0:5" link, although the minor is 5.
    nomajor->devt = orvek::MKDEV(0, 5);
    orvek::dev_set_name(nomajor, "nomajor");
    ASSERT_EQ(orvek::device_add(nomajor), 0);
    // Mode 0 is how sysfs_path_mode reports a path that does not exist.
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/devices/nomajor/dev"), 0);
    EXPECT_EQ(read_sys("/sys/devices/nomajor/uevent"), "");
    EXPECT_EQ(list("/sys/dev/char").find("0:5"), std::string::npos);

    orvek::device_unregister(nomajor);
    orvek::device_unregister(in);
    orvek::device_unregister(plain);
}

TEST_F(Core, NamingAndRelease)
{
    orvek::device* anon = new_dev();
    int f = freed;
    // The failed addition does not release the device; the put below does, which the counter
    // confirms.
    EXPECT_EQ(orvek::device_add(anon), -EINVAL) << "neither a name nor a bus prefix";
    orvek::put_device(anon);
    EXPECT_EQ(freed, f + 1);

    static const orvek::bus_type numbered = {.name = "numbered", .dev_name = "unit"};
    ASSERT_EQ(orvek::bus_register(&numbered), 0);
    orvek::device* u = new_dev();
    u->bus = &numbered;
    // The name is the bus prefix followed by the id, so "unit" and 3 give "unit3".
    u->id = 3;
    ASSERT_EQ(orvek::device_add(u), 0);
    EXPECT_STREQ(orvek::dev_name(u), "unit3");
    orvek::device* named = new_dev();
    named->bus = &numbered;
    orvek::dev_set_name(named, "own");
    ASSERT_EQ(orvek::device_add(named), 0);
    EXPECT_STREQ(orvek::dev_name(named), "own") << "the prefix only names devices without a name";
    orvek::device_unregister(named);
    EXPECT_EQ(list("/sys/bus/numbered/devices"), "unit3@/sys/devices/unit3\n");
    orvek::device_unregister(u);
    // The bus can go now because both of its devices were unregistered before.
    orvek::bus_unregister(&numbered);

    // Without any release function the core warns and frees nothing.
    // (A record the core has dropped is never used again: each run of the
    // case starts from a new one.)
    static orvek::device orphan;
    std::memset(static_cast<void*>(&orphan), 0, sizeof orphan);
    orvek::device_initialize(&orphan);
    orvek::dev_set_name(&orphan, "unused");
    orphan.initial_name = "orphan";  // named before the kobject's name
    libtest::log_capture log;
    // This drops the only reference, so the release step runs at once and the warning is already
    // in the log when it is searched. The record has static storage, so nothing has to free it.
    orvek::put_device(&orphan);
    // The message ends with its own sentence: it points at no document.
    EXPECT_NE(log.text().find("Device 'orphan' does not have a release() function, it is broken and must be fixed.\n"),
              std::string::npos)
        << log.text();
}

TEST_F(Core, ClassIterationInterfacesAndCompatLinks)
{
    // This class is deliberately not registered. A walk over it has to fail with -EINVAL and a
    // message instead of touching a list that was not set up.
    static const orvek::device_class never = {.name = "never"};
    libtest::log_capture log;
    int n = 0;
    EXPECT_EQ(orvek::class_for_each_device(&never, nullptr, &n, count_one), -EINVAL);
    EXPECT_NE(log.text().find("class_for_each_device called for class 'never' before it was initialized"),
              std::string::npos);
    orvek::class_dev_iter iter;
    // The iterator form has no return code, so an unregistered class has to act as an empty one:
    // next gives null and exit still works.
    orvek::class_dev_iter_init(&iter, &never, nullptr, nullptr);
    EXPECT_EQ(orvek::class_dev_iter_next(&iter), nullptr);
    orvek::class_dev_iter_exit(&iter);

    orvek::device* a = new_dev();
    orvek::device* b = new_dev();
    a->cls = b->cls = &tclass;
    orvek::dev_set_name(a, "ca");
    orvek::dev_set_name(b, "cb");
    ASSERT_EQ(orvek::device_add(a), 0);
    ASSERT_EQ(orvek::device_add(b), 0);
    // The match function accepts every device, so the result depends on the start alone: beginning
    // after a, the next device is b.
    orvek::device* found = orvek::class_find_device(&tclass, a, nullptr, [](orvek::device*, const void*) { return 1; });
    EXPECT_EQ(found, b) << "only devices after the start";
    // The search returns the device with a reference of its own, which has to be dropped.
    orvek::put_device(found);

    static int added, removed;
    // The counters are static because the callbacks are plain function pointers and cannot
    // capture. They are reset here so that a repeated run of the test starts from zero.
    added = removed = 0;
    static orvek::class_interface iface;
    iface = {.node = {}, .cls = &tclass, .add_dev = [](orvek::device*) { return ++added, 0; },
             .remove_dev = [](orvek::device*) { ++removed; }};
    ASSERT_EQ(orvek::class_interface_register(&iface), 0);
    // Registering the interface reports the two devices that are already in the class.
    EXPECT_EQ(added, 2);
    orvek::device_unregister(b);
    EXPECT_EQ(removed, 1);
    orvek::class_interface_unregister(&iface);
    // The first removal came from unregistering b. Unregistering the interface itself reports the
    // remaining device a, which makes two.
    EXPECT_EQ(removed, 2);

    orvek::class_compat* compat = orvek::class_compat_register("tcompat");
    ASSERT_NE(compat, nullptr);
    EXPECT_EQ(orvek::class_compat_create_link(compat, a, nullptr), 0);
    EXPECT_EQ(list("/sys/class/tcompat"), "ca@/sys/devices/virtual/tclass/ca\n");
    orvek::class_compat_remove_link(compat, a, nullptr);
    EXPECT_EQ(list("/sys/class/tcompat"), "");
    orvek::class_compat_unregister(compat);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/class/tcompat"), 0);
    orvek::device_unregister(a);
}

TEST_F(Core, SystemAndVirtualSubsystems)
{
    static const orvek::bus_type tsys = {.name = "tsys"};
    static const orvek::bus_type tvirt = {.name = "tvirt"};
    ASSERT_EQ(orvek::subsys_system_register(&tsys, nullptr), 0);
    ASSERT_EQ(orvek::subsys_virtual_register(&tvirt, nullptr), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/devices/system/tsys"), 0755);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/devices/virtual/tvirt"), 0755);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/bus/tsys/drivers_probe"), 0200);
    orvek::device* root = orvek::bus_get_dev_root(&tsys);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(orvek::dev_name(root), "tsys");
    // bus_get_dev_root hands out a reference, which must be returned before the bus takes its root
    // device away.
    orvek::put_device(root);
    // A device of the subsystem without a parent goes under the root device.
    orvek::device* cpu = new_dev();
    cpu->bus = &tsys;
    orvek::dev_set_name(cpu, "tsys0");
    ASSERT_EQ(orvek::device_add(cpu), 0);
    EXPECT_EQ(list("/sys/bus/tsys/devices"), "tsys0@/sys/devices/system/tsys/tsys0\n");
    orvek::device_unregister(cpu);
    orvek::bus_unregister(&tvirt);
    orvek::bus_unregister(&tsys);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/devices/system/tsys"), 0) << "the root device goes with the bus";
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/bus/tsys"), 0);
}

// Follows one handle chain through its changes: a secondary alone, a primary put in front of it,
// and the primary taken away again, first while another device shares it and then without sharing.
TEST(Fwnode, PrimaryAndSecondaryChains)
{
    orvek::fwnode_handle parent_fw{}, child_extra{}, secondary{};
    orvek::device parent{}, child{};
    orvek::device_initialize(&parent);
    orvek::device_initialize(&child);
    child.parent = &parent;
    orvek::set_secondary_fwnode(&parent, &secondary);
    EXPECT_EQ(parent.fwnode, &secondary) << "no primary yet: the handle becomes the device's";
    // The error pointer in the link field ends the chain and also tells a secondary handle from a
    // primary one.
    EXPECT_TRUE(orvek::IS_ERR(secondary.secondary)) << "marked as a secondary";
    orvek::set_primary_fwnode(&parent, &parent_fw);
    EXPECT_EQ(parent.fwnode, &parent_fw);
    EXPECT_EQ(parent_fw.secondary, &secondary) << "the old chain hangs behind the new primary";

    // The child shares the parent's primary; taking it away keeps the
    // parent's chain.
    child.fwnode = &parent_fw;
    orvek::set_primary_fwnode(&child, nullptr);
    EXPECT_EQ(child.fwnode, &secondary);
    EXPECT_EQ(parent_fw.secondary, &secondary);
    // Without the sharing the old primary's link is cut.
    child.fwnode = &child_extra;
    child_extra.secondary = &secondary;
    orvek::set_primary_fwnode(&child, nullptr);
    EXPECT_EQ(child.fwnode, &secondary);
    EXPECT_EQ(child_extra.secondary, nullptr);
    orvek::set_primary_fwnode(&child, nullptr);
    EXPECT_EQ(child.fwnode, nullptr) << "a secondary alone is dropped";
}

ssize_t blob_read(orvek::file*, orvek::kobject*, orvek::bin_attribute*, char* buf, orvek::loff_t off, size_t count)
{
    static const char data[] = "0123456789";
    // The terminating zero is left out, so there are 10 bytes. A request for 4096 at offset 0
    // gives 10, and at offset 10 it gives 0, which ends the file. The offset must not exceed 10,
    // because the subtraction is unsigned.
    size_t n = std::min(count, sizeof data - 1 - size_t(off));
    memcpy(buf, data + off, n);
    return ssize_t(n);
}

TEST_F(Core, BinaryFilesAreCutToTheirSize)
{
    static const orvek::bin_attribute blob = {.attr = {"blob", 0444}, .size = 4, .read = blob_read};
    // Size 0 sets no limit, so the handler's own end of data decides. With size 4 the same handler
    // is cut after "0123".
    static const orvek::bin_attribute whole = {.attr = {"whole", 0444}, .size = 0, .read = blob_read};
    orvek::device* d = new_dev();
    orvek::dev_set_name(d, "binary");
    ASSERT_EQ(orvek::device_add(d), 0);
    ASSERT_EQ(orvek::device_create_bin_file(d, &blob), 0);
    ASSERT_EQ(orvek::device_create_bin_file(d, &whole), 0);
    EXPECT_EQ(read_sys("/sys/devices/binary/blob"), "0123");
    EXPECT_EQ(read_sys("/sys/devices/binary/whole"), "0123456789");
    EXPECT_EQ(orvek::device_create_bin_file(nullptr, &blob), -EINVAL);
    orvek::device_remove_bin_file(d, &blob);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/devices/binary/blob"), 0);
    // The file "whole" was not removed by hand; it goes with the device's directory.
    orvek::device_unregister(d);
}

// A global, because the shutdown hooks are captureless lambdas turned into function pointers.
std::vector<int> shutdowns;

TEST_F(Core, SyscoreShutdownRunsNewestFirst)
{
    static orvek::syscore_ops first = {.node = {}, .suspend = nullptr, .resume = nullptr,
                                       .shutdown = [] { shutdowns.push_back(1); }};
    static orvek::syscore_ops second = {.node = {}, .suspend = nullptr, .resume = nullptr,
                                        .shutdown = [] { shutdowns.push_back(2); }};
    static orvek::syscore_ops none = {};
    shutdowns.clear();
    orvek::register_syscore_ops(&first);
    // An entry without any hook sits between the other two, so the walk has to step over a null
    // shutdown function and still reach the first one.
    orvek::register_syscore_ops(&none);
    orvek::register_syscore_ops(&second);
    orvek::syscore_shutdown();
    EXPECT_EQ(shutdowns, (std::vector<int>{2, 1}));
    // The entries are static and linked into the core's list, so they must be taken off before
    // another run registers them again.
    orvek::unregister_syscore_ops(&second);
    orvek::unregister_syscore_ops(&none);
    orvek::unregister_syscore_ops(&first);
}

// The structured fields as an extended console shows them.
struct extended_console {
    // Static because write is a plain callback without access to the object. All instances
    // therefore share one buffer.
    static inline std::string text;
    static void write(orvek::console*, const char* s, unsigned n) { text.append(s, n); }
    orvek::console con{};
    extended_console()
    {
        strcpy(con.name, "ext");
        con.write = write;
        con.flags = orvek::CON_EXTENDED | orvek::CON_ENABLED;
        orvek::register_console(&con);
        // Whatever reached write during the registration is dropped, so the buffer holds what is
        // logged from here on.
        text.clear();
    }
    // The console record lives inside this object, so it has to leave the core's list before the
    // object ends.
    ~extended_console() { orvek::unregister_console(&con); }
};

TEST_F(Core, DeviceDictionary)
{
    orvek::platform_device* pdev = orvek::platform_device_alloc("serial8250", orvek::PLATFORM_ID_NONE);
    ASSERT_NE(pdev, nullptr);
    ASSERT_EQ(orvek::platform_device_add(pdev), 0);
    orvek::device* serial = &pdev->dev;
    orvek::device* tty = new_dev();
    tty->cls = &tclass;
    tty->devt = orvek::MKDEV(4, 64);
    orvek::dev_set_name(tty, "ttyS0");
    ASSERT_EQ(orvek::device_add(tty), 0);
    // This device is initialised but not added, so it is given back with put_device and not with
    // device_unregister.
    orvek::device* bare = new_dev();
    orvek::dev_set_name(bare, "bare");
    {
        // The inner block ends the capture before the devices are removed.
        extended_console cap;
        dev_info(serial, "first\n");
        dev_info(tty, "second\n");
        dev_info(bare, "third\n");
        // The message follows the semicolon and each field stands on its own line after a space. A
        // device without a number is named by a plus sign, its subsystem and its name.
        EXPECT_NE(cap.text.find(";platform serial8250: first\n SUBSYSTEM=platform\n DEVICE=+platform:serial8250\n"),
                  std::string::npos)
            << cap.text;
        // A device with a number is identified by it instead: c for a character device, then 4:64.
        EXPECT_NE(cap.text.find(";tclass ttyS0: second\n SUBSYSTEM=tclass\n DEVICE=c4:64\n"), std::string::npos)
            << cap.text;
        // The position is kept because the two earlier records do contain SUBSYSTEM; the search
        // below must start at the third.
        size_t at = cap.text.find("; bare: third\n");  // no driver, bus or class: an empty first word
        ASSERT_NE(at, std::string::npos) << cap.text;
        EXPECT_EQ(cap.text.find("SUBSYSTEM", at), std::string::npos) << "no bus and no class: no fields";
    }
    orvek::put_device(bare);
    orvek::device_unregister(tty);
    orvek::platform_device_unregister(pdev);
}

TEST_F(Core, ProbeReportsAndPrinters)
{
    orvek::device* d = new_dev();
    d->bus = &cbus;
    orvek::dev_set_name(d, "printer");
    ASSERT_EQ(orvek::device_add(d), 0);
    libtest::log_capture log;
    // dev_err_probe returns the error it was given, so a probe function can report and return in
    // one statement.
    EXPECT_EQ(orvek::dev_err_probe(d, -ENOMEM, "no memory\n"), -ENOMEM);
    EXPECT_EQ(orvek::dev_err_probe(d, -orvek::EPROBE_DEFER, "later %d\n", 1), -orvek::EPROBE_DEFER);
    EXPECT_EQ(log.text(), "") << "deferral and lack of memory are not logged";
    // A deferral is kept as the device's reason instead of being logged. No driver is bound, so
    // the bus name stands in front of the formatted text.
    EXPECT_STREQ(d->internal->deferred_probe_reason, "cbus: later 1\n");
    EXPECT_EQ(orvek::dev_err_probe(d, -EIO, "broken\n"), -EIO);
    EXPECT_NE(log.text().find("cbus printer: error -EIO: broken"), std::string::npos) << log.text();
    log.clear();
    // The cast gives the macro a typed null pointer, which must be printed as a placeholder and
    // not followed.
    dev_warn(static_cast<orvek::device*>(nullptr), "lost\n");
    EXPECT_NE(log.text().find("(NULL device *): lost"), std::string::npos) << log.text();
    orvek::device_unregister(d);
}

}  // namespace
