// The CPU description chosen at boot from the processor version register.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;

struct cpu_spec;
using cpu_setup_t = void (*)(unsigned long offset, cpu_spec* cpu);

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
    int (*machine_check_hook)(pt_regs* regs);
    void* machine_check_early;  // neither filled nor read in this build
};

constexpr u32 MMU_FTR_KUAP = 0x200;
constexpr u32 CPU_FTR_LWSYNC = 0x80;

// A code section built for one feature set: it stays as built when
// (features & mask) == value, else the alternative replaces it (padded with
// no-ops). The four addresses are byte distances from the record itself.
struct fixup_entry {
    u32 mask;
    u32 value;
    s32 start_off;
    s32 end_off;
    s32 alt_start_off;
    s32 alt_end_off;
};
static_assert(sizeof(fixup_entry) == 24);

ORVEK_C_BEGIN
extern cpu_spec* cur_cpu_spec;
cpu_spec* identify_cpu(unsigned long offset, u32 pvr);
// Runs the record's set-up hook, if it has one, at the hook's address plus
// the relocation offset, with the offset and the record.
void call_setup_cpu(unsigned long offset, cpu_spec* spec);
void apply_feature_fixups();
void update_mmu_feature_fixups(u32 mask);
void do_feature_fixups(u32 value, void* fixup_start, void* fixup_end);
void do_feature_fixups_mask(u32 value, u32 mask, void* fixup_start, void* fixup_end);
// Site tables: one offset per site (from the entry itself), two per
// branch-target-buffer flush (its start and end).
void do_lwsync_fixups(u32 value, void* fixup_start, void* fixup_end);
void do_barrier_nospec_fixups(bool enable);
void do_barrier_nospec_fixups_range(bool enable, void* fixup_start, void* fixup_end);
void do_btb_flush_fixups();
void do_btb_flush_fixups_range(void* fixup_start, void* fixup_end);
int check_features();
extern u32 saved_cpu_features;
extern u32 saved_mmu_features;

// The e500 steps the table's entries name (cpu_setup_e500.cpp): the L1
// caches on, bus read errors reported as machine checks, the L1 data-cache
// flush before the core stops; and the idle routine (idle_e500.S).
void __e500_icache_setup();
void __e500_dcache_setup();
void e500_setup_bus_errors();
void cpu_down_flush_e500v2();
void e500_idle();
// The e500 machine-check decoder (traps.cpp): non-zero when the error was
// recoverable.
int machine_check_e500(pt_regs* regs);
// The processor version register of this CPU (restart.cpp).
u32 cpuinfo_read_pvr();
ORVEK_C_END

}  // namespace orvek
