// Rewriting single instructions of the kernel text, and the branch encoders.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

using ppc_inst_t = u32;

constexpr ppc_inst_t PPC_RAW_NOP = 0x60000000;
constexpr unsigned long BRANCH_SET_LINK = 0x1;
constexpr unsigned long BRANCH_ABSOLUTE = 0x2;
// BO/BI for "branch if cr0[eq] is clear".
constexpr unsigned long BRANCH_IF_NOT_EQUAL_CR0 = 0x820000;

ORVEK_C_BEGIN
int patch_instruction(u32* addr, ppc_inst_t instr);
int create_cond_branch(ppc_inst_t* instr, const u32* addr, unsigned long target, int flags);
int create_branch(ppc_inst_t* instr, const u32* addr, unsigned long target, int flags);
unsigned long branch_target(const u32* instr);
int instr_is_relative_branch(ppc_inst_t instr);
ORVEK_C_END

// A recorded patch site: a 32-bit offset from the record to the instruction.
inline u32* patch_site_addr(const s32* site)
{
    return reinterpret_cast<u32*>(reinterpret_cast<unsigned long>(site) + *site);
}

}  // namespace orvek
