// The life of a tty: first open and further opens, settings kept across
// closes, refused opens, /dev/tty and /dev/console, in-kernel opens, the
// final release with its deferred free, and an open that races the final
// close.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/atomic.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/tty.h>

#include "lib/test_support.h"
#include "tty_internal.h"
#include "tty_support.h"

namespace {

using namespace orvek;
using orvek::dev_t;
using tty_test::calls;
using tty_test::dev_inode;
using tty_test::fake_tty_driver;
using tty_test::tty_file;
using strings = std::vector<std::string>;

class Lifecycle : public tty_test::TtyTest {};

TEST_F(Lifecycle, OpensShareOneTtyAndTheLastCloseFreesIt)
{
    fake_tty_driver d("ttyF");
    {
        dev_inode node(d.line(1));
        tty_file a, b;
        ASSERT_EQ(a.open(node), 0);
        tty_struct* tty = a.tty();
        EXPECT_STREQ(tty->name, "ttyF1");
        EXPECT_EQ(tty->index, 1);
        EXPECT_EQ(tty->count, 1);
        EXPECT_EQ(d.tty(1), tty);
        EXPECT_EQ(d.fake().ports[1].itty, tty);
        EXPECT_TRUE(test_bit(TTY_LDISC_OPEN, &tty->flags));
        EXPECT_EQ(a.f.f_op, &tty_fops);
        EXPECT_EQ(calls, (strings{"install ttyF1", "open ttyF1"}));
        ASSERT_EQ(b.open(node), 0);
        EXPECT_EQ(b.tty(), tty);
        EXPECT_EQ(tty->count, 2);
        EXPECT_EQ(tty_test::ldisc_opens, 1) << "one discipline for both files";

        calls.clear();
        a.close();
        EXPECT_EQ(tty->count, 1);
        EXPECT_EQ(calls, (strings{"close ttyF1"}));
        b.close();
        EXPECT_EQ(d.tty(1), nullptr);
        EXPECT_EQ(d.fake().ports[1].itty, nullptr);
        EXPECT_EQ(tty_test::ldisc_closes, 1);
        EXPECT_EQ(calls, (strings{"close ttyF1", "close ttyF1", "shutdown ttyF1"}));
        // The free runs from the workqueue, never in the releasing context.
        wq_boot::run_queued_work();
        EXPECT_EQ(calls.back(), "cleanup ttyF1");
    }
}

TEST_F(Lifecycle, TheSettingOutlivesTheTtyButNotItsDiscipline)
{
    const struct {
        unsigned long flags;
        bool kept;
    } cases[] = {{0, true}, {TTYD_RESET_TERMIOS, false}};
    for (const auto& c : cases) {
        fake_tty_driver d("ttyK", 1, c.flags);
        dev_inode node(d.line(0));
        {
            tty_file a;
            ASSERT_EQ(a.open(node), 0);
            a.tty()->termios.c_iflag |= orvek::IXOFF;
            a.tty()->termios.c_line = 5;
            a.tty()->termios.c_cflag = (a.tty()->termios.c_cflag & ~orvek::CBAUD) | orvek::B9600;
        }
        wq_boot::run_queued_work();
        tty_file b;
        ASSERT_EQ(b.open(node), 0);
        const kernel_termios& t = b.tty()->termios;
        EXPECT_EQ(bool(t.c_iflag & orvek::IXOFF), c.kept) << c.flags;
        EXPECT_EQ(t.c_line, orvek::N_TTY) << "the discipline restarts from the driver's";
        EXPECT_EQ(t.c_ospeed, c.kept ? 9600u : 38400u);
        EXPECT_EQ(t.c_ispeed, t.c_ospeed) << "an input code of 0 is the output speed";
    }
}

TEST_F(Lifecycle, AnExclusiveLineAdmitsOnlyAnAdministrator)
{
    fake_tty_driver d("ttyX", 1);
    dev_inode node(d.line(0));
    tty_file a, b, c;
    ASSERT_EQ(a.open(node), 0);
    set_bit(TTY_EXCLUSIVE, &a.tty()->flags);
    {
        tty_test::unprivileged user;
        EXPECT_EQ(b.open(node), -EBUSY);
    }
    EXPECT_EQ(a.tty()->count, 1) << "the refused open left nothing behind";
    EXPECT_EQ(c.open(node), 0);
    EXPECT_EQ(a.tty()->count, 2);
}

TEST_F(Lifecycle, RefusedFirstOpensReleaseTheHalfMadeTty)
{
    libtest::log_capture log;
    {
        // A driver without an open operation.
        static constexpr tty_driver_ops no_open = {.write = tty_test::fake_write};
        fake_tty_driver d("ttyO", 1, 0, &no_open);
        dev_inode node(d.line(0));
        tty_file a;
        EXPECT_EQ(a.open(node), -ENODEV);
        EXPECT_EQ(d.tty(0), nullptr);
        EXPECT_EQ(a.f.private_data, nullptr);
    }
    {
        // A driver that gives its line no port.
        fake_tty_driver d("ttyP", 1, 0, &tty_test::fake_ops, false);
        dev_inode node(d.line(0));
        tty_file a;
        EXPECT_EQ(a.open(node), -EINVAL);
        EXPECT_EQ(d.tty(0), nullptr);
        wq_boot::run_queued_work();
        EXPECT_EQ(calls, (strings{"install ttyP0", "shutdown ttyP0", "cleanup ttyP0"}));
    }
    EXPECT_NE(log.text().find("tty_init_dev: ttyP driver does not set tty->port. This would crash the kernel. "
                              "Fix the driver!\n"),
              std::string::npos)
        << log.text();
    {
        // A discipline that fails to open.
        fake_tty_driver d("ttyL", 1);
        tty_test::ldisc_open_result = -ENOSPC;
        dev_inode node(d.line(0));
        tty_file a;
        EXPECT_EQ(a.open(node), -ENOSPC);
        EXPECT_EQ(d.tty(0), nullptr);
        tty_test::ldisc_open_result = 0;
        EXPECT_EQ(a.open(node), 0) << "the slot was cleared";
    }
    EXPECT_NE(log.text().find("ttyL ttyL0: ldisc open failed (-28), clearing slot 0\n"), std::string::npos)
        << log.text();
    {
        // The driver's open fails: the file is released again.
        fake_tty_driver d("ttyE", 1);
        d.fake().open_result = -EIO;
        dev_inode node(d.line(0));
        tty_file a;
        EXPECT_EQ(a.open(node), -EIO);
        EXPECT_EQ(d.tty(0), nullptr);
        EXPECT_EQ(calls, (strings{"install ttyE0", "open ttyE0", "close ttyE0", "shutdown ttyE0"}));
    }
}

TEST_F(Lifecycle, APseudoTerminalMasterCannotBeReopened)
{
    fake_tty_driver d("ptyZ", 1);
    d->type = TTY_DRIVER_TYPE_PTY;
    d->subtype = PTY_TYPE_MASTER;
    dev_inode node(d.line(0));
    tty_file a, b;
    ASSERT_EQ(a.open(node), 0);
    EXPECT_EQ(b.open(node), -EIO);
    EXPECT_EQ(a.tty()->count, 1);
}

TEST_F(Lifecycle, DevTtyIsTheControllingTerminalOpenedNonBlockingWhileTheDriverOpens)
{
    fake_tty_driver d("ttyT", 1);
    dev_inode line(d.line(0));
    dev_inode dev_tty(MKDEV(5, 0));
    tty_file ctty, via;
    EXPECT_EQ(via.open(dev_tty), -ENXIO) << "no controlling terminal";

    ASSERT_EQ(ctty.open(line), 0);
    // The controlling terminal as the job-control code records it.
    current->signal->tty = tty_kref_get(ctty.tty());
    ASSERT_EQ(via.open(dev_tty, O_RDWR), 0);
    EXPECT_EQ(via.tty(), ctty.tty());
    EXPECT_EQ(ctty.tty()->count, 2);
    EXPECT_TRUE(d.fake().open_flags & O_NONBLOCK);
    EXPECT_FALSE(via.f.f_flags & O_NONBLOCK);
    tty_kref_put(current->signal->tty);
    current->signal->tty = nullptr;
}

TEST_F(Lifecycle, DevConsoleWithoutAConsoleDeviceIsNoDevice)
{
    dev_inode console(MKDEV(5, 1));
    tty_file f;
    EXPECT_EQ(f.open(console), -ENODEV);
}

TEST_F(Lifecycle, KernelOpens)
{
    fake_tty_driver d("ttyQ", 2);
    dev_inode node(d.line(0));

    EXPECT_EQ(tty_kopen_shared(d.line(0)), nullptr) << "nothing open yet";
    tty_struct* k = tty_kopen_exclusive(d.line(0));
    ASSERT_FALSE(IS_ERR(k));
    tty_unlock(k);
    EXPECT_TRUE(tty_port_kopened(k->port));
    EXPECT_EQ(tty_kopen_exclusive(d.line(0)), ERR_PTR(-EBUSY));
    tty_file f;
    EXPECT_EQ(f.open(node), -EBUSY) << "user opens of a kernel-opened line are refused";
    tty_struct* shared = tty_kopen_shared(d.line(0));
    EXPECT_EQ(shared, k);
    tty_kref_put(shared);
    // A driver that finds its ttys itself cannot be opened from the kernel.
    EXPECT_EQ(tty_kopen_shared(MKDEV(5, 1)), ERR_PTR(-ENODEV));

    tty_kclose(k);
    EXPECT_EQ(d.tty(0), nullptr);
    EXPECT_FALSE(tty_port_kopened(&d.fake().ports[0]));
    EXPECT_EQ(f.open(node), 0);
}

TEST_F(Lifecycle, HungUpFilesAnswerAsADeadLine)
{
    fake_tty_driver d("ttyH", 1);
    dev_inode node(d.line(0));
    tty_file f;
    ASSERT_EQ(f.open(node), 0);
    EXPECT_FALSE(tty_hung_up_p(&f.f));
    tty_vhangup(f.tty());
    ASSERT_TRUE(tty_hung_up_p(&f.f));
    const file_operations* op = f.f.f_op;
    EXPECT_EQ(op->read_iter(nullptr, nullptr), 0) << "end of file";
    EXPECT_EQ(op->write_iter(nullptr, nullptr), -EIO);
    EXPECT_EQ(op->poll(&f.f, nullptr), 0x15Du);
    EXPECT_EQ(op->unlocked_ioctl(&f.f, orvek::TIOCSPGRP, 0), -ENOTTY);
    EXPECT_EQ(op->unlocked_ioctl(&f.f, orvek::TIOCGPGRP, 0), -EIO);
    EXPECT_EQ(op->fasync(3, &f.f, 1), -ENOTTY);
    EXPECT_EQ(op->release, &tty_release);
    // A new open of the line clears the hung-up state.
    tty_file g;
    ASSERT_EQ(g.open(node), 0);
    EXPECT_FALSE(test_bit(TTY_HUPPED, &g.tty()->flags));
    EXPECT_NE(g.tty()->ldisc, nullptr) << "the discipline is made again from the setting";
}

TEST_F(Lifecycle, ACountThatDisagreesWithTheFilesIsReported)
{
    fake_tty_driver d("ttyC", 1);
    dev_inode node(d.line(0));
    tty_file f;
    ASSERT_EQ(f.open(node), 0);
    libtest::log_capture log;
    check_tty_count(f.tty(), "tty_test");
    EXPECT_EQ(log.text(), "");
    f.tty()->count = 3;
    check_tty_count(f.tty(), "tty_test");
    EXPECT_NE(log.text().find("ttyC ttyC0: tty_test: tty->count(3) != (#fd's(1) + #kopen's(0))\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(f.tty()->count, 3) << "only reported";
    f.tty()->count = 1;
}

// The last close of a line a reader still sleeps on wakes the reader, says
// so once, and checks again after pauses of 0, 1 and 3 ticks while the
// reader keeps coming back.
TEST_F(Lifecycle, TheLastCloseWaitsForSleepingReadersWithGrowingPauses)
{
    fake_tty_driver d("ttyV", 1);
    dev_inode node(d.line(0));
    auto* f = new tty_file;
    ASSERT_EQ(f->open(node), 0);
    static tty_struct* tty;
    static std::vector<unsigned long> wakes;
    tty = f->tty();
    wakes.clear();
    // The reader stays on the queue across three wake-ups, then leaves.
    wq_boot::spawn([] {
        wait_entry entry;
        init_waitqueue_entry(&entry, current);
        add_wait_queue(&tty->read_wait, &entry);
        while (wakes.size() < 3) {
            set_current_state(TASK_INTERRUPTIBLE);
            schedule();
            wakes.push_back((unsigned long)jiffies);
        }
        remove_wait_queue(&tty->read_wait, &entry);
    });
    wq_boot::run_queued_work();
    ASSERT_TRUE(waitqueue_active(&tty->read_wait));
    libtest::log_capture log;
    unsigned long start = jiffies;
    delete f;
    EXPECT_EQ(d.tty(0), nullptr);
    std::vector<unsigned long> rel;
    for (unsigned long w : wakes)
        rel.push_back(w - start);
    // The first check wakes the reader at once; the pauses between the
    // later checks grow (1 tick, then 3, then 7: each 2t + 1), so the whole
    // close takes at least 0 + 1 + 3 ticks and ends within the 7-tick pause
    // after the reader left.
    ASSERT_EQ(rel.size(), 3u);
    EXPECT_EQ(rel[0], 0u);
    EXPECT_GE(rel[1] - rel[0], 1u);
    EXPECT_GT(rel[2] - rel[1], rel[1] - rel[0]);
    EXPECT_GE(jiffies - start, 4u);
    EXPECT_LE(jiffies - start, 12u);
    const std::string warning = "ttyV ttyV0: read/write wait queue active!\n";
    size_t at = log.text().find(warning);
    EXPECT_NE(at, std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(warning, at + 1), std::string::npos) << "said once";
}

// An open of the line while its final close still runs: the open finds the
// old tty with no count left and retries (yielding) until the old tty is
// gone, then gets a fresh one with the setting the close saved.
TEST_F(Lifecycle, AnOpenRacingTheFinalCloseWaitsForAFreshTty)
{
    fake_tty_driver d("ttyR", 1);
    dev_inode node(d.line(0));
    auto* first = new tty_file;
    ASSERT_EQ(first->open(node), 0);
    first->tty()->termios.c_iflag |= orvek::IXOFF;

    static std::vector<std::string>* events;
    std::vector<std::string> log;
    events = &log;
    static tty_file second;
    static dev_inode* racing_node;
    racing_node = &node;
    // The discipline's close runs in the final release after the count has
    // dropped to 0, while the tty is still in the driver's table: an opener
    // that finds it then is told to try again; the second opener is started
    // there and runs as soon as the closer sleeps.
    tty_test::ldisc_close_hook = [] {
        events->push_back("close starts");
        // An open with a signal pending gives up instead of retrying.
        wq_boot::spawn([] {
            orvek::fetch_or(&current->ti.flags, TIF_SIGPENDING);
            tty_file f;
            events->push_back("interrupted open " + std::to_string(f.open(*racing_node)));
            orvek::fetch_andnot(&current->ti.flags, TIF_SIGPENDING);
        });
        yield();
        wq_boot::spawn([] {
            events->push_back("open starts");
            int err = second.open(*racing_node);
            events->push_back("open done " + std::to_string(err));
        });
    };
    // The driver's shutdown runs under tty_mutex just before the tty leaves
    // the table; it takes five ticks of virtual time.
    tty_test::shutdown_hook = [] {
        schedule_timeout_uninterruptible(5);
        events->push_back("shutdown done");
    };
    unsigned long start = jiffies;
    first->close();
    tty_test::ldisc_close_hook = nullptr;
    tty_test::shutdown_hook = nullptr;
    for (int i = 0; i < 100 && log.size() < 5; ++i)
        schedule_timeout_uninterruptible(1);
    EXPECT_EQ(log, (strings{"close starts", "interrupted open -11", "open starts", "shutdown done", "open done 0"}));
    EXPECT_GE(jiffies - start, 5u);
    ASSERT_TRUE(second.open_);
    EXPECT_EQ(second.tty()->count, 1);
    EXPECT_EQ(d.tty(0), second.tty());
    EXPECT_TRUE(second.tty()->termios.c_iflag & orvek::IXOFF) << "the saved setting";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "install ttyR0"), 2);
    second.close();
    delete first;
    events = nullptr;
}

}  // namespace
