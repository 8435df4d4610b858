// The SquashFS reader's private records and calls: the per-mount state, the
// in-memory inode, the block caches, the page actors and the decompressor
// registry, shared by the files of fs/squashfs and its tests.
//
// Locking: each cache's bookkeeping is under its own spin lock, never held
// across I/O; the block-list index cache is under meta_index_mutex; the
// decompressor stream is used without sleeping, so no lock guards it.
#pragma once

#include <orvek/fs.h>
#include <orvek/mutex.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/wait.h>

#include "squashfs_fs.h"

namespace orvek {

struct bio;
struct dentry;
struct fid;
struct fs_context;
struct page;
struct squashfs_sb_info;
struct squashfs_page_actor;

// ---- Page actors ----------------------------------------------------------------

// Where one read's output goes: a cache entry's buffers, or locked
// page-cache pages of one data block (missing ones replaced by a scratch
// page whose contents are discarded).
struct squashfs_page_actor {
    union {
        void** buffer;  // cache kind
        page** pagep;   // page-cache kind
    };
    void* pageaddr;       // the page currently handed out (page-cache kind)
    void* tmp_buffer;     // the scratch page, allocated on request
    void* (*squashfs_first_page)(squashfs_page_actor* a);
    void* (*squashfs_next_page)(squashfs_page_actor* a);
    void (*squashfs_finish_page)(squashfs_page_actor* a);
    page* last_page;      // the last real page handed out, or none
    int pages;
    int length;
    int next_page;
    bool alloc_buffer;    // the decompressor needs the scratch page
    int returned_pages;
    unsigned long next_index;
};

squashfs_page_actor* squashfs_page_actor_init(void** buffer, int pages, int length);
squashfs_page_actor* squashfs_page_actor_init_special(squashfs_sb_info* msblk, page** pages, int count, int length);
// Frees the actor, giving back its scratch page; returns last_page.
page* squashfs_page_actor_free(squashfs_page_actor* a);
inline void* squashfs_first_page(squashfs_page_actor* a) { return a->squashfs_first_page(a); }
inline void* squashfs_next_page(squashfs_page_actor* a) { return a->squashfs_next_page(a); }
inline void squashfs_finish_page(squashfs_page_actor* a) { a->squashfs_finish_page(a); }
inline void squashfs_actor_nobuff(squashfs_page_actor* a) { a->alloc_buffer = false; }

// ---- Caches ---------------------------------------------------------------------

struct squashfs_cache;

struct squashfs_cache_entry {
    u64 block;          // image position held, or SQUASHFS_INVALID_BLK
    int length;         // decompressed bytes
    int refcount;       // under the cache's lock
    u64 next_index;     // position just after the block's stored bytes
    int pending;        // being read; under the cache's lock
    int error;          // kept for later users of the same block
    int num_waiters;    // under the cache's lock
    waitqueue_head wait_queue;
    squashfs_cache* cache;
    void** data;
    squashfs_page_actor* actor;
};

struct squashfs_cache {
    const char* name;
    int entries;
    int curr_blk;       // under lock
    int next_blk;       // under lock
    int num_waiters;    // under lock
    int unused;         // entries without users; under lock
    int block_size;
    int pages;
    spinlock_t lock;    // guards the counters above and every entry's bookkeeping; not held across a read
    waitqueue_head wait_queue;
    squashfs_cache_entry* entry;
};

squashfs_cache* squashfs_cache_init(const char* name, int entries, int block_size);
void squashfs_cache_delete(squashfs_cache* cache);
squashfs_cache_entry* squashfs_cache_get(superblock* sb, squashfs_cache* cache, u64 block, int length);
void squashfs_cache_put(squashfs_cache_entry* entry);
int squashfs_copy_data(void* buffer, squashfs_cache_entry* entry, int offset, int length);
int squashfs_read_metadata(superblock* sb, void* buffer, u64* block, int* offset, int length);
squashfs_cache_entry* squashfs_get_fragment(superblock* sb, u64 start_block, int length);
squashfs_cache_entry* squashfs_get_datablock(superblock* sb, u64 start_block, int length);
// A kmalloc'ed copy of length uncompressed bytes at block, or an error pointer.
void* squashfs_read_table(superblock* sb, u64 block, int length);

// ---- Block reads ----------------------------------------------------------------

int squashfs_read_data(superblock* sb, u64 index, int length, u64* next_index, squashfs_page_actor* output);

// ---- Decompressors --------------------------------------------------------------

struct squashfs_decompressor {
    void* (*init)(squashfs_sb_info* msblk, void* comp_opts);
    void* (*comp_opts)(squashfs_sb_info* msblk, void* buffer, int length);
    void (*free)(void* stream);
    int (*decompress)(squashfs_sb_info* msblk, void* stream, bio* b, int offset, int length,
                      squashfs_page_actor* output);
    int id;
    const char* name;
    int alloc_buffer;
    int supported;
};

struct squashfs_stream_ops {
    void* (*create)(squashfs_sb_info* msblk, void* comp_opts);
    void (*destroy)(squashfs_sb_info* msblk);
    int (*decompress)(squashfs_sb_info* msblk, bio* b, int offset, int length, squashfs_page_actor* output);
    int (*max_decompressors)();
};

extern const squashfs_decompressor squashfs_xz_comp_ops;
extern const squashfs_stream_ops squashfs_decompressor_single;

const squashfs_decompressor* squashfs_lookup_decompressor(int id);
void* squashfs_decompressor_setup(superblock* sb, unsigned short flags);
void* squashfs_xz_comp_opts(squashfs_sb_info* msblk, void* buffer, int length);

// ---- Per-mount state ------------------------------------------------------------

struct squashfs_meta_entry {
    u64 data_block;
    unsigned int index_block;
    unsigned short offset;
    unsigned short pad;
};

constexpr int SQUASHFS_META_ENTRIES = 127;
constexpr int SQUASHFS_META_SLOTS = 8;
constexpr int SQUASHFS_META_INDEXES = SQUASHFS_METADATA_SIZE / 4;  // size words per index unit and skip

struct squashfs_meta_index {
    unsigned int inode_number;
    unsigned int offset;
    unsigned short entries;
    unsigned short skip;
    unsigned short locked;
    unsigned short pad;
    squashfs_meta_entry meta_entry[SQUASHFS_META_ENTRIES];
};

struct squashfs_sb_info {
    const squashfs_decompressor* decompressor;
    const squashfs_stream_ops* thread_ops;
    void* stream;
    int devblksize;
    int devblksize_log2;
    squashfs_cache* block_cache;     // "metadata"
    squashfs_cache* fragment_cache;  // "fragment", none without fragments
    squashfs_cache* read_page;       // "data"
    address_space* cache_mapping;    // partial-block page cache, 4096-byte devices only
    inode* cache_inode;
    int next_meta_index;  // under meta_index_mutex
    u64* id_table;
    u64* fragment_index;
    u32* xattr_id_table;             // stays none: extended attributes are ignored
    mutex meta_index_mutex;           // guards the slot search and the slots' state in meta_index
    squashfs_meta_index* meta_index;  // under meta_index_mutex; a locked slot's entries are its reader's
    u64* inode_lookup_table;
    u64 inode_table;
    u64 directory_table;
    u64 xattr_table;
    unsigned int block_size;
    unsigned short block_log;
    long long bytes_used;
    unsigned int inodes;
    unsigned int fragments;
    unsigned int xattr_ids;
    unsigned int ids;
    bool panic_on_errors;
    int max_thread_num;
};

inline squashfs_sb_info* squashfs_sb(const superblock* sb) { return static_cast<squashfs_sb_info*>(sb->s_fs_info); }

// ---- Inodes ---------------------------------------------------------------------

struct squashfs_inode_info {
    u64 start;
    int offset;
    u64 xattr;
    unsigned int xattr_size;
    int xattr_count;
    union {
        struct {
            u64 fragment_block;
            int fragment_size;
            int fragment_offset;
            u64 block_list_start;
        };
        struct {
            u64 dir_idx_start;
            int dir_idx_offset;
            int dir_idx_cnt;
            int parent;
        };
    };
    inode vfs_inode;
};

inline squashfs_inode_info* squashfs_i(inode* ino) { return owner_of<&squashfs_inode_info::vfs_inode>(ino); }

inode* squashfs_iget(superblock* sb, u64 ino_ref, unsigned int ino_number);
int squashfs_read_inode(inode* ino, u64 ino_ref);
int squashfs_get_id(superblock* sb, unsigned int index, unsigned int* id);
u64* squashfs_read_id_index_table(superblock* sb, u64 id_table_start, u64 next_table, unsigned short no_ids);
u64* squashfs_read_inode_lookup_table(superblock* sb, u64 lookup_table_start, u64 next_table, unsigned int inodes);
int squashfs_frag_lookup(superblock* sb, unsigned int fragment, u64* fragment_block);
u64* squashfs_read_fragment_index_table(superblock* sb, u64 fragment_table_start, u64 next_table,
                                        unsigned int fragments);

// Operation tables.
extern const file_operations squashfs_dir_ops;
extern const inode_operations squashfs_dir_inode_ops;
extern const address_space_operations squashfs_aops;
extern const address_space_operations squashfs_symlink_aops;
extern const inode_operations squashfs_symlink_inode_ops;
extern const struct export_ops squashfs_export_ops;

// Directory and export entry points.
int squashfs_readdir(file* f, dir_context* ctx);
dentry* squashfs_lookup(inode* dir, dentry* d, unsigned int flags);
dentry* squashfs_fh_to_dentry(superblock* sb, fid* fid, int fh_len, int fh_type);
dentry* squashfs_fh_to_parent(superblock* sb, fid* fid, int fh_len, int fh_type);
dentry* squashfs_get_parent(dentry* child);

// File data.
int squashfs_readpage_block(page* target, u64 block, int bsize, int expected);
void squashfs_copy_cache(page* pg, squashfs_cache_entry* buffer, int bytes, int offset);
void squashfs_fill_page(page* pg, squashfs_cache_entry* buffer, int offset, int avail);

// Mount.
int squashfs_fill_super(superblock* sb, fs_context* fc);
int init_squashfs_fs();
extern fs_type squashfs_fs_type;

}  // namespace orvek
