// Device register access. Every access is preceded by a full barrier; every
// read waits for its value and then synchronises the instruction stream, so a
// register read is complete before any later access is issued.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// Plain loads and stores take any memory operand ("m": D-form, update or
// indexed); the byte-reversed forms exist only indexed ("Z" printed with %y).
#define ORVEK_PPC_IN(name, type, insn, cons, op)                                         \
    __attribute__((always_inline)) inline type name(const volatile type* addr)           \
    {                                                                                    \
        type ret;                                                                        \
        __asm__ __volatile__("sync\n" insn " %0," op "\n"                                \
                             "twi 0,%0,0\n"                                              \
                             "isync"                                                     \
                             : "=r"(ret)                                                 \
                             : cons(*addr)                                               \
                             : "memory");                                                \
        return ret;                                                                      \
    }
#define ORVEK_PPC_OUT(name, type, insn, cons, op)                                        \
    __attribute__((always_inline)) inline void name(volatile type* addr, type val)       \
    {                                                                                    \
        __asm__ __volatile__("sync\n" insn " %1," op : "=" cons(*addr) : "r"(val) : "memory"); \
    }

ORVEK_PPC_IN(in_8, u8, "lbz%U1%X1", "m", "%1")
ORVEK_PPC_OUT(out_8, u8, "stb%U0%X0", "m", "%0")
ORVEK_PPC_IN(in_be16, u16, "lhz%U1%X1", "m", "%1")
ORVEK_PPC_OUT(out_be16, u16, "sth%U0%X0", "m", "%0")
ORVEK_PPC_IN(in_be32, u32, "lwz%U1%X1", "m", "%1")
ORVEK_PPC_OUT(out_be32, u32, "stw%U0%X0", "m", "%0")
ORVEK_PPC_IN(in_le16, u16, "lhbrx", "Z", "%y1")
ORVEK_PPC_OUT(out_le16, u16, "sthbrx", "Z", "%y0")
ORVEK_PPC_IN(in_le32, u32, "lwbrx", "Z", "%y1")
ORVEK_PPC_OUT(out_le32, u32, "stwbrx", "Z", "%y0")

#undef ORVEK_PPC_IN
#undef ORVEK_PPC_OUT

ORVEK_C_BEGIN
// Fill and copies of device memory, with a full barrier before and after;
// copies from device memory also order every load (eieio).
void _memset_io(volatile void __iomem* addr, int c, unsigned long n);
void _memcpy_fromio(void* dest, const volatile void __iomem* src, unsigned long n);
void _memcpy_toio(volatile void __iomem* dest, const void* src, unsigned long n);
// Count items (none when count <= 0) between one register and consecutive
// buffer items, in the processor's own byte order.
void _insb(const volatile u8 __iomem* port, void* buf, long count);
void _insw_ns(const volatile u16 __iomem* port, void* buf, long count);
void _insl_ns(const volatile u32 __iomem* port, void* buf, long count);
void _outsb(volatile u8 __iomem* port, const void* buf, long count);
void _outsw_ns(volatile u16 __iomem* port, const void* buf, long count);
void _outsl_ns(volatile u32 __iomem* port, const void* buf, long count);
// Copies one 4 KB page; the destination must be 32-byte aligned (a trap
// otherwise), and is never read from memory.
void copy_page(void* to, const void* from);
// The caller's stack frame.
void* current_stack_frame();
// One byte of I/O port `port` in the board's port space (isa_io_base + port):
// true with the byte at *val, false when no port space exists or the access
// faulted (a port that does not answer).
bool arch_port_read8(unsigned long port, u8* val);
// Writes one byte to the port: false when no port space exists or the access
// faulted.
bool arch_port_write8(unsigned long port, u8 val);
// The same for 16- and 32-bit ports, little-endian on the bus as PCI's are;
// the value is in processor order.
bool arch_port_read16(unsigned long port, u16* val);
bool arch_port_read32(unsigned long port, u32* val);
bool arch_port_write16(unsigned long port, u16 val);
bool arch_port_write32(unsigned long port, u32 val);
ORVEK_C_END

}  // namespace orvek
