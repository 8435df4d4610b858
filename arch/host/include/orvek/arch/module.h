// What the simulated board's module loading adds to the processor's
// interface: the machine of its objects.
#pragma once

#include <orvek/elf.h>

namespace orvek {

// Module files of the simulated board are 32-bit x86 objects.
constexpr u16 ELF_MODULE_MACHINE = EM_386;

}  // namespace orvek
