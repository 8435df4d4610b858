// Symbolic names of error numbers ("-ENOMEM" for -12, "ENOMEM" for 12).
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
// The name of err, with a leading '-' when err is negative; NULL when the
// number has no name.
const char* errname(int err);
ORVEK_C_END

}  // namespace orvek
