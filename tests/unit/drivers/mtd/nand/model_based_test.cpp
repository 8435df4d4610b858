// Random requests through the MTD layer against an oracle of every page's
// data and OOB bytes: data reads and writes, OOB reads and writes in the
// three modes, erases, marking bad and bit flips below and above the
// strength of the software Hamming code. The oracle predicts the data, the
// result (-EUCLEAN, -EBADMSG), the transferred lengths, the ECC counters and
// which page the chip keeps cached.
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "nand_support.h"

namespace model_based_test {
namespace {

using namespace orvek;
using namespace nandtest;

// A page has 2048 / 256 = 8 steps with 3 ECC bytes each, kept in the last 24 of the 64 OOB bytes,
// from offset 40 on.
constexpr u32 PAGE = 2048, OOB = 64, PPB = 64, BLOCKS = 4, PAGES = PPB * BLOCKS, STEP = 256;
constexpr u32 RAW = PAGE + OOB;

struct oracle {
    // Holds the bytes as programmed, page after page with OOB, and never the flips; seen() lays
    // those on top. That lets the end of the test compare it directly with the model's array.
    std::vector<u8> raw = std::vector<u8>(size_t(PAGES) * RAW, 0xff);
    std::vector<bool> written = std::vector<bool>(PAGES);
    // Blocks marked through mtd_block_markbad. A raw or placed OOB write can also spoil the marker
    // of a block's first page; bad() sees that from the bytes, but the block is not entered here,
    // just as the driver's counter does not count it.
    std::set<u32> bad_blocks;
    std::map<u32, std::vector<std::pair<u32, u8>>> flips;  // page -> (byte, mask)
    // The page expected in the chip's page cache, or -1 for none. cached_flips keeps the bitflip
    // figure of the read that filled it, because a later hit reports that figure again.
    int cached = -1;
    unsigned cached_flips = 0;
    u32 corrected = 0, failed = 0;

    u8* page(u32 p) { return raw.data() + size_t(p) * RAW; }
    // The page as the chip reads it: with its flips.
    std::vector<u8> seen(u32 p)
    {
        // The flips are applied to a copy, so the programmed bytes stay intact.
        std::vector<u8> v(page(p), page(p) + RAW);
        for (auto [byte, mask] : flips[p])
            v[byte] ^= mask;
        return v;
    }
    // The page's data after correction, step by step, with the count of
    // corrected and failed steps; the code itself is checked against its
    // definition elsewhere, so the oracle may decode with it.
    std::vector<u8> decoded(u32 p, unsigned* corrected_steps, unsigned* failed_steps)
    {
        auto v = seen(p);
        *corrected_steps = *failed_steps = 0;
        for (u32 s = 0; s < PAGE / STEP; ++s) {
            u8 calc[3];
            ecc_sw_hamming_calculate(v.data() + s * STEP, STEP, calc, false);
            std::vector<u8> step(v.begin() + s * STEP, v.begin() + (s + 1) * STEP);
            // Correction runs on a copy of the step, so a step that fails keeps its bytes as read.
            // The stored code comes from v, flips included, which means damage to the ECC bytes
            // counts too.
            int r = ecc_sw_hamming_correct(step.data(), v.data() + PAGE + 40 + 3 * s, calc, STEP, false);
            if (r < 0) {
                ++*failed_steps;
                continue;
            }
            *corrected_steps += unsigned(r);
            memcpy(v.data() + s * STEP, step.data(), STEP);
        }
        return v;
    }
    // The first page's marker decides, as on the flash.
    bool bad(u32 block) { return seen(block * PPB)[PAGE] != 0xff; }
    unsigned step_flip_count(u32 p, u32 s)
    {
        unsigned n = 0;
        // Counts flipped bits in the step's data and in its own three ECC bytes. Page byte 2048 +
        // 40 + 7 = 2095, for instance, belongs to step 7 / 3 = 2.
        for (auto [byte, mask] : flips[p]) {
            if ((byte < PAGE && byte / STEP == s) || (byte >= PAGE + 40 && (byte - PAGE - 40) / 3 == s))
                n += unsigned(__builtin_popcount(mask));
        }
        return n;
    }
};

struct ModelBased : ::testing::TestWithParam<bus_kind> {};

TEST_P(ModelBased, RandomRequestsAgreeWithTheOracle)
{
    chip_config cfg;
    cfg.g.blocks = BLOCKS;
    cfg.bus = GetParam();
    rig r(cfg);
    r.start();
    mtd_device* mtd = r.mtd();
    ASSERT_EQ(mtd->oobavail, 38u + 0u);
    oracle o;
    // Fixed seeds, one per bus, make a failing iteration repeatable.
    std::mt19937 rng(GetParam() == bus_kind::exec ? 1234 : 4321);
    // Gives 0 to n - 1, so n must not be zero.
    auto pick = [&](u32 n) { return u32(rng() % n); };
    // Free bytes of the Hamming layout: 2-39 (and 64-63: none).
    auto free_byte = [](u32 i) { return 2 + i; };

    std::map<int, unsigned> outcomes;
    // Entries stay when a block is erased, so a step drawn from here may have no flip left.
    // step_flip_count looks at the live flips and decides.
    std::vector<std::pair<u32, u32>> once;  // (page, step) given a flip
    for (int iter = 0; iter < 1000; ++iter) {
        SCOPED_TRACE("iteration " + std::to_string(iter));
        // Shares out of 100: 25 for writes, 30 for reads, 10 for OOB reads, 10 for erases, 3 for
        // marking bad and the remaining 22 for flips.
        u32 what = pick(100);
        if (what < 25) {
            // Write 1-3 whole pages never written since their erase.
            u32 n = 1 + pick(3);
            u32 first = pick(PAGES - n);
            bool ok = true;
            for (u32 p = first; p < first + n; ++p)
                ok = ok && !o.written[p] && !o.bad(p / PPB);
            // Nothing has been sent or recorded yet, so skipping the checks at the end of the
            // iteration loses nothing.
            if (!ok)
                continue;
            u32 mode = pick(3);
            bool with_oob = pick(2);
            auto data = pattern(n * PAGE, u32(iter));
            u32 per_page = mode == MTD_OPS_AUTO_OOB ? 38 : OOB;
            u32 ooblen = with_oob ? 1 + pick(n * per_page) : 0;
            auto oob = pattern(ooblen, u32(iter) + 1000);
            mtd_oob_ops ops{};
            ops.mode = mode;
            ops.len = data.size();
            ops.datbuf = data.data();
            ops.ooblen = ooblen;
            ops.oobbuf = with_oob ? oob.data() : nullptr;
            ASSERT_EQ(mtd_write_oob(mtd, loff_t(first) * PAGE, &ops), 0);
            EXPECT_EQ(ops.retlen, data.size());
            if (with_oob) {
                EXPECT_EQ(ops.oobretlen, ooblen);
            }
            // The OOB bytes are dealt out from the first page on, up to per_page each. With 50
            // bytes in automatic mode the first page takes 38, the second 12 and a third none.
            u32 oob_left = ooblen;
            for (u32 i = 0; i < n; ++i) {
                u32 p = first + i;
                u8* raw = o.page(p);
                memcpy(raw, data.data() + i * PAGE, PAGE);
                std::vector<u8> spare(OOB, 0xff);
                u32 take = std::min(oob_left, per_page);
                const u8* src = oob.data() + (ooblen - oob_left);
                for (u32 b = 0; b < take; ++b)
                    spare[mode == MTD_OPS_AUTO_OOB ? free_byte(b) : b] = src[b];
                oob_left -= take;
                // The code is computed after the caller's bytes are placed, so it wins at offsets
                // 40 to 63. Raw writes get none, and a later corrected read of such a page decodes
                // against whatever the spare holds, which can end in -EBADMSG.
                if (mode != MTD_OPS_RAW)
                    for (u32 s = 0; s < PAGE / STEP; ++s)
                        ecc_sw_hamming_calculate(raw + s * STEP, STEP, &spare[40 + 3 * s], false);
                // Programming clears bits and never sets them. The page is erased at this point,
                // so the AND stores the spare as it is. Flips made earlier remain, since writing
                // does not remove them.
                for (u32 b = 0; b < OOB; ++b)
                    raw[PAGE + b] &= spare[b];
                o.written[p] = true;
                // An unwritten page can be in the cache after a read; programming it makes that
                // copy stale.
                if (o.cached == int(p))
                    o.cached = -1;
            }
        } else if (what < 55) {
            // Read a random range, with or without OOB.
            u64 from = pick(PAGES * PAGE - 1);
            // The length is limited to what is left of the device, so the request never runs past
            // its end.
            size_t len = 1 + pick(std::min<u32>(3 * PAGE, u32(PAGES * PAGE - from)));
            if (o.cached >= 0 && pick(3) == 0) {
                // Another part of the cached page.
                from = u64(o.cached) * PAGE + pick(PAGE - 1);
                len = 1 + pick(u32(PAGE - from % PAGE));
            }
            u32 mode = pick(3);
            bool with_oob = pick(3) == 0;
            u32 first = u32(from / PAGE), last = u32((from + len - 1) / PAGE);
            u32 per_page = mode == MTD_OPS_AUTO_OOB ? 38 : OOB;
            u32 npages = last - first + 1;
            u32 ooblen = with_oob ? 1 + pick(npages * per_page) : 0;
            // One spare byte with a known value follows the requested OOB bytes, to catch a driver
            // that copies too much.
            std::vector<u8> buf(len), oobbuf(ooblen + 1, 0xee);
            mtd_oob_ops ops{};
            ops.mode = mode;
            ops.len = len;
            ops.datbuf = buf.data();
            ops.ooblen = ooblen;
            ops.oobbuf = with_oob ? oobbuf.data() : nullptr;
            int ret = mtd_read_oob(mtd, loff_t(from), &ops);
            // Predict.
            unsigned maxflips = 0;
            bool uncorrectable = false;
            std::vector<u8> want(len), want_oob;
            u32 oob_left = ooblen;
            for (u32 p = first; p <= last; ++p) {
                auto seen = o.seen(p);
                u32 col = p == first ? u32(from % PAGE) : 0;
                // A read of 3000 bytes from offset 2000 splits into 48, 2048 and 904 bytes. Only
                // the middle part is a whole page, which goes straight to the caller; the others
                // pass through the page cache.
                u32 bytes = std::min<u32>(PAGE - col, u32(from + len - (u64(p) * PAGE + col)));
                bool bounced = bytes != PAGE;
                bool from_cache = int(p) == o.cached && !with_oob && mode != MTD_OPS_RAW;
                std::vector<u8> fixed = seen;
                bool page_failed = false;
                unsigned page_max = 0;
                // The cache took the page only after it decoded without a failure, so the
                // corrected copy is taken to equal the programmed bytes. A hit runs no correction,
                // hence the counters stay as they are.
                if (from_cache) {
                    // As it was when cached, whatever flipped since.
                    memcpy(fixed.data(), o.page(p), PAGE);
                    page_max = o.cached_flips;
                } else if (mode != MTD_OPS_RAW) {
                    unsigned corr, fail;
                    fixed = o.decoded(p, &corr, &fail);
                    page_failed = fail != 0;
                    // The code corrects one bit per step, so the worst step has 1 however many
                    // steps were corrected. The counter below still gets the full number.
                    page_max = corr ? 1 : 0;
                    o.corrected += corr;
                    o.failed += fail;
                }
                memcpy(want.data() + (u64(p) * PAGE + col - from), fixed.data() + col, bytes);
                maxflips = std::max(maxflips, page_max);
                // A failed page does not end the request: the remaining pages are still read and
                // the full length is reported, with the error returned at the end.
                uncorrectable |= page_failed;
                if (with_oob) {
                    // The expected OOB bytes come from seen, not from fixed: correction changes
                    // only the data, so flipped ECC bytes reach the caller as they are.
                    u32 take = std::min(oob_left, per_page);
                    for (u32 b = 0; b < take; ++b)
                        want_oob.push_back(seen[PAGE + (mode == MTD_OPS_AUTO_OOB ? free_byte(b) : b)]);
                    oob_left -= take;
                }
                // A partial read that misses overwrites the cache buffer, so the old page is gone
                // in any case. The new one is recorded only if it was corrected, free of failures
                // and read without OOB. Whole-page reads leave the cache alone.
                if (!from_cache && bounced) {
                    o.cached = !with_oob && !page_failed && mode != MTD_OPS_RAW ? int(p) : -1;
                    o.cached_flips = page_max;
                }
            }
            // An uncorrectable page anywhere in the range outranks corrected bits elsewhere.
            int want_ret = uncorrectable ? -EBADMSG : maxflips >= mtd->bitflip_threshold ? -EUCLEAN : 0;
            outcomes[want_ret]++;
            ASSERT_EQ(ret, want_ret) << "read " << from << "+" << len << " mode " << mode << " oob " << ooblen;
            EXPECT_EQ(ops.retlen, len);
            ASSERT_EQ(buf, want) << "read " << from << "+" << len << " mode " << mode;
            if (with_oob) {
                EXPECT_EQ(ops.oobretlen, ooblen);
                EXPECT_EQ(std::vector<u8>(oobbuf.begin(), oobbuf.begin() + ooblen), want_oob);
                EXPECT_EQ(oobbuf[ooblen], 0xee) << "nothing past the request";
            }
        } else if (what < 65) {
            // OOB only: one page, from offset 0, in any mode.
            u32 p = pick(PAGES);
            u32 mode = pick(3);
            u32 per_page = mode == MTD_OPS_AUTO_OOB ? 38 : OOB;
            u32 ooblen = 1 + pick(per_page);
            std::vector<u8> buf(ooblen);
            mtd_oob_ops ops{};
            ops.mode = mode;
            ops.ooblen = ooblen;
            ops.oobbuf = buf.data();
            // No correction takes place without data, so the result is 0 even on pages with flips,
            // and neither counters nor cache change.
            ASSERT_EQ(mtd_read_oob(mtd, loff_t(p) * PAGE, &ops), 0);
            EXPECT_EQ(ops.oobretlen, ooblen);
            auto seen = o.seen(p);
            for (u32 b = 0; b < ooblen; ++b)
                ASSERT_EQ(buf[b], seen[PAGE + (mode == MTD_OPS_AUTO_OOB ? free_byte(b) : b)]) << p << " " << b;
        } else if (what < 75) {
            u32 b = pick(BLOCKS);
            erase_info e{u64(b) * PPB * PAGE, PPB * PAGE, MTD_FAIL_ADDR_UNKNOWN};
            int ret = mtd_erase(mtd, &e);
            // The oracle is still in its state from before the erase here, so the marker tells
            // whether the driver had to refuse. A refused erase leaves the cached page valid too.
            if (o.bad(b)) {
                EXPECT_EQ(ret, -EIO);
                continue;
            }
            ASSERT_EQ(ret, 0);
            memset(o.page(b * PPB), 0xff, size_t(PPB) * RAW);
            for (u32 p = b * PPB; p < (b + 1) * PPB; ++p) {
                o.written[p] = false;
                o.flips.erase(p);
            }
            if (o.cached >= int(b * PPB) && o.cached < int((b + 1) * PPB))
                o.cached = -1;
        } else if (what < 78) {
            // Block 0 is left out, so this branch cannot take it out of use. A bad block stays
            // bad, since erasing it is refused.
            u32 b = 1 + pick(BLOCKS - 1);
            ASSERT_EQ(mtd_block_markbad(mtd, loff_t(b) * PPB * PAGE), 0);
            // Marking erases the block and then writes the marker into its first page. For a block
            // that is already bad the call succeeds but changes nothing, including the count.
            if (!o.bad(b)) {
                memset(o.page(b * PPB), 0xff, size_t(PPB) * RAW);
                for (u32 p = b * PPB; p < (b + 1) * PPB; ++p) {
                    o.written[p] = false;
                    o.flips.erase(p);
                }
                o.page(b * PPB)[PAGE] = 0x00;
                o.written[b * PPB] = true;
                o.bad_blocks.insert(b);
                if (o.cached >= int(b * PPB) && o.cached < int((b + 1) * PPB))
                    o.cached = -1;
            }
            EXPECT_EQ(mtd->ecc_stats.badblocks, o.bad_blocks.size());
        } else {
            // A flip: one bit of a step, or a second bit in a step already hit.
            u32 p = pick(PAGES);
            u32 s = pick(PAGE / STEP);
            if (!once.empty() && pick(2)) {
                // A second bit in a step already hit: beyond the strength.
                std::tie(p, s) = once[pick(u32(once.size()))];
            }
            // Two flipped bits in a step are detected as uncorrectable, but three can look like a
            // single one to a Hamming code, so a step never gets more than two.
            if (o.step_flip_count(p, s) >= 2)
                continue;
            // Four flips in five hit the data, the others one of the step's three ECC bytes.
            u32 byte = pick(5) ? s * STEP + pick(STEP) : PAGE + 40 + 3 * s + pick(3);
            u8 mask = u8(1u << pick(8));
            // Flipping the same bit twice would cancel out in seen(), while step_flip_count would
            // still report two.
            bool clash = false;
            for (auto [b2, m2] : o.flips[p])
                clash |= b2 == byte && (m2 & mask);
            if (clash)
                continue;
            o.flips[p].push_back({byte, mask});
            once.push_back({p, s});
            // The model gets the same flip as the oracle. The expected cache entry stays, because
            // a flip in the array does not reach a copy already read.
            host_nand_inject_flip(&r.model, p, byte, mask);
        }
        // Totals since the start are compared, not differences, so a wrong count shows in the
        // iteration that caused it.
        ASSERT_EQ(mtd->ecc_stats.corrected, o.corrected);
        ASSERT_EQ(mtd->ecc_stats.failed, o.failed);
        ASSERT_EQ(r.chip.pagecache.page, o.cached);
    }
    // The flash holds exactly the oracle's bytes.
    for (u32 p = 0; p < PAGES; ++p)
        ASSERT_EQ(0, memcmp(r.page(p), o.page(p), RAW)) << "page " << p;
    // The answer is derived from the marker bytes, so blocks spoiled by an OOB write must be
    // reported bad as well.
    for (u32 b = 0; b < BLOCKS; ++b)
        EXPECT_EQ(mtd_block_isbad(mtd, loff_t(b) * PPB * PAGE), int(o.bad(b))) << b;
    EXPECT_EQ(r.model.busy_violations, 0u);
    // The run met clean, corrected and uncorrectable reads.
    EXPECT_GT(outcomes[0], 10u);
    // Predicted results were counted, so these limits guard the mix of requests itself: other
    // weights or seeds that seldom reach a kind of result fail here.
    EXPECT_GT(outcomes[-EUCLEAN], 10u);
    EXPECT_GT(outcomes[-EBADMSG], 5u);
}

INSTANTIATE_TEST_SUITE_P(Buses, ModelBased, ::testing::Values(bus_kind::exec, bus_kind::legacy),
                         [](const auto& info) { return info.param == bus_kind::exec ? "ExecOp" : "Legacy"; });

}  // namespace
}  // namespace model_based_test
