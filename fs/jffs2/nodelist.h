// JFFS2's in-memory picture of the log: node references, erase blocks with
// their space accounting, the per-mount record, inode cache entries, data
// nodes, fragments and directory entries, and the calls of the scan, the
// summaries, the space reservation, the mount-time build and the inode
// reader.
//
// Locking, outermost first: an inode's sem (its fragments, entries and
// metadata node); the mount's alloc_sem, held from a space reservation to
// the completion of the node written into it and by a collection pass; the
// write buffer's wbuf_sem; erase_free_sem, held where an erased block's
// node references are freed; and the spinlocks erase_completion_lock (the
// block lists and every space counter, the mount's and each block's) and
// inocache_lock (the inode cache and its entries' states). xattr_sem guards
// the extended-attribute index. Each field of jffs2_sb_info names its lock.
#pragma once

#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/completion.h>
#include <orvek/crc.h>
#include <orvek/fs.h>
#include <orvek/list.h>
#include <orvek/mtd/mtd.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/rbtree.h>
#include <orvek/rwsem.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/uio.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "jffs2_fs.h"

namespace orvek {

struct task_struct;

// Messages: "jffs2: " and, for the level family, the level word, the process
// id and the function.
#define JFFS2_ERROR(fmt, ...) \
    pr_err("jffs2: error: (%d) %s: " fmt, jffs2_current_pid(), __func__, ##__VA_ARGS__)
#define JFFS2_WARNING(fmt, ...) \
    pr_warn("jffs2: warning: (%d) %s: " fmt, jffs2_current_pid(), __func__, ##__VA_ARGS__)
#define JFFS2_NOTICE(fmt, ...) \
    pr_notice("jffs2: notice: (%d) %s: " fmt, jffs2_current_pid(), __func__, ##__VA_ARGS__)
int jffs2_current_pid();

constexpr u32 PAD(u32 x) { return (x + 3) & ~3u; }

// ---- node references --------------------------------------------------------

constexpr u32 REF_UNCHECKED = 0;
constexpr u32 REF_OBSOLETE = 1;
constexpr u32 REF_PRISTINE = 2;
constexpr u32 REF_NORMAL = 3;
constexpr u32 REF_LINK_NODE = 0xffffffff;
constexpr u32 REF_EMPTY_NODE = 0xfffffffe;
constexpr int REFS_PER_BLOCK = 30;

struct node_ref {
    node_ref* next_in_ino;
    u32 flash_offset;
};

inline u32 ref_flags(const node_ref* ref) { return ref->flash_offset & 3; }
inline u32 ref_offset(const node_ref* ref) { return ref->flash_offset & ~3u; }
inline bool ref_obsolete(const node_ref* ref) { return ref_flags(ref) == REF_OBSOLETE; }
inline void mark_ref_normal(node_ref* ref) { ref->flash_offset = ref_offset(ref) | REF_NORMAL; }

// The reference after `ref` in its block's sequence, or none.
inline node_ref* ref_next(node_ref* ref)
{
    ref++;
    if (ref->flash_offset == REF_LINK_NODE) {
        ref = ref->next_in_ino;
        if (!ref)
            return nullptr;
    }
    if (ref->flash_offset == REF_EMPTY_NODE)
        return nullptr;
    return ref;
}

// The owner records share their first two words with a reference: a word
// that is 0 once the mount is built, then the head of the node chain.
struct jffs2_inode_cache;
struct jffs2_full_dirent;

constexpr u16 INO_STATE_UNCHECKED = 0;
constexpr u16 INO_STATE_CHECKING = 1;
constexpr u16 INO_STATE_PRESENT = 2;
constexpr u16 INO_STATE_CHECKEDABSENT = 3;
constexpr u16 INO_STATE_GC = 4;
constexpr u16 INO_STATE_READING = 5;
constexpr u16 INO_STATE_CLEARING = 6;

constexpr u8 INO_FLAGS_IS_DIR = 0x02;

struct jffs2_xattr_ref;

struct jffs2_inode_cache {
    jffs2_full_dirent* scan_dents;
    node_ref* nodes;
    u8 class_;
    u8 flags;
    u16 state;
    u32 ino;
    jffs2_inode_cache* next;
    jffs2_xattr_ref* xref;
    u32 pino_nlink;
};

// One more name of a directory that the mount found under several names (a
// rename cut short between writing the new name and deleting the old one):
// the directory holding that name. The directory's cache entry records one
// parent in `pino_nlink`; each record here stands for one further name, so
// that removing one name leaves the directory to the others.
struct jffs2_dir_alias {
    jffs2_dir_alias* next;
    u32 ino;
    u32 pino;
};

constexpr u8 RAWNODE_CLASS_INODE_CACHE = 0;
constexpr u8 RAWNODE_CLASS_XATTR_DATUM = 1;
constexpr u8 RAWNODE_CLASS_XATTR_REF = 2;

// Extended-attribute datum and reference records: their layout starts as an
// owner's does.
constexpr u8 JFFS2_XFLAGS_HOT = 0x01;      // loaded or used since the last reclaim
constexpr u8 JFFS2_XFLAGS_BIND = 0x02;     // must stay loaded for now
constexpr u8 JFFS2_XFLAGS_DEAD = 0x40;     // no reference left
constexpr u8 JFFS2_XFLAGS_INVALID = 0x80;  // its node failed verification

struct jffs2_xattr_datum {
    void* always_null;
    node_ref* node;
    u8 class_;
    u8 flags;
    u16 xprefix;
    list_head xindex;  // index bucket, unchecked list or dead list
    atomic_t refcnt;
    u32 xid;
    u32 version;
    u32 data_crc;
    u32 hashkey;  // 0 while not loaded
    char* xname;  // name, a zero byte and the value; none while not loaded
    char* xvalue;
    u32 name_len;
    u32 value_len;
};

// A live reference names its inode's cache entry and its datum; a dead one
// (bit 0 of xseqno), and every one while the mount is built, their numbers.
struct jffs2_xattr_ref {
    void* always_null;
    node_ref* node;
    u8 class_;
    u8 flags;
    u32 xseqno;
    union {
        jffs2_inode_cache* ic;
        u32 ino;
    };
    union {
        jffs2_xattr_datum* xd;
        u32 xid;
    };
    jffs2_xattr_ref* next;
};

constexpr u8 JFFS2_INO_FLAGS_XATTR_CHECKED = 0x01;  // an inode's references passed the duplicate check

// The owner of a chain: the record the last reference points back at.
inline jffs2_inode_cache* jffs2_raw_ref_to_ic(node_ref* raw)
{
    while (raw->next_in_ino)
        raw = raw->next_in_ino;
    return reinterpret_cast<jffs2_inode_cache*>(raw);
}

// ---- erase blocks ---------------------------------------------------------

struct jffs2_eraseblock {
    list_head list;
    int bad_count;
    u32 offset;
    u32 unchecked_size;
    u32 used_size;
    u32 dirty_size;
    u32 wasted_size;
    u32 free_size;
    u32 allocated_refs;
    node_ref* first_node;
    node_ref* last_node;
    node_ref* gc_node;
};

constexpr u32 JFFS2_DIRTY_THRESHOLD = sizeof(jffs2_raw_inode) + 128;  // 196 bytes

// ---- summaries --------------------------------------------------------------

struct jffs2_sum_mem;
struct jffs2_summary {
    u32 sum_size;
    u32 sum_num;
    u32 sum_padded;
    jffs2_sum_mem* sum_list_head;
    jffs2_sum_mem* sum_list_tail;
    u8* sum_buf;
};

// ---- the per-mount record ---------------------------------------------------

// An inode with data in the write buffer.
struct jffs2_inodirty {
    u32 ino;
    jffs2_inodirty* next;
};

// The mount options: a compression override ("compr") and whether a
// reserve pool ("rp_size", kept in rp_size) was asked for.
struct jffs2_mount_opts {
    bool override_compr;
    u32 compr;
    bool set_rp_size;
};

constexpr int XATTRINDEX_HASHSIZE = 57;  // buckets of the datum index

constexpr u32 JFFS2_SB_FLAG_RO = 0x01;
constexpr u32 JFFS2_SB_FLAG_SCANNING = 0x02;
constexpr u32 JFFS2_SB_FLAG_BUILDING = 0x04;
constexpr u32 JFFS2_SB_FLAG_MOUNTING = 0x08;
constexpr u32 JFFS2_SB_FLAG_END_MARKER = 0x80;

struct jffs2_sb_info {
    // Set at mount: the device, the super block, options and geometry.
    mtd_device* mtd;
    superblock* os_sb;  // the super block the record belongs to
    u32 highest_ino;    // inocache_lock
    u32 check_ino;      // alloc_sem: the collector's inode-check cursor
    unsigned int flags;
    bool read_only;  // the mount is read-only now (set at mount and remount)
    jffs2_mount_opts mount_opts;
    // A writer's reservation and the collector: owns nextblock and the
    // write position.
    mutex alloc_sem;
    u32 cleanmarker_size;
    u32 flash_size;
    // Space accounting, with each block's own counters: erase_completion_lock.
    u32 used_size;
    u32 dirty_size;
    u32 wasted_size;
    u32 free_size;
    u32 erasing_size;
    u32 bad_size;
    u32 sector_size;  // set at mount
    u32 unchecked_size;
    u32 nr_free_blocks;
    u32 nr_erasing_blocks;
    // Reservation thresholds in blocks, set at mount.
    u8 resv_blocks_write;
    u8 resv_blocks_deletion;
    u8 resv_blocks_gctrigger;
    u8 resv_blocks_gcbad;
    u8 resv_blocks_gcmerge;
    u8 vdirty_blocks_gctrigger;
    u32 nospc_dirty_size;
    u32 nr_blocks;
    jffs2_eraseblock* blocks;  // the array, set at mount
    // The block being filled (changed with alloc_sem and
    // erase_completion_lock both held) and the block being collected
    // (erase_completion_lock).
    jffs2_eraseblock* nextblock;
    jffs2_eraseblock* gcblock;
    // The block lists: erase_completion_lock.
    list_head clean_list;
    list_head very_dirty_list;
    list_head dirty_list;
    list_head erasable_list;
    list_head erasable_pending_wbuf_list;
    list_head erasing_list;
    list_head erase_checking_list;
    list_head erase_pending_list;
    list_head erase_complete_list;
    list_head free_list;
    list_head bad_list;
    list_head bad_used_list;
    spinlock_t erase_completion_lock;
    waitqueue_head erase_wait;
    waitqueue_head inocache_wq;
    // The inode cache: inocache_lock, which also guards each entry's state.
    int inocache_hashsize;
    jffs2_inode_cache** inocache_list;
    spinlock_t inocache_lock;
    jffs2_dir_alias* dir_aliases;  // under inocache_lock
    // Held where an erased block's node references are freed, and by the
    // walks of an inode's references that must not see them go.
    mutex erase_free_sem;
    u32 rp_size;
    // The collection thread, while it runs.
    task_struct* gc_task;
    completion gc_thread_start;
    completion gc_thread_exit;
    // Write buffer: one page gathered before it is programmed, on media
    // that write whole pages; none on byte-writable NOR. Its fields are
    // under wbuf_sem, written with it held for writing.
    u8* wbuf;
    u32 wbuf_ofs;  // 0xffffffff: not yet set
    u32 wbuf_len;
    u32 wbuf_pagesize;
    jffs2_inodirty* wbuf_inodes;
    rwsem wbuf_sem;
    delayed_work wbuf_dwork;
    int oobavail;
    u8* oobbuf;
    jffs2_summary* summary;  // alloc_sem, as the node writes it describes
    // Extended attributes: xattr_sem, held for writing to change them.
    list_head xattrindex[XATTRINDEX_HASHSIZE];
    list_head xattr_unchecked;
    list_head xattr_dead_list;
    jffs2_xattr_ref* xref_dead_list;
    jffs2_xattr_ref* xref_temp;
    rwsem xattr_sem;
    u32 highest_xid;
    u32 highest_xseqno;
    u32 xdatum_mem_usage;
    u32 xdatum_mem_threshold;
};


inline bool jffs2_is_readonly(const jffs2_sb_info* c) { return c->flags & JFFS2_SB_FLAG_RO; }
inline bool jffs2_can_mark_obsolete(const jffs2_sb_info*) { return false; }
inline bool jffs2_is_writebuffered(const jffs2_sb_info* c) { return c->wbuf != nullptr; }
inline bool jffs2_cleanmarker_oob(const jffs2_sb_info* c) { return mtd_type_is_nand(c->mtd) && c->mtd->oobsize; }

// Whether the block's wasted plus dirty space (or just dirty) passes the threshold.
inline bool ISDIRTY(u32 size) { return size > JFFS2_DIRTY_THRESHOLD; }
inline bool VERYDIRTY(const jffs2_sb_info* c, u32 size) { return size >= c->sector_size / 2; }

// ---- inodes, data nodes, fragments, directory entries ----------------------

struct jffs2_full_dnode {
    node_ref* raw;
    u32 ofs;
    u32 size;
    u32 frags;
};

struct jffs2_node_frag {
    rb_node rb;
    jffs2_full_dnode* node;
    u32 size;
    u32 ofs;
};

struct jffs2_full_dirent {
    node_ref* raw;
    jffs2_full_dirent* next;
    u32 version;
    u32 ino;
    u32 nhash;
    u8 type;
    char name[];
};

struct jffs2_tmp_dnode_info {
    rb_node rb;
    jffs2_full_dnode* fn;
    u32 version;
    u32 data_crc;
    u32 partial_crc;
    u32 csize;
    u16 overlapped;
};

struct jffs2_readinode_info {
    rb_root tn_root;
    jffs2_tmp_dnode_info* mdata_tn;
    u32 highest_version;
    u32 latest_mctime;
    u32 mctime_ver;
    jffs2_full_dirent* fds;
    node_ref* latest_ref;
};

// The in-memory state of an open inode, with the VFS inode it backs.
struct jffs2_inode_info {
    mutex sem;  // guards the fragments, entries and metadata node; taken before the mount's alloc_sem
    u32 highest_version;
    rb_root fragtree;
    jffs2_full_dnode* metadata;
    jffs2_full_dirent* dents;
    u8* target;
    u16 flags;
    u8 usercompr;
    jffs2_inode_cache* inocache;
    inode vfs_inode;
};

inline inode* jffs2_vfs_inode(jffs2_inode_info* f) { return &f->vfs_inode; }
inline jffs2_inode_info* JFFS2_INODE_INFO(inode* i) { return container_of(i, jffs2_inode_info, vfs_inode); }

inline jffs2_node_frag* frag_first(rb_root* root)
{
    rb_node* n = rb_first(root);
    return n ? rb_entry(n, jffs2_node_frag, rb) : nullptr;
}
inline jffs2_node_frag* frag_last(rb_root* root)
{
    rb_node* n = rb_last(root);
    return n ? rb_entry(n, jffs2_node_frag, rb) : nullptr;
}
inline jffs2_node_frag* frag_next(jffs2_node_frag* f)
{
    rb_node* n = rb_next(&f->rb);
    return n ? rb_entry(n, jffs2_node_frag, rb) : nullptr;
}
inline jffs2_node_frag* frag_prev(jffs2_node_frag* f)
{
    rb_node* n = rb_prev(&f->rb);
    return n ? rb_entry(n, jffs2_node_frag, rb) : nullptr;
}

// ---- allocation (malloc.cpp) ------------------------------------------------

int jffs2_create_slab_caches();
void jffs2_destroy_slab_caches();
jffs2_full_dirent* jffs2_alloc_full_dirent(int namesize);
void jffs2_free_full_dirent(jffs2_full_dirent* x);
jffs2_full_dnode* jffs2_alloc_full_dnode();
void jffs2_free_full_dnode(jffs2_full_dnode* x);
jffs2_raw_dirent* jffs2_alloc_raw_dirent();
void jffs2_free_raw_dirent(jffs2_raw_dirent* x);
jffs2_raw_inode* jffs2_alloc_raw_inode();
void jffs2_free_raw_inode(jffs2_raw_inode* x);
jffs2_tmp_dnode_info* jffs2_alloc_tmp_dnode_info();
void jffs2_free_tmp_dnode_info(jffs2_tmp_dnode_info* x);
int jffs2_prealloc_raw_node_refs(jffs2_sb_info* c, jffs2_eraseblock* jeb, int nr);
void jffs2_free_refblock(node_ref* x);
jffs2_node_frag* jffs2_alloc_node_frag();
void jffs2_free_node_frag(jffs2_node_frag* x);
jffs2_inode_cache* jffs2_alloc_inode_cache();
void jffs2_free_inode_cache(jffs2_inode_cache* x);
jffs2_xattr_datum* jffs2_alloc_xattr_datum();
void jffs2_free_xattr_datum(jffs2_xattr_datum* x);
jffs2_xattr_ref* jffs2_alloc_xattr_ref();
void jffs2_free_xattr_ref(jffs2_xattr_ref* x);

// ---- references, accounting, caches and trees (nodelist.cpp) ---------------

node_ref* jffs2_link_node_ref(jffs2_sb_info* c, jffs2_eraseblock* jeb, u32 ofs, u32 len,
                                        jffs2_inode_cache* ic);
int jffs2_scan_dirty_space(jffs2_sb_info* c, jffs2_eraseblock* jeb, u32 size);
u32 __jffs2_ref_totlen(jffs2_sb_info* c, jffs2_eraseblock* jeb, node_ref* ref);
inline u32 ref_totlen(jffs2_sb_info* c, jffs2_eraseblock* jeb, node_ref* ref)
{
    return __jffs2_ref_totlen(c, jeb, ref);
}
void jffs2_free_raw_node_refs(jffs2_sb_info* c);
void jffs2_free_jeb_node_refs(jffs2_sb_info* c, jffs2_eraseblock* jeb);
void __jffs2_dbg_acct_sanity_check_nolock(jffs2_sb_info* c, jffs2_eraseblock* jeb);
void __jffs2_dbg_acct_sanity_check(jffs2_sb_info* c, jffs2_eraseblock* jeb);

void jffs2_add_ino_cache(jffs2_sb_info* c, jffs2_inode_cache* new_);
jffs2_inode_cache* jffs2_get_ino_cache(jffs2_sb_info* c, u32 ino);
void jffs2_del_ino_cache(jffs2_sb_info* c, jffs2_inode_cache* old);
void jffs2_free_ino_caches(jffs2_sb_info* c);
// Further names of directories (see jffs2_dir_alias). Adding one gives
// -ENOMEM when it cannot be allocated. Dropping the name that directory `ic`
// has in `pino` gives true when the directory keeps another name, whose
// parent `pino_nlink` then records, and false when it had no other.
int jffs2_add_dir_alias(jffs2_sb_info* c, u32 ino, u32 pino);
bool jffs2_drop_dir_name(jffs2_sb_info* c, jffs2_inode_cache* ic, u32 pino);
void jffs2_set_inocache_state(jffs2_sb_info* c, jffs2_inode_cache* ic, u16 state);

void jffs2_add_fd_to_list(jffs2_sb_info* c, jffs2_full_dirent* new_, jffs2_full_dirent** list);
void jffs2_free_full_dirent_list(jffs2_full_dirent* fd);

jffs2_node_frag* jffs2_lookup_node_frag(rb_root* fragtree, u32 offset);
void jffs2_fragtree_insert(jffs2_node_frag* newfrag, jffs2_node_frag* base);
int jffs2_add_full_dnode_to_inode(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_full_dnode* fn);
u32 jffs2_truncate_fragtree(jffs2_sb_info* c, rb_root* list, u32 size);
void jffs2_obsolete_node_frag(jffs2_sb_info* c, jffs2_node_frag* frag);
void jffs2_kill_fragtree(rb_root* root, jffs2_sb_info* c);

// ---- space reservation and obsoleting (nodemgmt.cpp) ------------------------

constexpr int ALLOC_NORMAL = 0;
constexpr int ALLOC_DELETION = 1;
constexpr int ALLOC_GC = 2;
constexpr int ALLOC_NORETRY = 3;

int jffs2_reserve_space(jffs2_sb_info* c, u32 minsize, u32* len, int prio, u32 sumsize);
int jffs2_reserve_space_gc(jffs2_sb_info* c, u32 minsize, u32* len, u32 sumsize);
void jffs2_complete_reservation(jffs2_sb_info* c);
node_ref* jffs2_add_physical_node_ref(jffs2_sb_info* c, u32 ofs, u32 len, jffs2_inode_cache* ic);
void jffs2_mark_node_obsolete(jffs2_sb_info* c, node_ref* ref);
void jffs2_close_nextblock(jffs2_sb_info* c, jffs2_eraseblock* jeb);
bool jffs2_thread_should_wake(jffs2_sb_info* c);
// The flash offset the next node goes to: the first free byte of the
// current block (a reservation is held).
inline u32 write_position(jffs2_sb_info* c)
{
    jffs2_eraseblock* jeb = c->nextblock;
    return jeb->offset + c->sector_size - jeb->free_size;
}

// ---- writing and reading nodes (write.cpp, read.cpp) ------------------------

constexpr u32 JFFS2_PAGE_SIZE = 4096;  // a data node never crosses one
constexpr u32 JFFS2_MIN_DATA_LEN = 128;

void jffs2_fill_node_header(void* node, u16 nodetype, u32 totlen);  // magic, type, length, hdr_crc
u8 jffs2_dirent_type(umode_t mode);
jffs2_full_dnode* jffs2_write_dnode(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_raw_inode* ri, const u8* data,
                                    u32 datalen, int alloc_mode);
jffs2_full_dirent* jffs2_write_dirent(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_raw_dirent* rd, const u8* name,
                                      u32 namelen, int alloc_mode);
// Adds a data node to the inode's fragments, dropping a metadata-only node;
// on failure the node is made obsolete and freed.
int jffs2_add_data_node(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_full_dnode* fn);
int jffs2_write_inode_range(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_raw_inode* ri, const u8* buf, u32 offset,
                            u32 writelen, u32* retlen);
int jffs2_do_new_inode(jffs2_sb_info* c, jffs2_inode_info* f, u32 mode, jffs2_raw_inode* ri);
int jffs2_do_create(jffs2_sb_info* c, jffs2_inode_info* dir_f, jffs2_inode_info* f, jffs2_raw_inode* ri,
                    const qstr* qstr);
int jffs2_do_link(jffs2_sb_info* c, jffs2_inode_info* dir_f, u32 ino, u8 type, const char* name, int namelen,
                  u32 time);
int jffs2_do_unlink(jffs2_sb_info* c, jffs2_inode_info* dir_f, const char* name, int namelen,
                    jffs2_inode_info* dead_f, u32 time);
int jffs2_read_dnode(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_full_dnode* fd, u8* buf, int ofs, int len);
int jffs2_read_inode_range(jffs2_sb_info* c, jffs2_inode_info* f, u8* buf, u32 offset, u32 len);

// ---- POSIX ACLs (acl.cpp) ----------------------------------------------------

int jffs2_init_acl_post(inode* inode);

// ---- scan (scan.cpp) ---------------------------------------------------------

// Block classes of the scan; the summary reader returns the positive ones
// and 0 to ask for a full scan.
constexpr int BLOCK_ERASED = 0;
constexpr int BLOCK_CLEAN = 1;
constexpr int BLOCK_PARTDIRTY = 2;
constexpr int BLOCK_CLEANMARKER = 3;
constexpr int BLOCK_ALLDIRTY = 4;
constexpr int BLOCK_BAD = 5;

int jffs2_scan_medium(jffs2_sb_info* c);
void jffs2_rotate_lists(jffs2_sb_info* c);
jffs2_inode_cache* jffs2_scan_make_ino_cache(jffs2_sb_info* c, u32 ino);
int jffs2_scan_classify_jeb(jffs2_sb_info* c, jffs2_eraseblock* jeb);
inline u32 EMPTY_SCAN_SIZE(u32 sector_size) { return sector_size < 256 ? sector_size : 256; }

// ---- summaries (summary.cpp) -------------------------------------------------

int jffs2_sum_init(jffs2_sb_info* c);
void jffs2_sum_exit(jffs2_sb_info* c);
void jffs2_sum_reset_collected(jffs2_summary* s);
void jffs2_sum_disable_collecting(jffs2_summary* s);
bool jffs2_sum_is_disabled(const jffs2_summary* s);
void jffs2_sum_move_collected(jffs2_sb_info* c, jffs2_summary* s);
int jffs2_sum_add_kvec(jffs2_sb_info* c, const kvec* invecs, unsigned long count, u32 to);
int jffs2_sum_add_padding_mem(jffs2_summary* s, u32 size);
int jffs2_sum_add_inode_mem(jffs2_summary* s, const jffs2_raw_inode* ri, u32 ofs);
int jffs2_sum_add_dirent_mem(jffs2_summary* s, const jffs2_raw_dirent* rd, u32 ofs);
int jffs2_sum_add_xattr_mem(jffs2_summary* s, const jffs2_raw_xattr* rx, u32 ofs);
int jffs2_sum_add_xref_mem(jffs2_summary* s, const jffs2_raw_xref* rr, u32 ofs);
int jffs2_sum_write_sumnode(jffs2_sb_info* c);
int jffs2_sum_scan_sumnode(jffs2_sb_info* c, jffs2_eraseblock* jeb, const jffs2_raw_summary* summary,
                           u32 sumsize, u32* pseudo_random);

// ---- build (build.cpp) and inode reading (readinode.cpp) --------------------

int jffs2_do_mount_fs(jffs2_sb_info* c);
void jffs2_init_sb_info(jffs2_sb_info* c);  // locks, lists and wait queues of a fresh record
void jffs2_release_mount(jffs2_sb_info* c);  // what a mounted record holds, at unmount
int jffs2_do_read_inode(jffs2_sb_info* c, jffs2_inode_info* f, u32 ino, jffs2_raw_inode* latest_node);
int jffs2_do_crccheck_inode(jffs2_sb_info* c, jffs2_inode_cache* ic);
void jffs2_do_clear_inode(jffs2_sb_info* c, jffs2_inode_info* f);
void jffs2_init_inode_info(jffs2_inode_info* f);

// ---- flash access and the write buffer (wbuf.cpp) --------------------------

int jffs2_flash_read(jffs2_sb_info* c, loff_t ofs, size_t len, size_t* retlen, u8* buf);
int jffs2_flash_write(jffs2_sb_info* c, loff_t ofs, size_t len, size_t* retlen, const u8* buf);
int jffs2_flash_writev(jffs2_sb_info* c, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen,
                       u32 ino);
int jffs2_flash_direct_writev(jffs2_sb_info* c, const kvec* vecs, unsigned long count, loff_t to,
                              size_t* retlen);
int jffs2_flash_direct_write(jffs2_sb_info* c, loff_t ofs, size_t len, size_t* retlen, const u8* buf);
int jffs2_flush_wbuf_pad(jffs2_sb_info* c);
int jffs2_flush_wbuf_gc(jffs2_sb_info* c, u32 ino);
void jffs2_dirty_trigger(jffs2_sb_info* c);
// Takes a failing block out of use; an empty one only when allowed.
constexpr int REFILE_NOTEMPTY = 0;
constexpr int REFILE_ANYWAY = 1;
void jffs2_block_refile(jffs2_sb_info* c, jffs2_eraseblock* jeb, int allow_empty);
int jffs2_check_oob_empty(jffs2_sb_info* c, jffs2_eraseblock* jeb, int mode);
int jffs2_check_nand_cleanmarker(jffs2_sb_info* c, jffs2_eraseblock* jeb);
int jffs2_write_nand_cleanmarker(jffs2_sb_info* c, jffs2_eraseblock* jeb);
int jffs2_write_nand_badblock(jffs2_sb_info* c, jffs2_eraseblock* jeb, u32 bad_offset);
int jffs2_nand_flash_setup(jffs2_sb_info* c);
void jffs2_nand_flash_cleanup(jffs2_sb_info* c);
int jffs2_dataflash_setup(jffs2_sb_info* c);
void jffs2_dataflash_cleanup(jffs2_sb_info* c);
int jffs2_nor_wbuf_flash_setup(jffs2_sb_info* c);
void jffs2_nor_wbuf_flash_cleanup(jffs2_sb_info* c);
int jffs2_ubivol_setup(jffs2_sb_info* c);
void jffs2_ubivol_cleanup(jffs2_sb_info* c);

// ---- erasing (erase.cpp) -----------------------------------------------------

// Erases, checks and cleanmarks pending blocks until `count` are finished
// (-1: all); the number finished.
int jffs2_erase_pending_blocks(jffs2_sb_info* c, int count);
void jffs2_erase_pending_trigger(jffs2_sb_info* c);

// ---- collection (gc.cpp, background.cpp) -----------------------------------

// One unit of collection work: 0 on progress, or why there was none.
int jffs2_garbage_collect_pass(jffs2_sb_info* c);
// Copies a node unchanged into nextblock; -EBADFD when it must be rewritten.
int jffs2_garbage_collect_pristine(jffs2_sb_info* c, jffs2_inode_cache* ic, node_ref* raw);
// Moves one node of an inode in memory: copied unchanged or rewritten.
int jffs2_garbage_collect_live(jffs2_sb_info* c, jffs2_eraseblock* jeb, node_ref* raw,
                               jffs2_inode_info* f);
void jffs2_garbage_collect_trigger(jffs2_sb_info* c);
int jffs2_start_garbage_collect_thread(jffs2_sb_info* c);
void jffs2_stop_garbage_collect_thread(jffs2_sb_info* c);

// ---- the in-memory inodes of the collector (fs.cpp) ------------------------

jffs2_inode_info* jffs2_gc_fetch_inode(jffs2_sb_info* c, int inum, int unlinked);
void jffs2_gc_release_inode(jffs2_sb_info* c, jffs2_inode_info* f);

// ---- extended attributes (xattr.cpp) ---------------------------------------

jffs2_xattr_datum* jffs2_setup_xattr_datum(jffs2_sb_info* c, u32 xid, u32 version);
int jffs2_build_xattr_subsystem(jffs2_sb_info* c);
void jffs2_clear_xattr_subsystem(jffs2_sb_info* c);
void jffs2_xattr_delete_inode(jffs2_sb_info* c, jffs2_inode_cache* ic);
void jffs2_xattr_free_inode(jffs2_sb_info* c, jffs2_inode_cache* ic);
void jffs2_xattr_do_crccheck_inode(jffs2_sb_info* c, jffs2_inode_cache* ic);
void jffs2_init_xattr_subsystem(jffs2_sb_info* c);
bool jffs2_verify_xattr(jffs2_sb_info* c);
int jffs2_garbage_collect_xattr_datum(jffs2_sb_info* c, jffs2_xattr_datum* xd, node_ref* raw);
int jffs2_garbage_collect_xattr_ref(jffs2_sb_info* c, jffs2_xattr_ref* ref, node_ref* raw);
void jffs2_release_xattr_datum(jffs2_sb_info* c, jffs2_xattr_datum* xd);
void jffs2_release_xattr_ref(jffs2_sb_info* c, jffs2_xattr_ref* ref);
int do_jffs2_getxattr(inode* inode, int xprefix, const char* xname, char* buffer, size_t size);
int do_jffs2_setxattr(inode* inode, int xprefix, const char* xname, const char* buffer, size_t size, int flags);

// The sizes of an inode node and a directory-entry node without their data.
constexpr u32 RI_SIZE = sizeof(jffs2_raw_inode);
constexpr u32 RD_SIZE = sizeof(jffs2_raw_dirent);

}  // namespace orvek
