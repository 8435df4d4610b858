// Terminals as the task layer sees them: a process's controlling terminal.
//
// TODO(interim): only the detach of a controlling terminal, until the TTY
// core exists.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct task_struct;

ORVEK_C_BEGIN
// Detaches p's process from its controlling terminal; the caller holds the
// task-list lock.
void proc_clear_tty(task_struct* p);
// Hangs up the caller's controlling terminal, if it has one.
void tty_vhangup_self();
ORVEK_C_END

}  // namespace orvek
