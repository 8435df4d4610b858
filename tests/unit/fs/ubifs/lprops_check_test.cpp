// The LEB-properties check against the flash and the LPT commit's size
// check: a mount with files passes before and after commits and remounts;
// a changed property, statistic or category fails with its message; a LEB
// recorded as freeable index space that still holds a complete index node
// passes; a disabled check passes whatever the state; the size check's
// sums over a layout and its write.
#include <functional>
#include <string>
#include <vector>

#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/mutex.h>
#include <orvek/rwsem.h>

#include "dbg_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

class UbifsLpropsCheck : public UbifsMounted {
protected:
    void TearDown() override
    {
        ubifs_dbg_switches = 0;
        UbifsMounted::TearDown();
    }
    // Some files of a few pages each, synced.
    void write_files(int count, int size)
    {
        for (int i = 0; i < count; i++) {
            std::string path = DBG_MNT + "/lp" + std::to_string(i);
            file* f = filp_open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            ASSERT_FALSE(IS_ERR(f)) << path;
            std::vector<char> data(size_t(size), char('a' + i % 26));
            loff_t pos = 0;
            EXPECT_EQ(kernel_write(f, data.data(), data.size(), &pos), ssize_t(size));
            EXPECT_EQ(vfs_fsync(f, 0), 0);
            filp_close(f, nullptr);
        }
    }
    // The check as the commit runs it, with the commit excluded.
    int check()
    {
        down_write(&c->commit_sem);
        int err = dbg_check_lprops(c);
        up_write(&c->commit_sem);
        return err;
    }
    // The first main LEB whose properties pass the filter, or -1.
    template <typename F>
    int find_leb(F&& want)
    {
        for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
            ubifs_lprops lp{};
            EXPECT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
            if (want(lp))
                return lnum;
        }
        return -1;
    }
    ubifs_lprops read_lp(int lnum)
    {
        ubifs_lprops lp{};
        EXPECT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
        return lp;
    }
};

TEST_F(UbifsLpropsCheck, WrittenFilesCommitsAndRemountsPass)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    c->dbg->chk_lprops = 1;
    write_files(6, 3 * 4096 + 100);
    libtest::log_capture log;
    EXPECT_EQ(check(), 0) << log.text();
    // The commit's start runs the check itself.
    EXPECT_EQ(ubifs_run_commit(c), 0) << log.text();
    EXPECT_EQ(check(), 0) << log.text();
    write_files(3, 5000);
    EXPECT_EQ(ubifs_run_commit(c), 0) << log.text();
    EXPECT_EQ(check(), 0) << log.text();
    ASSERT_EQ(umount(), 0);
    // The mount runs it too, with every LEB-properties check on.
    ubifs_dbg_switches = UBIFS_DBG_CHK_LPROPS;
    ASSERT_EQ(mount_rw(), 0) << log.text();
    EXPECT_EQ(check(), 0) << log.text();
    EXPECT_EQ(log.text().find("bad"), std::string::npos) << log.text();
}

// Each damage to the state in memory is found with its message; the state
// is put back after each so that the next row starts from a good one.
TEST_F(UbifsLpropsCheck, ChangedPropertiesStatisticsAndCategoriesFail)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    write_files(4, 2 * 4096 + 300);
    c->dbg->chk_lprops = 1;
    ASSERT_EQ(check(), 0);

    // A data LEB with used space, read by the check.
    int data = find_leb([&](const ubifs_lprops& lp) {
        return !(lp.flags & (LPROPS_INDEX | LPROPS_TAKEN)) && lp.free + lp.dirty < c->leb_size && lp.dirty >= 8;
    });
    ASSERT_GE(data, 0);
    const ubifs_lprops before = read_lp(data);

    struct row {
        const char* what;
        std::function<void()> damage, repair;
        const char* message;
    };
    long long* total_free = &c->lst.total_free;
    long long* total_dark = &c->lst.total_dark;
    const std::vector<row> rows = {
        {"one LEB's dirty space",
         [&] { ASSERT_EQ(ubifs_change_one_lp(c, data, LPROPS_NC, before.dirty - 8, 0, 0, 0), 0); },
         [&] { ASSERT_EQ(ubifs_change_one_lp(c, data, LPROPS_NC, before.dirty, 0, 0, 0), 0); },
         "bad accounting of LEB"},
        {"the index flag of a data LEB",
         [&] { ASSERT_EQ(ubifs_change_one_lp(c, data, LPROPS_NC, LPROPS_NC, LPROPS_INDEX, 0, 0), 0); },
         [&] { ASSERT_EQ(ubifs_change_one_lp(c, data, LPROPS_NC, LPROPS_NC, 0, LPROPS_INDEX, 0), 0); },
         "data node with indexing flag"},
        {"the total free space", [&] { *total_free += 8; }, [&] { *total_free -= 8; }, "bad overall accounting"},
        {"the total dark space", [&] { *total_dark += 8; }, [&] { *total_dark -= 8; },
         "bad dead/dark space accounting"},
        {"a LEB's category bits",
         [&] {
             mutex_lock(&c->lp_mutex);
             ubifs_lpt_lookup(c, data)->flags ^= LPROPS_CAT_BITS & 7;
             mutex_unlock(&c->lp_mutex);
         },
         [&] {
             mutex_lock(&c->lp_mutex);
             ubifs_lpt_lookup(c, data)->flags ^= LPROPS_CAT_BITS & 7;
             mutex_unlock(&c->lp_mutex);
         },
         "bad LEB category"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        r.damage();
        {
            libtest::log_capture log;
            EXPECT_EQ(check(), -EINVAL);
            EXPECT_NE(log.text().find(r.message), std::string::npos) << log.text();
            // Switched off, the check passes without looking.
            c->dbg->chk_lprops = 0;
            EXPECT_EQ(check(), 0);
            c->dbg->chk_lprops = 1;
        }
        r.repair();
        libtest::log_capture log;
        ASSERT_EQ(check(), 0) << log.text();
    }
}

// A commit cut short may leave a complete index node in a LEB the
// properties already give back as freeable index space: the check passes,
// counting it as an index LEB. Claiming used space there fails.
TEST_F(UbifsLpropsCheck, FreeableIndexLebWithAnOldIndexNodePasses)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    c->dbg->chk_lprops = 1;
    ASSERT_EQ(check(), 0);

    // An index node of the flash: the root's.
    const int len = c->zroot.len;
    ASSERT_GT(len, 0);
    std::vector<u8> node(size_t(c->min_io_size) * 2, 0xff);
    ASSERT_EQ(ubifs_leb_read(c, c->zroot.lnum, node.data(), c->zroot.offs, len, 0), 0);
    const int alen = ubifs_align(len, c->min_io_size);
    const int len8 = ubifs_align(len, 8);
    if (alen > len8)
        ubifs_pad(c, node.data() + len8, alen - len8);

    int lnum = find_leb([&](const ubifs_lprops& lp) { return lp.free == c->leb_size && !(lp.flags & LPROPS_TAKEN); });
    ASSERT_GE(lnum, 0);
    ASSERT_EQ(ubifs_leb_unmap(c, lnum), 0);
    ASSERT_EQ(ubifs_leb_write(c, lnum, node.data(), 0, alen), 0);
    // Written but left free in the properties: an empty LEB is not read.
    EXPECT_EQ(check(), 0);

    ASSERT_EQ(ubifs_change_one_lp(c, lnum, c->leb_size - alen, alen, LPROPS_INDEX, 0, 0), 0);
    EXPECT_EQ(read_lp(lnum).flags & LPROPS_CAT_BITS, LPROPS_CAT_FRDI_IDX);
    libtest::log_capture log;
    EXPECT_EQ(check(), 0) << log.text();

    // The same LEB said to hold 8 live bytes.
    ASSERT_EQ(ubifs_change_one_lp(c, lnum, c->leb_size - alen, alen - 8, LPROPS_INDEX, 0, 0), 0);
    EXPECT_EQ(check(), -EINVAL);
    EXPECT_NE(log.text().find("bad accounting of LEB " + std::to_string(lnum)), std::string::npos) << log.text();
    ASSERT_EQ(ubifs_change_one_lp(c, lnum, c->leb_size - alen, alen, LPROPS_INDEX, 0, 0), 0);
}

// The size check on its own: the sums a layout and a write report.
TEST_F(UbifsLpropsCheck, LptSizeCheckSums)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    const int head = c->nhead_offs, pn = c->pnode_sz, nn = c->nnode_sz;
    const int end = head + pn + nn;
    const int aligned = ubifs_align(end, c->min_io_size);
    // A layout and a write that place one pnode and one nnode at the head.
    auto place = [&](int pad, int finish) {
        EXPECT_EQ(dbg_chk_lpt_sz(c, 1, pn), 0);
        EXPECT_EQ(dbg_chk_lpt_sz(c, 1, nn), 0);
        EXPECT_EQ(dbg_chk_lpt_sz(c, 4, pad), 0);
        return dbg_chk_lpt_sz(c, 3, finish);
    };

    // Off: nothing is checked, not even the action.
    EXPECT_EQ(dbg_chk_lpt_sz(c, 9, 0), 0);
    EXPECT_EQ(place(0, 12345), 0);

    c->dbg->chk_lprops = 1;
    libtest::log_capture log;
    EXPECT_EQ(dbg_chk_lpt_sz(c, 9, 0), -EINVAL);

    // Layout and write agree.
    EXPECT_EQ(dbg_chk_lpt_sz(c, 0, 0), 0);
    EXPECT_EQ(place(aligned - end, aligned), 0) << log.text();
    EXPECT_EQ(place(aligned - end, aligned), 0) << log.text();

    // The write ends at another head offset than the layout.
    EXPECT_EQ(dbg_chk_lpt_sz(c, 0, 0), 0);
    EXPECT_EQ(place(aligned - end, aligned), 0);
    EXPECT_EQ(place(aligned - end + c->min_io_size, aligned + c->min_io_size), -EINVAL);
    EXPECT_NE(log.text().find("LPT new nhead offs: expected " + std::to_string(aligned) + " was " +
                              std::to_string(aligned + c->min_io_size)),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("LPT layout size"), std::string::npos);

    // Bytes placed that do not add up to the new head.
    EXPECT_EQ(dbg_chk_lpt_sz(c, 0, 0), 0);
    EXPECT_EQ(place(0, aligned + 8), -EINVAL);
    EXPECT_NE(log.text().find("LPT wrote"), std::string::npos);

    // More dirty nodes than the tree has.
    c->dirty_pn_cnt += c->pnode_cnt + 1;
    EXPECT_EQ(dbg_chk_lpt_sz(c, 0, 0), -EINVAL);
    c->dirty_pn_cnt -= c->pnode_cnt + 1;
    EXPECT_NE(log.text().find("dirty pnodes"), std::string::npos);
}

// The LPT commit of a mount runs the size check on its layout and write,
// which agree.
TEST_F(UbifsLpropsCheck, CommitsPassTheSizeCheck)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    c->dbg->chk_lprops = 1;
    libtest::log_capture log;
    for (int round = 0; round < 4; round++) {
        write_files(3 + round, 4096 * (round + 1));
        ASSERT_EQ(ubifs_run_commit(c), 0) << log.text();
    }
    EXPECT_EQ(log.text().find("LPT"), std::string::npos) << log.text();
    // The last check was the write's, at the head the commit left.
    EXPECT_GT(c->dbg->chk_lpt_sz2, 0);
    EXPECT_EQ(c->dbg->new_nhead_offs, c->nhead_offs);
}

}  // namespace
