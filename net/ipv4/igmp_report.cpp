// IGMP sending: the version a device speaks, unsolicited reports on join,
// leave messages and deletion records on leave, IGMPv3 state-change
// reports driven by the interface-change timer, current-state reports
// answering queries, and the builder that packs IGMPv3 group records into
// packets no larger than the device MTU.
//
// Timers run in softirq context. The report timer holds a reference on its
// group, the two device timers one on the in_device; starting a timer takes
// the reference first and gives it back when the timer was already
// pending. Group state changes under the group lock, deletion records under
// the device's tomb lock; the two are never held together. A lost
// transmission still counts down the planned repetitions.
#include <orvek/arp.h>
#include <orvek/checksum.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/flow.h>
#include <orvek/igmp.h>
#include <orvek/ip.h>
#include <orvek/netdevice.h>
#include <orvek/random.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "arp_internal.h"
#include "igmp_internal.h"

namespace orvek {

namespace {

constexpr unsigned IGMP_IPHDR_LEN = 24;  // with the Router Alert option
// Put in the priority field of both kinds of message built here, the version 3 reports and the
// older 8-byte messages.
constexpr u32 IGMP_PRIO_CONTROL = 7;

// Writes the header of an IGMP datagram: TOS 0xC0, DF, TTL 1, Router Alert.
void igmp_build_iphdr(sk_buff* skb, be32 saddr, be32 daddr)
{
    skb_reset_network_header(skb);
    auto* iph = static_cast<iphdr*>(skb_put(skb, IGMP_IPHDR_LEN));
    // Version 4 and a header of 6 words: 6 * 4 = 24 bytes, the 20 fixed ones plus the four option
    // bytes below. It must agree with IGMP_IPHDR_LEN.
    iph->version_ihl = 0x46;
    iph->tos = 0xc0;
    iph->tot_len = be16{};
    iph->id = be16{};
    iph->frag_off = cpu_to_be16(IP_DF);
    iph->ttl = 1;
    iph->protocol = 2;
    iph->check = 0;
    iph->saddr = saddr;
    iph->daddr = daddr;
    u8* opt = reinterpret_cast<u8*>(iph + 1);
    opt[0] = 0x94;
    opt[1] = 4;
    opt[2] = 0;
    opt[3] = 0;
    // The IGMP part starts at the present tail. igmpv3_report_hdr and igmpv3_sendpack find the
    // report through this offset, so it is set before anything is put behind the IP header.
    skb_set_transport_header(skb, int(skb->tail - skb->data));
}

// The output route of an IGMP message to dst through in_dev's device:
// protocol 2, every other key zero. The route, its source in *fl4, or an
// error pointer.
rtable* igmp_route(in_device* in_dev, be32 dst, ipv4_flow* fl4)
{
    *fl4 = ipv4_flow{};
    fl4->daddr = dst;
    fl4->flowi4_oif = in_dev->dev->ifindex;
    fl4->flowi4_iif = LOOPBACK_IFINDEX;
    fl4->flowi4_proto = IPPROTO_IGMP;
    return ip_route_output_key(dev_net(in_dev->dev), fl4);
}

// Hands a built message with its route attached to the IPv4 output path,
// which fills in the total length and the header checksum.
int igmp_local_out(sk_buff* skb) { return ip_local_out(dev_net(skb_dst(skb)->device), skb->sk, skb); }

// The Internet checksum of the message, as it is stored in network order.
u16 igmp_csum(const void* data, int len) { return u16(cpu_to_be16(u16(~csum_fold16(csum_partial(data, len, 0))))); }

// Walks the device's address list, so the caller holds the RCU read lock.
bool igmp_addr_is_own(in_device* in_dev, be32 addr)
{
    in_ifaddr* ifa;
    in_dev_for_each_ifa_rcu(ifa, in_dev)
    {
        if (ifa->ifa_local == addr)
            return true;
    }
    return false;
}

// ---- The version 3 report builder ----

igmpv3_report* igmpv3_report_hdr(sk_buff* skb) { return reinterpret_cast<igmpv3_report*>(skb_transport_header(skb)); }

// Room left for records: what the tail may still grow by within the MTU.
int igmp_room(const sk_buff* skb)
{
    // No packet counts as a full one, so add_grec needs no separate test: zero room sends it down
    // the path that allocates.
    if (!skb || skb_is_nonlinear(skb))
        return 0;
    return int(skb->end - skb->tail) - int(skb->reserved_tailroom);
}

// Returns a packet holding the IP header and a report header with zero records, or null when
// memory or the route fails. Allocation is atomic because add_grec gets here with a spinlock held.
sk_buff* igmpv3_newpack(in_device* in_dev, unsigned int mtu)
{
    net_device* dev = in_dev->dev;
    int hlen = arp_ll_reserved_space(dev);
    int tlen = dev->needed_tailroom;
    unsigned size = mtu < 65535 ? mtu : 65535;
    sk_buff* skb;
    for (;;) {
        skb = alloc_skb(size + unsigned(hlen + tlen), GFP_ATOMIC | __GFP_NOWARN);
        if (skb)
            break;
        // Under memory pressure a smaller packet is still useful, as records spread over more
        // packets. An MTU of 9000 is tried as 9000, 4500, 2250, 1125, 562 and 281; the next half,
        // 140, is under 256 and ends the attempt.
        size >>= 1;
        if (size < 256)
            return nullptr;
    }
    skb->priority = IGMP_PRIO_CONTROL;
    ipv4_flow fl4;
    rtable* rt = igmp_route(in_dev, IGMPV3_ALL_MCR, &fl4);
    if (IS_ERR(rt)) {
        kfree_skb(skb);
        return nullptr;
    }
    // The packet now owns the route reference; before this point an error path has only the packet
    // to free.
    skb_dst_set(skb, &rt->dst);
    skb->dev = dev;
    be32 saddr = fl4.saddr;
    skb_reserve(skb, hlen);
    // The tail never grows beyond mtu bytes of packet.
    int tailroom = int(skb->end - skb->tail);
    // The allocator may round the buffer up, so the excess is set aside. With an MTU of 1500, tlen
    // 0 and a tailroom of 1584, 84 bytes are reserved and igmp_room starts at 1500. When the
    // buffer was halved below the MTU, just the device's own tailroom is held back.
    skb->reserved_tailroom = unsigned(int(mtu) < tailroom - tlen ? tailroom - int(mtu) : tlen);
    {
        rcu_read_guard rcu;
        if (!igmp_addr_is_own(in_dev, saddr))
            saddr = be32{};
    }
    igmp_build_iphdr(skb, saddr, IGMPV3_ALL_MCR);
    auto* pih = static_cast<igmpv3_report*>(skb_put(skb, sizeof(igmpv3_report)));
    // The zeros matter: add_grhead counts ngrec up from 0, and igmpv3_sendpack sums over a
    // checksum field that must still be 0.
    memset(pih, 0, sizeof(*pih));
    pih->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
    return skb;
}

// Completes the report by summing from the IGMP header to the tail, so every record and its source
// count must be final. The packet is given away here, and callers must drop or replace their
// pointer.
int igmpv3_sendpack(sk_buff* skb)
{
    igmpv3_report* pig = igmpv3_report_hdr(skb);
    int igmplen = int(skb->tail - skb_transport_header(skb));
    pig->csum = igmp_csum(pig, igmplen);
    return igmp_local_out(skb);
}

// Decides whether a source belongs in a record of the given type. gdeleted means pmc is a deletion
// record, sdeleted that psf comes from the tomb list. The answer rests on the socket counts per
// filter mode and on the source's remaining repetitions.
bool is_in(ip_mc_list* pmc, ip_sf_entry* psf, int type, bool gdeleted, bool sdeleted)
{
    switch (type) {
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_MODE_IS_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        // While a group-and-source query is being answered, only the sources that igmp_marksources
        // marked are reported.
        if (pmc->gsquery && !psf->gsresp)
            return false;
        if (pmc->filter_mode == MCAST_INCLUDE)
            return true;
        if (psf->count[MCAST_INCLUDE])
            return type == IGMPV3_MODE_IS_INCLUDE;
        // In exclude mode a source is blocked only if every excluding member excludes it and none
        // includes it. With three excluding members and a source excluded by two, the third still
        // wants it, so it stays out of the list.
        return pmc->mode_count[MCAST_EXCLUDE] == psf->count[MCAST_EXCLUDE];
    case IGMPV3_CHANGE_TO_INCLUDE:
        if (gdeleted || sdeleted)
            return false;
        return psf->count[MCAST_INCLUDE] != 0;
    case IGMPV3_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        if (pmc->mode_count[MCAST_EXCLUDE] == 0 || psf->count[MCAST_INCLUDE])
            return false;
        return pmc->mode_count[MCAST_EXCLUDE] == psf->count[MCAST_EXCLUDE];
    case IGMPV3_ALLOW_NEW_SOURCES:
        if (gdeleted || !psf->crcount)
            return false;
        // In include mode a live source is newly allowed; in exclude mode it is a source gone from
        // the list, thus in the tomb, that becomes allowed again. The exclusive or picks exactly
        // these two cases.
        return (pmc->filter_mode == MCAST_INCLUDE) ^ sdeleted;
    case IGMPV3_BLOCK_OLD_SOURCES:
        // The mirror of the case above: include mode blocks removed sources, and all sources of a
        // deleted group whatever their count, while exclude mode blocks the live ones with
        // repetitions left.
        if (pmc->filter_mode == MCAST_INCLUDE)
            return gdeleted || (psf->crcount && sdeleted);
        return psf->crcount && !gdeleted && !sdeleted;
    }
    return false;
}

// Bytes the whole record would take: an 8-byte header plus 4 for each matching source, so 10
// sources need 48. add_grec uses it to decide whether an unsplittable record still fits.
int grec_size(ip_mc_list* pmc, int type, bool gdel, bool sdel)
{
    int scount = 0;
    for (ip_sf_entry* psf = sdel ? pmc->tomb : pmc->sources; psf; psf = psf->next)
        if (is_in(pmc, psf, type, gdel, sdel))
            scount++;
    return int(sizeof(igmpv3_grec)) + 4 * scount;
}

// Opens a record with no sources, first making a packet if there is none. The source count stays 0
// until add_grec writes the final number through *ppgr. On failure it returns null and leaves
// *ppgr untouched.
sk_buff* add_grhead(sk_buff* skb, ip_mc_list* pmc, int type, igmpv3_grec** ppgr, unsigned int mtu)
{
    if (!skb) {
        skb = igmpv3_newpack(pmc->interface, mtu);
        if (!skb)
            return nullptr;
    }
    auto* pgr = static_cast<igmpv3_grec*>(skb_put(skb, sizeof(igmpv3_grec)));
    pgr->grec_type = u8(type);
    pgr->grec_auxwords = 0;
    pgr->grec_nsrcs = be16{};
    pgr->grec_mca = pmc->group;
    igmpv3_report* pih = igmpv3_report_hdr(skb);
    pih->ngrec = cpu_to_be16(u16(be16_to_cpu(pih->ngrec) + 1));
    *ppgr = pgr;
    return skb;
}

// These two types are repeated by each source's own crcount; the filter-mode changes are repeated
// by the group's.
bool igmp_is_change_record(int type) { return type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES; }

// Appends the record of that type for the group to the packet under
// construction (sending full packets on the way); returns the packet now
// under construction, or null.
sk_buff* add_grec(sk_buff* skb, ip_mc_list* pmc, int type, bool gdeleted, bool sdeleted)
{
    // The caller holds the lock that guards pmc's lists: the group lock for a live group, the tomb
    // lock for a deletion record. Entries may be unlinked and freed here.
    in_device* in_dev = pmc->interface;
    net_device* dev = in_dev->dev;
    if (igmp_group_unreported(igmp_net(in_dev), pmc->group))
        return skb;
    unsigned mtu = READ_ONCE(dev->mtu);
    if (mtu < IPV4_MIN_MTU)
        return skb;
    bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
    // A router takes an exclude list as the complete list, so a second record would replace the
    // first instead of adding to it. Such a list is cut off when the packet is full; a missing
    // entry merely lets unwanted traffic through. Other types may continue in another packet.
    bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
    ip_sf_entry** psf_list = sdeleted ? &pmc->tomb : &pmc->sources;
    igmpv3_grec* pgr = nullptr;
    int scount = 0;

    if (*psf_list) {
        // A record that must not be split goes whole into a fresh packet.
        if (truncate && skb && igmpv3_report_hdr(skb)->ngrec != be16{} &&
            igmp_room(skb) < grec_size(pmc, type, gdeleted, sdeleted)) {
            igmpv3_sendpack(skb);
            skb = igmpv3_newpack(in_dev, mtu);
        }
        bool first = true;
        ip_sf_entry* psf_prev = nullptr;
        ip_sf_entry* psf_next;
        for (ip_sf_entry* psf = *psf_list; psf; psf = psf_next) {
            // Read in advance, because psf may be freed below.
            psf_next = psf->next;
            if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
                psf_prev = psf;
                continue;
            }
            // No source-list change records during a filter-mode change.
            bool skip = igmp_is_change_record(type) &&
                        ((gdeleted && pmc->filter_mode == MCAST_EXCLUDE) || (!gdeleted && pmc->crcount)) &&
                        psf->crcount;
            // A skipped source is left out of the packet but still counted down below, so its
            // repetitions run out along with those of the mode change that covers it.
            if (!skip) {
                if (isquery)
                    psf->gsresp = 0;
                // The first source also needs the record header, 8 + 4 = 12 bytes, later ones 4.
                // At an MTU of 1500, 24 bytes of IP header and 8 of report header leave 1468,
                // enough for one record with (1468 - 8) / 4 = 365 sources; the 366th gets here.
                if (igmp_room(skb) < int(sizeof(be32) + (first ? sizeof(igmpv3_grec) : 0))) {
                    if (truncate && !first)
                        break;
                    // The count goes in before the packet is sent, since pgr points into it.
                    // Afterwards pgr is cleared and the record starts anew in the next packet.
                    if (pgr)
                        pgr->grec_nsrcs = cpu_to_be16(u16(scount));
                    if (skb)
                        igmpv3_sendpack(skb);
                    skb = igmpv3_newpack(in_dev, mtu);
                    pgr = nullptr;
                    first = true;
                    scount = 0;
                }
                if (first) {
                    skb = add_grhead(skb, pmc, type, &pgr, mtu);
                    first = false;
                }
                // Either allocation may have failed. The sources not yet reached keep their
                // crcount, so a later round can still report them.
                if (!skb)
                    return nullptr;
                auto* psrc = static_cast<be32*>(skb_put(skb, sizeof(be32)));
                *psrc = psf->addr;
                scount++;
            }
            if (igmp_is_change_record(type) && psf->crcount) {
                psf->crcount--;
                // An entry of a deletion list exists just to be reported, so it goes once its last
                // repetition is done. A source of a live group stays, with its crcount at 0.
                if ((sdeleted || gdeleted) && psf->crcount == 0) {
                    if (psf_prev)
                        psf_prev->next = psf->next;
                    else
                        *psf_list = psf->next;
                    kfree(psf);
                    continue;
                }
            }
            psf_prev = psf;
        }
    }

    // No source was written. A source change then has nothing to say, but a filter-mode record
    // means something even when empty: a plain join of a group without source filters is an
    // exclude record with no sources.
    if (!scount) {
        if (igmp_is_change_record(type))
            return skb;
        if (pmc->crcount || isquery) {
            // A bare header needs 8 bytes. With less room the packet is sent, and add_grhead makes
            // a new one on seeing null.
            if (skb && igmp_room(skb) < int(sizeof(igmpv3_grec))) {
                igmpv3_sendpack(skb);
                skb = nullptr;
            }
            skb = add_grhead(skb, pmc, type, &pgr, mtu);
        }
    }
    if (pgr)
        pgr->grec_nsrcs = cpu_to_be16(u16(scount));
    // The query is answered, so the next report of this group is no longer limited to marked
    // sources.
    if (isquery)
        pmc->gsquery = 0;
    return skb;
}

// Frees the entries whose change reports have all been sent.
void igmpv3_clear_zeros(ip_sf_entry** ppsf)
{
    ip_sf_entry* prev = nullptr;
    ip_sf_entry* next;
    for (ip_sf_entry* psf = *ppsf; psf; psf = next) {
        next = psf->next;
        if (psf->crcount == 0) {
            if (prev)
                prev->next = next;
            else
                *ppsf = next;
            kfree(psf);
        } else {
            prev = psf;
        }
    }
}

// Frees a deletion record with both its lists and returns the in_device reference taken in
// igmpv3_add_delrec. The record must already be off the tomb list.
void igmpv3_free_delrec(ip_mc_list* pmc)
{
    ip_sf_list_clear_all(pmc->sources);
    ip_sf_list_clear_all(pmc->tomb);
    in_dev_put(pmc->interface);
    kfree(pmc);
}

// One state-change report: deletion records first, then the live groups.
void igmpv3_send_cr(in_device* in_dev)
{
    sk_buff* skb = nullptr;
    {
        // Held over the whole walk, as records are unlinked and freed on the way. It is released
        // before the first group lock is taken.
        spin_bh_guard g(&in_dev->mc_tomb_lock);
        ip_mc_list* pmc_prev = nullptr;
        ip_mc_list* pmc_next;
        for (ip_mc_list* pmc = in_dev->mc_tomb; pmc; pmc = pmc_next) {
            pmc_next = pmc->next;
            if (pmc->filter_mode == MCAST_INCLUDE) {
                // Leaving an include-mode group means blocking every source it had: those still
                // listed, then those removed earlier whose reports are pending.
                skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
                skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
            }
            if (pmc->crcount) {
                // Leaving an exclude-mode group is told as a change to include with an empty list.
                // add_grec writes that empty record only while crcount is nonzero, so the
                // countdown has to come after it.
                if (pmc->filter_mode == MCAST_EXCLUDE)
                    skb = add_grec(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
                pmc->crcount--;
                if (pmc->crcount == 0) {
                    igmpv3_clear_zeros(&pmc->tomb);
                    igmpv3_clear_zeros(&pmc->sources);
                }
            }
            // With a robustness of 2 a record is reported in two rounds: crcount goes 2, 1, 0, and
            // the second round frees it here.
            if (pmc->crcount == 0 && !pmc->tomb && !pmc->sources) {
                if (pmc_prev)
                    pmc_prev->next = pmc_next;
                else
                    in_dev->mc_tomb = pmc_next;
                igmpv3_free_delrec(pmc);
            } else {
                pmc_prev = pmc;
            }
        }
    }
    {
        rcu_read_guard rcu;
        for (ip_mc_list* pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
            spin_bh_guard g(&pmc->lock);
            int type, dtype;
            // The live list holds additions and the tomb removals. For an excluding group an added
            // source is one to block and a removed one to allow; for an including group it is the
            // reverse.
            if (pmc->mode_count[MCAST_EXCLUDE]) {
                type = IGMPV3_BLOCK_OLD_SOURCES;
                dtype = IGMPV3_ALLOW_NEW_SOURCES;
            } else {
                type = IGMPV3_ALLOW_NEW_SOURCES;
                dtype = IGMPV3_BLOCK_OLD_SOURCES;
            }
            skb = add_grec(skb, pmc, type, false, false);
            skb = add_grec(skb, pmc, dtype, false, true);
            if (pmc->crcount) {
                type = pmc->filter_mode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
                // Sent after the source changes, which look at the same crcount and leave their
                // sources out while a mode change is pending. Counting down earlier would break
                // both tests.
                skb = add_grec(skb, pmc, type, false, false);
                pmc->crcount--;
            }
        }
    }
    if (skb)
        igmpv3_sendpack(skb);
}

// Fires 2 to delay + 1 jiffies from now; delay must be above 0 as the bound of the random number.
// A device whose reference count has reached zero is not armed again.
void igmp_ifc_start_timer(in_device* in_dev, int delay)
{
    if (!refcount_inc_not_zero(&in_dev->refcnt))
        return;
    unsigned long tv = get_random_u32_below(u32(delay));
    if (mod_timer(&in_dev->ifc_timer, jiffies + tv + 2))
        in_dev_put(in_dev);
}

// ---- Deletion records ----

void igmpv3_add_delrec(in_device* in_dev, ip_mc_list* im, gfp_t gfp)
{
    auto* pmc = static_cast<ip_mc_list*>(kzalloc(sizeof(ip_mc_list), gfp));
    if (!pmc)
        return;
    spin_lock_init(&pmc->lock);
    {
        spin_bh_guard g(&im->lock);
        pmc->interface = im->interface;
        in_dev_hold(in_dev);
        pmc->group = im->group;
        pmc->crcount = u8(igmp_dev_qrv(in_dev));
        pmc->filter_mode = im->filter_mode;
        if (pmc->filter_mode == MCAST_INCLUDE) {
            // The lists move to the record instead of being copied, and im is left empty so they
            // have a single owner. Each entry gets the full number of repetitions. In exclude mode
            // they stay with im, as the record sent needs no sources.
            pmc->tomb = im->tomb;
            pmc->sources = im->sources;
            im->tomb = nullptr;
            im->sources = nullptr;
            for (ip_sf_entry* psf = pmc->sources; psf; psf = psf->next)
                psf->crcount = pmc->crcount;
            for (ip_sf_entry* psf = pmc->tomb; psf; psf = psf->next)
                psf->crcount = pmc->crcount;
        }
    }
    // Taken only after the block above has released the group lock. From here on igmpv3_send_cr
    // can see the record, so it must be complete.
    spin_bh_guard g(&in_dev->mc_tomb_lock);
    pmc->next = in_dev->mc_tomb;
    in_dev->mc_tomb = pmc;
}

}  // namespace

// ---- Timers ----

unsigned long unsolicited_report_interval(const in_device* in_dev)
{
    int ms = igmp_v1_seen(in_dev) || igmp_v2_seen(in_dev)
                 ? IN_DEV_CONF_GET(in_dev, IGMPV2_UNSOLICITED_REPORT_INTERVAL)
                 : IN_DEV_CONF_GET(in_dev, IGMPV3_UNSOLICITED_REPORT_INTERVAL);
    unsigned long j = msecs_to_jiffies(unsigned(ms));
    // At least one jiffy, because the result bounds a random number in the timer starters.
    return j ? j : 1;
}

// Called with the group lock held. The report is due at a random moment from 2 to max_delay + 1
// jiffies away, which spreads the answers of many hosts.
void igmp_start_timer(ip_mc_list* im, int max_delay)
{
    unsigned long tv = get_random_u32_below(u32(max_delay));
    im->timer_running = 1;
    // If the timer was pending it already had a reference, so the new one is given back; that
    // older reference keeps the count above zero.
    if (refcount_inc_not_zero(&im->refcnt) && mod_timer(&im->report_timer, jiffies + tv + 2))
        refcount_dec(&im->refcnt);
}

// Also forgets that this host was the last to report, so a version 2 leave is not sent later.
// Something other than the timer must hold a reference to the group, since nothing is freed here.
void igmp_stop_timer(ip_mc_list* im)
{
    spin_bh_guard g(&im->lock);
    if (timer_delete(&im->report_timer))
        refcount_dec(&im->refcnt);
    im->timer_running = 0;
    im->reporter = 0;
    im->unsolicit_count = 0;
}

void igmp_timer_expire(timer* t)
{
    ip_mc_list* im = owner_of<&ip_mc_list::report_timer>(t);
    in_device* in_dev = im->interface;
    {
        spin_guard g(&im->lock);
        im->timer_running = 0;
        // Starting from 2, the first expiry counts to 1 and starts the timer again, the second
        // counts to 0 and does not: two reports in all. A timer started for a query has the count
        // at 0 and fires once.
        if (im->unsolicit_count && --im->unsolicit_count)
            igmp_start_timer(im, int(unsolicited_report_interval(in_dev)));
        // __igmp_group_dropped reads this to decide on a version 2 leave message.
        im->reporter = 1;
    }
    if (igmp_v1_seen(in_dev))
        igmp_send_report(in_dev, im, IGMP_HOST_MEMBERSHIP_REPORT);
    else if (igmp_v2_seen(in_dev))
        igmp_send_report(in_dev, im, IGMPV2_HOST_MEMBERSHIP_REPORT);
    else
        igmp_send_report(in_dev, im, IGMPV3_HOST_MEMBERSHIP_REPORT);
    // Gives up the reference of the timer that just fired, which kept im alive through the send. A
    // restart above took its own.
    ip_ma_put(im);
}

// Schedules the announcement of a state change. Under an older querier nothing is done, because
// version 1 and 2 have no change reports. The delay of 1 makes the random part 0, so the first
// report leaves after 2 jiffies.
void igmp_ifc_event(in_device* in_dev)
{
    if (igmp_v1_seen(in_dev) || igmp_v2_seen(in_dev))
        return;
    atomic_set(&in_dev->ifc_count, igmp_dev_qrv(in_dev));
    igmp_ifc_start_timer(in_dev, 1);
}

void igmp_ifc_timer_expire(timer* t)
{
    in_device* in_dev = owner_of<&in_device::ifc_timer>(t);
    igmpv3_send_cr(in_dev);
    int c = atomic_read(&in_dev->ifc_count);
    // With a count of 2 the timer fires three times: two rounds that count down to 1 and 0 and
    // start it again, and a last one that finds 0 and stops. The compare-and-exchange keeps a
    // count that igmp_ifc_event or an older querier sets meanwhile from being overwritten.
    while (c > 0) {
        if (atomic_cmpxchg(&in_dev->ifc_count, c, c - 1) == c) {
            igmp_ifc_start_timer(in_dev, int(unsolicited_report_interval(in_dev)));
            break;
        }
        c = atomic_read(&in_dev->ifc_count);
    }
    in_dev_put(in_dev);
}

void igmp_gq_timer_expire(timer* t)
{
    in_device* in_dev = owner_of<&in_device::gq_timer>(t);
    // Cleared before the report is built, so a general query arriving during the send can schedule
    // another answer.
    in_dev->gq_running = 0;
    igmpv3_send_report(in_dev, nullptr);
    in_dev_put(in_dev);
}

// ---- Reports ----

void igmpv3_send_report(in_device* in_dev, ip_mc_list* pmc)
{
    sk_buff* skb = nullptr;
    if (!pmc) {
        rcu_read_guard rcu;
        for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
            if (igmp_group_unreported(igmp_net(in_dev), pmc->group))
                continue;
            spin_bh_guard g(&pmc->lock);
            int type = pmc->mode_count[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
            skb = add_grec(skb, pmc, type, false, false);
        }
    } else {
        spin_bh_guard g(&pmc->lock);
        int type = pmc->mode_count[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
        skb = add_grec(skb, pmc, type, false, false);
    }
    if (skb)
        igmpv3_sendpack(skb);
}

// Version 3 reports are handed on and return 0 even if sending fails. The older types are one
// 8-byte message each, returning -1 when there is no route or memory.
int igmp_send_report(in_device* in_dev, ip_mc_list* pmc, int type)
{
    if (type == IGMPV3_HOST_MEMBERSHIP_REPORT) {
        igmpv3_send_report(in_dev, pmc);
        return 0;
    }
    net_device* dev = in_dev->dev;
    be32 group = pmc ? pmc->group : be32{};
    // Groups in 224.0.0.x are not forwarded by routers, so a setting can silence their reports and
    // leaves.
    if (ipv4_is_local_multicast(group) && !igmp_net(in_dev)->ipv4.sysctl_igmp_llm_reports)
        return 0;
    // A report goes to the group itself, where other members hear it and can suppress their own; a
    // leave goes to the routers.
    be32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;
    ipv4_flow fl4;
    rtable* rt = igmp_route(in_dev, dst, &fl4);
    if (IS_ERR(rt))
        return -1;
    int hlen = arp_ll_reserved_space(dev);
    int tlen = dev->needed_tailroom;
    sk_buff* skb = alloc_skb(unsigned(IGMP_IPHDR_LEN + sizeof(igmphdr) + unsigned(hlen + tlen)), GFP_ATOMIC);
    if (!skb) {
        // The packet has not taken over the route yet, so its reference is returned by hand.
        ip_rt_put(rt);
        return -1;
    }
    skb->priority = IGMP_PRIO_CONTROL;
    skb_dst_set(skb, &rt->dst);
    skb_reserve(skb, hlen);
    igmp_build_iphdr(skb, fl4.saddr, dst);
    auto* ih = static_cast<igmphdr*>(skb_put(skb, sizeof(igmphdr)));
    ih->type = u8(type);
    ih->code = 0;
    ih->csum = 0;
    ih->group = group;
    ih->csum = igmp_csum(ih, sizeof(igmphdr));
    return igmp_local_out(skb);
}

// ---- Joins and leaves ----

void igmp_group_added(ip_mc_list* im)
{
    in_device* in_dev = im->interface;
    if (!im->loaded) {
        im->loaded = 1;
        u8 buf[32];
        if (arp_mc_map(im->group, buf, in_dev->dev, 0) == 0)
            dev_mc_add(in_dev->dev, buf);
    }
    if (igmp_group_unreported(igmp_net(in_dev), im->group) || in_dev->dead)
        return;
    im->unsolicit_count = u8(igmp_net(in_dev)->ipv4.sysctl_igmp_qrv);
    if (igmp_v1_seen(in_dev) || igmp_v2_seen(in_dev)) {
        spin_bh_guard g(&im->lock);
        igmp_start_timer(im, 1);
        return;
    }
    // A new include-mode group goes from no sources to some, which is no change of filter mode;
    // its sources are announced by their own crcount.
    if (im->filter_mode == MCAST_EXCLUDE)
        im->crcount = u8(igmp_dev_qrv(in_dev));
    igmp_ifc_event(in_dev);
}

void __igmp_group_dropped(ip_mc_list* im, gfp_t gfp)
{
    in_device* in_dev = im->interface;
    if (im->loaded) {
        im->loaded = 0;
        u8 buf[32];
        if (arp_mc_map(im->group, buf, in_dev->dev, 0) == 0)
            dev_mc_del(in_dev->dev, buf);
    }
    if (igmp_group_unreported(igmp_net(in_dev), im->group))
        return;
    // Read first, because igmp_stop_timer clears it.
    bool reporter = im->reporter;
    igmp_stop_timer(im);
    // Tested after the timer is stopped, so a dying device gets no more reports from this group
    // but also sends no leave.
    if (in_dev->dead)
        return;
    // Version 1 has no leave message; the membership just times out at the router.
    if (igmp_v1_seen(in_dev))
        return;
    if (igmp_v2_seen(in_dev)) {
        // If another host reported last, the group still has a member here and the leave can be
        // omitted.
        if (reporter)
            igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
        return;
    }
    // The record must be on the tomb list before the timer is started, since the timer's round is
    // what reports it.
    igmpv3_add_delrec(in_dev, im, gfp);
    igmp_ifc_event(in_dev);
}

// Withdraws a pending leave when the group is joined again, so routers are not told of a departure
// that no longer holds. Does nothing if the group has no record.
void igmpv3_del_delrec(in_device* in_dev, ip_mc_list* im)
{
    ip_mc_list* pmc = nullptr;
    {
        spin_bh_guard g(&in_dev->mc_tomb_lock);
        ip_mc_list* prev = nullptr;
        for (pmc = in_dev->mc_tomb; pmc; prev = pmc, pmc = pmc->next)
            if (pmc->group == im->group)
                break;
        if (pmc) {
            if (prev)
                prev->next = pmc->next;
            else
                in_dev->mc_tomb = pmc->next;
        }
    }
    if (!pmc)
        return;
    {
        spin_bh_guard g(&im->lock);
        // The exchange gives the record's lists to the group and the group's to the record, whose
        // release below frees them. The sources then start a full set of repetitions. In exclude
        // mode the mode change is announced again instead.
        if (im->filter_mode == MCAST_INCLUDE) {
            ip_sf_entry* t = im->tomb;
            im->tomb = pmc->tomb;
            pmc->tomb = t;
            t = im->sources;
            im->sources = pmc->sources;
            pmc->sources = t;
            for (ip_sf_entry* psf = im->sources; psf; psf = psf->next)
                psf->crcount = u8(igmp_dev_qrv(in_dev));
        } else {
            im->crcount = u8(igmp_dev_qrv(in_dev));
        }
    }
    igmpv3_free_delrec(pmc);
}

void igmpv3_clear_delrec(in_device* in_dev)
{
    ip_mc_list* pmc;
    {
        spin_bh_guard g(&in_dev->mc_tomb_lock);
        pmc = in_dev->mc_tomb;
        // Detaching the whole list under the lock lets the records be freed without holding it.
        in_dev->mc_tomb = nullptr;
    }
    while (pmc) {
        ip_mc_list* next = pmc->next;
        igmpv3_free_delrec(pmc);
        pmc = next;
    }
    // The removed sources of live groups are pending changes too, and are dropped the same way.
    // Their current sources stay untouched.
    rcu_read_guard rcu;
    for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
        ip_sf_entry* psf;
        {
            spin_bh_guard g(&pmc->lock);
            psf = pmc->tomb;
            pmc->tomb = nullptr;
        }
        ip_sf_list_clear_all(psf);
    }
}

int igmp_netdev_event(notifier_block*, unsigned long event, void* ptr)
{
    if (event != NETDEV_RESEND_IGMP)
        return NOTIFY_DONE;
    // The RTNL lock keeps the group list stable, so it is walked with plain pointers and no RCU
    // section.
    ASSERT_RTNL();
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    for (ip_mc_list* pmc = in_dev->mc_list; pmc; pmc = pmc->next) {
        if (igmp_group_unreported(dev_net(dev), pmc->group))
            continue;
        // Each group is reported once, at once, in the version the device speaks now; timers and
        // repetition counts are left as they are.
        if (igmp_v1_seen(in_dev))
            igmp_send_report(in_dev, pmc, IGMP_HOST_MEMBERSHIP_REPORT);
        else if (igmp_v2_seen(in_dev))
            igmp_send_report(in_dev, pmc, IGMPV2_HOST_MEMBERSHIP_REPORT);
        else
            igmp_send_report(in_dev, pmc, IGMPV3_HOST_MEMBERSHIP_REPORT);
    }
    return NOTIFY_DONE;
}

}  // namespace orvek
