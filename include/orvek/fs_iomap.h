// File I/O through iomap: a file system (or block device) describes how a
// byte range of a file maps to storage with one iomap_ops table, and this
// library walks a request one mapping at a time (iomap_iter) and does the
// page-cache, bio and report work of each mapping: buffered reads, writes
// and zeroing, writeback of dirty folios in ioends, direct I/O, FIEMAP
// extent reports, the block-number query and SEEK_HOLE/SEEK_DATA.
//
// Loop protocol: zero an iomap_iter, set inode, pos, len and flags, then
//     while ((ret = iomap_iter(&iter, ops)) > 0)
//         iter.processed = <one step on iter.iomap>;
// A step's result is the bytes it did (>= 0) or a negative error.
#pragma once

#include <orvek/bio.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct inode;
struct folio;
struct address_space;
struct block_device;
struct kiocb;
struct iov_iter;
struct readahead_control;
struct writeback_control;
struct vm_fault;
struct fiemap_extent_info;
struct bio_set;
using vm_fault_t = unsigned int;

// Mapping types (iomap::type).
constexpr u16 IOMAP_HOLE = 0;       // no storage
constexpr u16 IOMAP_DELALLOC = 1;   // space reserved, not allocated
constexpr u16 IOMAP_MAPPED = 2;     // blocks at addr
constexpr u16 IOMAP_UNWRITTEN = 3;  // blocks allocated, read as zeros
constexpr u16 IOMAP_INLINE = 4;     // data in memory at inline_data

// Mapping flags (iomap::flags).
constexpr u16 IOMAP_F_NEW = 0x0001;          // newly allocated: never read from the blocks
constexpr u16 IOMAP_F_DIRTY = 0x0002;        // metadata not yet on stable storage
constexpr u16 IOMAP_F_SHARED = 0x0004;       // blocks shared with another file
constexpr u16 IOMAP_F_MERGED = 0x0008;       // reported for merged extents
constexpr u16 IOMAP_F_BUFFER_HEAD = 0x0010;  // handled through buffer heads
constexpr u16 IOMAP_F_SIZE_CHANGED = 0x0100; // a buffered write grew the file
constexpr u16 IOMAP_F_STALE = 0x0200;        // out of date: map the position again

// The address of a mapping without storage.
constexpr u64 IOMAP_NULL_ADDR = ~u64(0);

// Request flags (iomap_iter::flags).
constexpr unsigned IOMAP_WRITE = 0x01;
constexpr unsigned IOMAP_ZERO = 0x02;
constexpr unsigned IOMAP_REPORT = 0x04;
constexpr unsigned IOMAP_FAULT = 0x08;
constexpr unsigned IOMAP_DIRECT = 0x10;
constexpr unsigned IOMAP_NOWAIT = 0x20;
constexpr unsigned IOMAP_OVERWRITE_ONLY = 0x40;
constexpr unsigned IOMAP_UNSHARE = 0x80;

struct iomap_folio_ops;

// One mapping; zeroed before each iomap_begin.
struct iomap {
    u64 addr;    // device byte address of offset
    s64 offset;  // file byte offset where the mapping starts
    u64 length;  // bytes
    u16 type;    // IOMAP_HOLE ...
    u16 flags;   // IOMAP_F_*
    block_device* bdev;
    void* dax_dev;      // carried, never used
    void* inline_data;  // IOMAP_INLINE: the file data of the mapping
    void* private_;     // the owner's
    const iomap_folio_ops* folio_ops;
    u64 validity_cookie;  // the owner's, for iomap_valid
};

// The 512-byte sector of file position pos inside mapping m.
inline u64 iomap_sector(const iomap* m, s64 pos) { return u64((m->addr + u64(pos - m->offset)) >> 9); }

// One walk over a request, on the caller's stack.
struct iomap_iter {
    inode* inode_;
    s64 pos;
    u64 len;
    s64 processed;  // the last step's bytes done, or a negative error
    unsigned flags; // IOMAP_WRITE ...
    struct iomap iomap;
    struct iomap srcmap;  // copy-on-write source; IOMAP_HOLE: the source is iomap
    void* private_;       // the caller's (the direct-I/O record)
};

// The owner's mapping callbacks.
struct iomap_ops {
    // Fills iomap (and srcmap for copy-on-write) with a mapping that
    // contains pos: 0 or a negative error.
    int (*iomap_begin)(inode* ino, s64 pos, u64 length, unsigned flags, struct iomap* iomap,
                       struct iomap* srcmap);
    // Optional: once per mapping after its step, with the bytes done.
    int (*iomap_end)(inode* ino, s64 pos, u64 length, ssize_t written, unsigned flags, struct iomap* iomap);
};

// Optional per-mapping hooks of buffered writes.
struct iomap_folio_ops {
    // A locked folio for the write at pos, or an error pointer.
    folio* (*get_folio)(struct iomap_iter* iter, s64 pos, size_t len);
    // Ends a write step: must unlock and release the folio.
    void (*put_folio)(inode* ino, s64 pos, size_t copied, folio* f);
    // false: the cached mapping is stale.
    bool (*iomap_valid)(inode* ino, const struct iomap* iomap);
};

// The bytes of the current step: up to the end of iomap (or of srcmap
// when there is one), at most what is left of the request.
inline u64 iomap_length(const struct iomap_iter* iter)
{
    u64 end = u64(iter->iomap.offset) + iter->iomap.length;
    if (iter->srcmap.type != IOMAP_HOLE) {
        u64 src_end = u64(iter->srcmap.offset) + iter->srcmap.length;
        if (src_end < end)
            end = src_end;
    }
    u64 left = end - u64(iter->pos);
    return left < iter->len ? left : iter->len;
}

// The mapping a step reads from.
inline const struct iomap* iomap_iter_srcmap(const struct iomap_iter* iter)
{
    return iter->srcmap.type != IOMAP_HOLE ? &iter->srcmap : &iter->iomap;
}

// ---- Writeback -------------------------------------------------------------------
// One write completion unit: blocks contiguous in the file and on the
// device, carried by one chain of bios. It is the front pad of its first
// bio (io_inline_bio), from iomap_ioend_bioset.
struct iomap_ioend {
    list_head io_list;  // on a submission list; ioends merged into this one
    u16 io_type;        // IOMAP_MAPPED or IOMAP_UNWRITTEN
    u16 io_flags;       // the mapping's IOMAP_F_*
    u32 io_folios;      // folios that added blocks
    inode* io_inode;
    size_t io_size;     // bytes covered
    s64 io_offset;      // file offset of the first byte
    u64 io_sector;      // device sector of the first byte
    bio* io_bio;        // the bio blocks are being added to (the chain's last)
    bio io_inline_bio;  // the chain's first; must stay last
};

struct iomap_writeback_ops;

// The caller's writeback context.
struct iomap_writepage_ctx {
    struct iomap iomap;  // the current mapping, kept up to date by map_blocks
    iomap_ioend* ioend;  // being filled, or null
    const iomap_writeback_ops* ops;
};

struct iomap_writeback_ops {
    // Leaves in wpc->iomap a mapping that covers pos: 0 or a negative error.
    int (*map_blocks)(iomap_writepage_ctx* wpc, inode* ino, s64 pos);
    // Optional: just before an ioend is submitted; the result replaces status.
    int (*prepare_ioend)(iomap_ioend* ioend, int status);
    // Optional: mapping failed at pos of the folio.
    void (*discard_folio)(folio* f, s64 pos);
};

// The bio pool of ioends (front pad: the ioend fields).
extern bioset iomap_ioend_bioset;

// ---- Direct I/O ----------------------------------------------------------------
// Caller flags of __iomap_dio_rw.
constexpr unsigned IOMAP_DIO_FORCE_WAIT = 0x1;      // complete synchronously even for an async kiocb
constexpr unsigned IOMAP_DIO_OVERWRITE_ONLY = 0x2;  // only overwrite allocated, written blocks (-EAGAIN)
constexpr unsigned IOMAP_DIO_PARTIAL = 0x4;         // a fault part way returns the bytes done

// Record flags as end_io sees them (the low bits).
constexpr u32 IOMAP_DIO_UNWRITTEN = 1u << 0;  // some blocks were unwritten extents
constexpr u32 IOMAP_DIO_COW = 1u << 1;        // some blocks were shared
constexpr u32 IOMAP_DIO_CALLER_COMP = 1u << 26;
constexpr u32 IOMAP_DIO_INLINE_COMP = 1u << 27;
constexpr u32 IOMAP_DIO_WRITE_THROUGH = 1u << 28;
constexpr u32 IOMAP_DIO_NEED_SYNC = 1u << 29;
constexpr u32 IOMAP_DIO_WRITE = 1u << 30;
constexpr u32 IOMAP_DIO_DIRTY = 1u << 31;

struct iomap_dio;

// Optional hooks of a direct-I/O user.
struct iomap_dio_ops {
    // At completion with the bytes done, the first error and the record's
    // flags; the result replaces the error.
    int (*end_io)(kiocb* iocb, ssize_t size, int error, unsigned flags);
    // Submits a bio instead of submit_bio.
    void (*submit_io)(const struct iomap_iter* iter, bio* b, s64 pos);
    // The pool bios come from instead of fs_bio_set.
    bioset* bio_set;
};

ORVEK_C_BEGIN
// Advances the walk past the last step and maps the next range: 1 with a
// new mapping in iter->iomap, 0 when done, or a negative error.
int iomap_iter(struct iomap_iter* iter, const iomap_ops* ops);

// ---- Buffered reads and address-space hooks ------------------------------------
// read_folio of an iomap mapping; always 0 (errors mark the folio).
int iomap_read_folio(folio* f, const iomap_ops* ops);
// readahead of an iomap mapping.
void iomap_readahead(readahead_control* rac, const iomap_ops* ops);
// dirty_folio: marks every block of the folio dirty in its block state.
bool iomap_dirty_folio(address_space* mapping, folio* f);
// is_partially_uptodate: false without a block state.
bool iomap_is_partially_uptodate(folio* f, size_t from, size_t count);
// release_folio: refuses a dirty folio, else frees the block state.
bool iomap_release_folio(folio* f, gfp_t gfp);
// invalidate_folio: a whole-folio invalidation drops the block state.
void iomap_invalidate_folio(folio* f, size_t offset, size_t len);

// ---- Buffered writes --------------------------------------------------------------
// The buffered write_iter body: bytes written (the kiocb's position moved
// on) or a negative error when nothing was written.
ssize_t iomap_file_buffered_write(kiocb* iocb, iov_iter* from, const iomap_ops* ops);
// page_mkwrite of a shared file mapping: VM_FAULT_LOCKED with the folio
// locked and dirty, or VM_FAULT_NOPAGE / VM_FAULT_OOM / VM_FAULT_SIGBUS.
vm_fault_t iomap_page_mkwrite(vm_fault* vmf, const iomap_ops* ops);
// Zeroes [pos, pos + len) through the page cache; holes and unwritten
// extents are left alone. *did_zero (may be null) is set when a mapping
// was handled. 0 or a negative error.
int iomap_zero_range(inode* ino, s64 pos, s64 len, bool* did_zero, const iomap_ops* ops);
// Zeroes the rest of the block that holds pos.
int iomap_truncate_page(inode* ino, s64 pos, bool* did_zero, const iomap_ops* ops);
// Copies the shared blocks of [pos, pos + len) so that the file owns them.
int iomap_file_unshare(inode* ino, s64 pos, s64 len, const iomap_ops* ops);
// For iomap_end of delayed-allocation file systems after a short write:
// punches the reserved ranges of [pos, pos + length) that hold no dirty
// data through punch. 0 or the punch's (or seek's) error.
int iomap_file_buffered_write_punch_delalloc(inode* ino, struct iomap* iomap, s64 pos, s64 length,
                                             ssize_t written, int (*punch)(inode* ino, s64 offset, s64 length));
// The page-cache lookup of write steps: a locked folio or an error pointer.
folio* iomap_get_folio(struct iomap_iter* iter, s64 pos, size_t len);

// ---- Writeback ----------------------------------------------------------------------
// writepages of an iomap mapping: 0 or the first error.
int iomap_writepages(address_space* mapping, writeback_control* wbc, iomap_writepage_ctx* wpc,
                     const iomap_writeback_ops* ops);
// Completes an ioend and every ioend merged onto its io_list.
void iomap_finish_ioends(iomap_ioend* ioend, int error);
// Moves the following mergeable ioends of more onto ioend's io_list.
void iomap_ioend_try_merge(iomap_ioend* ioend, list_head* more);
// Sorts a list of ioends by io_offset.
void iomap_sort_ioends(list_head* ioend_list);

// ---- Direct I/O ----------------------------------------------------------------------
// Starts a direct request at the kiocb's position over the iterator: the
// record to complete with iomap_dio_complete, null when there is nothing to
// do, or an error pointer (-ENOMEM, -EAGAIN, -ENOTBLK: fall back to
// buffered I/O, -EIOCBQUEUED: queued, the kiocb's completion follows).
iomap_dio* __iomap_dio_rw(kiocb* iocb, iov_iter* iter, const iomap_ops* ops, const iomap_dio_ops* dops,
                          unsigned dio_flags, void* private_, size_t done_before);
// Ends a request: the bytes done (plus done_before) or a negative error;
// frees the record.
ssize_t iomap_dio_complete(iomap_dio* dio);
// __iomap_dio_rw and, for a record, iomap_dio_complete.
ssize_t iomap_dio_rw(kiocb* iocb, iov_iter* iter, const iomap_ops* ops, const iomap_dio_ops* dops,
                     unsigned dio_flags, void* private_, size_t done_before);
// The bio completion of direct I/O (for submit_io hooks).
void iomap_dio_bio_end_io(bio* b);

// ---- Extent reports and seeking ---------------------------------------------------
// FIEMAP over [start, start + len): 0 or a negative error.
int iomap_fiemap(inode* ino, fiemap_extent_info* fi, u64 start, u64 len, const iomap_ops* ops);
// The device block (in file-system blocks) of a file block, 0 when unmapped.
u64 iomap_bmap(address_space* mapping, u64 block, const iomap_ops* ops);
// SEEK_HOLE / SEEK_DATA from pos: the position, or -ENXIO (pos < 0 or at or
// beyond i_size; no data after pos) or the mapping's error.
s64 iomap_seek_hole(inode* ino, s64 pos, const iomap_ops* ops);
s64 iomap_seek_data(inode* ino, s64 pos, const iomap_ops* ops);
ORVEK_C_END

}  // namespace orvek
