// Restarting, halting and powering off the machine.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct notifier_block;

ORVEK_C_BEGIN
[[noreturn]] void machine_restart(char* cmd);
[[noreturn]] void machine_halt();
[[noreturn]] void machine_power_off();
// Prints the halt message and stops with interrupts off.
[[noreturn]] void machine_hang();

// TODO(interim): the restart and power-off handler chains of the reboot
// code. A restart handler runs with (reboot mode, command); handlers run by
// priority, higher first. Both calls return when no handler ended the
// machine.
int register_restart_handler(notifier_block* nb);
int unregister_restart_handler(notifier_block* nb);
void do_kernel_restart(char* cmd);
void do_kernel_power_off();
ORVEK_C_END

struct pid;

ORVEK_C_BEGIN
// The PID that receives the Ctrl-Alt-Del signal.
extern struct pid* cad_pid;
ORVEK_C_END

}  // namespace orvek
