// The AES key schedule and the library's block functions. The block
// functions index only the 256-byte S-box (or its inverse) and compute
// MixColumns on whole words, and they load every 64-byte stretch of the
// box before the first data-dependent lookup, so that the lookups do not
// show in cache timing.
#include <orvek/bitops.h>
#include <orvek/byteorder.h>
#include <orvek/crypto/aes.h>
#include <orvek/crypto/aes_sbox.h>
#include <orvek/errno.h>
#include <orvek/export.h>

#include "crypto_internal.h"

namespace orvek {

namespace {

constexpr const u8 (&aes_sbox)[256] = aes_gf::boxes.fwd;
constexpr const u8 (&aes_inv_sbox)[256] = aes_gf::boxes.inv;

// The pre-touch groups: four entries per input word whose XOR is zero, one
// in each 64-byte stretch of the box.
constexpr u8 enc_touch[4][4] = {{0, 64, 134, 195}, {16, 82, 158, 221}, {32, 96, 160, 234}, {48, 112, 186, 241}};
constexpr u8 dec_touch[4][4] = {{0, 64, 129, 200}, {16, 83, 150, 212}, {32, 96, 160, 236}, {48, 112, 187, 247}};

constexpr bool touch_groups_cancel(const u8 (&box)[256], const u8 (&groups)[4][4])
{
    for (const auto& g : groups)
        if (box[g[0]] ^ box[g[1]] ^ box[g[2]] ^ box[g[3]])
            return false;
    return true;
}
static_assert(touch_groups_cancel(aes_gf::boxes.fwd, enc_touch) && touch_groups_cancel(aes_gf::boxes.inv, dec_touch));

// The four bytes of w multiplied by x (and by x^2) in GF(2^8).
inline u32 mul_by_x(u32 w) { return ((w & 0x7f7f7f7f) << 1) ^ (((w & 0x80808080) >> 7) * 0x1b); }
inline u32 mul_by_x2(u32 w)
{
    return ((w & 0x3f3f3f3f) << 2) ^ (((w & 0x80808080) >> 7) * 0x36) ^ (((w & 0x40404040) >> 6) * 0x1b);
}

// MixColumns of one column held as a little-endian word (row 0 in the low byte).
inline u32 mix_columns(u32 x)
{
    u32 y = mul_by_x(x) ^ ror32(x, 16);
    return y ^ ror32(x ^ y, 8);
}

// InvMixColumns = MixColumns after multiplying by (x^2 + 1) + x^2 (x^2 + 1)
// rotated, which is (4x^2 + 5) per byte pair.
inline u32 inv_mix_columns(u32 x)
{
    u32 y = mul_by_x2(x);
    return mix_columns(x ^ y ^ ror32(y, 16));
}

inline u32 subw(const u8* box, u32 w)
{
    return u32(box[w & 0xff]) | u32(box[(w >> 8) & 0xff]) << 8 | u32(box[(w >> 16) & 0xff]) << 16 |
           u32(box[w >> 24]) << 24;
}

// SubBytes and ShiftRows for output column pos.
inline u32 subshift(const u8* box, const u32* in, int pos)
{
    return u32(box[in[pos] & 0xff]) ^ u32(box[(in[(pos + 1) % 4] >> 8) & 0xff]) << 8 ^
           u32(box[(in[(pos + 2) % 4] >> 16) & 0xff]) << 16 ^ u32(box[in[(pos + 3) % 4] >> 24]) << 24;
}

inline u32 inv_subshift(const u8* box, const u32* in, int pos)
{
    return u32(box[in[pos] & 0xff]) ^ u32(box[(in[(pos + 3) % 4] >> 8) & 0xff]) << 8 ^
           u32(box[(in[(pos + 2) % 4] >> 16) & 0xff]) << 16 ^ u32(box[in[(pos + 1) % 4] >> 24]) << 24;
}

// The box through a pointer the compiler cannot see into, so that the
// pre-touch loads are made although their XOR is known to be zero.
inline const u8* opaque_box(const u8* box)
{
    __asm__("" : "+r"(box));
    return box;
}

void pre_touch(const u8* box, const u8 (&groups)[4][4], u32* st)
{
    for (int i = 0; i < 4; ++i)
        st[i] ^= u32(box[groups[i][0]]) ^ box[groups[i][1]] ^ box[groups[i][2]] ^ box[groups[i][3]];
}

}  // namespace

int aes_expandkey(aes_key_schedule* ctx, const u8* in_key, unsigned key_len)
{
    if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
        return -EINVAL;
    unsigned kwords = key_len / 4;
    ctx->key_length = key_len;
    for (unsigned i = 0; i < kwords; ++i)
        ctx->key_enc[i] = get_unaligned_le32(in_key + 4 * i);
    u32 rc = 1;
    for (unsigned i = 0; i < 10; ++i, rc = mul_by_x(rc)) {
        u32* rki = ctx->key_enc + i * kwords;
        u32* rko = rki + kwords;
        rko[0] = ror32(subw(aes_sbox, rki[kwords - 1]), 8) ^ rc ^ rki[0];
        rko[1] = rko[0] ^ rki[1];
        rko[2] = rko[1] ^ rki[2];
        rko[3] = rko[2] ^ rki[3];
        if (key_len == AES_KEYSIZE_192) {
            if (i >= 7)
                break;
            rko[4] = rko[3] ^ rki[4];
            rko[5] = rko[4] ^ rki[5];
        } else if (key_len == AES_KEYSIZE_256) {
            if (i >= 6)
                break;
            rko[4] = subw(aes_sbox, rko[3]) ^ rki[4];
            rko[5] = rko[4] ^ rki[5];
            rko[6] = rko[5] ^ rki[6];
            rko[7] = rko[6] ^ rki[7];
        } else if (i >= 9) {
            break;
        }
    }
    // The equivalent inverse cipher: the round keys in reverse order, the
    // middle ones through InvMixColumns.
    unsigned n = key_len + 28;
    const u32* src = ctx->key_enc + n - 4;
    u32* dst = ctx->key_dec;
    for (unsigned j = 0; j < 4; ++j)
        dst[j] = src[j];
    for (unsigned i = 4; i < n - 4; i += 4) {
        src -= 4;
        for (unsigned j = 0; j < 4; ++j)
            dst[i + j] = inv_mix_columns(src[j]);
    }
    for (unsigned j = 0; j < 4; ++j)
        dst[n - 4 + j] = ctx->key_enc[j];
    return 0;
}

void aes_encrypt(const aes_key_schedule* ctx, u8* out, const u8* in)
{
    const u8* box = opaque_box(aes_sbox);
    const u32* rkp = ctx->key_enc + 4;
    int rounds = 6 + int(ctx->key_length / 4);
    u32 st0[4], st1[4];
    for (int i = 0; i < 4; ++i)
        st0[i] = get_unaligned_le32(in + 4 * i) ^ ctx->key_enc[i];
    pre_touch(box, enc_touch, st0);
    for (int round = 0;; round += 2, rkp += 8) {
        for (int i = 0; i < 4; ++i)
            st1[i] = mix_columns(subshift(box, st0, i)) ^ rkp[i];
        if (round == rounds - 2)
            break;
        for (int i = 0; i < 4; ++i)
            st0[i] = mix_columns(subshift(box, st1, i)) ^ rkp[4 + i];
    }
    for (int i = 0; i < 4; ++i)
        put_unaligned_le32(subshift(box, st1, i) ^ rkp[4 + i], out + 4 * i);
    crypto_wipe(st0, sizeof st0);
    crypto_wipe(st1, sizeof st1);
}

void aes_decrypt(const aes_key_schedule* ctx, u8* out, const u8* in)
{
    const u8* box = opaque_box(aes_inv_sbox);
    const u32* rkp = ctx->key_dec + 4;
    int rounds = 6 + int(ctx->key_length / 4);
    u32 st0[4], st1[4];
    for (int i = 0; i < 4; ++i)
        st0[i] = get_unaligned_le32(in + 4 * i) ^ ctx->key_dec[i];
    pre_touch(box, dec_touch, st0);
    for (int round = 0;; round += 2, rkp += 8) {
        for (int i = 0; i < 4; ++i)
            st1[i] = inv_mix_columns(inv_subshift(box, st0, i)) ^ rkp[i];
        if (round == rounds - 2)
            break;
        for (int i = 0; i < 4; ++i)
            st0[i] = inv_mix_columns(inv_subshift(box, st1, i)) ^ rkp[4 + i];
    }
    for (int i = 0; i < 4; ++i)
        put_unaligned_le32(inv_subshift(box, st1, i) ^ rkp[4 + i], out + 4 * i);
    crypto_wipe(st0, sizeof st0);
    crypto_wipe(st1, sizeof st1);
}

EXPORT_SYMBOL(aes_decrypt);
EXPORT_SYMBOL(aes_encrypt);

}  // namespace orvek
