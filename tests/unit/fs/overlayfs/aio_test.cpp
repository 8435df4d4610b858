// Asynchronous reads and writes on overlay files: a request the real file
// completes at once returns its result without the caller's completion; a
// request the real file queues completes through the caller's completion
// later, with the position and the overlay inode's size brought up to date.
#include <string>

#include <gtest/gtest.h>

#include <orvek/uio.h>

#include "ovl_mount_fixture.h"

namespace {

using namespace orvek;

// A real file whose requests are held back: it does the work at once but
// reports the request as queued, and the test completes it later.
struct held_request {
    kiocb* iocb = nullptr;
    long result = 0;
};
held_request held;
const file_operations* real_fops;

ssize_t held_read_iter(kiocb* iocb, iov_iter* iter)
{
    held.iocb = iocb;
    held.result = long(real_fops->read_iter(iocb, iter));
    return -EIOCBQUEUED;
}
ssize_t held_write_iter(kiocb* iocb, iov_iter* iter)
{
    held.iocb = iocb;
    held.result = long(real_fops->write_iter(iocb, iter));
    return -EIOCBQUEUED;
}

struct completion_seen {
    int calls = 0;
    long result = 0;
};
completion_seen seen;

void caller_complete(kiocb*, long ret)
{
    seen.calls++;
    seen.result = ret;
}

class OverlayAio : public ovltest::OverlayMount {
protected:
    void SetUp() override
    {
        OverlayMount::SetUp();
        held = {};
        seen = {};
        ASSERT_EQ(mount_ovl(std_opts), 0);
        f_ = filp_open("/m/f", O_RDWR, 0);
        ASSERT_FALSE(IS_ERR(f_));
    }
    void TearDown() override
    {
        if (!IS_ERR_OR_NULL(f_)) {
            real()->f_op = real_fops ? real_fops : real()->f_op;
            fput(f_);
        }
        real_fops = nullptr;
        EXPECT_EQ(umount(), 0);
        OverlayMount::TearDown();
    }

    file* real() { return static_cast<file*>(f_->private_data); }

    // Makes the real file hold its requests back.
    void hold_real_requests()
    {
        static file_operations fops;
        real_fops = real()->f_op;
        fops = *real_fops;
        fops.read_iter = held_read_iter;
        fops.write_iter = held_write_iter;
        real()->f_op = &fops;
    }

    ssize_t submit(bool write, char* buf, size_t len, loff_t pos)
    {
        iocb_ = {};
        iocb_.ki_filp = f_;
        iocb_.ki_pos = pos;
        iocb_.ki_complete = caller_complete;
        kvec v = {buf, len};
        iov_iter iter;
        iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &v, 1, len);
        return write ? f_->f_op->write_iter(&iocb_, &iter) : f_->f_op->read_iter(&iocb_, &iter);
    }

    file* f_ = nullptr;
    kiocb iocb_ = {};
};

TEST_F(OverlayAio, ARequestCompletedAtOnceReturnsItsResult)
{
    char buf[16] = {};
    EXPECT_EQ(submit(false, buf, sizeof buf, 2), 8);
    EXPECT_EQ(std::string(buf, 8), "wer data");
    EXPECT_EQ(iocb_.ki_pos, 10);
    char more[] = "+more";
    EXPECT_EQ(submit(true, more, 5, 10), 5);
    EXPECT_EQ(iocb_.ki_pos, 15);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(file_inode(f_)->i_size, 15);
    EXPECT_EQ(read_file("/u/f"), "lower data+more");
}

TEST_F(OverlayAio, AQueuedRequestCompletesThroughTheCaller)
{
    hold_real_requests();
    char buf[16] = {};
    ASSERT_EQ(submit(false, buf, sizeof buf, 0), -EIOCBQUEUED);
    ASSERT_NE(held.iocb, nullptr);
    EXPECT_NE(held.iocb, &iocb_);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(iocb_.ki_pos, 0);
    held.iocb->ki_complete(held.iocb, held.result);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.result, 10);
    EXPECT_EQ(iocb_.ki_pos, 10);
    EXPECT_EQ(std::string(buf, 10), "lower data");

    // A write completing later still brings the new size up.
    held = {};
    char more[] = "!!!";
    ASSERT_EQ(submit(true, more, 3, 10), -EIOCBQUEUED);
    ASSERT_NE(held.iocb, nullptr);
    held.iocb->ki_complete(held.iocb, held.result);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.result, 3);
    EXPECT_EQ(iocb_.ki_pos, 13);
    EXPECT_EQ(file_inode(f_)->i_size, 13);
    // Synchronous requests go on from there.
    real()->f_op = real_fops;
    loff_t pos = 13;
    EXPECT_EQ(kernel_write(f_, "?", 1, &pos), 1);
    EXPECT_EQ(read_file("/m/f"), "lower data!!!?");
}

}  // namespace
