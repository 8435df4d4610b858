// The processor facts of a new program on the simulated board.
#include <orvek/cpu_device.h>
#include <orvek/mm_types.h>
#include <orvek/sched.h>

#include <orvek/arch/elf.h>

namespace orvek {

void arch_elf_platform_info(elf_platform_info* info)
{
    u32 words[2];
    const char* platform = nullptr;
    arch_cpu_user_features(&platform, words);
    info->dcache_bsize = 32;
    info->icache_bsize = 32;
    info->hwcap = words[0];
    info->hwcap2 = words[1];
    info->platform = platform;
    info->base_platform = nullptr;
    info->minsigstksz = 1616;
}

[[gnu::weak]] int arch_setup_additional_pages(bprm*, int)
{
    current->mm->arch_context.vdso = 0;
    return 0;
}

}  // namespace orvek
