// The UBIFS on-flash format: the common node header, the node types and
// their byte layouts, keys, the area layout of the volume and the limits of
// each node's length. Every multi-byte field is little-endian.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/types.h>

namespace orvek {

// Gives the bytes of a UBIFS volume their meaning. Each node struct starts with ubifs_ch, whose
// node_type and len tell a reader which layout to apply and where a variable tail ends. The master
// node records where the root index node lies, and the branches of index nodes lead down from
// there by LEB number, offset and length. Size constants come from sizeof, and the assertions at
// the end stop the build when a checked layout shifts.
constexpr u32 UBIFS_NODE_MAGIC = 0x06101831;
constexpr int UBIFS_FORMAT_VERSION = 5;
constexpr int UBIFS_RO_COMPAT_VERSION = 0;
constexpr int UBIFS_MIN_FORMAT_VERSION = 3;  // the oldest version this system mounts
constexpr u32 UBIFS_CRC32_INIT = 0xFFFFFFFF;

constexpr int UBIFS_MIN_COMPR_LEN = 128;
constexpr int UBIFS_BLOCK_SIZE = 4096;
// The shift must stay the base-2 logarithm of UBIFS_BLOCK_SIZE: 1 << 12 is 4096, so byte offset
// 10000 falls in block 2.
constexpr int UBIFS_BLOCK_SHIFT = 12;
constexpr int UBIFS_MAX_NLEN = 255;
constexpr int UBIFS_MAX_INO_DATA = UBIFS_BLOCK_SIZE;
// The root directory's inode number.
constexpr unsigned long UBIFS_ROOT_INO = 1;

// Fixed LEBs and the minimum sizes of the areas.
constexpr int UBIFS_SB_LNUM = 0;
constexpr int UBIFS_SB_LEBS = 1;
constexpr int UBIFS_MST_LNUM = 1;
constexpr int UBIFS_MST_LEBS = 2;
// The first free LEB after the fixed areas: the superblock takes LEB 0 and the master area LEBs 1
// and 2. It is a literal, so a change to either count has to be carried over here by hand.
constexpr int UBIFS_LOG_LNUM = 3;
constexpr int UBIFS_MIN_LOG_LEBS = 2;
constexpr int UBIFS_MIN_LPT_LEBS = 2;
constexpr int UBIFS_MIN_ORPH_LEBS = 1;
constexpr int UBIFS_MIN_MAIN_LEBS = 9;
constexpr int UBIFS_MIN_LEB_CNT = UBIFS_SB_LEBS + UBIFS_MST_LEBS + UBIFS_MIN_LOG_LEBS + UBIFS_MIN_LPT_LEBS +
                                  UBIFS_MIN_ORPH_LEBS + UBIFS_MIN_MAIN_LEBS;  // 17
constexpr int UBIFS_MIN_FANOUT = 3;
constexpr int UBIFS_MIN_BUD_LEBS = 3;
constexpr int UBIFS_MAX_LEVELS = 512;
constexpr int UBIFS_MIN_JHEADS = 1;  // data heads on flash

// Journal heads of a mount.
constexpr int GCHD = 0;
constexpr int BASEHD = 1;
constexpr int DATAHD = 2;
// Counts GCHD and BASEHD, which is why it equals DATAHD, the index of the first data head.
constexpr int NONDATA_JHEADS_CNT = 2;

// Node types.
enum : int {
    // The values are stored in ubifs_ch.node_type, so their order is part of the format.
    // UBIFS_NODE_TYPES_CNT must stay last because it sizes ranges_min and ranges_max in
    // ubifs_info.
    UBIFS_INO_NODE,
    UBIFS_DATA_NODE,
    UBIFS_DENT_NODE,
    UBIFS_XENT_NODE,
    UBIFS_TRUN_NODE,
    UBIFS_PAD_NODE,
    UBIFS_SB_NODE,
    UBIFS_MST_NODE,
    UBIFS_REF_NODE,
    UBIFS_IDX_NODE,
    UBIFS_CS_NODE,
    UBIFS_ORPH_NODE,
    UBIFS_AUTH_NODE,
    UBIFS_SIG_NODE,
    UBIFS_NODE_TYPES_CNT,
};

// Group types of the common header.
enum : int { UBIFS_NO_NODE_GROUP, UBIFS_IN_NODE_GROUP, UBIFS_LAST_OF_NODE_GROUP };

// Key types.
enum : int { UBIFS_INO_KEY, UBIFS_DATA_KEY, UBIFS_DENT_KEY, UBIFS_XENT_KEY, UBIFS_TRUN_KEY };
// Word 1 of the in-memory key of nodes that carry none (word 0 0xDEADBEAF).
constexpr u32 UBIFS_INVALID_KEY = 4;

// Name hash functions and key formats (superblock bytes).
enum : int { UBIFS_KEY_HASH_R5, UBIFS_KEY_HASH_TEST };
enum : int { UBIFS_SIMPLE_KEY_FMT };

// Compressors.
enum : int { UBIFS_COMPR_NONE, UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZSTD, UBIFS_COMPR_TYPES_CNT };

constexpr u32 UBIFS_S_KEY_BLOCK_BITS = 29;
// Equals (1 << 29) - 1. A 32-bit key word thus has 3 bits left above the block number or name
// hash, enough for the key types 0 to 4. With 4096-byte blocks, 29 bits address 2 TiB of a file.
constexpr u32 UBIFS_S_KEY_BLOCK_MASK = 0x1FFFFFFF;
constexpr u32 UBIFS_S_KEY_HASH_BITS = UBIFS_S_KEY_BLOCK_BITS;
constexpr u32 UBIFS_S_KEY_HASH_MASK = UBIFS_S_KEY_BLOCK_MASK;
constexpr int UBIFS_SK_LEN = 8;
// Nodes reserve 16 bytes for a key although the simple format fills just UBIFS_SK_LEN, two 32-bit
// words.
constexpr int UBIFS_MAX_KEY_LEN = 16;
constexpr int UBIFS_KEY_OFFSET = 24;  // where nodes that carry a key hold it

// Inode flags.
constexpr u32 UBIFS_COMPR_FL = 0x01;
constexpr u32 UBIFS_SYNC_FL = 0x02;
constexpr u32 UBIFS_IMMUTABLE_FL = 0x04;
constexpr u32 UBIFS_APPEND_FL = 0x08;
constexpr u32 UBIFS_DIRSYNC_FL = 0x10;
constexpr u32 UBIFS_XATTR_FL = 0x20;
constexpr u32 UBIFS_CRYPT_FL = 0x40;

// Superblock flags.
constexpr u32 UBIFS_FLG_BIGLPT = 0x02;
constexpr u32 UBIFS_FLG_SPACE_FIXUP = 0x04;
constexpr u32 UBIFS_FLG_DOUBLE_HASH = 0x08;
constexpr u32 UBIFS_FLG_ENCRYPTION = 0x10;
constexpr u32 UBIFS_FLG_AUTHENTICATION = 0x20;
// Works out to 0x3E, leaving bit 0 outside the mask. A new superblock flag has to be added here as
// well.
constexpr u32 UBIFS_FLG_MASK = UBIFS_FLG_BIGLPT | UBIFS_FLG_SPACE_FIXUP | UBIFS_FLG_DOUBLE_HASH |
                               UBIFS_FLG_ENCRYPTION | UBIFS_FLG_AUTHENTICATION;

// Master flags.
constexpr u32 UBIFS_MST_DIRTY = 0x1;
constexpr u32 MST_NO_ORPHANS = 0x2;
constexpr u32 UBIFS_MST_RCVRY = 0x4;

// Directory-entry target types.
enum : int {
    UBIFS_ITYPE_REG,
    UBIFS_ITYPE_DIR,
    UBIFS_ITYPE_LNK,
    UBIFS_ITYPE_BLK,
    UBIFS_ITYPE_CHR,
    UBIFS_ITYPE_FIFO,
    UBIFS_ITYPE_SOCK,
    UBIFS_ITYPES_CNT,
};

constexpr u8 UBIFS_PADDING_BYTE = 0xCE;
// Shares the 64-bit cmt_no of an orphan node, so the commit number has to be masked to its low 63
// bits. The cast comes before the shift because shifting a plain int by 63 is undefined.
constexpr u64 UBIFS_LAST_ORPH_FLAG = u64(1) << 63;

// Packing removes hidden gaps and lowers the alignment to 1, so a node can be overlaid on a buffer
// at an address of any alignment. A plain pointer to a multi-byte member may therefore be
// misaligned.
struct [[gnu::packed]] ubifs_ch {
    le32 magic;
    // Covers the node from sqnum to its end, leaving out magic and this field, the first 8 bytes.
    le32 crc;
    le64 sqnum;
    // Length of the whole node with this header, so the size of a variable tail is len minus the
    // fixed struct size.
    le32 len;
    u8 node_type;
    u8 group_type;
    u8 padding[2];
};

struct [[gnu::packed]] ubifs_ino_node {
    ubifs_ch ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    le64 creat_sqnum;
    le64 size;
    le64 atime_sec;
    le64 ctime_sec;
    le64 mtime_sec;
    le32 atime_nsec;
    le32 ctime_nsec;
    le32 mtime_nsec;
    le32 nlink;
    le32 uid;
    le32 gid;
    le32 mode;
    le32 flags;
    le32 data_len;
    le32 xattr_cnt;
    le32 xattr_size;
    // Keeps xattr_names at offset 128 and compr_type at 132, the latter checked below.
    u8 padding1[4];
    le32 xattr_names;
    le16 compr_type;
    u8 padding2[26];
    u8 data[];
};

// Also the layout of extended attribute entries, as UBIFS_XENT_NODE_SZ is defined from it.
struct [[gnu::packed]] ubifs_dent_node {
    ubifs_ch ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    le64 inum;
    u8 padding1;
    u8 type;
    // Leaves out the zero byte that follows the name: a 3-character name has nlen 3 and a node
    // length of 56 + 3 + 1 = 60.
    le16 nlen;
    le32 cookie;
    u8 name[];
};

struct [[gnu::packed]] ubifs_data_node {
    ubifs_ch ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    // Length of the data once decompressed. A full block stored in 1000 bytes has size 4096 and
    // ch.len 1048.
    le32 size;
    le16 compr_type;
    le16 compr_size;
    u8 data[];
};

// Carries no key: inum sits at UBIFS_KEY_OFFSET, where keyed nodes hold theirs.
struct [[gnu::packed]] ubifs_trun_node {
    ubifs_ch ch;
    le32 inum;
    u8 padding[12];
    le64 old_size;
    le64 new_size;
};

struct [[gnu::packed]] ubifs_pad_node {
    ubifs_ch ch;
    // Counts the bytes after this node, not the node itself: a 100-byte gap gives 100 - 28 = 72.
    le32 pad_len;
};

struct [[gnu::packed]] ubifs_sb_node {
    ubifs_ch ch;
    u8 padding[2];
    u8 key_hash;
    u8 key_fmt;
    le32 flags;
    le32 min_io_size;
    le32 leb_size;
    le32 leb_cnt;
    le32 max_leb_cnt;
    le64 max_bud_bytes;
    le32 log_lebs;
    le32 lpt_lebs;
    le32 orph_lebs;
    le32 jhead_cnt;
    le32 fanout;
    le32 lsave_cnt;
    le32 fmt_version;
    le16 default_compr;
    u8 padding1[2];
    le32 rp_uid;
    le32 rp_gid;
    le64 rp_size;
    le32 time_gran;
    u8 uuid[16];
    le32 ro_compat_version;
    u8 auth_area[128];  // authentication data, unused: zero
    le16 hash_algo;
    // Fills the node from offset 258 to 4096. A field added before it must be taken out of this
    // array.
    u8 padding2[3838];
};

struct [[gnu::packed]] ubifs_mst_node {
    ubifs_ch ch;
    le64 highest_inum;
    le64 cmt_no;
    le32 flags;
    le32 log_lnum;
    le32 root_lnum;
    le32 root_offs;
    le32 root_len;
    le32 gc_lnum;
    le32 ihead_lnum;
    le32 ihead_offs;
    le64 index_size;
    le64 total_free;
    le64 total_dirty;
    le64 total_used;
    le64 total_dead;
    le64 total_dark;
    le32 lpt_lnum;
    le32 lpt_offs;
    le32 nhead_lnum;
    le32 nhead_offs;
    le32 ltab_lnum;
    le32 ltab_offs;
    le32 lsave_lnum;
    le32 lsave_offs;
    le32 lscan_lnum;
    le32 empty_lebs;
    le32 idx_lebs;
    le32 leb_cnt;
    u8 hash_area[128];  // unused: zero
    u8 hmac[64];        // authentication area, unused: zero
    u8 padding[152];
};

struct [[gnu::packed]] ubifs_ref_node {
    ubifs_ch ch;
    le32 lnum;
    le32 offs;
    le32 jhead;
    u8 padding[28];
};

// The key length is not part of sizeof, so an array of this type cannot be indexed directly. With
// an 8-byte key and nothing more, branches lie 20 bytes apart, and branch 3 starts at 28 + 3 * 20
// = 88 in its index node.
struct [[gnu::packed]] ubifs_branch {
    le32 lnum;
    le32 offs;
    le32 len;
    u8 key[];
};

struct [[gnu::packed]] ubifs_idx_node {
    ubifs_ch ch;
    le16 child_cnt;
    le16 level;
    u8 branches[];
};

struct [[gnu::packed]] ubifs_cs_node {
    ubifs_ch ch;
    le64 cmt_no;
};

struct [[gnu::packed]] ubifs_orph_node {
    ubifs_ch ch;
    le64 cmt_no;
    // The count is not stored but follows from the length: (ch.len - 32) / 8, so a 56-byte node
    // lists 3 inodes.
    le64 inos[];
};

struct [[gnu::packed]] ubifs_auth_node {
    ubifs_ch ch;
    u8 hmac[];
};

struct [[gnu::packed]] ubifs_sig_node {
    ubifs_ch ch;
    le32 type;
    // Length of sig alone, unlike ch.len, which spans the node.
    le32 len;
    u8 padding[32];
    u8 sig[];
};

// Node sizes.
constexpr int UBIFS_CH_SZ = sizeof(ubifs_ch);
constexpr int UBIFS_INO_NODE_SZ = sizeof(ubifs_ino_node);
constexpr int UBIFS_DATA_NODE_SZ = sizeof(ubifs_data_node);
constexpr int UBIFS_DENT_NODE_SZ = sizeof(ubifs_dent_node);
constexpr int UBIFS_TRUN_NODE_SZ = sizeof(ubifs_trun_node);
constexpr int UBIFS_PAD_NODE_SZ = sizeof(ubifs_pad_node);
constexpr int UBIFS_SB_NODE_SZ = sizeof(ubifs_sb_node);
constexpr int UBIFS_MST_NODE_SZ = sizeof(ubifs_mst_node);
constexpr int UBIFS_REF_NODE_SZ = sizeof(ubifs_ref_node);
constexpr int UBIFS_IDX_NODE_SZ = sizeof(ubifs_idx_node);
constexpr int UBIFS_CS_NODE_SZ = sizeof(ubifs_cs_node);
constexpr int UBIFS_ORPH_NODE_SZ = sizeof(ubifs_orph_node);
constexpr int UBIFS_AUTH_NODE_SZ = sizeof(ubifs_auth_node);
constexpr int UBIFS_SIG_NODE_SZ = sizeof(ubifs_sig_node);
constexpr int UBIFS_XENT_NODE_SZ = UBIFS_DENT_NODE_SZ;
constexpr int UBIFS_BRANCH_SZ = sizeof(ubifs_branch);
constexpr int UBIFS_MAX_HMAC_LEN = 64;

constexpr int UBIFS_MAX_DATA_NODE_SZ = UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE;
constexpr int UBIFS_MAX_INO_NODE_SZ = UBIFS_INO_NODE_SZ + UBIFS_MAX_INO_DATA;
constexpr int UBIFS_MAX_DENT_NODE_SZ = UBIFS_DENT_NODE_SZ + UBIFS_MAX_NLEN + 1;
constexpr int UBIFS_MAX_XENT_NODE_SZ = UBIFS_MAX_DENT_NODE_SZ;
// An inode node with full inline data, 160 + 4096 = 4256 bytes, exceeds the largest data node at
// 4144 and the superblock at 4096.
constexpr int UBIFS_MAX_NODE_SZ = UBIFS_MAX_INO_NODE_SZ;

static_assert(UBIFS_CH_SZ == 24);
static_assert(UBIFS_INO_NODE_SZ == 160);
static_assert(UBIFS_DATA_NODE_SZ == 48);
static_assert(UBIFS_DENT_NODE_SZ == 56);
static_assert(UBIFS_TRUN_NODE_SZ == 56);
static_assert(UBIFS_PAD_NODE_SZ == 28);
static_assert(UBIFS_SB_NODE_SZ == 4096);
static_assert(UBIFS_MST_NODE_SZ == 512);
static_assert(UBIFS_REF_NODE_SZ == 64);
static_assert(UBIFS_IDX_NODE_SZ == 28);
static_assert(UBIFS_CS_NODE_SZ == 32);
static_assert(UBIFS_ORPH_NODE_SZ == 32);
static_assert(UBIFS_BRANCH_SZ == 12);
static_assert(UBIFS_MAX_NODE_SZ == 4256);
static_assert(UBIFS_MAX_DENT_NODE_SZ == 312);
// Total sizes would not reveal fields that traded places, so these checks also pin chosen offsets.
static_assert(__builtin_offsetof(ubifs_sb_node, hash_algo) == 256);
static_assert(__builtin_offsetof(ubifs_sb_node, ro_compat_version) == 124);
static_assert(__builtin_offsetof(ubifs_mst_node, leb_cnt) == 164);
static_assert(__builtin_offsetof(ubifs_mst_node, hmac) == 296);
static_assert(__builtin_offsetof(ubifs_ino_node, compr_type) == 132);

}  // namespace orvek
