// The log's entries under /proc/sys/kernel: console levels, rate limits, the
// per-message delay, the /dev/kmsg mode and the two restrictions that only
// the administrator may change.
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sprintf.h>
#include <orvek/sysctl.h>

#include "internal.h"

namespace orvek {

// Registers a table of integer and string settings under "kernel", each entry tying a variable to
// the handler that parses and prints it. Entries with extra1 and extra2 are held to that range,
// such as 0 to 10000 for the delay. The two restrictions go through a handler that demands
// CAP_SYS_ADMIN for each write, whatever the file mode allows, and then does the usual range
// check; reads need no capability.
int proc_dointvec_minmax_sysadmin(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

namespace {

// The table takes its limits as pointers, so they have to be objects that live as long as the
// table.
constinit int zero = 0;
constinit int one = 1;
constinit int two = 2;
constinit int ten_thousand = 10000;

// The rate limit interval is read and written in seconds but stored in jiffies: writing 5 stores 5
// * HZ.
constinit ctl_table printk_sysctls[] = {
    {.procname = "printk", .data = console_printk, .maxlen = sizeof(console_printk), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "printk_ratelimit", .data = &printk_ratelimit_state.interval, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_jiffies},
    {.procname = "printk_ratelimit_burst", .data = &printk_ratelimit_state.burst, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "printk_delay", .data = &printk_delay_msec, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &ten_thousand},
    {.procname = "printk_devkmsg", .data = devkmsg_log_str, .maxlen = DEVKMSG_STR_MAX_SIZE, .mode = 0644,
     .proc_handler = devkmsg_sysctl_set_loglvl},
    {.procname = "dmesg_restrict", .data = &dmesg_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = &zero, .extra2 = &one},
    {.procname = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = &zero, .extra2 = &two},
};

}  // namespace

void printk_sysctl_init() { register_sysctl_init("kernel", printk_sysctls, "printk_sysctls"); }

}  // namespace orvek
