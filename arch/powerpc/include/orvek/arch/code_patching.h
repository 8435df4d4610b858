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

constexpr ppc_inst_t PPC_RAW_LWSYNC = 0x7c2004ac;
constexpr ppc_inst_t PPC_RAW_ISYNC = 0x4c00012c;
constexpr ppc_inst_t PPC_RAW_SYNC = 0x7c0004ac;

ORVEK_C_BEGIN
// Writes one instruction word and makes it visible to instruction fetch:
// 0, or -1 when the store faulted.
int patch_instruction(u32* addr, ppc_inst_t instr);
int raw_patch_instruction(u32* addr, ppc_inst_t instr);
// Writes a branch from addr to target: 0, -34 (-ERANGE) when the target is
// out of reach or misaligned, or patch_instruction's result.
int patch_branch(u32* addr, unsigned long target, int flags);
// Re-encodes the branch at src for the address dest: 0, or 1 when its
// target is out of reach from there (*instr is then 0).
int translate_branch(ppc_inst_t* instr, const u32* dest, const u32* src);
int create_cond_branch(ppc_inst_t* instr, const u32* addr, unsigned long target, int flags);
int create_branch(ppc_inst_t* instr, const u32* addr, unsigned long target, int flags);
unsigned long branch_target(const u32* instr);
int instr_is_relative_branch(ppc_inst_t instr);
ORVEK_C_END

// Whether a byte offset is one an unconditional branch (I-form, 26 bits) or
// a conditional one (B-form, 16 bits) can reach: in range and word-aligned.
inline bool is_offset_in_branch_range(long offset)
{
    return offset >= -0x2000000 && offset <= 0x1fffffc && !(offset & 3);
}

inline bool is_offset_in_cond_branch_range(long offset)
{
    return offset >= -0x8000 && offset <= 0x7fff && !(offset & 3);
}

// A recorded patch site: a 32-bit offset from the record to the instruction.
inline u32* patch_site_addr(const s32* site)
{
    return reinterpret_cast<u32*>(reinterpret_cast<unsigned long>(site) + *site);
}

}  // namespace orvek
