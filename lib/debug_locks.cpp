// The switch that stops lock debugging after the first report, and the
// console unlocking of an oops.
#include <orvek/atomic.h>
#include <orvek/console.h>
#include <orvek/export.h>
#include <orvek/printk.h>
#include <orvek/stacktrace.h>

namespace orvek {

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off()
{
    if (!READ_ONCE(debug_locks))
        return 0;
    if (!arch_xchg(&debug_locks, 0))
        return 0;
    if (debug_locks_silent)
        return 0;
    console_verbose();
    return 1;
}

void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
    } else {
        console_unblank();
        if (--oops_in_progress == 0)
            wake_up_klogd();
    }
}

EXPORT_SYMBOL(debug_locks);
EXPORT_SYMBOL(debug_locks_silent);

}  // namespace orvek
