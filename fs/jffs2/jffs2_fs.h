// The JFFS2 on-flash format: the common node header, the node types, the
// inode, directory-entry, extended-attribute and summary layouts, and the
// markers found where a node could begin. Every multi-byte field is stored
// big-endian (this system's byte order) and read through je16/je32.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/types.h>

namespace orvek {

// These constants, conversion helpers and packed structures map bytes on flash to fields in
// memory. Reading starts with jffs2_node_header, whose node type selects the fuller raw structure
// that begins with the same twelve bytes. The shorter summary records describe nodes by type and
// place, and they sit in the variable part of a summary node. Multi-byte fields use wrapper types,
// so plain arithmetic on them does not compile until they have passed through the je16 and je32
// helpers.
constexpr u16 JFFS2_MAGIC_BITMASK = 0x1985;
constexpr u16 KSAMTIB_CIGAM_2SFFJ = 0x8519;  // the magic read in the other byte order
constexpr u16 JFFS2_OLD_MAGIC_BITMASK = 0x1984;
constexpr u16 JFFS2_DIRTY_BITMASK = 0x0000;
constexpr u32 JFFS2_EMPTY_BITMASK = 0xffffffff;
constexpr u32 JFFS2_END_MARKER = 0xdeadc0de;  // first word of a block past the end of the file system

// The two top bits of a node type give its compatibility class. For example, 0xe001 & 0xc000 is
// 0xc000, the incompatible class, while 0x2003 & 0xc000 is 0, the class that may be deleted. The
// 0x2000 bit is separate, and both of these types have it set.
constexpr u16 JFFS2_COMPAT_MASK = 0xc000;
constexpr u16 JFFS2_NODE_ACCURATE = 0x2000;
constexpr u16 JFFS2_FEATURE_INCOMPAT = 0xc000;
constexpr u16 JFFS2_FEATURE_ROCOMPAT = 0x8000;
constexpr u16 JFFS2_FEATURE_RWCOMPAT_COPY = 0x4000;
constexpr u16 JFFS2_FEATURE_RWCOMPAT_DELETE = 0x0000;

constexpr u16 JFFS2_NODETYPE_DIRENT = 0xe001;
constexpr u16 JFFS2_NODETYPE_INODE = 0xe002;
constexpr u16 JFFS2_NODETYPE_CLEANMARKER = 0x2003;
constexpr u16 JFFS2_NODETYPE_PADDING = 0x2004;
constexpr u16 JFFS2_NODETYPE_SUMMARY = 0x2006;
constexpr u16 JFFS2_NODETYPE_XATTR = 0xe008;
constexpr u16 JFFS2_NODETYPE_XREF = 0xe009;

constexpr u8 JFFS2_COMPR_NONE = 0x00;
constexpr u8 JFFS2_COMPR_ZERO = 0x01;
constexpr u8 JFFS2_COMPR_RTIME = 0x02;
constexpr u8 JFFS2_COMPR_LZMA = 0x08;

constexpr u32 JFFS2_SUM_MAGIC = 0x02851885;

// Directory-entry `type` values: the file type bits of the mode, shifted
// down by 12.
constexpr u8 JFFS2_DT_CHR = 2;
// For a directory the mode's type bits are 0x4000, and 0x4000 >> 12 gives 4.
constexpr u8 JFFS2_DT_DIR = 4;
constexpr u8 JFFS2_DT_REG = 8;
constexpr u8 JFFS2_DT_LNK = 10;

// Fields in flash order. The structures are byte-packed so that their sizes
// are the on-flash sizes.
struct jint16_t {
    // Holds the bytes in flash order, so its numeric value is meaningful only after je16_to_cpu.
    u16 v16;
} __attribute__((packed));
struct jint32_t {
    u32 v32;
} __attribute__((packed));

// Swapping twice restores the value, so the same swab serves both directions. On a little-endian
// CPU the stored bytes 19 85 load as 0x8519 and become 0x1985 here.
constexpr u16 je16_to_cpu(jint16_t x) { return cpu_is_big_endian ? x.v16 : swab16(x.v16); }
constexpr u32 je32_to_cpu(jint32_t x) { return cpu_is_big_endian ? x.v32 : swab32(x.v32); }
constexpr jint16_t cpu_to_je16(u16 x) { return {cpu_is_big_endian ? x : swab16(x)}; }
constexpr jint32_t cpu_to_je32(u32 x) { return {cpu_is_big_endian ? x : swab32(x)}; }

// The raw node structures repeat these fields at the same offsets, so twelve bytes are enough to
// learn a node's type and total length before the rest is read.
struct jffs2_node_header {
    jint16_t magic;
    jint16_t nodetype;
    jint32_t totlen;
    jint32_t hdr_crc;
} __attribute__((packed));

// The name follows the fixed part and is not counted by sizeof, so a node with a five-byte name
// has 40 + 5 = 45 bytes of content. The length comes from nsize, not from a terminating zero.
struct jffs2_raw_dirent {
    jint16_t magic;
    jint16_t nodetype;
    jint32_t totlen;
    jint32_t hdr_crc;
    jint32_t pino;
    jint32_t version;
    jint32_t ino;
    jint32_t mctime;
    u8 nsize;
    u8 type;
    u8 unused[2];
    jint32_t node_crc;
    jint32_t name_crc;
    u8 name[];
} __attribute__((packed));

// The payload follows the 68 fixed bytes. csize and dsize are separate fields because compressed
// data differs in length from the file range it fills, which starts at offset.
struct jffs2_raw_inode {
    jint16_t magic;
    jint16_t nodetype;
    jint32_t totlen;
    jint32_t hdr_crc;
    jint32_t ino;
    jint32_t version;
    jint32_t mode;
    jint16_t uid;
    jint16_t gid;
    jint32_t isize;
    jint32_t atime;
    jint32_t mtime;
    jint32_t ctime;
    jint32_t offset;
    jint32_t csize;
    jint32_t dsize;
    u8 compr;
    u8 usercompr;
    jint16_t flags;
    jint32_t data_crc;
    jint32_t node_crc;
    u8 data[];
} __attribute__((packed));

struct jffs2_raw_xattr {
    jint16_t magic;
    jint16_t nodetype;
    jint32_t totlen;
    jint32_t hdr_crc;
    jint32_t xid;
    jint32_t version;
    u8 xprefix;
    u8 name_len;
    jint16_t value_len;
    jint32_t data_crc;
    jint32_t node_crc;
    u8 data[];
} __attribute__((packed));

struct jffs2_raw_xref {
    jint16_t magic;
    jint16_t nodetype;
    jint32_t totlen;
    jint32_t hdr_crc;
    jint32_t ino;
    jint32_t xid;
    jint32_t xseqno;
    jint32_t node_crc;
} __attribute__((packed));

struct jffs2_raw_summary {
    jint16_t magic;
    jint16_t nodetype;
    jint32_t totlen;
    jint32_t hdr_crc;
    jint32_t sum_num;
    jint32_t cln_mkr;
    jint32_t padded;
    jint32_t sum_crc;
    jint32_t node_crc;
    u8 sum[];
} __attribute__((packed));

struct jffs2_sum_marker {
    jint32_t offset;
    jint32_t magic;
} __attribute__((packed));

struct jffs2_sum_unknown_rec {
    jint16_t nodetype;
} __attribute__((packed));

// With a two-byte type in front, the four 32-bit fields are not naturally aligned. Packing keeps
// the record at 2 + 4 * 4 = 18 bytes, and the next record can start at any even or odd address.
struct jffs2_sum_inode_rec {
    jint16_t nodetype;
    jint32_t inode;
    jint32_t version;
    jint32_t offset;
    jint32_t totlen;
} __attribute__((packed));

struct jffs2_sum_dirent_rec {
    jint16_t nodetype;
    jint32_t totlen;
    jint32_t offset;
    jint32_t pino;
    jint32_t version;
    jint32_t ino;
    u8 nsize;
    u8 type;
    u8 name[];
} __attribute__((packed));

struct jffs2_sum_xattr_rec {
    jint16_t nodetype;
    jint32_t xid;
    jint32_t version;
    jint32_t offset;
    jint32_t totlen;
} __attribute__((packed));

struct jffs2_sum_xref_rec {
    jint16_t nodetype;
    jint32_t offset;
} __attribute__((packed));

// A field added, widened or padded by mistake would shift everything stored after it, so these
// checks stop the build when a layout size changes. Variable tails count as zero bytes.
static_assert(sizeof(jffs2_node_header) == 12);
static_assert(sizeof(jffs2_raw_dirent) == 40);
static_assert(sizeof(jffs2_raw_inode) == 68);
static_assert(sizeof(jffs2_raw_xattr) == 32);
static_assert(sizeof(jffs2_raw_xref) == 28);
static_assert(sizeof(jffs2_raw_summary) == 32);
static_assert(sizeof(jffs2_sum_marker) == 8);
static_assert(sizeof(jffs2_sum_inode_rec) == 18);
static_assert(sizeof(jffs2_sum_dirent_rec) == 24);
static_assert(sizeof(jffs2_sum_xattr_rec) == 18);
static_assert(sizeof(jffs2_sum_xref_rec) == 6);

constexpr u32 JFFS2_SUMMARY_NOSUM_SIZE = 0xffffffff;
constexpr u32 JFFS2_SUMMARY_INODE_SIZE = sizeof(jffs2_sum_inode_rec);
// The record length depends on the name: five name bytes give 24 + 5 = 29. A walk over summary
// records must therefore read nsize before it can step past an entry.
constexpr u32 JFFS2_SUMMARY_DIRENT_SIZE(u32 nsize) { return sizeof(jffs2_sum_dirent_rec) + nsize; }
constexpr u32 JFFS2_SUMMARY_XATTR_SIZE = sizeof(jffs2_sum_xattr_rec);
constexpr u32 JFFS2_SUMMARY_XREF_SIZE = sizeof(jffs2_sum_xref_rec);
// The summary node head plus the marker.
constexpr u32 JFFS2_SUMMARY_FRAME_SIZE = sizeof(jffs2_raw_summary) + sizeof(jffs2_sum_marker);

}  // namespace orvek
