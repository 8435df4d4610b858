// FIFO special files: opening waits for a partner, the non-blocking forms,
// poll's view of a reader that never saw a writer, and the pipe living only
// while the FIFO is open.
#include "pipe_support.h"

namespace {

using namespace orvek;
using pipetest::PipeTest;

class Fifo : public PipeTest {
protected:
    void SetUp() override
    {
        PipeTest::SetUp();
        ASSERT_EQ(mknod("/fifo", umode_t(S_IFIFO | 0666)), 0);
        fifo = ino("/fifo");
        ASSERT_NE(fifo, nullptr);
        EXPECT_EQ(fifo->i_fop, &pipe_fops);
    }
    inode* fifo = nullptr;

    file* must_open(unsigned flags)
    {
        int err = 0;
        file* f = open_fifo("/fifo", flags, &err);
        EXPECT_EQ(err, 0) << std::hex << flags;
        return f;
    }
    void put(file* f)
    {
        fput(f);
        settle();
    }
};

TEST_F(Fifo, NonBlockingOpens)
{
    int err = 0;
    EXPECT_EQ(open_fifo("/fifo", O_WRONLY | O_NONBLOCK, &err), nullptr);
    EXPECT_EQ(err, -ENXIO) << "no reader";
    EXPECT_EQ(fifo->i_pipe, nullptr) << "the failed open leaves no pipe";

    file* rd = must_open(O_RDONLY | O_NONBLOCK);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(vfs_poll(rd, nullptr), 0u) << "no hang-up before any writer came";
    char buf[8];
    EXPECT_EQ(__kernel_read(rd, buf, sizeof buf, nullptr), 0) << "no writer: end of file";
    // A writer can open now, without waiting.
    file* wr = must_open(O_WRONLY | O_NONBLOCK);
    ASSERT_NE(wr, nullptr);
    EXPECT_EQ(__kernel_write(wr, "fifo", 4, nullptr), 4);
    EXPECT_EQ(vfs_poll(rd, nullptr), EPOLLIN | EPOLLRDNORM);
    put(wr);
    EXPECT_EQ(vfs_poll(rd, nullptr), EPOLLIN | EPOLLRDNORM | EPOLLHUP) << "the writer came and went";
    EXPECT_EQ(__kernel_read(rd, buf, sizeof buf, nullptr), 4);
    put(rd);
    EXPECT_EQ(fifo->i_pipe, nullptr) << "the pipe goes with its last user";
}

TEST_F(Fifo, DataLeftInAClosedFifoIsGone)
{
    file* rw = must_open(O_RDWR);
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(__kernel_write(rw, "lost", 4, nullptr), 4);
    put(rw);
    file* again = must_open(O_RDWR | O_NONBLOCK);
    ASSERT_NE(again, nullptr);
    char buf[8];
    EXPECT_EQ(__kernel_read(again, buf, sizeof buf, nullptr), -EAGAIN);
    put(again);
}

TEST_F(Fifo, AReadWriteOpenNeverWaits)
{
    // Neither end has a partner, yet the open returns.
    file* rw = must_open(O_RDWR);
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(vfs_poll(rw, nullptr), EPOLLOUT | EPOLLWRNORM);
    // A blocking reader finds the writer already there.
    file* rd = must_open(O_RDONLY);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(__kernel_write(rw, "both", 4, nullptr), 4);
    char buf[8];
    EXPECT_EQ(__kernel_read(rd, buf, sizeof buf, nullptr), 4);
    put(rd);
    put(rw);
}

TEST_F(Fifo, BlockingOpensWaitForAPartner)
{
    struct {
        unsigned waiter, partner;
    } rows[] = {
        {O_RDONLY, O_WRONLY},
        {O_WRONLY, O_RDONLY},
        {O_RDONLY, O_RDWR},
    };
    for (auto& row : rows) {
        file* waited = nullptr;
        int waited_err = 1;
        bool opened = false;
        spawn([&] {
            waited = open_fifo("/fifo", row.waiter, &waited_err);
            opened = true;
        });
        sleep_ms(50);
        EXPECT_FALSE(opened) << "still waiting for a partner";
        file* partner = must_open(row.partner);
        ASSERT_NE(partner, nullptr);
        sleep_ms(20);
        EXPECT_TRUE(opened);
        EXPECT_EQ(waited_err, 0);
        ASSERT_NE(waited, nullptr);
        file* wr = row.waiter == O_WRONLY ? waited : partner;
        file* rd = row.waiter == O_WRONLY ? partner : waited;
        EXPECT_EQ(__kernel_write(wr, "pair", 4, nullptr), 4);
        char buf[8];
        EXPECT_EQ(__kernel_read(rd, buf, sizeof buf, nullptr), 4);
        put(waited);
        put(partner);
        EXPECT_EQ(fifo->i_pipe, nullptr);
    }
}

TEST_F(Fifo, AWaitSeesAPartnerThatCameAndWent)
{
    // The writer opens and closes while the reader waits: the reader's open
    // still succeeds, as a writer did come.
    file* rd = nullptr;
    int err = 1;
    bool opened = false;
    spawn([&] {
        rd = open_fifo("/fifo", O_RDONLY, &err);
        opened = true;
    });
    sleep_ms(20);
    ASSERT_FALSE(opened);
    // A writer opens and closes at once; the waiting reader may only run
    // after it has gone.
    file* wr = must_open(O_WRONLY);
    ASSERT_NE(wr, nullptr);
    put(wr);
    sleep_ms(20);
    EXPECT_TRUE(opened);
    EXPECT_EQ(err, 0);
    ASSERT_NE(rd, nullptr);
    put(rd);
}

TEST_F(Fifo, ASignalEndsTheWait)
{
    for (unsigned mode : {O_RDONLY, O_WRONLY}) {
        file* f = nullptr;
        int err = 0;
        bool opened = false;
        task_struct* t = spawn([&] {
            f = open_fifo("/fifo", mode, &err);
            opened = true;
            clear_signals();
        });
        sleep_ms(20);
        ASSERT_FALSE(opened);
        poke(t);
        sleep_ms(20);
        EXPECT_TRUE(opened);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(err, -ERESTARTSYS) << mode;
        settle();
        EXPECT_EQ(fifo->i_pipe, nullptr) << "the interrupted opener leaves nothing behind";
    }
}

}  // namespace
