// MLD reports, queries and timers: MLDv1 (RFC 2710) and MLDv2 (RFC 3810)
// messages built and sent from the namespace's MLD control socket, the
// received queries and MLDv1 reports, the choice between the two versions
// per device, the deleted-group records whose leave reports are still owed,
// and every timer, each a work item on the "mld" workqueue.
//
// The receive path only queues packets (at most 32 per queue) and arms a
// work; all protocol work runs in process context under the device's
// mc_lock. A queued device work holds one reference on the inet6_dev, a
// queued group report work one on the group.
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/icmpv6.h>
#include <orvek/inet_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/mld.h>
#include <orvek/mutex.h>
#include <orvek/netfilter.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "mcast_internal.h"

namespace orvek {

// Null while no workqueue exists. The arming helpers and the receive path test for that, so no
// reference is taken for work that could not run.
workqueue* mld_wq;

namespace {

constexpr in6_addr mld2_all_mcr = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}}};
// Next header ICMPv6, length 0, Router Alert (MLD), PadN of length 0.
constexpr u8 mld_hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
// 40 bytes of IPv6 header plus 8 of hop-by-hop options, so 48 bytes in front of the MLD message.
constexpr unsigned MLD_HDR_ROOM = sizeof(ipv6hdr) + sizeof(mld_hbh);

// A nonzero value in the namespace-wide "all" settings wins over the device's own one. Zero means
// that neither forces a version and the choice is left to the queries seen.
int mld_forced_version(const inet6_dev* idev)
{
    const ipv6_devconf* all = mld_net(idev)->ipv6.devconf_all;
    int v = all ? READ_ONCE(all->force_mld_version) : 0;
    return v ? v : READ_ONCE(idev->conf.force_mld_version);
}

// Uniform in 0..d-1. The zero test gives 0 for an empty range instead of asking for a random
// number below 0.
unsigned long mld_rand_delay(unsigned long d) { return d ? get_random_u32_below(u32(d)) : 0; }

// (Re)arms a device work; a work not yet queued takes a reference.
void mld_dev_work_arm(inet6_dev* idev, delayed_work* dw, unsigned long delay)
{
    if (!mld_wq)
        return;
    // mod_delayed_work returns true when the work was already pending. That pending run already
    // owns a reference, so taking another here would leak the device.
    if (!mod_delayed_work(mld_wq, dw, delay))
        in6_dev_hold(idev);
}

void mld_dev_work_cancel(inet6_dev* idev, delayed_work* dw)
{
    // Only a work still pending gives its reference back here. One whose handler has already
    // started drops its own at the end of the handler.
    if (cancel_delayed_work(dw))
        in6_dev_put(idev);
}

// The group's report work runs after delay; a work not yet queued takes a
// group reference.
void mld_group_work_arm(ipv6_mc_group* mc, unsigned long delay)
{
    if (!mld_wq)
        return;
    // Same accounting as for device works: moving the time of a pending report keeps the single
    // reference it holds on the group.
    if (!mod_delayed_work(mld_wq, &mc->report_work, delay))
        refcount_inc(&mc->refcnt);
}

// The time the group's pending report work has left, or ~0 when none.
unsigned long mld_group_work_left(ipv6_mc_group* mc)
{
    if (!delayed_work_pending(&mc->report_work))
        return ~0ul;
    // The signed difference stays right when jiffies wraps. A timer already due but not yet run
    // gives a negative value, which is reported as 0 rather than as a huge delay.
    long left = static_cast<long>(mc->report_work.timer.expires - jiffies);
    return left > 0 ? unsigned(left) : 0;
}

struct sock* mld_ctl_sock(const inet6_dev* idev) { return mld_net(idev)->ipv6.igmp_sk; }

// Falls back to 1 when there is no control socket or its unicast hop count is not positive, which
// keeps the message on the link.
u8 mld_hop_limit(const struct sock* sk)
{
    const ipv6_sock_info* np = sk ? inet6_sk(sk) : nullptr;
    return np && np->uc_hops > 0 ? u8(np->uc_hops) : 1;
}

int mld_ll_reserved(const net_device* dev)
{
    // Rounds down to a multiple of 16 and adds 16, so the result is above the link header's need:
    // 14 gives 16, 16 gives 32.
    return ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;
}

// The source of every MLD message: a usable link-local address, else ::.
in6_addr mld_source(net_device* dev)
{
    in6_addr saddr{};
    // Addresses still tentative are left out, since duplicate address detection has not yet
    // confirmed them. This is why reports sent before it completes may carry :: as their source.
    if (ipv6_get_lladdr(dev, &saddr, IFA_F_TENTATIVE))
        saddr = in6addr_any;
    return saddr;
}

// The IPv6 envelope and hop-by-hop header; the payload length is written
// when the packet is sent.
void mld_put_envelope(sk_buff* skb, const in6_addr* saddr, const in6_addr* daddr, u8 hop_limit)
{
    skb_reset_network_header(skb);
    auto* hdr = static_cast<ipv6hdr*>(skb_put(skb, sizeof(ipv6hdr)));
    ip6_flow_hdr(hdr, 0, be32{});
    hdr->payload_len = be16{};
    hdr->nexthdr = NEXTHDR_HOP;
    hdr->hop_limit = hop_limit;
    hdr->saddr = *saddr;
    hdr->daddr = *daddr;
    memcpy(skb_put(skb, sizeof(mld_hbh)), mld_hbh, sizeof(mld_hbh));
    // The transport header is fixed at the current tail, behind the hop-by-hop header, so the next
    // skb_put must be the MLD message itself. The checksum and length code measure from this
    // point.
    skb_set_transport_header(skb, int(skb->tail - skb->data));
}

// Covers the IPv6 pseudo-header and len bytes of the message. The checksum field lies inside that
// range, so it must still be zero when this is called. The senders clear it with memset, and the
// final addresses must already be in the IPv6 header.
be16 mld_csum(const sk_buff* skb, unsigned len)
{
    const ipv6hdr* hdr = ipv6_hdr(skb);
    __wsum sum = csum_partial(skb_transport_header(skb), int(len), 0);
    sum = csum_ipv6_nofold(&hdr->saddr, &hdr->daddr, len, NEXTHDR_ICMP, sum);
    return cpu_to_be16(csum_fold(sum));
}

// Routes a finished MLD message out of the device: ICMPv6 flow, the
// device's ICMPv6 route, the local-output hook, the route's output.
void mld_output(sk_buff* skb, net_device* dev, u8 type)
{
    struct net* net = dev_net(dev);
    ipv6hdr* hdr = ipv6_hdr(skb);
    flowi6 fl6{};
    icmpv6_flow_init(net->ipv6.igmp_sk, &fl6, type, &hdr->saddr, &hdr->daddr, dev->ifindex);
    dst_entry* dst = icmp6_dst_alloc(dev, &fl6);
    // The packet belongs to this function from the call on, so a failed route has to free it here.
    // Callers must not touch the skb afterwards.
    if (IS_ERR(dst)) {
        kfree_skb(skb);
        return;
    }
    skb_dst_set(skb, dst);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    // A result of 1 means the hook let the packet pass and left sending to the caller. With
    // another result the hook has taken charge of the packet, so it is neither sent nor freed
    // here.
    int ret = nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, skb->sk, skb, nullptr, dev, dst_output);
    if (ret == 1)
        dst_output(net, skb->sk, skb);
}

// The size covers what follows the link header. Room for the link header and the device's tail is
// added on top. The call may sleep, and null means no memory.
sk_buff* mld_alloc_skb(net_device* dev, unsigned size)
{
    struct sock* sk = dev_net(dev)->ipv6.igmp_sk;
    int hlen = mld_ll_reserved(dev);
    int tlen = dev->needed_tailroom;
    sk_buff* skb = alloc_skb(size + unsigned(hlen + tlen), GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb->priority = MLD_PRIO_CONTROL;
    skb_reserve(skb, hlen);
    // Charges the packet to the control socket and sets skb->sk, which mld_output later hands to
    // the output hook.
    if (sk)
        skb_set_owner_w(skb, sk);
    return skb;
}

// ---- The MLDv2 report builder ----

mld2_report* mld2_hdr(sk_buff* skb) { return reinterpret_cast<mld2_report*>(skb_transport_header(skb)); }

u16 mld2_ngrec(sk_buff* skb) { return be16_to_cpu(mld2_hdr(skb)->mld2r_hdr.icmp6_un_data16[1]); }

void mld2_set_ngrec(sk_buff* skb, u16 n) { mld2_hdr(skb)->mld2r_hdr.icmp6_un_data16[1] = cpu_to_be16(n); }

// Room left for records within the MTU.
int mld_room(const sk_buff* skb)
{
    // No packet counts as no room, so the size tests in add_grec lead straight to starting one.
    // The result is signed and must be compared with signed sizes.
    if (!skb)
        return 0;
    return int(skb->end - skb->tail) - int(skb->reserved_tailroom);
}

// Starts an empty MLDv2 report: envelope, then a zeroed report header with a record count of 0.
// Returns null when allocation fails.
sk_buff* mld_newpack(inet6_dev* idev, unsigned mtu)
{
    net_device* dev = idev->dev;
    // Caps the buffer at 2048 bytes, so a device with a large MTU gets several modest reports
    // instead of one large allocation.
    unsigned size = mtu < 2048 ? mtu : 2048;
    sk_buff* skb = mld_alloc_skb(dev, size);
    if (!skb)
        return nullptr;
    int tlen = dev->needed_tailroom;
    int tailroom = int(skb->end - skb->tail);
    // The allocator may give more tailroom than was asked for. Reserving the excess keeps the
    // packet within the MTU, and at least the device's tailroom stays free. With an MTU of 1280,
    // the envelope and report header take 56 bytes and leave 1224 for records: one 20-byte record
    // header and up to 75 sources of 16 bytes.
    skb->reserved_tailroom = unsigned(int(mtu) < tailroom - tlen ? tailroom - int(mtu) : tlen);
    in6_addr saddr = mld_source(dev);
    mld_put_envelope(skb, &saddr, &mld2_all_mcr, mld_hop_limit(mld_ctl_sock(idev)));
    auto* rep = static_cast<mld2_report*>(skb_put(skb, sizeof(mld2_report)));
    memset(rep, 0, sizeof(*rep));
    rep->mld2r_hdr.icmp6_type = ICMPV6_MLD2_REPORT;
    return skb;
}

// Sends a finished report out of the device: payload length and checksum
// first.
void mld_sendpack(sk_buff* skb, inet6_dev* idev)
{
    ipv6hdr* hdr = ipv6_hdr(skb);
    // The IPv6 payload length includes the hop-by-hop header, while the checksum length below
    // starts at the MLD message. The two therefore differ by 8.
    unsigned payload = unsigned(skb_tail_pointer(skb) - skb_network_header(skb)) - sizeof(ipv6hdr);
    hdr->payload_len = cpu_to_be16(u16(payload));
    unsigned mldlen = unsigned(skb_tail_pointer(skb) - skb_transport_header(skb));
    mld2_report* rep = mld2_hdr(skb);
    rep->mld2r_hdr.icmp6_cksum = mld_csum(skb, mldlen);
    mld_output(skb, idev->dev, ICMPV6_MLD2_REPORT);
}

// Opens a record with no sources and counts it in the report header, creating the packet if there
// is none. The caller writes the source count through *ppgr once it is known. On failure null is
// returned and *ppgr is left alone.
sk_buff* add_grhead(sk_buff* skb, ipv6_mc_group* mc, int type, mld2_grec** ppgr, unsigned mtu)
{
    if (!skb) {
        skb = mld_newpack(mc->idev, mtu);
        if (!skb)
            return nullptr;
    }
    auto* pgr = static_cast<mld2_grec*>(skb_put(skb, sizeof(mld2_grec)));
    pgr->grec_type = u8(type);
    pgr->grec_auxwords = 0;
    pgr->grec_nsrcs = be16{};
    pgr->grec_mca = mc->addr;
    mld2_set_ngrec(skb, u16(mld2_ngrec(skb) + 1));
    *ppgr = pgr;
    return skb;
}

bool mld_change_record(int type) { return type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES; }

// Appends the record of that type for the group, sending full packets on
// the way; returns the packet now under construction, or null.
sk_buff* add_grec(sk_buff* skb, ipv6_mc_group* mc, int type, bool gdeleted, bool sdeleted, bool crsend)
{
    inet6_dev* idev = mc->idev;
    net_device* dev = idev->dev;
    // Both early returns hand the caller's packet back untouched, so records already collected for
    // other groups are not lost.
    if (mc->flags & MAF_NOREPORT)
        return skb;
    unsigned mtu = READ_ONCE(dev->mtu);
    if (mtu < IPV6_MIN_MTU)
        return skb;
    bool isquery = type == MLD2_MODE_IS_INCLUDE || type == MLD2_MODE_IS_EXCLUDE;
    bool truncate = type == MLD2_MODE_IS_EXCLUDE || type == MLD2_CHANGE_TO_EXCLUDE;
    // sdeleted selects the sources that have left the filter but still owe reports. Otherwise the
    // current list is walked. Keeping the address of the head lets the loop unlink the first
    // entry.
    ipv6_mc_source** psf_list = sdeleted ? &mc->deleted_sources : &mc->sources;
    mld2_grec* pgr = nullptr;
    int scount = 0;

    if (*psf_list) {
        // An exclude record states the whole filter, so it cannot be spread over packets the way
        // an include list can. If the list does not fit behind the records already present, that
        // packet goes out first and the record starts in an empty one.
        if (truncate && skb && mld2_ngrec(skb)) {
            int listed = 0;
            for (ipv6_mc_source* psf = mc->sources; psf; psf = psf->next)
                if (is_in(mc, psf, type, gdeleted, sdeleted))
                    listed++;
            if (mld_room(skb) < int(sizeof(mld2_grec)) + int(sizeof(in6_addr)) * listed) {
                mld_sendpack(skb, idev);
                skb = mld_newpack(idev, mtu);
            }
        }
        bool first = true;
        ipv6_mc_source* psf_prev = nullptr;
        ipv6_mc_source* psf_next;
        for (ipv6_mc_source* psf = *psf_list; psf; psf = psf_next) {
            psf_next = psf->next;
            // crsend overrides the selection, so the initial report lists sources that have no
            // change pending.
            if (!is_in(mc, psf, type, gdeleted, sdeleted) && !crsend) {
                psf_prev = psf;
                continue;
            }
            // No source-list change records while a filter-mode change is pending.
            bool skip = mld_change_record(type) && psf->change_count &&
                        ((gdeleted && mc->filter_mode == MCAST_EXCLUDE) || (!gdeleted && mc->change_count));
            if (!skip) {
                // The source is being answered now, so its mark from a group-and-source query is
                // used up.
                if (isquery)
                    psf->gs_response = 0;
                // The first source needs space for its record header too: 20 + 16 = 36 bytes,
                // against 16 for each later one.
                if (mld_room(skb) < int(sizeof(in6_addr) + (first ? sizeof(mld2_grec) : 0))) {
                    // Even an empty packet can be too small for a long exclude list. The record
                    // then ends here with the sources that fitted, because a second exclude record
                    // would replace the first at the router.
                    if (truncate && !first)
                        break;
                    // The count has to be written before the packet is sent, since the record
                    // header goes away with it.
                    if (pgr)
                        pgr->grec_nsrcs = cpu_to_be16(u16(scount));
                    if (skb)
                        mld_sendpack(skb, idev);
                    skb = mld_newpack(idev, mtu);
                    // The old record header belongs to a packet already handed off. Clearing the
                    // pointer and the count makes the next source open a new record and keeps
                    // later writes out of the sent packet.
                    pgr = nullptr;
                    first = true;
                    scount = 0;
                }
                if (first) {
                    skb = add_grhead(skb, mc, type, &pgr, mtu);
                    first = false;
                }
                // Reached when no new packet could be allocated. Anything collected earlier has
                // already been sent, so there is nothing to free.
                if (!skb)
                    return nullptr;
                *static_cast<in6_addr*>(skb_put(skb, sizeof(in6_addr))) = psf->addr;
                scount++;
            }
            // The count also drops for a source skipped above, as the pending filter-mode record
            // stands in for its change. With a count of 2, a source is considered in two rounds.
            if (mld_change_record(type) && psf->change_count) {
                psf->change_count--;
                // Only sources that are leaving, or that belong to a deleted group, go away at
                // zero. An active group's current source stays as part of its filter.
                if ((sdeleted || gdeleted) && psf->change_count == 0) {
                    if (psf_prev)
                        psf_prev->next = psf->next;
                    else
                        *psf_list = psf->next;
                    mld_source_free(psf);
                    // psf_prev must stay on the last entry still linked. Moving it to the freed
                    // source would corrupt the next unlink.
                    continue;
                }
            }
            psf_prev = psf;
        }
    }

    // No source was written. For a change record that means nothing to report, but a mode record
    // means something even when empty: a change to include with no sources is how a group is left.
    if (!scount) {
        if (mld_change_record(type))
            return skb;
        if (mc->change_count || isquery || crsend) {
            // Space for the 20-byte header is ensured here because add_grhead does not check it.
            // Passing null makes it start a new packet.
            if (skb && mld_room(skb) < int(sizeof(mld2_grec))) {
                mld_sendpack(skb, idev);
                skb = nullptr;
            }
            skb = add_grhead(skb, mc, type, &pgr, mtu);
        }
    }
    if (pgr)
        pgr->grec_nsrcs = cpu_to_be16(u16(scount));
    // The answer to the query is now built, so a later query starts from a clean state instead of
    // adding to this one.
    if (isquery)
        mc->flags &= ~MAF_GSQUERY;
    return skb;
}

// Frees the sources whose change records have all been sent.
void mld_clear_zeros(ipv6_mc_source** ppsf)
{
    ipv6_mc_source* prev = nullptr;
    ipv6_mc_source* next;
    for (ipv6_mc_source* psf = *ppsf; psf; psf = next) {
        next = psf->next;
        if (psf->change_count == 0) {
            if (prev)
                prev->next = next;
            else
                *ppsf = next;
            // next was read before the free, and prev is left as it is because the entry it would
            // point to is gone.
            mld_source_free(psf);
        } else {
            prev = psf;
        }
    }
}

void mld_group_free(ipv6_mc_group* rec)
{
    // The device reference is dropped while rec can still be read. The record itself is freed only
    // after an RCU grace period.
    in6_dev_put(rec->idev);
    kfree_rcu(rec, rcu);
}

// The state-change report: deleted groups first, then the active ones.
void mld_send_cr(inet6_dev* idev)
{
    sk_buff* skb = nullptr;
    ipv6_mc_group* prev = nullptr;
    ipv6_mc_group* next;
    for (ipv6_mc_group* rec = idev->mc_deleted; rec; rec = next) {
        next = rec->next;
        // An include-mode group is left by blocking its sources, both those that were current and
        // those already leaving. An exclude-mode group is left by the change to include further
        // down.
        if (rec->filter_mode == MCAST_INCLUDE) {
            skb = add_grec(skb, rec, MLD2_BLOCK_OLD_SOURCES, true, false, false);
            skb = add_grec(skb, rec, MLD2_BLOCK_OLD_SOURCES, true, true, false);
        }
        if (rec->change_count) {
            if (rec->filter_mode == MCAST_EXCLUDE)
                skb = add_grec(skb, rec, MLD2_CHANGE_TO_INCLUDE, true, false, false);
            rec->change_count--;
            // After the last round, sources with nothing left to send are removed, so that the
            // test below can release the record.
            if (rec->change_count == 0) {
                mld_clear_zeros(&rec->deleted_sources);
                mld_clear_zeros(&rec->sources);
            }
        }
        // The record stays while either the group or one of its sources still owes a report.
        if (rec->change_count == 0 && !rec->deleted_sources && !rec->sources) {
            if (prev)
                prev->next = next;
            else
                idev->mc_deleted = next;
            mld_group_free(rec);
        } else {
            prev = rec;
        }
    }
    for (ipv6_mc_group* mc = idev->mc_list; mc; mc = mc->next) {
        int type, dtype;
        // While some member excludes, a source entering the current list means it is now blocked,
        // and one dropped from it is allowed again. With include members only, the meaning is the
        // other way round.
        if (mc->filter_count[MCAST_EXCLUDE]) {
            type = MLD2_BLOCK_OLD_SOURCES;
            dtype = MLD2_ALLOW_NEW_SOURCES;
        } else {
            type = MLD2_ALLOW_NEW_SOURCES;
            dtype = MLD2_BLOCK_OLD_SOURCES;
        }
        // Source changes go before the mode record, while change_count is still nonzero. add_grec
        // relies on that to hold back source records during a mode change.
        skb = add_grec(skb, mc, type, false, false, false);
        skb = add_grec(skb, mc, dtype, false, true, false);
        if (mc->change_count) {
            type = mc->filter_mode == MCAST_EXCLUDE ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
            skb = add_grec(skb, mc, type, false, false, false);
            mc->change_count--;
        }
    }
    if (skb)
        mld_sendpack(skb, idev);
}

// Announces the full state of the device's groups without waiting for a change, as needed once a
// usable link-local address exists. MLDv1 has no such report, so nothing is sent in that mode.
void mld_send_initial_cr(inet6_dev* idev)
{
    if (mld_in_v1_mode(idev))
        return;
    sk_buff* skb = nullptr;
    for (ipv6_mc_group* mc = idev->mc_list; mc; mc = mc->next) {
        int type = mc->filter_count[MCAST_EXCLUDE] ? MLD2_CHANGE_TO_EXCLUDE : MLD2_ALLOW_NEW_SOURCES;
        skb = add_grec(skb, mc, type, false, false, true);
    }
    if (skb)
        mld_sendpack(skb, idev);
}

// ---- Queries ----

// Whether a group-and-source query selects something of the group (and
// marks what it selects).
bool mld_marksources(ipv6_mc_group* mc, unsigned nsrcs, const in6_addr* srcs)
{
    unsigned scount = 0;
    if (mc->filter_mode == MCAST_EXCLUDE) {
        for (ipv6_mc_source* psf = mc->sources; psf && scount < nsrcs; psf = psf->next) {
            // A source counts as blocked only if no member includes it and each excluding member
            // lists it. With 3 excluding members and 2 of them blocking the source, it is still
            // wanted.
            if (psf->count[MCAST_INCLUDE] || mc->filter_count[MCAST_EXCLUDE] != psf->count[MCAST_EXCLUDE])
                continue;
            for (unsigned i = 0; i < nsrcs; i++)
                if (ipv6_addr_equal(&srcs[i], &psf->addr)) {
                    scount++;
                    break;
                }
        }
        // An exclude-mode group answers with its whole filter, so no per-source marks are kept.
        // For a query on A and B with only A blocked, scount is 1 of 2 and a report is due.
        mc->flags &= ~MAF_GSQUERY;
        // Every queried source is blocked: nothing to say.
        return scount != nsrcs;
    }
    if (mc->flags & MAF_GSQUERY) {
        // Sources of an earlier query still wait for their answer.
        if (!nsrcs)
            return false;
    }
    for (ipv6_mc_source* psf = mc->sources; psf && scount < nsrcs; psf = psf->next) {
        for (unsigned i = 0; i < nsrcs; i++)
            if (ipv6_addr_equal(&srcs[i], &psf->addr)) {
                // Marks add up across queries: sources marked earlier stay marked until a report
                // answers them.
                psf->gs_response = 1;
                scount++;
                break;
            }
    }
    // None of the queried sources is in the include list, so the host has nothing to answer and no
    // report is scheduled.
    if (!scount) {
        mc->flags &= ~MAF_GSQUERY;
        return false;
    }
    mc->flags |= MAF_GSQUERY;
    return true;
}

void igmp6_group_queried(ipv6_mc_group* mc, unsigned long resptime)
{
    if (mld_group_unreported(&mc->addr))
        return;
    unsigned long delay = mld_rand_delay(resptime);
    unsigned long left = mld_group_work_left(mc);
    if (left != ~0ul) {
        if (cancel_delayed_work(&mc->report_work)) {
            // refcount_dec suits this place because the group is still held by the list, so the
            // count cannot reach zero. The arming below takes the reference again.
            refcount_dec(&mc->refcnt);
            // A report already due sooner than the query's limit keeps its time. With 300 ticks
            // left and a limit of 1000 it stays at 300. With 2000 left, the new random delay is
            // used.
            if (left < resptime)
                delay = left;
        }
    }
    mld_group_work_arm(mc, delay);
    mc->flags |= MAF_TIMER_RUNNING;
}

// Values below 128 are plain seconds. Above that, the byte holds a 3-bit exponent and a 4-bit
// mantissa: 0x8a gives (10 + 16) << 3 = 208.
unsigned long mld_qqic_s(u8 qqic)
{
    if (qqic < 128)
        return qqic;
    return static_cast<unsigned long>((qqic & 0x0f) | 0x10) << (((qqic >> 4) & 7) + 3);
}

// Whether the packet carried a Router Alert option with the MLD value.
bool mld_router_alert(const sk_buff* skb)
{
    const inet6_skb_parm* opt = IP6CB(skb);
    return (opt->flags & IP6SKB_ROUTERALERT) && opt->ra == cpu_to_be16(0);
}

// One received query, data at the MLD message behind the ICMPv6 header.
void mld_process_query(inet6_dev* idev, sk_buff* skb)
{
    // The data pointer is behind the 8-byte ICMPv6 header, so 16 more bytes complete the 24-byte
    // basic message.
    if (!pskb_may_pull(skb, sizeof(in6_addr)))
        return;
    const ipv6hdr* hdr = ipv6_hdr(skb);
    // A genuine query comes from a router on this link, so it must have a link-local source, a hop
    // limit of 1 and the MLD Router Alert. Others are dropped before any state changes.
    if (!ipv6_addr_linklocal(&hdr->saddr) || hdr->hop_limit != 1 || !mld_router_alert(skb))
        return;
    // Length of the MLD message alone. A payload of 32 with an 8-byte hop-by-hop header gives 32 +
    // 40 - 48 = 24, which is exactly an MLDv1 query.
    unsigned len = be16_to_cpu(hdr->payload_len) + sizeof(ipv6hdr) -
                   unsigned(skb_transport_offset(skb) - skb_network_offset(skb));
    auto* mld = reinterpret_cast<mld_msg*>(skb_transport_header(skb));
    const in6_addr* group = &mld->mld_mca;
    if (!ipv6_addr_any(group) && !ipv6_addr_is_multicast(group))
        return;
    if (len < sizeof(mld_msg))
        return;
    unsigned long max_delay;
    bool mark = false;
    unsigned nsrcs = 0;
    const in6_addr* srcs = nullptr;
    // The length tells the versions apart: 24 bytes is MLDv1. In MLDv1 mode a longer MLDv2 query
    // is also handled this way, using only the fields the two share.
    if (len == sizeof(mld_msg) || mld_in_v1_mode(idev)) {
        if (mld_forced_version(idev) == 2)
            return;
        unsigned ms = be16_to_cpu(mld->mld_hdr.icmp6_un_data16[0]);
        if (len > sizeof(mld_msg) && ms > 32767)
            ms = 32767;
        // Rounds up, so a nonzero delay in milliseconds does not become zero ticks. A delay of 0
        // is raised to 1, as the random delay needs a range.
        max_delay = (static_cast<unsigned long>(ms) * HZ + 999) / 1000;
        if (!max_delay)
            max_delay = 1;
        // Only a real MLDv1 query extends the compatibility period. With a robustness of 2 and the
        // intervals set by mld_reset, it lasts 2 * 125 + 10 = 260 seconds.
        if (len == sizeof(mld_msg))
            idev->mc_v1_seen = jiffies + idev->mc_robustness * idev->mc_query_interval + idev->mc_query_response_interval;
        // MLDv2 reports still waiting make no sense to an MLDv1 router, so the general answer, the
        // state-change rounds and the leave records are dropped together.
        idev->mc_gq_running = 0;
        mld_dev_work_cancel(idev, &idev->mc_gq_work);
        idev->mc_ifc_count = 0;
        mld_dev_work_cancel(idev, &idev->mc_ifc_work);
        mld_clear_delrec(idev);
    } else if (len >= sizeof(mld2_query)) {
        if (!pskb_may_pull(skb, sizeof(mld2_query) - sizeof(icmp6hdr)))
            return;
        auto* q = reinterpret_cast<mld2_query*>(skb_transport_header(skb));
        group = &q->mld2q_mca;
        unsigned long ms = mld_mrc_ms(be16_to_cpu(q->mld2q_hdr.icmp6_un_data16[0]));
        unsigned long ticks = msecs_to_jiffies(unsigned(ms));
        max_delay = ticks ? ticks : 1;
        unsigned qrv = q->mld2q_qrv_s & 7;
        // A robustness of 0 means the querier gives none, and the present value is kept.
        if (qrv)
            idev->mc_robustness = u8(qrv);
        // The floor is 2, or the configured value when that is lower. With a configured 2, a query
        // carrying 1 is raised to 2.
        unsigned min_qrv = unsigned(READ_ONCE(sysctl_mld_qrv)) < 2 ? unsigned(READ_ONCE(sysctl_mld_qrv)) : 2;
        if (idev->mc_robustness < min_qrv) {
            if (net_ratelimit())
                pr_warn("IPv6: MLD: clamping QRV from %u to %u!\n", unsigned(idev->mc_robustness), min_qrv);
            idev->mc_robustness = u8(min_qrv);
        }
        idev->mc_query_interval = mld_qqic_s(q->mld2q_qqic) * HZ;
        idev->mc_query_response_interval = ticks;
        // The response interval may be 0 ticks, but the maximum delay is kept at 1 or more.
        idev->mc_max_delay = max_delay;
        nsrcs = be16_to_cpu(q->mld2q_nsrcs);
        if (ipv6_addr_any(group)) {
            // A general query must not list sources, so one that does is ignored.
            if (nsrcs)
                return;
            idev->mc_gq_running = 1;
            // An MLDv2 general query is answered by one work that reports the device's groups
            // together, instead of one timer per group.
            mld_dev_work_arm(idev, &idev->mc_gq_work, mld_rand_delay(idev->mc_max_delay) + 2);
            return;
        }
        if (nsrcs) {
            if (!pskb_may_pull(skb, sizeof(mld2_query) - sizeof(icmp6hdr) + nsrcs * sizeof(in6_addr)))
                return;
            // pskb_may_pull may move the packet data, so pointers into the header are read again
            // before the source list is used.
            q = reinterpret_cast<mld2_query*>(skb_transport_header(skb));
            group = &q->mld2q_mca;
            srcs = q->mld2q_srcs;
            mark = true;
        }
    } else {
        return;
    }

    if (ipv6_addr_any(group)) {
        for (ipv6_mc_group* mc = idev->mc_list; mc; mc = mc->next)
            igmp6_group_queried(mc, max_delay);
        return;
    }
    for (ipv6_mc_group* mc = idev->mc_list; mc; mc = mc->next) {
        if (!ipv6_addr_equal(group, &mc->addr))
            continue;
        // With an answer already scheduled, the wider one wins. A plain group query clears the
        // source marks, while a source query cannot narrow a pending full answer. With no timer
        // running, the new query alone decides.
        if (mc->flags & MAF_TIMER_RUNNING) {
            if (!mark)
                mc->flags &= ~MAF_GSQUERY;
        } else {
            if (mark)
                mc->flags |= MAF_GSQUERY;
            else
                mc->flags &= ~MAF_GSQUERY;
        }
        // Without the flag the whole group is reported and no sources need marking. Otherwise the
        // timer is set only if the query selects something.
        if (!(mc->flags & MAF_GSQUERY) || mld_marksources(mc, nsrcs, srcs))
            igmp6_group_queried(mc, max_delay);
        break;
    }
}

void mld_process_report(inet6_dev* idev, sk_buff* skb)
{
    // This host's own looped-back report, or one not sent to a group.
    if (skb->pkt_type == PACKET_LOOPBACK)
        return;
    if (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST)
        return;
    if (!pskb_may_pull(skb, sizeof(mld_msg) - sizeof(icmp6hdr)))
        return;
    const in6_addr* saddr = &ipv6_hdr(skb)->saddr;
    if (!ipv6_addr_any(saddr) && !ipv6_addr_linklocal(saddr))
        return;
    auto* mld = reinterpret_cast<mld_msg*>(skb_transport_header(skb));
    for (ipv6_mc_group* mc = idev->mc_list; mc; mc = mc->next) {
        if (!ipv6_addr_equal(&mc->addr, &mld->mld_mca))
            continue;
        // Another host has reported the group, which is enough for an MLDv1 router, so this host's
        // own report is dropped. Clearing the last-reporter flag records that the other host spoke
        // last.
        mld_cancel_report_work(mc);
        mc->flags &= ~(MAF_LAST_REPORTER | MAF_TIMER_RUNNING);
        break;
    }
}

// Queues a received query or report for its work (at most 32 wait).
int mld_queue_rx(sk_buff* skb, sk_buff_head* (*queue)(inet6_dev*), delayed_work* (*work)(inet6_dev*))
{
    inet6_dev* idev = __in6_dev_get(skb->dev);
    if (!idev || idev->dead || !mld_wq) {
        kfree_skb(skb);
        return 0;
    }
    sk_buff_head* q = queue(idev);
    spin_lock_bh(&q->lock);
    if (skb_queue_len(q) >= MLD_QUEUE_MAX) {
        spin_unlock_bh(&q->lock);
        kfree_skb(skb);
        return 0;
    }
    __skb_queue_tail(q, skb);
    // Arming under the queue lock keeps the packet and its run together. If the work is already
    // pending, the packet joins that run and no further reference is taken.
    mld_dev_work_arm(idev, work(idev), 0);
    spin_unlock_bh(&q->lock);
    return 0;
}

// Takes up to a batch of packets off the queue and processes them; the
// work runs again when the batch was full.
void mld_rx_work(inet6_dev* idev, sk_buff_head* q, delayed_work* dw, void (*process)(inet6_dev*, sk_buff*))
{
    sk_buff_head batch;
    skb_queue_head_init(&batch);
    spin_lock_bh(&q->lock);
    unsigned n = 0;
    sk_buff* skb;
    // Packets are moved out under the spinlock and processed later, because processing takes a
    // mutex and allocates memory, both of which may sleep.
    while (n < MLD_BATCH && (skb = __skb_dequeue(q))) {
        __skb_queue_tail(&batch, skb);
        n++;
    }
    spin_unlock_bh(&q->lock);
    {
        mutex_guard g(&idev->mc_lock);
        while ((skb = __skb_dequeue(&batch))) {
            process(idev, skb);
            kfree_skb(skb);
        }
    }
    // A full batch: the rest waits for another run, which keeps the reference.
    if (n == MLD_BATCH && mld_wq && !mod_delayed_work(mld_wq, dw, 0))
        return;
    in6_dev_put(idev);
}

sk_buff_head* query_queue(inet6_dev* idev) { return &idev->mc_query_queue; }
sk_buff_head* report_queue(inet6_dev* idev) { return &idev->mc_report_queue; }
delayed_work* query_work(inet6_dev* idev) { return &idev->mc_query_work; }
delayed_work* report_work(inet6_dev* idev) { return &idev->mc_report_work; }

}  // namespace

// ---- Mode and arming ----

bool mld_in_v1_mode(const inet6_dev* idev)
{
    switch (mld_forced_version(idev)) {
    case 2:
        return false;
    case 1:
        return true;
    default:
        // Zero means no MLDv1 query has been seen. Otherwise MLDv1 mode ends by itself once the
        // stored time is past, with no timer needed.
        return idev->mc_v1_seen && time_before(jiffies, idev->mc_v1_seen);
    }
}

unsigned long mld_unsolicited_interval(const inet6_dev* idev)
{
    int iv = mld_in_v1_mode(idev) ? READ_ONCE(idev->conf.mldv1_unsolicited_report_interval)
                                  : READ_ONCE(idev->conf.mldv2_unsolicited_report_interval);
    // A zero or negative setting becomes 1 tick, so callers have a usable range.
    return iv > 0 ? static_cast<unsigned long>(iv) : 1;
}

void mld_reset(inet6_dev* idev)
{
    idev->mc_robustness = u8(READ_ONCE(sysctl_mld_qrv));
    idev->mc_query_interval = 125 * HZ;
    idev->mc_query_response_interval = 10 * HZ;
    idev->mc_v1_seen = 0;
    // Must come after mc_v1_seen is cleared, because the interval depends on the mode, which reads
    // that field.
    idev->mc_max_delay = mld_unsolicited_interval(idev);
}

void mld_ifc_start_work(inet6_dev* idev, unsigned long delay)
{
    // At least 2 ticks pass before the work runs, which lets several changes made in a row share
    // one report.
    mld_dev_work_arm(idev, &idev->mc_ifc_work, mld_rand_delay(delay) + 2);
}

void mld_dad_start_work(inet6_dev* idev, unsigned long delay)
{
    mld_dev_work_arm(idev, &idev->mc_dad_work, mld_rand_delay(delay) + 2);
}

void mld_ifc_event(inet6_dev* idev)
{
    if (mld_in_v1_mode(idev))
        return;
    // Restarts the full number of rounds, so a change that arrives midway through earlier ones is
    // repeated often enough too.
    idev->mc_ifc_count = idev->mc_robustness;
    mld_ifc_start_work(idev, 1);
}

void mld_cancel_report_work(ipv6_mc_group* mc)
{
    // The caller must hold the group by other means, for example through the device list, since
    // this only lowers the count and does not free.
    if (cancel_delayed_work(&mc->report_work))
        refcount_dec(&mc->refcnt);
}

// ---- Sending ----

void igmp6_send(const in6_addr* addr, net_device* dev, int type)
{
    // An MLDv1 leave goes to the routers, while a report goes to the group itself so that other
    // members hear it. The message body names the group in both cases.
    const in6_addr* daddr = type == ICMPV6_MGM_REDUCTION ? &in6addr_linklocal_allrouters : addr;
    sk_buff* skb = mld_alloc_skb(dev, MLD_HDR_ROOM + sizeof(mld_msg));
    if (!skb)
        return;
    in6_addr saddr = mld_source(dev);
    mld_put_envelope(skb, &saddr, daddr, mld_hop_limit(dev_net(dev)->ipv6.igmp_sk));
    auto* msg = static_cast<mld_msg*>(skb_put(skb, sizeof(mld_msg)));
    memset(msg, 0, sizeof(*msg));
    msg->mld_hdr.icmp6_type = u8(type);
    msg->mld_mca = *addr;
    // 8 bytes of hop-by-hop header plus 24 of message give a payload of 32.
    ipv6_hdr(skb)->payload_len = cpu_to_be16(u16(sizeof(mld_hbh) + sizeof(mld_msg)));
    msg->mld_hdr.icmp6_cksum = mld_csum(skb, sizeof(mld_msg));
    mld_output(skb, dev, u8(type));
}

// With a group, reports just that one. With null, walks the device list and packs the groups into
// shared packets. The type follows the count of excluding members, giving the current state and
// not a change.
void mld_send_report(inet6_dev* idev, ipv6_mc_group* mc)
{
    sk_buff* skb = nullptr;
    for (ipv6_mc_group* g = mc ? mc : idev->mc_list; g; g = mc ? nullptr : g->next) {
        if (!mc && (g->flags & MAF_NOREPORT))
            continue;
        int type = g->filter_count[MCAST_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
        skb = add_grec(skb, g, type, false, false, false);
    }
    if (skb)
        mld_sendpack(skb, idev);
}

void igmp6_join_group(ipv6_mc_group* mc)
{
    if (mc->flags & MAF_NOREPORT)
        return;
    // The first report goes out at once. The work armed below repeats it after a random delay, in
    // case the first was lost.
    igmp6_send(&mc->addr, mc->idev->dev, ICMPV6_MGM_REPORT);
    unsigned long delay = mld_rand_delay(mld_unsolicited_interval(mc->idev));
    unsigned long left = mld_group_work_left(mc);
    if (left != ~0ul && cancel_delayed_work(&mc->report_work)) {
        refcount_dec(&mc->refcnt);
        // A report already pending keeps its remaining time, so joining again does not push it
        // back.
        delay = left;
    }
    mld_group_work_arm(mc, delay);
    mc->flags |= MAF_TIMER_RUNNING | MAF_LAST_REPORTER;
}

void ipv6_mc_dad_complete(inet6_dev* idev)
{
    mutex_guard g(&idev->mc_lock);
    // This send is the first round and the work does the rest: with a robustness of 2, one report
    // goes out here and one from mld_dad_work.
    idev->mc_dad_count = idev->mc_robustness;
    if (idev->mc_dad_count) {
        mld_send_initial_cr(idev);
        idev->mc_dad_count--;
        if (idev->mc_dad_count)
            mld_dad_start_work(idev, mld_unsolicited_interval(idev));
    }
}

// ---- Deleted-group records ----

void mld_add_deleted_group(inet6_dev* idev, ipv6_mc_group* mc)
{
    auto* rec = static_cast<ipv6_mc_group*>(kzalloc(sizeof(ipv6_mc_group), GFP_KERNEL));
    // Without memory the leave goes unreported, and the sources stay with mc for the caller to
    // dispose of.
    if (!rec)
        return;
    in6_dev_hold(idev);
    rec->idev = idev;
    rec->addr = mc->addr;
    rec->change_count = idev->mc_robustness;
    rec->filter_mode = mc->filter_mode;
    if (rec->filter_mode == MCAST_INCLUDE) {
        // The lists are moved, not copied, so mc must be left with none. Otherwise both owners
        // would free the same sources.
        rec->deleted_sources = mc->deleted_sources;
        mc->deleted_sources = nullptr;
        rec->sources = mc->sources;
        WRITE_ONCE(mc->sources, nullptr);
        // Every moved source, the ones already leaving too, is reported
        // robustness times more.
        for (ipv6_mc_source* psf = rec->sources; psf; psf = psf->next)
            psf->change_count = rec->change_count;
        for (ipv6_mc_source* psf = rec->deleted_sources; psf; psf = psf->next)
            psf->change_count = rec->change_count;
    }
    rec->next = idev->mc_deleted;
    idev->mc_deleted = rec;
}

// Undoes a pending leave when the group is joined again: its record is taken off the list so that
// no leave is sent for a group now wanted.
void mld_del_delrec(inet6_dev* idev, ipv6_mc_group* mc)
{
    ipv6_mc_group** pp = &idev->mc_deleted;
    ipv6_mc_group* rec;
    while ((rec = *pp) && !ipv6_addr_equal(&rec->addr, &mc->addr))
        pp = &rec->next;
    if (!rec)
        return;
    *pp = rec->next;
    u8 qrv = idev->mc_robustness;
    if (mc->filter_mode == MCAST_INCLUDE) {
        // The lists are swapped, so the old sources return to the group, and whatever the group
        // had goes to the record and is freed with it.
        ipv6_mc_source* t = mc->deleted_sources;
        mc->deleted_sources = rec->deleted_sources;
        rec->deleted_sources = t;
        t = mc->sources;
        rcu_assign_pointer(mc->sources, rec->sources);
        rec->sources = t;
        // Restored sources are announced afresh, since earlier rounds may already have told
        // routers that they were blocked.
        for (ipv6_mc_source* psf = mc->sources; psf; psf = psf->next)
            psf->change_count = qrv;
    } else {
        mc->change_count = qrv;
    }
    ip6_mc_clear_src(rec);
    mld_group_free(rec);
}

void mld_clear_delrec(inet6_dev* idev)
{
    ipv6_mc_group* rec = idev->mc_deleted;
    // The list is detached first, so the head never points at a record being freed.
    idev->mc_deleted = nullptr;
    while (rec) {
        ipv6_mc_group* next = rec->next;
        ip6_mc_clear_src(rec);
        mld_group_free(rec);
        rec = next;
    }
    // Active groups also lose the sources that still owed a leave report. Their current sources
    // are kept.
    for (ipv6_mc_group* mc = idev->mc_list; mc; mc = mc->next) {
        mld_source_list_free(mc->deleted_sources);
        mc->deleted_sources = nullptr;
    }
}

// ---- Work handlers ----

void mld_mca_work(work_struct* work)
{
    ipv6_mc_group* mc = container_of(to_delayed_work(work), ipv6_mc_group, report_work);
    inet6_dev* idev = mc->idev;
    {
        mutex_guard g(&idev->mc_lock);
        if (mld_in_v1_mode(idev))
            igmp6_send(&mc->addr, idev->dev, ICMPV6_MGM_REPORT);
        else
            mld_send_report(idev, mc);
        mc->flags &= ~MAF_TIMER_RUNNING;
        mc->flags |= MAF_LAST_REPORTER;
    }
    // Drops the reference of this run, after the guard has released the mutex. Being possibly the
    // last one, it could otherwise free the memory that holds the lock.
    ma_put(mc);
}

void mld_gq_work(work_struct* work)
{
    inet6_dev* idev = container_of(to_delayed_work(work), inet6_dev, mc_gq_work);
    {
        mutex_guard g(&idev->mc_lock);
        mld_send_report(idev, nullptr);
        idev->mc_gq_running = 0;
    }
    in6_dev_put(idev);
}

void mld_ifc_work(work_struct* work)
{
    inet6_dev* idev = container_of(to_delayed_work(work), inet6_dev, mc_ifc_work);
    {
        mutex_guard g(&idev->mc_lock);
        mld_send_cr(idev);
        // The count includes the round just sent: starting from 2, it drops to 1 and the work is
        // armed again, then to 0 and it stops. Re-arming takes a new reference, so the put below
        // still balances this run.
        if (idev->mc_ifc_count) {
            idev->mc_ifc_count--;
            if (idev->mc_ifc_count)
                mld_ifc_start_work(idev, mld_unsolicited_interval(idev));
        }
    }
    in6_dev_put(idev);
}

void mld_dad_work(work_struct* work)
{
    inet6_dev* idev = container_of(to_delayed_work(work), inet6_dev, mc_dad_work);
    {
        mutex_guard g(&idev->mc_lock);
        mld_send_initial_cr(idev);
        // The count is tested before it is lowered, so a run that finds it already at 0 does not
        // wrap it round and start a long series.
        if (idev->mc_dad_count) {
            idev->mc_dad_count--;
            if (idev->mc_dad_count)
                mld_dad_start_work(idev, mld_unsolicited_interval(idev));
        }
    }
    in6_dev_put(idev);
}

void mld_query_work(work_struct* work)
{
    inet6_dev* idev = container_of(to_delayed_work(work), inet6_dev, mc_query_work);
    mld_rx_work(idev, &idev->mc_query_queue, &idev->mc_query_work, mld_process_query);
}

void mld_report_work(work_struct* work)
{
    inet6_dev* idev = container_of(to_delayed_work(work), inet6_dev, mc_report_work);
    mld_rx_work(idev, &idev->mc_report_queue, &idev->mc_report_work, mld_process_report);
}

// ---- Receive ----

int igmp6_event_query(sk_buff* skb) { return mld_queue_rx(skb, query_queue, query_work); }

int igmp6_event_report(sk_buff* skb) { return mld_queue_rx(skb, report_queue, report_work); }

}  // namespace orvek
