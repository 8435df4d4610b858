// The on-flash records of UBI: the erase-counter header at the start of
// every physical eraseblock, the volume-identifier header at the VID header
// offset, and the volume-table record of the layout volume. Integers are
// big-endian; every record ends in a CRC over the bytes before it, taken
// with crc32_le from the seed 0xFFFFFFFF and without a final inversion.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/types.h>

namespace orvek {

constexpr u32 UBI_EC_HDR_MAGIC = 0x55424923;   // "UBI#"
constexpr u32 UBI_VID_HDR_MAGIC = 0x55424921;  // "UBI!"
constexpr u8 UBI_VERSION = 1;
constexpr u32 UBI_CRC32_INIT = 0xFFFFFFFFu;
constexpr int UBI_MAX_ERASECOUNTER = 0x7FFFFFFF;

constexpr u8 UBI_VID_DYNAMIC = 1;
constexpr u8 UBI_VID_STATIC = 2;

constexpr u8 UBI_COMPAT_DELETE = 1;
constexpr u8 UBI_COMPAT_RO = 2;
constexpr u8 UBI_COMPAT_PRESERVE = 4;
constexpr u8 UBI_COMPAT_REJECT = 5;

constexpr int UBI_MAX_VOLUMES = 128;
constexpr int UBI_INTERNAL_VOL_START = 0x7FFFFFFF - 4096;
constexpr int UBI_LAYOUT_VOLUME_ID = UBI_INTERNAL_VOL_START;
constexpr int UBI_LAYOUT_VOLUME_EBS = 2;
constexpr u8 UBI_LAYOUT_VOLUME_COMPAT = UBI_COMPAT_REJECT;
constexpr int UBI_FM_SB_VOLUME_ID = UBI_INTERNAL_VOL_START + 1;
constexpr int UBI_FM_DATA_VOLUME_ID = UBI_INTERNAL_VOL_START + 2;

constexpr int UBI_VOL_NAME_MAX = 127;
constexpr u8 UBI_VTBL_AUTORESIZE_FLG = 0x01;
constexpr u8 UBI_VTBL_SKIP_CRC_CHECK_FLG = 0x02;

struct ubi_ec_hdr {
    be32 magic;
    u8 version;
    u8 padding1[3];
    be64 ec;
    be32 vid_hdr_offset;
    be32 data_offset;
    be32 image_seq;
    u8 padding2[32];
    be32 hdr_crc;
} __attribute__((packed));

struct ubi_vid_hdr {
    be32 magic;
    u8 version;
    u8 vol_type;
    u8 copy_flag;
    u8 compat;
    be32 vol_id;
    be32 lnum;
    u8 padding1[4];
    be32 data_size;
    be32 used_ebs;
    be32 data_pad;
    be32 data_crc;
    u8 padding2[4];
    be64 sqnum;
    u8 padding3[12];
    be32 hdr_crc;
} __attribute__((packed));

struct ubi_vtbl_record {
    be32 reserved_pebs;
    be32 alignment;
    be32 data_pad;
    u8 vol_type;
    u8 upd_marker;
    be16 name_len;
    char name[UBI_VOL_NAME_MAX + 1];
    u8 flags;
    u8 padding[23];
    be32 crc;
} __attribute__((packed));

constexpr int UBI_EC_HDR_SIZE = 64;
constexpr int UBI_VID_HDR_SIZE = 64;
constexpr int UBI_EC_HDR_SIZE_CRC = UBI_EC_HDR_SIZE - 4;
constexpr int UBI_VID_HDR_SIZE_CRC = UBI_VID_HDR_SIZE - 4;
constexpr int UBI_VTBL_RECORD_SIZE = 172;
constexpr int UBI_VTBL_RECORD_SIZE_CRC = UBI_VTBL_RECORD_SIZE - 4;

static_assert(sizeof(ubi_ec_hdr) == UBI_EC_HDR_SIZE);
static_assert(sizeof(ubi_vid_hdr) == UBI_VID_HDR_SIZE);
static_assert(sizeof(ubi_vtbl_record) == UBI_VTBL_RECORD_SIZE);
static_assert(__builtin_offsetof(ubi_ec_hdr, ec) == 8 && __builtin_offsetof(ubi_ec_hdr, image_seq) == 24);
static_assert(__builtin_offsetof(ubi_vid_hdr, data_size) == 20 && __builtin_offsetof(ubi_vid_hdr, sqnum) == 40);
static_assert(__builtin_offsetof(ubi_vtbl_record, flags) == 144 && __builtin_offsetof(ubi_vtbl_record, crc) == 168);

}  // namespace orvek
