// Loading a module by its alias on demand, and the program that does it.
//
// TODO(interim): there is no module loader yet, so every request fails
// (kernel/kmod_interim.cpp); only the program's path exists.
#pragma once

#include <orvek/compiler.h>

#include <cstddef>

namespace orvek {

constexpr size_t KMOD_PATH_LEN = 256;

ORVEK_C_BEGIN
// 0 when the loader ran the request successfully, else a negative error.
int request_module(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The module loader program, the sysctl "modprobe".
extern char modprobe_command[KMOD_PATH_LEN];
ORVEK_C_END

}  // namespace orvek
