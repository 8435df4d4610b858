// MACsec offload: the operation table of a device whose hardware secures
// frames itself, and the request each operation is handed. A device stacked
// on such a device (a VLAN device) offers the same table and hands each
// request on, unchanged, to the device below. The caller owns the request.
#pragma once

#include <orvek/netdev_features.h>
#include <orvek/types.h>

namespace orvek {

struct net_device;

// The feature of a device that does MACsec in hardware
// ("macsec-hw-offload").
constexpr netdev_features_t NETIF_F_HW_MACSEC = 1ull << 58;

// One offload request: the device it is made for. The operations receive
// the record by address, so what a caller puts beside it reaches the
// device that carries the request out.
struct macsec_context {
    net_device* netdev;
};

// The MACsec operations, one slot for each; every slot returns 0 or a
// negative error. An empty slot is an operation the device has nothing to
// do for.
struct macsec_ops {
    int (*dev_open)(macsec_context* ctx);
    int (*dev_stop)(macsec_context* ctx);
    int (*add_secy)(macsec_context* ctx);
    int (*upd_secy)(macsec_context* ctx);
    int (*del_secy)(macsec_context* ctx);
    int (*add_rxsc)(macsec_context* ctx);
    int (*upd_rxsc)(macsec_context* ctx);
    int (*del_rxsc)(macsec_context* ctx);
    int (*add_rxsa)(macsec_context* ctx);
    int (*upd_rxsa)(macsec_context* ctx);
    int (*del_rxsa)(macsec_context* ctx);
    int (*add_txsa)(macsec_context* ctx);
    int (*upd_txsa)(macsec_context* ctx);
    int (*del_txsa)(macsec_context* ctx);
    int (*get_dev_stats)(macsec_context* ctx);
    int (*get_tx_sc_stats)(macsec_context* ctx);
    int (*get_tx_sa_stats)(macsec_context* ctx);
    int (*get_rx_sc_stats)(macsec_context* ctx);
    int (*get_rx_sa_stats)(macsec_context* ctx);
};

// The number of MACsec operations.
constexpr unsigned MACSEC_OPS_COUNT = 19;
static_assert(sizeof(macsec_ops) == MACSEC_OPS_COUNT * sizeof(int (*)(macsec_context*)),
              "one slot for each MACsec operation");

}  // namespace orvek
