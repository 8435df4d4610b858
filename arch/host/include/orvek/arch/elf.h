// What the program loader asks of the processor, on the simulated board:
// the facts a new program's auxiliary vector reports, and the mapping of
// the vDSO.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct bprm;

struct elf_platform_info {
    u32 dcache_bsize;
    u32 icache_bsize;
    u32 hwcap;
    u32 hwcap2;
    const char* platform;       // null when the processor has none
    const char* base_platform;  // null when the processor has none
    u32 minsigstksz;
};

ORVEK_C_BEGIN
// The simulated e500v2: 32-byte cache blocks, its user feature words and
// platform name, and the board's smallest signal frame.
void arch_elf_platform_info(elf_platform_info* info);
// Maps the vDSO into the current process: 0 or a negative error. The
// simulated board carries no image and maps nothing (the address space
// records none); tests of the board's own mapping link theirs.
int arch_setup_additional_pages(bprm* b, int uses_interp);
ORVEK_C_END

}  // namespace orvek
