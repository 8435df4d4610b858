// GF(2^128) multiplication. Multiplying by x^8 shifts a whole byte out of
// the element; the byte folds back in as a 16-bit reduction value from one
// of two tables (be for the bbe and ble orders, le for lle), except in the
// constant-time lle multiply, which computes the value from the bits.
#include <orvek/byteorder.h>
#include <orvek/crypto/gf128mul.h>
#include <orvek/export.h>
#include <orvek/slab.h>

#include "crypto_internal.h"

namespace orvek {

namespace {

// Multiplies 128-bit field elements, either directly or through tables built for one fixed factor.
// The direct and the 4k-table multiplies run Horner's rule over the bytes of one factor, from the
// highest power down: multiply the running result by x^8, then add that byte's multiple of the
// other factor. The 64k variant has a table per byte position and needs no shift in between. The
// init functions return null when memory runs out, and their tables belong to the caller. The lle
// and bbe orders number bits in opposite directions, so a table built for one can't serve the
// other.
struct reduction_tables {
    u16 be[256];
    u16 le[256];
};

constexpr reduction_tables make_reduction_tables()
{
    reduction_tables r{};
    for (unsigned i = 0; i < 256; ++i)
        for (unsigned k = 0; k < 8; ++k)
            if (i & (1u << k)) {
                // Bit k of the byte shifted out stands for x^(128 + k), which reduces to 0x87 <<
                // k. Byte 3 gives 0x87 ^ 0x10e = 0x189.
                r.be[i] ^= u16(0x87u << k);
                // In lle order bit 7 is the lowest power, so it gets 0xe100 unshifted and bit 0
                // gets 0xe100 >> 7 = 0x01c2.
                r.le[i] ^= u16(0xe100u >> (7 - k));
            }
    return r;
}

constexpr reduction_tables gf128mul_tables = make_reduction_tables();
static_assert(gf128mul_tables.be[1] == 0x0087 && gf128mul_tables.le[0x80] == 0xe100 &&
              gf128mul_tables.le[1] == 0x01c2);

struct halves {
    u64 a, b;
};

inline halves load(const gf128_be_elem* x) { return {be64_to_cpu(x->a), be64_to_cpu(x->b)}; }
inline void store(gf128_be_elem* x, halves h)
{
    x->a = cpu_to_be64(h.a);
    x->b = cpu_to_be64(h.b);
}

inline void elem_xor(gf128_be_elem* r, const gf128_be_elem* x, const gf128_be_elem* y)
{
    r->a = be64(u64(x->a) ^ u64(y->a));
    r->b = be64(u64(x->b) ^ u64(y->b));
}

// Multiplication by x: lle shifts right and folds 0xe1 into byte 0, bbe
// shifts left and folds 0x87 into byte 15.
void gf128mul_x_lle(gf128_be_elem* r, const gf128_be_elem* x)
{
    halves h = load(x);
    // A mask of all ones or zero made from the bit shifted out, so no branch depends on it.
    u64 tt = (0 - (h.b & 1)) & (u64(0xe1) << 56);
    store(r, {(h.a >> 1) ^ tt, (h.b >> 1) | (h.a << 63)});
}

void gf128mul_x_bbe(gf128_be_elem* r, const gf128_be_elem* x)
{
    halves h = load(x);
    u64 tt = (h.a >> 63) * 0x87;
    store(r, {(h.a << 1) | (h.b >> 63), (h.b << 1) ^ tt});
}

void gf128mul_x8_lle(gf128_be_elem* x)
{
    halves h = load(x);
    u64 tt = u64(gf128mul_tables.le[h.b & 0xff]) << 48;
    store(x, {(h.a >> 8) ^ tt, (h.b >> 8) | (h.a << 56)});
}

// The same without a table lookup indexed by the value.
void gf128mul_x8_lle_ti(gf128_be_elem* x)
{
    // The le entries of the eight single-bit bytes; XOR combines them into the entry of any byte.
    // Byte 3 gives 0x01c2 ^ 0x0384 = 0x0246.
    constexpr u16 fold[8] = {0x01c2, 0x0384, 0x0708, 0x0e10, 0x1c20, 0x3840, 0x7080, 0xe100};
    halves h = load(x);
    u64 tt = 0;
    for (unsigned k = 0; k < 8; ++k)
        tt ^= (0 - ((h.b >> k) & 1)) & fold[k];
    store(x, {(h.a >> 8) ^ (tt << 48), (h.b >> 8) | (h.a << 56)});
}

void gf128mul_x8_bbe(gf128_be_elem* x)
{
    halves h = load(x);
    u64 tt = gf128mul_tables.be[h.a >> 56];
    store(x, {(h.a << 8) | (h.b >> 56), (h.b << 8) ^ tt});
}

// Entries j + k of a table from its power-of-two entries j.
void fill_by_xor(gf128mul_table_4k* t)
{
    // Multiples add by XOR, and j must rise, since each pass needs the entries below j complete:
    // entry 7 is 4 ^ 3, and 3 was made at j = 2. Entry 0 stays zero from kzalloc.
    for (unsigned j = 2; j < 256; j += j)
        for (unsigned k = 1; k < j; ++k)
            elem_xor(&t->t[j + k], &t->t[j], &t->t[k]);
}

}  // namespace

void gf128mul_lle(gf128_be_elem* r, const gf128_be_elem* b)
{
    // Slot 2i holds r * x^i and slot 2i + 1 zero: each pair is one 32-byte
    // line, so which slot a bit selects does not show in cache timing.
    alignas(32) gf128_be_elem p[16] = {};
    p[0] = *r;
    for (unsigned i = 1; i < 8; ++i)
        gf128mul_x_lle(&p[2 * i], &p[2 * (i - 1)]);
    *r = {};
    auto* bytes = reinterpret_cast<const u8*>(b);
    for (unsigned i = 0;;) {
        u8 ch = bytes[15 - i];
        for (unsigned bit = 0; bit < 8; ++bit)
            elem_xor(r, r, &p[2 * bit + !(ch & (0x80 >> bit))]);
        // Leaves before the shift, as the last byte holds the lowest powers: 16 additions, 15
        // shifts.
        if (++i >= 16)
            break;
        gf128mul_x8_lle_ti(r);
    }
    crypto_wipe(p, sizeof p);
}

void gf128mul_bbe(gf128_be_elem* r, const gf128_be_elem* b)
{
    gf128_be_elem p[8];
    p[0] = *r;
    for (unsigned i = 1; i < 8; ++i)
        gf128mul_x_bbe(&p[i], &p[i - 1]);
    *r = {};
    auto* bytes = reinterpret_cast<const u8*>(b);
    for (unsigned i = 0;;) {
        u8 ch = bytes[i];
        // Bit 7 of a byte is x^7 in this order, so the mask 0x80 goes with p[7].
        for (unsigned bit = 0; bit < 8; ++bit)
            if (ch & (0x80 >> bit))
                elem_xor(r, r, &p[7 - bit]);
        if (++i >= 16)
            break;
        gf128mul_x8_bbe(r);
    }
    crypto_wipe(p, sizeof p);
}

void gf128mul_x8_ble(gf128_le_elem* r, const gf128_le_elem* x)
{
    u64 a = le64_to_cpu(x->a);
    u64 b = le64_to_cpu(x->b);
    u64 tt = gf128mul_tables.be[a >> 56];
    r->a = cpu_to_le64((a << 8) | (b >> 56));
    r->b = cpu_to_le64((b << 8) ^ tt);
}

gf128mul_table_4k* gf128mul_init_4k_lle(const gf128_be_elem* g)
{
    auto* t = static_cast<gf128mul_table_4k*>(kzalloc(sizeof(gf128mul_table_4k), GFP_KERNEL));
    if (!t)
        return nullptr;
    // Index 128 is x^0 in lle order and halving the index multiplies by x: t[64] is g x and t[1]
    // is g x^7.
    t->t[128] = *g;
    for (unsigned j = 64; j > 0; j >>= 1)
        gf128mul_x_lle(&t->t[j], &t->t[j + j]);
    fill_by_xor(t);
    return t;
}

gf128mul_table_4k* gf128mul_init_4k_bbe(const gf128_be_elem* g)
{
    auto* t = static_cast<gf128mul_table_4k*>(kzalloc(sizeof(gf128mul_table_4k), GFP_KERNEL));
    if (!t)
        return nullptr;
    // Index 1 is x^0 in bbe order, so doubling the index multiplies by x, up to t[128] = g x^7.
    t->t[1] = *g;
    for (unsigned j = 1; j <= 64; j <<= 1)
        gf128mul_x_bbe(&t->t[j + j], &t->t[j]);
    fill_by_xor(t);
    return t;
}

void gf128mul_4k_lle(gf128_be_elem* a, const gf128mul_table_4k* t)
{
    // ap reads a in place, so the product collects in r and a is written last.
    auto* ap = reinterpret_cast<const u8*>(a);
    gf128_be_elem r = t->t[ap[15]];
    for (int i = 14; i >= 0; --i) {
        gf128mul_x8_lle(&r);
        elem_xor(&r, &r, &t->t[ap[i]]);
    }
    *a = r;
}

void gf128mul_4k_bbe(gf128_be_elem* a, const gf128mul_table_4k* t)
{
    auto* ap = reinterpret_cast<const u8*>(a);
    gf128_be_elem r = t->t[ap[0]];
    for (int i = 1; i < 16; ++i) {
        gf128mul_x8_bbe(&r);
        elem_xor(&r, &r, &t->t[ap[i]]);
    }
    *a = r;
}

gf128mul_table_64k* gf128mul_init_64k_bbe(const gf128_be_elem* g)
{
    auto* t = static_cast<gf128mul_table_64k*>(kzalloc(sizeof(gf128mul_table_64k), GFP_KERNEL));
    if (!t)
        return nullptr;
    for (auto*& table : t->t) {
        table = static_cast<gf128mul_table_4k*>(kzalloc(sizeof(gf128mul_table_4k), GFP_KERNEL));
        if (!table) {
            // kzalloc left the slots not reached yet null, and kfree_sensitive ignores null.
            gf128mul_free_64k(t);
            return nullptr;
        }
    }
    t->t[0]->t[1] = *g;
    for (unsigned j = 1; j <= 64; j <<= 1)
        gf128mul_x_bbe(&t->t[0]->t[j + j], &t->t[0]->t[j]);
    for (unsigned i = 0;;) {
        fill_by_xor(t->t[i]);
        if (++i >= 16)
            break;
        // Table i is table i - 1 times x^8. Just the power-of-two entries are shifted; fill_by_xor
        // derives the rest on the next pass.
        for (unsigned j = 128; j > 0; j >>= 1) {
            t->t[i]->t[j] = t->t[i - 1]->t[j];
            gf128mul_x8_bbe(&t->t[i]->t[j]);
        }
    }
    return t;
}

void gf128mul_64k_bbe(gf128_be_elem* a, const gf128mul_table_64k* t)
{
    auto* ap = reinterpret_cast<const u8*>(a);
    // Byte 15 holds the lowest powers, so table i serves byte 15 - i.
    gf128_be_elem r = t->t[0]->t[ap[15]];
    for (unsigned i = 1; i < 16; ++i)
        elem_xor(&r, &r, &t->t[i]->t[ap[15 - i]]);
    *a = r;
}

// Wipes the tables as it frees them, since their entries are multiples of g. t itself must not be
// null.
void gf128mul_free_64k(gf128mul_table_64k* t)
{
    for (auto* table : t->t)
        kfree_sensitive(table);
    kfree_sensitive(t);
}

EXPORT_SYMBOL(gf128mul_4k_bbe);
EXPORT_SYMBOL(gf128mul_64k_bbe);
EXPORT_SYMBOL(gf128mul_bbe);
EXPORT_SYMBOL(gf128mul_free_64k);
EXPORT_SYMBOL(gf128mul_init_4k_bbe);
EXPORT_SYMBOL(gf128mul_init_64k_bbe);
EXPORT_SYMBOL(gf128mul_lle);
EXPORT_SYMBOL(gf128mul_x8_ble);

}  // namespace orvek
