// A file system for the iomap tests: each file is a table of 1024-byte
// blocks, each a hole, written blocks on the RAM disk, or unwritten blocks
// there (allocated, reading as zeros); a file may instead keep its data
// inline in memory. Its iomap_begin reports runs of equal, contiguous
// blocks and allocates the holes a write covers (IOMAP_F_NEW), its
// writeback maps the dirty blocks through the same table and turns
// unwritten blocks into written ones when their ioend completes.
#pragma once

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/backing-dev.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/errseq.h>
#include <orvek/fs.h>
#include <orvek/fs_iomap.h>
#include <orvek/mount.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/uio.h>
#include <orvek/writeback.h>

#include "lib/user_memory.h"
#include "ram_disk.h"
#include "fs/walkfs.h"

namespace mapfs {

using namespace orvek;

// BLOCK and BLKBITS must agree, as 1 << 10 is 1024. A block is two 512-byte sectors, which is why
// disk_view doubles a disk block number to get its sector.
constexpr unsigned BLOCK = 1024;
constexpr unsigned BLKBITS = 10;

// shared: written blocks another file also owns; an unshare copies them.
enum class kind { hole, written, unwritten, shared };

struct block {
    kind k = kind::hole;
    u64 disk = 0;  // disk block (BLOCK bytes) of written and unwritten blocks
};

struct file_info {
    inode* ino = nullptr;
    // Indexed by file block number. The table may be shorter than the file, and blocks beyond its
    // end count as holes.
    std::vector<block> blocks;
    bool is_inline = false;
    // Null unless the file is inline. TearDown frees it as a single page, matching the order-0
    // allocation in make_file.
    page* inline_page = nullptr;
    char* inline_data = nullptr;  // in inline_page
};

struct fs_state;
// The iomap callbacks receive an inode but no file system state, so they find it here. SetUp sets
// it and TearDown clears it, so only one fixture can be live at a time.
inline fs_state* current_fs;

struct fs_state {
    blockdev_model::ram_disk disk;
    std::vector<file_info*> files;
    // This only grows and blocks are never given back, so a fresh allocation cannot overlap an
    // earlier one. Starting at 8 also keeps 0 free to mean "not mapped" in block-number queries.
    u64 next_disk_block = 8;   // the first blocks stay unused
    bool direct_allocates = true;  // direct writes allocate holes
    // Counts lookups for reads and writeback as well as writes, since map_blocks goes through the
    // same function.
    int begin_calls = 0;
    const iomap_folio_ops* folio_ops = nullptr;  // handed out with every mapping
    // A byte position compared by block: 1500 makes the mapping of block 1 fail, and a negative
    // value turns this off.
    s64 map_fail_at = -1;                         // writeback mapping of this block fails
    std::vector<long long> discarded;             // positions discard_folio was told of
    file_info* info(const inode* ino)
    {
        for (file_info* f : files)
            if (f->ino == ino)
                return f;
        return nullptr;
    }
};

// Grows the table with holes up to b, so even a lookup can lengthen it. The returned reference is
// good only until the next growth, which may move the vector's storage.
inline block& block_at(file_info* fi, u64 b)
{
    if (fi->blocks.size() <= b)
        fi->blocks.resize(b + 1);
    return fi->blocks[b];
}

inline u64 allocate(u64 count)
{
    u64 first = current_fs->next_disk_block;
    current_fs->next_disk_block += count;
    return first;
}

// An inline file returns at once and an unshare returns with two mappings. Otherwise holes under a
// write are allocated first, and the run of like blocks starting at pos is then reported from the
// updated table.
inline int mapfs_iomap_begin(inode* ino, s64 pos, u64 length, unsigned flags, struct iomap* m, struct iomap* srcmap)
{
    fs_state* fs = current_fs;
    file_info* fi = fs->info(ino);
    fs->begin_calls++;
    m->bdev = fs->disk.bdev();
    m->folio_ops = fs->folio_ops;
    // Whatever pos is, the whole page is reported as one mapping from offset 0, so an inline file
    // cannot be larger than a page.
    if (fi->is_inline) {
        m->type = IOMAP_INLINE;
        m->offset = 0;
        m->length = PAGE_SIZE;
        m->addr = IOMAP_NULL_ADDR;
        m->inline_data = fi->inline_data;
        return 0;
    }
    u64 first = u64(pos) / BLOCK;
    // Rounded up so that a partly covered last block counts: pos 1500 with length 1000 ends at
    // 2500, giving first = 1 and end = 3, that is blocks 1 and 2.
    u64 end = (u64(pos) + length + BLOCK - 1) / BLOCK;
    bool is_new = false;
    // With direct_allocates off, a direct write is shown the hole as it is.
    bool allocate_holes = (flags & IOMAP_WRITE) && (!(flags & IOMAP_DIRECT) || fs->direct_allocates);
    // Only a hole at the first block is handled here. If the request starts on a written block,
    // that run is reported first and the holes behind it are allocated by a later call.
    if (allocate_holes && block_at(fi, first).k == kind::hole) {
        // One allocation for the holes of the request from pos on.
        u64 n = 0;
        while (first + n < end && block_at(fi, first + n).k == kind::hole)
            n++;
        u64 disk = allocate(n);
        for (u64 i = 0; i < n; i++)
            fi->blocks[first + i] = {kind::written, disk + i};
        // The new blocks are already marked written although nothing has been stored in them.
        // IOMAP_F_NEW tells iomap to zero what the write leaves uncovered rather than read the
        // disk.
        is_new = true;
        // Ending the run at the holes just filled keeps IOMAP_F_NEW off blocks that already held
        // data.
        end = first + n;
    }
    if ((flags & IOMAP_UNSHARE) && block_at(fi, first).k == kind::shared) {
        // The new blocks are the destination, the shared ones the source.
        u64 n = 0;
        // The source is described by one address, so the run also stops where the shared blocks
        // are no longer consecutive on disk.
        while (first + n < end && block_at(fi, first + n).k == kind::shared &&
               fi->blocks[first + n].disk == fi->blocks[first].disk + n)
            n++;
        u64 disk = allocate(n);
        srcmap->type = IOMAP_MAPPED;
        srcmap->offset = s64(first * BLOCK);
        srcmap->length = n * BLOCK;
        // The old disk address has to be taken before the loop below replaces the table entries
        // with the new blocks.
        srcmap->addr = fi->blocks[first].disk * BLOCK;
        srcmap->bdev = m->bdev;
        for (u64 i = 0; i < n; i++)
            fi->blocks[first + i] = {kind::written, disk + i};
        m->type = IOMAP_MAPPED;
        m->flags = IOMAP_F_SHARED;
        m->offset = srcmap->offset;
        m->length = srcmap->length;
        m->addr = disk * BLOCK;
        return 0;
    }
    block b0 = block_at(fi, first);
    // Starting at 1 means the mapping is never empty, so a walk can always make progress.
    u64 n = 1;
    while (first + n < end) {
        // Blocks past the table are read as holes without growing it.
        block b = first + n < fi->blocks.size() ? fi->blocks[first + n] : block{};
        // Holes join whatever their disk number, other blocks only if they are also consecutive on
        // disk. Written blocks on disk 8, 9 and 12 give a run of two.
        if (b.k != b0.k || (b0.k != kind::hole && b.disk != b0.disk + n))
            break;
        n++;
    }
    // The offset is rounded down to the block start, so the mapping may begin before pos.
    m->offset = s64(first * BLOCK);
    m->length = n * BLOCK;
    m->flags = is_new ? IOMAP_F_NEW : 0;
    switch (b0.k) {
    case kind::hole:
        m->type = IOMAP_HOLE;
        m->addr = IOMAP_NULL_ADDR;
        break;
    case kind::written:
        m->type = IOMAP_MAPPED;
        m->addr = b0.disk * BLOCK;
        break;
    case kind::unwritten:
        m->type = IOMAP_UNWRITTEN;
        m->addr = b0.disk * BLOCK;
        break;
    case kind::shared:
        m->type = IOMAP_MAPPED;
        m->flags |= IOMAP_F_SHARED;
        m->addr = b0.disk * BLOCK;
        break;
    }
    return 0;
}

inline const iomap_ops ops = {.iomap_begin = mapfs_iomap_begin};

inline int map_blocks(iomap_writepage_ctx* wpc, inode* ino, s64 pos)
{
    // A fresh context has length 0 and so always needs a lookup. After that, positions inside the
    // current mapping reuse it.
    if (wpc->iomap.length && pos >= wpc->iomap.offset && pos < wpc->iomap.offset + s64(wpc->iomap.length))
        return 0;
    if (current_fs->map_fail_at >= 0 && pos / BLOCK == current_fs->map_fail_at / BLOCK)
        return -ENOSPC;
    struct iomap srcmap {};
    // Cleared first because mapfs_iomap_begin does not set every field in each case, and values of
    // the previous mapping would otherwise remain.
    wpc->iomap = {};
    // No write flag is passed, so writeback never allocates: blocks must have been allocated when
    // the data was written.
    return mapfs_iomap_begin(ino, pos, BLOCK, 0, &wpc->iomap, &srcmap);
}

inline void discard_folio(folio*, s64 pos) { current_fs->discarded.push_back(pos); }

// Unwritten blocks become written once their data is on the disk.
inline void unwritten_end_io(bio* b)
{
    auto* ioend = static_cast<iomap_ioend*>(b->private_);
    // After a failed write the blocks stay unwritten, so the file goes on reading zeros there
    // instead of whatever the disk holds.
    int error = blk_status_to_errno(b->status);
    if (!error) {
        file_info* fi = current_fs->info(ioend->io_inode);
        // An ioend at offset 4096 with size 2048 converts blocks 4 and 5.
        for (u64 blk = u64(ioend->io_offset) / BLOCK; blk < u64(ioend->io_offset + s64(ioend->io_size)) / BLOCK; blk++)
            fi->blocks[blk].k = kind::written;
    }
    // This comes last because it ends writeback on the folios. Whoever waits for that, such as
    // sync, then finds the table already converted.
    iomap_finish_ioends(ioend, error);
}

inline int prepare_ioend(iomap_ioend* ioend, int status)
{
    // Only unwritten ioends that are really going to be submitted get the converting handler, the
    // others keep iomap's own completion. The status is passed on unchanged so that an earlier
    // error is not lost.
    if (!status && ioend->io_type == IOMAP_UNWRITTEN)
        ioend->io_bio->end_io = unwritten_end_io;
    return status;
}

inline const iomap_writeback_ops wb_ops = {
    .map_blocks = map_blocks, .prepare_ioend = prepare_ioend, .discard_folio = discard_folio};

inline int writepages(address_space* mapping, writeback_control* wbc)
{
    iomap_writepage_ctx wpc{};
    return iomap_writepages(mapping, wbc, &wpc, &wb_ops);
}

inline int read_folio(file*, folio* f) { return iomap_read_folio(f, &ops); }
inline void readahead(readahead_control* rac) { iomap_readahead(rac, &ops); }

inline const address_space_operations aops = {
    .read_folio = read_folio,
    .writepages = writepages,
    .dirty_folio = iomap_dirty_folio,
    .readahead = readahead,
    .invalidate_folio = iomap_invalidate_folio,
    .release_folio = iomap_release_folio,
    .is_partially_uptodate = iomap_is_partially_uptodate,
};

// A stand-in open file of an inode, enough for kiocbs.
struct open_file {
    file f{};
    explicit open_file(inode* ino)
    {
        f.f_inode = ino;
        f.f_mapping = ino->i_mapping;
        // Sampling the error state at open means that only writeback errors from later on are
        // reported through this file.
        f.f_wb_err = errseq_sample(&ino->i_mapping->wb_err);
    }
};

class Fs : public libtest::user_space {
protected:
    fs_state* st = nullptr;
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    superblock* sb = nullptr;
    backing_dev_info* bdi = nullptr;
    unsigned long next_ino = 100;

    void SetUp() override
    {
        user_space::SetUp();
        blockdev_model::ram_disk_options o;
        o.nr_sectors = 8192;  // 4 MB
        st = new fs_state{blockdev_model::ram_disk(o)};
        current_fs = st;
        bdi = bdi_alloc(0);
        ASSERT_NE(bdi, nullptr);
        // Static so that each test registers its device under a different name within the process.
        static int instance_nr;
        ASSERT_EQ(bdi_register(bdi, "mapfs-%d", ++instance_nr), 0);
        ASSERT_EQ(bdi_set_min_ratio(bdi, 50), 0);
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(mnt));
        sb = mnt->mnt_sb;
        sb->s_bdi = bdi;
        sb->s_maxbytes = LLONG_MAX;
    }
    void TearDown() override
    {
        // Cached pages go first, without being written back, then the inode reference, and only
        // afterwards the mount. The disk and current_fs last until the end, so callbacks during
        // the unmount still find their state.
        for (file_info* fi : st->files) {
            truncate_inode_pages(fi->ino->i_mapping, 0);
            iput(fi->ino);
            if (fi->inline_page)
                __free_pages(fi->inline_page, 0);
            delete fi;
        }
        st->files.clear();
        // The superblock must stop pointing at the fixture's device info before that is
        // unregistered and released below.
        sb->s_bdi = &noop_backing_dev_info;
        mntput(mnt);
        walkfs::settle();
        bdi_unregister(bdi);
        bdi_put(bdi);
        st->disk.drain();
        delete st;
        current_fs = nullptr;
        user_space::TearDown();
    }

    // The file starts empty, with every block a hole. The inode reference belongs to st->files and
    // is dropped in TearDown, so tests must not free the result.
    file_info* make_file(bool is_inline = false)
    {
        inode* ino = new_inode(sb);
        ino->i_ino = next_ino++;
        ino->i_mode = S_IFREG | 0644;
        // Has to match BLOCK, since iomap derives its per-block folio state from the inode's block
        // size.
        ino->i_blkbits = BLKBITS;
        ino->i_mapping->ops = &aops;
        set_nlink(ino, 1);
        auto* fi = new file_info;
        fi->ino = ino;
        fi->is_inline = is_inline;
        if (is_inline) {
            fi->inline_page = __alloc_pages(GFP_KERNEL | __GFP_ZERO, 0, 0, nullptr);
            fi->inline_data = static_cast<char*>(page_address(fi->inline_page));
        }
        st->files.push_back(fi);
        return fi;
    }

    // Unwritten blocks [first, first + n) of a file, on fresh disk blocks.
    void fallocate(file_info* fi, u64 first, u64 n)
    {
        // Replaces whatever the blocks mapped before and leaves i_size alone, so a test that needs
        // the size sets it itself.
        u64 disk = allocate(n);
        for (u64 i = 0; i < n; i++)
            block_at(fi, first + i) = {kind::unwritten, disk + i};
    }
    // Written blocks holding the disk's current bytes.
    void map_written(file_info* fi, u64 first, u64 n)
    {
        u64 disk = allocate(n);
        for (u64 i = 0; i < n; i++)
            block_at(fi, first + i) = {kind::written, disk + i};
    }

    ssize_t write_iter(file_info* fi, s64 pos, iov_iter* it, int ki_flags = 0)
    {
        open_file of(fi->ino);
        kiocb iocb{};
        iocb.ki_filp = &of.f;
        iocb.ki_pos = pos;
        iocb.ki_flags = ki_flags;
        ssize_t ret = iomap_file_buffered_write(&iocb, it, &ops);
        // The position moves by exactly the bytes written, also for a short write, and stays put
        // on an error.
        EXPECT_EQ(iocb.ki_pos, pos + (ret > 0 ? ret : 0));
        return ret;
    }
    ssize_t write(file_info* fi, s64 pos, const void* data, size_t len, int ki_flags = 0)
    {
        kvec kv{const_cast<void*>(data), len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, len);
        return write_iter(fi, pos, &it, ki_flags);
    }

    // The file's bytes [pos, pos + len) through the page cache.
    std::vector<u8> read(file_info* fi, s64 pos, size_t len)
    {
        std::vector<u8> out(len);
        address_space* mapping = fi->ino->i_mapping;
        size_t done = 0;
        while (done < len) {
            s64 p = pos + s64(done);
            // With no filler given, the folio is read through the mapping's own read_folio when it
            // is not up to date.
            folio* f = read_cache_folio(mapping, static_cast<unsigned long>(p >> PAGE_SHIFT), nullptr, nullptr);
            EXPECT_FALSE(IS_ERR(f)) << "read at " << p;
            // ASSERT macros cannot be used in a function returning a value, so the loop ends here
            // and the remaining bytes stay zero.
            if (IS_ERR(f))
                break;
            size_t off = size_t(p) & (PAGE_SIZE - 1);
            // Copies at most to the end of the page: with 4096-byte pages, position 5000 is offset
            // 904 in page 1 and at most 3192 bytes come from it.
            size_t n = std::min(size_t(PAGE_SIZE) - off, len - done);
            std::memcpy(out.data() + done, static_cast<u8*>(page_address(&f->pg)) + off, n);
            folio_put(f);
            done += n;
        }
        return out;
    }

    int sync(file_info* fi) { return filemap_write_and_wait_range(fi->ino->i_mapping, 0, LLONG_MAX); }

    // What the disk holds for the file's bytes [0, size): holes as zeros.
    std::vector<u8> disk_view(file_info* fi)
    {
        s64 size = fi->ino->i_size;
        std::vector<u8> out(size_t(size), 0);
        for (u64 b = 0; b * BLOCK < u64(size); b++) {
            // Unwritten blocks are skipped like holes, so data whose ioend has not completed shows
            // up as zeros.
            if (b >= fi->blocks.size() || (fi->blocks[b].k != kind::written && fi->blocks[b].k != kind::shared))
                continue;
            // The last block is cut at the file size: 2500 bytes are copied as 1024, 1024 and 452.
            size_t n = std::min<size_t>(BLOCK, size_t(size - s64(b * BLOCK)));
            std::memcpy(out.data() + b * BLOCK, st->disk.sector_data(fi->blocks[b].disk * 2), n);
        }
        return out;
    }
};

}  // namespace mapfs
