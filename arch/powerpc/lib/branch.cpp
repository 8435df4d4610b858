// The branch-instruction encoders and decoders used by the text patching.
#include <orvek/arch/code_patching.h>
#include <orvek/errno.h>

namespace orvek {

namespace {

// Builds unconditional and conditional branch words and reads the target back out of them. The
// encoders work from the address the word will occupy, so translate_branch can move a branch by
// decoding it at src and encoding it again for dest. An encoder reports a target out of reach with
// 1, which patch_branch turns into -ERANGE before anything is stored.
constexpr u32 OP_B = 18;
constexpr u32 OP_BC = 16;

u32 opcode(ppc_inst_t instr) { return instr >> 26; }

long branch_offset(const u32* addr, unsigned long target, int flags)
{
    long offset = long(target);
    if (!(flags & BRANCH_ABSOLUTE))
        offset -= long(reinterpret_cast<unsigned long>(addr));
    return offset;
}

}  // namespace

// When the target is out of range nothing is written to *instr.
int create_branch(ppc_inst_t* instr, const u32* addr, unsigned long target, int flags)
{
    long offset = branch_offset(addr, target, flags);
    if (!is_offset_in_branch_range(offset))
        return 1;
    *instr = 0x48000000 | (u32(offset) & 0x03fffffc) | (u32(flags) & 3);
    return 0;
}

// flags carries the BO and BI fields (bits 0x03ff0000) along with the absolute and link bits.
int create_cond_branch(ppc_inst_t* instr, const u32* addr, unsigned long target, int flags)
{
    long offset = branch_offset(addr, target, flags);
    if (!is_offset_in_cond_branch_range(offset))
        return 1;
    *instr = 0x40000000 | (u32(flags) & 0x03ff0003) | (u32(offset) & 0xfffc);
    return 0;
}

int instr_is_relative_branch(ppc_inst_t instr)
{
    if (instr & BRANCH_ABSOLUTE)
        return 0;
    return opcode(instr) == OP_B || opcode(instr) == OP_BC;
}

unsigned long branch_target(const u32* instr)
{
    ppc_inst_t i = *instr;
    long disp;
    if (opcode(i) == OP_B) {
        // Sign-extends the 26-bit field: 0x4bfffffc gives 0x03fffffc, and less 0x04000000 that is
        // -4, the word before.
        disp = long(i & 0x03fffffc);
        if (disp & 0x02000000)
            disp -= 0x04000000;
    } else if (opcode(i) == OP_BC) {
        disp = long(i & 0xfffc);
        if (disp & 0x8000)
            disp -= 0x10000;
    } else {
        // Zero marks a word that is no branch, though an absolute branch to address 0 gives it
        // too.
        return 0;
    }
    if (i & BRANCH_ABSOLUTE)
        return static_cast<unsigned long>(disp);
    return reinterpret_cast<unsigned long>(instr) + static_cast<unsigned long>(disp);
}

int patch_branch(u32* addr, unsigned long target, int flags)
{
    ppc_inst_t instr;
    if (create_branch(&instr, addr, target, flags))
        return -ERANGE;
    return patch_instruction(addr, instr);
}

int translate_branch(ppc_inst_t* instr, const u32* dest, const u32* src)
{
    *instr = 0;
    ppc_inst_t op = *src;
    unsigned long target = branch_target(src);
    int flags = int(op & (BRANCH_ABSOLUTE | BRANCH_SET_LINK));
    if (opcode(op) == OP_B)
        return create_branch(instr, dest, target, flags);
    if (opcode(op) == OP_BC)
        return create_cond_branch(instr, dest, target, int(op & 0x03ff0003));
    return 1;
}

}  // namespace orvek
