// The block-mapped file against a byte array: random writes, reads and
// truncates, with the cache written back and dropped now and then, on a
// disk whose free blocks hold garbage. After a final sync the disk holds
// the file; an injected write error reaches each open file's fsync once.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blkfs.h"

namespace {

using namespace orvek;

class Model : public blkfs::File, public ::testing::WithParamInterface<unsigned> {
protected:
    Model() : blkfs::File(GetParam()) {}

    std::vector<u8> model;

    // The disk agrees with the model for every byte of the file.
    void expect_disk_holds_model()
    {
        size_t bs = blocksize_;
        size_t nblocks = (model.size() + bs - 1) / bs;
        for (size_t b = 0; b < nblocks; ++b) {
            size_t start = b * bs;
            size_t n = std::min(bs, model.size() - start);
            auto it = st.map.find(b);
            if (it == st.map.end()) {
                for (size_t k = 0; k < n; ++k)
                    ASSERT_EQ(model[start + k], 0) << "hole block " << b << " byte " << k;
                continue;
            }
            const u8* d = disk_block(it->second);
            for (size_t k = 0; k < n; ++k)
                ASSERT_EQ(d[k], model[start + k]) << "block " << b << " byte " << k;
        }
    }
    void expect_reads_model()
    {
        std::vector<u8> buf(model.size() + 100, 0xcc);
        ASSERT_EQ(read(0, buf.data(), buf.size()), ssize_t(model.size()));
        for (size_t k = 0; k < model.size(); ++k)
            ASSERT_EQ(buf[k], model[k]) << "byte " << k;
    }
};

TEST_P(Model, RandomWritesReadsAndTruncatesAgreeWithAByteArrayAndReachTheDisk)
{
    const unsigned bs = blocksize_;
    // Free disk blocks hold garbage: a new block that is not zeroed where
    // the write does not cover it shows.
    std::memset(disk->bytes().data() + 64 * bs, 0xee, disk->bytes().size() - 64 * bs);
    // Twelve blocks on disk, with holes at 3 and 7.
    for (sector_t b = 0; b < 12; ++b)
        if (b != 3 && b != 7)
            premap(b, 20 + b, u8(0x10 + b));
    ino->i_size = 12 * bs;
    model.assign(12 * bs, 0);
    for (size_t b = 0; b < 12; ++b)
        if (b != 3 && b != 7)
            std::memset(model.data() + b * bs, 0x10 + int(b), bs);
    expect_reads_model();

    std::mt19937 rng(1223 + bs);
    const size_t limit = 96 * 1024;
    for (int step = 0; step < 400; ++step) {
        unsigned op = rng() % 100;
        if (op < 40) {
            size_t pos = rng() % limit;
            size_t len = 1 + rng() % 9000;
            std::vector<u8> data(len);
            for (auto& c : data)
                c = u8(rng());
            ASSERT_EQ(write(loff_t(pos), data.data(), len), ssize_t(len)) << "step " << step;
            if (model.size() < pos + len)
                model.resize(pos + len, 0);
            std::memcpy(model.data() + pos, data.data(), len);
        } else if (op < 65) {
            size_t pos = rng() % (model.size() + 2000);
            size_t len = 1 + rng() % 12000;
            std::vector<u8> buf(len, 0xcc);
            ssize_t want = pos >= model.size() ? 0 : ssize_t(std::min(len, model.size() - pos));
            ASSERT_EQ(read(loff_t(pos), buf.data(), len), want) << "step " << step;
            for (ssize_t k = 0; k < want; ++k)
                ASSERT_EQ(buf[size_t(k)], model[pos + size_t(k)]) << "step " << step << " byte " << pos + size_t(k);
        } else if (op < 75) {
            size_t size = rng() % limit;
            ASSERT_EQ(truncate(loff_t(size)), 0) << "step " << step;
            model.resize(size, 0);
        } else if (op < 85) {
            ASSERT_EQ(sync(), 0);
        } else if (op < 95) {
            sync_and_drop();
        } else {
            ASSERT_EQ(sync(), 0);
            expect_disk_holds_model();
        }
        ASSERT_EQ(size_t(ino->i_size), model.size()) << "step " << step;
    }
    ASSERT_EQ(sync(), 0);
    expect_disk_holds_model();
    sync_and_drop();
    expect_reads_model();
    // Every block the file holds was allocated once or mapped from the start.
    EXPECT_LE(st.map.size(), (model.size() + bs - 1) / bs);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, Model, ::testing::Values(512u, 1024u, 4096u));

using FsyncErrors = blkfs::File;

TEST_F(FsyncErrors, AFailedDataWriteReachesEachOpenFileOnce)
{
    std::vector<u8> data(8192, 0x5a);
    ASSERT_EQ(write(0, data.data(), data.size()), 8192);
    file* other = open();
    // File block 5 is in the second folio.
    sector_t dblock = st.map.at(5);
    disk->inject_error(dblock * 2, 2, blockdev_model::ERR_WRITE);
    EXPECT_EQ(generic_buffers_fsync(filp, 0, LLONG_MAX, false), -EIO);
    EXPECT_EQ(generic_buffers_fsync(filp, 0, LLONG_MAX, false), 0);
    EXPECT_EQ(generic_buffers_fsync(other, 0, LLONG_MAX, false), -EIO);
    EXPECT_EQ(generic_buffers_fsync(other, 0, LLONG_MAX, false), 0);
    file* later = open();
    EXPECT_EQ(generic_buffers_fsync(later, 0, LLONG_MAX, false), 0);

    // The other blocks of that folio reached the disk; a new write of the
    // failed range succeeds once the disk works again.
    EXPECT_EQ(disk_block(st.map.at(4))[0], 0x5a);
    disk->clear_errors();
    ASSERT_EQ(write(5 * 1024, data.data(), 1024), 1024);
    EXPECT_EQ(generic_buffers_fsync(filp, 0, LLONG_MAX, false), 0);
    EXPECT_EQ(disk_block(dblock)[1023], 0x5a);
}

TEST_F(FsyncErrors, AFailedMetadataBufferOfTheInodeReachesFsyncOnce)
{
    buffer_head* bh = __getblk(disk->bdev(), 10, 1024);
    ASSERT_NE(bh, nullptr);
    lock_buffer(bh);
    std::memset(bh->b_data, 0x77, 1024);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    mark_buffer_dirty_inode(bh, ino);
    EXPECT_TRUE(inode_has_buffers(ino) != 0);
    disk->inject_error(20, 2, blockdev_model::ERR_WRITE);
    EXPECT_EQ(generic_buffers_fsync(filp, 0, LLONG_MAX, false), -EIO);
    EXPECT_TRUE(buffer_write_io_error(bh));
    EXPECT_EQ(generic_buffers_fsync(filp, 0, LLONG_MAX, false), 0);

    disk->clear_errors();
    set_buffer_uptodate(bh);
    mark_buffer_dirty_inode(bh, ino);
    EXPECT_EQ(generic_buffers_fsync(filp, 0, LLONG_MAX, false), 0);
    EXPECT_FALSE(buffer_write_io_error(bh));
    EXPECT_EQ(disk->sector_data(20)[0], 0x77);
    EXPECT_FALSE(inode_has_buffers(ino) != 0);
    brelse(bh);
}

}  // namespace
