// The board's trampoline sizing for module loading.
#pragma once

#include <orvek/compiler.h>
#include <orvek/elf.h>

namespace orvek {

ORVEK_C_BEGIN
// The sort order of RELA entries: by info, then by addend, both descending.
int relacmp(const void* a, const void* b);
// An upper bound on the trampoline bytes the RELA sections need (init
// sections' relocations when is_init, else the others); sorts each
// section's entries in place.
unsigned long get_plt_size(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, const char* secstrings, int is_init);
ORVEK_C_END

}  // namespace orvek
