// Hang-up and the secure attention key.
#include <orvek/errno.h>
#include <orvek/fdtable.h>

#include "lib/test_support.h"
#include "tty_internal.h"
#include "tty_io_fixture.h"
#include "tty_rw.h"

namespace {

using namespace ttyio;

// Hangs up a serial line in several ways and checks what becomes of its files, its discipline and
// the processes using it. SetUp resets the call log and the driver and discipline records before
// opening f_, so counts start from a known state, and TearDown closes f_, so a test must leave it
// open. A direct hang-up has taken effect when the call returns. tty_hangup and do_SAK only queue
// work, so their tests run the queue before they look at the outcome.
class TtyHangup : public ::testing::Test {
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

    orvek::file* f_ = nullptr;
    orvek::tty_struct* tty_ = nullptr;
};

TEST_F(TtyHangup, SecondHangupDoesNothing)
{
    orvek::tty_vhangup(tty_);
    orvek::tty_vhangup(tty_);
    EXPECT_EQ(count_of("drv.hangup"), 1);
    EXPECT_EQ(count_of("ld.hangup"), 1);
    EXPECT_EQ(tty_->ldisc, nullptr) << "no console: the discipline goes";
    EXPECT_TRUE(orvek::test_bit(orvek::TTY_HUPPED, &tty_->flags));
    EXPECT_FALSE(orvek::test_bit(orvek::TTY_HUPPING, &tty_->flags));
}

TEST_F(TtyHangup, HungUpFilesRefuseEveryIoctlAndTheConsoleSplices)
{
    orvek::tty_vhangup(tty_);
    ASSERT_TRUE(orvek::tty_hung_up_p(f_));
    // The hang-up swaps the file's operations table, so the entries are read from f_ afterwards.
    // The loop variable hides the fixture's ioctl helper, and the calls go straight to the table.
    for (auto ioctl : {f_->f_op->unlocked_ioctl, f_->f_op->compat_ioctl}) {
        ASSERT_NE(ioctl, nullptr);
        EXPECT_EQ(ioctl(f_, orvek::TIOCSPGRP, 0), -ENOTTY);
        EXPECT_EQ(ioctl(f_, orvek::TIOCGWINSZ, 0), -EIO);
    }
    // The console splices as any terminal does.
    EXPECT_EQ(orvek::console_fops.splice_read, orvek::tty_fops.splice_read);
    EXPECT_EQ(orvek::console_fops.splice_write, orvek::tty_fops.splice_write);
}

TEST_F(TtyHangup, AsynchronousHangupRunsAsWork)
{
    orvek::tty_hangup(tty_);
    EXPECT_FALSE(orvek::tty_hung_up_p(f_)) << "queued only";
    wq_boot::run_queued_work();
    EXPECT_TRUE(orvek::tty_hung_up_p(f_));
    // Both entry points have to accept a null tty and simply return.
    orvek::tty_hangup(nullptr);
    orvek::tty_vhangup(nullptr);
}

TEST_F(TtyHangup, ConsoleKeepsTheLineUp)
{
    orvek::file* console = open_serial();
    ASSERT_NE(console, nullptr);
    // The operations table is what marks a file as a console file. The normal table goes back
    // before the close at the end.
    console->f_op = &orvek::console_fops;
    orvek::file* second = open_serial();
    ASSERT_NE(second, nullptr);
    calls.clear();

    orvek::tty_vhangup(tty_);
    EXPECT_TRUE(orvek::tty_hung_up_p(f_));
    EXPECT_TRUE(orvek::tty_hung_up_p(second));
    EXPECT_FALSE(orvek::tty_hung_up_p(console));
    // Three files are open on the line, f_, second and console. The hang-up gives back the driver
    // opens of the first two, and the console's open keeps the line in use.
    EXPECT_EQ(count_of("drv.close"), 2) << "once per line file";
    EXPECT_FALSE(called("drv.hangup"));
    EXPECT_NE(tty_->ldisc, nullptr) << "console output needs a discipline";

    // The console file still writes.
    put_bytes(UBASE, "ok", 2);
    EXPECT_EQ(write_at(console, UBASE, 2), 2);
    EXPECT_EQ(ld.written, "ok");
    close_file(second);
    console->f_op = &orvek::tty_fops;
    close_file(console);
}

TEST_F(TtyHangup, HangupEndsAConsoleRedirection)
{
    EXPECT_EQ(ioctl(f_, orvek::TIOCCONS), 0);
    EXPECT_EQ(orvek::redirect, f_);
    orvek::tty_vhangup(tty_);
    EXPECT_EQ(orvek::redirect, nullptr);
}

// A redirection to a tty whose hang-up already happened is ended too, and
// its file reference is not kept.
TEST_F(TtyHangup, RepeatedHangupStillDropsTheRedirection)
{
    int refs = orvek::atomic_read(&f_->f_count);
    // With the bit set by hand, tty_vhangup finds a hang-up already done, while f_ keeps its
    // normal table and can still issue TIOCCONS. The redirection holds one file reference, which
    // must be dropped even on this early way out.
    orvek::set_bit(orvek::TTY_HUPPED, &tty_->flags);
    EXPECT_EQ(ioctl(f_, orvek::TIOCCONS), 0);
    EXPECT_EQ(orvek::atomic_read(&f_->f_count), refs + 1);
    orvek::tty_vhangup(tty_);
    EXPECT_EQ(orvek::redirect, nullptr);
    EXPECT_EQ(orvek::atomic_read(&f_->f_count), refs);
    EXPECT_FALSE(orvek::tty_hung_up_p(f_)) << "the hang-up itself was not repeated";
    orvek::clear_bit(orvek::TTY_HUPPED, &tty_->flags);
}

TEST_F(TtyHangup, SecureAttentionKeyKillsTheUsers)
{
    orvek::file* leader_file = nullptr;
    process leader({[&] {
        // Only a session leader acquires a terminal by opening it, so setsid has to come before
        // the open.
        EXPECT_GT(orvek::host_syscall(66 /* setsid */), 0);
        leader_file = open_serial(0, orvek::O_RDWR);
    }});
    leader.step();
    ASSERT_EQ(leader.task->signal->tty, tty_);
    int fd = -1;
    process holder({[&] {
        fd = orvek::get_unused_fd_flags(0);
        ASSERT_GE(fd, 0);
        // The descriptor table gets a reference of its own, so the one TearDown closes is not used
        // up when the holder exits. The holder has no tie to the session and can be found only
        // through this descriptor.
        orvek::fd_install(unsigned(fd), orvek::get_file(f_));
    }});
    holder.step();
    process bystander({});

    libtest::log_capture log;
    orvek::do_SAK(tty_);
    EXPECT_FALSE(orvek::fatal_signal_pending(leader.task)) << "queued only";
    wq_boot::run_queued_work();
    // The signal may be queued for the whole process or for the single thread, and either counts
    // as killed.
    EXPECT_TRUE(orvek::sigismember(&leader.task->signal->shared_pending.signal, SIGKILL) ||
                orvek::sigismember(&leader.task->pending.signal, SIGKILL));
    EXPECT_TRUE(orvek::sigismember(&holder.task->signal->shared_pending.signal, SIGKILL) ||
                orvek::sigismember(&holder.task->pending.signal, SIGKILL));
    EXPECT_FALSE(orvek::sigismember(&bystander.task->signal->shared_pending.signal, SIGKILL) ||
                 orvek::sigismember(&bystander.task->pending.signal, SIGKILL));
    std::string by_session = "ttyT ttyT0: SAK: killed process " + std::to_string(leader.pid) + " (";
    EXPECT_NE(log.text().find(by_session), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("): by session\n"), std::string::npos);
    std::string by_fd = "SAK: killed process " + std::to_string(holder.pid);
    EXPECT_NE(log.text().find(by_fd), std::string::npos);
    EXPECT_NE(log.text().find("): by fd#" + std::to_string(fd) + "\n"), std::string::npos);
    EXPECT_TRUE(called("ld.flush"));
    EXPECT_TRUE(called("drv.flush"));

    bystander.finish();
    holder.finish();
    // The leader closes its file in its own context, before it is finished.
    leader.run([&] { close_file(leader_file); });
    leader.finish();
}

}  // namespace
