/* Fixed-width integer types; the libraries use no format macros here. */
#include "guard.h"

#ifndef ORVEK_DEPS_INTTYPES_H
#define ORVEK_DEPS_INTTYPES_H
#include <stdint.h>
#endif
