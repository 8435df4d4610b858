// A user fault that ran out of memory reaches here when the allocation
// path gave up without the OOM killer freeing anything for it: the access
// is simply repeated, since the allocator's own OOM handling runs first.
#include <orvek/mm_types.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/signal.h>

namespace orvek {

namespace {
constinit ratelimit pfoom_rs = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST};
}  // namespace

void pagefault_out_of_memory()
{
    // A killed task leaves through the signal; the fault does not matter.
    if (fatal_signal_pending(current))
        return;
    if (__ratelimit(&pfoom_rs))
        pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}

}  // namespace orvek
