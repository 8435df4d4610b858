// Reading and writing a tty file: the 64-byte read staging, the 2048-byte
// write chunks, faults in user memory, the write lock, and the answers of a
// tty that has an I/O error or was hung up.
#include <orvek/errno.h>
#include <orvek/poll.h>

#include "lib/test_support.h"
#include "tty_io_fixture.h"

namespace {

using namespace ttyio;

// Reads and writes through a serial line's file and checks how the requests are cut up on their
// way to the discipline, and what the caller gets back when a part fails. The discipline record ld
// supplies the input and errors and keeps the size of each request along with the text written.
// SetUp resets the records and opens f_, and TearDown closes it, so tests that set tty flags by
// hand clear them again.
class TtyRw : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        drv = {};
        ld = {};
        driver_ops = full_driver_ops();
        f_ = open_serial();
        ASSERT_NE(f_, nullptr);
        tty_ = tty_of(f_);
    }
    void TearDown() override { close_file(f_); }

    // Fills user memory with the alphabet over and over and keeps a copy in pattern_. As 2048 is
    // no multiple of 26, a chunk that is repeated, lost or swapped changes the text and fails the
    // comparison.
    void fill_user(unsigned long at, size_t n)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = char('a' + i % 26);
        put_bytes(at, s.data(), n);
        pattern_ = s;
    }

    orvek::file* f_ = nullptr;
    orvek::tty_struct* tty_ = nullptr;
    std::string pattern_;
};

TEST_F(TtyRw, ReadTakesTheDisciplineInStepsOf64)
{
    ld.input = std::string(100, 'x');
    ld.input[99] = 'z';
    EXPECT_EQ(read_at(f_, UBASE, 100), 100);
    // The 100 bytes are asked for as 64 and then the remaining 36. The z at the end shows that the
    // last byte lands at offset 99.
    EXPECT_EQ(ld.read_sizes, (std::vector<size_t>{64, 36}));
    EXPECT_EQ(get<char>(UBASE + 99), 'z');
}

TEST_F(TtyRw, ReadOverflowVoidsWhatWasCopied)
{
    ld.input = std::string(70, 'x');
    // The error comes after 70 bytes have been delivered. -EOVERFLOW replaces that count, so the
    // caller cannot take the bytes for valid input.
    ld.read_error = -EOVERFLOW;
    EXPECT_EQ(read_at(f_, UBASE, 200), -EOVERFLOW);

    // Any other error after data leaves the data as the result.
    ld.input = std::string(70, 'x');
    ld.read_error = -EAGAIN;
    EXPECT_EQ(read_at(f_, UBASE, 200), 70);
}

TEST_F(TtyRw, ReadIntoPartlyMissingMemoryReturnsWhatFitted)
{
    ld.input = std::string(100, 'x');
    // Only 30 bytes are mapped from here to UEND, so the count stops there. With no room at all
    // the result is -EFAULT.
    EXPECT_EQ(read_at(f_, UEND - 30, 100), 30);
    ld.input = std::string(10, 'x');
    EXPECT_EQ(read_at(f_, UEND, 10), -EFAULT);
}

TEST_F(TtyRw, WritesGoToTheDisciplineInChunks)
{
    struct {
        bool no_split;
        std::vector<size_t> sizes;
    } const cases[] = {
        {false, {2048, 2048, 904}},
        {true, {5000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_split);
        ld = {};
        if (c.no_split)
            orvek::set_bit(orvek::TTY_NO_WRITE_SPLIT, &tty_->flags);
        fill_user(UBASE, 5000);
        EXPECT_EQ(write_at(f_, UBASE, 5000), 5000);
        EXPECT_EQ(ld.write_sizes, c.sizes);
        EXPECT_EQ(ld.written, pattern_);
        orvek::clear_bit(orvek::TTY_NO_WRITE_SPLIT, &tty_->flags);
    }
}

TEST_F(TtyRw, FirstSmallWriteMakesA1024ByteBuffer)
{
    fill_user(UBASE, 10);
    ASSERT_EQ(tty_->write_buf_size, 0);
    EXPECT_EQ(write_at(f_, UBASE, 10), 10);
    EXPECT_EQ(tty_->write_buf_size, 1024);
}

TEST_F(TtyRw, WhatTheDisciplineLeavesIsOfferedAgain)
{
    ld.write_limit = 1000;
    fill_user(UBASE, 3000);
    EXPECT_EQ(write_at(f_, UBASE, 3000), 3000);
    // The discipline takes 1000 bytes at a time. Of 3000 it is offered 2048, then the 2000 left,
    // then the last 1000.
    EXPECT_EQ(ld.write_sizes, (std::vector<size_t>{2048, 2000, 1000}));
    EXPECT_EQ(ld.written, pattern_);
}

TEST_F(TtyRw, WriteFromPartlyMissingMemory)
{
    // The second chunk runs into the missing page: the first one counts.
    fill_user(UEND - 3000, 3000);
    // The second chunk would need another 2048 bytes, but only 952 are mapped. It is dropped
    // whole, so the discipline sees nothing of it.
    EXPECT_EQ(write_at(f_, UEND - 3000, 5000), 2048);
    EXPECT_EQ(ld.write_sizes, (std::vector<size_t>{2048}));
    EXPECT_EQ(write_at(f_, UEND, 10), -EFAULT);
}

TEST_F(TtyRw, NonBlockingWriteWhileAnotherWriterHoldsTheLock)
{
    orvek::file* nb = open_serial(0, orvek::O_RDWR | orvek::O_NOCTTY | orvek::O_NONBLOCK);
    ASSERT_NE(nb, nullptr);
    fill_user(UBASE, 10);
    // nb is open on the same line as f_, so both share this lock. A write through a blocking file
    // would wait here for good, since this thread holds the lock.
    ASSERT_EQ(orvek::tty_write_lock(tty_, false), 0);
    EXPECT_EQ(write_at(nb, UBASE, 10), -EAGAIN);
    orvek::tty_write_unlock(tty_);
    EXPECT_EQ(write_at(nb, UBASE, 10), 10);
    close_file(nb);
}

TEST_F(TtyRw, DriverWithoutWriteRoomIsReportedAndWritten)
{
    driver_ops.write_room = nullptr;
    libtest::log_capture log;
    fill_user(UBASE, 10);
    EXPECT_EQ(write_at(f_, UBASE, 10), 10);
    EXPECT_NE(log.text().find("ttyT ttyT0: missing write_room method\n"), std::string::npos) << log.text();
    EXPECT_EQ(orvek::tty_write_room(tty_), 2048u);
}

TEST_F(TtyRw, IoErrorFailsReadsAndWrites)
{
    orvek::set_bit(orvek::TTY_IO_ERROR, &tty_->flags);
    fill_user(UBASE, 10);
    // Input is ready, so the failing read is due to the flag and not to a lack of data.
    ld.input = "abc";
    EXPECT_EQ(read_at(f_, UBASE, 10), -EIO);
    EXPECT_EQ(write_at(f_, UBASE, 10), -EIO);
    orvek::clear_bit(orvek::TTY_IO_ERROR, &tty_->flags);
}

TEST_F(TtyRw, HungUpFileAnswersForTheDeadLine)
{
    orvek::tty_vhangup(tty_);
    EXPECT_TRUE(orvek::tty_hung_up_p(f_));
    fill_user(UBASE, 10);
    // A read reports end of file, while a write is an error.
    EXPECT_EQ(read_at(f_, UBASE, 10), 0);
    EXPECT_EQ(write_at(f_, UBASE, 10), -EIO);
    EXPECT_EQ(f_->f_op->poll(f_, nullptr), orvek::__poll_t(0x15D));
    EXPECT_EQ(ioctl(f_, orvek::TIOCSPGRP, UBASE), -ENOTTY);
    EXPECT_EQ(ioctl(f_, orvek::TCGETS, UBASE), -EIO);
    EXPECT_EQ(f_->f_op->fasync(3, f_, 1), -ENOTTY);
}

TEST_F(TtyRw, StoppedOutputStartsOnlyWhenNotSuspended)
{
    orvek::stop_tty(tty_);
    // Stopping a stopped line must not reach the driver a second time.
    orvek::stop_tty(tty_);
    EXPECT_EQ(count_of("drv.stop"), 1);
    tty_->flow_tcooff = true;
    orvek::start_tty(tty_);
    EXPECT_FALSE(called("drv.start")) << "suspended by request";
    tty_->flow_tcooff = false;
    orvek::start_tty(tty_);
    EXPECT_TRUE(called("drv.start"));
    EXPECT_FALSE(tty_->flow_stopped);
}

TEST_F(TtyRw, PriorityCharacterPassesAStoppedLine)
{
    orvek::stop_tty(tty_);
    EXPECT_EQ(orvek::tty_send_xchar(tty_, 0x13), 0);
    // The character gets out although output is stopped, and the stop is still in force
    // afterwards.
    EXPECT_EQ(drv.written, "\x13");
    EXPECT_TRUE(tty_->flow_stopped) << "stopped again afterwards";
    orvek::start_tty(tty_);
}

}  // namespace
