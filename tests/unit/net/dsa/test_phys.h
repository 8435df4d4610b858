// PHY models behind the test switches' ports: a switch driver whose
// phy_read and phy_write are these reaches one gigabit PHY model per port
// address through the user MII bus, so that every user device connects
// to a PHY as on the board.
#pragma once

#include <orvek/dsa.h>
#include <orvek/host/phy_model.h>

namespace dsatest {

constexpr unsigned TEST_PHYS = 32;
constexpr orvek::u32 TEST_PHY_ID = 0x004dd0b1;

inline orvek::host_phy* test_phy(unsigned addr)
{
    static orvek::host_phy phys[TEST_PHYS];
    static bool ready = [] {
        for (auto& p : phys)
            orvek::host_phy_init(&p, TEST_PHY_ID);
        return true;
    }();
    (void)ready;
    return &phys[addr % TEST_PHYS];
}

inline int test_phy_read(orvek::dsa_switch*, int port, int reg) { return orvek::host_phy_read(test_phy(unsigned(port)), reg); }

inline int test_phy_write(orvek::dsa_switch*, int port, int reg, orvek::u16 val)
{
    return orvek::host_phy_write(test_phy(unsigned(port)), reg, val);
}

}  // namespace dsatest
