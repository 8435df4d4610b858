// PHY register access (Clause-45 MMDs natively or through registers 13/14,
// registers of another address of the package, vendor pages) and the
// settings table with its look-ups and text forms.
//
// Locking: the forms whose names start with "__" expect the bus's
// mdio_lock held; the others hold it for the whole sequence, so no other
// transfer on the bus comes between the steps of an indirect access, a
// read-modify-write or a page select/access/restore.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/phy.h>
#include <orvek/printk.h>

#include <orvek/ethtool_abi.h>
#include "phylib_internal.h"

namespace orvek {

const char* phy_speed_to_str(int speed)
{
    switch (speed) {
    case 10: return "10Mbps";
    case 100: return "100Mbps";
    case 1000: return "1Gbps";
    case 2500: return "2.5Gbps";
    case 5000: return "5Gbps";
    case 10000: return "10Gbps";
    case 14000: return "14Gbps";
    case 20000: return "20Gbps";
    case 25000: return "25Gbps";
    case 40000: return "40Gbps";
    case 50000: return "50Gbps";
    case 56000: return "56Gbps";
    case 100000: return "100Gbps";
    case 200000: return "200Gbps";
    case 400000: return "400Gbps";
    case 800000: return "800Gbps";
    case -1: return "Unknown";
    default: return "Unsupported (update phy-core.c)";
    }
}

const char* phy_duplex_to_str(unsigned int duplex)
{
    if (duplex == DUPLEX_HALF)
        return "Half";
    if (duplex == DUPLEX_FULL)
        return "Full";
    if (duplex == DUPLEX_UNKNOWN)
        return "Unknown";
    return "Unsupported (update phy-core.c)";
}

const char* phy_rate_matching_to_str(int rate_matching)
{
    switch (rate_matching) {
    case RATE_MATCH_NONE: return "none";
    case RATE_MATCH_PAUSE: return "pause";
    case RATE_MATCH_CRS: return "crs";
    case RATE_MATCH_OPEN_LOOP: return "open-loop";
    default: return "Unsupported (update phy-core.c)";
    }
}

int phy_interface_num_ports(phy_interface_t interface)
{
    int mode = interface;
    if (mode == PHY_INTERFACE_MODE_MAX) {
        WARN_ONCE(true, "PHY_INTERFACE_MODE_MAX isn't a valid interface mode");
        return 0;
    }
    if (mode <= PHY_INTERFACE_MODE_NA || mode > PHY_INTERFACE_MODE_MAX)
        return 0;
    if (mode == PHY_INTERFACE_MODE_PSGMII)
        return 5;
    if (mode == PHY_INTERFACE_MODE_QSGMII || mode == PHY_INTERFACE_MODE_QUSGMII)
        return 4;
    return 1;
}

// ---- The settings table: fastest first; inside one speed the order is
// fixed, since look-ups take the first qualifying row. ----

#define PHY_SETTING(s, d, b) {s, DUPLEX_##d, ETHTOOL_LINK_MODE_##b##_BIT}

const phy_setting phy_settings_table[] = {
    PHY_SETTING(800000, FULL, 800000baseCR8_Full), PHY_SETTING(800000, FULL, 800000baseKR8_Full),
    PHY_SETTING(800000, FULL, 800000baseDR8_Full), PHY_SETTING(800000, FULL, 800000baseDR8_2_Full),
    PHY_SETTING(800000, FULL, 800000baseSR8_Full), PHY_SETTING(800000, FULL, 800000baseVR8_Full),
    PHY_SETTING(400000, FULL, 400000baseCR8_Full), PHY_SETTING(400000, FULL, 400000baseKR8_Full),
    PHY_SETTING(400000, FULL, 400000baseLR8_ER8_FR8_Full), PHY_SETTING(400000, FULL, 400000baseDR8_Full),
    PHY_SETTING(400000, FULL, 400000baseSR8_Full), PHY_SETTING(400000, FULL, 400000baseCR4_Full),
    PHY_SETTING(400000, FULL, 400000baseKR4_Full), PHY_SETTING(400000, FULL, 400000baseLR4_ER4_FR4_Full),
    PHY_SETTING(400000, FULL, 400000baseDR4_Full), PHY_SETTING(400000, FULL, 400000baseSR4_Full),
    PHY_SETTING(200000, FULL, 200000baseCR4_Full), PHY_SETTING(200000, FULL, 200000baseKR4_Full),
    PHY_SETTING(200000, FULL, 200000baseLR4_ER4_FR4_Full), PHY_SETTING(200000, FULL, 200000baseDR4_Full),
    PHY_SETTING(200000, FULL, 200000baseSR4_Full), PHY_SETTING(200000, FULL, 200000baseCR2_Full),
    PHY_SETTING(200000, FULL, 200000baseKR2_Full), PHY_SETTING(200000, FULL, 200000baseLR2_ER2_FR2_Full),
    PHY_SETTING(200000, FULL, 200000baseDR2_Full), PHY_SETTING(200000, FULL, 200000baseSR2_Full),
    PHY_SETTING(100000, FULL, 100000baseCR4_Full), PHY_SETTING(100000, FULL, 100000baseKR4_Full),
    PHY_SETTING(100000, FULL, 100000baseLR4_ER4_Full), PHY_SETTING(100000, FULL, 100000baseSR4_Full),
    PHY_SETTING(100000, FULL, 100000baseCR2_Full), PHY_SETTING(100000, FULL, 100000baseKR2_Full),
    PHY_SETTING(100000, FULL, 100000baseLR2_ER2_FR2_Full), PHY_SETTING(100000, FULL, 100000baseDR2_Full),
    PHY_SETTING(100000, FULL, 100000baseSR2_Full), PHY_SETTING(100000, FULL, 100000baseCR_Full),
    PHY_SETTING(100000, FULL, 100000baseKR_Full), PHY_SETTING(100000, FULL, 100000baseLR_ER_FR_Full),
    PHY_SETTING(100000, FULL, 100000baseDR_Full), PHY_SETTING(100000, FULL, 100000baseSR_Full),
    PHY_SETTING(56000, FULL, 56000baseCR4_Full), PHY_SETTING(56000, FULL, 56000baseKR4_Full),
    PHY_SETTING(56000, FULL, 56000baseLR4_Full), PHY_SETTING(56000, FULL, 56000baseSR4_Full),
    PHY_SETTING(50000, FULL, 50000baseCR2_Full), PHY_SETTING(50000, FULL, 50000baseKR2_Full),
    PHY_SETTING(50000, FULL, 50000baseSR2_Full), PHY_SETTING(50000, FULL, 50000baseCR_Full),
    PHY_SETTING(50000, FULL, 50000baseKR_Full), PHY_SETTING(50000, FULL, 50000baseLR_ER_FR_Full),
    PHY_SETTING(50000, FULL, 50000baseDR_Full), PHY_SETTING(50000, FULL, 50000baseSR_Full),
    PHY_SETTING(40000, FULL, 40000baseCR4_Full), PHY_SETTING(40000, FULL, 40000baseKR4_Full),
    PHY_SETTING(40000, FULL, 40000baseLR4_Full), PHY_SETTING(40000, FULL, 40000baseSR4_Full),
    PHY_SETTING(25000, FULL, 25000baseCR_Full), PHY_SETTING(25000, FULL, 25000baseKR_Full),
    PHY_SETTING(25000, FULL, 25000baseSR_Full),
    PHY_SETTING(20000, FULL, 20000baseKR2_Full), PHY_SETTING(20000, FULL, 20000baseMLD2_Full),
    PHY_SETTING(10000, FULL, 10000baseCR_Full), PHY_SETTING(10000, FULL, 10000baseER_Full),
    PHY_SETTING(10000, FULL, 10000baseKR_Full), PHY_SETTING(10000, FULL, 10000baseKX4_Full),
    PHY_SETTING(10000, FULL, 10000baseLR_Full), PHY_SETTING(10000, FULL, 10000baseLRM_Full),
    PHY_SETTING(10000, FULL, 10000baseR_FEC), PHY_SETTING(10000, FULL, 10000baseSR_Full),
    PHY_SETTING(10000, FULL, 10000baseT_Full),
    PHY_SETTING(5000, FULL, 5000baseT_Full),
    PHY_SETTING(2500, FULL, 2500baseT_Full), PHY_SETTING(2500, FULL, 2500baseX_Full),
    PHY_SETTING(1000, FULL, 1000baseT_Full), PHY_SETTING(1000, HALF, 1000baseT_Half),
    PHY_SETTING(1000, FULL, 1000baseT1_Full), PHY_SETTING(1000, FULL, 1000baseX_Full),
    PHY_SETTING(1000, FULL, 1000baseKX_Full),
    PHY_SETTING(100, FULL, 100baseT_Full), PHY_SETTING(100, FULL, 100baseT1_Full),
    PHY_SETTING(100, HALF, 100baseT_Half), PHY_SETTING(100, HALF, 100baseFX_Half),
    PHY_SETTING(100, FULL, 100baseFX_Full),
    PHY_SETTING(10, FULL, 10baseT_Full), PHY_SETTING(10, HALF, 10baseT_Half),
    PHY_SETTING(10, FULL, 10baseT1L_Full), PHY_SETTING(10, FULL, 10baseT1S_Full),
    PHY_SETTING(10, HALF, 10baseT1S_Half), PHY_SETTING(10, HALF, 10baseT1S_P2MP_Half),
};
#undef PHY_SETTING

const unsigned phy_settings_table_size = ARRAY_SIZE(phy_settings_table);
static_assert(ARRAY_SIZE(phy_settings_table) == 89);

const phy_setting* phy_lookup_setting(int speed, int duplex, const unsigned long* mask, bool exact)
{
    const phy_setting* match = nullptr;
    const phy_setting* last = nullptr;
    for (const phy_setting& p : phy_settings_table) {
        if (!lm_test(p.bit, mask))
            continue;
        last = &p;
        int ps = static_cast<int>(p.speed);
        if (ps == speed && p.duplex == duplex)
            return &p;
        if (exact)
            continue;
        if (ps == speed) {
            if (!match)
                match = &p;
        } else if (ps < speed) {
            return match ? match : &p;
        }
    }
    if (exact)
        return nullptr;
    return match ? match : last;
}

bool phy_check_valid(int speed, int duplex, const unsigned long* features)
{
    return phy_lookup_setting(speed, duplex, features, true) != nullptr;
}

void phy_set_max_speed(phy_device* phydev, u32 max_speed)
{
    for (const phy_setting& p : phy_settings_table) {
        if (p.speed <= max_speed)
            break;
        lm_clear(p.bit, phydev->supported);
    }
    phy_advertise_supported(phydev);
}

void phy_resolve_aneg_pause(phy_device* phydev)
{
    if (phydev->duplex == DUPLEX_FULL) {
        phydev->pause = lm_test(ETHTOOL_LINK_MODE_Pause_BIT, phydev->lp_advertising);
        phydev->asym_pause = lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->lp_advertising);
    }
}

void phy_resolve_aneg_linkmode(phy_device* phydev)
{
    unsigned long common[PHY_LINKMODE_WORDS];
    lm_and(common, phydev->lp_advertising, phydev->advertising);
    for (const phy_setting& p : phy_settings_table) {
        if (lm_test(p.bit, common)) {
            phydev->speed = static_cast<int>(p.speed);
            phydev->duplex = p.duplex;
            break;
        }
    }
    phy_resolve_aneg_pause(phydev);
}

void phy_check_downshift(phy_device* phydev)
{
    phydev->downshifted_rate = 0;
    if (!phydev->autoneg || phydev->speed == int(SPEED_UNKNOWN))
        return;
    unsigned long common[PHY_LINKMODE_WORDS];
    lm_and(common, phydev->lp_advertising, phydev->advertising);
    int speed = int(SPEED_UNKNOWN);
    for (const phy_setting& p : phy_settings_table) {
        if (lm_test(p.bit, common)) {
            speed = static_cast<int>(p.speed);
            break;
        }
    }
    if (speed == int(SPEED_UNKNOWN) || phydev->speed >= speed)
        return;
    dev_warn(&phydev->mdio.dev, "Downshift occurred from negotiated speed %s to actual speed %s, check cabling!\n",
             phy_speed_to_str(speed), phy_speed_to_str(phydev->speed));
    phydev->downshifted_rate = 1;
}

int phy_speed_down_core(phy_device* phydev)
{
    unsigned long common[PHY_LINKMODE_WORDS];
    lm_and(common, phydev->lp_advertising, phydev->advertising);
    int min_common_speed = int(SPEED_UNKNOWN);
    for (int i = static_cast<int>(phy_settings_table_size) - 1; i >= 0; i--) {
        const phy_setting& p = phy_settings_table[i];
        if (p.duplex == DUPLEX_FULL && lm_test(p.bit, common)) {
            min_common_speed = static_cast<int>(p.speed);
            break;
        }
    }
    if (min_common_speed == int(SPEED_UNKNOWN))
        return -EINVAL;
    for (const phy_setting& p : phy_settings_table) {
        if (static_cast<int>(p.speed) <= min_common_speed)
            break;
        lm_clear(p.bit, phydev->advertising);
    }
    return 0;
}

// ---- MMD access ----

namespace {

void mmd_phy_indirect(mii_bus* bus, int phy_addr, int devad, u16 regnum)
{
    __mdiobus_write(bus, phy_addr, MII_MMD_CTRL, static_cast<u16>(devad));
    __mdiobus_write(bus, phy_addr, MII_MMD_DATA, regnum);
    __mdiobus_write(bus, phy_addr, MII_MMD_CTRL, static_cast<u16>(devad | MII_MMD_CTRL_NOINCR));
}

int mmd_phy_read(mii_bus* bus, int phy_addr, bool is_c45, int devad, u32 regnum)
{
    if (is_c45)
        return __mdiobus_c45_read(bus, phy_addr, devad, regnum);
    mmd_phy_indirect(bus, phy_addr, devad, static_cast<u16>(regnum));
    return __mdiobus_read(bus, phy_addr, MII_MMD_DATA);
}

int mmd_phy_write(mii_bus* bus, int phy_addr, bool is_c45, int devad, u32 regnum, u16 val)
{
    if (is_c45)
        return __mdiobus_c45_write(bus, phy_addr, devad, regnum, val);
    mmd_phy_indirect(bus, phy_addr, devad, static_cast<u16>(regnum));
    return __mdiobus_write(bus, phy_addr, MII_MMD_DATA, val);
}

bool mmd_args_bad(int devad, u32 regnum) { return regnum > 0xffff || devad < 0 || devad > 32; }

}  // namespace

int __phy_read_mmd(phy_device* phydev, int devad, u32 regnum)
{
    if (mmd_args_bad(devad, regnum))
        return -EINVAL;
    if (phydev->drv && phydev->drv->read_mmd)
        return phydev->drv->read_mmd(phydev, devad, static_cast<u16>(regnum));
    return mmd_phy_read(phydev->mdio.bus, phydev->mdio.addr, phydev->is_c45, devad, regnum);
}

int phy_read_mmd(phy_device* phydev, int devad, u32 regnum)
{
    mutex_guard g(&phydev->mdio.bus->mdio_lock);
    return __phy_read_mmd(phydev, devad, regnum);
}

int __phy_write_mmd(phy_device* phydev, int devad, u32 regnum, u16 val)
{
    if (mmd_args_bad(devad, regnum))
        return -EINVAL;
    if (phydev->drv && phydev->drv->write_mmd)
        return phydev->drv->write_mmd(phydev, devad, static_cast<u16>(regnum), val);
    return mmd_phy_write(phydev->mdio.bus, phydev->mdio.addr, phydev->is_c45, devad, regnum, val);
}

int phy_write_mmd(phy_device* phydev, int devad, u32 regnum, u16 val)
{
    mutex_guard g(&phydev->mdio.bus->mdio_lock);
    return __phy_write_mmd(phydev, devad, regnum, val);
}

int __phy_modify_mmd_changed(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set)
{
    int ret = __phy_read_mmd(phydev, devad, regnum);
    if (ret < 0)
        return ret;
    u16 nv = static_cast<u16>((ret & ~mask) | set);
    if (nv == ret)
        return 0;
    ret = __phy_write_mmd(phydev, devad, regnum, nv);
    return ret < 0 ? ret : 1;
}

int phy_modify_mmd_changed(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set)
{
    mutex_guard g(&phydev->mdio.bus->mdio_lock);
    return __phy_modify_mmd_changed(phydev, devad, regnum, mask, set);
}

int __phy_modify_mmd(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set)
{
    int ret = __phy_modify_mmd_changed(phydev, devad, regnum, mask, set);
    return ret < 0 ? ret : 0;
}

int phy_modify_mmd(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set)
{
    mutex_guard g(&phydev->mdio.bus->mdio_lock);
    return __phy_modify_mmd(phydev, devad, regnum, mask, set);
}

// ---- Package access ----

namespace {

int package_address(phy_device* phydev, unsigned int addr_offset)
{
    phy_package_shared* shared = phydev->shared;
    u8 base = shared ? shared->base_addr : 0;
    if (addr_offset >= static_cast<unsigned>(PHY_MAX_ADDR - base))
        return -EIO;
    return static_cast<int>(base + addr_offset);
}

}  // namespace

int __phy_package_read_mmd(phy_device* phydev, unsigned int addr_offset, int devad, u32 regnum)
{
    int addr = package_address(phydev, addr_offset);
    if (addr < 0)
        return addr;
    if (mmd_args_bad(devad, regnum))
        return -EINVAL;
    return mmd_phy_read(phydev->mdio.bus, addr, phydev->is_c45, devad, regnum);
}

int phy_package_read_mmd(phy_device* phydev, unsigned int addr_offset, int devad, u32 regnum)
{
    mutex_guard g(&phydev->mdio.bus->mdio_lock);
    return __phy_package_read_mmd(phydev, addr_offset, devad, regnum);
}

int __phy_package_write_mmd(phy_device* phydev, unsigned int addr_offset, int devad, u32 regnum, u16 val)
{
    int addr = package_address(phydev, addr_offset);
    if (addr < 0)
        return addr;
    if (mmd_args_bad(devad, regnum))
        return -EINVAL;
    return mmd_phy_write(phydev->mdio.bus, addr, phydev->is_c45, devad, regnum, val);
}

int phy_package_write_mmd(phy_device* phydev, unsigned int addr_offset, int devad, u32 regnum, u16 val)
{
    mutex_guard g(&phydev->mdio.bus->mdio_lock);
    return __phy_package_write_mmd(phydev, addr_offset, devad, regnum, val);
}

// ---- Pages ----

namespace {

int __phy_read_page(phy_device* phydev)
{
    if (WARN_ONCE(!phydev->drv || !phydev->drv->read_page,
                  "read_page callback not available, PHY driver not loaded?\n"))
        return -EOPNOTSUPP;
    return phydev->drv->read_page(phydev);
}

int __phy_write_page(phy_device* phydev, int page)
{
    if (WARN_ONCE(!phydev->drv || !phydev->drv->write_page,
                  "write_page callback not available, PHY driver not loaded?\n"))
        return -EOPNOTSUPP;
    return phydev->drv->write_page(phydev, page);
}

}  // namespace

// Takes mdio_lock, which phy_restore_page releases.
int phy_save_page(phy_device* phydev)
{
    mutex_lock(&phydev->mdio.bus->mdio_lock);
    return __phy_read_page(phydev);
}

// Leaves mdio_lock held in every case; phy_restore_page releases it.
int phy_select_page(phy_device* phydev, int page)
{
    int oldpage = phy_save_page(phydev);
    if (oldpage < 0)
        return oldpage;
    if (oldpage != page) {
        int ret = __phy_write_page(phydev, page);
        if (ret < 0)
            return ret;
    }
    return oldpage;
}

int phy_restore_page(phy_device* phydev, int oldpage, int ret)
{
    int r;
    if (oldpage >= 0) {
        r = __phy_write_page(phydev, oldpage);
        if (ret >= 0 && r < 0)
            ret = r;
    } else {
        ret = oldpage;
    }
    mutex_unlock(&phydev->mdio.bus->mdio_lock);
    return ret;
}

int phy_read_paged(phy_device* phydev, int page, u32 regnum)
{
    int ret = 0;
    int oldpage = phy_select_page(phydev, page);
    if (oldpage >= 0)
        ret = __phy_read(phydev, regnum);
    return phy_restore_page(phydev, oldpage, ret);
}

int phy_write_paged(phy_device* phydev, int page, u32 regnum, u16 val)
{
    int ret = 0;
    int oldpage = phy_select_page(phydev, page);
    if (oldpage >= 0)
        ret = __phy_write(phydev, regnum, val);
    return phy_restore_page(phydev, oldpage, ret);
}

int phy_modify_paged_changed(phy_device* phydev, int page, u32 regnum, u16 mask, u16 set)
{
    int ret = 0;
    int oldpage = phy_select_page(phydev, page);
    if (oldpage >= 0)
        ret = __phy_modify_changed(phydev, regnum, mask, set);
    return phy_restore_page(phydev, oldpage, ret);
}

int phy_modify_paged(phy_device* phydev, int page, u32 regnum, u16 mask, u16 set)
{
    int ret = phy_modify_paged_changed(phydev, page, regnum, mask, set);
    return ret < 0 ? ret : 0;
}

}  // namespace orvek
