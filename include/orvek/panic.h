// Taint flags and the fatal stop of the kernel.
//
// TODO(interim): the taint word and its text, until the kernel-services
// subsystem owns them.
#pragma once

#include <orvek/bug.h>
#include <orvek/compiler.h>

namespace orvek {

constexpr bool LOCKDEP_STILL_OK = true;
constexpr bool LOCKDEP_NOW_UNRELIABLE = false;
constexpr unsigned TAINT_FLAGS_COUNT = 19;

ORVEK_C_BEGIN
void add_taint(unsigned flag, bool lockdep_ok);
bool test_taint(unsigned flag);
// "Not tainted", or "Tainted: " and one letter per taint flag.
const char* print_tainted();
ORVEK_C_END

}  // namespace orvek
