// WARN and BUG sites on the simulated board, which has no trap instruction
// for them: a site calls the report path directly (its record is emitted all
// the same, so the texts, the "once" state and the table are the real ones).
// Included by <orvek/bug.h>.
#pragma once

#include <orvek/compiler.h>

#define ORVEK_BUG_SITE_ADDR "call 1f\n1:\tpop %0\n"

#define __WARN_FLAGS(flags) ((void)::orvek::report_bug(ORVEK_BUG_SITE(ORVEK_WARN_SITE_FLAGS(flags)), nullptr))

#define BUG() ::orvek::bug_trap(ORVEK_BUG_SITE(0))

namespace orvek {

// A BUG site's report and the oops's panic: the host has no trap instruction
// for the site, which on the board traps into an oops that ends the task.
[[noreturn]] void bug_trap(unsigned long addr) __cold;

}  // namespace orvek
