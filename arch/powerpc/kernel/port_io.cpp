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

}  // namespace orvek
