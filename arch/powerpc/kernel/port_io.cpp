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
bool arch_port_read16(unsigned long port, u16* val)
{
    if (!isa_io_base)
        return false;
    const volatile u16* addr = reinterpret_cast<const volatile u16*>(isa_io_base + port);
    unsigned long v = 0;
    int faulted = 0;
    __asm__ __volatile__("sync\n"
                         "1: lhbrx %0,0,%2\n"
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
                         : "r"(addr)
                         : "memory");
    if (faulted)
        return false;
    *val = u16(v);
    return true;
}

bool arch_port_read32(unsigned long port, u32* val)
{
    if (!isa_io_base)
        return false;
    const volatile u32* addr = reinterpret_cast<const volatile u32*>(isa_io_base + port);
    unsigned long v = 0;
    int faulted = 0;
    __asm__ __volatile__("sync\n"
                         "1: lwbrx %0,0,%2\n"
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
                         : "r"(addr)
                         : "memory");
    if (faulted)
        return false;
    *val = u32(v);
    return true;
}

bool arch_port_write16(unsigned long port, u16 val)
{
    if (!isa_io_base)
        return false;
    volatile u16* addr = reinterpret_cast<volatile u16*>(isa_io_base + port);
    int faulted = 0;
    __asm__ __volatile__("sync\n"
                         "1: sthbrx %2,0,%1\n"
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
                         : "+r"(faulted)
                         : "r"(addr), "r"(u32(val))
                         : "memory");
    return !faulted;
}

bool arch_port_write32(unsigned long port, u32 val)
{
    if (!isa_io_base)
        return false;
    volatile u32* addr = reinterpret_cast<volatile u32*>(isa_io_base + port);
    int faulted = 0;
    __asm__ __volatile__("sync\n"
                         "1: stwbrx %2,0,%1\n"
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
                         : "+r"(faulted)
                         : "r"(addr), "r"(u32(val))
                         : "memory");
    return !faulted;
}

}  // namespace orvek
