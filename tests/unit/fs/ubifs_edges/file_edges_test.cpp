// The edges of the file-data path of a read-write mount: which data blocks a
// truncation leaves, the dirty page at the new end written before the
// truncation, pages past the size left alone by writeback until they are
// invalidated, the inode written before data past its synced size, and the
// space report when the free space does not exceed the root reserve.
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/namei.h>
#include <orvek/pagemap.h>
#include <orvek/statfs.h>
#include <orvek/writeback.h>

#include "flash.h"
#include "fs/ubifs/dbg_rig.h"
#include "fs/ubifs/file_read.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs_info.h"

namespace {

using namespace orvek;
using namespace ubifstest;

class UbifsFileEdges : public UbifsMounted {
protected:
    std::vector<file*> open_files;

    void SetUp() override
    {
        start("default.img");
        ASSERT_EQ(mount_rw(), 0);
    }
    void TearDown() override
    {
        close_files();
        UbifsMounted::TearDown();
    }
    void close_files()
    {
        for (file* fp : open_files)
            filp_close(fp, nullptr);
        open_files.clear();
    }
    static std::string at(const std::string& name) { return DBG_MNT + "/" + name; }
    static std::string pattern(size_t n, char base)
    {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s.push_back(char(base + i % 13));
        return s;
    }
    // The file created (or opened) and written at pos; synced when asked.
    inode* write(const std::string& name, loff_t pos, const std::string& bytes, bool sync)
    {
        file* fp = filp_open(at(name).c_str(), O_CREAT | O_RDWR, 0644);
        EXPECT_FALSE(IS_ERR(fp)) << PTR_ERR(fp);
        if (IS_ERR(fp))
            return nullptr;
        open_files.push_back(fp);
        EXPECT_EQ(kernel_write(fp, bytes.data(), bytes.size(), &pos), ssize_t(bytes.size()));
        if (sync) {
            EXPECT_EQ(vfs_fsync(fp, 0), 0);
        }
        return file_inode(fp);
    }
    void truncate(const std::string& name, loff_t size)
    {
        orvek::path p;
        ASSERT_EQ(kern_path(at(name).c_str(), 0, &p), 0);
        EXPECT_EQ(vfs_truncate(&p, size), 0);
        path_put(&p);
    }
    // The blocks of the inode that have a data node, among the first n.
    std::set<unsigned> blocks(unsigned long inum, unsigned n)
    {
        std::set<unsigned> out;
        std::vector<u8> node(UBIFS_MAX_DATA_NODE_SZ);
        for (unsigned b = 0; b < n; b++) {
            ubifs_key key;
            data_key_init(&key, inum, b);
            int err = ubifs_tnc_lookup(c, &key, node.data());
            if (!err)
                out.insert(b);
            else
                EXPECT_EQ(err, -ENOENT) << b;
        }
        return out;
    }
    ubifs_data_node* data_node(unsigned long inum, unsigned block, std::vector<u8>& buf)
    {
        buf.assign(UBIFS_MAX_DATA_NODE_SZ, 0);
        ubifs_key key;
        data_key_init(&key, inum, block);
        EXPECT_EQ(ubifs_tnc_lookup(c, &key, buf.data()), 0) << block;
        return reinterpret_cast<ubifs_data_node*>(buf.data());
    }
    u64 ino_sqnum(unsigned long inum)
    {
        std::vector<u8> buf(UBIFS_MAX_INO_NODE_SZ);
        ubifs_key key;
        ino_key_init(&key, inum);
        EXPECT_EQ(ubifs_tnc_lookup(c, &key, buf.data()), 0);
        return le64_to_cpu(reinterpret_cast<ubifs_ino_node*>(buf.data())->ch.sqnum);
    }
    struct growth {
        long long idx, data, dd;
        bool operator==(const growth&) const = default;
    };
    growth now() const { return {c->bi.idx_growth, c->bi.data_growth, c->bi.dd_growth}; }
    // Everything closed and the volume mounted again read-only.
    void remount_ro()
    {
        close_files();
        ASSERT_EQ(umount(), 0);
        libtest::log_capture log;
        ASSERT_EQ(mount_rw(MS_RDONLY), 0) << log.text();
        EXPECT_EQ(log.text().find("recovery needed"), std::string::npos) << log.text();
    }
    folio* locked_folio(inode* ino, unsigned long index)
    {
        folio* fo = __filemap_get_folio(ino->i_mapping, index, 0, GFP_KERNEL);
        EXPECT_FALSE(IS_ERR(fo));
        if (IS_ERR(fo))
            return nullptr;
        folio_put(fo);
        folio_lock(fo);
        return fo;
    }
};

// A truncation keeps the blocks below the new size: from 10000 to 5000
// bytes block 2 goes and block 1 is cut to 904 bytes; from 8192 to 4096
// block 1 goes; from 4096 to 0 block 0 goes. The same after a mount.
TEST_F(UbifsFileEdges, TruncationKeepsTheBlocksBelowTheNewSize)
{
    const struct {
        const char* name;
        loff_t from, to;
        std::set<unsigned> left;
        int last_size;  // of the last block left
    } cases[] = {
        {"t10000", 10000, 5000, {0, 1}, 904},
        {"t8192", 8192, 4096, {0}, 4096},
        {"t4096", 4096, 0, {}, 0},
        {"t12288", 12288, 12287, {0, 1, 2}, 4095},
    };
    std::vector<unsigned long> inums;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        inode* ino = write(k.name, 0, pattern(size_t(k.from), 'a'), true);
        ASSERT_NE(ino, nullptr);
        inums.push_back(ino->i_ino);
        truncate(k.name, k.to);
        EXPECT_EQ(ino->i_size, k.to);
        EXPECT_EQ(ubifs_inode_of(ino)->ui_size, k.to);
        EXPECT_EQ(blocks(ino->i_ino, 4), k.left);
        if (!k.left.empty()) {
            std::vector<u8> buf;
            EXPECT_EQ(int(le32_to_cpu(data_node(ino->i_ino, *k.left.rbegin(), buf)->size)), k.last_size);
        }
        EXPECT_EQ(read_whole(at(k.name)), pattern(size_t(k.to), 'a'));
    }
    EXPECT_EQ(now(), (growth{0, 0, 0}));
    remount_ro();
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& k = cases[i];
        SCOPED_TRACE(k.name);
        EXPECT_EQ(blocks(inums[i], 4), k.left);
        EXPECT_EQ(read_whole(at(k.name)), pattern(size_t(k.to), 'a'));
    }
}

// A truncation to 5000 bytes while page 1 is dirty writes page 1 with its
// first 904 bytes before the truncation: the data node of block 1 holds the
// new bytes, the page is clean and its budget is gone.
TEST_F(UbifsFileEdges, TruncationWritesTheDirtyEndPageFirst)
{
    inode* ino = write("dirty1", 0, pattern(10000, 'a'), true);
    ASSERT_NE(ino, nullptr);
    const std::string fresh = pattern(4096, 'A');
    write("dirty1", 4096, fresh, false);
    folio* fo = __filemap_get_folio(ino->i_mapping, 1, 0, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(fo));
    EXPECT_TRUE(folio_test_dirty(fo));
    EXPECT_TRUE(folio_test_private(fo));
    folio_put(fo);
    EXPECT_EQ(atomic_read(&c->dirty_pg_cnt), 1);
    const u64 before = c->max_sqnum;

    libtest::log_capture log;
    truncate("dirty1", 5000);
    EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();
    fo = __filemap_get_folio(ino->i_mapping, 1, 0, GFP_KERNEL);
    if (!IS_ERR(fo)) {
        EXPECT_FALSE(folio_test_dirty(fo));
        EXPECT_FALSE(folio_test_private(fo));
        folio_put(fo);
    }
    EXPECT_EQ(atomic_read(&c->dirty_pg_cnt), 0);
    EXPECT_EQ(now(), (growth{0, 0, 0}));
    EXPECT_EQ(blocks(ino->i_ino, 3), (std::set<unsigned>{0, 1}));
    std::vector<u8> buf;
    ubifs_data_node* dn = data_node(ino->i_ino, 1, buf);
    EXPECT_EQ(le32_to_cpu(dn->size), 904u);
    // The page's node was journalled after the start of the truncation and
    // before the inode node it wrote.
    EXPECT_GT(le64_to_cpu(dn->ch.sqnum), before);
    EXPECT_LT(le64_to_cpu(dn->ch.sqnum), ino_sqnum(ino->i_ino));
    const std::string want = pattern(10000, 'a').substr(0, 4096) + fresh.substr(0, 904);
    EXPECT_EQ(read_whole(at("dirty1")), want);
    remount_ro();
    EXPECT_EQ(read_whole(at("dirty1")), want);
}

// A budgeted page wholly past the size (a truncation under way) is skipped
// by writeback: nothing is journalled, the page keeps its budget through a
// partial invalidation and gives it back when it is invalidated whole.
TEST_F(UbifsFileEdges, WritebackPastTheSizeWritesNothing)
{
    inode* ino = write("past", 0, pattern(12288, 'a'), true);
    ASSERT_NE(ino, nullptr);
    write("past", 8192, pattern(100, 'X'), false);  // page 2, a dirtied page
    // The write may also have dirtied the inode for its times.
    const growth budgeted = now();
    const long long times = ubifs_inode_of(ino)->dirty ? c->bi.inode_budget : 0;
    EXPECT_EQ(budgeted, (growth{0, 0, c->bi.page_budget + times}));
    const struct {
        loff_t size;  // the size writeback sees
    } sizes[] = {{8192}, {4096}};
    folio* fo = nullptr;
    writeback_control wbc{};
    wbc.sync_mode = WB_SYNC_ALL;
    for (const auto& k : sizes) {
        SCOPED_TRACE(k.size);
        fo = locked_folio(ino, 2);
        ASSERT_NE(fo, nullptr);
        folio_clear_dirty_for_io(fo);
        const u64 sq = c->max_sqnum;
        ino->i_size = k.size;
        EXPECT_EQ(ino->i_mapping->ops->writepage(folio_page(fo, 0), &wbc), 0);
        ino->i_size = 12288;
        EXPECT_FALSE(folio_test_locked(fo));
        EXPECT_FALSE(folio_test_writeback(fo));
        EXPECT_TRUE(folio_test_private(fo));
        EXPECT_EQ(c->max_sqnum, sq);
        EXPECT_EQ(now(), budgeted);
        EXPECT_EQ(atomic_read(&c->dirty_pg_cnt), 1);
    }
    // Partly invalidated, the page stays budgeted.
    folio_lock(fo);
    ino->i_mapping->ops->invalidate_folio(fo, 100, PAGE_SIZE - 100);
    EXPECT_TRUE(folio_test_private(fo));
    EXPECT_EQ(now(), budgeted);
    ino->i_mapping->ops->invalidate_folio(fo, 0, PAGE_SIZE / 2);
    EXPECT_TRUE(folio_test_private(fo));
    EXPECT_EQ(now(), budgeted);
    // Invalidated whole, its budget goes.
    ino->i_mapping->ops->invalidate_folio(fo, 0, PAGE_SIZE);
    EXPECT_FALSE(folio_test_private(fo));
    EXPECT_FALSE(folio_test_flag(fo, PG_owner_priv_1));
    EXPECT_EQ(now(), (growth{0, 0, times}));
    EXPECT_EQ(atomic_read(&c->dirty_pg_cnt), 0);
    folio_unlock(fo);
    // Block 2 on flash is still the old one.
    truncate_inode_pages(ino->i_mapping, 0);
    EXPECT_EQ(read_whole(at("past")), pattern(12288, 'a'));
}

// Writeback of a page that reaches past the inode's synced size writes the
// inode first: for the page holding the new end and for a whole page below
// it. Pages below the synced size write no inode.
TEST_F(UbifsFileEdges, WritebackPastTheSyncedSizeWritesTheInodeFirst)
{
    const struct {
        const char* name;
        loff_t pos;
        size_t len;
        unsigned long page;
        bool writes_inode;
    } cases[] = {
        {"end page", 10000, 100, 2, true},             // size 10100, the page of the end
        {"whole page", 12288, 8192, 3, true},          // size 20480, page 3 of 5
        {"below the synced size", 100, 10, 0, false},  // no inode write
    };
    writeback_control wbc{};
    wbc.sync_mode = WB_SYNC_ALL;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string name = std::string("s") + std::to_string(k.page);
        inode* ino = write(name, 0, pattern(10000, 'a'), true);
        ASSERT_NE(ino, nullptr);
        ubifs_inode* ui = ubifs_inode_of(ino);
        ASSERT_EQ(ui->synced_i_size, 10000);
        write(name, k.pos, pattern(k.len, 'Q'), false);
        const loff_t size = std::max<loff_t>(10000, k.pos + loff_t(k.len));
        if (k.writes_inode) {
            EXPECT_TRUE(ui->dirty);
        }
        const u64 ino_before = ino_sqnum(ino->i_ino);
        folio* fo = locked_folio(ino, k.page);
        ASSERT_NE(fo, nullptr);
        ASSERT_TRUE(folio_clear_dirty_for_io(fo));
        EXPECT_EQ(ino->i_mapping->ops->writepage(folio_page(fo, 0), &wbc), 0);
        EXPECT_FALSE(folio_test_private(fo));
        std::vector<u8> buf;
        const u64 data_sq = le64_to_cpu(data_node(ino->i_ino, unsigned(k.page), buf)->ch.sqnum);
        const u64 ino_sq = ino_sqnum(ino->i_ino);
        if (k.writes_inode) {
            EXPECT_FALSE(ui->dirty);
            EXPECT_EQ(ui->synced_i_size, size);
            EXPECT_GT(ino_sq, ino_before);
            EXPECT_LT(ino_sq, data_sq);
        } else {
            EXPECT_EQ(ino_sq, ino_before);
        }
        // The rest goes with an fsync; nothing stays budgeted.
        EXPECT_EQ(vfs_fsync(open_files.back(), 0), 0);
        EXPECT_EQ(now(), (growth{0, 0, 0}));
        std::string want = pattern(10000, 'a');
        if (size_t(size) > want.size())
            want.resize(size_t(size), '\0');
        want.replace(size_t(k.pos), k.len, pattern(k.len, 'Q'));
        EXPECT_EQ(read_whole(at(name)), want);
    }
}

// The space report when the free space is at or below the root reserve: no
// blocks available to others, the free blocks still counted.
TEST_F(UbifsFileEdges, SpaceReportAtTheRootReserve)
{
    const long long free = ubifs_get_free_space(c);
    ASSERT_GT(free, 2 * 4096);
    const long long rp = c->report_rp_size;
    const struct {
        long long reserve;
        u64 avail;
    } cases[] = {
        {free + 1, 0},
        {free, 0},
        {free - 1, 0},
        {free - 4096, 1},
    };
    kstatfs st{};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.reserve);
        c->report_rp_size = k.reserve;
        ASSERT_EQ(c->vfs_sb->s_op->statfs(c->vfs_sb->s_root, &st), 0);
        EXPECT_EQ(st.f_bfree, u64(free >> 12));
        EXPECT_EQ(st.f_bavail, k.avail);
        EXPECT_EQ(st.f_blocks, u64(c->block_cnt));
    }
    c->report_rp_size = rp;
}

}  // namespace
