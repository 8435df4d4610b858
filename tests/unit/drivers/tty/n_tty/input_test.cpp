// Input processing of the default discipline: canonical editing and its
// echo, input translation, flagged characters, signal characters, software
// flow control, switching modes, the input queue size, and throttling of a
// line that nobody reads.
#include <orvek/errno.h>
#include <orvek/signum.h>

#include "n_tty_fixture.h"

namespace {

using namespace ntty;
using orvek::kernel_termios;

// Pushes bytes in through the line's flip buffer, reads them back through the file operations, and
// compares the data with what the wire accepted as echo. Cases that need one input string are rows
// of a table run by a single parameterised test. The separate tests after it need several steps, a
// mode change midway, or a look at the discipline's own counters. The fixture restores the
// standard setting before a test body runs, so a setup function states only its differences from
// that. Echo normally reaches the wire while the input is delivered, so the log must be cleared
// after the setting changes and before input arrives.
constexpr ssize_t AGAIN = -EAGAIN;

struct edit_case {
    const char* name;
    void (*setup)(kernel_termios&);  // from the standard setting; null: as it is
    std::string input;
    // When it is not empty it must be as long as input, because receive() passes the length of the
    // characters for both arrays.
    std::string flags;               // one flag byte per character; empty: all normal
    std::vector<std::string> reads;  // successive reads; "<eof>": 0, "<none>": -EAGAIN
    std::string echo;                // what reached the wire (with OPOST and ONLCR)
};

// Switches off less than make_raw does: carriage-return translation, IXON and ISIG keep their
// standard values. With VMIN 1 and VTIME 0 a read returns as soon as one byte is there, and no
// timer takes part.
void no_canon(kernel_termios& t)
{
    t.c_lflag &= ~(orvek::ICANON | orvek::ECHO);
    t.c_cc[orvek::VMIN] = 1;
    t.c_cc[orvek::VTIME] = 0;
}

// Rubs out one column: step back, overwrite with a blank, step back again.
const std::string BS = "\b \b";
// n must not be negative, since the loop ends only when the count reaches zero; zero gives an
// empty string.
std::string times(int n, const std::string& s)
{
    std::string r;
    while (n--)
        r += s;
    return r;
}

// Some literals are split, as in "ab\x7f" "c\n", because a hex escape would otherwise swallow the
// following c as another digit. The echoes follow from columns: a tab after "ab" moves from column
// 2 to 8, so erasing it sends six backspaces, and ^A fills two columns, so erasing it sends two
// rubouts. Word erase on "ab cd  " takes the two blanks and then "cd", four rubouts in all.
const edit_case edit_cases[] = {
    {"EraseRemovesOneCharacter", nullptr, "ab\x7f" "c\n", "", {"ac\n"}, "ab" + BS + "c\r\n"},
    {"EraseOnAnEmptyLineDoesNothing", nullptr, "\x7fx\n", "", {"x\n"}, "x\r\n"},
    {"EraseWithoutECHOEEchoesTheEraseCharacter", [](kernel_termios& t) { t.c_lflag &= ~orvek::ECHOE; },
     "ab\x7f\n", "", {"a\n"}, "ab^?\r\n"},
    {"KillErasesTheLineCharacterByCharacter", nullptr, "abc\x15xy\n", "", {"xy\n"}, "abc" + times(3, BS) + "xy\r\n"},
    {"KillWithoutECHOKEEchoesTheKillCharacterAndALineFeed",
     [](kernel_termios& t) { t.c_lflag &= ~orvek::ECHOKE; }, "ab\x15z\n", "", {"z\n"}, "ab^U\r\nz\r\n"},
    {"KillWithoutEchoJustDropsTheLine", [](kernel_termios& t) { t.c_lflag &= ~orvek::ECHO; }, "ab\x15z\n", "",
     {"z\n"}, ""},
    {"WordEraseStopsAtTheWordBefore", nullptr, "foo bar\x17x\n", "", {"foo x\n"}, "foo bar" + times(3, BS) + "x\r\n"},
    {"WordEraseTakesTheSeparatorsAfterTheWord", nullptr, "ab cd  \x17\n", "", {"ab \n"},
     "ab cd  " + times(4, BS) + "\r\n"},
    {"ErasedControlCharacterTookTwoColumns", nullptr, "a\x01\x7f\n", "", {"a\n"}, "a^A" + times(2, BS) + "\r\n"},
    {"ErasedControlCharacterWithoutECHOCTLTookNone", [](kernel_termios& t) { t.c_lflag &= ~orvek::ECHOCTL; },
     "a\x01\x7f\n", "", {"a\n"}, "a\x01\r\n"},
    {"ErasedTabGoesBackToItsStop", nullptr, "ab\t\x7f\n", "", {"ab\n"}, "ab\t\b\b\b\b\b\b\r\n"},
    {"LiteralNextStoresTheEraseCharacter", nullptr, "\x16\x7f\n", "", {"\x7f\n"}, "^\b^?\r\n"},
    {"ReprintEchoesTheLineAgain", nullptr, "ab\x12" "c\n", "", {"abc\n"}, "ab^R\r\nabc\r\n"},
    {"ECHOPRTShowsErasedCharactersBetweenBackslashAndSlash",
     [](kernel_termios& t) { t.c_lflag |= orvek::ECHOPRT; }, "abc\x7f\x7f" "d\n", "", {"ad\n"}, "abc\\cb/d\r\n"},
    {"ECHOPRTClosesWhenTheLineEmpties", [](kernel_termios& t) { t.c_lflag |= orvek::ECHOPRT; },
     "ab\x7f\x7f" "c\n", "", {"c\n"}, "ab\\ba/c\r\n"},
    {"ControlCharactersEchoAsCaretLetter", nullptr, "\x01\x1b\n", "", {"\x01\x1b\n"}, "^A^[\r\n"},
    {"ECHONLWithoutECHOEchoesOnlyLineFeeds",
     [](kernel_termios& t) {
         // ICANON stays on, so the line is still edited and read as a whole; only the echo of "ab"
         // disappears, leaving the line feed's two output bytes.
         t.c_lflag &= ~orvek::ECHO;
         t.c_lflag |= orvek::ECHONL;
     },
     "ab\n", "", {"ab\n"}, "\r\n"},
    {"CarriageReturnBecomesLineFeed", nullptr, "x\r", "", {"x\n"}, "x\r\n"},
    {"IGNCRDropsCarriageReturns", [](kernel_termios& t) { t.c_iflag |= orvek::IGNCR; }, "x\ry\n", "", {"xy\n"},
     "xy\r\n"},
    {"INLCRTurnsLineFeedIntoCarriageReturn",
     [](kernel_termios& t) {
         // Canonical mode must go, because with the line feed translated no delimiter would
         // complete the line. The carriage return made here is not turned back by ICRNL, which is
         // still set.
         no_canon(t);
         t.c_iflag |= orvek::INLCR;
     },
     "a\nb", "", {"a\rb"}, ""},
    {"ISTRIPClearsTheEighthBit", [](kernel_termios& t) { t.c_iflag |= orvek::ISTRIP; }, "\xe1\xc2\n", "",
     {"aB\n"}, "aB\r\n"},
    {"IUCLCLowersCapitals", [](kernel_termios& t) { t.c_iflag |= orvek::IUCLC; }, "AbC\xc0\n", "",
     {"abc\xe0\n"}, "abc\xe0\r\n"},
    {"EndOfFileOnAnEmptyLineReadsAsEnd", nullptr, "\x04", "", {"<eof>", "<none>"}, ""},
    {"EndOfFileAfterTextDeliversItWithoutDelimiter", nullptr, "ab\x04", "", {"ab", "<none>"}, "ab"},
    {"EndOfLineCharacterEndsALine", [](kernel_termios& t) { t.c_cc[orvek::VEOL] = ';'; }, "ab;cd", "",
     {"ab;", "<none>"}, "ab;cd"},
    {"PartialLineIsNotReadable", nullptr, "abc", "", {"<none>"}, "abc"},
    {"TwoLinesAreReadOneAtATime", nullptr, "a\nb\n", "", {"a\n", "b\n", "<none>"}, "a\r\nb\r\n"},
    // Flagged characters (non-canonical, no echo).
    {"PARMRKDoublesAReceivedFF",
     [](kernel_termios& t) {
         // Doubling lets a reader tell a received 0xff from the 0xff that starts a marked error.
         no_canon(t);
         t.c_iflag |= orvek::PARMRK;
     },
     "\xff", "", {"\xff\xff"}, ""},
    {"ParityErrorWithPARMRKIsMarked",
     [](kernel_termios& t) {
         // The expected mark is 0xff, 0x00 and then the bad character. The string is built with an
         // explicit length, since the zero byte would otherwise end it.
         no_canon(t);
         t.c_iflag |= orvek::PARMRK | orvek::INPCK;
     },
     "x", std::string(1, char(orvek::TTY_PARITY)), {std::string("\xff\0x", 3)}, ""},
    {"ParityErrorWithINPCKReadsAsZero",
     [](kernel_termios& t) {
         // Without PARMRK there is no mark, and the bad character itself is replaced by zero. The
         // row flags a framing error, which is handled like a parity error.
         no_canon(t);
         t.c_iflag |= orvek::INPCK;
     },
     "ax", std::string("\0", 1) + char(orvek::TTY_FRAME), {std::string("a\0", 2)}, ""},
    {"ParityErrorIgnoredWithIGNPAR",
     [](kernel_termios& t) {
         // IGNPAR wins over the replacement by zero: the flagged x vanishes and its neighbours
         // stay.
         no_canon(t);
         t.c_iflag |= orvek::INPCK | orvek::IGNPAR;
     },
     "axb", std::string("\0", 1) + char(orvek::TTY_PARITY) + '\0', {"ab"}, ""},
    {"ParityErrorWithoutINPCKKeepsTheCharacter", no_canon, "x", std::string(1, char(orvek::TTY_PARITY)), {"x"},
     ""},
    {"BreakWithPARMRKIsMarked",
     [](kernel_termios& t) {
         // PARMRK is enough for a break; INPCK matters only for parity and framing errors.
         no_canon(t);
         t.c_iflag |= orvek::PARMRK;
     },
     std::string("\0", 1), std::string(1, char(orvek::TTY_BREAK)), {std::string("\xff\0\0", 3)}, ""},
    {"BreakIgnoredWithIGNBRK",
     [](kernel_termios& t) {
         // Only the flagged zero is dropped; the z behind it has a normal flag and is stored.
         no_canon(t);
         t.c_iflag |= orvek::IGNBRK;
     },
     std::string("\0z", 2), std::string(1, char(orvek::TTY_BREAK)) + '\0', {"z"}, ""},
    {"OverrunIsCountedNotStored", no_canon, "ab", std::string(1, char(orvek::TTY_OVERRUN)) + '\0', {"b"}, ""},
};

class CanonicalEditing : public NTtyTest, public ::testing::WithParamInterface<edit_case> {};

TEST_P(CanonicalEditing, ReadsAndEchoes)
{
    const edit_case& c = GetParam();
    if (c.setup)
        change_termios(tty_, c.setup);
    // Removes anything sent before the input, so that the final comparison sees this row's echo
    // alone.
    wire.sent.clear();
    receive(tty_, c.input, c.flags);
    nonblocking(true);
    for (const std::string& want : c.reads) {
        read_result r = read_line(f_);
        if (want == "<eof>") {
            EXPECT_EQ(r.ret, 0);
        } else if (want == "<none>") {
            EXPECT_EQ(r.ret, AGAIN) << "got " << r.data;
        } else {
            // A failed read leaves the data empty, so an error shows up here as a mismatch with
            // the expected text.
            EXPECT_EQ(r.data, want);
        }
    }
    EXPECT_EQ(wire.sent, c.echo);
}

// The name field becomes part of the gtest name, so it must be unique within the table and free of
// blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(NTty, CanonicalEditing, ::testing::ValuesIn(edit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NTtyTest, CanonicalReadSplitsALineAcrossSmallBuffers)
{
    receive(tty_, "hello\n");
    read_result a = read_line(f_, 3);
    EXPECT_EQ(a.data, "hel");
    // The rest of a partly read line is still a complete line and is readable without new input.
    read_result b = read_line(f_);
    EXPECT_EQ(b.data, "lo\n");
}

TEST_F(NTtyTest, LinesStayWholeAcrossTheBufferEnd)
{
    // Fill and drain most of the buffer so that the next line wraps.
    change_termios(tty_, [](kernel_termios& t) { t.c_lflag &= ~orvek::ECHO; });
    // The buffer holds 4096 bytes. The filler takes offsets 0 to 3999, so of the next 200 bytes 96
    // fit before the end and 104 continue at the start.
    std::string filler(4000, 'f');
    filler.back() = '\n';
    receive(tty_, filler);
    EXPECT_EQ(read_line(f_, 4096).ret, 4000);
    std::string line(200, 'w');
    line.back() = '\n';
    receive(tty_, line);
    EXPECT_EQ(read_line(f_, 4096).data, line);
}

TEST_F(NTtyTest, SwitchingToRawMakesAPartialLineReadable)
{
    receive(tty_, "ab");
    nonblocking(true);
    EXPECT_EQ(read_line(f_).ret, AGAIN);
    // Leaving canonical mode drops the need for a delimiter, so the two bytes that gave -EAGAIN a
    // moment ago can now be read.
    change_termios(tty_, no_canon);
    EXPECT_EQ(read_line(f_).data, "ab");

    // Back to canonical with raw data waiting: it comes as one pushed line.
    receive(tty_, "xy");
    change_termios(tty_, [](kernel_termios& t) { t.c_lflag |= orvek::ICANON; });
    EXPECT_EQ(read_line(f_).data, "xy");
    EXPECT_EQ(read_line(f_).ret, AGAIN);
    // The pushed data was closed off by the mode change, so later input forms a line of its own.
    receive(tty_, "z\n");
    EXPECT_EQ(read_line(f_).data, "z\n");
}

TEST_F(NTtyTest, InputQueueCountsOnlyCompleteLinesWithoutEndOfFileMarks)
{
    // The canonical count is 3 for "ab\n": the end-of-file mark is skipped and "cd" has no
    // delimiter yet. The raw count is 3 + 1 + 2 = 6.
    receive(tty_, "ab\n\x04" "cd");
    EXPECT_EQ(ioctl(f_, orvek::TIOCINQ, UBASE), 0);
    EXPECT_EQ(get<unsigned>(UBASE), 3u);
    change_termios(tty_, no_canon);
    EXPECT_EQ(ioctl(f_, orvek::TIOCINQ, UBASE), 0);
    EXPECT_EQ(get<unsigned>(UBASE), 6u) << "every stored byte, the end-of-file mark included";

    // The output count is whatever the driver's chars_in_buffer reports.
    wire.queued = 17;
    EXPECT_EQ(ioctl(f_, orvek::TIOCOUTQ, UBASE), 0);
    EXPECT_EQ(get<int>(UBASE), 17);
    EXPECT_EQ(ioctl(f_, orvek::TIOCINQ, 0xC0000000), -EFAULT);
}

// ---- Software flow control ----------------------------------------------------

TEST_F(NTtyTest, StopAndStartCharactersControlOutputAndAreNotStored)
{
    receive(tty_, "a\x13");
    EXPECT_TRUE(tty_->flow_stopped);
    receive(tty_, "b\x11\n");
    EXPECT_FALSE(tty_->flow_stopped);
    // One entry for each change shows that the driver was told exactly once to stop and once to
    // start.
    EXPECT_EQ(wire.events, (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(read_line(f_).data, "ab\n");
}

TEST_F(NTtyTest, IXANYRestartsOnAnyCharacter)
{
    change_termios(tty_, [](kernel_termios& t) { t.c_iflag |= orvek::IXANY; });
    receive(tty_, "\x13");
    ASSERT_TRUE(tty_->flow_stopped);
    receive(tty_, "x\n");
    EXPECT_FALSE(tty_->flow_stopped);
    EXPECT_EQ(read_line(f_).data, "x\n") << "the character is then taken as usual";

    // Without IXANY only the start character does.
    change_termios(tty_, [](kernel_termios& t) { t.c_iflag &= ~orvek::IXANY; });
    // The y arrives while output is stopped and must leave it stopped.
    receive(tty_, "\x13y");
    EXPECT_TRUE(tty_->flow_stopped);
    receive(tty_, "\x11");
    EXPECT_FALSE(tty_->flow_stopped);
}

TEST_F(NTtyTest, AStartCharacterEqualToStopRestarts)
{
    receive(tty_, "\x13");
    ASSERT_TRUE(tty_->flow_stopped);
    // Both roles now belong to one byte. Since output is already stopped, that byte has to be
    // taken as start, or nothing typed could resume it.
    change_termios(tty_, [](kernel_termios& t) { t.c_cc[orvek::VSTART] = 0x13; });
    receive(tty_, "\x13");
    EXPECT_FALSE(tty_->flow_stopped);
}

TEST_F(NTtyTest, TurningIXONOffRestartsStoppedOutput)
{
    receive(tty_, "\x13");
    ASSERT_TRUE(tty_->flow_stopped);
    // Once IXON is off no start character would be recognised, so the change itself has to resume
    // the output.
    change_termios(tty_, [](kernel_termios& t) { t.c_iflag &= ~orvek::IXON; });
    EXPECT_FALSE(tty_->flow_stopped);
    receive(tty_, "\x13\n");
    EXPECT_EQ(read_line(f_).data, "\x13\n") << "without IXON it is an ordinary character";
}

// ---- Throttling -------------------------------------------------------------------

TEST_F(NTtyTest, UnreadRawInputThrottlesOnceAndNothingIsLost)
{
    change_termios(tty_, [](kernel_termios& t) { make_raw(t, 1, 0); });
    // The pattern repeats every 23 bytes, which does not divide the buffer size, so a block lost
    // or repeated at a buffer boundary shows in the comparison.
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 23);
    // 4095 bytes are stored and the other 905 wait in the flip buffer.
    receive(tty_, data);
    EXPECT_EQ(orvek::n_tty_read_cnt(ldata()), 4095u) << "one byte of the buffer stays free";
    EXPECT_EQ(wire.throttles, 1);
    EXPECT_EQ(wire.unthrottles, 0);
    EXPECT_TRUE(orvek::tty_throttled(tty_));

    std::string got;
    nonblocking(true);
    // The limit of ten turns makes lost input fail the size check instead of looping for ever.
    for (int i = 0; i < 10 && got.size() < data.size(); ++i) {
        read_result r = read_line(f_, 4096);
        if (r.ret > 0)
            got += r.data;
        // Lets the flip-buffer work run again, so that waiting bytes move into the space the read
        // has just freed.
        wq_boot::run_queued_work();
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the flip buffer kept what did not fit, in order";
    EXPECT_EQ(wire.throttles, 1);
    EXPECT_EQ(wire.unthrottles, 1);
    EXPECT_FALSE(orvek::tty_throttled(tty_));
}

TEST_F(NTtyTest, AFullCanonicalLineKeepsAcceptingEraseAndLineEnd)
{
    change_termios(tty_, [](kernel_termios& t) { t.c_lflag &= ~orvek::ECHO; });
    // The 905 characters past the limit are discarded, unlike in raw mode. If they waited in the
    // flip buffer, the erase characters sent next would queue behind them.
    receive(tty_, std::string(5000, 'x'));
    EXPECT_EQ(wire.throttles, 0) << "no line yet: throttling would stop erase from arriving";
    EXPECT_EQ(orvek::n_tty_read_cnt(ldata()), 4095u);
    receive(tty_, "\x7f\x7f\n");
    read_result r = read_line(f_, 4096);
    EXPECT_EQ(r.ret, 4094) << "4093 characters after two erasures, then the line feed";
    EXPECT_EQ(r.data.back(), '\n');
}

}  // namespace

namespace {

using namespace ntty;
using orvek::kernel_termios;

TEST_F(NTtyTest, StopCharacterBeyondAFullBufferActsAtOnceAndOnlyOnce)
{
    change_termios(tty_, [](kernel_termios& t) {
        make_raw(t, 1, 0);
        // Must follow make_raw, which clears IXON.
        t.c_iflag |= orvek::IXON;
    });
    std::string data(5000, 'r');
    // Offset 4500 lies beyond the 4095 bytes that fit, so the stop character cannot have been
    // received in the ordinary way.
    data[4500] = '\x13';
    receive(tty_, data);
    ASSERT_EQ(orvek::n_tty_read_cnt(ldata()), 4095u);
    EXPECT_TRUE(tty_->flow_stopped) << "seen by the look-ahead while still in the flip buffer";
    receive(tty_, "\x11");
    EXPECT_FALSE(tty_->flow_stopped) << "the start character was looked at too";

    std::string got;
    nonblocking(true);
    for (int i = 0; i < 10 && got.size() < 4999; ++i) {
        read_result r = read_line(f_, 4096);
        if (r.ret > 0)
            got += r.data;
        wq_boot::run_queued_work();
    }
    EXPECT_EQ(got.size(), 4999u) << "neither flow-control character is stored";
    EXPECT_EQ(got.find_first_not_of('r'), std::string::npos);
    EXPECT_FALSE(tty_->flow_stopped) << "the stop character is not acted on again when it is received";
    // The final state alone would not reveal a second stop followed by a second start; the event
    // list does.
    EXPECT_EQ(wire.events, (std::vector<std::string>{"stop", "start"}));
}

TEST_F(NTtyTest, AClosingLineOnlyLooksAtFlowControl)
{
    tty_->closing = true;
    receive(tty_, "ab\x13");
    EXPECT_TRUE(tty_->flow_stopped);
    EXPECT_EQ(orvek::n_tty_read_cnt(ldata()), 0u);
    EXPECT_EQ(wire.sent, "") << "nothing is echoed";
    change_termios(tty_, [](kernel_termios& t) { t.c_iflag |= orvek::IXANY; });
    // Even with IXANY set this must not resume output, while the ordinary c below does.
    receive(tty_, "\x03");
    EXPECT_TRUE(tty_->flow_stopped) << "a signal character does not restart output";
    receive(tty_, "c");
    EXPECT_FALSE(tty_->flow_stopped);
    // Set by hand on a live line, so it is put back before TearDown closes the file.
    tty_->closing = false;
}

TEST_F(NTtyTest, EchoThatCannotGoOutKeepsOnlyTheNewest)
{
    change_termios(tty_, [](kernel_termios& t) { make_raw(t, 1, 0); t.c_lflag |= orvek::ECHO; });
    wire.room = 0;
    std::string data;
    // 4090 bytes fit in the input buffer, so only the echo side overflows.
    for (int i = 0; i < 4090; ++i)
        data += char('a' + i % 26);
    // Chunks as a driver delivers them, each committing its echo.
    for (size_t at = 0; at < data.size(); at += 500)
        receive(tty_, data.substr(at, 500));
    wire.room = 1u << 20;
    // An empty write sends nothing of its own but pushes out the waiting echo.
    EXPECT_EQ(write_str(f_, ""), 0);
    EXPECT_GE(wire.sent.size(), 3000u);
    EXPECT_LT(wire.sent.size(), data.size()) << "the oldest echoes were dropped";
    EXPECT_EQ(wire.sent, data.substr(data.size() - wire.sent.size())) << "what remains is the newest, whole";
}

TEST(NTtyOps, InheritedOperationsAreACopyWithoutOwner)
{
    orvek::tty_ldisc_ops ops{};
    // A non-null marker that this test never dereferences. Without it the null check below would
    // pass even if the owner were left alone.
    ops.owner = reinterpret_cast<orvek::module*>(1);
    orvek::n_tty_inherit_ops(&ops);
    EXPECT_STREQ(ops.name, "n_tty");
    EXPECT_EQ(ops.num, orvek::N_TTY);
    EXPECT_EQ(ops.owner, nullptr);
    EXPECT_EQ(ops.read, orvek::n_tty_read);
    EXPECT_EQ(ops.receive_buf2, orvek::n_tty_receive_buf2);
    EXPECT_EQ(ops.hangup, nullptr);
}

}  // namespace

namespace {

using namespace ntty;
using orvek::kernel_termios;

TEST_F(NTtyTest, ASignalAmongLookedAtCharactersLeavesLaterStopCharactersWorking)
{
    change_termios(tty_, [](kernel_termios& t) {
        make_raw(t, 1, 0);
        t.c_iflag |= orvek::IXON;
        t.c_lflag |= orvek::ISIG;
    });
    std::string data(4200, 'r');
    // Offsets 4095 to 4149 are stored and then flushed by the interrupt, which leaves 4200 - 4151
    // = 49 bytes.
    data[4150] = '\x03';
    receive(tty_, data);
    ASSERT_EQ(orvek::n_tty_read_cnt(ldata()), 4095u);
    nonblocking(true);
    EXPECT_EQ(read_line(f_, 4096).ret, 4095);
    wq_boot::run_queued_work();  // the rest arrives; the interrupt flushes it
    EXPECT_EQ(orvek::n_tty_read_cnt(ldata()), 49u) << "what followed the interrupt";
    // If the flush left the record of looked-at characters out of step, this new stop character
    // would be taken for one already handled and skipped.
    receive(tty_, "\x13");
    EXPECT_TRUE(tty_->flow_stopped) << "a fresh stop character is acted on";
}

}  // namespace
