// UBIFS's LEB properties: the LEB-properties tree (its nodes, geometry,
// packing, the tree in memory and its commit), the categories, heaps and
// statistics, the search for LEBs, space budgeting, and the checks of all of
// them.
#pragma once

#include "ubifs_info.h"

namespace orvek {

// ---- the LEB-properties tree records ----------------------------------------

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

// The scan callback's answer bits.
enum : int { LPT_SCAN_CONTINUE = 0, LPT_SCAN_ADD = 1, LPT_SCAN_STOP = 2 };
using ubifs_lpt_scan_callback = int (*)(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* data);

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
int unpack_pnode(const ubifs_info* c, const void* buf, ubifs_pnode* pnode);
int ubifs_unpack_nnode(const ubifs_info* c, const void* buf, ubifs_nnode* nnode);
int ubifs_unpack_ltab(const ubifs_info* c, const void* buf, ubifs_lpt_lprops* ltab);
int ubifs_unpack_lsave(const ubifs_info* c, const void* buf, int* lsave);
int check_lpt_crc(const ubifs_info* c, const void* buf, int len);
int ubifs_lpt_calc_hash(ubifs_info* c, u8* hash);
// The node number of the child at iip of a parent (the root when none).
int ubifs_calc_nnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip);
int ubifs_calc_pnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip);
int ubifs_calc_nnode_num(int row, int col);
int validate_nnode(const ubifs_info* c, const ubifs_nnode* nnode, const ubifs_nnode* parent, int iip);
int validate_pnode(const ubifs_info* c, const ubifs_pnode* pnode, const ubifs_nnode* parent, int iip);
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

// ---- LEB search (leb_find.cpp) ----------------------------------------------------------

int ubifs_find_dirty_leb(ubifs_info* c, ubifs_lprops* ret_lp, int min_space, int pick_free);
int ubifs_find_free_space(ubifs_info* c, int min_space, int* offs, int squeeze);
int ubifs_find_free_leb_for_idx(ubifs_info* c);
int ubifs_save_dirty_idx_lnums(ubifs_info* c);
int ubifs_find_dirty_idx_leb(ubifs_info* c);

// ---- space budgeting (budget.cpp) --------------------------------------------------

// One operation's budget: what it creates and dirties, and the growths
// granted for it.
struct budget_req {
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

int ubifs_budget_space(ubifs_info* c, budget_req* req);
void ubifs_release_budget(ubifs_info* c, budget_req* req);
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

}  // namespace orvek
