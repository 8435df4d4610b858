// Software Hamming ECC: the code of a step against a Python rendering of
// its definition, correction of every single flipped bit in the data and in
// the code, refusal of two flipped bits, and the engine's set-up.
#include <array>

#include <orvek/mtd/nand-ecc-sw-hamming.h>

#include "nand_support.h"
#include "support/python_oracle.h"

namespace {

using namespace orvek;
using namespace nandtest;

struct step_case {
    u32 size;
    bool sm;
};
const step_case step_cases[] = {{256, false}, {256, true}, {512, false}, {512, true}};

std::array<u8, 3> code_of(const std::vector<u8>& d, u32 size, bool sm)
{
    std::array<u8, 3> c{};
    // The helper returns a value, so a fatal assertion cannot be used here; a failed calculation
    // is recorded and the zeroed code is returned.
    EXPECT_EQ(ecc_sw_hamming_calculate(d.data(), size, c.data(), sm), 0);
    return c;
}

// Each parity covers an even number of bits, so all zeros and all ones both give parity 0, and the
// code is stored inverted. An erased page, whose OOB reads 0xff too, therefore passes as free of
// errors.
TEST(Hamming, ErasedAndZeroStepsHaveTheAllOnesCode)
{
    for (const step_case& sc : step_cases) {
        for (u8 fill : {u8(0xff), u8(0x00)}) {
            std::vector<u8> d(sc.size, fill);
            auto c = code_of(d, sc.size, sc.sm);
            EXPECT_EQ(c, (std::array<u8, 3>{0xff, 0xff, 0xff})) << sc.size << " fill " << int(fill);
        }
    }
}

TEST(Hamming, CodesOfRandomStepsEqualTheDefinition)
{
    std::vector<std::string> requests;
    std::vector<std::array<u8, 3>> ours;
    // The step case repeats every 4 seeds and the sparse data every 5, so 40 seeds meet each
    // pairing and give each of the four cases two sparse steps.
    for (u32 seed = 0; seed < 40; ++seed) {
        const step_case& sc = step_cases[seed % 4];
        auto d = pattern(sc.size, seed + 7);
        // Positions divisible by 37 keep their pattern byte, which leaves 7 such bytes in a
        // 256-byte step and 14 in a 512-byte one.
        if (seed % 5 == 0)  // a sparse step: a few bytes differ from 0xff
            for (size_t i = 0; i < d.size(); ++i)
                d[i] = i % 37 ? 0xff : d[i];
        // One request is the size, the flag as 1 or 0, and the data in hex, separated by spaces.
        requests.push_back(std::to_string(sc.size) + " " + (sc.sm ? "1 " : "0 ") +
                           testsupport::oracle_hex(d.data(), d.size()));
        ours.push_back(code_of(d, sc.size, sc.sm));
    }
    // All requests go to the oracle in one call, and answers are matched to our codes by index, so
    // both lists must be filled in the same order.
    auto expected = testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_HAMMING_ORACLE, requests);
    for (size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(testsupport::oracle_hex(ours[i].data(), 3), expected[i]) << "request " << i;
}

TEST(Hamming, EverySingleDataBitFlipIsCorrected)
{
    for (const step_case& sc : step_cases) {
        auto d = pattern(sc.size, sc.size + sc.sm);
        auto stored = code_of(d, sc.size, sc.sm);
        for (u32 bit = 0; bit < sc.size * 8; ++bit) {
            auto bad = d;
            // Bit numbers run upwards from the low bit of byte 0: bit 13 is bit 5 of byte 1.
            bad[bit / 8] ^= u8(1u << (bit % 8));
            auto calc = code_of(bad, sc.size, sc.sm);
            // The stored code comes before the one calculated from the damaged data. The result is
            // the number of corrected bits, and the repair is made in the buffer itself.
            ASSERT_EQ(ecc_sw_hamming_correct(bad.data(), stored.data(), calc.data(), sc.size, sc.sm), 1)
                << sc.size << " sm " << sc.sm << " bit " << bit;
            ASSERT_EQ(bad, d) << "bit " << bit;
        }
    }
}

TEST(Hamming, EverySingleCodeBitFlipLeavesTheDataAlone)
{
    for (const step_case& sc : step_cases) {
        auto d = pattern(sc.size, 99);
        auto stored = code_of(d, sc.size, sc.sm);
        for (u32 bit = 0; bit < 24; ++bit) {
            auto read = stored;
            read[bit / 8] ^= u8(1u << (bit % 8));
            auto data = d;
            // The data is intact, so the calculated code equals the original one and the damaged
            // copy plays the code read from the chip. The flip still counts as one correction
            // although no data byte changes.
            EXPECT_EQ(ecc_sw_hamming_correct(data.data(), read.data(), stored.data(), sc.size, sc.sm), 1)
                << sc.size << " code bit " << bit;
            EXPECT_EQ(data, d);
        }
    }
    // In a 256-byte step the two low COL bits are constant: both differing
    // is not a single flip, and is reported.
    auto d = pattern(256, 5);
    auto stored = code_of(d, 256, false);
    auto read = stored;
    // Both low bits of the third byte are flipped, a difference that fits neither a single data
    // bit nor a single code bit.
    read[2] ^= 0x03;
    console_capture log;
    EXPECT_EQ(ecc_sw_hamming_correct(d.data(), read.data(), stored.data(), 256, false), -EBADMSG);
    EXPECT_TRUE(log.has("ecc_sw_hamming_correct: uncorrectable ECC error"));
}

TEST(Hamming, TwoFlippedDataBitsAreRefused)
{
    // Some two million refusals per flag value follow, and each would otherwise print its error.
    quiet_log quiet;
    // Every pair for 256-byte steps; a sample for 512-byte steps.
    // The code is linear in the data, so the code of a step with bits a and
    // b flipped is that of a flipped, of b flipped and of the step combined.
    for (bool sm : {false, true}) {
        auto d = pattern(256, 3 + sm);
        auto stored = code_of(d, 256, sm);
        // Codes of the step with one bit flipped, indexed by bit. Computing them once spares a
        // full calculation for each of the 2048 * 2047 / 2 = 2096128 pairs.
        std::vector<std::array<u8, 3>> single(2048);
        for (u32 a = 0; a < 2048; ++a) {
            auto bad = d;
            bad[a / 8] ^= u8(1u << (a % 8));
            single[a] = code_of(bad, 256, sm);
        }
        auto scratch = d;
        for (u32 a = 0; a < 2048; ++a) {
            for (u32 b = a + 1; b < 2048; ++b) {
                // The XOR of three codes cancels the doubled data and inversion terms, leaving the
                // code of the step with both bits flipped.
                std::array<u8, 3> calc;
                for (int i = 0; i < 3; ++i)
                    calc[i] = u8(single[a][i] ^ single[b][i] ^ stored[i]);
                int r = ecc_sw_hamming_correct(scratch.data(), stored.data(), calc.data(), 256, sm);
                // The first wrong answer ends the test, since a fault here could otherwise report
                // millions of pairs.
                if (r != -EBADMSG) {
                    ADD_FAILURE() << "bits " << a << ", " << b << " gave " << r;
                    return;
                }
            }
        }
        // The linearity itself, on a few pairs computed directly.
        for (u32 a : {0u, 77u, 2047u}) {
            auto bad = d;
            bad[a / 8] ^= u8(1u << (a % 8));
            bad[100] ^= 0x04;
            auto direct = code_of(bad, 256, sm);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(direct[i], u8(single[a][i] ^ single[100 * 8 + 2][i] ^ stored[i]));
        }
    }
    for (bool sm : {false, true}) {
        auto d = pattern(512, 11 + sm);
        auto stored = code_of(d, 512, sm);
        // Four pattern bytes make one pair: two bytes form a 16-bit number, taken modulo the 4096
        // bits of a step. As 65536 is a multiple of 4096, the reduction favours no bit.
        auto picks = pattern(4000 * 4, 17 + sm);
        for (u32 i = 0; i < 4000; ++i) {
            u32 a = (u32(picks[4 * i]) << 8 | picks[4 * i + 1]) % 4096;
            u32 b = (u32(picks[4 * i + 2]) << 8 | picks[4 * i + 3]) % 4096;
            // Flipping the same bit twice restores the data, so there would be no error to refuse.
            if (a == b)
                continue;
            auto bad = d;
            bad[a / 8] ^= u8(1u << (a % 8));
            bad[b / 8] ^= u8(1u << (b % 8));
            auto calc = code_of(bad, 512, sm);
            ASSERT_EQ(ecc_sw_hamming_correct(bad.data(), stored.data(), calc.data(), 512, sm), -EBADMSG)
                << a << ", " << b;
        }
    }
}

TEST(Hamming, AnyOtherStepSizeIsTheFiveTwelveByteCode)
{
    auto d = pattern(512, 1);
    // The buffer holds 512 bytes, so the call with size 1024 depends on the calculation reading no
    // further than that.
    EXPECT_EQ(code_of(d, 1024, false), code_of(d, 512, false));
}

// The generic engine on a bare device of the given page and OOB sizes.
struct engine_device {
    nanddev nand{};
    // A user step of 0 stands for no request and leaves the choice to the engine.
    explicit engine_device(u32 pagesize, u32 oobsize, u32 user_step = 0)
    {
        nand.memorg = {1, pagesize, oobsize, 64, 16, 0, 1, 1, 1};
        nand.mtd.writesize = pagesize;
        nand.mtd.oobsize = oobsize;
        nand.ecc.user_conf.step_size = user_step;
    }
    // Runs in the refused cases too, so the cleanup has to cope with a context whose
    // initialisation failed.
    ~engine_device() { nand_ecc_sw_hamming_cleanup_ctx(&nand); }
};

TEST(HammingEngine, LargePageWithoutLayoutGetsTheHammingLayout)
{
    engine_device dev(2048, 64);
    ASSERT_EQ(nand_ecc_sw_hamming_init_ctx(&dev.nand), 0);
    EXPECT_EQ(dev.nand.mtd.ooblayout, nand_get_large_page_hamming_ooblayout());
    // With no step requested the engine takes 256 bytes: 2048 / 256 = 8 steps of 3 code bytes make
    // 24, which fill OOB bytes 40 to 63.
    EXPECT_EQ(dev.nand.ecc.ctx.nsteps, 8u);
    EXPECT_EQ(dev.nand.ecc.ctx.total, 24u);
    EXPECT_EQ(dev.nand.ecc.ctx.conf.strength, 1u);
    mtd_oob_region r;
    ASSERT_EQ(mtd_ooblayout_ecc(&dev.nand.mtd, 0, &r), 0);
    EXPECT_EQ(r.offset, 40u);
    EXPECT_EQ(r.length, 24u);
}

TEST(HammingEngine, StepSizeAndOobSizeChoices)
{
    // A requested step of 1024 is replaced by 256, while 512 is kept. A 2048-byte page with 32 OOB
    // bytes has no layout to use and is refused.
    struct {
        u32 page, oob, user_step;
        int ret;
        u32 step;
    } cases[] = {
        {2048, 64, 1024, 0, 256},
        {2048, 64, 512, 0, 512},
        {512, 16, 0, 0, 256},
        {2048, 32, 256, -ENOTSUPP, 0},
    };
    for (const auto& c : cases) {
        engine_device dev(c.page, c.oob, c.user_step);
        EXPECT_EQ(nand_ecc_sw_hamming_init_ctx(&dev.nand), c.ret) << c.oob;
        if (!c.ret) {
            EXPECT_EQ(dev.nand.ecc.ctx.conf.step_size, c.step);
        }
    }
}

TEST(HammingEngine, WriteThenReadCorrectsAFlipAndCounts)
{
    // A 512-byte page makes two steps of 256 bytes, and its 16 OOB bytes select the small-page
    // layout.
    engine_device dev(512, 16);
    ASSERT_EQ(nand_ecc_sw_hamming_init_ctx(&dev.nand), 0);
    auto data = pattern(512, 42);
    std::vector<u8> oob(16, 0xff);
    nand_page_io_req req{};
    req.type = NAND_PAGE_WRITE;
    req.datalen = 512;
    req.databuf = data.data();
    req.ooblen = 16;
    req.oobbuf = oob.data();
    // Prepare and finish enclose the transfer. No chip is involved, so the OOB buffer itself
    // stands for what would be programmed.
    ASSERT_EQ(nand_ecc_sw_hamming_prepare_io_req(&dev.nand, &req), 0);
    ASSERT_EQ(nand_ecc_sw_hamming_finish_io_req(&dev.nand, &req), 0);
    // The codes sit in the small-page ECC regions: bytes 0-3 and 6-7.
    u8 c0[3], c1[3];
    ecc_sw_hamming_calculate(data.data(), 256, c0, false);
    ecc_sw_hamming_calculate(data.data() + 256, 256, c1, false);
    // Six code bytes run through the two regions in order: the first takes c0 and one byte of c1,
    // the second the remaining two. Bytes 4 and 5 belong to neither and keep their 0xff.
    const u8 placed[] = {c0[0], c0[1], c0[2], c1[0], 0xff, 0xff, c1[1], c1[2]};
    EXPECT_EQ(0, memcmp(oob.data(), placed, sizeof placed));
    auto read = data;
    // Byte 300 lies in the second step, at its offset 44, so the correction must use c1 and the
    // right part of the buffer.
    read[300] ^= 0x10;
    // The new request reads the damaged copy together with the OOB filled by the write.
    req = {};
    req.type = NAND_PAGE_READ;
    req.datalen = 512;
    req.databuf = read.data();
    req.ooblen = 16;
    req.oobbuf = oob.data();
    ASSERT_EQ(nand_ecc_sw_hamming_prepare_io_req(&dev.nand, &req), 0);
    EXPECT_EQ(nand_ecc_sw_hamming_finish_io_req(&dev.nand, &req), 1);
    EXPECT_EQ(read, data);
    EXPECT_EQ(dev.nand.mtd.ecc_stats.corrected, 1u);
    EXPECT_EQ(dev.nand.mtd.ecc_stats.failed, 0u);
}

TEST(HammingEngine, BchEntriesRefuse)
{
    nand_chip chip{};
    chip.ecc.size = 512;
    chip.ecc.strength = 4;
    // The refusal comes after the chip's settings have been copied: the algorithm and the strength
    // of 4 are in the user configuration even though the call failed.
    EXPECT_EQ(rawnand_sw_bch_init(&chip), -ENOTSUPP);
    EXPECT_EQ(chip.base.ecc.user_conf.algo, NAND_ECC_ALGO_BCH);
    EXPECT_EQ(chip.base.ecc.user_conf.strength, 4u);
    EXPECT_EQ(rawnand_sw_bch_correct(&chip, nullptr, nullptr, nullptr), -ENOTSUPP);
}

}  // namespace
