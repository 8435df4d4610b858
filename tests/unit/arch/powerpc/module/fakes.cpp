// The instruction store of the tests: the word goes to memory big-endian,
// as the board stores it; a test can make the next stores fail.
#include <orvek/byteorder.h>

#include <orvek/arch/code_patching.h>

#include "module_fakes.h"

namespace orvek {

int patch_instruction(u32* addr, ppc_inst_t instr)
{
    if (module_test::patch_failures > 0) {
        --module_test::patch_failures;
        return -EFAULT;
    }
    put_unaligned_be32(instr, addr);
    ++module_test::patches;
    return 0;
}

}  // namespace orvek
