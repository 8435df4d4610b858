// Single-instruction patching of the kernel text.
#include <orvek/arch/code_patching.h>

namespace orvek {

// TODO(interim): only the direct store; the writable alias of the text page
// comes with the patching area once the vmalloc allocator exists.
int patch_instruction(u32* addr, ppc_inst_t instr)
{
    *reinterpret_cast<volatile u32*>(addr) = instr;
    __asm__ __volatile__("dcbst 0, %0\n"
                         "sync\n"
                         "icbi 0, %0\n"
                         "sync\n"
                         "isync"
                         ::"r"(addr)
                         : "memory");
    return 0;
}

}  // namespace orvek
