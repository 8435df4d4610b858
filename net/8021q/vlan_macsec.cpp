// MACsec forwarding: every VLAN device offers the MACsec operations and
// hands each request, unchanged, to the real device below it, so that a
// MACsec device on a VLAN device reaches the real device's offload.
#include <orvek/errno.h>
#include <orvek/if_vlan.h>
#include <orvek/macsec.h>
#include <orvek/netdevice.h>

#include "vlan.h"

namespace orvek {

namespace {

using macsec_op = int (*macsec_ops::*)(macsec_context*);

// Calls the operation in slot op of the real device below the request's
// VLAN device: -EOPNOTSUPP when that device has no MACsec operations, 0
// when the slot is empty, else the operation's result. Below stacked VLAN
// devices it is the first device that is not one: each of them would hand
// the request, still naming the top device, to the same device again.
int vlan_macsec_offload(macsec_op op, macsec_context* ctx)
{
    const macsec_ops* ops = vlan_dev_real_dev(ctx->netdev)->macsec_ops;
    if (!ops)
        return -EOPNOTSUPP;
    int (*fn)(macsec_context*) = ops->*op;
    return fn ? fn(ctx) : 0;
}

}  // namespace

ORVEK_C_BEGIN

int vlan_macsec_dev_open(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::dev_open, ctx); }
int vlan_macsec_dev_stop(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::dev_stop, ctx); }
int vlan_macsec_add_secy(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::add_secy, ctx); }
int vlan_macsec_upd_secy(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::upd_secy, ctx); }
int vlan_macsec_del_secy(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::del_secy, ctx); }
int vlan_macsec_add_rxsc(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::add_rxsc, ctx); }
int vlan_macsec_upd_rxsc(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::upd_rxsc, ctx); }
int vlan_macsec_del_rxsc(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::del_rxsc, ctx); }
int vlan_macsec_add_rxsa(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::add_rxsa, ctx); }
int vlan_macsec_upd_rxsa(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::upd_rxsa, ctx); }
int vlan_macsec_del_rxsa(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::del_rxsa, ctx); }
int vlan_macsec_add_txsa(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::add_txsa, ctx); }
int vlan_macsec_upd_txsa(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::upd_txsa, ctx); }
int vlan_macsec_del_txsa(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::del_txsa, ctx); }
int vlan_macsec_get_dev_stats(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::get_dev_stats, ctx); }
int vlan_macsec_get_tx_sc_stats(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::get_tx_sc_stats, ctx); }
int vlan_macsec_get_tx_sa_stats(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::get_tx_sa_stats, ctx); }
int vlan_macsec_get_rx_sc_stats(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::get_rx_sc_stats, ctx); }
int vlan_macsec_get_rx_sa_stats(macsec_context* ctx) { return vlan_macsec_offload(&macsec_ops::get_rx_sa_stats, ctx); }

constinit const macsec_ops vlan_macsec_ops = {
    .dev_open = vlan_macsec_dev_open,
    .dev_stop = vlan_macsec_dev_stop,
    .add_secy = vlan_macsec_add_secy,
    .upd_secy = vlan_macsec_upd_secy,
    .del_secy = vlan_macsec_del_secy,
    .add_rxsc = vlan_macsec_add_rxsc,
    .upd_rxsc = vlan_macsec_upd_rxsc,
    .del_rxsc = vlan_macsec_del_rxsc,
    .add_rxsa = vlan_macsec_add_rxsa,
    .upd_rxsa = vlan_macsec_upd_rxsa,
    .del_rxsa = vlan_macsec_del_rxsa,
    .add_txsa = vlan_macsec_add_txsa,
    .upd_txsa = vlan_macsec_upd_txsa,
    .del_txsa = vlan_macsec_del_txsa,
    .get_dev_stats = vlan_macsec_get_dev_stats,
    .get_tx_sc_stats = vlan_macsec_get_tx_sc_stats,
    .get_tx_sa_stats = vlan_macsec_get_tx_sa_stats,
    .get_rx_sc_stats = vlan_macsec_get_rx_sc_stats,
    .get_rx_sa_stats = vlan_macsec_get_rx_sa_stats,
};

ORVEK_C_END

}  // namespace orvek
