// The user records and control request numbers of the MTD character
// devices (major 90). Fields are in the machine's byte order; pointers are
// 32-bit user addresses, zero-extended in the 64-bit fields.
#pragma once

#include <orvek/types.h>

namespace orvek {

// The named pad bytes put flags at offset 4 and the fields run on without holes: six 4-byte slots,
// then padding at 24, for 32 bytes. The 32-bit size cannot hold an mtd_device size of 4 GiB or
// more.
struct mtdchar_info {
    u8 type;
    u8 pad[3];
    u32 flags;
    u32 size;
    u32 erasesize;
    u32 writesize;
    u32 oobsize;
    u64 padding;
};
static_assert(sizeof(mtdchar_info) == 32);

struct mtdchar_range {
    u32 start;
    u32 length;
};
static_assert(sizeof(mtdchar_range) == 8);

// Needed for ranges beyond the 32-bit offsets of mtdchar_range.
struct mtdchar_range64 {
    u64 start;
    u64 length;
};
static_assert(sizeof(mtdchar_range64) == 16);

struct mtdchar_oob_req {
    u32 start;
    u32 length;
    u32 ptr;
};
static_assert(sizeof(mtdchar_oob_req) == 12);

struct mtdchar_oob_req64 {
    u64 start;
    // Keeps length at offset 12 and usr_ptr on an 8-byte boundary at 16, with no hidden hole.
    u32 pad;
    u32 length;
    u64 usr_ptr;
};
static_assert(sizeof(mtdchar_oob_req64) == 24);

struct mtdchar_region_req {
    u32 offset;
    u32 erasesize;
    u32 numblocks;
    u32 regionindex;
};
static_assert(sizeof(mtdchar_region_req) == 16);

struct mtdchar_oobsel {
    u32 useecc;
    u32 eccbytes;
    u32 oobfree[8][2];
    u32 eccpos[32];
};
static_assert(sizeof(mtdchar_oobsel) == 200);

struct mtdchar_oobfree {
    u32 offset;
    u32 length;
};

// Fixed arrays bound what can be described: 64 ECC positions and 8 free regions. The size is 4 +
// 64 x 4 + 4 + 8 x 8 = 328.
struct mtdchar_ecclayout {
    u32 eccbytes;
    u32 eccpos[64];
    u32 oobavail;
    mtdchar_oobfree oobfree[8];
};
static_assert(sizeof(mtdchar_ecclayout) == 328);

struct mtdchar_write_req {
    u64 start;
    u64 len;
    u64 ooblen;
    u64 usr_data;
    u64 usr_oob;
    u8 mode;
    // Names the tail that 8-byte alignment would add anyway: 40 + 1 + 7 = 48.
    u8 padding[7];
};
static_assert(sizeof(mtdchar_write_req) == 48);

struct mtdchar_read_req_ecc_stats {
    u32 uncorrectable_errors;
    u32 corrected_bitflips;
    u32 max_bitflips;
};

// Up to padding the layout equals mtdchar_write_req, so the statistics start at 48. They take 12
// bytes, and pad brings the total to 64.
struct mtdchar_read_req {
    u64 start;
    u64 len;
    u64 ooblen;
    u64 usr_data;
    u64 usr_oob;
    u8 mode;
    u8 padding[7];
    mtdchar_read_req_ecc_stats ecc_stats;
    u32 pad;
};
static_assert(sizeof(mtdchar_read_req) == 64);
static_assert(offsetof(mtdchar_read_req, ecc_stats) == 48);

// Access modes of an open file (MTDIOC_FILE_MODE, MTDIOC_OTP_SELECT).
constexpr int MTD_FILE_MODE_NORMAL = 0;
constexpr int MTD_FILE_MODE_OTP_FACTORY = 1;
constexpr int MTD_FILE_MODE_OTP_USER = 2;
constexpr int MTD_FILE_MODE_RAW = 3;

// Bits 16 to 28 of a request number hold the size of its record: 0x40204d01 has 0x20, the 32 bytes
// of mtdchar_info. Resizing a record therefore makes its number disagree with it.
constexpr unsigned MTDIOC_GET_INFO = 0x40204d01;
constexpr unsigned MTDIOC_ERASE = 0x80084d02;
constexpr unsigned MTDIOC_WRITE_OOB = 0xc00c4d03;
constexpr unsigned MTDIOC_READ_OOB = 0xc00c4d04;
constexpr unsigned MTDIOC_LOCK = 0x80084d05;
constexpr unsigned MTDIOC_UNLOCK = 0x80084d06;
constexpr unsigned MTDIOC_REGION_COUNT = 0x40044d07;
constexpr unsigned MTDIOC_REGION_INFO = 0xc0104d08;
constexpr unsigned MTDIOC_OOB_SEL = 0x40c84d0a;
constexpr unsigned MTDIOC_IS_BAD = 0x80084d0b;
constexpr unsigned MTDIOC_MARK_BAD = 0x80084d0c;
constexpr unsigned MTDIOC_OTP_SELECT = 0x40044d0d;
constexpr unsigned MTDIOC_OTP_COUNT = 0x80044d0e;
constexpr unsigned MTDIOC_OTP_INFO = 0x800c4d0f;
constexpr unsigned MTDIOC_OTP_LOCK = 0x400c4d10;
// Size field 0x148 is 328, the size of mtdchar_ecclayout.
constexpr unsigned MTDIOC_ECC_LAYOUT = 0x41484d11;
// Size field 0x10 matches the 16 bytes asserted for mtd_ecc_stats.
constexpr unsigned MTDIOC_ECC_STATS = 0x40104d12;
// The size field is zero, so the number describes no record.
constexpr unsigned MTDIOC_FILE_MODE = 0x20004d13;
constexpr unsigned MTDIOC_ERASE64 = 0x80104d14;
constexpr unsigned MTDIOC_WRITE_OOB64 = 0xc0184d15;
constexpr unsigned MTDIOC_READ_OOB64 = 0xc0184d16;
constexpr unsigned MTDIOC_IS_LOCKED = 0x40084d17;
constexpr unsigned MTDIOC_WRITE = 0xc0304d18;
constexpr unsigned MTDIOC_OTP_ERASE = 0x800c4d19;
constexpr unsigned MTDIOC_READ = 0xc0404d1a;

}  // namespace orvek
