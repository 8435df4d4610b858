// The SquashFS 4.0 image as the reader sees it: sizes, limits and the byte
// offsets of every field it reads. Integers on the image are little-endian
// and are read with the unaligned little-endian accessors at these offsets.
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr u32 SQUASHFS_MAGIC = 0x73717368;
constexpr int SQUASHFS_MAJOR = 4;
constexpr int SQUASHFS_MINOR = 0;

constexpr unsigned SQUASHFS_SUPER_BLOCK_SIZE = 96;
constexpr int SQUASHFS_METADATA_SIZE = 8192;
constexpr unsigned SQUASHFS_METADATA_LOG = 13;
constexpr int SQUASHFS_FILE_MAX_SIZE = 1048576;
constexpr int SQUASHFS_FILE_MAX_LOG = 20;
constexpr int SQUASHFS_DEVBLK_SIZE = 1024;
constexpr int SQUASHFS_SYMLINK_MAX = 4096;
constexpr int SQUASHFS_NAME_LEN = 256;
constexpr unsigned SQUASHFS_DIR_COUNT = 256;
constexpr u32 SQUASHFS_INVALID_FRAG = 0xffffffffu;
constexpr u32 SQUASHFS_INVALID_XATTR = 0xffffffffu;
constexpr u64 SQUASHFS_INVALID_BLK = ~u64(0);
// Entries of the metadata and fragment caches.
constexpr int SQUASHFS_CACHED_BLKS = 8;
constexpr int SQUASHFS_CACHED_FRAGMENTS = 3;
constexpr unsigned SQUASHFS_COMP_OPTS = 10;  // flag bit: compressor options follow the superblock

// Length words of metadata blocks and size words of data blocks.
constexpr u16 SQUASHFS_COMPRESSED_BIT = 1u << 15;
constexpr u32 SQUASHFS_COMPRESSED_BIT_BLOCK = 1u << 24;
inline int squashfs_compressed_size(u16 w) { return (w & ~SQUASHFS_COMPRESSED_BIT) ? (w & ~SQUASHFS_COMPRESSED_BIT) : SQUASHFS_COMPRESSED_BIT; }
inline bool squashfs_compressed(u16 w) { return !(w & SQUASHFS_COMPRESSED_BIT); }
inline u32 squashfs_compressed_size_block(u32 w) { return w & ~SQUASHFS_COMPRESSED_BIT_BLOCK; }
inline bool squashfs_compressed_block(u32 w) { return !(w & SQUASHFS_COMPRESSED_BIT_BLOCK); }
// Bits 25-31 of a size word are never set on a valid image.
inline bool squashfs_block_size_invalid(u32 w) { return w & ~(SQUASHFS_COMPRESSED_BIT_BLOCK | (SQUASHFS_COMPRESSED_BIT_BLOCK - 1)); }

// Inode references: block start (relative to the inode table) and offset.
inline u64 squashfs_inode_blk(u64 ref) { return (ref >> 16) & 0xffffffffu; }
inline unsigned squashfs_inode_offset(u64 ref) { return unsigned(ref & 0xffff); }
inline u64 squashfs_mkinode(u64 blk, unsigned offset) { return (blk << 16) | offset; }

// Inode types.
enum : int {
    SQUASHFS_DIR_TYPE = 1,
    SQUASHFS_REG_TYPE = 2,
    SQUASHFS_SYMLINK_TYPE = 3,
    SQUASHFS_BLKDEV_TYPE = 4,
    SQUASHFS_CHRDEV_TYPE = 5,
    SQUASHFS_FIFO_TYPE = 6,
    SQUASHFS_SOCKET_TYPE = 7,
    SQUASHFS_LDIR_TYPE = 8,
    SQUASHFS_LREG_TYPE = 9,
    SQUASHFS_LSYMLINK_TYPE = 10,
    SQUASHFS_LBLKDEV_TYPE = 11,
    SQUASHFS_LCHRDEV_TYPE = 12,
    SQUASHFS_LFIFO_TYPE = 13,
    SQUASHFS_LSOCKET_TYPE = 14,
    SQUASHFS_MAX_DIR_TYPE = 7,
};

// Compressor ids.
enum : int {
    ZLIB_COMPRESSION = 1,
    LZMA_COMPRESSION = 2,
    LZO_COMPRESSION = 3,
    XZ_COMPRESSION = 4,
    LZ4_COMPRESSION = 5,
    ZSTD_COMPRESSION = 6,
};

// Superblock field offsets.
namespace sqsb {
constexpr unsigned magic = 0, inodes = 4, mkfs_time = 8, block_size = 12, fragments = 16, compression = 20,
                   block_log = 22, flags = 24, no_ids = 26, major = 28, minor = 30, root_inode = 32,
                   bytes_used = 40, id_table_start = 48, xattr_id_table_start = 56, inode_table_start = 64,
                   directory_table_start = 72, fragment_table_start = 80, lookup_table_start = 88;
}

// Record sizes.
constexpr unsigned SQUASHFS_BASE_INODE_SIZE = 16;
constexpr unsigned SQUASHFS_DIR_HEADER_SIZE = 12;
constexpr unsigned SQUASHFS_DIR_ENTRY_SIZE = 8;
constexpr unsigned SQUASHFS_DIR_INDEX_SIZE = 12;
constexpr unsigned SQUASHFS_FRAGMENT_ENTRY_SIZE = 16;
constexpr unsigned SQUASHFS_XATTR_ID_TABLE_SIZE = 16;
// The largest inode record read in one piece (the extended regular file).
constexpr unsigned SQUASHFS_MAX_INODE_SIZE = 56;

// Entries per metadata block of the fragment, id and lookup tables.
inline u32 squashfs_fragment_bytes(u32 n) { return n * SQUASHFS_FRAGMENT_ENTRY_SIZE; }
inline u32 squashfs_fragment_index(u32 i) { return i / 512; }
inline u32 squashfs_fragment_index_offset(u32 i) { return (i * 16) % SQUASHFS_METADATA_SIZE; }
inline u32 squashfs_id_index(u32 i) { return i / 2048; }
inline u32 squashfs_id_index_offset(u32 i) { return (i * 4) % SQUASHFS_METADATA_SIZE; }
inline u32 squashfs_lookup_index(u32 i) { return i / 1024; }
inline u32 squashfs_lookup_index_offset(u32 i) { return (i * 8) % SQUASHFS_METADATA_SIZE; }
// Bytes of an index table over a table of `bytes` bytes: one u64 per block.
inline u64 squashfs_index_bytes(u64 bytes) { return ((bytes + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE) * 8; }

}  // namespace orvek
