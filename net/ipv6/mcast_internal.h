// What the MLD files share: the mode rule, the interface-state predicates
// and the calls between device groups (mcast.cpp) and the report engine
// (mcast_report.cpp). Everything here that touches a group or a device's
// MLD state runs under the device's mc_lock.
#pragma once

#include <orvek/addrconf.h>
#include <orvek/in6.h>
#include <orvek/ipv6.h>
#include <orvek/mld.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/workqueue.h>

namespace orvek {

constexpr unsigned MLD_QUEUE_MAX = 32;  // packets waiting per query or report queue
constexpr unsigned MLD_BATCH = 8;       // packets one work run takes
constexpr u32 MLD_PRIO_CONTROL = 7;

extern workqueue* mld_wq;

inline struct net* mld_net(const inet6_dev* idev) { return dev_net(idev->dev); }

// Groups that are never reported: all nodes, and interface-local or reserved scope.
inline bool mld_group_unreported(const in6_addr* addr)
{
    return ipv6_addr_equal(addr, &in6addr_linklocal_allnodes) || ipv6_addr_mc_scope(addr) < 2;
}

// Whether a source is in the interface filter's source list.
inline bool mld_sf_listed(const ipv6_mc_group* mc, const ipv6_mc_source* psf)
{
    if (mc->filter_count[MCAST_EXCLUDE])
        return psf->count[MCAST_EXCLUDE] == mc->filter_count[MCAST_EXCLUDE] && !psf->count[MCAST_INCLUDE];
    return psf->count[MCAST_INCLUDE] != 0;
}

// ---- mcast.cpp ----
void ma_put(ipv6_mc_group* mc);
void ip6_mc_clear_src(ipv6_mc_group* mc);
void mld_source_free(ipv6_mc_source* psf);
void mld_source_list_free(ipv6_mc_source* psf);
// Whether the source goes into an MLDv2 record of that type.
bool is_in(const ipv6_mc_group* mc, const ipv6_mc_source* psf, int type, bool gdeleted, bool sdeleted);
void igmp6_group_added(ipv6_mc_group* mc);
void igmp6_group_dropped(ipv6_mc_group* mc);
int ipv6_mc_netdev_event(notifier_block* nb, unsigned long event, void* ptr);

// ---- mcast_report.cpp ----
bool mld_in_v1_mode(const inet6_dev* idev);
unsigned long mld_unsolicited_interval(const inet6_dev* idev);
void mld_ifc_event(inet6_dev* idev);
void mld_ifc_start_work(inet6_dev* idev, unsigned long delay);
void mld_dad_start_work(inet6_dev* idev, unsigned long delay);
void mld_reset(inet6_dev* idev);
void igmp6_join_group(ipv6_mc_group* mc);
void igmp6_send(const in6_addr* addr, net_device* dev, int type);
void mld_send_report(inet6_dev* idev, ipv6_mc_group* mc);
void mld_add_deleted_group(inet6_dev* idev, ipv6_mc_group* mc);
void mld_del_delrec(inet6_dev* idev, ipv6_mc_group* mc);
void mld_clear_delrec(inet6_dev* idev);
// Cancels the group's report work, dropping the reference it held.
void mld_cancel_report_work(ipv6_mc_group* mc);
void mld_mca_work(work_struct* work);
void mld_gq_work(work_struct* work);
void mld_ifc_work(work_struct* work);
void mld_dad_work(work_struct* work);
void mld_query_work(work_struct* work);
void mld_report_work(work_struct* work);

}  // namespace orvek
