// Terminal lines for the read, write, ioctl, settings, hang-up and
// job-control tests: a fake driver that records its calls (with a write room
// each test chooses), a test discipline, and files opened on the lines
// through the real open path. Tests run as PID 1 on the booted board with a
// 100 Hz tick, so sleeps and time-outs run in virtual time, with four user
// pages mapped at UBASE.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/capability.h>
#include <orvek/completion.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/kdev_t.h>
#include <orvek/pid.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/termios.h>
#include <orvek/tty.h>
#include <orvek/slab.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_ldisc.h>
#include <orvek/tty_port.h>
#include <orvek/uaccess.h>
#include <orvek/serial.h>
#include <orvek/uio.h>

#include "lib/workqueue_boot.h"
#include "tty_internal.h"

namespace ttyio {

constexpr unsigned long UBASE = 0x10000000;  // four mapped user pages
constexpr unsigned long UPAGES = 4;
constexpr unsigned long UEND = UBASE + UPAGES * 4096;  // the first unmapped byte
constexpr unsigned LINE_MAJOR = 240;
constexpr unsigned LINES = 2;

inline unsigned long user_pgdir;

// ---- What the driver and the discipline were asked to do --------------------

inline std::vector<std::string> calls;
inline bool called(const std::string& what)
{
    for (const std::string& c : calls)
        if (c == what)
            return true;
    return false;
}
inline int count_of(const std::string& what)
{
    int n = 0;
    for (const std::string& c : calls)
        n += c == what;
    return n;
}

struct driver_state {
    unsigned write_room = 1u << 20;
    unsigned chars_in_buffer = 0;
    std::string written;
    int break_result = 0;
    std::vector<std::pair<int, unsigned long>> breaks;  // state, jiffies
    int tiocm = 0;
    std::pair<unsigned, unsigned> tiocmset_args;
    int ioctl_result = -orvek::ENOIOCTLCMD;
    // set_termios turns CLOCAL off again when this is set.
    bool refuse_clocal = false;
};
inline driver_state drv;

struct ldisc_state {
    std::string input;                 // what reads return
    std::vector<size_t> read_sizes;    // the size of every read call
    int read_error = 0;                // returned by the read call after the data runs out
    std::vector<size_t> write_sizes;   // the size of every write call
    std::string written;
    orvek::tty_struct* write_tty = nullptr;  // the tty of the last write
    long write_limit = -1;             // at most this much taken per call (-1: all)
    std::string pushed;                // receive_buf
    std::vector<unsigned> set_termios_cflags;  // the old control flags of each set_termios
};
inline ldisc_state ld;

// ---- The fake driver --------------------------------------------------------

namespace fake {
inline int open(orvek::tty_struct*, orvek::file*) { return 0; }
inline void close(orvek::tty_struct*, orvek::file*) { calls.push_back("drv.close"); }
inline ssize_t write(orvek::tty_struct*, const orvek::u8* buf, size_t count)
{
    size_t n = count < drv.write_room ? count : drv.write_room;
    drv.written.append(reinterpret_cast<const char*>(buf), n);
    return ssize_t(n);
}
inline unsigned write_room(orvek::tty_struct*) { return drv.write_room; }
inline unsigned chars_in_buffer(orvek::tty_struct*) { return drv.chars_in_buffer; }
inline int ioctl(orvek::tty_struct*, unsigned cmd, unsigned long)
{
    calls.push_back("drv.ioctl " + std::to_string(cmd));
    return drv.ioctl_result;
}
inline void set_termios(orvek::tty_struct* tty, const orvek::kernel_termios*)
{
    calls.push_back("drv.set_termios");
    if (drv.refuse_clocal)
        tty->termios.c_cflag &= ~orvek::CLOCAL;
}
inline void throttle(orvek::tty_struct*) { calls.push_back("drv.throttle"); }
inline void unthrottle(orvek::tty_struct*) { calls.push_back("drv.unthrottle"); }
inline void stop(orvek::tty_struct*) { calls.push_back("drv.stop"); }
inline void start(orvek::tty_struct*) { calls.push_back("drv.start"); }
inline void hangup(orvek::tty_struct*) { calls.push_back("drv.hangup"); }
inline int break_ctl(orvek::tty_struct*, int state)
{
    drv.breaks.emplace_back(state, orvek::jiffies);
    return drv.break_result;
}
inline void flush_buffer(orvek::tty_struct*) { calls.push_back("drv.flush"); }
inline int tiocmget(orvek::tty_struct*) { return drv.tiocm; }
inline int tiocmset(orvek::tty_struct*, unsigned set, unsigned clear)
{
    drv.tiocmset_args = {set, clear};
    return 0;
}
inline int set_serial(orvek::tty_struct*, orvek::serial_info*) { return 0; }
inline int get_serial(orvek::tty_struct*, orvek::serial_info* ss)
{
    ss->line = 7;
    return 0;
}
}  // namespace fake

inline orvek::tty_driver_ops full_driver_ops()
{
    orvek::tty_driver_ops o{};
    o.open = fake::open;
    o.close = fake::close;
    o.write = fake::write;
    o.write_room = fake::write_room;
    o.chars_in_buffer = fake::chars_in_buffer;
    o.ioctl = fake::ioctl;
    o.set_termios = fake::set_termios;
    o.throttle = fake::throttle;
    o.unthrottle = fake::unthrottle;
    o.stop = fake::stop;
    o.start = fake::start;
    o.hangup = fake::hangup;
    o.break_ctl = fake::break_ctl;
    o.flush_buffer = fake::flush_buffer;
    o.tiocmget = fake::tiocmget;
    o.tiocmset = fake::tiocmset;
    o.get_serial = fake::get_serial;
    o.set_serial = fake::set_serial;
    return o;
}
// The table the driver uses; a test may empty slots of it and restores it
// through the fixture.
inline orvek::tty_driver_ops driver_ops = full_driver_ops();

// ---- The test discipline ------------------------------------------------------

namespace disc {
inline ssize_t read(orvek::tty_struct*, orvek::file*, orvek::u8* buf, size_t nr, void** cookie, unsigned long)
{
    ld.read_sizes.push_back(nr);
    if (ld.input.empty()) {
        *cookie = nullptr;
        int e = ld.read_error;
        ld.read_error = 0;
        return e;
    }
    size_t n = nr < ld.input.size() ? nr : ld.input.size();
    memcpy(buf, ld.input.data(), n);
    ld.input.erase(0, n);
    // More to come (or an error to report): ask to be called again.
    *cookie = (!ld.input.empty() || ld.read_error) ? &ld : nullptr;
    return ssize_t(n);
}
inline ssize_t write(orvek::tty_struct* tty, orvek::file*, const orvek::u8* buf, size_t nr)
{
    // The default discipline's background check on writes.
    if (tty->termios.c_lflag & orvek::TOSTOP)
        if (int r = orvek::tty_check_change(tty))
            return r;
    ld.write_sizes.push_back(nr);
    ld.write_tty = tty;
    size_t n = (ld.write_limit >= 0 && size_t(ld.write_limit) < nr) ? size_t(ld.write_limit) : nr;
    ld.written.append(reinterpret_cast<const char*>(buf), n);
    return ssize_t(n);
}
inline int ioctl(orvek::tty_struct* tty, unsigned cmd, unsigned long arg)
{
    return orvek::n_tty_ioctl_helper(tty, cmd, arg);
}
inline void set_termios(orvek::tty_struct*, const orvek::kernel_termios* old)
{
    ld.set_termios_cflags.push_back(old->c_cflag);
}
inline void flush_buffer(orvek::tty_struct*) { calls.push_back("ld.flush"); }
inline void receive_buf(orvek::tty_struct*, const orvek::u8* cp, const orvek::u8* fp, size_t count)
{
    ld.pushed.append(reinterpret_cast<const char*>(cp), count);
    if (fp && fp[0] != orvek::TTY_NORMAL)
        calls.push_back("ld.flagged");
}
inline void hangup(orvek::tty_struct*) { calls.push_back("ld.hangup"); }
}  // namespace disc

// Number 0, where the default discipline sits once it exists.
inline const orvek::tty_ldisc_ops test_ldisc = {
    .name = "test",
    .num = 0,
    .flush_buffer = disc::flush_buffer,
    .read = disc::read,
    .write = disc::write,
    .ioctl = disc::ioctl,
    .set_termios = disc::set_termios,
    .hangup = disc::hangup,
    .receive_buf = disc::receive_buf,
};

// ---- Lines, files and user memory ----------------------------------------------

struct line_set {
    orvek::tty_driver* driver = nullptr;
    orvek::tty_port ports[LINES];
    orvek::inode inodes[LINES];
};
// The serial-type driver "ttyT" (major 240) and a pseudo-terminal-type one
// "ttyP" (major 241), registered once.
inline line_set* serial_lines;
inline line_set* pty_lines;

inline line_set* make_lines(const char* name, unsigned major, short type, short subtype)
{
    auto* s = new line_set();
    s->driver = orvek::tty_alloc_driver(LINES, orvek::TTYD_DYNAMIC_DEV);
    EXPECT_FALSE(orvek::IS_ERR(s->driver));
    s->driver->driver_name = name;
    s->driver->name = name;
    s->driver->major = int(major);
    s->driver->type = type;
    s->driver->subtype = subtype;
    s->driver->init_termios = orvek::tty_std_termios;
    orvek::tty_set_operations(s->driver, &driver_ops);
    for (unsigned i = 0; i < LINES; ++i) {
        orvek::tty_port_init(&s->ports[i]);
        orvek::tty_port_link_device(&s->ports[i], s->driver, i);
        s->inodes[i].i_rdev = orvek::MKDEV(major, i);
        s->inodes[i].i_readcount.counter = 1 << 20;  // read-only files drop one each
    }
    EXPECT_EQ(orvek::tty_register_driver(s->driver), 0);
    return s;
}

inline void setup_lines()
{
    EXPECT_EQ(orvek::tty_register_ldisc(&test_ldisc), 0);
    serial_lines = make_lines("ttyT", LINE_MAJOR, orvek::TTY_DRIVER_TYPE_SERIAL, orvek::SERIAL_TYPE_NORMAL);
    pty_lines = make_lines("ttyP", LINE_MAJOR + 1, orvek::TTY_DRIVER_TYPE_PTY, orvek::PTY_TYPE_SLAVE);
}

// Opens line idx of set with the open flags through tty_open: the file, or
// null with the error in *err.
inline orvek::file* open_line(line_set* set, unsigned idx, unsigned flags, int* err = nullptr)
{
    orvek::file* f = orvek::alloc_empty_file(int(flags), orvek::current_cred());
    if (orvek::IS_ERR(f)) {
        if (err)
            *err = int(orvek::PTR_ERR(f));
        return nullptr;
    }
    f->f_inode = &set->inodes[idx];
    f->f_op = &orvek::tty_fops;
    f->f_mode |= orvek::FMODE_CAN_READ | orvek::FMODE_CAN_WRITE;
    int r = orvek::tty_open(f->f_inode, f);
    if (err)
        *err = r;
    if (r) {
        orvek::__fput_sync(f);
        return nullptr;
    }
    f->f_mode |= orvek::FMODE_OPENED;
    return f;
}
inline orvek::file* open_serial(unsigned idx = 0, unsigned flags = orvek::O_RDWR | orvek::O_NOCTTY)
{
    return open_line(serial_lines, idx, flags);
}

// Drops the file (its last reference releases the tty file) and lets the
// deferred frees run.
inline void close_file(orvek::file* f)
{
    orvek::__fput_sync(f);
    wq_boot::run_queued_work();
}

inline orvek::tty_struct* tty_of(orvek::file* f) { return orvek::file_tty(f); }

// Forgets the settings the drivers keep for their closed lines, so that the
// next open of any line starts from the drivers' initial settings, as the
// first open after registration does.
inline void forget_line_settings()
{
    for (line_set* set : {serial_lines, pty_lines})
        for (unsigned i = 0; set && i < LINES; ++i) {
            orvek::kfree(set->driver->saved_termios[i]);
            set->driver->saved_termios[i] = nullptr;
        }
}

template <typename T = void>
inline T __user* uptr(unsigned long addr)
{
    return reinterpret_cast<T __user*>(addr);
}

inline ssize_t read_at(orvek::file* f, unsigned long uaddr, size_t n)
{
    orvek::kiocb k{};
    k.ki_filp = f;
    orvek::iov_iter it;
    EXPECT_EQ(orvek::import_ubuf(orvek::ITER_DEST, uptr(uaddr), n, &it), 0);
    return f->f_op->read_iter(&k, &it);
}

inline ssize_t write_at(orvek::file* f, unsigned long uaddr, size_t n)
{
    orvek::kiocb k{};
    k.ki_filp = f;
    orvek::iov_iter it;
    EXPECT_EQ(orvek::import_ubuf(orvek::ITER_SOURCE, uptr(uaddr), n, &it), 0);
    return f->f_op->write_iter(&k, &it);
}

inline long ioctl(orvek::file* f, unsigned cmd, unsigned long arg = 0) { return f->f_op->unlocked_ioctl(f, cmd, arg); }

inline void put_bytes(unsigned long at, const void* p, size_t n)
{
    ASSERT_EQ(orvek::copy_to_user(uptr(at), p, n), 0u);
}
// The value is copied to the caller's stack first: a kernel object such as a
// task's field may not be copied to user memory whole, and the user copy's
// check of its kernel buffer refuses it.
template <typename T>
void put(unsigned long at, T v)
{
    put_bytes(at, &v, sizeof(v));
}
template <typename T>
T get(unsigned long at)
{
    T v{};
    EXPECT_EQ(orvek::copy_from_user(&v, uptr<const void>(at), sizeof(v)), 0u);
    return v;
}

// ---- Credentials, processes and signals -------------------------------------------

// Installs credentials with every capability or none.
inline void set_privileged(bool privileged)
{
    orvek::cred* c = orvek::prepare_creds();
    ASSERT_NE(c, nullptr);
    c->cap_effective = privileged ? orvek::CAP_FULL_SET : 0;
    c->cap_permitted = c->cap_effective;
    orvek::commit_creds(c);
}

inline bool group_signal_pending(orvek::task_struct* t, int sig)
{
    return orvek::sigismember(&t->signal->shared_pending.signal, sig);
}

// A process (a child of the caller) that runs queued steps one at a time,
// as the test releases them, until it is told to exit.
struct process {
    orvek::completion ready, go, done;
    std::vector<std::function<void()>> steps;
    size_t next = 0;
    bool quit = false;
    int pid = 0;
    orvek::task_struct* task = nullptr;

    explicit process(std::vector<std::function<void()>> s) : steps(std::move(s))
    {
        orvek::init_completion(&ready);
        orvek::init_completion(&go);
        orvek::init_completion(&done);
        // Kernel threads ignore SIGCHLD, which would reap the child at once.
        orvek::kernel_sigaction(SIGCHLD, 0 /* default */);
        pid = orvek::user_mode_thread(
            [](void* arg) -> int {
                auto* p = static_cast<process*>(arg);
                orvek::current->thread.page_dir = user_pgdir;
                // Handled (not default) job-control signals stay pending
                // where the tests can see them: this process never returns
                // to user mode to take them.
                for (int sig : {SIGHUP, SIGCONT, SIGTTIN, SIGTTOU, SIGWINCH})
                    orvek::kernel_sigaction(sig, UBASE);
                orvek::complete(&p->ready);
                for (;;) {
                    orvek::wait_for_completion(&p->go);
                    if (p->quit)
                        break;
                    p->steps[p->next++]();
                    orvek::complete(&p->done);
                }
                orvek::current->thread.page_dir = 0;
                orvek::do_exit(0);
            },
            this, SIGCHLD);
        EXPECT_GT(pid, 0);
        orvek::wait_for_completion(&ready);
        task = orvek::find_task_by_vpid(pid);
    }
    // Runs the next queued step and waits for it.
    void step()
    {
        orvek::complete(&go);
        orvek::wait_for_completion(&done);
    }
    // Queues fn and runs it.
    void run(std::function<void()> fn)
    {
        steps.push_back(std::move(fn));
        while (next < steps.size())
            step();
    }
    // Runs the queued steps, lets the process exit and reaps it (from its
    // parent).
    void finish()
    {
        while (next < steps.size())
            step();
        quit = true;
        orvek::complete(&go);
        int status = -1;
        EXPECT_EQ(orvek::kernel_wait(pid, &status), pid);
        wq_boot::run_queued_work();
    }
};

}  // namespace ttyio
