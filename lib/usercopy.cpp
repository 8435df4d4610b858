// Checked copies of buffers and strings between kernel and user memory, on
// the architecture's primitives (which return the bytes they could not do).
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

// One user word as it lies in memory, the first byte the highest-order one.
// Returns the bytes that could be read (4 on success); a partial read leaves
// the readable leading bytes in *w, the rest zero.
inline unsigned read_user_word(const char __user* src, u32* w)
{
    unsigned char b[4] = {};
    unsigned long left = raw_copy_from_user(b, src, 4);
    *w = get_unaligned_be32(b);
    return 4 - unsigned(left);
}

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

int check_zeroed_user(const void __user* from, size_t size)
{
    if (!size)
        return 1;
    uintptr_t addr = uintptr_t(from);
    unsigned align = addr % 4;
    addr -= align;
    size += align;
    if (size < align || !access_ok(reinterpret_cast<const void __user*>(addr), size))
        return -EFAULT;
    const char __user* p = reinterpret_cast<const char __user*>(addr);
    u32 w;
    if (read_user_word(p, &w) != 4)
        return -EFAULT;
    if (align)
        w &= ~0u >> (8 * align);  // the bytes before the address
    while (size > 4) {
        if (w)
            break;
        p += 4;
        size -= 4;
        if (read_user_word(p, &w) != 4)
            return -EFAULT;
    }
    if (size < 4)
        w &= ~(~0u >> (8 * size));  // only the leading bytes are in range
    return w == 0;
}

long strncpy_from_user(char* dst, const char __user* src, long count)
{
    if (count <= 0)
        return 0;
    uintptr_t s = uintptr_t(src);
    if (s >= USER_ADDR_LIMIT)
        return -EFAULT;
    unsigned long max = min(USER_ADDR_LIMIT - s, static_cast<unsigned long>(count));
    __check_object_size(dst, static_cast<unsigned long>(count), false);
    if (!access_ok(src, max))
        return -EFAULT;
    unsigned long off = 0;
    for (; max - off >= 4; off += 4) {
        u32 w;
        unsigned got = read_user_word(src + off, &w);
        if (got != 4) {
            // A word running into an unreachable page: the string may still
            // end in the bytes that could be read.
            for (unsigned i = 0; i < got; ++i) {
                dst[off + i] = char(w >> (24 - 8 * i));
                if (!dst[off + i])
                    return long(off + i);
            }
            return -EFAULT;
        }
        if (has_zero_byte(w)) {
            unsigned i = zero_byte_index(w);
            w &= ~(~0u >> (8 * i));  // clear every byte after the first zero
            put_unaligned_be32(w, dst + off);
            return long(off + i);
        }
        put_unaligned_be32(w, dst + off);
    }
    for (; off < max; ++off) {
        if (raw_copy_from_user(dst + off, src + off, 1))
            return -EFAULT;
        if (!dst[off])
            return long(off);
    }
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
    if (!access_ok(str, max))
        return 0;
    unsigned align = s % 4;
    const char __user* p = reinterpret_cast<const char __user*>(s - align);
    max += align;
    u32 w;
    if (read_user_word(p, &w) != 4)
        return 0;
    if (align)
        w |= ~(~0u >> (8 * align));  // bytes before the string are never its end
    unsigned long scanned = 0;
    for (;;) {
        if (has_zero_byte(w))
            return long(scanned + zero_byte_index(w) + 1 - align);
        scanned += 4;
        if (max <= 4)
            break;
        max -= 4;
        if (read_user_word(p + scanned, &w) != 4)
            return 0;
    }
    scanned -= align;
    return scanned >= static_cast<unsigned long>(count) ? count + 1 : 0;
}

EXPORT_SYMBOL(_copy_from_user);

}  // namespace orvek
