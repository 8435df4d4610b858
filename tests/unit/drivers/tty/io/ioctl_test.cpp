// The ioctl commands the TTY core answers itself, and the hand-over of the
// others to the driver and the discipline.
#include <orvek/errno.h>
#include <orvek/serial.h>

#include "lib/test_support.h"
#include "tty_internal.h"
#include "tty_io_fixture.h"

namespace {

using namespace ttyio;

// Issues ioctl commands on an open serial line and compares the return code, the user memory at
// UBASE and what the driver and discipline recorded. Tests steer the driver by presetting fields
// of drv or by removing entries from driver_ops, and SetUp rebuilds both. TearDown also resets the
// global TIOCSTI switch and the line settings, which closing the file does not cover. Checks that
// depend on missing privilege go through unprivileged, so the test's own thread keeps its rights.
class TtyIoctl : public ::testing::Test {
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
    void TearDown() override
    {
        orvek::tty_legacy_tiocsti = 0;
        close_file(f_);
        forget_line_settings();
    }

    // Runs body in a thread of its own with no capabilities.
    static void unprivileged(std::function<void()> body)
    {
        orvek::completion done;
        orvek::init_completion(&done);
        wq_boot::spawn([&] {
            // The thread needs the user page directory for UBASE pointers to resolve in its ioctl
            // calls. It is taken off again before completion is signalled.
            orvek::current->thread.page_dir = user_pgdir;
            set_privileged(false);
            body();
            orvek::current->thread.page_dir = 0;
            orvek::complete(&done);
        });
        // The thread uses done and the caller's captured locals by reference, so this function
        // must not return before the thread has finished with them.
        orvek::wait_for_completion(&done);
        wq_boot::run_queued_work();
    }

    orvek::file* f_ = nullptr;
    orvek::tty_struct* tty_ = nullptr;
};

// Two gates are tried in turn. Without privilege, the switch being off gives -EIO; with it on, a
// line that is not the caller's terminal gives -EPERM. Privilege passes both, even with the switch
// off.
TEST_F(TtyIoctl, PushingInputNeedsTheSettingOrPrivilege)
{
    put<char>(UBASE, 'x');
    long unpriv_legacy_off = 0, unpriv_legacy_on = 0;
    unprivileged([&] {
        unpriv_legacy_off = ioctl(f_, orvek::TIOCSTI, UBASE);
        orvek::tty_legacy_tiocsti = 1;
        // Allowed now, but the line is not the caller's terminal.
        unpriv_legacy_on = ioctl(f_, orvek::TIOCSTI, UBASE);
    });
    EXPECT_EQ(unpriv_legacy_off, -EIO);
    EXPECT_EQ(unpriv_legacy_on, -EPERM);
    EXPECT_EQ(ld.pushed, "");

    orvek::tty_legacy_tiocsti = 0;
    EXPECT_EQ(ioctl(f_, orvek::TIOCSTI, UBASE), 0) << "privileged";
    EXPECT_EQ(ld.pushed, "x");
    EXPECT_FALSE(called("ld.flagged"));
    // UEND is the first address past the mapped user memory, so fetching the character faults.
    EXPECT_EQ(ioctl(f_, orvek::TIOCSTI, UEND), -EFAULT);
}

TEST_F(TtyIoctl, DeprecatedSerialFlagsAreReported)
{
    orvek::serial_info ss{};
    ss.flags = 0x00000100;
    put(UBASE, ss);
    libtest::log_capture log;
    EXPECT_EQ(ioctl(f_, orvek::TIOCSSERIAL, UBASE), 0);
    std::string want = std::string("tty_set_serial: '") + orvek::current->comm +
                       "' is using deprecated serial flags (with no effect): 00000100\n";
    EXPECT_NE(log.text().find(want), std::string::npos) << log.text();

    // Emptied so that the search below sees only what the second call logs.
    log.clear();
    ss.flags = 0x10;  // not a deprecated bit
    put(UBASE, ss);
    EXPECT_EQ(ioctl(f_, orvek::TIOCSSERIAL, UBASE), 0);
    EXPECT_EQ(log.text().find("deprecated"), std::string::npos);

    EXPECT_EQ(ioctl(f_, orvek::TIOCGSERIAL, UBASE), 0);
    EXPECT_EQ(get<orvek::serial_info>(UBASE).line, 7);
    driver_ops.set_serial = nullptr;
    driver_ops.get_serial = nullptr;
    EXPECT_EQ(ioctl(f_, orvek::TIOCSSERIAL, UBASE), -ENOTTY);
    EXPECT_EQ(ioctl(f_, orvek::TIOCGSERIAL, UBASE), -ENOTTY);
}

TEST_F(TtyIoctl, BreaksLastTheirTimeInVirtualTime)
{
    // TCSBRKP counts in tenths of a second, so 3 means 300 ms, and 0 falls back to 250 ms. TCSBRK
    // takes only zero or non-zero: 0 sends the 250 ms break and 1 sends none.
    struct {
        unsigned cmd;
        unsigned long arg;
        long ms;  // 0: no break at all
    } const cases[] = {
        {orvek::TCSBRKP, 3, 300},
        {orvek::TCSBRKP, 0, 250},
        {orvek::TCSBRK, 0, 250},
        {orvek::TCSBRK, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cmd << " " << c.arg);
        drv.breaks.clear();
        EXPECT_EQ(ioctl(f_, c.cmd, c.arg), 0);
        if (!c.ms) {
            EXPECT_TRUE(drv.breaks.empty());
            continue;
        }
        ASSERT_EQ(drv.breaks.size(), 2u);
        // A break is a pair of driver calls, -1 to start it and 0 to end it, each stored with the
        // tick at which it came.
        EXPECT_EQ(drv.breaks[0].first, -1);
        EXPECT_EQ(drv.breaks[1].first, 0);
        long ticks = long(drv.breaks[1].second - drv.breaks[0].second);
        // A tick is 10 ms here, so 300 ms must take 30 to 32 ticks. The break may run slightly
        // long but never short.
        EXPECT_GE(ticks, c.ms / 10);
        EXPECT_LE(ticks, c.ms / 10 + 2);
    }
}

TEST_F(TtyIoctl, BreakTheLineCannotSendIsNoError)
{
    drv.break_result = -EOPNOTSUPP;
    EXPECT_EQ(ioctl(f_, orvek::TCSBRKP, 3), 0);
    EXPECT_EQ(drv.breaks.size(), 1u) << "no end of a break that never started";

    // A driver that times breaks itself gets the duration.
    drv = {};
    // The flag belongs to the driver and not to this tty, and SetUp does not reset it, so it is
    // removed by hand right after the call.
    tty_->driver->flags |= orvek::TTYD_HARDWARE_BREAK;
    EXPECT_EQ(ioctl(f_, orvek::TCSBRKP, 3), 0);
    tty_->driver->flags &= ~orvek::TTYD_HARDWARE_BREAK;
    ASSERT_EQ(drv.breaks.size(), 1u);
    // Such a driver gets one call carrying 300 ms instead of the start and end pair.
    EXPECT_EQ(drv.breaks[0].first, 300);
}

TEST_F(TtyIoctl, UnknownCommandsGoToTheDriverThenTheDiscipline)
{
    constexpr unsigned CMD = 0x54AB;
    drv.ioctl_result = -EOPNOTSUPP;
    // The driver's -EOPNOTSUPP is a real answer and comes back unchanged. -ENOIOCTLCMD, used
    // below, means that the driver does not know the command, and the search goes on to the
    // discipline.
    EXPECT_EQ(ioctl(f_, CMD), -EOPNOTSUPP);
    EXPECT_TRUE(called("drv.ioctl " + std::to_string(CMD)));
    // Neither knows it: the discipline's "not mine" becomes -ENOTTY.
    drv.ioctl_result = -orvek::ENOIOCTLCMD;
    EXPECT_EQ(ioctl(f_, CMD), -ENOTTY);
    // A settings command reaches the discipline's helper.
    EXPECT_EQ(ioctl(f_, orvek::TCGETS, UBASE), 0);
    EXPECT_EQ(get<orvek::kernel_termios>(UBASE).c_ospeed, 38400u);
}

TEST_F(TtyIoctl, SameWindowSizeSignalsOnce)
{
    // The member gets a process group of its own, so the window signal reaches it and not the
    // group of the test.
    process member({[] { EXPECT_EQ(orvek::host_syscall(57 /* setpgid */, 0, 0), 0); }});
    member.step();
    {
        orvek::irq_save_guard g;
        // The foreground group is set directly, without TIOCSPGRP and its session checks. get_pid
        // takes the reference that the tty's field then holds.
        tty_->pgrp = orvek::get_pid(orvek::task_pid_type(member.task, orvek::PIDTYPE_PGID));
    }
    orvek::winsize ws = {24, 80, 0, 0};
    put(UBASE, ws);
    EXPECT_EQ(ioctl(f_, orvek::TIOCSWINSZ, UBASE), 0);
    EXPECT_TRUE(group_signal_pending(member.task, SIGWINCH));
    // Clears the first signal, as it would otherwise still be pending at the second check.
    orvek::flush_signals(member.task);
    EXPECT_EQ(ioctl(f_, orvek::TIOCSWINSZ, UBASE), 0);
    EXPECT_FALSE(group_signal_pending(member.task, SIGWINCH)) << "unchanged size";
    // A zeroed record at another offset shows that the 80 columns are written by the ioctl and are
    // not left over from the set.
    put(UBASE + 16, orvek::winsize{});
    EXPECT_EQ(ioctl(f_, orvek::TIOCGWINSZ, UBASE + 16), 0);
    EXPECT_EQ(get<orvek::winsize>(UBASE + 16).ws_col, 80);
    member.finish();
}

TEST_F(TtyIoctl, ModemLinesKeepToTheSettableMask)
{
    // Bits outside 0xE006 are dropped without an error. TIOCMBIS with 0xFFFF sets 0xE006 and
    // clears nothing. TIOCMSET names the complete state, so 0x0002 sets that bit and clears the
    // rest of the mask, 0xE006 without 0x0002, which is 0xE004.
    struct {
        unsigned cmd;
        unsigned value;
        unsigned set, clear;
    } const cases[] = {
        {orvek::TIOCMBIS, 0xFFFF, 0xE006, 0},
        {orvek::TIOCMBIC, 0xFFFF, 0, 0xE006},
        {orvek::TIOCMSET, 0x0002, 0x0002, 0xE004},
    };
    for (const auto& c : cases) {
        put(UBASE, c.value);
        EXPECT_EQ(ioctl(f_, c.cmd, UBASE), 0);
        EXPECT_EQ(drv.tiocmset_args, std::make_pair(c.set, c.clear)) << std::hex << c.cmd;
    }
    // Reading is not masked: 0x146 has bits outside the settable mask and still arrives whole.
    drv.tiocm = 0x146;
    EXPECT_EQ(ioctl(f_, orvek::TIOCMGET, UBASE), 0);
    EXPECT_EQ(get<int>(UBASE), 0x146);
    driver_ops.tiocmget = nullptr;
    driver_ops.tiocmset = nullptr;
    EXPECT_EQ(ioctl(f_, orvek::TIOCMGET, UBASE), -ENOTTY);
    EXPECT_EQ(ioctl(f_, orvek::TIOCMBIS, UBASE), -ENOTTY);
}

TEST_F(TtyIoctl, ExclusiveBitAndDeviceNumber)
{
    EXPECT_EQ(ioctl(f_, orvek::TIOCEXCL), 0);
    EXPECT_EQ(ioctl(f_, orvek::TIOCGEXCL, UBASE), 0);
    EXPECT_EQ(get<int>(UBASE), 1);
    EXPECT_EQ(ioctl(f_, orvek::TIOCNXCL), 0);
    EXPECT_EQ(ioctl(f_, orvek::TIOCGEXCL, UBASE), 0);
    EXPECT_EQ(get<int>(UBASE), 0);

    orvek::file* second = open_serial(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ioctl(second, orvek::TIOCGDEV, UBASE), 0);
    EXPECT_EQ(get<unsigned>(UBASE), (LINE_MAJOR << 8) | 1u);
    close_file(second);

    EXPECT_EQ(ioctl(f_, orvek::TIOCGETD, UBASE), 0);
    EXPECT_EQ(get<int>(UBASE), 0);
    EXPECT_EQ(ioctl(f_, orvek::TIOCGICOUNT, UBASE), -ENOTTY) << "no counters";
}

TEST_F(TtyIoctl, ConsoleRedirection)
{
    orvek::file* console = open_serial(1);
    ASSERT_NE(console, nullptr);
    // A file of /dev/console writes through redirected_tty_write.
    console->f_op = &orvek::console_fops;

    long unpriv = 0;
    unprivileged([&] { unpriv = ioctl(f_, orvek::TIOCCONS); });
    EXPECT_EQ(unpriv, -EPERM);
    EXPECT_EQ(ioctl(f_, orvek::TIOCCONS), 0);
    // A redirection in place is not replaced, not even by the same file.
    EXPECT_EQ(ioctl(f_, orvek::TIOCCONS), -EBUSY);

    put_bytes(UBASE, "abc", 3);
    // Clears the recorded text and tty, so both checks below speak of this write alone.
    ld = {};
    EXPECT_EQ(write_at(console, UBASE, 3), 3);
    EXPECT_EQ(ld.written, "abc");
    EXPECT_EQ(ld.write_tty, tty_) << "the redirection's tty, not the console's";

    // /dev/console takes the output back.
    EXPECT_EQ(ioctl(console, orvek::TIOCCONS), 0);
    EXPECT_EQ(write_at(console, UBASE, 3), 3);
    EXPECT_EQ(ld.write_tty, tty_of(console));
    EXPECT_EQ(ioctl(f_, orvek::TIOCCONS), 0) << "free again";
    // Ends the second redirection too, which gives back its reference on f_ before TearDown closes
    // the file.
    EXPECT_EQ(ioctl(console, orvek::TIOCCONS), 0);
    console->f_op = &orvek::tty_fops;
    close_file(console);
}

}  // namespace
