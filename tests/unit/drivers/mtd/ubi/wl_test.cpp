// Wear levelling on erase counters laid by hand on the NOR model: which free
// PEB is handed out, when a move is queued, and what a run of failing works
// does; and the volume table when a change of it fails half way.
#include <functional>

#include <orvek/delay.h>

#include "ubi_rig.h"

namespace {

using namespace orvek;
using namespace ubitest;

// A NOR device holding the ubinize image whose PEBs all carry EC headers
// (attached once and settled), with its erase counters then rewritten:
// `ec_of` gets the PEB number and whether it holds data.
std::unique_ptr<flash> nor_with_counters(const std::function<int(int, bool)>& ec_of)
{
    auto f = flash::make_nor();
    f->load(read_file(fixture("nor.img")));
    EXPECT_EQ(f->attach(), 0);
    settle(f->ubi());
    EXPECT_EQ(f->detach(), 0);
    for (int p = 0; p < 128; p++) {
        auto* ec = reinterpret_cast<ubi_ec_hdr*>(f->nor->f.data + size_t(p) * NOR_PEB);
        bool used = be32_to_cpu(reinterpret_cast<ubi_vid_hdr*>(f->nor->f.data + size_t(p) * NOR_PEB + 64)->magic) ==
                    UBI_VID_HDR_MAGIC;
        ec->ec = cpu_to_be64(u64(ec_of(p, used)));
        ec->hdr_crc = cpu_to_be32(crc_rule(ec, 60));
    }
    return f;
}

struct UbiWl : ::testing::Test {
    void SetUp() override
    {
        watch = flash_watch{};
        watch.active = true;
    }
    void TearDown() override { EXPECT_EQ(watch.bit_set_violations, 0); }
};

TEST_F(UbiWl, HandsOutTheMostWornFreePebWithinTheWindow)
{
    int low = -1, mid = -1;
    auto f = nor_with_counters([&](int p, bool used) {
        if (used)
            return 1000;
        if (low < 0) {
            low = p;
            return 10;
        }
        if (mid < 0) {
            mid = p;
            return 4105;
        }
        return p % 2 ? 4106 : 20000;
    });
    ASSERT_EQ(f->attach(), 0);
    ubi_device* ubi = f->ubi();
    EXPECT_EQ(ubi->wl_scheduled, 0);
    int pnum = ubi_wl_get_peb(ubi);
    up_read(&ubi->fm_eba_sem);
    EXPECT_EQ(pnum, mid);
    ASSERT_EQ(ubi_wl_put_peb(ubi, UBI_UNKNOWN, UBI_UNKNOWN, pnum, 0), 0);
    settle(ubi);
}

// Where each of the first LEBs of volume 0 lies on the flash, from the VID
// headers (the newest copy of each): read before attaching, so that it does
// not matter whether the background thread has moved a LEB yet.
std::vector<int> vol0_pebs(flash& f, int lebs)
{
    std::vector<int> at(size_t(lebs), -1);
    std::vector<unsigned long long> sqnum(size_t(lebs), 0);
    for (int p = 0; p < 128; p++) {
        auto* vid = reinterpret_cast<ubi_vid_hdr*>(f.nor->f.data + size_t(p) * NOR_PEB + 64);
        u32 lnum = be32_to_cpu(vid->lnum);
        if (be32_to_cpu(vid->magic) != UBI_VID_HDR_MAGIC || be32_to_cpu(vid->vol_id) != 0 || lnum >= u32(lebs))
            continue;
        if (at[lnum] < 0 || be64_to_cpu(vid->sqnum) > sqnum[lnum]) {
            at[lnum] = p;
            sqnum[lnum] = be64_to_cpu(vid->sqnum);
        }
    }
    return at;
}

// A move is queued once the free PEBs' erase counters reach the threshold
// above the used ones', and not one count before; the moved LEBs keep their
// data. What is checked is where the LEBs end up once the work has run,
// whenever the background thread ran it.
TEST_F(UbiWl, MoveStartsAtTheThreshold)
{
    const std::vector<u8> dyn = read_file(fixture("nor_dyn.bin"));
    for (int free_ec : {4195, 4196}) {
        SCOPED_TRACE(free_ec);
        auto f = nor_with_counters([&](int, bool used) { return used ? 100 : free_ec; });
        std::vector<int> before = vol0_pebs(*f, 4);
        ASSERT_EQ(f->attach(), 0);
        ubi_device* ubi = f->ubi();
        settle(ubi);
        EXPECT_EQ(ubi->wl_scheduled, 0);
        int moved = 0;
        for (int l = 0; l < 4; l++) {
            moved += f->vol(0)->eba_tbl->entries[l].pnum != before[size_t(l)];
            EXPECT_EQ(read_leb(ubi, f->vol(0), l, NOR_LEB), slice(dyn, size_t(l) * NOR_LEB, NOR_LEB));
        }
        EXPECT_EQ(moved > 0, free_ec == 4196);
        EXPECT_EQ(f->check_headers(64, 128), "");
    }
}

TEST_F(UbiWl, ThirtyFourthFailedWorkMakesTheDeviceReadOnly)
{
    auto f = flash::make_nor();
    f->load(read_file(fixture("nor.img")));
    ASSERT_EQ(f->attach(), 0);
    ubi_device* ubi = f->ubi();
    settle(ubi);
    libtest::log_capture log;
    watch.fail_erase_all = -EBUSY;
    ASSERT_EQ(ubi_eba_unmap_leb(ubi, f->vol(0), 1), 0);
    for (int i = 0; i < 2000 && ubi->thread_enabled; i++)
        msleep(10);
    EXPECT_EQ(ubi->thread_enabled, 0);
    EXPECT_EQ(ubi->ro_mode, 1);
    std::string name = "ubi" + std::to_string(f->ubi_num) + "_bgt" + std::to_string(f->ubi_num) + "d";
    std::string bgt = "ubi_bgt" + std::to_string(f->ubi_num) + "d";
    EXPECT_NE(log.text().find(bgt + ": 32 consecutive failures"), std::string::npos) << log.text();
    size_t fails = 0;
    for (size_t at = 0; (at = log.text().find(bgt + ": work failed with error code -16", at)) != std::string::npos;
         at++)
        fails++;
    EXPECT_EQ(fails, 34u);
    watch.fail_erase_all = 0;
}

// A change of the volume table that fails before copy 0 is replaced leaves
// the old record in memory too; one that fails on copy 1 keeps the change,
// which the next attach finds in copy 0.
TEST_F(UbiWl, FailedTableChangeKeepsMemoryInStepWithCopyZero)
{
    for (int fail_at : {0, 2}) {
        SCOPED_TRACE(fail_at);
        auto f = flash::make_nor();
        f->load(read_file(fixture("nor.img")));
        ASSERT_EQ(f->attach(), 0);
        ubi_device* ubi = f->ubi();
        settle(ubi);
        ubi->dbg.disable_bgt = 1;
        ubi_vtbl_record old = ubi->vtbl[3];
        ubi_vtbl_record rec = old;
        std::memcpy(rec.name, "huge", 4);
        watch.ops = 0;
        watch.cut_at = fail_at;
        EXPECT_NE(ubi_change_vtbl_record(ubi, 3, &rec), 0) << watch.ops;
        if (fail_at == 0) {
            EXPECT_EQ(std::memcmp(&ubi->vtbl[3], &old, sizeof old), 0);
        } else {
            EXPECT_EQ(std::memcmp(ubi->vtbl[3].name, "huge", 4), 0);
        }
        ASSERT_EQ(f->detach(1), 0);
        watch.cut = false;
        watch.cut_at = -1;
        libtest::log_capture log;
        ASSERT_EQ(f->attach(), 0);
        EXPECT_STREQ(f->vol(3)->name, fail_at == 0 ? "tiny" : "huge");
        if (fail_at == 2) {
            EXPECT_NE(log.text().find("volume table copy #2 is corrupted"), std::string::npos) << log.text();
        }
    }
}

}  // namespace

namespace {

// On NOR, a run of atomic changes, a volume-table change and a scrubbing
// move is cut at each of its programs and erases (spoiling writes
// included): the next attach succeeds, each change is old or new, and the
// ones completed before the cut stay.
TEST_F(UbiWl, NorCutAtEveryStepOfChangesTableWritesAndMoves)
{
    auto base = flash::make_nor();
    watch.active = false;
    base->load(read_file(fixture("nor.img")));
    std::vector<u8> img(base->nor->f.data, base->nor->f.data + base->mtd->size);
    base.reset();
    const std::vector<u8> dyn = read_file(fixture("nor_dyn.bin"));
    const std::vector<u8> new0 = nandtest::pattern(NOR_LEB, 70), new1 = nandtest::pattern(NOR_LEB, 71);
    long total = -1;
    for (long cut = 0; total < 0 || cut <= total; cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        auto f = flash::make_nor();
        std::memcpy(f->nor->f.data, img.data(), img.size());
        watch.active = true;
        int done = 0;
        {
            nandtest::quiet_log quiet;
            ASSERT_EQ(f->attach(), 0);
            settle(f->ubi());
            ubi_device* ubi = f->ubi();
            watch.ops = 0;
            watch.cut_at = total < 0 ? -1 : cut;
            ubi_vtbl_record rec = ubi->vtbl[3];
            std::memcpy(rec.name, "tinz", 4);
            if (!ubi_eba_atomic_leb_change(ubi, f->vol(0), 0, new0.data(), NOR_LEB)) {
                done = 1;
                if (!ubi_change_vtbl_record(ubi, 3, &rec)) {
                    done = 2;
                    if (!ubi_eba_atomic_leb_change(ubi, f->vol(0), 1, new1.data(), NOR_LEB)) {
                        done = 3;
                        if (!ubi_wl_scrub_peb(ubi, f->vol(0)->eba_tbl->entries[0].pnum))
                            done = 4;
                    }
                }
            }
            (void)ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
            if (total < 0) {
                ASSERT_EQ(done, 4);
                total = watch.ops;
            }
            ASSERT_EQ(f->detach(1), 0);
            watch.cut = false;
            watch.cut_at = -1;
            ASSERT_EQ(f->attach(), 0);
        }
        ubi_device* ubi = f->ubi();
        auto leb = [&](int l) { return read_leb(ubi, f->vol(0), l, NOR_LEB); };
        std::vector<u8> l0 = leb(0), l1 = leb(1);
        const std::vector<u8> old0 = slice(dyn, 0, NOR_LEB), old1 = slice(dyn, NOR_LEB, NOR_LEB);
        if (done >= 1) {
            EXPECT_EQ(l0, new0);
        } else {
            EXPECT_TRUE(l0 == old0 || l0 == new0);
        }
        std::string name = f->vol(3)->name;
        if (done >= 2) {
            EXPECT_EQ(name, "tinz");
        } else if (done == 1) {
            EXPECT_TRUE(name == "tiny" || name == "tinz") << name;
        } else {
            EXPECT_EQ(name, "tiny");
        }
        if (done >= 3) {
            EXPECT_EQ(l1, new1);
        } else if (done == 2) {
            EXPECT_TRUE(l1 == old1 || l1 == new1);
        } else {
            EXPECT_EQ(l1, old1);
        }
        EXPECT_EQ(read_leb(ubi, f->vol(3), 0, 777, 1), read_file(fixture("nor_static.bin")));
    }
    EXPECT_GT(total, 10);
}

}  // namespace
