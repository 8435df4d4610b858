// Copies between kernel and user memory.
//
// A user range of n bytes at address a is valid when n <= 0xC0000000 and
// a <= 0xC0000000 - n. Every copy returns the number of bytes it could NOT
// copy (0 on success) and stops at the first address that cannot be reached
// even after the fault path ran; a copy from user memory zero-fills the part
// of the destination it could not copy, so no stale bytes are left there.
#pragma once

#include <orvek/compiler.h>
#include <orvek/errno.h>
#include <orvek/string.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned long USER_ADDR_LIMIT = 0xc0000000ul;

inline bool access_ok(const void __user* addr, unsigned long size)
{
    return size <= USER_ADDR_LIMIT && uintptr_t(addr) <= USER_ADDR_LIMIT - size;
}

// The architecture's primitives. The caller has checked the range; each
// opens user access for its duration, takes faults on user pages through the
// fault path, and returns the bytes not done. raw_copy_from_user leaves the
// destination's uncopied tail as it was.
ORVEK_C_BEGIN
unsigned long raw_copy_from_user(void* to, const void __user* from, unsigned long n);
unsigned long raw_copy_to_user(void __user* to, const void* from, unsigned long n);
unsigned long __arch_clear_user(void __user* addr, unsigned long n);
ORVEK_C_END

// TODO(interim): the checked copies below are inline until the library's
// user-copy entry points exist; their contract is already the one callers
// rely on.
[[nodiscard]] inline unsigned long copy_from_user(void* to, const void __user* from, unsigned long n)
{
    unsigned long left = n;
    if (access_ok(from, n))
        left = raw_copy_from_user(to, from, n);
    if (left)
        memset(static_cast<char*>(to) + (n - left), 0, left);
    return left;
}

[[nodiscard]] inline unsigned long copy_to_user(void __user* to, const void* from, unsigned long n)
{
    if (!access_ok(to, n))
        return n;
    return raw_copy_to_user(to, from, n);
}

[[nodiscard]] inline unsigned long clear_user(void __user* to, unsigned long n)
{
    if (!access_ok(to, n))
        return n;
    return __arch_clear_user(to, n);
}

// Copies a NUL-terminated string of at most count bytes: the string's length
// when a NUL was found (the NUL is copied too), count when none lies within
// count bytes (the destination is then not terminated), 0 for count <= 0,
// -EFAULT when the string runs into an unreachable address or the end of user
// memory first (the bytes copied before stay in the destination).
inline long strncpy_from_user(char* dst, const char __user* src, long count)
{
    if (count <= 0)
        return 0;
    if (uintptr_t(src) >= USER_ADDR_LIMIT)
        return -EFAULT;
    unsigned long max = USER_ADDR_LIMIT - uintptr_t(src);
    if (max > static_cast<unsigned long>(count))
        max = static_cast<unsigned long>(count);
    for (unsigned long i = 0; i < max; ++i) {
        if (raw_copy_from_user(dst + i, src + i, 1))
            return -EFAULT;
        if (!dst[i])
            return long(i);
    }
    return max == static_cast<unsigned long>(count) ? count : -EFAULT;
}

// One value of 1, 2, 4 or 8 bytes: 0 or -EFAULT (get_user then stores 0).
template <typename X, typename T>
[[nodiscard]] inline int get_user(X& x, const T __user* ptr)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    T v;
    if (copy_from_user(&v, ptr, sizeof v)) {
        x = X(0);
        return -EFAULT;
    }
    x = X(v);
    return 0;
}

template <typename X, typename T>
[[nodiscard]] inline int put_user(X x, T __user* ptr)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    T v = T(x);
    return copy_to_user(ptr, &v, sizeof v) ? -EFAULT : 0;
}

}  // namespace orvek
