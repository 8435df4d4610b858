// Multiplication in GF(2^128) modulo x^128 + x^7 + x^2 + x + 1, in the
// three bit orders that users store elements in:
// - bbe: the 16 bytes are a big-endian 128-bit number whose bit i is the
//   coefficient of x^i;
// - lle: bit-reflected, x^0 the top bit of byte 0 and x^127 the low bit of
//   byte 15 (the order of GHASH);
// - ble: the 16 bytes are a little-endian 128-bit number (the order of XTS).
// The table forms trade 4 KiB (or 64 KiB) per multiplier g for speed; the
// tables are built with GFP_KERNEL and may sleep.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// The two halves as big-endian words, bytes 0-7 first (lle and bbe).
struct gf128_be_elem {
    be64 a;
    be64 b;
};
// The two halves as little-endian words, the low half (bytes 0-7) first (ble).
struct gf128_le_elem {
    le64 b;
    le64 a;
};
static_assert(sizeof(gf128_be_elem) == 16 && sizeof(gf128_le_elem) == 16);

// The products of one element g by every byte value, in one bit order.
struct gf128mul_table_4k {
    gf128_be_elem t[256];
};
// Table i holds the products for byte position i.
struct gf128mul_table_64k {
    gf128mul_table_4k* t[16];
};

ORVEK_C_BEGIN
// r = r * b in lle order, in time independent of the values.
void gf128mul_lle(gf128_be_elem* r, const gf128_be_elem* b);
// r = r * b in bbe order.
void gf128mul_bbe(gf128_be_elem* r, const gf128_be_elem* b);
// r = x * x^8 in ble order.
void gf128mul_x8_ble(gf128_le_elem* r, const gf128_le_elem* x);

// A new table for g, or null when memory is short; freed by its owner with
// kfree_sensitive.
gf128mul_table_4k* gf128mul_init_4k_lle(const gf128_be_elem* g);
gf128mul_table_4k* gf128mul_init_4k_bbe(const gf128_be_elem* g);
// a = a * g.
void gf128mul_4k_lle(gf128_be_elem* a, const gf128mul_table_4k* t);
void gf128mul_4k_bbe(gf128_be_elem* a, const gf128mul_table_4k* t);

// A new 64k table for g, or null (nothing is left allocated then).
gf128mul_table_64k* gf128mul_init_64k_bbe(const gf128_be_elem* g);
// a = a * g.
void gf128mul_64k_bbe(gf128_be_elem* a, const gf128mul_table_64k* t);
// Wipes and frees the 16 tables and the pointer array.
void gf128mul_free_64k(gf128mul_table_64k* t);
ORVEK_C_END

}  // namespace orvek
