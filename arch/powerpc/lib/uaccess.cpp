// User-memory copies: the user window opened around the assembly copy and
// the checksumming copies from and to user memory.
#include <orvek/arch/checksum.h>
#include <orvek/arch/usercopy.h>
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

namespace {

// The copy between the window's opening and closing; whether the board
// guards user memory is read once for both.
inline unsigned long windowed_copy(void* to, const void* from, unsigned long n)
{
    if (!user_window_guarded())
        return __copy_tofrom_user(to, from, n);
    arch_write_pid(current->thread.user_pid);
    unsigned long left = __copy_tofrom_user(to, from, n);
    arch_write_pid(0);
    return left;
}

}  // namespace

unsigned long raw_copy_from_user(void* to, const void __user* from, unsigned long n)
{
    return windowed_copy(to, from, n);
}

unsigned long raw_copy_to_user(void __user* to, const void* from, unsigned long n)
{
    return windowed_copy(to, from, n);
}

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
