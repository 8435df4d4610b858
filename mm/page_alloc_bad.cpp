// Bad-page reports: the checks of a page record on its way into and out of
// the allocator, and the report (rate-limited, with a taint) of one that fails.
#include <orvek/bug.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/math.h>
#include <orvek/memory_poison.h>
#include <orvek/mm.h>
#include <orvek/module.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/mm.h>
#include <orvek/sprintf.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/timer.h>
#include <orvek/vmstat.h>
#include <orvek/wait.h>

#include <cstdarg>

#include "internal.h"

namespace orvek {

// Tests page records for leftover state when pages are freed or handed out, and reports the ones
// that fail. The entry points return true for a bad page, with the report already made, so the
// caller only has to keep that page out of use. page_checks_enabled is not read here: the free
// path tests it before calling free_page_is_bad.
bool page_checks_enabled;

// ---- Bad pages --------------------------------------------------------------

namespace {

unsigned long bad_resume;
unsigned long bad_nr_shown;
unsigned long bad_nr_unshown;

}  // namespace

[[gnu::noinline, gnu::cold]] void bad_page(page* p, const char* reason)
{
    // A window opens with its first report, lasts 6000 jiffies and holds 60 reports. Number 61
    // inside it is only counted; if it comes later, it prints the count of those dropped and opens
    // a new window.
    if (bad_nr_shown == 60) {
        if (time_before(jiffies, bad_resume)) {
            bad_nr_unshown++;
            goto out;
        }
        if (bad_nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", bad_nr_unshown);
            bad_nr_unshown = 0;
        }
        bad_nr_shown = 0;
    }
    if (bad_nr_shown++ == 0)
        bad_resume = jiffies + 6000;
    printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(p));
    dump_page(p, reason);
    print_modules();
    dump_stack();
// Suppressed reports come here too, so the mapcount returns to -1, the value page_bad_reason
// accepts, and the taint is set either way.
out:
    atomic_set(&p->_mapcount, -1);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

namespace {

// Each failing test overwrites the reason before it: a page with both a mapcount and a reference
// is reported as "nonzero _refcount". Null means the page passed.
const char* page_bad_reason(const page* p, unsigned long flags, const char* flags_reason)
{
    const char* reason = nullptr;
    if (atomic_read(&p->_mapcount) != -1)
        reason = "nonzero mapcount";
    if (p->mapping)
        reason = "non-NULL mapping";
    if (page_count(p))
        reason = "nonzero _refcount";
    if (p->flags & flags)
        reason = flags_reason;
    return reason;
}

// True when the page fails the checks of one kind (and has been reported).
bool page_fails_checks(page* p, unsigned long flags, const char* flags_reason)
{
    const char* reason = page_bad_reason(p, flags, flags_reason);
    if (!reason)
        return false;
    bad_page(p, reason);
    return true;
}

}  // namespace

bool free_page_is_bad(page* p)
{
    return page_fails_checks(p, PAGE_FLAGS_CHECK_AT_FREE, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set");
}

namespace {

bool check_new_page(page* p)
{
    return page_fails_checks(p, PAGE_FLAGS_CHECK_AT_PREP, "PAGE_FLAGS_CHECK_AT_PREP flag(s) set");
}

}  // namespace

// Stops at the first bad page, so the rest of the block is neither checked nor reported.
[[gnu::noinline]] bool check_new_pages_slow(page* p, unsigned order)
{
    for (unsigned long i = 0; i < (1ul << order); ++i)
        if (check_new_page(p + i))
            return true;
    return false;
}

}  // namespace orvek
