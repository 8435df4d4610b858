// The generic Clause-45 operations: PHY hooks built only from the IEEE 802.3
// Clause-45 MMD registers (PMA/PMD, PCS, autonegotiation), the BASE-T1
// variants, 10GBASE-T fast retrain, and the EEE support Clause-22 PHYs use
// too (through the indirect MMD access).
//
// Called with phydev->lock held; each MMD access takes the bus lock, and the
// BASE-T1 master/slave update is one read-modify-write under it.
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/phy.h>
#include <orvek/printk.h>

#include <orvek/ethtool_abi.h>
#include "phylib_internal.h"

namespace orvek {

namespace {

// Registers of the MMDs (register numbers within their MMD).
constexpr u32 C45_PMA_CTRL1 = 0, C45_PMA_STAT1 = 1, C45_PMA_CTRL2 = 7, C45_PMA_STAT2 = 8, C45_PMA_EXTABLE = 11,
              C45_PMA_PMD_BT1 = 18, C45_PMA_NG_EXTABLE = 21, C45_PMA_10GBT_SWAPPOL = 130,
              C45_PMA_10GBR_FSRT_CSR = 147, C45_PMA_PMD_BT1_CTRL = 2100, C45_B10L_PMA_STAT = 2295;
constexpr u32 C45_PCS_CTRL1 = 0, C45_PCS_EEE_ABLE = 20;
constexpr u32 C45_AN_CTRL1 = 0, C45_AN_STAT1 = 1, C45_AN_ADVERTISE = 16, C45_AN_LPA = 19, C45_AN_10GBT_CTRL = 32,
              C45_AN_10GBT_STAT = 33, C45_AN_EEE_ADV = 60, C45_AN_EEE_LPABLE = 61, C45_AN_CTRL2 = 64,
              C45_AN_T1_CTRL = 512, C45_AN_T1_STAT = 513, C45_AN_T1_ADV_L = 514, C45_AN_T1_ADV_M = 515,
              C45_AN_T1_LP_L = 517, C45_AN_T1_LP_M = 518, C45_AN_10BT1_AN_CTRL = 526,
              C45_AN_10BT1_AN_STAT = 527;

constexpr u16 PMA_CTRL1_SPEEDSEL = 0x207c, PMA_CTRL1_LPOWER = 0x0800;
constexpr u16 STAT1_LSTATUS = 0x0004, STAT1_LPOWERABLE = 0x0002;
constexpr u16 AN_CTRL1_ENABLE = 0x1000, AN_CTRL1_RESTART = 0x0200;
constexpr u16 AN_STAT1_COMPLETE = 0x0020, AN_STAT1_ABLE = 0x0008, AN_STAT1_LPABLE = 0x0001;
constexpr u16 PMA_EXTABLE_BT1 = 0x0800;

bool genphy_c45_baset1_able(phy_device* phydev)
{
    if (phydev->pma_extable == -ENODATA) {
        int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_EXTABLE);
        if (val < 0)
            return false;
        phydev->pma_extable = val;
    }
    return (phydev->pma_extable & PMA_EXTABLE_BT1) != 0;
}

bool mmd_present(phy_device* phydev, int mmd) { return (phydev->c45_ids.mmds_present & (1u << mmd)) != 0; }

// The EEE layout of 3.20, 7.60 and 7.61.
constexpr struct {
    u16 reg_bit;
    unsigned mode;
} eee_map[] = {
    {0x0002, ETHTOOL_LINK_MODE_100baseT_Full_BIT},    {0x0004, ETHTOOL_LINK_MODE_1000baseT_Full_BIT},
    {0x0008, ETHTOOL_LINK_MODE_10000baseT_Full_BIT},  {0x0010, ETHTOOL_LINK_MODE_1000baseKX_Full_BIT},
    {0x0020, ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT}, {0x0040, ETHTOOL_LINK_MODE_10000baseKR_Full_BIT},
};

void eee_to_linkmode(unsigned long* set, u32 val)
{
    for (const auto& e : eee_map)
        lm_mod(e.mode, set, val & e.reg_bit);
}

u16 linkmode_to_eee(const unsigned long* set)
{
    u16 v = 0;
    for (const auto& e : eee_map)
        if (lm_test(e.mode, set))
            v |= e.reg_bit;
    return v;
}

int genphy_c45_read_eee_cap1(phy_device* phydev)
{
    int val = phy_read_mmd(phydev, MDIO_MMD_PCS, C45_PCS_EEE_ABLE);
    if (val < 0)
        return val;
    // 0xffff: the PHY has no EEE and answers every bit.
    if (val == 0xffff)
        return 0;
    eee_to_linkmode(phydev->supported_eee, static_cast<u32>(val));
    lm_and(phydev->supported_eee, phydev->supported_eee, phydev->supported);
    return 0;
}

int genphy_c45_read_eee_lpa(phy_device* phydev, unsigned long* lpa)
{
    if (lm_intersects(phydev->supported_eee, phy_eee_cap1_features)) {
        int val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_EEE_LPABLE);
        if (val < 0)
            return val;
        eee_to_linkmode(lpa, static_cast<u32>(val));
    }
    if (lm_test(ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, phydev->supported_eee)) {
        int val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_10BT1_AN_STAT);
        if (val < 0)
            return val;
        lm_mod(ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, lpa, val & 0x4000);
    }
    return 0;
}

u16 an_ctrl_reg(phy_device* phydev) { return genphy_c45_baset1_able(phydev) ? C45_AN_T1_CTRL : C45_AN_CTRL1; }

}  // namespace

// ---- Abilities ----

int genphy_c45_read_eee_abilities(phy_device* phydev)
{
    if (lm_intersects(phydev->supported, phy_eee_cap1_features)) {
        int val = genphy_c45_read_eee_cap1(phydev);
        if (val)
            return val;
    }
    if (lm_test(ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, phydev->supported)) {
        int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_B10L_PMA_STAT);
        if (val < 0)
            return val;
        lm_mod(ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, phydev->supported_eee, val & 0x0400);
    }
    return 0;
}

namespace {

int genphy_c45_pma_baset1_read_abilities(phy_device* phydev)
{
    int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_PMD_BT1);
    if (val < 0)
        return val;
    lm_mod(ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, phydev->supported, val & 0x0004);
    lm_mod(ETHTOOL_LINK_MODE_100baseT1_Full_BIT, phydev->supported, val & 0x0001);
    lm_mod(ETHTOOL_LINK_MODE_1000baseT1_Full_BIT, phydev->supported, val & 0x0002);
    val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_T1_STAT);
    if (val < 0)
        return val;
    lm_mod(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->supported, val & AN_STAT1_ABLE);
    return 0;
}

}  // namespace

int genphy_c45_pma_read_ext_abilities(phy_device* phydev)
{
    int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_EXTABLE);
    if (val < 0)
        return val;
    unsigned long* s = phydev->supported;
    lm_mod(ETHTOOL_LINK_MODE_10000baseLRM_Full_BIT, s, val & 0x0002);
    lm_mod(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, s, val & 0x0004);
    lm_mod(ETHTOOL_LINK_MODE_10000baseKX4_Full_BIT, s, val & 0x0008);
    lm_mod(ETHTOOL_LINK_MODE_10000baseKR_Full_BIT, s, val & 0x0010);
    lm_mod(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, s, val & 0x0020);
    lm_mod(ETHTOOL_LINK_MODE_1000baseKX_Full_BIT, s, val & 0x0040);
    lm_mod(ETHTOOL_LINK_MODE_100baseT_Full_BIT, s, val & 0x0080);
    lm_mod(ETHTOOL_LINK_MODE_100baseT_Half_BIT, s, val & 0x0080);
    lm_mod(ETHTOOL_LINK_MODE_10baseT_Full_BIT, s, val & 0x0100);
    lm_mod(ETHTOOL_LINK_MODE_10baseT_Half_BIT, s, val & 0x0100);
    if (val & 0x4000) {
        int ng = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_NG_EXTABLE);
        if (ng < 0)
            return ng;
        lm_mod(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, s, ng & 0x0001);
        lm_mod(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, s, ng & 0x0002);
    }
    if (val & PMA_EXTABLE_BT1) {
        int err = genphy_c45_pma_baset1_read_abilities(phydev);
        if (err)
            return err;
    }
    return 0;
}

int genphy_c45_pma_read_abilities(phy_device* phydev)
{
    lm_clear(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->supported);
    if (mmd_present(phydev, MDIO_MMD_AN)) {
        int val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_STAT1);
        if (val < 0)
            return val;
        if (val & AN_STAT1_ABLE)
            lm_set(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->supported);
    }
    int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_STAT2);
    if (val < 0)
        return val;
    lm_mod(ETHTOOL_LINK_MODE_10000baseSR_Full_BIT, phydev->supported, val & 0x0080);
    lm_mod(ETHTOOL_LINK_MODE_10000baseLR_Full_BIT, phydev->supported, val & 0x0040);
    lm_mod(ETHTOOL_LINK_MODE_10000baseER_Full_BIT, phydev->supported, val & 0x0020);
    if (val & 0x0200) {
        int err = genphy_c45_pma_read_ext_abilities(phydev);
        if (err < 0)
            return err;
    }
    genphy_c45_read_eee_abilities(phydev);
    return 0;
}

// ---- EEE advertisement ----

int genphy_c45_read_eee_adv(phy_device* phydev, unsigned long* adv)
{
    if (lm_intersects(phydev->supported_eee, phy_eee_cap1_features)) {
        int val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_EEE_ADV);
        if (val < 0)
            return val;
        eee_to_linkmode(adv, static_cast<u32>(val));
    }
    if (lm_test(ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, phydev->supported_eee)) {
        int val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_10BT1_AN_CTRL);
        if (val < 0)
            return val;
        lm_mod(ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, adv, val & 0x4000);
    }
    return 0;
}

int genphy_c45_write_eee_adv(phy_device* phydev, unsigned long* adv)
{
    int changed = 0;
    if (lm_intersects(phydev->supported_eee, phy_eee_cap1_features)) {
        u16 val = static_cast<u16>(linkmode_to_eee(adv) & ~phydev->eee_broken_modes);
        int ret = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, C45_AN_EEE_ADV, 0x007e, val);
        if (ret < 0)
            return ret;
        if (ret > 0)
            changed = 1;
    }
    if (lm_test(ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, phydev->supported_eee)) {
        u16 val = lm_test(ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, adv) ? 0x4000 : 0;
        int ret = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, C45_AN_10BT1_AN_CTRL, 0x4000, val);
        if (ret < 0)
            return ret;
        if (ret > 0)
            changed = 1;
    }
    return changed;
}

int genphy_c45_an_config_eee_aneg(phy_device* phydev)
{
    if (!phydev->eee_enabled) {
        unsigned long adv[PHY_LINKMODE_WORDS] = {};
        return genphy_c45_write_eee_adv(phydev, adv);
    }
    return genphy_c45_write_eee_adv(phydev, phydev->advertising_eee);
}

int genphy_c45_eee_is_active(phy_device* phydev, unsigned long* adv, unsigned long* lp, bool* is_enabled)
{
    unsigned long tmp_adv[PHY_LINKMODE_WORDS] = {};
    unsigned long tmp_lp[PHY_LINKMODE_WORDS] = {};
    unsigned long common[PHY_LINKMODE_WORDS];
    int ret = genphy_c45_read_eee_adv(phydev, tmp_adv);
    if (ret)
        return ret;
    ret = genphy_c45_read_eee_lpa(phydev, tmp_lp);
    if (ret)
        return ret;
    bool eee_enabled = !lm_empty(tmp_adv);
    bool eee_active = false;
    lm_and(common, tmp_adv, tmp_lp);
    if (eee_enabled && !lm_empty(common))
        eee_active = phy_check_valid(phydev->speed, phydev->duplex, common);
    if (adv)
        lm_copy(adv, tmp_adv);
    if (lp)
        lm_copy(lp, tmp_lp);
    if (is_enabled)
        *is_enabled = eee_enabled;
    return eee_active;
}

// ---- Ethtool EEE, as 32-bit legacy masks ----

namespace {

// The low 32 link modes of set; false when a mode above bit 31 is set.
bool linkmode_to_legacy(u32* out, const unsigned long* set)
{
    *out = u32(set[0]);
    for (unsigned i = 1; i < PHY_LINKMODE_WORDS; i++)
        if (set[i])
            return false;
    return true;
}

}  // namespace

int genphy_c45_ethtool_get_eee(phy_device* phydev, ethtool_eee* data)
{
    unsigned long adv[PHY_LINKMODE_WORDS] = {};
    unsigned long lp[PHY_LINKMODE_WORDS] = {};
    bool is_enabled = false;
    int ret = genphy_c45_eee_is_active(phydev, adv, lp, &is_enabled);
    if (ret < 0)
        return ret;
    data->eee_enabled = is_enabled;
    data->eee_active = ret;
    bool all = linkmode_to_legacy(&data->supported, phydev->supported_eee);
    all &= linkmode_to_legacy(&data->advertised, adv);
    all &= linkmode_to_legacy(&data->lp_advertised, lp);
    if (!all)
        phydev_warn(phydev, "Not all supported or advertised EEE link modes were passed to the user space\n");
    return 0;
}

int genphy_c45_ethtool_set_eee(phy_device* phydev, ethtool_eee* data)
{
    if (data->eee_enabled) {
        if (data->advertised) {
            unsigned long adv[PHY_LINKMODE_WORDS] = {};
            adv[0] = data->advertised;
            if (!lm_subset(adv, phydev->supported_eee)) {
                phydev_warn(phydev, "At least some EEE link modes are not supported.\n");
                return -EINVAL;
            }
            lm_copy(phydev->advertising_eee, adv);
        } else {
            lm_copy(phydev->advertising_eee, phydev->supported_eee);
        }
    }
    phydev->eee_enabled = data->eee_enabled != 0;
    int ret = genphy_c45_an_config_eee_aneg(phydev);
    if (ret > 0) {
        ret = phy_restart_aneg(phydev);
        if (ret < 0)
            return ret;
        return 0;
    }
    return ret < 0 ? ret : 0;
}

// ---- Link and status ----

int genphy_c45_read_link(phy_device* phydev)
{
    if (mmd_present(phydev, MDIO_MMD_AN)) {
        int val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_CTRL1);
        if (val < 0)
            return val;
        if (val & AN_CTRL1_RESTART) {
            phydev->link = 0;
            return 0;
        }
    }
    // The link bit latches low; as for Clause 22, a first read showing the
    // link up is trusted unless a polled link was up.
    if (!phy_polling_mode(phydev) || !phydev->link) {
        int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_STAT1);
        if (val < 0)
            return val;
        if (val & STAT1_LSTATUS) {
            phydev->link = 1;
            return 0;
        }
    }
    int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_STAT1);
    if (val < 0)
        return val;
    phydev->link = (val & STAT1_LSTATUS) ? 1 : 0;
    return 0;
}

int genphy_c45_read_lpa(phy_device* phydev)
{
    unsigned long* lp = phydev->lp_advertising;
    if (genphy_c45_baset1_able(phydev)) {
        int val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_T1_STAT);
        if (val < 0)
            return val;
        if (!(val & AN_STAT1_COMPLETE)) {
            lm_clear(ETHTOOL_LINK_MODE_Autoneg_BIT, lp);
            lm_clear(ETHTOOL_LINK_MODE_Pause_BIT, lp);
            lm_clear(ETHTOOL_LINK_MODE_Asym_Pause_BIT, lp);
            lm_clear(ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, lp);
            phydev->pause = 0;
            phydev->asym_pause = 0;
            return 0;
        }
        lm_set(ETHTOOL_LINK_MODE_Autoneg_BIT, lp);
        val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_T1_LP_L);
        if (val < 0)
            return val;
        phydev->pause = (val & 0x0400) ? 1 : 0;
        phydev->asym_pause = (val & 0x0800) ? 1 : 0;
        lm_mod(ETHTOOL_LINK_MODE_Pause_BIT, lp, val & 0x0400);
        lm_mod(ETHTOOL_LINK_MODE_Asym_Pause_BIT, lp, val & 0x0800);
        val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_T1_LP_M);
        if (val < 0)
            return val;
        lm_mod(ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, lp, val & 0x4000);
        return 0;
    }
    int val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_STAT1);
    if (val < 0)
        return val;
    if (!(val & AN_STAT1_COMPLETE)) {
        static constexpr unsigned bits[] = {
            ETHTOOL_LINK_MODE_10baseT_Half_BIT,   ETHTOOL_LINK_MODE_10baseT_Full_BIT,
            ETHTOOL_LINK_MODE_100baseT_Half_BIT,  ETHTOOL_LINK_MODE_100baseT_Full_BIT,
            ETHTOOL_LINK_MODE_Autoneg_BIT,        ETHTOOL_LINK_MODE_10000baseT_Full_BIT,
            ETHTOOL_LINK_MODE_Pause_BIT,          ETHTOOL_LINK_MODE_Asym_Pause_BIT,
            ETHTOOL_LINK_MODE_2500baseT_Full_BIT, ETHTOOL_LINK_MODE_5000baseT_Full_BIT,
        };
        for (unsigned b : bits)
            lm_clear(b, lp);
        phydev->pause = 0;
        phydev->asym_pause = 0;
        return 0;
    }
    lm_mod(ETHTOOL_LINK_MODE_Autoneg_BIT, lp, val & AN_STAT1_LPABLE);
    val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_LPA);
    if (val < 0)
        return val;
    mii_adv_mod_linkmode_adv_t(lp, static_cast<u32>(val));
    phydev->pause = (val & ADVERTISE_PAUSE_CAP) ? 1 : 0;
    phydev->asym_pause = (val & ADVERTISE_PAUSE_ASYM) ? 1 : 0;
    val = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_10GBT_STAT);
    if (val < 0)
        return val;
    lm_mod(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, lp, val & 0x0020);
    lm_mod(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, lp, val & 0x0040);
    lm_mod(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, lp, val & 0x0800);
    return 0;
}

namespace {

int genphy_c45_pma_baset1_read_master_slave(phy_device* phydev)
{
    phydev->master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;
    phydev->master_slave_get = MASTER_SLAVE_CFG_UNKNOWN;
    int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_PMD_BT1_CTRL);
    if (val < 0)
        return val;
    if (val & 0x4000) {
        phydev->master_slave_get = MASTER_SLAVE_CFG_MASTER_FORCE;
        phydev->master_slave_state = MASTER_SLAVE_STATE_MASTER;
    } else {
        phydev->master_slave_get = MASTER_SLAVE_CFG_SLAVE_FORCE;
        phydev->master_slave_state = MASTER_SLAVE_STATE_SLAVE;
    }
    return 0;
}

int genphy_c45_baset1_read_status(phy_device* phydev)
{
    phydev->master_slave_get = MASTER_SLAVE_CFG_UNKNOWN;
    phydev->master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;
    int ret = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_T1_ADV_L);
    if (ret < 0)
        return ret;
    int cfg = phy_read_mmd(phydev, MDIO_MMD_AN, C45_AN_T1_ADV_M);
    if (cfg < 0)
        return cfg;
    if (ret & 0x1000)
        phydev->master_slave_get = (cfg & 0x0010) ? MASTER_SLAVE_CFG_MASTER_FORCE : MASTER_SLAVE_CFG_SLAVE_FORCE;
    else
        phydev->master_slave_get =
            (cfg & 0x0010) ? MASTER_SLAVE_CFG_MASTER_PREFERRED : MASTER_SLAVE_CFG_SLAVE_PREFERRED;
    return 0;
}

}  // namespace

int genphy_c45_read_pma(phy_device* phydev)
{
    lm_zero(phydev->lp_advertising);
    int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_CTRL1);
    if (val < 0)
        return val;
    switch (val & PMA_CTRL1_SPEEDSEL) {
    case 0: phydev->speed = SPEED_10; break;
    case 0x2000: phydev->speed = SPEED_100; break;
    case 0x0040: phydev->speed = SPEED_1000; break;
    case 0x2058: phydev->speed = SPEED_2500; break;
    case 0x205c: phydev->speed = SPEED_5000; break;
    case 0x2040: phydev->speed = SPEED_10000; break;
    default: phydev->speed = SPEED_UNKNOWN; break;
    }
    phydev->duplex = DUPLEX_FULL;
    if (genphy_c45_baset1_able(phydev)) {
        int ret = genphy_c45_pma_baset1_read_master_slave(phydev);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int genphy_c45_read_mdix(phy_device* phydev)
{
    if (phydev->speed == SPEED_10000) {
        int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_10GBT_SWAPPOL);
        if (val < 0)
            return val;
        switch (val) {
        case 0: phydev->mdix = ETH_TP_MDI_X; break;
        case 3: phydev->mdix = ETH_TP_MDI; break;
        default: phydev->mdix = ETH_TP_MDI_INVALID; break;
        }
    }
    return 0;
}

int genphy_c45_read_status(phy_device* phydev)
{
    int ret = genphy_c45_read_link(phydev);
    if (ret)
        return ret;
    phydev->speed = SPEED_UNKNOWN;
    phydev->duplex = DUPLEX_UNKNOWN;
    phydev->pause = 0;
    phydev->asym_pause = 0;
    if (phydev->autoneg == 0)
        return genphy_c45_read_pma(phydev);
    ret = genphy_c45_read_lpa(phydev);
    if (ret)
        return ret;
    if (genphy_c45_baset1_able(phydev)) {
        ret = genphy_c45_baset1_read_status(phydev);
        if (ret < 0)
            return ret;
    }
    phy_resolve_aneg_linkmode(phydev);
    return 0;
}

// ---- Configuration ----

int genphy_c45_an_disable_aneg(phy_device* phydev)
{
    return phy_clear_bits_mmd(phydev, MDIO_MMD_AN, an_ctrl_reg(phydev), AN_CTRL1_ENABLE | AN_CTRL1_RESTART);
}

int genphy_c45_restart_aneg(phy_device* phydev)
{
    return phy_set_bits_mmd(phydev, MDIO_MMD_AN, an_ctrl_reg(phydev), AN_CTRL1_ENABLE | AN_CTRL1_RESTART);
}

int genphy_c45_check_and_restart_aneg(phy_device* phydev, bool restart)
{
    u16 reg = an_ctrl_reg(phydev);
    if (!restart) {
        int ret = phy_read_mmd(phydev, MDIO_MMD_AN, reg);
        if (ret < 0)
            return ret;
        if (!(ret & AN_CTRL1_ENABLE))
            restart = true;
    }
    return restart ? genphy_c45_restart_aneg(phydev) : 0;
}

int genphy_c45_aneg_done(phy_device* phydev)
{
    u16 reg = genphy_c45_baset1_able(phydev) ? C45_AN_T1_STAT : C45_AN_STAT1;
    int val = phy_read_mmd(phydev, MDIO_MMD_AN, reg);
    return val < 0 ? val : !!(val & AN_STAT1_COMPLETE);
}

namespace {

int genphy_c45_pma_baset1_setup_master_slave(phy_device* phydev)
{
    u16 ctl;
    switch (phydev->master_slave_set) {
    case MASTER_SLAVE_CFG_MASTER_PREFERRED:
    case MASTER_SLAVE_CFG_MASTER_FORCE:
        ctl = 0x4000;
        break;
    case MASTER_SLAVE_CFG_SLAVE_FORCE:
    case MASTER_SLAVE_CFG_SLAVE_PREFERRED:
        ctl = 0;
        break;
    case MASTER_SLAVE_CFG_UNKNOWN:
    case MASTER_SLAVE_CFG_UNSUPPORTED:
        return 0;
    default:
        phydev_warn(phydev, "Unsupported Master/Slave mode\n");
        return -EOPNOTSUPP;
    }
    return phy_modify_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_PMD_BT1_CTRL, 0x4000, ctl);
}

int genphy_c45_baset1_an_config_aneg(phy_device* phydev)
{
    static constexpr u16 adv_l_mask_tbl[6] = {0x0c00, 0x0c00, 0x1c00, 0x1c00, 0x1c00, 0x1c00};
    static constexpr u16 adv_l_tbl[6] = {0, 0, 0, 0, 0x1000, 0x1000};
    static constexpr u16 adv_m_mask_tbl[6] = {0x4000, 0x4000, 0x4010, 0x4010, 0x4010, 0x4010};
    static constexpr u16 adv_m_tbl[6] = {0, 0, 0x0010, 0, 0x0010, 0};
    int ms = phydev->master_slave_set;
    if (ms > MASTER_SLAVE_CFG_SLAVE_FORCE) {
        phydev_warn(phydev, "Unsupported Master/Slave mode\n");
        return -EOPNOTSUPP;
    }
    u16 adv_l = adv_l_tbl[ms];
    if (lm_test(ETHTOOL_LINK_MODE_Pause_BIT, phydev->advertising))
        adv_l |= 0x0400;
    if (lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->advertising))
        adv_l |= 0x0800;
    u16 adv_m = adv_m_tbl[ms];
    if (lm_test(ETHTOOL_LINK_MODE_10baseT1L_Full_BIT, phydev->advertising))
        adv_m |= 0x4000;
    int changed = 0;
    int ret = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, C45_AN_T1_ADV_L, adv_l_mask_tbl[ms], adv_l);
    if (ret < 0)
        return ret;
    if (ret > 0)
        changed = 1;
    ret = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, C45_AN_T1_ADV_M, adv_m_mask_tbl[ms], adv_m);
    if (ret < 0)
        return ret;
    if (ret > 0)
        changed = 1;
    return changed;
}

}  // namespace

int genphy_c45_an_config_aneg(phy_device* phydev)
{
    lm_and(phydev->advertising, phydev->advertising, phydev->supported);
    int changed = 0;
    int ret = genphy_c45_an_config_eee_aneg(phydev);
    if (ret < 0)
        return ret;
    if (ret > 0)
        changed = 1;
    if (genphy_c45_baset1_able(phydev)) {
        ret = genphy_c45_baset1_an_config_aneg(phydev);
        if (ret < 0)
            return ret;
        return changed || ret > 0;
    }
    u16 adv = static_cast<u16>(linkmode_adv_to_mii_adv_t(phydev->advertising));
    ret = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, C45_AN_ADVERTISE,
                                 ADVERTISE_ALL | ADVERTISE_100BASE4 | ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM, adv);
    if (ret < 0)
        return ret;
    if (ret > 0)
        changed = 1;
    u16 t = 0;
    if (lm_test(ETHTOOL_LINK_MODE_10000baseT_Full_BIT, phydev->advertising))
        t |= 0x1000;
    if (lm_test(ETHTOOL_LINK_MODE_5000baseT_Full_BIT, phydev->advertising))
        t |= 0x0100;
    if (lm_test(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, phydev->advertising))
        t |= 0x0080;
    ret = phy_modify_mmd_changed(phydev, MDIO_MMD_AN, C45_AN_10GBT_CTRL, 0x1180, t);
    if (ret < 0)
        return ret;
    if (ret > 0)
        changed = 1;
    return changed;
}

int genphy_c45_pma_setup_forced(phy_device* phydev)
{
    if (phydev->duplex != DUPLEX_FULL)
        return -EINVAL;
    int ctrl1 = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_CTRL1);
    if (ctrl1 < 0)
        return ctrl1;
    int ctrl2 = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_CTRL2);
    if (ctrl2 < 0)
        return ctrl2;
    ctrl1 &= ~PMA_CTRL1_SPEEDSEL;
    ctrl2 &= ~0x003f;
    bool bt1 = genphy_c45_baset1_able(phydev);
    switch (phydev->speed) {
    case SPEED_10: ctrl2 |= bt1 ? 0x3d : 0x0f; break;
    case SPEED_100: ctrl1 |= 0x2000; ctrl2 |= 0x0e; break;
    case SPEED_1000: ctrl1 |= 0x0040; ctrl2 |= 0x0c; break;
    case SPEED_2500: ctrl1 |= 0x2058; ctrl2 |= 0x30; break;
    case SPEED_5000: ctrl1 |= 0x205c; ctrl2 |= 0x31; break;
    case SPEED_10000: ctrl1 |= 0x2040; ctrl2 |= 0x09; break;
    default: return -EINVAL;
    }
    int ret = phy_write_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_CTRL1, static_cast<u16>(ctrl1));
    if (ret < 0)
        return ret;
    ret = phy_write_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_CTRL2, static_cast<u16>(ctrl2));
    if (ret < 0)
        return ret;
    if (bt1) {
        ret = genphy_c45_pma_baset1_setup_master_slave(phydev);
        if (ret < 0)
            return ret;
        ret = phy_modify_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_PMD_BT1_CTRL, 0x000f,
                             phydev->speed == SPEED_1000 ? 0x0001 : 0);
        if (ret < 0)
            return ret;
    }
    return genphy_c45_an_disable_aneg(phydev);
}

int genphy_c45_config_aneg(phy_device* phydev)
{
    if (phydev->autoneg == 0)
        return genphy_c45_pma_setup_forced(phydev);
    int ret = genphy_c45_an_config_aneg(phydev);
    if (ret < 0)
        return ret;
    return genphy_c45_check_and_restart_aneg(phydev, ret > 0);
}

int gen10g_config_aneg(phy_device*) { return 0; }

// ---- Power, loopback, retrain ----

int genphy_c45_pma_suspend(phy_device* phydev)
{
    int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_STAT1);
    if (val < 0 || !(val & STAT1_LPOWERABLE))
        return -EOPNOTSUPP;
    return phy_set_bits_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_CTRL1, PMA_CTRL1_LPOWER);
}

int genphy_c45_pma_resume(phy_device* phydev)
{
    int val = phy_read_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_STAT1);
    if (val < 0 || !(val & STAT1_LPOWERABLE))
        return -EOPNOTSUPP;
    return phy_clear_bits_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_CTRL1, PMA_CTRL1_LPOWER);
}

int genphy_c45_loopback(phy_device* phydev, bool enable)
{
    return phy_modify_mmd(phydev, MDIO_MMD_PCS, C45_PCS_CTRL1, 0x4000, enable ? 0x4000 : 0);
}

int genphy_c45_fast_retrain(phy_device* phydev, bool enable)
{
    if (!enable)
        return phy_clear_bits_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_10GBR_FSRT_CSR, 0x0001);
    if (lm_test(ETHTOOL_LINK_MODE_2500baseT_Full_BIT, phydev->supported)) {
        int ret = phy_set_bits_mmd(phydev, MDIO_MMD_AN, C45_AN_10GBT_CTRL, 0x0020);
        if (ret)
            return ret;
        ret = phy_set_bits_mmd(phydev, MDIO_MMD_AN, C45_AN_CTRL2, 0x0008);
        if (ret)
            return ret;
    }
    return phy_set_bits_mmd(phydev, MDIO_MMD_PMAPMD, C45_PMA_10GBR_FSRT_CSR, 0x0001);
}

// ---- PLCA (the OPEN Alliance TC14 registers of MMD 31) ------------------------------------

namespace {

constexpr u32 MDIO_OATC14_PLCA_IDVER = 0xca00;   // identification (0x0a) and version
constexpr u32 MDIO_OATC14_PLCA_CTRL0 = 0xca01;   // enable
constexpr u32 MDIO_OATC14_PLCA_CTRL1 = 0xca02;   // node count, node id
constexpr u32 MDIO_OATC14_PLCA_STATUS = 0xca03;  // PLCA status
constexpr u32 MDIO_OATC14_PLCA_TOTMR = 0xca04;   // transmit-opportunity timer
constexpr u32 MDIO_OATC14_PLCA_BURST = 0xca05;   // burst count, burst timer
constexpr u16 MDIO_OATC14_PLCA_EN = 0x8000;
constexpr u16 MDIO_OATC14_PLCA_PST = 0x8000;

}  // namespace

int genphy_c45_plca_get_cfg(phy_device* phydev, phy_plca_cfg* plca_cfg)
{
    int ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_IDVER);
    if (ret < 0)
        return ret;
    if ((ret >> 8) != 0x0a)
        return -ENODEV;
    plca_cfg->version = ret & 0xff;
    ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_CTRL0);
    if (ret < 0)
        return ret;
    plca_cfg->enabled = !!(ret & MDIO_OATC14_PLCA_EN);
    ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_CTRL1);
    if (ret < 0)
        return ret;
    plca_cfg->node_cnt = (ret >> 8) & 0xff;
    plca_cfg->node_id = ret & 0xff;
    ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_TOTMR);
    if (ret < 0)
        return ret;
    plca_cfg->to_tmr = ret & 0xff;
    ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_BURST);
    if (ret < 0)
        return ret;
    plca_cfg->burst_cnt = (ret >> 8) & 0xff;
    plca_cfg->burst_tmr = ret & 0xff;
    return 0;
}

int genphy_c45_plca_set_cfg(phy_device* phydev, const phy_plca_cfg* plca_cfg)
{
    // The version is the PHY's to report, never to set.
    if (plca_cfg->version >= 0)
        return -EINVAL;
    int ret;
    // Disabling comes first, so the PHY never runs PLCA with half a new
    // configuration.
    if (plca_cfg->enabled == 0) {
        ret = phy_clear_bits_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_CTRL0, MDIO_OATC14_PLCA_EN);
        if (ret < 0)
            return ret;
    }
    if (plca_cfg->node_cnt >= 0 || plca_cfg->node_id >= 0) {
        u16 val = 0;
        if (plca_cfg->node_cnt < 0 || plca_cfg->node_id < 0) {
            ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_CTRL1);
            if (ret < 0)
                return ret;
            val = u16(ret);
        }
        if (plca_cfg->node_cnt >= 0)
            val = u16((val & 0x00ff) | ((plca_cfg->node_cnt & 0xff) << 8));
        if (plca_cfg->node_id >= 0)
            val = u16((val & 0xff00) | (plca_cfg->node_id & 0xff));
        ret = phy_write_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_CTRL1, val);
        if (ret < 0)
            return ret;
    }
    if (plca_cfg->to_tmr >= 0) {
        ret = phy_write_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_TOTMR, u16(plca_cfg->to_tmr & 0xff));
        if (ret < 0)
            return ret;
    }
    if (plca_cfg->burst_cnt >= 0 || plca_cfg->burst_tmr >= 0) {
        u16 val = 0;
        if (plca_cfg->burst_cnt < 0 || plca_cfg->burst_tmr < 0) {
            ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_BURST);
            if (ret < 0)
                return ret;
            val = u16(ret);
        }
        if (plca_cfg->burst_cnt >= 0)
            val = u16((val & 0x00ff) | ((plca_cfg->burst_cnt & 0xff) << 8));
        if (plca_cfg->burst_tmr >= 0)
            val = u16((val & 0xff00) | (plca_cfg->burst_tmr & 0xff));
        ret = phy_write_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_BURST, val);
        if (ret < 0)
            return ret;
    }
    // Enabling comes last, with the whole configuration in place.
    if (plca_cfg->enabled > 0) {
        ret = phy_set_bits_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_CTRL0, MDIO_OATC14_PLCA_EN);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int genphy_c45_plca_get_status(phy_device* phydev, phy_plca_status* plca_st)
{
    int ret = phy_read_mmd(phydev, MDIO_MMD_VEND2, MDIO_OATC14_PLCA_STATUS);
    if (ret < 0)
        return ret;
    plca_st->pst = !!(ret & MDIO_OATC14_PLCA_PST);
    return 0;
}

}  // namespace orvek
