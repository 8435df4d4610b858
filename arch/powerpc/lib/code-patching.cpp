// Single-instruction patching of the kernel text.
#include <orvek/arch/code_patching.h>
#include <orvek/init.h>

namespace orvek {

int raw_patch_instruction(u32* addr, ppc_inst_t instr)
{
    // TODO(interim): a faulting store is not caught until the exception
    // tables of the CPU layer handle kernel faults; it would oops instead of
    // returning -1.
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

// TODO(interim): the writable alias of the text page needs a virtual area
// from the vmalloc allocator and the CPU hot-plug states; until they exist
// patching stays in its direct mode, which the boot mapping allows (the
// kernel text is mapped writable).
int patch_instruction(u32* addr, ppc_inst_t instr) { return raw_patch_instruction(addr, instr); }

__init void poking_init() {}

}  // namespace orvek
