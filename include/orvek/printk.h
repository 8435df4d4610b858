// The kernel log: every message may begin with two-byte level prefixes, the
// byte 0x01 followed by '0' (emergency) to '7' (debug), or by 'c' to continue
// the previous record.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <cstdarg>

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

namespace orvek {

constexpr char KERN_SOH_ASCII = '\001';

constexpr int LOGLEVEL_SCHED = -2;    // deferred: no console output from this context
constexpr int LOGLEVEL_DEFAULT = -1;  // the prefix's level, else the default message level
constexpr int LOGLEVEL_EMERG = 0;
constexpr int LOGLEVEL_ALERT = 1;
constexpr int LOGLEVEL_CRIT = 2;
constexpr int LOGLEVEL_ERR = 3;
constexpr int LOGLEVEL_WARNING = 4;
constexpr int LOGLEVEL_NOTICE = 5;
constexpr int LOGLEVEL_INFO = 6;
constexpr int LOGLEVEL_DEBUG = 7;

constexpr int DEVKMSG_LOG_MASK_ON = 1;    // writes are always logged
constexpr int DEVKMSG_LOG_MASK_OFF = 2;   // no opens; writes are ignored
constexpr int DEVKMSG_LOG_MASK_LOCK = 4;  // set at boot: the mode is fixed
constexpr unsigned DEVKMSG_STR_MAX_SIZE = 10;

constexpr int CONSOLE_LOGLEVEL_SILENT = 0;
constexpr int CONSOLE_LOGLEVEL_MIN = 1;
constexpr int CONSOLE_LOGLEVEL_DEBUG = 10;
constexpr int CONSOLE_LOGLEVEL_MOTORMOUTH = 15;

// Device information attached to a record.
struct device_log_dictionary {
    char subsystem[16];
    char device_text[48];
};

ORVEK_C_BEGIN
// Formats a message into the log and prints pending records on the consoles;
// returns the length stored.
int _printk(const char* fmt, ...) __printf(1, 2);
int vprintk(const char* fmt, va_list args) __printf(1, 0);
int vprintk_default(const char* fmt, va_list args) __printf(1, 0);
int vprintk_deferred(const char* fmt, va_list args) __printf(1, 0);
// For code that must not print on a console from where it runs.
int _printk_deferred(const char* fmt, ...) __printf(1, 2);
int vprintk_emit(int facility, int level, const device_log_dictionary* dev_info, const char* fmt, va_list args)
    __printf(4, 0);
int vprintk_store(int facility, int level, const device_log_dictionary* dev_info, const char* fmt, va_list args)
    __printf(4, 0);
u16 printk_parse_prefix(const char* text, int* level, u8* flags);
int __printk_ratelimit(const char* func);
bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned interval_msecs);
void __printk_safe_enter();
void __printk_safe_exit();

// console_loglevel, default_message_loglevel, minimum_console_loglevel,
// default_console_loglevel.
extern int console_printk[4];
extern bool printk_time;
extern bool ignore_loglevel;
extern bool console_no_auto_verbose;
extern int printk_delay_msec;
extern int suppress_printk;
extern int suppress_panic_printk;
extern bool printk_percpu_data_ready;
extern u32 log_buf_len;
// Reading the log needs CAP_SYSLOG while this is 1.
extern int dmesg_restrict;
// The /dev/kmsg mode: DEVKMSG_LOG_MASK_* bits (0 is "ratelimit"), and its
// name as the sysctl "printk_devkmsg" shows it.
extern int devkmsg_log;
extern char devkmsg_log_str[];
extern char* log_buf;

// Non-zero while an oops is being reported.
extern int oops_in_progress;
// Raises the console level so that everything reaches the consoles.
void console_verbose();
// Wakes readers of the log.
void wake_up_klogd();
// Replaces the static log buffer by the size "log_buf_len" asked for.
void setup_log_buf(int early);
int log_buf_len_setup(char* str);
int ignore_loglevel_setup(char* str);
int loglevel_setup(char* str);
ORVEK_C_END

}  // namespace orvek

#define console_loglevel (::orvek::console_printk[0])
#define default_message_loglevel (::orvek::console_printk[1])
#define minimum_console_loglevel (::orvek::console_printk[2])
#define default_console_loglevel (::orvek::console_printk[3])

// The flags of once-only messages and warnings share one section, so that
// writing the debugfs file "clear_warn_once" re-arms them all at once.
#define ORVEK_DATA_ONCE [[gnu::section("data_once")]]
extern "C" {
[[gnu::weak]] extern bool __start_data_once[];
[[gnu::weak]] extern bool __stop_data_once[];
}

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define printk(fmt, ...) ::orvek::_printk(fmt, ##__VA_ARGS__)
#define printk_deferred(fmt, ...) ::orvek::_printk_deferred(fmt, ##__VA_ARGS__)
#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_err_once(fmt, ...)                       \
    ({                                              \
        ORVEK_DATA_ONCE static bool __print_once;   \
        if (!__print_once) {                        \
            __print_once = true;                    \
            pr_err(fmt, ##__VA_ARGS__);             \
        }                                           \
    })
#define pr_warn_once(fmt, ...)                      \
    ({                                              \
        ORVEK_DATA_ONCE static bool __print_once;   \
        if (!__print_once) {                        \
            __print_once = true;                    \
            pr_warn(fmt, ##__VA_ARGS__);            \
        }                                           \
    })
#define pr_info_once(fmt, ...)                      \
    ({                                              \
        ORVEK_DATA_ONCE static bool __print_once;   \
        if (!__print_once) {                        \
            __print_once = true;                    \
            pr_info(fmt, ##__VA_ARGS__);            \
        }                                           \
    })
