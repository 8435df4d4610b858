// The flattened device-tree library (libfdt), with C linkage for kernel code.
// Link target: orvek_fdt.
#pragma once

#define ORVEK_DEPS_C_HEADERS 1
// The C library headers that the library's environment header includes keep
// their own linkage: the host C library's, or the board's stand-ins for the
// dependency libraries.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libfdt.h>
}
#undef ORVEK_DEPS_C_HEADERS
