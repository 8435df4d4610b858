// CPU identification by the processor version register.
#include <orvek/arch/cputable.h>
#include <orvek/bug.h>
#include <orvek/string.h>

namespace orvek {

ORVEK_C_BEGIN
void __setup_e500_ivors();
void __setup_cpu_e500v2(unsigned long offset, cpu_spec* cpu);
ORVEK_C_END

// The first e500 takes the same set-up as the e500v2.
constexpr auto& __setup_cpu_e500v1 = __setup_cpu_e500v2;

namespace {

// The search takes the first match, so the entry with mask 0 and value 0, which accepts every PVR,
// must stay last. PVR 0x80210030 masked with 0xffff0000 is 0x80210000 and selects the second
// entry. A match value must have no bits outside its mask, or the entry can never match.
__initconst const cpu_spec cpu_specs[] = {
    {.pvr_match_mask = 0xffff0000, .pvr_match_value = 0x80200000, .cpu_name = "e500",
     .cpu_features = 0x10010108, .cpu_user_features = 0x84c08000, .cpu_user_features2 = 0x08000000,
     .mmu_features = 0x00000010, .icache_bsize = 32, .dcache_bsize = 32,
     .perf_counter_count = 4, .perf_counter_kind = 0, .cpu_setup_hook = __setup_cpu_e500v1,
     .platform_name = "ppc8540", .machine_check_hook = machine_check_e500},
    {.pvr_match_mask = 0xffff0000, .pvr_match_value = 0x80210000, .cpu_name = "e500v2",
     .cpu_features = 0x10010108, .cpu_user_features = 0x84e08000, .cpu_user_features2 = 0x08000000,
     .mmu_features = 0x00020010, .icache_bsize = 32, .dcache_bsize = 32, .cache_flush_on_down = cpu_down_flush_e500v2,
     .perf_counter_count = 4, .perf_counter_kind = 0, .cpu_setup_hook = __setup_cpu_e500v2,
     .platform_name = "ppc8548", .machine_check_hook = machine_check_e500},
    {.pvr_match_mask = 0, .pvr_match_value = 0, .cpu_name = "(generic E500 PPC)",
     .cpu_features = 0x10010108, .cpu_user_features = 0x84c08000, .cpu_user_features2 = 0,
     .mmu_features = 0x00000010, .icache_bsize = 32, .dcache_bsize = 32,
     .perf_counter_count = 0, .perf_counter_kind = 0,
     .platform_name = "powerpc", .machine_check_hook = machine_check_e500},
};

// Writable copy of the matching entry. The table is init-only data, so later readers go through
// cur_cpu_spec to this copy.
cpu_spec the_cpu_spec;

}  // namespace

// Null until identify_cpu has found an entry; show_cpuinfo and arch_cpu_user_features test for
// that.
cpu_spec* cur_cpu_spec;
ORVEK_C_BEGIN
const char* powerpc_base_platform;
ORVEK_C_END

// The L1 caches on, the e500 vectors installed, bus read errors reported as
// machine checks.
__init void __setup_cpu_e500v2(unsigned long, cpu_spec*)
{
    __e500_icache_setup();
    __e500_dcache_setup();
    // The vectors must be in place before the next call lets a bus read error raise a machine
    // check.
    __setup_e500_ivors();
    e500_setup_bus_errors();
}

__init void call_setup_cpu(unsigned long offset, cpu_spec* spec)
{
    // The generic entry has no hook, so an unrecognised core skips this set-up.
    if (!spec->cpu_setup_hook)
        return;
    // The record holds the hook's link address; offset moves it to where the code can be reached
    // now, as identify_cpu does for the table.
    auto hook = reinterpret_cast<cpu_setup_t>(reinterpret_cast<unsigned long>(spec->cpu_setup_hook) + offset);
    hook(offset, spec);
}

__init cpu_spec* identify_cpu(unsigned long offset, u32 pvr)
{
    const auto* table = reinterpret_cast<const cpu_spec*>(reinterpret_cast<unsigned long>(cpu_specs) + offset);
    for (size_t i = 0; i < sizeof cpu_specs / sizeof cpu_specs[0]; ++i) {
        const cpu_spec* s = &table[i];
        if ((pvr & s->pvr_match_mask) != s->pvr_match_value)
            continue;
        cpu_spec* t = &the_cpu_spec;
        // The counter fields are saved before the copy overwrites them. If an earlier call left 4
        // counters and this entry has 0, the 4 and their kind are put back.
        u32 old_count = t->perf_counter_count, old_kind = t->perf_counter_kind;
        *t = *s;
        if (old_count && !t->perf_counter_count) {
            t->perf_counter_count = old_count;
            t->perf_counter_kind = old_kind;
        }
        t->mmu_features |= MMU_FTR_KUAP;
        cur_cpu_spec = t;
        // The first identification fixes the base platform; a later call can change the_cpu_spec
        // but not this name.
        if (!powerpc_base_platform)
            powerpc_base_platform = t->platform_name;
        call_setup_cpu(offset, t);
        return t;
    }
    // Not reached while the table ends with the entry that matches everything.
    BUG();
}

}  // namespace orvek
