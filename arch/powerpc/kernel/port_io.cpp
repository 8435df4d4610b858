// Byte access to the board's I/O-port space for code that must survive a
// port that does not answer. Each access is the accessors' sequence (sync,
// the access, then a trap on the loaded value or a sync, and an isync), with
// exception-table entries at the access (a page fault where nothing is
// mapped) and at each instruction after it where the machine check of a
// silent port arrives; each resumes at the fix-up, which reports the fault.
#include <orvek/arch/asm_extable.h>
#include <orvek/arch/io.h>
#include <orvek/arch/udbg.h>

namespace orvek {

bool arch_port_read8(unsigned long port, u8* val)
{
    if (!isa_io_base)
        return false;
    const volatile u8* addr = reinterpret_cast<const volatile u8*>(isa_io_base + port);
    unsigned long v = 0;
    int faulted = 0;
    __asm__ __volatile__("sync\n"
                         "1: lbz%U2%X2 %0,%2\n"
                         "2: twi 0,%0,0\n"
                         "3: isync\n"
                         "4:\n"
                         "   .section .text.fixup,\"ax\"\n"
                         "5: li %1,1\n"
                         "   b 4b\n"
                         "   .previous\n"
                         ORVEK_ASM_EX_TABLE("1b", "5b")
                         ORVEK_ASM_EX_TABLE("2b", "5b")
                         ORVEK_ASM_EX_TABLE("3b", "5b")
                         : "=&r"(v), "+r"(faulted)
                         : "m"(*addr)
                         : "memory");
    if (faulted)
        return false;
    *val = u8(v);
    return true;
}

bool arch_port_write8(unsigned long port, u8 val)
{
    if (!isa_io_base)
        return false;
    volatile u8* addr = reinterpret_cast<volatile u8*>(isa_io_base + port);
    int faulted = 0;
    __asm__ __volatile__("sync\n"
                         "1: stb%U1%X1 %2,%1\n"
                         "2: sync\n"
                         "3: isync\n"
                         "4:\n"
                         "   .section .text.fixup,\"ax\"\n"
                         "5: li %0,1\n"
                         "   b 4b\n"
                         "   .previous\n"
                         ORVEK_ASM_EX_TABLE("1b", "5b")
                         ORVEK_ASM_EX_TABLE("2b", "5b")
                         ORVEK_ASM_EX_TABLE("3b", "5b")
                         : "+r"(faulted), "=m"(*addr)
                         : "r"(val)
                         : "memory");
    return !faulted;
}

// The wider accesses are little-endian on the bus, as PCI I/O ports are:
// the byte-reversing loads and stores give the value in processor order.
// Each width's read and write differ only in the instruction and the type.
// The fix-up sets the fault flag, operand number flag.
#define ORVEK_PORT_FIXUP(flag)                  \
    "4:\n"                                      \
    "   .section .text.fixup,\"ax\"\n"          \
    "5: li %" flag ",1\n"                       \
    "   b 4b\n"                                 \
    "   .previous\n"                            \
    ORVEK_ASM_EX_TABLE("1b", "5b")              \
    ORVEK_ASM_EX_TABLE("2b", "5b")              \
    ORVEK_ASM_EX_TABLE("3b", "5b")

#define ORVEK_PORT_READ_REVERSED(bits, insn)                                                       \
    bool arch_port_read##bits(unsigned long port, u##bits* val)                                    \
    {                                                                                              \
        if (!isa_io_base)                                                                          \
            return false;                                                                          \
        auto* addr = reinterpret_cast<const volatile u##bits*>(isa_io_base + port);                \
        unsigned long v = 0;                                                                       \
        int faulted = 0;                                                                           \
        __asm__ __volatile__("sync\n"                                                              \
                             "1: " insn " %0,0,%2\n"                                               \
                             "2: twi 0,%0,0\n"                                                     \
                             "3: isync\n" ORVEK_PORT_FIXUP("1")                                    \
                             : "=&r"(v), "+r"(faulted)                                             \
                             : "r"(addr)                                                           \
                             : "memory");                                                          \
        if (faulted)                                                                               \
            return false;                                                                          \
        *val = u##bits(v);                                                                         \
        return true;                                                                               \
    }

#define ORVEK_PORT_WRITE_REVERSED(bits, insn)                                                      \
    bool arch_port_write##bits(unsigned long port, u##bits val)                                    \
    {                                                                                              \
        if (!isa_io_base)                                                                          \
            return false;                                                                          \
        auto* addr = reinterpret_cast<volatile u##bits*>(isa_io_base + port);                      \
        int faulted = 0;                                                                           \
        __asm__ __volatile__("sync\n"                                                              \
                             "1: " insn " %2,0,%1\n"                                               \
                             "2: sync\n"                                                           \
                             "3: isync\n" ORVEK_PORT_FIXUP("0")                                    \
                             : "+r"(faulted)                                                       \
                             : "r"(addr), "r"(u32(val))                                            \
                             : "memory");                                                          \
        return !faulted;                                                                           \
    }

ORVEK_PORT_READ_REVERSED(16, "lhbrx")
ORVEK_PORT_READ_REVERSED(32, "lwbrx")
ORVEK_PORT_WRITE_REVERSED(16, "sthbrx")
ORVEK_PORT_WRITE_REVERSED(32, "stwbrx")

#undef ORVEK_PORT_READ_REVERSED
#undef ORVEK_PORT_WRITE_REVERSED
#undef ORVEK_PORT_FIXUP

}  // namespace orvek
