// The makers' handling on the chip model: Hynix ID decoding and read-retry
// from its OTP table (majority of copies, complements, counts it cannot
// hold), Micron on-die ECC (mandatory, optional with raw re-reads, the 8-bit
// status), Macronix features, protection and OTP area, Toshiba BENAND and
// decoding, Samsung and ESMT requirements.
#include <orvek/bitops.h>

#include "scan_support.h"

namespace {

using namespace orvek;
using namespace nandtest;

// ---- Hynix ------------------------------------------------------------------

TEST(NandHynix, DecodingOfSixByteIds)
{
    // The expected page sizes fit 2048 << (byte 3 & 3): 0xb0 and 0x30 give 2048, while 0x03 gives
    // 2048 << 3 = 16384. In that last ID bits 4 and 5 are clear, which leaves the smallest block
    // here, 128 KiB.
    struct {
        std::vector<u8> id;
        u32 page, block, oob, strength, step;
        bool scramble;
    } cases[] = {
        // e = 0xb0: bit 7 with t = 3 gives 8 MiB blocks.
        {{0xad, 0xd7, 0x94, 0xb0, 0x44, 0x02}, 2048, 8u << 20, 128, 16, 512, false},
        // e = 0x30 without bit 7: 768 KiB.
        {{0xad, 0xd7, 0x94, 0x30, 0x44, 0x02}, 2048, 768u << 10, 128, 16, 512, false},
        // Device 0xde without JEDEC ID, 16 KiB pages, OOB code 0: 128 * 2.
        {{0xad, 0xde, 0x94, 0x03, 0x44, 0x04}, 16384, 128u << 10, 256, 8, 512, true},
    };
    for (const auto& c : cases) {
        chip_config cfg = id_chip({}, ecc_kind::none);
        // The copy length is fixed at 6, so an ID added to the table must have at least six bytes
        // or the copy reads past its vector.
        memcpy(cfg.g.id, c.id.data(), 6);
        auto r = std::make_unique<rig>(cfg);
        r->prepare();
        ASSERT_EQ(r->scan(), 0);
        EXPECT_EQ(r->mtd()->writesize, c.page);
        EXPECT_EQ(r->mtd()->erasesize, c.block);
        EXPECT_EQ(r->mtd()->oobsize, c.oob);
        EXPECT_EQ(r->chip.base.ecc.requirements.strength, c.strength);
        EXPECT_EQ(r->chip.base.ecc.requirements.step_size, c.step);
        EXPECT_EQ(bool(r->chip.options & NAND_OPT_SCRAMBLE), c.scramble);
        EXPECT_TRUE(r->chip.options & NAND_OPT_BBM_LASTPAGE);
        EXPECT_EQ(r->chip.read_retries, 0);  // no JEDEC ID: no read-retry
    }
}

constexpr unsigned HYNIX_REGS = 8;
// Register addresses in the order the driver must write them. ReadRetryFromTheOtpTable builds its
// expected operation string from this array, so a change of order changes the expected sequence.
constexpr u8 hynix_regs[HYNIX_REGS] = {0xcc, 0xbf, 0xaa, 0xab, 0xcd, 0xad, 0xae, 0xaf};

// The 784-byte OTP layout: 8 copies of each count, then 8 repetitions of
// the values and their complements.
std::vector<u8> hynix_otp(unsigned modes, unsigned regs)
{
    // 784 is the exact fit for 6 modes of 8 registers: 16 count bytes plus 8 repetitions of 48
    // values and 48 complements, 16 + 8 * 96 = 784. Bytes no repetition reaches stay 0xff.
    std::vector<u8> otp(784, 0xff);
    memset(otp.data(), int(modes), 8);
    memset(otp.data() + 8, int(regs), 8);
    unsigned size = modes * regs;
    // The size check stops before a repetition that would run past the vector. With 7 * 8 = 56
    // values a repetition takes 112 bytes, so six fit and the seventh would end at 16 + 7 * 112 =
    // 800.
    for (unsigned k = 0; k < 8 && 16 + 2 * (k + 1) * size <= otp.size(); ++k) {
        for (unsigned v = 0; v < size; ++v) {
            // Value v belongs to mode v / regs and register v % regs, and holds 0x10 + v. All
            // values in a table therefore differ, and a read from a wrong index shows up in the
            // bytes written later.
            otp[16 + 2 * k * size + v] = u8(0x10 + v);
            otp[16 + 2 * k * size + size + v] = u8(~(0x10 + v));
        }
    }
    return otp;
}

TEST(NandHynix, ReadRetryFromTheOtpTable)
{
    // The damaged cases fix where the majority vote gives up: with two mode counts spoiled six
    // equal copies remain and the scan succeeds, with three spoiled only five remain and it fails.
    // The pokes at 16 + 96 * k hit the same value in successive repetitions, as one repetition of
    // 48 values and 48 complements is 96 bytes long.
    struct {
        const char* what;
        std::vector<std::pair<unsigned, u8>> pokes;  // byte, value
        unsigned modes, regs;
        int want;
    } cases[] = {
        {"intact", {}, 6, 8, 0},
        {"mode count copy 0 damaged", {{0, 0x77}}, 6, 8, 0},
        {"copies 0 and 1 damaged", {{0, 0x77}, {1, 0x55}}, 6, 8, 0},
        {"copies 0, 1 and 2 damaged", {{0, 0x77}, {1, 0x55}, {2, 0x33}}, 6, 8, -EIO},
        // Value 0 of mode 0 damaged in five of its direct copies: its
        // complements give it.
        {"direct copies damaged", {{16, 0}, {16 + 96, 0}, {16 + 192, 0}, {16 + 288, 0}, {16 + 384, 0}}, 6, 8, 0},
        // Counts the area and the register list cannot hold.
        {"nine registers", {}, 4, 9, -EINVAL},
        {"56 values", {}, 7, 8, -EINVAL},
    };
    for (const auto& c : cases) {
        console_capture cap;
        auto otp = hynix_otp(c.modes, c.regs);
        // Damage goes in after the table is complete, so the complements still describe the
        // undamaged values.
        for (auto [at, v] : c.pokes)
            otp[at] = v;
        chip_config cfg = id_chip({0xad, 0xd7, 0x94, 0x91, 0x60, 0x44}, ecc_kind::none);
        memcpy(cfg.g.id_jedec, "JEDEC", 5);
        // The configuration gets a pointer into otp. The vector is declared before the rig in the
        // same loop pass, so it is destroyed after it and the pointer stays valid for the whole
        // scan.
        cfg.g.otp = otp.data();
        cfg.g.otp_len = u32(otp.size());
        auto r = std::make_unique<rig>(cfg);
        r->prepare();
        EXPECT_EQ(r->scan(), c.want) << c.what;
        // Checked for the failing tables as well: the refusal has to come after the driver has
        // started talking to the chip about its OTP area, not from an earlier exit that never
        // looked at the counts.
        EXPECT_TRUE(saw_op(*r, "ADDR 38; OUT 1/8")) << c.what;
        // A refused table must leave no manufacturer data behind. The pass ends here because the
        // checks below call the read-retry hook, which is expected only after a successful scan.
        if (c.want) {
            EXPECT_TRUE(cap.has("failed to initialize read-retry infrastructure")) << c.what;
            EXPECT_EQ(r->chip.manufacturer.priv, nullptr) << c.what;
            continue;
        }
        // The tables that scan successfully all have 6 modes, so the constant serves for each of
        // them.
        EXPECT_EQ(r->chip.read_retries, 6) << c.what;
        ASSERT_NE(r->chip.ops.setup_read_retry, nullptr);
        // Mode 2 writes the 8 registers with values 0x20-0x27.
        r->clear_logs();
        // The hook is called directly rather than through a page read, so the test has to select
        // the chip before it and release it afterwards.
        nand_select_target(&r->chip, 0);
        EXPECT_EQ(r->chip.ops.setup_read_retry(&r->chip, 2), 0);
        nand_deselect_target(&r->chip);
        std::string want = "CMD 36";
        for (unsigned j = 0; j < HYNIX_REGS; ++j) {
            char b[32];
            snprintf(b, sizeof b, "; ADDR %02x; OUT 1/8", hynix_regs[j]);
            want += b;
        }
        want += "; CMD 16";
        std::string got;
        // The described operations show only the length of a data phase, as in "OUT 1/8", so the
        // bytes themselves are gathered separately and compared on their own.
        std::vector<u8> written;
        for (const auto& op : r->ops_log) {
            got += (got.empty() ? "" : "; ") + describe(op);
            for (const auto& in : op)
                if (in.type == NAND_OP_DATA_OUT_INSTR)
                    written.insert(written.end(), in.out.begin(), in.out.end());
        }
        EXPECT_EQ(got, want) << c.what;
        std::vector<u8> expect;
        // Mode 2 starts at index 2 * 8 = 16 of the table, so register j must get 0x10 + 16 + j. In
        // the case with spoiled direct copies the damaged value belongs to mode 0, and this check
        // shows that the other modes are unaffected.
        for (unsigned j = 0; j < HYNIX_REGS; ++j)
            expect.push_back(u8(0x10 + 2 * HYNIX_REGS + j));
        EXPECT_EQ(written, expect) << c.what;
    }
}

TEST(NandHynix, OnfiFixupListsModeZero)
{
    auto pages = param_fixture("h27u1g8f2b");
    chip_config cfg = id_chip({0xad, 0xf1, 0x80, 0x1d});
    set_onfi(cfg, pages);
    auto r = std::make_unique<rig>(cfg);
    r->prepare();
    ASSERT_EQ(r->scan(), 0);
    EXPECT_STREQ(r->chip.parameters.model, "H27U1G8F2BTR-BC");
    // 0x1f has bits 0 to 4 set. Bit 0 is the one the test is named for: mode 0 must be listed
    // along with modes 1 to 4.
    EXPECT_EQ(r->chip.parameters.onfi->sdr_timing_modes, 0x1f);
    EXPECT_TRUE(r->chip.options & NAND_OPT_BBM_PAGE1);
}

// ---- Micron -----------------------------------------------------------------

struct micron_case {
    std::unique_ptr<rig> r;
    // Kept beside the rig so that the parameter page bytes last as long as the rig built from
    // them, also after micron_chip has returned.
    std::vector<u8> pages;
};

// Returns a prepared rig that has not been scanned, since some callers expect the scan to fail.
// The callers pass ondie 0 for a chip without on-die ECC, 1 where it can be switched and 2 where
// it is always on. A strength of 8 also selects 128 OOB bytes instead of 64.
micron_case micron_chip(const char* fixture, std::initializer_list<u8> id, u8 ondie, u8 strength, ecc_kind ecc)
{
    micron_case m;
    m.pages = param_fixture(fixture);
    chip_config cfg = id_chip(id, ecc);
    set_onfi(cfg, m.pages);
    cfg.g.ondie_ecc = ondie;
    cfg.g.ondie_strength = strength;
    cfg.g.oobsize = strength == 8 ? 128 : 64;
    m.r = std::make_unique<rig>(cfg);
    m.r->prepare();
    return m;
}

TEST(NandMicron, MandatoryOnDieEccNeedsTheOnDieEngine)
{
    console_capture cap;
    // The chip corrects on its own whatever the host wants, so a request for software Hamming
    // cannot be honoured and the scan has to fail instead of running two codes over the same page.
    auto m = micron_chip("mt29f2g08abaga", {0x2c, 0xda, 0x90, 0x95, 0x06}, 2, 8, ecc_kind::soft_hamming);
    EXPECT_EQ(m.r->scan(), -EINVAL);
    EXPECT_TRUE(cap.has("On-die ECC forcefully enabled, not supported"));
    EXPECT_EQ(m.r->chip.manufacturer.priv, nullptr);
    // Without on-die ECC in the chip it is refused when asked for.
    log_text.clear();
    // The opposite mismatch. The log was emptied just before, so the message looked for below has
    // to come from this second scan.
    auto n = micron_chip("mt29f2g08abaea", {0x2c, 0xda, 0x90, 0x95, 0x06}, 0, 4, ecc_kind::on_die);
    EXPECT_EQ(n.r->scan(), -EINVAL);
    EXPECT_TRUE(cap.has("On-die ECC selected but not supported"));
}

TEST(NandMicron, EightBitStatus)
{
    auto m = micron_chip("mt29f2g08abaga", {0x2c, 0xda, 0x90, 0x95, 0x06}, 2, 8, ecc_kind::on_die);
    rig& r = *m.r;
    ASSERT_EQ(r.scan(), 0);
    EXPECT_EQ(r.chip.ecc.strength, 8);
    EXPECT_EQ(r.chip.ecc.bytes, 16);
    // With on-die ECC that cannot be switched off there is no way to get at uncorrected data, so
    // the raw read hook must be the one that reports lack of support.
    EXPECT_EQ(r.chip.ecc.read_page_raw, nand_read_page_raw_notsupp);
    // The 64 bytes taken off are the ECC bytes of a 2048-byte page: 4 steps of 512 with 16 bytes
    // each.
    EXPECT_EQ(r.mtd()->oobavail, 128u - 2 - 64);
    mtd_device* mtd = r.mtd();
    // The status byte tells a band for the page, not a bit count, so the counter moves by the top
    // of the band: 2 flipped bits count as 3 and 5 count as 6. Of these figures 3 stays below the
    // bitflip threshold, while 6 and 8 reach it and give -EUCLEAN.
    struct {
        std::vector<std::pair<u32, u8>> flips;  // byte, mask on page 64
        u32 corrected;
        u32 failed;
        int ret;
    } cases[] = {
        {{}, 0, 0, 0},
        {{{10, 0x01}, {700, 0x02}}, 3, 0, 0},
        {{{10, 0x0f}, {700, 0x01}}, 6, 0, -EUCLEAN},
        {{{10, 0xff}}, 8, 0, -EUCLEAN},
        // One step beyond 8 bits and another corrected: status 0x09 is an
        // uncorrectable page.
        {{{10, 0xff}, {11, 0x01}, {1000, 0x01}}, 0, 1, -EBADMSG},
    };
    u32 page = 64;
    for (const auto& c : cases) {
        ++page;  // a page of its own, not the one read last
        for (auto [byte, mask] : c.flips)
            host_nand_inject_flip(&r.model, page, byte, mask);
        // The counters run on through the whole test, so each case is judged by the difference
        // from this copy.
        mtd_ecc_stats before = mtd->ecc_stats;
        std::vector<u8> buf(2048);
        size_t retlen;
        EXPECT_EQ(mtd_read(mtd, loff_t(page) * 2048, buf.size(), &retlen, buf.data()), c.ret) << page;
        EXPECT_EQ(mtd->ecc_stats.corrected - before.corrected, c.corrected);
        EXPECT_EQ(mtd->ecc_stats.failed - before.failed, c.failed);
    }

    // A failed return from status mode moves no data: the status byte,
    // uncorrectable here, counts nothing.
    ++page;
    host_nand_inject_flip(&r.model, page, 10, 0xff);
    host_nand_inject_flip(&r.model, page, 11, 0x01);
    std::vector<u8> buf(2048);
    size_t retlen;
    // Rehearsal on the clean neighbour page: a full read is logged to learn the position of the
    // command that leaves status mode. The damaged page itself must not be read here, as that
    // would already count its failure.
    r.ops_log.clear();
    r.ops_seen = 0;
    ASSERT_EQ(mtd_read(mtd, loff_t(page + 1) * 2048, buf.size(), &retlen, buf.data()), 0);
    int exit_at = -1;
    // A lone command 0x00 with no address is the return from status output to data output. A later
    // match replaces an earlier one, so the last such operation of the read is kept.
    for (size_t i = 0; i < r.ops_log.size(); i++)
        if (r.ops_log[i].size() == 1 && r.ops_log[i][0].type == NAND_OP_CMD_INSTR && r.ops_log[i][0].opcode == 0)
            exit_at = int(i);
    ASSERT_GE(exit_at, 0);
    // The operation counter restarts at zero so that the index found in the rehearsal points at
    // the same step of the next read. This holds because both reads cover one whole page and issue
    // the same sequence.
    r.ops_seen = 0;
    r.fail_op_at = exit_at;
    mtd_ecc_stats before = mtd->ecc_stats;
    EXPECT_EQ(mtd_read(mtd, loff_t(page) * 2048, buf.size(), &retlen, buf.data()), -EIO);
    // Switches the fault injection off again.
    r.fail_op_at = -1;
    EXPECT_EQ(mtd->ecc_stats.failed - before.failed, 0u);
}

TEST(NandMicron, FourBitOptionalCountsByRawReRead)
{
    auto m = micron_chip("mt29f1g08abade", {0x2c, 0xf1, 0x80, 0x95, 0x02}, 1, 4, ecc_kind::on_die);
    rig& r = *m.r;
    ASSERT_EQ(r.scan(), 0);
    EXPECT_EQ(r.chip.ecc.strength, 4);
    // On this chip the engine can be switched off, so the ordinary raw read works, in contrast to
    // the chip with mandatory ECC above.
    EXPECT_EQ(r.chip.ecc.read_page_raw, nand_read_page_raw);
    // Turned off between operations.
    EXPECT_EQ(r.model.features[0x90][0], 0);
    mtd_device* mtd = r.mtd();
    auto data = pattern(2048, 3);
    size_t retlen;
    ASSERT_EQ(mtd_write(mtd, 64 * 2048, data.size(), &retlen, data.data()), 0);
    EXPECT_EQ(r.model.features[0x90][0], 0);
    // 3 bits in step 0 and 2 in step 3.
    host_nand_inject_flip(&r.model, 64, 5, 0x07);
    // Offset 3 * 512 + 9 = 1545 puts these two bits in the last step of the page, so that the
    // total and the per-step maximum differ.
    host_nand_inject_flip(&r.model, 64, 3 * 512 + 9, 0x30);
    mtd_ecc_stats before = mtd->ecc_stats;
    std::vector<u8> buf(2048);
    // The request goes through mtd_read_oob instead of mtd_read because only the ops structure can
    // carry the stats pointer that returns max_bitflips.
    mtd_oob_ops ops{};
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.len = buf.size();
    ops.datbuf = buf.data();
    mtd_req_stats stats{};
    ops.stats = &stats;
    EXPECT_EQ(mtd_read_oob(mtd, 64 * 2048, &ops), -EUCLEAN);
    EXPECT_EQ(stats.max_bitflips, 3u);
    // Exact bits are counted here, 3 + 2 = 5, while the maximum is that of the worst step, 3.
    // Comparing the corrected data with a raw re-read makes this possible; the 8-bit status above
    // yields only bands.
    EXPECT_EQ(mtd->ecc_stats.corrected - before.corrected, 5u);
    EXPECT_EQ(buf, data);
    EXPECT_EQ(r.model.features[0x90][0], 0);
}

TEST(NandMicron, MarkersAndRevisionFixup)
{
    auto pages = param_fixture("micron_rev0");
    chip_config cfg = id_chip({0x2c, 0xf1, 0x80, 0x95, 0x04});
    set_onfi(cfg, pages);
    auto r = std::make_unique<rig>(cfg);
    r->prepare();
    ASSERT_EQ(r->scan(), 0);
    // Stops the test before the next line follows the pointer.
    ASSERT_NE(r->chip.parameters.onfi, nullptr);
    EXPECT_EQ(r->chip.parameters.onfi->version, 10);
    EXPECT_TRUE(r->chip.options & NAND_OPT_BBM_PAGE0);
    EXPECT_TRUE(r->chip.options & NAND_OPT_BBM_PAGE1);
    EXPECT_TRUE(test_bit(0x89, r->chip.parameters.set_feature_list));
    EXPECT_TRUE(test_bit(0x90, r->chip.parameters.get_feature_list));
}

// ---- Macronix ---------------------------------------------------------------

TEST(NandMacronix, FeaturesProtectionAndOtp)
{
    // The protection value is what feature 0xa0 holds when the scan looks at it. The first two
    // rows share a fixture, so the presence of the lock hooks depends on that value alone; OTP
    // access and read-retry change with the fixture.
    struct {
        const char* fixture;
        u8 protection;
        bool lock_hooks, otp, retry;
    } cases[] = {
        {"mx30lf1g18ac", 0x38, true, true, false},
        {"mx30lf1g18ac", 0x00, false, true, false},
        {"mx30lf1g28ac", 0x38, true, false, true},
    };
    for (const auto& c : cases) {
        auto pages = param_fixture(c.fixture);
        chip_config cfg = id_chip({0xc2, 0xf1, 0x80, 0x95, 0x02});
        set_onfi(cfg, pages);
        // Set for all rows, also for the one that expects no OTP hooks: their absence has to come
        // from the driver's decision about the chip, not from a model lacking the area.
        cfg.g.otp_area = true;
        auto r = std::make_unique<rig>(cfg);
        r->prepare();
        // Must be set before the scan, because that is when the driver decides whether to install
        // the lock hooks.
        r->model.features[0xa0][0] = c.protection;
        ASSERT_EQ(r->scan(), 0);
        nand_chip& ch = r->chip;
        EXPECT_FALSE(nand_get_set_feature_supported(&ch, ONFI_FEATURE_ADDR_TIMING_MODE, true)) << c.fixture;
        EXPECT_EQ(ch.ops.lock_area != nullptr, c.lock_hooks);
        // The feature bits must agree with the hooks: locking and unlocking go through feature
        // 0xa0, so advertising one without the other would be inconsistent.
        EXPECT_EQ(test_bit(0xa0, ch.parameters.set_feature_list), c.lock_hooks);
        EXPECT_EQ(test_bit(0xa0, ch.parameters.get_feature_list), c.lock_hooks);
        EXPECT_EQ(r->mtd()->_read_user_prot_reg != nullptr, c.otp);
        EXPECT_EQ(ch.read_retries, c.retry ? 6 : 0);
        if (c.lock_hooks) {
            // Unlocking the whole device clears the protection byte and locking it restores 0x38.
            // The order matters, as the byte is 0x38 from the start and a lock that did nothing
            // would otherwise pass.
            EXPECT_EQ(mtd_unlock(r->mtd(), 0, r->mtd()->size), 0);
            EXPECT_EQ(r->model.features[0xa0][0], 0);
            EXPECT_EQ(mtd_lock(r->mtd(), 0, r->mtd()->size), 0);
            EXPECT_EQ(r->model.features[0xa0][0], 0x38);
        }
    }
}

TEST(NandMacronix, RandomizerOnlyWhereBoardChipAndOptionsAllAgree)
{
    // Enabling is permanent and programs page 0: every condition must hold.
    struct {
        // The first row meets all the conditions. Each row after it drops exactly one: the
        // no-subpage option, the chip that offers the randomizer, or the board node that asks for
        // it.
        const char* fixture;
        const char* node;
        bool no_subpage;
        bool enabled;
    } cases[] = {
        {"mx30lf1g28ac_rand", "nand@16", true, true},
        {"mx30lf1g28ac_rand", "nand@16", false, false},
        {"mx30lf1g28ac", "nand@16", true, false},
        {"mx30lf1g28ac_rand", nullptr, true, false},
    };
    for (const auto& c : cases) {
        auto pages = param_fixture(c.fixture);
        chip_config cfg = id_chip({0xc2, 0xf1, 0x80, 0x95, 0x02});
        set_onfi(cfg, pages);
        if (c.no_subpage)
            cfg.options |= NAND_OPT_NO_SUBPAGE_PROG;
        auto r = std::make_unique<rig>(cfg);
        // The node is handed over before the scan; a null name stands for a board without one.
        r->prepare(c.node ? scan_node(c.node) : nullptr);
        console_capture cap;
        ASSERT_EQ(r->scan(), 0) << c.fixture;
        EXPECT_EQ(cap.has("Macronix NAND randomizer enabled"), c.enabled) << c.fixture << " " << c.no_subpage;
        EXPECT_EQ(r->model.features[0xb0][0], c.enabled ? 6 : 0) << c.fixture << " " << c.no_subpage;
        // The programmed first byte of page 0 is the lasting trace of enabling. In the refused
        // cases it must still be 0xff, so a driver that programs first and checks later fails
        // here.
        EXPECT_EQ(r->page(0)[0], c.enabled ? 0x00 : 0xff) << c.fixture << " " << c.no_subpage;
        EXPECT_EQ(test_bit(0xb0, r->chip.parameters.set_feature_list), c.enabled);
    }
}

TEST(NandMacronix, OtpArea)
{
    auto pages = param_fixture("mx30lf1g18ac");
    chip_config cfg = id_chip({0xc2, 0xf1, 0x80, 0x95, 0x02}, ecc_kind::none);
    set_onfi(cfg, pages);
    cfg.g.otp_area = true;
    auto r = std::make_unique<rig>(cfg);
    r->prepare();
    ASSERT_EQ(r->scan(), 0);
    mtd_device* mtd = r->mtd();
    // 30 pages of 2112 bytes, data and OOB together, make the 63360 bytes that the region
    // information reports further down.
    auto content = pattern(30 * 2112, 11);
    memcpy(r->model.otp_pages, content.data(), content.size());
    std::vector<u8> buf(3000);
    size_t retlen = 0;
    // The range crosses two page borders: 112 bytes from page 0, all 2112 of page 1 and 776 of
    // page 2, together 3000. Offsets count the OOB bytes as part of each page.
    ASSERT_EQ(mtd_read_user_prot_reg(mtd, 2000, buf.size(), &retlen, buf.data()), 0);
    EXPECT_EQ(retlen, 3000u);
    EXPECT_EQ(buf, std::vector<u8>(content.begin() + 2000, content.begin() + 5000));
    EXPECT_EQ(r->model.features[0x90][0], 0);  // left OTP mode
    // The ordinary array at pages 2-4 was not touched.
    EXPECT_EQ(r->page(2)[0], 0xff);
    // Past the area: nothing, and no error.
    retlen = 99;
    // The offset equals the size of the area. The 99 put into retlen beforehand shows that the
    // call really stores the zero.
    EXPECT_EQ(mtd_read_user_prot_reg(mtd, 63360, 16, &retlen, buf.data()), 0);
    EXPECT_EQ(retlen, 0u);
    // Writing reaches the OTP pages.
    const u8 w[4] = {1, 2, 3, 4};
    ASSERT_EQ(mtd_write_user_prot_reg(mtd, 2112 * 5 + 10, sizeof w, &retlen, w), 0);
    EXPECT_EQ(retlen, 4u);
    // Programming can only clear bits, and the area already holds a pattern, so the result is the
    // old byte ANDed with the written 1.
    EXPECT_EQ(r->model.otp_pages[2112 * 5 + 10] , u8(content[2112 * 5 + 10] & 1));
    otp_region_info info[2];
    // One region record takes 12 bytes. A buffer of 11 is too small and is refused; the next call
    // offers room for two records and gets one, so retlen is 12.
    EXPECT_EQ(mtd->_get_user_prot_info(mtd, 11, &retlen, info), -EINVAL);
    ASSERT_EQ(mtd->_get_user_prot_info(mtd, sizeof info, &retlen, info), 0);
    EXPECT_EQ(retlen, 12u);
    EXPECT_EQ(info[0].length, 63360u);
    EXPECT_EQ(mtd->_lock_user_prot_reg(mtd, 0, 16), -EOPNOTSUPP);
}

TEST(NandMacronix, NoFeaturesMeansNoProtectionCheck)
{
    console_capture cap;
    // No parameter page is attached, so the chip does not announce the feature commands. The
    // failed protection check must only cost the lock hooks, not the scan.
    chip_config cfg = id_chip({0xc2, 0xf1, 0x80, 0x95, 0x02});
    auto r = std::make_unique<rig>(cfg);
    r->prepare();
    ASSERT_EQ(r->scan(), 0);
    EXPECT_TRUE(cap.has("Block protection check failed"));
    EXPECT_EQ(r->chip.ops.lock_area, nullptr);
}

// ---- Toshiba, Samsung, ESMT ---------------------------------------------------

TEST(NandToshiba, BenandStatusPerStep)
{
    chip_config cfg = id_chip({0x98, 0xf1, 0x80, 0x15, 0xf2, 0x16}, ecc_kind::on_die);
    cfg.g.ecc_status_cmd = true;
    auto r = std::make_unique<rig>(cfg);
    r->prepare();
    ASSERT_EQ(r->scan(), 0);
    nand_chip& c = r->chip;
    EXPECT_EQ(c.ecc.strength, 8);
    // No OOB bytes per step are set aside for ECC, since the chip keeps its code to itself.
    EXPECT_EQ(c.ecc.bytes, 0);
    EXPECT_EQ(r->mtd()->oobsize, 64u);  // the extended-ID size stays
    EXPECT_TRUE(c.options & NAND_OPT_SUBPAGE_READ);
    mtd_device* mtd = r->mtd();
    struct {
        // Steps are 512 bytes, so byte 1031 lies in step 2 and bytes 600 and 601 in step 1. The 9
        // bits there exceed the strength of 8. The clean page at the end shows that a failure
        // leaves nothing behind for the next read.
        std::vector<std::pair<u32, u8>> flips;
        u32 corrected, failed;
        int ret;
    } cases[] = {
        // Steps 0x02, 0x00, 0x05, 0x00: result 5 (below the threshold of
        // 6), corrected + 7.
        {{{3, 0x03}, {1024 + 7, 0x1f}}, 7, 0, 0},
        {{{3, 0x3f}}, 6, 0, -EUCLEAN},
        {{{600, 0xff}, {601, 0x01}}, 0, 1, -EBADMSG},
        {{}, 0, 0, 0},
    };
    u32 page = 70;
    for (const auto& k : cases) {
        ++page;
        for (auto [byte, mask] : k.flips)
            host_nand_inject_flip(&r->model, page, byte, mask);
        mtd_ecc_stats before = mtd->ecc_stats;
        std::vector<u8> buf(2048);
        size_t retlen;
        EXPECT_EQ(mtd_read(mtd, loff_t(page) * 2048, buf.size(), &retlen, buf.data()), k.ret) << page;
        EXPECT_EQ(mtd->ecc_stats.corrected - before.corrected, k.corrected);
        EXPECT_EQ(mtd->ecc_stats.failed - before.failed, k.failed);
    }
    // The exact counts above depend on this per-step status command, so the test makes sure it was
    // used.
    EXPECT_TRUE(saw_op(*r, "CMD 7a"));
}

TEST(NandToshiba, LongBenandPagesTakeTheStatusByte)
{
    // 8 KiB pages: 16 steps, more than the status array holds.
    chip_config cfg = id_chip({0x98, 0xf1, 0x80, 0x17, 0xf2, 0x16}, ecc_kind::on_die);
    cfg.g.ecc_status_cmd = true;
    cfg.g.pagesize = 8192;
    cfg.g.oobsize = 256;
    cfg.g.pages_per_block = 16;
    auto r = std::make_unique<rig>(cfg);
    r->prepare();
    ASSERT_EQ(r->scan(), 0);
    EXPECT_EQ(r->chip.ecc.steps, 16);
    // A single bit in step 9, far below the strength of 8.
    host_nand_inject_flip(&r->model, 20, 5000, 0x01);
    std::vector<u8> buf(8192);
    size_t retlen;
    mtd_ecc_stats before = r->mtd()->ecc_stats;
    EXPECT_EQ(mtd_read(r->mtd(), 20 * 8192, buf.size(), &retlen, buf.data()), -EUCLEAN);
    // The plain status byte says only that something was corrected, not how much. The driver then
    // assumes the threshold itself, so one flipped bit is counted as bitflip_threshold bits and
    // the read returns -EUCLEAN.
    EXPECT_EQ(r->mtd()->ecc_stats.corrected - before.corrected, r->mtd()->bitflip_threshold);
    EXPECT_FALSE(saw_op(*r, "CMD 7a"));
}

TEST(NandMakers, RequirementsFromIdBytes)
{
    // The Toshiba ID differs from the one in BenandStatusPerStep only in byte 4, 0x72 against
    // 0xf2, where bit 7 is clear. The OOB size then becomes 128 instead of staying at 64.
    struct {
        std::vector<u8> id;
        u32 strength, step, oob;
        bool warn;
    } cases[] = {
        // Toshiba 24 nm plain SLC: 128-byte OOB, 8 bits per 512.
        {{0x98, 0xf1, 0x80, 0x15, 0x72, 0x16}, 8, 512, 128, false},
        // Samsung SLC device 0xdc: 1 bit per 512.
        {{0xec, 0xdc, 0x10, 0x95, 0x54}, 1, 512, 64, false},
        // ESMT SLC: byte 4 & 3 = 1 requires 2 bits; 3 is refused.
        {{0xc8, 0xd1, 0x80, 0x95, 0x41}, 2, 512, 64, false},
        {{0xc8, 0xd1, 0x80, 0x95, 0x43}, 0, 0, 64, true},
    };
    for (const auto& c : cases) {
        console_capture cap;
        chip_config cfg = id_chip({}, ecc_kind::none);
        // The IDs have five or six bytes, so the length follows the vector; a fixed 6 would read
        // past the shorter ones.
        memcpy(cfg.g.id, c.id.data(), c.id.size());
        auto r = std::make_unique<rig>(cfg);
        r->prepare();
        ASSERT_EQ(r->scan(), 0);
        EXPECT_EQ(r->chip.base.ecc.requirements.strength, c.strength) << std::hex << int(c.id[0]);
        EXPECT_EQ(r->chip.base.ecc.requirements.step_size, c.step) << std::hex << int(c.id[0]);
        EXPECT_EQ(r->mtd()->oobsize, c.oob) << std::hex << int(c.id[0]);
        // An ESMT code that cannot be decoded leaves strength and step at 0 and logs a warning,
        // but the scan still succeeds.
        EXPECT_EQ(cap.has("Could not get ECC info"), c.warn);
    }
}

}  // namespace
