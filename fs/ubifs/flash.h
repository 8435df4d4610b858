// UBIFS's on-flash helpers: the format's alignment and node sizes, the name
// hashes and node CRCs, keys in their on-flash form, node preparation and
// checks, LEB and node I/O with the write-buffers, the superblock, the
// master node and the scanning of LEBs.
#pragma once

#include "ubifs_info.h"

namespace orvek {

// ---- format helpers -----------------------------------------------------------

inline constexpr int ubifs_align(int x, int a) { return (x + a - 1) & ~(a - 1); }
inline constexpr long long ubifs_align64(long long x, long long a) { return (x + a - 1) & ~(a - 1); }
inline constexpr int ubifs_idx_node_sz(int child_cnt) { return UBIFS_IDX_NODE_SZ + child_cnt * (UBIFS_BRANCH_SZ + UBIFS_SK_LEN); }

u32 ubifs_r5_hash(const char* s, int len);
u32 ubifs_test_hash(const char* s, int len);
u32 ubifs_node_crc(const void* node, int len);

// The 8 key bytes of a node at offset 24, read into the in-memory form.
void key_read(const ubifs_info* c, const void* from, ubifs_key* key);
// A node's 16-byte key field: the 8 key bytes, then zeros.
void key_write(const ubifs_info* c, const ubifs_key* key, void* to);
// An index branch's key: the 8 key bytes only, the next branch following.
void key_write_idx(const ubifs_info* c, const ubifs_key* key, void* to);
inline void ino_key_init(ubifs_key* key, unsigned long inum)
{
    key->u32_[0] = u32(inum);
    key->u32_[1] = u32(UBIFS_INO_KEY) << UBIFS_S_KEY_BLOCK_BITS;
}
inline void data_key_init(ubifs_key* key, unsigned long inum, unsigned block)
{
    key->u32_[0] = u32(inum);
    key->u32_[1] = (block & UBIFS_S_KEY_BLOCK_MASK) | u32(UBIFS_DATA_KEY) << UBIFS_S_KEY_BLOCK_BITS;
}
inline void dent_key_init_hash(ubifs_key* key, unsigned long inum, u32 hash)
{
    key->u32_[0] = u32(inum);
    key->u32_[1] = (hash & UBIFS_S_KEY_HASH_MASK) | u32(UBIFS_DENT_KEY) << UBIFS_S_KEY_HASH_BITS;
}
inline void xent_key_init_hash(ubifs_key* key, unsigned long inum, u32 hash)
{
    key->u32_[0] = u32(inum);
    key->u32_[1] = (hash & UBIFS_S_KEY_HASH_MASK) | u32(UBIFS_XENT_KEY) << UBIFS_S_KEY_HASH_BITS;
}
inline void trun_key_init(ubifs_key* key, unsigned long inum)
{
    key->u32_[0] = u32(inum);
    key->u32_[1] = u32(UBIFS_TRUN_KEY) << UBIFS_S_KEY_BLOCK_BITS;
}
inline void invalid_key_init(ubifs_key* key)
{
    key->u32_[0] = 0xDEADBEAF;
    key->u32_[1] = UBIFS_INVALID_KEY;
}
inline unsigned long key_inum(const ubifs_key* key) { return key->u32_[0]; }
inline int key_type(const ubifs_key* key) { return int(key->u32_[1] >> UBIFS_S_KEY_BLOCK_BITS); }
inline u32 key_block(const ubifs_key* key) { return key->u32_[1] & UBIFS_S_KEY_BLOCK_MASK; }
inline u32 key_hash_value(const ubifs_key* key) { return key->u32_[1] & UBIFS_S_KEY_HASH_MASK; }
inline int keys_cmp(const ubifs_key* a, const ubifs_key* b)
{
    if (a->u32_[0] != b->u32_[0])
        return a->u32_[0] < b->u32_[0] ? -1 : 1;
    if (a->u32_[1] != b->u32_[1])
        return a->u32_[1] < b->u32_[1] ? -1 : 1;
    return 0;
}
inline bool is_hash_key(const ubifs_key* key)
{
    int t = key_type(key);
    return t == UBIFS_DENT_KEY || t == UBIFS_XENT_KEY;
}

// Fills the node-length table and the aligned sizes from the geometry and
// the fan-out (mount and superblock reading).
void ubifs_init_node_sizes(ubifs_info* c);

// ---- write-buffers ----------------------------------------------------------

// The buffer's contents, position and inode list change with both locks
// held: io_mutex orders the changers, lock the readers that hold only it.
struct ubifs_wbuf {
    ubifs_info* c;
    void* buf;  // under lock for readers
    int lnum;   // under lock for readers
    int offs;   // under lock for readers
    int avail;  // under lock for readers
    int used;   // under lock for readers
    int size;   // under lock for readers
    int jhead;  // set at mount
    int (*sync_callback)(ubifs_info* c, int lnum, int free, int pad);  // set at mount
    mutex io_mutex;  // held by writers, syncs and the collector: serialises every change
    spinlock_t lock;  // guards the position, the contents and the inode list for readers
    hrtimer timer;
    unsigned no_timer : 1;   // set at mount
    unsigned need_sync : 1;  // set by the timer; cleared under io_mutex
    int next_ino;            // under lock for readers
    unsigned long* inodes;   // under lock for readers
};

// ---- LEB access (leb_io.cpp) ------------------------------------------------------

void ubifs_ro_mode(ubifs_info* c, int err);
int ubifs_leb_read(const ubifs_info* c, int lnum, void* buf, int offs, int len, int even_ebadmsg);
int ubifs_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len);
int ubifs_leb_change(ubifs_info* c, int lnum, const void* buf, int len);
int ubifs_leb_unmap(ubifs_info* c, int lnum);
int ubifs_leb_map(ubifs_info* c, int lnum);
int ubifs_is_mapped(const ubifs_info* c, int lnum);
int ubifs_check_node(const ubifs_info* c, const void* buf, int len, int lnum, int offs, int quiet, int must_chk_crc);
void ubifs_pad(const ubifs_info* c, void* buf, int pad);
void ubifs_init_node(ubifs_info* c, void* node, int len, int pad);
void ubifs_crc_node(ubifs_info* c, void* node, int len);
int ubifs_prepare_node(ubifs_info* c, void* node, int len, int pad);
int ubifs_prepare_node_hmac(ubifs_info* c, void* node, int len, int hmac_offs, int pad);
void ubifs_prep_grp_node(ubifs_info* c, void* node, int len, int last);
int ubifs_write_node(ubifs_info* c, void* buf, int len, int lnum, int offs);
int ubifs_write_node_hmac(ubifs_info* c, void* buf, int len, int lnum, int offs, int hmac_offs);
int ubifs_read_node(const ubifs_info* c, void* buf, int type, int len, int lnum, int offs);
int ubifs_read_node_wbuf(ubifs_wbuf* wbuf, void* buf, int type, int len, int lnum, int offs);
int ubifs_wbuf_init(ubifs_info* c, ubifs_wbuf* wbuf);
void ubifs_wbuf_free(ubifs_wbuf* wbuf);
int ubifs_wbuf_seek_nolock(ubifs_wbuf* wbuf, int lnum, int offs);
int ubifs_wbuf_write_nolock(ubifs_wbuf* wbuf, void* buf, int len);
int ubifs_wbuf_sync_nolock(ubifs_wbuf* wbuf);
int ubifs_wbuf_sync(ubifs_wbuf* wbuf);
void ubifs_wbuf_add_ino_nolock(ubifs_wbuf* wbuf, unsigned long inum);
int ubifs_sync_wbufs_by_inode(ubifs_info* c, unsigned long inum);
int ubifs_bg_wbufs_sync(ubifs_info* c);
const char* dbg_jhead(int jhead);

// ---- superblock (sb.cpp) ------------------------------------------------------

extern int ubifs_default_version;
int ubifs_read_superblock(ubifs_info* c);
int ubifs_write_sb_node(ubifs_info* c, ubifs_sb_node* sup);
int ubifs_enable_encryption(ubifs_info* c);
// Rewrites every LEB with free space so that the free space is erased, for
// an image whose writer may have programmed it; 0 or an error.
int ubifs_fixup_free_space(ubifs_info* c);

// ---- master node (master.cpp) -------------------------------------------------

int ubifs_read_master(ubifs_info* c);
int ubifs_write_master(ubifs_info* c);
int ubifs_compare_master_node(ubifs_info* c, const void* m1, const void* m2);

// ---- scanning (scan.cpp) ----------------------------------------------------

enum : int {
    SCANNED_GARBAGE = 0,
    SCANNED_EMPTY_SPACE = -1,
    SCANNED_A_NODE = -2,
    SCANNED_A_CORRUPT_NODE = -3,
    SCANNED_A_BAD_PAD_NODE = -4,
};

struct scan_node {
    list_head list;
    ubifs_key key;
    unsigned long long sqnum;
    int type;
    int offs;
    int len;
    void* node;
};

struct scan_leb {
    int lnum;
    int nodes_cnt;
    list_head nodes;
    int endpt;
    void* buf;
};

scan_leb* ubifs_scan(const ubifs_info* c, int lnum, int offs, void* sbuf, int quiet);
scan_leb* ubifs_start_scan(const ubifs_info* c, int lnum, int offs, void* sbuf);
int ubifs_scan_a_node(const ubifs_info* c, void* buf, int len, int lnum, int offs, int quiet);
int ubifs_add_snod(const ubifs_info* c, scan_leb* sleb, void* buf, int offs);
void ubifs_end_scan(const ubifs_info* c, scan_leb* sleb, int lnum, int offs);
void ubifs_scanned_corruption(const ubifs_info* c, int lnum, int offs, void* buf);
void ubifs_scan_destroy(scan_leb* sleb);

}  // namespace orvek
