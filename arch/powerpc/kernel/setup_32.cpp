// The early C++ steps of start-up, called by the entry code before the
// kernel's own start: BSS, CPU identification, the block-primitive patches,
// the early device-tree scan and the early MMU set-up.
#include <orvek/arch/code_patching.h>
#include <orvek/arch/cputable.h>
#include <orvek/arch/reg_booke.h>
#include <orvek/arch/setup.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include <cstdarg>

#include <orvek/jump_label.h>

namespace orvek {

u32 ppc_read_pvr()
{
    u32 pvr;
    __asm__ __volatile__("mfpvr %0" : "=r"(pvr));
    return pvr;
}

__init unsigned long early_init(u64)
{
    unsigned long offset = reloc_offset();
    unsigned long kva =
        *reinterpret_cast<const unsigned long*>(add_reloc_offset(reinterpret_cast<unsigned long>(&kernstart_virt_addr)));

    // Only a first start clears the BSS; a restart after relocation keeps it.
    if (kva == KERNELBASE) {
        auto* start = reinterpret_cast<char*>(add_reloc_offset(reinterpret_cast<unsigned long>(__bss_start)));
        memset(start, 0, size_t(__bss_stop - __bss_start));
    }
    identify_cpu(offset, ppc_read_pvr());
    apply_feature_fixups();
    return kva + offset;
}

namespace {

// The block copy and fill routines start in their plain forms: memcpy's first
// instruction branches to the plain loop and memset branches over its dcbz
// loop. With the data cache usable, memcpy runs its cache-line form and memset
// takes the dcbz loop for zero fills only.
__init void enable_block_primitives()
{
    patch_instruction(patch_site_addr(&patch__memcpy_nocache), PPC_RAW_NOP);

    u32* site = patch_site_addr(&patch__memset_nocache);
    ppc_inst_t insn;
    if (!create_cond_branch(&insn, site, branch_target(site), BRANCH_IF_NOT_EQUAL_CR0))
        patch_instruction(site, insn);
}

}  // namespace

__init void machine_init(u64 dt_ptr)
{
    static_key_initialized = true;  // setup_feature_keys
    early_ioremap_init();
    udbg_early_init();
    enable_block_primitives();
    early_init_devtree(reinterpret_cast<void*>(u32(dt_ptr) + KERNELBASE));
    early_init_mmu();
}

}  // namespace orvek
