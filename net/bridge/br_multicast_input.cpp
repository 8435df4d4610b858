// IGMP and MLD snooping: what arrives. The IGMP and MLD messages a port
// (or the bridge itself) receives: queries, which elect the querier and
// shorten the membership timers of the group they ask about; reports of all
// versions, whose records become memberships; leaves; the routers' own
// announcements; then the message counters, and the database lookups of the
// data path.
//
// The message handlers take the bridge's multicast lock themselves; the data
// path's lookup runs under RCU alone.
#include <orvek/etherdevice.h>
#include <orvek/igmp.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/mld.h>
#include <orvek/nh_fields.h>
#include <orvek/percpu.h>
#include <orvek/percpu_alloc.h>
#include <orvek/seqlock.h>

#include "br_multicast_internal.h"

namespace orvek {

namespace {

// The local network control block, 224.0.0.0/24 (host order).
constexpr u32 IPV4_LOCAL_MC = 0xe0000000u;
constexpr u32 IPV4_LOCAL_MC_MASK = 0xffffff00u;
// The group of all PIM routers, 224.0.0.13, and the first byte of their
// hello: PIM version 2 in the high nibble, message type 0 (hello).
constexpr be32 IPV4_ALL_PIM_ROUTERS = cpu_to_be32(0xe000000du);
constexpr u8 PIM_V2_HELLO = 0x20;
// A multicast router's advertisement (IGMP type 0x30, ICMPv6 type 151),
// sent to the all-snoopers groups.
constexpr u8 IGMP_MRDISC_ADV = 0x30;
constexpr u8 ICMPV6_MRDISC_ADV = 151;
// The suppress flag of a version 3 query (igmpv3_query::resv_s_qrv,
// mld2_query::mld2q_qrv_s): routers do not lower their timers for it.
constexpr u8 MCAST_QUERY_SUPPRESS = 0x08;

// IGMPv3 and MLDv2 number their group record types alike, so one walk
// runs both families' reports under the IGMPv3 names.
static_assert(MLD2_MODE_IS_INCLUDE == IGMPV3_MODE_IS_INCLUDE && MLD2_MODE_IS_EXCLUDE == IGMPV3_MODE_IS_EXCLUDE &&
              MLD2_CHANGE_TO_INCLUDE == IGMPV3_CHANGE_TO_INCLUDE && MLD2_CHANGE_TO_EXCLUDE == IGMPV3_CHANGE_TO_EXCLUDE &&
              MLD2_ALLOW_NEW_SOURCES == IGMPV3_ALLOW_NEW_SOURCES && MLD2_BLOCK_OLD_SOURCES == IGMPV3_BLOCK_OLD_SOURCES);

bool ipv4_local_mc(be32 a) { return (be32_to_cpu(a) & IPV4_LOCAL_MC_MASK) == IPV4_LOCAL_MC; }

bool ipv6_all_nodes(const in6_addr* a) { return ipv6_addr_equal(a, &in6addr_linklocal_allnodes); }

}  // namespace

// ---- Message views ----
//
// A received IGMP or MLD message is read where it lies, as the IP header's
// fields are (orvek/nh_fields.h): a sender may build its frame at any
// alignment, so no record is placed on the frame. Each message has a view
// holding its first byte whose accessors read the fields of its record
// through the unaligned loads: counts and codes come back in host order,
// addresses in network order as the database's keys hold them. A view reads
// only what its caller has checked lies in the frame.

namespace {

class wire_view {
public:
    explicit wire_view(const u8* p) : p_(p) {}
    const u8* data() const { return p_; }

protected:
    u8 u8_at(size_t offset) const { return p_[offset]; }
    u16 u16_at(size_t offset) const { return get_unaligned_be16(p_ + offset); }
    be32 be32_at(size_t offset) const { return cpu_to_be32(get_unaligned_be32(p_ + offset)); }
    in6_addr in6_at(size_t offset) const
    {
        in6_addr a;
        memcpy(&a, p_ + offset, sizeof a);
        return a;
    }

private:
    const u8* p_;
};

// IGMP versions 1 and 2 (igmphdr): reports, leaves and queries; the first
// eight bytes of every IGMP message.
class igmp_view : public wire_view {
public:
    using wire_view::wire_view;
    u8 type() const { return u8_at(offsetof(igmphdr, type)); }
    // A query's maximum response code: tenths of a second in version 2.
    u8 code() const { return u8_at(offsetof(igmphdr, code)); }
    be32 group() const { return be32_at(offsetof(igmphdr, group)); }
};

// An IGMPv3 query (igmpv3_query), which begins as igmphdr does.
static_assert(offsetof(igmpv3_query, code) == offsetof(igmphdr, code) &&
              offsetof(igmpv3_query, group) == offsetof(igmphdr, group));
class igmpv3_query_view : public igmp_view {
public:
    using igmp_view::igmp_view;
    bool suppress() const { return u8_at(offsetof(igmpv3_query, resv_s_qrv)) & MCAST_QUERY_SUPPRESS; }
    unsigned nsrcs() const { return u16_at(offsetof(igmpv3_query, nsrcs)); }
};

// The ICMPv6 header's type, which tells MLD messages and multicast router
// advertisements apart.
class icmp6_view : public wire_view {
public:
    using wire_view::wire_view;
    u8 type() const { return u8_at(offsetof(icmp6hdr, icmp6_type)); }
};

// MLD version 1 (mld_msg): reports, done messages and queries.
class mld_view : public icmp6_view {
public:
    using icmp6_view::icmp6_view;
    // A query's maximum response delay in milliseconds.
    unsigned max_delay() const { return u16_at(offsetof(mld_msg, mld_hdr.icmp6_un_data16[0])); }
    in6_addr mca() const { return in6_at(offsetof(mld_msg, mld_mca)); }
};

class mld2_query_view : public icmp6_view {
public:
    using icmp6_view::icmp6_view;
    // The maximum response code (mld_mrc_ms decodes it).
    u16 mrc() const { return u16_at(offsetof(mld2_query, mld2q_hdr.icmp6_un_data16[0])); }
    in6_addr mca() const { return in6_at(offsetof(mld2_query, mld2q_mca)); }
    bool suppress() const { return u8_at(offsetof(mld2_query, mld2q_qrv_s)) & MCAST_QUERY_SUPPRESS; }
    unsigned nsrcs() const { return u16_at(offsetof(mld2_query, mld2q_nsrcs)); }
};

// The reports of both families: a fixed header with the count of records,
// then records of a type, a source count, the group and the sources.
class igmpv3_report_view : public wire_view {
public:
    using wire_view::wire_view;
    unsigned ngrec() const { return u16_at(offsetof(igmpv3_report, ngrec)); }
};

class igmpv3_grec_view : public wire_view {
public:
    using wire_view::wire_view;
    u8 type() const { return u8_at(offsetof(igmpv3_grec, grec_type)); }
    unsigned nsrcs() const { return u16_at(offsetof(igmpv3_grec, grec_nsrcs)); }
    be32 mca() const { return be32_at(offsetof(igmpv3_grec, grec_mca)); }
};

class mld2_report_view : public icmp6_view {
public:
    using icmp6_view::icmp6_view;
    unsigned ngrec() const { return u16_at(offsetof(mld2_report, mld2r_hdr.icmp6_un_data16[1])); }
};

class mld2_grec_view : public wire_view {
public:
    using wire_view::wire_view;
    u8 type() const { return u8_at(offsetof(mld2_grec, grec_type)); }
    unsigned nsrcs() const { return u16_at(offsetof(mld2_grec, grec_nsrcs)); }
    in6_addr mca() const { return in6_at(offsetof(mld2_grec, grec_mca)); }
};

}  // namespace

// ---- Received queries ----

namespace {

// Shortens the membership timers of a group after a group-specific query.
void br_multicast_query_group(net_bridge_mcast_ctx* brmctx, const br_ip* key, unsigned long max_delay, bool v2)
{
    const unsigned long now = jiffies;
    net_bridge_mdb_entry* mp = br_mdb_ip_get(brmctx->br, key);
    if (!mp)
        return;
    max_delay *= brmctx->multicast_last_member_count;
    if (mp->host_joined && (timer_pending(&mp->tmr) ? time_after(mp->tmr.expires, now + max_delay)
                                                    : try_to_del_timer_sync(&mp->tmr) >= 0))
        mod_timer(&mp->tmr, now + max_delay);
    for (net_bridge_port_group* p = mp->ports; p; p = p->next) {
        if (timer_pending(&p->tmr)) {
            if (time_after(p->tmr.expires, now + max_delay))
                mod_timer(&p->tmr, now + max_delay);
        } else if (try_to_del_timer_sync(&p->tmr) >= 0 && (v2 || p->filter_mode == BR_MCAST_EXCLUDE)) {
            mod_timer(&p->tmr, now + max_delay);
        }
    }
}

void br_ip4_multicast_query(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb, u16 vid)
{
    const igmp_view ih(skb_transport_header(skb));
    const unsigned transport_len = ip_transport_len(skb);
    spin_guard g(&brmctx->br->multicast_lock);
    if (!br_multicast_ctx_should_use(brmctx, pmctx))
        return;
    be32 group = ih.group();
    const u8 code = ih.code();
    unsigned long max_delay;
    if (transport_len == sizeof(igmphdr)) {
        max_delay = code * (HZ / 10);
        if (!max_delay) {
            max_delay = 10 * HZ;
            group = be32{};
        }
    } else if (transport_len >= sizeof(igmpv3_query)) {
        const igmpv3_query_view ih3(ih.data());
        if (ih3.nsrcs())
            return;
        if (brmctx->multicast_igmp_version == 3 && group != be32{} && ih3.suppress())
            return;
        max_delay = code ? igmpv3_exp_decode(code) * (HZ / 10) : 1;
    } else {
        return;
    }
    if (group == be32{}) {
        be32 saddr;
        memcpy(&saddr, nh_field(skb, offsetof(iphdr, saddr)), 4);
        if (br_ip4_multicast_select_querier(brmctx, pmctx, saddr)) {
            br_multicast_update_other(brmctx, &brmctx->ip4_other_query, max_delay);
            br_ip4_multicast_mark_router(brmctx, pmctx);
        }
        return;
    }
    br_ip key{};
    key.proto = P_IP;
    key.dst.ip4 = group;
    key.vid = vid;
    br_multicast_query_group(brmctx, &key, max_delay, brmctx->multicast_igmp_version == 2);
}

int br_ip6_multicast_query(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb, u16 vid)
{
    const unsigned transport_len = ipv6_transport_len(skb);
    spin_guard g(&brmctx->br->multicast_lock);
    if (!br_multicast_ctx_should_use(brmctx, pmctx))
        return 0;
    in6_addr group;
    unsigned long max_delay;
    if (transport_len == sizeof(mld_msg)) {
        if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(mld_msg)))
            return -EINVAL;
        const mld_view mld(skb_transport_header(skb));
        max_delay = msecs_to_jiffies(mld.max_delay());
        if (!max_delay)
            return 0;
        group = mld.mca();
    } else {
        if (transport_len < sizeof(mld2_query) ||
            !pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(mld2_query)))
            return -EINVAL;
        const mld2_query_view mld2q(skb_transport_header(skb));
        if (mld2q.nsrcs())
            return 0;
        group = mld2q.mca();
        if (brmctx->multicast_mld_version == 2 && !ipv6_addr_any(&group) && mld2q.suppress())
            return 0;
        max_delay = max(msecs_to_jiffies(unsigned(mld_mrc_ms(mld2q.mrc()))), 1ul);
    }
    if (ipv6_addr_any(&group)) {
        in6_addr saddr;
        saddr = nh_ip6_addr(skb, offsetof(ipv6hdr, saddr));
        if (br_ip6_multicast_select_querier(brmctx, pmctx, &saddr)) {
            br_multicast_update_other(brmctx, &brmctx->ip6_other_query, max_delay);
            br_ip6_multicast_mark_router(brmctx, pmctx);
        }
        return 0;
    }
    br_ip key{};
    key.proto = P_IPV6;
    key.dst.ip6 = group;
    key.vid = vid;
    br_multicast_query_group(brmctx, &key, max_delay, brmctx->multicast_mld_version == 1);
    return 0;
}

}  // namespace

// ---- Leaves ----

namespace {

void shorten_timer(timer* t, unsigned long time)
{
    if (timer_pending(t) ? time_after(t->expires, time) : try_to_del_timer_sync(t) >= 0)
        mod_timer(t, time);
}

void br_multicast_leave_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, br_ip* group,
                              br_mcast_other_query* other_query, br_mcast_own_query* own_query, const u8* src)
{
    net_bridge* br = brmctx->br;
    spin_guard g(&br->multicast_lock);
    if (!br_multicast_ctx_should_use(brmctx, pmctx))
        return;
    net_bridge_mdb_entry* mp = br_mdb_ip_get(br, group);
    if (!mp)
        return;
    if (pmctx && (pmctx->port->flags & BR_MULTICAST_FAST_LEAVE)) {
        for (net_bridge_port_group** pp = &mp->ports; *pp; pp = &(*pp)->next) {
            net_bridge_port_group* p = *pp;
            if (!br_port_group_matches(p, pmctx->port, src))
                continue;
            if (p->flags & MDB_PG_FLAGS_PERMANENT)
                break;
            p->flags |= MDB_PG_FLAGS_FAST_LEAVE;
            br_multicast_del_pg(mp, p, pp);
            break;
        }
        return;
    }
    if (timer_pending(&other_query->tmr))
        return;
    if (brmctx->multicast_querier) {
        // To the all-hosts group, with the group in the query.
        __br_multicast_send_query(brmctx, pmctx, nullptr, nullptr, group);
        const unsigned long time = jiffies + br_multicast_lmqt(brmctx);
        mod_timer(&own_query->tmr, time);
        if (pmctx) {
            for (net_bridge_port_group* p = mp->ports; p; p = p->next) {
                if (!br_port_group_matches(p, pmctx->port, src))
                    continue;
                if (!hlist_unhashed(&p->mglist))
                    shorten_timer(&p->tmr, time);
                break;
            }
        }
    }
    const unsigned long time = jiffies + br_multicast_lmqt(brmctx);
    if (!pmctx) {
        if (mp->host_joined)
            shorten_timer(&mp->tmr, time);
        return;
    }
    for (net_bridge_port_group* p = mp->ports; p; p = p->next) {
        if (p->key.port != pmctx->port)
            continue;
        if (!hlist_unhashed(&p->mglist))
            shorten_timer(&p->tmr, time);
        break;
    }
}

void br_ip4_multicast_leave_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, be32 group,
                                  u16 vid, const u8* src)
{
    if (ipv4_local_mc(group))
        return;
    br_ip key{};
    key.proto = P_IP;
    key.dst.ip4 = group;
    key.vid = vid;
    br_multicast_leave_group(brmctx, pmctx, &key, &brmctx->ip4_other_query,
                             pmctx ? &pmctx->ip4_own_query : &brmctx->ip4_own_query, src);
}

void br_ip6_multicast_leave_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                  const in6_addr* group, u16 vid, const u8* src)
{
    if (ipv6_all_nodes(group))
        return;
    br_ip key{};
    key.proto = P_IPV6;
    key.dst.ip6 = *group;
    key.vid = vid;
    br_multicast_leave_group(brmctx, pmctx, &key, &brmctx->ip6_other_query,
                             pmctx ? &pmctx->ip6_own_query : &brmctx->ip6_own_query, src);
}

int br_ip4_multicast_add_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, be32 group,
                               u16 vid, const u8* src, bool igmpv2)
{
    if (ipv4_local_mc(group))
        return 0;
    br_ip key{};
    key.proto = P_IP;
    key.dst.ip4 = group;
    key.vid = vid;
    return br_multicast_add_group(brmctx, pmctx, &key, src, igmpv2 ? BR_MCAST_EXCLUDE : BR_MCAST_INCLUDE, igmpv2);
}

int br_ip6_multicast_add_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                               const in6_addr* group, u16 vid, const u8* src, bool mldv1)
{
    if (ipv6_all_nodes(group))
        return 0;
    br_ip key{};
    key.proto = P_IPV6;
    key.dst.ip6 = *group;
    key.vid = vid;
    return br_multicast_add_group(brmctx, pmctx, &key, src, mldv1 ? BR_MCAST_EXCLUDE : BR_MCAST_INCLUDE, mldv1);
}

}  // namespace

// ---- Version 3 / version 2 reports ----

namespace {

// The fixed part of a report's group record.
struct grec_head {
    u8 type;
    unsigned nsrcs;
};

// What the walk of a version 3 report takes from its family: IGMPv3 over
// IPv4 or MLDv2 over IPv6. The two lay their reports out alike and differ
// in the sizes, the IP header, the version that means version 2 mode, and
// the calls that join and leave a group.
struct br_mcast_report_family {
    be16 proto;           // of the database keys
    unsigned addr_len;    // a group's or a source's size
    unsigned report_len;  // the report's fixed header
    unsigned grec_len;    // a record's fixed part
    size_t saddr;         // the sender's address in the IP header
    unsigned (*transport_len)(const sk_buff* skb);
    // IGMP version 2 or MLD version 1, where records only join and leave.
    bool (*v2_mode)(const net_bridge_mcast_ctx* brmctx);
    unsigned (*ngrec)(const u8* report);
    // The fixed part of the record at rec, and its group into key.
    grec_head (*read_grec)(const u8* rec, br_ip* key);
    int (*add_group)(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, const br_ip* key, const u8* src,
                     bool v2_mode);
    void (*leave_group)(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, const br_ip* key,
                        const u8* src);
};

constexpr br_mcast_report_family igmpv3_report_family = {
    .proto = P_IP,
    .addr_len = sizeof(be32),
    .report_len = sizeof(igmpv3_report),
    .grec_len = sizeof(igmpv3_grec),
    .saddr = offsetof(iphdr, saddr),
    .transport_len = ip_transport_len,
    .v2_mode = [](const net_bridge_mcast_ctx* brmctx) { return brmctx->multicast_igmp_version == 2; },
    .ngrec = [](const u8* report) { return igmpv3_report_view(report).ngrec(); },
    .read_grec =
        [](const u8* rec, br_ip* key) {
            const igmpv3_grec_view grec(rec);
            key->dst.ip4 = grec.mca();
            return grec_head{grec.type(), grec.nsrcs()};
        },
    .add_group =
        [](net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, const br_ip* key, const u8* src,
           bool v2_mode) { return br_ip4_multicast_add_group(brmctx, pmctx, key->dst.ip4, key->vid, src, v2_mode); },
    .leave_group = [](net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, const br_ip* key,
                      const u8* src) { br_ip4_multicast_leave_group(brmctx, pmctx, key->dst.ip4, key->vid, src); },
};

constexpr br_mcast_report_family mld2_report_family = {
    .proto = P_IPV6,
    .addr_len = sizeof(in6_addr),
    .report_len = sizeof(mld2_report),
    .grec_len = sizeof(mld2_grec),
    .saddr = offsetof(ipv6hdr, saddr),
    .transport_len = ipv6_transport_len,
    .v2_mode = [](const net_bridge_mcast_ctx* brmctx) { return brmctx->multicast_mld_version == 1; },
    .ngrec = [](const u8* report) { return mld2_report_view(report).ngrec(); },
    .read_grec =
        [](const u8* rec, br_ip* key) {
            const mld2_grec_view grec(rec);
            key->dst.ip6 = grec.mca();
            return grec_head{grec.type(), grec.nsrcs()};
        },
    .add_group =
        [](net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, const br_ip* key, const u8* src,
           bool v2_mode) { return br_ip6_multicast_add_group(brmctx, pmctx, &key->dst.ip6, key->vid, src, v2_mode); },
    .leave_group = [](net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, const br_ip* key,
                      const u8* src) { br_ip6_multicast_leave_group(brmctx, pmctx, &key->dst.ip6, key->vid, src); },
};

// A report being walked.
struct v3_report {
    net_bridge_mcast_ctx* brmctx;
    net_bridge_mcast_port_ctx* pmctx;  // none for the bridge's own report
    const br_mcast_report_family* family;
    const u8* src;  // the sender's link address
    bool v2_mode;
};

bool grec_type_known(u8 type) { return type >= IGMPV3_MODE_IS_INCLUDE && type <= IGMPV3_BLOCK_OLD_SOURCES; }

// Runs a record through the port group's source-filter state; true when
// the port group changed.
bool v3_report_grec_step(const v3_report* r, net_bridge_port_group* pg, const br_mcast_grec* grec)
{
    switch (grec->type) {
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_ALLOW_NEW_SOURCES:
        return br_multicast_isinc_allow(r->brmctx, pg, grec);
    case IGMPV3_MODE_IS_EXCLUDE:
        return br_multicast_isexc(r->brmctx, pg, grec);
    case IGMPV3_CHANGE_TO_INCLUDE:
        return br_multicast_toin(r->brmctx, r->pmctx, pg, grec);
    case IGMPV3_CHANGE_TO_EXCLUDE:
        return br_multicast_toex(r->brmctx, r->pmctx, pg, grec);
    case IGMPV3_BLOCK_OLD_SOURCES:
        return br_multicast_block(r->brmctx, r->pmctx, pg, grec);
    }
    return false;
}

// The source-filter step of a record for the sender's port group (not a
// permanent one), notified when it changed.
void v3_report_filter(const v3_report* r, const br_ip* key, const br_mcast_grec* grec)
{
    net_bridge* br = r->brmctx->br;
    spin_guard g(&br->multicast_lock);
    if (!br_multicast_ctx_should_use(r->brmctx, r->pmctx))
        return;
    net_bridge_mdb_entry* mp = br_mdb_ip_get(br, key);
    if (!mp)
        return;
    net_bridge_port_group* pg = mp->ports;
    for (; pg; pg = pg->next)
        if (br_port_group_matches(pg, r->pmctx->port, r->src))
            break;
    if (!pg || (pg->flags & MDB_PG_FLAGS_PERMANENT))
        return;
    if (v3_report_grec_step(r, pg, grec))
        br_mdb_notify(br->dev, mp, pg, RTM_NEWMDB);
}

// One record of a known type. In version 2 mode (IGMP version 2 / MLD
// version 1) a record adds an EXCLUDE membership refreshed to GMI; there,
// and in the bridge's own report, an include record without sources is a
// leave. Otherwise the port group's source-filter state also runs it.
int v3_report_grec(const v3_report* r, const br_ip* key, const br_mcast_grec* grec)
{
    const bool leave =
        (grec->type == IGMPV3_CHANGE_TO_INCLUDE || grec->type == IGMPV3_MODE_IS_INCLUDE) && grec->nsrcs == 0;
    if (leave && (!r->pmctx || r->v2_mode)) {
        r->family->leave_group(r->brmctx, r->pmctx, key, r->src);
        return 0;
    }
    if (!leave) {
        if (int err = r->family->add_group(r->brmctx, r->pmctx, key, r->src, r->v2_mode))
            return err;
    }
    if (r->pmctx && !r->v2_mode)
        v3_report_filter(r, key, grec);
    return 0;
}

// The records of an IGMPv3 or MLDv2 report, each pulled whole before it
// is read; they end where the IP payload ends (link padding is not part of
// the report).
int br_multicast_v3_report(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb, u16 vid,
                           const br_mcast_report_family* family)
{
    const v3_report r = {
        .brmctx = brmctx,
        .pmctx = pmctx,
        .family = family,
        .src = br_eth_hdr(skb)->h_source,
        .v2_mode = family->v2_mode(brmctx),
    };
    unsigned offset = unsigned(skb_transport_offset(skb));
    const unsigned end = offset + family->transport_len(skb);
    if (offset + family->report_len > end || !pskb_may_pull(skb, offset + family->report_len))
        return -EINVAL;
    const unsigned num = family->ngrec(skb_transport_header(skb));
    offset += family->report_len;
    for (unsigned i = 0; i < num; i++) {
        if (offset + family->grec_len > end || !pskb_may_pull(skb, offset + family->grec_len))
            return -EINVAL;
        const unsigned rec_offset = offset;
        br_ip key{};
        key.proto = family->proto;
        key.vid = vid;
        const grec_head head = family->read_grec(skb->data + rec_offset, &key);
        offset += family->grec_len + head.nsrcs * family->addr_len;
        if (offset > end || !pskb_may_pull(skb, offset))
            return -EINVAL;
        if (!grec_type_known(head.type))
            continue;
        const br_mcast_grec grec = {
            .type = head.type,
            // The sources as they lie in the frame, after the record header.
            .srcs = skb->data + rec_offset + family->grec_len,
            .nsrcs = head.nsrcs,
            .addr_size = family->addr_len,
            .h_addr = nh_field(skb, family->saddr),
        };
        if (int err = v3_report_grec(&r, &key, &grec))
            return err;
    }
    return 0;
}

}  // namespace

// ---- Receive ----

namespace {

int br_multicast_ipv4_rcv(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb, u16 vid)
{
    const u8* src = br_eth_hdr(skb)->h_source;
    int err = ip_mc_check_igmp(skb);
    if (err == -ENOMSG) {
        iphdr iph;  // copied: the header may lie at any alignment
        memcpy(&iph, skb_network_header(skb), sizeof iph);
        const be32 daddr = iph.daddr;
        const u8 protocol = iph.protocol;
        const unsigned off = unsigned(skb_network_offset(skb)) + iph_ihl(&iph) * 4u;
        if (!ipv4_local_mc(daddr)) {
            BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
        } else if (daddr == IPV4_ALL_PIM_ROUTERS && protocol == IPPROTO_PIM) {
            if (pskb_may_pull(skb, off + 4)) {
                if (skb->data[off] == PIM_V2_HELLO) {
                    spin_guard g(&brmctx->br->multicast_lock);
                    br_ip4_multicast_mark_router(brmctx, pmctx);
                }
            }
        } else if (daddr == BR_ALL_SNOOPERS4 && protocol == IPPROTO_IGMP) {
            if (pskb_may_pull(skb, off + 1) && igmp_view(skb->data + off).type() == IGMP_MRDISC_ADV) {
                spin_guard g(&brmctx->br->multicast_lock);
                br_ip4_multicast_mark_router(brmctx, pmctx);
            }
        }
        return 0;
    }
    if (err < 0) {
        br_multicast_err_count(brmctx->br, pmctx ? pmctx->port : nullptr, P_IP);
        return err;
    }
    const igmp_view ih(skb_transport_header(skb));
    const u8 type = ih.type();
    const be32 group = ih.group();
    BR_INPUT_SKB_CB(skb)->igmp = type;
    switch (type) {
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
        BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
        err = br_ip4_multicast_add_group(brmctx, pmctx, group, vid, src, true);
        break;
    case IGMPV3_HOST_MEMBERSHIP_REPORT:
        err = br_multicast_v3_report(brmctx, pmctx, skb, vid, &igmpv3_report_family);
        break;
    case IGMP_HOST_MEMBERSHIP_QUERY:
        br_ip4_multicast_query(brmctx, pmctx, skb, vid);
        break;
    case IGMP_HOST_LEAVE_MESSAGE:
        br_ip4_multicast_leave_group(brmctx, pmctx, group, vid, src);
        break;
    }
    br_multicast_count(brmctx->br, pmctx ? pmctx->port : nullptr, skb, BR_INPUT_SKB_CB(skb)->igmp, BR_MCAST_DIR_RX);
    return err;
}

int br_multicast_ipv6_rcv(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, sk_buff* skb, u16 vid)
{
    const u8* src = br_eth_hdr(skb)->h_source;
    int err = ipv6_mc_check_mld(skb);
    if (err == -ENOMSG || err == -ENODATA) {
        in6_addr daddr;
        daddr = nh_ip6_addr(skb, offsetof(ipv6hdr, daddr));
        if (!ipv6_all_nodes(&daddr))
            BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
        const in6_addr all_snoopers = br_all_snoopers6();
        if (err == -ENODATA && ipv6_addr_equal(&daddr, &all_snoopers) &&
            icmp6_view(skb_transport_header(skb)).type() == ICMPV6_MRDISC_ADV) {
            spin_guard g(&brmctx->br->multicast_lock);
            br_ip6_multicast_mark_router(brmctx, pmctx);
        }
        return 0;
    }
    if (err < 0) {
        br_multicast_err_count(brmctx->br, pmctx ? pmctx->port : nullptr, P_IPV6);
        return err;
    }
    const mld_view mld(skb_transport_header(skb));
    const u8 type = mld.type();
    BR_INPUT_SKB_CB(skb)->igmp = type;
    in6_addr group;
    switch (type) {
    case ICMPV6_MGM_REPORT:
        group = mld.mca();
        BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
        err = br_ip6_multicast_add_group(brmctx, pmctx, &group, vid, src, true);
        break;
    case ICMPV6_MLD2_REPORT:
        err = br_multicast_v3_report(brmctx, pmctx, skb, vid, &mld2_report_family);
        break;
    case ICMPV6_MGM_QUERY:
        err = br_ip6_multicast_query(brmctx, pmctx, skb, vid);
        break;
    case ICMPV6_MGM_REDUCTION:
        group = mld.mca();
        br_ip6_multicast_leave_group(brmctx, pmctx, &group, vid, src);
        break;
    }
    br_multicast_count(brmctx->br, pmctx ? pmctx->port : nullptr, skb, BR_INPUT_SKB_CB(skb)->igmp, BR_MCAST_DIR_RX);
    return err;
}

}  // namespace

int br_multicast_rcv(net_bridge_mcast_ctx** brmctx, net_bridge_mcast_port_ctx** pmctx, net_bridge_vlan* vlan,
                     sk_buff* skb, u16 vid)
{
    BR_INPUT_SKB_CB(skb)->igmp = 0;
    BR_INPUT_SKB_CB(skb)->mrouters_only = 0;
    if (!br_opt_get((*brmctx)->br, BROPT_MULTICAST_ENABLED))
        return 0;
    // With per-VLAN snooping the frame's VLAN has its own contexts: the
    // master entry's alone when the bridge device sent it.
    if (br_opt_get((*brmctx)->br, BROPT_MCAST_VLAN_SNOOPING_ENABLED) && vlan) {
        const net_bridge_vlan* masterv;
        if (br_vlan_is_master(vlan)) {
            masterv = vlan;
            *brmctx = &vlan->br_mcast_ctx;
            *pmctx = nullptr;
        } else {
            masterv = vlan->brvlan;
            *brmctx = &vlan->brvlan->br_mcast_ctx;
            *pmctx = &vlan->port_mcast_ctx;
        }
        if (!(masterv->priv_flags & BR_VLFLAG_GLOBAL_MCAST_ENABLED))
            return 0;
    }
    switch (skb->protocol) {
    case P_IP:
        return br_multicast_ipv4_rcv(*brmctx, *pmctx, skb, vid);
    case P_IPV6:
        return br_multicast_ipv6_rcv(*brmctx, *pmctx, skb, vid);
    }
    return 0;
}

// ---- Statistics ----

int br_multicast_init_stats(net_bridge* br)
{
    br->mcast_stats = static_cast<bridge_mcast_stats*>(__alloc_percpu(sizeof(bridge_mcast_stats),
                                                                      alignof(bridge_mcast_stats)));
    return br->mcast_stats ? 0 : -ENOMEM;
}

void br_multicast_uninit_stats(net_bridge* br)
{
    free_percpu(br->mcast_stats);
    br->mcast_stats = nullptr;
}

namespace {

// A copy of the frame's IPv4 header, wherever it lies: in place at any
// alignment, or in fragments. False when the frame is shorter.
bool br_ip4_header_copy(const sk_buff* skb, iphdr* iph)
{
    const void* h = br_header_pointer(skb, skb_network_offset(skb), sizeof *iph, iph);
    if (!h)
        return false;
    if (h != iph)
        memcpy(iph, h, sizeof *iph);
    return true;
}

// The counters of an IGMP query's version, told by its length and code;
// null when the headers cannot be read.
u64* igmp_query_counters(const sk_buff* skb, br_mcast_stats* m)
{
    iphdr iph;
    if (!br_ip4_header_copy(skb, &iph))
        return nullptr;
    const unsigned ihl = iph_ihl(&iph) * 4u;
    const unsigned payload = be16_to_cpu(iph.tot_len) - ihl;
    if (payload != sizeof(igmphdr))
        return m->igmp_v3queries;
    // The IGMP header up to its code.
    u8 buf[offsetof(igmphdr, code) + 1];
    const void* h = br_header_pointer(skb, skb_network_offset(skb) + int(ihl), sizeof buf, buf);
    if (!h)
        return nullptr;
    return igmp_view(static_cast<const u8*>(h)).code() == 0 ? m->igmp_v1queries : m->igmp_v2queries;
}

bridge_mcast_stats* stats_of(const net_bridge* br, const net_bridge_port* p)
{
    bridge_mcast_stats* st = p ? p->mcast_stats : br->mcast_stats;
    if (WARN_ON(!st))
        return nullptr;
    return this_cpu_ptr(st);
}

}  // namespace

namespace {

void stats_add_pair(u64 (&sum)[BR_MCAST_DIR_SIZE], const u64 (&add)[BR_MCAST_DIR_SIZE])
{
    for (unsigned dir = 0; dir < BR_MCAST_DIR_SIZE; dir++)
        sum[dir] += add[dir];
}

// Adds one CPU's queries, leaves, reports and parse errors to sum. The
// multicast bytes and packets are never counted and stay 0.
void br_mcast_stats_add(br_mcast_stats* sum, const br_mcast_stats* add)
{
    stats_add_pair(sum->igmp_v1queries, add->igmp_v1queries);
    stats_add_pair(sum->igmp_v2queries, add->igmp_v2queries);
    stats_add_pair(sum->igmp_v3queries, add->igmp_v3queries);
    stats_add_pair(sum->igmp_leaves, add->igmp_leaves);
    stats_add_pair(sum->igmp_v1reports, add->igmp_v1reports);
    stats_add_pair(sum->igmp_v2reports, add->igmp_v2reports);
    stats_add_pair(sum->igmp_v3reports, add->igmp_v3reports);
    sum->igmp_parse_errors += add->igmp_parse_errors;
    stats_add_pair(sum->mld_v1queries, add->mld_v1queries);
    stats_add_pair(sum->mld_v2queries, add->mld_v2queries);
    stats_add_pair(sum->mld_leaves, add->mld_leaves);
    stats_add_pair(sum->mld_v1reports, add->mld_v1reports);
    stats_add_pair(sum->mld_v2reports, add->mld_v2reports);
    sum->mld_parse_errors += add->mld_parse_errors;
}

}  // namespace

// Counts one valid IGMP or MLD message (type as in the control block) of
// the port, or of the bridge device itself without a port.
void br_multicast_count(net_bridge* br, const net_bridge_port* p, const sk_buff* skb, u8 type, u8 dir)
{
    if (!type || !br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED))
        return;
    bridge_mcast_stats* st = stats_of(br, p);
    if (!st)
        return;
    br_mcast_stats* m = &st->mstats;
    write_seqcount_begin(&st->syncp);
    if (skb->protocol == P_IP) {
        switch (type) {
        case IGMP_HOST_MEMBERSHIP_REPORT:
            m->igmp_v1reports[dir]++;
            break;
        case IGMPV2_HOST_MEMBERSHIP_REPORT:
            m->igmp_v2reports[dir]++;
            break;
        case IGMPV3_HOST_MEMBERSHIP_REPORT:
            m->igmp_v3reports[dir]++;
            break;
        case IGMP_HOST_LEAVE_MESSAGE:
            m->igmp_leaves[dir]++;
            break;
        case IGMP_HOST_MEMBERSHIP_QUERY:
            if (u64* queries = igmp_query_counters(skb, m))
                queries[dir]++;
            break;
        }
    } else if (skb->protocol == P_IPV6) {
        switch (type) {
        case ICMPV6_MGM_REPORT:
            m->mld_v1reports[dir]++;
            break;
        case ICMPV6_MLD2_REPORT:
            m->mld_v2reports[dir]++;
            break;
        case ICMPV6_MGM_REDUCTION:
            m->mld_leaves[dir]++;
            break;
        case ICMPV6_MGM_QUERY: {
            // A query's version is told by its length.
            if (ipv6_transport_len(skb) == sizeof(mld_msg))
                m->mld_v1queries[dir]++;
            else
                m->mld_v2queries[dir]++;
            break;
        }
        }
    }
    write_seqcount_end(&st->syncp);
}

void br_multicast_err_count(const net_bridge* br, const net_bridge_port* p, be16 proto)
{
    if (!br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED))
        return;
    bridge_mcast_stats* st = stats_of(br, p);
    if (!st)
        return;
    write_seqcount_begin(&st->syncp);
    if (proto == P_IP)
        st->mstats.igmp_parse_errors++;
    else if (proto == P_IPV6)
        st->mstats.mld_parse_errors++;
    write_seqcount_end(&st->syncp);
}

void br_multicast_get_stats(const net_bridge* br, const net_bridge_port* p, br_mcast_stats* dest)
{
    memset(dest, 0, sizeof(*dest));
    bridge_mcast_stats* stats = p ? p->mcast_stats : br->mcast_stats;
    if (WARN_ON(!stats))
        return;
    br_mcast_stats tdst{};
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        const bridge_mcast_stats* cpu_stats = per_cpu_ptr(stats, cpu);
        br_mcast_stats temp;
        unsigned start;
        do {
            start = read_seqcount_begin(&cpu_stats->syncp);
            temp = cpu_stats->mstats;
        } while (read_seqcount_retry(&cpu_stats->syncp, start));
        br_mcast_stats_add(&tdst, &temp);
    }
    *dest = tdst;
}

// ---- Lookups of the data path ----

namespace {

// An S,G entry whose last port group went is deleted by its timer, fired
// at once; until it has run, the source's traffic follows the *,G entry.
bool sg_entry_usable(const net_bridge_mdb_entry* mdb)
{
    return mdb && (READ_ONCE(mdb->ports) || mdb->host_joined);
}

}  // namespace

net_bridge_mdb_entry* br_mdb_get(net_bridge_mcast_ctx* brmctx, sk_buff* skb, u16 vid)
{
    net_bridge* br = brmctx->br;
    if (!br_opt_get(br, BROPT_MULTICAST_ENABLED) || br_multicast_ctx_vlan_global_disabled(brmctx))
        return nullptr;
    if (BR_INPUT_SKB_CB(skb)->igmp)
        return nullptr;
    br_ip ip{};
    ip.proto = skb->protocol;
    ip.vid = vid;
    switch (skb->protocol) {
    case P_IP:
        memcpy(&ip.dst.ip4, nh_field(skb, offsetof(iphdr, daddr)), 4);
        if (brmctx->multicast_igmp_version == 3) {
            memcpy(&ip.src.ip4, nh_field(skb, offsetof(iphdr, saddr)), 4);
            if (net_bridge_mdb_entry* mdb = br_mdb_ip_get_rcu(br, &ip); sg_entry_usable(mdb))
                return mdb;
            ip.src.ip4 = be32{};
        }
        break;
    case P_IPV6:
        ip.dst.ip6 = nh_ip6_addr(skb, offsetof(ipv6hdr, daddr));
        if (brmctx->multicast_mld_version == 2) {
            ip.src.ip6 = nh_ip6_addr(skb, offsetof(ipv6hdr, saddr));
            if (net_bridge_mdb_entry* mdb = br_mdb_ip_get_rcu(br, &ip); sg_entry_usable(mdb))
                return mdb;
            memset(&ip.src.ip6, 0, 16);
        }
        break;
    default:
        ip.proto = be16{};
        memcpy(ip.dst.mac_addr, br_eth_hdr(skb)->h_dest, ETH_ALEN);
    }
    return br_mdb_ip_get_rcu(br, &ip);
}

}  // namespace orvek
