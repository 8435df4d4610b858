// The base tables of /proc/sys/kernel and /proc/sys/vm, registered before
// any other table.
//
// "print-fatal-signals", "threads-max", "pid_max", "cap_last_cap" and most
// of "vm" are registered by their owners' own tables into the same
// directories.
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kmod.h>
#include <orvek/kobject.h>
#include <orvek/mm.h>
#include <orvek/module.h>
#include <orvek/panic.h>
#include <orvek/rtmutex.h>
#include <orvek/swap.h>
#include <orvek/sysctl.h>
#include <orvek/user_namespace.h>

namespace orvek {

namespace {

// A constant shown read-only.
constinit int ngroups_max = 65536;

constinit ctl_table kern_table[] = {
    {.procname = "panic", .data = &panic_timeout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tainted", .maxlen = sizeof(long), .mode = 0644, .proc_handler = proc_taint},
    {.procname = "sysctl_writes_strict", .data = &sysctl_writes_strict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_NEG_ONE),
     .extra2 = const_cast<int*>(SYSCTL_ONE)},
    {.procname = "modprobe", .data = modprobe_command, .maxlen = int(KMOD_PATH_LEN), .mode = 0644,
     .proc_handler = proc_dostring},
    {.procname = "modules_disabled", .data = &modules_disabled, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ONE),
     .extra2 = const_cast<int*>(SYSCTL_ONE)},
    // The program run for each kernel event: the buffer "uevent_helper" of
    // /sys/kernel shows too.
    {.procname = "hotplug", .data = uevent_helper, .maxlen = int(UEVENT_HELPER_PATH_LEN), .mode = 0644,
     .proc_handler = proc_dostring},
    {.procname = "sysrq", .maxlen = sizeof(int), .mode = 0644, .proc_handler = sysrq_sysctl_handler},
    {.procname = "cad_pid", .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_do_cad_pid},
    // The ids shown for kernel ids without a mapping.
    {.procname = "overflowuid", .data = &overflowuid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_MAXOLDUID)},
    {.procname = "overflowgid", .data = &overflowgid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_MAXOLDUID)},
    {.procname = "panic_on_oops", .data = &panic_on_oops, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "panic_print", .data = &panic_print, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "ngroups_max", .data = &ngroups_max, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "randomize_va_space", .data = &randomize_va_space, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "max_lock_depth", .data = &max_lock_depth, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "panic_on_warn", .data = &panic_on_warn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_ONE)},
};

// Upper bound for page-cluster, itself allowed: 31 is accepted and 32 is refused. It is a variable
// because extra2 takes an address.
constinit int page_cluster_max = 31;

// All three values are refused below zero. swappiness stops at 200, while vfs_cache_pressure has
// no extra2, so the range of int is its only upper limit.
constinit ctl_table vm_table[] = {
    {.procname = "page-cluster", .data = &page_cluster, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ZERO), .extra2 = &page_cluster_max},
    {.procname = "swappiness", .data = &vm_swappiness, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_TWO_HUNDRED)},
    {.procname = "vfs_cache_pressure", .data = &sysctl_vfs_cache_pressure, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ZERO)},
};

}  // namespace

// The result is 0 whatever the two registrations do, so it says nothing about their success.
int sysctl_init_bases()
{
    // find_sysctl_entry compares the whole path and returns the first hit in registration order,
    // so an entry here wins over one of the same name registered under "kernel" later. The lookup
    // hands out pointers into the registered tables, which is why they need static storage.
    register_sysctl_init("kernel", kern_table, "kern_table");
    register_sysctl_init("vm", vm_table, "vm_table");
    return 0;
}

}  // namespace orvek
