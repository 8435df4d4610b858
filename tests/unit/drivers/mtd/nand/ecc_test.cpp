// The ECC framework: user settings from the device tree, engine selection
// and the on-host registry, the three OOB layouts, the strength check, the
// bounce-buffer request tweaking and the choice of a step size and strength
// from a controller's capabilities.
#include <orvek/err.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>

#include "nand_support.h"

namespace {

using namespace orvek;
using namespace nandtest;

// The name is appended to "/nand-tests/", so "nand@1" resolves to /nand-tests/nand@1. A missing
// node is a non-fatal failure: null goes back to the caller and the test carries on with it.
device_node* test_node(const char* name)
{
    device_node* np = of_find_node_by_path((std::string("/nand-tests/") + name).c_str());
    EXPECT_NE(np, nullptr) << name;
    return np;
}

TEST(EccUserConfig, PropertiesOfTheNode)
{
    // Each row holds the complete settings expected after parsing. A step size or flags value of 0
    // stands for a setting that stayed at its zeroed start.
    struct {
        const char* node;
        nand_ecc_props want;
    } cases[] = {
        {"nand@1", {NAND_ECC_ENGINE_TYPE_SOFT, NAND_ECC_PLACEMENT_INTERLEAVED, NAND_ECC_ALGO_HAMMING, 8, 512,
                    NAND_ECC_MAXIMIZE_STRENGTH}},
        // 0xffffffff leaves the strength as it was (3 here).
        {"nand@2", {NAND_ECC_ENGINE_TYPE_NONE, NAND_ECC_PLACEMENT_UNKNOWN, NAND_ECC_ALGO_UNKNOWN, 3, 0, 0}},
        {"nand@3", {NAND_ECC_ENGINE_TYPE_ON_DIE, NAND_ECC_PLACEMENT_OOB, NAND_ECC_ALGO_BCH, 3, 0, 0}},
        {"nand@4", {NAND_ECC_ENGINE_TYPE_ON_HOST, NAND_ECC_PLACEMENT_UNKNOWN, NAND_ECC_ALGO_RS, 3, 0, 0}},
        {"nand@5", {NAND_ECC_ENGINE_TYPE_INVALID, NAND_ECC_PLACEMENT_UNKNOWN, NAND_ECC_ALGO_UNKNOWN, 3, 0, 0}},
    };
    for (const auto& c : cases) {
        nanddev nand{};
        nand.mtd.dev.of_node = test_node(c.node);
        // The strength starts at a non-zero value so that "left alone" and "cleared" give
        // different results: nand@1 must replace the 3 by 8, while the other nodes must keep it.
        nand.ecc.user_conf.strength = 3;
        of_get_nand_ecc_user_config(&nand);
        const nand_ecc_props& u = nand.ecc.user_conf;
        EXPECT_EQ(u.engine_type, c.want.engine_type) << c.node;
        EXPECT_EQ(u.placement, c.want.placement) << c.node;
        EXPECT_EQ(u.algo, c.want.algo) << c.node;
        EXPECT_EQ(u.strength, c.want.strength) << c.node;
        EXPECT_EQ(u.step_size, c.want.step_size) << c.node;
        EXPECT_EQ(u.flags, c.want.flags) << c.node;
    }
}

// An on-host engine of the test, registered for one test.
int host_engine_init_calls;
int host_engine_init(nanddev*)
{
    // The counter is a global shared by the users of host_engine_ops, so a test that checks it has
    // to zero it first.
    host_engine_init_calls++;
    return 0;
}
// The remaining hooks stay null, so this engine suits tests that go no further than registration,
// lookup and initialisation.
constexpr nand_ecc_engine_ops host_engine_ops = {.init_ctx = host_engine_init};

TEST(EccEngines, SelectionByEngineType)
{
    // Software Hamming from the node; a software BCH request finds none.
    nanddev soft{};
    soft.mtd.dev.of_node = test_node("nand@1");
    soft.mtd.writesize = 2048;
    soft.mtd.oobsize = 64;
    // The page and OOB sizes repeat those of the MTD record above; the two descriptions of the
    // chip have to agree.
    soft.memorg = {1, 2048, 64, 64, 16, 0, 1, 1, 1};
    ASSERT_EQ(nanddev_ecc_engine_init(&soft), 0);
    EXPECT_EQ(soft.ecc.engine, nand_ecc_sw_hamming_get_engine());
    // The 512 comes from the node's own step size, which shows that initialisation parsed the user
    // settings before setting up the engine.
    EXPECT_EQ(soft.ecc.ctx.conf.step_size, 512u);
    nanddev_ecc_engine_cleanup(&soft);
    // Clearing the whole ECC state after the cleanup drops the chosen engine and the node's
    // settings. With no algorithm from the user, the default of BCH decides the next lookup.
    soft.ecc = {};
    soft.ecc.defaults.algo = NAND_ECC_ALGO_BCH;
    soft.ecc.user_conf.algo = 0;
    EXPECT_EQ(nand_ecc_get_sw_engine(&soft), nullptr);

    // No engine at all.
    nanddev none{};
    none.mtd.dev.of_node = test_node("nand@2");
    // Asking for no engine is a success, so a zero return does not prove that an engine pointer is
    // present.
    EXPECT_EQ(nanddev_ecc_engine_init(&none), 0);
    EXPECT_EQ(none.ecc.engine, nullptr);

    // On-die: the chip's own engine.
    nand_ecc_engine ondie{};
    ondie.ops = &host_engine_ops;
    nanddev die{};
    die.mtd.dev.of_node = test_node("nand@3");
    // The chip supplies this engine itself, so no registration is needed. Initialisation must pick
    // up exactly this pointer and run its init_ctx once.
    die.ecc.ondie_engine = &ondie;
    host_engine_init_calls = 0;
    EXPECT_EQ(nanddev_ecc_engine_init(&die), 0);
    EXPECT_EQ(die.ecc.engine, &ondie);
    EXPECT_EQ(host_engine_init_calls, 1);

    // Type neither set nor defaulted.
    nanddev plain{};
    plain.mtd.dev.of_node = test_node("nand@5");
    // The node yields an invalid type and the zeroed defaults offer nothing to fall back on, so
    // this is an error, unlike the explicit request for no engine above.
    EXPECT_EQ(nanddev_ecc_engine_init(&plain), -EINVAL);
}

TEST(EccEngines, OnHostLookupDefersUntilTheEngineExists)
{
    // The steps depend on their order: the first lookup needs a registry that is still empty,
    // because once any engine is registered the same node gives a deferral instead of null.
    nanddev nand{};
    nand.mtd.dev.of_node = test_node("nand@4");
    // An empty registry finds none.
    EXPECT_EQ(nand_ecc_get_on_host_hw_engine(&nand), nullptr);
    // The platform device is allocated but not added. It merely gives the engine a device to point
    // at, one that does not belong to the node which nand@4 refers to.
    platform_device* pdev = platform_device_alloc("test-ecc-engine", PLATFORM_ID_NONE);
    ASSERT_NE(pdev, nullptr);
    nand_ecc_engine other{};
    other.dev = &pdev->dev;
    other.ops = &host_engine_ops;
    ASSERT_EQ(nand_ecc_register_on_host_hw_engine(&other), 0);
    // Registering the same engine twice is harmless and reports success, and the test balances
    // both calls with a single unregistration.
    EXPECT_EQ(nand_ecc_register_on_host_hw_engine(&other), 0);  // already there
    EXPECT_EQ(nand_ecc_register_on_host_hw_engine(nullptr), -EINVAL);
    // The phandle's node has no platform device: try again later.
    EXPECT_EQ(nand_ecc_get_on_host_hw_engine(&nand), ERR_PTR<nand_ecc_engine>(-EPROBE_DEFER));
    // The deferral passes through engine initialisation unchanged, so a driver can return it from
    // its probe and be tried again.
    EXPECT_EQ(nanddev_ecc_engine_init(&nand), -EPROBE_DEFER);
    // A node without the property finds none.
    nanddev plain{};
    plain.mtd.dev.of_node = test_node("nand@5");
    EXPECT_EQ(nand_ecc_get_on_host_hw_engine(&plain), nullptr);
    // The engine lives on this test's stack and points into the platform device. It must leave the
    // registry before the function returns and before the device reference is dropped, or the list
    // would hold a dangling pointer.
    EXPECT_EQ(nand_ecc_unregister_on_host_hw_engine(&other), 0);
    EXPECT_EQ(nand_ecc_unregister_on_host_hw_engine(nullptr), -EINVAL);
    platform_device_put(pdev);
}

// A bare MTD record with the given OOB size and ECC total.
struct layout_device {
    nanddev nand{};
    // These two values are all that the layout callbacks are given to work with; everything else
    // in the record stays zero.
    layout_device(u32 oobsize, u32 total)
    {
        nand.mtd.oobsize = oobsize;
        nand.ecc.ctx.total = total;
    }
};

// Collects (offset, length) pairs by asking for section 0, 1, 2 and so on until the callback
// returns non-zero. That code goes to *end, so a test can tell "no more sections" (-ERANGE) from
// "layout impossible" (-EINVAL).
std::vector<std::pair<u32, u32>> regions(const mtd_ooblayout_ops* ops, u32 oob, u32 total, bool ecc, int* end)
{
    layout_device d(oob, total);
    std::vector<std::pair<u32, u32>> out;
    // The loop has no upper bound: a callback that never reports an error would keep it running
    // for ever.
    for (int section = 0;; ++section) {
        mtd_oob_region r{};
        int ret = ecc ? ops->ecc(&d.nand.mtd, section, &r) : ops->free(&d.nand.mtd, section, &r);
        if (ret) {
            *end = ret;
            return out;
        }
        out.push_back({r.offset, r.length});
    }
}

TEST(EccLayouts, Table)
{
    using R = std::vector<std::pair<u32, u32>>;
    // For 64 OOB bytes and 12 code bytes the large-page layout puts the code at the end, 64 - 12 =
    // 52, and frees 52 - 2 = 50 bytes from offset 2. The Hamming layout fixes its code at offset
    // 40, which leaves 38 free bytes before it and an empty region at 40 + 24 = 64.
    struct {
        const mtd_ooblayout_ops* ops;
        u32 oob, total;
        R ecc;
        int ecc_end;
        R free;
        int free_end;
    } cases[] = {
        {nand_get_small_page_ooblayout(), 16, 6, {{0, 4}, {6, 2}}, -ERANGE, {{8, 8}}, -ERANGE},
        {nand_get_small_page_ooblayout(), 8, 3, {{0, 3}}, -ERANGE, {{3, 2}, {6, 2}}, -ERANGE},
        {nand_get_large_page_ooblayout(), 64, 12, {{52, 12}}, -ERANGE, {{2, 50}}, -ERANGE},
        {nand_get_large_page_ooblayout(), 64, 0, {}, -ERANGE, {{2, 62}}, -ERANGE},
        {nand_get_large_page_hamming_ooblayout(), 64, 24, {{40, 24}}, -ERANGE, {{2, 38}, {64, 0}}, -ERANGE},
        {nand_get_large_page_hamming_ooblayout(), 128, 48, {{80, 48}}, -ERANGE, {{2, 78}, {128, 0}}, -ERANGE},
        {nand_get_large_page_hamming_ooblayout(), 64, 32, {}, -ERANGE, {{2, 38}, {72, u32(-8)}}, -ERANGE},
        {nand_get_large_page_hamming_ooblayout(), 32, 12, {}, -EINVAL, {}, -EINVAL},
    };
    for (const auto& c : cases) {
        int end = 0;
        EXPECT_EQ(regions(c.ops, c.oob, c.total, true, &end), c.ecc) << c.oob << "/" << c.total;
        // This check has to come before the free walk, which reuses the same variable for its own
        // end code.
        EXPECT_EQ(end, c.ecc_end);
        if (c.oob == 64 && c.total == 32)
            continue;  // the free regions of a layout whose ECC does not fit mean nothing
        EXPECT_EQ(regions(c.ops, c.oob, c.total, false, &end), c.free) << c.oob << "/" << c.total;
        EXPECT_EQ(end, c.free_end);
    }
}

TEST(EccStrength, ConfigurationAgainstRequirement)
{
    // A pass needs enough strength per step and enough over the page. With 2048 bytes, 1024/8
    // gives 2 * 8 = 16 against 4 * 4 = 16 for 512/4 and passes, while 1024/4 gives 8 and fails.
    // 512/8 against 1024/12 has the larger total, 32 to 24, yet fails since 8 is below 12. A
    // missing configuration or requirement counts as strong enough.
    struct {
        u32 conf_step, conf_strength, req_step, req_strength;
        bool strong;
    } cases[] = {
        {0, 0, 512, 4, true}, {512, 4, 0, 0, true},   {512, 4, 512, 4, true},  {512, 2, 512, 4, false},
        {1024, 8, 512, 4, true}, {1024, 4, 512, 4, false}, {512, 8, 1024, 12, false}, {256, 1, 512, 1, true},
    };
    for (const auto& c : cases) {
        nanddev nand{};
        nand.mtd.writesize = 2048;
        nand.ecc.ctx.conf.step_size = c.conf_step;
        nand.ecc.ctx.conf.strength = c.conf_strength;
        nand.ecc.requirements.step_size = c.req_step;
        nand.ecc.requirements.strength = c.req_strength;
        EXPECT_EQ(nand_ecc_is_strong_enough(&nand), c.strong)
            << c.conf_step << "/" << c.conf_strength << " vs " << c.req_step << "/" << c.req_strength;
    }
}

TEST(EccTweaking, AShortWriteBecomesAFullPage)
{
    nanddev nand{};
    nand.memorg.pagesize = 2048;
    nand.memorg.oobsize = 64;
    nand_ecc_req_tweak_ctx ctx{};
    // The spare buffers take their sizes from memorg, so it must be filled in before this call.
    ASSERT_EQ(nand_ecc_init_req_tweaking(&ctx, &nand), 0);
    EXPECT_EQ(ctx.page_buffer_size, 2048u);
    EXPECT_EQ(ctx.oob_buffer_size, 64u);
    auto data = pattern(100, 1);
    auto oob = pattern(5, 2);
    nand_page_io_req req{};
    req.type = NAND_PAGE_WRITE;
    req.dataoffs = 200;
    req.datalen = 100;
    req.databuf = data.data();
    req.ooboffs = 10;
    req.ooblen = 5;
    req.oobbuf = oob.data();
    nand_ecc_tweak_req(&ctx, &req);
    EXPECT_EQ(req.datalen, 2048u);
    EXPECT_EQ(req.dataoffs, 0u);
    // The request now points at the context's spare page. The caller's 100 bytes sit at 200 to 299
    // and the rest is 0xff, which programs no bits on NAND.
    auto* spare = static_cast<u8*>(req.databuf);
    for (u32 i = 0; i < 2048; ++i)
        ASSERT_EQ(spare[i], i >= 200 && i < 300 ? data[i - 200] : 0xff) << i;
    auto* spare_oob = static_cast<u8*>(req.oobbuf);
    for (u32 i = 0; i < 64; ++i)
        ASSERT_EQ(spare_oob[i], i >= 10 && i < 15 ? oob[i - 10] : 0xff) << i;
    // Restoring returns the caller's own pointers and lengths. Skipping it would leave the request
    // aimed at buffers that the context owns.
    nand_ecc_restore_req(&ctx, &req);
    EXPECT_EQ(req.databuf, data.data());
    EXPECT_EQ(req.datalen, 100u);

    // A short read is copied back at the caller's offset.
    std::vector<u8> out(16, 0);
    // Resetting the request also drops the OOB part of the write, so this read asks for data
    // alone.
    req = {};
    req.type = NAND_PAGE_READ;
    req.dataoffs = 1000;
    req.datalen = 16;
    req.databuf = out.data();
    nand_ecc_tweak_req(&ctx, &req);
    // The test plays the device here and fills the full spare page. Byte 1000 becomes u8(1000) =
    // 232, which must turn up as out[0] after the restore.
    auto* page = static_cast<u8*>(req.databuf);
    for (u32 i = 0; i < 2048; ++i)
        page[i] = u8(i);
    nand_ecc_restore_req(&ctx, &req);
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(out[i], u8(1000 + i));
    nand_ecc_cleanup_req_tweaking(&ctx);
}

// Capabilities {512: 1, 4, 8; 1024: 8, 16, 24}.
int caps_bytes(int step, int strength) { return step == 512 ? (13 * strength + 7) / 8 : (14 * strength + 7) / 8; }
// By caps_bytes one step costs 2, 7 or 13 bytes at 512 (for 4: (52 + 7) / 8 = 7) and 14, 28 or 42
// bytes at 1024.
const int strengths512[] = {1, 4, 8};
const int strengths1024[] = {8, 16, 24};
// The smaller step comes first, and the table below depends on that order where two choices tie.
const nand_ecc_step_info stepinfos[] = {{512, strengths512, 3}, {1024, strengths1024, 3}};
const nand_ecc_caps caps = {stepinfos, 2, caps_bytes};

TEST(EccChoice, Table)
{
    // A 2048-byte page has four 512-byte or two 1024-byte steps. 512/4 and 1024/8 both cost 28
    // bytes and correct 16 bits per page, hence the ties. With 50 bytes available 512/8 (52) and
    // 1024/16 (56) are too big; with 64 both fit at 32 bits per page and the larger step wins. The
    // preset 1024/24 needs 84.
    struct {
        const char* what;
        int preset_size, preset_strength;
        u32 req_step, req_strength;
        bool maximize;
        int oobavail;
        int ret, size, strength, bytes;
    } cases[] = {
        {"requirement: the fewest bytes, first of a tie", 0, 0, 512, 4, false, 50, 0, 512, 4, 7},
        {"maximize: larger step wins the tie", 0, 0, 512, 4, true, 50, 0, 1024, 8, 14},
        {"no requirement maximizes", 0, 0, 0, 0, false, 50, 0, 1024, 8, 14},
        {"requirement beyond reach maximizes", 0, 0, 512, 24, false, 50, 0, 1024, 8, 14},
        {"maximize with more room: larger step of equal strength", 0, 0, 0, 0, false, 64, 0, 1024, 16, 28},
        {"preset fits", 512, 4, 0, 0, false, 50, 0, 512, 4, 7},
        {"preset does not fit", 1024, 24, 0, 0, false, 50, -ENOSPC, 1024, 24, 0},
        {"preset unknown", 512, 2, 0, 0, false, 50, -ENOTSUPP, 512, 2, 0},
        {"oobavail too large", 0, 0, 0, 0, false, 65, -EINVAL, 0, 0, 0},
        {"oobavail negative", 0, 0, 0, 0, false, -1, -EINVAL, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // A new chip for each row makes the zero byte count of the failing rows meaningful: the
        // call left the field untouched.
        nand_chip chip{};
        nand_to_mtd(&chip)->writesize = 2048;
        // This is the ceiling for oobavail: 64 is accepted and 65 is refused.
        nand_to_mtd(&chip)->oobsize = 64;
        chip.ecc.size = c.preset_size;
        chip.ecc.strength = c.preset_strength;
        chip.base.ecc.requirements.step_size = c.req_step;
        chip.base.ecc.requirements.strength = c.req_strength;
        if (c.maximize)
            chip.base.ecc.user_conf.flags = NAND_ECC_MAXIMIZE_STRENGTH;
        EXPECT_EQ(nand_ecc_choose_conf(&chip, &caps, c.oobavail), c.ret) << c.what;
        EXPECT_EQ(chip.ecc.size, c.size) << c.what;
        EXPECT_EQ(chip.ecc.strength, c.strength) << c.what;
        EXPECT_EQ(chip.ecc.bytes, c.bytes) << c.what;
    }
}

}  // namespace
