// Pseudo-terminal pairs as their users see them: the slave lock and index,
// data both ways through the default discipline, line editing and the
// interrupt character, the master's signal ioctl, packet mode, flow control,
// back-pressure at the flip-buffer limit, closing, the peer ioctl and the
// null discipline.
#include <orvek/devpts_fs.h>
#include <orvek/fdtable.h>
#include <orvek/pid.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/seq_file.h>
#include <orvek/signal.h>
#include <orvek/signum.h>
#include <orvek/termios.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_ldisc.h>

#include "pty_fixture.h"
#include "support/console_capture.h"
#include "tty_internal.h"

namespace ptytest {
namespace {

using namespace orvek;

// While it lives, the signals stay queued for the test task (blocked,
// never delivered) and are dropped at the end.
class held_signals {
public:
    explicit held_signals(std::initializer_list<int> sigs) : saved_(current->blocked)
    {
        orvek::sigset_t block{};
        for (int sig : sigs)
            sigaddset(&block, sig);
        __set_current_blocked(&block);
    }
    ~held_signals()
    {
        flush_signals(current);
        __set_current_blocked(&saved_);
    }
    static bool pending(int sig) { return sigismember(&current->signal->shared_pending.signal, sig); }

private:
    orvek::sigset_t saved_;
};

// Makes the test task's process group the slave's foreground group.
void make_foreground(tty_struct* tty)
{
    put_pid(tty->pgrp);
    tty->pgrp = get_pid(task_pid_type(current, PIDTYPE_PGID));
}

TEST_F(PtyTest, TheSlaveOpensOnlyOnceUnlocked)
{
    file* m = open_master();
    ASSERT_NE(m, nullptr);
    tty_struct* master = file_tty(m);
    EXPECT_EQ(master->driver, pty_master_driver);
    EXPECT_EQ(get_int(m, TIOCGPTLCK), 1);

    int err = 0;
    EXPECT_EQ(open_slave(m, &err), nullptr);
    EXPECT_EQ(err, -EIO);
    EXPECT_TRUE(tty_io_error(master->link));

    set_int(m, TIOCSPTLCK, 0);
    EXPECT_EQ(get_int(m, TIOCGPTLCK), 0);
    file* s = open_slave(m, &err);
    ASSERT_NE(s, nullptr) << err;
    EXPECT_EQ(file_tty(s), master->link);
    EXPECT_FALSE(tty_io_error(master->link));
    file* s2 = open_slave(m, &err);  // again and again while the master stays
    ASSERT_NE(s2, nullptr) << err;

    // The index is the node's name.
    put(ARG, ~0u);
    ASSERT_EQ(ioctl(m, TIOCGPTN, ARG), 0);
    const unsigned n = get<unsigned>(ARG);
    auto* node = static_cast<dentry*>(master->link->driver_data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(node->d_name.name)), std::to_string(n));
    EXPECT_EQ(d_inode(node)->i_rdev, MKDEV(136, n));

    char buf[64] = {};
    seq_file sf{};
    sf.buf = buf;
    sf.size = sizeof(buf);
    master->ops->show_fdinfo(master, &sf);
    EXPECT_EQ(std::string(buf, sf.count), "tty-index:\t" + std::to_string(n) + "\n");

    close(s2);
    close(s);
    close(m);
}

// The master's side is raw; the slave's is a cooked terminal that echoes.
TEST_F(PtyTest, DataCrossesBothWaysThroughTheDefaultDiscipline)
{
    file *m, *s;
    open_pair(&m, &s, O_RDWR | O_NOCTTY | O_NONBLOCK, O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_EQ(write_str(m, "hello\r"), 6);
    EXPECT_EQ(read_str(s), "hello\n");          // ICRNL on the slave's input
    EXPECT_EQ(read_str(m), "hello\r\n");        // its echo, through ONLCR
    EXPECT_EQ(write_str(s, "from slave\n"), 11);
    EXPECT_EQ(read_str(m), "from slave\r\n");

    // Line editing on the slave: erase and kill.
    EXPECT_EQ(write_str(m, "ab\x7f" "c\x15xy\x7fz\n"), 10);
    EXPECT_EQ(read_str(s), "xz\n");
    ssize_t r = 0;
    read_str(s, 4096, &r);
    EXPECT_EQ(r, -EAGAIN);
    close(s);
    close(m);
}

// The interrupt character on the slave's input signals its foreground group;
// TIOCSIG does the same for the three job-control signals only.
TEST_F(PtyTest, InterruptsReachTheSlavesForegroundGroup)
{
    file *m, *s;
    open_pair(&m, &s, O_RDWR | O_NOCTTY | O_NONBLOCK, O_RDWR | O_NOCTTY | O_NONBLOCK);
    tty_struct* slave = file_tty(s);
    held_signals held({SIGINT, SIGQUIT});
    make_foreground(slave);
    auto pending = held_signals::pending;
    EXPECT_EQ(ioctl(m, TIOCSIG, SIGKILL), -EINVAL);
    EXPECT_EQ(ioctl(m, TIOCSIG, SIGHUP), -EINVAL);
    EXPECT_FALSE(pending(SIGKILL));
    EXPECT_EQ(ioctl(m, TIOCSIG, SIGQUIT), 0);
    EXPECT_TRUE(pending(SIGQUIT));
    flush_signals(current);
    EXPECT_EQ(ioctl(m, TIOCSIG, SIGINT), 0);
    EXPECT_TRUE(pending(SIGINT));
    flush_signals(current);

    // Typed: the pending line and the output not yet read (its echo) are
    // dropped, and ^C is echoed.
    EXPECT_EQ(write_str(m, "partial\x03"), 8);
    EXPECT_TRUE(pending(SIGINT));
    flush_signals(current);
    ssize_t r = 0;
    read_str(s, 4096, &r);
    EXPECT_EQ(r, -EAGAIN);
    EXPECT_EQ(read_str(m), "^C");
    close(s);
    close(m);
}

// A size set on the master is both sides' size, and the slave's foreground
// group hears of a change.
TEST_F(PtyTest, TheMastersWindowSizeIsTheSlaves)
{
    file *m, *s;
    open_pair(&m, &s);
    tty_struct* slave = file_tty(s);
    held_signals held({SIGWINCH});
    make_foreground(slave);

    const winsize ws = {.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    put(ARG, ws);
    EXPECT_EQ(ioctl(m, TIOCSWINSZ, ARG), 0);
    EXPECT_TRUE(held_signals::pending(SIGWINCH));
    flush_signals(current);
    put(ARG, winsize{});
    EXPECT_EQ(ioctl(s, TIOCGWINSZ, ARG), 0);
    const winsize got = get<winsize>(ARG);
    EXPECT_EQ(got.ws_row, 24);
    EXPECT_EQ(got.ws_col, 80);
    // The same size again is no change.
    put(ARG, ws);
    EXPECT_EQ(ioctl(m, TIOCSWINSZ, ARG), 0);
    EXPECT_FALSE(held_signals::pending(SIGWINCH));
    close(s);
    close(m);
}

TEST_F(PtyTest, PacketModeReportsTheSlavesEvents)
{
    file *m, *s;
    open_pair(&m, &s, O_RDWR | O_NOCTTY | O_NONBLOCK, O_RDWR | O_NOCTTY | O_NONBLOCK);
    tty_struct* slave = file_tty(s);
    EXPECT_EQ(get_int(m, TIOCGPKT), 0);
    set_int(m, TIOCPKT, 1);
    EXPECT_EQ(get_int(m, TIOCGPKT), 1);

    // Data comes behind a zero status byte.
    EXPECT_EQ(write_str(s, "x"), 1);
    EXPECT_EQ(read_str(m), std::string("\0x", 2));

    // Flushing the slave's input: FLUSHREAD alone.
    change_termios(slave, [](kernel_termios& t) { t.c_lflag &= ~ECHO; });
    EXPECT_EQ(write_str(m, "ab"), 2);
    EXPECT_EQ(ioctl(s, TCFLSH, TCIFLUSH), 0);
    EXPECT_EQ(read_str(m), "\x01");
    // The interrupt character flushes its input and its output.
    {
        held_signals held({SIGINT});
        EXPECT_EQ(write_str(m, "ab\x03"), 3);
        EXPECT_EQ(read_str(m), "\x03");
    }

    // The slave stops using the default start and stop characters.
    change_termios(slave, [](kernel_termios& t) { t.c_iflag &= ~IXON; });
    EXPECT_EQ(read_str(m), "\x10");
    change_termios(slave, [](kernel_termios& t) { t.c_iflag |= IXON; });
    EXPECT_EQ(read_str(m), "\x20");
    // The control flags are forced to eight bits and receive on.
    change_termios(slave, [](kernel_termios& t) { t.c_cflag = (t.c_cflag & ~CSIZE) | PARENB; });
    EXPECT_EQ(slave->termios.c_cflag & (CSIZE | PARENB | CREAD), CS8 | CREAD);

    set_int(m, TIOCPKT, 0);
    EXPECT_EQ(write_str(s, "y"), 1);
    EXPECT_EQ(read_str(m), "y");
    close(s);
    close(m);
}

// The stop character stops the side that receives it: its writes take
// nothing and its room is 0 until the start character.
TEST_F(PtyTest, AStoppedSideWritesNothing)
{
    file *m, *s;
    open_pair(&m, &s, O_RDWR | O_NOCTTY | O_NONBLOCK, O_RDWR | O_NOCTTY | O_NONBLOCK);
    tty_struct* slave = file_tty(s);
    set_int(m, TIOCPKT, 1);
    EXPECT_EQ(write_str(m, "\x13"), 1);
    EXPECT_TRUE(slave->flow_stopped);
    EXPECT_EQ(read_str(m), "\x04");  // TIOCPKT_STOP
    const u8 c = 'q';
    EXPECT_EQ(slave->ops->write(slave, &c, 1), 0);
    EXPECT_EQ(slave->ops->write_room(slave), 0u);
    EXPECT_EQ(write_str(s, "z"), -EAGAIN);  // a non-blocking writer finds no room

    EXPECT_EQ(write_str(m, "\x11"), 1);
    EXPECT_FALSE(slave->flow_stopped);
    EXPECT_GT(slave->ops->write_room(slave), 0u);
    EXPECT_EQ(read_str(m), "\x08");  // TIOCPKT_START
    EXPECT_EQ(write_str(s, "z"), 1);
    EXPECT_EQ(read_str(m), std::string("\0z", 2));
    close(s);
    close(m);
}

// A writer whose peer never reads fills the peer's flip buffer (8192 bytes
// of chunks, each holding twice its size in characters without flag bytes)
// and its discipline's buffer, then gets no more room; nothing is lost.
TEST_F(PtyTest, AWriterIsHeldOffWhenThePeerDoesNotRead)
{
    file *m, *s;
    open_pair(&m, &s, O_RDWR | O_NOCTTY | O_NONBLOCK, O_RDWR | O_NOCTTY | O_NONBLOCK);
    tty_struct* slave = file_tty(s);
    tty_struct* master = file_tty(m);
    change_termios(slave, [](kernel_termios& t) {
        t.c_iflag = 0;
        t.c_lflag = 0;
        t.c_oflag = 0;
    });

    std::string sent;
    std::string chunk(1024, '\0');
    for (int round = 0; round < 64; ++round) {
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = char('a' + (sent.size() + i) % 23);
        ssize_t n = write_str(m, chunk);
        if (n <= 0) {
            EXPECT_EQ(n, -EAGAIN);
            break;
        }
        sent += chunk.substr(0, size_t(n));
    }
    EXPECT_GE(sent.size(), 8192u);
    EXPECT_LE(sent.size(), 2 * 8192u + 4096u + 2 * TTYB_MAX_APPEND);
    EXPECT_LT(master->ops->write_room(master), 256u);

    std::string got;
    for (int i = 0; i < 64 && got.size() < sent.size(); ++i) {
        std::string part = read_str(s, 3000);
        settle();
        got += part;
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(write_str(m, "more"), 4);
    close(s);
    close(m);
}

TEST_F(PtyTest, ClosingTheMasterEndsThePair)
{
    file *m, *s;
    open_pair(&m, &s, O_RDWR | O_NOCTTY, O_RDWR | O_NOCTTY | O_NONBLOCK);
    auto* node = static_cast<dentry*>(file_tty(m)->link->driver_data);
    qstr q = node->d_name;
    std::string name(reinterpret_cast<const char*>(q.name), q.len);
    close(m);
    qstr look = QSTR_INIT(name.c_str(), u32(name.size()));
    EXPECT_EQ(d_hash_and_lookup(pts->mnt_root, &look), nullptr);  // the node went with the master
    // The slave is hung up: end of file, and writes fail.
    ssize_t r = 1;
    read_str(s, 64, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(write_str(s, "x"), -EIO);
    close(s);
}

TEST_F(PtyTest, AMasterClosedWhileCountedTwiceIsReported)
{
    file *m, *s;
    open_pair(&m, &s);
    tty_struct* tty = file_tty(m);
    // The slave's node stays for the real close below to remove.
    void* node = tty->link->driver_data;
    tty->link->driver_data = nullptr;
    tty->count = 2;
    {
        test_support::console_capture cap;
        tty->ops->close(tty, m);
        EXPECT_EQ(cap.warnings(), 1u);
    }
    tty->count = 1;
    tty->link->driver_data = node;
    close(s);
    {
        test_support::console_capture cap;
        close(m);
        EXPECT_EQ(cap.warnings(), 0u);
    }
}

TEST_F(PtyTest, ClosingTheLastSlaveFailsTheMastersReadsOnceDrained)
{
    file *m, *s;
    open_pair(&m, &s, O_RDWR | O_NOCTTY | O_NONBLOCK, O_RDWR | O_NOCTTY);
    EXPECT_EQ(write_str(s, "bye\n"), 4);
    close(s);
    EXPECT_TRUE(test_bit(TTY_OTHER_CLOSED, &file_tty(m)->flags));
    EXPECT_EQ(read_str(m), "bye\r\n");
    ssize_t r = 0;
    read_str(m, 64, &r);
    EXPECT_EQ(r, -EIO);
    close(m);
}

TEST_F(PtyTest, TheMasterOpensItsPeerByIoctl)
{
    file* m = open_master();
    ASSERT_NE(m, nullptr);
    set_int(m, TIOCSPTLCK, 0);
    const long fd = ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    file* s = fget(unsigned(fd));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(file_tty(s), file_tty(m)->link);
    fput(s);
    EXPECT_EQ(close_fd(unsigned(fd)), 0);
    settle();
    close(m);
}

TEST_F(PtyTest, TheInstanceLimitsThePairs)
{
    vfsmount* one = mount_devpts("max=1");
    ASSERT_NE(one, nullptr);
    file* m = open_master(nullptr, O_RDWR | O_NOCTTY, one);
    ASSERT_NE(m, nullptr);
    int err = 0;
    EXPECT_EQ(open_master(&err, O_RDWR | O_NOCTTY, one), nullptr);
    EXPECT_EQ(err, -ENOSPC);
    close(m);
    file* again = open_master(&err, O_RDWR | O_NOCTTY, one);
    EXPECT_NE(again, nullptr) << err;  // the index came back
    if (again)
        close(again);
    kern_unmount(one);
}

TEST_F(PtyTest, TheNullDisciplineRefusesReadsAndWrites)
{
    file *m, *s;
    open_pair(&m, &s);
    set_int(s, TIOCSETD, 27);
    EXPECT_EQ(get_int(s, TIOCGETD), 27);
    ssize_t r = 0;
    read_str(s, 16, &r);
    EXPECT_EQ(r, -EOPNOTSUPP);
    EXPECT_EQ(write_str(s, "x"), -EOPNOTSUPP);
    set_int(s, TIOCSETD, 0);
    close(s);
    close(m);
}

}  // namespace
}  // namespace ptytest
