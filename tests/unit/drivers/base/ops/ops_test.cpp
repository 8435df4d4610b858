// Operations on registered devices: online state and the "online" file,
// renaming and moving with their undo on failure, the child walks, class
// devices by device number and root devices.
#include <gtest/gtest.h>

#include "support/uevent_listener.h"

#include <orvek/arch/atomic.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>
#include <orvek/timekeeping.h>

#include <string>
#include <vector>

#include "base.h"
#include "lib/fault_inject.h"
#include "lib/test_support.h"

namespace {

// One entry per line: a plain file is its name, a directory ends in "/", and a link reads
// "name@target". An empty directory gives "", and a failure gives a text such as "error -2", so
// both can be compared with one string.
std::string ls(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_list_dir(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

std::string cat(const std::string& path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    // An empty file gives "" while a missing one gives "error -2", so comparing with "" also
    // proves that the file exists.
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// Returns the raw result: the number of bytes taken, or a negative errno. The terminating null is
// not part of the written size.
ssize_t put(const std::string& path, const std::string& text)
{
    return orvek::sysfs_write_file(path.c_str(), text.c_str(), text.size());
}

// What reached the uevent socket's listener, as "head key key ... " texts,
// read on every look.
test_support::uevent_listener* listener;
// Each accessor calls pull() first, so a test can look straight after an operation without
// draining the socket itself. The texts stay in v after the listener is gone, until the next
// event_log empties it.
struct event_texts {
    std::vector<std::string> v;
    void pull()
    {
        // No event_log is alive, so there is nothing to read and v keeps what it had.
        if (!listener)
            return;
        for (const auto& raw : listener->take()) {
            std::string text;
            // A raw message is a run of null-terminated strings, and each step skips one string
            // and its null. "offline@/devices/cpu7" has 21 characters, so the next string starts
            // at 22, and the result begins "offline@/devices/cpu7 ACTION=offline ".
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
    // The index is not checked, so tests assert size() first. The reference can go stale at the
    // next look, when pull() may grow the vector.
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
    void clear()
    {
        // Messages sent but not yet read are taken in first, so they are dropped too and do not
        // turn up at the next look.
        pull();
        v.clear();
    }
};
event_texts events;

// Listens for as long as the object lives. The listener pointer is a single global, so two of
// these must not be alive at the same time; the tests keep each in its own scope.
struct event_log {
    event_log()
    {
        listener = new test_support::uevent_listener;
        EXPECT_TRUE(listener->ok());
        // Works on v directly, so texts left from an earlier log go while nothing is read from the
        // new listener.
        events.v.clear();
    }
    ~event_log()
    {
        delete listener;
        // Makes later pull() calls return early and not touch the deleted listener.
        listener = nullptr;
    }
};

// Shared between the bus callbacks and the tests. A callback counts the call and then returns
// callback_error, so a refused transition is counted as well; SetUp() sets the three to zero.
int online_calls, offline_calls, callback_error;
int bus_online(orvek::device*)
{
    ++online_calls;
    return callback_error;
}
int bus_offline(orvek::device*)
{
    ++offline_calls;
    return callback_error;
}

const orvek::bus_type hotbus = {.name = "hotbus", .online = bus_online, .offline = bus_offline};
// Has an offline callback but no online one, which is not enough for its devices to support going
// offline.
const orvek::bus_type fixedbus = {.name = "fixedbus", .offline = bus_offline};
const orvek::device_class opclass = {.name = "opclass"};

int freed;
void free_dev(orvek::device* dev)
{
    ++freed;
    // Pairs with the kzalloc() in add_dev(), so a device from there must not be touched once its
    // last reference is gone.
    orvek::kfree(dev);
}

// Returns a registered device whose first reference belongs to the caller; device_unregister()
// gives it up, and free_dev() then frees the memory.
orvek::device* add_dev(const char* name, const orvek::bus_type* bus = nullptr, orvek::device* parent = nullptr,
                       const orvek::device_class* cls = nullptr)
{
    auto* dev = static_cast<orvek::device*>(orvek::kzalloc(sizeof(orvek::device), orvek::GFP_KERNEL));
    orvek::device_initialize(dev);
    dev->release = free_dev;
    // Bus, parent and class are filled in before device_add(), which uses them to choose the
    // directory and the links it makes.
    dev->bus = bus;
    dev->parent = parent;
    dev->cls = cls;
    EXPECT_EQ(orvek::dev_set_name(dev, "%s", name), 0);
    EXPECT_EQ(orvek::device_add(dev), 0) << name;
    return dev;
}

class Ops : public ::testing::Test {
protected:
    // The buses and the class are registered once for the whole suite. Several tests compare the
    // full listing of /sys/class/opclass, so each test has to remove the class devices it made.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(orvek::bus_register(&hotbus), 0);
        ASSERT_EQ(orvek::bus_register(&fixedbus), 0);
        ASSERT_EQ(orvek::class_register(&opclass), 0);
    }
    static void TearDownTestSuite()
    {
        orvek::class_unregister(&opclass);
        orvek::bus_unregister(&fixedbus);
        orvek::bus_unregister(&hotbus);
    }
    void SetUp() override { online_calls = offline_calls = callback_error = 0; }
};

TEST_F(Ops, OnlineAndOfflineTransitions)
{
    orvek::device* dev = add_dev("cpu7", &hotbus);
    EXPECT_EQ(cat("/sys/devices/cpu7/online"), "1\n");
    {
        // The listener is opened after the device was added, so the add event is not among the
        // counted ones.
        event_log log;
        EXPECT_EQ(orvek::device_offline(dev), 0);
        EXPECT_TRUE(dev->offline);
        // The result 1 means the device was already in the wanted state; the callback does not run
        // a second time, as the count of 1 below shows.
        EXPECT_EQ(orvek::device_offline(dev), 1) << "already offline";
        ASSERT_EQ(events.size(), 1u) << "the second request sends nothing";
        // rfind() with position 0 returning 0 is a prefix test, so keys that follow in the message
        // do not matter.
        EXPECT_EQ(events[0].rfind("offline@/devices/cpu7 ACTION=offline", 0), 0u) << events[0];
        EXPECT_EQ(offline_calls, 1);
        EXPECT_EQ(cat("/sys/devices/cpu7/online"), "0\n");

        EXPECT_EQ(orvek::device_online(dev), 0);
        EXPECT_FALSE(dev->offline);
        EXPECT_EQ(orvek::device_online(dev), 1) << "already online";
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].rfind("online@/devices/cpu7 ACTION=online", 0), 0u) << events[1];
        EXPECT_EQ(online_calls, 1);
    }

    // A failing callback is returned and changes nothing.
    callback_error = -EIO;
    EXPECT_EQ(orvek::device_offline(dev), -EIO);
    EXPECT_FALSE(dev->offline);
    callback_error = 0;

    // A child that supports offline and is online keeps its parent online.
    orvek::device* child = add_dev("core0", &hotbus, dev);
    // The check on children comes on top of the device's own state: core0 is online, so the parent
    // is refused with -EBUSY until the child has gone offline.
    EXPECT_EQ(orvek::device_offline(dev), -EBUSY);
    EXPECT_FALSE(dev->offline);
    EXPECT_EQ(orvek::device_offline(child), 0);
    EXPECT_EQ(orvek::device_offline(dev), 0) << "the offline child no longer objects";
    // Both are brought back online, so the no_offline cases below are not decided by an earlier
    // offline state.
    orvek::device_online(dev);
    orvek::device_online(child);

    // The flag on the device itself gives -EPERM, unlike the -EBUSY caused by a child.
    dev->no_offline = true;
    EXPECT_EQ(orvek::device_offline(dev), -EPERM);
    dev->no_offline = false;
    // A child that may not go offline still counts as online.
    child->no_offline = true;
    EXPECT_EQ(orvek::device_offline(dev), -EBUSY);
    EXPECT_FALSE(dev->offline);
    child->no_offline = false;
    // The child goes before its parent.
    orvek::device_unregister(child);
    orvek::device_unregister(dev);
}

TEST_F(Ops, ABusWithoutBothCallbacksDoesNotOffline)
{
    orvek::device* dev = add_dev("fixed0", &fixedbus);
    orvek::device* plain = add_dev("plain0");
    EXPECT_EQ(ls("/sys/devices/fixed0"), "subsystem@/sys/bus/fixedbus\nuevent\n") << "no online file";
    event_log log;
    for (orvek::device* d : {dev, plain}) {
        // For a device that does not support it, the request succeeds with 0, not the 1 of
        // "already there", and neither the state, the callback count nor the event list changes.
        EXPECT_EQ(orvek::device_offline(d), 0);
        EXPECT_FALSE(d->offline);
        EXPECT_EQ(orvek::device_online(d), 0);
    }
    EXPECT_EQ(offline_calls, 0);
    EXPECT_TRUE(events.empty());
    orvek::device_unregister(plain);
    orvek::device_unregister(dev);
}

TEST_F(Ops, TheOnlineFile)
{
    orvek::device* dev = add_dev("cpu8", &hotbus);
    // A good write returns the length of its text, so "0\n" gives 2 and "0" gives 1. The rows
    // share one device, so the state carries over: the second row repeats offline and still
    // succeeds, and the two refused texts show the "1" set just before them.
    struct {
        const char* text;
        ssize_t result;
        const char* shown;
    } const rows[] = {
        {"0\n", 2, "0\n"}, {"0", 1, "0\n"},       {"on", 2, "1\n"},        {"n", 1, "0\n"},
        {"1", 1, "1\n"},   {"x", -EINVAL, "1\n"}, {"2\n", -EINVAL, "1\n"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(put("/sys/devices/cpu8/online", row.text), row.result) << row.text;
        EXPECT_EQ(cat("/sys/devices/cpu8/online"), row.shown) << row.text;
    }
    // The bus callback's error comes back as the result of the write.
    callback_error = -EAGAIN;
    EXPECT_EQ(put("/sys/devices/cpu8/online", "0"), -EAGAIN);
    callback_error = 0;

    // While the lock is held elsewhere the write backs off and asks for a
    // restart without touching the device.
    const int calls = offline_calls;
    // This same thread does the write below, so a write that simply blocked on the mutex would
    // never return.
    orvek::mutex_lock(&orvek::device_online_mutex);
    orvek::u64 start = orvek::ktime_get_ns();
    EXPECT_EQ(put("/sys/devices/cpu8/online", "0"), -orvek::ERESTARTNOINTR);
    // Times are in nanoseconds: the write must have waited at least 5 ms before giving up, which
    // keeps restarted calls from spinning.
    EXPECT_GE(orvek::ktime_get_ns() - start, 5'000'000u);
    EXPECT_TRUE(orvek::current->ti.flags & orvek::TIF_SIGPENDING) << "the system call is restarted";
    // The flag was set on the test's own thread. Left on, it would look like a pending signal to
    // later code that checks for one.
    orvek::fetch_andnot(&orvek::current->ti.flags, orvek::TIF_SIGPENDING);
    orvek::mutex_unlock(&orvek::device_online_mutex);
    EXPECT_FALSE(dev->offline);
    EXPECT_EQ(offline_calls, calls);
    orvek::device_unregister(dev);
}

TEST_F(Ops, RenameKeepsTheClassLinkInStep)
{
    // "ren%d" with 0 makes the name ren0, and number 250:1 is the key by which device_destroy()
    // finds the device at the end.
    orvek::device* dev = orvek::device_create(&opclass, nullptr, orvek::MKDEV(250, 1), nullptr, "ren%d", 0);
    ASSERT_FALSE(IS_ERR(dev));
    {
        event_log log;
        ASSERT_EQ(orvek::device_rename(dev, "ren1"), 0);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(
            events[0].rfind("move@/devices/virtual/opclass/ren1 ACTION=move DEVPATH=/devices/virtual/opclass/ren1 "
                            "SUBSYSTEM=opclass DEVPATH_OLD=/devices/virtual/opclass/ren0",
                            0),
            0u)
            << events[0];
    }
    EXPECT_EQ(ls("/sys/class/opclass"), "ren1@/sys/devices/virtual/opclass/ren1\n");
    // Besides the /dev/ptmx node the pseudo-terminals make at boot.
    EXPECT_EQ(ls("/sys/dev/char"), "250:1@/sys/devices/virtual/opclass/ren1\n5:2@/sys/devices/virtual/tty/ptmx\n");
    EXPECT_STREQ(orvek::dev_name(dev), "ren1");

    // Every allocation the rename makes, refused in turn: a failure leaves
    // the name and the class link as they were.
    int failures = 0;
    for (int pass = 0; pass < 100; ++pass) {
        // Pass 0 refuses the first allocation, pass 1 the second, and so on. Once the pass number
        // exceeds what the rename allocates, it succeeds and the loop ends with the device named
        // ren2.
        fault::fail_after(pass, 1);
        int err = orvek::device_rename(dev, "ren2");
        // Switched off before the checks, which allocate memory of their own.
        fault::stop_failing();
        if (!err)
            break;
        ++failures;
        EXPECT_EQ(err, -ENOMEM) << pass;
        EXPECT_STREQ(orvek::dev_name(dev), "ren1") << pass;
        EXPECT_EQ(ls("/sys/class/opclass"), "ren1@/sys/devices/virtual/opclass/ren1\n") << pass;
    }
    // Guards against a loop that succeeds at once and so tests no undo path.
    EXPECT_GE(failures, 2);
    EXPECT_EQ(ls("/sys/class/opclass"), "ren2@/sys/devices/virtual/opclass/ren2\n");

    // A name another device of the class holds: nothing changes.
    orvek::device* other = orvek::device_create(&opclass, nullptr, orvek::MKDEV(250, 2), nullptr, "taken");
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_NE(orvek::device_rename(dev, "taken"), 0);
    EXPECT_STREQ(orvek::dev_name(dev), "ren2");
    // Searches for the line and does not compare the whole listing, because the device "taken" is
    // listed too.
    EXPECT_NE(ls("/sys/class/opclass").find("ren2@/sys/devices/virtual/opclass/ren2\n"), std::string::npos);
    orvek::device_destroy(&opclass, orvek::MKDEV(250, 2));

    // A device without a class has no class link to keep in step, so this covers the plain path of
    // the rename.
    orvek::device* plain = add_dev("solo");
    EXPECT_EQ(orvek::device_rename(plain, "duo"), 0);
    EXPECT_EQ(cat("/sys/devices/duo/uevent"), "");
    orvek::device_unregister(plain);
    EXPECT_EQ(orvek::device_rename(nullptr, "x"), -EINVAL);
    orvek::device_destroy(&opclass, orvek::MKDEV(250, 1));
    EXPECT_EQ(ls("/sys/class/opclass"), "");
}

// The names of the given devices in the devices kset's order.
std::string order_of(std::initializer_list<orvek::device*> devs)
{
    std::string out;
    orvek::kobject* k;
    list_for_each_entry(k, &orvek::devices_root_kset->list, entry)
        for (orvek::device* d : devs)
            if (&d->kobj == k)
                out += std::string(orvek::dev_name(d)) + " ";
    return out;
}

TEST_F(Ops, MoveChangesParentAndOrder)
{
    // From "pa x pb y z", x moves under y. NONE leaves the list alone, DEV_AFTER_PARENT puts x
    // right behind y, PARENT_BEFORE_DEV brings y right in front of x, and DEV_LAST sends x to the
    // end.
    struct {
        orvek::dpm_order order;
        const char* after;
    } const rows[] = {
        {orvek::DPM_ORDER_NONE, "pa x pb y z "},
        {orvek::DPM_ORDER_DEV_AFTER_PARENT, "pa pb y x z "},
        {orvek::DPM_ORDER_PARENT_BEFORE_DEV, "pa y x pb z "},
        {orvek::DPM_ORDER_DEV_LAST, "pa pb y z x "},
    };
    for (const auto& row : rows) {
        orvek::device* pa = add_dev("pa", &fixedbus);
        orvek::device* x = add_dev("x", &fixedbus, pa);
        orvek::device* pb = add_dev("pb", &fixedbus);
        orvek::device* y = add_dev("y", &fixedbus);
        orvek::device* z = add_dev("z", &fixedbus);
        // Fatal, because the expected orders in the table hold only for this starting order.
        ASSERT_EQ(order_of({pa, pb, x, y, z}), "pa x pb y z ");
        // Made anew in each round and after the five adds, so the move's event is the one counted.
        event_log log;
        ASSERT_EQ(orvek::device_move(x, y, row.order), 0) << row.order;
        EXPECT_EQ(order_of({pa, pb, x, y, z}), row.after) << row.order;
        EXPECT_EQ(x->parent, y);
        EXPECT_EQ(ls("/sys/devices/pa"), "subsystem@/sys/bus/fixedbus\nuevent\n");
        EXPECT_EQ(ls("/sys/devices/y"), "subsystem@/sys/bus/fixedbus\nuevent\nx/\n");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].rfind("move@/devices/y/x ACTION=move DEVPATH=/devices/y/x SUBSYSTEM=fixedbus "
                                  "DEVPATH_OLD=/devices/pa/x",
                                  0),
                  0u)
            << events[0];
        EXPECT_EQ(orvek::device_find_any_child(pa), nullptr);
        orvek::device* c = orvek::device_find_any_child(y);
        EXPECT_EQ(c, x);
        // The search returned the child with a reference taken; keeping it would stop x from being
        // freed below.
        orvek::put_device(c);
        // x is a child of y by now, so it must go before y.
        for (orvek::device* d : {x, z, y, pb, pa})
            orvek::device_unregister(d);
    }

    // To no parent, and a missing device.
    orvek::device* pa = add_dev("pa");
    orvek::device* x = add_dev("x", nullptr, pa);
    ASSERT_EQ(orvek::device_move(x, nullptr, orvek::DPM_ORDER_DEV_LAST), 0);
    EXPECT_EQ(x->parent, nullptr);
    // Without a parent the directory moves up to /sys/devices itself.
    EXPECT_EQ(ls("/sys/devices/x"), "uevent\n");
    EXPECT_EQ(orvek::device_find_any_child(pa), nullptr);
    EXPECT_EQ(orvek::device_move(nullptr, pa, orvek::DPM_ORDER_NONE), -EINVAL);
    orvek::device_unregister(x);
    orvek::device_unregister(pa);
}

TEST_F(Ops, MovingAClassDeviceReplacesItsDeviceLink)
{
    orvek::device* pa = add_dev("cpa");
    orvek::device* pb = add_dev("cpb");
    orvek::device* cd = orvek::device_create(&opclass, pa, orvek::MKDEV(250, 5), nullptr, "cd");
    ASSERT_FALSE(IS_ERR(cd));
    // A class device sits in a directory named after the class below its parent, and its "device"
    // link points to that parent. A move therefore has to change the place, the link and the class
    // directories on both sides.
    const std::string at_a = "dev\ndevice@/sys/devices/cpa\nsubsystem@/sys/class/opclass\nuevent\n";
    EXPECT_EQ(ls("/sys/devices/cpa/opclass/cd"), at_a);

    // Refusing each allocation in turn: a failed move leaves the device
    // where it was, with its link to the old parent.
    int failures = 0;
    for (int pass = 0; pass < 100; ++pass) {
        fault::fail_after(pass, 1);
        int err = orvek::device_move(cd, pb, orvek::DPM_ORDER_NONE);
        fault::stop_failing();
        if (!err)
            break;
        ++failures;
        EXPECT_EQ(err, -ENOMEM) << pass;
        EXPECT_EQ(cd->parent, pa) << pass;
        EXPECT_EQ(ls("/sys/devices/cpa/opclass/cd"), at_a) << pass;
        // The listing of cpb has to be bare again, so a directory made for the class before the
        // failure must be taken back.
        EXPECT_EQ(ls("/sys/devices/cpb"), "uevent\n") << pass << ": the new glue directory is gone";
        // The old parent must still list the device as its child, not just be named in cd->parent.
        orvek::device* c = orvek::device_find_any_child(pa);
        EXPECT_EQ(c, cd) << pass;
        orvek::put_device(c);
    }
    EXPECT_GE(failures, 2);
    EXPECT_EQ(cd->parent, pb);
    EXPECT_EQ(ls("/sys/devices/cpb/opclass/cd"),
              "dev\ndevice@/sys/devices/cpb\nsubsystem@/sys/class/opclass\nuevent\n");
    // The link in the class directory must follow to the new place.
    EXPECT_EQ(ls("/sys/class/opclass"), "cd@/sys/devices/cpb/opclass/cd\n");
    EXPECT_EQ(ls("/sys/devices/cpa"), "uevent\n") << "the glue directory left behind goes";
    orvek::device_destroy(&opclass, orvek::MKDEV(250, 5));
    orvek::device_unregister(pb);
    orvek::device_unregister(pa);
}

// Appends the name first and then decides, so the child that stops the walk is in the text too. A
// "!" put into the text beforehand arms the stop at "c2"; without it the walk runs to the end.
int collect(orvek::device* dev, void* data)
{
    auto* seen = static_cast<std::string*>(data);
    *seen += orvek::dev_name(dev);
    return std::string(orvek::dev_name(dev)) == "c2" && seen->find('!') != std::string::npos ? 42 : 0;
}

int match_name(orvek::device* dev, const void* name)
{
    // The search takes non-zero as a match, while strcmp() gives 0 for equal names, hence the
    // negation.
    return !strcmp(orvek::dev_name(dev), static_cast<const char*>(name));
}

TEST_F(Ops, ChildWalksAndSearches)
{
    orvek::device* parent = add_dev("kids");
    orvek::device* c[4];
    for (int i = 0; i < 4; ++i)
        c[i] = add_dev(("c" + std::to_string(i)).c_str(), nullptr, parent);

    std::string seen;
    EXPECT_EQ(orvek::device_for_each_child(parent, &seen, collect), 0);
    EXPECT_EQ(seen, "c0c1c2c3");
    seen = "!";
    EXPECT_EQ(orvek::device_for_each_child(parent, &seen, collect), 42);
    EXPECT_EQ(seen, "!c0c1c2") << "the walk stops at the first non-zero answer";
    seen.clear();
    EXPECT_EQ(orvek::device_for_each_child_reverse(parent, &seen, collect), 0);
    EXPECT_EQ(seen, "c3c2c1c0");
    seen = "!";
    EXPECT_EQ(orvek::device_for_each_child_reverse(parent, &seen, collect), 42);
    EXPECT_EQ(seen, "!c3c2");
    seen.clear();
    // The given child is left out: from c2 backwards the walk sees c1 and c0. With null as the
    // start, it sees them all.
    EXPECT_EQ(orvek::device_for_each_child_reverse_from(parent, c[2], &seen, collect), 0);
    EXPECT_EQ(seen, "c1c0") << "starts before the given child";
    seen.clear();
    EXPECT_EQ(orvek::device_for_each_child_reverse_from(parent, nullptr, &seen, collect), 0);
    EXPECT_EQ(seen, "c3c2c1c0");

    orvek::device* found = orvek::device_find_child(parent, "c2", match_name);
    EXPECT_EQ(found, c[2]);
    // A found child comes with a reference that the caller has to drop.
    orvek::put_device(found);
    EXPECT_EQ(orvek::device_find_child(parent, "c9", match_name), nullptr);
    EXPECT_EQ(orvek::device_find_child(nullptr, "c2", match_name), nullptr);
    found = orvek::device_find_child_by_name(parent, "c1\n");
    EXPECT_EQ(found, c[1]) << "one trailing line feed is ignored";
    orvek::put_device(found);
    EXPECT_EQ(orvek::device_find_child_by_name(parent, "c1\n\n"), nullptr);
    // The whole name has to match; "c" is a prefix of all four names and finds nothing.
    EXPECT_EQ(orvek::device_find_child_by_name(parent, "c"), nullptr);
    found = orvek::device_find_any_child(parent);
    EXPECT_EQ(found, c[0]);
    orvek::put_device(found);

    // A child removed during the walk is skipped, the walk goes on.
    struct remover {
        static int fn(orvek::device* dev, void* data)
        {
            auto* cs = static_cast<orvek::device**>(data);
            // Standing at c1, it removes c2, the very child the walk would visit next, so the walk
            // must not depend on a next pointer fetched earlier.
            if (dev == cs[1]) {
                orvek::device_unregister(cs[2]);
                // The device is gone after the unregistering, so the array must not keep its
                // address.
                cs[2] = nullptr;
            }
            return 0;
        }
    };
    // The array itself is passed as the data, which lets the callback compare against c[1] and
    // clear c[2].
    EXPECT_EQ(orvek::device_for_each_child(parent, c, remover::fn), 0);
    seen.clear();
    orvek::device_for_each_child(parent, &seen, collect);
    EXPECT_EQ(seen, "c0c1c3");

    // A device never added has no children list.
    orvek::device loose{};
    // Initialised but not added. The walk returns 0 and the search returns null, as for a parent
    // without children.
    libtest::init_device(&loose, "loose");
    EXPECT_EQ(orvek::device_for_each_child(&loose, &seen, collect), 0);
    EXPECT_EQ(orvek::device_find_any_child(&loose), nullptr);

    // c[2] was removed by the callback above, so it is left out; the parent comes last.
    for (orvek::device* d : {c[0], c[1], c[3], parent})
        orvek::device_unregister(d);
}

TEST_F(Ops, DriverStrings)
{
    static orvek::device_driver drv = {.name = "drvname"};
    orvek::device d{};
    libtest::init_device(&d, "d");
    // The fields are filled in from the weakest to the strongest: nothing gives "", then the class
    // name, which the bus name overrides, which the driver name overrides in turn.
    EXPECT_STREQ(orvek::dev_driver_string(&d), "");
    d.cls = &opclass;
    EXPECT_STREQ(orvek::dev_driver_string(&d), "opclass");
    d.bus = &hotbus;
    EXPECT_STREQ(orvek::dev_driver_string(&d), "hotbus");
    d.driver = &drv;
    EXPECT_STREQ(orvek::dev_driver_string(&d), "drvname");
}

// Mode 0444 makes the file read-only, so there is a show callback and no store.
orvek::device_attribute dev_attr_flavour = {{"flavour", 0444}, [](orvek::device*, orvek::device_attribute*, char* buf) {
                                                return ssize_t(orvek::sysfs_emit(buf, "plain\n"));
                                            }};
// Both arrays end in a null pointer, which is how their length is found. The group has no name, so
// its file appears in the device's own directory and not in a subdirectory.
orvek::attribute* flavour_attrs[] = {&dev_attr_flavour.attr, nullptr};
const orvek::attribute_group flavour_group = {.name = nullptr, .attrs = flavour_attrs};
const orvek::attribute_group* flavour_groups[] = {&flavour_group, nullptr};

TEST_F(Ops, ClassDevicesByNumber)
{
    int data;
    // With the first allocation set to fail, -ENODEV can only come back if the class is checked
    // before memory is asked for.
    fault::fail_after(0);
    orvek::device* bad = orvek::device_create(orvek::ERR_PTR<orvek::device_class>(-EIO), nullptr, 1, nullptr, "x");
    orvek::device* none = orvek::device_create(nullptr, nullptr, 1, nullptr, "x");
    fault::stop_failing();
    EXPECT_EQ(bad, orvek::ERR_PTR<orvek::device>(-ENODEV)) << "refused, not failed for want of memory";
    EXPECT_EQ(none, orvek::ERR_PTR<orvek::device>(-ENODEV));

    orvek::device* parent = add_dev("tty_parent");
    // The format and its arguments give "ttyS3". The address of data serves as a marker for the
    // driver data; its value is never read.
    orvek::device* dev = orvek::device_create_with_groups(&opclass, parent, orvek::MKDEV(251, 3), &data, flavour_groups,
                                                          "tty%c%d", 'S', 3);
    ASSERT_FALSE(IS_ERR(dev));
    EXPECT_EQ(orvek::dev_get_drvdata(dev), &data);
    EXPECT_EQ(ls("/sys/devices/tty_parent/opclass/ttyS3"),
              "dev\ndevice@/sys/devices/tty_parent\nflavour\nsubsystem@/sys/class/opclass\nuevent\n");
    EXPECT_EQ(cat("/sys/devices/tty_parent/opclass/ttyS3/flavour"), "plain\n");
    EXPECT_EQ(cat("/sys/devices/tty_parent/opclass/ttyS3/dev"), "251:3\n");

    // The same name again fails, and the failed record is freed.
    orvek::device* dup = orvek::device_create(&opclass, parent, orvek::MKDEV(251, 4), nullptr, "ttyS3");
    EXPECT_TRUE(IS_ERR(dup));
    // The first device's class link must survive the failed attempt under the same name.
    EXPECT_EQ(ls("/sys/class/opclass"), "ttyS3@/sys/devices/tty_parent/opclass/ttyS3\n");

    // Failing allocations: an error pointer and nothing left behind.
    for (int pass = 0; pass < 100; ++pass) {
        fault::fail_after(pass);
        orvek::device* d = orvek::device_create(&opclass, nullptr, orvek::MKDEV(251, 9), nullptr, "fragile");
        fault::stop_failing();
        if (!IS_ERR(d)) {
            // Passes 0, 1 and 2 must have failed, so creation has to make at least three
            // allocations for this to hold.
            EXPECT_GT(pass, 2);
            break;
        }
        EXPECT_EQ(PTR_ERR(d), -ENOMEM) << pass;
        EXPECT_EQ(ls("/sys/class/opclass"), "ttyS3@/sys/devices/tty_parent/opclass/ttyS3\n") << pass;
        // The number must be gone from /sys/dev/char as well as the name from the class.
        EXPECT_EQ(ls("/sys/dev/char").find("251:9"), std::string::npos) << pass;
    }
    // Removes the device from the pass that succeeded.
    orvek::device_destroy(&opclass, orvek::MKDEV(251, 9));
    orvek::device_destroy(&opclass, orvek::MKDEV(251, 77));  // none: nothing happens
    orvek::device_destroy(&opclass, orvek::MKDEV(251, 3));
    EXPECT_EQ(ls("/sys/class/opclass"), "");
    EXPECT_EQ(ls("/sys/dev/char").find("251:"), std::string::npos);
    orvek::device_unregister(parent);
}

// A store callback that removes its own file returns, and the file is gone.
orvek::device_attribute dev_attr_once;
ssize_t remove_self(orvek::device* dev, orvek::device_attribute* attr, const char*, size_t count)
{
    // True means that this call did the removal. It runs inside the write to that same file, so it
    // must not wait for the write to finish.
    EXPECT_TRUE(orvek::device_remove_file_self(dev, attr));
    return ssize_t(count);
}

TEST_F(Ops, AStoreThatRemovesItsOwnFileReturns)
{
    // Filled in here, as remove_self() is defined after the attribute. Mode 0200 is write-only, so
    // the show callback is null.
    dev_attr_once = {{"once", 0200}, nullptr, remove_self};
    orvek::device* dev = add_dev("selfremover");
    ASSERT_EQ(orvek::device_create_file(dev, &dev_attr_once), 0);
    EXPECT_NE(ls("/sys/devices/selfremover").find("once"), std::string::npos);
    // The write still reports its one byte, although the file is gone by the time it returns.
    EXPECT_EQ(put("/sys/devices/selfremover/once", "1"), 1);
    EXPECT_EQ(ls("/sys/devices/selfremover").find("once"), std::string::npos);
    orvek::device_unregister(dev);
}

// The kobject this is used for lies inside a static module record, so there is nothing to free.
void no_release(orvek::kobject*) {}
const orvek::kobj_type plain_ktype = {.release = no_release};

TEST_F(Ops, RootDevices)
{
    orvek::device* root = orvek::__root_device_register("troot", nullptr);
    ASSERT_FALSE(IS_ERR(root));
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(ls("/sys/devices/troot"), "uevent\n");
    EXPECT_TRUE(IS_ERR(orvek::__root_device_register("troot", nullptr))) << "the name is taken";
    orvek::root_device_unregister(root);
    EXPECT_EQ(ls("/sys/devices/troot"), "error " + std::to_string(-ENOENT));

    // Static, so the record outlives the kobject registered inside it.
    static orvek::module owner = {.state = 0, .list = {}, .name = "towner"};
    orvek::kobject_init(&owner.sysfs_obj.kobj, &plain_ktype);
    // With no parent the kobject lands at /sys/towner, the target expected for the "module" link
    // below.
    ASSERT_EQ(orvek::kobject_add(&owner.sysfs_obj.kobj, nullptr, "towner"), 0);
    root = orvek::__root_device_register("owned", &owner);
    ASSERT_FALSE(IS_ERR(root));
    EXPECT_EQ(ls("/sys/devices/owned"), "module@/sys/towner\nuevent\n");
    orvek::root_device_unregister(root);
    EXPECT_EQ(ls("/sys/devices/owned"), "error " + std::to_string(-ENOENT));
    // Drops the reference from kobject_init() and ends in no_release().
    orvek::kobject_put(&owner.sysfs_obj.kobj);

    // Here the first allocation fails, and the error must come back as an error pointer, not as
    // null.
    fault::fail_after(0);
    orvek::device* r = orvek::__root_device_register("never", nullptr);
    fault::stop_failing();
    EXPECT_EQ(r, orvek::ERR_PTR<orvek::device>(-ENOMEM));
}

}  // namespace

namespace {

std::string owner(const std::string& path)
{
    // Start values that no test sets, so ids left unwritten would show up as 7777 and not pass for
    // root's 0.
    orvek::kuid_t uid = 7777;
    orvek::kgid_t gid = 7777;
    int err = orvek::sysfs_path_owner(path.c_str(), &uid, &gid);
    return err ? "error " + std::to_string(err) : std::to_string(uid) + ":" + std::to_string(gid);
}

TEST_F(Ops, ChangeOwner)
{
    orvek::device* dev =
        orvek::device_create_with_groups(&opclass, nullptr, orvek::MKDEV(252, 1), nullptr, flavour_groups, "owned0");
    ASSERT_FALSE(IS_ERR(dev));
    const std::string dir = "/sys/devices/virtual/opclass/owned0";
    EXPECT_EQ(orvek::device_change_owner(dev, 100, 200), 0);
    // The empty path is the device's directory itself; the others are files in it, one of them
    // from the attribute group.
    for (const char* path : {"", "/uevent", "/flavour", "/dev"})
        EXPECT_EQ(owner(dir + path), "100:200") << path;
    EXPECT_EQ(owner("/sys/class/opclass/owned0"), "100:200") << "the class link, not its target";
    EXPECT_EQ(owner(dir + "/subsystem"), "0:0") << "links in the directory keep their owner";
    orvek::device_destroy(&opclass, orvek::MKDEV(252, 1));

    // Without a class: the directory and files change, then -EINVAL.
    orvek::device* plain = add_dev("cpu9", &hotbus);
    // The error does not mean that nothing happened: the checks below find the new owner on the
    // directory and its files.
    EXPECT_EQ(orvek::device_change_owner(plain, 5, 6), -EINVAL);
    for (const char* path : {"", "/uevent", "/online"})
        EXPECT_EQ(owner(std::string("/sys/devices/cpu9") + path), "5:6") << path;
    orvek::device_unregister(plain);
    EXPECT_EQ(orvek::device_change_owner(nullptr, 1, 1), -EINVAL);
}

}  // namespace
