// The end of each start-up stage on the board: the boot self-tests linked
// into the image (the self-test image's; the product image has none) whose
// words are on the command line run there, in table order.
#include <orvek/start.h>

#include "selftest.h"

namespace orvek {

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

void arch_boot_stage_reached(int stage)
{
    for (const boot_selftest* t = __start_orvek_boot_selftest; t != __stop_orvek_boot_selftest; ++t) {
        if (t->stage == stage && command_line_has_word(boot_command_line, t->word))
            t->run();
    }
}

}  // namespace orvek
