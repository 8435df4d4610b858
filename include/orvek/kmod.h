// Requests for modules: the program the kernel starts to load one.
//
// TODO(interim): only the program's path, until module requests exist.
#pragma once

#include <orvek/compiler.h>

#include <cstddef>

namespace orvek {

constexpr size_t KMOD_PATH_LEN = 256;

ORVEK_C_BEGIN
// The module loader program, the sysctl "modprobe".
extern char modprobe_command[KMOD_PATH_LEN];
ORVEK_C_END

}  // namespace orvek
