// The IP and IP6 lightweight-tunnel encapsulations: tunnel keys and options
// built from attribute streams, refused options, filling back into
// attributes that build the same state, sizes and comparison, and the
// encapsulation registry the IPv4 start-up fills.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/ip_tunnels.h>
#include <orvek/lwtunnel.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/skbuff.h>

using namespace orvek;

namespace {

// An attribute stream under construction, with nests.
struct attrs {
    std::vector<u8> b;
    std::vector<size_t> open;

    attrs& put(u16 type, const void* data, size_t len)
    {
        size_t at = b.size();
        b.resize(at + ((4 + len + 3) & ~size_t(3)), 0);
        u16 l = u16(4 + len);
        std::memcpy(&b[at], &l, 2);
        std::memcpy(&b[at + 2], &type, 2);
        if (len)
            std::memcpy(&b[at + 4], data, len);
        return *this;
    }
    attrs& u8v(u16 type, u8 v) { return put(type, &v, 1); }
    attrs& u16v(u16 type, u16 v) { return put(type, &v, 2); }
    attrs& u32v(u16 type, u32 v) { return put(type, &v, 4); }
    attrs& be16v(u16 type, u16 v)
    {
        be16 x = cpu_to_be16(v);
        return put(type, &x, 2);
    }
    attrs& begin(u16 type, bool flagged = true)
    {
        open.push_back(b.size());
        return put(flagged ? u16(type | NLA_F_NESTED) : type, nullptr, 0);
    }
    attrs& end()
    {
        size_t at = open.back();
        open.pop_back();
        u16 l = u16(b.size() - at);
        std::memcpy(&b[at], &l, 2);
        return *this;
    }
    // The stream wrapped as the payload of one attribute (a route's
    // encapsulation attribute).
    std::vector<u8> wrapped() const
    {
        attrs w;
        w.put(22 | NLA_F_NESTED, b.data(), b.size());
        return w.b;
    }
};

struct built {
    int err = 0;
    lwtunnel_state* state = nullptr;
    std::string msg;
};

built build(u16 type, const attrs& a)
{
    std::vector<u8> w = a.wrapped();
    netlink_ext_ack extack{};
    built r;
    auto nla = reinterpret_cast<nlattr*>(w.data());
    r.err = type == LWTUNNEL_ENCAP_IP ? ip_tun_build_state(&init_net, nla, 2, nullptr, &r.state, &extack)
                                      : ip6_tun_build_state(&init_net, nla, 10, nullptr, &r.state, &extack);
    r.msg = extack._msg ? extack._msg : "";
    return r;
}

void drop(lwtunnel_state* s)
{
    if (!s)
        return;
    if (s->encap_type == LWTUNNEL_ENCAP_IP)
        ip_tun_destroy_state(s);
    kfree(s);
}

// The state's attributes as filled into a buffer of exactly its estimated
// size; empty when the fill failed.
attrs fill(lwtunnel_state* s)
{
    bool ip = s->encap_type == LWTUNNEL_ENCAP_IP;
    int size = ip ? ip_tun_encap_nlsize(s) : ip6_tun_encap_nlsize(s);
    sk_buff* skb = alloc_skb(unsigned(size), GFP_KERNEL);
    attrs out;
    int err = ip ? ip_tun_fill_encap_info(skb, s) : ip6_tun_fill_encap_info(skb, s);
    EXPECT_EQ(err, 0);
    if (!err)
        out.b.assign(skb->data, skb->data + skb->len);
    kfree_skb(skb);
    return out;
}

// The attribute of type at the top level of a stream, or null.
const nlattr* find(const attrs& a, int type)
{
    return nla_find(reinterpret_cast<const nlattr*>(a.b.data()), int(a.b.size()), type);
}

attrs geneve(const attrs& base, u16 cls, u8 type, size_t data_len)
{
    attrs a = base;
    std::vector<u8> data(data_len, 0x5a);
    a.begin(LWTUNNEL_IP_OPTS_GENEVE);
    a.be16v(LWTUNNEL_IP_OPT_GENEVE_CLASS, cls).u8v(LWTUNNEL_IP_OPT_GENEVE_TYPE, type);
    a.put(LWTUNNEL_IP_OPT_GENEVE_DATA, data.data(), data.size());
    return a.end();
}

attrs with_opts(const attrs& inner)
{
    attrs a;
    a.be16v(LWTUNNEL_IP_FLAGS, 0x0001);
    a.begin(LWTUNNEL_IP_OPTS);
    a.b.insert(a.b.end(), inner.b.begin(), inner.b.end());
    return a.end();
}

attrs vxlan(u32 gbp)
{
    attrs a;
    return a.begin(LWTUNNEL_IP_OPTS_VXLAN).u32v(LWTUNNEL_IP_OPT_VXLAN_GBP, gbp).end();
}

attrs erspan(int version, bool index, bool dir, bool hwid)
{
    attrs a;
    a.begin(LWTUNNEL_IP_OPTS_ERSPAN).u8v(LWTUNNEL_IP_OPT_ERSPAN_VER, u8(version));
    if (index)
        a.put(LWTUNNEL_IP_OPT_ERSPAN_INDEX, "\x00\x01\x02\x03", 4);
    if (dir)
        a.u8v(LWTUNNEL_IP_OPT_ERSPAN_DIR, 1);
    if (hwid)
        a.u8v(LWTUNNEL_IP_OPT_ERSPAN_HWID, 0x2b);
    return a.end();
}

TEST(IpTunnelState, KeyOfEveryAttributeFillsBackInOrderAndRebuildsEqual)
{
    attrs a;
    be64 id = cpu_to_be64(0x0102030405060708ull);
    a.put(LWTUNNEL_IP_ID, &id, 8);
    a.put(LWTUNNEL_IP_DST, "\xc0\x00\x02\x01", 4).put(LWTUNNEL_IP_SRC, "\xc0\x00\x02\x02", 4);
    a.u8v(LWTUNNEL_IP_TTL, 17).u8v(LWTUNNEL_IP_TOS, 0x28).be16v(LWTUNNEL_IP_FLAGS, 0x0005);
    built r = build(LWTUNNEL_ENCAP_IP, a);
    ASSERT_EQ(r.err, 0) << r.msg;
    ip_tunnel_info* info = lwt_tun_info(r.state);
    EXPECT_EQ(r.state->encap_type, LWTUNNEL_ENCAP_IP);
    EXPECT_EQ(be64_to_cpu(info->key.tun_id), 0x0102030405060708ull);
    EXPECT_EQ(be32_to_cpu(info->key.u.ipv4.dst), 0xc0000201u);
    EXPECT_EQ(be32_to_cpu(info->key.u.ipv4.src), 0xc0000202u);
    EXPECT_EQ(info->key.ttl, 17);
    EXPECT_EQ(info->key.tos, 0x28);
    EXPECT_EQ(be16_to_cpu(info->key.tun_flags), 0x0005);
    EXPECT_EQ(info->mode, IP_TUNNEL_INFO_TX);
    EXPECT_EQ(info->options_len, 0);
    EXPECT_EQ(ip_tun_encap_nlsize(r.state), 52);

    attrs f = fill(r.state);
    std::vector<int> order;
    const nlattr* pos;
    int rem;
    nla_for_each_attr(pos, reinterpret_cast<const nlattr*>(f.b.data()), int(f.b.size()), rem) order.push_back(nla_type(pos));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 5, 4, 6}));
    built again = build(LWTUNNEL_ENCAP_IP, f);
    ASSERT_EQ(again.err, 0) << again.msg;
    EXPECT_EQ(ip_tun_cmp_encap(r.state, again.state), 0);
    drop(again.state);
    drop(r.state);
}

TEST(IpTunnelState, FlagsNeverSetTheOptionsPresentBits)
{
    attrs a;
    a.be16v(LWTUNNEL_IP_FLAGS, 0xffff);
    for (u16 type : {LWTUNNEL_ENCAP_IP, LWTUNNEL_ENCAP_IP6}) {
        built r = build(type, a);
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(be16_to_cpu(lwt_tun_info(r.state)->key.tun_flags), 0x27ff) << type;
        attrs f = fill(r.state);
        EXPECT_EQ(find(f, LWTUNNEL_IP_OPTS), nullptr);
        drop(r.state);
    }
}

TEST(IpTunnelState, Ip6KeyHasItsAddressesModeAndSize)
{
    attrs a;
    u8 dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    u8 src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    a.put(LWTUNNEL_IP6_DST, dst, 16).put(LWTUNNEL_IP6_SRC, src, 16);
    a.u8v(LWTUNNEL_IP6_HOPLIMIT, 64).u8v(LWTUNNEL_IP6_TC, 0xb8);
    built r = build(LWTUNNEL_ENCAP_IP6, a);
    ASSERT_EQ(r.err, 0) << r.msg;
    ip_tunnel_info* info = lwt_tun_info(r.state);
    EXPECT_EQ(r.state->encap_type, LWTUNNEL_ENCAP_IP6);
    EXPECT_EQ(std::memcmp(&info->key.u.ipv6.dst, dst, 16), 0);
    EXPECT_EQ(std::memcmp(&info->key.u.ipv6.src, src, 16), 0);
    EXPECT_EQ(info->key.ttl, 64);
    EXPECT_EQ(info->key.tos, 0xb8);
    EXPECT_EQ(info->mode, IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6);
    EXPECT_EQ(ip6_tun_encap_nlsize(r.state), 76);
    attrs f = fill(r.state);
    const nlattr* d = find(f, LWTUNNEL_IP6_DST);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(nla_len(d), 16);
    built again = build(LWTUNNEL_ENCAP_IP6, f);
    ASSERT_EQ(again.err, 0);
    EXPECT_EQ(ip_tun_cmp_encap(r.state, again.state), 0);

    attrs short_dst;
    short_dst.put(LWTUNNEL_IP6_DST, dst, 4);
    EXPECT_EQ(build(LWTUNNEL_ENCAP_IP6, short_dst).err, -ERANGE);
    drop(again.state);
    drop(r.state);
}

struct opts_case {
    const char* what;
    attrs inner;
    int err;           // 0 when it builds
    int options_len;   // when it builds
    u16 flag;          // the options flag it sets
};

TEST(IpTunnelState, OptionsBuildOrAreRefused)
{
    attrs none;
    attrs three_big = geneve(geneve(geneve(none, 1, 1, 124), 1, 2, 124), 1, 3, 4);
    attrs unknown;
    unknown.begin(4).u8v(1, 1).end();
    attrs geneve_no_class;
    geneve_no_class.begin(LWTUNNEL_IP_OPTS_GENEVE).u8v(LWTUNNEL_IP_OPT_GENEVE_TYPE, 1);
    geneve_no_class.put(LWTUNNEL_IP_OPT_GENEVE_DATA, "abcd", 4).end();
    attrs vx_then_geneve = vxlan(1);
    vx_then_geneve = geneve(vx_then_geneve, 1, 1, 4);
    attrs geneve_then_vx = geneve(none, 1, 1, 4);
    attrs vx = vxlan(1);
    geneve_then_vx.b.insert(geneve_then_vx.b.end(), vx.b.begin(), vx.b.end());
    attrs two_vxlan = vxlan(1);
    two_vxlan.b.insert(two_vxlan.b.end(), vx.b.begin(), vx.b.end());

    std::vector<opts_case> cases = {
        {"one GENEVE option with 8 data bytes", geneve(none, 0x0102, 0x80, 8), 0, 12, TUNNEL_GENEVE_OPT},
        {"a GENEVE option without data", geneve(none, 7, 1, 0), 0, 4, TUNNEL_GENEVE_OPT},
        {"GENEVE data of 6 bytes", geneve(none, 1, 1, 6), -EINVAL, 0, 0},
        {"GENEVE data of 128 bytes", geneve(none, 1, 1, 128), -ERANGE, 0, 0},
        {"GENEVE options of 264 bytes", three_big, -EINVAL, 0, 0},
        {"a GENEVE option without class", geneve_no_class, -EINVAL, 0, 0},
        {"VXLAN", vxlan(0xffffffffu), 0, 4, TUNNEL_VXLAN_OPT},
        {"GENEVE after VXLAN", vx_then_geneve, -EINVAL, 0, 0},
        {"VXLAN after GENEVE", geneve_then_vx, -EINVAL, 0, 0},
        {"two VXLAN options", two_vxlan, -EINVAL, 0, 0},
        {"ERSPAN version 1", erspan(1, true, false, false), 0, 12, TUNNEL_ERSPAN_OPT},
        {"ERSPAN version 2", erspan(2, false, true, true), 0, 12, TUNNEL_ERSPAN_OPT},
        {"ERSPAN version 1 without index", erspan(1, false, true, true), -EINVAL, 0, 0},
        {"ERSPAN version 2 without hardware id", erspan(2, true, true, false), -EINVAL, 0, 0},
        {"ERSPAN version 3", erspan(3, true, true, true), -EINVAL, 0, 0},
        {"an unknown option type", unknown, -EINVAL, 0, 0},
        {"no option at all", none, 0, 0, 0},
    };
    for (const opts_case& c : cases) {
        for (u16 type : {LWTUNNEL_ENCAP_IP, LWTUNNEL_ENCAP_IP6}) {
            built r = build(type, with_opts(c.inner));
            EXPECT_EQ(r.err, c.err) << c.what << " " << type << " " << r.msg;
            if (r.err || c.err) {
                drop(r.state);
                continue;
            }
            ip_tunnel_info* info = lwt_tun_info(r.state);
            EXPECT_EQ(info->options_len, c.options_len) << c.what;
            EXPECT_EQ(be16_to_cpu(info->key.tun_flags), u16(0x0001 | c.flag)) << c.what;
            attrs f = fill(r.state);
            EXPECT_EQ(find(f, LWTUNNEL_IP_OPTS) != nullptr, c.flag != 0) << c.what;
            built again = build(type, f);
            ASSERT_EQ(again.err, 0) << c.what << " " << again.msg;
            EXPECT_EQ(ip_tun_cmp_encap(r.state, again.state), 0) << c.what;
            drop(again.state);
            drop(r.state);
        }
    }
}

// Several GENEVE options are given one attribute each, and are filled back
// as one GENEVE attribute holding all their fields in sequence; built again
// that attribute gives its last option.
TEST(IpTunnelState, SeveralGeneveOptionsFillIntoOneAttribute)
{
    attrs none;
    attrs two = geneve(geneve(none, 0x0102, 3, 124), 0x0104, 4, 120);
    built r = build(LWTUNNEL_ENCAP_IP, with_opts(two));
    ASSERT_EQ(r.err, 0) << r.msg;
    ip_tunnel_info* info = lwt_tun_info(r.state);
    EXPECT_EQ(info->options_len, 252);
    auto second = reinterpret_cast<const geneve_opt*>(static_cast<const u8*>(ip_tunnel_info_opts(info)) + 128);
    EXPECT_EQ(be16_to_cpu(second->opt_class), 0x0104);
    EXPECT_EQ(geneve_opt_len(second), 30u);
    EXPECT_EQ(ip_tun_encap_nlsize(r.state), 52 + 4 + 4 + 2 * (8 + 8) + 128 + 124);

    attrs f = fill(r.state);
    const nlattr* o = find(f, LWTUNNEL_IP_OPTS);
    ASSERT_NE(o, nullptr);
    std::vector<int> kinds, fields;
    const nlattr* pos;
    int rem;
    nla_for_each_nested(pos, o, rem) kinds.push_back(nla_type(pos));
    ASSERT_EQ(kinds, std::vector<int>{LWTUNNEL_IP_OPTS_GENEVE});
    auto g = static_cast<const nlattr*>(nla_data(o));
    nla_for_each_nested(pos, g, rem) fields.push_back(nla_type(pos));
    EXPECT_EQ(fields, (std::vector<int>{1, 2, 3, 1, 2, 3}));

    built again = build(LWTUNNEL_ENCAP_IP, f);
    ASSERT_EQ(again.err, 0) << again.msg;
    ip_tunnel_info* last = lwt_tun_info(again.state);
    ASSERT_EQ(last->options_len, 124);
    EXPECT_EQ(std::memcmp(ip_tunnel_info_opts(last), second, 124), 0);
    drop(again.state);
    drop(r.state);
}

TEST(IpTunnelState, OptionValuesAreStoredInTheirFormats)
{
    attrs none;
    built g = build(LWTUNNEL_ENCAP_IP, with_opts(geneve(none, 0x0102, 0x80, 8)));
    ASSERT_EQ(g.err, 0);
    auto opt = static_cast<const geneve_opt*>(ip_tunnel_info_opts(lwt_tun_info(g.state)));
    EXPECT_EQ(be16_to_cpu(opt->opt_class), 0x0102);
    EXPECT_EQ(opt->type, 0x80);
    EXPECT_EQ(geneve_opt_len(opt), 2u);
    EXPECT_EQ(opt->opt_data[7], 0x5a);
    drop(g.state);

    built v = build(LWTUNNEL_ENCAP_IP, with_opts(vxlan(0xffffffffu)));
    ASSERT_EQ(v.err, 0);
    EXPECT_EQ(static_cast<const vxlan_metadata*>(ip_tunnel_info_opts(lwt_tun_info(v.state)))->gbp, 0x48ffffu);
    drop(v.state);

    built e = build(LWTUNNEL_ENCAP_IP, with_opts(erspan(2, false, true, true)));
    ASSERT_EQ(e.err, 0);
    auto md = static_cast<const erspan_metadata*>(ip_tunnel_info_opts(lwt_tun_info(e.state)));
    EXPECT_EQ(md->version, 2);
    EXPECT_EQ(erspan_md2_dir(&md->u.md2), 1);
    EXPECT_EQ(erspan_md2_hwid(&md->u.md2), 0x2b);
    attrs f = fill(e.state);
    const nlattr* o = find(f, LWTUNNEL_IP_OPTS);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->nla_type & NLA_F_NESTED);
    auto inner = static_cast<const nlattr*>(nla_data(o));
    EXPECT_EQ(nla_type(inner), LWTUNNEL_IP_OPTS_ERSPAN);
    const nlattr* hwid = nla_find(static_cast<const nlattr*>(nla_data(inner)), nla_len(inner),
                                  LWTUNNEL_IP_OPT_ERSPAN_HWID);
    ASSERT_NE(hwid, nullptr);
    EXPECT_EQ(nla_get_u8(hwid), 0x2b);
    drop(e.state);
}

TEST(IpTunnelState, AnOptionWithoutTheNestedFlagIsRefusedByName)
{
    attrs inner;
    inner.begin(LWTUNNEL_IP_OPTS_VXLAN, false).u32v(LWTUNNEL_IP_OPT_VXLAN_GBP, 1).end();
    for (u16 type : {LWTUNNEL_ENCAP_IP, LWTUNNEL_ENCAP_IP6}) {
        built r = build(type, with_opts(inner));
        EXPECT_EQ(r.err, -EINVAL);
        EXPECT_EQ(r.msg, "NLA_F_NESTED is missing");
        EXPECT_EQ(r.state, nullptr);
    }
}

TEST(IpTunnelState, ComparisonSeesKeyModeAndOptions)
{
    attrs none;
    attrs base;
    base.u32v(LWTUNNEL_IP_DST, 0x01020304);
    built a = build(LWTUNNEL_ENCAP_IP, base);
    built same = build(LWTUNNEL_ENCAP_IP, base);
    attrs other_dst;
    other_dst.u32v(LWTUNNEL_IP_DST, 0x01020305);
    built b = build(LWTUNNEL_ENCAP_IP, other_dst);
    built g1 = build(LWTUNNEL_ENCAP_IP, with_opts(geneve(none, 1, 1, 4)));
    built g2 = build(LWTUNNEL_ENCAP_IP, with_opts(geneve(none, 1, 2, 4)));
    built v6 = build(LWTUNNEL_ENCAP_IP6, attrs{});
    built v4 = build(LWTUNNEL_ENCAP_IP, attrs{});
    ASSERT_EQ(a.err | same.err | b.err | g1.err | g2.err | v6.err | v4.err, 0);
    EXPECT_EQ(ip_tun_cmp_encap(a.state, same.state), 0);
    EXPECT_NE(ip_tun_cmp_encap(a.state, b.state), 0);
    EXPECT_NE(ip_tun_cmp_encap(g1.state, g2.state), 0);
    EXPECT_NE(ip_tun_cmp_encap(v4.state, v6.state), 0);  // the mode
    for (built* s : {&a, &same, &b, &g1, &g2, &v6, &v4})
        drop(s->state);
}

TEST(IpTunnelState, RegisteredForRoutesAtStartUp)
{
    netlink_ext_ack extack{};
    for (u16 type : {LWTUNNEL_ENCAP_IP, LWTUNNEL_ENCAP_IP6}) {
        attrs a;
        static const u8 v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (type == LWTUNNEL_ENCAP_IP)
            a.u32v(LWTUNNEL_IP_DST, 0x0a000001);
        else
            a.put(LWTUNNEL_IP6_DST, v6, 16);
        a.u8v(LWTUNNEL_IP_TTL, 9);
        std::vector<u8> w = a.wrapped();
        lwtunnel_state* s = nullptr;
        ASSERT_EQ(lwtunnel_build_state(&init_net, type, reinterpret_cast<nlattr*>(w.data()), 2, nullptr, &s, &extack),
                  0)
            << type;
        ASSERT_NE(s, nullptr);
        atomic_set(&s->refs, 1);
        EXPECT_GE(lwtunnel_get_encap_size(s), type == LWTUNNEL_ENCAP_IP ? 52 : 76);
        sk_buff* skb = alloc_skb(256, GFP_KERNEL);
        EXPECT_EQ(lwtunnel_fill_encap(skb, s, 22, 21), 0);
        EXPECT_GT(skb->len, 8u);
        kfree_skb(skb);
        lwtstate_put(s);
    }
    rcu_barrier();
}

}  // namespace
