// Copies from or to addresses that may be invalid, for diagnostics and
// tracing: they never sleep to resolve a fault and never oops on a bad
// address; a fault ends the copy with an error. The page-fault count is
// raised around each, so a fault on user memory is not served but taken to
// the exception-table fix-up.
#include <orvek/arch/pgtable.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// Copies in units of 8 bytes (two words), then at most one word, one half
// and one byte, whatever the alignment: false at the first fault, the units
// before it stay copied.
bool copy_units_nofault(void* dst, const void* src, size_t size)
{
    auto* d = static_cast<char*>(dst);
    auto* s = static_cast<const char*>(src);
    while (size >= 8) {
        if (!copy_kernel_unit_nofault(d, s, 4) || !copy_kernel_unit_nofault(d + 4, s + 4, 4))
            return false;
        d += 8;
        s += 8;
        size -= 8;
    }
    constexpr unsigned units[] = {4, 2, 1};
    for (unsigned unit : units) {
        if (size >= unit) {
            if (!copy_kernel_unit_nofault(d, s, unit))
                return false;
            d += unit;
            s += unit;
            size -= unit;
        }
    }
    return true;
}

bool user_range_ok(const void __user* addr, size_t size)
{
    return size <= USER_ADDR_LIMIT && reinterpret_cast<unsigned long>(addr) <= USER_ADDR_LIMIT - size;
}

}  // namespace

long copy_from_kernel_nofault(void* dst, const void* src, size_t size)
{
    if (!copy_from_kernel_nofault_allowed(src, size))
        return -ERANGE;
    pagefault_disable();
    bool ok = copy_units_nofault(dst, src, size);
    pagefault_enable();
    return ok ? 0 : -EFAULT;
}

long copy_to_kernel_nofault(void* dst, const void* src, size_t size)
{
    pagefault_disable();
    bool ok = copy_units_nofault(dst, src, size);
    pagefault_enable();
    return ok ? 0 : -EFAULT;
}

long strncpy_from_kernel_nofault(char* dst, const void* unsafe_addr, long count)
{
    if (count <= 0)
        return 0;
    if (!copy_from_kernel_nofault_allowed(unsafe_addr, size_t(count)))
        return -ERANGE;
    const char* src = static_cast<const char*>(unsafe_addr);
    char* p = dst;
    long ret = 0;
    pagefault_disable();
    do {
        if (!copy_kernel_unit_nofault(p, src, 1)) {
            *p = '\0';
            ret = -EFAULT;
            break;
        }
        ++src;
    } while (*p++ != '\0' && p - dst < count);
    pagefault_enable();
    if (ret)
        return ret;
    // A string cut at count bytes is terminated inside the buffer.
    p[-1] = '\0';
    return p - dst;
}

long copy_from_user_nofault(void* dst, const void __user* src, size_t size)
{
    if (!user_range_ok(src, size))
        return -EFAULT;
    pagefault_disable();
    __check_object_size(dst, size, false);
    unsigned long left = raw_copy_from_user(dst, src, size);
    pagefault_enable();
    return left ? -EFAULT : 0;
}

long copy_to_user_nofault(void __user* dst, const void* src, size_t size)
{
    if (!user_range_ok(dst, size))
        return -EFAULT;
    pagefault_disable();
    __check_object_size(src, size, true);
    unsigned long left = raw_copy_to_user(dst, src, size);
    pagefault_enable();
    return left ? -EFAULT : 0;
}

long strncpy_from_user_nofault(char* dst, const void __user* unsafe_addr, long count)
{
    if (count <= 0)
        return 0;
    pagefault_disable();
    long ret = strncpy_from_user(dst, static_cast<const char __user*>(unsafe_addr), count);
    pagefault_enable();
    if (ret >= count) {
        dst[count - 1] = '\0';
        return count;
    }
    if (ret > 0)
        return ret + 1;
    return ret;
}

}  // namespace orvek
