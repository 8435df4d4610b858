// inotify on the simulated board: a tmpfs root, the system calls entered
// through the board's dispatch (host_syscall), and the read records parsed
// back out of user memory.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/anon_inodes.h>
#include <orvek/fsnotify_backend.h>
#include <orvek/host/platform.h>
#include <orvek/inotify.h>
#include <orvek/poll.h>
#include <orvek/seq_file.h>
#include <orvek/signal.h>
#include <orvek/sysctl.h>
#include <orvek/user_namespace.h>
#include <orvek/vmstat.h>

#include "fs/notify/backend_calls.h"
#include "fsnotify.h"
#include "inotify.h"

namespace inotifytest {

using namespace orvek;
using namespace notifytest;

constexpr unsigned long NR_inotify_init = 275, NR_inotify_add_watch = 276, NR_inotify_rm_watch = 277,
                        NR_inotify_init1 = 318;

// One record as a reader sees it.
struct record {
    int wd;
    u32 mask;
    u32 cookie;
    u32 len;
    std::string name;  // the name bytes up to the first NUL
    bool operator==(const record&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const record& r)
{
    return os << "{wd " << r.wd << " mask 0x" << std::hex << r.mask << " cookie 0x" << r.cookie << std::dec
              << " len " << r.len << " \"" << r.name << "\"}";
}

class InotifyTest : public BackendCalls {
protected:
    // A larger stretch of user memory for reads of many records.
    static constexpr unsigned long BIG = BASE + 0x100000;
    static constexpr unsigned long BIG_SIZE = 64 * 1024;

    void SetUp() override
    {
        BackendCalls::SetUp();
        // The tests boot to the workqueues only; the notification start-up
        // runs once here.
        static bool ready;
        if (!ready) {
            ready = true;
            ASSERT_EQ(fsnotify_init(), 0);
            ASSERT_EQ(anon_inode_init(), 0);
            ASSERT_EQ(inotify_user_setup(), 0);
        }
        ASSERT_EQ(host_user_map(pgdir, BIG, BIG_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
    }

    // ---- The instance ----
    long init1(unsigned flags = IN_NONBLOCK) { return keep(sc(NR_inotify_init1, flags)); }
    static long add_watch(long fd, const std::string& name, u32 mask)
    {
        return sc(NR_inotify_add_watch, ularg(fd), uname(name), mask);
    }
    static long rm_watch(long fd, long wd) { return sc(NR_inotify_rm_watch, ularg(fd), ularg(wd)); }
    static long fionread(long fd)
    {
        put_int(BUF, -1);
        long r = sc(NR_ioctl, ularg(fd), FIONREAD, BUF);
        return r ? r : get_int(BUF);
    }

    // ---- Reading ----
    // A read with count bytes offered at BIG: its result.
    static long read_raw(long fd, size_t count) { return sc(NR_read, ularg(fd), BIG, count); }
    static std::string bytes_at(unsigned long at, size_t n)
    {
        std::string out(n, '\0');
        EXPECT_EQ(copy_from_user(out.data(), reinterpret_cast<const void __user*>(at), n), 0u);
        return out;
    }
    // The records in n bytes read at BIG.
    static std::vector<record> parse(size_t n)
    {
        std::string raw = bytes_at(BIG, n);
        std::vector<record> out;
        size_t at = 0;
        while (at + sizeof(inotify_event) <= n) {
            inotify_event ev;
            std::memcpy(&ev, raw.data() + at, sizeof ev);
            at += sizeof ev;
            EXPECT_LE(at + ev.len, n) << "a record runs past the read";
            std::string name = raw.substr(at, ev.len);
            EXPECT_TRUE(ev.len == 0 || name.find('\0') != std::string::npos) << "the name has a terminator";
            name = name.substr(0, name.find('\0'));
            out.push_back({ev.wd, ev.mask, ev.cookie, ev.len, name});
            at += ev.len;
        }
        EXPECT_EQ(at, n) << "only whole records";
        return out;
    }
    // Every record queued now (the file is non-blocking).
    static std::vector<record> drain(long fd)
    {
        std::vector<record> all;
        for (;;) {
            long n = read_raw(fd, BIG_SIZE);
            if (n == -EAGAIN)
                break;
            EXPECT_GT(n, 0);
            if (n <= 0)
                break;
            std::vector<record> part = parse(size_t(n));
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    static long open_rw(const std::string& name) { return open_path(name, O_RDWR); }

    static void put_int(unsigned long at, int v)
    {
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof v), 0u);
    }
    static int get_int(unsigned long at)
    {
        int v = 0;
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof v), 0u);
        return v;
    }

    // The fdinfo text of the descriptor's own operation.
    static std::string fdinfo_of(long fd)
    {
        file* f = fget(unsigned(fd));
        EXPECT_NE(f, nullptr);
        if (!f)
            return {};
        char buf[2048] = {};
        seq_file m{};
        m.buf = buf;
        m.size = sizeof(buf);
        f->f_op->show_fdinfo(&m, f);
        fput(f);
        return std::string(buf, m.count);
    }
    static __poll_t poll_of(long fd)
    {
        file* f = fget(unsigned(fd));
        EXPECT_NE(f, nullptr);
        const __poll_t ev = vfs_poll(f, nullptr);
        fput(f);
        return ev;
    }
};

}  // namespace inotifytest
