// Keyed hashes: SipHash-2-4 over little-endian words with a 128-bit key.
//
// TODO(interim): the two forms the library uses today; the hash library with
// the whole family replaces this header and lib/siphash_interim.cpp.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct sip_key128 {
    u64 key[2];
};

ORVEK_C_BEGIN
u64 __siphash_unaligned(const void* data, size_t len, const sip_key128* key);
u64 siphash_1u32(u32 a, const sip_key128* key);
ORVEK_C_END

}  // namespace orvek
