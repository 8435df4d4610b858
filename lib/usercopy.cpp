// Checked copies of buffers and strings between kernel and user memory, on
// the architecture's primitives (which return the bytes they could not do).
#include <orvek/arch/user_access.h>
#include <orvek/byteorder.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

constexpr u32 ONES = 0x01010101u;
constexpr u32 LOW7 = 0x7f7f7f7fu;

inline bool has_zero_byte(u32 w) { return ((w - ONES) & ~(w | LOW7)) != 0; }

// Index (0 = highest-order byte, the first in memory) of the first zero byte
// of a word known to hold one.
inline unsigned zero_byte_index(u32 w)
{
    u32 mask = ~(w | LOW7 | ((w & LOW7) + LOW7));
    return unsigned(__builtin_clz(mask)) / 8;
}

// A word as unsafe_get_user loads it, as the bytes lie in memory: the
// first byte the highest-order one.
inline u32 memory_order(u32 loaded) { return be32_to_cpu(be32(loaded)); }

}  // namespace

unsigned long _copy_from_user(void* to, const void __user* from, unsigned long n)
{
    unsigned long left = n;
    if (access_ok(from, n))
        left = raw_copy_from_user(to, from, n);
    if (left)
        memset(static_cast<char*>(to) + (n - left), 0, left);
    return left;
}

unsigned long _copy_to_user(void __user* to, const void* from, unsigned long n)
{
    if (!access_ok(to, n))
        return n;
    return raw_copy_to_user(to, from, n);
}

unsigned long _copy_from_user_hardened(void* to, const void __user* from, unsigned long n)
{
    __check_object_size(to, n, false);
    return _copy_from_user(to, from, n);
}

unsigned long _copy_to_user_hardened(void __user* to, const void* from, unsigned long n)
{
    __check_object_size(from, n, true);
    return _copy_to_user(to, from, n);
}

// Every routine below opens the user window once for its whole scan and
// closes it on each way out, the fault exit included.

int check_zeroed_user(const void __user* from, size_t size)
{
    if (!size)
        return 1;
    uintptr_t addr = uintptr_t(from);
    unsigned align = addr % 4;
    addr -= align;
    size += align;
    const u32 __user* p = reinterpret_cast<const u32 __user*>(addr);
    if (size < align || !user_read_access_begin(p, size))
        return -EFAULT;
    u32 w;
    unsafe_get_user(w, p, efault);
    w = memory_order(w);
    if (align)
        w &= ~0u >> (8 * align);  // the bytes before the address
    while (size > 4) {
        if (w)
            break;
        ++p;
        size -= 4;
        unsafe_get_user(w, p, efault);
        w = memory_order(w);
    }
    user_read_access_end();
    if (size < 4)
        w &= ~(~0u >> (8 * size));  // only the leading bytes are in range
    return w == 0;
efault:
    user_read_access_end();
    return -EFAULT;
}

namespace {

// strncpy_from_user's scan of max bytes inside the open window: a word at a
// time, then bytes for the tail and for a word that faulted (it may run
// into an unreachable page after the string's end). The string's length,
// max when no NUL lies within it, or -EFAULT on a fault.
long copy_user_string(char* dst, const char __user* src, unsigned long max)
{
    unsigned long off = 0;
    for (; max - off >= 4; off += 4) {
        u32 w;
        unsafe_get_user(w, reinterpret_cast<const u32 __user*>(src + off), byte_at_a_time);
        w = memory_order(w);
        if (has_zero_byte(w)) {
            unsigned i = zero_byte_index(w);
            w &= ~(~0u >> (8 * i));  // clear every byte after the first zero
            put_unaligned_be32(w, dst + off);
            return long(off + i);
        }
        put_unaligned_be32(w, dst + off);
    }
byte_at_a_time:
    for (; off < max; ++off) {
        unsigned char c;
        unsafe_get_user(c, reinterpret_cast<const u8 __user*>(src + off), efault);
        dst[off] = char(c);
        if (!c)
            return long(off);
    }
    return long(max);
efault:
    return -EFAULT;
}

}  // namespace

long strncpy_from_user(char* dst, const char __user* src, long count)
{
    if (count <= 0)
        return 0;
    uintptr_t s = uintptr_t(src);
    if (s >= USER_ADDR_LIMIT)
        return -EFAULT;
    unsigned long max = min(USER_ADDR_LIMIT - s, static_cast<unsigned long>(count));
    __check_object_size(dst, static_cast<unsigned long>(count), false);
    if (!user_read_access_begin(src, max))
        return -EFAULT;
    long res = copy_user_string(dst, src, max);
    user_read_access_end();
    if (res != long(max))
        return res;
    // No NUL in max bytes: the whole count, unless the end of user memory
    // came first.
    return max == static_cast<unsigned long>(count) ? count : -EFAULT;
}

long strnlen_user(const char __user* str, long count)
{
    if (count <= 0)
        return 0;
    uintptr_t s = uintptr_t(str);
    if (s >= USER_ADDR_LIMIT)
        return 0;
    unsigned long max = min(USER_ADDR_LIMIT - s, static_cast<unsigned long>(count));
    if (!user_read_access_begin(str, max))
        return 0;
    unsigned align = s % 4;
    const u32 __user* p = reinterpret_cast<const u32 __user*>(s - align);
    max += align;
    u32 w;
    unsafe_get_user(w, p, efault);
    w = memory_order(w);
    if (align)
        w |= ~(~0u >> (8 * align));  // bytes before the string are never its end
    for (unsigned long scanned = 0;;) {
        if (has_zero_byte(w)) {
            user_read_access_end();
            return long(scanned + zero_byte_index(w) + 1 - align);
        }
        scanned += 4;
        if (max <= 4) {
            user_read_access_end();
            scanned -= align;
            return scanned >= static_cast<unsigned long>(count) ? count + 1 : 0;
        }
        max -= 4;
        unsafe_get_user(w, p + scanned / 4, efault);
        w = memory_order(w);
    }
efault:
    user_read_access_end();
    return 0;
}

EXPORT_SYMBOL(_copy_from_user);
EXPORT_SYMBOL(_copy_from_user_hardened);

}  // namespace orvek
