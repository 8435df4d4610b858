// The base tables of /proc/sys/kernel and /proc/sys/vm, registered before
// any other table.
//
// TODO(interim): only the entries whose variables and handlers exist. The
// event-helper and overflow-id entries of "kernel" and the memory entries of
// "vm" join with their owners; "pid_max", "threads-max",
// "print-fatal-signals", "cap_last_cap" and "mmap_min_addr" are still
// registered by their owners' own tables.
#include <orvek/init.h>
#include <orvek/kmod.h>
#include <orvek/mm.h>
#include <orvek/module.h>
#include <orvek/panic.h>
#include <orvek/rtmutex.h>
#include <orvek/sysctl.h>

namespace orvek {

namespace {

// A constant shown read-only.
constinit int ngroups_max = 65536;

constinit ctl_table kern_table[] = {
    {.procname = "panic", .data = &panic_timeout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tainted", .data = nullptr, .maxlen = sizeof(long), .mode = 0644, .proc_handler = proc_taint},
    {.procname = "sysctl_writes_strict", .data = &sysctl_writes_strict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_NEG_ONE),
     .extra2 = const_cast<int*>(SYSCTL_ONE)},
    {.procname = "modprobe", .data = modprobe_command, .maxlen = int(KMOD_PATH_LEN), .mode = 0644,
     .proc_handler = proc_dostring},
    {.procname = "modules_disabled", .data = &modules_disabled, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ONE),
     .extra2 = const_cast<int*>(SYSCTL_ONE)},
    {.procname = "sysrq", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sysrq_sysctl_handler},
    {.procname = "cad_pid", .data = nullptr, .maxlen = sizeof(int), .mode = 0600,
     .proc_handler = proc_do_cad_pid},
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

}  // namespace

int sysctl_init_bases()
{
    register_sysctl_init("kernel", kern_table, "kern_table");
    return 0;
}

}  // namespace orvek
