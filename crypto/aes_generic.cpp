// The "aes" single-block cipher: the library's key schedule and
// table-driven rounds. Each round looks up one 32-bit word per state byte
// in four 1 KiB tables that fold SubBytes, ShiftRows and MixColumns
// together. The tables are computed from the S-box when compiling.
#include <orvek/byteorder.h>
#include <orvek/crypto/aes.h>
#include <orvek/crypto/aes_sbox.h>
#include <orvek/crypto/algapi.h>
#include <orvek/export.h>
#include <orvek/init.h>

#include "internal.h"

namespace orvek {

namespace {

using aes_gf::boxes;
using aes_gf::mul;

// The zero case is separate because a shift of a 32-bit value by 32 is undefined, and table 0 asks
// for a rotation by 0.
constexpr u32 rol(u32 v, unsigned s) { return s ? (v << s) | (v >> (32 - s)) : v; }

// Forward round: 2S, S, S, 3S from the low byte up; inverse: 14Si, 9Si,
// 13Si, 11Si. Table k is table 0 rotated left by 8k bits.
constexpr u32 ft_entry(unsigned k, unsigned x)
{
    u8 s = boxes.fwd[x];
    // For x = 0 the S-box gives 0x63; doubled that is 0xc6 and tripled 0xa5, so the table 0 word
    // is 0xa56363c6.
    return rol(u32(mul(s, 2)) | u32(s) << 8 | u32(s) << 16 | u32(mul(s, 3)) << 24, 8 * k);
}
// For the last round, which has no MixColumns: the bare S-box byte, placed in byte k of the word.
constexpr u32 fl_entry(unsigned k, unsigned x) { return u32(boxes.fwd[x]) << (8 * k); }
constexpr u32 it_entry(unsigned k, unsigned x)
{
    u8 s = boxes.inv[x];
    return rol(u32(mul(s, 14)) | u32(mul(s, 9)) << 8 | u32(mul(s, 13)) << 16 | u32(mul(s, 11)) << 24, 8 * k);
}
constexpr u32 il_entry(unsigned k, unsigned x) { return u32(boxes.inv[x]) << (8 * k); }

// These macros spell out the 256 indices of each table as constant expressions, 4, 16 and 64 at a
// time.
#define AES_T4(f, k, i) f(k, (i)), f(k, (i) + 1), f(k, (i) + 2), f(k, (i) + 3)
#define AES_T16(f, k, i) AES_T4(f, k, i), AES_T4(f, k, (i) + 4), AES_T4(f, k, (i) + 8), AES_T4(f, k, (i) + 12)
#define AES_T64(f, k, i) AES_T16(f, k, i), AES_T16(f, k, (i) + 16), AES_T16(f, k, (i) + 32), AES_T16(f, k, (i) + 48)
#define AES_T256(f, k) {AES_T64(f, k, 0), AES_T64(f, k, 64), AES_T64(f, k, 128), AES_T64(f, k, 192)}
#define AES_TABLES(f) {AES_T256(f, 0), AES_T256(f, 1), AES_T256(f, 2), AES_T256(f, 3)}

// Each 1 KiB table starts on a 64-byte boundary.
alignas(64) constexpr u32 crypto_fl_tab[4][256] = AES_TABLES(fl_entry);
alignas(64) constexpr u32 crypto_il_tab[4][256] = AES_TABLES(il_entry);

}  // namespace

// The two full-round tables stand outside the unnamed namespace because they are exported below.
alignas(64) constexpr u32 crypto_ft_tab[4][256] = AES_TABLES(ft_entry);
alignas(64) constexpr u32 crypto_it_tab[4][256] = AES_TABLES(it_entry);

#undef AES_TABLES
#undef AES_T256
#undef AES_T64
#undef AES_T16
#undef AES_T4

static_assert(crypto_ft_tab[0][0] == 0xa56363c6 && crypto_it_tab[0][0] == 0x50a7f451);
// Checks the rotation: 0xa56363c6 turned left by 8 bits is 0x6363c6a5. The second value is the
// S-box byte 0x7c moved to the top byte.
static_assert(crypto_ft_tab[1][0] == 0x6363c6a5 && crypto_fl_tab[3][1] == 0x7c000000);

namespace {

inline unsigned byte(u32 w, unsigned n) { return (w >> (8 * n)) & 0xff; }

// One round into bo from bi with the next four round-key words at *kp.
template <const u32 (&T)[4][256], bool inverse>
inline void aes_round(u32* bo, const u32* bi, const u32*& kp)
{
    for (unsigned n = 0; n < 4; ++n) {
        // ShiftRows is done by picking each byte from a different column. For n = 0 the forward
        // round reads columns 0, 1, 2, 3 and the inverse 0, 3, 2, 1; row 2 moves by two columns
        // either way.
        unsigned n1 = inverse ? (n + 3) & 3 : (n + 1) & 3;
        unsigned n3 = inverse ? (n + 1) & 3 : (n + 3) & 3;
        // Every output word draws on all four input words, so bo and bi must be different arrays.
        bo[n] = T[0][byte(bi[n], 0)] ^ T[1][byte(bi[n1], 1)] ^ T[2][byte(bi[(n + 2) & 3], 2)] ^
                T[3][byte(bi[n3], 3)] ^ kp[n];
    }
    kp += 4;
}

// The rounds alternate between b0 and b1, in pairs that leave the state in b0. The input is read
// completely before any output is written, so out may be the same buffer as in.
template <const u32 (&T)[4][256], const u32 (&L)[4][256], bool inverse>
void aes_crypt(const u32* keys, u32 key_length, u8* out, const u8* in)
{
    u32 b0[4], b1[4];
    // The first four key words are mixed into the input below, so the rounds start at the fifth.
    const u32* kp = keys + 4;
    for (unsigned i = 0; i < 4; ++i)
        b0[i] = get_unaligned_le32(in + 4 * i) ^ keys[i];
    // A 32-byte key takes both optional pairs and a 24-byte key only the second. With the eight
    // rounds of the loop and the two after it, that makes 14, 12 or 10 rounds.
    if (key_length > 24) {
        aes_round<T, inverse>(b1, b0, kp);
        aes_round<T, inverse>(b0, b1, kp);
    }
    if (key_length > 16) {
        aes_round<T, inverse>(b1, b0, kp);
        aes_round<T, inverse>(b0, b1, kp);
    }
    for (unsigned r = 0; r < 4; ++r) {
        aes_round<T, inverse>(b1, b0, kp);
        aes_round<T, inverse>(b0, b1, kp);
    }
    aes_round<T, inverse>(b1, b0, kp);
    // The final round uses the table without MixColumns and leaves the result in b0.
    aes_round<L, inverse>(b0, b1, kp);
    for (unsigned i = 0; i < 4; ++i)
        put_unaligned_le32(b0[i], out + 4 * i);
}

void crypto_aes_encrypt(crypto_tfm* tfm, u8* out, const u8* in)
{
    auto* ctx = static_cast<const aes_key_schedule*>(crypto_tfm_ctx(tfm));
    aes_crypt<crypto_ft_tab, crypto_fl_tab, false>(ctx->key_enc, ctx->key_length, out, in);
}

void crypto_aes_decrypt(crypto_tfm* tfm, u8* out, const u8* in)
{
    auto* ctx = static_cast<const aes_key_schedule*>(crypto_tfm_ctx(tfm));
    // The rounds walk key_dec forwards too, so that schedule must already be in decryption order,
    // with its middle round keys put through the inverse MixColumns to match the tables.
    aes_crypt<crypto_it_tab, crypto_il_tab, true>(ctx->key_dec, ctx->key_length, out, in);
}

// An align_mask of 0 is possible because the rounds load and store the blocks with unaligned
// accessors.
crypto_alg aes_alg = {
    .flags = ALG_KIND_CIPHER,
    .block_size = AES_BLOCK_SIZE,
    .ctx_size = sizeof(aes_key_schedule),
    .align_mask = 0,
    .priority = 100,
    .name = "aes",
    .driver_name = "aes-generic",
    .cipher = {.min_keysize = AES_MIN_KEY_SIZE, .max_keysize = AES_MAX_KEY_SIZE, .setkey = crypto_aes_set_key,
               .encrypt = crypto_aes_encrypt, .decrypt = crypto_aes_decrypt},
};

}  // namespace

// Fills both schedules and the key_length that selects the number of rounds, so it must succeed
// before either direction is used.
int crypto_aes_set_key(crypto_tfm* tfm, const u8* in_key, unsigned key_len)
{
    return aes_expandkey(static_cast<aes_key_schedule*>(crypto_tfm_ctx(tfm)), in_key, key_len);
}

__init int aes_init() { return crypto_register_alg(&aes_alg); }

EXPORT_SYMBOL(crypto_aes_set_key);
EXPORT_SYMBOL(crypto_ft_tab);
EXPORT_SYMBOL(crypto_it_tab);

}  // namespace orvek
