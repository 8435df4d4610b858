// UBIFS's tree node cache: the index in memory (znodes), its operations and
// name entries, reads through it and bulk reads, the shrinker of clean
// znodes and the index commit.
#pragma once

#include "ubifs_info.h"
#include <orvek/dcache.h>

namespace orvek {

struct inode;

// ---- tree node cache (tnc_misc.cpp, tnc.cpp, tnc_shrinker.cpp) ----------------------

// Znode flags (bit numbers).
enum : int { ZNODE_DIRTY = 0, ZNODE_COW = 1, ZNODE_OBSOLETE = 2 };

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

inline bool ubifs_zn_dirty(const ubifs_znode* z) { return z->flags & (1ul << ZNODE_DIRTY); }
inline bool ubifs_zn_cow(const ubifs_znode* z) { return z->flags & (1ul << ZNODE_COW); }
inline bool ubifs_zn_obsolete(const ubifs_znode* z) { return z->flags & (1ul << ZNODE_OBSOLETE); }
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

// A dentry name as a name-keyed operation takes it.
inline entry_name entry_name_of(const qstr* q) { return entry_name{reinterpret_cast<const char*>(q->name), q->len}; }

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

// The shrinker of clean znodes of all mounts (tnc_shrinker.cpp).
struct shrinker;
struct shrink_control;
extern list_head mounted_ubifs_list;
extern spinlock_t mounted_ubifs_list_lock;
unsigned long ubifs_shrink_count(shrinker* s, shrink_control* sc);
unsigned long ubifs_shrink_scan(shrinker* s, shrink_control* sc);
int shrink_tnc_trees(int nr, int age, int* contention);
// Registered with register_shrinker when UBIFS starts.
extern shrinker ubifs_shrinker_info;

// ---- the index commit (tnc_commit.cpp) --------------------------------------------

// Lays the dirty index out (commit_sem held exclusively) and gives the root
// branch as it will be committed; then writes it.
int ubifs_tnc_start_commit(ubifs_info* c, ubifs_zbranch* zroot);
int ubifs_tnc_end_commit(ubifs_info* c);

}  // namespace orvek
