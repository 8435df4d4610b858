// Terminal settings: the speed codes, applying a setting with locked parts
// and with or without the driver's set_termios, the old and legacy records,
// flow and flush commands, throttling and the frame-size helpers.
#include <orvek/errno.h>

#include "tty_io_fixture.h"

namespace {

using namespace ttyio;
using orvek::kernel_termios;

// Covers terminal settings from the pure speed and frame-size helpers up to the ioctl commands on
// an open line. The helper tests work on plain values and need no tty. The others read the
// settings, change a field, write them back and read them again, because what is stored can differ
// from what was asked. TearDown clears the locked parts and forgets the line settings, so no test
// starts with the changes of another.
class TtyTermios : public ::testing::Test {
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
        tty_->termios_locked = {};
        close_file(f_);
        forget_line_settings();
    }

    // Uses UBASE as its buffer, as set_settings does, so records that must outlast a call are
    // placed at higher offsets.
    kernel_termios get_settings()
    {
        EXPECT_EQ(ioctl(f_, orvek::TCGETS, UBASE), 0);
        return get<kernel_termios>(UBASE);
    }
    long set_settings(const kernel_termios& t, unsigned cmd = orvek::TCSETS)
    {
        put(UBASE, t);
        return ioctl(f_, cmd, UBASE);
    }

    orvek::file* f_ = nullptr;
    orvek::tty_struct* tty_ = nullptr;
};

TEST(TtySpeed, DecodesCodesAndSpeedFields)
{
    // The input code sits 16 bits above the output code. B9600 with B1200 shifted up gives 9600
    // out and 1200 in. BOTHER takes the speed from the matching field, and a code outside the
    // table gives 0 even though a speed field is filled.
    struct {
        unsigned cflag;
        unsigned ispeed, ospeed;
        unsigned want_out, want_in;
    } const cases[] = {
        {orvek::B9600, 0, 0, 9600, 9600},  // no input code: the output speed
        {orvek::BOTHER, 0, 31250, 31250, 31250},
        {0x25, 0, 31250, 0, 0},  // beyond the table
        {orvek::B9600 | (orvek::B1200 << 16), 0, 0, 9600, 1200},
        {orvek::B9600 | (orvek::BOTHER << 16), 4321, 0, 9600, 4321},
        {orvek::B0, 0, 0, 0, 0},
        {orvek::B4000000, 0, 0, 4000000, 4000000},
    };
    for (const auto& c : cases) {
        kernel_termios t{};
        t.c_cflag = c.cflag;
        t.c_ispeed = c.ispeed;
        t.c_ospeed = c.ospeed;
        EXPECT_EQ(orvek::tty_termios_baud_rate(&t), c.want_out) << std::hex << c.cflag;
        EXPECT_EQ(orvek::tty_termios_input_baud_rate(&t), c.want_in) << std::hex << c.cflag;
    }
}

TEST(TtySpeed, EncodesSpeedsIntoCodes)
{
    // A speed within 2 % of a table entry gets that code, so 9650 becomes 0x0D like 9600, while
    // the speed fields keep 9650. 31250 has no near entry and gets 0x1F, the BOTHER code. The
    // input code stays 0 when both speeds are equal, and 1200 against 9600 fills in 0x09.
    struct {
        unsigned cflag_before;
        unsigned ibaud, obaud;
        unsigned want_out_code, want_in_code;
        unsigned want_ispeed, want_ospeed;
    } const cases[] = {
        {0, 9600, 9600, 0x0D, 0, 9600, 9600},
        {0, 9650, 9650, 0x0D, 0, 9650, 9650},  // within 2 % of 9600
        {0, 31250, 31250, 0x1F, 0, 31250, 31250},
        {0, 1200, 9600, 0x0D, 0x09, 1200, 9600},
        {0, 9600, 0, 0, 0, 0, 0},  // hang-up takes the input speed with it
        {orvek::B1200 << 16, 9600, 0, 0, 0x1F, 0, 0},
        {orvek::BOTHER, 9650, 9650, 0x1F, 0, 9650, 9650},  // asked for the exact speed
        {orvek::CS8 | orvek::CREAD, 115200, 115200, 0x11, 0, 115200, 115200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cflag_before << " " << std::dec << c.ibaud << "/"
                                        << c.obaud);
        kernel_termios t{};
        t.c_cflag = c.cflag_before;
        orvek::tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
        EXPECT_EQ(t.c_cflag & orvek::CBAUD, c.want_out_code);
        EXPECT_EQ((t.c_cflag & orvek::CIBAUD) >> 16, c.want_in_code);
        EXPECT_EQ(t.c_ispeed, c.want_ispeed);
        EXPECT_EQ(t.c_ospeed, c.want_ospeed);
        // Masks out both speed codes and compares the rest, which matters for the row with CS8 and
        // CREAD.
        EXPECT_EQ(t.c_cflag & ~(orvek::CBAUD | orvek::CIBAUD), c.cflag_before & ~(orvek::CBAUD | orvek::CIBAUD))
            << "other control flags kept";
    }
}

TEST(TtyFrame, SizesOfCharactersOnTheLine)
{
    // A frame is a start bit, the data bits, one or two stop bits, and one more each for parity
    // and address. CS8 with parity and two stop bits makes 1 + 8 + 1 + 2 = 12, and CS6 with an
    // address bit makes 1 + 6 + 1 + 1 = 9.
    struct {
        unsigned cflag;
        unsigned chars, frame;
    } const cases[] = {
        {orvek::CS8 | orvek::PARENB | orvek::CSTOPB, 8, 12},
        {orvek::CS5, 5, 7},
        {orvek::CS7 | orvek::PARENB, 7, 10},
        {orvek::CS6 | orvek::ADDRB, 6, 9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvek::tty_get_char_size(c.cflag), c.chars) << std::hex << c.cflag;
        EXPECT_EQ(orvek::tty_get_frame_size(c.cflag), c.frame) << std::hex << c.cflag;
    }
}

TEST_F(TtyTermios, SetKeepsLockedParts)
{
    // In a lock record a set flag bit, or a control character other than zero, locks that part of
    // the settings. Here these are ECHO and the interrupt character.
    kernel_termios locked{};
    locked.c_lflag = orvek::ECHO;
    locked.c_cc[orvek::VINTR] = 1;
    put(UBASE, locked);
    EXPECT_EQ(ioctl(f_, orvek::TIOCSLCKTRMIOS, UBASE), 0);
    EXPECT_EQ(ioctl(f_, orvek::TIOCGLCKTRMIOS, UBASE + 64), 0);
    EXPECT_EQ(get<kernel_termios>(UBASE + 64).c_lflag, orvek::ECHO);

    kernel_termios t = get_settings();
    ASSERT_TRUE(t.c_lflag & orvek::ECHO);
    // Each pair has one locked and one free member: ECHO stays while ICANON goes, and VINTR stays
    // 0x03 while VQUIT takes the new 0x02.
    t.c_lflag &= ~(orvek::ECHO | orvek::ICANON);
    t.c_cc[orvek::VINTR] = 0x01;
    t.c_cc[orvek::VQUIT] = 0x02;
    EXPECT_EQ(set_settings(t), 0) << "a locked part is no error";
    kernel_termios now = get_settings();
    EXPECT_TRUE(now.c_lflag & orvek::ECHO);
    EXPECT_FALSE(now.c_lflag & orvek::ICANON);
    EXPECT_EQ(now.c_cc[orvek::VINTR], 0x03);
    EXPECT_EQ(now.c_cc[orvek::VQUIT], 0x02);
}

TEST_F(TtyTermios, LockingNeedsPrivilege)
{
    long r = 0;
    orvek::completion done;
    orvek::init_completion(&done);
    // A thread of its own gives up the privilege, so the test's thread keeps it for the clean-up.
    // The wait below is needed because the thread writes to r and done on this stack.
    wq_boot::spawn([&] {
        orvek::current->thread.page_dir = user_pgdir;
        set_privileged(false);
        r = ioctl(f_, orvek::TIOCSLCKTRMIOS, UBASE);
        orvek::current->thread.page_dir = 0;
        orvek::complete(&done);
    });
    orvek::wait_for_completion(&done);
    EXPECT_EQ(r, -EPERM);
}

TEST_F(TtyTermios, DriverWithoutSetTermiosKeepsTheHardwareFields)
{
    driver_ops.set_termios = nullptr;
    kernel_termios t = get_settings();
    ASSERT_EQ(t.c_cflag & orvek::CSIZE, orvek::CS8);
    // Character size and speed depend on the driver, while CLOCAL is only a software setting.
    // Without set_termios the first two fall back to their old values and the call still succeeds.
    t.c_cflag = (t.c_cflag & ~orvek::CSIZE) | orvek::CS7;
    t.c_cflag |= orvek::CLOCAL;
    t.c_cflag = (t.c_cflag & ~orvek::CBAUD) | orvek::B9600;
    EXPECT_EQ(set_settings(t), 0);
    kernel_termios now = get_settings();
    EXPECT_EQ(now.c_cflag & orvek::CSIZE, orvek::CS8) << "character size is hardware";
    EXPECT_TRUE(now.c_cflag & orvek::CLOCAL);
    EXPECT_EQ(now.c_ospeed, 38400u) << "so is the speed";
    ASSERT_EQ(ld.set_termios_cflags.size(), 1u) << "the discipline still hears of it";

    // With set_termios the driver takes it.
    driver_ops = full_driver_ops();
    EXPECT_EQ(set_settings(t), 0);
    EXPECT_EQ(get_settings().c_cflag & orvek::CSIZE, orvek::CS7);
    // The record t still carries 38400 in its speed field, from when it was read. The code B9600
    // decides, and the field is worked out from it.
    EXPECT_EQ(get_settings().c_ospeed, 9600u) << "speed fields follow the codes";
    EXPECT_TRUE(called("drv.set_termios"));
}

TEST_F(TtyTermios, AddressBitIsNotTheCallersToChange)
{
    kernel_termios t = get_settings();
    t.c_cflag |= orvek::ADDRB;
    EXPECT_EQ(set_settings(t), 0);
    // The bit is dropped without an error, so a caller learns of it only by reading back.
    EXPECT_FALSE(get_settings().c_cflag & orvek::ADDRB);
}

TEST_F(TtyTermios, OldRecordCarriesTheLow16Bits)
{
    kernel_termios t = get_settings();
    t.c_iflag |= 0x00010000;  // a high bit the old record cannot carry
    ASSERT_EQ(set_settings(t), 0);

    // The buffer is filled with 0xAA first, so a byte the ioctl leaves out would show. Offset 119
    // is the last of the 20 bytes.
    std::vector<orvek::u8> raw(20, 0xAA);
    put_bytes(UBASE + 100, raw.data(), raw.size());
    EXPECT_EQ(ioctl(f_, orvek::TCGETA, UBASE + 100), 0);
    auto old = get<orvek::termio>(UBASE + 100);
    EXPECT_EQ(old.c_iflag, orvek::u16(t.c_iflag));
    EXPECT_EQ(old.c_cc[orvek::VINTR], 0x03);
    EXPECT_EQ(get<orvek::u8>(UBASE + 119), 0) << "padding byte";

    // Zero clears the low 16 bits of the input flags only. The high bit set above has no place in
    // the old record and has to survive.
    old.c_iflag = 0;
    old.c_cc[orvek::VQUIT] = 0x07;
    put(UBASE + 100, old);
    EXPECT_EQ(ioctl(f_, orvek::TCSETA, UBASE + 100), 0);
    kernel_termios now = get_settings();
    EXPECT_EQ(now.c_iflag, 0x00010000u) << "high bits unchanged";
    EXPECT_EQ(now.c_cc[orvek::VQUIT], 0x07);
}

TEST_F(TtyTermios, LegacyLineRecordInRawMode)
{
    orvek::sgttyb sg = {};
    sg.sg_erase = 0x08;
    sg.sg_kill = 0x18;
    sg.sg_flags = orvek::SG_RAW;
    put(UBASE, sg);
    EXPECT_EQ(ioctl(f_, orvek::TIOCSETP, UBASE), 0);
    kernel_termios now = get_settings();
    EXPECT_FALSE(now.c_lflag & (orvek::ICANON | orvek::ISIG));
    EXPECT_EQ(now.c_iflag, 0u);
    // With VMIN 1 and VTIME 0 a raw read returns as soon as one byte is there and has no timeout.
    EXPECT_EQ(now.c_cc[orvek::VMIN], 1);
    EXPECT_EQ(now.c_cc[orvek::VTIME], 0);
    EXPECT_EQ(now.c_cc[orvek::VERASE], 0x08);

    EXPECT_EQ(ioctl(f_, orvek::TIOCGETP, UBASE + 64), 0);
    auto back = get<orvek::sgttyb>(UBASE + 64);
    EXPECT_EQ(back.sg_flags, orvek::SG_RAW);
    EXPECT_EQ(back.sg_kill, 0x18);
}

TEST_F(TtyTermios, SoftCarrierTheDriverRefuses)
{
    put(UBASE, 1);
    EXPECT_EQ(ioctl(f_, orvek::TIOCSSOFTCAR, UBASE), 0);
    EXPECT_EQ(ioctl(f_, orvek::TIOCGSOFTCAR, UBASE + 8), 0);
    EXPECT_EQ(get<int>(UBASE + 8), 1);
    drv.refuse_clocal = true;
    // The command fails when the driver does not accept the change, so the caller is not told that
    // soft carrier is on when it is not.
    EXPECT_EQ(ioctl(f_, orvek::TIOCSSOFTCAR, UBASE), -EINVAL);
}

TEST_F(TtyTermios, FlowAndFlushCommands)
{
    EXPECT_EQ(ioctl(f_, orvek::TCXONC, orvek::TCOOFF), 0);
    EXPECT_TRUE(tty_->flow_stopped && tty_->flow_tcooff);
    // TCOOFF sets both flags, and start_tty gives way to flow_tcooff. Only TCOON clears it, which
    // is why the driver sees a single start.
    orvek::start_tty(tty_);
    EXPECT_TRUE(tty_->flow_stopped) << "only its resume restarts it";
    EXPECT_EQ(ioctl(f_, orvek::TCXONC, orvek::TCOON), 0);
    EXPECT_FALSE(tty_->flow_stopped);
    EXPECT_EQ(count_of("drv.stop"), 1);
    EXPECT_EQ(count_of("drv.start"), 1);

    EXPECT_EQ(ioctl(f_, orvek::TCXONC, orvek::TCIOFF), 0);
    EXPECT_EQ(ioctl(f_, orvek::TCXONC, orvek::TCION), 0);
    // The input commands send characters to the other end: 0x13 asks it to stop, 0x11 to go on.
    EXPECT_EQ(drv.written, "\x13\x11");
    EXPECT_EQ(ioctl(f_, orvek::TCXONC, 7), -EINVAL);

    // The log is cleared before each flush, so each check shows that only the side asked for was
    // emptied.
    calls.clear();
    EXPECT_EQ(ioctl(f_, orvek::TCFLSH, orvek::TCIFLUSH), 0);
    EXPECT_TRUE(called("ld.flush"));
    EXPECT_FALSE(called("drv.flush"));
    calls.clear();
    EXPECT_EQ(ioctl(f_, orvek::TCFLSH, orvek::TCOFLUSH), 0);
    EXPECT_TRUE(called("drv.flush"));
    EXPECT_FALSE(called("ld.flush"));
    EXPECT_EQ(ioctl(f_, orvek::TCFLSH, 5), -EINVAL);
}

TEST_F(TtyTermios, SetAfterDrainWaitsForTheOutput)
{
    // Ten characters still in the driver make the drain wait.
    drv.chars_in_buffer = 10;
    kernel_termios t = get_settings();
    const orvek::u8 before = t.c_cc[orvek::VQUIT];
    t.c_cc[orvek::VQUIT] = before + 1;
    put(UBASE, t);
    // Starts at 1, a value the ioctl does not return here, so it shows whether the thread is still
    // inside the call.
    long r = 1;
    orvek::completion done;
    orvek::init_completion(&done);
    wq_boot::spawn([&] {
        orvek::current->thread.page_dir = user_pgdir;
        r = ioctl(f_, orvek::TCSETSF, UBASE);
        orvek::current->thread.page_dir = 0;
        orvek::complete(&done);
    });
    wq_boot::run_queued_work();
    EXPECT_EQ(r, 1) << "still waiting for the output";
    // The new setting must not be applied while old output is pending, or those characters would
    // go out under it.
    EXPECT_EQ(tty_->termios.c_cc[orvek::VQUIT], before);
    // The count has to reach zero before the wake-up. Otherwise the waiter would look, find output
    // left and go back to sleep.
    drv.chars_in_buffer = 0;
    orvek::tty_wakeup(tty_);
    orvek::wait_for_completion(&done);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(tty_->termios.c_cc[orvek::VQUIT], before + 1);
    EXPECT_TRUE(called("ld.flush")) << "input discarded";
}

TEST_F(TtyTermios, ThrottleOnlyWhenStillAsked)
{
    // flow_change states which change is still wanted. Each safe call acts only if it names that
    // change, and returns 1 when it has left the line as it was.
    tty_->flow_change = orvek::TTY_FLOW_NO_CHANGE;
    EXPECT_EQ(orvek::tty_throttle_safe(tty_), 1);
    EXPECT_FALSE(called("drv.throttle"));
    tty_->flow_change = orvek::TTY_THROTTLE_SAFE;
    EXPECT_EQ(orvek::tty_throttle_safe(tty_), 0);
    EXPECT_TRUE(orvek::tty_throttled(tty_));
    EXPECT_EQ(orvek::tty_unthrottle_safe(tty_), 1) << "unthrottle not asked for";
    tty_->flow_change = orvek::TTY_UNTHROTTLE_SAFE;
    EXPECT_EQ(orvek::tty_unthrottle_safe(tty_), 0);
    EXPECT_FALSE(orvek::tty_throttled(tty_));
    EXPECT_EQ(count_of("drv.unthrottle"), 1);

    tty_->flow_change = orvek::TTY_THROTTLE_SAFE;
    EXPECT_EQ(orvek::tty_throttle_safe(tty_), 0);
    // The plain call lifts the throttle whatever flow_change says, and resets it so that no older
    // request stays behind.
    orvek::tty_unthrottle(tty_);
    EXPECT_FALSE(orvek::tty_throttled(tty_));
    EXPECT_EQ(tty_->flow_change, orvek::TTY_FLOW_NO_CHANGE);
    EXPECT_EQ(count_of("drv.unthrottle"), 2);
}

}  // namespace
