// The rate limiter behind every rate-limited message.
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>

namespace orvek {

int ___ratelimit(ratelimit* rs, const char* func)
{
    // Read once: a concurrent change of the settings must not split a decision.
    int interval = READ_ONCE(rs->interval);
    int burst = READ_ONCE(rs->burst);
    if (!interval)
        return 1;

    irq_save_guard irqs;
    unsigned long now = jiffies;
    if (!rs->begin)
        rs->begin = now;
    if (long(rs->begin + unsigned(interval) - now) < 0) {
        // Deferred: a rate-limited message may come from a context that must
        // not write to the consoles itself (the scheduler's, the time code's).
        if (rs->missed && !(rs->flags & ratelimit_report_at_exit)) {
            printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
            rs->missed = 0;
        }
        rs->begin = now;
        rs->printed = 0;
    }
    if (burst && burst > rs->printed) {
        rs->printed++;
        return 1;
    }
    rs->missed++;
    return 0;
}

}  // namespace orvek
