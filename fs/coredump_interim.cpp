// TODO(interim): no core dump is written until the ELF core writer exists;
// the dying group exits as if the dump had been declined.
#include <orvek/coredump.h>
#include <orvek/printk.h>

namespace orvek {

void do_coredump(const kernel_siginfo*) {}

// TODO(interim): the core pattern is the default "core" until the core-dump
// code brings its setting, so a mode of 2 always warns.
void validate_coredump_safety()
{
    const char* pattern = "core";
    if (suid_dumpable == 2 && pattern[0] != '/' && pattern[0] != '|') {
        printk(KERN_WARNING "Unsafe core_pattern used with fs.suid_dumpable=2.\n");
        printk(KERN_WARNING "Pipe handler or fully qualified core dump path required.\n");
        printk(KERN_WARNING "Set kernel.core_pattern before fs.suid_dumpable.\n");
    }
}

}  // namespace orvek
