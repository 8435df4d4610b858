// The CPU description chosen at boot from the processor version register.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct cpu_spec;
using cpu_setup_t = void (*)(unsigned long offset, cpu_spec* spec);

struct cpu_spec {
    u32 pvr_match_mask;
    u32 pvr_match_value;
    const char* cpu_name;
    u32 cpu_features;
    u32 cpu_user_features;
    u32 cpu_user_features2;
    u32 mmu_features;
    u32 icache_bsize;
    u32 dcache_bsize;
    void (*cache_flush_on_down)();
    u32 perf_counter_count;
    u32 perf_counter_kind;
    cpu_setup_t cpu_setup_hook;
    void* cpu_restore_hook;  // neither filled nor read in this build
    const char* platform_name;
    int (*machine_check_hook)(void* regs);
    void* machine_check_early;  // neither filled nor read in this build
};

constexpr u32 MMU_FTR_KUAP = 0x200;

ORVEK_C_BEGIN
extern cpu_spec* cur_cpu_spec;
cpu_spec* identify_cpu(unsigned long offset, u32 pvr);
void apply_feature_fixups();
ORVEK_C_END

}  // namespace orvek
