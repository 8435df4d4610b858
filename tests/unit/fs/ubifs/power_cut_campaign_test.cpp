// The power-cut campaign: one bounded workload of synced calls is run once
// to count the LEB writes, changes, maps and unmaps it makes, and then again
// for each cut point, with power failing at exactly that call; a cut write
// leaves its last write unit half programmed (NAND) or partly written (NOR).
// The volume is then mounted read-only with every self-check on and must
// hold the tree of the last synced call (or, for the one file the cut call
// was writing, what that call left); it is switched to read-write, which
// finishes the recovery, and must hold the same tree, and a last synced
// write must read back after another mount.
//
// CI cuts at about 12 points spread over the workload;
// ORVEK_UBIFS_CUT_EVERY=1 cuts at every call (ORVEK_UBIFS_CUT_EVERY=n at
// every n-th).
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/mount.h>

#include "power_cut_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

constexpr int FILES = 6;
constexpr int OPS = 60;

// One call of the workload: a file written whole (or removed) and synced.
struct call {
    std::string name;
    bool remove;
    std::string data;
};

std::vector<call> workload(u32 seed)
{
    std::mt19937 rng{seed};
    std::map<std::string, bool> exists;
    std::vector<call> out;
    for (int i = 0; i < OPS; i++) {
        call k;
        k.name = "c" + std::to_string(rng() % FILES);
        k.remove = exists[k.name] && rng() % 5 == 0;
        if (!k.remove) {
            k.data.resize(1 + rng() % 9000);
            for (char& ch : k.data)
                ch = char('a' + rng() % 26);
        }
        exists[k.name] = !k.remove;
        out.push_back(std::move(k));
    }
    return out;
}

class UbifsCutCampaign : public PowerCutMounted {
protected:
    using model_t = std::map<std::string, std::string>;

    void TearDown() override
    {
        ubifs_dbg_switches = 0;
        PowerCutMounted::TearDown();
    }
    void start_medium(bool nor)
    {
        // The NOR model sits at a fixed address: the last chip goes first.
        close();
        f.reset();
        if (nor)
            start_nor("nor_default.img");
        else
            start("default.img");
    }
    // Runs the calls until one fails; the model holds the synced ones, and
    // the failed call is returned.
    std::optional<call> run(const std::vector<call>& calls, model_t* model)
    {
        for (const call& k : calls) {
            int err = k.remove ? remove_file(k.name) : put_file(k.name, k.data);
            if (err)
                return k;
            if (k.remove)
                model->erase(k.name);
            else
                (*model)[k.name] = k.data;
        }
        return std::nullopt;
    }
    // The tree against the model. The file of the cut call, whose sync did
    // not finish, may have the size it had, the size the call gave it (its
    // pages old or new, as far as they reached flash), be empty from the
    // truncation that began the call, or end with the last new block that
    // reached flash (recovery sets a size that data lies past to the end
    // of that data); a cut removal may have happened.
    void expect_tree(const model_t& model, const std::optional<call>& cut, const char* when)
    {
        SCOPED_TRACE(when);
        for (int i = 0; i < FILES; i++) {
            std::string name = "c" + std::to_string(i);
            std::optional<std::string> got = get_file(name), before;
            if (auto it = model.find(name); it != model.end())
                before = it->second;
            if (got == before)
                continue;
            if (cut && cut->name == name) {
                if (cut->remove && !got)
                    continue;
                size_t blocks = (cut->data.size() + UBIFS_BLOCK_SIZE - 1) / UBIFS_BLOCK_SIZE * UBIFS_BLOCK_SIZE;
                if (!cut->remove && got &&
                    (got->empty() || got->size() == cut->data.size() || (before && got->size() == before->size()) ||
                     (got->size() % UBIFS_BLOCK_SIZE == 0 && got->size() <= blocks)))
                    continue;
            }
            ADD_FAILURE() << name << " has " << (got ? std::to_string(got->size()) + " bytes" : "no file")
                          << ", synced " << (before ? std::to_string(before->size()) + " bytes" : "no file");
        }
    }
    // The emulation's random numbers: every area decision a cut, the cut
    // write's damage from the middle of its data, filled with 0xFF bytes or
    // random ones by the cut point.
    void script_cut(int k)
    {
        int after = 0;
        rscript.hook = [this, k, after](u32 ceil) mutable -> u32 {
            if (!c || !c->dbg->pc_happened)
                return ceil - 1;
            after++;
            if (after == 1)
                return ceil / 2;
            if (after == 2)
                return u32(k & 1);
            return ceil - 1;
        };
    }
    int remount_rw()
    {
        std::unique_ptr<char[]> data(new char[4096]());
        return init_mount("ubi0:rootfs", DBG_MNT.c_str(), "ubifs", MS_REMOUNT, data.get());
    }
    void campaign(bool nor);
};

void UbifsCutCampaign::campaign(bool nor)
{
    const std::vector<call> calls = workload(nor ? 77 : 13);
    libtest::log_capture quiet;

    // The count of emulated LEB calls of the whole workload, with no cut.
    start_medium(nor);
    ASSERT_EQ(mount_rw(), 0);
    arm();
    c->dbg->pc_delay = PC_DELAY_COUNT;
    c->dbg->pc_cnt_max = ~0u;
    model_t full;
    ASSERT_FALSE(run(calls, &full));
    const int total = int(c->dbg->pc_cnt) - 1;
    ASSERT_EQ(umount(), 0);
    ASSERT_GT(total, 100) << "a workload of some flash operations";

    const char* every = std::getenv("ORVEK_UBIFS_CUT_EVERY");
    int stride = every && std::atoi(every) > 0 ? std::atoi(every) : std::max(1, total / 12);
    int cuts = 0;
    for (int k = 1; k <= total; k += stride) {
        SCOPED_TRACE("cut at call " + std::to_string(k) + " of " + std::to_string(total));
        start_medium(nor);
        ASSERT_EQ(mount_rw(), 0);
        arm();
        c->dbg->pc_delay = PC_DELAY_COUNT;
        c->dbg->pc_cnt_max = unsigned(k);
        script_cut(k);
        model_t model;
        std::optional<call> cut = run(calls, &model);
        rscript.hook = nullptr;
        if (!cut) {
            // The workload needed fewer calls this time: nothing was cut.
            EXPECT_FALSE(c->dbg->pc_happened);
            EXPECT_EQ(umount(), 0);
            continue;
        }
        cuts++;
        EXPECT_TRUE(c->dbg->pc_happened);
        ASSERT_EQ(umount(), 0);

        ubifs_dbg_switches =
            UBIFS_DBG_CHK_GEN | UBIFS_DBG_CHK_INDEX | UBIFS_DBG_CHK_ORPH | UBIFS_DBG_CHK_LPROPS | UBIFS_DBG_CHK_FS;
        quiet.clear();
        ASSERT_EQ(mount_rw(MS_RDONLY), 0) << quiet.text();
        expect_tree(model, cut, "read-only");
        ASSERT_EQ(remount_rw(), 0) << quiet.text();
        expect_tree(model, cut, "switched to read-write");
        EXPECT_EQ(put_file("after", "written after the recovery"), 0);
        ASSERT_EQ(umount(), 0);
        ASSERT_EQ(mount_rw(), 0) << quiet.text();
        expect_tree(model, cut, "mounted again");
        EXPECT_EQ(get_file("after"), std::optional<std::string>("written after the recovery"));
        ubifs_dbg_switches = 0;
        ASSERT_EQ(umount(), 0);
        if (HasFailure())
            break;
    }
    EXPECT_GT(cuts, 0);
}

TEST_F(UbifsCutCampaign, EveryCutPointOnNand) { campaign(false); }

TEST_F(UbifsCutCampaign, EveryCutPointOnNor) { campaign(true); }

}  // namespace
