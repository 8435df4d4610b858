// PCS code-word decoding: every one of the 65536 partner words through the
// SGMII, QSGMII, QUSGMII and Clause-37 (1000BASE-X and 2500BASE-X) decoders,
// against expectations built here from the bit definitions; the status-word
// gate; USXGMII words; Clause-73 resolution; advertisement encoding.
#include <iterator>
#include <utility>

#include <gtest/gtest.h>

#include <orvek/ethtool_abi.h>
#include <orvek/errno.h>
#include <orvek/phy.h>
#include <orvek/phylink.h>

#include "phylink_internal.h"

using namespace orvek;

namespace {

// Bit definitions of the code words.
constexpr unsigned C37_FD = 0x0020, C37_PS1 = 0x0080, C37_PS2 = 0x0100, C37_ACK = 0x4000;
// The speed field is bits 10 and 11: 0x0000, 0x0400 and 0x0800 are the coded speeds and 0x0c00 is
// the one value left over.
constexpr unsigned SG_LINK = 0x8000, SG_DUPLEX = 0x1000, SG_SPEED_MASK = 0x0c00;
// Three bits wide, one more than the SGMII field, so a shift by 9 turns it into an index from 0 to
// 7.
constexpr unsigned USX_DUPLEX = 0x1000, USX_SPEED_MASK = 0x0e00;
// Link status (0x0004) and autonegotiation complete (0x0020) of the basic mode status register, so
// that the code word alone decides the result.
constexpr u16 STATUS_UP = 0x0004 | 0x0020;
// Values that no expected decode yields, so a field that still holds one was left untouched.
constexpr int SENTINEL_SPEED = 12345, SENTINEL_DUPLEX = 77;

// Autoneg has to be advertised or the decode leaves the partner word unread. Everything not set
// here is zero, including the link, the pause bits and the partner's modes.
phylink_link_state fresh(phy_interface_t iface)
{
    phylink_link_state st{};
    st.interface = iface;
    lm_set(ETHTOOL_LINK_MODE_Autoneg_BIT, st.advertising);
    st.speed = SENTINEL_SPEED;
    st.duplex = SENTINEL_DUPLEX;
    return st;
}

// Gives -1 for the field value 0x0c00, which callers treat as no link. The word 0x9800 masks to
// 0x0800 and gives 1000.
int sgmii_speed(unsigned w)
{
    switch (w & SG_SPEED_MASK) {
    case 0x0000: return 10;
    case 0x0400: return 100;
    case 0x0800: return 1000;
    default: return -1;
    }
}

TEST(PhylinkPcsWords, SgmiiAndQsgmiiEveryWord)
{
    for (phy_interface_t iface : {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_QSGMII}) {
        // The counter is wider than the 16-bit word; a u16 would wrap to zero and never reach
        // 0x10000.
        for (unsigned w = 0; w < 0x10000; w++) {
            phylink_link_state st = fresh(iface);
            phylink_mii_c22_pcs_decode_state(&st, STATUS_UP, u16(w));
            ASSERT_TRUE(st.an_complete);
            // The link bit is not enough: 0x8c00 has it set, but its speed field is 0x0c00, so the
            // link is expected down.
            bool up = (w & SG_LINK) && sgmii_speed(w) > 0;
            ASSERT_EQ(bool(st.link), up) << std::hex << w;
            // A rejected word must leave speed and duplex alone, even where its duplex bit is set.
            if (!(w & SG_LINK) || sgmii_speed(w) < 0) {
                ASSERT_EQ(st.speed, SENTINEL_SPEED) << std::hex << w;
                ASSERT_EQ(st.duplex, SENTINEL_DUPLEX) << std::hex << w;
            } else {
                ASSERT_EQ(st.speed, sgmii_speed(w)) << std::hex << w;
                ASSERT_EQ(st.duplex, (w & SG_DUPLEX) ? DUPLEX_FULL : DUPLEX_HALF) << std::hex << w;
            }
            // These words carry a resolved speed and duplex, not abilities, so no partner mode may
            // appear.
            ASSERT_TRUE(lm_empty(st.lp_advertising));
        }
    }
}

// Bit 0x8000 has no say here: 0x0000 is expected to give an up link at 10 half, and 0x1400 gives
// 1000 full with or without that bit.
TEST(PhylinkPcsWords, QusgmiiEveryWordWithoutLinkBitTest)
{
    for (unsigned w = 0; w < 0x10000; w++) {
        phylink_link_state st = fresh(PHY_INTERFACE_MODE_QUSGMII);
        phylink_mii_c22_pcs_decode_state(&st, STATUS_UP, u16(w));
        int speed = -1;
        // The field has the USXGMII width, but only its three lowest codes count. From 0x0600 up,
        // which includes the codes USXGMII uses for 10000, 2500 and 5000, the link is expected
        // down.
        switch (w & USX_SPEED_MASK) {
        case 0x0000: speed = 10; break;
        case 0x0200: speed = 100; break;
        case 0x0400: speed = 1000; break;
        default: break;
        }
        ASSERT_EQ(bool(st.link), speed > 0) << std::hex << w;
        if (speed > 0) {
            ASSERT_EQ(st.speed, speed);
            ASSERT_EQ(st.duplex, (w & USX_DUPLEX) ? DUPLEX_FULL : DUPLEX_HALF);
        } else {
            ASSERT_EQ(st.speed, SENTINEL_SPEED);
        }
    }
}

// Two interfaces, eight local settings and 65536 words make 1048576 decodes, so ASSERT is used to
// stop at the first mismatch instead of reporting each one.
TEST(PhylinkPcsWords, Clause37EveryWordEveryLocalPause)
{
    struct {
        phy_interface_t iface;
        unsigned fd_mode;
        int speed;
    } forms[] = {{PHY_INTERFACE_MODE_1000BASEX, ETHTOOL_LINK_MODE_1000baseX_Full_BIT, 1000},
                 {PHY_INTERFACE_MODE_2500BASEX, ETHTOOL_LINK_MODE_2500baseX_Full_BIT, 2500}};
    for (const auto& f : forms) {
        for (unsigned local = 0; local < 8; local++) {
            // local bit 0: Pause, bit 1: Asym_Pause, bit 2: the full-duplex mode.
            bool l_pause = local & 1, l_asym = local & 2, l_fd = local & 4;
            for (unsigned w = 0; w < 0x10000; w++) {
                phylink_link_state st = fresh(f.iface);
                // Replaces the duplex sentinel; when the link does not come up, this value must
                // still be there afterwards.
                st.duplex = DUPLEX_UNKNOWN;
                if (l_pause)
                    lm_set(ETHTOOL_LINK_MODE_Pause_BIT, st.advertising);
                if (l_asym)
                    lm_set(ETHTOOL_LINK_MODE_Asym_Pause_BIT, st.advertising);
                if (l_fd)
                    lm_set(f.fd_mode, st.advertising);
                // Stale partner bits must be cleared by the decode.
                lm_set(ETHTOOL_LINK_MODE_Autoneg_BIT, st.lp_advertising);
                // With each bit that a word can set already present, a decode that only adds bits
                // would fail at word 0, where the expected set is empty.
                lm_set(ETHTOOL_LINK_MODE_Pause_BIT, st.lp_advertising);
                lm_set(ETHTOOL_LINK_MODE_Asym_Pause_BIT, st.lp_advertising);
                lm_set(f.fd_mode, st.lp_advertising);
                phylink_mii_c22_pcs_decode_state(&st, STATUS_UP, u16(w));

                // The acknowledge bit stands for the partner's Autoneg mode; the other three map
                // to the mode of the same meaning.
                bool p_ack = w & C37_ACK, p_pause = w & C37_PS1, p_asym = w & C37_PS2, p_fd = w & C37_FD;
                unsigned long lp[PHY_LINKMODE_WORDS] = {};
                if (p_ack)
                    lm_set(ETHTOOL_LINK_MODE_Autoneg_BIT, lp);
                if (p_pause)
                    lm_set(ETHTOOL_LINK_MODE_Pause_BIT, lp);
                if (p_asym)
                    lm_set(ETHTOOL_LINK_MODE_Asym_Pause_BIT, lp);
                if (p_fd)
                    lm_set(f.fd_mode, lp);
                // Comparing the whole bitmap also catches a bit set beyond the four expected ones.
                ASSERT_TRUE(lm_equal(st.lp_advertising, lp)) << std::hex << w;

                // Both sides must offer full duplex, but the acknowledge bit is not required:
                // local 4 with word 0x0020 is up.
                bool up = l_fd && p_fd;
                ASSERT_EQ(bool(st.link), up) << std::hex << w << " local " << local;
                int pause = 0;
                // Pause on both sides gives both directions. Failing that, Asym_Pause on both
                // sides gives at most one: local 6 with word 0x01a0 gives TX, local 7 with 0x0120
                // gives RX, and local 6 with 0x0120 gives none.
                if (up) {
                    ASSERT_EQ(st.speed, f.speed);
                    ASSERT_EQ(st.duplex, DUPLEX_FULL);
                    if (l_pause && p_pause)
                        pause = MLO_PAUSE_TX | MLO_PAUSE_RX;
                    else if (l_asym && p_asym)
                        pause = (p_pause ? MLO_PAUSE_TX : 0) | (l_pause ? MLO_PAUSE_RX : 0);
                } else {
                    ASSERT_EQ(st.speed, SENTINEL_SPEED);
                    ASSERT_EQ(st.duplex, DUPLEX_UNKNOWN);
                }
                // Checked outside the branch, so a down link must report no pause even if both
                // sides offer it.
                ASSERT_EQ(st.pause, pause) << std::hex << w << " local " << local;
            }
        }
    }
}

// In each row an_complete follows bit 0x0020 of the status word, whatever becomes of the link.
TEST(PhylinkPcsWords, StatusWordGatesTheDecode)
{
    struct {
        phy_interface_t iface;
        u16 bmsr;
        bool autoneg;
        bool link;
        bool an_complete;
    } rows[] = {
        // Link down: nothing else is looked at.
        {PHY_INTERFACE_MODE_SGMII, 0x0020, true, false, true},
        {PHY_INTERFACE_MODE_SGMII, 0x0000, true, false, false},
        // No Autoneg in the advertising: the link stays up, the word unused.
        {PHY_INTERFACE_MODE_SGMII, 0x0004, false, true, false},
        {PHY_INTERFACE_MODE_1000BASEX, 0x0024, false, true, true},
        // Interfaces without a decode clear the link.
        {PHY_INTERFACE_MODE_USXGMII, 0x0024, true, false, true},
        {PHY_INTERFACE_MODE_RGMII, 0x0024, true, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(phy_modes(r.iface));
        phylink_link_state st = fresh(r.iface);
        // Clears the Autoneg bit, the only one that fresh() sets.
        if (!r.autoneg)
            lm_zero(st.advertising);
        // Word 0 has neither an SGMII link bit nor a Clause-37 full-duplex bit, so it would take
        // the link down if it were read. The rows without Autoneg stay up, which shows that it was
        // not.
        phylink_mii_c22_pcs_decode_state(&st, r.bmsr, 0x0000);
        EXPECT_EQ(bool(st.link), r.link);
        EXPECT_EQ(bool(st.an_complete), r.an_complete);
        EXPECT_EQ(st.speed, SENTINEL_SPEED);
    }
    // The SGMII example: link, duplex and 1000 give 1000 full; without the
    // link bit the link is cleared.
    phylink_link_state st = fresh(PHY_INTERFACE_MODE_SGMII);
    // The word is 0x9800: the link bit, the duplex bit and speed code 0x0800.
    phylink_mii_c22_pcs_decode_state(&st, STATUS_UP, 0x8000 | 0x1000 | 0x0800);
    EXPECT_TRUE(st.link);
    EXPECT_EQ(st.speed, SPEED_1000);
    EXPECT_EQ(st.duplex, DUPLEX_FULL);
    st = fresh(PHY_INTERFACE_MODE_SGMII);
    phylink_mii_c22_pcs_decode_state(&st, STATUS_UP, 0x1000 | 0x0800);
    EXPECT_FALSE(st.link);
}

TEST(PhylinkPcsWords, UsxgmiiEverySpeedField)
{
    // Indexed by the speed code, which does not rise with the speed: 2500 and 5000 come after
    // 10000. Codes 6 and 7 have no speed and must clear the link.
    const int speeds[8] = {10, 100, 1000, 10000, 2500, 5000, -1, -1};
    for (unsigned w = 0; w < 0x10000; w++) {
        phylink_link_state st = fresh(PHY_INTERFACE_MODE_USXGMII);
        // This decoder is called directly, with no status word to raise the link first. Starting
        // with it up means that a down result comes from the decoder.
        st.link = 1;
        phylink_decode_usxgmii_word(&st, u16(w));
        // For 0x1800 the field is 0x0800, index 4, so 2500 is expected, with full duplex from bit
        // 0x1000.
        int speed = speeds[(w & USX_SPEED_MASK) >> 9];
        ASSERT_EQ(bool(st.link), speed > 0) << std::hex << w;
        if (speed > 0) {
            ASSERT_EQ(st.speed, speed);
            ASSERT_EQ(st.duplex, (w & USX_DUPLEX) ? DUPLEX_FULL : DUPLEX_HALF);
        } else {
            ASSERT_EQ(st.speed, SENTINEL_SPEED);
            ASSERT_EQ(st.duplex, SENTINEL_DUPLEX);
        }
    }
}

TEST(PhylinkPcsWords, Clause73FirstCommonModeDecides)
{
    // Highest priority first. The position decides, so a new mode has to go in at its rank.
    const std::pair<unsigned, int> order[] = {
        {ETHTOOL_LINK_MODE_100000baseCR4_Full_BIT, 100000}, {ETHTOOL_LINK_MODE_100000baseKR4_Full_BIT, 100000},
        {ETHTOOL_LINK_MODE_40000baseCR4_Full_BIT, 40000},   {ETHTOOL_LINK_MODE_40000baseKR4_Full_BIT, 40000},
        {ETHTOOL_LINK_MODE_10000baseKR_Full_BIT, 10000},    {ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT, 10000},
        {ETHTOOL_LINK_MODE_2500baseX_Full_BIT, 2500},       {ETHTOOL_LINK_MODE_1000baseKX_Full_BIT, 1000},
    };
    // Each round makes row i the best common mode while the slower ones stay common too. At i = 4
    // rows 0 to 3 are one-sided, so 10000 must win over the shared 2500 and 1000.
    for (size_t i = 0; i < std::size(order); i++) {
        phylink_link_state st{};
        st.link = 1;
        // Common from row i down; the rows above only on one side.
        for (size_t j = 0; j < std::size(order); j++) {
            if (j >= i) {
                lm_set(order[j].first, st.advertising);
                lm_set(order[j].first, st.lp_advertising);
            } else {
                // Odd rows go to the local side and even rows to the partner, so a resolver that
                // looked at one side only would pick a mode that is too fast.
                lm_set(order[j].first, j % 2 ? st.advertising : st.lp_advertising);
            }
        }
        lm_set(ETHTOOL_LINK_MODE_Pause_BIT, st.advertising);
        lm_set(ETHTOOL_LINK_MODE_Pause_BIT, st.lp_advertising);
        phylink_resolve_c73(&st);
        EXPECT_TRUE(st.link);
        EXPECT_EQ(st.speed, order[i].second) << i;
        EXPECT_EQ(st.duplex, DUPLEX_FULL);
        EXPECT_EQ(st.pause, MLO_PAUSE_TX | MLO_PAUSE_RX);
    }
    // Both sides offer 10000, but as KR here and CR there. No mode is shared, so the link drops
    // and the speed stays as it was.
    phylink_link_state st{};
    st.link = 1;
    st.speed = SENTINEL_SPEED;
    lm_set(ETHTOOL_LINK_MODE_10000baseKR_Full_BIT, st.advertising);
    lm_set(ETHTOOL_LINK_MODE_10000baseCR_Full_BIT, st.lp_advertising);
    phylink_resolve_c73(&st);
    EXPECT_FALSE(st.link);
    EXPECT_EQ(st.speed, SENTINEL_SPEED);
}

TEST(PhylinkPcsWords, AdvertisementEncoding)
{
    unsigned long none[PHY_LINKMODE_WORDS] = {}, pause[PHY_LINKMODE_WORDS] = {}, both[PHY_LINKMODE_WORDS] = {};
    lm_set(ETHTOOL_LINK_MODE_Pause_BIT, pause);
    lm_set(ETHTOOL_LINK_MODE_Pause_BIT, both);
    lm_set(ETHTOOL_LINK_MODE_Asym_Pause_BIT, both);
    for (phy_interface_t i : {PHY_INTERFACE_MODE_1000BASEX, PHY_INTERFACE_MODE_2500BASEX}) {
        // Full duplex (0x0020) is sent even when no mode is advertised. Pause adds 0x0080, giving
        // 0x00a0, and Asym_Pause adds 0x0100, giving 0x01a0.
        EXPECT_EQ(phylink_mii_c22_pcs_encode_advertisement(i, none), 0x0020);
        EXPECT_EQ(phylink_mii_c22_pcs_encode_advertisement(i, pause), 0x00a0);
        EXPECT_EQ(phylink_mii_c22_pcs_encode_advertisement(i, both), 0x01a0);
    }
    // The SGMII family sends a constant word: pause modes in the input, or an empty input, make no
    // difference.
    EXPECT_EQ(phylink_mii_c22_pcs_encode_advertisement(PHY_INTERFACE_MODE_SGMII, both), 0x0001);
    EXPECT_EQ(phylink_mii_c22_pcs_encode_advertisement(PHY_INTERFACE_MODE_QSGMII, none), 0x0001);
    // Any interface outside the four above must be refused, QUSGMII and USXGMII included, although
    // they have decoders.
    for (int i = 0; i < PHY_INTERFACE_MODE_MAX; i++) {
        auto iface = phy_interface_t(i);
        if (iface == PHY_INTERFACE_MODE_1000BASEX || iface == PHY_INTERFACE_MODE_2500BASEX ||
            iface == PHY_INTERFACE_MODE_SGMII || iface == PHY_INTERFACE_MODE_QSGMII)
            continue;
        EXPECT_EQ(phylink_mii_c22_pcs_encode_advertisement(iface, both), -EINVAL) << phy_modes(iface);
    }
}

}  // namespace
