// The user window for the assembly routines, and the checksumming copies
// from and to user memory.
#include <orvek/arch/checksum.h>
#include <orvek/uaccess.h>

#include <orvek/arch/user_window.h>

namespace orvek {

ORVEK_C_BEGIN
// The window for the assembly routines that open it themselves.
void uaccess_window_open();
void uaccess_window_close();
ORVEK_C_END

void uaccess_window_open() { user_window_open(); }
void uaccess_window_close() { user_window_close(); }

// raw_copy_from_user and raw_copy_to_user are in user_window_copy.S.

u32 csum_and_copy_from_user(const void __user* src, void* dst, int len)
{
    if (len < 0 || !access_ok(src, static_cast<unsigned long>(len)))
        return 0;
    user_window_open();
    u32 sum = csum_partial_copy_generic(src, dst, len);
    user_window_close();
    return sum;
}

u32 csum_and_copy_to_user(const void* src, void __user* dst, int len)
{
    if (len < 0 || !access_ok(dst, static_cast<unsigned long>(len)))
        return 0;
    user_window_open();
    u32 sum = csum_partial_copy_generic(src, dst, len);
    user_window_close();
    return sum;
}

}  // namespace orvek
