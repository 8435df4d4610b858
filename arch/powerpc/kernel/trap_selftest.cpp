// The boot option "trap_selftest" raises one warning through the trap path
// once the architecture is set up, so that a boot test sees the program-check
// handler report it and execution resume after the trap.
#include <orvek/bug.h>
#include <orvek/printk.h>
#include <orvek/start.h>

namespace orvek {

namespace {

bool command_line_has_word(const char* line, const char* word)
{
    for (const char* p = line; *p;) {
        while (*p == ' ')
            ++p;
        const char* w = word;
        const char* q = p;
        while (*w && *q == *w) {
            ++q;
            ++w;
        }
        if (!*w && (*q == ' ' || !*q))
            return true;
        while (*p && *p != ' ')
            ++p;
    }
    return false;
}

}  // namespace

void arch_boot_stage_reached(int stage)
{
    if (stage != BOOT_STAGE_ARCH || !command_line_has_word(boot_command_line, "trap_selftest"))
        return;
    pr_info("trap_selftest: raising a warning\n");
    WARN_ON(stage == BOOT_STAGE_ARCH);
    pr_info("trap_selftest: resumed after the warning\n");
}

}  // namespace orvek
