// UBIFS's in-memory records: the per-mount record with the fields the I/O
// layer, the superblock, the master node, the scanner and the log use, the
// write-buffers and journal heads, buds, scanned LEBs, keys and the name
// hashes, the message and assertion wrappers, and the calls of those pieces.
#pragma once

#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/completion.h>
#include <orvek/fs.h>
#include <orvek/hrtimer.h>
#include <orvek/kobject.h>
#include <orvek/list.h>
#include <orvek/mtd/ubi.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/rbtree.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/wait.h>

#include "ubifs-media.h"

namespace orvek {

struct inode;
struct qstr;
struct superblock;
struct task_struct;
struct ubifs_info;
struct orphan_entry;
struct debug_info;

// ---- messages and assertions ------------------------------------------------

// Prefix "UBIFS (ubi%d:%d): " at notice level; errors and warnings add the
// process id and the reporting function.
void ubifs_msg_print(const ubifs_info* c, const char* fmt, ...) __printf(2, 3);
void ubifs_err_print(const ubifs_info* c, const char* func, const char* fmt, ...) __printf(3, 4);
void ubifs_warn_print(const ubifs_info* c, const char* func, const char* fmt, ...) __printf(3, 4);
// The running task's id for messages, 0 outside a task.
inline int ubifs_pid() { return current ? current->pid : 0; }
#define ubifs_msg(c, fmt, ...) ::orvek::ubifs_msg_print(c, fmt, ##__VA_ARGS__)
#define ubifs_err(c, fmt, ...) ::orvek::ubifs_err_print(c, __func__, fmt, ##__VA_ARGS__)
#define ubifs_warn(c, fmt, ...) ::orvek::ubifs_warn_print(c, __func__, fmt, ##__VA_ARGS__)

// Assertion reactions of a mount.
enum : unsigned { ASSACT_REPORT = 0, ASSACT_RO = 1, ASSACT_PANIC = 2 };
void ubifs_assert_failed(ubifs_info* c, const char* expr, const char* file, int line);
const char* ubifs_assert_action_name(const ubifs_info* c);
#define ubifs_assert(c, expr)                                                 \
    do {                                                                      \
        if (!(expr)) [[unlikely]]                                             \
            ::orvek::ubifs_assert_failed((c), #expr, __FILE__, __LINE__);     \
    } while (0)

// Corrupt nodes met while reading, per mount, shown in sysfs: bad magic,
// bad type or length, bad CRC. Plain counters, no lock.
struct ubifs_stats_info {
    unsigned errors_magic;
    unsigned errors_node;
    unsigned errors_crc;
};

// ---- keys -------------------------------------------------------------------

union ubifs_key {
    u8 u8_[UBIFS_SK_LEN];
    u32 u32_[2];
    le32 j32[2];
};

// ---- write-buffers, journal heads, buds --------------------------------------

struct ubifs_wbuf {
    ubifs_info* c;
    void* buf;
    int lnum;
    int offs;
    int avail;
    int used;
    int size;
    int jhead;
    int (*sync_callback)(ubifs_info* c, int lnum, int free, int pad);
    mutex io_mutex;
    spinlock_t lock;
    hrtimer timer;
    unsigned no_timer : 1;
    unsigned need_sync : 1;
    int next_ino;
    unsigned long* inodes;
};

struct ubifs_bud {
    int lnum;
    int start;
    int jhead;
    list_head list;
    rb_node rb;
};

struct ubifs_jhead {
    ubifs_wbuf wbuf;
    list_head buds_list;
    unsigned grouped : 1;
};

// ---- scanning ---------------------------------------------------------------

enum : int {
    SCANNED_GARBAGE = 0,
    SCANNED_EMPTY_SPACE = -1,
    SCANNED_A_NODE = -2,
    SCANNED_A_CORRUPT_NODE = -3,
    SCANNED_A_BAD_PAD_NODE = -4,
};

struct ubifs_scan_node {
    list_head list;
    ubifs_key key;
    unsigned long long sqnum;
    int type;
    int offs;
    int len;
    void* node;
};

struct ubifs_scan_leb {
    int lnum;
    int nodes_cnt;
    list_head nodes;
    int endpt;
    void* buf;
};

// ---- LEB properties and the LEB properties tree --------------------------------

// Category of a LEB in the low bits of its flags.
enum : int {
    LPROPS_UNCAT = 0,
    LPROPS_DIRTY = 1,
    LPROPS_DIRTY_IDX = 2,
    LPROPS_FREE = 3,
    LPROPS_HEAP_CNT = 3,
    LPROPS_EMPTY = 4,
    LPROPS_FREEABLE = 5,
    LPROPS_FRDI_IDX = 6,
    LPROPS_CAT_MASK = 15,
    LPROPS_TAKEN = 16,
    LPROPS_INDEX = 32,
};
// "Leave unchanged" for a free, dirty or flags argument.
constexpr int LPROPS_NC = int(0x80000001u);

// LPT node types, in the 4 bits after the CRC.
enum : int {
    UBIFS_LPT_PNODE = 0,
    UBIFS_LPT_NNODE = 1,
    UBIFS_LPT_LTAB = 2,
    UBIFS_LPT_LSAVE = 3,
    UBIFS_LPT_NODE_CNT = 4,
};
constexpr int UBIFS_LPT_FANOUT = 4;
constexpr int UBIFS_LPT_FANOUT_SHIFT = 2;
constexpr int UBIFS_LPT_CRC_BITS = 16;
constexpr int UBIFS_LPT_CRC_BYTES = 2;
constexpr int UBIFS_LPT_TYPE_BITS = 4;
constexpr int LPT_HEAP_SZ = 256;

// In-memory node flags (bit numbers).
enum : int { DIRTY_CNODE = 0, OBSOLETE_CNODE = 1, COW_CNODE = 2 };
// Which of the ltab and lsave nodes must be rewritten at the next commit.
enum : int { LPT_LTAB_DIRTY = 1, LPT_LSAVE_DIRTY = 2 };

// One main-area LEB's properties; `list` while in a list category, `hpos`
// while on a heap.
struct ubifs_lprops {
    int free;
    int dirty;
    int flags;
    int lnum;
    union {
        list_head list;
        int hpos;
    };
};

// One LPT LEB's space, with the marks of the LPT garbage collection and
// commit.
struct ubifs_lpt_lprops {
    int free;
    int dirty;
    unsigned tgc : 1;
    unsigned cmt : 1;
};

struct ubifs_nnode;

// What every in-memory LPT node starts with: pnodes and nnodes begin with
// the same fields and are reached as cnodes through `lpt_cnode`.
struct ubifs_cnode {
    ubifs_nnode* parent;
    ubifs_cnode* cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
};

struct ubifs_pnode {
    ubifs_nnode* parent;
    ubifs_cnode* cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
    ubifs_lprops lprops[UBIFS_LPT_FANOUT];
};

struct ubifs_nbranch {
    int lnum;
    int offs;
    union {
        ubifs_nnode* nnode;
        ubifs_pnode* pnode;
        ubifs_cnode* cnode;
    };
};

struct ubifs_nnode {
    ubifs_nnode* parent;
    ubifs_cnode* cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
    ubifs_nbranch nbranch[UBIFS_LPT_FANOUT];
};

inline ubifs_cnode* lpt_cnode(ubifs_pnode* p) { return reinterpret_cast<ubifs_cnode*>(p); }
inline ubifs_cnode* lpt_cnode(ubifs_nnode* n) { return reinterpret_cast<ubifs_cnode*>(n); }

// A bounded max-heap of one category.
struct ubifs_lpt_heap {
    ubifs_lprops** arr;
    int cnt;
    int max_cnt;
};

// The scan callback's answer bits.
enum : int { LPT_SCAN_CONTINUE = 0, LPT_SCAN_ADD = 1, LPT_SCAN_STOP = 2 };
using ubifs_lpt_scan_callback = int (*)(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* data);

// ---- LEB statistics, budgeting, index root ------------------------------------

struct ubifs_lp_stats {
    int empty_lebs;
    int taken_empty_lebs;
    int idx_lebs;
    long long total_free;
    long long total_dirty;
    long long total_used;
    long long total_dead;
    long long total_dark;
};

struct ubifs_budg_info {
    long long idx_growth;
    long long data_growth;
    long long dd_growth;
    long long uncommitted_idx;
    long long old_idx_sz;
    int min_idx_lebs;
    unsigned nospace : 1;
    unsigned nospace_rp : 1;
    int page_budget;
    int inode_budget;
    int dent_budget;
};

// One operation's budget: what it creates and dirties, and the growths
// granted for it.
struct ubifs_budget_req {
    unsigned no_retry : 1;
    unsigned recalc_growth : 1;
    unsigned new_page_flag : 1;
    unsigned dirtied_page_flag : 1;
    unsigned new_dent_flag : 1;
    unsigned mod_dent_flag : 1;
    unsigned new_ino_flag : 1;
    unsigned new_ino_d : 13;
    unsigned dirtied_ino : 4;
    unsigned dirtied_ino_d : 15;
    int idx_growth;
    int data_growth;
    int dd_growth;
};

// The index never gets fewer LEBs than this.
constexpr int UBIFS_MIN_IDX_LEBS = 2;

struct ubifs_znode;

// One branch of a znode, and the root pointer `zroot`: the child's key, the
// child in memory (a znode above the bottom level; at the bottom level the
// cached copy of an entry node, or none), and where the child lies on flash
// (all 0 for an index child with no committed copy).
struct ubifs_zbranch {
    ubifs_key key;
    union {
        ubifs_znode* znode;
        void* leaf;
    };
    int lnum;
    int offs;
    int len;
};

constexpr int UBIFS_MAX_BULK_READ = 32;

struct bulk_read_info {
    ubifs_key key;
    ubifs_zbranch zbranches[UBIFS_MAX_BULK_READ];
    void* buf;
    int buf_len;
    int gc_serial_seen;
    int nodes;   // valid branches
    int blocks;  // blocks covered, holes included
    int at_eof;  // no further data node of the inode follows
};

// Commit states: none wanted, a background commit wanted, a commit needed
// before the journal grows, a background commit running, a commit running
// that someone waits for, and broken after a failed commit.
enum : int {
    COMMIT_IDLE = 0,
    COMMIT_BG_WANTED,
    COMMIT_NEEDED,
    COMMIT_BG_RUNNING,
    COMMIT_FG_RUNNING,
    COMMIT_BROKEN,
};

// ---- the per-mount record ------------------------------------------------------

struct ubifs_info {
    // identity
    superblock* vfs_sb;
    ubi_volume_desc* ubi;
    ubi_volume_info vi;
    ubi_device_info di;
    u8 uuid[16];
    int fmt_version;
    int ro_compat_version;

    // volume geometry
    int leb_cnt;
    int leb_size;
    int leb_start;
    int half_leb_size;
    int min_io_size;
    int min_io_shift;
    int max_write_size;
    int max_write_shift;

    // areas
    int max_leb_cnt;
    int log_lebs;
    int log_last;
    long long log_bytes;
    int lpt_lebs;
    int lpt_first;
    int lpt_last;
    int orph_lebs;
    int orph_first;
    int orph_last;
    int main_lebs;
    int main_first;
    long long main_bytes;

    // superblock values
    u8 key_hash_type;
    u32 (*key_hash)(const char* str, int len);
    int key_fmt;
    int key_len;
    int fanout;
    int lsave_cnt;
    long long rp_size;
    u32 rp_uid;
    u32 rp_gid;
    unsigned default_compr : 2;
    int jhead_cnt;
    unsigned big_lpt : 1;
    unsigned space_fixup : 1;
    unsigned double_hash : 1;
    unsigned encrypted : 1;
    unsigned rw_incompat : 1;
    unsigned superblock_need_write : 1;
    unsigned no_orphs : 1;
    ubifs_sb_node* sup_node;
    u32 time_gran;

    // node sizes
    int ranges_min[UBIFS_NODE_TYPES_CNT];
    int ranges_max[UBIFS_NODE_TYPES_CNT];  // equal to min for fixed-length types
    int ref_node_alsz;
    int mst_node_alsz;
    int min_idx_node_sz;
    int max_idx_node_sz;
    int dark_wm;
    int dead_wm;

    // sequence numbers and flags
    unsigned long long max_sqnum;
    spinlock_t cnt_lock;
    unsigned long long highest_inum;
    unsigned long long cmt_no;
    unsigned ro_media : 1;
    unsigned ro_mount : 1;
    unsigned ro_error : 1;
    unsigned no_chk_data_crc : 1;
    unsigned mounting : 1;
    unsigned remounting_rw : 1;
    unsigned probing : 1;
    unsigned assert_mode : 2;
    ubifs_stats_info* err_stats;

    // journal heads and the background thread
    ubifs_jhead* jheads;
    int need_wbuf_sync;
    int need_bgt;
    task_struct* bgt;
    int cmt_state;

    // master node
    ubifs_mst_node* mst_node;
    int mst_offs;
    ubifs_zbranch zroot;
    int gc_lnum;
    int ihead_lnum;
    int ihead_offs;
    ubifs_budg_info bi;
    long long calc_idx_sz;
    int lpt_lnum, lpt_offs, nhead_lnum, nhead_offs, ltab_lnum, ltab_offs, lsave_lnum, lsave_offs, lscan_lnum;
    int nnode_sz, pnode_sz, ltab_sz, lsave_sz;
    ubifs_lp_stats lst;

    // log and buds
    rb_root buds;
    spinlock_t buds_lock;
    long long bud_bytes;
    long long cmt_bud_bytes;
    long long max_bud_bytes;
    long long bg_bud_bytes;
    list_head old_buds;
    int lhead_lnum;
    int lhead_offs;
    int ltail_lnum;
    int min_log_bytes;
    mutex log_mutex;

    // scan buffer
    void* sbuf;

    // LEB properties: the tree, its geometry, the categories and heaps
    // (lpt.cpp, lprops.cpp, find.cpp). `lp_mutex` guards all of them;
    // `space_lock` also guards `lst`, `idx_gc_cnt` and the budgeting sums.
    mutex lp_mutex;
    spinlock_t space_lock;
    int lpt_hght;
    int pnode_cnt;
    int nnode_cnt;
    int space_bits;
    int lpt_lnum_bits;
    int lpt_offs_bits;
    int lpt_spc_bits;
    int pcnt_bits;
    int lnum_bits;
    long long lpt_sz;
    unsigned lpt_free_check : 1;
    ubifs_nnode* lpt_root;
    void* lpt_node_buf;
    void* lpt_leb_buf;
    ubifs_lpt_lprops* ltab;
    ubifs_lpt_lprops* ltab_copy;
    int* lsave;
    int dirty_pn_cnt;
    int dirty_nn_cnt;
    int lpt_drty_flgs;
    int pnodes_loaded;
    ubifs_cnode* lpt_cnext;
    ubifs_lpt_heap lpt_heap[LPROPS_HEAP_CNT];
    ubifs_lpt_heap dirty_idx;
    list_head uncat_list;
    list_head empty_list;
    list_head freeable_list;
    list_head frdi_idx_list;
    list_head idx_gc;
    int freeable_cnt;
    int in_a_category_cnt;
    int idx_gc_cnt;
    // The volume was found empty: a default file system is created on it
    // before the superblock is read.
    unsigned empty : 1;
    // Budgeting (budget.cpp): the usable index bytes of a LEB, what a LEB
    // full of data nodes leaves unused, and the commit lock that garbage
    // collection runs under.
    int idx_leb_size;
    int leb_overhead;
    rwsem commit_sem;

    // tree node cache, its reads and its shrinker
    mutex tnc_mutex;
    int znode_alloc_size;
    atomic_t dirty_zn_cnt;
    atomic_t clean_zn_cnt;
    rb_root old_idx;
    int* cow_path_buf;
    int cow_path_len;
    ubifs_znode* commit_list;  // first znode of the commit list (circular), none outside a commit
    int gced_lnum;
    int gc_seq;
    unsigned replaying : 1;
    // mounting: the options asked for and what the mount derived
    struct {
        unsigned unmount_mode : 2;
        unsigned bulk_read : 2;
        unsigned chk_data_crc : 2;
        unsigned override_compr : 1;
        unsigned compr_type : 2;
    } mount_opts;
    unsigned bulk_read : 1;
    atomic_t dirty_pg_cnt;  // pages dirty for UBIFS, each holding a page budget
    int max_bu_buf_len;
    void* cbuf;
    void* ileb_buf;
    void* write_reserve_buf;
    mutex write_reserve_mutex;  // guards write_reserve_buf
    long long report_rp_size;
    int block_cnt;
    int max_bud_cnt;
    char* auth_key_name;
    char* auth_hash_name;
    ubifs_mst_node* rcvrd_mst_node;
    // journal replay
    list_head replay_list;
    list_head replay_buds;
    unsigned long long cs_sqnum;
    unsigned need_recovery : 1;
    long long max_inode_sz;
    list_head infos_list;  // in mounted_ubifs_list while mounted
    unsigned last_shrink_pass;
    mutex umount_mutex;

    // commit state machine and background thread (commit.cpp)
    wait_queue_head cmt_wq;
    char bgt_name[24];

    // index commit (tnc_commit.cpp): the first znode not yet placed, the
    // LEBs taken for new index nodes (how many, how many used), the LEBs
    // filled in the gaps (ended by -1) with the buffer of the one being
    // filled, and where the layout says the index head will end
    ubifs_znode* layout_next;
    int* new_idx_lebs;
    int new_idx_leb_cnt;
    int new_idx_leb_next;
    int* gap_leb_list;
    void* gap_leb_buf;
    int gap_leb_len;
    int expected_ihead_lnum;
    int expected_ihead_offs;

    // orphans (orphan.cpp); `orphan_lock` guards all of them
    spinlock_t orphan_lock;
    rb_root orphan_tree;
    list_head orphan_list;
    list_head orphan_new_list;
    orphan_entry* orphan_cnext;
    orphan_entry* orphan_dnext;
    int tot_orphans;
    int cmt_orphans;
    int new_orphans;
    int max_orphans;
    int ohead_lnum;
    int ohead_offs;
    void* orph_buf;

    // recovery (recovery.cpp): LEBs a read-only mount found unclean, and the
    // sizes replay met
    list_head unclean_leb_list;
    rb_root size_tree;
    // bulk read (file.cpp): the shared buffer and its lock
    mutex bu_mutex;
    bulk_read_info bu;
    // the debugging layer's record, and the sysfs directory of the error
    // counters with the completion its release signals
    debug_info* dbg;
    kobject kobj;
    completion kobj_unregister;
};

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

// ---- LEB access (io.cpp) ------------------------------------------------------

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

// ---- scanning (scan.cpp) ------------------------------------------------------

ubifs_scan_leb* ubifs_scan(const ubifs_info* c, int lnum, int offs, void* sbuf, int quiet);
ubifs_scan_leb* ubifs_start_scan(const ubifs_info* c, int lnum, int offs, void* sbuf);
int ubifs_scan_a_node(const ubifs_info* c, void* buf, int len, int lnum, int offs, int quiet);
int ubifs_add_snod(const ubifs_info* c, ubifs_scan_leb* sleb, void* buf, int offs);
void ubifs_end_scan(const ubifs_info* c, ubifs_scan_leb* sleb, int lnum, int offs);
void ubifs_scanned_corruption(const ubifs_info* c, int lnum, int offs, void* buf);
void ubifs_scan_destroy(ubifs_scan_leb* sleb);

// ---- log and buds (log.cpp) ---------------------------------------------------

ubifs_bud* ubifs_search_bud(ubifs_info* c, int lnum);
ubifs_wbuf* ubifs_get_wbuf(ubifs_info* c, int lnum);
void ubifs_add_bud(ubifs_info* c, ubifs_bud* bud);
int ubifs_add_bud_to_log(ubifs_info* c, int jhead, int lnum, int offs);
int ubifs_log_start_commit(ubifs_info* c, int* ltail_lnum);
int ubifs_log_end_commit(ubifs_info* c, int ltail_lnum);
int ubifs_log_post_commit(ubifs_info* c, int old_ltail_lnum);
int ubifs_consolidate_log(ubifs_info* c);
long long ubifs_empty_log_bytes(const ubifs_info* c);
// The log LEB after lnum, wrapping from the last to the first.
inline int ubifs_next_log_lnum(const ubifs_info* c, int lnum)
{
    return lnum >= c->log_last ? UBIFS_LOG_LNUM : lnum + 1;
}
int dbg_check_bud_bytes(ubifs_info* c);

// ---- tree node cache (tnc_misc.cpp, tnc.cpp, shrinker.cpp) ----------------------

// Znode flags (bit numbers).
enum : int { DIRTY_ZNODE = 0, COW_ZNODE = 1, OBSOLETE_ZNODE = 2 };

// One index node in memory, with room for `fanout` branches.
struct ubifs_znode {
    ubifs_znode* parent;
    ubifs_znode* cnext;
    ubifs_znode* commit_parent;
    int commit_iip;
    unsigned long flags;
    long long last_used;  // monotonic seconds of the last load or lookup
    int level;
    int child_cnt;
    int iip;
    int key_changed;
    int lnum;
    int offs;
    int len;
    ubifs_zbranch zbranch[];
};

inline bool ubifs_zn_dirty(const ubifs_znode* z) { return z->flags & (1ul << DIRTY_ZNODE); }
inline bool ubifs_zn_cow(const ubifs_znode* z) { return z->flags & (1ul << COW_ZNODE); }
inline bool ubifs_zn_obsolete(const ubifs_znode* z) { return z->flags & (1ul << OBSOLETE_ZNODE); }
inline int ubifs_znode_size(int fanout) { return int(sizeof(ubifs_znode) + size_t(fanout) * sizeof(ubifs_zbranch)); }

// An on-flash position of an index node of the last committed index that the
// tree no longer refers to.
struct old_idx_entry {
    rb_node rb;
    int lnum;
    int offs;
};

// A name handed to the name-keyed operations (not terminated).
struct entry_name {
    const char* name;
    u32 len;
};

// Results of comparing a branch's entry name.
enum : int { NAME_LESS = 0, NAME_EQUAL = 1, NAME_GREATER = 2, NAME_ABSENT = 3 };

extern atomic_t global_clean_zn_cnt;

// Index nodes and znode loading (tnc_misc.cpp).
ubifs_znode* ubifs_load_znode(ubifs_info* c, ubifs_zbranch* zbr, ubifs_znode* parent, int iip);
int ubifs_search_zbranch(const ubifs_info* c, const ubifs_znode* znode, const ubifs_key* key, int* n);
ubifs_znode* ubifs_tnc_levelorder_next(const ubifs_info* c, ubifs_znode* zr, ubifs_znode* znode);
ubifs_znode* ubifs_tnc_postorder_first(ubifs_znode* znode);
ubifs_znode* ubifs_tnc_postorder_next(const ubifs_info* c, ubifs_znode* znode);
long ubifs_destroy_tnc_subtree(const ubifs_info* c, ubifs_znode* znode);
int ubifs_tnc_read_node(ubifs_info* c, ubifs_zbranch* zbr, void* node);

// The tree (tnc.cpp). The functions without the ubifs_tnc_ prefix expect
// tnc_mutex held.
int ubifs_lookup_level0(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n);
int lookup_level0_dirty(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n);
int tnc_next(ubifs_info* c, ubifs_znode** zn, int* n);
int tnc_prev(ubifs_info* c, ubifs_znode** zn, int* n);
ubifs_znode* left_znode(ubifs_info* c, ubifs_znode* znode);
ubifs_znode* right_znode(ubifs_info* c, ubifs_znode* znode);
ubifs_znode* dirty_cow_znode(ubifs_info* c, ubifs_zbranch* zbr);
ubifs_znode* dirty_cow_bottom_up(ubifs_info* c, ubifs_znode* znode);
int tnc_insert(ubifs_info* c, ubifs_znode* znode, ubifs_zbranch* zbr, int n);
int tnc_delete(ubifs_info* c, ubifs_znode* znode, int n);
int insert_old_idx(ubifs_info* c, int lnum, int offs);
int insert_old_idx_znode(ubifs_info* c, ubifs_znode* znode);
void destroy_old_idx(ubifs_info* c);
int ubifs_tnc_add(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len);
int ubifs_tnc_replace(ubifs_info* c, const ubifs_key* key, int old_lnum, int old_offs, int lnum, int offs, int len);
int ubifs_tnc_remove(ubifs_info* c, const ubifs_key* key);
int ubifs_tnc_remove_range(ubifs_info* c, const ubifs_key* from_key, const ubifs_key* to_key);
void ubifs_tnc_close(ubifs_info* c);

// Name entries (tnc.cpp).
int fallible_read_node(ubifs_info* c, const ubifs_key* key, ubifs_zbranch* zbr, void* node);
int tnc_read_hashed_node(ubifs_info* c, ubifs_zbranch* zbr, void* node);
int matches_name(ubifs_info* c, ubifs_zbranch* zbr, const entry_name* nm);
int fallible_matches_name(ubifs_info* c, ubifs_zbranch* zbr, const entry_name* nm);
int resolve_collision(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, const entry_name* nm);
int fallible_resolve_collision(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n,
                               const entry_name* nm, int adding);
int ubifs_tnc_lookup_nm(ubifs_info* c, const ubifs_key* key, void* node, const entry_name* nm);
int ubifs_tnc_add_nm(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len, const entry_name* nm);
int ubifs_tnc_remove_nm(ubifs_info* c, const ubifs_key* key, const entry_name* nm);
ubifs_dent_node* ubifs_tnc_next_ent(ubifs_info* c, ubifs_key* key, const entry_name* nm);
int ubifs_tnc_remove_ino(ubifs_info* c, unsigned long inum);

// Reads through the tree, bulk read and the collector's queries (tnc.cpp).
int ubifs_tnc_locate(ubifs_info* c, const ubifs_key* key, void* node, int* lnum, int* offs);
inline int ubifs_tnc_lookup(ubifs_info* c, const ubifs_key* key, void* node)
{
    return ubifs_tnc_locate(c, key, node, nullptr, nullptr);
}
int ubifs_tnc_get_bu_keys(ubifs_info* c, bulk_read_info* bu);
int ubifs_tnc_bulk_read(ubifs_info* c, bulk_read_info* bu);
int is_idx_node_in_tnc(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs);
int ubifs_tnc_has_node(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs, int is_idx);
int ubifs_dirty_idx_node(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs);
int dbg_check_inode_size(ubifs_info* c, const inode* inode, long long size);

// The shrinker of clean znodes of all mounts (shrinker.cpp).
struct shrinker;
struct shrink_control;
extern list_head mounted_ubifs_list;
extern spinlock_t mounted_ubifs_list_lock;
unsigned long ubifs_shrink_count(shrinker* s, shrink_control* sc);
unsigned long ubifs_shrink_scan(shrinker* s, shrink_control* sc);
int shrink_tnc_trees(int nr, int age, int* contention);
// Registered with register_shrinker when UBIFS starts.
extern shrinker ubifs_shrinker_info;

// ---- the LEB properties tree (lpt.cpp) -------------------------------------------

// Geometry from the file system's dimensions; the mount's form also checks
// that the LPT area holds the tree twice (0 or -EINVAL).
void do_calc_lpt_geom(ubifs_info* c);
int ubifs_calc_lpt_geom(ubifs_info* c);
// Chooses the geometry of a new file system and writes its LPT LEBs.
int ubifs_create_dflt_lpt(ubifs_info* c, int* main_lebs, int lpt_first, int* lpt_lebs, int* big_lpt);
// Bit cursor: a byte pointer and the bit (0 to 7) within it.
void pack_bits(const ubifs_info* c, u8** addr, int* pos, u32 val, int nrbits);
u32 ubifs_unpack_bits(const ubifs_info* c, const u8** addr, int* pos, int nrbits);
void ubifs_pack_pnode(ubifs_info* c, void* buf, const ubifs_pnode* pnode);
void ubifs_pack_nnode(ubifs_info* c, void* buf, const ubifs_nnode* nnode);
void ubifs_pack_ltab(ubifs_info* c, void* buf, const ubifs_lpt_lprops* ltab);
void ubifs_pack_lsave(ubifs_info* c, void* buf, const int* lsave);
int ubifs_unpack_pnode(const ubifs_info* c, const void* buf, ubifs_pnode* pnode);
int ubifs_unpack_nnode(const ubifs_info* c, const void* buf, ubifs_nnode* nnode);
int ubifs_unpack_ltab(const ubifs_info* c, const void* buf, ubifs_lpt_lprops* ltab);
int ubifs_unpack_lsave(const ubifs_info* c, const void* buf, int* lsave);
int ubifs_check_lpt_crc(const ubifs_info* c, const void* buf, int len);
int ubifs_lpt_calc_hash(ubifs_info* c, u8* hash);
// The node number of the child at iip of a parent (the root when none).
int ubifs_calc_nnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip);
int ubifs_calc_pnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip);
int ubifs_calc_nnode_num(int row, int col);
int ubifs_validate_nnode(const ubifs_info* c, const ubifs_nnode* nnode, const ubifs_nnode* parent, int iip);
int ubifs_validate_pnode(const ubifs_info* c, const ubifs_pnode* pnode, const ubifs_nnode* parent, int iip);
// Space accounting of the LPT area.
void ubifs_add_lpt_dirt(ubifs_info* c, int lnum, int dirty);
void ubifs_add_nnode_dirt(ubifs_info* c, ubifs_nnode* nnode);
void ubifs_add_pnode_dirt(ubifs_info* c, ubifs_pnode* pnode);
void ubifs_set_lpt_ltab(ubifs_info* c, int lnum, int free, int dirty);

// ---- the tree in memory (lpt.cpp); all under lp_mutex ------------------------------

int ubifs_read_nnode(ubifs_info* c, ubifs_nnode* parent, int iip);
ubifs_nnode* ubifs_get_nnode(ubifs_info* c, ubifs_nnode* parent, int iip);
ubifs_pnode* ubifs_get_pnode(ubifs_info* c, ubifs_nnode* parent, int iip);
ubifs_pnode* ubifs_pnode_lookup(ubifs_info* c, int i);
ubifs_lprops* ubifs_lpt_lookup(ubifs_info* c, int lnum);
ubifs_lprops* ubifs_lpt_lookup_dirty(ubifs_info* c, int lnum);
void ubifs_make_pnode_dirty(ubifs_info* c, ubifs_pnode* pnode);
int ubifs_lpt_init(ubifs_info* c, int rd, int wr);
void ubifs_lpt_free(ubifs_info* c, int wr_only);
int ubifs_lpt_scan_nolock(ubifs_info* c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb, void* data);
// The size of an LPT node of a type (0 for no type), and whether a node
// with a good CRC starts at buf (len bytes left in the LEB).
int lpt_node_len(const ubifs_info* c, int type);
bool lpt_is_a_node(const ubifs_info* c, const u8* buf, int len);
// Frees the nodes a commit left superseded and empties the commit list.
void lpt_free_obsolete_cnodes(ubifs_info* c);

// ---- the LPT commit (lpt_commit.cpp) ---------------------------------------------------

// Commit start lays the dirty nodes out and freezes them (takes lp_mutex);
// commit end writes them; post-commit frees the LPT LEBs left obsolete.
int ubifs_lpt_start_commit(ubifs_info* c);
int ubifs_lpt_end_commit(ubifs_info* c);
int ubifs_lpt_post_commit(ubifs_info* c);

// Sets the lists and locks of the LEB properties and of budgeting up in a
// fresh record.
void ubifs_lprops_init_info(ubifs_info* c);

// ---- categories, heaps and statistics (lprops.cpp) ---------------------------------

int ubifs_categorize_lprops(const ubifs_info* c, const ubifs_lprops* lprops);
void ubifs_add_to_cat(ubifs_info* c, ubifs_lprops* lprops, int cat);
void ubifs_remove_from_cat(ubifs_info* c, ubifs_lprops* lprops, int cat);
void ubifs_replace_cat(ubifs_info* c, ubifs_lprops* old_lprops, ubifs_lprops* new_lprops);
void ubifs_ensure_cat(ubifs_info* c, ubifs_lprops* lprops);
const ubifs_lprops* ubifs_change_lp(ubifs_info* c, const ubifs_lprops* lp, int free, int dirty, int flags,
                                    int idx_gc_cnt);
int ubifs_change_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean, int idx_gc_cnt);
int ubifs_update_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean);
// Adds dirty space to a LEB (a node there became garbage).
inline int ubifs_add_dirt(ubifs_info* c, int lnum, int dirty)
{
    return ubifs_update_one_lp(c, lnum, LPROPS_NC, dirty, 0, 0);
}
// Releases lp_mutex after a change, checking the statistics it left.
inline void ubifs_release_lprops(ubifs_info* c)
{
    ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
    ubifs_assert(c, c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
    mutex_unlock(&c->lp_mutex);
}
int ubifs_read_one_lp(ubifs_info* c, int lnum, ubifs_lprops* lp);
int ubifs_calc_dark(const ubifs_info* c, int spc);
void ubifs_get_lp_stats(ubifs_info* c, ubifs_lp_stats* lst);
const ubifs_lprops* ubifs_fast_find_free(ubifs_info* c);
const ubifs_lprops* ubifs_fast_find_empty(ubifs_info* c);
const ubifs_lprops* ubifs_fast_find_freeable(ubifs_info* c);
const ubifs_lprops* ubifs_fast_find_frdi_idx(ubifs_info* c);
const char* dbg_cat_name(int cat);

// ---- LEB search (find.cpp) ----------------------------------------------------------

int ubifs_find_dirty_leb(ubifs_info* c, ubifs_lprops* ret_lp, int min_space, int pick_free);
int ubifs_find_free_space(ubifs_info* c, int min_space, int* offs, int squeeze);
int ubifs_find_free_leb_for_idx(ubifs_info* c);
int ubifs_save_dirty_idx_lnums(ubifs_info* c);
int ubifs_find_dirty_idx_leb(ubifs_info* c);

// ---- space budgeting (budget.cpp) --------------------------------------------------

int ubifs_budget_space(ubifs_info* c, ubifs_budget_req* req);
void ubifs_release_budget(ubifs_info* c, ubifs_budget_req* req);
void ubifs_convert_page_budget(ubifs_info* c);
// Releases the budget of one dirty inode with data_len bytes of inline data
// once it has been written.
void ubifs_release_dirty_inode_budget(ubifs_info* c, int data_len);
int ubifs_calc_min_idx_lebs(ubifs_info* c);
long long ubifs_calc_available(const ubifs_info* c, int min_idx_lebs);
long long ubifs_reported_space(const ubifs_info* c, long long free);
long long ubifs_get_free_space_nolock(ubifs_info* c);
long long ubifs_get_free_space(ubifs_info* c);

// ---- LEB-properties checks (lpt_check.cpp) -------------------------------------------

int dbg_check_cats(ubifs_info* c);
void dbg_check_heap(ubifs_info* c, ubifs_lpt_heap* heap, int cat, int add_pos);
int dbg_check_lpt_nodes(ubifs_info* c, ubifs_cnode* cnode, int row, int col);
void ubifs_dump_heap(ubifs_info* c, ubifs_lpt_heap* heap, int cat);
void ubifs_dump_pnode(ubifs_info* c, ubifs_pnode* pnode, ubifs_nnode* parent, int iip);
int dbg_check_ltab(ubifs_info* c);
int dbg_chk_lpt_free_spc(ubifs_info* c);
// The LPT commit's layout and write report what they place: action 0 at
// the start of the layout, 1 a node of len bytes, 2 a LEB finished with len
// bytes unused, 4 len bytes of padding at the end, 3 the end with len the
// new head offset. 0 or -EINVAL.
int dbg_chk_lpt_sz(ubifs_info* c, int action, int len);
// Every LEB's properties against a recount of the flash, and the
// statistics against their sum.
int dbg_check_lprops(ubifs_info* c);
// Prints the contents of every LPT LEB.
void ubifs_dump_lpt_lebs(const ubifs_info* c);

// ---- compression (compress.cpp) ------------------------------------------------

struct crypto_tfm;

// One compression type: its transform (none for type 0), the locks that
// serialise the shared transform, and its names here and in the crypto layer.
struct compr_desc {
    int type;
    crypto_tfm* tfm;
    mutex* comp_lock;
    mutex* decomp_lock;
    const char* name;
    const char* crypto_name;
};
// The started compressors by type.
extern compr_desc* compr_table[UBIFS_COMPR_TYPES_CNT];

// Compresses in_len bytes into out_buf (room for in_len bytes, *out_len on
// entry); *compr_type becomes 0 when the data is stored as it is. Never fails.
void ubifs_compress(const ubifs_info* c, const void* in_buf, int in_len, void* out_buf, int* out_len, int* compr_type);
// Decompresses into out of capacity *out_len; *out_len becomes the length.
int ubifs_decompress(const ubifs_info* c, const void* buf, int len, void* out, int* out_len, int compr_type);
int ubifs_compressors_init();
void ubifs_compressors_exit();
// Whether the compressor of a type is built into this kernel, and its name.
bool ubifs_compr_present(ubifs_info* c, int compr_type);
const char* ubifs_compr_name(ubifs_info* c, int compr_type);

// ---- journal replay (replay.cpp) -------------------------------------------------

// Brings the tree and the buds' LEB properties up to the journal's end and
// places the journal heads there; the mount calls it once.
int ubifs_replay_journal(ubifs_info* c);
// The checks of a directory or attribute entry node (0 or -EINVAL).
int ubifs_validate_entry(ubifs_info* c, const ubifs_dent_node* dent);

// ---- recovery (recovery.cpp) -------------------------------------------------------

// A LEB a read-only mount found unclean: its good nodes end at endpt.
struct ubifs_unclean_leb {
    list_head list;
    int lnum;
    int endpt;
};

// The sizes replay met for one inode: the inode node's and the end of its
// data, whether the inode node exists, and the inode pinned with its size
// fixed in memory (read-only mounts).
struct ubifs_size_entry {
    rb_node rb;
    unsigned long inum;
    long long i_size;
    long long d_size;
    int exists;
    inode* ino;
};

// Picks the master node from the two master LEBs when neither holds a
// clean one; 0 or -EINVAL.
int ubifs_recover_master_node(ubifs_info* c);
// Writes the master node a read-only mount recovered (0 when none).
int ubifs_write_rcvrd_mst_node(ubifs_info* c);
// The last log LEB, scanned with its damage cut off when it is the log's last.
ubifs_scan_leb* ubifs_recover_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf);
// A journal head's last bud, scanned with its damaged end cleaned up.
ubifs_scan_leb* ubifs_recover_leb(ubifs_info* c, int lnum, int offs, void* sbuf, int jhead);
// Makes the index head and the LPT head writable again.
int ubifs_recover_inl_heads(ubifs_info* c, void* sbuf);
// Fixes the LEBs a read-only mount remembered as unclean.
int ubifs_clean_lebs(ubifs_info* c, void* sbuf);
// Finds a LEB for garbage collection and commits.
int ubifs_rcvry_gc_commit(ubifs_info* c);
// Records an inode's size as replay meets its nodes, for fixing sizes after
// an unclean unmount.
int ubifs_recover_size_accum(ubifs_info* c, ubifs_key* key, int deletion, long long new_size);
// Fixes the sizes found too small: on flash in place, or through the inode.
int ubifs_recover_size(ubifs_info* c, bool in_place);
void ubifs_destroy_size_tree(ubifs_info* c);
void ubifs_destroy_unclean_lebs(ubifs_info* c);

// ---- the in-memory inode and start-up (super.cpp) ------------------------------

// One cached inode: the VFS inode first, then what inode nodes carry.
struct ubifs_inode {
    inode vfs_inode;
    unsigned long long creat_sqnum;
    unsigned long long deletion_cmt_no;
    unsigned xattr_size;
    unsigned xattr_cnt;
    unsigned xattr_names;
    unsigned dirty : 1;
    unsigned xattr : 1;
    unsigned bulk_read : 1;
    unsigned compr_type : 2;
    mutex ui_mutex;
    rwsem xattr_sem;
    long long synced_i_size;
    long long ui_size;
    int flags;
    unsigned last_page_read;
    unsigned read_in_a_row;
    int data_len;
    void* data;
};
inline ubifs_inode* ubifs_inode_of(const inode* ino)
{
    return reinterpret_cast<ubifs_inode*>(const_cast<inode*>(ino));
}
// The mount an inode belongs to.
inline ubifs_info* info_of(const inode* ino) { return static_cast<ubifs_info*>(ino->i_sb->s_fs_info); }

// Inode records come from this cache; start-up creates it.
struct kmem_cache;
extern kmem_cache* ubifs_inode_slab;
struct fs_type;
extern fs_type ubifs_fs_type;
int ubifs_init();
void ubifs_exit();
// Mounting and the inode cache.
dentry* ubifs_mount(fs_type* type, int flags, const char* name, void* data);
void kill_ubifs_super(superblock* sb);
int ubifs_parse_options(ubifs_info* c, char* options, int is_remount);
void ubifs_umount(ubifs_info* c);
inode* ubifs_iget(superblock* sb, unsigned long inum);
void ubifs_set_inode_flags(inode* ino);
// The operation tables inodes get by type.
extern const inode_operations ubifs_file_inode_operations;
extern const file_operations ubifs_file_operations;
extern const address_space_operations ubifs_file_address_operations;
extern const inode_operations ubifs_symlink_inode_operations;
extern const inode_operations ubifs_dir_inode_operations;
extern const file_operations ubifs_dir_operations;
// One block of a file, decompressed into addr (4096 bytes); -ENOENT for a
// hole, which is zeroed.
int ubifs_read_block(inode* ino, void* addr, unsigned block, ubifs_data_node* dn);
// Writes the file's dirty pages of the range and its inode, then the
// write-buffers holding its nodes; also the fsync of directories.
int ubifs_fsync(file* f, loff_t start, loff_t end, int datasync);
struct iattr;
struct mnt_idmap;
// Changes an inode's attributes, a size below the current one truncating
// the file; also the setattr of directories and symbolic links.
int ubifs_setattr(mnt_idmap* idmap, dentry* d, iattr* attr);
// Updates an inode's times and marks it dirty; also for directories.
int ubifs_update_time(inode* ino, int flags);

// ---- inode flags and file ioctls (ioctl.cpp) ------------------------------------

struct fileattr;
// The inode's flags in the attribute ioctls' flag word; -ENOTTY for a
// device node, FIFO or socket.
int ubifs_fileattr_get(dentry* d, fileattr* fa);
// Changes the settable flags (compress, sync, immutable, append-only, and
// for a directory dirsync): -ENOTTY for a special file, -EOPNOTSUPP for an
// extended attribute or a flag UBIFS does not keep, or a budgeting error.
int ubifs_fileattr_set(mnt_idmap* idmap, dentry* d, fileattr* fa);
// The file ioctl entry: -EOPNOTSUPP for the file-encryption commands,
// -ENOTTY for any other.
long ubifs_ioctl(file* f, unsigned int cmd, unsigned long arg);

// ---- the commit and its background thread (commit.cpp) ---------------------------

// Sets the commit's wait queue and the orphan lists and lock up in a fresh
// record.
void ubifs_commit_init_info(ubifs_info* c);
// A commit is needed before the journal grows.
void ubifs_commit_required(ubifs_info* c);
// Asks the background thread for a commit when none is wanted or running.
void ubifs_request_bg_commit(ubifs_info* c);
// Whether garbage collection should give way to a pending commit.
int ubifs_gc_should_commit(ubifs_info* c);
// Runs a commit in the calling task, or waits for the running one; 0 or an
// error. Not with commit_sem held.
int ubifs_run_commit(ubifs_info* c);
// The background thread's body; `info` is the mount record.
int ubifs_bg_thread(void* info);

// ---- the index commit (tnc_commit.cpp) --------------------------------------------

// Lays the dirty index out (commit_sem held exclusively) and gives the root
// branch as it will be committed; then writes it.
int ubifs_tnc_start_commit(ubifs_info* c, ubifs_zbranch* zroot);
int ubifs_tnc_end_commit(ubifs_info* c);

// ---- garbage collection (gc.cpp) --------------------------------------------------

// Results of collecting one LEB.
enum : int { LEB_RELEASED = 0, LEB_RELEASED_IDX = 1, LEB_RETAINED = 2 };

// An index LEB emptied by garbage collection, waiting for a commit.
struct gced_idx_leb {
    list_head list;
    int lnum;
    int unmap;
};

// Frees one LEB (commit_sem held): its number, taken for the caller, or
// -EAGAIN (commit first), -ENOSPC, -EROFS or another error.
int ubifs_garbage_collect(ubifs_info* c, int anyway);
// Collects the taken LEB lp describes (GC head's I/O mutex held).
int ubifs_garbage_collect_leb(ubifs_info* c, ubifs_lprops* lp);
int ubifs_gc_start_commit(ubifs_info* c);
int ubifs_gc_end_commit(ubifs_info* c);
// Takes an index LEB that garbage collection freed and that waits for the
// commit; -ENOSPC when there is none.
int ubifs_get_idx_gc_leb(ubifs_info* c);
void ubifs_destroy_idx_gc(ubifs_info* c);

// ---- orphans (orphan.cpp) ---------------------------------------------------------

// One inode whose last link is gone while it still exists.
struct orphan_entry {
    rb_node rb;
    list_head list;
    list_head new_list;
    list_head child_list;
    orphan_entry* cnext;
    orphan_entry* dnext;
    unsigned long inum;
    unsigned new_ : 1;
    unsigned cmt : 1;
    unsigned del : 1;
};

int ubifs_add_orphan(ubifs_info* c, unsigned long inum);
void ubifs_delete_orphan(ubifs_info* c, unsigned long inum);
int ubifs_orphan_start_commit(ubifs_info* c);
int ubifs_orphan_end_commit(ubifs_info* c);
int ubifs_mount_orphans(ubifs_info* c, int unclean, int read_only);
int ubifs_clear_orphans(ubifs_info* c);
// Self-check at commit end (switch "chk_orphans"): every inode of the index
// without links must be an orphan, on flash or in memory. 0, -EINVAL for a
// missing orphan, or the error of a read.
int dbg_check_orphans(ubifs_info* c);
// Frees every orphan record and the orphan buffer (unmount).
void ubifs_destroy_orphans(ubifs_info* c);

// ---- the journal (journal.cpp) ----------------------------------------------------

// Reserves len bytes in a journal head: 0 holding commit_sem shared and the
// head's I/O mutex, after garbage collection and commits when needed; or an
// error with neither held. The group is written with write_head (its
// position given back), the head released, the tree updated, and the
// reservation finished.
int make_reservation(ubifs_info* c, int jhead, int len);
int write_head(ubifs_info* c, int jhead, void* buf, int len, int* lnum, int* offs, int sync);
void release_head(ubifs_info* c, int jhead);
void finish_reservation(ubifs_info* c);

// Each writes its nodes as one group through a journal head and updates the
// tree; 0 or an error. The callers hold the named inodes' ui_mutex.
int ubifs_jnl_update(ubifs_info* c, const inode* dir, const qstr* nm, const inode* ino, int deletion, int xent);
int ubifs_jnl_write_data(ubifs_info* c, const inode* ino, const ubifs_key* key, const void* buf, int len);
int ubifs_jnl_write_inode(ubifs_info* c, const inode* ino);
int ubifs_jnl_delete_inode(ubifs_info* c, const inode* ino);
int ubifs_jnl_xrename(ubifs_info* c, const inode* fst_dir, const inode* fst_inode, const qstr* fst_nm,
                      const inode* snd_dir, const inode* snd_inode, const qstr* snd_nm, int sync);
int ubifs_jnl_rename(ubifs_info* c, const inode* old_dir, const inode* old_inode, const qstr* old_nm,
                     const inode* new_dir, const inode* new_inode, const qstr* new_nm, const inode* whiteout,
                     int sync);
int ubifs_jnl_truncate(ubifs_info* c, const inode* ino, long long old_size, long long new_size);
int ubifs_jnl_delete_xattr(ubifs_info* c, const inode* host, const inode* ino, const qstr* nm);
int ubifs_jnl_change_xattr(ubifs_info* c, const inode* ino, const inode* host);

// Synchronous writes for an inode: by its own attribute or the mount's;
// directory-synchronous ones also by the directory attribute or the mount.
bool ubifs_is_sync(const inode* ino);
bool ubifs_is_dirsync(const inode* ino);
// The most extended attributes one inode may have: as many 160-byte inode
// nodes as fill half a LEB, so that deleting the host fits one node group.
inline int ubifs_xattr_max_cnt(const ubifs_info* c) { return (c->leb_size / 2) / UBIFS_INO_NODE_SZ; }

// ---- directories (dir.cpp) -------------------------------------------------------

struct kstat;
struct mnt_idmap;
struct path;
// A new in-memory inode in dir (an attribute inode of the host dir when
// is_xattr): its number, creation sequence number, flags and tables.
inode* ubifs_new_inode(ubifs_info* c, inode* dir, umode_t mode, bool is_xattr);
// 0 when dir has no entries, -ENOTEMPTY when it has, or an error.
int ubifs_check_dir_empty(inode* dir);
int ubifs_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int flags);

// ---- extended attributes (xattr.cpp) ----------------------------------------------

struct xattr_handler;
extern const xattr_handler* const ubifs_xattr_handlers[];
ssize_t ubifs_listxattr(dentry* d, char* buffer, size_t size);
ssize_t ubifs_xattr_get(inode* host, const char* name, void* buf, size_t size);
int ubifs_xattr_set(inode* host, const char* name, const void* value, size_t size, int flags, bool check_lock);
// Removes the attributes of a host about to be deleted one by one when
// there are more than one node group can delete.
int ubifs_purge_xattrs(inode* host);
// Drops a cached attribute inode whose entry left the index.
void ubifs_evict_xattr_inode(ubifs_info* c, unsigned long xattr_inum);
// The hook that would give new inodes security attributes: none here.
int ubifs_init_security(inode* dir, inode* ino, const qstr* qstr);

}  // namespace orvek

#include "debug.h"
