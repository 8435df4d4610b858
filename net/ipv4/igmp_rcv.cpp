// IGMP receive: membership queries of the three versions, which schedule
// reports and record older queriers, and other hosts' version 1 and 2
// reports, which suppress this host's pending report for the same group;
// and the stand-alone validity check of an IGMP packet.
//
// Runs in softirq context under RCU; group state changes under each
// group's lock with bottom halves disabled.
#include <cstddef>

#include <orvek/byteorder.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/igmp.h>
#include <orvek/ip.h>
#include <orvek/netdevice.h>
#include <orvek/nh_fields.h>
#include <orvek/random.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

#include "igmp_internal.h"

namespace orvek {

namespace {

// The checksum over the packet's data is valid: by the hardware's word, or
// computed here (and remembered on the packet).
bool ip_mc_validate_checksum(sk_buff* skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY)
        return true;
    if (skb->ip_summed == CHECKSUM_COMPLETE && csum_fold16(skb->csum) == 0xffff)
        return true;
    if (skb->ip_summed != CHECKSUM_COMPLETE)
        skb->csum = 0;
    return __skb_checksum_complete(skb) == 0;
}

// A report of another host for a group this host reports: ours is not
// needed (and no leave will be sent for it).
void igmp_heard_report(in_device* in_dev, be32 group)
{
    if (igmp_group_unreported(igmp_net(in_dev), group))
        return;
    ip_mc_list* im = ip_mc_find_group(in_dev, group);
    if (im)
        igmp_stop_timer(im);
}

// Group lock held: whether a group-and-source query selects something of
// the group (and marks what it selects).
bool igmp_marksources(ip_mc_list* pmc, int nsrcs, const be32* srcs)
{
    if (pmc->filter_mode == MCAST_EXCLUDE) {
        int scount = 0;
        for (ip_sf_entry* psf = pmc->sources; psf && scount < nsrcs; psf = psf->next) {
            if (psf->count[MCAST_INCLUDE] || pmc->mode_count[MCAST_EXCLUDE] != psf->count[MCAST_EXCLUDE])
                continue;
            for (int i = 0; i < nsrcs; i++)
                if (srcs[i] == psf->addr) {
                    scount++;
                    break;
                }
        }
        pmc->gsquery = 0;
        return scount != nsrcs;
    }
    int scount = 0;
    for (ip_sf_entry* psf = pmc->sources; psf && scount < nsrcs; psf = psf->next) {
        for (int i = 0; i < nsrcs; i++)
            if (srcs[i] == psf->addr) {
                psf->gsresp = 1;
                scount++;
                break;
            }
    }
    if (!scount) {
        pmc->gsquery = 0;
        return false;
    }
    pmc->gsquery = 1;
    return true;
}

// Group lock held: the report timer fires within max_delay.
void igmp_mod_timer(ip_mc_list* im, unsigned long max_delay)
{
    im->unsolicit_count = 0;
    if (timer_delete(&im->report_timer)) {
        if (long(im->report_timer.expires - jiffies) < long(max_delay)) {
            // Already due soon enough: leave it as planned.
            mod_timer(&im->report_timer, im->report_timer.expires);
            im->timer_running = 1;
            return;
        }
        refcount_dec(&im->refcnt);
    }
    igmp_start_timer(im, int(max_delay));
}

void igmp_gq_start_timer(in_device* in_dev)
{
    unsigned long tv = get_random_u32_below(u32(in_dev->max_delay));
    unsigned long exp = jiffies + tv + 2;
    if (in_dev->gq_running && time_after_eq(exp, in_dev->gq_timer.expires))
        return;
    in_dev->gq_running = 1;
    if (refcount_inc_not_zero(&in_dev->refcnt) && mod_timer(&in_dev->gq_timer, exp))
        in_dev_put(in_dev);
}

// Forgets the pending version 3 change reports when an older querier
// appears.
void igmp_older_querier(in_device* in_dev)
{
    atomic_set(&in_dev->ifc_count, 0);
    if (timer_delete(&in_dev->ifc_timer))
        in_dev_put(in_dev);
    igmpv3_clear_delrec(in_dev);
}

// false when the query is dropped.
bool igmp_heard_query(in_device* in_dev, sk_buff* skb, int len)
{
    auto* ih = reinterpret_cast<igmphdr*>(skb->data);
    be32 group = ih->group;
    unsigned long max_delay;
    bool mark = false;
    int nsrcs = 0;
    const be32* srcs = nullptr;

    if (len == 8) {
        unsigned long seen = jiffies + in_dev->qrv * in_dev->query_interval + in_dev->query_response_interval;
        if (ih->code == 0) {
            max_delay = 10 * HZ;
            in_dev->v1_seen = seen;
            group = be32{};
        } else {
            max_delay = ih->code * (HZ / 10);
            in_dev->v2_seen = seen;
        }
        igmp_older_querier(in_dev);
    } else if (len < 12) {
        return false;
    } else if (igmp_v1_seen(in_dev)) {
        max_delay = 10 * HZ;
        group = be32{};
    } else if (igmp_v2_seen(in_dev)) {
        max_delay = igmpv3_exp_decode(ih->code) * (HZ / 10);
        if (!max_delay)
            max_delay = 1;
    } else {
        if (!pskb_may_pull(skb, sizeof(igmpv3_query)))
            return false;
        auto* ih3 = reinterpret_cast<igmpv3_query*>(skb->data);
        nsrcs = be16_to_cpu(ih3->nsrcs);
        if (nsrcs && !pskb_may_pull(skb, sizeof(igmpv3_query) + unsigned(nsrcs) * 4))
            return false;
        ih3 = reinterpret_cast<igmpv3_query*>(skb->data);
        max_delay = igmpv3_exp_decode(ih3->code) * (HZ / 10);
        if (!max_delay)
            max_delay = 1;
        in_dev->max_delay = max_delay;
        int qrv = ih3->resv_s_qrv & 7;
        in_dev->qrv = u8(qrv ? qrv : igmp_net(in_dev)->ipv4.sysctl_igmp_qrv);
        unsigned long qi = igmpv3_exp_decode(ih3->qqic) * HZ;
        in_dev->query_interval = qi ? qi : 125 * HZ;
        if (in_dev->query_response_interval >= in_dev->query_interval)
            in_dev->query_response_interval = (in_dev->query_interval / HZ - 1) * HZ;
        if (!u32(group)) {
            if (nsrcs)
                return false;
            igmp_gq_start_timer(in_dev);
            return true;
        }
        mark = nsrcs != 0;
        srcs = ih3->srcs;
    }

    for (ip_mc_list* im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next)) {
        if (u32(group) && group != im->group)
            continue;
        if (igmp_group_unreported(igmp_net(in_dev), im->group))
            continue;
        spin_bh_guard g(&im->lock);
        if (im->timer_running)
            im->gsquery = im->gsquery && mark;
        else
            im->gsquery = mark;
        bool changed = !im->gsquery || igmp_marksources(im, nsrcs, srcs);
        if (changed)
            igmp_mod_timer(im, max_delay);
    }
    return true;
}

}  // namespace

int igmp_rcv(sk_buff* skb)
{
    net_device* dev = skb->dev;
    int len = int(skb->len);
    // Behind a layer-3 master the packet counts for the device it arrived on.
    if (netif_is_l3_master(dev))
        dev = dev_get_by_index_rcu(dev_net(dev), IPCB(skb)->in_ifindex);
    in_device* in_dev = dev ? __in_dev_get_rcu(dev) : nullptr;
    if (!in_dev || !pskb_may_pull(skb, sizeof(igmphdr)) || !ip_mc_validate_checksum(skb)) {
        kfree_skb(skb);
        return 0;
    }
    auto* ih = reinterpret_cast<igmphdr*>(skb->data);
    switch (ih->type) {
    case IGMP_HOST_MEMBERSHIP_QUERY:
        if (!igmp_heard_query(in_dev, skb, len)) {
            kfree_skb(skb);
            return 0;
        }
        break;
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT: {
        dst_entry* dst = skb_dst(skb);
        bool own = dst && !dst_rtable(dst)->rt_is_input;
        if (own || (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST))
            break;
        igmp_heard_report(in_dev, ih->group);
        break;
    }
    default:
        break;
    }
    consume_skb(skb);
    return 0;
}

// ---- The validity check ----
//
// The bridge checks frames the host sends as well as received ones, and a
// sender may build its frame at any offset: the IP and IGMP headers are
// read where they lie, a byte or an unaligned field at a time, or copied
// out, never through a header record placed on the frame.

namespace {

int ip_mc_check_iphdr(sk_buff* skb)
{
    unsigned offset = unsigned(skb_network_offset(skb)) + sizeof(iphdr);
    if (!pskb_may_pull(skb, offset))
        return -EINVAL;
    // Version in the high nibble of the first byte, header words in the low.
    const unsigned version = skb_network_header(skb)[0] >> 4;
    const unsigned ihl = skb_network_header(skb)[0] & 0x0fu;
    if (version != 4 || ihl < 5)
        return -EINVAL;
    offset += (ihl - 5) * 4;
    if (!pskb_may_pull(skb, offset))
        return -EINVAL;
    // The checksum sums 16-bit words: over an aligned copy of the header.
    alignas(4) u8 hdr[60];
    memcpy(hdr, skb_network_header(skb), ihl * 4);
    if (ip_fast_csum(hdr, ihl) != 0)
        return -EINVAL;
    unsigned len = unsigned(skb_network_offset(skb)) + nh_ip4_tot_len(skb);
    if (skb->len < len || len < offset)
        return -EINVAL;
    skb_set_transport_header(skb, int(offset));
    return 0;
}

// The IGMP part's checksum, on a private copy trimmed to the IP length
// when the packet carries more.
bool ip_mc_check_igmp_csum(sk_buff* skb)
{
    unsigned offset = unsigned(skb_transport_offset(skb));
    unsigned len = offset + ip_transport_len(skb);
    if (len < offset + sizeof(igmphdr) || !pskb_may_pull(skb, offset + sizeof(igmphdr)))
        return false;
    sk_buff* chk = skb;
    if (skb->len != len) {
        chk = skb_clone(skb, GFP_ATOMIC);
        if (!chk)
            return false;
        if (pskb_trim_rcsum(chk, len)) {
            kfree_skb(chk);
            return false;
        }
    }
    // Sum from the IGMP header on.
    __wsum sum = skb_checksum(chk, int(offset), int(len - offset), 0);
    bool ok = csum_fold16(sum) == 0xffff;
    if (chk != skb)
        kfree_skb(chk);
    return ok;
}

}  // namespace

int ip_mc_check_igmp(sk_buff* skb)
{
    int ret = ip_mc_check_iphdr(skb);
    if (ret < 0)
        return ret;
    if (skb_network_header(skb)[offsetof(iphdr, protocol)] != 2)
        return -ENOMSG;
    if (!ip_mc_check_igmp_csum(skb))
        return -EINVAL;
    unsigned offset = unsigned(skb_transport_offset(skb));
    unsigned tlen = ip_transport_len(skb);
    // The IGMP type is the message's first byte.
    switch (skb_transport_header(skb)[0]) {
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
    case IGMP_HOST_LEAVE_MESSAGE:
        return 0;
    case IGMPV3_HOST_MEMBERSHIP_REPORT:
        if (tlen < sizeof(igmpv3_report) || !pskb_may_pull(skb, offset + sizeof(igmpv3_report)))
            return -EINVAL;
        return 0;
    case IGMP_HOST_MEMBERSHIP_QUERY: {
        if (tlen != sizeof(igmphdr) &&
            (tlen < sizeof(igmpv3_query) || !pskb_may_pull(skb, offset + sizeof(igmpv3_query))))
            return -EINVAL;
        be32 group, daddr;
        memcpy(&group, skb_transport_header(skb) + offsetof(igmphdr, group), 4);
        memcpy(&daddr, skb_network_header(skb) + offsetof(iphdr, daddr), 4);
        if (!u32(group) && daddr != IGMP_ALL_HOSTS)
            return -EINVAL;
        return 0;
    }
    default:
        return -ENOMSG;
    }
}

EXPORT_SYMBOL(ip_mc_check_igmp);

}  // namespace orvek
