// Garbage collection of entries and of index LEBs on mounted images: an
// extended-attribute entry that does not fit in the GC head is skipped and
// a later smaller entry still goes there, while a directory entry that does
// not fit ends the pass; an index LEB that collection freed waits in idx_gc
// for a commit (-EAGAIN when nothing else can be freed), which unmaps
// it, and the index reads back whole before and after a remount.
#include <cstring>
#include <string>

#include "gc_rig.h"

namespace {

using namespace orvek;
using namespace cmttest;

class UbifsGcIndex : public GcTest {
protected:
    // Where the index finds the entry of dir named name (no other name of
    // the directory has its hash): LEB and offset.
    std::pair<int, int> entry_at(int type, unsigned long dir, const std::string& name)
    {
        ubifs_key key;
        u32 hash = c->key_hash(name.data(), int(name.size()));
        if (type == UBIFS_XENT_NODE)
            xent_key_init_hash(&key, dir, hash);
        else
            dent_key_init_hash(&key, dir, hash);
        std::vector<u8> node(UBIFS_MAX_DENT_NODE_SZ);
        int lnum = -1, offs = -1;
        EXPECT_EQ(ubifs_tnc_locate(c, &key, node.data(), &lnum, &offs), 0) << name;
        auto d = reinterpret_cast<const ubifs_dent_node*>(node.data());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->name), le16_to_cpu(d->nlen)), name);
        return {lnum, offs};
    }
};

struct entry_case {
    const char* name;
    int first_type;     // the long entry's node type
    bool small_in_old;  // the short entry still went to the old head
};

class UbifsGcEntry : public UbifsGcIndex, public testing::WithParamInterface<entry_case> {};

// Entries of one LEB moved into a GC head with 160 bytes left: the first in
// the entries' order is too long for it, the second short enough.
TEST_P(UbifsGcEntry, AnEntryThatDoesNotFitInTheHead)
{
    const entry_case& r = GetParam();
    {
        mount_image("default.img");
        ASSERT_EQ(commit(), 0);
        // The GC head in the spare, filled up to 160 bytes before its end;
        // another spare for the switch.
        int old_head = head_in_spare(160);
        ASSERT_FALSE(HasFailure());
        ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
        int new_head = c->gc_lnum;
        // The victim: the long entry of directory 7000 (272 bytes), the
        // short one of directory 7001 (72 bytes), which sorts after it.
        int victim = take_empty();
        std::vector<u8> buf(size_t(IO), 0xFF);
        struct ent {
            int type;
            unsigned long dir;
            std::string name;
        } ents[2] = {{r.first_type, 7000, std::string(215, 'a')}, {UBIFS_DENT_NODE, 7001, "short"}};
        int offs = 0;
        for (const ent& e : ents) {
            int len = UBIFS_DENT_NODE_SZ + int(e.name.size()) + 1;
            auto d = reinterpret_cast<ubifs_dent_node*>(buf.data() + offs);
            std::memset(d, 0, size_t(len));
            d->ch.node_type = u8(e.type);
            ubifs_key key;
            u32 hash = c->key_hash(e.name.data(), int(e.name.size()));
            if (e.type == UBIFS_XENT_NODE)
                xent_key_init_hash(&key, e.dir, hash);
            else
                dent_key_init_hash(&key, e.dir, hash);
            key_write(c, &key, d->key);
            d->inum = cpu_to_le64(e.dir + 100);
            d->type = UBIFS_ITYPE_REG;
            d->nlen = cpu_to_le16(u16(e.name.size()));
            std::memcpy(d->name, e.name.data(), e.name.size());
            ubifs_prepare_node(c, d, len, 0);
            entry_name nm{e.name.data(), u32(e.name.size())};
            ASSERT_EQ(ubifs_tnc_add_nm(c, &key, victim, offs, len, &nm), 0);
            offs += ubifs_align(len, 8);
        }
        ubifs_pad(c, buf.data() + offs, IO - offs);
        ASSERT_EQ(ubi_leb_change(desc, victim, reinterpret_cast<char*>(buf.data()), IO), 0);
        ASSERT_EQ(ubifs_change_one_lp(c, victim, LEB - IO, IO - offs, 0, 0, 0), 0);

        EXPECT_EQ(collect(victim), LEB_RETAINED);
        EXPECT_EQ(c->gc_lnum, victim);
        EXPECT_EQ(wbuf->lnum, new_head);
        EXPECT_EQ(entry_at(ents[0].type, ents[0].dir, ents[0].name), std::make_pair(new_head, 0));
        auto small = entry_at(ents[1].type, ents[1].dir, ents[1].name);
        if (r.small_in_old)
            EXPECT_EQ(small, std::make_pair(old_head, LEB - 160));
        else
            EXPECT_EQ(small, std::make_pair(new_head, ubifs_align(UBIFS_DENT_NODE_SZ + 216, 8)));
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, UbifsGcEntry,
                         testing::Values(entry_case{"AttributeEntrySkipped", UBIFS_XENT_NODE, true},
                                         entry_case{"DirectoryEntryEndsThePass", UBIFS_DENT_NODE, false}),
                         [](const testing::TestParamInfo<entry_case>& i) { return std::string(i.param.name); });

TEST_F(UbifsGcIndex, IndexLebsWaitForTheNextCommit)
{
    mount_image("none_f3.img");
    // New data nodes of one minimal I/O unit each, between those of the
    // earlier rounds: no data LEB gets dirty, the index changes all over
    // and moves on from its first LEB, which keeps obsolete nodes.
    const int per_round = 300, size = IO - UBIFS_DATA_NODE_SZ;
    int old_index = -1;
    for (int round = 0; round < 12 && old_index < 0; round++) {
        for (int i = 0; i < per_round; i++) {
            write(1000 + unsigned(i % 10), unsigned(i / 10 * 16 + round), size, u8(i + round));
            if (HasFatalFailure())
                return;
        }
        ASSERT_EQ(commit(), 0);
        for (const auto& lp : m()->props())
            if ((lp.flags & LPROPS_INDEX) && !(lp.flags & LPROPS_TAKEN) && lp.dirty > 0 && lp.lnum != c->ihead_lnum)
                old_index = lp.lnum;
    }
    ASSERT_GE(old_index, 0) << "the index never left its first LEB";
    check_lprops();

    // The old index LEB collected as the search hands it out, taken: its
    // nodes become dirty in the tree, the LEB waits for a commit.
    ASSERT_EQ(ubifs_change_one_lp(c, old_index, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
    EXPECT_EQ(collect(old_index), LEB_RELEASED_IDX);
    // Nothing else can be freed: a commit must run first.
    int err;
    {
        libtest::log_capture log;
        rwsem_read_guard guard(&c->commit_sem);
        err = ubifs_garbage_collect(c, 1);
    }
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_EQ(c->cmt_state, COMMIT_NEEDED);
    ASSERT_FALSE(list_empty(&c->idx_gc));
    std::vector<int> waiting;
    gced_idx_leb* e;
    list_for_each_entry(e, &c->idx_gc, list) {
        EXPECT_FALSE(e->unmap) << e->lnum;
        waiting.push_back(e->lnum);
    }
    EXPECT_EQ(c->idx_gc_cnt, int(waiting.size()));
    for (int lnum : waiting) {
        ubifs_lprops lp;
        ASSERT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
        EXPECT_EQ(lp.free, LEB) << lnum;
        EXPECT_EQ(lp.dirty, 0) << lnum;
        EXPECT_EQ(lp.flags & (LPROPS_TAKEN | LPROPS_INDEX), LPROPS_TAKEN) << lnum;
        // The committed index may still need its nodes.
        EXPECT_TRUE(ubi_is_mapped(desc, lnum)) << lnum;
    }
    check_data(data);

    // The commit rewrites the nodes elsewhere, then frees the LEBs.
    ASSERT_EQ(commit(), 0);
    EXPECT_TRUE(list_empty(&c->idx_gc));
    EXPECT_EQ(c->idx_gc_cnt, 0);
    for (int lnum : waiting) {
        ubifs_lprops lp;
        ASSERT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
        if (lnum == c->ihead_lnum)
            continue;  // the new index may have taken it back
        EXPECT_FALSE(lp.flags & LPROPS_TAKEN) << lnum;
        if (!(lp.flags & LPROPS_INDEX)) {
            EXPECT_EQ(lp.free, LEB) << lnum;
            EXPECT_FALSE(ubi_is_mapped(desc, lnum)) << lnum;
        }
    }
    check_lprops();
    check_data(data);
    remount();
    check_data(data);
    check_lprops();
}

}  // namespace
