// The flattened device-tree library (libfdt), with C linkage for kernel code.
// Link target: orvek_fdt.
#pragma once

#if defined(ORVEK_HOST)
// The host C library's headers, which the library's environment header
// includes, keep their own linkage.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#endif

#define ORVEK_DEPS_C_HEADERS 1
extern "C" {
#include <libfdt.h>
}
#undef ORVEK_DEPS_C_HEADERS
