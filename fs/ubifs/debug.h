// UBIFS's debugging layer: the per-mount debug record with its switches,
// the state of the old-index check, the free-space snapshot and the
// power-cut emulation; the global switches; the diagnostic dumps and the
// self-checks.
#pragma once

#include "ubifs_info.h"

namespace orvek {

struct dentry;
struct ubifs_lprops;
struct ubifs_znode;

// Bits of the global switches, one byte shared by all mounts.
enum : u8 {
    UBIFS_DBG_CHK_GEN = 0x80,
    UBIFS_DBG_CHK_INDEX = 0x40,
    UBIFS_DBG_CHK_ORPH = 0x20,
    UBIFS_DBG_CHK_LPROPS = 0x10,
    UBIFS_DBG_CHK_FS = 0x08,
    UBIFS_DBG_TST_RCVRY = 0x04,
};
extern u8 ubifs_dbg_switches;

// How an emulated power cut is delayed.
enum : int { PC_DELAY_NONE = 0, PC_DELAY_TIME = 1, PC_DELAY_COUNT = 2 };

// A mount's debug record: its own switches, the power-cut state, the saved
// root of the last committed index and the free-space snapshot taken at a
// switch to read-only. Allocated zeroed at mount, freed at unmount.
struct debug_info {
    unsigned chk_gen : 1;
    unsigned chk_index : 1;
    unsigned chk_orph : 1;
    unsigned chk_lprops : 1;
    unsigned chk_fs : 1;
    unsigned tst_rcvry : 1;

    // power-cut emulation
    unsigned pc_happened : 1;
    int pc_delay;
    unsigned long pc_timeout;
    unsigned pc_cnt;
    unsigned pc_cnt_max;

    // old-index check: the root branch of the last committed index (its
    // child pointer is not used), its level and sequence number
    ubifs_zbranch old_zroot;
    int old_zroot_level;
    unsigned long long old_zroot_sqnum;

    // LPT commit size check: bytes placed, wastage and LEBs finished since
    // the last check, and the size and head offset that check recorded
    long long chk_lpt_sz;
    long long chk_lpt_sz2;
    long long chk_lpt_wastage;
    int chk_lpt_lebs;
    int new_nhead_offs;

    // free space saved at a switch to read-only
    ubifs_lp_stats saved_lst;
    budget_info saved_bi;
    long long saved_free;
    int saved_idx_gc_cnt;

    // debugfs
    char dfs_dir_name[10];
    dentry* dfs_dir;
    dentry* dfs_dump_lprops;
    dentry* dfs_dump_budg;
    dentry* dfs_dump_tnc;
    dentry* dfs_chk_gen;
    dentry* dfs_chk_index;
    dentry* dfs_chk_orph;
    dentry* dfs_chk_lprops;
    dentry* dfs_chk_fs;
    dentry* dfs_tst_rcvry;
    dentry* dfs_ro_error;
};

// Allocates and frees the mount's debug record (-ENOMEM).
int ubifs_debugging_init(ubifs_info* c);
void ubifs_debugging_exit(ubifs_info* c);

// Whether a check or the emulation is active for a mount: its global
// switch or the mount's own flag.
bool dbg_is_chk_gen(const ubifs_info* c);
bool dbg_is_chk_index(const ubifs_info* c);
bool dbg_is_chk_orph(const ubifs_info* c);
bool dbg_is_chk_lprops(const ubifs_info* c);
bool dbg_is_chk_fs(const ubifs_info* c);
bool dbg_is_tst_rcvry(const ubifs_info* c);
bool dbg_is_power_cut(const ubifs_info* c);

// ---- debugfs and power-cut emulation (debug_fs.cpp) ---------------------------

void dbg_debugfs_init();
void dbg_debugfs_exit();
// A mount's directory "ubi%d_%d"; a failure is tolerated (0 always).
int dbg_debugfs_init_fs(ubifs_info* c);
void dbg_debugfs_exit_fs(ubifs_info* c);
struct file;
struct inode;
// The operations of the global switch files and of a mount's files (open
// stores the mount in the file and makes it non-seekable).
ssize_t dfs_global_file_read(file* f, char __user* u, size_t count, loff_t* ppos);
ssize_t dfs_global_file_write(file* f, const char __user* u, size_t count, loff_t* ppos);
int dfs_file_open(inode* ino, file* f);
ssize_t dfs_file_read(file* f, char __user* u, size_t count, loff_t* ppos);
ssize_t dfs_file_write(file* f, const char __user* u, size_t count, loff_t* ppos);
// Parses a switch value: 1, 0, -EFAULT or -EINVAL.
int ubifs_dbg_parse_switch(const char __user* u, size_t count);

// Whether power fails at this call of a LEB operation (recovery testing
// active); a cut sets pc_happened.
bool power_cut_emulated(ubifs_info* c, int lnum, int write);
// The emulating forms of the UBI LEB calls, used while recovery testing is
// active: 0 or a negative error; -EROFS once a power cut was emulated.
int dbg_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len);
int dbg_leb_change(ubifs_info* c, int lnum, const void* buf, int len);
int dbg_leb_unmap(ubifs_info* c, int lnum);
int dbg_leb_map(ubifs_info* c, int lnum);

// ---- diagnostic dumps (debug.cpp) ---------------------------------------------

// Formats a key into buf (len bytes; the dumps use 48) and returns buf.
const char* dbg_snprintf_key(const ubifs_info* c, const ubifs_key* key, char* buf, int len);
constexpr int DBG_KEY_BUF_LEN = 48;
void ubifs_dump_node(const ubifs_info* c, const void* node, int node_len);
void ubifs_dump_leb(const ubifs_info* c, int lnum);
void ubifs_dump_lstats(const ubifs_lp_stats* lst);
// The mount's own record (&c->bi) also shows the surrounding state.
void ubifs_dump_budg(ubifs_info* c, const budget_info* bi);
void ubifs_dump_lprop(const ubifs_info* c, const ubifs_lprops* lp);
void ubifs_dump_lprops(ubifs_info* c);
void ubifs_dump_lpt_info(ubifs_info* c);
void ubifs_dump_znode(const ubifs_info* c, const ubifs_znode* znode);
// The cached index; tnc_mutex held.
void ubifs_dump_tnc(ubifs_info* c);
// An in-memory inode and, for a directory, its entries; not with tnc_mutex.
void ubifs_dump_inode(ubifs_info* c, const inode* ino);

// ---- self-checks (debug_check.cpp); each 0 or an error ----------------------------

// The cached index's shape (tnc_mutex held); extra also counts znodes.
int dbg_check_tnc(ubifs_info* c, int extra);
// Two colliding entries: 0 in order, 1 out of order, or an error.
int dbg_check_key_order(ubifs_info* c, ubifs_zbranch* zbr1, ubifs_zbranch* zbr2);
int dbg_old_index_check_init(ubifs_info* c, ubifs_zbranch* zroot);
int dbg_check_old_index(ubifs_info* c, ubifs_zbranch* zroot);
using dbg_leaf_callback = int (*)(ubifs_info* c, ubifs_zbranch* zbr, void* priv);
using dbg_znode_callback = int (*)(ubifs_info* c, ubifs_znode* znode, void* priv);
// Visits the whole index in post-order, loading what is not cached.
int dbg_walk_index(ubifs_info* c, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void* priv);
int dbg_check_idx_size(ubifs_info* c, long long idx_size);
int dbg_check_filesystem(ubifs_info* c);
int dbg_check_dir(ubifs_info* c, const inode* dir);
int dbg_check_synced_i_size(const ubifs_info* c, inode* ino);
// The lists garbage collection sorted (scan nodes linked by `list`).
int dbg_check_data_nodes_order(ubifs_info* c, list_head* head);
int dbg_check_nondata_nodes_order(ubifs_info* c, list_head* head);
// Free space around remounts.
void dbg_save_space_info(ubifs_info* c);
int dbg_check_space_info(ubifs_info* c);

// ---- sysfs error counters (stats_sysfs.cpp) -----------------------------------------

int ubifs_sysfs_init();
void ubifs_sysfs_exit();
// Adds and removes a mount's directory and its counters; unregistration
// returns once the last reference is gone.
int ubifs_sysfs_register(ubifs_info* c);
void ubifs_sysfs_unregister(ubifs_info* c);
struct attribute;
struct kobject;
ssize_t ubifs_attr_show(kobject* kobj, attribute* attr, char* buf);
void ubifs_sb_release(kobject* kobj);

}  // namespace orvek
