// Core dumps of tasks killed by a core-dump signal.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct kernel_siginfo;

ORVEK_C_BEGIN
// Writes the dump of the current thread group for the fatal signal in the
// record; returns when the dump is done or was not made.
void do_coredump(const kernel_siginfo* siginfo);
ORVEK_C_END

}  // namespace orvek
