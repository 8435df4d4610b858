// The constant-time comparison and the buffer XOR. Both work on 32-bit
// words loaded without alignment (the processor allows unaligned loads),
// then on the bytes left over.
#include <orvek/crypto/utils.h>

namespace orvek {

namespace {

inline u32 load32(const u8* p)
{
    u32 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store32(u8* p, u32 v) { __builtin_memcpy(p, &v, sizeof v); }

inline u16 load16(const u8* p)
{
    u16 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store16(u8* p, u16 v) { __builtin_memcpy(p, &v, sizeof v); }

// Keeps the compiler from turning the accumulation into an early exit.
inline unsigned long opaque(unsigned long v)
{
    __asm__("" : "+r"(v));
    return v;
}

}  // namespace

unsigned long __crypto_memneq(const void* a, const void* b, size_t size)
{
    auto* pa = static_cast<const u8*>(a);
    auto* pb = static_cast<const u8*>(b);
    unsigned long neq = 0;
    if (size == 16) {
        neq = opaque(load32(pa) ^ load32(pb));
        neq |= opaque(load32(pa + 4) ^ load32(pb + 4));
        neq |= opaque(load32(pa + 8) ^ load32(pb + 8));
        neq |= opaque(load32(pa + 12) ^ load32(pb + 12));
        return neq;
    }
    for (; size >= 4; size -= 4, pa += 4, pb += 4)
        neq = opaque(neq | (load32(pa) ^ load32(pb)));
    for (; size > 0; --size)
        neq = opaque(neq | u8(*pa++ ^ *pb++));
    return neq;
}

void __crypto_xor(u8* dst, const u8* src1, const u8* src2, unsigned len)
{
    for (; len >= 4; len -= 4, dst += 4, src1 += 4, src2 += 4)
        store32(dst, load32(src1) ^ load32(src2));
    if (len >= 2) {
        store16(dst, u16(load16(src1) ^ load16(src2)));
        dst += 2;
        src1 += 2;
        src2 += 2;
        len -= 2;
    }
    if (len)
        *dst = u8(*src1 ^ *src2);
}

}  // namespace orvek
