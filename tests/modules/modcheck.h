// The export of the test module modcheck, bound by modcheck_user.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
// a + b + the "level" parameter.
int modcheck_add(int a, int b);
ORVEK_C_END

}  // namespace orvek
