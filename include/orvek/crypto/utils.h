// Buffer helpers of the crypto code: a comparison whose time does not
// depend on where the buffers differ, and a buffer XOR.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// 0 when the size bytes at a and b are equal, non-zero otherwise; every
// byte is read whatever the contents (no early exit).
unsigned long __crypto_memneq(const void* a, const void* b, size_t size);
// dst[i] = src1[i] ^ src2[i] for len bytes; dst may equal src1, and no
// pointer needs any alignment.
void __crypto_xor(u8* dst, const u8* src1, const u8* src2, unsigned len);
ORVEK_C_END

// Compares secrets such as authentication tags.
inline int crypto_memneq(const void* a, const void* b, size_t size) { return __crypto_memneq(a, b, size) != 0; }

}  // namespace orvek
