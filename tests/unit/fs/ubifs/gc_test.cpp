// Garbage collection on mounted images: a volume filled to 90% and
// overwritten at random (the journal's reservation collects to find room)
// keeps every block and its LEB properties straight, before and after a
// commit and a remount; and the single-LEB cases: a free victim retained as
// gc_lnum or released, a freeable LEB released only after the other heads'
// write-buffers are out, a data node that does not fit ending the pass, and
// no index LEB waiting.
#include <cstring>
#include <random>

#include "gc_rig.h"

namespace {

using namespace orvek;
using namespace cmttest;

class UbifsGc : public GcTest {};

TEST_F(UbifsGc, NinetyPercentFullWithRandomOverwrites)
{
    mount_image("none_f6.img");
    // Data nodes of whole blocks, 30 to a LEB, up to 90% of the main area
    // less what the image and the heads hold.
    int per_leb = LEB / (UBIFS_DATA_NODE_SZ + 4096);
    int used_lebs = int((c->lst.total_used + LEB - 1) / LEB);
    int nodes = (c->main_lebs * 9 / 10 - used_lebs - c->jhead_cnt - 2) * per_leb;
    ASSERT_GT(nodes, 100);
    std::mt19937 rng(5);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < nodes; i++) {
        write(1000 + unsigned(i % 7), unsigned(i / 7), 4096, u8(i));
        if (HasFatalFailure())
            return;
    }
    int seq_before = c->gc_seq;
    for (int i = 0; i < 3 * nodes; i++) {
        int k = pick(0, nodes - 1);
        write(1000 + unsigned(k % 7), unsigned(k / 7), pick(3000, 4096), u8(pick(0, 255)));
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(c->gc_seq, seq_before) << "the overwrites never needed a collection";
    check_data(data);
    check_lprops();
    ASSERT_EQ(commit(), 0);
    check_lprops();
    remount();
    check_data(data);
    check_lprops();
}

TEST_F(UbifsGc, AFreeVictimIsRetainedAsTheSpareOrReleased)
{
    mount_image("default.img");
    // No index LEB waits for a commit.
    EXPECT_EQ(ubifs_get_idx_gc_leb(c), -ENOSPC);
    // The GC head moves into the spare, as when its LEB is full.
    int spare = c->gc_lnum;
    {
        ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
        mutex_guard guard(&wbuf->io_mutex);
        ASSERT_EQ(ubifs_add_bud_to_log(c, GCHD, spare, 0), 0);
        ASSERT_EQ(ubifs_wbuf_seek_nolock(wbuf, spare, 0), 0);
        c->gc_lnum = -1;
    }
    int a = take_empty();
    EXPECT_EQ(collect(a), LEB_RETAINED);
    EXPECT_EQ(c->gc_lnum, a);
    int b = take_empty();
    EXPECT_EQ(collect(b), LEB_RELEASED);
    EXPECT_EQ(c->gc_lnum, a);
    EXPECT_FALSE(ubi_is_mapped(desc, b));
}

TEST_F(UbifsGc, AFreeableLebWaitsForTheOtherWriteBuffers)
{
    mount_image("default.img");
    int x = take_empty();
    ASSERT_EQ(ubifs_change_one_lp(c, x, LEB - 4096, 4096, 0, 0, 0), 0);
    // A node still in the base head's write-buffer, not on flash.
    ASSERT_EQ(mm.put_inode(3000, 1), 0);
    ASSERT_GT(c->jheads[BASEHD].wbuf.used, 0);
    EXPECT_EQ(collect(x), LEB_RELEASED);
    EXPECT_EQ(c->jheads[BASEHD].wbuf.used, 0) << "the base head was not written out first";
    ubifs_lprops lp;
    ASSERT_EQ(ubifs_read_one_lp(c, x, &lp), 0);
    EXPECT_EQ(lp.free, LEB);
    EXPECT_EQ(lp.dirty, 0);
    EXPECT_FALSE(ubi_is_mapped(desc, x));
}

TEST_F(UbifsGc, ADataNodeThatDoesNotFitEndsThePass)
{
    mount_image("default.img");
    ASSERT_EQ(commit(), 0);
    // The GC head in the spare with 4096 bytes left, and another spare.
    head_in_spare(4096);
    ASSERT_FALSE(HasFailure());
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
    // The victim holds a whole block and a small one of one file.
    int victim = take_empty();
    std::vector<u8> buf(size_t(3 * IO), 0xFF);
    int lens[2] = {UBIFS_DATA_NODE_SZ + 4096, UBIFS_DATA_NODE_SZ + 52}, offs = 0;
    for (unsigned b = 0; b < 2; b++) {
        auto dn = reinterpret_cast<ubifs_data_node*>(buf.data() + offs);
        std::memset(dn, 0, size_t(lens[b]));
        ubifs_key key;
        data_key_init(&key, 7000, b);
        dn->ch.node_type = UBIFS_DATA_NODE;
        key_write(c, &key, dn->key);
        dn->size = cpu_to_le32(u32(lens[b] - UBIFS_DATA_NODE_SZ));
        std::memset(dn->data, 0x40 + int(b), size_t(lens[b] - UBIFS_DATA_NODE_SZ));
        ubifs_prepare_node(c, dn, lens[b], 0);
        ASSERT_EQ(ubifs_tnc_add(c, &key, victim, offs, lens[b]), 0);
        offs += ubifs_align(lens[b], 8);
    }
    ubifs_pad(c, buf.data() + offs, 3 * IO - offs);
    ASSERT_EQ(ubi_leb_change(desc, victim, reinterpret_cast<char*>(buf.data()), 3 * IO), 0);
    ASSERT_EQ(ubifs_change_one_lp(c, victim, LEB - 3 * IO, 3 * IO - offs, 0, 0, 0), 0);
    int new_head = c->gc_lnum;

    EXPECT_EQ(collect(victim), LEB_RETAINED);
    EXPECT_EQ(c->gc_lnum, victim);
    EXPECT_EQ(wbuf->lnum, new_head);
    // The small block would have fitted in the old head, but the data pass
    // stopped at the whole block: both follow each other in the new one.
    std::vector<u8> node(UBIFS_MAX_DATA_NODE_SZ);
    int at[2][2];
    for (unsigned b = 0; b < 2; b++) {
        ubifs_key key;
        data_key_init(&key, 7000, b);
        ASSERT_EQ(ubifs_tnc_locate(c, &key, node.data(), &at[b][0], &at[b][1]), 0);
        EXPECT_EQ(node[UBIFS_DATA_NODE_SZ], 0x40 + b);
        EXPECT_EQ(at[b][0], new_head) << b;
    }
    EXPECT_EQ(at[0][1], 0);
    EXPECT_EQ(at[1][1], ubifs_align(lens[0], 8));
}

TEST_F(UbifsGc, CollectingWhenNothingIsDirtyFindsNoSpace)
{
    mount_image("default.img");
    ASSERT_EQ(commit(), 0);
    int err;
    {
        rwsem_read_guard guard(&c->commit_sem);
        err = ubifs_garbage_collect(c, 1);
    }
    EXPECT_EQ(err, -ENOSPC);
    EXPECT_FALSE(c->ro_error);
    EXPECT_FALSE(ubi_is_mapped(desc, c->gc_lnum));
}

}  // namespace
