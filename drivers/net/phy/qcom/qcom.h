// Operations shared by the Qualcomm Atheros PHY drivers (AR803x, QCA808x and
// the switch-embedded PHYs): the debug registers behind registers 29/30,
// interrupts, the specific status register, MDI-X, cable-test distances and
// LED control. They run under the PHY device's lock, which also keeps the
// 29/30 pair from interleaving.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct phy_device;
struct ethtool_wolinfo;
struct ethtool_tunable;

constexpr int AT803X_DEBUG_ADDR = 29, AT803X_DEBUG_DATA = 30;
constexpr int AT803X_SPECIFIC_FUNCTION_CONTROL = 16, AT803X_SPECIFIC_STATUS = 17, AT803X_INTR_ENABLE = 18,
              AT803X_INTR_STATUS = 19;
constexpr u16 AT803X_INTR_ENABLE_LINK_EVENTS = 0xec00, AT803X_INTR_ENABLE_WOL = 0x0001;
constexpr u16 AT803X_SS_SPEED_DUPLEX_RESOLVED = 0x0800, AT803X_SS_DUPLEX = 0x2000, AT803X_SS_MDIX = 0x0040;
constexpr int AT803X_SMART_SPEED = 20, AT803X_CDT = 22;
constexpr u16 AT803X_SMART_SPEED_ENABLE = 0x0020, AT803X_SMART_SPEED_RETRY_LIMIT_MASK = 0x001c,
              AT803X_SMART_SPEED_BYPASS_TIMER = 0x0002;
constexpr u16 AT803X_CDT_ENABLE_TEST = 0x8000;
// Wake-on-LAN station address, device 3, high word first.
constexpr u16 AT803X_LOC_MAC_ADDR_0_15_OFFSET = 0x804c, AT803X_LOC_MAC_ADDR_16_31_OFFSET = 0x804b,
              AT803X_LOC_MAC_ADDR_32_47_OFFSET = 0x804a;
constexpr u16 QCA808X_MMD3_CDT_STATUS = 0x8064, QCA808X_MMD3_CDT_DIAG_PAIR_A = 0x8065;
constexpr u16 AT803X_SFC_MDI_CROSSOVER_MODE_M = 0x0060;
constexpr u16 AT803X_SFC_MANUAL_MDI = 0x0, AT803X_SFC_MANUAL_MDIX = 0x1, AT803X_SFC_AUTOMATIC_CROSSOVER = 0x3;

ORVEK_C_BEGIN
int at803x_debug_reg_read(phy_device* phydev, u16 reg);
int at803x_debug_reg_write(phy_device* phydev, u16 reg, u16 data);
int at803x_debug_reg_mask(phy_device* phydev, u16 reg, u16 clear, u16 set);
int at803x_ack_interrupt(phy_device* phydev);
int at803x_config_intr(phy_device* phydev);
unsigned int at803x_handle_interrupt(phy_device* phydev);
// Decodes the specific status register into speed, duplex and MDI-X state.
int at803x_read_specific_status(phy_device* phydev, u16 speed_mask, u8 speed_shift);
// 1 when the crossover mode changed, 0 when not, or an error.
int at803x_config_mdix(phy_device* phydev, u8 ctrl);
int at803x_prepare_config_aneg(phy_device* phydev);
int at803x_read_status(phy_device* phydev);
int at803x_set_wol(phy_device* phydev, ethtool_wolinfo* wol);
void at803x_get_wol(phy_device* phydev, ethtool_wolinfo* wol);
int at803x_get_tunable(phy_device* phydev, ethtool_tunable* tuna, void* data);
int at803x_set_tunable(phy_device* phydev, ethtool_tunable* tuna, const void* data);
int at803x_cdt_start(phy_device* phydev, u32 cdt_start);
// Waits for the controller to clear cdt_en in register 22.
int at803x_cdt_wait_for_completion(phy_device* phydev, u32 cdt_en);
int qca808x_cable_test_get_status(phy_device* phydev, bool* finished);
// A fault distance register's value in centimetres.
int at803x_cdt_fault_length(int dt);
int qca808x_led_reg_hw_control_enable(phy_device* phydev, u16 reg);
bool qca808x_led_reg_hw_control_status(phy_device* phydev, u16 reg);
int qca808x_led_reg_brightness_set(phy_device* phydev, u16 reg, int value);
int qca808x_led_reg_blink_set(phy_device* phydev, u16 reg, unsigned long* delay_on, unsigned long* delay_off);
ORVEK_C_END

}  // namespace orvek
