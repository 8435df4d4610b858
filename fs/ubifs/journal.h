// UBIFS's journal: the journal heads and their buds, the log, the writing
// of node groups through a head, replay and recovery at mount, the commit
// and its background thread, garbage collection and orphans.
#pragma once

#include "flash.h"
#include "ubifs_info.h"

namespace orvek {

struct inode;
struct qstr;

// ---- journal heads and buds -------------------------------------------------

struct ubifs_bud {
    int lnum;
    int start;
    int jhead;
    list_head list;
    rb_node rb;
};

struct journal_head {
    ubifs_wbuf wbuf;
    list_head buds_list;
    unsigned grouped : 1;
};

// ---- log and buds (log.cpp) ---------------------------------------------------

ubifs_bud* ubifs_search_bud(ubifs_info* c, int lnum);
ubifs_wbuf* ubifs_get_wbuf(ubifs_info* c, int lnum);
void ubifs_add_bud(ubifs_info* c, ubifs_bud* bud);
int ubifs_add_bud_to_log(ubifs_info* c, int jhead, int lnum, int offs);
int ubifs_log_start_commit(ubifs_info* c, int* ltail_lnum);
int ubifs_log_end_commit(ubifs_info* c, int ltail_lnum);
int ubifs_log_post_commit(ubifs_info* c, int old_ltail_lnum);
int ubifs_consolidate_log(ubifs_info* c);
long long empty_log_bytes(const ubifs_info* c);
// The log LEB after lnum, wrapping from the last to the first.
inline int ubifs_next_log_lnum(const ubifs_info* c, int lnum)
{
    return lnum >= c->log_last ? UBIFS_LOG_LNUM : lnum + 1;
}
int dbg_check_bud_bytes(ubifs_info* c);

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
scan_leb* ubifs_recover_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf);
// A journal head's last bud, scanned with its damaged end cleaned up.
scan_leb* ubifs_recover_leb(ubifs_info* c, int lnum, int offs, void* sbuf, int jhead);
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
void free_orphans(ubifs_info* c);

}  // namespace orvek
