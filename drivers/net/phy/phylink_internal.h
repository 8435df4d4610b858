// The phylink record and the helpers its core, ethtool and SFP-upstream
// files share.
#pragma once

#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/phylink.h>
#include <orvek/sfp.h>
#include <orvek/timer.h>
#include <orvek/workqueue.h>

#include "phylib_internal.h"

namespace orvek {

struct gpio_desc;

// Disable-word bits: the resolve work runs only while the word is zero.
constexpr unsigned PHYLINK_DISABLE_STOPPED = 0, PHYLINK_DISABLE_LINK = 1, PHYLINK_DISABLE_MAC_WOL = 2;
// PCS states.
constexpr int PCS_STATE_DOWN = 0, PCS_STATE_STARTING = 1, PCS_STATE_STARTED = 2;
constexpr int PHYLINK_SPEED_UNKNOWN = -1;

struct phylink {
    net_device* netdev;  // kind 0
    const phylink_mac_operations* mac_ops;
    phylink_config* config;
    phylink_pcs* pcs;     // state_mutex
    device* dev;          // kind 1
    unsigned int old_link_state : 1;  // state_mutex: the link last reported to the MAC
    unsigned long phylink_disable_state;  // atomic bit operations

    phy_device* phydev;  // state_mutex (and the PHY's lock)
    phy_interface_t link_interface;
    u8 cfg_link_an_mode;
    u8 cur_link_an_mode;  // state_mutex
    u8 link_port;
    unsigned long supported[PHY_LINKMODE_WORDS];

    phylink_link_state link_config;  // state_mutex
    phy_interface_t cur_interface;   // state_mutex

    gpio_desc* link_gpio;
    unsigned int link_irq;
    timer link_poll;

    struct mutex state_mutex;
    phylink_link_state phy_state;  // state_mutex
    work_struct resolve;
    unsigned int pcs_neg_mode;
    int pcs_state;
    bool mac_link_dropped;  // state_mutex
    bool using_mac_select_pcs;

    orvek::sfp_bus* sfp_bus;
    bool sfp_may_have_phy;
    unsigned long sfp_interfaces[PHY_INTERFACE_WORDS];
    unsigned long sfp_support[PHY_LINKMODE_WORDS];
    u8 sfp_port;
};

// Messages go to the net_device's log for kind 0, the device's otherwise.
#define phylink_printk(lvl, pl, fmt, ...)                                              \
    do {                                                                               \
        if ((pl)->config->type == PHYLINK_NETDEV)                                      \
            ::orvek::netdev_printk(lvl, (pl)->netdev, fmt, ##__VA_ARGS__);            \
        else if ((pl)->config->type == PHYLINK_DEV)                                    \
            ::orvek::_dev_printk(lvl, (pl)->dev, fmt, ##__VA_ARGS__);                 \
    } while (0)
#define phylink_err(pl, fmt, ...) phylink_printk(KERN_ERR, pl, fmt, ##__VA_ARGS__)
#define phylink_warn(pl, fmt, ...) phylink_printk(KERN_WARNING, pl, fmt, ##__VA_ARGS__)
#define phylink_info(pl, fmt, ...) phylink_printk(KERN_INFO, pl, fmt, ##__VA_ARGS__)

// The RTNL check of every RTNL operation, reported under the layer's path.
#define PHYLINK_ASSERT_RTNL()                                                          \
    do {                                                                               \
        static bool __rtnl_warned;                                                     \
        if (!::orvek::rtnl_is_locked() && !__rtnl_warned) {                            \
            __rtnl_warned = true;                                                      \
            ::orvek::netdev_rtnl_assert_failed("drivers/net/phy/phylink.c", __LINE__); \
        }                                                                              \
    } while (0)

// The SFP interface preference list, most preferred first, and the set
// phylink_init builds from it.
extern const phy_interface_t phylink_sfp_interface_preference[8];
extern unsigned long phylink_sfp_interfaces[PHY_INTERFACE_WORDS];
extern const sfp_upstream_ops sfp_phylink_ops;

const char* phylink_an_mode_str(unsigned int mode);
int phylink_interface_max_speed(phy_interface_t interface);
bool phylink_is_empty_linkmode(const unsigned long* linkmode);
int phylink_validate(phylink* pl, unsigned long* supported, phylink_link_state* state);
int phylink_validate_mask(phylink* pl, phy_device* phy, unsigned long* supported, phylink_link_state* state,
                          const unsigned long* interfaces);
void phylink_major_config(phylink* pl, bool restart, const phylink_link_state* state);
void phylink_mac_initial_config(phylink* pl, bool force_restart);
void phylink_link_down(phylink* pl);
void phylink_get_fixed_state(phylink* pl, phylink_link_state* state);
void phylink_mac_pcs_get_state(phylink* pl, phylink_link_state* state);
void phylink_resolve_an_pause(phylink_link_state* state);
void phylink_pcs_an_restart(phylink* pl);
int phylink_change_inband_advert(phylink* pl);
void phylink_run_resolve(phylink* pl);
void phylink_run_resolve_and_disable(phylink* pl, unsigned bit);
void phylink_enable_and_run_resolve(phylink* pl, unsigned bit);
int phylink_attach_phy(phylink* pl, phy_device* phy, phy_interface_t interface);
int phylink_bringup_phy(phylink* pl, phy_device* phy, phy_interface_t interface);
unsigned int phylink_pcs_neg_mode(unsigned int mode, phy_interface_t interface, const unsigned long* advertising);
bool phylink_test(const unsigned long* modes, unsigned bit);

}  // namespace orvek
