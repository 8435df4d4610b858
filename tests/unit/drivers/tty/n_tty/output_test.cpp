// Output post-processing of the default discipline: newline and carriage
// return translation, tab expansion and the column they track, writes that
// wait for transmit room, and echoes that wait for it too.
#include <orvek/errno.h>

#include "n_tty_fixture.h"

namespace {

using namespace ntty;
using orvek::kernel_termios;
using orvek::u32;

// Writes text through the discipline and compares what the fake driver accepted, and for the table
// rows also the output column kept afterwards. The rows run with unlimited room in practice; the
// later tests shrink wire.room to make writes and echoes wait. Raising the room alone moves
// nothing: a sleeping writer needs tty_wakeup, and waiting echo goes out with the next write, even
// an empty one. The last test asks poll about both directions.
struct output_case {
    const char* name;
    u32 oflag;
    std::string written;
    std::string sent;
    u32 column;  // the output column afterwards
};

constexpr u32 OPOST = orvek::OPOST;
// Columns count from 0, and the rows assume that the line starts there. For "abc\b\t" the column
// goes 3, back to 2, and the tab then needs six blanks to reach 8. In "\ra\r" the first carriage
// return is dropped at column 0, while the second is sent because the a moved to column 1.
const output_case output_cases[] = {
    {"ONLCRTurnsLineFeedIntoCarriageReturnLineFeed", OPOST | orvek::ONLCR, "a\nb", "a\r\nb", 1},
    {"WithoutOPOSTNothingChanges", orvek::ONLCR | orvek::XTABS | orvek::OLCUC, "a\nb\tc", "a\nb\tc", 0},
    {"XTABSExpandsToTheNextStop", OPOST | orvek::XTABS, "abc\tx", "abc" + std::string(5, ' ') + "x", 9},
    {"TabWithoutXTABSStillMovesTheColumn", OPOST, "ab\t", "ab\t", 8},
    {"ONOCRDropsCarriageReturnAtColumnZero", OPOST | orvek::ONOCR, "\ra\r", "a\r", 0},
    {"OCRNLSendsLineFeedForCarriageReturn", OPOST | orvek::OCRNL, "ab\r", "ab\n", 2},
    {"OCRNLWithONLRETReturnsTheColumn", OPOST | orvek::OCRNL | orvek::ONLRET, "ab\r", "ab\n", 0},
    {"ONLRETLineFeedReturnsTheColumn", OPOST | orvek::ONLRET | orvek::XTABS, "ab\n\t", "ab\n" + std::string(8, ' '), 8},
    {"OLCUCRaisesLowerCase", OPOST | orvek::OLCUC, "ab1\xe0", "AB1\xc0", 4},
    {"BackspaceMovesTheColumnBack", OPOST | orvek::XTABS, "abc\b\t", "abc\b" + std::string(6, ' '), 8},
    {"ControlCharactersTakeNoColumn", OPOST | orvek::XTABS, "a\x01\t", "a\x01" + std::string(7, ' '), 8},
};

class OutputProcessing : public NTtyTest, public ::testing::WithParamInterface<output_case> {};

TEST_P(OutputProcessing, TranslatesAndTracksTheColumn)
{
    const output_case& c = GetParam();
    // Replaces all output flags, so a row has to name each one it relies on.
    change_termios(tty_, [&](kernel_termios& t) { t.c_oflag = c.oflag; });
    // The result counts the bytes taken from the caller, not the longer or shorter text sent.
    EXPECT_EQ(write_str(f_, c.written), ssize_t(c.written.size()));
    EXPECT_EQ(wire.sent, c.sent);
    // Without OPOST the row's column is not compared.
    if (c.oflag & OPOST) {
        EXPECT_EQ(ldata()->out_column, c.column);
    }
}

INSTANTIATE_TEST_SUITE_P(NTty, OutputProcessing, ::testing::ValuesIn(output_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NTtyTest, UTF8ContinuationBytesTakeNoColumn)
{
    change_termios(tty_, [](kernel_termios& t) {
        t.c_iflag |= orvek::IUTF8;
        t.c_oflag |= orvek::XTABS;
    });
    // Two bytes make one column, so the tab adds seven blanks; the result is still three bytes.
    EXPECT_EQ(write_str(f_, "\xc3\xa9\t"), 3);
    EXPECT_EQ(wire.sent, "\xc3\xa9" + std::string(7, ' '));
}

TEST_F(NTtyTest, ALineFeedWaitsForRoomForItsPair)
{
    wire.room = 2;
    orvek::u8 buf[] = {'a', '\n', 'b'};
    ssize_t r = 0;
    bool done = false;
    // The write sleeps, so it needs a task of its own. That task uses locals by reference and must
    // finish before the test returns.
    wq_boot::spawn([&] {
        r = tty_->ldisc->ops->write(tty_, f_, buf, sizeof(buf));
        done = true;
    });
    wq_boot::run_queued_work();
    EXPECT_FALSE(done) << "the writer waits for room";
    EXPECT_EQ(wire.sent, "a") << "one byte of room left: the pair does not fit";
    wire.room = 8;
    // Changing the room wakes nobody; the driver's wakeup call makes the writer try again.
    orvek::tty_wakeup(tty_);
    wq_boot::run_queued_work();
    EXPECT_TRUE(done);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(wire.sent, "a\r\nb");
}

TEST_F(NTtyTest, NonBlockingWriteReturnsWhatFitOrEAGAIN)
{
    nonblocking(true);
    wire.room = 2;
    // The line feed needs two bytes and one is left, so the write stops short and reports only the
    // a.
    EXPECT_EQ(write_str(f_, "a\nb"), 1);
    EXPECT_EQ(wire.sent, "a");
    EXPECT_EQ(write_str(f_, "\nb"), -EAGAIN) << "nothing fit";
}

TEST_F(NTtyTest, EchoWaitsForRoomAndGoesOutBeforeTheNextWrite)
{
    wire.room = 0;
    receive(tty_, "ab\n");
    EXPECT_EQ(wire.sent, "");
    EXPECT_EQ(read_line(f_).data, "ab\n") << "input does not wait for its echo";
    wire.room = 100;
    // The four echo bytes held back earlier must precede the x.
    EXPECT_EQ(write_str(f_, "x"), 1);
    EXPECT_EQ(wire.sent, "ab\r\nx");
}

TEST_F(NTtyTest, EchoOfAControlCharacterIsWholeOrNotAtAll)
{
    wire.room = 2;
    receive(tty_, "a\x01");
    EXPECT_EQ(wire.sent, "a") << "^A needs two bytes";
    wire.room = 2;
    // The empty write retries the echo, which now has its two bytes.
    EXPECT_EQ(write_str(f_, ""), 0);
    EXPECT_EQ(wire.sent, "a^A");
}

TEST_F(NTtyTest, PollReportsInputByModeAndRoomForOutput)
{
    auto poll = [&] { return f_->f_op->poll(f_, nullptr); };
    constexpr orvek::__poll_t IN = orvek::EPOLLIN | orvek::EPOLLRDNORM;
    constexpr orvek::__poll_t OUT = orvek::EPOLLOUT | orvek::EPOLLWRNORM;
    EXPECT_EQ(poll(), OUT);
    receive(tty_, "ab");
    EXPECT_EQ(poll() & IN, 0u) << "no complete line";
    receive(tty_, "\n");
    EXPECT_EQ(poll() & IN, IN);
    EXPECT_EQ(read_line(f_).data, "ab\n");

    change_termios(tty_, [](kernel_termios& t) { make_raw(t, 3, 0); });
    receive(tty_, "xy");
    EXPECT_EQ(poll() & IN, 0u) << "VMIN 3 without VTIME wants three bytes";
    receive(tty_, "z");
    EXPECT_EQ(poll() & IN, IN);

    wire.room = 0;
    EXPECT_EQ(poll() & OUT, 0u);
    // There is room again, so the long driver queue alone must hold back the writable bits.
    wire.room = 10;
    wire.queued = 256;
    EXPECT_EQ(poll() & OUT, 0u) << "too much queued in the driver";
}

}  // namespace
