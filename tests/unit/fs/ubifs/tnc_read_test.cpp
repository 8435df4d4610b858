// Reads through the tree: a read by key whose LEB is collected while it
// reads retries under the mutex and finds the node at its new place; a node
// still only in a journal head's write-buffer; bulk-read collection and the
// bulk read of a file's data nodes from a mkfs.ubifs image, with its check
// against a collection in between; the inode-size self-check.
#include <cstring>
#include <functional>

#include <orvek/fs.h>

#include "tnc_rig.h"
#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;
using namespace tnctest;

class TncRead : public UbifsTest {
protected:
    std::unique_ptr<mount_rec> m;
    ubifs_info* c = nullptr;
    unsigned long rnd = 0;  // random.bin's inode number
    int free_lnum = -1;

    void SetUp() override
    {
        hooks = tnc_hooks{};
        start("default.img");
        m = std::make_unique<mount_rec>(desc);
        c = &m->c;
        read_image(c);
        if (HasFatalFailure())
            return;
        free_lnum = free_leb(c);
        ASSERT_GE(free_lnum, 0);
        rnd = find_inode(150000);
        ASSERT_NE(rnd, 0ul);
    }
    void TearDown() override
    {
        hooks = tnc_hooks{};
        if (c)
            ubifs_tnc_close(c);
        m.reset();
        UbifsTest::TearDown();
    }
    // The inode of the image's only file of this size.
    unsigned long find_inode(long long size)
    {
        std::vector<u8> buf(UBIFS_MAX_NODE_SZ);
        for (u32 inum = 1; inum < 200; inum++) {
            ubifs_key k = ino_key(inum);
            if (ubifs_tnc_lookup(c, &k, buf.data()))
                continue;
            if ((long long)le64_to_cpu(reinterpret_cast<ubifs_ino_node*>(buf.data())->size) == size)
                return inum;
        }
        return 0;
    }
    ubifs_zbranch branch_of(const ubifs_key& key)
    {
        mutex_guard guard(&c->tnc_mutex);
        ubifs_znode* zn;
        int n;
        EXPECT_EQ(ubifs_lookup_level0(c, &key, &zn, &n), 1);
        ubifs_zbranch zbr = zn->zbranch[n];
        zbr.leaf = nullptr;
        return zbr;
    }
};

TEST_F(TncRead, ReadRacingWithCollectionRetriesUnderTheMutex)
{
    ubifs_key key = data_key(u32(rnd), 3);
    ubifs_zbranch old = branch_of(key);
    std::vector<u8> node(size_t(old.len));
    ASSERT_EQ(ubifs_tnc_read_node(c, &old, node.data()), 0);
    // While the unlocked read runs, the collector moves the node to another
    // LEB and publishes the LEB it collected.
    int reads = 0;
    hooks.on_read = [&](int lnum, int offs) {
        if (lnum != old.lnum || offs != old.offs || reads++)
            return;
        std::vector<u8> leb_buf(size_t(ubifs_align(old.len, IO)), 0xFF);
        std::memcpy(leb_buf.data(), node.data(), node.size());
        ASSERT_EQ(ubifs_leb_change(c, free_lnum, leb_buf.data(), int(leb_buf.size())), 0);
        ASSERT_EQ(ubifs_tnc_replace(c, &key, old.lnum, old.offs, free_lnum, 0, old.len), 0);
        c->gced_lnum = old.lnum;
        c->gc_seq += 1;
    };
    std::vector<u8> buf(size_t(old.len));
    int lnum = -1, offs = -1;
    ASSERT_EQ(ubifs_tnc_locate(c, &key, buf.data(), &lnum, &offs), 0);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(lnum, free_lnum);
    EXPECT_EQ(offs, 0);
    EXPECT_EQ(buf, node);
    // A collection of another LEB leaves the read alone; two collections
    // since the lookup could have been anything.
    struct tcase {
        int serial_step;
        bool same_leb;
        bool retried;
    } cases[] = {{0, false, false}, {1, false, false}, {1, true, true}, {2, false, true}};
    for (auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.serial_step << (tc.same_leb ? " same LEB" : ""));
        int calls = 0;
        hooks.on_read = [&](int l, int) {
            if (l != free_lnum || calls++)
                return;
            c->gced_lnum = tc.same_leb ? free_lnum : free_lnum - 1;
            c->gc_seq += tc.serial_step;
        };
        ASSERT_EQ(ubifs_tnc_locate(c, &key, buf.data(), &lnum, &offs), 0);
        // A retry reads a second time, under the mutex.
        EXPECT_EQ(calls, tc.retried ? 2 : 1);
        EXPECT_EQ(buf, node);
    }
}

TEST_F(TncRead, NodeStillOnlyInAWriteBuffer)
{
    m->make_jheads();
    auto bud = static_cast<ubifs_bud*>(kzalloc(sizeof(ubifs_bud), GFP_KERNEL));
    bud->lnum = free_lnum;
    bud->jhead = DATAHD;
    ubifs_add_bud(c, bud);
    ubifs_key key = data_key(u32(rnd), 3);
    ubifs_zbranch old = branch_of(key);
    std::vector<u8> node(size_t(old.len));
    ASSERT_EQ(ubifs_tnc_read_node(c, &old, node.data()), 0);
    // A short node so that it stays in the buffer: the same key, 10 bytes
    // of data.
    auto dn = reinterpret_cast<ubifs_data_node*>(node.data());
    int len = UBIFS_DATA_NODE_SZ + 10;
    dn->ch.len = cpu_to_le32(u32(len));
    dn->size = cpu_to_le32(10);
    dn->compr_type = cpu_to_le16(UBIFS_COMPR_NONE);
    std::memset(dn->data, 0x5A, 10);
    dn->ch.crc = cpu_to_le32(ubifs_node_crc(node.data(), len));
    ubifs_wbuf* w = &c->jheads[DATAHD].wbuf;
    {
        mutex_guard io(&w->io_mutex);
        ASSERT_EQ(ubifs_wbuf_seek_nolock(w, free_lnum, 0), 0);
        ASSERT_EQ(ubifs_wbuf_write_nolock(w, node.data(), len), 0);
        ASSERT_EQ(w->used, ubifs_align(len, 8));
    }
    EXPECT_FALSE(ubi_is_mapped(desc, free_lnum));
    ASSERT_EQ(ubifs_tnc_add(c, &key, free_lnum, 0, len), 0);
    std::vector<u8> buf(static_cast<size_t>(len));
    int lnum = -1, offs = -1;
    ASSERT_EQ(ubifs_tnc_locate(c, &key, buf.data(), &lnum, &offs), 0);
    EXPECT_EQ(lnum, free_lnum);
    EXPECT_EQ(0, std::memcmp(buf.data(), node.data(), size_t(len)));
    // So does a bulk read.
    bulk_read_info bu{};
    bu.key = key;
    std::vector<u8> bbuf(65536);
    bu.buf = bbuf.data();
    bu.buf_len = int(bbuf.size());
    ASSERT_EQ(ubifs_tnc_get_bu_keys(c, &bu), 0);
    ASSERT_EQ(bu.nodes, 1);  // the next block lies in another LEB
    EXPECT_EQ(bu.at_eof, 0);
    ASSERT_EQ(ubifs_tnc_bulk_read(c, &bu), 0);
    EXPECT_EQ(0, std::memcmp(bbuf.data(), node.data(), size_t(len)));
}

TEST_F(TncRead, BulkReadOfTheImage)
{
    bulk_read_info bu{};
    bu.key = data_key(u32(rnd), 0);
    std::vector<u8> buf(size_t(32) * (UBIFS_MAX_DATA_NODE_SZ + 8) * 2);
    bu.buf = buf.data();
    bu.buf_len = int(buf.size());
    ASSERT_EQ(ubifs_tnc_get_bu_keys(c, &bu), 0);
    // mkfs.ubifs writes a file's blocks back to back; random.bin has 37.
    EXPECT_GT(bu.nodes, 1);
    EXPECT_EQ(bu.blocks, bu.nodes);
    ASSERT_EQ(ubifs_tnc_bulk_read(c, &bu), 0);
    u8* p = buf.data();
    for (int i = 0; i < bu.nodes; i++) {
        ubifs_key k;
        key_read(c, p + UBIFS_KEY_OFFSET, &k);
        EXPECT_EQ(key_block(&k), u32(i));
        p += ubifs_align(bu.zbranches[i].len, 8);
    }
    // A collection of that LEB, or two of any, since the branches were
    // collected: the caller falls back to plain reads.
    struct tcase {
        int step;
        bool same;
        int want;
    } cases[] = {{1, false, 0}, {1, true, -EAGAIN}, {2, false, -EAGAIN}};
    for (auto& tc : cases) {
        ASSERT_EQ(ubifs_tnc_get_bu_keys(c, &bu), 0);
        c->gced_lnum = tc.same ? bu.zbranches[0].lnum : bu.zbranches[0].lnum + 1;
        c->gc_seq += tc.step;
        EXPECT_EQ(ubifs_tnc_bulk_read(c, &bu), tc.want);
    }
    // A branch whose node does not match fails the read.
    ASSERT_EQ(ubifs_tnc_get_bu_keys(c, &bu), 0);
    ASSERT_GE(bu.nodes, 2);
    bu.zbranches[1].key = data_key(u32(rnd), 17);
    libtest::log_capture log;
    EXPECT_EQ(ubifs_tnc_bulk_read(c, &bu), -EINVAL);
    EXPECT_NE(log.text().find("bad key in node at LEB"), std::string::npos);
    EXPECT_NE(log.text().find("bad node at LEB"), std::string::npos);
    // A span beyond the buffer.
    bu.buf_len = 100;
    EXPECT_EQ(ubifs_tnc_bulk_read(c, &bu), -EINVAL);
}

class TncBulkKeys : public ::testing::Test {
protected:
    void SetUp() override { hooks = tnc_hooks{}; }
};

TEST_F(TncBulkKeys, Collection)
{
    struct node {
        u32 inum, block;
        int lnum, offs, len;
    };
    struct tcase {
        const char* what;
        std::vector<node> nodes;
        u32 first;
        int buf_len;
        int err, cnt, blocks, eof;
    } cases[] = {
        {"blocks 0, 1 and 3, then another inode",
         {{5, 0, 30, 0, 100}, {5, 1, 30, 104, 100}, {5, 3, 30, 208, 100}, {6, 0, 30, 312, 100}}, 0, 65536, 0, 3, 4, 1},
        {"a hole of 31 blocks", {{5, 0, 30, 0, 100}, {5, 32, 30, 104, 100}}, 0, 65536, 0, 1, 32, 0},
        {"a hole of 30 blocks", {{5, 0, 30, 0, 100}, {5, 31, 30, 104, 100}}, 0, 65536, 0, 2, 32, 0},
        {"another LEB", {{5, 0, 30, 0, 100}, {5, 1, 30, 104, 100}, {5, 2, 31, 208, 100}}, 0, 65536, 0, 2, 2, 0},
        {"a gap in the LEB", {{5, 0, 30, 0, 100}, {5, 1, 30, 112, 100}}, 0, 65536, 0, 1, 1, 0},
        {"the first block missing", {{5, 2, 30, 0, 100}, {5, 3, 30, 104, 100}}, 1, 65536, 0, 2, 3, 1},
        {"the buffer full", {{5, 0, 30, 0, 100}, {5, 1, 30, 104, 100}, {5, 2, 30, 208, 100}}, 0, 300, 0, 2, 2, 0},
        {"the first node beyond the buffer", {{5, 0, 30, 0, 100}}, 0, 99, -EINVAL, 0, 0, 0},
        {"nothing of the inode", {{6, 0, 30, 0, 100}}, 0, 65536, 0, 0, 0, 1},
        {"the end of the tree", {{5, 0, 30, 0, 100}}, 0, 65536, 0, 1, 1, 1},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        mem_tree t(4);
        for (auto& n : tc.nodes) {
            ubifs_key k = data_key(n.inum, n.block);
            ASSERT_EQ(ubifs_tnc_add(&t.c, &k, n.lnum, n.offs, n.len), 0);
        }
        bulk_read_info bu{};
        bu.key = data_key(5, tc.first);
        bu.buf_len = tc.buf_len;
        t.c.gc_seq = 9;
        EXPECT_EQ(ubifs_tnc_get_bu_keys(&t.c, &bu), tc.err);
        if (tc.err)
            continue;
        EXPECT_EQ(bu.nodes, tc.cnt);
        EXPECT_EQ(bu.blocks, tc.blocks);
        EXPECT_EQ(bu.at_eof, tc.eof);
        EXPECT_EQ(bu.gc_serial_seen, 9);
    }
    // Forty blocks of one inode back to back: at most 32 are taken.
    mem_tree t(8);
    for (u32 b = 0; b < 40; b++) {
        ubifs_key k = data_key(5, b);
        ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 30, int(b) * 104, 100), 0);
    }
    bulk_read_info bu{};
    bu.key = data_key(5, 0);
    bu.buf_len = 1 << 20;
    ASSERT_EQ(ubifs_tnc_get_bu_keys(&t.c, &bu), 0);
    EXPECT_EQ(bu.nodes, 32);
    EXPECT_EQ(bu.blocks, 32);
    EXPECT_EQ(bu.at_eof, 0);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(key_block(&bu.zbranches[i].key), u32(i));
}

TEST_F(TncBulkKeys, InodeSizeCheck)
{
    mem_tree t(4);
    for (u32 b = 0; b < 3; b++) {
        ubifs_key k = data_key(7, b);
        ASSERT_EQ(ubifs_tnc_add(&t.c, &k, 30, int(b) * 104, 100), 0);
    }
    auto ui = static_cast<ubifs_inode*>(kzalloc(sizeof(ubifs_inode), GFP_KERNEL));
    inode* ino = &ui->vfs_inode;
    ino->i_mode = S_IFREG | 0644;
    ino->i_ino = 7;
    libtest::log_capture log;
    // The check is off unless the general self-checks are on.
    EXPECT_EQ(dbg_check_inode_size(&t.c, ino, 10), 0);
    t.c.dbg->chk_gen = 1;
    EXPECT_EQ(dbg_check_inode_size(&t.c, ino, 3 * 4096), 0);
    EXPECT_EQ(dbg_check_inode_size(&t.c, ino, 2 * 4096 + 1), 0);
    EXPECT_EQ(log.text().find("has size"), std::string::npos);
    EXPECT_EQ(dbg_check_inode_size(&t.c, ino, 4097), -EINVAL);
    EXPECT_NE(log.text().find("inode 7 has size 4097, but there are data at offset 8192"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("Dump in-memory inode:"), std::string::npos) << "the inode is dumped too";
    EXPECT_EQ(dbg_check_inode_size(&t.c, ino, 0), -EINVAL);
    // Only regular files are checked.
    ino->i_mode = S_IFDIR | 0755;
    EXPECT_EQ(dbg_check_inode_size(&t.c, ino, 0), 0);
    kfree(ui);
}

}  // namespace
