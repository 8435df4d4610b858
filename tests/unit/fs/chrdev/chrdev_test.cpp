// The character-device registry: dynamic majors, overlapping ranges, ranges
// cut at a major boundary, the /proc/devices lines, and opening device
// inodes through the number map, with the module requests for a number
// nobody serves.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/cdev.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/seq_file.h>

#include "fs/walkfs.h"
#include "lib/test_support.h"

// The module loader of this test (wrapping the kernel's): it records each alias asked for and
// answers with the status the test chose (positive: the loader program
// failed).
std::vector<std::string> requested;
int request_status = 256;

extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...);
extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    requested.emplace_back(buf);
    return request_status;
}

namespace {

using namespace orvek;
using orvek::dev_t;

std::string show(unsigned major)
{
    char buf[512] = {};
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    chrdev_show(&m, major);
    return std::string(buf, m.count);
}

int opens = 0;
int open_error = 0;
int drv_open(inode*, file*)
{
    opens++;
    return open_error;
}
const file_operations drv_fops = {.open = drv_open};

// A character-device inode of the number, as a file system makes one.
struct dev_inode {
    inode ino{};
    explicit dev_inode(dev_t dev)
    {
        inode_init_once(&ino);
        init_special_inode(&ino, S_IFCHR | 0600, dev);
    }
    ~dev_inode()
    {
        if (ino.i_cdev)
            cd_forget(&ino);
    }
    int open(file* f)
    {
        *f = file{};
        f->f_op = ino.i_fop;
        return f->f_op->open(&ino, f);
    }
};

TEST(Chrdev, DynamicMajorsFromTheTopOfBothRegions)
{
    std::vector<dev_t> got;
    for (unsigned want = 254; want >= 234; want--) {
        dev_t dev = 0;
        ASSERT_EQ(alloc_chrdev_region(&dev, 3, 2, "dyn"), 0);
        EXPECT_EQ(MAJOR(dev), want);
        EXPECT_EQ(MINOR(dev), 3u);
        got.push_back(dev);
    }
    // A major of the extended region shares a bucket with a low one: taking
    // 511's bucket (1) by major 1 does not make 511 used.
    ASSERT_EQ(register_chrdev_region(MKDEV(1, 0), 1, "mem"), 0);
    for (unsigned want : {511u, 510u}) {
        dev_t dev = 0;
        ASSERT_EQ(alloc_chrdev_region(&dev, 0, 1, "ext"), 0);
        EXPECT_EQ(MAJOR(dev), want);
        got.push_back(dev);
    }
    // Freeing a classic major makes it the next choice again.
    unregister_chrdev_region(got[3], 2);
    dev_t dev = 0;
    ASSERT_EQ(alloc_chrdev_region(&dev, 3, 2, "again"), 0);
    EXPECT_EQ(MAJOR(dev), 251u);

    // Exhaust the extended region too.
    std::vector<dev_t> more;
    for (unsigned want = 509; want >= 384; want--) {
        dev_t d = 0;
        ASSERT_EQ(alloc_chrdev_region(&d, 0, 1, "ext"), 0);
        ASSERT_EQ(MAJOR(d), want);
        more.push_back(d);
    }
    libtest::log_capture log;
    dev_t none = 0;
    EXPECT_EQ(alloc_chrdev_region(&none, 0, 1, "full"), -EBUSY);
    EXPECT_NE(log.text().find("CHRDEV \"full\" dynamic allocation region is full\n"), std::string::npos) << log.text();

    for (dev_t d : more)
        unregister_chrdev_region(d, 1);
    unregister_chrdev_region(MKDEV(1, 0), 1);
    for (size_t i = 0; i < got.size(); i++)
        unregister_chrdev_region(got[i], i < 21 ? 2 : 1);
    ASSERT_EQ(alloc_chrdev_region(&dev, 0, 1, "fresh"), 0);
    EXPECT_EQ(MAJOR(dev), 254u);
    unregister_chrdev_region(dev, 1);
}

TEST(Chrdev, OverlapsAreBusyNeighboursAreNot)
{
    ASSERT_EQ(register_chrdev_region(MKDEV(300, 0), 10, "low"), 0);
    EXPECT_EQ(register_chrdev_region(MKDEV(300, 5), 10, "mid"), -EBUSY);
    EXPECT_EQ(register_chrdev_region(MKDEV(300, 9), 1, "end"), -EBUSY);
    EXPECT_EQ(register_chrdev_region(MKDEV(300, 0), 1048576, "all"), -EBUSY);
    ASSERT_EQ(register_chrdev_region(MKDEV(300, 10), 10, "high"), 0);
    // Major 45 shares the bucket of 300.
    ASSERT_EQ(register_chrdev_region(MKDEV(45, 5), 10, "other"), 0);

    EXPECT_EQ(show(300), "300 low\n300 high\n");
    EXPECT_EQ(show(45), " 45 other\n");
    EXPECT_EQ(show(46), "");

    // A removal must match a record exactly; anything else is ignored.
    unregister_chrdev_region(MKDEV(300, 0), 5);
    EXPECT_EQ(show(300), "300 low\n300 high\n");
    unregister_chrdev_region(MKDEV(300, 0), 10);
    EXPECT_EQ(show(300), "300 high\n");
    unregister_chrdev_region(MKDEV(300, 10), 10);
    unregister_chrdev_region(MKDEV(45, 5), 10);
    EXPECT_EQ(show(300) + show(45), "");
}

TEST(Chrdev, ARangeIsCutAtMajorBoundaries)
{
    ASSERT_EQ(register_chrdev_region(MKDEV(400, 1048500), 300, "split"), 0);
    EXPECT_EQ(show(400), "400 split\n");
    EXPECT_EQ(show(401), "401 split\n");
    // The second piece is minors 0 to 223 of major 401.
    EXPECT_EQ(register_chrdev_region(MKDEV(401, 223), 1, "x"), -EBUSY);
    ASSERT_EQ(register_chrdev_region(MKDEV(401, 224), 1, "x"), 0);
    ASSERT_EQ(register_chrdev_region(MKDEV(400, 1048499), 1, "y"), 0);
    unregister_chrdev_region(MKDEV(400, 1048500), 300);
    EXPECT_EQ(show(400), "400 y\n");
    EXPECT_EQ(show(401), "401 x\n");

    // A failing piece gives back the pieces before it.
    EXPECT_EQ(register_chrdev_region(MKDEV(400, 1048570), 300, "z"), -EBUSY);
    EXPECT_EQ(show(400), "400 y\n");
    unregister_chrdev_region(MKDEV(401, 224), 1);
    unregister_chrdev_region(MKDEV(400, 1048499), 1);
}

TEST(Chrdev, OutOfRangeRequests)
{
    libtest::log_capture log;
    EXPECT_EQ(register_chrdev_region(MKDEV(512, 0), 1, "big"), -EINVAL);
    EXPECT_NE(log.text().find("CHRDEV \"big\" major requested (512) is greater than the maximum (511)\n"),
              std::string::npos)
        << log.text();
    dev_t dev;
    EXPECT_EQ(alloc_chrdev_region(&dev, 1048570, 7, "wide"), -EINVAL);
    EXPECT_NE(log.text().find("CHRDEV \"wide\" minor range requested (1048570-1048576) is out of range of "
                              "maximum range (0-1048575) for a single major\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(alloc_chrdev_region(&dev, 1048570, 6, "fits"), 0);
    unregister_chrdev_region(dev, 6);
    // A first minor past the last one is refused, even for a single number.
    EXPECT_EQ(alloc_chrdev_region(&dev, 1048577, 1, "past"), -EINVAL);
    EXPECT_NE(log.text().find("CHRDEV \"past\" minor range requested (1048577-1048577)"), std::string::npos)
        << log.text();
    EXPECT_EQ(__register_chrdev(0, 1048576, 1, "edge", &drv_fops), -EINVAL);
}

TEST(Chrdev, OpeningAnUnservedNumberAsksForADriver)
{
    dev_inode di(MKDEV(300, 7));
    file f;
    requested.clear();
    request_status = 256;
    EXPECT_EQ(di.open(&f), -ENXIO);
    EXPECT_EQ(requested, (std::vector<std::string>{"char-major-300-7", "char-major-300"}));

    // A loader that ran successfully is not asked again by major.
    requested.clear();
    request_status = 0;
    EXPECT_EQ(di.open(&f), -ENXIO);
    EXPECT_EQ(requested, (std::vector<std::string>{"char-major-300-7"}));
    request_status = 256;
}

TEST(Chrdev, OpenSwitchesToTheDriverAndHoldsTheCdev)
{
    cdev c;
    cdev_init(&c, &drv_fops);
    ASSERT_EQ(cdev_add(&c, MKDEV(300, 20), 2), 0);
    EXPECT_EQ(c.dev, MKDEV(300, 20));
    EXPECT_EQ(c.count, 2u);
    opens = 0;
    requested.clear();
    {
        dev_inode di(MKDEV(300, 21));
        file f1, f2;
        ASSERT_EQ(di.open(&f1), 0);
        EXPECT_EQ(f1.f_op, &drv_fops);
        EXPECT_EQ(di.ino.i_cdev, &c);
        EXPECT_FALSE(list_empty(&c.list));
        // The second open finds the cdev through the inode.
        ASSERT_EQ(di.open(&f2), 0);
        EXPECT_EQ(opens, 2);
        EXPECT_EQ(refcount_read(&c.kobj.kref), 3u);
        cdev_put(&c);
        cdev_put(&c);

        // A driver's open error is returned and releases the reference.
        open_error = -EIO;
        EXPECT_EQ(di.open(&f1), -EIO);
        open_error = 0;
        EXPECT_EQ(refcount_read(&c.kobj.kref), 1u);
        // The numbers outside the range stay unserved.
        dev_inode outside(MKDEV(300, 22));
        EXPECT_EQ(outside.open(&f1), -ENXIO);
    }
    EXPECT_TRUE(list_empty(&c.list));
    EXPECT_EQ(requested, (std::vector<std::string>{"char-major-300-22", "char-major-300"}));

    dev_inode di(MKDEV(300, 20));
    file f;
    ASSERT_EQ(di.open(&f), 0);
    // Removing the cdev stops new lookups; the open file keeps it until its
    // release, which detaches the inode.
    cdev_del(&c);
    dev_inode late(MKDEV(300, 20));
    EXPECT_EQ(late.open(&f), -ENXIO);
    EXPECT_EQ(di.ino.i_cdev, &c);
    cdev_put(&c);
    EXPECT_EQ(di.ino.i_cdev, nullptr);
}

TEST(Chrdev, DeviceNumberZeroIsRefused)
{
    cdev c;
    cdev_init(&c, &drv_fops);
    libtest::log_capture log;
    EXPECT_EQ(cdev_add(&c, 0, 1), -EBUSY);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
}

TEST(Chrdev, RegisterChrdevReservesAndServes)
{
    int major = __register_chrdev(0, 0, 4, "combo", &drv_fops);
    ASSERT_EQ(major, 254);
    EXPECT_EQ(show(254), "254 combo\n");
    EXPECT_EQ(__register_chrdev(unsigned(major), 2, 1, "clash", &drv_fops), -EBUSY);
    EXPECT_EQ(__register_chrdev(300, 0, 1, "fixed", &drv_fops), 0);

    opens = 0;
    {
        dev_inode di(MKDEV(unsigned(major), 3));
        file f;
        ASSERT_EQ(di.open(&f), 0);
        EXPECT_EQ(opens, 1);
        cdev_put(di.ino.i_cdev);
    }
    __unregister_chrdev(unsigned(major), 0, 4, "combo");
    __unregister_chrdev(300, 0, 1, "fixed");
    EXPECT_EQ(show(254) + show(300), "");
    dev_inode gone(MKDEV(unsigned(major), 3));
    file f;
    EXPECT_EQ(gone.open(&f), -ENXIO);
}

// The cdev that __register_chrdev makes belongs to the operations' module:
// an open holds that module through the cdev as well as through the
// operations it switched to.
TEST(Chrdev, RegisteredCdevBelongsToTheOperationsModule)
{
    static module mod{};
    mod.state = MODSTATE_LIVE;
    atomic_set(&mod.refcnt, 1);
    static file_operations owned_fops{};
    owned_fops.owner = &mod;
    owned_fops.open = drv_open;
    ASSERT_EQ(__register_chrdev(301, 0, 1, "owned", &owned_fops), 0);
    {
        dev_inode di(MKDEV(301, 0));
        file f;
        ASSERT_EQ(di.open(&f), 0);
        EXPECT_EQ(atomic_read(&mod.refcnt), 3);
        cdev_put(di.ino.i_cdev);
        module_put(f.f_op->owner);
        EXPECT_EQ(atomic_read(&mod.refcnt), 1);
    }
    __unregister_chrdev(301, 0, 1, "owned");
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
