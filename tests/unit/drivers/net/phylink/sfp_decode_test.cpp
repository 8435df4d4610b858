// SFP identification decoding: records written by the generator from the
// SFF-8472 field layout, each decoded into link modes, interfaces, port,
// PHY expectation and chosen interface, with the warnings they give; the
// connector table; the quirk hook.
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "../phy/phy_support.h"

#include <orvek/ethtool_abi.h>
#include <orvek/phylink.h>
#include <orvek/sfp.h>

#include "sfp_eeprom_records.h"

using namespace orvek;
using namespace phy_test;

namespace {

// Pasting comes before any expansion or lookup of the argument, so M(TP) gives
// ETHTOOL_LINK_MODE_TP_BIT and never touches the constant TP below, and an argument may start with
// a digit, as in M(1000baseX_Full).
#define M(x) ETHTOOL_LINK_MODE_##x##_BIT
#define I(x) PHY_INTERFACE_MODE_##x

// Port numbers as ethtool reports them, compared directly with what sfp_parse_port returns.
constexpr int TP = 0, FIBRE = 3, DA = 5, OTHER = 255;

// What one record must decode to. The initializer_list members only point at their arrays, which
// live as long as the static table; a row built from temporaries at run time would dangle.
struct expect_row {
    const char* name;
    std::initializer_list<unsigned> modes;  // besides Autoneg, Pause, Asym_Pause and the port mode
    std::initializer_list<phy_interface_t> ifaces;
    // TP and FIBRE also add the link mode of the same name to the expected set; DA and OTHER add
    // none.
    int port;
    bool may_have_phy;
    // Chosen from the decoded link modes, not from ifaces. ext_2500t shows the difference: its
    // ifaces hold 2500BASEX, yet 2500baseT alone selects NA.
    phy_interface_t selected;
    // Text that must appear in the log, or null when the record must decode without any SFP
    // warning.
    const char* warning;
};

// Rows find their record by name, so their order is free, but a record added by the generator
// needs a row here as well.
const expect_row rows[] = {
    {"sx_1000", {M(1000baseX_Full)}, {I(1000BASEX)}, FIBRE, false, I(1000BASEX), nullptr},
    {"lx_1000", {M(1000baseX_Full)}, {I(1000BASEX)}, FIBRE, false, I(1000BASEX), nullptr},
    {"copper_1000t", {M(1000baseT_Half), M(1000baseT_Full)}, {I(SGMII), I(1000BASEX)}, TP, true, I(SGMII),
     nullptr},
    {"copper_1000t_unspec", {M(1000baseT_Half), M(1000baseT_Full)}, {I(SGMII), I(1000BASEX)}, TP, true,
     I(SGMII), nullptr},
    {"lr_10g", {M(10000baseLR_Full)}, {I(10GBASER)}, FIBRE, false, I(10GBASER), nullptr},
    {"all_10g", {M(10000baseSR_Full), M(10000baseLR_Full), M(10000baseLRM_Full), M(10000baseER_Full)},
     {I(10GBASER)}, FIBRE, false, I(10GBASER), nullptr},
    {"bx10_1300", {M(1000baseX_Full)}, {I(1000BASEX)}, FIBRE, false, I(1000BASEX), nullptr},
    {"bx10_1300_passive", {M(1000baseX_Full)}, {I(1000BASEX)}, FIBRE, false, I(1000BASEX), nullptr},
    {"px_100", {M(100baseFX_Full)}, {I(100BASEX)}, FIBRE, false, I(100BASEX), nullptr},
    {"fx_100", {M(100baseFX_Full)}, {I(100BASEX)}, FIBRE, false, I(100BASEX), nullptr},
    // Passive: the minimum drops to 0, so every window up to 10G holds.
    {"dac_passive_10g", {M(10000baseCR_Full), M(2500baseX_Full), M(1000baseX_Full)},
     {I(10GBASER), I(2500BASEX), I(1000BASEX)}, DA, false, I(10GBASER), nullptr},
    // 10250 MBd +/- 205: only the 10G window.
    {"dac_active_255", {M(10000baseCR_Full)}, {I(10GBASER)}, DA, false, I(10GBASER), nullptr},
    {"active_limiting", {M(10000baseCR_Full)}, {I(10GBASER)}, DA, false, I(10GBASER), nullptr},
    {"ext_2500t", {M(2500baseT_Full)}, {I(2500BASEX)}, TP, true, I(NA), "Unable to ascertain link mode"},
    {"ext_5gt", {M(5000baseT_Full)}, {I(5GBASER)}, TP, true, I(5GBASER), nullptr},
    {"ext_10gt", {M(10000baseT_Full)}, {I(10GBASER)}, TP, true, I(10GBASER), nullptr},
    {"ext_10gt_dwdm", {M(10000baseT_Full)}, {I(10GBASER)}, FIBRE, false, I(10GBASER), nullptr},
    // Nothing decoded from the codes: the rate alone gives 1000BASE-X.
    {"ext_unknown", {M(1000baseX_Full)}, {I(1000BASEX)}, FIBRE, false, I(1000BASEX),
     "Unknown/unsupported extended compliance code: 0x7f"},
    {"ext_25g_sr", {M(25000baseSR_Full)}, {I(25GBASER)}, FIBRE, false, I(25GBASER), nullptr},
    // Code 1 below the 25G window: nothing from it, and the rate fallback
    // finds no window at 10300 either.
    {"ext_25g_sr_slow", {}, {}, FIBRE, false, I(NA), "Unable to ascertain link mode"},
    {"ext_code2", {M(25000baseSR_Full), M(100000baseSR4_Full)}, {I(25GBASER)}, FIBRE, false, I(25GBASER),
     nullptr},
    {"ext_code3", {M(100000baseLR4_ER4_Full)}, {}, FIBRE, false, I(NA), "Unable to ascertain link mode"},
    {"ext_code11", {M(100000baseCR4_Full), M(25000baseCR_Full)}, {I(25GBASER)}, DA, false, I(25GBASER), nullptr},
    {"ext_code13", {M(25000baseCR_Full)}, {I(25GBASER)}, DA, false, I(25GBASER), nullptr},
    {"fc_200", {M(1000baseX_Full)}, {I(1000BASEX)}, OTHER, false, I(1000BASEX), "SFP: unknown connector id 0x55"},
    {"fc_400", {M(2500baseX_Full), M(1000baseX_Full)}, {I(2500BASEX), I(1000BASEX)}, FIBRE, false, I(2500BASEX),
     nullptr},
    {"rate_only_2500", {M(2500baseX_Full)}, {I(2500BASEX)}, FIBRE, false, I(2500BASEX), nullptr},
    // 1200 +/- 60 MBd holds the 1000BASE-X window.
    {"rate_only_1250_margins", {M(1000baseX_Full)}, {I(1000BASEX)}, FIBRE, false, I(1000BASEX), nullptr},
    {"nothing", {}, {}, OTHER, false, I(NA), "Unable to ascertain link mode"},
};

// Returns a pointer into the static record table, or null for an unknown name; callers that want
// to change bytes must copy the record first.
const sfp_eeprom_id* find_record(const char* name)
{
    for (const sfp_test_record& r : sfp_test_records)
        if (!std::strcmp(r.name, name))
            return reinterpret_cast<const sfp_eeprom_id*>(r.data);
    return nullptr;
}

TEST(SfpDecode, GeneratedRecords)
{
    // The loop starts from the rows and would not notice a record that has none; comparing the
    // counts does.
    EXPECT_EQ(std::size(rows), std::size(sfp_test_records));
    for (const expect_row& row : rows) {
        SCOPED_TRACE(row.name);
        const sfp_eeprom_id* id = find_record(row.name);
        // A missing record ends the whole test here, while the EXPECT checks below let the
        // remaining rows run.
        ASSERT_NE(id, nullptr);
        // One capture per row, opened before the first decoding call, so a warning from an earlier
        // row cannot satisfy or fail this one.
        console_capture cap;

        unsigned long modes[PHY_LINKMODE_WORDS] = {}, ifaces[PHY_INTERFACE_WORDS] = {};
        // The caller's bitmap keeps what it had.
        lm_set(M(10baseT_Half), modes);
        // Without a bus no quirk takes part. The port is parsed afterwards into the same bitmap,
        // adding its TP or FIBRE mode to the modes decoded here.
        sfp_parse_support(nullptr, id, modes, ifaces);
        int port = sfp_parse_port(nullptr, id, modes);
        unsigned long want[PHY_LINKMODE_WORDS] = {};
        lm_set(M(10baseT_Half), want);
        // These three are expected even when nothing else decodes: the record "nothing" must end
        // with them and the preset 10baseT_Half, and no port mode.
        for (unsigned m : {M(Autoneg), M(Pause), M(Asym_Pause)})
            lm_set(m, want);
        for (unsigned m : row.modes)
            lm_set(m, want);
        if (row.port == TP)
            lm_set(M(TP), want);
        if (row.port == FIBRE)
            lm_set(M(FIBRE), want);
        // Comparing whole bitmaps also catches modes that were set but not wanted.
        EXPECT_TRUE(lm_equal(modes, want));
        unsigned long want_if[PHY_INTERFACE_WORDS] = {};
        for (phy_interface_t i : row.ifaces)
            phy_interface_set_bit(want_if, i);
        EXPECT_EQ(ifaces[0], want_if[0]);
        EXPECT_EQ(ifaces[1], want_if[1]);
        EXPECT_EQ(port, row.port);
        // With no bitmap to fill, the port must come out the same.
        EXPECT_EQ(sfp_parse_port(nullptr, id, nullptr), row.port);
        // Link modes do not settle this: ext_10gt and ext_10gt_dwdm both decode to
        // 10000baseT_Full, but only the first, with a twisted pair port, may have a PHY.
        EXPECT_EQ(sfp_may_have_phy(nullptr, id), row.may_have_phy);
        // The bitmap still holds 10baseT_Half and the pause and port modes, none of which may lead
        // to an interface; "nothing" must still give NA.
        EXPECT_EQ(sfp_select_interface(nullptr, modes), row.selected);
        if (row.warning)
            EXPECT_TRUE(cap.has(row.warning)) << log_text;
        else
            EXPECT_FALSE(cap.has("SFP") || cap.has("Unknown") || cap.has("Unable")) << log_text;
    }
}

// Tries every value of the connector byte on a record that has no compliance codes to influence
// the port.
TEST(SfpDecode, ConnectorTable)
{
    const sfp_eeprom_id* base = find_record("nothing");
    ASSERT_NE(base, nullptr);
    for (int c = 0; c < 256; c++) {
        // A fresh copy each time keeps the shared record intact and drops the compliance bit set
        // for connector 0.
        sfp_eeprom_id id = *base;
        id.base[SFP_CONNECTOR] = u8(c);
        int want;
        switch (c) {
        case 1: case 6: case 7: case 8: case 9: case 11: case 12: case 13: want = FIBRE; break;
        case 34: want = TP; break;
        case 33: want = DA; break;
        default: want = OTHER; break;
        }
        console_capture cap;
        EXPECT_EQ(sfp_parse_port(nullptr, &id, nullptr), want) << c;
        // Codes 0, 10, 32, 35 and 36 are recognised although their port is OTHER, so they must not
        // warn. 85 (0x55) is also OTHER but must warn, as fc_200 does.
        bool known = want != OTHER || c == 0 || c == 10 || c == 32 || c == 35 || c == 36;
        EXPECT_EQ(cap.has("SFP: unknown connector id"), !known) << c;
        // Unspecified with 1000BASE-T is twisted pair.
        if (c == 0) {
            id.base[SFP_COMPLIANCE_ETH] = 1 << 3;
            EXPECT_EQ(sfp_parse_port(nullptr, &id, nullptr), TP);
        }
    }
}

TEST(SfpDecode, InterfaceChoiceOrder)
{
    // In the two-mode cases the faster interface wins, whichever mode is listed first. At equal
    // speed 1000baseT_Half beats 1000baseX_Full and gives SGMII. 10000baseKR_Full alone maps to no
    // interface.
    const std::pair<std::vector<unsigned>, phy_interface_t> cases[] = {
        {{M(1000baseX_Full), M(25000baseKR_Full)}, I(25GBASER)},
        {{M(1000baseX_Full), M(10000baseT_Full)}, I(10GBASER)},
        {{M(2500baseX_Full), M(5000baseT_Full)}, I(5GBASER)},
        {{M(1000baseT_Full), M(2500baseX_Full)}, I(2500BASEX)},
        {{M(1000baseX_Full), M(1000baseT_Half)}, I(SGMII)},
        {{M(100baseFX_Full), M(1000baseX_Full)}, I(1000BASEX)},
        {{M(100baseFX_Full)}, I(100BASEX)},
        {{M(10000baseKR_Full)}, I(NA)},
    };
    for (const auto& [modes, want] : cases) {
        unsigned long m[PHY_LINKMODE_WORDS] = {};
        for (unsigned b : modes)
            lm_set(b, m);
        console_capture cap;
        EXPECT_EQ(sfp_select_interface(nullptr, m), want);
        // The warning must accompany NA and appear with no other result.
        EXPECT_EQ(cap.has("Unable to ascertain link mode"), want == I(NA));
    }
}

// Only adds bits and leaves the decoded ones alone, so the test can tell merging from replacing.
void quirk_modes(const sfp_eeprom_id*, unsigned long* modes, unsigned long* ifaces)
{
    lm_set(M(2500baseX_Full), modes);
    phy_interface_set_bit(ifaces, I(2500BASEX));
}

}  // namespace

// The quirk hook runs on the local set before it is merged, through a bus
// whose socket reported the quirk with the module.
#include "sfp_internal.h"

TEST(SfpDecode, QuirkAmendsModes)
{
    // A bare bus on the stack is enough: the parser is given it directly, with no lookup, socket
    // or upstream. The quirk is held by pointer and must outlive the parse.
    sfp_bus bus{};
    sfp_quirk q{"ORVEK-TEST", "PN-1", quirk_modes};
    bus.sfp_quirk = &q;
    unsigned long modes[PHY_LINKMODE_WORDS] = {}, ifaces[PHY_INTERFACE_WORDS] = {};
    // sx_1000 by itself decodes to 1000BASE-X only, so the 2500 mode and interface can come only
    // from the quirk, while the 1000 ones show that the decoded set survived it.
    sfp_parse_support(&bus, find_record("sx_1000"), modes, ifaces);
    EXPECT_TRUE(lm_test(M(2500baseX_Full), modes));
    EXPECT_TRUE(lm_test(M(1000baseX_Full), modes));
    EXPECT_TRUE(phy_interface_test(ifaces, I(2500BASEX)));
    EXPECT_TRUE(phy_interface_test(ifaces, I(1000BASEX)));
}
