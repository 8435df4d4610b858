// The early debug console's character interface and its boot console.
#include <orvek/arch/setup.h>
#include <orvek/arch/udbg.h>
#include <orvek/console.h>
#include <orvek/printk.h>
#include <orvek/start.h>
#include <orvek/string.h>

namespace orvek {

// Sends early debug text through function pointers that a back-end, such as the 16550 one, fills
// in. While udbg_putc is null, output is dropped and the console cannot register, so a back-end
// must be set up before register_early_udbg_console.
void (*udbg_putc)(char c);
void (*udbg_flush)();
int (*udbg_getc)();
int (*udbg_getc_poll)();

namespace {

console udbg_console = {
    .name = "udbg",
    .write = udbg_console_write,
    .flags = CON_PRINTBUFFER | CON_ENABLED | CON_BOOT | CON_ANYTIME,
    .index = 0,
};
bool early_console_initialized;

}  // namespace

// No early back-end is configured in this build.
__init void udbg_early_init() {}

void udbg_puts(const char* s)
{
    if (!udbg_putc)
        return;
    for (; *s; ++s)
        udbg_putc(*s);
    if (udbg_flush)
        udbg_flush();
}

// Stops at n characters or at a NUL, whichever comes first, and returns the count sent: "ab" with
// n = 5 gives 2. The length is tested before the character, so s[n] is never read.
int udbg_write(const char* s, int n)
{
    if (!udbg_putc)
        return 0;
    int written = 0;
    for (; written < n && s[written]; ++written)
        udbg_putc(s[written]);
    if (udbg_flush)
        udbg_flush();
    return written;
}

void udbg_console_write(console*, const char* s, unsigned n) { udbg_write(s, int(n)); }

__init void udbg_progress(const char* s, unsigned short)
{
    udbg_puts(s);
    udbg_puts("\n");
}

__init void register_early_udbg_console()
{
    if (early_console_initialized || !udbg_putc)
        return;
    // A boot console is dropped once a real one takes over; clearing CON_BOOT keeps this one. The
    // flag has to change before register_console reads it.
    if (strstr(boot_command_line, "udbg-immortal")) {
        pr_info("early console immortal !\n");
        udbg_console.flags &= short(~CON_BOOT);
    }
    early_console_initialized = true;
    register_console(&udbg_console);
}

}  // namespace orvek
