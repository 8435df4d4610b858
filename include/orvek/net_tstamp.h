// Hardware time-stamping configuration: the 12-byte record callers
// exchange, and the form it travels in inside the system.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct ifreq;

struct hwtstamp_config {
    int flags;
    int tx_type;
    int rx_filter;
};

// Who does the stamping.
constexpr int HWTSTAMP_SOURCE_NETDEV = 0;
constexpr int HWTSTAMP_SOURCE_PHYLIB = 1;

constexpr int HWTSTAMP_FLAG_BONDED_PHC_INDEX = 1 << 0;
constexpr int HWTSTAMP_TX_LAST = 3;
constexpr int HWTSTAMP_FILTER_LAST = 15;

struct kernel_hwtstamp_config {
    int flags;
    int tx_type;
    int rx_filter;
    ifreq* ifr;         // the caller's request record
    bool copied_to_user;  // a lower driver already wrote the result out
    int source;
};

inline void hwtstamp_config_to_kernel(kernel_hwtstamp_config* k, const hwtstamp_config* c)
{
    k->flags = c->flags;
    k->tx_type = c->tx_type;
    k->rx_filter = c->rx_filter;
}
struct phy_device;
struct netlink_ext_ack;

// The PHY library's time-stamping entries, which the device core's
// requests reach when the attached PHY does the stamping. The library
// points phylib_stubs at its table under RTNL while it runs; null before.
struct phylib_stub_ops {
    int (*hwtstamp_get)(phy_device* phydev, kernel_hwtstamp_config* config);
    int (*hwtstamp_set)(phy_device* phydev, kernel_hwtstamp_config* config, netlink_ext_ack* extack);
};
extern const phylib_stub_ops* phylib_stubs;

inline void hwtstamp_config_from_kernel(hwtstamp_config* c, const kernel_hwtstamp_config* k)
{
    c->flags = k->flags;
    c->tx_type = k->tx_type;
    c->rx_filter = k->rx_filter;
}

// The driver data of the eTSEC timestamp clock device (compatible
// "fsl,etsec-ptp"): its hardware clock index, which the eTSEC reports with
// its time-stamping capabilities.
struct etsec_ptp_clock {
    int phc_index;
};

}  // namespace orvek
