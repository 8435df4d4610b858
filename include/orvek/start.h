// Start-up entry points and state shared between the boot code and the rest of
// the kernel.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr int COMMAND_LINE_SIZE = 2048;

// 0 while booting, 1 once the scheduler runs, 2 while init memory is freed,
// 3 when running.
enum system_states : int {
    SYSTEM_BOOTING = 0,
    SYSTEM_SCHEDULING = 1,
    SYSTEM_FREEING_INITMEM = 2,
    SYSTEM_RUNNING = 3,
};

ORVEK_C_BEGIN
extern int system_state;
extern bool early_boot_irqs_disabled;
extern char boot_command_line[COMMAND_LINE_SIZE];
extern const char orvek_banner[];

[[noreturn]] void start_kernel();
// The architecture's start-up work: finds the board, its console and the
// command line to use.
void setup_arch(char** cmdline);
ORVEK_C_END

}  // namespace orvek
