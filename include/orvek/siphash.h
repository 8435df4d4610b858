// Keyed hashes for secret-dependent values: SipHash-2-4 (64-bit result) and
// HalfSipHash-1-3 (32-bit result). Messages are read as little-endian words;
// the fixed-word forms hash the words' little-endian encodings.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct sip_key128 {
    u64 key[2];
};
struct halfsip_key64 {
    u32 key[2];
};

ORVEK_C_BEGIN
u64 __siphash_unaligned(const void* data, size_t len, const sip_key128* key);
u64 siphash_1u64(u64 a, const sip_key128* key);
u64 siphash_2u64(u64 a, u64 b, const sip_key128* key);
u64 siphash_3u64(u64 a, u64 b, u64 c, const sip_key128* key);
u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const sip_key128* key);
u64 siphash_1u32(u32 a, const sip_key128* key);
u64 siphash_3u32(u32 a, u32 b, u32 c, const sip_key128* key);

u32 __hsiphash_unaligned(const void* data, size_t len, const halfsip_key64* key);
u32 hsiphash_1u32(u32 a, const halfsip_key64* key);
u32 hsiphash_2u32(u32 a, u32 b, const halfsip_key64* key);
u32 hsiphash_3u32(u32 a, u32 b, u32 c, const halfsip_key64* key);
u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const halfsip_key64* key);
ORVEK_C_END

inline u64 siphash(const void* data, size_t len, const sip_key128* key) { return __siphash_unaligned(data, len, key); }
inline u32 hsiphash(const void* data, size_t len, const halfsip_key64* key)
{
    return __hsiphash_unaligned(data, len, key);
}

}  // namespace orvek
