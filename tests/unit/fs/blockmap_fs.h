// A block-mapped file system on the RAM disk, for tests of the multi-page
// and direct I/O paths. Each file has a table from file blocks to device
// blocks (a hole where there is none); get_block reports a mapped extent as
// long as the table runs on contiguously, ending it at a block marked as a
// boundary, allocates from a cursor of free device blocks when asked to
// create, and fails with an injected error for chosen file blocks.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/backing-dev.h>
#include <orvek/buffer_head.h>
#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/pagemap.h>
#include <orvek/writeback.h>

#include "fs/walkfs.h"
#include "ram_disk.h"

namespace blockmap_fs {

using namespace orvek;

// Block numbers in test containers (the kernel's u64 carries an alignment
// attribute that template arguments drop).
using blk_t = std::uint64_t;

constexpr blk_t HOLE = ~blk_t(0);

struct file_map {
    std::vector<blk_t> blocks;        // file block -> device block, or HOLE
    std::set<blk_t> boundary;         // file blocks after which the disk layout jumps
    std::map<blk_t, int> errors;      // file blocks whose mapping fails
    blk_t next_free = 0;              // device block the next allocation takes
    block_device* bdev = nullptr;
    void* private_ = nullptr;       // handed back in every mapping
    unsigned calls = 0;
    std::vector<std::pair<blk_t, int>> asked;  // (file block, create) of each call

    blk_t at(blk_t block) const { return block < blocks.size() ? blocks[block] : HOLE; }
    // Maps count file blocks from first to device blocks from dev on.
    void map(blk_t first, blk_t count, blk_t dev)
    {
        if (blocks.size() < first + count)
            blocks.resize(first + count, HOLE);
        for (blk_t i = 0; i < count; ++i)
            blocks[first + i] = dev + i;
    }
};

inline file_map* map_of(inode* ino) { return static_cast<file_map*>(ino->i_private); }

inline int get_block(inode* ino, sector_t iblock, buffer_head* bh, int create)
{
    file_map* m = map_of(ino);
    m->calls++;
    m->asked.push_back({iblock, create});
    if (auto it = m->errors.find(iblock); it != m->errors.end())
        return it->second;
    const u32 bs = 1u << ino->i_blkbits;
    blk_t want = bh->b_size / bs ? bh->b_size / bs : 1;
    bh->b_private = m->private_;
    if (m->at(iblock) == HOLE) {
        if (!create)
            return 0;
        m->map(iblock, 1, m->next_free++);
        bh->b_bdev = m->bdev;
        bh->b_blocknr = m->blocks[iblock];
        bh->b_size = bs;
        set_buffer_mapped(bh);
        set_buffer_new(bh);
        return 0;
    }
    blk_t n = 1;
    while (n < want && !m->boundary.count(iblock + n - 1) && m->at(iblock + n) != HOLE &&
           m->at(iblock + n) == m->at(iblock) + n)
        ++n;
    bh->b_bdev = m->bdev;
    bh->b_blocknr = m->at(iblock);
    bh->b_size = u32(n * bs);
    set_buffer_mapped(bh);
    if (m->boundary.count(iblock + n - 1))
        set_buffer_boundary(bh);
    return 0;
}

// The test fixture: a RAM disk, a walkfs superblock for the files, and
// helpers for the disk's bytes by device block.
class Fs : public ::testing::Test {
protected:
    explicit Fs(const blockdev_model::ram_disk_options& opts = {}) : disk(opts) {}

    blockdev_model::ram_disk disk;
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    superblock* sb = nullptr;
    backing_dev_info* bdi = nullptr;
    std::vector<std::unique_ptr<file_map>> maps;
    std::vector<inode*> files;

    void SetUp() override
    {
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(mnt));
        sb = mnt->mnt_sb;
        sb->s_maxbytes = LLONG_MAX;
        // A device of its own that writes back, with a guaranteed share of
        // the dirty threshold so that the few pages a test dirties do not
        // start background writeback.
        bdi = bdi_alloc(0);
        ASSERT_NE(bdi, nullptr);
        static int instance_nr;
        ASSERT_EQ(bdi_register(bdi, "blockmap-%d", ++instance_nr), 0);
        ASSERT_EQ(bdi_set_min_ratio(bdi, 50), 0);
        sb->s_bdi = bdi;
    }
    void TearDown() override
    {
        disk.release();
        disk.drain();
        for (inode* ino : files) {
            truncate_inode_pages(ino->i_mapping, 0);
            iput(ino);
        }
        files.clear();
        sb->s_bdi = &noop_backing_dev_info;
        mntput(mnt);
        walkfs::settle();
        bdi_unregister(bdi);
        bdi_put(bdi);
    }

    inode* make_file(const address_space_operations* aops, unsigned blocksize, loff_t size)
    {
        auto m = std::make_unique<file_map>();
        m->bdev = disk.bdev();
        // Allocations come from the second half of the disk.
        m->next_free = disk.bytes().size() / 2 / blocksize;
        inode* ino = new_inode(sb);
        EXPECT_NE(ino, nullptr);
        ino->i_mode = S_IFREG | 0644;
        ino->i_op = &walkfs::file_iops;
        ino->i_blkbits = u8(__builtin_ctz(blocksize));
        ino->i_size = size;
        ino->i_mapping->ops = aops;
        ino->i_private = m.get();
        set_nlink(ino, 1);
        maps.push_back(std::move(m));
        files.push_back(ino);
        return ino;
    }

    // The bytes of device block b (of the file's block size).
    u8* dev_block(inode* ino, blk_t b) { return disk.bytes().data() + b * (1u << ino->i_blkbits); }

    // Fills the disk with a pattern that differs per byte position.
    void fill_disk()
    {
        auto& bytes = disk.bytes();
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = u8((i * 7 + i / 4096) ^ 0x5a);
    }
};

}  // namespace blockmap_fs
