// The chip file on the tests' own chip, through a device node: the chip and
// line records byte for byte at their offsets, watches and the change
// records they queue, reads in whole records, the 32-record queue, and a
// chip removed under an open file.
#include <cstring>
#include <string>
#include <vector>

#include "chip_file.h"
#include "gpio_support.h"
#include "gpiolib-cdev.h"
#include "support/run_in_task.h"

#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/kthread.h>
#include <orvek/poll.h>
#include <orvek/stat.h>
#include <orvek/uaccess.h>

using namespace orvek;
using namespace gpio_test;

namespace {

// A request as the look-up makes it: requested, then announced.
void take(gpio_desc* desc, const std::string& label)
{
    ASSERT_EQ(gpiod_request(desc, label.c_str()), 0);
    // A request has to be announced by hand, while gpiod_free() is enough for a release: the watch
    // test reads a released record without such a call.
    gpiod_line_state_notify(desc, GPIO_LINE_CHANGED_REQUESTED);
}

bytes lineinfo_request(u32 offset)
{
    // Everything but the offset at byte 64 stays 0. That matters because the chip file refuses a
    // request with set bytes near its end.
    bytes b(256, 0);
    put32(b, 64, offset);
    return b;
}

struct ChipFile : ::testing::Test {
    gpio_test_chip chip;
    // One entry for each of the 8 lines; null marks a line without a name, whose record then has
    // an empty name.
    const char* names[8] = {"zero", "one", nullptr, "three", nullptr, nullptr, nullptr, nullptr};
    void SetUp() override
    {
        chip.setup("cdev-chip", 8);
        // The names go in between setup() and add(), so they are there when the chip is
        // registered.
        chip.gc.names = names;
        ASSERT_EQ(chip.add(), 0);
    }
};

TEST_F(ChipFile, ChipAndLineRecords)
{
    open_chip c(&chip.gc);
    ASSERT_NE(c.f, nullptr);
    // Filled with 0xee so that a byte the call leaves unwritten shows up against the zeroed record
    // it is compared with.
    bytes info(68, 0xee);
    ASSERT_EQ(c.ioctl(CHIP_GET_INFO, info), 0);
    bytes want(68, 0);
    put_str(want, 0, dev_name(&chip.gc.gpiodev->dev));
    put_str(want, 32, "cdev-chip");
    // The number of lines follows two 32-byte strings, name and label, which gives 32 + 32 + 4 =
    // 68 bytes.
    put32(want, 64, 8);
    EXPECT_EQ(info, want);

    ASSERT_EQ(gpiod_request(chip.desc(1), "holder"), 0);
    ASSERT_EQ(gpiod_direction_output(chip.desc(1), 1), 0);
    gpiod_toggle_active_low(chip.desc(1));
    bytes line = lineinfo_request(1);
    ASSERT_EQ(c.ioctl(CHIP_GET_LINEINFO, line), 0);
    want.assign(256, 0);
    put_str(want, 0, "one");
    put_str(want, 32, "holder");
    put32(want, 64, 1);
    // The flags are a 64-bit value at byte 72. Bytes 68 to 71, between them and the offset, must
    // be 0 here.
    put64(want, 72, LINE_FLAG_USED | LINE_FLAG_OUTPUT | LINE_FLAG_ACTIVE_LOW);
    EXPECT_EQ(line, want);
    gpiod_free(chip.desc(1));

    line = lineinfo_request(2);
    ASSERT_EQ(c.ioctl(CHIP_GET_LINEINFO, line), 0);
    want.assign(256, 0);
    put32(want, 64, 2);
    put64(want, 72, LINE_FLAG_INPUT);
    EXPECT_EQ(line, want) << "a free input without a name";

    struct bad {
        size_t at;
        u32 value;
        long result;
    };
    // Offset 8 is one past the last line, as 8 lines run from 0 to 7. The words at 240 and 252 lie
    // at the end of the record and must be 0. Reading and watching refuse all three alike.
    for (bad b : {bad{64, 8, -EINVAL}, bad{240, 1, -EINVAL}, bad{252, 1, -EINVAL}}) {
        line = lineinfo_request(0);
        put32(line, b.at, b.value);
        EXPECT_EQ(c.ioctl(CHIP_GET_LINEINFO, line), b.result) << b.at;
        EXPECT_EQ(c.ioctl(CHIP_WATCH_LINEINFO, line), b.result) << b.at;
    }
    // 0x10 stands for a user address with nothing mapped, so copying the argument fails.
    EXPECT_EQ(c.ioctl_at(CHIP_GET_INFO, 0x10), -EFAULT);
    EXPECT_EQ(c.ioctl_at(CHIP_GET_LINEINFO, 0x10), -EFAULT);
    EXPECT_EQ(c.ioctl_at(CHIP_UNWATCH_LINEINFO, 0x10), -EFAULT);
    bytes none;
    EXPECT_EQ(c.ioctl(0x4044B402, none), -EINVAL) << "no such command";
}

TEST_F(ChipFile, WatchesQueueChangeRecords)
{
    open_chip c(&chip.gc);
    ASSERT_NE(c.f, nullptr);
    bytes line = lineinfo_request(3);
    ASSERT_EQ(c.ioctl(CHIP_WATCH_LINEINFO, line), 0);
    EXPECT_EQ(get32(line, 64), 3u);
    EXPECT_EQ(c.ioctl(CHIP_WATCH_LINEINFO, line), -EBUSY) << "watched already";
    EXPECT_EQ(c.poll() & EPOLLIN, 0u);

    // Taken before the first request, as a lower bound for the time stamp in its record.
    u64 before = ktime_get_ns();
    take(chip.desc(3), "watcher");
    take(chip.desc(4), "unwatched");  // no record for a line not watched
    gpiod_free(chip.desc(3));
    gpiod_free(chip.desc(4));
    take(chip.desc(3), "again");
    EXPECT_EQ(c.poll() & (EPOLLIN | EPOLLRDNORM), EPOLLIN | EPOLLRDNORM);

    bytes got;
    // A record has 288 bytes: 256 of line information, 8 of time stamp, 4 for the kind of change
    // and 20 reserved. One byte less is refused instead of being cut.
    EXPECT_EQ(c.read(287, &got), -EINVAL);
    // 600 bytes have room for two records, and the 24 left over stay unused.
    ASSERT_EQ(c.read(600, &got), 576) << "two whole records";
    EXPECT_EQ(get32(got, 264), LINE_CHANGED_REQUESTED);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&got[32])), "watcher");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&got[0])), "three");
    u64 flags;
    std::memcpy(&flags, &got[72], 8);
    EXPECT_EQ(flags, LINE_FLAG_USED | LINE_FLAG_INPUT);
    u64 stamp;
    std::memcpy(&stamp, &got[256], 8);
    EXPECT_GE(stamp, before);
    // The second record starts at byte 288, so its kind of change is at 552.
    EXPECT_EQ(get32(got, 288 + 264), LINE_CHANGED_RELEASED);
    EXPECT_EQ(got[288 + 32], 0) << "released: no consumer";
    for (size_t i = 268; i < 288; i++)
        EXPECT_EQ(got[i], 0) << "reserved byte " << i;

    ASSERT_EQ(c.read(288, &got), 288) << "the third stayed queued";
    EXPECT_EQ(get32(got, 264), LINE_CHANGED_REQUESTED);
    gpiod_free(chip.desc(3));
    // Takes the release record just queued, so that the queue is empty for the check that follows.
    ASSERT_EQ(c.read(288, &got), 288);

    // Without this flag a read from an empty queue sleeps, and the test would hang.
    c.f->f_flags |= O_NONBLOCK;
    EXPECT_EQ(c.read(288, &got), -EAGAIN);
    // Unlike watching, this command takes only the 4-byte offset, not a whole record.
    bytes off(4, 0);
    put32(off, 0, 3);
    EXPECT_EQ(c.ioctl(CHIP_UNWATCH_LINEINFO, off), 0);
    EXPECT_EQ(c.ioctl(CHIP_UNWATCH_LINEINFO, off), -EBUSY) << "not watched";
    put32(off, 0, 8);
    EXPECT_EQ(c.ioctl(CHIP_UNWATCH_LINEINFO, off), -EINVAL);
    take(chip.desc(3), "late");
    EXPECT_EQ(c.read(288, &got), -EAGAIN) << "no record once unwatched";
    gpiod_free(chip.desc(3));
}

TEST_F(ChipFile, TheQueueKeepsTheOldest32)
{
    // Non-blocking, so that the loop emptying the queue ends with -EAGAIN instead of going to
    // sleep.
    open_chip c(&chip.gc, O_RDWR | O_NONBLOCK);
    ASSERT_NE(c.f, nullptr);
    bytes line = lineinfo_request(0);
    ASSERT_EQ(c.ioctl(CHIP_WATCH_LINEINFO, line), 0);
    // Each round queues two records, requested and released, so 20 rounds make 40 for a queue of
    // 32.
    for (int i = 0; i < 20; i++) {
        take(chip.desc(0), "user-" + std::to_string(i));
        gpiod_free(chip.desc(0));
    }
    bytes got, part;
    // 4096 / 288 is a little over 14, so one read gives 14 records or 4032 bytes. The loop then
    // collects 14 and 4 more.
    ASSERT_EQ(c.read(4096, &got), 14 * 288) << "as many whole records as fit";
    while (c.read(4096, &part) > 0)
        got.insert(got.end(), part.begin(), part.end());
    ASSERT_EQ(got.size(), 32u * 288) << "the newest 8 were lost";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&got[32])), "user-0");
    // Round n has its request at record 2n, so record 30 belongs to round 15. Rounds 16 to 19 are
    // the 8 lost records.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&got[30 * 288 + 32])), "user-15");
    EXPECT_EQ(c.read(288, &got), -EAGAIN);
    take(chip.desc(0), "after");
    ASSERT_EQ(c.read(288, &got), 288) << "recorded again once read";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&got[32])), "after");
    gpiod_free(chip.desc(0));
}

TEST_F(ChipFile, ARemovedChipAnswersNoMore)
{
    open_chip c(&chip.gc);
    ASSERT_NE(c.f, nullptr);
    bytes line = lineinfo_request(0);
    ASSERT_EQ(c.ioctl(CHIP_WATCH_LINEINFO, line), 0);
    // Saved before the removal, to check at the end that a new chip gets the same numbers.
    int base = chip.base();
    chip.remove();
    EXPECT_EQ(c.poll(), EPOLLHUP | EPOLLERR);
    bytes info(68, 0);
    EXPECT_EQ(c.ioctl(CHIP_GET_INFO, info), -ENODEV);
    bytes got;
    EXPECT_EQ(c.read(288, &got), -ENODEV);
    file* again = filp_open(c.path.c_str(), O_RDWR, 0);
    EXPECT_TRUE(IS_ERR(again)) << "the node leads nowhere";
    if (!IS_ERR(again))
        filp_close(again, nullptr);
    // Closed by hand, as the open file still holds the device and its numbers would not be free
    // for the next chip.
    c.close();
    init_unlink(c.path.c_str());
    // The last close drops the device: the numbers are free again.
    gpio_test_chip next;
    ASSERT_EQ(next.add("next", 8), 0);
    EXPECT_EQ(next.base(), base);
}

// A reader asleep for changes lets the chip go, and wakes to -ENODEV.
TEST_F(ChipFile, ASleepingReaderWakesAtRemoval)
{
    open_chip c(&chip.gc);
    ASSERT_NE(c.f, nullptr);
    bytes line = lineinfo_request(5);
    ASSERT_EQ(c.ioctl(CHIP_WATCH_LINEINFO, line), 0);
    // Both start at 1, which neither read is expected to return, so an unfinished read can be told
    // from a finished one.
    ssize_t results[2] = {1, 1};
    int done = 0;
    // The thread uses the test's locals by reference, so it must have ended before the test
    // returns.
    task_struct* t = test_support::spawn_kthread(
        [&] {
            bytes got;
            results[0] = c.read(288, &got);
            done++;
            results[1] = c.read(288, &got);
            done++;
        },
        "gpio-reader", true);
    ASSERT_NE(t, nullptr);
    // Gives the reader time to reach the empty queue; the request below should find it asleep.
    schedule_timeout_uninterruptible(2);
    EXPECT_EQ(done, 0) << "asleep on an empty queue";
    take(chip.desc(5), "wakes");
    // The wait is bounded, so a missed wake-up fails the checks instead of hanging the test.
    for (int i = 0; i < 100 && done < 1; i++)
        schedule_timeout_uninterruptible(1);
    EXPECT_EQ(results[0], 288) << "woken by the record";
    schedule_timeout_uninterruptible(2);
    EXPECT_EQ(done, 1) << "asleep again";
    // Fetched before the removal, because the line is still requested when the chip goes and has
    // to be freed through this pointer afterwards.
    gpio_desc* held = chip.desc(5);
    chip.remove();
    for (int i = 0; i < 100 && done < 2; i++)
        schedule_timeout_uninterruptible(1);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(results[1], -ENODEV);
    kthread_stop(t);
    gpiod_free(held);
}

}  // namespace
