// ONFI and JEDEC parameter pages on the chip model (pages written by
// param_pages.py with crcmod's CRC-16): the redundant copies, bit-wise
// majority, the extended page, codeword sizes, geometry rounding, and the
// timing records filled from a page.
#include "scan_support.h"

namespace {

using namespace orvek;
using namespace nandtest;

// The CRC is tried on known values first and then on the fixtures, so a failure tells a wrong CRC
// routine from a wrong fixture. An empty input must give back the seed 0x4f4e unchanged.
TEST(NandOnfi, Crc16)
{
    const u8 abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(onfi_crc16(0x4f4e, abc, 3), 0x6b11);
    EXPECT_EQ(onfi_crc16(0x4f4e, abc, 0), 0x4f4e);
    // 254 is the length the CRC covers in an ONFI copy: 256 bytes less the two that hold the CRC
    // itself.
    std::vector<u8> zeros(254);
    EXPECT_EQ(onfi_crc16(0x4f4e, zeros.data(), zeros.size()), 0x3eee);
    // Every copy of the fixtures carries crcmod's CRC.
    for (const char* name : {"mt29f2g08abaea", "s34ml01g1", "mx30lf1g18ac"}) {
        auto p = param_fixture(name);
        ASSERT_EQ(p.size(), 768u) << name;
        for (int copy = 0; copy < 3; ++copy) {
            // The copies lie back to back, 256 bytes apart, which is why 768 bytes are asserted
            // first. The stored CRC has its low byte first, at 254.
            const u8* c = p.data() + 256 * copy;
            EXPECT_EQ(onfi_crc16(0x4f4e, c, 254), u16(c[254] | c[255] << 8)) << name;
        }
    }
    // A JEDEC copy is 512 bytes, so its CRC covers 510 and sits in the last two. Just the first
    // copy is checked here.
    auto j = param_fixture("jedec");
    EXPECT_EQ(onfi_crc16(0x4f4e, j.data(), 510), u16(j[510] | j[511] << 8));
}

// The rig travels with the return code because the chip under test and its logs live inside it;
// dropping it would leave nothing to inspect after the scan.
struct onfi_result {
    int ret;
    std::unique_ptr<rig> r;
};

// Chips of other than 64 or 128 OOB bytes have no software Hamming layout:
// they run without ECC here.
onfi_result scan_with_pages(std::vector<u8>& pages, bool jedec = false,
                            std::initializer_list<u8> id = {0x2c, 0xda}, ecc_kind ecc = ecc_kind::soft_hamming)
{
    chip_config cfg = id_chip(id, ecc);
    if (jedec)
        set_jedec(cfg, pages);
    else
        set_onfi(cfg, pages);
    auto r = std::make_unique<rig>(cfg);
    // Preparing and scanning are separate calls here, so that the scan's own return code reaches
    // the test.
    r->prepare();
    int ret = r->scan();
    return {ret, std::move(r)};
}

TEST(NandOnfi, MicronPageGivesGeometryAndRequirement)
{
    auto pages = param_fixture("mt29f2g08abaea");
    auto [ret, r] = scan_with_pages(pages, false, {0x2c, 0xda, 0x90, 0x95, 0x06});
    ASSERT_EQ(ret, 0);
    nand_chip& c = r->chip;
    EXPECT_STREQ(c.parameters.model, "MT29F2G08ABAEAWP");
    EXPECT_EQ(c.base.memorg.pagesize, 2048u);
    EXPECT_EQ(c.base.memorg.oobsize, 64u);
    EXPECT_EQ(c.base.memorg.pages_per_eraseblock, 64u);
    EXPECT_EQ(c.base.memorg.eraseblocks_per_lun, 2048u);
    EXPECT_EQ(c.base.memorg.planes_per_lun, 2u);
    EXPECT_EQ(c.base.memorg.bits_per_cell, 1u);
    EXPECT_EQ(c.base.ecc.requirements.strength, 4u);
    EXPECT_EQ(c.base.ecc.requirements.step_size, 512u);
    // This one is an ASSERT because the next lines read through the pointer.
    ASSERT_NE(c.parameters.onfi, nullptr);
    EXPECT_EQ(c.parameters.onfi->version, 10);
    // One bit for each SDR timing mode: 0x3f sets bits 0 to 5, so modes 0 to 5 are offered.
    EXPECT_EQ(c.parameters.onfi->sdr_timing_modes, 0x3f);
    EXPECT_EQ(c.parameters.onfi->tPROG, 600);
    EXPECT_TRUE(c.parameters.supports_set_get_features);
    EXPECT_TRUE(nand_get_set_feature_supported(&c, ONFI_FEATURE_ADDR_TIMING_MODE, true));
    // The size follows from the geometry above: 2048 bytes x 64 pages x 2048 blocks = 2^28 bytes,
    // or 256 MiB.
    EXPECT_EQ(r->mtd()->size, 256ull << 20);
}

TEST(NandOnfi, GeometryRoundsDownToPowersOfTwo)
{
    auto pages = param_fixture("odd_geometry");
    auto [ret, r] = scan_with_pages(pages);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(r->chip.base.memorg.pages_per_eraseblock, 64u);
    EXPECT_EQ(r->chip.base.memorg.eraseblocks_per_lun, 4096u);
    // The bad-block limit does not follow the rounding: it stays at 4100, above the 4096 blocks
    // that are left of the rounded count.
    EXPECT_EQ(r->chip.base.memorg.max_bad_eraseblocks_per_lun, 4100u);
}

// Each row flips bits in chosen copies and says whether the page is still found and whether the
// vote was needed. One intact copy is enough without a vote. With every copy damaged, the vote
// recovers a bit as long as two of the three copies still agree on its right value.
TEST(NandOnfi, DamagedCopies)
{
    console_capture cap;
    const auto good = param_fixture("s34ml01g1");
    struct {
        const char* what;
        std::vector<std::pair<int, int>> flips;  // (copy, byte) with bit 0x04 flipped
        bool found;
        bool majority;
    } cases[] = {
        {"first copy damaged", {{0, 80}}, true, false},
        {"all damaged in different bits", {{0, 80}, {1, 84}, {2, 92}}, true, true},
        {"two damaged in the same bit", {{0, 80}, {1, 80}, {2, 10}}, false, true},
    };
    for (const auto& c : cases) {
        // The capture spans the whole loop, so messages of the row before must go or they would
        // satisfy this row's checks.
        log_text.clear();
        auto pages = good;
        for (auto [copy, byte] : c.flips)
            pages[size_t(256 * copy + byte)] ^= 0x04;
        auto [ret, r] = scan_with_pages(pages, false, {0x01, 0xf1, 0x00, 0x1d});
        // The scan succeeds in all three rows: an unusable parameter page is no error, and the
        // chip is then identified by its ID bytes.
        ASSERT_EQ(ret, 0) << c.what;
        EXPECT_EQ(r->chip.parameters.onfi != nullptr, c.found) << c.what;
        EXPECT_EQ(cap.has("trying bit-wise majority to recover it"), c.majority) << c.what;
        // The failure message belongs to the row where the vote was tried and did not help, not to
        // rows that never voted.
        EXPECT_EQ(cap.has("ONFI parameter recovery failed, aborting"), c.majority && !c.found) << c.what;
        if (c.found) {
            EXPECT_STREQ(r->chip.parameters.model, "S34ML01G100TF100") << c.what;
            EXPECT_EQ(r->chip.base.memorg.pagesize, 2048u) << c.what;
        } else {
            // The device-ID row and AMD's decoding of the ID bytes apply.
            EXPECT_STREQ(r->chip.parameters.model, "NAND 128MiB 3,3V 8-bit") << c.what;
        }
    }
}

TEST(NandOnfi, EccRequirementSources)
{
    console_capture cap;
    {
        // ONFI 2.1 with the requirement in the extended page.
        auto pages = param_fixture("onfi_ext");
        auto [ret, r] = scan_with_pages(pages, false, {0x2c, 0xda}, ecc_kind::none);
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(r->chip.parameters.onfi->version, 21);
        EXPECT_EQ(r->chip.base.ecc.requirements.strength, 40u);
        EXPECT_EQ(r->chip.base.ecc.requirements.step_size, 1024u);
        // The extended page follows the three 256-byte copies, at column 768 = 0x0300, sent low
        // byte first as 00 03.
        EXPECT_TRUE(saw_op(*r, "CMD 05; ADDR 00 03"));
        EXPECT_FALSE(cap.has("Failed to detect ONFI extended param page"));
    }
    {
        // A damaged extended page leaves the requirement unset.
        auto pages = param_fixture("onfi_ext");
        // 768 skips the three ordinary copies, so they stay intact and just the extended page is
        // damaged. The scan still succeeds, with strength 0 for an unknown requirement.
        pages[768 + 40] ^= 1;
        log_text.clear();
        auto [ret, r] = scan_with_pages(pages, false, {0x2c, 0xda}, ecc_kind::none);
        ASSERT_EQ(ret, 0);
        EXPECT_TRUE(cap.has("Failed to detect ONFI extended param page"));
        EXPECT_EQ(r->chip.base.ecc.requirements.strength, 0u);
    }
    {
        // ONFI 1.0 never reads the extended page.
        auto pages = param_fixture("onfi10_noecc");
        log_text.clear();
        auto [ret, r] = scan_with_pages(pages);
        ASSERT_EQ(ret, 0);
        EXPECT_TRUE(cap.has("Could not retrieve ONFI ECC requirements"));
        // No column change in the log proves that the extended page was not even tried.
        EXPECT_FALSE(saw_op(*r, "CMD 05"));
    }
}

// The first part compares a usable codeword size with an invalid one: the invalid size costs the
// ECC requirement, which stays 0/0, while geometry and the scan's result are unaffected.
TEST(NandJedec, PageAndCodewordSizes)
{
    console_capture cap;
    struct {
        const char* fixture;
        u32 strength, step;
        bool invalid;
    } cases[] = {{"jedec", 40, 1024, false}, {"jedec_cw8", 0, 0, true}};
    for (const auto& c : cases) {
        log_text.clear();
        auto pages = param_fixture(c.fixture);
        auto [ret, r] = scan_with_pages(pages, true, {0xec, 0xd3}, ecc_kind::none);
        ASSERT_EQ(ret, 0) << c.fixture;
        EXPECT_EQ(r->chip.parameters.onfi, nullptr);
        EXPECT_EQ(r->chip.base.memorg.pagesize, 4096u);
        EXPECT_EQ(r->chip.base.memorg.oobsize, 224u);
        EXPECT_EQ(r->chip.base.memorg.planes_per_lun, 2u);
        EXPECT_EQ(r->chip.base.ecc.requirements.strength, c.strength) << c.fixture;
        EXPECT_EQ(r->chip.base.ecc.requirements.step_size, c.step) << c.fixture;
        EXPECT_EQ(cap.has("Invalid codeword size"), c.invalid) << c.fixture;
        EXPECT_TRUE(r->chip.parameters.supports_read_cache);
    }
    // All three copies damaged: no majority for JEDEC.
    auto pages = param_fixture("jedec");
    // The copies are 512 bytes apart and are damaged at bytes 80, 81 and 82. No two share a wrong
    // bit, so a vote would have recovered the page; the failure expected below shows that none is
    // held.
    for (int copy = 0; copy < 3; ++copy)
        pages[size_t(512 * copy + 80 + copy)] ^= 1;
    log_text.clear();
    auto [ret, r] = scan_with_pages(pages, true, {0xec, 0xd3, 0x00, 0x95});
    ASSERT_EQ(ret, 0);
    EXPECT_TRUE(cap.has("Could not find valid JEDEC parameter page; aborting"));
    EXPECT_STREQ(r->chip.parameters.model, "NAND 1GiB 3,3V 8-bit");
}

TEST(NandTimings, ModesAndFilling)
{
    // Each built-in mode is its own closest mode.
    for (unsigned m = 0; m < 6; ++m) {
        EXPECT_EQ(onfi_find_closest_sdr_mode(onfi_sdr_timings(m)), m);
        EXPECT_EQ(onfi_find_closest_nvddr_mode(onfi_nvddr_timings(m)), m);
    }
    // A mode 4 record with tWHR of 60 ns is still mode 4; a mode 2 record
    // with a slower tRC drops to mode 1; a mode 4 record with that tRC
    // fits nothing, since mode 1 has no tRLOH.
    nand_sdr_timings t = *onfi_sdr_timings(4);
    // The records count in picoseconds, so 60 ns is 60000.
    t.tWHR_min = 60000;
    EXPECT_EQ(onfi_find_closest_sdr_mode(&t), 4u);
    t.tRC_min = 40000;
    EXPECT_EQ(onfi_find_closest_sdr_mode(&t), 0u);
    t = *onfi_sdr_timings(2);
    // 40 ns is longer than mode 2's own 35 ns, checked below, so mode 2 no longer fits.
    t.tRC_min = 40000;
    EXPECT_EQ(onfi_find_closest_sdr_mode(&t), 1u);
    EXPECT_EQ(onfi_sdr_timings(2)->tRC_min, 35000u);
    EXPECT_EQ(onfi_nvddr_timings(4)->tCAH_min, 2500u);
    EXPECT_EQ(onfi_nvddr_timings(5)->tDQSQ_max, 850u);

    // A zeroed chip has no ONFI parameters, so the first fill must use the default maximum of
    // 65535 us, which is 65535000000 ps and needs 64 bits.
    nand_chip chip{};
    nand_interface_config conf{};
    onfi_fill_interface_config(&chip, &conf, NAND_SDR_IFACE, 3);
    EXPECT_EQ(conf.timing_mode, 3u);
    EXPECT_EQ(conf.timings.sdr.tPROG_max, 65535000000ull);
    onfi_params p{};
    // The page gives tPROG, tBERS and tR in microseconds and tCCS in nanoseconds, while the
    // records hold picoseconds: 600 becomes 600000000, but 100 for tCCS becomes 100000.
    p.tPROG = 600;
    p.tBERS = 3000;
    p.tR = 25;
    p.tCCS = 100;
    p.fast_tCAD = true;
    // The chip merely points at the local record, which has to outlive the fills below.
    chip.parameters.onfi = &p;
    onfi_fill_interface_config(&chip, &conf, NAND_SDR_IFACE, 3);
    EXPECT_EQ(conf.timings.sdr.tPROG_max, 600000000ull);
    EXPECT_EQ(conf.timings.sdr.tBERS_max, 3000000000ull);
    EXPECT_EQ(conf.timings.sdr.tR_max, 25000000ull);
    EXPECT_EQ(conf.timings.sdr.tCCS_min, 100000u);
    onfi_fill_interface_config(&chip, &conf, NAND_NVDDR_IFACE, 1);
    EXPECT_EQ(conf.type, NAND_NVDDR_IFACE);
    // The 25 ns come from the fast_tCAD flag set above.
    EXPECT_EQ(conf.timings.nvddr.tCAD_min, 25000u);
    EXPECT_EQ(nand_get_reset_interface_config()->timings.sdr.tRST_max, 250000000000ull);
}

}  // namespace
