// What the module loader asks of the processor: module memory, the sizing
// of trampoline sections, relocation and the finishing fix-ups. Each target
// implements these for its own object format.
#pragma once

#include <orvek/compiler.h>
#include <orvek/elf.h>

namespace orvek {

struct module;

// How the loader wants an area's pages: read-only, not executable, or
// executable.
enum module_memattr : int {
    MODMEM_RO = 0,
    MODMEM_NX = 1,
    MODMEM_X = 2,
};

ORVEK_C_BEGIN
// Records the processor's sections of the module and sizes them; 0 or
// -ENOEXEC (the module is refused).
int module_frob_arch_sections(Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, char* secstrings, module* mod);
// Applies the RELA section relsec, whose entries name symbols of the table
// symindex (final values) and target the section named by its sh_info
// (final address); 0, -ENOEXEC or -EFAULT.
int apply_relocate_add(Elf32_Shdr* sechdrs, const char* strtab, unsigned int symindex, unsigned int relsec,
                       module* mod);
// The processor's last step over the relocated module: 0 or an error.
int module_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* mod);
// Memory for one area of a module, or null; freed by module_memfree.
void* module_alloc(unsigned long size);
void module_memfree(void* addr);
// Changes the page attributes over the whole pages of an area; errors are
// not reported.
void module_set_memory(void* base, unsigned long size, module_memattr attr);
// Makes instruction fetches see what was written over [start, end).
void module_flush_icache(unsigned long start, unsigned long end);
ORVEK_C_END

}  // namespace orvek
