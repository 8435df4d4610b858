// Power-cut emulation: the decision table with scripted random numbers,
// the delay by time and by count, what a cut write leaves on flash, that
// nothing reaches UBI after a cut, and a workload cut at random points that
// recovers at the next mount to the tree it had synced.
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <cstdlib>
#include <random>
#include <string>

#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/jiffies.h>

#include "power_cut_rig.h"

extern "C" orvek::u32 __real__ZN5orvek22__get_random_u32_belowEj(orvek::u32 ceil);

extern "C" orvek::u32 __wrap__ZN5orvek22__get_random_u32_belowEj(orvek::u32 ceil)
{
    using ubifstest::rscript;
    rscript.drawn++;
    if (!rscript.next.empty()) {
        orvek::u32 v = rscript.next.front();
        rscript.next.pop_front();
        return v;
    }
    if (rscript.hook)
        return rscript.hook(ceil);
    return __real__ZN5orvek22__get_random_u32_belowEj(ceil);
}

namespace {

using namespace orvek;
using namespace ubifstest;

using UbifsPowerCut = PowerCutMounted;

// One row of the table: a LEB of an area and its chances. extra is the
// denominator of the extra chance of no cut for writes (0: none).
struct area_row {
    const char* what;
    std::function<int(ubifs_info*)> lnum;
    unsigned extra, chance;
    const char* warning;
};

TEST_F(UbifsPowerCut, DecisionTableByArea)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    ASSERT_EQ(put_file("seed", std::string(3000, 's')), 0) << "so that buds exist";
    ASSERT_FALSE(RB_EMPTY_ROOT(&c->buds));
    int bud = c->jheads[BASEHD].wbuf.lnum;
    // A main-area LEB that is neither a bud, the index head nor a head's.
    int other = -1;
    for (int l = c->leb_cnt - 1; l >= c->main_first && other < 0; l--)
        if (!ubifs_search_bud(c, l) && l != c->ihead_lnum && l != c->jheads[GCHD].wbuf.lnum && l != c->gc_lnum)
            other = l;
    ASSERT_GT(other, 0);
    int gc_head = c->jheads[GCHD].wbuf.lnum;
    c->jheads[GCHD].wbuf.lnum = c->gc_lnum;
    const area_row rows[] = {
        {"super block", [](ubifs_info*) { return 0; }, 2, 20, "failing in super block LEB 0"},
        {"master 1", [](ubifs_info*) { return 1; }, 0, 20, "failing in master LEB 1"},
        {"master 2", [](ubifs_info*) { return 2; }, 0, 20, "failing in master LEB 2"},
        {"log", [](ubifs_info* c) { return c->log_last; }, 100, 400, "failing in log LEB"},
        {"lpt", [](ubifs_info* c) { return c->lpt_first; }, 8, 20, "failing in LPT LEB"},
        {"orphan", [](ubifs_info* c) { return c->orph_last; }, 2, 10, "failing in orphan LEB"},
        {"index head", [](ubifs_info* c) { return c->ihead_lnum; }, 0, 100, "failing in index head LEB"},
        {"gc head", [](ubifs_info* c) { return c->jheads[GCHD].wbuf.lnum; }, 0, 10, "failing in GC head LEB"},
        {"bud", [bud](ubifs_info*) { return bud; }, 0, 10000, "commit not running"},
    };
    for (const area_row& r : rows) {
        SCOPED_TRACE(r.what);
        int lnum = r.lnum(c);
        for (int write : {1, 0}) {
            SCOPED_TRACE(write);
            arm();
            libtest::log_capture log;
            // The extra chance for writes says no cut: nothing else is drawn.
            if (write && r.extra) {
                rscript.next = {0, r.chance - 1};
                EXPECT_FALSE(power_cut_emulated(c, lnum, write));
                EXPECT_EQ(rscript.next.size(), 1u);
                rscript.next.clear();
            }
            // The chance of no cut holds at chance - 2.
            rscript.next = {};
            if (write && r.extra)
                rscript.next.push_back(r.extra - 1);
            rscript.next.push_back(r.chance - 2);
            EXPECT_FALSE(power_cut_emulated(c, lnum, write));
            EXPECT_TRUE(rscript.next.empty());
            EXPECT_FALSE(c->dbg->pc_happened);
            // And fails at chance - 1.
            if (write && r.extra)
                rscript.next.push_back(r.extra - 1);
            rscript.next.push_back(r.chance - 1);
            EXPECT_TRUE(power_cut_emulated(c, lnum, write));
            EXPECT_TRUE(rscript.next.empty());
            EXPECT_TRUE(c->dbg->pc_happened);
            EXPECT_NE(log.text().find(r.warning), std::string::npos) << log.text();
            EXPECT_NE(log.text().find("========== Power cut emulated =========="), std::string::npos);
            // The warnings name the decision's function.
            EXPECT_NE(log.text().find("): power_cut_emulated: failing in "), std::string::npos) << log.text();
        }
    }
    // A write to a LEB that is no bud while buds exist; a commit running.
    {
        arm();
        libtest::log_capture log;
        rscript.next = {19};
        EXPECT_TRUE(power_cut_emulated(c, other, 1));
        EXPECT_NE(log.text().find("failing in non-bud LEB " + std::to_string(other)), std::string::npos)
            << log.text();
        arm();
        rscript.next = {9999};
        EXPECT_TRUE(power_cut_emulated(c, other, 0)) << "not a write: the bud row applies";
        c->cmt_state = COMMIT_BG_RUNNING;
        arm();
        log.clear();
        rscript.next = {998};
        EXPECT_FALSE(power_cut_emulated(c, bud, 1));
        rscript.next = {999};
        EXPECT_TRUE(power_cut_emulated(c, bud, 1));
        EXPECT_NE(log.text().find("failing in bud LEB " + std::to_string(bud) + " commit running"),
                  std::string::npos)
            << log.text();
        c->cmt_state = COMMIT_IDLE;
    }
    c->dbg->tst_rcvry = 0;
    c->dbg->pc_happened = 0;
    c->jheads[GCHD].wbuf.lnum = gc_head;
}

TEST_F(UbifsPowerCut, DelayByTimeAndByCount)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    int bud = c->leb_cnt - 1;
    c->dbg->tst_rcvry = 1;
    libtest::log_capture log;
    // No delay: the table decides on the first call already.
    rscript.next = {1, 9999};
    EXPECT_TRUE(power_cut_emulated(c, bud, 0));
    EXPECT_EQ(c->dbg->pc_delay, PC_DELAY_NONE);
    EXPECT_EQ(c->dbg->pc_cnt, 1u);

    // By count: the choosing call and the next pass untouched, the third
    // asks the table.
    reset_pc();
    rscript.next = {0, 1, 3};
    EXPECT_FALSE(power_cut_emulated(c, bud, 0));
    EXPECT_NE(log.text().find("failing after 3 calls"), std::string::npos) << log.text();
    EXPECT_EQ(c->dbg->pc_delay, PC_DELAY_COUNT);
    EXPECT_FALSE(power_cut_emulated(c, bud, 0));
    EXPECT_TRUE(rscript.next.empty());
    rscript.next = {9999};
    EXPECT_TRUE(power_cut_emulated(c, bud, 0));
    EXPECT_TRUE(rscript.next.empty());

    // By time: nothing before the moment chosen, whatever the table says.
    reset_pc();
    log.clear();
    rscript.next = {0, 0, 59999};
    EXPECT_FALSE(power_cut_emulated(c, bud, 0));
    EXPECT_NE(log.text().find("failing after 59999ms"), std::string::npos) << log.text();
    EXPECT_EQ(c->dbg->pc_delay, PC_DELAY_TIME);
    EXPECT_TRUE(time_after(c->dbg->pc_timeout, jiffies));
    rscript.next = {9999};
    EXPECT_FALSE(power_cut_emulated(c, bud, 0));
    EXPECT_EQ(rscript.next.size(), 1u) << "the table is not asked";
    c->dbg->pc_timeout = jiffies - 1;
    EXPECT_TRUE(power_cut_emulated(c, bud, 0));
    reset_pc();
    c->dbg->tst_rcvry = 0;
}

// A cut write stores only up to the end of the write unit holding the
// corruption start; the cut then fails every call without reaching UBI.
TEST_F(UbifsPowerCut, CutWriteEndsAtItsUnitAndNothingFollows)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    int lnum = c->leb_cnt - 1;
    ASSERT_EQ(ubi_is_mapped(c->ubi, lnum), 0);
    const struct {
        const char* what;
        u32 start;
        u32 fill;  // 0: 0xFF bytes, 1: random bytes
    } cases[] = {{"0xFFs in the second unit", 3000, 0}, {"random in the first unit", 10, 1}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        std::string data(3 * IO, 'a');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = char('a' + i % 23);
        arm();
        vwatch = volume_watch{};
        vwatch.record = true;
        libtest::log_capture log;
        rscript.next = {9999, t.start, t.fill};
        EXPECT_EQ(ubifs_leb_write(c, lnum, data.data(), 0, int(data.size())), -EROFS);
        ASSERT_EQ(vwatch.writes.size(), 1u);
        int end = int((t.start / IO + 1) * IO);
        const volume_write& w = vwatch.writes[0];
        EXPECT_EQ(w.len, end);
        EXPECT_EQ(w.offs, 0);
        EXPECT_EQ(std::string(w.data.begin(), w.data.begin() + t.start), data.substr(0, t.start));
        if (!t.fill) {
            EXPECT_EQ(std::string(w.data.begin() + t.start, w.data.end()), std::string(end - t.start, '\xff'));
            EXPECT_NE(log.text().find("filled bytes " + std::to_string(t.start) + "-" + std::to_string(end - 1) +
                                      " with 0xFFs"),
                      std::string::npos)
                << log.text();
        } else {
            EXPECT_NE(log.text().find("with random data"), std::string::npos) << log.text();
        }
        EXPECT_NE(log.text().find("actually write " + std::to_string(end) + " bytes to LEB " +
                                  std::to_string(lnum) + ":0 (the buffer was corrupted)"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(data[t.start], char('a' + t.start % 23)) << "the caller's buffer is left alone";
        // The rest of the LEB stays erased.
        std::vector<u8> back(static_cast<size_t>(LEB));
        ASSERT_EQ(ubi_leb_read(c->ubi, lnum, reinterpret_cast<char*>(back.data()), 0, LEB, 0), 0);
        EXPECT_EQ(back[size_t(end)], 0xFF);
        EXPECT_EQ(back[size_t(end) + IO], 0xFF);

        // Every later call fails at once and reaches nothing.
        int drawn = rscript.drawn;
        EXPECT_EQ(ubifs_leb_write(c, lnum, data.data(), end, IO), -EROFS);
        EXPECT_EQ(ubifs_leb_change(c, lnum, data.data(), IO), -EROFS);
        EXPECT_EQ(ubifs_leb_unmap(c, lnum), -EROFS);
        EXPECT_EQ(ubifs_leb_map(c, lnum), -EROFS);
        EXPECT_EQ(dbg_leb_write(c, lnum, data.data(), end, IO), -EROFS);
        EXPECT_EQ(dbg_leb_change(c, lnum, data.data(), IO), -EROFS);
        EXPECT_EQ(dbg_leb_unmap(c, lnum), -EROFS);
        EXPECT_EQ(dbg_leb_map(c, lnum), -EROFS);
        EXPECT_EQ(vwatch.writes.size(), 1u);
        EXPECT_EQ(rscript.drawn, drawn) << "no decision is asked for";
        c->ro_error = 0;
        c->dbg->pc_happened = 0;
        c->dbg->tst_rcvry = 0;
        ASSERT_EQ(ubi_leb_unmap(c->ubi, lnum), 0);
    }
    // A change cut after it was made has changed the LEB.
    arm();
    std::string data(IO, 'z');
    rscript.next = {0, 9999};
    EXPECT_EQ(dbg_leb_change(c, lnum, data.data(), IO), -EROFS);
    EXPECT_EQ(ubi_is_mapped(c->ubi, lnum), 1);
    c->dbg->pc_happened = 0;
    rscript.next = {9999};
    EXPECT_EQ(dbg_leb_unmap(c, lnum), -EROFS);
    EXPECT_EQ(ubi_is_mapped(c->ubi, lnum), 1) << "cut before the unmap";
    c->dbg->pc_happened = 0;
    rscript.next = {0, 9999};
    EXPECT_EQ(dbg_leb_unmap(c, lnum), -EROFS);
    EXPECT_EQ(ubi_is_mapped(c->ubi, lnum), 0) << "cut after the unmap";
    c->dbg->pc_happened = 0;
    c->dbg->tst_rcvry = 0;
}

// The workload runs until a cut makes a call fail; after an unmount and a
// mount the recovered tree is the one after the last synced call, except
// that the file of the call that was cut may also show that call's effect
// in part.
// Without any cut: what a file was given and synced reads back after the
// file system is unmounted and mounted again.
TEST_F(UbifsPowerCut, SyncedDataReadsBackAfterARemount)
{
    start("default.img");
    ASSERT_EQ(mount_rw(), 0);
    std::string small(3000, 'x'), large;
    for (int i = 0; i < 3 * 4096 + 123; i++)
        large.push_back(char('a' + i % 23));
    ASSERT_EQ(put_file("small", small), 0);
    ASSERT_EQ(put_file("large", large), 0);
    ASSERT_EQ(umount(), 0);
    ASSERT_EQ(mount_rw(), 0);
    EXPECT_EQ(get_file("small"), small);
    EXPECT_EQ(get_file("large"), large);
}

// CI runs 30 seeds; ORVEK_UBIFS_CUT_SEEDS asks for a longer campaign.
TEST_F(UbifsPowerCut, WorkloadRecoversToTheSyncedTree)
{
    const char* wanted = std::getenv("ORVEK_UBIFS_CUT_SEEDS");
    const int seeds = wanted && std::atoi(wanted) > 0 ? std::atoi(wanted) : 30;
    int runs = 0, cut = 0;
    for (int seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        start("default.img");
        ASSERT_EQ(mount_rw(), 0);
        std::mt19937 rng{u32(seed)};
        // Cuts are made likelier than on a device so that a short workload
        // meets one: one draw in twelve of the table is a cut.
        rscript.hook = [&rng](u32 ceil) { return rng() % 12 == 0 ? ceil - 1 : rng() % ceil; };
        arm();
        c->dbg->pc_delay = PC_DELAY_COUNT;
        c->dbg->pc_cnt_max = rng() % 40;

        std::map<std::string, std::string> model;
        std::string inflight;
        std::optional<std::string> inflight_after;
        bool failed = false;
        libtest::log_capture quiet;
        for (int op = 0; op < 200 && !failed; op++) {
            std::string name = "f" + std::to_string(rng() % 8);
            bool del = model.count(name) && rng() % 4 == 0;
            std::string data;
            if (!del) {
                data.resize(1 + rng() % 4096);
                for (char& ch : data)
                    ch = char('A' + rng() % 26);
            }
            int err = del ? remove_file(name) : put_file(name, data);
            if (err) {
                failed = true;
                inflight = name;
                if (!del)
                    inflight_after = data;
                break;
            }
            if (del)
                model.erase(name);
            else
                model[name] = data;
        }
        rscript.hook = nullptr;
        runs++;
        if (!failed) {
            // No cut in this run: it must still mount cleanly.
            EXPECT_EQ(umount(), 0);
            continue;
        }
        cut++;
        EXPECT_TRUE(c->dbg->pc_happened);
        EXPECT_TRUE(c->ro_error);
        ASSERT_EQ(umount(), 0);
        ubifs_dbg_switches = UBIFS_DBG_CHK_FS | UBIFS_DBG_CHK_GEN;
        int err = mount_rw();
        ubifs_dbg_switches = 0;
        ASSERT_EQ(err, 0) << quiet.text();
        // Every file is what the journal committed at its last sync.
        for (int i = 0; i < 8; i++) {
            std::string name = "f" + std::to_string(i);
            std::optional<std::string> got = get_file(name), before;
            if (model.count(name))
                before = model[name];
            if (name != inflight) {
                EXPECT_EQ(got, before) << name;
                continue;
            }
            // The cut call's file, whose sync did not finish: the size it
            // had before, the size it was given (its pages may be partly
            // written), or empty from the truncation that began the call.
            std::optional<size_t> size, size_before, size_after;
            if (got)
                size = got->size();
            if (before)
                size_before = before->size();
            if (inflight_after)
                size_after = inflight_after->size();
            bool ok = size == size_before || size == size_after || (size && *size == 0);
            EXPECT_TRUE(ok) << name << " has " << (size ? std::to_string(*size) + " bytes" : "no file");
        }
        EXPECT_EQ(umount(), 0);
        if (HasFailure())
            break;
    }
    EXPECT_EQ(runs, seeds);
    EXPECT_GE(cut, runs / 2);
    std::printf("power-cut workload: %d runs, %d cut\n", runs, cut);
}

}  // namespace
