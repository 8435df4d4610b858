// CRC-16 with the reflected polynomial 0xA001.
#include <orvek/crc.h>
#include <orvek/export.h>

namespace orvek {

namespace {

// Computes a table at compile time and runs buffers through it bytewise; the result is not
// inverted, so it can seed the next piece.
constexpr u16 crc16_entry(unsigned i)
{
    unsigned c = i;
    for (int k = 0; k < 8; ++k)
        c = (c >> 1) ^ ((c & 1) ? 0xa001u : 0u);
    return u16(c);
}

}  // namespace

#define CRC16_4(i) crc16_entry(i), crc16_entry(i + 1), crc16_entry(i + 2), crc16_entry(i + 3)
#define CRC16_16(i) CRC16_4(i), CRC16_4(i + 4), CRC16_4(i + 8), CRC16_4(i + 12)
#define CRC16_64(i) CRC16_16(i), CRC16_16(i + 16), CRC16_16(i + 32), CRC16_16(i + 48)
// Entry i is i after eight shift steps: entry 1 is 0xc0c1.
constinit const u16 crc16_table[256] = {CRC16_64(0), CRC16_64(64), CRC16_64(128), CRC16_64(192)};
#undef CRC16_4
#undef CRC16_16
#undef CRC16_64

u16 crc16(u16 crc, const u8* buffer, size_t len)
{
    // A zero len returns crc unchanged, without reading buffer.
    while (len--)
        crc = u16((crc >> 8) ^ crc16_table[(crc ^ *buffer++) & 0xff]);
    return crc;
}

EXPORT_SYMBOL(crc16_table);

}  // namespace orvek
