// The kernel log: every message carries its level as a two-byte prefix, the
// byte 0x01 followed by '0' (emergency) to '7' (debug), or 'c' to continue the
// previous line.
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

constexpr int LOGLEVEL_EMERG = 0;
constexpr int LOGLEVEL_ERR = 3;
constexpr int LOGLEVEL_WARNING = 4;
constexpr int LOGLEVEL_NOTICE = 5;
constexpr int LOGLEVEL_INFO = 6;
constexpr int LOGLEVEL_DEBUG = 7;

ORVEK_C_BEGIN
// Formats a message into the log and the consoles; returns the characters stored.
int _printk(const char* fmt, ...) __printf(1, 2);
int vprintk(const char* fmt, va_list args) __printf(1, 0);
ORVEK_C_END

}  // namespace orvek

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define printk(fmt, ...) ::orvek::_printk(fmt, ##__VA_ARGS__)
#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)

namespace orvek {

ORVEK_C_BEGIN
// Non-zero while an oops is being reported: consoles print without waiting
// for their locks.
extern int oops_in_progress;
// Raises the console level so that everything reaches the consoles.
void console_verbose();
void console_unblank();
// Wakes readers of the log.
void wake_up_klogd();
ORVEK_C_END

}  // namespace orvek
