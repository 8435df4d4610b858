// AES (128-, 192- and 256-bit keys): the key schedule shared by every AES
// user, the library's single-block functions, which look up only the
// 256-byte S-boxes and touch all of them first, and the round tables of
// the table-driven cipher "aes-generic".
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct crypto_tfm;

constexpr unsigned AES_BLOCK_SIZE = 16;
constexpr unsigned AES_MIN_KEY_SIZE = 16;
constexpr unsigned AES_MAX_KEY_SIZE = 32;
constexpr unsigned AES_KEYSIZE_128 = 16;
constexpr unsigned AES_KEYSIZE_192 = 24;
constexpr unsigned AES_KEYSIZE_256 = 32;
constexpr unsigned AES_MAX_KEYLENGTH_U32 = 60;

// Round keys hold the key bytes in little-endian word order (key byte 0 is
// the low byte of word 0). key_dec is the equivalent inverse cipher's
// schedule.
struct aes_key_schedule {
    u32 key_enc[AES_MAX_KEYLENGTH_U32];
    u32 key_dec[AES_MAX_KEYLENGTH_U32];
    u32 key_length;  // 16, 24 or 32
};

ORVEK_C_BEGIN
// 0, or -EINVAL when key_len is not 16, 24 or 32 (ctx is then untouched).
int aes_expandkey(aes_key_schedule* ctx, const u8* in_key, unsigned key_len);
// One block; out may equal in.
void aes_encrypt(const aes_key_schedule* ctx, u8* out, const u8* in);
void aes_decrypt(const aes_key_schedule* ctx, u8* out, const u8* in);

// The forward and inverse round tables: four 256-word tables each, the
// second to fourth the first rotated left by 8, 16 and 24 bits.
extern const u32 crypto_ft_tab[4][256];
extern const u32 crypto_it_tab[4][256];
// The "aes" cipher's operations, for other ciphers built on it.
int crypto_aes_set_key(crypto_tfm* tfm, const u8* in_key, unsigned key_len);
ORVEK_C_END

}  // namespace orvek
