// Core dumps of tasks killed by a core-dump signal.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct kernel_siginfo;
struct mm_struct;

ORVEK_C_BEGIN
// fs.suid_dumpable: 0, 1 or 2.
extern int suid_dumpable;
// Replaces the dumpable mode (0, 1 or 2) of the address space's flag word; a
// mode above 2 warns once and changes nothing.
void set_dumpable(mm_struct* mm, int value);
int get_dumpable(mm_struct* mm);
// Warns when "suid_dumpable" is 2 and the core pattern names neither an
// absolute path nor a pipe.
void validate_coredump_safety();
// Writes the dump of the current thread group for the fatal signal in the
// record; returns when the dump is done or was not made.
void do_coredump(const kernel_siginfo* siginfo);
ORVEK_C_END

}  // namespace orvek
