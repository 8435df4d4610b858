// Single-instruction patching of the kernel text.
#include <orvek/arch/code_patching.h>
#include <orvek/arch/asm_extable.h>
#include <orvek/init.h>
#include <orvek/start.h>

namespace orvek {

int raw_patch_instruction(u32* addr, ppc_inst_t instr)
{
    // A store that faults (text that is not mapped writable) resumes at the
    // fix-up through the exception table and reports -1.
    int err = 0;
    __asm__ __volatile__("1: stw%U1%X1 %2,%1\n"
                         "   dcbst 0,%3\n"
                         "   sync\n"
                         "   icbi 0,%3\n"
                         "   sync\n"
                         "   isync\n"
                         "2:\n"
                         "   .section .text.fixup,\"ax\"\n"
                         "3: li %0,-1\n"
                         "   b 2b\n"
                         "   .previous\n"
                         ORVEK_ASM_EX_TABLE("1b", "3b")
                         : "+r"(err), "=m"(*addr)
                         : "r"(instr), "r"(addr)
                         : "memory");
    return err;
}

// TODO(interim): the writable alias of the text page needs a virtual area
// from the vmalloc allocator and the CPU hot-plug states; until they exist
// patching stays in its direct mode, which the boot mapping allows (the
// kernel text is mapped writable).
int patch_instruction(u32* addr, ppc_inst_t instr) { return raw_patch_instruction(addr, instr); }

__init void poking_init() {}

}  // namespace orvek
