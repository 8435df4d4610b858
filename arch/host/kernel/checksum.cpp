// The checksum primitives of the simulated board (see <orvek/checksum.h>),
// in portable form: the sum is taken in the board's byte order.
#include <orvek/checksum.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

__wsum __csum_partial(const void* buff, int len, __wsum sum)
{
    const unsigned char* p = static_cast<const unsigned char*>(buff);
    u64 acc = sum;
    int k = 0;
    // Four bytes a load: the same big-endian halfwords, added one by one.
    for (; k + 3 < len; k += 4) {
        u32 w;
        __builtin_memcpy(&w, p + k, 4);
        w = __builtin_bswap32(w);
        acc += (w >> 16) + (w & 0xffff);
    }
    for (; k + 1 < len; k += 2)
        acc += u32(p[k]) << 8 | p[k + 1];
    if (k < len)
        acc += u32(p[k]) << 8;
    while (acc >> 32)
        acc = (acc & 0xffffffffu) + (acc >> 32);
    return __wsum(acc);
}

__wsum csum_partial_copy_generic(const void* src, void* dst, int len)
{
    memcpy(dst, src, size_t(len));
    return __csum_partial(dst, len, ~0u);
}

__wsum csum_and_copy_from_user(const void __user* src, void* dst, int len)
{
    if (raw_copy_from_user(dst, src, static_cast<unsigned long>(len)))
        return 0;
    return __csum_partial(dst, len, ~0u);
}

__wsum csum_and_copy_to_user(const void* src, void __user* dst, int len)
{
    if (raw_copy_to_user(dst, src, static_cast<unsigned long>(len)))
        return 0;
    return __csum_partial(src, len, ~0u);
}

}  // namespace orvek
