// File helpers of the disk tests, run as a kernel task: /proc mounted,
// whole files read as text, device nodes made under /dev.
#pragma once

#include <string>

#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/task_work.h>

namespace disk_test {

inline void mount_proc()
{
    static bool done;
    if (done)
        return;
    orvek::init_mkdir("/proc", 0555);
    orvek::init_mount("proc", "/proc", "proc", 0, nullptr);
    orvek::init_mkdir("/dev", 0755);
    orvek::init_mkdir("/sys", 0555);
    orvek::init_mount("sysfs", "/sys", "sysfs", 0, nullptr);
    done = true;
}

// Closes a file now rather than on the way back to user mode.
inline void close_file(orvek::file* f)
{
    orvek::filp_close(f, nullptr);
    orvek::task_work_run();
    orvek::flush_delayed_fput();
}

inline std::string read_text(const char* path)
{
    mount_proc();
    orvek::file* f = orvek::filp_open(path, orvek::O_RDONLY, 0);
    if (IS_ERR(f))
        return "<" + std::to_string(PTR_ERR(f)) + ">";
    std::string out;
    char buf[1024];
    orvek::loff_t pos = 0;
    for (;;) {
        orvek::ssize_t n = orvek::kernel_read(f, buf, sizeof buf, &pos);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    close_file(f);
    return out;
}

// What a write of the whole text returned: its length or an error.
inline orvek::ssize_t write_text(const char* path, const std::string& text)
{
    mount_proc();
    orvek::file* f = orvek::filp_open(path, orvek::O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    orvek::loff_t pos = 0;
    orvek::ssize_t n = orvek::kernel_write(f, text.data(), text.size(), &pos);
    close_file(f);
    return n;
}

inline bool path_exists(const char* path)
{
    mount_proc();
    orvek::file* f = orvek::filp_open(path, orvek::O_RDONLY, 0);
    if (IS_ERR(f))
        return false;
    close_file(f);
    return true;
}

// A block node for dev at /dev/name (made again if it exists).
inline std::string make_node(const char* name, orvek::dev_t dev)
{
    mount_proc();
    std::string path = std::string("/dev/") + name;
    orvek::init_unlink(path.c_str());
    // S_IFBLK | 0600 (the host headers would shadow the kernel's name).
    orvek::init_mknod(path.c_str(), 0x6000 | 0600, orvek::new_encode_dev(dev));
    return path;
}

}  // namespace disk_test
