// Services of the memory core used by the library.
//
// TODO(interim): reading a task's command line, until user address spaces
// exist; until then no task has one.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct task_struct;

ORVEK_C_BEGIN
// Copies up to buflen bytes of the task's argument area (arguments separated
// by NUL bytes) into buffer; returns the bytes copied.
int get_cmdline(task_struct* task, char* buffer, int buflen);
ORVEK_C_END

}  // namespace orvek
