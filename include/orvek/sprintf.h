// Formatted printing into buffers.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <cstdarg>

namespace orvek {

ORVEK_C_BEGIN
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) __printf(3, 0);
int snprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args) __printf(3, 0);
int scnprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
ORVEK_C_END

}  // namespace orvek
