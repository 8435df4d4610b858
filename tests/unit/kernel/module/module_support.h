// The loader tests' shared pieces: the embedded module files, the events
// the modules report, loads and unloads through the system calls as PID 1
// with user memory for their arguments, and readers of /proc and /sys.
#pragma once

#include <gtest/gtest.h>

#include <orvek/capability.h>
#include <orvek/completion.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/module.h>
#include <orvek/sysfs.h>
#include <orvek/uaccess.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/test_support.h"
#include "lib/workqueue_boot.h"

#define MODFIX_DECLARE(n) extern "C" const char modfix_##n##_start[], modfix_##n##_end[];
MODFIX_DECLARE(moda)
MODFIX_DECLARE(modb)
MODFIX_DECLARE(modperm)
MODFIX_DECLARE(modfail)
MODFIX_DECLARE(modweak)
MODFIX_DECLARE(modns)
MODFIX_DECLARE(modns_import)
MODFIX_DECLARE(modcipher)
MODFIX_DECLARE(modcipher_import)
MODFIX_DECLARE(modunknown)
MODFIX_DECLARE(modslow)
MODFIX_DECLARE(modslowuser)
MODFIX_DECLARE(modparm)
MODFIX_DECLARE(modarray)
MODFIX_DECLARE(modexports)
MODFIX_DECLARE(modexports_import)
#undef MODFIX_DECLARE

namespace modtest {

constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long UPAGES = 64;  // room for an image and its arguments

inline unsigned long user_pgdir;

// The bytes of an embedded module file.
inline std::vector<char> image(const char* start, const char* end) { return std::vector<char>(start, end); }
#define MODFIX(n) ::modtest::image(modfix_##n##_start, modfix_##n##_end)

// One event a module reported: module, what, value.
struct event {
    std::string module, what;
    int value;
    bool operator==(const event&) const = default;
};
inline std::vector<event> events;

// modtest_block: the module's init waits on this until released, and
// returns block_result.
inline orvek::completion* block_release;
inline int block_result;
inline int blocked;

// The module loader program the requests run: each run's arguments and
// environment; it waits on modprobe_release when that is set.
inline std::vector<std::string> modprobe_runs;
inline orvek::completion* modprobe_release;

// Copies the image and the argument text to user memory and calls
// init_module as the current task.
long init_module(const std::vector<char>& img, const std::string& args = "");
long delete_module(const std::string& name);

std::string read_file(const std::string& path);
std::string proc_modules_line(const std::string& name);

// Installs credentials with every capability or none.
void set_privileged(bool privileged);

// A kernel thread with the user pages, started now; wait() joins it.
struct thread {
    orvek::completion done;
    orvek::task_struct* task = nullptr;
    std::function<void()> body;

    explicit thread(std::function<void()> b);
    void wait();
};

inline void run_tasks() { wq_boot::run_queued_work(); }
void sleep_ticks(long n);

}  // namespace modtest
