// Capability mapping: the capabilities of every interface mode against a
// table written from the mode lists, rate matching by pause and by carrier
// sense, capabilities to link modes, the maximum speed of every mode, the
// speed limit and the generic validation, also for random MAC capabilities
// against the rule written out.
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/ethtool_abi.h>
#include <orvek/phy.h>
#include <orvek/phylink.h>

#include "phylink_internal.h"

using namespace orvek;

namespace {

constexpr unsigned long PAUSE = MAC_CAP_SYM_PAUSE | MAC_CAP_ASYM_PAUSE;
constexpr unsigned long C10_100 = MAC_CAP_10HD | MAC_CAP_10FD | MAC_CAP_100HD | MAC_CAP_100FD;
constexpr unsigned long C1000 = MAC_CAP_1000HD | MAC_CAP_1000FD;
constexpr unsigned long ALL_CAPS = 0x7ffff;  // every defined bit, pause included

struct iface_row {
    phy_interface_t iface;
    const char* name;
    unsigned long caps;  // without the two pause bits
    int max_speed;
};

// One row per interface mode, in numbering order.
const iface_row iface_table[] = {
    {PHY_INTERFACE_MODE_NA, "", 0, -1},
    {PHY_INTERFACE_MODE_INTERNAL, "internal", ~0ul, -1},
    {PHY_INTERFACE_MODE_MII, "mii", C10_100, 100},
    {PHY_INTERFACE_MODE_GMII, "gmii", C10_100 | C1000, 1000},
    {PHY_INTERFACE_MODE_SGMII, "sgmii", C10_100 | C1000, 1000},
    {PHY_INTERFACE_MODE_TBI, "tbi", C1000, 1000},
    {PHY_INTERFACE_MODE_REVMII, "rev-mii", C10_100, 100},
    {PHY_INTERFACE_MODE_RMII, "rmii", C10_100, 100},
    {PHY_INTERFACE_MODE_REVRMII, "rev-rmii", C10_100, 100},
    {PHY_INTERFACE_MODE_RGMII, "rgmii", C10_100 | C1000, 1000},
    {PHY_INTERFACE_MODE_RGMII_ID, "rgmii-id", C10_100 | C1000, 1000},
    {PHY_INTERFACE_MODE_RGMII_RXID, "rgmii-rxid", C10_100 | C1000, 1000},
    {PHY_INTERFACE_MODE_RGMII_TXID, "rgmii-txid", C10_100 | C1000, 1000},
    {PHY_INTERFACE_MODE_RTBI, "rtbi", C1000, 1000},
    {PHY_INTERFACE_MODE_SMII, "smii", C10_100, 100},
    {PHY_INTERFACE_MODE_XGMII, "xgmii", MAC_CAP_10000FD, 10000},
    {PHY_INTERFACE_MODE_XLGMII, "xlgmii", MAC_CAP_40000FD, 40000},
    {PHY_INTERFACE_MODE_MOCA, "moca", C1000, 1000},
    {PHY_INTERFACE_MODE_PSGMII, "psgmii", C10_100 | C1000, 1000},
    {PHY_INTERFACE_MODE_QSGMII, "qsgmii", C10_100 | C1000, 1000},
    {PHY_INTERFACE_MODE_TRGMII, "trgmii", MAC_CAP_1000FD, 1000},
    {PHY_INTERFACE_MODE_100BASEX, "100base-x", MAC_CAP_100HD | MAC_CAP_100FD, 100},
    {PHY_INTERFACE_MODE_1000BASEX, "1000base-x", C1000, 1000},
    {PHY_INTERFACE_MODE_2500BASEX, "2500base-x", MAC_CAP_2500FD, 2500},
    {PHY_INTERFACE_MODE_5GBASER, "5gbase-r", MAC_CAP_5000FD, 5000},
    {PHY_INTERFACE_MODE_RXAUI, "rxaui", MAC_CAP_10000FD, 10000},
    {PHY_INTERFACE_MODE_XAUI, "xaui", MAC_CAP_10000FD, 10000},
    {PHY_INTERFACE_MODE_10GBASER, "10gbase-r", MAC_CAP_10000FD, 10000},
    {PHY_INTERFACE_MODE_25GBASER, "25gbase-r", MAC_CAP_25000FD, 25000},
    {PHY_INTERFACE_MODE_USXGMII, "usxgmii",
     C10_100 | C1000 | MAC_CAP_2500FD | MAC_CAP_5000FD | MAC_CAP_10000FD, 10000},
    {PHY_INTERFACE_MODE_10GKR, "10gbase-kr", MAC_CAP_10000FD, 10000},
    {PHY_INTERFACE_MODE_QUSGMII, "qusgmii", C10_100 | C1000, 1000},
    {PHY_INTERFACE_MODE_1000BASEKX, "1000base-kx", MAC_CAP_1000FD, 1000},
};
static_assert(sizeof iface_table / sizeof iface_table[0] == PHY_INTERFACE_MODE_MAX);

// The capability bits from 10HD up to the highest bit of caps.
unsigned long range_to_top(unsigned long caps)
{
    unsigned long r = 0;
    for (unsigned long b = MAC_CAP_10HD; b && b <= caps; b <<= 1)
        r |= b;
    return r;
}

TEST(PhylinkCaps, EveryInterfaceWithoutRateMatching)
{
    for (const iface_row& row : iface_table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(int(row.iface), &row - iface_table);
        if (row.iface != PHY_INTERFACE_MODE_NA) {
            EXPECT_STREQ(phy_modes(row.iface), row.name);
        }
        unsigned long want = (PAUSE | row.caps) & ALL_CAPS;
        EXPECT_EQ(phylink_get_capabilities(row.iface, ALL_CAPS, RATE_MATCH_NONE), want);
        // The MAC's capabilities mask the interface's.
        constexpr unsigned long mac = MAC_CAP_SYM_PAUSE | MAC_CAP_100FD | MAC_CAP_1000FD | MAC_CAP_10000FD;
        EXPECT_EQ(phylink_get_capabilities(row.iface, mac, RATE_MATCH_NONE), (PAUSE | row.caps) & mac);
        // An unknown rate-matching value counts as none.
        EXPECT_EQ(phylink_get_capabilities(row.iface, ALL_CAPS, 7), want);
        EXPECT_EQ(phylink_interface_max_speed(row.iface), row.max_speed);
    }
    EXPECT_EQ(phylink_get_capabilities(phy_interface_t(PHY_INTERFACE_MODE_MAX), ALL_CAPS, RATE_MATCH_NONE), PAUSE);
    EXPECT_EQ(phylink_interface_max_speed(phy_interface_t(PHY_INTERFACE_MODE_MAX)), -1);
}

TEST(PhylinkCaps, RateMatchingByPauseAddsFullDuplexBitsUnmasked)
{
    for (const iface_row& row : iface_table) {
        SCOPED_TRACE(row.name);
        unsigned long top = (PAUSE | row.caps) & ALL_CAPS;
        unsigned long fd_at_max = 0;
        for (const auto& [mask, speed] : std::initializer_list<std::pair<unsigned long, int>>{
                 {MAC_CAP_10FD, 10}, {MAC_CAP_100FD, 100}, {MAC_CAP_1000FD, 1000}, {MAC_CAP_2500FD, 2500},
                 {MAC_CAP_5000FD, 5000}, {MAC_CAP_10000FD, 10000}, {MAC_CAP_25000FD, 25000},
                 {MAC_CAP_40000FD, 40000}})
            if (speed == row.max_speed)
                fd_at_max = mask;
        // A MAC with both pause bits and only the full-duplex bit for the
        // interface's maximum speed.
        unsigned long mac = PAUSE | fd_at_max;
        unsigned long matched = 0;
        if (fd_at_max)
            matched = range_to_top(top) & ~(MAC_CAP_10HD | MAC_CAP_100HD | MAC_CAP_1000HD);
        EXPECT_EQ(phylink_get_capabilities(row.iface, mac, RATE_MATCH_PAUSE), ((PAUSE | row.caps) & mac) | matched);
        // Without both pause bits nothing is added.
        EXPECT_EQ(phylink_get_capabilities(row.iface, MAC_CAP_SYM_PAUSE | fd_at_max, RATE_MATCH_PAUSE),
                  (PAUSE | row.caps) & (MAC_CAP_SYM_PAUSE | fd_at_max));
    }
    // The usxgmii case: 10/100/1000 full, 2500, 5000 and 10000 even though
    // the MAC lacks them, never the half-duplex bits.
    unsigned long caps = phylink_get_capabilities(PHY_INTERFACE_MODE_USXGMII, PAUSE | MAC_CAP_10000FD,
                                                  RATE_MATCH_PAUSE);
    EXPECT_EQ(caps, PAUSE | MAC_CAP_10FD | MAC_CAP_100FD | MAC_CAP_1000FD | MAC_CAP_2500FD | MAC_CAP_5000FD |
                        MAC_CAP_10000FD);
}

TEST(PhylinkCaps, RateMatchingByCarrierSenseIsMasked)
{
    // sgmii tops out at 1000: with the 1000 half bit the range up to 1000FD
    // is added as far as the MAC has it.
    unsigned long mac = MAC_CAP_1000HD | MAC_CAP_100FD;
    EXPECT_EQ(phylink_get_capabilities(PHY_INTERFACE_MODE_SGMII, mac, RATE_MATCH_CRS), mac);
    // No half-duplex bit at the maximum speed: nothing added.
    EXPECT_EQ(phylink_get_capabilities(PHY_INTERFACE_MODE_10GBASER, MAC_CAP_1000FD, RATE_MATCH_CRS), 0ul);
    EXPECT_EQ(phylink_get_capabilities(PHY_INTERFACE_MODE_MII, MAC_CAP_100HD | MAC_CAP_10FD, RATE_MATCH_CRS),
              MAC_CAP_100HD | MAC_CAP_10FD);
}

struct caps_modes_row {
    unsigned long cap;
    std::vector<unsigned> modes;
};

// The link modes of each capability bit up to 40000 full.
const caps_modes_row cap_mode_rows[] = {
    {MAC_CAP_SYM_PAUSE, {ETHTOOL_LINK_MODE_Pause_BIT}},
    {MAC_CAP_ASYM_PAUSE, {ETHTOOL_LINK_MODE_Asym_Pause_BIT}},
    {MAC_CAP_10HD,
     {ETHTOOL_LINK_MODE_10baseT_Half_BIT, ETHTOOL_LINK_MODE_10baseT1S_Half_BIT,
      ETHTOOL_LINK_MODE_10baseT1S_P2MP_Half_BIT}},
    {MAC_CAP_10FD,
     {ETHTOOL_LINK_MODE_10baseT_Full_BIT, ETHTOOL_LINK_MODE_10baseT1L_Full_BIT,
      ETHTOOL_LINK_MODE_10baseT1S_Full_BIT}},
    {MAC_CAP_100HD, {ETHTOOL_LINK_MODE_100baseT_Half_BIT, ETHTOOL_LINK_MODE_100baseFX_Half_BIT}},
    {MAC_CAP_100FD,
     {ETHTOOL_LINK_MODE_100baseT_Full_BIT, ETHTOOL_LINK_MODE_100baseT1_Full_BIT,
      ETHTOOL_LINK_MODE_100baseFX_Full_BIT}},
    {MAC_CAP_1000HD, {ETHTOOL_LINK_MODE_1000baseT_Half_BIT}},
    {MAC_CAP_1000FD,
     {ETHTOOL_LINK_MODE_1000baseT_Full_BIT, ETHTOOL_LINK_MODE_1000baseKX_Full_BIT,
      ETHTOOL_LINK_MODE_1000baseX_Full_BIT, ETHTOOL_LINK_MODE_1000baseT1_Full_BIT}},
    {MAC_CAP_2500FD, {ETHTOOL_LINK_MODE_2500baseX_Full_BIT, ETHTOOL_LINK_MODE_2500baseT_Full_BIT}},
    {MAC_CAP_5000FD, {ETHTOOL_LINK_MODE_5000baseT_Full_BIT}},
    {MAC_CAP_10000FD,
     {ETHTOOL_LINK_MODE_10000baseT_Full_BIT, ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT,
      ETHTOOL_LINK_MODE_10000baseKR_Full_BIT, ETHTOOL_LINK_MODE_10000baseR_FEC_BIT,
      ETHTOOL_LINK_MODE_10000baseCR_Full_BIT, ETHTOOL_LINK_MODE_10000baseSR_Full_BIT,
      ETHTOOL_LINK_MODE_10000baseLR_Full_BIT, ETHTOOL_LINK_MODE_10000baseLRM_Full_BIT,
      ETHTOOL_LINK_MODE_10000baseER_Full_BIT}},
    {MAC_CAP_20000FD, {}},
    {MAC_CAP_25000FD,
     {ETHTOOL_LINK_MODE_25000baseCR_Full_BIT, ETHTOOL_LINK_MODE_25000baseKR_Full_BIT,
      ETHTOOL_LINK_MODE_25000baseSR_Full_BIT}},
    {MAC_CAP_40000FD,
     {ETHTOOL_LINK_MODE_40000baseKR4_Full_BIT, ETHTOOL_LINK_MODE_40000baseCR4_Full_BIT,
      ETHTOOL_LINK_MODE_40000baseSR4_Full_BIT, ETHTOOL_LINK_MODE_40000baseLR4_Full_BIT}},
};

TEST(PhylinkCaps, CapabilitiesToLinkModes)
{
    for (const caps_modes_row& row : cap_mode_rows) {
        SCOPED_TRACE(row.cap);
        unsigned long got[PHY_LINKMODE_WORDS] = {}, want[PHY_LINKMODE_WORDS] = {};
        phylink_caps_to_linkmodes(got, row.cap);
        for (unsigned b : row.modes)
            lm_set(b, want);
        EXPECT_TRUE(lm_equal(got, want));
        // Bits already set stay set.
        unsigned long pre[PHY_LINKMODE_WORDS] = {};
        lm_set(ETHTOOL_LINK_MODE_TP_BIT, pre);
        phylink_caps_to_linkmodes(pre, row.cap);
        EXPECT_TRUE(lm_test(ETHTOOL_LINK_MODE_TP_BIT, pre));
    }
    // The wide speeds: counts of modes per capability.
    for (const auto& [cap, count] : std::initializer_list<std::pair<unsigned long, int>>{
             {MAC_CAP_50000FD, 8}, {MAC_CAP_56000FD, 4}, {MAC_CAP_100000FD, 14}, {MAC_CAP_200000FD, 10},
             {MAC_CAP_400000FD, 10}}) {
        unsigned long got[PHY_LINKMODE_WORDS] = {};
        phylink_caps_to_linkmodes(got, cap);
        int n = 0;
        for (unsigned b = 0; b < PHY_LINKMODE_NBITS; b++)
            n += lm_test(b, got);
        EXPECT_EQ(n, count) << cap;
    }
}

TEST(PhylinkCaps, SpeedLimitClearsRowsAboveTheLimit)
{
    phylink_config cfg{};
    cfg.mac_capabilities = ALL_CAPS;
    phylink_limit_mac_speed(&cfg, 1000);
    EXPECT_EQ(cfg.mac_capabilities, PAUSE | C10_100 | C1000);
    cfg.mac_capabilities = ALL_CAPS;
    phylink_limit_mac_speed(&cfg, 2400);
    EXPECT_EQ(cfg.mac_capabilities, PAUSE | C10_100 | C1000);
    cfg.mac_capabilities = ALL_CAPS;
    phylink_limit_mac_speed(&cfg, 400000);
    EXPECT_EQ(cfg.mac_capabilities, ALL_CAPS);
}

TEST(PhylinkCaps, GenericValidationMasksSupportedAndAdvertising)
{
    phylink_config cfg{};
    cfg.mac_capabilities = PAUSE | MAC_CAP_100FD | MAC_CAP_1000FD;
    unsigned long supported[PHY_LINKMODE_WORDS];
    phylink_link_state st{};
    for (unsigned b = 0; b < PHY_LINKMODE_NBITS; b++) {
        lm_set(b, supported);
        lm_set(b, st.advertising);
    }
    st.interface = PHY_INTERFACE_MODE_SGMII;
    phylink_generic_validate(&cfg, supported, &st);
    unsigned long want[PHY_LINKMODE_WORDS] = {};
    phylink_set_port_modes(want);
    lm_set(ETHTOOL_LINK_MODE_Autoneg_BIT, want);
    phylink_caps_to_linkmodes(want, PAUSE | MAC_CAP_100FD | MAC_CAP_1000FD);
    EXPECT_TRUE(lm_equal(supported, want));
    EXPECT_TRUE(lm_equal(st.advertising, want));
    EXPECT_FALSE(phylink_is_empty_linkmode(supported));

    // A MAC with only 20000 full: nothing but port modes, Autoneg and
    // pause survive, which counts as empty.
    cfg.mac_capabilities = PAUSE | MAC_CAP_20000FD;
    st.interface = PHY_INTERFACE_MODE_INTERNAL;
    phylink_generic_validate(&cfg, supported, &st);
    EXPECT_TRUE(phylink_is_empty_linkmode(supported));
}

// The speed table: the mask of the first row matching speed and duplex.
unsigned long speed_table_mask(int speed, int duplex)
{
    static const struct {
        unsigned long mask;
        int speed, duplex;
    } rows[] = {{MAC_CAP_400000FD, 400000, DUPLEX_FULL}, {MAC_CAP_200000FD, 200000, DUPLEX_FULL},
                {MAC_CAP_100000FD, 100000, DUPLEX_FULL}, {MAC_CAP_56000FD, 56000, DUPLEX_FULL},
                {MAC_CAP_50000FD, 50000, DUPLEX_FULL},   {MAC_CAP_40000FD, 40000, DUPLEX_FULL},
                {MAC_CAP_25000FD, 25000, DUPLEX_FULL},   {MAC_CAP_20000FD, 20000, DUPLEX_FULL},
                {MAC_CAP_10000FD, 10000, DUPLEX_FULL},   {MAC_CAP_5000FD, 5000, DUPLEX_FULL},
                {MAC_CAP_2500FD, 2500, DUPLEX_FULL},     {MAC_CAP_1000FD, 1000, DUPLEX_FULL},
                {MAC_CAP_1000HD, 1000, DUPLEX_HALF},     {MAC_CAP_100FD, 100, DUPLEX_FULL},
                {MAC_CAP_100HD, 100, DUPLEX_HALF},       {MAC_CAP_10FD, 10, DUPLEX_FULL},
                {MAC_CAP_10HD, 10, DUPLEX_HALF}};
    for (const auto& r : rows)
        if (r.speed == speed && r.duplex == duplex)
            return r.mask;
    return 0;
}

// The capability rule written out: the interface's bits masked with the
// MAC's, plus what rate matching adds.
unsigned long model_caps(const iface_row& row, unsigned long mac, int rate_matching)
{
    unsigned long base = (PAUSE | row.caps) & ALL_CAPS;
    unsigned long added = 0;
    if (rate_matching == RATE_MATCH_PAUSE && (mac & PAUSE) == PAUSE &&
        (mac & speed_table_mask(row.max_speed, DUPLEX_FULL)))
        added = range_to_top(base) & ~(MAC_CAP_10HD | MAC_CAP_100HD | MAC_CAP_1000HD);
    if (rate_matching == RATE_MATCH_CRS && (mac & speed_table_mask(row.max_speed, DUPLEX_HALF)))
        added = range_to_top(base) & mac;
    return (base & mac) | added;
}

// The link modes of a capability word: the table above per bit, and for
// the wider speeds each bit's own modes (counted above).
void model_linkmodes(unsigned long* modes, unsigned long caps)
{
    for (const caps_modes_row& row : cap_mode_rows)
        if (caps & row.cap)
            for (unsigned b : row.modes)
                lm_set(b, modes);
    for (unsigned long wide : {MAC_CAP_50000FD, MAC_CAP_56000FD, MAC_CAP_100000FD, MAC_CAP_200000FD,
                               MAC_CAP_400000FD})
        if (caps & wide)
            phylink_caps_to_linkmodes(modes, wide);
}

// Random MAC capability words (fixed seed) for every interface and the three
// rate-matching modes: the capabilities, their link modes and the generic
// validation all agree with the rule.
TEST(PhylinkCaps, RandomMacCapabilitiesFollowTheRule)
{
    std::mt19937 rng(0x5eed1234);
    std::uniform_int_distribution<unsigned long> word(0, ALL_CAPS);
    for (const iface_row& row : iface_table) {
        SCOPED_TRACE(row.iface);
        for (int n = 0; n < 300; n++) {
            // Every fourth word is dense, so that both pause bits and the
            // bits at the maximum speed are often present together.
            unsigned long mac = word(rng);
            if (n % 4 == 0)
                mac |= word(rng) | PAUSE;
            for (int rm : {RATE_MATCH_NONE, RATE_MATCH_PAUSE, RATE_MATCH_CRS}) {
                SCOPED_TRACE(::testing::Message() << "mac 0x" << std::hex << mac << " rate matching " << rm);
                unsigned long want = model_caps(row, mac, rm);
                ASSERT_EQ(phylink_get_capabilities(row.iface, mac, rm), want);

                unsigned long got_modes[PHY_LINKMODE_WORDS] = {}, want_modes[PHY_LINKMODE_WORDS] = {};
                phylink_caps_to_linkmodes(got_modes, want);
                model_linkmodes(want_modes, want);
                ASSERT_TRUE(lm_equal(got_modes, want_modes));

                // Generic validation keeps port modes, Autoneg and those
                // link modes of a full set, in both supported and advertising.
                unsigned long supported[PHY_LINKMODE_WORDS] = {};
                phylink_link_state st{};
                for (unsigned b = 0; b < PHY_LINKMODE_NBITS; b++) {
                    lm_set(b, supported);
                    lm_set(b, st.advertising);
                }
                st.interface = row.iface;
                st.rate_matching = rm;
                phylink_validate_mask_caps(supported, &st, mac);
                phylink_set_port_modes(want_modes);
                lm_set(ETHTOOL_LINK_MODE_Autoneg_BIT, want_modes);
                ASSERT_TRUE(lm_equal(supported, want_modes));
                ASSERT_TRUE(lm_equal(st.advertising, want_modes));
            }
        }
    }
}

}  // namespace
