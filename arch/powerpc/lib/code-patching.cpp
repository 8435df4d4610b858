// Single-instruction patching of the kernel text: direct stores until the
// patching context exists, then stores through a writable alias page.
#include <orvek/arch/code_patching.h>
#include <orvek/arch/asm_extable.h>
#include <orvek/arch/pgtable_e500.h>
#include <orvek/arch/tlb_e500.h>
#include <orvek/bug.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jump_label.h>
#include <orvek/mm.h>
#include <orvek/pte.h>
#include <orvek/start.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// The store through the alias, the alias's data block written back and the
// patched address's instruction block invalidated: 0, or -1 when the store
// faulted (text that is not mapped writable resumes at the fix-up through
// the exception table). A direct store is the same with the address as its
// own alias.
int alias_patch_store(u32* alias, u32* addr, ppc_inst_t instr)
{
    int err = 0;
    __asm__ __volatile__("1: stw%U1%X1 %2,%1\n"
                         "   dcbst 0,%3\n"
                         "   sync\n"
                         "   icbi 0,%4\n"
                         "   sync\n"
                         "   isync\n"
                         "2:\n"
                         "   .section .text.fixup,\"ax\"\n"
                         "3: li %0,-1\n"
                         "   b 2b\n"
                         "   .previous\n"
                         ORVEK_ASM_EX_TABLE("1b", "3b")
                         : "+r"(err), "=m"(*alias)
                         : "r"(instr), "r"(alias), "r"(addr)
                         : "memory");
    return err;
}

}  // namespace

int raw_patch_instruction(u32* addr, ppc_inst_t instr) { return alias_patch_store(addr, addr, instr); }

namespace {

// The patching context: a one-page virtual area whose entry is pointed at
// the page being patched for the duration of one store, so that the text
// itself need not be mapped writable.
constinit vm_struct* text_poke_area = nullptr;
constinit unsigned long text_poke_addr = 0;
constinit pte_t* text_poke_ptep = nullptr;
// On once the context exists; before that patches are direct stores.
constinit static_key poking_init_done = {};

int text_area_cpu_up(unsigned int cpu)
{
    vm_struct* area = get_vm_area(PAGE_SIZE, 0);
    if (!area) {
        WARN_ONCE(1, "Failed to create text area for cpu %d\n", cpu);
        return -1;
    }
    unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
    // Mapping the zero page makes every table level exist; the entry is
    // cleared again at once.
    int err = map_kernel_page(addr, page_to_phys(empty_zero_page), PAGE_KERNEL);
    if (err) {
        free_vm_area(area);
        return err;
    }
    pte_t* ptep = __find_orvek_pte(swapper_pg_dir, addr, nullptr, nullptr);
    if (WARN_ON(!ptep)) {
        free_vm_area(area);
        return -ENOMEM;
    }
    *ptep = 0;
    flush_tlb_kernel_range(addr, addr + PAGE_SIZE);

    unsigned long flags = local_irq_save();
    text_poke_area = area;
    text_poke_addr = addr;
    text_poke_ptep = ptep;
    local_irq_restore(flags);
    return 0;
}

int text_area_cpu_down(unsigned int)
{
    vm_struct* area = text_poke_area;
    unsigned long flags = local_irq_save();
    text_poke_area = nullptr;
    text_poke_addr = 0;
    text_poke_ptep = nullptr;
    local_irq_restore(flags);
    if (area)
        free_vm_area(area);
    return 0;
}

}  // namespace

int patch_instruction(u32* addr, ppc_inst_t instr)
{
    if (!static_key_enabled(&poking_init_done))
        return raw_patch_instruction(addr, instr);

    unsigned long flags = local_irq_save();
    // The page behind the address: through the vmalloc mapping for vmalloc
    // and module addresses, else the linear map. A vmalloc address with no
    // page would have faulted: nothing is stored.
    page* pg = is_vmalloc_or_module_addr(addr) ? vmalloc_to_page(addr) : virt_to_page(addr);
    if (!pg) {
        local_irq_restore(flags);
        return -1;
    }
    unsigned long text_poke = text_poke_addr;
    *text_poke_ptep = pfn_pte(page_to_pfn(pg), PAGE_KERNEL);
    u32* alias = reinterpret_cast<u32*>(text_poke + (reinterpret_cast<unsigned long>(addr) & (PAGE_SIZE - 1)));
    int err = alias_patch_store(alias, addr, instr);
    *text_poke_ptep = 0;
    flush_tlb_kernel_range(text_poke, text_poke + PAGE_SIZE);
    local_irq_restore(flags);
    return err;
}

__init void poking_init()
{
    int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "powerpc/text_poke:online", text_area_cpu_up, text_area_cpu_down);
    if (WARN_ON(ret < 0))
        return;
    static_key_enable(&poking_init_done);
}

}  // namespace orvek
