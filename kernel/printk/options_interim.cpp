// TODO(interim): the boot options of the log, the consoles, panic and the CPU
// mitigations, listed here until the start-up code's option tables register
// the same handlers; start-up looks them up by name with
// kernel_services_boot_option.
#include <orvek/console.h>
#include <orvek/cpu.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/string.h>

namespace orvek {

struct kernel_services_option {
    const char* name;  // with its trailing "=" when it takes a value
    int (*setup)(char* value);
    bool early;
};

namespace {

constexpr kernel_services_option options[] = {
    {"console=", console_setup, false},
    {"console_msg_format=", console_msg_format_setup, false},
    {"keep_bootcon", keep_bootcon_setup, true},
    {"no_console_suspend", console_suspend_disable, false},
    {"log_buf_len", log_buf_len_setup, true},
    {"ignore_loglevel", ignore_loglevel_setup, true},
    {"loglevel", loglevel_setup, true},
    {"oops", oops_setup, true},
    {"panic_on_taint", panic_on_taint_setup, true},
    {"mitigations=", mitigations_parse_cmdline, true},
};

}  // namespace

// The option of that name (given without "="), or null.
const kernel_services_option* kernel_services_boot_option(const char* name)
{
    for (const auto& o : options) {
        size_t n = strlen(o.name);
        if (o.name[n - 1] == '=')
            --n;
        if (!strncmp(name, o.name, n) && name[n] == '\0')
            return &o;
    }
    return nullptr;
}

}  // namespace orvek
