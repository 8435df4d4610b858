// Cyclic redundancy checks. Each is a plain update: the caller chooses the
// initial value and applies any final inversion.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// CRC-16 of x^16 + x^15 + x^2 + 1, least significant bit first (0xA001).
extern const u16 crc16_table[256];
u16 crc16(u16 crc, const u8* buffer, size_t len);

// CRC-32 (0xEDB88320 reflected), CRC-32C (Castagnoli, 0x82F63B78 reflected)
// and CRC-32 most significant bit first (0x04C11DB7).
u32 crc32_le(u32 crc, const u8* p, size_t len);
u32 __crc32c_le(u32 crc, const u8* p, size_t len);
u32 crc32_be(u32 crc, const u8* p, size_t len);

// The CRC as if len zero bytes had been appended: the CRC of a
// concatenation A B is crc32_le_shift(crc(A), |B|) ^ crc(0, B).
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
ORVEK_C_END

}  // namespace orvek
