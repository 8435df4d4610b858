// Shared between the record store and the console code.
#pragma once

#include <orvek/printk_ringbuffer.h>
#include <orvek/syslog.h>
#include <orvek/types.h>

namespace orvek {

struct ctl_table;
struct waitqueue_head;
struct ratelimit;

constexpr unsigned PRINTK_PENDING_WAKEUP = 0x1;
constexpr unsigned PRINTK_PENDING_OUTPUT = 0x2;

// printk-safe nesting depth of the one CPU.
extern int printk_context;
// The shared limit of __printk_ratelimit.
extern ratelimit printk_ratelimit_state;

// Registers the "kernel" entries of the log under /proc/sys.
void printk_sysctl_init();
// A write without CAP_SYS_ADMIN is -EPERM; otherwise proc_dointvec_minmax.
int proc_dointvec_minmax_sysadmin(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// The boot option "printk.devkmsg=": fixes the /dev/kmsg mode.
int control_devkmsg(char* str);
// The handler of "printk_devkmsg": the /dev/kmsg mode by its name.
int devkmsg_sysctl_set_loglvl(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

// The ring buffer in use.
printk_ringbuffer* printk_rb();
u64 printk_clock();
// Readers of syslog and /dev/kmsg sleep here until records arrive.
// Queues a reader wake-up (PRINTK_PENDING_WAKEUP) and/or console output
// (PRINTK_PENDING_OUTPUT) for the printk irq_work.
void queue_printk_work(unsigned bits);

struct mutex;
struct printk_info;
// The syslog read position (also where replaying consoles start) and the
// mutex that guards it.
extern mutex syslog_lock;
extern u64 syslog_seq;
// The first record after the last clear; read without syslog_lock, written
// with it held.
u64 clear_seq_read();
void clear_seq_write(u64 v);
// The plain-format size of a record of line_count lines.
size_t get_record_print_text_size(const printk_info* info, unsigned line_count, bool syslog, bool time);
// The first record from start_seq on from which every record before max_seq
// fits into size bytes of plain format.
u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time);

// Console lock hand-over from a context that found the lock taken.
bool console_trylock_spinning();

// A panic runs (on any CPU) / on another CPU than this one.
bool panic_in_progress();
bool other_cpu_in_panic();

}  // namespace orvek
