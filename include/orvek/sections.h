// The bounds of the image's read-only data and init sections, as portable
// code reads them. Weak: the host's test programs have no such sections, so
// there the bounds read as null and the checks that use them find nothing.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
[[gnu::weak]] extern char __start_rodata[], __end_rodata[];
[[gnu::weak]] extern char __init_begin[], __init_end[];
ORVEK_C_END

}  // namespace orvek
