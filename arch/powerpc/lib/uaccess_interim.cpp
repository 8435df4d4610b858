// TODO(interim): user-memory copies as plain copies. The caller has already
// checked that the range lies below the user limit; until the e500 MMU code
// maps user address spaces and the fault fix-up table covers these loops, a
// copy cannot fault, so each returns 0 (everything done). The assembly
// __copy_tofrom_user with its exception-table entries replaces this file.
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

unsigned long raw_copy_from_user(void* to, const void __user* from, unsigned long n)
{
    memcpy(to, from, n);
    return 0;
}

unsigned long raw_copy_to_user(void __user* to, const void* from, unsigned long n)
{
    memcpy(to, from, n);
    return 0;
}

unsigned long __arch_clear_user(void __user* addr, unsigned long n)
{
    memset(addr, 0, n);
    return 0;
}

}  // namespace orvek
