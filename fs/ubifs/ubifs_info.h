// UBIFS's per-mount record and the records it holds: the message and
// assertion wrappers, keys, the LEB categories and their heaps, the space
// statistics and budgeting sums, the index root branch, the bulk-read state,
// the commit states, and the in-memory inode.
//
// Locking, outermost first: an inode's ui_mutex (its node's fields, and the
// directory's for an entry change); commit_sem, shared by every journal
// write and held exclusively by the commit; a journal head's wbuf io_mutex;
// then tnc_mutex (the tree node cache), lp_mutex (the LEB properties), the
// log's log_mutex, and the spinlocks budget_lock (statistics and budgeting
// sums), buds_lock, cnt_lock (sequence and inode numbers) and orphan_lock.
// Each group of fields in ubifs_info names its lock; a function that expects
// one held asserts it with ubifs_assert(c, mutex_is_locked(...)) or the
// semaphore's equivalent, so a miss takes the mount's assertion action.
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
struct superblock;
struct task_struct;
struct ubifs_info;
struct journal_head;
struct ubifs_lprops;
struct ubifs_lpt_lprops;
struct ubifs_cnode;
struct ubifs_nnode;
struct ubifs_znode;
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

// ---- LEB categories and their heaps -----------------------------------------

// Category of a LEB in the low bits of its flags.
enum : int {
    LPROPS_CAT_NONE = 0,
    LPROPS_CAT_DIRTY = 1,
    LPROPS_CAT_DIRTY_IDX = 2,
    LPROPS_CAT_FREE = 3,
    LPROPS_HEAP_CNT = 3,
    LPROPS_CAT_EMPTY = 4,
    LPROPS_CAT_FREEABLE = 5,
    LPROPS_CAT_FRDI_IDX = 6,
    LPROPS_CAT_BITS = 15,
    LPROPS_TAKEN = 16,
    LPROPS_INDEX = 32,
};

// A bounded max-heap of one category.
struct ubifs_lpt_heap {
    ubifs_lprops** arr;
    int cnt;
    int max_cnt;
};

// ---- LEB statistics, budgeting sums, index root, bulk reads, commit states ---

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

struct budget_info {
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

// The index never gets fewer LEBs than this.
constexpr int UBIFS_MIN_IDX_LEBS = 2;

// Inode numbers from here on are refused; the old-index check takes it as
// the highest inode number of its upper bound.
constexpr unsigned long long INUM_WATERMARK = 0xFFFFFF00ull;

// Sequence numbers this close to the limit end the file system's life.
constexpr unsigned long long SQNUM_WATERMARK = 0xFFFFFFFFFF000000ull;

// The first inode number a new file system gives out: those below are kept
// back.
constexpr unsigned long long UBIFS_FIRST_INO = 64;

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
    // Identity, geometry, areas, superblock values and node sizes: set at
    // mount (and by a switch to read-write), read-only after.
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

    // Sequence numbers (cnt_lock), the commit number (the commit, commit_sem
    // held exclusively) and the mount's flags (set by the mount, a remount
    // and ubifs_ro_mode).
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
    unsigned assert_action : 2;
    ubifs_stats_info* err_stats;

    // Journal heads (each write-buffer under its io_mutex) and the
    // background thread's wake-up flags. cmt_state has no lock: each of its
    // read-modify-writes runs without sleeping, which on this single-CPU,
    // non-preemptive build excludes the others.
    journal_head* jheads;
    int need_wbuf_sync;
    int need_bgt;
    task_struct* bgt;
    int cmt_state;

    // The master node and the heads it records: changed by the mount and
    // the commit (commit_sem held exclusively); zroot under tnc_mutex, bi under
    // budget_lock, the LPT positions under lp_mutex, lst as the LEB properties
    // below.
    ubifs_mst_node* mst_node;
    int mst_offs;
    ubifs_zbranch zroot;
    int gc_lnum;
    int ihead_lnum;
    int ihead_offs;
    budget_info bi;
    long long calc_idx_sz;
    int lpt_lnum, lpt_offs, nhead_lnum, nhead_offs, ltab_lnum, ltab_offs, lsave_lnum, lsave_offs, lscan_lnum;
    int nnode_sz, pnode_sz, ltab_sz, lsave_sz;
    ubifs_lp_stats lst;

    // Log and buds: the bud tree and bud_bytes under buds_lock, the rest
    // under log_mutex.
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

    // The scan buffer of the mount, recovery and garbage collection (which
    // holds the collecting head's io_mutex).
    void* sbuf;

    // LEB properties: the tree, its geometry, the categories and heaps
    // (lpt.cpp, lprops.cpp, leb_find.cpp). `lp_mutex` guards all of them;
    // `budget_lock` also guards `lst`, `idx_gc_cnt` and the budgeting sums.
    mutex lp_mutex;
    spinlock_t budget_lock;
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
    int lpt_dirty_flags;
    int pnodes_loaded;
    ubifs_cnode* lpt_commit_list;
    ubifs_lpt_heap lpt_heaps[LPROPS_HEAP_CNT];
    ubifs_lpt_heap dirty_idx_heap;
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

    // Tree node cache, its reads and its shrinker: tnc_mutex guards the tree
    // with old_idx and the copy-on-write path; the znode counts are atomic;
    // the commit list belongs to the commit. Garbage collection publishes
    // the LEB it took (gced_lnum, then gc_seq, each after a write barrier)
    // for the readers that found a node's position without tnc_mutex.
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
    // mounting: the options asked for and what the mount derived (set by
    // the mount and a remount)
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
    // journal replay (the mount alone)
    list_head replay_list;
    list_head replay_buds;
    unsigned long long cs_sqnum;
    unsigned need_recovery : 1;
    long long max_inode_sz;
    list_head infos_list;  // in mounted_ubifs_list while mounted, under its lock
    unsigned last_shrink_pass;
    mutex umount_mutex;  // held by the unmount, and by the shrinker while it works here

    // commit state machine and background thread (commit.cpp)
    wait_queue_head cmt_wq;
    char bgt_name[24];

    // index commit (tnc_commit.cpp; the commit's alone, commit_sem held
    // exclusively): the first znode not yet placed, the LEBs taken for new
    // index nodes (how many, how many used), the LEBs filled in the gaps
    // (ended by -1) with the buffer of the one being filled, and where the
    // layout says the index head will end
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
    list_head unclean_lebs;
    rb_root size_fix_tree;
    // bulk read (file.cpp): the shared buffer and its lock
    mutex bu_mutex;
    bulk_read_info bu;
    // the debugging layer's record, and the sysfs directory of the error
    // counters with the completion its release signals
    debug_info* dbg;
    kobject kobj;
    completion kobj_unregister;
};

// ---- the in-memory inode ----------------------------------------------------

// One cached inode: the VFS inode first, then what inode nodes carry. The
// node's fields (sizes, counts, flags, the inline data and the dirty mark)
// change under ui_mutex; the attribute totals and names also under the
// host's xattr_sem, taken to change the attributes; the read-ahead counters
// belong to the page reader.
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

}  // namespace orvek
