// Memory and string primitives. They are the platform's, with the meaning of
// the standard C library's functions of the same names.
#pragma once

#include <orvek/arch/string.h>
#include <orvek/types.h>
