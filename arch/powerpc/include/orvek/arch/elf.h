// What the program loader asks of the processor: the facts a new program's
// auxiliary vector reports, and the vDSO mapping (arch/vdso.h).
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <orvek/arch/cputable.h>
#include <orvek/arch/setup.h>
#include <orvek/arch/signal.h>
#include <orvek/arch/vdso.h>

namespace orvek {

struct elf_platform_info {
    u32 dcache_bsize;
    u32 icache_bsize;
    u32 hwcap;
    u32 hwcap2;
    const char* platform;       // null when the processor has none
    const char* base_platform;  // null when the processor has none
    u32 minsigstksz;
};

// The chosen CPU's cache blocks, user feature words and platform name.
inline void arch_elf_platform_info(elf_platform_info* info)
{
    info->dcache_bsize = u32(dcache_bsize);
    info->icache_bsize = u32(icache_bsize);
    info->hwcap = cur_cpu_spec ? cur_cpu_spec->cpu_user_features : 0;
    info->hwcap2 = cur_cpu_spec ? cur_cpu_spec->cpu_user_features2 : 0;
    info->platform = cur_cpu_spec ? cur_cpu_spec->platform_name : nullptr;
    info->base_platform = nullptr;
    info->minsigstksz = u32(get_min_sigframe_size());
}

}  // namespace orvek
