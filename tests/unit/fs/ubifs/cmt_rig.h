// The commit tests' rig: a writable mount of a mkfs.ubifs image as far as
// the commit, garbage collection and orphans need it (the superblock, the
// master node, the LEB properties, the journal heads, the journal's replay,
// the orphans, gc_lnum taken), nodes written through the journal's
// reservation, and a check that reads the whole index back from flash.
#pragma once

#include <map>
#include <set>

#include "support/run_in_task.h"
#include "tnc_rig.h"
#include "ubifs_rig.h"

namespace cmttest {

using namespace orvek;
using namespace ubifstest;

inline int bud_wbuf_callback(ubifs_info* c, int lnum, int free, int pad)
{
    return ubifs_update_one_lp(c, lnum, free, pad, 0, 0);
}

struct mini_mount {
    std::unique_ptr<mount_rec> m;
    ubifs_info* c = nullptr;
    std::string log;

    // Mounts the volume; unclean runs the orphan deletion of an unclean
    // mount. Fails the test on an error, but for the orphans' when
    // orph_err is given: that error goes there and ends the mount.
    void mount(ubi_volume_desc* desc, bool unclean = false, int* orph_err = nullptr)
    {
        m = std::make_unique<mount_rec>(desc);
        c = &m->c;
        libtest::log_capture cap;
        ASSERT_EQ(ubifs_read_superblock(c), 0) << cap.text();
        tnctest::init_tnc_fields(c, c->fanout);
        c->main_bytes = (long long)c->main_lebs * c->leb_size;
        c->bg_bud_bytes = (c->max_bud_bytes * 13) >> 4;
        long long t = (long long)(c->jhead_cnt + 1) * c->leb_size + 1;
        if (c->bg_bud_bytes < t)
            c->bg_bud_bytes = t;
        if (c->max_bud_bytes < t + c->leb_size)
            c->max_bud_bytes = t + c->leb_size;
        c->bi.page_budget = UBIFS_MAX_DATA_NODE_SZ;
        c->bi.inode_budget = UBIFS_INO_NODE_SZ;
        c->bi.dent_budget = UBIFS_MAX_DENT_NODE_SZ;
        m->make_jheads();
        for (int i = 0; i < c->jhead_cnt; i++)
            c->jheads[i].wbuf.sync_callback = bud_wbuf_callback;
        c->mounting = 1;
        ASSERT_EQ(ubifs_read_master(c), 0) << cap.text();
        c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
        ASSERT_EQ(ubifs_calc_lpt_geom(c), 0) << cap.text();
        ASSERT_EQ(ubifs_lpt_init(c, 1, 1), 0) << cap.text();
        c->max_inode_sz = 1ll << 40;
        ASSERT_EQ(ubifs_replay_journal(c), 0) << cap.text();
        c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
        int err = ubifs_mount_orphans(c, unclean, 0);
        if (orph_err) {
            *orph_err = err;
            log = cap.text();
            if (err)
                return;
        }
        ASSERT_EQ(err, 0) << cap.text();
        ASSERT_NE(c->gc_lnum, -1);
        ASSERT_EQ(ubifs_change_one_lp(c, c->gc_lnum, c->leb_size, 0, LPROPS_TAKEN, 0, 0), 0);
        ASSERT_EQ(ubifs_leb_unmap(c, c->gc_lnum), 0);
        c->mounting = 0;
        log = cap.text();
    }
    // Writes out every journal head's write-buffer, as a sync does.
    void sync_wbufs()
    {
        for (int i = 0; i < c->jhead_cnt; i++)
            ASSERT_EQ(ubifs_wbuf_sync(&c->jheads[i].wbuf), 0);
    }
    // What an unmount after its final commit writes: the master node with
    // the spare LEB of garbage collection and no orphans.
    void clean_unmount()
    {
        if (!c || c->ro_error)
            return;
        c->mst_node->gc_lnum = cpu_to_le32(u32(c->gc_lnum));
        c->mst_node->flags = cpu_to_le32(le32_to_cpu(c->mst_node->flags) | MST_NO_ORPHANS);
        ASSERT_EQ(ubifs_write_master(c), 0);
    }
    // Drops the mount without writing anything (as a power cut would).
    void drop()
    {
        if (!c)
            return;
        if (c->commit_list && c->cmt_state != COMMIT_BROKEN)
            c->cmt_state = COMMIT_BROKEN;
        ubifs_tnc_close(c);
        m.reset();
        c = nullptr;
    }
    ~mini_mount() { drop(); }

    // Writes one prepared node group through a head and adds its key to
    // the tree; its position in *lnum:*offs.
    int put(int jhead, void* node, int len, const ubifs_key* key, int* lnum = nullptr, int* offs = nullptr)
    {
        int l, o;
        int err = make_reservation(c, jhead, len);
        if (err)
            return err;
        ubifs_prepare_node(c, node, len, 0);
        err = write_head(c, jhead, node, len, &l, &o, 0);
        release_head(c, jhead);
        if (!err && key)
            err = ubifs_tnc_add(c, key, l, o, len);
        finish_reservation(c);
        if (lnum)
            *lnum = l;
        if (offs)
            *offs = o;
        return err;
    }
    // An inode node of inum with nlink links and data_len bytes of inline
    // data.
    int put_inode(unsigned long inum, unsigned nlink, int data_len = 0)
    {
        std::vector<u8> buf(size_t(UBIFS_INO_NODE_SZ + data_len), 0);
        auto ino = reinterpret_cast<ubifs_ino_node*>(buf.data());
        ubifs_key key;
        ino_key_init(&key, inum);
        ino->ch.node_type = UBIFS_INO_NODE;
        key_write(c, &key, ino->key);
        ino->nlink = cpu_to_le32(nlink);
        ino->mode = cpu_to_le32(0100644);
        ino->data_len = cpu_to_le32(u32(data_len));
        memset(buf.data() + UBIFS_INO_NODE_SZ, 0x5A, size_t(data_len));
        return put(BASEHD, buf.data(), int(buf.size()), &key);
    }
    // A data node of block `block` of inum, `size` bytes of a pattern from
    // `seed`, stored uncompressed.
    int put_data(unsigned long inum, unsigned block, int size, u8 seed)
    {
        std::vector<u8> buf(size_t(UBIFS_DATA_NODE_SZ + size), 0);
        auto dn = reinterpret_cast<ubifs_data_node*>(buf.data());
        ubifs_key key;
        data_key_init(&key, inum, block);
        dn->ch.node_type = UBIFS_DATA_NODE;
        key_write(c, &key, dn->key);
        dn->size = cpu_to_le32(u32(size));
        dn->compr_type = cpu_to_le16(UBIFS_COMPR_NONE);
        for (int i = 0; i < size; i++)
            buf[size_t(UBIFS_DATA_NODE_SZ + i)] = u8(seed + i * 7);
        return put(DATAHD, buf.data(), int(buf.size()), &key);
    }
    // The data of block `block` of inum as the tree finds it, empty when
    // absent.
    std::vector<u8> read_data(unsigned long inum, unsigned block)
    {
        std::vector<u8> buf(UBIFS_MAX_DATA_NODE_SZ, 0);
        ubifs_key key;
        data_key_init(&key, inum, block);
        int err = ubifs_tnc_lookup(c, &key, buf.data());
        if (err)
            return {};
        auto dn = reinterpret_cast<ubifs_data_node*>(buf.data());
        int size = int(le32_to_cpu(dn->size));
        return std::vector<u8>(buf.begin() + UBIFS_DATA_NODE_SZ, buf.begin() + UBIFS_DATA_NODE_SZ + size);
    }
};

// Every branch of the committed index, loaded from flash from the master
// node's root through a fresh tree: bottom-level key → position. The
// loader's checks apply to every index node on the way.
struct flash_index {
    std::multimap<tnctest::key_pair, tnctest::leaf_pos> leaves;
    int znodes = 0;
};

inline void walk_flash(ubifs_info* c, ubifs_znode* z, flash_index& out)
{
    out.znodes++;
    for (int i = 0; i < z->child_cnt; i++) {
        ubifs_zbranch* zbr = &z->zbranch[i];
        if (z->level == 0) {
            out.leaves.insert({tnctest::kp(zbr->key), {zbr->lnum, zbr->offs, zbr->len}});
            continue;
        }
        ubifs_znode* ch = zbr->znode;
        if (!ch) {
            ch = ubifs_load_znode(c, zbr, z, i);
            ASSERT_FALSE(IS_ERR(ch)) << "index node at " << zbr->lnum << ":" << zbr->offs;
        }
        walk_flash(c, ch, out);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

inline flash_index read_index(ubifs_info* c)
{
    flash_index out;
    mutex_guard guard(&c->tnc_mutex);
    if (!c->zroot.znode) {
        ubifs_znode* root = ubifs_load_znode(c, &c->zroot, nullptr, 0);
        EXPECT_FALSE(IS_ERR(root));
        if (IS_ERR(root))
            return out;
    }
    walk_flash(c, c->zroot.znode, out);
    return out;
}

// A test with a mounted image.
class CommitTest : public UbifsTest {
protected:
    mini_mount mm;
    ubifs_info* c = nullptr;

    void mount_image(const std::string& image, u32 blocks = 128)
    {
        start(image, blocks);
        if (HasFatalFailure())
            return;
        remount();
    }
    // A clean remount unmounts first; an unclean one drops the mount as a
    // cut would.
    void remount(bool unclean = false, int* orph_err = nullptr)
    {
        if (!unclean)
            mm.clean_unmount();
        mm.drop();
        mm.mount(desc, unclean, orph_err);
        c = mm.c;
    }
    void TearDown() override
    {
        mm.drop();
        UbifsTest::TearDown();
    }
    // Data of the model: inode, block → (size, seed).
    std::map<std::pair<unsigned long, unsigned>, std::pair<int, u8>> data;

    void write(unsigned long inum, unsigned block, int size, u8 seed)
    {
        ASSERT_EQ(mm.put_data(inum, block, size, seed), 0) << block;
        data[{inum, block}] = {size, seed};
    }
    void remove(unsigned long inum, unsigned block)
    {
        ubifs_key key;
        data_key_init(&key, inum, block);
        ASSERT_EQ(ubifs_tnc_remove(c, &key), 0);
        data.erase({inum, block});
    }
    static std::vector<u8> pattern(int size, u8 seed)
    {
        std::vector<u8> v(static_cast<size_t>(size));
        for (int i = 0; i < size; i++)
            v[size_t(i)] = u8(seed + i * 7);
        return v;
    }
    // Every block of the model reads back, and no other data key of the
    // model's inodes is in the index read from flash.
    void check_data(const decltype(data)& want)
    {
        for (auto& [k, v] : want) {
            ASSERT_EQ(mm.read_data(k.first, k.second), pattern(v.first, v.second))
                << "inode " << k.first << " block " << k.second;
        }
        flash_index fi = read_index(c);
        int ours = 0;
        for (auto& [k, pos] : fi.leaves) {
            ubifs_key key = tnctest::mk(k.first, k.second);
            if (key_inum(&key) >= 1000 && key_type(&key) == UBIFS_DATA_KEY) {
                ours++;
                EXPECT_TRUE(want.count({key_inum(&key), key_block(&key)})) << key_inum(&key) << ":" << key_block(&key);
            }
        }
        EXPECT_EQ(ours, int(want.size()));
    }
    // The LEB properties agree with the statistics kept.
    void check_lprops()
    {
        ubifs_lp_stats st = m()->recount();
        EXPECT_EQ(st.empty_lebs, c->lst.empty_lebs);
        EXPECT_EQ(st.idx_lebs, c->lst.idx_lebs);
        EXPECT_EQ(st.total_free, c->lst.total_free);
        EXPECT_EQ(st.total_dirty, c->lst.total_dirty);
        EXPECT_EQ(st.total_used, c->lst.total_used);
        EXPECT_EQ(st.total_dead, c->lst.total_dead);
        EXPECT_EQ(st.total_dark, c->lst.total_dark);
    }
    mount_rec* m() { return mm.m.get(); }
    int commit()
    {
        libtest::log_capture log;
        int err = ubifs_run_commit(c);
        EXPECT_EQ(err, 0) << log.text();
        return err;
    }
};

}  // namespace cmttest
