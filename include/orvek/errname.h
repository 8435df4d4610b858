// Symbolic names of error numbers, for the "%pe" printer.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
// "-ENOMEM" for -12, "ENOMEM" for 12; NULL for numbers without a name.
const char* errname(int err);
ORVEK_C_END

}  // namespace orvek
