// The fixture of the event-file tests: a fresh descriptor table, one page
// of user memory, and system calls entered through their frames.
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/eventpoll.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>

#include "fs/file/file_support.h"

namespace anontest {

using namespace orvek;
using filetest::tracked;

class AnonTest : public filetest::FileTest {
protected:
    void SetUp() override
    {
        FileTest::SetUp();
        // These tests boot to the workqueues only; the file types' own
        // start-up runs once here.
        static bool epoll_ready;
        if (!epoll_ready) {
            epoll_ready = true;
            eventpoll_init();
        }
    }

    static constexpr unsigned long BUF = USER_PAGE;           // 256 bytes of scratch
    static constexpr unsigned long REC = USER_PAGE + 0x100;   // records the calls fill

    static long call(long (*fn)(pt_regs*), unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0,
                     unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
    {
        pt_regs r{};
        r.gpr[3] = a0;
        r.gpr[4] = a1;
        r.gpr[5] = a2;
        r.gpr[6] = a3;
        r.gpr[7] = a4;
        r.gpr[8] = a5;
        return fn(&r);
    }

    template <typename T>
    static void put(unsigned long at, const T& v)
    {
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof(v)), 0ul);
    }
    template <typename T>
    static T get(unsigned long at)
    {
        T v{};
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof(v)), 0ul);
        return v;
    }

    // A write of the 64-bit value with `len` bytes offered.
    static long write_u64(int fd, u64 v, size_t len = 8)
    {
        put(BUF, v);
        return ksys_write(unsigned(fd), reinterpret_cast<const char __user*>(BUF), len);
    }
    // A read into the buffer with `len` bytes offered; the value read in *v.
    static long read_u64(int fd, u64* v, size_t len = 8)
    {
        put(BUF, u64(0));
        const long n = ksys_read(unsigned(fd), reinterpret_cast<char __user*>(BUF), len);
        *v = get<u64>(BUF);
        return n;
    }

    // The poll events of fd as a file's poll operation reports them.
    static __poll_t poll_of(int fd)
    {
        file* f = fget(unsigned(fd));
        EXPECT_NE(f, nullptr);
        if (!f)
            return 0;
        const __poll_t ev = vfs_poll(f, nullptr);
        fput(f);
        return ev;
    }

    // The fdinfo text the file's show_fdinfo writes.
    static std::string fdinfo_of(int fd)
    {
        file* f = fget(unsigned(fd));
        EXPECT_NE(f, nullptr);
        if (!f || !f->f_op->show_fdinfo)
            return {};
        char buf[1024] = {};
        seq_file m{};
        m.buf = buf;
        m.size = sizeof(buf);
        f->f_op->show_fdinfo(&m, f);
        fput(f);
        return std::string(buf, m.count);
    }

    static void close(int fd) { EXPECT_EQ(close_fd(unsigned(fd)), 0); }
};

}  // namespace anontest
