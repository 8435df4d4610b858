// The board's user-copy primitive under raw_copy_from_user and
// raw_copy_to_user.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
// Copies n bytes where either side may be user memory; the caller has
// checked the range and opened the user window. Returns the bytes not
// copied (0 on success); the destination's uncopied tail is left as it was.
unsigned long __copy_tofrom_user(void* to, const void* from, unsigned long n);
ORVEK_C_END

}  // namespace orvek
