// The board's side of the instruction emulator: single naturally aligned
// accesses that may fault (each has an exception-table record whose fix-up
// returns -EFAULT), the reservation pair, cache-block operations, barriers
// and the processor version.
#include <orvek/arch/sstep.h>
#include <orvek/errno.h>

#include <orvek/arch/user_window.h>

// One instruction at label 1 whose fault resumes at label 3, which sets the
// error and the value to 0 and continues after the instruction.
#define SSTEP_FIXUP                                 \
    "2:\n"                                          \
    "  .section .text.fixup,\"ax\"\n"                    \
    "3: li %1,%3\n"                                 \
    "  li %0,0\n"                                   \
    "  b 2b\n"                                      \
    "  .previous\n"                                 \
    "  .section __ex_table,\"a\"\n"                 \
    "  .balign 4\n"                                 \
    "  .long 1b - .\n"                              \
    "  .long 3b - .\n"                              \
    "  .previous\n"

#define SSTEP_LOAD(insn, ea, v, err) \
    __asm__ __volatile__("1: " insn " %0,0(%2)\n" SSTEP_FIXUP : "=&r"(v), "+r"(err) : "b"(ea), "i"(-EFAULT) : "memory")

// The stored value goes through %0 so the fix-up's "li %0,0" is harmless.
#define SSTEP_STORE(insn, ea, v, err) \
    __asm__ __volatile__("1: " insn " %0,0(%2)\n" SSTEP_FIXUP : "+r"(v), "+r"(err) : "b"(ea), "i"(-EFAULT) : "memory")

#define SSTEP_CACHE(insn, ea, err)                                                                      \
    do {                                                                                                \
        unsigned long dummy = 0;                                                                        \
        __asm__ __volatile__("1: " insn " 0,%2\n" SSTEP_FIXUP : "+r"(dummy), "+r"(err) : "r"(ea), "i"(-EFAULT) \
                             : "memory");                                                               \
    } while (0)

namespace orvek {

int sstep_load(unsigned long ea, unsigned size, unsigned long* val)
{
    user_window_scope w(ea);
    int err = 0;
    unsigned long v;
    switch (size) {
    case 1: SSTEP_LOAD("lbz", ea, v, err); break;
    case 2: SSTEP_LOAD("lhz", ea, v, err); break;
    default: SSTEP_LOAD("lwz", ea, v, err); break;
    }
    *val = v;
    return err;
}

int sstep_store(unsigned long ea, unsigned size, unsigned long val)
{
    user_window_scope w(ea);
    int err = 0;
    switch (size) {
    case 1: SSTEP_STORE("stb", ea, val, err); break;
    case 2: SSTEP_STORE("sth", ea, val, err); break;
    default: SSTEP_STORE("stw", ea, val, err); break;
    }
    return err;
}

int sstep_larx(unsigned long ea, unsigned long* val)
{
    user_window_scope w(ea);
    int err = 0;
    unsigned long v;
    __asm__ __volatile__("1: lwarx %0,0,%2\n" SSTEP_FIXUP : "=&r"(v), "+r"(err) : "r"(ea), "i"(-EFAULT) : "memory");
    *val = v;
    return err;
}

int sstep_stcx(unsigned long ea, unsigned long val, int* stored)
{
    user_window_scope w(ea);
    int err = 0;
    unsigned long cr;
    // The reservation result is CR0[EQ], read in the same sequence.
    __asm__ __volatile__("1: stwcx. %4,0,%2\n"
                         "  mfcr %0\n" SSTEP_FIXUP
                         : "=&r"(cr), "+r"(err)
                         : "r"(ea), "i"(-EFAULT), "r"(val)
                         : "memory", "cr0");
    *stored = !err && (cr & 0x20000000);
    return err;
}

int sstep_cache_op(u32 op, unsigned long ea)
{
    user_window_scope w(ea);
    int err = 0;
    switch (op) {
    case DCBST: SSTEP_CACHE("dcbst", ea, err); break;
    case DCBF: SSTEP_CACHE("dcbf", ea, err); break;
    case ICBI: SSTEP_CACHE("icbi", ea, err); break;
    default: return -EINVAL;
    }
    return err;
}

void sstep_barrier(u32 kind)
{
    switch (kind) {
    case BARRIER_ISYNC: __asm__ __volatile__("isync" ::: "memory"); break;
    case BARRIER_EIEIO: __asm__ __volatile__("eieio" ::: "memory"); break;
    default: __asm__ __volatile__("sync" ::: "memory"); break;
    }
}

unsigned long sstep_read_pvr()
{
    unsigned long v;
    __asm__ __volatile__("mfpvr %0" : "=r"(v));
    return v;
}

}  // namespace orvek
