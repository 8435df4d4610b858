// Consoles: the drivers the kernel log is printed to, the console list, the
// preferred-console table filled from "console=" and the device tree, and
// the console lock that gives one context at a time the right to print.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct tty_driver;

constexpr short CON_REPLAY = 0x1;     // start at the oldest unread record when registered
constexpr short CON_PREFERRED = 0x2;  // the preferred console (head of the list)
constexpr short CON_ENABLED = 0x4;
constexpr short CON_BOOT = 0x8;       // removed when a real preferred console arrives
constexpr short CON_ANYTIME = 0x10;
constexpr short CON_BRAILLE = 0x20;   // registered but never printed to
constexpr short CON_EXTENDED = 0x40;  // receives the extended record format
constexpr short CON_SUSPENDED = 0x80;
// Set by the console layer when the console first joins the list: from then
// on its seq is the next record it has not printed, also while it is off the
// list, so that registering it again resumes there.
constexpr short CON_SEQ_KEPT = 0x100;
// Older name of CON_REPLAY.
constexpr short CON_PRINTBUFFER = CON_REPLAY;

// A console driver record, filled and owned by its driver. The first four
// fields are the ones every driver sets.
struct console {
    char name[16];
    void (*write)(console* con, const char* text, unsigned count);
    short flags;
    short index;  // negative: take the index of the matching preference
    int (*read)(console* con, char* text, unsigned count);
    tty_driver* (*device)(console* con, int* index);
    void (*unblank)();
    int (*setup)(console* con, char* options);
    int (*exit)(console* con);
    int (*match)(console* con, char* name, int idx, char* options);
    u32 cflag;
    u32 ispeed;
    u32 ospeed;
    u64 seq;      // next record to print
    u32 dropped;  // records lost before they were printed, not yet reported
    void* data;
    list_head node;
};

// One preferred-console entry.
struct console_cmdline {
    char name[16];
    int index;
    bool user_specified;  // from "console=" rather than the device tree or platform
    char* options;        // the text after the first comma, or null
    char options_copy[32];  // holds options handed over by a caller's buffer
};

constexpr int MAX_CMDLINECONSOLES = 8;

// A prepared message of the printing loop and of log readers.
constexpr unsigned CONSOLE_LOG_MAX = 2048;
constexpr unsigned CONSOLE_EXT_LOG_MAX = 2048;
constexpr unsigned PRINTK_MESSAGE_MAX = 1024;
constexpr unsigned PRINTK_PREFIX_MAX = 32;

struct printk_buffers {
    char outbuf[CONSOLE_LOG_MAX];
    char scratchbuf[PRINTK_MESSAGE_MAX];
};

struct printk_message {
    printk_buffers* pbufs;
    unsigned outbuf_len;
    u64 seq;
    unsigned long dropped;
};

struct printk_info;

ORVEK_C_BEGIN
extern list_head console_list;
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;
extern int console_msg_format;
extern int keep_bootcon;

void register_console(console* con);
int unregister_console(console* con);
void console_force_preferred_locked(console* con);
// Adds a preference that is not the user's (device tree, platform).
int add_preferred_console(const char* name, int idx, char* options);
// The i-th preferred-console entry, or null.
const console_cmdline* preferred_console_entry(int i);

void console_lock();
int console_trylock();
void console_unlock();
int is_console_locked();
void console_list_lock();
void console_list_unlock();
int console_srcu_read_lock();
void console_srcu_read_unlock(int cookie);
void console_conditional_schedule();
void console_stop(console* con);
void console_start(console* con);
void console_unblank();
void console_flush_on_panic(int mode);
tty_driver* console_device(int* index);

// Boot options and start-up.
int console_setup(char* str);
int console_msg_format_setup(char* str);
int keep_bootcon_setup(char* str);
int console_suspend_disable(char* str);
void console_init();
int printk_late_init();

bool printk_get_next_message(printk_message* pmsg, u64 seq, bool is_extended, bool may_suppress);
size_t record_print_text(const printk_info* info, char* text, size_t size, bool syslog, bool time);
size_t info_print_prefix(const printk_info* info, bool syslog, bool time, char* buf);
ORVEK_C_END

constexpr int CONSOLE_REPLAY_ALL = 1;
constexpr int CONSOLE_FLUSH_PENDING = 0;

}  // namespace orvek
