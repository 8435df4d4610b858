// The tmpfs root of the notification backends' tests, with the file
// operations that report events made as system calls through the board's
// dispatch (host_syscall), and the descriptors a test opens closed (and
// their marks released) after it.
#pragma once

#include <string>
#include <vector>

#include <orvek/fsnotify_backend.h>
#include <orvek/host/platform.h>

#include "fs/open/tmpfs_root.h"

namespace notifytest {

using namespace orvek;

// System-call numbers of the board.
constexpr unsigned long NR_read = 3, NR_write = 4, NR_open = 5, NR_close = 6, NR_unlink = 10, NR_chmod = 15,
                        NR_rename = 38, NR_mkdir = 39, NR_rmdir = 40, NR_dup = 41, NR_ioctl = 54, NR_fcntl = 55;

class BackendCalls : public opentest::TmpfsRoot {
public:
    static constexpr unsigned long NAME2 = BASE + 0x800;  // the second name of a rename
    static constexpr unsigned long DATA = BASE + 0xc00;   // bytes a write takes

    std::vector<long> fds;  // closed at the end of the test

    void TearDown() override
    {
        for (long fd : fds)
            sc(NR_close, ularg(fd));
        fds.clear();
        settle();
        // The marks of closed groups are released before the unmount.
        fsnotify_wait_marks_destroyed();
        TmpfsRoot::TearDown();
    }

    static long sc(unsigned long nr, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0)
    {
        return host_syscall(nr, a0, a1, a2);
    }
    // A path name in user memory.
    static unsigned long path_arg(const std::string& name) { return uname(name); }

    // A descriptor kept until the end of the test (or close()).
    long keep(long fd)
    {
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    long close(long fd)
    {
        std::erase(fds, fd);
        long r = sc(NR_close, ularg(fd));
        settle();
        return r;
    }

    static long open_path(const std::string& name, unsigned flags) { return sc(NR_open, uname(name), flags, 0644); }
    static void touch(const std::string& name)
    {
        long fd = open_path(name, O_CREAT | O_WRONLY);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(sc(NR_close, ularg(fd)), 0);
    }
    static long write_file(long fd, const std::string& bytes)
    {
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(DATA), bytes.data(), bytes.size()), 0u);
        return sc(NR_write, ularg(fd), DATA, bytes.size());
    }
    static long do_chmod(const std::string& name, umode_t mode) { return sc(NR_chmod, uname(name), mode); }
    static long do_rename(const std::string& from, const std::string& to)
    {
        return sc(NR_rename, uname(from), uname(to, NAME2));
    }
    static long do_mkdir(const std::string& name) { return sc(NR_mkdir, uname(name), 0755); }
    static long do_unlink(const std::string& name) { return sc(NR_unlink, uname(name)); }
    static long do_rmdir(const std::string& name) { return sc(NR_rmdir, uname(name)); }
};

}  // namespace notifytest
