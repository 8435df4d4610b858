// Machine checks raised by port accesses. A port read or write of the I/O
// accessors is a load or store followed by a sync (or a trap on the loaded
// value) and then a no-op or an isync; the machine check arrives a few
// instructions after the access, at an address the exception table lists.
// The access is found from those words, reported, and the accessor resumes
// at its fix-up.
#include <orvek/printk.h>
#include <orvek/traps.h>

namespace orvek {

namespace {

constexpr u32 PPC_INST_NOP = 0x60000000;
constexpr u32 PPC_INST_ISYNC = 0x4c00012c;
constexpr u32 PPC_INST_SYNC = 0x7c0004ac;
constexpr u32 PPC_OPCODE_TWI = 3;
// Set in the indexed store forms, clear in the loads.
constexpr u32 PORT_ACCESS_STORE = 0x100;

}  // namespace

const u32* bad_port_access(const u32* nip)
{
    const u32* p = nip;
    if (*p == PPC_INST_NOP)
        p -= 2;
    else if (*p == PPC_INST_ISYNC)
        p -= 1;
    if (*p != PPC_INST_SYNC && (*p >> 26) != PPC_OPCODE_TWI)
        return nullptr;
    return p - 1;
}

bool fixup_bad_port(pt_regs* regs, unsigned long fixup, unsigned long io_base)
{
    const u32* access = bad_port_access(reinterpret_cast<const u32*>(regs->nip));
    if (!access)
        return false;
    u32 insn = *access;
    unsigned int rb = (insn >> 11) & 0x1f;
    printk(KERN_DEBUG "%s bad port %lx at %p\n", (insn & PORT_ACCESS_STORE) ? "OUT to" : "IN from",
           regs->gpr[rb] - io_base, static_cast<const void*>(access));
    regs->nip = fixup;
    return true;
}

}  // namespace orvek
