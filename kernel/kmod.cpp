// Module requests: at most 50 run at once; each runs the configured module
// loader program as a user-mode helper with a fixed environment.
#include <orvek/async.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/semaphore.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/umh.h>

namespace orvek {

// Formats a module name, waits for one of a fixed number of slots, runs the loader program through
// the user-mode helper calls and hands its result back. __request_module only packs its arguments
// for __vrequest_module, which makes the checks and holds the slot around call_modprobe. A waiting
// request therefore keeps its slot for the loader's whole run, while one that does not wait gives
// it back after the exec step.
char modprobe_command[KMOD_PATH_LEN] = "/sbin/modprobe";

namespace {

constexpr int MAX_KMOD_CONCURRENT = 50;
constexpr long MAX_KMOD_ALL_BUSY_TIMEOUT = 5;

DEFINE_SEMAPHORE(request_slots, MAX_KMOD_CONCURRENT);

// Frees just the heap pieces: argv[3] is the duplicated module name, while the other entries point
// at static storage.
void free_modprobe_argv(usermodehelper_info* info)
{
    kfree(info->argv[3]);
    kfree(info->argv);
}

int call_modprobe(char* orig_module_name, int wait)
{
    char* module_name = kstrdup(orig_module_name, GFP_KERNEL);
    auto** argv = static_cast<char**>(kmalloc(sizeof(char*) * 5, GFP_KERNEL));
    // kfree accepts null, so one branch serves whichever allocation failed.
    if (!argv || !module_name) {
        kfree(argv);
        kfree(module_name);
        return -ENOMEM;
    }
    static char quiet[] = "-q", dashes[] = "--";
    static char home[] = "HOME=/", term[] = "TERM=orvek", path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
    static char* envp[] = {home, term, path, nullptr};
    argv[0] = modprobe_command;
    argv[1] = quiet;
    argv[2] = dashes;
    argv[3] = module_name;
    argv[4] = nullptr;
    usermodehelper_info* info =
        call_usermodehelper_setup(modprobe_command, argv, envp, GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
    // With no info there is nothing to carry free_modprobe_argv, so the name and the array are
    // freed by hand.
    if (!info) {
        kfree(module_name);
        kfree(argv);
        return -ENOMEM;
    }
    return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

}  // namespace

int __vrequest_module(bool wait, const char* fmt, va_list args)
{
    WARN_ON_ONCE(wait && current_is_async());
    if (!modprobe_command[0])
        return -ENOENT;
    char module_name[MODULE_NAME_LEN];
    int ret = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
    // vsnprintf returns the length it wanted to write, so a result equal to MODULE_NAME_LEN
    // already means that the last character was cut off.
    if (ret >= int(MODULE_NAME_LEN))
        return -ENAMETOOLONG;
    if (down_timeout(&request_slots, MAX_KMOD_ALL_BUSY_TIMEOUT * HZ)) {
        pr_warn_ratelimited("request_module: modprobe %s cannot be processed, kmod busy with %d threads for more "
                            "than %d seconds now\n",
                            module_name, MAX_KMOD_CONCURRENT, int(MAX_KMOD_ALL_BUSY_TIMEOUT));
        return -ETIME;
    }
    ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
    up(&request_slots);
    return ret;
}

int __request_module(bool wait, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = __vrequest_module(wait, fmt, args);
    va_end(args);
    return ret;
}

}  // namespace orvek
