// The GPIO tests' view of the character device's files: a chip file opened
// through a node made under "/", and a line request taken over from its
// descriptor. Commands, reads and polls run with the records in user
// memory, laid out byte by byte in the machine's order.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpiolib.h"
#include "lib/debugfs_files.h"

#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/poll.h>
#include <orvek/stat.h>
#include <orvek/uaccess.h>

namespace gpio_test {

using namespace orvek;

using bytes = std::vector<unsigned char>;

// Big-endian on the board, the host's order here: the machine's order.
inline void put32(bytes& b, size_t at, orvek::u32 v) { std::memcpy(&b[at], &v, 4); }
inline void put64(bytes& b, size_t at, orvek::u64 v) { std::memcpy(&b[at], &v, 8); }
inline void put_str(bytes& b, size_t at, const std::string& s) { std::memcpy(&b[at], s.data(), s.size()); }
inline orvek::u32 get32(const bytes& b, size_t at)
{
    orvek::u32 v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
inline orvek::u64 get64(const bytes& b, size_t at)
{
    orvek::u64 v;
    std::memcpy(&v, &b[at], 8);
    return v;
}

// An open file of the character device, released at once on close (not
// from the deferred list).
struct gpio_file {
    orvek::file* f = nullptr;
    gpio_file() = default;
    gpio_file(const gpio_file&) = delete;
    gpio_file& operator=(const gpio_file&) = delete;
    ~gpio_file() { close(); }
    void close()
    {
        if (f)
            orvek::__fput_sync(f);
        f = nullptr;
    }
    // The command with the record in user memory: the result, and the
    // record as the driver left it.
    long ioctl(unsigned cmd, bytes& rec)
    {
        debugfs_files::user_window w;
        if (!rec.empty() && orvek::copy_to_user(w.buf(), rec.data(), rec.size()))
            return -999;
        long r = f->f_op->unlocked_ioctl(f, cmd, reinterpret_cast<unsigned long>(w.buf()));
        if (!rec.empty() && orvek::copy_from_user(rec.data(), w.buf(), rec.size()))
            return -999;
        return r;
    }
    long ioctl_at(unsigned cmd, unsigned long addr) { return f->f_op->unlocked_ioctl(f, cmd, addr); }
    orvek::ssize_t read(size_t count, bytes* out)
    {
        debugfs_files::user_window w;
        orvek::loff_t pos = 0;
        orvek::ssize_t r = f->f_op->read(f, w.buf(), count, &pos);
        if (r > 0) {
            out->assign(size_t(r), 0);
            if (orvek::copy_from_user(out->data(), w.buf(), size_t(r)))
                return -999;
        }
        return r;
    }
    orvek::__poll_t poll() { return orvek::vfs_poll(f, nullptr); }
};

struct open_chip : gpio_file {
    std::string path;
    explicit open_chip(orvek::gpio_chip* gc, int flags = O_RDWR)
    {
        path = std::string("/") + orvek::dev_name(&gc->gpiodev->dev);
        orvek::init_unlink(path.c_str());
        EXPECT_EQ(orvek::init_mknod(path.c_str(), S_IFCHR | 0600, orvek::new_encode_dev(gc->gpiodev->dev.devt)),
                  0);
        f = orvek::filp_open(path.c_str(), flags, 0);
        EXPECT_FALSE(orvek::IS_ERR(f)) << orvek::PTR_ERR(f);
        if (orvek::IS_ERR(f))
            f = nullptr;
    }
    ~open_chip()
    {
        close();
        orvek::init_unlink(path.c_str());
    }
};

// The file behind a descriptor of the current task, taken out of the
// table (a failed look-up leaves f null).
struct taken_file : gpio_file {
    explicit taken_file(int fd)
    {
        if (fd >= 0)
            f = orvek::close_fd_get_file(unsigned(fd));
        EXPECT_NE(f, nullptr) << fd;
    }
};

}  // namespace gpio_test
