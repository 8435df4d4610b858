// What the board's module loading adds to the processor's interface: the
// machine of its objects.
#pragma once

#include <orvek/elf.h>

namespace orvek {

// Module files are 32-bit PowerPC objects.
constexpr u16 ELF_MODULE_MACHINE = EM_PPC;

}  // namespace orvek
