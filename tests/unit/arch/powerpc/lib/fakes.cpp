// The board-only pieces under the host-built patching code: the stores are
// plain, and the e500 set-up hook's vector writes are counted.
#include <orvek/arch/code_patching.h>

#include "arch/powerpc/cpu_setup_fakes.h"

int e500_ivor_setups;

namespace orvek {

void __setup_e500_ivors();
void __setup_e500_ivors() { ++e500_ivor_setups; }

int raw_patch_instruction(u32* addr, ppc_inst_t instr)
{
    *addr = instr;
    return 0;
}

int patch_instruction(u32* addr, ppc_inst_t instr) { return raw_patch_instruction(addr, instr); }

}  // namespace orvek
