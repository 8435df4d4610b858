// Route metrics: the nested RTA_METRICS attribute of a route request turned
// into the refcounted block that routes share with their destination
// entries, and the IP-protocol attribute of route queries.
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

namespace orvek {

namespace {

// An advertised MSS never exceeds the largest datagram minus the headers.
constexpr u32 ADVMSS_CAP = 65535 - 40;
// Values over a cap are lowered to it and not refused, so an MTU of 70000 is stored as 65520 and a
// hop limit of 300 as 255.
constexpr u32 MTU_CAP = 65535 - 15;
constexpr u32 HOPLIMIT_CAP = 255;

// Writes the slots of the metric types present and leaves the rest alone, so the array has to
// arrive zeroed. Type 0 is skipped, and type N lands in slot N - 1. A repeated type overwrites its
// earlier value. An error stops the loop with earlier slots already written, which is why the
// caller discards the block.
int ip_metrics_convert(struct net* net, const nlattr* fc_mx, int fc_mx_len, u32* metrics,
                       netlink_ext_ack* extack)
{
    bool ecn_ca = false;
    const nlattr* nla;
    int remaining;
    nla_for_each_attr(nla, const_cast<nlattr*>(fc_mx), fc_mx_len, remaining)
    {
        int type = nla->nla_type & 0x3FFF;
        if (!type)
            continue;
        if (type > int(RTAX_MAX)) {
            nl_set_err_msg(extack, "Invalid metric type");
            return -EINVAL;
        }
        u32 val;
        // The congestion algorithm arrives as a name but is stored as the key the lookup returns;
        // the same lookup may set ecn_ca.
        if (type == RTAX_CC_ALGO) {
            char tmp[TCP_CA_NAME_MAX];
            nla_strscpy(tmp, nla, sizeof(tmp));
            val = tcp_ca_get_key_by_name(net, tmp, &ecn_ca);
            if (val == TCP_CA_UNSPEC) {
                nl_set_err_msg(extack, "Unknown tcp congestion algorithm");
                return -EINVAL;
            }
        } else {
            if (nla->nla_len != NLA_HDRLEN + sizeof(u32)) {
                nl_set_err_msg_attr(extack, nla, "Invalid attribute in metrics");
                return -EINVAL;
            }
            val = nla_get_u32(nla);
        }
        if (type == RTAX_ADVMSS && val > ADVMSS_CAP)
            val = ADVMSS_CAP;
        if (type == RTAX_MTU && val > MTU_CAP)
            val = MTU_CAP;
        if (type == RTAX_HOPLIMIT && val > HOPLIMIT_CAP)
            val = HOPLIMIT_CAP;
        if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_MASK)) {
            nl_set_err_msg(extack, "Unknown flag set in feature mask in metrics attribute");
            return -EINVAL;
        }
        metrics[type - 1] = val;
    }
    // Applied after the loop, because an RTAX_FEATURES attribute placed after the algorithm name
    // would overwrite a bit set earlier.
    if (ecn_ca)
        metrics[RTAX_FEATURES - 1] |= DST_FEATURE_ECN_CA;
    (void)IP_MAX_MTU;
    return 0;
}

}  // namespace

// Without attributes the shared default block is returned. Otherwise the caller gets a block with
// one reference, to be given back through ip_fib_metrics_put(), or an ERR_PTR, so the result must
// be tested with IS_ERR and not against null.
metrics_block* ip_fib_metrics_init(const nlattr* fc_mx, int fc_mx_len, netlink_ext_ack* extack)
{
    if (!fc_mx)
        return &default_metrics;
    auto* fib_metrics = static_cast<metrics_block*>(kzalloc(sizeof(metrics_block), GFP_KERNEL));
    if (!fib_metrics)
        return static_cast<metrics_block*>(ERR_PTR(-ENOMEM));
    int err = ip_metrics_convert(nullptr, fc_mx, fc_mx_len, fib_metrics->metrics, extack);
    if (err) {
        kfree(fib_metrics);
        return static_cast<metrics_block*>(ERR_PTR(-EINVAL));
    }
    refcount_set(&fib_metrics->refcnt, 1);
    return fib_metrics;
}

// The default block is shared and not counted, hence the test before the counter is touched.
void ip_fib_metrics_put(metrics_block* m)
{
    if (m != &default_metrics && refcount_dec_and_test(&m->refcnt))
        kfree(m);
}

// The value is written to *ip_proto even when it is then refused. Each ICMP version passes with
// its own address family alone: 1 with family 2, 58 with family 10.
int rtm_getroute_parse_ip_proto(const nlattr* attr, u8* ip_proto, u8 family, netlink_ext_ack* extack)
{
    *ip_proto = nla_get_u8(attr);
    switch (*ip_proto) {
    case 6:   // TCP
    case 17:  // UDP
        return 0;
    case 1:  // ICMP
        if (family == 2)
            return 0;
        break;
    case 58:  // ICMPv6
        if (family == 10)
            return 0;
        break;
    }
    nl_set_err_msg(extack, "Unsupported ip proto");
    return -EOPNOTSUPP;
}

}  // namespace orvek
