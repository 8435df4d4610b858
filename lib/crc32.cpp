// CRC-32 in its reflected (IEEE and Castagnoli) and normal bit orders, eight
// bytes per step with eight tables: table k holds the contribution of a
// byte followed by k zero bytes.
//
// The eight-byte step loads its words in the bit order of the CRC (little-
// endian for the reflected forms, big-endian for the normal one), so the same
// tables serve both byte orders of the machine.
#include <orvek/byteorder.h>
#include <orvek/crc.h>

namespace orvek {

namespace {

constexpr u32 crc32_poly_le = 0xedb88320;
constexpr u32 crc32c_poly_le = 0x82f63b78;
constexpr u32 crc32_poly_be = 0x04c11db7;

struct crc_tables {
    u32 t[8][256];
};

constexpr crc_tables make_le_tables(u32 poly)
{
    crc_tables r{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ ((c & 1) ? poly : 0);
        r.t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (u32 i = 0; i < 256; ++i)
            r.t[k][i] = (r.t[k - 1][i] >> 8) ^ r.t[0][r.t[k - 1][i] & 0xff];
    return r;
}

constexpr crc_tables make_be_tables(u32 poly)
{
    crc_tables r{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i << 24;
        for (int k = 0; k < 8; ++k)
            c = (c << 1) ^ ((c & 0x80000000u) ? poly : 0);
        r.t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (u32 i = 0; i < 256; ++i)
            r.t[k][i] = (r.t[k - 1][i] << 8) ^ r.t[0][r.t[k - 1][i] >> 24];
    return r;
}

constinit const crc_tables crc32_le_tables = make_le_tables(crc32_poly_le);
constinit const crc_tables crc32c_le_tables = make_le_tables(crc32c_poly_le);
constinit const crc_tables crc32_be_tables = make_be_tables(crc32_poly_be);

inline u32 load_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]); }

u32 crc32_le_generic(u32 crc, const u8* p, size_t len, const crc_tables& tab)
{
    const auto& t = tab.t;
    while (len && (reinterpret_cast<uintptr_t>(p) & 3)) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
        --len;
    }
    for (; len >= 8; len -= 8, p += 8) {
        u32 q = crc ^ get_unaligned_le32(p);
        u32 r = get_unaligned_le32(p + 4);
        crc = t[7][q & 0xff] ^ t[6][(q >> 8) & 0xff] ^ t[5][(q >> 16) & 0xff] ^ t[4][q >> 24] ^
              t[3][r & 0xff] ^ t[2][(r >> 8) & 0xff] ^ t[1][(r >> 16) & 0xff] ^ t[0][r >> 24];
    }
    while (len--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    return crc;
}

// Multiplication in GF(2)[x] modulo the polynomial, in reflected form.
u32 gf2_multiply(u32 x, u32 y, u32 modulus)
{
    u32 product = x & 1 ? y : 0;
    for (int i = 0; i < 31; i++) {
        product = (product >> 1) ^ (product & 1 ? modulus : 0);
        x >>= 1;
        product ^= x & 1 ? y : 0;
    }
    return product;
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial)
{
    u32 power = polynomial;  // x^32 modulo the polynomial, reflected
    for (unsigned i = 0; i < 8 * (len & 3); i++)
        crc = (crc >> 1) ^ (crc & 1 ? polynomial : 0);
    len >>= 2;
    if (!len)
        return crc;
    for (;;) {
        // power is x^(32 * 2^i) here.
        if (len & 1)
            crc = gf2_multiply(crc, power, polynomial);
        len >>= 1;
        if (!len)
            break;
        power = gf2_multiply(power, power, polynomial);
    }
    return crc;
}

}  // namespace

u32 crc32_le(u32 crc, const u8* p, size_t len) { return crc32_le_generic(crc, p, len, crc32_le_tables); }

u32 __crc32c_le(u32 crc, const u8* p, size_t len) { return crc32_le_generic(crc, p, len, crc32c_le_tables); }

u32 crc32_be(u32 crc, const u8* p, size_t len)
{
    const auto& t = crc32_be_tables.t;
    while (len && (reinterpret_cast<uintptr_t>(p) & 3)) {
        crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
        --len;
    }
    for (; len >= 8; len -= 8, p += 8) {
        u32 q = crc ^ load_be32(p);
        u32 r = load_be32(p + 4);
        crc = t[7][q >> 24] ^ t[6][(q >> 16) & 0xff] ^ t[5][(q >> 8) & 0xff] ^ t[4][q & 0xff] ^
              t[3][r >> 24] ^ t[2][(r >> 16) & 0xff] ^ t[1][(r >> 8) & 0xff] ^ t[0][r & 0xff];
    }
    while (len--)
        crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
    return crc;
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, crc32_poly_le); }

u32 __crc32c_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, crc32c_poly_le); }

}  // namespace orvek
