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
#include <orvek/preempt.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned long USER_ADDR_LIMIT = 0xc0000000ul;
// The last user address at which a whole 32-bit word lies below the kernel.
constexpr unsigned long LAST_USER_WORD = USER_ADDR_LIMIT - sizeof(u32);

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

// The hardened check of the kernel side of a user copy (mm/usercopy.cpp):
// __check_object_size returns only when the n bytes at ptr stay inside the
// kernel object they belong to and touch no kernel code; otherwise
// usercopy_abort reports the copy (name is the kind of object, detail, which
// may be null, names it) and ends the task. __copy_overflow warns of a copy
// longer than its buffer's size known when the kernel was built; its caller
// then does not copy.
ORVEK_C_BEGIN
void __check_object_size(const void* ptr, unsigned long n, bool to_user);
void __copy_overflow(int size, unsigned long count);
[[noreturn]] void usercopy_abort(const char* name, const char* detail, bool to_user, unsigned long offset,
                                 unsigned long len) __cold;
ORVEK_C_END

// The checked entry points (lib/usercopy.cpp). _copy_from_user and
// _copy_to_user check the user range and return the bytes not copied; a
// failed range check copies nothing (and zero-fills the whole destination of
// a copy from user memory). The _hardened forms first pass the kernel buffer
// through __check_object_size.
ORVEK_C_BEGIN
unsigned long _copy_from_user(void* to, const void __user* from, unsigned long n);
unsigned long _copy_to_user(void __user* to, const void* from, unsigned long n);
unsigned long _copy_from_user_hardened(void* to, const void __user* from, unsigned long n);
unsigned long _copy_to_user_hardened(void __user* to, const void* from, unsigned long n);
// 1 when all size bytes are zero, 0 when one is not, -EFAULT on a bad range
// or a fault; size 0 gives 1 without touching memory.
int check_zeroed_user(const void __user* from, size_t size);
// Copies a NUL-terminated string of at most count bytes: the string's length
// when a NUL was found (the NUL is copied, and up to 3 more zero bytes within
// count may follow it), count when none lies within count bytes (the
// destination is then not terminated), 0 for count <= 0, -EFAULT when the
// string runs into an unreachable address or the end of user memory first
// (the bytes copied before stay in the destination).
long strncpy_from_user(char* dst, const char __user* src, long count);
// The string's size with its NUL; 0 on a fault, a bad start or count <= 0; a
// value above count when no NUL lies within count bytes.
long strnlen_user(const char __user* str, long count);
ORVEK_C_END

// Whether n bytes fit the kernel buffer at addr, as far as the compiler
// knows its size; a copy that does not fit is reported and not done, so a
// copy from user memory then leaves the buffer as it was. Forced inline, so
// that the size of the caller's object is still in sight.
[[gnu::always_inline]] inline bool copy_fits_buffer(const void* addr, unsigned long n)
{
    size_t size = __builtin_object_size(addr, 0);
    if (size != size_t(-1) && size < n) [[unlikely]] {
        __copy_overflow(int(size), n);
        return false;
    }
    return true;
}

// The copies system calls use. A length known when the kernel is built
// (a record, a value) was checked by its author and goes to the plain copy;
// any other length has its kernel buffer checked by the hardened check.
[[nodiscard, gnu::always_inline]] inline unsigned long copy_from_user(void* to, const void __user* from,
                                                                      unsigned long n)
{
    if (!copy_fits_buffer(to, n))
        return n;
    if (__builtin_constant_p(n))
        return _copy_from_user(to, from, n);
    return _copy_from_user_hardened(to, from, n);
}

[[nodiscard, gnu::always_inline]] inline unsigned long copy_to_user(void __user* to, const void* from,
                                                                    unsigned long n)
{
    if (!copy_fits_buffer(from, n))
        return n;
    if (__builtin_constant_p(n))
        return _copy_to_user(to, from, n);
    return _copy_to_user_hardened(to, from, n);
}

[[nodiscard]] inline unsigned long clear_user(void __user* to, unsigned long n)
{
    if (!access_ok(to, n))
        return n;
    return __arch_clear_user(to, n);
}

// The task's page-fault-disable count: while it is raised a user access that
// faults comes back short instead of sleeping. Preemption stays as it is.
inline void pagefault_disable()
{
    ++current->pagefault_disabled;
    barrier();
}
inline void pagefault_enable()
{
    barrier();
    --current->pagefault_disabled;
}
inline bool pagefault_disabled() { return current->pagefault_disabled != 0; }
// Faults are not served with the count raised or in atomic context.
inline bool faulthandler_disabled() { return pagefault_disabled() || in_atomic(); }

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

// User addresses computed as addresses: a user pointer may be null or point
// anywhere, so it is never dereferenced or stepped as a C++ pointer; only
// the copy routines reach what it names.
// The address n elements past p.
template <typename T>
inline T __user* user_elem(T __user* p, size_t n)
{
    return reinterpret_cast<T __user*>(uintptr_t(p) + n * sizeof(T));
}
// The address of the member at offset off of the record at p.
template <typename F, typename R>
inline F __user* user_field(R __user* p, size_t off)
{
    return reinterpret_cast<F __user*>(uintptr_t(p) + off);
}

}  // namespace orvek
