// One unit of a copy that must not oops on a bad kernel address: the load
// and the store each carry an exception-table record, so a fault on either
// resumes at the fix-up, which reports it.
#include <orvek/arch/asm_extable.h>
#include <orvek/arch/pgtable_e500.h>
#include <orvek/errno.h>

namespace orvek {

namespace {

#define ORVEK_NOFAULT_UNIT(load, store)                                          \
    __asm__ __volatile__("1: " load " %1, 0(%2)\n"                                \
                         "2: " store " %1, 0(%3)\n"                               \
                         "3:\n"                                                    \
                         "  .section .fixup, \"ax\"\n"                            \
                         "4: li %0, %4\n"                                          \
                         "   b 3b\n"                                               \
                         "  .previous\n" ORVEK_ASM_EX_TABLE("1b", "4b")             \
                             ORVEK_ASM_EX_TABLE("2b", "4b")                         \
                         : "+r"(err), "=&r"(tmp)                                   \
                         : "b"(src), "b"(dst), "i"(-EFAULT)                         \
                         : "memory")

}  // namespace

bool copy_kernel_unit_nofault(void* dst, const void* src, unsigned size)
{
    long err = 0;
    unsigned long tmp;
    switch (size) {
    case 1:
        ORVEK_NOFAULT_UNIT("lbz", "stb");
        break;
    case 2:
        ORVEK_NOFAULT_UNIT("lhz", "sth");
        break;
    case 4:
        ORVEK_NOFAULT_UNIT("lwz", "stw");
        break;
    default:
        return false;
    }
    return err == 0;
}

}  // namespace orvek
