// Reading under the VMIN/VTIME rules in virtual time, signal characters for
// the foreground group with and without flushing, and the job-control
// checks of background readers and writers.
#include <algorithm>
#include <memory>

#include <orvek/errno.h>
#include <orvek/signum.h>
#include <orvek/timer.h>

#include "n_tty_fixture.h"

namespace {

using namespace ntty;
using orvek::kernel_termios;

// Checks when a read returns, not just what it returns, and how signals reach the jobs sharing a
// terminal. The timing rows start a feeder task that inserts bytes at given ticks while the test
// task blocks in the read. The signal and background tests build on a fixture whose leader process
// owns the terminal; the test keeps its own file on the same line, so it can feed input and change
// settings from outside the leader's session.
constexpr unsigned long NR_setpgid = 57, NR_setsid = 66;

// One burst of input. The feeder works through later bursts in list order, so their ticks must not
// decrease.
struct feed {
    long at;  // ticks after the read starts; -1: before it
    std::string chars;
};

// VTIME counts tenths of a second, which is ten ticks each at 100 Hz: a vtime of 5 gives an
// elapsed time of 50.
struct timing_case {
    const char* name;
    unsigned char vmin, vtime;
    std::vector<feed> feeds;
    std::string expect;
    long elapsed;  // ticks the read took
};

// With a minimum set, the timer starts at the first byte: "ab" at tick 10 with VTIME 2 returns at
// 10 + 20 = 30. In the restart row the gaps are 15 ticks, shorter than 20, so the read goes on
// until the fourth byte at tick 40. Without a minimum the timer runs from the start of the read,
// so a byte at tick 60 misses the limit of 50.
const timing_case timing_cases[] = {
    {"NoMinNoTimeReturnsAtOnceWithNothing", 0, 0, {}, "", 0},
    {"NoMinNoTimeReturnsWhatIsThere", 0, 0, {{-1, "abc"}}, "abc", 0},
    {"NoMinWaitsAtMostVTIMEForTheFirstByte", 0, 5, {}, "", 50},
    {"NoMinReturnsAsSoonAsAByteCame", 0, 5, {{10, "x"}}, "x", 10},
    {"NoMinLateByteIsTooLate", 0, 5, {{60, "x"}}, "", 50},
    {"MinWithoutTimeWaitsForAllOfThem", 4, 0, {{10, "ab"}, {20, "cd"}}, "abcd", 20},
    {"MinWithTimeReturnsWhatCameWhenAGapExpires", 4, 2, {{10, "ab"}}, "ab", 30},
    {"MinWithTimeRestartsTheTimerAtEachByte", 4, 2, {{10, "ab"}, {25, "c"}, {40, "d"}}, "abcd", 40},
    {"MinTakesMoreThanTheMinimumWhenThere", 2, 0, {{-1, "abcde"}}, "abcde", 0},
};

class ReadTiming : public NTtyTest, public ::testing::WithParamInterface<timing_case> {};

TEST_P(ReadTiming, FollowsVMINAndVTIME)
{
    const timing_case& c = GetParam();
    change_termios(tty_, [&](kernel_termios& t) { make_raw(t, c.vmin, c.vtime); });
    std::vector<feed> later;
    for (const feed& f : c.feeds) {
        if (f.at < 0)
            receive(tty_, f.chars);
        else
            later.push_back(f);
    }
    // Taken once, before the feeder exists, so that feeder and reader measure from the same tick.
    unsigned long start = orvek::jiffies;
    bool fed_all = later.empty();
    if (!later.empty()) {
        orvek::tty_struct* tty = tty_;
        // The list is copied into the task, but fed_all is a local held by reference, so the test
        // must not return before the task has set it.
        wq_boot::spawn([later, tty, start, &fed_all] {
            for (const feed& f : later) {
                // Computed from the common start rather than from the previous burst, so that a
                // late wakeup does not add up.
                long wait = long(start + f.at - orvek::jiffies);
                if (wait > 0)
                    orvek::schedule_timeout_uninterruptible(wait);
                auto* cp = reinterpret_cast<const orvek::u8*>(f.chars.data());
                orvek::tty_insert_flip_string(tty->port, cp, f.chars.size());
                // Only queues the delivery, unlike receive(), which also waits for the work to
                // run.
                orvek::tty_flip_buffer_push(tty->port);
            }
            fed_all = true;
        });
    }
    read_result r = read_line(f_);
    long elapsed = long(orvek::jiffies - start);
    EXPECT_EQ(r.ret, ssize_t(c.expect.size()));
    EXPECT_EQ(r.data, c.expect);
    // A timed sleep may end one tick late (the feeder's and the reader's).
    EXPECT_NEAR(elapsed, c.elapsed, 2);
    // Let a late feeder finish before the line closes.
    while (!fed_all)
        orvek::schedule_timeout_uninterruptible(5);
    // Delivers a last burst that is still queued, so none is pending when the line closes.
    wq_boot::run_queued_work();
}

INSTANTIATE_TEST_SUITE_P(NTty, ReadTiming, ::testing::ValuesIn(timing_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NTtyTest, NonBlockingReadOfNothingIsEAGAIN)
{
    change_termios(tty_, [](kernel_termios& t) { make_raw(t, 1, 0); });
    nonblocking(true);
    EXPECT_EQ(read_line(f_).ret, -EAGAIN);
}

TEST_F(NTtyTest, HangUpInProgressEndsABlockedRead)
{
    // The file is blocking and no input is there, so without the flag this read would sleep.
    orvek::set_bit(orvek::TTY_HUPPING, &tty_->flags);
    EXPECT_EQ(read_line(f_).ret, 0);
    // Must be cleared before TearDown closes the line.
    orvek::clear_bit(orvek::TTY_HUPPING, &tty_->flags);
}

TEST_F(NTtyTest, PasswordsTypedWithoutEchoAreWipedFromTheBuffer)
{
    change_termios(tty_, [](kernel_termios& t) { t.c_lflag &= ~orvek::ECHO; });
    receive(tty_, "secret\n");
    EXPECT_EQ(read_line(f_).data, "secret\n");
    // The seven bytes of "secret\n" lay at the start of the buffer, and the read has to zero them
    // as it copies them out.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ldata()->in_buf), 7), std::string(7, '\0'));
}

// ---- Signal characters ------------------------------------------------------------

// A session leader that has the line as its controlling terminal, with the
// signals of the terminal handled (so that they stay pending for the test).
class ForegroundJob : public NTtyTest {
protected:
    // The base opens the line with O_NOCTTY, so it is still free. The leader first starts a
    // session, which leaves it without a terminal, and then opens the line without that flag to
    // acquire it. The asserts confirm that both files share one tty and that it has a foreground
    // group.
    void SetUp() override
    {
        NTtyTest::SetUp();
        leader_ = std::make_unique<process>(std::vector<std::function<void()>>{[&] {
            EXPECT_GT(orvek::host_syscall(NR_setsid), 0);
            for (int sig : {SIGINT, SIGQUIT, SIGTSTP})
                orvek::kernel_sigaction(sig, UBASE);
            ctty_ = open_line(wire_lines, 0, orvek::O_RDWR);
        }});
        leader_->step();
        ASSERT_NE(ctty_, nullptr);
        ASSERT_EQ(tty_of(ctty_), tty_);
        ASSERT_NE(tty_->pgrp, nullptr);
        wire.events.clear();
        wire.sent.clear();
    }
    // The leader closes its own file in its own context and ends before the base closes the
    // remaining file.
    void TearDown() override
    {
        leader_->run([&] { close_file(ctty_); });
        leader_->finish();
        NTtyTest::TearDown();
    }
    std::unique_ptr<process> leader_;
    orvek::file* ctty_ = nullptr;
};

// The line typed so far reaches the wire (at the end of its chunk) before
// the signal character arrives, which then empties the echo ring.
struct signal_case {
    const char* name;
    std::string input, flags;
    bool noflsh;
    int sig;
    std::string echo;
};

// The echo column includes the "ab" typed beforehand. A break has no character to show, so its row
// expects nothing more.
const signal_case signal_cases[] = {
    {"InterruptFlushes", "\x03", "", false, SIGINT, "ab^C"},
    {"QuitFlushes", "\x1c", "", false, SIGQUIT, "ab^\\"},
    {"SuspendFlushes", "\x1a", "", false, SIGTSTP, "ab^Z"},
    {"InterruptWithNOFLSHKeepsInput", "\x03", "", true, SIGINT, "ab^C"},
    {"BreakWithBRKINTInterrupts", std::string("\0", 1), std::string(1, char(orvek::TTY_BREAK)), false, SIGINT, "ab"},
};

class SignalChars : public ForegroundJob, public ::testing::WithParamInterface<signal_case> {};

TEST_P(SignalChars, SignalTheForegroundGroup)
{
    const signal_case& c = GetParam();
    // BRKINT is set for all rows but matters only to the break; ISIG is already on in the standard
    // setting.
    change_termios(tty_, [&](kernel_termios& t) {
        t.c_iflag |= orvek::BRKINT;
        if (c.noflsh)
            t.c_lflag |= orvek::NOFLSH;
    });
    // Sent apart from the signal character, so that its echo is on the wire before the flush.
    receive(tty_, "ab");
    receive(tty_, c.input, c.flags);
    EXPECT_TRUE(group_signal_pending(leader_->task, c.sig));
    EXPECT_EQ(wire.sent, c.echo);
    bool flushed = std::find(wire.events.begin(), wire.events.end(), "flush") != wire.events.end();
    EXPECT_EQ(flushed, !c.noflsh) << "the driver's output is flushed unless NOFLSH";
    receive(tty_, "z\n");
    // The signal character itself is not stored: NOFLSH leaves "ab" to be joined by "z\n",
    // otherwise only the new text remains.
    EXPECT_EQ(read_line(f_).data, c.noflsh ? "abz\n" : "z\n");
    // Keeps the pending signal from disturbing the leader's remaining steps in TearDown.
    orvek::flush_signals(leader_->task);
}

INSTANTIATE_TEST_SUITE_P(NTty, SignalChars, ::testing::ValuesIn(signal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForegroundJob, SignalCharactersAreOrdinaryWithoutISIG)
{
    change_termios(tty_, [](kernel_termios& t) { t.c_lflag &= ~orvek::ISIG; });
    receive(tty_, "\x03\n");
    EXPECT_FALSE(group_signal_pending(leader_->task, SIGINT));
    EXPECT_EQ(read_line(f_).data, "\x03\n");
}

// ---- Background jobs ----------------------------------------------------------------

TEST_F(ForegroundJob, BackgroundReadGetsSIGTTINAndBackgroundWriteWithTOSTOPGetsSIGTTOU)
{
    std::unique_ptr<process> child;
    long r = 0;
    // Created inside the leader, the child shares its session and terminal; setpgid then moves it
    // to a group of its own, which makes it a background job. Its parent stays in another group of
    // that session, so the group is not orphaned and gets the stop signals rather than an I/O
    // error.
    leader_->run([&] {
        child = std::make_unique<process>(std::vector<std::function<void()>>{
            [] { EXPECT_EQ(orvek::host_syscall(NR_setpgid, 0, 0), 0); }});
        child->step();
    });
    // With a line ready, the read below can only fail because of job control.
    receive(tty_, "line\n");
    wire.sent.clear();

    child->run([&] { r = read_at(ctty_, UBASE, 16); });
    EXPECT_EQ(r, -orvek::ERESTARTSYS);
    EXPECT_TRUE(group_signal_pending(child->task, SIGTTIN));
    // A signal left pending could interrupt the child's next call and hide its real result.
    orvek::flush_signals(child->task);

    put_bytes(UBASE, "hi", 2);
    child->run([&] { r = write_at(ctty_, UBASE, 2); });
    EXPECT_EQ(r, 2) << "without TOSTOP background writes go out";
    EXPECT_EQ(wire.sent, "hi");
    change_termios(tty_, [](kernel_termios& t) { t.c_lflag |= orvek::TOSTOP; });
    child->run([&] { r = write_at(ctty_, UBASE, 2); });
    EXPECT_EQ(r, -orvek::ERESTARTSYS);
    EXPECT_TRUE(group_signal_pending(child->task, SIGTTOU));
    EXPECT_EQ(wire.sent, "hi");
    orvek::flush_signals(child->task);

    // The foreground reads and writes.
    leader_->run([&] {
        // TOSTOP is still set, yet the foreground group is not held back by it.
        r = read_at(ctty_, UBASE, 16);
        EXPECT_EQ(write_at(ctty_, UBASE, 2), 2);
    });
    // All five bytes of "line\n" are still there, so the refused background read consumed nothing.
    EXPECT_EQ(r, 5);
    leader_->run([&] { child->finish(); });
}

}  // namespace
