// Number parsing from text.
//
// TODO(interim): the forms the option and pattern parsers use, until the
// formatted-scanning code provides them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// Base 0 detects "0x" (hexadecimal) and a leading "0" (octal). No overflow
// check; *endp is where reading stopped.
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
long long simple_strtoll(const char* cp, char** endp, unsigned int base);
// Whole-string forms: only one trailing newline may follow the digits.
// 0, -EINVAL or -ERANGE.
int kstrtoull(const char* s, unsigned int base, unsigned long long* res);
int kstrtouint(const char* s, unsigned int base, unsigned int* res);
ORVEK_C_END

}  // namespace orvek
