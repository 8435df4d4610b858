// A block-mapped test file system on the RAM disk: one regular file whose
// blocks the get_block callback maps onto the disk from a block map. A
// block present in the map is mapped; an absent one is a hole, allocated
// (new) from the disk's free blocks when get_block is asked to create it.
// The page-cache operations are the block-mapped ones. Errors of
// get_block can be injected per file block.
#pragma once

#include <climits>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/backing-dev.h>
#include <orvek/buffer_head.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/pagemap.h>
#include <orvek/slab.h>
#include <orvek/uio.h>
#include <orvek/writeback.h>

#include "fs/walkfs.h"
#include "internal.h"
#include "ram_disk.h"

namespace blkfs {

using namespace orvek;

struct state {
    blockdev_model::ram_disk* disk = nullptr;
    // File block -> disk block (plain integer types: the kernel's 64-bit
    // types carry an alignment attribute).
    std::map<unsigned long long, unsigned long long> map;
    std::set<unsigned long long> fail;  // file blocks whose mapping fails
    int fail_error = -EIO;
    unsigned long long next_free = 64;  // disk blocks below are the tests' own
    int get_block_calls = 0;
    int creates = 0;
};

inline state* state_of(inode* ino) { return static_cast<state*>(ino->i_private); }

inline int get_block(inode* ino, sector_t iblock, buffer_head* bh, int create)
{
    state* st = state_of(ino);
    st->get_block_calls++;
    if (st->fail.count(iblock))
        return st->fail_error;
    unsigned bs = 1u << ino->i_blkbits;
    auto it = st->map.find(iblock);
    if (it != st->map.end()) {
        map_bh(bh, st->disk->bdev(), it->second, bs);
        return 0;
    }
    if (!create)
        return 0;
    sector_t phys = st->next_free++;
    st->map[iblock] = phys;
    st->creates++;
    map_bh(bh, st->disk->bdev(), phys, bs);
    set_buffer_new(bh);
    return 0;
}

inline int read_folio(file*, folio* f) { return block_read_full_folio(f, get_block); }
inline int writepage(page* pg, writeback_control* wbc) { return block_write_full_page(pg, get_block, wbc); }
inline int write_begin(file*, address_space* mapping, loff_t pos, unsigned len, page** pagep, void**)
{
    return block_write_begin(mapping, pos, len, pagep, get_block);
}

inline const address_space_operations aops = {
    .writepage = writepage,
    .read_folio = read_folio,
    .dirty_folio = block_dirty_folio,
    .write_begin = write_begin,
    .write_end = generic_write_end,
    .invalidate_folio = block_invalidate_folio,
    .is_partially_uptodate = block_is_partially_uptodate,
};

// A file of the given block size on a fresh RAM disk.
class File : public ::testing::Test {
protected:
    explicit File(unsigned blocksize = 1024) : blocksize_(blocksize) {}

    void SetUp() override
    {
        blockdev_model::ram_disk_options o;
        o.nr_sectors = 8192;  // 4 MB
        o.block_size = blocksize_;
        disk = new blockdev_model::ram_disk(o);
        st.disk = disk;
        bdi = bdi_alloc(0);
        ASSERT_NE(bdi, nullptr);
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(mnt));
        mnt->mnt_sb->s_bdi = bdi;
        mnt->mnt_sb->s_maxbytes = LLONG_MAX;
        mnt->mnt_sb->s_bdev = disk->bdev();
        ino = new_inode(mnt->mnt_sb);
        ino->i_mode = S_IFREG | 0644;
        ino->i_op = &walkfs::file_iops;
        ino->i_private = &st;
        ino->i_blkbits = u8(__builtin_ctz(blocksize_));
        set_nlink(ino, 1);
        mapping = ino->i_mapping;
        mapping->ops = &aops;
        dent = d_make_root(igrab(ino));
        ASSERT_NE(dent, nullptr);
        filp = open();
    }
    void TearDown() override
    {
        disk->clear_errors();
        for (file* f : files)
            kfree(f);
        filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
        sync_mapping_buffers(mapping);
        invalidate_inode_buffers(ino);
        truncate_inode_pages(mapping, 0);
        dput(dent);
        iput(ino);
        mnt->mnt_sb->s_bdi = &noop_backing_dev_info;
        mnt->mnt_sb->s_bdev = nullptr;
        mntput(mnt);
        walkfs::settle();
        bdi_put(bdi);
        delete disk;
    }

    // An open file with its sample of the mapping's write errors.
    file* open()
    {
        auto* f = static_cast<file*>(kzalloc(sizeof(file), GFP_KERNEL));
        atomic_set(&f->f_count, 1);
        f->f_mode = FMODE_READ | FMODE_WRITE;
        f->f_path.mnt = mnt;
        f->f_path.dentry = dent;
        f->f_inode = ino;
        f->f_mapping = mapping;
        f->f_wb_err = errseq_sample(&mapping->wb_err);
        file_ra_state_init(&f->f_ra, mapping);
        files.push_back(f);
        return f;
    }

    ssize_t write(loff_t pos, const void* buf, size_t len)
    {
        kiocb iocb;
        init_sync_kiocb(&iocb, filp);
        iocb.ki_pos = pos;
        kvec v{const_cast<void*>(buf), len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &v, 1, len);
        return generic_file_write_iter(&iocb, &it);
    }
    ssize_t read(loff_t pos, void* buf, size_t len)
    {
        kiocb iocb;
        init_sync_kiocb(&iocb, filp);
        iocb.ki_pos = pos;
        kvec v{buf, len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &v, 1, len);
        return generic_file_read_iter(&iocb, &it);
    }
    // Truncation as a block-mapped file system does it: the tail of the
    // new last block is zeroed, the cache follows the size, and the blocks
    // beyond it are freed.
    int truncate(loff_t size)
    {
        if (size < ino->i_size) {
            int err = block_truncate_page(mapping, size, get_block);
            if (err)
                return err;
        }
        truncate_setsize(ino, size);
        sector_t keep = sector_t((size + blocksize_ - 1) / blocksize_);
        st.map.erase(st.map.lower_bound(keep), st.map.end());
        return 0;
    }
    int sync() { return filemap_write_and_wait_range(mapping, 0, LLONG_MAX); }
    // Writes everything and drops the clean cache, so that the next reads
    // come from the disk.
    void sync_and_drop()
    {
        ASSERT_EQ(sync(), 0);
        invalidate_mapping_pages(mapping, 0, ~0ul);
    }
    // Maps file block `fblock` onto disk block `dblock` and fills the disk
    // block with `fill`.
    void premap(sector_t fblock, sector_t dblock, u8 fill)
    {
        st.map[fblock] = dblock;
        std::memset(disk->bytes().data() + dblock * blocksize_, fill, blocksize_);
    }
    u8* disk_block(sector_t dblock) { return disk->bytes().data() + dblock * blocksize_; }
    // The locked cache folio at index, created when absent.
    folio* lock_folio(unsigned long index)
    {
        folio* f = __filemap_get_folio(mapping, index, GET_LOCK | GET_CREATE, mapping_gfp_mask(mapping));
        EXPECT_FALSE(IS_ERR_OR_NULL(f));
        return f;
    }

    unsigned blocksize_;
    blockdev_model::ram_disk* disk = nullptr;
    state st;
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    backing_dev_info* bdi = nullptr;
    inode* ino = nullptr;
    address_space* mapping = nullptr;
    dentry* dent = nullptr;
    file* filp = nullptr;
    std::vector<file*> files;
};

}  // namespace blkfs
