// IPv4 route requests over NETLINK_ROUTE: RTM_NEWROUTE and RTM_DELROUTE
// turned into a fib_config and applied to a table, and the RTM_GETROUTE
// dump of every table, resumable across calls.
//
// Requests run under the RTNL (rtnetlink's dispatch takes it); dumps walk
// the table hash under RCU.
#include <orvek/bottom_half.h>
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/ip_fib.h>
#include <orvek/nexthop.h>
#include <orvek/lwtunnel.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "fib_lookup.h"

namespace orvek {

namespace {

// Turns IPv4 route requests from netlink into operations on the forwarding tables, and answers
// route lookups on a second netlink socket. An add or a delete is decoded by rtm_to_fib_config
// into a fib_config on the handler's stack, which keeps pointers into the message and so must not
// outlive it. A dump builds a filter first, then walks one table or the whole hash, with its
// position kept in cb->args between calls. The lookup socket bypasses rtnetlink: nl_fib_input has
// the result written into the request's payload and sends that back.
int rtm_to_fib_config(struct net* net, sk_buff* skb, nlmsghdr* nlh, fib_config* cfg, netlink_ext_ack* extack)
{
    if (int(nlh->nlmsg_len) < RTM_MSG_MIN)
        return -EINVAL;
    nlattr* tb[RTA_MAX + 1] = {};
    int err = __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm_ipv4_policy, nla_validate_liberal, extack);
    if (err < 0)
        return err;
    // The handlers pass in an uninitialised cfg, so after an error above it holds garbage and must
    // not be read. From here on zero stands for "not given", which the tests of fc_table, fc_oif
    // and fc_nh_id below rely on.
    memset(cfg, 0, sizeof(*cfg));
    const auto* rtm = static_cast<const rtmsg*>(nlmsg_data(nlh));
    // The two low bits belong to ECN and not to the DSCP: a tos of 0x10 is accepted, 0x11 is
    // refused.
    if (rtm->rtm_tos & 0x3) {
        nl_set_err_msg(extack, "Invalid dsfield (tos): ECN bits must be 0");
        return -EINVAL;
    }
    cfg->fc_dscp = u8(rtm->rtm_tos & 0xFC);
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_scope = rtm->rtm_scope;
    cfg->fc_type = rtm->rtm_type;
    cfg->fc_flags = rtm->rtm_flags;
    cfg->fc_nlflags = nlh->nlmsg_flags;
    // The requester's port and message travel with the config, so that a notification such as
    // rtmsg_fib sends can carry the same port id and sequence number.
    cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
    cfg->fc_nlinfo.nlh = nlh;
    cfg->fc_nlinfo.nl_net = net;
    if (cfg->fc_type > RTN_MAX) {
        nl_set_err_msg(extack, "Invalid route type");
        return -EINVAL;
    }
    bool has_gw = false, has_via = false;
    if (tb[RTA_DST])
        memcpy(&cfg->fc_dst, nla_data(tb[RTA_DST]), 4);
    if (tb[RTA_OIF])
        cfg->fc_oif = int(nla_get_u32(tb[RTA_OIF]));
    if (tb[RTA_GATEWAY]) {
        has_gw = true;
        memcpy(&cfg->fc_gw4, nla_data(tb[RTA_GATEWAY]), 4);
        if (u32(cfg->fc_gw4))
            cfg->fc_gw_family = 2;
    }
    if (tb[RTA_VIA]) {
        has_via = true;
        err = fib_gw_from_via(cfg, tb[RTA_VIA], extack);
        if (err)
            return err;
    }
    if (tb[RTA_PRIORITY])
        cfg->fc_priority = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_PREFSRC])
        memcpy(&cfg->fc_prefsrc, nla_data(tb[RTA_PREFSRC]), 4);
    if (tb[RTA_METRICS]) {
        // A pointer into the request, not a copy; fc_mp below is the same. Both are valid only as
        // long as the message is.
        cfg->fc_mx = static_cast<const nlattr*>(nla_data(tb[RTA_METRICS]));
        cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
    }
    if (tb[RTA_MULTIPATH]) {
        // The encapsulations nested in the multipath entries are checked here, because
        // lwtunnel_parse_rtm_encap further down is handed just the top-level attributes.
        err = lwtunnel_valid_encap_type_attr(static_cast<nlattr*>(nla_data(tb[RTA_MULTIPATH])),
                                             nla_len(tb[RTA_MULTIPATH]), extack);
        if (err < 0)
            return err;
        cfg->fc_mp = static_cast<const rtnexthop*>(nla_data(tb[RTA_MULTIPATH]));
        cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
    }
    if (tb[RTA_FLOW])
        cfg->fc_flow = nla_get_u32(tb[RTA_FLOW]);
    // Read after the header so that it overrides rtm_table, an 8-bit field: table 1000 can be
    // named only through the attribute.
    if (tb[RTA_TABLE])
        cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
    err = lwtunnel_parse_rtm_encap(tb, &cfg->fc_encap, &cfg->fc_encap_type, extack);
    if (err < 0)
        return err;
    if (tb[RTA_NH_ID])
        cfg->fc_nh_id = nla_get_u32(tb[RTA_NH_ID]);

    if (cfg->fc_dst_len > 32) {
        nl_set_err_msg(extack, "Invalid prefix length");
        return -EINVAL;
    }
    if (cfg->fc_dst_len < 32 && (be32_to_cpu(cfg->fc_dst) << cfg->fc_dst_len)) {
        nl_set_err_msg(extack, "Invalid prefix for given prefix length");
        return -EINVAL;
    }
    if (cfg->fc_nh_id && (cfg->fc_oif || cfg->fc_gw_family || cfg->fc_encap || cfg->fc_mp)) {
        nl_set_err_msg(extack, "Nexthop specification and nexthop id are mutually exclusive");
        return -EINVAL;
    }
    if (has_gw && has_via) {
        nl_set_err_msg(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
        return -EINVAL;
    }
    // Done last, so that a zero from either the header or RTA_TABLE means the main table, for
    // adding and deleting alike.
    if (!cfg->fc_table)
        cfg->fc_table = RT_TABLE_MAIN;
    return 0;
}

int inet_rtm_newroute(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    fib_config cfg;
    int err = rtm_to_fib_config(net, skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    fib_table* tb = fib_new_table(net, cfg.fc_table);
    // No table here counts as a lack of resources, while inet_rtm_delroute reports it as a mistake
    // in the request.
    if (!tb)
        return -ENOBUFS;
    err = fib_table_insert(net, tb, &cfg, extack);
    // The flag is sticky: deleting the route through inet_rtm_delroute does not clear it again.
    if (!err && cfg.fc_type == RTN_LOCAL)
        net_fib(net)->fib_has_custom_local_routes = true;
    return err;
}

int inet_rtm_delroute(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    fib_config cfg;
    int err = rtm_to_fib_config(net, skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    // Checked before the table is searched, so that a wrong id gets its own message instead of
    // looking like a route that was not found.
    if (cfg.fc_nh_id && !nexthop_find_by_id(net, cfg.fc_nh_id)) {
        nl_set_err_msg(extack, "Nexthop id does not exist");
        return -EINVAL;
    }
    fib_table* tb = fib_get_table(net, cfg.fc_table);
    if (!tb) {
        nl_set_err_msg(extack, "FIB table does not exist");
        return -ESRCH;
    }
    return fib_table_delete(net, tb, &cfg, extack);
}

// Checks a strict dump request and fills the filter from it. It only ever clears dump_routes and
// dump_exceptions, so the caller must set both to true first. The RTNL has to be held because
// __dev_get_by_index takes no reference on the device left in filter->dev.
int ip_valid_fib_dump_req_local(struct net* net, const nlmsghdr* nlh, fib_dump_filter* filter,
                                netlink_callback* cb)
{
    netlink_ext_ack* extack = cb->extack;
    ASSERT_RTNL();
    if (int(nlh->nlmsg_len) < RTM_MSG_MIN) {
        nl_set_err_msg(extack, "Invalid header for FIB dump request");
        return -EINVAL;
    }
    const auto* rtm = static_cast<const rtmsg*>(nlmsg_data(nlh));
    if (rtm->rtm_dst_len || rtm->rtm_src_len || rtm->rtm_tos || rtm->rtm_scope) {
        nl_set_err_msg(extack, "Invalid values in header for FIB dump request");
        return -EINVAL;
    }
    if (rtm->rtm_flags & ~(RTM_F_CLONED | RTM_F_PREFIX)) {
        nl_set_err_msg(extack, "Invalid flags for FIB dump request");
        return -EINVAL;
    }
    // A strict request gets one kind of entry: with RTM_F_CLONED just the exceptions, without it
    // just the routes. A request that is not strict skips this and keeps both.
    if (rtm->rtm_flags & RTM_F_CLONED)
        filter->dump_routes = false;
    else
        filter->dump_exceptions = false;
    filter->flags = rtm->rtm_flags;
    filter->protocol = rtm->rtm_protocol;
    filter->rt_type = rtm->rtm_type;
    filter->table_id = rtm->rtm_table;
    nlattr* tb[RTA_MAX + 1] = {};
    int err = __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm_ipv4_policy, nla_validate_strict, extack);
    if (err < 0)
        return err;
    // Every slot is visited, not just the two supported ones, so that any other attribute fails
    // the request instead of being silently ignored.
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_TABLE:
            filter->table_id = nla_get_u32(tb[i]);
            break;
        case RTA_OIF: {
            int ifindex = int(nla_get_u32(tb[i]));
            filter->dev = __dev_get_by_index(net, ifindex);
            if (!filter->dev)
                return -ENODEV;
            break;
        }
        default:
            nl_set_err_msg(extack, "Unsupported attribute in dump request");
            return -EINVAL;
        }
    }
    // A request with nothing but zeros is a full dump and stays unmarked; otherwise
    // NLM_F_DUMP_FILTERED tells the reader that the answer is partial by choice.
    if (filter->flags || filter->protocol || filter->rt_type || filter->table_id || filter->dev) {
        filter->filter_set = true;
        cb->answer_flags = NLM_F_DUMP_FILTERED;
    }
    return 0;
}

int inet_dump_fib(sk_buff* skb, netlink_callback* cb)
{
    fib_dump_filter filter = {};
    filter.dump_routes = true;
    filter.dump_exceptions = true;
    const nlmsghdr* nlh = cb->nlh;
    struct net* net = sock_net(skb->sk);
    // Only the strict path can set a table, device, protocol or type. Otherwise just two flag bits
    // are taken from the header, and a message too short to hold an rtmsg is dumped unfiltered
    // rather than refused.
    if (cb->strict_check) {
        int err = ip_valid_fib_dump_req_local(net, nlh, &filter, cb);
        if (err < 0)
            return err;
    } else if (int(nlh->nlmsg_len) >= RTM_MSG_MIN) {
        const auto* rtm = static_cast<const rtmsg*>(nlmsg_data(nlh));
        filter.flags = rtm->rtm_flags & (RTM_F_PREFIX | RTM_F_CLONED);
    }
    // Prefix routes are an IPv6 notion.
    if (filter.flags & RTM_F_PREFIX)
        return int(skb->len);
    if (filter.table_id) {
        fib_table* tb = fib_get_table(net, filter.table_id);
        if (!tb) {
            // A request not addressed to IPv4 alone ends quietly when the table is missing, so
            // that a dump over several families can go on.
            if (nlh->nlmsg_len < u32(RTM_MSG_MIN) || static_cast<const rtmsg*>(nlmsg_data(nlh))->rtm_family != 2)
                return int(skb->len);
            nl_set_err_msg(cb->extack, "ipv4: FIB table does not exist");
            return -ENOENT;
        }
        int err;
        {
            rcu_read_guard rcu;
            err = fib_table_dump(tb, skb, cb, &filter);
        }
        // Routes already in the skb have to reach the reader, so an error counts only if nothing
        // was written.
        return skb->len ? int(skb->len) : err;
    }
    // args[0] is the hash bucket and args[1] the number of tables in it already finished. After
    // stopping in the second table of bucket 5 they are 5 and 1, and the next call skips one table
    // there. The slots from args[2] on are left to fib_table_dump.
    unsigned int s_h = unsigned(cb->args[0]);
    int s_e = int(cb->args[1]);
    int dumped = 0;
    int err = 0;
    int e = 0;
    netns_fib* nf = net_fib(net);
    rcu_read_lock();
    unsigned int h;
    // s_e applies to the first bucket visited only; later buckets start at their first table.
    for (h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
        e = 0;
        fib_table* tb;
        hlist_for_each_entry_rcu (tb, &nf->fib_table_hash[h], tb_hlist) {
            if (e >= s_e) {
                // The first table of a call may be a resumed one and needs its saved position. A
                // table that follows it in the same call must start afresh, hence the clearing.
                if (dumped)
                    memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
                err = fib_table_dump(tb, skb, cb, &filter);
                if (err < 0) {
                    // The position is kept: the next call resumes here.
                    if (skb->len)
                        err = int(skb->len);
                    goto out;
                }
                dumped = 1;
            }
            e++;
        }
    }
    err = int(skb->len);
out:
    rcu_read_unlock();
    // After a complete walk h equals FIB_TABLE_HASHSZ, so the next call skips the loop and returns
    // an empty skb's length, 0, which ends the dump.
    cb->args[1] = e;
    cb->args[0] = long(h);
    return err;
}

// The payload of a NETLINK_FIB_LOOKUP request, answered in place.
struct fib_lookup_request {
    // The fields up to tb_id_in are read from the sender; tb_id and those after it are filled in
    // by nl_fib_lookup.
    be32 fl_addr;
    u32 fl_mark;
    u8 fl_tos;
    u8 fl_scope;
    u8 tb_id_in;
    u8 tb_id;
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    int err;
};
// User space shares this layout: 4 + 4 + 8 single bytes + 4 for err, without padding.
static_assert(sizeof(fib_lookup_request) == 20);

void nl_fib_lookup(struct net* net, fib_lookup_request* frn)
{
    // Stands as the answer if the table does not exist; the other result fields then go back as
    // the sender left them.
    frn->err = -ENOENT;
    rcu_read_guard rcu;
    fib_table* tb = fib_get_table(net, frn->tb_id_in);
    if (tb) {
        ipv4_flow fl4 = {};
        fl4.daddr = frn->fl_addr;
        fl4.flowi4_mark = frn->fl_mark;
        fl4.flowi4_tos = u8(frn->fl_tos & 0x1C);
        fl4.flowi4_scope = frn->fl_scope;
        fib_result res = {};
        frn->tb_id = u8(tb->tb_id);
        local_bh_disable();
        // LOOKUP_F_NOREF takes no reference on the route found, so res has to be used up within
        // this RCU section.
        frn->err = fib_table_lookup(tb, &fl4, &res, LOOKUP_F_NOREF);
        if (!frn->err) {
            frn->prefixlen = res.prefixlen;
            frn->nh_sel = res.nh_sel;
            frn->type = res.type;
            frn->scope = res.scope;
        }
        local_bh_enable();
    }
}

void nl_fib_input(sk_buff* skb)
{
    struct net* net = sock_net(skb->sk);
    nlmsghdr* nlh = reinterpret_cast<nlmsghdr*>(skb->data);
    // The order matters: nlh->nlmsg_len may be read only once the skb is known to hold a header.
    // Both lengths must cover 16 bytes of header and 20 of payload.
    if (skb->len < u32(NLMSG_HDRLEN) + sizeof(fib_lookup_request) || skb->len < nlh->nlmsg_len ||
        nlh->nlmsg_len < u32(NLMSG_HDRLEN) + sizeof(fib_lookup_request))
        return;
    // Sending consumes the skb passed to it, while the one received still belongs to the caller,
    // so the reply goes out in a clone.
    skb = skb_clone(skb, GFP_KERNEL);
    if (!skb)
        return;
    nlh = reinterpret_cast<nlmsghdr*>(skb->data);
    auto* frn = static_cast<fib_lookup_request*>(nlmsg_data(nlh));
    nl_fib_lookup(net, frn);
    // The sender's port is the reply's destination and has to be read before the field is reset to
    // 0, the kernel's own port.
    u32 portid = NETLINK_CB(skb).portid;
    NETLINK_CB(skb).portid = 0;
    NETLINK_CB(skb).dst_group = 0;
    nlmsg_unicast(net_fib(net)->fibnl, skb, portid);
}

}  // namespace

// The preconditions of the local function hold here too: the RTNL is held and both dump flags
// start out true.
int ip_valid_fib_dump_req(struct net* net, const nlmsghdr* nlh, fib_dump_filter* filter, netlink_callback* cb)
{
    return ip_valid_fib_dump_req_local(net, nlh, filter, cb);
}

int fib_lookup_socket_init(struct net* net)
{
    netlink_kernel_cfg cfg = {};
    cfg.input = nl_fib_input;
    struct sock* sk = __netlink_kernel_create(net, NETLINK_FIB_LOOKUP, nullptr, &cfg);
    if (!sk)
        return -EAFNOSUPPORT;
    // nl_fib_input replies through this pointer, so it has to stay set for as long as the socket
    // takes requests.
    net_fib(net)->fibnl = sk;
    return 0;
}

void fib_lookup_socket_exit(struct net* net)
{
    netlink_kernel_release(net_fib(net)->fibnl);
    net_fib(net)->fibnl = nullptr;
}

void fib_netlink_init()
{
    rtnl_register(2, RTM_NEWROUTE, inet_rtm_newroute, nullptr, 0);
    rtnl_register(2, RTM_DELROUTE, inet_rtm_delroute, nullptr, 0);
    // RTM_GETROUTE is registered here with a dump handler only, the two others with a request
    // handler only.
    rtnl_register(2, RTM_GETROUTE, nullptr, inet_dump_fib, 0);
}

}  // namespace orvek
