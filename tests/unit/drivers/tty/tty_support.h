// The TTY core's test parts: a fake driver that records every call it gets,
// a test line discipline registered as the default discipline, and device
// inodes with files opened on them the way the file layer opens them.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/cdev.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/tty.h>
#include <orvek/tty_driver.h>
#include <orvek/tty_ldisc.h>
#include <orvek/tty_port.h>

#include "lib/workqueue_boot.h"

namespace tty_test {

// While set, every class device removed (device_destroy) is appended.
inline std::vector<orvek::dev_t>* destroyed;

// ---- The fake driver ----------------------------------------------------------

constexpr unsigned MAX_LINES = 16;

struct fake_driver;
inline fake_driver* active_fake;

// Calls as "what name": "install ttyF0", "open ttyF0", ...
inline std::vector<std::string> calls;

inline void record(const char* what, orvek::tty_struct* tty) { calls.push_back(std::string(what) + " " + tty->name); }
// Ttys made and freed since the start.
inline int installs, cleanups;

struct fake_driver {
    orvek::tty_driver* drv = nullptr;
    orvek::tty_port ports[MAX_LINES] = {};
    int open_result = 0;
    unsigned write_room = 2048;
    // The flags the file had while the driver's open ran.
    unsigned open_flags = 0;
};

inline int fake_install(orvek::tty_driver* driver, orvek::tty_struct* tty)
{
    record("install", tty);
    ++installs;
    return orvek::tty_standard_install(driver, tty);
}
inline int fake_open(orvek::tty_struct* tty, orvek::file* filp)
{
    record("open", tty);
    active_fake->open_flags = filp->f_flags;
    return active_fake->open_result;
}
inline void fake_close(orvek::tty_struct* tty, orvek::file*) { record("close", tty); }
// Called from the driver's shutdown, under tty_mutex.
inline void (*shutdown_hook)() = nullptr;
inline void fake_shutdown(orvek::tty_struct* tty)
{
    record("shutdown", tty);
    if (shutdown_hook)
        shutdown_hook();
}
inline void fake_cleanup(orvek::tty_struct* tty)
{
    record("cleanup", tty);
    ++cleanups;
}
inline void fake_hangup(orvek::tty_struct* tty) { record("hangup", tty); }
inline ssize_t fake_write(orvek::tty_struct*, const orvek::u8*, size_t count) { return ssize_t(count); }
inline unsigned fake_write_room(orvek::tty_struct*) { return active_fake->write_room; }

inline constexpr orvek::tty_driver_ops fake_ops = {
    .install = fake_install,
    .open = fake_open,
    .close = fake_close,
    .shutdown = fake_shutdown,
    .cleanup = fake_cleanup,
    .write = fake_write,
    .write_room = fake_write_room,
    .hangup = fake_hangup,
};

// A registered fake driver "name" of lines lines with a dynamic major; its
// ports are linked unless told otherwise. Unregistered and dropped at the
// end of its scope.
class fake_tty_driver {
public:
    explicit fake_tty_driver(const char* name, unsigned lines = 2, unsigned long flags = 0,
                             const orvek::tty_driver_ops* ops = &fake_ops, bool link_ports = true)
    {
        f_.drv = orvek::tty_alloc_driver(lines, flags);
        EXPECT_FALSE(orvek::IS_ERR(f_.drv));
        EXPECT_LE(lines, MAX_LINES);
        f_.drv->driver_name = "fake";
        f_.drv->name = name;
        f_.drv->type = orvek::TTY_DRIVER_TYPE_SERIAL;
        f_.drv->subtype = orvek::SERIAL_TYPE_NORMAL;
        f_.drv->init_termios = orvek::tty_std_termios;
        orvek::tty_set_operations(f_.drv, ops);
        for (unsigned i = 0; link_ports && i < lines; ++i)
            f_.drv->ports[i] = &f_.ports[i];
        EXPECT_EQ(orvek::tty_register_driver(f_.drv), 0);
        active_fake = &f_;
        calls.clear();
    }
    ~fake_tty_driver()
    {
        wq_boot::run_queued_work();
        orvek::tty_unregister_driver(f_.drv);
        orvek::tty_driver_kref_put(f_.drv);
        active_fake = nullptr;
    }
    orvek::tty_driver* operator->() { return f_.drv; }
    orvek::tty_driver* get() { return f_.drv; }
    fake_driver& fake() { return f_; }
    orvek::dev_t line(unsigned i) const
    {
        return orvek::MKDEV(unsigned(f_.drv->major), unsigned(f_.drv->first_minor)) + i;
    }
    orvek::tty_struct* tty(unsigned i) { return f_.drv->ttys[i]; }

private:
    fake_driver f_;
};

// ---- The test discipline ---------------------------------------------------------

inline int ldisc_open_result = 0;
inline int ldisc_opens = 0, ldisc_closes = 0;
// Called from the discipline's close, while the final release runs.
inline void (*ldisc_close_hook)() = nullptr;

inline int test_ldisc_open(orvek::tty_struct*)
{
    ++ldisc_opens;
    return ldisc_open_result;
}
inline void test_ldisc_close(orvek::tty_struct*)
{
    ++ldisc_closes;
    if (ldisc_close_hook)
        ldisc_close_hook();
}

inline constexpr orvek::tty_ldisc_ops test_ldisc = {
    .name = "test",
    .num = orvek::N_TTY,
    .open = test_ldisc_open,
    .close = test_ldisc_close,
};

// ---- Files on device inodes ----------------------------------------------------------

// A character-device inode of the number, as a file system makes one.
struct dev_inode {
    orvek::inode ino{};
    explicit dev_inode(orvek::dev_t dev)
    {
        orvek::inode_init_once(&ino);
        orvek::init_special_inode(&ino, S_IFCHR | 0600, dev);
    }
    ~dev_inode()
    {
        if (ino.i_cdev)
            orvek::cd_forget(&ino);
    }
    dev_inode(const dev_inode&) = delete;
};

// An open file on a device inode: open() as the open system call does it,
// close() as the last fput does.
struct tty_file {
    orvek::file f{};
    dev_inode* node = nullptr;
    bool open_ = false;

    int open(dev_inode& n, unsigned flags = orvek::O_RDWR)
    {
        f = orvek::file{};
        f.f_flags = flags;
        f.f_mode = orvek::FMODE_READ | orvek::FMODE_WRITE;
        f.f_op = n.ino.i_fop;
        node = &n;
        int err = f.f_op->open(&n.ino, &f);
        open_ = err == 0;
        return err;
    }
    void close()
    {
        ASSERT_TRUE(open_);
        f.f_op->release(&node->ino, &f);
        if (node->ino.i_cdev)
            orvek::cdev_put(node->ino.i_cdev);
        open_ = false;
    }
    orvek::tty_struct* tty() { return orvek::file_tty(&f); }
    ~tty_file()
    {
        if (open_)
            close();
    }
};

// The capabilities of an ordinary user while alive.
class unprivileged {
public:
    unprivileged()
    {
        user_ = *orvek::current_cred();
        orvek::atomic_set(&user_.usage, 1);
        user_.euid = user_.fsuid = 1000;
        user_.cap_effective = 0;
        old_ = orvek::override_creds(&user_);
    }
    ~unprivileged() { orvek::revert_creds(old_); }

private:
    orvek::cred user_;
    const orvek::cred* old_;
};

class TtyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(orvek::tty_register_ldisc(&test_ldisc), 0);
        ldisc_open_result = 0;
        ldisc_opens = ldisc_closes = 0;
        ldisc_close_hook = nullptr;
        calls.clear();
    }
    void TearDown() override
    {
        wq_boot::run_queued_work();
        destroyed = nullptr;
    }
};

}  // namespace tty_test
