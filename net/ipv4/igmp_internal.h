// The IGMP files' shared helpers: the version in force, the robustness
// value, which groups are reported, and the calls between device groups,
// reports, receive and the socket memberships.
#pragma once

#include <orvek/igmp.h>
#include <orvek/in6.h>
#include <orvek/inetdevice.h>
#include <orvek/net_namespace.h>

namespace orvek {

inline constexpr be32 IGMP_ALL_HOSTS = cpu_to_be32(0xE0000001u);
inline constexpr be32 IGMP_ALL_ROUTER = cpu_to_be32(0xE0000002u);
inline constexpr be32 IGMPV3_ALL_MCR = cpu_to_be32(0xE0000016u);
inline constexpr be32 IGMP_LOCAL_GROUP = cpu_to_be32(0xE0000000u);
inline constexpr be32 IGMP_LOCAL_GROUP_MASK = cpu_to_be32(0xFFFFFF00u);

inline bool ipv4_is_local_multicast(be32 addr) { return (u32(addr) & u32(IGMP_LOCAL_GROUP_MASK)) == u32(IGMP_LOCAL_GROUP); }

inline struct net* igmp_net(const in_device* in_dev) { return dev_net(in_dev->dev); }

// The version a device speaks: forced, or the oldest querier still heard.
inline bool igmp_querier_seen(unsigned long seen) { return seen && time_before(jiffies, seen); }
inline bool igmp_v1_seen(const in_device* in_dev)
{
    return IPV4_DEVCONF_ALL(igmp_net(in_dev), FORCE_IGMP_VERSION) == 1 ||
           IN_DEV_CONF_GET(in_dev, FORCE_IGMP_VERSION) == 1 || igmp_querier_seen(in_dev->v1_seen);
}
inline bool igmp_v2_seen(const in_device* in_dev)
{
    return IPV4_DEVCONF_ALL(igmp_net(in_dev), FORCE_IGMP_VERSION) == 2 ||
           IN_DEV_CONF_GET(in_dev, FORCE_IGMP_VERSION) == 2 || igmp_querier_seen(in_dev->v2_seen);
}

// The device's robustness value, or the namespace's when it has none.
inline int igmp_dev_qrv(const in_device* in_dev)
{
    return in_dev->qrv ? in_dev->qrv : igmp_net(in_dev)->ipv4.sysctl_igmp_qrv;
}

// Groups never reported: the all-hosts group, and link-local groups while
// link-local reports are off.
inline bool igmp_group_unreported(const struct net* net, be32 group)
{
    return group == IGMP_ALL_HOSTS || (ipv4_is_local_multicast(group) && !net->ipv4.sysctl_igmp_llm_reports);
}

// Whether the source is in the group's list (interface-state rules).
inline bool ip_sf_in_list(const ip_mc_list* pmc, const ip_sf_entry* psf)
{
    if (pmc->mode_count[MCAST_EXCLUDE])
        return psf->count[MCAST_EXCLUDE] == pmc->mode_count[MCAST_EXCLUDE] && !psf->count[MCAST_INCLUDE];
    return psf->count[MCAST_INCLUDE] != 0;
}

// ---- igmp.cpp ----
void ip_mc_clear_src(ip_mc_list* pmc);
void ip_sf_list_clear_all(ip_sf_entry* psf);
// RTNL or RCU: the device's group with that address.
ip_mc_list* ip_mc_find_group(in_device* in_dev, be32 group);

// ---- igmp_report.cpp ----
unsigned long unsolicited_report_interval(const in_device* in_dev);
void igmp_start_timer(ip_mc_list* im, int max_delay);
void igmp_stop_timer(ip_mc_list* im);
void igmp_timer_expire(timer* t);
void igmp_ifc_event(in_device* in_dev);
void igmp_ifc_timer_expire(timer* t);
void igmp_gq_timer_expire(timer* t);
void igmp_group_added(ip_mc_list* im);
void __igmp_group_dropped(ip_mc_list* im, gfp_t gfp);
void igmpv3_del_delrec(in_device* in_dev, ip_mc_list* im);
void igmpv3_clear_delrec(in_device* in_dev);
int igmp_send_report(in_device* in_dev, ip_mc_list* pmc, int type);
void igmpv3_send_report(in_device* in_dev, ip_mc_list* pmc);
int igmp_netdev_event(notifier_block* nb, unsigned long event, void* ptr);

}  // namespace orvek
