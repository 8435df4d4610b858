// Private helpers of the PHY layer shared by its source files.
#pragma once

#include <orvek/bitmap.h>
#include <orvek/phy.h>

namespace orvek {

// Sleeps d microseconds by the bus's rule: busy-wait up to 10 us, a ranged
// sleep [d, 2d] up to 20 ms, else whole milliseconds rounded up.
void mdio_fsleep(unsigned long d);
// Deletes the fixed-link record at the address and frees the address.
void fixed_phy_del(int phy_addr);

// Link-mode set helpers over PHY_LINKMODE_NBITS bits.
inline void lm_zero(unsigned long* a) { bitmap_zero(a, PHY_LINKMODE_NBITS); }
inline void lm_copy(unsigned long* d, const unsigned long* s) { bitmap_copy(d, s, PHY_LINKMODE_NBITS); }
inline bool lm_and(unsigned long* d, const unsigned long* a, const unsigned long* b)
{
    return bitmap_and(d, a, b, PHY_LINKMODE_NBITS);
}
inline void lm_or(unsigned long* d, const unsigned long* a, const unsigned long* b)
{
    bitmap_or(d, a, b, PHY_LINKMODE_NBITS);
}
inline bool lm_andnot(unsigned long* d, const unsigned long* a, const unsigned long* b)
{
    return bitmap_andnot(d, a, b, PHY_LINKMODE_NBITS);
}
inline bool lm_equal(const unsigned long* a, const unsigned long* b) { return bitmap_equal(a, b, PHY_LINKMODE_NBITS); }
inline bool lm_empty(const unsigned long* a)
{
    for (unsigned i = 0; i < PHY_LINKMODE_WORDS; i++)
        if (a[i])
            return false;
    return true;
}
inline bool lm_intersects(const unsigned long* a, const unsigned long* b)
{
    return bitmap_intersects(a, b, PHY_LINKMODE_NBITS);
}
inline bool lm_subset(const unsigned long* a, const unsigned long* b)
{
    for (unsigned i = 0; i < PHY_LINKMODE_WORDS; i++)
        if (a[i] & ~b[i])
            return false;
    return true;
}
inline bool lm_test(unsigned nr, const unsigned long* a) { return (a[nr / 32] >> (nr % 32)) & 1; }
inline void lm_set(unsigned nr, unsigned long* a) { a[nr / 32] |= 1ul << (nr % 32); }
inline void lm_clear(unsigned nr, unsigned long* a) { a[nr / 32] &= ~(1ul << (nr % 32)); }
inline void lm_mod(unsigned nr, unsigned long* a, bool set)
{
    if (set)
        lm_set(nr, a);
    else
        lm_clear(nr, a);
}

// The one-time driver module lookup text "mdio:" + 32 binary digits.
void phy_request_driver_module_name(char* buf, size_t size, u32 phy_id);

// Clause-22 advertisement / partner register mappings.
void mii_adv_mod_linkmode_adv_t(unsigned long* adv, u32 val);
void mii_ctrl1000_mod_linkmode_adv_t(unsigned long* adv, u32 val);
void mii_lpa_mod_linkmode_lpa_t(unsigned long* lp, u32 lpa);
void mii_stat1000_mod_linkmode_lpa_t(unsigned long* lp, u32 stat);
u32 linkmode_adv_to_mii_adv_t(const unsigned long* adv);
u32 linkmode_adv_to_mii_ctrl1000_t(const unsigned long* adv);

// The device link from the MAC's parent to the PHY (phydev->devlink).
void phy_devlink_add(phy_device* phydev, device* consumer);
void phy_devlink_del(phy_device* phydev);

// The identifier of a "compatible" text "ethernet-phy-id%4x.%4x", or -EINVAL.
int phy_parse_compatible_id(const char* compatible, u32* phy_id);
// The index of delay d in the rising table: an exact entry, else the nearer
// neighbour (a tie goes to the higher); -EINVAL outside the table.
int phy_delay_index(phy_device* phydev, int d, const int* delay_values, int size);

// The bus reset GPIO line, driven through the reset-GPIO stand-in.
void mdio_device_reset_gpio_put(mdio_device* mdiodev);

}  // namespace orvek
