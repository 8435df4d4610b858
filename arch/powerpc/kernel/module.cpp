// Module memory and the finishing step of a module on the board.
#include <orvek/bug.h>
#include <orvek/mm.h>
#include <orvek/module.h>
#include <orvek/moduleloader.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/preempt.h>
#include <orvek/pte.h>
#include <orvek/vmalloc.h>

#include <orvek/arch/cacheflush.h>
#include <orvek/arch/cputable.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/setup.h>

namespace orvek {

namespace {

// Patches a loaded module's code for the running CPU, and allocates, protects and frees module
// memory. module_finalize looks up each fix-up section by name through find_section, which skips
// the reserved section 0 and returns null for an absent one, so that step is left out. Names are
// read from the file image at hdr, but sh_addr must already hold each section's run-time address.
const Elf32_Shdr* find_section(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, const char* name)
{
    const char* secstrs = reinterpret_cast<const char*>(hdr) + sechdrs[hdr->e_shstrndx].sh_offset;
    for (unsigned i = 1; i < hdr->e_shnum; ++i)
        if (!strcmp(secstrs + sechdrs[i].sh_name, name))
            return &sechdrs[i];
    return nullptr;
}

void* section_start(const Elf32_Shdr* s) { return reinterpret_cast<void*>(uintptr_t(s->sh_addr)); }
void* section_end(const Elf32_Shdr* s) { return reinterpret_cast<void*>(uintptr_t(s->sh_addr + s->sh_size)); }

}  // namespace

int module_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* me)
{
    if (const Elf32_Shdr* s = find_section(hdr, sechdrs, "__ftr_fixup"))
        do_feature_fixups(cur_cpu_spec->cpu_features, section_start(s), section_end(s));
    if (const Elf32_Shdr* s = find_section(hdr, sechdrs, "__mmu_ftr_fixup"))
        do_feature_fixups(cur_cpu_spec->mmu_features, section_start(s), section_end(s));
    if (const Elf32_Shdr* s = find_section(hdr, sechdrs, "__spec_barrier_fixup"))
        do_barrier_nospec_fixups_range(barrier_nospec_enabled, section_start(s), section_end(s));
    if (const Elf32_Shdr* s = find_section(hdr, sechdrs, "__lwsync_fixup"))
        do_lwsync_fixups(cur_cpu_spec->cpu_features, section_start(s), section_end(s));
    return 0;
}

void* module_alloc(unsigned long size)
{
    constexpr unsigned long SZ_16M = 0x1000000;
    // Leaves a gap of at least 16 MB and less than 32 MB above high_memory: 0x2f800000 plus 16 MB
    // is 0x30800000, rounded up to 0x31000000.
    unsigned long start = ALIGN(reinterpret_cast<unsigned long>(high_memory) + SZ_16M, SZ_16M);
    // With read-only protection enabled the memory starts out non-executable, so code in it cannot
    // run until module_set_memory makes it executable.
    return __vmalloc_node_range(size, 1, start, ioremap_bot, GFP_KERNEL, ro_protection_enabled ? PAGE_KERNEL : PAGE_KERNEL_X,
                                AREA_FLUSH_RESET_PERMS, NUMA_NO_NODE, __builtin_return_address(0));
}

void module_memfree(void* addr)
{
    WARN_ON(in_interrupt());
    vfree(addr);
}

void module_set_memory(void* base, unsigned long size, module_memattr attr)
{
    // Indexed by attr, so the order must match the values of module_memattr.
    static constexpr int actions[] = {SET_MEMORY_RO, SET_MEMORY_NX, SET_MEMORY_X};
    if (vm_struct* area = find_vm_area(base))
        area->flags |= AREA_FLUSH_RESET_PERMS;
    // A partly used last page counts as whole: with 4 KB pages, 0x1234 bytes change two pages.
    change_memory_attr(reinterpret_cast<unsigned long>(base), int(PAGE_ALIGN(size) >> PAGE_SHIFT), actions[attr]);
}

void module_flush_icache(unsigned long start, unsigned long end) { flush_icache_range(start, end); }

}  // namespace orvek
