// Controlling terminals and job control, on real processes: acquiring the
// terminal at open and by ioctl, the background check with SIGTTOU and
// SIGTTIN, the foreground-group commands, giving the terminal up, and the
// exit of a session leader on a serial line and on a pseudo-terminal line.
#include <memory>

#include <orvek/errno.h>

#include "tty_io_fixture.h"

namespace {

using namespace ttyio;

// Plays out sessions, process groups and terminals with real processes and checks the tty's
// session and group fields, the signals left pending and the return codes. Many of these calls act
// on the current task, so they run inside a process body, store their result in a captured local,
// and the test checks it once step or run has returned. TtyJobControl only resets the records and
// opens no file, because the open itself is part of what is tested. BackgroundJob builds on it
// with a session leader that owns the line and a child in a background group.
constexpr unsigned long NR_setpgid = 57, NR_setsid = 66;

long setsid() { return orvek::host_syscall(NR_setsid); }
// With both arguments zero the caller moves into a new group that carries its own pid as number.
long new_group() { return orvek::host_syscall(NR_setpgid, 0, 0); }

// These return the pid object itself, which the tests compare by address with the session and pgrp
// fields of the tty.
orvek::pid* pgrp_of(orvek::task_struct* t) { return orvek::task_pid_type(t, orvek::PIDTYPE_PGID); }
orvek::pid* session_of(orvek::task_struct* t) { return orvek::task_pid_type(t, orvek::PIDTYPE_SID); }

class TtyJobControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        drv = {};
        ld = {};
        driver_ops = full_driver_ops();
    }
};

TEST_F(TtyJobControl, OpenForReadingGivesALeaderItsTerminal)
{
    orvek::file *wronly = nullptr, *rdwr = nullptr, *noctty = nullptr;
    // Starts as a non-null marker, so finding nullptr later proves that the body ran and saw no
    // terminal.
    orvek::tty_struct* after_wronly = reinterpret_cast<orvek::tty_struct*>(1);
    process leader({
        [&] {
            EXPECT_GT(setsid(), 0);
            // The two opens that must not acquire the terminal come first. After the O_RDWR open
            // the leader has one, and they would prove nothing.
            noctty = open_serial(0, orvek::O_RDWR | orvek::O_NOCTTY);
            wronly = open_serial(0, orvek::O_WRONLY);
            after_wronly = orvek::current->signal->tty;
            rdwr = open_serial(0, orvek::O_RDWR);
        },
        [&] {
            // All three files have to go, since the leader loses its terminal only with the last
            // close of the line.
            close_file(noctty);
            close_file(wronly);
            close_file(rdwr);
        },
    });
    leader.step();
    ASSERT_NE(rdwr, nullptr);
    EXPECT_EQ(after_wronly, nullptr) << "neither O_NOCTTY nor write-only acquires it";
    orvek::tty_struct* tty = tty_of(rdwr);
    EXPECT_EQ(leader.task->signal->tty, tty);
    EXPECT_EQ(tty->session, session_of(leader.task));
    EXPECT_EQ(tty->pgrp, pgrp_of(leader.task));
    leader.step();
    EXPECT_EQ(leader.task->signal->tty, nullptr) << "the final close clears it";
    leader.finish();
}

// A session leader with the line as its terminal and a child in a
// background group of the same session.
class BackgroundJob : public TtyJobControl {
protected:
    void SetUp() override
    {
        TtyJobControl::SetUp();
        // The child is created inside the leader's body and after the open, so it starts with the
        // leader's session and terminal. Created by the test itself, it would belong to another
        // session.
        leader_ = std::make_unique<process>(std::vector<std::function<void()>>{[&] {
            EXPECT_GT(setsid(), 0);
            f_ = open_serial(0, orvek::O_RDWR);
            child_ = std::make_unique<process>(std::vector<std::function<void()>>{
                [] { EXPECT_EQ(new_group(), 0); }});
        }});
        leader_->step();
        ASSERT_NE(f_, nullptr);
        tty_ = tty_of(f_);
        // child_ exists only once the leader's step has run. This step moves it out of the
        // leader's group, which stays in the foreground, and that makes the child a background
        // job.
        child_->step();
        ASSERT_NE(pgrp_of(child_->task), pgrp_of(leader_->task));
        ASSERT_EQ(child_->task->signal->tty, tty_) << "inherited";
    }
    void TearDown() override
    {
        // The leader ends its child and closes the file in its own context, and only then is it
        // finished itself.
        leader_->run([&] {
            child_->finish();
            close_file(f_);
        });
        leader_->finish();
    }

    // The tests read captured locals right after these helpers return, so they count on fn having
    // run by then.
    void in_child(std::function<void()> fn) { child_->run(std::move(fn)); }
    void in_leader(std::function<void()> fn) { leader_->run(std::move(fn)); }

    std::unique_ptr<process> leader_, child_;
    orvek::file* f_ = nullptr;
    orvek::tty_struct* tty_ = nullptr;
};

TEST_F(BackgroundJob, SettingChangeStopsTheJobWithSIGTTOU)
{
    long r = 0;
    in_child([&] {
        // The setting written back is the current one. The check looks at the caller's group and
        // not at whether a value differs, so even this is refused.
        put(UBASE, tty_->termios);
        r = ioctl(f_, orvek::TCSETS, UBASE);
    });
    // -ERESTARTSYS asks for the call to be made again once the stopped job has been continued.
    EXPECT_EQ(r, -orvek::ERESTARTSYS);
    EXPECT_TRUE(group_signal_pending(child_->task, SIGTTOU));
    EXPECT_FALSE(group_signal_pending(leader_->task, SIGTTOU)) << "only the background group";
    // Drops the pending SIGTTOU, or the last check of this test would find the old one.
    orvek::flush_signals(child_->task);

    // Reading the setting is no change.
    in_child([&] { r = ioctl(f_, orvek::TCGETS, UBASE); });
    EXPECT_EQ(r, 0);

    // A job that ignores SIGTTOU may change the setting.
    in_child([&] {
        orvek::kernel_sigaction(SIGTTOU, 1 /* ignore */);
        r = ioctl(f_, orvek::TCSETS, UBASE);
    });
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(group_signal_pending(child_->task, SIGTTOU));
}

TEST_F(BackgroundJob, WritesStopOnlyWithTOSTOP)
{
    long r = 0;
    put_bytes(UBASE, "hi", 2);
    in_child([&] { r = write_at(f_, UBASE, 2); });
    EXPECT_EQ(r, 2);
    EXPECT_FALSE(group_signal_pending(child_->task, SIGTTOU));

    // TOSTOP is set straight in the tty, so no ioctl is needed that would itself run into the
    // background check.
    tty_->termios.c_lflag |= orvek::TOSTOP;
    in_child([&] { r = write_at(f_, UBASE, 2); });
    EXPECT_EQ(r, -orvek::ERESTARTSYS);
    EXPECT_TRUE(group_signal_pending(child_->task, SIGTTOU));
    tty_->termios.c_lflag &= ~orvek::TOSTOP;
}

TEST_F(BackgroundJob, IgnoredSIGTTINStillFailsReads)
{
    int r = 0;
    in_child([&] {
        orvek::kernel_sigaction(SIGTTIN, 1 /* ignore */);
        // The check is called directly with SIGTTIN. Ignoring SIGTTOU let a change go through, but
        // a reader that ignores SIGTTIN gets an error, because its read must not take input from
        // the foreground job.
        r = orvek::__tty_check_change(tty_, SIGTTIN);
    });
    EXPECT_EQ(r, -EIO);
}

TEST_F(BackgroundJob, OrphanedGroupGetsEIO)
{
    // The child's group goes to the foreground; the leader's own group has
    // no parent in the session, so nothing could resume it if it stopped.
    long set = 1, r = 0;
    in_leader([&] {
        put(UBASE, orvek::pid_vnr(pgrp_of(child_->task)));
        set = ioctl(f_, orvek::TIOCSPGRP, UBASE);
        // The settings go to a separate offset, clear of the group number at UBASE.
        put(UBASE + 64, tty_->termios);
        r = ioctl(f_, orvek::TCSETS, UBASE + 64);
    });
    EXPECT_EQ(set, 0);
    EXPECT_EQ(tty_->pgrp, pgrp_of(child_->task));
    EXPECT_EQ(r, -EIO);
    // No stop signal is sent along with the error.
    EXPECT_FALSE(group_signal_pending(leader_->task, SIGTTOU));
}

TEST_F(BackgroundJob, ForegroundGroupCommands)
{
    // Opened by the test and not by the leader, so it is a valid tty that is not the leader's
    // terminal.
    orvek::file* other_line = open_serial(1);
    ASSERT_NE(other_line, nullptr);
    int other_session_pid = 0;
    process stranger({[&] {
        EXPECT_GT(setsid(), 0);
        // After setsid the pid is also the number of the stranger's group, so it names a group
        // that exists but lies in another session.
        other_session_pid = orvek::current->pid;
    }});
    stranger.step();

    // A negative number is refused before any lookup, 99999 belongs to no process, and the
    // stranger's group is found but is outside the caller's session.
    struct {
        int value;
        long want;
    } const cases[] = {
        {-1, -EINVAL},
        {99999, -ESRCH},
        {0, -EPERM},  // the stranger's group, filled in below
    };
    for (const auto& c : cases) {
        int value = c.value ? c.value : other_session_pid;
        long r = 0;
        in_leader([&] {
            put(UBASE, value);
            r = ioctl(f_, orvek::TIOCSPGRP, UBASE);
        });
        EXPECT_EQ(r, c.want) << value;
    }

    long not_ctty_set = 0, not_ctty_get = 0, sid_r = 0, pgrp_r = 0;
    int sid = 0, pgrp = 0;
    in_leader([&] {
        // The leader's own pid is a valid group, so the -ENOTTY from other_line is about the
        // terminal and not about the value.
        put(UBASE, orvek::current->pid);
        not_ctty_set = ioctl(other_line, orvek::TIOCSPGRP, UBASE);
        not_ctty_get = ioctl(other_line, orvek::TIOCGPGRP, UBASE);
        sid_r = ioctl(f_, orvek::TIOCGSID, UBASE);
        sid = get<int>(UBASE);
        pgrp_r = ioctl(f_, orvek::TIOCGPGRP, UBASE);
        pgrp = get<int>(UBASE);
    });
    EXPECT_EQ(not_ctty_set, -ENOTTY);
    EXPECT_EQ(not_ctty_get, -ENOTTY);
    EXPECT_EQ(sid_r, 0);
    EXPECT_EQ(pgrp_r, 0);
    // The leader heads both its session and the foreground group, so both answers are its pid.
    EXPECT_EQ(sid, leader_->pid);
    EXPECT_EQ(pgrp, leader_->pid);
    stranger.finish();
    close_file(other_line);
}

TEST_F(BackgroundJob, GivingUpTheTerminalSignalsTheForegroundAndClearsTheSession)
{
    long r = 0;
    in_leader([&] {
        // The child's group is put in the foreground first, as that is the group to be signalled
        // when the terminal is given up.
        put(UBASE, orvek::pid_vnr(pgrp_of(child_->task)));
        EXPECT_EQ(ioctl(f_, orvek::TIOCSPGRP, UBASE), 0);
        r = ioctl(f_, orvek::TIOCNOTTY);
    });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(group_signal_pending(child_->task, SIGHUP));
    EXPECT_TRUE(group_signal_pending(child_->task, SIGCONT));
    EXPECT_EQ(leader_->task->signal->tty, nullptr);
    // The whole session loses the terminal, not just the leader that gave it up.
    EXPECT_EQ(child_->task->signal->tty, nullptr);
    EXPECT_EQ(tty_->session, nullptr);
    in_leader([&] { r = ioctl(f_, orvek::TIOCNOTTY); });
    EXPECT_EQ(r, -ENOTTY) << "no longer its terminal";
}

TEST_F(TtyJobControl, AcquireByIoctlAndStealing)
{
    orvek::file *fa = nullptr, *fb = nullptr, *fb_wronly = nullptr;
    long plain = 0, again = 0, unpriv_steal = 0, steal_without_asking = 0, steal = 0, wronly = 0;
    process a({
        [&] {
            EXPECT_GT(setsid(), 0);
            fa = open_serial(0);
            plain = ioctl(fa, orvek::TIOCSCTTY, 0);
            // Asking again for a terminal the session already has succeeds and changes nothing.
            again = ioctl(fa, orvek::TIOCSCTTY, 0);
        },
        [&] { close_file(fa); },
    });
    a.step();
    ASSERT_NE(fa, nullptr);
    orvek::tty_struct* tty = tty_of(fa);
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(again, 0) << "already the session's terminal";
    EXPECT_EQ(a.task->signal->tty, tty);

    process b({
        [&] {
            EXPECT_GT(setsid(), 0);
            fb = open_serial(0);
            fb_wronly = open_serial(0, orvek::O_WRONLY | orvek::O_NOCTTY);
            set_privileged(false);
            // Argument 1 asks to take the terminal from another session. It works only together
            // with privilege: without privilege 1 fails, and with privilege 0 still fails.
            unpriv_steal = ioctl(fb, orvek::TIOCSCTTY, 1);
        },
        [&] {
            set_privileged(true);
            steal_without_asking = ioctl(fb, orvek::TIOCSCTTY, 0);
            steal = ioctl(fb, orvek::TIOCSCTTY, 1);
        },
        [&] {
            close_file(fb);
            close_file(fb_wronly);
        },
    });
    b.step();
    EXPECT_EQ(unpriv_steal, -EPERM);
    b.step();
    EXPECT_EQ(steal_without_asking, -EPERM);
    EXPECT_EQ(steal, 0);
    EXPECT_EQ(b.task->signal->tty, tty);
    EXPECT_EQ(a.task->signal->tty, nullptr) << "the old session lost it";
    EXPECT_EQ(tty->session, session_of(b.task));

    // A session leader with only write access and no privilege may not.
    process c({
        [&] {
            EXPECT_GT(setsid(), 0);
            set_privileged(false);
            orvek::file* w = open_serial(1, orvek::O_WRONLY | orvek::O_NOCTTY);
            wronly = ioctl(w, orvek::TIOCSCTTY, 0);
            close_file(w);
        },
    });
    c.step();
    EXPECT_EQ(wronly, -EPERM);
    c.finish();
    b.finish();
    a.finish();
}

TEST_F(TtyJobControl, SessionLeaderExit)
{
    // A serial line is hung up when its session leader exits, and a pseudo-terminal line is not.
    // Signals and the clearing of the session are the same for both.
    struct {
        line_set** lines;
        bool hangs_up;
    } const cases[] = {
        {&serial_lines, true},
        {&pty_lines, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hangs_up ? "serial" : "pseudo-terminal");
        calls.clear();
        // A file of the test's own keeps the line open past the session.
        orvek::file* watch = open_line(*c.lines, 0, orvek::O_RDWR | orvek::O_NOCTTY);
        ASSERT_NE(watch, nullptr);
        orvek::tty_struct* tty = tty_of(watch);
        orvek::file* f = nullptr;
        std::unique_ptr<process> child;
        process leader({
            [&] {
                EXPECT_GT(setsid(), 0);
                f = open_line(*c.lines, 0, orvek::O_RDWR);
                child = std::make_unique<process>(std::vector<std::function<void()>>{
                    [] { EXPECT_EQ(new_group(), 0); }});
            },
            [&] {
                // This needs the child's group to exist, so the child's step has to run between
                // the two steps of the leader.
                put(UBASE, orvek::pid_vnr(pgrp_of(child->task)));
                EXPECT_EQ(ioctl(f, orvek::TIOCSPGRP, UBASE), 0);
                // The leader closes its file but keeps the terminal, since watch holds the line
                // open. What follows is therefore caused by the exit and not by a last close.
                close_file(f);
            },
        });
        leader.step();
        child->step();
        leader.step();
        ASSERT_EQ(leader.task->signal->tty, tty);
        leader.finish();  // the leader exits, its child lives on

        EXPECT_TRUE(group_signal_pending(child->task, SIGHUP));
        // Here the foreground group gets SIGHUP alone, unlike with TIOCNOTTY, which sends SIGCONT
        // as well.
        EXPECT_FALSE(group_signal_pending(child->task, SIGCONT));
        EXPECT_EQ(child->task->signal->tty, nullptr);
        EXPECT_EQ(tty->session, nullptr);
        EXPECT_EQ(orvek::tty_hung_up_p(watch), c.hangs_up);
        EXPECT_EQ(called("drv.hangup"), c.hangs_up);
        EXPECT_EQ(orvek::test_bit(orvek::TTY_HUPPED, &tty->flags), c.hangs_up);
        child->finish();  // reparented to PID 1
        close_file(watch);
    }
}

}  // namespace
