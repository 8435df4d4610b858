// Offload statistics: per-device totals of the layer-3 traffic the
// hardware handled, kept while enabled and fed by the drivers' answers to
// the report events.
#include <orvek/bug.h>
#include <orvek/netdevice.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

hw_stats64** offload_xstats_slot(net_device* dev, int type)
{
    switch (type) {
    case NETDEV_OFFLOAD_XSTATS_TYPE_L3:
        return &dev->l3_offload_stats;
    }
    WARN_ON(1);
    return nullptr;
}

int offload_xstats_notify(net_device* dev, unsigned long event, netdev_notifier_offload_xstats_info* info,
                          int type, netlink_ext_ack* extack)
{
    info->info.dev = dev;
    info->info.extack = extack;
    info->type = type;
    return notifier_to_errno(call_netdevice_notifiers_info(event, &info->info));
}

}  // namespace

void netdev_hw_stats64_add(hw_stats64* dest, const hw_stats64* src)
{
    u64* d = reinterpret_cast<u64*>(dest);
    const u64* s = reinterpret_cast<const u64*>(src);
    for (size_t i = 0; i < sizeof(*dest) / sizeof(u64); i++)
        d[i] += s[i];
}

bool netdev_offload_xstats_enabled(const net_device* dev, int type)
{
    ASSERT_RTNL();
    hw_stats64** slot = offload_xstats_slot(const_cast<net_device*>(dev), type);
    return slot && *slot;
}

int netdev_offload_xstats_enable(net_device* dev, int type, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    if (netdev_offload_xstats_enabled(dev, type))
        return -EALREADY;
    hw_stats64** slot = offload_xstats_slot(dev, type);
    if (!slot)
        return -EINVAL;
    *slot = static_cast<hw_stats64*>(kzalloc(sizeof(hw_stats64), GFP_KERNEL));
    if (!*slot)
        return -ENOMEM;
    netdev_notifier_offload_xstats_info info{};
    info.info.dev = dev;
    info.info.extack = extack;
    info.type = type;
    // A refusal tells the users already called to disable again.
    int rc = raw_notifier_call_chain_robust(&dev_net(dev)->netdev_chain, NETDEV_OFFLOAD_XSTATS_ENABLE,
                                            NETDEV_OFFLOAD_XSTATS_DISABLE, &info.info);
    rc = notifier_to_errno(rc);
    if (rc) {
        kfree(*slot);
        *slot = nullptr;
        return rc;
    }
    return 0;
}

int netdev_offload_xstats_disable(net_device* dev, int type)
{
    ASSERT_RTNL();
    if (!netdev_offload_xstats_enabled(dev, type))
        return -EALREADY;
    netdev_notifier_offload_xstats_info info{};
    offload_xstats_notify(dev, NETDEV_OFFLOAD_XSTATS_DISABLE, &info, type, nullptr);
    hw_stats64** slot = offload_xstats_slot(dev, type);
    kfree(*slot);
    *slot = nullptr;
    return 0;
}

int netdev_offload_xstats_get(net_device* dev, int type, hw_stats64* stats, bool* used,
                              netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    netdev_notifier_offload_xstats_info info{};
    if (!stats) {
        WARN_ON(!netdev_offload_xstats_enabled(dev, type));
        netdev_notifier_offload_xstats_ru report_used{};
        info.report_used = &report_used;
        int rc = offload_xstats_notify(dev, NETDEV_OFFLOAD_XSTATS_REPORT_USED, &info, type, extack);
        *used = report_used.used;
        return rc;
    }
    hw_stats64** slot = offload_xstats_slot(dev, type);
    if (WARN_ON(!slot || !*slot))
        return -EINVAL;
    netdev_notifier_offload_xstats_rd report_delta{};
    info.report_delta = &report_delta;
    int rc = offload_xstats_notify(dev, NETDEV_OFFLOAD_XSTATS_REPORT_DELTA, &info, type, extack);
    // What some drivers reported counts even when another refused.
    netdev_hw_stats64_add(*slot, &report_delta.stats);
    memcpy(stats, *slot, sizeof(*stats));
    *used = report_delta.used;
    return rc;
}

void netdev_offload_xstats_report_delta(netdev_notifier_offload_xstats_rd* report_delta,
                                        const hw_stats64* stats)
{
    report_delta->used = true;
    netdev_hw_stats64_add(&report_delta->stats, stats);
}

void netdev_offload_xstats_report_used(netdev_notifier_offload_xstats_ru* report_used) { report_used->used = true; }

void netdev_offload_xstats_push_delta(net_device* dev, int type, const hw_stats64* stats)
{
    ASSERT_RTNL();
    hw_stats64** slot = offload_xstats_slot(dev, type);
    if (WARN_ON(!slot || !*slot))
        return;
    netdev_hw_stats64_add(*slot, stats);
}

}  // namespace orvek
