// Feature fix-ups of the kernel text for the CPU found at boot, and the
// run-time patch sites (lightweight sync, speculation barrier, branch-target
// buffer flush).
#include <orvek/arch/code_patching.h>
#include <orvek/arch/cputable.h>
#include <orvek/bug.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/sections.h>
#include <orvek/start.h>

namespace orvek {

ORVEK_C_BEGIN
u32 saved_cpu_features;
u32 saved_mmu_features;
ORVEK_C_END

// The tables come from the linker; a build without entries of a kind leaves
// its bounds null.
extern "C" [[gnu::weak]] fixup_entry __start___ftr_fixup[], __stop___ftr_fixup[];
extern "C" [[gnu::weak]] fixup_entry __start___mmu_ftr_fixup[], __stop___mmu_ftr_fixup[];
extern "C" [[gnu::weak]] s32 __start___lwsync_fixup[], __stop___lwsync_fixup[];
extern "C" [[gnu::weak]] s32 __start___barrier_nospec_fixup[], __stop___barrier_nospec_fixup[];
extern "C" [[gnu::weak]] s32 __start___btb_flush_fixup[], __stop___btb_flush_fixup[];

namespace {

u32* calc_addr(const void* base, s32 offset)
{
    return reinterpret_cast<u32*>(reinterpret_cast<unsigned long>(base) + static_cast<unsigned long>(long(offset)));
}

// The word of the alternative at src as it must read at dest: a relative
// branch leaving the alternative is re-targeted to the same absolute
// address. Non-zero when that branch cannot reach its target from dest.
int alt_instruction(const u32* src, const u32* dest, const u32* alt_start, const u32* alt_end, ppc_inst_t* out)
{
    ppc_inst_t instr = *src;
    if (instr_is_relative_branch(instr)) {
        auto target = reinterpret_cast<const u32*>(branch_target(src));
        // A branch to the alternative's end lands just after the copy.
        if (target < alt_start || target > alt_end) {
            if (translate_branch(&instr, dest, src))
                return 1;
        }
    }
    *out = instr;
    return 0;
}

// Every word of the alternative is checked before the first is written, so
// a section that cannot be patched is left whole as built rather than half
// default, half alternative.
int alt_translatable(const u32* start, const u32* alt_start, const u32* alt_end)
{
    const u32* dest = start;
    ppc_inst_t instr;
    for (const u32* src = alt_start; src < alt_end; src++, dest++) {
        if (alt_instruction(src, dest, alt_start, alt_end, &instr))
            return 0;
    }
    return 1;
}

int patch_feature_section(u32 value, u32 mask, fixup_entry* fcur)
{
    u32* start = calc_addr(fcur, fcur->start_off);
    u32* end = calc_addr(fcur, fcur->end_off);
    const u32* alt_start = calc_addr(fcur, fcur->alt_start_off);
    const u32* alt_end = calc_addr(fcur, fcur->alt_end_off);

    if (alt_end - alt_start > end - start)
        return 1;
    if ((((value & fcur->mask) ^ fcur->value) & mask) == 0)
        return 0;
    if (!alt_translatable(start, alt_start, alt_end))
        return 1;

    u32* dest = start;
    for (const u32* src = alt_start; src < alt_end; src++, dest++) {
        ppc_inst_t instr;
        alt_instruction(src, dest, alt_start, alt_end, &instr);
        raw_patch_instruction(dest, instr);
    }
    for (; dest < end; dest++)
        raw_patch_instruction(dest, PPC_RAW_NOP);
    return 0;
}

}  // namespace

void do_feature_fixups_mask(u32 value, u32 mask, void* fixup_start, void* fixup_end)
{
    auto* fcur = static_cast<fixup_entry*>(fixup_start);
    auto* fend = static_cast<fixup_entry*>(fixup_end);
    for (; fcur < fend; fcur++) {
        if (patch_feature_section(value, mask, fcur)) {
            WARN_ON(1);
            printk("Unable to patch feature section at %p - %p with %p - %p\n",
                   static_cast<void*>(calc_addr(fcur, fcur->start_off)),
                   static_cast<void*>(calc_addr(fcur, fcur->end_off)),
                   static_cast<void*>(calc_addr(fcur, fcur->alt_start_off)),
                   static_cast<void*>(calc_addr(fcur, fcur->alt_end_off)));
        }
    }
}

void do_feature_fixups(u32 value, void* fixup_start, void* fixup_end)
{
    do_feature_fixups_mask(value, 0xffffffff, fixup_start, fixup_end);
}

void do_lwsync_fixups(u32 value, void* fixup_start, void* fixup_end)
{
    if (!(value & CPU_FTR_LWSYNC))
        return;
    for (auto* s = static_cast<s32*>(fixup_start); s < static_cast<s32*>(fixup_end); s++)
        raw_patch_instruction(calc_addr(s, *s), PPC_RAW_LWSYNC);
}

__init void apply_feature_fixups()
{
    saved_cpu_features = cur_cpu_spec->cpu_features;
    saved_mmu_features = cur_cpu_spec->mmu_features;
    do_feature_fixups(cur_cpu_spec->cpu_features, __start___ftr_fixup, __stop___ftr_fixup);
    do_feature_fixups(cur_cpu_spec->mmu_features, __start___mmu_ftr_fixup, __stop___mmu_ftr_fixup);
    do_lwsync_fixups(cur_cpu_spec->cpu_features, __start___lwsync_fixup, __stop___lwsync_fixup);
}

// The code now matches the features in mask again, so they are the ones the
// late check compares against.
void update_mmu_feature_fixups(u32 mask)
{
    saved_mmu_features = (saved_mmu_features & ~mask) | (cur_cpu_spec->mmu_features & mask);
    do_feature_fixups_mask(cur_cpu_spec->mmu_features, mask, __start___mmu_ftr_fixup, __stop___mmu_ftr_fixup);
}

void do_barrier_nospec_fixups_range(bool enable, void* fixup_start, void* fixup_end)
{
    ppc_inst_t instr0 = PPC_RAW_NOP, instr1 = PPC_RAW_NOP;
    if (enable) {
        pr_info("barrier-nospec: using isync; sync as speculation barrier\n");
        instr0 = PPC_RAW_ISYNC;
        instr1 = PPC_RAW_SYNC;
    }
    auto* start = static_cast<s32*>(fixup_start);
    auto* end = static_cast<s32*>(fixup_end);
    for (s32* s = start; s < end; s++) {
        u32* dest = calc_addr(s, *s);
        // Init text is gone once it has been freed.
        auto* d = reinterpret_cast<char*>(dest);
        if (system_state > SYSTEM_SCHEDULING && d >= __init_begin && d < __init_end)
            continue;
        patch_instruction(dest, instr0);
        patch_instruction(dest + 1, instr1);
    }
    printk(KERN_DEBUG "barrier-nospec: patched %d locations\n", int(end - start));
}

void do_barrier_nospec_fixups(bool enable)
{
    do_barrier_nospec_fixups_range(enable, __start___barrier_nospec_fixup, __stop___barrier_nospec_fixup);
}

void do_btb_flush_fixups_range(void* fixup_start, void* fixup_end)
{
    // Each entry is a pair of offsets: the flush code's start and end.
    for (auto* e = static_cast<s32*>(fixup_start); e + 2 <= static_cast<s32*>(fixup_end); e += 2) {
        u32* start = calc_addr(&e[0], e[0]);
        u32* end = calc_addr(&e[1], e[1]);
        for (; start < end; start++)
            patch_instruction(start, PPC_RAW_NOP);
    }
}

void do_btb_flush_fixups() { do_btb_flush_fixups_range(__start___btb_flush_fixup, __stop___btb_flush_fixup); }

__init int check_features()
{
    WARN(saved_cpu_features != cur_cpu_spec->cpu_features, "CPU features changed after feature patching!\n");
    WARN(saved_mmu_features != cur_cpu_spec->mmu_features, "MMU features changed after feature patching!\n");
    return 0;
}
late_initcall(check_features);

}  // namespace orvek
