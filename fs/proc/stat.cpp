// /proc/stat, /proc/interrupts and /proc/softirqs: the CPU-time record,
// the interrupt counts per line and the runs of each softirq vector.
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/irq_entry.h>
#include <orvek/irqdesc.h>
#include <orvek/jiffies.h>
#include <orvek/kernel_stat.h>
#include <orvek/proc_fs.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/seq_file.h>
#include <orvek/timekeeping.h>

#include "internal.h"

namespace orvek {

namespace {

// Prints CPU-time and interrupt counters as text through seq_file. /proc/stat and /proc/softirqs
// each come from one show call that writes the whole file, while /proc/interrupts is walked a row
// at a time by position. The figures of CPU 0 stand for the whole machine, so the "cpu" and "cpu0"
// lines carry the same numbers. Each entry is created by an initcall of its own.
void show_irq_gap(seq_file* p, unsigned int gap)
{
    // Sixteen pairs of two bytes, written in chunks: a gap of 20 takes one write of 32 bytes and
    // one of 8.
    static const char zeros[] = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    while (gap > 0) {
        unsigned int inc = gap < 16 ? gap : 16;
        seq_write(p, zeros, 2 * inc);
        gap -= inc;
    }
}

void show_all_irqs(seq_file* p)
{
    // The first line number not yet printed. With five lines and descriptors for 1 and 3, the
    // output is a zero, a count, a zero, a count and a final zero, so a column's place always
    // gives its line number.
    unsigned int next = 0;
    for (int i = 0; i < nr_irqs; i++) {
        if (!irq_to_desc(unsigned(i)))
            continue;
        show_irq_gap(p, unsigned(i) - next);
        seq_put_decimal_ull(p, " ", kstat_irqs_usr(unsigned(i)));
        next = unsigned(i) + 1;
    }
    show_irq_gap(p, unsigned(nr_irqs) - next);
}

int show_stat(seq_file* p, void*)
{
    u64 user = cpustat[CPUTIME_USER];
    u64 nice = cpustat[CPUTIME_NICE];
    u64 system = cpustat[CPUTIME_SYSTEM];
    u64 idle = get_idle_time(0);
    u64 iowait = cpustat[CPUTIME_IOWAIT];
    u64 irq = cpustat[CPUTIME_IRQ];
    u64 softirq = cpustat[CPUTIME_SOFTIRQ];
    u64 steal = cpustat[CPUTIME_STEAL];
    u64 guest = cpustat[CPUTIME_GUEST];
    u64 guest_nice = cpustat[CPUTIME_GUEST_NICE];
    // Includes arch_irq_stat_cpu, which show_all_irqs does not print, so the total can exceed the
    // sum of the columns after it.
    u64 sum = u64(kstat_cpu_irqs_sum(0)) + arch_irq_stat_cpu(0);
    u64 sum_softirq = 0;
    for (unsigned int nr = 0; nr < NR_SOFTIRQS; nr++)
        sum_softirq += kstat_softirqs_cpu(nr, 0);
    timespec64 boottime;
    getboottime64(&boottime);

    const u64 times[] = {user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice};
    // Each number brings its own leading space, so this line has two spaces after the label and
    // the "cpu0" line has one.
    seq_puts(p, "cpu ");
    for (u64 t : times)
        seq_put_decimal_ull(p, " ", nsec_to_clock_t(t));
    seq_putc(p, '\n');
    seq_printf(p, "cpu%d", 0);
    for (u64 t : times)
        seq_put_decimal_ull(p, " ", nsec_to_clock_t(t));
    seq_putc(p, '\n');

    seq_put_decimal_ull(p, "intr ", sum);
    show_all_irqs(p);

    // The leading newline ends the "intr" line, which show_all_irqs leaves open.
    seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %u\nprocs_blocked %u\n",
               static_cast<unsigned long long>(nr_context_switches()),
               static_cast<unsigned long long>(boottime.tv_sec), total_forks, nr_running(), nr_iowait());

    seq_put_decimal_ull(p, "softirq ", sum_softirq);
    for (unsigned int nr = 0; nr < NR_SOFTIRQS; nr++)
        seq_put_decimal_ull(p, " ", kstat_softirqs_cpu(nr, 0));
    seq_putc(p, '\n');
    return 0;
}

int stat_open(inode*, file* f)
{
    // 1024 bytes and 128 for the one CPU, and room for every line's count.
    size_t size = 1024 + 128 + 2 * size_t(nr_irqs);
    // An idle line prints as " 0", two bytes; 100 lines give 1024 + 128 + 200 = 1352. If the text
    // does not fit, seq_file enlarges the buffer and runs show_stat again.
    return single_open_size(f, show_stat, nullptr, size);
}

constexpr proc_ops stat_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = stat_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

// Positions 0 to nr_irqs; the last is the architecture's summary rows.
void* int_seq_start(seq_file*, loff_t* pos) { return *pos <= nr_irqs ? pos : nullptr; }

void* int_seq_next(seq_file*, void*, loff_t* pos)
{
    (*pos)++;
    // The position's address doubles as the non-null token and carries the row number to
    // show_interrupts. With nr_irqs 16, rows 0 to 16 are shown.
    return *pos <= nr_irqs ? pos : nullptr;
}

void int_seq_stop(seq_file*, void*) {}

const seq_operations int_seq_ops = {
    .start = int_seq_start,
    .stop = int_seq_stop,
    .next = int_seq_next,
    .show = show_interrupts,
};

int show_softirqs(seq_file* p, void*)
{
    seq_puts(p, "                    ");
    seq_printf(p, "CPU%-8d", 0);
    seq_putc(p, '\n');
    for (int i = 0; i < NR_SOFTIRQS; i++) {
        seq_printf(p, "%12s:", softirq_to_name[i]);
        // Name, colon and count take 12 + 1 + 11 = 24 columns, which is where "CPU0" ends in the
        // header.
        seq_printf(p, " %10u", kstat_softirqs_cpu(unsigned(i), 0));
        seq_putc(p, '\n');
    }
    return 0;
}

}  // namespace

int proc_stat_init()
{
    proc_create("stat", 0, nullptr, &stat_proc_ops);
    return 0;
}
fs_initcall(proc_stat_init);

int proc_interrupts_init()
{
    proc_create_seq("interrupts", 0, nullptr, &int_seq_ops);
    return 0;
}
fs_initcall(proc_interrupts_init);

int proc_softirqs_init()
{
    // This call takes no flags, so the permanent mark is set on the entry afterwards, if there is
    // one.
    proc_dir_entry* pde = proc_create_single("softirqs", 0, nullptr, show_softirqs);
    if (pde)
        pde->flags |= PDE_PERMANENT;
    return 0;
}
fs_initcall(proc_softirqs_init);

}  // namespace orvek
