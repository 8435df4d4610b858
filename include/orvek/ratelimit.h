// Rate limiting of messages: at most `burst` per `interval` ticks; the
// suppressed count is reported when the next interval begins.
#pragma once

#include <orvek/compiler.h>
#include <orvek/printk.h>

namespace orvek {

constexpr int DEFAULT_RATELIMIT_INTERVAL = 5 * 100;
constexpr int DEFAULT_RATELIMIT_BURST = 10;
// The owner reports the suppressed count itself.
constexpr unsigned ratelimit_report_at_exit = 0x1;

struct ratelimit {
    int interval;  // ticks; 0 disables limiting
    int burst;     // messages allowed per interval
    int printed;
    int missed;
    unsigned long begin;  // tick of the interval start; 0 = not started
    unsigned long flags;
};

ORVEK_C_BEGIN
// Non-zero if the caller may go ahead; func names it in the report.
int ___ratelimit(ratelimit* rs, const char* func);
ORVEK_C_END

}  // namespace orvek

#define __ratelimit(state) ::orvek::___ratelimit(state, __func__)

// One limiter per call site, with the default interval and burst.
#define printk_ratelimited(fmt, ...)                                                         \
    ({                                                                                       \
        static constinit ::orvek::ratelimit __rs = {                                         \
            .interval = ::orvek::DEFAULT_RATELIMIT_INTERVAL, .burst = ::orvek::DEFAULT_RATELIMIT_BURST}; \
        if (__ratelimit(&__rs))                                                              \
            printk(fmt, ##__VA_ARGS__);                                                      \
    })
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
