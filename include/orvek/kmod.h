// Loading a module by its alias on demand: the kernel runs the user-space
// module loader with the name and, when asked to, waits for it.
#pragma once

#include <orvek/compiler.h>

#include <cstdarg>
#include <cstddef>

namespace orvek {

constexpr size_t KMOD_PATH_LEN = 256;

ORVEK_C_BEGIN
// Runs "modprobe -q -- <name>" with the name formatted from fmt. Waiting:
// the loader's exit status; not waiting: the start result; or -ENOENT (no
// loader configured), -ENAMETOOLONG, -ETIME (50 requests busy for 5 s),
// -ENOMEM.
int __request_module(bool wait, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int __vrequest_module(bool wait, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
// The waiting form.
int request_module(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The module loader program, the sysctl "modprobe".
extern char modprobe_command[KMOD_PATH_LEN];
ORVEK_C_END

}  // namespace orvek
