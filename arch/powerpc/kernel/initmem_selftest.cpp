// The boot option "initmem_selftest" checks what the board keeps once init
// memory is freed, at the end of a start-up that found no init program to
// run: the board's progress hook, the one machine hook still called after
// boot that started as init code, points outside the freed region, and a
// call of it gives its text back as a line of the kernel log.
#include <orvek/arch/machdep.h>
#include <orvek/printk.h>
#include <orvek/sections.h>

#include "selftest.h"

namespace orvek {

void initmem_selftest()
{
    auto* const hook = ppc_md.progress;
    if (!hook) {
        pr_err("initmem_selftest: the board has no progress hook\n");
        return;
    }
    const auto at = reinterpret_cast<unsigned long>(hook);
    const auto begin = reinterpret_cast<unsigned long>(__init_begin);
    const auto end = reinterpret_cast<unsigned long>(__init_end);
    if (at >= begin && at < end) {
        // Its code is the poison the release filled the pages with: no call.
        pr_err("initmem_selftest: the progress hook %08lx lies in freed init memory %08lx-%08lx\n", at, begin, end);
        return;
    }
    pr_info("initmem_selftest: the progress hook %ps lies outside init memory %08lx-%08lx\n", hook, begin, end);
    hook("initmem_selftest: this line came through the progress hook", 0);
}

}  // namespace orvek
