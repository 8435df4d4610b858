// The IP and IP6 lightweight-tunnel encapsulations: a route's tunnel key
// (id, addresses, TTL, TOS, flags) and tunnel options built from netlink
// attributes, filled back into them, sized and compared; and the count of
// users that need tunnel metadata collected on receive; and the readers of
// tunnel link attributes.
#include <orvek/atomic.h>
#include <orvek/errno.h>
#include <orvek/ip_tunnels.h>
#include <orvek/lwtunnel.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

atomic_t ip_tunnel_metadata_cnt = {0};

constexpr nla_policy nested(const nla_policy* inner, u16 maxtype)
{
    nla_policy p{};
    p.kind = nla_kind_nested;
    p.len = maxtype;
    p.nested_policy = inner;
    return p;
}
constexpr nla_policy strict_from(u16 type)
{
    nla_policy p{};
    p.strict_start_type = type;
    return p;
}

constexpr nla_policy geneve_opt_policy[LWTUNNEL_IP_OPT_GENEVE_MAX + 1] = {
    {},
    nla_policy_entry(nla_kind_u16),
    nla_policy_entry(nla_kind_u8),
    nla_policy_entry(nla_kind_binary, 127),
};
constexpr nla_policy vxlan_opt_policy[LWTUNNEL_IP_OPT_VXLAN_MAX + 1] = {
    {},
    nla_policy_entry(nla_kind_u32),
};
constexpr nla_policy erspan_opt_policy[LWTUNNEL_IP_OPT_ERSPAN_MAX + 1] = {
    {},
    nla_policy_entry(nla_kind_u8),
    nla_policy_entry(nla_kind_u32),
    nla_policy_entry(nla_kind_u8),
    nla_policy_entry(nla_kind_u8),
};
constexpr nla_policy ip_opts_policy[LWTUNNEL_IP_OPTS_MAX + 1] = {
    {},
    nested(geneve_opt_policy, LWTUNNEL_IP_OPT_GENEVE_MAX),
    nested(vxlan_opt_policy, LWTUNNEL_IP_OPT_VXLAN_MAX),
    nested(erspan_opt_policy, LWTUNNEL_IP_OPT_ERSPAN_MAX),
};
// Attributes from the options on are checked strictly.
constexpr nla_policy ip_tun_policy[LWTUNNEL_IP_MAX + 1] = {
    strict_from(LWTUNNEL_IP_OPTS),
    nla_policy_entry(nla_kind_u64),
    nla_policy_entry(nla_kind_u32),
    nla_policy_entry(nla_kind_u32),
    nla_policy_entry(nla_kind_u8),
    nla_policy_entry(nla_kind_u8),
    nla_policy_entry(nla_kind_u16),
    {},
    nested(ip_opts_policy, LWTUNNEL_IP_OPTS_MAX),
};
constexpr nla_policy ip6_tun_policy[LWTUNNEL_IP6_MAX + 1] = {
    strict_from(LWTUNNEL_IP6_OPTS),
    nla_policy_entry(nla_kind_u64),
    nla_policy_entry(nla_kind_unspec, 16),
    nla_policy_entry(nla_kind_unspec, 16),
    nla_policy_entry(nla_kind_u8),
    nla_policy_entry(nla_kind_u8),
    nla_policy_entry(nla_kind_u16),
    {},
    nested(ip_opts_policy, LWTUNNEL_IP_OPTS_MAX),
};

be16 be16_or(be16 a, u16 bits) { return cpu_to_be16(u16(be16_to_cpu(a) | bits)); }

template <typename T>
T get_raw(const nlattr* nla)
{
    T v{};
    nla_memcpy(&v, nla, int(sizeof v));
    return v;
}

// One GENEVE option: its size (4 + data bytes) or -EINVAL; stored at
// offset opts_len of info's options when info is given.
int parse_opts_geneve(const nlattr* attr, ip_tunnel_info* info, int opts_len, netlink_ext_ack* extack)
{
    nlattr* tb[LWTUNNEL_IP_OPT_GENEVE_MAX + 1];
    int err = nla_parse_nested(tb, LWTUNNEL_IP_OPT_GENEVE_MAX, attr, geneve_opt_policy, extack);
    if (err)
        return err;
    if (!tb[LWTUNNEL_IP_OPT_GENEVE_CLASS] || !tb[LWTUNNEL_IP_OPT_GENEVE_TYPE] || !tb[LWTUNNEL_IP_OPT_GENEVE_DATA])
        return -EINVAL;
    const nlattr* data = tb[LWTUNNEL_IP_OPT_GENEVE_DATA];
    int data_len = nla_len(data);
    if (data_len % 4)
        return -EINVAL;
    int size = int(sizeof(geneve_opt)) + data_len;
    if (info) {
        auto opt = reinterpret_cast<geneve_opt*>(static_cast<u8*>(ip_tunnel_info_opts(info)) + opts_len);
        memcpy(opt->opt_data, nla_data(data), size_t(data_len));
        opt->length_bits = u8(data_len / 4);
        opt->opt_class = get_raw<be16>(tb[LWTUNNEL_IP_OPT_GENEVE_CLASS]);
        opt->type = nla_get_u8(tb[LWTUNNEL_IP_OPT_GENEVE_TYPE]);
        info->key.tun_flags = be16_or(info->key.tun_flags, TUNNEL_GENEVE_OPT);
    }
    return size;
}

int parse_opts_vxlan(const nlattr* attr, ip_tunnel_info* info, netlink_ext_ack* extack)
{
    nlattr* tb[LWTUNNEL_IP_OPT_VXLAN_MAX + 1];
    int err = nla_parse_nested(tb, LWTUNNEL_IP_OPT_VXLAN_MAX, attr, vxlan_opt_policy, extack);
    if (err)
        return err;
    if (!tb[LWTUNNEL_IP_OPT_VXLAN_GBP])
        return -EINVAL;
    if (info) {
        auto md = static_cast<vxlan_metadata*>(ip_tunnel_info_opts(info));
        md->gbp = nla_get_u32(tb[LWTUNNEL_IP_OPT_VXLAN_GBP]) & VXLAN_GBP_MASK;
        info->key.tun_flags = be16_or(info->key.tun_flags, TUNNEL_VXLAN_OPT);
    }
    return int(sizeof(vxlan_metadata));
}

int parse_opts_erspan(const nlattr* attr, ip_tunnel_info* info, netlink_ext_ack* extack)
{
    nlattr* tb[LWTUNNEL_IP_OPT_ERSPAN_MAX + 1];
    int err = nla_parse_nested(tb, LWTUNNEL_IP_OPT_ERSPAN_MAX, attr, erspan_opt_policy, extack);
    if (err)
        return err;
    if (!tb[LWTUNNEL_IP_OPT_ERSPAN_VER])
        return -EINVAL;
    u8 version = nla_get_u8(tb[LWTUNNEL_IP_OPT_ERSPAN_VER]);
    if (version == 1) {
        if (!tb[LWTUNNEL_IP_OPT_ERSPAN_INDEX])
            return -EINVAL;
    } else if (version == 2) {
        if (!tb[LWTUNNEL_IP_OPT_ERSPAN_DIR] || !tb[LWTUNNEL_IP_OPT_ERSPAN_HWID])
            return -EINVAL;
    } else {
        return -EINVAL;
    }
    if (info) {
        auto md = static_cast<erspan_metadata*>(ip_tunnel_info_opts(info));
        md->version = version;
        if (version == 1) {
            md->u.index = get_raw<be32>(tb[LWTUNNEL_IP_OPT_ERSPAN_INDEX]);
        } else {
            erspan_md2_set_dir(&md->u.md2, nla_get_u8(tb[LWTUNNEL_IP_OPT_ERSPAN_DIR]));
            erspan_md2_set_hwid(&md->u.md2, nla_get_u8(tb[LWTUNNEL_IP_OPT_ERSPAN_HWID]));
        }
        info->key.tun_flags = be16_or(info->key.tun_flags, TUNNEL_ERSPAN_OPT);
    }
    return int(sizeof(erspan_metadata));
}

// The options of attr (the options attribute, or null for none): their
// total length, or a negative error. With info the options, their flags
// and their length are stored; info's option room must hold them.
int ip_tun_parse_opts(const nlattr* attr, ip_tunnel_info* info, netlink_ext_ack* extack)
{
    if (!attr)
        return 0;
    int err = __nla_validate(static_cast<const nlattr*>(nla_data(attr)), nla_len(attr), LWTUNNEL_IP_OPTS_MAX,
                             ip_opts_policy, nla_validate_strict, extack);
    if (err)
        return err;
    int opts_len = 0;
    u16 type = 0;
    const nlattr* nla;
    int rem;
    nla_for_each_attr(nla, static_cast<const nlattr*>(nla_data(attr)), nla_len(attr), rem)
    {
        int opt_len;
        switch (nla_type(nla)) {
        case LWTUNNEL_IP_OPTS_GENEVE:
            if (type && type != TUNNEL_GENEVE_OPT)
                return -EINVAL;
            opt_len = parse_opts_geneve(nla, info, opts_len, extack);
            if (opt_len < 0)
                return opt_len;
            opts_len += opt_len;
            if (opts_len > IP_TUNNEL_OPTS_MAX)
                return -EINVAL;
            type = TUNNEL_GENEVE_OPT;
            break;
        case LWTUNNEL_IP_OPTS_VXLAN:
            if (type)
                return -EINVAL;
            opt_len = parse_opts_vxlan(nla, info, extack);
            if (opt_len < 0)
                return opt_len;
            opts_len += opt_len;
            type = TUNNEL_VXLAN_OPT;
            break;
        case LWTUNNEL_IP_OPTS_ERSPAN:
            if (type)
                return -EINVAL;
            opt_len = parse_opts_erspan(nla, info, extack);
            if (opt_len < 0)
                return opt_len;
            opts_len += opt_len;
            type = TUNNEL_ERSPAN_OPT;
            break;
        default:
            return -EINVAL;
        }
    }
    if (info)
        info->options_len = u8(opts_len);
    return opts_len;
}

// The parse shared by both types: tb filled, the state allocated with room
// for the options and the options stored. 0 or a negative error.
int tun_build_common(nlattr* attr, const nla_policy* policy, nlattr** tb, u16 encap_type, lwtunnel_state** out,
                     netlink_ext_ack* extack)
{
    int err = __nla_parse(tb, LWTUNNEL_IP_MAX, static_cast<const nlattr*>(nla_data(attr)), nla_len(attr), policy,
                          nla_validate_liberal, extack);
    if (err < 0)
        return err;
    int opt_len = 0;
    if (tb[LWTUNNEL_IP_OPTS]) {
        opt_len = ip_tun_parse_opts(tb[LWTUNNEL_IP_OPTS], nullptr, extack);
        if (opt_len < 0)
            return opt_len;
    }
    lwtunnel_state* state = lwtunnel_state_alloc(int(sizeof(ip_tunnel_info)) + opt_len);
    if (!state)
        return -ENOMEM;
    state->encap_type = encap_type;
    ip_tunnel_info* info = lwt_tun_info(state);
    err = ip_tun_parse_opts(tb[LWTUNNEL_IP_OPTS], info, extack);
    if (err < 0) {
        kfree(state);
        return err;
    }
    *out = state;
    return 0;
}

void tun_store_flags(ip_tunnel_info* info, const nlattr* flags)
{
    if (flags) {
        u16 given = be16_to_cpu(get_raw<be16>(flags));
        info->key.tun_flags = be16_or(info->key.tun_flags, u16(given & ~TUNNEL_OPTIONS_PRESENT));
    }
}

int ip_tun_fill_encap_opts_geneve(sk_buff* skb, const ip_tunnel_info* info)
{
    nlattr* nest = nla_nest_start(skb, LWTUNNEL_IP_OPTS_GENEVE);
    if (!nest)
        return -ENOMEM;
    int offset = 0;
    while (info->options_len > offset) {
        auto opt = reinterpret_cast<const geneve_opt*>(static_cast<const u8*>(ip_tunnel_info_opts(info)) + offset);
        int data_len = int(geneve_opt_len(opt)) * 4;
        if (nla_put(skb, LWTUNNEL_IP_OPT_GENEVE_CLASS, 2, &opt->opt_class) ||
            nla_put_u8(skb, LWTUNNEL_IP_OPT_GENEVE_TYPE, opt->type) ||
            nla_put(skb, LWTUNNEL_IP_OPT_GENEVE_DATA, data_len, opt->opt_data)) {
            nla_nest_cancel(skb, nest);
            return -ENOMEM;
        }
        offset += int(sizeof(*opt)) + data_len;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int ip_tun_fill_encap_opts_vxlan(sk_buff* skb, const ip_tunnel_info* info)
{
    nlattr* nest = nla_nest_start(skb, LWTUNNEL_IP_OPTS_VXLAN);
    if (!nest)
        return -ENOMEM;
    auto md = static_cast<const vxlan_metadata*>(ip_tunnel_info_opts(info));
    if (nla_put_u32(skb, LWTUNNEL_IP_OPT_VXLAN_GBP, md->gbp)) {
        nla_nest_cancel(skb, nest);
        return -ENOMEM;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int ip_tun_fill_encap_opts_erspan(sk_buff* skb, const ip_tunnel_info* info)
{
    nlattr* nest = nla_nest_start(skb, LWTUNNEL_IP_OPTS_ERSPAN);
    if (!nest)
        return -ENOMEM;
    auto md = static_cast<const erspan_metadata*>(ip_tunnel_info_opts(info));
    bool failed = nla_put_u8(skb, LWTUNNEL_IP_OPT_ERSPAN_VER, u8(md->version)) != 0;
    if (!failed && md->version == 1)
        failed = nla_put(skb, LWTUNNEL_IP_OPT_ERSPAN_INDEX, 4, &md->u.index) != 0;
    else if (!failed && md->version == 2)
        failed = nla_put_u8(skb, LWTUNNEL_IP_OPT_ERSPAN_DIR, erspan_md2_dir(&md->u.md2)) ||
                 nla_put_u8(skb, LWTUNNEL_IP_OPT_ERSPAN_HWID, erspan_md2_hwid(&md->u.md2));
    if (failed) {
        nla_nest_cancel(skb, nest);
        return -ENOMEM;
    }
    nla_nest_end(skb, nest);
    return 0;
}

// The options attribute (type), holding the one kind of option present.
int ip_tun_fill_encap_opts(sk_buff* skb, int type, const ip_tunnel_info* info)
{
    if (!tunnel_flags_have(info->key.tun_flags, TUNNEL_OPTIONS_PRESENT))
        return 0;
    nlattr* nest = nla_nest_start(skb, type);
    if (!nest)
        return -ENOMEM;
    int err = 0;
    if (tunnel_flags_have(info->key.tun_flags, TUNNEL_GENEVE_OPT))
        err = ip_tun_fill_encap_opts_geneve(skb, info);
    else if (tunnel_flags_have(info->key.tun_flags, TUNNEL_VXLAN_OPT))
        err = ip_tun_fill_encap_opts_vxlan(skb, info);
    else if (tunnel_flags_have(info->key.tun_flags, TUNNEL_ERSPAN_OPT))
        err = ip_tun_fill_encap_opts_erspan(skb, info);
    if (err) {
        nla_nest_cancel(skb, nest);
        return err;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int ip_tun_opts_nlsize(const ip_tunnel_info* info)
{
    if (!tunnel_flags_have(info->key.tun_flags, TUNNEL_OPTIONS_PRESENT))
        return 0;
    int size = nla_total_size(0);  // the options attribute
    if (tunnel_flags_have(info->key.tun_flags, TUNNEL_GENEVE_OPT)) {
        size += nla_total_size(0);
        int offset = 0;
        while (info->options_len > offset) {
            auto opt =
                reinterpret_cast<const geneve_opt*>(static_cast<const u8*>(ip_tunnel_info_opts(info)) + offset);
            int data_len = int(geneve_opt_len(opt)) * 4;
            size += nla_total_size(2) + nla_total_size(1) + nla_total_size(data_len);
            offset += int(sizeof(*opt)) + data_len;
        }
    } else if (tunnel_flags_have(info->key.tun_flags, TUNNEL_VXLAN_OPT)) {
        size += nla_total_size(0) + nla_total_size(4);
    } else if (tunnel_flags_have(info->key.tun_flags, TUNNEL_ERSPAN_OPT)) {
        auto md = static_cast<const erspan_metadata*>(ip_tunnel_info_opts(info));
        size += nla_total_size(0) + nla_total_size(1) +
                (md->version == 1 ? nla_total_size(4) : nla_total_size(1) + nla_total_size(1));
    }
    return size;
}

// A 64-bit attribute: this machine never pads one for alignment.
int nla_total_size_64bit(int payload) { return nla_total_size(payload); }

constexpr lwtunnel_encap_ops ip_tun_lwt_ops = {
    .build_state = ip_tun_build_state,
    .destroy_state = ip_tun_destroy_state,
    .fill_encap = ip_tun_fill_encap_info,
    .get_encap_size = ip_tun_encap_nlsize,
    .cmp_encap = ip_tun_cmp_encap,
};
constexpr lwtunnel_encap_ops ip6_tun_lwt_ops = {
    .build_state = ip6_tun_build_state,
    .fill_encap = ip6_tun_fill_encap_info,
    .get_encap_size = ip6_tun_encap_nlsize,
    .cmp_encap = ip_tun_cmp_encap,
};

}  // namespace

int ip_tun_build_state(struct net*, nlattr* attr, unsigned int, const void*, lwtunnel_state** ts,
                       netlink_ext_ack* extack)
{
    nlattr* tb[LWTUNNEL_IP_MAX + 1];
    lwtunnel_state* state = nullptr;
    int err = tun_build_common(attr, ip_tun_policy, tb, LWTUNNEL_ENCAP_IP, &state, extack);
    if (err)
        return err;
    ip_tunnel_info* info = lwt_tun_info(state);
    err = dst_cache_init(&info->cache, GFP_KERNEL);
    if (err) {
        kfree(state);
        return err;
    }
    if (tb[LWTUNNEL_IP_ID])
        info->key.tun_id = get_raw<be64>(tb[LWTUNNEL_IP_ID]);
    if (tb[LWTUNNEL_IP_DST])
        info->key.u.ipv4.dst = get_raw<be32>(tb[LWTUNNEL_IP_DST]);
    if (tb[LWTUNNEL_IP_SRC])
        info->key.u.ipv4.src = get_raw<be32>(tb[LWTUNNEL_IP_SRC]);
    if (tb[LWTUNNEL_IP_TTL])
        info->key.ttl = nla_get_u8(tb[LWTUNNEL_IP_TTL]);
    if (tb[LWTUNNEL_IP_TOS])
        info->key.tos = nla_get_u8(tb[LWTUNNEL_IP_TOS]);
    tun_store_flags(info, tb[LWTUNNEL_IP_FLAGS]);
    info->mode = IP_TUNNEL_INFO_TX;
    *ts = state;
    return 0;
}

void ip_tun_destroy_state(lwtunnel_state* lws) { dst_cache_destroy(&lwt_tun_info(lws)->cache); }

int ip_tun_fill_encap_info(sk_buff* skb, lwtunnel_state* lwtstate)
{
    const ip_tunnel_info* info = lwt_tun_info(lwtstate);
    if (nla_put_64bit(skb, LWTUNNEL_IP_ID, 8, &info->key.tun_id, LWTUNNEL_IP_PAD) ||
        nla_put(skb, LWTUNNEL_IP_DST, 4, &info->key.u.ipv4.dst) ||
        nla_put(skb, LWTUNNEL_IP_SRC, 4, &info->key.u.ipv4.src) || nla_put_u8(skb, LWTUNNEL_IP_TOS, info->key.tos) ||
        nla_put_u8(skb, LWTUNNEL_IP_TTL, info->key.ttl) || nla_put(skb, LWTUNNEL_IP_FLAGS, 2, &info->key.tun_flags) ||
        ip_tun_fill_encap_opts(skb, LWTUNNEL_IP_OPTS, info))
        return -ENOMEM;
    return 0;
}

int ip_tun_encap_nlsize(lwtunnel_state* lwtstate)
{
    return nla_total_size_64bit(8)  // id
           + nla_total_size(4)     // destination
           + nla_total_size(4)     // source
           + nla_total_size(1)     // TTL
           + nla_total_size(1)     // TOS
           + nla_total_size(2)     // flags
           + ip_tun_opts_nlsize(lwt_tun_info(lwtstate));
}

int ip_tun_cmp_encap(lwtunnel_state* a, lwtunnel_state* b)
{
    const ip_tunnel_info* ia = lwt_tun_info(a);
    const ip_tunnel_info* ib = lwt_tun_info(b);
    return memcmp(&ia->key, &ib->key, sizeof(ip_tunnel_key)) || ia->mode != ib->mode ||
           ia->options_len != ib->options_len ||
           memcmp(ip_tunnel_info_opts(ia), ip_tunnel_info_opts(ib), ia->options_len);
}

int ip6_tun_build_state(struct net*, nlattr* attr, unsigned int, const void*, lwtunnel_state** ts,
                        netlink_ext_ack* extack)
{
    nlattr* tb[LWTUNNEL_IP6_MAX + 1];
    lwtunnel_state* state = nullptr;
    int err = tun_build_common(attr, ip6_tun_policy, tb, LWTUNNEL_ENCAP_IP6, &state, extack);
    if (err)
        return err;
    ip_tunnel_info* info = lwt_tun_info(state);
    if (tb[LWTUNNEL_IP6_ID])
        info->key.tun_id = get_raw<be64>(tb[LWTUNNEL_IP6_ID]);
    if (tb[LWTUNNEL_IP6_DST])
        info->key.u.ipv6.dst = get_raw<in6_addr>(tb[LWTUNNEL_IP6_DST]);
    if (tb[LWTUNNEL_IP6_SRC])
        info->key.u.ipv6.src = get_raw<in6_addr>(tb[LWTUNNEL_IP6_SRC]);
    if (tb[LWTUNNEL_IP6_HOPLIMIT])
        info->key.ttl = nla_get_u8(tb[LWTUNNEL_IP6_HOPLIMIT]);
    if (tb[LWTUNNEL_IP6_TC])
        info->key.tos = nla_get_u8(tb[LWTUNNEL_IP6_TC]);
    tun_store_flags(info, tb[LWTUNNEL_IP6_FLAGS]);
    info->mode = IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6;
    *ts = state;
    return 0;
}

int ip6_tun_fill_encap_info(sk_buff* skb, lwtunnel_state* lwtstate)
{
    const ip_tunnel_info* info = lwt_tun_info(lwtstate);
    if (nla_put_64bit(skb, LWTUNNEL_IP6_ID, 8, &info->key.tun_id, LWTUNNEL_IP6_PAD) ||
        nla_put(skb, LWTUNNEL_IP6_DST, 16, &info->key.u.ipv6.dst) ||
        nla_put(skb, LWTUNNEL_IP6_SRC, 16, &info->key.u.ipv6.src) ||
        nla_put_u8(skb, LWTUNNEL_IP6_TC, info->key.tos) || nla_put_u8(skb, LWTUNNEL_IP6_HOPLIMIT, info->key.ttl) ||
        nla_put(skb, LWTUNNEL_IP6_FLAGS, 2, &info->key.tun_flags) ||
        ip_tun_fill_encap_opts(skb, LWTUNNEL_IP6_OPTS, info))
        return -ENOMEM;
    return 0;
}

int ip6_tun_encap_nlsize(lwtunnel_state* lwtstate)
{
    return nla_total_size_64bit(8)  // id
           + nla_total_size(16)    // destination
           + nla_total_size(16)    // source
           + nla_total_size(1)     // hop limit
           + nla_total_size(1)     // traffic class
           + nla_total_size(2)     // flags
           + ip_tun_opts_nlsize(lwt_tun_info(lwtstate));
}

void ip_tunnel_need_metadata() { atomic_inc(&ip_tunnel_metadata_cnt); }
void ip_tunnel_unneed_metadata() { atomic_dec(&ip_tunnel_metadata_cnt); }
bool ip_tunnel_collect_metadata() { return atomic_read(&ip_tunnel_metadata_cnt) != 0; }

void ip_tunnel_netlink_parms(nlattr* data[], ip_tunnel_parm* parms)
{
    if (data[IFLA_IPTUN_LINK])
        parms->link = int(nla_get_u32(data[IFLA_IPTUN_LINK]));
    if (data[IFLA_IPTUN_LOCAL])
        parms->iph.saddr = get_raw<be32>(data[IFLA_IPTUN_LOCAL]);
    if (data[IFLA_IPTUN_REMOTE])
        parms->iph.daddr = get_raw<be32>(data[IFLA_IPTUN_REMOTE]);
    if (data[IFLA_IPTUN_TTL])
        parms->iph.ttl = nla_get_u8(data[IFLA_IPTUN_TTL]);
    if (data[IFLA_IPTUN_TOS])
        parms->iph.tos = nla_get_u8(data[IFLA_IPTUN_TOS]);
    // Path-MTU discovery is the outer header's don't-fragment bit.
    if (data[IFLA_IPTUN_PMTUDISC])
        parms->iph.frag_off = cpu_to_be16(nla_get_u8(data[IFLA_IPTUN_PMTUDISC]) ? IP_DF : 0);
    if (data[IFLA_IPTUN_FLAGS])
        parms->i_flags = get_raw<be16>(data[IFLA_IPTUN_FLAGS]);
    if (data[IFLA_IPTUN_PROTO])
        parms->iph.protocol = nla_get_u8(data[IFLA_IPTUN_PROTO]);
}

bool ip_tunnel_netlink_encap_parms(nlattr* data[], ip_tunnel_encap* encap)
{
    bool present = false;
    memset(encap, 0, sizeof(*encap));
    if (data[IFLA_IPTUN_ENCAP_TYPE]) {
        present = true;
        encap->type = nla_get_u16(data[IFLA_IPTUN_ENCAP_TYPE]);
    }
    if (data[IFLA_IPTUN_ENCAP_FLAGS]) {
        present = true;
        encap->flags = nla_get_u16(data[IFLA_IPTUN_ENCAP_FLAGS]);
    }
    if (data[IFLA_IPTUN_ENCAP_SPORT]) {
        present = true;
        encap->sport = get_raw<be16>(data[IFLA_IPTUN_ENCAP_SPORT]);
    }
    if (data[IFLA_IPTUN_ENCAP_DPORT]) {
        present = true;
        encap->dport = get_raw<be16>(data[IFLA_IPTUN_ENCAP_DPORT]);
    }
    return present;
}

const ip_tunnel_encap_ops* iptun_encaps[MAX_IPTUN_ENCAP_OPS];

int ip_tunnel_encap_add_ops(const ip_tunnel_encap_ops* ops, unsigned int num)
{
    if (num >= MAX_IPTUN_ENCAP_OPS)
        return -ERANGE;
    if (iptun_encaps[num])
        return -EEXIST;
    WRITE_ONCE(iptun_encaps[num], ops);
    return 0;
}

int ip_tunnel_encap_del_ops(const ip_tunnel_encap_ops* ops, unsigned int num)
{
    if (num >= MAX_IPTUN_ENCAP_OPS)
        return -ERANGE;
    if (iptun_encaps[num] != ops)
        return -EINVAL;
    WRITE_ONCE(iptun_encaps[num], nullptr);
    synchronize_net();
    return 0;
}

void ip_tunnel_core_init()
{
    lwtunnel_encap_add_ops(&ip_tun_lwt_ops, LWTUNNEL_ENCAP_IP);
    lwtunnel_encap_add_ops(&ip6_tun_lwt_ops, LWTUNNEL_ENCAP_IP6);
}

}  // namespace orvek
