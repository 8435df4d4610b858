// Conversions between the CPU's byte order and explicit-endian field types.
#pragma once

#include <orvek/types.h>

namespace orvek {

// Values pass between CPU order and the explicit-endian types through one compile-time test, which
// decides whether a conversion swaps the bytes or only changes the type. The unaligned helpers
// build or split a value byte by byte with shifts, so they need neither that test nor an aligned
// pointer.
constexpr bool cpu_is_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

constexpr u16 swab16(u16 x) { return __builtin_bswap16(x); }
constexpr u32 swab32(u32 x) { return __builtin_bswap32(x); }
constexpr u64 swab64(u64 x) { return __builtin_bswap64(x); }

// On a little-endian CPU 0x1234 becomes 0x3412, which lies in memory as 12 34; on a big-endian CPU
// it is kept.
constexpr be16 cpu_to_be16(u16 x) { return be16(cpu_is_big_endian ? x : swab16(x)); }
constexpr be32 cpu_to_be32(u32 x) { return be32(cpu_is_big_endian ? x : swab32(x)); }
constexpr be64 cpu_to_be64(u64 x) { return be64(cpu_is_big_endian ? x : swab64(x)); }
constexpr le16 cpu_to_le16(u16 x) { return le16(cpu_is_big_endian ? swab16(x) : x); }
constexpr le32 cpu_to_le32(u32 x) { return le32(cpu_is_big_endian ? swab32(x) : x); }
constexpr le64 cpu_to_le64(u64 x) { return le64(cpu_is_big_endian ? swab64(x) : x); }

constexpr u16 be16_to_cpu(be16 x) { return cpu_is_big_endian ? u16(x) : swab16(u16(x)); }
constexpr u32 be32_to_cpu(be32 x) { return cpu_is_big_endian ? u32(x) : swab32(u32(x)); }
constexpr u64 be64_to_cpu(be64 x) { return cpu_is_big_endian ? u64(x) : swab64(u64(x)); }
constexpr u16 le16_to_cpu(le16 x) { return cpu_is_big_endian ? swab16(u16(x)) : u16(x); }
constexpr u32 le32_to_cpu(le32 x) { return cpu_is_big_endian ? swab32(u32(x)) : u32(x); }
constexpr u64 le64_to_cpu(le64 x) { return cpu_is_big_endian ? swab64(u64(x)) : u64(x); }

// Unaligned loads and stores of raw bytes.
inline u16 get_unaligned_be16(const void* p)
{
    auto b = static_cast<const u8*>(p);
    // The bytes widen to int before the shift, so no bits are lost: 12 34 gives 0x1234.
    return u16(b[0] << 8 | b[1]);
}
inline void put_unaligned_be16(u16 v, void* p)
{
    auto b = static_cast<u8*>(p);
    b[0] = u8(v >> 8);
    b[1] = u8(v);
}
inline u16 get_unaligned_le16(const void* p)
{
    auto b = static_cast<const u8*>(p);
    return u16(b[0] | b[1] << 8);
}
inline u32 get_unaligned_be32(const void* p)
{
    auto b = static_cast<const u8*>(p);
    // Without the u32 casts, a first byte of 0x80 or more would be shifted into the sign bit of an
    // int.
    return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
}
inline void put_unaligned_be32(u32 v, void* p)
{
    auto b = static_cast<u8*>(p);
    b[0] = u8(v >> 24); b[1] = u8(v >> 16); b[2] = u8(v >> 8); b[3] = u8(v);
}
inline u32 get_unaligned_le32(const void* p)
{
    auto b = static_cast<const u8*>(p);
    return u32(b[3]) << 24 | u32(b[2]) << 16 | u32(b[1]) << 8 | b[0];
}
inline void put_unaligned_le32(u32 v, void* p)
{
    auto b = static_cast<u8*>(p);
    // 0x12345678 ends up as 78 56 34 12 from p upward, whatever the CPU's order.
    b[3] = u8(v >> 24); b[2] = u8(v >> 16); b[1] = u8(v >> 8); b[0] = u8(v);
}

}  // namespace orvek
