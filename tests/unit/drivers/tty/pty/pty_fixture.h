// Pseudo-terminal pairs for the tests: a devpts instance per test, masters
// opened through its ptmx node and slaves through their nodes, both on the
// real open path, with reads, writes and ioctls through the files' own
// operations and user pages at UBASE.
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/path.h>
#include <orvek/pty.h>
#include <orvek/rcupdate.h>
#include <orvek/task_work.h>
#include <orvek/tty.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

#include "lib/workqueue_boot.h"

namespace ptytest {

constexpr unsigned long UBASE = 0x10000000;  // four mapped user pages
constexpr unsigned long UPAGES = 4;
constexpr unsigned long ARG = UBASE;          // ioctl arguments
constexpr unsigned long BUF = UBASE + 0x1000;  // read and write data, 12 KiB

template <typename T = void>
inline T __user* uptr(unsigned long addr)
{
    return reinterpret_cast<T __user*>(addr);
}

// Lets the flip-buffer workers and deferred frees run.
inline void settle()
{
    wq_boot::run_queued_work();
    orvek::task_work_run();
    wq_boot::run_queued_work();
}

class PtyTest : public ::testing::Test {
protected:
    orvek::vfsmount* pts = nullptr;

    void SetUp() override { pts = mount_devpts(nullptr); }
    void TearDown() override
    {
        settle();
        if (pts)
            orvek::kern_unmount(pts);
        settle();
        orvek::synchronize_rcu();
    }

    static orvek::vfsmount* mount_devpts(const char* options)
    {
        orvek::fs_type* t = orvek::get_fs_type("devpts");
        EXPECT_NE(t, nullptr);
        std::string opts = options ? options : "";
        orvek::vfsmount* m = orvek::vfs_kern_mount(t, 0, "devpts", options ? opts.data() : nullptr);
        orvek::put_filesystem(t);
        EXPECT_FALSE(orvek::IS_ERR(m));
        return orvek::IS_ERR(m) ? nullptr : m;
    }

    // Opens the instance's ptmx: a master file, or null with the error.
    orvek::file* open_master(int* err = nullptr, unsigned flags = orvek::O_RDWR | orvek::O_NOCTTY,
                             orvek::vfsmount* m = nullptr)
    {
        m = m ? m : pts;
        orvek::qstr q = QSTR_INIT("ptmx", 4);
        orvek::dentry* d = orvek::d_hash_and_lookup(m->mnt_root, &q);
        EXPECT_NE(d, nullptr);
        orvek::path p = {.mnt = m, .dentry = d};
        orvek::file* f = orvek::dentry_open(&p, int(flags), orvek::current_cred());
        orvek::dput(d);
        if (err)
            *err = orvek::IS_ERR(f) ? int(orvek::PTR_ERR(f)) : 0;
        return orvek::IS_ERR(f) ? nullptr : f;
    }
    // Opens the slave's node of the master: a slave file, or null.
    orvek::file* open_slave(orvek::file* master, int* err = nullptr,
                            unsigned flags = orvek::O_RDWR | orvek::O_NOCTTY)
    {
        orvek::tty_struct* tty = orvek::file_tty(master);
        orvek::path p = {.mnt = pts, .dentry = static_cast<orvek::dentry*>(tty->link->driver_data)};
        orvek::file* f = orvek::dentry_open(&p, int(flags), orvek::current_cred());
        if (err)
            *err = orvek::IS_ERR(f) ? int(orvek::PTR_ERR(f)) : 0;
        return orvek::IS_ERR(f) ? nullptr : f;
    }
    // A master with its slave unlocked and open.
    void open_pair(orvek::file** master, orvek::file** slave, unsigned master_flags = orvek::O_RDWR | orvek::O_NOCTTY,
                   unsigned slave_flags = orvek::O_RDWR | orvek::O_NOCTTY)
    {
        *master = open_master(nullptr, master_flags);
        ASSERT_NE(*master, nullptr);
        put(ARG, 0);
        ASSERT_EQ(ioctl(*master, orvek::TIOCSPTLCK, ARG), 0);
        *slave = open_slave(*master, nullptr, slave_flags);
        ASSERT_NE(*slave, nullptr);
    }
    static void close(orvek::file* f)
    {
        orvek::__fput_sync(f);
        settle();
    }

    static long ioctl(orvek::file* f, unsigned cmd, unsigned long arg = 0) { return f->f_op->unlocked_ioctl(f, cmd, arg); }
    static ssize_t write_str(orvek::file* f, const std::string& s)
    {
        EXPECT_EQ(orvek::copy_to_user(uptr(BUF), s.data(), s.size()), 0u);
        orvek::kiocb k{};
        k.ki_filp = f;
        orvek::iov_iter it;
        EXPECT_EQ(orvek::import_ubuf(orvek::ITER_SOURCE, uptr(BUF), s.size(), &it), 0);
        ssize_t n = f->f_op->write_iter(&k, &it);
        settle();
        return n;
    }
    // One read of at most n bytes: the bytes, or "" with the error in *err.
    static std::string read_str(orvek::file* f, size_t n = 4096, ssize_t* res = nullptr)
    {
        orvek::kiocb k{};
        k.ki_filp = f;
        orvek::iov_iter it;
        EXPECT_EQ(orvek::import_ubuf(orvek::ITER_DEST, uptr(BUF), n, &it), 0);
        ssize_t r = f->f_op->read_iter(&k, &it);
        if (res)
            *res = r;
        if (r <= 0)
            return {};
        std::string s(size_t(r), '\0');
        EXPECT_EQ(orvek::copy_from_user(s.data(), uptr<const void>(BUF), size_t(r)), 0u);
        return s;
    }
    template <typename T>
    static void put(unsigned long at, const T& v)
    {
        ASSERT_EQ(orvek::copy_to_user(uptr(at), &v, sizeof(v)), 0u);
    }
    template <typename T>
    static T get(unsigned long at)
    {
        T v{};
        EXPECT_EQ(orvek::copy_from_user(&v, uptr<const void>(at), sizeof(v)), 0u);
        return v;
    }
    static int get_int(orvek::file* f, unsigned cmd)
    {
        put(ARG, -1);
        EXPECT_EQ(ioctl(f, cmd, ARG), 0);
        return get<int>(ARG);
    }
    static void set_int(orvek::file* f, unsigned cmd, int v)
    {
        put(ARG, v);
        ASSERT_EQ(ioctl(f, cmd, ARG), 0);
    }
    // Changes a tty's setting through the TTY core, as TCSETS would.
    template <typename Fn>
    static void change_termios(orvek::tty_struct* tty, Fn fn)
    {
        orvek::kernel_termios t = tty->termios;
        fn(t);
        ASSERT_EQ(orvek::tty_set_termios(tty, &t), 0);
        settle();
    }
};

}  // namespace ptytest
