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

// The stages of start_kernel, in the order they complete. Each stage of the
// start-up sequence adds its enumerator here, before BOOT_STAGE_COMPLETE.
enum boot_stage : int {
    BOOT_STAGE_ARCH = 1,        // setup_arch: memory map, device tree, command line
    BOOT_STAGE_COMPLETE = 100,  // the whole sequence has run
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
// Called by start_kernel at the end of every stage. The board has nothing to
// do there; the host test platform uses it to stop start-up at the level a
// test asks for and to resume it later.
void arch_boot_stage_reached(int stage);
ORVEK_C_END

}  // namespace orvek
