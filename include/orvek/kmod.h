// Loading a module by its alias on demand.
//
// TODO(interim): there is no module loader yet, so every request fails
// (kernel/kmod_interim.cpp).
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
// 0 when the loader ran the request successfully, else a negative error.
int request_module(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
ORVEK_C_END

}  // namespace orvek
