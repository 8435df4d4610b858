// TODO(interim): the early-console table without its set-up: no boot console
// can be driven before the early 8250 code exists, so every set-up fails.
#include <orvek/earlycon.h>
#include <orvek/errno.h>

namespace orvek {

const early_console_entry early_console_table[] = {
    {"uart", "snps,dw-apb-uart", nullptr}, {"uart", "nvidia,tegra20-uart", nullptr}, {"ns16550a", "ns16550a", nullptr},
    {"ns16550", "ns16550", nullptr},       {"uart", "", nullptr},                    {"uart8250", "", nullptr},
};
const size_t early_console_table_size = sizeof early_console_table / sizeof early_console_table[0];

int of_setup_earlycon(const early_console_entry*, unsigned long, const char*) { return -ENODEV; }

}  // namespace orvek
