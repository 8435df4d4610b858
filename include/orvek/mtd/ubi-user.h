/*
 * The records and request numbers of the UBI device nodes: the control node
 * "ubi_ctrl" (attach, detach), the node of each UBI device (volumes, PEB
 * checks) and the node of each volume (update, LEB calls, properties, block
 * devices). Integers are in the machine's byte order. Plain C, so that the
 * kernel and the board's user programs read the same layout.
 */
#pragma once

#ifdef __cplusplus
#include <cstdint>
namespace orvek {
#define ORVEK_UBI_USER_SIZE(rec, n) static_assert(sizeof(rec) == (n), #rec)
#else
#include <stdint.h>
#define ORVEK_UBI_USER_SIZE(rec, n) _Static_assert(sizeof(rec) == (n), #rec)
#endif

/* Requests of the UBI device nodes. */
static const unsigned int UBI_CMD_MKVOL = 0x80986F00u;
static const unsigned int UBI_CMD_RMVOL = 0x80046F01u;
static const unsigned int UBI_CMD_RSVOL = 0x800C6F02u;
static const unsigned int UBI_CMD_RNVOL = 0x91106F03u;
static const unsigned int UBI_CMD_RPEB = 0x80046F04u;
static const unsigned int UBI_CMD_SPEB = 0x80046F05u;
/* Requests of the control node. */
static const unsigned int UBI_CMD_ATTACH = 0x80186F40u;
static const unsigned int UBI_CMD_DETACH = 0x80046F41u;
/* Requests of the volume nodes. */
static const unsigned int UBI_CMD_VOLUP = 0x80084F00u;
static const unsigned int UBI_CMD_LEB_ERASE = 0x80044F01u;
static const unsigned int UBI_CMD_LEB_CHANGE = 0x80044F02u; /* reads 16 bytes */
static const unsigned int UBI_CMD_LEB_MAP = 0x80084F03u;
static const unsigned int UBI_CMD_LEB_UNMAP = 0x80044F04u;
static const unsigned int UBI_CMD_LEB_ISMAP = 0x40044F05u;
static const unsigned int UBI_CMD_SETVOLPROP = 0x80104F06u;
static const unsigned int UBI_CMD_BLK_CREATE = 0x80804F07u;
static const unsigned int UBI_CMD_BLK_REMOVE = 0x20004F08u;

enum {
    UBI_USER_VOL_NUM_AUTO = -1, /* vol_id of a creation: the lowest free id */
    UBI_USER_DEV_NUM_AUTO = -1, /* ubi_num of an attach: the lowest free number */
    UBI_USER_DYNAMIC_VOLUME = 3,
    UBI_USER_STATIC_VOLUME = 4,
    UBI_USER_MAX_VOLUME_NAME = 127,
    UBI_USER_MAX_RNVOL = 32,
    UBI_VOL_SKIP_CRC_CHECK_FLG = 0x1, /* mkvol flag: no data check of a static volume */
    UBI_VOL_PROP_DIRECT_WRITE = 1,
};

struct ubi_mkvol_record {
    int32_t vol_id;
    int32_t alignment;
    int64_t bytes;
    int8_t vol_type;
    uint8_t flags;
    int16_t name_len;
    int8_t padding[4];
    char name[UBI_USER_MAX_VOLUME_NAME + 1];
};
ORVEK_UBI_USER_SIZE(struct ubi_mkvol_record, 152);

struct __attribute__((packed)) ubi_rsvol_record {
    int64_t bytes;
    int32_t vol_id;
};
ORVEK_UBI_USER_SIZE(struct ubi_rsvol_record, 12);

struct ubi_rnvol_entry {
    int32_t vol_id;
    int16_t name_len;
    int8_t padding[2];
    char name[UBI_USER_MAX_VOLUME_NAME + 1];
};
ORVEK_UBI_USER_SIZE(struct ubi_rnvol_entry, 136);

struct ubi_rnvol_record {
    int32_t count;
    int8_t padding[12];
    struct ubi_rnvol_entry ents[UBI_USER_MAX_RNVOL];
};
ORVEK_UBI_USER_SIZE(struct ubi_rnvol_record, 4368);

struct ubi_attach_record {
    int32_t ubi_num;
    int32_t mtd_num;
    int32_t vid_hdr_offset;
    int16_t max_beb_per1024;
    int8_t disable_fm;
    int8_t need_resv_pool;
    int8_t padding[8];
};
ORVEK_UBI_USER_SIZE(struct ubi_attach_record, 24);

struct ubi_leb_change_record {
    int32_t lnum;
    int32_t bytes;
    int8_t dtype;
    int8_t padding[7];
};
ORVEK_UBI_USER_SIZE(struct ubi_leb_change_record, 16);

struct ubi_map_record {
    int32_t lnum;
    int8_t dtype;
    int8_t padding[3];
};
ORVEK_UBI_USER_SIZE(struct ubi_map_record, 8);

struct ubi_volprop_record {
    uint8_t property;
    uint8_t padding[7];
    uint64_t value;
};
ORVEK_UBI_USER_SIZE(struct ubi_volprop_record, 16);

#undef ORVEK_UBI_USER_SIZE

#ifdef __cplusplus
}  /* namespace orvek */
#endif
