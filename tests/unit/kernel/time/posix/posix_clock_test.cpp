// Dynamic clock devices: a driver's clock reached through the descriptor of
// an open device, the access rules of a read-only descriptor, the missing
// operations, and a clock whose driver went away while a file is open.
#include <new>

#include <orvek/anon_inodes.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/posix-clock.h>
#include <orvek/timex.h>

#include "lib/test_support.h"
#include "posix_support.h"
#include "timer_args.h"

namespace {

using namespace posix_test;
using orvek::s64;
using posix_timer_args::TIMER_ID;
using posix_timer_args::TIMESPEC;

constexpr unsigned long TIMEX = UBASE + 512;

struct test_clock {
    orvek::posix_clock clock{};
    orvek::device dev{};
    orvek::timespec64 set_to{};
    unsigned adj_modes = 0;
    int opens = 0, releases = 0;
};
test_clock tc;

int clk_gettime(orvek::posix_clock*, orvek::timespec64* ts)
{
    *ts = {42, 7};
    return 0;
}
int clk_settime(orvek::posix_clock*, const orvek::timespec64* ts)
{
    tc.set_to = *ts;
    return 0;
}
int clk_adjtime(orvek::posix_clock*, orvek::timex* tx)
{
    tc.adj_modes = tx->modes;
    return 0;
}
int clk_open(orvek::posix_clock_context*, unsigned) { return ++tc.opens, 0; }
int clk_release(orvek::posix_clock_context*) { return ++tc.releases, 0; }

// Opens the clock's device with `flags`: the descriptor.
int open_clock(unsigned flags)
{
    orvek::file* f = orvek::anon_inode_getfile("clock", tc.clock.cdev.ops, nullptr, flags);
    EXPECT_FALSE(orvek::IS_ERR(f));
    orvek::inode ino{};
    ino.i_cdev = &tc.clock.cdev;
    EXPECT_EQ(orvek::posix_clock_open(&ino, f), 0);
    int fd = orvek::get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    orvek::fd_install(unsigned(fd), f);
    return fd;
}

unsigned long id_of(int fd) { return unsigned(orvek::fd_to_clockid(fd)); }

using ClockDevices = PosixTest;

TEST_F(ClockDevices, ADescriptorNamesTheDriversClock)
{
    EXPECT_EQ(orvek::fd_to_clockid(3), -29);
    EXPECT_EQ(orvek::clockid_to_fd(-29), 3);
    // A new record for each run: a device is initialised once.
    new (&tc) test_clock{};
    orvek::device_initialize(&tc.dev);
    tc.dev.release = [](orvek::device*) {};  // the device is a static of the test
    tc.dev.initial_name = "ptp0";
    tc.clock.ops = {.owner = nullptr,
                    .clock_adjtime = clk_adjtime,
                    .clock_gettime = clk_gettime,
                    .clock_getres = nullptr,
                    .clock_settime = clk_settime,
                    .ioctl = nullptr,
                    .open = clk_open,
                    .poll = nullptr,
                    .release = clk_release,
                    .read = nullptr};
    ASSERT_EQ(orvek::posix_clock_register(&tc.clock, &tc.dev), 0);
    run_process([] {
        int ro = open_clock(orvek::O_RDONLY);
        int rw = open_clock(orvek::O_RDWR);
        EXPECT_EQ(tc.opens, 2);
        EXPECT_EQ(call(orvek::sys_clock_gettime, id_of(ro), TIMESPEC), 0);
        auto ts = get<orvek::user_timespec64>(TIMESPEC);
        EXPECT_EQ(ts.tv_sec, 42);
        EXPECT_EQ(ts.tv_nsec, 7);
        EXPECT_EQ(call(orvek::sys_clock_getres, id_of(ro), TIMESPEC), -EOPNOTSUPP);

        put(TIMESPEC, orvek::user_timespec64{100, 5});
        EXPECT_EQ(call(orvek::sys_clock_settime, id_of(ro), TIMESPEC), -EACCES) << "read-only descriptor";
        EXPECT_EQ(call(orvek::sys_clock_settime, id_of(rw), TIMESPEC), 0);
        EXPECT_EQ(tc.set_to.tv_sec, 100);
        put(TIMESPEC, orvek::user_timespec64{100, 1000000000});
        EXPECT_EQ(call(orvek::sys_clock_settime, id_of(rw), TIMESPEC), -EINVAL);

        orvek::timex tx{};
        put(TIMEX, tx);
        tc.adj_modes = 99;
        EXPECT_EQ(call(orvek::sys_clock_adjtime, id_of(ro), TIMEX), 0) << "a query is allowed read-only";
        EXPECT_EQ(tc.adj_modes, 0u);
        tx.modes = orvek::ADJ_FREQUENCY;
        put(TIMEX, tx);
        EXPECT_EQ(call(orvek::sys_clock_adjtime, id_of(ro), TIMEX), -EACCES);
        EXPECT_EQ(call(orvek::sys_clock_adjtime, id_of(rw), TIMEX), 0);
        EXPECT_EQ(tc.adj_modes, orvek::ADJ_FREQUENCY);

        // Clock devices have no timers and no sleeps.
        EXPECT_EQ(call(orvek::sys_timer_create, id_of(rw), 0, TIMER_ID), -EOPNOTSUPP);
        put(TIMESPEC, orvek::user_timespec64{0, 1});
        EXPECT_EQ(call(orvek::sys_clock_nanosleep, id_of(rw), 0, TIMESPEC, 0), -EOPNOTSUPP);
        // Only ids whose low three bits are 3 name a device: with bit 2 set
        // as well the id is a CPU clock of the sample kind 3, which none is.
        EXPECT_EQ(call(orvek::sys_clock_gettime, id_of(ro) | 4, TIMESPEC), -EINVAL);
        EXPECT_EQ(call(orvek::sys_timer_create, ~0u, 0, TIMER_ID), -EINVAL);
        EXPECT_EQ(call(orvek::sys_clock_nanosleep, ~0u, 0, TIMESPEC, 0), -EINVAL);

        // Descriptors that are not clock devices.
        static const orvek::file_operations plain = {};
        orvek::file* other = orvek::anon_inode_getfile("other", &plain, nullptr, orvek::O_RDWR);
        int ofd = orvek::get_unused_fd_flags(0);
        orvek::fd_install(unsigned(ofd), other);
        EXPECT_EQ(call(orvek::sys_clock_gettime, id_of(ofd), TIMESPEC), -EINVAL);
        EXPECT_EQ(call(orvek::sys_clock_gettime, id_of(60), TIMESPEC), -EINVAL) << "not open";
        EXPECT_EQ(orvek::close_fd(unsigned(ofd)), 0);

        // The driver goes away with a file still open.
        orvek::posix_clock_unregister(&tc.clock);
        EXPECT_EQ(call(orvek::sys_clock_gettime, id_of(ro), TIMESPEC), -ENODEV);
        orvek::file* f = orvek::fget(unsigned(ro));
        EXPECT_EQ(orvek::posix_clock_poll(f, nullptr), 0x8u);
        EXPECT_EQ(orvek::posix_clock_read(f, nullptr, 0, nullptr), -ENODEV);
        EXPECT_EQ(orvek::posix_clock_ioctl(f, 1, 0), -ENODEV);
        orvek::fput(f);
        EXPECT_EQ(orvek::close_fd(unsigned(ro)), 0);
        EXPECT_EQ(orvek::close_fd(unsigned(rw)), 0);
    });
    EXPECT_EQ(tc.releases, 2) << "closing works on a zombie clock";
}

// A device that cannot be added (it has no name) fails the registration,
// and the report names the device's own number.
TEST_F(ClockDevices, AFailedRegistrationReportsTheDevicesNumber)
{
    static orvek::posix_clock clock{};
    static orvek::device dev{};
    orvek::device_initialize(&dev);
    dev.release = [](orvek::device*) {};
    dev.devt = orvek::MKDEV(240, 7);
    libtest::log_capture log;
    EXPECT_EQ(orvek::posix_clock_register(&clock, &dev), -EINVAL);
    EXPECT_NE(log.text().find("unable to add device 240:7"), std::string::npos) << log.text();
    orvek::put_device(&dev);
}

}  // namespace
