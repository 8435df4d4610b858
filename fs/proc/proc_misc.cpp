// The small system-wide files procfs makes at boot: "cmdline", "devices",
// "loadavg", "uptime" and "version". Each is computed at every read; all
// but "devices" are single-show files.
#include <orvek/blkdev.h>
#include <orvek/cdev.h>
#include <orvek/fs.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/ktime.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/proc_fs.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/utsname.h>

#include "internal.h"

namespace orvek {

namespace {

// Registers five read-only text files from initcalls and formats their contents on demand. The
// show functions print into the seq_file and keep nothing between reads. The device list is walked
// position by position, where the position alone selects the major number and the section
// headings. Each initcall hands its new entry to make_permanent and returns 0 even if creation
// failed, so a missing file does not fail the initcall.
const char* saved_command_line() { return kept_command_line ? kept_command_line : ""; }

int cmdline_proc_show(seq_file* m, void*)
{
    seq_puts(m, saved_command_line());
    seq_putc(m, '\n');
    return 0;
}

// Positions below 512 are character majors, the rest block majors.
constexpr loff_t DEVINFO_BLOCK = 512;
constexpr loff_t DEVINFO_END = 1024;

// The token is the pointer pos, not its value, so position 0 is still non-null and does not end
// the walk.
void* devinfo_start(seq_file*, loff_t* pos) { return *pos < DEVINFO_END ? pos : nullptr; }

void* devinfo_next(seq_file*, void*, loff_t* pos)
{
    (*pos)++;
    // The position moves on even at the end: 1023 becomes 1024 and null stops the walk.
    return *pos < DEVINFO_END ? pos : nullptr;
}

void devinfo_stop(seq_file*, void*) {}

int devinfo_show(seq_file* f, void* v)
{
    loff_t i = *static_cast<loff_t*>(v);
    if (i < DEVINFO_BLOCK) {
        if (i == 0)
            seq_puts(f, "Character devices:\n");
        chrdev_show(f, unsigned(i));
    } else {
        // Position 520 becomes block major 8; position 512 becomes 0 and brings the heading.
        i -= DEVINFO_BLOCK;
        if (i == 0)
            seq_puts(f, "\nBlock devices:\n");
        blkdev_show(f, unsigned(i));
    }
    return 0;
}

const seq_operations devinfo_ops = {
    .start = devinfo_start,
    .stop = devinfo_stop,
    .next = devinfo_next,
    .show = devinfo_show,
};

// Fixed point with 11 fraction bits.
unsigned long load_int(unsigned long x) { return x >> FSHIFT; }
// For 1.5, held as 3072, the mask leaves 1024, and 102400 >> 11 gives 50. The result stays within
// 0 to 99.
unsigned long load_frac(unsigned long x) { return load_int((x & (FIXED_1 - 1)) * 100); }

int loadavg_proc_show(seq_file* m, void*)
{
    unsigned long avnrun[3];
    // The offset is 2048 / 200 = 10, about 0.005, so the truncation in load_frac rounds to the
    // nearest hundredth.
    get_avenrun(avnrun, FIXED_1 / 200, 0);
    // The last number handed out in the reader's own namespace.
    pid_namespace* ns = task_active_pid_ns(current);
    // The cursor is the next id to try, hence the minus one.
    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %u/%d %d\n", load_int(avnrun[0]), load_frac(avnrun[0]),
               load_int(avnrun[1]), load_frac(avnrun[1]), load_int(avnrun[2]), load_frac(avnrun[2]),
               nr_running(), nr_threads, int(idr_get_cursor(&ns->idr)) - 1);
    return 0;
}

int uptime_proc_show(seq_file* m, void*)
{
    u64 up_ns = ktime_get_boottime_ns();
    u64 idle_ns = get_idle_time(0);
    constexpr u64 NS = u64(NSEC_PER_SEC);
    unsigned long idle_sec = static_cast<unsigned long>(idle_ns / NS);
    unsigned long idle_rem = static_cast<unsigned long>(idle_ns % NS);
    // Hundredths are cut, not rounded: 12345678901 ns prints as 12.34.
    seq_printf(m, "%lu.%02lu %lu.%02lu\n", static_cast<unsigned long>(up_ns / NS),
               static_cast<unsigned long>(up_ns % NS / (NS / 100)), idle_sec, idle_rem / static_cast<unsigned long>(NS / 100));
    return 0;
}

int version_proc_show(seq_file* m, void*)
{
    const new_utsname* u = utsname();
    seq_printf(m, "%s version %s (" ORVEK_BUILD_HOST ") (gcc " __VERSION__ ", GNU ld) %s\n", u->sysname, u->release,
               u->version);
    return 0;
}

void make_permanent(proc_dir_entry* de)
{
    // Null is accepted, so callers need not check the creation result.
    if (de)
        de->flags |= PDE_PERMANENT;
}

}  // namespace

// The argument is ignored; the figure comes from the one cpustat array.
u64 get_idle_time(int)
{
    return cpustat[CPUTIME_IDLE];
}

int proc_cmdline_init()
{
    proc_dir_entry* pde = proc_create_single("cmdline", 0, nullptr, cmdline_proc_show);
    make_permanent(pde);
    // The extra byte is the newline that cmdline_proc_show adds, so an empty command line has size
    // 1.
    if (pde)
        pde->size = loff_t(strlen(saved_command_line()) + 1);
    return 0;
}
fs_initcall(proc_cmdline_init);

int proc_devices_init()
{
    make_permanent(proc_create_seq("devices", 0, nullptr, &devinfo_ops));
    return 0;
}
fs_initcall(proc_devices_init);

int proc_loadavg_init()
{
    make_permanent(proc_create_single("loadavg", 0, nullptr, loadavg_proc_show));
    return 0;
}
fs_initcall(proc_loadavg_init);

int proc_uptime_init()
{
    make_permanent(proc_create_single("uptime", 0, nullptr, uptime_proc_show));
    return 0;
}
fs_initcall(proc_uptime_init);

int proc_version_init()
{
    make_permanent(proc_create_single("version", 0, nullptr, version_proc_show));
    return 0;
}
fs_initcall(proc_version_init);

}  // namespace orvek
