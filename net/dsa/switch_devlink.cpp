// The devlink glue of switches: one devlink instance per switch, whose shared-buffer
// and information requests go to the switch driver, and one devlink port
// per switch port, flavoured by the port's type.
#include <orvek/export.h>
#include <orvek/devlink.h>
#include <orvek/dsa.h>
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/string.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

// The instance's private area: the switch.
struct dsa_devlink_priv {
    dsa_switch* ds;
};

dsa_switch* dsa_devlink_to_ds(devlink* dl) { return static_cast<dsa_devlink_priv*>(devlink_priv(dl))->ds; }

dsa_port* dsa_devlink_port_to_port(devlink_port* port) { return container_of(port, dsa_port, devlink_port); }

int dsa_devlink_sb_pool_get(devlink* dl, unsigned sb_index, u16 pool_index, devlink_sb_pool_info* pool_info)
{
    dsa_switch* ds = dsa_devlink_to_ds(dl);
    if (!ds->ops->devlink_sb_pool_get)
        return -EOPNOTSUPP;
    return ds->ops->devlink_sb_pool_get(ds, sb_index, pool_index, pool_info);
}

int dsa_devlink_sb_pool_set(devlink* dl, unsigned sb_index, u16 pool_index, u32 size,
                            devlink_sb_threshold_type threshold_type, netlink_ext_ack* extack)
{
    dsa_switch* ds = dsa_devlink_to_ds(dl);
    if (!ds->ops->devlink_sb_pool_set)
        return -EOPNOTSUPP;
    return ds->ops->devlink_sb_pool_set(ds, sb_index, pool_index, size, threshold_type, extack);
}

int dsa_devlink_sb_port_pool_get(devlink_port* port, unsigned sb_index, u16 pool_index, u32* p_threshold)
{
    dsa_port* dp = dsa_devlink_port_to_port(port);
    dsa_switch* ds = dp->ds;
    if (!ds->ops->devlink_sb_port_pool_get)
        return -EOPNOTSUPP;
    return ds->ops->devlink_sb_port_pool_get(ds, int(dp->index), sb_index, pool_index, p_threshold);
}

int dsa_devlink_sb_port_pool_set(devlink_port* port, unsigned sb_index, u16 pool_index, u32 threshold,
                                 netlink_ext_ack* extack)
{
    dsa_port* dp = dsa_devlink_port_to_port(port);
    dsa_switch* ds = dp->ds;
    if (!ds->ops->devlink_sb_port_pool_set)
        return -EOPNOTSUPP;
    return ds->ops->devlink_sb_port_pool_set(ds, int(dp->index), sb_index, pool_index, threshold, extack);
}

int dsa_devlink_sb_tc_pool_bind_get(devlink_port* port, unsigned sb_index, u16 tc_index,
                                    devlink_sb_pool_type pool_type, u16* p_pool_index, u32* p_threshold)
{
    dsa_port* dp = dsa_devlink_port_to_port(port);
    dsa_switch* ds = dp->ds;
    if (!ds->ops->devlink_sb_tc_pool_bind_get)
        return -EOPNOTSUPP;
    return ds->ops->devlink_sb_tc_pool_bind_get(ds, int(dp->index), sb_index, tc_index, pool_type, p_pool_index,
                                                p_threshold);
}

int dsa_devlink_sb_tc_pool_bind_set(devlink_port* port, unsigned sb_index, u16 tc_index,
                                    devlink_sb_pool_type pool_type, u16 pool_index, u32 threshold,
                                    netlink_ext_ack* extack)
{
    dsa_port* dp = dsa_devlink_port_to_port(port);
    dsa_switch* ds = dp->ds;
    if (!ds->ops->devlink_sb_tc_pool_bind_set)
        return -EOPNOTSUPP;
    return ds->ops->devlink_sb_tc_pool_bind_set(ds, int(dp->index), sb_index, tc_index, pool_type, pool_index,
                                                threshold, extack);
}

int dsa_devlink_sb_occ_snapshot(devlink* dl, unsigned sb_index)
{
    dsa_switch* ds = dsa_devlink_to_ds(dl);
    if (!ds->ops->devlink_sb_occ_snapshot)
        return -EOPNOTSUPP;
    return ds->ops->devlink_sb_occ_snapshot(ds, sb_index);
}

int dsa_devlink_sb_occ_max_clear(devlink* dl, unsigned sb_index)
{
    dsa_switch* ds = dsa_devlink_to_ds(dl);
    if (!ds->ops->devlink_sb_occ_max_clear)
        return -EOPNOTSUPP;
    return ds->ops->devlink_sb_occ_max_clear(ds, sb_index);
}

int dsa_devlink_sb_occ_port_pool_get(devlink_port* port, unsigned sb_index, u16 pool_index, u32* p_cur,
                                     u32* p_max)
{
    dsa_port* dp = dsa_devlink_port_to_port(port);
    dsa_switch* ds = dp->ds;
    if (!ds->ops->devlink_sb_occ_port_pool_get)
        return -EOPNOTSUPP;
    return ds->ops->devlink_sb_occ_port_pool_get(ds, int(dp->index), sb_index, pool_index, p_cur, p_max);
}

int dsa_devlink_sb_occ_tc_port_bind_get(devlink_port* port, unsigned sb_index, u16 tc_index,
                                        devlink_sb_pool_type pool_type, u32* p_cur, u32* p_max)
{
    dsa_port* dp = dsa_devlink_port_to_port(port);
    dsa_switch* ds = dp->ds;
    if (!ds->ops->devlink_sb_occ_tc_port_bind_get)
        return -EOPNOTSUPP;
    return ds->ops->devlink_sb_occ_tc_port_bind_get(ds, int(dp->index), sb_index, tc_index, pool_type, p_cur,
                                                    p_max);
}

int dsa_devlink_info_get(devlink* dl, devlink_info_req* req, netlink_ext_ack* extack)
{
    dsa_switch* ds = dsa_devlink_to_ds(dl);
    if (!ds->ops->devlink_info_get)
        return -EOPNOTSUPP;
    return ds->ops->devlink_info_get(ds, req, extack);
}

const devlink_ops dsa_devlink_ops = [] {
    devlink_ops o{};
    o.sb_pool_get = dsa_devlink_sb_pool_get;
    o.sb_pool_set = dsa_devlink_sb_pool_set;
    o.sb_port_pool_get = dsa_devlink_sb_port_pool_get;
    o.sb_port_pool_set = dsa_devlink_sb_port_pool_set;
    o.sb_tc_pool_bind_get = dsa_devlink_sb_tc_pool_bind_get;
    o.sb_tc_pool_bind_set = dsa_devlink_sb_tc_pool_bind_set;
    o.sb_occ_snapshot = dsa_devlink_sb_occ_snapshot;
    o.sb_occ_max_clear = dsa_devlink_sb_occ_max_clear;
    o.sb_occ_port_pool_get = dsa_devlink_sb_occ_port_pool_get;
    o.sb_occ_tc_port_bind_get = dsa_devlink_sb_occ_tc_port_bind_get;
    o.info_get = dsa_devlink_info_get;
    return o;
}();

devlink_port_flavour dsa_port_flavour(const dsa_port* dp)
{
    switch (dp->type) {
    case DSA_PORT_TYPE_CPU:
        return DEVLINK_PORT_FLAVOUR_CPU;
    case DSA_PORT_TYPE_DSA:
        return DEVLINK_PORT_FLAVOUR_DSA;
    case DSA_PORT_TYPE_USER:
        return DEVLINK_PORT_FLAVOUR_PHYSICAL;
    default:
        return DEVLINK_PORT_FLAVOUR_UNUSED;
    }
}

}  // namespace

int dsa_switch_devlink_alloc(dsa_switch* ds)
{
    devlink* dl = devlink_alloc_ns(&dsa_devlink_ops, sizeof(dsa_devlink_priv), &init_net, ds->dev);
    if (!dl)
        return -ENOMEM;
    static_cast<dsa_devlink_priv*>(devlink_priv(dl))->ds = ds;
    ds->devlink = dl;
    return 0;
}

void dsa_switch_devlink_register(dsa_switch* ds) { devlink_register(ds->devlink); }

void dsa_switch_devlink_unregister(dsa_switch* ds) { devlink_unregister(ds->devlink); }

void dsa_switch_devlink_free(dsa_switch* ds)
{
    devlink_free(ds->devlink);
    ds->devlink = nullptr;
}

int dsa_port_devlink_setup(dsa_port* dp)
{
    dsa_switch* ds = dp->ds;
    devlink_port* dlp = &dp->devlink_port;
    memset(dlp, 0, sizeof(*dlp));
    devlink_port_init(ds->devlink, dlp);
    if (ds->ops->port_setup)
        if (int err = ds->ops->port_setup(ds, int(dp->index)))
            return err;
    devlink_port_attrs attrs{};
    attrs.flavour = dsa_port_flavour(dp);
    attrs.phys.port_number = dp->index;
    // The switch id: the tree's index, big-endian.
    u32 index = ds->dst->index;
    for (int i = 0; i < 4; i++)
        attrs.switch_id.id[i] = u8(index >> (24 - 8 * i));
    attrs.switch_id.id_len = 4;
    devlink_port_attrs_set(dlp, &attrs);
    int err = devlink_port_register_with_ops(ds->devlink, dlp, dp->index, nullptr);
    if (err) {
        if (ds->ops->port_teardown)
            ds->ops->port_teardown(ds, int(dp->index));
        return err;
    }
    return 0;
}

// ---- For switch drivers -------------------------------------------------------------------------

int dsa_devlink_param_get(devlink* dl, u32 id, devlink_param_gset_ctx* ctx)
{
    dsa_switch* ds = dsa_devlink_to_ds(dl);
    if (!ds->ops->devlink_param_get)
        return -EOPNOTSUPP;
    return ds->ops->devlink_param_get(ds, id, ctx);
}
EXPORT_SYMBOL(dsa_devlink_param_get);

int dsa_devlink_param_set(devlink* dl, u32 id, devlink_param_gset_ctx* ctx)
{
    dsa_switch* ds = dsa_devlink_to_ds(dl);
    if (!ds->ops->devlink_param_set)
        return -EOPNOTSUPP;
    return ds->ops->devlink_param_set(ds, id, ctx);
}
EXPORT_SYMBOL(dsa_devlink_param_set);

int dsa_devlink_resource_register(dsa_switch* ds, const char* resource_name, u64 resource_size, u64 resource_id,
                                  u64 parent_resource_id, const devlink_resource_size_params* size_params)
{
    return devlink_resource_register(ds->devlink, resource_name, resource_size, resource_id, parent_resource_id,
                                     size_params);
}
EXPORT_SYMBOL(dsa_devlink_resource_register);

void dsa_devlink_resources_unregister(dsa_switch* ds) { devlink_resources_unregister(ds->devlink); }

void dsa_devlink_resource_occ_get_register(dsa_switch* ds, u64 resource_id, devlink_resource_occ_get_t occ_get,
                                           void* occ_get_priv)
{
    devlink_resource_occ_get_register(ds->devlink, resource_id, occ_get, occ_get_priv);
}
EXPORT_SYMBOL(dsa_devlink_resource_occ_get_register);
EXPORT_SYMBOL(dsa_devlink_resources_unregister);

void dsa_devlink_resource_occ_get_unregister(dsa_switch* ds, u64 resource_id)
{
    devlink_resource_occ_get_unregister(ds->devlink, resource_id);
}
EXPORT_SYMBOL(dsa_devlink_resource_occ_get_unregister);

int dsa_devlink_params_register(dsa_switch* ds, const devlink_param* params, size_t params_count)
{
    return devlink_params_register(ds->devlink, params, params_count);
}
EXPORT_SYMBOL(dsa_devlink_params_register);

void dsa_devlink_params_unregister(dsa_switch* ds, const devlink_param* params, size_t params_count)
{
    devlink_params_unregister(ds->devlink, params, params_count);
}
EXPORT_SYMBOL(dsa_devlink_params_unregister);

devlink_region* dsa_devlink_region_create(dsa_switch* ds, const devlink_region_ops* ops, u32 region_max_snapshots,
                                          u64 region_size)
{
    return devlink_region_create(ds->devlink, ops, region_max_snapshots, region_size);
}
EXPORT_SYMBOL(dsa_devlink_region_create);

// A region of one port's devlink port; a port the switch does not have
// gets -EINVAL.
devlink_region* dsa_devlink_port_region_create(dsa_switch* ds, int port, const devlink_port_region_ops* ops,
                                               u32 region_max_snapshots, u64 region_size)
{
    dsa_port* dp = port < 0 ? nullptr : dsa_to_port(ds, unsigned(port));
    if (!dp)
        return static_cast<devlink_region*>(ERR_PTR(-EINVAL));
    return devlink_port_region_create(&dp->devlink_port, ops, region_max_snapshots, region_size);
}
EXPORT_SYMBOL(dsa_devlink_port_region_create);

void dsa_devlink_region_destroy(devlink_region* region) { devlink_region_destroy(region); }
EXPORT_SYMBOL(dsa_devlink_region_destroy);

void dsa_port_devlink_teardown(dsa_port* dp)
{
    dsa_switch* ds = dp->ds;
    devlink_port_unregister(&dp->devlink_port);
    if (ds->ops->port_teardown)
        ds->ops->port_teardown(ds, int(dp->index));
    devlink_port_fini(&dp->devlink_port);
}

}  // namespace orvek
