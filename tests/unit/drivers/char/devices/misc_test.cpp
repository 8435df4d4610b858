// The misc devices of major 10: allocated and fixed minors, the open that
// routes to the driver (and asks for a module by alias for a fixed minor),
// /proc/misc, and deregistration.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/kmod.h>
#include <orvek/miscdevice.h>
#include <orvek/seq_file.h>
#include <orvek/sysfs.h>

#include "devices_support.h"
#include "lib/proc_registrations.h"
#include "lib/test_support.h"
#include "misc.h"

// The module loader of this program (wrapping the kernel's): it records
// each alias asked for.
std::vector<std::string> requested_aliases;

// The name is the linker's wrap prefix followed by the mangled form of orvek::request_module(const
// char*, ...). A change to that function's namespace, name or parameters changes the mangling, and
// this replacement has to be renamed with it.
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...);
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    requested_aliases.emplace_back(buf);
    // Loading always fails here, so an open that asks for a module still finds no driver
    // afterwards.
    return -ENOENT;
}

namespace misc_test {
namespace {

using namespace orvek;
using devices_test::dev_file;

// /proc/misc as its seq operations print it.
std::string proc_misc()
{
    // The seq operations are driven by hand: start gives the first element, show prints it, next
    // moves on until null, and stop closes the walk even when the list is empty. Output lands in
    // the local buffer, with m.count as its length.
    const proc_registrations::entry* e = proc_registrations::find("misc");
    EXPECT_NE(e, nullptr);
    if (!e)
        return "";
    char buf[1024] = {};
    seq_file m{};
    m.buf = buf;
    m.size = sizeof buf;
    loff_t pos = 0;
    void* v = e->ops->start(&m, &pos);
    while (v) {
        e->ops->show(&m, v);
        v = e->ops->next(&m, v, &pos);
    }
    e->ops->stop(&m, v);
    return std::string(buf, m.count);
}

misc_device* opened_device;
// Records private_data as it stands on entry, which shows that the misc core had stored the device
// there before calling the driver's open.
int drv_open(inode*, file* f)
{
    opened_device = static_cast<misc_device*>(f->private_data);
    return 0;
}
const file_operations drv_fops = {.open = drv_open};

// Registration works with the caller's object itself, whose address an open later finds in
// private_data. Each test therefore keeps its device in a local and deregisters it before that
// local goes away.
misc_device make(int minor, const char* name) { return misc_device{.minor = minor, .name = name, .fops = &drv_fops}; }

TEST(Misc, AllocatedMinorsFromTheLowestFree)
{
    misc_device a = make(MISC_AUTO_MINOR, "auto-a");
    misc_device b = make(MISC_AUTO_MINOR, "auto-b");
    ASSERT_EQ(misc_register(&a), 0);
    ASSERT_EQ(misc_register(&b), 0);
    EXPECT_EQ(a.minor, 256);
    EXPECT_EQ(b.minor, 257);
    ASSERT_NE(a.this_device, nullptr);
    char buf[32] = {};
    ssize_t n = sysfs_read_file("/sys/devices/virtual/misc/auto-b/dev", buf, sizeof buf);
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "10:257\n");

    misc_deregister(&a);
    // Deregistration puts the allocation marker back in place of 256, so the object no longer
    // claims a number that may go to another device.
    EXPECT_EQ(a.minor, MISC_AUTO_MINOR);
    EXPECT_LT(sysfs_read_file("/sys/devices/virtual/misc/auto-a/dev", buf, sizeof buf), 0);
    misc_device c = make(MISC_AUTO_MINOR, "auto-c");
    ASSERT_EQ(misc_register(&c), 0);
    // The second device still holds 257 at this point, so the lowest free number is the 256 just
    // given up.
    EXPECT_EQ(c.minor, 256) << "the freed minor is reused";
    misc_deregister(&b);
    misc_deregister(&c);
}

TEST(Misc, FixedMinorsAreExclusive)
{
    misc_device first = make(130, "fixed-first");
    misc_device again = make(130, "fixed-again");
    ASSERT_EQ(misc_register(&first), 0);
    EXPECT_EQ(misc_register(&again), -EBUSY);
    // A refused registration leaves the requested number as it was.
    EXPECT_EQ(again.minor, 130);

    // A fixed request for a number an allocation holds.
    misc_device dyn = make(MISC_AUTO_MINOR, "dyn");
    ASSERT_EQ(misc_register(&dyn), 0);
    // The number is read after dyn was registered, so this is a fixed request for the minor that
    // dyn was allocated.
    misc_device clash = make(dyn.minor, "clash");
    EXPECT_EQ(misc_register(&clash), -EBUSY);

    misc_device too_big = make(1 << 20, "too-big");
    EXPECT_EQ(misc_register(&too_big), -EINVAL);
    // A minor of -1 is out of range and is not taken as a request for allocation.
    misc_device negative = make(-1, "negative");
    EXPECT_EQ(misc_register(&negative), -EINVAL);

    misc_deregister(&dyn);
    misc_deregister(&first);
    misc_device later = make(130, "fixed-later");
    EXPECT_EQ(misc_register(&later), 0) << "deregistration frees the fixed minor";
    misc_deregister(&later);
}

TEST(Misc, OpenRoutesToTheDriver)
{
    misc_device d = make(131, "routed");
    ASSERT_EQ(misc_register(&d), 0);
    // Both recorders are global and keep what earlier tests left, so they are emptied before the
    // open under test.
    opened_device = nullptr;
    requested_aliases.clear();
    {
        dev_file f(MKDEV(MISC_MAJOR, 131));
        EXPECT_EQ(f.open_result, 0);
        // The file's operations are now the driver's own, so later calls on this file go to the
        // driver directly.
        EXPECT_EQ(f.f.f_op, &drv_fops);
        EXPECT_EQ(f.f.private_data, &d);
        EXPECT_EQ(opened_device, &d);
    }
    EXPECT_TRUE(requested_aliases.empty());
    misc_deregister(&d);
}

// Minor 200 lies in the fixed range and 300 beyond it. Both opens fail alike with -ENODEV; the
// difference is only in whether an alias was requested.
TEST(Misc, AnUnservedFixedMinorAsksForItsAliasOnly)
{
    requested_aliases.clear();
    {
        dev_file f(MKDEV(MISC_MAJOR, 200));
        EXPECT_EQ(f.open_result, -ENODEV);
    }
    EXPECT_EQ(requested_aliases, std::vector<std::string>{"char-major-10-200"});
    requested_aliases.clear();
    {
        dev_file f(MKDEV(MISC_MAJOR, 300));
        EXPECT_EQ(f.open_result, -ENODEV);
    }
    EXPECT_TRUE(requested_aliases.empty()) << "no alias beyond the fixed range";
}

TEST(Misc, ProcListsNewestFirst)
{
    misc_device five = make(5, "five");
    misc_device named = make(MISC_AUTO_MINOR, "dyn-one");
    misc_device nameless = make(140, "one-forty");
    ASSERT_EQ(misc_register(&five), 0);
    ASSERT_EQ(misc_register(&named), 0);
    ASSERT_EQ(misc_register(&nameless), 0);
    // The order is that of registration reversed (5, 256, 140), not that of the numbers, and
    // minors are padded to three columns. These exact comparisons need a list without other
    // devices, so each test must deregister all that it registered.
    EXPECT_EQ(proc_misc(), "140 one-forty\n256 dyn-one\n  5 five\n");
    misc_deregister(&named);
    EXPECT_EQ(proc_misc(), "140 one-forty\n  5 five\n");
    misc_deregister(&nameless);
    misc_deregister(&five);
    EXPECT_EQ(proc_misc(), "");
}

TEST(Misc, NodeNameAndModeComeFromTheDevice)
{
    misc_device plain = make(MISC_AUTO_MINOR, "plain");
    misc_device custom = make(MISC_AUTO_MINOR, "custom");
    custom.nodename = "sub/custom-node";
    custom.mode = 0600;
    ASSERT_EQ(misc_register(&plain), 0);
    ASSERT_EQ(misc_register(&custom), 0);
    struct row {
        misc_device* d;
        const char* node;
        umode_t mode;
    };
    for (const row& r : {row{&plain, "plain", 0}, row{&custom, "sub/custom-node", 0600}}) {
        // The mode starts at 0, so a 0 in the plain row means that the device asked for no
        // particular mode.
        umode_t mode = 0;
        kuid_t uid{};
        kgid_t gid{};
        const char* tmp = nullptr;
        const char* node = device_get_devnode(r.d->this_device, &mode, &uid, &gid, &tmp);
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node, r.node);
        EXPECT_EQ(mode, r.mode) << r.node;
        // The node name may lie in the buffer returned through tmp, so it is compared before the
        // buffer is freed.
        kfree(tmp);
    }
    misc_deregister(&custom);
    misc_deregister(&plain);
}

TEST(Misc, DeregisteringTwiceWarnsAndChangesNothing)
{
    misc_device d = make(MISC_AUTO_MINOR, "twice");
    ASSERT_EQ(misc_register(&d), 0);
    misc_device other = make(MISC_AUTO_MINOR, "other");
    ASSERT_EQ(misc_register(&other), 0);
    misc_deregister(&d);
    // Capturing starts after the first, valid deregistration, so the warning found can only come
    // from the second.
    libtest::log_capture log;
    misc_deregister(&d);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
    EXPECT_EQ(other.minor, 257);
    EXPECT_EQ(proc_misc(), "257 other\n");
    // A zeroed device that was never registered takes the same path as one already removed.
    misc_device never{};
    misc_deregister(&never);
    misc_deregister(&other);
}

}  // namespace
}  // namespace misc_test
