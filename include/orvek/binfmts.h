// Program execution as the rest of the kernel sees it: a task's command name.
//
// TODO(interim): only the command-name helpers, until the program loader
// exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;

ORVEK_C_BEGIN
// Sets tsk's 16-byte command name from buf (cut to 15 bytes, terminated);
// exec is true when a new program does it.
void __set_task_comm(task_struct* tsk, const char* buf, bool exec);
// Copies tsk's command name, terminated, into buf of buf_size bytes.
char* __get_task_comm(char* buf, size_t buf_size, task_struct* tsk);
ORVEK_C_END

}  // namespace orvek
