// Orphans on a mounted image with two orphan LEBs: the nodes a commit
// writes (the last one marked), a deletion during a commit deferred to its
// end, consolidation when the area is short, the deletion of recorded
// orphans by an unclean mount (a linked temporary file survives), the walk
// over crafted orphan LEBs, and the area left unread when the master node
// says there are no orphans; the orphan self-check at commit end.
#include <cstring>
#include <set>

#include "orphan_rig.h"

namespace {

using namespace orvek;
using namespace cmttest;

class UbifsOrphans : public CommitTest {
protected:
    std::vector<orph_node> area() { return orphan_area(c); }
    void add(unsigned long from, int n)
    {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(ubifs_add_orphan(c, from + unsigned(i)), 0);
    }
    // The two hooks as the commit calls them, with the number it gives.
    void hooks_commit(std::function<void()> between = nullptr)
    {
        c->cmt_no += 1;
        ASSERT_EQ(ubifs_orphan_start_commit(c), 0);
        if (between)
            between();
        ASSERT_EQ(ubifs_orphan_end_commit(c), 0);
    }
    bool has_orphan(unsigned long inum)
    {
        for (rb_node* p = rb_first(&c->orphan_tree); p; p = rb_next(p))
            if (rb_entry(p, orphan_entry, rb)->inum == inum)
                return true;
        return false;
    }
    static constexpr int PER_2K = (IO - UBIFS_ORPH_NODE_SZ) / 8;
};

TEST_F(UbifsOrphans, NodesOfACommitTheLastMarkedAndADeferredDeletion)
{
    mount_image("none_f3.img");
    ASSERT_EQ(c->orph_lebs, 2);
    EXPECT_EQ(c->max_orphans, 2 * ((LEB - 32) / 8) / 2);
    // Commits of one orphan each move the head to the end of the first
    // LEB: one I/O unit is left.
    for (int i = 0; i < LEB / IO - 1; i++) {
        add(100 + unsigned(i), 1);
        hooks_commit();
        ubifs_delete_orphan(c, 100 + unsigned(i));
    }
    ASSERT_EQ(c->ohead_offs, LEB - IO);
    ASSERT_EQ(c->tot_orphans, 0);
    add(1000, PER_2K + 48);
    EXPECT_EQ(c->tot_orphans, PER_2K + 48);
    EXPECT_EQ(ubifs_add_orphan(c, 1000), -EINVAL);
    // A deletion while the commit writes: the number is written and goes
    // when the commit ends.
    hooks_commit([&] {
        ubifs_delete_orphan(c, 1005);
        EXPECT_TRUE(has_orphan(1005));
        EXPECT_EQ(c->tot_orphans, PER_2K + 48);
    });
    EXPECT_FALSE(has_orphan(1005));
    EXPECT_EQ(c->tot_orphans, PER_2K + 47);
    auto all = area();
    ASSERT_EQ(all.size(), size_t(LEB / IO + 1));
    for (size_t i = 0; i + 2 < all.size(); i++)
        EXPECT_EQ(all[i].cmt_no >> 63, 1u) << "each one-node commit marks its node";
    std::vector<orph_node> nodes(all.end() - 2, all.end());
    EXPECT_EQ(nodes[0].lnum, c->orph_first);
    EXPECT_EQ(nodes[0].offs, LEB - IO);
    EXPECT_EQ(nodes[0].cmt_no, c->cmt_no);
    EXPECT_EQ(nodes[0].inos.size(), size_t(PER_2K));
    EXPECT_EQ(nodes[0].inos[5], 1005u);
    EXPECT_EQ(nodes[1].lnum, c->orph_first + 1);
    EXPECT_EQ(nodes[1].offs, 0);
    EXPECT_EQ(nodes[1].cmt_no, c->cmt_no | (1ull << 63));
    EXPECT_EQ(nodes[1].inos.size(), 48u);
    EXPECT_EQ(c->ohead_lnum, c->orph_first + 1);
    EXPECT_EQ(c->ohead_offs, IO);
    EXPECT_FALSE(c->no_orphs);

    // A commit with no new orphans writes nothing but still erases the
    // deleted ones.
    ubifs_delete_orphan(c, 1006);
    vwatch.record = true;
    hooks_commit();
    EXPECT_TRUE(vwatch.writes.empty());
    EXPECT_EQ(c->tot_orphans, PER_2K + 46);
    {
        libtest::log_capture log;
        ubifs_delete_orphan(c, 1006);
        EXPECT_NE(log.text().find("missing orphan ino 1006"), std::string::npos);
    }
}

// Orphans still listed when the mount ends are reported, one line each;
// one the next commit would delete is not.
TEST_F(UbifsOrphans, OrphansLeftAtUnmountAreReported)
{
    mount_image("none_f3.img");
    add(4000, 2);
    hooks_commit([&] { ubifs_delete_orphan(c, 4001); });
    add(4002, 1);
    hooks_commit([&] { ubifs_delete_orphan(c, 4002); });
    libtest::log_capture log;
    free_orphans(c);
    size_t n = 0;
    std::string text = log.text();
    for (size_t at = text.find("orphan list not empty at unmount"); at != std::string::npos;
         at = text.find("orphan list not empty at unmount", at + 1))
        n++;
    EXPECT_EQ(n, 1u) << text;
}

TEST_F(UbifsOrphans, ConsolidationRewritesTheAreaFromItsStart)
{
    mount_image("none_f3.img");
    add(1000, 100);
    hooks_commit();
    // Little room is left at the end of the last LEB.
    c->ohead_lnum = c->orph_last;
    c->ohead_offs = LEB - IO;
    add(5000, PER_2K + 1);
    vwatch.record = true;
    int added_after = 0;
    hooks_commit([&] {
        // An orphan added during the commit is new: it is not written.
        ASSERT_EQ(ubifs_add_orphan(c, 9000), 0);
        added_after = 1;
    });
    ASSERT_EQ(added_after, 1);
    for (auto& w : vwatch.writes)
        EXPECT_EQ(w.offs, -1) << "a plain write while consolidating";
    auto nodes = area();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].lnum, c->orph_first);
    EXPECT_EQ(nodes[0].cmt_no, c->cmt_no | (1ull << 63));
    std::set<unsigned long> got(nodes[0].inos.begin(), nodes[0].inos.end());
    EXPECT_EQ(got.size(), size_t(100 + PER_2K + 1));
    EXPECT_TRUE(got.count(1000) && got.count(5000) && !got.count(9000));
    EXPECT_FALSE(ubi_is_mapped(desc, c->orph_last));
}

// Consolidation rewrites at most half the area's capacity: more orphans
// than that (possible only through numbers recorded at mount) are refused.
TEST_F(UbifsOrphans, ConsolidationRefusesMoreThanHalfTheArea)
{
    mount_image("none_f3.img");
    int limit = c->max_orphans;
    c->max_orphans = limit + 1;
    add(100000, limit + 1);
    hooks_commit();
    // One more orphan for a commit that finds no room left at the head.
    c->max_orphans = limit + 2;
    add(900000, 1);
    c->max_orphans = limit;
    c->ohead_lnum = c->orph_last;
    c->ohead_offs = LEB - 16;
    libtest::log_capture log;
    c->cmt_no += 1;
    ASSERT_EQ(ubifs_orphan_start_commit(c), 0);
    EXPECT_EQ(ubifs_orphan_end_commit(c), -EINVAL);
    EXPECT_NE(log.text().find("out of space in orphan area"), std::string::npos) << log.text();
}

TEST_F(UbifsOrphans, AnUncleanMountDeletesTheUnlinkedAndKeepsTheLinked)
{
    mount_image("none_f3.img");
    // 2000 was unlinked while open; 2001 is a temporary file linked since.
    ASSERT_EQ(mm.put_inode(2000, 0), 0);
    for (unsigned b = 0; b < 3; b++)
        write(2000, b, 3000, u8(b));
    ASSERT_EQ(mm.put_inode(2001, 1, 10), 0);
    write(2001, 0, 100, 9);
    ASSERT_EQ(ubifs_add_orphan(c, 2000), 0);
    ASSERT_EQ(ubifs_add_orphan(c, 2001), 0);
    ASSERT_EQ(commit(), 0);
    // A cut: the next mount is unclean.
    remount(true);
    std::vector<u8> ino(UBIFS_MAX_INO_NODE_SZ);
    ubifs_key key;
    ino_key_init(&key, 2000);
    EXPECT_EQ(ubifs_tnc_lookup(c, &key, ino.data()), -ENOENT);
    for (unsigned b = 0; b < 3; b++)
        EXPECT_TRUE(mm.read_data(2000, b).empty()) << b;
    ino_key_init(&key, 2001);
    EXPECT_EQ(ubifs_tnc_lookup(c, &key, ino.data()), 0);
    EXPECT_EQ(mm.read_data(2001, 0).size(), 100u);
    // Both are recorded for erasure by the next commit.
    EXPECT_EQ(c->tot_orphans, 2);
    EXPECT_TRUE(has_orphan(2000) && has_orphan(2001));
    ASSERT_EQ(commit(), 0);
    EXPECT_EQ(c->tot_orphans, 0);
    // The area still holds the numbers (no new orphan rewrote it): another
    // unclean mount records them again and deletes nothing more.
    remount(true);
    EXPECT_EQ(c->tot_orphans, 2);
    ino_key_init(&key, 2001);
    EXPECT_EQ(ubifs_tnc_lookup(c, &key, ino.data()), 0);
}

// Orphan LEBs written by hand: which numbers the unclean mount finds, or
// the error it fails with.
TEST_F(UbifsOrphans, TheWalkOverCraftedOrphanLebs)
{
    struct node {
        unsigned long long cmt_no;
        bool last;
        unsigned long ino;
        int type = UBIFS_ORPH_NODE;
    };
    struct row {
        const char* name;
        std::vector<node> leb0, leb1;
        int err;
        std::set<unsigned long> found;
    } rows[] = {
        {"two commits in order", {{5, true, 3000}}, {{6, false, 3001}, {6, true, 3002}}, 0, {3000, 3001, 3002}},
        {"an older first node ends the walk", {{5, true, 3000}}, {{3, true, 3001}}, 0, {3000}},
        {"a later older node is an error", {{5, true, 3000}, {3, true, 3001}}, {}, -EINVAL, {}},
        {"older but after an unmarked node", {{5, false, 3000}, {3, true, 3001}}, {}, 0, {3000, 3001}},
        {"another node type", {{5, true, 3000, UBIFS_INO_NODE}}, {}, -EINVAL, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        mm.drop();
        mount_image("none_f3.img");
        // A commit with an orphan: the master node says there are orphans.
        ASSERT_EQ(ubifs_add_orphan(c, 1), 0);
        ASSERT_EQ(commit(), 0);
        unsigned long long base = c->cmt_no;
        const std::vector<node>* lebs[2] = {&r.leb0, &r.leb1};
        for (int l = 0; l < 2; l++) {
            std::vector<u8> buf(LEB, 0xFF);
            int offs = 0;
            for (const node& n : *lebs[l]) {
                if (n.type != UBIFS_ORPH_NODE) {
                    // A valid node of a type the area never holds.
                    auto ino = reinterpret_cast<ubifs_ino_node*>(buf.data() + offs);
                    std::memset(ino, 0, UBIFS_INO_NODE_SZ);
                    ino->ch.node_type = UBIFS_INO_NODE;
                    ubifs_prepare_node(c, ino, UBIFS_INO_NODE_SZ, 0);
                    ubifs_pad(c, buf.data() + offs + UBIFS_INO_NODE_SZ, IO - UBIFS_INO_NODE_SZ);
                    offs += IO;
                    continue;
                }
                auto o = reinterpret_cast<ubifs_orph_node*>(buf.data() + offs);
                std::memset(o, 0, 40);
                o->ch.node_type = UBIFS_ORPH_NODE;
                o->cmt_no = cpu_to_le64((base + n.cmt_no) | (n.last ? 1ull << 63 : 0));
                o->inos[0] = cpu_to_le64(n.ino);
                ubifs_prepare_node(c, o, 40, 0);
                ubifs_pad(c, buf.data() + offs + 40, IO - 40);
                offs += IO;
            }
            ASSERT_EQ(ubi_leb_change(desc, c->orph_first + l, reinterpret_cast<char*>(buf.data()), offs ? offs : IO),
                      0);
            if (!offs) {
                ASSERT_EQ(ubi_leb_unmap(desc, c->orph_first + l), 0);
            }
        }
        int err = 1;
        remount(true, &err);
        EXPECT_EQ(err, r.err) << mm.log;
        if (err)
            continue;
        std::set<unsigned long> got;
        for (rb_node* p = rb_first(&c->orphan_tree); p; p = rb_next(p))
            got.insert(rb_entry(p, orphan_entry, rb)->inum);
        EXPECT_EQ(got, r.found);
    }
}

TEST_F(UbifsOrphans, NoOrphansInTheMasterNodeLeavesTheAreaUnread)
{
    mount_image("none_f3.img");
    ASSERT_EQ(commit(), 0);
    ASSERT_TRUE(c->no_orphs);
    // Garbage in the area: never looked at.
    std::vector<u8> junk(IO, 0x11);
    ASSERT_EQ(ubi_leb_change(desc, c->orph_first, reinterpret_cast<char*>(junk.data()), IO), 0);
    int err = 1;
    remount(true, &err);
    EXPECT_EQ(err, 0);
    // With an orphan committed the area is read.
    ASSERT_EQ(ubifs_add_orphan(c, 7), 0);
    ASSERT_EQ(commit(), 0);
    ASSERT_FALSE(c->no_orphs);
    // Garbage beyond one write unit: not a torn last write, so recovery of
    // the area refuses it too.
    std::vector<u8> junk2(2 * IO, 0x11);
    ASSERT_EQ(ubi_leb_change(desc, c->orph_first + 1, reinterpret_cast<char*>(junk2.data()), 2 * IO), 0);
    remount(true, &err);
    EXPECT_NE(err, 0);
}

// The orphan self-check at the end of a commit, given index states it must
// accept or reject: an unlinked inode is fine when the orphan area or the
// in-memory orphans hold it, and reported otherwise; nodes of an inode
// without its inode node are reported but do not fail the check.
TEST_F(UbifsOrphans, TheOrphanSelfCheck)
{
    struct row {
        const char* name;
        std::function<void()> before_start, between;
        int err;
        std::vector<std::string> logs;
    } rows[] = {
        {"an unlinked inode that is no orphan",
         [&] { ASSERT_EQ(mm.put_inode(3000, 0), 0); }, nullptr, -EINVAL,
         {"missing orphan, ino 3000", "1 missing orphan(s)"}},
        {"two of them",
         [&] {
             ASSERT_EQ(mm.put_inode(3000, 0), 0);
             ASSERT_EQ(mm.put_inode(3002, 0), 0);
             ASSERT_EQ(mm.put_inode(3001, 1), 0);
         },
         nullptr, -EINVAL, {"missing orphan, ino 3000", "missing orphan, ino 3002", "2 missing orphan(s)"}},
        {"an orphan the commit writes",
         [&] {
             ASSERT_EQ(mm.put_inode(3000, 0), 0);
             ASSERT_EQ(ubifs_add_orphan(c, 3000), 0);
         },
         nullptr, 0, {}},
        {"an orphan added while the commit runs (in memory only)",
         [&] { ASSERT_EQ(mm.put_inode(3000, 0), 0); },
         [&] { ASSERT_EQ(ubifs_add_orphan(c, 3000), 0); }, 0, {}},
        {"an orphan only the area still holds",
         [&] {
             // Written by an earlier commit, then forgotten in memory; a
             // second orphan keeps the area in use.
             ASSERT_EQ(mm.put_inode(3000, 0), 0);
             ASSERT_EQ(ubifs_add_orphan(c, 3000), 0);
             ASSERT_EQ(mm.put_inode(3001, 0), 0);
             ASSERT_EQ(ubifs_add_orphan(c, 3001), 0);
             hooks_commit();
             ubifs_delete_orphan(c, 3000);
         },
         nullptr, 0, {}},
        {"an area that is not read when there are no orphans",
         [&] {
             ASSERT_EQ(mm.put_inode(3000, 0), 0);
             ASSERT_EQ(ubifs_add_orphan(c, 3000), 0);
             hooks_commit();
             ubifs_delete_orphan(c, 3000);
         },
         nullptr, -EINVAL, {"missing orphan, ino 3000"}},
        {"data of an inode without its inode node",
         [&] { ASSERT_EQ(mm.put_data(3000, 0, 100, 1), 0); }, nullptr, 0,
         {"found orphan node ino 3000, type 1"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        mm.drop();
        mount_image("none_f3.img");
        r.before_start();
        if (HasFatalFailure())
            return;
        for (bool on : {false, true}) {
            SCOPED_TRACE(on ? "switch on" : "switch off");
            ubifs_dbg_switches = on ? UBIFS_DBG_CHK_ORPH : 0;
            c->cmt_no += 1;
            ASSERT_EQ(ubifs_orphan_start_commit(c), 0);
            if (r.between && on)
                r.between();
            libtest::log_capture log;
            int err = ubifs_orphan_end_commit(c);
            ubifs_dbg_switches = 0;
            if (!on) {
                // Off, the check reads nothing and reports nothing.
                EXPECT_EQ(err, 0);
                EXPECT_EQ(log.text(), "");
                continue;
            }
            EXPECT_EQ(err, r.err) << log.text();
            for (const std::string& want : r.logs)
                EXPECT_NE(log.text().find(want), std::string::npos) << want << "\n" << log.text();
            if (r.logs.empty()) {
                EXPECT_EQ(log.text(), "");
            }
        }
    }
}

// A scan error of the orphan area ends the check with that error.
TEST_F(UbifsOrphans, TheOrphanSelfCheckReturnsAnAreaScanError)
{
    mount_image("none_f3.img");
    ASSERT_EQ(ubifs_add_orphan(c, 7), 0);
    hooks_commit();
    std::vector<u8> junk(2 * IO, 0x11);
    ASSERT_EQ(ubi_leb_change(desc, c->orph_first + 1, reinterpret_cast<char*>(junk.data()), 2 * IO), 0);
    ubifs_dbg_switches = UBIFS_DBG_CHK_ORPH;
    c->cmt_no += 1;
    ASSERT_EQ(ubifs_orphan_start_commit(c), 0);
    libtest::log_capture log;
    int err = ubifs_orphan_end_commit(c);
    ubifs_dbg_switches = 0;
    EXPECT_EQ(err, -EUCLEAN) << log.text();
}

}  // namespace

namespace {

using namespace orvek;
using namespace cmttest;

class UbifsOrphanCommit : public CommitTest {};

// The whole commit with the switch on: it passes with the unlinked inode
// recorded and fails without.
TEST_F(UbifsOrphanCommit, ACommitRunsTheOrphanSelfCheck)
{
    for (bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "recorded" : "not recorded");
        mm.drop();
        mount_image("none_f3.img");
        ASSERT_EQ(mm.put_inode(3000, 0), 0);
        if (recorded) {
            ASSERT_EQ(ubifs_add_orphan(c, 3000), 0);
        }
        ubifs_dbg_switches = UBIFS_DBG_CHK_ORPH;
        libtest::log_capture log;
        int err = ubifs_run_commit(c);
        ubifs_dbg_switches = 0;
        EXPECT_EQ(err, recorded ? 0 : -EINVAL) << log.text();
        EXPECT_EQ(log.text().find("missing orphan, ino 3000") != std::string::npos, !recorded) << log.text();
    }
}

}  // namespace
