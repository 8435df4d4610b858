// Report records: the fixed-layout payloads of the netlink attributes that
// describe an algorithm of each kind. Text fields are NUL-padded; numbers
// are in host order.
#pragma once

#include <orvek/types.h>

namespace orvek {

// Sets the offset of whatever follows a text field, so a new value breaks the size asserts below;
// being a multiple of 4, it leaves no gap before a u32.
constexpr unsigned CRYPTO_MAX_NAME = 64;

// Attribute types.
enum crypto_report_attr : int {
    // Readers pick the record layout by this number, so values stay explicit and the gaps at 8 and
    // 10 must not be closed by renumbering.
    CRYPTOCFGA_REPORT_HASH = 3,
    CRYPTOCFGA_REPORT_BLKCIPHER = 4,
    CRYPTOCFGA_REPORT_AEAD = 5,
    CRYPTOCFGA_REPORT_COMPRESS = 6,
    CRYPTOCFGA_REPORT_RNG = 7,
    CRYPTOCFGA_REPORT_AKCIPHER = 9,
    CRYPTOCFGA_REPORT_ACOMP = 11,
};

struct crypto_report_hash {
    char type[CRYPTO_MAX_NAME];
    u32 blocksize;
    u32 digestsize;
};
static_assert(sizeof(crypto_report_hash) == 72);

struct crypto_report_blkcipher {
    char type[CRYPTO_MAX_NAME];
    char geniv[CRYPTO_MAX_NAME];
    u32 blocksize;
    u32 min_keysize;
    u32 max_keysize;
    u32 ivsize;
};
static_assert(sizeof(crypto_report_blkcipher) == 144);

// 2 * 64 + 3 * 4 = 140, a multiple of 4 but not of 8: a u64 member could bring in padding.
struct crypto_report_aead {
    char type[CRYPTO_MAX_NAME];
    char geniv[CRYPTO_MAX_NAME];
    u32 blocksize;
    u32 maxauthsize;
    u32 ivsize;
};
static_assert(sizeof(crypto_report_aead) == 140);

struct crypto_report_comp {
    char type[CRYPTO_MAX_NAME];
};
static_assert(sizeof(crypto_report_comp) == 64);

struct crypto_report_rng {
    char type[CRYPTO_MAX_NAME];
    u32 seedsize;
};
static_assert(sizeof(crypto_report_rng) == 68);

// Same bytes as the comp and acomp records; only the attribute type tells them apart.
struct crypto_report_akcipher {
    char type[CRYPTO_MAX_NAME];
};
static_assert(sizeof(crypto_report_akcipher) == 64);

struct crypto_report_acomp {
    char type[CRYPTO_MAX_NAME];
};
static_assert(sizeof(crypto_report_acomp) == 64);

}  // namespace orvek
